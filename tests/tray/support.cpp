/*
 * Runs a whole headless application for the tray tests, with fakes in place of the workflow store,
 * the engine and the updater. AppHost starts the shell on a thread of its own, registers the
 * services its options ask for and passes the application handle back once setup has run. Tests
 * then send clicks, icon events and work to the loop, and read back the events, the fakes'
 * records, the exit code and the menu as text. Those records are written on one thread and read on
 * another, hence the mutexes. Ending joins the loop's thread before the runtime is shut down.
 */
#include "support.hpp"

#include "ipc/typed_events.hpp"

namespace nuvek::tray::test {

// ---- workflows ----------------------------------------------------------------------------------------------

std::expected<std::vector<WorkflowItem>, std::string> FakeWorkflows::load() const {
  std::lock_guard lock(mutex_);
  // A set error wins over the items and stays until fail_load is called with no value.
  if (load_error_) return std::unexpected(*load_error_);
  return items_;
}

// Having no active workflow is a success holding an empty optional. Only a failed read gives the
// error side.
std::expected<std::optional<std::string>, std::string> FakeWorkflows::active_id() const {
  std::lock_guard lock(mutex_);
  if (active_error_) return std::unexpected(*active_error_);
  return active_;
}

std::expected<void, std::string> FakeWorkflows::set_active(const std::string& id) const {
  {
    // The lock ends with this block, before the event goes out. The tray answers the event by
    // reading load() and active_id(), which take the same mutex and would block if it were still
    // held.
    std::lock_guard lock(mutex_);
    // Recorded before the id is checked, so activations() also lists the attempts that fail below.
    activations_.push_back(id);
    bool live = false;
    for (const auto& w : items_) live = live || w.id == id;
    if (!live) return std::unexpected("workflow not found: " + id);
    active_ = id;
  }
  // As the store does: the change is announced after it is stored.
  (void)host_->app().emit("active_workflow_changed", Json(id));
  return {};
}

// Emits nothing and does not check the active id against the items, so a test can set up the id of
// a workflow that no longer exists.
void FakeWorkflows::set(std::vector<WorkflowItem> items, std::optional<std::string> active) {
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
  active_ = std::move(active);
}
void FakeWorkflows::fail_load(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  load_error_ = std::move(error);
}
// Leaves the active id stored, so clearing the error with no value makes it readable again.
void FakeWorkflows::fail_active(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  active_error_ = std::move(error);
}
std::vector<std::string> FakeWorkflows::activations() const {
  std::lock_guard lock(mutex_);
  return activations_;
}

// ---- engine -------------------------------------------------------------------------------------------------

namespace {
std::pair<runtime::Sender<engine::EngineCommand>, runtime::Receiver<engine::EngineCommand>> engine_channel() {
  return runtime::channel<engine::EngineCommand>(engine::kEngineChannelCapacity);
}
}  // namespace

// g++ 12 takes the moves of the replies (an std::expected holding an error) into their optionals for reads of
// members not yet written, depending on what else the unity batch inlines; every reply is whole.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
FakeEngine::FakeEngine()
    : sender_([&] {
        auto [tx, rx] = engine_channel();
        // One call makes both ends of the channel, so the initialiser of sender_ fills receiver_
        // as well. Members are initialised in the order they are declared: receiver_ must be
        // declared before sender_, and both sender_ and cell_ before handle_.
        receiver_.emplace(std::move(rx));
        return tx;
      }()),
      handle_(sender_, cell_.subscribe()) {
  // Started in the body, when the members it uses have been constructed. Commands are handled one
  // at a time, so no other command comes between checking the state and changing it.
  thread_ = std::thread([this] {
    using domain::EngineState;
    while (auto command = receiver_->blocking_recv()) {
      if (auto* start = std::get_if<engine::StartRecording>(&*command)) {
        EngineState now = cell_.borrow();
        // A start is accepted from Idle or Error only, and a refusal replies with the state it
        // found. Setting refuse turns down starts and stops in any state. Refused commands are not
        // recorded.
        if (refuse || (now != EngineState::Idle && now != EngineState::Error)) {
          start->reply.send(std::unexpected(engine::EngineError::invalid_transition(now)));
          continue;
        }
        {
          std::lock_guard lock(mutex_);
          commands_.push_back("start");
        }
        // The new state is published before the reply, so a caller that has its answer already
        // finds Recording in the cell.
        cell_.send(EngineState::Recording);
        start->reply.send({});
      } else if (auto* stop = std::get_if<engine::StopRecording>(&*command)) {
        EngineState now = cell_.borrow();
        if (refuse || now != EngineState::Recording) {
          stop->reply.send(std::unexpected(engine::EngineError::invalid_transition(now)));
          continue;
        }
        {
          std::lock_guard lock(mutex_);
          commands_.push_back("stop");
        }
        // Goes straight back to Idle, with no state in between for processing.
        cell_.send(EngineState::Idle);
        stop->reply.send({});
      } else if (std::holds_alternative<engine::Finished>(*command)) {
        return;  // the test is over
      }
    }
  });
}
#pragma GCC diagnostic pop

FakeEngine::~FakeEngine() {
  (void)sender_.blocking_send(engine::Finished{});
  // The thread sits in blocking_recv while sender_ is alive, and sender_ outlives this body.
  // Without the Finished sent above, the join would never return.
  thread_.join();
}

std::vector<std::string> FakeEngine::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

// ---- updater ------------------------------------------------------------------------------------------------

namespace {
// Counts the checks and reports that there is no update, which leaves nothing to download or
// install; both of those answer with an error.
class CountingUpdater final : public platform::Updater {
 public:
  explicit CountingUpdater(std::shared_ptr<std::atomic<int>> checks) : checks_(std::move(checks)) {}
  std::expected<std::optional<platform::UpdateDescriptor>, std::string> check() override {
    ++*checks_;
    return std::nullopt;
  }
  std::expected<std::vector<uint8_t>, std::string> download(const platform::UpdateDescriptor&,
                                                            const platform::DownloadProgress&) override {
    return std::unexpected("not offered");
  }
  std::expected<void, std::string> install(const platform::UpdateDescriptor&, std::vector<uint8_t>) override {
    return std::unexpected("not offered");
  }

