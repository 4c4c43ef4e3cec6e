// The update run, the install and their status events, with a scripted updater and with the feed updater
// against a local feed and package server.
#include "ipc/commands/commands.hpp"
#include "http_test_server.hpp"
#include "support.hpp"

#include <fstream>
#include <sstream>

namespace nuvek::updater::test {
namespace {

// Drives update checks and installs in a headless application and compares the status events, the
// log and the held package with what each run should leave. A run reports checking, then upToDate,
// or available, perhaps downloading, and ready; a failure ends it with error. The downloaded
// package waits under a lock in the pending state, from where the install takes it, and the
// in_flight flag there admits one run at a time. Some tests script the updater, FeedRun uses the
// real one against a local server, and a few call it without an application. Promises hold a run
// at a known point where two overlap.
std::vector<UpdateStatusEvent> downloading(const std::string& version, std::initializer_list<int> percents) {
  std::vector<UpdateStatusEvent> out;
  for (int p : percents) out.push_back(status("downloading", version, static_cast<uint8_t>(p)));
  return out;
}

// Joins the lists in order. The parts are copied, since an initializer list gives access to
// constant elements only.
std::vector<UpdateStatusEvent> concat(std::initializer_list<std::vector<UpdateStatusEvent>> parts) {
  std::vector<UpdateStatusEvent> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Absent values are written as null, so a reader finds the same four keys in each phase. The
// dumped text is compared, not the parsed value, which is what makes the order count.
TEST(UpdateStatusEventWire, EveryKeyIsWrittenInOrder) {
  EXPECT_EQ(status("checking").to_json().dump(), R"({"phase":"checking","version":null,"percent":null,"error":null})");
  EXPECT_EQ(status("downloading", "3.0.1", 100).to_json().dump(),
            R"({"phase":"downloading","version":"3.0.1","percent":100,"error":null})");
  EXPECT_EQ(status("error", std::nullopt, std::nullopt, "boom").to_json().dump(),
            R"({"phase":"error","version":null,"percent":null,"error":"boom"})");
}

TEST(UpdateStatusEventWire, TypeCatalogueEntry) {
  boundary::TypeCatalogue catalogue;
  auto ref = boundary::describe<UpdateStatusEvent>(catalogue);
  ASSERT_TRUE(ref.is_reference());
  const auto* entry = catalogue.find("nuvek_core::updater::UpdateStatusEvent");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "UpdateStatusEvent");
  EXPECT_EQ(entry->module_path, "nuvek_core::updater");
  // The documentation is kept letter for letter, with the space that follows the comment signs and
  // the line break, so rewording the type's comment changes this entry.
  EXPECT_EQ(entry->documentation,
            " Frontend-facing updater status. Mirrors the `ModelDownloadProgressEvent`\n typed-event pattern.");
  const auto& fields = std::get<boundary::TypeDescription::Record>((*entry->definition)->kind).fields.named;
  // The size is asserted, not just expected, because the fields are read by index below.
  ASSERT_EQ(fields.size(), 4u);
  std::vector<std::string> names;
  for (const auto& [name, f] : fields) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"phase", "version", "percent", "error"}));
  EXPECT_EQ(
      fields[0].second.documentation,
      " \"checking\" | \"upToDate\" | \"available\" | \"downloading\" | \"ready\"\n | \"installing\" | \"error\"");
  EXPECT_EQ(fields[2].second.documentation, " 0..=100 download progress, only meaningful while \"downloading\".");
  EXPECT_EQ(**fields[2].second.type, boundary::optional_of(boundary::primitive(boundary::PrimitiveKind::U8)));
  EXPECT_TRUE(fields[3].second.documentation.empty());
}

// One scripted run and what it must leave behind. A package is held exactly in the cases that end
// in ready.
struct SequenceCase {
  const char* name;
  std::function<void(Script&)> script;
  std::vector<UpdateStatusEvent> expected;
  std::string log_line;  // expected in the log
  bool holds_package;
};

