// What the engine tests share: a headless app that records every event, a scriptable recogniser, language-model
// back-ends, and the services of a dictation wired to in-memory stores and the virtual desktop.
#pragma once

#include "audio/wav.hpp"
#include "engine/engine.hpp"
#include "ipc/typed_events.hpp"
#include "platform/headless/shell.hpp"
#include "platform/headless/virtual_desktop.hpp"
#include "platform/headless/virtual_mic.hpp"
#include "support/process.hpp"

#include "support/eventually.hpp"
#include "support/fixed_workflow_resolver.hpp"
#include "support/process.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace nuvek::engine::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nuvek::test::TempDir;

// Holds its own copies, because the sink is handed the name as a view and the payload by
// reference.
struct Event {
  std::string name;
  platform::Json payload;
};

using nuvek::test::eventually;

// A headless application on a thread of its own, recording every event it emits.
class AppHost {
 public:
  // Starts the shell on its own thread and returns only once setup has handed over the app handle,
  // so app() is usable from the first statement after construction. The thread is started in the
  // body because its sink uses mutex_ and events_, which are declared after thread_ and would not
  // exist yet in its initialiser.
  explicit AppHost(const std::filesystem::path& dir) {
    platform::HeadlessOptions o;
    o.paths = platform::AppPaths::under(dir);
    o.handle_signals = false;
    std::promise<platform::AppHandle> handle;
    thread_ = std::thread([this, o, &handle] {
      platform::ShellBuilder b(o);
      b.on_built([this](const platform::AppHandle& app) {
        // The sink appends under mutex_ because the test's thread reads and clears the same list
        // through events() and clear().
        app.add_event_sink([this](std::string_view name, const platform::Json& payload) {
          std::lock_guard lock(mutex_);
          events_.push_back({std::string(name), payload});
        });
      });
      // Typed events are mounted before the handle is published. The constructor waits for that
      // handle, so no test can get hold of the app before the mounting is done.
      b.setup([&](const platform::AppHandle& app) -> std::expected<void, std::string> {
        ipc::mount_typed_events(app, *ipc::TypedEvents::create(ipc::kTypedEvents));
        handle.set_value(app);
        return {};
      });
// g++ 12 at -O3 takes the destruction of the empty configuration's strings, once the shell has run, for reads of
// uninitialised memory (a false alarm inside the standard library).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
      (void)b.run(platform::AppConfig{});
    });
#pragma GCC diagnostic pop
    // Blocks until setup fulfils the promise. The promise is a local that the thread captures by
    // reference, so the constructor has to stay in this frame until the value is set.
    app_.emplace(handle.get_future().get());
  }
  // exit(0) makes run() return, which is what lets the join finish. The join has to come before
  // the members go, since the sink still refers to events_ and mutex_, and destroying a joinable
  // std::thread terminates the process.
  ~AppHost() {
    app_->exit(0);
    thread_.join();
  }
  const platform::AppHandle& app() const { return *app_; }

