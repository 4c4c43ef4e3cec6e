/*
 * Builds the type descriptions and registers each named type once in a catalogue. A caller
 * describes the argument types first, then gives `TypeCatalogue::reference` an identity, those
 * arguments and two callbacks: one fills the entry, the other builds the definition for concrete
 * arguments. Both callbacks may re-enter the catalogue, so the progress of an expansion lives in
 * shared members, which are put back after each nested call. Value equality of expansion steps is
 * what ends a recursive expansion.
 */
#include "boundary/types.hpp"

#include <algorithm>
#include <source_location>

namespace nuvek::boundary {

// Named fields compare as a sequence, so the same fields in another order make a different set.
bool FieldSet::operator==(const FieldSet& o) const {
  return kind == o.kind && positional == o.positional && named == o.named;
}
bool VariantDescription::operator==(const VariantDescription& o) const {
  return skip == o.skip && documentation == o.documentation && deprecation == o.deprecation && fields == o.fields &&
         attributes == o.attributes;
}
// A step matches only when its arguments match too: a list of text met while expanding a list of
// numbers is a new step, not recursion.
bool ExpansionStep::operator==(const ExpansionStep& o) const {
  return identity == o.identity && arguments == o.arguments;
}
bool TypeReference::operator==(const TypeReference& o) const {
  return identity == o.identity && form == o.form && arguments == o.arguments && definition == o.definition &&
         chain == o.chain;
}
// Compares the active alternative, then its value; boxes compare by content, so this walks the
// whole nested tree.
bool TypeDescription::operator==(const TypeDescription& o) const { return kind == o.kind; }
bool FieldDescription::operator==(const FieldDescription& o) const {
  return type == o.type && optional == o.optional && deprecation == o.deprecation && documentation == o.documentation &&
         attributes == o.attributes;
}

TypeDescription TypeCatalogue::reference(const std::string& identity, SourceLocation location,
                                         GenericArguments arguments, bool inline_requested, const FillEntry& fill,
                                         const InlineDefinition& inline_definition) {
  if (entries_.find(identity) == entries_.end()) {
    NamedTypeEntry placeholder;
    placeholder.location = location;
    entries_.emplace(identity, Slot{false, placeholder});
    order_.push_back(identity);
    // Types described while filling find this slot and are not built again.
    NamedTypeEntry entry = placeholder;
    // `fill` works on a local copy, so until it returns `find` gives the placeholder, with only
    // its location set.
    fill(*this, entry);
    auto& slot = entries_.at(identity);
    slot.entry = std::move(entry);
    slot.finished = true;
  }

  // A by-name request still expands when it stands directly in the definition of an inline
  // request.
  if (!inline_requested && !enclosing_inline_) {
    return TypeDescription{
        TypeReference{identity, TypeReference::Form::ByName, std::move(arguments), std::nullopt, {}}};
  }

  // Copies the arguments, since `inline_definition` still needs them below.
  ExpansionStep step{identity, arguments};
  auto outer = std::find(expanding_.begin(), expanding_.end(), step);
  if (outer != expanding_.end()) {
    // One look at the definition outside any inline use: an entry that is only an alias of another reference
    // resolves to that reference. The look happens once; meeting the same expansion again during it is recursion.
    bool probing = std::find(probing_.begin(), probing_.end(), step) != probing_.end();
    if (inline_requested && !probing) {
      bool saved = enclosing_inline_;
      // With the flag cleared, by-name requests in the definition stay by name, so an alias shows
      // itself as a plain reference.
      enclosing_inline_ = false;
      probing_.push_back(step);
      TypeDescription def = inline_definition(*this, arguments);
      probing_.pop_back();
      enclosing_inline_ = saved;
      if (def.is_reference()) return def;
    }
    // The chain starts at the earlier occurrence: with A, B, C under way, meeting B again gives B,
    // C.
    std::vector<ExpansionStep> chain(outer, expanding_.end());
    return TypeDescription{TypeReference{identity, TypeReference::Form::Recursive, {}, std::nullopt, std::move(chain)}};
  }

  bool saved = enclosing_inline_;
  expanding_.push_back(step);
  // Inlining reaches one level down: a by-name request expanded here sets the flag to false, so
  // the by-name requests in its own definition stay by name.
  enclosing_inline_ = inline_requested;
  TypeDescription def = inline_definition(*this, arguments);
  enclosing_inline_ = saved;
  expanding_.pop_back();
  // An outermost inline alias gives its target directly; under an enclosing inline use it keeps
  // its own identity around the definition.
  if (inline_requested && !saved && def.is_reference()) return def;
  return TypeDescription{
      TypeReference{identity, TypeReference::Form::Inline, {}, Box<TypeDescription>(std::move(def)), {}}};
}

// Null for an unknown identity. The map's nodes do not move, so later registrations leave the
// pointer valid.
const NamedTypeEntry* TypeCatalogue::find(std::string_view identity) const {
  auto it = entries_.find(identity);
  return it == entries_.end() ? nullptr : &it->second.entry;
}

TypeDescription primitive(PrimitiveKind kind) { return TypeDescription{TypeDescription::Primitive{kind}}; }
TypeDescription unit_type() { return TypeDescription{TypeDescription::Tuple{}}; }
TypeDescription optional_of(TypeDescription inner) {
  return TypeDescription{TypeDescription::Optional{Box<TypeDescription>(std::move(inner))}};
}
TypeDescription generic_parameter(std::string name) {
  return TypeDescription{TypeDescription::Generic{std::move(name)}};
}

FieldDescription plain_field(TypeDescription type) {
  FieldDescription f;
  f.type = Box<TypeDescription>(std::move(type));
  return f;
}

TypeDescription named_record(std::vector<std::pair<std::string, FieldDescription>> fields) {
  FieldSet set;
  // The kind defaults to `Unit`, so it must be set even though the named fields are filled.
  set.kind = FieldSet::Kind::Named;
  set.named = std::move(fields);
  return TypeDescription{TypeDescription::Record{std::move(set), {}}};
}

TypeDescription plain_list(TypeDescription element) {
  return TypeDescription{TypeDescription::List{Box<TypeDescription>(std::move(element)), std::nullopt, false}};
}

namespace {
// The default argument is evaluated at the call, so the location is that of the `describe_`
// function calling this.
SourceLocation here(std::source_location where = std::source_location::current()) {
  std::string_view file = where.file_name();
  // Keeps the path from the last "/src/" on: "/work/src/boundary/types.cpp" becomes
  // "src/boundary/types.cpp"; a path without it stays whole.
  if (auto at = file.rfind("/src/"); at != std::string_view::npos) file.remove_prefix(at + 1);
  return SourceLocation{std::string(file), static_cast<uint32_t>(where.line()), static_cast<uint32_t>(where.column())};
}
}  // namespace

TypeDescription describe_text(TypeCatalogue& catalogue) {
  return catalogue.reference(
      std::string(kTextIdentity), here(), {}, true,
      [](TypeCatalogue&, NamedTypeEntry& e) {
        e.name = "String";
        e.module_path = "std::string";
      },
      [](TypeCatalogue&, const GenericArguments&) { return primitive(PrimitiveKind::String); });
}

TypeDescription describe_list(TypeCatalogue& catalogue, TypeDescription element) {
  return catalogue.reference(
      std::string(kListIdentity), here(), {{"T", element}}, true,
      [](TypeCatalogue&, NamedTypeEntry& e) {
        e.name = "Vec";
        e.module_path = "std::vec";
        e.generics = {GenericParameter{"T", std::nullopt}};
      },
      [](TypeCatalogue&, const GenericArguments& args) { return plain_list(args.at(0).second); });
}

TypeDescription describe_result(TypeCatalogue& catalogue, TypeDescription ok, TypeDescription err) {
  return catalogue.reference(
      std::string(kResultIdentity), here(), {{"T", ok}, {"E", err}}, false,
      [](TypeCatalogue&, NamedTypeEntry& e) {
        e.name = "Result";
        e.module_path = "std::result";
        e.generics = {GenericParameter{"T", std::nullopt}, GenericParameter{"E", std::nullopt}};
        // The registered definition names the parameters T and E, so one entry serves every pair
        // of arguments; the second callback puts in the concrete types when an enclosing inline
        // use forces expansion.
        e.definition = Box<TypeDescription>(
            named_record({{"ok", plain_field(generic_parameter("T"))}, {"err", plain_field(generic_parameter("E"))}}));
      },
      [](TypeCatalogue&, const GenericArguments& args) {
        return named_record({{"ok", plain_field(args.at(0).second)}, {"err", plain_field(args.at(1).second)}});
      });
}

}  // namespace nuvek::boundary
