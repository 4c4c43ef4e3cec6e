#include "text/regex_internal.hpp"

#include <pcre2.h>

#include <vector>

#include "strings/utf8.hpp"
#include "text/unicode_internal.hpp"

namespace nuvek::text {

namespace {

constexpr int kUtfInvalid = PCRE2_ERROR_UTF8_ERR1;

struct MatchData {
  pcre2_match_data* data = nullptr;
  MatchData() : data(pcre2_match_data_create(16, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

pcre2_match_data* thread_match_data() {
  thread_local MatchData md;
  return md.data;
}

// One match at or after `start`: the number of capture pairs set (at least 1) when found, 0 none, negative error.
int match_at(pcre2_code* code, std::string_view subject, std::size_t start, std::size_t& ms, std::size_t& me,
             PCRE2_SIZE** ovector_out) {
  pcre2_match_data* md = thread_match_data();
  if (md == nullptr) return PCRE2_ERROR_NOMEMORY;
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                             PCRE2_NO_UTF_CHECK, md, nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  if (rc < 0) return rc;
  // (rc == 0 is a match whose groups did not all fit; handled below.)
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  ms = ov[0];
  me = ov[1];
  if (ovector_out) *ovector_out = ov;
  // \K in a look-around can put the start after the end; none of our patterns do, but never loop on it.
  if (me < ms) return PCRE2_ERROR_BADOFFSET;
  // 0 means the ovector was too small to hold every group: all of its pairs are set.
  return rc == 0 ? static_cast<int>(pcre2_get_ovector_count(md)) : rc;
}

std::size_t next_char_end(std::string_view s, std::size_t i) {
  uni::next_code_point(s, i);
  return i;
}

}  // namespace

std::string RegexError::message() const {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "regular expression error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::optional<Regex> Regex::compile(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE err_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                                   &err, &err_offset, nullptr);
  if (code == nullptr) return std::nullopt;
  // Without JIT (an unsupported platform or no executable memory) the interpreter gives the same results.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return Regex(std::shared_ptr<pcre2_real_code_8>(code, [](pcre2_code* c) { pcre2_code_free(c); }));
}

std::expected<void, RegexError> Regex::for_each_match(std::string_view subject,
                                                      const std::function<void(std::size_t, std::size_t)>& on_match,
                                                      bool known_valid) const {
  if (!known_valid && !strings::valid_utf8(subject)) return std::unexpected(RegexError{kUtfInvalid});
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    std::size_t ms = 0, me = 0;
    const int rc = match_at(code_.get(), subject, pos, ms, me, nullptr);
    if (rc < 0) return std::unexpected(RegexError{rc});
    if (rc == 0) break;
    on_match(ms, me);
    if (me == ms) {
      if (me >= subject.size()) break;
      pos = next_char_end(subject, me);
    } else {
      pos = me;
    }
  }
  return {};
}

std::expected<std::string, RegexError> Regex::replace_all(std::string_view subject, std::string_view replacement,
                                                          bool expand) const {
  if (!strings::valid_utf8(subject)) return std::unexpected(RegexError{kUtfInvalid});
  std::string out;
  out.reserve(subject.size());
  std::size_t pos = 0;     // where the next search starts
  std::size_t copied = 0;  // subject copied up to here
  while (pos <= subject.size()) {
    std::size_t ms = 0, me = 0;
    PCRE2_SIZE* ov = nullptr;
    const int rc = match_at(code_.get(), subject, pos, ms, me, &ov);
    if (rc < 0) return std::unexpected(RegexError{rc});
    if (rc == 0) break;
    out.append(subject.substr(copied, ms - copied));
    if (!expand) {
      out.append(replacement);
    } else {
      const int groups = rc;  // capture pairs set in the ovector
      for (std::size_t i = 0; i < replacement.size(); ++i) {
        const char ch = replacement[i];
        if (ch != '$' || i + 1 >= replacement.size()) {
          out.push_back(ch);
          continue;
        }
        std::size_t j = i + 1;
        const bool braced = replacement[j] == '{';
        if (braced) ++j;
        std::size_t k = j;
        int n = 0;
        while (k < replacement.size() && replacement[k] >= '0' && replacement[k] <= '9' && k - j < 3) {
          n = n * 10 + (replacement[k] - '0');
          ++k;
        }
        if (k == j || (braced && (k >= replacement.size() || replacement[k] != '}'))) {
          if (replacement[i + 1] == '$') {
            out.push_back('$');
            ++i;
          } else {
            out.push_back(ch);
          }
          continue;
        }
        if (n < groups && ov[2 * n] != PCRE2_UNSET) out.append(subject.substr(ov[2 * n], ov[2 * n + 1] - ov[2 * n]));
        i = braced ? k : k - 1;
      }
    }
    copied = me;
    if (me == ms) {
      if (me >= subject.size()) break;
      const std::size_t next = next_char_end(subject, me);
      out.append(subject.substr(me, next - me));
      copied = next;
      pos = next;
    } else {
      pos = me;
    }
  }
  out.append(subject.substr(copied));
  return out;
}

}  // namespace nuvek::text
