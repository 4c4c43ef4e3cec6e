// Runs one area's script through nuvek-ipc as a process. A script (tests/app/areas/NAME.jsonl) is a transcript of
// JSON lines: each request as it is written to nuvek-ipc (it has "cmd"), followed by the replies and events it
// is expected to bring, as nuvek-ipc writes them. Lines before the first input are what start-up writes.
// Lines starting with "#" are comments.
//
// An expected line may carry "times":"any": it then matches as many lines of its form as come in a row, none
// included (a download's progress, whose count depends on how the bytes arrive).
//
// Volatile values are matched by pattern: a string "<uuid>", "<time>" (RFC 3339), "<text>", "<number>",
// "<positive>" (a number above zero) or "<any>" in an expected line matches any such value, and "<uuid:NAME>" (any
// kind) also keeps it as NAME. In a request or an expected line, "<NAME>" stands for a kept value or one the test gives
// (a peer's address): a string that is exactly "<NAME>" becomes that value, and "<NAME>" inside a longer string its
// text.
//
// A line {"keys":[{"key":"F9","down":true},…]} presses keys through the stand-in keyboard hook's socket, as a
// user would on the desktop. Inputs (requests and keys) go one at a time, each once every line expected from
// the one before has come. A line {"until":LINE} is an input that sends nothing: it waits until a line that
// matches LINE has come since the input before it was sent, such as {"event":"audio-level","payload":"<positive>"}
// for a microphone that has been heard (the next input goes only then; the lines it looks at are compared as
// usual, and an event named only in it is compared nowhere else). Of the events, only those named in the script are
// compared (others, such as a background task's, come at their own time). With NUVEK_AREA_SCRIPT_RECORD=FOLDER set,
// what the run wrote, every event included, also goes to FOLDER/NAME.jsonl.
#pragma once

#include "ipc/command_params.hpp"
#include "platform/shell.hpp"
#include "support/hotkey_socket.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
// g++ 12 takes std::regex's moves of its own automaton states for reads of uninitialised members (a false
// positive inside the standard library).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>
#include <string>
#include <vector>

namespace nuvek::app::areas {

using platform::Json;

struct AreaScriptLine {
  bool request = false;
  Json value;
  size_t line_no = 0;
};

inline std::vector<AreaScriptLine> read_area_script(const std::string& name) {
  const std::string path = std::string(NUVEK_SOURCE_DIR) + "/tests/app/areas/" + name + ".jsonl";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<AreaScriptLine> out;
  std::string line;
  for (size_t n = 1; std::getline(in, line); ++n) {
    if (line.find_first_not_of(" \t") == std::string::npos || line.front() == '#') continue;
    auto j = Json::parse(line);
    out.push_back({j.is_object() && j.contains("cmd"), std::move(j), n});
  }
  return out;
}

class AreaScriptMatcher {
 public:
  explicit AreaScriptMatcher(std::map<std::string, Json> vars) : vars_(std::move(vars)) {}

  // `expected` against `actual`; a mismatch is described in `why`.
  bool match(const Json& expected, const Json& actual, const std::string& where, std::string& why) {
    if (expected.is_string()) {
      static const std::regex pattern(R"(<(uuid|time|text|number|positive|any)(?::([A-Za-z0-9_]+))?>)");
      std::smatch m;
      const auto& text = expected.get_ref<const std::string&>();
      if (std::regex_match(text, m, pattern)) {
        if (!fits(m[1].str(), actual)) {
          why = where + ": " + actual.dump() + " is not a " + m[1].str();
          return false;
        }
        if (m[2].matched) vars_[m[2].str()] = actual;
        return true;
      }
    }
    if (expected.is_object() && actual.is_object()) {
      std::set<std::string> keys;
      for (const auto& [k, v] : expected.items()) keys.insert(k);
      for (const auto& [k, v] : actual.items()) keys.insert(k);
      for (const auto& k : keys) {
        if (!expected.contains(k) || !actual.contains(k)) {
          why = where + "." + k + ": " + (expected.contains(k) ? "missing" : "not expected");
          return false;
        }
        if (!match(expected[k], actual[k], where + "." + k, why)) return false;
      }
      return true;
    }
    if (expected.is_array() && actual.is_array() && expected.size() == actual.size()) {
      for (size_t i = 0; i < expected.size(); ++i)
        if (!match(expected[i], actual[i], where + "[" + std::to_string(i) + "]", why)) return false;
      return true;
    }
    // A kept value or a given one stands in the expected line as in a request.
    if (expected.is_string() && substitute(expected) != actual) {
      why = where + ": " + actual.dump() + ", expected " + substitute(expected).dump();
      return false;
    }
    if (!expected.is_string() && expected != actual) {
      why = where + ": " + actual.dump() + ", expected " + expected.dump();
      return false;
    }
    return true;
  }

