// Custom endpoints: the address rules, the discovery reply, and the four commands as a page calls them through
// the dispatcher, against a real database, the memory credential store and an HTTPS peer on 127.0.0.1 whose
// certificate only the run's extra authority vouches for.
#include "audio/log_capture.hpp"
#include "stt/http_test_server.hpp"
#include "ipc/commands/commands.hpp"
#include "ipc/shell_fixture.hpp"
#include "net/http.hpp"
#include "workflow_support.hpp"
#include "workflows/backends.hpp"
#include "workflows/custom_endpoints.hpp"
#include "platform/headless/memory_credentials.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace nuvek::workflows {
namespace {

using namespace std::chrono_literals;
using ipc::CommandResult;
using ipc::Json;
using stt::test_support::HttpAnswer;
using stt::test_support::TestHttpServer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Calls the address, reply and catalog functions directly, and runs everything else through a
// fixture that starts a shell for each test. A test acts with save, discover or call, then looks
// behind the commands: at the rows, at the key stored under "custom:" plus the address, and at the
// events the sink gathered. Taking the events empties the list, so a check covers only what came
// after the previous take. Store failures are switched on and off through the shared memory store,
// and are switched off before keys or rows are read back.
CommandResult custom_endpoints_error_json(std::string_view text) { return std::unexpected(Json(std::string(text))); }
// Without an argument this is a success holding JSON null, the reply of a delete; a save replies
// the address it stored under.
CommandResult custom_endpoints_ok(Json value = Json(nullptr)) { return CommandResult(std::move(value)); }

using KeyRead = std::expected<std::optional<std::string>, std::string>;
// KeyRead has three states: a key, no key, and a failed read as the outer error. Wrapping the
// expected key this way makes a comparison fail on both of the others.
KeyRead present(std::string key) { return std::optional<std::string>(std::move(key)); }
// The outer value is present and the inner one empty: the read worked and found nothing. A store
// that still fails does not compare equal to this.
KeyRead absent() { return std::optional<std::string>(); }

// The sink writes the event name, a space and the dumped payload, so an event with a null payload
// reads exactly like this.
constexpr std::string_view kChanged = "custom_endpoints_changed null";

TEST(EndpointUrl, AcceptsHttpsWithAHostAndGivesTheTrimmedTextAsTyped) {
  struct Case {
    std::string text;
    std::string parsed;
  };
  // One literal is split after \xBC because a hexadecimal escape takes every hexadecimal digit
  // that follows, and the "c" of "cher" is one.
  const std::vector<Case> cases = {
      {" https://h/v1/ ", "https://h/v1/"},
      {"\xC2\xA0HTTPS://Example.Test\xE3\x80\x80", "HTTPS://Example.Test"},  // Unicode blanks, upper-case scheme
      {"https://h:8443/api/v1?x=1#f", "https://h:8443/api/v1?x=1#f"},
      {"https:h", "https:h"},  // a special scheme needs no slashes
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"https://[::ffff:127.0.0.1]/", "https://[::ffff:127.0.0.1]/"},
      {"https://0x7f.1", "https://0x7f.1"},  // IPv4 in hexadecimal, two parts
      {"https://b\xC3\xBC"
       "cher.example",
       "https://b\xC3\xBC"
       "cher.example"},
      {"https://h:", "https://h:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_endpoint_url(c.text), c.parsed);
  }
}

TEST(EndpointUrl, RefusesWhatIsNotAnHttpsUrlWithAHost) {
  for (const char* text :
       {"http://h", "ftp://h", "not a url", "", "   ", "https://", "https:///", "//h", "1https://h",
        // user information would make the address name another host than it seems to
        "https://u:p@h", "https://u@h", "https://@h", "https://127.0.0.1:80@evil.example",
        // the port and the host's own parsers
        "https://h:99999", "https://h:8a", "https://:443", "https://[::1", "https://[1:2]", "https://1.2.3.256",
        "https://1.2.3.4.5", "https://a b", "https://h%2Fx", "https://h<x", "https://xn--a.example",
        // a control character anywhere
        "https://h/\n/x", "https://h\x7f"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_endpoint_url(text), std::nullopt);
  }
}

TEST(DiscoveredModels, TakesTheTextIdsOfDataInOrder) {
  // An entry without a text id is skipped and does not spoil the others, and a repeated id is kept
  // twice.
  EXPECT_EQ(parse_discovered_models(R"({"data":[{"id":"a"},{"id":"a"},{"x":1}]})"),
            (std::vector<std::string>{"a", "a"}));
  // The number 7, the bare "m" and the numeric id 3 drop out. "m-2" stays ahead of "m-1", so the
  // ids are not sorted.
  EXPECT_EQ(parse_discovered_models(R"({"object":"list","data":[7,{"id":"m-2"},{"id":3},"m",{"id":"m-1"}]})"),
            (std::vector<std::string>{"m-2", "m-1"}));
  // A reply that yields no id at all gives nullopt, not an empty list, so a caller never has to
  // tell "nothing found" from "not a model list". The outer value must be an object and "data" an
  // array.
  for (const char* body : {R"({"data":[{"name":"a"}]})", R"({"data":[{"id":1},{"id":null}]})", R"({"data":[]})",
                           R"({"data":{"id":"a"}})", R"([{"id":"a"}])", R"({"models":[{"id":"a"}]})", "not json", "",
                           // A key named twice, in the list or in a model, refuses the reply like every other.
                           R"({"data":[{"id":"a"}],"data":[{"id":"b"}]})", R"({"data":[{"id":"a","id":"b"}]})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(parse_discovered_models(body), std::nullopt);
  }
}

TEST(CatalogPairs, AddressAndModelInListOrder) {
  std::vector<CustomEndpointRow> rows = {{"https://b", "mb", "B", 1}, {"https://a", "ma", std::nullopt, 2}};
  EXPECT_THAT(custom_endpoints_for_catalog(rows), ElementsAre(std::pair<std::string, std::string>{"https://b", "mb"},
                                                              std::pair<std::string, std::string>{"https://a", "ma"}));
}

// The four commands in a running shell with the services set-up registers: the database, the key store, the
// run's trust and the runtime.
class EndpointCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream closes at the end of this statement, so the certificate is completely
    // on disk before the shell starts and is given its path.
    std::ofstream(tmp_.root() / "ca.pem") << pki_.ca_pem;
    shell_ = std::make_unique<ipc::test::RunningShell>(
        std::make_shared<const ipc::CommandTable>(ipc::standard_command_table()), runtime_,
        [this](const platform::AppHandle& app) {
          // Built from the same tmp_.db() that created_at reads, so rows changed with tmp_.exec
          // are what the commands see.
          app.manage(std::make_shared<db::Db>(tmp_.db()));
          app.manage(keys_);
          app.manage(runtime_);
          // Leaving this registration out is the only difference between the trusted and the
          // untrusted fixture.
          if (trusted_) app.manage(std::make_shared<net::RunTrust>(net::RunTrust{(tmp_.root() / "ca.pem").string()}));
          app.add_event_sink([this](std::string_view name, const Json& payload) {
            // Commands run on a runtime with threads of its own, so the list is locked here as
            // well as where the test takes it.
            std::lock_guard lock(mutex_);
            events_.push_back(std::string(name) + " " + payload.dump());
          });
        });
  }
  // The sink holds a pointer to this fixture. Members are destroyed in reverse order, which would
  // end events_ and mutex_ before shell_, so the shell is dropped here while both still exist.
  void TearDown() override { shell_.reset(); }

