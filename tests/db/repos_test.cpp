// The statements over transcriptions, dictionary entries and snippets, their row mapping, and the records the
// front-end receives.
#include "support.hpp"
#include "db/events.hpp"
#include "db/dictation_store.hpp"
#include "platform/random.hpp"

#include <fmt/format.h>

namespace nuvek::db {
namespace {

using testing::at;
using testing::TempFolder;

// GoogleTest builds a new fixture for each TEST_F, so the tests below start from their own folder
// and database and can reuse short ids such as "d" or "t" without meeting rows of another test.
class Repos : public ::testing::Test {
 protected:
  // The folder is declared before the database because members are built in this order and
  // destroyed in reverse: db_ needs dir_ to open, and it must go before the folder does.
  TempFolder dir_;
  Db db_ = testing::open_in(dir_);
};

// Picks one string member out of each row by a pointer to member and keeps the order of the rows,
// so a comparison with a vector checks order and count as well as the values.
template <class Row>
std::vector<std::string> texts(const std::vector<Row>& rows, std::string Row::*field) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.*field);
  return out;
}

// ----------------------------------------------------------------------------------------------- dictionary

TEST_F(Repos, DictionaryListsTheOwnersLiveEntriesInNocaseOrder) {
  // "aardvark" belongs to bob and "again" is deleted below; a lost owner or tombstone filter would
  // add one of them to the list. The literal is split after \x89 because a hex escape takes in
  // every hex digit that follows, and the "c" of "clair" is one.
  for (auto e : {testing::entry("1", "ann", "beta"),
                 testing::entry("2", "ann",
                                "\xC3\x89"
                                "clair"),
                 testing::entry("3", "ann", "Alpha"), testing::entry("4", "ann", "alpha2"),
                 testing::entry("5", "bob", "aardvark"), testing::entry("6", "ann", "again")})
    ASSERT_TRUE(upsert_dictionary_entry(db_, e));
  ASSERT_TRUE(soft_delete_dictionary_entry(db_, "ann", "6", at("2026-02-02T00:00:00+00:00")));

  // SQLite's NOCASE folds ASCII letters only. "Alpha" and "alpha2" therefore compare as if in one
  // case, while the accented capital is compared by its bytes and, starting with C3, comes after
  // every ASCII letter.
  auto rows = list_dictionary_entries(db_, "ann");
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(texts(*rows, &DictionaryEntry::text), (std::vector<std::string>{"Alpha", "alpha2", "beta",
                                                                            "\xC3\x89"
                                                                            "clair"}));
  // A user without entries gets a successful, empty list, not an error.
  EXPECT_TRUE(list_dictionary_entries(db_, "nobody")->empty());
}

// The upsert is how pulled events land: it changes only a row of the same owner, so one account's events never
// overwrite or delete another account's rows on this device.
TEST_F(Repos, DictionaryUpsertChangesOnlyTheOwnersRowAndKeepsItsCreation) {
  // The replacement and the event id are set here so that the next upsert has something to clear.
  auto first = testing::entry("d", "ann", "old", "x");
  first.event_id = 7;
  ASSERT_TRUE(upsert_dictionary_entry(db_, first));

  // The same id and owner with other values throughout: no replacement, a creation time in 2030,
  // and a deletion time. An upsert can thus deliver a tombstone as well as an edit.
  DictionaryEntry second{"d",
                         std::string("ann"),
                         "new",
                         std::nullopt,
                         at("2030-01-01T00:00:00+00:00"),
                         at("2026-03-03T03:03:03.5+00:00"),
                         at("2026-03-04T00:00:00+00:00"),
                         std::nullopt};
  ASSERT_TRUE(upsert_dictionary_entry(db_, second));
  auto got = get_dictionary_entry(db_, "ann", "d");
  ASSERT_TRUE(got && *got);
  // The expected row is the second state except for its creation time, which stays that of the
  // first insert. The row comparison also shows that absent optionals overwrite the stored values
  // instead of leaving them.
  DictionaryEntry want = second;
  want.created_at = first.created_at;
  EXPECT_EQ(**got, want);

  // Id "d" is already ann's. This row carries a deletion time too, so a missing owner check would
  // show both as a changed text and as a changed tombstone.
  DictionaryEntry foreign = testing::entry("d", "mallory", "taken over", "m");
  foreign.deleted_at = at("2026-03-05T00:00:00+00:00");
  ASSERT_TRUE(upsert_dictionary_entry(db_, foreign)) << "another owner's id is no error";
  EXPECT_EQ(**get_dictionary_entry(db_, "ann", "d"), want) << "and changes nothing";
  // The refused upsert adds no second row under the other owner either; the lookup goes by owner
  // and id together.
  EXPECT_EQ(*get_dictionary_entry(db_, "mallory", "d"), std::nullopt);

  // A NULL deleted_at revives the tombstone.
  ASSERT_TRUE(upsert_dictionary_entry(db_, testing::entry("d", "ann", "back")));
  EXPECT_EQ(texts(*list_dictionary_entries(db_, "ann"), &DictionaryEntry::text), std::vector<std::string>{"back"});
}

