/*
 * Turns a workflow id into what one dictation runs with: a speech-to-text choice, a language hint,
 * and a session of back-ends, style and languages. Lookups go through find, which puts the
 * built-in default in place of a missing workflow. resolve_workflow takes its back-ends from the
 * shared router and, when fallback_label names something other than the server, wraps the tone
 * back-end in FallbackTone, which reports outcomes and may retry on the server. Each call looks
 * the workflow up anew, so an edit between two calls shows in the second.
 */
#include "workflows/capabilities.hpp"
#include "workflows/workflows.hpp"

#include "log/log.hpp"

#include <mutex>

namespace nuvek::workflows {

namespace {

constexpr std::string_view kResolverLog = "nuvek_core::workflows::resolver";
constexpr std::string_view kTelemetryLog = "nuvek_core::workflows::telemetry";
// Also serves as a marker: resolve_workflow leaves the tone back-end unwrapped when fallback_label
// returns this value.
constexpr std::string_view kServerLabel = "server";

using domain::ProviderKind;

// Runs the user's own-key back-end and, when it fails, the maker's server; every outcome is recorded.
class FallbackTone final : public ToneBackend {
 public:
  // inner must not be null, as rewrite calls it unconditionally. server may be null and telemetry
  // empty; both are tested before use.
  FallbackTone(std::string label, std::shared_ptr<ToneBackend> inner, std::shared_ptr<ToneBackend> server,
               WorkflowTelemetry telemetry, bool fallback_enabled)
      : label_(std::move(label)),
        inner_(std::move(inner)),
        server_(std::move(server)),
        telemetry_(std::move(telemetry)),
        fallback_enabled_(fallback_enabled) {}

  // Sends one event for the user's back-end and a second one if the server is tried. A failed own
  // call rescued by the server gives (label, "failure") and then ("fallback.server", "success").
  asio::awaitable<std::expected<std::string, std::string>> rewrite(std::string text, ToneRequest request) override {
    // text and request are copied here, not moved, because the server attempt below needs them
    // again.
    auto own = co_await inner_->rewrite(text, request);
    if (own) {
      record(label_, "success");
      co_return own;
    }
    record(label_, "failure");
    // Without a retry the caller gets the own back-end's error. After a retry it gets the server's
    // result, even if that is an error too, and the first error is dropped.
    if (!fallback_enabled_ || !server_) co_return own;
    auto served = co_await server_->rewrite(std::move(text), std::move(request));
    record("fallback.server", served ? "success" : "failure");
    co_return served;
  }

  const std::string& label() const { return label_; }

 private:
  void record(std::string_view provider, std::string_view kind) const {
    // Calling an empty std::function would throw, so missing telemetry is skipped.
    if (telemetry_) telemetry_(provider, kind);
  }

