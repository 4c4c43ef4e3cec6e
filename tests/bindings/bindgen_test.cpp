// The generated bindings: the page's types as the core writes them, the command object as the page calls it,
// the events, and the signature file.
#include "generate.hpp"

#include "platform/shell.hpp"

#include <gtest/gtest.h>

namespace nuvek::bindings {
namespace {

using boundary::PrimitiveKind;
using boundary::TypeCatalogue;

// Builds the bindings once for the whole suite and shares them through static pointers. The tests
// only read them, so they can run in any order.
class Generated : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto built = build_bindings();
    // A failed ASSERT leaves this function at once with the later pointers still null, which the
    // deletes in TearDownTestSuite accept.
    ASSERT_TRUE(built) << built.error();
    builder_ = new ipc::BindingBuilder(std::move(*built));
    auto ts = typescript_bindings(*builder_);
    ASSERT_TRUE(ts) << ts.error();
    ts_ = new std::string(std::move(*ts));
  }
  static void TearDownTestSuite() {
    delete ts_;
    delete builder_;
  }

  // The declaration of one named type, from its doc comment (if any) to the end of the declaration.
  static std::string ts_declaration(std::string_view name) {
    const std::string& ts = *ts_;
    // The blank after the name keeps a longer name with the same beginning from matching.
    auto at = ts.find("export type " + std::string(name) + " ");
    if (at == std::string::npos) return "";
    // Declarations are separated by an empty line, so the one before the match marks where the doc
    // comment starts. This holds because an empty line inside a doc comment is written with its
    // star and never looks like a separator.
    auto start = ts.rfind("\n\n", at);
    start = start == std::string::npos ? at : start + 2;
    auto end = ts.find("\n\n", at);
    // The end is the first of the two newlines, and adding one keeps it: from 100 to 150 gives 51
    // characters. That is why the expected texts finish with a newline.
    return ts.substr(start, end + 1 - start);
  }
  static std::string member_of(std::string_view command) {
    const std::string& ts = *ts_;
    auto at = ts.find("  async " + std::string(command) + "(");
    if (at == std::string::npos) return "";
    // The closing pattern is six characters long, so adding 6 includes the member's last line and
    // its newline. The search starts at the word async, which leaves any documentation above the
    // member out of the result.
    return ts.substr(at, ts.find("\n  },\n", at) + 6 - at);
  }

  static ipc::BindingBuilder* builder_;
  static std::string* ts_;
};
ipc::BindingBuilder* Generated::builder_ = nullptr;
std::string* Generated::ts_ = nullptr;

