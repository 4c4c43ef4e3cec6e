/*
 * Checks how JSON values are spelled on the wire and how typed events travel from a registry to a
 * shell's event sink. The JSON tests compare exact text, so member order and number spelling
 * count. The event tests build a TypedEvents value from kTypedEvents and mount it while an
 * EventShell is being set up; emitting then looks the payload's identity up in the registry to get
 * the name sent. EventShell runs the shell on a thread of its own, hands its app handle over
 * through a promise, and guards the recorded events with a mutex.
 */
#include "ipc/decode.hpp"
#include "ipc/typed_events.hpp"
#include "platform/headless/shell.hpp"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

namespace nuvek::ipc {
namespace {

TEST(JsonForms, RecordsKeepFieldOrderAndWriteAbsentMembersAsNull) {
  std::optional<std::string> none;
  Json style = {{"id", "s"},
                {"display_name", "Formal"},
                {"prompt_text", "p"},
                {"icon_system_name", optional_json(none)},
                {"source", "user"}};
  EXPECT_EQ(json_text(style),
            R"({"id":"s","display_name":"Formal","prompt_text":"p","icon_system_name":null,"source":"user"})");
  Json user = {{"email", optional_json(none)}, {"provider", nullptr}, {"first_name", nullptr}, {"last_name", nullptr}};
  Json snapshot = {{"is_authenticated", false}, {"user", user}, {"expires_at", nullptr}};
  EXPECT_EQ(
      json_text(snapshot),
      R"({"is_authenticated":false,"user":{"email":null,"provider":null,"first_name":null,"last_name":null},"expires_at":null})");
}

TEST(JsonForms, EnumerationsScalarsAndLists) {
  EXPECT_EQ(json_text(unit_variant("UseDefault")), R"("UseDefault")");
  EXPECT_EQ(json_text(data_variant(
                "Explicit", {{"provider", data_variant("CustomOpenAICompat", "https://x.test")}, {"model_id", "m"}})),
            R"({"Explicit":{"provider":{"CustomOpenAICompat":"https://x.test"},"model_id":"m"}})");
  // JSON has no spelling for infinity or NaN, so both become null instead of making the text
  // unreadable.
  EXPECT_EQ(json_text(number_json(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(json_text(number_json(std::nan(""))), "null");
  EXPECT_EQ(json_text(number_json(0.1)), "0.1");
  EXPECT_EQ(json_text(number_json(1.0)), "1.0");
  EXPECT_EQ(json_text(Json("q\"\\\n\x01é")), R"("q\"\\\n\u0001é")");
  EXPECT_EQ(json_text(list_json(std::vector<int>{}, [](int i) { return Json(i); })), "[]");
  EXPECT_EQ(json_text(list_json(std::vector<int>{3, -1}, [](int i) { return Json(i); })), "[3,-1]");
}

struct EngineStateEvent {
  static constexpr std::string_view kEventName = "engine-state-event";
  static constexpr std::string_view kTypeIdentity = "nuvek_core::domain::engine::EngineStateEvent";
  std::string state;
  std::optional<std::string> message;
  Json to_json() const { return {{"state", state}, {"message", optional_json(message)}}; }
};
// Its identity has no entry in kTypedEvents, which leads the emit in the death test to the fatal
// path.
struct NeverRegistered {
  static constexpr std::string_view kEventName = "never-event";
  static constexpr std::string_view kTypeIdentity = "tests::NeverRegistered";
  Json to_json() const { return nullptr; }
};

// A shell on a thread with the given setup; records every event.
class EventShell {
 public:
  explicit EventShell(std::function<void(const platform::AppHandle&)> setup) {
    platform::HeadlessOptions options;
    options.handle_signals = false;
    builder_.emplace(options);
    builder_->on_built([this](const platform::AppHandle& app) {
      app.add_event_sink([this](std::string_view e, const Json& p) {
        // Several emitting threads can arrive here at once while events() reads the same vector
        // from the test's thread.
        std::lock_guard lock(mutex_);
        events_.push_back(std::string(e) + " " + p.dump());
      });
    });
    builder_->setup([this, setup](const platform::AppHandle& app) -> std::expected<void, std::string> {
      setup(app);
      // The promise is fulfilled after the caller's setup has run, so whatever was mounted there
      // is in place when the constructor returns.
      app_.set_value(app);
      return {};
    });
    thread_ = std::thread([this] { (void)builder_->run(platform::AppConfig{}); });
    handle_.emplace(app_.get_future().get());
  }
  ~EventShell() {
    // The exit has to come before the join, since the thread stays inside run() until the shell is
    // told to stop.
    handle_->exit(0);
    thread_.join();
  }
  const platform::AppHandle& app() const { return *handle_; }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::optional<platform::ShellBuilder> builder_;
  std::promise<platform::AppHandle> app_;
  std::optional<platform::AppHandle> handle_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST(TypedEvents, TheFourEventsRegisterInOrderAndARepeatedNameIsRefused) {
  auto events = TypedEvents::create(kTypedEvents);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->events().size(), 4u);
  EXPECT_EQ(events->events()[0].name, "dictation-outcome-event");
  EXPECT_EQ(events->events()[3].name, "update-status-event");
  // The second entry has another payload identity but the same name, which shows that the name
  // alone decides the clash.
  std::vector<TypedEventSpec> twice = {kTypedEvents[1], {"engine-state-event", "other::Payload"}};
  EXPECT_EQ(TypedEvents::create(twice).error(), "Another event with name engine-state-event is already registered!");
}

TEST(TypedEvents, MountedEventsGoOutUnderTheirPlainNamesFromAnyThread) {
  auto events = TypedEvents::create(kTypedEvents).value();
  EventShell shell([&](const platform::AppHandle& app) { mount_typed_events(app, events); });
  auto registry = shell.app().try_state<TypedEventRegistry>();
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->size(), 4u);
  std::vector<std::thread> emitters;
  for (int i = 0; i < 4; ++i) {
    emitters.emplace_back([&] { EXPECT_TRUE(emit_typed_event(shell.app(), EngineStateEvent{"idle", std::nullopt})); });
  }
  // Joining is the sole wait: the test expects an event to have reached the sink by the time its
  // emit returns.
  for (auto& t : emitters) t.join();
  auto seen = shell.events();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& e : seen) EXPECT_EQ(e, R"(engine-state-event {"state":"idle","message":null})");
}

TEST(TypedEvents, APluginsEventCarriesItsPrefixAndTheShellChecksNames) {
  TypedEventRegistry registry;
  // An entry with a plugin name turns "status-event" into "plugin:updater:status-event"; an empty
  // entry leaves the name as it is, and an unknown identity yields no name.
  registry.insert("a::B", {std::string("updater")});
  registry.insert("a::C", {});
  EXPECT_EQ(registry.wire_name("a::B", "status-event"), "plugin:updater:status-event");
  EXPECT_EQ(registry.wire_name("a::C", "c-event"), "c-event");
  EXPECT_FALSE(registry.wire_name("a::D", "d-event"));
  EventShell shell([](const platform::AppHandle&) {});
  EXPECT_EQ(shell.app().emit("bad name!", nullptr).error(), "illegal event name: bad name!");
  EXPECT_TRUE(shell.app().emit("ok-name/with:all_kinds", nullptr));
}

TEST(TypedEventsDeathTest, EmittingWithoutTheRegistryOrForAnUnknownPayloadIsFatal) {
  // The shell is built inside the statement because a death test runs it in a child process, where
  // threads started earlier by the parent may not exist.
  EXPECT_DEATH(
      {
        EventShell shell([](const platform::AppHandle&) {});
        (void)emit_typed_event(shell.app(), EngineStateEvent{"idle", std::nullopt});
      },
      "typed event registry not found: the typed events were not mounted");
  EXPECT_DEATH(
      {
        auto events = TypedEvents::create(kTypedEvents).value();
        EventShell shell([&](const platform::AppHandle& app) { mount_typed_events(app, events); });
        (void)emit_typed_event(shell.app(), NeverRegistered{});
      },
      "Event never-event not found in registry!");
}

}  // namespace
}  // namespace nuvek::ipc
