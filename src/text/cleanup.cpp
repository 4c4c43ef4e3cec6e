/*
 * Runs a text through three steps in a fixed order, filler removal, dictionary replacement, then
 * snippet expansion, so each step works on what the one before it left.
 */
#include <string_view>

#include "text/text.hpp"

namespace nuvek::text {

std::string apply_text_cleanup(std::string_view text, const CleanupOptions& options, const TextPairs& dictionary,
                               const TextPairs& snippets) {
  std::optional<std::string_view> language;
  // An unset, empty or "auto" code leaves `language` unset, and clean_fillers then returns the
  // text as it is.
  if (const auto& code = options.language.get(); code && !code->empty() && *code != "auto") language = *code;
  std::string s = options.filler_cleanup_enabled ? clean_fillers(text, language) : std::string(text);
  if (!dictionary.empty()) s = apply_dictionary(s, dictionary, options.fuzzy_threshold, options.fuzzy_enabled);
  if (auto content = expand_snippets(s, snippets)) return std::move(*content);
  return s;
}

}  // namespace nuvek::text
