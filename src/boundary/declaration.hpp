// The declaration vocabulary of the command boundary: the rename rules, the field, record and enumeration
// declarations with their variant cases, the concepts that tell a declared type, and a declared type's identity
// and catalogue entry. The codecs that follow from a declaration are in codec.hpp, record_codec.hpp and
// enumeration_codec.hpp; a record's owner includes declare.hpp, which brings them all.
#pragma once

#include "boundary/read.hpp"
#include "boundary/types.hpp"
#include "boundary/write.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>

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
concept DeclaredRecord = requires {
  declaration(Tag<T>{});
}
&&kIsRecordDeclaration<decltype(declaration(Tag<T>{}))>;
template <class T>
concept DeclaredEnumeration = requires {
  declaration(Tag<T>{});
}
&&kIsEnumDeclaration<decltype(declaration(Tag<T>{}))>;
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

// A declared type's entry in the catalogue, named, placed and documented by its declaration; `C`, the type's codec,
// gives its definition. The record and enumeration codecs take their description from it.
template <Declared T, class C>
struct DeclaredEntry {
  static TypeDescription describe(TypeCatalogue& catalogue) {
    return catalogue.reference(type_identity<T>(), source_location_of(declaration_of<T>().location), {}, false,
                               &fill_entry, [](TypeCatalogue& c, const GenericArguments&) { return C::definition(c); });
  }

 private:
  static void fill_entry(TypeCatalogue& catalogue, NamedTypeEntry& entry) {
    const auto& declared = declaration_of<T>();
    entry.name = std::string(declared.name);
    entry.module_path = std::string(declared.module_path);
    entry.documentation = std::string(declared.options.documentation);
    entry.definition = Box<TypeDescription>(C::definition(catalogue));
  }
};

}  // namespace nuvek::boundary
