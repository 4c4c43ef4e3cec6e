// The queue of finished dictations and its upload: what a record looks like to the service, one request per
// cycle with everything queued, failed batches kept in order, and the 30-second loop run in virtual time.
#include "fixture.hpp"

#include "log/log.hpp"

#include <gtest/gtest.h>

namespace nuvek::api {
namespace {

using namespace std::chrono_literals;
using test::Account;
using test::Answer;
using test::ServiceTestServer;

// Everything but the id has a fixed default, so two records made with the same id dump to the same
// JSON and a test can rebuild the body it expects. The default duration is above zero because a
// record with zero is not queued.
SessionStat stat(std::string id, uint64_t words = 5, uint64_t duration_ms = 1500) {
  SessionStat s;
  s.client_id = std::move(id);
  s.word_count = words;
  s.duration_ms = duration_ms;
  s.recorded_at = "2026-12-16T03:04:05.25+00:00";
  return s;
}

// The client ids of each "sessions" array the service received, one list per request.
std::vector<std::vector<std::string>> batches(const ServiceTestServer& server) {
  // Parsing throws on a body that is not JSON or has no "sessions", so a malformed upload fails
  // the test instead of looking like an empty batch.
  std::vector<std::vector<std::string>> out;
  for (const auto& r : server.requests()) {
    auto body = Json::parse(r.body);
    std::vector<std::string> ids;
    for (const auto& s : body.at("sessions")) ids.push_back(s.at("client_id").get<std::string>());
    out.push_back(std::move(ids));
  }
  return out;
}

std::vector<std::string> ids(const std::vector<SessionStat>& stats) {
  std::vector<std::string> out;
  for (const auto& s : stats) out.push_back(s.client_id);
  return out;
}

using Batches = std::vector<std::vector<std::string>>;
using Ids = std::vector<std::string>;

class LogCapture : public ::testing::Test {
 protected:
  // Log lines from debug level up go into captured_, where the tests search for them.
  void SetUp() override {
    log::install_for_test(log::Options{.colour = false, .filter = log::Filter::with_default(log::Level::Debug)},
                          &captured_);
  }
  // Takes the pointer to captured_ away from the logger before the fixture, and the string with
  // it, is destroyed.
  void TearDown() override { log::install_for_test(log::Options{}); }
  std::string captured_;
};

class SessionRecords : public LogCapture {};

// An optional field that was never set is left out rather than written as null. Sending the plain
// and the full record in one request shows that this is decided for each record by itself.
TEST_F(SessionRecords, WriteOnlyTheFieldsTheyHoldInOrder) {
  SessionStat plain = stat("0b7c6a1e-3f0d-4c7e-9a53-1d2b9c8e4f60", 12, 3400);
  EXPECT_EQ(to_json(plain).dump(),
            R"({"client_id":"0b7c6a1e-3f0d-4c7e-9a53-1d2b9c8e4f60","word_count":12,"duration_ms":3400,)"
            R"("recorded_at":"2026-12-16T03:04:05.25+00:00"})");

  SessionStat full = plain;
  full.speech_duration_ms = 2048;
  full.provider = "cloud";
  full.speech_model = "m";
  full.cleanup_model = "c";
  full.transcription_ms = 10;
  full.cleanup_ms = 20;
  full.detected_language = "en";
  full.tone = "formal";
  EXPECT_EQ(session_stats_request({plain, full}).dump(),
            R"({"sessions":[{"client_id":"0b7c6a1e-3f0d-4c7e-9a53-1d2b9c8e4f60","word_count":12,"duration_ms":3400,)"
            R"("recorded_at":"2026-12-16T03:04:05.25+00:00"},)"
            R"({"client_id":"0b7c6a1e-3f0d-4c7e-9a53-1d2b9c8e4f60","word_count":12,"duration_ms":3400,)"
            R"("recorded_at":"2026-12-16T03:04:05.25+00:00","speech_duration_ms":2048,"provider":"cloud",)"
            R"("speech_model":"m","cleanup_model":"c","transcription_ms":10,"cleanup_ms":20,)"
            R"("detected_language":"en","tone":"formal"}]})");
}

TEST_F(SessionRecords, ARecordWithoutDurationIsDroppedWithAWarning) {
  StatsUploader uploader;
  // Zero and one are the two sides of the limit: 0 ms is dropped, 1 ms is kept. The uploader has
  // no client here, and recording works without one.
  uploader.record(stat("zero", 3, 0));
  uploader.record(stat("one", 3, 1));
  EXPECT_EQ(ids(uploader.queued()), Ids{"one"});
  EXPECT_NE(captured_.find("dropping session stat with non-positive duration"), std::string::npos) << captured_;
  EXPECT_NE(captured_.find("client_id=zero"), std::string::npos) << captured_;
  EXPECT_NE(captured_.find("duration_ms=0"), std::string::npos) << captured_;
  EXPECT_EQ(captured_.find("client_id=one"), std::string::npos) << captured_;
}

class Upload : public LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    account_.sign_in("tok-up");
  }
  // The client reads its token through the account's token source, so a later sign-in or sign-out
  // also reaches an uploader that already exists.
  std::shared_ptr<StatsUploader> uploader_for(const ServiceTestServer& server) {
    return std::make_shared<StatsUploader>(test::client_for(server.base_url(), account_, rt_));
  }
  // Runs one upload to its end on the calling thread. The value is the number of records sent.
  std::expected<size_t, StatsUploadError> push(StatsUploader& uploader) {
    return rt_.block_on(uploader.push_pending());
  }

