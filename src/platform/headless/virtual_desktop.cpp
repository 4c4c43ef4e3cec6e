#include "platform/headless/virtual_desktop.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "log/log.hpp"

namespace nuvek::platform {

namespace {
constexpr std::string_view kVirtualDesktopTarget = "nuvek_core::platform::virtual_desktop";
}

std::string_view op_name(DesktopOp op) {
  switch (op) {
    case DesktopOp::ReadText: return "clipboard.read_text";
    case DesktopOp::WriteText: return "clipboard.write_text";
    case DesktopOp::Empty: return "clipboard.empty";
    case DesktopOp::HasText: return "clipboard.has_text";
    case DesktopOp::IsEmpty: return "clipboard.is_empty";
    case DesktopOp::SaveAll: return "clipboard.save_all";
    case DesktopOp::RestoreAll: return "clipboard.restore_all";
    case DesktopOp::CreateSynth: return "keys.create";
    case DesktopOp::DropSynth: return "keys.drop";
    case DesktopOp::Press: return "keys.press";
    case DesktopOp::Release: return "keys.release";
    case DesktopOp::Click: return "keys.click";
    case DesktopOp::TypeText: return "keys.type_text";
  }
  return "?";
}

std::filesystem::path virtual_desktop_log_path(const std::filesystem::path& runtime_dir) {
  if (const char* env = std::getenv("NUVEK_VIRTUAL_DESKTOP_LOG"); env != nullptr && *env != '\0') {
    return std::filesystem::path(env);
  }
  return runtime_dir / "virtual-desktop.jsonl";
}

// A synthesiser of the virtual desktop: every input goes to the desktop, which records it.
class VirtualKeySynth final : public KeySynth {
 public:
  explicit VirtualKeySynth(std::shared_ptr<VirtualDesktop> desktop) : desktop_(std::move(desktop)) {}
  ~VirtualKeySynth() override {
    try {
      (void)desktop_->key_event(DesktopOp::DropSynth, std::nullopt, {});
    } catch (...) {
      // A fault injected on the drop must not escape a destructor.
    }
  }
  std::expected<void, std::string> press(Key key) override { return desktop_->key_event(DesktopOp::Press, key, {}); }
  std::expected<void, std::string> release(Key key) override {
    return desktop_->key_event(DesktopOp::Release, key, {});
  }
  std::expected<void, std::string> click(Key key) override { return desktop_->key_event(DesktopOp::Click, key, {}); }
  std::expected<void, std::string> type_text(std::string_view text) override {
    return desktop_->key_event(DesktopOp::TypeText, std::nullopt, text);
  }

 private:
  std::shared_ptr<VirtualDesktop> desktop_;
};

VirtualDesktop::VirtualDesktop(VirtualDesktopOptions options)
    : clock_(options.clock ? std::move(options.clock) : runtime::Clock::system()),
      epoch_(clock_->now()),
      log_path_(std::move(options.log_path)) {
  if (log_path_) {
    std::error_code ec;
    if (log_path_->has_parent_path()) std::filesystem::create_directories(log_path_->parent_path(), ec);
    log_.open(*log_path_, std::ios::out | std::ios::app | std::ios::binary);
    if (!log_) log::warn(kVirtualDesktopTarget, "cannot open the virtual desktop log {}", log_path_->string());
  }
}

VirtualDesktop::~VirtualDesktop() = default;

std::shared_ptr<VirtualDesktop> VirtualDesktop::make(VirtualDesktopOptions options) {
  return std::shared_ptr<VirtualDesktop>(new VirtualDesktop(std::move(options)));
}

std::shared_ptr<VirtualDesktop> VirtualDesktop::make(std::filesystem::path log_path,
                                                     std::shared_ptr<runtime::Clock> clock) {
  return make(VirtualDesktopOptions{std::move(clock), std::move(log_path)});
}

std::optional<DesktopFault> VirtualDesktop::take_fault(DesktopOp op, std::optional<Key> key) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op || (it->key && it->key != key)) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    DesktopFault hit = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return hit;
  }
  return std::nullopt;
}

