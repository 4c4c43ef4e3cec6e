#include "ipc/typed_events.hpp"

#include <fmt/format.h>

namespace nuvek::ipc {

std::expected<TypedEvents, std::string> TypedEvents::create(std::span<const TypedEventSpec> events) {
  TypedEvents out;
  for (const auto& e : events) {
    for (const auto& seen : out.events_)
      if (seen.name == e.name) return std::unexpected(fmt::format("Another event with name {} is already registered!", e.name));
    out.events_.push_back(e);
  }
  return out;
}

void mount_typed_events(const platform::AppHandle& app, const TypedEvents& events) {
  auto registry = app.try_state<TypedEventRegistry>();
  if (!registry) {
    app.manage(std::make_shared<TypedEventRegistry>());
    registry = app.try_state<TypedEventRegistry>();
  }
  for (const auto& e : events.events()) registry->insert(std::string(e.type_identity), TypedEventRegistry::Entry{});
}

}  // namespace nuvek::ipc
