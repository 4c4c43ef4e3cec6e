/*
 * Builds the command table from the declared list, binds bodies to its rows and runs requests
 * against it. A request is looked up by name; a synchronous body runs inside the dispatch call, an
 * asynchronous one in a spawned task that owns the request. Both paths turn a thrown exception
 * into an error result and pass it to the request's CommandReply, whose consumed flag lets a
 * single answer through. Binding needs a mutable table, so it comes before the table is handed to
 * a Dispatcher, which holds it as const.
 */
#include "ipc/dispatch.hpp"

#include "ipc/command_list.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace nuvek::ipc {
namespace {

constexpr std::string_view kTarget = "nuvek_core::ipc";

[[noreturn]] void programming_error(const std::string& message) {
  log::error(kTarget, "fatal: {}", message);
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  // _Exit runs no destructors or exit handlers and need not flush streams, so all output streams
  // are flushed by hand first.
  std::fflush(nullptr);
  std::_Exit(101);
}

// Splits "name:type" items at ", ". For "model_id:text, force:boolean" the first spec has name
// "model_id", key "modelId" and type "text"; an empty text gives no specs.
std::vector<ArgumentSpec> parse_arguments(std::string_view text) {
  std::vector<ArgumentSpec> out;
  while (!text.empty()) {
    auto comma = text.find(", ");
    auto part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 2);
    auto colon = part.find(':');
    std::string name(part.substr(0, colon));
    out.push_back(ArgumentSpec{name, argument_key(name), std::string(part.substr(colon + 1))});
  }
  return out;
}

// A body that ended with an exception instead of a result still answers once.
CommandResult abnormal_end(std::string_view command, std::string_view what) {
  log::error(kTarget, "command {} ended abnormally: {}", command, what);
  return std::unexpected(Json(fmt::format("command {} ended abnormally: {}", command, what)));
}

CommandResult run_sync_body(const CommandRow& row, CommandContext& ctx) {
  try {
    return row.sync_body(ctx);
  } catch (GatherFailure& failure) {
    return std::unexpected(std::move(failure.error));
  } catch (const std::exception& e) {
    return abnormal_end(row.name, e.what());
  } catch (...) {
    return abnormal_end(row.name, "unknown exception");
  }
}

boost::asio::awaitable<CommandResult> run_async_body(const CommandRow& row, CommandContext& ctx) {
  // Stays empty only when the body ended with something other than a result or a GatherFailure;
  // the check after the handlers then fills it from `abnormal`.
  std::optional<CommandResult> result;
  std::string abnormal;
  try {
    result.emplace(co_await row.async_body(ctx));
  } catch (GatherFailure& failure) {
    result.emplace(std::unexpected(std::move(failure.error)));
  } catch (const std::exception& e) {
    abnormal = e.what();
  } catch (...) {
    abnormal = "unknown exception";
  }
  if (!result) result.emplace(abnormal_end(row.name, abnormal));
  co_return std::move(*result);
}

}  // namespace

// ---- the reply --------------------------------------------------------------------------------------------

CommandReply::CommandReply(std::string command, Sink sink) : st_(std::make_unique<State>()) {
  st_->command = std::move(command);
  st_->sink = std::move(sink);
}

CommandReply::CommandReply(CommandReply&& other) noexcept = default;

CommandReply& CommandReply::operator=(CommandReply&& other) noexcept {
  if (this != &other) {
    // A pending reply that is about to be overwritten is answered with an error first, since its
    // sink is lost once the state is replaced.
    if (st_ && !st_->consumed.load())
      send(std::unexpected(Json(fmt::format("command {} ended without a reply", st_->command))));
    st_ = std::move(other.st_);
  }
  return *this;
}

CommandReply::~CommandReply() {
  // A moved-from reply has no state and a sent or dismissed one is already consumed, so neither
  // answers again here.
  if (st_ && !st_->consumed.load()) {
    log::warn(kTarget, "command {} ended without a reply", st_->command);
    send(std::unexpected(Json(fmt::format("command {} ended without a reply", st_->command))));
  }
}

bool CommandReply::send(CommandResult result) {
  // The exchange tests and sets the flag in one step, so of two competing senders just one reaches
  // the sink. The flag is set before the sink runs, so a reply sent from within the sink is
  // refused too.
  if (!st_ || st_->consumed.exchange(true)) return false;
  if (st_->sink) st_->sink(std::move(result));
  return true;
}

void CommandReply::dismiss() {
  if (st_) st_->consumed.store(true);
}

