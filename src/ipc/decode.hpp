// Taking command arguments out of a request body and decoding them with the boundary's readers, with the exact
// texts the front-end receives when an argument is missing or does not fit.
#pragma once

#include "boundary/boundary.hpp"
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

// The boundary's writing helpers and type model, as the command bodies use them.
using boundary::data_variant;
using boundary::json_text;
using boundary::list_json;
using boundary::number_json;
using boundary::optional_json;
using boundary::TypeCatalogue;
using boundary::TypeDescription;
using boundary::unit_variant;

using boundary::describe_found;
using boundary::invalid_type;
using boundary::invalid_value;
using boundary::match_variant;
using boundary::read_variant;
using boundary::unknown_variant;
using boundary::VariantContent;
using boundary::VariantName;
using boundary::VariantValue;

// Reads one JSON value into T, or gives the decoder's message: the boundary's reader of T (text, booleans,
// 64-bit floats, 32-bit integers, and every declared record and enumeration with its declared reader).
template <class T>
struct ArgDecoder {
  static std::expected<T, std::string> decode(const Json& v) { return boundary::Codec<T>::read(v); }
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

// ---- records read field by field --------------------------------------------------------------------------

// One field of a record read from JSON through its ArgDecoder: its wire name, whether it may be absent (null or
// missing reads as none), and how its value is read into the record.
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

// A field read by its ArgDecoder straight into a data member: `field<&Binding::trigger>("trigger")`.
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

// A record in its object or array form by the boundary's record reading rules; `type_name` is the record's name
// as the messages give it ("struct HotkeyBinding ...").
template <class R>
std::expected<R, std::string> read_record(const Json& value, std::string_view type_name,
                                          std::span<const RecordField<R>> fields, R initial = R{}) {
  R out = std::move(initial);
  boundary::RecordReading how;
  how.type_name = type_name;
  how.field_count = fields.size();
  how.field_of = [&](std::string_view key) {
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].name == key) return i;
    return fields.size();
  };
  how.name_of = [&](size_t i) { return fields[i].name; };
  how.when_missing = [&](size_t i) {
    return fields[i].optional ? boundary::RecordReading::WhenMissing::Absent
                              : boundary::RecordReading::WhenMissing::Required;
  };
  how.read_at = [&](size_t i, const Json& v) { return fields[i].read(v, out); };
  how.fill_missing = [](size_t) {};
  auto error = boundary::read_record_fields(value, how);
  if (error) return std::unexpected(std::move(*error));
  return out;
}
template <class R>
std::expected<R, std::string> read_record(const Json& value, std::string_view type_name,
                                          std::initializer_list<RecordField<R>> fields, R initial = R{}) {
  return read_record<R>(value, type_name, std::span<const RecordField<R>>(fields.begin(), fields.size()),
                        std::move(initial));
}

}  // namespace nuvek::ipc
