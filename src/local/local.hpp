// The local speech models: the built-in model profile and its folder, the verified-install check, the manager of
// the active profile and its loaded engine, the transactions that keep the stored choice and the manager
// together, start-up maintenance, the service's local-models switch, and the local recogniser over it all.
//
// Everything that touches the disk or loads a model blocks: callers run it on the runtime's blocking pool.
#pragma once

#include "domain/language.hpp"
#include "domain/provider.hpp"
#include "net/http.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"
#include "runtime/clock.hpp"
#include "settings/settings.hpp"
#include "stt/engine.hpp"
#include "stt/local.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace nuvek::platform {
class AppHandle;
}

namespace nuvek::local {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------------------------
// Profiles and the model folder

inline constexpr std::string_view kCurrentProfileId = "parakeet-tdt-0.6b-v3-onnx-dyn";
// Ids of earlier profiles, still found as a saved choice and as folders of older installs.
inline constexpr std::array<std::string_view, 4> RETIRED_PROFILE_IDS = {
    "parakeet-tdt-0.6b-v3-quality", "parakeet-tdt-0.6b-v3-fast", "parakeet-tdt-0.6b-v3",
    "parakeet-tdt-0.6b-v3-onnx30s"};
inline constexpr std::string_view kActiveSpeechModelKey = "settings.activeSpeechModelId";
inline constexpr std::string_view kVerifiedMarkerName = ".nuvek-verified-install-v1.json";

struct ProfileFile {
  std::string name;
  std::string url;
  std::string sha256;  // 64 lowercase hexadecimal characters
  uint64_t size = 0;
  bool operator==(const ProfileFile&) const = default;
};

struct ProfileDescriptor {
  std::string id;
  std::vector<ProfileFile> files;  // fixed order: downloads, checks and the marker all walk it
  uint64_t total_bytes = 0;
  bool operator==(const ProfileDescriptor&) const = default;
};

// The built-in table, built anew on each call.
std::vector<ProfileDescriptor> profile_descriptors();
// Exact, case-sensitive id match.
std::optional<ProfileDescriptor> find_profile_descriptor(std::string_view id);
// A profile table to look ids up in: the built-in one in the application, small ones in tests.
using ProfileLookup = std::function<std::optional<ProfileDescriptor>(std::string_view id)>;
// The data folder joined with "models" ("./models" when the data folder is unknown). Never created here.
fs::path models_root(const platform::AppPaths& paths);
using stt::is_parakeet_model_id;
// Retired ids become the current one; everything else (absent, empty, unknown) is returned unchanged.
std::optional<std::string> migrate_speech_model_id(const std::optional<std::string>& id);
// True when any entry (folder, file or link) named after a retired id lies directly in `root`.
bool retired_install_present(const fs::path& root);
// Every descriptor file is there as a regular file (links and folders do not count). Sizes are not checked.
bool profile_files_present(const fs::path& profile_dir, const ProfileDescriptor& descriptor);

// ---------------------------------------------------------------------------------------------------------------
// Install verification

class InstallVerification {
 public:
  enum class Kind { Verified, NotDownloaded, NeedsRepair };
  static InstallVerification verified() { return {Kind::Verified, {}}; }
  static InstallVerification not_downloaded() { return {Kind::NotDownloaded, {}}; }
  static InstallVerification needs_repair(std::string reason) { return {Kind::NeedsRepair, std::move(reason)}; }
  Kind kind() const { return kind_; }
  bool is_verified() const { return kind_ == Kind::Verified; }
  // Only for NeedsRepair; always ends with ". Delete the profile and download it again."
  const std::string& reason() const { return reason_; }
  bool operator==(const InstallVerification&) const = default;

