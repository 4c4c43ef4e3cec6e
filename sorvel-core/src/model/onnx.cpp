// The model layer's sessions over ONNX Runtime: opening one, holding it for a run, the run itself with the
// process's run counters, and the messages every graph's checks share. The graphs built on them are in
// encoder.cpp and steps.cpp, the load of all four in load.cpp.

#include "model/onnx.hpp"

#include "ort.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

namespace sorvel {

std::string quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  out += name;
  out += '`';
  return out;
}

std::string count_message(std::string_view name, std::size_t got, std::size_t expected) {
  return quoted(name) + " has " + std::to_string(got) + " values, expected " + std::to_string(expected);
}

std::string dims_text(std::span<const std::int64_t> dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += std::to_string(dims[i]);
  }
  return out + "]";
}

GraphResult<std::int32_t> fit_i32(std::int64_t value) {
  if (value > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(TranscribeError::shape("number too large to fit in target type"));
  }
  if (value < std::numeric_limits<std::int32_t>::min()) {
    return std::unexpected(TranscribeError::shape("number too small to fit in target type"));
  }
  return static_cast<std::int32_t>(value);
}

namespace {

/// One graph's run calls: how many and how long in all.
struct GraphCounter {
  std::atomic<std::uint64_t> ns{0};
  std::atomic<std::uint64_t> runs{0};
};
struct RunCounters {
  GraphCounter preprocessor;
  GraphCounter encoder;
  GraphCounter decoder;
  GraphCounter joint;
  std::atomic<std::uint64_t> runs{0};
};
RunCounters g_run_counters;

GraphCounter& counter_for(std::string_view context) {
  if (context == "encoder") {
    return g_run_counters.encoder;
  }
  if (context == "decoder") {
    return g_run_counters.decoder;
  }
  if (context == "joint") {
    return g_run_counters.joint;
  }
  return g_run_counters.preprocessor;
}

}  // namespace

GraphResult<Outputs> run_locked(const GraphSession& graph, std::string_view context,
                                std::span<const char* const> input_names, std::span<const OrtValue* const> inputs) {
  const auto start = std::chrono::steady_clock::now();
  auto values = ort::run(graph.session.get(), input_names, inputs, graph.output_name_ptrs);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  GraphCounter& counter = counter_for(context);
  counter.ns.fetch_add(static_cast<std::uint64_t>(ns.count()), std::memory_order_relaxed);
  counter.runs.fetch_add(1, std::memory_order_relaxed);
  g_run_counters.runs.fetch_add(1, std::memory_order_relaxed);
  if (!values) {
    return std::unexpected(TranscribeError::inference(std::string(context) + ": " + values.error()));
  }
  return Outputs(graph.output_names, std::move(*values));
}

GraphResult<std::unique_ptr<GraphSession>> open_session(const std::filesystem::path& folder, std::string_view file,
                                                        std::size_t threads) {
  const std::filesystem::path path = folder / file;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return std::unexpected(TranscribeError::model_load("missing " + path.string()));
  }
  ort::SessionSettings settings;
  settings.intra_op_threads = static_cast<int>(std::clamp<std::size_t>(threads, 1, INT_MAX));
  settings.optimization = kGraphOptimizationLevel;
  auto session = ort::create_session(path, settings);
  if (!session) {
    return std::unexpected(TranscribeError::model_load(path.string() + ": " + session.error()));
  }
  auto outputs = ort::output_infos(session->get());
  auto inputs = ort::input_infos(session->get());
  if (!outputs || !inputs) {
    return std::unexpected(
        TranscribeError::model_load(path.string() + ": " + (!outputs ? outputs.error() : inputs.error())));
  }
  auto graph = std::make_unique<GraphSession>();
  graph->session = std::move(*session);
  graph->inputs = std::move(*inputs);
  for (const auto& info : *outputs) {
    graph->output_names.push_back(info.name);
  }
  for (const auto& name : graph->output_names) {
    graph->output_name_ptrs.push_back(name.c_str());
  }
  return graph;
}

std::unique_lock<std::mutex> hold_session(const GraphSession& graph) {
  // One run of a session at a time, held from the run until its outputs are read. An engine is shared: the
  // window workers of a long recording, and any other caller of the same engine, reach these sessions from
  // several threads at once. ONNX Runtime allows concurrent runs of one session, but they would share its
  // intra-op threads and each grow its memory arena by a run's activations; one run per session at a time lets
  // the workers overlap across graphs instead (one window in the encoder while another walks its decoder and
  // joint steps) with one run's memory per graph. The application's rule of one inference per engine is not
  // this lock's business: that is the engine lock of the local recogniser's adapter, held for a whole inference.
  return std::unique_lock<std::mutex>(graph.mutex);
}

GraphResult<std::int64_t> input_dim(GraphSession& graph, std::string_view name, std::size_t axis) {
  const auto held = hold_session(graph);
  auto it = std::ranges::find(graph.inputs, name, &ort::ValueInfo::name);
  if (it == graph.inputs.end()) {
    return std::unexpected(TranscribeError::model_load("missing input " + quoted(name)));
  }
  if (it->type != ONNX_TYPE_TENSOR) {
    return std::unexpected(
        TranscribeError::model_load(quoted(name) + " is not a tensor: " + std::string(ort::type_name(it->type))));
  }
  if (axis >= it->dims.size()) {
    return std::unexpected(TranscribeError::model_load(quoted(name) + " has no axis " + std::to_string(axis)));
  }
  return it->dims[axis];
}

GraphRunTotals graph_run_totals() {
  GraphRunTotals t;
  t.preprocessor_ns = g_run_counters.preprocessor.ns.load(std::memory_order_relaxed);
  t.encoder_ns = g_run_counters.encoder.ns.load(std::memory_order_relaxed);
  t.decoder_ns = g_run_counters.decoder.ns.load(std::memory_order_relaxed);
  t.joint_ns = g_run_counters.joint.ns.load(std::memory_order_relaxed);
  t.preprocessor_runs = g_run_counters.preprocessor.runs.load(std::memory_order_relaxed);
  t.encoder_runs = g_run_counters.encoder.runs.load(std::memory_order_relaxed);
  t.decoder_runs = g_run_counters.decoder.runs.load(std::memory_order_relaxed);
  t.joint_runs = g_run_counters.joint.runs.load(std::memory_order_relaxed);
  t.runs = g_run_counters.runs.load(std::memory_order_relaxed);
  return t;
}

}  // namespace sorvel
