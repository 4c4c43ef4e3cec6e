// The preparation of a downloaded model's encoder for this machine, and the announcement that makes loads and
// deletions of the folder wait for it.
#include "local/local.hpp"
#include "local/download_internal.hpp"
#include "log/log.hpp"

#include <sorvel/model.hpp>

#include <condition_variable>
#include <limits>
#include <map>

namespace nuvek::local {

namespace {

// Announced preparations and blocked waiters by folder. Entries go when both counts are back at 0.
struct Announcements {
  struct Folder {
    size_t preparations = 0;
    size_t waiters = 0;
  };
  std::mutex m;
  std::condition_variable ended;
  std::map<fs::path, Folder> folders;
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
  if (it->second.preparations == 0 && it->second.waiters == 0) a.folders.erase(it);
}

}  // namespace

EncoderPreparationTicket announce_encoder_preparation(const fs::path& profile_dir) {
  // Ends the announcement when the last copy of the ticket goes.
  struct Announcement {
    explicit Announcement(fs::path k) : key(std::move(k)) {
      Announcements& a = announcements();
      std::lock_guard lock(a.m);
      ++a.folders[key].preparations;
    }
    Announcement(const Announcement&) = delete;
    Announcement& operator=(const Announcement&) = delete;
    ~Announcement() {
      Announcements& a = announcements();
      {
        std::lock_guard lock(a.m);
        auto it = a.folders.find(key);
        if (it == a.folders.end()) return;
        --it->second.preparations;
        forget_if_idle(a, it);
      }
      a.ended.notify_all();
    }
    fs::path key;
  };
  return std::make_shared<Announcement>(key_of(profile_dir));
}

void wait_for_encoder_preparation(const fs::path& profile_dir) {
  Announcements& a = announcements();
  fs::path key = key_of(profile_dir);
  std::unique_lock lock(a.m);
  auto it = a.folders.find(key);
  if (it == a.folders.end() || it->second.preparations == 0) return;
  ++it->second.waiters;
  a.ended.wait(lock, [&] { return a.folders.at(key).preparations == 0; });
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
  // Once per verified download: the encoder with its weights laid out for this machine's kernels, which every
  // later load opens in a fraction of the time encoder.onnx takes. Without it the folder loads as before, so a
  // failure is only reported.
  if (auto prepared = sorvel::prepare_encoder(dir); !prepared) {
    log::warn("nuvek_core::local::model_manager", "preparing the encoder of {} failed: {}", job.descriptor.id,
              prepared.error().display());
  }
}

}  // namespace nuvek::local