void VirtualDesktop::push(DesktopOp op, std::optional<Key> key, std::string text,
                          const std::optional<DesktopFault>& fault) {
  DesktopCall call{next_seq_++, clock_->now(), op, key, std::move(text), !fault, fault ? fault->error : ""};
  append_log(call);
  calls_.push_back(std::move(call));
  if (fault && fault->throws) throw std::runtime_error(fault->error);
}

void VirtualDesktop::append_log(const DesktopCall& call) {
  if (!log_.is_open()) return;
  using Ms = std::chrono::duration<double, std::milli>;
  nlohmann::ordered_json line;
  line["seq"] = call.seq;
  line["t_ms"] = std::chrono::duration_cast<Ms>(call.at - epoch_).count();
  line["op"] = op_name(call.op);
  if (call.key) line["key"] = key_name(*call.key);
  if (call.op == DesktopOp::WriteText || call.op == DesktopOp::TypeText) {
    line["text"] = call.text;  // what was sent, whether or not it went through
  } else if (call.op == DesktopOp::ReadText) {
    if (call.ok) line["text"] = call.text;
  } else if (call.op == DesktopOp::HasText || call.op == DesktopOp::IsEmpty) {
    line["result"] = call.text == "true";
  }
  line["ok"] = call.ok;
  if (!call.ok) line["error"] = call.error;
  // Replacement of invalid UTF-8 keeps a line for every call whatever a caller passed in.
  log_ << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  log_.flush();
}

std::expected<std::string, std::string> VirtualDesktop::read_text() {
  std::lock_guard lock(mutex_);
  return read_text_locked();
}

std::expected<std::string, std::string> VirtualDesktop::read_text_locked() {
  auto fault = take_fault(DesktopOp::ReadText, std::nullopt);
  std::optional<std::string> text;
  if (!fault) {
    auto it = std::find_if(content_.begin(), content_.end(),
                           [](const ClipboardItem& i) { return i.format == kClipboardTextFormat; });
    if (it == content_.end()) {
      fault = DesktopFault{DesktopOp::ReadText, std::nullopt,
                           content_.empty() ? "the clipboard is empty" : "the clipboard holds no text"};
    } else {
      text = it->data;
    }
  }
  push(DesktopOp::ReadText, std::nullopt, text.value_or(""), fault);
  if (fault) return std::unexpected(fault->error);
  return std::move(*text);
}

std::expected<void, std::string> VirtualDesktop::write_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  return write_text_locked(text);
}

std::expected<void, std::string> VirtualDesktop::write_text_locked(std::string_view text) {
  auto fault = take_fault(DesktopOp::WriteText, std::nullopt);
  if (!fault) content_ = {ClipboardItem{std::string(kClipboardTextFormat), std::string(text)}};
  push(DesktopOp::WriteText, std::nullopt, std::string(text), fault);
  if (fault) return std::unexpected(fault->error);
  return {};
}

std::expected<void, std::string> VirtualDesktop::empty() {
  std::lock_guard lock(mutex_);
  return empty_locked();
}

std::expected<void, std::string> VirtualDesktop::empty_locked() {
  auto fault = take_fault(DesktopOp::Empty, std::nullopt);
  if (!fault) content_.clear();
  push(DesktopOp::Empty, std::nullopt, {}, fault);
  if (fault) return std::unexpected(fault->error);
  return {};
}

bool VirtualDesktop::has_text() {
  std::lock_guard lock(mutex_);
  // A failing format query reads as "no", as the system's does.
  auto fault = take_fault(DesktopOp::HasText, std::nullopt);
  bool yes = !fault && std::any_of(content_.begin(), content_.end(),
                                   [](const ClipboardItem& i) { return i.format == kClipboardTextFormat; });
  push(DesktopOp::HasText, std::nullopt, yes ? "true" : "false", fault);
  return yes;
}

