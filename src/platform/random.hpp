// The operating system's cryptographic random source.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace nuvek::platform {

// Fills `out` completely from the OS random source, or says why it could not.
std::expected<void, std::string> fill_random(std::span<std::byte> out);

// A random (version 4) UUID in its 36-character lowercase form, or why the OS source could not provide one.
std::expected<std::string, std::string> random_uuid_v4();

// The same for callers that cannot go on without one: a missing OS random source ends the process (there is no
// safe way to hand out a guessable id).
std::string random_uuid_v4_or_abort();

}  // namespace nuvek::platform
