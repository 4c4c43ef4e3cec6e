// The exported command signatures: one per row of the command list, in its order, with the arguments the page
// sends, the result as the page receives it, and the declared documentation; and the binding builder that start-up
// fills with them and with the typed events.
#include "ipc/signatures.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace nuvek::ipc {
namespace {

using boundary::TypeCatalogue;
using boundary::TypeDescription;
using boundary::TypeReference;

// Exports all signatures afresh for each test, together with the catalogue of types they refer to.
class Signatures : public ::testing::Test {
 protected:
  TypeCatalogue catalogue;
  // Must stay below the catalogue: members are initialised in the order they are declared, and the
  // export fills the catalogue. A failed export makes value() throw, which fails the test before
  // its body runs.
  std::vector<CommandSignature> all = export_command_signatures(catalogue).value();

  // Finds a signature by a linear search and returns a reference into `all`, valid as long as the
  // fixture lives. An unknown name throws, so a misspelt command fails its test instead of
  // yielding an empty signature.
  const CommandSignature& of(std::string_view name) const {
    for (const auto& s : all)
      if (s.name == name) return s;
    throw std::runtime_error("no signature " + std::string(name));
  }
  std::vector<std::string> argument_names(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, t] : of(name).arguments) out.push_back(n);
    return out;
  }
};

// Text is recognised by the identity it refers to. Whether the description is a reference at all
// is asked first, because other kinds, such as optionals and primitives, have no identity to
// compare.
bool signature_is_text(const TypeDescription& d) {
  return d.is_reference() && d.reference().identity == boundary::kTextIdentity;
}
bool signature_is_result(const TypeDescription& d) {
  return d.is_reference() && d.reference().identity == boundary::kResultIdentity;
}

TEST_F(Signatures, OneForEveryRowOfTheListInItsOrder) {
  auto list = command_list();
  // The sizes are asserted before the loop because it uses one index for both lists; with unequal
  // lengths it could read past the shorter one.
  ASSERT_EQ(all.size(), 92u);
  ASSERT_EQ(list.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].name, list[i].name);
    EXPECT_EQ(all[i].asynchronous, list[i].kind == CommandKind::Async) << all[i].name;
    EXPECT_FALSE(all[i].deprecation) << all[i].name;
  }
  EXPECT_EQ(all.front().name, "greet");
  EXPECT_EQ(all.back().name, "updater_install");
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& s) { return s.asynchronous; }), 26);
  // Every row's handler is in the table built from the same list.
  CommandTable table;
  for (const auto& s : all) EXPECT_NE(table.find(s.name), nullptr) << s.name;
}

TEST_F(Signatures, ArgumentsAreWhatThePageSendsUnderTheirDeclaredNames) {
  const std::map<std::string, std::vector<std::string>> cases = {
      // The services a body gathers yield no argument and shift no name.
      {"byok_set", {"provider", "key"}},
      {"engine_state", {}},
      {"models_catalog", {}},
      {"audio_list_devices", {}},
      {"speech_local_stt_available", {}},
      // Names keep their underscores; the page sends them in camelCase.
      {"snippets_add", {"name", "content", "local_only"}},
      {"speech_set_active", {"model_id"}},
      {"custom_endpoints_save", {"url", "model_id", "label", "api_key"}},
      {"dictionary_edit", {"id", "text", "replacement"}},
  };
  // The vectors are compared whole, so an extra argument, such as a service that slipped in, fails
  // as surely as a missing or misplaced one.
  for (const auto& [command, names] : cases) EXPECT_EQ(argument_names(command), names) << command;
  // The signature keeps the declared name, and argument_key derives the key the page uses from it:
  // the underscore goes and the letter after it becomes a capital.
  EXPECT_EQ(argument_key("local_only"), "localOnly");
  EXPECT_EQ(argument_key("api_key"), "apiKey");

  const auto& byok = of("byok_set").arguments;
  ASSERT_TRUE(byok[0].second.is_reference());
  EXPECT_EQ(byok[0].second.reference().identity, "nuvek_core::workflows::domain::ProviderId");
  // By name means the signature points at the catalogue's entry for the type instead of spelling
  // the type out in place.
  EXPECT_EQ(byok[0].second.reference().form, TypeReference::Form::ByName);
  EXPECT_TRUE(signature_is_text(byok[1].second));
  // An optional argument is an optional description around text, not an absent key.
  const auto& replacement = of("dictionary_add").arguments[1].second;
  // Checked with an assertion because std::get below throws when the description is of another
  // kind.
  ASSERT_TRUE(std::holds_alternative<TypeDescription::Optional>(replacement.kind));
  EXPECT_TRUE(signature_is_text(*std::get<TypeDescription::Optional>(replacement.kind).inner));
  // A number is a primitive description, not a reference, so it is compared as a whole value.
  EXPECT_EQ(of("transcriptions_list").arguments[0].second, boundary::primitive(boundary::PrimitiveKind::I32));
}

