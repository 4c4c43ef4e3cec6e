#include "app/setup.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace nuvek::app {
namespace {

constexpr const char* kKey = "settings.activeSpeechModelId";

TEST(SetupMigration, LegacySpeechModelIdsBecomeTheCurrentOneAndOthersStay) {
  struct Case {
    std::optional<std::string> stored, expected;
  } cases[] = {
      {"parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3-onnx-dyn"},
      {"parakeet-tdt-0.6b-v3-fast", "parakeet-tdt-0.6b-v3-onnx-dyn"},
      {"parakeet-tdt-0.6b-v3-quality", "parakeet-tdt-0.6b-v3-onnx-dyn"},
      {"parakeet-tdt-0.6b-v3-onnx30s", "parakeet-tdt-0.6b-v3-onnx-dyn"},
      {"parakeet-tdt-0.6b-v3-onnx-dyn", "parakeet-tdt-0.6b-v3-onnx-dyn"},
      {"Parakeet-TDT-0.6B-V3", "Parakeet-TDT-0.6B-V3"},
      {"", ""},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    {
      settings::Settings s(dir.path());
      if (c.stored) {
        ASSERT_TRUE(s.set_string(kKey, *c.stored));
      }
      ASSERT_TRUE(migrate_active_speech_model(s));
      EXPECT_EQ(s.get_string(kKey), c.expected) << c.stored.value_or("(absent)");
    }
    // What a later start reads from the file.
    settings::Settings reopened(dir.path());
    EXPECT_EQ(reopened.get_string(kKey), c.expected) << c.stored.value_or("(absent)");
  }
}

TEST(SetupMigration, AMigratedIdThatCannotBeSavedEndsStartUp) {
  test::TempDir dir;
  auto folder = dir.path() / "config";
  std::filesystem::create_directory(folder);
  settings::Settings s(folder);
  ASSERT_TRUE(s.set_string(kKey, "parakeet-tdt-0.6b-v3-quality"));
  // A file where the settings folder was: every save fails, whoever runs it.
  std::filesystem::rename(folder, dir.path() / "moved");
  std::ofstream(folder) << "not a folder";

  auto r = migrate_active_speech_model(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("persist migrated speech model: ")) << r.error();
  EXPECT_EQ(s.get_string(kKey), "parakeet-tdt-0.6b-v3-quality") << "the store keeps the old value";
}

}  // namespace
}  // namespace nuvek::app
