// The focused application of the X11 tests (see the header). Xlib stays in this file, which is compiled on its
// own: its macros (None, Bool, Status) would clash with the code under test.
#include "support/x11_test_client.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace nuvek::test {

namespace {
// What a lost connection reports, and the test's own connections by name (any other belongs to the code under
// test). One mutex for both: the handler runs on whichever thread lost its connection, also while the test
// thread tears its server down.
std::mutex& lost_connection_mutex() {
  // The handler and `named` may run on different threads. A local static is built on first use, so
  // the mutex exists however early a connection is opened.
  static std::mutex m;
  return m;
}
std::function<std::string()>& lost_connection_report() {
  // Empty until a test sets it, and empty again once the tear-down hands in an empty function; the
  // handler words its message by that.
  static std::function<std::string()> report;
  return report;
}
bool& tolerate_lost_under_test() {
  static bool tolerate = false;
  return tolerate;
}
std::map<Display*, std::string>& named_connections() {
  // Keyed by the connection's address, which a later XOpenDisplay may get again, so an entry must
  // not outlive its connection.
  static std::map<Display*, std::string> names;
  return names;
}
// Passes a null display straight through, so that callers can wrap XOpenDisplay and check the
// result once.
Display* named(Display* dpy, std::string name) {
  if (!dpy) return dpy;
  std::lock_guard lock(lost_connection_mutex());
  named_connections()[dpy] = std::move(name);
  return dpy;
}
void close_named(Display* dpy) {
  {
    // The lock ends before XCloseDisplay: closing talks to the server and may find the connection
    // lost, and the handler then takes this same mutex, which would deadlock if it were still
    // held.
    std::lock_guard lock(lost_connection_mutex());
    named_connections().erase(dpy);
  }
  XCloseDisplay(dpy);
}
}  // namespace

// Storing the report needs the mutex that the handler keeps while it reports. A tear-down that
// passes an empty function first therefore cannot pull the server object from under a running
// report. The handler itself is set for the whole process, for each connection in it.
void report_lost_x_connections(std::function<std::string()> server_output) {
  std::lock_guard lock(lost_connection_mutex());
  lost_connection_report() = std::move(server_output);
  XSetIOErrorHandler(+[](Display* dpy) -> int {
    // Read first, since locking and the calls below may change errno.
    const int error = errno;
    // Held until the process ends: the report may read a server object that the tear-down would destroy.
    std::lock_guard lock(lost_connection_mutex());
    auto it = named_connections().find(dpy);
    // Only a connection without a name is let through. One of the test's own still ends the
    // process, also while tolerance is on.
    if (it == named_connections().end() && tolerate_lost_under_test()) return 0;
    const std::string owner = it != named_connections().end() ? it->second : "the code under test";
    // Linux keeps thread names to 16 bytes with the terminator, so the buffer is ample; the "?"
    // stays if the name cannot be read.
    char thread[32] = "?";
    pthread_getname_np(pthread_self(), thread, sizeof thread);
    // On Linux the main thread's id equals the process id; another thread's differs.
    const std::string where = gettid() == getpid()
                                  ? std::string("the main thread")
                                  : "thread \"" + std::string(thread) + "\" " + std::to_string(gettid());
    // Without a report the tear-down has begun: the server was stopped under a connection still in use.
    const std::string wrote =
        lost_connection_report()
            ? "the server wrote:\n" + lost_connection_report()()
            : std::string("the test had ended and was stopping the server: the connection outlived it");
    std::fprintf(stderr, "X connection to %s lost (%s's connection %p, on %s, errno %d: %s); %s\n", DisplayString(dpy),
                 owner.c_str(), static_cast<void*>(dpy), where.c_str(), error, std::strerror(error), wrote.c_str());
    // _Exit flushes no stdio buffers, so the message is pushed out before it.
    std::fflush(stderr);
    // As Xlib's own handler ends the process, but without running destructors under threads that still use X.
    std::_Exit(1);
  });
}

void tolerate_lost_x_connections_under_test(bool tolerate) {
  std::lock_guard lock(lost_connection_mutex());
  tolerate_lost_under_test() = tolerate;
}

