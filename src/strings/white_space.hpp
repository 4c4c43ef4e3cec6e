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

}  // namespace nuvek::strings
