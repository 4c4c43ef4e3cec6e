/*
 * Runs whole dictations through the pipeline against fakes and checks what each one leaves behind.
 * Most tests build a `World`, change its dependencies, settings or scripted recogniser result,
 * call `run` with a clip, and then read the outcome together with the pasted text, history rows,
 * queued stats, receipt and host events. Changes to the `World` have to come before `run`. Time
 * comes from a manual clock, so latencies are exact numbers. Server formatting is tried over real
 * HTTP against a local `FormatServer`, and the last tests call the format client directly, without
 * a dictation.
 */
#include "support.hpp"
#include "settings/stored_form_internal.hpp"

#include "api/service_test_server.hpp"
#include "engine/pipeline/util_internal.hpp"
#include "log/log.hpp"
#include "runtime/guard.hpp"

// g++ 12 takes std::regex's moves of its own automaton states for reads of uninitialised members (a false
// positive inside the standard library).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>  // before httplib.h, which includes it
#pragma GCC diagnostic pop

#include <httplib.h>

namespace nuvek::engine::test {
namespace {

using domain::DictationOutcomeKind;

// The service's formatting endpoint on 127.0.0.1 with a scripted answer.
class FormatServer {
 public:
  // The handler is registered and the port bound before the thread starts, so `port_` is already
  // set when `base()` is first called and is never written while the server runs. The wait for
  // `is_running` keeps a very short test from reaching `stop()` before the listener is up.
  FormatServer(int status, std::string body) {
    server_.Post("/v1/format", [this, status, body](const httplib::Request& req, httplib::Response& res) {
      {
        // The handler runs on a thread of the HTTP server while the test reads from its own, hence
        // the lock. The request is recorded before the answer is filled in, so a test that has its
        // answer also finds the request in `requests()`.
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    eventually([this] { return server_.is_running(); });
  }
  // `stop()` makes `listen_after_bind` return, and only then can the join finish. The join has to
  // happen here, before any member is destroyed: the handler uses `mutex_` and `requests_`, and
  // destroying a thread that is still joinable ends the process.
  ~FormatServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so the caller can inspect it while the server is still
  // running.
  std::vector<httplib::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<httplib::Request> requests_;
};

// The client takes its token from the `World`'s own token source, so a test can remove the token
// or count reported 401s through `w.tokens`.
std::shared_ptr<format::FormatClient> client_for(World& w, const std::string& base) {
  format::FormatClientOptions o;
  o.base_url = base;
  o.blocking = w.rt.blocking_executor();
  return std::make_shared<format::FormatClient>(w.tokens, o);
}

// The display text is a prefix for the kind of error plus the detail passed in, while the stage is
// a fixed identifier. An empty transcript has its own stage, `stt-empty`, and takes no detail.
TEST(PipelineErrors, DisplayTextsAndStages) {
  struct Case {
    PipelineError error;
    const char* display;
    const char* stage;
  } cases[] = {
      {PipelineError::resample("sinc: x"), "resample: sinc: x", "resample"},
      {PipelineError::stt("server stt: down"), "stt: server stt: down", "stt"},
      {PipelineError::stt_empty(), "stt returned an empty transcript", "stt-empty"},
      {PipelineError::format("no session token"), "format: no session token", "format"},
      {PipelineError::paste("clipboard: busy"), "paste: clipboard: busy", "paste"},
      {PipelineError::stt_too_long("t"), "recording too long: t", "stt-too-long"},
      {PipelineError::timeout(304), "dictation timed out after 304s", "timeout"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.stage(), c.stage);
  }
}

TEST(PipelineErrors, LengthCapLetsTenMinutesThrough) {
  // Ten minutes are 600 seconds, and 9,600,000 samples over 600 seconds are 16,000 a second. The
  // cap is inclusive: exactly that many samples pass, and one more is refused with the actual
  // count in the message.
  EXPECT_FALSE(check_stt_length(9'600'000));
  auto e = check_stt_length(9'600'001);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->display(), "recording too long: recording exceeds the 10-minute STT cap (9600001 samples)");
  EXPECT_EQ(e->stage(), "stt-too-long");
}

// Each failing stage ends the dictation with its text, and nothing is pasted, stored, counted or receipted.
TEST(Pipeline, FailingStagesStopEverythingAfterThem) {
  struct Case {
    const char* name;
    // Gets both the `World` and the clip, because a stage is made to fail either through a fake or
    // through the audio itself, as with the sample rate of 0.
    std::function<void(World&, audio::CapturedClip&)> arrange;
    const char* display;
    const char* stage;
  } cases[] = {
      {"resample", [](World&, audio::CapturedClip& c) { c.sample_rate = 0; },
       "resample: sinc: resampler: sample rate must be at least 1", "resample"},
      {"prepare",
       [](World& w, audio::CapturedClip&) {
         w.stt->prepare_error = stt::PrepareError{stt::SttError::local_model_not_ready("no model"), {"local", {}}};
       },
       "stt: local model not ready: no model", "stt"},
      {"prepare-empty",
       [](World& w, audio::CapturedClip&) {
         // An empty-transcript error is recognised by its kind even when it comes from preparing
         // the recogniser: the stage is `stt-empty`, not `stt`, and the detail `x` does not appear
         // in the text.
         w.stt->prepare_error = stt::PrepareError{stt::SttError::empty_transcript("x"), {"local", {}}};
       },
       "stt returned an empty transcript", "stt-empty"},
      {"transcribe",
       [](World& w, audio::CapturedClip&) { w.stt->result = std::unexpected(stt::SttError::server("down")); },
       "stt: server stt: down", "stt"},
      {"blank",
       [](World& w, audio::CapturedClip&) {
         // A successful recognition that holds only whitespace is treated like an empty one and
         // fails the dictation. Text that becomes blank only through clean-up is handled
         // differently: it still counts as delivered.
         w.stt->result = stt::Transcript{" \t\n ", "fake", {}};
       },
       "stt returned an empty transcript", "stt-empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new `World` for each case, so the checks for empty stores below cannot be affected by an
    // earlier case.
    World w;
    auto clip = tone_clip(1.0);
    c.arrange(w, clip);
    auto r = w.run(std::move(clip));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(r.error().stage(), c.stage);
    EXPECT_TRUE(w.pasted().empty());
    EXPECT_TRUE(w.db->transcriptions().empty());
    EXPECT_TRUE(w.stats->queued().empty());
    EXPECT_FALSE(w.receipts->get());
  }
}

// Finding no speech is a normal outcome and not an error: `run` returns a value, the recogniser is
// not called, and the attempt is still logged with the stage that ended it.
TEST(Pipeline, NoSpeechStopsBeforeRecognitionAndLogsIt) {
  std::string captured;
  log::install_for_test(log::Options{.colour = false}, &captured);
  World w;
  w.deps.vad = [](std::span<const int16_t>) -> std::expected<vad::VadVerdict, std::string> {
    return vad::VadVerdict::no_speech();
  };
  auto r = w.run(tone_clip(1.0));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, DictationOutcomeKind::NoSpeech);
  EXPECT_EQ(w.stt->transcribes.load(), 0);
  EXPECT_TRUE(w.pasted().empty());
  EXPECT_TRUE(w.db->transcriptions().empty());
  EXPECT_TRUE(w.stats->queued().empty());
  // The one-second clip gives `captured_ms=1000`. The line is searched in two pieces, which leaves
  // the resampled length and whatever follows it unpinned.
  EXPECT_NE(captured.find("nuvek::dictation: dictation_attempt captured_ms=1000 resampled_ms="), std::string::npos)
      << captured;
  EXPECT_NE(captured.find("vad_outcome=no_speech vad_error_present=false backend_id=fake precision=n/a "
                          "error_present=false final_outcome=no_speech final_stage=vad"),
            std::string::npos)
      << captured;
  // Installs plain options again so that later logging no longer goes to `captured`, which is a
  // local of this test.
  log::install_for_test(log::Options{});
}

TEST(Pipeline, TheBuiltInDetectorFindsNoSpeechInSilence) {
  World w;
  // With no detector function set, the pipeline uses its built-in one. The clip below is 16,000
  // zero samples at 16,000 a second, so one second of silence.
  w.deps.vad = nullptr;
  audio::CapturedClip silence{std::vector<float>(16000, 0.0f), 16000, 1};
  auto r = w.run(std::move(silence));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, DictationOutcomeKind::NoSpeech);
}

// The gate fails open: a detector error must not cost the user their words. A failed detector and
// a disabled one both lead to one recognition and a delivered dictation, and only the log tells
// them apart.
TEST(Pipeline, DetectorFailureAndDisabledGateLetTheAudioThrough) {
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    std::string captured;
    log::install_for_test(log::Options{.colour = false}, &captured);
    World w;
    if (disabled) {
      ASSERT_TRUE(::nuvek::settings::detail::stored(*w.deps.settings).set_bool("settings.vadEnabled", false));
      w.deps.vad = [](std::span<const int16_t>) -> std::expected<vad::VadVerdict, std::string> {
        // Reports the unwanted call without leaving the lambda, since the fatal `ASSERT` forms
        // cannot be used in a function that returns a value. The verdict returned next would also
        // end the dictation as `NoSpeech` and fail the check for `Delivered`.
        ADD_FAILURE() << "detector ran while disabled";
        return vad::VadVerdict::no_speech();
      };
    } else {
      w.deps.vad = [](std::span<const int16_t>) -> std::expected<vad::VadVerdict, std::string> {
        return std::unexpected(std::string("model gone"));
      };
    }
    auto r = w.run(tone_clip(1.0));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, DictationOutcomeKind::Delivered);
    EXPECT_EQ(w.stt->transcribes.load(), 1);
    EXPECT_NE(captured.find(disabled ? "vad_outcome=disabled vad_error_present=false"
                                     : "vad_outcome=error_fail_open vad_error_present=true"),
              std::string::npos)
        << captured;
    // Neither round yields a verdict, so the log must not carry a frame count that would look like
    // a measurement.
    EXPECT_EQ(captured.find("speech_frames="), std::string::npos);
    // The gate of the detector's own area decides and says why.
    EXPECT_EQ(captured.find("WARN nuvek_core::vad: voice-activity detector failed, audio let through "
                            "(best-effort, ignored): model gone") != std::string::npos,
              !disabled)
        << captured;
    log::install_for_test(log::Options{});
  }
}

// The dictation names the user's account as every command does: a session that keeps the address as a sign-in
// gave it before addresses were folded finds the account's dictionary and files the words where History lists
// them; a blank address names no account.
TEST(Pipeline, TheDictationUsesAndFilesUnderTheAccountTheCommandsName) {
  struct Case {
    std::optional<std::string> email;
    std::string account;
  } cases[] = {{"Ann@Example.com", "ann@example.com"}, {" ", "anonymous"}, {std::nullopt, "anonymous"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email.value_or("(none)"));
    World w;
    w.session.set(auth::SessionData{.token = "tok", .email = c.email});
    w.db->add_dictionary_entry({.id = "d1", .user_id = c.account, .text = "kubernets", .replacement = "Kubernetes"});
    w.stt->result = stt::Transcript{"deploy it on kubernets", "fake (test)", std::nullopt};
    auto r = w.run(tone_clip(2.0));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, DictationOutcomeKind::Delivered);
    EXPECT_EQ(w.pasted(), std::vector<std::string>{"deploy it on Kubernetes "});
    auto rows = w.db->transcriptions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].user_id, c.account);
  }
}