// A window with the keyboard focus and a thread that reads its events. Once the thread runs, the
// connection, the input context and the INCR state are its own; the test's thread reads only what
// `mutex_` guards and waits on `cv_`. A key goes from `handle` into `text_` or `keys_`, while
// ctrl+V starts a selection request whose answer comes back as later events and reaches `text_`
// through `take`.
struct X11TestClient::Impl {
  explicit Impl(const std::string& display) {
    // The input method turns keys into UTF-8 only in a UTF-8 locale.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    // Keeps a desktop's input method server out of the way, so keys are looked up within this
    // process. It has to precede XOpenIM, which reads the modifiers.
    XSetLocaleModifiers("@im=none");
    dpy_ = named(XOpenDisplay(display.c_str()), "the test client");
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 400, 300, 0, 0, 0);
    // Selected before the window is mapped: the wait below needs MapNotify, which
    // StructureNotifyMask brings, and INCR pastes need the property changes.
    XSelectInput(dpy_, win_,
                 KeyPressMask | KeyReleaseMask | PropertyChangeMask | StructureNotifyMask | FocusChangeMask);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    prop_ = XInternAtom(dpy_, "TEST_CLIENT_PASTE", False);
    im_ = XOpenIM(dpy_, nullptr, nullptr, nullptr);
    // Without an input context `ic_` stays null and ok() is false, even though the display opened.
    if (im_)
      ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, win_, XNFocusWindow,
                      win_, nullptr);
    XMapWindow(dpy_, win_);
    // The server refuses the focus to a window that is not viewable, so the map has to be
    // confirmed first. Events that come before MapNotify are dropped here.
    for (;;) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MapNotify) break;
    }
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    // The round trip makes the server handle the focus request before the constructor returns, so
    // keys sent next from another connection find this window.
    XSync(dpy_, False);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, when every field the loop uses is set. From here on the constructor's thread
    // leaves the connection alone.
    thread_ = std::thread([this] { loop(); });
  }
  ~Impl() {
    // Without a display the constructor returned before it made the eventfd and the thread, so
    // there is nothing to join or close.
    if (!dpy_) return;
    uint64_t one = 1;
    // The loop sleeps in poll without a timeout; this makes `wake_` readable and ends it.
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    // Joined before anything is freed, because the loop uses the input context and the connection
    // without a lock. Then the context goes before its input method, and both before the display.
    thread_.join();
    ::close(wake_);
    if (ic_) XDestroyIC(ic_);
    if (im_) XCloseIM(im_);
    close_named(dpy_);
  }
  bool ok() const { return dpy_ != nullptr && ic_ != nullptr; }

  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // "Return", "ctrl+Return" and "Tab", in the order they came.
  std::vector<std::string> keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  std::vector<unsigned> keycodes() const {
    std::lock_guard lock(mutex_);
    return keycodes_;
  }
  // Counts over the client's whole life: clear() leaves it, so a test that clears in between
  // compares with an earlier count.
  int failed_pastes() const {
    std::lock_guard lock(mutex_);
    return failed_pastes_;
  }
  bool wait(const X11TestClient::Pred& pred, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // `pred` is tried at once and again after each notify, with `mutex_` held. It must look only
    // at its arguments: calling text() or keys() from it would lock the same mutex twice.
    return cv_.wait_for(lock, limit, [&] { return pred(text_, keys_); });
  }
  // A paste still under way is not dropped: its text is collected by the loop thread and is added
  // after the clear.
  void clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
    keys_.clear();
    keycodes_.clear();
  }

  void loop() {
    const int xfd = ConnectionNumber(dpy_);
    for (;;) {
      // Drained before each poll, since Xlib may already have read events from the socket into its
      // own queue, where poll does not see them. XPending also sends the requests still buffered.
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        // The input method sees each event first; one that it used up, such as part of a composed
        // character, must not be counted as a key too.
        if (XFilterEvent(&ev, None)) continue;
        handle(ev);
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(fds, 2, -1);
      // The eventfd is written only by the destructor, so anything on it means stop.
      if (fds[1].revents) return;
    }
  }

  void handle(XEvent& ev) {
    switch (ev.type) {
      // Xlib caches the keyboard map. Without the refresh, a keycode given a new symbol while the
      // test runs would still be looked up as its old one.
      case MappingNotify: XRefreshKeyboardMapping(&ev.xmapping); break;
      case KeyPress: {
        char buf[64];
        KeySym sym = 0;
        Status status = 0;
        // `status` tells which results are valid. When the text does not fit, `n` is the size
        // needed and not a length in `buf`; the status check below keeps such a result out of
        // `text_`.
        int n = Xutf8LookupString(ic_, &ev.xkey, buf, sizeof buf, &sym, &status);
        std::lock_guard lock(mutex_);
        // Recorded for each press that gets here, also for one that yields no text, such as a
        // modifier.
        keycodes_.push_back(ev.xkey.keycode);
        const bool ctrl = ev.xkey.state & ControlMask;
        // XK_V covers shift or caps lock. The paste is only asked for here; its text arrives with
        // SelectionNotify, so a test has to wait for it.
        if (ctrl && (sym == XK_v || sym == XK_V)) {
          // A value left from an earlier paste must not be taken for this one's.
          XDeleteProperty(dpy_, win_, prop_);
          XConvertSelection(dpy_, clipboard_, utf8_, prop_, win_, ev.xkey.time);
        } else if (sym == XK_Return) {
          keys_.push_back(ctrl ? "ctrl+Return" : "Return");
        } else if (sym == XK_Tab) {
          keys_.push_back("Tab");
        } else if (!ctrl && n > 0 && (status == XLookupChars || status == XLookupBoth)) {
          // With ctrl held the lookup may give control characters (ctrl+C gives byte 3), which an
          // application would not insert as text.
          text_.append(buf, static_cast<size_t>(n));
        }
        cv_.notify_all();
        break;
      }
      case SelectionNotify:
        // No property means that the owner refused the conversion or that the selection has no
        // owner.
        if (ev.xselection.property == None) {
          std::lock_guard lock(mutex_);
          ++failed_pastes_;
          cv_.notify_all();
        } else {
          // Called without the lock, since `take` locks the mutex itself.
          take(false);
        }
        break;
      case PropertyNotify:
        // Deleting the property raises this event too, with the other state, and a plain paste
        // raises it before its SelectionNotify. Only a new value during an INCR transfer is a
        // step.
        if (incr_active_ && ev.xproperty.atom == prop_ && ev.xproperty.state == PropertyNewValue) take(true);
        break;
      default: break;
    }
  }

  // Reads the pasted property (deleting it, which also asks an INCR owner for its next step).
  void take(bool step) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so this asks for the whole property in one read. The server
    // deletes a property only when it was read to its end.
    if (XGetWindowProperty(dpy_, win_, prop_, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success)
      return;
    std::string bytes;
    if (data) {
      bytes.assign(reinterpret_cast<char*>(data), count * (format / 8));
      XFree(data);
    }
    XFlush(dpy_);
    // The first property of an INCR transfer holds a size hint and no text. Its deletion, done by
    // the read above, tells the owner to send the first step.
    if (!step && type == incr_) {
      incr_active_ = true;
      incoming_.clear();
      return;
    }
    if (step) {
      // A step without bytes ends the transfer. Steps "ab", "cd" and "" add "abcd" to `text_` in
      // one go, so a waiting test does not see half a paste.
      if (!bytes.empty()) {
        incoming_ += bytes;
        return;
      }
      incr_active_ = false;
      bytes = std::move(incoming_);
    }
    std::lock_guard lock(mutex_);
    text_ += bytes;
    cv_.notify_all();
  }

  Display* dpy_ = nullptr;
  Window win_ = 0;
  XIM im_ = nullptr;
  XIC ic_ = nullptr;
  Atom clipboard_ = 0, utf8_ = 0, incr_ = 0, prop_ = 0;
  int wake_ = -1;
  std::thread thread_;
  // This and `incoming_` belong to the loop thread and need no lock.
  bool incr_active_ = false;
  std::string incoming_;
  // Guards `text_`, `keys_`, `keycodes_` and `failed_pastes_`.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::string text_;
  std::vector<std::string> keys_;
  std::vector<unsigned> keycodes_;
  int failed_pastes_ = 0;
};

