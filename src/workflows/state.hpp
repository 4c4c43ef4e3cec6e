// The managed state behind the workflow commands: the one store of the run over the shell's settings and event
// emission, and the bodies of the five workflow commands.
#pragma once

#include "db/db.hpp"
#include "platform/shell.hpp"
#include "settings/settings.hpp"
#include "workflows/records.hpp"
#include "workflows/store.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::workflows {

// Application-wide emission; a failed delivery is logged (fields event and err) and dropped.
class ShellEmitter final : public EventPort {
 public:
  explicit ShellEmitter(platform::AppHandle app) : app_(std::move(app)) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const override;

 private:
  platform::AppHandle app_;
};

// The managed state behind the workflow commands: the one store of the run, migrated when it is built.
class WorkflowsState {
 public:
  // Builds the store and runs the three start-up migrations; each failure is logged and start-up goes on.
  WorkflowsState(db::Db db, settings::Settings settings, std::shared_ptr<const EventPort> events);
  // Over the shell's settings store and event emission.
  static std::shared_ptr<WorkflowsState> create(db::Db db, settings::Settings settings, platform::AppHandle app);

  const WorkflowStore& store() const { return store_; }
  // The pipeline's lookup: a workflow by id; none for no live workflow.
  WorkflowResult<std::optional<Workflow>> get(std::string_view id) const { return store_.get(id); }
  const db::Db& db() const { return store_.db(); }

 private:
  WorkflowStore store_;
};

// The bodies of the five workflow commands; errors are the texts the front-end shows.
std::expected<std::vector<WorkflowPayload>, std::string> workflows_list(const WorkflowsState& state);
std::expected<WorkflowPayload, std::string> workflows_save(const WorkflowsState& state, const WorkflowPayload& payload);
std::expected<void, std::string> workflows_delete(const WorkflowsState& state, std::string_view id);
std::expected<std::optional<std::string>, std::string> workflows_get_active(const WorkflowsState& state);
std::expected<void, std::string> workflows_set_active(const WorkflowsState& state, std::string_view id);

}  // namespace nuvek::workflows