// Follows one dictation through every output. `um hello world` loses its filler word, the
// dictionary turns `world` into `World!`, and the paste adds a trailing space. The row keeps the
// raw text and the cleaned text side by side, the latter without that space.
TEST(Pipeline, DeliveredDictationPastesStoresCountsAndReceipts) {
  World w;
  w.db->add_dictionary_entry({.id = "d1", .user_id = "ann@example.com", .text = "world", .replacement = "World!"});
  w.stt->result = stt::Transcript{"um hello world", "fake (test)", std::nullopt};
  auto r = w.run(tone_clip(2.0));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, DictationOutcomeKind::Delivered);

  EXPECT_EQ(w.pasted(), std::vector<std::string>{"hello World! "});
  auto rows = w.db->transcriptions();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row.id.size(), 36u);
  EXPECT_EQ(row.user_id, "ann@example.com");
  EXPECT_EQ(row.raw_text, "um hello world");
  EXPECT_EQ(row.formatted_text, "hello World!");
  EXPECT_EQ(row.source_language, "en");
  EXPECT_FALSE(row.was_translated);
  EXPECT_FALSE(row.translated_text);
  // Recording length and speech length are kept apart: 2.0 and 1.25 seconds here. The stats entry
  // below carries the same two values in milliseconds, 2000 and 1250.
  EXPECT_EQ(row.recording_duration, 2.0);
  EXPECT_EQ(row.speech_duration, 1.25);
  EXPECT_EQ(row.stt_latency_ms, 0u);  // the virtual clock stands still
  EXPECT_FALSE(row.format_latency_ms);
  EXPECT_EQ(row.backend, "fake (test)");

  auto stats = w.stats->queued();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].word_count, 3u);  // before clean-up
  EXPECT_EQ(stats[0].duration_ms, 2000u);
  EXPECT_EQ(stats[0].speech_duration_ms, 1250u);
  // The stats entry has an identifier of its own and must not reuse the one of the history row.
  EXPECT_NE(stats[0].client_id, row.id);
  EXPECT_FALSE(stats[0].provider);

  auto receipt = w.receipts->get();
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->stt, "fake (test)");
  EXPECT_FALSE(receipt->tone);  // tone step skipped
  EXPECT_FALSE(receipt->workflow_id);
  // Counts the raw transcript: `um hello world` has 14 characters, while the cleaned text has 12
  // and the pasted text 13.
  EXPECT_EQ(receipt->text_chars, 14u);
  EXPECT_EQ(receipt->stt_latency_ms, 0);
  EXPECT_FALSE(receipt->format_latency_ms);
  EXPECT_EQ(w.host.named("last_run_receipt_changed").size(), 1u);
}

