// "%XX" escapes, as addresses and form bodies carry them.
#pragma once

#include <string>
#include <string_view>

namespace nuvek::strings {

// Each "%XX" (two hexadecimal digits, either case) becomes its byte; a "%" not followed by two hexadecimal digits
// stays as it is. The result is bytes: callers that need text repair it (utf8_lossy).
std::string percent_decode(std::string_view s);

// ASCII letters, digits and "-", ".", "_", "~" as they are; every other byte as "%XX" (upper-case hexadecimal).
// A text encoded so can stand as one value of a query or one segment of a path and change nothing around it.
std::string percent_encode(std::string_view text);

}  // namespace nuvek::strings
