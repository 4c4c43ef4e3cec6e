#pragma once
// Private to the model layer: one graph session behind its own mutex.

#include "model/graphs.hpp"
#include "ort.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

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
                                                                            std::string_view file,
                                                                            std::size_t threads);

/// Declared size of an axis of a named input; -1 for a dynamic axis.
std::expected<std::int64_t, TranscribeError> input_dim(GraphSession& graph, std::string_view name, std::size_t axis);

}  // namespace sorvel
