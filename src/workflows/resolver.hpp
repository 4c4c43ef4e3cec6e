// From the active workflow to the session of one dictation: which language-model back-end its tone and translate
// models get, the own-key telemetry, and the resolver with its speech-to-text choice.
#pragma once

#include "domain/language.hpp"
#include "domain/provider.hpp"
#include "settings/settings.hpp"
#include "stt/router.hpp"
#include "workflows/keys.hpp"
#include "workflows/records.hpp"
#include "workflows/session.hpp"
#include "workflows/state.hpp"
#include "workflows/tone_styles.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nuvek::workflows {

namespace asio = boost::asio;

// ---- Back-end routing --------------------------------------------------------------------------------------------

using ToneFactory = std::function<std::shared_ptr<ToneBackend>(const domain::ProviderId&, std::string_view)>;
using TranslateFactory = std::function<std::shared_ptr<TranslateBackend>(const domain::ProviderId&, std::string_view)>;
using ServerToneFactory = std::function<std::shared_ptr<ToneBackend>()>;

// Which language-model back-end a workflow's tone and translate models get: a factory's new back-end, or a thin
// wrapper around one of the two server back-ends shared for the whole run. Immutable after setup.
struct BackendRouter {
  std::shared_ptr<const KeySource> keys;  // a failing store reads as no key
  ToneFactory make_tone_backend;
  std::shared_ptr<ToneBackend> server_tone;
  TranslateFactory make_translate_backend;
  std::shared_ptr<TranslateBackend> server_translate;
  std::shared_ptr<TranslateBackend> on_device_translate;  // none on this platform
  std::shared_ptr<ToneBackend> on_device_tone;            // none on this platform

  bool has_key(const domain::ProviderId& provider) const;
  std::shared_ptr<ToneBackend> tone_backend_for(const ModelRef& model) const;
  std::shared_ptr<ToneBackend> select_role_backend(const Workflow& workflow) const;
  std::shared_ptr<TranslateBackend> select_translate_backend(const Workflow& workflow) const;
};

// Forwards to a shared back-end, so that a session owns its own object.
class RoutedTone final : public ToneBackend {
 public:
  explicit RoutedTone(std::shared_ptr<ToneBackend> inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::expected<std::string, std::string>> rewrite(std::string text, ToneRequest request) override;
  bool is_server() const override { return inner_ && inner_->is_server(); }
  const std::shared_ptr<ToneBackend>& inner() const { return inner_; }

 private:
  std::shared_ptr<ToneBackend> inner_;
};

class RoutedTranslate final : public TranslateBackend {
 public:
  explicit RoutedTranslate(std::shared_ptr<TranslateBackend> inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::expected<std::string, std::string>> translate(std::string text, domain::Language source,
                                                                     domain::Language target) override;
  const std::shared_ptr<TranslateBackend>& inner() const { return inner_; }

 private:
  std::shared_ptr<TranslateBackend> inner_;
};

// ---- Telemetry and the resolver -------------------------------------------------------------------------------

// Records one outcome of an own-key tone call: a provider label and "success" or "failure".
using WorkflowTelemetry = std::function<void(std::string_view provider, std::string_view kind)>;
// Logs "workflow telemetry" (fields provider and kind) at info level under one mutex, so that the events of
// concurrent dictations never interleave.
WorkflowTelemetry workflow_telemetry_logger();

// Two keyed maps with fresh random hash seeds; kept by the resolver for its caller, never read by it.
struct KeyedMaps {
  std::unordered_map<std::string, std::string> first;
  std::unordered_map<std::string, std::string> second;
};
KeyedMaps empty_keyed_maps();

// "settings.translateTargetLanguage" as a Language: absent, empty, not a text or not a Language gives English.
std::function<domain::Language()> translate_target_reader(settings::Settings settings);

// What the resolver is built from, in this order.
struct ResolverParts {
  std::function<std::optional<Workflow>(std::string_view)> lookup;  // any error counts as no workflow
  std::shared_ptr<const BackendRouter> router;
  std::shared_ptr<const ToneStyleStore> tone_styles;
  std::function<bool()> fallback_enabled;  // whether an own-key tone failure may be retried on the server
  ServerToneFactory make_server_tone;
  WorkflowTelemetry telemetry;
  KeyedMaps cache;
  std::function<domain::Language()> read_translate_target;
};

// A lookup over the workflow state: a read error or no live workflow gives none.
std::function<std::optional<Workflow>(std::string_view)> workflow_lookup(std::shared_ptr<const WorkflowsState> state);

// The built-in default a dictation falls back on when no workflow is found.
Workflow builtin_default_workflow();

// The speech-to-text choice of a workflow's model; a provider that cannot recognise speech gives Automatic and
// the warning "resolve_stt: provider {} not STT-capable; using Default".
stt::WorkflowSttChoice resolve_stt(const ModelRef& model);

// The active workflow turned into the session of one dictation. Never fails.
class StoreWorkflowResolver final : public WorkflowSessionResolver, public stt::WorkflowSttSource {
 public:
  explicit StoreWorkflowResolver(ResolverParts parts);

  WorkflowSession resolve_workflow(std::string_view workflow_id, bool translate) const override;
  stt::WorkflowSttChoice resolve_stt_choice(std::string_view workflow_id) const override;
  // The language hint of the workflow's source language (the recognisers' closure).
  domain::LanguageHint language_hint_for(std::string_view workflow_id) const;

 private:
  Workflow find(std::string_view workflow_id) const;
  std::optional<std::string> fallback_label(const Workflow& workflow) const;

  ResolverParts parts_;
};

}  // namespace nuvek::workflows
