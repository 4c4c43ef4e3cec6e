// The focused application of the X11 tests: a window of its own with the input focus that handles Ctrl+V by
// asking for the CLIPBOARD (following INCR transfers) and turns other key presses into text through the input
// method. What it received is read back as the text, the submit keys and the keycodes it saw pressed. Beside it,
// a probe that looks at and presses keys on the server as a device would.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nuvek::test {

// From now on, a connection of this process to an X server that is lost ends the process as Xlib would, but
// first says whose connection it was (the test client's, the probe's, or the code under test's), on which
// thread, and what `server_output` returns, so that the failure says what the server saw. Null `server_output`
// marks the tear-down: a connection lost from then on outlived its test.
void report_lost_x_connections(std::function<std::string()> server_output);
// While set, a lost connection of the code under test is left to the code under test (the test's own still end
// the process): for a test that breaks such a connection on purpose.
void tolerate_lost_x_connections_under_test(bool tolerate);

class X11TestClient {
 public:
  explicit X11TestClient(const std::string& display);
  ~X11TestClient();
  bool ok() const;

  std::string text() const;
  // "Return", "ctrl+Return" and "Tab", in the order they came.
  std::vector<std::string> keys() const;
  std::vector<unsigned> keycodes() const;
  int failed_pastes() const;
  using Pred = std::function<bool(const std::string& text, const std::vector<std::string>& keys)>;
  // Waits until `pred` holds for what the client received, or `limit` passes.
  bool wait(const Pred& pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  bool wait_for_text(const std::string& expected, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return wait([&](const std::string& t, const std::vector<std::string>&) { return t.size() >= expected.size(); },
                limit);
  }
  void clear();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class X11Probe {
 public:
  explicit X11Probe(const std::string& display);
  ~X11Probe();
  bool ok() const;
  // Whether the key with this evdev code is down, as the server's keymap says.
  bool key_down(unsigned evdev);
  // A key event sent as a device would, `delay_ms` after the previous one (the X server waits, and stamps the
  // event with its own clock).
  void fake_key(unsigned evdev, bool down, unsigned long delay_ms = 0);
  // Keycodes without any symbol.
  int empty_keycodes();
  // Whether some client owns the selection of this name ("CLIPBOARD").
  bool selection_owned(const std::string& selection);
  // Has the server drop the connection of the client owning this selection, as `xkill` would; false when nobody
  // owns it.
  bool kill_selection_owner(const std::string& selection);
  // The class name in the WM_CLASS of the window with the input focus (or of its nearest ancestor that has one);
  // empty when the focus is on no such window.
  std::string focused_class();
  // The titles (_NET_WM_NAME, else WM_NAME) of the clients' top-level windows, found below a window manager's
  // frames as well.
  std::vector<std::string> window_titles();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A reader of the CLIPBOARD's text with a window and a connection of its own, which can stop in the middle of an
// INCR transfer, as a program does that ends or hangs while it pastes.
class X11TestReader {
 public:
  explicit X11TestReader(const std::string& display);
  ~X11TestReader();
  bool ok() const;
  // Its window's id.
  unsigned long window() const;
  // Asks for the text, takes the INCR announcement and the first step, then asks for the next step and stops
  // there; false when the owner did not answer with INCR.
  bool start_transfer_and_stop();
  // The whole text, INCR steps followed to the end; nothing when the owner did not answer in time.
  std::optional<std::string> read_all(std::chrono::milliseconds limit = std::chrono::seconds(60));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// How the tests' clipboard manager asks for the clipboard's text at quit.
struct X11TestClipboardManagerOptions {
  // Every target the requestor lists, and each of `extra_targets`, in one MULTIPLE request, as the clipboard
  // managers of the desktops ask; otherwise UTF8_STRING alone, when listed.
  bool through_multiple = false;
  std::vector<std::string> extra_targets;
  // The answer to SAVE_TARGETS (and the take-over of the clipboard) waits for `answer()`; the text is taken
  // before.
  bool hold_answer = false;
};

// A clipboard manager: owns CLIPBOARD_MANAGER and, asked to SAVE_TARGETS, reads the targets the requestor lists,
// takes the clipboard's text (following INCR transfers), then the CLIPBOARD selection itself, which it serves as
// UTF8_STRING, and answers the request.
class X11TestClipboardManager {
 public:
  explicit X11TestClipboardManager(const std::string& display, X11TestClipboardManagerOptions options = {});
  ~X11TestClipboardManager();
  bool ok() const;
  // The text saved so far (empty until a save).
  std::string saved() const;
  bool wait_saved(std::chrono::milliseconds limit) const;
  // The names of the targets the last SAVE_TARGETS request listed.
  std::vector<std::string> listed_targets() const;

  // What one pair of the MULTIPLE request brought: the type's name and the bytes (format 32 items as longs).
  struct Stored {
    std::string type;
    std::string data;
  };
  // By target name, each pair of the last MULTIPLE request; nothing for a pair the owner answered with None.
  std::map<std::string, std::optional<Stored>> stored() const;
  // With `hold_answer`: waits until the text is taken and the answer held.
  bool wait_held(std::chrono::milliseconds limit) const;
  // Lets the held answer go.
  void answer();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvek::test
