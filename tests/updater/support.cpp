/*
 * Runs the updater inside a headless application and gives tests control of what surrounds it: the
 * update source, the signing key, the feed and the log. AppHost drives the shell on its own thread
 * and collects the update status events it emits. Updates come either from a script that the test
 * and the updater share, or from a loopback HTTP server whose feed and package the test sets. Both
 * the event list and the server state sit behind mutexes, because the test thread reads them while
 * other threads write.
 */
#include "support.hpp"

#include "updater/feed.hpp"

#include <httplib.h>

#include <cstring>

namespace nuvek::updater::test {

// Blocks until the setup callback on the shell thread delivers the application handle, so a
// constructed host can be used at once.
AppHost::AppHost(Json plugins, runtime::RuntimeOptions runtime) {
  runtime_ = std::make_shared<runtime::Runtime>(runtime);
  platform::HeadlessOptions o;
  o.paths = platform::AppPaths::under(dir_.path());
  o.handle_signals = false;
  std::promise<platform::AppHandle> handle;
  platform::AppConfig config;
  config.package.version = std::string(kRunningVersion);
  config.plugins = std::move(plugins);
  // Options and config are captured by copy because the thread outlives these locals. The promise
  // can be captured by reference only because the constructor waits for its value below.
  thread_ = std::thread([this, o, config, &handle] {
    platform::ShellBuilder b(o);
    b.manage(runtime_).manage(pending_);
    b.on_built([this](const platform::AppHandle& app) {
      app.add_event_sink([this](std::string_view name, const Json& payload) {
        if (name != UpdateStatusEvent::kEventName) return;
        std::lock_guard lock(mutex_);
        events_.push_back(payload);
      });
    });
    b.setup([&](const platform::AppHandle& app) -> std::expected<void, std::string> {
      ipc::mount_typed_events(app, *ipc::TypedEvents::create(ipc::kTypedEvents));
      // Set after the typed events are mounted, so the constructor can't return before they are in
      // place.
      handle.set_value(app);
      return {};
    });
    (void)b.run(config);
  });
  app_.emplace(handle.get_future().get());
}

// The order matters: exit ends the run loop, the join waits for the thread that uses runtime_, and
// only then is the runtime shut down.
AppHost::~AppHost() {
  app_->exit(0);
  thread_.join();
  runtime_->shutdown();
}

std::vector<Json> AppHost::raw_statuses() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<UpdateStatusEvent> AppHost::statuses() const {
  std::vector<UpdateStatusEvent> out;
  // Works on the copy from raw_statuses, so the lock isn't held while parsing. The keys must be
  // present in each payload; a null version, percent or error leaves that field at its default.
  for (const auto& j : raw_statuses()) {
    UpdateStatusEvent e;
    e.phase = j.at("phase").get<std::string>();
    if (!j.at("version").is_null()) e.version = j.at("version").get<std::string>();
    if (!j.at("percent").is_null()) e.percent = j.at("percent").get<uint8_t>();
    if (!j.at("error").is_null()) e.error = j.at("error").get<std::string>();
    out.push_back(std::move(e));
  }
  return out;
}

void AppHost::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// Returns the version and a copy of the bytes of the downloaded update, or nullopt when none is
// held. It tries the lock instead of waiting, so a lock held elsewhere shows up as an exception
// and not as a hang.
std::optional<std::pair<std::string, std::vector<uint8_t>>> AppHost::held() {
  auto guard = pending_->downloaded.try_lock();
  if (!guard) throw std::runtime_error("the pending update is locked");
  if (!**guard) return std::nullopt;
  return std::make_pair((**guard)->descriptor.version, (**guard)->bytes);
}

namespace {

class ScriptedUpdater final : public platform::Updater {
 public:
  explicit ScriptedUpdater(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::expected<std::optional<UpdateDescriptor>, std::string> check() override {
    // Counted before the gate, so a test can see that a check has begun while it is still blocked.
    ++s_->checks;
    if (s_->check_gate.valid()) s_->check_gate.wait();
    return s_->check_result;
  }
  std::expected<std::vector<uint8_t>, std::string> download(const UpdateDescriptor&,
                                                            const platform::DownloadProgress& progress) override {
    std::vector<uint8_t> bytes;
    for (size_t len : s_->chunks) {
      bytes.insert(bytes.end(), len, s_->fill);
      // Reports the size of this chunk, not a running sum: chunks of 10 and 20 report 10, then 20,
      // and yield 30 bytes.
      progress(len, s_->total);
    }
    // A scripted error comes after the chunks, so progress has already been reported when the
    // download fails.
    if (s_->download_error) return std::unexpected(*s_->download_error);
    return bytes;
  }
  std::expected<void, std::string> install(const UpdateDescriptor&, std::vector<uint8_t> bytes) override {
    ++s_->installs;
    {
      std::lock_guard lock(s_->mutex);
      // Recorded before the scripted error is returned, so failed installs appear here too.
      s_->installed.push_back(std::move(bytes));
    }
    if (s_->install_error) return std::unexpected(*s_->install_error);
    return {};
  }

 private:
  std::shared_ptr<Script> s_;
};

}  // namespace

// Makes a new updater on each call, but they share one script, so counters and recorded installs
// add up across calls.
std::expected<std::shared_ptr<platform::Updater>, std::string> ScriptedPlugin::updater(
    const platform::AppHandle&) const {
  if (script_->obtain_error) return std::unexpected(*script_->obtain_error);
  return std::make_shared<ScriptedUpdater>(script_);
}

std::string base64(std::span<const uint8_t> bytes) {
  // The length from sodium includes the terminating NUL. For 32 bytes it is 45, and the resize
  // below trims the string to 44 characters.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

SigningKey::SigningKey() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and several keys can be created.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  crypto_sign_keypair(pk.data(), sk.data());
}

std::string SigningKey::public_b64() const { return base64(pk); }

std::string SigningKey::sign_b64(const std::vector<uint8_t>& bytes) const {
  std::array<uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, bytes.data(), bytes.size(), sk.data());
  return base64(sig);
}

// Shared with the feed and package handlers, which run on server threads. The mutex covers all
// fields.
struct FeedServer::State {
  mutable std::mutex mutex;
  int feed_status = 204;
  std::string feed_body;
  std::vector<uint8_t> package;
  PackageMode mode = PackageMode::WithLength;
  std::vector<std::multimap<std::string, std::string>> queries;
  size_t package_requests = 0;
};

FeedServer::FeedServer() : state_(std::make_shared<State>()), server_(std::make_unique<httplib::Server>()) {
  auto st = state_;
  server_->Get("/feed", [st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(st->mutex);
    std::multimap<std::string, std::string> q;
    for (const auto& [k, v] : req.params) q.emplace(k, v);
    st->queries.push_back(std::move(q));
    res.status = st->feed_status;
    if (!st->feed_body.empty()) res.set_content(st->feed_body, "application/json");
  });
  server_->Get("/pkg", [st](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(st->mutex);
    ++st->package_requests;
    // The content providers run after this handler has released the lock, so they share ownership
    // of a copy that a later set_package can't change.
    auto body = std::make_shared<std::string>(st->package.begin(), st->package.end());
    switch (st->mode) {
      case PackageMode::WithLength: res.set_content(*body, "application/octet-stream"); break;
      case PackageMode::Chunked:
        res.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          // A 2500-byte package goes out as 1000, 1000 and 500 bytes; the call at offset 2500 then
          // ends the stream.
          size_t n = std::min<size_t>(1000, body->size() - offset);
          sink.write(body->data() + offset, n);
          return true;
        });
        break;
      case PackageMode::Cut:
        // Promises 100 bytes more than exist, sends the whole body at offset 0, then returns false
        // on the next call, so the transfer breaks off short of its declared length.
        res.set_content_provider(body->size() + 100, "application/octet-stream",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) sink.write(body->data(), body->size());
                                   return offset == 0;
                                 });
        break;
      case PackageMode::Endless:
        // Never calls done, so the body repeats until a write fails, for instance when the client
        // disconnects.
        res.set_chunked_content_provider("application/octet-stream", [body](size_t, httplib::DataSink& sink) {
          return sink.write(body->data(), body->size());
        });
        break;
      case PackageMode::NotFound:
        res.status = 404;
        res.set_content("not here", "text/plain");
        break;
    }
  });
  // A package that moved: the new address is plain http, where no redirect may lead.
  server_->Get("/moved", [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(url("/pkg")); });
  // Binding before the thread starts fixes the port that url() needs; the redirect handler reads
  // it only when a request arrives.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("feed server: cannot bind");
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  // Waits up to about 5 seconds (2500 steps of 2 ms) for the server to start running.
  for (int i = 0; i < 2500 && !server_->is_running(); ++i) std::this_thread::sleep_for(2ms);
}

