#include "platform/headless/key_hook_sources.hpp"

#include "log/log.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace nuvek::platform {

namespace {
constexpr std::string_view kKeyHookTarget = "nuvek_core::platform::key_hook";
}

// ---- ManualKeyHookSource ----

std::expected<void, std::string> ManualKeyHookSource::install(KeyHookCallback on_key) {
  std::lock_guard lock(mutex_);
  ++attempts_;
  if (failures_left_ > 0) {
    --failures_left_;
    cv_.notify_all();
    return std::unexpected(failure_);
  }
  callback_ = std::move(on_key);
  installed_ = true;
  stop_ = false;
  broken_.clear();
  cv_.notify_all();
  return {};
}

std::expected<void, std::string> ManualKeyHookSource::run() {
  std::unique_lock lock(mutex_);
  running_ = true;
  cv_.notify_all();
  std::expected<void, std::string> result;
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !broken_.empty() || !queue_.empty(); });
    if (stop_) break;
    if (!broken_.empty()) {
      result = std::unexpected(std::exchange(broken_, {}));
      break;
    }
    Queued q = std::move(queue_.front());
    queue_.pop_front();
    delivering_ = true;
    auto callback = callback_;
    lock.unlock();
    if (callback) callback(KeyHookEvent{q.key, q.transition, q.at});
    lock.lock();
    delivering_ = false;
    cv_.notify_all();
  }
  running_ = false;
  installed_ = false;
  stop_ = false;
  callback_ = nullptr;
  cv_.notify_all();
  return result;
}

void ManualKeyHookSource::uninstall() {
  std::lock_guard lock(mutex_);
  if (installed_) stop_ = true;
  cv_.notify_all();
}

void ManualKeyHookSource::push(Queued q) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(q));
  cv_.notify_all();
}

void ManualKeyHookSource::press(std::string key, std::chrono::steady_clock::time_point at) {
  push({std::move(key), KeyTransition::Down, at});
}

void ManualKeyHookSource::release(std::string key, std::chrono::steady_clock::time_point at) {
  push({std::move(key), KeyTransition::Up, at});
}

void ManualKeyHookSource::fail_next_installs(size_t count, std::string error) {
  std::lock_guard lock(mutex_);
  failures_left_ = count;
  failure_ = std::move(error);
}

void ManualKeyHookSource::break_hook(std::string error) {
  std::lock_guard lock(mutex_);
  broken_ = error.empty() ? std::string("hook broke") : std::move(error);
  cv_.notify_all();
}

size_t ManualKeyHookSource::install_attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

bool ManualKeyHookSource::wait_until_running(size_t attempts, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return attempts_ >= attempts && running_; });
}

bool ManualKeyHookSource::wait_until_drained(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return queue_.empty() && !delivering_; });
}

// ---- SocketKeyHookSource ----

namespace {

std::string sys_error(const std::filesystem::path& path, std::string_view call, int err) {
  return fmt::format("key-event socket {}: {}: {} (os error {})", path.string(), call, std::strerror(err), err);
}

struct Client {
  int fd = -1;
  std::string buffer;
};

// A line is {"key": text, "down": boolean}; anything else is skipped.
void deliver_line(std::string_view line, const KeyHookCallback& callback) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) {
    log::debug(kKeyHookTarget, "skipped a key-event line that is not a JSON object");
    return;
  }
  auto key = j.find("key");
  auto down = j.find("down");
  if (key == j.end() || !key->is_string() || down == j.end() || !down->is_boolean()) {
    log::debug(kKeyHookTarget, "skipped a key-event line without a \"key\" text and a \"down\" flag");
    return;
  }
  const auto& name = key->get_ref<const std::string&>();
  callback(KeyHookEvent{name, down->get<bool>() ? KeyTransition::Down : KeyTransition::Up,
                        std::chrono::steady_clock::now()});
}

bool same_user(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

}  // namespace

