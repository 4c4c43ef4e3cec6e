/*
 * Checks how a signed-in session moves between its in-memory record and the six credential entries
 * that persist it, and how a refused token ends it. Each test fills a store that keeps entries in
 * memory, runs a load, save or clear, then compares both the entries and the record. The rule
 * behind most failure cases is that the record changes last: when parsing or a store call fails,
 * it keeps its former content. The entries have no such guarantee, since those handled before the
 * failing one stay changed. The last tests drive the same clearing through a refused token and
 * read the outcome from captured log text.
 */
#include "auth/session.hpp"
#include "log/log.hpp"
#include "platform/headless/memory_credentials.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace nuvek::auth {
namespace {

using platform::MemoryCredentialStore;

// Records every call and fails the first call that names `fail_account`.
class RecordingStore final : public platform::CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                             std::string_view account) const override {
    // Recorded before the failure check, so a call that fails is still listed, as the last one
    // when the caller stops there.
    calls.push_back("get " + std::string(account));
    if (account == fail_account) return std::unexpected(std::string("boom"));
    return inner.get(service, account);
  }
  std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                       std::string_view secret) override {
    calls.push_back("set " + std::string(account));
    // Returns before the inner store is touched, so a failed write leaves the former value in
    // place. The test of a failing save counts on this when it still finds the old address.
    if (account == fail_account) return std::unexpected(std::string("boom"));
    return inner.set(service, account, secret);
  }
  std::expected<void, std::string> remove(std::string_view service, std::string_view account) override {
    calls.push_back("remove " + std::string(account));
    // A failed removal likewise keeps the entry, so a test can tell a refused deletion from one
    // that was done.
    if (account == fail_account) return std::unexpected(std::string("boom"));
    return inner.remove(service, account);
  }
  // Reads the inner store directly: the look adds nothing to `calls` and is not subject to
  // `fail_account`. The result is dereferenced unchecked, so the inner store itself must not be
  // set to fail.
  std::optional<std::string> entry(std::string_view account) const { return *inner.get(kSessionService, account); }

  MemoryCredentialStore inner;
  // Empty means no failure, as the session's account names are not empty.
  std::string fail_account;
  // Mutable because get is const in the interface and still has to be recorded.
  mutable std::vector<std::string> calls;
};

// Only for literals known to parse, since the result is dereferenced unchecked. Tests of bad text
// call parse_rfc3339 themselves.
UtcTime at(std::string_view rfc3339) { return *parse_rfc3339(rfc3339); }

// Every field is filled, so any field wrongly kept or wrongly wiped shows in a comparison. The
// values also match the arguments of the first save in
// AnUnparseableExpiryWritesNothingAndTheStoredSessionStillLoads, so the two must change together.
SessionData someone() {
  return SessionData{.token = "old-token",
                     .expires_at = at("2030-01-01T00:00:00Z"),
                     .email = "old@example.com",
                     .provider = "google",
                     .first_name = "Old",
                     .last_name = "User"};
}

// Uses EXPECT for each field, so one run reports all the differences. A field added to SessionData
// needs its own line here, or no test would notice it.
void expect_same(const SessionData& a, const SessionData& b) {
  EXPECT_EQ(a.token, b.token);
  EXPECT_EQ(a.expires_at, b.expires_at);
  EXPECT_EQ(a.email, b.email);
  EXPECT_EQ(a.provider, b.provider);
  EXPECT_EQ(a.first_name, b.first_name);
  EXPECT_EQ(a.last_name, b.last_name);
}

