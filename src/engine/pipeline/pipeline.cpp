/*
 * Turns a captured clip into pasted text and reports how far it got. The guarded entry prepares
 * the recogniser, runs the numbered steps in order and writes one log record from a report that
 * the steps fill in as they go. Failures in resampling, recognition or service formatting end the
 * run, while a failed tone, translation or database step lets it continue with the text it has. A
 * failed paste is held back until the transcription row has been handled. Blocking work is sent to
 * a separate executor, and the coroutine awaits it there.
 */
#include "engine/pipeline/pipeline.hpp"

#include "audio/resample.hpp"
#include "engine/pipeline/util_internal.hpp"
#include "log/log.hpp"
#include "platform/random.hpp"
#include "runtime/runtime.hpp"
#include "strings/white_space.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace nuvek::engine {
namespace {

using namespace std::chrono;
using domain::DictationOutcomeKind;

// Target for the pipeline's own diagnostics; the one below is shared with the actor, so an
// attempt's record lands in the same place whether the pipeline or the deadline ended it.
constexpr std::string_view kPipelineTarget = "nuvek_core::engine::pipeline";
constexpr std::string_view kPipelineAttemptTarget = "nuvek::dictation";
// The resampler's word in the resample failure's text.
constexpr std::string_view kResamplerName = "sinc";

// A clock that steps back gives 0; the negative difference would otherwise become an enormous
// unsigned number. Fractions are cut off, so 1.9 ms counts as 1.
uint64_t elapsed_ms(runtime::Clock& clock, runtime::Instant since) {
  auto d = clock.now() - since;
  return d.count() < 0 ? 0 : static_cast<uint64_t>(duration_cast<milliseconds>(d).count());
}

// Events are a side channel: with no app nothing is sent, and a failed send is ignored so that it
// cannot stop a dictation.
void emit(const EngineDeps& deps, std::string_view event, const platform::Json& payload = nullptr) {
  if (deps.app) (void)deps.app->emit(event, payload);
}

// Used for the steps whose failure does not end the dictation. The front-end hears of it while the
// pipeline goes on with the text from before that step.
void emit_step_error(const EngineDeps& deps, std::string_view stage, const std::string& message) {
  emit(deps, "dictation_error", platform::Json{{"stage", stage}, {"message", message}});
}

// The account the dictation's rows belong to, by the rule every command names it by.
std::string current_user_id(const EngineDeps& deps) {
  return deps.session ? db::current_user_id_or_anonymous(*deps.session) : std::string(db::kAnonymousUser);
}

// Yields nothing for a language that has no code; the stored row then says "auto" as its source
// language.
std::optional<std::string> code_of(domain::Language language) {
  auto code = domain::language_code(language);
  return code ? std::optional<std::string>(std::string(*code)) : std::nullopt;
}

// What the workflow or formatting step hands on.
struct WorkflowOutcome {
  // The text handed to clean-up: the last version that a step completed successfully.
  std::string working;
  // Set only after a successful rewrite or formatting call, so an absent value means that no such
  // time was measured, not that it was zero.
  std::optional<uint64_t> format_latency_ms;
  std::optional<std::string> workflow_id;
  // "byok" for a custom style, "server" otherwise. It names the route that was chosen, even if the
  // rewrite on it then failed.
  std::optional<std::string> tone_route;
  std::optional<std::string> tone_style;
  std::optional<std::string> translate_target;
  std::optional<std::string> language_code;
};

// Applies the active workflow: an optional tone rewrite, then an optional translation of whatever
// the rewrite left. Neither failure is fatal. If the rewrite fails and the translation works, the
// result is a translation of the plain transcript.
asio::awaitable<WorkflowOutcome> workflow_step(const EngineDeps& deps, const stt::Transcript& transcript,
                                               const std::vector<db::DictionaryEntry>& dictionary) {
  WorkflowOutcome out;
  // The stage's time runs from here: resolving the workflow is part of it.
  auto& clock = *runtime::Clock::or_system(deps.clock);
  const auto stage_started = clock.now();
  std::string id = deps.read_active_workflow_id().value_or("");
  bool translate = settings::get(deps.settings, settings::keys::kTranslateEnabled);
  // The lookup runs on the blocking executor, so the lambda captures its own copies of the
  // resolver, id and flag and refers to nothing in this frame.
  auto resolve = [resolver = deps.resolver, id, translate] { return resolver->resolve_workflow(id, translate); };
  auto resolving = runtime::on_blocking(deps.blocking, std::move(resolve));
  workflows::WorkflowSession session = co_await std::move(resolving);

  if (!id.empty()) out.workflow_id = id;
  out.language_code = code_of(session.language);
  if (session.style) out.tone_style = session.style->id;
  // The style's id is recorded even when the tone step is skipped, but the route is recorded only
  // when that step is wanted and a style exists.
  if (!session.skip_tone && session.style) out.tone_route = session.style->custom ? "byok" : "server";
  if (session.target) out.translate_target = code_of(*session.target);

  out.working = transcript.text;
  // The session must both allow the step and supply something to do it with. Otherwise the
  // transcript passes through unchanged and no latency is set.
  if (!session.skip_tone && session.tone) {
    workflows::ToneRequest request;
    // Only the words themselves go to the rewriter. Their replacements are applied later, in
    // clean-up, to whatever text comes out of this step.
    for (const auto& e : dictionary) request.dictionary.push_back(e.text);
    // A built-in style is sent by id and a custom one by its prompt, so the request carries at
    // most one of the two.
    if (session.style && !session.style->custom) request.style_id = session.style->id;
    if (session.style && session.style->custom) request.custom_prompt = session.style->prompt;
    request.language = session.language;
    auto rewritten = co_await session.tone->rewrite(transcript.text, std::move(request));
    if (rewritten) {
      // Counted from before the workflow was resolved, so the lookup is included; the translation
      // that may follow is not.
      out.format_latency_ms = elapsed_ms(clock, stage_started);
      emit(deps, "tone_applied");
      out.working = std::move(*rewritten);
    } else {
      emit_step_error(deps, "tone", rewritten.error());
    }
  }
  if (session.translate) {
    // English is the target when the session asks for a translation without naming a language.
    auto target = session.target.value_or(domain::Language::English);
    // Works on the rewritten text when there is one, so the order of these two steps shapes the
    // result.
    auto translated = co_await session.translate->translate(out.working, session.language, target);
    if (translated) {
      emit(deps, "translate_applied");
      out.working = std::move(*translated);
    } else {
      emit_step_error(deps, "translate", translated.error());
    }
  }
  co_return out;
}

// The path without a workflow. Unlike in workflow_step, a failure here is returned as an error and
// ends the dictation, before anything is pasted or stored.
asio::awaitable<std::expected<WorkflowOutcome, PipelineError>> server_format_step(const EngineDeps& deps,
                                                                                  const stt::Transcript& transcript) {
  auto& clock = *runtime::Clock::or_system(deps.clock);
  const auto stage_started = clock.now();
  WorkflowOutcome out;
  out.tone_route = "server";
  // A transcript that brings non-empty raw text skips the formatting request and uses that text as
  // it is. The format latency stays unset, since no call was made.
  if (transcript.raw_text && !transcript.raw_text->empty()) {
    out.working = *transcript.raw_text;
    co_return out;
  }
  format::FormatRequest request{.text = transcript.text};
  auto formatted = co_await deps.format->format(std::move(request));
  if (!formatted) co_return std::unexpected(PipelineError::format(formatted.error().display()));
  out.working = std::move(*formatted);
  out.format_latency_ms = elapsed_ms(clock, stage_started);
  co_return out;
}

}  // namespace

