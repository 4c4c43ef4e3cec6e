/*
 * Checks how a catalogue of type descriptions hands out references. Two helper types feed the
 * tests: one asked for by name, which counts its fills, and one that contains itself and is asked
 * for inline. Each test starts with an empty catalogue, describes types through it, then looks at
 * the reference returned to the caller and at the entry left behind. The order of the describe
 * calls matters, because some tests check the creation order or the number of entries afterwards.
 */
#include "boundary/types.hpp"

#include <gtest/gtest.h>

namespace nuvek::boundary {
namespace {

// A named record with one text field; counts how often its entry is filled.
TypeDescription describe_style(TypeCatalogue& c, int* fills) {
  auto def = [](TypeCatalogue& cat) { return named_record({{"id", plain_field(describe_text(cat))}}); };
  return c.reference(
      "nuvek_core::workflows::ToneStyleDto", {"style.cpp", 3, 1}, {}, false,
      [&, fills](TypeCatalogue& cat, NamedTypeEntry& e) {
        // Runs when the catalogue fills the entry, so the counter shows whether a second request
        // for the same identity filled it again.
        ++*fills;
        e.name = "ToneStyleDto";
        e.module_path = "nuvek_core::workflows";
        e.definition = Box<TypeDescription>(def(cat));
      },
      [def](TypeCatalogue& cat, const GenericArguments&) { return def(cat); });
}

// A record that holds itself, asked for inline.
TypeDescription describe_node(TypeCatalogue& c);
// Calls describe_node, which can come back here through its callbacks. The recursion ends because
// the catalogue answers the inner request for tests::Node with a recursive reference instead of
// expanding it again.
TypeDescription node_definition(TypeCatalogue& c) {
  return named_record({{"next", plain_field(optional_of(describe_node(c)))}});
}
TypeDescription describe_node(TypeCatalogue& c) {
  return c.reference(
      "tests::Node", {}, {}, true,
      [](TypeCatalogue& cat, NamedTypeEntry& e) {
        e.name = "Node";
        e.definition = Box<TypeDescription>(node_definition(cat));
      },
      [](TypeCatalogue& cat, const GenericArguments&) { return node_definition(cat); });
}

TEST(TypeCatalogue, ATypeUsedManyTimesHasOneEntryFilledOnce) {
  TypeCatalogue c;
  int fills = 0;
  auto first = describe_style(c, &fills);
  auto again = describe_style(c, &fills);
  EXPECT_EQ(fills, 1);
  EXPECT_EQ(first, again);
  ASSERT_TRUE(first.is_reference());
  EXPECT_EQ(first.reference().form, TypeReference::Form::ByName);
  EXPECT_EQ(first.reference().identity, "nuvek_core::workflows::ToneStyleDto");
  // The record's slot comes before the text entry its field uses.
  EXPECT_EQ(c.creation_order(),
            (std::vector<std::string>{"nuvek_core::workflows::ToneStyleDto", std::string(kTextIdentity)}));
  EXPECT_EQ(c.find("nuvek_core::workflows::ToneStyleDto")->location.file, "style.cpp");
}

TEST(TypeCatalogue, TextIsAnInlineReferenceToThePrimitive) {
  TypeCatalogue c;
  EXPECT_FALSE(c.contains(kTextIdentity));
  auto text = describe_text(c);
  ASSERT_TRUE(text.is_reference());
  EXPECT_EQ(text.reference().form, TypeReference::Form::Inline);
  // The first star opens the optional definition, the second the box around the description.
  EXPECT_EQ(**text.reference().definition, primitive(PrimitiveKind::String));
  ASSERT_TRUE(c.contains(kTextIdentity));
  // The primitive's entry has no definition; the inline reference is what carries it.
  EXPECT_FALSE(c.find(kTextIdentity)->definition);
}

TEST(TypeCatalogue, AListOfRecordsRegistersTheRecordFirstAndIsInline) {
  TypeCatalogue c;
  int fills = 0;
  auto element = describe_style(c, &fills);
  auto list = describe_list(c, element);
  // The record and its text field were described before the list was, so the list's entry is last.
  EXPECT_EQ(c.creation_order().back(), kListIdentity);
  EXPECT_FALSE(c.find(kListIdentity)->definition);
  ASSERT_EQ(c.find(kListIdentity)->generics.size(), 1u);
  ASSERT_EQ(list.reference().form, TypeReference::Form::Inline);
  EXPECT_EQ(**list.reference().definition, plain_list(element));
  EXPECT_EQ(element.reference().form, TypeReference::Form::ByName);
}

TEST(TypeCatalogue, ResultInstancesShareOneEntryWithOkAndErr) {
  TypeCatalogue c;
  auto unit_result = describe_result(c, unit_type(), describe_text(c));
  auto text_result = describe_result(c, describe_text(c), describe_text(c));
  const auto* entry = c.find(kResultIdentity);
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->generics.size(), 2u);
  EXPECT_EQ(entry->generics[0].name, "T");
  EXPECT_EQ(entry->generics[1].name, "E");
  const auto& record = std::get<TypeDescription::Record>((*entry->definition)->kind);
  ASSERT_EQ(record.fields.named.size(), 2u);
  EXPECT_EQ(record.fields.named[0].first, "ok");
  EXPECT_EQ(record.fields.named[1].first, "err");
  EXPECT_EQ(unit_result.reference().form, TypeReference::Form::ByName);
  EXPECT_EQ(unit_result.reference().arguments.at(0).second, unit_type());
  EXPECT_EQ(unit_result.reference().arguments.at(1).second, describe_text(c));
  // Both refer to the one result entry; the argument for T, unit or text, is what makes them
  // unequal.
  EXPECT_NE(unit_result, text_result);
  EXPECT_EQ(describe_result(c, unit_type(), describe_text(c)), unit_result);
  // The text primitive and the result. The unit type adds no entry, and neither does a further
  // instance of the result.
  EXPECT_EQ(c.size(), 2u);
}

TEST(TypeCatalogue, ARecordHoldingItselfInlineEndsInARecursiveReference) {
  TypeCatalogue c;
  auto node = describe_node(c);
  ASSERT_EQ(node.reference().form, TypeReference::Form::Inline);
  const auto& record = std::get<TypeDescription::Record>((*node.reference().definition)->kind);
  // The way to the inner reference: the node's record, its field next, then the optional around
  // it.
  const auto& next = std::get<TypeDescription::Optional>((*record.fields.named.at(0).second.type)->kind);
  ASSERT_TRUE(next.inner->is_reference());
  EXPECT_EQ(next.inner->reference().form, TypeReference::Form::Recursive);
  ASSERT_FALSE(next.inner->reference().chain.empty());
  EXPECT_EQ(next.inner->reference().chain.front().identity, "tests::Node");
  EXPECT_EQ(c.size(), 1u);
}

}  // namespace
}  // namespace nuvek::boundary
