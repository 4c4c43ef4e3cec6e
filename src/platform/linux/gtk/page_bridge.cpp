// The native half of the page bridge: one page's calls, in the order they arrive, to the command handler or to
// the shell's own operations (each decided by the window permissions), the replies back to the page on the main
// thread, and the events the page listens to. Call arguments are never logged: they carry passwords and keys.
#include "platform/linux/gtk/bridge_scripts_internal.hpp"
#include "platform/linux/gtk/desktop_shell_internal.hpp"

#include "log/log.hpp"
#include "platform/call_text.hpp"
#include "platform/plugins.hpp"
#include "platform/url_opener.hpp"

#include <fmt/format.h>

namespace nuvek::platform::desktop {

// The one reply a call gets, sent on the main thread whichever thread answers. A call whose answer is dropped
// unanswered still gets a reply, so that the page's promise settles.
class BridgeAnswer {
 public:
  BridgeAnswer(WebKitScriptMessageReply* reply, JSCContext* context, WeakAppHandle app)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        app_(std::move(app)) {}
  ~BridgeAnswer() {
    if (reply_) send_text(reply_text(std::unexpected(Json("the call was dropped without an answer"))));
  }
  BridgeAnswer(const BridgeAnswer&) = delete;

  void send(const std::expected<Json, Json>& result) { send_text(reply_text(result)); }

