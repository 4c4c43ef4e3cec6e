#include "paste/paste.hpp"

#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace nuvek::paste {

namespace {

using platform::Key;
constexpr std::string_view kTarget = "nuvek_core::paste";

// A platform layer that throws is treated like one that reports the failure: an exception must neither leave
// a key held down nor escape into the pipeline.
template <class F>
auto guarded(F f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  try {
    return f();
  } catch (const std::exception& e) {
    return R(std::unexpect, std::string(e.what()));
  } catch (...) {
    return R(std::unexpect, std::string("unknown error"));
  }
}

template <class F>
bool guarded_bool(F f, bool on_error) {
  try {
    return f();
  } catch (...) {
    return on_error;
  }
}

// The follow-ups are best-effort: without a runtime to run them on they are skipped, not thrown into the caller.
bool has_executor(const PasteContext& ctx, std::string_view what) {
  if (ctx.executor) return true;
  log::warn(kTarget, "{} skipped (best-effort, ignored): no executor", what);
  return false;
}

// Releases Control, logging a failure with `what` in front of the layer's text; never fails the caller.
void release_control(platform::KeySynth& synth, std::string_view what) {
  auto r = guarded([&] { return synth.release(Key::Control); });
  if (!r) log::warn(kTarget, "{}{}", what, r.error());
}

std::expected<void, PasteError> key_input(std::expected<void, std::string> r) {
  if (r) return {};
  return std::unexpected(PasteError(PasteError::Kind::KeyInput, std::move(r.error())));
}

// The chord the focused application pastes with: its modifiers pressed in order, the last key clicked, the
// modifiers released in reverse. A modifier whose press may have gone out is always released: one left down
// would garble whatever the user types next.
std::expected<void, PasteError> send_paste_chord(platform::KeySynth& synth) {
  std::vector<Key> chord;
  try {
    chord = synth.prepare_paste();
  } catch (...) {
    chord.clear();
  }
  if (chord.empty()) chord = {Key::Control, Key::V};
  const Key last = chord.back();
  chord.pop_back();
  auto release_all = [&](size_t count) {
    for (size_t i = count; i-- > 0;) {
      auto r = guarded([&] { return synth.release(chord[i]); });
      if (r) continue;
      const std::string_view name = chord[i] == Key::Control ? "Ctrl" : platform::key_name(chord[i]);
      log::warn(kTarget, "paste: {} release failed: {}", name, r.error());
    }
  };
  for (size_t i = 0; i < chord.size(); ++i) {
    if (auto pressed = guarded([&] { return synth.press(chord[i]); }); !pressed) {
      release_all(i + 1);
      return key_input(std::move(pressed));
    }
  }
  auto clicked = guarded([&] { return synth.click(last); });
  release_all(chord.size());
  return key_input(std::move(clicked));
}

std::expected<std::unique_ptr<platform::KeySynth>, std::string> create_synth(platform::KeySynthFactory& keys) {
  auto r = guarded([&] { return keys.create(); });
  if (r && !*r) return std::unexpected(std::string("no synthesiser"));
  return r;
}

std::expected<void, PasteError> paste_by_keystroke(const PasteContext& ctx, std::string_view text, AutoSubmitKey key) {
  auto synth = create_synth(*ctx.keys);
  if (!synth) return std::unexpected(PasteError(PasteError::Kind::SynthesizerInit, std::move(synth.error())));
  if (auto typed = key_input(guarded([&] { return (*synth)->type_text(text); })); !typed) return typed;
  if (key != AutoSubmitKey::None) {
    // The typed text is already in the application: no pause needed before the submit key.
    if (auto r = auto_submit(**synth, key); !r) {
      log::warn(kTarget, "keystroke auto-submit failed (best-effort, ignored): {}", r.error().message());
    }
  }
  return {};
}

std::expected<void, PasteError> paste_by_clipboard(const PasteContext& ctx, std::string_view text, bool restore,
                                                   AutoSubmitKey key) {
  std::optional<PreviousClipboard> previous;
  {
    // Held from the read to the write: a restore that waits cannot act between them, and either finished before
    // (the clipboard holds what it put back) or gives way after.
    std::unique_lock<std::mutex> hold;
    if (restore) {
      hold = std::unique_lock(ctx.pending->mutex);
      previous = ctx.pending->take_over(read_previous(*ctx.clipboard));
    }
    if (auto w = guarded([&] { return ctx.clipboard->write_text(text); }); !w) {
      return std::unexpected(PasteError(PasteError::Kind::Clipboard, std::move(w.error())));
    }
    if (restore) ctx.pending->waiting = 0;
  }
  if (ctx.pause) {
    ctx.pause(kClipboardSettle);
  } else {
    std::this_thread::sleep_for(kClipboardSettle);
  }

  // From here on a failure leaves the dictated text on the clipboard, so the user can still paste it by hand.
  auto synth = create_synth(*ctx.keys);
  if (!synth) return std::unexpected(PasteError(PasteError::Kind::SynthesizerInit, std::move(synth.error())));

  if (auto sent = send_paste_chord(**synth); !sent) return sent;

  if (restore) restore_clipboard_later(ctx, std::string(text), std::move(*previous));
  if (key != AutoSubmitKey::None) auto_submit_later(ctx, key);
  return {};
}

}  // namespace

