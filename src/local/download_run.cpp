// The model download: every file of a profile fetched into its folder, resumed from a partial file that an
// earlier run left, checked for size and SHA-256 before it takes its final name, and the verified-install marker
// written at the end, with the encoder's preparation for this machine announced to follow. Progress goes out as
// "model-download-progress-event".
#include "local/local.hpp"
#include "local/verify_internal.hpp"
#include "local/download_internal.hpp"
#include "log/log.hpp"
#include "platform/file_meta.hpp"
#include "platform/typed_events.hpp"

#include <fmt/format.h>

#include <limits>

namespace nuvek::local {

namespace {

std::string gigabytes(uint64_t bytes) { return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9); }

}  // namespace

std::string ModelDownloadError::display() const {
  switch (kind_) {
    case Kind::Busy: return std::string(kModelDownloadBusyText);
    case Kind::Http: return "http: " + text_;
    case Kind::Io: return "io: " + text_;
    case Kind::Sha256Mismatch: return "sha256 mismatch for " + text_;
    case Kind::InsufficientDisk:
      return fmt::format("not enough disk space: need {}, {} available", gigabytes(need_), gigabytes(available_));
  }
  return text_;
}

platform::Json ModelDownloadProgressEvent::to_json() const { return boundary::write(*this); }

DownloadProgressSink app_progress_sink(const platform::AppHandle& app) {
  return [app](const ModelDownloadProgressEvent& event) { (void)platform::emit_typed_event(app, event); };
}

std::optional<DownloadBusyToken> take_download_busy_token() {
  if (!try_take_model_download_busy()) return std::nullopt;
  return DownloadBusyToken(static_cast<void*>(nullptr), [](void*) { release_model_download_busy(); });
}

void emit_download_progress(const DownloadJob& job, uint64_t downloaded, uint64_t total, std::string_view phase,
                            std::optional<std::string> error) {
  uint64_t d = job.reported_bytes->load();
  while (d < downloaded && !job.reported_bytes->compare_exchange_weak(d, downloaded)) {}
  d = std::max(d, downloaded);
  uint64_t percent =
      total == 0 ? 0 : static_cast<uint64_t>(static_cast<unsigned __int128>(std::min(d, total)) * 100 / total);
  constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
  ModelDownloadProgressEvent event{
      .model_id = job.descriptor.id,
      .downloaded_bytes = static_cast<uint32_t>(std::min(d, kMax32)),
      .total_bytes = static_cast<uint32_t>(std::min(total, kMax32)),
      .percent = static_cast<uint8_t>(percent),
      .phase = std::string(phase),
      .error = std::move(error),
  };
  if (job.emit) job.emit(event);
}

namespace {

std::expected<void, ModelDownloadError> download_profile_files(DownloadJob& job) {
  const ProfileDescriptor& d = job.descriptor;
  const fs::path dir = job.models_root / d.id;
  const uint64_t total = d.total_bytes;
  if (auto plain = ensure_plain_directory(dir); !plain) return std::unexpected(ModelDownloadError::io(plain.error()));
  if (auto space = ensure_download_space(dir, d, job.free_space); !space) return std::unexpected(space.error());

  uint64_t observed = probe_download_total(job);
  if (observed != 0 && observed != total) {
    log::write(log::Level::Debug, "nuvek_core::local::model_manager",
               "model download HEAD total differs from descriptor",
               {log::kv("model_id", d.id), log::kv("observed_total", observed), log::kv("manifest_total", total)});
  }

  uint64_t completed = 0;
  for (const ProfileFile& file : d.files) {
    if (job.cancel->load()) return std::unexpected(ModelDownloadError::http("cancelled"));
    const fs::path final_path = dir / file.name;
    const fs::path part = dir / (file.name + std::string(kPartSuffix));
    if (platform::entry_meta(final_path)) {
      emit_download_progress(job, completed, total, "verifying", std::nullopt);
      auto matches = hash_file_sha256(final_path, file.size, file.sha256);
      if (!matches) return std::unexpected(ModelDownloadError::io(matches.error().message()));
      if (*matches) {
        if (auto removed = remove_file_if_present(part); !removed) {
          return std::unexpected(ModelDownloadError::io(removed.error().message()));
        }
        completed = saturating_add(completed, file.size);
        emit_download_progress(job, completed, total, "downloading", std::nullopt);
        continue;
      }
    }
    auto written = fetch_profile_file(job, file, part, completed);
    if (!written) return std::unexpected(written.error());
    completed = saturating_add(completed, *written);
    emit_download_progress(job, completed, total, "verifying", std::nullopt);
    auto matches = hash_file_sha256(part, file.size, file.sha256);
    if (!matches) return std::unexpected(ModelDownloadError::io(matches.error().message()));
    if (!*matches) return std::unexpected(ModelDownloadError::sha256_mismatch(file.name));
    if (auto moved = replace_file(part, final_path); !moved)
      return std::unexpected(ModelDownloadError::io(moved.error()));
  }
  if (auto recorded = record_verified_install(dir, d); !recorded) {
    return std::unexpected(ModelDownloadError::io(recorded.error()));
  }
  // The model is installed once it is verified. The encoder's preparation (prepare_downloaded_encoder) takes
  // as long as a load and follows "done"; announced before it, so that no load of the folder starts without
  // waiting for the prepared encoder.
  job.preparation = announce_encoder_preparation(dir);
  emit_download_progress(job, total, total, "done", std::nullopt);
  return {};
}

}  // namespace

std::expected<void, ModelDownloadError> model_file_download(DownloadJob& job) {
  const fs::path dir = job.models_root / job.descriptor.id;
  // The cleaning below would remove what a preparation of the last download is still writing.
  wait_for_encoder_preparation(dir);
  const bool had_folder = platform::entry_meta(dir).has_value();
  auto done = download_profile_files(job);
  if (!done && !had_folder) remove_if_nothing_written(dir);
  return done;
}

}  // namespace nuvek::local
