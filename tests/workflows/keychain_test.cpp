// The provider key store over a credential store held in memory: limits, round trips and failures.
#include "stt/byok.hpp"
#include "workflows/keys.hpp"
#include "platform/headless/memory_credentials.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nuvek::workflows {
namespace {

// What a read of the store answers: a key, no key, or the store's failure.
using KeyRead = std::expected<std::optional<std::string>, std::string>;
KeyRead keychain_present(std::string key) { return std::optional<std::string>(std::move(key)); }
KeyRead keychain_absent() { return std::optional<std::string>(); }

using domain::ProviderId;
using domain::ProviderKind;

class KeychainTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::MemoryCredentialStore> memory = std::make_shared<platform::MemoryCredentialStore>();
  KeychainStore keys{memory};
};

// A custom endpoint whose account ("custom:" + URL) is exactly `bytes` long.
ProviderId custom_with_account_bytes(std::size_t bytes) {
  const std::string prefix = "https://x.test/";
  return ProviderId::custom(prefix + std::string(bytes - 7 - prefix.size(), 'a'));
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

const std::string kKeyTooLong = "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
const std::string kUserTooLong = "Attribute 'user' is longer than platform limit of 513 chars";

TEST_F(KeychainTest, KeyLengthIsCountedInUtf16CodeUnits) {
  struct Case {
    std::string name;
    std::string key;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"1280 ASCII characters", std::string(1280, 'k'), true},
      {"1281 ASCII characters", std::string(1281, 'k'), false},
      // Two UTF-8 bytes, one UTF-16 unit each: 2560 bytes of text still fit.
      {"1280 two-byte characters", repeat("\xC3\xA9", 1280), true},
      {"1281 two-byte characters", repeat("\xC3\xA9", 1281), false},
      // Outside the basic plane a character takes two UTF-16 units.
      {"640 astral characters", repeat("\xF0\x9F\x94\x91", 640), true},
      {"640 astral characters and one more unit", repeat("\xF0\x9F\x94\x91", 640) + "k", false},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = keys.set(ProviderKind::OpenAI, c.key);
    if (c.stored) {
      EXPECT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(keys.get(ProviderKind::OpenAI), keychain_present(c.key));
    } else {
      EXPECT_EQ(r, std::unexpected(kKeyTooLong));
    }
  }
}

TEST_F(KeychainTest, AccountLongerThanTheLimitIsRefusedByEveryOperation) {
  const ProviderId fits = custom_with_account_bytes(513);
  ASSERT_EQ(domain::stable_key(fits).size(), 513u);
  EXPECT_TRUE(keys.set(fits, "sk-1").has_value());
  EXPECT_TRUE(keys.has(fits));
  EXPECT_EQ(keys.lookup(fits), "sk-1");

  const ProviderId too_long = custom_with_account_bytes(514);
  ASSERT_EQ(domain::stable_key(too_long).size(), 514u);
  EXPECT_EQ(keys.set(too_long, "sk-2"), std::unexpected(kUserTooLong));
  EXPECT_EQ(keys.get(too_long), std::unexpected(kUserTooLong));
  EXPECT_EQ(keys.remove(too_long), std::unexpected(kUserTooLong));
  EXPECT_FALSE(keys.has(too_long));
  EXPECT_EQ(keys.lookup(too_long), std::nullopt);
  // Nothing reached the underlying store.
  EXPECT_EQ(memory->get(kByokService, domain::stable_key(too_long)), keychain_absent());
}

TEST_F(KeychainTest, EntryNamesThatWouldNameAnotherEntryAreRefused) {
  const ProviderId with_nul = ProviderId::custom(std::string("https://a.test/\0x", 17));
  EXPECT_EQ(keys.set(with_nul, "k"),
            std::unexpected(std::string("Attribute user is invalid: contains a NUL character")));
  EXPECT_EQ(keys.set(ProviderKind::OpenAI, "\xFF\xFE"),
            std::unexpected(std::string("Attribute password is invalid: not UTF-8 text")));
  EXPECT_EQ(keychain_target_name("openai"), "openai.app.nuvek.byok");
}

