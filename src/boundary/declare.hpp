// One declaration per record and enumeration of the boundary, next to the record in its owner's library, and
// everything that comes from it: the JSON writer, the reader with its name matchers and messages, the catalogue
// entry with its description, and the type's identity. A record is declared by its fields (declared name, data
// member, documentation, default-when-missing), an enumeration by its variants (declared name, documentation, an
// own wire name, what the variant carries); the wire names follow from the declared names and the rename rule.
//
//   constexpr auto declaration(boundary::Tag<HotkeyBinding>) {
//     return boundary::record("HotkeyBinding", "nuvek_core::hotkey::binding",
//                             boundary::fields(boundary::field(&HotkeyBinding::mode, "mode"), ...));
//   }
//
// The declaration function is found by argument-dependent lookup, so it lives in the record's own namespace.
#pragma once

#include "boundary/read.hpp"
#include "boundary/types.hpp"
#include "boundary/write.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace nuvek::boundary {

// How declared names become wire names: "camelCase" for a record's snake_case fields, "snake_case" for an
// enumeration's upper-camel-case variants.
enum class RenameRule { None, CamelCase, SnakeCase };

// The rule's name as the catalogue's attributes carry it ("camelCase", "snake_case"; empty for none).
std::string_view rule_name(RenameRule rule);
// The wire name of a declared name under a rule: `size_bytes` → "sizeBytes", `NotDownloaded` → "not_downloaded".
std::string wire_name(std::string_view declared, RenameRule rule);
// A declaration's place in the sources, the file named from the source root ("src/hotkey/hotkey.hpp").
SourceLocation source_location_of(const std::source_location& where);

template <class T>
struct Tag {};

// The writer, the reader and the description of a type. Text, booleans, 64-bit floats, signed 32-bit and unsigned
// 8- and 32-bit integers, optionals and lists are built in; a declared record or enumeration gets its codec from
// its declaration.
template <class T>
struct Codec;

template <class T>
inline constexpr bool kAlwaysFalse = false;

// ---- records ---------------------------------------------------------------------------------------------------

template <class R, class V>
struct FieldDeclaration {
  using Record = R;
  using Value = V;
  std::string_view name;  // as declared (snake_case)
  V R::*member;
  std::string_view documentation = {};
  bool default_when_missing = false;
};

template <class R, class V>
constexpr FieldDeclaration<R, V> field(V R::*member, std::string_view name, std::string_view documentation = {}) {
  return {name, member, documentation, false};
}
// A field that reads as its type's empty value when the member is missing.
template <class R, class V>
constexpr FieldDeclaration<R, V> field_or_default(V R::*member, std::string_view name,
                                                  std::string_view documentation = {}) {
  return {name, member, documentation, true};
}

template <class... F>
constexpr std::tuple<F...> fields(F... f) {
  return {f...};
}

struct RecordOptions {
  std::string_view documentation = {};
  RenameRule rule = RenameRule::None;
};

template <class R, class... F>
struct RecordDeclaration {
  std::string_view name;
  std::string_view module_path;
  std::tuple<F...> fields;
  RecordOptions options;
  std::source_location location;
};

template <class F, class... Rest>
constexpr RecordDeclaration<typename F::Record, F, Rest...> record(
    std::string_view name, std::string_view module_path, std::tuple<F, Rest...> fields, RecordOptions options = {},
    std::source_location location = std::source_location::current()) {
  return {name, module_path, fields, options, location};
}

// The named fields of a struct variant: no entry of their own, no rule (their wire names are the declared names).
template <class F, class... Rest>
constexpr RecordDeclaration<typename F::Record, F, Rest...> variant_fields(
    std::tuple<F, Rest...> fields, std::source_location location = std::source_location::current()) {
  return {"", "", fields, {}, location};
}

// ---- enumerations ----------------------------------------------------------------------------------------------

