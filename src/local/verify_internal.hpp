// The pieces of install verification that the download and the tests use one by one.
#pragma once

#include "local/local.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace nuvek::local {

struct VerifiedFile {
  std::string name;
  std::string sha256;
  uint64_t expected_size = 0;
  uint64_t observed_size = 0;
  std::string modified_ns;
  std::string change_token;
  bool operator==(const VerifiedFile&) const = default;
};

struct VerifiedInstall {
  uint32_t version = 1;
  std::string descriptor_id;
  std::vector<VerifiedFile> files;
  bool operator==(const VerifiedInstall&) const = default;
};

// Absent when the folder holds exactly the allowed entries; otherwise the complete reason.
std::optional<std::string> check_profile_dir_entries(const fs::path& profile_dir, const ProfileDescriptor& descriptor);
std::expected<VerifiedFile, std::string> fingerprint_file(const fs::path& profile_dir, const ProfileFile& file);
std::expected<VerifiedInstall, std::string> collect_file_fingerprints(const fs::path& profile_dir,
                                                                      const ProfileDescriptor& descriptor);
std::string serialize_verified_install(const VerifiedInstall& install);
// Nothing when the text is not a usable marker (any member missing or of the wrong type).
std::optional<VerifiedInstall> parse_verified_install(std::string_view text);
std::expected<void, std::string> write_verified_marker(const fs::path& profile_dir, const VerifiedInstall& install);
// The lock that keeps verifications and marker writes of one profile apart; entries live until the process ends.
std::shared_ptr<std::mutex> profile_lock(const fs::path& profile_dir, std::string_view profile_id);
// SHA-256 of the whole file as 64 lowercase hexadecimal characters, read in 1 MiB pieces.
std::expected<std::string, std::string> sha256_file_hex(const fs::path& file);

// The marker write after a download has checked every file itself.
std::expected<void, std::string> record_verified_install(const fs::path& profile_dir,
                                                         const ProfileDescriptor& descriptor);
// True when size and digest match; false when they did not and the file was deleted.
std::expected<bool, std::error_code> hash_file_sha256(const fs::path& file, uint64_t expected_size,
                                                      std::string_view expected_digest);
// `text` without trailing full stops, followed by ". Delete the profile and download it again."
std::string repair_reason(std::string_view text);

}  // namespace nuvek::local