TEST_F(Signatures, ResultsFollowTheResultConvention) {
  // Three shapes occur: no result at all, as here; a result container holding a success and an
  // error type, where "nothing" is spelled as the unit type; and a plain value with no container,
  // as for speech_models.
  EXPECT_FALSE(of("updater_check").result);
  const auto& install = *of("updater_install").result;
  ASSERT_TRUE(signature_is_result(install));
  EXPECT_EQ(install.reference().arguments[0].second, boundary::unit_type());
  EXPECT_TRUE(signature_is_text(install.reference().arguments[1].second));

  // Only hotkey_set fails with something other than text.
  std::vector<std::string> other_errors;
  size_t results = 0;
  for (const auto& s : all) {
    // Commands without a result are skipped first, since the container test dereferences it; plain
    // results are skipped because they have no error type to look at.
    if (!s.result || !signature_is_result(*s.result)) continue;
    ++results;
    // The container's arguments are pairs of parameter name and type, with the success type at 0
    // and the error type at 1.
    const auto& [parameter, error] = s.result->reference().arguments[1];
    EXPECT_EQ(parameter, "E");
    if (!signature_is_text(error)) other_errors.push_back(s.name);
  }
  EXPECT_EQ(results, 63u);
  // Comparing the list of names instead of a count makes a failure show which command has gained
  // or lost a special error type.
  EXPECT_EQ(other_errors, std::vector<std::string>{"hotkey_set"});
  EXPECT_EQ(of("hotkey_set").result->reference().arguments[1].second.reference().identity,
            "nuvek_core::hotkey::validation::ForbiddenReason");

  // A plain list result is the inline list, with no result container around it.
  const auto& models = *of("speech_models").result;
  ASSERT_TRUE(models.is_reference());
  EXPECT_EQ(models.reference().identity, boundary::kListIdentity);
  EXPECT_EQ(models.reference().form, TypeReference::Form::Inline);
  // Commands of one shape carry equal descriptions.
  EXPECT_EQ(*of("engine_start").result, *of("vad_set").result);

  const auto* result_entry = catalogue.find(boundary::kResultIdentity);
  ASSERT_NE(result_entry, nullptr);
  // The size is asserted before indexing. The order T, E matches the order of the arguments in
  // each use of the container, as the check for "E" in the loop above relies on.
  ASSERT_EQ(result_entry->generics.size(), 2u);
  EXPECT_EQ(result_entry->generics[0].name, "T");
  EXPECT_EQ(result_entry->generics[1].name, "E");
}

