#include "config/app_context.hpp"

#include <array>

namespace nuvek::config {
namespace {

// A light microphone on a dark rounded tile. The tile's corners take the desktop-neutral edge colour rather than
// transparency: the default window icon is fully opaque.
constexpr const char* kIconRows[kWindowIconSize] = {
    "----------------",  //
    "-..............-",  //
    "-.....####.....-",  //
    "-....######....-",  //
    "-....######....-",  //
    "-....######....-",  //
    "-....######....-",  //
    "-..#.######.#..-",  //
    "-..#.######.#..-",  //
    "-..#..####..#..-",  //
    "-...#......#...-",  //
    "-....######....-",  //
    "-......##......-",  //
    "-....######....-",  //
    "-..............-",  //
    "----------------",  //
};

using IconPixels = std::array<uint8_t, kWindowIconSize * kWindowIconSize * 4>;

constexpr IconPixels draw_window_icon() {
  IconPixels px{};
  for (uint32_t y = 0; y < kWindowIconSize; ++y) {
    for (uint32_t x = 0; x < kWindowIconSize; ++x) {
      const char c = kIconRows[y][x];
      uint8_t r = 22, g = 22, b = 26;  // the tile
      if (c == '-') r = g = b = 10;    // its edge
      if (c == '#') {
        r = 236;
        g = 236;
        b = 240;
      }
      const uint32_t i = (y * kWindowIconSize + x) * 4;
      px[i] = r;
      px[i + 1] = g;
      px[i + 2] = b;
      px[i + 3] = 255;
    }
  }
  return px;
}

constexpr IconPixels kWindowIcon = draw_window_icon();

}  // namespace

std::span<const uint8_t> default_window_icon_rgba() { return kWindowIcon; }

}  // namespace nuvek::config