 private:
  InstallVerification(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
  Kind kind_;
  std::string reason_;
};

// Exactly the descriptor's files with the right content. A current marker saves the hash pass; a successful
// hash pass rewrites the marker.
InstallVerification verify_profile_install(const fs::path& profile_dir, const ProfileDescriptor& descriptor);
// The marker write after a download has checked every file itself.
std::expected<void, std::string> record_verified_install(const fs::path& profile_dir,
                                                         const ProfileDescriptor& descriptor);
// True when size and digest match; false when they did not and the file was deleted.
std::expected<bool, std::error_code> hash_file_sha256(const fs::path& file, uint64_t expected_size,
                                                      std::string_view expected_digest);
// `text` without trailing full stops, followed by ". Delete the profile and download it again."
std::string repair_reason(std::string_view text);

// ---------------------------------------------------------------------------------------------------------------
// The one download or deletion of model files at a time

inline constexpr std::string_view kModelDownloadBusyText = "model download busy";
// False at start; taken by compare-and-set, released by a plain store.
extern std::atomic<bool> MODEL_DOWNLOAD_BUSY;
// Takes the flag; false when a download or deletion holds it already.
bool try_take_model_download_busy();
void release_model_download_busy();

// Removes the profile's folder with everything in it (a folder that is not there is success), once a preparation
// of its encoder has ended. Failures read "io: " and the system's text. Releases MODEL_DOWNLOAD_BUSY whatever the
// outcome.
std::expected<void, std::string> delete_profile_dir(const fs::path& root, const ProfileDescriptor& descriptor);

// ---------------------------------------------------------------------------------------------------------------
// Model download with resume

class SpeechModelManager;

class ModelDownloadError {
 public:
  enum class Kind { Busy, Http, Io, Sha256Mismatch, InsufficientDisk };
  static ModelDownloadError busy() { return {Kind::Busy, {}, 0, 0}; }
  static ModelDownloadError http(std::string text) { return {Kind::Http, std::move(text), 0, 0}; }
  static ModelDownloadError io(std::string text) { return {Kind::Io, std::move(text), 0, 0}; }
  static ModelDownloadError sha256_mismatch(std::string file) { return {Kind::Sha256Mismatch, std::move(file), 0, 0}; }
  static ModelDownloadError insufficient_disk(uint64_t need, uint64_t available) {
    return {Kind::InsufficientDisk, {}, need, available};
  }
  Kind kind() const { return kind_; }
  // "model download busy", "http: …", "io: …", "sha256 mismatch for …", "not enough disk space: need 2.8 GB, 1.2 GB
  // available".
  std::string display() const;
  bool operator==(const ModelDownloadError&) const = default;

 private:
  ModelDownloadError(Kind kind, std::string text, uint64_t need, uint64_t available)
      : kind_(kind), text_(std::move(text)), need_(need), available_(available) {}
  Kind kind_;
  std::string text_;
  uint64_t need_;
  uint64_t available_;
};

// The payload of "model-download-progress-event". Counts are clamped to 32 bits for the front-end.
struct ModelDownloadProgressEvent {
  static constexpr std::string_view kEventName = "model-download-progress-event";
  static constexpr std::string_view kTypeIdentity = "nuvek_core::domain::model_download::ModelDownloadProgressEvent";

  std::string model_id;
  uint32_t downloaded_bytes = 0;
  uint32_t total_bytes = 0;
  uint8_t percent = 0;  // 0..=100
  std::string phase;    // "downloading" | "verifying" | "done" | "error"
  std::optional<std::string> error;

