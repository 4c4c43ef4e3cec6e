// The stored body and the command form of a workflow: what is written, what still reads, and the save check.
#include "workflows/records.hpp"
#include "workflows/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <span>

namespace nuvek::workflows {
namespace {

using domain::Language;
using domain::ProviderId;
using domain::ProviderKind;
using Json = nlohmann::ordered_json;

constexpr std::string_view kMinimal =
    R"({"id":"w1","kind":"UserDefined","displayName":"Mine","iconSystemName":"mic.fill","sourceLanguage":"auto",)"
    R"("sttModel":"UseDefault","behaviorFlags":{"useDictionary":true,"realtime":false}})";

Workflow full_workflow() {
  Workflow w;
  w.id = "w1";
  w.kind = WorkflowKind::shipped("casual");
  w.display_name = "  Casual \"q\"";
  w.icon_system_name = "text.bubble";
  w.source_language = Language::Ukrainian;
  w.stt_model = ModelRef::of(ProviderId::custom("https://x.test/v1"), "m");
  w.tone_style_id = "formal";
  w.tone_model = ModelRef::of(ProviderKind::OpenAI, "gpt-5.4-nano");
  w.translate_model = ModelRef::use_default();
  w.translate_target_language = Language::German;
  w.behavior_flags = {false, true};
  w.cached_prompt_version = 5000000000;
  w.added_from_catalog_at = 1.5;
  return w;
}

TEST(WorkflowBody, WritesCompactMembersInFieldOrderAndLeavesOutAbsentOnes) {
  auto w = full_workflow();
  EXPECT_EQ(serialize_workflow_body(w).value(),
            R"({"id":"w1","kind":{"Shipped":{"seed_id":"casual"}},"displayName":"  Casual \"q\"",)"
            R"("iconSystemName":"text.bubble","sourceLanguage":"ukrainian",)"
            R"("sttModel":{"Explicit":{"provider":{"CustomOpenAICompat":"https://x.test/v1"},"model_id":"m"}},)"
            R"("toneStyleId":"formal","toneModel":{"Explicit":{"provider":"OpenAI","model_id":"gpt-5.4-nano"}},)"
            R"("translateModel":"UseDefault","translateTargetLanguage":"german",)"
            R"("behaviorFlags":{"useDictionary":false,"realtime":true},"cachedPromptVersion":5000000000,)"
            R"("addedFromCatalogAt":1.5})");
  EXPECT_EQ(deserialize_workflow_body(serialize_workflow_body(w).value()).value(), w);