TEST(LoadSession, EachEntryFillsItsFieldAndAMissingOneLeavesItAbsent) {
  struct Case {
    const char* name;
    std::map<std::string_view, std::string> entries;
    SessionData expected;
  };
  // Expiries are compared as instants: 07:08:09.5 at +02:00 less two hours is 05:08:09.5Z. An
  // empty provider stays an empty text, whereas an empty or blank address becomes absent.
  const Case cases[] = {
      {"empty store", {}, {}},
      {"token without expiry", {{kTokenAccount, "t"}}, {.token = "t"}},
      {"names without token",
       {{kFirstNameAccount, "Ann"}, {kLastNameAccount, "Lee"}},
       {.first_name = "Ann", .last_name = "Lee"}},
      {"everything",
       {{kTokenAccount, "t"},
        {kExpiresAccount, "2031-05-06T07:08:09.5+02:00"},
        {kEmailAccount, "ann@example.com"},
        {kProviderAccount, "email"},
        {kFirstNameAccount, "Ann"},
        {kLastNameAccount, "Lee"}},
       {.token = "t",
        .expires_at = at("2031-05-06T05:08:09.5Z"),
        .email = "ann@example.com",
        .provider = "email",
        .first_name = "Ann",
        .last_name = "Lee"}},
      {"expired session is restored with its token",
       {{kTokenAccount, "t"}, {kExpiresAccount, "2001-01-01T00:00:00Z"}},
       {.token = "t", .expires_at = at("2001-01-01T00:00:00Z")}},
      {"empty provider text", {{kProviderAccount, ""}}, {.provider = ""}},
      // Saved before addresses were folded: the session names the folded account.
      {"an address with capitals", {{kEmailAccount, "Ada@Example.com"}}, {.email = "ada@example.com"}},
      {"an empty address names no account", {{kEmailAccount, ""}}, {}},
      {"a blank address names no account", {{kEmailAccount, " \t"}}, {}},
  };
  for (const auto& c : cases) {
    // expect_same does not know which row it is checking, so the trace puts the row's name into
    // its failures.
    SCOPED_TRACE(c.name);
    // A new store for each row, so that entries of an earlier row cannot fill a field this one
    // expects to be absent.
    MemoryCredentialStore store;
    for (const auto& [account, value] : c.entries) ASSERT_TRUE(store.set(kSessionService, account, value));
    // Entries of another service are not the session's.
    ASSERT_TRUE(store.set("app.nuvek.byok", kTokenAccount, "not-the-session"));
    Session session;
    session.set(someone());  // replaced field by field, also by absences
    ASSERT_TRUE(load_session(session, store));
    expect_same(session.snapshot(), c.expected);
  }
}

TEST(LoadSession, ReadsInOrderAndStopsAtTheFirstFailureLeavingTheRecord) {
  RecordingStore store;
  // The address is third in reading order, so the token and the expiry have already been read
  // without error when the load fails.
  store.fail_account = std::string(kEmailAccount);
  Session session;
  session.set(someone());
  auto loaded = load_session(session, store);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, SessionError::Kind::Keychain);
  EXPECT_EQ(loaded.error().text(), "keychain: keyring: boom");
  EXPECT_EQ(store.calls,
            (std::vector<std::string>{"get nuvek_session_token", "get nuvek_session_expires", "get nuvek_user_email"}));
  // The store is empty, so the two reads that succeeded found nothing. Had they been applied as
  // they came, the token and expiry would be gone from the record.
  expect_same(session.snapshot(), someone());

  store.fail_account.clear();
  store.calls.clear();
  ASSERT_TRUE(load_session(session, store));
  EXPECT_EQ(store.calls,
            (std::vector<std::string>{"get nuvek_session_token", "get nuvek_session_expires", "get nuvek_user_email",
                                      "get nuvek_auth_provider", "get nuvek_first_name", "get nuvek_last_name"}));
}

TEST(LoadSession, AnExpiryThatIsNotADateTimeFailsAndLeavesTheRecord) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.set(kSessionService, kTokenAccount, "t"));
  // The store accepts any text, so the failure comes from parsing after a successful read. The
  // valid token "t" must not reach the record either.
  ASSERT_TRUE(store.set(kSessionService, kExpiresAccount, "tomorrow"));
  Session session;
  session.set(someone());
  auto loaded = load_session(session, store);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, SessionError::Kind::ParseExpiresAt);
  // Built from the parser's own message, so this test fixes the prefix and not the parser's
  // wording.
  EXPECT_EQ(loaded.error().text(), "parse expires_at: " + parse_rfc3339("tomorrow").error());
  expect_same(session.snapshot(), someone());
}

