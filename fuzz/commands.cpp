// The front-end's commands with their JSON arguments, through the real dispatcher of a started application
// (every service of start-up, on a scratch folder): the first byte picks a command of the command list, the rest
// is its arguments object. Every request is answered once, with a result or an error text.
//
// The application has no network and no sound here: the maker's service is a closed loopback port, the
// credential store is the in-memory one (no session bus), and the home and XDG folders are the scratch folder.
// Left out are the few commands whose bodies reach past this machine by addresses the build fixes or the input
// gives, open the browser, wait for minutes by design, or drive the microphone: their readers have targets of
// their own (the callback, the key test's and the discovery's replies).
#include "fuzz_support.hpp"
#include "app/app.hpp"
#include "ipc/command_list.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <set>
#include <thread>

namespace {

constexpr std::array<std::string_view, 9> kCommandsLeftOut = {
    "auth_sign_in_google", "auth_sign_in_apple", "byok_test",   "custom_endpoints_discover",
    "speech_download",     "engine_start",       "engine_stop", "updater_check",
    "updater_install"};

class RunningApplication {
 public:
  RunningApplication() {
    const auto root = nuvek::fuzz::scratch_dir() / "app";
    std::filesystem::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "home" / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "home" / ".local" / "share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "home" / ".cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "xdg-run").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nuvek-fuzz-bus", 1);
    ::setenv("NUVEK_API_BASE_URL", "http://127.0.0.1:9", 1);
    ::setenv("NUVEK_LOG", "off", 1);
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv("NUVEK_VIRTUAL_MIC");
    ::unsetenv("NUVEK_EXTRA_CA_FILE");

    for (const auto& entry : nuvek::ipc::command_list())
      if (std::find(kCommandsLeftOut.begin(), kCommandsLeftOut.end(), entry.name) == kCommandsLeftOut.end())
        commands_.emplace_back(entry.name);

    std::promise<nuvek::platform::AppHandle> ready;
    auto handle = ready.get_future();
    thread_ = std::thread([this, root, ready = std::move(ready)]() mutable {
      nuvek::app::RunOptions o;
      o.shell.paths = nuvek::platform::AppPaths::under(root);
      o.shell.handle_signals = false;
      o.single_instance = false;
      o.log_to_stderr = true;
      o.on_ready = [&ready](const nuvek::platform::AppHandle& app) { ready.set_value(app); };
      code_ = nuvek::app::run(std::move(o));
    });
    app_.emplace(handle.get());
  }
  ~RunningApplication() {
    app_->exit(0);
    thread_.join();
  }

  const std::vector<std::string>& commands() const { return commands_; }

  // One request, answered before this returns.
  std::expected<nuvek::platform::Json, nuvek::platform::Json> call(const std::string& command,
                                                                   nuvek::platform::Json args) {
    auto reply = std::make_shared<std::promise<std::expected<nuvek::platform::Json, nuvek::platform::Json>>>();
    auto answered = reply->get_future();
    app_->invoke(nuvek::platform::Invocation{
        command, std::move(args), "main",
        [reply](std::expected<nuvek::platform::Json, nuvek::platform::Json> r) { reply->set_value(std::move(r)); }});
    return answered.get();
  }

 private:
  std::vector<std::string> commands_;
  std::optional<nuvek::platform::AppHandle> app_;
  std::thread thread_;
  int code_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvek;
  static RunningApplication app;
  fuzz::Input in(data, size);
  const auto& command = app.commands()[in.byte() % app.commands().size()];
  auto args = platform::Json::parse(in.rest(), nullptr, false);
  // The page always sends one object; anything else never reaches the dispatcher.
  if (!args.is_object()) return 0;
  auto reply = app.call(command, std::move(args));
  // The bridge writes the reply as the page gets it (text that is not UTF-8 is its own, handled case).
  const auto& value = reply ? *reply : reply.error();
  (void)value.dump(-1, ' ', false, platform::Json::error_handler_t::replace);
  return 0;
}
