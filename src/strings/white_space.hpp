// The Unicode White_Space property, the one test of white space every area uses (the text stages, the dictation's
// word counts, key texts and hotkey bindings): a table of its code points, which have stayed the same since Unicode
// 6.3, and equal to ICU's u_isUWhiteSpace over every code point.
#pragma once

#include <string_view>

namespace nuvek::strings {

// One of the 25 code points with the White_Space property: the ASCII controls U+0009 to U+000D and the space,
// U+0085, the no-break spaces, the Ogham space mark, the typographic spaces U+2000 to U+200A, the line and
// paragraph separators, U+205F and the ideographic space.
bool is_white_space(char32_t c);

// True when the UTF-8 text is empty or only white space; an ill-formed byte is not white space.
bool is_blank(std::string_view text);

// The text without the white space at both ends, at its start or at its end. The text is read as `decode_utf8`
// reads it, one code point or one ill-formed byte at a time, and an ill-formed byte is not white space: it stays,
// and so does the white space beside it on its inner side.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// True when a code point of the text is white space.
bool contains_white_space(std::string_view text);

}  // namespace nuvek::strings