TEST_F(KeychainTest, RoundTripsUnderTheProvidersStableKey) {
  EXPECT_EQ(keys.get(ProviderKind::OpenAI), keychain_absent());
  EXPECT_FALSE(keys.has(ProviderKind::OpenAI));

  // Stored exactly as given (trimming is the commands' job), replaced by a later set.
  ASSERT_TRUE(keys.set(ProviderKind::OpenAI, " sk-first ").has_value());
  EXPECT_EQ(memory->get("app.nuvek.byok", "openai"), keychain_present(" sk-first "));
  ASSERT_TRUE(keys.set(ProviderKind::OpenAI, "sk-second").has_value());
  EXPECT_EQ(keys.get(ProviderKind::OpenAI), keychain_present("sk-second"));
  EXPECT_EQ(keys.lookup(ProviderKind::OpenAI), "sk-second");

  // The recognisers read the same entry.
  EXPECT_EQ(stt::read_byok_key(*memory, ProviderKind::OpenAI), keychain_present("sk-second"));

  // An empty stored key still counts as an entry.
  ASSERT_TRUE(keys.set(ProviderKind::Deepgram, "").has_value());
  EXPECT_TRUE(keys.has(ProviderKind::Deepgram));

  ASSERT_TRUE(keys.remove(ProviderKind::OpenAI).has_value());
  EXPECT_EQ(keys.get(ProviderKind::OpenAI), keychain_absent());
  // Deleting what is not there succeeds.
  EXPECT_TRUE(keys.remove(ProviderKind::OpenAI).has_value());
  EXPECT_TRUE(keys.remove(ProviderKind::ElevenLabs).has_value());
}

TEST_F(KeychainTest, CustomEndpointKeysAreIndependentOfTheProvidersOwn) {
  const ProviderId custom = ProviderId::custom("https://llm.example.test/v1");
  const ProviderId slash = ProviderId::custom("https://llm.example.test/v1/");
  ASSERT_TRUE(keys.set(ProviderKind::OpenAI, "sk-openai").has_value());
  ASSERT_TRUE(keys.set(custom, "sk-custom").has_value());
  EXPECT_EQ(memory->get(kByokService, "custom:https://llm.example.test/v1"), keychain_present("sk-custom"));
  EXPECT_FALSE(keys.has(slash));

  ASSERT_TRUE(keys.remove(ProviderKind::OpenAI).has_value());
  EXPECT_EQ(keys.get(custom), keychain_present("sk-custom"));
  ASSERT_TRUE(keys.set(ProviderKind::OpenAI, "sk-openai").has_value());
  ASSERT_TRUE(keys.remove(custom).has_value());
  EXPECT_EQ(keys.get(ProviderKind::OpenAI), keychain_present("sk-openai"));
}

TEST_F(KeychainTest, StoreFailuresPassThroughAndReadAsNoKeyWhereDropped) {
  ASSERT_TRUE(keys.set(ProviderKind::Anthropic, "sk-ant").has_value());
  const std::string failure = "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION";
  memory->fail_with(failure);
  EXPECT_EQ(keys.get(ProviderKind::Anthropic), std::unexpected(failure));
  EXPECT_EQ(keys.set(ProviderKind::Anthropic, "sk-new"), std::unexpected(failure));
  EXPECT_EQ(keys.remove(ProviderKind::Anthropic), std::unexpected(failure));
  EXPECT_FALSE(keys.has(ProviderKind::Anthropic));
  EXPECT_EQ(keys.lookup(ProviderKind::Anthropic), std::nullopt);
  // As the workflow router sees it.
  const KeySource& source = keys;
  EXPECT_EQ(source.lookup(ProviderKind::Anthropic), std::nullopt);

  memory->fail_with(std::nullopt);
  EXPECT_EQ(keys.get(ProviderKind::Anthropic), keychain_present("sk-ant"));
}

TEST_F(KeychainTest, StoredSecretThatIsNotTextIsAFailure) {
  ASSERT_TRUE(memory->set(kByokService, "google", "\xC3\x28").has_value());
  EXPECT_EQ(keys.get(ProviderKind::Google), std::unexpected(std::string("Data is not UTF-8 encoded")));
  EXPECT_FALSE(keys.has(ProviderKind::Google));
}

}  // namespace
}  // namespace nuvek::workflows
