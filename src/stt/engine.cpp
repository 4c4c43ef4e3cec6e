#include "stt/engine.hpp"

namespace nuvek::stt {

std::string_view to_string(SttPrecision precision) {
  switch (precision) {
    case SttPrecision::Fp32: return "fp32";
    case SttPrecision::NotApplicable: return "n/a";
    case SttPrecision::Unknown: return "unknown";
  }
  return "unknown";
}

std::string SttError::display() const {
  switch (kind_) {
    case Kind::Server: return "server stt: " + text_;
    case Kind::LocalModelNotReady: return "local model not ready: " + text_;
    case Kind::LocalInference: return "local inference: " + text_;
    case Kind::EmptyTranscript: return "empty transcript from " + text_;
  }
  return text_;
}

asio::awaitable<SttResult<Transcript>> transcribe_prepared(const PreparedRecogniser& prepared, Samples samples) {
  // Keep the recogniser alive for the whole call, whatever the caller does with its pair meanwhile.
  std::shared_ptr<PreparedStt> stt = prepared.stt;
  auto result = co_await stt->transcribe(samples);
  co_return result;
}

}  // namespace nuvek::stt
