// How every bridge of ours reads the JSON text of a call: the desktop shell's page bridge, the command bridge on
// standard input and the test host.
#pragma once

#include "platform/shell.hpp"

#include <string_view>

namespace nuvek::platform {

// Parses JSON text as the command bridge receives it, keeping every copy of a repeated member in document order
// (a plain parse keeps only the last), so that a record's reader can refuse the repeat. Lookup by key finds the
// first copy. Throws the JSON library's parse error for malformed text.
Json parse_keeping_repeats(std::string_view text);

}  // namespace nuvek::platform
