// Taking command arguments out of a request body and reading the JSON forms of the boundary's values, with the
// exact texts the front-end receives when a value does not fit. The JSON library's own messages differ from
// these, so every message is composed here.
#pragma once

#include "platform/shell.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nuvek::ipc {

using Json = platform::Json;

// Raw bytes as a request body: the shell can carry them, no command of ours accepts them.
struct RawBytes {
  std::vector<uint8_t> bytes;
};
using CommandBody = std::variant<Json, RawBytes>;

// The failure of one argument; its display text is what the page receives.
struct ArgumentError {
  std::string command;
  std::string key;
  std::string message;
  std::string display() const;
};

// The camelCase key of a snake_case argument name ("model_id" gives "modelId"; one word stays as it is).
std::string argument_key(std::string_view snake_name);

// How a value is described in a type or value error: "null", "boolean `true`", "integer `5`",
// "floating point `2.0`", "string \"x\"", "sequence", "map".
std::string describe_found(const Json& value);
// "invalid type: {found}, expected {wanted}"
std::string invalid_type(const Json& found, std::string_view wanted);
// "invalid value: {found}, expected {wanted}"
std::string invalid_value(const Json& found, std::string_view wanted);

// Reads one JSON value into T, or gives the decoder's message. Text, booleans, 64-bit floats and 32-bit signed
// integers are built in; the owner of a record or enumeration that arrives as an argument specialises it
// (usually with `read_record` and `read_variant` below).
template <class T>
struct ArgDecoder;

template <>
struct ArgDecoder<std::string> {
  static std::expected<std::string, std::string> decode(const Json& v);
};
template <>
struct ArgDecoder<bool> {
  static std::expected<bool, std::string> decode(const Json& v);
};
template <>
struct ArgDecoder<double> {
  static std::expected<double, std::string> decode(const Json& v);
};
template <>
struct ArgDecoder<int32_t> {
  static std::expected<int32_t, std::string> decode(const Json& v);
};

// A value that may be null inside a record (`null` reads as none).
template <class T>
struct ArgDecoder<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> decode(const Json& v) {
    if (v.is_null()) return std::optional<T>();
    auto inner = ArgDecoder<T>::decode(v);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
};

// The member of `body` under `key` for a required argument of command `command`: the member, or the error of a
// missing key or of a raw-byte body.
std::expected<const Json*, ArgumentError> required_member(std::string_view command, std::string_view key,
                                                          const CommandBody& body);
// For an optional argument: nothing when the member is absent or null.
std::expected<const Json*, ArgumentError> optional_member(std::string_view command, std::string_view key,
                                                          const CommandBody& body);

template <class T>
std::expected<T, ArgumentError> decode_required(std::string_view command, std::string_view key,
                                                const CommandBody& body) {
  auto member = required_member(command, key, body);
  if (!member) return std::unexpected(std::move(member.error()));
  auto value = ArgDecoder<T>::decode(**member);
  if (!value) return std::unexpected(ArgumentError{std::string(command), std::string(key), std::move(value.error())});
  return std::move(*value);
}

template <class T>
std::expected<std::optional<T>, ArgumentError> decode_optional(std::string_view command, std::string_view key,
                                                               const CommandBody& body) {
  auto member = optional_member(command, key, body);
  if (!member) return std::unexpected(std::move(member.error()));
  if (*member == nullptr) return std::optional<T>();
  auto value = ArgDecoder<T>::decode(**member);
  if (!value) return std::unexpected(ArgumentError{std::string(command), std::string(key), std::move(value.error())});
  return std::optional<T>(std::move(*value));
}

// ---- records ---------------------------------------------------------------------------------------------------

// One field of a record read from JSON: its wire name, whether it may be absent (null or missing reads as none),
// and how its value is read into the record. `read` returns the decoder's message on failure.
template <class R>
struct RecordField {
  std::string_view name;
  bool optional = false;
  std::function<std::optional<std::string>(const Json&, R&)> read;
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <auto Member>
struct MemberTraits;
template <class R, class V, V R::*M>
struct MemberTraits<M> {
  using Record = R;
  using Value = V;
};

// A field read by its ArgDecoder straight into a data member: `field<&HotkeyBinding::trigger>("trigger")`.
// A member of type std::optional<...> makes the field optional.
template <auto Member>
auto field(std::string_view name) {
  using R = typename MemberTraits<Member>::Record;
  using V = typename MemberTraits<Member>::Value;
  return RecordField<R>{name, is_optional_v<V>, [](const Json& v, R& r) -> std::optional<std::string> {
                          auto value = ArgDecoder<V>::decode(v);
                          if (!value) return std::move(value.error());
                          r.*Member = std::move(*value);
                          return std::nullopt;
                        }};
}

// Reads a record in its object form (members by name in any order, unknown members skipped, a missing required
// field named in the message) or its array form (the fields in order, exactly as many as the record has).
// `type_name` is the record's name as the messages give it ("struct HotkeyBinding ...").
std::optional<std::string> read_record_fields(const Json& value, std::string_view type_name, size_t field_count,
                                              const std::function<std::string_view(size_t)>& name_of,
                                              const std::function<bool(size_t)>& optional_at,
                                              const std::function<std::optional<std::string>(size_t, const Json&)>& read_at);

template <class R>
std::expected<R, std::string> read_record(const Json& value, std::string_view type_name,
                                          std::span<const RecordField<R>> fields, R initial = R{}) {
  R out = std::move(initial);
  auto error = read_record_fields(
      value, type_name, fields.size(), [&](size_t i) { return fields[i].name; },
      [&](size_t i) { return fields[i].optional; },
      [&](size_t i, const Json& v) { return fields[i].read(v, out); });
  if (error) return std::unexpected(std::move(*error));
  return out;
}
template <class R>
std::expected<R, std::string> read_record(const Json& value, std::string_view type_name,
                                          std::initializer_list<RecordField<R>> fields, R initial = R{}) {
  return read_record<R>(value, type_name, std::span<const RecordField<R>>(fields.begin(), fields.size()),
                        std::move(initial));
}

// ---- enumerations ----------------------------------------------------------------------------------------------

// What a variant carries: nothing, one value (a "newtype" variant), or named fields (a "struct" variant).
enum class VariantContent { Unit, Newtype, Struct };

struct VariantName {
  std::string_view name;
  VariantContent content = VariantContent::Unit;
};

// "unknown variant `{name}`, expected ..." with the accepted names in index order.
std::string unknown_variant(std::string_view name, std::span<const VariantName> variants);
// The index of `name` among the variants (exact, case-sensitive), or the unknown-variant message.
std::expected<size_t, std::string> match_variant(std::string_view name, std::span<const VariantName> variants);

// An enumeration value read from a parsed value: the variant's index and its content (nothing for a unit
// variant). The content of a newtype variant is any JSON value for the caller to read; that of a struct variant
// is an object.
struct VariantValue {
  size_t index = 0;
  const Json* content = nullptr;
};
std::expected<VariantValue, std::string> read_variant(const Json& value, std::span<const VariantName> variants);
inline std::expected<VariantValue, std::string> read_variant(const Json& value,
                                                             std::initializer_list<VariantName> variants) {
  return read_variant(value, std::span<const VariantName>(variants.begin(), variants.size()));
}

}  // namespace nuvek::ipc
