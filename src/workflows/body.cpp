// The stored workflow body: its compact writer, and its reader, which reads the JSON text itself rather than a
// parsed value. Reading the text keeps every copy of a repeated member in document order, lets each message say
// where in the body it arose (" at line L column C"), and accepts the forms that only JSON text allows: the fields
// of "Shipped" and "Explicit" as an array, and an enumeration that must begin with a quotation mark or a brace.
#include "workflows/records.hpp"

#include "boundary/read.hpp"
#include "strings/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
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
std::optional<std::string> struct_content(const Json* content, std::string_view what,
                                          const std::array<const char*, N>& names,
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

// A message and the byte it points at.
struct Failure {
  std::string message;
  size_t at = 0;
};

template <class T>
using Got = std::expected<T, Failure>;

constexpr int kEnd = -1;
// Deeper nesting than any body needs; a bound keeps a hostile body from exhausting the stack.
constexpr int kMaxDepth = 128;

class Text {
 public:
  explicit Text(std::string_view text) : s_(text) {}

  // The message with the line and column (both from 1, the column in characters) of the byte it points at.
  std::string located(const Failure& f) const {
    size_t at = std::min(f.at, s_.size());
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < at; ++i)
      if (s_[i] == '\n') ++line, line_start = i + 1;
    size_t column = 1;
    for (size_t i = line_start; i < at; ++i)
      if ((static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80) ++column;
    return fmt::format("{} at line {} column {}", f.message, line, column);
  }

  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : kEnd; }
  bool at_end() const { return pos_ >= s_.size(); }
  size_t pos() const { return pos_; }
  void advance() { ++pos_; }

  // A syntax error at the current byte.
  std::unexpected<Failure> syntax(std::string message) const { return std::unexpected(Failure{std::move(message), pos_}); }
  // An error about the value read last, pointing at its last character.
  std::unexpected<Failure> about_last_value(std::string message) const {
    return std::unexpected(Failure{std::move(message), last_end_ == 0 ? 0 : last_end_ - 1});
  }

  // Any JSON value; in an object a later copy of a member replaces the earlier one.
  Got<Json> value(int depth) {
    skip_space();
    if (depth > kMaxDepth) return syntax("recursion limit exceeded");
    Got<Json> got;
    switch (peek()) {
      case kEnd: return syntax("EOF while parsing a value");
      case '"': {
        auto s = string();
        if (!s) return std::unexpected(s.error());
        got = Json(std::move(*s));
        break;
      }
      case '{': got = object(depth); break;
      case '[': got = array(depth); break;
      case 't': got = literal("true", Json(true)); break;
      case 'f': got = literal("false", Json(false)); break;
      case 'n': got = literal("null", Json(nullptr)); break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) got = number();
        else return syntax("expected value");
    }
    if (got) last_end_ = pos_;
    return got;
  }

  // The members of an object, the opening brace next: `member` reads each value after its key and colon.
  template <class Member>
  Got<void> members(Member&& member) {
    advance();  // '{'
    skip_space();
    if (peek() == '}') {
      advance();
      return {};
    }
    while (true) {
      skip_space();
      if (peek() != '"') return at_end() ? syntax("EOF while parsing an object") : syntax("key must be a string");
      auto key = string();
      if (!key) return std::unexpected(key.error());
      skip_space();
      if (peek() != ':') return at_end() ? syntax("EOF while parsing an object") : syntax("expected `:`");
      advance();
      if (auto done = member(*key); !done) return done;
      skip_space();
      switch (peek()) {
        case ',':
          advance();
          skip_space();
          if (peek() == '}') return syntax("trailing comma");
          break;
        case '}': advance(); return {};
        case kEnd: return syntax("EOF while parsing an object");
        default: return syntax("expected `,` or `}`");
      }
    }
  }

  // A string, the opening quotation mark next.
  Got<std::string> string() {
    advance();
    std::string out;
    while (true) {
      int c = peek();
      if (c == kEnd) return syntax("EOF while parsing a string");
      if (c == '"') {
        advance();
        last_end_ = pos_;
        return out;
      }
      if (c == '\\') {
        advance();
        if (auto e = escape(out); !e) return std::unexpected(e.error());
        continue;
      }
      if (c < 0x20) return syntax("control character (\\u0000-\\u001F) found while parsing a string");
      if (c < 0x80) {
        out += static_cast<char>(c);
        advance();
        continue;
      }
      size_t next = pos_;
      if (!strings::decode_utf8(s_, next)) return syntax("invalid unicode code point");
      out.append(s_.substr(pos_, next - pos_));
      pos_ = next;
    }
  }

 private:
  Got<Json> object(int depth) {
    Json out = Json::object();
    auto done = members([&](const std::string& key) -> Got<void> {
      auto v = value(depth + 1);
      if (!v) return std::unexpected(v.error());
      out[key] = std::move(*v);
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return out;
  }

  Got<Json> array(int depth) {
    advance();  // '['
    Json out = Json::array();
    skip_space();
    if (peek() == ']') {
      advance();
      return out;
    }
    while (true) {
      auto v = value(depth + 1);
      if (!v) return v;
      out.push_back(std::move(*v));
      skip_space();
      switch (peek()) {
        case ',':
          advance();
          skip_space();
          if (peek() == ']') return syntax("trailing comma");
          break;
        case ']': advance(); return out;
        case kEnd: return syntax("EOF while parsing a list");
        default: return syntax("expected `,` or `]`");
      }
    }
  }

  Got<Json> literal(std::string_view word, Json value) {
    for (char c : word) {
      if (peek() == kEnd) return syntax("EOF while parsing a value");
      if (peek() != c) return syntax("expected ident");
      advance();
    }
    return value;
  }

  Got<Json> number() {
    size_t start = pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (peek() >= '0' && peek() <= '9') advance();
      return pos_ > from;
    };
    if (peek() == '-') advance();
    if (peek() == '0') {
      advance();
      if (peek() >= '0' && peek() <= '9') return syntax("invalid number");
    } else if (!digits()) {
      return syntax("invalid number");
    }
    bool integer = true;
    bool negative_exponent = false;
    if (peek() == '.') {
      advance();
      if (!digits()) return syntax("invalid number");
      integer = false;
    }
    if (peek() == 'e' || peek() == 'E') {
      advance();
      if (peek() == '+' || peek() == '-') {
        negative_exponent = peek() == '-';
        advance();
      }
      if (!digits()) return syntax("invalid number");
      integer = false;
    }
    std::string_view text = s_.substr(start, pos_ - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (integer) {
      int64_t i = 0;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) return Json(i);
      uint64_t u = 0;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) return Json(u);
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Too small to hold reads as zero; too large is refused.
      bool tiny = negative_exponent || (text.substr(text[0] == '-' ? 1 : 0, 2) == "0.");
      if (!tiny) return std::unexpected(Failure{"number out of range", start});
      d = text[0] == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || !std::isfinite(d)) {
      return std::unexpected(Failure{"number out of range", start});
    }
    return Json(d);
  }

  // After the backslash.
  Got<void> escape(std::string& out) {
    int c = peek();
    if (c == kEnd) return syntax("EOF while parsing a string");
    advance();
    switch (c) {
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'u': break;
      default: --pos_; return syntax("invalid escape");
    }
    auto unit = hex4();
    if (!unit) return std::unexpected(unit.error());
    char32_t cp = *unit;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (s_.substr(pos_, 2) != "\\u") return syntax("lone leading surrogate in hex escape");
      pos_ += 2;
      auto low = hex4();
      if (!low) return std::unexpected(low.error());
      if (*low < 0xDC00 || *low > 0xDFFF) return syntax("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    strings::append_utf8(out, cp);
    return {};
  }

  Got<char32_t> hex4() {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int c = peek();
      if (c == kEnd) return syntax("EOF while parsing a string");
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return syntax("invalid escape");
      v = v * 16 + static_cast<char32_t>(d);
      advance();
    }
    return v;
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t last_end_ = 0;  // just past the value (or string) read last
};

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
  if (text.peek() != '{') return text.at_end() ? text.syntax("EOF while parsing a value") : text.syntax("expected value");
  text.advance();
  text.skip_space();
  if (text.peek() != '"') return text.at_end() ? text.syntax("EOF while parsing an object") : text.syntax("key must be a string");
  auto name = text.string();
  if (!name) return std::unexpected(name.error());
  text.skip_space();
  if (text.peek() != ':') return text.at_end() ? text.syntax("EOF while parsing an object") : text.syntax("expected `:`");
  text.advance();
  auto content = text.value(2);
  if (!content) return std::unexpected(content.error());
  auto made = of(*name, &*content);
  if (!made) return text.about_last_value(std::move(made.error()));
  text.skip_space();
  if (text.peek() != '}') return text.at_end() ? text.syntax("EOF while parsing an object") : text.syntax("expected `}`");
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
    if constexpr (nullable) field = std::move(*r);
    else field = std::move(**r);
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
  if (w.translate_target_language) j["translateTargetLanguage"] = Json(domain::language_to_json(*w.translate_target_language));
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
