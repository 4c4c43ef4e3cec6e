// Serving the CLIPBOARD and PRIMARY selections to other clients: the targets offered, one at a time or several in
// one MULTIPLE request, the text in one property or, when too large for one request, in INCR steps that the
// requestor asks for one by one.
#include "platform/linux/x11/x11_clipboard_internal.hpp"

#include "strings/utf8.hpp"

#include <algorithm>
#include <climits>

namespace nuvek::platform {

std::string X11Clipboard::Impl::utf8_to_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto cp = strings::decode_utf8(text, i);
    out.push_back(cp && *cp < 0x100 ? static_cast<char>(*cp) : '?');
  }
  return out;
}

void X11Clipboard::Impl::handle(const XEvent& ev) {
  switch (ev.type) {
    case SelectionRequest: serve(ev.xselectionrequest); break;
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
    case DestroyNotify:
      // A reader that went away mid-transfer: its window id may go to the next client, which must get only its own
      // answers.
      drop_transfers_to(ev.xdestroywindow.window);
      break;
    default: break;
  }
}

void X11Clipboard::Impl::serve(const XSelectionRequestEvent& req) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = dpy;
  reply.xselection.requestor = req.requestor;
  reply.xselection.selection = req.selection;
  reply.xselection.target = req.target;
  reply.xselection.property = None;
  reply.xselection.time = req.time;
  const bool of_clipboard = req.selection == clipboard;
  const bool of_primary = req.selection == primary;
  const Time since = of_primary ? primary_owned_at : owned_at;
  const bool ours =
      ((of_clipboard && owning) || (of_primary && primary_owning)) && (req.time == CurrentTime || req.time >= since);
  const Served served{since, of_primary ? primary_text : text};
  if (ours) {
    if (req.target == multiple) {
      // The pairs are read from the named property; without one there is nothing to answer.
      if (req.property != None && answer_multiple(req.requestor, req.property, served))
        reply.xselection.property = req.property;
    } else {
      // Obsolete clients name no property: the target's name is used.
      const Atom property = req.property == None ? req.target : req.property;
      if (answer_target(req.requestor, req.target, property, served)) reply.xselection.property = property;
    }
  }
  XSendEvent(dpy, req.requestor, False, NoEventMask, &reply);
  XFlush(dpy);
  // A requestor that went away meanwhile only gives an error for its own window.
  XSync(dpy, False);
  x11::take_error();
}

bool X11Clipboard::Impl::answer_target(Window requestor, Atom target, Atom property, const Served& served) {
  std::optional<std::pair<Atom, std::string>> data;
  if (target == targets) {
    auto list = offered();
    XChangeProperty(dpy, requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
    return true;
  }
  if (target == timestamp) {
    long t = static_cast<long>(served.since);
    XChangeProperty(dpy, requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&t), 1);
    return true;
  }
  if (target == utf8 || target == text_atom || target == text_plain) {
    data.emplace(target == text_plain ? text_plain : utf8, served.text);
  } else if (target == XA_STRING) {
    data.emplace(XA_STRING, utf8_to_latin1(served.text));
  } else {
    return false;
  }
  // A transfer left unfinished into the same property gives way to this answer.
  std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
  // The text going to the window the paste was for: once it has it, the loan to PRIMARY can end.
  const bool to_reader = primary_lent && loan_reader != None && top_of(requestor) == loan_reader;
  if (data->second.size() > chunk) {
    // Too large for one request: the requestor takes it in steps, each asked for by deleting the property. Its
    // window's end is watched too, so that a reader that ended is not served on.
    XSelectInput(dpy, requestor, PropertyChangeMask | StructureNotifyMask);
    long size = static_cast<long>(data->second.size());
    XChangeProperty(dpy, requestor, property, incr, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size),
                    1);
    transfers.push_back(
        {requestor, property, data->first, std::move(data->second), 0, std::chrono::steady_clock::now(), to_reader});
  } else {
    XChangeProperty(dpy, requestor, property, data->first, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data->second.data()), static_cast<int>(data->second.size()));
    if (to_reader) loan_read = true;
  }
  return true;
}

