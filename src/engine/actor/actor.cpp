/*
 * Runs recording as a state machine fed by one message at a time. A handle puts a command with a
 * one-shot reply on a bounded channel, and the actor loop answers from state that it alone
 * changes. A successful stop hands the clip to a separate attempt task, which runs the pipeline
 * under a deadline and sends a Finished message back through the same channel. State goes out
 * through a watch cell and a front-end event, so readers of the cell need not queue behind the
 * actor.
 */
#include "engine/actor/actor.hpp"

#include "engine/pipeline/util_internal.hpp"
#include "log/log.hpp"
#include "platform/typed_events.hpp"
#include "runtime/overloaded.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

namespace nuvek::engine {
namespace {

using namespace std::chrono_literals;

// Log target for the engine's own diagnostics; the attempt target below carries the records about
// single dictations.
constexpr std::string_view kActorTarget = "nuvek_core::engine::actor";
constexpr std::string_view kAttemptTarget = "nuvek::dictation";
constexpr std::string_view kUnexpectedEnd = "dictation task ended unexpectedly";

// Ends the process without unwinding. std::_Exit runs no destructors or exit handlers and need not
// flush stdio, so the explicit flush is what gets buffered output out. The precision in the format
// is needed because a string_view has no guaranteed terminating zero.
[[noreturn]] void fatal(std::string_view message) {
  log::error(kActorTarget, "fatal: {}", message);
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(nullptr);
  std::_Exit(101);
}

// Feedback is optional twice over: without settings, or with the setting off, nothing plays, and
// without a sounds object the call ends quietly. Theme and volume are read at the moment of
// playing, not kept from an earlier call.
void play_sound(const EngineActor& a, FeedbackSound sound) {
  if (!a.settings || !a.settings->get(settings::keys::kSoundFeedbackEnabled)) return;
  std::string theme = a.settings->get(settings::keys::kSoundTheme);
  auto volume = static_cast<float>(a.settings->get(settings::keys::kSoundVolume));
  if (a.deps->sounds) a.deps->sounds->play(sound, theme, volume);
}

// The abort must come before the reset, because dropping the handle only releases the task and the
// level emitter would go on for ever. With no task present the call does nothing, so both the
// start and the stop path can use it freely.
void stop_level_task(EngineActor& a) {
  if (a.level_task) {
    a.level_task->abort();
    a.level_task.reset();
  }
}

// The one place where a running actor changes its state, so the cell, the event and the actor's
// own copy move together. Nothing here suspends, so a QueryState message cannot be answered
// halfway through. A direct write to a.state would leave handle readers with the old value.
void publish(EngineActor& a, EngineState state, std::optional<std::string> message) {
  publish_engine_state(a.writer, a.app, state, std::move(message));
  a.state = state;
}

// Accepts a start from Idle and also from Error, so a failed recording does not block the next
// try. Capture is opened first, and the tasks, the ducking and the Recording state follow only
// once it succeeded. A failure therefore leaves nothing to undo beyond publishing Error and
// sending the reply.
void handle_start(EngineActor& a, runtime::ReplySender<EngineReply> reply) {
  if (a.state == EngineState::Recording || a.state == EngineState::Processing) {
    reply.send(std::unexpected(EngineError::invalid_transition(a.state)));
    return;
  }
  std::optional<std::string> device = settings::get(a.settings, settings::keys::kAudioDeviceName);
  // An injected backend wins over the system's one. The reference is bound to an object owned
  // elsewhere, so no ownership passes here.
  platform::CaptureBackend& backend = a.deps->capture ? *a.deps->capture : platform::system_capture_backend();
  auto started = audio::start_capture(backend, a.deps->blocking, device, recording_analysis(*a.deps));
  if (!started) {
    std::string text = started.error().display();
    publish(a, EngineState::Error, "audio: " + text);
    reply.send(std::unexpected(EngineError::audio_recorder(text)));
    return;
  }
  stop_level_task(a);
  // The level cell is taken from the recorder before the recorder is moved into the actor below;
  // reversing the two would read a moved-from object.
  a.level_task = runtime::spawn(
      a.deps->executor, "audio-level",
      [app = a.app, level = started->level(), clock = a.deps->clock] { return audio_level_emitter(app, level, clock); },
      kActorTarget);
  a.recorder.reset();
  a.recorder.emplace(std::move(*started));
  (void)runtime::spawn(
      a.deps->executor, "stt-prewarm", [stt = a.deps->stt] { return prewarm_stt(stt); }, kActorTarget);
  // Ducking waits until capture has started, so the early return for a failed start needs no
  // matching unduck.
  if (a.ducker && settings::get(a.settings, settings::keys::kDuckAudioEnabled)) a.ducker->duck();
  publish(a, EngineState::Recording, std::nullopt);
  play_sound(a, FeedbackSound::Start);
  reply.send(EngineReply{});
}

// A coroutine, since ending the recording takes time. It holds the actor by reference, which works
// because the actor loop awaits it before taking another message. Two outcomes are possible: Error
// when the recorder yields no clip, otherwise Processing with an attempt task running.
asio::awaitable<void> handle_stop(EngineActor& a, runtime::ReplySender<EngineReply> reply) {
  // Both conditions matter: the state may say Recording while no recorder is held, and
  // dereferencing the empty optional would be undefined. In that case the reply names Recording as
  // the state it could not leave.
  if (a.state != EngineState::Recording || !a.recorder) {
    reply.send(std::unexpected(EngineError::invalid_transition(a.state)));
    co_return;
  }
  // The recorder leaves the actor before the first suspension, and stop() consumes it. While the
  // wait lasts the published state is still Recording; commands that arrive meanwhile stay in the
  // channel.
  audio::Recorder recorder = std::move(*a.recorder);
  a.recorder.reset();
  stop_level_task(a);
  auto clip = co_await std::move(recorder).stop();
  // Comes before the clip is checked, so other audio gets its volume back on the failure path too.
  if (a.ducker) a.ducker->unduck();
  if (!clip) {
    std::string text = clip.error().display();
    publish(a, EngineState::Error, "audio: " + text);
    reply.send(std::unexpected(EngineError::audio_recorder(text)));
    co_return;
  }
  play_sound(a, FeedbackSound::Stop);
  publish(a, EngineState::Processing, std::nullopt);
  // Success tells the caller that capture has ended and processing begins, not that any text was
  // produced. The attempt's result arrives later as an event and a Finished message.
  reply.send(EngineReply{});

  // Length and deadline are worked out before the clip is moved into the task below; afterwards
  // its samples would be gone. The lambda is mutable because it moves the clip on, so it can serve
  // a single call only.
  uint64_t length_ms = clip_length_ms(*clip);
  runtime::Duration deadline = dictation_timeout(*clip);
  (void)runtime::spawn(
      a.deps->executor, "dictation-attempt",
      [app = a.app, deps = a.deps, report = a.report, clip = std::move(*clip), deadline, length_ms]() mutable {
        return run_dictation_attempt(app, deps, report, std::move(clip), deadline, length_ms);
      },
      kActorTarget);
}

}  // namespace

// Only an invalid transition uses the stored state, and only a recorder error uses the stored
// text. The return after the switch covers a value outside the enumerators.
std::string EngineError::display() const {
  switch (kind_) {
    case Kind::ActorDropped: return "engine actor dropped";
    case Kind::InvalidTransition: return "invalid transition from " + std::string(domain::display_name(state_));
    case Kind::AudioRecorder: return "audio recorder: " + text_;
  }
  return "engine actor dropped";
}

namespace {
// The shared round trip for start and stop. The actor can be lost at two points: the channel
// refuses the command, or the command was accepted but its reply sender went away unanswered. Both
// become ActorDropped. All parameters are taken by value, so the coroutine frame owns them across
// its suspensions.
asio::awaitable<EngineReply> request(runtime::Sender<EngineCommand> commands, EngineCommand command,
                                     runtime::ReplyReceiver<EngineReply> reply) {
  bool sent = co_await commands.send(std::move(command));
  if (!sent) co_return std::unexpected(EngineError::actor_dropped());
  auto answer = co_await reply.wait();
  if (!answer) co_return std::unexpected(EngineError::actor_dropped());
  co_return std::move(*answer);
}
}  // namespace

// Not a coroutine itself: it builds the channel and command at once and copies the sender into
// request(). The awaitable therefore does not depend on the handle staying alive, and nothing is
// sent until it is awaited.
asio::awaitable<EngineReply> EngineHandle::start_recording() const {
  auto channel = runtime::oneshot<EngineReply>();
  return request(commands_, EngineCommand(StartRecording{std::move(channel.first)}), std::move(channel.second));
}

asio::awaitable<EngineReply> EngineHandle::stop_recording() const {
  auto channel = runtime::oneshot<EngineReply>();
  return request(commands_, EngineCommand(StopRecording{std::move(channel.first)}), std::move(channel.second));
}

// Goes through the queue, so the answer reflects the commands handled before it, unlike state(),
// which reads the cell directly. The sender is copied before the first suspension, so the handle
// is needed only until the coroutine starts running.
asio::awaitable<std::optional<EngineState>> EngineHandle::query_state() const {
  auto channel = runtime::oneshot<EngineState>();
  auto commands = commands_;
  EngineCommand command(QueryState{std::move(channel.first)});
  bool sent = co_await commands.send(std::move(command));
  if (!sent) co_return std::nullopt;
  auto answer = co_await channel.second.wait();
  co_return answer;
}

// The order of steps matters here. The handle subscribes before the writer is moved into the
// actor, and the settings are read from deps before deps is moved, which holds because designated
// initialisers run in the order written. The actor also keeps a copy of the sender, which it
// passes to attempts for their reports.
std::pair<EngineActor, EngineHandle> make_engine_actor(platform::AppHandle app,
                                                       std::shared_ptr<const EngineDeps> deps) {
  auto channel = runtime::channel<EngineCommand>(kEngineChannelCapacity);
  EngineShared writer(EngineState::Idle);
  EngineHandle handle(channel.first, writer.subscribe());
  EngineActor actor{
      .app = app,
      .settings = deps->settings,
      .writer = std::move(writer),
      .commands = std::move(channel.second),
      .deps = std::move(deps),
      .report = channel.first,
  };
  return {std::move(actor), std::move(handle)};
}

EngineHandle spawn_engine_thread(platform::AppHandle app, std::shared_ptr<const EngineDeps> deps) {
  auto made = make_engine_actor(std::move(app), std::move(deps));
  // The actor travels to the thread through a unique_ptr captured by a mutable lambda. If the
  // thread cannot be created, the constructor throws system_error and the process ends, as the
  // handle would otherwise lead to an engine that does not run.
  auto actor = std::make_unique<EngineActor>(std::move(made.first));
  try {
    std::thread thread([actor = std::move(actor)]() mutable {
      pthread_setname_np(pthread_self(), "nuvek-engine");
      std::unique_ptr<asio::io_context> io;
      try {
        io = std::make_unique<asio::io_context>(1);
      } catch (const std::exception&) {
        log::error(kActorTarget, "build engine current-thread runtime");
        return;  // the actor goes with the thread: every request now reads "engine actor dropped"
      }
      // The actor moves into the coroutine's frame at this call, though its body runs only once
      // io->run() starts. The completion handler logs an escaping exception, which would otherwise
      // go unreported. The reset below frees just the moved-from shell.
      asio::co_spawn(*io, engine_actor_run(std::move(*actor)), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log::error(kActorTarget, "engine actor failed: {}", ex.what());
        } catch (...) {
          log::error(kActorTarget, "engine actor failed");
        }
      });
      actor.reset();
      io->run();
    });
    thread.detach();
  } catch (const std::system_error&) {
    fatal("spawn nuvek-engine thread");
  }
  return std::move(made.second);
}

