/*
 * Checks how text is tied to a language: codes parse to an engine language, a token's text is
 * tested against a script, and a decoded token that does not suit the language is swapped for a
 * better candidate. The swap tests share one sparse vocabulary and hand over a token with its
 * probability, which are rewritten in place, plus candidate ids and their logits. Script mismatch
 * is judged first, under a probability threshold; the French suppression then applies whatever the
 * probability is.
 */
#include "sorvel/language.hpp"
#include "script_filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace sorvel {
namespace {

// U+2581 in UTF-8. Put in front of a text it must not affect the script test, so on its own it
// matches both scripts.
const std::string kMark = "\xE2\x96\x81";

// Ids that are not in the map stay nullopt, which is how a token without text is made. Ids must be
// below 8192, since the indexing is unchecked.
Vocabulary vocab_of(const std::map<std::uint32_t, std::string>& texts) {
  std::vector<std::optional<std::string>> entries(8192);
  for (const auto& [id, text] : texts) {
    entries[id] = text;
  }
  return Vocabulary(std::move(entries));
}

TEST(LanguageCode, ExactLowerCaseCodesOnly) {
  EXPECT_EQ(parse_language_code("en"), EngineLanguage::En);
  EXPECT_EQ(parse_language_code("fr"), EngineLanguage::Fr);
  EXPECT_EQ(parse_language_code("ro"), EngineLanguage::Ro);
  EXPECT_EQ(parse_language_code("uk"), EngineLanguage::Uk);
  EXPECT_EQ(parse_language_code("bg"), EngineLanguage::Bg);
  for (const char* bad : {"EN", "eng", "e", "", "zz", "en "}) {
    EXPECT_EQ(parse_language_code(bad), std::nullopt) << bad;
  }
  // The round trip casts plain indices, so the enumerators must run from 0 to kLanguageCount - 1
  // without gaps.
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    const auto lang = static_cast<EngineLanguage>(i);
    EXPECT_EQ(parse_language_code(language_code(lang)), lang);
  }
  EXPECT_EQ(language_script(EngineLanguage::Ru), Script::Cyrillic);
  EXPECT_EQ(language_script(EngineLanguage::Pl), Script::Latin);
}

TEST(ScriptTest, CharacterRanges) {
  struct Case {
    std::string text;
    bool latin, cyrillic;
  };
  // The two answers are independent: neutral text such as digits fits both scripts, while one
  // foreign character or a control character rules a script out. The literal with the Latin letter
  // is split because a hex escape takes all hex digits that follow, so \xBFa would be read as one
  // escape.
  const std::vector<Case> cases{
      {"", true, true},
      {kMark, true, true},
      {kMark + "hello", true, false},
      {"123,.!", true, true},
      {kMark + "\xD0\xBF\xD1\x80\xD0\xB8", false, true},  // при
      {"\xD0\xBF"
       "a",
       false, false},                      // Cyrillic with a Latin letter
      {"\xC3\xA9t\xC3\xA9", true, false},  // été
      {"\xC5\x82\xC4\x85", true, false},   // łą
      {"\xE1\xBA\xA1", true, false},       // U+1EA1
      {"a\xCC\x81", true, false},          // combining acute
      {"\x01", false, false},              // control
      {"\xC2\x85", false, false},          // C1 control
      {"\xE4\xB8\xAD", false, false},      // CJK
      {kMark + "\xD1\x97"
               "!",
       false, true},  // ї!
  };
  for (const Case& c : cases) {
    EXPECT_EQ(token_matches_script(c.text, Script::Latin), c.latin) << c.text;
    EXPECT_EQ(token_matches_script(c.text, Script::Cyrillic), c.cyrillic) << c.text;
  }
}

// Token texts for the filter tables.
constexpr std::uint32_t kLatin = 10, kLatin2 = 11, kCyr = 20, kCyr2 = 21, kDigits = 30, kNoText = 40;
// 506 and 547 have Latin text, yet the French rows expect them to be replaced or passed over, so
// the script test alone cannot explain those rows. kNoText is left out on purpose and has no text.
const Vocabulary& language_vocab() {
  static const Vocabulary v = vocab_of({{kLatin, kMark + "cat"},
                                        {kLatin2, "dog"},
                                        {kCyr, kMark + "\xD0\xBA\xD0\xBE\xD1\x82"},
                                        {kCyr2, "\xD0\xBF\xD1\x81"},
                                        {kDigits, "12."},
                                        {506, kMark + "le"},
                                        {547, "de"}});
  return v;
}

struct FixCase {
  std::string name;
  std::optional<EngineLanguage> language;
  std::uint32_t token;
  float prob;
  std::vector<std::uint32_t> ids;
  std::vector<float> logits;
  std::uint32_t want_token;
  float want_prob;  // NaN: any value below 1 (computed)
};

class FixToken : public ::testing::TestWithParam<FixCase> {};

TEST_P(FixToken, Table) {
  const FixCase& c = GetParam();
  std::uint32_t token = c.token;
  float prob = c.prob;
  // 0.8 is the threshold for the script check and is exclusive: a Latin token under Russian is
  // replaced at 0.5 but kept at exactly 0.8.
  fix_token(token, prob, c.ids, c.logits, c.language, language_vocab(), kBlankId, 0.8F);
  EXPECT_EQ(token, c.want_token);
  if (std::isnan(c.want_prob)) {
    EXPECT_GE(prob, 0.0F);
    EXPECT_LT(prob, 1.0F);
  } else {
    EXPECT_NEAR(prob, c.want_prob, 1e-6);
  }
}

