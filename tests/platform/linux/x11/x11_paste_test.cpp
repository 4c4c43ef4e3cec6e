// The paste step through the real X11 layers into a focused X client: what the client holds afterwards is
// exactly the dictated text, then the submit key; the restore and the Control key as the desktop sees them.
#include "log/log.hpp"
#include "paste/paste.hpp"
#include "runtime/runtime.hpp"
#include "support/desktop_clipboard_manager.hpp"
#include "x11_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <tuple>

namespace nuvek::platform {
namespace {

using namespace std::chrono_literals;
using paste::AutoSubmitKey;
using paste::PasteMethod;

constexpr std::string_view kPasteAscii = "Hello from Nuvek, 42 times!";
constexpr std::string_view kPasteUkrainian = "Привіт, як справи? Ґанок, їжак і Євген";
constexpr std::string_view kPasteEmoji = "Done 👍🎉 ✓";

// Counts the clipboard reads and restores, so that a test knows the restore has looked at the clipboard.
class X11PasteCountingClipboard final : public Clipboard {
 public:
  explicit X11PasteCountingClipboard(std::shared_ptr<Clipboard> inner) : inner_(std::move(inner)) {}
  std::expected<std::string, std::string> read_text() override {
    auto r = inner_->read_text();
    ++reads;
    return r;
  }
  std::expected<void, std::string> write_text(std::string_view t) override { return inner_->write_text(t); }
  std::expected<void, std::string> empty() override { return inner_->empty(); }
  bool has_text() override { return inner_->has_text(); }
  bool is_empty() override { return inner_->is_empty(); }
  std::expected<bool, std::string> restore_if_unchanged(std::string_view pasted,
                                                        const ClipboardRestore& previous) override {
    auto r = inner_->restore_if_unchanged(pasted, previous);
    ++reads;
    return r;
  }
  std::atomic<int> reads{0};

 private:
  std::shared_ptr<Clipboard> inner_;
};

class X11Paste : public X11Fixture {
 protected:
  void SetUp() override {
    X11Fixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto clipboard = X11Clipboard::open(options_);
    ASSERT_TRUE(clipboard) << clipboard.error();
    clipboard_ = *clipboard;
    auto keys = XTestKeySynthFactory::open(options_);
    ASSERT_TRUE(keys) << keys.error();
    keys_ = *keys;
    counting_ = std::make_shared<X11PasteCountingClipboard>(clipboard_);
  }
  void TearDown() override {
    // The layers' connections close before their server goes, and the runtime goes first: when the test has
    // seen what it waited for, a paste's follow-up (the submit key, the restore) may still be sending on a
    // connection of its own, and it holds the layers until it ends.
    rt_.reset();
    counting_.reset();
    keys_.reset();
    clipboard_.reset();
    X11Fixture::TearDown();
  }

  paste::PasteContext context(std::shared_ptr<runtime::Clock> clock = nullptr) {
    return {counting_, keys_, std::move(clock), rt_->executor(), nullptr, rt_->blocking_executor()};
  }

  // Another client owns the clipboard with `data` as `type`, until someone else takes it.
  std::unique_ptr<test::Process> other_owner(const std::string& data, const std::string& type) {
    auto file = dir_.path() / ("owned-" + std::to_string(++owners_));
    std::ofstream(file, std::ios::binary) << data;
    auto p = std::make_unique<test::Process>(
        "/usr/bin/xclip",
        std::vector<std::string>{"-selection", "clipboard", "-quiet", "-t", type, "-i", file.string()},
        std::map<std::string, std::optional<std::string>>{{"DISPLAY", xvfb_->display()}});
    return p;
  }

