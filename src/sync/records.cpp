/*
 * Turns the service's JSON replies into typed records and queued events into the JSON a push
 * sends. Each reader first matches the reply to an ordered field list, then reads the fields one
 * by one into a struct, and hands back an error text instead of a half-filled result. Both pull
 * readers share one page template and differ only in how they read an event. The functions keep no
 * state, so they can be called in any order.
 */
#include "sync/sync.hpp"

#include "replies/replies.hpp"

#include <array>

namespace nuvek::sync {

// The flush stores this text with the entries it could not send and logs it. An Api error that
// carries no `api_` still gives the bare prefix "api: ".
std::string SyncError::display() const {
  switch (kind_) {
    case Kind::Api: return "api: " + (api_ ? api_->display() : std::string());
    case Kind::Db: return "db: " + text_;
    case Kind::Settings: return "settings: " + text_;
  }
  return text_;
}

namespace {

using replies::Fields;

// Field orders: the order of the service's records, which is also the order of the array form.
constexpr std::array<std::string_view, 8> kDictEventFields = {
    "event_id", "op", "id", "text", "replacement", "is_auto_learned", "lang", "timestamp"};
constexpr std::array<std::string_view, 6> kSnippetEventFields = {"event_id", "op",      "id",
                                                                 "name",     "content", "timestamp"};
// As an array, a page is [events, last_event_id, has_more]; swapping two names here would read one
// value as the other.
constexpr std::array<std::string_view, 3> kPullFields = {"events", "last_event_id", "has_more"};
constexpr std::array<std::string_view, 2> kAppliedFields = {"applied", "last_event_id"};

// `op` is not checked against the known ops here, so a caller must be ready for any text in it.
std::expected<DictEventResponse, std::string> read_dict_event(const Json& json, std::string path) {
  auto record = Fields::of_record(json, kDictEventFields, std::move(path));
  if (!record) return std::unexpected(std::move(record.error()));
  const Fields& r = *record;
  DictEventResponse e;
  NUVEK_READ(e.event_id, r.i64("event_id"));
  NUVEK_READ(e.op, r.text("op"));
  NUVEK_READ(e.id, r.text("id"));
  NUVEK_READ(e.text, r.optional_text("text"));
  NUVEK_READ(e.replacement, r.optional_text("replacement"));
  NUVEK_READ(e.is_auto_learned, r.flag_or_false("is_auto_learned"));
  NUVEK_READ(e.lang, r.optional_text("lang"));
  NUVEK_READ(e.timestamp, r.text("timestamp"));
  return e;
}

std::expected<SnippetEventResponse, std::string> read_snippet_event(const Json& json, std::string path) {
  auto record = Fields::of_record(json, kSnippetEventFields, std::move(path));
  if (!record) return std::unexpected(std::move(record.error()));
  const Fields& r = *record;
  SnippetEventResponse e;
  NUVEK_READ(e.event_id, r.i64("event_id"));
  NUVEK_READ(e.op, r.text("op"));
  NUVEK_READ(e.id, r.text("id"));
  NUVEK_READ(e.name, r.optional_text("name"));
  NUVEK_READ(e.content, r.optional_text("content"));
  NUVEK_READ(e.timestamp, r.text("timestamp"));
  return e;
}

// One unreadable event fails the whole page: skipping it would return a `last_event_id` that
// already covers an event the caller never saw.
template <class Event, class ReadEvent>
std::expected<PullResponse<Event>, std::string> read_pull(const Json& json, ReadEvent read_event) {
  auto record = Fields::of_record(json, kPullFields, {});
  if (!record) return std::unexpected(std::move(record.error()));
  const Fields& r = *record;
  PullResponse<Event> page;
  auto events = r.array("events");
  if (!events) return std::unexpected(std::move(events.error()));
  page.events.reserve((*events)->size());
  for (size_t i = 0; i < (*events)->size(); ++i) {
    // The index goes into the path, so an error can point at the event, such as the third one for
    // i = 2.
    auto event = read_event((**events)[i], r.child_path("events", i));
    if (!event) return std::unexpected(std::move(event.error()));
    page.events.push_back(std::move(*event));
  }
  NUVEK_READ(page.last_event_id, r.i64("last_event_id"));
  NUVEK_READ(page.has_more, r.flag_or_false("has_more"));
  return page;
}

}  // namespace

std::expected<DictPullResponse, std::string> read_dict_pull_response(const Json& json) {
  return read_pull<DictEventResponse>(json, read_dict_event);
}

std::expected<SnippetPullResponse, std::string> read_snippet_pull_response(const Json& json) {
  return read_pull<SnippetEventResponse>(json, read_snippet_event);
}

// An error here does not mean the events were refused: the flush logs it and still records the
// batch as taken.
std::expected<EventAppliedResponse, std::string> read_event_applied_response(const Json& json) {
  auto record = Fields::of_record(json, kAppliedFields, {});
  if (!record) return std::unexpected(std::move(record.error()));
  EventAppliedResponse a;
  NUVEK_READ(a.applied, record->i64("applied"));
  NUVEK_READ(a.last_event_id, record->i64("last_event_id"));
  return a;
}

// One writer of the wire form: the outbox stores the same text that a direct push sends.
Json to_json(const db::DictEventRequest& e) { return Json::parse(db::event_body(e)); }
Json to_json(const db::SnippetEventRequest& e) { return Json::parse(db::event_body(e)); }

namespace {

// An empty vector gives an object with an empty "events" array.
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
