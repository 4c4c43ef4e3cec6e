// Which back-end a provider and a model id get, with the key read from the store on every call.
#include "workflows/backends.hpp"

namespace nuvek::workflows {
namespace {

using domain::ProviderKind;

// A failing store reads as no key.
std::optional<std::string> stored_key(const BackendFactoryDeps& deps, const domain::ProviderId& provider) {
  // No store, a failing store and a store without this key all end as nullopt, so callers cannot
  // tell them apart. A stored empty string still counts as a key.
  if (!deps.keys) return std::nullopt;
  auto key = deps.keys->get(provider);
  if (!key) return std::nullopt;
  return std::move(*key);
}

std::string or_default(std::string_view model, std::string_view fallback) {
  return std::string(model.empty() ? fallback : model);
}

}  // namespace

// The result is never null. OpenAI and Anthropic need a key: without one their case breaks out of
// the switch to the StubTone at the end, where kinds without a case of their own also land. A
// custom endpoint gets its back-end with or without a key, and its model id is passed on even when
// empty.
std::unique_ptr<ToneBackend> make_tone_backend(const BackendFactoryDeps& deps, const domain::ProviderId& provider,
                                               std::string_view model) {
  switch (provider.kind()) {
    case ProviderKind::OpenAI:
      if (auto key = stored_key(deps, provider))
        return std::make_unique<OpenAiTone>(or_default(model, "gpt-5.4-nano"), std::move(*key), deps.bases.openai,
                                            deps.blocking);
      break;
    case ProviderKind::Anthropic:
      if (auto key = stored_key(deps, provider))
        return std::make_unique<AnthropicTone>(or_default(model, "claude-haiku-5-5"), std::move(*key),
                                               deps.bases.anthropic, deps.blocking);
      break;
    case ProviderKind::CustomOpenAICompat:
      return std::make_unique<CustomEndpointTone>(provider.url(), std::string(model), stored_key(deps, provider),
                                                  deps.blocking);
    default: break;
  }
  return std::make_unique<StubTone>(provider);
}

// Unlike for tone, a missing key does not lead to the stub: it becomes an empty string and the
// real back-end is built with it. Kinds other than the two below, Anthropic among them, get
// StubTranslate.
std::unique_ptr<TranslateBackend> make_translate_backend(const BackendFactoryDeps& deps,
                                                         const domain::ProviderId& provider, std::string_view model) {
  switch (provider.kind()) {
    case ProviderKind::OpenAI:
      // The nullopt in the base_url position marks OpenAI itself, whose base is the last argument.
      // The custom case passes its own URL there, so the last argument goes unused.
      return std::make_unique<OpenAiTranslate>(or_default(model, "gpt-5-mini"), stored_key(deps, provider).value_or(""),
                                               std::nullopt, deps.blocking, deps.bases.openai);
    case ProviderKind::CustomOpenAICompat:
      return std::make_unique<OpenAiTranslate>(or_default(model, "default"), stored_key(deps, provider).value_or(""),
                                               provider.url(), deps.blocking, deps.bases.openai);
    default: return std::make_unique<StubTranslate>(provider);
  }
}

std::unique_ptr<ToneBackend> make_server_tone(const api::ApiClient& api) { return std::make_unique<ServerTone>(api); }

// Copies of the returned callable share one constant set of dependencies through the shared_ptr
// instead of copying it each time. The translate factory does the same.
ToneFactory tone_factory(BackendFactoryDeps deps) {
  return [deps = std::make_shared<const BackendFactoryDeps>(std::move(deps))](const domain::ProviderId& provider,
                                                                              std::string_view model) {
    return make_tone_backend(*deps, provider, model);
  };
}

TranslateFactory translate_factory(BackendFactoryDeps deps) {
  return [deps = std::make_shared<const BackendFactoryDeps>(std::move(deps))](const domain::ProviderId& provider,
                                                                              std::string_view model) {
    return make_translate_backend(*deps, provider, model);
  };
}

ServerToneFactory server_tone_factory(api::ApiClient api) {
  return [api = std::move(api)]() { return make_server_tone(api); };
}

}  // namespace nuvek::workflows
