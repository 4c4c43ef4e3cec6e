#include "app/app.hpp"

#include "app/setup_internal.hpp"
#include "platform/linux/secret_service_credentials.hpp"

#include "assets/assets.hpp"
#include "auth/session.hpp"
#include "config/app_context.hpp"
#include "config/permissions.hpp"
#include "ipc/ipc.hpp"
#include "log/log.hpp"
#include "platform/linux/audio/audio_library_log.hpp"
#include "platform/autostart.hpp"
#include "platform/linux/gtk/desktop_shell.hpp"
#include "platform/plugins.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "runtime/runtime.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace nuvek::app {
namespace {

constexpr std::string_view kTarget = "nuvek_core";
constexpr size_t kConfigStackBytes = 8 * 1024 * 1024;

}  // namespace

void fatal(std::string_view message) {
  log::error(kTarget, "fatal: {}", message);
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(nullptr);
  std::_Exit(101);
}

void focus_main_window(const platform::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  auto window = app.get_window("main");
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
}

platform::AppConfig build_config_on_thread(
    const std::function<std::expected<platform::AppConfig, std::string>()>& builder) {
  struct Job {
    const std::function<std::expected<platform::AppConfig, std::string>()>* builder;
    std::optional<std::expected<platform::AppConfig, std::string>> result;
  } job{&builder, std::nullopt};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  bool created = pthread_attr_setstacksize(&attr, kConfigStackBytes) == 0 &&
                 pthread_create(
                     &thread, &attr,
                     [](void* p) -> void* {
                       auto* j = static_cast<Job*>(p);
                       pthread_setname_np(pthread_self(), "nuvek-config");
                       j->result.emplace((*j->builder)());
                       return nullptr;
                     },
                     &job) == 0;
  pthread_attr_destroy(&attr);
  if (!created) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "error while creating the application configuration: %s\n",
                 job.result ? job.result->error().c_str() : "no result");
    std::fflush(nullptr);
    std::_Exit(101);
  }
  return std::move(**job.result);
}

int run(RunOptions options) {
  auto log_options = log::options_from_env();
  log_options.to_stderr = options.log_to_stderr;
  if (!log::install(std::move(log_options))) fatal("a process-wide logger is installed already");
  // Before the first thread: this sets an environment variable.
  platform::route_audio_library_messages();

  // The command set, then the typed events, go into the binding builder: their signatures and the payloads'
  // descriptions fill its catalogue. A repeated event name stops start-up.
  auto commands = std::make_shared<const ipc::CommandTable>(ipc::standard_command_table());
  auto bindings = std::make_shared<ipc::BindingBuilder>();
  if (auto done = bindings->register_commands(ipc::CommandSet{commands}); !done) fatal(done.error());
  if (auto done = bindings->register_events(ipc::kTypedEvents); !done) fatal(done.error());
  // One runtime for every asynchronous command and background task of the run.
  auto runtime = std::make_shared<runtime::Runtime>();

  auth::Session session;
  // The session and the provider keys live in the system's credential store (memory only when it is unreachable).
  std::shared_ptr<platform::CredentialStore> credentials = platform::make_system_credential_store();
  auto auth_manager = std::make_shared<auth::AuthManager>(session, credentials);
  auth::register_auth_manager(session, auth_manager);

  std::unique_ptr<platform::ShellBuilderBase> chosen;
  if (options.desktop_shell) {
    chosen = std::make_unique<platform::DesktopShellBuilder>(
        platform::DesktopOptions{.paths = options.shell.paths,
                                 .handle_signals = options.shell.handle_signals,
                                 .decide_call = config::packaged_call_rule(),
                                 .serve_asset = assets::serve});
  } else {
    chosen = std::make_unique<platform::ShellBuilder>(options.shell);
  }
  platform::ShellBuilderBase& shell = *chosen;
  if (options.on_built) shell.on_built(options.on_built);
  if (options.single_instance) {
    shell.plugin(std::make_unique<platform::SingleInstancePlugin>(
        [](const platform::AppHandle& app, std::vector<std::string> args, std::string cwd) {
          focus_main_window(app, args, cwd);
        },
        options.args));
  }
  shell.plugin(std::make_unique<platform::StandInPlugin>("store"))
      .plugin(std::make_unique<platform::StandInPlugin>("autostart"))
      .plugin(std::make_unique<platform::OpenerPlugin>())
      .plugin(std::make_unique<platform::StandInPlugin>("updater"));
  shell.invoke_handler(ipc::Dispatcher(commands, runtime).invoke_handler());
  shell.manage(auth_manager).manage(std::make_shared<auth::Session>(session)).manage(runtime).manage(credentials);
  // Start at login: the desktop entry in the autostart folder beside this run's configuration folder.
  {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    shell.manage(std::static_pointer_cast<platform::AutostartPlugin>(std::make_shared<platform::XdgAutostart>(
        options.shell.paths.config_dir.parent_path() / "autostart", "nuvek", ec ? std::filesystem::path() : exe)));
  }
  // The desktop input set-up chose, kept for its hand-over at the end of the run.
  auto desktop = std::make_shared<std::shared_ptr<platform::DesktopInput>>();
  shell.setup(
      [session, bindings = std::move(bindings), on_ready = options.on_ready, desktop,
       layer = options.desktop_input](const platform::AppHandle& app) mutable -> std::expected<void, std::string> {
        // The builder goes when the hook returns, finished or failed: nothing reads it after start-up.
        struct Release {
          std::shared_ptr<ipc::BindingBuilder>& held;
          ~Release() { held.reset(); }
        } release{bindings};
        // First, before any emitter starts.
        ipc::mount_typed_events(app, bindings->events());
        auto done = setup(app, session, SetupOptions{layer});
        *desktop = app.try_state<platform::DesktopInput>();
        if (done && on_ready) on_ready(app);
        return done;
      });

  auto config = build_config_on_thread([] { return config::app_context(); });
  if (options.adjust_config) options.adjust_config(config);
  auto result = shell.run(std::move(config));
  // The clipboard's text outlives the run where a clipboard manager takes it.
  if (*desktop && (*desktop)->at_quit) (*desktop)->at_quit();
  if (!result) fatal("error while running the application: " + result.error());
  return *result;
}

void run() {
  RunOptions options;
  // On a desktop the real windows, the tray and the X server's input; on a server, in CI, or with NUVEK_HEADLESS
  // set, the headless shell.
  if (platform::desktop_shell_wanted()) {
    options.desktop_shell = true;
    options.desktop_input = platform::DesktopInputLayer::X11;
  }
  int code = run(std::move(options));
  // Shared services live as long as the process; nothing is torn down after the loop.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace nuvek::app