  // Every event but "audio-level", in order.
  std::vector<Event> events(bool with_levels = false) const {
    // The filtered copy is made under the lock, so the caller can walk the result while the app
    // goes on emitting.
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (with_levels || e.name != "audio-level") out.push_back(e);
    return out;
  }
  std::vector<Event> named(std::string_view name) const {
    // Filters a snapshot from events(true), so "audio-level" can be asked for by name here
    // although events() drops it by default. It takes no lock itself: events() locks the mutex,
    // and std::mutex cannot be locked twice by one thread.
    std::vector<Event> out;
    for (auto& e : events(true))
      if (e.name == name) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::thread thread_;
  std::optional<platform::AppHandle> app_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// A recogniser whose answers the test sets. With `hang`, transcription waits (cancellably) until the virtual
// clock has moved 100 hours.
class FakeStt final : public stt::SttEngine {
 public:
  stt::SttLabel label_value{"fake", stt::SttPrecision::NotApplicable};
  // When set, prepare() fails with a copy of it and hands out no recogniser, so nothing reaches
  // transcribe() by that route.
  std::optional<stt::PrepareError> prepare_error;
  stt::SttResult<stt::Transcript> result = stt::Transcript{"hello world", "fake (test)", std::nullopt};
  std::shared_ptr<runtime::ManualClock> hang;
  std::shared_future<void> gate;  // when set, transcription blocks its thread until the gate opens
  std::atomic<int> prepares{0};
  std::atomic<int> transcribes{0};
  std::atomic<size_t> recognised_samples{0};  // of the last transcription

  stt::SttLabel label() const override { return label_value; }
  // The attempt is counted before the error is checked, so failed preparations show up in prepares
  // too. The prepared recogniser points back at this object without owning it, so the FakeStt has
  // to outlive it.
  asio::awaitable<std::expected<stt::PreparedRecogniser, stt::PrepareError>> prepare() override {
    ++prepares;
    if (prepare_error) co_return std::unexpected(*prepare_error);
    co_return stt::PreparedRecogniser{label_value, std::make_shared<Prepared>(this)};
  }
  // Goes through the same Prepared as the two-step route, so the counters, hang and gate act alike
  // on both. p lives in this coroutine's frame, which stays in place while the inner call is
  // suspended.
  asio::awaitable<stt::SttResult<stt::Transcript>> transcribe(stt::Samples samples) override {
    auto p = Prepared(this);
    co_return co_await p.transcribe(samples);
  }

 private:
  struct Prepared final : stt::PreparedStt {
    explicit Prepared(FakeStt* o) : owner(o) {}
    // Not owning: the counters and the scripted answer stay in the FakeStt, where the test reads
    // and changes them even after preparation.
    FakeStt* owner;
    asio::awaitable<stt::SttResult<stt::Transcript>> transcribe(stt::Samples samples) override {
      // Both counters are set before either wait, so a test can see that a transcription has begun
      // while it is still parked on hang or gate.
      ++owner->transcribes;
      owner->recognised_samples = samples.size();
      // Suspends the coroutine without holding its thread, unlike the gate below. If hang is the
      // World's clock, ~World releases it by advancing 1000 hours, well past these 100.
      if (owner->hang) co_await owner->hang->sleep_for(100h);
      // A default-constructed shared_future is not valid and must not be waited on, so an unset
      // gate is skipped.
      if (owner->gate.valid()) owner->gate.wait();
      co_return owner->result;
    }
  };
};

// Gives the same scripted answer, text or error, to each rewrite and ignores the text passed in.
// What was asked for is kept in requests.
class FakeTone final : public workflows::ToneBackend {
 public:
  std::expected<std::string, std::string> answer;
  std::vector<workflows::ToneRequest> requests;
  std::function<void()> during;  // runs inside each rewrite, e.g. to let virtual time pass
  explicit FakeTone(std::expected<std::string, std::string> a) : answer(std::move(a)) {}
  asio::awaitable<std::expected<std::string, std::string>> rewrite(std::string, workflows::ToneRequest r) override {
    // Recorded before the hook runs, so `during` can already look at the request it is
    // interrupting.
    requests.push_back(std::move(r));
    if (during) during();
    co_return answer;
  }
};

// Returns the scripted answer whatever the text, and keeps the source and target language of each
// call, in that order.
class FakeTranslate final : public workflows::TranslateBackend {
 public:
  std::expected<std::string, std::string> answer;
  std::vector<std::pair<domain::Language, domain::Language>> calls;
  explicit FakeTranslate(std::expected<std::string, std::string> a) : answer(std::move(a)) {}
  asio::awaitable<std::expected<std::string, std::string>> translate(std::string, domain::Language s,
                                                                     domain::Language t) override {
    calls.emplace_back(s, t);
    co_return answer;
  }
};

// A token source with a fixed answer: nullopt stands for a signed-out user, with no token and
// is_valid() false. A refusal is only recorded; value stays, so the same token is handed out again
// afterwards.
class FixedTokens final : public auth::TokenSource {
 public:
  std::optional<std::string> value;
  mutable std::atomic<int> unauthorized{0};
  explicit FixedTokens(std::optional<std::string> v) : value(std::move(v)) {}
  std::optional<std::string> token() const override { return value; }
  bool is_valid() const override { return value.has_value(); }
  void on_unauthorized(std::string_view refused) const override {
    // The text is written before the atomic counter goes up, so a thread that has seen the new
    // count also sees the token it belongs to.
    last_refused = std::string(refused);
    ++unauthorized;
  }
  mutable std::string last_refused;
};

// A clip of a 440 Hz tone.
inline audio::CapturedClip tone_clip(double seconds, uint32_t rate = 16000, uint16_t channels = 1) {
  audio::CapturedClip clip{{}, rate, channels};
  // A fraction of a frame is cut off. Half a second at 16000 Hz gives 8000 frames, and with two
  // channels 16000 samples, as each frame's value is pushed once per channel.
  auto frames = static_cast<size_t>(seconds * rate);
  clip.samples.reserve(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (uint16_t c = 0; c < channels; ++c)
      clip.samples.push_back(0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / rate)));
  return clip;
}

// Finds speech without looking at the samples, so a test of later stages gets past the gate with
// any clip. Tests that need a real decision replace deps.vad.
inline std::expected<vad::VadVerdict, std::string> always_speech(std::span<const int16_t>) {
  return vad::VadVerdict::speech_of(1.25f, 40);
}

// The services of a dictation over in-memory stores, the virtual desktop and a fake recogniser. A workflow
// resolver skipping the tone step is set, so nothing goes to the network unless a test removes it.
class World {
 public:
  static constexpr runtime::RuntimeOptions kRuntime{.worker_threads = 2, .blocking_threads = 4};
  // The members with initialisers exist before the body runs, so deps can be filled from them
  // here. Tests then change deps directly before calling run().
  explicit World(runtime::RuntimeOptions runtime = kRuntime) : rt(runtime), host(dir.path() / "app") {
    desktop = platform::VirtualDesktop::make();
    deps.settings.emplace(dir.path() / "config");
    deps.app = host.app();
    deps.stt = stt;
    deps.format = std::make_shared<format::FormatClient>(format::format_http_client(tokens, rt.blocking_executor()));
    deps.stats = stats;
    deps.db = db;
    session.set(auth::SessionData{.token = "tok", .email = "ann@example.com"});
    deps.session = session;
    deps.resolver = std::make_shared<nuvek::test::FixedWorkflowResolver>(
        workflows::WorkflowSession{.skip_tone = true, .language = domain::Language::English});
    // No workflow is active unless a test replaces this function.
    deps.read_active_workflow_id = [] { return std::optional<std::string>(); };
    deps.receipts = receipts;
    deps.executor = rt.executor();
    deps.blocking = rt.blocking_executor();
    deps.clock = clock;
    // The desktop is passed for both of the first two roles, so its call log covers the two
    // together. The callback taking a duration does nothing, so no real time is spent in it.
    deps.paste =
        paste::PasteContext{desktop, desktop, clock, rt.executor(), [](runtime::Duration) {}, rt.blocking_executor()};
    deps.vad = always_speech;
  }
  // The clock moves first, so that work parked on it can resume while the runtime still runs. The
  // shutdown is done here in the body because the fakes and stores are declared after rt and would
  // otherwise be destroyed before it.
  ~World() {
    clock->advance(1000h);  // frees anything parked on the virtual clock
    rt.shutdown();
  }