TEST(RunUpdateCheck, StatusSequences) {
  // The error event names a version just when the feed had already offered one: the first two
  // failures carry null, the failed download carries 3.0.1. A script that changes nothing stands
  // for a check that finds no update.
  const std::vector<SequenceCase> cases = {
      {"updater cannot be obtained",
       [](Script& s) { s.obtain_error = "fake: no plug-in"; },
       {status("checking"), status("error", std::nullopt, std::nullopt, "fake: no plug-in")},
       "WARN nuvek_core::updater: updater plugin not available: fake: no plug-in",
       false},
      {"check fails",
       [](Script& s) { s.check_result = std::unexpected(std::string("fake: feed down")); },
       {status("checking"), status("error", std::nullopt, std::nullopt, "fake: feed down")},
       "WARN nuvek_core::updater: updater check failed: fake: feed down",
       false},
      {"no update",
       [](Script&) {},
       {status("checking"), status("upToDate")},
       "DEBUG nuvek_core::updater: no update available",
       false},
      {"update downloaded",
       [](Script& s) {
         s.check_result = offered("3.0.1");
         // The sums 50, 100 and 200 of 200 make the 25, 50 and 100 percent expected below.
         s.chunks = {50, 50, 100};
         s.total = 200;
       },
       concat({{status("checking"), status("available", "3.0.1")},
               downloading("3.0.1", {25, 50, 100}),
               {status("ready", "3.0.1")}}),
       "INFO nuvek_core::updater: update available: 3.0.0-dev.6 -> 3.0.1", true},
      {"download without a usable total",
       [](Script& s) {
         s.check_result = offered("3.0.1");
         // The total is left unset, so no percent can be worked out and the run goes from
         // available straight to ready.
         s.chunks = {100, 100};
       },
       {status("checking"), status("available", "3.0.1"), status("ready", "3.0.1")},
       "update available",
       true},
      {"download fails",
       [](Script& s) {
         s.check_result = offered("3.0.1");
         // 10 of 100 bytes arrive and are reported before the failure; what was received so far
         // must not end up as a held package.
         s.chunks = {10};
         s.total = 100;
         s.download_error = "fake: connection reset";
       },
       concat({{status("checking"), status("available", "3.0.1")},
               downloading("3.0.1", {10}),
               {status("error", "3.0.1", std::nullopt, "fake: connection reset")}}),
       "WARN nuvek_core::updater: update download failed: fake: connection reset", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture begins before the host is built, and each case gets a new host, so neither
    // events nor a held package carry over.
    LogCapture logs;
    AppHost host;
    auto script = std::make_shared<Script>();
    c.script(*script);
    host.app().manage<platform::UpdaterPlugin>(std::make_shared<ScriptedPlugin>(script));
    host.check();
    EXPECT_EQ(host.statuses(), c.expected);
    EXPECT_NE(logs.text().find(c.log_line), std::string::npos) << logs.text();
    EXPECT_EQ(host.held().has_value(), c.holds_package);
    // The flag has to be cleared on the failing paths too; left set, it would turn later checks
    // away as already in flight.
    EXPECT_FALSE(host.pending()->in_flight.load());
  }
}

TEST(RunUpdateCheck, WithoutAConfiguredFeedTheUpdaterCannotBeObtained) {
  LogCapture logs;
  AppHost host;
  host.check();
  EXPECT_EQ(host.statuses(), (std::vector{status("checking"), status("error", std::nullopt, std::nullopt,
                                                                     "updater: no update feed configured")}));
  // The error text is passed on whole and brings its own "updater: " prefix, which is why the word
  // appears twice in the line.
  EXPECT_NE(logs.text().find("updater plugin not available: updater: no update feed configured"), std::string::npos);
}

TEST(RunUpdateCheck, ARunInFlightMakesOthersReturnAtOnce) {
  LogCapture logs;
  AppHost host;
  auto script = std::make_shared<Script>();
  std::promise<void> gate;
  // A shared future lets the scripted check wait here for as long as the test needs.
  script->check_gate = gate.get_future().share();
  host.app().manage<platform::UpdaterPlugin>(std::make_shared<ScriptedPlugin>(script));

  // check() returns when its run has ended, so the run that is to be held needs a thread of its
  // own.
  auto first = std::async(std::launch::async, [&] { host.check(); });
  // The counter shows that the first run has reached the updater's check; without this wait the
  // second call might come first and be the one that is held.
  ASSERT_TRUE(eventually([&] { return script->checks.load() == 1; }));
  host.check();  // returns while the first run waits in its check
  // A skipped run sends nothing, not even a second checking.
  EXPECT_EQ(host.statuses(), std::vector{status("checking")});
  EXPECT_NE(logs.text().find("DEBUG nuvek_core::updater: updater: check already in flight, skipping"),
            std::string::npos);
  EXPECT_TRUE(host.pending()->in_flight.load());

  gate.set_value();
  first.get();
  EXPECT_EQ(host.statuses(), (std::vector{status("checking"), status("upToDate")}));
  EXPECT_FALSE(host.pending()->in_flight.load());

  host.check();  // the next trigger runs normally
  // Two, not three: the skipped call never reached the updater.
  EXPECT_EQ(script->checks.load(), 2);
}

TEST(RunUpdateCheck, StoringWaitsWhileTheLockIsHeld) {
  AppHost host;
  auto script = std::make_shared<Script>();
  script->check_result = offered("3.0.1");
  // Without a total there are no downloading events, so exactly two events come before the package
  // is stored, which the wait below relies on.
  script->chunks = {10};
  host.app().manage<platform::UpdaterPlugin>(std::make_shared<ScriptedPlugin>(script));

  auto guard = host.pending()->downloaded.try_lock();  // as an install would hold it
  ASSERT_TRUE(guard);
  auto run = std::async(std::launch::async, [&] { host.check(); });
  ASSERT_TRUE(eventually([&] { return host.statuses().size() == 2; }));  // checking, available
  // The pause gives a run that ignored the lock time to send ready, which the next line would then
  // catch.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(host.statuses().size(), 2u);  // no "ready" while the lock is held
  // The guard gives access to the stored package, which is still empty.
  EXPECT_FALSE(**guard);
  // The lock must be let go before run.get(), because the run cannot end without storing its
  // package.
  guard.reset();
  run.get();
  EXPECT_EQ(host.statuses().back(), status("ready", "3.0.1"));
  EXPECT_EQ(host.held()->first, "3.0.1");
}

// The feed updater of this machine, end to end against the local server.
class FeedRun : public ::testing::Test {
 protected:
  // The server and the key come before the host, whose plug-in settings are built from the
  // server's address and the public key.
  FeedServer server;
  SigningKey key;
  std::unique_ptr<AppHost> host;
  void SetUp() override { host = std::make_unique<AppHost>(plugins_for(server, key)); }
  // Puts a package and a feed entry for it on the server. The signature is made over the given
  // bytes unless the caller passes another, which is how the cases with a wrong one are set up.
  void offer(std::string_view version, const std::vector<uint8_t>& bytes, PackageMode mode = PackageMode::WithLength,
             std::optional<std::string> signature = std::nullopt) {
    server.set_package(bytes, mode);
    server.set_feed(200, feed_offer(version, server.url("/pkg"), signature.value_or(key.sign_b64(bytes))).dump());
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& s : host->statuses()) out.push_back(s.phase);
    return out;
  }
};

