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
// long as it lasts, costs a few requests a cycle, and arrives whole and in order once the service takes pushes
// again.
TEST_F(Refusals, ChangesQueuedWhileEveryPushIsRefusedArriveInOrderWhenTheServiceTakesThemAgain) {
  answer_pushes(503, "busy");
  std::vector<std::string> ids;
  for (const char* word : {"one", "two", "three"}) ids.push_back(add(word));
  EXPECT_EQ(queued(), std::vector<std::string>(3, "0 api: status 503: busy"));
  // The commands' flushes narrowed the batches the service failed on down to single events, which failed alike
  // with nothing taken: none is shown to be refused on its own, so none waits aside.
  EXPECT_EQ(refusals(), std::vector<std::string>(3, "0"));

  start_loop();
  const std::string forbidden = "<html><body><h1>403 Forbidden</h1></body></html>";
  answer_pushes(403, forbidden);
  for (int minutes = 0; minutes < 6; ++minutes) {
    if (minutes == 2) ids.push_back(add("four"));  // a change while everything is refused
    EXPECT_LE(cycle(), 6u) << "the batch, halved down to three single events refused alike";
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
// fault waits aside; its refusals count only in the pull cycles in which the service took events sent after it, and
// once it has been refused in a day of those it is dropped with a warning that names it.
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
    EXPECT_EQ(refusals(), std::vector<std::string>{std::to_string(c.status)}) << "refused while the others went";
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
    // Its add had no known outcome (a 503), so the service may hold it: the word stays in the list as it was.
    const auto listed = AccountRows::ids(ok("dictionary_list"));
    EXPECT_EQ(std::count(listed.begin(), listed.end(), ids[3]), 1);
    service_.refuse({});
  }
}

// Two words the service refused while it took nothing: neither is shown to be refused on its own, so both go in
// a batch again. Once the service takes something, every entry it does not refuse arrives in that flush, whatever
// waits around it, and only the one it still refuses waits aside, tried on its own after that.
TEST_F(Refusals, EveryEntryTheServiceDoesNotRefuseArrivesInTheFlushInWhichItTakesSomething) {
  const std::string invalid = R"({"error":{"code":"invalid_text"}})";
  refuse_words(422, invalid, {"bad1", "bad2"});
  const std::string bad1 = add("bad1");
  const std::string bad2 = add("bad2");
  EXPECT_EQ(refusals(), (std::vector<std::string>{"0", "0"}));
  start_loop();
  EXPECT_EQ(cycle(), 3u) << "the two, then each alone";

  refuse_words(422, invalid, {"bad1"});
  const size_t posts = dictionary_requests("POST");
  const std::string three = add("three");
  EXPECT_EQ(recorded(), (std::vector<std::string>{bad2, three})) << "the second and the new change, in one flush";
  EXPECT_EQ(dictionary_requests("POST") - posts, 5u) << "the three, the two words, bad1, bad2, then the new one";
  EXPECT_EQ(queued_ids(), std::vector<std::string>{bad1});
  EXPECT_EQ(refusals(), std::vector<std::string>{"422"});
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
      EXPECT_EQ(refusals(), std::vector<std::string>{"422"});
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
  for (int minutes = 0; minutes < 60; ++minutes) ASSERT_EQ(cycle(), 3u) << "the two, then each alone: " << minutes;
  const std::string error = "api: status 404: " + missing;
  EXPECT_EQ(queued(), (std::vector<std::string>{std::to_string(kMaxOutboxAttempts - 1) + " " + error, "0 " + error}));
  EXPECT_EQ(refusals(), (std::vector<std::string>{"0", "0"}));
  EXPECT_EQ(dictionary_requests("GET"), 60u);
  EXPECT_EQ(logged_.find("dropped"), std::string::npos) << logged_;

  service_.refuse({});
  minute();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(recorded(), ids);
}

