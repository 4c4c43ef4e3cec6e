// One WebSocket session with the maker's cloud recogniser: connect, authenticate, upload the recording as one
// WAV file, wait for the single result.
#pragma once

#include "stt/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::stt {

// Why a session failed. text() is what SttError::Server carries.
class WsError {
 public:
  enum class Kind : uint8_t { Connect, Send, Recv, Closed, InvalidJson, Server, AuthFailed };

  static WsError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
  static WsError send(std::string text) { return {Kind::Send, std::move(text)}; }
  static WsError recv(std::string text) { return {Kind::Recv, std::move(text)}; }
  static WsError closed(uint16_t code, std::optional<std::string> reason);
  static WsError invalid_json(std::string text) { return {Kind::InvalidJson, std::move(text)}; }
  static WsError server(std::string message) { return {Kind::Server, std::move(message)}; }
  static WsError auth_failed(std::string text) { return {Kind::AuthFailed, std::move(text)}; }
  // The service said no to the session token: an "error" reply to the authentication, or a close with the
  // unauthorised code. Only these sign the user out.
  static WsError auth_rejected(std::string text);

  Kind kind() const { return kind_; }
  // The carried text (the server's message for Server); empty for Closed.
  const std::string& detail() const { return detail_; }
  uint16_t close_code() const { return close_code_; }
  const std::optional<std::string>& close_reason() const { return close_reason_; }
  bool rejects_session() const { return rejects_session_; }

  // "ws connect: …", "ws send: …", "ws recv: …", "ws closed unexpectedly: code=… reason=…",
  // "ws invalid JSON: …", "server error: …", "auth failed: …".
  std::string text() const;

 private:
  WsError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  uint16_t close_code_ = 0;
  std::optional<std::string> close_reason_;
  bool rejects_session_ = false;
};

// The close code with which the service ends a session it no longer accepts.
inline constexpr uint16_t kCloseUnauthorized = 4001;

// The first client message. Its token is a secret: it goes into this message and nowhere else.
struct AuthMessage {
  std::string token;
  std::string platform;
  std::string app_version;

  // With the build's platform identifier and application version.
  static AuthMessage for_token(std::string token);
  // Compact JSON, fields in order: type, token, platform, app_version. Fails (without showing the token) when
  // a field is not valid UTF-8.
  std::expected<std::string, std::string> to_json() const;
};

struct TranscribeMessage {
  std::string main_language = "auto";
  std::vector<std::string> languages;
  std::optional<std::string> provider;  // the key is left out when absent
  std::optional<std::string> model;     // likewise

  // Compact JSON, fields in order: type, audio_format, main_language, languages, tone, target_language,
  // dictionary, provider, model.
  std::expected<std::string, std::string> to_json() const;
};

// A text message from the server, selected by its "type".
struct ServerMessage {
  enum class Kind : uint8_t { AuthOk, Transcription, Error, Unknown };
  Kind kind = Kind::Unknown;
  bool streaming_upload_enabled = false;  // AuthOk; read, not acted on
  std::string text;                       // Transcription
  std::optional<std::string> raw_text;    // Transcription
  std::string message;                    // Error

  // Fails with the reader's error text (without the received text) when the text is not JSON, has no string
  // "type", an "error" lacks "message", or a listed field has the wrong JSON type.
  static std::expected<ServerMessage, std::string> parse(std::string_view text);
};

struct WsTranscription {
  std::string text;
  std::optional<std::string> raw_text;
};

// Runs one session with the configuration's endpoint and limits. The connection is dropped on every outcome;
// the client never starts a closing handshake.
boost::asio::awaitable<std::expected<WsTranscription, WsError>> run_ws_transcription(
    std::vector<uint8_t> wav, std::optional<std::string> provider, std::optional<std::string> model,
    ServerSttConfig config, std::string token);

}  // namespace nuvek::stt
