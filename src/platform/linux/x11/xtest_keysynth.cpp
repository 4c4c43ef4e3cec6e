// Synthetic keys through XTest. Each synthesiser has its own connection; every step is synced with the server,
// so the order of keys holds against other clients' requests (the clipboard's ownership first, then Ctrl+V).
#include "platform/linux/x11/x11_connection_internal.hpp"
#include "platform/linux/x11/x11_desktop.hpp"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <X11/Xatom.h>
#include <fmt/format.h>

#include "log/log.hpp"
#include "strings/utf8.hpp"

namespace nuvek::platform {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKeysynthTarget = "nuvek_core::platform::x11_keysynth";

// Long enough for the application that received the keys to have read the keymap with the spare keys bound.
constexpr auto kSpareKeyGrace = 1000ms;

struct KeyOf {
  KeySym sym;
  unsigned evdev;  // where the key sits on a PC keyboard, for a keymap without the symbol
};

KeyOf key_of(Key key) {
  switch (key) {
    case Key::Control: return {XK_Control_L, 29};
    case Key::Shift: return {XK_Shift_L, 42};
    case Key::Alt: return {XK_Alt_L, 56};
    case Key::Enter: return {XK_Return, 28};
    case Key::Tab: return {XK_Tab, 15};
    case Key::Escape: return {XK_Escape, 1};
    case Key::Backspace: return {XK_BackSpace, 14};
    case Key::V: return {XK_v, 47};
    case Key::Insert: return {XK_Insert, 110};
  }
  return {NoSymbol, 0};
}

// The keysym of a Unicode character, as X11 numbers them.
KeySym keysym_of(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000u | c);
}

// The characters to type; an ill-formed byte is typed as U+FFFD.
std::vector<char32_t> xtest_chars(std::string_view text) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < text.size();) out.push_back(strings::decode_utf8(text, i).value_or(U'\uFFFD'));
  return out;
}

}  // namespace

// The spare keycodes bound to characters the layout lacks. They stay bound while synthesisers type and for a
// grace period after, then a thread of the factory puts them back to no symbol.
struct XTestKeySynthFactory::Shared {
  X11Options options;
  std::shared_ptr<X11Clipboard> clipboard;  // lends its text to PRIMARY for a terminal's paste; may be null
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<KeyCode> spare;  // keycodes without any symbol, found on first need
  bool spare_known = false;
  std::map<KeyCode, KeySym> bound;  // bound now
  std::vector<KeyCode> lru;         // least recently used first
  int active = 0;                   // live synthesisers
  std::chrono::steady_clock::time_point restore_at{};
  bool stop = false;
  std::thread restorer;

  // Binds a spare keycode to `sym` (or finds the one bound already) on `dpy`; 0 when there is none. Keys in
  // `keep` (bound for the text being typed) are never taken for another symbol.
  KeyCode bind(Display* dpy, KeySym sym, const std::vector<KeyCode>& keep) {
    std::lock_guard lock(mutex);
    for (auto& [code, s] : bound) {
      if (s == sym) {
        touch(code);
        return code;
      }
    }
    if (!spare_known) {
      int min_code = 0, max_code = 0, per = 0;
      XDisplayKeycodes(dpy, &min_code, &max_code);
      KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
      if (map) {
        for (int code = min_code; code <= max_code; ++code) {
          bool empty = true;
          for (int k = 0; k < per; ++k)
            if (map[(code - min_code) * per + k] != NoSymbol) empty = false;
          if (empty) spare.push_back(static_cast<KeyCode>(code));
        }
        XFree(map);
      }
      spare_known = true;
    }
    KeyCode code = 0;
    for (KeyCode c : spare)
      if (!bound.contains(c)) {
        code = c;
        break;
      }
    if (code == 0) {
      // Every spare key is bound: the one unused longest takes the new symbol, unless this text needs it.
      for (KeyCode c : lru)
        if (std::find(keep.begin(), keep.end(), c) == keep.end()) {
          code = c;
          break;
        }
      if (code == 0) return 0;
    }
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(dpy, code, 2, syms, 1);
    XSync(dpy, False);
    bound[code] = sym;
    touch(code);
    return code;
  }

  void touch(KeyCode code) {
    std::erase(lru, code);
    lru.push_back(code);
  }

  // With `when_idle`, nothing happens while a synthesiser is typing (it may be using the bound keys).
  void restore_now(bool when_idle = false) {
    std::map<KeyCode, KeySym> todo;
    {
      std::lock_guard lock(mutex);
      if (when_idle && active > 0) return;
      todo.swap(bound);
      lru.clear();
    }
    if (todo.empty()) return;
    auto dpy = x11::open_display(options.display);
    if (!dpy) return;
    for (auto& [code, sym] : todo) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(*dpy, code, 2, none, 1);
    }
    XSync(*dpy, False);
    x11::take_error();
    x11::close_display(*dpy);
  }

  void restore_loop() {
    pthread_setname_np(pthread_self(), "nuvek-keymap");
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return stop || (!bound.empty() && active == 0); });
      if (stop) return;
      const auto at = restore_at;
      if (cv.wait_until(lock, at, [&] { return stop || active > 0 || restore_at != at; })) continue;
      lock.unlock();
      restore_now(true);
      lock.lock();
    }
  }
};

