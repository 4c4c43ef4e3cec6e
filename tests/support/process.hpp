// A child process for tests: started with an environment of our choosing, its standard output and error read
// line by line, signalled and reaped. A thread of its own keeps reading both pipes for the child's whole life: a
// child whose test is busy elsewhere (waiting on a second process, an X server or a bus) must never block on a
// full pipe, which would stop whatever thread of it was writing, its main loop included.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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
      if (v)
        merged[k] = *v;
      else
        merged.erase(k);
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
    if (pipe_stdin)
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int rc = ::posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (pipe_stdin) {
      ::close(in[0]);
      stdin_ = in[1];
    }
    if (rc != 0) {
      for (int fd : {out[0], err[0], stdin_})
        if (fd >= 0) ::close(fd);
      throw std::runtime_error(std::string("spawn ") + path + ": " + std::strerror(rc));
    }
    out_ = out[0];
    err_ = err[0];
    for (int fd : {out_, err_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    reader_ = std::thread([this] { read_until_end(); });
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(10));
    }
    // A grandchild may still hold the pipes open; the reader stops when told.
    char c = 'q';
    (void)!::write(wake_[1], &c, 1);
    reader_.join();
    for (int fd : {out_, err_, stdin_, wake_[0], wake_[1]})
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

  // Waits until a line of standard output (or error, with `from_stderr`) satisfies `pred`; nothing when the limit
  // passes or both streams end first.
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& pred,
                                           std::chrono::milliseconds limit, bool from_stderr = false) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto& lines = from_stderr ? err_lines_ : out_lines_;
    size_t checked = 0;
    while (true) {
      for (; checked < lines.size(); ++checked)
        if (pred(lines[checked])) return lines[checked];
      if (!collect(deadline)) return std::nullopt;
    }
  }
  std::optional<std::string> wait_for_text(const std::string& needle, std::chrono::milliseconds limit,
                                           bool from_stderr = false) {
    return wait_for_line([&](const std::string& l) { return l.find(needle) != std::string::npos; }, limit, from_stderr);
  }

  void signal(int signo) { ::kill(pid_, signo); }

  // The exit code (or 128 + signal), nothing when the child is still running at the limit. Everything the child
  // wrote before it ended is in the lines afterwards.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reaped()) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
      // The child is gone, so what it wrote is in the pipes now: read it here rather than wait for the reader.
      std::lock_guard lock(mutex_);
      read_available();
    }
    collect(std::chrono::steady_clock::now());
    return status_;
  }

  // The lines read by the last wait (a line grows this list only inside `wait_for_line` and `wait_exit`, so a
  // reference stays valid between them).
  const std::vector<std::string>& stdout_lines() const { return out_lines_; }
  const std::vector<std::string>& stderr_lines() const { return err_lines_; }
  std::string all_stdout() const {
    std::string s;
    for (auto& l : out_lines_) s += l + "\n";
    return s + out_partial_;
  }
  // What the child wrote that no wait has taken into the lines yet, both streams as they came; safe from any
  // thread (a handler that reports a dying test uses it).
  std::string unread_output() {
    std::lock_guard lock(mutex_);
    return incoming_out_.bytes + incoming_err_.bytes;
  }
  // For a failure's message: both streams as far as they have come, and whether the child has ended.
  std::string all_output() {
    reaped();
    collect(std::chrono::steady_clock::now());
    std::string s = status_ ? "(ended with " + std::to_string(*status_) + ")\n" : "(still running)\n";
    s += all_stdout();
    s += "\n--- standard error ---\n";
    for (auto& l : err_lines_) s += l + "\n";
    return s + err_partial_;
  }

 private:
  struct Incoming {
    std::string bytes;  // read from the pipe, not yet split into lines
    bool ended = false;
  };

  // Whether the child has ended (its status kept), without waiting.
  bool reaped() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }

  // The reader thread: both pipes until both end, or until the destructor wakes it.
  void read_until_end() {
    while (true) {
      pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      {
        std::lock_guard lock(mutex_);
        if (incoming_out_.ended) fds[0].fd = -1;
        if (incoming_err_.ended) fds[1].fd = -1;
        if (incoming_out_.ended && incoming_err_.ended) return;
      }
      int r = ::poll(fds, 3, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[2].revents & POLLIN)) return;
      std::lock_guard lock(mutex_);
      read_available();
    }
  }

  // Under the mutex: everything the pipes hold now.
  void read_available() {
    bool changed = false;
    for (auto [fd, in] : {std::pair{out_, &incoming_out_}, std::pair{err_, &incoming_err_}}) {
      while (!in->ended) {
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          in->bytes.append(buf, static_cast<size_t>(n));
          changed = true;
        } else if (n == 0) {
          in->ended = true;
          changed = true;
        } else if (errno != EINTR) {
          if (errno != EAGAIN) {
            in->ended = true;
            changed = true;
          }
          break;
        }
      }
    }
    if (changed) arrived_.notify_all();
  }

  // Moves what the reader has read into the lines, waiting until `deadline` for something new when nothing is
  // there yet. False when nothing new came and nothing more can come (the limit passed, or both streams ended).
  bool collect(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    auto pending = [&] {
      return !incoming_out_.bytes.empty() || !incoming_err_.bytes.empty() || (incoming_out_.ended && out_open_) ||
             (incoming_err_.ended && err_open_);
    };
    if (!pending()) {
      if (!out_open_ && !err_open_) return false;
      if (!arrived_.wait_until(lock, deadline, pending)) return false;
    }
    take(incoming_out_, out_open_, out_partial_, out_lines_);
    take(incoming_err_, err_open_, err_partial_, err_lines_);
    return true;
  }
  static void take(Incoming& in, bool& open, std::string& partial, std::vector<std::string>& lines) {
    partial += std::exchange(in.bytes, {});
    // One pass and one erase: what arrives at once can be many lines.
    size_t start = 0, pos;
    while ((pos = partial.find('\n', start)) != std::string::npos) {
      lines.push_back(partial.substr(start, pos - start));
      start = pos + 1;
    }
    partial.erase(0, start);
    if (in.ended && open) {
      open = false;
      if (!partial.empty()) lines.push_back(std::exchange(partial, {}));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1, stdin_ = -1;
  int wake_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  Incoming incoming_out_, incoming_err_;  // the reader's, under the mutex
  // The test thread's own.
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
