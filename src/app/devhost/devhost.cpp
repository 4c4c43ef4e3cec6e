#include "app/devhost/devhost_internal.hpp"

#include "assets/assets.hpp"
#include "boundary/read.hpp"
#include "config/permissions.hpp"
#include "platform/headless/tray.hpp"
#include "platform/random.hpp"
#include "platform/url_opener.hpp"
#include "strings/ascii.hpp"
#include "tray/tray.hpp"

#include <httplib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace nuvek::app::devhost {
namespace {

using platform::Json;

constexpr size_t kDevhostMaxBody = 1024 * 1024;
// How long a call waits for the page's earlier calls to arrive before it is refused.
constexpr auto kDevhostOrderWait = std::chrono::seconds(60);
// An idle event stream sends a comment this often, so that a closed one is noticed.
constexpr auto kDevhostKeepAlive = std::chrono::seconds(10);

bool devhost_secret_key(std::string_view name) {
  const std::string key = strings::ascii_lower(name);
  for (std::string_view word : {"key", "password", "secret", "token", "candidate"})
    if (key.find(word) != std::string::npos) return true;
  return false;
}

std::string devhost_dump(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception& e) {
    // A value the JSON writer refuses (text that is not UTF-8) becomes an error with its message.
    return Json{{"error", e.what()}}.dump();
  }
}

void devhost_reply(httplib::Response& res, const Json& body) {
  res.status = 200;
  res.set_content(devhost_dump(body), "application/json");
}

void devhost_refuse(httplib::Response& res, int status, std::string_view why) {
  res.status = status;
  res.set_content(std::string(why), "text/plain");
}

// The body as a JSON value ({} when empty); nothing when it does not parse.
std::optional<Json> devhost_body_value(const httplib::Request& req) {
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  try {
    // Every copy of a repeated member is kept, so that the argument readers can refuse the repeat.
    return boundary::parse_keeping_repeats(req.body);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// The body as a JSON object ({} when empty); nothing when it is something else.
std::optional<Json> devhost_body_object(const httplib::Request& req) {
  auto body = devhost_body_value(req);
  if (!body || !body->is_object()) return std::nullopt;
  return body;
}

// The open event streams. Each has a queue of its own; a stream that has gone is dropped when its writer fails.
class DevhostEventHub {
 public:
  struct Stream {
    std::deque<std::string> queue;
  };

  std::shared_ptr<Stream> open() {
    std::lock_guard lock(mutex_);
    auto s = std::make_shared<Stream>();
    streams_.push_back(s);
    return s;
  }
  void close(const std::shared_ptr<Stream>& s) {
    std::lock_guard lock(mutex_);
    streams_.remove(s);
  }
  void publish(const std::string& chunk) {
    {
      std::lock_guard lock(mutex_);
      for (auto& s : streams_) s->queue.push_back(chunk);
    }
    cv_.notify_all();
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  // The next chunk of the stream; a keep-alive comment when none came for a while; nothing once stopped.
  std::optional<std::string> next(const std::shared_ptr<Stream>& s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kDevhostKeepAlive, [&] { return stopped_ || !s->queue.empty(); });
    if (stopped_) return std::nullopt;
    if (s->queue.empty()) return std::string(": keep-alive\n\n");
    std::string chunk = std::move(s->queue.front());
    s->queue.pop_front();
    return chunk;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Stream>> streams_;
  bool stopped_ = false;
};

// One page's calls reach the handler in the order the page made them.
class DevhostPageOrder {
 public:
  // Waits until every earlier call of `page` has been handed on; false when `seq` is not the page's next number
  // in time (a repeat, or a gap that did not fill) or the host stops.
  bool wait_turn(const std::string& page, uint64_t seq) {
    std::unique_lock lock(mutex_);
    bool ready = cv_.wait_for(lock, kDevhostOrderWait, [&] { return stopped_ || next_[page] >= seq; });
    return ready && !stopped_ && next_[page] == seq;
  }
  void done(const std::string& page) {
    {
      std::lock_guard lock(mutex_);
      ++next_[page];
    }
    cv_.notify_all();
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, uint64_t> next_;
  bool stopped_ = false;
};

// A reply that arrives on another thread (the main loop), or never when the host stops first.
class DevhostPendingReply {
 public:
  void set(Json reply) {
    {
      std::lock_guard lock(mutex_);
      reply_ = std::move(reply);
    }
    cv_.notify_all();
  }
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }
  std::optional<Json> wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return reply_.has_value() || cancelled_; });
    return reply_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Json> reply_;
  bool cancelled_ = false;
};

struct DevhostOverride {
  Json reply;  // {"ok":V} or {"error":V}
  bool keep = false;
};

}  // namespace

