// Decoding of "%XX" escapes, as addresses and form bodies carry them.
#pragma once

#include <string>
#include <string_view>

namespace nuvek::strings {

// Each "%XX" (two hexadecimal digits, either case) becomes its byte; a "%" not followed by two hexadecimal digits
// stays as it is. The result is bytes: callers that need text repair it (utf8_lossy).
std::string percent_decode(std::string_view s);

}  // namespace nuvek::strings