TEST_F(Signatures, EighteenCommandsCarryTheirDocumentationAndTheRestTheEmptyText) {
  // Sixteen texts are compared in full; with the two in `worded` they make the eighteen. Each line
  // keeps the space it starts with, and a blank line is empty without one, so editing the spacing
  // here changes what is compared.
  const std::map<std::string, std::string> golden = {
      {"transcriptions_delete_older_than_days",
       " Returns the number of rows actually deleted, so the UI can surface\n"
       " \"12 transcriptions removed\" feedback."},
      {"hotkey_set",
       " Validate + persist + apply. Returns the optional non-blocking warning on\n"
       " success; the typed `ForbiddenReason` on rejection."},
      {"workflows_list", " Return all non-deleted workflows ordered by `updated_at DESC`."},
      {"workflows_delete",
       " Soft-delete a workflow by id.\n"
       "\n"
       " Shipped (built-in) workflows are routed through `mark_shipped_deleted`\n"
       " so a tombstone entry is recorded in Settings. Without the tombstone,\n"
       " `seed_essentials_if_fresh` on the next launch would resurrect the\n"
       " workflow as a zombie. User-defined workflows take the plain `delete`\n"
       " path because they were never on the seed list."},
      {"workflows_set_active", " Set the active workflow by id. Fails if the id does not exist or is deleted."},
      {"workflows_get_active", " Return the active workflow id, or `None` if none is set."},
      {"speech_local_stt_available",
       " Whether this build was compiled with the `local-stt` feature (on-device\n"
       " Parakeet). `false` in the AVX2-less stub build, where the UI hides local STT."},
      {"speech_download", " Fire-and-forget download (progress via `ModelDownloadProgressEvent`)."},
      {"speech_delete", " Unload a profile before deleting it so Windows releases ONNX file handles."},
      {"translate_settings_get",
       " Read translate settings from the store. Falls back to defaults when keys\n"
       " are absent or the read fails — never blocks dictation."},
      {"translate_settings_set",
       " Persist translate settings and emit `translate_settings_changed` so the\n"
       " tray and UI hook stay in sync. Any individual store failure is returned\n"
       " as Err but does NOT suppress the event — the in-memory read is sufficient\n"
       " for the current session even if the disk write failed."},
      {"duck_audio_get",
       " Read the duck-audio setting. Returns `false` when the key is absent or\n"
       " the read fails — never blocks anything."},
      {"duck_audio_set",
       " Persist the duck-audio setting. Errors are logged but not fatal — the\n"
       " in-memory setting still takes effect for the current session."},
      {"vad_get",
       " Read the VAD-enabled setting. Returns `true` (default-on) when the key is\n"
       " absent or the read fails — fail-open means VAD stays active."},
      {"vad_set",
       " Persist the VAD-enabled setting. Errors are logged; the setting still\n"
       " takes effect in the current session via the in-memory settings handle."},
      {"updater_install",
       " Install the previously downloaded update. On Windows the installer\n"
       " (msiexec / NSIS, `installMode: \"passive\"`) takes over and the app exits;\n"
       " there is nothing to do afterwards."},
  };
  // The two told in words: their quoted lines, and the shape every text has.
  const std::set<std::string> worded = {"workflows_save", "models_catalog"};
  for (const auto& s : all) {
    // A command falls into one of three groups: its text is listed, it is in `worded` and examined
    // after the loop, or it must have no documentation. Documenting another command thus fails
    // here until it is added to one of the lists.
    if (auto it = golden.find(s.name); it != golden.end()) {
      EXPECT_EQ(s.documentation, it->second) << s.name;
    } else if (!worded.count(s.name)) {
      EXPECT_EQ(s.documentation, "") << s.name;
    }
  }
  EXPECT_TRUE(
      of("workflows_save")
          .documentation.starts_with(" Upsert a workflow (create or update). Returns the saved workflow.\n"
                                     "\n"
                                     " Validates the payload at the IPC boundary before handing it to the store.\n"
                                     " The store ALSO validates (final, authoritative check); the IPC-layer call\n"
                                     " is belt-and-braces — if a future refactor removes the store-level check\n"));
  const auto& catalog_doc = of("models_catalog").documentation;
  // Five line breaks and no trailing one would make six lines; the count fixes the length of the
  // text without quoting it.
  EXPECT_EQ(std::count(catalog_doc.begin(), catalog_doc.end(), '\n'), 5);
  EXPECT_NE(catalog_doc.find("blocking pool"), std::string::npos);
  for (const auto& name : worded) {
    const auto& doc = of(name).documentation;
    // Walks the text line by line. For " a\n\n b" the breaks are at 2 and 3, giving " a", an empty
    // line and, once find returns npos, " b" as the last. The condition looks at `end`, so the
    // loop stops after that piece and the wrapped value of `start` is never used. A text without
    // breaks is one line.
    for (size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
      end = doc.find('\n', start);
      auto line = doc.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // A line is either empty or starts with exactly one space. Looking at the second character
      // is fine even for a line of one space, because a string's index at its own length gives the
      // null character.
      EXPECT_TRUE(line.empty() || (line[0] == ' ' && line[1] != ' ')) << name << ": " << line;
    }
  }
}

