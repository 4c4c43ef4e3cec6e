// The dictation and translation languages. The order of the values is part of the contract: stored workflows,
// the code table and listings all rely on it ("auto" first, "hebrew" last).
#pragma once

#include "boundary/declare.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nuvek::domain {

enum class Language : uint8_t {
  Auto,
  English,
  Ukrainian,
  Spanish,
  French,
  German,
  Italian,
  Portuguese,
  Dutch,
  Polish,
  Russian,
  Czech,
  Slovak,
  Slovenian,
  Croatian,
  Bulgarian,
  Romanian,
  Hungarian,
  Greek,
  Finnish,
  Swedish,
  Danish,
  Estonian,
  Latvian,
  Lithuanian,
  Maltese,
  Japanese,
  Chinese,
  Korean,
  Arabic,
  Turkish,
  Hindi,
  Vietnamese,
  Thai,
  Indonesian,
  Norwegian,
  Hebrew,
};

inline constexpr size_t kLanguageCount = 37;

namespace detail {
struct LanguageRow {
  std::string_view declared;
  std::string_view wire;
  std::string_view code;  // empty only for Auto
};
inline constexpr std::array<LanguageRow, kLanguageCount> kLanguageRows{{
    {"Auto", "auto", ""},
    {"English", "english", "en"},
    {"Ukrainian", "ukrainian", "uk"},
    {"Spanish", "spanish", "es"},
    {"French", "french", "fr"},
    {"German", "german", "de"},
    {"Italian", "italian", "it"},
    {"Portuguese", "portuguese", "pt"},
    {"Dutch", "dutch", "nl"},
    {"Polish", "polish", "pl"},
    {"Russian", "russian", "ru"},
    {"Czech", "czech", "cs"},
    {"Slovak", "slovak", "sk"},
    {"Slovenian", "slovenian", "sl"},
    {"Croatian", "croatian", "hr"},
    {"Bulgarian", "bulgarian", "bg"},
    {"Romanian", "romanian", "ro"},
    {"Hungarian", "hungarian", "hu"},
    {"Greek", "greek", "el"},
    {"Finnish", "finnish", "fi"},
    {"Swedish", "swedish", "sv"},
    {"Danish", "danish", "da"},
    {"Estonian", "estonian", "et"},
    {"Latvian", "latvian", "lv"},
    {"Lithuanian", "lithuanian", "lt"},
    {"Maltese", "maltese", "mt"},
    {"Japanese", "japanese", "ja"},
    {"Chinese", "chinese", "zh"},
    {"Korean", "korean", "ko"},
    {"Arabic", "arabic", "ar"},
    {"Turkish", "turkish", "tr"},
    {"Hindi", "hindi", "hi"},
    {"Vietnamese", "vietnamese", "vi"},
    {"Thai", "thai", "th"},
    {"Indonesian", "indonesian", "id"},
    {"Norwegian", "norwegian", "no"},
    {"Hebrew", "hebrew", "he"},
}};
}  // namespace detail

// Every value, in declaration order.
inline constexpr std::array<Language, kLanguageCount> kAllLanguages = [] {
  std::array<Language, kLanguageCount> all{};
  for (size_t i = 0; i < kLanguageCount; ++i) all[i] = static_cast<Language>(i);
  return all;
}();

// The JSON and display text: the lowercase English name ("auto", "english", …).
constexpr std::string_view wire_name(Language language) {
  return detail::kLanguageRows[static_cast<size_t>(language)].wire;
}

// The ISO 639-1 code ("en", "el", "no", …), nothing for Auto. A view of a constant: never allocates.
constexpr std::optional<std::string_view> language_code(Language language) {
  auto code = detail::kLanguageRows[static_cast<size_t>(language)].code;
  if (code.empty()) return std::nullopt;
  return code;
}

// Exact, case-sensitive match of the wire name.
std::optional<Language> language_from_wire(std::string_view text);

// The boundary's declaration: no rule of its own, each variant renamed to its wire name.
inline auto declaration(boundary::Tag<Language>) {
  std::array<boundary::VariantCase<Language>, kLanguageCount> variants{};
  for (size_t i = 0; i < kLanguageCount; ++i) {
    variants[i].name = detail::kLanguageRows[i].declared;
    variants[i].rename = detail::kLanguageRows[i].wire;
  }
  return boundary::enumeration<Language>("Language", "nuvek_core::workflows::domain", variants,
                                         {.documentation = " The text value of each variant is its raw value."});
}

// Matches a wire name to the language's index (0..36), or the unknown-variant message.
std::expected<size_t, std::string> language_variant(std::string_view name);

// The JSON form: the wire name as a JSON text. Reading also accepts an object whose single member names the
// value and holds null. Failures carry the reader's message ("unknown variant `x`, expected one of …").
nlohmann::json language_to_json(Language language);
std::expected<Language, std::string> language_from_json(const nlohmann::json& value);

// What a recogniser is told to expect: "auto" with no list for automatic detection, otherwise the two-letter
// code and a list holding that one code.
struct LanguageHint {
  std::string main_language = "auto";
  std::vector<std::string> languages;
  bool operator==(const LanguageHint&) const = default;
};
LanguageHint language_hint(Language language);

}  // namespace nuvek::domain
