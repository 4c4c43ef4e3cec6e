// The loan of the clipboard's text to PRIMARY for a terminal's Shift+Insert, and its end.
#include "platform/linux/x11/x11_clipboard_internal.hpp"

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

// Ends a loan of the clipboard's text to PRIMARY: what PRIMARY held before is served again (its first owner
// let go of it when the loan began), or PRIMARY is let go when it held no text. A selection the user made
// since stays as it is.
void X11Clipboard::Impl::give_back_primary() {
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

}  // namespace nuvek::platform
