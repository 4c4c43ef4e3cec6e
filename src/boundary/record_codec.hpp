// The codec of a declared record: its writer, its reader with the field matcher and the reading rules of a
// missing member, its field set and its catalogue entry.
#pragma once

#include "boundary/codec.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace nuvek::boundary {

// Calls f(std::integral_constant<size_t, I>) for the I that equals `index`.
template <size_t N, class F>
void at_index(size_t index, F&& f) {
  // Turns a run-time index into a compile-time one, needed because each field has its own type.
  // The fold stops at the first match: index 2 of 4 compares 0, 1 and 2, calls f and leaves 3
  // untested. An index of N or more calls nothing.
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((index == I ? (f(std::integral_constant<size_t, I>{}), true) : false) || ...);
  }
  (std::make_index_sequence<N>{});
}
template <size_t N, class F>
void each_index(F&& f) {
  // The comma fold runs from left to right, so f sees the indices in ascending order, which is
  // field order.
  [&]<size_t... I>(std::index_sequence<I...>) { (f(std::integral_constant<size_t, I>{}), ...); }
  (std::make_index_sequence<N>{});
}

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Chosen for a T whose `declaration` returns a record declaration. Field position is the common
// key: the declared tuple, `wire_names` and the callbacks given to the reader all use the same
// index. The base supplies `describe` and calls `definition` for the type's shape.
template <DeclaredRecord T>
struct Codec<T> : DeclaredEntry<T, Codec<T>> {
  static const auto& declared() { return declaration_of<T>(); }
  static constexpr size_t kFieldCount = std::tuple_size_v<decltype(declaration(Tag<T>{}).fields)>;

  template <size_t I>
  using FieldAt = std::tuple_element_t<I, std::remove_cvref_t<decltype(declaration(Tag<T>{}).fields)>>;

  static const std::vector<std::string>& wire_names() {
    static const std::vector<std::string> names = [] {
      std::vector<std::string> out;
      // The fields form a tuple of differing types, so they are unpacked into a pack; the names
      // are pushed in declaration order.
      std::apply([&](const auto&... f) { (out.push_back(wire_name(f.name, declared().options.rule)), ...); },
                 declared().fields);
      return out;
    }();
    return names;
  }

  // The index of a member's key in field order, or the field count for a key the record does not have.
  static size_t field_index(std::string_view key) {
    // Comparison is exact and against wire names, so under the camel-case rule "sizeBytes" is
    // found while "size_bytes" yields `kFieldCount` and is skipped by the reader.
    const auto& names = wire_names();
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == key) return i;
    return kFieldCount;
  }

  static Json write(const T& value) {
    Json out = Json::object();
    const auto& names = wire_names();
    // `i` is an integral constant, so its type can select the tuple element and the codec. Every
    // declared field is written, whatever its value.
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

  // Members are listed under their declared names, not their wire names; `definition` adds the
  // rename rule as an attribute of the whole record. A struct variant's description uses this set
  // directly.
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

 private:
  // Joins the typed record to the untyped reader: the callbacks write into `out`, which is
  // returned only if no error came back. They hold references to locals, so `how` must not outlive
  // this call.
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
        // The declared default is tested first, so an optional field marked that way reports
        // `Default` rather than `Absent`. Neither is required, and both are filled in the same
        // manner.
        if (std::get<decltype(I)::value>(declared().fields).default_when_missing)
          when = RecordReading::WhenMissing::Default;
        else if constexpr (kIsOptional<V>)
          when = RecordReading::WhenMissing::Absent;
      });
      return when;
    };
    how.read_at = [&](size_t i, const Json& v) {
      std::optional<std::string> error;
      at_index<kFieldCount>(i, [&](auto I) {
        using V = typename FieldAt<decltype(I)::value>::Value;
        // A member present as null comes here too and is judged by the field's own codec; only an
        // absent key goes through `when_missing`.
        auto read = Codec<V>::read(v);
        if (!read)
          error = std::move(read.error());
        else
          out.*(std::get<decltype(I)::value>(declared().fields).member) = std::move(*read);
      });
      return error;
    };
    how.fill_missing = [&](size_t i) {
      at_index<kFieldCount>(i, [&](auto I) {
        using V = typename FieldAt<decltype(I)::value>::Value;
        // Assigns an empty V over whatever `T{}` put there. A member declared as `int n = 5` and
        // read with a default therefore becomes 0, not 5, when it is missing.
        out.*(std::get<decltype(I)::value>(declared().fields).member) = V{};
      });
    };
    // A struct variant's content must be an object, so the array form is accepted only for a
    // record read on its own.
    auto error = object_only ? read_record_object(value, how) : read_record_fields(value, how);
    if (error) return std::unexpected(std::move(*error));
    return out;
  }
};

}  // namespace nuvek::boundary