// A default-constructed or moved-from reply has no channel and counts as consumed.
bool CommandReply::consumed() const { return !st_ || st_->consumed.load(); }

// ---- rows, context and table ------------------------------------------------------------------------------

const ArgumentSpec* CommandRow::argument(std::string_view key) const {
  for (const auto& a : arguments)
    if (a.key == key) return &a;
  return nullptr;
}

std::string CommandContext::missing_service_text(std::string_view key) const {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. Register the service with the application's shared "
      "state before this command is used",
      key, row_.name);
}

// A key missing from the command list is a mistake in the body, not in the request. It is
// therefore a logic_error, which the body runners report as an abnormal end instead of an argument
// error.
void CommandContext::check_declared(std::string_view key) const {
  if (!row_.argument(key))
    throw std::logic_error(fmt::format("command {} declares no argument with the key {}", row_.name, key));
}

CommandTable::CommandTable() {
  auto list = command_list();
  rows_.reserve(list.size());
  for (const auto& entry : list) {
    CommandRow row;
    row.name = std::string(entry.name);
    row.kind = entry.kind;
    row.arguments = parse_arguments(entry.arguments);
    row.result = std::string(entry.result);
    rows_.push_back(std::move(row));
  }
  // The index keys are views of the row names, so they are taken only after the last row is in
  // place; a later reallocation of rows_ would leave them dangling. If a name occurs twice,
  // emplace keeps the first row.
  for (size_t i = 0; i < rows_.size(); ++i) index_.emplace(rows_[i].name, i);
}

// Shared checks of both bind functions: the name must exist, its declared kind must match, and it
// must have no body yet. The kind in the message is the declared one, so bind_async on a
// synchronous command reports "is synchronous".
CommandRow& CommandTable::row_for_binding(std::string_view name, CommandKind kind) {
  auto it = index_.find(name);
  if (it == index_.end()) programming_error(fmt::format("binding unknown command `{}`", name));
  CommandRow& row = rows_[it->second];
  if (row.kind != kind)
    programming_error(
        fmt::format("command `{}` is {}", name, row.kind == CommandKind::Sync ? "synchronous" : "asynchronous"));
  if (row.bound()) programming_error(fmt::format("command `{}` is bound twice", name));
  return row;
}

void CommandTable::bind_sync(std::string_view name, SyncBody body) {
  row_for_binding(name, CommandKind::Sync).sync_body = std::move(body);
}

void CommandTable::bind_async(std::string_view name, AsyncBody body) {
  row_for_binding(name, CommandKind::Async).async_body = std::move(body);
}

// The returned pointer is valid as long as the table's rows are, so a holder must keep the table
// alive.
const CommandRow* CommandTable::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &rows_[it->second];
}

// ---- dispatch ---------------------------------------------------------------------------------------------

std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, std::shared_ptr<runtime::Runtime> runtime)
    : table_(std::move(table)), runtime_(std::move(runtime)) {}

bool Dispatcher::dispatch(CommandRequest request) const {
  const CommandRow* row = table_->find(request.command);
  if (!row || !row->bound()) {
    // Without this the reply's destructor would send "ended without a reply" and the caller's
    // not-found answer would be a second one.
    request.reply.dismiss();
    return false;
  }
  if (row->kind == CommandKind::Sync) {
    CommandContext ctx(*row, request);
    request.reply.send(run_sync_body(*row, ctx));
    return true;
  }
  // The whole request moves into a detached task; arguments and services are gathered there.
  runtime_->spawn("ipc " + row->name,
                  [row, table = table_, req = std::move(request)]() mutable -> boost::asio::awaitable<void> {
                    // The captured table keeps the row alive even if the dispatcher is destroyed
                    // first. The context refers to req, which therefore has to stay in place until
                    // the body has finished.
                    CommandContext ctx(*row, req);
                    CommandResult result = co_await run_async_body(*row, ctx);
                    req.reply.send(std::move(result));
                  });
  return true;
}

platform::InvokeHandler Dispatcher::invoke_handler() const {
  return [dispatcher = *this](const platform::AppHandle& app, platform::Invocation inv) {
    // Copies of the responder and the name are taken before both are moved into the request,
    // because the not-found answer below needs them after dispatch has consumed it.
    auto respond = inv.respond;
    std::string name = inv.command;
    CommandRequest request{std::move(inv.command), CommandBody(std::move(inv.args)), std::move(inv.window), app,
                           CommandReply(name, std::move(inv.respond))};
    if (!dispatcher.dispatch(std::move(request)) && respond) respond(std::unexpected(Json(not_found_text(name))));
  };
}

}  // namespace nuvek::ipc
