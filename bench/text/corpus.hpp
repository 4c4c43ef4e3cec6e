// Deterministic dictation-like English text for the text benchmarks.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvek::text::bench {

inline std::string dictation_text(std::size_t words, bool with_fillers = true) {
  static constexpr std::array<std::string_view, 40> kWords = {
      "the",     "release", "should", "ship",     "on",        "friday", "we",        "need",   "to",     "deploy",
      "service", "cluster", "before", "tests",    "pass",      "and",    "then",      "review", "code",   "with",
      "team",    "meeting", "notes",  "customer", "feedback",  "about",  "latency",   "budget", "plan",   "next",
      "week",    "project", "update", "database", "migration", "later",  "kubernets", "docker", "server", "today"};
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
      if ((r >> 20) % 13 == 0)
        out += ".";
      else if ((r >> 20) % 9 == 0)
        out += ",";
    }
  }
  out += ".";
  return out;
}

}  // namespace nuvek::text::bench

namespace nuvek::text::bench {

// A user dictionary of `entries` pairs: made-up jargon of 4 to 12 letters, some two-word names, some with a
// second spoken form, plus a few words of the dictation text, sorted by text as the store lists them.
inline std::vector<std::pair<std::string, std::string>> user_dictionary(std::size_t entries) {
  std::uint64_t state = 0xD1B54A32D192ED03ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto word = [&] {
    static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
    std::string w;
    const std::size_t len = 4 + next() % 9;
    for (std::size_t i = 0; i < len; ++i) w.push_back(kLetters[next() % kLetters.size()]);
    return w;
  };
  std::vector<std::pair<std::string, std::string>> dict;
  const std::array<std::pair<std::string_view, std::string_view>, 3> known = {
      {{"kubernetes", "Kubernetes"}, {"postgres", "PostgreSQL"}, {"docker", "Docker"}}};
  for (std::size_t i = 0; i < entries; ++i) {
    if (i < known.size()) {
      dict.emplace_back(known[i].first, known[i].second);
      continue;
    }
    std::string text = word();
    if (next() % 5 == 0) text.append(" ").append(word());
    if (next() % 6 == 0) text.append("|").append(word());
    std::string repl = text.substr(0, text.find('|'));
    repl[0] = static_cast<char>(repl[0] - 'a' + 'A');
    dict.emplace_back(std::move(text), std::move(repl));
  }
  std::sort(dict.begin(), dict.end());
  return dict;
}

}  // namespace nuvek::text::bench
