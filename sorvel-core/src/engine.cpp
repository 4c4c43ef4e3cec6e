/*
 * Builds a speech engine from a model folder or from ready parts, and turns audio samples into
 * tokens, text and words. The parts end up in one shared window decoder, which also owns the
 * settings that the engine reads back through config(). A transcription first checks the samples,
 * then decodes them either as a single window or as several merged ones, depending on their
 * length. Text, words and confidence are all derived from the resulting token list.
 */
#include "sorvel/engine.hpp"

#include "model/graphs.hpp"
#include "plan.hpp"
#include "window.hpp"
#include "windowed.hpp"

#include <algorithm>
#include <cmath>

namespace sorvel {

namespace {

constexpr std::size_t kMinSamples = 4800;  // 0.3 s
// The lowest confidence reported, also used when there is no text at all.
constexpr float kMinConfidence = 0.1F;

}  // namespace

// The settings are checked before any file is loaded, and the first failure is returned. config is
// moved only at the end because loading the model still reads its thread count.
std::expected<Engine, TranscribeError> Engine::create(const std::filesystem::path& model_folder, EngineConfig config) {
  if (auto valid = config.validate(); !valid) {
    return std::unexpected(valid.error());
  }
  auto vocabulary = load_vocab(model_folder);
  if (!vocabulary) {
    return std::unexpected(vocabulary.error());
  }
  auto graphs = load_model(model_folder, config.intra_op_threads);
  if (!graphs) {
    return std::unexpected(graphs.error());
  }
  return from_parts(std::move(*graphs), std::move(*vocabulary), std::move(config));
}

// Unlike create, this does not validate the settings; it only raises a window_threads of 0 to 1.
// The vocabulary is shared: the decoder gets a copy of the pointer, the engine the original.
Engine Engine::from_parts(ModelGraphs graphs, Vocabulary vocabulary, EngineConfig config) {
  config.window_threads = std::max<std::size_t>(config.window_threads, 1);
  auto vocab = std::make_shared<const Vocabulary>(std::move(vocabulary));
  auto decoder = std::make_shared<const WindowDecoder>(std::move(config),
                                                       std::shared_ptr<const Encoder>(std::move(graphs.encoder)),
                                                       std::shared_ptr<const Decoder>(std::move(graphs.decoder)),
                                                       std::shared_ptr<const Joint>(std::move(graphs.joint)), vocab);
  return Engine(std::move(decoder), std::move(vocab), std::move(graphs.report));
}

const EngineConfig& Engine::config() const { return window_decoder_->config(); }

std::size_t Engine::single_window_limit() const {
  const std::size_t context =
      seconds_to_samples(config().left_context_s) + seconds_to_samples(config().right_context_s);
  // The comparison keeps the unsigned subtraction from wrapping. If the contexts fill the whole
  // window the limit is 0, and every accepted recording takes the windowed path.
  return kWindowLimitSamples > context ? kWindowLimitSamples - context : 0;
}

// Decodes silence through the same window decoder as real audio and discards the tokens. The
// length is forced into the accepted range, so 0 becomes 4800 samples.
std::expected<void, TranscribeError> Engine::warm_up(std::size_t samples) const {
  const std::size_t n = std::clamp<std::size_t>(samples, kMinSamples, kPlannedWindowSamples);
  const std::vector<float> silence(n, 0.0F);
  const WindowInput input{silence, 0, 0, true, true};
  try {
    auto tokens = window_decoder_->decode_window(input, std::nullopt);
    if (!tokens) {
      return std::unexpected(tokens.error());
    }
  } catch (...) {
    // An exception becomes an ordinary error, so callers have one way of failing to handle.
    return std::unexpected(TranscribeError::inference("warm-up panicked: " + panic_message(std::current_exception())));
  }
  return {};
}

std::expected<std::vector<TokenRecord>, TranscribeError> Engine::transcribe_tokens(
    std::span<const float> samples, std::optional<EngineLanguage> language, StageTimes* times) const {
  if (samples.size() < kMinSamples) {
    return std::unexpected(TranscribeError::audio_too_short(samples.size()));
  }
  // One NaN or infinity rejects the whole recording. This scan comes after the cheap length check.
  if (!std::ranges::all_of(samples, [](float s) { return std::isfinite(s); })) {
    return std::unexpected(TranscribeError::invalid_audio("non-finite sample"));
  }
  if (samples.size() <= single_window_limit()) {
    return transcribe_single_window(*window_decoder_, samples, language, times);
  }
  try {
    return transcribe_windowed(samples, *window_decoder_, *vocabulary_, config(), language, times);
  } catch (...) {
    return std::unexpected(
        TranscribeError::inference("windowed decode panicked: " + panic_message(std::current_exception())));
  }
}

std::expected<TranscribeOutput, TranscribeError> Engine::transcribe(std::span<const float> samples,
                                                                    std::optional<EngineLanguage> language,
                                                                    StageTimes* times) const {
  auto tokens = transcribe_tokens(samples, language, times);
  if (!tokens) {
    return std::unexpected(tokens.error());
  }
  const std::string text0 = tokens_to_text(*tokens, *vocabulary_);
  TranscribeOutput out;
  out.confidence = kMinConfidence;
  // Confidence is the mean token probability, held between 0.1 and 1: 0.9, 0.7 and 0.8 give 0.8,
  // while a mean of 0.05 is reported as 0.1. The emptiness test uses the text before the markers
  // are stripped.
  if (!trim_text(text0).empty() && !tokens->empty()) {
    float sum = 0.0F;
    for (const TokenRecord& t : *tokens) {
      sum += t.prob;
    }
    out.confidence = std::clamp(sum / static_cast<float>(tokens->size()), kMinConfidence, 1.0F);
  }
  out.text = strip_unk_markers(text0);
  // Words are built from the tokens, not from the cleaned text, so each result has its own filter.
  out.words = drop_bracketed_words(tokens_to_words(*tokens, *vocabulary_));
  return out;
}

}  // namespace sorvel
