// Reading the clipboard from its owner: a conversion into a property of our window, followed through INCR steps,
// with a time limit on each answer.
#include "platform/linux/x11/x11_clipboard_internal.hpp"

#include <X11/Xutil.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace nuvek::platform {

std::string X11Clipboard::Impl::latin1_to_utf8(std::string_view text) {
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

// Reads a whole property of our window and deletes it; an INCR transfer is followed to its end.
std::expected<std::pair<Atom, std::string>, std::string> X11Clipboard::Impl::take_property(Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  if (XGetWindowProperty(dpy, win, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &count, &after,
                         &raw) != Success)
    return std::unexpected(std::string("the clipboard's answer could not be read"));
  std::string bytes;
  if (raw) {
    bytes.assign(reinterpret_cast<char*>(raw),
                 count * static_cast<unsigned long>(format == 32 ? sizeof(long) : format / 8));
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
    if (XGetWindowProperty(dpy, win, property, 0, LONG_MAX / 4, True, AnyPropertyType, &step_type, &format, &count,
                           &after, &raw) != Success)
      return std::unexpected(std::string("the clipboard's answer could not be read"));
    if (raw) {
      all.append(reinterpret_cast<char*>(raw), count);
      XFree(raw);
    }
    if (count == 0) return std::pair{step_type, std::move(all)};
  }
}

// Asks the owner for `target` into `property`; the answer's type and bytes, or why there is none.
std::expected<std::pair<Atom, std::string>, std::string> X11Clipboard::Impl::convert(Atom target, Atom property) {
  return convert_of(clipboard, target, property);
}

std::expected<std::pair<Atom, std::string>, std::string> X11Clipboard::Impl::convert_of(Atom selection, Atom target,
                                                                                        Atom property) {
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
std::optional<std::vector<Atom>> X11Clipboard::Impl::owner_targets() {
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

std::expected<std::string, std::string> X11Clipboard::Impl::clipboard_text() {
  if (XGetSelectionOwner(dpy, clipboard) == None) return std::unexpected(std::string("the clipboard is empty"));
  if (owning) return text;
  auto answer = convert(utf8, prop);
  if (!answer) return std::unexpected(answer.error());
  if (answer->first == XA_STRING) return latin1_to_utf8(answer->second);
  if (answer->first != utf8 && answer->first != text_plain)
    return std::unexpected(std::string("the clipboard holds no text"));
  return std::move(answer->second);
}

std::expected<std::string, std::string> X11Clipboard::read_text() {
  return impl_->call<std::string>([this]() { return impl_->clipboard_text(); });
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

}  // namespace nuvek::platform