struct DevHost::Impl {
  platform::AppHandle app;
  std::string token;
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> listen_ended{false};
  int port = 0;
  std::string own_host;    // "127.0.0.1:PORT"
  std::string own_origin;  // "http://127.0.0.1:PORT"
  DevhostEventHub events;
  DevhostPageOrder order;
  std::atomic<uint64_t> next_listener{1};

  std::mutex mutex;  // guards what follows
  Json calls = Json::array();
  std::map<std::string, DevhostOverride> overrides;
  std::list<std::shared_ptr<DevhostPendingReply>> pending;
  bool stopped = false;

  Impl(platform::AppHandle a, std::string t) : app(std::move(a)), token(std::move(t)) {}

  // The security rules every request passes before it is routed; a refusal is answered here.
  httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
    // Against DNS rebinding: only the address the host was reached at.
    if (req.get_header_value("Host") != own_host) {
      devhost_refuse(res, 403, "wrong host");
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string& path = req.path;
    const bool guarded =
        path.starts_with("/ipc/") || path.starts_with("/shell/") || path == "/events" || path.starts_with("/__test/");
    if (guarded && (req.get_header_value_count("X-Nuvek-Token") != 1 ||
                    !same_secret(req.get_header_value("X-Nuvek-Token"), token))) {
      devhost_refuse(res, 401, "missing or wrong token");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD" && req.get_header_value("Origin") != own_origin) {
      devhost_refuse(res, 403, "foreign origin");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (guarded && req.has_header("Sec-Fetch-Site") && req.get_header_value("Sec-Fetch-Site") != "same-origin") {
      devhost_refuse(res, 403, "not a same-origin request");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (path.starts_with("/ipc/") || path.starts_with("/shell/")) {
      auto window = req.get_header_value("X-Nuvek-Window");
      if (window != "main" && window != "overlay") {
        devhost_refuse(res, 403, "unknown window");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // Runs `handle` in the page's turn when the request names its page and sequence number, else at once.
  template <class F>
  void in_turn(const httplib::Request& req, httplib::Response& res, F&& handle) {
    if (!req.has_header("X-Nuvek-Page")) {
      handle();
      return;
    }
    const std::string page = req.get_header_value("X-Nuvek-Page");
    const std::string seq_text = req.get_header_value("X-Nuvek-Seq");
    if (page.empty() || page.size() > 64 || seq_text.empty() || seq_text.size() > 15 ||
        seq_text.find_first_not_of("0123456789") != std::string::npos) {
      devhost_refuse(res, 400, "bad page sequence");
      return;
    }
    if (!order.wait_turn(page, std::stoull(seq_text))) {
      devhost_refuse(res, 409, "out of the page's order");
      return;
    }
    // Handed on (or answered) before the next call of the page may go.
    struct Done {
      DevhostPageOrder& order;
      const std::string& page;
      ~Done() { order.done(page); }
    } done{order, page};
    handle();
  }

  void record_call(const std::string& window, const std::string& name, const Json& args, bool overridden) {
    std::lock_guard lock(mutex);
    calls.push_back(
        Json{{"window", window}, {"command", name}, {"args", redact_secrets(args)}, {"overridden", overridden}});
  }

  std::optional<Json> take_override(const std::string& name) {
    std::lock_guard lock(mutex);
    auto it = overrides.find(name);
    if (it == overrides.end()) return std::nullopt;
    Json reply = it->second.reply;
    if (!it->second.keep) overrides.erase(it);
    return reply;
  }

  void ipc(const httplib::Request& req, httplib::Response& res) {
    const std::string command = req.matches[1];
    const std::string window = req.get_header_value("X-Nuvek-Window");
    std::shared_ptr<DevhostPendingReply> waiting;
    in_turn(req, res, [&] {
      // The arguments go to the command as the page sent them, whatever their kind: the command decides what it
      // accepts, as in the desktop program.
      auto args = devhost_body_value(req);
      if (!args) {
        devhost_reply(res, Json{{"error", "the body is not JSON"}});
        return;
      }
      auto decision = config::decide(window, true, command, {}, app.config().permissions);
      if (!decision.allowed) {
        devhost_reply(res, Json{{"error", decision.reason}});
        return;
      }
      if (auto reply = take_override(command)) {
        record_call(window, command, *args, true);
        devhost_reply(res, *reply);
        return;
      }
      record_call(window, command, *args, false);
      waiting = std::make_shared<DevhostPendingReply>();
      {
        std::lock_guard lock(mutex);
        if (stopped) {
          devhost_refuse(res, 503, "the host is stopping");
          waiting.reset();
          return;
        }
        pending.push_back(waiting);
      }
      app.invoke(platform::Invocation{command, std::move(*args), window, [waiting](std::expected<Json, Json> result) {
                                        if (result)
                                          waiting->set(Json{{"ok", std::move(*result)}});
                                        else
                                          waiting->set(Json{{"error", std::move(result.error())}});
                                      }});
    });
    if (!waiting) return;
    auto reply = waiting->wait();
    {
      std::lock_guard lock(mutex);
      pending.remove(waiting);
    }
    if (reply)
      devhost_reply(res, *reply);
    else
      devhost_refuse(res, 503, "the host is stopping");
  }

  void shell(const httplib::Request& req, httplib::Response& res) {
    const std::string operation = req.matches[1];
    const std::string window = req.get_header_value("X-Nuvek-Window");
    const std::string name = std::string(platform::kShellOperationPrefix) + operation;
    in_turn(req, res, [&] {
      auto body = devhost_body_object(req);
      if (!body) {
        devhost_reply(res, Json{{"error", "the body is not a JSON object"}});
        return;
      }
      std::string url;
      if (auto u = body->find("url"); u != body->end() && u->is_string()) url = u->get<std::string>();
      record_call(window, name, *body, false);
      auto decision = config::decide(window, true, name, url, app.config().permissions);
      if (!decision.allowed) {
        devhost_reply(res, Json{{"error", decision.reason}});
        return;
      }
      devhost_reply(res, run_shell_operation(operation, *body, url));
    });
  }

  Json run_shell_operation(const std::string& operation, const Json& body, const std::string& url) {
    if (operation == platform::kEventListen) return Json{{"ok", next_listener.fetch_add(1)}};
    if (operation == platform::kEventUnlisten) return Json{{"ok", nullptr}};
    if (operation == platform::kAppVersion) return Json{{"ok", app.config().package.version}};
    if (operation == platform::kEventEmit) {
      auto event = body.find("event");
      if (event == body.end() || !event->is_string()) return Json{{"error", "an emit names its event"}};
      Json payload = body.contains("payload") ? body["payload"] : Json(nullptr);
      if (auto r = app.emit(event->get<std::string>(), payload); !r) return Json{{"error", r.error()}};
      return Json{{"ok", nullptr}};
    }
    if (operation == platform::kOpenUrl) {
      // Never the system's browser: only the run's recording opener, when it has one.
      auto opener = app.try_state<platform::UrlOpener>();
      if (!opener) return Json{{"error", "open URL needs NUVEK_RECORD_OPENER in the test host"}};
      if (auto r = opener->open_url(url); !r) return Json{{"error", r.error()}};
      return Json{{"ok", nullptr}};
    }
    return Json{{"error", operation + " is not offered by this host"}};
  }

  void event_stream(const httplib::Request&, httplib::Response& res) {
    auto stream = events.open();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream, first = true](size_t, httplib::DataSink& sink) mutable {
          if (first) {
            // Tells the reader at once that the stream is open, before any event.
            first = false;
            static constexpr std::string_view kOpen = ": open\n\n";
            return sink.write(kOpen.data(), kOpen.size());
          }
          auto chunk = events.next(stream);
          if (!chunk) {
            sink.done();
            return true;
          }
          return sink.write(chunk->data(), chunk->size());
        },
        [this, stream](bool) { events.close(stream); });
  }

  void test_emit(const httplib::Request& req, httplib::Response& res) {
    auto body = devhost_body_object(req);
    if (!body || !body->contains("event") || !(*body)["event"].is_string())
      return devhost_refuse(res, 400, "{\"event\":name,\"payload\":value}");
    Json payload = body->contains("payload") ? (*body)["payload"] : Json(nullptr);
    if (auto r = app.emit((*body)["event"].get<std::string>(), payload); !r)
      return devhost_reply(res, Json{{"error", r.error()}});
    devhost_reply(res, Json{{"ok", nullptr}});
  }

  void test_tray(const httplib::Request& req, httplib::Response& res) {
    auto body = devhost_body_object(req);
    if (!body || !body->contains("id") || !(*body)["id"].is_string()) return devhost_refuse(res, 400, "{\"id\":item}");
    auto tray = platform::headless_tray(app);
    if (!tray) return devhost_reply(res, Json{{"error", "no tray"}});
    if (auto r = tray->click_menu_item(app, tray::kTrayId, (*body)["id"].get<std::string>()); !r)
      return devhost_reply(res, Json{{"error", r.error()}});
    devhost_reply(res, Json{{"ok", nullptr}});
  }

  void test_calls(httplib::Response& res) {
    std::lock_guard lock(mutex);
    devhost_reply(res, calls);
  }

  void test_override(const httplib::Request& req, httplib::Response& res) {
    auto body = devhost_body_object(req);
    if (!body || !body->contains("command") || !(*body)["command"].is_string())
      return devhost_refuse(res, 400, "{\"command\":name, \"ok\"|\"error\":value, \"keep\":bool} or \"clear\":true");
    const std::string command = (*body)["command"].get<std::string>();
    auto flag = [&](const char* key) {
      auto it = body->find(key);
      return it != body->end() && it->is_boolean() && it->get<bool>();
    };
    std::lock_guard lock(mutex);
    if (flag("clear")) {
      overrides.erase(command);
      return devhost_reply(res, Json{{"ok", nullptr}});
    }
    const bool ok = body->contains("ok");
    if (ok == body->contains("error")) return devhost_refuse(res, 400, "exactly one of \"ok\" and \"error\"");
    overrides[command] =
        DevhostOverride{ok ? Json{{"ok", (*body)["ok"]}} : Json{{"error", (*body)["error"]}}, flag("keep")};
    devhost_reply(res, Json{{"ok", nullptr}});
  }

  // The embedded pages and their files through the program's own resolver, each page with fresh nonces and the
  // packaged policy extended with them: "/" is the dashboard (window "main"), "/overlay.html" the overlay.
  void page(const httplib::Request& req, httplib::Response& res) {
    auto served = assets::serve(app.config().assets, app.config().content_security_policy, req.path);
    if (!served) return devhost_refuse(res, 404, "not found");
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    if (served->content_security_policy) res.set_header("Content-Security-Policy", *served->content_security_policy);
    res.set_content(std::move(served->body), std::string(served->media_type));
  }

  void routes() {
    server.set_payload_max_length(kDevhostMaxBody);
    server.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return screen(req, res); });
    server.Post(R"(/ipc/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) { ipc(req, res); });
    server.Post(R"(/shell/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) { shell(req, res); });
    server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { event_stream(req, res); });
    server.Post("/__test/emit", [this](const httplib::Request& req, httplib::Response& res) { test_emit(req, res); });
    server.Post("/__test/tray", [this](const httplib::Request& req, httplib::Response& res) { test_tray(req, res); });
    server.Get("/__test/calls", [this](const httplib::Request&, httplib::Response& res) { test_calls(res); });
    server.Post("/__test/override",
                [this](const httplib::Request& req, httplib::Response& res) { test_override(req, res); });
    // Last: every other address is a page or a file of the front-end.
    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { page(req, res); });
  }
};

DevHost::DevHost(platform::AppHandle app, std::string token)
    : impl_(std::make_unique<Impl>(std::move(app), std::move(token))) {}

DevHost::~DevHost() { stop(); }

std::expected<int, std::string> DevHost::start() {
  impl_->routes();
  int port = impl_->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return std::unexpected(std::string("cannot bind 127.0.0.1"));
  impl_->port = port;
  impl_->own_host = "127.0.0.1:" + std::to_string(port);
  impl_->own_origin = "http://" + impl_->own_host;
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->server.listen_after_bind();
    impl->listen_ended = true;
  });
  // The server's stop() does nothing until its listening loop has begun, so a stop that came before the
  // thread got that far (a host ended right after its ready line, on a busy machine) left the loop running and
  // the join waiting for ever. The ready line goes out only once the loop runs.
  while (!impl_->server.is_running() && !impl_->listen_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!impl_->server.is_running()) {
    impl_->thread.join();
    return std::unexpected(std::string("the server on 127.0.0.1 did not start listening"));
  }
  return port;
}

