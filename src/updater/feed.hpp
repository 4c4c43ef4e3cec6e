// The pieces of this machine's feed updater: versions, keys and signatures, feed addresses and the feed's answer.
#pragma once

#include "platform/updater.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::updater {

inline constexpr std::string_view kLogTarget = "nuvek_core::updater";

// Semantic-version order (pre-releases before their release, build metadata ignored); an error names the text
// that is not a version.
std::expected<int, std::string> compare_versions(std::string_view a, std::string_view b);
bool is_version(std::string_view text);

// An Ed25519 public key: the base64 of the bare 32 bytes, or the base64 of a key file (a comment line, then the
// base64 of "Ed", an 8-byte key id and the key).
struct PublicKey {
  std::array<uint8_t, 32> key{};
  std::optional<std::array<uint8_t, 8>> id;
};
std::optional<PublicKey> decode_public_key(std::string_view text);

// A package signature: the base64 of a bare 64-byte Ed25519 signature over the package, or the base64 of a
// signature file: "untrusted comment: …", the base64 of an algorithm ("Ed": over the package, "ED": over its
// BLAKE2b-512 digest), the key id and the signature, "trusted comment: …", and the base64 of the signature over
// the first signature followed by the trusted comment.
struct Signature {
  std::array<uint8_t, 64> sig{};
  bool prehashed = false;
  struct File {
    std::array<uint8_t, 8> key_id{};
    std::string trusted_comment;
    std::array<uint8_t, 64> global{};
  };
  std::optional<File> file;
};
std::optional<Signature> decode_signature(std::string_view text);
// True when the signature was made by this key over `bytes` (and, for a signature file, with this key's id and
// an untouched trusted comment).
bool signature_verifies(const PublicKey& key, const Signature& signature, std::span<const uint8_t> bytes);

// https anywhere; plain http only to this machine; never with user information (net::https_or_loopback_http).
bool address_allowed(std::string_view url);
// The feed address with its placeholders filled (values percent-encoded).
std::string fill_feed_address(std::string_view endpoint, std::string_view current_version, std::string_view target,
                              std::string_view arch);

// The longest offered version a feed's answer may carry, and the longest the installation accepts: the stored
// package's file name carries the version. A version the installation could not use is refused when the feed is
// read, before anything is downloaded. The version also travels whole into the "update available" log line and
// every status event of the run; a real one is a few dozen bytes.
inline constexpr std::size_t kMaxFeedVersionBytes = 64;

// The feed's answer with a success status: no update (empty body, or nothing newer), or the offered release. An
// offered version longer than kMaxFeedVersionBytes makes the answer invalid.
std::expected<std::optional<platform::UpdateDescriptor>, std::string> parse_feed_answer(
    std::string_view body, std::string_view current_version, std::string_view target, std::string_view arch);

// This build's operating system and processor architecture as the feed names them.
std::string_view build_target();
std::string_view build_arch();

}  // namespace nuvek::updater
