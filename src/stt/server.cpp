#include "stt/server.hpp"

#include "audio/wav.hpp"
#include "log/log.hpp"
#include "stt/ws.hpp"

namespace nuvek::stt {

namespace {
constexpr std::string_view kServerTarget = "nuvek_core::stt::server";
}

std::string server_source_label(const std::optional<std::string>& provider, const std::optional<std::string>& model) {
  if (provider && model) return "server-ws (" + *provider + "/" + *model + ")";
  if (provider) return "server-ws (" + *provider + ")";
  if (model) return "server-ws (" + *model + ")";
  return "server-ws";
}

boost::asio::awaitable<SttResult<Transcript>> transcribe_via_server(std::optional<std::string> provider,
                                                                    std::optional<std::string> model,
                                                                    ServerSttConfig config, Samples samples) {
  auto wav = audio::encode_wav(samples);
  if (!wav) co_return std::unexpected(SttError::server("wav encode: " + wav.error()));

  std::string label = server_source_label(provider, model);

  // The expiry is not looked at: an expired token is sent and the service decides.
  std::optional<std::string> token = config.token_source ? config.token_source->token() : std::nullopt;
  if (!token) co_return std::unexpected(SttError::server(WsError::auth_failed("no session token").text()));

  auto token_source = config.token_source;
  auto blocking = config.blocking;
  std::string refused = *token;  // a rejection signs out only the session that sent this token
  auto outcome = co_await run_ws_transcription(std::move(*wav), std::move(provider), std::move(model),
                                               std::move(config), std::move(*token));
  if (!outcome) {
    // Only an explicit verdict of the service on the token signs the user out; a network failure, a time-out,
    // a restart of the service or a garbled reply leaves the session alone.
    if (outcome.error().rejects_session()) {
      log::info(kServerTarget, "server stt: session rejected by the service; signing out");
      auto reporting = auth::report_unauthorized(token_source, std::move(refused), blocking);
      co_await std::move(reporting);
    }
    co_return std::unexpected(SttError::server(outcome.error().text()));
  }
  co_return Transcript{std::move(outcome->text), std::move(label), std::move(outcome->raw_text)};
}

}  // namespace nuvek::stt
