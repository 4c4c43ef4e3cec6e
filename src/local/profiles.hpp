// The local model profiles: the built-in table, the model folder and the verified-install check.
#pragma once

#include "platform/paths.hpp"
#include "settings/keys.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::local {

namespace fs = std::filesystem;

inline constexpr std::string_view kCurrentProfileId = "parakeet-tdt-0.6b-v3-onnx-dyn";
// The store key of the chosen profile (settings/keys.hpp).
inline constexpr std::string_view kActiveSpeechModelKey = settings::keys::kActiveSpeechModelId.key;
inline constexpr std::string_view kVerifiedMarkerName = ".nuvek-verified-install-v1.json";

struct ProfileFile {
  std::string name;
  std::string url;
  std::string sha256;  // 64 lowercase hexadecimal characters
  uint64_t size = 0;
  bool operator==(const ProfileFile&) const = default;
};

struct ProfileDescriptor {
  std::string id;
  std::vector<ProfileFile> files;  // fixed order: downloads, checks and the marker all walk it
  uint64_t total_bytes = 0;
  bool operator==(const ProfileDescriptor&) const = default;
};

// The built-in table, built anew on each call.
std::vector<ProfileDescriptor> profile_descriptors();
// Exact, case-sensitive id match.
std::optional<ProfileDescriptor> find_profile_descriptor(std::string_view id);
// A profile table to look ids up in: the built-in one in the application, small ones in tests.
using ProfileLookup = std::function<std::optional<ProfileDescriptor>(std::string_view id)>;
// The data folder joined with "models" ("./models" when the data folder is unknown). Never created here.
fs::path models_root(const platform::AppPaths& paths);
// Install verification

class InstallVerification {
 public:
  enum class Kind { Verified, NotDownloaded, NeedsRepair };
  static InstallVerification verified() { return {Kind::Verified, {}}; }
  static InstallVerification not_downloaded() { return {Kind::NotDownloaded, {}}; }
  static InstallVerification needs_repair(std::string reason) { return {Kind::NeedsRepair, std::move(reason)}; }
  Kind kind() const { return kind_; }
  bool is_verified() const { return kind_ == Kind::Verified; }
  // Only for NeedsRepair; always ends with ". Delete the profile and download it again."
  const std::string& reason() const { return reason_; }
  bool operator==(const InstallVerification&) const = default;

 private:
  InstallVerification(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
  Kind kind_;
  std::string reason_;
};

// Exactly the descriptor's files with the right content. A current marker saves the hash pass; a successful
// hash pass rewrites the marker.
InstallVerification verify_profile_install(const fs::path& profile_dir, const ProfileDescriptor& descriptor);
// The same without waiting for a verification of the profile that runs now (a hash pass of the whole model takes
// many seconds): while one runs, the folder is read as it stands, without hashing and without writing the marker,
// and nothing comes back when only that verification can tell (the marker does not vouch for the files, or the
// folder holds an entry that may be that verification's own marker being written).
std::optional<InstallVerification> verify_profile_install_unless_busy(const fs::path& profile_dir,
                                                                      const ProfileDescriptor& descriptor);

}  // namespace nuvek::local
