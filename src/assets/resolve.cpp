#include "assets/assets.hpp"

#include "platform/utf8.hpp"

#include <algorithm>

namespace nuvek::assets {
namespace {

int resolve_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XY" becomes its byte; a "%" without two hex digits after it stays as written.
std::string resolve_percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = resolve_hex_digit(s[i + 1]);
      const int lo = resolve_hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

const platform::EmbeddedFile* find(const platform::AssetTable& table, std::string_view key) {
  const bool rooted = key.starts_with('/');
  auto it = std::find_if(table.files.begin(), table.files.end(), [&](const platform::EmbeddedFile& f) {
    if (rooted) return f.key == key;
    return f.key.size() == key.size() + 1 && f.key.starts_with('/') && f.key.substr(1) == key;
  });
  return it == table.files.end() ? nullptr : &*it;
}

const platform::EmbeddedFile* resolve(const platform::AssetTable& table, std::string_view path) {
  // Only the path of the address: a query or a fragment never names a file.
  path = path.substr(0, std::min(path.find('?'), path.find('#')));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string p = platform::utf8_lossy(resolve_percent_decode(path));
  if (p.starts_with('/')) p.erase(0, 1);
  if (p.empty()) p = "index.html";
  for (const std::string& candidate : {"/" + p, p + ".html", p + "/index.html", std::string("index.html")}) {
    if (const auto* file = find(table, candidate)) return file;
  }
  return nullptr;
}

}  // namespace nuvek::assets