// Both words are fillers, so clean-up leaves nothing to paste. Recognition did succeed, though, so
// the row, the stats entry and the receipt are still written.
TEST(Pipeline, CleanedTextThatIsBlankIsNotPastedButStillDelivered) {
  World w;
  w.stt->result = stt::Transcript{"um uh", "fake", std::nullopt};
  auto r = w.run(tone_clip(1.0));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, DictationOutcomeKind::Delivered);
  EXPECT_TRUE(w.pasted().empty());
  ASSERT_EQ(w.db->transcriptions().size(), 1u);
  EXPECT_EQ(w.stats->queued().size(), 1u);
  EXPECT_TRUE(w.receipts->get());
}

// A paste failure fails the dictation, but the words are kept in the history; nothing is counted or receipted.
TEST(Pipeline, FailedPasteStillStoresTheTranscription) {
  World w;
  w.desktop->inject({.op = platform::DesktopOp::WriteText, .error = "busy", .times = 0});
  auto r = w.run(tone_clip(1.0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage(), "paste");
  // `rfind` with position 0 matches only at the start of the text. This pins the prefix and leaves
  // the rest of the clipboard error open.
  EXPECT_EQ(r.error().display().rfind("paste: clipboard: ", 0), 0u) << r.error().display();
  auto rows = w.db->transcriptions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].formatted_text, "hello world");
  EXPECT_TRUE(w.stats->queued().empty());
  EXPECT_FALSE(w.receipts->get());
  EXPECT_TRUE(w.host.named("last_run_receipt_changed").empty());
}

