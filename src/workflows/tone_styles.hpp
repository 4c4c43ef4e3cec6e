// The tone styles: the stored rows, their command form and the three style commands.
#pragma once

#include "boundary/declare.hpp"
#include "db/db.hpp"
#include "workflows/repos.hpp"
#include "workflows/store.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::workflows {

inline constexpr std::string_view kToneStylesChangedEvent = "tone_styles_changed";

struct ToneStyleRecord {
  std::string id;
  std::string display_name;
  std::string prompt_text;
  std::optional<std::string> icon_system_name;
  bool is_custom = true;  // the row's source is anything but exactly "server"
  bool operator==(const ToneStyleRecord&) const = default;
};

// The tone_styles table; database failures are logged (writes) or read as nothing (reads), never returned.
class ToneStyleStore {
 public:
  explicit ToneStyleStore(db::Db db) : db_(std::move(db)) {}
  std::optional<ToneStyleRecord> get(std::string_view id) const;
  void upsert(const ToneStyleRecord& record, std::optional<int64_t> created_at) const;
  void remove(std::string_view id) const;
  // Every row by source, then display name; empty on a database failure.
  std::vector<ToneStyleRow> list() const;
  const db::Db& db() const { return db_; }

 private:
  db::Db db_;
};

// The command form of a style.
struct ToneStyleDto {
  std::string id;
  std::string display_name;
  std::string prompt_text;
  std::optional<std::string> icon_system_name;
  std::string source;  // on output "server" or "custom"; ignored by save
  bool operator==(const ToneStyleDto&) const = default;
};
inline auto declaration(boundary::Tag<ToneStyleDto>) {
  using D = ToneStyleDto;
  return boundary::record(
      "ToneStyleDto", "nuvek_core::ipc::tone_styles",
      boundary::fields(boundary::field(&D::id, "id"), boundary::field(&D::display_name, "display_name"),
                       boundary::field(&D::prompt_text, "prompt_text"),
                       boundary::field(&D::icon_system_name, "icon_system_name"),
                       boundary::field(&D::source, "source")));
}
nlohmann::ordered_json to_json(const ToneStyleDto& dto);
std::expected<ToneStyleDto, std::string> tone_style_dto_from_json(const nlohmann::ordered_json& value);

std::vector<ToneStyleDto> tone_styles_list(const ToneStyleStore& store);
// The saved id, or "Name and prompt required".
std::expected<std::string, std::string> tone_styles_save(const ToneStyleStore& store, const EventPort& events,
                                                         const ToneStyleDto& dto);
void tone_styles_delete(const ToneStyleStore& store, const EventPort& events, std::string_view id);

}  // namespace nuvek::workflows
