#include "ipc/commands/commands.hpp"

// auth_current, the sign-in and sign-out commands, auth_resend_verification, me_fetch, stats_fetch, stats_fetch_heatmap.
namespace nuvek::ipc {

void bind_account_commands(CommandTable&) {}

}  // namespace nuvek::ipc