  Json substitute(const Json& request) const {
    if (request.is_string()) {
      std::string text = request.get<std::string>();
      for (const auto& [name, value] : vars_) {
        const std::string mark = "<" + name + ">";
        if (text == mark) return value;
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
          const std::string with = value.is_string() ? value.get<std::string>() : value.dump();
          text.replace(at, mark.size(), with);
          at += with.size();
        }
      }
      return text;
    }
    if (request.is_object() || request.is_array()) {
      Json out = request;
      for (auto& [k, v] : out.items()) v = substitute(v);
      return out;
    }
    return request;
  }

 private:
  static bool fits(const std::string& kind, const Json& v) {
    if (kind == "any") return true;
    if (kind == "number") return v.is_number();
    if (kind == "positive") return v.is_number() && v.get<double>() > 0;
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    if (kind == "text") return true;
    if (kind == "uuid")
      return std::regex_match(s, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    return std::regex_match(s, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))"));
  }

  std::map<std::string, Json> vars_;
};

struct AreaScriptRun {
  std::map<std::string, std::optional<std::string>> env;
  std::map<std::string, Json> vars;
  std::vector<std::string> args;  // nuvek-ipc's own arguments (the data folder)
  // What starts nuvek-ipc, when something must come first (a private session bus): this program with these
  // arguments instead, which ends by running nuvek-ipc itself.
  std::optional<std::pair<std::string, std::vector<std::string>>> launcher;
  // The stand-in keyboard hook's socket, for the scripts that press keys.
  std::filesystem::path hotkey_socket;
};

// An expected line with "times":"any" stands for as many lines of its form as come in a row, none included
// (progress events, whose number depends on how the bytes arrive).
inline bool area_script_repeats(const Json& line) { return line.is_object() && line.value("times", "") == "any"; }

// The asynchronous commands, from the described parameters: their replies come from a task, so their place
// among the events of the same moment is not fixed.
inline std::set<std::string> area_script_async_commands() {
  std::set<std::string> out;
  for (const auto& c : ipc::test::load_command_params().commands)
    if (c.async) out.insert(c.name);
  return out;
}

