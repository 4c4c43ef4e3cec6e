// The machine's physical memory, as the system reports it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace nuvek::platform {

// Total physical memory in bytes, or the system's reason why it cannot tell.
std::expected<uint64_t, std::string> total_physical_memory();

}  // namespace nuvek::platform
