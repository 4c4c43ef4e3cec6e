// The workflows: the stored recipes and the active one (with the start-up migrations of the built-ins), the
// session of one dictation that the resolver makes of the active workflow (tone rewrite and translation through
// a language model, the speech-to-text choice), the tone styles, the global translate settings, and the
// last-run receipt that tells the front-end how the latest dictation was served.
#pragma once

#include "db/db.hpp"
#include "domain/language.hpp"
#include "domain/provider.hpp"
#include "platform/shell.hpp"
#include "settings/settings.hpp"
#include "stt/router.hpp"
#include "workflows/keys.hpp"
#include "workflows/records.hpp"
#include "workflows/store.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::workflows {

namespace asio = boost::asio;

// The second argument of ToneBackend::rewrite, fields in this order.
struct ToneRequest {
  std::vector<std::string> dictionary;       // every dictionary entry's text
  std::optional<std::string> context;        // left absent by the dictation
  std::optional<std::string> style_id;       // a built-in (server) style
  std::optional<std::string> custom_prompt;  // a custom style's prompt text
  domain::Language language = domain::Language::Auto;
  bool operator==(const ToneRequest&) const = default;
};

// Failures are display texts shown to the user.
class ToneBackend {
 public:
  virtual ~ToneBackend() = default;
  virtual asio::awaitable<std::expected<std::string, std::string>> rewrite(std::string text, ToneRequest request) = 0;
  // True only for the maker's server back-end (and wrappers that forward to it).
  virtual bool is_server() const { return false; }
};

class TranslateBackend {
 public:
  virtual ~TranslateBackend() = default;
  virtual asio::awaitable<std::expected<std::string, std::string>> translate(std::string text,
                                                                             domain::Language source,
                                                                             domain::Language target) = 0;
};

struct ToneStyle {
  std::string id;
  std::string prompt;
  bool custom = false;  // a style whose source is not the server
};

// The parts of a resolved workflow that a dictation reads.
struct WorkflowSession {
  std::shared_ptr<ToneBackend> tone;
  std::optional<ToneStyle> style;  // none when the tone step is skipped
  bool skip_tone = false;          // the workflow's style is "none"
  std::shared_ptr<TranslateBackend> translate;  // null: no translation
  domain::Language language = domain::Language::Auto;
  std::optional<domain::Language> target;
};

class WorkflowSessionResolver {
 public:
  virtual ~WorkflowSessionResolver() = default;
  // The session of the workflow `workflow_id` (empty when none is active), falling back to the built-in default
  // workflow; never fails.
  virtual WorkflowSession resolve_workflow(std::string_view workflow_id, bool translate) const = 0;
};

// How the latest delivered dictation was served. JSON fields in this order, camelCase.
struct LastRunReceipt {
  std::optional<std::string> workflow_id;
  std::string stt;
  std::optional<std::string> tone;
  std::optional<std::string> tone_style;
  std::optional<std::string> translate_target;
  std::optional<int32_t> stt_latency_ms;
  std::optional<int32_t> format_latency_ms;
  std::optional<int32_t> total_ms;
  std::string finished_at;  // RFC 3339
  uint32_t text_chars = 0;
  bool operator==(const LastRunReceipt&) const = default;
};

inline auto declaration(boundary::Tag<LastRunReceipt>) {
  using R = LastRunReceipt;
  using boundary::field;
  return boundary::record(
      "LastRunReceipt", "nuvek_core::workflows::receipt",
      boundary::fields(
          field(&R::workflow_id, "workflow_id", " Active workflow id at the time of dictation, if any."),
          field(&R::stt, "stt", " STT provider/model label, e.g. \"server-ws\" or \"parakeet\"."),
          field(&R::tone, "tone", " Tone provider label, e.g. \"server\" or \"openai\". None when tone was off."),
          field(&R::tone_style, "tone_style", " Tone style id used, e.g. \"professional\". None when tone was off."),
          field(&R::translate_target, "translate_target",
                " Translate target language ISO code, e.g. \"uk\". None when translate off."),
          field(&R::stt_latency_ms, "stt_latency_ms", " STT round-trip latency in milliseconds."),
          field(&R::format_latency_ms, "format_latency_ms", " Tone/format stage latency in milliseconds."),
          field(&R::total_ms, "total_ms",
                " Total pipeline wall-clock time in milliseconds (recording stop \u2192 paste)."),
          field(&R::finished_at, "finished_at", " RFC3339 timestamp when this receipt was recorded."),
          field(&R::text_chars, "text_chars", " Number of characters in the final pasted text.")),
      {.documentation = " A snapshot of the pipeline that actually ran after the last dictation.\n"
                        " All fields are optional to handle partial pipelines gracefully (e.g. tone\n"
                        " stage disabled, translate not configured).",
       .rule = boundary::RenameRule::CamelCase});
}

