// Waiting for the virtual microphone from outside nuvek-ipc, through its "audio-level" events: the recording's
// length then follows from what the microphone delivered, not from how long the test slept.
#pragma once

#include "support/process.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>

namespace nuvek::test {

// Waits until nuvek-ipc's levels, among the standard output's lines from the `from`th on, rose above zero and
// then came back to zero. The virtual microphone plays its file and then exact silence, and a file made with
// sox (which dithers, so none of its 10 ms buffers is all zeros) never meters zero: after this the recording
// holds the whole file. False when the limit passes first.
inline bool wait_microphone_played_through(Process& p, size_t from, std::chrono::milliseconds limit) {
  size_t at = 0;
  bool heard = false;
  return p
      .wait_for_line(
          [&](const std::string& line) {
            if (at++ < from) return false;
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_object() || j.value("event", "") != "audio-level" || !j["payload"].is_number()) return false;
            const double level = j["payload"].get<double>();
            if (level > 0) heard = true;
            return heard && level == 0;
          },
          limit)
      .has_value();
}

}  // namespace nuvek::test
