#include "platform/typed_events.hpp"

#include "log/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace nuvek::platform {
namespace {

[[noreturn]] void broken_invariant(const std::string& message) {
  log::error("nuvek_core::shell", "fatal: {}", message);
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(101);
}

}  // namespace

void TypedEventRegistry::insert(std::string type_identity, Entry entry) {
  std::unique_lock lock(mutex_);
  entries_.insert_or_assign(std::move(type_identity), std::move(entry));
}

std::optional<std::string> TypedEventRegistry::wire_name(std::string_view type_identity,
                                                         std::string_view event_name) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(std::string(type_identity));
  if (it == entries_.end()) return std::nullopt;
  if (it->second.plugin) return "plugin:" + *it->second.plugin + ":" + std::string(event_name);
  return std::string(event_name);
}

size_t TypedEventRegistry::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

ShellResult emit_typed_event_json(const AppHandle& app, std::string_view type_identity, std::string_view event_name,
                                  const Json& payload) {
  auto registry = app.try_state<TypedEventRegistry>();
  if (!registry) broken_invariant("typed event registry not found: the typed events were not mounted");
  // The lookup holds the registry's read lock only while it runs; delivery happens without it.
  auto name = registry->wire_name(type_identity, event_name);
  if (!name) broken_invariant("Event " + std::string(event_name) + " not found in registry!");
  return app.emit(*name, payload);
}

}  // namespace nuvek::platform