  platform::Json to_json() const;
  bool operator==(const ModelDownloadProgressEvent&) const = default;
};

inline auto declaration(boundary::Tag<ModelDownloadProgressEvent>) {
  using E = ModelDownloadProgressEvent;
  using boundary::field;
  return boundary::record(
      "ModelDownloadProgressEvent", "nuvek_core::domain::model_download",
      boundary::fields(field(&E::model_id, "model_id"), field(&E::downloaded_bytes, "downloaded_bytes"),
                       field(&E::total_bytes, "total_bytes"), field(&E::percent, "percent", " 0..=100"),
                       field(&E::phase, "phase", " \"downloading\" | \"verifying\" | \"done\" | \"error\""),
                       field(&E::error, "error")));
}

using DownloadProgressSink = std::function<void(const ModelDownloadProgressEvent&)>;
// Sends each event to the front-end as the typed event; a failed emission is ignored.
DownloadProgressSink app_progress_sink(const platform::AppHandle& app);

// Holds MODEL_DOWNLOAD_BUSY for whoever keeps a copy: the flag is released when the last copy goes, so a download
// whose task was dropped keeps it until its transfer has stopped writing.
using DownloadBusyToken = std::shared_ptr<void>;
// Takes the flag; nothing when a download or deletion holds it already.
std::optional<DownloadBusyToken> take_download_busy_token();

using FreeSpaceProbe = std::function<std::optional<uint64_t>(const fs::path&)>;

// The encoder prepared for this machine (sorvel::prepare_encoder) follows a verified download: the model is
// installed ("done") before it starts, and a load or deletion of the folder meanwhile waits for it to end, so
// that the load opens the prepared encoder and nothing removes the files it writes. A ticket announces one
// preparation of a folder until its last copy goes.
using EncoderPreparationTicket = std::shared_ptr<void>;
EncoderPreparationTicket announce_encoder_preparation(const fs::path& profile_dir);
// Blocks while a preparation of the folder is announced.
void wait_for_encoder_preparation(const fs::path& profile_dir);
// Callers blocked in wait_for_encoder_preparation on the folder now.
size_t encoder_preparation_waiters(const fs::path& profile_dir);
// What the preparation writes beside the profile's files: the optimised encoder with its weights as stored and
// again as laid out for the kernels, twice the encoder's two files (a benchmark encoder of 0.81 GB wrote 1.61 GB;
// the real profile's 2.48 GB make 4.95 GB). 0 without an encoder.
uint64_t encoder_preparation_bytes(const ProfileDescriptor& descriptor);

// What one download run needs; the command builds it and the download task owns it.
struct DownloadJob {
  DownloadProgressSink emit;
  fs::path models_root;
  ProfileDescriptor descriptor;
  std::string model_id;
  std::shared_ptr<SpeechModelManager> manager;
  // The highest downloaded count reported so far in this run.
  std::shared_ptr<std::atomic<uint64_t>> reported_bytes = std::make_shared<std::atomic<uint64_t>>(0);
  // Set to stop the run (its task is gone); the transfer ends within moments and leaves the partial file.
  net::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  net::HttpClientOptions http;
  FreeSpaceProbe free_space;  // free_disk_space when empty
  DownloadBusyToken busy;
  // Set by a successful download before its "done": the preparation of the encoder that is to follow.
  EncoderPreparationTicket preparation;
};

// Fetches every file of the profile into models_root/id, resuming partial files, checking each file's size and
// SHA-256 before it takes its final name, writes the verified-install marker, announces the encoder's
// preparation and reports "done". Blocking; waits first for a preparation of the folder still running.
std::expected<void, ModelDownloadError> model_file_download(DownloadJob& job);
// The preparation a successful download announced: writes the prepared encoder (a failure is only logged, the
// folder loads without it) and ends the announcement. Blocking; nothing when none was announced.
void prepare_downloaded_encoder(DownloadJob& job);
// Raises the job's reported count to `downloaded` (never lowers it) and emits the event with that count.
void emit_download_progress(const DownloadJob& job, uint64_t downloaded, uint64_t total, std::string_view phase,
                            std::optional<std::string> error);

struct ContentRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t total = 0;
  bool operator==(const ContentRange&) const = default;
};
// "bytes start-end/total" with start <= end < total; anything else is nothing.
std::optional<ContentRange> parse_content_range(std::string_view value);
// Bytes free for this user on the volume holding `path`; nothing when unknown.
std::optional<uint64_t> free_disk_space(const fs::path& path);
uint64_t remaining_download_bytes(const fs::path& profile_dir, const ProfileDescriptor& descriptor);
// Removes everything from the profile folder but its files and their partial files (links go, their targets stay).
std::expected<void, std::error_code> clean_profile_dir(const fs::path& profile_dir, const ProfileDescriptor& descriptor);
// Cleans an existing folder or creates a new one, once the volume has 10 % more room than the bytes still missing,
// and the room the encoder's preparation takes.
std::expected<void, ModelDownloadError> ensure_download_space(const fs::path& profile_dir,
                                                              const ProfileDescriptor& descriptor,
                                                              const FreeSpaceProbe& free_space = {});

inline constexpr std::string_view kUnknownSpeechModelText = "unknown speech model ID: ";

// ---------------------------------------------------------------------------------------------------------------
// The download command and what follows a download

struct DownloadFollowUp {
  settings::Settings settings;
  asio::any_io_executor blocking;  // the runtime's blocking pool: the download, pruning and activation run there
  std::function<void()> announce;  // "speech_models_changed" after the downloaded model was activated
};

// The download task: runs the download on the blocking pool, reports a failure as one "error" event, releases the
// busy flag, then prepares the encoder, prunes retired profiles and activates the downloaded profile when it is
// the stored choice.
// Dropping the task stops the transfer; the flag is released once the transfer has stopped.
asio::awaitable<void> post_download_activation(std::shared_ptr<DownloadJob> job,
                                               std::shared_ptr<DownloadFollowUp> follow);

// Download tasks not yet ended (tests wait for 0 before they tear the application down).
size_t running_download_tasks();

// The body of speech_download: "unknown speech model ID: {}" or "model download busy", else the download task runs
// on `workers` and this returns at once. `job` carries the progress sink, the manager and the HTTP settings; its
// descriptor, id, models folder and busy token are filled in here.
std::expected<void, std::string> start_speech_download(std::string_view model_id, const ProfileLookup& find,
                                                       DownloadJob job, DownloadFollowUp follow,
                                                       asio::any_io_executor workers);

// ---------------------------------------------------------------------------------------------------------------
// What the speech-model commands report

// The profile table the commands use when one is registered as a service (tests install small profiles); the
// built-in table otherwise.
struct ProfileTable {
  std::vector<ProfileDescriptor> profiles;
};

enum class SpeechModelStatus { NotDownloaded, NeedsRepair, Downloaded, Active };
// "not_downloaded", "needs_repair", "downloaded", "active".
std::string_view speech_model_status_text(SpeechModelStatus status);

struct SpeechModelDto {
  std::string id;
  uint32_t size_bytes = 0;  // saturated at 4294967295
  SpeechModelStatus status = SpeechModelStatus::NotDownloaded;
  bool upgrade_required = false;
  bool low_memory = false;
  // {"id", "sizeBytes", "status", "upgradeRequired", "lowMemory"} in this order.
  platform::Json to_json() const;
  bool operator==(const SpeechModelDto&) const = default;
};

inline auto declaration(boundary::Tag<SpeechModelStatus>) {
  return boundary::enumeration<SpeechModelStatus>("SpeechModelStatus", "nuvek_core::ipc::speech",
                                                  {{"NotDownloaded"}, {"NeedsRepair"}, {"Downloaded"}, {"Active"}},
                                                  {.rule = boundary::RenameRule::SnakeCase});
}
inline auto declaration(boundary::Tag<SpeechModelDto>) {
  using D = SpeechModelDto;
  using boundary::field;
  return boundary::record(
      "SpeechModelDto", "nuvek_core::ipc::speech",
      boundary::fields(field(&D::id, "id"),
                       field(&D::size_bytes, "size_bytes",
                             " Catalogue sizes stay below 4 GiB; an unsigned 32-bit size keeps the value a plain\n"
                             " number in the generated bindings, as the type-binding exporter refuses 64-bit fields."),
                       field(&D::status, "status"),
                       field(&D::upgrade_required, "upgrade_required",
                             " A retired install is on disk and this profile is not usable yet."),
                       field(&D::low_memory, "low_memory",
                             " Total physical memory is below the low-memory warning threshold.")),
      {.rule = boundary::RenameRule::CamelCase});
}

// Below 7 whole GiB of physical memory; a failed query is not low.
bool is_low_memory(const std::expected<uint64_t, std::string>& total_memory);
// Verifies the profile afresh: "active" only when verified and it is the manager's active profile.
SpeechModelStatus speech_model_status(const fs::path& root, const ProfileDescriptor& descriptor,
                                      const std::optional<std::string>& active_id);
// One entry per profile, in table order. A size beyond 32 bits is saturated and logged.
std::vector<SpeechModelDto> speech_model_dtos(const fs::path& root, const std::vector<ProfileDescriptor>& profiles,
                                              const std::optional<std::string>& active_id, bool low_memory);

// ---------------------------------------------------------------------------------------------------------------
// The model catalogue of the workflow editor

enum class CatalogRole { Stt, Tone, Translate };

struct ModelCatalogEntry {
  domain::ProviderId provider = domain::ProviderKind::NuvekCloud;  // wire form: assignable into a workflow's model
  std::string display_name;
  std::string model_id;
  std::string meta_key;  // the front-end resolves it as workflows.editor.sttMeta.<key>
  std::vector<std::string> pills;  // "BYOK", "Local", "NEW"
  std::string source;              // "local", "server", "byok" or "custom"
  bool has_key = false;            // needs no key, or one is stored
  bool is_available = false;       // can run right now
  platform::Json to_json() const;
  bool operator==(const ModelCatalogEntry&) const = default;
};

struct ModelCatalog {
  std::vector<ModelCatalogEntry> stt;
  std::vector<ModelCatalogEntry> tone;
  std::vector<ModelCatalogEntry> translate;
  platform::Json to_json() const;
};

inline auto declaration(boundary::Tag<ModelCatalogEntry>) {
  using E = ModelCatalogEntry;
  using boundary::field;
  return boundary::record(
      "ModelCatalogEntry", "nuvek_core::ipc::models",
      boundary::fields(
          field(&E::provider, "provider",
                " Wire-shaped provider \u2014 assignable straight into a workflow `ModelRef`.\n"
                " (The stable_key spelling stays internal: it is a keychain/telemetry key,\n"
                " not something the picker should translate back into an enum.)"),
          field(&E::display_name, "display_name"), field(&E::model_id, "model_id"),
          field(&E::meta_key, "meta_key",
                " i18n key suffix for the one-line qualifier, resolved by the frontend as\n"
                " `workflows.editor.sttMeta.<key>`."),
          field(&E::pills, "pills", " Pill labels that may show, such as \"BYOK\", \"Local\" and \"NEW\"."),
          field(&E::source, "source"),
          field(&E::has_key, "has_key",
                " The provider's key requirement is satisfied: it either needs no key\n"
                " (every Nuvek-routed entry) or the user has one stored. It is NOT \"the\n"
                " user owns a key for this provider\"."),
          field(&E::is_available, "is_available",
                " False when the entry cannot actually run right now \u2014 today only the\n"
                " on-device Parakeet entry, when any of the router's gates is off (no\n"
                " matching active profile, the server kill-switch is on,\n"
                " or an unhealthy profile install).")));
}
inline auto declaration(boundary::Tag<ModelCatalog>) {
  return boundary::record("ModelCatalog", "nuvek_core::ipc::models",
                          boundary::fields(boundary::field(&ModelCatalog::stt, "stt"),
                                           boundary::field(&ModelCatalog::tone, "tone"),
                                           boundary::field(&ModelCatalog::translate, "translate")));
}

struct CatalogContext {
  // Among OpenAI, Anthropic, Google, Deepgram and ElevenLabs, those with a stored key.
  std::vector<domain::ProviderId> keyed_providers;
  // (endpoint address, model id), oldest endpoint first.
  std::vector<std::pair<std::string, std::string>> custom_endpoints;
  bool local_ready = false;
};

// The built-in rows of the role, then (tone and translate only) one entry per custom endpoint.
std::vector<ModelCatalogEntry> default_model_catalog(CatalogRole role, const CatalogContext& context);
// "local", "server" (routed through the service), or "byok".
std::string_view catalog_source(const domain::ProviderId& provider);

using CustomEndpointList = std::expected<std::vector<std::pair<std::string, std::string>>, std::string>;

// What the catalogue is built from; every member is read on the blocking pool.
struct CatalogSources {
  std::function<bool(const domain::ProviderId&)> has_key;  // a failing store reads as no key
  std::function<CustomEndpointList()> custom_endpoints;    // its failure fails the catalogue
  std::function<std::optional<std::string>()> requested_id;  // the stored choice; empty or unreadable: absent
  std::shared_ptr<SpeechModelManager> manager;
  fs::path root;
  ProfileLookup find;  // the built-in table when empty
};
// Blocking: may hash the model files when their marker is stale.
std::expected<ModelCatalog, std::string> build_model_catalog(const CatalogSources& sources, bool local_enabled);

// ---------------------------------------------------------------------------------------------------------------
// The speech model manager

// 255: no language.
inline constexpr uint8_t kNoLanguage = 255;

// A model ready to transcribe 16 kHz mono float samples.
class LocalEngine {
 public:
  virtual ~LocalEngine() = default;
  virtual std::expected<std::string, stt::SttError> transcribe(std::span<const float> samples, uint8_t language) = 0;
};

// A loaded engine behind its own lock: one inference at a time. Whoever holds a reference keeps it alive.
struct SharedEngine {
  explicit SharedEngine(std::unique_ptr<LocalEngine> e) : engine(std::move(e)) {}
  std::timed_mutex lock;
  std::unique_ptr<LocalEngine> engine;
};
using EngineHandle = std::shared_ptr<SharedEngine>;

using EngineFactory = std::function<std::expected<std::unique_ptr<LocalEngine>, std::string>(
    const fs::path& profile_dir, const ProfileDescriptor& descriptor)>;

// Loads the profile's model with ONNX Runtime (intra-op threads from the machine's size, 2 window workers).
std::expected<std::unique_ptr<LocalEngine>, std::string> build_engine(const fs::path& profile_dir,
                                                                      const ProfileDescriptor& descriptor);
// Half the hardware threads, between 1 and 4 (0, unknown, counts as 1).
size_t intra_op_threads_for(size_t hardware_threads);

struct ManagerOptions {
  // The clock of the idle bookkeeping; the steady clock when null.
  std::shared_ptr<runtime::Clock> clock;
  // How long an inference waits for an engine still busy with the previous one.
  std::chrono::milliseconds watchdog_deadline{std::chrono::seconds(10)};
};

class SpeechModelManager {
 public:
  SpeechModelManager(fs::path root, EngineFactory factory, ManagerOptions options);
  SpeechModelManager(const SpeechModelManager&) = delete;
  SpeechModelManager& operator=(const SpeechModelManager&) = delete;

