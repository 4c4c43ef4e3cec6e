// A small asset table of the tests' own, compressed here, for page shapes the product's front-end does not have.
#pragma once

#include "platform/asset_table.hpp"

#include <brotli/encode.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace nuvek::assets::test {

// Owns the keys, types and compressed bytes that its table entries point into, so a fixture must
// outlive the tables taken from it. The recorded size is that of the content before compression.
class FixtureTable {
 public:
  // {key, media type, content}
  FixtureTable(std::initializer_list<std::tuple<std::string, std::string, std::string>> files) {
    for (const auto& [key, type, content] : files) {
      std::string out(BrotliEncoderMaxCompressedSize(content.size()) + 16, '\0');
      // Passed in as the buffer's capacity and set by the encoder to the bytes written; the resize
      // below then cuts off the unused tail.
      size_t size = out.size();
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                            reinterpret_cast<const uint8_t*>(content.data()), &size,
                            reinterpret_cast<uint8_t*>(out.data()));
      out.resize(size);
      keys_.push_back(key);
      types_.push_back(type);
      bytes_.push_back(std::move(out));
      sizes_.push_back(content.size());
    }
    // Entries are made in a second pass, once the strings have stopped being added, so the
    // pointers taken here stay valid.
    for (size_t i = 0; i < keys_.size(); ++i) {
      files_.push_back(
          {keys_[i], types_[i], {reinterpret_cast<const std::byte*>(bytes_[i].data()), bytes_[i].size()}, sizes_[i]});
    }
  }
  platform::AssetTable table(std::span<const std::string_view> global_hashes = {},
                             std::span<const platform::PageHashes> pages = {}) const {
    return {files_, global_hashes, pages};
  }

 private:
  std::deque<std::string> keys_, types_, bytes_;
  std::vector<size_t> sizes_;
  std::vector<platform::EmbeddedFile> files_;
};

}  // namespace nuvek::assets::test