TEST_F(FeedRun, ADownloadWithALengthReportsRisingPercentsAndHoldsTheVerifiedPackage) {
  auto bytes = package_bytes(300'000);
  offer("3.0.1", bytes);
  host->check();
  auto statuses = host->statuses();
  // At least one downloading event must lie between the first two events and ready. How many come
  // depends on how the body is split on its way, so no exact list is expected.
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(statuses.front(), status("checking"));
  EXPECT_EQ(statuses[1], status("available", "3.0.1"));
  EXPECT_EQ(statuses.back(), status("ready", "3.0.1"));
  int last = 0;
  // Written as i + 1 < size to leave out the final ready without subtracting from an unsigned
  // size.
  for (size_t i = 2; i + 1 < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i].phase, "downloading");
    EXPECT_EQ(statuses[i].version, "3.0.1");
    ASSERT_TRUE(statuses[i].percent);
    // Strictly greater, so neither a repeated value nor a step back would pass, and 0 is ruled out
    // as well.
    EXPECT_GT(*statuses[i].percent, last);
    last = *statuses[i].percent;
  }
  EXPECT_EQ(last, 100);
  ASSERT_TRUE(host->held());
  EXPECT_EQ(host->held()->second, bytes);

  auto queries = server.feed_queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].find("current_version")->second, kRunningVersion);
  // The values depend on the machine, so just the presence of each, once, is checked.
  EXPECT_EQ(queries[0].count("target"), 1u);
  EXPECT_EQ(queries[0].count("arch"), 1u);
}

