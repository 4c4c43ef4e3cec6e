// The overlay window: where it stands on the screen, and showing and hiding it as the engine changes state.
#pragma once

#include "domain/engine.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nuvek::app {

namespace asio = boost::asio;

// Places the 200 × 54 overlay centred at the bottom (80 px margin) or top (40 px margin) of the window's current
// monitor, scaled by the monitor's factor; "off" leaves it alone and any other text counts as "bottom".
// Every failure is ignored.
void place_overlay(platform::Window& overlay, std::string_view position);

// Hides the window after `delay_ms`; aborting the task before then leaves the window alone.
runtime::TaskHandle hide_overlay_after_delay(asio::any_io_executor executor, std::shared_ptr<runtime::Clock> clock,
                                             std::shared_ptr<platform::Window> overlay, uint64_t delay_ms);

// Reads "settings.overlayPosition"; absent or unreadable gives "bottom".
using OverlayPositionReader = std::function<std::string()>;

// Follows the engine's state until its writer is gone: shows the overlay while recording or processing (and for
// 5 s after an error), hides it 2.6 s after a return to idle; every state change first cancels a pending hide.
asio::awaitable<void> overlay_visibility_loop(platform::AppHandle app, OverlayPositionReader read_position,
                                              runtime::WatchReceiver<domain::EngineState> state,
                                              std::shared_ptr<runtime::Clock> clock);

}  // namespace nuvek::app
