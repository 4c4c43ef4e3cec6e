// The maker's cloud recogniser: one WebSocket session per dictation, opened when the dictation is transcribed.
#pragma once

#include "auth/session.hpp"
#include "domain/language.hpp"
#include "stt/engine.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nuvek::stt {

// Whom the TLS client trusts. Verification itself is always on; tests add their own authority here.
struct TlsTrust {
  bool system_roots = true;                  // the operating system's trusted roots
  std::vector<std::string> extra_roots_pem;  // further authorities, PEM
};

// "wss://" + the service's host (a setting of the build) + "/v1/ws".
std::string default_ws_endpoint();
// "wss://" + the host (and port) of `base_url` + "/v1/ws"; an "http://" base gives "ws://", which the
// recogniser refuses to speak to.
std::string ws_endpoint_for(std::string_view base_url);
// The identifier of this desktop client sent with the authentication (a setting of the build).
std::string_view desktop_platform();
// The application version sent with the authentication.
std::string_view client_app_version();

// The cloud recogniser's settings, built once at start-up and shared read-only.
struct ServerSttConfig {
  using Duration = std::chrono::steady_clock::duration;

  // Called once per session, after authentication, on `blocking` (it may read the database or the keyring);
  // callable from any thread. None: "auto", no list.
  std::function<domain::LanguageHint()> language_hint_source;
  // Where the language hint is read: the runtime's blocking pool. None: on the session's own thread.
  boost::asio::any_io_executor blocking;
  std::shared_ptr<const auth::TokenSource> token_source;
  // The whole opening: name resolution, TCP, TLS and WebSocket handshakes.
  Duration connect_timeout = std::chrono::seconds(15);
  // The wait for the first reply and, after the upload, every single wait for a further message.
  Duration reply_timeout = std::chrono::seconds(60);
  std::string endpoint = default_ws_endpoint();
  TlsTrust trust;
};

// "server-ws", "server-ws (provider)", "server-ws (model)" or "server-ws (provider/model)".
std::string server_source_label(const std::optional<std::string>& provider, const std::optional<std::string>& model);

// Transcribes one dictation with the cloud recogniser. Every failure is SttError::Server carrying the session's
// error text; an explicit rejection of the session token signs the user out (TokenSource::on_unauthorized).
boost::asio::awaitable<SttResult<Transcript>> transcribe_via_server(std::optional<std::string> provider,
                                                                    std::optional<std::string> model,
                                                                    ServerSttConfig config, Samples samples);

}  // namespace nuvek::stt
