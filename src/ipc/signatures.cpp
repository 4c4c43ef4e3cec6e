/*
 * Turns the type texts of the command list into boundary type descriptions and assembles them into
 * command signatures. Each text is parsed recursively, prefix by prefix, down to a primitive or a
 * named type, and the descriptions are made against one shared TypeCatalogue. Failures travel up
 * as error texts, and the first one stops the export. BindingBuilder keeps the outcome: the
 * signatures of its command set and a payload description for each registered event.
 */
#include "ipc/signatures.hpp"

#include "api/api.hpp"
#include "audio/devices.hpp"
#include "audio/sound_settings.hpp"
#include "auth/session.hpp"
#include "boundary/declare.hpp"
#include "db/db.hpp"
#include "domain/engine.hpp"
#include "domain/provider.hpp"
#include "hotkey/hotkey.hpp"
#include "ipc/commands/greet_internal.hpp"
#include "local/local.hpp"
#include "workflows/custom_endpoints.hpp"
#include "workflows/keys.hpp"
#include "workflows/workflows.hpp"

#include <fmt/format.h>

#include <tuple>

namespace nuvek::ipc {

namespace {

using boundary::PrimitiveKind;
using boundary::TypeCatalogue;
using boundary::TypeDescription;

// The records and enumerations a command takes or returns by name. Each is known under the name its own
// declaration gives it, so the list's texts and the catalogue's entries cannot name one type two ways.
using SignatureNamedTypes =
    std::tuple<GreetResponse, audio::InputDeviceInfo, domain::EngineState, auth::AuthSnapshot, db::DictionaryEntryDto,
               db::SnippetDto, db::TranscriptionDto, api::StatsAggregate, api::HeatmapResponse, hotkey::HotkeyBinding,
               hotkey::Warning, hotkey::ForbiddenReason, hotkey::Preset, api::Me, workflows::WorkflowPayload,
               domain::ProviderId, workflows::ByokStatus, workflows::ByokTestResult, local::ModelCatalog,
               workflows::CustomEndpointDto, workflows::ToneStyleDto, local::SpeechModelDto, local::SpeechModelStatus,
               workflows::TranslateSettings, workflows::LastRunReceipt, audio::SoundSettings>;

using Describer = TypeDescription (*)(TypeCatalogue&);

// Compares `name` with the declared name of each type in the tuple; the fold over || stops at the
// first match and leaves that type's describe function in `found`. The result is null when no name
// fits. The tuple is built as a value just to deduce its types, so a type added to it must be
// default-constructible.
Describer signature_named_type(std::string_view name) {
  Describer found = nullptr;
  std::apply(
      [&](auto... t) {
        (void)((boundary::declaration_of<decltype(t)>().name == name ? (found = &boundary::describe<decltype(t)>, true)
                                                                     : false) ||
               ...);
      },
      SignatureNamedTypes{});
  return found;
}

constexpr std::string_view kSignatureResultPrefix = "result of ";
constexpr std::string_view kSignatureErrorInfix = ", with error ";
constexpr std::string_view kSignatureOptionalPrefix = "optional ";
constexpr std::string_view kSignatureListPrefix = "list of ";

// Strips one prefix and calls itself on the rest, so forms nest: "list of optional text" describes
// text, wraps it as optional and then as a list. A failure in an inner part is returned unchanged
// by the outer calls.
std::expected<TypeDescription, std::string> describe_signature_text(TypeCatalogue& catalogue, std::string_view text) {
  if (text.starts_with(kSignatureResultPrefix)) {
    auto rest = text.substr(kSignatureResultPrefix.size());
    // A result without an error clause fails with text. For "result of optional i32, with error
    // boolean" the split leaves "optional i32" as the success type and "boolean" as the error
    // type. The first infix is taken, so in nested results it belongs to the outermost one.
    std::string_view error_text = "text";
    if (auto at = rest.find(kSignatureErrorInfix); at != std::string_view::npos) {
      error_text = rest.substr(at + kSignatureErrorInfix.size());
      rest = rest.substr(0, at);
    }
    // The success type is described first, then the error type, then the container.
    auto ok = describe_signature_text(catalogue, rest);
    if (!ok) return ok;
    auto err = describe_signature_text(catalogue, error_text);
    if (!err) return err;
    return boundary::describe_result(catalogue, std::move(*ok), std::move(*err));
  }
  if (text.starts_with(kSignatureOptionalPrefix)) {
    auto inner = describe_signature_text(catalogue, text.substr(kSignatureOptionalPrefix.size()));
    if (!inner) return inner;
    return boundary::optional_of(std::move(*inner));
  }
  if (text.starts_with(kSignatureListPrefix)) {
    auto element = describe_signature_text(catalogue, text.substr(kSignatureListPrefix.size()));
    if (!element) return element;
    return boundary::describe_list(catalogue, std::move(*element));
  }
  // The built-in words are compared before the named types, so a declared type with one of these
  // names would not be reached.
  if (text == "text") return boundary::describe_text(catalogue);
  if (text == "boolean") return boundary::primitive(PrimitiveKind::Bool);
  if (text == "i32") return boundary::primitive(PrimitiveKind::I32);
  if (text == "u32") return boundary::primitive(PrimitiveKind::U32);
  if (text == "f64") return boundary::primitive(PrimitiveKind::F64);
  if (text == "unit") return boundary::unit_type();
  if (auto describer = signature_named_type(text)) return describer(catalogue);
  return std::unexpected(fmt::format("no type description for `{}`", text));
}

// "name:type, name:type" → the pairs, in order.
std::vector<std::pair<std::string_view, std::string_view>> signature_arguments(std::string_view list) {
  // The pairs are views into `list`, so its text must outlive them. In "id:text, limit:i32" the
  // separator is found at 7, and the next round starts at 9 with "limit:i32". An argument's type
  // cannot contain ", ", which rules out a result with an error clause here.
  std::vector<std::pair<std::string_view, std::string_view>> out;
  while (!list.empty()) {
    auto end = list.find(", ");
    auto item = list.substr(0, end);
    auto colon = item.find(':');
    // The split is at the first colon; an item without one becomes a name with an empty type.
    out.emplace_back(item.substr(0, colon),
                     colon == std::string_view::npos ? std::string_view() : item.substr(colon + 1));
    if (end == std::string_view::npos) break;
    list = list.substr(end + 2);
  }
  return out;
}

}  // namespace

std::expected<TypeDescription, std::string> describe_type_text(TypeCatalogue& catalogue, std::string_view text) {
  return describe_signature_text(catalogue, text);
}

// Describes the arguments in list order and then the result. An error returns no signature, but
// descriptions already made in the catalogue are not taken back here.
std::expected<CommandSignature, std::string> build_command_signature(const CommandListEntry& command,
                                                                     TypeCatalogue& catalogue) {
  CommandSignature out;
  out.name = std::string(command.name);
  out.asynchronous = command.kind == CommandKind::Async;
  out.documentation = std::string(command.documentation);
  // Names the command and the whole type text around the inner reason. For an unknown `foo` in
  // command `bar` this can read: command `bar`: type `list of foo`: no type description for `foo`.
  auto stop = [&](std::string_view text, const std::string& why) {
    return std::unexpected(fmt::format("command `{}`: type `{}`: {}", command.name, text, why));
  };
  for (const auto& [name, type] : signature_arguments(command.arguments)) {
    auto described = describe_signature_text(catalogue, type);
    if (!described) return stop(type, described.error());
    out.arguments.emplace_back(std::string(name), std::move(*described));
  }
  // A command marked with kNoResult skips this step, and out.result keeps its initial value.
  if (command.result != kNoResult) {
    auto described = describe_signature_text(catalogue, command.result);
    if (!described) return stop(command.result, described.error());
    out.result = std::move(*described);
  }
  return out;
}

// Signatures come out in the order of the command list, or not at all: one type that cannot be
// described fails the whole export.
std::expected<std::vector<CommandSignature>, std::string> export_command_signatures(TypeCatalogue& catalogue) {
  auto list = command_list();
  std::vector<CommandSignature> out;
  out.reserve(list.size());
  for (const auto& command : list) {
    auto signature = build_command_signature(command, catalogue);
    if (!signature) return std::unexpected(std::move(signature.error()));
    out.push_back(std::move(*signature));
  }
  return out;
}

std::expected<void, std::string> BindingBuilder::register_commands(CommandSet commands) {
  // The export runs before the set is moved and before any member is assigned, so on failure the
  // earlier commands_ and signatures_ stay as they were.
  auto exported = commands.export_signatures(catalogue_);
  if (!exported) return std::unexpected(std::move(exported.error()));
  commands_ = std::move(commands);
  signatures_ = std::move(*exported);
  return {};
}

std::expected<void, std::string> BindingBuilder::register_events(std::span<const TypedEventSpec> events) {
  auto created = TypedEvents::create(events);
  if (!created) return std::unexpected(std::move(created.error()));
  events_ = std::move(*created);
  // Every payload the application knows is described, in event order; each registered event takes its own.
  auto payloads = describe_typed_events(catalogue_);
  // Registering again replaces the earlier descriptions instead of adding to them.
  described_events_.clear();
  for (const auto& e : events_.events()) {
    // The position in kTypedEvents is also the position in `payloads`: a match at the third entry
    // takes payloads[2]. Events are matched by type identity, not by name. Reaching the end means
    // the payload type is not among the known events, and indexing with that position would run
    // past them.
    size_t at = 0;
    while (at < kTypedEvents.size() && kTypedEvents[at].type_identity != e.type_identity) ++at;
    if (at == kTypedEvents.size())
      return std::unexpected(fmt::format("no payload description for the event {}", e.name));
    described_events_.push_back({std::string(e.name), payloads[at]});
  }
  return {};
}

}  // namespace nuvek::ipc