  const fs::path& root() const { return root_; }
  std::chrono::milliseconds watchdog_deadline() const { return watchdog_deadline_; }
  fs::path profile_dir_for(const ProfileDescriptor& descriptor) const { return root_ / descriptor.id; }

  std::optional<std::string> active_profile_id() const;
  std::optional<ProfileDescriptor> active_profile() const;
  EngineHandle loaded_engine() const;
  std::optional<runtime::Instant> last_used() const;
  // Raised by every activation and by deactivations; a load in flight is cancelled when it changes.
  uint64_t generation() const;

  struct Prepared {
    ProfileDescriptor descriptor;
    EngineHandle engine;
  };
  // The active profile's engine, loaded now unless cached. Blocking.
  std::expected<Prepared, stt::PrepareError> prepare_active_engine();
  // Verifies and loads the profile and makes it the active one. Blocking; only inside the transactions.
  std::expected<void, stt::SttError> activate_profile(const ProfileDescriptor& descriptor);
  // The same, and `commit` runs under the state lock right after the new profile is installed; when it fails
  // the previous profile, engine and last-use time are put back and its failure is the result. Activation
  // failures come back as the SttError display text.
  std::expected<void, std::string> activate_profile_and_commit(
      const ProfileDescriptor& descriptor, const std::function<std::expected<void, std::string>()>& commit);
  void deactivate_profile(std::string_view id);
  // Drops the loaded engine when unused for `timeout`; never waits for a lock.
  void evict_idle_engine(runtime::Duration timeout);
  void drop_engine_if_current(const EngineHandle& engine);
  void touch_loaded_engine(std::string_view id, const EngineHandle& engine);
  void touch_active_profile(std::string_view id);

