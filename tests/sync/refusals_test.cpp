// What the service refuses never sweeps the outbox: the dictionary commands and the pull loop, on a clock the test
// moves, against a service that records every account's events and refuses pushes as a test tells it.
#include "synced_commands.hpp"

#include <functional>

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
  // Pushes holding an event with any of `words` in its text, name or content get this answer; the others are
  // taken.
  void refuse_words(int status, std::string body, std::vector<std::string> words) {
    service_.refuse(
        [status, body, words](const api::test::Seen& seen, const nlohmann::json& json) -> std::optional<Answer> {
          if (seen.method != "POST" || !json.is_object() || !json.contains("events")) return std::nullopt;
          for (const auto& e : json.at("events"))
            for (const char* key : {"text", "name", "content"})
              for (const auto& word : words)
                if (e.contains(key) && e.at(key).get<std::string>().find(word) != std::string::npos)
                  return Answer{status, body, "application/json"};
          return std::nullopt;
        });
  }
  std::vector<std::string> refusals() const { return column(db_, "SELECT refusal FROM sync_outbox ORDER BY seq"); }
  // The entries the queued events change, oldest first.
  std::vector<std::string> queued_ids() const {
    return column(db_, "SELECT json_extract(body, '$.id') FROM sync_outbox ORDER BY seq");
  }
  std::string seq_of(const std::string& id) const {
    return column(db_, "SELECT seq FROM sync_outbox WHERE json_extract(body, '$.id') = '" + id + "'").at(0);
  }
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
  // The commands' flushes narrowed the batches the service failed on down to each event; each failed alike and
  // waits aside.
  EXPECT_EQ(refusals(), std::vector<std::string>(3, "1"));

  start_loop();
  const std::string forbidden = "<html><body><h1>403 Forbidden</h1></body></html>";
  answer_pushes(403, forbidden);
  for (int minutes = 0; minutes < 6; ++minutes) {
    if (minutes == 2) ids.push_back(add("four"));  // a change while everything is refused
    EXPECT_EQ(cycle(), 1u) << "only the first event waiting aside is tried while the service takes nothing";
  }
  EXPECT_EQ(column(db_, "SELECT attempts FROM sync_outbox"), std::vector<std::string>(4, "0")) << "nothing counted";
  EXPECT_EQ(queued().front(), "0 api: status 403: " + forbidden);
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

// The service refuses, or fails on, any batch that holds one event (a firewall's rule against a "<script>", a
// fault in its handling of one record): the others reach it in seq order, and so do later changes. The event at
// fault waits aside; its refusals count only in the pull cycles in which the service took other events, and once
// it has been refused in a day of those it is dropped with a warning that names it.
TEST_F(Refusals, AnEventTheServiceRefusesOrFailsOnWaitsAsideWhileTheOthersArriveInOrderUntilItsLimit) {
  struct Case {
    int status;
    std::string body;
  };
  start_loop();
  for (const Case& c : {Case{422, R"({"error":{"code":"invalid_text"}})"}, Case{500, "oops"}}) {
    SCOPED_TRACE(c.status);
    const std::string marker = "<script>" + std::to_string(c.status);
    answer_pushes(503, "busy");
    std::vector<std::string> ids;
    for (int i = 1; i <= 10; ++i) ids.push_back(add(i == 4 ? marker + "</script>" : "word " + std::to_string(i)));
    const std::string fourth = seq_of(ids[3]);
    refuse_words(c.status, c.body, {marker});
    const size_t before = recorded().size();
    const std::string error = "api: status " + std::to_string(c.status) + ": " + c.body;

    logged_.clear();
    minute();
    std::vector<std::string> others = ids;
    others.erase(others.begin() + 3);
    const auto all = recorded();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), others);
    EXPECT_EQ(queued(), std::vector<std::string>{"1 " + error}) << "refused while the others went: it counts";
    EXPECT_EQ(refusals(), std::vector<std::string>{"2"}) << "refused while the others went: its own";
    EXPECT_EQ(logged_.find("sync_pull failed"), std::string::npos) << "the cycle did what it could: " << logged_;

    EXPECT_EQ(cycle(), 1u) << "tried on its own";
    EXPECT_EQ(queued(), std::vector<std::string>{"1 " + error}) << "nothing else was taken: it does not count";
    add("eleventh");
    EXPECT_EQ(queued(), std::vector<std::string>{"1 " + error}) << "a command's flush never counts";
    enqueue(1);  // a change the cycle's flush sends, and the service takes
    minute();
    EXPECT_EQ(queued(), std::vector<std::string>{"2 " + error});

    // A day of such pull cycles on.
    db::testing::exec(
        db_, "UPDATE sync_outbox SET attempts = " + std::to_string(kMaxOutboxAttempts - 1) + " WHERE seq = " + fourth);
    enqueue(1);
    minute();
    EXPECT_NE(
        logged_.find("dropped queued dictionary event " + fourth + " the service refused on its own with status " +
                     std::to_string(c.status) + " in 1440 pull cycles: " + error),
        std::string::npos)
        << logged_;
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(service_.live(std::string(kAda), "dictionary").count(ids[3]), 0u);
    service_.refuse({});
  }
}

