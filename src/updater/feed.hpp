// The pieces of this machine's feed updater: versions, keys and signatures, feed addresses and the feed's answer.
#pragma once

#include "platform/updater.hpp"

#include <array>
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

using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;
std::optional<PublicKey> decode_public_key(std::string_view text);
std::optional<Signature> decode_signature(std::string_view text);
// True when `signature` is the key's Ed25519 detached signature over `bytes`.
bool signature_verifies(const PublicKey& key, const Signature& signature, std::span<const uint8_t> bytes);

// https anywhere; plain http only to the loopback host.
bool address_allowed(std::string_view url);
// The feed address with its placeholders filled (values percent-encoded).
std::string fill_feed_address(std::string_view endpoint, std::string_view current_version, std::string_view target,
                              std::string_view arch);

// The feed's answer with a success status: no update (empty body, or nothing newer), or the offered release.
std::expected<std::optional<platform::UpdateDescriptor>, std::string> parse_feed_answer(
    std::string_view body, std::string_view current_version, std::string_view target, std::string_view arch);

// This build's operating system and processor architecture as the feed names them.
std::string_view build_target();
std::string_view build_arch();

}  // namespace nuvek::updater
