#include "sync/sync.hpp"

#include "strings/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <span>

// Unwraps one read step inside a reader: `NUVEK_SYNC_READ(e.id, r.text(kId));`
#define NUVEK_SYNC_READ(target, expr)                             \
  do {                                                            \
    auto read_ = (expr);                                          \
    if (!read_) return std::unexpected(std::move(read_.error())); \
    target = std::move(*read_);                                   \
  } while (false)

namespace nuvek::sync {

std::string SyncError::display() const {
  switch (kind_) {
    case Kind::Api: return "api: " + (api_ ? api_->display() : std::string());
    case Kind::Db: return "db: " + text_;
    case Kind::Settings: return "settings: " + text_;
  }
  return text_;
}

namespace {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      // The service's own text: bounded here, where it enters an error.
      return fmt::format("string {}", strings::bound_peer_text(v.dump(-1, ' ', false, Json::error_handler_t::replace)));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "a value";
  }
}

// The members of one record, found by key in an object or by position in an array. Members not named are
// skipped; a slot is empty (nullptr) when its member is absent. (A key given twice never gets this far: the
// service client refuses such a reply while parsing it.)
class Record {
 public:
  static std::expected<Record, std::string> of(const Json& value, std::span<const std::string_view> names,
                                               std::string path) {
    Record r(names, std::move(path));
    if (value.is_object()) {
      for (const auto& [key, member] : value.items()) {
        for (size_t i = 0; i < names.size(); ++i)
          if (key == names[i]) r.slots_[i] = &member;
      }
      return r;
    }
    if (value.is_array()) {
      if (value.size() > names.size()) {
        return std::unexpected(
            fmt::format("invalid length {}, expected at most {} values{}", value.size(), names.size(), r.where()));
      }
      for (size_t i = 0; i < value.size(); ++i) r.slots_[i] = &value[i];
      return r;
    }
    return std::unexpected(fmt::format("invalid type: {}, expected a map or a sequence{}", describe(value), r.where()));
  }

  std::expected<int64_t, std::string> i64(size_t i) const {
    const Json* v = slots_[i];
    if (!v) return std::unexpected(missing(i));
    if (v->is_number_unsigned()) {
      // Above int64's range but within uint64's the parser keeps it unsigned; beyond that it is a float.
      if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::unexpected(fmt::format("invalid value: {}, expected i64{}", describe(*v), at(i)));
      return static_cast<int64_t>(v->get<uint64_t>());
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    return std::unexpected(fmt::format("invalid type: {}, expected i64{}", describe(*v), at(i)));
  }

  std::expected<std::string, std::string> text(size_t i) const {
    const Json* v = slots_[i];
    if (!v) return std::unexpected(missing(i));
    if (!v->is_string())
      return std::unexpected(fmt::format("invalid type: {}, expected a string{}", describe(*v), at(i)));
    return v->get<std::string>();
  }

  // Absent and null both read as none.
  std::expected<std::optional<std::string>, std::string> optional_text(size_t i) const {
    const Json* v = slots_[i];
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string())
      return std::unexpected(fmt::format("invalid type: {}, expected a string{}", describe(*v), at(i)));
    return std::optional<std::string>(v->get<std::string>());
  }

  // Absent reads as false; null is refused like any other non-boolean.
  std::expected<bool, std::string> flag_or_false(size_t i) const {
    const Json* v = slots_[i];
    if (!v) return false;
    if (!v->is_boolean())
      return std::unexpected(fmt::format("invalid type: {}, expected a boolean{}", describe(*v), at(i)));
    return v->get<bool>();
  }

  std::expected<const Json*, std::string> array(size_t i) const {
    const Json* v = slots_[i];
    if (!v) return std::unexpected(missing(i));
    if (!v->is_array())
      return std::unexpected(fmt::format("invalid type: {}, expected a sequence{}", describe(*v), at(i)));
    return v;
  }

  std::string child_path(size_t i, size_t index) const {
    return fmt::format("{}{}{}[{}]", path_, path_.empty() ? "" : ".", names_[i], index);
  }

 private:
  Record(std::span<const std::string_view> names, std::string path)
      : names_(names), slots_(names.size(), nullptr), path_(std::move(path)) {}
  std::string where() const { return path_.empty() ? std::string() : " at " + path_; }
  std::string at(size_t i) const { return fmt::format(" at {}{}{}", path_, path_.empty() ? "" : ".", names_[i]); }
  std::string missing(size_t i) const { return fmt::format("missing field `{}`{}", names_[i], where()); }

  std::span<const std::string_view> names_;
  std::vector<const Json*> slots_;
  std::string path_;
};

