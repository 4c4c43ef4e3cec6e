// The session's steps over the private WebSocket client.
#include "stt/ws.hpp"

#include "log/log.hpp"
#include "strings/utf8.hpp"
#include "runtime/runtime.hpp"
#include "stt/ws_client_internal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nuvek::stt {

namespace {

namespace asio = boost::asio;
using detail::ControlFrames;
using detail::WsIncoming;
using Outcome = std::expected<WsTranscription, WsError>;

constexpr std::string_view kWsTarget = "nuvek_core::stt::ws";

// The kind of a non-text message followed by its bytes, as a failure shows it: Ping([1, 2, 3]).
std::string render_non_text(const WsIncoming& in) {
  std::string out;
  switch (in.kind) {
    case WsIncoming::Kind::Binary: out = "Binary"; break;
    case WsIncoming::Kind::Ping: out = "Ping"; break;
    case WsIncoming::Kind::Pong: out = "Pong"; break;
    default: out = "Frame"; break;
  }
  constexpr size_t kShown = 64;
  out += "([";
  for (size_t i = 0; i < in.data.size() && i < kShown; ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(in.data[i]));
  }
  if (in.data.size() > kShown) out += ", .. " + std::to_string(in.data.size() - kShown) + " more";
  out += "])";
  return out;
}

// The first message decides whether the session is accepted; nullopt means "auth_ok". A message may be as large
// as the reader's cap: the failures quote at most the bound of a peer's text, here and after the upload.
std::optional<WsError> judge_auth_reply(const WsIncoming& in) {
  switch (in.kind) {
    case WsIncoming::Kind::TimedOut: return WsError::recv("auth reply timed out");
    case WsIncoming::Kind::End: return WsError::auth_failed("stream closed before auth reply");
    case WsIncoming::Kind::Error: return WsError::recv(in.data);
    case WsIncoming::Kind::Text: {
      auto m = ServerMessage::parse(in.data);
      if (!m) return WsError::invalid_json(m.error() + ": " + strings::bound_peer_text(in.data));
      switch (m->kind) {
        case ServerMessage::Kind::AuthOk: return std::nullopt;
        case ServerMessage::Kind::Error: return WsError::auth_rejected(strings::bound_peer_text(m->message));
        case ServerMessage::Kind::Transcription:
        case ServerMessage::Kind::Unknown:
          return WsError::auth_failed("unexpected pre-auth frame: " + strings::bound_peer_text(in.data));
      }
      return WsError::auth_failed("unexpected pre-auth frame: " + strings::bound_peer_text(in.data));
    }
    case WsIncoming::Kind::Close: {
      if (!in.close_code) return WsError::auth_failed("close (no frame)");
      std::string text = "close: " + std::to_string(*in.close_code) + " " + in.close_reason;
      // Only the service's own "unauthorised" close is a verdict on the token; any other close (a restart,
      // going away, an internal error) leaves the user signed in.
      if (*in.close_code == kCloseUnauthorized) return WsError::auth_rejected(std::move(text));
      return WsError::auth_failed(std::move(text));
    }
    case WsIncoming::Kind::Binary:
    case WsIncoming::Kind::Ping:
    case WsIncoming::Kind::Pong:
      return WsError::auth_failed("unexpected pre-auth message kind: " + render_non_text(in));
  }
  return WsError::recv("unexpected receive outcome");
}

asio::awaitable<Outcome> ws_session(std::vector<uint8_t> wav, std::optional<std::string> provider,
                                    std::optional<std::string> model, ServerSttConfig config, std::string token) {
  auto opened = co_await detail::WsConnection::open(config.endpoint, config.trust, config.connect_timeout);
  if (!opened) {
    co_return std::unexpected(WsError::connect(opened.error().timed_out ? "connect timed out" : opened.error().text));
  }
  auto& conn = **opened;
  log::debug(kWsTarget, "ws session open");

  {
    auto auth = AuthMessage::for_token(std::move(token)).to_json();
    if (!auth) co_return std::unexpected(WsError::send(auth.error()));
    auto sent = co_await conn.send_text(std::move(*auth));
    if (!sent) co_return std::unexpected(WsError::send(sent.error()));
  }

  {
    auto first = co_await conn.next(config.reply_timeout, ControlFrames::Report);
    if (auto failure = judge_auth_reply(first)) co_return std::unexpected(std::move(*failure));
  }
  log::debug(kWsTarget, "ws auth accepted");

  domain::LanguageHint hint;
  if (config.language_hint_source) {
    auto read = [source = config.language_hint_source] { return source(); };
    auto reading = runtime::on_blocking(config.blocking, std::move(read));
    hint = co_await std::move(reading);
  }
  TranscribeMessage request{std::move(hint.main_language), std::move(hint.languages), std::move(provider),
                            std::move(model)};
  {
    auto json = request.to_json();
    if (!json) co_return std::unexpected(WsError::send(json.error()));
    auto sent = co_await conn.send_text(std::move(*json));
    if (!sent) co_return std::unexpected(WsError::send(sent.error()));
  }
  {
    auto sent = co_await conn.send_binary(wav);
    if (!sent) co_return std::unexpected(WsError::send(sent.error()));
  }
  log::debug(kWsTarget, "ws upload sent", {log::kv("bytes", wav.size())});

  for (;;) {
    auto in = co_await conn.next(config.reply_timeout, ControlFrames::Skip);
    switch (in.kind) {
      case WsIncoming::Kind::TimedOut: co_return std::unexpected(WsError::recv("server idle timeout"));
      case WsIncoming::Kind::End: co_return std::unexpected(WsError::closed(0, std::nullopt));
      case WsIncoming::Kind::Error: co_return std::unexpected(WsError::recv(in.data));
      case WsIncoming::Kind::Close:
        if (!in.close_code) co_return std::unexpected(WsError::closed(0, std::nullopt));
        co_return std::unexpected(WsError::closed(
            *in.close_code, in.close_reason.empty() ? std::nullopt : std::optional<std::string>(in.close_reason)));
      case WsIncoming::Kind::Text: {
        auto m = ServerMessage::parse(in.data);
        if (!m) co_return std::unexpected(WsError::invalid_json(m.error() + ": " + strings::bound_peer_text(in.data)));
        if (m->kind == ServerMessage::Kind::Transcription) {
          log::debug(kWsTarget, "ws result received");
          co_return WsTranscription{std::move(m->text), std::move(m->raw_text)};
        }
        if (m->kind == ServerMessage::Kind::Error)
          co_return std::unexpected(WsError::server(strings::bound_peer_text(m->message)));
        break;  // a repeated auth_ok or a kind this client does not know: wait again
      }
      case WsIncoming::Kind::Binary:
      case WsIncoming::Kind::Ping:
      case WsIncoming::Kind::Pong: break;
    }
  }
}

}  // namespace

asio::awaitable<std::expected<WsTranscription, WsError>> run_ws_transcription(std::vector<uint8_t> wav,
                                                                              std::optional<std::string> provider,
                                                                              std::optional<std::string> model,
                                                                              ServerSttConfig config,
                                                                              std::string token) {
  // The connection, its timers and this session's steps share one strand, whatever executor the caller runs
  // on; cancelling the caller cancels the session's pending wait, and the connection goes with the frame.
  auto ex = co_await asio::this_coro::executor;
  auto session = asio::co_spawn(
      asio::make_strand(ex),
      ws_session(std::move(wav), std::move(provider), std::move(model), std::move(config), std::move(token)),
      asio::use_awaitable);
  co_return co_await std::move(session);
}

}  // namespace nuvek::stt
