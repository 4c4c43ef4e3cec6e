// nuvek-ipc: the command bridge for tests and reviewers. It runs the same start-up as nuvek (headless shell, no
// single-instance guard) on a data folder of its own, reads one JSON request per line on standard input
//   {"id":1,"cmd":"theme_set","args":{"value":"dark"}}
// and writes one JSON line per reply ({"id":1,"ok":…} or {"id":1,"error":…}) and per event the core emits
// ({"event":"engine-state-event","payload":{…}}). The log goes to standard error. Its arguments and knobs are
// those of the shared bridge start-up (app/bridge.hpp). It exits 0 once standard input
// has ended and every reply has been written. Request bodies are never logged: they can hold passwords and keys.
#include "app/bridge.hpp"
#include "boundary/read.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using nuvek::platform::AppHandle;
using nuvek::platform::Json;

class Bridge {
 public:
  // One writer for replies and events: whole lines, flushed one by one.
  void write_text(std::string text) {
    text += '\n';
    std::lock_guard lock(out_mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  void event(std::string_view name, const Json& payload) {
    Json line = Json::object();
    line["event"] = name;
    line["payload"] = payload;
    std::string text;
    try {
      text = line.dump();
    } catch (const Json::exception& e) {
      // A payload the JSON writer refuses (text that is not UTF-8) is written as the writer's message.
      Json refused = Json::object();
      refused["event"] = name;
      refused["error"] = e.what();
      text = refused.dump();
    }
    write_text(std::move(text));
  }

  // {"id":…,"ok":…} or {"id":…,"error":…}; a reply the JSON writer refuses becomes an error with its message.
  void reply(const Json& id, std::expected<Json, Json> result) {
    Json head = Json::object();
    head["id"] = id;
    write_text(nuvek::platform::reply_text(result, head));
  }

  void request_started() {
    std::lock_guard lock(state_mutex_);
    ++pending_;
  }
  void request_finished(const AppHandle& app) {
    std::lock_guard lock(state_mutex_);
    --pending_;
    exit_when_done(app);
  }
  void input_ended(const AppHandle& app) {
    std::lock_guard lock(state_mutex_);
    input_done_ = true;
    exit_when_done(app);
  }

  void read_requests(const AppHandle& app) {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      handle_line(app, line);
    }
    input_ended(app);
  }

 private:
  void handle_line(const AppHandle& app, const std::string& line) {
    Json request;
    try {
      // Every copy of a repeated member is kept, so that the argument readers can refuse the repeat.
      request = nuvek::boundary::parse_keeping_repeats(line);
    } catch (const Json::exception& e) {
      refuse(app, nullptr, e.what());
      return;
    }
    Json id = request.is_object() && request.contains("id") ? request["id"] : Json(nullptr);
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      refuse(app, id, "a request is an object with a string member `cmd`");
      return;
    }
    Json args = request.contains("args") ? std::move(request["args"]) : Json::object();
    request_started();
    nuvek::platform::Invocation invocation{request["cmd"].get<std::string>(), std::move(args), "main",
                                           [this, id, app](std::expected<Json, Json> result) {
                                             reply(id, result);
                                             request_finished(app);
                                           }};
    app.invoke(std::move(invocation));
  }

  // A line that is no request is answered through the event loop too, so that replies keep the order of the
  // lines as long as no asynchronous command is involved.
  void refuse(const AppHandle& app, Json id, std::string message) {
    request_started();
    app.run_on_main_thread([this, app, id = std::move(id), message = std::move(message)] {
      reply(id, std::unexpected(Json(message)));
      request_finished(app);
    });
  }

  void exit_when_done(const AppHandle& app) {
    if (input_done_ && pending_ == 0 && !exiting_) {
      exiting_ = true;
      app.exit(0);
    }
  }

  std::mutex out_mutex_;
  std::mutex state_mutex_;
  size_t pending_ = 0;
  bool input_done_ = false;
  bool exiting_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Lives until the process ends: replies may still arrive from tasks while the loop winds down.
  auto* bridge = new Bridge();
  nuvek::app::BridgeHooks hooks;
  hooks.program = "nuvek-ipc";
  hooks.on_built = [bridge](const AppHandle& app) {
    app.add_event_sink([bridge](std::string_view event, const Json& payload) { bridge->event(event, payload); });
  };
  hooks.on_ready = [bridge](const AppHandle& app) {
    std::thread([bridge, app] { bridge->read_requests(app); }).detach();
  };
  int code = nuvek::app::run_bridge(argc, argv, std::move(hooks));
  std::fflush(nullptr);
  std::_Exit(code);
}
