/*
 * Matches a whole utterance against snippet names by comparing normalised keys, so case,
 * surrounding white space and trailing marks make no difference.
 */
#include <string_view>

#include "text/text.hpp"
#include "strings/white_space.hpp"
#include "text/unicode_internal.hpp"

namespace nuvek::text {

namespace {

// Trailing marks a spoken snippet name may carry: "!", ",", ".", ":", ";", "?" and the ellipsis "…".
std::string_view strip_trailing_marks(std::string_view s) {
  for (;;) {
    if (!s.empty() && std::string_view("!,.:;?").find(s.back()) != std::string_view::npos) {
      s.remove_suffix(1);
    } else if (s.ends_with("…")) {
      s.remove_suffix(std::string_view("…").size());
    } else {
      return s;
    }
  }
}

}  // namespace

std::string normalize_snippet_key(std::string_view s) {
  // The inner trim uncovers marks that white space follows, the outer one drops the space left
  // before them: " Hi ! " becomes "Hi !", "Hi " and then "hi".
  return uni::to_lower(strings::trim_white_space(strip_trailing_marks(strings::trim_white_space(s))));
}

std::optional<std::string> expand_snippets(std::string_view text, const TextPairs& snippets) {
  const std::string key = normalize_snippet_key(text);
  // A text of blanks or marks alone would otherwise match a name such as "?".
  if (key.empty()) return std::nullopt;
  for (const auto& [name, content] : snippets) {
    if (name.empty()) continue;
    if (normalize_snippet_key(name) == key) return content;
  }
  return std::nullopt;
}

}  // namespace nuvek::text
