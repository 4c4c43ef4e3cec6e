// ASCII case: only the letters A to Z and a to z change, whatever the process's locale (the desktop shell sets the
// user's, where C's tolower may map other bytes), and every other byte, UTF-8 included, stays as it is. For the
// names of protocols and formats (schemes, hosts, header names, level names, window classes) and for the ASCII
// fast paths of the text stages; Unicode case mapping is the text area's.
#pragma once

#include <string>
#include <string_view>

namespace nuvek::strings {

constexpr bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// Equal when the texts differ at most in the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

// Before `b` in byte order once ASCII letters are folded to lower case, as SQLite's NOCASE collation orders.
bool ascii_iless(std::string_view a, std::string_view b);

}  // namespace nuvek::strings