TEST_F(Signatures, ExportingTwiceAddsNoEntry) {
  // The fixture has already exported once into this catalogue, so the copy taken here is the state
  // after the first export.
  auto before = catalogue.creation_order();
  auto again = export_command_signatures(catalogue).value();
  // Compares the whole order and not just the size, so an entry replaced or moved by the second
  // export would be noticed too.
  EXPECT_EQ(catalogue.creation_order(), before);
  ASSERT_EQ(again.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    // The repeated export must describe the types exactly as the first did, although it finds them
    // already in the catalogue.
    EXPECT_EQ(again[i].arguments, all[i].arguments) << all[i].name;
    EXPECT_EQ(again[i].result, all[i].result) << all[i].name;
  }
  // The first arguments come before the first results: greet's text before its record.
  ASSERT_GE(before.size(), 2u);
  // greet is the first command in the list. Its text argument is described before its result,
  // which puts text at 0 and the response record at 1; the order would change if results were
  // described first.
  EXPECT_EQ(before[0], boundary::kTextIdentity);
  EXPECT_EQ(before[1], "nuvek_core::ipc::greet::GreetResponse");
}

TEST(SignatureTypeTexts, ATextThatCannotBeMappedStopsTheExportNamingCommandAndText) {
  TypeCatalogue catalogue;
  // The unknown name sits in a different place each time: as the whole result, inside a list in an
  // argument, and as the error of a result. An argument is written as its name, a colon and the
  // type text.
  const CommandListEntry cases[] = {
      {"gizmo_get", CommandKind::Sync, "", "Gizmo"},
      {"gizmo_set", CommandKind::Sync, "value:list of Gizmo", "result of unit"},
      {"gizmo_try", CommandKind::Sync, "", "result of unit, with error Gizmo"},
  };
  for (const auto& c : cases) {
    auto built = build_command_signature(c, catalogue);
    // Asserted because error() may be read only when there is no value.
    ASSERT_FALSE(built) << c.name;
    EXPECT_NE(built.error().find(std::string(c.name)), std::string::npos) << built.error();
    // The search is case-sensitive, so the capital G cannot be satisfied by the command's own
    // name, such as gizmo_get; the message has to contain the type text as well.
    EXPECT_NE(built.error().find("Gizmo"), std::string::npos) << built.error();
  }
  // A 64-bit integer has no text of its own in the list: it cannot be named.
  EXPECT_FALSE(describe_type_text(catalogue, "u64"));
}

TEST(BindingBuilderRegistration, HoldsTheSignaturesAndTheEventsInRegistrationOrder) {
  BindingBuilder builder;
  // Commands are registered before events, which lets the size taken next separate their catalogue
  // entries from those the events add.
  ASSERT_TRUE(builder.register_commands(CommandSet{std::make_shared<const CommandTable>()}));
  size_t after_commands = builder.catalogue().size();
  ASSERT_TRUE(builder.register_events(kTypedEvents));
  EXPECT_EQ(builder.signatures().size(), 92u);
  ASSERT_EQ(builder.described_events().size(), kTypedEvents.size());
  for (size_t i = 0; i < kTypedEvents.size(); ++i) {
    EXPECT_EQ(builder.described_events()[i].name, kTypedEvents[i].name);
    // The payload is described as a reference to the identity in the event's specification, and
    // the following check makes sure that the reference has an entry to lead to.
    EXPECT_EQ(builder.described_events()[i].payload.reference().identity, kTypedEvents[i].type_identity);
    EXPECT_TRUE(builder.catalogue().contains(kTypedEvents[i].type_identity));
  }
  // No command returns an event's payload: the events add their entries after the commands'.
  EXPECT_GT(builder.catalogue().size(), after_commands);
  EXPECT_EQ(builder.events().events().size(), kTypedEvents.size());

  // A new builder is used because the first already holds these events and would refuse the name
  // for that reason; here the repetition lies within a single registration.
  BindingBuilder twice;
  const TypedEventSpec repeated[] = {kTypedEvents[0], kTypedEvents[0]};
  auto refused = twice.register_events(repeated);
  ASSERT_FALSE(refused);
  // The text is the one TypedEvents::create gives for a repeated name, passed on by the builder as
  // its own error.
  EXPECT_EQ(refused.error(), "Another event with name dictation-outcome-event is already registered!");
}

}  // namespace
}  // namespace nuvek::ipc
