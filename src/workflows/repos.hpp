// The statements over the workflows, tone_styles and custom_endpoints tables, each one statement under the
// database lock, every value bound as a parameter.
#pragma once

#include "db/db.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::workflows {

struct WorkflowRow {
  std::string id;
  std::string body;
  int64_t updated_at = 0;  // Unix milliseconds
  bool deleted = false;
  // Why the stored body could not be read as text (a BLOB, invalid UTF-8); `body` is then empty. Such a row reads
  // like one whose body does not decode, so that one bad row never fails a whole list.
  std::optional<std::string> unreadable_body;
  bool operator==(const WorkflowRow&) const = default;
};

std::expected<std::optional<WorkflowRow>, db::DbError> find_workflow_row(const db::Db& db, std::string_view id);
// Live rows, most recently written first.
std::expected<std::vector<WorkflowRow>, db::DbError> list_workflow_rows(const db::Db& db, int64_t limit,
                                                                        int64_t offset);
// Every row, deleted ones included, most recently written first.
std::expected<std::vector<WorkflowRow>, db::DbError> list_all_workflow_rows(const db::Db& db);
std::expected<void, db::DbError> upsert_workflow(const db::Db& db, const WorkflowRow& row);
std::expected<void, db::DbError> soft_delete_workflow(const db::Db& db, std::string_view id, int64_t updated_at);

struct ToneStyleRow {
  std::string id;
  std::string display_name;
  std::string prompt_text;
  std::optional<std::string> icon_system_name;
  std::string source;  // "server" or "custom"
  std::optional<int64_t> server_version;
  std::optional<int64_t> created_at;  // Unix seconds
  bool operator==(const ToneStyleRow&) const = default;
};

std::expected<std::optional<ToneStyleRow>, db::DbError> get_tone_style(const db::Db& db, std::string_view id);
// Ordered by source, then display name (byte order).
std::expected<std::vector<ToneStyleRow>, db::DbError> list_tone_styles(const db::Db& db);
std::expected<void, db::DbError> upsert_tone_style(const db::Db& db, const ToneStyleRow& row);
std::expected<void, db::DbError> delete_tone_style(const db::Db& db, std::string_view id);

struct CustomEndpointRow {
  std::string url;  // the normalised address, the row's key
  std::string model_id;
  std::optional<std::string> label;
  int64_t created_at = 0;  // Unix seconds of the first save
  bool operator==(const CustomEndpointRow&) const = default;
};

// Oldest first; saves of the same second in the order they were first made.
std::expected<std::vector<CustomEndpointRow>, db::DbError> list_custom_endpoints(const db::Db& db);
// On an existing url only model_id and label change: created_at, and so the list position, stay.
std::expected<void, db::DbError> upsert_custom_endpoint(const db::Db& db, const CustomEndpointRow& row);
std::expected<void, db::DbError> delete_custom_endpoint(const db::Db& db, std::string_view url);

}  // namespace nuvek::workflows