// The text shown to the user. Most kinds put a prefix before the stored detail; an empty
// transcript has fixed words, and a timeout is built from its seconds.
std::string PipelineError::display() const {
  switch (kind_) {
    case Kind::Resample: return "resample: " + text_;
    case Kind::Stt: return "stt: " + text_;
    case Kind::SttEmpty: return "stt returned an empty transcript";
    case Kind::Format: return "format: " + text_;
    case Kind::Paste: return "paste: " + text_;
    case Kind::SttTooLong: return "recording too long: " + text_;
    case Kind::Timeout: return "dictation timed out after " + std::to_string(seconds_) + "s";
  }
  return text_;
}

// A short fixed tag for the same kinds, used as the stage in the outcome event and in the log
// records. Code that groups failures should rely on this, as the display text varies with the
// details.
std::string_view PipelineError::stage() const {
  switch (kind_) {
    case Kind::Resample: return "resample";
    case Kind::Stt: return "stt";
    case Kind::SttEmpty: return "stt-empty";
    case Kind::Format: return "format";
    case Kind::Paste: return "paste";
    case Kind::SttTooLong: return "stt-too-long";
    case Kind::Timeout: return "timeout";
  }
  return "error";
}

// Counts samples after resampling to 16 kHz mono, not those of the raw clip. A recording of
// exactly the limit passes and one sample more is refused. The minutes in the text come from
// integer division, so a limit that is not a whole number of minutes would be shown rounded down.
std::optional<PipelineError> check_stt_length(size_t samples) {
  if (samples <= kMaxSttSamples) return std::nullopt;
  return PipelineError::stt_too_long("recording exceeds the " + std::to_string(kMaxSttSamples / 16000 / 60) +
                                     "-minute STT cap (" + std::to_string(samples) + " samples)");
}