nlohmann::ordered_json to_json(const LastRunReceipt& receipt);

// The shared latest receipt behind a read-write lock; empty at start.
class LastRunReceiptStore {
 public:
  std::optional<LastRunReceipt> get() const;
  void replace(LastRunReceipt receipt);

 private:
  mutable std::shared_mutex mutex_;
  std::optional<LastRunReceipt> receipt_;
};

}  // namespace nuvek::workflows

namespace nuvek::workflows {

// ---- The shell's side of the store's ports ----------------------------------------------------------------------

// The settings store; a failed write is logged (fields key and err) and returned.
class ShellSettings final : public SettingsPort {
 public:
  explicit ShellSettings(settings::Settings settings) : settings_(std::move(settings)) {}
  std::expected<std::optional<std::string>, std::string> get_string(std::string_view key) const override;
  std::expected<void, std::string> set_string(std::string_view key,
                                              const std::optional<std::string>& value) const override;

 private:
  settings::Settings settings_;
};

// Application-wide emission; a failed delivery is logged (fields event and err) and dropped.
class ShellEmitter final : public EventPort {
 public:
  explicit ShellEmitter(platform::AppHandle app) : app_(std::move(app)) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const override;

 private:
  platform::AppHandle app_;
};

// The managed state behind the workflow commands: the one store of the run, migrated when it is built.
class WorkflowsState {
 public:
  // Builds the store and runs the three start-up migrations; each failure is logged and start-up goes on.
  WorkflowsState(db::Db db, std::shared_ptr<const SettingsPort> settings, std::shared_ptr<const EventPort> events);
  // Over the shell's settings store and event emission.
  static std::shared_ptr<WorkflowsState> create(db::Db db, settings::Settings settings, platform::AppHandle app);
  // Settings kept in memory and no events: for code that has neither the settings store nor the application
  // (the active workflow and the tombstones then last only for the run).
  explicit WorkflowsState(db::Db db);

  const WorkflowStore& store() const { return store_; }
  // The pipeline's lookup: a workflow by id; none for no live workflow.
  WorkflowResult<std::optional<Workflow>> get(std::string_view id) const { return store_.get(id); }
  const db::Db& db() const { return store_.db(); }

 private:
  WorkflowStore store_;
};

// The bodies of the five workflow commands; errors are the texts the front-end shows.
std::expected<std::vector<WorkflowPayload>, std::string> workflows_list(const WorkflowsState& state);
std::expected<WorkflowPayload, std::string> workflows_save(const WorkflowsState& state, const WorkflowPayload& payload);
std::expected<void, std::string> workflows_delete(const WorkflowsState& state, std::string_view id);
std::expected<std::optional<std::string>, std::string> workflows_get_active(const WorkflowsState& state);
std::expected<void, std::string> workflows_set_active(const WorkflowsState& state, std::string_view id);

// ---- Tone styles ----------------------------------------------------------------------------------------------

inline constexpr std::string_view kToneStylesChangedEvent = "tone_styles_changed";

struct ToneStyleRecord {
  std::string id;
  std::string display_name;
  std::string prompt_text;
  std::optional<std::string> icon_system_name;
  bool is_custom = true;  // the row's source is anything but exactly "server"
  bool operator==(const ToneStyleRecord&) const = default;
};

// The tone_styles table; database failures are logged (writes) or read as nothing (reads), never returned.
class ToneStyleStore {
 public:
  explicit ToneStyleStore(db::Db db) : db_(std::move(db)) {}
  std::optional<ToneStyleRecord> get(std::string_view id) const;
  void upsert(const ToneStyleRecord& record, std::optional<int64_t> created_at) const;
  void remove(std::string_view id) const;
  // Every row by source, then display name; empty on a database failure.
  std::vector<ToneStyleRow> list() const;
  const db::Db& db() const { return db_; }

