// The steps behind the local models' services, private to the area and its tests: the stored choice, the
// start-up activation and pruning, the readiness check and the inference watchdog.
#pragma once

#include "local/local.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuvek::local {

namespace fs = std::filesystem;

// "not_downloaded", "needs_repair", "downloaded", "active".
std::string_view speech_model_status_text(SpeechModelStatus status);

// Half the hardware threads, between 1 and 4 (0, unknown, counts as 1).
size_t intra_op_threads_for(size_t hardware_threads);

std::optional<std::string> active_profile_id(const std::shared_ptr<SpeechModelManager>& manager);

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

// Start-up maintenance and readiness

// Removes entries named after retired profiles once the current profile is installed and verified.
std::expected<size_t, std::string> prune_retired_profiles(const fs::path& root);
// The same with another current descriptor (tests install a small one).
std::expected<size_t, std::string> prune_retired_profiles(const fs::path& root, const ProfileDescriptor& current);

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

// The local recogniser

// Runs one inference with the manager's watchdog: waits at most the deadline for the engine; a deadline that
// passes drops the engine from the manager so the next dictation reloads it.
std::expected<std::string, stt::SttError> inference_watchdog(std::span<const float> samples,
                                                             std::chrono::milliseconds deadline,
                                                             const EngineHandle& engine, SpeechModelManager& manager,
                                                             std::string_view profile_id, uint8_t language);

}  // namespace nuvek::local
