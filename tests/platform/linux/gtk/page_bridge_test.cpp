// The page bridge in a real web view: commands both ways, events with awkward payloads, frames of another origin,
// the served policy and the navigation rules, on pages of a fixture table of the test's own.
#include "desktop_fixture.hpp"

#include "assets/fixture_table.hpp"
#include "config/app_context.hpp"
#include "platform/url_opener.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <gmock/gmock.h>

namespace nuvek::platform::desktop::test {
namespace {

using testing::ElementsAre;

// What the pages sent, by command, in arrival order.
class Recorder {
 public:
  // Called from the invoke handler while the test's thread polls the readers below, so both sides
  // take the mutex and the readers hand out copies, never references into calls_.
  void add(const Invocation& inv) {
    std::lock_guard lock(mutex_);
    calls_.push_back({inv.command, inv.args, inv.window});
  }
  // The first call with this name wins, so a later repeat does not change the answer. An empty
  // optional means the command has not arrived, which differs from a command that arrived with
  // null arguments.
  std::optional<Json> args_of(const std::string& command) const {
    std::lock_guard lock(mutex_);
    for (const auto& c : calls_)
      if (c.command == command) return c.args;
    return std::nullopt;
  }
  std::vector<Json> all_of(const std::string& command) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& c : calls_)
      if (c.command == command) out.push_back(c.args);
    return out;
  }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.command);
    return out;
  }
  std::vector<std::string> windows() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.window);
    return out;
  }

 private:
  struct Call {
    std::string command;
    Json args;
    std::string window;
  };
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

class RecordingOpener final : public UrlOpener {
 public:
  // Keeps its own copy of the address, since a string_view does not own its text, and opens
  // nothing.
  ShellResult open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    urls_.emplace_back(url);
    return {};
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
};

// The script is a module because the fixture scripts use await at their top level, which a classic
// script does not allow.
constexpr const char* kModulePage = R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module" crossorigin src="/assets/page.js"></script></head><body style="margin:0"></body></html>)";

class PageBridgeTest : public DesktopFixture {
 protected:
  // The packaged policy over a fixture table, with the one window "main" on `page`.
  AppConfig fixture_config(const assets::test::FixtureTable& table, std::string page = "index.html") {
    // The policy and the package data come from the real build settings; the asset table alone is
    // the test's.
    auto config = config::app_context(config::build_settings(), table.table());
    EXPECT_TRUE(config.has_value());
    AppConfig c = std::move(*config);
    // Keeps the first configured window and drops the rest, so the recorded calls come from one
    // page. The tests rely on its label being "main".
    c.windows.resize(1);
    c.windows[0].page = std::move(page);
    return c;
  }

  // The commands answer as a core would: "echo_sync" at once, "echo_async" from another thread, "fail" with an
  // error value, "unwritable" with text that is not UTF-8; everything else with null. Every call is recorded first.
  AppHandle start_recorded(AppConfig config) {
    // The callbacks capture this and use its members from the shell's side. That holds because
    // TearDown calls stop(), which waits for the builder's run to return before the fixture's
    // members are destroyed.
    return start(std::move(config), [this](ShellBuilderBase& b) {
      b.invoke_handler([this](const AppHandle&, Invocation inv) {
        // Recording comes before the answer, so once a page has seen a reply, its call is already
        // in the recorder.
        recorder_.add(inv);
        if (inv.command == "echo_sync") return inv.respond(inv.args);
        if (inv.command == "fail") return inv.respond(std::unexpected(Json("core said no")));
        // The byte 0xFF cannot occur in UTF-8. It stands at index 3, after "o", "k" and the space,
        // which is the index the page's error names.
        if (inv.command == "unwritable") return inv.respond(Json(std::string("ok \xff")));
        if (inv.command == "echo_async") {
          // The invocation moves into the thread, so the reply does not depend on the handler's
          // frame, which is gone by the time a late answer is sent.
          std::thread([inv = std::move(inv)] { inv.respond(inv.args); }).detach();
          return;
        }
        inv.respond(Json(nullptr));
      });
      // The cast registers the opener under the interface type, while opener_ keeps the same
      // object for the test to read back.
      b.manage(std::static_pointer_cast<UrlOpener>(opener_));
      b.on_built([this](const AppHandle& app) {
        // The sink keeps the event's name and drops the payload; it runs outside the test's
        // thread, hence the mutex.
        app.add_event_sink([this](std::string_view event, const Json&) {
          std::lock_guard lock(sink_mutex_);
          sunk_.emplace_back(event);
        });
      });
    });
  }

