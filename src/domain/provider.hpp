// The speech-to-text and language-model providers. The order of the kinds is part of the contract (capability
// tables are indexed by it); the last kind carries the address of a user-added OpenAI-compatible endpoint.
#pragma once

#include "boundary/declare.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace nuvek::domain {

enum class ProviderKind : uint8_t {
  AppleFoundation,
  AppleTranslation,
  LocalWhisper,
  LocalParakeet,
  LocalEuroLLM,
  LocalQwen3,
  LocalQwen3ASR,
  NuvekCloud,
  NuvekOpenAI,
  NuvekDeepgram,
  NuvekElevenLabs,
  NuvekParakeet,
  OpenAI,
  Anthropic,
  Google,
  Deepgram,
  ElevenLabs,
  CustomOpenAICompat,
};

inline constexpr size_t kProviderKindCount = 18;

// The variant name, which is also the JSON text of the kinds without data ("OpenAI", "NuvekParakeet", …).
std::string_view variant_name(ProviderKind kind);

class ProviderId {
 public:
  // The first kind; a record read field by field starts from it.
  constexpr ProviderId() : kind_(ProviderKind::AppleFoundation) {}
  // Any kind but CustomOpenAICompat, which needs its address (use custom()).
  constexpr ProviderId(ProviderKind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  static ProviderId custom(std::string url) {
    ProviderId p(ProviderKind::CustomOpenAICompat);
    p.url_ = std::move(url);
    return p;
  }

  ProviderKind kind() const { return kind_; }
  // The endpoint address of a custom provider, carried exactly as given; empty for every other kind.
  const std::string& url() const { return url_; }
  size_t index() const { return static_cast<size_t>(kind_); }

  bool operator==(const ProviderId&) const = default;

 private:
  ProviderKind kind_;
  std::string url_;
};

// The credential-store account of the provider's key and its label in telemetry and back-end errors
// ("openai", "nuvek.cloud", "parakeet", "custom:" + the address). Never read back into a ProviderId.
std::string stable_key(const ProviderId& provider);

// The label the front-end shows ("OpenAI (BYOK)", "Custom: " + the address, …).
std::string display_label(const ProviderId& provider);

// The text written into log lines: the variant name; for a custom endpoint the name followed by the address
// quoted and escaped in parentheses: CustomOpenAICompat("https://…").
std::string log_name(const ProviderId& provider);

// The boundary's declaration: the variant names in kind order, written as they are declared; a custom endpoint
// is {"CustomOpenAICompat": url}.
inline auto declaration(boundary::Tag<ProviderId>) {
  std::array<boundary::VariantCase<ProviderId>, kProviderKindCount> variants{};
  for (size_t i = 0; i + 1 < kProviderKindCount; ++i) variants[i].name = variant_name(static_cast<ProviderKind>(i));
  variants[kProviderKindCount - 1] = boundary::newtype_case<ProviderId, std::string>(
      "CustomOpenAICompat", " URL-bearing custom OpenAI-compatible endpoint. URL stored as String.",
      [](const ProviderId& p) { return p.url(); }, [](std::string url) { return ProviderId::custom(std::move(url)); });
  return boundary::enumeration<ProviderId>(
      "ProviderId", "nuvek_core::workflows::domain", variants,
      {.documentation = " Closed set of model providers Nuvek knows about. Adding a new provider\n"
                        " requires updating both this enum and `ProviderCapability::lookup`.\n"
                        "\n"
                        " On the wire (commands and the stored workflow body) this is an externally tagged\n"
                        " enum whose variant names are in UpperCamelCase. Plain variants are bare strings,\n"
                        " e.g. `\"AppleFoundation\"` or `\"LocalWhisper\"`; the one-value `CustomOpenAICompat`\n"
                        " variant is an object with that single key whose value is the endpoint URL.\n"
                        "\n"
                        " `stable_key()` / `from_stable_key()` remain available for keychain lookups,\n"
                        " telemetry, and Settings-key parity with the existing `local.qwen3` / `openai`\n"
                        " / `custom:<url>` keys used outside the IPC boundary.",
       .index_of = [](const ProviderId& p) { return p.index(); },
       .unit_value = [](size_t i) { return ProviderId(static_cast<ProviderKind>(i)); }});
}

// Matches a provider's wire name to its kind's index (0..17), or the unknown-variant message.
std::expected<size_t, std::string> provider_id_variant(std::string_view name);

// The JSON form, by the declaration above.
nlohmann::json provider_to_json(const ProviderId& provider);
std::expected<ProviderId, std::string> provider_from_json(const nlohmann::json& value);

}  // namespace nuvek::domain
