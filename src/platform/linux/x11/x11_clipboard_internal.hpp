// The X11 clipboard's state and the steps its thread takes, shared by the files that carry them out: the thread
// and its calls (x11_clipboard.cpp), serving other clients with INCR transfers (x11_clipboard_serve.cpp), reading
// the owner's answers (x11_clipboard_read.cpp) and the loan of the text to PRIMARY (x11_clipboard_primary.cpp).
// Private to this folder; everything but the calls' queue belongs to the thread.
#pragma once

#include "platform/linux/x11/x11_connection_internal.hpp"
#include "platform/linux/x11/x11_desktop.hpp"

#include <X11/Xatom.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace nuvek::platform {

struct X11Clipboard::Impl {
  static constexpr std::string_view kClipboardClosed = "the X11 clipboard is closed";
  static constexpr std::string_view kClipboardLost = "the X11 clipboard lost its connection to the X server";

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
  // What PRIMARY held when a paste last wrote the clipboard, before a clipboard manager that copies CLIPBOARD to
  // PRIMARY could put the paste's text there too.
  std::optional<std::string> primary_at_write;
  // The text a loan that ended gave back to PRIMARY, until the clipboard's next change: a manager that keeps the
  // selections in step copies it to CLIPBOARD, which is then an echo of this clipboard's own step, not the user's.
  std::optional<std::string> primary_given_back;
  // The loan's reader: the top-level window the paste went to (None: not known), and whether it has its text.
  Window loan_reader = None;
  bool loan_read = false;
  std::chrono::steady_clock::time_point loan_ends{};
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::string data;
    size_t offset = 0;
    // The requestor's last step: a transfer that is not asked on within the limit is dropped.
    std::chrono::steady_clock::time_point asked{};
    bool for_loan_reader = false;  // its end is the loan's reader having the text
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

  void loop();

  // Serves the calls and the other clients' requests until the clipboard stops (nothing) or the loop cannot go
  // on (why).
  std::optional<std::string> serve_calls();

  // Waits for an event that `want` accepts, answering every other one meanwhile; nothing at the deadline.
  std::optional<XEvent> wait_for(const std::function<bool(const XEvent&)>& want, std::chrono::milliseconds limit);

  // A timestamp of the server's clock: the time of a property change on our own window.
  Time server_time();

  // What TARGETS answers; the text's targets alone are what a clipboard manager is asked to keep at quit.
  std::vector<Atom> offered() const { return {targets, timestamp, multiple, utf8, XA_STRING, text_atom, text_plain}; }
  std::vector<Atom> text_targets() const { return {utf8, XA_STRING, text_atom, text_plain}; }

  void handle(const XEvent& ev);

  void serve(const XSelectionRequestEvent& req);

  // The selection a request is answered from: when it was taken and its text.
  struct Served {
    Time since;
    const std::string& text;
  };
  // Puts `target` into the requestor's `property`, whole or as the start of an INCR transfer; false for a target
  // that is not served.
  bool answer_target(Window requestor, Atom target, Atom property, const Served& served);
  // Answers each target and property pair that the requestor's `property` lists; false when it lists none.
  bool answer_multiple(Window requestor, Atom property, const Served& served);

  void continue_transfer(Window requestor, Atom property);
  // Drops every transfer to `requestor` (its window is gone) and stops watching it.
  void drop_transfers_to(Window requestor);
  // Drops the transfers whose requestor has not asked within the limit, and ends a loan whose time is up.
  void expire(std::chrono::steady_clock::time_point now);
  // How long the loop may wait for events before `expire` has something to do; -1: no limit.
  int wait_limit_ms(std::chrono::steady_clock::time_point now) const;
  // The ancestor of `w` just below the root (the window manager's frame of a top-level window); None when `w`
  // is gone.
  Window top_of(Window w);

  // Reads a whole property of our window and deletes it; an INCR transfer is followed to its end.
  std::expected<std::pair<Atom, std::string>, std::string> take_property(Atom property);

  // Asks the owner for `target` into `property`; the answer's type and bytes, or why there is none.
  std::expected<std::pair<Atom, std::string>, std::string> convert(Atom target, Atom property);
  std::expected<std::pair<Atom, std::string>, std::string> convert_of(Atom selection, Atom target, Atom property);

  // What the owner offers; nothing when it does not answer. An empty list when nobody owns the clipboard.
  std::optional<std::vector<Atom>> owner_targets();

  // The text PRIMARY holds now, from whoever owns it; nothing when it holds none or its owner does not answer.
  std::optional<std::string> primary_now();

  // Ends a loan of the clipboard's text to PRIMARY: what PRIMARY held before is served again from a copy (its
  // first owner let go of it when the loan began), taken anew so that a watching manager reads it again, or
  // PRIMARY is let go when it held no text. A selection the user made since stays as it is.
  void give_back_primary();

  // The clipboard's calls, on the thread.
  std::expected<void, std::string> take_clipboard(std::string value);
  std::expected<void, std::string> let_go_of_clipboard();
  std::expected<std::string, std::string> clipboard_text();

  bool is_text_target(Atom a) const { return a == utf8 || a == XA_STRING || a == text_atom || a == text_plain; }
  bool is_meta_target(Atom a) const { return a == targets || a == timestamp || a == multiple || a == save_targets; }

  // Text in the Latin-1 of the STRING target and back.
  static std::string utf8_to_latin1(std::string_view text);
  static std::string latin1_to_utf8(std::string_view text);
};

}  // namespace nuvek::platform