 private:
  db::Db db_;
};

// The command form of a style.
struct ToneStyleDto {
  std::string id;
  std::string display_name;
  std::string prompt_text;
  std::optional<std::string> icon_system_name;
  std::string source;  // on output "server" or "custom"; ignored by save
  bool operator==(const ToneStyleDto&) const = default;
};
inline auto declaration(boundary::Tag<ToneStyleDto>) {
  using D = ToneStyleDto;
  return boundary::record("ToneStyleDto", "nuvek_core::ipc::tone_styles",
                          boundary::fields(boundary::field(&D::id, "id"), boundary::field(&D::display_name, "display_name"),
                                           boundary::field(&D::prompt_text, "prompt_text"),
                                           boundary::field(&D::icon_system_name, "icon_system_name"),
                                           boundary::field(&D::source, "source")));
}
nlohmann::ordered_json to_json(const ToneStyleDto& dto);
std::expected<ToneStyleDto, std::string> tone_style_dto_from_json(const nlohmann::ordered_json& value);

std::vector<ToneStyleDto> tone_styles_list(const ToneStyleStore& store);
// The saved id, or "Name and prompt required".
std::expected<std::string, std::string> tone_styles_save(const ToneStyleStore& store, const EventPort& events,
                                                         const ToneStyleDto& dto);
void tone_styles_delete(const ToneStyleStore& store, const EventPort& events, std::string_view id);

// ---- Global translate settings -------------------------------------------------------------------------------

inline constexpr std::string_view kTranslateEnabledKey = "settings.translateEnabled";
inline constexpr std::string_view kTranslateTargetKey = "settings.translateTargetLanguage";
inline constexpr std::string_view kTranslateSettingsChangedEvent = "translate_settings_changed";

struct TranslateSettings {
  bool enabled = false;
  std::string target_language = "english";  // a Language wire name, stored as sent
  bool operator==(const TranslateSettings&) const = default;
};
inline auto declaration(boundary::Tag<TranslateSettings>) {
  return boundary::record(
      "TranslateSettings", "nuvek_core::ipc::translate",
      boundary::fields(boundary::field(&TranslateSettings::enabled, "enabled"),
                       boundary::field(&TranslateSettings::target_language, "target_language",
                                       " A dictation language in its lowercase wire form, e.g. \"english\" or \"ukrainian\"; defaults to \"english\".")),
      {.documentation = " Wire type for the translate_settings_get / translate_settings_set pair."});
}
nlohmann::ordered_json to_json(const TranslateSettings& value);
std::expected<TranslateSettings, std::string> translate_settings_from_json(const nlohmann::ordered_json& value);

TranslateSettings translate_settings_get(const settings::Settings& settings);

// What the set command touches besides the two keys. Each reports its failure as a text.
struct TranslateSettingsEffects {
  std::function<std::expected<void, std::string>(bool)> write_enabled;
  std::function<std::expected<void, std::string>(const std::string&)> write_target;
  std::function<std::expected<void, std::string>()> emit_changed;
  std::function<std::expected<void, std::string>()> rebuild_tray;  // may be empty: no tray
};
TranslateSettingsEffects translate_settings_effects(settings::Settings settings, platform::AppHandle app,
                                                    std::function<std::expected<void, std::string>()> rebuild_tray);
// Both writes, the event and the tray rebuild all run; the first write error is reported ("store: …").
std::expected<void, std::string> translate_settings_set(const TranslateSettingsEffects& effects,
                                                        const TranslateSettings& value);

// How the tray rebuilds its menu, registered by whoever owns the tray; absent, nothing is rebuilt.
struct TrayRebuildHook {
  std::function<std::expected<void, std::string>(const platform::AppHandle&)> rebuild;
};

// ---- Back-end routing -----------------------------------------------------------------------------------------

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
