/*
 * Decides whether a recording of 16-bit samples contains speech, and lets the audio through when
 * that cannot be decided. The gate hands the samples to a detector, which cuts them into chunks,
 * has each one scored and looks for a long enough run of scores at or above a threshold. With the
 * real model, the scores come from one process-wide ONNX Runtime session behind a lock, while the
 * recurrent state belongs to the caller and passes from chunk to chunk in order. Replayed scores
 * can stand in for the model, taking the same cutting and counting path. Failures travel as text
 * in std::expected until the gate turns them into an outcome.
 */
#include "vad/vad.hpp"
#include "vad/session_internal.hpp"

#include "log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace nuvek::vad {

namespace ort = sorvel::ort;

namespace {

constexpr std::size_t kChunk = 512;
constexpr std::int64_t kInputDims[] = {1, static_cast<std::int64_t>(kChunk)};
// 2 * 1 * 128 = 256 floats, the shape given to the state going in; infer also names it in the
// error for a state of the wrong size coming out.
constexpr std::int64_t kStateDims[] = {2, 1, 128};
constexpr const char* kInputNames[] = {"input", "state", "sr"};
constexpr const char* kOutputNames[] = {"output", "stateN"};
// Maps 32767 to exactly 1.0; the lowest sample, -32768, lands just below -1.0.
constexpr float kSampleScale = 32767.0f;

// Marks the slot unusable when an exception unwinds through the locked region, so that no later run trusts a
// session left in an unknown state.
class PoisonOnUnwind {
 public:
  // Remembers how many exceptions are already in flight, so that a slot used by a destructor
  // during some other unwinding is not marked. Only a count that has grown by the destructor means
  // that this region threw; an early return with an error text leaves the flag alone.
  explicit PoisonOnUnwind(bool& flag) : flag_(flag), pending_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > pending_) flag_ = true;
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  bool& flag_;
  int pending_;
};

std::string shape_text(std::span<const std::int64_t> dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

// Checks the element type first, because the callers go on to read the view with as<float>().
std::expected<ort::TensorView, std::string> float_tensor(const ort::Value& value, std::string_view name) {
  auto view = ort::tensor_view(value.get());
  if (!view) return std::unexpected(view.error());
  if (view->element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return std::unexpected(fmt::format("{} is a tensor of {}, not of float32", name, ort::element_name(view->element)));
  }
  return view;
}

}  // namespace

std::expected<ort::Session, std::string> build_vad_session(std::span<const std::byte> model) {
  return ort::create_session_from_bytes(model,
                                        ort::SessionSettings{.intra_op_threads = 1, .optimization = ORT_ENABLE_LAYOUT});
}

VadSessionSlot::VadSessionSlot(std::expected<ort::Session, std::string> built) {
  if (built) {
    session_ = std::move(*built);
  } else {
    failure_ = std::move(built.error());
  }
}

// Takes no lock: the session and the failure text are set in the constructor and only read
// afterwards.
std::optional<std::string> VadSessionSlot::failure() const {
  if (session_) return std::nullopt;
  return failure_;
}

