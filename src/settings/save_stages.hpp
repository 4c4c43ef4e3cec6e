// The steps of one save, with a hook that tests use to stop the process at each of them.
#pragma once

#include "platform/durable_file.hpp"

namespace nuvek::settings::detail {

// A save is the store's durable replace: the first chunk of the temporary file written (PartWritten), the whole
// file written (Written), on disk and closed (Flushed), in place of the store (Renamed).
using SaveStage = platform::ReplaceStep;

// Called at each stage when set; never set outside tests.
inline void (*save_stage_hook)(SaveStage) = nullptr;

}  // namespace nuvek::settings::detail
