// The engine actor: the one owner of recording. It runs on the thread "nuvek-engine", takes its messages one at
// a time from a channel bounded at 32, publishes its state in a watch cell and starts one dictation attempt per
// finished recording.
#pragma once

#include "domain/dictation.hpp"
#include "domain/engine.hpp"
#include "engine/pipeline/pipeline.hpp"
#include "runtime/runtime.hpp"

#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace nuvek::engine {

using domain::EngineState;

class EngineError {
 public:
  enum class Kind : uint8_t { ActorDropped, InvalidTransition, AudioRecorder };
  static EngineError actor_dropped() { return {Kind::ActorDropped, EngineState::Idle, {}}; }
  static EngineError invalid_transition(EngineState from) { return {Kind::InvalidTransition, from, {}}; }
  static EngineError audio_recorder(std::string text) {
    return {Kind::AudioRecorder, EngineState::Idle, std::move(text)};
  }

  Kind kind() const { return kind_; }
  // "engine actor dropped", "invalid transition from Recording", "audio recorder: no input device found".
  std::string display() const;
  bool operator==(const EngineError&) const = default;

 private:
  EngineError(Kind k, EngineState s, std::string t) : kind_(k), state_(s), text_(std::move(t)) {}
  Kind kind_;
  EngineState state_;
  std::string text_;
};

using EngineReply = std::expected<void, EngineError>;

struct StartRecording {
  runtime::ReplySender<EngineReply> reply;
};
struct StopRecording {
  runtime::ReplySender<EngineReply> reply;
};
struct QueryState {
  runtime::ReplySender<EngineState> reply;
};
// A dictation attempt's report (or its guard's): the state to enter and why.
struct Finished {
  EngineState state = EngineState::Idle;
  std::optional<std::string> message;
};
using EngineCommand = std::variant<StartRecording, StopRecording, QueryState, Finished>;

inline constexpr size_t kEngineChannelCapacity = 32;

// The engine's state cell: one writer (the actor), any number of readers; created holding Idle.
using EngineShared = runtime::WatchSender<EngineState>;
using EngineStateReader = runtime::WatchReceiver<EngineState>;

// How the rest of the system drives and reads the engine. Copies share the channel and the cell.
class EngineHandle {
 public:
  EngineHandle(runtime::Sender<EngineCommand> commands, EngineStateReader state)
      : commands_(std::move(commands)), state_(std::move(state)) {}

  // Each waits for room in the channel, then for the actor's answer; neither wait has a limit.
  asio::awaitable<EngineReply> start_recording() const;
  asio::awaitable<EngineReply> stop_recording() const;
  // The actor's own view; nothing when the actor is gone.
  asio::awaitable<std::optional<EngineState>> query_state() const;

  // The state published last.
  EngineState state() const { return state_.borrow(); }
  // A reader starting from the version this handle's reader saw.
  EngineStateReader reader() const { return state_; }

 private:
  runtime::Sender<EngineCommand> commands_;
  EngineStateReader state_;
};

// Everything the actor loop owns.
struct EngineActor {
  platform::AppHandle app;
  std::optional<settings::Settings> settings;
  EngineShared writer{EngineState::Idle};
  runtime::Receiver<EngineCommand> commands;
  std::shared_ptr<const EngineDeps> deps;
  runtime::Sender<EngineCommand> report;
  std::optional<audio::Recorder> recorder;
  std::optional<runtime::TaskHandle> level_task;
  std::unique_ptr<AudioDucker> ducker;
  EngineState state = EngineState::Idle;
};

// The channel, the cell, the actor's state and the handle that goes with it, not yet running.
std::pair<EngineActor, EngineHandle> make_engine_actor(platform::AppHandle app, std::shared_ptr<const EngineDeps> deps);

// Starts the thread "nuvek-engine" with a single-threaded runtime running the actor; never joined.
EngineHandle spawn_engine_thread(platform::AppHandle app, std::shared_ptr<const EngineDeps> deps);

// Runs until the command channel closes (it does not while the actor holds its report sender).
asio::awaitable<void> engine_actor_run(EngineActor actor);

void publish_engine_state(EngineShared& writer, const platform::AppHandle& app, EngineState state,
                          std::optional<std::string> message);

// The typed events, through the shell's typed-event registry (mounted by setup before the engine starts).
// Failures are ignored by the engine.
platform::ShellResult emit_engine_state_event(const platform::AppHandle& app, const domain::EngineStateEvent& event);
platform::ShellResult emit_dictation_outcome_event(const platform::AppHandle& app,
                                                   const domain::DictationOutcomeEvent& event);

// Emits "audio-level" every 33 ms, the first at once; ends only when stopped.
asio::awaitable<void> audio_level_emitter(platform::AppHandle app, std::shared_ptr<const audio::LevelCell> level,
                                          std::shared_ptr<runtime::Clock> clock);
inline constexpr runtime::Duration kAudioLevelPeriod = std::chrono::milliseconds(33);

// Prepares the recogniser for what it loads on the way, and drops the result.
asio::awaitable<void> prewarm_stt(std::shared_ptr<stt::SttEngine> stt);

// 300 s + 3 × the clip's length, the length counted up to 600 s.
runtime::Duration dictation_timeout(const audio::CapturedClip& clip);

struct AttemptOutcome {
  std::optional<std::string> stage;
  std::optional<std::string> message;
  domain::DictationOutcomeKind kind = domain::DictationOutcomeKind::Delivered;
  EngineState next_state = EngineState::Idle;
};
AttemptOutcome dictation_outcome_of(const PipelineResult& result);

// One information record "dictation_outcome" on the target "nuvek::dictation" with the outcome's kind, stage and
// message: what the outcome event tells the front-end, for a run that only has the log. The message is the
// event's own text, quoted.
void log_dictation_outcome(const AttemptOutcome& outcome);

// Reports Idle with "dictation task ended unexpectedly" when released still armed, so the engine never stays in
// Processing after an attempt that ended without its report.
class DictationTaskGuard {
 public:
  DictationTaskGuard(runtime::Sender<EngineCommand> report, asio::any_io_executor executor)
      : report_(std::move(report)), executor_(std::move(executor)) {}
  DictationTaskGuard(const DictationTaskGuard&) = delete;
  DictationTaskGuard& operator=(const DictationTaskGuard&) = delete;
  ~DictationTaskGuard();
  void disarm() { armed_ = false; }

 private:
  runtime::Sender<EngineCommand> report_;
  asio::any_io_executor executor_;  // where a report that finds the channel full waits for room
  bool armed_ = true;
};

// One dictation: the pipeline under `deadline`, the outcome event, then the report to the actor.
asio::awaitable<void> run_dictation_attempt(platform::AppHandle app, std::shared_ptr<const EngineDeps> deps,
                                            runtime::Sender<EngineCommand> report, audio::CapturedClip clip,
                                            runtime::Duration deadline, uint64_t length_ms);

// ---- The front-end's engine commands ------------------------------------------------------------------------

// null, or the engine error's display text.
asio::awaitable<std::expected<void, std::string>> engine_start(const EngineHandle& engine);
asio::awaitable<std::expected<void, std::string>> engine_stop(const EngineHandle& engine);
// "idle", "recording", "processing" or "error": the state published last.
std::string engine_state(const EngineHandle& engine);

}  // namespace nuvek::engine