// Takes the actor by value, so the frame owns everything the handlers refer to. The ducker is made
// here, on the engine's own thread, and not when the actor is assembled.
asio::awaitable<void> engine_actor_run(EngineActor a) {
  a.state = EngineState::Idle;
  if (a.deps->make_ducker) a.ducker = a.deps->make_ducker();
  // One case per message type: a type added to EngineCommand without its case here does not compile, rather than
  // being received and ignored. A stop alone has to wait (for the recording's end); its case hands the wait back
  // and the loop awaits it, so the actor still takes one message at a time.
  using Wait = std::optional<asio::awaitable<void>>;
  auto handle = runtime::Overloaded{
      [&a](StartRecording& start) -> Wait {
        handle_start(a, std::move(start.reply));
        return std::nullopt;
      },
      [&a](StopRecording& stop) -> Wait { return handle_stop(a, std::move(stop.reply)); },
      [&a](QueryState& query) -> Wait {
        query.reply.send(a.state);
        return std::nullopt;
      },
      [&a](Finished& finished) -> Wait {
        // A report counts only in Processing or Error. One that arrives in Recording is dropped,
        // so a late attempt cannot end a recording that has begun since; in Idle there is nothing
        // left to finish.
        if (a.state == EngineState::Processing || a.state == EngineState::Error)
          publish(a, finished.state, std::move(finished.message));
        return std::nullopt;
      },
  };
  // The message stays alive for the whole round, including an awaited stop, as the visitor's cases
  // take it by reference.
  for (;;) {
    std::optional<EngineCommand> message = co_await a.commands.recv();
    if (!message) break;
    if (Wait wait = std::visit(handle, *message)) co_await std::move(*wait);
  }
  // Reached once the channel is closed. Recording may have been under way at that point, so the
  // volume is given back before the ducker is destroyed.
  if (a.ducker) a.ducker->unduck();
  a.ducker.reset();
  a.level_task.reset();  // released, not stopped
  a.recorder.reset();
}