// Field orders: the order of the service's records, which is also the order of the array form.
constexpr std::array<std::string_view, 8> kDictEventFields = {
    "event_id", "op", "id", "text", "replacement", "is_auto_learned", "lang", "timestamp"};
constexpr std::array<std::string_view, 6> kSnippetEventFields = {"event_id", "op",      "id",
                                                                 "name",     "content", "timestamp"};
constexpr std::array<std::string_view, 3> kPullFields = {"events", "last_event_id", "has_more"};
constexpr std::array<std::string_view, 2> kAppliedFields = {"applied", "last_event_id"};

std::expected<DictEventResponse, std::string> read_dict_event(const Json& json, std::string path) {
  auto record = Record::of(json, kDictEventFields, std::move(path));
  if (!record) return std::unexpected(std::move(record.error()));
  const Record& r = *record;
  DictEventResponse e;
  NUVEK_SYNC_READ(e.event_id, r.i64(0));
  NUVEK_SYNC_READ(e.op, r.text(1));
  NUVEK_SYNC_READ(e.id, r.text(2));
  NUVEK_SYNC_READ(e.text, r.optional_text(3));
  NUVEK_SYNC_READ(e.replacement, r.optional_text(4));
  NUVEK_SYNC_READ(e.is_auto_learned, r.flag_or_false(5));
  NUVEK_SYNC_READ(e.lang, r.optional_text(6));
  NUVEK_SYNC_READ(e.timestamp, r.text(7));
  return e;
}

std::expected<SnippetEventResponse, std::string> read_snippet_event(const Json& json, std::string path) {
  auto record = Record::of(json, kSnippetEventFields, std::move(path));
  if (!record) return std::unexpected(std::move(record.error()));
  const Record& r = *record;
  SnippetEventResponse e;
  NUVEK_SYNC_READ(e.event_id, r.i64(0));
  NUVEK_SYNC_READ(e.op, r.text(1));
  NUVEK_SYNC_READ(e.id, r.text(2));
  NUVEK_SYNC_READ(e.name, r.optional_text(3));
  NUVEK_SYNC_READ(e.content, r.optional_text(4));
  NUVEK_SYNC_READ(e.timestamp, r.text(5));
  return e;
}

template <class Event, class ReadEvent>
std::expected<PullResponse<Event>, std::string> read_pull(const Json& json, ReadEvent read_event) {
  auto record = Record::of(json, kPullFields, {});
  if (!record) return std::unexpected(std::move(record.error()));
  const Record& r = *record;
  PullResponse<Event> page;
  auto events = r.array(0);
  if (!events) return std::unexpected(std::move(events.error()));
  page.events.reserve((*events)->size());
  for (size_t i = 0; i < (*events)->size(); ++i) {
    auto event = read_event((**events)[i], r.child_path(0, i));
    if (!event) return std::unexpected(std::move(event.error()));
    page.events.push_back(std::move(*event));
  }
  NUVEK_SYNC_READ(page.last_event_id, r.i64(1));
  NUVEK_SYNC_READ(page.has_more, r.flag_or_false(2));
  return page;
}

}  // namespace

std::expected<DictPullResponse, std::string> read_dict_pull_response(const Json& json) {
  return read_pull<DictEventResponse>(json, read_dict_event);
}

std::expected<SnippetPullResponse, std::string> read_snippet_pull_response(const Json& json) {
  return read_pull<SnippetEventResponse>(json, read_snippet_event);
}

std::expected<EventAppliedResponse, std::string> read_event_applied_response(const Json& json) {
  auto record = Record::of(json, kAppliedFields, {});
  if (!record) return std::unexpected(std::move(record.error()));
  EventAppliedResponse a;
  NUVEK_SYNC_READ(a.applied, record->i64(0));
  NUVEK_SYNC_READ(a.last_event_id, record->i64(1));
  return a;
}

// One writer of the wire form: the outbox stores the same text that a direct push sends.
Json to_json(const db::DictEventRequest& e) { return Json::parse(db::event_body(e)); }
Json to_json(const db::SnippetEventRequest& e) { return Json::parse(db::event_body(e)); }

namespace {

template <class Event>
Json push_request(const std::vector<Event>& events) {
  Json list = Json::array();
  for (const auto& e : events) list.push_back(to_json(e));
  Json j = Json::object();
  j["events"] = std::move(list);
  return j;
}

}  // namespace

Json dict_push_request(const std::vector<db::DictEventRequest>& events) { return push_request(events); }
Json snippet_push_request(const std::vector<db::SnippetEventRequest>& events) { return push_request(events); }

}  // namespace nuvek::sync