PreviousClipboard PendingRestore::take_over(PreviousClipboard read_now) {
  // The clipboard still holds the earlier paste's text: what that paste saved is what the user had.
  if (waiting != 0 && !pasted.empty() && read_now.kind == PreviousClipboard::Kind::Text && read_now.text == pasted)
    return previous;
  return read_now;
}

std::string PasteError::message() const {
  switch (kind_) {
    case Kind::Clipboard: return "clipboard: " + detail_;
    case Kind::SynthesizerInit: return "keysynth init: " + detail_;
    case Kind::KeyInput: return "keysynth input: " + detail_;
  }
  return detail_;
}

std::expected<void, PasteError> paste_text(const PasteContext& ctx, std::string_view text, bool restore,
                                           PasteMethod method, AutoSubmitKey key) {
  switch (method) {
    case PasteMethod::Keystroke: return paste_by_keystroke(ctx, text, key);
    case PasteMethod::Auto:
    case PasteMethod::Clipboard: break;
  }
  return paste_by_clipboard(ctx, text, restore, key);
}

std::expected<void, PasteError> auto_submit(platform::KeySynth& synth, AutoSubmitKey key) {
  switch (key) {
    case AutoSubmitKey::None: return {};
    case AutoSubmitKey::Enter: return key_input(guarded([&] { return synth.click(Key::Enter); }));
    case AutoSubmitKey::Tab: return key_input(guarded([&] { return synth.click(Key::Tab); }));
    case AutoSubmitKey::CtrlEnter: {
      if (auto pressed = guarded([&] { return synth.press(Key::Control); }); !pressed) {
        release_control(synth, "auto-submit: Ctrl release failed: ");
        return key_input(std::move(pressed));
      }
      auto clicked = guarded([&] { return synth.click(Key::Enter); });
      release_control(synth, "auto-submit: Ctrl release failed: ");
      return key_input(std::move(clicked));
    }
  }
  return {};
}

PreviousClipboard read_previous(platform::Clipboard& clipboard) {
  if (auto text = guarded([&] { return clipboard.read_text(); })) return PreviousClipboard::of_text(std::move(*text));
  // No text to read back. Only a clipboard known to hold nothing may be emptied by the restore; anything
  // else (an image, files, or a clipboard too busy to tell) is saved where the layer can, or left alone.
  if (guarded_bool([&] { return clipboard.is_empty(); }, false)) return PreviousClipboard::empty();
  auto saved = guarded([&] { return clipboard.save_all(); });
  if (!saved) {
    log::debug(kTarget, "clipboard content could not be saved for the restore: {}", saved.error());
    return PreviousClipboard::other();
  }
  return PreviousClipboard::other(std::move(*saved));
}

