#include "platform/file_meta.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nuvek::platform {

namespace {

std::string nanos_text(const struct timespec& t) {
  // Signed 128-bit: seconds since the epoch times 10^9 does not fit 64 bits for all values a file system allows.
  __int128 v = static_cast<__int128>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  bool negative = v < 0;
  unsigned __int128 u = negative ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  } while (u != 0);
  return negative ? "-" + digits : digits;
}

}  // namespace

std::expected<std::string, std::error_code> read_small_regular_file(const std::filesystem::path& path,
                                                                    uint64_t max_bytes) {
  auto failure = [](int err) { return std::unexpected(std::error_code(err, std::generic_category())); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return failure(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(errno);
  if (!S_ISREG(st.st_mode)) return failure(EINVAL);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return failure(EFBIG);
  // The size may change while it is read: read one byte past the limit to see a file that grew.
  std::string out;
  out.resize(static_cast<size_t>(max_bytes) + 1);
  size_t have = 0;
  while (have < out.size()) {
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > max_bytes) return failure(EFBIG);
  out.resize(have);
  return out;
}

std::expected<EntryMeta, std::error_code> entry_meta(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  EntryMeta m;
  if (S_ISLNK(st.st_mode)) {
    m.kind = EntryKind::Symlink;
  } else if (S_ISDIR(st.st_mode)) {
    m.kind = EntryKind::Directory;
  } else if (S_ISREG(st.st_mode)) {
    m.kind = EntryKind::File;
  }
  m.size = static_cast<uint64_t>(st.st_size);
  m.modified_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  m.modified_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  m.change_token = nanos_text(st.st_ctim) + ":" + nanos_text(st.st_mtim);
  return m;
}

}  // namespace nuvek::platform