template <class T>
struct VariantCase {
  std::string_view name;  // as declared (UpperCamelCase)
  std::string_view documentation = {};
  std::string_view rename = {};  // the variant's own wire name, for writing and reading
  VariantContent content = VariantContent::Unit;
  // For a variant with data: its content's writer, reader and field set, and a value of the variant.
  Json (*write)(const T&) = nullptr;
  std::expected<T, std::string> (*read)(const Json&) = nullptr;
  FieldSet (*describe)(TypeCatalogue&) = nullptr;
  T (*sample)() = nullptr;
};

template <class T>
struct EnumOptions {
  std::string_view documentation = {};
  RenameRule rule = RenameRule::None;
  // Which variant a value is, and the value of a variant without data; an enum type's own values by default
  // (declared in variant order from 0).
  size_t (*index_of)(const T&) = nullptr;
  T (*unit_value)(size_t) = nullptr;
};

template <class T, size_t N>
struct EnumDeclaration {
  std::string_view name;
  std::string_view module_path;
  std::array<VariantCase<T>, N> variants;
  EnumOptions<T> options;
  std::source_location location;
};

template <class T, size_t N>
constexpr EnumDeclaration<T, N> enumeration(std::string_view name, std::string_view module_path,
                                            const VariantCase<T> (&variants)[N], EnumOptions<T> options = {},
                                            std::source_location location = std::source_location::current()) {
  std::array<VariantCase<T>, N> all{};
  for (size_t i = 0; i < N; ++i) all[i] = variants[i];
  return {name, module_path, all, options, location};
}

template <class T, size_t N>
constexpr EnumDeclaration<T, N> enumeration(std::string_view name, std::string_view module_path,
                                            std::array<VariantCase<T>, N> variants, EnumOptions<T> options = {},
                                            std::source_location location = std::source_location::current()) {
  return {name, module_path, variants, options, location};
}

// A variant that wraps one value of type C: `get` gives it from the enumeration's value, `make` the value from it.
template <class T, class C, class Get, class Make>
constexpr VariantCase<T> newtype_case(std::string_view name, std::string_view documentation, Get, Make) {
  VariantCase<T> out{name, documentation, {}, VariantContent::Newtype};
  out.write = [](const T& value) -> Json { return Codec<C>::write(Get{}(value)); };
  out.read = [](const Json& content) -> std::expected<T, std::string> {
    auto inner = Codec<C>::read(content);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return Make{}(std::move(*inner));
  };
  out.describe = [](TypeCatalogue& catalogue) {
    FieldSet set;
    set.kind = FieldSet::Kind::Positional;
    set.positional.push_back(plain_field(Codec<C>::describe(catalogue)));
    return set;
  };
  out.sample = []() -> T { return Make{}(C{}); };
  return out;
}

// A variant with named fields: C is their record, declared with `variant_fields`.
template <class T, class C, class Get, class Make>
constexpr VariantCase<T> struct_case(std::string_view name, std::string_view documentation, Get, Make) {
  VariantCase<T> out{name, documentation, {}, VariantContent::Struct};
  out.write = [](const T& value) -> Json { return Codec<C>::write(Get{}(value)); };
  out.read = [](const Json& content) -> std::expected<T, std::string> {
    auto inner = Codec<C>::read_object(content);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return Make{}(std::move(*inner));
  };
  out.describe = [](TypeCatalogue& catalogue) { return Codec<C>::field_set(catalogue); };
  out.sample = []() -> T { return Make{}(C{}); };
  return out;
}

// ---- what a declaration is -------------------------------------------------------------------------------------

template <class D>
inline constexpr bool kIsRecordDeclaration = false;
template <class R, class... F>
inline constexpr bool kIsRecordDeclaration<RecordDeclaration<R, F...>> = true;
template <class D>
inline constexpr bool kIsEnumDeclaration = false;
template <class T, size_t N>
inline constexpr bool kIsEnumDeclaration<EnumDeclaration<T, N>> = true;

template <class T>
concept DeclaredRecord = requires { declaration(Tag<T>{}); } && kIsRecordDeclaration<decltype(declaration(Tag<T>{}))>;
template <class T>
concept DeclaredEnumeration =
    requires { declaration(Tag<T>{}); } && kIsEnumDeclaration<decltype(declaration(Tag<T>{}))>;