void DevHost::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    for (auto& p : impl_->pending) p->cancel();
  }
  impl_->events.stop();
  impl_->order.stop();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void DevHost::publish(std::string_view event, const platform::Json& payload) {
  Json line = Json::object();
  line["event"] = event;
  line["payload"] = payload;
  impl_->events.publish("data: " + devhost_dump(line) + "\n\n");
}

std::expected<std::string, std::string> new_token() {
  std::array<std::byte, 16> raw{};
  if (auto r = platform::fill_random(raw); !r) return std::unexpected(r.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::byte b : raw) {
    auto v = std::to_integer<unsigned>(b);
    out += kHex[v >> 4];
    out += kHex[v & 0xf];
  }
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  // The token's length is no secret (always 32); its digits are.
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

platform::Json redact_secrets(const platform::Json& args) {
  if (args.is_object()) {
    Json out = Json::object();
    for (const auto& [key, value] : args.items()) {
      if (devhost_secret_key(key) && !value.is_null())
        out[key] = "[redacted]";
      else
        out[key] = redact_secrets(value);
    }
    return out;
  }
  if (args.is_array()) {
    Json out = Json::array();
    for (const auto& v : args) out.push_back(redact_secrets(v));
    return out;
  }
  return args;
}

}  // namespace nuvek::app::devhost
