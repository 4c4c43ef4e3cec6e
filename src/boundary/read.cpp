/*
 * Checks the shape of a JSON value against a record or an enumeration and composes the message
 * when it does not fit. Records are read through the callbacks in `RecordReading`, so this code
 * decides order, repeats and missing members while the typed codec stores the values. Enumerations
 * are resolved to a variant index and a pointer to the content, which the caller then reads.
 * Reading stops at the first error, so one message comes back even when several things are wrong.
 */
#include "boundary/read.hpp"

#include "replies/replies.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

namespace nuvek::boundary {

// The front-end's own values are quoted whole.
std::string describe_found(const Json& value) { return replies::describe(value, replies::Quoted::Whole); }

std::string invalid_type(const Json& found, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", describe_found(found), wanted);
}

std::string invalid_value(const Json& found, std::string_view wanted) {
  return fmt::format("invalid value: {}, expected {}", describe_found(found), wanted);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

// An empty result means success. On an error, fields read before it have already been stored
// through `read_at`, so the caller must discard the half-filled record.
std::optional<std::string> read_record_object(const Json& value, const RecordReading& how) {
  if (!value.is_object()) return invalid_type(value, fmt::format("struct {}", how.type_name));
  std::vector<bool> seen(how.field_count, false);
  for (auto it = value.begin(); it != value.end(); ++it) {
    size_t index = how.field_of(it.key());
    // This test comes before `seen` is indexed, as an unknown key yields an index past its end. A
    // repeated unknown member is therefore skipped too, not refused.
    if (index >= how.field_count) continue;  // a member the record does not have
    if (seen[index]) return duplicate_field(it.key());
    seen[index] = true;
    if (auto error = how.read_at(index, *it)) return error;
  }
  // Missing fields are looked for after all members are read, so a bad value is reported ahead of
  // a missing field. Of several missing required fields, the first in field order is named.
  for (size_t i = 0; i < how.field_count; ++i) {
    if (seen[i]) continue;
    if (how.when_missing(i) == RecordReading::WhenMissing::Required) return missing_field(how.name_of(i));
    how.fill_missing(i);
  }
  return std::nullopt;
}

std::optional<std::string> read_record_fields(const Json& value, const RecordReading& how) {
  if (value.is_array()) {
    size_t n = value.size();
    for (size_t i = 0; i < how.field_count; ++i) {
      // The length is tested as each field is reached, so a bad element wins over a short array.
      // With three fields and one good element, field 0 is read and i = 1 reports "invalid length
      // 1". Optional fields and defaults get no leniency in this form.
      if (i >= n) {
        return fmt::format("invalid length {}, expected struct {} with {} elements", n, how.type_name, how.field_count);
      }
      if (auto error = how.read_at(i, value[i])) return error;
    }
    // Surplus elements are noticed once all fields have been read, so a bad value among the fields
    // is reported first.
    if (n > how.field_count) return fmt::format("invalid length {}, expected fewer elements in array", n);
    return std::nullopt;
  }
  return read_record_object(value, how);
}

std::string unknown_variant(std::string_view name, std::span<const VariantName> variants) {
  std::string out = fmt::format("unknown variant `{}`, ", name);
  // The wording depends on the count: two names are joined by "or", three or more become a list
  // such as "expected one of `a`, `b`, `c`".
  switch (variants.size()) {
    case 0: return out + "there are no variants";
    case 1: return out + fmt::format("expected `{}`", variants[0].name);
    case 2: return out + fmt::format("expected `{}` or `{}`", variants[0].name, variants[1].name);
    default: break;
  }
  out += "expected one of ";
  for (size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", variants[i].name);
  }
  return out;
}

std::expected<size_t, std::string> match_variant(std::string_view name, std::span<const VariantName> variants) {
  for (size_t i = 0; i < variants.size(); ++i)
    if (variants[i].name == name) return i;
  return std::unexpected(unknown_variant(name, variants));
}

// A string names a variant without data; an object with one member gives the name as its key and
// the content as its value. The returned pointer leads into `value`, which must outlive the
// result.
std::expected<VariantValue, std::string> read_variant(const Json& value, std::span<const VariantName> variants) {
  if (value.is_string()) {
    auto index = match_variant(value.get_ref<const std::string&>(), variants);
    if (!index) return std::unexpected(std::move(index.error()));
    switch (variants[*index].content) {
      case VariantContent::Unit: return VariantValue{*index, nullptr};
      case VariantContent::Newtype:
        return std::unexpected(std::string("invalid type: unit variant, expected newtype variant"));
      case VariantContent::Struct:
        return std::unexpected(std::string("invalid type: unit variant, expected struct variant"));
    }
  }
  if (value.is_object()) {
    // An empty object fails here as well, so `begin()` below always has a member to point at.
    if (value.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    auto it = value.begin();
    auto index = match_variant(it.key(), variants);
    if (!index) return std::unexpected(std::move(index.error()));
    const Json& content = *it;
    switch (variants[*index].content) {
      // A unit variant may also come as an object with null content, so {"a": null} reads the same
      // as "a".
      case VariantContent::Unit:
        if (!content.is_null()) return std::unexpected(invalid_type(content, "unit"));
        return VariantValue{*index, nullptr};
      // Null is passed on here, because the wrapped type's own reader decides whether it is
      // acceptable.
      case VariantContent::Newtype: return VariantValue{*index, &content};
      case VariantContent::Struct:
        if (!content.is_object()) return std::unexpected(invalid_type(content, "struct variant"));
        return VariantValue{*index, &content};
    }
  }
  return std::unexpected(invalid_type(value, "string or map"));
}

}  // namespace nuvek::boundary