  // Polls until the command has been recorded at least once. A command that came earlier satisfies
  // it at once, so it cannot be used to wait for a second call of the same name.
  bool arrived(const std::string& command, std::chrono::seconds bound = std::chrono::seconds(120)) {
    return nuvek::test::eventually([&] { return recorder_.args_of(command).has_value(); }, bound);
  }

  Recorder recorder_;
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  std::mutex sink_mutex_;
  std::vector<std::string> sunk_;
};

TEST_F(PageBridgeTest, CommandsBothWaysAndAnEventWithAwkwardTextArriveIntact) {
  // The script awaits one call before it makes the next, which fixes the order the test checks.
  // Its listener is registered first, so the event the test emits after "report" finds it in
  // place.
  assets::test::FixtureTable table{{"/index.html", "text/html", kModulePage},
                                   {"/assets/page.js", "text/javascript", R"JS(
const bridge = window.__NUVEK_BRIDGE__;
await bridge.listen("payload-event", { kind: "Any" }, (record) => bridge.invoke("got_event", { record }));
const sync = await bridge.invoke("echo_sync", { value: "sync \u2713" });
const later = await bridge.invoke("echo_async", { value: "async \u2713" });
let failure = null;
try { await bridge.invoke("fail", {}); } catch (e) { failure = e; }
const version = await bridge.invoke("shell:app.version", {});
let refused = null;
try { await bridge.invoke("shell:window.show", {}); } catch (e) { refused = e; }
// Arguments of every kind reach the command, which decides what it accepts.
const kinds = [];
for (const args of [[1, "two"], "plain", 5, false]) kinds.push(await bridge.invoke("echo_sync", args));
let unwritable = null;
try { await bridge.invoke("unwritable", {}); } catch (e) { unwritable = e; }
await bridge.invoke("report", { sync, later, failure, version, refused, kinds, unwritable });
)JS"}};
  auto config = fixture_config(table);
  // Copied before config is moved into the shell.
  const std::string version = config.package.version;
  auto app = start_recorded(std::move(config));
  ASSERT_TRUE(arrived("report")) << "the page never reported";

  auto report = *recorder_.args_of("report");
  EXPECT_EQ(report["sync"], (Json{{"value", "sync \u2713"}}));
  EXPECT_EQ(report["later"], (Json{{"value", "async \u2713"}}));
  EXPECT_EQ(report["failure"], Json("core said no"));
  EXPECT_EQ(report["version"], Json(version));
  // The wording of the refusal is left open: any non-empty string will do. The type is asserted
  // first because get<std::string>() throws on another type.
  ASSERT_TRUE(report["refused"].is_string()) << report.dump();
  EXPECT_FALSE(report["refused"].get<std::string>().empty());
  const Json kinds = Json::parse(R"([[1,"two"],"plain",5,false])");
  EXPECT_EQ(report["kinds"], kinds);
  // Five calls: the object sent first, then the four values of the loop. The two "shell:" commands
  // are missing from the recorded list further down, as they are answered without reaching the
  // invoke handler.
  EXPECT_THAT(recorder_.all_of("echo_sync"),
              ElementsAre(Json{{"value", "sync \u2713"}}, kinds[0], kinds[1], kinds[2], kinds[3]));
  // A reply the JSON writer cannot write reaches the page as the writer's error, not as repaired text.
  EXPECT_EQ(report["unwritable"], Json("[json.exception.type_error.316] invalid UTF-8 byte at index 3: 0xFF"));
  // The page's calls reached the handler in the order it made them, each under its window's label.
  EXPECT_THAT(recorder_.commands(), ElementsAre("echo_sync", "echo_async", "fail", "echo_sync", "echo_sync",
                                                "echo_sync", "echo_sync", "unwritable", "report"));
  EXPECT_THAT(recorder_.windows(), testing::Each("main"));

  // Text that would end a script element or a string literal, a line separator, Cyrillic, quotes and a backslash.
  const Json payload = {
      {"text", "</script><script>throw 1</script> \u2028\u2029 \u041f\u0440\u0438\u0432\u0456\u0442 \"q\" \\ '"},
      {"n", 42},
      {"list", {1, nullptr, true}}};
  ASSERT_TRUE(app.emit("payload-event", payload));
  ASSERT_TRUE(arrived("got_event"));
  // The listener receives a record around the payload, with the event's name and a numeric id
  // beside it.
  auto record = (*recorder_.args_of("got_event"))["record"];
  EXPECT_EQ(record["event"], "payload-event");
  EXPECT_EQ(record["payload"], payload);
  EXPECT_TRUE(record["id"].is_number_integer());
  std::lock_guard lock(sink_mutex_);
  EXPECT_THAT(sunk_, testing::Contains("payload-event")) << "the event sinks still see every event";
}

TEST_F(PageBridgeTest, AFrameOfAnotherOriginCannotReachTheBridge) {
  // The sandbox allows scripts but not the same origin, so the frame gets an opaque origin. It
  // tries the message handler and a forged call event, then sends its findings by postMessage, and
  // the top page passes them on as "frame_report".
  assets::test::FixtureTable table{
      {"/index.html", "text/html", kModulePage},
      {"/assets/page.js", "text/javascript", R"JS(
window.addEventListener("message", (e) => window.__NUVEK_BRIDGE__.invoke("frame_report", { report: e.data }));
const frame = document.createElement("iframe");
frame.sandbox = "allow-scripts";
frame.src = "/frame.html";
document.body.append(frame);
)JS"},
      {"/frame.html", "text/html",
       R"(<!doctype html><html><head><meta charset="utf-8"><script src="/assets/frame.js"></script></head></html>)"},
      {"/assets/frame.js", "text/javascript", R"JS(
const report = { own: typeof window.__NUVEK_BRIDGE__, deliver: typeof window.__nuvekDeliver, parent: "", channel: "absent" };
try { report.parent = typeof parent.__NUVEK_BRIDGE__; } catch { report.parent = "blocked"; }
const handlers = window.webkit && window.webkit.messageHandlers;
if (handlers && handlers.nuvek) {
  report.channel = "present";
  try { handlers.nuvek.postMessage(JSON.stringify({ seq: 0, name: "from_frame", args: {} })); } catch {}
}
// The bridge's own call event, on the frame's document: no channel listens there.
document.dispatchEvent(new CustomEvent("nuvek-bridge:call", { detail: JSON.stringify({ seq: 0, name: "from_frame_event", args: {} }) }));
parent.postMessage(report, "*");
)JS"}};
  auto config = fixture_config(table);
  // The sandboxed frame has an opaque origin, which 'self' does not name: its script is allowed by scheme.
  config.content_security_policy = "default-src 'self' nuvek:; script-src 'self' nuvek:";
  start_recorded(std::move(config));
  ASSERT_TRUE(arrived("frame_report"));
  // "undefined" twice means that neither bridge object exists in the frame, "blocked" that reading
  // the parent's property threw, and "absent" that no "nuvek" message handler is offered there.
  EXPECT_EQ((*recorder_.args_of("frame_report"))["report"],
            (Json{{"own", "undefined"}, {"deliver", "undefined"}, {"parent", "blocked"}, {"channel", "absent"}}));
  // The frame's attempts were made before its report, so they would have arrived first.
  EXPECT_THAT(recorder_.commands(), ElementsAre("frame_report"));
}

TEST_F(PageBridgeTest, AnInlineScriptIsBlockedByTheServedPolicyAndTheViolationReported) {
  // The order in the page matters: watch.js is a classic script and has its listener in place
  // before the parser meets the inline script. page.js is a module and runs after parsing, when an
  // inline script that was allowed would already have set its flag.
  assets::test::FixtureTable table{{"/index.html", "text/html", R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/assets/watch.js"></script>
<script>window.inlineRan = true;</script>
<script type="module" crossorigin src="/assets/page.js"></script></head><body></body></html>)"},
                                   {"/assets/watch.js", "text/javascript", R"JS(
document.addEventListener("securitypolicyviolation", (e) =>
  window.__NUVEK_BRIDGE__.invoke("violation", { directive: e.effectiveDirective, blocked: e.blockedURI }));
)JS"},
                                   {"/assets/page.js", "text/javascript", R"JS(
await window.__NUVEK_BRIDGE__.invoke("inline", { ran: window.inlineRan === true });
)JS"}};
  start_recorded(fixture_config(table));
  // The two reports are awaited by name, so it does not matter which comes first.
  ASSERT_TRUE(arrived("violation"));
  ASSERT_TRUE(arrived("inline"));
  auto violation = *recorder_.args_of("violation");
  // A prefix is compared because an engine may name the narrower script-src-elem as the effective
  // directive.
  EXPECT_THAT(violation["directive"].get<std::string>(), testing::StartsWith("script-src"));
  EXPECT_EQ(violation["blocked"], "inline");
  EXPECT_EQ((*recorder_.args_of("inline"))["ran"], false);
}

// Real clicks through the X server, at a link's place in the page.
class XClicker {
 public:
  // Opens a connection of its own to the X server. It is null when that fails, so ok() has to be
  // checked before the other methods are used.
  explicit XClicker(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~XClicker() {
    if (display_) XCloseDisplay(display_);
  }
  // The top-left corner on the screen of the top-level window titled `title`.
  std::optional<std::pair<int, int>> window_origin(const std::string& title) {
    ::Window root = DefaultRootWindow(display_), parent, *children = nullptr;
    // XQueryTree lists the root's direct children. That is enough here because the fixture runs no
    // window manager that would put the window inside a frame of its own.
    unsigned n = 0;
    std::optional<std::pair<int, int>> out;
    if (!XQueryTree(display_, root, &root, &parent, &children, &n)) return out;
    for (unsigned i = 0; i < n && !out; ++i) {
      char* name = nullptr;
      // XFetchName allocates the name, which is freed below whether or not it matches; the loop
      // ends at the first match.
      if (XFetchName(display_, children[i], &name) && name && title == name) {
        int x = 0, y = 0;
        ::Window child;
        // Translates the window's own point 0,0 into root coordinates, which are what the fake
        // pointer motion takes.
        XTranslateCoordinates(display_, children[i], root, 0, 0, &x, &y, &child);
        out = {x, y};
      }
      if (name) XFree(name);
    }
    if (children) XFree(children);
    return out;
  }
  void click(int x, int y) {
    // The pointer has to be over the link before button 1 goes down and up. The flush sends the
    // requests but does not wait for the page to react.
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, 0);
    XTestFakeButtonEvent(display_, 1, True, 0);
    XTestFakeButtonEvent(display_, 1, False, 0);
    XFlush(display_);
  }
  bool ok() const { return display_ != nullptr; }

 private:
  Display* display_;
};

TEST_F(PageBridgeTest, LinksOutsideTheOriginAreRefusedAndABlankTargetGoesToTheOpener) {
  // Each refused link is clicked before the blank one: a view decides its navigations in the order they come, so
  // the opener's address proves that every earlier one has been decided.
  const std::vector<std::string> refused = {"https://example.com/plain", "data:text/html,<p>away</p>",
                                            "file:///etc/hostname", "nuvek://other/index.html"};
  std::string links;
  // Fixed positions make the click points computable: link i covers 10 + 50 * i to 50 + 50 * i
  // from the top, so the four refused links start at 10, 60, 110 and 160, and the blank one at
  // 210.
  for (size_t i = 0; i < refused.size(); ++i)
    links += "<a href=\"" + refused[i] + "\" style=\"position:fixed;left:10px;top:" + std::to_string(10 + 50 * i) +
             "px;width:300px;height:40px;display:block\">link</a>";
  links += "<a target=\"_blank\" href=\"https://example.com/docs?from=nuvek\" style=\"position:fixed;left:10px;top:" +
           std::to_string(10 + 50 * refused.size()) + "px;width:300px;height:40px;display:block\">blank</a>";
  assets::test::FixtureTable table{
      {"/index.html", "text/html",
       std::string(
           R"(<!doctype html><html><head><meta charset="utf-8"><script type="module" crossorigin src="/assets/page.js"></script></head><body style="margin:0">)") +
           links + "</body></html>"},
      {"/assets/page.js", "text/javascript", R"JS(
const token = String(Math.random());
const bridge = window.__NUVEK_BRIDGE__;
await bridge.listen("ping", { kind: "Any" }, () => bridge.invoke("pong", { token }));
await bridge.invoke("ready", { token });
)JS"}};
  // The token is drawn anew whenever page.js runs, so a reloaded page would answer "ping" with
  // another one. The listener for "ping" is registered before "ready" is sent.
  start_recorded(fixture_config(table));
  ASSERT_TRUE(arrived("ready"));
  const auto token = (*recorder_.args_of("ready"))["token"];

  // Every load the view starts from now on would be a navigation that got through.
  auto window = web_window("main");
  ASSERT_TRUE(window);
  std::atomic<int> loads_started{0};
  // Connected on the shell's main thread, where GTK objects have to be used. The counter is atomic
  // because the callback raises it there while the test's thread reads it.
  const gulong watch = on_main([&] {
    return g_signal_connect(window->view(), "load-changed",
                            G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer n) {
                              if (e == WEBKIT_LOAD_STARTED) ++*static_cast<std::atomic<int>*>(n);
                            }),
                            &loads_started);
  });

  XClicker clicker(xvfb_->display());
  ASSERT_TRUE(clicker.ok());
  auto origin = clicker.window_origin("Nuvek");
  ASSERT_TRUE(origin);
  // The loop includes refused.size(), which is the blank link. Click i lands 30 + 50 * i below the
  // window's top, inside its link: 30 lies in 10 to 50 for the first, and 230 in 210 to 250 for
  // the last.
  for (size_t i = 0; i <= refused.size(); ++i)
    clicker.click(origin->first + 50, origin->second + 30 + 50 * static_cast<int>(i));
  ASSERT_TRUE(nuvek::test::eventually([&] { return !opener_->urls().empty(); }, std::chrono::seconds(120)));
  // Exactly one address, with its query intact: the plain https link was refused and not handed to
  // the opener either.
  EXPECT_THAT(opener_->urls(), ElementsAre("https://example.com/docs?from=nuvek"));

  // The page that made the clicks is still the one that answers.
  ASSERT_TRUE(app_->emit("ping", nullptr));
  // The reply shows that the page's script and its listener still run, and the equal token that it
  // is the same load of the page.
  ASSERT_TRUE(arrived("pong"));
  EXPECT_EQ((*recorder_.args_of("pong"))["token"], token);
  // Counts loads that merely began, so a navigation that started and then failed would show up
  // here too.
  EXPECT_EQ(loads_started.load(), 0);
  EXPECT_TRUE(on_main([&] { return window->shows_own_origin(); }));
  // Disconnected on the main thread, as it was connected. The callback's data is the local
  // counter, so the handler must not outlast this function.
  on_main([&] {
    g_signal_handler_disconnect(window->view(), watch);
    return 0;
  });
}

}  // namespace
}  // namespace nuvek::platform::desktop::test