TEST_F(Generated, NamedTypesAreWrittenAsTheCoreWritesThem) {
  // Plain variants become string literals and the one with a value becomes an object with a single
  // key. Documentation on a variant stays directly above it.
  EXPECT_EQ(ts_declaration("ProviderId"),
            R"(/**
 * Closed set of model providers Nuvek knows about. Adding a new provider
 * requires updating both this enum and `ProviderCapability::lookup`.
 *
 * On the wire (commands and the stored workflow body) this is an externally tagged
 * enum whose variant names are in UpperCamelCase. Plain variants are bare strings,
 * e.g. `"AppleFoundation"` or `"LocalWhisper"`; the one-value `CustomOpenAICompat`
 * variant is an object with that single key whose value is the endpoint URL.
 *
 * `stable_key()` / `from_stable_key()` remain available for keychain lookups,
 * telemetry, and Settings-key parity with the existing `local.qwen3` / `openai`
 * / `custom:<url>` keys used outside the IPC boundary.
 */
export type ProviderId =
  | "AppleFoundation"
  | "AppleTranslation"
  | "LocalWhisper"
  | "LocalParakeet"
  | "LocalEuroLLM"
  | "LocalQwen3"
  | "LocalQwen3ASR"
  | "NuvekCloud"
  | "NuvekOpenAI"
  | "NuvekDeepgram"
  | "NuvekElevenLabs"
  | "NuvekParakeet"
  | "OpenAI"
  | "Anthropic"
  | "Google"
  | "Deepgram"
  | "ElevenLabs"
  /**
   * URL-bearing custom OpenAI-compatible endpoint. URL stored as String.
   */
  | { CustomOpenAICompat: string };
)");
  // A variant with named fields nests them as an object under the variant's name, and those field
  // names keep their snake_case.
  EXPECT_EQ(ts_declaration("ModelRef"), R"(/**
 * Wire form in commands and in the stored workflow body: an externally tagged enum.
 * `UseDefault` serializes as the bare string `"UseDefault"`; the `Explicit`
 * struct variant serializes as
 * `{"Explicit": {"provider": <ProviderId>, "model_id": "<id>"}}`.
 */
export type ModelRef =
  | "UseDefault"
  | { Explicit: { provider: ProviderId; model_id: string } };
)");
  // Optional fields keep their key and add null to the type; they are not marked with a question
  // mark. Field names here are in camelCase.
  EXPECT_EQ(ts_declaration("WorkflowPayload"), R"(/**
 * Front-end-safe mirror of `Workflow`.
 *
 * Identical to `Workflow` except that `cached_prompt_version` is an `Option<i32>`
 * instead of an `Option<i64>`, because the type-binding exporter refuses 64-bit integers.
 * See module-level doc for rationale.
 */
export type WorkflowPayload = {
  id: string;
  kind: WorkflowKind;
  displayName: string;
  iconSystemName: string;
  sourceLanguage: Language;
  sttModel: ModelRef;
  toneStyleId: string | null;
  toneModel: ModelRef | null;
  translateModel: ModelRef | null;
  translateTargetLanguage: Language | null;
  behaviorFlags: BehaviorFlags;
  /**
   * Server tone prompt version: signed 32-bit here for the frontend; the domain record keeps 64 bits.
   */
  cachedPromptVersion: number | null;
  addedFromCatalogAt: number | null;
};
)");
}

TEST_F(Generated, EveryNamedEntryIsDeclaredOnceInNameOrder) {
  std::vector<std::string> names;
  for (size_t at = ts_->find("\nexport type "); at != std::string::npos; at = ts_->find("\nexport type ", at + 1)) {
    // The search pattern is 13 characters long including its newline, so the name starts right
    // after it. It ends at a blank, or at the angle bracket of a generic type such as Result.
    auto start = at + 13;
    names.push_back(ts_->substr(start, ts_->find_first_of(" <", start) - start));
  }
  // This must stop the test, because the iterator arithmetic below skips two names at the front
  // and one at the back.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "Result");
  EXPECT_EQ(names[1], "CommandResult");
  std::vector<std::string> entries(names.begin() + 2, names.end() - 1);  // the last is the typed event's shape
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
  // adjacent_find sees only neighbours, which is enough to catch a repeated name once the list is
  // sorted.
  EXPECT_EQ(std::adjacent_find(entries.begin(), entries.end()), entries.end());
  size_t described = 0;
  builder_->catalogue().for_each([&](const std::string& id, const boundary::NamedTypeEntry& e) {
    // Result is checked above as the first name, outside the sorted part, and an entry without a
    // definition has nothing to declare.
    if (id == boundary::kResultIdentity || !e.definition) return;
    ++described;
    EXPECT_NE(std::find(entries.begin(), entries.end(), e.name), entries.end()) << e.name;
  });
  // The loop shows that no described type is missing; the equal count shows that nothing else was
  // declared.
  EXPECT_EQ(entries.size(), described);
  // The first line says what made the file; the one import is the base call and event service.
  EXPECT_TRUE(ts_->starts_with("// Generated by nuvek-bindgen "));
  auto import = ts_->find("\nimport ");
  ASSERT_NE(import, std::string::npos);
  EXPECT_EQ(ts_->find("\nimport ", import + 1), std::string::npos);
  EXPECT_NE(ts_->find("from \"./ipc/core\";\n", import), std::string::npos);
}

