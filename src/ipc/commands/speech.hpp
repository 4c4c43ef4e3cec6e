// How the model download's progress record is described to the front-end's typed bindings.
#pragma once

#include "ipc/types.hpp"

namespace nuvek::ipc {

// `ModelDownloadProgressEvent` in the module path nuvek_core::domain::model_download: "model_id" text,
// "downloaded_bytes" and "total_bytes" unsigned 32-bit, "percent" unsigned 8-bit (0..=100), "phase" text (one of
// the four phases), "error" text or null, in this order.
TypeDescription describe_model_download_progress_event(TypeCatalogue& catalogue);

}  // namespace nuvek::ipc
