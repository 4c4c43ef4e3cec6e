// The readers of the records and enumerations that arrive as command arguments, as the dispatch runs them: the
// declared readers of their owners, with the argument error texts the page receives.
#include "api/api.hpp"
#include "audio/sound_settings.hpp"
#include "domain/provider.hpp"
#include "hotkey/hotkey.hpp"
#include "ipc/decode.hpp"
#include "workflows/records.hpp"
#include "workflows/workflows.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

namespace nuvek::ipc {
namespace {

// The display text of decoding the argument `key` of `command` from the request line's body as T, or "ok".
template <class T>
std::string decoded(std::string_view command, std::string_view key, std::string_view body) {
  // The body is parsed with repeated members kept. An ordinary JSON object holds one value per
  // key, so the reader could not report "duplicate field" after a normal parse.
  auto r = decode_required<T>(command, key, CommandBody(boundary::parse_keeping_repeats(body)));
  return r ? "ok" : r.error().display();
}

// The outer object is left open on purpose: its closing brace is missing so that a case can append
// further members before the text is closed.
constexpr std::string_view kFlow =
    R"({"id":"w","kind":"UserDefined","displayName":"Mail","iconSystemName":"envelope","sourceLanguage":"english",)"
    R"("sttModel":"UseDefault","toneStyleId":null,"toneModel":null,"translateModel":null,)"
    R"("translateTargetLanguage":null,"behaviorFlags":{"useDictionary":true,"realtime":false},)"
    R"("cachedPromptVersion":null,"addedFromCatalogAt":null)";

// Wraps the record as the argument "workflow". In the format text "{{" and "}}" stand for single
// braces, so the end comes out as two: one closes kFlow, the other the request body. Members must
// start with a comma, as in `,"x":1`, or be empty.
std::string flow_with(std::string_view members) { return fmt::format("{{\"workflow\":{}{}}}}}", kFlow, members); }

// One row of the table: the outcome already decoded and the outcome wanted. The wanted text leaves
// out the prefix naming argument and command, and the opening words of `what` choose that prefix
// in the loop, so they are more than a label.
struct Case {
  std::string_view what;
  std::string got;
  std::string_view want;
};

TEST(ArgumentReaders, RefuseWhatTheFormsRefuseWithTheDispatchTexts) {
  // Each prefix repeats the argument and command names that the matching rows pass to decoded();
  // if one side changes, the other must follow.
  const std::string kSave = "invalid args `workflow` for command `workflows_save`: ";
  const std::string kByok = "invalid args `provider` for command `byok_set`: ";
  const std::string kHotkey = "invalid args `binding` for command `hotkey_set`: ";
  const std::string kSound = "invalid args `value` for command `sound_settings_set`: ";
  const std::string kTranslate = "invalid args `value` for command `translate_settings_set`: ";
  const std::string kTone = "invalid args `dto` for command `tone_styles_save`: ";
  using workflows::WorkflowPayload;
  // The rows also fix which error wins. {"id":"w"} reports `kind`, the next member in order, as
  // missing, while a body holding just a bad sourceLanguage reports the bad value although id is
  // absent too: values are judged as they are read, and missing members at the end. A record may
  // also arrive as an array of its members in order, where the length must match: one element is
  // too short for a workflow's 13, and three are too many for a binding's 2.
  const Case cases[] = {
      {"a whole workflow", decoded<WorkflowPayload>("workflows_save", "workflow", flow_with("")), "ok"},
      {"an unknown member is skipped", decoded<WorkflowPayload>("workflows_save", "workflow", flow_with(R"(,"x":1)")),
       "ok"},
      {"a repeated member", decoded<WorkflowPayload>("workflows_save", "workflow", flow_with(R"(,"displayName":"B")")),
       "duplicate field `displayName`"},
      {"the record's name", decoded<WorkflowPayload>("workflows_save", "workflow", R"({"workflow":"w"})"),
       R"(invalid type: string "w", expected struct WorkflowPayload)"},
      {"a missing member", decoded<WorkflowPayload>("workflows_save", "workflow", R"({"workflow":{"id":"w"}})"),
       "missing field `kind`"},
      {"an unknown language",
       decoded<WorkflowPayload>("workflows_save", "workflow", R"({"workflow":{"sourceLanguage":"English"}})"),
       "unknown variant `English`, expected one of `auto`, `english`, `ukrainian`, `spanish`, `french`, `german`, "
       "`italian`, `portuguese`, `dutch`, `polish`, `russian`, `czech`, `slovak`, `slovenian`, `croatian`, "
       "`bulgarian`, `romanian`, `hungarian`, `greek`, `finnish`, `swedish`, `danish`, `estonian`, `latvian`, "
       "`lithuanian`, `maltese`, `japanese`, `chinese`, `korean`, `arabic`, `turkish`, `hindi`, `vietnamese`, "
       "`thai`, `indonesian`, `norwegian`, `hebrew`"},
      {"an unknown model choice",
       decoded<WorkflowPayload>("workflows_save", "workflow", R"({"workflow":{"sttModel":"Default"}})"),
       "unknown variant `Default`, expected `UseDefault` or `Explicit`"},
      {"an unknown kind", decoded<WorkflowPayload>("workflows_save", "workflow", R"({"workflow":{"kind":"Mine"}})"),
       "unknown variant `Mine`, expected `UserDefined` or `Shipped`"},
      {"a struct variant as a bare name",
       decoded<WorkflowPayload>("workflows_save", "workflow", R"({"workflow":{"sttModel":"Explicit"}})"),
       "invalid type: unit variant, expected struct variant"},
      {"struct variant content that is not an object",
       decoded<WorkflowPayload>("workflows_save", "workflow", R"({"workflow":{"kind":{"Shipped":"s"}}})"),
       R"(invalid type: string "s", expected struct variant)"},
      {"the array form",
       decoded<WorkflowPayload>(
           "workflows_save", "workflow",
           R"({"workflow":["w","UserDefined","Mail","i","auto","UseDefault",null,null,null,null,[true,false],null,null]})"),
       "ok"},
      {"the array form, too short", decoded<WorkflowPayload>("workflows_save", "workflow", R"({"workflow":["w"]})"),
       "invalid length 1, expected struct WorkflowPayload with 13 elements"},
      {"a fraction for the prompt version",
       decoded<WorkflowPayload>(
           "workflows_save", "workflow",
           R"({"workflow":["w","UserDefined","Mail","i","auto","UseDefault",null,null,null,null,[true,false],1.5,null]})"),
       "invalid type: floating point `1.5`, expected i32"},
      {"a provider by name", decoded<domain::ProviderId>("byok_set", "provider", R"({"provider":"OpenAI"})"), "ok"},
      {"a provider as a single-key object",
       decoded<domain::ProviderId>("byok_set", "provider", R"({"provider":{"AppleFoundation":null}})"), "ok"},
      {"a custom provider",
       decoded<domain::ProviderId>("byok_set", "provider", R"({"provider":{"CustomOpenAICompat":"https://x.test"}})"),
       "ok"},
      {"a provider object with two members",
       decoded<domain::ProviderId>("byok_set", "provider", R"({"provider":{"OpenAI":null,"Anthropic":null}})"),
       "invalid value: map, expected map with a single key"},
      {"a provider in an array", decoded<domain::ProviderId>("byok_set", "provider", R"({"provider":["OpenAI"]})"),
       "invalid type: sequence, expected string or map"},
      {"a provider number", decoded<domain::ProviderId>("byok_set", "provider", R"({"provider":7})"),
       "invalid type: integer `7`, expected string or map"},
      {"the custom provider as a bare name",
       decoded<domain::ProviderId>("byok_set", "provider", R"({"provider":"CustomOpenAICompat"})"),
       "invalid type: unit variant, expected newtype variant"},
      {"a binding with a repeated mode",
       decoded<hotkey::HotkeyBinding>("hotkey_set", "binding",
                                      R"({"binding":{"mode":"hold","trigger":"F8","mode":"toggle"}})"),
       "duplicate field `mode`"},
      {"a binding array with one element",
       decoded<hotkey::HotkeyBinding>("hotkey_set", "binding", R"({"binding":["hold"]})"),
       "invalid length 1, expected struct HotkeyBinding with 2 elements"},
      {"a binding array with three elements",
       decoded<hotkey::HotkeyBinding>("hotkey_set", "binding", R"({"binding":["hold","F8","x"]})"),
       "invalid length 3, expected fewer elements in array"},
      {"sound settings with enabled twice",
       decoded<audio::SoundSettings>("sound_settings_set", "value",
                                     R"({"value":{"enabled":true,"theme":"a","volume":1,"enabled":false}})"),
       "duplicate field `enabled`"},
      {"translate settings as an array",
       decoded<workflows::TranslateSettings>("translate_settings_set", "value", R"({"value":[true,"ukrainian"]})"),
       "ok"},
      {"translate settings with a number for a boolean",
       decoded<workflows::TranslateSettings>("translate_settings_set", "value",
                                             R"({"value":{"enabled":1,"target_language":"x"}})"),
       "invalid type: integer `1`, expected a boolean"},
      {"a tone style without its source",
       decoded<workflows::ToneStyleDto>("tone_styles_save", "dto",
                                        R"({"dto":{"id":"","display_name":"A","prompt_text":"p"}})"),
       "missing field `source`"},
      {"a tone style as an array",
       decoded<workflows::ToneStyleDto>("tone_styles_save", "dto", R"({"dto":["","A","p",null,"custom"]})"), "ok"},
  };
  for (const auto& c : cases) {
    std::string want(c.want);
    // A success is the bare word "ok" and takes no prefix; the other wanted texts are completed
    // below.
    if (want != "ok") {
      std::string_view what = c.what;
      // Picks the prefix from the start of the description, with the workflow prefix as the
      // fallback. A new failing row for another command must therefore begin with one of these
      // phrases, or it is compared with a text about workflows_save. "a custom provider" matches
      // none of them, which does no harm because that row expects "ok". All branches are named
      // strings, so the reference binds to one of them without a copy.
      const std::string& prefix = what.starts_with("a provider") || what.starts_with("the custom") ? kByok
                                  : what.starts_with("a binding")                                  ? kHotkey
                                  : what.starts_with("sound")                                      ? kSound
                                  : what.starts_with("translate")                                  ? kTranslate
                                  : what.starts_with("a tone")                                     ? kTone
                                                                                                   : kSave;
      // For the row "a binding with a repeated mode" this gives "invalid args `binding` for
      // command `hotkey_set`: duplicate field `mode`".
      want = prefix + want;
    }
    EXPECT_EQ(c.got, want) << c.what;
  }
}

// The matchers turn a name into its position, counted from zero. The numbers are fixed here
// because inserting or reordering a name would shift the ones after it.
TEST(ArgumentReaders, NamedMatchersGiveIndicesInDeclarationOrder) {
  EXPECT_EQ(domain::provider_id_variant("AppleFoundation"), 0u);
  EXPECT_EQ(domain::provider_id_variant("CustomOpenAICompat"), 17u);
  // Names match exactly, including case: "openai" and, further down, "English" find nothing.
  EXPECT_FALSE(domain::provider_id_variant("openai"));
  // The error text for an unknown language lists 37 names with `hebrew` last, hence index 36.
  EXPECT_EQ(domain::language_variant("hebrew"), 36u);
  EXPECT_FALSE(domain::language_variant("English"));
  EXPECT_EQ(hotkey::hotkey_mode_variant("double_tap"), 2u);
  EXPECT_EQ(workflows::workflow_payload_field("addedFromCatalogAt"), 12u);
  // A field matcher treats an unknown name differently from a variant matcher: instead of an empty
  // result it gives the number of fields. The workflow record has 13, at 0 to 12, so 13 means "not
  // a member", which fits the unknown member being skipped in the table above. The underscore
  // spelling is unknown because the record uses camelCase.
  EXPECT_EQ(workflows::workflow_payload_field("added_from_catalog_at"), 13u);
  EXPECT_EQ(api::stats_aggregate_field("chart"), 6u);
  EXPECT_EQ(api::stats_aggregate_field("gamification"), 7u);
  // `Explicit` comes second after `UseDefault`, and `Shipped` second after `UserDefined`, the same
  // order in which the error texts name them.
  EXPECT_EQ(workflows::model_ref_variant("Explicit"), 1u);
  EXPECT_EQ(workflows::workflow_kind_variant("Shipped"), 1u);
}

// The largest 32-bit signed integer is 2147483647, so the number used is the first one that does
// not fit. It is refused as an invalid value, whereas 1.5 in the table is an invalid type: the
// kind of number is right here and its size is wrong.
TEST(ArgumentReaders, ThePromptVersionMustFitThirtyTwoBits) {
  std::string body(kFlow);
  // 26 is the length of the text searched for: 21 for the quoted name, 1 for the colon and 4 for
  // null. If kFlow no longer held that text, find would give npos and replace would throw, so the
  // test could not pass unnoticed.
  body.replace(body.find(R"("cachedPromptVersion":null)"), 26, R"("cachedPromptVersion":2147483648)");
  // The two closing braces are added by hand because body, like kFlow, leaves its object open.
  EXPECT_EQ(decoded<workflows::WorkflowPayload>("workflows_save", "workflow", "{\"workflow\":" + body + "}}"),
            "invalid args `workflow` for command `workflows_save`: invalid value: integer `2147483648`, expected i32");
}

}  // namespace
}  // namespace nuvek::ipc
