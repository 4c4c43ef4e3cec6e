// The model's folder kept in order for a download: the room it needs on the volume, the cleaning of an existing
// folder, the files' moves into place, and the removal of a folder a failed first run left empty.
#include "local/local.hpp"
#include "local/download_internal.hpp"
#include "platform/durable_file.hpp"
#include "platform/file_meta.hpp"

#include <vector>

namespace nuvek::local {

std::expected<void, std::string> ensure_plain_directory(const fs::path& path) {
  auto meta = platform::entry_meta(path);
  if (!meta) {
    if (meta.error() == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(meta.error().message());
  }
  if (meta->kind == platform::EntryKind::Directory) return {};
  return std::unexpected(path.string() + " is not a regular directory");
}

std::expected<void, std::error_code> remove_file_if_present(const fs::path& path) {
  std::error_code ec;
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
  return {};
}

// Moves `from` over `to`, replacing it; the data was synced before, the rename is synced through the folder.
std::expected<void, std::string> replace_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(ec.message());
  (void)platform::sync_directory(to.parent_path());  // best-effort: the file is in place either way
  return {};
}

std::optional<uint64_t> free_disk_space(const fs::path& path) {
  std::error_code ec;
  fs::space_info info = fs::space(path, ec);
  if (ec || info.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  return static_cast<uint64_t>(info.available);
}

uint64_t remaining_download_bytes(const fs::path& profile_dir, const ProfileDescriptor& descriptor) {
  uint64_t sum = 0;
  for (const ProfileFile& file : descriptor.files) {
    std::error_code ec;
    uint64_t final_len = fs::file_size(profile_dir / file.name, ec);
    if (!ec && final_len == file.size) continue;
    uint64_t part_len = fs::file_size(profile_dir / (file.name + std::string(kPartSuffix)), ec);
    sum = saturating_add(sum, ec ? file.size : file.size - std::min(file.size, part_len));
  }
  return sum;
}

std::expected<void, std::error_code> clean_profile_dir(const fs::path& profile_dir,
                                                       const ProfileDescriptor& descriptor) {
  auto kept = [&](const std::string& name) {
    for (const ProfileFile& file : descriptor.files) {
      if (name == file.name || name == file.name + std::string(kPartSuffix)) return true;
    }
    return false;
  };
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(profile_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return std::unexpected(ec);
  for (const fs::path& path : entries) {
    auto meta = platform::entry_meta(path);
    if (!meta) return std::unexpected(meta.error());
    if (meta->kind == platform::EntryKind::Symlink) {
      fs::remove(path, ec);  // the link itself, never its target
    } else if (meta->kind == platform::EntryKind::Directory) {
      fs::remove_all(path, ec);
    } else if (!kept(path.filename().string())) {
      fs::remove(path, ec);
    }
    if (ec) return std::unexpected(ec);
  }
  return {};
}

std::expected<void, ModelDownloadError> ensure_download_space(const fs::path& profile_dir,
                                                              const ProfileDescriptor& descriptor,
                                                              const FreeSpaceProbe& free_space) {
  auto probe = free_space ? free_space : FreeSpaceProbe(&free_disk_space);
  // A preparation cut by quit or a crash left its staging folder beside the profile's: it holds room that the
  // check below would otherwise count as taken.
  remove_abandoned_staging(profile_dir.parent_path());
  // The preparation after the download writes its files beside the model's; a volume without room for them
  // would fill up after the model was reported installed.
  auto needed = [&] {
    uint64_t remaining = remaining_download_bytes(profile_dir, descriptor);
    return saturating_add(saturating_add(remaining, remaining / 10), encoder_preparation_bytes(descriptor));
  };
  if (platform::entry_meta(profile_dir)) {
    if (auto cleaned = clean_profile_dir(profile_dir, descriptor); !cleaned) {
      return std::unexpected(ModelDownloadError::io(cleaned.error().message()));
    }
    uint64_t need = needed();
    auto available = probe(profile_dir);
    if (available && *available < need) return std::unexpected(ModelDownloadError::insufficient_disk(need, *available));
    return {};
  }
  fs::path existing = profile_dir;
  bool found = false;
  for (fs::path p = profile_dir.parent_path(); !p.empty(); p = p.parent_path()) {
    if (platform::entry_meta(p)) {
      existing = p;
      found = true;
      break;
    }
    if (p == p.parent_path()) break;
  }
  uint64_t need = needed();
  auto available = probe(found ? existing : profile_dir);
  if (available && *available < need) return std::unexpected(ModelDownloadError::insufficient_disk(need, *available));
  std::error_code ec;
  fs::create_directories(profile_dir, ec);
  if (ec) return std::unexpected(ModelDownloadError::io(ec.message()));
  return {};
}

// A folder this run made and left without a byte of the model in it is removed again: an empty (or all-empty)
// profile folder reads as a broken install, and the user would be told to repair a model never had.
void remove_if_nothing_written(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> empty_files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto meta = platform::entry_meta(it->path());
    if (!meta || meta->kind != platform::EntryKind::File || meta->size != 0) return;
    empty_files.push_back(it->path());
  }
  if (ec) return;
  for (const auto& f : empty_files)
    if (!fs::remove(f, ec) && ec) return;
  fs::remove(dir, ec);
}

}  // namespace nuvek::local
