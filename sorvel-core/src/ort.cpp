/*
 * Wraps the C API of ONNX Runtime so that the rest of the program sees owning handles and
 * `std::expected` with an error text. The function table, the environment and the CPU memory
 * description are each made once, on first use, and shared by all later calls. A session is built
 * from the environment and a set of options; `run` then takes borrowed input tensors and returns
 * owned outputs, which `tensor_view` opens for reading. A status returned by the C API is turned
 * into text and released by `take_error`, so each failure path passes it on exactly once.
 */
#include "ort.hpp"

#include <climits>
#include <mutex>

namespace sorvel::ort {

namespace {

// Holds the process-wide environment, or the reason there is none.
struct EnvHolder {
  OrtEnv* env = nullptr;
  std::string error;
  ~EnvHolder() {
    // A null environment may mean that `api()` is null as well, so the table is not touched then.
    if (env != nullptr) {
      api()->ReleaseEnv(env);
    }
  }
};

std::string no_api() { return "ONNX Runtime does not serve API level " + std::to_string(kApiLevel); }

// Gives the description of CPU memory that input tensors are created with, or null with the reason
// in `error`. The holder keeps ownership, so callers must not release the pointer. `error` is
// overwritten on each call and is empty on success.
OrtMemoryInfo* cpu_memory(std::string& error) {
  struct Holder {
    OrtMemoryInfo* info = nullptr;
    std::string error;
    ~Holder() {
      if (info != nullptr) {
        api()->ReleaseMemoryInfo(info);
      }
    }
  };
  // Runs once, even with several threads arriving together. A failure is kept too: later calls
  // report the same error and do not try again.
  static Holder holder = [] {
    Holder h;
    if (api() == nullptr) {
      h.error = no_api();
    } else if (OrtStatus* s = api()->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &h.info)) {
      h.error = take_error(s);
    }
    return h;
  }();
  error = holder.error;
  return holder.info;
}

// Wraps the caller's memory as a tensor without copying it, so `data` must outlive the returned
// value and every run that uses it. `element` has to describe `T`, which nothing here checks. The
// size is passed in bytes: a float tensor of dims [2, 1, 4] needs 8 elements, or 32 bytes, and the
// runtime refuses a buffer that is too small for its dims.
template <class T>
std::expected<Value, std::string> make_tensor(std::span<const T> data, std::span<const std::int64_t> dims,
                                              ONNXTensorElementDataType element) {
  std::string error;
  OrtMemoryInfo* memory = cpu_memory(error);
  if (memory == nullptr) {
    return std::unexpected(error);
  }
  OrtValue* value = nullptr;
  // The C API takes a mutable pointer for both directions; inputs are only read.
  void* p = const_cast<T*>(data.data());
  if (OrtStatus* s = api()->CreateTensorWithDataAsOrtValue(memory, p, data.size_bytes(), dims.data(), dims.size(),
                                                           element, &value)) {
    return std::unexpected(take_error(s));
  }
  return Value(value);
}

struct TypeInfoDeleter {
  void operator()(OrtTypeInfo* p) const { api()->ReleaseTypeInfo(p); }
};

// Takes ownership of `raw` at once, so every return releases it. A value that is not a tensor
// comes back with just its name and type filled in.
std::expected<ValueInfo, std::string> describe(OrtTypeInfo* raw, std::string name) {
  std::unique_ptr<OrtTypeInfo, TypeInfoDeleter> info(raw);
  const OrtApi* a = api();
  ValueInfo out;
  out.name = std::move(name);
  if (OrtStatus* s = a->GetOnnxTypeFromTypeInfo(info.get(), &out.type)) {
    return std::unexpected(take_error(s));
  }
  if (out.type != ONNX_TYPE_TENSOR) {
    return out;
  }
  // Points into `info` and is not owned, so it gets no release of its own.
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  if (OrtStatus* s = a->CastTypeInfoToTensorInfo(info.get(), &tensor)) {
    return std::unexpected(take_error(s));
  }
  if (OrtStatus* s = a->GetTensorElementType(tensor, &out.element)) {
    return std::unexpected(take_error(s));
  }
  std::size_t rank = 0;
  if (OrtStatus* s = a->GetDimensionsCount(tensor, &rank)) {
    return std::unexpected(take_error(s));
  }
  // The rank is asked for first because the runtime fills a buffer of the caller's size. A dynamic
  // axis is reported as -1.
  out.dims.resize(rank);
  if (OrtStatus* s = a->GetDimensions(tensor, out.dims.data(), rank)) {
    return std::unexpected(take_error(s));
  }
  return out;
}

// Lists the inputs or the outputs of a session, depending on the three members of the function
// table it is given. The entries keep the runtime's index order, and the first failure discards
// the whole list.
template <class CountFn, class NameFn, class TypeFn>
std::expected<std::vector<ValueInfo>, std::string> infos(const OrtSession* session, CountFn count_fn, NameFn name_fn,
                                                         TypeFn type_fn) {
  const OrtApi* a = api();
  if (a == nullptr) {
    return std::unexpected(no_api());
  }
  OrtAllocator* allocator = nullptr;
  if (OrtStatus* s = a->GetAllocatorWithDefaultOptions(&allocator)) {
    return std::unexpected(take_error(s));
  }
  std::size_t count = 0;
  if (OrtStatus* s = (a->*count_fn)(session, &count)) {
    return std::unexpected(take_error(s));
  }
  std::vector<ValueInfo> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char* raw_name = nullptr;
    if (OrtStatus* s = (a->*name_fn)(session, i, allocator, &raw_name)) {
      return std::unexpected(take_error(s));
    }
    // The name was allocated by the runtime, so it is copied before it is handed back to the same
    // allocator.
    std::string name(raw_name);
    // A failed free does not spoil the copied name, so the listing goes on; the status is still
    // owned here and has to be released.
    if (OrtStatus* s = a->AllocatorFree(allocator, raw_name)) {
      a->ReleaseStatus(s);
    }
    OrtTypeInfo* type = nullptr;
    if (OrtStatus* s = (a->*type_fn)(session, i, &type)) {
      return std::unexpected(take_error(s));
    }
    auto info = describe(type, std::move(name));
    if (!info) {
      return std::unexpected(info.error());
    }
    out.push_back(std::move(*info));
  }
  return out;
}

}  // namespace

