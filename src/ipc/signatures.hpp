// The exported description of every command the front-end can call: its name, kind, documentation, the arguments
// the page sends with their type descriptions, and its result. Built once at start-up from the command list (the
// list the handler table is built from), filling the type catalogue on the way, and held by the binding builder
// until the setup hook returns.
#pragma once

#include "boundary/types.hpp"
#include "ipc/command_list.hpp"
#include "ipc/dispatch.hpp"
#include "ipc/typed_events.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nuvek::ipc {

struct CommandSignature {
  std::string name;  // snake_case, as the page sends it
  bool asynchronous = false;
  std::string documentation;  // empty when the command has none
  std::optional<boundary::Deprecation> deprecation;
  // The arguments the page supplies, in declaration order, under their snake_case names; the services a body
  // gathers are not among them.
  std::vector<std::pair<std::string, boundary::TypeDescription>> arguments;
  std::optional<boundary::TypeDescription> result;  // none only for a command that declares no result
};

// The description of a type text of the command list ("text", "optional text", "list of Preset", "result of
// unit", "result of optional Warning, with error ForbiddenReason", a record's or enumeration's name, …),
// registering every named type it reaches. A text it cannot map gives a message naming it.
std::expected<boundary::TypeDescription, std::string> describe_type_text(boundary::TypeCatalogue& catalogue,
                                                                         std::string_view text);

// One command's signature: the arguments first, then the result, so the catalogue receives the named types in
// that order. A type text that cannot be mapped stops it with a message naming the command and the text.
std::expected<CommandSignature, std::string> build_command_signature(const CommandListEntry& command,
                                                                     boundary::TypeCatalogue& catalogue);

// Every command's signature, in list order.
std::expected<std::vector<CommandSignature>, std::string> export_command_signatures(boundary::TypeCatalogue& catalogue);

// The commands as start-up registers them: the handler table the dispatcher serves, shared with the shell's
// invoke handler, and the export of their signatures.
struct CommandSet {
  std::shared_ptr<const CommandTable> table;
  std::expected<std::vector<CommandSignature>, std::string> (*export_signatures)(boundary::TypeCatalogue&) =
      &export_command_signatures;
};

// The typed events as registered: the name and the payload's description, in registration order.
struct RegisteredEvent {
  std::string name;
  boundary::TypeDescription payload;
};

// What start-up registers of the command boundary: the command set with its signatures, the typed events with
// their payloads' descriptions, and the catalogue both fill. Created empty, filled before the shell runs, handed
// to the setup hook, and released when the hook returns; the running application never reads it.
class BindingBuilder {
 public:
  // Exports the set's signatures into the builder's catalogue and keeps them.
  std::expected<void, std::string> register_commands(CommandSet commands);
  // After the commands: "Another event with name {} is already registered!" for a repeated name; each payload
  // is described, in registration order.
  std::expected<void, std::string> register_events(std::span<const TypedEventSpec> events);

  const std::vector<CommandSignature>& signatures() const { return signatures_; }
  const boundary::TypeCatalogue& catalogue() const { return catalogue_; }
  const std::vector<RegisteredEvent>& described_events() const { return described_events_; }
  // The events for the setup hook's first step.
  const TypedEvents& events() const { return events_; }
  const std::shared_ptr<const CommandTable>& command_table() const { return commands_.table; }

 private:
  CommandSet commands_;
  std::vector<CommandSignature> signatures_;
  boundary::TypeCatalogue catalogue_;
  TypedEvents events_;
  std::vector<RegisteredEvent> described_events_;
};

}  // namespace nuvek::ipc
