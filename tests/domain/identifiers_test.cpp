// Language codes and provider identifiers as every later subsystem relies on them.
#include "domain/language.hpp"
#include "domain/provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace nuvek::domain {
namespace {

using ::testing::StartsWith;

// A few codes are pinned by value, then the loop checks the whole set: two lowercase letters each,
// and no code shared by two languages.
TEST(LanguageTest, CodeTableFollowsIso6391) {
  EXPECT_EQ(language_code(Language::Auto), std::nullopt);
  EXPECT_EQ(language_code(Language::English), "en");
  EXPECT_EQ(language_code(Language::Norwegian), "no");
  EXPECT_EQ(language_code(Language::Hebrew), "he");
  EXPECT_EQ(language_code(Language::Chinese), "zh");
  EXPECT_EQ(language_code(Language::Greek), "el");
  EXPECT_EQ(language_code(Language::Ukrainian), "uk");
  EXPECT_EQ(language_code(Language::Maltese), "mt");

  std::set<std::string_view> codes;
  for (Language l : kAllLanguages) {
    // Auto has no code, so it is left out; the 37 entries leave the 36 codes counted below.
    if (l == Language::Auto) continue;
    auto code = language_code(l);
    ASSERT_TRUE(code.has_value()) << wire_name(l);
    EXPECT_EQ(code->size(), 2u) << wire_name(l);
    for (char c : *code) EXPECT_TRUE(c >= 'a' && c <= 'z') << wire_name(l);
    EXPECT_TRUE(codes.insert(*code).second) << "shared code " << *code;
  }
  EXPECT_EQ(codes.size(), 36u);
}

TEST(LanguageTest, OrderAndWireNames) {
  ASSERT_EQ(kAllLanguages.size(), 37u);
  EXPECT_EQ(wire_name(kAllLanguages.front()), "auto");
  EXPECT_EQ(wire_name(kAllLanguages.back()), "hebrew");
  // The numeric values are pinned as well as the order: a language added before Thai shifts its 33
  // and fails here, while one added at the end fails the count and the last name.
  EXPECT_EQ(static_cast<int>(Language::Russian), static_cast<int>(Language::Polish) + 1);
  EXPECT_EQ(static_cast<int>(Language::Czech), static_cast<int>(Language::Russian) + 1);
  EXPECT_EQ(static_cast<int>(Language::Thai), 33);
  EXPECT_EQ(static_cast<int>(Language::Indonesian), 34);
  for (Language l : kAllLanguages) EXPECT_EQ(language_from_wire(wire_name(l)), l);
  // Wire names are matched by case: "english" is one, "English" is not.
  EXPECT_EQ(language_from_wire("English"), std::nullopt);
}

TEST(LanguageTest, JsonForm) {
  EXPECT_EQ(language_to_json(Language::Slovenian), "slovenian");
  EXPECT_EQ(language_from_json("english"), Language::English);
  // A name may also come as the single key of an object whose value is null; with another value,
  // such as the 1 below, it is refused.
  EXPECT_EQ(language_from_json(nlohmann::json::parse(R"({"thai":null})")), Language::Thai);
  auto bad = language_from_json("English");
  ASSERT_FALSE(bad.has_value());
  // The error repeats the refused text and lists the names in their declared order, so adding a
  // language can change it.
  EXPECT_THAT(bad.error(), StartsWith("unknown variant `English`, expected one of `auto`, `english`, `ukrainian`"));
  EXPECT_THAT(bad.error(), ::testing::EndsWith("`norwegian`, `hebrew`"));
  EXPECT_FALSE(language_from_json(3).has_value());
  EXPECT_FALSE(language_from_json(nlohmann::json::parse(R"({"thai":1})")).has_value());
}

TEST(LanguageTest, Hint) {
  // Auto gives the word auto and an empty list; a chosen language gives its code both alone and as
  // the list's one element.
  EXPECT_EQ(language_hint(Language::Auto), (LanguageHint{"auto", {}}));
  EXPECT_EQ(language_hint(Language::Hebrew), (LanguageHint{"he", {"he"}}));
}

TEST(ProviderTest, KeysLabelsAndLogNames) {
  struct Row {
    ProviderKind kind;
    const char* key;
    const char* label;
  };
  // The bytes C2 B7 are the middle dot in UTF-8. NuvekParakeet's key has no nuvek prefix although
  // its label has one, so keys cannot be derived from labels.
  for (const Row& r : {Row{ProviderKind::AppleFoundation, "apple.foundation", "Apple Foundation"},
                       Row{ProviderKind::LocalQwen3ASR, "local.qwen3-asr", "Local Qwen3 ASR"},
                       Row{ProviderKind::NuvekCloud, "nuvek.cloud", "Nuvek Cloud"},
                       Row{ProviderKind::NuvekElevenLabs, "nuvek.elevenlabs", "Nuvek \xC2\xB7 ElevenLabs"},
                       Row{ProviderKind::NuvekParakeet, "parakeet", "Nuvek \xC2\xB7 Parakeet"},
                       Row{ProviderKind::OpenAI, "openai", "OpenAI (BYOK)"},
                       Row{ProviderKind::Deepgram, "deepgram", "Deepgram (BYOK)"},
                       Row{ProviderKind::ElevenLabs, "elevenlabs", "ElevenLabs (BYOK)"}}) {
    EXPECT_EQ(stable_key(r.kind), r.key);
    EXPECT_EQ(display_label(r.kind), r.label);
  }
  EXPECT_EQ(log_name(ProviderKind::Deepgram), "Deepgram");
  EXPECT_EQ(variant_name(ProviderKind::LocalEuroLLM), "LocalEuroLLM");

  auto custom = ProviderId::custom("https://llm.example/v1/");
  // The address is kept in the key as given, so two that differ only in the closing slash are two
  // providers.
  EXPECT_EQ(stable_key(custom), "custom:https://llm.example/v1/");
  EXPECT_NE(stable_key(custom), stable_key(ProviderId::custom("https://llm.example/v1")));
  EXPECT_EQ(display_label(custom), "Custom: https://llm.example/v1/");
  // The log form quotes the address and escapes quotes, backslashes and line breaks, so it stays
  // on one line.
  EXPECT_EQ(log_name(ProviderId::custom("http://a/\"x\"\\\n")), R"(CustomOpenAICompat("http://a/\"x\"\\\n"))");
}

TEST(ProviderTest, JsonForm) {
  // Stops one short of the count: the last kind needs an address, which a bare kind cannot give,
  // and is checked on its own below.
  for (size_t i = 0; i + 1 < kProviderKindCount; ++i) {
    ProviderId p(static_cast<ProviderKind>(i));
    EXPECT_EQ(provider_from_json(provider_to_json(p)), p) << variant_name(p.kind());
  }
  auto custom = ProviderId::custom("https://llm.example");
  EXPECT_EQ(provider_to_json(custom), nlohmann::json::parse(R"({"CustomOpenAICompat":"https://llm.example"})"));
  EXPECT_EQ(provider_from_json(provider_to_json(custom)), custom);

  // JSON uses the variant name. The stable key openai is a different form and is not read here.
  auto lower = provider_from_json("openai");
  ASSERT_FALSE(lower.has_value());
  EXPECT_THAT(lower.error(), StartsWith("unknown variant `openai`, expected one of `AppleFoundation`, "));
  EXPECT_THAT(lower.error(), ::testing::EndsWith("`ElevenLabs`, `CustomOpenAICompat`"));
  // The custom kind must come with its address, so neither the bare name nor a null value is read.
  EXPECT_FALSE(provider_from_json("CustomOpenAICompat").has_value());
  EXPECT_THAT(provider_from_json(nlohmann::json::object()).error(), ::testing::HasSubstr("map with a single key"));
  EXPECT_FALSE(provider_from_json(nlohmann::json::parse(R"({"OpenAI":null,"Google":null})")).has_value());
  EXPECT_EQ(provider_from_json(nlohmann::json::parse(R"({"OpenAI":null})")), ProviderId(ProviderKind::OpenAI));
  EXPECT_FALSE(provider_from_json(nlohmann::json::parse(R"({"CustomOpenAICompat":null})")).has_value());
  EXPECT_FALSE(provider_from_json(12).has_value());
}

}  // namespace
}  // namespace nuvek::domain