bool VirtualDesktop::is_empty() {
  std::lock_guard lock(mutex_);
  // A failing query reads as "not empty": nobody should clear a clipboard on a guess.
  auto fault = take_fault(DesktopOp::IsEmpty, std::nullopt);
  bool yes = !fault && content_.empty();
  push(DesktopOp::IsEmpty, std::nullopt, yes ? "true" : "false", fault);
  return yes;
}

std::expected<ClipboardSnapshot, std::string> VirtualDesktop::save_all() {
  std::lock_guard lock(mutex_);
  auto fault = take_fault(DesktopOp::SaveAll, std::nullopt);
  push(DesktopOp::SaveAll, std::nullopt, {}, fault);
  if (fault) return std::unexpected(fault->error);
  return content_;
}

std::expected<void, std::string> VirtualDesktop::restore_all(const ClipboardSnapshot& items) {
  std::lock_guard lock(mutex_);
  return restore_all_locked(items);
}

std::expected<void, std::string> VirtualDesktop::restore_all_locked(const ClipboardSnapshot& items) {
  auto fault = take_fault(DesktopOp::RestoreAll, std::nullopt);
  if (!fault) content_ = items;
  push(DesktopOp::RestoreAll, std::nullopt, {}, fault);
  if (fault) return std::unexpected(fault->error);
  return {};
}

std::expected<bool, std::string> VirtualDesktop::restore_if_unchanged(std::string_view pasted,
                                                                      const ClipboardRestore& previous) {
  // One hold of the lock from the check to the write: a write of another thread waits for both.
  std::lock_guard lock(mutex_);
  auto current = read_text_locked();
  if (!current || pasted.empty() || *current != pasted) return false;
  if (restore_hold_) restore_hold_();
  std::expected<void, std::string> done;
  switch (previous.kind) {
    case ClipboardRestore::Kind::Text: done = write_text_locked(previous.text); break;
    case ClipboardRestore::Kind::Empty: done = empty_locked(); break;
    case ClipboardRestore::Kind::Items: done = restore_all_locked(previous.items); break;
  }
  if (!done) return std::unexpected(std::move(done.error()));
  return true;
}

void VirtualDesktop::set_restore_hold(std::function<void()> hold) {
  std::lock_guard lock(mutex_);
  restore_hold_ = std::move(hold);
}

std::expected<std::unique_ptr<KeySynth>, std::string> VirtualDesktop::create() {
  {
    std::lock_guard lock(mutex_);
    auto fault = take_fault(DesktopOp::CreateSynth, std::nullopt);
    push(DesktopOp::CreateSynth, std::nullopt, {}, fault);
    if (fault) return std::unexpected(fault->error);
  }
  return std::make_unique<VirtualKeySynth>(shared_from_this());
}

std::expected<void, std::string> VirtualDesktop::key_event(DesktopOp op, std::optional<Key> key,
                                                           std::string_view text) {
  std::lock_guard lock(mutex_);
  auto fault = take_fault(op, key);
  if (!fault && key) {
    auto held = std::find(held_.begin(), held_.end(), *key);
    if (op == DesktopOp::Press && held == held_.end()) held_.push_back(*key);
    if (op == DesktopOp::Release && held != held_.end()) held_.erase(held);
  }
  push(op, key, std::string(text), fault);
  if (fault) return std::unexpected(fault->error);
  return {};
}

void VirtualDesktop::set_clipboard(ClipboardSnapshot items) {
  std::lock_guard lock(mutex_);
  content_ = std::move(items);
}

void VirtualDesktop::set_clipboard_text(std::string text) {
  set_clipboard({ClipboardItem{std::string(kClipboardTextFormat), std::move(text)}});
}

ClipboardSnapshot VirtualDesktop::clipboard() const {
  std::lock_guard lock(mutex_);
  return content_;
}

void VirtualDesktop::inject(DesktopFault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

std::vector<DesktopCall> VirtualDesktop::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void VirtualDesktop::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::vector<Key> VirtualDesktop::held_keys() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace nuvek::platform
