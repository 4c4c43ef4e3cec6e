// The front-end files the program carries, as the shell serves them: a read-only table made when the program is
// built, and what answers a shell's request for one of them. Every view of the table points at data compiled into
// the executable, so a table is copied freely and never owns.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuvek::platform {

struct EmbeddedFile {
  // The file's path inside the front-end build folder with a leading "/", e.g. "/index.html".
  std::string_view key;
  std::string_view media_type;
  // The file compressed with Brotli; plain decompression gives it back byte for byte.
  std::span<const std::byte> brotli;
  // The file's own size, so that it is decompressed in one step into a buffer of exactly that size.
  std::size_t size = 0;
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

// One request answered: the entry it was served from, the body, and the page's policy header.
struct ServedAsset {
  std::string_view key;
  std::string_view media_type;
  std::string body;
  // The "Content-Security-Policy" header of a page; files of other kinds go out without one.
  std::optional<std::string> content_security_policy;
};

// Answers a request for `path` (the path of an address of the program's own origin) from the table under the
// packaged `policy`, or says why it cannot. The program supplies it; the desktop shell serves its scheme by it.
using AssetServer = std::function<std::expected<ServedAsset, std::string>(
    const AssetTable& table, std::string_view policy, std::string_view path)>;

}  // namespace nuvek::platform