std::expected<float, std::string> VadSessionSlot::infer(VadState& state, std::span<const std::int16_t> samples) {
  // Zeroed up front, which is what pads a short chunk: 300 samples leave the last 212 entries at
  // 0. Samples past 512 are ignored.
  std::array<float, kChunk> input{};
  const std::size_t n = std::min(samples.size(), kChunk);
  for (std::size_t i = 0; i < n; ++i) input[i] = static_cast<float>(samples[i]) / kSampleScale;
  const std::int64_t sample_rate[] = {state.sample_rate};

  auto input_value = ort::tensor_over(std::span<const float>(input), kInputDims);
  if (!input_value) return std::unexpected(input_value.error());
  auto state_value = ort::tensor_over(std::span<const float>(state.state), kStateDims);
  if (!state_value) return std::unexpected(state_value.error());
  // The empty dimension list makes the sample rate a scalar, not a one-element vector.
  auto rate_value = ort::tensor_over(std::span<const std::int64_t>(sample_rate), std::span<const std::int64_t>{});
  if (!rate_value) return std::unexpected(rate_value.error());

  if (!session_) return std::unexpected(failure_);

  std::lock_guard guard(lock_);
  if (poisoned_) return std::unexpected(std::string("VAD session mutex poisoned"));
  // Declared after the guard, so it is destroyed before it and the flag is written while the lock
  // is still held.
  PoisonOnUnwind poison(poisoned_);

  const OrtValue* inputs[] = {input_value->get(), state_value->get(), rate_value->get()};
  auto outputs = ort::run(session_.get(), kInputNames, inputs, kOutputNames);
  if (!outputs) return std::unexpected(outputs.error());

  // The next state replaces the old one before the probability is looked at.
  auto next = float_tensor((*outputs)[1], "stateN");
  if (!next) return std::unexpected(next.error());
  // The copy below writes as many floats as the model returned, so a larger tensor would run past
  // the end of the state.
  if (next->count != state.state.size()) {
    return std::unexpected(fmt::format("reshape stateN: cannot reshape {} ({} elements) to {}", shape_text(next->dims),
                                       next->count, shape_text(kStateDims)));
  }
  std::ranges::copy(next->as<float>(), state.state.begin());

  auto probability = float_tensor((*outputs)[0], "output");
  if (!probability) return std::unexpected(probability.error());
  if (probability->count == 0) return std::unexpected(std::string("VAD model returned an empty output tensor"));
  return probability->as<float>()[0];
}

VadSessionSlot& VAD_SESSION() {
  // Built inside the first call: the ONNX Runtime environment the session needs is made first and so outlives
  // it at exit. Static initialisation makes concurrent first uses wait for the one creation.
  static VadSessionSlot slot(build_vad_session(vad_model_bytes()));
  return slot;
}

std::expected<float, std::string> vad_infer(VadState& state, std::span<const std::int16_t> samples) {
  return VAD_SESSION().infer(state, samples);
}

std::expected<float, std::string> score_vad_chunk(VadState& state, std::span<const std::int16_t> chunk) {
  return vad_infer(state, chunk);
}

// Scores every chunk before deciding, so one failed score fails the whole recording. For example,
// with a threshold of 0.5, two chunks required, 512-sample chunks and a rate of 16000, the scores
// 0.9, 0.2, 0.8, 0.7 give runs of 1, 0, 1, 2. That is speech, with a count of 3 and a length of
// 512 * 3 / 16000 = 0.096 seconds.
std::expected<VadVerdict, std::string> vad_score_chunks(std::span<const std::int16_t> samples, const VadScorer& score,
                                                        const VadConfig& config) {
  if (samples.empty()) return VadVerdict::no_speech();
  // Either would make the cut or the length meaningless (a zero chunk would never advance).
  if (config.chunk_samples == 0) return std::unexpected(std::string("VAD chunk length is 0"));
  if (config.sample_rate == 0) return std::unexpected(std::string("VAD sample rate is 0"));

  const std::size_t chunk = config.chunk_samples;
  std::vector<float> probabilities;
  // Rounds up to count the shorter last chunk: 1200 samples in chunks of 512 give 1711 / 512 = 3,
  // the last holding 176.
  probabilities.reserve((samples.size() + chunk - 1) / chunk);
  for (std::size_t at = 0; at < samples.size(); at += chunk) {
    auto p = score(samples.subspan(at, std::min(chunk, samples.size() - at)));
    if (!p) return std::unexpected(std::move(p.error()));
    probabilities.push_back(*p);
  }

  // Counts over the whole recording, including chunks outside the run that triggers the verdict. A
  // NaN score compares false and so counts as silence.
  const auto count =
      static_cast<std::uint32_t>(std::ranges::count_if(probabilities, [&](float p) { return p >= config.threshold; }));
  std::uint32_t run = 0;
  for (float p : probabilities) {
    run = p >= config.threshold ? run + 1 : 0;
    // Without the first test, a required run of 0 would report speech on a silent first chunk.
    if (run > 0 && run >= config.min_speech_chunks) {
      // A shorter last chunk counts as a whole one here.
      const float seconds =
          static_cast<float>(static_cast<std::uint64_t>(chunk) * count) / static_cast<float>(config.sample_rate);
      return VadVerdict::speech_of(seconds, count);
    }
  }
  return VadVerdict::no_speech();
}

