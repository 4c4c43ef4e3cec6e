// The statements over the workflows, tone_styles and custom_endpoints tables.
#include "workflow_support.hpp"
#include "workflows/repos.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nuvek::workflows {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Joins order and deleted state into one string per row, so a single ElementsAre checks both: a
// deleted row "b" reads "b(deleted)", a live one just "b". The list order is kept as the query
// gave it.
std::vector<std::string> ids(const std::vector<WorkflowRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id + (r.deleted ? "(deleted)" : ""));
  return out;
}

TEST(WorkflowRows, DeletedRowsAndTimes) {
  test::TempDb tmp;
  // The four fields are id, body, updated_at and deleted, so "b" starts out as an already deleted
  // row with time 200.
  ASSERT_TRUE(upsert_workflow(tmp.db(), WorkflowRow{"a", "{}", 100, false}));
  ASSERT_TRUE(upsert_workflow(tmp.db(), WorkflowRow{"b", "{}", 200, true}));
  ASSERT_TRUE(soft_delete_workflow(tmp.db(), "b", 300));  // already deleted: the time still moves
  // Deleting an id with no row succeeds and creates nothing: the full list below still holds just
  // two rows.
  ASSERT_TRUE(soft_delete_workflow(tmp.db(), "nobody", 300));
  EXPECT_THAT(ids(list_workflow_rows(tmp.db(), INT64_MAX, 0).value()), ElementsAre("a"));
  EXPECT_THAT(ids(list_all_workflow_rows(tmp.db()).value()), ElementsAre("b(deleted)", "a"));
  // The lookup by id also returns deleted rows, so a caller has to test the flag itself. An id
  // with no row is a success holding no value, not an error.
  EXPECT_EQ(find_workflow_row(tmp.db(), "b").value(), (WorkflowRow{"b", "{}", 300, true}));
  EXPECT_EQ(find_workflow_row(tmp.db(), "c").value(), std::nullopt);

  // The upsert replaces the whole row, the deleted flag included, which brings "b" back. Its time
  // of 400 against 100 puts it ahead of "a".
  ASSERT_TRUE(upsert_workflow(tmp.db(), WorkflowRow{"b", "{\"x\":1}", 400, false}));
  EXPECT_THAT(ids(list_workflow_rows(tmp.db(), INT64_MAX, 0).value()), ElementsAre("b", "a"));
}

// A body stored as something other than text spoils only its own row: the list still reads, and that row comes
// back with the reason its body cannot be read.
TEST(WorkflowRows, ABodyThatIsNotTextSpoilsOnlyItsOwnRow) {
  test::TempDb tmp;
  ASSERT_TRUE(upsert_workflow(tmp.db(), WorkflowRow{"a", "{}", 100, false}));
  // Raw SQL is needed here because WorkflowRow holds its body as a string, while X'00' is a blob
  // literal. The time 50 places "z" after "a".
  tmp.exec("INSERT INTO workflows (id, body, updated_at, deleted) VALUES ('z', X'00', 50, 0)");
  auto rows = list_workflow_rows(tmp.db(), INT64_MAX, 0);
  ASSERT_TRUE(rows) << rows.error().display();
  // A fatal check, since the at(0) and at(1) calls below need both rows to be there.
  ASSERT_THAT(ids(*rows), ElementsAre("a", "z"));
  EXPECT_EQ(rows->at(0).unreadable_body, std::nullopt);
  EXPECT_EQ(rows->at(0).body, "{}");
  ASSERT_TRUE(rows->at(1).unreadable_body);
  EXPECT_THAT(*rows->at(1).unreadable_body, HasSubstr("BLOB"));
  EXPECT_TRUE(rows->at(1).body.empty());
}