// Samples are counted across all channels, so the rate is multiplied by the channel count: 480,000
// samples at 48 kHz stereo give 480,000,000 / 96,000 = 5000 ms. A zero rate returns 0 instead of
// dividing by zero, and zero channels are treated as one.
uint64_t clip_length_ms(const audio::CapturedClip& clip) {
  if (clip.sample_rate == 0) return 0;
  uint64_t per_second = static_cast<uint64_t>(clip.sample_rate) * std::max<uint16_t>(clip.channels, 1);
  return static_cast<uint64_t>(clip.samples.size()) * 1000 / per_second;
}

// The frame owns the clip, which the inner pipeline borrows by reference until it returns. Both
// branches end at the same log call, so a recogniser that could not be prepared leaves a record
// too.
asio::awaitable<PipelineResult> run_pipeline_guarded(audio::CapturedClip clip, std::shared_ptr<const EngineDeps> deps) {
  AttemptReport report;
  report.captured_ms = clip_length_ms(clip);
  PipelineResult result;
  auto prepared = co_await deps->stt->prepare();
  if (!prepared) {
    // The backend label is copied on failure as well as on success, so the log can say which
    // backend refused.
    report.backend_id = prepared.error().label.backend_id;
    report.precision = std::string(stt::to_string(prepared.error().label.precision));
    const auto& e = prepared.error().error;
    // An empty transcript keeps its own kind, and with it the stage "stt-empty", instead of being
    // folded into the general recogniser error.
    result = std::unexpected(e.kind() == stt::SttError::Kind::EmptyTranscript ? PipelineError::stt_empty()
                                                                              : PipelineError::stt(e.display()));
  } else {
    report.backend_id = prepared->label.backend_id;
    report.precision = std::string(stt::to_string(prepared->label.precision));
    result = co_await run_dictation_pipeline(clip, *deps, *prepared, report);
  }
  log_dictation_attempt(report, result);
  co_return result;
}

// Options for the work the recorder does while samples arrive. Scoring is added only when no
// detector is supplied, as only the built-in one's scores are used later. The chunk size comes
// from a default VadConfig, and the pipeline must use the same one for its count check to hold.
audio::AnalysisOptions recording_analysis(const EngineDeps& deps) {
  audio::AnalysisOptions options;
  options.chunk_samples = vad::VadConfig{}.chunk_samples;
  if (!deps.vad) {
    // The detector state lives inside the mutable lambda and carries over from chunk to chunk, so
    // the chunks have to be scored in the order recorded. Building the options anew for each
    // recording starts from a fresh state.
    options.score = [state = vad::VadState{}](std::span<const int16_t> chunk) mutable {
      return vad::score_vad_chunk(state, chunk);
    };
  }
  return options;
}