X11TestClient::X11TestClient(const std::string& display) : impl_(std::make_unique<Impl>(display)) {}
// Defined here because the unique_ptr can delete Impl only where the type is complete.
X11TestClient::~X11TestClient() = default;
bool X11TestClient::ok() const { return impl_->ok(); }
std::string X11TestClient::text() const { return impl_->text(); }
std::vector<std::string> X11TestClient::keys() const { return impl_->keys(); }
std::vector<unsigned> X11TestClient::keycodes() const { return impl_->keycodes(); }
int X11TestClient::failed_pastes() const { return impl_->failed_pastes(); }
bool X11TestClient::wait(const Pred& pred, std::chrono::milliseconds limit) const { return impl_->wait(pred, limit); }
void X11TestClient::clear() { impl_->clear(); }

struct X11Probe::Impl {
  Display* dpy = nullptr;
};

// A second connection with no thread and no window. The methods below use it without a check, so
// ok() has to be true before they are called.
X11Probe::X11Probe(const std::string& display) : impl_(std::make_unique<Impl>()) {
  impl_->dpy = named(XOpenDisplay(display.c_str()), "the probe");
}
X11Probe::~X11Probe() {
  if (impl_->dpy) close_named(impl_->dpy);
}
bool X11Probe::ok() const { return impl_->dpy != nullptr; }
bool X11Probe::key_down(unsigned evdev) {
  XSync(impl_->dpy, False);
  char keys[32];
  XQueryKeymap(impl_->dpy, keys);
  // X keycodes are the evdev codes plus 8, and the map has one bit for each. Evdev 30 is keycode
  // 38: byte 4, bit 6.
  const unsigned code = evdev + 8;
  return keys[code / 8] & (1 << (code % 8));
}
void X11Probe::fake_key(unsigned evdev, bool down, unsigned long delay_ms) {
  // The server applies the delay, not this thread. The flush only sends the request, so the call
  // may return before the key has taken effect.
  XTestFakeKeyEvent(impl_->dpy, evdev + 8, down ? True : False, delay_ms);
  XFlush(impl_->dpy);
}
int X11Probe::empty_keycodes() {
  int min_code, max_code, per;
  XDisplayKeycodes(impl_->dpy, &min_code, &max_code);
  KeySym* map = XGetKeyboardMapping(impl_->dpy, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
  int empty = 0;
  // The map has one row of `per` symbols for each keycode. With a lowest keycode of 8 and 7
  // symbols a row, keycode 10 is row 2, entries 14 to 20. A keycode counts as empty only when its
  // whole row is NoSymbol.
  for (int c = 0; c <= max_code - min_code; ++c) {
    bool none = true;
    for (int k = 0; k < per; ++k) none = none && map[c * per + k] == NoSymbol;
    empty += none;
  }
  XFree(map);
  return empty;
}

bool X11Probe::selection_owned(const std::string& selection) {
  return XGetSelectionOwner(impl_->dpy, XInternAtom(impl_->dpy, selection.c_str(), False)) != None;
}

bool X11Probe::kill_selection_owner(const std::string& selection) {
  ::Window owner = XGetSelectionOwner(impl_->dpy, XInternAtom(impl_->dpy, selection.c_str(), False));
  if (owner == None) return false;
  // Closes the whole connection of the client that made the window, as if it had crashed, and not
  // just the window. The XSync after it lets the server finish that before the caller looks on.
  XKillClient(impl_->dpy, owner);
  XSync(impl_->dpy, False);
  return true;
}

std::string X11Probe::focused_class() {
  Display* d = impl_->dpy;
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  const ::Window root = DefaultRootWindow(d);
  // The focus is often on an inner window without a class, so the search climbs to the nearest
  // ancestor that has one. PointerRoot is a mode and not a window, and asking about it would be an
  // X error; at the root the result is empty.
  for (::Window w = focus; w != None && w != PointerRoot && w != root;) {
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
      // Either name may be null. Both strings are the caller's to free.
      std::string out = hint.res_class ? hint.res_class : "";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      return out;
    }
    ::Window parent = None, r = None, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) break;
    if (children) XFree(children);
    w = parent;
  }
  return {};
}

