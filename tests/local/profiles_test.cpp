#include "support.hpp"
#include "local/profiles_internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nuvek::local {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(ProfileTable, HoldsTheOneCurrentProfileWithItsSixFilesInOrder) {
  auto all = profile_descriptors();
  ASSERT_EQ(all.size(), 1U);
  const ProfileDescriptor& d = all.front();
  EXPECT_EQ(d.id, "parakeet-tdt-0.6b-v3-onnx-dyn");
  std::vector<std::pair<std::string, uint64_t>> files;
  uint64_t sum = 0;
  for (const auto& f : d.files) {
    files.emplace_back(f.name, f.size);
    sum += f.size;
    EXPECT_TRUE(f.url.ends_with("/parakeet-tdt-0.6b-v3-onnx-dyn/1/" + f.name)) << f.url;
    EXPECT_TRUE(f.url.starts_with("https://")) << f.url;
  }
  EXPECT_EQ(files, (std::vector<std::pair<std::string, uint64_t>>{{"preprocessor.onnx", 1'194'759},
                                                                  {"encoder.onnx", 41'874'639},
                                                                  {"encoder.onnx.data", 2'435'420'160},
                                                                  {"decoder.onnx", 47'234'480},
                                                                  {"joint_decision.onnx", 25'288'673},
                                                                  {"vocab.json", 143'083}}));
  EXPECT_EQ(d.total_bytes, 2'551'155'794U);
  EXPECT_EQ(sum, d.total_bytes);
}

TEST(ProfileIds, LookupAndParakeetIdsAreExactAndCaseSensitive) {
  struct Case {
    std::string id;
    bool known_profile;
    bool parakeet;
  };
  const Case cases[] = {
      {"parakeet-tdt-0.6b-v3-onnx-dyn", true, true},
      {"PARAKEET-TDT-0.6B-V3-ONNX-DYN", false, false},
      {"parakeet-tdt-0.6b-v3-quality", false, true},
      {"parakeet-tdt-0.6b-v3-fast", false, true},
      {"parakeet-tdt-0.6b-v3", false, true},
      {"parakeet-tdt-0.6b-v3-onnx30s", false, true},
      {"parakeet-tdt-0.6b-v3-onnx-dyn ", false, false},
      {"", false, false},
      {"whisper-large", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_profile_descriptor(c.id).has_value(), c.known_profile) << c.id;
    EXPECT_EQ(is_parakeet_model_id(c.id), c.parakeet) << c.id;
  }
}

TEST(ProfileIds, MigrationMapsRetiredIdsToTheCurrentOne) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"parakeet-tdt-0.6b-v3-fast", "parakeet-tdt-0.6b-v3-onnx-dyn"},
      {"parakeet-tdt-0.6b-v3-quality", "parakeet-tdt-0.6b-v3-onnx-dyn"},
      {"parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3-onnx-dyn"},
      {"parakeet-tdt-0.6b-v3-onnx30s", "parakeet-tdt-0.6b-v3-onnx-dyn"},
      {"parakeet-tdt-0.6b-v3-onnx-dyn", "parakeet-tdt-0.6b-v3-onnx-dyn"},
      {"some-other-model", "some-other-model"},
      {"", ""},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(migrate_speech_model_id(in), out) << in.value_or("<absent>");
}

TEST(ModelsRoot, IsTheDataFolderJoinedWithModelsOrRelativeWhenUnknown) {
  auto paths = platform::AppPaths::under("/somewhere");
  EXPECT_EQ(models_root(paths), paths.data_dir / "models");
  platform::AppPaths unknown;
  EXPECT_EQ(models_root(unknown), fs::path(".") / "models");
}

TEST(ProfileFilesPresent, NeedsEveryFileAsARegularFileButNotItsSize) {
  enum class Vocab { Missing, Folder, LinkToGoodFile, Truncated, Good };
  for (auto how : {Vocab::Missing, Vocab::Folder, Vocab::LinkToGoodFile, Vocab::Truncated, Vocab::Good}) {
    TempDir t;
    auto d = testing::install_small_profile(t.path());
    fs::path dir = t.path() / d.id;
    fs::path vocab = dir / "vocab.json";
    switch (how) {
      case Vocab::Missing: fs::remove(vocab); break;
      case Vocab::Folder:
        fs::remove(vocab);
        fs::create_directory(vocab);
        break;
      case Vocab::LinkToGoodFile:
        fs::rename(vocab, t.path() / "elsewhere.json");
        fs::create_symlink(t.path() / "elsewhere.json", vocab);
        break;
      case Vocab::Truncated: write_file(vocab, "{"); break;
      case Vocab::Good: break;
    }
    bool expected = how == Vocab::Truncated || how == Vocab::Good;
    EXPECT_EQ(profile_files_present(dir, d), expected) << static_cast<int>(how);
  }
}

TEST(RetiredInstallPresent, SeesAnyKindOfEntryWithoutFollowingLinks) {
  TempDir t;
  EXPECT_FALSE(retired_install_present(t.path()));
  EXPECT_FALSE(retired_install_present(t.path() / "missing-root"));
  write_file(t.path() / "parakeet-tdt-0.6b-v3-onnx-dyn" / "x", "current");
  EXPECT_FALSE(retired_install_present(t.path()));

  fs::create_symlink(t.path() / "nowhere", t.path() / "parakeet-tdt-0.6b-v3-onnx30s");  // a dangling link
  EXPECT_TRUE(retired_install_present(t.path()));
  fs::remove(t.path() / "parakeet-tdt-0.6b-v3-onnx30s");
  write_file(t.path() / "parakeet-tdt-0.6b-v3", "a file");
  EXPECT_TRUE(retired_install_present(t.path()));
}

}  // namespace
}  // namespace nuvek::local