 private:
  std::shared_ptr<std::atomic<int>> checks_;
};
}  // namespace

std::expected<std::shared_ptr<platform::Updater>, std::string> CountingUpdaterPlugin::updater(
    const platform::AppHandle&) const {
  // Each call makes a new updater, but they share the plugin's counter, so the count adds up
  // across them.
  return std::make_shared<CountingUpdater>(checks);
}

// ---- the application ----------------------------------------------------------------------------------------

AppHost::AppHost(HostOptions options) {
  runtime_ = std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{2, 4});
  // A test that needs stored settings writes them to a folder of its own first and passes it in.
  // Otherwise the folder lies inside this host's temporary directory.
  settings_ = std::make_shared<settings::Settings>(options.settings_folder.empty() ? dir_.path() / "config"
                                                                                   : options.settings_folder);
  // The fake uses this pointer only when set_active emits, so it can be handed over before app_ is
  // set.
  if (options.workflows) workflows_ = std::make_shared<FakeWorkflows>(this);
  if (options.engine) engine_ = std::make_shared<FakeEngine>();
  platform::HeadlessOptions o;
  o.paths = platform::AppPaths::under(dir_.path());
  o.handle_signals = false;
  platform::AppConfig config;
  config.package.version = "3.0.0";
  config.plugins = options.plugins;
  if (options.main_window) config.windows.push_back(platform::WindowConfig{.label = "main", .page = "index.html"});
  config.windows.push_back(
      platform::WindowConfig{.label = "overlay", .page = "overlay.html", .visible = false, .focus = false});
  std::promise<platform::AppHandle> handle;
  // The options are copied into the thread, but handle is borrowed from the constructor's stack
  // and must not be touched after its value is set.
  thread_ = std::thread([this, o, config, options, &handle] {
    platform::ShellBuilder b(o);
    b.manage(runtime_).manage(settings_).manage(pending_);
    if (options.counting_updater) b.manage<platform::UpdaterPlugin>(updater_);
    if (workflows_) b.manage<WorkflowMenuSource>(workflows_);
    if (engine_) b.manage(std::make_shared<engine::EngineHandle>(engine_->handle()));
    b.on_built([this](const platform::AppHandle& app) {
      app.add_event_sink([this](std::string_view name, const Json& payload) {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), payload});
      });
    });
    b.setup([&, build = options.build_tray](const platform::AppHandle& app) -> std::expected<void, std::string> {
      ipc::mount_typed_events(app, *ipc::TypedEvents::create(ipc::kTypedEvents));
      // A failed build is kept for build_result() and not returned from setup, so set_value is
      // still reached and the constructor, which waits for it, can go on.
      if (build) build_result_ = build_tray(app);
      handle.set_value(app);
      return {};
    });
    auto code = b.run(config);
    std::lock_guard lock(mutex_);
    // Written once run has returned, so an empty exit code means that the loop has not ended yet.
    // A run that fails counts as -1.
    exit_code_ = code ? *code : -1;
  });
  // Waits for setup to finish, so the build result is there as soon as the constructor returns.
  app_.emplace(handle.get_future().get());
}