// Clip, deps, recogniser and report are references, and the caller must keep them alive until this
// coroutine ends. The report is filled step by step, so after an early return it still shows what
// had been reached.
asio::awaitable<PipelineResult> run_dictation_pipeline(const audio::CapturedClip& clip, const EngineDeps& deps,
                                                       const stt::PreparedRecogniser& prepared, AttemptReport& report) {
  // Wall time, used only for stored timestamps. Durations come from the clock in deps, which is
  // separate, so a change of the system time does not distort them. It marks the start of
  // processing, not of the recording.
  const auto started_at = system_clock::now();
  auto& clock = *runtime::Clock::or_system(deps.clock);
  const auto pipeline_started = clock.now();

  // 1. Resample, unless the recorder already did while the samples arrived (the same samples either way).
  std::vector<int16_t> resampled_here;
  // Points into the clip, which outlives this call. When it is null, the vector above owns the
  // samples instead.
  const audio::ClipAnalysis* analysed = clip.analysis.get();
  if (analysed == nullptr) {
    auto resampled = audio::resample_to_16k_mono(clip.samples, clip.sample_rate, clip.channels);
    if (!resampled)
      co_return std::unexpected(PipelineError::resample(std::string(kResamplerName) + ": " + resampled.error()));
    resampled_here = std::move(*resampled);
  }
  // Binds to one of two existing vectors without copying the audio. Everything below uses this
  // reference, so neither source may be changed from here on.
  const std::vector<int16_t>& samples = analysed != nullptr ? analysed->samples_16k : resampled_here;
  // At 16,000 samples a second, 40,000 samples are 2500 ms.
  report.resampled_ms = static_cast<uint64_t>(samples.size()) * 1000 / 16000;

  // 2. Voice-activity gate; a detector failure lets the audio through. The built-in detector's scores come
  // from the recorder when it scored every chunk; they decide exactly as scoring the chunks here would.
  std::optional<double> speech_seconds;
  const bool vad_enabled = settings::get(deps.settings, settings::keys::kVadEnabled);
  const vad::VadConfig vad_config{};
  const std::vector<float>* scores = analysed != nullptr && analysed->chunk_scores ? &*analysed->chunk_scores : nullptr;
  // The count must equal the number of chunks, rounded up so that a short last chunk counts. If
  // chunks held 500 samples, 1001 samples would need (1001 + 499) / 500 = 3 scores. With any other
  // count the scores are dropped and the detector runs over the samples instead.
  if (scores != nullptr && scores->size() != (samples.size() + vad_config.chunk_samples - 1) / vad_config.chunk_samples)
    scores = nullptr;
  // A supplied detector comes first, even if scores exist; then the recorder's scores; then the
  // built-in detector run here.
  const auto gate = deps.vad            ? vad::vad_gate(vad_enabled, samples, deps.vad)
                    : scores != nullptr ? vad::vad_gate(vad_enabled, samples, vad::replay_scores(*scores, vad_config))
                                        : vad::vad_gate(vad_enabled, samples);
  report.vad_outcome = std::string(vad::outcome_text(gate.outcome));
  report.vad_error_present = gate.outcome == vad::VadOutcome::ErrorFailOpen;
  // Silence is a successful result with its own kind, so callers do not see it as an error.
  // Returning here avoids the recogniser call, the paste and the stored row.
  if (!gate.let_through()) co_return DictationOutcomeKind::NoSpeech;
  // A gate may open without a verdict. The speech figures then stay unset, in the log as well as
  // in the row and the session record.
  if (gate.verdict) {
    report.speech_frames = gate.verdict->speech_chunks;
    report.speech_duration_ms = detail::seconds_to_ms_saturating(gate.verdict->seconds);
    speech_seconds = static_cast<double>(gate.verdict->seconds);
  }

  // 3. Length limit.
  if (auto too_long = check_stt_length(samples.size())) co_return std::unexpected(std::move(*too_long));

  // 4. Recognise.
  auto stt_started = clock.now();
  auto transcribed = co_await stt::transcribe_prepared(prepared, samples);
  const uint64_t stt_latency_ms = elapsed_ms(clock, stt_started);
  // Recorded before the error check, so a failed recognition also shows how long it took.
  report.inference_ms = stt_latency_ms;
  if (!transcribed) {
    if (transcribed.error().kind() == stt::SttError::Kind::EmptyTranscript)
      co_return std::unexpected(PipelineError::stt_empty());
    co_return std::unexpected(PipelineError::stt(transcribed.error().display()));
  }
  const stt::Transcript& transcript = *transcribed;
  // A transcript that is present but blank is treated like the recogniser's own empty-transcript
  // error, so later steps can count on having some text.
  if (strings::is_blank(transcript.text)) co_return std::unexpected(PipelineError::stt_empty());

  // 5. Context.
  std::string user_id = current_user_id(deps);
  std::vector<db::DictionaryEntry> dictionary;
  // The dictionary is a help, not a requirement: with no database, or if the listing fails, it
  // stays empty and the dictation goes on.
  if (deps.db) {
    auto list = [store = deps.db, user_id] { return store->list_dictionary_entries(user_id); };
    auto listing = runtime::on_blocking(deps.blocking, std::move(list));
    if (auto listed = co_await std::move(listing)) dictionary = std::move(*listed);
  }

  // 6. The workflow, or the service's formatting.
  WorkflowOutcome step;
  // Both the resolver and the id reader are needed for the workflow path; with either one absent
  // the service formats the text.
  if (deps.resolver && deps.read_active_workflow_id) {
    step = co_await workflow_step(deps, transcript, dictionary);
  } else {
    auto formatted = co_await server_format_step(deps, transcript);
    if (!formatted) co_return std::unexpected(std::move(formatted.error()));
    step = std::move(*formatted);
  }
  // Refers into step, so step must stay as it is for the rest of the function. The session record
  // and the receipt count this text, not the cleaned one.
  const std::string& working = step.working;

  // 7. Clean-up.
  text::TextPairs dictionary_pairs;
  // Entries without a replacement are left out here; they served only as word hints for the
  // rewriter.
  for (const auto& e : dictionary)
    if (e.replacement) dictionary_pairs.emplace_back(e.text, *e.replacement);
  text::TextPairs snippet_pairs;
  if (deps.db) {
    auto list = [store = deps.db, user_id] { return store->list_snippets(user_id); };
    auto listing = runtime::on_blocking(deps.blocking, std::move(list));
    if (auto listed = co_await std::move(listing))
      for (const auto& s : *listed) snippet_pairs.emplace_back(s.name, s.content);
  }
  double threshold = settings::get(deps.settings, settings::keys::kFuzzyDictionaryThreshold);
  // NaN has to be handled before the clamp, because its comparisons are all false and std::clamp
  // would hand it back unchanged. Other values are forced into range, so 1.7 becomes 1.0 and -0.2
  // becomes 0.0.
  if (std::isnan(threshold)) threshold = settings::keys::kFuzzyDictionaryThreshold.fallback;
  const text::CleanupOptions options{
      .language = step.language_code,
      .fuzzy_threshold = std::clamp(threshold, 0.0, 1.0),
      .fuzzy_enabled = settings::get(deps.settings, settings::keys::kFuzzyDictionaryEnabled),
      .filler_cleanup_enabled = settings::get(deps.settings, settings::keys::kFillerCleanupEnabled),
  };
  // This version goes into the history and the report's counts. The signature and the trailing
  // space are added afterwards and reach the paste only.
  const std::string cleaned = text::apply_text_cleanup(working, options, dictionary_pairs, snippet_pairs);
  report.output_chars = static_cast<uint32_t>(detail::count_chars(cleaned));
  report.output_words = static_cast<uint32_t>(detail::count_words(cleaned));

  // 8. Finishing.
  auto key = paste::parse_auto_submit_key(settings::get(deps.settings, settings::keys::kAutoSubmitKey));
  auto method = paste::parse_paste_method(settings::get(deps.settings, settings::keys::kPasteMethod));
  // The trailing space needs its setting on and no auto-submit key: with a key configured, the
  // space is left out whatever the setting says.
  const text::OutputOptions output{
      .signature = settings::get(deps.settings, settings::keys::kCreatorSignature),
      .creator_mode = settings::get(deps.settings, settings::keys::kCreatorMode),
      .trailing_space = settings::get(deps.settings, settings::keys::kAppendTrailingSpaceEnabled) &&
                        key == paste::AutoSubmitKey::None,
  };
  const std::string to_paste = text::finish_output_text(cleaned, output);

  // 9. Paste. A failure still lets the row below be stored, so the words are kept in the history.
  std::optional<PipelineError> paste_failure;
  // Clean-up can leave nothing to paste. The paste is then skipped, but the row, the session
  // record and the receipt still follow, and the result is Delivered.
  if (!strings::is_blank(cleaned)) {
    // With the keystroke method the clipboard is not restored, whatever the setting says; the
    // other methods follow the user's choice.
    bool restore = method == paste::PasteMethod::Keystroke
                       ? false
                       : settings::get(deps.settings, settings::keys::kRestorePreviousClipboardEnabled);
    // The paste blocks its thread for the settle pause and the key synthesis with its X round trips.
    auto paste = [ctx = deps.paste, text = to_paste, restore, method, key] {
      return paste::paste_text(ctx, text, restore, method, key);
    };
    auto pasting = runtime::on_blocking(deps.blocking, std::move(paste));
    auto pasted = co_await std::move(pasting);
    if (!pasted) paste_failure = PipelineError::paste(pasted.error().message());
  }
  // The total ends at the paste; storing and counting below are not part of it.
  const uint64_t total_ms = elapsed_ms(clock, pipeline_started);

  // 10. The transcription row.
  if (deps.db && deps.session) {
    db::TranscriptionRow row;
    row.id = platform::random_uuid_v4_or_abort();
    row.user_id = current_user_id(deps);
    row.raw_text = transcript.text;
    row.formatted_text = cleaned;
    row.source_language = step.language_code.value_or("auto");
    row.was_translated = false;
    row.created_at = auth::UtcTime::from(started_at);
    // Converted to seconds, so 2500 ms is stored as 2.5. A length of zero leaves the field unset.
    if (report.captured_ms > 0) row.recording_duration = static_cast<double>(report.captured_ms) / 1000.0;
    row.speech_duration = speech_seconds;
    row.stt_latency_ms = stt_latency_ms;
    row.format_latency_ms = step.format_latency_ms;
    row.backend = transcript.label;
    // The row moves into the lambda and is gone from this frame. A failed insert is only logged,
    // since by now the paste has been attempted and its result should not be hidden by a storage
    // error.
    auto insert = [store = deps.db, row = std::move(row)] { return store->insert_transcription(row); };
    auto inserting = runtime::on_blocking(deps.blocking, std::move(insert));
    if (auto inserted = co_await std::move(inserting); !inserted)
      log::warn(kPipelineTarget, "transcription persist failed: {}", inserted.error());
  }
  // The held-back paste error surfaces here, after the row and before the two steps below, so a
  // dictation that could not be pasted adds no session record and does not replace the last
  // receipt.
  if (paste_failure) co_return std::unexpected(std::move(*paste_failure));

  // 11. The session record.
  if (deps.stats) {
    api::SessionStat stat;
    stat.client_id = platform::random_uuid_v4_or_abort();
    stat.word_count = detail::count_words(working);
    // With no captured length the processing time stands in, raised to at least 1 so that the
    // duration is never zero.
    stat.duration_ms = report.captured_ms > 0 ? report.captured_ms : std::max<uint64_t>(total_ms, 1);
    stat.recorded_at = detail::rfc3339(started_at);
    if (speech_seconds) stat.speech_duration_ms = detail::seconds_to_ms_saturating(*speech_seconds);
    deps.stats->record(std::move(stat));
  }

  // 12. The receipt.
  if (deps.receipts) {
    workflows::LastRunReceipt receipt;
    receipt.workflow_id = step.workflow_id;
    receipt.stt = transcript.label;
    receipt.tone = step.tone_route;
    receipt.tone_style = step.tone_style;
    receipt.translate_target = step.translate_target;
    // The receipt's latencies are signed 32-bit on the boundary; a longer time saturates instead of wrapping.
    auto narrow_ms = [](uint64_t ms) { return static_cast<int32_t>(std::min<uint64_t>(ms, INT32_MAX)); };
    receipt.stt_latency_ms = narrow_ms(stt_latency_ms);
    // Stays unset when nothing was measured, so a skipped formatting step does not appear as one
    // that took 0 ms.
    if (step.format_latency_ms) receipt.format_latency_ms = narrow_ms(*step.format_latency_ms);
    receipt.total_ms = narrow_ms(total_ms);
    receipt.finished_at = detail::rfc3339(system_clock::now());
    receipt.text_chars = static_cast<uint32_t>(detail::count_chars(working));
    // Replaced before the event is sent, so a listener that fetches the receipt on hearing it gets
    // this run's values.
    deps.receipts->replace(std::move(receipt));
    emit(deps, "last_run_receipt_changed");
  }
  co_return DictationOutcomeKind::Delivered;
}

