// The shell's own background tasks: bringing the saved on-device model back at start, dropping it from memory when
// it has not been used for a while, and looking for an update shortly after start. None of them is awaited or
// cancelled; the first two run for the whole process.
#pragma once

#include "runtime/runtime.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace nuvek::app {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kActivationPeriod{1};
inline constexpr std::chrono::seconds kEvictionPeriod{60};
inline constexpr std::chrono::seconds kIdleEngineLimit{900};
inline constexpr std::chrono::seconds kUpdateCheckDelay{10};

// One tick of a periodic task; the task waits for it before the next.
using Tick = std::function<asio::awaitable<void>()>;

// Every second (the first tick at once): one start-up activation of the saved local model (it does nothing while a
// profile is active or the setting names no known profile). Ticks that fell due while one ran follow at once.
asio::awaitable<void> parakeet_startup_activation(Tick activation_tick, std::shared_ptr<runtime::Clock> clock);

// Every 60 s (the first tick at once): `evict_idle` drops the loaded local model unused for 900 s.
asio::awaitable<void> cache_idle_eviction_loop(std::function<void()> evict_idle, std::shared_ptr<runtime::Clock> clock);

// Once, 10 s after start: runs the update check and waits for it; the check reports its own outcome.
asio::awaitable<void> startup_update_check(Tick check, std::shared_ptr<runtime::Clock> clock);

}  // namespace nuvek::app
