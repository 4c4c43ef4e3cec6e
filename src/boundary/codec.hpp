// The codec template and the built-in codecs of the command boundary: text, booleans, 64-bit floats, signed 32-bit
// and unsigned 8- and 32-bit integers, optionals and lists.
#pragma once

#include "boundary/declaration.hpp"

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nuvek::boundary {

// Converts values between C++ and the boundary's JSON through one codec per type, which describes,
// writes and reads it. Reading is strict about the JSON kind: a mismatch comes back as an error
// text, and a number in quotes is not converted. The optional and list codecs delegate to their
// element's codec, so types nest and an inner error reaches the caller unchanged.
template <>
struct Codec<std::string> {
  static TypeDescription describe(TypeCatalogue& catalogue) { return describe_text(catalogue); }
  static Json write(const std::string& value) { return Json(value); }
  static std::expected<std::string, std::string> read(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct Codec<bool> {
  static TypeDescription describe(TypeCatalogue&) { return primitive(PrimitiveKind::Bool); }
  static Json write(bool value) { return Json(value); }
  static std::expected<bool, std::string> read(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <>
struct Codec<double> {
  static TypeDescription describe(TypeCatalogue&) { return primitive(PrimitiveKind::F64); }
  static Json write(double value) { return number_json(value); }
  static std::expected<double, std::string> read(const Json& v) {
    switch (v.type()) {
      // A whole number such as 2 is held as an integer, so it has to be accepted here beside 2.5.
      // Beyond 2^53 the conversion may round: 9007199254740993 becomes 9007199254740992.
      case Json::value_t::number_integer: return static_cast<double>(v.get<int64_t>());
      case Json::value_t::number_unsigned: return static_cast<double>(v.get<uint64_t>());
      case Json::value_t::number_float: return v.get<double>();
      default: return std::unexpected(invalid_type(v, "f64"));
    }
  }
};

// A JSON integer within the range of I; a number with a fraction is a type error, one outside the range a value
// error.
template <class I>
std::expected<I, std::string> read_integer(const Json& v, std::string_view wanted) {
  // Tested first because the library's `is_number_integer` is also true for unsigned values. Read
  // as int64_t, 18446744073709551615 would turn into -1 and pass for an int32_t.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return std::unexpected(invalid_value(v, wanted));
    return static_cast<I>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    // For uint8_t, -1 fails the lower bound here, while 256 parsed from text is unsigned and fails
    // in the branch above. The upper bound still matters, since a signed JSON number built in code
    // may be positive.
    if (i < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<I>::max()))
      return std::unexpected(invalid_value(v, wanted));
    return static_cast<I>(i);
  }
  return std::unexpected(invalid_type(v, wanted));
}

// `I` sets the accepted range, `K` the described type and the name in errors, so the two must
// agree. A further kind needs its own branch in `read`, as the last one reports "u8".
template <class I, PrimitiveKind K>
struct IntegerCodec {
  static TypeDescription describe(TypeCatalogue&) { return primitive(K); }
  static Json write(I value) { return Json(value); }
  static std::expected<I, std::string> read(const Json& v) {
    if constexpr (K == PrimitiveKind::I32)
      return read_integer<I>(v, "i32");
    else if constexpr (K == PrimitiveKind::U32)
      return read_integer<I>(v, "u32");
    else
      return read_integer<I>(v, "u8");
  }
};
template <>
struct Codec<int32_t> : IntegerCodec<int32_t, PrimitiveKind::I32> {};
template <>
struct Codec<uint32_t> : IntegerCodec<uint32_t, PrimitiveKind::U32> {};
template <>
struct Codec<uint8_t> : IntegerCodec<uint8_t, PrimitiveKind::U8> {};

// No 64-bit integer crosses the boundary: the front-end's numbers would lose precision. The record's builder
// narrows a wider value.
template <class T>
requires(std::is_integral_v<T> && sizeof(T) == 8) struct Codec<T> {
  // The condition depends on `T`, so it fails only when such a codec is instantiated, not wherever
  // this header is included.
  static_assert(kAlwaysFalse<T>,
                "a 64-bit integer cannot cross the command boundary: narrow it where the record is built");
};

template <class T>
struct Codec<std::optional<T>> {
  static TypeDescription describe(TypeCatalogue& catalogue) { return optional_of(Codec<T>::describe(catalogue)); }
  static Json write(const std::optional<T>& value) { return value ? Codec<T>::write(*value) : Json(nullptr); }
  static std::expected<std::optional<T>, std::string> read(const Json& v) {
    // Null is taken at this level, so an optional of an optional reads it as an empty outer value.
    if (v.is_null()) return std::optional<T>();
    auto inner = Codec<T>::read(v);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static TypeDescription describe(TypeCatalogue& catalogue) {
    return describe_list(catalogue, Codec<T>::describe(catalogue));
  }
  static Json write(const std::vector<T>& items) {
    // Starts as an array so that an empty list is written as [] and not null.
    Json out = Json::array();
    for (const auto& item : items) out.push_back(Codec<T>::write(item));
    return out;
  }
  static std::expected<std::vector<T>, std::string> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto item = Codec<T>::read(element);
      // The first bad element ends the read, and the items gathered so far are dropped.
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
};

}  // namespace nuvek::boundary
