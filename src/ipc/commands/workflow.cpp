#include "ipc/commands/commands.hpp"

// Workflows, tone styles, custom endpoints, provider keys, models_catalog and last_run_receipt_get.
namespace nuvek::ipc {

void bind_workflow_commands(CommandTable&) {}

}  // namespace nuvek::ipc
