// The operating system's cryptographic random source.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace nuvek::platform {

// Fills `out` completely from the OS random source, or says why it could not.
std::expected<void, std::string> fill_random(std::span<std::byte> out);

}  // namespace nuvek::platform
