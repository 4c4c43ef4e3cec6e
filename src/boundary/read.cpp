#include "boundary/read.hpp"

#include "log/log.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

namespace nuvek::boundary {

namespace {

// A float as the messages show it: every digit, never an exponent, and always a decimal point.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s = ec == std::errc() ? std::string(buf, end) : fmt::format("{}", d);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe_found(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string: return "string " + log::debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "unit";
}

std::string invalid_type(const Json& found, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", describe_found(found), wanted);
}

std::string invalid_value(const Json& found, std::string_view wanted) {
  return fmt::format("invalid value: {}, expected {}", describe_found(found), wanted);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::optional<std::string> read_record_object(const Json& value, const RecordReading& how) {
  if (!value.is_object()) return invalid_type(value, fmt::format("struct {}", how.type_name));
  std::vector<bool> seen(how.field_count, false);
  for (auto it = value.begin(); it != value.end(); ++it) {
    size_t index = how.field_of(it.key());
    if (index >= how.field_count) continue;  // a member the record does not have
    if (seen[index]) return duplicate_field(it.key());
    seen[index] = true;
    if (auto error = how.read_at(index, *it)) return error;
  }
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
      if (i >= n) {
        return fmt::format("invalid length {}, expected struct {} with {} elements", n, how.type_name, how.field_count);
      }
      if (auto error = how.read_at(i, value[i])) return error;
    }
    if (n > how.field_count) return fmt::format("invalid length {}, expected fewer elements in array", n);
    return std::nullopt;
  }
  return read_record_object(value, how);
}

std::string unknown_variant(std::string_view name, std::span<const VariantName> variants) {
  std::string out = fmt::format("unknown variant `{}`, ", name);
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
    if (value.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    auto it = value.begin();
    auto index = match_variant(it.key(), variants);
    if (!index) return std::unexpected(std::move(index.error()));
    const Json& content = *it;
    switch (variants[*index].content) {
      case VariantContent::Unit:
        if (!content.is_null()) return std::unexpected(invalid_type(content, "unit"));
        return VariantValue{*index, nullptr};
      case VariantContent::Newtype: return VariantValue{*index, &content};
      case VariantContent::Struct:
        if (!content.is_object()) return std::unexpected(invalid_type(content, "struct variant"));
        return VariantValue{*index, &content};
    }
  }
  return std::unexpected(invalid_type(value, "string or map"));
}

}  // namespace nuvek::boundary
