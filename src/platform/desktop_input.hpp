// The desktop's input layers as one set: the clipboard, synthetic keys and the global key hook. The shell in use
// decides which set the application gets: the virtual desktop and the key-event socket for the headless shell,
// the X11 layers for a desktop session.
#pragma once

#include <functional>
#include <memory>

#include "platform/clipboard.hpp"
#include "platform/key_hook.hpp"
#include "platform/keysynth.hpp"

namespace nuvek::platform {

enum class DesktopInputLayer {
  Virtual,  // the virtual desktop's clipboard and keys, and the key-event socket
  X11,      // the X server's clipboard, XTest keys and XInput2 raw keys (stand-ins when no display answers)
};

struct DesktopInput {
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<KeySynthFactory> keys;
  std::shared_ptr<KeyHookSource> hook;
  // Run once when the application quits (the X11 clipboard hands its text to a clipboard manager); may be empty.
  std::function<void()> at_quit;
};

}  // namespace nuvek::platform
