// The stored workflows, the active one and the removed built-ins, with the start-up migrations that seed and
// update the built-ins. No cache: every operation reads the database and the settings afresh.
#pragma once

#include "db/db.hpp"
#include "settings/settings.hpp"
#include "workflows/records.hpp"
#include "workflows/repos.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::workflows {

inline constexpr std::string_view kActiveIdKey = settings::keys::kActiveWorkflowId.key;
inline constexpr std::string_view kDeletedShippedKey = settings::keys::kDeletedShippedWorkflows.key;
inline constexpr std::string_view kSeedDoneKey = settings::keys::kWorkflowsSeedDone.key;
inline constexpr std::string_view kSlimSeedKey = settings::keys::kWorkflowsSlimSeed.key;
inline constexpr std::string_view kModelRefreshKey = settings::keys::kWorkflowsModelRefresh.key;
inline constexpr std::string_view kWorkflowsChangedEvent = "workflows_changed";
inline constexpr std::string_view kActiveWorkflowChangedEvent = "active_workflow_changed";

// Change notifications to every window; a failed delivery is logged by the port and dropped.
class EventPort {
 public:
  virtual ~EventPort() = default;
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) const = 0;
};

struct WorkflowError {
  enum class Kind { NotFound, Database, Serialisation, Validation, Store };
  Kind kind = Kind::Database;
  std::string detail;  // the id, the database, JSON or settings store's text, or the validation message
  std::string text() const;
  bool operator==(const WorkflowError&) const = default;

  static WorkflowError not_found(std::string id) { return {Kind::NotFound, std::move(id)}; }
  static WorkflowError serialisation(std::string e) { return {Kind::Serialisation, std::move(e)}; }
  static WorkflowError validation(const WorkflowValidationError& e) { return {Kind::Validation, e.message()}; }
  // A settings write that failed: "store: " and the settings store's text.
  static WorkflowError store(std::string e) { return {Kind::Store, std::move(e)}; }
  // The SQLite message unchanged; other kinds of database error are logged and named as such.
  static WorkflowError database(const db::DbError& e);
};

template <class T>
using WorkflowResult = std::expected<T, WorkflowError>;

// Unix milliseconds from the system clock; 0 before 1970.
int64_t now_millis();
// Whole Unix seconds from the system clock, the stamps of the stored custom endpoints and tone styles.
int64_t unix_seconds_now();

// The built-ins, fresh records on every call.
Workflow seed_default_workflow();
std::vector<Workflow> seed_casual_formal_workflows();  // casual, then formal
Workflow seed_email_workflow();
Workflow seed_coding_workflow();

enum class ModelRole { Stt, Tone, Translate };
// The successor of a retired model id, or none.
std::optional<std::string> refresh_model_id(ModelRole role, const domain::ProviderId& provider,
                                            std::string_view model_id);

WorkflowResult<Workflow> decode_workflow_row(std::string_view body);
// The row's body decoded; a body that could not be read as text is a `Serialisation` error with the reason.
WorkflowResult<Workflow> decode_workflow_row(const WorkflowRow& row);
WorkflowResult<WorkflowRow> encode_workflow_row(const Workflow& workflow, int64_t updated_at);

class WorkflowStore {
 public:
  // Reads and writes its settings through their keys (settings/keys.hpp). An unreadable store reads as nothing
  // stored; a failed write is logged (fields key and err) and reported, and only `set_active` fails on it.
  WorkflowStore(db::Db db, settings::Settings settings, std::shared_ptr<const EventPort> events);

  // Live workflows, most recently written first; rows that do not decode are skipped with a warning.
  WorkflowResult<std::vector<Workflow>> load() const;
  // None for no row or a deleted one; a body that does not decode is an error here.
  WorkflowResult<std::optional<Workflow>> get(std::string_view id) const;
  WorkflowResult<Workflow> save(const Workflow& workflow) const;
  // A user workflow: soft delete, clearing the active id when it was active.
  WorkflowResult<void> remove(std::string_view id) const;
  // A built-in: as `remove`, and the id becomes a tombstone.
  WorkflowResult<void> remove_shipped(std::string_view id) const;
  // The active id when it names a live workflow.
  WorkflowResult<std::optional<std::string>> active_id() const;
  WorkflowResult<void> set_active(std::string_view id) const;
  // True when the row `id` exists and its body could not be read as text; false otherwise, failures included.
  bool has_unreadable_body(std::string_view id) const;
  std::set<std::string> deleted_shipped_ids() const;
  void set_deleted_shipped_ids(const std::set<std::string>& ids) const;

  // Start-up migrations, in this order.
  WorkflowResult<void> migrate_if_needed() const;
  WorkflowResult<void> run_slim_seed_migration() const;
  WorkflowResult<void> run_model_refresh_migration() const;

  const db::Db& db() const { return db_; }

 private:
  template <class Key, class... Value>
  std::expected<void, std::string> write(const Key& key, const Value&... value) const;
  bool is_active(std::string_view id) const;
  void clear_active() const;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const;
  WorkflowResult<void> seed_if_missing_or_deleted(const Workflow& seed, bool overwrite_deleted) const;

  db::Db db_;
  settings::Settings settings_;
  std::shared_ptr<const EventPort> events_;
};

}  // namespace nuvek::workflows
