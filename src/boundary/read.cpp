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
        return fmt::format("invalid length {}, expected struct {} with {} elements", n, how.type_name,
                           how.field_count);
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

namespace {

// Builds the value as the parser reports it; an object's members are appended as they come, repeats included.
class KeepingRepeats {
 public:
  using Members = Json::object_t::Container;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& k) {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }

  bool failed() const { return failed_; }
  Json take() { return std::move(root_); }

 private:
  // Where a new value goes: the root, the end of the open array, or the open object under the last key. Only the
  // innermost open container grows while it is open, so the pointers to the outer ones stay valid.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    auto& members = static_cast<Members&>(top.get_ref<Json::object_t&>());
    members.emplace_back(std::move(keys_.back()), std::move(value));
    keys_.pop_back();
    return &members.back().second;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> open_;
  std::vector<std::string> keys_;
  bool failed_ = false;
};

}  // namespace

Json parse_keeping_repeats(std::string_view text) {
  KeepingRepeats builder;
  Json::sax_parse(text.begin(), text.end(), &builder);
  // The plain parse fails at the same place and throws its own error with its position.
  if (builder.failed()) return Json::parse(text.begin(), text.end());
  return builder.take();
}

}  // namespace nuvek::boundary
