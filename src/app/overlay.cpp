/*
 * Turns engine state changes into placing, showing and hiding the overlay window. The loop waits
 * for a change, looks up the window and reads the position setting afresh, then shows the window
 * or starts a delayed hide. It keeps the handle of the latest hide task, so that the next change
 * can cancel it.
 */
#include "app/overlay_internal.hpp"

#include "settings/keys.hpp"

#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <limits>

namespace nuvek::app {
namespace {

constexpr double kOverlayWidth = 200, kOverlayHeight = 54, kBottomMargin = 80, kTopMargin = 40;

// Truncation toward zero, saturating at the 32-bit range; not-a-number gives 0.
int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  // The limits are tested before the cast, because converting an out-of-range double to an integer
  // is undefined.
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(std::trunc(v));
}

// Takes 64 bits so that a difference may be negative: an overlay larger than its monitor gets
// coordinate 0.
int32_t clamp_positive(int64_t v) {
  if (v <= 0) return 0;
  return v > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(v);
}

void show_overlay(platform::Window& overlay, const std::string& position) {
  // Placed before it is shown, and again at every show, so it follows a changed setting or
  // monitor.
  place_overlay(overlay, position);
  (void)overlay.set_ignore_cursor_events(true);
  (void)overlay.show();
}

}  // namespace

void place_overlay(platform::Window& overlay, std::string_view position) {
  if (position == "off") return;
  auto monitor = overlay.current_monitor();
  // The query can fail or find no monitor; either way the window stays where it was.
  if (!monitor || !*monitor) return;
  double s = (*monitor)->scale_factor;
  int64_t width = (*monitor)->size.width, height = (*monitor)->size.height;
  // On a 1920 × 1080 monitor at factor 1.5 the overlay is 300 × 81, so x is 810 and y is 1080 -
  // (81 + 120) = 879, or 60 at the top.
  int64_t w = to_i32(kOverlayWidth * s), h = to_i32(kOverlayHeight * s);
  int64_t bottom = to_i32(kBottomMargin * s), top = to_i32(kTopMargin * s);
  int32_t x = clamp_positive((width - w) / 2);
  // Screen coordinates as computed: the monitor's own origin is deliberately not added.
  int32_t y = position == "top" ? static_cast<int32_t>(top) : clamp_positive(height - (h + bottom));
  (void)overlay.set_position({x, y});
}

runtime::TaskHandle hide_overlay_after_delay(asio::any_io_executor executor, std::shared_ptr<runtime::Clock> clock,
                                             std::shared_ptr<platform::Window> overlay, uint64_t delay_ms) {
  return runtime::spawn(std::move(executor), "overlay-hide",
                        [clock = std::move(clock), overlay = std::move(overlay), delay_ms]() -> asio::awaitable<void> {
                          co_await clock->sleep_for(std::chrono::milliseconds(delay_ms));
                          (void)overlay->hide();
                        });
}

asio::awaitable<void> overlay_visibility_loop(platform::AppHandle app, OverlayPositionReader read_position,
                                              runtime::WatchReceiver<domain::EngineState> state,
                                              std::shared_ptr<runtime::Clock> clock) {
  auto executor = co_await asio::this_coro::executor;
  runtime::TaskHandle pending_hide;
  while (co_await state.changed()) {
    // Without this, a recording started 1 s after idle would lose its overlay 1.6 s later.
    pending_hide.abort();
    pending_hide = {};
    auto current = state.borrow_and_mark();
    auto overlay = app.get_window("overlay");
    if (!overlay) continue;
    std::string position = read_position ? read_position() : std::string(settings::keys::kOverlayPosition.fallback);
    switch (current) {
      case domain::EngineState::Recording:
      case domain::EngineState::Processing:
        if (position != "off") show_overlay(*overlay, position);
        break;
      // Not conditional on the position: an overlay shown before the setting became "off" must
      // still go away.
      case domain::EngineState::Idle: pending_hide = hide_overlay_after_delay(executor, clock, overlay, 2600); break;
      case domain::EngineState::Error:
        if (position != "off") show_overlay(*overlay, position);
        pending_hide = hide_overlay_after_delay(executor, clock, overlay, 5000);
        break;
    }
  }
  // The writer is gone: a pending hide is left to run.
}

}  // namespace nuvek::app
