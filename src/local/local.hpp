// The local speech models as the rest of the program uses them: the built-in model profile and its folder with
// the verified-install check (profiles.hpp), the manager of the active profile and its loaded engine
// (manager.hpp), the records that cross the command boundary (records.hpp), and here the speech-model commands'
// services, start-up maintenance, the service's local-models switch and the local recogniser over it all. What
// only the area itself uses lives in the *_internal.hpp headers beside its sources.
//
// Everything that touches the disk or loads a model blocks: callers run it on the runtime's blocking pool.
#pragma once

#include "domain/language.hpp"
#include "domain/provider.hpp"
#include "local/manager.hpp"
#include "local/profiles.hpp"
#include "local/records.hpp"
#include "net/http.hpp"
#include "platform/shell.hpp"
#include "runtime/clock.hpp"
#include "settings/settings.hpp"
#include "stt/engine.hpp"
#include "stt/local.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::platform {
class AppHandle;
}

namespace nuvek::local {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------------------------
// The download command: one download or deletion of model files at a time, and what follows a download

inline constexpr std::string_view kModelDownloadBusyText = "model download busy";
// Takes the flag; false when a download or deletion holds it already.
bool try_take_model_download_busy();
void release_model_download_busy();

using DownloadProgressSink = std::function<void(const ModelDownloadProgressEvent&)>;
// Sends each event to the front-end as the typed event; a failed emission is ignored.
DownloadProgressSink app_progress_sink(const platform::AppHandle& app);

// Holds MODEL_DOWNLOAD_BUSY for whoever keeps a copy: the flag is released when the last copy goes, so a download
// whose task was dropped keeps it until its transfer has stopped writing.
using DownloadBusyToken = std::shared_ptr<void>;
using FreeSpaceProbe = std::function<std::optional<uint64_t>(const fs::path&)>;

// Announces one preparation of the downloaded folder's encoder until its last copy goes (download_internal.hpp).
struct EncoderPreparationAnnouncement;
using EncoderPreparationTicket = std::shared_ptr<EncoderPreparationAnnouncement>;

// Writes the prepared encoder of the model folder `folder` into the empty folder `into` beside it (the models
// folder's own staging place); the failure's text is only logged. Blocking: it takes as long as a load.
using EncoderPreparer = std::function<std::expected<void, std::string>(const fs::path& folder, const fs::path& into)>;
// The preparer the download command hands its jobs when one is registered as a service (tests hold the
// preparation open with it); the runtime's own preparation otherwise.
struct EncoderPreparation {
  EncoderPreparer prepare;
};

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
  EncoderPreparer prepare_encoder;  // the runtime's own preparation when empty
};

inline constexpr std::string_view kUnknownSpeechModelText = "unknown speech model ID: ";

struct DownloadFollowUp {
  settings::Settings settings;
  asio::any_io_executor blocking;  // the runtime's blocking pool: the download, pruning and activation run there
  std::function<void()> announce;  // "speech_models_changed" after the downloaded model was activated
};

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

// Below 7 whole GiB of physical memory; a failed query is not low.
bool is_low_memory(const std::expected<uint64_t, std::string>& total_memory);
// Verifies the profile afresh: "active" only when verified and it is the manager's active profile.
SpeechModelStatus speech_model_status(const fs::path& root, const ProfileDescriptor& descriptor,
                                      const std::optional<std::string>& active_id);
// The same without waiting for a verification of the profile that runs now (verify_profile_install_unless_busy):
// when only that one can tell, `undecided` is set and the files, all there with their sizes, count as
// downloaded until it has ended.
SpeechModelStatus speech_model_status_now(const fs::path& root, const ProfileDescriptor& descriptor,
                                          const std::optional<std::string>& active_id, bool* undecided);
// One entry per profile, in table order, each status read without waiting (speech_model_status_now); the ids left
// to a running verification are added to `undecided`. A size beyond 32 bits is saturated and logged.
std::vector<SpeechModelDto> speech_model_dtos(const fs::path& root, const std::vector<ProfileDescriptor>& profiles,
                                              const std::optional<std::string>& active_id, bool low_memory,
                                              std::vector<std::string>* undecided = nullptr);

// ---------------------------------------------------------------------------------------------------------------
// The model catalogue of the workflow editor

using CustomEndpointList = std::expected<std::vector<std::pair<std::string, std::string>>, std::string>;

// What the catalogue is built from; every member is read on the blocking pool.
struct CatalogSources {
  std::function<bool(const domain::ProviderId&)> has_key;    // a failing store reads as no key
  std::function<CustomEndpointList()> custom_endpoints;      // its failure fails the catalogue
  std::function<std::optional<std::string>()> requested_id;  // the stored choice; empty or unreadable: absent
  std::shared_ptr<SpeechModelManager> manager;
  fs::path root;
  ProfileLookup find;  // the built-in table when empty
};
// Blocking: may hash the model files when their marker is stale.
std::expected<ModelCatalog, std::string> build_model_catalog(const CatalogSources& sources, bool local_enabled);

// ---------------------------------------------------------------------------------------------------------------
// Transactions over the stored choice and the manager (each under the operation lock; blocking)

std::expected<void, std::string> activate_and_store_profile(const settings::Settings& settings,
                                                            SpeechModelManager& manager,
                                                            const ProfileDescriptor& descriptor);
std::expected<void, std::string> deactivate_and_clear_stored(const settings::Settings& settings,
                                                             SpeechModelManager& manager, std::string_view id);
// The caller holds MODEL_DOWNLOAD_BUSY; it is released in every outcome. Before it waits for the operation lock
// it cancels a load of the profile in flight and retires its encoder's preparation (a rollback loads the model
// without the prepared encoder).
std::expected<void, std::string> delete_profile_with_rollback(const settings::Settings& settings,
                                                              SpeechModelManager& manager,
                                                              const ProfileDescriptor& descriptor);

// ---------------------------------------------------------------------------------------------------------------
// Start-up maintenance and readiness

// The set-up step before the background tasks: a retired id saved under "settings.activeSpeechModelId" is
// rewritten to the current one (an empty or current id causes no write). A failed write is
// "persist migrated speech model: " and the store's text, which ends the set-up.
std::expected<void, std::string> migrate_stored_speech_model_id(const settings::Settings& settings);

// Blocking task body of the start-up's housekeeping of the models folder: removes the staging folders that the
// encoder's preparations of an earlier run left (cut by quit or a crash), then runs the pruning and logs a
// failure.
void prune_retired_profiles_task(const fs::path& root);

// One tick of the shell's once-a-second activation task, which awaits it before its next tick: when no profile
// is active and the stored id names a known profile, runs the check above on `blocking`; an activation calls
// `announce` (the shell passes emit_speech_models_changed), a failure is logged as an error.
asio::awaitable<void> startup_activation_tick(settings::Settings settings, std::shared_ptr<SpeechModelManager> manager,
                                              asio::any_io_executor blocking, std::function<void()> announce,
                                              ProfileLookup find = {});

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

}  // namespace nuvek::local
