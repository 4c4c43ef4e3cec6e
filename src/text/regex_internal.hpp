// A compiled PCRE2 pattern in UTF + UCP mode, JIT-compiled where the platform allows (private to src/text).
// A compiled pattern is immutable and may be used from several threads at once; match data is per thread.
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace nuvek::text {

struct RegexError {
  int code = 0;  // PCRE2's error code
  std::string message() const;
};

class Regex {
 public:
  // Compiles `pattern` (UTF-8); nothing when it does not compile.
  static std::optional<Regex> compile(std::string_view pattern);

  // Every match of the subject, left to right, without overlap; `on_match(start, end)` gets byte offsets.
  // A subject that is not valid UTF-8 is reported as an error before any match; a caller that has checked it
  // already passes `known_valid` to skip the check.
  std::expected<void, RegexError> for_each_match(std::string_view subject,
                                                 const std::function<void(std::size_t, std::size_t)>& on_match,
                                                 bool known_valid = false) const;

  // Replaces every match. With `expand` set, "$1" (and "${1}") in the replacement stand for a capture group;
  // otherwise the replacement is literal.
  std::expected<std::string, RegexError> replace_all(std::string_view subject, std::string_view replacement,
                                                     bool expand = false) const;

 private:
  explicit Regex(std::shared_ptr<pcre2_real_code_8> code) : code_(std::move(code)) {}
  std::shared_ptr<pcre2_real_code_8> code_;
};

}  // namespace nuvek::text
