// The speech-model screen's view of the profiles: each one's state computed afresh from the disk.
#include "local/local.hpp"
#include "local/profiles_internal.hpp"
#include "local/models_internal.hpp"
#include "log/log.hpp"

#include <limits>

namespace nuvek::local {

std::string_view speech_model_status_text(SpeechModelStatus status) {
  return boundary::Codec<SpeechModelStatus>::wire_names()[static_cast<size_t>(status)];
}

platform::Json SpeechModelDto::to_json() const { return boundary::write(*this); }

bool is_low_memory(const std::expected<uint64_t, std::string>& total_memory) {
  if (!total_memory) return false;
  return (*total_memory >> 30) < 7;
}

namespace {

SpeechModelStatus status_of(const InstallVerification& v, const ProfileDescriptor& descriptor,
                            const std::optional<std::string>& active_id) {
  switch (v.kind()) {
    case InstallVerification::Kind::NotDownloaded: return SpeechModelStatus::NotDownloaded;
    case InstallVerification::Kind::NeedsRepair: return SpeechModelStatus::NeedsRepair;
    case InstallVerification::Kind::Verified: break;
  }
  return active_id == descriptor.id ? SpeechModelStatus::Active : SpeechModelStatus::Downloaded;
}

}  // namespace

SpeechModelStatus speech_model_status(const fs::path& root, const ProfileDescriptor& descriptor,
                                      const std::optional<std::string>& active_id) {
  return status_of(verify_profile_install(root / descriptor.id, descriptor), descriptor, active_id);
}

SpeechModelStatus speech_model_status_now(const fs::path& root, const ProfileDescriptor& descriptor,
                                          const std::optional<std::string>& active_id, bool* undecided) {
  auto v = verify_profile_install_unless_busy(root / descriptor.id, descriptor);
  if (undecided) *undecided = !v;
  // Every file is there with its size, and the verification that runs decides on their content: until it has,
  // the files count as what they were downloaded as. Reporting them broken would offer the user to delete a
  // model that may well be intact; an activation verifies it in full anyway.
  return status_of(v ? *v : InstallVerification::verified(), descriptor, active_id);
}

std::vector<SpeechModelDto> speech_model_dtos(const fs::path& root, const std::vector<ProfileDescriptor>& profiles,
                                              const std::optional<std::string>& active_id, bool low_memory,
                                              std::vector<std::string>* undecided) {
  bool upgrade = retired_install_present(root);
  std::vector<SpeechModelDto> out;
  for (const ProfileDescriptor& d : profiles) {
    SpeechModelDto dto;
    dto.id = d.id;
    constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
    if (d.total_bytes > kMax32) {
      log::write(log::Level::Warn, "nuvek_core::ipc::speech", "speech model size saturated for the command record",
                 {log::kv("size_bytes", d.total_bytes)});
    }
    dto.size_bytes = static_cast<uint32_t>(std::min(d.total_bytes, kMax32));
    bool pending = false;
    dto.status = speech_model_status_now(root, d, active_id, &pending);
    if (pending && undecided) undecided->push_back(d.id);
    dto.upgrade_required =
        upgrade && (dto.status == SpeechModelStatus::NotDownloaded || dto.status == SpeechModelStatus::NeedsRepair);
    dto.low_memory = low_memory;
    out.push_back(std::move(dto));
  }
  return out;
}

}  // namespace nuvek::local