// The counterpart of the failed paste: the user already has the text when the row is inserted, so
// a database error does not fail the dictation or hold back its stats and receipt.
TEST(Pipeline, FailedInsertStillCountsAndReceipts) {
  World w;
  w.db->fail_inserts("disk full");
  auto r = w.run(tone_clip(1.0));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(w.stats->queued().size(), 1u);
  EXPECT_TRUE(w.receipts->get());
  EXPECT_EQ(w.host.named("last_run_receipt_changed").size(), 1u);
}

// Other dictations here paste `hello world` with a space after it. Once an auto-submit key is set,
// the text must end exactly where the words end.
TEST(Pipeline, AutoSubmitKeySuppressesTheTrailingSpace) {
  World w;
  ASSERT_TRUE(::nuvek::settings::detail::stored(*w.deps.settings).set_string("settings.autoSubmitKey", "enter"));
  ASSERT_TRUE(w.run(tone_clip(1.0)).has_value());
  EXPECT_EQ(w.pasted(), std::vector<std::string>{"hello world"});
}

// A failed tone step is reported to the host but does not fail the dictation. Translation goes on
// without its result, and the translated text is what gets pasted.
TEST(Pipeline, ToneFailureNotifiesAndTranslationStillRuns) {
  World w;
  auto tone = std::make_shared<FakeTone>(std::unexpected(std::string("tone: model refused")));
  auto translate = std::make_shared<FakeTranslate>(std::string("bonjour le monde"));
  w.deps.resolver = std::make_shared<nuvek::test::FixedWorkflowResolver>(workflows::WorkflowSession{
      .tone = tone,
      .style = workflows::ToneStyle{"polite", "be nice", false},
      .translate = translate,
      .language = domain::Language::English,
      .target = domain::Language::French,
  });
  w.deps.read_active_workflow_id = [] { return std::optional<std::string>("wf-1"); };
  w.db->add_dictionary_entry({.id = "d1", .user_id = "ann@example.com", .text = "Nuvek"});
  auto r = w.run(tone_clip(1.0));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, DictationOutcomeKind::Delivered);

  ASSERT_EQ(tone->requests.size(), 1u);
  // A dictionary entry without a replacement still reaches the tone step as a word it should know.
  EXPECT_EQ(tone->requests[0].dictionary, std::vector<std::string>{"Nuvek"});
  // A style whose last field is false is sent by its id alone; its prompt, `be nice`, stays out of
  // the request. The custom style in the next test does the reverse.
  EXPECT_EQ(tone->requests[0].style_id, "polite");
  EXPECT_FALSE(tone->requests[0].custom_prompt);
  ASSERT_EQ(translate->calls.size(), 1u);
  EXPECT_EQ(translate->calls[0], std::pair(domain::Language::English, domain::Language::French));

  auto errors = w.host.named("dictation_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, (platform::Json{{"stage", "tone"}, {"message", "tone: model refused"}}));
  EXPECT_EQ(w.host.named("translate_applied").size(), 1u);
  EXPECT_TRUE(w.host.named("tone_applied").empty());
  EXPECT_EQ(w.pasted(), std::vector<std::string>{"bonjour le monde "});

  auto receipt = w.receipts->get();
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->workflow_id, "wf-1");
  // The receipt names the tone backend and style even though the step failed. The missing
  // `format_latency_ms` shows that no tone result came of it; when the step is skipped, `tone` is
  // missing as well.
  EXPECT_EQ(receipt->tone, "server");
  EXPECT_EQ(receipt->tone_style, "polite");
  EXPECT_EQ(receipt->translate_target, "fr");
  EXPECT_FALSE(receipt->format_latency_ms);
  auto rows = w.db->transcriptions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].source_language, "en");
  EXPECT_EQ(rows[0].formatted_text, "bonjour le monde");  // the translation, as stored by design
}

