// The child process fixture: a child is never held up by output its test has not read yet, and nothing it wrote
// is lost or reordered.
#include "support/eventually.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

namespace nuvek::test {
namespace {

// A child that writes far more than a pipe holds to both streams, then leaves a mark: it can only get there if
// its output is read while the test looks elsewhere.
TEST(TestProcess, ChildNeverBlocksOnOutputTheTestHasNotReadYet) {
  TempDir dir;
  const auto mark = dir.path() / "wrote-everything";
  Process p("/bin/sh", {"-c",
                        "i=0; while [ $i -lt 20000 ]; do echo \"out line $i\"; echo \"err line $i\" >&2; i=$((i+1)); "
                        "done; touch '" +
                            mark.string() + "'; exec sleep 30"});
  // No call on `p` until the mark is there.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(mark); }, std::chrono::seconds(120)))
      << "the child stopped while its output was not being read";
  ASSERT_TRUE(p.wait_for_text("out line 19999", kProcessWait));
  ASSERT_TRUE(p.wait_for_text("err line 19999", kProcessWait, true));
  ASSERT_EQ(p.stdout_lines().size(), 20000u);
  ASSERT_EQ(p.stderr_lines().size(), 20000u);
  for (size_t i = 0; i < 20000; i += 997) {
    EXPECT_EQ(p.stdout_lines()[i], "out line " + std::to_string(i));
    EXPECT_EQ(p.stderr_lines()[i], "err line " + std::to_string(i));
  }
}

TEST(TestProcess, WaitExitHasEverythingWrittenBeforeTheEnd) {
  struct Case {
    const char* script;
    std::vector<std::string> out;
    int code;
  };
  const Case cases[] = {
      {"printf 'first\\nlast'", {"first", "last"}, 0},  // a last line without its newline
      {"printf 'one\\ntwo\\n'; exit 3", {"one", "two"}, 3},
      {"exit 0", {}, 0},
  };
  for (const auto& c : cases) {
    Process p("/bin/sh", {"-c", c.script});
    EXPECT_EQ(p.wait_exit(kProcessWait), c.code) << c.script;
    EXPECT_EQ(p.stdout_lines(), c.out) << c.script;
  }
}

// A grandchild that keeps the pipes open outlives the child: the child's end is still seen, and the fixture
// goes away without waiting for the grandchild.
TEST(TestProcess, EndsWhileAGrandchildHoldsThePipes) {
  auto p = std::make_unique<Process>("/bin/sh", std::vector<std::string>{"-c", "sleep 60 & echo started"});
  EXPECT_EQ(p->wait_exit(kProcessWait), 0);
  EXPECT_EQ(p->stdout_lines(), std::vector<std::string>{"started"});
  EXPECT_FALSE(p->wait_for_text("never", std::chrono::milliseconds(50)));
  p.reset();
}

}  // namespace
}  // namespace nuvek::test
