// The CLIPBOARD selection, served and read on a thread that owns the display connection. Requests from other
// clients are answered between (and during) the calls; a read waits for the owner with a time limit.
#include "platform/linux/x11/x11_clipboard_internal.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <pthread.h>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"

namespace nuvek::platform {

namespace {

constexpr std::string_view kX11ClipboardTarget = "nuvek_core::platform::x11_clipboard";

}  // namespace

void X11Clipboard::Impl::loop() {
  pthread_setname_np(pthread_self(), "nuvek-clipboard");
  auto ended = serve_calls();
  if (ended) log::warn(kX11ClipboardTarget, "{}", *ended);
  close(ended ? std::move(*ended) : std::string(kClipboardClosed));
  if (x11::connection_lost(dpy)) {
    // Xlib keeps a broken display locked for the thread that found it broken: only this thread can close it.
    x11::close_display(dpy);
    dpy = nullptr;
  }
}

// Serves the calls and the other clients' requests until the clipboard stops (nothing) or the loop cannot go
// on (why).
std::optional<std::string> X11Clipboard::Impl::serve_calls() {
  const int xfd = ConnectionNumber(dpy);
  for (;;) {
    std::deque<Job> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(jobs);
      if (stopping && batch.empty()) return std::nullopt;
    }
    // A job behind the hand-over at quit is refused like every later call.
    for (auto& job : batch) {
      bool refused;
      {
        std::lock_guard lock(mutex);
        refused = closed;
      }
      job(refused ? &closed_why : nullptr);
    }
    while (!x11::connection_lost(dpy) && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      handle(ev);
    }
    if (x11::connection_lost(dpy)) return std::string(kClipboardLost);
    // The loan's reader has its text: PRIMARY goes back before a watching manager looks at it.
    if (primary_lent && loan_read) give_back_primary();
    const auto now = std::chrono::steady_clock::now();
    expire(now);
    if (XPending(dpy) > 0) continue;
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, wait_limit_ms(now)) < 0) {
      if (errno == EINTR) continue;
      return fmt::format("the X11 clipboard stopped: poll failed: {}", std::strerror(errno));
    }
    // A broken connection is readable too: the next read above notes it.
    if (fds[0].revents & POLLNVAL) return std::string(kClipboardLost);
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
    }
  }
}

// Waits for an event that `want` accepts, answering every other one meanwhile; nothing at the deadline.
std::optional<XEvent> X11Clipboard::Impl::wait_for(const std::function<bool(const XEvent&)>& want,
                                                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int xfd = ConnectionNumber(dpy);
  for (;;) {
    while (!x11::connection_lost(dpy) && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (want(ev)) return ev;
      handle(ev);
    }
    if (x11::connection_lost(dpy)) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{xfd, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
  }
}

// A timestamp of the server's clock: the time of a property change on our own window.
Time X11Clipboard::Impl::server_time() {
  XChangeProperty(dpy, win, time_prop, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
  XFlush(dpy);
  auto ev = wait_for(
      [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == time_prop;
      },
      options.read_timeout);
  return ev ? ev->xproperty.time : CurrentTime;
}

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::shared_ptr<X11Clipboard>, std::string> X11Clipboard::open(X11Options options) {
  auto dpy = x11::open_display(options.display);
  if (!dpy) return std::unexpected(dpy.error());
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->dpy = *dpy;
  Display* d = *dpy;
  impl->win = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, impl->win, PropertyChangeMask);
  auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
  impl->clipboard = atom("CLIPBOARD");
  impl->primary = XA_PRIMARY;
  impl->targets = atom("TARGETS");
  impl->timestamp = atom("TIMESTAMP");
  impl->utf8 = atom("UTF8_STRING");
  impl->text_atom = atom("TEXT");
  impl->text_plain = atom("text/plain;charset=utf-8");
  impl->incr = atom("INCR");
  impl->multiple = atom("MULTIPLE");
  impl->save_targets = atom("SAVE_TARGETS");
  impl->manager = atom("CLIPBOARD_MANAGER");
  impl->prop = atom("NUVEK_CLIPBOARD");
  impl->targets_prop = atom("NUVEK_CLIPBOARD_TARGETS");
  impl->time_prop = atom("NUVEK_CLIPBOARD_TIME");
  impl->save_prop = atom("NUVEK_CLIPBOARD_SAVE");
  long max_request = XExtendedMaxRequestSize(d);
  if (max_request == 0) max_request = XMaxRequestSize(d);
  // Room for the request's own header; at most 256 KiB per step either way.
  impl->chunk = std::min<size_t>(static_cast<size_t>(max_request) * 4 - 1024, 256 * 1024);
  if (auto err = x11::sync_error(d, "X11 clipboard window"); !err.empty()) return std::unexpected(err);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return std::unexpected(std::string("X11 clipboard: eventfd failed"));
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->loop(); });
  return std::shared_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

X11Clipboard::~X11Clipboard() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake_fd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::expected<void, std::string> X11Clipboard::Impl::take_clipboard(std::string value) {
  Time t = server_time();
  XSetSelectionOwner(dpy, clipboard, win, t);
  if (XGetSelectionOwner(dpy, clipboard) != win) {
    return std::unexpected(std::string("the clipboard could not be taken over"));
  }
  owning = true;
  owned_at = t;
  text = std::move(value);
  return {};
}

