// The catalogue entries of every record and enumeration of the boundary, as their owners declare them: what
// registering one brings along, the quoted documentation, and that each entry describes exactly what its writer
// writes.
#include "api/api.hpp"
#include "audio/devices.hpp"
#include "audio/sound_settings.hpp"
#include "auth/session.hpp"
#include "db/db.hpp"
#include "domain/dictation.hpp"
#include "domain/engine.hpp"
#include "domain/language.hpp"
#include "domain/provider.hpp"
#include "hotkey/hotkey.hpp"
#include "ipc/commands/greet_internal.hpp"
#include "ipc/typed_events.hpp"
#include "local/local.hpp"
#include "updater/updater.hpp"
#include "workflows/custom_endpoints.hpp"
#include "workflows/keys.hpp"
#include "workflows/workflows.hpp"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

namespace nuvek {
namespace {

using boundary::FieldSet;
using boundary::Json;
using boundary::NamedTypeEntry;
using boundary::PrimitiveKind;
using boundary::TypeCatalogue;
using boundary::TypeDescription;
using boundary::TypeReference;

// Every entry of the boundary.
using AllEntries =
    std::tuple<domain::ProviderId, domain::Language, domain::EngineState, domain::EngineStateEvent,
               domain::DictationOutcomeKind, domain::DictationOutcomeEvent, hotkey::HotkeyMode, hotkey::HotkeyBinding,
               hotkey::Preset, hotkey::Warning, hotkey::ForbiddenReason, audio::InputDeviceInfo, audio::SoundSettings,
               auth::UserInfo, auth::AuthSnapshot, api::Me, api::ChartPoint, api::StatsAggregate, api::HeatmapDay,
               api::HeatmapResponse, db::TranscriptionDto, db::DictionaryEntryDto, db::SnippetDto,
               workflows::WorkflowPayload, workflows::WorkflowKind, workflows::ModelRef, workflows::BehaviorFlags,
               workflows::ToneStyleDto, workflows::CustomEndpointDto, workflows::TranslateSettings,
               workflows::ByokTestResult, workflows::ByokStatus, workflows::LastRunReceipt, local::SpeechModelDto,
               local::SpeechModelStatus, local::ModelDownloadProgressEvent, local::ModelCatalog,
               local::ModelCatalogEntry, updater::UpdateStatusEvent, ipc::GreetResponse>;

// Default-constructs one value of each listed type and hands it to `f`, which in this file looks
// only at `decltype(t)`. A type added to AllEntries must therefore be default-constructible and
// copyable, and it then takes part in all the tests that walk the list.
template <class F>
void for_each_entry_type(F&& f) {
  // The fold over the comma operator runs left to right, so types are visited in the order of the
  // tuple.
  std::apply([&](auto... t) { (f(t), ...); }, AllEntries{});
}

// Collected into a set, so a comparison covers which entries exist but not the order they were
// created in; the tests that care about order read `creation_order()` instead.
std::set<std::string> identities(const TypeCatalogue& c) {
  std::set<std::string> out;
  c.for_each([&](const std::string& id, const NamedTypeEntry&) { out.insert(id); });
  return out;
}

// Throws for an unknown identity because a function that returns a reference cannot use ASSERT.
// GoogleTest reports the exception as a failure of the running test, with the identity in its
// text. The reference belongs to the catalogue and must not outlive it.
const NamedTypeEntry& entry(const TypeCatalogue& c, std::string_view identity) {
  const auto* e = c.find(identity);
  if (!e) throw std::runtime_error("no entry " + std::string(identity));
  return *e;
}

// The entry must already have its definition. `std::get` throws `std::bad_variant_access` when the
// entry is an enumeration, so asking for the wrong shape fails the test instead of reading
// something else.
const TypeDescription::Record& record_of(const NamedTypeEntry& e) {
  return std::get<TypeDescription::Record>((*e.definition)->kind);
}
const TypeDescription::Enumeration& enumeration_of(const NamedTypeEntry& e) {
  return std::get<TypeDescription::Enumeration>((*e.definition)->kind);
}
// Looks the field up by its declared name, such as `expires_at`, not by the renamed key that goes
// over the wire. Only named fields are searched, and a name that is not there throws.
const boundary::FieldDescription& field_of(const NamedTypeEntry& e, std::string_view name) {
  for (const auto& [n, f] : record_of(e).fields.named)
    if (n == name) return f;
  throw std::runtime_error("no field " + std::string(name));
}

// The text entry and the list container are catalogue entries like the others, so the expected
// sets and sizes below have to count them.
constexpr std::string_view kText = boundary::kTextIdentity;
constexpr std::string_view kList = boundary::kListIdentity;

// ---- registration -------------------------------------------------------------------------------------------

TEST(CatalogueRegistration, EachEntryBringsExactlyWhatItRefersTo) {
  {
    // Each block starts from an empty catalogue, so the set holds what this one call brought along
    // and nothing left from an earlier one.
    TypeCatalogue c;
    boundary::describe<workflows::WorkflowPayload>(c);
    // ModelRef is referred to three times and Language twice; ProviderId arrives through `Explicit`.
    EXPECT_EQ(identities(c),
              (std::set<std::string>{
                  std::string(kText), "nuvek_core::workflows::domain::WorkflowKind",
                  "nuvek_core::workflows::domain::Language", "nuvek_core::workflows::domain::ModelRef",
                  "nuvek_core::workflows::domain::ProviderId", "nuvek_core::workflows::domain::BehaviorFlags",
                  "nuvek_core::ipc::workflows::WorkflowPayload"}));
  }
  {
    TypeCatalogue c;
    boundary::describe<api::StatsAggregate>(c);
    EXPECT_EQ(identities(c),
              (std::set<std::string>{std::string(kText), std::string(kList), "nuvek_core::api::stats::ChartPoint",
                                     "nuvek_core::api::stats::StatsAggregate"}));
    // Registered into the same catalogue on purpose: the four entries from above stay single, and
    // only HeatmapDay and HeatmapResponse are new, which makes six.
    boundary::describe<api::HeatmapResponse>(c);
    EXPECT_EQ(c.size(), 6u);
    EXPECT_TRUE(c.contains("nuvek_core::api::stats::HeatmapDay"));
    EXPECT_TRUE(c.contains("nuvek_core::api::stats::HeatmapResponse"));
  }
  {
    TypeCatalogue c;
    boundary::describe<local::ModelCatalog>(c);
    EXPECT_EQ(
        identities(c),
        (std::set<std::string>{std::string(kText), std::string(kList), "nuvek_core::ipc::models::ModelCatalogEntry",
                               "nuvek_core::workflows::domain::ProviderId", "nuvek_core::ipc::models::ModelCatalog"}));
    // The entry comes before the list container that holds it.
    const auto& order = c.creation_order();
    // An identity that is not found gives the size of the order, which is greater than every real
    // position. The comparison below therefore means something only because the set above already
    // shows that both entries exist.
    auto at = [&](std::string_view id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
    EXPECT_LT(at("nuvek_core::ipc::models::ModelCatalogEntry"), at(kList));
  }
  {
    TypeCatalogue c;
    boundary::describe<hotkey::Preset>(c);
    EXPECT_TRUE(c.contains("nuvek_core::hotkey::binding::HotkeyBinding"));
    EXPECT_TRUE(c.contains("nuvek_core::hotkey::binding::HotkeyMode"));
    // The four are Preset itself, HotkeyBinding, HotkeyMode and text. The count shows that nothing
    // else came along, which the two lookups above cannot.
    EXPECT_EQ(c.size(), 4u);  // with the text entry
  }
}

TEST(CatalogueRegistration, MeAndUserInfoShareTheirFieldsButAreTwoEntries) {
  TypeCatalogue c;
  boundary::describe<api::Me>(c);
  // UserInfo is not described by a call of its own in this test; the lookup below relies on these
  // two registrations bringing it in.
  boundary::describe<auth::AuthSnapshot>(c);
  const auto& me = entry(c, "nuvek_core::api::me::Me");
  const auto& user = entry(c, "nuvek_core::auth::session::UserInfo");
  // The double dereference reaches the descriptions themselves, so this compares their content and
  // not whether both entries point at one object. The checks that follow show what still tells the
  // two entries apart.
  EXPECT_EQ(**me.definition, **user.definition);
  EXPECT_EQ(me.name, "Me");
  EXPECT_EQ(user.name, "UserInfo");
  EXPECT_NE(me.documentation, user.documentation);
  EXPECT_NE(me.location, user.location);
  // `user` of the snapshot is a plain reference, `expires_at` optional text.
  const auto& snapshot = entry(c, "nuvek_core::auth::session::AuthSnapshot");
  // Asserted first because the next line calls `reference()`, which is only meaningful on a
  // description that is a reference.
  ASSERT_TRUE((*field_of(snapshot, "user").type)->is_reference());
  EXPECT_EQ((*field_of(snapshot, "user").type)->reference().identity, "nuvek_core::auth::session::UserInfo");
  EXPECT_TRUE(std::holds_alternative<TypeDescription::Optional>((*field_of(snapshot, "expires_at").type)->kind));
}

TEST(CatalogueRegistration, FieldsAndAttributesFollowTheDeclarations) {
  TypeCatalogue c;
  // The lookups below reach into entries of many owners, so everything is registered up front.
  for_each_entry_type([&](auto t) { boundary::describe<decltype(t)>(c); });
  // An optional type never makes the key optional.
  EXPECT_FALSE(field_of(entry(c, "nuvek_core::ipc::custom_endpoints::CustomEndpointDto"), "label").optional);
  // Being allowed to hold no value and being allowed to be absent are separate properties:
  // `optional` on a field speaks of the key, while an optional type only changes what may stand
  // under it.
  EXPECT_FALSE(field_of(entry(c, "nuvek_core::ipc::workflows::WorkflowPayload"), "tone_model").optional);
  // Only `date` and `hour` of a chart point read as empty when missing.
  const auto& chart = entry(c, "nuvek_core::api::stats::ChartPoint");
  // The whole `||` condition chooses between 1 and 0, so the loop checks both that the two named
  // fields carry the attribute and that no other field does.
  for (const auto& [name, f] : record_of(chart).fields.named) {
    EXPECT_EQ(f.attributes.count("default"), name == "date" || name == "hour" ? 1u : 0u) << name;
  }
  // The attribute belongs to the field of one record, not to the name: `date` here carries none
  // although `date` of a chart point does.
  EXPECT_TRUE(field_of(entry(c, "nuvek_core::api::stats::HeatmapDay"), "date").attributes.empty());
  // The rules, for writing and for reading.
  auto rule = [&](std::string_view id) {
    const auto& e = entry(c, id);
    // Both branches are lvalues of the same type, so this binds to the entry's own attributes
    // without a copy. The iterators found below are compared with the end of that same container.
    const auto& attributes = std::holds_alternative<TypeDescription::Record>((*e.definition)->kind)
                                 ? record_of(e).attributes
                                 : enumeration_of(e).attributes;
    auto w = attributes.find("rename_all.serialize");
    auto r = attributes.find("rename_all.deserialize");
    // If neither rule is set, both iterators are the end and equal, giving the empty text; if only
    // one is set they differ, giving "half". Two rules that disagree give "differs". A rule name
    // such as "camelCase" thus comes back only when writing and reading agree on it.
    if (w == attributes.end() || r == attributes.end()) return std::string(w == r ? "" : "half");
    return std::get<std::string>(w->second) == std::get<std::string>(r->second) ? std::get<std::string>(w->second)
                                                                                : "differs";
  };
  EXPECT_EQ(rule("nuvek_core::ipc::workflows::WorkflowPayload"), "camelCase");
  EXPECT_EQ(rule("nuvek_core::workflows::domain::BehaviorFlags"), "camelCase");
  EXPECT_EQ(rule("nuvek_core::ipc::speech::SpeechModelDto"), "camelCase");
  EXPECT_EQ(rule("nuvek_core::workflows::receipt::LastRunReceipt"), "camelCase");
  EXPECT_EQ(rule("nuvek_core::ipc::speech::SpeechModelStatus"), "snake_case");
  EXPECT_EQ(rule("nuvek_core::hotkey::validation::ForbiddenReason"), "snake_case");
  // The empty text stands for no rule at all on the entry; names are then used as declared unless
  // a variant has a rename of its own.
  EXPECT_EQ(rule("nuvek_core::workflows::domain::Language"), "");
  EXPECT_EQ(rule("nuvek_core::workflows::domain::ProviderId"), "");
  EXPECT_EQ(rule("nuvek_core::ipc::models::ModelCatalogEntry"), "");
  // Language: 37 variants, each renamed; ProviderId: 18, only the last carries a positional text.
  const auto& language = enumeration_of(entry(c, "nuvek_core::workflows::domain::Language"));
  // The size is asserted, not just expected, because `front()` and `back()` on an empty list would
  // be undefined.
  ASSERT_EQ(language.variants.size(), 37u);
  EXPECT_EQ(language.variants.front().first, "Auto");
  EXPECT_EQ(std::get<std::string>(language.variants.back().second.attributes.at("rename.deserialize")), "hebrew");
  const auto& provider = enumeration_of(entry(c, "nuvek_core::workflows::domain::ProviderId"));
  ASSERT_EQ(provider.variants.size(), 18u);
  EXPECT_EQ(provider.variants.front().first, "AppleFoundation");
  // Stops one short of the end: with 18 variants, `i` runs from 0 to 16 and leaves out the one
  // that carries a value. Adding 1 on the left avoids subtracting from an unsigned size.
  for (size_t i = 0; i + 1 < provider.variants.size(); ++i) {
    EXPECT_EQ(provider.variants[i].second.fields.kind, FieldSet::Kind::Unit);
  }
  const auto& custom = provider.variants.back().second.fields;
  ASSERT_EQ(custom.kind, FieldSet::Kind::Positional);
  ASSERT_EQ(custom.positional.size(), 1u);
  EXPECT_EQ((*custom.positional[0].type)->reference().identity, kText);
  // Source locations come from the declarations, in the owner's header.
  EXPECT_EQ(entry(c, "nuvek_core::hotkey::binding::HotkeyBinding").location.file, "src/hotkey/hotkey.hpp");
  // Only asks for a line after the first, so moving the declaration within its header does not
  // break the test.
  EXPECT_GT(entry(c, "nuvek_core::hotkey::binding::HotkeyBinding").location.line, 1u);
  EXPECT_EQ(entry(c, "nuvek_core::updater::UpdateStatusEvent").location.file, "src/updater/updater.hpp");
}

TEST(CatalogueRegistration, TypedEventPayloadsAreDescribedInEventOrder) {
  TypeCatalogue c;
  // Returns one reference per event, at the same index as in `kTypedEvents`, which lets the loop
  // below compare the two lists pairwise. The size is asserted first so that neither index can run
  // past its end.
  auto described = ipc::describe_typed_events(c);
  ASSERT_EQ(described.size(), ipc::kTypedEvents.size());
  for (size_t i = 0; i < described.size(); ++i) {
    ASSERT_TRUE(described[i].is_reference());
    EXPECT_EQ(described[i].reference().form, TypeReference::Form::ByName);
    EXPECT_EQ(described[i].reference().identity, ipc::kTypedEvents[i].type_identity);
  }
  EXPECT_TRUE(c.contains("nuvek_core::domain::engine::EngineState"));
  EXPECT_TRUE(c.contains("nuvek_core::domain::dictation::DictationOutcomeKind"));
  // The order in which slots were created follows the events.
  const auto& order = c.creation_order();
  auto at = [&](std::string_view id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  EXPECT_LT(at(ipc::kTypedEvents[0].type_identity), at(ipc::kTypedEvents[1].type_identity));
  EXPECT_LT(at(ipc::kTypedEvents[1].type_identity), at(ipc::kTypedEvents[2].type_identity));
  EXPECT_LT(at(ipc::kTypedEvents[2].type_identity), at(ipc::kTypedEvents[3].type_identity));
}

// No 64-bit integer anywhere: the front-end's numbers would lose precision.
bool has_wide_integer(const TypeDescription& d) {
  // Walks the description recursively and stops at the first wide integer. For an optional list of
  // U64 it goes from Optional to List to Primitive and returns true. `std::decay_t` strips the
  // const reference so that the type comparisons match, and `if constexpr` compiles each branch
  // only for the kind whose members it uses.
  return std::visit(
      [](const auto& k) -> bool {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, TypeDescription::Primitive>) {
          switch (k.kind) {
            case PrimitiveKind::I64:
            case PrimitiveKind::U64:
            case PrimitiveKind::I128:
            case PrimitiveKind::U128:
            case PrimitiveKind::Isize:
            // The size-dependent integers count as wide because they have 64 bits on 64-bit
            // platforms.
            case PrimitiveKind::Usize: return true;
            default: return false;
          }
        } else if constexpr (std::is_same_v<K, TypeDescription::List>) {
          return has_wide_integer(*k.element);
        } else if constexpr (std::is_same_v<K, TypeDescription::Optional>) {
          return has_wide_integer(*k.inner);
        } else if constexpr (std::is_same_v<K, TypeDescription::Record>) {
          // A field may come without a type, so the type is tested before it is dereferenced.
          for (const auto& [n, f] : k.fields.named)
            if (f.type && has_wide_integer(**f.type)) return true;
          for (const auto& f : k.fields.positional)
            if (f.type && has_wide_integer(**f.type)) return true;
          return false;
        } else if constexpr (std::is_same_v<K, TypeDescription::Enumeration>) {
          // Variants can carry named or positional fields, and both lists are searched.
          for (const auto& [n, v] : k.variants) {
            for (const auto& [fn, f] : v.fields.named)
              if (f.type && has_wide_integer(**f.type)) return true;
            for (const auto& f : v.fields.positional)
              if (f.type && has_wide_integer(**f.type)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<K, TypeReference>) {
          // A reference is judged by its type arguments and by the definition it carries, if it
          // has one. Its identity is not looked up, as no catalogue is passed in; named types get
          // their turn when the test below walks all the entries.
          for (const auto& [n, a] : k.arguments)
            if (has_wide_integer(a)) return true;
          return k.definition && has_wide_integer(**k.definition);
        } else {
          // Other kinds count as free of wide integers. A new kind that nests further types needs
          // its own branch here, or integers inside it go unnoticed.
          return false;
        }
      },
      d.kind);
}

TEST(CatalogueRegistration, NoSixtyFourBitIntegerIsDescribed) {
  TypeCatalogue c;
  ipc::describe_typed_events(c);
  for_each_entry_type([&](auto t) { boundary::describe<decltype(t)>(c); });
  // The event payloads described first are counted once, not twice. The size also guards
  // AllEntries: a type that is reached through another one but is absent from the list would push
  // the count above 42.
  EXPECT_EQ(c.size(), 42u);  // the forty entries, the text entry and the list container
  c.for_each([](const std::string& id, const NamedTypeEntry& e) {
    // An entry may stand in the catalogue without a definition; there is nothing to search in it,
    // and dereferencing it would be undefined.
    if (e.definition) {
      EXPECT_FALSE(has_wide_integer(**e.definition)) << id;
    }
  });
}

// ---- documentation ------------------------------------------------------------------------------------------

TEST(CatalogueDocumentation, QuotedTextsAreKeptLineForLine) {
  // The texts are compared with their leading space and their line breaks, so rewording or
  // rewrapping the documentation of a quoted entry means changing the expected text here as well.
  TypeCatalogue c;
  for_each_entry_type([&](auto t) { boundary::describe<decltype(t)>(c); });

  const auto& provider = entry(c, "nuvek_core::workflows::domain::ProviderId");
  EXPECT_TRUE(
      provider.documentation.starts_with(" Closed set of model providers Nuvek knows about. Adding a new provider\n"
                                         " requires updating both this enum and `ProviderCapability::lookup`.\n\n"));
  EXPECT_TRUE(provider.documentation.ends_with(
      "\n\n `stable_key()` / `from_stable_key()` remain available for keychain lookups,\n"
      " telemetry, and Settings-key parity with the existing `local.qwen3` / `openai`\n"
      " / `custom:<url>` keys used outside the IPC boundary."));
  // Counts separators and starts at 1, since text without a blank line is one paragraph. Searching
  // on from `at + 2` steps over the pair just found; two separators give the expected 3.
  size_t paragraphs = 1;
  for (size_t at = provider.documentation.find("\n\n"); at != std::string::npos;
       at = provider.documentation.find("\n\n", at + 2))
    ++paragraphs;
  EXPECT_EQ(paragraphs, 3u);
  EXPECT_EQ(enumeration_of(provider).variants.back().second.documentation,
            " URL-bearing custom OpenAI-compatible endpoint. URL stored as String.");

  auto lines = [](const std::string& doc) {
    std::vector<std::string> out;
    // Splits at each newline and pushes before testing for the end, so the last piece is kept. For
    // "a\nb" the pieces are "a" from 0 and "b" from 2. On the last round `npos - start` is still
    // longer than what remains, so `substr` takes the rest. A trailing newline would add an empty
    // piece and show up in the size checks below.
    size_t start = 0;
    for (;;) {
      size_t nl = doc.find('\n', start);
      out.push_back(doc.substr(start, nl - start));
      if (nl == std::string::npos) return out;
      start = nl + 1;
    }
  };
  auto kind = lines(entry(c, "nuvek_core::workflows::domain::WorkflowKind").documentation);
  ASSERT_EQ(kind.size(), 3u);
  EXPECT_EQ(kind[1], R"( `UserDefined` serializes as the bare string `"UserDefined"`; the `Shipped`)");
  EXPECT_EQ(kind[2], R"( struct variant serializes as `{"Shipped": {"seed_id": "<id>"}}`.)");
  auto model = lines(entry(c, "nuvek_core::workflows::domain::ModelRef").documentation);
  ASSERT_EQ(model.size(), 4u);
  EXPECT_EQ(model[1], R"( `UseDefault` serializes as the bare string `"UseDefault"`; the `Explicit`)");
  EXPECT_EQ(model[2], " struct variant serializes as");
  EXPECT_EQ(model[3], R"( `{"Explicit": {"provider": <ProviderId>, "model_id": "<id>"}}`.)");

  const auto& catalog_entry = entry(c, "nuvek_core::ipc::models::ModelCatalogEntry");
  EXPECT_EQ(field_of(catalog_entry, "provider").documentation,
            " Wire-shaped provider \u2014 assignable straight into a workflow `ModelRef`.\n"
            " (The stable_key spelling stays internal: it is a keychain/telemetry key,\n"
            " not something the picker should translate back into an enum.)");
  EXPECT_EQ(field_of(catalog_entry, "meta_key").documentation,
            " i18n key suffix for the one-line qualifier, resolved by the frontend as\n"
            " `workflows.editor.sttMeta.<key>`.");
  EXPECT_EQ(field_of(catalog_entry, "has_key").documentation,
            " The provider's key requirement is satisfied: it either needs no key\n"
            " (every Nuvek-routed entry) or the user has one stored. It is NOT \"the\n"
            " user owns a key for this provider\".");
  auto available = lines(field_of(catalog_entry, "is_available").documentation);
  ASSERT_EQ(available.size(), 4u);
  EXPECT_EQ(available[0], " False when the entry cannot actually run right now \u2014 today only the");
  EXPECT_EQ(available[1], " on-device Parakeet entry, when any of the router's gates is off (no");
  EXPECT_EQ(available[3], " or an unhealthy profile install).");
  EXPECT_TRUE(field_of(catalog_entry, "display_name").documentation.empty());

  const auto& receipt = entry(c, "nuvek_core::workflows::receipt::LastRunReceipt");
  EXPECT_EQ(receipt.documentation,
            " A snapshot of the pipeline that actually ran after the last dictation.\n"
            " All fields are optional to handle partial pipelines gracefully (e.g. tone\n"
            " stage disabled, translate not configured).");
  EXPECT_EQ(field_of(receipt, "stt").documentation, R"( STT provider/model label, e.g. "server-ws" or "parakeet".)");
  EXPECT_EQ(field_of(receipt, "total_ms").documentation,
            " Total pipeline wall-clock time in milliseconds (recording stop \u2192 paste).");
  EXPECT_EQ(field_of(receipt, "text_chars").documentation, " Number of characters in the final pasted text.");

  const auto& status = entry(c, "nuvek_core::updater::UpdateStatusEvent");
  // Raw literals do not interpret `\n`, so the line break stands as an ordinary literal between
  // them; the compiler joins all three into one text.
  EXPECT_EQ(field_of(status, "phase").documentation,
            R"( "checking" | "upToDate" | "available" | "downloading" | "ready")"
            "\n"
            R"( | "installing" | "error")");
  // An entry without documentation has the empty text.
  EXPECT_EQ(entry(c, "nuvek_core::ipc::tone_styles::ToneStyleDto").documentation, "");
}

// ---- every entry describes what its writer writes -----------------------------------------------------------

// The rules as the catalogue's consumer applies them, apart from the code under test.
std::string apply_rule(const std::string& name, const boundary::TypeAttributes& attributes) {
  // Without a rule the declared name is already the wire name.
  auto rule = attributes.find("rename_all.serialize");
  if (rule == attributes.end()) return name;
  std::string out;
  if (std::get<std::string>(rule->second) == "camelCase") {
    for (size_t i = 0; i < name.size(); ++i) {
      // An underscore is dropped and the letter after it raised, with `++i` consuming both:
      // "expires_at" becomes "expiresAt". An underscore at the very end has no letter to raise and
      // is kept.
      if (name[i] == '_' && i + 1 < name.size())
        out += static_cast<char>(std::toupper(name[++i]));
      else
        out += name[i];
    }
  } else {
    // Any rule other than camelCase is treated as snake_case, so a third rule in the declarations
    // would need a branch here. Each capital gets an underscore before it except at the start:
    // "UserDefined" becomes "user_defined".
    for (char ch : name) {
      if (std::isupper(static_cast<unsigned char>(ch)) && !out.empty()) out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
  }
  return out;
}

template <class T>
void check_writer_against_entry(const TypeCatalogue& c) {
  // The type must already be registered in `c`; otherwise the lookup throws.
  const auto& e = entry(c, boundary::type_identity<T>());
  // One test runs through all the types, so the entry's name is added to each failure message to
  // tell them apart.
  SCOPED_TRACE(e.name);
  if constexpr (boundary::DeclaredRecord<T>) {
    const auto& record = record_of(e);
    // Writes a default value, so fields that hold nothing must still produce their key. The
    // vectors below are compared element by element, which makes a missing key, an extra one or a
    // different order a failure.
    Json written = boundary::write(T{});
    // A failed ASSERT leaves only this function, so the remaining types are still checked.
    ASSERT_TRUE(written.is_object());
    std::vector<std::string> keys, expected;
    for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
    for (const auto& [name, f] : record.fields.named) expected.push_back(apply_rule(name, record.attributes));
    EXPECT_EQ(keys, expected);
  } else {
    const auto& variants = enumeration_of(e);
    for (size_t i = 0; i < variants.variants.size(); ++i) {
      const auto& [name, v] = variants.variants[i];
      auto rename = v.attributes.find("rename.serialize");
      // A variant's own rename wins over the rule of the whole enumeration.
      std::string wire =
          rename != v.attributes.end() ? std::get<std::string>(rename->second) : apply_rule(name, variants.attributes);
      // `sample(i)` has to give a value of the variant at position `i` of the entry; the index
      // check at the end of the loop ties the two orders together.
      Json written = boundary::write(boundary::Codec<T>::sample(i));
      // A variant without fields is written as a bare string. The others become an object whose
      // single key is the variant's name, as in `{"Shipped": {"seed_id": "<id>"}}`.
      if (v.fields.kind == FieldSet::Kind::Unit) {
        EXPECT_EQ(written, Json(wire)) << name;
      } else {
        ASSERT_TRUE(written.is_object()) << name;
        ASSERT_EQ(written.size(), 1u) << name;
        EXPECT_EQ(written.begin().key(), wire) << name;
        if (v.fields.kind == FieldSet::Kind::Named) {
          std::vector<std::string> keys, expected;
          for (auto it = written.begin()->begin(); it != written.begin()->end(); ++it) keys.push_back(it.key());
          // Field names inside a variant are expected as declared: the enumeration's rule renames
          // its variants and not the fields within them.
          for (const auto& [field, f] : v.fields.named) expected.push_back(field);
          EXPECT_EQ(keys, expected) << name;
        }
      }
      // What is written reads back as the same variant.
      auto back = boundary::read<T>(written);
      // Asserted before `*back` is used, since a failed read holds an error and no value.
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(boundary::Codec<T>::index_of(*back), i);
    }
  }
}

TEST(CatalogueWireNames, EveryEntryDescribesExactlyWhatItsWriterWrites) {
  TypeCatalogue c;
  for_each_entry_type([&](auto t) { boundary::describe<decltype(t)>(c); });
  // A second pass, run once all types are registered, so each lookup finds its entry.
  for_each_entry_type([&](auto t) { check_writer_against_entry<decltype(t)>(c); });
}

}  // namespace
}  // namespace nuvek
