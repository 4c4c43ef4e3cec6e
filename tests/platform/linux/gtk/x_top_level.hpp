// The desktop tests' look at the X server as a window manager sees it: a top-level window found by its title,
// the client window itself also where a window manager has put a frame around it.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>

namespace nuvek::test {

inline std::optional<::Window> find_top_level(Display* d, const std::string& title) {
  auto titled = [&](::Window w) {
    char* name = nullptr;
    bool same = XFetchName(d, w, &name) && name && title == name;
    if (name) XFree(name);
    return same;
  };
  ::Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned n = 0;
  std::optional<::Window> out;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return out;
  for (unsigned i = 0; i < n && !out; ++i) {
    if (titled(children[i])) {
      out = children[i];
      break;
    }
    ::Window r, p, *inner = nullptr;
    unsigned m = 0;
    if (!XQueryTree(d, children[i], &r, &p, &inner, &m)) continue;
    for (unsigned k = 0; k < m && !out; ++k)
      if (titled(inner[k])) out = inner[k];
    if (inner) XFree(inner);
  }
  if (children) XFree(children);
  return out;
}

}  // namespace nuvek::test