// Two events the service refused on their own, the second passed over while nothing was taken: once the service
// takes something in a flush, every event waiting aside is tried in that flush, and what it takes goes.
TEST_F(Refusals, EveryEventWaitingAsideIsTriedInTheFlushInWhichTheServiceTakesSomething) {
  const std::string invalid = R"({"error":{"code":"invalid_text"}})";
  refuse_words(422, invalid, {"bad1", "bad2"});
  const std::string bad1 = add("bad1");
  const std::string bad2 = add("bad2");
  EXPECT_EQ(refusals(), (std::vector<std::string>{"1", "1"}));
  start_loop();
  EXPECT_EQ(cycle(), 1u) << "while the service takes nothing, only the first event waiting aside is tried";

  refuse_words(422, invalid, {"bad1"});
  const size_t posts = dictionary_requests("POST");
  const std::string three = add("three");
  EXPECT_EQ(recorded(), (std::vector<std::string>{three, bad2})) << "the second and the new change, in one flush";
  EXPECT_EQ(dictionary_requests("POST") - posts, 3u) << "bad1 alone, the new change, then bad2";
  EXPECT_EQ(queued_ids(), std::vector<std::string>{bad1});
  EXPECT_EQ(refusals(), std::vector<std::string>{"2"});
  EXPECT_EQ(cycle(), 1u);
  EXPECT_EQ(queued(), std::vector<std::string>{"0 api: status 422: " + invalid}) << "nothing else taken, not counted";
}

// Queued events are whole states of their entry: a change of an entry with an event waiting aside offers the
// entry's latest state in its place, as the op the service needs (an add for an entry it never took; nothing for
// a delete of one), and nothing of the entry stays queued once the service took it. The service ends with the
// entry as the user last left it.
TEST_F(Refusals, AnEntrysLatestChangeTakesThePlaceOfItsRefusedOne) {
  using Step = std::function<void(const std::string& id)>;
  struct Case {
    const char* name;
    const char* collection;
    std::function<std::string()> create;
    Step refused;  // after a create the service took: a change of the entry it refuses
    Step fix;
    const char* field;                    // of the service's entry
    std::optional<std::string> expected;  // its value there; none: the service holds no such entry
    bool never_taken;                     // the service never got the entry before the fix
    bool queued_together = false;         // refused change and fix queued while the service answered 429
  };
  auto dictionary_add = [this](std::string text) { return [this, text] { return add(text); }; };
  auto dictionary_edit = [this](std::string text) {
    return [this, text](const std::string& id) {
      ok("dictionary_edit", {{"id", id}, {"text", text}, {"replacement", nullptr}});
    };
  };
  const Step dictionary_delete = [this](const std::string& id) { ok("dictionary_delete", {{"id", id}}); };
  auto snippet_add = [this](std::string content) {
    return [this, content] {
      return ok("snippets_add", {{"name", "sig"}, {"content", content}, {"localOnly", false}})
          .at("id")
          .get<std::string>();
    };
  };
  auto snippet_edit = [this](std::string content, bool local_only) {
    return [this, content, local_only](const std::string& id) {
      ok("snippets_edit", {{"id", id}, {"name", "sig"}, {"content", content}, {"localOnly", local_only}});
    };
  };
  const Step snippet_delete = [this](const std::string& id) {
    ok("snippets_delete", {{"id", id}, {"localOnly", false}});
  };
  const std::vector<Case> cases = {
      {"a word refused, then edited",
       "dictionary",
       dictionary_add("<bad> one"),
       {},
       dictionary_edit("one"),
       "text",
       "one",
       true},
      {"a word refused, then deleted",
       "dictionary",
       dictionary_add("<bad> two"),
       {},
       dictionary_delete,
       "text",
       std::nullopt,
       true},
      {"an edit refused, then edited again", "dictionary", dictionary_add("three"), dictionary_edit("<bad> 3"),
       dictionary_edit("mended"), "text", "mended", false},
      {"an edit refused, then deleted", "dictionary", dictionary_add("four"), dictionary_edit("<bad> 4"),
       dictionary_delete, "text", std::nullopt, false},
      {"a snippet refused, then edited",
       "snippets",
       snippet_add("<bad> regards"),
       {},
       snippet_edit("Best regards", false),
       "content",
       "Best regards",
       true},
      {"a snippet refused, then deleted",
       "snippets",
       snippet_add("<bad> regards"),
       {},
       snippet_delete,
       "content",
       std::nullopt,
       true},
      {"a snippet refused, then made local-only",
       "snippets",
       snippet_add("<bad> regards"),
       {},
       snippet_edit("Best regards", true),
       "content",
       std::nullopt,
       true},
      {"a word and its edit queued, then the word refused",
       "dictionary",
       dictionary_add("<bad> five"),
       {},
       dictionary_edit("five"),
       "text",
       "five",
       true,
       true},
  };
  const std::string invalid = R"({"error":{"code":"invalid_text"}})";
  start_loop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.queued_together)
      answer_pushes(429, "later");
    else
      refuse_words(422, invalid, {"<bad>"});
    const std::string id = c.create();
    if (c.refused) c.refused(id);
    ASSERT_EQ(column(db_, "SELECT count(*) FROM sync_outbox")[0], "1") << "what the service refused waits";
    c.fix(id);
    if (c.queued_together) {
      refuse_words(422, invalid, {"<bad>"});
      minute();
    }
    EXPECT_EQ(column(db_, "SELECT count(*) FROM sync_outbox")[0], "0") << "nothing of the entry stays queued";

    const auto live = service_.live(std::string(kAda), c.collection);
    if (c.expected) {
      ASSERT_EQ(live.count(id), 1u);
      EXPECT_EQ(live.at(id).at(c.field), *c.expected);
    } else {
      EXPECT_EQ(live.count(id), 0u);
    }
    // An entry the service never took reaches it as an add, or not at all.
    std::vector<std::string> ops;
    for (const auto& e : service_.events(std::string(kAda), c.collection))
      if (e.at("id") == id) ops.push_back(e.at("op").get<std::string>());
    if (c.never_taken) {
      EXPECT_EQ(ops, c.expected ? std::vector<std::string>{"add"} : std::vector<std::string>{});
    } else {
      EXPECT_EQ(ops.size(), 2u) << "the add, then the latest state";
    }
    EXPECT_EQ(logged_.find("dropped"), std::string::npos) << logged_;
  }
}

