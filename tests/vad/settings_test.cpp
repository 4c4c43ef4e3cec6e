// vad_get and vad_set over a real settings store, one that can be made unreadable or unwritable.
#include "log/log.hpp"
#include "settings/temp_folder.hpp"
#include "vad/vad.hpp"

#include <gtest/gtest.h>

namespace nuvek::vad {
namespace {

using settings::Settings;
using settings::testing::TempFolder;
using settings::testing::write_text;

TEST(VadGet, OnlyAnExplicitFalseSwitchesOff) {
  struct Case {
    const char* name;
    const char* file;  // the store's text; none: no file
    bool expected;
  };
  for (const Case& c :
       {Case{"absent", nullptr, true}, Case{"true", R"({"settings.vadEnabled":true})", true},
        Case{"false", R"({"settings.vadEnabled":false})", false},
        Case{"another type", R"({"settings.vadEnabled":"false"})", true}, Case{"unreadable", "not json", true}}) {
    SCOPED_TRACE(c.name);
    TempFolder t;
    // A null text leaves the store without a file, which is a different case from a file that
    // cannot be parsed.
    if (c.file) write_text(t.store(), c.file);
    EXPECT_EQ(vad_get(Settings(t.config())), c.expected);
  }
}

TEST(VadSet, StoresTheKeyAndReadsBack) {
  TempFolder t;
  Settings s(t.config());
  ASSERT_TRUE(vad_set(s, false));
  // Looks at the file itself, because reading back through the same Settings object could not show
  // that the value reached the disk.
  EXPECT_NE(settings::testing::read_text(t.store()).find(R"("settings.vadEnabled": false)"), std::string::npos);
  EXPECT_FALSE(vad_get(s));
  ASSERT_TRUE(vad_set(s, true));
  EXPECT_TRUE(vad_get(s));
}

TEST(VadSet, FailedSaveNamesTheValueAndIsLogged) {
  for (bool value : {true, false}) {
    SCOPED_TRACE(value);
    TempFolder t;
    // A file where the settings folder would be: every save fails, for root too.
    write_text(t.config(), "not a folder");
    Settings s(t.config());
    // Saves directly first to learn the store's own error text, so the expected message does not
    // depend on the wording of the operating system.
    auto direct = s.set(settings::keys::kVadEnabled, value);
    ASSERT_FALSE(direct);
    std::string captured;
    log::install_for_test(log::Options{.colour = false}, &captured);
    auto result = vad_set(s, value);
    const std::string expected = std::string("vad_set(") + (value ? "true" : "false") + ") failed: " + direct.error();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected);
    EXPECT_NE(captured.find("WARN nuvek_core::ipc::vad: " + expected), std::string::npos) << captured;
    // The round with false carries the weight: had the value been kept in memory after the failed
    // save, this would read false. With nothing stored the setting falls back to true.
    EXPECT_TRUE(vad_get(s)) << "nothing was stored";
    log::install_for_test(log::Options{});
  }
}

}  // namespace
}  // namespace nuvek::vad
