// The preparation of a downloaded model's encoder for this machine, the announcement that makes loads and new
// downloads of the folder wait for it, and the retirement by which a deletion ends it without waiting.
#include "local/local.hpp"
#include "local/download_internal.hpp"
#include "log/log.hpp"

#include <sorvel/model.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace nuvek::local {

// One announced preparation of a folder's install.
struct EncoderPreparationAnnouncement {
  EncoderPreparationAnnouncement(fs::path k, uint64_t i) : key(std::move(k)), install(i) {}
  EncoderPreparationAnnouncement(const EncoderPreparationAnnouncement&) = delete;
  EncoderPreparationAnnouncement& operator=(const EncoderPreparationAnnouncement&) = delete;
  ~EncoderPreparationAnnouncement();
  fs::path key;
  uint64_t install;
};

namespace {

constexpr std::string_view kPreparationTarget = "nuvek_core::local::model_manager";
// The staging folders' names in the models folder: the prefix, the profile id, a dash and the install's number.
constexpr std::string_view kStagingPrefix = ".preparing-";

// The install being prepared and the blocked waiters, by folder. Entries go when neither is left.
struct Announcements {
  struct Folder {
    uint64_t install = 0;  // the announced install; 0 when none is being prepared
    size_t waiters = 0;
  };
  std::mutex m;
  std::condition_variable ended;
  std::map<fs::path, Folder> folders;
  uint64_t last_install = 0;
  // The staging folders of the preparations running now, each with the folder and install it prepares.
  struct Running {
    fs::path key;
    uint64_t install = 0;
  };
  std::map<fs::path, Running> staging;
};

Announcements& announcements() {
  static Announcements a;
  return a;
}

// One name per folder however it was spelt: the download joins the models folder and the id, the manager too,
// but either may be relative.
fs::path key_of(const fs::path& profile_dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(profile_dir, ec);
  return (ec ? profile_dir : absolute).lexically_normal();
}

void forget_if_idle(Announcements& a, std::map<fs::path, Announcements::Folder>::iterator it) {
  if (it->second.install == 0 && it->second.waiters == 0) a.folders.erase(it);
}

// Ends the folder's announcement when it is still `install`'s (any install when 0).
void end_announcement(const fs::path& key, uint64_t install) {
  Announcements& a = announcements();
  {
    std::lock_guard lock(a.m);
    auto it = a.folders.find(key);
    if (it == a.folders.end() || it->second.install == 0) return;
    if (install != 0 && it->second.install != install) return;
    it->second.install = 0;
    forget_if_idle(a, it);
  }
  a.ended.notify_all();
}

bool still_current(const EncoderPreparationAnnouncement& announcement) {
  Announcements& a = announcements();
  std::lock_guard lock(a.m);
  auto it = a.folders.find(announcement.key);
  return it != a.folders.end() && it->second.install == announcement.install;
}

// Whether `name` is a staging folder's name: of the profile `id` when one is given, of any profile otherwise.
bool staging_name_of(std::string_view name, std::optional<std::string_view> id) {
  if (!name.starts_with(kStagingPrefix)) return false;
  if (!id) return true;
  name.remove_prefix(kStagingPrefix.size());
  if (!name.starts_with(*id) || name.size() < id->size() + 2 || name[id->size()] != '-') return false;
  name.remove_prefix(id->size() + 1);
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the staging folders in `root` that no running preparation writes (of the profile `id` when one is
// given), and with `retired` also those of preparations still running whose install was retired. Called with the
// announcements' lock held, so that no preparation registers its folder between the listing and the decision.
std::vector<fs::path> staging_to_remove(Announcements& a, const fs::path& root, std::optional<std::string_view> id,
                                        bool retired) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = key_of(it->path());
    if (!staging_name_of(entry.filename().string(), id)) continue;
    auto running = a.staging.find(entry);
    if (running == a.staging.end()) {
      out.push_back(entry);
    } else if (retired) {
      auto folder = a.folders.find(running->second.key);
      if (folder == a.folders.end() || folder->second.install != running->second.install) out.push_back(entry);
    }
  }
  return out;
}

size_t remove_all_of(const std::vector<fs::path>& folders) {
  size_t removed = 0;
  for (const fs::path& p : folders) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) {
      log::warn(kPreparationTarget, "removing {} failed: {}", p.string(), ec.message());
    } else {
      ++removed;
    }
  }
  return removed;
}

