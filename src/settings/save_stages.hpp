// The steps of one save, with a hook that tests use to stop the process at each of them.
#pragma once

namespace nuvek::settings::detail {

enum class SaveStage {
  PartWritten,  // the first chunk of the temporary file is written
  Written,      // the whole temporary file is written
  Flushed,      // the temporary file is on disk and closed
  Renamed,      // the temporary file has replaced the store
};

// Called at each stage when set; never set outside tests.
inline void (*save_stage_hook)(SaveStage) = nullptr;

}  // namespace nuvek::settings::detail
