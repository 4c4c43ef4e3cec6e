#include "platform/plugins.hpp"

#include "log/log.hpp"
#include "strings/ascii.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace nuvek::platform {
namespace {

constexpr std::string_view kPluginsTarget = "nuvek_core::shell::single_instance";

std::string plugins_errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path)) return std::unexpected("socket path too long: " + path.string());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads up to the first line feed (at most `limit` bytes), waiting at most `timeout_ms` in all.
std::optional<std::string> read_line(int fd, size_t limit, int timeout_ms) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[512];
  while (line.size() < limit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
  }
  return line.empty() ? std::nullopt : std::optional<std::string>(line);
}

// A second instance: hand our arguments to the first one.
ShellResult hand_over(const std::filesystem::path& sock, const std::vector<std::string>& args) {
  auto addr = socket_address(sock);
  if (!addr) return std::unexpected(addr.error());
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  std::string msg = Json{{"args", args}, {"cwd", ec ? std::string() : cwd.string()}}.dump() + "\n";
  // The first instance may still be starting (lock taken, socket not yet bound): retry for a while.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(plugins_errno_text("socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      bool ok = write_all(fd, msg);
      auto reply = ok ? read_line(fd, 64, 5000) : std::nullopt;
      ::close(fd);
      if (reply && *reply == "ok") return {};
      return std::unexpected("the running instance did not answer");
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::unexpected("the running instance cannot be reached at " + sock.string());
}

}  // namespace

SingleInstancePlugin::SingleInstancePlugin(Callback callback, std::vector<std::string> args)
    : callback_(std::move(callback)), args_(std::move(args)) {}

SingleInstancePlugin::~SingleInstancePlugin() {
  if (listener_.joinable()) {
    char c = 'q';
    (void)!::write(wake_fd_[1], &c, 1);
    listener_.join();
  }
  for (int fd : {listen_fd_, wake_fd_[0], wake_fd_[1], lock_fd_})
    if (fd >= 0) ::close(fd);
}

ShellResult SingleInstancePlugin::initialize(const AppHandle& app) {
  const auto& dir = app.paths().runtime_dir;
  if (auto r = ensure_private_dir(dir); !r) return r;
  auto id = app.config().identifier.empty() ? std::string("nuvek") : app.config().identifier;
  auto lock_path = dir / (id + ".lock");
  auto sock_path = dir / (id + ".sock");

  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) return std::unexpected(plugins_errno_text("open lock file"));
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(plugins_errno_text("lock"));
    auto r = hand_over(sock_path, args_);
    if (!r) return std::unexpected("another instance is running, but: " + r.error());
    log::info(kPluginsTarget, "another instance is running; it was asked to show its window");
    app.exit(0);
    return {};
  }

  // We hold the lock, so a socket file left here is stale.
  ::unlink(sock_path.c_str());
  auto addr = socket_address(sock_path);
  if (!addr) return std::unexpected(addr.error());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return std::unexpected(plugins_errno_text("socket"));
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
    return std::unexpected(plugins_errno_text("bind single-instance socket"));
  ::chmod(sock_path.c_str(), 0600);
  if (::listen(listen_fd_, 8) != 0) return std::unexpected(plugins_errno_text("listen"));
  if (::pipe2(wake_fd_, O_CLOEXEC) != 0) return std::unexpected(plugins_errno_text("pipe"));
  listener_ = std::thread([this, app] { serve(app); });
  return {};
}

void SingleInstancePlugin::serve(AppHandle app) {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only this user's processes may reach the socket (0700 folder, 0600 socket); check the peer anyway.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      ::close(fd);
      continue;
    }
    auto line = read_line(fd, 64 * 1024, 2000);
    std::vector<std::string> args;
    std::string cwd;
    if (line) {
      auto j = Json::parse(*line, nullptr, false);
      if (j.is_object()) {
        if (j.contains("args") && j["args"].is_array())
          for (auto& a : j["args"])
            if (a.is_string()) args.push_back(a.get<std::string>());
        if (j.contains("cwd") && j["cwd"].is_string()) cwd = j["cwd"].get<std::string>();
      }
      write_all(fd, "ok\n");
    }
    ::close(fd);
    if (line) {
      app.run_on_main_thread([cb = callback_, app, args = std::move(args), cwd = std::move(cwd)]() mutable {
        if (cb) cb(app, std::move(args), std::move(cwd));
      });
    }
  }
}

bool opener_scheme_allowed(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = strings::ascii_lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

bool opener_intercepts(const LinkClick& click) {
  if (click.button != 0 || click.alt || click.meta) return false;
  if (!click.targets_new_window && !click.ctrl && !click.shift) return false;
  return opener_scheme_allowed(click.url);
}

namespace {
ShellResult spawn_xdg_open(const std::string& target) {
  // Never through a shell: the address is one argument of its own.
  std::vector<char*> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(std::string("xdg-open: ") + std::strerror(rc));
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return {};
}
}  // namespace

ShellResult OpenerPlugin::initialize(const AppHandle&) { return {}; }

ShellResult OpenerPlugin::open_url(std::string_view url) {
  if (!opener_scheme_allowed(url)) return std::unexpected("opening `" + std::string(url) + "` is not allowed");
  return spawn_xdg_open(std::string(url));
}

ShellResult OpenerPlugin::open_path(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return std::unexpected(path.string() + " is not a folder");
  return spawn_xdg_open(path.string());
}

ShellResult StandInPlugin::initialize(const AppHandle&) {
  log::debug("nuvek_core::shell", "plugin {} installed (stand-in)", name_);
  return {};
}

}  // namespace nuvek::platform
