// Making a file's bytes and a rename in a folder durable before the program goes on, and the one durable replace
// of a small file that builds on the two.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace nuvek::platform {

// Flushes the stream's buffer and asks the system to put the file's data on the disk; the system's text on failure.
std::expected<void, std::string> flush_to_disk(std::FILE* file);
// Puts the folder's entries (a rename into it) on the disk; best-effort where the system cannot, with the
// system's text of why not.
std::expected<void, std::string> sync_directory(const std::filesystem::path& folder);

// The steps of one replace, in order. A crash before `Renamed` leaves the old file whole, from it on the new one.
enum class ReplaceStep {
  PartWritten,  // the first chunk of the temporary file is written and more follow
  Written,      // the whole temporary file is written
  Flushed,      // the temporary file is on disk and closed
  Renamed,      // the temporary file has replaced the target
};

// Who watches a replace. Both may be empty.
struct ReplaceWatch {
  std::function<void(ReplaceStep)> step;  // told at each step (tests stop the process there)
  // The new file is in place, but its folder could not be flushed: only durability across a power cut is weaker.
  std::function<void(const std::string& why)> folder_not_flushed;
};

// Creates `temp` exclusively (fails if it exists) with permission bits `perms` (less the umask), writes `bytes`,
// flushes them to the disk, closes it, renames it over `target` (replacing it) and flushes the folder. On any
// failure the temporary file is removed (that removal's own failure ignored) and the failure's text is returned:
// "cannot create|write|flush|close <temp>: <why>" or "cannot replace <target>: <why>".
std::expected<void, std::string> write_file_and_replace(const std::filesystem::path& temp,
                                                        const std::filesystem::path& target, std::string_view bytes,
                                                        std::filesystem::perms perms, const ReplaceWatch& watch);

}  // namespace nuvek::platform