TEST(SaveSession, WritesTheEntriesInOrderAndDeletesAbsentOptionalOnes) {
  RecordingStore store;
  Session session;
  // An earlier user's e-mail and names must not survive a save without them.
  ASSERT_TRUE(save_session(session, store, "old", "2030-01-01T00:00:00Z", "old@example.com", "google", "Old", "User"));
  store.calls.clear();
  ASSERT_TRUE(
      save_session(session, store, "tok", "2031-05-06T07:08:09.5+02:00", std::nullopt, "", std::nullopt, std::nullopt));
  // The provider is always written, even when empty, and goes before the optional entries. Loading
  // and clearing take the address before the provider, so the orders are not interchangeable.
  EXPECT_EQ(store.calls,
            (std::vector<std::string>{"set nuvek_session_token", "set nuvek_session_expires", "set nuvek_auth_provider",
                                      "remove nuvek_user_email", "remove nuvek_first_name", "remove nuvek_last_name"}));
  EXPECT_EQ(store.entry(kTokenAccount), "tok");
  EXPECT_EQ(store.entry(kExpiresAccount), "2031-05-06T07:08:09.5+02:00");  // as sent, not re-rendered
  EXPECT_EQ(store.entry(kProviderAccount), "");                            // empty provider kept as is
  EXPECT_EQ(store.entry(kEmailAccount), std::nullopt);
  EXPECT_EQ(store.entry(kFirstNameAccount), std::nullopt);
  EXPECT_EQ(store.entry(kLastNameAccount), std::nullopt);
  // The record holds the parsed instant, while the entry checked above keeps the text with its
  // offset.
  expect_same(session.snapshot(),
              SessionData{.token = "tok", .expires_at = at("2031-05-06T05:08:09.5Z"), .provider = ""});

  // What was saved is what a later run loads.
  Session next_run;
  ASSERT_TRUE(load_session(next_run, store));
  expect_same(next_run.snapshot(), session.snapshot());
}

// Whichever sign-in names the address, it is kept folded; an empty or blank one is none, and the entry goes.
TEST(SaveSession, KeepsTheAddressFoldedAndABlankOneAsNone) {
  struct Case {
    std::optional<std::string_view> email;
    std::optional<std::string> kept;
  } cases[] = {{"Ada@Example.COM", "ada@example.com"},
               {"ada@example.com", "ada@example.com"},
               {"", std::nullopt},
               {"  ", std::nullopt},
               {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.email.value_or("(none)")));
    RecordingStore store;
    Session session;
    // Stores an address first, so the rows that expect none prove that the entry was removed and
    // not merely never written.
    ASSERT_TRUE(
        save_session(session, store, "old", "2030-01-01T00:00:00Z", "old@example.com", "google", "Old", "User"));
    ASSERT_TRUE(
        save_session(session, store, "tok", "2031-01-01T00:00:00Z", c.email, "google", std::nullopt, std::nullopt));
    // Looks at the raw entry, because loading folds the address too: the check after the reload
    // would pass even if the save had stored capitals.
    EXPECT_EQ(store.entry(kEmailAccount), c.kept);
    EXPECT_EQ(session.snapshot().email, c.kept);
    Session next_run;
    ASSERT_TRUE(load_session(next_run, store));
    EXPECT_EQ(next_run.snapshot().email, c.kept);
  }
}