std::string_view outcome_text(VadOutcome outcome) {
  switch (outcome) {
    case VadOutcome::Disabled: return "disabled";
    case VadOutcome::NoSpeech: return "no_speech";
    case VadOutcome::SpeechDetected: return "speech_detected";
    case VadOutcome::ErrorFailOpen: return "error_fail_open";
  }
  // Reached only by a value outside the enumeration, which reads as a failure.
  return "error_fail_open";
}

namespace {

VadGateResult fail_open(std::string error) {
  log::warn("nuvek_core::vad", "voice-activity detector failed, audio let through (best-effort, ignored): {}", error);
  return VadGateResult{.outcome = VadOutcome::ErrorFailOpen, .error = std::move(error)};
}

}  // namespace

// The detector copies the configuration but only refers to the scores, so their storage must
// outlive it.
VadDetector replay_scores(std::span<const float> scores, const VadConfig& config) {
  return [scores, config](std::span<const std::int16_t> samples) -> std::expected<VadVerdict, std::string> {
    const std::size_t chunks = (samples.size() + config.chunk_samples - 1) / config.chunk_samples;
    // One score per chunk, by the same rounding as vad_score_chunks, keeps the index below within
    // the span. The index starts at 0 on each call, so the detector can be used again.
    if (chunks != scores.size()) return std::unexpected(fmt::format("{} scores for {} chunks", scores.size(), chunks));
    std::size_t next = 0;
    return vad_score_chunks(
        samples, [&](std::span<const std::int16_t>) -> std::expected<float, std::string> { return scores[next++]; },
        config);
  };
}

// The verdict is filled in only for detected speech; the no-speech and failure results leave it at
// its default.
VadGateResult vad_gate(bool enabled, std::span<const std::int16_t> samples, const VadDetector& detect) {
  if (!enabled) return VadGateResult{.outcome = VadOutcome::Disabled};
  auto verdict = detect(samples);
  if (!verdict) return fail_open(std::move(verdict.error()));
  if (!verdict->speech) return VadGateResult{.outcome = VadOutcome::NoSpeech};
  return VadGateResult{.outcome = VadOutcome::SpeechDetected, .verdict = *verdict};
}

VadGateResult vad_gate(bool enabled, std::span<const std::int16_t> samples, VadSessionSlot& slot) {
  return vad_gate(
      enabled, samples, [&slot](std::span<const std::int16_t> all) -> std::expected<VadVerdict, std::string> {
        // Asked before scoring, so a session that could not be made is reported even for an empty
        // recording, which vad_score_chunks would otherwise call no speech.
        if (auto failure = slot.failure()) return std::unexpected(std::move(*failure));
        VadState state;  // fresh for every recording
        // The one state is carried through the chunks in order. A chunk length above 512 would
        // leave the tail of each chunk unscored, since infer reads no further.
        return vad_score_chunks(
            all, [&](std::span<const std::int16_t> chunk) { return slot.infer(state, chunk); }, VadConfig{});
      });
}

VadGateResult vad_gate(bool enabled, std::span<const std::int16_t> samples) {
  // Tested here as well because evaluating VAD_SESSION() as an argument would build the model
  // session even with detection turned off.
  if (!enabled) return VadGateResult{.outcome = VadOutcome::Disabled};
  return vad_gate(enabled, samples, VAD_SESSION());
}

bool vad_get(const settings::Settings& settings) { return settings.get(settings::keys::kVadEnabled); }

// A failure is both logged and returned, with the requested value in the text, as in
// "vad_set(true) failed: ...".
std::expected<void, std::string> vad_set(const settings::Settings& settings, bool enabled) {
  auto saved = settings.set(settings::keys::kVadEnabled, enabled);
  if (saved) return {};
  std::string text = fmt::format("vad_set({}) failed: {}", enabled ? "true" : "false", saved.error());
  log::warn("nuvek_core::ipc::vad", text);
  return std::unexpected(std::move(text));
}

}  // namespace nuvek::vad