// The function table for `kApiLevel`, looked up once. It is null when the runtime is too old to
// serve that level, and stays null for the life of the process.
const OrtApi* api() {
  static const OrtApi* table = [] {
    const OrtApiBase* base = OrtGetApiBase();
    return base != nullptr ? base->GetApi(kApiLevel) : nullptr;
  }();
  return table;
}

// Every successful call returns the same environment, which stays owned by the static holder. A
// failed creation is remembered and reported again on later calls.
std::expected<OrtEnv*, std::string> env() {
  static EnvHolder holder = [] {
    EnvHolder h;
    if (api() == nullptr) {
      h.error = no_api();
    } else if (OrtStatus* s = api()->CreateEnv(ORT_LOGGING_LEVEL_FATAL, "sorvel", &h.env)) {
      h.error = take_error(s);
      // Null is what the check below takes as failure.
      h.env = nullptr;
    }
    return h;
  }();
  if (holder.env == nullptr) {
    return std::unexpected(holder.error);
  }
  return holder.env;
}

// Asks the base and not the function table, so it gives a version even where `kApiLevel` is not
// served. It is empty if there is nothing to ask. The prepared encoder's stamp records this text,
// so a change in it makes that encoder stale.
std::string runtime_version() {
  const OrtApiBase* base = OrtGetApiBase();
  const char* version = base != nullptr ? base->GetVersionString() : nullptr;
  return version != nullptr ? version : "";
}

void SessionOptionsDeleter::operator()(OrtSessionOptions* p) const { api()->ReleaseSessionOptions(p); }
void SessionDeleter::operator()(OrtSession* p) const { api()->ReleaseSession(p); }
void ValueDeleter::operator()(OrtValue* p) const { api()->ReleaseValue(p); }

// Consumes the status: it must not be used or released again afterwards. A null status, which
// means success in the C API, gives an empty text.
std::string take_error(OrtStatus* status) {
  if (status == nullptr) {
    return {};
  }
  const char* message = api()->GetErrorMessage(status);
  // The message belongs to the status, so it is copied before the release.
  std::string text = message != nullptr ? message : "unknown ONNX Runtime error";
  api()->ReleaseStatus(status);
  return text;
}

