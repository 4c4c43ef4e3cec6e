// How the updater's status record is described to the front-end's typed bindings.
#pragma once

#include "ipc/types.hpp"

namespace nuvek::ipc {

// `UpdateStatusEvent` in the module path nuvek_core::updater: "phase" text, "version" text or null, "percent"
// unsigned 8-bit or null, "error" text or null, in this order, with the record's and fields' doc comments.
TypeDescription describe_update_status_event(TypeCatalogue& catalogue);

}  // namespace nuvek::ipc