namespace {

class XTestKeySynth final : public KeySynth {
 public:
  XTestKeySynth(Display* dpy, std::shared_ptr<XTestKeySynthFactory::Shared> shared)
      : dpy_(dpy), shared_(std::move(shared)) {}
  ~XTestKeySynth() override {
    // Nothing stays pressed when the synthesiser goes.
    for (KeyCode code : down_) XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    XSync(dpy_, False);
    x11::close_display(dpy_);
    std::lock_guard lock(shared_->mutex);
    --shared_->active;
    shared_->restore_at = std::chrono::steady_clock::now() + kSpareKeyGrace;
    shared_->cv.notify_all();
  }

  std::expected<void, std::string> press(Key key) override {
    auto code = keycode(key);
    if (!code) return std::unexpected(code.error());
    return send(*code, true, key_name(key));
  }
  std::expected<void, std::string> release(Key key) override {
    auto code = keycode(key);
    if (!code) return std::unexpected(code.error());
    return send(*code, false, key_name(key));
  }
  std::expected<void, std::string> click(Key key) override {
    auto code = keycode(key);
    if (!code) return std::unexpected(code.error());
    return tap(*code, key_name(key));
  }

  std::vector<Key> prepare_paste() override {
    ::Window window = None;
    const auto focused = focused_class(&window);
    if (!focused || !is_terminal_window_class(focused->first, focused->second)) return {Key::Control, Key::V};
    // Shift+Insert reads PRIMARY in some terminals and CLIPBOARD in others: both hold the text, PRIMARY until the
    // terminal has read one of them.
    if (!shared_->clipboard || !shared_->clipboard->lend_to_primary(window)) {
      log::debug(kKeysynthTarget, "paste into a terminal ({}) with Ctrl+V: the text could not be put on PRIMARY",
                 focused->second);
      return {Key::Control, Key::V};
    }
    log::debug(kKeysynthTarget, "paste into a terminal ({}) with Shift+Insert", focused->second);
    return {Key::Shift, Key::Insert};
  }

  std::expected<void, std::string> type_text(std::string_view text) override {
    auto chars = xtest_chars(text);
    load_layout();
    // Every key of the text first: the characters the layout lacks get their spare keys bound before the first
    // keystroke, so the application reads one keymap with all of them.
    struct Stroke {
      KeyCode code;
      bool shifted;
    };
    std::vector<Stroke> strokes;
    std::unordered_map<KeySym, KeyCode> spare_of;
    std::vector<KeyCode> keep;
    for (size_t i = 0; i < chars.size(); ++i) {
      char32_t c = chars[i];
      KeySym sym;
      if (c == U'\r' || c == U'\n') {
        // A line end written as CR LF is one Enter.
        if (c == U'\r' && i + 1 < chars.size() && chars[i + 1] == U'\n') ++i;
        sym = XK_Return;
      } else if (c == U'\t') {
        sym = XK_Tab;
      } else if (c < 0x20 || c == 0x7F) {
        continue;  // other control characters have no key to type
      } else {
        sym = keysym_of(c);
      }
      if (auto it = layout_.find(sym); it != layout_.end()) {
        strokes.push_back({it->second.first, it->second.second});
        continue;
      }
      auto& code = spare_of[sym];
      if (code == 0) {
        code = shared_->bind(dpy_, sym, keep);
        if (code == 0)
          return std::unexpected(std::string("too many characters the layout lacks: no spare key left to type them"));
        keep.push_back(code);
      }
      strokes.push_back({code, false});
    }
    const KeyCode shift = XKeysymToKeycode(dpy_, XK_Shift_L);
    for (const auto& s : strokes) {
      const bool shifted = s.shifted && shift != 0;
      if (shifted) {
        if (auto r = send(shift, true, "Shift"); !r) return r;
      }
      auto r = tap(s.code, "a character");
      if (shifted) {
        auto up = send(shift, false, "Shift");
        if (r) r = up;
      }
      if (!r) return r;
    }
    return {};
  }

 private:
  std::expected<KeyCode, std::string> keycode(Key key) {
    auto k = key_of(key);
    KeyCode code = XKeysymToKeycode(dpy_, k.sym);
    // A layout without the symbol (V in a Cyrillic-only layout) still has the key where it sits.
    if (code == 0) code = static_cast<KeyCode>(k.evdev + 8);
    return code;
  }

  std::expected<void, std::string> send(KeyCode code, bool down, std::string_view what) {
    if (!XTestFakeKeyEvent(dpy_, code, down ? True : False, CurrentTime))
      return std::unexpected(fmt::format("XTest refused the {} of {}", down ? "press" : "release", what));
    if (auto err = x11::sync_error(dpy_, down ? "key press" : "key release"); !err.empty()) return std::unexpected(err);
    if (down) {
      if (std::find(down_.begin(), down_.end(), code) == down_.end()) down_.push_back(code);
    } else {
      std::erase(down_, code);
    }
    return {};
  }