 private:
  void send_text(std::string text) {
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    if (!reply) return;
    auto app = app_.lock();
    // Without the application the loop is gone: the page goes with it.
    if (!app) return;
    app->run_on_main_thread([reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  WeakAppHandle app_;
};

namespace {

void bridge_open_url(const AppHandle& app, const std::string& url, BridgeAnswer& answer) {
  ShellResult opened;
  if (auto opener = app.try_state<UrlOpener>())
    opened = opener->open_url(url);
  else
    opened = OpenerPlugin::open_url(url);
  if (opened)
    answer.send(Json(nullptr));
  else
    answer.send(std::unexpected(Json(opened.error())));
}

void bridge_on_load(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) bridge->forget_page();
}

}  // namespace

PageBridge::PageBridge(WebWindow& window, WeakAppHandle app, CallRule rule)
    : window_(window), app_(std::move(app)), rule_(std::move(rule)) {
  const std::string allowed = fmt::format("{}/*", kDesktopOrigin);
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* channel =
      webkit_user_script_new_for_world(kChannelScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow_list, nullptr);
  WebKitUserScript* page = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(window_.content(), channel);
  webkit_user_content_manager_add_script(window_.content(), page);
  webkit_user_script_unref(channel);
  webkit_user_script_unref(page);
  message_handler_ = g_signal_connect(window_.content(), "script-message-with-reply-received::nuvek",
                                      G_CALLBACK(&PageBridge::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(window_.content(), kBridgeHandler,
                                                                         kBridgeWorld);
  load_handler_ = g_signal_connect(window_.view(), "load-changed", G_CALLBACK(bridge_on_load), this);
}

PageBridge::~PageBridge() {
  if (window_.content()) g_signal_handler_disconnect(window_.content(), message_handler_);
  if (window_.view()) g_signal_handler_disconnect(window_.view(), load_handler_);
}

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  // Only the page this window shows from the program's own origin; the content manager is this window's alone.
  if (!bridge->window_.shows_own_origin() || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "refused: not a page of the application");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  bridge->handle(text ? text : "", reply, jsc_value_get_context(value));
  g_free(text);
  return TRUE;
}

void PageBridge::handle(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* context) {
  auto answer = std::make_shared<BridgeAnswer>(reply, context, app_);
  auto app = app_.lock();
  if (!app) return;
  Json request;
  try {
    // Every copy of a repeated member is kept, so that the argument readers can refuse the repeat.
    request = parse_keeping_repeats(text);
  } catch (const Json::exception&) {
    return answer->send(std::unexpected(Json("the call does not parse")));
  }
  auto name = request.is_object() ? request.find("name") : request.end();
  if (!request.is_object() || name == request.end() || !name->is_string())
    return answer->send(std::unexpected(Json("a call names its command")));
  // The arguments go to the command as the page sent them, whatever their kind: the command decides what it
  // accepts (one without arguments runs with any; one with arguments answers its missing key).
  Json args = Json::object();
  if (auto a = request.find("args"); a != request.end()) args = *a;
  std::string command = name->get<std::string>();
  const std::string& label = window_.label();

  if (command.starts_with(kShellOperationPrefix)) {
    // In the same queue as the commands, so that the page's calls are carried out in the order it made them.
    app->run_on_main_thread([this, command = std::move(command), args = std::move(args), answer]() mutable {
      if (auto a = app_.lock()) shell_operation(*a, command, args, *answer);
    });
    return;
  }
  auto decision = decide(*app, command, {});
  if (!decision.allowed) return answer->send(std::unexpected(Json(decision.reason)));
  log::debug(kDesktopTarget, "window {}: command {}", label, command);
  app->invoke(Invocation{std::move(command), std::move(args), label,
                         [answer](std::expected<Json, Json> result) { answer->send(result); }});
}

void PageBridge::shell_operation(const AppHandle& app, const std::string& name, const Json& args,
                                 BridgeAnswer& answer) {
  const std::string operation = name.substr(kShellOperationPrefix.size());
  std::string url;
  if (auto u = args.find("url"); u != args.end() && u->is_string()) url = u->get<std::string>();
  auto decision = decide(app, name, url);
  if (!decision.allowed) return answer.send(std::unexpected(Json(decision.reason)));
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (operation == kEventListen || operation == kEventUnlisten) {
    auto event = text_arg("event");
    auto id = args.find("id");
    if (!event || id == args.end() || !id->is_number_integer())
      return answer.send(std::unexpected(Json("a registration names its event and number")));
    if (operation == kEventListen) {
      listening_[*event].insert(id->get<int64_t>());
      return answer.send(Json(id->get<int64_t>()));
    }
    if (auto it = listening_.find(*event); it != listening_.end()) {
      it->second.erase(id->get<int64_t>());
      if (it->second.empty()) listening_.erase(it);
    }
    return answer.send(Json(nullptr));
  }
  if (operation == kEventEmit) {
    auto event = text_arg("event");
    if (!event) return answer.send(std::unexpected(Json("an emit names its event")));
    Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    if (auto r = app.emit(*event, payload); !r) return answer.send(std::unexpected(Json(r.error())));
    return answer.send(Json(nullptr));
  }
  if (operation == kAppVersion) return answer.send(Json(app.config().package.version));
  if (operation == kOpenUrl) return bridge_open_url(app, url, answer);
  answer.send(std::unexpected(Json(operation + " is not offered by this shell")));
}

CallDecision PageBridge::decide(const AppHandle& app, std::string_view name, std::string_view url) const {
  if (!rule_) return CallDecision{false, "this shell has no rule for the page's calls"};
  return rule_(window_.label(), name, url, app.config().permissions);
}

void PageBridge::forget_page() { listening_.clear(); }

void PageBridge::deliver(const std::string& event, const std::string& record) {
  if (!window_.view() || !window_.shows_own_origin()) return;
  auto it = listening_.find(event);
  if (it == listening_.end()) return;
  // The event's JSON goes in as a string literal and is parsed by the page: never as script source.
  const std::string script = "globalThis.__nuvekDeliver(" + js_string_literal(record) + ");";
  webkit_web_view_evaluate_javascript(window_.view(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

std::string js_string_literal(std::string_view text) {
  // JSON's string form with every non-ASCII character escaped is a valid script string literal (U+2028 and
  // U+2029 included); "<" is escaped as well, so that the text could even stand inside an HTML script element.
  std::string quoted = Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

}  // namespace nuvek::platform::desktop
