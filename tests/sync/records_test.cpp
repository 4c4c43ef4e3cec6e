// What the event logs send and take: strict reading of pull pages and push answers, the push bodies, and the
// error texts.
#include "sync/sync.hpp"

#include <gtest/gtest.h>

namespace nuvek::sync {
namespace {

// Input goes through the real JSON parser, so the readers see the number kinds it makes: `5`
// arrives as an integer, `5.0` and `1e30` as floating point. The rows on integers below depend on
// that difference.
Json parse(std::string_view text) { return Json::parse(text); }

// Unknown keys are put at both levels, "future" on the page and "device" in the event, since an
// older client must still read a page to which a newer service has added fields.
TEST(PullPages, ReadEveryFieldOfAnObjectAndSkipUnknownKeys) {
  auto page = read_dict_pull_response(parse(R"({"future": {"x": [1]}, "events": [
      {"event_id": 7, "op": "add", "id": "a", "text": "Nuvek", "replacement": "nuvek", "is_auto_learned": true,
       "lang": "en", "timestamp": "2026-12-16T03:00:00Z", "device": "other"}],
      "last_event_id": 7, "has_more": true})"));
  // The assertion has to come before `*page`, which holds a value only on success. The streamed
  // `page.error()` is evaluated only when the assertion fails, so it is not called on a page that
  // was read.
  ASSERT_TRUE(page) << page.error();
  // The initializer follows the field order event_id, op, id, text, replacement, is_auto_learned,
  // lang, timestamp. The array form of a record relies on the same order, so moving a field
  // changes what such an array means.
  DictEventResponse e{7, "add", "a", "Nuvek", "nuvek", true, "en", "2026-12-16T03:00:00Z"};
  EXPECT_EQ(*page, (DictPullResponse{{e}, 7, true}));
}

// The first event leaves the optional keys out and the second sets them to null; both must give
// the same result. The flag is different: is_auto_learned may be absent, which reads as false, but
// a null there is refused, as a row further down shows.
TEST(PullPages, AbsentAndNullOptionalsReadAsNone) {
  auto page = read_dict_pull_response(parse(R"({"events": [
      {"event_id": 1, "op": "add", "id": "a", "timestamp": "t"},
      {"event_id": 2, "op": "edit", "id": "b", "text": null, "replacement": null, "lang": null, "timestamp": "t"}],
      "last_event_id": 2})"));
  ASSERT_TRUE(page) << page.error();
  EXPECT_FALSE(page->has_more) << "an absent has_more reads as false";
  // Without this check an empty event list would let the loop below pass without testing anything.
  ASSERT_EQ(page->events.size(), 2u);
  for (const auto& e : page->events) {
    EXPECT_EQ(e.text, std::nullopt);
    EXPECT_EQ(e.replacement, std::nullopt);
    EXPECT_EQ(e.lang, std::nullopt);
    EXPECT_FALSE(e.is_auto_learned);
  }

  auto snippets = read_snippet_pull_response(parse(R"({"events": [
      {"event_id": 3, "op": "add", "id": "s", "timestamp": "t"},
      {"event_id": 4, "op": "add", "id": "u", "name": null, "content": null, "timestamp": "t"}],
      "last_event_id": 4})"));
  ASSERT_TRUE(snippets) << snippets.error();
  for (const auto& e : snippets->events) {
    EXPECT_EQ(e.name, std::nullopt);
    EXPECT_EQ(e.content, std::nullopt);
  }
}

