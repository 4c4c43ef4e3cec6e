// The program's commands in export order: name, kind, JSON arguments (snake_case name and type) and result form.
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
  std::string_view result;
};

std::span<const CommandListEntry> command_list();

}  // namespace nuvek::ipc