// The cell is written before the event goes out, so a listener that answers the event by reading
// the state finds the new value. The message travels in the event alone; the cell holds no reason
// for an Error.
void publish_engine_state(EngineShared& writer, const platform::AppHandle& app, EngineState state,
                          std::optional<std::string> message) {
  writer.send(state);
  (void)emit_engine_state_event(app, domain::EngineStateEvent{state, std::move(message)});
}

platform::ShellResult emit_engine_state_event(const platform::AppHandle& app, const domain::EngineStateEvent& event) {
  return platform::emit_typed_event(app, event);
}

platform::ShellResult emit_dictation_outcome_event(const platform::AppHandle& app,
                                                   const domain::DictationOutcomeEvent& event) {
  return platform::emit_typed_event(app, event);
}

// Each due time is counted from the previous one, not from when the work finished, so small delays
// do not add up. With ticks due at 0 and 33 ms, a send that lasts until 100 ms moves the next tick
// to 100, and the one after that falls at 133.
asio::awaitable<void> audio_level_emitter(platform::AppHandle app, std::shared_ptr<const audio::LevelCell> level,
                                          std::shared_ptr<runtime::Clock> clock) {
  runtime::Clock& clk = *runtime::Clock::or_system(clock);
  auto next = clk.now();
  for (;;) {
    (void)app.emit("audio-level", platform::Json(level->load()));
    next += kAudioLevelPeriod;
    auto now = clk.now();
    if (next < now) next = now;  // ticks missed while busy are skipped, not burst
    co_await clk.sleep_until(next);
  }
}

