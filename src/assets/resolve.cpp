#include "assets/assets.hpp"

#include "strings/percent.hpp"
#include "strings/utf8.hpp"

#include <algorithm>

namespace nuvek::assets {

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
  std::string p = strings::utf8_lossy(strings::percent_decode(path));
  if (p.starts_with('/')) p.erase(0, 1);
  if (p.empty()) p = "index.html";
  for (const std::string& candidate : {"/" + p, p + ".html", p + "/index.html", std::string("index.html")}) {
    if (const auto* file = find(table, candidate)) return file;
  }
  return nullptr;
}

}  // namespace nuvek::assets