std::vector<std::string> X11Probe::window_titles() {
  Display* d = impl_->dpy;
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  std::vector<std::string> titles;
  auto title_of = [&](::Window w) -> std::optional<std::string> {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> out;
    // A property of another type also returns Success, but without its data, so the type is
    // checked too. The length is 4096 units of four bytes, which cuts a title at 16384 bytes.
    if (XGetWindowProperty(d, w, net_name, 0, 4096, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data && type == utf8)
      out.emplace(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    if (out) return out;
    // Older clients set only WM_NAME, which XFetchName reads.
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) out.emplace(name);
    if (name) XFree(name);
    return out;
  };
  // The root's children are the clients themselves, or the frames a window manager put around them.
  ::Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return titles;
  for (unsigned i = 0; i < n; ++i) {
    // A top-level window with a title is taken as it is and its children are skipped. Without one
    // it may be a frame, so its direct children are asked, one level down and no deeper.
    if (auto t = title_of(children[i])) {
      titles.push_back(*t);
      continue;
    }
    ::Window r, p, *inner = nullptr;
    unsigned m = 0;
    if (!XQueryTree(d, children[i], &r, &p, &inner, &m)) continue;
    for (unsigned k = 0; k < m; ++k)
      if (auto t = title_of(inner[k])) titles.push_back(*t);
    if (inner) XFree(inner);
  }
  if (children) XFree(children);
  return titles;
}

// Stands in for a desktop's clipboard manager. A client that asks it to save makes `handle` keep
// the request in `pending` and ask the clipboard's owner for the text, alone or through MULTIPLE.
// The owner's answer ends in `taken_for_pending`, and `finish` takes the clipboard over and
// replies, at once or after answer(). All X calls after the constructor are made on `thread` until
// it is joined; the test's side sets flags under `mutex` and writes to `wake`.
struct X11TestClipboardManager::Impl {
  X11TestClipboardManagerOptions options;
  Display* dpy = nullptr;
  Window win = 0;
  Atom manager = 0, clipboard = 0, save_targets = 0, utf8 = 0, prop = 0, multiple = 0, atom_pair = 0, incr = 0,
       multiple_prop = 0;
  int wake = -1;
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  bool stopping = false;                                // under `mutex`
  bool answer_now = false;                              // under `mutex`
  std::string saved;                                    // under `mutex`
  bool held = false;                                    // under `mutex`
  std::map<std::string, std::optional<Stored>> stored;  // under `mutex`
  std::vector<std::string> listed;                      // under `mutex`
  // This and the fields below are used by the loop thread alone, hence without the lock.
  std::string text;                                     // what it serves once it owns the clipboard
  std::optional<XSelectionRequestEvent> pending;
  std::string taken;  // the text taken for the pending request, until it is answered
  // Tells an empty text that was taken from no text at all; `taken` is empty in both cases.
  bool took = false;

  void loop() {
    const int xfd = ConnectionNumber(dpy);
    for (;;) {
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        handle(ev);
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake, POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) {
        uint64_t count;
        // Reading sets the eventfd back to zero; otherwise each later poll would return at once.
        [[maybe_unused]] auto n = ::read(wake, &count, sizeof count);
        bool go;
        {
          std::lock_guard lock(mutex);
          if (stopping) return;
          // The flag is used up even when no request is pending, so an early answer() is not kept
          // for a later request. Tests call wait_held() first.
          go = std::exchange(answer_now, false);
        }
        // Outside the locked block, since `finish` locks the mutex itself.
        if (go && pending) finish();
      }
    }
  }

  std::string name_of(Atom a) {
    if (a == None) return "None";
    char* name = XGetAtomName(dpy, a);
    std::string out(name ? name : "");
    if (name) XFree(name);
    return out;
  }

  void reply(const XSelectionRequestEvent& req, Atom property) {
    XEvent r{};
    r.xselection.type = SelectionNotify;
    r.xselection.requestor = req.requestor;
    r.xselection.selection = req.selection;
    r.xselection.target = req.target;
    // The requestor recognises its answer by the echoed fields; None as the property means
    // refused.
    r.xselection.property = property;
    r.xselection.time = req.time;
    XSendEvent(dpy, req.requestor, False, NoEventMask, &r);
    XFlush(dpy);
  }

  // The next PropertyNotify of `property` on our window with `state`, waiting up to ten seconds; other events
  // stay queued.
  bool wait_property(Atom property, int state) {
    struct Want {
      Window win;
      Atom property;
      int state;
    } want{win, property, state};
    // Xlib takes a plain function pointer, so the lambda captures nothing and gets what it looks
    // for through `arg`.
    auto match = [](Display*, XEvent* e, XPointer arg) -> Bool {
      const auto* w = reinterpret_cast<const Want*>(arg);
      return e->type == PropertyNotify && e->xproperty.window == w->win && e->xproperty.atom == w->property &&
             e->xproperty.state == w->state;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      XEvent ev;
      if (XCheckIfEvent(dpy, &ev, match, reinterpret_cast<XPointer>(&want))) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // Short sleeps, so that the deadline is looked at even when nothing arrives. The loop thread
      // handles no other request meanwhile.
      pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
      ::poll(&fd, 1, 50);
    }
  }

  // Reads and deletes a property of our window; an INCR transfer is followed to its end.
  std::optional<Stored> take(Atom property) {
    auto read = [&](Atom& type, std::string& bytes) {
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy, win, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &count, &after,
                             &data) != Success)
        return false;
      if (data) {
        // Xlib hands out 32-bit items as longs: three atoms take 24 bytes where a long has eight.
        bytes.assign(reinterpret_cast<char*>(data), count * (format == 32 ? sizeof(long) : format / 8));
        XFree(data);
      }
      return true;
    };
    Atom type = None;
    std::string bytes;
    if (!read(type, bytes)) return std::nullopt;
    if (type != incr) return Stored{name_of(type), std::move(bytes)};
    std::string all;
    // Each read deletes the property, which asks the owner for the next step; an empty step ends
    // the transfer. `type` is overwritten by each read, so the result carries the type of that
    // last step.
    for (;;) {
      if (!wait_property(property, PropertyNewValue)) return std::nullopt;
      std::string step;
      if (!read(type, step)) return std::nullopt;
      if (step.empty()) return Stored{name_of(type), std::move(all)};
      all += step;
    }
  }

  // Takes the clipboard over with what was taken and answers the pending request; nothing taken answers None.
  void finish() {
    // The clipboard is taken over before the reply, because the client may quit as soon as it is
    // answered and the text would be gone with it. `text` is set before that, ready for the first
    // reader.
    if (took) {
      text = taken;
      XSetSelectionOwner(dpy, clipboard, win, pending->time);
    }
    reply(*pending, took ? pending->property : None);
    pending.reset();
    std::lock_guard lock(mutex);
    saved = taken;
    held = false;
    cv.notify_all();
  }

  // The text was taken (or not): answered now, or when the test lets the answer go.
  void taken_for_pending(std::optional<std::string> got) {
    took = got.has_value();
    taken = got.value_or("");
    // While the answer is held, `pending` stays set and the loop goes on handling events until
    // answer() wakes it.
    if (!options.hold_answer) return finish();
    std::lock_guard lock(mutex);
    held = true;
    cv.notify_all();
  }

  void ask_through_multiple(const std::vector<Atom>& listed_atoms) {
    std::vector<Atom> pairs;
    std::vector<Atom> wanted = listed_atoms;
    for (const auto& name : options.extra_targets) wanted.push_back(XInternAtom(dpy, name.c_str(), False));
    // MULTIPLE wants pairs of a target and the property for its data. Two listed targets and one
    // extra make six atoms, with the properties numbered 0 to 2, so that no answer overwrites
    // another.
    for (size_t i = 0; i < wanted.size(); ++i) {
      pairs.push_back(wanted[i]);
      pairs.push_back(XInternAtom(dpy, ("TEST_MANAGER_PAIR_" + std::to_string(i)).c_str(), False));
    }
    // Items of format 32 are passed as longs, which is what an Atom is in memory, so the vector
    // goes in unchanged.
    XChangeProperty(dpy, win, multiple_prop, atom_pair, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    XConvertSelection(dpy, clipboard, multiple, multiple_prop, win, pending->time);
    XFlush(dpy);
  }

  void multiple_answered(const XSelectionEvent& ev) {
    std::map<std::string, std::optional<Stored>> got;
    std::optional<std::string> text_got;
    if (ev.property != None) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      std::vector<Atom> pairs;
      if (XGetWindowProperty(dpy, win, multiple_prop, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &count,
                             &after, &data) == Success &&
          data) {
        pairs.assign(reinterpret_cast<const Atom*>(data), reinterpret_cast<const Atom*>(data) + count);
        XFree(data);
      }
      for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        // Makes the entry even for a refused target, which then stays without a value; a test can
        // tell it from one that was not asked for.
        auto& slot = got[name_of(pairs[i])];
        // The owner puts None in place of the property of a target it could not convert.
        if (pairs[i + 1] != None) slot = take(pairs[i + 1]);
        if (pairs[i] == utf8 && slot) text_got = slot->data;
      }
    }
    {
      // Published before the request moves on, so a test woken by wait_held() or wait_saved()
      // already finds it.
      std::lock_guard lock(mutex);
      stored = std::move(got);
    }
    taken_for_pending(std::move(text_got));
  }

  void handle(const XEvent& ev) {
    if (ev.type == SelectionRequest) {
      const auto& req = ev.xselectionrequest;
      if (req.selection == manager && req.target == save_targets) {
        // There is room for one request at a time; a second is refused at once and leaves the
        // first as it was.
        if (pending) return reply(req, None);
        // The requestor lists what is worth saving in the request's property.
        std::vector<std::string> names;
        std::vector<Atom> listed_atoms;
        bool has_text = false;
        Atom type;
        int format;
        unsigned long count = 0, after;
        unsigned char* data = nullptr;
        // Read without deleting, since the property is on the requestor's window and is the
        // requestor's own.
        if (req.property != None &&
            XGetWindowProperty(dpy, req.requestor, req.property, 0, 1024, False, XA_ATOM, &type, &format, &count,
                               &after, &data) == Success &&
            data) {
          const auto* atoms = reinterpret_cast<const Atom*>(data);
          for (unsigned long i = 0; i < count; ++i) {
            names.push_back(name_of(atoms[i]));
            listed_atoms.push_back(atoms[i]);
            has_text = has_text || atoms[i] == utf8;
          }
          XFree(data);
        }
        {
          std::lock_guard lock(mutex);
          listed = names;
        }
        pending = req;
        // MULTIPLE asks for the listed targets whether text is among them or not; the direct way
        // below needs UTF8_STRING in the list.
        if (options.through_multiple) return ask_through_multiple(listed_atoms);
        if (!has_text) return taken_for_pending(std::nullopt);
        XConvertSelection(dpy, clipboard, utf8, prop, win, req.time);
        XFlush(dpy);
      } else if (req.selection == clipboard && req.target == utf8) {
        // Serves the saved text once the clipboard is ours. Only UTF8_STRING is offered; another
        // target, TARGETS included, gets a refusal.
        XChangeProperty(dpy, req.requestor, req.property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        reply(req, req.property);
      } else {
        reply(req, None);
      }
    } else if (ev.type == SelectionNotify && ev.xselection.requestor == win && pending) {
      if (ev.xselection.target == multiple) return multiple_answered(ev.xselection);
      std::optional<std::string> got;
      if (ev.xselection.property != None) {
        auto taken_text = take(prop);
        got = taken_text ? taken_text->data : std::string();
      }
      taken_for_pending(std::move(got));
    }
  }
};

