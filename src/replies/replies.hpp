// Strict reading of the JSON replies of a service or a provider, with messages of our own (the JSON library's are
// not meant for users): a reply is JSON with no key twice in one object, and a record's members are read by key
// with their exact types. The service client, the sync and the back-ends all read through this, so one reply
// reads and fails alike wherever it arrives.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Unwraps one read step inside a reader: `NUVEK_READ(words, f.i32("words"));`
#define NUVEK_READ(target, expr)                                  \
  do {                                                            \
    auto read_ = (expr);                                          \
    if (!read_) return std::unexpected(std::move(read_.error())); \
    target = std::move(*read_);                                   \
  } while (false)

namespace nuvek::replies {

using Json = nlohmann::ordered_json;

// Why a body is not a reply. A reader whose answers have words of their own for a body that is not JSON builds
// them from `byte` or `library_text`, and tells the repeated key apart by its kind.
struct ParseFault {
  enum class Kind : uint8_t { Empty, NotJson, RepeatedKey };
  Kind kind;
  // "empty body, expected JSON", "not valid JSON (at byte 3)", "not valid JSON" (a number beyond every numeric
  // type), "duplicate field `text`"
  std::string message;
  // Empty and NotJson: the byte the JSON library stopped at (none for a number out of range), and its own message,
  // which quotes the token it stopped at (bound it before showing it).
  std::optional<size_t> byte;
  std::string library_text;
};

// The body as JSON; refuses text that is not JSON and any object that names a key twice.
std::expected<Json, ParseFault> read_json(std::string_view body);
// `read_json` with the fault's message.
std::expected<Json, std::string> parse(std::string_view body);

// Whether a described string is shown whole (a value the program itself was given) or bounded like any peer's text
// (`strings::bound_peer_text`).
enum class Quoted : uint8_t { Whole, Bounded };

// How a value is named in a type or value error, here and at the command boundary alike: "null", "boolean
// `true`", "integer `5`", "floating point `41.5`" (every digit, no exponent: `2.0`), "string \"x\"" (quoted as the
// log quotes a text), "sequence", "map".
std::string describe(const Json& value, Quoted quoted = Quoted::Bounded);

// The JSON library's short name of a value's type ("null", "object", "array", "string", "number", ...), as a
// provider's reply is described in its messages.
template <class BasicJson>
std::string type_name(const BasicJson& v) {
  return v.is_null() ? "null" : std::string(v.type_name());
}

// The members of one record. `path` names the record inside the reply ("chart[2]"; empty for the reply itself)
// and ends every message about it.
class Fields {
 public:
  // A record in its object form only.
  static std::expected<Fields, std::string> of(const Json& value, std::string path = {});
  // A record in its object form or its array form, whose elements are the `names` in order (at most as many).
  // `names` must outlive the record.
  static std::expected<Fields, std::string> of_record(const Json& value, std::span<const std::string_view> names,
                                                      std::string path = {});

  // A string that must be present.
  std::expected<std::string, std::string> text(std::string_view key) const;
  // A string that may be absent (then empty); null is refused like any other non-string.
  std::expected<std::string, std::string> text_or_empty(std::string_view key) const;
  // A string that may be absent or null (both read as none).
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  // A boolean that may be absent (then false); null is refused like any other non-boolean.
  std::expected<bool, std::string> flag_or_false(std::string_view key) const;
  // An integer within the signed 32-bit range; a fraction or a value outside the range is refused.
  std::expected<int32_t, std::string> i32(std::string_view key) const;
  // An integer within the signed 64-bit range.
  std::expected<int64_t, std::string> i64(std::string_view key) const;
  // An array that must be present.
  std::expected<const Json*, std::string> array(std::string_view key) const;

  // "chart[2]", "events[0]" or "{path}.{key}[{index}]": the path of an element of the array member `key`.
  std::string child_path(std::string_view key, size_t index) const;

 private:
  Fields(const Json& v, std::string p) : value_(&v), path_(std::move(p)) {}
  const Json* find(std::string_view key) const;
  std::string where() const;                   // " at chart[2]", or nothing for the reply itself
  std::string at(std::string_view key) const;  // " at chart[2].hour"
  std::string missing(std::string_view key) const;

  const Json* value_;
  std::string path_;
  // The array form: the members by position, named by `names_`.
  std::span<const std::string_view> names_;
  bool positional_ = false;
};

}  // namespace nuvek::replies