  // The restore task has parked on the virtual clock; then its 500 ms pass and it looks at the clipboard once. A
  // restore with nothing it could put back does not look: then only its wake-up is waited for.
  void run_restore(runtime::ManualClock& clock, bool looks = true) {
    ASSERT_TRUE(test::eventually([&] { return clock.sleepers() == 1; }, 60s));
    const int before = counting_->reads;
    clock.advance(paste::kRestoreDelay);
    if (looks) {
      ASSERT_TRUE(test::eventually([&] { return counting_->reads > before; }, 60s));
    } else {
      ASSERT_TRUE(test::eventually([&] { return clock.sleepers() == 0; }, 60s));
    }
  }

  std::optional<runtime::Runtime> rt_{std::in_place};
  test::TempDir dir_;
  int owners_ = 0;
  std::shared_ptr<X11Clipboard> clipboard_;
  std::shared_ptr<XTestKeySynthFactory> keys_;
  std::shared_ptr<X11PasteCountingClipboard> counting_;
};

struct X11PasteCase {
  std::string name;
  std::string_view text;
  PasteMethod method;
  AutoSubmitKey key;
  std::vector<std::string> submitted;
};

class X11PasteDelivery : public X11Paste, public testing::WithParamInterface<X11PasteCase> {};

TEST_P(X11PasteDelivery, TheFocusedClientReceivesExactlyTheTextThenTheSubmitKey) {
  const auto& c = GetParam();
  auto done = paste::paste_text(context(), c.text, false, c.method, c.key);
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_TRUE(client_->wait([&](const std::string& t, const std::vector<std::string>& k) {
    return t.size() >= c.text.size() && k.size() >= c.submitted.size();
  })) << client_->text();
  EXPECT_EQ(client_->text(), c.text);
  EXPECT_EQ(client_->keys(), c.submitted);
  EXPECT_EQ(client_->failed_pastes(), 0);
  // The submit key's Control goes up just after its Enter was seen.
  EXPECT_TRUE(test::eventually([&] { return !key_down(29); }, 60s)) << "Control is still down";
}

INSTANTIATE_TEST_SUITE_P(
    Methods, X11PasteDelivery,
    testing::Values(
        X11PasteCase{"ClipboardAscii", kPasteAscii, PasteMethod::Clipboard, AutoSubmitKey::None, {}},
        X11PasteCase{
            "ClipboardUkrainianEnter", kPasteUkrainian, PasteMethod::Clipboard, AutoSubmitKey::Enter, {"Return"}},
        X11PasteCase{"AutoEmojiCtrlEnter", kPasteEmoji, PasteMethod::Auto, AutoSubmitKey::CtrlEnter, {"ctrl+Return"}},
        X11PasteCase{"ClipboardAsciiTab", kPasteAscii, PasteMethod::Clipboard, AutoSubmitKey::Tab, {"Tab"}},
        X11PasteCase{"KeystrokeAsciiEnter", kPasteAscii, PasteMethod::Keystroke, AutoSubmitKey::Enter, {"Return"}},
        X11PasteCase{"KeystrokeUkrainianTab", kPasteUkrainian, PasteMethod::Keystroke, AutoSubmitKey::Tab, {"Tab"}},
        X11PasteCase{
            "KeystrokeEmojiCtrlEnter", kPasteEmoji, PasteMethod::Keystroke, AutoSubmitKey::CtrlEnter, {"ctrl+Return"}},
        X11PasteCase{"KeystrokeUkrainianNone", kPasteUkrainian, PasteMethod::Keystroke, AutoSubmitKey::None, {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(X11Paste, AMegabyteGoesThroughTheClipboardInSteps) {
  std::string big;
  while (big.size() < (1u << 20)) big += "Довгий текст, long text, 0123456789. ";
  auto done = paste::paste_text(context(), big, false, PasteMethod::Clipboard, AutoSubmitKey::None);
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_TRUE(client_->wait_for_text(big, 120s));
  EXPECT_TRUE(client_->text() == big) << "received " << client_->text().size() << " of " << big.size() << " bytes";
  // The layer reads its own large text back whole too.
  auto back = clipboard_->read_text();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->size(), big.size());
}

TEST_F(X11Paste, TheClipboardReadsAnotherClientsLargeTextInSteps) {
  std::string big(600 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  auto owner = other_owner(big, "UTF8_STRING");
  ASSERT_TRUE(test::eventually([&] { return clipboard_->read_text().value_or("") == big; }, 60s));
}

TEST_F(X11Paste, TheRestorePutsThePreviousTextBackWhileThePastedTextIsStillThere) {
  auto owner = other_owner("what was copied before", "UTF8_STRING");
  ASSERT_TRUE(test::eventually([&] { return clipboard_->read_text() == "what was copied before"; }, 60s));
  auto clock = runtime::ManualClock::create();
  ASSERT_TRUE(paste::paste_text(context(clock), "dictated", true, PasteMethod::Clipboard, AutoSubmitKey::None));
  ASSERT_TRUE(client_->wait_for_text("dictated"));
  EXPECT_EQ(client_->text(), "dictated");
  run_restore(*clock);
  EXPECT_TRUE(test::eventually([&] { return clipboard_->read_text().value_or("") == "what was copied before"; }, 60s));
}

TEST_F(X11Paste, TheRestoreLeavesANewerCopyAlone) {
  auto clock = runtime::ManualClock::create();
  ASSERT_TRUE(paste::paste_text(context(clock), "dictated", true, PasteMethod::Clipboard, AutoSubmitKey::None));
  ASSERT_TRUE(client_->wait_for_text("dictated"));
  // The user copies something else before the restore's time.
  auto owner = other_owner("copied after the paste", "UTF8_STRING");
  ASSERT_TRUE(test::eventually([&] { return clipboard_->read_text().value_or("") == "copied after the paste"; }, 60s));
  run_restore(*clock);
  EXPECT_EQ(clipboard_->read_text().value_or(""), "copied after the paste");
  EXPECT_FALSE(clipboard_->owns());
}

TEST_F(X11Paste, ANonTextOwnerIsToldFromAnEmptyClipboardAndLeftAlone) {
  EXPECT_TRUE(clipboard_->is_empty());
  EXPECT_FALSE(clipboard_->has_text());
  auto owner = other_owner(std::string("\x89PNG\r\n\x1a\n fake image", 20), "image/png");
  ASSERT_TRUE(test::eventually([&] { return !clipboard_->is_empty(); }, 60s));
  EXPECT_FALSE(clipboard_->has_text());
  EXPECT_FALSE(clipboard_->read_text());
  EXPECT_EQ(paste::read_previous(*clipboard_).kind, paste::PreviousClipboard::Kind::Other);

  auto clock = runtime::ManualClock::create();
  ASSERT_TRUE(paste::paste_text(context(clock), "dictated", true, PasteMethod::Clipboard, AutoSubmitKey::None));
  ASSERT_TRUE(client_->wait_for_text("dictated"));
  run_restore(*clock, /*looks=*/false);
  // Emptying would not bring the image back: the dictated text stays.
  EXPECT_EQ(clipboard_->read_text().value_or(""), "dictated");
  EXPECT_TRUE(clipboard_->has_text());
}

TEST_F(X11Paste, EmptyingTakesTheClipboardFromItsOwner) {
  auto owner = other_owner("someone's text", "UTF8_STRING");
  ASSERT_TRUE(test::eventually([&] { return clipboard_->has_text(); }, 60s));
  ASSERT_TRUE(clipboard_->empty());
  EXPECT_TRUE(clipboard_->is_empty());
  EXPECT_FALSE(clipboard_->read_text());
}

TEST_F(X11Paste, AtQuitTheTextGoesToTheClipboardManager) {
  test::X11TestClipboardManager manager(xvfb_->display());
  ASSERT_TRUE(manager.ok());
  ASSERT_TRUE(clipboard_->write_text("keep me after quit"));
  clipboard_->hand_over();
  ASSERT_TRUE(manager.wait_saved(60s));
  EXPECT_EQ(manager.saved(), "keep me after quit");
  EXPECT_FALSE(clipboard_->owns());
  // The manager serves it now; the closed layer refuses further calls.
  EXPECT_FALSE(clipboard_->read_text());
  auto other = X11Clipboard::open(options_);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->read_text().value_or(""), "keep me after quit");
}

TEST_F(X11Paste, AtQuitWithoutAManagerTheClipboardIsLetGo) {
  ASSERT_TRUE(clipboard_->write_text("nobody keeps this"));
  ASSERT_TRUE(probe_->selection_owned("CLIPBOARD"));
  std::string captured;
  log::install_for_test(log::Options{.colour = false}, &captured);
  clipboard_->hand_over();
  log::install_for_test(log::Options{});
  EXPECT_FALSE(probe_->selection_owned("CLIPBOARD"));
  EXPECT_FALSE(clipboard_->write_text("too late"));
  // One line says so.
  EXPECT_EQ(std::count(captured.begin(), captured.end(), '\n'), 1) << captured;
  EXPECT_NE(captured.find("INFO"), std::string::npos) << captured;
  EXPECT_NE(captured.find("the clipboard's text leaves with the application"), std::string::npos) << captured;
}

// A manager that owns CLIPBOARD_MANAGER but never answers the hand-over (as one does that keeps the clipboard
// from its own history): the quit waits for the bound and goes on, and the log says the manager did not answer,
// neither that it refused nor that the text was lost.
TEST_F(X11Paste, AtQuitAManagerThatNeverAnswersCostsTheBoundAndIsNotCalledARefusal) {
  test::X11TestClipboardManager manager(xvfb_->display(), test::X11TestClipboardManagerOptions{.hold_answer = true});
  ASSERT_TRUE(manager.ok());
  options_.handover_timeout = 1s;
  auto clipboard = X11Clipboard::open(options_);
  ASSERT_TRUE(clipboard) << clipboard.error();
  ASSERT_TRUE((*clipboard)->write_text("kept by the manager itself"));
  std::string captured;
  log::install_for_test(log::Options{.colour = false}, &captured);
  const auto started = std::chrono::steady_clock::now();
  (*clipboard)->hand_over();
  const auto took = std::chrono::steady_clock::now() - started;
  log::install_for_test(log::Options{});
  EXPECT_TRUE(manager.wait_held(60s));
  EXPECT_GE(took, options_.handover_timeout);
  // The bound and the round trips around it; a busy machine may stretch the latter.
  EXPECT_LT(took, options_.handover_timeout + 30s);
  EXPECT_NE(captured.find("the clipboard manager did not answer the hand-over at quit within 1000 ms"),
            std::string::npos)
      << captured;
  for (const auto* word : {"refus", "did not take", "lost", "WARN"})
    EXPECT_EQ(captured.find(word), std::string::npos) << word << " in " << captured;
  manager.answer();
}

// A reader that ends, or stops asking, in the middle of a megabyte's transfer in steps: its transfer, and the copy
// of the text it holds, is dropped within its bound (the window's end is seen at once; a reader that stops asking
// is given the transfer's time limit), and a new reader that gets the same window id gets the whole text, its own.
enum class X11ReaderEnd { WindowDestroyed, StopsAsking };

class X11PasteTransfer : public X11Paste, public testing::WithParamInterface<X11ReaderEnd> {};

TEST_P(X11PasteTransfer, AnUnfinishedTransferIsDroppedAndTheNextReaderOnItsWindowGetsItsOwnAnswer) {
  // The window's end is waited for far longer than the limit: only the limit can drop a transfer to a live reader.
  options_.transfer_timeout = GetParam() == X11ReaderEnd::StopsAsking ? 1s : 600s;
  auto opened = X11Clipboard::open(options_);
  ASSERT_TRUE(opened) << opened.error();
  auto& clipboard = *opened;
  std::string big;
  while (big.size() < (1u << 20)) big += "Megabyte of dictation, 0123456789. ";
  ASSERT_TRUE(clipboard->write_text(big));

  auto reader = std::make_unique<test::X11TestReader>(xvfb_->display());
  ASSERT_TRUE(reader->ok());
  ASSERT_TRUE(reader->start_transfer_and_stop());
  const unsigned long window = reader->window();
  EXPECT_EQ(clipboard->transfers_under_way(), 1u);
  if (GetParam() == X11ReaderEnd::WindowDestroyed) reader.reset();
  EXPECT_TRUE(test::eventually([&] { return clipboard->transfers_under_way() == 0; }, 60s))
      << "the transfer to the reader that " << (reader ? "stopped asking" : "ended") << " is still under way";
  reader.reset();

  // The server gives the next client the ended one's ids.
  std::unique_ptr<test::X11TestReader> next;
  ASSERT_TRUE(test::eventually(
      [&] {
        next = std::make_unique<test::X11TestReader>(xvfb_->display());
        return next->ok() && next->window() == window;
      },
      60s))
      << "no new reader got the window id " << window;
  auto text = next->read_all();
  ASSERT_TRUE(text) << "the new reader got no answer";
  EXPECT_EQ(text->size(), big.size());
  EXPECT_TRUE(*text == big);
  EXPECT_TRUE(test::eventually([&] { return clipboard->transfers_under_way() == 0; }, 60s));
}

INSTANTIATE_TEST_SUITE_P(Readers, X11PasteTransfer,
                         testing::Values(X11ReaderEnd::WindowDestroyed, X11ReaderEnd::StopsAsking),
                         [](const auto& info) {
                           return info.param == X11ReaderEnd::WindowDestroyed ? "WindowDestroyed" : "StopsAsking";
                         });

// The clipboard managers that the quit is tried with: the tests' own, asking for UTF8_STRING alone or for every
// listed target through MULTIPLE, and a desktop's own.
enum class X11QuitManager { OwnPlain, OwnMultiple, Xfsettingsd };

class X11PasteQuit : public X11Paste, public testing::WithParamInterface<X11QuitManager> {};

// The layers as the application opens and stops them: a dictation's restore leaves this process serving the text
// copied before, the first owner goes, and the quit hands the text to the clipboard manager, which serves it on.
// The hand-over ends with the manager's answer, well before its limit.
TEST_P(X11PasteQuit, TheRestoredTextOutlivesTheQuit) {
  std::optional<test::X11TestClipboardManager> own;
  std::optional<test::DesktopClipboardManager> desktop;
  if (GetParam() == X11QuitManager::Xfsettingsd) {
    if (!test::have_xfsettingsd()) GTEST_SKIP() << "needs xfsettingsd (xfce4-settings)";
    desktop.emplace(xvfb_->display(), dir_.path());
    ASSERT_TRUE(desktop->ok()) << desktop->output();
  } else {
    own.emplace(xvfb_->display(),
                test::X11TestClipboardManagerOptions{.through_multiple = GetParam() == X11QuitManager::OwnMultiple});
    ASSERT_TRUE(own->ok());
  }
  options_.handover_timeout = 30s;
  auto input = open_x11_desktop_input(options_);
  ASSERT_TRUE(input) << input.error();
  auto owner = other_owner("keep me", "UTF8_STRING");
  ASSERT_TRUE(test::eventually([&] { return clipboard_->read_text().value_or("") == "keep me"; }, 60s));
  auto clock = runtime::ManualClock::create();
  counting_ = std::make_shared<X11PasteCountingClipboard>(input->clipboard);
  paste::PasteContext ctx{counting_, input->keys, clock, rt_->executor(), nullptr, rt_->blocking_executor()};
  ASSERT_TRUE(paste::paste_text(ctx, "dictated", true, PasteMethod::Clipboard, AutoSubmitKey::None));
  ASSERT_TRUE(client_->wait_for_text("dictated"));
  run_restore(*clock);
  // The first owner let go when the paste took the clipboard: only this process has "keep me" now.
  ASSERT_TRUE(owner->wait_exit(60s));
  // The restore task reads the clipboard before it writes: the write may still be on its way.
  ASSERT_TRUE(test::eventually([&] { return clipboard_->read_text().value_or("") == "keep me"; }, 60s));

  std::string captured;
  log::install_for_test(log::Options{.colour = false}, &captured);
  const auto quit_started = std::chrono::steady_clock::now();
  input->at_quit();
  const auto quit_took = std::chrono::steady_clock::now() - quit_started;
  log::install_for_test(log::Options{});
  input = std::unexpected(std::string("closed"));  // its connections are gone with it
  EXPECT_EQ(captured.find("did not take"), std::string::npos) << captured;
  EXPECT_LT(quit_took, options_.handover_timeout);
  if (own) {
    ASSERT_TRUE(own->wait_saved(60s));
    EXPECT_EQ(own->saved(), "keep me");
    const auto listed = own->listed_targets();
    EXPECT_NE(std::find(listed.begin(), listed.end(), "UTF8_STRING"), listed.end());
  }
  // Read as any application would.
  const auto out = dir_.path() / "after-quit";
  ASSERT_EQ(run_on_display("/usr/bin/xclip -selection clipboard -o > " + out.string()), 0);
  std::ifstream in(out, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

INSTANTIATE_TEST_SUITE_P(Managers, X11PasteQuit,
                         testing::Values(X11QuitManager::OwnPlain, X11QuitManager::OwnMultiple,
                                         X11QuitManager::Xfsettingsd),
                         [](const auto& info) {
                           switch (info.param) {
                             case X11QuitManager::OwnPlain: return std::string("OwnManager");
                             case X11QuitManager::OwnMultiple: return std::string("OwnManagerThroughMultiple");
                             case X11QuitManager::Xfsettingsd: return std::string("Xfsettingsd");
                           }
                           return std::string();
                         });

// The text is "keep me, café" repeated until it has at least `bytes` bytes.
struct X11MultipleCase {
  const char* name;
  size_t bytes;
};

class X11PasteQuitMultiple : public X11Paste, public testing::WithParamInterface<X11MultipleCase> {};

// A manager asking through MULTIPLE gets every text target, TARGETS and TIMESTAMP each in the property its pair
// names, and None in place of the property of a pair that has no answer: a target nobody offers, and a MULTIPLE
// inside the MULTIPLE. A text too large for one request comes in INCR steps, several transfers at once.
TEST_P(X11PasteQuitMultiple, EveryTextTargetIsStoredAndAPairWithoutAnAnswerIsNone) {
  std::string text = "keep me, café";
  while (text.size() < GetParam().bytes) text += " keep me, café";
  test::X11TestClipboardManager manager(
      xvfb_->display(),
      {.through_multiple = true, .extra_targets = {"TARGETS", "TIMESTAMP", "MULTIPLE", "application/x-nuvek-unknown"}});
  ASSERT_TRUE(manager.ok());
  ASSERT_TRUE(clipboard_->write_text(text));
  clipboard_->hand_over();
  ASSERT_TRUE(manager.wait_saved(60s));
  const std::string latin1 = [&] {
    std::string out;
    // The text is ASCII but for "é" (U+00E9), which STRING carries as one Latin-1 byte.
    for (size_t i = 0; i < text.size(); ++i) {
      if (text.compare(i, 2, "é") == 0) {
        out.push_back('\xE9');
        ++i;
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  }();
  auto stored = manager.stored();
  const std::vector<std::tuple<std::string, std::string, std::string>> answered = {
      {"UTF8_STRING", "UTF8_STRING", text},
      {"STRING", "STRING", latin1},
      {"TEXT", "UTF8_STRING", text},
      {"text/plain;charset=utf-8", "text/plain;charset=utf-8", text},
  };
  for (const auto& [target, type, data] : answered) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(stored.contains(target));
    ASSERT_TRUE(stored[target].has_value());
    EXPECT_EQ(stored[target]->type, type);
    EXPECT_TRUE(stored[target]->data == data) << stored[target]->data.size() << " of " << data.size() << " bytes";
  }
  ASSERT_TRUE(stored["TARGETS"].has_value());
  EXPECT_EQ(stored["TARGETS"]->type, "ATOM");
  EXPECT_EQ(stored["TARGETS"]->data.size(), 7 * sizeof(long));
  ASSERT_TRUE(stored["TIMESTAMP"].has_value());
  EXPECT_EQ(stored["TIMESTAMP"]->type, "INTEGER");
  for (const char* unanswered : {"MULTIPLE", "application/x-nuvek-unknown"}) {
    SCOPED_TRACE(unanswered);
    ASSERT_TRUE(stored.contains(unanswered));
    EXPECT_FALSE(stored[unanswered].has_value());
  }
  EXPECT_EQ(stored.size(), answered.size() + 4);
  // The manager serves the text on.
  auto other = X11Clipboard::open(options_);
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)->read_text().value_or("") == text);
}

INSTANTIATE_TEST_SUITE_P(Texts, X11PasteQuitMultiple,
                         testing::Values(X11MultipleCase{"Short", 0}, X11MultipleCase{"OneMegabyte", 1u << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls that come while the hand-over waits for the manager (a restore or a paste ending at quit) are refused at
// once: the manager's answer is held by the test meanwhile. Nothing takes the clipboard back from the manager,
// which serves the text it took.
TEST_F(X11Paste, CallsWhileTheHandOverWaitsAreRefusedAndTheManagerKeepsTheText) {
  test::X11TestClipboardManager manager(xvfb_->display(), {.through_multiple = true, .hold_answer = true});
  ASSERT_TRUE(manager.ok());
  ASSERT_TRUE(clipboard_->write_text("keep me"));
  std::future<void> handing_over;
  std::future<std::pair<std::expected<std::string, std::string>, std::expected<void, std::string>>> restoring;
  // Whatever happens below, the answer goes before the calls are waited for.
  struct Answered {
    test::X11TestClipboardManager& manager;
    ~Answered() { manager.answer(); }
  } answered{manager};
  handing_over = std::async(std::launch::async, [&] { clipboard_->hand_over(); });
  ASSERT_TRUE(manager.wait_held(60s));

  // The restore of a dictation whose paste ended just before the quit.
  restoring = std::async(std::launch::async, [&] {
    auto read = clipboard_->read_text();
    auto written = clipboard_->write_text("what was copied before the dictation");
    return std::pair{read, written};
  });
  ASSERT_EQ(restoring.wait_for(60s), std::future_status::ready) << "the restore waited on the hand-over";
  auto [read, written] = restoring.get();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "the X11 clipboard is closed");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "the X11 clipboard is closed");
  EXPECT_EQ(handing_over.wait_for(0s), std::future_status::timeout) << "the hand-over did not wait for the answer";

  manager.answer();
  ASSERT_EQ(handing_over.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(manager.saved(), "keep me");
  EXPECT_FALSE(clipboard_->owns());
  auto other = X11Clipboard::open(options_);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->read_text().value_or(""), "keep me");
}

// A loop that has ended serves nothing again: every call is refused at once with the reason, however many come,
// and nothing is left waiting on it (the tear-down joins its thread).
TEST_F(X11Paste, AfterItsConnectionIsDroppedEveryPasteFailsAtOnce) {
  test::tolerate_lost_x_connections_under_test(true);
  struct Tolerated {
    ~Tolerated() { test::tolerate_lost_x_connections_under_test(false); }
  } tolerated;
  ASSERT_TRUE(clipboard_->write_text("before"));
  ASSERT_TRUE(probe_->kill_selection_owner("CLIPBOARD"));
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    auto pasting = std::async(std::launch::async, [&] {
      return paste::paste_text(context(), "dictated", true, PasteMethod::Clipboard, AutoSubmitKey::None);
    });
    ASSERT_EQ(pasting.wait_for(60s), std::future_status::ready) << "the paste waits on the ended loop";
    auto done = pasting.get();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), paste::PasteError::Kind::Clipboard) << done.error().message();
    if (attempt > 0) {
      EXPECT_EQ(done.error().message(), "clipboard: the X11 clipboard lost its connection to the X server");
    }
  }
  auto read = clipboard_->read_text();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "the X11 clipboard lost its connection to the X server");
  EXPECT_FALSE(clipboard_->owns());
  EXPECT_EQ(client_->text(), "");
}

// A synthesiser that goes wrong at one step after the real keys went out, as a failing layer might.
class X11PasteFailingSynth final : public KeySynth {
 public:
  X11PasteFailingSynth(std::unique_ptr<KeySynth> inner, std::string fail_at)
      : inner_(std::move(inner)), fail_at_(std::move(fail_at)) {}
  std::expected<void, std::string> press(Key key) override {
    auto r = inner_->press(key);
    if (fail_at_ == "press " + std::string(key_name(key))) return std::unexpected(std::string("injected"));
    return r;
  }
  std::expected<void, std::string> release(Key key) override { return inner_->release(key); }
  std::expected<void, std::string> click(Key key) override {
    if (fail_at_ == "click " + std::string(key_name(key))) return std::unexpected(std::string("injected"));
    return inner_->click(key);
  }
  std::expected<void, std::string> type_text(std::string_view text) override { return inner_->type_text(text); }

 private:
  std::unique_ptr<KeySynth> inner_;
  std::string fail_at_;
};

class X11PasteFailingFactory final : public KeySynthFactory {
 public:
  X11PasteFailingFactory(std::shared_ptr<KeySynthFactory> inner, std::string fail_at)
      : inner_(std::move(inner)), fail_at_(std::move(fail_at)) {}
  std::expected<std::unique_ptr<KeySynth>, std::string> create() override {
    auto s = inner_->create();
    if (!s) return s;
    return std::make_unique<X11PasteFailingSynth>(std::move(*s), fail_at_);
  }

 private:
  std::shared_ptr<KeySynthFactory> inner_;
  std::string fail_at_;
};

class X11PasteFailure : public X11Paste, public testing::WithParamInterface<const char*> {};

TEST_P(X11PasteFailure, ControlIsNotLeftDown) {
  auto ctx = context();
  ctx.keys = std::make_shared<X11PasteFailingFactory>(keys_, GetParam());
  auto done = paste::paste_text(ctx, "dictated", false, PasteMethod::Clipboard, AutoSubmitKey::None);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), paste::PasteError::Kind::KeyInput);
  // The server's keymap is the truth: Control released there, whatever the layer reported.
  EXPECT_FALSE(key_down(29));
  // The clipboard keeps the dictated text for a paste by hand.
  EXPECT_EQ(clipboard_->read_text().value_or(""), "dictated");
}

INSTANTIATE_TEST_SUITE_P(Steps, X11PasteFailure, testing::Values("press Control", "click V"),
                         [](const auto& info) { return std::string(info.param).substr(0, 5); });

TEST_F(X11Paste, SpareKeysBoundForMissingCharactersAreGivenBack) {
  auto count_empty = [&] { return probe_->empty_keycodes(); };
  const int before = count_empty();
  ASSERT_TRUE(paste::paste_text(context(), kPasteUkrainian, false, PasteMethod::Keystroke, AutoSubmitKey::None));
  ASSERT_TRUE(client_->wait_for_text(std::string(kPasteUkrainian)));
  EXPECT_EQ(client_->text(), kPasteUkrainian);
  EXPECT_TRUE(test::eventually([&] { return count_empty() == before; }, 60s)) << count_empty() << " vs " << before;
}

}  // namespace
}  // namespace nuvek::platform
