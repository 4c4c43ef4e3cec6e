// Reading the service's profile and statistics replies by their rules, and the JSON the front-end gets back.
#include "api/api.hpp"
#include "replies/replies.hpp"
#include "strings/utf8.hpp"

#include <gtest/gtest.h>

namespace nuvek::api {
namespace {

// The reply body as the client reads it: parsed strictly, then read into the record.
template <class T>
std::expected<T, std::string> read_body(std::string_view body, std::expected<T, std::string> (*read)(const Json&)) {
  // A failed parse returns its message unchanged, so an expected error in the tables below may
  // come from the parser or from the record's reader; the caller cannot tell which.
  auto json = replies::parse(body);
  if (!json) return std::unexpected(json.error());
  return read(*json);
}

// Goes through both steps of a profile reply: the raw read, which can fail, and the conversion,
// where an empty string becomes null. Comparing the dumped text checks the key order too, so a
// body that puts the provider first still has to come out with the email first.
TEST(Profile, ReadsFourStringsAndTurnsEmptyOnesIntoNull) {
  struct Case {
    std::string body;
    std::string result;  // the command's JSON, or the decode message
  };
  // Leaving a field out is allowed and gives null, but sending it as an explicit null is an error.
  // Only a truly empty string turns into null: the last name " " comes back as " ", so nothing is
  // trimmed. Unknown keys such as "plan" and "id" are dropped whatever their type.
  const std::vector<Case> cases = {
      {R"({"email":"a@b.c","provider":"email","first_name":"Ada","last_name":"Lovelace"})",
       R"({"email":"a@b.c","provider":"email","first_name":"Ada","last_name":"Lovelace"})"},
      {R"({"provider":"google","email":"a@b.c"})",
       R"({"email":"a@b.c","provider":"google","first_name":null,"last_name":null})"},
      {R"({"email":"a@b.c","first_name":"","last_name":" "})",
       R"({"email":"a@b.c","provider":null,"first_name":null,"last_name":" "})"},
      {R"({"email":"a@b.c","plan":{"tier":"pro"},"id":5})",
       R"({"email":"a@b.c","provider":null,"first_name":null,"last_name":null})"},
      {R"({})", R"({"email":null,"provider":null,"first_name":null,"last_name":null})"},
      {R"({"email":"a@b.c","last_name":null})", "invalid type: null, expected a string at last_name"},
      {R"({"email":42})", "invalid type: integer `42`, expected a string at email"},
      {R"({"email":"a@b.c","email":"x@y.z"})", "duplicate field `email`"},
      {R"(["a@b.c"])", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    auto raw = read_body<RawMe>(c.body, read_raw_me);
    // Success and failure share one string, so a body that should be refused but is read shows up
    // as JSON where a message was expected.
    EXPECT_EQ(raw ? to_json(me_from_raw(*raw)).dump() : raw.error(), c.result) << c.body;
  }
}

// The keys are out of order on purpose and two unknown ones are mixed in, "extra" and "generated".
// The largest and smallest i32 values must both get through. The three chart points carry a date,
// an hour and neither.
constexpr std::string_view kAggregate = R"({
  "streak": 4, "period": "week", "total_words": 1200, "avg_wpm": 41, "best_wpm": 2147483647, "sessions": 9,
  "chart": [
    {"date": "2026-12-14", "words": 300, "avg_wpm": 40, "sessions": 2, "extra": [1]},
    {"hour": "09", "words": 0, "avg_wpm": 0, "sessions": 0},
    {"words": -2147483648, "avg_wpm": 1, "sessions": 1}
  ],
  "generated": {"by": "service"}
})";

TEST(Statistics, ReadsTheAggregateAndWritesItInDeclarationOrder) {
  auto stats = read_body<StatsAggregate>(kAggregate, read_stats_aggregate);
  ASSERT_TRUE(stats) << stats.error();
  // A chart point without a date or an hour gets "" for it, not null as the profile's names do.
  // "streak" comes first in the reply and is written after "sessions".
  EXPECT_EQ(to_json(*stats).dump(),
            R"({"period":"week","total_words":1200,"avg_wpm":41,"best_wpm":2147483647,"sessions":9,"streak":4,)"
            R"("chart":[{"date":"2026-12-14","hour":"","words":300,"avg_wpm":40,"sessions":2},)"
            R"({"date":"","hour":"09","words":0,"avg_wpm":0,"sessions":0},)"
            R"({"date":"","hour":"","words":-2147483648,"avg_wpm":1,"sessions":1}]})");

  auto empty = read_body<StatsAggregate>(
      R"({"period":"day","total_words":0,"avg_wpm":0,"best_wpm":0,"sessions":0,"streak":0,"chart":[]})",
      read_stats_aggregate);
  // A period without activity is a valid reply: an empty chart is read as an empty list, not as a
  // missing one.
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->chart.empty());
}