  std::string label_;
  std::shared_ptr<ToneBackend> inner_;
  std::shared_ptr<ToneBackend> server_;
  WorkflowTelemetry telemetry_;
  bool fallback_enabled_;
};

}  // namespace

WorkflowTelemetry workflow_telemetry_logger() {
  // std::function needs a copyable target and a mutex cannot be copied, hence the shared pointer.
  // Copies of one logger share the mutex; a second call to this function creates a separate one.
  auto mutex = std::make_shared<std::mutex>();
  return [mutex](std::string_view provider, std::string_view kind) {
    std::lock_guard lock(*mutex);
    log::info(kTelemetryLog, "workflow telemetry", {log::kv("provider", provider), log::kv("kind", kind)});
  };
}

KeyedMaps empty_keyed_maps() { return KeyedMaps{}; }

// The closure owns a share of the state and so keeps it alive for as long as the lookup exists.
std::function<std::optional<Workflow>(std::string_view)> workflow_lookup(std::shared_ptr<const WorkflowsState> state) {
  return [state = std::move(state)](std::string_view id) -> std::optional<Workflow> {
    auto found = state->get(id);
    if (!found) return std::nullopt;
    return std::move(*found);
  };
}

Workflow builtin_default_workflow() { return seed_default_workflow(); }

stt::WorkflowSttChoice resolve_stt(const ModelRef& model) {
  using C = stt::WorkflowSttChoice;
  // This must come first: the next line dereferences explicit_model, which a default model does
  // not have.
  if (model.is_default()) return C{C::Automatic{}};
  const auto& [provider, model_id] = *model.explicit_model;
  switch (provider.kind()) {
    // The provider is dropped for local models, so the model id alone has to identify the model.
    case ProviderKind::LocalWhisper:
    case ProviderKind::LocalParakeet:
    case ProviderKind::LocalQwen3ASR: return C{C::Local{model_id}};
    case ProviderKind::NuvekCloud: return C{C::Cloud{}};
    case ProviderKind::NuvekOpenAI: return C{C::Cloud{"openai", model_id}};
    case ProviderKind::NuvekDeepgram: return C{C::Cloud{"deepgram", model_id}};
    case ProviderKind::NuvekElevenLabs: return C{C::Cloud{"elevenlabs", model_id}};
    case ProviderKind::NuvekParakeet: return C{C::Cloud{"parakeet", model_id}};
    // No key is looked up here; the choice carries the provider on whether or not a key is stored.
    case ProviderKind::OpenAI:
    case ProviderKind::Deepgram:
    case ProviderKind::ElevenLabs: return C{C::OwnKey{provider, model_id}};
    default:
      log::warn(kResolverLog, "resolve_stt: provider {} not STT-capable; using Default", domain::log_name(provider));
      return C{C::Automatic{}};
  }
}

StoreWorkflowResolver::StoreWorkflowResolver(ResolverParts parts) : parts_(std::move(parts)) {}

// An empty id, an unset lookup and a lookup without a result all end in the built-in default, so
// callers always get a workflow.
Workflow StoreWorkflowResolver::find(std::string_view workflow_id) const {
  if (!workflow_id.empty() && parts_.lookup) {
    if (auto found = parts_.lookup(workflow_id)) return std::move(*found);
  }
  return builtin_default_workflow();
}

// Asks the speech-to-text model first and the tone model only if that gives no label or "server".
// With a default speech model and an Anthropic tone model, the result is Anthropic's stable key if
// the user's key is stored, else "server". One of the two branches always sets the label, so the
// returned optional is never empty.
std::optional<std::string> StoreWorkflowResolver::fallback_label(const Workflow& w) const {
  const auto& router = *parts_.router;
  auto keyed_label = [&](const domain::ProviderId& p) -> std::string {
    // A provider that needs a key the user has not stored counts as the server.
    if (provider_capabilities(p).requires_key && !router.has_key(p)) return std::string(kServerLabel);
    return domain::stable_key(p);
  };
  std::optional<std::string> label;
  if (w.stt_model.explicit_model) {
    const auto& p = w.stt_model.explicit_model->provider;
    switch (p.kind()) {
      case ProviderKind::LocalWhisper:
      case ProviderKind::LocalParakeet:
      case ProviderKind::LocalQwen3ASR: label = domain::stable_key(p); break;
      case ProviderKind::OpenAI:
      case ProviderKind::Anthropic:
      case ProviderKind::Google:
      case ProviderKind::Deepgram:
      case ProviderKind::ElevenLabs:
      case ProviderKind::CustomOpenAICompat: label = keyed_label(p); break;
      default: label = std::string(kServerLabel); break;
    }
  }
  if (!label || *label == kServerLabel) {
    // The order of the tests matters: explicit_model is dereferenced only once the tone model is
    // known to exist and not to be the default.
    if (!w.tone_model || w.tone_model->is_default() ||
        w.tone_model->explicit_model->provider.kind() == ProviderKind::NuvekCloud) {
      label = std::string(kServerLabel);
    } else {
      label = keyed_label(w.tone_model->explicit_model->provider);
    }
  }
  return label;
}

// With translate set, the workflow's own tone model is ignored and translation takes place even if
// the workflow has no translate model.
WorkflowSession StoreWorkflowResolver::resolve_workflow(std::string_view workflow_id, bool translate) const {
  Workflow w = find(workflow_id);
  (void)resolve_stt(w.stt_model);  // the route itself goes to the recogniser router; its warning belongs here too
  const auto& router = *parts_.router;
  WorkflowSession session;

  // A fresh server back-end of the session's own; the router's shared one when no factory was given.
  auto server_tone = [&]() -> std::shared_ptr<ToneBackend> {
    if (parts_.make_server_tone) return parts_.make_server_tone();
    return std::make_shared<RoutedTone>(router.server_tone);
  };
  if (translate) {
    // Global translation: the server formats, never wrapped.
    session.tone = server_tone();
  } else {
    session.tone = router.select_role_backend(w);
    auto label = fallback_label(w);
    if (label && *label != kServerLabel) {
      // Read once per session, so a changed setting applies from the next resolve on. Without a
      // reader the fallback is on.
      bool enabled = parts_.fallback_enabled ? parts_.fallback_enabled() : true;
      session.tone =
          std::make_shared<FallbackTone>(*label, std::move(session.tone), server_tone(), parts_.telemetry, enabled);
    }
  }

  // "none" is a reserved style id that turns the tone step off. A missing id is different:
  // skip_tone stays false and no style is set.
  session.skip_tone = w.tone_style_id == std::optional<std::string>("none");
  if (w.tone_style_id && !session.skip_tone && parts_.tone_styles) {
    // An id the store does not return leaves session.style as it was constructed.
    if (auto style = parts_.tone_styles->get(*w.tone_style_id))
      session.style = ToneStyle{style->id, style->prompt_text, style->is_custom};
  }

  // If only the global switch asks for translation, the router falls back to its server back-end.
  // The target is the workflow's own language, else the one from the reader, else English.
  if (translate || w.translate_model) {
    session.translate = router.select_translate_backend(w);
    if (w.translate_target_language)
      session.target = *w.translate_target_language;
    else
      session.target = parts_.read_translate_target ? parts_.read_translate_target() : domain::Language::English;
  }
  session.language = w.source_language;
  return session;
}

// Repeats the lookup and the mapping of resolve_workflow, so a provider that cannot recognise
// speech is warned about in both calls.
stt::WorkflowSttChoice StoreWorkflowResolver::resolve_stt_choice(std::string_view workflow_id) const {
  return resolve_stt(find(workflow_id).stt_model);
}

domain::LanguageHint StoreWorkflowResolver::language_hint_for(std::string_view workflow_id) const {
  // An empty id gives Auto here rather than the built-in default's source language; an unknown id
  // does take the default's.
  if (workflow_id.empty()) return domain::language_hint(domain::Language::Auto);
  return domain::language_hint(find(workflow_id).source_language);
}

}  // namespace nuvek::workflows
