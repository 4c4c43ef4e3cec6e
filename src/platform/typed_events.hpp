// The registry of typed events: which payload type goes out under which event name. The application mounts its
// events once, before any emitter starts; emitters in any area send a payload record through `emit_typed_event`.
#pragma once

#include "platform/shell.hpp"

#include <concepts>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nuvek::platform {

// A payload record of a typed event: its event name, the identity of its type (the module path and type name
// joined by "::", unique per payload type) and its JSON form.
template <class T>
concept TypedEventPayload = requires(const T& payload) {
  { T::kEventName } -> std::convertible_to<std::string_view>;
  { T::kTypeIdentity } -> std::convertible_to<std::string_view>;
  { payload.to_json() } -> std::convertible_to<Json>;
};

class TypedEventRegistry {
 public:
  struct Entry {
    // The plug-in that owns the event; the application's own events have none.
    std::optional<std::string> plugin;
  };

  void insert(std::string type_identity, Entry entry);
  // The name the event travels under: the plain event name for the application's events, "plugin:{plugin}:{name}"
  // for a plug-in's. Nothing when the payload type was never mounted.
  std::optional<std::string> wire_name(std::string_view type_identity, std::string_view event_name) const;
  size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// Sends one typed event to every window. A registry that was never mounted and a payload type that was never
// registered are broken invariants and stop the process; a refused name comes back as the shell's error.
ShellResult emit_typed_event_json(const AppHandle& app, std::string_view type_identity, std::string_view event_name,
                                  const Json& payload);

template <TypedEventPayload T>
ShellResult emit_typed_event(const AppHandle& app, const T& payload) {
  return emit_typed_event_json(app, T::kTypeIdentity, T::kEventName, payload.to_json());
}

}  // namespace nuvek::platform