template <class T>
concept Declared = DeclaredRecord<T> || DeclaredEnumeration<T>;

// The declaration of T, built once.
template <Declared T>
const auto& declaration_of() {
  static const auto declared = declaration(Tag<T>{});
  return declared;
}

// `nuvek_core::hotkey::binding::HotkeyBinding`: the module path and the name joined by "::".
template <Declared T>
const std::string& type_identity() {
  static const std::string identity = [] {
    const auto& d = declaration_of<T>();
    return std::string(d.module_path) + "::" + std::string(d.name);
  }();
  return identity;
}

// ---- the built-in codecs ---------------------------------------------------------------------------------------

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
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return std::unexpected(invalid_value(v, wanted));
    return static_cast<I>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < static_cast<int64_t>(std::numeric_limits<I>::min()) || i > static_cast<int64_t>(std::numeric_limits<I>::max()))
      return std::unexpected(invalid_value(v, wanted));
    return static_cast<I>(i);
  }
  return std::unexpected(invalid_type(v, wanted));
}

template <class I, PrimitiveKind K>
struct IntegerCodec {
  static TypeDescription describe(TypeCatalogue&) { return primitive(K); }
  static Json write(I value) { return Json(value); }
  static std::expected<I, std::string> read(const Json& v) {
    if constexpr (K == PrimitiveKind::I32) return read_integer<I>(v, "i32");
    else if constexpr (K == PrimitiveKind::U32) return read_integer<I>(v, "u32");
    else return read_integer<I>(v, "u8");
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
  requires(std::is_integral_v<T> && sizeof(T) == 8)
struct Codec<T> {
  static_assert(kAlwaysFalse<T>, "a 64-bit integer cannot cross the command boundary: narrow it where the record is built");
};

template <class T>
struct Codec<std::optional<T>> {
  static TypeDescription describe(TypeCatalogue& catalogue) { return optional_of(Codec<T>::describe(catalogue)); }
  static Json write(const std::optional<T>& value) { return value ? Codec<T>::write(*value) : Json(nullptr); }
  static std::expected<std::optional<T>, std::string> read(const Json& v) {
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
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
};

// ---- declared records ------------------------------------------------------------------------------------------

// Calls f(std::integral_constant<size_t, I>) for the I that equals `index`.
template <size_t N, class F>
void at_index(size_t index, F&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((index == I ? (f(std::integral_constant<size_t, I>{}), true) : false) || ...);
  }(std::make_index_sequence<N>{});
}
template <size_t N, class F>
void each_index(F&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) { (f(std::integral_constant<size_t, I>{}), ...); }(std::make_index_sequence<N>{});
}

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <DeclaredRecord T>
struct Codec<T> {
  static const auto& declared() { return declaration_of<T>(); }
  static constexpr size_t kFieldCount = std::tuple_size_v<decltype(declaration(Tag<T>{}).fields)>;

  template <size_t I>
  using FieldAt = std::tuple_element_t<I, std::remove_cvref_t<decltype(declaration(Tag<T>{}).fields)>>;

  static const std::vector<std::string>& wire_names() {
    static const std::vector<std::string> names = [] {
      std::vector<std::string> out;
      std::apply([&](const auto&... f) { (out.push_back(wire_name(f.name, declared().options.rule)), ...); },
                 declared().fields);
      return out;
    }();
    return names;
  }

  // The index of a member's key in field order, or the field count for a key the record does not have.
  static size_t field_index(std::string_view key) {
    const auto& names = wire_names();
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == key) return i;
    return kFieldCount;
  }

  static Json write(const T& value) {
    Json out = Json::object();
    const auto& names = wire_names();
    each_index<kFieldCount>([&](auto i) {
      const auto& f = std::get<decltype(i)::value>(declared().fields);
      using V = typename FieldAt<decltype(i)::value>::Value;
      out[names[decltype(i)::value]] = Codec<V>::write(value.*(f.member));
    });
    return out;
  }

