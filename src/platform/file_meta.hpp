// File metadata read without following links. The model folder checks are built on it (with the durable replace of
// platform/durable_file.hpp): a symbolic link must never pass for the file or folder it points to.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace nuvek::platform {

enum class EntryKind { File, Directory, Symlink, Other };

struct EntryMeta {
  EntryKind kind = EntryKind::Other;
  uint64_t size = 0;
  // Last-write time since the Unix epoch; a time before the epoch has a negative `modified_sec`.
  int64_t modified_sec = 0;
  uint32_t modified_nsec = 0;
  // Two decimal numbers joined by ":" that change whenever the file is replaced or rewritten: the
  // status-change time and the last-write time, each in nanoseconds since the epoch.
  std::string change_token;
};

// The entry itself (a link is reported as a link). Not found is std::errc::no_such_file_or_directory.
std::expected<EntryMeta, std::error_code> entry_meta(const std::filesystem::path& path);

// The whole content of a small regular file that a link must not stand in for. The file is opened without following
// a link and without waiting (a FIFO or a device under that name is never read from), must be a regular file and
// may hold at most `max_bytes`. Errors: the open's own (a link is std::errc::too_many_symbolic_link_levels),
// std::errc::invalid_argument for an entry that is not a regular file, std::errc::file_too_large above the size.
std::expected<std::string, std::error_code> read_small_regular_file(const std::filesystem::path& path,
                                                                    uint64_t max_bytes);

}  // namespace nuvek::platform