// A fresh, empty staging folder for the preparation, registered as running. A crash leaves such folders behind
// (a prepared encoder is twice the encoder's size): those of no running preparation go first.
std::expected<fs::path, std::string> open_staging(const fs::path& root, const ProfileDescriptor& descriptor,
                                                  const EncoderPreparationAnnouncement& announcement) {
  Announcements& a = announcements();
  const fs::path staging = key_of(root / fmt::format("{}{}-{}", kStagingPrefix, descriptor.id, announcement.install));
  std::vector<fs::path> abandoned;
  {
    std::lock_guard lock(a.m);
    a.staging[staging] = Announcements::Running{announcement.key, announcement.install};
    abandoned = staging_to_remove(a, root, std::nullopt, false);
  }
  remove_all_of(abandoned);
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (!fs::create_directory(staging, ec) || ec) {
    std::lock_guard lock(a.m);
    a.staging.erase(staging);
    return std::unexpected(ec ? ec.message() : std::string("the staging folder exists"));
  }
  return staging;
}

void close_staging(const fs::path& staging) {
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec) log::warn(kPreparationTarget, "removing {} failed: {}", staging.string(), ec.message());
  Announcements& a = announcements();
  std::lock_guard lock(a.m);
  a.staging.erase(staging);
}

// Moves the prepared files into the model's folder while the install they were made for is the folder's
// announced one; false when it is not (deleted meanwhile, or another install took its place). Under the
// announcements' lock, so that a deletion either comes first and nothing is moved, or comes after and removes
// what was moved with the folder. The stamp goes last: without it the other files are never opened.
std::expected<bool, std::string> move_in_if_current(const EncoderPreparationAnnouncement& announcement,
                                                    const fs::path& staging, const fs::path& dir) {
  Announcements& a = announcements();
  std::lock_guard lock(a.m);
  auto it = a.folders.find(announcement.key);
  if (it == a.folders.end() || it->second.install != announcement.install) return false;
  std::error_code ec;
  for (std::string_view name : sorvel::kPreparedEncoderFiles) fs::remove(dir / name, ec);
  for (std::string_view name :
       {sorvel::kPreparedEncoderDataFile, sorvel::kPreparedEncoderFile, sorvel::kPreparedEncoderStampFile}) {
    fs::rename(staging / name, dir / name, ec);
    if (ec) {
      std::error_code ignored;
      for (std::string_view moved : sorvel::kPreparedEncoderFiles) fs::remove(dir / moved, ignored);
      return std::unexpected(fmt::format("moving {} into {} failed: {}", name, dir.string(), ec.message()));
    }
  }
  return true;
}

std::expected<void, std::string> runtime_preparation(const fs::path& folder, const fs::path& into) {
  auto prepared = sorvel::prepare_encoder(folder, into);
  if (!prepared) return std::unexpected(prepared.error().display());
  return {};
}

}  // namespace

EncoderPreparationAnnouncement::~EncoderPreparationAnnouncement() { end_announcement(key, install); }

EncoderPreparationTicket announce_encoder_preparation(const fs::path& profile_dir) {
  Announcements& a = announcements();
  fs::path key = key_of(profile_dir);
  uint64_t install = 0;
  {
    std::lock_guard lock(a.m);
    install = ++a.last_install;
    a.folders[key].install = install;
  }
  // An announcement it replaced (a new install of the folder) has nothing left to wait for.
  a.ended.notify_all();
  return std::make_shared<EncoderPreparationAnnouncement>(std::move(key), install);
}

void retire_encoder_preparation(const fs::path& profile_dir) { end_announcement(key_of(profile_dir), 0); }

