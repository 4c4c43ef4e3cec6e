/*
 * Chooses between local, cloud and own-key recognition and hands the samples to the chosen one.
 * select_stt_route turns settings, local-model state and the workflow's choice into an SttRoute,
 * while SttRouter asks its stored route function afresh on each label, prepare and transcribe
 * call. As no route is kept between calls, label may name a different recogniser from a later
 * prepare if the settings change. Both prepare and transcribe decide first, then try the local or
 * own-key engine, and use the cloud when the route says so or no own-key engine can be made.
 */
#include "stt/router.hpp"

#include "log/log.hpp"
#include "runtime/overloaded.hpp"
#include "runtime/runtime.hpp"

#include <stdexcept>

namespace nuvek::stt {

namespace {

constexpr std::string_view kTarget = "nuvek_core::stt::router";

// The cloud recogniser made ready for one dictation: it only remembers what to ask for; the session is opened
// when the dictation is transcribed.
class PreparedServerStt final : public PreparedStt {
 public:
  PreparedServerStt(std::optional<std::string> provider, std::optional<std::string> model, ServerSttConfig config,
                    ServerTranscriber transcriber)
      : provider_(std::move(provider)),
        model_(std::move(model)),
        config_(std::move(config)),
        transcriber_(std::move(transcriber)) {}

  // Returns the transcriber's awaitable directly instead of being a coroutine. The samples remain
  // a view, so the caller's buffer must outlive that awaitable.
  asio::awaitable<SttResult<Transcript>> transcribe(Samples samples) override {
    return transcriber_(provider_, model_, config_, samples);
  }