  // Runs `job` under the operation lock, which serialises activation, deactivation and deletion.
  template <class F>
  auto run_under_operation_lock(F&& job) {
    std::lock_guard<std::mutex> guard(*operation_lock_);
    return std::forward<F>(job)();
  }

  // Holds the state lock (the eviction only tries it; tests use this to see that).
  std::unique_lock<std::mutex> hold_state_lock() const { return std::unique_lock<std::mutex>(state_lock_); }

 private:
  struct State {
    std::optional<ProfileDescriptor> active;
    std::optional<std::pair<ProfileDescriptor, EngineHandle>> loaded;
    std::optional<runtime::Instant> last_used;
    uint64_t generation = 0;
    uint64_t pending_generation = 0;
    std::optional<std::string> pending_id;
  };
  struct Activation;

  // Verification then construction, under the load lock's holder.
  std::expected<std::unique_ptr<LocalEngine>, std::string> verify_and_build(const ProfileDescriptor& descriptor);
  std::expected<void, std::variant<stt::SttError, std::string>> activate(
      const ProfileDescriptor& descriptor, const std::function<std::expected<void, std::string>()>* commit);

  fs::path root_;
  std::chrono::milliseconds watchdog_deadline_;
  EngineFactory factory_;
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex state_lock_;
  State state_;
  std::shared_ptr<std::mutex> operation_lock_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::mutex> load_lock_ = std::make_shared<std::mutex>();
};

std::shared_ptr<SpeechModelManager> new_speech_model_manager(fs::path root, EngineFactory factory = build_engine,
                                                             ManagerOptions options = {});
std::optional<std::string> active_profile_id(const std::shared_ptr<SpeechModelManager>& manager);
void evict_idle_engine(const std::shared_ptr<SpeechModelManager>& manager, std::chrono::seconds idle_limit);

// ---------------------------------------------------------------------------------------------------------------
// Transactions over the stored choice and the manager (each under the operation lock; blocking)

std::expected<std::optional<std::string>, std::string> get_active_speech_model_id(const settings::Settings& settings);
std::expected<void, std::string> set_active_speech_model_id(const settings::Settings& settings, std::string_view value);
// Writes `value`; when that fails, writes `previous` back (its outcome ignored) and reports the first failure.
std::expected<void, std::string> store_active_speech_model_id(const settings::Settings& settings,
                                                              std::string_view value, std::string_view previous);

// Start-up: activates the stored profile; a stored profile that cannot be activated is cleared.
std::expected<bool, std::string> reactivate_if_active(const settings::Settings& settings, SpeechModelManager& manager,
                                                      const ProfileDescriptor& descriptor);
// After a download: activates the profile when it is the stored one.
std::expected<bool, std::string> read_active_speech_model(const settings::Settings& settings,
                                                          SpeechModelManager& manager,
                                                          const ProfileDescriptor& descriptor);
std::expected<void, std::string> activate_and_store_profile(const settings::Settings& settings,
                                                            SpeechModelManager& manager,
                                                            const ProfileDescriptor& descriptor);
std::expected<void, std::string> deactivate_and_clear_stored(const settings::Settings& settings,
                                                             SpeechModelManager& manager, std::string_view id);
// The caller holds MODEL_DOWNLOAD_BUSY; it is released in every outcome.
std::expected<void, std::string> delete_profile_with_rollback(const settings::Settings& settings,
                                                              SpeechModelManager& manager,
                                                              const ProfileDescriptor& descriptor);

// ---------------------------------------------------------------------------------------------------------------
// Start-up maintenance and readiness

// The set-up step before the background tasks: a retired id saved under "settings.activeSpeechModelId" is
// rewritten to the current one (an empty or current id causes no write). A failed write is
// "persist migrated speech model: " and the store's text, which ends the set-up.
std::expected<void, std::string> migrate_stored_speech_model_id(const settings::Settings& settings);

// Removes entries named after retired profiles once the current profile is installed and verified.
std::expected<size_t, std::string> prune_retired_profiles(const fs::path& root);
// The same with another current descriptor (tests install a small one).
std::expected<size_t, std::string> prune_retired_profiles(const fs::path& root, const ProfileDescriptor& current);
// Blocking task body: runs the pruning and logs a failure.
void prune_retired_profiles_task(const fs::path& root);

// Nothing attempted (nullopt) while a download runs or the files are incomplete; otherwise the start-up
// transaction's result.
std::optional<std::expected<bool, std::string>> startup_activation_step(const fs::path& profile_dir,
                                                                        const ProfileDescriptor& descriptor,
                                                                        bool download_running,
                                                                        const settings::Settings& settings,
                                                                        SpeechModelManager& manager);
// The blocking part of the shell's once-a-second activation: whether the stored profile was activated (false
// when nothing was attempted), or the failure text.
std::expected<bool, std::string> check_active_model_blocking(const settings::Settings& settings,
                                                             const ProfileDescriptor& descriptor,
                                                             const std::shared_ptr<SpeechModelManager>& manager);

// One tick of the shell's once-a-second activation task, which awaits it before its next tick: when no profile
// is active and the stored id names a known profile, runs the check above on `blocking`; an activation calls
// `announce` (the shell passes emit_speech_models_changed), a failure is logged as an error.
asio::awaitable<void> startup_activation_tick(settings::Settings settings, std::shared_ptr<SpeechModelManager> manager,
                                              asio::any_io_executor blocking, std::function<void()> announce,
                                              ProfileLookup find = {});

struct LocalModelReadiness {
  bool selected = false;
  bool verified = false;
  bool local_enabled = false;
  bool ready() const { return selected && verified && local_enabled; }
  bool operator==(const LocalModelReadiness&) const = default;
};
LocalModelReadiness local_model_ready(const std::optional<std::string>& requested,
                                      const std::optional<std::string>& active, bool local_enabled,
                                      const fs::path& root);
// The same over another profile table (tests install small profiles).
LocalModelReadiness local_model_ready(const std::optional<std::string>& requested,
                                      const std::optional<std::string>& active, bool local_enabled,
                                      const fs::path& root, const ProfileLookup& find);

// Emits "speech_models_changed" with an empty payload; a failure is logged as "emit {} failed: {}". The one
// emitter of the speech commands and of the start-up activation.
void emit_speech_models_changed(const platform::AppHandle& app);

// ---------------------------------------------------------------------------------------------------------------
// The service's local-models switch

class LocalModelsConfig {
 public:
  bool parakeet_enabled() const {
    std::shared_lock lock(mutex_);
    return parakeet_enabled_;
  }
  void set_parakeet_enabled(bool value) {
    std::unique_lock lock(mutex_);
    parakeet_enabled_ = value;
  }

