// A virtual desktop in virtual time: the paste's blocking pause and its follow-up tasks both run on a
// ManualClock, and the calls the desktop saw read back as "<ms> <op> [key] ["text"] [!error]" lines.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "paste/paste.hpp"
#include "platform/headless/virtual_desktop.hpp"
#include "runtime/clock.hpp"

namespace nuvek::paste::testing {

using namespace std::chrono_literals;
using platform::DesktopCall;
using platform::DesktopFault;
using platform::DesktopOp;
using platform::Key;
using platform::VirtualDesktop;

inline std::string describe(const DesktopCall& c, runtime::Instant epoch) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.at - epoch).count();
  std::string s = fmt::format("{} {}", ms, platform::op_name(c.op));
  if (c.key) s += fmt::format(" {}", platform::key_name(*c.key));
  bool has_text = c.op == DesktopOp::ReadText || c.op == DesktopOp::WriteText || c.op == DesktopOp::TypeText;
  if (has_text && c.ok) s += fmt::format(" \"{}\"", c.text);
  if (!c.ok) s += " !" + c.error;
  return s;
}

class PasteHarness : public ::testing::Test {
 protected:
  void SetUp() override { log::install_for_test(log::Options{.colour = false}, &logged); }
  void TearDown() override { log::install_for_test(log::Options{.colour = false}); }

  // Every paste of a test shares one context's waiting restore, as the pastes of one run do.
  PasteContext context() {
    PasteContext ctx{desk, desk, clock, io.get_executor(), [c = clock](runtime::Duration d) { c->advance(d); }, {}};
    ctx.pending = pending;
    return ctx;
  }

  std::expected<void, PasteError> paste(std::string_view text, bool restore, PasteMethod m, AutoSubmitKey k) {
    return paste_text(context(), text, restore, m, k);
  }

  // Runs the follow-up tasks for `span` of virtual time, a millisecond at a time, so that each wakes at its
  // own deadline.
  void run_for(runtime::Duration span = 1000ms) {
    for (auto t = runtime::Duration::zero(); t < span; t += 1ms) {
      poll();
      clock->advance(1ms);
    }
    poll();
  }
  void poll() {
    io.restart();
    io.poll();
  }

  long now_ms() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - desk->epoch()).count());
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& c : desk->calls()) out.push_back(describe(c, desk->epoch()));
    return out;
  }
  // Warnings and errors the paste logged, without their time stamps.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < logged.size()) {
      auto end = logged.find('\n', pos);
      if (end == std::string::npos) end = logged.size();
      std::string_view line(logged.data() + pos, end - pos);
      pos = end + 1;
      auto level = line.find(" WARN ");
      if (level == std::string_view::npos) level = line.find("ERROR ");
      if (level != std::string_view::npos) out.emplace_back(line.substr(level + 6));
    }
    return out;
  }

  boost::asio::io_context io;
  std::shared_ptr<runtime::ManualClock> clock = runtime::ManualClock::create();
  std::shared_ptr<VirtualDesktop> desk = VirtualDesktop::make(platform::VirtualDesktopOptions{clock, std::nullopt});
  std::shared_ptr<PendingRestore> pending = std::make_shared<PendingRestore>();
  std::string logged;
};

}  // namespace nuvek::paste::testing