  // Copies deps for each run, so a change made afterwards affects only later runs. The calling
  // thread blocks until the pipeline has its result.
  PipelineResult run(audio::CapturedClip clip) {
    auto shared = std::make_shared<const EngineDeps>(deps);
    return rt.block_on(run_pipeline_guarded(std::move(clip), shared));
  }
  // Lists the texts in call order, whether they were written with WriteText or typed with
  // TypeText, so a test need not know which way the text took.
  std::vector<std::string> pasted() const {
    std::vector<std::string> out;
    for (const auto& c : desktop->calls())
      if (c.op == platform::DesktopOp::WriteText || c.op == platform::DesktopOp::TypeText) out.push_back(c.text);
    return out;
  }

  // The order of these members matters: host's initialiser reads dir.path(), and dir, being first,
  // is destroyed last, after everything that may still use files below it.
  TempDir dir;
  runtime::Runtime rt;
  AppHost host;
  std::shared_ptr<runtime::ManualClock> clock = runtime::ManualClock::create();
  std::shared_ptr<platform::VirtualDesktop> desktop;
  std::shared_ptr<FakeStt> stt = std::make_shared<FakeStt>();
  std::shared_ptr<FixedTokens> tokens = std::make_shared<FixedTokens>("tok");
  std::shared_ptr<api::StatsUploader> stats = std::make_shared<api::StatsUploader>();
  std::shared_ptr<db::InMemoryDictationStore> db = std::make_shared<db::InMemoryDictationStore>();
  auth::Session session;
  std::shared_ptr<workflows::LastRunReceiptStore> receipts = std::make_shared<workflows::LastRunReceiptStore>();
  EngineDeps deps;
};

// Feedback sounds and the ducker write pseudo-events into the app's event list, so their order relative to
// the engine's events can be checked.
class MarkingSounds final : public FeedbackSounds {
 public:
  explicit MarkingSounds(platform::AppHandle app) : app_(std::move(app)) {}
  // Any sound other than Start is marked as the stop sound. Theme and volume travel in the
  // payload, so tests can check them as well as the order.
  void play(FeedbackSound s, std::string_view theme, float volume) override {
    (void)app_.emit(s == FeedbackSound::Start ? "test:start-sound" : "test:stop-sound",
                    platform::Json{{"theme", theme}, {"volume", volume}});
  }