TEST_F(Generated, CommandsAreCalledByPositionAndSentByKey) {
  size_t members = 0;
  // The newline and two blanks in the pattern tie the match to the start of a line at member
  // depth.
  for (size_t at = ts_->find("\n  async "); at != std::string::npos; at = ts_->find("\n  async ", at + 1)) ++members;
  // The signature file test expects the same number, so adding or removing a command means
  // changing both.
  EXPECT_EQ(members, 92u);
  // A result container resolves to the page's Result through the layer's wrap rule.
  EXPECT_EQ(
      member_of("customEndpointsSave"),
      R"(  async customEndpointsSave(url: string, modelId: string, label: string | null, apiKey: string | null): Promise<Result<string, string>> {
    return await wrapCommand<string, string>(invoke<string>("custom_endpoints_save", { url, modelId, label, apiKey }));
  },
)");
  // The optional success type must appear in the promise and again in the wrap call, since the two
  // are written separately.
  EXPECT_NE(member_of("hotkeySet").find("Promise<Result<Warning | null, ForbiddenReason>>"), std::string::npos);
  EXPECT_NE(member_of("hotkeySet").find("wrapCommand<Warning | null, ForbiddenReason>("), std::string::npos);
  // Any other result is the value itself.
  EXPECT_EQ(member_of("speechModels"), R"(  async speechModels(): Promise<SpeechModelDto[]> {
    return await invoke<SpeechModelDto[]>("speech_models");
  },
)");
  // A command declared as void has its reply awaited and dropped: there is no return, and the
  // reply is typed as unknown.
  EXPECT_EQ(member_of("updaterCheck"), R"(  async updaterCheck(): Promise<void> {
    await invoke<unknown>("updater_check");
  },
)");
  // A null result keeps its type in the call, unlike the void one above. The command name is sent
  // in snake_case while the argument keys stay in camelCase.
  EXPECT_NE(member_of("snippetsDelete").find(R"(invoke<null>("snippets_delete", { id, localOnly }))"),
            std::string::npos);
  // The declared documentation goes above its member.
  EXPECT_NE(ts_->find("  /**\n   * Fire-and-forget download (progress via `ModelDownloadProgressEvent`).\n   */\n"
                      "  async speechDownload(modelId: string)"),
            std::string::npos);
}

TEST_F(Generated, EventsFollowTheTypedEventsInOrder) {
  // The block is matched from its opening line to its closing brace, so an extra event, a missing
  // one or a new order fails. Each key is the camelCase form of the kebab-case name used for the
  // event itself.
  EXPECT_NE(
      ts_->find(
          "export const events = {\n"
          "  dictationOutcomeEvent: typedEvent<DictationOutcomeEvent>(\"dictation-outcome-event\"),\n"
          "  engineStateEvent: typedEvent<EngineStateEvent>(\"engine-state-event\"),\n"
          "  modelDownloadProgressEvent: typedEvent<ModelDownloadProgressEvent>(\"model-download-progress-event\"),\n"
          "  updateStatusEvent: typedEvent<UpdateStatusEvent>(\"update-status-event\"),\n"
          "};\n"),
      std::string::npos);
}

TEST(TypeScriptForms, DescriptionsThePageCannotReceiveStopTheGenerator) {
  TypeCatalogue catalogue;
  // A 64-bit integer can exceed what a JavaScript number holds exactly (2 to the power 53), so it
  // is refused. The last argument says where the type is used and has to come back in the error,
  // so that the offending field can be found.
  auto wide = typescript_type(catalogue, boundary::primitive(PrimitiveKind::U64), "Gizmo.count");
  ASSERT_FALSE(wide);
  EXPECT_NE(wide.error().find("Gizmo.count"), std::string::npos) << wide.error();
  // Wrapping the integer in an optional must not hide it, so the refusal has to reach inside
  // containers.
  auto nested =
      typescript_type(catalogue, boundary::optional_of(boundary::primitive(PrimitiveKind::I64)), "Gizmo.size");
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().find("Gizmo.size"), std::string::npos);
  // A by-name reference the catalogue does not hold.
  boundary::TypeReference unknown;
  // Only the identity is set and the catalogue is empty, so the lookup must fail and the error
  // must name the identity that was not found.
  unknown.identity = "nuvek_core::gizmo::Gizmo";
  auto missing = typescript_type(catalogue, boundary::TypeDescription{unknown}, "gizmo_get");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("nuvek_core::gizmo::Gizmo"), std::string::npos);
}