X11TestClipboardManager::X11TestClipboardManager(const std::string& display, X11TestClipboardManagerOptions options)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = std::move(options);
  m.dpy = named(XOpenDisplay(display.c_str()), "the test's clipboard manager");
  if (!m.dpy) return;
  m.win = XCreateSimpleWindow(m.dpy, DefaultRootWindow(m.dpy), 0, 0, 1, 1, 0, 0, 0);
  // The owner's INCR steps are told by property changes.
  XSelectInput(m.dpy, m.win, PropertyChangeMask);
  m.manager = XInternAtom(m.dpy, "CLIPBOARD_MANAGER", False);
  m.clipboard = XInternAtom(m.dpy, "CLIPBOARD", False);
  m.save_targets = XInternAtom(m.dpy, "SAVE_TARGETS", False);
  m.utf8 = XInternAtom(m.dpy, "UTF8_STRING", False);
  m.prop = XInternAtom(m.dpy, "TEST_MANAGER_SAVED", False);
  m.multiple = XInternAtom(m.dpy, "MULTIPLE", False);
  m.atom_pair = XInternAtom(m.dpy, "ATOM_PAIR", False);
  m.incr = XInternAtom(m.dpy, "INCR", False);
  m.multiple_prop = XInternAtom(m.dpy, "TEST_MANAGER_MULTIPLE", False);
  // Clients look for the owner of this selection to find a manager. The XSync makes it visible to
  // them before the constructor returns.
  XSetSelectionOwner(m.dpy, m.manager, m.win, CurrentTime);
  XSync(m.dpy, False);
  m.wake = ::eventfd(0, EFD_CLOEXEC);
  // The reference stays valid because Impl is on the heap and the destructor joins the thread
  // before it goes.
  m.thread = std::thread([&m] { m.loop(); });
}

