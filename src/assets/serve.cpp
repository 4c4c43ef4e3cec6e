#include "assets/assets.hpp"

#include "platform/random.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nuvek::assets {
namespace {

struct ServeDirective {
  std::string name;
  std::vector<std::string> sources;
};

// "name source source; name source" as directives in their order.
std::vector<ServeDirective> serve_parse_policy(std::string_view policy) {
  std::vector<ServeDirective> out;
  while (!policy.empty()) {
    auto end = policy.find(';');
    std::string_view part = policy.substr(0, end);
    policy = end == std::string_view::npos ? std::string_view() : policy.substr(end + 1);
    ServeDirective d;
    while (!part.empty()) {
      auto start = part.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      part.remove_prefix(start);
      auto stop = std::min(part.find_first_of(" \t"), part.size());
      std::string token(part.substr(0, stop));
      part.remove_prefix(stop);
      if (d.name.empty()) {
        d.name = std::move(token);
      } else {
        d.sources.push_back(std::move(token));
      }
    }
    if (!d.name.empty()) out.push_back(std::move(d));
  }
  return out;
}

std::string serve_write_policy(const std::vector<ServeDirective>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

std::expected<uint64_t, std::string> serve_fresh_nonce() {
  std::array<std::byte, sizeof(uint64_t)> bytes;
  if (auto r = platform::fill_random(bytes); !r) return std::unexpected("no nonce: " + r.error());
  uint64_t n = 0;
  std::memcpy(&n, bytes.data(), sizeof n);
  return n;
}

// Writes a fresh nonce in place of every occurrence of the placeholder, each its own.
std::expected<std::vector<uint64_t>, std::string> serve_fill_nonces(std::string& page, std::string_view placeholder) {
  std::vector<uint64_t> nonces;
  for (std::size_t at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at)) {
    auto nonce = serve_fresh_nonce();
    if (!nonce) return std::unexpected(nonce.error());
    const std::string text = std::to_string(*nonce);
    page.replace(at, placeholder.size(), text);
    at += text.size();
    nonces.push_back(*nonce);
  }
  return nonces;
}

void serve_extend_directive(std::vector<ServeDirective>& directives, std::string_view name,
                            const std::vector<uint64_t>& nonces, std::span<const std::string_view> hashes) {
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(), [&](const ServeDirective& d) { return d.name == name; });
  if (it == directives.end()) {
    directives.push_back({std::string(name), {}});
    it = std::prev(directives.end());
  }
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) it->sources.push_back("'self'");
  for (uint64_t n : nonces) it->sources.push_back("'nonce-" + std::to_string(n) + "'");
  for (auto h : hashes) it->sources.emplace_back(h);
}

}  // namespace

std::expected<std::string, std::string> decompress(const platform::EmbeddedFile& file) {
  // One step into a buffer of the recorded size: the streaming decoder's ring buffer and the growing output
  // would cost several times the decoding itself for the larger scripts.
  std::string out(file.size, '\0');
  std::size_t written = out.size();
  const auto result = BrotliDecoderDecompress(file.brotli.size(), reinterpret_cast<const uint8_t*>(file.brotli.data()),
                                              &written, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || written != file.size) {
    return std::unexpected("brotli: " + std::string(file.key) + " does not decompress to its " +
                           std::to_string(file.size) + " bytes");
  }
  return out;
}

std::expected<Response, std::string> serve(const platform::AssetTable& table, std::string_view policy,
                                           std::string_view path) {
  const auto* file = resolve(table, path);
  if (!file) return std::unexpected("asset not found: " + std::string(path));
  auto body = decompress(*file);
  if (!body) return std::unexpected(body.error());
  Response r{file->key, file->media_type, std::move(*body), std::nullopt};
  if (!r.key.ends_with(".html")) return r;

  auto directives = serve_parse_policy(policy);
  // Scripts: the global hashes, then the page's own.
  std::vector<std::string_view> script_hashes(table.global_script_hashes.begin(), table.global_script_hashes.end());
  for (const auto& page : table.pages) {
    if (page.page == r.key)
      script_hashes.insert(script_hashes.end(), page.script_hashes.begin(), page.script_hashes.end());
  }
  auto script_nonces = serve_fill_nonces(r.body, kScriptNoncePlaceholder);
  if (!script_nonces) return std::unexpected(script_nonces.error());
  serve_extend_directive(directives, "script-src", *script_nonces, script_hashes);
  auto style_nonces = serve_fill_nonces(r.body, kStyleNoncePlaceholder);
  if (!style_nonces) return std::unexpected(style_nonces.error());
  serve_extend_directive(directives, "style-src", *style_nonces, {});
  r.content_security_policy = serve_write_policy(directives);
  return r;
}

}  // namespace nuvek::assets