// The single-field updates find their row by owner and id and do not look at deleted_at, so an
// edit reaches a deleted entry too, without bringing it back.
TEST_F(Repos, DictionaryUpdatesTouchAnyRowIncludingTombstones) {
  ASSERT_TRUE(upsert_dictionary_entry(db_, testing::entry("d", "ann", "word", "W")));
  const auto later = at("2026-05-05T05:05:05+00:00");
  ASSERT_TRUE(update_dictionary_replacement(db_, "ann", "d", std::nullopt, later));
  auto got = *get_dictionary_entry(db_, "ann", "d");
  EXPECT_EQ(got->replacement, std::nullopt);
  EXPECT_EQ(got->updated_at, later);
  // typeof tells a stored NULL from an empty string, so this pins that clearing a replacement
  // writes NULL.
  EXPECT_EQ(testing::column(db_, "SELECT typeof(replacement) FROM dictionary_entries"),
            std::vector<std::string>{"null"});

  ASSERT_TRUE(soft_delete_dictionary_entry(db_, "ann", "d", later));
  // A soft delete stamps deleted_at and updated_at with the same time. In SQL, joining with a NULL
  // gives NULL, so the expected text also proves that both columns are set.
  EXPECT_EQ(testing::column(db_, "SELECT deleted_at || ' ' || updated_at FROM dictionary_entries"),
            std::vector<std::string>{"2026-05-05T05:05:05+00:00 2026-05-05T05:05:05+00:00"});
  // The entry is a tombstone by now. The edit changes its text, and deleted_at must still be set
  // afterwards.
  ASSERT_TRUE(update_dictionary_text(db_, "ann", "d", "edited", later));
  got = *get_dictionary_entry(db_, "ann", "d");
  EXPECT_EQ(got->text, "edited");
  EXPECT_TRUE(got->deleted_at);

  // No row: no error, nothing changed.
  EXPECT_TRUE(update_dictionary_text(db_, "ann", "missing", "x", later));
  EXPECT_TRUE(soft_delete_dictionary_entry(db_, "ann", "missing", later));
  EXPECT_EQ(*get_dictionary_entry(db_, "ann", "missing"), std::nullopt);
}

TEST_F(Repos, DictionaryEditOfBothFieldsIsAllOrNothing) {
  ASSERT_TRUE(upsert_dictionary_entry(db_, testing::entry("d", "ann", "word", "W")));
  // The trigger makes an UPDATE that sets replacement fail. RAISE(ABORT) undoes only the statement
  // it stops, so a text written by an earlier statement would survive unless the surrounding
  // transaction is rolled back.
  testing::exec(db_,
                "CREATE TRIGGER no_replacements BEFORE UPDATE OF replacement ON dictionary_entries "
                "BEGIN SELECT RAISE(ABORT, 'replacement is frozen'); END");
  auto r = update_dictionary_text_and_replacement(db_, "ann", "d", "changed", "C", at("2026-05-05T00:00:00+00:00"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "sqlite: replacement is frozen");
  // Both fields must still hold their first values: "changed" in text beside the old "W" would be
  // a half-applied edit.
  auto got = *get_dictionary_entry(db_, "ann", "d");
  EXPECT_EQ(got->text, "word");
  EXPECT_EQ(got->replacement, "W");

  testing::exec(db_, "DROP TRIGGER no_replacements");
  // With the trigger gone the same edit goes through, and std::nullopt as the replacement means
  // "clear it", not "leave it as it is".
  ASSERT_TRUE(
      update_dictionary_text_and_replacement(db_, "ann", "d", "changed", std::nullopt, at("2026-05-05T00:00:00Z")));
  got = *get_dictionary_entry(db_, "ann", "d");
  EXPECT_EQ(got->text, "changed");
  EXPECT_EQ(got->replacement, std::nullopt);
}

// ------------------------------------------------------------------------------------------------- snippets

TEST_F(Repos, SnippetsListLiveOnesByNameAndKeepLocalOnlyOnUpsert) {
  // The rows differ in what matters below: "2" is local-only, "4" is bob's, and "Addr" has a
  // capital to be listed by name without regard to case.
  ASSERT_TRUE(upsert_snippet(db_, testing::snippet("1", "ann", "zed")));
  ASSERT_TRUE(upsert_snippet(db_, testing::snippet("2", "ann", "Addr", "1 Main St", true)));
  ASSERT_TRUE(upsert_snippet(db_, testing::snippet("3", "ann", "bye")));
  ASSERT_TRUE(upsert_snippet(db_, testing::snippet("4", "bob", "aaa")));

  // The upsert leaves a local-only row and another owner's row as they are; the dedicated updates change them.
  const auto local = *get_snippet(db_, "ann", "2");
  // A pulled deletion of a local-only snippet, with empty name and content. The whole row is
  // compared with its earlier copy, so neither the tombstone nor the blanks may get through.
  auto deleting = testing::snippet("2", "ann", "", "", false);
  deleting.deleted_at = at("2026-06-01T00:00:00+00:00");
  ASSERT_TRUE(upsert_snippet(db_, deleting));
  EXPECT_EQ(*get_snippet(db_, "ann", "2"), local);
  ASSERT_TRUE(upsert_snippet(db_, testing::snippet("4", "ann", "mine now")));
  EXPECT_EQ((*get_snippet(db_, "bob", "4"))->name, "aaa");
  // Once the stored flag is off, the next upsert of the same id takes effect. What counts is the
  // flag in the table, not the one in the incoming row: that one says true, yet the content
  // changes and the flag stays false.
  ASSERT_TRUE(update_snippet_local_only(db_, "ann", "2", false, at("2026-06-01T00:00:00+00:00")));
  EXPECT_FALSE((*get_snippet(db_, "ann", "2"))->local_only);
  ASSERT_TRUE(upsert_snippet(db_, testing::snippet("2", "ann", "addr", "2 Main St", true)));
  auto two = *get_snippet(db_, "ann", "2");
  EXPECT_FALSE(two->local_only) << "the upsert never changes local_only";
  EXPECT_EQ(two->content, "2 Main St");

  // The quarter second checks that the fraction of a time survives being stored as text and read
  // back.
  const auto when = at("2026-06-02T12:00:00.25+00:00");
  ASSERT_TRUE(soft_delete_snippet(db_, "ann", "1", when));
  auto deleted = *get_snippet(db_, "ann", "1");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->deleted_at, when);
  EXPECT_EQ(deleted->updated_at, when);

  // Of the four rows, "zed" is now deleted and "aaa" is bob's. "2" is listed under the name its
  // last upsert gave it.
  auto rows = list_snippets(db_, "ann");
  ASSERT_TRUE(rows);
  EXPECT_EQ(texts(*rows, &Snippet::name), (std::vector<std::string>{"addr", "bye"}));
}

