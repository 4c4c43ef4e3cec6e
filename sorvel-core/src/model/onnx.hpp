#pragma once
// Private to the model layer: one graph session behind its own mutex, its runs and their outputs, and the
// graphs' objects over their sessions.

#include "model/graphs.hpp"
#include "ort.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvel {

template <class T>
using GraphResult = std::expected<T, TranscribeError>;

/// Graph optimisation level of every session: layout optimisations, not ORT_ENABLE_ALL.
inline constexpr GraphOptimizationLevel kGraphOptimizationLevel = ORT_ENABLE_LAYOUT;

struct GraphSession {
  /// Taken only by `hold_session`, which says why.
  mutable std::mutex mutex;
  ort::Session session;
  std::vector<ort::ValueInfo> inputs;
  /// Every output the graph declares; each run requests all of them.
  std::vector<std::string> output_names;
  std::vector<const char*> output_name_ptrs;
};

/// The session held for one run and the reading of its outputs, or for reading its declared inputs.
[[nodiscard]] std::unique_lock<std::mutex> hold_session(const GraphSession& graph);

std::expected<std::unique_ptr<GraphSession>, TranscribeError> open_session(const std::filesystem::path& folder,
                                                                           std::string_view file, std::size_t threads);

/// Declared size of an axis of a named input; -1 for a dynamic axis.
std::expected<std::int64_t, TranscribeError> input_dim(GraphSession& graph, std::string_view name, std::size_t axis);

/// `name` in back-quotes, as the messages name inputs and outputs.
std::string quoted(std::string_view name);
/// "`name` has N values, expected M".
std::string count_message(std::string_view name, std::size_t got, std::size_t expected);
/// "[1, 2, 3]".
std::string dims_text(std::span<const std::int64_t> dims);
GraphResult<std::int32_t> fit_i32(std::int64_t value);

GraphResult<ort::Value> make_input(std::string_view name, auto data, std::span<const std::int64_t> dims) {
  auto value = ort::tensor_over(data, dims);
  if (!value) {
    return std::unexpected(TranscribeError::inference(std::string(name) + ": " + value.error()));
  }
  return std::move(*value);
}

/// The outputs of one run, looked up by exact name.
class Outputs {
 public:
  Outputs(const std::vector<std::string>& names, std::vector<ort::Value> values)
      : names_(names), values_(std::move(values)) {}

  GraphResult<const OrtValue*> find(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size() && i < values_.size(); ++i) {
      if (names_[i] == name && values_[i] != nullptr) {
        return values_[i].get();
      }
    }
    return std::unexpected(TranscribeError::shape("missing output " + quoted(name)));
  }

  GraphResult<ort::TensorView> floats(std::string_view name) const {
    auto value = find(name);
    if (!value) {
      return std::unexpected(value.error());
    }
    auto view = ort::tensor_view(*value);
    if (!view) {
      return std::unexpected(TranscribeError::inference(std::string(name) + ": " + view.error()));
    }
    if (view->element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return std::unexpected(TranscribeError::inference(std::string(name) + ": tensor element type is " +
                                                        std::string(ort::element_name(view->element)) +
                                                        ", expected float32"));
    }
    return std::move(*view);
  }

  GraphResult<std::vector<float>> float_vector(std::string_view name) const {
    auto view = floats(name);
    if (!view) {
      return std::unexpected(view.error());
    }
    auto data = view->as<float>();
    return std::vector<float>(data.begin(), data.end());
  }

  GraphResult<float> float_scalar(std::string_view name) const {
    auto view = floats(name);
    if (!view) {
      return std::unexpected(view.error());
    }
    if (view->count == 0) {
      return std::unexpected(TranscribeError::shape("output " + quoted(name) + " is empty"));
    }
    return view->as<float>()[0];
  }

  /// int32 widened to 64 bits, or int64 as is.
  GraphResult<std::vector<std::int64_t>> int_vector(std::string_view name) const {
    auto value = find(name);
    if (!value) {
      return std::unexpected(value.error());
    }
    auto view = ort::tensor_view(*value);
    if (view && view->element == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32) {
      auto data = view->as<std::int32_t>();
      return std::vector<std::int64_t>(data.begin(), data.end());
    }
    std::string int64_error;
    if (!view) {
      int64_error = view.error();
    } else if (view->element == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
      auto data = view->as<std::int64_t>();
      return std::vector<std::int64_t>(data.begin(), data.end());
    } else {
      int64_error = "tensor element type is " + std::string(ort::element_name(view->element)) + ", expected int64";
    }
    return std::unexpected(TranscribeError::inference(
        std::string(name) + ": neither int32 nor int64 extraction succeeded (int64: " + int64_error + ")"));
  }

  GraphResult<std::int64_t> int_scalar(std::string_view name) const {
    auto values = int_vector(name);
    if (!values) {
      return std::unexpected(values.error());
    }
    if (values->empty()) {
      return std::unexpected(TranscribeError::shape("output " + quoted(name) + " is empty"));
    }
    return values->front();
  }

 private:
  const std::vector<std::string>& names_;
  std::vector<ort::Value> values_;
};

/// One run of the graph with the caller holding it (`hold_session`), counted in `graph_run_totals`.
GraphResult<Outputs> run_locked(const GraphSession& graph, std::string_view context,
                                std::span<const char* const> input_names, std::span<const OrtValue* const> inputs);

/// The graphs' objects over their sessions (encoder.cpp, steps.cpp); `fixed_window` as `Encoder` says.
std::unique_ptr<Encoder> make_onnx_encoder(std::optional<std::size_t> fixed_window,
                                           std::unique_ptr<GraphSession> preprocessor,
                                           std::unique_ptr<GraphSession> encoder);
std::unique_ptr<Decoder> make_onnx_decoder(std::unique_ptr<GraphSession> session);
std::unique_ptr<Joint> make_onnx_joint(std::unique_ptr<GraphSession> session);

}  // namespace sorvel