  // Moves the list out and leaves an empty one, under the lock. Calling it and ignoring the result
  // discards the events of a test's preparation.
  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  CommandResult call(std::string command, Json args = Json::object()) {
    return shell_->call(std::move(command), std::move(args));
  }
  // A label or key left out is sent as JSON null, not as a missing argument; a test that needs the
  // argument to be missing uses call directly.
  CommandResult save(std::string url, std::string model, Json label = nullptr, Json key = nullptr) {
    return call("custom_endpoints_save", {{"url", url}, {"modelId", model}, {"label", label}, {"apiKey", key}});
  }
  // value() throws when the command replied an error, so a failed list ends the test instead of
  // passing for an empty one.
  Json list() { return call("custom_endpoints_list").value(); }
  KeyRead stored_key(const std::string& url) { return memory_->get(kByokService, "custom:" + url); }
  // The list command's reply has no time in it, so the row is read from the database. A missing
  // row records a failure and returns -1, which matches none of the times the tests set.
  int64_t created_at(const std::string& url) {
    auto rows = list_custom_endpoints(tmp_.db()).value();
    for (const auto& r : rows)
      if (r.url == url) return r.created_at;
    ADD_FAILURE() << "no row " << url;
    return -1;
  }
  // Passing pki_ makes the server speak HTTPS with a certificate from the authority written to
  // ca.pem. A server made without it answers plain HTTP.
  std::unique_ptr<TestHttpServer> peer(HttpAnswer answer) { return std::make_unique<TestHttpServer>(answer, &pki_); }
  CommandResult discover(const std::string& url, Json key = nullptr) {
    return call("custom_endpoints_discover", {{"url", url}, {"apiKey", key}});
  }