// The ways a queue used to strand, lose or hide the user's changes, each a row: what the user and the service did,
// then what must hold.
TEST_F(Refusals, NoChangeIsStrandedLostHiddenOrMisfiled) {
  using Json = nlohmann::json;
  const std::string invalid = R"({"error":{"code":"invalid_text"}})";
  auto snippet_add = [this](const std::string& content) {
    return ok("snippets_add", {{"name", "sig"}, {"content", content}, {"localOnly", false}})
        .at("id")
        .get<std::string>();
  };
  auto texts = [this](const char* command, const char* field) {
    std::map<std::string, std::string> out;
    for (const auto& row : ok(command)) out[row.at("id").get<std::string>()] = row.at(field).get<std::string>();
    return out;
  };
  // The ops of an entry's events the service received, in order.
  auto ops = [this](const char* collection, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : service_.events(std::string(kAda), collection))
      if (e.at("id") == id) out.push_back(e.at("op").get<std::string>());
    return out;
  };
  // Pushes holding an event with one of `words` in its text or content are applied, then answered with a
  // gateway's 502.
  auto gateway = [this](std::vector<std::string> words) {
    service_.refuse([this, words](const api::test::Seen& seen, const Json& body) -> std::optional<Answer> {
      if (seen.method != "POST" || !body.contains("events")) return std::nullopt;
      for (const auto& e : body.at("events"))
        for (const char* key : {"text", "content"})
          for (const auto& word : words)
            if (e.contains(key) && e.at(key).get<std::string>().find(word) != std::string::npos) {
              service_.record(std::string(kAda), seen.target == kDictEventsPath ? "dictionary" : "snippets",
                              body.at("events"));
              return Answer{502, "<html>502 Bad Gateway</html>", "text/html"};
            }
      return std::nullopt;
    });
  };
  // Pushes holding an event of one of `ids` get a 500; the others are taken. Pulls are answered.
  auto fail_on = [this](std::vector<std::string> ids) {
    service_.refuse([ids](const api::test::Seen& seen, const Json& body) -> std::optional<Answer> {
      if (seen.method != "POST" || !body.contains("events")) return std::nullopt;
      for (const auto& e : body.at("events"))
        if (std::find(ids.begin(), ids.end(), e.at("id").get<std::string>()) != ids.end())
          return Answer{500, "oops", "text/plain"};
      return std::nullopt;
    });
  };
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"words added during an outage, the first of them refused once it ends, all arrive in one cycle",
       [&] {
         refuse_words(422, invalid, {"refused"});
         const std::string refused = add("refused word");
         answer_pushes(500, "down");
         std::vector<std::string> later;
         for (const char* w : {"alpha", "beta", "gamma", "delta"}) later.push_back(add(w));
         refuse_words(422, invalid, {"refused"});
         minute();
         EXPECT_EQ(queued_ids(), std::vector<std::string>{refused});
         const auto live = service_.live(std::string(kAda), "dictionary");
         for (const auto& id : later) EXPECT_EQ(live.count(id), 1u) << id;
         minute();
         EXPECT_EQ(queued_ids(), std::vector<std::string>{refused}) << "the refused one waits, and nothing else";
         ok("dictionary_delete", {{"id", refused}});
       }},
      {"a word and a snippet the gateway answered 502 for after the service applied their adds: a later edit goes "
       "as an edit, a delete is sent, and no pull brings a deleted one back",
       [&] {
         gateway({"gw"});
         const std::string word = add("gw word");
         const std::string doomed = add("gw doomed");
         const std::string sig = snippet_add("gw sig");
         service_.refuse({});
         ASSERT_EQ(queued().size(), 3u) << "no known outcome: queued still";
         ok("dictionary_edit", {{"id", word}, {"text", "word mended"}, {"replacement", nullptr}});
         ok("dictionary_delete", {{"id", doomed}});
         ok("snippets_delete", {{"id", sig}, {"localOnly", false}});
         minute();
         ASSERT_TRUE(pull_snippets());
         // After the add the gateway answered for, never another add of the entry the service may hold.
         for (const auto& id : {word, doomed}) {
           const auto seen = ops("dictionary", id);
           ASSERT_FALSE(seen.empty());
           EXPECT_EQ(std::count(seen.begin(), seen.end(), "add"), 1) << id;
         }
         EXPECT_EQ(service_.live(std::string(kAda), "dictionary").at(word).at("text"), "word mended");
         EXPECT_EQ(ops("dictionary", doomed).back(), "delete");
         EXPECT_EQ(ops("snippets", sig).back(), "delete");
         EXPECT_EQ(service_.live(std::string(kAda), "snippets").count(sig), 0u);
         EXPECT_EQ(texts("dictionary_list", "text").count(doomed), 0u) << "the deleted word stays deleted";
         EXPECT_EQ(texts("snippets_list", "content").count(sig), 0u) << "the deleted snippet stays deleted";
         EXPECT_EQ(texts("dictionary_list", "text").at(word), "word mended");
         EXPECT_TRUE(queued().empty());
       }},
      {"an outage that begins after a flush has taken something costs a few requests and counts nothing",
       [&] {
         refuse_words(422, invalid, {"first"});
         const std::string first = add("first");
         add("proof");  // taken after the first was refused: the first now waits aside
         ASSERT_EQ(refusals(), std::vector<std::string>{"422"});
         answer_pushes(500, "down");
         std::vector<std::string> words;
         for (int i = 0; i < 13; ++i) words.push_back(add("w" + std::to_string(i)));
         // The service takes the first request, the one entry waiting aside, and fails everything after it.
         int posts = 0;
         service_.refuse([&posts](const api::test::Seen& seen, const Json&) -> std::optional<Answer> {
           if (seen.method != "POST") return std::nullopt;
           if (++posts == 1) return std::nullopt;
           return Answer{500, "down", "text/plain"};
         });
         EXPECT_FALSE(flush()) << "the service failed on everything after its first request";
         EXPECT_LE(posts, 1 + 4 + 3) << "the one taken, the halving of 13, and three refused alike";
         EXPECT_EQ(service_.live(std::string(kAda), "dictionary").count(first), 1u);
         EXPECT_EQ(column(db_, "SELECT max(attempts) || ' ' || max(refusal) FROM sync_outbox"),
                   std::vector<std::string>{"0 0"})
             << "none counted, none waits aside";
         service_.refuse({});
         const size_t before = dictionary_requests("POST");
         ASSERT_TRUE(flush());
         EXPECT_EQ(dictionary_requests("POST") - before, 1u) << "the thirteen go in one request";
         EXPECT_TRUE(queued().empty());
       }},
      {"a pull while the service fails on a queued change shows the user's change, not the service's older state",
       [&] {
         const std::string word = add("before");
         const std::string gone = add("to delete");
         const std::string sig = snippet_add("switched");
         ok("snippets_edit", {{"id", sig}, {"name", "sig"}, {"content", "switched"}, {"localOnly", true}});
         fail_on({word, gone, sig});
         ok("dictionary_edit", {{"id", word}, {"text", "after"}, {"replacement", nullptr}});
         ok("dictionary_delete", {{"id", gone}});
         ok("snippets_edit", {{"id", sig}, {"name", "sig"}, {"content", "switched back"}, {"localOnly", false}});
         for (int i = 0; i < 2; ++i) {
           (void)pull();
           (void)pull_snippets();
           EXPECT_EQ(texts("dictionary_list", "text").at(word), "after");
           EXPECT_EQ(texts("dictionary_list", "text").count(gone), 0u) << "the deleted row stays deleted";
           ASSERT_EQ(texts("snippets_list", "content").count(sig), 1u) << "the snippet is still there";
         }
         ok("snippets_edit", {{"id", sig}, {"name", "sig"}, {"content", "edited"}, {"localOnly", false}});
         service_.refuse({});
         ASSERT_TRUE(pull());
         ASSERT_TRUE(pull_snippets());
         EXPECT_TRUE(queued().empty());
         EXPECT_EQ(service_.live(std::string(kAda), "dictionary").at(word).at("text"), "after");
         EXPECT_EQ(service_.live(std::string(kAda), "dictionary").count(gone), 0u);
         EXPECT_EQ(service_.live(std::string(kAda), "snippets").at(sig).at("content"), "edited");
         EXPECT_EQ(texts("snippets_list", "content").at(sig), "edited");
       }},
      {"a signed-out change's push never goes with the token of a sign-in that completed meanwhile",
       [&] {
         const size_t posts = service_.requests().size();
         auto pushed = runtime_->block_on(dict_->push_dictionary_events(
             {{"add", "signed-out-word", "typed signed out", std::nullopt, false, std::nullopt}}));
         ASSERT_FALSE(pushed);
         EXPECT_EQ(pushed.error(), "api: no auth session");
         auto snippet = runtime_->block_on(snippets_->push_snippet_events({{"add", "signed-out-sig", "n", "c"}}));
         ASSERT_FALSE(snippet);
         EXPECT_EQ(service_.requests().size(), posts) << "nothing sent";
         EXPECT_EQ(service_.live(std::string(kAda), "dictionary").count("signed-out-word"), 0u);
       }},
      {"a seq is never given twice: a state that replaces the highest one goes in the same flush",
       [&] {
         refuse_words(422, invalid, {"bad"});
         const std::string bad = add("bad last");
         const auto seq = std::stoll(seq_of(bad));
         ok("dictionary_edit", {{"id", bad}, {"text", "mended"}, {"replacement", nullptr}});
         EXPECT_TRUE(queued().empty()) << "the mended word went in the edit's flush";
         const std::string next = add("next");
         EXPECT_GT(std::stoll(column(db_, "SELECT seq FROM sqlite_sequence WHERE name = 'sync_outbox'")[0]), seq + 1);
         EXPECT_EQ(service_.live(std::string(kAda), "dictionary").at(bad).at("text"), "mended");
         EXPECT_EQ(ops("dictionary", bad), std::vector<std::string>{"add"});
         EXPECT_EQ(service_.live(std::string(kAda), "dictionary").count(next), 1u);
       }},
  };
  start_loop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.refuse({});
    ASSERT_TRUE(queued().empty());
    c.run();
    EXPECT_EQ(logged_.find("dropped"), std::string::npos) << logged_;
  }
}

}  // namespace
}  // namespace nuvek::sync::test