// The two forms can be mixed: the page is an array of events and last_event_id, its first event is
// an array and its second an object. Values are matched by position alone, so the null in fifth
// place is the replacement, and a skipped optional in the middle has to be written as null.
TEST(PullPages, RecordsMayArriveAsArraysOfTheirValuesInFieldOrder) {
  auto page = read_dict_pull_response(parse(R"([[[9, "delete", "a", "t", null, false, "de", "ts"],
                                                  {"event_id": 10, "op": "add", "id": "b", "timestamp": "ts"}], 10])"));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->events[0], (DictEventResponse{9, "delete", "a", "t", std::nullopt, false, "de", "ts"}));
  EXPECT_EQ(page->last_event_id, 10);
  EXPECT_FALSE(page->has_more) << "missing trailing values are absent";

  auto snippets = read_snippet_pull_response(parse(R"({"events": [[5, "add", "s", "sig", "Best regards", "ts"]],
                                                       "last_event_id": 5})"));
  ASSERT_TRUE(snippets) << snippets.error();
  EXPECT_EQ(snippets->events[0], (SnippetEventResponse{5, "add", "s", "sig", "Best regards", "ts"}));

  // An event without its required trailing "timestamp" is as incomplete as an object without the key.
  EXPECT_FALSE(read_snippet_pull_response(parse(R"({"events": [[5, "add", "s"]], "last_event_id": 5})")));
}

// Both ends of the signed 64-bit range must be read exactly. A detour through a double would round
// 9223372036854775807 to 9223372036854775808, which the table below expects to be refused.
TEST(PullPages, IntegersAreWholeJsonNumbersWithinSixtyFourBits) {
  auto page = read_dict_pull_response(parse(
      R"({"events": [{"event_id": -9223372036854775808, "op": "add", "id": "a", "timestamp": "t"}],
          "last_event_id": 9223372036854775807})"));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->events[0].event_id, INT64_MIN);
  EXPECT_EQ(page->last_event_id, INT64_MAX);
}

struct Refused {
  const char* what;
  const char* body;
  const char* reason;  // a part of the message
};

// Each row becomes its own test, so one page that is wrongly accepted does not hide the results of
// the rows after it.
class RefusedDictPages : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedDictPages, FailAsAWhole) {
  auto page = read_dict_pull_response(parse(GetParam().body));
  ASSERT_FALSE(page) << GetParam().what;
  // Only a part of the message is matched, so a row can pin the cause, the path or both, while the
  // rest of the wording stays free.
  EXPECT_NE(page.error().find(GetParam().reason), std::string::npos) << page.error();
}

constexpr const char* kGoodEvent = R"({"event_id": 1, "op": "add", "id": "a", "timestamp": "t"})";

// Paths count events from 0, so the second event is events[1]. One bad event refuses the whole
// page: in that row the first event is valid and still nothing is returned. 5.0 is refused
// although its value is whole, and an array of nine values fails because a dictionary event has
// eight fields.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedDictPages,
    ::testing::Values(
        Refused{"has_more null", R"({"events": [], "last_event_id": 1, "has_more": null})",
                "expected a boolean at has_more"},
        Refused{"no events", R"({"last_event_id": 1})", "missing field `events`"},
        Refused{"events null", R"({"events": null, "last_event_id": 1})", "expected a sequence at events"},
        Refused{"no last_event_id", R"({"events": []})", "missing field `last_event_id`"},
        Refused{"last_event_id as a float", R"({"events": [], "last_event_id": 5.0})", "floating point"},
        Refused{"last_event_id as a string", R"({"events": [], "last_event_id": "5"})", "expected i64"},
        Refused{"last_event_id null", R"({"events": [], "last_event_id": null})", "expected i64"},
        Refused{"last_event_id above 64 bits", R"({"events": [], "last_event_id": 9223372036854775808})",
                "invalid value"},
        Refused{"last_event_id far above 64 bits", R"({"events": [], "last_event_id": 1e30})", "expected i64"},
        Refused{"second event without timestamp",
                R"({"events": [{"event_id": 1, "op": "add", "id": "a", "timestamp": "t"},
                               {"event_id": 2, "op": "add", "id": "b"}], "last_event_id": 2})",
                "missing field `timestamp` at events[1]"},
        Refused{"timestamp null", R"({"events": [{"event_id": 1, "op": "a", "id": "a", "timestamp": null}],
                                      "last_event_id": 1})",
                "expected a string at events[0].timestamp"},
        Refused{"is_auto_learned null",
                R"({"events": [{"event_id": 1, "op": "add", "id": "a", "is_auto_learned": null, "timestamp": "t"}],
                    "last_event_id": 1})",
                "expected a boolean at events[0].is_auto_learned"},
        Refused{"text as a number",
                R"({"events": [{"event_id": 1, "op": "add", "id": "a", "text": 5, "timestamp": "t"}],
                    "last_event_id": 1})",
                "integer `5`, expected a string"},
        Refused{"id missing", R"({"events": [{"event_id": 1, "op": "add", "timestamp": "t"}], "last_event_id": 1})",
                "missing field `id`"},
        Refused{"event as a string", R"({"events": ["x"], "last_event_id": 1})", "expected a map or a sequence"},
        Refused{"too many values", R"({"events": [[1, "add", "a", null, null, false, null, "t", "extra"]],
                                       "last_event_id": 1})",
                "invalid length 9, expected at most 8 values at events[0]"},
        Refused{"page as a number", "5", "expected a map or a sequence"}));

