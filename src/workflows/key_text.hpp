// UTF-8 helpers for key texts (private to src/workflows).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace nuvek::workflows::keytext {

// The number of UTF-16 code units of well-formed UTF-8 text; none when the text is not well-formed.
std::optional<std::size_t> utf16_units(std::string_view s);

// The text without the Unicode White_Space characters at either end (an ill-formed byte is not white space).
std::string_view trim_white(std::string_view s);

}  // namespace nuvek::workflows::keytext
