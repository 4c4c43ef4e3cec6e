/*
 * Stores workflows as database rows with a serialised body, and keeps the active id, the
 * tombstones of removed built-ins and the migration flags in the settings. Reads go from row to
 * decoded record; saves validate, encode, upsert and then announce the change, so that a listener
 * that reloads finds the new row. Removal marks the row deleted, and removing a built-in also
 * records its id so that later seeding passes it over. The migrations use the same row helpers,
 * and the two guarded by a flag from their first line set it only at their end, so a run that
 * returned an error is tried again at the next start.
 */
#include "workflows/store.hpp"

#include "log/log.hpp"
#include "strings/white_space.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

namespace nuvek::workflows {

namespace {

constexpr std::string_view kStoreLog = "nuvek_core::workflows::store";
using Json = nlohmann::ordered_json;

// The one id serves as record id, shipped kind and tone style id, which is why it is copied and
// not moved. The slim seed migration compares stored email and coding rows with these values:
// change one here and rows seeded with the old value count as edited by the user and are kept.
Workflow builtin(std::string id, std::string name, std::string icon) {
  Workflow w;
  w.id = id;
  w.kind = WorkflowKind::shipped(id);
  w.display_name = std::move(name);
  w.icon_system_name = std::move(icon);
  w.source_language = domain::Language::Auto;
  w.stt_model = ModelRef::use_default();
  w.tone_style_id = id;
  w.tone_model = ModelRef::use_default();
  w.behavior_flags = BehaviorFlags{true, false};
  return w;
}

// Equal to its seed apart from the cached prompt version: the user never changed this built-in.
bool unchanged_from_seed(Workflow stored, const Workflow& seed) {
  stored.cached_prompt_version.reset();
  return stored == seed;
}

// The time of a write: the clock, but always after the previous write of this process, so that writes made
// within one millisecond (the built-ins seeded at first start, two quick saves) still list newest first.
int64_t write_stamp() {
  static std::atomic<int64_t> last{0};
  int64_t now = now_millis();
  int64_t prev = last.load();
  int64_t next = 0;
  // A failed exchange reloads prev with the value another thread stored, so the next round
  // computes a later stamp and no two callers get the same one. With last at 5000, a clock at 5000
  // gives 5001, and a clock set back to 3000 also gives 5001.
  do {
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

}  // namespace

std::string WorkflowError::text() const {
  switch (kind) {
    case Kind::NotFound: return "workflow not found: " + detail;
    case Kind::Database: return "database error: " + detail;
    case Kind::Serialisation: return "serialisation error: " + detail;
    case Kind::Validation: return "validation error: " + detail;
    case Kind::Store: return "store: " + detail;
  }
  // Reached only if kind holds a value outside the enumerators; the switch has no default case, so
  // a compiler can still warn when a new kind is left out.
  return detail;
}

WorkflowError WorkflowError::database(const db::DbError& e) {
  if (e.kind == db::DbError::Kind::Sql) return {Kind::Database, e.message};
  log::write(log::Level::Error, kStoreLog, "non-SQL database error turned into a SQLite error",
             {log::kv("err", e.display())});
  // The prefix tells these apart from plain SQLite messages: the user sees "database error:
  // DbError: " and then the display text.
  return {Kind::Database, "DbError: " + e.display()};
}

int64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  // Whole seconds and the remainder are converted separately, and the remainder is cut, not
  // rounded: 1.234567890 s gives 1 * 1000 + 234567890 / 1000000 = 1234.
  return secs.count() * 1000 + nanos.count() / 1'000'000;
}

int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Workflow seed_default_workflow() { return builtin("default", "Default", "wand.and.stars"); }
std::vector<Workflow> seed_casual_formal_workflows() {
  return {builtin("casual", "Casual", "text.bubble"), builtin("formal", "Formal", "doc.text")};
}
Workflow seed_email_workflow() { return builtin("email", "Email", "envelope.fill"); }
Workflow seed_coding_workflow() { return builtin("coding", "Coding", "chevron.left.forwardslash.chevron.right"); }

// The result depends on role, provider and id together: for OpenAI, "gpt-4o" becomes
// "gpt-5.4-nano" in the tone role but "gpt-5-mini" in the translate role. Only speech models are
// also replaced for NuvekOpenAI. No successor is itself in the lists of retired ids, so a second
// pass over the same model changes nothing.
std::optional<std::string> refresh_model_id(ModelRole role, const domain::ProviderId& provider,
                                            std::string_view model_id) {
  using domain::ProviderKind;
  if (role == ModelRole::Stt) {
    if (provider.kind() != ProviderKind::OpenAI && provider.kind() != ProviderKind::NuvekOpenAI) return std::nullopt;
    if (model_id == "gpt-4o-mini-transcribe" || model_id == "gpt-4o-transcribe" || model_id == "whisper-1")
      return "gpt-transcribe";
    return std::nullopt;
  }
  if (provider.kind() != ProviderKind::OpenAI) return std::nullopt;
  if (model_id != "gpt-4o" && model_id != "gpt-4o-mini") return std::nullopt;
  return role == ModelRole::Tone ? "gpt-5.4-nano" : "gpt-5-mini";
}

WorkflowResult<Workflow> decode_workflow_row(std::string_view body) {
  auto w = deserialize_workflow_body(body);
  if (!w) return std::unexpected(WorkflowError::serialisation(std::move(w.error())));
  return std::move(*w);
}

WorkflowResult<Workflow> decode_workflow_row(const WorkflowRow& row) {
  // This check must come before decoding, so that the error carries the reason the text could not
  // be read and not a parse error about whatever body holds.
  if (row.unreadable_body) return std::unexpected(WorkflowError::serialisation(*row.unreadable_body));
  // The explicit string_view selects the overload that takes the text.
  return decode_workflow_row(std::string_view(row.body));
}

WorkflowResult<WorkflowRow> encode_workflow_row(const Workflow& workflow, int64_t updated_at) {
  auto body = serialize_workflow_body(workflow);
  if (!body) return std::unexpected(WorkflowError::serialisation(std::move(body.error())));
  // The last field marks the row as live. Saving or seeding over a deleted id relies on this to
  // bring the workflow back.
  return WorkflowRow{workflow.id, std::move(*body), updated_at, false};
}

WorkflowStore::WorkflowStore(db::Db db, settings::Settings settings, std::shared_ptr<const EventPort> events)
    : db_(std::move(db)), settings_(std::move(settings)), events_(std::move(events)) {}

// Takes any number of values because the migration flags are written with a key alone. A failure
// is logged here, so callers that can go on without the setting discard the result.
template <class Key, class... Value>
std::expected<void, std::string> WorkflowStore::write(const Key& key, const Value&... value) const {
  auto written = settings_.set(key, value...);
  if (!written)
    log::warn(kStoreLog, "settings write failed", {log::kv("key", key.key), log::kv("err", written.error())});
  return written;
}

bool WorkflowStore::is_active(std::string_view id) const {
  // With nothing stored the comparison is false for every id, the empty one included.
  return settings_.get(settings::keys::kActiveWorkflowId) == id;
}

void WorkflowStore::clear_active() const {
  (void)write(settings::keys::kActiveWorkflowId, std::string_view());
  // The null payload says that no workflow is active; set_active sends the id as a string under
  // the same event name.
  emit(kActiveWorkflowChangedEvent, Json(nullptr));
}

void WorkflowStore::emit(std::string_view event, const Json& payload) const { events_->emit(event, payload); }

WorkflowResult<std::vector<Workflow>> WorkflowStore::load() const {
  // The largest limit with offset 0 asks for all rows in one page.
  auto rows = list_workflow_rows(db_, std::numeric_limits<int64_t>::max(), 0);
  if (!rows) return std::unexpected(WorkflowError::database(rows.error()));
  std::vector<Workflow> out;
  for (const auto& row : *rows) {
    auto w = decode_workflow_row(row);
    if (!w) {
      log::warn(kStoreLog, "WorkflowStore::load: skipping undeserializable row",
                {log::kv("id", row.id), log::kv("err", w.error().text())});
      // One bad row must not hide the rest of the list. It stays in the database, and get()
      // reports its error when asked for that id.
      continue;
    }
    out.push_back(std::move(*w));
  }
  return out;
}

WorkflowResult<std::optional<Workflow>> WorkflowStore::get(std::string_view id) const {
  auto row = find_workflow_row(db_, id);
  if (!row) return std::unexpected(WorkflowError::database(row.error()));
  if (!*row || (*row)->deleted) return std::optional<Workflow>();
  auto w = decode_workflow_row(**row);
  if (!w) return std::unexpected(std::move(w.error()));
  return std::optional<Workflow>(std::move(*w));
}

WorkflowResult<Workflow> WorkflowStore::save(const Workflow& workflow) const {
  if (auto valid = validate_workflow_models(workflow); !valid)
    return std::unexpected(WorkflowError::validation(valid.error()));
  auto row = encode_workflow_row(workflow, write_stamp());
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto r = upsert_workflow(db_, *row); !r) return std::unexpected(WorkflowError::database(r.error()));
  emit(kWorkflowsChangedEvent, Json(nullptr));
  log::info(kStoreLog, "workflow saved", {log::kv("workflow_id", workflow.id)});
  return workflow;
}

WorkflowResult<void> WorkflowStore::remove(std::string_view id) const {
  // Compares only the stored setting and does not look at the row. The setting is cleared after
  // the delete has succeeded, so a database error leaves the active choice as it was.
  bool was_active = is_active(id);
  if (auto r = soft_delete_workflow(db_, id, write_stamp()); !r)
    return std::unexpected(WorkflowError::database(r.error()));
  if (was_active) clear_active();
  emit(kWorkflowsChangedEvent, Json(nullptr));
  return {};
}

WorkflowResult<void> WorkflowStore::remove_shipped(std::string_view id) const {
  bool was_active = is_active(id);
  if (auto r = soft_delete_workflow(db_, id, write_stamp()); !r)
    return std::unexpected(WorkflowError::database(r.error()));
  // The set is read again and extended, since the setting holds all tombstones in one value and
  // writing just this id would drop the others. It comes after the delete, so a failed delete
  // leaves no tombstone.
  auto tombstones = deleted_shipped_ids();
  tombstones.emplace(id);
  set_deleted_shipped_ids(tombstones);
  if (was_active) clear_active();
  emit(kWorkflowsChangedEvent, Json(nullptr));
  return {};
}

WorkflowResult<std::optional<std::string>> WorkflowStore::active_id() const {
  auto id = settings_.get(settings::keys::kActiveWorkflowId);
  if (!id) return std::optional<std::string>();
  auto row = find_workflow_row(db_, *id);
  if (!row) return std::unexpected(WorkflowError::database(row.error()));
  // A stored id whose row is missing or deleted is reported as no active workflow. The setting
  // itself is left alone, as this is only a read.
  if (!*row || (*row)->deleted) return std::optional<std::string>();
  return id;
}

WorkflowResult<void> WorkflowStore::set_active(std::string_view id) const {
  auto row = find_workflow_row(db_, id);
  if (!row) return std::unexpected(WorkflowError::database(row.error()));
  if (!*row || (*row)->deleted) return std::unexpected(WorkflowError::not_found(std::string(id)));
  // Nothing is announced unless the choice was stored: the front-end and the tray would show a workflow that the
  // next dictation does not use.
  if (auto written = write(settings::keys::kActiveWorkflowId, id); !written)
    return std::unexpected(WorkflowError::store(std::move(written.error())));
  emit(kActiveWorkflowChangedEvent, Json(std::string(id)));
  log::info(kStoreLog, "workflow activated", {log::kv("workflow_id", id)});
  return {};
}

bool WorkflowStore::has_unreadable_body(std::string_view id) const {
  auto row = find_workflow_row(db_, id);
  // A body that was read as text but does not decode gives false here, and that difference decides
  // whether workflows_delete may remove the row.
  return row && *row && (*row)->unreadable_body.has_value();
}

std::set<std::string> WorkflowStore::deleted_shipped_ids() const {
  auto text = settings_.get(settings::keys::kDeletedShippedWorkflows);
  if (!text) return {};
  // With exceptions turned off, a parse failure yields a discarded value, which is not an array
  // and so falls through to the comma form below. Valid JSON of another shape, or an array with a
  // non-string in it, takes the same way.
  auto parsed = Json::parse(*text, nullptr, false);
  if (parsed.is_array() && std::all_of(parsed.begin(), parsed.end(), [](const Json& v) { return v.is_string(); })) {
    std::set<std::string> out;
    for (const auto& v : parsed) out.insert(v.get<std::string>());
    return out;
  }
  log::warn(kStoreLog, "tombstone value is not JSON — falling back to legacy CSV parse",
            {log::kv("key", kDeletedShippedKey)});
  std::set<std::string> out;
  std::string_view rest = *text;
  for (;;) {
    // Text such as "casual, formal" gives "casual" and then "formal" with the space trimmed. When
    // no comma is left, substr(0, npos) takes the whole remainder and the loop ends.
    auto comma = rest.find(',');
    out.emplace(strings::trim_white_space(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

void WorkflowStore::set_deleted_shipped_ids(const std::set<std::string>& ids) const {
  std::string text;
  try {
    // dump() throws on a string that is not valid UTF-8. The stored set is then left as it was.
    text = Json(ids).dump();
  } catch (const Json::exception& e) {
    log::warn(kStoreLog, "set_deleted_shipped_ids: JSON serialization failed", {log::kv("err", e.what())});
    return;
  }
  (void)write(settings::keys::kDeletedShippedWorkflows, std::string_view(text));
}

WorkflowResult<void> WorkflowStore::seed_if_missing_or_deleted(const Workflow& seed, bool overwrite_deleted) const {
  auto row = find_workflow_row(db_, seed.id);
  if (!row) return std::unexpected(WorkflowError::database(row.error()));
  // A live row is never overwritten. A deleted one is replaced only when the caller asks for it,
  // and a missing one is seeded in either case.
  if (*row && (!(*row)->deleted || !overwrite_deleted)) return {};
  auto encoded = encode_workflow_row(seed, write_stamp());
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  if (auto r = upsert_workflow(db_, *encoded); !r) return std::unexpected(WorkflowError::database(r.error()));
  return {};
}

WorkflowResult<void> WorkflowStore::migrate_if_needed() const {
  // The default workflow exists at every start unless the user removed it; any existing row counts.
  if (!deleted_shipped_ids().contains("default")) {
    if (auto r = seed_if_missing_or_deleted(seed_default_workflow(), false); !r) return r;
  }
  // Casual and formal are seeded only until the flag is set. Deleted rows are overwritten here, so
  // the tombstones alone keep back a built-in the user removed. An error returns before the flag
  // is written, and the next start tries again; seeds already in place are then left as they are.
  if (!settings_.get(settings::keys::kWorkflowsSeedDone)) {
    auto tombstones = deleted_shipped_ids();
    for (const auto& seed : seed_casual_formal_workflows()) {
      if (tombstones.contains(seed.id)) continue;
      if (auto r = seed_if_missing_or_deleted(seed, true); !r) return r;
    }
    if (!settings_.get(settings::keys::kWorkflowsSeedDone)) (void)write(settings::keys::kWorkflowsSeedDone);
  }
  emit(kWorkflowsChangedEvent, Json(nullptr));
  return {};
}

WorkflowResult<void> WorkflowStore::run_slim_seed_migration() const {
  if (settings_.get(settings::keys::kWorkflowsSlimSeed)) return {};
  auto active = settings_.get(settings::keys::kActiveWorkflowId);
  auto tombstones = deleted_shipped_ids();
  for (const auto& seed : {seed_email_workflow(), seed_coding_workflow()}) {
    if (active && *active == seed.id) continue;  // the active workflow is never retired
    auto row = find_workflow_row(db_, seed.id);
    if (!row) return std::unexpected(WorkflowError::database(row.error()));
    if (!*row || (*row)->deleted) continue;
    auto stored = decode_workflow_row(**row);
    // A body that does not decode cannot be shown to be unchanged, so it is kept.
    if (!stored) continue;
    if (!unchanged_from_seed(std::move(*stored), seed)) continue;
    // Only untouched copies get this far. The soft delete is paired with a tombstone, as in
    // remove_shipped, so the retired built-in counts as removed from then on.
    if (auto r = soft_delete_workflow(db_, seed.id, write_stamp()); !r)
      return std::unexpected(WorkflowError::database(r.error()));
    tombstones.insert(seed.id);
  }
  set_deleted_shipped_ids(tombstones);
  auto formal = find_workflow_row(db_, "formal");
  if (!formal) return std::unexpected(WorkflowError::database(formal.error()));
  // Puts formal back when its row is gone or deleted, unless a tombstone shows that it was removed
  // on purpose.
  if ((!*formal || (*formal)->deleted) && !tombstones.contains("formal")) {
    auto encoded = encode_workflow_row(seed_casual_formal_workflows().at(1), write_stamp());
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    if (auto r = upsert_workflow(db_, *encoded); !r) return std::unexpected(WorkflowError::database(r.error()));
  }
  (void)write(settings::keys::kWorkflowsSlimSeed);
  emit(kWorkflowsChangedEvent, Json(nullptr));
  return {};
}

WorkflowResult<void> WorkflowStore::run_model_refresh_migration() const {
  if (settings_.get(settings::keys::kWorkflowsModelRefresh)) return {};
  // This listing takes in deleted rows as well, which is why the deleted flag is carried over in
  // the write below.
  auto rows = list_all_workflow_rows(db_);
  if (!rows) return std::unexpected(WorkflowError::database(rows.error()));
  int64_t changed = 0;
  for (const auto& row : *rows) {
    auto w = decode_workflow_row(row);
    if (!w) {
      log::warn(kStoreLog, "model refresh: workflow body does not deserialize; skipping", {log::kv("id", row.id)});
      continue;
    }
    bool any = false;
    auto refresh = [&](std::optional<ModelRef>& model, ModelRole role) {
      // A missing model and one left at the default name no model id, so there is nothing to
      // replace.
      if (!model || !model->explicit_model) return;
      auto next = refresh_model_id(role, model->explicit_model->provider, model->explicit_model->model_id);
      if (!next) return;
      model->explicit_model->model_id = std::move(*next);
      any = true;
    };
    // The speech model is not optional in the record, unlike the other two, so it is wrapped to
    // fit the helper and copied back. The helper never empties the optional, so the dereference
    // always has a value.
    std::optional<ModelRef> stt = w->stt_model;
    refresh(stt, ModelRole::Stt);
    w->stt_model = *stt;
    refresh(w->tone_model, ModelRole::Tone);
    refresh(w->translate_model, ModelRole::Translate);
    // Rows without a retired model are not rewritten, so their stored bodies stay exactly as they
    // were.
    if (!any) continue;
    auto body = serialize_workflow_body(*w);
    if (!body) return std::unexpected(WorkflowError::serialisation(std::move(body.error())));
    // Same time and deleted flag: the refresh moves nothing in the list and revives nothing.
    if (auto r = upsert_workflow(db_, WorkflowRow{row.id, std::move(*body), row.updated_at, row.deleted}); !r)
      return std::unexpected(WorkflowError::database(r.error()));
    ++changed;
  }
  (void)write(settings::keys::kWorkflowsModelRefresh);
  log::info(kStoreLog, "model refresh migration done", {log::kv("changed", changed)});
  if (changed > 0) emit(kWorkflowsChangedEvent, Json(nullptr));
  return {};
}

}  // namespace nuvek::workflows
