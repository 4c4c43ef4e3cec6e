// What the fuzz targets share: reading an input front to back, a scratch folder of the process, and the checks
// that stop a run with a report (libFuzzer records the input that stopped it).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace nuvek::fuzz {

// Stops the run: an input broke a property the product promises.
[[noreturn]] inline void fuzz_violation(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz: %s:%d: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}
#define NUVEK_FUZZ_CHECK(cond)                                                              \
  do {                                                                                      \
    if (!(cond)) ::nuvek::fuzz::fuzz_violation("check failed: " #cond, __FILE__, __LINE__); \
  } while (0)

// The input as a reader takes it: control bytes from the front, fields up to a NUL byte, then the rest.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  // The next byte (0 once the input is used up).
  uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Everything up to the next NUL byte (or to the end), without the NUL.
  std::string_view field() {
    auto nul = rest_.find('\0');
    auto out = rest_.substr(0, nul);
    rest_.remove_prefix(nul == std::string_view::npos ? rest_.size() : nul + 1);
    return out;
  }
  std::string_view rest() {
    auto out = rest_;
    rest_ = {};
    return out;
  }

 private:
  std::string_view rest_;
};

inline std::vector<std::string_view> split_text(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    auto at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool well_formed_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// A folder of this process under the system's temporary folder, removed when the process exits normally.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nuvek-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fuzz_violation("cannot make a scratch folder", __FILE__, __LINE__);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline const std::filesystem::path& scratch_dir() {
  static ScratchDir dir;
  return dir.path();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fuzz_violation("cannot write a scratch file", __FILE__, __LINE__);
}

}  // namespace nuvek::fuzz