TEST(SaveSession, AFailingStoreStopsAtThatEntryAndLeavesTheRecord) {
  RecordingStore store;
  Session session;
  ASSERT_TRUE(save_session(session, store, "old", "2030-01-01T00:00:00Z", "old@example.com", "google", "Old", "User"));
  // Set only after the first save, which has to succeed to leave old values behind.
  store.fail_account = std::string(kEmailAccount);
  store.calls.clear();
  auto saved = save_session(session, store, "new", "2031-01-01T00:00:00Z", "new@example.com", "email", "New", "Name");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "keychain: keyring: boom");
  EXPECT_EQ(store.calls.back(), "set nuvek_user_email");
  // Nothing is rolled back. Token, expiry and provider come before the address and are already
  // new; the address and the names are still old.
  EXPECT_EQ(store.entry(kTokenAccount), "new");
  EXPECT_EQ(store.entry(kProviderAccount), "email");
  EXPECT_EQ(store.entry(kEmailAccount), "old@example.com");
  EXPECT_EQ(store.entry(kFirstNameAccount), "Old");
  // The record is replaced only once every entry is written, so the running session keeps its old
  // token.
  EXPECT_EQ(session.snapshot().token, "old");
}

TEST(SaveSession, AnUnparseableExpiryWritesNothingAndTheStoredSessionStillLoads) {
  RecordingStore store;
  Session session;
  ASSERT_TRUE(
      save_session(session, store, "old-token", "2030-01-01T00:00:00Z", "old@example.com", "google", "Old", "User"));
  store.calls.clear();
  auto saved = save_session(session, store, "tok", "soon", "a@example.com", "email", "A", "B");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, SessionError::Kind::ParseExpiresAt);
  EXPECT_EQ(saved.error().text().rfind("parse expires_at: ", 0), 0u);
  // The expiry is parsed before the first store call. Otherwise the new token would already have
  // replaced the good one when the error came.
  EXPECT_TRUE(store.calls.empty());
  expect_same(session.snapshot(), someone());
  // The next start restores the good session.
  Session restarted;
  ASSERT_TRUE(load_session(restarted, store));
  expect_same(restarted.snapshot(), someone());
}

TEST(ClearSession, DeletesEveryEntryInOrderAndEmptiesTheRecord) {
  RecordingStore store;
  Session session;
  // Fills all six entries, so that each removal has something to delete.
  ASSERT_TRUE(save_session(session, store, "t", "2030-01-01T00:00:00Z", "a@example.com", "email", "A", "B"));
  store.calls.clear();
  ASSERT_TRUE(clear_session(session, store));
  EXPECT_EQ(store.calls, (std::vector<std::string>{"remove nuvek_session_token", "remove nuvek_session_expires",
                                                   "remove nuvek_user_email", "remove nuvek_auth_provider",
                                                   "remove nuvek_first_name", "remove nuvek_last_name"}));
  for (auto account :
       {kTokenAccount, kExpiresAccount, kEmailAccount, kProviderAccount, kFirstNameAccount, kLastNameAccount})
    EXPECT_EQ(store.entry(account), std::nullopt) << account;
  expect_same(session.snapshot(), SessionData{});
  // Nothing left to delete is still success.
  EXPECT_TRUE(clear_session(session, store));
}

TEST(ClearSession, AFailureLeavesTheLaterEntriesAndTheRecord) {
  RecordingStore store;
  Session session;
  ASSERT_TRUE(save_session(session, store, "t", "2030-01-01T00:00:00Z", "a@example.com", "email", "A", "B"));
  // The provider is fourth in the order of deletion: token, expiry and address are gone by then,
  // and both names are not yet reached.
  store.fail_account = std::string(kProviderAccount);
  auto cleared = clear_session(session, store);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().text(), "keychain: keyring: boom");
  EXPECT_EQ(store.entry(kEmailAccount), std::nullopt);
  EXPECT_EQ(store.entry(kProviderAccount), "email");
  EXPECT_EQ(store.entry(kLastNameAccount), "B");
  // The stored token is already deleted here, but the record is emptied only after all the
  // removals succeed.
  EXPECT_EQ(session.snapshot().token, "t");
}

