// A private X server with the test client focused on it, and a probe of the server's keys.
#pragma once

#include "platform/linux/x11/x11_desktop.hpp"
#include "support/eventually.hpp"
#include "support/x11_test_client.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace nuvek::platform {

class X11Fixture : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_xvfb()) GTEST_SKIP() << "needs Xvfb";
    xvfb_ = test::start_xvfb();
    ASSERT_TRUE(xvfb_) << "Xvfb did not start";
    test::report_lost_x_connections([xvfb = xvfb_.get()] { return xvfb->unread_output(); });
    options_.display = xvfb_->display();
    client_ = std::make_unique<test::X11TestClient>(xvfb_->display());
    ASSERT_TRUE(client_->ok()) << "the test client has no input context";
    probe_ = std::make_unique<test::X11Probe>(xvfb_->display());
    ASSERT_TRUE(probe_->ok());
  }
  void TearDown() override {
    client_.reset();
    probe_.reset();
    test::report_lost_x_connections(nullptr);
    xvfb_.reset();
  }

  bool key_down(unsigned evdev) { return probe_->key_down(evdev); }
  void fake_key(unsigned evdev, bool down, unsigned long delay_ms = 0) { probe_->fake_key(evdev, down, delay_ms); }

  // Runs a command against this test's display, returning its exit status.
  int run_on_display(const std::string& command) {
    return std::system(("DISPLAY=" + xvfb_->display() + " " + command).c_str());
  }

  std::unique_ptr<test::Xvfb> xvfb_;
  X11Options options_;
  std::unique_ptr<test::X11TestClient> client_;
  std::unique_ptr<test::X11Probe> probe_;
};

}  // namespace nuvek::platform
