/*
 * Stands in for local recognition when no model is installed: prepare and transcribe fail with one
 * shared text, and a fixed id list tells the router which model ids mean the local path.
 */
#include "stt/local.hpp"

#include <array>

namespace nuvek::stt {

namespace {
constexpr std::string_view kNoModel = "no local speech model is installed";
}

bool is_parakeet_model_id(std::string_view model_id) {
  static constexpr std::array<std::string_view, 5> kIds{"parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3-fast",
                                                        "parakeet-tdt-0.6b-v3-quality", "parakeet-tdt-0.6b-v3-onnx30s",
                                                        "parakeet-tdt-0.6b-v3-onnx-dyn"};
  for (auto id : kIds)
    if (id == model_id) return true;
  return false;
}

SttLabel UnavailableLocalStt::label() const { return SttLabel{"parakeet:none", SttPrecision::Unknown}; }

asio::awaitable<std::expected<PreparedRecogniser, PrepareError>> UnavailableLocalStt::prepare() {
  // Unlike transcribe, this failure also carries label(), so the caller can tell which recogniser
  // was tried.
  co_return std::unexpected(PrepareError{SttError::local_model_not_ready(std::string(kNoModel)), label()});
}

asio::awaitable<SttResult<Transcript>> UnavailableLocalStt::transcribe(Samples) {
  co_return std::unexpected(SttError::local_model_not_ready(std::string(kNoModel)));
}

}  // namespace nuvek::stt
