#include "local/verify_internal.hpp"
#include "platform/durable_file.hpp"
#include "platform/file_meta.hpp"
#include "platform/random.hpp"
#include "strings/utf8.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sorvel/model.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <map>

namespace nuvek::local {

namespace {

constexpr size_t kHashChunk = 1'048'576;
constexpr std::string_view kRepairTail = ". Delete the profile and download it again.";

std::string verify_errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string decimal(unsigned __int128 v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

// A marker is a few hundred bytes per file; anything far larger is not one.
constexpr uint64_t kMaxMarkerBytes = 1'048'576;

}  // namespace

std::string repair_reason(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return std::string(text) + std::string(kRepairTail);
}

std::shared_ptr<std::mutex> profile_lock(const fs::path& profile_dir, std::string_view profile_id) {
  static std::mutex registry_lock;
  static auto* registry = new std::map<std::pair<std::string, std::string>, std::shared_ptr<std::mutex>>();
  std::lock_guard guard(registry_lock);
  auto& slot = (*registry)[{profile_dir.string(), std::string(profile_id)}];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::expected<std::string, std::string> sha256_file_hex(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return std::unexpected(verify_errno_text(errno));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, &std::fclose);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("SHA-256 is not available"));
  }
  std::vector<unsigned char> buffer(kHashChunk);
  while (true) {
    size_t n = std::fread(buffer.data(), 1, buffer.size(), f);
    if (n > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), n);
    if (n < buffer.size()) {
      if (std::ferror(f)) return std::unexpected(verify_errno_text(errno ? errno : EIO));
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::optional<std::string> check_profile_dir_entries(const fs::path& profile_dir, const ProfileDescriptor& descriptor) {
  const std::string& id = descriptor.id;
  for (const ProfileFile& file : descriptor.files) {
    fs::path path = profile_dir / file.name;
    auto meta = platform::entry_meta(path);
    if (!meta) {
      std::string detail = meta.error() == std::errc::no_such_file_or_directory
                               ? "is missing"
                               : "cannot be inspected: " + meta.error().message();
      return fmt::format("Parakeet profile {} required file {} {}{}", id, path.string(), detail, kRepairTail);
    }
    if (meta->kind == platform::EntryKind::Symlink) {
      return fmt::format("Parakeet profile {} required file {} is a symbolic link, not a regular file{}", id,
                         path.string(), kRepairTail);
    }
    if (meta->kind == platform::EntryKind::Directory) {
      return fmt::format("Parakeet profile {} required file {} is not a regular file{}", id, path.string(),
                         kRepairTail);
    }
  }
  auto allowed = [&](const std::string& name) {
    if (name == kVerifiedMarkerName) return true;
    // The prepared encoder this machine wrote after the download: the load checks it against its own stamp
    // and passes it over when it does not match, so it needs no digest here.
    if (std::ranges::find(sorvel::kPreparedEncoderFiles, name) != sorvel::kPreparedEncoderFiles.end()) return true;
    for (const ProfileFile& file : descriptor.files) {
      if (file.name == name) return true;
    }
    return false;
  };
  std::error_code ec;
  fs::directory_iterator it(profile_dir, ec);
  if (ec) {
    return fmt::format("Parakeet profile {} directory {} cannot be inspected: {}{}", id, profile_dir.string(),
                       ec.message(), kRepairTail);
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!strings::valid_utf8(name))
      return fmt::format("Parakeet profile {} contains a non-UTF-8 entry{}", id, kRepairTail);
    if (!allowed(name)) {
      return fmt::format("Parakeet profile {} contains unexpected file {}{}", id, it->path().string(), kRepairTail);
    }
  }
  if (ec) {
    return fmt::format("Parakeet profile {} contains an entry that cannot be inspected: {}{}", id, ec.message(),
                       kRepairTail);
  }
  return std::nullopt;
}

std::expected<VerifiedFile, std::string> fingerprint_file(const fs::path& profile_dir, const ProfileFile& file) {
  fs::path path = profile_dir / file.name;
  auto meta = platform::entry_meta(path);
  if (!meta) return std::unexpected(fmt::format("cannot inspect {}: {}", path.string(), meta.error().message()));
  if (meta->kind == platform::EntryKind::Directory || meta->kind == platform::EntryKind::Symlink) {
    return std::unexpected(path.string() + " is not a regular file");
  }
  if (meta->size != file.size) {
    return std::unexpected(fmt::format("{} has size {}, expected {}", path.string(), meta->size, file.size));
  }
  if (meta->modified_sec < 0) {
    return std::unexpected(fmt::format("cannot read modification time for {}: {}", path.string(),
                                       "the time lies before 1970-01-01T00:00:00Z"));
  }
  unsigned __int128 ns = static_cast<unsigned __int128>(meta->modified_sec) * 1'000'000'000U + meta->modified_nsec;
  return VerifiedFile{
      .name = file.name,
      .sha256 = file.sha256,
      .expected_size = file.size,
      .observed_size = meta->size,
      .modified_ns = decimal(ns),
      .change_token = meta->change_token,
  };
}

std::expected<VerifiedInstall, std::string> collect_file_fingerprints(const fs::path& profile_dir,
                                                                      const ProfileDescriptor& descriptor) {
  VerifiedInstall install{.version = 1, .descriptor_id = descriptor.id, .files = {}};
  for (const ProfileFile& file : descriptor.files) {
    auto fp = fingerprint_file(profile_dir, file);
    if (!fp) return std::unexpected(fp.error());
    install.files.push_back(std::move(*fp));
  }
  return install;
}

std::string serialize_verified_install(const VerifiedInstall& install) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const VerifiedFile& f : install.files) {
    files.push_back(nlohmann::ordered_json{{"name", f.name},
                                           {"sha256", f.sha256},
                                           {"expected_size", f.expected_size},
                                           {"observed_size", f.observed_size},
                                           {"modified_ns", f.modified_ns},
                                           {"change_token", f.change_token}});
  }
  nlohmann::ordered_json doc{{"version", install.version}, {"descriptor_id", install.descriptor_id}, {"files", files}};
  return doc.dump();
}

