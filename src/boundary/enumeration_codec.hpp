// The codec of a declared enumeration: its variants' wire names and matcher, the unit and data forms it writes and
// reads, and its catalogue entry.
#pragma once

#include "boundary/codec.hpp"

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nuvek::boundary {

// Chosen for a T whose `declaration` returns an enumeration declaration. The variant index ties
// the parts together: the declared variants, `wire_names` and `names_and_content` share one order,
// so an index from any of them fits the others. The base supplies `describe`, which calls back
// into `definition`.
template <DeclaredEnumeration T>
struct Codec<T> : DeclaredEntry<T, Codec<T>> {
  static const auto& declared() { return declaration_of<T>(); }
  static constexpr size_t kVariantCount = std::tuple_size_v<decltype(declaration(Tag<T>{}).variants)>;

  // Built on first use and then kept unchanged. A variant's own name wins over the enumeration's
  // rule and is taken as written, with no conversion.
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

  // The result is used as a subscript without a range check, so it must be below `kVariantCount`.
  // The cast fits only enum types numbered from 0 in variant order; others need `index_of` in the
  // options. A class type without it counts as its first variant.
  static size_t index_of(const T& value) {
    if (declared().options.index_of) return declared().options.index_of(value);
    if constexpr (std::is_enum_v<T>)
      return static_cast<size_t>(value);
    else
      return 0;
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
    // The content kind is tested before `write` is called, because a unit case leaves that pointer
    // null. With the snake-case rule, a unit `NotDownloaded` at index 1 takes "not_downloaded"
    // from `wire_names()[1]`.
    if (v.content == VariantContent::Unit) return unit_variant(wire_names()[i]);
    return data_variant(wire_names()[i], v.write(value));
  }

  static std::expected<T, std::string> read(const Json& value) {
    auto found = read_variant(value, names_and_content());
    if (!found) return std::unexpected(std::move(found.error()));
    // `read_variant` has already matched the name and checked the form, so the index is in range
    // and a data variant's content pointer is not null. That pointer leads into `value`.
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
      // The entry is listed under the declared name, so an own wire name has to be recorded as an
      // attribute. Both directions get the same text, since writing and reading share
      // `wire_names`.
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

 private:
  static T unit_value(size_t index) {
    if (declared().options.unit_value) return declared().options.unit_value(index);
    if constexpr (std::is_enum_v<T>)
      return static_cast<T>(index);
    else
      return T{};
  }
  static std::span<const VariantName> names_and_content() {
    static const std::vector<VariantName> names = [] {
      std::vector<VariantName> out;
      // The entries hold views of the strings in `wire_names()`, which are static; views of
      // temporary strings would dangle here.
      for (size_t i = 0; i < kVariantCount; ++i) out.push_back({wire_names()[i], declared().variants[i].content});
      return out;
    }();
    return names;
  }
};

}  // namespace nuvek::boundary