std::expected<void, std::string> X11Clipboard::Impl::let_go_of_clipboard() {
  if (XGetSelectionOwner(dpy, clipboard) == None) return {};
  XSetSelectionOwner(dpy, clipboard, None, server_time());
  owning = false;
  text.clear();
  if (auto err = x11::sync_error(dpy, "emptying the clipboard"); !err.empty()) return std::unexpected(err);
  if (XGetSelectionOwner(dpy, clipboard) != None)
    return std::unexpected(std::string("the clipboard could not be emptied"));
  return {};
}

std::expected<void, std::string> X11Clipboard::write_text(std::string_view text) {
  return impl_->call<void>([this, value = std::string(text)]() mutable -> std::expected<void, std::string> {
    Impl& m = *impl_;
    m.give_back_primary();
    m.primary_given_back.reset();
    // What PRIMARY holds now is what a loan for this paste gives back: read before a manager that copies the
    // clipboard to PRIMARY puts this text there as well.
    m.primary_at_write = m.primary_now();
    return m.take_clipboard(std::move(value));
  });
}

std::expected<void, std::string> X11Clipboard::empty() {
  return impl_->call<void>([this]() -> std::expected<void, std::string> {
    Impl& m = *impl_;
    m.give_back_primary();
    return m.let_go_of_clipboard();
  });
}

std::expected<bool, std::string> X11Clipboard::restore_if_unchanged(std::string_view pasted,
                                                                    const ClipboardRestore& previous) {
  return impl_->call<bool>([this, pasted = std::string(pasted), previous]() -> std::expected<bool, std::string> {
    Impl& m = *impl_;
    // The loan ends first, so that the restore is the last change a watching manager sees.
    m.give_back_primary();
    // The check and the write are one job of this thread: no other call of this clipboard comes between. A
    // manager's copy of what the loan gave back to PRIMARY counts as the paste's own: it came from this
    // clipboard's step, and leaving it would turn the user's selection into their clipboard.
    auto current = m.clipboard_text();
    const auto echo = std::exchange(m.primary_given_back, std::nullopt);
    if (!current || pasted.empty()) return false;
    if (*current != pasted && !(echo && !m.owning && *current == *echo)) return false;
    std::expected<void, std::string> done;
    switch (previous.kind) {
      case ClipboardRestore::Kind::Text: done = m.take_clipboard(previous.text); break;
      case ClipboardRestore::Kind::Empty: done = m.let_go_of_clipboard(); break;
      case ClipboardRestore::Kind::Items: done = std::unexpected(std::string("not supported")); break;
    }
    if (!done) return std::unexpected(std::move(done.error()));
    return true;
  });
}

bool X11Clipboard::owns() {
  auto r = impl_->call<bool>([this]() -> std::expected<bool, std::string> {
    return impl_->owning && XGetSelectionOwner(impl_->dpy, impl_->clipboard) == impl_->win;
  });
  return r && *r;
}

void X11Clipboard::hand_over() {
  (void)impl_->call<void>([this]() -> std::expected<void, std::string> {
    Impl& m = *impl_;
    // From here on nothing takes the clipboard back: a restore or a paste that ends during the hand-over would
    // take it from the manager just before the process ends, and the text would leave with it.
    m.close(std::string(Impl::kClipboardClosed));
    if (m.owning && XGetSelectionOwner(m.dpy, m.clipboard) == m.win) {
      if (XGetSelectionOwner(m.dpy, m.manager) != None) {
        // The manager asks for the listed targets (one by one, or all in one MULTIPLE request), stores them and
        // takes the selection over.
        auto list = m.text_targets();
        XChangeProperty(m.dpy, m.win, m.save_prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        XConvertSelection(m.dpy, m.manager, m.save_targets, m.save_prop, m.win, m.server_time());
        XFlush(m.dpy);
        // Its requests for the text are served while this waits; its answer to ours ends the wait.
        auto done = m.wait_for(
            [&](const XEvent& e) {
              return e.type == SelectionNotify && e.xselection.requestor == m.win &&
                     e.xselection.selection == m.manager && e.xselection.target == m.save_targets;
            },
            m.options.handover_timeout);
        // A manager that keeps its own history of the clipboard (and owns CLIPBOARD_MANAGER without taking part in
        // the hand-over) may still put the text back itself: silence is not a refusal, and nothing says it is lost.
        if (!done) {
          log::info(kX11ClipboardTarget, "the clipboard manager did not answer the hand-over at quit within {} ms",
                    m.options.handover_timeout.count());
        } else if (done->xselection.property == None) {
          log::warn(kX11ClipboardTarget, "the clipboard manager refused the clipboard's text at quit");
        }
      } else {
        log::info(kX11ClipboardTarget, "no clipboard manager runs: the clipboard's text leaves with the application");
      }
      if (XGetSelectionOwner(m.dpy, m.clipboard) == m.win) XSetSelectionOwner(m.dpy, m.clipboard, None, m.owned_at);
      m.owning = false;
      m.text.clear();
      XSync(m.dpy, False);
    }
    // No manager keeps PRIMARY: it is let go.
    if (m.primary_owning && XGetSelectionOwner(m.dpy, m.primary) == m.win)
      XSetSelectionOwner(m.dpy, m.primary, None, m.primary_owned_at);
    m.primary_owning = false;
    m.primary_lent = false;
    m.primary_text.clear();
    XSync(m.dpy, False);
    return {};
  });
}

}  // namespace nuvek::platform
