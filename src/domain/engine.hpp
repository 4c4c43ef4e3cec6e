// The engine's states as every part of the app sees them.
#pragma once

#include "boundary/declare.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuvek::domain {

enum class EngineState : uint8_t { Idle = 0, Recording = 1, Processing = 2, Error = 3 };

// The JSON form: "idle", "recording", "processing", "error".
constexpr std::string_view to_wire(EngineState s) {
  switch (s) {
    case EngineState::Idle: return "idle";
    case EngineState::Recording: return "recording";
    case EngineState::Processing: return "processing";
    case EngineState::Error: return "error";
  }
  return "idle";
}

// The name written into messages: "Idle", "Recording", "Processing", "Error".
constexpr std::string_view display_name(EngineState s) {
  switch (s) {
    case EngineState::Idle: return "Idle";
    case EngineState::Recording: return "Recording";
    case EngineState::Processing: return "Processing";
    case EngineState::Error: return "Error";
  }
  return "Idle";
}

// A request to start, stop or toggle the recording: the hotkey's actions and the tray's "Start/Stop Recording".
enum class RecordingRequest : uint8_t { Start, Stop, Toggle };
// What such a request asks of the engine.
enum class RecordingStep : uint8_t { None, Start, Stop };

// The one rule for every way of starting and stopping: a start (or a toggle) starts a recording while the engine is
// idle or showing an error, a stop (or a toggle) stops the recording in progress, and anything else, a request
// while the last recording is still processed among them, does nothing.
constexpr RecordingStep recording_step(RecordingRequest request, EngineState state) {
  const bool starts = request != RecordingRequest::Stop, stops = request != RecordingRequest::Start;
  if (starts && (state == EngineState::Idle || state == EngineState::Error)) return RecordingStep::Start;
  if (stops && state == EngineState::Recording) return RecordingStep::Stop;
  return RecordingStep::None;
}

// Payload of "engine-state-event": the state just entered and why, when there is something to say.
struct EngineStateEvent {
  static constexpr std::string_view kEventName = "engine-state-event";
  static constexpr std::string_view kTypeIdentity = "nuvek_core::domain::engine::EngineStateEvent";

  EngineState state = EngineState::Idle;
  std::optional<std::string> message;

  // {"state": "idle" | "recording" | "processing" | "error", "message": text or null}, in that order.
  boundary::Json to_json() const;
  bool operator==(const EngineStateEvent&) const = default;
};

inline auto declaration(boundary::Tag<EngineState>) {
  return boundary::enumeration<EngineState>("EngineState", "nuvek_core::domain::engine",
                                            {{"Idle"}, {"Recording"}, {"Processing"}, {"Error"}},
                                            {.rule = boundary::RenameRule::SnakeCase});
}
inline auto declaration(boundary::Tag<EngineStateEvent>) {
  return boundary::record("EngineStateEvent", "nuvek_core::domain::engine",
                          boundary::fields(boundary::field(&EngineStateEvent::state, "state"),
                                           boundary::field(&EngineStateEvent::message, "message")));
}
inline boundary::Json EngineStateEvent::to_json() const { return boundary::write(*this); }

}  // namespace nuvek::domain
