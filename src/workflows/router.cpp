/*
 * Chooses the back-end for a workflow's tone and translate models, and forwards calls to the
 * shared ones. Providers listed in the switches get whatever the factory returns; a default model
 * or an unlisted provider gets a new thin wrapper around the shared server back-end. The factories
 * and server pointers are used unchecked, so they must be set before the first call.
 */
#include "workflows/capabilities.hpp"
#include "workflows/workflows.hpp"

namespace nuvek::workflows {

using domain::ProviderKind;

// inner_ must not be null here, although is_server accepts that. The wrapper has to stay alive
// until the awaited call ends.
asio::awaitable<std::expected<std::string, std::string>> RoutedTone::rewrite(std::string text, ToneRequest request) {
  co_return co_await inner_->rewrite(std::move(text), std::move(request));
}

asio::awaitable<std::expected<std::string, std::string>> RoutedTranslate::translate(std::string text,
                                                                                    domain::Language source,
                                                                                    domain::Language target) {
  co_return co_await inner_->translate(std::move(text), source, target);
}

// A missing key source counts as no key.
bool BackendRouter::has_key(const domain::ProviderId& provider) const {
  return keys && keys->lookup(provider).has_value();
}

// The key test comes before the switch, so a provider that needs a key and is not listed below
// goes to the factory without one but to the server with one.
std::shared_ptr<ToneBackend> BackendRouter::tone_backend_for(const ModelRef& model) const {
  if (model.is_default()) return std::make_shared<RoutedTone>(server_tone);
  const auto& [provider, model_id] = *model.explicit_model;
  // Without the user's key the factory decides (it hands out its stub).
  if (provider_capabilities(provider).requires_key && !has_key(provider)) return make_tone_backend(provider, model_id);
  switch (provider.kind()) {
    case ProviderKind::AppleFoundation:
      return std::make_shared<RoutedTone>(on_device_tone ? on_device_tone : server_tone);
    case ProviderKind::LocalQwen3:
    case ProviderKind::OpenAI:
    case ProviderKind::Anthropic:
    case ProviderKind::Google:
    case ProviderKind::CustomOpenAICompat: return make_tone_backend(provider, model_id);
    default: return std::make_shared<RoutedTone>(server_tone);
  }
}

std::shared_ptr<ToneBackend> BackendRouter::select_role_backend(const Workflow& workflow) const {
  // A workflow without a tone model is treated like one set to the default.
  return tone_backend_for(workflow.tone_model.value_or(ModelRef::use_default()));
}

// Follows the same order as tone_backend_for: default, missing key, then provider kind.
std::shared_ptr<TranslateBackend> BackendRouter::select_translate_backend(const Workflow& workflow) const {
  if (!workflow.translate_model || workflow.translate_model->is_default())
    return std::make_shared<RoutedTranslate>(server_translate);
  const auto& [provider, model_id] = *workflow.translate_model->explicit_model;
  if (provider_capabilities(provider).requires_key && !has_key(provider))
    return make_translate_backend(provider, model_id);
  switch (provider.kind()) {
    // Served by the factory only for translation; as a tone model this provider falls to the
    // server.
    case ProviderKind::LocalEuroLLM:
    case ProviderKind::LocalQwen3:
    case ProviderKind::OpenAI:
    case ProviderKind::Anthropic:
    case ProviderKind::Google:
    case ProviderKind::CustomOpenAICompat: return make_translate_backend(provider, model_id);
    case ProviderKind::AppleTranslation:
      return std::make_shared<RoutedTranslate>(on_device_translate ? on_device_translate : server_translate);
    default: return std::make_shared<RoutedTranslate>(server_translate);
  }
}

}  // namespace nuvek::workflows
