#include "ipc/decode.hpp"

#include "log/log.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace nuvek::ipc {

std::string ArgumentError::display() const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string argument_key(std::string_view snake_name) {
  std::string key;
  key.reserve(snake_name.size());
  bool upper_next = false;
  for (char c : snake_name) {
    if (c == '_') {
      upper_next = true;
      continue;
    }
    key += upper_next && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper_next = false;
  }
  return key;
}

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

std::expected<std::string, std::string> ArgDecoder<std::string>::decode(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> ArgDecoder<bool>::decode(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<double, std::string> ArgDecoder<double>::decode(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer: return static_cast<double>(v.get<int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(v.get<uint64_t>());
    case Json::value_t::number_float: return v.get<double>();
    default: return std::unexpected(invalid_type(v, "f64"));
  }
}

std::expected<int32_t, std::string> ArgDecoder<int32_t>::decode(const Json& v) {
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return std::unexpected(invalid_value(v, "i32"));
    return static_cast<int32_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < lo || i > hi) return std::unexpected(invalid_value(v, "i32"));
    return static_cast<int32_t>(i);
  }
  return std::unexpected(invalid_type(v, "i32"));
}

std::expected<const Json*, ArgumentError> required_member(std::string_view command, std::string_view key,
                                                          const CommandBody& body) {
  if (std::holds_alternative<RawBytes>(body)) {
    return std::unexpected(ArgumentError{
        std::string(command), std::string(key),
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)});
  }
  const Json& json = std::get<Json>(body);
  if (json.is_object()) {
    auto it = json.find(key);
    if (it != json.end()) return &*it;
  }
  return std::unexpected(ArgumentError{std::string(command), std::string(key),
                                       fmt::format("command {} missing required key {}", command, key)});
}

std::expected<const Json*, ArgumentError> optional_member(std::string_view command, std::string_view key,
                                                          const CommandBody& body) {
  if (std::holds_alternative<RawBytes>(body)) return required_member(command, key, body);
  const Json& json = std::get<Json>(body);
  if (!json.is_object()) return nullptr;
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> read_record_fields(
    const Json& value, std::string_view type_name, size_t field_count,
    const std::function<std::string_view(size_t)>& name_of, const std::function<bool(size_t)>& optional_at,
    const std::function<std::optional<std::string>(size_t, const Json&)>& read_at) {
  if (value.is_object()) {
    std::vector<bool> seen(field_count, false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      size_t index = field_count;
      for (size_t i = 0; i < field_count; ++i) {
        if (name_of(i) == it.key()) {
          index = i;
          break;
        }
      }
      if (index == field_count) continue;  // a member the record does not have
      seen[index] = true;
      if (optional_at(index) && it->is_null()) continue;
      if (auto error = read_at(index, *it)) return error;
    }
    for (size_t i = 0; i < field_count; ++i) {
      if (!seen[i] && !optional_at(i)) return fmt::format("missing field `{}`", name_of(i));
    }
    return std::nullopt;
  }
  if (value.is_array()) {
    size_t n = value.size();
    for (size_t i = 0; i < field_count; ++i) {
      if (i >= n) return fmt::format("invalid length {}, expected struct {} with {} elements", n, type_name, field_count);
      const Json& element = value[i];
      if (optional_at(i) && element.is_null()) continue;
      if (auto error = read_at(i, element)) return error;
    }
    if (n > field_count) return fmt::format("invalid length {}, expected fewer elements in array", n);
    return std::nullopt;
  }
  return invalid_type(value, fmt::format("struct {}", type_name));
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
      case VariantContent::Newtype: return std::unexpected(std::string("invalid type: unit variant, expected newtype variant"));
      case VariantContent::Struct: return std::unexpected(std::string("invalid type: unit variant, expected struct variant"));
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

}  // namespace nuvek::ipc
