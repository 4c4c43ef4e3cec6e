// The key commands as a page calls them: through the dispatcher, with ByokState registered.
#include "ipc/commands/commands.hpp"
#include "ipc/shell_fixture.hpp"
#include "workflows/keys.hpp"
#include "platform/headless/memory_credentials.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace nuvek::workflows {
namespace {

// What a read of the store answers: a key, no key, or the store's failure.
using KeyRead = std::expected<std::optional<std::string>, std::string>;
// Sends byok_set, byok_get_status and byok_delete to a running shell and compares three things:
// the reply, what the memory store then holds, and the events that went out. The fixture gives the
// commands a ByokState around a key store that wraps the memory store, so a test can read or break
// the store behind them. Events pile up for the whole test and are checked at its end, which also
// catches one sent by a step that should have been silent.
KeyRead key_commands_present(std::string key) { return std::optional<std::string>(std::move(key)); }
// A read that worked and found no key, which is different from a failed read.
KeyRead key_commands_absent() { return std::optional<std::string>(); }

using domain::ProviderKind;
using ipc::CommandResult;
using ipc::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A failed command replies a plain JSON string, not an object with fields.
CommandResult key_commands_error_json(std::string text) { return std::unexpected(Json(std::move(text))); }

// Each test gets a fresh store, runtime and shell, so no key or event carries over from one test
// to the next.
class KeyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = std::make_shared<KeychainStore>(memory_);
    shell_ = std::make_unique<ipc::test::RunningShell>(
        std::make_shared<const ipc::CommandTable>(ipc::standard_command_table()), runtime_,
        [this](const platform::AppHandle& app) {
          // The commands look this object up when they are called; the test with a bare shell
          // shows their reply when it is not registered.
          app.manage(std::make_shared<ByokState>(keys_, runtime_->blocking_executor()));
          app.add_event_sink([this](std::string_view name, const Json& payload) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::string(name) + " " + payload.dump());
          });
        });
  }
  // The sink points into this fixture, and mutex_ and events_ would be destroyed before shell_,
  // being declared after it. Dropping the shell here keeps the sink from outliving them.
  void TearDown() override { shell_.reset(); }

  // Returns a copy and leaves the list as it is, so a later call sees the earlier events again.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  CommandResult call(std::string command, Json args) { return shell_->call(std::move(command), std::move(args)); }

  // Made before SetUp runs, which wraps it in keys_. Both share one store.
  std::shared_ptr<platform::MemoryCredentialStore> memory_ = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<KeychainStore> keys_;
  std::shared_ptr<runtime::Runtime> runtime_ =
      std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  std::unique_ptr<ipc::test::RunningShell> shell_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(KeyCommands, SetStatusDeleteRoundTrip) {
  // The status tells only whether a key exists; the key itself is not part of the reply.
  EXPECT_EQ(call("byok_get_status", {{"provider", "OpenAI"}}).value().dump(), R"({"has_key":false})");

  EXPECT_EQ(call("byok_set", {{"provider", "OpenAI"}, {"key", " \t sk-live-123\n"}}), CommandResult(Json(nullptr)));
  // The account is "openai" although the page names the provider "OpenAI". The blanks around the
  // key are gone before it is stored.
  EXPECT_EQ(memory_->get(kByokService, "openai"), key_commands_present("sk-live-123"));
  EXPECT_EQ(call("byok_get_status", {{"provider", "OpenAI"}}).value().dump(), R"({"has_key":true})");

  // Unicode blanks count as white space too (no-break space, ideographic space).
  EXPECT_EQ(call("byok_set", {{"provider", "Deepgram"},
                              {"key",
                               "\xC2\xA0"
                               "dg-key"
                               "\xE3\x80\x80"}}),
            CommandResult(Json(nullptr)));
  // The literal above is in pieces because the "d" of "dg-key" would otherwise be read as a
  // further digit of the escape \xA0.
  EXPECT_EQ(memory_->get(kByokService, "deepgram"), key_commands_present("dg-key"));

  EXPECT_EQ(call("byok_delete", {{"provider", "OpenAI"}}), CommandResult(Json(nullptr)));
  EXPECT_EQ(call("byok_get_status", {{"provider", "OpenAI"}}).value().dump(), R"({"has_key":false})");
  // Nothing to delete still succeeds and still tells the listeners.
  EXPECT_EQ(call("byok_delete", {{"provider", "OpenAI"}}), CommandResult(Json(nullptr)));

  // Two sets and two deletes make four events, in the order of the calls; the status reads add
  // none. The payload is the account name, not the provider name.
  EXPECT_THAT(events(), ElementsAre(R"(byok_changed "openai")", R"(byok_changed "deepgram")",
                                    R"(byok_changed "openai")", R"(byok_changed "openai")"));
}

