// Runs one area's script through nuvek-ipc as a process. A script (tests/app/areas/NAME.jsonl) is a transcript of
// JSON lines: each request as it is written to nuvek-ipc (it has "cmd"), followed by the replies and events it
// is expected to bring, as nuvek-ipc writes them. Lines before the first request are what start-up writes.
// Lines starting with "#" are comments.
//
// Volatile values are matched by pattern: a string "<uuid>", "<time>" (RFC 3339), "<text>", "<number>" or
// "<any>" in an expected line matches any such value, and "<uuid:NAME>" (any kind) also keeps it as NAME. In a
// request or an expected line, "<NAME>" stands for a kept value or one the test gives (a peer's address): a
// string that is exactly "<NAME>" becomes that value, and "<NAME>" inside a longer string its text.
//
// Requests go one at a time, each once the one before has been answered. Of the events, only those named in the
// script are compared (others, such as a background task's, come at their own time). With
// NUVEK_AREA_SCRIPT_RECORD=FOLDER set, what the run wrote, every event included, also goes to FOLDER/NAME.jsonl.
#pragma once

#include "platform/shell.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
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
      static const std::regex pattern(R"(<(uuid|time|text|number|any)(?::([A-Za-z0-9_]+))?>)");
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
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    if (kind == "text") return true;
    if (kind == "uuid") return std::regex_match(s, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    return std::regex_match(s, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))"));
  }

  std::map<std::string, Json> vars_;
};

struct AreaScriptRun {
  std::map<std::string, std::optional<std::string>> env;
  std::map<std::string, Json> vars;
  std::vector<std::string> args;  // nuvek-ipc's own arguments (the data folder)
};

// Runs `name` and reports every mismatch as a test failure; the lines nuvek-ipc wrote are returned.
inline std::vector<std::string> run_area_script(const std::string& name, const AreaScriptRun& run) {
  const auto script = read_area_script(name);
  std::set<std::string> events;
  for (const auto& l : script)
    if (!l.request && l.value.contains("event")) events.insert(l.value["event"].get<std::string>());

  AreaScriptMatcher matcher(run.vars);
  nuvek::test::Process p(NUVEK_IPC_BIN, run.args, run.env, true);
  std::vector<std::string> record;
  size_t consumed = 0;
  size_t next = 0;   // the next script line to compare
  size_t limit = 0;  // the first request not sent yet: no output can belong after it
  auto compare_output = [&] {
    for (; consumed < p.stdout_lines().size(); ++consumed) {
      const auto& line = p.stdout_lines()[consumed];
      record.push_back(line);
      auto j = Json::parse(line, nullptr, false);
      if (j.is_discarded()) {
        ADD_FAILURE() << name << ": not a JSON line: " << line;
        continue;
      }
      if (j.contains("event") && !events.count(j["event"].get<std::string>())) continue;
      while (next < limit && script[next].request) ++next;
      if (next >= limit) {
        ADD_FAILURE() << name << ": more than the script expects: " << line;
        continue;
      }
      std::string why;
      if (!matcher.match(script[next].value, j, "line " + std::to_string(script[next].line_no), why))
        ADD_FAILURE() << name << ": " << why << "\n  got " << line;
      ++next;
    }
  };

  size_t first_request = 0;
  while (first_request < script.size() && !script[first_request].request) ++first_request;
  for (size_t i = 0; i < script.size(); ++i) {
    if (!script[i].request) continue;
    limit = i;
    // Everything before this request has been written by now (its reply was awaited), so kept values are known.
    compare_output();
    // Start-up's lines may still be on their way with the first reply: they are compared when they come.
    if (i != first_request) {
      while (next < i) {
        if (!script[next].request) ADD_FAILURE() << name << ": line " << script[next].line_no << " never came";
        ++next;
      }
      next = i + 1;
    }
    Json request = matcher.substitute(script[i].value);
    record.push_back(request.dump());
    p.write_stdin(request.dump() + "\n");
    const Json id = request.value("id", Json(nullptr));
    auto reply = p.wait_for_line(
        [&](const std::string& l) {
          auto j = Json::parse(l, nullptr, false);
          return j.is_object() && !j.contains("event") && j.value("id", Json()) == id;
        },
        nuvek::test::kProcessWait);
    if (!reply) {
      ADD_FAILURE() << name << ": no reply to line " << script[i].line_no << "\n" << p.all_stdout();
      break;
    }
  }
  limit = script.size();
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(nuvek::test::kProcessWait), 0) << name;
  compare_output();
  for (; next < script.size(); ++next)
    if (!script[next].request) ADD_FAILURE() << name << ": line " << script[next].line_no << " never came";

  if (const char* folder = std::getenv("NUVEK_AREA_SCRIPT_RECORD"); folder && *folder) {
    std::ofstream out(std::string(folder) + "/" + name + ".jsonl");
    for (const auto& l : record) out << l << "\n";
  }
  return record;
}

}  // namespace nuvek::app::areas
