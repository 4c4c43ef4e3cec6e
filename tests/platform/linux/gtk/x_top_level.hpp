// The desktop tests' look at the X server as a window manager sees it: a top-level window found by its title.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>

namespace nuvek::test {

inline std::optional<::Window> find_top_level(Display* d, const std::string& title) {
  ::Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned n = 0;
  std::optional<::Window> out;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return out;
  for (unsigned i = 0; i < n && !out; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name && title == name) out = children[i];
    if (name) XFree(name);
  }
  if (children) XFree(children);
  return out;
}

}  // namespace nuvek::test