// Push answers follow the same reading rules as pages: the unknown "note" is skipped and [2, 9]
// fills the fields by position. Neither integer has a default, so [2] fails for want of
// last_event_id.
TEST(PushAnswers, NeedBothIntegers) {
  EXPECT_EQ(read_event_applied_response(parse(R"({"applied": 2, "last_event_id": 9, "note": "x"})")),
            (EventAppliedResponse{2, 9}));
  EXPECT_EQ(read_event_applied_response(parse("[2, 9]")), (EventAppliedResponse{2, 9}));
  for (const char* body : {R"({"last_event_id": 9})", R"({"applied": 2})", R"({"applied": 2, "last_event_id": 9.5})",
                           R"({"applied": null, "last_event_id": 9})", "[2]", "null"}) {
    EXPECT_FALSE(read_event_applied_response(parse(body))) << body;
  }
}

// The bodies are compared as text, which fixes the key order, the order of the events and the
// absence of null members. A delete therefore carries op, id and the flag, with no empty text
// fields.
TEST(PushBodies, LeaveOutAbsentTextsButAlwaysCarryIsAutoLearned) {
  db::DictEventRequest bare{"delete", "a", std::nullopt, std::nullopt, false, std::nullopt};
  db::DictEventRequest full{"add", "b", "Nuvek", "nuvek", true, "en"};
  EXPECT_EQ(dict_push_request({bare, full}).dump(),
            R"({"events":[{"op":"delete","id":"a","is_auto_learned":false},)"
            R"({"op":"add","id":"b","text":"Nuvek","replacement":"nuvek","is_auto_learned":true,"lang":"en"}]})");

  // Snippet events have no is_auto_learned, so a delete shrinks to op and id.
  db::SnippetEventRequest gone{"delete", "s", std::nullopt, std::nullopt};
  db::SnippetEventRequest added{"add", "t", "sig", "Best regards"};
  EXPECT_EQ(snippet_push_request({gone, added}).dump(),
            R"({"events":[{"op":"delete","id":"s"},{"op":"add","id":"t","name":"sig","content":"Best regards"}]})");
  // An empty list still yields the "events" key with an empty array.
  EXPECT_EQ(dict_push_request({}).dump(), R"({"events":[]})");
}

// Each area adds one prefix and leaves the inner text as it is, so a database message keeps its
// own "sqlite: " after "db: ". The refusal tests compare queued errors and log lines with this
// exact form, such as "api: status 503: busy", so a change of wording here breaks them too.
TEST(SyncErrors, DisplayTheirAreaAndTheInnerText) {
  EXPECT_EQ(SyncError::api(api::ApiError::status(500, "oops")).display(), "api: status 500: oops");
  EXPECT_EQ(SyncError::api(api::ApiError::no_auth_session()).display(), "api: no auth session");
  EXPECT_EQ(SyncError::db("sqlite: disk I/O error").display(), "db: sqlite: disk I/O error");
  EXPECT_EQ(SyncError::settings("cannot save").display(), "settings: cannot save");
}

}  // namespace
}  // namespace nuvek::sync