X11TestClipboardManager::~X11TestClipboardManager() {
  if (!impl_->dpy) return;
  {
    std::lock_guard lock(impl_->mutex);
    // Set before the wake-up: the thread reads the flag once it wakes, and would go back to sleep
    // if the flag came later.
    impl_->stopping = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake, &one, sizeof one);
  impl_->thread.join();
  ::close(impl_->wake);
  close_named(impl_->dpy);
}

bool X11TestClipboardManager::ok() const { return impl_->dpy != nullptr; }

std::string X11TestClipboardManager::saved() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->saved;
}

std::vector<std::string> X11TestClipboardManager::listed_targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->listed;
}

bool X11TestClipboardManager::wait_saved(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // Waits for text: a save that took nothing, or an empty text, does not satisfy it. `saved` keeps
  // the last result, so after one save with text this returns at once.
  return impl_->cv.wait_for(lock, limit, [&] { return !impl_->saved.empty(); });
}

std::map<std::string, std::optional<X11TestClipboardManager::Stored>> X11TestClipboardManager::stored() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stored;
}

bool X11TestClipboardManager::wait_held(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->held; });
}

void X11TestClipboardManager::answer() {
  {
    std::lock_guard lock(impl_->mutex);
    // The flag goes first and the wake-up after it, as in the destructor. The reply itself is sent
    // by the loop thread, so it may still be on its way when this returns.
    impl_->answer_now = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake, &one, sizeof one);
}