// Pins the exact wording. A wrong type or value is located down to the field, as in chart[0].hour;
// a missing field is located by the object that lacks it, as in chart[1]; a duplicate field gets
// no location, even inside a chart point.
TEST(Statistics, RefusesRepliesThatBreakTheReadingRules) {
  // Stops inside the open chart array and has no opening brace. A case adds "{" in front and the
  // points plus "]}" behind, so "{" + base + "7]}" is a whole reply whose chart is [7].
  const std::string base =
      R"("period":"week","total_words":1,"avg_wpm":41,"best_wpm":1,"sessions":1,"streak":1,"chart":[)";
  struct Case {
    std::string body;
    std::string error;
  };
  // A number of the wrong kind, such as 41.5, is an invalid type, while an integer that does not
  // fit is an invalid value. 2147483648 and -2147483649 each lie one step outside the range whose
  // ends the test above accepts.
  const std::vector<Case> cases = {
      {R"({"period":"week","total_words":1,"avg_wpm":41.5,"best_wpm":1,"sessions":1,"streak":1,"chart":[]})",
       "invalid type: floating point `41.5`, expected i32 at avg_wpm"},
      {R"({"period":"week","total_words":1,"avg_wpm":41,"best_wpm":1,"sessions":1,"chart":[]})",
       "missing field `streak`"},
      {R"({"period":"week","total_words":2147483648,"avg_wpm":41,"best_wpm":1,"sessions":1,"streak":1,"chart":[]})",
       "invalid value: integer `2147483648`, expected i32 at total_words"},
      {R"({"period":"week","total_words":-2147483649,"avg_wpm":41,"best_wpm":1,"sessions":1,"streak":1,"chart":[]})",
       "invalid value: integer `-2147483649`, expected i32 at total_words"},
      {R"({"period":null,"total_words":1,"avg_wpm":41,"best_wpm":1,"sessions":1,"streak":1,"chart":[]})",
       "invalid type: null, expected a string at period"},
      {R"({"period":"week","total_words":1,"avg_wpm":41,"best_wpm":1,"sessions":1,"streak":1,"chart":{}})",
       "invalid type: map, expected a sequence at chart"},
      {"{" + base + R"({"hour":null,"words":1,"avg_wpm":1,"sessions":1}]})",
       "invalid type: null, expected a string at chart[0].hour"},
      {"{" + base + R"({"words":1,"avg_wpm":1,"sessions":1},{"date":"d","words":1,"sessions":1}]})",
       "missing field `avg_wpm` at chart[1]"},
      {"{" + base + R"(7]})", "invalid type: integer `7`, expected a map at chart[0]"},
      {"{" + base + R"({"words":true,"avg_wpm":1,"sessions":1}]})",
       "invalid type: boolean `true`, expected i32 at chart[0].words"},
      {"{" + base + R"({"words":1,"words":2,"avg_wpm":1,"sessions":1}]})", "duplicate field `words`"},
  };
  for (const auto& c : cases) {
    auto stats = read_body<StatsAggregate>(c.body, read_stats_aggregate);
    // Has to stop the test here, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(stats) << c.body;
    EXPECT_EQ(stats.error(), c.error) << c.body;
  }
}

TEST(Statistics, ReadsTheHeatmap) {
  auto heatmap = read_body<HeatmapResponse>(
      R"({"days":[{"sessions":3,"date":"2026-12-15","words":420,"weekday":2},{"date":"2026-12-16","words":0,"sessions":0}]})",
      read_heatmap);
  ASSERT_TRUE(heatmap) << heatmap.error();
  EXPECT_EQ(
      to_json(*heatmap).dump(),
      R"({"days":[{"date":"2026-12-15","words":420,"sessions":3},{"date":"2026-12-16","words":0,"sessions":0}]})");

  // The date is required here, unlike in a chart point, where its absence gives "". 1.0 is refused
  // although it is whole: the way the number is written decides, not its value.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"days":[{"words":1,"sessions":1}]})", "missing field `date` at days[0]"},
      {R"({"days":[{"date":null,"words":1,"sessions":1}]})", "invalid type: null, expected a string at days[0].date"},
      {R"({"days":[{"date":"d","words":1.0,"sessions":1}]})",
       "invalid type: floating point `1.0`, expected i32 at days[0].words"},
      {R"({})", "missing field `days`"},
  };
  for (const auto& [body, error] : refused) {
    auto r = read_body<HeatmapResponse>(body, read_heatmap);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), error) << body;
  }
  // "days" may be empty but not absent, as the {} case above shows.
  auto none = read_body<HeatmapResponse>(R"({"days":[]})", read_heatmap);
  ASSERT_TRUE(none);
  EXPECT_EQ(to_json(*none).dump(), R"({"days":[]})");
}

TEST(ReplyText, IllFormedUtf8BecomesReplacementCharacters) {
  // The number of replacements follows from where a sequence stops being possible. E2 82 is a good
  // start cut short, so it counts once. After ED only 80 to 9F may follow, so in ED A0 80 each
  // byte fails alone and gives three; F4 allows only 80 to 8F next, so F4 90 80 80 gives four. The
  // literals are split because a hex escape would take a following "b" or "A" as another digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\x99", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\x99"},  // é € 🎙 unchanged
      {"a\xff"
       "b",
       "a\uFFFDb"},
      {"\xe2\x82", "\uFFFD"},  // a truncated sequence is one replacement
      {"\xe2\x82"
       "A",
       "\uFFFDA"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},                      // overlong: never a valid lead byte
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xf0\x9f\x8e", "\uFFFD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strings::utf8_lossy(in), out) << in;
}

}  // namespace
}  // namespace nuvek::api
