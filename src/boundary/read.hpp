// Reading the JSON forms of the boundary's values, with the exact texts the front-end receives when a value does
// not fit. The JSON library's own messages differ from these, so every message is composed here.
#pragma once

#include "platform/call_text.hpp"
#include "platform/shell.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuvek::boundary {

using Json = platform::Json;

// How a value is described in a type or value error: "null", "boolean `true`", "integer `5`",
// "floating point `2.0`", "string \"x\"", "sequence", "map".
std::string describe_found(const Json& value);
// "invalid type: {found}, expected {wanted}"
std::string invalid_type(const Json& found, std::string_view wanted);
// "invalid value: {found}, expected {wanted}"
std::string invalid_value(const Json& found, std::string_view wanted);
// "missing field `{name}`", "duplicate field `{name}`"
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

// ---- records ---------------------------------------------------------------------------------------------------

// How a record's reader sees its fields: the index of a member's key (`field_count` for a key the record does not
// have, which is skipped), each field's wire name, what a missing field means, and how a value is read into it.
struct RecordReading {
  enum class WhenMissing { Required, Absent, Default };
  std::string_view type_name;  // "struct {type_name}" in the messages
  size_t field_count = 0;
  std::function<size_t(std::string_view key)> field_of;
  std::function<std::string_view(size_t)> name_of;
  std::function<WhenMissing(size_t)> when_missing;
  // Reads a present value (null included) into the field; the reader's message on failure.
  std::function<std::optional<std::string>(size_t, const Json&)> read_at;
  // Gives a missing field that is not required its value.
  std::function<void(size_t)> fill_missing;
};

// Reads a record in its object form (members by name in any order, unknown members skipped, a repeated member
// refused, a missing required field named in the message) or its array form (the fields in order, exactly as many
// as the record has).
std::optional<std::string> read_record_fields(const Json& value, const RecordReading& how);
// The object form alone: the content of a struct variant.
std::optional<std::string> read_record_object(const Json& value, const RecordReading& how);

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

// ---- parsing ---------------------------------------------------------------------------------------------------

// The bridges' parse, which keeps every copy of a repeated member so that a record's reader can refuse the repeat
// (platform/call_text.hpp).
using platform::parse_keeping_repeats;

}  // namespace nuvek::boundary