TEST(SessionPersistence, AStoreThatFailsEverythingGivesTheKeychainText) {
  MemoryCredentialStore store;
  store.fail_with("Platform secure storage failure: denied");
  Session session;
  const std::string text = "keychain: keyring: Platform secure storage failure: denied";
  EXPECT_EQ(load_session(session, store).error().text(), text);
  // The expiry is valid on purpose: a bad one would fail in parsing, before the store is asked.
  EXPECT_EQ(save_session(session, store, "t", "2030-01-01T00:00:00Z", std::nullopt, "email", std::nullopt, std::nullopt)
                .error()
                .text(),
            text);
  EXPECT_EQ(clear_session(session, store).error().text(), text);
}

TEST(AuthManager, AuthLostClearsTheStoredEntriesOrLogsWhyNot) {
  std::string captured;
  // The log keeps writing to this local string, so the plain options are installed again at the
  // end, before the string goes.
  log::install_for_test(log::Options{.colour = false}, &captured);
  auto store = std::make_shared<MemoryCredentialStore>();
  Session session;
  ASSERT_TRUE(
      save_session(session, *store, "t", "2030-01-01T00:00:00Z", "a@example.com", "email", std::nullopt, std::nullopt));
  auto manager = std::make_shared<AuthManager>(session, store);
  // The token source is built from the session alone. Registering ties the manager and its store
  // to that session, so it has to come before the first refusal.
  register_auth_manager(session, manager);
  SessionTokenSource tokens(session);

  store->fail_with("boom");
  tokens.on_unauthorized("t");
  EXPECT_NE(captured.find("auth lost cleanup failed: session: keychain: keyring: boom"), std::string::npos) << captured;
  EXPECT_EQ(session.token(), "t");  // still signed in in memory

  // Lets the store work again. The failed cleanup left "t" as the current token, so a second
  // refusal of it still applies and completes the clearing.
  store->fail_with(std::nullopt);
  tokens.on_unauthorized("t");
  EXPECT_NE(captured.find("auth lost: session cleared"), std::string::npos) << captured;
  EXPECT_EQ(session.token(), std::nullopt);
  EXPECT_EQ(*store->get(kSessionService, kTokenAccount), std::nullopt);
  EXPECT_EQ(*store->get(kSessionService, kEmailAccount), std::nullopt);
  log::install_for_test(log::Options{});
}

TEST(AuthManager, ARefusalOfAnEarlierTokenLeavesTheNewerSessionSignedIn) {
  std::string captured;
  log::install_for_test(log::Options{.colour = false}, &captured);
  auto store = std::make_shared<MemoryCredentialStore>();
  Session session;
  auto manager = std::make_shared<AuthManager>(session, store);
  register_auth_manager(session, manager);
  SessionTokenSource tokens(session);
  ASSERT_TRUE(save_session(session, *store, "old", "2030-01-01T00:00:00Z", "a@example.com", "email", std::nullopt,
                           std::nullopt));
  ASSERT_TRUE(save_session(session, *store, "new", "2030-01-01T00:00:00Z", "b@example.com", "email", std::nullopt,
                           std::nullopt));

  tokens.on_unauthorized("old");  // a late reply to a request of the first session
  EXPECT_EQ(session.token(), "new");
  EXPECT_EQ(*store->get(kSessionService, kTokenAccount), "new");
  EXPECT_EQ(*store->get(kSessionService, kEmailAccount), "b@example.com");
  // The captured text only grows, so this absence has to be checked before the next refusal, which
  // does log that line.
  EXPECT_EQ(captured.find("auth lost: session cleared"), std::string::npos) << captured;

  tokens.on_unauthorized("new");
  EXPECT_EQ(session.token(), std::nullopt);
  EXPECT_EQ(*store->get(kSessionService, kTokenAccount), std::nullopt);
  // Two refusals at once: the second finds nothing left and still counts as cleared.
  tokens.on_unauthorized("new");
  auto first = captured.find("auth lost: session cleared");
  ASSERT_NE(first, std::string::npos) << captured;
  // Searching from one past the first match finds a second line, so both refusals of "new" were
  // logged as cleared.
  EXPECT_NE(captured.find("auth lost: session cleared", first + 1), std::string::npos) << captured;
  log::install_for_test(log::Options{});
}

}  // namespace
}  // namespace nuvek::auth
