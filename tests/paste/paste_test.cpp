#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "support/eventually.hpp"

#include "harness.hpp"
#include "runtime/runtime.hpp"

namespace nuvek::paste::testing {
namespace {

using platform::ClipboardItem;
using platform::ClipboardSnapshot;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::vector<std::string> submit_keys(AutoSubmitKey key) {
  switch (key) {
    case AutoSubmitKey::None: return {};
    case AutoSubmitKey::Enter: return {"keys.click Enter"};
    case AutoSubmitKey::Tab: return {"keys.click Tab"};
    case AutoSubmitKey::CtrlEnter: return {"keys.press Control", "keys.click Enter", "keys.release Control"};
  }
  return {};
}

void append_at(std::vector<std::string>& out, int ms, const std::vector<std::string>& ops) {
  for (const auto& op : ops) out.push_back(fmt::format("{} {}", ms, op));
}

// Every method with every submit key: the desktop calls and the virtual time of each.
struct SequenceCase {
  PasteMethod method;
  AutoSubmitKey key;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << to_string(c.method) << " + " << to_string(c.key); }

class PasteSequence : public PasteHarness, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(PasteSequence, CallsAndTimings) {
  auto [method, key] = GetParam();
  desk->set_clipboard_text("old");

  ASSERT_TRUE(paste("hello", /*restore=*/true, method, key));
  run_for();

