/*
 * Pins how a reply's body becomes JSON and then typed members, down to the exact error texts. A
 * body goes through read_json, whose fault carries a kind, a message, a byte position and the
 * library's own text, or through parse, whose error is the message alone. The parsed value is then
 * wrapped by Fields::of or Fields::of_record, and their accessors give either the member or a
 * message that names where it went wrong. Errors are looked at only after a check that the read
 * failed, and wrapped values are kept in locals while their Fields are in use.
 */
#include "replies/replies.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace nuvek::replies {
namespace {

using Kind = ParseFault::Kind;

TEST(ReadJson, AKeyNamedTwiceInOneObjectRefusesTheWholeReply) {
  struct Case {
    std::string body;
    std::optional<std::string> repeated;  // the message, or nothing when the body is read
  };
  const std::vector<Case> cases = {
      {R"({"text":"first","text":"second"})", "duplicate field `text`"},
      {R"({"a":{"b":1,"b":2}})", "duplicate field `b`"},
      {R"([{"id":1},{"id":2,"x":0,"id":3}])", "duplicate field `id`"},
      {R"({"a":1,"b":{"c":1},"a":2})", "duplicate field `a`"},
      // The first repeated key is the one named.
      {R"({"x":1,"y":1,"y":2,"x":2})", "duplicate field `y`"},
      // Keys are compared as written: case and escapes count as the text they decode to.
      {R"({"text":1,"Text":2})", std::nullopt},
      {R"({"text":1,"te\u0078t":2})", "duplicate field `text`"},
      // The same key in sibling or nested objects is no repetition.
      {R"({"a":{"id":1},"b":{"id":2},"id":3})", std::nullopt},
      {R"([{"id":1},{"id":2}])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_json(c.body);
    // A body without a repetition must read; its error is fetched only for the failure output,
    // which gtest evaluates when the check fails.
    if (!c.repeated) {
      EXPECT_TRUE(read) << c.body << ": " << read.error().message;
      continue;
    }
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error().kind, Kind::RepeatedKey) << c.body;
    EXPECT_EQ(read.error().message, *c.repeated) << c.body;
    // parse must give the same text as read_json's message, so a caller of either sees one
    // wording.
    EXPECT_EQ(parse(c.body).error(), *c.repeated) << c.body;
  }
  // A repeated key of a peer's own making is quoted within the bound of a peer's text.
  const std::string key(3000, 'k');
  // The first 1024 bytes of the 3000-byte key are quoted, then an ellipsis and the opening of the
  // count of what was left out. StartsWith leaves the rest of the message open.
  auto long_key = parse("{\"" + key + "\":1,\"" + key + "\":2}");
  ASSERT_FALSE(long_key);
  EXPECT_THAT(long_key.error(), ::testing::StartsWith("duplicate field `" + std::string(1024, 'k') + " \u2026 ["));
}

TEST(ReadJson, BodiesThatAreNotJson) {
  struct Case {
    std::string body;
    Kind kind;
    std::string message;
    // Counted from 1, and one past the end when the body stops too early: four bytes of whitespace
    // give 5, and a lone brace gives 2. In `{"a":1} x` the object takes bytes 1 to 7 and the space
    // is 8, so the stray letter is 9. It is empty when the fault has no position, and the message
    // then leaves out its "(at byte ...)" part.
    std::optional<size_t> byte;
  };
  const std::vector<Case> cases = {
      {"", Kind::Empty, "empty body, expected JSON", 1},
      {" \r\n\t", Kind::Empty, "empty body, expected JSON", 5},
      {"{", Kind::NotJson, "not valid JSON (at byte 2)", 2},
      {"<html>", Kind::NotJson, "not valid JSON (at byte 1)", 1},
      {R"({"a":1} x)", Kind::NotJson, "not valid JSON (at byte 9)", 9},
      // Well-formed, but a number beyond every numeric type.
      {"223736E88223", Kind::NotJson, "not valid JSON", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_json(c.body);
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error().kind, c.kind) << c.body;
    EXPECT_EQ(read.error().message, c.message) << c.body;
    EXPECT_EQ(read.error().byte, c.byte) << c.body;
    // The library's exception text is kept beside the message for every case here, including the
    // empty bodies that get a message of their own.
    EXPECT_THAT(read.error().library_text, ::testing::StartsWith("[json.exception.")) << c.body;
  }
}

// One describer names a value for the replies and for the command boundary; the boundary's tests pin the same
// texts for the front-end's values.
TEST(Describe, EveryKindOfValue) {
  struct Case {
    Json value;
    std::string text;
  };
  // The stored number type decides the wording, not the value: 2.0 stays a floating point and
  // keeps its `.0`, and 1e20 is written out without an exponent. In strings, quote, backslash,
  // newline and tab get short escapes, while another control character is written as its code in
  // braces.
  const std::vector<Case> cases = {
      {Json(nullptr), "null"},
      {Json(true), "boolean `true`"},
      {Json(-5), "integer `-5`"},
      {Json(18446744073709551615u), "integer `18446744073709551615`"},
      {Json(41.5), "floating point `41.5`"},
      {Json(2.0), "floating point `2.0`"},
      {Json(1e20), "floating point `100000000000000000000.0`"},
      {Json(0.1), "floating point `0.1`"},
      {Json("x"), R"(string "x")"},
      {Json("a\"b\\c\nd\te\x01"), R"(string "a\"b\\c\nd\te\u{1}")"},
      {Json::array({1}), "sequence"},
      {Json::object(), "map"},
      {Json::binary({1, 2}), "byte array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(c.value), c.text) << c.value.dump();
    EXPECT_EQ(describe(c.value, Quoted::Whole), c.text) << c.value.dump();
  }
  // A peer's long text is bounded where it is quoted; the program's own values are quoted whole.
  const Json long_text(std::string(3000, 'p'));
  // The opening quote counts towards the bound of 1024 bytes, so 1023 letters fit. The quoted text
  // is 3002 bytes with both quotes, and 3002 - 1024 leaves the 1978 that the message reports.
  EXPECT_EQ(describe(long_text), "string \"" + std::string(1023, 'p') + " \u2026 [1978 more bytes]");
  EXPECT_EQ(describe(long_text, Quoted::Whole), "string \"" + std::string(3000, 'p') + "\"");
}

TEST(Fields, MembersByKeyWithTheirExactTypes) {
  const Json reply = *parse(R"({"name":"Ada","none":null,"on":true,"n":7,"big":3000000000,"neg":-3000000000,)"
                            R"("huge":18446744073709551615,"half":1.5,"list":[1],"obj":{}})");
  auto f = Fields::of(reply);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text("name"), "Ada");
  EXPECT_EQ(f->text("n").error(), "invalid type: integer `7`, expected a string at n");
  // A missing member at the top level is named without a path, since Fields::of was given none.
  EXPECT_EQ(f->text("gone").error(), "missing field `gone`");
  // Only an absent key falls back to the empty string; a null that is present is still a type
  // error. optional_text is the lenient one and reads null and absent alike.
  EXPECT_EQ(f->text_or_empty("gone"), "");
  EXPECT_EQ(f->text_or_empty("none").error(), "invalid type: null, expected a string at none");
  EXPECT_EQ(f->optional_text("none"), std::nullopt);
  EXPECT_EQ(f->optional_text("gone"), std::nullopt);
  EXPECT_EQ(f->optional_text("name"), "Ada");
  EXPECT_EQ(f->flag_or_false("on"), true);
  EXPECT_EQ(f->flag_or_false("gone"), false);
  EXPECT_EQ(f->flag_or_false("n").error(), "invalid type: integer `7`, expected a boolean at n");
  EXPECT_EQ(f->i32("n"), 7);
  // An integer that does not fit is an "invalid value", while anything that is not an integer is
  // an "invalid type". 3000000000 is above the i32 maximum of 2147483647 yet reads well as i64.
  EXPECT_EQ(f->i32("big").error(), "invalid value: integer `3000000000`, expected i32 at big");
  EXPECT_EQ(f->i32("neg").error(), "invalid value: integer `-3000000000`, expected i32 at neg");
  EXPECT_EQ(f->i32("half").error(), "invalid type: floating point `1.5`, expected i32 at half");
  EXPECT_EQ(f->i64("big"), 3000000000);
  EXPECT_EQ(f->i64("huge").error(), "invalid value: integer `18446744073709551615`, expected i64 at huge");
  EXPECT_EQ(f->i64("name").error(), "invalid type: string \"Ada\", expected i64 at name");
  ASSERT_TRUE(f->array("list"));
  // The first dereference opens the result, the second follows the pointer to the array inside it.
  EXPECT_EQ((*f->array("list"))->size(), 1u);
  EXPECT_EQ(f->array("obj").error(), "invalid type: map, expected a sequence at obj");
  EXPECT_EQ(Fields::of(Json::array()).error(), "invalid type: sequence, expected a map");
  EXPECT_EQ(Fields::of(Json(1), "chart[2]").error(), "invalid type: integer `1`, expected a map at chart[2]");
}

TEST(Fields, ARecordInItsArrayFormAndThePathsOfItsMembers) {
  // The order matters: in the array form element 0 is read as "hour" and element 1 as "words".
  static constexpr std::array<std::string_view, 2> kNames = {"hour", "words"};
  const Json chart = *parse(R"([[5, 10], {"hour": 6, "words": "x"}, [1, 2, 3], "x"])");
  auto positional = Fields::of_record(chart[0], kNames, "chart[0]");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->i32("hour"), 5);
  EXPECT_EQ(positional->i32("words"), 10);
  auto by_key = Fields::of_record(chart[1], kNames, "chart[1]");
  ASSERT_TRUE(by_key);
  // The member's path is the record's path, a dot and the key.
  EXPECT_EQ(by_key->i32("words").error(), "invalid type: string \"x\", expected i32 at chart[1].words");
  // More elements than names refuse the whole record, because the extra ones have no name to be
  // read by.
  EXPECT_EQ(Fields::of_record(chart[2], kNames, "chart[2]").error(),
            "invalid length 3, expected at most 2 values at chart[2]");
  EXPECT_EQ(Fields::of_record(chart[3], kNames, "chart[3]").error(),
            "invalid type: string \"x\", expected a map or a sequence at chart[3]");
  // A short array leaves the later members missing.
  const Json short_array = *parse("[5]");
  auto short_one = Fields::of_record(short_array, kNames, "chart[4]");
  ASSERT_TRUE(short_one);
  // For a missing member the path is that of the record, as the key is already in the message.
  EXPECT_EQ(short_one->i32("words").error(), "missing field `words` at chart[4]");

  const Json days = *parse(R"({"days":[]})");
  auto top = Fields::of(days);
  // The path is put together from the key and index alone: `days` is empty here and chart[1] has
  // no such key, yet both calls give a path. Without a parent path there is no leading dot.
  EXPECT_EQ(top->child_path("days", 3), "days[3]");
  EXPECT_EQ(by_key->child_path("days", 0), "chart[1].days[0]");
}

}  // namespace
}  // namespace nuvek::replies
