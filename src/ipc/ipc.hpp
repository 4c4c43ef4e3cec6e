// The command boundary as start-up uses it: the command table with every bound body, the dispatcher that the
// shell calls for each request, the typed events, and the binding builder that holds their descriptions.
#pragma once

#include "ipc/dispatch.hpp"
#include "ipc/signatures.hpp"
#include "ipc/typed_events.hpp"