// A failure is only a debug line, because the dictation prepares the recogniser again for itself
// and reports its own error then. The shared pointer by value keeps the engine alive while this
// runs detached from the recording.
asio::awaitable<void> prewarm_stt(std::shared_ptr<stt::SttEngine> stt) {
  auto prepared = co_await stt->prepare();
  if (!prepared) log::debug(kActorTarget, "stt prewarm skipped: {}", prepared.error().error.display());
}

// Longer clips get more time, up to a fixed ceiling. A clip of 10 s gives 300 + 30 = 330 s; one of
// 600 s or more gives 300 + 1800 = 2100 s. The cap is applied before the multiplication, so a huge
// length cannot overflow it.
runtime::Duration dictation_timeout(const audio::CapturedClip& clip) {
  uint64_t counted = std::min<uint64_t>(clip_length_ms(clip), 600'000);
  return std::chrono::duration_cast<runtime::Duration>(300s + std::chrono::milliseconds(3 * counted));
}

// Even a failed dictation sends the engine back to Idle; its error survives in the stage and
// message. The error test must come first, since reading the value of a failed result is
// undefined. A delivered dictation has neither stage nor message.
AttemptOutcome dictation_outcome_of(const PipelineResult& result) {
  using domain::DictationOutcomeKind;
  if (!result)
    return {std::string(result.error().stage()), result.error().display(), DictationOutcomeKind::Error,
            EngineState::Idle};
  if (*result == DictationOutcomeKind::NoSpeech)
    return {std::string("vad"), std::nullopt, DictationOutcomeKind::NoSpeech, EngineState::Idle};
  return {std::nullopt, std::nullopt, DictationOutcomeKind::Delivered, EngineState::Idle};
}

// The level is checked first so that no field is built or quoted when the record would be
// discarded. Stage and message are left out when unset instead of being written empty.
void log_dictation_outcome(const AttemptOutcome& outcome) {
  if (!log::enabled(log::Level::Info, kAttemptTarget)) return;
  std::vector<log::Field> fields;
  fields.push_back(log::kv("kind", domain::to_wire(outcome.kind)));
  if (outcome.stage) fields.push_back({"stage", *outcome.stage});
  if (outcome.message) fields.push_back({"message", log::debug_quoted(*outcome.message)});
  detail::write_log_fields(log::Level::Info, kAttemptTarget, "dictation_outcome", fields);
}

// A destructor cannot await, so it first tries to send without waiting. An empty result means the
// report was accepted, and a closed channel means nobody is left to tell. Otherwise a new task
// waits for room, holding its own copies because the guard is about to vanish.
DictationTaskGuard::~DictationTaskGuard() {
  if (!armed_) return;
  Finished finished{EngineState::Idle, std::string(kUnexpectedEnd)};
  auto refused = report_.try_send(EngineCommand(finished));
  if (!refused || *refused == runtime::TrySendError::Closed || !executor_) return;
  (void)runtime::spawn(
      executor_, "dictation-guard-report",
      [report = report_, finished]() mutable -> asio::awaitable<void> {
        EngineCommand command(finished);
        co_await report.send(std::move(command));
      },
      kActorTarget);
}

namespace {
// The pipeline as a task of its own, so that a deadline can abandon it at once even while it waits on work
// that does not listen for cancellation.
asio::awaitable<void> pipeline_task(audio::CapturedClip clip, std::shared_ptr<const EngineDeps> deps,
                                    runtime::ReplySender<PipelineResult> done) {
  auto result = co_await run_pipeline_guarded(std::move(clip), std::move(deps));
  done.send(std::move(result));
}
}  // namespace

// Runs the pipeline as a child task and turns its end into exactly one of three cases: a timeout,
// no result at all, or a result. The first and the last are logged, emitted and reported in that
// order; the middle one leaves the report to the guard.
asio::awaitable<void> run_dictation_attempt(platform::AppHandle app, std::shared_ptr<const EngineDeps> deps,
                                            runtime::Sender<EngineCommand> report, audio::CapturedClip clip,
                                            runtime::Duration deadline, uint64_t length_ms) {
  // Declared before the abort object and so destroyed after it: the pipeline is told to stop
  // before the guard reports Idle and a new recording can begin.
  DictationTaskGuard guard(report, deps->executor);
  runtime::Clock& clock = *runtime::Clock::or_system(deps->clock);
  auto done = runtime::oneshot<PipelineResult>();
  auto pipeline = runtime::spawn(
      deps->executor, "dictation-pipeline",
      [clip = std::move(clip), deps, tx = std::move(done.first)]() mutable {
        return pipeline_task(std::move(clip), deps, std::move(tx));
      },
      kActorTarget);
  // Abandoned with the attempt, however the attempt ends.
  struct AbortOnExit {
    runtime::TaskHandle task;
    ~AbortOnExit() { task.abort(); }
  } abort_on_exit{pipeline};
  auto waiting = runtime::with_timeout(clock, deadline, done.second.wait());
  auto finished = co_await std::move(waiting);

  PipelineResult result;
  // Three layers are peeled in turn. An empty outer value means the deadline passed, an empty
  // inner one means the sender was dropped without a result, and what remains is the pipeline's
  // own success or error.
  if (!finished) {
    // Whole seconds, rounded down: a clip of 1234 ms has a deadline of 303.702 s, and the error
    // text says 303s.
    uint64_t seconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
    result = std::unexpected(PipelineError::timeout(seconds));
    // The pipeline writes its own dictation_attempt record only after finishing, which an
    // abandoned one does not reach, so the attempt is recorded here with the few fields known at
    // this level.
    log::warn(kAttemptTarget, "dictation_attempt",
              {log::kv("captured_ms", length_ms), log::kv("deadline_s", seconds), log::kv("error_present", true),
               log::kv("final_outcome", "error"), log::kv("final_stage", "timeout")});
  } else if (!*finished) {
    co_return;  // the pipeline's task failed without a result: the guard reports
  } else {
    result = std::move(**finished);
  }

  AttemptOutcome outcome = dictation_outcome_of(result);
  log_dictation_outcome(outcome);
  (void)emit_dictation_outcome_event(app, domain::DictationOutcomeEvent{outcome.kind, outcome.stage, outcome.message});
  // Sent after the outcome event, so the front-end is told how the dictation ended before the
  // engine leaves Processing.
  EngineCommand command(Finished{outcome.next_state, outcome.message});
  bool sent = co_await report.send(std::move(command));
  // Disarmed only once the report is in the channel. If the send is refused, the guard stays armed
  // and makes its own attempt on the way out.
  if (sent) guard.disarm();
}

// Flattens the engine error to text for the front-end. The handle is a reference, so it must stay
// alive until this coroutine has started.
asio::awaitable<std::expected<void, std::string>> engine_start(const EngineHandle& engine) {
  EngineReply r = co_await engine.start_recording();
  if (!r) co_return std::unexpected(r.error().display());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> engine_stop(const EngineHandle& engine) {
  auto r = co_await engine.stop_recording();
  if (!r) co_return std::unexpected(r.error().display());
  co_return std::expected<void, std::string>{};
}

// Reads the cell without a message, so it answers at once even while the actor is waiting for a
// recording to end.
std::string engine_state(const EngineHandle& engine) { return std::string(domain::to_wire(engine.state())); }

}  // namespace nuvek::engine
