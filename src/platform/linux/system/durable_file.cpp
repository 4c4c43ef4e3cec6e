#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace nuvek::platform {

namespace {

std::string durable_errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Bounded writes, so that a watcher sees a long file half written.
constexpr std::size_t kReplaceWriteChunk = 64 * 1024;

}  // namespace

std::expected<void, std::string> flush_to_disk(std::FILE* file) {
  if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) return std::unexpected(durable_errno_text(errno));
  return {};
}

std::expected<void, std::string> sync_directory(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(durable_errno_text(errno));
  const bool synced = ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!synced) return std::unexpected(durable_errno_text(err));
  return {};
}

std::expected<void, std::string> write_file_and_replace(const std::filesystem::path& temp,
                                                        const std::filesystem::path& target, std::string_view bytes,
                                                        std::filesystem::perms perms, const ReplaceWatch& watch) {
  auto reached = [&](ReplaceStep step) {
    if (watch.step) watch.step(step);
  };
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<::mode_t>(perms));
  if (fd < 0) return std::unexpected("cannot create " + temp.string() + ": " + durable_errno_text(errno));
  auto fail = [&](std::string what, int err) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(what + ": " + durable_errno_text(err));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, std::min(kReplaceWriteChunk, bytes.size() - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write " + temp.string(), errno);
    }
    if (done == 0 && static_cast<std::size_t>(n) < bytes.size()) reached(ReplaceStep::PartWritten);
    done += static_cast<std::size_t>(n);
  }
  reached(ReplaceStep::Written);
  if (::fsync(fd) != 0) return fail("cannot flush " + temp.string(), errno);
  // A close can report a write the disk refused late (a network file system): before the rename, never after.
  if (::close(std::exchange(fd, -1)) != 0) return fail("cannot close " + temp.string(), errno);
  reached(ReplaceStep::Flushed);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("cannot replace " + target.string(), errno);
  reached(ReplaceStep::Renamed);
  // The rename itself reaches the disk with the folder's entry.
  if (auto synced = sync_directory(target.parent_path()); !synced && watch.folder_not_flushed)
    watch.folder_not_flushed(synced.error());
  return {};
}

}  // namespace nuvek::platform
