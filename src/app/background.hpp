// The shell's own background tasks: bringing the saved on-device model back at start, dropping it from memory when
// it has not been used for a while, and looking for an update shortly after start. None of them is awaited or
// cancelled; the first two run for the whole process.
#pragma once

#include "runtime/runtime.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nuvek::app {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kActivationPeriod{1};
inline constexpr std::chrono::seconds kEvictionPeriod{60};
inline constexpr std::chrono::seconds kIdleEngineLimit{900};
inline constexpr std::chrono::seconds kUpdateCheckDelay{10};

// What the start-up activation asks of the speech-model manager and the settings.
struct StartupActivationDeps {
  // The active local profile's id, when one is active.
  std::function<std::optional<std::string>()> active_profile_id;
  // "settings.activeSpeechModelId"; nothing when unreadable or absent.
  std::function<std::optional<std::string>()> saved_model_id;
  // Whether the id names a known local profile.
  std::function<bool(std::string_view)> known_profile;
  // Runs on the blocking pool: activates the profile when its files are complete and no download runs; true when
  // it activated it, or the activation's error. An exception is a failed task.
  std::function<std::expected<bool, std::string>(std::string_view)> activate_blocking;
  // Tells the pages the local models changed ("speech_models_changed").
  std::function<void()> models_changed;
};

// Every second (the first tick at once): while no profile is active and the setting names a known profile, runs
// one activation on `blocking` and waits for it before the next tick. Ticks that fell due meanwhile follow at once.
asio::awaitable<void> parakeet_startup_activation(StartupActivationDeps deps, asio::any_io_executor blocking,
                                                  std::shared_ptr<runtime::Clock> clock);

// Every 60 s (the first tick at once): `evict_idle` drops the loaded local model unused for over 900 s.
asio::awaitable<void> cache_idle_eviction_loop(std::function<void()> evict_idle,
                                               std::shared_ptr<runtime::Clock> clock);

// Once, 10 s after start: runs the update check and waits for it; the check reports its own outcome.
asio::awaitable<void> startup_update_check(std::function<asio::awaitable<void>()> check,
                                           std::shared_ptr<runtime::Clock> clock);

}  // namespace nuvek::app
