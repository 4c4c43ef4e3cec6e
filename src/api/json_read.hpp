// Strict reading of the service's JSON replies, with messages of our own (the JSON library's are not meant for
// users): a reply is JSON with no key twice in one object, and a record's members are read by key with their
// exact types. Private to src/api.
#pragma once

#include "strings/utf8.hpp"

#include "api/api.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace nuvek::api::detail {

// The body as JSON; refuses text that is not JSON and any object that names a key twice.
std::expected<Json, std::string> parse_reply(std::string_view body);

using strings::utf8_lossy;

// "null", "boolean `true`", "integer `5`", "floating point `41.5`", "string \"x\"", "sequence", "map".
std::string describe(const Json& value);

// The members of one JSON object. `path` names the object inside the reply ("chart[2]"; empty for the reply
// itself) and ends every message about it.
class Fields {
 public:
  static std::expected<Fields, std::string> of(const Json& value, std::string path = {});

  // A string that must be present.
  std::expected<std::string, std::string> text(std::string_view key) const;
  // A string that may be absent (then empty); null is refused like any other non-string.
  std::expected<std::string, std::string> text_or_empty(std::string_view key) const;
  // An integer within the signed 32-bit range; a fraction or a value outside the range is refused.
  std::expected<int32_t, std::string> i32(std::string_view key) const;
  // An array that must be present.
  std::expected<const Json*, std::string> array(std::string_view key) const;

  std::string child_path(std::string_view key, size_t index) const;

 private:
  Fields(const Json& v, std::string p) : value_(&v), path_(std::move(p)) {}
  const Json* find(std::string_view key) const;
  std::string at(std::string_view key) const;  // " at chart[2].hour"
  std::string missing(std::string_view key) const;

  const Json* value_;
  std::string path_;
};

}  // namespace nuvek::api::detail
