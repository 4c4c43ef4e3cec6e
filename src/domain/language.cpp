#include "domain/language.hpp"

#include <nlohmann/json.hpp>

namespace nuvek::domain {

namespace {

std::string expected_list() {
  std::string out = "one of ";
  for (size_t i = 0; i < kLanguageCount; ++i) {
    if (i) out += ", ";
    out += '`';
    out += detail::kLanguageRows[i].wire;
    out += '`';
  }
  return out;
}

std::string unknown_variant(std::string_view name) {
  return "unknown variant `" + std::string(name) + "`, expected " + expected_list();
}

}  // namespace

std::optional<Language> language_from_wire(std::string_view text) {
  for (size_t i = 0; i < kLanguageCount; ++i)
    if (detail::kLanguageRows[i].wire == text) return static_cast<Language>(i);
  return std::nullopt;
}

nlohmann::json language_to_json(Language language) { return std::string(wire_name(language)); }

std::expected<Language, std::string> language_from_json(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto l = language_from_wire(text)) return *l;
    return std::unexpected(unknown_variant(text));
  }
  if (value.is_object()) {
    if (value.size() != 1) return std::unexpected("invalid length " + std::to_string(value.size()) +
                                                  ", expected map with a single key");
    auto it = value.begin();
    auto l = language_from_wire(it.key());
    if (!l) return std::unexpected(unknown_variant(it.key()));
    if (!it.value().is_null())
      return std::unexpected(std::string("invalid type: ") + it.value().type_name() + ", expected unit variant");
    return *l;
  }
  return std::unexpected(std::string("invalid type: ") + value.type_name() + ", expected a language name");
}

LanguageHint language_hint(Language language) {
  auto code = language_code(language);
  if (!code) return LanguageHint{};
  return LanguageHint{std::string(*code), {std::string(*code)}};
}

}  // namespace nuvek::domain
