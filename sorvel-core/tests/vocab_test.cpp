/*
 * Checks the path from vocabulary JSON to displayed text: parsing and loading the table, then
 * turning token records into text or timed words and cleaning the result. The parsing tests start
 * from a generated table of 8192 entries and change a few members, so that one rule is broken at a
 * time. The text tests build small tables directly and pass no JSON. Failures are compared through
 * their display string, which fixes the wording as well as the outcome.
 */
#include "sorvel/vocab.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

namespace sorvel {
namespace {

const std::string kVocabMark = "\xE2\x96\x81";

/// A vocab.json text: ids 0..8191 named "t<id>", with `extra` members appended verbatim and `drop` ids left out.
std::string vocab_json(const std::vector<std::string>& extra = {}, const std::vector<int>& drop = {}) {
  // The JSON is built by hand because a test needs repeated members and malformed names to reach
  // the parser as written.
  std::string out = "{";
  // Shared by both loops, so the commas stay right even if the first ids are dropped.
  bool first = true;
  for (int i = 0; i < 8192; ++i) {
    if (std::find(drop.begin(), drop.end(), i) != drop.end()) {
      continue;
    }
    if (!first) {
      out += ',';
    }
    out += '"';
    out += std::to_string(i);
    out += "\":\"t";
    out += std::to_string(i);
    out += '"';
    first = false;
  }
  for (const auto& e : extra) {
    if (!first) {
      out += ',';
    }
    out += e;
    first = false;
  }
  return out + "}";
}

// Ids missing from the map keep an empty optional, meaning no text. Ids must be below 8192, since
// the indexing is unchecked.
Vocabulary vocab_from(const std::map<std::uint32_t, std::string>& texts) {
  std::vector<std::optional<std::string>> entries(8192);
  for (const auto& [id, text] : texts) {
    entries[id] = text;
  }
  return Vocabulary(std::move(entries));
}

TokenRecord vocab_tok(std::uint32_t id, std::int32_t frame = 0, std::int32_t duration = 1, float prob = 1.0F) {
  return {id, frame, duration, prob};
}

TEST(ParseVocab, AcceptsTheFullTableAndLooksUpTexts) {
  auto v = parse_vocab(vocab_json() + " \n\t");
  ASSERT_TRUE(v.has_value()) << v.error().display();
  ASSERT_NE(v->text(0), nullptr);
  EXPECT_EQ(*v->text(0), "t0");
  EXPECT_EQ(*v->text(8191), "t8191");
  EXPECT_EQ(v->text(8192), nullptr);
  EXPECT_EQ(v->text(0xFFFFFFFF), nullptr);
}

TEST(ParseVocab, MemberNamesAndCounts) {
  struct Case {
    std::string name;
    std::string json;
    std::string error;  // empty: accepted
  };
  // Dropping one id for each bad name keeps the count at 8192, so the count check passes and the
  // name's own error shows. The 8193-member case also holds the out-of-range id 8192, yet the
  // count error is the one expected, so counting comes first. 18446744073709551615 still fits 64
  // bits and is out of range; one more no longer parses and is a bad id.
  const std::vector<Case> cases{
      {"8191 members", vocab_json({}, {5}), "model load: vocab.json: expected 8192 entries, got 8191"},
      {"8193 members", vocab_json({"\"8192\":\"x\""}), "model load: vocab.json: expected 8192 entries, got 8193"},
      {"id 8192 out of range", vocab_json({"\"8192\":\"x\""}, {17}), "model load: vocab.json: id 8192 out of range"},
      {"plus sign", vocab_json({"\"+5\":\"x\""}, {5}), ""},
      {"leading zeros", vocab_json({"\"0005\":\"x\""}, {5}), ""},
      {"minus", vocab_json({"\"-5\":\"x\""}, {5}), "model load: vocab.json: bad id -5"},
      {"letter", vocab_json({"\"5a\":\"x\""}, {5}), "model load: vocab.json: bad id 5a"},
      {"lone plus", vocab_json({"\"+\":\"x\""}, {5}), "model load: vocab.json: bad id +"},
      {"empty name", vocab_json({"\"\":\"x\""}, {5}), "model load: vocab.json: bad id "},
      {"beyond 64 bits", vocab_json({"\"18446744073709551616\":\"x\""}, {5}),
       "model load: vocab.json: bad id 18446744073709551616"},
      {"64-bit maximum", vocab_json({"\"18446744073709551615\":\"x\""}, {5}),
       "model load: vocab.json: id 18446744073709551615 out of range"},
      {"repeated name counts once", vocab_json({"\"3\":\"again\""}), ""},
  };
  for (const Case& c : cases) {
    auto v = parse_vocab(c.json);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on
      // an accepted table.
      EXPECT_TRUE(v.has_value()) << c.name << ": " << v.error().display();
    } else {
      ASSERT_FALSE(v.has_value()) << c.name;
      EXPECT_EQ(v.error().display(), c.error) << c.name;
    }
  }
}

TEST(ParseVocab, EquivalentNamesLeaveAnIdWithoutText) {
  // "7" and "07" both fill id 7; id 9 is not named at all.
  auto v = parse_vocab(vocab_json({"\"07\":\"seven\""}, {9}));
  // "7" and "07" are different JSON names, so with 9 dropped the count is still 8192. Which of the
  // two texts id 7 keeps is left open here.
  ASSERT_TRUE(v.has_value()) << v.error().display();
  EXPECT_EQ(v->text(9), nullptr);
  ASSERT_NE(v->text(7), nullptr);
  v = parse_vocab(vocab_json({"\"3\":\"again\""}));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v->text(3), "again");  // a repeated member keeps its last value
}