TEST_F(KeyCommands, CustomEndpointProviderUsesItsOwnAccount) {
  // A provider that carries data is an object with one key, the variant name, and the address as
  // its value.
  const Json custom = {{"CustomOpenAICompat", "https://llm.example.test/v1"}};
  EXPECT_EQ(call("byok_set", {{"provider", custom}, {"key", "sk-c"}}), CommandResult(Json(nullptr)));
  // The address is filed as sent, with its "/v1".
  EXPECT_EQ(memory_->get(kByokService, "custom:https://llm.example.test/v1"), key_commands_present("sk-c"));
  EXPECT_EQ(call("byok_get_status", {{"provider", custom}}).value().dump(), R"({"has_key":true})");
  EXPECT_EQ(call("byok_get_status", {{"provider", "OpenAI"}}).value().dump(), R"({"has_key":false})");
  EXPECT_THAT(events(), ElementsAre(R"(byok_changed "custom:https://llm.example.test/v1")"));
}

TEST_F(KeyCommands, BlankKeysAreRefusedWithoutStoringOrEmitting) {
  // The last entry is the em space in UTF-8, so blank is meant in the Unicode sense here too.
  for (const char* key : {"", "   ", "\n\t", "\xE2\x80\x83"}) {
    SCOPED_TRACE(key);
    // The text has no "keyring:" in front: the key is refused before the store is asked.
    EXPECT_EQ(call("byok_set", {{"provider", "OpenAI"}, {"key", key}}),
              key_commands_error_json("key must not be empty"));
  }
  EXPECT_EQ(memory_->get(kByokService, "openai"), key_commands_absent());
  EXPECT_TRUE(events().empty());
}

TEST_F(KeyCommands, StoreFailuresAndLimitsAreKeyringErrors) {
  // In UTF-16 each of the 1281 letters takes two bytes, 2562 in all and just over the limit of
  // 2560; 1280 letters would reach it exactly.
  const std::string too_long_key(1281, 'k');
  EXPECT_EQ(call("byok_set", {{"provider", "OpenAI"}, {"key", too_long_key}}),
            key_commands_error_json(
                "keyring: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"));
  // The account is "custom:" with 7 characters, the address start with 15 and 500 letters: 522,
  // above the limit of 513.
  const Json long_custom = {{"CustomOpenAICompat", "https://x.test/" + std::string(500, 'a')}};
  EXPECT_EQ(call("byok_set", {{"provider", long_custom}, {"key", "k"}}),
            key_commands_error_json("keyring: Attribute 'user' is longer than platform limit of 513 chars"));

  // From here on the store fails, and all three commands pass its text on behind "keyring: ". A
  // status read must not turn the failure into "no key".
  memory_->fail_with("Platform secure storage failure: Windows error code 5");
  EXPECT_EQ(call("byok_get_status", {{"provider", "OpenAI"}}),
            key_commands_error_json("keyring: Platform secure storage failure: Windows error code 5"));
  EXPECT_EQ(call("byok_set", {{"provider", "OpenAI"}, {"key", "sk-secret-value"}}),
            key_commands_error_json("keyring: Platform secure storage failure: Windows error code 5"));
  EXPECT_EQ(call("byok_delete", {{"provider", "OpenAI"}}),
            key_commands_error_json("keyring: Platform secure storage failure: Windows error code 5"));
  // Covers all five failed calls, the two over a limit included.
  EXPECT_TRUE(events().empty());
}

TEST_F(KeyCommands, ArgumentErrorsNameTheKeyAndTheCommand) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // Each text names the argument, then the command, then the reason. The rows cover a missing
  // argument, a wrong JSON type, a variant without its address, and an object with two keys where
  // one is allowed.
  const std::vector<Case> cases = {
      {"byok_get_status", Json::object(),
       "invalid args `provider` for command `byok_get_status`: command "
       "byok_get_status missing required key provider"},
      {"byok_set",
       {{"provider", "OpenAI"}},
       "invalid args `key` for command `byok_set`: command byok_set missing "
       "required key key"},
      {"byok_set",
       {{"provider", "OpenAI"}, {"key", 5}},
       "invalid args `key` for command `byok_set`: invalid type: "
       "integer `5`, expected a string"},
      {"byok_delete",
       {{"provider", "CustomOpenAICompat"}},
       "invalid args `provider` for command `byok_delete`: "
       "invalid type: unit variant, expected newtype variant"},
      {"byok_delete",
       {{"provider", {{"OpenAI", nullptr}, {"Google", nullptr}}}},
       "invalid args `provider` for command `byok_delete`: invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(call(c.command, c.args), key_commands_error_json(c.error));
  }
  // An unknown provider name lists the variants.
  auto unknown = call("byok_get_status", {{"provider", "openai"}});
  ASSERT_FALSE(unknown.has_value());
  // Only the start of the variant list is compared, so a provider added further back does not
  // break this test.
  EXPECT_THAT(unknown.error().get<std::string>(),
              HasSubstr("invalid args `provider` for command `byok_get_status`: unknown variant `openai`, expected "
                        "one of `AppleFoundation`"));
  EXPECT_TRUE(events().empty());
}

TEST_F(KeyCommands, WithoutTheStateTheCommandsSayWhatIsMissing) {
  // No set-up function is passed, so nothing is registered. The provider is valid, which leaves
  // the missing state as the only reason to fail.
  ipc::test::RunningShell bare(std::make_shared<const ipc::CommandTable>(ipc::standard_command_table()));
  auto r = bare.call("byok_get_status", {{"provider", "OpenAI"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().get<std::string>(),
              HasSubstr("state not managed for field `state` on command `byok_get_status`"));
}

TEST_F(KeyCommands, KeysNeverAppearInRepliesOrEvents) {
  const std::string secret = "sk-live-VERY-SECRET";
  ASSERT_TRUE(call("byok_set", {{"provider", "Anthropic"}, {"key", secret}}).has_value());
  // A braced list is evaluated from left to right, so the status is read while the key still
  // exists and the delete follows.
  for (const auto& reply :
       {call("byok_get_status", {{"provider", "Anthropic"}}), call("byok_delete", {{"provider", "Anthropic"}})}) {
    // Success and error are searched alike, since an error text could carry the key just as well.
    const std::string text = reply ? reply->dump() : reply.error().dump();
    EXPECT_THAT(text, Not(HasSubstr("SECRET")));
  }
  for (const auto& e : events()) EXPECT_THAT(e, Not(HasSubstr("SECRET")));
}

}  // namespace
}  // namespace nuvek::workflows
