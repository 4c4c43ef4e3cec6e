// The CLIPBOARD selection, served and read on a thread that owns the display connection. Requests from other
// clients are answered between (and during) the calls; a read waits for the owner with a time limit.
#include "platform/linux/x11/x11_connection.hpp"
#include "platform/linux/x11/x11_desktop.hpp"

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
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"

namespace nuvek::platform {

namespace {

constexpr std::string_view kX11ClipboardTarget = "nuvek_core::platform::x11_clipboard";
constexpr std::string_view kClipboardClosed = "the X11 clipboard is closed";
constexpr std::string_view kClipboardLost = "the X11 clipboard lost its connection to the X server";

std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
      unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
      i += 2;
    } else {
      size_t len = (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      out.push_back('?');
      i += len;
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

struct X11Clipboard::Impl {
  X11Options options;
  Display* dpy = nullptr;
  Window win = 0;
  int wake_fd = -1;
  size_t chunk = 0;

  Atom clipboard, primary, targets, timestamp, utf8, text_atom, text_plain, incr, multiple, save_targets, manager, prop,
      targets_prop, time_prop, save_prop;

  std::thread thread;
  std::mutex mutex;
  // A job runs with no refusal, or is answered with the refusal instead when the loop has ended.
  using Job = std::function<void(const std::string* refused)>;
  std::deque<Job> jobs;
  bool stopping = false;
  // Set when the loop ends, for whatever reason, and by the hand-over at quit: every call is refused from then
  // on with `closed_why`.
  bool closed = false;
  std::string closed_why;

  // Owned by the thread.
  bool owning = false;
  std::string text;
  Time owned_at = CurrentTime;
  // PRIMARY, while the clipboard's text is lent to it for a paste with Shift+Insert, and after the loan with
  // the text it held before put back.
  bool primary_owning = false;
  std::string primary_text;
  Time primary_owned_at = CurrentTime;
  bool primary_lent = false;
  std::optional<std::string> primary_before;  // nothing: PRIMARY had no text before the loan
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::string data;
    size_t offset = 0;
  };
  std::vector<Transfer> transfers;

  ~Impl() {
    if (dpy) {
      if (win) XDestroyWindow(dpy, win);
      x11::close_display(dpy);
    }
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Runs `f` on the thread and waits for its result; refused at once once the thread has stopped serving.
  template <class R>
  std::expected<R, std::string> call(std::function<std::expected<R, std::string>()> f) {
    using Result = std::expected<R, std::string>;
    auto promise = std::make_shared<std::promise<Result>>();
    auto result = promise->get_future();
    {
      std::lock_guard lock(mutex);
      if (closed) return std::unexpected(closed_why);
      if (stopping) return std::unexpected(std::string(kClipboardClosed));
      jobs.push_back([promise, f = std::move(f)](const std::string* refused) {
        if (refused) {
          promise->set_value(std::unexpected(*refused));
          return;
        }
        try {
          promise->set_value(f());
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      });
    }
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    return result.get();
  }

  // Refuses every call from now on, those already queued included.
  void close(std::string why) {
    std::deque<Job> left;
    {
      std::lock_guard lock(mutex);
      if (!closed) {
        closed = true;
        closed_why = std::move(why);
      }
      left.swap(jobs);
    }
    for (auto& job : left) job(&closed_why);
  }

  void loop() {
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
  std::optional<std::string> serve_calls() {
    const int xfd = ConnectionNumber(dpy);
    for (;;) {
      std::deque<Job> batch;
      {
        std::lock_guard lock(mutex);
        batch.swap(jobs);
        if (stopping && batch.empty()) return std::nullopt;
      }
      for (auto& job : batch) job(nullptr);
      while (!x11::connection_lost(dpy) && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        handle(ev);
      }
      if (x11::connection_lost(dpy)) return std::string(kClipboardLost);
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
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
  std::optional<XEvent> wait_for(const std::function<bool(const XEvent&)>& want, std::chrono::milliseconds limit) {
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
  Time server_time() {
    XChangeProperty(dpy, win, time_prop, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XFlush(dpy);
    auto ev = wait_for(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == time_prop;
        },
        options.read_timeout);
    return ev ? ev->xproperty.time : CurrentTime;
  }

  std::vector<Atom> offered() const { return {targets, timestamp, utf8, XA_STRING, text_atom, text_plain}; }

  void handle(const XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest:
        serve(ev.xselectionrequest);
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard && ev.xselectionclear.window == win) {
          owning = false;
          text.clear();
        } else if (ev.xselectionclear.selection == primary && ev.xselectionclear.window == win) {
          // The user selected something else: theirs stays, nothing is put back over it.
          primary_owning = false;
          primary_text.clear();
        }
        break;
      case PropertyNotify:
        if (ev.xproperty.state == PropertyDelete) continue_transfer(ev.xproperty.window, ev.xproperty.atom);
        break;
      default:
        break;
    }
  }

  void serve(const XSelectionRequestEvent& req) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = dpy;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.property = None;
    reply.xselection.time = req.time;
    // Obsolete clients name no property: the target's name is used.
    const Atom property = req.property == None ? req.target : req.property;
    const bool of_clipboard = req.selection == clipboard;
    const bool of_primary = req.selection == primary;
    const Time since = of_primary ? primary_owned_at : owned_at;
    const bool ours = ((of_clipboard && owning) || (of_primary && primary_owning)) &&
                      (req.time == CurrentTime || req.time >= since);
    const std::string& text = of_primary ? primary_text : this->text;
    if (ours) {
      std::optional<std::pair<Atom, std::string>> data;
      if (req.target == targets) {
        auto list = offered();
        XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.xselection.property = property;
      } else if (req.target == timestamp) {
        long t = static_cast<long>(since);
        XChangeProperty(dpy, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        reply.xselection.property = property;
      } else if (req.target == utf8 || req.target == text_atom || req.target == text_plain) {
        data.emplace(req.target == text_plain ? text_plain : utf8, text);
      } else if (req.target == XA_STRING) {
        data.emplace(XA_STRING, utf8_to_latin1(text));
      }
      if (data) {
        if (data->second.size() > chunk) {
          // Too large for one request: the requestor takes it in steps, each asked for by deleting the property.
          XSelectInput(dpy, req.requestor, PropertyChangeMask);
          long size = static_cast<long>(data->second.size());
          XChangeProperty(dpy, req.requestor, property, incr, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == req.requestor && t.property == property; });
          transfers.push_back({req.requestor, property, data->first, std::move(data->second), 0});
        } else {
          XChangeProperty(dpy, req.requestor, property, data->first, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data->second.data()),
                          static_cast<int>(data->second.size()));
        }
        reply.xselection.property = property;
      }
    }
    XSendEvent(dpy, req.requestor, False, NoEventMask, &reply);
    XFlush(dpy);
    // A requestor that went away meanwhile only gives an error for its own window.
    XSync(dpy, False);
    x11::take_error();
  }

  void continue_transfer(Window requestor, Atom property) {
    auto it = std::find_if(transfers.begin(), transfers.end(),
                           [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    if (it == transfers.end()) return;
    const size_t n = std::min(chunk, it->data.size() - it->offset);
    XChangeProperty(dpy, requestor, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), static_cast<int>(n));
    it->offset += n;
    if (n == 0) {
      // The empty step ends the transfer.
      transfers.erase(it);
      if (std::none_of(transfers.begin(), transfers.end(), [&](const Transfer& t) { return t.requestor == requestor; }))
        XSelectInput(dpy, requestor, NoEventMask);
    }
    XSync(dpy, False);
    x11::take_error();
  }

  // Reads a whole property of our window and deletes it; an INCR transfer is followed to its end.
  std::expected<std::pair<Atom, std::string>, std::string> take_property(Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(dpy, win, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &count,
                           &after, &raw) != Success)
      return std::unexpected(std::string("the clipboard's answer could not be read"));
    std::string bytes;
    if (raw) {
      bytes.assign(reinterpret_cast<char*>(raw), count * static_cast<unsigned long>(format == 32 ? sizeof(long) : format / 8));
      XFree(raw);
    }
    if (type != incr) return std::pair{type, std::move(bytes)};
    // The owner sends the text in steps; each deletion (above, and below) asks for the next one.
    std::string all;
    Atom step_type = None;
    for (;;) {
      auto ev = wait_for(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == property &&
                   e.xproperty.state == PropertyNewValue;
          },
          options.read_timeout);
      if (!ev) return std::unexpected(std::string("the clipboard's owner stopped answering during a transfer"));
      raw = nullptr;
      if (XGetWindowProperty(dpy, win, property, 0, LONG_MAX / 4, True, AnyPropertyType, &step_type, &format,
                             &count, &after, &raw) != Success)
        return std::unexpected(std::string("the clipboard's answer could not be read"));
      if (raw) {
        all.append(reinterpret_cast<char*>(raw), count);
        XFree(raw);
      }
      if (count == 0) return std::pair{step_type, std::move(all)};
    }
  }

  // Asks the owner for `target` into `property`; the answer's type and bytes, or why there is none.
  std::expected<std::pair<Atom, std::string>, std::string> convert(Atom target, Atom property) {
    return convert_of(clipboard, target, property);
  }
  std::expected<std::pair<Atom, std::string>, std::string> convert_of(Atom selection, Atom target, Atom property) {
    XDeleteProperty(dpy, win, property);
    XConvertSelection(dpy, selection, target, property, win, CurrentTime);
    XFlush(dpy);
    auto ev = wait_for(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == win && e.xselection.selection == selection &&
                 e.xselection.target == target;
        },
        options.read_timeout);
    if (!ev) return std::unexpected(std::string("the clipboard's owner did not answer in time"));
    if (ev->xselection.property == None) return std::unexpected(std::string("the clipboard holds no text"));
    return take_property(property);
  }

  // What the owner offers; nothing when it does not answer. An empty list when nobody owns the clipboard.
  std::optional<std::vector<Atom>> owner_targets() {
    if (XGetSelectionOwner(dpy, clipboard) == None) return std::vector<Atom>{};
    if (owning) return offered();
    auto answer = convert(targets, targets_prop);
    if (!answer || answer->first != XA_ATOM) return std::nullopt;
    std::vector<Atom> list(answer->second.size() / sizeof(long));
    for (size_t i = 0; i < list.size(); ++i) {
      long v;
      std::memcpy(&v, answer->second.data() + i * sizeof(long), sizeof v);
      list[i] = static_cast<Atom>(v);
    }
    return list;
  }

  // The text PRIMARY holds now, from whoever owns it; nothing when it holds none or its owner does not answer.
  std::optional<std::string> primary_now() {
    if (primary_owning) return primary_text;
    if (XGetSelectionOwner(dpy, primary) == None) return std::nullopt;
    auto answer = convert_of(primary, utf8, prop);
    if (!answer) return std::nullopt;
    if (answer->first == XA_STRING) return latin1_to_utf8(answer->second);
    if (answer->first != utf8 && answer->first != text_plain) return std::nullopt;
    return std::move(answer->second);
  }

  // Ends a loan of the clipboard's text to PRIMARY: what PRIMARY held before is served again (its first owner
  // let go of it when the loan began), or PRIMARY is let go when it held no text. A selection the user made
  // since stays as it is.
  void give_back_primary() {
    if (!primary_lent) return;
    primary_lent = false;
    if (!primary_owning || XGetSelectionOwner(dpy, primary) != win) {
      primary_owning = false;
      return;
    }
    if (primary_before) {
      primary_text = std::move(*primary_before);
    } else {
      XSetSelectionOwner(dpy, primary, None, primary_owned_at);
      primary_owning = false;
      primary_text.clear();
    }
    primary_before.reset();
  }

  bool is_text_target(Atom a) const { return a == utf8 || a == XA_STRING || a == text_atom || a == text_plain; }
  bool is_meta_target(Atom a) const { return a == targets || a == timestamp || a == multiple || a == save_targets; }
};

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

std::expected<std::string, std::string> X11Clipboard::read_text() {
  return impl_->call<std::string>([this]() -> std::expected<std::string, std::string> {
    Impl& m = *impl_;
    if (XGetSelectionOwner(m.dpy, m.clipboard) == None) return std::unexpected(std::string("the clipboard is empty"));
    if (m.owning) return m.text;
    auto answer = m.convert(m.utf8, m.prop);
    if (!answer) return std::unexpected(answer.error());
    if (answer->first == XA_STRING) return latin1_to_utf8(answer->second);
    if (answer->first != m.utf8 && answer->first != m.text_plain)
      return std::unexpected(std::string("the clipboard holds no text"));
    return std::move(answer->second);
  });
}

std::expected<void, std::string> X11Clipboard::write_text(std::string_view text) {
  return impl_->call<void>([this, value = std::string(text)]() mutable -> std::expected<void, std::string> {
    Impl& m = *impl_;
    m.give_back_primary();
    Time t = m.server_time();
    XSetSelectionOwner(m.dpy, m.clipboard, m.win, t);
    if (XGetSelectionOwner(m.dpy, m.clipboard) != m.win) {
      return std::unexpected(std::string("the clipboard could not be taken over"));
    }
    m.owning = true;
    m.owned_at = t;
    m.text = std::move(value);
    return {};
  });
}

std::expected<void, std::string> X11Clipboard::empty() {
  return impl_->call<void>([this]() -> std::expected<void, std::string> {
    Impl& m = *impl_;
    m.give_back_primary();
    if (XGetSelectionOwner(m.dpy, m.clipboard) == None) return {};
    XSetSelectionOwner(m.dpy, m.clipboard, None, m.server_time());
    m.owning = false;
    m.text.clear();
    if (auto err = x11::sync_error(m.dpy, "emptying the clipboard"); !err.empty()) return std::unexpected(err);
    if (XGetSelectionOwner(m.dpy, m.clipboard) != None)
      return std::unexpected(std::string("the clipboard could not be emptied"));
    return {};
  });
}

bool X11Clipboard::has_text() {
  auto r = impl_->call<bool>([this]() -> std::expected<bool, std::string> {
    auto list = impl_->owner_targets();
    if (!list) return false;
    return std::any_of(list->begin(), list->end(), [&](Atom a) { return impl_->is_text_target(a); });
  });
  return r && *r;
}

bool X11Clipboard::is_empty() {
  // An owner that does not answer may hold anything: only a clipboard known to hold nothing counts as empty.
  auto r = impl_->call<bool>([this]() -> std::expected<bool, std::string> {
    auto list = impl_->owner_targets();
    if (!list) return false;
    return std::all_of(list->begin(), list->end(), [&](Atom a) { return impl_->is_meta_target(a); });
  });
  return r && *r;
}

bool X11Clipboard::lend_to_primary() {
  auto r = impl_->call<bool>([this]() -> std::expected<bool, std::string> {
    Impl& m = *impl_;
    if (!m.owning || XGetSelectionOwner(m.dpy, m.clipboard) != m.win) return false;
    // What PRIMARY held before the first loan is kept; a second paste of the same text lends it again.
    if (!m.primary_lent) m.primary_before = m.primary_now();
    Time t = m.server_time();
    XSetSelectionOwner(m.dpy, m.primary, m.win, t);
    if (XGetSelectionOwner(m.dpy, m.primary) != m.win) {
      m.primary_before.reset();
      return false;
    }
    m.primary_lent = true;
    m.primary_owning = true;
    m.primary_owned_at = t;
    m.primary_text = m.text;
    return true;
  });
  return r && *r;
}

std::expected<std::string, std::string> X11Clipboard::read_primary() {
  return impl_->call<std::string>([this]() -> std::expected<std::string, std::string> {
    auto text = impl_->primary_now();
    if (!text) return std::unexpected(std::string("the primary selection holds no text"));
    return std::move(*text);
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
    if (m.owning && XGetSelectionOwner(m.dpy, m.clipboard) == m.win) {
      if (XGetSelectionOwner(m.dpy, m.manager) != None) {
        // The manager asks for the listed targets, stores them and takes the selection over.
        auto list = m.offered();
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
        if (!done || done->xselection.property == None)
          log::warn(kX11ClipboardTarget, "the clipboard manager did not take the clipboard's text at quit");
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
    std::lock_guard lock(m.mutex);
    m.closed = true;
    m.closed_why = kClipboardClosed;
    return {};
  });
}

}  // namespace nuvek::platform