// Runs `name` and reports every mismatch as a test failure; the lines nuvek-ipc wrote are returned.
//
// The script is cut into steps at each input line (a request, or "keys" pressed through the hotkey socket): a
// step's expected lines are what that input brings, and the next input goes only once all of them have come
// (each wait bounded by the process limit). Within a step the lines come in the script's order, except that
// the reply of an asynchronous command may come anywhere among the step's events (these keep their order).
// Start-up's lines (those before the first input) are a step of their own: the first input waits for them.
inline std::vector<std::string> run_area_script(const std::string& name, const AreaScriptRun& run) {
  const auto script = read_area_script(name);
  const auto async_commands = area_script_async_commands();
  std::set<std::string> events;
  for (const auto& l : script)
    if (!l.request && l.value.contains("event")) events.insert(l.value["event"].get<std::string>());
  auto is_until = [](const AreaScriptLine& l) {
    return !l.request && l.value.is_object() && l.value.contains("until");
  };
  auto is_input = [&](const AreaScriptLine& l) {
    return l.request || (l.value.is_object() && l.value.contains("keys")) || is_until(l);
  };

  AreaScriptMatcher matcher(run.vars);
  std::unique_ptr<nuvek::test::Process> started;
  if (run.launcher) {
    started = std::make_unique<nuvek::test::Process>(run.launcher->first, run.launcher->second, run.env, true);
  } else {
    started = std::make_unique<nuvek::test::Process>(NUVEK_IPC_BIN, run.args, run.env, true);
  }
  auto& p = *started;
  std::unique_ptr<nuvek::test::HotkeySocket> keys;
  std::vector<std::string> record;
  size_t consumed = 0;
  std::vector<size_t> pending;  // the current step's expected lines not seen yet, in script order
  size_t input_sent_at = 0;     // how many lines had come when the last input was sent
  bool relaxed = false;         // the step's reply may come among its events

  auto compare_output = [&] {
    for (; consumed < p.stdout_lines().size(); ++consumed) {
      const auto& line = p.stdout_lines()[consumed];
      record.push_back(line);
      auto j = Json::parse(line, nullptr, false);
      if (j.is_discarded()) {
        ADD_FAILURE() << name << ": not a JSON line: " << line;
        continue;
      }
      const bool event = j.contains("event");
      if (event && !events.count(j["event"].get<std::string>())) continue;
      while (true) {
        auto at = pending.begin();
        if (relaxed) {
          at = std::find_if(pending.begin(), pending.end(),
                            [&](size_t k) { return script[k].value.contains("event") == event; });
        }
        if (at == pending.end()) {
          ADD_FAILURE() << name << ": more than the script expects: " << line;
          break;
        }
        std::string why;
        const std::string where = "line " + std::to_string(script[*at].line_no);
        if (area_script_repeats(script[*at].value)) {
          // Matched as often as it comes, until a line fits the expected line after it (or fits neither).
          auto after = std::find_if(std::next(at), pending.end(),
                                    [&](size_t k) { return !relaxed || script[k].value.contains("event") == event; });
          std::string ignored;
          if (after != pending.end() && AreaScriptMatcher(matcher).match(script[*after].value, j, where, ignored)) {
            pending.erase(at);
            continue;
          }
          Json expected = script[*at].value;
          expected.erase("times");
          if (AreaScriptMatcher(matcher).match(expected, j, where, ignored)) break;
          pending.erase(at);
          continue;
        }
        if (!matcher.match(script[*at].value, j, where, why))
          ADD_FAILURE() << name << ": " << why << "\n  got " << line;
        pending.erase(at);
        break;
      }
    }
  };
  // A step is complete once only lines that may come any number of times are left.
  auto step_done = [&] {
    return std::all_of(pending.begin(), pending.end(), [&](size_t k) { return area_script_repeats(script[k].value); });
  };
  // Waits until the step's lines have come, then reports those that never did.
  auto finish_step = [&] {
    compare_output();
    if (!step_done()) {
      p.wait_for_line(
          [&](const std::string&) {
            compare_output();
            return step_done();
          },
          nuvek::test::kProcessWait);
    }
    compare_output();
    for (size_t k : pending)
      if (!area_script_repeats(script[k].value))
        ADD_FAILURE() << name << ": line " << script[k].line_no << " never came";
    pending.clear();
  };

  // Start-up's own lines come first: the first input waits for them, as every other one waits for its step's.
  size_t i = 0;
  for (; i < script.size() && !is_input(script[i]); ++i) pending.push_back(i);
  relaxed = true;  // start-up's events come from several tasks
  while (i < script.size()) {
    const auto& input = script[i];
    finish_step();
    relaxed = input.request && async_commands.count(input.value.value("cmd", ""));
    for (size_t k = i + 1; k < script.size() && !is_input(script[k]); ++k) pending.push_back(k);
    if (is_until(input)) {
      // Looks at every line since the input before, the ones already compared included: what it waits for may
      // have come with that input's own lines.
      record.push_back(input.value.dump());
      size_t looked = input_sent_at;
      auto came = [&] {
        compare_output();
        for (; looked < p.stdout_lines().size(); ++looked) {
          auto j = Json::parse(p.stdout_lines()[looked], nullptr, false);
          std::string ignored;
          if (!j.is_discarded() && AreaScriptMatcher(matcher).match(input.value["until"], j, "until", ignored)) {
            std::string why;
            matcher.match(input.value["until"], j, "until", why);  // keeps its named values
            return true;
          }
        }
        return false;
      };
      if (!came() && !p.wait_for_line([&](const std::string&) { return came(); }, nuvek::test::kProcessWait))
        ADD_FAILURE() << name << ": line " << input.line_no << ": no line like " << input.value["until"].dump()
                      << " came";
    } else if (input.request) {
      Json request = matcher.substitute(input.value);
      record.push_back(request.dump());
      input_sent_at = p.stdout_lines().size();
      p.write_stdin(request.dump() + "\n");
    } else {
      if (!keys) keys = std::make_unique<nuvek::test::HotkeySocket>(run.hotkey_socket);
      record.push_back(input.value.dump());
      input_sent_at = p.stdout_lines().size();
      for (const auto& k : input.value["keys"])
        keys->key(k.at("key").get<std::string>().c_str(), k.at("down").get<bool>());
    }
    for (++i; i < script.size() && !is_input(script[i]); ++i) {}
  }
  finish_step();
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(nuvek::test::kProcessWait), 0) << name;
  compare_output();

  if (const char* folder = std::getenv("NUVEK_AREA_SCRIPT_RECORD"); folder && *folder) {
    std::ofstream out(std::string(folder) + "/" + name + ".jsonl");
    for (const auto& l : record) out << l << "\n";
  }
  return record;
}

}  // namespace nuvek::app::areas