// The requestor's property lists target and property pairs; each pair is answered as a request of its own would
// be, and a pair that cannot be answered has its property replaced by None in the list, which is written back.
// A clipboard manager asks this way for every target it stores at quit.
bool X11Clipboard::Impl::answer_multiple(Window requestor, Atom property, const Served& served) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  if (XGetWindowProperty(dpy, requestor, property, 0, LONG_MAX / 4, False, AnyPropertyType, &type, &format, &count,
                         &after, &raw) != Success)
    return false;
  std::vector<Atom> pairs;
  if (raw) {
    // Format 32 comes as longs, as wide as an Atom.
    if (format == 32) pairs.assign(reinterpret_cast<const Atom*>(raw), reinterpret_cast<const Atom*>(raw) + count);
    XFree(raw);
  }
  if (format != 32 || pairs.empty() || pairs.size() % 2 != 0) return false;
  bool refused = false;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    const Atom target = pairs[i], into = pairs[i + 1];
    // A MULTIPLE inside MULTIPLE, and a pair without a property, have no answer.
    if (target != multiple && into != None && answer_target(requestor, target, into, served)) continue;
    pairs[i + 1] = None;
    refused = true;
  }
  if (refused)
    XChangeProperty(dpy, requestor, property, type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
  return true;
}

void X11Clipboard::Impl::continue_transfer(Window requestor, Atom property) {
  auto it = std::find_if(transfers.begin(), transfers.end(),
                         [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
  if (it == transfers.end()) return;
  const size_t n = std::min(chunk, it->data.size() - it->offset);
  XChangeProperty(dpy, requestor, property, it->type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), static_cast<int>(n));
  it->offset += n;
  it->asked = std::chrono::steady_clock::now();
  XSync(dpy, False);
  // The requestor's window is gone (its destruction not yet seen): nobody reads the rest.
  if (x11::take_error() != 0) {
    drop_transfers_to(requestor);
    return;
  }
  if (n == 0) {
    // The empty step ends the transfer.
    if (it->for_loan_reader) loan_read = true;
    transfers.erase(it);
    if (std::none_of(transfers.begin(), transfers.end(), [&](const Transfer& t) { return t.requestor == requestor; })) {
      XSelectInput(dpy, requestor, NoEventMask);
      XSync(dpy, False);
      x11::take_error();
    }
  }
}

void X11Clipboard::Impl::drop_transfers_to(Window requestor) {
  const auto dropped = std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == requestor; });
  if (dropped == 0) return;
  // A window that still exists (a reader that stopped asking) is no longer watched; one that is gone gives an error.
  XSelectInput(dpy, requestor, NoEventMask);
  XSync(dpy, False);
  x11::take_error();
}

void X11Clipboard::Impl::expire(std::chrono::steady_clock::time_point now) {
  std::vector<Window> idle;
  for (const auto& t : transfers)
    if (now - t.asked >= options.transfer_timeout) idle.push_back(t.requestor);
  for (Window w : idle) drop_transfers_to(w);
  if (primary_lent && now >= loan_ends) give_back_primary();
}

int X11Clipboard::Impl::wait_limit_ms(std::chrono::steady_clock::time_point now) const {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const auto& t : transfers) {
    const auto at = t.asked + options.transfer_timeout;
    if (!next || at < *next) next = at;
  }
  if (primary_lent && (!next || loan_ends < *next)) next = loan_ends;
  if (!next) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

size_t X11Clipboard::transfers_under_way() {
  auto r = impl_->call<size_t>([this]() -> std::expected<size_t, std::string> { return impl_->transfers.size(); });
  return r.value_or(0);
}

}  // namespace nuvek::platform