 private:
  platform::AppHandle app_;
};

// Its events carry a null payload: their place among the app's other events is all they tell.
class MarkingDucker final : public AudioDucker {
 public:
  explicit MarkingDucker(platform::AppHandle app) : app_(std::move(app)) {}
  void duck() override { (void)app_.emit("test:duck", nullptr); }
  void unduck() override { (void)app_.emit("test:unduck", nullptr); }

 private:
  platform::AppHandle app_;
};

// The actor on an io_context thread of the test's own, over a virtual microphone.
class ActorHarness {
 public:
  // Fills in the capture, sound and ducker services before start(), which copies deps. A test that
  // wants others has to set them between construction and start().
  explicit ActorHarness(runtime::RuntimeOptions runtime = World::kRuntime) : w(runtime) {
    std::vector<int16_t> pcm(8000);
    // A sine of 0.17 radians per sample, so one period is about 37 samples. The peak of 8000 stays
    // well inside the 16-bit range.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin(i * 0.17));
    auto wav = audio::encode_wav(pcm);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the virtual microphone is given its path.
    std::ofstream(w.dir.path() / "mic.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav->data()), static_cast<std::streamsize>(wav->size()));
    mic = platform::make_virtual_mic_backend({w.dir.path() / "mic.wav"});
    // deps gets a plain pointer while mic keeps ownership. The destructor joins the actor's thread
    // before mic is destroyed.
    w.deps.capture = mic.get();
    w.deps.sounds = std::make_shared<MarkingSounds>(w.host.app());
    w.deps.make_ducker = [app = w.host.app()] { return std::make_unique<MarkingDucker>(app); };
  }
  // If start() was not called, the thread is not joinable and there is nothing to stop.
  ~ActorHarness() {
    if (thread.joinable()) {
      // Posted rather than emitted here, because a cancellation signal is not thread-safe and the
      // actor is running on the io thread.
      asio::post(io, [this] { stop_signal.emit(asio::cancellation_type::terminal); });
      // With the guard gone, io.run() returns once the cancelled actor has finished, and the join
      // can complete.
      work.reset();
      thread.join();
    }
  }
  // To be called once, after the test has finished editing w.deps: the actor gets a copy, and
  // assigning over a running thread would terminate the process.
  void start() {
    auto made = make_engine_actor(w.host.app(), std::make_shared<const EngineDeps>(w.deps));
    // The sender is copied out before made.first is moved into the coroutine below.
    raw.emplace(made.first.report);
    handle.emplace(made.second);
    asio::co_spawn(io, engine_actor_run(std::move(made.first)),
                   asio::bind_cancellation_slot(stop_signal.slot(), asio::detached));
    // Started last, so the actor is queued and its cancellation slot bound before another thread
    // touches io.
    thread = std::thread([this] { io.run(); });
  }

  // Blocks until the actor replies and gives "ok" or the error's display text, so tests compare
  // plain strings. The handle is empty before start().
  std::string start_recording() { return text(w.rt.block_on(handle->start_recording())); }
  std::string stop_recording() { return text(w.rt.block_on(handle->stop_recording())); }
  EngineState query() { return *w.rt.block_on(handle->query_state()); }
  // Sends Finished; the query behind it returns once the actor has handled it.
  void finished(EngineState s, std::string message) {
    // A failed assertion returns from this helper only, not from the test that called it. It also
    // skips the query.
    ASSERT_TRUE(w.rt.block_on(raw->send(EngineCommand(Finished{s, message}))));
    (void)query();
  }
  static std::string text(const EngineReply& r) { return r ? "ok" : r.error().display(); }
  // Keeps only the two engine events, leaving out others such as the sound and ducker markers.
  // Tests of their relative order read w.host.events() instead.
  std::vector<Event> engine_events() const {
    std::vector<Event> out;
    for (auto& e : w.host.events())
      if (e.name == "engine-state-event" || e.name == "dictation-outcome-event") out.push_back(e);
    return out;
  }

  World w;
  std::unique_ptr<platform::CaptureBackend> mic;
  std::optional<EngineHandle> handle;
  std::optional<runtime::Sender<EngineCommand>> raw;
  asio::io_context io;
  // Keeps io.run() from returning while the actor is idle. It is built from io, so it must be
  // declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::cancellation_signal stop_signal;
  std::thread thread;
};

}  // namespace nuvek::engine::test
