// The embedded front-end: the table the build makes from the front-end build folder, how a window's request
// finds its file, and what a served page adds to the content-security policy. Nothing here reads from disk.
#pragma once

#include "platform/asset_table.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nuvek::assets {

// Where a nonce goes in a page shell: the shell writes a fresh number in place of each occurrence.
inline constexpr std::string_view kScriptNoncePlaceholder = "__NUVEK_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__NUVEK_STYLE_NONCE__";

// The table this program was built with.
const platform::AssetTable& embedded_table();

// The entry with exactly this key; a key without its leading "/" is looked up with it.
const platform::EmbeddedFile* find(const platform::AssetTable& table, std::string_view key);

// The entry that a request for `path` (the path of the requested address, of the program's own origin) is
// served from: the file itself, then with ".html", then its folder's "index.html", then the dashboard page, so
// that the dashboard's router sees its own paths. Null only for a table without "/index.html".
const platform::EmbeddedFile* resolve(const platform::AssetTable& table, std::string_view path);

// The file's bytes, decompressed.
std::expected<std::string, std::string> decompress(const platform::EmbeddedFile& file);

using Response = platform::ServedAsset;

// Resolves and decompresses the request; a page gets a fresh nonce for each placeholder, and `policy` extended
// with them (and the page's script hashes) for its header. Fails when nothing resolves, when the stored bytes do
// not decompress, or when the system's random source gives no nonce.
std::expected<Response, std::string> serve(const platform::AssetTable& table, std::string_view policy,
                                           std::string_view path);

}  // namespace nuvek::assets
