#include "replies/replies.hpp"

#include "log/log.hpp"
#include "strings/utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <set>

namespace nuvek::replies {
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

std::expected<Json, ParseFault> read_json(std::string_view body) {
  using Kind = ParseFault::Kind;
  // The parser keeps the last of two equal keys without a word; the callback sees every key and notes the first
  // repeated one, which refuses the whole reply.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> repeated;
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !repeated)
          repeated = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  try {
    Json value = Json::parse(body, watch, /*allow_exceptions=*/true);
    if (repeated)
      return std::unexpected(
          ParseFault{Kind::RepeatedKey, fmt::format("duplicate field `{}`", strings::bound_peer_text(*repeated))});
    return value;
  } catch (const Json::parse_error& e) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
      return std::unexpected(ParseFault{Kind::Empty, "empty body, expected JSON", e.byte, e.what()});
    return std::unexpected(
        ParseFault{Kind::NotJson, fmt::format("not valid JSON (at byte {})", e.byte), e.byte, e.what()});
  } catch (const Json::exception& e) {
    // Well-formed text that is still refused: a number beyond every numeric type.
    return std::unexpected(ParseFault{Kind::NotJson, "not valid JSON", std::nullopt, e.what()});
  }
}

std::expected<Json, std::string> parse(std::string_view body) {
  auto read = read_json(body);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

std::string describe(const Json& v, Quoted quoted) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string: {
      // A peer's text quoted in an error the user may see is bounded like any peer's text.
      std::string text = log::debug_quoted(v.get_ref<const std::string&>());
      return "string " + (quoted == Quoted::Bounded ? strings::bound_peer_text(text) : text);
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "unit";
}

std::expected<Fields, std::string> Fields::of(const Json& value, std::string path) {
  if (!value.is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a map{}", describe(value),
                                       path.empty() ? std::string() : " at " + path));
  }
  return Fields(value, std::move(path));
}

std::expected<Fields, std::string> Fields::of_record(const Json& value, std::span<const std::string_view> names,
                                                     std::string path) {
  Fields f(value, std::move(path));
  f.names_ = names;
  if (value.is_object()) return f;
  if (value.is_array()) {
    if (value.size() > names.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected at most {} values{}", value.size(), names.size(), f.where()));
    }
    f.positional_ = true;
    return f;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected a map or a sequence{}", describe(value), f.where()));
}

const Json* Fields::find(std::string_view key) const {
  if (positional_) {
    for (size_t i = 0; i < names_.size() && i < value_->size(); ++i)
      if (names_[i] == key) return &(*value_)[i];
    return nullptr;
  }
  // (A key given twice never gets this far: `parse` refuses such a reply.)
  auto it = value_->find(std::string(key));
  return it == value_->end() ? nullptr : &*it;
}

std::string Fields::where() const { return path_.empty() ? std::string() : " at " + path_; }

std::string Fields::at(std::string_view key) const {
  return path_.empty() ? fmt::format(" at {}", key) : fmt::format(" at {}.{}", path_, key);
}

std::string Fields::missing(std::string_view key) const { return fmt::format("missing field `{}`{}", key, where()); }

std::string Fields::child_path(std::string_view key, size_t index) const {
  return path_.empty() ? fmt::format("{}[{}]", key, index) : fmt::format("{}.{}[{}]", path_, key, index);
}

std::expected<std::string, std::string> Fields::text(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_string())
    return std::unexpected(fmt::format("invalid type: {}, expected a string{}", describe(*v), at(key)));
  return v->get<std::string>();
}

std::expected<std::string, std::string> Fields::text_or_empty(std::string_view key) const {
  if (!find(key)) return std::string();
  return text(key);
}

std::expected<std::optional<std::string>, std::string> Fields::optional_text(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string())
    return std::unexpected(fmt::format("invalid type: {}, expected a string{}", describe(*v), at(key)));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<bool, std::string> Fields::flag_or_false(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return false;
  if (!v->is_boolean())
    return std::unexpected(fmt::format("invalid type: {}, expected a boolean{}", describe(*v), at(key)));
  return v->get<bool>();
}

std::expected<int32_t, std::string> Fields::i32(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  if (v->is_number_integer()) {
    // number_unsigned counts as an integer too; anything above int64's range arrives as a float.
    const bool fits = v->is_number_unsigned()
                          ? v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                          : v->get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                                v->get<int64_t>() <= std::numeric_limits<int32_t>::max();
    if (fits) return static_cast<int32_t>(v->get<int64_t>());
    return std::unexpected(fmt::format("invalid value: {}, expected i32{}", describe(*v), at(key)));
  }
  return std::unexpected(fmt::format("invalid type: {}, expected i32{}", describe(*v), at(key)));
}

std::expected<int64_t, std::string> Fields::i64(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  if (v->is_number_unsigned()) {
    // Above int64's range but within uint64's the parser keeps it unsigned; beyond that it is a float.
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::unexpected(fmt::format("invalid value: {}, expected i64{}", describe(*v), at(key)));
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::unexpected(fmt::format("invalid type: {}, expected i64{}", describe(*v), at(key)));
}

std::expected<const Json*, std::string> Fields::array(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_array())
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence{}", describe(*v), at(key)));
  return v;
}

}  // namespace nuvek::replies
