// The speech-to-text and language-model providers. The order of the kinds is part of the contract (capability
// tables are indexed by it); the last kind carries the address of a user-added OpenAI-compatible endpoint.
#pragma once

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

// The JSON form: the variant name as a JSON text; a custom endpoint as {"CustomOpenAICompat": url}.
nlohmann::json provider_to_json(const ProviderId& provider);
std::expected<ProviderId, std::string> provider_from_json(const nlohmann::json& value);


}  // namespace nuvek::domain
