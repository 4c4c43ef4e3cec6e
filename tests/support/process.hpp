// A child process for tests: started with an environment of our choosing, its standard output and error read
// line by line, signalled and reaped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace nuvek::test {

// How long a test waits for a child to print a line or to end. A sanitizer build of the app starting beside a
// full test run on a small machine can take tens of seconds, so this is a generous bound for something that must
// happen, never a speed the test asserts.
inline constexpr std::chrono::seconds kProcessWait{180};

class Process {
 public:
  // `env` entries override (or, with a null value, remove) the current environment's.
  Process(const std::string& path, const std::vector<std::string>& args,
          const std::map<std::string, std::optional<std::string>>& env = {}, bool pipe_stdin = false) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // A child never reaches the developer's own session bus (and so their keyring) unless a test asks for it.
    merged["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/nuvek-test-bus";
    // The desktop program stays headless on a developer's desktop too, unless a test asks for its windows.
    merged["NUVEK_HEADLESS"] = "1";
    for (const auto& [k, v] : env) {
      if (v) merged[k] = *v;
      else merged.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings = {path};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int out[2], err[2], in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (pipe_stdin) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int rc = ::posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (pipe_stdin) {
      ::close(in[0]);
      stdin_ = in[1];
    }
    if (rc != 0) throw std::runtime_error(std::string("spawn ") + path + ": " + std::strerror(rc));
    out_ = out[0];
    err_ = err[0];
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(10));
    }
    for (int fd : {out_, err_, stdin_})
      if (fd >= 0) ::close(fd);
  }
  Process(const Process&) = delete;

  pid_t pid() const { return pid_; }

  void write_stdin(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(stdin_, data.data() + off, data.size() - off);
      if (n <= 0) throw std::runtime_error("write to child's stdin");
      off += static_cast<size_t>(n);
    }
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Reads output until a line of standard output (or error, with `from_stderr`) satisfies `pred`.
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& pred,
                                           std::chrono::milliseconds limit, bool from_stderr = false) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto& lines = from_stderr ? err_lines_ : out_lines_;
    size_t checked = 0;
    while (true) {
      for (; checked < lines.size(); ++checked)
        if (pred(lines[checked])) return lines[checked];
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) {
        for (; checked < lines.size(); ++checked)
          if (pred(lines[checked])) return lines[checked];
        return std::nullopt;
      }
    }
  }
  std::optional<std::string> wait_for_text(const std::string& needle, std::chrono::milliseconds limit,
                                           bool from_stderr = false) {
    return wait_for_line([&](const std::string& l) { return l.find(needle) != std::string::npos; }, limit,
                         from_stderr);
  }

  void signal(int signo) { ::kill(pid_, signo); }

  // The exit code (or 128 + signal), nothing when the child is still running at the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      pump(20);
    }
    while (pump(0)) {
    }
    return status_;
  }

  const std::vector<std::string>& stdout_lines() const { return out_lines_; }
  const std::vector<std::string>& stderr_lines() const { return err_lines_; }
  std::string all_stdout() const {
    std::string s;
    for (auto& l : out_lines_) s += l + "\n";
    return s + out_partial_;
  }

 private:
  // Reads what is available; false when both streams are at their end and nothing was read.
  bool pump(int timeout_ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int n = 0;
    if (out_open_) n++;
    if (err_open_) n++;
    if (n == 0) {
      if (timeout_ms > 0) ::usleep(static_cast<useconds_t>(std::min(timeout_ms, 20)) * 1000);
      return false;
    }
    if (!out_open_) fds[0].fd = -1;
    if (!err_open_) fds[1].fd = -1;
    int r = ::poll(fds, 2, timeout_ms);
    if (r <= 0) return false;
    bool any = false;
    any |= drain(fds[0], out_, out_open_, out_partial_, out_lines_);
    any |= drain(fds[1], err_, err_open_, err_partial_, err_lines_);
    return any || out_open_ || err_open_;
  }
  static bool drain(const pollfd& p, int fd, bool& open, std::string& partial, std::vector<std::string>& lines) {
    if (!open || !(p.revents & (POLLIN | POLLHUP))) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      open = false;
      if (!partial.empty()) lines.push_back(std::exchange(partial, {}));
      return false;
    }
    partial.append(buf, static_cast<size_t>(n));
    size_t pos;
    while ((pos = partial.find('\n')) != std::string::npos) {
      lines.push_back(partial.substr(0, pos));
      partial.erase(0, pos + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1, stdin_ = -1;
  bool out_open_ = true, err_open_ = true;
  std::string out_partial_, err_partial_;
  std::vector<std::string> out_lines_, err_lines_;
  std::optional<int> status_;
};

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/nuvek-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace nuvek::test
