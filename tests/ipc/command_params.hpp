// The commands' parameters in gathering order, as tests/ipc/command-params.json writes them down from the
// commands' own descriptions, never from the command list the handler and the signatures are built from.
#pragma once

#include "platform/shell.hpp"

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace nuvek::ipc::test {

struct CommandParam {
  enum class Kind { Argument, Service, App };
  Kind kind = Kind::App;
  std::string key;     // the argument key or the service's declared key; "app" for the application handle
  std::string name;    // an argument's snake_case name
  std::string type;    // an argument's type, or the service's type
  bool added = false;  // a service the body takes beyond the command's own parameters

  bool required_argument() const { return kind == Kind::Argument && type.rfind("optional ", 0) != 0; }
};

struct CommandParams {
  std::string name;
  bool async = false;
  std::string result;
  std::vector<CommandParam> parameters;

  bool wrapped() const { return result.rfind("result of", 0) == 0; }
  // "name:type, name:type", the form the command list declares the arguments in.
  std::string argument_list() const {
    std::string out;
    for (const auto& p : parameters) {
      if (p.kind != CommandParam::Kind::Argument) continue;
      if (!out.empty()) out += ", ";
      out += p.name + ":" + p.type;
    }
    return out;
  }
  std::vector<const CommandParam*> required_arguments() const {
    std::vector<const CommandParam*> out;
    for (const auto& p : parameters)
      if (p.required_argument()) out.push_back(&p);
    return out;
  }
  // The first parameter that fails on a request of `{}` when only the services keyed in `present` are registered:
  // a required argument or a missing service; none when every parameter can be gathered.
  std::optional<CommandParam> first_failure(const std::set<std::string>& present) const {
    for (const auto& p : parameters) {
      if (p.required_argument()) return p;
      if (p.kind == CommandParam::Kind::Service && !present.count(p.key)) return p;
    }
    return std::nullopt;
  }
};

struct CommandParamsFile {
  std::vector<CommandParams> commands;
  std::set<std::string> unbound;
};

inline std::string command_params_path() { return fmt::format("{}/tests/ipc/command-params.json", NUVEK_SOURCE_DIR); }

inline CommandParamsFile load_command_params() {
  std::ifstream in(command_params_path());
  if (!in) throw std::runtime_error(fmt::format("cannot read {}", command_params_path()));
  auto doc = platform::Json::parse(in);
  CommandParamsFile file;
  for (const auto& u : doc.at("unbound")) file.unbound.insert(u.get<std::string>());
  for (const auto& c : doc.at("commands")) {
    CommandParams command;
    command.name = c.at("name").get<std::string>();
    command.async = c.at("kind").get<std::string>() == "async";
    command.result = c.at("result").get<std::string>();
    for (const auto& p : c.at("parameters")) {
      CommandParam param;
      if (p.is_string()) {
        if (p.get<std::string>() != "app") throw std::runtime_error(command.name + ": unknown parameter " + p.dump());
        param.key = "app";
      } else if (p.contains("argument")) {
        param.kind = CommandParam::Kind::Argument;
        param.key = p.at("argument").get<std::string>();
        param.name = p.at("name").get<std::string>();
        param.type = p.at("type").get<std::string>();
      } else {
        param.kind = CommandParam::Kind::Service;
        param.key = p.at("service").get<std::string>();
        param.type = p.at("type").get<std::string>();
        param.added = p.value("added", false);
      }
      command.parameters.push_back(std::move(param));
    }
    file.commands.push_back(std::move(command));
  }
  return file;
}

// The reply text of a request that fails at `p` (a service's text is only its fixed beginning).
inline std::string gathering_failure_text(const std::string& command, const CommandParam& p) {
  if (p.kind == CommandParam::Kind::Service)
    return "state not managed for field `" + p.key + "` on command `" + command + "`";
  return "invalid args `" + p.key + "` for command `" + command + "`: command " + command + " missing required key " +
         p.key;
}

// A value each argument type decodes, for requests that must get past an argument.
inline platform::Json sample_argument(const CommandParam& p) {
  if (p.type == "text") return "x";
  if (p.type == "boolean") return true;
  if (p.type == "i32") return 1;
  if (p.type == "f64") return 0.5;
  if (p.type == "ProviderId") return "OpenAI";
  // The records a command gathers before a service.
  if (p.type == "HotkeyBinding") return platform::Json{{"mode", "toggle"}, {"trigger", "F9"}};
  if (p.type == "SoundSettings") return platform::Json{{"enabled", false}, {"theme", "subtle"}, {"volume", 0.5}};
  if (p.type == "TranslateSettings") return platform::Json{{"enabled", false}, {"target_language", "english"}};
  throw std::runtime_error("no sample value for an argument of type " + p.type);
}

}  // namespace nuvek::ipc::test
