/*
 * Maps a provider's kind to its roles, hosting, key need, languages and minimum system version
 * through one switch. The cases build their record with a shared helper whose defaults mean no
 * key, no declared languages and no minimum version, so a case spells out what differs from that.
 * No state is kept between calls, and the caller owns the record it receives.
 */
#include "workflows/capabilities.hpp"

#include <initializer_list>
#include <string_view>

namespace nuvek::workflows {

namespace {

using R = ProviderRole;
using H = ProviderHosting;
using domain::ProviderKind;

// The set sorts the codes and drops repeats, so the order in which a list is written has no
// effect.
std::set<std::string> codes(std::initializer_list<std::string_view> list) {
  std::set<std::string> out;
  for (auto c : list) out.emplace(c);
  return out;
}

// The three lists are not interchangeable: "id" is in this one alone, and list_c has neither "th"
// nor "vi".
std::set<std::string> list_a() {
  return codes({"en", "uk", "ru", "pl", "de", "es", "fr", "it", "pt", "nl", "ar", "zh", "ja", "ko", "tr", "id", "th",
                "vi", "hi"});
}
std::set<std::string> list_b() {
  return codes({"en", "uk", "pl", "de", "es", "fr", "it", "pt", "nl", "ar", "bg", "cs",
                "da", "el", "et", "fi", "ga", "hr", "hu", "lt", "lv", "mt", "ro", "sk",
                "sl", "sv", "tr", "no", "ja", "ko", "zh", "hi", "ru", "vi", "th"});
}
std::set<std::string> list_c() {
  return codes({"en", "uk", "ru", "pl", "de", "es", "fr", "it", "pt", "nl", "ja", "zh",
                "ko", "ar", "hi", "tr", "cs", "sk", "ro", "hu", "el", "fi", "sv", "da"});
}

ProviderCapabilities entry(std::set<R> roles, H hosting, bool key = false, std::set<std::string> languages = {},
                           std::optional<std::string> min_os = std::nullopt) {
  // The initialiser is positional and follows the field order of the struct, not the parameter
  // order above; moving a field in the struct means changing this line too.
  return ProviderCapabilities{std::move(min_os), std::move(roles), std::move(languages), key, hosting};
}

}  // namespace

ProviderCapabilities provider_capabilities(const domain::ProviderId& provider) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // kind added later.
  switch (provider.kind()) {
    case ProviderKind::AppleFoundation: return entry({R::Tone}, H::OnDevice, false, codes({"en"}), "26.0");
    case ProviderKind::AppleTranslation: return entry({R::Translate}, H::OnDevice, false, list_a(), "26.0");
    case ProviderKind::LocalWhisper:
    case ProviderKind::LocalParakeet: return entry({R::Stt}, H::OnDevice);
    case ProviderKind::LocalEuroLLM: return entry({R::Tone, R::Translate}, H::OnDevice, false, list_b());
    case ProviderKind::LocalQwen3: return entry({R::Tone, R::Translate}, H::OnDevice);
    case ProviderKind::LocalQwen3ASR: return entry({R::Stt}, H::OnDevice, false, list_c());
    case ProviderKind::NuvekCloud: return entry({R::Stt, R::Tone, R::Translate, R::Realtime}, H::Service);
    case ProviderKind::NuvekOpenAI: return entry({R::Stt, R::Tone, R::Translate}, H::Service);
    case ProviderKind::NuvekDeepgram:
    case ProviderKind::NuvekElevenLabs:
    case ProviderKind::NuvekParakeet: return entry({R::Stt}, H::Service);
    case ProviderKind::OpenAI: return entry({R::Stt, R::Tone, R::Translate}, H::UserAccount, true);
    case ProviderKind::Anthropic:
    case ProviderKind::Google: return entry({R::Tone, R::Translate}, H::UserAccount, true);
    case ProviderKind::Deepgram:
    case ProviderKind::ElevenLabs: return entry({R::Stt}, H::UserAccount, true);
    // A key is optional for a custom endpoint, so requires_key stays false even though saving one
    // may store a key for its address.
    case ProviderKind::CustomOpenAICompat: return entry({R::Tone, R::Translate}, H::CustomEndpoint);
  }
  // Reached only by a kind value that no case names; the answer then has no roles.
  return entry({}, H::Service);
}

}  // namespace nuvek::workflows