// A clipboard reader without a thread: events are read on the caller's thread and only inside a
// call. `ask` starts a transfer and returns its first property; the two public reads differ in how
// far they follow an INCR transfer from there.
struct X11TestReader::Impl {
  Display* dpy = nullptr;
  Window win = 0;
  Atom clipboard = 0, utf8 = 0, incr = 0, prop = 0;

  // The next event of our window that `want` accepts, or nothing at the deadline.
  std::optional<XEvent> next(const std::function<bool(const XEvent&)>& want,
                             std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        // An event that `want` refuses is dropped and not put back.
        if (want(ev)) return ev;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
    }
  }
  // Reads and deletes our property: its type and bytes. The deletion asks an INCR owner for the next step.
  std::pair<Atom, std::string> take() {
    // Stays None, with no bytes, when the property does not exist.
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    XGetWindowProperty(dpy, win, prop, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &count, &after, &raw);
    std::string bytes;
    if (raw) {
      bytes.assign(reinterpret_cast<char*>(raw), count * (format == 32 ? sizeof(long) : format / 8));
      XFree(raw);
    }
    XFlush(dpy);
    return {type, bytes};
  }
  bool new_value(const XEvent& e) const {
    // Our own deletions raise PropertyNotify too, with the other state, and must not pass for a
    // step.
    return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == prop &&
           e.xproperty.state == PropertyNewValue;
  }
  // Asks for the text; the answer's first property, or nothing.
  std::optional<std::pair<Atom, std::string>> ask(std::chrono::steady_clock::time_point deadline) {
    // A transfer stopped halfway may have left a step in the property.
    XDeleteProperty(dpy, win, prop);
    XConvertSelection(dpy, clipboard, utf8, prop, win, CurrentTime);
    XFlush(dpy);
    auto ev =
        next([&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == win; }, deadline);
    // The owner writes the property before it sends SelectionNotify, so the wait above has already
    // dropped that change. The new values seen after this are INCR steps.
    if (!ev || ev->xselection.property == None) return std::nullopt;
    return take();
  }
};

