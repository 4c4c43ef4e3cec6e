// Command dispatch: the table of the program's commands, the request and its one reply, the context a command
// body gathers its arguments and services from, and the dispatcher that runs synchronous bodies on the shell's
// main thread and asynchronous ones as tasks on the shared runtime.
#pragma once

#include "ipc/decode.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nuvek::ipc {

enum class CommandKind { Sync, Async };

// Success carries the result's JSON; failure the error's JSON value (a text for every command but `hotkey_set`).
using CommandResult = std::expected<Json, Json>;

// The failure reply of a body: `return fail("store: disk full");`
inline std::unexpected<Json> fail(std::string text) { return std::unexpected<Json>(Json(std::move(text))); }

// The one-shot reply channel of a request. The first reply consumes it; later ones are refused. A reply that is
// dropped unanswered (a body that ended abnormally, a task destroyed before it finished) still answers once,
// with an error, so the page never waits for ever.
class CommandReply {
 public:
  using Sink = std::function<void(CommandResult)>;

  CommandReply() = default;
  CommandReply(std::string command, Sink sink);
  CommandReply(CommandReply&& other) noexcept;
  CommandReply& operator=(CommandReply&& other) noexcept;
  CommandReply(const CommandReply&) = delete;
  CommandReply& operator=(const CommandReply&) = delete;
  ~CommandReply();

  // False when the reply was consumed already (the value is dropped then).
  bool send(CommandResult result);
  // Gives the channel up without replying (a request that is not ours: the shell answers it).
  void dismiss();
  bool consumed() const;

 private:
  struct State {
    std::string command;
    Sink sink;
    std::atomic<bool> consumed{false};
  };
  std::unique_ptr<State> st_;
};

// The shared services by C++ type, as registered at start-up.
class ManagedServices {
 public:
  explicit ManagedServices(const platform::StateRegistry& registry) : registry_(&registry) {}
  template <class T>
  std::shared_ptr<T> try_get() const {
    return registry_->try_get<T>();
  }

 private:
  const platform::StateRegistry* registry_;
};

// One request as the dispatcher receives it; taken by value and owned from then on.
struct CommandRequest {
  std::string command;
  CommandBody body = Json::object();
  std::string window;
  platform::AppHandle app;
  CommandReply reply;
};

// One JSON argument of a command, as the command list declares it.
struct ArgumentSpec {
  std::string name;  // snake_case, as exported
  std::string key;   // camelCase, as the page sends it
  std::string type;  // "text", "optional text", "boolean", "i32", "f64" or the record's or enumeration's name
};

class CommandContext;
using SyncBody = std::function<CommandResult(CommandContext&)>;
using AsyncBody = std::function<boost::asio::awaitable<CommandResult>(CommandContext&)>;

struct CommandRow {
  std::string name;
  CommandKind kind = CommandKind::Sync;
  std::vector<ArgumentSpec> arguments;
  std::string result;  // the result form, e.g. "result of unit", "GreetResponse"
  SyncBody sync_body;
  AsyncBody async_body;

  bool bound() const {
    return kind == CommandKind::Sync ? static_cast<bool>(sync_body) : static_cast<bool>(async_body);
  }
  const ArgumentSpec* argument(std::string_view key) const;
};

// Thrown by the gathering helpers of CommandContext when an argument or a service is missing or malformed; the
// dispatcher replies `error` and the body stops there. Not derived from std::exception on purpose, so that a
// body's own `catch (const std::exception&)` does not swallow it.
struct GatherFailure {
  Json error;
};

// What a body sees of its request. Gather every parameter first, in the command's parameter order, and only then
// act: the first parameter that fails decides the reply, and nothing has been touched by then.
class CommandContext {
 public:
  CommandContext(const CommandRow& row, const CommandRequest& request) : row_(row), request_(request) {}

  std::string_view command() const { return row_.name; }
  const platform::AppHandle& app() const { return request_.app; }
  const std::string& window() const { return request_.window; }
  ManagedServices services() const { return ManagedServices(request_.app.state()); }

  // A required JSON argument by its key; refuses the request with the argument's error text.
  template <class T>
  T arg(std::string_view key) const {
    check_declared(key);
    auto value = decode_required<T>(row_.name, key, request_.body);
    if (!value) throw GatherFailure{Json(value.error().display())};
    return std::move(*value);
  }
  // An optional JSON argument: none when the member is absent or null.
  template <class T>
  std::optional<T> optional_arg(std::string_view key) const {
    check_declared(key);
    auto value = decode_optional<T>(row_.name, key, request_.body);
    if (!value) throw GatherFailure{Json(value.error().display())};
    return std::move(*value);
  }
  // A shared service by type; `key` is the name the command declares it under, used in the error text.
  template <class T>
  std::shared_ptr<T> service(std::string_view key) const {
    auto value = request_.app.try_state<T>();
    if (!value) throw GatherFailure{Json(missing_service_text(key))};
    return value;
  }

  std::string missing_service_text(std::string_view key) const;

 private:
  void check_declared(std::string_view key) const;

  const CommandRow& row_;
  const CommandRequest& request_;
};

// The fixed command list of the program, in export order, with the bodies bound to it. A row without a body
// answers exactly like a name that is not a command.
class CommandTable {
 public:
  // Every command of the program, none bound.
  CommandTable();
  // Moved, never copied: the name index points into the rows.
  CommandTable(CommandTable&&) = default;
  CommandTable& operator=(CommandTable&&) = default;
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // Binds the body of one command. Binding a name that is not in the list, a body of the wrong kind, or a second
  // body for the same command is a programming error and stops the process.
  void bind_sync(std::string_view name, SyncBody body);
  void bind_async(std::string_view name, AsyncBody body);

  // Exact, byte-for-byte match; allocates nothing.
  const CommandRow* find(std::string_view name) const;
  const std::vector<CommandRow>& rows() const { return rows_; }

 private:
  CommandRow& row_for_binding(std::string_view name, CommandKind kind);

  std::vector<CommandRow> rows_;
  std::unordered_map<std::string_view, size_t> index_;
};

// The table with every body that the program has bound so far.
CommandTable standard_command_table();

// Runs requests against a table. Holds no state of its own besides the table and the runtime.
class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<const CommandTable> table, std::shared_ptr<runtime::Runtime> runtime);

  // True when the name is a bound command: the request is then answered exactly once (before this returns for a
  // synchronous command, from its task for an asynchronous one). False otherwise: the request is dropped without
  // a reply, for the shell to answer "Command {name} not found".
  bool dispatch(CommandRequest request) const;

  // The shell's invoke handler: dispatches, and answers the not-found reply for a name that is not ours.
  platform::InvokeHandler invoke_handler() const;

 private:
  std::shared_ptr<const CommandTable> table_;
  std::shared_ptr<runtime::Runtime> runtime_;
};

std::string not_found_text(std::string_view command);

}  // namespace nuvek::ipc