AppHost::~AppHost() {
  // The loop has to be gone before the runtime its services use is shut down.
  end();
  runtime_->shutdown();
}

void AppHost::end() {
  // A test may end the host itself; the destructor's second call then stops here.
  if (!app_) return;
  app_->exit(0);
  thread_.join();
  // Gives up the host's own handle, without which a weak handle to the application could not
  // expire.
  app_.reset();
}

bool AppHost::loop_still_runs() {
  // Shared with the posted task, which may still run after the wait below has given up and this
  // function has returned.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  app_->run_on_main_thread([ran] { ran->store(true); });
  (void)eventually([&] { return ran->load() || exit_code().has_value(); });
  return ran->load();
}

std::shared_ptr<platform::HeadlessTrayIcon> AppHost::icon() const {
  auto t = tray();
  return t ? t->headless_icon(kTrayId) : nullptr;
}

platform::HeadlessWindow& AppHost::main_window() const {
  // A missing window and one of another type both come out as null, and so both throw.
  auto w = std::dynamic_pointer_cast<platform::HeadlessWindow>(app_->get_window("main"));
  if (!w) throw std::runtime_error("no main window");
  return *w;
}

void AppHost::click(std::string_view id) {
  auto r = tray()->click_menu_item(*app_, kTrayId, id);
  // ASSERT_TRUE returns from this helper only, so after a failed click the test itself carries on,
  // with the failure recorded.
  ASSERT_TRUE(r) << r.error();
  drain();
}

void AppHost::icon_event(platform::TrayIconEvent event) {
  // Overwrites whatever id the test gave, so tests need to fill in only the rest of the event.
  event.icon_id = std::string(kTrayId);
  auto r = tray()->icon_event(*app_, std::move(event));
  ASSERT_TRUE(r) << r.error();
  drain();
}

// Returns only after f has run on the loop's thread, so a test can check its effects at once. This
// is also why the task can borrow f by reference.
void AppHost::on_main(std::function<void()> f) {
  std::promise<void> done;
  app_->run_on_main_thread([&] {
    f();
    done.set_value();
  });
  done.get_future().get();
}

std::vector<Event> AppHost::events(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

void AppHost::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::optional<int> AppHost::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// ---- helpers ------------------------------------------------------------------------------------------------

namespace {
void render_into(const std::vector<platform::MenuEntry>& entries, const std::string& indent,
                 std::vector<std::string>& out) {
  for (const auto& e : entries) {
    if (const auto* item = std::get_if<platform::MenuItem>(&e.value)) {
      // A tick is part of the item's text and not a separate flag. An empty text leaves a space at
      // the end of the line.
      out.push_back(indent + "item " + item->id + " " + item->text);
    } else if (std::holds_alternative<platform::MenuSeparator>(e.value)) {
      out.push_back(indent + "---");
    } else {
      // Takes for granted that an entry is one of three kinds; std::get would throw on a fourth.
      const auto& sub = std::get<platform::Submenu>(e.value);
      out.push_back(indent + "submenu " + sub.id + " " + sub.title);
      render_into(sub.entries, indent + "  ", out);
    }
  }
}
}  // namespace

std::vector<std::string> render(const platform::Menu& menu) {
  std::vector<std::string> out;
  render_into(menu.entries, "", out);
  return out;
}

LogCapture::LogCapture() {
  log::Options o;
  o.colour = false;
  o.filter = *log::Filter::parse("debug");
  // The logger keeps the address of captured_, so the capture must stay where it is while
  // installed.
  log::install_for_test(std::move(o), &captured_);
}

// Puts default options back and detaches the buffer before it is destroyed. It does not restore an
// earlier capture, so captures must not be nested.
LogCapture::~LogCapture() { log::install_for_test(log::Options{}, nullptr); }

std::string LogCapture::text() const { return captured_; }

}  // namespace nuvek::tray::test
