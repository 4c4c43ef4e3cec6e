/*
 * Applies a rename rule to a declared name, gives the rule's own name, and cuts a source position
 * down to a path under the source root.
 */
#include "boundary/declare.hpp"

#include "strings/ascii.hpp"

namespace nuvek::boundary {

std::string_view rule_name(RenameRule rule) {
  switch (rule) {
    case RenameRule::CamelCase: return "camelCase";
    case RenameRule::SnakeCase: return "snake_case";
    case RenameRule::None: break;
  }
  return "";
}

std::string wire_name(std::string_view declared, RenameRule rule) {
  std::string out;
  out.reserve(declared.size() + 4);
  switch (rule) {
    case RenameRule::None: return std::string(declared);
    // Underscores vanish and raise the next character, so `a__b` gives "aB", `_id` gives "Id" and
    // a trailing underscore is lost.
    case RenameRule::CamelCase: {
      bool upper_next = false;
      for (char c : declared) {
        if (c == '_') {
          upper_next = true;
          continue;
        }
        out += upper_next ? strings::ascii_upper(c) : c;
        upper_next = false;
      }
      return out;
    }
    case RenameRule::SnakeCase:
      // Every capital opens a word, so `IOError` gives "i_o_error"; the first character gets no
      // underscore before it.
      for (char c : declared) {
        if (c >= 'A' && c <= 'Z') {
          if (!out.empty()) out += '_';
          out += strings::ascii_lower(c);
        } else {
          out += c;
        }
      }
      return out;
  }
  return out;
}

SourceLocation source_location_of(const std::source_location& where) {
  // The last "/src/" counts: "/w/src/lib/src/a.hpp" becomes "src/a.hpp". A path without it stays
  // whole.
  std::string_view file = where.file_name();
  // The build compiles by absolute path; the catalogue names the file from the source root.
  if (auto at = file.rfind("/src/"); at != std::string_view::npos) file.remove_prefix(at + 1);
  return SourceLocation{std::string(file), static_cast<uint32_t>(where.line()), static_cast<uint32_t>(where.column())};
}

}  // namespace nuvek::boundary