std::expected<void, PasteError> restore_clipboard(platform::Clipboard& clipboard, std::string_view pasted,
                                                  const PreviousClipboard& previous) {
  // An empty text is never taken for the clipboard's own content.
  if (pasted.empty()) return {};
  platform::ClipboardRestore back;
  switch (previous.kind) {
    case PreviousClipboard::Kind::Text:
      back.kind = platform::ClipboardRestore::Kind::Text;
      back.text = previous.text;
      break;
    case PreviousClipboard::Kind::Empty: back.kind = platform::ClipboardRestore::Kind::Empty; break;
    case PreviousClipboard::Kind::Other:
      if (!previous.items) {
        // Emptying would not bring the old content back either; the dictated text is more use than nothing.
        log::debug(kTarget, "previous clipboard content was not text and could not be saved; left as is");
        return {};
      }
      back.kind = platform::ClipboardRestore::Kind::Items;
      back.items = *previous.items;
      break;
  }
  // The check and the write in one step of the layer: another paste's write lands before it or after it.
  auto done = guarded([&] { return clipboard.restore_if_unchanged(pasted, back); });
  if (!done) return std::unexpected(PasteError(PasteError::Kind::Clipboard, std::move(done.error())));
  return {};
}

void restore_clipboard_later(const PasteContext& ctx, std::string pasted, PreviousClipboard previous) {
  if (!has_executor(ctx, "clipboard restore")) return;
  auto clock = runtime::Clock::or_system(ctx.clock);
  auto deadline = clock->now() + kRestoreDelay;
  uint64_t turn;
  {
    std::lock_guard lock(ctx.pending->mutex);
    turn = ++ctx.pending->last;
    ctx.pending->waiting = turn;
    ctx.pending->pasted = pasted;
    ctx.pending->previous = previous;
  }
  auto restore = [clipboard = ctx.clipboard, pending = ctx.pending, turn, pasted = std::move(pasted),
                  previous = std::move(previous)] {
    // Held through the restore: a paste that begins meanwhile reads the clipboard once it is done.
    std::lock_guard lock(pending->mutex);
    if (pending->waiting != turn) {
      log::debug(kTarget, "clipboard restore gives way to a later paste's");
      return;
    }
    pending->waiting = 0;
    if (auto r = restore_clipboard(*clipboard, pasted, previous); !r) {
      log::warn(kTarget, "clipboard restore failed (best-effort, ignored): {}", r.error().message());
    }
  };
  runtime::spawn(
      ctx.executor, "paste clipboard restore",
      [clock, deadline, blocking = ctx.blocking, restore = std::move(restore)]() -> boost::asio::awaitable<void> {
        co_await clock->sleep_until(deadline);
        // A read and a write of the clipboard, each waiting on its owner.
        auto restoring = runtime::on_blocking(blocking, restore);
        co_await std::move(restoring);
      },
      kTarget);
}

void auto_submit_later(const PasteContext& ctx, AutoSubmitKey key) {
  if (!has_executor(ctx, "auto-submit")) return;
  auto clock = runtime::Clock::or_system(ctx.clock);
  auto deadline = clock->now() + kAutoSubmitDelay;
  auto submit = [keys = ctx.keys, key] {
    auto synth = create_synth(*keys);
    if (!synth) {
      log::warn(kTarget, "auto-submit: keysynth init failed (ignored): {}", synth.error());
      return;
    }
    if (auto r = auto_submit(**synth, key); !r) {
      log::warn(kTarget, "auto-submit key synthesis failed (best-effort, ignored): {}", r.error().message());
    }
  };
  runtime::spawn(
      ctx.executor, "paste auto-submit",
      [clock, deadline, blocking = ctx.blocking, submit = std::move(submit)]() -> boost::asio::awaitable<void> {
        co_await clock->sleep_until(deadline);
        // The synthesiser's keys, each a round trip to the X server.
        auto submitting = runtime::on_blocking(blocking, submit);
        co_await std::move(submitting);
      },
      kTarget);
}

}  // namespace nuvek::paste
