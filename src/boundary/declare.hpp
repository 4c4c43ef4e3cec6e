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

#include "boundary/declaration.hpp"
#include "boundary/codec.hpp"
#include "boundary/enumeration_codec.hpp"
#include "boundary/record_codec.hpp"

#include <expected>
#include <string>

namespace nuvek::boundary {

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