TEST(ParseVocab, NotAnObjectOfStrings) {
  for (const std::string& json :
       {std::string("[1,2]"), std::string("{\"0\": 5}"), std::string("{"), vocab_json() + " x", std::string("")}) {
    auto v = parse_vocab(json);
    ASSERT_FALSE(v.has_value()) << json.substr(0, 20);
    EXPECT_EQ(v.error().kind(), TranscribeError::Kind::ModelLoad);
    // rfind from position 0 is a starts-with test; the JSON detail after the prefix is not fixed.
    EXPECT_EQ(v.error().display().rfind("model load: vocab.json: ", 0), 0U) << v.error().display();
  }
}

TEST(LoadVocab, ReadsTheFolderFileAndNamesThePathOnFailure) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("sorvel_vocab_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "vocab.json";
  std::filesystem::remove(path);
  auto missing = load_vocab(dir);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display().rfind("model load: " + path.string() + ": ", 0), 0U);

  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // load. The byte FF never occurs in UTF-8, and this error is expected although the file has only
  // one entry.
  std::ofstream(path, std::ios::binary) << "{\"0\":\"\xFF\"}";
  auto bad_utf8 = load_vocab(dir);
  ASSERT_FALSE(bad_utf8.has_value());
  EXPECT_EQ(bad_utf8.error().display(), "model load: " + path.string() + ": stream did not contain valid UTF-8");

  std::ofstream(path, std::ios::binary | std::ios::trunc) << vocab_json();
  EXPECT_TRUE(load_vocab(dir).has_value());
  std::filesystem::remove_all(dir);
}

TEST(TokenText, Trimming) {
  // The literal is split because a hex escape takes all following hex digits, and "a" would be
  // read as part of it.
  EXPECT_EQ(trim_spaces("\t \xC2\xA0"
                        "a b\xE2\x80\x8B\xE3\x80\x80"),
            "a b");
  EXPECT_EQ(trim_spaces("\na\n"), "\na\n");  // line breaks stay
  EXPECT_EQ(trim_text("\n\r\xE2\x80\xA8 a\xE2\x80\x8B\xC2\x85"), "a");
  EXPECT_EQ(trim_text("   "), "");
  EXPECT_EQ(trim_text(""), "");
}

TEST(TokenText, TokensToText) {
  const Vocabulary v = vocab_from({{1, kVocabMark + "he"}, {2, "llo"}, {3, kVocabMark + "world"}, {4, "<unk>"}});
  const std::vector<TokenRecord> hello{vocab_tok(1), vocab_tok(2), vocab_tok(3)};
  // Marks become spaces and the leading one is trimmed: " he" + "llo" + " world" gives "hello
  // world".
  EXPECT_EQ(tokens_to_text(hello, v), "hello world");
  EXPECT_EQ(tokens_to_text(std::vector<TokenRecord>{vocab_tok(8192)}, v), "");
  EXPECT_EQ(tokens_to_text(std::vector<TokenRecord>{vocab_tok(1), vocab_tok(77), vocab_tok(4)}, v),
            "he<unk>");  // 77 has no text
}

