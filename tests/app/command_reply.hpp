// A command bridge's answer to one line of the front-end's commands, read from its standard output.
#pragma once

#include "platform/shell.hpp"
#include "support/process.hpp"

#include <optional>
#include <string>

namespace nuvek::test {

// The reply to request `id`, once it has arrived; none when it never came.
inline std::optional<platform::Json> reply_to(Process& p, int id) {
  auto line = p.wait_for_line(
      [&](const std::string& l) {
        auto j = platform::Json::parse(l, nullptr, false);
        return j.is_object() && j.contains("id") && j["id"] == id;
      },
      kProcessWait);
  if (!line) return std::nullopt;
  return platform::Json::parse(*line);
}

}  // namespace nuvek::test