namespace {
// The environment and the options every session gets: these settings and nothing else (CPU only).
std::expected<std::pair<OrtEnv*, SessionOptions>, std::string> session_options(const SessionSettings& settings) {
  // Success here also proves that `api()` is not null, so the table is used below without a check
  // of its own.
  auto environment = env();
  if (!environment) {
    return std::unexpected(environment.error());
  }
  const OrtApi* a = api();
  OrtSessionOptions* raw_options = nullptr;
  if (OrtStatus* s = a->CreateSessionOptions(&raw_options)) {
    return std::unexpected(take_error(s));
  }
  // Owned from here on, so the error returns below release the options.
  SessionOptions options(raw_options);
  if (OrtStatus* s = a->SetSessionGraphOptimizationLevel(options.get(), settings.optimization)) {
    return std::unexpected(take_error(s));
  }
  if (OrtStatus* s = a->SetIntraOpNumThreads(options.get(), settings.intra_op_threads)) {
    return std::unexpected(take_error(s));
  }
  // An empty path means that nothing is saved, and `saved_data_file` is then ignored. Otherwise
  // the runtime writes the optimised model while it creates the session. Weights smaller than 1024
  // bytes stay inside the model file and do not go to the data file.
  if (!settings.save_optimised_to.empty()) {
    if (OrtStatus* s = a->SetOptimizedModelFilePath(options.get(), settings.save_optimised_to.c_str())) {
      return std::unexpected(take_error(s));
    }
    // The weights go to the data file (together they exceed what one protobuf file can hold), and the
    // re-laid weights with them: those are what a later session would otherwise spend its creation on.
    const std::pair<const char*, std::string> entries[] = {
        {"session.optimized_model_external_initializers_file_name", settings.saved_data_file},
        {"session.optimized_model_external_initializers_min_size_in_bytes", "1024"},
        {"session.save_external_prepacked_constant_initializers", "1"},
    };
    // The runtime copies each key and value, so the entries may go out of scope before the session
    // is created.
    for (const auto& [key, value] : entries) {
      if (OrtStatus* s = a->AddSessionConfigEntry(options.get(), key, value.c_str())) {
        return std::unexpected(take_error(s));
      }
    }
  }
  return std::pair<OrtEnv*, SessionOptions>(*environment, std::move(options));
}
}  // namespace

// Loads a model from a file. With `save_optimised_to` set, creating the session is also what
// writes the optimised model, so a caller who wants only the files can drop the session straight
// away, as `prepare_encoder` does.
std::expected<Session, std::string> create_session(const std::filesystem::path& model,
                                                   const SessionSettings& settings) {
  auto prepared = session_options(settings);
  if (!prepared) {
    return std::unexpected(prepared.error());
  }
  OrtSession* session = nullptr;
  // path::c_str() is UTF-16 on Windows and bytes elsewhere, matching ORTCHAR_T.
  if (OrtStatus* s = api()->CreateSession(prepared->first, model.c_str(), prepared->second.get(), &session)) {
    return std::unexpected(take_error(s));
  }
  return Session(session);
}

// The same as `create_session`, with the same settings, for a model already in memory.
std::expected<Session, std::string> create_session_from_bytes(std::span<const std::byte> model,
                                                              const SessionSettings& settings) {
  auto prepared = session_options(settings);
  if (!prepared) {
    return std::unexpected(prepared.error());
  }
  OrtSession* session = nullptr;
  if (OrtStatus* s = api()->CreateSessionFromArray(prepared->first, model.data(), model.size(), prepared->second.get(),
                                                   &session)) {
    return std::unexpected(take_error(s));
  }
  return Session(session);
}

// Passes members of the function table, not functions: `infos` looks them up in the table once it
// knows there is one.
std::expected<std::vector<ValueInfo>, std::string> input_infos(const OrtSession* session) {
  return infos(session, &OrtApi::SessionGetInputCount, &OrtApi::SessionGetInputName, &OrtApi::SessionGetInputTypeInfo);
}

std::expected<std::vector<ValueInfo>, std::string> output_infos(const OrtSession* session) {
  return infos(session, &OrtApi::SessionGetOutputCount, &OrtApi::SessionGetOutputName,
               &OrtApi::SessionGetOutputTypeInfo);
}

// Names for messages. The default also covers values that a newer runtime may add.
std::string_view type_name(ONNXType type) {
  switch (type) {
    case ONNX_TYPE_TENSOR: return "tensor";
    case ONNX_TYPE_SEQUENCE: return "sequence";
    case ONNX_TYPE_MAP: return "map";
    case ONNX_TYPE_OPAQUE: return "opaque";
    case ONNX_TYPE_SPARSETENSOR: return "sparse tensor";
    case ONNX_TYPE_OPTIONAL: return "optional";
    default: return "unknown";
  }
}

