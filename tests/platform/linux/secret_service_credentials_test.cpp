// The Secret Service store against a real gnome-keyring. Each test runs itself again inside a private D-Bus
// session with a fresh, unlocked keyring in a temporary home, so the user's own keyring is never touched.
#include "log/log.hpp"
#include "platform/linux/secret_service_credentials.hpp"
#include "platform/headless/memory_credentials.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace nuvek::platform {
namespace {

constexpr const char* kInsideVar = "NUVEK_TEST_PRIVATE_KEYRING";
constexpr std::string_view kService = "app.nuvek.windows";
constexpr std::string_view kAccount = "nuvek_session_token";

bool inside_private_keyring() { return std::getenv(kInsideVar) != nullptr; }

bool have_tool(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Run {
  int status;
  std::string output;
};

Run run_shell(const std::string& command, std::optional<std::string_view> input = std::nullopt) {
  Run run{-1, {}};
  if (input) {
    FILE* pipe = popen(command.c_str(), "w");
    if (!pipe) return run;
    std::fwrite(input->data(), 1, input->size(), pipe);
    run.status = pclose(pipe);
    return run;
  }
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  run.status = pclose(pipe);
  return run;
}

// Runs the current test again under a private session bus and an unlocked gnome-keyring, in a home, a runtime
// folder and a cache folder of its own. The bus starts no service on demand, and the test runs only once the
// keyring it started owns the Secret Service's name: a call before that would otherwise have made the bus start
// a second keyring, with the real home.
Run rerun_in_private_keyring() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  nuvek::test::TempDir dir;
  const auto home = dir.path() / "home", run = dir.path() / "run", cache = dir.path() / "cache";
  for (const auto& d : {home, run, cache}) std::filesystem::create_directories(d);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  const auto config = nuvek::test::write_private_bus_config(dir.path() / "bus");
  std::string script = "eval \"$(printf pw | gnome-keyring-daemon --daemonize --unlock --components=secrets)\"; " +
                       nuvek::test::wait_for_bus_name_step("org.freedesktop.secrets") + "; \"$0\" \"$@\"";
  return run_shell(std::string(kInsideVar) + "=1 HOME=" + shell_quote(home.string()) +
                   " XDG_RUNTIME_DIR=" + shell_quote(run.string()) + " XDG_CACHE_HOME=" + shell_quote(cache.string()) +
                   " XDG_DATA_HOME=" + shell_quote((home / ".local/share").string()) +
                   " XDG_CONFIG_HOME=" + shell_quote((home / ".config").string()) +
                   " dbus-run-session --config-file=" + shell_quote(config.string()) + " -- sh -c " +
                   shell_quote(script) + " " + shell_quote(self) + " --gtest_filter=" + shell_quote(filter) + " 2>&1");
}

// Outside: re-runs the test privately and reports its result here. Inside: lets the test body run.
#define RUN_IN_PRIVATE_KEYRING()                                                                   \
  if (!inside_private_keyring()) {                                                                 \
    if (!have_tool("dbus-run-session") || !have_tool("gnome-keyring-daemon"))                      \
      GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";                 \
    auto run_ = rerun_in_private_keyring();                                                        \
    EXPECT_EQ(run_.status, 0) << run_.output;                                                      \
    EXPECT_NE(run_.output.find("1 test from 1 test suite ran"), std::string::npos) << run_.output; \
    if (run_.output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << run_.output;        \
    return;                                                                                        \
  }                                                                                                \
  do {                                                                                             \
  } while (0)

#define REQUIRE_SECRET_TOOL() \
  if (!have_tool("secret-tool")) GTEST_SKIP() << "secret-tool is not installed (Debian libsecret-tools)"

std::optional<std::string> secret_tool_lookup(std::string_view service, std::string_view account) {
  auto run = run_shell("secret-tool lookup service " + shell_quote(service) + " account " + shell_quote(account) +
                       " 2>/dev/null");
  if (run.status != 0) return std::nullopt;
  return run.output;
}

void secret_tool_store(std::string_view service, std::string_view account, std::string_view secret) {
  auto run = run_shell(
      "secret-tool store --label=planted service " + shell_quote(service) + " account " + shell_quote(account), secret);
  ASSERT_EQ(run.status, 0);
}

TEST(SecretServiceStore, WritesWhatSecretToolReadsAndRemovesIt) {
  RUN_IN_PRIVATE_KEYRING();
  REQUIRE_SECRET_TOOL();
  SecretServiceCredentialStore store;
  EXPECT_EQ(*store.get(kService, kAccount), std::nullopt);
  ASSERT_TRUE(store.set(kService, kAccount, "tok-\xc3\xbc-1"));
  EXPECT_EQ(secret_tool_lookup(kService, kAccount), "tok-\xc3\xbc-1");
  EXPECT_EQ(*store.get(kService, kAccount), "tok-\xc3\xbc-1");

  ASSERT_TRUE(store.set(kService, kAccount, "tok-2"));  // replaces
  EXPECT_EQ(*store.get(kService, kAccount), "tok-2");
  EXPECT_EQ(secret_tool_lookup(kService, kAccount), "tok-2");

  // Same account under another service, and an empty secret, are entries of their own.
  ASSERT_TRUE(store.set("app.nuvek.byok", kAccount, ""));
  EXPECT_EQ(*store.get("app.nuvek.byok", kAccount), "");

  ASSERT_TRUE(store.remove(kService, kAccount));
  EXPECT_EQ(*store.get(kService, kAccount), std::nullopt);
  EXPECT_EQ(secret_tool_lookup(kService, kAccount), std::nullopt);
  EXPECT_TRUE(store.remove(kService, kAccount));  // nothing left: still success
  EXPECT_EQ(*store.get("app.nuvek.byok", kAccount), "");
}

TEST(SecretServiceStore, AnEntryPlantedWithSecretToolIsReadAndThenReplacedNotShadowed) {
  RUN_IN_PRIVATE_KEYRING();
  REQUIRE_SECRET_TOOL();
  SecretServiceCredentialStore store;
  secret_tool_store(kService, kAccount, "planted");
  EXPECT_EQ(*store.get(kService, kAccount), "planted");
  ASSERT_TRUE(store.set(kService, kAccount, "ours"));
  EXPECT_EQ(*store.get(kService, kAccount), "ours");
  EXPECT_EQ(secret_tool_lookup(kService, kAccount), "ours");

  // One entry is left: the planted one is gone, not merely hidden behind ours.
  auto listed = run_shell("secret-tool search --all service " + shell_quote(kService) + " account " +
                          shell_quote(kAccount) + " 2>&1");
  std::size_t entries = 0;
  for (auto at = listed.output.find("label = "); at != std::string::npos; at = listed.output.find("label = ", at + 1))
    ++entries;
  EXPECT_EQ(entries, 1u) << listed.output;

  secret_tool_store(kService, "bad", "\xff\xfe");
  EXPECT_EQ(store.get(kService, "bad").error(), "Data is not UTF-8 encoded");
}

TEST(SecretServiceStore, AWriteThatFailsLeavesTheStoredValue) {
  RUN_IN_PRIVATE_KEYRING();
  SecretServiceCredentialStore store;
  ASSERT_TRUE(store.set(kService, kAccount, "kept"));
  // The same entry written into a collection that does not exist: the write fails after the names were checked.
  SecretServiceCredentialStore nowhere("nuvek-test-no-such-collection");
  auto failed = nowhere.set(kService, kAccount, "lost");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Platform secure storage failure: ", 0), 0u) << failed.error();
  EXPECT_EQ(*store.get(kService, kAccount), "kept");
}

TEST(SecretServiceStore, RefusesValuesBeyondTheLimits) {
  RUN_IN_PRIVATE_KEYRING();
  SecretServiceCredentialStore store;
  struct Case {
    const char* name;
    std::string account;
    std::string secret;
    std::optional<std::string> error;
  };
  std::string astral = "\xf0\x9f\x8e\xa4";  // two UTF-16 code units
  std::string astral_640, astral_641;
  for (int i = 0; i < 640; ++i) astral_640 += astral;
  astral_641 = astral_640 + astral;
  const std::string too_long_secret =
      "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
  const Case cases[] = {
      {"account at the limit", std::string(513, 'a'), "k", std::nullopt},
      {"account over the limit", std::string(514, 'a'), "k",
       "Attribute 'user' is longer than platform limit of 513 chars"},
      {"secret at the limit", "k1", std::string(1280, 'x'), std::nullopt},
      {"secret over the limit", "k2", std::string(1281, 'x'), too_long_secret},
      {"astral secret at the limit", "k3", astral_640, std::nullopt},
      {"astral secret over the limit", "k4", astral_641, too_long_secret},
      {"secret not UTF-8", "k5", "\xc3", "Attribute password is invalid: not UTF-8 text"},
      {"secret with a NUL", "k6", std::string("a\0b", 3), "Attribute password is invalid: contains a NUL character"},
      {"account with a NUL", std::string("k\0x", 3), "k", "Attribute user is invalid: contains a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = store.set(kService, c.account, c.secret);
    if (c.error) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error(), *c.error);
      EXPECT_EQ(set.error().find(c.secret.substr(0, 8)), c.secret.empty() ? 0u : std::string::npos);
    } else {
      ASSERT_TRUE(set) << set.error();
      EXPECT_EQ(*store.get(kService, c.account), c.secret);
    }
  }
  auto long_account = std::string(514, 'a');
  EXPECT_FALSE(store.get(kService, long_account));
  EXPECT_FALSE(store.remove(kService, long_account));
}

TEST(SystemCredentialStore, UsesTheSecretServiceWhenItAnswers) {
  RUN_IN_PRIVATE_KEYRING();
  auto store = make_system_credential_store();
  EXPECT_NE(dynamic_cast<SecretServiceCredentialStore*>(store.get()), nullptr);
}

TEST(SystemCredentialStore, FallsBackToMemoryWithOneWarningWhenNoServiceAnswers) {
  if (inside_private_keyring()) GTEST_SKIP() << "needs a process without a session bus";
  // A bus that does not exist: the probe fails at once, without starting anything.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nuvek-test-bus", 1);
  unsetenv("DISPLAY");
  std::string captured;
  log::install_for_test(log::Options{.colour = false}, &captured);
  auto store = make_system_credential_store();
  log::install_for_test(log::Options{});
  EXPECT_NE(dynamic_cast<MemoryCredentialStore*>(store.get()), nullptr);
  EXPECT_NE(captured.find("credential store unavailable, secrets are kept for this run only: Couldn't access "
                          "platform secure storage: "),
            std::string::npos)
      << captured;
  ASSERT_TRUE(store->set(kService, kAccount, "t"));
  EXPECT_EQ(*store->get(kService, kAccount), "t");
}

}  // namespace
}  // namespace nuvek::platform
