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

std::string provider_unknown_variant(std::string_view name) {
  std::string out = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (size_t i = 0; i < kProviderKindCount; ++i) {
    if (i) out += ", ";
    out += '`';
    out += kRows[i].name;
    out += '`';
  }
  return out;
}

std::optional<ProviderKind> kind_from_name(std::string_view name) {
  for (size_t i = 0; i < kProviderKindCount; ++i)
    if (kRows[i].name == name) return static_cast<ProviderKind>(i);
  return std::nullopt;
}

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
  if (provider.kind() == ProviderKind::CustomOpenAICompat) name += "(" + log::debug_quoted(provider.url()) + ")";
  return name;
}

nlohmann::json provider_to_json(const ProviderId& provider) {
  if (provider.kind() == ProviderKind::CustomOpenAICompat)
    return nlohmann::json::object({{"CustomOpenAICompat", provider.url()}});
  return std::string(variant_name(provider.kind()));
}

std::expected<ProviderId, std::string> provider_from_json(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    auto kind = kind_from_name(name);
    if (!kind) return std::unexpected(provider_unknown_variant(name));
    if (*kind == ProviderKind::CustomOpenAICompat)
      return std::unexpected("invalid type: unit variant, expected newtype variant");
    return ProviderId(*kind);
  }
  if (value.is_object()) {
    if (value.size() != 1)
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected map with a single key");
    auto it = value.begin();
    auto kind = kind_from_name(it.key());
    if (!kind) return std::unexpected(provider_unknown_variant(it.key()));
    if (*kind == ProviderKind::CustomOpenAICompat) {
      if (!it.value().is_string())
        return std::unexpected(std::string("invalid type: ") + it.value().type_name() + ", expected a string");
      return ProviderId::custom(it.value().get<std::string>());
    }
    if (!it.value().is_null())
      return std::unexpected(std::string("invalid type: ") + it.value().type_name() + ", expected unit variant");
    return ProviderId(*kind);
  }
  return std::unexpected(std::string("invalid type: ") + value.type_name() +
                         ", expected a provider name or a map with a single key");
}


}  // namespace nuvek::domain