  // A press and its release in one round trip, which the server handles together: a synthesiser held up between
  // two round trips (a machine busy transcribing) would leave the key down past the autorepeat delay, and the
  // application would get the character, or the paste, again and again.
  std::expected<void, std::string> tap(KeyCode code, std::string_view what) {
    if (!XTestFakeKeyEvent(dpy_, code, True, CurrentTime))
      return std::unexpected(fmt::format("XTest refused the press of {}", what));
    const bool released = XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    auto err = x11::sync_error(dpy_, "key click");
    if (released && err.empty()) {
      std::erase(down_, code);
      return {};
    }
    // The press may have gone through: the key counts as down (a release of a key that is up does nothing).
    if (std::find(down_.begin(), down_.end(), code) == down_.end()) down_.push_back(code);
    if (!released) return std::unexpected(fmt::format("XTest refused the release of {}", what));
    return std::unexpected(err);
  }

  // The WM_CLASS (instance, class) of the window with the input focus: the focus window or the nearest of its
  // ancestors that has one; the window manager's active window when the focus follows the pointer or is nowhere.
  // `window` is set to the focus window found (0 when none).
  std::optional<std::pair<std::string, std::string>> focused_class(::Window* window = nullptr) {
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    const ::Window root = DefaultRootWindow(dpy_);
    if (focus == None || focus == PointerRoot || focus == root) focus = active_window(root);
    if (window) *window = focus == PointerRoot ? None : focus;
    std::optional<std::pair<std::string, std::string>> found;
    for (::Window w = focus; w != None && w != root && !found;) {
      XClassHint hint{};
      if (XGetClassHint(dpy_, w, &hint)) {
        found.emplace(hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "");
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        break;
      }
      ::Window parent = None, r = None, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(dpy_, w, &r, &parent, &children, &count)) break;
      if (children) XFree(children);
      w = parent;
    }
    // A window that went away meanwhile only leaves an error for this connection.
    x11::take_error();
    return found;
  }

  ::Window active_window(::Window root) {
    const Atom net_active = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ::Window out = None;
    if (XGetWindowProperty(dpy_, root, net_active, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
      if (type == XA_WINDOW && format == 32 && count == 1)
        out = static_cast<::Window>(*reinterpret_cast<unsigned long*>(data));
      XFree(data);
    }
    return out;
  }

  // The symbols of the active group's first two levels (the second with Shift).
  void load_layout() {
    layout_.clear();
    XkbStateRec state{};
    XkbGetState(dpy_, XkbUseCoreKbd, &state);
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(dpy_, &min_code, &max_code);
    std::lock_guard lock(shared_->mutex);
    for (int level = 1; level >= 0; --level) {
      for (int code = max_code; code >= min_code; --code) {
        if (shared_->bound.contains(static_cast<KeyCode>(code))) continue;
        KeySym s = XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(code), state.group, level);
        if (s != NoSymbol) layout_[s] = {static_cast<KeyCode>(code), level == 1};
      }
    }
  }

  Display* dpy_;
  std::shared_ptr<XTestKeySynthFactory::Shared> shared_;
  std::vector<KeyCode> down_;
  std::unordered_map<KeySym, std::pair<KeyCode, bool>> layout_;
};

}  // namespace

XTestKeySynthFactory::XTestKeySynthFactory(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

std::expected<std::shared_ptr<XTestKeySynthFactory>, std::string> XTestKeySynthFactory::open(
    X11Options options, std::shared_ptr<X11Clipboard> clipboard) {
  auto dpy = x11::open_display(options.display);
  if (!dpy) return std::unexpected(dpy.error());
  int event_base, error_base, major, minor;
  bool has = XTestQueryExtension(*dpy, &event_base, &error_base, &major, &minor);
  x11::close_display(*dpy);
  if (!has) return std::unexpected(std::string("the X server has no XTest extension"));
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  shared->clipboard = std::move(clipboard);
  Shared* raw = shared.get();
  shared->restorer = std::thread([raw] { raw->restore_loop(); });
  return std::shared_ptr<XTestKeySynthFactory>(new XTestKeySynthFactory(std::move(shared)));
}

XTestKeySynthFactory::~XTestKeySynthFactory() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->cv.notify_all();
  if (shared_->restorer.joinable()) shared_->restorer.join();
  shared_->restore_now();
}

void XTestKeySynthFactory::restore_keymap() { shared_->restore_now(); }

std::expected<std::unique_ptr<KeySynth>, std::string> XTestKeySynthFactory::create() {
  auto dpy = x11::open_display(shared_->options.display);
  if (!dpy) return std::unexpected(dpy.error());
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->active;
  }
  return std::make_unique<XTestKeySynth>(*dpy, shared_);
}

}  // namespace nuvek::platform
