// nuvek-devhost: the test host. It runs the command bridges' shared start-up (the arguments and knobs of
// nuvek-ipc) and serves the pages' calls over HTTP on 127.0.0.1 (see devhost_internal.hpp). Once it listens it writes
// one line on standard output,
//   {"devhost":"ready","url":"http://127.0.0.1:PORT/","token":"<32 lowercase hex digits>"}
// and nothing else there; the log goes to standard error. It exits 0 when its standard input closes or on
// SIGTERM. Test-only: never installed.
#include "app/bridge.hpp"
#include "app/devhost/devhost_internal.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

using nuvek::platform::AppHandle;
using nuvek::platform::Json;

// Lives until the process ends: event sinks and server threads may still run while the loop winds down.
struct DevhostRun {
  std::string token;
  std::unique_ptr<nuvek::app::devhost::DevHost> host;
};

void devhost_watch_stdin(AppHandle app) {
  char buffer[256];
  while (true) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  app.exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // A page that goes away mid-reply must not end the host.
  ::signal(SIGPIPE, SIG_IGN);
  auto token = nuvek::app::devhost::new_token();
  if (!token) {
    std::fprintf(stderr, "nuvek-devhost: no random source: %s\n", token.error().c_str());
    return 1;
  }
  auto* run = new DevhostRun{*token, nullptr};
  nuvek::app::BridgeHooks hooks;
  hooks.program = "nuvek-devhost";
  hooks.on_built = [run](const AppHandle& app) {
    run->host = std::make_unique<nuvek::app::devhost::DevHost>(app, run->token);
    app.add_event_sink([run](std::string_view event, const Json& payload) { run->host->publish(event, payload); });
  };
  hooks.on_ready = [run](const AppHandle& app) {
    auto port = run->host->start();
    if (!port) {
      std::fprintf(stderr, "nuvek-devhost: %s\n", port.error().c_str());
      app.exit(1);
      return;
    }
    Json ready = Json::object();
    ready["devhost"] = "ready";
    ready["url"] = "http://127.0.0.1:" + std::to_string(*port) + "/";
    ready["token"] = run->token;
    std::string line = ready.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    std::thread(devhost_watch_stdin, app).detach();
  };
  int code = nuvek::app::run_bridge(argc, argv, std::move(hooks));
  if (run->host) run->host->stop();
  std::fflush(nullptr);
  std::_Exit(code);
}