 private:
  mutable std::shared_mutex mutex_;
  bool parakeet_enabled_ = true;
};

// The service's answer: an object whose "parakeet_enabled" is a boolean (absent reads as true), or an array
// holding only that boolean (empty: true).
std::expected<bool, std::string> parse_local_models_config(std::string_view body);

inline constexpr std::chrono::seconds kLocalConfigRefreshPeriod{1800};

// Fetches GET <api_base_url>/v1/config/local-models at once and then every 1800 s, forever; every failure is a
// warning and keeps the current value.
asio::awaitable<void> local_config_refresh_loop(std::shared_ptr<LocalModelsConfig> config, std::string api_base_url,
                                                net::HttpClientOptions http_options, asio::any_io_executor blocking,
                                                std::shared_ptr<runtime::Clock> clock);

// The router's view: the service's switch, the manager's active profile and the install check.
class LocalModels final : public stt::LocalModelState {
 public:
  LocalModels(std::shared_ptr<LocalModelsConfig> config, std::shared_ptr<SpeechModelManager> manager, fs::path root)
      : config_(std::move(config)), manager_(std::move(manager)), root_(std::move(root)) {}
  bool parakeet_enabled() const override;
  std::optional<std::string> active_profile_id() const override;
  stt::LocalModelReadiness local_model_ready(const std::optional<std::string>& requested,
                                             const std::optional<std::string>& active,
                                             bool parakeet_enabled) const override;