TEST_F(Repos, SnippetFieldEditsAreOneTransaction) {
  ASSERT_TRUE(upsert_snippet(db_, testing::snippet("s", "ann", "sig", "old")));
  // The trigger stays in place for the whole test. It makes the first edit fail, as that one sets
  // local_only, and it lets the second succeed only if its UPDATE does not mention the column,
  // even to write the old value.
  testing::exec(db_,
                "CREATE TRIGGER frozen BEFORE UPDATE OF local_only ON snippets "
                "BEGIN SELECT RAISE(ABORT, 'frozen'); END");
  const auto now = at("2026-07-07T07:07:07+00:00");
  // The failure on local_only must take the new name back with it, so the name is read again as
  // "sig".
  ASSERT_FALSE(update_snippet_fields(db_, "ann", "s", "new", "new content", true, now));
  EXPECT_EQ((*get_snippet(db_, "ann", "s"))->name, "sig");
  // Without a change of local_only the flag is not written at all.
  ASSERT_TRUE(update_snippet_fields(db_, "ann", "s", "new", "new content", std::nullopt, now));
  auto s = *get_snippet(db_, "ann", "s");
  EXPECT_EQ(s->name, "new");
  EXPECT_EQ(s->content, "new content");
  EXPECT_EQ(s->updated_at, now);
}

// ------------------------------------------------------------------------------------------- transcriptions

TEST_F(Repos, TranscriptionRoundTripsAllFourteenColumns) {
  // One row with every optional filled and one with none, so that a column bound or read at the
  // wrong index shows up as a value in the wrong field or as a value where none belongs.
  auto full = testing::transcription("full", "ann", "2026-01-02T03:04:05.123456+00:00");
  full.translated_text = "Hallo";
  full.was_translated = true;
  full.recording_duration = 2.5;
  full.speech_duration = 1.25;
  full.stt_latency_ms = 120;
  full.format_latency_ms = 30;
  full.translate_latency_ms = 45;
  full.backend = "parakeet (local:v3)";
  auto bare = testing::transcription("bare", "ann", "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(insert_transcription(db_, full));
  ASSERT_TRUE(insert_transcription(db_, bare));

  // The stored text keeps all six digits of the fraction; the text is checked directly because a
  // round trip alone would not show its form.
  EXPECT_EQ(testing::column(db_, "SELECT created_at FROM transcriptions WHERE id = 'full'"),
            std::vector<std::string>{"2026-01-02T03:04:05.123456+00:00"});
  // quote turns a NULL into the word NULL; without it a single NULL operand would make the whole
  // expression NULL. Four absent optionals and a false flag stored as 0 give "NULLNULLNULLNULL0".
  EXPECT_EQ(testing::column(db_,
                            "SELECT quote(translated_text) || quote(recording_duration) || quote(stt_latency_ms)"
                            " || quote(backend) || was_translated FROM transcriptions WHERE id = 'bare'"),
            std::vector<std::string>{"NULLNULLNULLNULL0"});

  auto rows = list_transcriptions(db_, "ann", 10);
  ASSERT_TRUE(rows) << rows.error().display();
  // "full" is a day later than "bare", so it comes first.
  EXPECT_EQ(*rows, (std::vector<TranscriptionRow>{full, bare}));
}

// Any year the stored text can write lists, however far from now: the row's time is not a nanosecond clock.
TEST_F(Repos, TranscriptionsOfAnyFourDigitYearAreListed) {
  // A signed 64-bit count of nanoseconds since 1970 reaches only from 1677 to 2262. All four times
  // lie outside that span, and the last one uses all nine digits of the fraction.
  const std::vector<std::string> times = {"0000-01-01T00:00:00+00:00", "1500-06-01T12:00:00+00:00",
                                          "2300-01-01T00:00:00+00:00", "9999-12-31T23:59:59.999999999+00:00"};
  for (size_t i = 0; i < times.size(); ++i)
    ASSERT_TRUE(insert_transcription(db_, testing::transcription(fmt::format("t{}", i), "ann", times[i])));
  auto rows = list_transcriptions(db_, "ann", 10);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), times.size());
  for (size_t i = 0; i < times.size(); ++i) {
    // The times were inserted oldest first, so the index is mirrored: with four rows, i = 0 is the
    // year 0000 and stands at index 3.
    const auto& row = (*rows)[times.size() - 1 - i];  // newest first
    EXPECT_EQ(row.created_at, at(times[i])) << times[i];
    EXPECT_EQ(transcription_row_to_dto(row).created_at.substr(0, 4), times[i].substr(0, 4));
  }
}

