// The hotkey socket's lines, as the headless key hook reads them from a client: the input is sent over one new
// connection, which is then closed; the hook skips what is malformed, drops a client whose line is too long and
// delivers each well-formed event.
#include "fuzz_support.hpp"
#include "platform/key_hook.hpp"
#include "platform/headless/key_hook_sources.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

class HotkeySocketHarness {
 public:
  HotkeySocketHarness() : source_(nuvek::fuzz::scratch_dir() / "hook" / "hotkey.sock") {
    auto installed = source_.install([this](const nuvek::platform::KeyHookEvent& e) {
      // The name is valid during the callback only: touch every byte of it now.
      size_t sum = 0;
      for (char c : e.key) sum += static_cast<unsigned char>(c);
      checksum_ += sum;
      events_.fetch_add(1);
    });
    if (!installed) nuvek::fuzz::fuzz_violation(installed.error().c_str(), __FILE__, __LINE__);
    thread_ = std::thread([this] { (void)source_.run(); });
  }
  ~HotkeySocketHarness() {
    source_.uninstall();
    thread_.join();
  }

  // Sends the bytes on a new connection, ends it, and waits until the hook has closed its side: by then it has
  // handled every byte.
  void send(std::string_view bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) nuvek::fuzz::fuzz_violation("socket", __FILE__, __LINE__);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, source_.path().c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      nuvek::fuzz::fuzz_violation("connect to the hook", __FILE__, __LINE__);
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the hook dropped us (a line too long): that is its answer
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char sink[256];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {}
    ::close(fd);
  }

 private:
  nuvek::platform::SocketKeyHookSource source_;
  std::thread thread_;
  std::atomic<size_t> events_{0};
  std::atomic<size_t> checksum_{0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HotkeySocketHarness harness;
  harness.send(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
