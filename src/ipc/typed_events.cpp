#include "ipc/typed_events.hpp"

#include "domain/dictation.hpp"
#include "domain/engine.hpp"
#include "local/local.hpp"
#include "updater/updater.hpp"

#include <fmt/format.h>

#include <tuple>

namespace nuvek::ipc {

namespace {

// The payload types in the order of kTypedEvents; each one's identity is the one its event is registered under.
using Payloads = std::tuple<domain::DictationOutcomeEvent, domain::EngineStateEvent, local::ModelDownloadProgressEvent,
                            updater::UpdateStatusEvent>;

template <size_t... I>
std::vector<boundary::TypeDescription> describe_payloads(boundary::TypeCatalogue& catalogue,
                                                         std::index_sequence<I...>) {
  std::vector<boundary::TypeDescription> out;
  (
      [&] {
        using P = std::tuple_element_t<I, Payloads>;
        static_assert(P::kEventName == kTypedEvents[I].name && P::kTypeIdentity == kTypedEvents[I].type_identity);
        out.push_back(boundary::describe<P>(catalogue));
      }(),
      ...);
  return out;
}

}  // namespace

std::vector<boundary::TypeDescription> describe_typed_events(boundary::TypeCatalogue& catalogue) {
  static_assert(std::tuple_size_v<Payloads> == kTypedEvents.size());
  return describe_payloads(catalogue, std::make_index_sequence<kTypedEvents.size()>{});
}

std::expected<TypedEvents, std::string> TypedEvents::create(std::span<const TypedEventSpec> events) {
  TypedEvents out;
  for (const auto& e : events) {
    for (const auto& seen : out.events_)
      if (seen.name == e.name)
        return std::unexpected(fmt::format("Another event with name {} is already registered!", e.name));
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
