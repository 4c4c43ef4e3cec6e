#include "domain/language.hpp"

#include <nlohmann/json.hpp>

namespace nuvek::domain {

std::optional<Language> language_from_wire(std::string_view text) {
  for (size_t i = 0; i < kLanguageCount; ++i)
    if (detail::kLanguageRows[i].wire == text) return static_cast<Language>(i);
  return std::nullopt;
}

std::expected<size_t, std::string> language_variant(std::string_view name) {
  return boundary::Codec<Language>::variant_index(name);
}

nlohmann::json language_to_json(Language language) { return std::string(wire_name(language)); }

std::expected<Language, std::string> language_from_json(const nlohmann::json& value) {
  return boundary::read<Language>(boundary::Json(value));
}

LanguageHint language_hint(Language language) {
  auto code = language_code(language);
  if (!code) return LanguageHint{};
  return LanguageHint{std::string(*code), {std::string(*code)}};
}

}  // namespace nuvek::domain
