// Serving the CLIPBOARD and PRIMARY selections to other clients: the targets offered, the text in one property or,
// when too large for one request, in INCR steps that the requestor asks for one by one.
#include "platform/linux/x11/x11_clipboard_internal.hpp"

#include "strings/utf8.hpp"

#include <algorithm>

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
  // Obsolete clients name no property: the target's name is used.
  const Atom property = req.property == None ? req.target : req.property;
  const bool of_clipboard = req.selection == clipboard;
  const bool of_primary = req.selection == primary;
  const Time since = of_primary ? primary_owned_at : owned_at;
  const bool ours =
      ((of_clipboard && owning) || (of_primary && primary_owning)) && (req.time == CurrentTime || req.time >= since);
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
        std::erase_if(transfers,
                      [&](const Transfer& t) { return t.requestor == req.requestor && t.property == property; });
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

void X11Clipboard::Impl::continue_transfer(Window requestor, Atom property) {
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

}  // namespace nuvek::platform