  Workflow tone_only = deserialize_workflow_body(kMinimal).value();
  tone_only.tone_model = ModelRef::use_default();
  auto body = serialize_workflow_body(tone_only).value();
  for (auto member : {"toneStyleId", "translateModel", "translateTargetLanguage", "cachedPromptVersion",
                      "addedFromCatalogAt", "null"})
    EXPECT_THAT(body, ::testing::Not(::testing::HasSubstr(member))) << member;
  auto payload = payload_to_json(workflow_to_payload(tone_only));
  EXPECT_EQ(payload.size(), 13u);
  for (auto member :
       {"toneStyleId", "translateModel", "translateTargetLanguage", "cachedPromptVersion", "addedFromCatalogAt"})
    EXPECT_TRUE(payload.at(member).is_null()) << member;
}

TEST(WorkflowBody, NonFiniteCatalogueTimeIsWrittenAsNull) {
  auto w = full_workflow();
  w.added_from_catalog_at = std::numeric_limits<double>::infinity();
  EXPECT_THAT(serialize_workflow_body(w).value(), ::testing::HasSubstr(R"("addedFromCatalogAt":null)"));
  EXPECT_TRUE(payload_to_json(workflow_to_payload(w)).at("addedFromCatalogAt").is_null());
}

std::string with(std::string_view extra_members) {
  std::string body(kMinimal);
  body.pop_back();
  return body + "," + std::string(extra_members) + "}";
}

std::string without(std::string_view member) {
  auto j = Json::parse(kMinimal);
  j.erase(std::string(member));
  return j.dump();
}

TEST(WorkflowBody, OlderBodiesStillRead) {
  // A body without a speech model, or with null, reads as the default and is written back explicitly.
  auto no_stt = deserialize_workflow_body(without("sttModel")).value();
  EXPECT_EQ(no_stt.stt_model, ModelRef::use_default());
  EXPECT_THAT(serialize_workflow_body(no_stt).value(), ::testing::HasSubstr(R"("sttModel":"UseDefault")"));
  auto json = Json::parse(kMinimal);
  json["sttModel"] = nullptr;
  EXPECT_EQ(deserialize_workflow_body(json.dump()).value().stt_model, ModelRef::use_default());

  // Legacy and unknown members are dropped.
  auto legacy =
      deserialize_workflow_body(with(R"("formatModel":{"Explicit":{"x":1}},"formatPromptOverride":"p","future":[1,2])"))
          .value();
  auto rewritten = serialize_workflow_body(legacy).value();
  EXPECT_THAT(rewritten, ::testing::Not(::testing::HasSubstr("format")));

  // Later top-level member wins; null optional members are no value.
  auto twice = deserialize_workflow_body(with(R"("displayName":"Second","toneStyleId":null,"toneModel":null)")).value();
  EXPECT_EQ(twice.display_name, "Second");
  EXPECT_FALSE(twice.tone_style_id);
  EXPECT_FALSE(twice.tone_model);
}

struct LenientCase {
  std::string name;
  std::string body;
  std::function<void(Workflow&)> expected;  // applied to the minimal workflow
};

void expect_each_reads(std::span<const LenientCase> cases) {
  for (const auto& c : cases) {
    Workflow expected = deserialize_workflow_body(kMinimal).value();
    c.expected(expected);
    auto r = deserialize_workflow_body(c.body);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, expected) << c.name;
  }
}

TEST(WorkflowBody, RepeatedMembersAndFlagArraysRead) {
  const LenientCase cases[] = {
      {"repeat inside a flags object: the later inner value",
       with(R"("behaviorFlags":{"useDictionary":true,"useDictionary":false,"realtime":true})"),
       [](Workflow& w) {
         w.behavior_flags = {false, true};
       }},
      {"repeat inside a model: the later inner value",
       with(R"("toneModel":{"Explicit":{"provider":"OpenAI","model_id":"a","model_id":"b"}})"),
       [](Workflow& w) { w.tone_model = ModelRef::of(ProviderKind::OpenAI, "b"); }},
      {"an earlier copy with an inner repeat is replaced by the later copy",
       with(R"("toneModel":{"Explicit":{"provider":"OpenAI","model_id":"a","model_id":"b"}},"toneModel":null)"),
       [](Workflow&) {}},
      {"the later flags copy replaces the earlier one whole",
       with(R"("behaviorFlags":{"useDictionary":false,"realtime":true,"realtime":true})"),
       [](Workflow& w) {
         w.behavior_flags = {false, true};
       }},
      {"flags as an array of the two in field order", with(R"("behaviorFlags":[false,true])"),
       [](Workflow& w) {
         w.behavior_flags = {false, true};
       }},
      {"flags object with other members", with(R"("behaviorFlags":{"realtime":true,"x":1,"useDictionary":false})"),
       [](Workflow& w) {
         w.behavior_flags = {false, true};
       }},
  };
  expect_each_reads(cases);
}

