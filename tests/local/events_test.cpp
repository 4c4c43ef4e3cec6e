#include "local/local.hpp"
#include "platform/headless/shell.hpp"
#include "platform/shell.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace nuvek::local {
namespace {

TEST(SpeechModelsChanged, IsEmittedWithAnEmptyPayload) {
  testing::TempDir t;
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> events;
  platform::HeadlessOptions o;
  o.paths = platform::AppPaths::under(t.path());
  o.handle_signals = false;
  std::promise<platform::AppHandle> handle;
  std::thread shell([&] {
    platform::ShellBuilder b(o);
    b.on_built([&](const platform::AppHandle& app) {
      app.add_event_sink([&](std::string_view name, const platform::Json& payload) {
        std::lock_guard g(m);
        events.emplace_back(std::string(name), payload.dump());
      });
    });
    b.setup([&](const platform::AppHandle& app) -> std::expected<void, std::string> {
      handle.set_value(app);
      return {};
    });
    (void)b.run(platform::AppConfig{});
  });
  platform::AppHandle app = handle.get_future().get();
  emit_speech_models_changed(app);
  app.exit(0);
  shell.join();
  std::lock_guard g(m);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"speech_models_changed", "null"}));
}

}  // namespace
}  // namespace nuvek::local