  std::vector<std::string> want;
  if (method == PasteMethod::Keystroke) {
    // Typed, then submitted at once; the clipboard is never touched and the restore flag is not used.
    append_at(want, 0, {"keys.create", "keys.type_text \"hello\""});
    append_at(want, 0, submit_keys(key));
    append_at(want, 0, {"keys.drop"});
  } else {
    append_at(want, 0, {"clipboard.read_text \"old\"", "clipboard.write_text \"hello\""});
    append_at(want, 30, {"keys.create", "keys.press Control", "keys.click V", "keys.release Control", "keys.drop"});
    if (key != AutoSubmitKey::None) {
      append_at(want, 180, {"keys.create"});
      append_at(want, 180, submit_keys(key));
      append_at(want, 180, {"keys.drop"});
    }
    append_at(want, 530, {"clipboard.read_text \"hello\"", "clipboard.write_text \"old\""});
  }
  EXPECT_THAT(lines(), ElementsAreArray(want));
  EXPECT_THAT(desk->held_keys(), IsEmpty());
  EXPECT_EQ(desk->clipboard(), (ClipboardSnapshot{{"text", "old"}}));
  EXPECT_THAT(warnings(), IsEmpty());
}

std::vector<SequenceCase> all_sequences() {
  std::vector<SequenceCase> out;
  for (auto m : {PasteMethod::Auto, PasteMethod::Clipboard, PasteMethod::Keystroke}) {
    for (auto k : {AutoSubmitKey::None, AutoSubmitKey::Enter, AutoSubmitKey::CtrlEnter, AutoSubmitKey::Tab}) {
      out.push_back({m, k});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(MethodByKey, PasteSequence, ::testing::ValuesIn(all_sequences()), [](const auto& info) {
  return std::string(to_string(info.param.method)) + "_" + std::string(to_string(info.param.key));
});

// The clipboard's later life: what the restore finds and what it leaves.
class ClipboardRestore : public PasteHarness {};

TEST_F(ClipboardRestore, WithRestoreOffNothingIsReadBeforeTheWriteAndNothingRestored) {
  desk->set_clipboard_text("old");
  ASSERT_TRUE(paste("hello", false, PasteMethod::Clipboard, AutoSubmitKey::None));
  run_for();
  EXPECT_THAT(lines(), ElementsAreArray({"0 clipboard.write_text \"hello\"", "30 keys.create", "30 keys.press Control",
                                         "30 keys.click V", "30 keys.release Control", "30 keys.drop"}));
  EXPECT_EQ(desk->clipboard(), (ClipboardSnapshot{{"text", "hello"}}));
}

TEST_F(ClipboardRestore, ContentCopiedMeanwhileStays) {
  desk->set_clipboard_text("old");
  ASSERT_TRUE(paste("hello", true, PasteMethod::Clipboard, AutoSubmitKey::None));
  run_for(200ms);
  desk->set_clipboard({{"image/png", "\x89PNG"}});  // the user copies an image
  run_for(800ms);
  EXPECT_EQ(lines().back(), "530 clipboard.read_text !the clipboard holds no text");
  EXPECT_EQ(desk->clipboard(), (ClipboardSnapshot{{"image/png", "\x89PNG"}}));

  desk->set_clipboard_text("old");
  auto start = now_ms();
  ASSERT_TRUE(paste("hello", true, PasteMethod::Clipboard, AutoSubmitKey::None));
  run_for(100ms);
  desk->set_clipboard_text("copied");
  run_for(900ms);
  EXPECT_EQ(lines().back(), fmt::format("{} clipboard.read_text \"copied\"", start + 530));
  EXPECT_EQ(desk->clipboard(), (ClipboardSnapshot{{"text", "copied"}}));
}

// A second paste while the first one's restore waits, and what the clipboard holds once both restores are done.
struct SecondPasteCase {
  std::string name;
  runtime::Duration gap;              // from the end of the first paste to the start of the second
  std::optional<std::string> copied;  // the user copies this halfway through the gap
  bool second_restores;               // the user's setting for the second paste
  std::string after;                  // the clipboard's text at the end
};

void PrintTo(const SecondPasteCase& c, std::ostream* os) { *os << c.name; }

class SecondPaste : public PasteHarness, public ::testing::WithParamInterface<SecondPasteCase> {};

TEST_P(SecondPaste, TheClipboardEndsWithTheUsersText) {
  const auto& c = GetParam();
  desk->set_clipboard_text("old");
  ASSERT_TRUE(paste("one", true, PasteMethod::Clipboard, AutoSubmitKey::Enter));
  run_for(c.gap / 2);
  if (c.copied) desk->set_clipboard_text(*c.copied);
  run_for(c.gap - c.gap / 2);
  const long second = now_ms();
  ASSERT_TRUE(paste("two", c.second_restores, PasteMethod::Clipboard, AutoSubmitKey::Enter));
  run_for(2000ms);
  EXPECT_EQ(desk->clipboard(), (ClipboardSnapshot{{"text", c.after}})) << ::testing::PrintToString(lines());
  auto l = lines();
  // The first paste's text is never put back, and nothing overwrites the second paste before its own restore.
  EXPECT_EQ(std::count(l.begin(), l.end(), fmt::format("{} clipboard.write_text \"two\"", second)), 1);
  EXPECT_EQ(std::count(l.begin(), l.end(), "0 clipboard.write_text \"one\""), 1);
  EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& x) { return x.ends_with("write_text \"one\""); }),
            1);
  for (const auto& line : l) {
    const long at = std::stol(line);
    if (at > second && at < second + 530) {
      EXPECT_EQ(line.find("clipboard.write"), std::string::npos) << line;
    }
  }
  // The submit keys keep their time: 150 ms after each paste's keys.
  EXPECT_EQ(std::count(l.begin(), l.end(), "180 keys.click Enter"), 1);
  EXPECT_EQ(std::count(l.begin(), l.end(), fmt::format("{} keys.click Enter", second + 180)), 1);
  EXPECT_THAT(warnings(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Restore, SecondPaste,
    ::testing::Values(
        // The second paste saves what the first one saved: the first dictation is not the user's clipboard.
        SecondPasteCase{"within_the_first_restores_delay", 100ms, std::nullopt, true, "old"},
        SecondPasteCase{"just_before_the_first_restore", 499ms, std::nullopt, true, "old"},
        // What the user copied in between is theirs, and comes back.
        SecondPasteCase{"after_a_copy_of_the_user", 100ms, "copied", true, "copied"},
        // The first restore finds the second paste there and leaves it.
        SecondPasteCase{"without_restore_for_the_second", 100ms, std::nullopt, false, "two"},
        // The first restore was done: the second one saves what it put back.
        SecondPasteCase{"after_the_first_restore", 700ms, std::nullopt, true, "old"}),
    [](const auto& info) { return info.param.name; });

// The restore's check and write are one step of the clipboard: another paste's write that comes while the restore
// has checked waits for its write, and lands after it. That paste (of another context, so that nothing but the
// clipboard orders the two) then restores what the first restore put back.
TEST_F(ClipboardRestore, AWriteThatComesBetweenTheChecksAndTheWriteLandsAfterBoth) {
  desk->set_clipboard_text("old");
  ASSERT_TRUE(paste("one", true, PasteMethod::Clipboard, AutoSubmitKey::None));
  std::atomic<bool> started{false}, landed{false};
  std::thread other;
  PasteContext another{desk, desk, clock, io.get_executor(), [](runtime::Duration) {}, {}};
  desk->set_restore_hold([&] {
    if (other.joinable()) return;
    other = std::thread([&] {
      started = true;
      EXPECT_TRUE(paste_text(another, "two", true, PasteMethod::Clipboard, AutoSubmitKey::None));
      landed = true;
    });
    ASSERT_TRUE(test::eventually([&] { return started.load(); }, 60s));
    // Held here, the other paste cannot read or write the clipboard: it is still waiting when the hold ends.
    EXPECT_FALSE(test::eventually([&] { return landed.load(); }, 100ms));
  });
  run_for(600ms);
  ASSERT_TRUE(other.joinable());
  other.join();
  desk->set_restore_hold(nullptr);
  EXPECT_EQ(desk->clipboard(), (ClipboardSnapshot{{"text", "two"}}));
  run_for(1000ms);
  // The clipboard's calls in their order, without their times (the other paste runs on its own thread).
  std::vector<std::string> l;
  for (const auto& line : lines())
    if (line.find(" clipboard.") != std::string::npos) l.push_back(line.substr(line.find(' ') + 1));
  EXPECT_THAT(l, ElementsAreArray({"clipboard.read_text \"old\"", "clipboard.write_text \"one\"",
                                   "clipboard.read_text \"one\"", "clipboard.write_text \"old\"",
                                   "clipboard.read_text \"old\"", "clipboard.write_text \"two\"",
                                   "clipboard.read_text \"two\"", "clipboard.write_text \"old\""}));
  EXPECT_EQ(desk->clipboard(), (ClipboardSnapshot{{"text", "old"}}));
}

TEST_F(ClipboardRestore, EmptyClipboardIsEmptiedAgain) {
  ASSERT_TRUE(paste("hello", true, PasteMethod::Clipboard, AutoSubmitKey::None));
  run_for();
  EXPECT_EQ(lines().back(), "530 clipboard.empty");
  EXPECT_THAT(desk->clipboard(), IsEmpty());
}

TEST_F(ClipboardRestore, NonTextContentIsPutBackWhole) {
  ClipboardSnapshot image{{"image/png", "\x89PNG"}, {"image/bmp", "BM"}};
  desk->set_clipboard(image);
  ASSERT_TRUE(paste("hello", true, PasteMethod::Clipboard, AutoSubmitKey::None));
  run_for();
  EXPECT_EQ(desk->clipboard(), image);
  EXPECT_EQ(lines().back(), "530 clipboard.restore_all");
}

TEST_F(ClipboardRestore, NonTextContentThatCannotBeSavedIsNeverEmptiedAway) {
  desk->set_clipboard({{"image/png", "\x89PNG"}});
  desk->inject({.op = DesktopOp::SaveAll, .error = "format not copyable"});
  ASSERT_TRUE(paste("hello", true, PasteMethod::Clipboard, AutoSubmitKey::None));
  run_for();
  for (const auto& l : lines()) EXPECT_EQ(l.find("clipboard.empty"), std::string::npos) << l;
  EXPECT_EQ(desk->clipboard(), (ClipboardSnapshot{{"text", "hello"}}));
}

TEST_F(ClipboardRestore, EmptyPastedTextIsNeverTakenForTheClipboardsOwnContent) {
  desk->set_clipboard_text("old");
  ASSERT_TRUE(paste("", true, PasteMethod::Clipboard, AutoSubmitKey::None));
  run_for();
  EXPECT_EQ(lines().back(), "30 keys.drop");
  EXPECT_EQ(desk->clipboard(), (ClipboardSnapshot{{"text", ""}}));
}

// A fault at each step: what the paste returns, what it logs, and that no key is left held.
struct FaultCase {
  std::string name;
  PasteMethod method;
  AutoSubmitKey key;
  DesktopFault fault;
  std::string error;    // the paste's display text; empty: the paste succeeds
  std::string warning;  // the one warning logged; empty: none
  bool submitted;       // the delayed submit key was clicked (or its click was tried)
  ClipboardSnapshot clipboard_after;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class PasteFaults : public PasteHarness, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PasteFaults, AtEachStep) {
  const auto& c = GetParam();
  desk->set_clipboard_text("old");
  desk->inject(c.fault);

  auto r = paste("hello", c.method != PasteMethod::Keystroke, c.method, c.key);
  run_for();

  if (c.error.empty()) {
    EXPECT_TRUE(r) << r.error().message();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  if (c.warning.empty()) {
    EXPECT_THAT(warnings(), IsEmpty());
  } else {
    EXPECT_THAT(warnings(), ElementsAreArray({c.warning}));
  }
  // A Control release that itself failed is the only way Control stays down.
  bool release_failed = c.fault.op == DesktopOp::Release;
  EXPECT_EQ(desk->held_keys(), release_failed ? std::vector<Key>{Key::Control} : std::vector<Key>{});
  auto l = lines();
  bool submitted =
      std::any_of(l.begin(), l.end(), [](const std::string& s) { return s.starts_with("180 keys.click"); });
  EXPECT_EQ(submitted, c.submitted);
  EXPECT_EQ(desk->clipboard(), c.clipboard_after);
}

const std::string kWarn = "nuvek_core::paste: ";
const ClipboardSnapshot kOld{{"text", "old"}};
const ClipboardSnapshot kHello{{"text", "hello"}};

DesktopFault fault(DesktopOp op, std::optional<Key> key = std::nullopt, int skip = 0, bool throws = false) {
  return DesktopFault{op, key, "injected failure", skip, 1, throws};
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PasteFaults,
    ::testing::Values(
        // The previous content cannot be read as text: saved whole instead, and still put back.
        FaultCase{"previous_read", PasteMethod::Clipboard, AutoSubmitKey::Enter, fault(DesktopOp::ReadText), "", "",
                  true, kOld},
        FaultCase{"write", PasteMethod::Clipboard, AutoSubmitKey::Enter, fault(DesktopOp::WriteText),
                  "clipboard: injected failure", "", false, kOld},
        FaultCase{"create", PasteMethod::Clipboard, AutoSubmitKey::Enter, fault(DesktopOp::CreateSynth),
                  "keysynth init: injected failure", "", false, kHello},
        FaultCase{"press_control", PasteMethod::Clipboard, AutoSubmitKey::Enter, fault(DesktopOp::Press, Key::Control),
                  "keysynth input: injected failure", "", false, kHello},
        FaultCase{"click_v", PasteMethod::Auto, AutoSubmitKey::Enter, fault(DesktopOp::Click, Key::V),
                  "keysynth input: injected failure", "", false, kHello},
        FaultCase{"click_v_throws", PasteMethod::Auto, AutoSubmitKey::Enter, fault(DesktopOp::Click, Key::V, 0, true),
                  "keysynth input: injected failure", "", false, kHello},
        FaultCase{"release_control", PasteMethod::Clipboard, AutoSubmitKey::Enter,
                  fault(DesktopOp::Release, Key::Control), "", kWarn + "paste: Ctrl release failed: injected failure",
                  true, kOld},
        FaultCase{"submit_create", PasteMethod::Clipboard, AutoSubmitKey::Enter,
                  fault(DesktopOp::CreateSynth, std::nullopt, 1), "",
                  kWarn + "auto-submit: keysynth init failed (ignored): injected failure", false, kOld},
        FaultCase{"submit_click", PasteMethod::Clipboard, AutoSubmitKey::Tab, fault(DesktopOp::Click, Key::Tab), "",
                  kWarn + "auto-submit key synthesis failed (best-effort, ignored): keysynth input: injected failure",
                  true, kOld},
        FaultCase{"submit_ctrl_press", PasteMethod::Clipboard, AutoSubmitKey::CtrlEnter,
                  fault(DesktopOp::Press, Key::Control, 1), "",
                  kWarn + "auto-submit key synthesis failed (best-effort, ignored): keysynth input: injected failure",
                  false, kOld},
        FaultCase{"submit_ctrl_enter", PasteMethod::Clipboard, AutoSubmitKey::CtrlEnter,
                  fault(DesktopOp::Click, Key::Enter), "",
                  kWarn + "auto-submit key synthesis failed (best-effort, ignored): keysynth input: injected failure",
                  true, kOld},
        FaultCase{"submit_ctrl_release", PasteMethod::Clipboard, AutoSubmitKey::CtrlEnter,
                  fault(DesktopOp::Release, Key::Control, 1), "",
                  kWarn + "auto-submit: Ctrl release failed: injected failure", true, kOld},
        FaultCase{"restore_read", PasteMethod::Clipboard, AutoSubmitKey::None, fault(DesktopOp::ReadText, {}, 1), "",
                  "", false, kHello},
        FaultCase{"restore_write", PasteMethod::Clipboard, AutoSubmitKey::None, fault(DesktopOp::WriteText, {}, 1), "",
                  kWarn + "clipboard restore failed (best-effort, ignored): clipboard: injected failure", false,
                  kHello},
        FaultCase{"keystroke_create", PasteMethod::Keystroke, AutoSubmitKey::Enter, fault(DesktopOp::CreateSynth),
                  "keysynth init: injected failure", "", false, kOld},
        FaultCase{"keystroke_type", PasteMethod::Keystroke, AutoSubmitKey::Enter, fault(DesktopOp::TypeText),
                  "keysynth input: injected failure", "", false, kOld},
        FaultCase{"keystroke_submit", PasteMethod::Keystroke, AutoSubmitKey::Enter, fault(DesktopOp::Click, Key::Enter),
                  "", kWarn + "keystroke auto-submit failed (best-effort, ignored): keysynth input: injected failure",
                  false, kOld},
        FaultCase{"keystroke_ctrl_release", PasteMethod::Keystroke, AutoSubmitKey::CtrlEnter,
                  fault(DesktopOp::Release, Key::Control), "",
                  kWarn + "auto-submit: Ctrl release failed: injected failure", false, kOld}),
    [](const auto& info) { return info.param.name; });

// Control goes up after every failure once it may have gone down, and a failed paste starts neither task.
TEST_F(PasteHarness, ControlIsReleasedAfterAFailedPressOrClick) {
  struct Case {
    DesktopFault fault;
    std::vector<std::string> keys;
  };
  for (const auto& c : std::vector<Case>{
           {fault(DesktopOp::Click, Key::V),
            {"30 keys.press Control", "30 keys.click V !injected failure", "30 keys.release Control"}},
           {fault(DesktopOp::Press, Key::Control),
            {"30 keys.press Control !injected failure", "30 keys.release Control"}},
       }) {
    desk = VirtualDesktop::make(platform::VirtualDesktopOptions{clock, std::nullopt});
    desk->set_clipboard_text("old");
    desk->inject(c.fault);
    ASSERT_FALSE(paste("hello", true, PasteMethod::Clipboard, AutoSubmitKey::Enter));
    run_for();
    std::vector<std::string> want{"0 clipboard.read_text \"old\"", "0 clipboard.write_text \"hello\"",
                                  "30 keys.create"};
    want.insert(want.end(), c.keys.begin(), c.keys.end());
    want.push_back("30 keys.drop");
    EXPECT_THAT(lines(), ElementsAreArray(want));
  }
}

TEST_F(PasteHarness, CtrlEnterReleasesControlAfterAFailedPress) {
  desk->inject(fault(DesktopOp::Press, Key::Control));
  auto synth = desk->create().value();
  auto r = auto_submit(*synth, AutoSubmitKey::CtrlEnter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PasteError(PasteError::Kind::KeyInput, "injected failure"));
  EXPECT_THAT(lines(),
              ElementsAreArray({"0 keys.create", "0 keys.press Control !injected failure", "0 keys.release Control"}));
}

TEST_F(PasteHarness, MissingExecutorSkipsTheFollowUpsInsteadOfThrowing) {
  auto ctx = context();
  ctx.executor = {};
  ASSERT_TRUE(paste_text(ctx, "hello", true, PasteMethod::Clipboard, AutoSubmitKey::Enter));
  EXPECT_THAT(warnings(),
              ElementsAreArray({"nuvek_core::paste: clipboard restore skipped (best-effort, ignored): no executor",
                                "nuvek_core::paste: auto-submit skipped (best-effort, ignored): no executor"}));
}

// The follow-up tasks on the real runtime and clock, as the app runs them.
TEST(PasteOnRuntime, FollowUpTasksRunOnTheWorkerPool) {
  runtime::Runtime rt(runtime::RuntimeOptions{2, 2});
  auto desk = VirtualDesktop::make();
  desk->set_clipboard_text("old");
  PasteContext ctx{desk, desk, nullptr, rt.executor(), nullptr, rt.blocking_executor()};
  ASSERT_TRUE(paste_text(ctx, "hello", true, PasteMethod::Auto, AutoSubmitKey::Enter));

  for (int i = 0; i < 500 && desk->clipboard() != ClipboardSnapshot{{"text", "old"}}; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(desk->clipboard(), (ClipboardSnapshot{{"text", "old"}}));
  auto calls = desk->calls();
  auto enter = std::find_if(calls.begin(), calls.end(), [](const DesktopCall& c) { return c.key == Key::Enter; });
  ASSERT_NE(enter, calls.end());
  // Order, not speed: the submit key goes out before the restore.
  EXPECT_LT(enter->seq, calls.back().seq);
  rt.shutdown();
}

}  // namespace
}  // namespace nuvek::paste::testing
