// Built-in filler tables and their compiled patterns (private to src/text; tests may look inside).
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/regex_internal.hpp"
#include "text/text.hpp"

namespace nuvek::text {

struct FillerTable {
  std::string_view code;
  std::vector<std::string_view> words;    // stored order
  std::vector<std::string_view> phrases;  // may be empty
  bool collapse_repeats = false;
};

struct CompiledPatterns {
  Regex between;
  Regex at_start;
  Regex at_end;
  Regex whole;
  std::optional<Regex> phrase;
};

using FillerPatternMap = std::map<std::string, CompiledPatterns, std::less<>>;

// The table whose code equals `code` exactly (two lower-case bytes), or nothing.
const FillerTable* filler_table_for_language(std::string_view code);

// All fifteen tables, in the order the patterns are built.
const std::vector<FillerTable>& filler_tables();

// Builds the pattern map; stops the process when a built-in pattern does not compile.
FillerPatternMap compile_filler_patterns();

// The process-wide map, built once on first use.
const FillerPatternMap& filler_patterns();

// The pattern texts of one table, exposed so tests can check how they are assembled.
struct FillerPatternSources {
  std::string between, at_start, at_end, whole;
  std::optional<std::string> phrase;
};
FillerPatternSources filler_pattern_sources(const FillerTable& table);

// Words sorted longest first by grapheme clusters (stable) and escaped, joined with "|".
std::string filler_alternation(const std::vector<std::string_view>& words);

// Escapes the pattern metacharacters "#$()*+.?[\]^{|}" with a backslash.
std::string escape_pattern(std::string_view literal);

}  // namespace nuvek::text