TEST_F(FeedRun, AResponseWithoutContentLengthSendsNoProgress) {
  auto bytes = package_bytes(50'000);
  // A chunked response names no length, so the rule has no total to work with although the package
  // arrives whole.
  offer("3.0.1", bytes, PackageMode::Chunked);
  host->check();
  EXPECT_EQ(host->statuses(),
            (std::vector{status("checking"), status("available", "3.0.1"), status("ready", "3.0.1")}));
  EXPECT_EQ(host->held()->second, bytes);
}

TEST_F(FeedRun, NoUpdateWhenTheFeedHasNothingNewer) {
  // Two ways to say there is nothing newer: status 204 with no body, and a well-formed offer of
  // the version that is already running.
  for (auto [code, body] : std::vector<std::pair<int, std::string>>{
           {204, ""}, {200, feed_offer(kRunningVersion, server.url("/pkg"), "c2ln").dump()}}) {
    host->clear();
    server.set_feed(code, body);
    host->check();
    EXPECT_EQ(host->statuses(), (std::vector{status("checking"), status("upToDate")})) << code;
  }
}

TEST_F(FeedRun, FailuresEndWithOneErrorAndKeepTheHeldPackage) {
  auto good = package_bytes(2'000, 7);
  offer("3.0.1", good);
  host->check();
  ASSERT_EQ(host->statuses().back(), status("ready", "3.0.1"));

  // Another seed gives other bytes, so a held package replaced by mistake would show in the
  // comparison below.
  auto other = package_bytes(2'000, 9);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> version;  // on the error
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"bad signature", [&] { offer("3.0.2", other, PackageMode::WithLength, key.sign_b64(good)); }, "3.0.2",
       "updater: package signature verification failed"},
      {"signed by another key",
       [&] {
         SigningKey stranger;
         offer("3.0.2", other, PackageMode::WithLength, stranger.sign_b64(other));
       },
       "3.0.2", "updater: package signature verification failed"},
      {"package missing", [&] { offer("3.0.2", other, PackageMode::NotFound); }, "3.0.2",
       "updater: download answered status 404"},
      {"body cut short", [&] { offer("3.0.2", other, PackageMode::Cut); }, "3.0.2", "updater: download failed: "},
      {"feed fails", [&] { server.set_feed(500, "{}"); }, std::nullopt, "updater: feed answered status 500"},
      {"feed answers nonsense", [&] { server.set_feed(200, "<html>"); }, std::nullopt,
       "updater: invalid feed answer: not JSON"},
  };
  // The cases share one host on purpose: the package held since the first check must outlast each
  // failure in turn.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host->clear();
    c.arrange();
    host->check();
    auto statuses = host->statuses();
    // A failing feed ends the run after checking and error; a failing download has available
    // before the error and may have percents too, so the length is left open.
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses.front(), status("checking"));
    const auto& last = statuses.back();
    EXPECT_EQ(last.phase, "error");
    EXPECT_EQ(last.version, c.version);
    ASSERT_TRUE(last.error);
    EXPECT_TRUE(last.error->starts_with(c.error_start)) << *last.error;
    // A failure may pass through several layers, yet it must be reported once.
    EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(), [](auto& s) { return s.phase == "error"; }), 1);
    ASSERT_TRUE(host->held());
    EXPECT_EQ(host->held()->first, "3.0.1");
    EXPECT_EQ(host->held()->second, good);
    EXPECT_FALSE(host->pending()->in_flight.load());
  }
}