size_t remove_abandoned_staging(const fs::path& root) {
  Announcements& a = announcements();
  std::vector<fs::path> abandoned;
  {
    std::lock_guard lock(a.m);
    abandoned = staging_to_remove(a, root, std::nullopt, false);
  }
  return remove_all_of(abandoned);
}

void remove_profile_staging(const fs::path& root, std::string_view profile_id) {
  Announcements& a = announcements();
  std::vector<fs::path> folders;
  {
    std::lock_guard lock(a.m);
    folders = staging_to_remove(a, root, profile_id, true);
  }
  remove_all_of(folders);
}

void wait_for_encoder_preparation(const fs::path& profile_dir) {
  Announcements& a = announcements();
  fs::path key = key_of(profile_dir);
  std::unique_lock lock(a.m);
  auto it = a.folders.find(key);
  if (it == a.folders.end() || it->second.install == 0) return;
  ++it->second.waiters;
  a.ended.wait(lock, [&] { return a.folders.at(key).install == 0; });
  it = a.folders.find(key);
  --it->second.waiters;
  forget_if_idle(a, it);
}

size_t encoder_preparation_waiters(const fs::path& profile_dir) {
  Announcements& a = announcements();
  std::lock_guard lock(a.m);
  auto it = a.folders.find(key_of(profile_dir));
  return it == a.folders.end() ? 0 : it->second.waiters;
}

uint64_t encoder_preparation_bytes(const ProfileDescriptor& descriptor) {
  uint64_t graph = 0;
  uint64_t weights = 0;
  for (const ProfileFile& file : descriptor.files) {
    if (file.name == "encoder.onnx") graph = file.size;
    if (file.name == "encoder.onnx.data") weights = file.size;
  }
  if (graph == 0) return 0;  // nothing to prepare: the preparation fails at once and writes nothing
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t sum = graph > kMax - weights ? kMax : graph + weights;
  return sum > kMax / 2 ? kMax : 2 * sum;
}

void prepare_downloaded_encoder(DownloadJob& job) {
  EncoderPreparationTicket ticket = std::move(job.preparation);
  if (!ticket) return;
  const fs::path dir = job.models_root / job.descriptor.id;
  // Deleted before the preparation began: nothing to prepare.
  if (!still_current(*ticket)) return;
  // Once per verified download: the encoder with its weights laid out for this machine's kernels, which every
  // later load opens in a fraction of the time encoder.onnx takes. Without it the folder loads as before, so a
  // failure is only reported.
  auto staging = open_staging(job.models_root, job.descriptor, *ticket);
  if (!staging) {
    log::warn(kPreparationTarget, "preparing the encoder of {} failed: {}", job.descriptor.id, staging.error());
    return;
  }
  const EncoderPreparer& prepare = job.prepare_encoder ? job.prepare_encoder : EncoderPreparer(&runtime_preparation);
  std::expected<void, std::string> prepared;
  try {
    // Deleted while the staging folder was opened: the long step that writes twice the encoder is not begun.
    // Once it runs, the deletion removes the staging folder under it, and what it goes on writing is freed when
    // it ends.
    if (!still_current(*ticket)) {
      close_staging(*staging);
      return;
    }
    prepared = prepare(dir, *staging);
  } catch (...) {
    close_staging(*staging);
    throw;
  }
  if (!prepared && !still_current(*ticket)) {
    // The folder went under it: that is the deletion's doing, not a fault of the preparation.
    log::debug(kPreparationTarget, "the preparation of {}'s encoder ended with the model deleted: {}",
               job.descriptor.id, prepared.error());
  } else if (!prepared) {
    log::warn(kPreparationTarget, "preparing the encoder of {} failed: {}", job.descriptor.id, prepared.error());
  } else if (auto moved = move_in_if_current(*ticket, *staging, dir); !moved) {
    log::warn(kPreparationTarget, "preparing the encoder of {} failed: {}", job.descriptor.id, moved.error());
  } else if (!*moved) {
    log::debug(kPreparationTarget, "the prepared encoder of {} was dropped: the model was deleted meanwhile",
               job.descriptor.id);
  }
  close_staging(*staging);
}

}  // namespace nuvek::local