TEST(Pipeline, CustomStyleSendsItsPromptAndIsReceiptedAsByok) {
  World w;
  auto tone = std::make_shared<FakeTone>(std::string("Hello, world."));
  w.deps.resolver = std::make_shared<nuvek::test::FixedWorkflowResolver>(
      workflows::WorkflowSession{.tone = tone, .style = workflows::ToneStyle{"mine", "talk like a pirate", true}});
  w.deps.read_active_workflow_id = [] { return std::optional<std::string>(); };
  ASSERT_TRUE(w.run(tone_clip(1.0)).has_value());
  ASSERT_EQ(tone->requests.size(), 1u);
  EXPECT_FALSE(tone->requests[0].style_id);
  // With the style's last field set to true, the prompt text is sent and no style id.
  EXPECT_EQ(tone->requests[0].custom_prompt, "talk like a pirate");
  EXPECT_EQ(w.host.named("tone_applied").size(), 1u);
  auto receipt = w.receipts->get();
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->tone, "byok");
  EXPECT_FALSE(receipt->workflow_id);
  // Zero and not absent: the step ran and succeeded, and the manual clock did not move meanwhile.
  EXPECT_EQ(receipt->format_latency_ms, 0);
  EXPECT_EQ(w.pasted(), std::vector<std::string>{"Hello, world. "});
}

