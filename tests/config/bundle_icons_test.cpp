// The icon files the packaged context names exist, beside the context in config/, and show the window icon's
// artwork: every image of them, decoded here, is the window icon scaled up pixel by pixel.
#include "assets/assets.hpp"
#include "config/app_context.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace nuvek::config {
namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty result and no error; the signature check or the size
// checks further down then fail the test.
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// PNG stores its numbers with the high byte first. The casts come before the shifts because a byte
// promotes to int, where 128 or more shifted by 24 would not fit.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// Icon files store the low byte first: the bytes 0, 1, 0, 0 read as 256.
uint32_t le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }

struct Image {
  uint32_t side = 0;
  Bytes rgba;
};

// A square 8-bit RGBA PNG whose rows are unfiltered, as the icons are written; the reason when it is not one.
std::expected<Image, std::string> decode_png(const uint8_t* data, size_t size) {
  static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (size < 8 || std::memcmp(data, kSignature, 8) != 0) return std::unexpected("no PNG signature");
  Image image;
  Bytes compressed;
  // A chunk is 4 bytes of length, 4 of type, the body and 4 of CRC, hence 12 bytes beside the
  // body.
  for (size_t at = 8; at + 12 <= size;) {
    const uint32_t length = be32(data + at);
    if (at + 12 + length > size) return std::unexpected("a chunk runs past the end");
    const std::string kind(reinterpret_cast<const char*>(data + at + 4), 4);
    const uint8_t* body = data + at + 8;
    // The checksum covers the type and the body but not the length field, so it starts at byte 4
    // and spans length + 4 bytes.
    if (crc32(0, data + at + 4, length + 4) != be32(body + length)) return std::unexpected(kind + ": bad CRC");
    if (kind == "IHDR") {
      if (length != 13 || be32(body) != be32(body + 4) || body[8] != 8 || body[9] != 6 || body[12] != 0)
        return std::unexpected("not a square 8-bit RGBA image without interlacing");
      image.side = be32(body);
    }
    // The image data may be split over several IDAT chunks that form one zlib stream, so they are
    // joined before inflating.
    if (kind == "IDAT") compressed.insert(compressed.end(), body, body + length);
    if (kind == "IEND") break;
    at += 12 + length;
  }
  // Every row starts with one filter byte: a side of 16 gives rows of 65 bytes and 1040 bytes in
  // all.
  const size_t row = 1 + size_t(image.side) * 4;
  Bytes raw(row * image.side);
  uLongf raw_size = raw.size();
  // A side of 0 means that no usable header was read. uncompress takes the buffer's size in
  // raw_size and leaves the inflated size there, so data that is too short is caught by the
  // comparison after it.
  if (image.side == 0 || uncompress(raw.data(), &raw_size, compressed.data(), compressed.size()) != Z_OK ||
      raw_size != raw.size())
    return std::unexpected("the image data does not inflate to its size");
  for (uint32_t y = 0; y < image.side; ++y) {
    if (raw[y * row] != 0) return std::unexpected("a filtered row");
    image.rgba.insert(image.rgba.end(), raw.begin() + y * row + 1, raw.begin() + (y + 1) * row);
  }
  return image;
}

// The window icon with each pixel as a square of side / 16.
Bytes window_icon_at(uint32_t side) {
  const auto icon = default_window_icon_rgba();
  // Whole division: the side has to be a multiple of the icon's size, and below that size the
  // scale would be 0 and the loop would divide by it.
  const uint32_t scale = side / kWindowIconSize;
  Bytes out;
  for (uint32_t y = 0; y < side; ++y)
    for (uint32_t x = 0; x < side; ++x) {
      // For side 48 the scale is 3: x = 5, y = 4 takes column 1 of row 1, which starts at byte (16
      // + 1) * 4 = 68.
      const size_t i = ((y / scale) * kWindowIconSize + x / scale) * 4;
      out.insert(out.end(), icon.begin() + i, icon.begin() + i + 4);
    }
  return out;
}

std::filesystem::path beside_the_context(const std::string& name) {
  return std::filesystem::path(NUVEK_SOURCE_DIR) / "config" / name;
}

TEST(BundleIcons, EveryNamedFileExistsAndShowsTheWindowIcon) {
  auto c = app_context(build_settings(), assets::embedded_table());
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c->bundle_icons, (std::vector<std::string>{"icons/icon.png", "icons/icon.ico"}));
  for (const auto& name : c->bundle_icons)
    ASSERT_TRUE(std::filesystem::is_regular_file(beside_the_context(name))) << name;

  const Bytes png = read_file(beside_the_context("icons/icon.png"));
  auto big = decode_png(png.data(), png.size());
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->side, 256u);
  EXPECT_TRUE(big->rgba == window_icon_at(256)) << "icon.png differs from the window icon";

  // The icon file: its directory, then each image as PNG data, at the four sides the desktop asks for.
  const Bytes ico = read_file(beside_the_context("icons/icon.ico"));
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le16(ico.data()), 0);
  EXPECT_EQ(le16(ico.data() + 2), 1) << "not an icon file";
  const uint16_t count = le16(ico.data() + 4);
  // The directory has 16 bytes per image after the 6-byte header; this is checked before an entry
  // is read.
  ASSERT_GE(ico.size(), 6u + 16u * count);
  std::vector<uint32_t> sides;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* entry = ico.data() + 6 + 16 * i;
    // One byte cannot hold 256, so the format writes that side as 0.
    const uint32_t side = entry[0] == 0 ? 256 : entry[0];
    EXPECT_EQ(entry[1], entry[0]) << "image " << i << " is not square";
    EXPECT_EQ(le16(entry + 6), 32) << "image " << i;
    const uint32_t size = le32(entry + 8), offset = le32(entry + 12);
    // Widened so that the sum of two 32-bit values does not wrap on a 64-bit build, and checked
    // before the decoder gets the pointer.
    ASSERT_LE(size_t(offset) + size, ico.size()) << "image " << i;
    auto image = decode_png(ico.data() + offset, size);
    ASSERT_TRUE(image) << "image " << i << ": " << image.error();
    EXPECT_EQ(image->side, side) << "image " << i;
    EXPECT_TRUE(image->rgba == window_icon_at(side)) << "image " << i << " differs from the window icon";
    sides.push_back(side);
  }
  EXPECT_EQ(sides, (std::vector<uint32_t>{16, 32, 48, 256}));
}

}  // namespace
}  // namespace nuvek::config