TEST(WorkflowBody, FieldsOfVariantsReadFromArraysAndNamesFromSingleKeyObjects) {
  const LenientCase cases[] = {
      {"a built-in's kind with its seed in an array", with(R"("kind":{"Shipped":["casual"]})"),
       [](Workflow& w) { w.kind = WorkflowKind::shipped("casual"); }},
      {"a tone model as provider and model id in an array",
       with(R"("toneModel":{"Explicit":["OpenAI","gpt-5.4-nano"]})"),
       [](Workflow& w) { w.tone_model = ModelRef::of(ProviderKind::OpenAI, "gpt-5.4-nano"); }},
      {"a speech model in an array, with a custom endpoint",
       with(R"("sttModel":{"Explicit":[{"CustomOpenAICompat":"https://x.test/v1"},"m"]})"),
       [](Workflow& w) { w.stt_model = ModelRef::of(ProviderId::custom("https://x.test/v1"), "m"); }},
      {"a translation model in an array, then its target",
       with(R"("translateModel":{"Explicit":["Anthropic","c"]},"translateTargetLanguage":{"german":null})"),
       [](Workflow& w) {
         w.translate_model = ModelRef::of(ProviderKind::Anthropic, "c");
         w.translate_target_language = Language::German;
       }},
      {"names as objects of one member holding null",
       with(R"("kind":{"UserDefined":null},"sourceLanguage":{"english":null},"toneModel":{"UseDefault":null})"),
       [](Workflow& w) {
         w.source_language = Language::English;
         w.tone_model = ModelRef::use_default();
       }},
      {"white space between every token", Json::parse(with(R"("kind":{"Shipped":["casual"]})")).dump(2),
       [](Workflow& w) { w.kind = WorkflowKind::shipped("casual"); }},
      {"escapes, a surrogate pair included", with(R"("displayName":"\u0414\u0456\u043c \ud83d\ude00\t\"")"),
       [](Workflow& w) { w.display_name = "Дім 😀\t\""; }},
  };
  expect_each_reads(cases);
}

struct BadBody {
  std::string body;
  std::string message;
  // The error points at the last character of the last copy of this text in the body.
  std::string points_at;
};

// " at line 1 column N" for a body on one line of plain characters.
std::string where(const BadBody& c) {
  auto at = c.body.rfind(c.points_at);
  if (at == std::string::npos) return "(marker not in body)";
  return " at line 1 column " + std::to_string(at + c.points_at.size());
}

TEST(WorkflowBody, ReaderFailuresCarryTheReadersMessageAndWhereItArose) {
  auto flags_without_realtime = Json::parse(kMinimal);
  flags_without_realtime["behaviorFlags"].erase("realtime");
  const BadBody cases[] = {
      // A required member that no copy supplied: at the closing brace.
      {without("id"), "missing field `id`", "}"},
      {without("behaviorFlags"), "missing field `behaviorFlags`", "}"},
      {R"({"id":"w1","displayName":"x"})", "missing field `kind`", "}"},
      // A member's value that does not fit: at the value's last character.
      {flags_without_realtime.dump(), "missing field `realtime`", R"({"useDictionary":true})"},
      {with(R"("kind":"Shipped")"), "invalid type: unit variant, expected struct variant", R"("Shipped")"},
      {with(R"("sttModel":"Explicit")"), "invalid type: unit variant, expected struct variant", R"("Explicit")"},
      {with(R"("kind":"Builtin")"), "unknown variant `Builtin`, expected `UserDefined` or `Shipped`", R"("Builtin")"},
      {with(R"("toneModel":"Default")"), "unknown variant `Default`, expected `UseDefault` or `Explicit`",
       R"("Default")"},
      {with(R"("sourceLanguage":{"english":1})"), "invalid type: integer `1`, expected unit", "1"},
      {with(R"("sttModel":5)"), "invalid type: integer `5`, expected string or map", "5"},
      {with(R"("sttModel":[])"), "invalid type: sequence, expected string or map", "[]"},
      {with(R"("sttModel":{"UseDefault":null,"Explicit":{}})"), "invalid value: map, expected map with a single key",
       "{}}"},
      {with(R"("id":null)"), "invalid type: null, expected a string", "null"},
      // Every copy of a repeated member is read, so a broken earlier one fails though a good one follows.
      {R"({"id":5,)" + with(R"("id":"w2")").substr(1), "invalid type: integer `5`, expected a string", "5"},
      {with(R"("behaviorFlags":[true])"), "invalid length 1, expected struct BehaviorFlags with 2 elements", "[true]"},
      {with(R"("behaviorFlags":[true,1])"), "invalid type: integer `1`, expected a boolean", "[true,1]"},
      {with(R"("behaviorFlags":"on")"), "invalid type: string \"on\", expected struct BehaviorFlags", R"("on")"},
      {with(R"("kind":{"Shipped":[]})"),
       "invalid length 0, expected struct variant WorkflowKind::Shipped with 1 element", "[]"},
      {with(R"("kind":{"Shipped":["a","b"]})"), "invalid length 2, expected fewer elements in array", R"("b"])"},
      {with(R"("kind":{"Shipped":[5]})"), "invalid type: integer `5`, expected a string", "[5]"},
      {with(R"("toneModel":{"Explicit":["OpenAI"]})"),
       "invalid length 1, expected struct variant ModelRef::Explicit with 2 elements", R"(["OpenAI"])"},
      {with(R"("toneModel":{"Explicit":{"provider":"OpenAI"}})"), "missing field `model_id`", R"("OpenAI"})"},
      {with(R"("cachedPromptVersion":1.5)"), "invalid type: floating point `1.5`, expected i64", "1.5"},
      {with(R"("cachedPromptVersion":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64", "9223372036854775808"},
      {"[]", "invalid type: sequence, expected a Workflow object", "]"},
      {"null", "invalid type: null, expected a Workflow object", "null"},
      {R"("w1")", "invalid type: string \"w1\", expected a Workflow object", R"("w1")"},
      // An enumeration in the text begins with a quotation mark or a brace (or is null where null is allowed);
      // anything else is a value missing: at the character found instead.
      {with(R"("kind":5)"), "expected value", "5"},
      {with(R"("kind":null)"), "expected value", R"("kind":n)"},
      {with(R"("sourceLanguage":["english"])"), "expected value", R"("sourceLanguage":[)"},
      {with(R"("toneModel":false)"), "expected value", R"("toneModel":f)"},
      {with(R"("translateTargetLanguage":7)"), "expected value", "7"},
      // The text itself: at the character where it goes wrong.
      {with(R"("toneModel":{"UseDefault":null,"Explicit":{}})"), "expected `}`", "null,"},
      {std::string(kMinimal) + " {}", "trailing characters", " {"},
      {"{not json", "key must be a string", "{n"},
      {with(R"("future":[1,])"), "trailing comma", "[1,]"},
      {with(R"("future":01)"), "invalid number", "01"},
      {with(R"("future":"\x")"), "invalid escape", R"(\x)"},
      {with(R"("future":"\ud800")"), "lone leading surrogate in hex escape", R"(\ud800")"},
      {with(R"("future":1e999)"), "number out of range", "future\":1"},
      {with(R"("future":tru)"), "expected ident", "tru}"},
      {with(R"("future":[)"), "expected value", "[}"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_workflow_body(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.message + where(c)) << c.body;
  }
}

TEST(WorkflowBody, PositionsCountLinesAndCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\n  \"id\": \"w1\",\n  \"kind\": 5\n}", "expected value at line 3 column 11"},
      {R"({"displayName":"Дім","kind":5})", "expected value at line 1 column 29"},
      {"{\"id\":\"w1\",\r\n\"displayName\":\"x\"}\n", "missing field `kind` at line 2 column 18"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {R"({"id":"w1)", "EOF while parsing a string at line 1 column 10"},
      {"{\"id\":\"a\xff\"}", "invalid unicode code point at line 1 column 9"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded at line 1 column 130"},
  };
  for (const auto& [body, message] : cases) {
    auto r = deserialize_workflow_body(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), message) << body;
  }
  // Repeats inside members that are discarded do not matter.
  EXPECT_TRUE(deserialize_workflow_body(with(R"("formatModel":{"a":1,"a":2})")));
}

TEST(WorkflowPayloadForm, ReadsStrictlyAndClampsThePromptVersion) {
  auto payload = payload_to_json(workflow_to_payload(full_workflow()));
  EXPECT_EQ(payload.at("cachedPromptVersion").get<int64_t>(), 2147483647);
  auto w = full_workflow();
  w.cached_prompt_version = -5000000000;
  EXPECT_EQ(workflow_to_payload(w).cached_prompt_version, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(payload_to_workflow(payload_from_json(payload).value()).cached_prompt_version, 2147483647);

  auto missing_stt = Json::parse(without("sttModel"));
  EXPECT_EQ(payload_from_json(missing_stt).error(), "missing field `sttModel`");
  auto null_stt = Json::parse(kMinimal);
  null_stt["sttModel"] = nullptr;
  EXPECT_FALSE(payload_from_json(null_stt));
  auto too_big = Json::parse(kMinimal);
  too_big["cachedPromptVersion"] = 5000000000;
  EXPECT_EQ(payload_from_json(too_big).error(), "invalid value: integer `5000000000`, expected i32");
  auto seven = Json::parse(kMinimal);
  seven["cachedPromptVersion"] = 7;
  seven["unknown"] = true;
  EXPECT_EQ(payload_from_json(seven).value().cached_prompt_version, 7);
}

struct ValidationCase {
  std::string name;
  std::function<void(Workflow&)> change;
  std::optional<std::string> error;
};

TEST(WorkflowValidation, FirstFailingRuleDecides) {
  const ValidationCase cases[] = {
      {"valid minimal", [](Workflow&) {}, std::nullopt},
      {"blank name wins over other failures",
       [](Workflow& w) {
         w.display_name = "   ";
         w.tone_style_id = "formal";
       },
       "workflow name cannot be empty"},
      {"unicode blank name", [](Workflow& w) { w.display_name = "\u3000\u00a0"; }, "workflow name cannot be empty"},
      {"style none without model", [](Workflow& w) { w.tone_style_id = "none"; }, std::nullopt},
      {"style None without model", [](Workflow& w) { w.tone_style_id = "None"; }, "tone role requires a prompt"},
      {"empty style without model", [](Workflow& w) { w.tone_style_id = ""; }, "tone role requires a prompt"},
      {"translate without target", [](Workflow& w) { w.translate_model = ModelRef::use_default(); },
       "translate stage requires a target language"},
      {"target without translate", [](Workflow& w) { w.translate_target_language = Language::German; }, std::nullopt},
      {"stt reported first",
       [](Workflow& w) {
         w.stt_model = ModelRef::of(ProviderKind::OpenAI, " ");
         w.tone_model = ModelRef::of(ProviderKind::OpenAI, "");
       },
       "model id is required when an explicit provider is selected (role: stt)"},
      {"translate model id",
       [](Workflow& w) {
         w.translate_model = ModelRef::of(ProviderKind::OpenAI, "\t");
         w.translate_target_language = Language::English;
       },
       "model id is required when an explicit provider is selected (role: translate)"},
  };
  for (const auto& c : cases) {
    Workflow w = deserialize_workflow_body(kMinimal).value();
    c.change(w);
    auto r = validate_workflow_models(w);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
}

TEST(ModelRefresh, OnlyRetiredIdsOfTheNamedProvidersChange) {
  EXPECT_EQ(refresh_model_id(ModelRole::Stt, ProviderKind::NuvekOpenAI, "whisper-1"), "gpt-transcribe");
  EXPECT_EQ(refresh_model_id(ModelRole::Stt, ProviderKind::OpenAI, "gpt-4o-mini-transcribe"), "gpt-transcribe");
  EXPECT_EQ(refresh_model_id(ModelRole::Tone, ProviderKind::OpenAI, "gpt-4o-mini"), "gpt-5.4-nano");
  EXPECT_EQ(refresh_model_id(ModelRole::Translate, ProviderKind::OpenAI, "gpt-4o"), "gpt-5-mini");
  EXPECT_EQ(refresh_model_id(ModelRole::Stt, ProviderKind::Anthropic, "gpt-4o"), std::nullopt);
  EXPECT_EQ(refresh_model_id(ModelRole::Tone, ProviderKind::NuvekOpenAI, "gpt-4o"), std::nullopt);
  EXPECT_EQ(refresh_model_id(ModelRole::Tone, ProviderKind::OpenAI, "GPT-4o"), std::nullopt);
}

}  // namespace
}  // namespace nuvek::workflows