// Pull cycles in which the service takes no push (every one refused alike by a proxy's rule, after an event was
// shown to be refused on its own; or every one failing with a 500) count nothing and drop nothing, not even an
// event one cycle short of its limit, which any count would drop: so it is for a day of them as for the hour run
// here. Each cycle says what the service answered; once the pushes are taken again, everything arrives in seq
// order.
TEST_F(Refusals, CyclesInWhichTheServiceTakesNoPushCountNothingAndDropNothing) {
  struct Case {
    int status;
    std::string body;
    bool shown_own;  // the first event was refused on its own while the service took others
  };
  const std::string invalid = R"({"error":{"code":"invalid_text"}})";
  start_loop();
  for (const Case& c : {Case{403, "<h1>403 Forbidden</h1>", true}, Case{500, "oops", false}}) {
    SCOPED_TRACE(c.status);
    std::vector<std::string> ids;
    if (c.shown_own) {
      refuse_words(422, invalid, {"<bad>"});
      ids.push_back(add("<bad> first"));
      add("taken meanwhile");
      EXPECT_EQ(refusals(), std::vector<std::string>{"2"});
      service_.refuse({});
    }
    answer_pushes(c.status, c.body);
    for (const char* word : {"one", "two"}) ids.push_back(add(word));
    db::testing::exec(db_, "UPDATE sync_outbox SET attempts = " + std::to_string(kMaxOutboxAttempts - 1) +
                               " WHERE seq = (SELECT min(seq) FROM sync_outbox)");
    const auto before = queued();
    const size_t recorded_before = recorded().size();

    logged_.clear();
    for (int minutes = 0; minutes < 60; ++minutes) {
      clock_->advance(kPullInterval);
      ASSERT_TRUE(api::test::eventually([&] { return clock_->sleepers() == 1; })) << minutes;
    }
    EXPECT_EQ(queued(), before) << "nothing counted";
    EXPECT_EQ(logged_.find("dropped"), std::string::npos) << logged_.substr(0, 400);
    EXPECT_NE(logged_.find("dictionary sync_pull failed: api: status " + std::to_string(c.status)), std::string::npos)
        << "the flush reports what the service answered";

    service_.refuse({});
    minute();
    EXPECT_TRUE(queued().empty());
    const auto all = recorded();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(recorded_before), all.end()), ids);
  }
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