SocketKeyHookSource::SocketKeyHookSource(std::filesystem::path path) : path_(std::move(path)) {}

SocketKeyHookSource::~SocketKeyHookSource() {
  std::lock_guard lock(mutex_);
  close_all();
}

void SocketKeyHookSource::close_all() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(path_.c_str());
  }
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
  callback_ = nullptr;
}

std::expected<void, std::string> SocketKeyHookSource::install(KeyHookCallback on_key) {
  std::lock_guard lock(mutex_);
  if (listen_fd_ >= 0) return std::unexpected(fmt::format("key-event socket {}: already installed", path_.string()));
  if (auto dir = ensure_private_dir(path_.parent_path()); !dir) {
    return std::unexpected(fmt::format("key-event socket {}: {}", path_.string(), dir.error()));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path_.string();
  if (p.size() >= sizeof addr.sun_path) {
    return std::unexpected(fmt::format("key-event socket {}: path too long", p));
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);

  // A socket left by an earlier run of this user is replaced; anything else at that path is not ours to remove.
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      return std::unexpected(fmt::format("key-event socket {}: the path is taken by something else", p));
    }
    if (::unlink(p.c_str()) != 0) return std::unexpected(sys_error(path_, "unlink", errno));
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(sys_error(path_, "socket", errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(sys_error(path_, "bind", err));
  }
  if (::chmod(p.c_str(), 0600) != 0 || ::listen(fd, static_cast<int>(kMaxClients)) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(p.c_str());
    return std::unexpected(sys_error(path_, "listen", err));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    ::unlink(p.c_str());
    return std::unexpected(sys_error(path_, "eventfd", err));
  }
  listen_fd_ = fd;
  wake_fd_ = wake;
  callback_ = std::move(on_key);
  return {};
}

void SocketKeyHookSource::uninstall() {
  std::lock_guard lock(mutex_);
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
}

std::expected<void, std::string> SocketKeyHookSource::run() {
  int listen_fd;
  int wake_fd;
  KeyHookCallback callback;
  {
    std::lock_guard lock(mutex_);
    if (listen_fd_ < 0) return std::unexpected(fmt::format("key-event socket {}: not installed", path_.string()));
    listen_fd = listen_fd_;
    wake_fd = wake_fd_;
    callback = callback_;
  }

  std::vector<Client> clients;
  std::expected<void, std::string> result;
  std::vector<pollfd> fds;
  char chunk[4096];
  for (;;) {
    fds.clear();
    fds.push_back({wake_fd, POLLIN, 0});
    fds.push_back({listen_fd, POLLIN, 0});
    for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(sys_error(path_, "poll", errno));
      break;
    }
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
      break;
    }
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      result = std::unexpected(fmt::format("key-event socket {}: the listening socket failed", path_.string()));
      break;
    }
    // Clients first (their indices follow the two fixed entries), then new connections.
    std::vector<size_t> gone;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      auto& c = clients[i];
      ssize_t n = ::read(c.fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        gone.push_back(i);
        continue;
      }
      c.buffer.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = c.buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
        deliver_line(std::string_view(c.buffer).substr(start, nl - start), callback);
      }
      c.buffer.erase(0, start);
      if (c.buffer.size() > kMaxLine) {
        log::warn(kKeyHookTarget, "dropped a key-event client whose line is longer than {} bytes", kMaxLine);
        gone.push_back(i);
      }
    }
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
      ::close(clients[*it].fd);
      clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        if (!same_user(c)) {
          log::warn(kKeyHookTarget, "refused a key-event client of another user");
          ::close(c);
        } else if (clients.size() >= kMaxClients) {
          log::warn(kKeyHookTarget, "refused a key-event client: {} are connected already", kMaxClients);
          ::close(c);
        } else {
          clients.push_back({c, {}});
        }
      }
    }
  }
  for (auto& c : clients) ::close(c.fd);
  std::lock_guard lock(mutex_);
  close_all();
  return result;
}

}  // namespace nuvek::platform