// A store whose insert lets virtual time pass, to show what the receipt's total leaves out.
class SlowInsertStore final : public db::DictationStore {
 public:
  // Wraps another store and shares the `World`'s clock. Reads pass straight through; only the
  // insert takes virtual time, so any time this store adds to a measurement comes from the insert.
  SlowInsertStore(std::shared_ptr<db::DictationStore> inner, std::shared_ptr<runtime::ManualClock> clock)
      : inner_(std::move(inner)), clock_(std::move(clock)) {}
  std::expected<std::vector<db::DictionaryEntry>, std::string> list_dictionary_entries(std::string_view u) override {
    return inner_->list_dictionary_entries(u);
  }
  std::expected<std::vector<db::Snippet>, std::string> list_snippets(std::string_view u) override {
    return inner_->list_snippets(u);
  }
  std::expected<void, std::string> insert_transcription(const db::TranscriptionRow& row) override {
    // The clock moves before the row is passed on. If the total covered the insert, the test below
    // would read 112 ms instead of 12.
    clock_->advance(100ms);
    return inner_->insert_transcription(row);
  }

 private:
  std::shared_ptr<db::DictationStore> inner_;
  std::shared_ptr<runtime::ManualClock> clock_;
};

// Accepts a fraction of three, six or nine digits or none, and requires the offset to be written
// as `+00:00`, so a stamp ending in `Z` does not match.
const std::regex kUtcStamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");

TEST(Pipeline, ReceiptTimesRunFromTheStageStartToThePaste) {
  World w;
  auto tone = std::make_shared<FakeTone>(std::string("Hello, world."));
  // The clock moves only where the test moves it: 7 ms while the workflow is resolved and 5 ms
  // inside the tone step, which makes the 12 ms expected below.
  tone->during = [&w] { w.clock->advance(5ms); };
  w.deps.resolver = std::make_shared<nuvek::test::FixedWorkflowResolver>(
      workflows::WorkflowSession{.tone = tone, .style = workflows::ToneStyle{"polite", "", false}},
      [&w] { w.clock->advance(7ms); });
  w.deps.db = std::make_shared<SlowInsertStore>(w.db, w.clock);
  ASSERT_TRUE(w.run(tone_clip(1.0)).has_value());
  // `w.db` is still the store inside the slow one, so the row found here shows that the slow
  // insert really ran.
  ASSERT_EQ(w.db->transcriptions().size(), 1u);

  auto receipt = w.receipts->get();
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->format_latency_ms, 12);  // resolving the workflow counts
  EXPECT_EQ(receipt->total_ms, 12);           // the insert after the paste does not
  EXPECT_EQ(w.db->transcriptions()[0].format_latency_ms, 12u);
  EXPECT_TRUE(std::regex_match(receipt->finished_at, kUtcStamp)) << receipt->finished_at;
  auto stats = w.stats->queued();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_TRUE(std::regex_match(stats[0].recorded_at, kUtcStamp)) << stats[0].recorded_at;
}