const float kSoftmaxOf2 = 1.0F / (1.0F + std::exp(-1.0F));  // chosen logit 1 against 0
const float kAny = std::nanf("");

// In "french_repick_then_suppress" the Cyrillic token at 0.1 is first swapped for 547, which comes
// first among equal logits; 547 is itself suppressed, so the second stage moves on to kLatin2. In
// "shorter_logits_bound_candidates" one logit for two ids leaves kLatin out of reach, and the
// token stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, FixToken,
    ::testing::Values(
        FixCase{"no_language", std::nullopt, kCyr, 0.1F, {kLatin}, {5}, kCyr, 0.1F},
        FixCase{
            "russian_latin_low_prob", EngineLanguage::Ru, kLatin, 0.5F, {kLatin2, kCyr2, kCyr}, {3, 0, 1}, kCyr, NAN},
        FixCase{"russian_latin_at_threshold", EngineLanguage::Ru, kLatin, 0.8F, {kCyr}, {3}, kLatin, 0.8F},
        FixCase{"english_digits_match", EngineLanguage::En, kDigits, 0.1F, {kLatin}, {3}, kDigits, 0.1F},
        FixCase{
            "english_cyrillic_replaced", EngineLanguage::En, kCyr, 0.3F, {kCyr2, kLatin}, {0, 1}, kLatin, kSoftmaxOf2},
        FixCase{
            "no_candidate_keeps_token", EngineLanguage::En, kCyr, 0.3F, {kCyr2, kNoText, 9000}, {5, 6, 7}, kCyr, 0.3F},
        FixCase{"empty_top_k", EngineLanguage::En, kCyr, 0.3F, {}, {}, kCyr, 0.3F},
        FixCase{"blank_untouched", EngineLanguage::En, kBlankId, 0.1F, {kLatin}, {1}, kBlankId, 0.1F},
        FixCase{"no_text_untouched", EngineLanguage::En, kNoText, 0.1F, {kLatin}, {1}, kNoText, 0.1F},
        FixCase{"equal_logits_first_wins", EngineLanguage::En, kCyr, 0.1F, {kLatin2, kLatin}, {2, 2}, kLatin2, 0.5F},
        FixCase{"ukrainian_latin_letter_fails", EngineLanguage::Uk, kLatin2, 0.2F, {kCyr2}, {0}, kCyr2, 1.0F},
        FixCase{"french_suppressed_high_prob",
                EngineLanguage::Fr,
                506,
                0.99F,
                {506, kBlankId, kLatin},
                {9, 9, 1},
                kLatin,
                NAN},
        FixCase{"french_no_candidate_keeps",
                EngineLanguage::Fr,
                506,
                0.99F,
                {506, 547, kBlankId, kCyr},
                {1, 2, 3, 4},
                506,
                0.99F},
        FixCase{"french_other_token_untouched", EngineLanguage::Fr, kLatin, 0.1F, {kLatin2}, {5}, kLatin, 0.1F},
        FixCase{"french_repick_then_suppress", EngineLanguage::Fr, kCyr, 0.1F, {547, kLatin2}, {4, 4}, kLatin2, NAN},
        FixCase{"shorter_logits_bound_candidates", EngineLanguage::En, kCyr, 0.1F, {kCyr2, kLatin}, {1}, kCyr, 0.1F}),
    [](const auto& info) { return info.param.name; });

TEST(FixToken, SuppressionUsesTheWholeLogitListForItsSoftmax) {
  // ids shorter than logits: candidates come from the first n, the softmax from every logit.
  std::uint32_t token = 506;
  float prob = 1.0F;
  const std::vector<std::uint32_t> ids{kLatin};
  const std::vector<float> logits{0.0F, 0.0F, 0.0F, 0.0F};
  suppress_filtered_token(token, prob, ids, logits, language_vocab(), kBlankId);
  EXPECT_EQ(token, kLatin);
  // Four equal logits give 1/4. A softmax over the single candidate would give 1.
  EXPECT_FLOAT_EQ(prob, 0.25F);
}

TEST(FixToken, NonFiniteLogitsNeverGiveANonFiniteProbability) {
  const float inf = std::numeric_limits<float>::infinity();
  std::uint32_t token = 506;
  float prob = 1.0F;
  const std::vector<std::uint32_t> ids{kLatin, kLatin2};
  const std::vector<float> logits{inf, inf};
  // The probability of 1 keeps the script check out, so the change comes from the French
  // suppression. Infinite logits would turn a plain softmax into NaN; the result must be 0
  // instead, and the first of the equal candidates wins.
  fix_token(token, prob, ids, logits, EngineLanguage::Fr, language_vocab(), kBlankId, 0.8F);
  EXPECT_EQ(token, kLatin);
  EXPECT_EQ(prob, 0.0F);

  auto picked = repick_by_script(ids, logits, language_vocab(), Script::Latin);
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(picked->prob, 0.0F);  // the largest logit is not finite
}

TEST(FixToken, RepickNeverReturnsIdsOutsideTheVocabulary) {
  const std::vector<std::uint32_t> ids{kBlankId, 9000, kLatin};
  const std::vector<float> logits{10, 10, 0};
  auto picked = repick_by_script(ids, logits, language_vocab(), Script::Latin);
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(picked->token, kLatin);
  // Ids that cannot be picked still weigh in the softmax: e^0 / (2 e^10 + e^0), about 2.3e-5, not
  // 1.
  EXPECT_NEAR(picked->prob, std::exp(-10.0F) / (2 + std::exp(-10.0F)), 1e-9);
}

}  // namespace
}  // namespace sorvel