  static std::expected<T, std::string> read(const Json& value) { return read_with(value, false); }
  // The object form only, as the content of a struct variant.
  static std::expected<T, std::string> read_object(const Json& value) { return read_with(value, true); }

  static FieldSet field_set(TypeCatalogue& catalogue) {
    FieldSet set;
    set.kind = FieldSet::Kind::Named;
    each_index<kFieldCount>([&](auto i) {
      const auto& f = std::get<decltype(i)::value>(declared().fields);
      using V = typename FieldAt<decltype(i)::value>::Value;
      FieldDescription described = plain_field(Codec<V>::describe(catalogue));
      described.documentation = std::string(f.documentation);
      if (f.default_when_missing) described.attributes[std::string(attribute::kDefault)] = true;
      set.named.emplace_back(std::string(f.name), std::move(described));
    });
    return set;
  }

  static TypeDescription definition(TypeCatalogue& catalogue) {
    TypeAttributes attributes;
    if (auto rule = declared().options.rule; rule != RenameRule::None) {
      attributes[std::string(attribute::kRenameAllSerialize)] = std::string(rule_name(rule));
      attributes[std::string(attribute::kRenameAllDeserialize)] = std::string(rule_name(rule));
    }
    return TypeDescription{TypeDescription::Record{field_set(catalogue), std::move(attributes)}};
  }

  static void fill_entry(TypeCatalogue& catalogue, NamedTypeEntry& entry) {
    entry.name = std::string(declared().name);
    entry.module_path = std::string(declared().module_path);
    entry.documentation = std::string(declared().options.documentation);
    entry.definition = Box<TypeDescription>(definition(catalogue));
  }

  static TypeDescription describe(TypeCatalogue& catalogue) {
    return catalogue.reference(
        type_identity<T>(), source_location_of(declared().location), {}, false, &fill_entry,
        [](TypeCatalogue& c, const GenericArguments&) { return definition(c); });
  }

 private:
  static std::expected<T, std::string> read_with(const Json& value, bool object_only) {
    T out{};
    const auto& names = wire_names();
    RecordReading how;
    how.type_name = declared().name;
    how.field_count = kFieldCount;
    how.field_of = &field_index;
    how.name_of = [&](size_t i) -> std::string_view { return names[i]; };
    how.when_missing = [](size_t i) {
      auto when = RecordReading::WhenMissing::Required;
      at_index<kFieldCount>(i, [&](auto I) {
        using V = typename FieldAt<decltype(I)::value>::Value;
        if (std::get<decltype(I)::value>(declared().fields).default_when_missing) when = RecordReading::WhenMissing::Default;
        else if constexpr (kIsOptional<V>) when = RecordReading::WhenMissing::Absent;
      });
      return when;
    };
    how.read_at = [&](size_t i, const Json& v) {
      std::optional<std::string> error;
      at_index<kFieldCount>(i, [&](auto I) {
        using V = typename FieldAt<decltype(I)::value>::Value;
        auto read = Codec<V>::read(v);
        if (!read) error = std::move(read.error());
        else out.*(std::get<decltype(I)::value>(declared().fields).member) = std::move(*read);
      });
      return error;
    };
    how.fill_missing = [&](size_t i) {
      at_index<kFieldCount>(i, [&](auto I) {
        using V = typename FieldAt<decltype(I)::value>::Value;
        out.*(std::get<decltype(I)::value>(declared().fields).member) = V{};
      });
    };
    auto error = object_only ? read_record_object(value, how) : read_record_fields(value, how);
    if (error) return std::unexpected(std::move(*error));
    return out;
  }
};

// ---- declared enumerations -------------------------------------------------------------------------------------

template <DeclaredEnumeration T>
struct Codec<T> {
  static const auto& declared() { return declaration_of<T>(); }
  static constexpr size_t kVariantCount = std::tuple_size_v<decltype(declaration(Tag<T>{}).variants)>;

