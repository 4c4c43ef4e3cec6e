#include "app/app.hpp"

#include "auth/session.hpp"
#include "config/app_context.hpp"
#include "log/log.hpp"
#include "platform/plugins.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <set>

namespace nuvek::app {
namespace {

constexpr std::string_view kTarget = "nuvek_core";
constexpr size_t kConfigStackBytes = 8 * 1024 * 1024;

void check_typed_events() {
  std::set<std::string_view> seen;
  for (auto name : kTypedEvents)
    if (!seen.insert(name).second) fatal("typed event `" + std::string(name) + "` is registered twice");
}

// What setup does until the later services are wired in: announce that the app is up.
std::expected<void, std::string> setup(const platform::AppHandle& app, const auth::Session&) {
  log::info(kTarget, "Nuvek ready", {log::kv("version", app.config().package.version)});
  return {};
}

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
  if (!log::install(log::options_from_env())) fatal("a process-wide logger is installed already");

  check_typed_events();

  auth::Session session;
  auto auth_manager = std::make_shared<auth::AuthManager>(session);
  auth::register_auth_manager(session, auth_manager);

  platform::ShellBuilder shell(options.shell);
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
  shell.invoke_handler([](const platform::AppHandle&, platform::Invocation inv) {
    if (inv.respond) inv.respond(std::unexpected(platform::Json("Command " + inv.command + " not found")));
  });
  shell.manage(auth_manager).manage(std::make_shared<auth::Session>(session));
  shell.setup([session](const platform::AppHandle& app) { return setup(app, session); });

  auto config = build_config_on_thread([] { return config::app_context(); });
  auto result = shell.run(std::move(config));
  if (!result) fatal("error while running the application: " + result.error());
  return *result;
}

void run() {
  RunOptions options;
  int code = run(std::move(options));
  // Shared services live as long as the process; nothing is torn down after the loop.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace nuvek::app
