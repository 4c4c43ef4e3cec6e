/*
 * Compares the embedded asset table with the front-end build on disk, which is read at run time.
 * The tests check that keys and contents correspond one to one, that media types follow the file
 * endings and that the script hash lists are empty. The last one feeds decompress damaged copies
 * of a good entry and expects an error each time.
 */
#include "assets/assets.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace nuvek::assets {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> embedded_built_files() {
  std::map<std::string, std::string> out;
  const fs::path root(NUVEK_UI_DIST);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Builds the key in the table's form: a file assets/app.js below the root becomes
    // "/assets/app.js", with forward slashes on any platform.
    out[fmt::format("/{}", fs::relative(entry.path(), root).generic_string())] = bytes.str();
  }
  return out;
}

// The table is the front-end build, whole: one entry per built file, each giving the file back byte for byte.
TEST(EmbeddedTable, EveryEntryDecompressesToItsBuiltFile) {
  const auto built = embedded_built_files();
  ASSERT_FALSE(built.empty()) << "no front-end build in " << NUVEK_UI_DIST;
  const auto& table = embedded_table();
  std::set<std::string> keys;
  for (const auto& f : table.files) {
    SCOPED_TRACE(f.key);
    EXPECT_TRUE(keys.insert(std::string(f.key)).second) << "key listed twice";
    auto it = built.find(std::string(f.key));
    // Must stop the test here, because the iterator is dereferenced below.
    ASSERT_NE(it, built.end()) << "no such built file";
    auto bytes = decompress(f);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, it->second);
    // Stored compressed: never larger than the file by more than Brotli's few bytes of framing.
    EXPECT_LE(f.brotli.size(), it->second.size() + 8);
  }
  // Each key was new and had a built file, so equal counts leave no built file without an entry.
  EXPECT_EQ(keys.size(), built.size());
}

TEST(EmbeddedTable, MediaTypesFollowTheKindOfFile) {
  for (const auto& f : embedded_table().files) {
    SCOPED_TRACE(f.key);
    // The fallback for other endings. A key can match at most one of the tests below; ".json", for
    // instance, does not end in ".js" and keeps this value.
    std::string_view expected = "application/octet-stream";
    if (f.key.ends_with(".html")) expected = "text/html";
    if (f.key.ends_with(".js")) expected = "text/javascript";
    if (f.key.ends_with(".css")) expected = "text/css";
    EXPECT_EQ(f.media_type, expected);
  }
}

// Nothing injects an inline script, so there is no hash to add; both pages are listed, each with none.
TEST(EmbeddedTable, HashListsExistAndAreEmpty) {
  const auto& table = embedded_table();
  EXPECT_TRUE(table.global_script_hashes.empty());
  std::set<std::string_view> pages;
  for (const auto& p : table.pages) {
    pages.insert(p.page);
    EXPECT_TRUE(p.script_hashes.empty()) << p.page;
  }
  EXPECT_EQ(pages, (std::set<std::string_view>{"/index.html", "/overlay.html"}));
}

TEST(EmbeddedTable, DamagedBytesAreAnErrorNotAPage) {
  const auto& good = *find(embedded_table(), "/index.html");
  const std::byte junk[] = {std::byte{0xff}, std::byte{0xff}, std::byte{0xff}, std::byte{0xff}};
  struct Case {
    const char* name;
    platform::EmbeddedFile file;
  } cases[] = {
      {"cut off", {good.key, good.media_type, good.brotli.first(good.brotli.size() / 2), good.size}},
      {"not Brotli", {good.key, good.media_type, junk, good.size}},
      {"longer than recorded", {good.key, good.media_type, good.brotli, good.size - 1}},
      {"shorter than recorded", {good.key, good.media_type, good.brotli, good.size + 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decompress(c.file);
    ASSERT_FALSE(r);
    // The message gives the recorded size, not the real one: for a 100-byte page the third row
    // reports 99.
    EXPECT_EQ(r.error(), "brotli: /index.html does not decompress to its " + std::to_string(c.file.size) + " bytes");
  }
}

}  // namespace
}  // namespace nuvek::assets
