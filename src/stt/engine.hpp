// The interface every speech recogniser shares, with its label, result and error types.
//
// The asynchronous operations are coroutines: each call returns an owned asio::awaitable (its frame lives on
// the heap) that the caller co_awaits to completion, which releases it. The samples are a view: the caller
// keeps them alive until the awaitable has completed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuvek::stt {

namespace asio = boost::asio;

// 16 kHz mono signed 16-bit samples, resampled and gated by the pipeline.
using Samples = std::span<const int16_t>;

enum class SttPrecision : uint8_t { Fp32, NotApplicable, Unknown };

// "fp32", "n/a", "unknown".
std::string_view to_string(SttPrecision precision);

// Which recogniser serves a dictation.
struct SttLabel {
  std::string backend_id;
  SttPrecision precision = SttPrecision::Unknown;
  bool operator==(const SttLabel&) const = default;
};

struct Transcript {
  std::string text;                     // may be empty: hearing nothing is not an error here
  std::string label;                    // the source of the result, set by the recogniser that produced it
  std::optional<std::string> raw_text;  // only the cloud recogniser fills it
  bool operator==(const Transcript&) const = default;
};

class SttError {
 public:
  enum class Kind : uint8_t { Server, LocalModelNotReady, LocalInference, EmptyTranscript };

  static SttError server(std::string text) { return {Kind::Server, std::move(text)}; }
  static SttError local_model_not_ready(std::string text) { return {Kind::LocalModelNotReady, std::move(text)}; }
  static SttError local_inference(std::string text) { return {Kind::LocalInference, std::move(text)}; }
  static SttError empty_transcript(std::string text) { return {Kind::EmptyTranscript, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The fixed prefix of the kind followed by the text: "server stt: …", "local model not ready: …",
  // "local inference: …", "empty transcript from …".
  std::string display() const;

  bool operator==(const SttError&) const = default;

 private:
  SttError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using SttResult = std::expected<T, SttError>;

// A recogniser made ready for one dictation; used by that dictation attempt only.
class PreparedStt {
 public:
  virtual ~PreparedStt() = default;
  virtual asio::awaitable<SttResult<Transcript>> transcribe(Samples samples) = 0;
};

// The result of SttEngine::prepare: the label of the recogniser that was prepared and the recogniser itself.
struct PreparedRecogniser {
  SttLabel label;
  std::shared_ptr<PreparedStt> stt;
};

// A failed prepare, with the label of the recogniser that was tried.
struct PrepareError {
  SttError error;
  SttLabel label;
};

// A recogniser. Implementations are shared and must allow every operation to run concurrently from several
// tasks (a prewarm may still run while the dictation prepares its own).
class SttEngine {
 public:
  virtual ~SttEngine() = default;
  virtual SttLabel label() const = 0;
  // Makes the recogniser ready for one dictation (the local one loads its model; remote ones open nothing).
  virtual asio::awaitable<std::expected<PreparedRecogniser, PrepareError>> prepare() = 0;
  // Prepare and transcribe in one step.
  virtual asio::awaitable<SttResult<Transcript>> transcribe(Samples samples) = 0;
};

// Runs the prepared recogniser on the samples and returns its result unchanged.
asio::awaitable<SttResult<Transcript>> transcribe_prepared(const PreparedRecogniser& prepared, Samples samples);

}  // namespace nuvek::stt