TEST(TypeScriptForms, ContainersAndPrimitives) {
  TypeCatalogue c;
  auto text = boundary::describe_text(c);
  struct Case {
    boundary::TypeDescription description;
    std::string expected;
  };
  // A list of optionals needs its parentheses: without them, string | null[] would mean a string
  // or an array of nulls. A unit is written as null, also inside Result.
  const Case cases[] = {
      {boundary::primitive(PrimitiveKind::I32), "number"},
      {boundary::primitive(PrimitiveKind::U32), "number"},
      {boundary::primitive(PrimitiveKind::F64), "number"},
      {boundary::primitive(PrimitiveKind::Bool), "boolean"},
      {text, "string"},
      {boundary::unit_type(), "null"},
      {boundary::optional_of(text), "string | null"},
      {boundary::describe_list(c, text), "string[]"},
      {boundary::describe_list(c, boundary::optional_of(text)), "(string | null)[]"},
      {boundary::describe_result(c, boundary::unit_type(), text), "Result<null, string>"},
      {boundary::describe_result(c, boundary::describe_list(c, text), text), "Result<string[], string>"},
  };
  for (const auto& k : cases) {
    auto written = typescript_type(c, k.description, "case");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, k.expected);
  }
}

TEST(DocComments, LinesKeepTheirBlankAndParagraphsTheirEmptyLine) {
  // Empty documentation gives no comment at all, not an empty pair of comment marks.
  EXPECT_EQ(doc_comment("", "  "), "");
  // The blank that starts each source line is kept as the gap after the star, so an empty line
  // gets a bare star with no trailing blank. The slash of a closing mark inside the text is
  // escaped, as it would otherwise end the comment early and turn the rest into code.
  EXPECT_EQ(doc_comment(" One.\n\n Two */ three.", "  "), "  /**\n   * One.\n   *\n   * Two *\\/ three.\n   */\n");
}

TEST(SignatureFile, IsTheSameOnEveryRunAndHoldsTheWholeExport) {
  // Two separate builds are compared, so any order that changes from one build to the next shows
  // up as a difference.
  auto first = build_bindings();
  auto second = build_bindings();
  // Both results are dereferenced below, so a failed build has to end the test here.
  ASSERT_TRUE(first && second);
  auto text = signatures_json(*first);
  EXPECT_EQ(text, signatures_json(*second));
  auto json = platform::Json::parse(text);
  ASSERT_EQ(json["commands"].size(), 92u);
  // The fixed positions 0, 60 and 90 pin the order of the commands; inserting one ahead of them
  // shifts what these lines find.
  EXPECT_EQ(json["commands"][0]["name"], "greet");
  EXPECT_EQ(json["commands"][90]["result"], nullptr);
  // Each argument is a list that begins with its name, so this reads the name of the second
  // argument of the command at position 60.
  EXPECT_EQ(json["commands"][60]["arguments"][1][0], "key");
  EXPECT_EQ(json["events"].size(), 4u);
  std::vector<std::string> identities;
  for (const auto& t : json["types"]) identities.push_back(t["identity"].get<std::string>());
  // Types are ordered by identity here, whereas the TypeScript text orders them by name.
  EXPECT_TRUE(std::is_sorted(identities.begin(), identities.end()));
  // The catalogue's full size is expected, with none of the exceptions made for the TypeScript
  // declarations.
  EXPECT_EQ(identities.size(), first->catalogue().size());
}

}  // namespace
}  // namespace nuvek::bindings