std::optional<VerifiedInstall> parse_verified_install(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto unsigned_member = [](const nlohmann::json& obj, const char* key, uint64_t max) -> std::optional<uint64_t> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
      auto v = it->get<uint64_t>();
      if (v > max) return std::nullopt;
      return v;
    }
    auto v = it->get<int64_t>();
    if (v < 0 || static_cast<uint64_t>(v) > max) return std::nullopt;
    return static_cast<uint64_t>(v);
  };
  auto string_member = [](const nlohmann::json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  VerifiedInstall install;
  auto version = unsigned_member(doc, "version", UINT32_MAX);
  auto id = string_member(doc, "descriptor_id");
  auto files = doc.find("files");
  if (!version || !id || files == doc.end() || !files->is_array()) return std::nullopt;
  install.version = static_cast<uint32_t>(*version);
  install.descriptor_id = *id;
  for (const auto& entry : *files) {
    if (!entry.is_object()) return std::nullopt;
    auto name = string_member(entry, "name");
    auto sha = string_member(entry, "sha256");
    auto expected = unsigned_member(entry, "expected_size", UINT64_MAX);
    auto observed = unsigned_member(entry, "observed_size", UINT64_MAX);
    auto modified = string_member(entry, "modified_ns");
    auto token = string_member(entry, "change_token");
    if (!name || !sha || !expected || !observed || !modified || !token) return std::nullopt;
    install.files.push_back(VerifiedFile{*name, *sha, *expected, *observed, *modified, *token});
  }
  return install;
}

std::expected<void, std::string> write_verified_marker(const fs::path& profile_dir, const VerifiedInstall& install) {
  auto uuid = platform::random_uuid_v4();
  if (!uuid) return std::unexpected("random: " + uuid.error());
  fs::path target = profile_dir / kVerifiedMarkerName;
  fs::path temp = profile_dir / (".nuvek-verified-install-" + *uuid + ".tmp");
  return platform::write_file_and_replace(temp, target, serialize_verified_install(install),
                                          std::filesystem::perms(0644), {.step = {}, .folder_not_flushed = {}});
}

