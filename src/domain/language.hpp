// The dictation and translation languages. The order of the values is part of the contract: stored workflows,
// the code table and listings all rely on it ("auto" first, "hebrew" last).
#pragma once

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
  std::string_view wire;
  std::string_view code;  // empty only for Auto
};
inline constexpr std::array<LanguageRow, kLanguageCount> kLanguageRows{{
    {"auto", ""},         {"english", "en"},   {"ukrainian", "uk"},  {"spanish", "es"},    {"french", "fr"},
    {"german", "de"},     {"italian", "it"},   {"portuguese", "pt"}, {"dutch", "nl"},      {"polish", "pl"},
    {"russian", "ru"},    {"czech", "cs"},     {"slovak", "sk"},     {"slovenian", "sl"},  {"croatian", "hr"},
    {"bulgarian", "bg"},  {"romanian", "ro"},  {"hungarian", "hu"},  {"greek", "el"},      {"finnish", "fi"},
    {"swedish", "sv"},    {"danish", "da"},    {"estonian", "et"},   {"latvian", "lv"},    {"lithuanian", "lt"},
    {"maltese", "mt"},    {"japanese", "ja"},  {"chinese", "zh"},    {"korean", "ko"},     {"arabic", "ar"},
    {"turkish", "tr"},    {"hindi", "hi"},     {"vietnamese", "vi"}, {"thai", "th"},       {"indonesian", "id"},
    {"norwegian", "no"},  {"hebrew", "he"},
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
