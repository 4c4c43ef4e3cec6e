// Deterministic dictation-like English text for the text benchmarks.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace nuvek::text::bench {

inline std::string dictation_text(std::size_t words, bool with_fillers = true) {
  static constexpr std::array<std::string_view, 40> kWords = {
      "the",     "release", "should", "ship",     "on",       "friday", "we",      "need",    "to",     "deploy",
      "service", "cluster", "before", "tests",    "pass",     "and",    "then",    "review",  "code",   "with",
      "team",    "meeting", "notes",  "customer", "feedback", "about",  "latency", "budget",  "plan",   "next",
      "week",    "project", "update", "database", "migration", "later", "kubernets", "docker", "server", "today"};
  static constexpr std::array<std::string_view, 6> kFillers = {"um", "uh", "hmm", "er", "ah", "erm"};
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    if (i > 0) out.push_back(' ');
    const std::uint64_t r = next();
    if (with_fillers && r % 11 == 0) {
      out += kFillers[(r >> 8) % kFillers.size()];
      out += (r >> 16) % 2 ? "," : "";
    } else {
      out += kWords[(r >> 8) % kWords.size()];
      if ((r >> 20) % 13 == 0) out += ".";
      else if ((r >> 20) % 9 == 0) out += ",";
    }
  }
  out += ".";
  return out;
}

}  // namespace nuvek::text::bench
