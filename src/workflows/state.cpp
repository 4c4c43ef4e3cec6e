/*
 * Runs the workflow commands and starts up the store they share. The constructor of the state
 * object runs the store's three migrations one after another and logs each failure, so a caller
 * gets a usable object even when a migration failed. Each command then makes one or more store
 * calls, turns records into payloads or back where it carries them, and reduces a WorkflowError to
 * its text for the front-end. The commands hold no state of their own.
 */
#include "workflows/workflows.hpp"

#include "log/log.hpp"

namespace nuvek::workflows {

namespace {

// The same target string as in store.cpp, so start-up and emission warnings are listed together
// with the store's own.
constexpr std::string_view kStateLog = "nuvek_core::workflows::store";

}  // namespace

void ShellEmitter::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  auto r = app_.emit(event, payload);
  if (!r)
    log::warn(kStateLog, "event emit failed; the application handle may have been dropped",
              {log::kv("event", event), log::kv("err", r.error())});
}

WorkflowsState::WorkflowsState(db::Db db, settings::Settings settings, std::shared_ptr<const EventPort> events)
    : store_(std::move(db), std::move(settings), std::move(events)) {
  // The migrations emit change events from inside this constructor, so the event port must already
  // work when it is passed in. An error in one migration does not stop the next. The model refresh
  // comes last and so also reads the rows that the first two have just written.
  if (auto r = store_.migrate_if_needed(); !r)
    log::warn(kStateLog, "WorkflowsState::new: migrate_if_needed failed; continuing",
              {log::kv("err", r.error().text())});
  if (auto r = store_.run_slim_seed_migration(); !r)
    log::warn(kStateLog, "WorkflowsState::new: run_slim_seed_migration failed; continuing",
              {log::kv("err", r.error().text())});
  if (auto r = store_.run_model_refresh_migration(); !r)
    log::warn(kStateLog, "WorkflowsState::new: run_model_refresh_migration failed; continuing",
              {log::kv("err", r.error().text())});
}

std::shared_ptr<WorkflowsState> WorkflowsState::create(db::Db db, settings::Settings settings,
                                                       platform::AppHandle app) {
  return std::make_shared<WorkflowsState>(std::move(db), std::move(settings),
                                          std::make_shared<ShellEmitter>(std::move(app)));
}

// ---- commands ----------------------------------------------------------------------------------------------

std::expected<std::vector<WorkflowPayload>, std::string> workflows_list(const WorkflowsState& state) {
  auto all = state.store().load();
  if (!all) return std::unexpected(all.error().text());
  std::vector<WorkflowPayload> out;
  out.reserve(all->size());
  for (const auto& w : *all) out.push_back(workflow_to_payload(w));
  return out;
}

std::expected<WorkflowPayload, std::string> workflows_save(const WorkflowsState& state,
                                                           const WorkflowPayload& payload) {
  Workflow workflow = payload_to_workflow(payload);
  // The store validates again when it saves. Checking here first gives the front-end the bare
  // validation message, while the store's error would arrive as "validation error: " followed by
  // that message.
  if (auto valid = validate_workflow_models(workflow); !valid) return std::unexpected(valid.error().message());
  auto saved = state.store().save(workflow);
  if (!saved) return std::unexpected(saved.error().text());
  return workflow_to_payload(*saved);
}

std::expected<void, std::string> workflows_delete(const WorkflowsState& state, std::string_view id) {
  auto found = state.store().get(id);
  // A body that does not decode stays (it may be a later version's workflow), but one that is not even text was
  // never a workflow: that row is removed as one of the user's, or nothing could ever remove it.
  if (!found && !state.store().has_unreadable_body(id)) return std::unexpected(found.error().text());
  // A built-in also becomes a tombstone, so that no migration brings it back.
  bool shipped = found && *found && (*found)->kind.is_shipped();
  // An id without a live row gives a successful but empty lookup, so it takes the plain removal
  // and leaves no tombstone. An unreadable body takes the same path, since its kind cannot be
  // known.
  auto r = shipped ? state.store().remove_shipped(id) : state.store().remove(id);
  if (!r) return std::unexpected(r.error().text());
  return {};
}

std::expected<std::optional<std::string>, std::string> workflows_get_active(const WorkflowsState& state) {
  auto id = state.store().active_id();
  if (!id) return std::unexpected(id.error().text());
  return *id;
}

std::expected<void, std::string> workflows_set_active(const WorkflowsState& state, std::string_view id) {
  auto r = state.store().set_active(id);
  if (!r) return std::unexpected(r.error().text());
  return {};
}

}  // namespace nuvek::workflows