// A feed may answer anything: a version of a megabyte, well formed, would travel whole into the log and into
// every status event of the run; one byte over what the installation takes in a file name would be announced and
// downloaded whole only to fail at the install. Either makes the answer unreadable, nothing is downloaded, and
// nothing of the run carries the version.
TEST_F(FeedRun, AVersionLongerThanTheInstallTakesIsAnUnreadableFeedAndNothingIsDownloaded) {
  const std::string error = "updater: invalid feed answer: a version longer than 64 bytes";
  auto bytes = package_bytes(1'000);
  server.set_package(bytes, PackageMode::WithLength);
  for (size_t length : {kMaxFeedVersionBytes + 1, size_t{1} << 20}) {
    SCOPED_TRACE(length);
    LogCapture logs;
    // The prefix takes 7 bytes and the rest fills up to the wanted length. 99.0.0 is newer than
    // the running version and well formed, so the length alone can be the reason for the refusal.
    const std::string version = "99.0.0-" + std::string(length - 7, 'a');
    ASSERT_EQ(version.size(), length);
    server.set_feed(200, feed_offer(version, server.url("/pkg"), key.sign_b64(bytes)).dump());
    host->clear();
    host->check();
    EXPECT_EQ(host->statuses(), (std::vector{status("checking"), status("error", std::nullopt, std::nullopt, error)}));
    EXPECT_NE(logs.text().find("WARN nuvek_core::updater: updater check failed: " + error), std::string::npos);
    // With a bound of 64 this is a row of 57 letters, which both versions contain. A copy cut down
    // to 64 bytes would hold it as well, so shortened traces are found too.
    const std::string carried(kMaxFeedVersionBytes - 7, 'a');
    for (const Json& event : host->raw_statuses())
      EXPECT_EQ(event.dump().find(carried), std::string::npos) << event.dump().substr(0, 300);
    EXPECT_EQ(logs.text().find(carried), std::string::npos) << logs.text().substr(0, 300);
    EXPECT_FALSE(host->held());
    // The package is there to be fetched, so zero requests show that the run stopped at the feed's
    // answer.
    EXPECT_EQ(server.package_requests(), 0u);
  }
  // A version of the bound's length is still one, and the installation takes it.
  const std::string longest = "99.0.0-" + std::string(kMaxFeedVersionBytes - 7, 'a');
  server.set_feed(200, feed_offer(longest, server.url("/pkg"), key.sign_b64(bytes)).dump());
  host->clear();
  host->check();
  EXPECT_EQ(host->statuses().back().phase, "ready");
  // The server counts over the whole test, so this one request also confirms that the refused
  // versions caused none.
  EXPECT_EQ(server.package_requests(), 1u);
  ASSERT_TRUE(host->held());
  EXPECT_EQ(host->held()->first, longest);
  // The version becomes part of the stored file's name, which is where a version accepted by the
  // feed but too long for the install would fail.
  ASSERT_TRUE(host->install());
  EXPECT_TRUE(
      std::filesystem::exists(host->app().paths().runtime_dir / "updates" / ("nuvek-update-" + longest + ".bin")));
}

// Redirects are followed, but only to https: a package moved to a plain http address is not fetched from there
// (an unfollowed redirect would end as "download answered status 302" instead).
TEST_F(FeedRun, ARedirectToPlainHttpIsRefused) {
  auto bytes = package_bytes(1'000);
  server.set_package(bytes, PackageMode::WithLength);
  // The first address is plain http on the loopback, which the address rule allows; it is the step
  // to the new address that must be refused.
  server.set_feed(200, feed_offer("3.0.1", server.url("/moved"), key.sign_b64(bytes)).dump());
  host->check();
  auto statuses = host->statuses();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[2].phase, "error");
  // Just the start is compared, because the reason that follows comes from the transfer itself.
  EXPECT_TRUE(statuses[2].error->starts_with("updater: download failed: ")) << *statuses[2].error;
  EXPECT_FALSE(host->held());
}

TEST_F(FeedRun, TlsPeersAreVerified) {
  // A server whose certificate no authority of this machine vouches for.
  auto pki = stt::test_support::make_test_pki();
  stt::test_support::TestHttpServer untrusted(stt::test_support::HttpAnswer{}, &pki);
  auto bytes = package_bytes(1'000);
  // The feed stays on plain loopback http, so the certificate is first met at the package. The
  // check has succeeded by then, and the error therefore carries the version.
  server.set_feed(200, feed_offer("3.0.1", untrusted.base_url() + "/pkg", key.sign_b64(bytes)).dump());
  host->check();
  auto statuses = host->statuses();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[2].phase, "error");
  EXPECT_EQ(statuses[2].version, "3.0.1");
  EXPECT_TRUE(statuses[2].error->starts_with("updater: download failed: ")) << *statuses[2].error;
  EXPECT_FALSE(host->held());

  // Now the feed itself sits behind that certificate: the run fails in its check, so it has two
  // events and the message speaks of the feed request.
  AppHost over_tls(Json{{"updater", {{"endpoints", {untrusted.base_url() + "/feed"}}, {"pubkey", key.public_b64()}}}});
  over_tls.check();
  auto feed_statuses = over_tls.statuses();
  ASSERT_EQ(feed_statuses.size(), 2u);
  EXPECT_EQ(feed_statuses[1].phase, "error");
  EXPECT_TRUE(feed_statuses[1].error->starts_with("updater: feed request failed: ")) << *feed_statuses[1].error;
}

TEST_F(FeedRun, ACheckAfterReadyDownloadsAgainAndReplacesThePackage) {
  auto first = package_bytes(1'000, 1);
  offer("3.0.1", first);
  host->check();
  auto second = package_bytes(1'000, 2);
  // The version is the same and just the bytes differ, so a run that skipped versions already held
  // would keep the first package.
  offer("3.0.1", second);
  host->clear();
  host->check();
  EXPECT_EQ(host->statuses().back(), status("ready", "3.0.1"));
  EXPECT_EQ(host->held()->second, second);
}

TEST_F(FeedRun, InstallStoresTheVerifiedPackageWithoutRunningIt) {
  auto bytes = package_bytes(4'000);
  offer("3.0.1", bytes);
  host->check();
  host->clear();
  ASSERT_TRUE(host->install());
  // A successful install sends no closing event; installing is the last one.
  EXPECT_EQ(host->statuses(), std::vector{status("installing", "3.0.1")});
  auto stored = host->app().paths().runtime_dir / "updates" / "nuvek-update-3.0.1.bin";
  std::ifstream in(stored, std::ios::binary);
  std::vector<uint8_t> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, bytes);
  // Without the owner's execute bit the stored package cannot be started by its path.
  EXPECT_EQ(std::filesystem::status(stored).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
  EXPECT_TRUE(host->held());  // installing keeps the package
}

TEST(FeedUpdaterInstall, RefusesBytesThatNoLongerVerifyAndUnsafeVersions) {
  TempDir dir;
  SigningKey key;
  // The updater is used on its own here, so its checks are shown to be part of install() itself
  // and not of the run that usually comes before.
  auto updater = make_feed_updater({{"https://h/feed"}, key.public_b64(), "passive"},
                                   FeedUpdaterContext{std::string(kRunningVersion), dir.path() / "updates", "", ""});
  ASSERT_TRUE(updater);
  auto bytes = package_bytes(100);
  auto d = offered("3.0.1");
  d.signature = key.sign_b64(bytes);
  // One byte differs from what was signed, as if the bytes had changed in memory after the
  // download.
  auto tampered = bytes;
  tampered[0] ^= 0xff;
  EXPECT_EQ((*updater)->install(d, tampered).error(), "updater: package signature verification failed");
  // Used in a path, this version would lead out of the updates folder. The bytes match the
  // signature again, so the name alone is the reason for the refusal.
  d.version = "../../evil";
  EXPECT_EQ((*updater)->install(d, bytes).error(), "updater: unusable version for a file name: \"../../evil\"");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "updates" / "nuvek-update-3.0.1.bin"));
}

// A package is held in memory until its signature is checked: the download stops at the announced length or the
// maximum, whichever is smaller, and a peer that sends on and on is cut off there.
TEST(FeedUpdaterDownload, StopsAtTheMaximumWhateverThePeerSends) {
  TempDir dir;
  SigningKey key;
  FeedServer server;
  FeedUpdaterContext context{std::string(kRunningVersion), dir.path() / "updates", "", ""};
  // A low maximum lets the test reach the bound with small packages; the messages below quote this
  // number.
  context.max_package_bytes = 100'000;
  // The feed address just has to pass the address rule: download() takes its address from the
  // descriptor, and no check is made here.
  auto updater = make_feed_updater({{"https://h/feed"}, key.public_b64(), "passive"}, context);
  ASSERT_TRUE(updater);
  struct Case {
    const char* name;
    size_t size;
    PackageMode mode;
    std::optional<std::string> error;  // none: the package is downloaded and verified
  };
  const std::vector<Case> cases = {
      {"exactly the maximum", 100'000, PackageMode::WithLength, std::nullopt},
      {"announced above the maximum", 100'001, PackageMode::WithLength, "updater: package larger than 100000 bytes"},
      {"no length, never ending", 4'096, PackageMode::Endless, "updater: package larger than 100000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = package_bytes(c.size);
    server.set_package(bytes, c.mode);
    auto d = offered("3.0.1");
    d.download_url = server.url("/pkg");
    // The signature fits the bytes in each case, so the size remains the one reason to refuse.
    d.signature = key.sign_b64(bytes);
    uint64_t received = 0;
    platform::DownloadProgress progress = [&](size_t chunk, std::optional<uint64_t>) { received += chunk; };
    auto got = (*updater)->download(d, progress);
    if (!c.error) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, bytes);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
      // Bytes beyond the maximum are not even reported as progress, so an endless body adds up to
      // 100,000 at most.
      EXPECT_LE(received, context.max_package_bytes);
    }
  }
}

TEST(UpdaterInstall, NothingDownloadedIsAnErrorWithoutStatus) {
  LogCapture logs;
  AppHost host;
  auto r = host.install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no downloaded update to install");
  EXPECT_TRUE(host.statuses().empty());
  // Asking for an install with nothing held leaves no line from the updater either; the caller
  // gets the error and that is all.
  EXPECT_EQ(logs.text().find("nuvek_core::updater"), std::string::npos);
}

TEST(UpdaterInstall, ARejectedInstallReportsAndCanBeRepeated) {
  LogCapture logs;
  AppHost host;
  auto script = std::make_shared<Script>();
  script->check_result = offered("3.0.1");
  script->chunks = {64};
  script->install_error = "fake: installer refused";
  host.app().manage<platform::UpdaterPlugin>(std::make_shared<ScriptedPlugin>(script));
  host.check();
  host.clear();

  // The second attempt runs without another check, so it can reach the installer only if the
  // refused install left the package held.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto r = host.install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "fake: installer refused");
  }
  auto once =
      std::vector{status("installing", "3.0.1"), status("error", "3.0.1", std::nullopt, "fake: installer refused")};
  EXPECT_EQ(host.statuses(), concat({once, once}));
  EXPECT_NE(logs.text().find("WARN nuvek_core::updater: update install failed: fake: installer refused"),
            std::string::npos);
  EXPECT_EQ(script->installs.load(), 2);
  // The list of installed packages is read under the script's lock.
  std::lock_guard lock(script->mutex);
  // One scripted chunk of 64 stands for 64 letters, and both attempts must hand over the full
  // package.
  EXPECT_EQ(script->installed[0], std::vector<uint8_t>(64, 'a'));
  EXPECT_EQ(script->installed[1], script->installed[0]);
  EXPECT_TRUE(host.held());
}

// The two commands through the program's command table.
class UpdaterCommands : public ::testing::Test {
 protected:
  AppHost host;
  std::shared_ptr<ipc::Dispatcher> dispatcher;
  void SetUp() override {
    auto table = std::make_shared<ipc::CommandTable>();
    ipc::bind_updater_commands(*table);
    dispatcher = std::make_shared<ipc::Dispatcher>(table, host.runtime());
  }
  // Sends one command and waits for its reply. The reply handler refers to the promise in this
  // frame, so the function must not return before the reply has come; answer.get() sees to that.
  ipc::CommandResult call(std::string name) {
    std::promise<ipc::CommandResult> reply;
    auto answer = reply.get_future();
    EXPECT_TRUE(dispatcher->dispatch(ipc::CommandRequest{
        name, Json::object(), "main", host.app(),
        ipc::CommandReply(name, [&reply](ipc::CommandResult r) { reply.set_value(std::move(r)); })}));
    return answer.get();
  }
};

TEST_F(UpdaterCommands, CheckRepliesNullWhateverHappenedAndInstallRepliesTheErrorText) {
  // No feed is configured, so this check fails, yet the command replies null: the failure travels
  // as a status event. The install differs and puts its error text in the reply.
  EXPECT_EQ(call("updater_check"), ipc::CommandResult(Json(nullptr)));
  EXPECT_EQ(host.statuses().back().phase, "error");
  EXPECT_EQ(call("updater_install"), ipc::CommandResult(std::unexpected(Json("no downloaded update to install"))));

  auto script = std::make_shared<Script>();
  script->check_result = offered("3.0.1");
  script->chunks = {8};
  // The host and the dispatcher stay the same as in the failed check above; the new plug-in is
  // picked up because a run asks for its updater when it starts.
  host.app().manage<platform::UpdaterPlugin>(std::make_shared<ScriptedPlugin>(script));
  EXPECT_EQ(call("updater_check"), ipc::CommandResult(Json(nullptr)));
  EXPECT_EQ(call("updater_install"), ipc::CommandResult(Json(nullptr)));
  EXPECT_EQ(host.statuses().back(), status("installing", "3.0.1"));
}

TEST_F(UpdaterCommands, ASecondCheckRepliesAtOnceWhileTheFirstRuns) {
  auto script = std::make_shared<Script>();
  std::promise<void> gate;
  script->check_gate = gate.get_future().share();
  host.app().manage<platform::UpdaterPlugin>(std::make_shared<ScriptedPlugin>(script));
  std::promise<ipc::CommandResult> first_reply;
  auto first = first_reply.get_future();
  ASSERT_TRUE(dispatcher->dispatch(ipc::CommandRequest{
      "updater_check", Json::object(), "main", host.app(),
      ipc::CommandReply("updater_check", [&](ipc::CommandResult r) { first_reply.set_value(std::move(r)); })}));
  // Dispatching returns before the run has begun, so the test waits until the first command is
  // inside the updater's check.
  ASSERT_TRUE(eventually([&] { return script->checks.load() == 1; }));
  EXPECT_EQ(call("updater_check"), ipc::CommandResult(Json(nullptr)));
  // A wait of zero asks without blocking: the second command has its answer while the first is
  // still open.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  gate.set_value();
  EXPECT_EQ(first.get(), ipc::CommandResult(Json(nullptr)));
  EXPECT_EQ(host.statuses(), (std::vector{status("checking"), status("upToDate")}));
}

// The feed updater of this machine, whose install, once it has verified and stored the package, waits for the
// test to let it end.
class HeldInstallPlugin final : public platform::UpdaterPlugin {
 public:
  HeldInstallPlugin(std::shared_ptr<platform::Updater> inner, std::shared_future<void> release)
      : updater_(std::make_shared<HeldInstall>(std::move(inner), std::move(release))) {}
  std::expected<std::shared_ptr<platform::Updater>, std::string> updater(const platform::AppHandle&) const override {
    return updater_;
  }
  std::shared_future<void> stored() const { return updater_->stored; }

 private:
  // Passes each call to the real updater and adds a stop at the end of install().
  struct HeldInstall final : platform::Updater {
    // Members are initialised in the order they are declared, so stored_promise must stay above
    // stored, whose future is taken from it.
    HeldInstall(std::shared_ptr<platform::Updater> i, std::shared_future<void> r)
        : inner(std::move(i)), release(std::move(r)), stored(stored_promise.get_future().share()) {}
    std::expected<std::optional<UpdateDescriptor>, std::string> check() override { return inner->check(); }
    std::expected<std::vector<uint8_t>, std::string> download(const UpdateDescriptor& d,
                                                              const platform::DownloadProgress& p) override {
      return inner->download(d, p);
    }
    std::expected<void, std::string> install(const UpdateDescriptor& d, std::vector<uint8_t> bytes) override {
      auto installed = inner->install(d, std::move(bytes));
      // Set after the real install has returned, whatever its result; the file itself is compared
      // at the end of the test. A promise can be set once, so one plug-in serves one install.
      stored_promise.set_value();
      release.wait();
      return installed;
    }
    std::shared_ptr<platform::Updater> inner;
    std::shared_future<void> release;
    std::promise<void> stored_promise;
    std::shared_future<void> stored;
  };
  std::shared_ptr<HeldInstall> updater_;
};

// The install verifies a package of 100 MiB again and writes it to disk; meanwhile the runtime's only worker
// answers another command. The install is held open until that answer has come, so the order is certain.
TEST(UpdaterInstall, ALargeInstallLeavesTheRuntimeFreeForOtherCommands) {
  FeedServer server;
  SigningKey key;
  // With a single worker, an install that ran on it would leave no thread to answer the second
  // command, and the wait below would run out.
  AppHost host(Json::object(), runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 4});
  auto feed = make_feed_updater({{server.url("/feed")}, key.public_b64(), "passive"},
                                FeedUpdaterContext{std::string(kRunningVersion), host.dir() / "updates", "", ""});
  ASSERT_TRUE(feed) << feed.error();
  std::promise<void> release;
  auto plugin = std::make_shared<HeldInstallPlugin>(*feed, release.get_future().share());
  // However the test ends, the held install is let go before the application ends.
  struct LetGo {
    std::promise<void>& release;
    bool done = false;
    void now() {
      // The exchange makes a second call do nothing. Setting the promise twice would throw, and
      // from the destructor that would end the program.
      if (!std::exchange(done, true)) release.set_value();
    }
    ~LetGo() { now(); }
  } let_go{release};
  host.app().manage<platform::UpdaterPlugin>(plugin);
  auto table = std::make_shared<ipc::CommandTable>();
  ipc::bind_updater_commands(*table);
  auto dispatcher = std::make_shared<ipc::Dispatcher>(table, host.runtime());
  auto dispatch = [&](std::string name) {
    // The promise is shared with the handler, because this function returns its future at once and
    // the reply comes later.
    auto reply = std::make_shared<std::promise<ipc::CommandResult>>();
    auto answer = reply->get_future();
    EXPECT_TRUE(dispatcher->dispatch(ipc::CommandRequest{
        name, Json::object(), "main", host.app(),
        ipc::CommandReply(name, [reply](ipc::CommandResult r) { reply->set_value(std::move(r)); })}));
    return answer;
  };
  // A bound for waits that end as soon as what they wait for happens; only a fault reaches it.
  constexpr auto kBound = std::chrono::seconds(120);

  const auto bytes = package_bytes(size_t{100} << 20);
  server.set_package(bytes);
  server.set_feed(200, feed_offer("3.0.1", server.url("/pkg"), key.sign_b64(bytes)).dump());
  ASSERT_EQ(dispatch("updater_check").get(), ipc::CommandResult(Json(nullptr)));
  ASSERT_EQ(host.statuses().back(), status("ready", "3.0.1"));
  // From here on the feed offers nothing, so the second check can end without a download. An
  // update offered again would have to wait for the lock before storing its package, and its
  // answer would hang on the install.
  server.set_feed(204, "");
  host.clear();

  auto installing = dispatch("updater_install");
  // The second command is sent after the package is on disk and while the install is still open,
  // so the two are certain to overlap.
  ASSERT_EQ(plugin->stored().wait_for(kBound), std::future_status::ready) << "the install never stored the package";
  auto checking = dispatch("updater_check");
  const bool answered = checking.wait_for(kBound) == std::future_status::ready;
  // Read before the install is let go; afterwards it could end at any moment and the answer would
  // prove nothing.
  const bool install_ended = installing.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  // Let go before the assertions, since installing.get() below would otherwise never return.
  let_go.now();
  ASSERT_TRUE(answered) << "the command waited for the install";
  EXPECT_FALSE(install_ended);
  EXPECT_EQ(checking.get(), ipc::CommandResult(Json(nullptr)));
  EXPECT_EQ(installing.get(), ipc::CommandResult(Json(nullptr)));
  // Installing comes first and the whole check follows, which is the overlap seen from the events.
  EXPECT_EQ(host.statuses(), (std::vector{status("installing", "3.0.1"), status("checking"), status("upToDate")}));

  auto stored = host.dir() / "updates" / "nuvek-update-3.0.1.bin";
  // The equal size makes sure that each read below fills its chunk.
  ASSERT_EQ(std::filesystem::file_size(stored), bytes.size());
  std::ifstream in(stored, std::ios::binary);
  // Read in pieces of 1 MiB, which divide the 100 MiB evenly, so that no second full copy is held
  // and a difference is placed to within one piece.
  std::vector<uint8_t> chunk(1 << 20);
  for (size_t done = 0; done < bytes.size(); done += chunk.size()) {
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    ASSERT_TRUE(std::equal(chunk.begin(), chunk.end(), bytes.begin() + static_cast<std::ptrdiff_t>(done)))
        << "the stored package differs after byte " << done;
  }
}

}  // namespace
}  // namespace nuvek::updater::test
