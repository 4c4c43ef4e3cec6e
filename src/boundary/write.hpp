// Writing the boundary's values: records are objects whose members follow the declared field order (platform::Json
// keeps insertion order), every member is present and an absent optional is null; a variant without data is a
// bare string, a variant with data an object with the one member named after the variant. The text is compact.
#pragma once

#include "platform/shell.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::boundary {

using Json = platform::Json;

// An optional value: the value, or null.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A float; a value that is not finite is written as null.
inline Json number_json(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// A list in order ("[]" when empty).
template <class T, class F>
Json list_json(const std::vector<T>& items, F&& write) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(write(item));
  return out;
}

// "Variant" for a variant without data; {"Variant": data} for one with data.
inline Json unit_variant(std::string_view name) { return Json(std::string(name)); }
inline Json data_variant(std::string_view name, Json data) {
  Json out = Json::object();
  out[std::string(name)] = std::move(data);
  return out;
}

// The compact JSON text of a value: no whitespace between tokens, standard escaping, UTF-8 unchanged.
inline std::string json_text(const Json& value) { return value.dump(); }

}  // namespace nuvek::boundary