  static const std::vector<std::string>& wire_names() {
    static const std::vector<std::string> names = [] {
      std::vector<std::string> out;
      for (const auto& v : declared().variants)
        out.push_back(v.rename.empty() ? wire_name(v.name, declared().options.rule) : std::string(v.rename));
      return out;
    }();
    return names;
  }

  // The matcher: the index of a wire name in declaration order, or the unknown-variant message.
  static std::expected<size_t, std::string> variant_index(std::string_view name) {
    return match_variant(name, names_and_content());
  }

  static size_t index_of(const T& value) {
    if (declared().options.index_of) return declared().options.index_of(value);
    if constexpr (std::is_enum_v<T>) return static_cast<size_t>(value);
    else return 0;
  }

  // A value of the variant at `index` (for a variant with data, with empty data).
  static T sample(size_t index) {
    const auto& v = declared().variants[index];
    if (v.sample) return v.sample();
    return unit_value(index);
  }

  static Json write(const T& value) {
    size_t i = index_of(value);
    const auto& v = declared().variants[i];
    if (v.content == VariantContent::Unit) return unit_variant(wire_names()[i]);
    return data_variant(wire_names()[i], v.write(value));
  }

  static std::expected<T, std::string> read(const Json& value) {
    auto found = read_variant(value, names_and_content());
    if (!found) return std::unexpected(std::move(found.error()));
    const auto& v = declared().variants[found->index];
    if (v.content == VariantContent::Unit) return unit_value(found->index);
    return v.read(*found->content);
  }

  static TypeDescription definition(TypeCatalogue& catalogue) {
    TypeDescription::Enumeration out;
    for (const auto& v : declared().variants) {
      VariantDescription described;
      described.documentation = std::string(v.documentation);
      if (v.describe) described.fields = v.describe(catalogue);
      if (!v.rename.empty()) {
        described.attributes[std::string(attribute::kRenameSerialize)] = std::string(v.rename);
        described.attributes[std::string(attribute::kRenameDeserialize)] = std::string(v.rename);
      }
      out.variants.emplace_back(std::string(v.name), std::move(described));
    }
    if (auto rule = declared().options.rule; rule != RenameRule::None) {
      out.attributes[std::string(attribute::kRenameAllSerialize)] = std::string(rule_name(rule));
      out.attributes[std::string(attribute::kRenameAllDeserialize)] = std::string(rule_name(rule));
    }
    return TypeDescription{std::move(out)};
  }

  static void fill_entry(TypeCatalogue& catalogue, NamedTypeEntry& entry) {
    entry.name = std::string(declared().name);
    entry.module_path = std::string(declared().module_path);
    entry.documentation = std::string(declared().options.documentation);
    entry.definition = Box<TypeDescription>(definition(catalogue));
  }

  static TypeDescription describe(TypeCatalogue& catalogue) {
    return catalogue.reference(
        type_identity<T>(), source_location_of(declared().location), {}, false, &fill_entry,
        [](TypeCatalogue& c, const GenericArguments&) { return definition(c); });
  }

 private:
  static T unit_value(size_t index) {
    if (declared().options.unit_value) return declared().options.unit_value(index);
    if constexpr (std::is_enum_v<T>) return static_cast<T>(index);
    else return T{};
  }
  static std::span<const VariantName> names_and_content() {
    static const std::vector<VariantName> names = [] {
      std::vector<VariantName> out;
      for (size_t i = 0; i < kVariantCount; ++i) out.push_back({wire_names()[i], declared().variants[i].content});
      return out;
    }();
    return names;
  }
};

// ---- the front door --------------------------------------------------------------------------------------------

template <class T>
Json write(const T& value) {
  return Codec<T>::write(value);
}
template <class T>
std::expected<T, std::string> read(const Json& value) {
  return Codec<T>::read(value);
}
template <class T>
TypeDescription describe(TypeCatalogue& catalogue) {
  return Codec<T>::describe(catalogue);
}

}  // namespace nuvek::boundary