// The thread holds a raw pointer to the server, so it must be joined before server_ is destroyed.
FeedServer::~FeedServer() {
  server_->stop();
  thread_.join();
}

std::string FeedServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FeedServer::set_feed(int status, std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->feed_status = status;
  state_->feed_body = std::move(body);
}

void FeedServer::set_package(std::vector<uint8_t> bytes, PackageMode mode) {
  std::lock_guard lock(state_->mutex);
  state_->package = std::move(bytes);
  state_->mode = mode;
}

std::vector<std::multimap<std::string, std::string>> FeedServer::feed_queries() const {
  std::lock_guard lock(state_->mutex);
  return state_->queries;
}

size_t FeedServer::package_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->package_requests;
}

Json feed_offer(std::string_view version, std::string_view url, std::string_view signature) {
  Json platforms = Json::object();
  // The platform entry is keyed as target-arch for the running build, so the offer matches the
  // machine the test runs on.
  platforms[std::string(build_target()) + "-" + std::string(build_arch())] =
      Json{{"url", url}, {"signature", signature}};
  return Json{{"version", version}, {"notes", "fixes"}, {"pub_date", "2026-12-01T00:00:00Z"}, {"platforms", platforms}};
}

Json plugins_for(const FeedServer& server, const SigningKey& key) {
  return Json{{"updater",
               {{"endpoints", Json::array({server.url("/feed") +
                                           "?current_version={{current_version}}&target={{target}}&arch={{arch}}"})},
                {"pubkey", key.public_b64()},
                {"windows", {{"installMode", "passive"}}}}}};
}

// Deterministic content: values wrap modulo 256, so seed 7 gives 7, 38, 69 and, at index 9, 286 -
// 256 = 30. Different seeds differ at each position.
std::vector<uint8_t> package_bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 31);
  return out;
}

LogCapture::LogCapture() {
  log::Options o;
  o.colour = false;
  o.filter = *log::Filter::parse("debug");
  log::install_for_test(std::move(o), &captured_);
}

// Reinstalls default options with no capture target, so the logger is detached from captured_
// before that member is destroyed.
LogCapture::~LogCapture() { log::install_for_test(log::Options{}, nullptr); }

}  // namespace nuvek::updater::test
