// The command boundary as start-up uses it: the command table with every bound body, the dispatcher that the
// shell calls for each request, and the typed events.
#pragma once

#include "ipc/dispatch.hpp"
#include "ipc/typed_events.hpp"
