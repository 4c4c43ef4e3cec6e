// A workflow resolver that hands out one fixed session whatever the id; `on_resolve`, when set, runs inside each
// resolution, so a test can let virtual time pass while the workflow is being resolved.
#pragma once

#include "workflows/workflows.hpp"

#include <functional>
#include <utility>

namespace nuvek::test {

class FixedWorkflowResolver final : public workflows::WorkflowSessionResolver {
 public:
  explicit FixedWorkflowResolver(workflows::WorkflowSession session, std::function<void()> on_resolve = {})
      : session_(std::move(session)), on_resolve_(std::move(on_resolve)) {}
  workflows::WorkflowSession resolve_workflow(std::string_view, bool) const override {
    if (on_resolve_) on_resolve_();
    return session_;
  }

 private:
  workflows::WorkflowSession session_;
  std::function<void()> on_resolve_;
};

}  // namespace nuvek::test
