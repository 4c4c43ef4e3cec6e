// A scripted WebSocket-over-TLS server on 127.0.0.1 that plays the maker's service for one test: it answers
// each connection with the test's script and records what the client sent.
#pragma once

#include "test_pki.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nuvek::stt::test_support {

struct Step {
  enum class Kind { Read, Text, Binary, Ping, Pong, Close, Drop, Pause };
  Kind kind = Kind::Read;
  std::string data;              // Text, Binary, Ping, Pong payloads; the close reason
  std::optional<uint16_t> code;  // Close; none sends a close frame without payload
  std::chrono::milliseconds pause{};

  static Step read() { return {}; }  // one client message, recorded
  static Step text(std::string t) { return {Kind::Text, std::move(t)}; }
  static Step binary(std::string b) { return {Kind::Binary, std::move(b)}; }
  static Step ping(std::string p = {}) { return {Kind::Ping, std::move(p)}; }
  static Step pong(std::string p = {}) { return {Kind::Pong, std::move(p)}; }
  static Step close(uint16_t code, std::string reason = {}) { return {Kind::Close, std::move(reason), code}; }
  static Step close_without_payload() { return {Kind::Close}; }
  static Step drop() { return {Kind::Drop}; }  // the TCP connection ends without a close message
  static Step pause_for(std::chrono::milliseconds d) { return {Kind::Pause, {}, std::nullopt, d}; }
};

enum class Stall {
  None,
  BeforeTls,      // accept TCP, never answer the TLS handshake
  BeforeUpgrade,  // finish TLS, never answer the WebSocket handshake
};

struct ServerOptions {
  TestPki pki;
  std::vector<Step> script;  // after the script the server keeps reading until the client goes
  Stall stall = Stall::None;
};

struct ClientMessage {
  bool binary = false;
  std::string data;
};

struct SessionRecord {
  bool finished = false;                                     // false when the session did not end in time
  std::string target;                                        // the handshake's request target
  std::vector<std::pair<std::string, std::string>> headers;  // the handshake's headers, names lower-cased
  std::vector<ClientMessage> messages;
  bool client_sent_close = false;  // the client started or answered a closing handshake
};

class TestWsServer {
 public:
  explicit TestWsServer(ServerOptions options);
  ~TestWsServer();
  TestWsServer(const TestWsServer&) = delete;
  TestWsServer& operator=(const TestWsServer&) = delete;

  uint16_t port() const;
  std::string url() const;  // "wss://127.0.0.1:<port>/v1/ws"
  size_t connections() const;
  // Waits (up to a generous limit) until the first session has ended and returns its record.
  SessionRecord wait_session();
  // Waits until the first session has recorded `count` client messages; false on the generous limit.
  bool wait_messages(size_t count);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
uint16_t unused_local_port();

}  // namespace nuvek::stt::test_support