// Inserting a transcription is a plain insert, unlike the upserts of the other two tables: a
// repeated id is an error and the stored row stays.
TEST_F(Repos, TranscriptionDuplicateIdIsAConstraintError) {
  auto row = testing::transcription("t", "ann", "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(insert_transcription(db_, row));
  auto second = row;
  second.raw_text = "other";
  auto r = insert_transcription(db_, second);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "sqlite: UNIQUE constraint failed: transcriptions.id");
  // The message speaks of a UNIQUE constraint for a primary key as well; only the extended code
  // tells the two apart.
  EXPECT_EQ(r.error().extended_code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ((*list_transcriptions(db_, "ann", 5))[0].raw_text, row.raw_text);
}

// bob's row is the newest of all, so without the owner filter it would take the first place in
// each non-empty result.
TEST_F(Repos, TranscriptionListLimitsAndOrdersNewestFirst) {
  for (auto [id, user, when] :
       {std::tuple{"a", "ann", "2026-01-01T00:00:00+00:00"}, std::tuple{"b", "ann", "2026-01-03T00:00:00+00:00"},
        std::tuple{"c", "ann", "2026-01-02T00:00:00+00:00"}, std::tuple{"x", "bob", "2026-01-04T00:00:00+00:00"}})
    ASSERT_TRUE(insert_transcription(db_, testing::transcription(id, user, when)));

  struct Case {
    int64_t limit;
    std::vector<std::string> ids;
  };
  // Zero and negative limits both give an empty list. SQLite itself reads a negative LIMIT as no
  // limit, so -1 must not reach it unchanged. A limit of 2 keeps the newest two, "b" of the 3rd
  // and "c" of the 2nd, and 50 returns just the three there are.
  for (const auto& c : std::vector<Case>{{0, {}}, {-1, {}}, {2, {"b", "c"}}, {50, {"b", "c", "a"}}}) {
    auto rows = list_transcriptions(db_, "ann", c.limit);
    ASSERT_TRUE(rows);
    EXPECT_EQ(texts(*rows, &TranscriptionRow::id), c.ids) << "limit " << c.limit;
  }
}

// "edge" lies exactly on the cutoff and stays, since only earlier rows are deleted. "bobs" is far
// older and stays because it has another owner, so the count is 2.
TEST_F(Repos, TranscriptionDeleteBeforeIsStrictAndPerOwner) {
  for (auto [id, user, when] :
       {std::tuple{"old", "ann", "2026-01-01T00:00:00+00:00"}, std::tuple{"older", "ann", "2025-01-01T00:00:00+00:00"},
        std::tuple{"edge", "ann", "2026-02-01T00:00:00+00:00"}, std::tuple{"bobs", "bob", "2020-01-01T00:00:00+00:00"}})
    ASSERT_TRUE(insert_transcription(db_, testing::transcription(id, user, when)));
  auto n = delete_transcriptions_before(db_, "ann", at("2026-02-01T00:00:00+00:00"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(testing::column(db_, "SELECT id FROM transcriptions ORDER BY id"),
            (std::vector<std::string>{"bobs", "edge"}));

  // The result carries whether a row was deleted. False is still a success, so a caller must look
  // at the value and not only at whether the call failed.
  EXPECT_EQ(delete_transcription(db_, "ann", "bobs"), false) << "another owner's row is not addressed";
  EXPECT_EQ(delete_transcription(db_, "bob", "bobs"), true);
  EXPECT_EQ(delete_transcription(db_, "bob", "bobs"), false);  // gone already: no error
  EXPECT_EQ(testing::column(db_, "SELECT id FROM transcriptions"), std::vector<std::string>{"edge"});
}

// --------------------------------------------------------------------------------------------------- outbox

int64_t bodies_seq(const Db& db, std::string_view body) {
  // Finds the queue position of an entry by its body. The body is placed between quotes in the
  // SQL, so it must hold no single quote; at(0) throws if no row matches.
  return std::stoll(testing::column(db, "SELECT seq FROM sync_outbox WHERE body = '" + std::string(body) + "'").at(0));
}

// These bodies are plain words without an entry id, so one does not replace another: a1, a2 and a3
// wait side by side for the same user and collection.
TEST_F(Repos, TheOutboxGivesAUsersEntriesOfACollectionInOrderAndCountsOnlyWhatItIsTold) {
  const auto now = at("2026-03-03T00:00:00+00:00");
  // enqueue_outbox takes the bare connection, so the caller holds the transaction and the five
  // entries are queued together. Users and collections are interleaved to make the filters matter.
  ASSERT_TRUE(db_.with_transaction([&](sqlite3* conn) -> std::expected<void, DbError> {
    for (auto [collection, user, body] :
         {std::tuple{kDictionaryCollection, "ann", "a1"}, std::tuple{kSnippetsCollection, "ann", "s1"},
          std::tuple{kDictionaryCollection, "bob", "b1"}, std::tuple{kDictionaryCollection, "ann", "a2"},
          std::tuple{kDictionaryCollection, "ann", "a3"}})
      if (auto r = enqueue_outbox(conn, collection, user, body, now); !r) return r;
    return {};
  }));
  auto bodies = [&](int64_t limit) {
    std::vector<std::string> out;
    auto entries = list_outbox(db_, kDictionaryCollection, "ann", limit);
    for (const auto& e : *entries) out.push_back(e.body);
    return out;
  };
  EXPECT_EQ(bodies(10), (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(bodies(2), (std::vector<std::string>{"a1", "a2"}));

  auto first = (*list_outbox(db_, kDictionaryCollection, "ann", 1))[0];
  EXPECT_EQ(first.created_at, now);
  // The last argument says whether the failure counts as an attempt. The first call stores its
  // message but leaves the count at 0; the second replaces the message and raises the count to 1.
  ASSERT_TRUE(mark_outbox_failed(db_, {first.seq}, "http: connection refused", false));
  ASSERT_TRUE(mark_outbox_failed(db_, {first.seq}, "api: status 503: busy", true));
  auto marked = (*list_outbox(db_, kDictionaryCollection, "ann", 1))[0];
  EXPECT_EQ(marked.attempts, 1);
  EXPECT_EQ(marked.last_error, "api: status 503: busy");

  // Entries are removed by seq. The ones behind it keep their order, and the other collection and
  // user keep their single entry.
  ASSERT_TRUE(delete_outbox(db_, {first.seq}));
  EXPECT_EQ(bodies(10), (std::vector<std::string>{"a2", "a3"}));
  EXPECT_EQ(list_outbox(db_, kSnippetsCollection, "ann", 10)->size(), 1u);
  EXPECT_EQ(list_outbox(db_, kDictionaryCollection, "bob", 10)->size(), 1u);

  // A walk goes on after the last entry it read.
  auto rest = list_outbox(db_, kDictionaryCollection, "ann", 10, bodies_seq(db_, "a2"));
  // The last argument above is an exclusive lower bound on seq: passing that of "a2" leaves only
  // "a3".
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].body, "a3");
}

// An entry the service refused on its own while it took others waits aside with the status it was refused with;
// the refusal counts when it is told to.
TEST_F(Repos, TheOutboxRemembersWhatTheServiceRefusedOnItsOwn) {
  const auto now = at("2026-03-03T00:00:00+00:00");
  ASSERT_TRUE(db_.with_transaction([&](sqlite3* conn) -> std::expected<void, DbError> {
    for (auto [user, body] : {std::pair{"ann", "a1"}, std::pair{"ann", "a2"}, std::pair{"bob", "b1"}})
      if (auto r = enqueue_outbox(conn, kDictionaryCollection, user, body, now); !r) return r;
    return {};
  }));
  // Reads the queue afresh on each call, so every check below sees what is stored and not an
  // earlier copy. If the body is absent it records a failure and returns a default entry, which
  // lets the test run on.
  auto entry = [&](std::string_view user, std::string_view body) {
    auto entries = list_outbox(db_, kDictionaryCollection, user, 10);
    for (const auto& e : *entries)
      if (e.body == body) return e;
    ADD_FAILURE() << body;
    return OutboxEntry{};
  };
  EXPECT_EQ(entry("ann", "a1").refusal, 0);
  // With false the status and the message are stored while attempts stays 0. The entry also stays
  // in the queue, since it can still be listed.
  ASSERT_TRUE(mark_outbox_refused(db_, entry("ann", "a1").seq, "api: status 422: no", 422, false));
  EXPECT_EQ(entry("ann", "a1").refusal, 422);
  EXPECT_EQ(entry("ann", "a1").last_error, "api: status 422: no");
  EXPECT_EQ(entry("ann", "a1").attempts, 0);
  EXPECT_EQ(entry("ann", "a2").refusal, 0) << "never refused on its own";
  EXPECT_EQ(entry("bob", "b1").refusal, 0) << "another user's queue";

  // A second refusal replaces both the status and the message, 422 by 404, and this one is
  // counted.
  ASSERT_TRUE(mark_outbox_refused(db_, entry("ann", "a1").seq, "api: status 404: again", 404, true));
  EXPECT_EQ(entry("ann", "a1").refusal, 404);
  EXPECT_EQ(entry("ann", "a1").attempts, 1);
  EXPECT_EQ(entry("ann", "a1").last_error, "api: status 404: again");
}

// One pending state per entry: a later change of an entry takes the place of its pending state at a new seq (a
// seq is never given twice, not even the highest one freed), as never sent, and keeps what is known of the
// service's copy; a new entry's op says whether the service holds it. What the service's answer tells goes to
// the entry's pending state, a later one too; a state it took is no longer pending. Other entries, users and
// collections are left as they are.
TEST_F(Repos, AnEntrysLaterChangeTakesThePlaceOfItsPendingState) {
  const auto now = at("2026-03-03T00:00:00+00:00");
  // ASSERT_TRUE inside a lambda leaves only the lambda, so a failed enqueue is reported and the
  // test continues.
  auto enqueue = [&](std::string_view collection, std::string_view user, std::string body) {
    ASSERT_TRUE(db_.with_transaction([&](sqlite3* conn) { return enqueue_outbox(conn, collection, user, body, now); }));
  };
  // Gives a default entry, without a failure, when nothing is pending for this id; the checks on
  // seq and body then catch it.
  auto row = [&](std::string_view user, std::string_view entry) {
    const auto listed = list_outbox(db_, kDictionaryCollection, user, 100);
    for (const auto& e : *listed)
      if (e.entry_id == entry) return e;
    return OutboxEntry{};
  };
  struct Case {
    const char* name;
    std::vector<std::string> events;  // of the entry "x", oldest first
    // The first op of the sequence decides: add gives No, edit and delete give Yes. Later ops do
    // not change it, so an add followed by a delete is still No, and a delete followed by an add
    // is still Yes.
    OutboxHeld held;                  // as a new entry's op says
  };
  const std::vector<Case> cases = {
      {"an add", {R"({"op":"add","id":"x","text":"one","is_auto_learned":false})"}, OutboxHeld::No},
      {"an add, then an edit",
       {R"({"op":"add","id":"x","text":"one","is_auto_learned":false})",
        R"({"op":"edit","id":"x","text":"two","is_auto_learned":false})"},
       OutboxHeld::No},
      {"an add, then a delete",
       {R"({"op":"add","id":"x","name":"n","content":"c"})", R"({"op":"delete","id":"x"})"},
       OutboxHeld::No},
      {"an edit, then a delete",
       {R"({"op":"edit","id":"x","text":"one","is_auto_learned":false})", R"({"op":"delete","id":"x"})"},
       OutboxHeld::Yes},
      {"a delete, then an add of a snippet switched back to synced",
       {R"({"op":"delete","id":"x"})", R"({"op":"add","id":"x","name":"n","content":"c"})"},
       OutboxHeld::Yes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting the rows does not reset SQLite's sequence counter, so seqs keep rising from one
    // case to the next.
    testing::exec(db_, "DELETE FROM sync_outbox");
    // Three neighbours that each differ from ann's dictionary entry "x" in one respect: the entry,
    // the user or the collection. A replacement that ignored one of these would overwrite or
    // remove a neighbour.
    enqueue(kDictionaryCollection, "ann", R"({"op":"add","id":"y","text":"other"})");
    enqueue(kDictionaryCollection, "bob", R"({"op":"edit","id":"x","text":"bob's"})");
    enqueue(kSnippetsCollection, "ann", R"({"op":"edit","id":"x","name":"s"})");
    int64_t highest = 0;
    for (const auto& e : c.events) {
      enqueue(kDictionaryCollection, "ann", e);
      const auto pending = row("ann", "x");
      EXPECT_GT(pending.seq, highest) << "a new seq for every state";
      // The counter is read from sqlite_sequence and not from the rows, as it remembers the
      // highest seq given even after its row is gone. The next state must be above it.
      highest = std::stoll(testing::column(db_, "SELECT seq FROM sqlite_sequence WHERE name = 'sync_outbox'").at(0));
      // Each state is marked as refused and counted before the next one comes. If a replacement
      // carried the count over, a case with two events would end with 2 attempts instead of 1.
      ASSERT_TRUE(mark_outbox_refused(db_, pending.seq, "api: status 422: no", 422, true));
    }
    const auto pending = row("ann", "x");
    EXPECT_EQ(pending.body, c.events.back());
    EXPECT_EQ(pending.held, c.held);
    EXPECT_EQ(pending.attempts, 1) << "as marked above";
    EXPECT_EQ(testing::column(db_,
                              "SELECT count(*) FROM sync_outbox WHERE entry_id = 'x' AND user_id = 'ann' AND "
                              "collection = 'dictionary'")[0],
              "1");
    EXPECT_EQ(row("bob", "x").body, R"({"op":"edit","id":"x","text":"bob's"})");
    EXPECT_EQ(list_outbox(db_, kSnippetsCollection, "ann", 10)->size(), 1u);
  }

  // The answer to a state the user replaced while it was out goes to the state that replaced it.
  testing::exec(db_, "DELETE FROM sync_outbox");
  enqueue(kDictionaryCollection, "ann", R"({"op":"add","id":"x","text":"one","is_auto_learned":false})");
  // Remembers the seq that goes out. The edit queued next takes its place at a higher seq, so the
  // answer below names a seq that is no longer in the table.
  const auto sent = row("ann", "x");
  enqueue(kDictionaryCollection, "ann", R"({"op":"edit","id":"x","text":"two","is_auto_learned":false})");
  const std::string taken = R"({"op":"add","id":"x","text":"one","is_auto_learned":false})";
  // The answer says the state was taken, but the seq is the old one, so the newer edit must stay
  // pending. Matched by its entry id, it learns that the service holds the entry and what the
  // service's copy looks like.
  ASSERT_TRUE(record_outbox_sent(db_, kDictionaryCollection, "ann", {{sent.seq, "x", OutboxHeld::Yes, taken}}, true));
  auto later = row("ann", "x");
  EXPECT_EQ(later.body, R"({"op":"edit","id":"x","text":"two","is_auto_learned":false})");
  EXPECT_EQ(later.held, OutboxHeld::Yes);
  EXPECT_EQ(later.remote, taken);
  // Here the seq is the current one, but the state was not taken, so the entry remains. held
  // becomes Maybe, while the empty fourth value leaves the known remote copy alone.
  ASSERT_TRUE(record_outbox_sent(db_, kDictionaryCollection, "ann", {{later.seq, "x", OutboxHeld::Maybe, {}}}, false));
  EXPECT_EQ(row("ann", "x").held, OutboxHeld::Maybe);
  EXPECT_EQ(row("ann", "x").remote, taken) << "an answer that tells nothing of the state keeps the one known";
  // The current seq together with true removes the entry: nothing newer has replaced it, so
  // nothing is left to send.
  ASSERT_TRUE(record_outbox_sent(db_, kDictionaryCollection, "ann", {{later.seq, "x", OutboxHeld::Yes, {}}}, true));
  EXPECT_TRUE(list_outbox(db_, kDictionaryCollection, "ann", 10)->empty());

  // What a pull shows of the service's state is kept beside a pending one.
  enqueue(kDictionaryCollection, "ann", R"({"op":"delete","id":"x"})");
  // The calls share one connection and hand their errors on, so the outer assertion covers the
  // final write too. The same entry id under bob must not count as queued.
  ASSERT_TRUE(db_.with_conn([](sqlite3* conn) -> std::expected<void, DbError> {
    auto queued = outbox_has_entry(conn, kDictionaryCollection, "ann", "x");
    if (!queued) return std::unexpected(queued.error());
    EXPECT_TRUE(*queued);
    auto other = outbox_has_entry(conn, kDictionaryCollection, "bob", "x");
    if (!other) return std::unexpected(other.error());
    EXPECT_FALSE(*other);
    return set_outbox_remote(conn, kDictionaryCollection, "ann", "x", R"({"op":"edit","id":"x","text":"theirs"})");
  }));
  EXPECT_EQ(row("ann", "x").remote, R"({"op":"edit","id":"x","text":"theirs"})");
}

// --------------------------------------------------------------------------------------------- row mapping

TEST_F(Repos, RowsWrittenByOtherWritersAreReadOrRefused) {
  // Another writer's form of a time (blank separator, +02:00) reads as UTC.
  testing::exec(db_,
                "INSERT INTO dictionary_entries (id, user_id, text, created_at, updated_at) VALUES "
                "('d', 'ann', 'w', '2026-01-02 03:04:05+02:00', '2026-01-02t01:04:05Z')");
  // 03:04:05 at +02:00 is 01:04:05 UTC. The other column spells the same instant with a lower-case
  // t and a Z, so the two times compare equal.
  auto d = *get_dictionary_entry(db_, "ann", "d");
  EXPECT_EQ(d->created_at, at("2026-01-02T01:04:05+00:00"));
  EXPECT_EQ(d->updated_at, d->created_at);

  // An INTEGER duration reads as a float.
  auto row = testing::transcription("t", "ann", "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(insert_transcription(db_, row));
  testing::exec(db_, "UPDATE transcriptions SET recording_duration = 3 WHERE id = 't'");
  EXPECT_EQ((*list_transcriptions(db_, "ann", 1))[0].recording_duration, 3.0);

  // A bad time or a wrong storage class fails the whole list.
  struct Case {
    std::string sql;
    std::string error;
  };
  // The cases run in order on the same row, and each statement also repairs the column the
  // previous one spoiled, so that one fault is present at a time. Column numbers in the messages
  // count from 0. In the last case C3 opens a two-byte UTF-8 sequence, and 28 cannot continue it.
  const std::vector<Case> cases = {
      {"UPDATE transcriptions SET created_at = 'yesterday'",
       "sqlite: conversion error in column 7 (created_at): \"yesterday\": expected a digit at position 1"},
      {"UPDATE transcriptions SET created_at = '2026-01-01T00:00:00+00:00', raw_text = x'00ff'",
       "sqlite: invalid column type BLOB at index 2 (raw_text), expected TEXT"},
      {"UPDATE transcriptions SET raw_text = 'r', was_translated = 'yes'",
       "sqlite: invalid column type TEXT at index 6 (was_translated), expected INTEGER"},
      {"UPDATE transcriptions SET was_translated = 1, raw_text = CAST(x'c328' AS TEXT)",
       "sqlite: invalid UTF-8 text at index 2 (raw_text)"},
  };
  // A second, well-formed row of the same owner: the list must fail as a whole and not return this
  // one with the bad row left out.
  ASSERT_TRUE(insert_transcription(db_, testing::transcription("u", "ann", "2026-01-05T00:00:00+00:00")));
  for (const auto& c : cases) {
    testing::exec(db_, c.sql + " WHERE id = 't'");
    auto listed = list_transcriptions(db_, "ann", 10);
    ASSERT_FALSE(listed) << c.sql;
    EXPECT_EQ(listed.error().display(), c.error);
  }
  EXPECT_TRUE(list_transcriptions(db_, "bob", 10));  // other owners are unaffected
}

// Latencies are 64-bit in the row and are limited to 0 through 2147483647 in the record:
// 3000000000 becomes the upper bound, -5 becomes 0, and 77 passes unchanged.
TEST(Records, DtosCarryTimesAsTextAndClampLatencies) {
  auto row = testing::transcription("t", "ann", "2026-01-02T03:04:05.5+00:00");
  row.stt_latency_ms = 3'000'000'000;
  row.format_latency_ms = -5;
  row.translate_latency_ms = 77;
  row.backend = "b";
  auto dto = transcription_row_to_dto(row);
  // Half a second is written with three digits, .500, while the whole-second times further down
  // carry no fraction.
  EXPECT_EQ(dto.created_at, "2026-01-02T03:04:05.500+00:00");
  EXPECT_EQ(dto.stt_latency_ms, 2147483647);
  EXPECT_EQ(dto.format_latency_ms, 0);
  EXPECT_EQ(dto.translate_latency_ms, 77);
  EXPECT_EQ(dto.backend, "b");
  // An absent latency stays absent; it is not turned into 0, which would read as a measured time.
  row.stt_latency_ms.reset();
  EXPECT_EQ(transcription_row_to_dto(row).stt_latency_ms, std::nullopt);

  auto e = testing::entry("d", "ann", "w", "W");
  // The records for the front-end have no field for the owner.
  EXPECT_EQ(dictionary_row_to_dto(e),
            (DictionaryEntryDto{"d", "w", "W", "2026-01-01T10:00:00+00:00", "2026-01-01T10:00:00+00:00"}));
  auto s = testing::snippet("s", "ann", "n", "c", true);
  EXPECT_EQ(snippet_row_to_dto(s),
            (SnippetDto{"s", "n", "c", true, "2026-01-01T10:00:00+00:00", "2026-01-01T10:00:00+00:00"}));
}

// The id comes from the email alone. An empty session and one with a token but no email both give
// "anonymous", and the expiry plays no part. The last set also shows that new session data
// replaces the old, since the earlier email is gone.
TEST(Records, UserIdIsTheEmailWhateverTheExpiry) {
  auth::Session session;
  EXPECT_EQ(current_user_id_or_anonymous(session), "anonymous");
  session.set(auth::SessionData{.token = "t", .expires_at = auth::UtcTime{0, 0}, .email = "ann@example.com"});
  EXPECT_EQ(current_user_id_or_anonymous(session), "ann@example.com");
  session.set(auth::SessionData{.token = "t"});
  EXPECT_EQ(current_user_id_or_anonymous(session), "anonymous");
}

// A UUID is 32 hex digits and 4 hyphens, 36 characters. Index 14 holds the version, and index 19
// starts with the variant bits 10, which leaves 8, 9, a or b. The search for other characters also
// rules out upper case.
TEST(Records, UuidsAreVersionFourLowerHex) {
  auto a = platform::random_uuid_v4_or_abort();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(a, platform::random_uuid_v4_or_abort());
}

// The store offers the same statements through an object. The entries inserted through the free
// functions are visible in it, in the same order, so both work on one database.
TEST_F(Repos, SqliteStoreGivesTheDictationItsRowsAndDisplayTexts) {
  SqliteDictationStore store(db_);
  ASSERT_TRUE(upsert_dictionary_entry(db_, testing::entry("d", "ann", "b")));
  ASSERT_TRUE(upsert_dictionary_entry(db_, testing::entry("e", "ann", "A")));
  ASSERT_TRUE(upsert_snippet(db_, testing::snippet("s", "ann", "sig")));
  EXPECT_EQ(texts(*store.list_dictionary_entries("ann"), &DictionaryEntry::text), (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(store.list_snippets("ann")->size(), 1u);

  auto row = testing::transcription("t", "ann", "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(store.insert_transcription(row));
  // The store's error is compared directly with a string: it hands over the display text, where
  // the free function returns an error object with codes.
  EXPECT_EQ(store.insert_transcription(row).error(), "sqlite: UNIQUE constraint failed: transcriptions.id");
}

}  // namespace
}  // namespace nuvek::db
