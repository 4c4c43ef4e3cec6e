// Internals of exact dictionary replacement (private to src/text; tests may look inside).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/regex_internal.hpp"
#include "text/text.hpp"

namespace nuvek::text {

// "(?i)\b(?:alt1|alt2…)\b" with the alternatives longest first (code points, stable) and escaped; nothing for
// an entry without alternatives.
std::optional<std::string> entry_pattern(std::string_view entry_text);

// The compiled pattern of an entry text, shared through a process-wide cache keyed by the pattern text (the
// user's dictionary changes rarely, and compiling a thousand entries on every dictation would dominate its
// cost). Nothing when the pattern does not compile.
std::shared_ptr<const Regex> cached_entry_regex(const std::string& pattern);

// The exact stage alone: the replaced text and the output ranges of the inserted replacements.
struct ExactResult {
  std::string text;
  std::vector<ByteRange> protected_ranges;
};
ExactResult apply_exact_dictionary(std::string_view text, const TextPairs& dictionary);

}  // namespace nuvek::text
