// Machine-readable descriptions of the values that cross the command boundary, so that the front-end's typed
// bindings and the core agree on names, fields and shapes: `TypeDescription`, the `NamedTypeEntry` of each record
// and enumeration, and the `TypeCatalogue` that registers each named type once, with the generic containers
// (result, list, optional, text, unit).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nuvek::boundary {

// A shared, immutable box that compares by value; lets descriptions nest.
template <class T>
class Box {
 public:
  Box(T value) : p_(std::make_shared<const T>(std::move(value))) {}  // NOLINT: implicit on purpose
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  bool operator==(const Box& o) const { return *p_ == *o.p_; }

 private:
  std::shared_ptr<const T> p_;
};

enum class PrimitiveKind {
  I8,
  I16,
  I32,
  I64,
  I128,
  Isize,
  U8,
  U16,
  U32,
  U64,
  U128,
  Usize,
  F16,
  F32,
  F64,
  F128,
  Bool,
  Char,
  String,
};

struct Deprecation {
  std::string note;
  std::optional<std::string> since;
  bool operator==(const Deprecation&) const = default;
};

// Serialisation rules declared on a type, for the consumer to apply.
using AttributeValue = std::variant<std::string, bool>;
using TypeAttributes = std::map<std::string, AttributeValue>;
namespace attribute {
inline constexpr std::string_view kRenameAllSerialize = "rename_all.serialize";
inline constexpr std::string_view kRenameAllDeserialize = "rename_all.deserialize";
inline constexpr std::string_view kDefault = "default";
inline constexpr std::string_view kRenameSerialize = "rename.serialize";
inline constexpr std::string_view kRenameDeserialize = "rename.deserialize";
}  // namespace attribute

struct TypeDescription;

// Defined before the field sets that hold it, so their members are complete wherever a compiler checks them.
struct FieldDescription {
  std::optional<Box<TypeDescription>> type;  // none: never written or read
  bool optional = false;                     // the key may be missing altogether
  std::optional<Deprecation> deprecation;
  std::string documentation;
  TypeAttributes attributes;
  bool operator==(const FieldDescription&) const;
};

struct FieldSet {
  enum class Kind { Unit, Positional, Named };
  Kind kind = Kind::Unit;
  std::vector<FieldDescription> positional;
  std::vector<std::pair<std::string, FieldDescription>> named;
  bool operator==(const FieldSet&) const;
};

struct VariantDescription {
  bool skip = false;
  std::string documentation;
  std::optional<Deprecation> deprecation;
  FieldSet fields;
  TypeAttributes attributes;
  bool operator==(const VariantDescription&) const;
};

using GenericArguments = std::vector<std::pair<std::string, TypeDescription>>;

// One step of an inline expansion under way: the entry and its arguments.
struct ExpansionStep {
  std::string identity;
  GenericArguments arguments;
  bool operator==(const ExpansionStep&) const;
};

struct TypeReference {
  enum class Form { ByName, Inline, Recursive };
  std::string identity;
  Form form = Form::ByName;
  GenericArguments arguments;                      // by name
  std::optional<Box<TypeDescription>> definition;  // inline
  std::vector<ExpansionStep> chain;                // recursive
  bool operator==(const TypeReference&) const;
};

struct TypeDescription {
  struct Primitive {
    PrimitiveKind kind;
    bool operator==(const Primitive&) const = default;
  };
  struct List {
    Box<TypeDescription> element;
    std::optional<size_t> length;
    bool unique = false;
    bool operator==(const List&) const = default;
  };
  struct Record {
    FieldSet fields;
    TypeAttributes attributes;
    bool operator==(const Record&) const = default;
  };
  struct Enumeration {
    std::vector<std::pair<std::string, VariantDescription>> variants;
    TypeAttributes attributes;
    bool operator==(const Enumeration&) const = default;
  };
  struct Tuple {
    std::vector<TypeDescription> elements;  // none: the unit
    bool operator==(const Tuple&) const = default;
  };
  struct Optional {
    Box<TypeDescription> inner;
    bool operator==(const Optional&) const = default;
  };
  struct Generic {
    std::string name;
    bool operator==(const Generic&) const = default;
  };

  std::variant<Primitive, List, Record, Enumeration, Tuple, Optional, Generic, TypeReference> kind;
  bool operator==(const TypeDescription&) const;

  bool is_reference() const { return std::holds_alternative<TypeReference>(kind); }
  const TypeReference& reference() const { return std::get<TypeReference>(kind); }
};

struct SourceLocation {
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;
  bool operator==(const SourceLocation&) const = default;
};

struct GenericParameter {
  std::string name;
  std::optional<Box<TypeDescription>> default_type;
  bool operator==(const GenericParameter&) const = default;
};

struct NamedTypeEntry {
  std::string name;
  std::string documentation;
  std::optional<Deprecation> deprecation;
  std::string module_path;
  SourceLocation location;
  std::vector<GenericParameter> generics;
  std::optional<Box<TypeDescription>> definition;  // none for an entry only ever used inline
};

class TypeCatalogue;
using FillEntry = std::function<void(TypeCatalogue&, NamedTypeEntry&)>;
using InlineDefinition = std::function<TypeDescription(TypeCatalogue&, const GenericArguments&)>;

// Every named type by identity, one slot each, filled on first use.
class TypeCatalogue {
 public:
  // Registers the entry on first use (running `fill` once) and returns the reference to it: by name, inline or,
  // inside an inline expansion of the same entry with the same arguments, recursive.
  TypeDescription reference(const std::string& identity, SourceLocation location, GenericArguments arguments,
                            bool inline_requested, const FillEntry& fill, const InlineDefinition& inline_definition);

  const NamedTypeEntry* find(std::string_view identity) const;
  bool contains(std::string_view identity) const { return entries_.count(std::string(identity)) != 0; }
  size_t size() const { return entries_.size(); }
  // In the order in which the slots were created (the catalogue itself keeps no order; this is for tests).
  const std::vector<std::string>& creation_order() const { return order_; }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [id, slot] : entries_) f(id, slot.entry);
  }

 private:
  struct Slot {
    bool finished = false;
    NamedTypeEntry entry;
  };
  std::map<std::string, Slot, std::less<>> entries_;
  std::vector<std::string> order_;
  std::vector<ExpansionStep> expanding_;
  std::vector<ExpansionStep> probing_;
  bool enclosing_inline_ = false;
};

// ---- constructors shared by the descriptions -------------------------------------------------------------------

TypeDescription primitive(PrimitiveKind kind);
TypeDescription unit_type();
TypeDescription optional_of(TypeDescription inner);
TypeDescription generic_parameter(std::string name);
FieldDescription plain_field(TypeDescription type);
TypeDescription named_record(std::vector<std::pair<std::string, FieldDescription>> fields);
TypeDescription plain_list(TypeDescription element);

// ---- the generic containers ------------------------------------------------------------------------------------

inline constexpr std::string_view kResultIdentity = "nuvek::bindings::Result";
inline constexpr std::string_view kListIdentity = "nuvek::bindings::Vec";
inline constexpr std::string_view kTextIdentity = "nuvek::bindings::String";

// Text: an inline reference to the text entry, whose definition is the primitive text.
TypeDescription describe_text(TypeCatalogue& catalogue);
// A list: the element first, then the list container's slot; always inline, as the plain list of the element.
TypeDescription describe_list(TypeCatalogue& catalogue, TypeDescription element);
// A result of `ok` or `err` (both described by the caller beforehand): a by-name reference to the result entry.
TypeDescription describe_result(TypeCatalogue& catalogue, TypeDescription ok, TypeDescription err);

}  // namespace nuvek::boundary