 private:
  std::optional<std::string> provider_;
  std::optional<std::string> model_;
  ServerSttConfig config_;
  ServerTranscriber transcriber_;
};

void warn_key_missing(const domain::ProviderId& provider) {
  log::warn(kTarget, "BYOK STT key missing for {}; falling back to Nuvek cloud", domain::log_name(provider));
}

}  // namespace

SttRoute select_stt_route(const SttRouteInputs& in) {
  std::optional<std::string> requested = in.settings.get(settings::keys::kActiveSpeechModelId);
  // An empty stored id counts as no request, so the readiness check sees nullopt.
  if (requested && requested->empty()) requested.reset();

  bool ready = false;
  if (in.local_models) {
    const bool enabled = in.local_models->parakeet_enabled();
    std::optional<std::string> active = in.local_models->active_profile_id();
    LocalModelReadiness facts = in.local_models->local_model_ready(requested, active, enabled);
    // All three facts must hold. A requested model that is active but whose install is not
    // verified leaves ready false, so automatic becomes the plain cloud route, as it does without
    // any local-model state.
    ready = facts.requested_is_active && facts.install_verified && enabled;
  }
  const SttRoute automatic = ready ? SttRoute::local() : SttRoute::server();

  std::optional<std::string> workflow_id = in.settings.get(settings::keys::kActiveWorkflowId);
  // Without a workflow id or a resolver there is nothing to override the automatic route.
  if (!workflow_id || !in.workflows) return automatic;

  WorkflowSttChoice choice = in.workflows->resolve_stt_choice(*workflow_id);
  return std::visit(runtime::Overloaded{
                        [&](const WorkflowSttChoice::Automatic&) { return automatic; },
                        // Any Parakeet id opens the local path; the local recogniser then runs the active profile.
                        [&](const WorkflowSttChoice::Local& l) {
                          // A workflow's local choice never fails here:
                          // "parakeet-tdt-0.6b-v3-fast" while ready is false, or an id outside the
                          // list while ready is true, both give the cloud route without provider
                          // or model.
                          return ready && is_parakeet_model_id(l.model_id) ? SttRoute::local() : SttRoute::server();
                        },
                        [&](const WorkflowSttChoice::Cloud& c) { return SttRoute::server(c.provider, c.model); },
                        [&](const WorkflowSttChoice::OwnKey& k) { return SttRoute::byok(k.provider, k.model_id); },
                    },
                    choice.choice);
}

// Provider "a" with model "b" gives "server-ws:a:b", and neither gives "server-ws". A lone
// provider "a" and a lone model "a" both give "server-ws:a", so the id cannot be parsed back
// reliably.
SttLabel stt_label(const std::optional<std::string>& provider, const std::optional<std::string>& model) {
  std::string id = "server-ws";
  if (provider && model)
    id += ":" + *provider + ":" + *model;
  else if (provider)
    id += ":" + *provider;
  else if (model)
    id += ":" + *model;
  return SttLabel{std::move(id), SttPrecision::NotApplicable};
}

SttRouter::SttRouter(std::shared_ptr<SttEngine> local, std::shared_ptr<const ServerSttConfig> server,
                     SttByokFactory byok, SttRouteFunction route, asio::any_io_executor blocking,
                     ServerTranscriber server_transcriber)
    : local_(std::move(local)),
      server_(server ? std::move(server) : std::make_shared<const ServerSttConfig>()),
      byok_(std::move(byok)),
      route_(std::move(route)),
      blocking_(std::move(blocking)),
      server_transcriber_(std::move(server_transcriber)) {
  // After construction local_, server_ and server_transcriber_ are always set, so later code uses
  // them unchecked. byok_ may stay empty and is tested before each use.
  if (!local_) local_ = std::make_shared<UnavailableLocalStt>();
  if (!server_transcriber_) {
    server_transcriber_ = [](std::optional<std::string> p, std::optional<std::string> m, ServerSttConfig c, Samples s) {
      return transcribe_via_server(std::move(p), std::move(m), std::move(c), s);
    };
  }
}

asio::awaitable<SttRoute> SttRouter::decide() const {
  // The decision takes locks and may verify files: it runs on the blocking pool. A route function that fails
  // abnormally fails the calling task; no route is taken.
  SttRouteFunction route = route_;
  // The closure owns a copy of the route function, so the pool thread does not touch the router.
  auto run = [route] { return route(); };
  auto op = runtime::on_blocking(blocking_, std::move(run));
  std::optional<SttRoute> decided;
  try {
    decided = co_await std::move(op);
  } catch (...) {
    // Every exception is replaced by this one text, so the original message is not passed on. Past
    // this point decided holds a value.
    throw std::runtime_error("route closure panicked");
  }
  co_return std::move(*decided);
}

asio::awaitable<std::shared_ptr<SttEngine>> SttRouter::own_key_engine(const SttRoute::Byok& route) const {
  // A null result tells prepare and transcribe to fall back to the cloud.
  if (!byok_) co_return nullptr;
  // The factory reads the key from the credential store: a slow keyring must hold a thread of the blocking pool,
  // not a worker that other tasks are waiting for.
  auto make = [factory = byok_, provider = route.provider, model = route.model] { return factory(provider, model); };
  auto op = runtime::on_blocking(blocking_, std::move(make));
  co_return co_await std::move(op);
}

SttLabel SttRouter::label() const {
  // This is no coroutine: the route function and, for an own-key route, the factory run on the
  // calling thread, which waits for any lock, file check or key lookup they do.
  SttRoute route = route_();
  return std::visit(runtime::Overloaded{
                        [&](const SttRoute::Local&) { return local_->label(); },
                        [&](const SttRoute::Server& s) { return stt_label(s.provider, s.model); },
                        [&](const SttRoute::Byok& b) {
                          std::shared_ptr<SttEngine> engine = byok_ ? byok_(b.provider, b.model) : nullptr;
                          // Without an engine the label is "server-ws", the same one prepare gives
                          // after its fallback.
                          return engine ? engine->label() : stt_label(std::nullopt, std::nullopt);
                        },
                    },
                    route.path);
}

asio::awaitable<std::expected<PreparedRecogniser, PrepareError>> SttRouter::prepare() {
  SttRoute route = co_await decide();
  if (std::holds_alternative<SttRoute::Local>(route.path)) {
    // A local failure is returned as it is; the cloud is not tried in its place.
    auto prepared = co_await local_->prepare();
    co_return prepared;
  }
  // Stays without provider and model on an own-key route, so the fallback does not carry the
  // own-key provider or model over to the cloud.
  SttRoute::Server server;
  if (auto* s = std::get_if<SttRoute::Server>(&route.path)) server = std::move(*s);
  if (auto* b = std::get_if<SttRoute::Byok>(&route.path)) {
    std::shared_ptr<SttEngine> engine = co_await own_key_engine(*b);
    if (engine) {
      // The prepared recogniser keeps its own copies; the recogniser itself lives only for this call.
      auto prepared = co_await engine->prepare();
      engine.reset();
      // Only a missing engine leads to the cloud. Once an engine exists, its result is final, even
      // when prepare failed.
      co_return prepared;
    }
    warn_key_missing(b->provider);
  }
  // The label must be built before the moves below, which leave the provider and model strings in
  // an unspecified state.
  SttLabel label = stt_label(server.provider, server.model);
  co_return PreparedRecogniser{std::move(label),
                               std::make_shared<PreparedServerStt>(std::move(server.provider), std::move(server.model),
                                                                   *server_, server_transcriber_)};
}

asio::awaitable<SttResult<Transcript>> SttRouter::transcribe(Samples samples) {
  SttRoute route = co_await decide();
  if (std::holds_alternative<SttRoute::Local>(route.path)) {
    auto result = co_await local_->transcribe(samples);
    co_return result;
  }
  SttRoute::Server server;
  if (auto* s = std::get_if<SttRoute::Server>(&route.path)) server = std::move(*s);
  if (auto* b = std::get_if<SttRoute::Byok>(&route.path)) {
    // b points into route.path, and route lives in this coroutine's frame, so the pointer stays
    // valid across the wait and for the warning below.
    std::shared_ptr<SttEngine> engine = co_await own_key_engine(*b);
    if (engine) {
      auto result = co_await engine->transcribe(samples);
      co_return result;
    }
    warn_key_missing(b->provider);
  }
  // Calls the transcriber directly with the same four arguments that PreparedServerStt would pass,
  // so both ways of using the router reach the cloud alike.
  auto result = co_await server_transcriber_(std::move(server.provider), std::move(server.model), *server_, samples);
  co_return result;
}

}  // namespace nuvek::stt
