#include "tray/tray.hpp"

namespace nuvek::tray {

namespace {

using Pixels = std::array<uint8_t, kIconSize * kIconSize * 4>;

// A light microphone (a rounded capsule on a stand) on a dark rounded square, drawn once at compile time so that
// the pixels are plain data in the program.
constexpr Pixels draw_icon() {
  Pixels px{};
  constexpr int n = static_cast<int>(kIconSize);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      uint8_t r = 24, g = 24, b = 28;  // background
      // The rounded square's corners take the edge colour, so that the image stays fully opaque.
      const int cx = x < 4 ? 4 - x : (x > n - 5 ? x - (n - 5) : 0);
      const int cy = y < 4 ? 4 - y : (y > n - 5 ? y - (n - 5) : 0);
      if (cx * cx + cy * cy > 16) r = g = b = 12;
      // The capsule: x 12..19, y 6..19, with round ends.
      const int dx = 2 * x + 1 - n;  // doubled distance from the centre column
      auto in_capsule = [&](int top, int bottom, int half_width2) {
        if (dx < -half_width2 || dx > half_width2) return false;
        const int r2 = half_width2 * half_width2;
        if (2 * y + 1 < 2 * top + half_width2) {
          const int dy = 2 * y + 1 - (2 * top + half_width2);
          return dx * dx + dy * dy <= r2;
        }
        if (2 * y + 1 > 2 * bottom - half_width2) {
          const int dy = 2 * y + 1 - (2 * bottom - half_width2);
          return dx * dx + dy * dy <= r2;
        }
        return true;
      };
      const bool capsule = in_capsule(6, 20, 8);
      const bool stand = (y == 23 && dx >= -10 && dx <= 10) || (y >= 21 && y <= 23 && dx >= -1 && dx <= 1) ||
                         (y >= 16 && y <= 20 && (dx == -11 || dx == 11));
      if (capsule || stand) {
        r = 236;
        g = 238;
        b = 242;
      }
      const size_t i = (static_cast<size_t>(y) * kIconSize + static_cast<size_t>(x)) * 4;
      px[i] = r;
      px[i + 1] = g;
      px[i + 2] = b;
      px[i + 3] = 255;
    }
  }
  return px;
}

constexpr Pixels kTrayIconRgba = draw_icon();

}  // namespace

const std::array<uint8_t, kIconSize * kIconSize * 4>& tray_icon_rgba() { return kTrayIconRgba; }

}  // namespace nuvek::tray
