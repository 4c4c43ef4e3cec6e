// The recogniser the dictation engine holds: for every call it decides afresh whether the recording goes to the
// local recogniser, the maker's cloud recogniser or a provider paid with the user's own key, and falls back to
// the cloud where the chosen path cannot be used.
#pragma once

#include "domain/provider.hpp"
#include "settings/settings.hpp"
#include "stt/engine.hpp"
#include "stt/local.hpp"
#include "stt/server.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nuvek::stt {

// The store keys the router reads (settings/keys.hpp).
inline constexpr std::string_view kActiveSpeechModelKey = settings::keys::kActiveSpeechModelId.key;
inline constexpr std::string_view kActiveWorkflowKey = settings::keys::kActiveWorkflowId.key;

// The path chosen for one call.
struct SttRoute {
  struct Local {
    bool operator==(const Local&) const = default;
  };
  struct Server {
    std::optional<std::string> provider;
    std::optional<std::string> model;
    bool operator==(const Server&) const = default;
  };
  struct Byok {
    domain::ProviderId provider;
    std::string model;
    bool operator==(const Byok&) const = default;
  };
  std::variant<Local, Server, Byok> path;

  static SttRoute local() { return {Local{}}; }
  static SttRoute server(std::optional<std::string> provider = std::nullopt,
                         std::optional<std::string> model = std::nullopt) {
    return {Server{std::move(provider), std::move(model)}};
  }
  static SttRoute byok(domain::ProviderId provider, std::string model) {
    return {Byok{std::move(provider), std::move(model)}};
  }
  bool operator==(const SttRoute&) const = default;
};

// A workflow's speech-to-text choice, as the workflow resolver derives it from the workflow's model reference.
struct WorkflowSttChoice {
  // The workflow uses the default, or names a provider that cannot recognise speech.
  struct Automatic {
    bool operator==(const Automatic&) const = default;
  };
  // A local provider with its model id.
  struct Local {
    std::string model_id;
    bool operator==(const Local&) const = default;
  };
  // The maker's cloud, optionally naming the provider and model it should use.
  struct Cloud {
    std::optional<std::string> provider;
    std::optional<std::string> model;
    bool operator==(const Cloud&) const = default;
  };
  // A provider paid with the user's own key.
  struct OwnKey {
    domain::ProviderId provider;
    std::string model_id;
    bool operator==(const OwnKey&) const = default;
  };
  std::variant<Automatic, Local, Cloud, OwnKey> choice;
};

// How the router reads the active workflow (the workflow resolver, which never fails: an unknown id resolves to
// the built-in default workflow).
class WorkflowSttSource {
 public:
  virtual ~WorkflowSttSource() = default;
  // The speech-to-text choice of the workflow `workflow_id`, resolved without translation.
  virtual WorkflowSttChoice resolve_stt_choice(std::string_view workflow_id) const = 0;
};

// What the route decision reads on every call.
struct SttRouteInputs {
  settings::Settings settings;
  std::shared_ptr<const LocalModelState> local_models;
  std::shared_ptr<const WorkflowSttSource> workflows;  // none: every workflow reads as automatic
};

// The route decision: the requested and active local model, the local-models flag and the active workflow.
SttRoute select_stt_route(const SttRouteInputs& inputs);

// The label of a cloud path, precision n/a: "server-ws", "server-ws:" + provider or model, or
// "server-ws:" + provider + ":" + model.
SttLabel stt_label(const std::optional<std::string>& provider, const std::optional<std::string>& model);

// A recogniser for a provider and model paid with the user's key, or none (no key, a failing store, or not a
// speech provider). Setup binds make_stt_byok_backend to it.
using SttByokFactory = std::function<std::shared_ptr<SttEngine>(const domain::ProviderId&, std::string_view)>;
using SttRouteFunction = std::function<SttRoute()>;
// How a cloud path transcribes; transcribe_via_server unless a test puts something else in its place.
using ServerTranscriber = std::function<asio::awaitable<SttResult<Transcript>>(
    std::optional<std::string>, std::optional<std::string>, ServerSttConfig, Samples)>;

class SttRouter final : public SttEngine {
 public:
  // `blocking` runs the route function for prepare and transcribe (it takes locks and reads files).
  SttRouter(std::shared_ptr<SttEngine> local, std::shared_ptr<const ServerSttConfig> server, SttByokFactory byok,
            SttRouteFunction route, asio::any_io_executor blocking, ServerTranscriber server_transcriber = {});

  // The label of the path chosen now; decided on the calling thread, no warning on a missing key. It runs the
  // route function and, for an own-key path, reads the key: call it off the runtime's workers.
  SttLabel label() const override;
  // Local: the local recogniser's prepare, unchanged. Cloud: a prepared cloud recogniser, no network traffic.
  // Own key: the provider's prepared recogniser, or the cloud with a warning when there is no recogniser.
  asio::awaitable<std::expected<PreparedRecogniser, PrepareError>> prepare() override;
  asio::awaitable<SttResult<Transcript>> transcribe(Samples samples) override;

 private:
  asio::awaitable<SttRoute> decide() const;
  // The own-key recogniser for `route`, made on the blocking pool; none without a key.
  asio::awaitable<std::shared_ptr<SttEngine>> own_key_engine(const SttRoute::Byok& route) const;

  std::shared_ptr<SttEngine> local_;
  std::shared_ptr<const ServerSttConfig> server_;
  SttByokFactory byok_;
  SttRouteFunction route_;
  asio::any_io_executor blocking_;
  ServerTranscriber server_transcriber_;
};

}  // namespace nuvek::stt
