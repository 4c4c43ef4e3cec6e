// Captures the process log for one test, as "LEVEL target: message" lines without their time stamps.
#pragma once

#include <string>
#include <vector>

#include "log/log.hpp"

namespace nuvek::audio::test {

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Debug) {
    log::install_for_test(log::Options{.colour = false, .filter = log::Filter::with_default(level)}, &text_);
  }
  ~LogCapture() { log::install_for_test(log::Options{.colour = false}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text_.size()) {
      size_t end = text_.find('\n', at);
      if (end == std::string::npos) end = text_.size();
      std::string line = text_.substr(at, end - at);
      at = end + 1;
      size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      size_t start = line.find_first_not_of(' ', space);
      if (start != std::string::npos) out.push_back(line.substr(start));
    }
    return out;
  }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

}  // namespace nuvek::audio::test
