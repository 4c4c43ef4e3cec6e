// vad_get and vad_set over a settings store that can be made to fail.
#include "log/log.hpp"
#include "vad/vad.hpp"

#include <gtest/gtest.h>

#include <map>

namespace nuvek::vad {
namespace {

struct FakeSettings : VadSettings {
  std::map<std::string, bool, std::less<>> values;
  std::optional<std::string> read_error;
  std::optional<std::string> save_error;

  std::expected<std::optional<bool>, std::string> get_bool(std::string_view key) const override {
    if (read_error) return std::unexpected(*read_error);
    auto it = values.find(key);
    if (it == values.end()) return std::optional<bool>{};
    return std::optional<bool>{it->second};
  }
  std::expected<void, std::string> set_bool(std::string_view key, bool value) override {
    if (save_error) return std::unexpected(*save_error);
    values[std::string(key)] = value;
    return {};
  }
};

TEST(VadGet, OnlyAnExplicitFalseSwitchesOff) {
  struct Case {
    const char* name;
    std::optional<bool> stored;
    bool read_fails;
    bool expected;
  };
  for (const Case& c : {Case{"absent", std::nullopt, false, true}, Case{"true", true, false, true},
                        Case{"false", false, false, false}, Case{"unreadable", false, true, true}}) {
    SCOPED_TRACE(c.name);
    FakeSettings s;
    if (c.stored) s.values["settings.vadEnabled"] = *c.stored;
    if (c.read_fails) s.read_error = "store: broken";
    EXPECT_EQ(vad_get(s), c.expected);
  }
}

TEST(VadSet, StoresTheKeyAndReadsBack) {
  FakeSettings s;
  ASSERT_TRUE(vad_set(s, false));
  EXPECT_EQ(s.values.at("settings.vadEnabled"), false);
  EXPECT_FALSE(vad_get(s));
  ASSERT_TRUE(vad_set(s, true));
  EXPECT_TRUE(vad_get(s));
}

TEST(VadSet, FailedSaveNamesTheValueAndIsLogged) {
  for (bool value : {true, false}) {
    SCOPED_TRACE(value);
    std::string captured;
    log::install_for_test(log::Options{.colour = false}, &captured);
    FakeSettings s;
    s.save_error = "store: disk full";
    auto result = vad_set(s, value);
    const std::string expected = std::string("vad_set(") + (value ? "true" : "false") + ") failed: store: disk full";
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected);
    EXPECT_NE(captured.find("WARN nuvek_core::ipc::vad: " + expected), std::string::npos) << captured;
    EXPECT_TRUE(s.values.empty());
  }
  log::install_for_test(log::Options{});
}

}  // namespace
}  // namespace nuvek::vad
