#include "domain/provider.hpp"

#include "log/log.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace nuvek::domain {

namespace {

struct ProviderRow {
  std::string_view name;
  std::string_view key;
  std::string_view label;
};

// The custom row's key and label are prefixes of the address.
constexpr std::array<ProviderRow, kProviderKindCount> kRows{{
    {"AppleFoundation", "apple.foundation", "Apple Foundation"},
    {"AppleTranslation", "apple.translation", "Apple Translation"},
    {"LocalWhisper", "local.whisper", "Local Whisper"},
    {"LocalParakeet", "local.parakeet", "Local Parakeet"},
    {"LocalEuroLLM", "local.eurollm", "Local EuroLLM"},
    {"LocalQwen3", "local.qwen3", "Local Qwen3"},
    {"LocalQwen3ASR", "local.qwen3-asr", "Local Qwen3 ASR"},
    {"NuvekCloud", "nuvek.cloud", "Nuvek Cloud"},
    {"NuvekOpenAI", "nuvek.openai", "Nuvek \xC2\xB7 OpenAI"},
    {"NuvekDeepgram", "nuvek.deepgram", "Nuvek \xC2\xB7 Deepgram"},
    {"NuvekElevenLabs", "nuvek.elevenlabs", "Nuvek \xC2\xB7 ElevenLabs"},
    {"NuvekParakeet", "parakeet", "Nuvek \xC2\xB7 Parakeet"},
    {"OpenAI", "openai", "OpenAI (BYOK)"},
    {"Anthropic", "anthropic", "Anthropic (BYOK)"},
    {"Google", "google", "Google (BYOK)"},
    {"Deepgram", "deepgram", "Deepgram (BYOK)"},
    {"ElevenLabs", "elevenlabs", "ElevenLabs (BYOK)"},
    {"CustomOpenAICompat", "custom:", "Custom: "},
}};

const ProviderRow& row(ProviderKind kind) { return kRows[static_cast<size_t>(kind)]; }

}  // namespace

std::string_view variant_name(ProviderKind kind) { return row(kind).name; }

std::string stable_key(const ProviderId& provider) {
  std::string key(row(provider.kind()).key);
  if (provider.kind() == ProviderKind::CustomOpenAICompat) key += provider.url();
  return key;
}

std::string display_label(const ProviderId& provider) {
  std::string label(row(provider.kind()).label);
  if (provider.kind() == ProviderKind::CustomOpenAICompat) label += provider.url();
  return label;
}

std::string log_name(const ProviderId& provider) {
  std::string name(row(provider.kind()).name);
  if (provider.kind() == ProviderKind::CustomOpenAICompat) {
    name += '(';
    name += log::debug_quoted(provider.url());
    name += ')';
  }
  return name;
}

std::expected<size_t, std::string> provider_id_variant(std::string_view name) {
  return boundary::Codec<ProviderId>::variant_index(name);
}

nlohmann::json provider_to_json(const ProviderId& provider) { return nlohmann::json(boundary::write(provider)); }

std::expected<ProviderId, std::string> provider_from_json(const nlohmann::json& value) {
  return boundary::read<ProviderId>(boundary::Json(value));
}

}  // namespace nuvek::domain
