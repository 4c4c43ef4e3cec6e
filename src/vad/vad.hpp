// Voice-activity detection: does a 16 kHz mono recording hold speech at all? A small recurrent network carried
// inside the executable scores it 512 samples at a time, carrying a hidden state from one chunk to the next.
// Every failure is a text, and the gate lets the audio through when the detector fails.
#pragma once

#include "settings/settings.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuvek::vad {

// ---- The model and its session -------------------------------------------------------------------------------

// The model block built into the executable.
std::span<const std::byte> vad_model_bytes();

// The recurrent state of one recording; every recording starts from a fresh one and none is shared.
struct VadState {
  std::array<float, 2 * 1 * 128> state{};  // [2, 1, 128]
  std::int64_t sample_rate = 16000;
};

// The session behind the detector, made once (vad/session_internal.hpp): its ONNX Runtime types stay inside the
// area.
class VadSessionSlot;

// The process-wide slot over the built-in model, created on first use (concurrent first uses create one
// session) and kept until the process ends. A creation failure is kept and never retried.
VadSessionSlot& VAD_SESSION();

// `VAD_SESSION().infer(state, samples)`.
std::expected<float, std::string> vad_infer(VadState& state, std::span<const std::int16_t> samples);

// ---- Scoring and the speech decision ---------------------------------------------------------------------------

struct VadConfig {
  std::uint32_t chunk_samples = 512;
  std::uint32_t min_speech_chunks = 3;  // consecutive chunks at or above the threshold
  std::uint32_t sample_rate = 16000;
  float threshold = 0.5f;
};

struct VadVerdict {
  bool speech = false;
  float seconds = 0.0f;             // chunk length × speech_chunks ÷ sample rate
  std::uint32_t speech_chunks = 0;  // every chunk at or above the threshold, inside the run or not

  static VadVerdict no_speech() { return {}; }
  static VadVerdict speech_of(float seconds, std::uint32_t chunks) { return {true, seconds, chunks}; }
  bool operator==(const VadVerdict&) const = default;
};

// Scores one chunk, carrying whatever state it needs from one call to the next.
using VadScorer = std::function<std::expected<float, std::string>(std::span<const std::int16_t>)>;

// `vad_infer` on one chunk, for `vad_score_chunks`.
std::expected<float, std::string> score_vad_chunk(VadState& state, std::span<const std::int16_t> chunk);

// Cuts `samples` into chunks (the last one may be shorter), scores them in order and decides. No samples: no
// speech without scoring. The first scoring error ends it and is returned.
std::expected<VadVerdict, std::string> vad_score_chunks(std::span<const std::int16_t> samples, const VadScorer& score,
                                                        const VadConfig& config);

// ---- The gate before recognition ----------------------------------------------------------------------------

enum class VadOutcome { Disabled, NoSpeech, SpeechDetected, ErrorFailOpen };

// "disabled", "no_speech", "speech_detected", "error_fail_open".
std::string_view outcome_text(VadOutcome outcome);

struct VadGateResult {
  VadOutcome outcome = VadOutcome::Disabled;
  std::optional<VadVerdict> verdict;  // SpeechDetected only
  std::optional<std::string> error;   // ErrorFailOpen only

  // Everything but NoSpeech goes on to recognition.
  bool let_through() const { return outcome != VadOutcome::NoSpeech; }
};

// Decides over a whole 16 kHz recording: a verdict, or why it could not.
using VadDetector = std::function<std::expected<VadVerdict, std::string>(std::span<const std::int16_t>)>;

// A detector that decides from scores already computed, one per chunk of the recording in order, exactly as
// `vad_score_chunks` decides from the scorer that computed them. Fails when the scores do not cover the samples.
// The scores must outlive the detector.
VadDetector replay_scores(std::span<const float> scores, const VadConfig& config);

// Runs the detector over a 16 kHz recording unless it is switched off. A detector failure (the session could not
// be made, or a chunk failed) is logged as a warning and lets the audio through.
VadGateResult vad_gate(bool enabled, std::span<const std::int16_t> samples, const VadDetector& detect);
VadGateResult vad_gate(bool enabled, std::span<const std::int16_t> samples, VadSessionSlot& slot);
VadGateResult vad_gate(bool enabled, std::span<const std::int16_t> samples);  // over VAD_SESSION()

// ---- The setting and its two commands -------------------------------------------------------------------------

// "settings.vadEnabled" through its definition: true when absent or unreadable, so only an explicit false switches
// the detector off.
bool vad_get(const settings::Settings& settings);

// Stores "settings.vadEnabled". Fails with "vad_set(<value>) failed: <store error>", logged as a warning too.
std::expected<void, std::string> vad_set(const settings::Settings& settings, bool enabled);

}  // namespace nuvek::vad
