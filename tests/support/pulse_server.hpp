// A PulseAudio daemon of the test's own: one null sink (its monitor is the default input), a native socket in a
// private folder, no session bus, no autospawn. While it lives, this process's sound clients (PortAudio through
// the ALSA "pulse" plugin) reach it and nothing else; the environment is restored when it goes.
//
// It must be made before anything in the process opens the sound layer: ALSA decides once per process whether
// its default device is the PulseAudio one.
#pragma once

#include "support/eventually.hpp"
#include "support/process.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace nuvek::test {

class PulseServer {
 public:
  static constexpr const char* kSinkName = "nuvek_test_sink";

  PulseServer() {
    const auto& dir = dir_.path();
    std::filesystem::create_directories(dir / "runtime");
    std::filesystem::create_directories(dir / "state");
    socket_ = (dir / "native").string();
    // The socket comes last, so a daemon that accepts connections already has its sink and defaults.
    std::ofstream(dir / "server.pa") << "load-module module-null-sink sink_name=" << kSinkName << "\n"
                                     << "set-default-sink " << kSinkName << "\n"
                                     << "set-default-source " << kSinkName << ".monitor\n"
                                     << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_
                                     << "\n";
    // A client that cannot reach this daemon fails instead of starting one of its own.
    std::ofstream(dir / "client.conf") << "autospawn = no\n";

    const std::map<std::string, std::optional<std::string>> env = {
        {"HOME", dir.string()},
        {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"PULSE_RUNTIME_PATH", (dir / "runtime").string()},
        {"PULSE_STATE_PATH", (dir / "state").string()},
        {"PULSE_CLIENTCONFIG", (dir / "client.conf").string()},
        {"PULSE_SERVER", std::nullopt},
        {"DISPLAY", std::nullopt},
    };
    // Logs go to a file, not to the pipes, which nobody reads while the tests run.
    daemon_.emplace("/usr/bin/pulseaudio",
                    std::vector<std::string>{"--daemonize=no", "--system=no", "--exit-idle-time=-1", "-n", "-F",
                                             (dir / "server.pa").string(), "--use-pid-file=no", "--disable-shm=yes",
                                             "--realtime=no", "--high-priority=no",
                                             "--log-target=file:" + (dir / "daemon.log").string()},
                    env);
    if (!eventually([this] { return accepts_connections() || daemon_->wait_exit(std::chrono::milliseconds(0)); }) ||
        !accepts_connections()) {
      throw std::runtime_error("the test's PulseAudio daemon did not come up; its log: " + log_text());
    }
    set_env("PULSE_SERVER", "unix:" + socket_);
    set_env("PULSE_CLIENTCONFIG", (dir / "client.conf").string());
    set_env("PULSE_RUNTIME_PATH", (dir / "runtime").string());
  }

  ~PulseServer() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    if (daemon_) {
      daemon_->signal(SIGTERM);
      (void)daemon_->wait_exit(std::chrono::seconds(20));  // the process's destructor kills it otherwise
    }
  }
  PulseServer(const PulseServer&) = delete;

  std::string log_text() const {
    std::ifstream in(dir_.path() / "daemon.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  bool accepts_connections() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socket_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  void set_env(const std::string& name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  TempDir dir_;
  std::string socket_;
  std::optional<Process> daemon_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace nuvek::test