namespace {

// The verification with the profile's lock held (`may_hash`), or read as the folder stands beside a verification
// that holds it: then a marker that does not vouch for the files leaves the answer to that one.
std::optional<InstallVerification> verify_with(const fs::path& profile_dir, const ProfileDescriptor& descriptor,
                                               bool may_hash) {
  auto meta = platform::entry_meta(profile_dir);
  if (!meta) {
    if (meta.error() == std::errc::no_such_file_or_directory) return InstallVerification::not_downloaded();
    return InstallVerification::needs_repair(
        repair_reason(fmt::format("Cannot inspect {}: {}", profile_dir.string(), meta.error().message())));
  }
  if (meta->kind != platform::EntryKind::Directory) {
    return InstallVerification::needs_repair(repair_reason(profile_dir.string() + " is not a regular directory"));
  }
  if (auto reason = check_profile_dir_entries(profile_dir, descriptor)) {
    // Beside a running verification the folder may hold its marker's temporary file for a moment.
    if (!may_hash) return std::nullopt;
    return InstallVerification::needs_repair(std::move(*reason));
  }
  auto fresh = collect_file_fingerprints(profile_dir, descriptor);
  if (!fresh) return InstallVerification::needs_repair(repair_reason(fresh.error()));

  // The marker is read only as a small regular file: a FIFO, a link or a huge file under its name must neither
  // block nor be trusted. Such a marker counts as absent, and the full pass below replaces it.
  if (auto text = platform::read_small_regular_file(profile_dir / kVerifiedMarkerName, kMaxMarkerBytes)) {
    if (auto marker = parse_verified_install(*text); marker && *marker == *fresh) {
      return InstallVerification::verified();
    }
  }
  if (!may_hash) return std::nullopt;

  for (const ProfileFile& file : descriptor.files) {
    fs::path path = profile_dir / file.name;
    auto digest = sha256_file_hex(path);
    if (!digest) {
      return InstallVerification::needs_repair(
          repair_reason(fmt::format("Cannot verify {}: {}", path.string(), digest.error())));
    }
    if (*digest != file.sha256) {
      return InstallVerification::needs_repair(repair_reason(
          fmt::format("Parakeet profile {} file {} failed SHA-256 verification", descriptor.id, path.string())));
    }
  }
  if (auto written = write_verified_marker(profile_dir, *fresh); !written) {
    return InstallVerification::needs_repair(repair_reason(fmt::format(
        "Parakeet profile {}, could not persist its verification marker: {}", descriptor.id, written.error())));
  }
  return InstallVerification::verified();
}

}  // namespace

InstallVerification verify_profile_install(const fs::path& profile_dir, const ProfileDescriptor& descriptor) {
  auto lock_ptr = profile_lock(profile_dir, descriptor.id);
  std::lock_guard guard(*lock_ptr);
  return *verify_with(profile_dir, descriptor, true);
}

std::optional<InstallVerification> verify_profile_install_unless_busy(const fs::path& profile_dir,
                                                                      const ProfileDescriptor& descriptor) {
  auto lock_ptr = profile_lock(profile_dir, descriptor.id);
  std::unique_lock guard(*lock_ptr, std::try_to_lock);
  return verify_with(profile_dir, descriptor, guard.owns_lock());
}

std::expected<void, std::string> record_verified_install(const fs::path& profile_dir,
                                                         const ProfileDescriptor& descriptor) {
  auto lock_ptr = profile_lock(profile_dir, descriptor.id);
  std::lock_guard guard(*lock_ptr);
  if (auto reason = check_profile_dir_entries(profile_dir, descriptor)) return std::unexpected(std::move(*reason));
  auto fresh = collect_file_fingerprints(profile_dir, descriptor);
  if (!fresh) return std::unexpected(fresh.error());
  return write_verified_marker(profile_dir, *fresh);
}

std::expected<bool, std::error_code> hash_file_sha256(const fs::path& file, uint64_t expected_size,
                                                      std::string_view expected_digest) {
  std::error_code ec;
  uint64_t size = fs::file_size(file, ec);
  if (ec) return std::unexpected(ec);
  if (size == expected_size) {
    std::FILE* probe = std::fopen(file.c_str(), "rb");
    if (!probe) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::fclose(probe);
    auto digest = sha256_file_hex(file);
    if (!digest) return std::unexpected(std::make_error_code(std::errc::io_error));
    if (*digest == expected_digest) return true;
  }
  if (!fs::remove(file, ec) && ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
  return false;
}

}  // namespace nuvek::local
