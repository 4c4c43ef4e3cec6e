#pragma once
// The engine's languages and their two-letter codes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sorvel {

enum class EngineLanguage : std::uint8_t {
  En = 0,
  Uk = 1,
  Es = 2,
  Fr = 3,
  De = 4,
  It = 5,
  Pt = 6,
  Pl = 7,
  Ru = 8,
  Cs = 9,
  Sk = 10,
  Sl = 11,
  Hr = 12,
  Bg = 13,
  Ro = 14,
};
inline constexpr std::size_t kLanguageCount = 15;
/// "No language" where a byte holds the language.
inline constexpr std::uint8_t kNoLanguageByte = 255;

/// Exactly one of the 15 two-letter lower-case codes; anything else is no language.
std::optional<EngineLanguage> parse_language_code(std::string_view code);
std::string_view language_code(EngineLanguage language);

}  // namespace sorvel
