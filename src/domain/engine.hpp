// The engine's states as every part of the app sees them.
#pragma once

#include <cstdint>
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

}  // namespace nuvek::domain