TEST(TokenText, StripUnkMarkers) {
  struct Case {
    std::string in, out;
  };
  // Without a marker the text comes back untouched, outer spaces included. With one, runs of
  // spaces and tabs shrink to a single space and the ends are trimmed, while line breaks stay.
  // Removal is a single pass: the marker formed by joining "<un" and "k>" survives.
  for (const Case& c :
       {Case{" a<unk> b ", "a b"}, Case{"a\tb", "a\tb"}, Case{" a\tb ", " a\tb "}, Case{"x<unk>\ny", "x\ny"},
        Case{"<unk><unk>", ""}, Case{"a <unk>  \tb", "a b"}, Case{"<un<unk>k>", "<unk>"}}) {
    EXPECT_EQ(strip_unk_markers(c.in), c.out) << c.in;
  }
}

TEST(TokenText, TokensToWords) {
  const Vocabulary v = vocab_from({{1, kVocabMark + "a"}, {2, "b"}});
  // Given out of frame order on purpose: the words come back sorted as frames -3, 0, 1, 5.
  const std::vector<TokenRecord> tokens{vocab_tok(2, 5, 1, 0.5F), vocab_tok(1, 0, 1), vocab_tok(9, 1, 0),
                                        vocab_tok(1, -3, 2)};
  const auto words = tokens_to_words(tokens, v);
  ASSERT_EQ(words.size(), 4U);
  EXPECT_EQ(words[0].text, " a");  // frame -3
  EXPECT_DOUBLE_EQ(words[0].start, 0.0);
  // Starts are one frame early and not below zero, at 0.08 s a frame: frame 5 gives 4 * 0.08 =
  // 0.32. The end counts from the clamped start, so frame -3 with duration 2 ends at 0 + 0.16.
  EXPECT_DOUBLE_EQ(words[0].end, 0.16);
  EXPECT_DOUBLE_EQ(words[1].start, 0.0);  // frame 0
  EXPECT_EQ(words[2].text, "token_9");    // frame 1, duration 0: ends at the next start
  EXPECT_DOUBLE_EQ(words[2].start, 0.0);
  EXPECT_DOUBLE_EQ(words[2].end, 0.32);
  EXPECT_DOUBLE_EQ(words[3].start, 0.32);  // frame 5
  EXPECT_EQ(words[3].token, 2U);
  EXPECT_FLOAT_EQ(words[3].confidence, 0.5F);

  const auto gap = tokens_to_words(std::vector<TokenRecord>{vocab_tok(1, 3, 0), vocab_tok(2, 10, 1)}, v);
  // Zero duration stretches to the next start, (10 - 1) * 0.08 = 0.72.
  EXPECT_NEAR(gap[0].end, 0.72, 1e-12);
  const auto last = tokens_to_words(std::vector<TokenRecord>{vocab_tok(1, 3, 0)}, v);
  // With no next word, zero duration counts as one frame: 0.16 + 0.08 = 0.24.
  EXPECT_NEAR(last[0].end, 0.24, 1e-12);
  EXPECT_EQ(tokens[0].frame, 5);  // the caller's list is untouched
}

TEST(TokenText, DropBracketedWords) {
  std::vector<Word> words;
  // A word goes only if, spaces aside, it both opens with "<" and closes with ">"; "<>" is the
  // shortest such word, and a lone bracket stays.
  for (const char* t : {" <unk>", " ", "<>", "<", ">", "a<b>", "<b>c", " <x> "}) {
    words.push_back(Word{t, 0, 0, 0, 0});
  }
  std::vector<std::string> kept;
  for (const Word& w : drop_bracketed_words(words)) {
    kept.push_back(w.text);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{" ", "<", ">", "a<b>", "<b>c"}));
}

}  // namespace
}  // namespace sorvel
