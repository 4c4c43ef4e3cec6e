// The download progress rule: at most one "downloading" status per whole percent, strictly rising, never 0, and
// none at all without a usable total length.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nuvek::updater {

class DownloadProgressRule {
 public:
  // The percent to report for this chunk, or nothing.
  std::optional<uint8_t> on_chunk(uint64_t chunk_len, std::optional<uint64_t> total) {
    bytes_received_ += chunk_len;
    if (!total || *total == 0) return std::nullopt;
    // 128-bit so that a huge announced length cannot wrap the product.
    auto scaled = static_cast<unsigned __int128>(bytes_received_) * 100u / *total;
    auto percent = static_cast<uint8_t>(scaled > 100 ? 100 : scaled);
    if (percent <= last_percent_) return std::nullopt;
    last_percent_ = percent;
    return percent;
  }
  uint64_t bytes_received() const { return bytes_received_; }

 private:
  uint64_t bytes_received_ = 0;
  uint8_t last_percent_ = 0;
};

// A "Content-Length" value that is a plain unsigned decimal number (surrounding blanks allowed), else nothing.
inline std::optional<uint64_t> parse_content_length(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() &&
         (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n'))
    value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace nuvek::updater
