/*
 * Finds one argument's member in a request body and reports a missing one as an ArgumentError that
 * names the command and the key. Both lookups return a pointer into the caller's body, so the body
 * must outlive the result. They test for raw bytes first, because std::get<Json> throws on that
 * alternative.
 */
#include "ipc/decode.hpp"

#include <fmt/format.h>

#include "boundary/boundary.hpp"

namespace nuvek::ipc {

std::string ArgumentError::display() const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string argument_key(std::string_view snake_name) {
  // The page sends its arguments under the same camelCase names the records' renamed fields use.
  return boundary::wire_name(snake_name, boundary::RenameRule::CamelCase);
}

std::expected<const Json*, ArgumentError> required_member(std::string_view command, std::string_view key,
                                                          const CommandBody& body) {
  if (std::holds_alternative<RawBytes>(body)) {
    return std::unexpected(ArgumentError{
        std::string(command), std::string(key),
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)});
  }
  const Json& json = std::get<Json>(body);
  // A JSON body that is not an object, such as an array, ends in the missing-key error below. A
  // null member counts as present here, and the type's decoder judges it.
  if (json.is_object()) {
    auto it = json.find(key);
    if (it != json.end()) return &*it;
  }
  return std::unexpected(ArgumentError{std::string(command), std::string(key),
                                       fmt::format("command {} missing required key {}", command, key)});
}

std::expected<const Json*, ArgumentError> optional_member(std::string_view command, std::string_view key,
                                                          const CommandBody& body) {
  // Called only for its bytes error, which keeps the text the same for both kinds of argument.
  if (std::holds_alternative<RawBytes>(body)) return required_member(command, key, body);
  const Json& json = std::get<Json>(body);
  if (!json.is_object()) return nullptr;
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace nuvek::ipc
