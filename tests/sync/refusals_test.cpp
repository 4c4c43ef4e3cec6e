// What the service refuses never sweeps the outbox: the dictionary commands and the pull loop, on a clock the test
// moves, against a service that records every account's events and refuses pushes as a test tells it.
#include "synced_commands.hpp"

namespace nuvek::sync::test {
namespace {

class Refusals : public AccountRows {
 protected:
  void SetUp() override {
    AccountRows::SetUp();
    sign_in_as(std::string(kAda));
    start(service_.base_url());
  }
  // Every push to the dictionary's log gets this answer; pulls are answered by the log.
  void answer_pushes(int status, std::string body) {
    service_.refuse([status, body](const api::test::Seen& seen, const api::Json&) -> std::optional<Answer> {
      if (seen.method == "POST" && seen.target == kDictEventsPath) return Answer{status, body, "text/html"};
      return std::nullopt;
    });
  }
  std::vector<std::string> refusals() const { return column(db_, "SELECT refusal FROM sync_outbox ORDER BY seq"); }
  // A minute of the pull loop; the POSTs it made.
  size_t cycle() {
    const size_t before = dictionary_requests("POST");
    minute();
    return dictionary_requests("POST") - before;
  }
};

// An address that refuses every push alike (a proxy's 403) after a time of 503s: the queue stays whole for as
// long as it lasts, costs a request a cycle, and arrives whole and in order once the service takes pushes again.
TEST_F(Refusals, ChangesQueuedWhileEveryPushIsRefusedArriveInOrderWhenTheServiceTakesThemAgain) {
  answer_pushes(503, "busy");
  std::vector<std::string> ids;
  for (const char* word : {"one", "two", "three"}) ids.push_back(add(word));
  EXPECT_EQ(queued(), std::vector<std::string>(3, "0 api: status 503: busy"));

  start_loop();
  const std::string forbidden = "<html><body><h1>403 Forbidden</h1></body></html>";
  answer_pushes(403, forbidden);
  // Narrowed down to each event, each refused alike: the flush ends with the queue whole.
  EXPECT_EQ(cycle(), 5u) << "the three, the first two, then each alone";
  EXPECT_EQ(refusals(), std::vector<std::string>(3, "1"));
  for (int minutes = 0; minutes < 5; ++minutes) {
    if (minutes == 2) ids.push_back(add("four"));  // a change while everything is refused
    EXPECT_EQ(cycle(), 1u) << "only the first event waiting aside is tried while the service takes nothing";
  }
  EXPECT_EQ(queued(), std::vector<std::string>(4, "0 api: status 403: " + forbidden)) << "nothing counted";
  EXPECT_TRUE(recorded().empty());
  EXPECT_NE(logged_.find("dictionary_add sync push failed: api: status 403: " + forbidden), std::string::npos)
      << logged_;
  EXPECT_NE(logged_.find("dictionary sync_pull failed: api: status 403: " + forbidden), std::string::npos);
  EXPECT_EQ(dictionary_requests("GET"), 6u) << "the refusals never stopped a pull";

  service_.refuse({});
  minute();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(recorded(), ids);
  ids.push_back(add("five"));
  EXPECT_EQ(recorded(), ids);
  EXPECT_EQ(logged_.find("dropped"), std::string::npos) << logged_;
}

// The service refuses any batch that holds one event (a firewall's rule against a "<script>"): the others reach it
// in seq order, and so do later changes; a later change of the same entry waits behind it, so the service never
// gets that entry's changes out of order. The refused event is kept until it has been refused on its own for a
// day of pull cycles, then dropped with a warning, and the change behind it goes.
TEST_F(Refusals, AnEventTheServiceRefusesWaitsAsideWhileTheOthersArriveInOrderUntilItsLimit) {
  answer_pushes(503, "busy");
  std::vector<std::string> ids;
  for (int i = 1; i <= 10; ++i) ids.push_back(add(i == 4 ? "<script>alert(4)</script>" : "word " + std::to_string(i)));
  const std::string fourth = column(db_, "SELECT seq FROM sync_outbox ORDER BY seq LIMIT 1 OFFSET 3")[0];
  const std::string invalid = R"({"error":{"code":"invalid_text"}})";
  service_.refuse([invalid](const api::test::Seen& seen, const api::Json& body) -> std::optional<Answer> {
    if (seen.method != "POST") return std::nullopt;
    for (const auto& e : body.at("events"))
      if (e.value("text", "").find("<script>") != std::string::npos) return Answer{422, invalid, "application/json"};
    return std::nullopt;
  });

  start_loop();
  logged_.clear();
  minute();
  std::vector<std::string> others = ids;
  others.erase(others.begin() + 3);
  EXPECT_EQ(recorded(), others);
  EXPECT_EQ(queued(), std::vector<std::string>{"1 api: status 422: " + invalid});
  EXPECT_EQ(refusals(), std::vector<std::string>{"2"}) << "refused while the others went: its own";
  EXPECT_NE(logged_.find("the service refused queued dictionary event " + fourth +
                         " on its own with status 422; it waits aside and the events behind it go on: api: status "
                         "422: " +
                         invalid),
            std::string::npos)
      << logged_;
  EXPECT_EQ(logged_.find("sync_pull failed"), std::string::npos) << "the cycle did what it could: " << logged_;

  others.push_back(add("eleventh"));
  EXPECT_EQ(recorded(), others) << "what comes later goes on";
  ok("dictionary_edit", {{"id", ids[3]}, {"text", "alert(4)"}, {"replacement", nullptr}});
  EXPECT_EQ(recorded(), others) << "the entry's edit waits behind its refused add";
  EXPECT_EQ(queued(), (std::vector<std::string>{"1 api: status 422: " + invalid, "0 -"}));
  EXPECT_EQ(cycle(), 1u);
  EXPECT_EQ(cycle(), 1u);
  EXPECT_EQ(queued(), (std::vector<std::string>{"3 api: status 422: " + invalid, "0 -"}))
      << "one count a pull cycle; the commands' flushes never count";

  // A day of pull cycles on, as the loop counts them.
  db::testing::exec(
      db_, "UPDATE sync_outbox SET attempts = " + std::to_string(kMaxOutboxAttempts - 1) + " WHERE seq = " + fourth);
  minute();
  EXPECT_NE(
      logged_.find("dropped queued dictionary event " + fourth +
                   " the service refused on its own with status 422 in 1440 pull cycles: api: status 422: " + invalid),
      std::string::npos)
      << logged_;
  EXPECT_EQ(queued(), std::vector<std::string>{"0 -"});
  minute();
  EXPECT_TRUE(queued().empty());
  others.push_back(ids[3]);
  EXPECT_EQ(recorded(), others);
  EXPECT_EQ(service_.live(std::string(kAda), "dictionary").at(ids[3]).at("text"), "alert(4)");
}

// A 404 to every push for an hour (a deployment) counts against nothing, not even an event one cycle short of its
// limit: the queue is whole afterwards, the pulls went on, and everything arrives once the address is back.
TEST_F(Refusals, AnHourOf404ToEveryPushDropsNothing) {
  const std::string missing = R"({"error":{"code":"not_found"}})";
  answer_pushes(404, missing);
  const std::vector<std::string> ids{add("one"), add("two")};
  EXPECT_NE(logged_.find("dictionary_add sync push failed: api: status 404: " + missing), std::string::npos) << logged_;
  // The first was refused for now for all but one cycle of a day before the address went.
  db::testing::exec(db_, "UPDATE sync_outbox SET attempts = " + std::to_string(kMaxOutboxAttempts - 1) +
                             " WHERE seq = (SELECT min(seq) FROM sync_outbox)");

  start_loop();
  for (int minutes = 0; minutes < 60; ++minutes) ASSERT_EQ(cycle(), 1u) << minutes;
  const std::string error = "api: status 404: " + missing;
  EXPECT_EQ(queued(), (std::vector<std::string>{std::to_string(kMaxOutboxAttempts - 1) + " " + error, "0 " + error}));
  EXPECT_EQ(refusals(), (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(dictionary_requests("GET"), 60u);
  EXPECT_EQ(logged_.find("dropped"), std::string::npos) << logged_;

  service_.refuse({});
  minute();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(recorded(), ids);
}

}  // namespace
}  // namespace nuvek::sync::test
