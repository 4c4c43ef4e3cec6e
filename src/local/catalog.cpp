// The choices of the workflow editor's model pickers: the built-in rows per role, the user's custom endpoints for
// the two language-model roles, and for each entry whether its key is there and whether it can run now.
#include "local/local.hpp"
#include "local/catalog_internal.hpp"
#include "local/models_internal.hpp"
#include "workflows/capabilities.hpp"

#include <nlohmann/json.hpp>

namespace nuvek::local {

namespace {

using domain::ProviderId;
using domain::ProviderKind;

struct CatalogRow {
  CatalogRole role;
  ProviderKind provider;
  std::string_view model_id;
  std::string_view display_name;
  std::string_view meta_key;
  std::string_view pill;  // empty: none
};

constexpr CatalogRow kRows[] = {
    {CatalogRole::Stt, ProviderKind::LocalParakeet, "parakeet-tdt-0.6b-v3", "Parakeet Multilanguage", "localProfile",
     "Local"},
    {CatalogRole::Stt, ProviderKind::NuvekOpenAI, "gpt-transcribe", "Nuvek Cloud: GPT Transcribe", "cloud", ""},
    {CatalogRole::Stt, ProviderKind::NuvekParakeet, "parakeet-tdt-0.6b-v3", "Nuvek Cloud: Parakeet", "cloudSelfHosted",
     "NEW"},
    {CatalogRole::Stt, ProviderKind::NuvekDeepgram, "nova-3", "Nuvek Cloud: Nova-3 (General)", "cloud", ""},
    {CatalogRole::Stt, ProviderKind::NuvekDeepgram, "nova-3-multi", "Nuvek Cloud: Nova-3 Multilingual", "cloud", ""},
    {CatalogRole::Stt, ProviderKind::NuvekElevenLabs, "scribe_v2", "Nuvek Cloud: Scribe v2", "cloud", ""},
    {CatalogRole::Stt, ProviderKind::OpenAI, "gpt-transcribe", "GPT Transcribe", "byokPaid", "BYOK"},
    {CatalogRole::Stt, ProviderKind::Deepgram, "nova-3", "Nova-3 (General)", "byokPaid", "BYOK"},
    {CatalogRole::Stt, ProviderKind::Deepgram, "nova-3-multi", "Nova-3 Multilingual", "byokPaid", "BYOK"},
    {CatalogRole::Stt, ProviderKind::ElevenLabs, "scribe_v2", "Scribe v2", "byokPaid", "BYOK"},
    {CatalogRole::Tone, ProviderKind::NuvekCloud, "gpt-4o-mini", "Nuvek Default", "cloud", ""},
    {CatalogRole::Tone, ProviderKind::OpenAI, "gpt-5.4-nano", "OpenAI", "byokPaid", "BYOK"},
    {CatalogRole::Tone, ProviderKind::Anthropic, "claude-haiku-5-5", "Anthropic", "byokPaid", "BYOK"},
    {CatalogRole::Translate, ProviderKind::NuvekCloud, "gpt-4o-mini-translate", "Nuvek Default", "cloud", ""},
    {CatalogRole::Translate, ProviderKind::OpenAI, "gpt-5-mini", "OpenAI", "byokPaid", "BYOK"},
};

// Whether the provider's requests carry the user's own key, and whether they go through the maker's service, as
// the workflows' capability table says.
bool key_required(const ProviderId& p) { return workflows::provider_capabilities(p).requires_key; }

bool service_routed(const ProviderId& p) {
  return workflows::provider_capabilities(p).hosting == workflows::ProviderHosting::Service;
}

constexpr ProviderKind kKeyedKinds[] = {ProviderKind::OpenAI, ProviderKind::Anthropic, ProviderKind::Google,
                                        ProviderKind::Deepgram, ProviderKind::ElevenLabs};

}  // namespace

platform::Json ModelCatalogEntry::to_json() const { return boundary::write(*this); }

platform::Json ModelCatalog::to_json() const { return boundary::write(*this); }

std::string_view catalog_source(const ProviderId& provider) {
  if (provider.kind() == ProviderKind::LocalParakeet) return "local";
  if (service_routed(provider)) return "server";
  return "byok";
}

std::vector<ModelCatalogEntry> default_model_catalog(CatalogRole role, const CatalogContext& context) {
  std::vector<ModelCatalogEntry> out;
  for (const CatalogRow& row : kRows) {
    if (row.role != role) continue;
    ProviderId provider(row.provider);
    bool keyed = false;
    for (const ProviderId& p : context.keyed_providers) keyed = keyed || p == provider;
    ModelCatalogEntry e;
    e.provider = provider;
    e.display_name = std::string(row.display_name);
    e.model_id = std::string(row.model_id);
    e.meta_key = std::string(row.meta_key);
    if (!row.pill.empty()) e.pills.emplace_back(row.pill);
    e.source = std::string(catalog_source(provider));
    e.has_key = !key_required(provider) || keyed;
    e.is_available = row.provider == ProviderKind::LocalParakeet ? context.local_ready : true;
    out.push_back(std::move(e));
  }
  if (role == CatalogRole::Stt) return out;
  for (const auto& [url, model_id] : context.custom_endpoints) {
    out.push_back(ModelCatalogEntry{
        .provider = ProviderId::custom(url),
        .display_name = model_id,
        .model_id = model_id,
        .meta_key = "custom",
        .pills = {"BYOK"},
        .source = "custom",
        .has_key = true,
        .is_available = true,
    });
  }
  return out;
}

std::expected<ModelCatalog, std::string> build_model_catalog(const CatalogSources& sources, bool local_enabled) {
  CatalogContext context;
  for (ProviderKind kind : kKeyedKinds) {
    if (sources.has_key && sources.has_key(ProviderId(kind))) context.keyed_providers.emplace_back(kind);
  }
  if (sources.custom_endpoints) {
    auto endpoints = sources.custom_endpoints();
    if (!endpoints) return std::unexpected(endpoints.error());
    context.custom_endpoints = std::move(*endpoints);
  }
  std::optional<std::string> requested = sources.requested_id ? sources.requested_id() : std::nullopt;
  if (requested && requested->empty()) requested.reset();
  std::optional<std::string> active = sources.manager ? sources.manager->active_profile_id() : std::nullopt;
  LocalModelReadiness readiness = sources.find
                                      ? local_model_ready(requested, active, local_enabled, sources.root, sources.find)
                                      : local_model_ready(requested, active, local_enabled, sources.root);
  context.local_ready = readiness.ready();
  ModelCatalog catalog;
  catalog.stt = default_model_catalog(CatalogRole::Stt, context);
  catalog.tone = default_model_catalog(CatalogRole::Tone, context);
  catalog.translate = default_model_catalog(CatalogRole::Translate, context);
  return catalog;
}

}  // namespace nuvek::local
