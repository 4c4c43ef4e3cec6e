#pragma once
// Small owning wrappers over the ONNX Runtime C API, shared by every graph the application runs on the CPU.
// Only functions of API level 17 or lower are called, so the 1.24 library (and anything newer) serves them.

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::ort {

inline constexpr std::uint32_t kApiLevel = 17;

/// The API table of level 17, or nullptr when the loaded library cannot serve it.
const OrtApi* api();

/// The process-wide environment, created on first use (errors: ONNX Runtime's message).
std::expected<OrtEnv*, std::string> env();

struct SessionOptionsDeleter {
  void operator()(OrtSessionOptions* p) const;
};
struct SessionDeleter {
  void operator()(OrtSession* p) const;
};
struct ValueDeleter {
  void operator()(OrtValue* p) const;
};
using SessionOptions = std::unique_ptr<OrtSessionOptions, SessionOptionsDeleter>;
using Session = std::unique_ptr<OrtSession, SessionDeleter>;
using Value = std::unique_ptr<OrtValue, ValueDeleter>;

/// The message of a failed call; releases the status. Returns "" for a null (successful) status.
std::string take_error(OrtStatus* status);

struct SessionSettings {
  int intra_op_threads = 1;
  GraphOptimizationLevel optimization = ORT_ENABLE_LAYOUT;
  /// When set, ONNX Runtime writes the graph as it optimised it to this file while it creates the session,
  /// with every initializer and every weight it re-laid for its kernels in `saved_data_file` beside it. A
  /// session opened later from that file finds the re-laid weights there and maps them instead of laying
  /// them out again.
  std::filesystem::path save_optimised_to;
  std::string saved_data_file;
};

/// The version string of the loaded ONNX Runtime library ("" when it cannot be loaded).
std::string runtime_version();

/// Opens a session from a model file with exactly these options and nothing else registered (CPU only).
std::expected<Session, std::string> create_session(const std::filesystem::path& model, const SessionSettings& settings);

/// The same from a model held in memory; ONNX Runtime copies what it needs, so `model` may go once this returns.
std::expected<Session, std::string> create_session_from_bytes(std::span<const std::byte> model,
                                                              const SessionSettings& settings);

/// Declared metadata of one graph input or output.
struct ValueInfo {
  std::string name;
  ONNXType type = ONNX_TYPE_UNKNOWN;
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;  // tensors only
  std::vector<std::int64_t> dims;                                               // tensors only; -1 = dynamic
};

std::expected<std::vector<ValueInfo>, std::string> input_infos(const OrtSession* session);
std::expected<std::vector<ValueInfo>, std::string> output_infos(const OrtSession* session);

std::string_view type_name(ONNXType type);
std::string_view element_name(ONNXTensorElementDataType element);

/// A tensor over memory the caller owns and keeps alive for as long as the value is used; nothing is copied.
/// ONNX Runtime does not write to input tensors, so read-only memory is fine.
std::expected<Value, std::string> tensor_over(std::span<const float> data, std::span<const std::int64_t> dims);
std::expected<Value, std::string> tensor_over(std::span<const std::int32_t> data, std::span<const std::int64_t> dims);
std::expected<Value, std::string> tensor_over(std::span<const std::int64_t> data, std::span<const std::int64_t> dims);

/// Runs the session with named inputs and returns the requested outputs in the order of `output_names`.
std::expected<std::vector<Value>, std::string> run(OrtSession* session, std::span<const char* const> input_names,
                                                   std::span<const OrtValue* const> inputs,
                                                   std::span<const char* const> output_names);

/// Read access to a tensor value: element type, dimensions and the data in place.
struct TensorView {
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> dims;
  std::size_t count = 0;
  const void* data = nullptr;

  template <class T>
  std::span<const T> as() const {
    return {static_cast<const T*>(data), count};
  }
};

/// Fails when the value is not a tensor.
std::expected<TensorView, std::string> tensor_view(const OrtValue* value);

}  // namespace sorvel::ort
