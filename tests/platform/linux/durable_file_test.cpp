// The one durable replace of a small file (the settings store and the models' verification marker): the target
// holds either the old bytes or the new ones, the temporary file never outlives a failure that it caused, and the
// steps a crash test stops at come in their order.
#include "platform/durable_file.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace nuvek::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class DurableReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "nuvek-durable-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static ReplaceWatch unwatched() { return {.step = {}, .folder_not_flushed = {}}; }

  fs::path dir_;
};

TEST_F(DurableReplace, ReplacesTheTargetWithTheAskedPermissionsAndLeavesNoTemporary) {
  const mode_t old_mask = ::umask(022);
  for (auto [perms, bits] :
       {std::pair{fs::perms::owner_read | fs::perms::owner_write, 0600u}, std::pair{fs::perms(0644), 0644u}}) {
    write(dir_ / "store.json", "old");
    auto written = write_file_and_replace(dir_ / "store.json.tmp", dir_ / "store.json", "new", perms, unwatched());
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(read(dir_ / "store.json"), "new");
    EXPECT_THAT(entries(), ElementsAre("store.json"));
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "store.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, bits) << "the store's own bits, not those of the file it replaced";
  }
  ::umask(old_mask);
}

// A crash test kills the process at each step; a file that fits one write has no half-written step.
TEST_F(DurableReplace, ReportsEachStepInOrder) {
  for (auto [bytes, expected] :
       {std::pair{std::string(1 << 20, 'n'), std::vector<ReplaceStep>{ReplaceStep::PartWritten, ReplaceStep::Written,
                                                                      ReplaceStep::Flushed, ReplaceStep::Renamed}},
        std::pair{std::string("{}"),
                  std::vector<ReplaceStep>{ReplaceStep::Written, ReplaceStep::Flushed, ReplaceStep::Renamed}}}) {
    std::vector<ReplaceStep> steps;
    std::vector<std::string> target_at_step;
    const ReplaceWatch watch{.step =
                                 [&](ReplaceStep step) {
                                   steps.push_back(step);
                                   target_at_step.push_back(read(dir_ / "marker"));
                                 },
                             .folder_not_flushed = [](const std::string& why) { ADD_FAILURE() << why; }};
    write(dir_ / "marker", "old");
    ASSERT_TRUE(write_file_and_replace(dir_ / "marker.tmp", dir_ / "marker", bytes, fs::perms(0644), watch));
    EXPECT_EQ(steps, expected);
    ASSERT_EQ(target_at_step.size(), expected.size());
    for (size_t i = 0; i + 1 < expected.size(); ++i) EXPECT_EQ(target_at_step[i], "old") << "before the rename";
    EXPECT_EQ(target_at_step.back(), bytes);
  }
}

// Another writer's temporary file is never taken over or removed; the target stays as it was.
TEST_F(DurableReplace, AnExistingTemporaryFileIsLeftAloneAndRefused) {
  write(dir_ / "marker", "old");
  write(dir_ / "marker.tmp", "someone else's");
  auto written = write_file_and_replace(dir_ / "marker.tmp", dir_ / "marker", "new", fs::perms(0644), unwatched());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "cannot create " + (dir_ / "marker.tmp").string() + ": File exists");
  EXPECT_EQ(read(dir_ / "marker"), "old");
  EXPECT_EQ(read(dir_ / "marker.tmp"), "someone else's");
}

TEST_F(DurableReplace, AFailedRenameRemovesTheTemporaryFile) {
  fs::create_directories(dir_ / "marker" / "inside");  // a folder with content cannot be replaced by a file
  auto written = write_file_and_replace(dir_ / "marker.tmp", dir_ / "marker", "new", fs::perms(0644), unwatched());
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error(), StartsWith("cannot replace " + (dir_ / "marker").string() + ": "));
  EXPECT_THAT(entries(), ElementsAre("marker"));
}

TEST_F(DurableReplace, AFolderThatCannotBeFlushedIsReported) {
  EXPECT_TRUE(sync_directory(dir_).has_value());
  auto missing = sync_directory(dir_ / "gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace nuvek::platform