TEST(PipelineStamps, ZeroOffsetAndOnlyTheFractionDigitsNeeded) {
  using namespace std::chrono;
  // The fraction takes the shortest group of three digits that loses nothing: none for whole
  // seconds, `.500` for 1500 ms, `.000001` for one microsecond past the second, and nine digits
  // for 123 ns. The last case is cast explicitly, because nanoseconds do not convert implicitly to
  // a coarser clock duration.
  const std::pair<system_clock::duration, const char*> cases[] = {
      {seconds(0), "1970-01-01T00:00:00+00:00"},
      {milliseconds(1500), "1970-01-01T00:00:01.500+00:00"},
      {microseconds(1'000'001), "1970-01-01T00:00:01.000001+00:00"},
      {duration_cast<system_clock::duration>(nanoseconds(86'400'000'000'123)), "1970-01-02T00:00:00.000000123+00:00"},
  };
  for (const auto& [since_epoch, expected] : cases)
    EXPECT_EQ(detail::rfc3339(system_clock::time_point(since_epoch)), expected);
}

// Without a resolver the service formats the text.
TEST(Pipeline, ServerFormattingRequestAndItsFailures) {
  struct Case {
    const char* name;
    int status;
    // The answer may carry its text as `text` or as `formatted_text`, and an unknown key such as
    // `extra` is ignored. Both names at once, or neither, count as a body that cannot be decoded,
    // even with status 200.
    std::string body;
    bool token;
    std::optional<std::string> display;  // none: delivered
    bool sent;
  } cases[] = {
      {"ok", 200, R"({"text":"Formatted text.","extra":1})", true, std::nullopt, true},
      {"unauthorized", 401, "{}", true, "format: unauthorized (401)", true},
      {"no-session", 200, "{}", false, "format: no session token", false},
      {"server-error", 500, "boom", true, "format: server status 500: boom", true},
      {"long-server-error", 500, std::string(100'000, 'b'), true,
       "format: server status 500: " + std::string(1024, 'b') + " \u2026 [98976 more bytes]", true},
      {"bad-body", 200, "not json", true, "format: http: error decoding response body", true},
      {"alias", 200, R"({"formatted_text":"Formatted text."})", true, std::nullopt, true},
      {"both", 200, R"({"text":"Formatted text.","formatted_text":"Other."})", true,
       "format: http: error decoding response body", true},
      {"neither", 200, R"({"result":"Formatted text."})", true, "format: http: error decoding response body", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    FormatServer server(c.status, c.body);
    // Without a resolver the pipeline takes the service's formatting path, and the client set next
    // decides which server it reaches.
    w.deps.resolver = nullptr;
    w.deps.format = client_for(w, server.base());
    // With no token the client has to fail before anything goes out, which is why this case
    // expects no request at all.
    if (!c.token) w.tokens->value.reset();
    auto r = w.run(tone_clip(1.0));
    auto requests = server.requests();
    // The exact count also shows that a failed request is not sent a second time, neither after a
    // 401 nor after a 500.
    ASSERT_EQ(requests.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(requests[0].get_header_value("Authorization"), "Bearer tok");
      EXPECT_EQ(requests[0].get_header_value("User-Agent"), "nuvek-desktop/0.1");
      // Compared as text, so the order of the keys and the default values are pinned along with
      // the words.
      EXPECT_EQ(requests[0].body, R"({"text":"hello world","main_language":"auto","languages":[],"tone":"none",)"
                                  R"("target_language":"en","dictionary":[]})");
    }
    // Only a 401 is reported to the token source, and once. Other failures say nothing about the
    // token.
    EXPECT_EQ(w.tokens->unauthorized.load(), c.status == 401 ? 1 : 0);
    if (!c.display) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(w.pasted(), std::vector<std::string>{"Formatted text. "});
      EXPECT_EQ(w.receipts->get()->tone, "server");
    } else {
      ASSERT_FALSE(r.has_value());
      // A long error body is cut after 1024 bytes and the remainder is counted: 100,000 - 1024 =
      // 98,976, the number in the expected text.
      EXPECT_EQ(r.error().display(), *c.display);
      EXPECT_EQ(r.error().stage(), "format");
      // Unlike a failed paste, a formatting failure leaves no row in the history.
      EXPECT_TRUE(w.db->transcriptions().empty());
    }
  }
}

TEST(Pipeline, ServerPathUsesTheRecognisersRawTextWithoutARequest) {
  World w;
  // Answers 500, so a request sent by mistake would fail the dictation as well as show up in
  // `requests()`. The formatted text comes from the third field of the transcript below.
  FormatServer server(500, "unused");
  w.deps.resolver = nullptr;
  w.deps.format = client_for(w, server.base());
  w.stt->result = stt::Transcript{"hello world", "server-ws", std::string("Hello, world!")};
  ASSERT_TRUE(w.run(tone_clip(1.0)).has_value());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(w.pasted(), std::vector<std::string>{"Hello, world! "});
}

// The dictation's store and the resolver wait on SQLite and the keyring: the pipeline calls them on the blocking
// pool, so a slow database costs a thread of that pool, not a worker of the runtime.
TEST(Pipeline, TheWorkflowAndTheStoreAreReachedOnTheBlockingPool) {
  struct NotingStore final : db::DictationStore {
    NotingStore(std::shared_ptr<db::InMemoryDictationStore> inner, std::function<void()> note)
        : inner(std::move(inner)), note(std::move(note)) {}
    std::expected<std::vector<db::DictionaryEntry>, std::string> list_dictionary_entries(std::string_view u) override {
      // Notes the call on the thread the pipeline chose for it, before passing it on to the inner
      // store.
      note();
      return inner->list_dictionary_entries(u);
    }
    std::expected<std::vector<db::Snippet>, std::string> list_snippets(std::string_view u) override {
      note();
      return inner->list_snippets(u);
    }
    std::expected<void, std::string> insert_transcription(const db::TranscriptionRow& row) override {
      note();
      return inner->insert_transcription(row);
    }
    std::shared_ptr<db::InMemoryDictationStore> inner;
    std::function<void()> note;
  };
  World w;
  // Atomic because `note` runs on pool threads while the test reads the results from its own.
  std::atomic<int> calls{0};
  std::atomic<bool> on_worker{false};
  auto note = [&] {
    ++calls;
    // The flag is only ever set, so one call on a worker is enough to fail the test, whatever
    // thread the later calls use.
    if (runtime::on_worker_thread()) on_worker = true;
  };
  w.deps.resolver = std::make_shared<nuvek::test::FixedWorkflowResolver>(
      workflows::WorkflowSession{.skip_tone = true, .language = domain::Language::English}, note);
  w.deps.db = std::make_shared<NotingStore>(w.db, note);
  ASSERT_TRUE(w.run(tone_clip(1.0)).has_value());
  // Without this count, the check on `on_worker` would also pass if the pipeline had skipped the
  // calls altogether.
  EXPECT_EQ(calls.load(), 4);  // the resolver, the dictionary, the snippets and the row
  EXPECT_FALSE(on_worker.load());
  EXPECT_EQ(w.db->transcriptions().size(), 1u);
}

TEST(FormatClient, AnErrorBodyThatBreaksOffIsAStatusWithNoText) {
  World w;
  // The answer stops partway through its body. The status has already arrived and is kept, but the
  // fragment `half of it` is dropped, so the expected text ends right after the colon.
  api::test::ServiceTestServer server({api::test::Answer{.status = 503, .body = "half of it", .cut_body = true}});
  auto client = client_for(w, server.base_url());
  auto r = w.rt.block_on(client->format(format::FormatRequest{.text = "x"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), format::FormatError::Kind::Status);
  EXPECT_EQ(r.error().display(), "server status 503: ");
}

TEST(FormatClient, RefusesToSendTheTokenInClearToAnotherHost) {
  World w;
  auto client = client_for(w, "http://example.com");
  auto r = w.rt.block_on(client->format(format::FormatRequest{.text = "x"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "http: refusing to send the session token to http://example.com");
}

}  // namespace
}  // namespace nuvek::engine::test
