/*
 * Drives the dictation engine through its handle and checks the replies, the published events, the
 * log lines and the pasted text. A start opens the capture, a stop hands the clip to a dictation
 * attempt, and the attempt's Finished message on the engine's channel brings the state back to
 * Idle; a guard sends that message when the attempt ends early. The attempt's deadline and the
 * paste's follow-ups run on a virtual clock that a test moves by hand. Replaced dependencies are
 * put in place before the actor starts, and background work is awaited with eventually.
 */
#include "support.hpp"
#include "settings/stored_form_internal.hpp"

#include "audio/wav.hpp"
#include "ipc/commands/commands.hpp"
#include "log/log.hpp"
#include "runtime/guard.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <fstream>

namespace nuvek::engine::test {
namespace {

using domain::DictationOutcomeKind;

// A missing message becomes null rather than being left out, since the events write both members
// each time.
platform::Json state_event(const char* state, std::optional<std::string> message = std::nullopt) {
  return {{"state", state}, {"message", message ? platform::Json(*message) : platform::Json(nullptr)}};
}

TEST(EngineError, DisplayTexts) {
  EXPECT_EQ(EngineError::actor_dropped().display(), "engine actor dropped");
  EXPECT_EQ(EngineError::invalid_transition(EngineState::Idle).display(), "invalid transition from Idle");
  EXPECT_EQ(EngineError::invalid_transition(EngineState::Processing).display(), "invalid transition from Processing");
  EXPECT_EQ(EngineError::audio_recorder("no input device found").display(), "audio recorder: no input device found");
}

// The payloads are compared as dumped text, so the order of the members counts as well as their
// values.
TEST(EngineEvents, PayloadsHaveTheirFieldsInOrder) {
  domain::EngineStateEvent state{EngineState::Error, "audio: x"};
  EXPECT_EQ(state.to_json().dump(), R"({"state":"error","message":"audio: x"})");
  domain::DictationOutcomeEvent outcome{DictationOutcomeKind::NoSpeech, "vad", std::nullopt};
  EXPECT_EQ(outcome.to_json().dump(), R"({"kind":"no_speech","stage":"vad","message":null})");
}

// Every state × message, walked through in one run.
TEST(EngineActor, TransitionTable) {
  // Each block below takes up the state the one before left behind, so the steps cannot be
  // reordered on their own.
  ActorHarness h;
  std::promise<void> gate;  // keeps the dictation in Processing
  h.w.stt->gate = gate.get_future().share();
  // A device name that matches no input makes a start fail on demand, which is the way into Error
  // here.
  ASSERT_TRUE(::nuvek::settings::detail::stored(*h.w.deps.settings)
                  .set_string("settings.audioDeviceName", "no such microphone"));
  // The actor reads the settings store shared by every handle on the same file.
  h.start();

  // Idle.
  EXPECT_EQ(h.stop_recording(), "invalid transition from Idle");
  EXPECT_EQ(h.query(), EngineState::Idle);
  // A Finished report counts only in Processing or Error. In Idle and in Recording it is dropped
  // without an event.
  h.finished(EngineState::Idle, "ignored");
  EXPECT_TRUE(h.engine_events().empty());
  // One failure has two texts: the reply begins with "audio recorder:", the published event with
  // "audio:".
  EXPECT_EQ(h.start_recording(), "audio recorder: no input device found");

  // Error.
  EXPECT_EQ(engine_state(*h.handle), "error");
  EXPECT_EQ(h.stop_recording(), "invalid transition from Error");
  EXPECT_EQ(h.query(), EngineState::Error);
  // In Error the report is taken: the engine goes to Idle and publishes the message. The start
  // after it therefore runs from Idle and fails into Error again.
  h.finished(EngineState::Idle, "back to idle");
  EXPECT_EQ(h.start_recording(), "audio recorder: no input device found");
  ASSERT_TRUE(::nuvek::settings::detail::stored(*h.w.deps.settings)
                  .set_string("settings.audioDeviceName", ""));  // the default device
  // Runs from Error without passing through Idle. It works although the actor was started with the
  // wrong name, so the device name is read at each start.
  EXPECT_EQ(h.start_recording(), "ok");

  // Recording.
  EXPECT_EQ(engine_state(*h.handle), "recording");
  EXPECT_EQ(h.start_recording(), "invalid transition from Recording");
  EXPECT_EQ(h.query(), EngineState::Recording);
  h.finished(EngineState::Idle, "ignored too");
  EXPECT_EQ(h.stop_recording(), "ok");

  // Processing.
  EXPECT_EQ(engine_state(*h.handle), "processing");
  EXPECT_EQ(h.start_recording(), "invalid transition from Processing");
  EXPECT_EQ(h.stop_recording(), "invalid transition from Processing");
  EXPECT_EQ(h.query(), EngineState::Processing);
  // The report is sent by the test while the real dictation still waits on the gate, so the engine
  // is Idle before that dictation has ended.
  h.finished(EngineState::Idle, "done");
  EXPECT_EQ(engine_state(*h.handle), "idle");

  std::vector<platform::Json> got;
  for (auto& e : h.engine_events()) got.push_back(e.payload);
  // One entry for each change of state: refused requests, queries and dropped reports leave no
  // trace.
  std::vector<platform::Json> want = {
      state_event("error", "audio: no input device found"),
      state_event("idle", "back to idle"),
      state_event("error", "audio: no input device found"),
      state_event("recording"),
      state_event("processing"),
      state_event("idle", "done"),
  };
  EXPECT_EQ(got, want);

  // The held dictation ends; its report finds the engine Idle and changes nothing.
  gate.set_value();
  ASSERT_TRUE(eventually([&] { return h.w.host.named("dictation-outcome-event").size() == 1; }));
  EXPECT_EQ(h.query(), EngineState::Idle);
  // engine_events counts outcome events too, and the late outcome is the one added; a state event
  // from the late report would make it two.
  EXPECT_EQ(h.engine_events().size(), want.size() + 1);
}

TEST(EngineActor, AHandleWithoutItsActorAnswersActorDropped) {
  World w;
  auto made = make_engine_actor(w.host.app(), std::make_shared<const EngineDeps>(w.deps));
  EngineHandle handle = made.second;
  { EngineActor gone = std::move(made.first); }
  // The block above destroyed the actor while its handle lives on. A request must then be answered
  // with an error, as waiting for a reply would never end.
  EXPECT_EQ(ActorHarness::text(w.rt.block_on(handle.start_recording())), "engine actor dropped");
  EXPECT_EQ(w.rt.block_on(engine_stop(handle)).error(), "engine actor dropped");
  // This query gives no error: without an actor it answers idle.
  EXPECT_EQ(engine_state(handle), "idle");
}

// The outcome event always comes before the state event that returns the engine to Idle.
TEST(EngineActor, OutcomeComesBeforeIdle) {
  struct Case {
    const char* name;
    std::function<void(World&)> arrange;
    platform::Json outcome;
    platform::Json idle;
  } cases[] = {
      {"delivered",
       [](World&) {},
       {{"kind", "delivered"}, {"stage", nullptr}, {"message", nullptr}},
       state_event("idle")},
      {"no-speech",
       [](World& w) {
         w.deps.vad = [](std::span<const int16_t>) -> std::expected<vad::VadVerdict, std::string> {
           return vad::VadVerdict::no_speech();
         };
       },
       {{"kind", "no_speech"}, {"stage", "vad"}, {"message", nullptr}},
       state_event("idle")},
      {"stt-error",
       [](World& w) { w.stt->result = std::unexpected(stt::SttError::server("offline")); },
       {{"kind", "error"}, {"stage", "stt"}, {"message", "stt: server stt: offline"}},
       state_event("idle", "stt: server stt: offline")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActorHarness h;
    ASSERT_TRUE(::nuvek::settings::detail::stored(*h.w.deps.settings).set_bool("settings.soundFeedbackEnabled", true));
    ASSERT_TRUE(::nuvek::settings::detail::stored(*h.w.deps.settings).set_bool("settings.duckAudioEnabled", true));
    c.arrange(h.w);
    h.start();
    ASSERT_EQ(h.start_recording(), "ok");
    ASSERT_TRUE(eventually([&] { return !h.w.host.named("audio-level").empty(); }));
    // The recogniser is made ready while the user still speaks, not only once the recording is handed over.
    ASSERT_TRUE(eventually([&] { return h.w.stt->prepares.load() >= 1; }));
    ASSERT_EQ(h.stop_recording(), "ok");
    // The four are recording, processing, the outcome and idle. Waiting for all of them makes the
    // sequence complete before it is read.
    ASSERT_TRUE(eventually([&] { return h.engine_events().size() == 4; }));

    std::vector<std::pair<std::string, platform::Json>> seq;
    for (auto& e : h.w.host.events())
      if (e.name != "last_run_receipt_changed") seq.emplace_back(e.name, e.payload);
    // The order matters at both ends: ducking begins before recording is announced, and the start
    // sound follows the announcement. On stop the ducking is undone before the stop sound plays,
    // and processing is announced after both.
    std::vector<std::pair<std::string, platform::Json>> want = {
        {"test:duck", nullptr},
        {"engine-state-event", state_event("recording")},
        {"test:start-sound", {{"theme", "subtle"}, {"volume", 0.5}}},
        {"test:unduck", nullptr},
        {"test:stop-sound", {{"theme", "subtle"}, {"volume", 0.5}}},
        {"engine-state-event", state_event("processing")},
        {"dictation-outcome-event", c.outcome},
        {"engine-state-event", c.idle},
    };
    EXPECT_EQ(seq, want);
    EXPECT_EQ(engine_state(*h.handle), "idle");
    if (std::string(c.name) == "delivered") {
      EXPECT_EQ(h.w.pasted(), std::vector<std::string>{"hello world "});
    }
    EXPECT_EQ(h.w.stt->prepares.load(), 2);  // the prewarm, and the dictation's own
  }
}

// Every event but the audio levels and the receipt, in order.
std::vector<std::pair<std::string, platform::Json>> sequence(const ActorHarness& h) {
  std::vector<std::pair<std::string, platform::Json>> seq;
  for (auto& e : h.w.host.events())
    if (e.name != "last_run_receipt_changed") seq.emplace_back(e.name, e.payload);
  return seq;
}

// An ASSERT needs a function that returns void, and one that fails here leaves only this helper,
// not the calling test.
void enable_sounds_and_ducking(ActorHarness& h) {
  ASSERT_TRUE(::nuvek::settings::detail::stored(*h.w.deps.settings).set_bool("settings.soundFeedbackEnabled", true));
  ASSERT_TRUE(::nuvek::settings::detail::stored(*h.w.deps.settings).set_bool("settings.duckAudioEnabled", true));
}

// The capture is opened before anything is ducked, played or announced as recording, so a failed
// start leaves nothing to undo and publishes just the error.
TEST(EngineActor, ACaptureThatCannotStartDucksNothingAndPlaysNoSound) {
  ActorHarness h;
  enable_sounds_and_ducking(h);
  ASSERT_TRUE(::nuvek::settings::detail::stored(*h.w.deps.settings)
                  .set_string("settings.audioDeviceName", "no such microphone"));
  h.start();
  EXPECT_EQ(h.start_recording(), "audio recorder: no input device found");
  EXPECT_EQ(h.query(), EngineState::Error);
  std::vector<std::pair<std::string, platform::Json>> want = {
      {"engine-state-event", state_event("error", "audio: no input device found")},
  };
  EXPECT_EQ(sequence(h), want);
}

// The capture ends without its recording: the ducking is undone, the error is published, and there is neither a
// stop sound nor a dictation attempt.
TEST(EngineActor, ACaptureThatCannotFinishUnducksAndEndsInTheAudioError) {
  ActorHarness h;
  enable_sounds_and_ducking(h);
  // The capture reader is queued on an executor that never runs it; dropping that executor drops the reader.
  // Nothing but the reader ever goes to this executor.
  std::optional<asio::io_context> never_run(std::in_place);
  // Set before start, like the other replaced dependencies. The reader is queued here when
  // recording starts and stays queued, as nobody runs the io_context.
  h.w.deps.blocking = never_run->get_executor();
  h.start();
  ASSERT_EQ(h.start_recording(), "ok");
  // Destroying the io_context destroys the queued reader unrun, so the stop that follows finds it
  // cancelled. This has to come after the start, which still needs the executor to queue on.
  never_run.reset();
  const std::string cause = "portaudio stream: reader join: reader task was cancelled";
  EXPECT_EQ(h.stop_recording(), "audio recorder: " + cause);
  EXPECT_EQ(h.query(), EngineState::Error);
  std::vector<std::pair<std::string, platform::Json>> want = {
      {"test:duck", nullptr},
      {"engine-state-event", state_event("recording")},
      {"test:start-sound", {{"theme", "subtle"}, {"volume", 0.5}}},
      {"test:unduck", nullptr},
      {"engine-state-event", state_event("error", "audio: " + cause)},
  };
  EXPECT_EQ(sequence(h), want);
  // Without a recording there is no attempt: the recogniser is not called and no row is stored.
  EXPECT_EQ(h.w.stt->transcribes.load(), 0);
  EXPECT_TRUE(h.w.db->transcriptions().empty());
}

// The deadline is 300 s plus three times the clip's length, with no more than 600 s of length
// counted. The length is samples / channels / rate: 960'000 samples in 2 channels at 48'000 Hz
// last 10 s, so the deadline is 300 + 30 = 330 s.
TEST(DictationTimeout, ThreeTimesTheLengthOnAFloorOf300Seconds) {
  using std::chrono::milliseconds;
  // A clip of 1200 s gets the same 2100 s as one of 600 s. An empty clip or a rate of zero counts
  // as no length, and zero channels count as one: 32'000 / 16'000 = 2 s gives 306 s.
  struct Case {
    audio::CapturedClip clip;
    milliseconds deadline;
  } cases[] = {
      {audio::CapturedClip{std::vector<float>(160'000), 16'000, 1}, 330'000ms},
      {audio::CapturedClip{std::vector<float>(24'000), 16'000, 1}, 304'500ms},
      {audio::CapturedClip{std::vector<float>(960'000), 48'000, 2}, 330'000ms},
      {audio::CapturedClip{std::vector<float>(9'600'000), 16'000, 1}, 2'100'000ms},
      {audio::CapturedClip{std::vector<float>(19'200'000), 16'000, 1}, 2'100'000ms},
      {audio::CapturedClip{{}, 16'000, 1}, 300'000ms},
      {audio::CapturedClip{std::vector<float>(1000), 0, 1}, 300'000ms},
      {audio::CapturedClip{std::vector<float>(32'000), 16'000, 0}, 306'000ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dictation_timeout(c.clip), c.deadline) << c.clip.samples.size() << "@" << c.clip.sample_rate;
  }
  // The cap belongs to the deadline alone: the length itself is still reported as 1200 s.
  EXPECT_EQ(clip_length_ms(cases[4].clip), 1'200'000u);
}

// An attempt whose recogniser never answers times out at its deadline, in virtual time.
TEST(DictationAttempt, TimesOutAtTheDeadline) {
  // before and after add up to the deadline: 304'000 + 500 ms is 300 s + 3 × 1.5 s, and the
  // message cuts the half second off, giving 304s. The second case stops 1 ms short of its 330 s.
  struct Case {
    double seconds;
    std::chrono::milliseconds before, after;
    const char* message;
    uint64_t captured_ms;
  } cases[] = {
      {1.5, 304'000ms, 500ms, "dictation timed out after 304s", 1500},
      {10.0, 329'999ms, 1ms, "dictation timed out after 330s", 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::string captured;
    log::install_for_test(log::Options{.colour = false}, &captured);
    World w;
    // The recogniser sleeps on the World's virtual clock, so its wait can be counted and passes
    // without real time.
    w.stt->hang = w.clock;
    auto deps = std::make_shared<const EngineDeps>(w.deps);
    auto channel = runtime::channel<EngineCommand>(kEngineChannelCapacity);
    auto clip = tone_clip(c.seconds);
    // Deadline and length are taken before the clip is moved into the task.
    auto deadline = dictation_timeout(clip);
    auto length = clip_length_ms(clip);
    (void)runtime::spawn(
        w.rt.executor(), "attempt",
        [app = w.host.app(), deps, tx = channel.first, clip = std::move(clip), deadline, length]() mutable {
          return run_dictation_attempt(app, deps, tx, std::move(clip), deadline, length);
        });
    // The deadline's sleep and the recogniser's.
    ASSERT_TRUE(eventually([&] { return w.clock->sleepers() == 2; }));
    w.clock->advance(c.before);
    // Short of the deadline both sleeps stay parked: nothing woke, so nothing can have been reported.
    EXPECT_EQ(w.clock->sleepers(), 2u);
    EXPECT_FALSE(channel.second.try_recv().has_value());
    w.clock->advance(c.after);
    auto report = channel.second.blocking_recv();
    ASSERT_TRUE(report);
    auto* f = std::get_if<Finished>(&*report);
    ASSERT_TRUE(f);
    // A timeout ends in Idle, not in Error; the failure travels in the message and in the outcome
    // event.
    EXPECT_EQ(f->state, EngineState::Idle);
    EXPECT_EQ(f->message, c.message);
    auto outcomes = w.host.named("dictation-outcome-event");
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].payload, (platform::Json{{"kind", "error"}, {"stage", "timeout"}, {"message", c.message}}));
    // The abandoned pipeline stopped waiting on the recogniser.
    EXPECT_TRUE(eventually([&] { return w.clock->sleepers() == 0; }));
    EXPECT_NE(captured.find(fmt::format("WARN nuvek::dictation: dictation_attempt captured_ms={} deadline_s={} "
                                        "error_present=true final_outcome=error final_stage=timeout",
                                        c.captured_ms,
                                        c.message == std::string("dictation timed out after 304s") ? 304 : 330)),
              std::string::npos)
        << captured;
    EXPECT_NE(captured.find(fmt::format("INFO nuvek::dictation: dictation_outcome kind=error stage=timeout "
                                        "message=\"{}\"\n",
                                        c.message)),
              std::string::npos)
        << captured;
    log::install_for_test(log::Options{});
  }
}

TEST(DictationAttempt, ACancelledAttemptStillReturnsTheEngineToIdle) {
  World w;
  w.stt->hang = w.clock;
  auto deps = std::make_shared<const EngineDeps>(w.deps);
  auto channel = runtime::channel<EngineCommand>(kEngineChannelCapacity);
  auto task = runtime::spawn(w.rt.executor(), "attempt", [app = w.host.app(), deps, tx = channel.first]() mutable {
    return run_dictation_attempt(app, deps, tx, tone_clip(1.0), 400s, 1000);
  });
  // Both sleeps must be parked first, so that the abort strikes in the middle of the recognition
  // and not before the attempt has begun.
  ASSERT_TRUE(eventually([&] { return w.clock->sleepers() == 2; }));
  task.abort();
  // An aborted attempt does not reach its normal report; this one has the text that
  // DictationTaskGuard sends from its destructor in the test below.
  auto report = channel.second.blocking_recv();
  ASSERT_TRUE(report);
  auto* f = std::get_if<Finished>(&*report);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->state, EngineState::Idle);
  EXPECT_EQ(f->message, "dictation task ended unexpectedly");
  // The guard reports to the engine only, so the host hears of no outcome.
  EXPECT_TRUE(w.host.named("dictation-outcome-event").empty());
  EXPECT_TRUE(eventually([&] { return w.clock->sleepers() == 0; }));
}

TEST(DictationTaskGuard, AFullChannelGetsTheReportOnceThereIsRoom) {
  World w;
  auto channel = runtime::channel<EngineCommand>(1);
  auto unused = runtime::oneshot<EngineState>();
  // Takes the only slot, so the guard's report finds the channel full. A false result means that
  // the message was taken.
  ASSERT_FALSE(channel.first.try_send(EngineCommand(QueryState{std::move(unused.first)})));
  { DictationTaskGuard guard(channel.first, w.rt.executor()); }
  // Taking the query out makes the room. The guard's destructor has already returned with the
  // channel full, so its report is delivered later, from the executor it was given.
  auto first = channel.second.blocking_recv();
  ASSERT_TRUE(first && std::holds_alternative<QueryState>(*first));
  auto second = channel.second.blocking_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<Finished>(*second).message, "dictation task ended unexpectedly");
  {
    // A disarmed guard sends nothing, which spares the engine a second report from an attempt that
    // has ended in order.
    DictationTaskGuard disarmed(channel.first, w.rt.executor());
    disarmed.disarm();
  }
  EXPECT_FALSE(channel.second.try_recv());
}

// Delivered has neither stage nor message, no speech names the stage vad without a message, and a
// failure carries its stage and a text that begins with it.
TEST(DictationOutcome, MapsEveryResult) {
  auto delivered = dictation_outcome_of(DictationOutcomeKind::Delivered);
  EXPECT_EQ(delivered.kind, DictationOutcomeKind::Delivered);
  EXPECT_FALSE(delivered.stage);
  EXPECT_FALSE(delivered.message);
  auto none = dictation_outcome_of(DictationOutcomeKind::NoSpeech);
  EXPECT_EQ(none.kind, DictationOutcomeKind::NoSpeech);
  EXPECT_EQ(none.stage, "vad");
  EXPECT_FALSE(none.message);
  auto failed = dictation_outcome_of(std::unexpected(PipelineError::paste("clipboard: busy")));
  EXPECT_EQ(failed.kind, DictationOutcomeKind::Error);
  EXPECT_EQ(failed.stage, "paste");
  EXPECT_EQ(failed.message, "paste: clipboard: busy");
  EXPECT_EQ(failed.next_state, EngineState::Idle);
}

// The outcome's log line is one line whatever the failure's text holds: the message is quoted and escaped.
TEST(DictationOutcome, LogLineHasTheKindTheStageAndTheQuotedMessage) {
  struct Case {
    PipelineResult result;
    std::string line_end;
  } cases[] = {
      {DictationOutcomeKind::Delivered, "INFO nuvek::dictation: dictation_outcome kind=delivered\n"},
      {DictationOutcomeKind::NoSpeech, "INFO nuvek::dictation: dictation_outcome kind=no_speech stage=vad\n"},
      {std::unexpected(PipelineError::paste("clipboard said \"no\"\nERROR forged: line")),
       "INFO nuvek::dictation: dictation_outcome kind=error stage=paste "
       "message=\"paste: clipboard said \\\"no\\\"\\nERROR forged: line\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line_end);
    std::string captured;
    log::install_for_test(log::Options{.colour = false}, &captured);
    log_dictation_outcome(dictation_outcome_of(c.result));
    log::install_for_test(log::Options{});
    // The third message holds a line break followed by text shaped like a log entry. Written raw,
    // it would give a second line; escaped, it leaves the one break at the end.
    EXPECT_EQ(std::count(captured.begin(), captured.end(), '\n'), 1) << captured;
    EXPECT_TRUE(captured.ends_with(c.line_end)) << captured;
  }
}

}  // namespace
}  // namespace nuvek::engine::test

namespace nuvek::engine::test {
namespace {

// Runs a command by its name in the standard table, with an empty argument object. An unknown name
// and a row without a body both give "not bound".
ipc::CommandResult run_command(World& w, std::string_view name) {
  static const ipc::CommandTable table = ipc::standard_command_table();
  const ipc::CommandRow* row = table.find(name);
  if (!row || !row->bound()) return ipc::fail("not bound");
  ipc::CommandRequest request{std::string(name), platform::Json::object(), "main", w.host.app(), ipc::CommandReply()};
  ipc::CommandContext context(*row, request);
  try {
    // A synchronous body runs on the calling thread; an asynchronous one is driven on the World's
    // runtime while this thread waits, so a held worker would hold the caller too.
    if (row->kind == ipc::CommandKind::Sync) return row->sync_body(context);
    return w.rt.block_on(row->async_body(context));
  } catch (const ipc::GatherFailure& f) {
    // This failure is thrown rather than returned, so it is turned into the same kind of result as
    // a command's own error.
    return std::unexpected(f.error);
  }
}

TEST(EngineCommands, AnswerThroughTheCommandTable) {
  ActorHarness h;
  h.start();
  // The commands reach the engine through the handle the app manages, so it is registered before
  // the first one runs.
  ASSERT_TRUE(h.w.host.app().manage(std::make_shared<EngineHandle>(*h.handle)));
  EXPECT_EQ(run_command(h.w, "engine_state"), ipc::CommandResult(platform::Json("idle")));
  EXPECT_EQ(run_command(h.w, "engine_stop"), ipc::fail("invalid transition from Idle"));
  EXPECT_EQ(run_command(h.w, "engine_start"), ipc::CommandResult(platform::Json(nullptr)));
  EXPECT_EQ(run_command(h.w, "engine_state"), ipc::CommandResult(platform::Json("recording")));
  EXPECT_EQ(run_command(h.w, "engine_start"), ipc::fail("invalid transition from Recording"));
  EXPECT_EQ(run_command(h.w, "engine_stop"), ipc::CommandResult(platform::Json(nullptr)));
  EXPECT_TRUE(eventually([&] { return engine_state(*h.handle) == "idle"; }));
}

// A key synthesiser that holds the paste's first key until the test lets it go, as a busy X server would.
class HeldKeys final : public platform::KeySynthFactory {
 public:
  explicit HeldKeys(std::shared_ptr<platform::KeySynthFactory> inner) : inner_(std::move(inner)) {}
  std::expected<std::unique_ptr<platform::KeySynth>, std::string> create() override {
    auto synth = inner_->create();
    if (!synth) return synth;
    // The synthesiser keeps a plain pointer to this factory and must not outlive it; the test
    // holds the factory in a shared_ptr up to its end.
    return std::make_unique<Synth>(this, std::move(*synth));
  }
  // To be called once, as a promise set a second time throws. From then on each hold passes
  // straight through.
  void let_go() { gate_.set_value(); }
  std::atomic<bool> holding{false};

 private:
  struct Synth final : platform::KeySynth {
    Synth(HeldKeys* owner, std::unique_ptr<platform::KeySynth> inner) : owner(owner), inner(std::move(inner)) {}
    // The flag is set before the wait, since the test lets go only after it has seen it; the other
    // order would leave both sides waiting.
    void hold() {
      owner->holding = true;
      owner->opened_.wait();
    }
    std::expected<void, std::string> press(platform::Key k) override {
      hold();
      return inner->press(k);
    }
    std::expected<void, std::string> release(platform::Key k) override { return inner->release(k); }
    std::expected<void, std::string> click(platform::Key k) override {
      hold();
      return inner->click(k);
    }
    std::expected<void, std::string> type_text(std::string_view t) override {
      hold();
      return inner->type_text(t);
    }
    HeldKeys* owner;
    std::unique_ptr<platform::KeySynth> inner;
  };
  std::shared_ptr<platform::KeySynthFactory> inner_;
  std::promise<void> gate_;
  // Built from gate_, so it has to be declared after it: members are initialised in the order of
  // declaration.
  std::shared_future<void> opened_ = gate_.get_future().share();
};

// The paste waits on the desktop for as long as its key synthesis takes; on a runtime of one worker a paste
// holding that worker would leave every command unanswered until it ends.
TEST(EngineCommands, AnswerWhileADictationsPasteIsHeld) {
  // With a single worker, one blocking call on it is enough to stop every asynchronous command;
  // the blocking threads are there for the held paste.
  ActorHarness h(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 4});
  auto keys = std::make_shared<HeldKeys>(h.w.desktop);
  h.w.deps.paste.keys = keys;
  h.start();
  ASSERT_TRUE(h.w.host.app().manage(std::make_shared<EngineHandle>(*h.handle)));
  ASSERT_EQ(h.start_recording(), "ok");
  ASSERT_TRUE(eventually([&] { return !h.w.host.named("audio-level").empty(); }));
  ASSERT_EQ(h.stop_recording(), "ok");
  ASSERT_TRUE(eventually([&] { return keys->holding.load(); }));

  // An asynchronous command runs on the runtime. Its answer is awaited on the side: on a held worker it would
  // not come while the key is held, and the key is let go either way so that the dictation can end.
  auto answer = std::async(std::launch::async, [&] { return run_command(h.w, "engine_stop"); });
  // Real time, not the virtual clock: the limit only ends a run in which the command is stuck.
  const bool answered = answer.wait_for(60s) == std::future_status::ready;
  // Comes before the ASSERT because a future from std::async waits for its thread when destroyed;
  // leaving the test with the key still held could hang instead of failing.
  keys->let_go();
  ASSERT_TRUE(answered) << "a command waited on the paste";
  // The refusal names Processing, which shows that the command was answered before the held paste
  // ended.
  EXPECT_EQ(answer.get(), ipc::fail("invalid transition from Processing"));

  ASSERT_TRUE(eventually([&] { return engine_state(*h.handle) == "idle"; }));
  EXPECT_EQ(h.w.pasted(), std::vector<std::string>{"hello world "});
  EXPECT_EQ(h.w.host.named("dictation-outcome-event").at(0).payload["kind"], "delivered");
}

// The paste's follow-ups as a busy desktop holds them: once armed, the clipboard's restore (the restore's one
// step) and the creation of a key synthesiser (the submit key's first step) wait until the test lets them go.
// Each is a blocking call of the desktop, which the runtime's guard allows on no worker.
class HeldFollowUps final : public platform::Clipboard, public platform::KeySynthFactory {
 public:
  enum class Hold { Restore, AutoSubmit };
  HeldFollowUps(std::shared_ptr<platform::VirtualDesktop> inner, Hold hold) : inner_(std::move(inner)), hold_(hold) {}

  std::expected<std::string, std::string> read_text() override { return inner_->read_text(); }
  std::expected<bool, std::string> restore_if_unchanged(std::string_view pasted,
                                                        const platform::ClipboardRestore& previous) override {
    // Waits before touching the clipboard, so the check for a changed clipboard is made after the
    // hold, not before it.
    maybe_hold(Hold::Restore, "the clipboard's restore");
    return inner_->restore_if_unchanged(pasted, previous);
  }
  std::expected<void, std::string> write_text(std::string_view t) override { return inner_->write_text(t); }
  std::expected<void, std::string> empty() override { return inner_->empty(); }
  bool has_text() override { return inner_->has_text(); }
  bool is_empty() override { return inner_->is_empty(); }
  std::expected<std::unique_ptr<platform::KeySynth>, std::string> create() override {
    // The dictation's own paste needs a synthesiser too, so the hold is armed only after that
    // paste; otherwise the dictation itself would stop here.
    maybe_hold(Hold::AutoSubmit, "the key synthesiser's creation");
    return inner_->create();
  }

  void arm() { armed_ = true; }
  void let_go() { gate_.set_value(); }
  std::atomic<bool> holding{false};
  std::atomic<int> held_calls{0};

 private:
  void maybe_hold(Hold which, std::string_view call) {
    if (!armed_ || which != hold_) return;
    // Checked before waiting, so a call made on a worker is caught by the guard and not left to
    // look like a slow answer.
    runtime::expect_blocking_allowed(call);
    holding = true;
    opened_.wait();
    // Counted after the wait, so a count of 1 means that the held call was let go, not merely
    // reached.
    ++held_calls;
  }
  std::shared_ptr<platform::VirtualDesktop> inner_;
  Hold hold_;
  std::atomic<bool> armed_{false};
  std::promise<void> gate_;
  std::shared_future<void> opened_ = gate_.get_future().share();
};

class EngineCommandsWhileAFollowUpIsHeld : public testing::TestWithParam<HeldFollowUps::Hold> {};

// The restore and the submit key wait on the desktop once their time has come, long after the dictation ended;
// on a runtime of one worker a follow-up holding that worker would leave every command unanswered until it ends,
// and the guard would stop the process.
TEST_P(EngineCommandsWhileAFollowUpIsHeld, CommandsAnswer) {
  ActorHarness h(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 4});
  // With a submit key set the dictation leaves two follow-ups behind, the clipboard's restore and
  // the Enter key, whichever of them the parameter holds.
  ASSERT_TRUE(h.w.deps.settings->set(settings::keys::kAutoSubmitKey, "enter"));
  h.w.desktop->set_clipboard_text("copied before");
  // One object serves as clipboard and as key factory, because the two follow-ups reach the
  // desktop through different interfaces.
  auto held = std::make_shared<HeldFollowUps>(h.w.desktop, GetParam());
  h.w.deps.paste.clipboard = held;
  h.w.deps.paste.keys = held;
  h.start();
  ASSERT_TRUE(h.w.host.app().manage(std::make_shared<EngineHandle>(*h.handle)));
  ASSERT_EQ(h.start_recording(), "ok");
  ASSERT_TRUE(eventually([&] { return !h.w.host.named("audio-level").empty(); }));
  ASSERT_EQ(h.stop_recording(), "ok");
  ASSERT_TRUE(eventually([&] { return !h.w.host.named("dictation-outcome-event").empty(); }));
  // The dictation is over while both follow-ups still wait for the virtual clock.
  ASSERT_TRUE(eventually([&] { return engine_state(*h.handle) == "idle"; }));
  EXPECT_EQ(h.w.host.named("dictation-outcome-event").at(0).payload["kind"], "delivered");
  // With a submit key the text has no trailing space.
  ASSERT_EQ(h.w.desktop->clipboard(), (platform::ClipboardSnapshot{{"text", "hello world"}}));

  // Both follow-ups' times come; the one the test holds waits on the desktop.
  held->arm();
  h.w.clock->advance(paste::kRestoreDelay);
  ASSERT_TRUE(eventually([&] { return held->holding.load(); }));
  // Asynchronous commands run on the runtime; their answers are awaited on the side, and the follow-up is let
  // go either way so that it can end.
  auto answers = std::async(std::launch::async, [&] {
    // The commands run one after the other on the side thread, so a stuck one holds back both
    // answers. The stop is refused from Idle because the dictation has already ended.
    return std::vector<ipc::CommandResult>{run_command(h.w, "engine_stop"), run_command(h.w, "engine_state")};
  });
  const bool answered = answers.wait_for(60s) == std::future_status::ready;
  held->let_go();
  ASSERT_TRUE(answered) << "a command waited on the held follow-up";
  EXPECT_EQ(answers.get(), (std::vector<ipc::CommandResult>{ipc::fail("invalid transition from Idle"),
                                                            ipc::CommandResult(platform::Json("idle"))}));

  // Let go, the follow-ups end as they would have.
  ASSERT_TRUE(eventually([&] { return held->held_calls.load() == 1; }));
  // Restore and Enter are both checked whichever was held, so the follow-up that was not held must
  // have finished too.
  ASSERT_TRUE(eventually([&] {
    return h.w.desktop->clipboard() == platform::ClipboardSnapshot{{"text", "copied before"}};
  }));
  ASSERT_TRUE(eventually([&] {
    auto calls = h.w.desktop->calls();
    return std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.key == platform::Key::Enter; });
  }));
}

// The last argument gives each case a readable name in place of its index.
INSTANTIATE_TEST_SUITE_P(FollowUps, EngineCommandsWhileAFollowUpIsHeld,
                         testing::Values(HeldFollowUps::Hold::Restore, HeldFollowUps::Hold::AutoSubmit),
                         [](const auto& info) {
                           return info.param == HeldFollowUps::Hold::Restore ? "Restore" : "AutoSubmit";
                         });
}  // namespace
}  // namespace nuvek::engine::test