TEST(ToneStyleRows, OrderAndReplacement) {
  test::TempDb tmp;
  // The two server rows differ only in id and name, and are saved with "b" first. The list must
  // still give "A" before "b", so the tie is settled by name and not by id or order of saving.
  ASSERT_TRUE(upsert_tone_style(tmp.db(), ToneStyleRow{"1", "b", "p", std::nullopt, "server", 1, 10}));
  ASSERT_TRUE(upsert_tone_style(tmp.db(), ToneStyleRow{"2", "A", "p", std::nullopt, "server", 1, 10}));
  ASSERT_TRUE(upsert_tone_style(tmp.db(), ToneStyleRow{"3", "z", "p", "icon", "custom", std::nullopt, 10}));
  std::vector<std::string> names;
  // The result gets a name because value() on a temporary would hand the loop a reference into an
  // object destroyed before the first pass.
  auto listed = list_tone_styles(tmp.db());
  for (const auto& r : listed.value()) names.push_back(r.display_name);
  EXPECT_THAT(names, ElementsAre("z", "A", "b"));

  // Replacement also writes the empty fields: the last two go from 1 and 10 to none instead of
  // keeping their old values.
  ASSERT_TRUE(
      upsert_tone_style(tmp.db(), ToneStyleRow{"1", "n", "q", std::nullopt, "custom", std::nullopt, std::nullopt}));
  EXPECT_EQ(get_tone_style(tmp.db(), "1").value(),
            (ToneStyleRow{"1", "n", "q", std::nullopt, "custom", std::nullopt, std::nullopt}));
  ASSERT_TRUE(delete_tone_style(tmp.db(), "1"));
  // The second delete finds no row and still succeeds, so deleting can be repeated.
  ASSERT_TRUE(delete_tone_style(tmp.db(), "1"));
  EXPECT_EQ(get_tone_style(tmp.db(), "1").value(), std::nullopt);
}

TEST(CustomEndpointRows, ASecondSaveKeepsTheFirstTimeAndPlace) {
  test::TempDb tmp;
  // Saved with time 20 before "a" with time 10, so the expected list shows sorting by created_at
  // and not by order of saving.
  ASSERT_TRUE(upsert_custom_endpoint(tmp.db(), CustomEndpointRow{"https://b", "mb", std::nullopt, 20}));
  ASSERT_TRUE(upsert_custom_endpoint(tmp.db(), CustomEndpointRow{"https://a", "ma", "A", 10}));
  // Two saves in one second keep the order they were made in.
  ASSERT_TRUE(upsert_custom_endpoint(tmp.db(), CustomEndpointRow{"https://d", "md", std::nullopt, 30}));
  ASSERT_TRUE(upsert_custom_endpoint(tmp.db(), CustomEndpointRow{"https://c", "mc", std::nullopt, 30}));
  // A later save of "a" takes the new model and label (here: none) and keeps created_at 10.
  ASSERT_TRUE(upsert_custom_endpoint(tmp.db(), CustomEndpointRow{"https://a", "ma2", std::nullopt, 99}));
  // Had the later save of "a" stored its 99, that row would come last instead of first.
  EXPECT_THAT(list_custom_endpoints(tmp.db()).value(),
              ElementsAre(CustomEndpointRow{"https://a", "ma2", std::nullopt, 10},
                          CustomEndpointRow{"https://b", "mb", std::nullopt, 20},
                          CustomEndpointRow{"https://d", "md", std::nullopt, 30},
                          CustomEndpointRow{"https://c", "mc", std::nullopt, 30}));

  ASSERT_TRUE(delete_custom_endpoint(tmp.db(), "https://b"));
  ASSERT_TRUE(delete_custom_endpoint(tmp.db(), "https://b"));
  EXPECT_EQ(list_custom_endpoints(tmp.db()).value().size(), 3u);

  // Unlike a workflow body, an unreadable model_id fails the whole list, even though the three
  // other rows are fine.
  tmp.exec("INSERT INTO custom_endpoints (url, model_id, label, created_at) VALUES ('https://z', X'00', NULL, 1)");
  auto rows = list_custom_endpoints(tmp.db());
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind, db::DbError::Kind::Sql);
}

}  // namespace
}  // namespace nuvek::workflows