 private:
  std::shared_ptr<LocalModelsConfig> config_;
  std::shared_ptr<SpeechModelManager> manager_;
  fs::path root_;
};

// ---------------------------------------------------------------------------------------------------------------
// The local recogniser

using LanguageSource = std::function<domain::LanguageHint()>;

class ParakeetSttEngine final : public stt::SttEngine {
 public:
  // `blocking`: the runtime's blocking pool, where loading and inference run.
  ParakeetSttEngine(std::shared_ptr<SpeechModelManager> manager, LanguageSource language_source,
                    asio::any_io_executor blocking);

  stt::SttLabel label() const override;
  asio::awaitable<std::expected<stt::PreparedRecogniser, stt::PrepareError>> prepare() override;
  asio::awaitable<stt::SttResult<stt::Transcript>> transcribe(stt::Samples samples) override;

 private:
  std::shared_ptr<SpeechModelManager> manager_;
  LanguageSource language_source_;
  asio::any_io_executor blocking_;
};

// Runs one inference with the manager's watchdog: waits at most the deadline for the engine; a deadline that
// passes drops the engine from the manager so the next dictation reloads it.
std::expected<std::string, stt::SttError> inference_watchdog(std::span<const float> samples,
                                                             std::chrono::milliseconds deadline,
                                                             const EngineHandle& engine, SpeechModelManager& manager,
                                                             std::string_view profile_id, uint8_t language);

}  // namespace nuvek::local