X11TestReader::X11TestReader(const std::string& display) : impl_(std::make_unique<Impl>()) {
  Display* dpy = named(XOpenDisplay(display.c_str()), "a test reader");
  impl_->dpy = dpy;
  if (!dpy) return;
  impl_->win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(dpy, impl_->win, PropertyChangeMask);
  impl_->clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  impl_->utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  impl_->incr = XInternAtom(dpy, "INCR", False);
  impl_->prop = XInternAtom(dpy, "NUVEK_TEST_READ", False);
  XSync(dpy, False);
}
X11TestReader::~X11TestReader() {
  if (impl_->dpy) close_named(impl_->dpy);
}
bool X11TestReader::ok() const { return impl_->dpy != nullptr; }
unsigned long X11TestReader::window() const { return impl_->win; }

bool X11TestReader::start_transfer_and_stop() {
  Impl& m = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto first = m.ask(deadline);
  // A text small enough to come in one property is no INCR transfer, and there is nothing to stop
  // halfway.
  if (!first || first->first != m.incr) return false;
  // The first step comes; taking it asks for the second, which is never read.
  if (!m.next([&](const XEvent& e) { return m.new_value(e); }, deadline)) return false;
  m.take();
  // Makes sure the server has handled the deletion. The window lives on with the connection, so
  // the owner is left with a reader that is there but silent.
  XSync(m.dpy, False);
  return true;
}

std::optional<std::string> X11TestReader::read_all(std::chrono::milliseconds limit) {
  Impl& m = *impl_;
  // One deadline for the whole read, not for each step; when it passes, the part already read is
  // given up.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto first = m.ask(deadline);
  if (!first) return std::nullopt;
  if (first->first != m.incr) return first->second;
  std::string all;
  for (;;) {
    if (!m.next([&](const XEvent& e) { return m.new_value(e); }, deadline)) return std::nullopt;
    auto step = m.take();
    // An empty step is the end: "ab", "c" and "" give "abc".
    if (step.second.empty()) return all;
    all += step.second;
  }
}

}  // namespace nuvek::test
