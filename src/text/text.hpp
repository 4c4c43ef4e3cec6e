// The text pipeline between recognition and paste: filler cleaning, the user's dictionary, snippets and the
// finishing of the pasted text. Every function here is pure, total on any input (ill-formed UTF-8 included)
// and safe to call from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace nuvek::text {

// Removes hesitation words, filler phrases and tripled words from a recognised text, then tidies spacing and
// punctuation. `language` is a two-letter code (en, uk, es, pt, fr, de, it, cs, pl, tr, vi, ja, ko, zh, ar);
// any other value, or none, gives the text back byte for byte.
std::string clean_fillers(std::string_view text, std::optional<std::string_view> language);

}  // namespace nuvek::text