  runtime::Runtime rt_{{.worker_threads = 2, .blocking_threads = 2}};
  Account account_;
};

TEST_F(Upload, EverythingQueuedGoesInOneRequestOldestFirst) {
  // The reply is neither JSON nor labelled as such, and the upload still has to succeed: the 200
  // is enough.
  ServiceTestServer server({{200, "not even json", "text/plain"}});
  auto uploader = uploader_for(server);

  auto none = push(*uploader);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(server.requests().empty()) << "an empty queue sends nothing";

  for (auto id : {"a", "b", "c"}) uploader->record(stat(id));
  auto sent = push(*uploader);
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(*sent, 3u);
  EXPECT_TRUE(uploader->queued().empty());
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method + " " + r.target, "POST /v1/stats/sessions");
  EXPECT_EQ(r.header("authorization"), "Bearer tok-up");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Comparing the whole body checks the order and the content of all three records at once.
  EXPECT_EQ(r.body, session_stats_request({stat("a"), stat("b"), stat("c")}).dump());
}

TEST_F(Upload, AFailedBatchGoesBackInFrontOfWhatArrivedMeanwhile) {
  ServiceTestServer server;
  // The uploader has to exist before the script is set, because the first answer's hook captures
  // it.
  auto uploader = uploader_for(server);
  // While the first request is out, the pipeline finishes another dictation.
  server.script(
      {{.status = 503, .body = "busy", .before_answer = [uploader] { uploader->record(stat("late")); }}, {200, "{}"}});
  uploader->record(stat("first"));
  uploader->record(stat("second"));

  // The push takes "first" and "second", the hook then queues "late", and only after that does the
  // 503 go out. The failed pair must therefore be put in front of a queue that is no longer empty;
  // appending it would give late, first, second.
  auto failed = push(*uploader);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "api: status 503: busy");
  EXPECT_EQ(ids(uploader->queued()), (Ids{"first", "second", "late"}));

  auto sent = push(*uploader);
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(*sent, 3u);
  EXPECT_EQ(batches(server), (Batches{{"first", "second"}, {"first", "second", "late"}}))
      << "a record is sent again with the same client id";
  EXPECT_TRUE(uploader->queued().empty());
}

