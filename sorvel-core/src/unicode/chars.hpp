#pragma once
// Character properties for the token-text rules of merging and seam repair (backed by ICU).

#include <string>
#include <string_view>

namespace sorvel::unicode {

/// General categories Pc, Pd, Ps, Pe, Pi, Pf, Po, Sm, Sc, Sk, So (U+2581 is So).
bool is_punct_or_symbol(char32_t c);
/// General categories Pc, Pd, Ps, Pe, Pi, Pf, Po.
bool is_punctuation(char32_t c);
/// General category Zs.
bool is_space_separator(char32_t c);
/// The Alphabetic property.
bool is_alphabetic(char32_t c);

/// Every character replaced by its full lower-case mapping (one character may give several), without context
/// rules.
std::string to_lower(std::string_view text);

/// True when the text is not empty and every character is punctuation or a symbol.
bool all_punct_or_symbol(std::string_view text);

}  // namespace sorvel::unicode