// The element types as error messages spell them, for example "tensor element type is int64,
// expected float32".
std::string_view element_name(ONNXTensorElementDataType element) {
  switch (element) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
    default: return "other";
  }
}

// The overloads choose the element type from the span's type, which keeps the two in step. No
// values are converted, and the memory stays the caller's.
std::expected<Value, std::string> tensor_over(std::span<const float> data, std::span<const std::int64_t> dims) {
  return make_tensor(data, dims, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}
std::expected<Value, std::string> tensor_over(std::span<const std::int32_t> data, std::span<const std::int64_t> dims) {
  return make_tensor(data, dims, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
}
std::expected<Value, std::string> tensor_over(std::span<const std::int64_t> data, std::span<const std::int64_t> dims) {
  return make_tensor(data, dims, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

// Runs the session once and returns the outputs in the order of `output_names`. Callers depend on
// that order, as `Outputs` pairs the names and values by index.
std::expected<std::vector<Value>, std::string> run(OrtSession* session, std::span<const char* const> input_names,
                                                   std::span<const OrtValue* const> inputs,
                                                   std::span<const char* const> output_names) {
  // The C call gets one count for both arrays, so a shorter one would be read past its end.
  if (input_names.size() != inputs.size()) {
    return std::unexpected(std::string("input names and values differ in number"));
  }
  // A null entry asks the runtime to allocate that output itself.
  std::vector<OrtValue*> raw(output_names.size(), nullptr);
  if (OrtStatus* s = api()->Run(session, nullptr, input_names.data(), inputs.data(), inputs.size(), output_names.data(),
                                output_names.size(), raw.data())) {
    // Outputs already filled in when a run fails have no owner yet, so they are released here.
    for (OrtValue* v : raw) {
      if (v != nullptr) {
        api()->ReleaseValue(v);
      }
    }
    return std::unexpected(take_error(s));
  }
  std::vector<Value> out;
  out.reserve(raw.size());
  // Each raw pointer passes to a `Value`, which releases it from now on.
  for (OrtValue* v : raw) {
    out.emplace_back(v);
  }
  return out;
}

// Describes a tensor without copying its elements: the view points into `value` and must not be
// used after it is released. The element type is only reported, so callers compare it before
// reading the data as a given type.
std::expected<TensorView, std::string> tensor_view(const OrtValue* value) {
  const OrtApi* a = api();
  if (value == nullptr) {
    return std::unexpected(std::string("no value"));
  }
  int is_tensor = 0;
  if (OrtStatus* s = a->IsTensor(value, &is_tensor)) {
    return std::unexpected(take_error(s));
  }
  if (is_tensor == 0) {
    return std::unexpected(std::string("value is not a tensor"));
  }
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (OrtStatus* s = a->GetTensorTypeAndShape(value, &info)) {
    return std::unexpected(take_error(s));
  }
  // Set up only after the call above has succeeded, so it has something to release on every return
  // below.
  struct InfoGuard {
    OrtTensorTypeAndShapeInfo* p;
    ~InfoGuard() { api()->ReleaseTensorTypeAndShapeInfo(p); }
  } guard{info};
  TensorView view;
  if (OrtStatus* s = a->GetTensorElementType(info, &view.element)) {
    return std::unexpected(take_error(s));
  }
  std::size_t rank = 0;
  if (OrtStatus* s = a->GetDimensionsCount(info, &rank)) {
    return std::unexpected(take_error(s));
  }
  view.dims.resize(rank);
  if (OrtStatus* s = a->GetDimensions(info, view.dims.data(), rank)) {
    return std::unexpected(take_error(s));
  }
  // The product of the dims: [2, 1, 3] gives 6, a scalar with no dims gives 1, and any zero axis
  // gives 0.
  std::size_t count = 0;
  if (OrtStatus* s = a->GetTensorShapeElementCount(info, &count)) {
    return std::unexpected(take_error(s));
  }
  view.count = count;
  // An empty tensor has no elements to point at, so its data pointer is not asked for; readers
  // must go by `count`.
  if (count > 0) {
    void* data = nullptr;
    // The API has no const accessor; the data is only read through the view.
    if (OrtStatus* s = a->GetTensorMutableData(const_cast<OrtValue*>(value), &data)) {
      return std::unexpected(take_error(s));
    }
    view.data = data;
  }
  return view;
}

}  // namespace sorvel::ort
