// The test host's HTTP front on 127.0.0.1: a page's command calls, its shell operations and its event stream,
// over the running application, plus the test-only controls under /__test/.
//
//   GET  /, /overlay.html, …  the embedded pages and files, with the packaged policy and fresh nonces
//   POST /ipc/<command>       body: the argument record; reply {"ok":V} or {"error":V}
//   POST /shell/<operation>   decided by the window permissions; open URL goes to the run's recording opener
//   GET  /events              Server-Sent Events, one `data: {"event":…,"payload":…}` per application event
//   POST /__test/emit         {"event","payload"}: emitted as the core would
//   POST /__test/tray         {"id"}: a click on that item of the tray icon "nuvek-tray"
//   GET  /__test/calls        the commands that reached the handler, in order, secrets redacted
//   POST /__test/override     {"command", "ok"|"error", "keep"}: the reply of the command's next call (every
//                             later call with "keep"); {"command", "clear": true} removes it
//
// Every request names the host's own "127.0.0.1:PORT" as its Host. Every request but a page's GET carries the
// run's token in X-Nuvek-Token; every POST carries an Origin equal to the host's own; Sec-Fetch-Site, when sent,
// is "same-origin"; /ipc and /shell carry the calling window's label ("main" or "overlay") in X-Nuvek-Window.
// A page's calls carry X-Nuvek-Page (an id of the page's own choosing) and X-Nuvek-Seq (0, 1, 2, … in the order
// it made them): they reach the handler in that order. Bodies and the token are never logged.
#pragma once

#include "platform/shell.hpp"

#include <memory>
#include <string>

namespace nuvek::app::devhost {

class DevHost {
 public:
  // `token` is the run's secret: 32 lowercase hexadecimal digits.
  DevHost(platform::AppHandle app, std::string token);
  ~DevHost();
  DevHost(const DevHost&) = delete;
  DevHost& operator=(const DevHost&) = delete;

  // Binds 127.0.0.1 on a port the system chooses and serves from a thread of its own; the port, or why not.
  std::expected<int, std::string> start();
  // Ends every event stream and the server; waits for its thread.
  void stop();
  // Hands an application event to every open event stream.
  void publish(std::string_view event, const platform::Json& payload);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 128 bits from the system's random source as 32 lowercase hexadecimal digits.
std::expected<std::string, std::string> new_token();

// Equal texts, compared in time that depends on their lengths only.
bool same_secret(std::string_view a, std::string_view b);

// The argument record with every secret-bearing member's value replaced (keys, passwords, tokens, candidates).
platform::Json redact_secrets(const platform::Json& args);

}  // namespace nuvek::app::devhost
