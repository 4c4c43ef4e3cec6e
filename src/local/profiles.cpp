#include "local/local.hpp"
#include "local/profiles_internal.hpp"
#include "platform/file_meta.hpp"

#include <fmt/format.h>

namespace nuvek::local {

namespace {

#ifndef NUVEK_PARAKEET_SHA256_0
// No digests given to the build: a value no SHA-256 text can equal (it is not hexadecimal), so every installed
// file fails verification instead of being trusted unchecked.
#define NUVEK_PARAKEET_SHA256_0 "digest-not-configured"
#define NUVEK_PARAKEET_SHA256_1 "digest-not-configured"
#define NUVEK_PARAKEET_SHA256_2 "digest-not-configured"
#define NUVEK_PARAKEET_SHA256_3 "digest-not-configured"
#define NUVEK_PARAKEET_SHA256_4 "digest-not-configured"
#define NUVEK_PARAKEET_SHA256_5 "digest-not-configured"
#endif

struct FileRow {
  std::string_view name;
  uint64_t size;
  std::string_view sha256;
};

constexpr FileRow kParakeetFiles[] = {
    {"preprocessor.onnx", 1'194'759, NUVEK_PARAKEET_SHA256_0},
    {"encoder.onnx", 41'874'639, NUVEK_PARAKEET_SHA256_1},
    {"encoder.onnx.data", 2'435'420'160, NUVEK_PARAKEET_SHA256_2},
    {"decoder.onnx", 47'234'480, NUVEK_PARAKEET_SHA256_3},
    {"joint_decision.onnx", 25'288'673, NUVEK_PARAKEET_SHA256_4},
    {"vocab.json", 143'083, NUVEK_PARAKEET_SHA256_5},
};

constexpr std::string_view kModelBaseUrl = NUVEK_MODEL_BASE_URL;

}  // namespace

std::vector<ProfileDescriptor> profile_descriptors() {
  ProfileDescriptor d;
  d.id = std::string(kCurrentProfileId);
  for (const FileRow& row : kParakeetFiles) {
    d.files.push_back(ProfileFile{
        .name = std::string(row.name),
        .url = fmt::format("{}/{}/1/{}", kModelBaseUrl, d.id, row.name),
        .sha256 = std::string(row.sha256),
        .size = row.size,
    });
    d.total_bytes += row.size;
  }
  return {std::move(d)};
}

std::optional<ProfileDescriptor> find_profile_descriptor(std::string_view id) {
  for (auto& d : profile_descriptors()) {
    if (d.id == id) return std::move(d);
  }
  return std::nullopt;
}

fs::path models_root(const platform::AppPaths& paths) {
  if (paths.data_dir.empty()) return fs::path(".") / "models";
  return paths.data_dir / "models";
}

std::optional<std::string> migrate_speech_model_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (std::string_view retired : RETIRED_PROFILE_IDS) {
    if (*id == retired) return std::string(kCurrentProfileId);
  }
  return id;
}

bool retired_install_present(const fs::path& root) {
  for (std::string_view retired : RETIRED_PROFILE_IDS) {
    if (platform::entry_meta(root / retired)) return true;
  }
  return false;
}

bool profile_files_present(const fs::path& profile_dir, const ProfileDescriptor& descriptor) {
  for (const ProfileFile& file : descriptor.files) {
    auto meta = platform::entry_meta(profile_dir / file.name);
    if (!meta || meta->kind == platform::EntryKind::Directory || meta->kind == platform::EntryKind::Symlink) {
      return false;
    }
  }
  return true;
}

}  // namespace nuvek::local
