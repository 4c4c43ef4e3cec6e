// The loan of the clipboard's text to PRIMARY for a terminal's Shift+Insert, and its end.
#include "platform/linux/x11/x11_clipboard_internal.hpp"

#include <utility>

namespace nuvek::platform {

// The text PRIMARY holds now, from whoever owns it; nothing when it holds none or its owner does not answer.
std::optional<std::string> X11Clipboard::Impl::primary_now() {
  if (primary_owning) return primary_text;
  if (XGetSelectionOwner(dpy, primary) == None) return std::nullopt;
  auto answer = convert_of(primary, utf8, prop);
  if (!answer) return std::nullopt;
  if (answer->first == XA_STRING) return latin1_to_utf8(answer->second);
  if (answer->first != utf8 && answer->first != text_plain) return std::nullopt;
  return std::move(answer->second);
}

// Ends a loan of the clipboard's text to PRIMARY: what PRIMARY held before is served again from a copy (its
// first owner let go of it when the loan began), taken anew so that a watching manager reads it again, or
// PRIMARY is let go when it held no text. A selection the user made since stays as it is.
void X11Clipboard::Impl::give_back_primary() {
  if (!primary_lent) return;
  primary_lent = false;
  loan_reader = None;
  loan_read = false;
  auto before = std::exchange(primary_before, std::nullopt);
  if (!primary_owning || XGetSelectionOwner(dpy, primary) != win) {
    primary_owning = false;
    primary_text.clear();
    return;
  }
  if (before) {
    const Time t = server_time();
    XSetSelectionOwner(dpy, primary, win, t);
    if (XGetSelectionOwner(dpy, primary) == win) {
      primary_owned_at = t;
      primary_given_back = *before;
      primary_text = std::move(*before);
      return;
    }
  }
  XSetSelectionOwner(dpy, primary, None, primary_owned_at);
  primary_owning = false;
  primary_text.clear();
  XSync(dpy, False);
}

// The ancestor of `w` just below the root (the window manager's frame of a top-level window); None when `w` is gone.
Window X11Clipboard::Impl::top_of(Window w) {
  const Window root = DefaultRootWindow(dpy);
  for (int depth = 0; w != None && w != root && depth < 64; ++depth) {
    Window r = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, w, &r, &parent, &children, &count)) {
      x11::take_error();
      return None;
    }
    if (children) XFree(children);
    if (parent == root) return w;
    w = parent;
  }
  return None;
}

bool X11Clipboard::lend_to_primary(unsigned long reader) {
  auto r = impl_->call<bool>([this, reader]() -> std::expected<bool, std::string> {
    Impl& m = *impl_;
    if (!m.owning || XGetSelectionOwner(m.dpy, m.clipboard) != m.win) return false;
    // What PRIMARY held when the paste wrote the clipboard is kept; a second paste of the same text lends it again.
    if (!m.primary_lent) m.primary_before = m.primary_at_write;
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
    m.loan_reader = reader != 0 ? m.top_of(static_cast<Window>(reader)) : None;
    m.loan_read = false;
    m.loan_ends = std::chrono::steady_clock::now() + kPrimaryLoanLimit;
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

}  // namespace nuvek::platform
