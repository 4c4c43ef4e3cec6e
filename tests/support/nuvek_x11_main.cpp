// The desktop program as a desktop shell on X11 runs it: the X11 clipboard, keys and hotkey source in place of
// the virtual desktop and the key-event socket. The end-to-end tests start it under a private Xvfb.
#include "app/app.hpp"

int main() {
  nuvek::app::RunOptions options;
  options.desktop_input = nuvek::platform::DesktopInputLayer::X11;
  int code = nuvek::app::run(std::move(options));
  std::fflush(nullptr);
  std::_Exit(code);
}
