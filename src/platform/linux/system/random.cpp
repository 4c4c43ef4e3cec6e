#include "platform/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nuvek::platform {

std::expected<void, std::string> fill_random(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("getrandom: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::string, std::string> random_uuid_v4() {
  std::array<std::byte, 16> b{};
  if (auto r = fill_random(b); !r) return std::unexpected(r.error());
  b[6] = (b[6] & std::byte{0x0F}) | std::byte{0x40};
  b[8] = (b[8] & std::byte{0x3F}) | std::byte{0x80};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    auto v = std::to_integer<unsigned>(b[i]);
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 0xF]);
  }
  return out;
}

std::string random_uuid_v4_or_abort() {
  auto id = random_uuid_v4();
  if (!id) {
    std::fprintf(stderr, "fatal: random source unavailable: %s\n", id.error().c_str());
    std::abort();
  }
  return *id;
}

}  // namespace nuvek::platform
