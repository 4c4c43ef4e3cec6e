// One dictation attempt's work: from the captured clip to text in the focused application, a stored row, a
// session record and the last-run receipt.
#pragma once

#include "api/stats.hpp"
#include "audio/recorder.hpp"
#include "auth/session.hpp"
#include "db/db.hpp"
#include "db/dictation_store.hpp"
#include "domain/dictation.hpp"
#include "format/client.hpp"
#include "paste/paste.hpp"
#include "platform/capture.hpp"
#include "platform/shell.hpp"
#include "runtime/clock.hpp"
#include "settings/settings.hpp"
#include "stt/engine.hpp"
#include "vad/vad.hpp"
#include "workflows/workflows.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuvek::engine {

namespace asio = boost::asio;

// ---- Feedback sounds and ducking, as the engine uses them ----------------------------------------------------

enum class FeedbackSound : uint8_t { Start, Stop };

class FeedbackSounds {
 public:
  virtual ~FeedbackSounds() = default;
  // Starts the sound and returns at once.
  virtual void play(FeedbackSound sound, std::string_view theme, float volume) = 0;
};

// Lowers other applications' audio while recording. Never fails; `unduck` is harmless when nothing is ducked.
class AudioDucker {
 public:
  virtual ~AudioDucker() = default;
  virtual void duck() = 0;
  virtual void unduck() = 0;
};
// Called on the engine thread when the actor starts (the ducker keeps thread-bound resources).
using AudioDuckerFactory = std::function<std::unique_ptr<AudioDucker>()>;

// Decides whether 16 kHz samples hold speech; an error text lets the audio through.
using VadDetector = vad::VadDetector;

// ---- The services of a dictation ------------------------------------------------------------------------------

// Filled once by setup and shared read-only. The recogniser and the formatting client are always there; the
// pipeline skips what needs any other absent service.
struct EngineDeps {
  std::optional<settings::Settings> settings;  // every setting takes its default when absent
  std::optional<platform::AppHandle> app;      // events; none emitted when absent
  std::shared_ptr<stt::SttEngine> stt;
  std::shared_ptr<const format::FormatClient> format;
  std::shared_ptr<api::StatsUploader> stats;
  std::shared_ptr<db::DictationStore> db;
  std::optional<auth::Session> session;
  std::shared_ptr<const workflows::WorkflowSessionResolver> resolver;
  std::function<std::optional<std::string>()> read_active_workflow_id;
  std::shared_ptr<workflows::LastRunReceiptStore> receipts;

  // How this program reaches its runtime and its desktop.
  asio::any_io_executor executor;  // the shell's runtime: level task, prewarm, attempts, paste follow-ups
  // the runtime's blocking pool: the capture reader, the database and the workflow resolver
  asio::any_io_executor blocking;
  platform::CaptureBackend* capture = nullptr;  // the system's capture layer when null
  std::shared_ptr<runtime::Clock> clock;        // deadlines, latencies, level ticks; the system clock when null
  paste::PasteContext paste;
  std::shared_ptr<FeedbackSounds> sounds;  // silent when null
  AudioDuckerFactory make_ducker;          // no ducking when empty
  VadDetector vad;                         // the built-in voice-activity model when empty
};

// What the recorder works out while the user speaks: the 16 kHz samples always, and the built-in detector's
// chunk scores when the pipeline would use that detector (a detector of the caller's own cannot be fed in parts).
audio::AnalysisOptions recording_analysis(const EngineDeps& deps);

// ---- Errors and results ---------------------------------------------------------------------------------------

class PipelineError {
 public:
  enum class Kind : uint8_t { Resample, Stt, SttEmpty, Format, Paste, SttTooLong, Timeout };

  static PipelineError resample(std::string t) { return {Kind::Resample, std::move(t), 0}; }
  static PipelineError stt(std::string t) { return {Kind::Stt, std::move(t), 0}; }
  static PipelineError stt_empty() { return {Kind::SttEmpty, {}, 0}; }
  static PipelineError format(std::string t) { return {Kind::Format, std::move(t), 0}; }
  static PipelineError paste(std::string t) { return {Kind::Paste, std::move(t), 0}; }
  static PipelineError stt_too_long(std::string t) { return {Kind::SttTooLong, std::move(t), 0}; }
  static PipelineError timeout(uint64_t seconds) { return {Kind::Timeout, {}, seconds}; }

  Kind kind() const { return kind_; }
  // "resample: …", "stt: …", "stt returned an empty transcript", "format: …", "paste: …",
  // "recording too long: …", "dictation timed out after 304s".
  std::string display() const;
  // "resample", "stt", "stt-empty", "format", "paste", "stt-too-long", "timeout".
  std::string_view stage() const;
  bool operator==(const PipelineError&) const = default;

 private:
  PipelineError(Kind k, std::string t, uint64_t s) : kind_(k), text_(std::move(t)), seconds_(s) {}
  Kind kind_;
  std::string text_;
  uint64_t seconds_;
};

// Delivered or NoSpeech (never Error: failures are the PipelineError).
using PipelineResult = std::expected<domain::DictationOutcomeKind, PipelineError>;

// The record of one attempt, logged when it ends. Unset optional fields are not written.
struct AttemptReport {
  uint64_t captured_ms = 0;
  std::optional<uint64_t> resampled_ms;
  std::string vad_outcome = "not_run";
  std::optional<uint32_t> speech_frames;
  std::optional<uint64_t> speech_duration_ms;
  bool vad_error_present = false;
  std::optional<std::string> backend_id;
  std::optional<std::string> precision;
  std::optional<uint64_t> inference_ms;
  std::optional<uint32_t> output_chars;
  std::optional<uint32_t> output_words;
};

// A 16 kHz recording above this many samples (ten minutes) is refused before recognition.
inline constexpr size_t kMaxSttSamples = 9'600'000;

// The length limit before recognition: SttTooLong for more than kMaxSttSamples 16 kHz samples.
std::optional<PipelineError> check_stt_length(size_t samples);

// samples × 1000 ÷ (rate × max(channels, 1)); 0 when the rate is 0.
uint64_t clip_length_ms(const audio::CapturedClip& clip);

// Prepares the recogniser, runs the pipeline and writes the attempt's log record.
asio::awaitable<PipelineResult> run_pipeline_guarded(audio::CapturedClip clip, std::shared_ptr<const EngineDeps> deps);

// The steps after the recogniser is ready; fills `report` as it goes.
asio::awaitable<PipelineResult> run_dictation_pipeline(const audio::CapturedClip& clip, const EngineDeps& deps,
                                                       const stt::PreparedRecogniser& prepared, AttemptReport& report);

// One information record "dictation_attempt" on the target "nuvek::dictation".
void log_dictation_attempt(const AttemptReport& report, const PipelineResult& result);

}  // namespace nuvek::engine