TEST_F(Upload, EveryKindOfFailureKeepsTheRecords) {
  std::string closed_url;
  {
    // Destroyed at the end of the block, which leaves an address where nothing listens and the
    // connection itself fails.
    ServiceTestServer gone;
    closed_url = gone.base_url();
  }
  struct Case {
    std::string what;
    std::function<std::shared_ptr<StatsUploader>()> make;
    std::string error_prefix;
  };
  ServiceTestServer refusing({{401, ""}});
  // The order matters, because the cases share one account. The transport case needs the session
  // still in place, the 401 then clears it, and the third case fails for want of a session before
  // anything is sent.
  const std::vector<Case> cases = {
      {"transport", [&] { return std::make_shared<StatsUploader>(test::client_for(closed_url, account_, rt_)); },
       "api: http: "},
      {"401", [&] { return uploader_for(refusing); }, "api: unauthorized (401)"},
      {"signed out meanwhile", [&] { return uploader_for(refusing); }, "api: no auth session"},  // after the 401
      {"no client", [] { return std::make_shared<StatsUploader>(); }, "api: no auth session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto uploader = c.make();
    uploader->record(stat("x"));
    uploader->record(stat("y"));
    auto r = push(*uploader);
    ASSERT_FALSE(r);
    // Only the beginning is compared, since the text of a connection error depends on the
    // platform.
    EXPECT_TRUE(r.error().display().starts_with(c.error_prefix)) << r.error().display();
    EXPECT_EQ(ids(uploader->queued()), (Ids{"x", "y"}));
  }
  EXPECT_FALSE(account_.session.signed_in()) << "the 401 cleared the session";
  // One request for two cases: the upload after the 401 never reached the server.
  EXPECT_EQ(refusing.requests().size(), 1u);
}

TEST_F(Upload, ACancelledUploadKeepsItsRecords) {
  // The server never answers, so the upload is certain to be still under way when it is aborted.
  ServiceTestServer server({Answer{.hold = true}});
  auto uploader = uploader_for(server);
  uploader->record(stat("kept"));
  auto task = runtime::spawn(rt_.executor(), "push", [uploader]() -> asio::awaitable<void> {
    auto r = co_await uploader->push_pending();
    (void)r;
  });
  // Aborting sooner could hit the task before it had taken the record, and the test would then
  // pass without a request ever going out.
  ASSERT_TRUE(test::eventually([&] { return server.requests().size() == 1; }));
  EXPECT_TRUE(uploader->queued().empty()) << "taken while the request is out";
  task.abort();
  // The record is put back while the aborted task winds down, so the queue may be looked at only
  // after the join.
  task.blocking_join();
  EXPECT_EQ(ids(uploader->queued()), Ids{"kept"});
}

// The loop on the runtime, in virtual time. `cycle()` lets 30 s pass and waits until the loop has finished that
// cycle and sleeps again.
class UploadLoop : public Upload {
 protected:
  void run_loop(std::shared_ptr<StatsUploader> uploader) {
    uploader_ = std::move(uploader);
    loop_ = runtime::spawn(rt_.executor(), "stats-upload",
                           [tokens = account_.tokens, uploader = uploader_, clock = clock_]() {
                             return stats_sessions_push_loop(tokens, uploader, clock);
                           });
    // Time may be advanced only once the loop sleeps. A sleep begun after the advance would count
    // its 30 s from the later time, and the cycle would not come.
    ASSERT_TRUE(test::eventually([&] { return clock_->sleepers() == 1; }));
  }
  void cycle() {
    clock_->advance(kStatsPushInterval);
    ASSERT_TRUE(test::eventually([&] { return clock_->sleepers() == 1; })) << "the loop sleeps again";
  }
  void TearDown() override {
    // The uploader doubles as the sign that a loop was started. The loop must have ended before
    // the base class takes the log capture away, because it writes log lines of its own.
    if (uploader_) {
      loop_.abort();
      loop_.blocking_join();
    }
    Upload::TearDown();
  }

  std::shared_ptr<runtime::ManualClock> clock_ = runtime::ManualClock::create();
  std::shared_ptr<StatsUploader> uploader_;
  runtime::TaskHandle loop_;
};

TEST_F(UploadLoop, EachCycleSendsWhatWasQueuedSinceTheLast) {
  ServiceTestServer server({{204, ""}});
  run_loop(uploader_for(server));

  cycle();
  EXPECT_TRUE(server.requests().empty()) << "an empty queue sends nothing";
  // A cycle with nothing to send leaves no log line either, so an idle program does not fill its
  // log every 30 s.
  EXPECT_EQ(captured_.find("session stats"), std::string::npos) << captured_;

  for (auto id : {"a", "b", "c"}) uploader_->record(stat(id));
  // The interval is passed in two steps, 29 s and then 1 s, to show that the loop still sleeps
  // just before the limit and wakes exactly at it.
  clock_->advance(kStatsPushInterval - 1s);
  EXPECT_EQ(clock_->sleepers(), 1u);
  EXPECT_TRUE(server.requests().empty()) << "not before 30 s";
  clock_->advance(1s);
  // An empty queue alone would not do, since the records leave it as soon as the request starts.
  // Only when the loop sleeps again is the reply in and the line about the 3 records logged.
  ASSERT_TRUE(test::eventually([&] { return clock_->sleepers() == 1 && uploader_->queued().empty(); }));
  EXPECT_EQ(batches(server), (Batches{{"a", "b", "c"}}));
  EXPECT_NE(captured_.find("flushed 3 session stats"), std::string::npos) << captured_;

  uploader_->record(stat("d"));
  cycle();
  // "d" goes alone: records that were accepted are not sent again.
  EXPECT_EQ(batches(server), (Batches{{"a", "b", "c"}, {"d"}}));
}

TEST_F(UploadLoop, RecordsWaitWhileSignedOutAndGoWithTheNextSession) {
  // Only two requests are expected. A cycle that sent something while signed out would use up the
  // 200 and show in the request count.
  ServiceTestServer server({{401, "expired"}, {200, "{}"}});
  run_loop(uploader_for(server));

  uploader_->record(stat("before-401"));
  cycle();
  EXPECT_EQ(batches(server), (Batches{{"before-401"}}));
  EXPECT_FALSE(account_.session.signed_in());
  EXPECT_NE(captured_.find("stats push_pending failed: api: unauthorized (401)"), std::string::npos) << captured_;
  // A refused upload does not end the loop; the record waits in the queue for a later cycle.
  EXPECT_EQ(ids(uploader_->queued()), Ids{"before-401"});

  // Signed out: cycles pass without a request; a record made meanwhile waits too.
  uploader_->record(stat("signed-out"));
  cycle();
  cycle();
  EXPECT_EQ(server.requests().size(), 1u);

  // An expired session counts as signed out as well.
  account_.sign_in("expired", -1s);
  // The session is set, but its expiry lies one second in the past, and the loop has to check that
  // before it sends.
  cycle();
  EXPECT_EQ(server.requests().size(), 1u);

  account_.sign_in("tok-again");
  cycle();
  // The record from before the 401 comes first again, ahead of the one made while signed out.
  EXPECT_EQ(batches(server), (Batches{{"before-401"}, {"before-401", "signed-out"}}));
  // The client was built under the first sign-in, so the new token shows that it is looked up for
  // the request and not kept from the start.
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer tok-again");
  EXPECT_TRUE(uploader_->queued().empty());
}

}  // namespace
}  // namespace nuvek::api
