// The front-end files the program carries, as the shell serves them: a read-only table made when the program is
// built. Every view points at data compiled into the executable, so a table is copied freely and never owns.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace nuvek::platform {

struct EmbeddedFile {
  // The file's path inside the front-end build folder with a leading "/", e.g. "/index.html".
  std::string_view key;
  std::string_view media_type;
  // The file compressed with Brotli; plain decompression gives it back byte for byte.
  std::span<const std::byte> brotli;
};

// The script hashes one page adds to its policy, each in the policy's source form ('sha256-…').
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> script_hashes;
};

struct AssetTable {
  std::span<const EmbeddedFile> files;
  // Added to the policy of every page.
  std::span<const std::string_view> global_script_hashes;
  std::span<const PageHashes> pages;
};

}  // namespace nuvek::platform
