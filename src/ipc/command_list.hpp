// The program's commands in export order: name, kind, JSON arguments (snake_case name and type), result form and
// documentation.
#pragma once

#include "ipc/dispatch.hpp"

#include <span>
#include <string_view>

namespace nuvek::ipc {

struct CommandListEntry {
  std::string_view name;
  CommandKind kind;
  // "name:type" pairs separated by ", ", e.g. "text:text, replacement:optional text"; empty for none.
  std::string_view arguments;
  std::string_view result;  // kNoResult for a command that declares none
  // The documentation declared on the command, empty for none.
  std::string_view documentation = {};
};

inline constexpr std::string_view kNoResult = "absent";

std::span<const CommandListEntry> command_list();

}  // namespace nuvek::ipc