// Writes one record for a finished run, whatever its result. The error case is tested first,
// because the value may be read only when there is one. Silence counts as no error: error_present
// is false, with outcome "no_speech" and stage "vad".
void log_dictation_attempt(const AttemptReport& r, const PipelineResult& result) {
  if (!log::enabled(log::Level::Info, kPipelineAttemptTarget)) return;
  std::string outcome, stage;
  if (!result) {
    outcome = "error";
    stage = std::string(result.error().stage());
  } else if (*result == DictationOutcomeKind::NoSpeech) {
    outcome = "no_speech";
    stage = "vad";
  } else {
    outcome = "delivered";
    stage = "delivered";
  }
  // Turns an optional number into field text. The calls below test the value first, so its
  // empty-string branch is only a fallback.
  auto opt = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string(); };
  // Fields in the report's order; unset optional ones are left out.
  std::vector<log::Field> fields;
  fields.push_back(log::kv("captured_ms", r.captured_ms));
  if (r.resampled_ms) fields.push_back({"resampled_ms", opt(r.resampled_ms)});
  fields.push_back(log::kv("vad_outcome", r.vad_outcome));
  if (r.speech_frames) fields.push_back({"speech_frames", opt(r.speech_frames)});
  if (r.speech_duration_ms) fields.push_back({"speech_duration_ms", opt(r.speech_duration_ms)});
  fields.push_back(log::kv("vad_error_present", r.vad_error_present));
  if (r.backend_id) fields.push_back({"backend_id", *r.backend_id});
  if (r.precision) fields.push_back({"precision", *r.precision});
  if (r.inference_ms) fields.push_back({"inference_ms", opt(r.inference_ms)});
  if (r.output_chars) fields.push_back({"output_chars", opt(r.output_chars)});
  if (r.output_words) fields.push_back({"output_words", opt(r.output_words)});
  fields.push_back(log::kv("error_present", !result.has_value()));
  fields.push_back(log::kv("final_outcome", outcome));
  fields.push_back(log::kv("final_stage", stage));
  detail::write_log_fields(log::Level::Info, kPipelineAttemptTarget, "dictation_attempt", fields);
}

}  // namespace nuvek::engine
