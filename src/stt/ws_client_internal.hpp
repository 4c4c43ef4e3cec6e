// A minimal WebSocket-over-TLS client for the recogniser's session (private to the area). The Beast and
// OpenSSL machinery stays in ws_client.cpp; this header only speaks in texts, bytes and durations.
#pragma once

#include "stt/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace nuvek::stt::detail {

using Duration = std::chrono::steady_clock::duration;

struct ConnectFailure {
  bool timed_out = false;
  std::string text;  // the client's error text (empty when timed out)
};

// What one wait for the next message gave.
struct WsIncoming {
  enum class Kind : uint8_t {
    Text,
    Binary,
    Ping,
    Pong,
    Close,     // a close message; close_code is empty when it had no payload
    End,       // the stream ended without a close message
    Error,     // the receive failed; `data` holds the client's error text
    TimedOut,  // nothing arrived within the limit
  };
  Kind kind = Kind::Error;
  std::string data;  // the payload (text, binary, ping, pong) or the error text
  std::optional<uint16_t> close_code;
  std::string close_reason;
};

// What a wait does with a ping or pong from the peer (the client answers pings either way).
enum class ControlFrames : uint8_t {
  Report,  // end the wait with it; the connection is unusable afterwards
  Skip,    // keep waiting, with a fresh limit
};

class WsConnection {
 public:
  // Opens `url` ("wss://host[:port]/path") within `limit`: resolution, TCP, TLS (peer verified against
  // `trust`, host name or address checked) and the WebSocket handshake, with no extra header.
  static boost::asio::awaitable<std::expected<std::unique_ptr<WsConnection>, ConnectFailure>> open(std::string url,
                                                                                                   TlsTrust trust,
                                                                                                   Duration limit);

  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // One text or binary message each (never fragmented); the error is the client's text.
  boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string text);
  boost::asio::awaitable<std::expected<void, std::string>> send_binary(std::span<const uint8_t> bytes);

  // Waits at most `limit` for the next message.
  boost::asio::awaitable<WsIncoming> next(Duration limit, ControlFrames control);

  struct Impl;

 private:
  explicit WsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvek::stt::detail
