// The four typed events of the application: registered at start-up (a repeated name is fatal) and mounted into
// the shell's typed-event registry as the setup hook's first step, before any emitter starts.
#pragma once

#include "boundary/types.hpp"
#include "platform/typed_events.hpp"

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::ipc {

using platform::emit_typed_event;
using platform::TypedEventRegistry;

struct TypedEventSpec {
  std::string_view name;
  std::string_view type_identity;  // of the payload record
};

// In registration order.
inline constexpr std::array<TypedEventSpec, 4> kTypedEvents = {{
    {"dictation-outcome-event", "nuvek_core::domain::dictation::DictationOutcomeEvent"},
    {"engine-state-event", "nuvek_core::domain::engine::EngineStateEvent"},
    {"model-download-progress-event", "nuvek_core::domain::model_download::ModelDownloadProgressEvent"},
    {"update-status-event", "nuvek_core::updater::UpdateStatusEvent"},
}};

// The payloads' descriptions, in the order of kTypedEvents: a by-name reference to each payload's entry,
// registering the entry (and what its fields refer to) when it is new.
std::vector<boundary::TypeDescription> describe_typed_events(boundary::TypeCatalogue& catalogue);

// The registered events, held from start-up until the setup hook mounts them.
class TypedEvents {
 public:
  // "Another event with name {} is already registered!" for a repeated name.
  static std::expected<TypedEvents, std::string> create(std::span<const TypedEventSpec> events);
  const std::vector<TypedEventSpec>& events() const { return events_; }

 private:
  std::vector<TypedEventSpec> events_;
};

// Puts every registered event into the shell's registry, creating and registering the registry first when the
// shell has none.
void mount_typed_events(const platform::AppHandle& app, const TypedEvents& events);

}  // namespace nuvek::ipc
