// An in-process stand-in for the desktop's clipboard and synthetic keyboard input, used by the headless app
// and by tests. It keeps the clipboard's content, records every call with the time its clock gives, can be
// told to fail chosen calls, and can append each operation as one JSON line to a log file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/keysynth.hpp"
#include "runtime/clock.hpp"

namespace nuvek::platform {

enum class DesktopOp : uint8_t {
  ReadText,
  WriteText,
  Empty,
  HasText,
  IsEmpty,
  SaveAll,
  RestoreAll,
  CreateSynth,
  DropSynth,
  Press,
  Release,
  Click,
  TypeText,
};

// "clipboard.read_text", "keys.press", … as the JSON log names them.
std::string_view op_name(DesktopOp op);

struct DesktopCall {
  uint64_t seq = 0;
  runtime::Instant at{};
  DesktopOp op{};
  std::optional<Key> key;
  std::string text;  // text written, typed or read back
  bool ok = true;
  std::string error;
};

// Makes matching calls fail: the first `skip` matches pass, the next `times` fail (zero or negative: every
// one). With `throws` the call throws std::runtime_error instead of returning the error, as a faulty layer might.
struct DesktopFault {
  DesktopOp op{};
  std::optional<Key> key = std::nullopt;  // only calls on this key, for key operations
  std::string error = "injected failure";
  int skip = 0;
  int times = 1;
  bool throws = false;
};

struct VirtualDesktopOptions {
  std::shared_ptr<runtime::Clock> clock;          // the system clock when unset
  std::optional<std::filesystem::path> log_path;  // one JSON line per operation, appended
};

// The log file the headless app uses: NUVEK_VIRTUAL_DESKTOP_LOG when set and not empty, otherwise
// "virtual-desktop.jsonl" in `runtime_dir`.
std::filesystem::path virtual_desktop_log_path(const std::filesystem::path& runtime_dir);

class VirtualDesktop final : public Clipboard,
                             public KeySynthFactory,
                             public std::enable_shared_from_this<VirtualDesktop> {
 public:
  static std::shared_ptr<VirtualDesktop> make(VirtualDesktopOptions options = {});
  static std::shared_ptr<VirtualDesktop> make(std::filesystem::path log_path,
                                              std::shared_ptr<runtime::Clock> clock = nullptr);
  ~VirtualDesktop() override;

  // Clipboard
  std::expected<std::string, std::string> read_text() override;
  std::expected<void, std::string> write_text(std::string_view text) override;
  std::expected<void, std::string> empty() override;
  bool has_text() override;
  bool is_empty() override;
  std::expected<ClipboardSnapshot, std::string> save_all() override;
  std::expected<void, std::string> restore_all(const ClipboardSnapshot& items) override;
  // Recorded as the read and the write (or emptying, or restore_all) it makes, both under one hold of the lock.
  std::expected<bool, std::string> restore_if_unchanged(std::string_view pasted,
                                                        const ClipboardRestore& previous) override;

  // KeySynthFactory
  std::expected<std::unique_ptr<KeySynth>, std::string> create() override;

  // What another application does, unrecorded: puts content on the clipboard or reads it.
  void set_clipboard(ClipboardSnapshot items);
  void set_clipboard_text(std::string text);
  ClipboardSnapshot clipboard() const;

  // Called inside every restore_if_unchanged, after its check found the pasted text and before its write, with the
  // clipboard held: a test makes another call wait there to show that nothing comes between. Unset: nothing.
  void set_restore_hold(std::function<void()> hold);

  void inject(DesktopFault fault);
  std::vector<DesktopCall> calls() const;
  void clear_calls();
  // Keys pressed by the synthesisers and not released yet.
  std::vector<Key> held_keys() const;
  // The time calls are measured from (the desktop's creation); the JSON log's "t_ms" counts from it.
  runtime::Instant epoch() const { return epoch_; }

 private:
  friend class VirtualKeySynth;
  explicit VirtualDesktop(VirtualDesktopOptions options);
  // The first fault matching the call, consumed; nothing when the call goes through.
  std::optional<DesktopFault> take_fault(DesktopOp op, std::optional<Key> key);
  // Records a call (and logs it); a throwing fault then throws.
  // Called with the mutex held.
  void push(DesktopOp op, std::optional<Key> key, std::string text, const std::optional<DesktopFault>& fault);
  // The clipboard calls, with the mutex held.
  std::expected<std::string, std::string> read_text_locked();
  std::expected<void, std::string> write_text_locked(std::string_view text);
  std::expected<void, std::string> empty_locked();
  std::expected<void, std::string> restore_all_locked(const ClipboardSnapshot& items);
  std::expected<void, std::string> key_event(DesktopOp op, std::optional<Key> key, std::string_view text);
  void append_log(const DesktopCall& call);

  std::shared_ptr<runtime::Clock> clock_;
  runtime::Instant epoch_;
  mutable std::mutex mutex_;
  ClipboardSnapshot content_;
  std::vector<DesktopFault> faults_;
  std::function<void()> restore_hold_;
  std::vector<DesktopCall> calls_;
  std::vector<Key> held_;
  uint64_t next_seq_ = 1;
  std::optional<std::filesystem::path> log_path_;
  std::ofstream log_;
};

}  // namespace nuvek::platform
