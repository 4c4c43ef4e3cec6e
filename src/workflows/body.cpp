// The stored workflow body: its compact writer, and its reader, which reads the JSON text itself
// (json_text_internal.hpp) rather than a parsed value. Reading the text keeps every copy of a repeated member in
// document order, lets each message say where in the body it arose (" at line L column C"), and accepts the forms that
// only JSON text allows: the fields of "Shipped" and "Explicit" as an array, and an enumeration that must begin with a
// quotation mark or a brace.
#include "workflows/json_text_internal.hpp"
#include "workflows/records.hpp"

#include "boundary/read.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <set>

namespace nuvek::workflows {

using Json = nlohmann::ordered_json;

namespace {
namespace body_text {

template <class T>
using Read = std::expected<T, std::string>;

using boundary::invalid_type;
using boundary::missing_field;

// ---- values already read ---------------------------------------------------------------------------------------

Read<std::string> read_text(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Read<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Read<int64_t> read_i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::unexpected(boundary::invalid_value(v, "i64"));
    return static_cast<int64_t>(u);
  }
  return std::unexpected(invalid_type(v, "i64"));
}

Read<double> read_f64(const Json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

std::string too_short(size_t found, std::string_view what, size_t wanted) {
  return fmt::format("invalid length {}, expected {} with {} element{}", found, what, wanted, wanted == 1 ? "" : "s");
}
std::string too_long(size_t found) { return fmt::format("invalid length {}, expected fewer elements in array", found); }

// An object with both booleans (other members ignored), or an array of the two in field order.
Read<BehaviorFlags> read_flags(const Json& v) {
  constexpr std::string_view kExpected = "struct BehaviorFlags";
  bool BehaviorFlags::*const fields[] = {&BehaviorFlags::use_dictionary, &BehaviorFlags::realtime};
  const char* names[] = {"useDictionary", "realtime"};
  BehaviorFlags flags;
  if (!v.is_array() && !v.is_object()) return std::unexpected(invalid_type(v, kExpected));
  if (v.is_array() && v.size() < 2) return std::unexpected(too_short(v.size(), kExpected, 2));
  if (v.is_array() && v.size() > 2) return std::unexpected(too_long(v.size()));
  for (size_t i = 0; i < 2; ++i) {
    const Json* item = nullptr;
    if (v.is_array()) {
      item = &v[i];
    } else {
      auto it = v.find(names[i]);
      if (it == v.end()) return std::unexpected(missing_field(names[i]));
      item = &*it;
    }
    auto b = read_bool(*item);
    if (!b) return std::unexpected(b.error());
    flags.*fields[i] = *b;
  }
  return flags;
}

// The data of a variant that carries none: absent (the bare name) or null.
std::optional<std::string> unit_content(const Json* content) {
  if (content && !content->is_null()) return invalid_type(*content, "unit");
  return std::nullopt;
}

// The fields of a struct variant: an object that has them by name (other members ignored), or an array of them
// in field order. `read_at` reads field `i` from its value.
template <size_t N>
std::optional<std::string> struct_content(
    const Json* content, std::string_view what, const std::array<const char*, N>& names,
    const std::function<std::optional<std::string>(size_t, const Json&)>& read_at) {
  if (!content) return std::string("invalid type: unit variant, expected struct variant");
  if (content->is_array()) {
    if (content->size() < N) return too_short(content->size(), what, N);
    if (content->size() > N) return too_long(content->size());
    for (size_t i = 0; i < N; ++i)
      if (auto e = read_at(i, (*content)[i])) return e;
    return std::nullopt;
  }
  if (!content->is_object()) return invalid_type(*content, what);
  for (size_t i = 0; i < N; ++i) {
    auto it = content->find(names[i]);
    if (it == content->end()) return missing_field(names[i]);
    if (auto e = read_at(i, *it)) return e;
  }
  return std::nullopt;
}

// The variant `index` of a workflow's kind with its data (null for the bare name).
Read<WorkflowKind> kind_of(size_t index, const Json* content) {
  if (index == 0) {
    if (auto e = unit_content(content)) return std::unexpected(*e);
    return WorkflowKind::user_defined();
  }
  std::string seed;
  auto e = struct_content<1>(content, "struct variant WorkflowKind::Shipped", {"seed_id"},
                             [&](size_t, const Json& v) -> std::optional<std::string> {
                               auto t = read_text(v);
                               if (!t) return t.error();
                               seed = std::move(*t);
                               return std::nullopt;
                             });
  if (e) return std::unexpected(*e);
  return WorkflowKind::shipped(std::move(seed));
}

Read<ModelRef> model_ref_of(size_t index, const Json* content) {
  if (index == 0) {
    if (auto e = unit_content(content)) return std::unexpected(*e);
    return ModelRef::use_default();
  }
  ModelRef::Explicit chosen;
  auto e = struct_content<2>(content, "struct variant ModelRef::Explicit", {"provider", "model_id"},
                             [&](size_t i, const Json& v) -> std::optional<std::string> {
                               if (i == 0) {
                                 auto p = domain::provider_from_json(nlohmann::json(v));
                                 if (!p) return p.error();
                                 chosen.provider = std::move(*p);
                               } else {
                                 auto t = read_text(v);
                                 if (!t) return t.error();
                                 chosen.model_id = std::move(*t);
                               }
                               return std::nullopt;
                             });
  if (e) return std::unexpected(*e);
  return ModelRef{std::move(chosen)};
}

Read<domain::Language> language_of(std::string_view name, const Json* content) {
  auto language = domain::language_from_json(nlohmann::json(std::string(name)));
  if (!language) return std::unexpected(language.error());
  if (auto e = unit_content(content)) return std::unexpected(*e);
  return *language;
}

// The speech model is first read as a whole value: a bare name, or an object of exactly one member.
Read<ModelRef> model_ref_from_value(const Json& v) {
  if (v.is_string()) {
    auto index = model_ref_variant(v.get_ref<const std::string&>());
    if (!index) return std::unexpected(std::move(index.error()));
    return model_ref_of(*index, nullptr);
  }
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    auto index = model_ref_variant(v.begin().key());
    if (!index) return std::unexpected(std::move(index.error()));
    return model_ref_of(*index, &v.begin().value());
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

// ---- the text ----------------------------------------------------------------------------------------------------

using json_text::Failure;
using json_text::Got;
using json_text::Text;

// An enumeration inside the body's text: a bare name, or an object of one member whose key is the name; anything
// else is a value missing where one was expected. `of(name, content)` makes the value (content null for a bare
// name); null is no value where `nullable`.
template <class T, class Of>
Got<std::optional<T>> enumeration(Text& text, bool nullable, Of&& of) {
  text.skip_space();
  if (nullable && text.peek() == 'n') {
    auto v = text.value(1);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>{};
  }
  if (text.peek() == '"') {
    auto name = text.string();
    if (!name) return std::unexpected(name.error());
    auto made = of(*name, nullptr);
    if (!made) return text.about_last_value(std::move(made.error()));
    return std::optional<T>(std::move(*made));
  }
  if (text.peek() != '{')
    return text.at_end() ? text.syntax("EOF while parsing a value") : text.syntax("expected value");
  text.advance();
  text.skip_space();
  if (text.peek() != '"')
    return text.at_end() ? text.syntax("EOF while parsing an object") : text.syntax("key must be a string");
  auto name = text.string();
  if (!name) return std::unexpected(name.error());
  text.skip_space();
  if (text.peek() != ':')
    return text.at_end() ? text.syntax("EOF while parsing an object") : text.syntax("expected `:`");
  text.advance();
  auto content = text.value(2);
  if (!content) return std::unexpected(content.error());
  auto made = of(*name, &*content);
  if (!made) return text.about_last_value(std::move(made.error()));
  text.skip_space();
  if (text.peek() != '}')
    return text.at_end() ? text.syntax("EOF while parsing an object") : text.syntax("expected `}`");
  text.advance();
  return std::optional<T>(std::move(*made));
}

// A matcher's index for `name`, then the variant made from it.
template <class T>
auto by_index(std::expected<size_t, std::string> (*match)(std::string_view), Read<T> (*make)(size_t, const Json*)) {
  return [match, make](const std::string& name, const Json* content) -> Read<T> {
    auto index = match(name);
    if (!index) return std::unexpected(std::move(index.error()));
    return make(*index, content);
  };
}

// Reads each member into `out` as soon as its key is known; a member given again replaces the earlier value.
class Members {
 public:
  explicit Members(Text& text) : text_(text) {}

  Got<void> read(const std::string& key) {
    auto kind = by_index(&workflow_kind_variant, kind_of);
    auto model = by_index(&model_ref_variant, model_ref_of);
    if (key == "id") return text_member(read_text, out_.id, key);
    if (key == "displayName") return text_member(read_text, out_.display_name, key);
    if (key == "iconSystemName") return text_member(read_text, out_.icon_system_name, key);
    if (key == "toneStyleId") return text_member(read_text, out_.tone_style_id, key);
    if (key == "behaviorFlags") return text_member(read_flags, out_.behavior_flags, key);
    if (key == "cachedPromptVersion") return text_member(read_i64, out_.cached_prompt_version, key);
    if (key == "addedFromCatalogAt") return text_member(read_f64, out_.added_from_catalog_at, key);
    if (key == "kind") return enum_member<WorkflowKind>(kind, out_.kind, key);
    if (key == "sourceLanguage") return enum_member<domain::Language>(language_of, out_.source_language, key);
    if (key == "translateTargetLanguage")
      return enum_member<domain::Language>(language_of, out_.translate_target_language, key);
    if (key == "toneModel") return enum_member<ModelRef>(model, out_.tone_model, key);
    if (key == "translateModel") return enum_member<ModelRef>(model, out_.translate_model, key);
    if (key == "sttModel") {
      // Null keeps the default; anything else must be a speech model choice.
      auto v = text_.value(1);
      if (!v) return std::unexpected(v.error());
      if (v->is_null()) return {};
      auto m = model_ref_from_value(*v);
      if (!m) return text_.about_last_value(std::move(m.error()));
      out_.stt_model = std::move(*m);
      return {};
    }
    // Members of earlier versions ("formatModel", "formatPromptOverride") and unknown ones: well formed, dropped.
    auto skipped = text_.value(1);
    if (!skipped) return std::unexpected(skipped.error());
    return {};
  }

  // The first required member that no copy supplied, in a fixed order.
  std::optional<std::string> missing() const {
    for (const char* name : {"id", "kind", "displayName", "iconSystemName", "sourceLanguage", "behaviorFlags"})
      if (!seen_.contains(name)) return missing_field(name);
    return std::nullopt;
  }

  Workflow take() { return std::move(out_); }

 private:
  template <class Reader, class Field>
  Got<void> text_member(Reader reader, Field& field, const std::string& key) {
    auto v = text_.value(1);
    if (!v) return std::unexpected(v.error());
    if constexpr (requires { field.reset(); }) {
      if (v->is_null()) {
        field.reset();
        return {};
      }
    }
    auto r = reader(*v);
    if (!r) return text_.about_last_value(std::move(r.error()));
    field = std::move(*r);
    seen_.insert(key);
    return {};
  }

  template <class T, class Of, class Field>
  Got<void> enum_member(Of&& of, Field& field, const std::string& key) {
    constexpr bool nullable = requires { field.reset(); };
    auto r = enumeration<T>(text_, nullable, of);
    if (!r) return std::unexpected(r.error());
    if constexpr (nullable)
      field = std::move(*r);
    else
      field = std::move(**r);
    seen_.insert(key);
    return {};
  }

  Text& text_;
  Workflow out_;
  std::set<std::string> seen_;
};

Got<Workflow> read_body(Text& text) {
  text.skip_space();
  if (text.peek() != '{') {
    auto v = text.value(0);
    if (!v) return std::unexpected(v.error());
    return text.about_last_value(invalid_type(*v, "a Workflow object"));
  }
  Members members(text);
  auto done = text.members([&](const std::string& key) { return members.read(key); });
  if (!done) return std::unexpected(done.error());
  if (auto missing = members.missing()) return std::unexpected(Failure{*missing, text.pos() - 1});
  text.skip_space();
  if (!text.at_end()) return text.syntax("trailing characters");
  return members.take();
}

Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace body_text
}  // namespace

std::expected<std::string, std::string> serialize_workflow_body(const Workflow& w) {
  Json j = Json::object();
  j["id"] = w.id;
  j["kind"] = boundary::write(w.kind);
  j["displayName"] = w.display_name;
  j["iconSystemName"] = w.icon_system_name;
  j["sourceLanguage"] = Json(domain::language_to_json(w.source_language));
  j["sttModel"] = model_ref_to_json(w.stt_model);
  if (w.tone_style_id) j["toneStyleId"] = *w.tone_style_id;
  if (w.tone_model) j["toneModel"] = model_ref_to_json(*w.tone_model);
  if (w.translate_model) j["translateModel"] = model_ref_to_json(*w.translate_model);
  if (w.translate_target_language)
    j["translateTargetLanguage"] = Json(domain::language_to_json(*w.translate_target_language));
  j["behaviorFlags"] = boundary::write(w.behavior_flags);
  if (w.cached_prompt_version) j["cachedPromptVersion"] = *w.cached_prompt_version;
  if (w.added_from_catalog_at) j["addedFromCatalogAt"] = body_text::number_or_null(*w.added_from_catalog_at);
  try {
    return j.dump();
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<Workflow, std::string> deserialize_workflow_body(std::string_view body) {
  body_text::Text text(body);
  auto w = body_text::read_body(text);
  if (!w) return std::unexpected(text.located(w.error()));
  return std::move(*w);
}

}  // namespace nuvek::workflows
