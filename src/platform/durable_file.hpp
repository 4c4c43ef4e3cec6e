// Making a file's bytes and a rename in a folder durable before the program goes on.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>

namespace nuvek::platform {

// Flushes the stream's buffer and asks the system to put the file's data on the disk; the system's text on failure.
std::expected<void, std::string> flush_to_disk(std::FILE* file);
// Puts the folder's entries (a rename into it) on the disk; best-effort where the system cannot.
void sync_directory(const std::filesystem::path& folder);

}  // namespace nuvek::platform