  // Read once, in SetUp. A change in a test body comes too late to have an effect.
  bool trusted_ = true;
  test::TempDb tmp_;
  stt::test_support::TestPki pki_ = stt::test_support::make_test_pki();
  std::shared_ptr<platform::MemoryCredentialStore> memory_ = std::make_shared<platform::MemoryCredentialStore>();
  // Wraps memory_ and must therefore be declared after it. The commands write through this object
  // while the tests read, and inject failures, through memory_.
  std::shared_ptr<KeychainStore> keys_ = std::make_shared<KeychainStore>(memory_);
  std::shared_ptr<runtime::Runtime> runtime_ =
      std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  std::unique_ptr<ipc::test::RunningShell> shell_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(EndpointCommands, ASecondSaveOfTheSameEndpointKeepsItsTimeAndPlace) {
  EXPECT_EQ(save(" https://h/v1/ ", " m1 ", " L "), custom_endpoints_ok("https://h"));
  // The times are set by hand because two saves could fall on the same clock value. With 10 and 20
  // the order is certain, and a later save that wrote a fresh time would show up in the check for
  // 10.
  tmp_.exec("UPDATE custom_endpoints SET created_at = 10 WHERE url = 'https://h'");
  EXPECT_EQ(save("https://other.example", "mo"), custom_endpoints_ok("https://other.example"));
  tmp_.exec("UPDATE custom_endpoints SET created_at = 20 WHERE url = 'https://other.example'");
  EXPECT_EQ(save("https://h", "m2"), custom_endpoints_ok("https://h"));

  EXPECT_EQ(list().dump(), R"([{"url":"https://h","model_id":"m2","label":null},)"
                           R"({"url":"https://other.example","model_id":"mo","label":null}])");
  EXPECT_EQ(created_at("https://h"), 10);
  EXPECT_THAT(take_events(), ElementsAre(kChanged, kChanged, kChanged));
  // Model and label are stored as received.
  EXPECT_EQ(save("https://h/", " m1 ", " L "), custom_endpoints_ok("https://h"));
  EXPECT_EQ(list()[0].dump(), R"({"url":"https://h","model_id":" m1 ","label":" L "})");
}

// A key is sent along so that a save storing it before checking the address would be caught.
TEST_F(EndpointCommands, RefusedAddressesWriteNothing) {
  for (const char* url : {"http://h", "not a url", "https://", "https://u:p@h"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(save(url, "m", nullptr, "sk-x"), custom_endpoints_error_json(kEndpointUrlRefused));
    // The key is looked up under the normalized address, where a save that went wrong would have
    // put it.
    EXPECT_EQ(stored_key(normalize_endpoint_url(url)), absent());
  }
  EXPECT_EQ(list(), Json::array());
  EXPECT_THAT(take_events(), IsEmpty());
}

TEST_F(EndpointCommands, ANullOrBlankKeyLeavesTheStoredKey) {
  // The key loses its blanks, unlike model and label, and it is filed under the shortened address
  // although "/v1" was typed.
  ASSERT_EQ(save("https://h/v1", "m", nullptr, " \tsk-1\n"), custom_endpoints_ok("https://h"));
  EXPECT_EQ(stored_key("https://h"), present("sk-1"));
  ASSERT_EQ(save("https://h", "m"), custom_endpoints_ok("https://h"));
  EXPECT_EQ(stored_key("https://h"), present("sk-1"));
  // The three bytes are the ideographic space, so this key is blank in the Unicode sense and
  // counts as not given.
  ASSERT_EQ(save("https://h", "m", nullptr, " \xE3\x80\x80 "), custom_endpoints_ok("https://h"));
  EXPECT_EQ(stored_key("https://h"), present("sk-1"));
  // Here modelId is the last argument: apiKey and label are missing altogether, which works like
  // null.
  ASSERT_EQ(call("custom_endpoints_save", {{"url", "https://h"}, {"modelId", "m"}}), custom_endpoints_ok("https://h"));
  EXPECT_EQ(stored_key("https://h"), present("sk-1"));
}

TEST_F(EndpointCommands, AKeyThatCannotBeStoredUndoesTheSave) {
  // A new endpoint is removed again.
  memory_->fail_with("Platform secure storage failure");
  EXPECT_EQ(save("https://new.example", "m", "N", "sk-1"),
            custom_endpoints_error_json("keyring: Platform secure storage failure"));
  memory_->fail_with(std::nullopt);
  EXPECT_EQ(list(), Json::array());

  // An existing one gets its model and label back, at its old time and place.
  ASSERT_EQ(save("https://h", "m1", "L1"), custom_endpoints_ok("https://h"));
  tmp_.exec("UPDATE custom_endpoints SET created_at = 10");
  ASSERT_EQ(save("https://z", "mz"), custom_endpoints_ok("https://z"));
  take_events();
  memory_->fail_with("Platform secure storage failure");
  // Both the model and the label differ from the stored ones, so the check for "m1" and "L1"
  // proves that both were put back.
  EXPECT_EQ(save("https://h/v1/", "m2", nullptr, "sk-2"),
            custom_endpoints_error_json("keyring: Platform secure storage failure"));
  memory_->fail_with(std::nullopt);
  EXPECT_EQ(list()[0].dump(), R"({"url":"https://h","model_id":"m1","label":"L1"})");
  EXPECT_EQ(created_at("https://h"), 10);
  EXPECT_EQ(stored_key("https://h"), absent());
  EXPECT_THAT(take_events(), IsEmpty());
}

TEST_F(EndpointCommands, DeleteRemovesTheEndpointAndItsKeys) {
  ASSERT_EQ(save("https://h", "m", nullptr, "sk-1"), custom_endpoints_ok("https://h"));
  // The key commands store a custom provider's key under the address exactly as it was sent.
  ASSERT_TRUE(memory_->set(kByokService, "custom:https://h/v1", "sk-typed"));
  ASSERT_EQ(save("https://keep", "m", nullptr, "sk-keep"), custom_endpoints_ok("https://keep"));
  take_events();

  EXPECT_EQ(call("custom_endpoints_delete", {{"url", "https://h/v1"}}), custom_endpoints_ok());
  EXPECT_EQ(list().dump(), R"([{"url":"https://keep","model_id":"m","label":null}])");
  EXPECT_EQ(stored_key("https://h"), absent());
  EXPECT_EQ(stored_key("https://h/v1"), absent());
  EXPECT_EQ(stored_key("https://keep"), present("sk-keep"));
  EXPECT_THAT(take_events(), ElementsAre(kChanged));

  // An address nobody saved: still success and an event, and a key left under it goes.
  ASSERT_TRUE(memory_->set(kByokService, "custom:https://gone", "sk-old"));
  EXPECT_EQ(call("custom_endpoints_delete", {{"url", " https://gone/ "}}), custom_endpoints_ok());
  EXPECT_EQ(stored_key("https://gone"), absent());
  EXPECT_THAT(take_events(), ElementsAre(kChanged));
}

// Endpoint and key stay together: after the failed delete both are still there, no event went out,
// and the page can try again.
TEST_F(EndpointCommands, AKeyThatCannotBeRemovedKeepsTheEndpoint) {
  ASSERT_EQ(save("https://h", "m", nullptr, "sk-1"), custom_endpoints_ok("https://h"));
  take_events();
  memory_->fail_with("Platform secure storage failure");
  EXPECT_EQ(call("custom_endpoints_delete", {{"url", "https://h"}}),
            custom_endpoints_error_json("keyring: Platform secure storage failure"));
  memory_->fail_with(std::nullopt);
  EXPECT_EQ(list().size(), 1u);
  EXPECT_EQ(stored_key("https://h"), present("sk-1"));
  EXPECT_THAT(take_events(), IsEmpty());
}

TEST_F(EndpointCommands, DatabaseFailures) {
  tmp_.exec("DROP TABLE custom_endpoints");
  audio::test::LogCapture log;
  // Reading hides the failure from the page, which gets an empty list while the log gets a
  // warning. Saving and deleting reply the database error instead, since a lost change must not
  // look like success.
  EXPECT_EQ(call("custom_endpoints_list"), custom_endpoints_ok(Json::array()));
  EXPECT_THAT(log.lines(),
              Contains("WARN nuvek_core::workflows::custom_endpoints: custom_endpoints_list: database read "
                       "failed: sqlite: no such table: custom_endpoints"));
  EXPECT_EQ(save("https://h", "m"), custom_endpoints_error_json("sqlite: no such table: custom_endpoints"));
  EXPECT_EQ(call("custom_endpoints_delete", {{"url", "https://h"}}),
            custom_endpoints_error_json("sqlite: no such table: custom_endpoints"));
  EXPECT_THAT(take_events(), IsEmpty());
}

TEST_F(EndpointCommands, DiscoveryRepliesTheModelIdsOfTheEndpoint) {
  auto server = peer(HttpAnswer{.body = R"({"data":[{"id":"a"},{"id":"a"},{"x":1}]})"});
  // A stored key is not used when none is given.
  ASSERT_EQ(save(server->base_url(), "m", nullptr, "sk-stored"), custom_endpoints_ok(server->base_url()));
  // "/v1/" is cut off before "/v1/models" is added, so the path does not end up with "/v1" twice.
  EXPECT_EQ(discover(" " + server->base_url() + "/v1/ "), custom_endpoints_ok(Json::array({"a", "a"})));
  EXPECT_EQ(discover(server->base_url(), " sk-typed\t"), custom_endpoints_ok(Json::array({"a", "a"})));
  auto seen = server->requests();
  // Two requests for two discoveries: the save before them did not contact the endpoint.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/models");
  EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
  EXPECT_EQ(seen[1].header("authorization"), "Bearer sk-typed");
}

TEST_F(EndpointCommands, DiscoveryFailuresAfterTheAddressCheckAreOneText) {
  // The 401 and 500 answers carry a valid list, so the status alone must refuse them. The last one
  // has status and list right, but its body breaks off.
  const std::vector<HttpAnswer> answers = {{.body = R"({"data":[{"name":"a"}]})"},
                                           {.body = R"({"data":[{"id":1}]})"},
                                           {.body = R"({"data":[]})"},
                                           {.body = "<html>", .content_type = "text/html"},
                                           {.status = 401, .body = R"({"data":[{"id":"a"}]})"},
                                           {.status = 500, .body = R"({"data":[{"id":"a"}]})"},
                                           {.body = R"({"data":[{"id":"a"}]})", .cut_body = true}};
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.body + " " + std::to_string(answer.status));
    auto server = peer(answer);
    EXPECT_EQ(discover(server->base_url(), "sk"), custom_endpoints_error_json(kDiscoveryFailed));
    // One request shows that the failure came from the answer, not from a check before sending,
    // and that nothing was tried again.
    EXPECT_EQ(server->requests().size(), 1u);
  }
}

TEST_F(EndpointCommands, DiscoveryNeverFollowsARedirect) {
  // The target would answer with a valid list, so a followed redirect would show as a success with
  // "elsewhere" and as a request here.
  auto target = peer(HttpAnswer{.body = R"({"data":[{"id":"elsewhere"}]})"});
  auto server =
      peer(HttpAnswer{.status = 302, .body = "", .headers = {{"Location", target->base_url() + "/v1/models"}}});
  EXPECT_EQ(discover(server->base_url()), custom_endpoints_error_json(kDiscoveryFailed));
  EXPECT_EQ(discover(server->base_url(), "sk"), custom_endpoints_error_json(kDiscoveryFailed));
  EXPECT_EQ(server->requests().size(), 2u);
  EXPECT_THAT(target->requests(), IsEmpty());
}

TEST_F(EndpointCommands, DiscoveryRefusesBeforeSending) {
  auto plain = std::make_unique<TestHttpServer>(HttpAnswer{.body = R"({"data":[{"id":"a"}]})"});
  EXPECT_EQ(discover(plain->base_url()), custom_endpoints_error_json(kEndpointUrlRefused));
  EXPECT_EQ(discover("https://u:p@" + plain->base_url().substr(7)), custom_endpoints_error_json(kEndpointUrlRefused));
  EXPECT_THAT(plain->requests(), IsEmpty());

  // A key that would break out of its header line.
  auto server = peer(HttpAnswer{.body = R"({"data":[{"id":"a"}]})"});
  // Trimming touches only the ends and leaves this line break in place. The address itself is
  // fine, so the reply is the discovery failure and not the address refusal.
  EXPECT_EQ(discover(server->base_url(), "sk-1\r\nx-injected: yes"), custom_endpoints_error_json(kDiscoveryFailed));
  EXPECT_THAT(server->requests(), IsEmpty());
}

TEST_F(EndpointCommands, DiscoveryEndsAtItsTimeLimit) {
  EXPECT_EQ(EndpointDiscovery{}.timeout, 5s);
  // Every limit ends the exchange the peer holds. A loaded machine may spend a short limit on the connection and
  // the handshake before the request is out, so longer ones follow until the peer has seen a request.
  for (auto limit : {200ms, 1000ms, 5000ms}) {
    auto server = peer(HttpAnswer{.body = R"({"data":[{"id":"a"}]})", .hold = true});
    // Called directly, because the arguments the page sends hold no time limit.
    EndpointDiscovery how{
        .blocking = runtime_->blocking_executor(), .ca_file = (tmp_.root() / "ca.pem").string(), .timeout = limit};
    auto ids = runtime_->block_on(custom_endpoints_discover(server->base_url(), std::nullopt, how));
    // Released only after the discovery has ended, so the result cannot come from a late answer.
    server->release();
    EXPECT_EQ(ids, std::unexpected(std::string(kDiscoveryFailed))) << "with a limit of " << limit.count() << " ms";
    ASSERT_LE(server->requests().size(), 1u);
    // The test is done once a limit ended an exchange whose request had arrived. With no request
    // seen, the next longer limit is tried.
    if (server->requests().size() == 1u) return;
  }
  ADD_FAILURE() << "no discovery request reached the held peer, even with a limit of 5 s";
}

// The same peer without the run's extra authority: its certificate is checked and refused.
class UntrustedEndpointCommands : public EndpointCommands {
 protected:
  // A constructor runs before SetUp, which reads the flag.
  UntrustedEndpointCommands() { trusted_ = false; }
};

TEST_F(UntrustedEndpointCommands, APeerTheRunDoesNotTrustIsRefused) {
  auto server = peer(HttpAnswer{.body = R"({"data":[{"id":"a"}]})"});
  EXPECT_EQ(discover(server->base_url()), custom_endpoints_error_json(kDiscoveryFailed));
  // The handshake fails before any HTTP is sent, so the peer records no request.
  EXPECT_THAT(server->requests(), IsEmpty());
}

}  // namespace
}  // namespace nuvek::workflows
