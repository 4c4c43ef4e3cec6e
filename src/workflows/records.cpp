#include "workflows/records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <vector>

namespace nuvek::workflows {

using Json = nlohmann::ordered_json;

namespace {

// ---- Unicode white space -----------------------------------------------------------------------------------

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `i`; gives its length (1 for a byte that does not start a valid sequence).
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont >> 6) != 0x2) {
      len = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  len = n;
  return c;
}

// ---- reader messages ---------------------------------------------------------------------------------------

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
template <class T>
using Read = std::expected<T, std::string>;

Read<std::string> read_text(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Read<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Read<int64_t> read_i64(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::unexpected("invalid value: " + describe(v) + ", expected i64");
    return static_cast<int64_t>(u);
  }
  return std::unexpected(invalid_type(v, "i64"));
}

Read<double> read_f64(const Json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

// The single member of an externally tagged variant; a text is a variant without data.
struct Tagged {
  std::string name;
  const Json* data = nullptr;  // null for a bare text
};

Read<Tagged> read_tag(const Json& v, std::string_view expected) {
  if (v.is_string()) return Tagged{v.get<std::string>(), nullptr};
  if (v.is_object()) {
    if (v.size() != 1)
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected map with a single key");
    return Tagged{v.begin().key(), &v.begin().value()};
  }
  return std::unexpected(invalid_type(v, expected));
}

Read<const Json*> object_of(const Json& v, std::string_view expected) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, expected));
  return &v;
}

// An enumeration read from a parsed value names its expected thing "string or map".
constexpr std::string_view kEnumExpected = "string or map";

Read<WorkflowKind> read_kind(const Json& v) {
  auto tag = read_tag(v, kEnumExpected);
  if (!tag) return std::unexpected(tag.error());
  // The names are matched by the command form's matcher: the same names, order and message.
  auto index = workflow_kind_variant(tag->name);
  if (!index) return std::unexpected(std::move(index.error()));
  if (*index == 0) {
    if (tag->data && !tag->data->is_null()) return std::unexpected(invalid_type(*tag->data, "unit variant"));
    return WorkflowKind::user_defined();
  }
  {
    if (!tag->data) return std::unexpected(std::string("invalid type: unit variant, expected struct variant"));
    auto obj = object_of(*tag->data, "struct variant WorkflowKind::Shipped");
    if (!obj) return std::unexpected(obj.error());
    auto it = (*obj)->find("seed_id");
    if (it == (*obj)->end()) return std::unexpected(missing_field("seed_id"));
    auto seed = read_text(*it);
    if (!seed) return std::unexpected(seed.error());
    return WorkflowKind::shipped(std::move(*seed));
  }
}

Read<ModelRef> read_model_ref(const Json& v) {
  auto tag = read_tag(v, kEnumExpected);
  if (!tag) return std::unexpected(tag.error());
  auto index = model_ref_variant(tag->name);
  if (!index) return std::unexpected(std::move(index.error()));
  if (*index == 0) {
    if (tag->data && !tag->data->is_null()) return std::unexpected(invalid_type(*tag->data, "unit variant"));
    return ModelRef::use_default();
  }
  {
    if (!tag->data) return std::unexpected(std::string("invalid type: unit variant, expected struct variant"));
    auto obj = object_of(*tag->data, "struct variant ModelRef::Explicit");
    if (!obj) return std::unexpected(obj.error());
    auto p = (*obj)->find("provider");
    if (p == (*obj)->end()) return std::unexpected(missing_field("provider"));
    auto provider = domain::provider_from_json(nlohmann::json(*p));
    if (!provider) return std::unexpected(provider.error());
    auto m = (*obj)->find("model_id");
    if (m == (*obj)->end()) return std::unexpected(missing_field("model_id"));
    auto model = read_text(*m);
    if (!model) return std::unexpected(model.error());
    return ModelRef::of(std::move(*provider), std::move(*model));
  }
}

// An object with both booleans (other members ignored), or an array of the two in field order.
Read<BehaviorFlags> read_flags(const Json& v) {
  constexpr std::string_view kExpected = "struct BehaviorFlags";
  BehaviorFlags flags;
  bool BehaviorFlags::*const fields[] = {&BehaviorFlags::use_dictionary, &BehaviorFlags::realtime};
  if (v.is_array()) {
    if (v.size() < 2)
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " + std::string(kExpected) +
                             " with 2 elements");
    if (v.size() > 2) return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    for (size_t i = 0; i < 2; ++i) {
      auto b = read_bool(v[i]);
      if (!b) return std::unexpected(b.error());
      flags.*fields[i] = *b;
    }
    return flags;
  }
  auto obj = object_of(v, kExpected);
  if (!obj) return std::unexpected(obj.error());
  const char* names[] = {"useDictionary", "realtime"};
  for (size_t i = 0; i < 2; ++i) {
    auto it = (*obj)->find(names[i]);
    if (it == (*obj)->end()) return std::unexpected(missing_field(names[i]));
    auto b = read_bool(*it);
    if (!b) return std::unexpected(b.error());
    flags.*fields[i] = *b;
  }
  return flags;
}

Read<domain::Language> read_language(const Json& v) { return domain::language_from_json(nlohmann::json(v)); }

// Reads the members both forms share one at a time, in document order, into `out`; `stored` selects the
// stored body's leniency (a missing or null speech model is the default). A member given again is read again and
// replaces the earlier value.
template <class Out>
class MemberReader {
 public:
  explicit MemberReader(bool stored) : stored_(stored) {}

  std::optional<std::string> read(const std::string& key, const Json& val) {
    std::optional<std::string> err;
    auto take = [&](auto result, auto& field) {
      if (!result) err = result.error();
      else field = std::move(*result);
    };
    auto take_opt = [&](auto reader, auto& field) {
      if (val.is_null()) field.reset();
      else take(reader(val), field);
    };
    if (key == "id") take(read_text(val), out_.id);
    else if (key == "kind") take(read_kind(val), out_.kind);
    else if (key == "displayName") take(read_text(val), out_.display_name);
    else if (key == "iconSystemName") take(read_text(val), out_.icon_system_name);
    else if (key == "sourceLanguage") take(read_language(val), out_.source_language);
    else if (key == "sttModel") {
      if (!(stored_ && val.is_null())) take(read_model_ref(val), out_.stt_model);
    } else if (key == "toneStyleId") take_opt(read_text, out_.tone_style_id);
    else if (key == "toneModel") take_opt(read_model_ref, out_.tone_model);
    else if (key == "translateModel") take_opt(read_model_ref, out_.translate_model);
    else if (key == "translateTargetLanguage") take_opt(read_language, out_.translate_target_language);
    else if (key == "behaviorFlags") take(read_flags(val), out_.behavior_flags);
    else if (key == "cachedPromptVersion") {
      if (val.is_null()) out_.cached_prompt_version.reset();
      else {
        auto r = read_i64(val);
        if (!r) err = r.error();
        else if constexpr (std::is_same_v<decltype(out_.cached_prompt_version), std::optional<int32_t>>) {
          if (*r < std::numeric_limits<int32_t>::min() || *r > std::numeric_limits<int32_t>::max())
            err = "invalid value: " + describe(val) + ", expected i32";
          else out_.cached_prompt_version = static_cast<int32_t>(*r);
        } else {
          out_.cached_prompt_version = *r;
        }
      }
    } else if (key == "addedFromCatalogAt") take_opt(read_f64, out_.added_from_catalog_at);
    else return std::nullopt;  // legacy members ("formatModel", "formatPromptOverride") and unknown ones are dropped
    if (!err) seen_.insert(key);
    return err;
  }

  Read<Out> finish() {
    std::vector<std::string_view> required = {"id", "kind", "displayName", "iconSystemName", "sourceLanguage"};
    if (!stored_) required.push_back("sttModel");
    required.push_back("behaviorFlags");
    for (auto name : required)
      if (!seen_.contains(std::string(name))) return std::unexpected(missing_field(name));
    return std::move(out_);
  }

 private:
  bool stored_;
  Out out_;
  std::set<std::string> seen_;
};

Json kind_to_json(const WorkflowKind& kind) { return boundary::write(kind); }

Json flags_to_json(const BehaviorFlags& f) { return boundary::write(f); }

Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t len = 1;
    if (!is_unicode_space(decode_at(text, start, len))) break;
    start += len;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(text[p]) >> 6) == 0x2) --p;
    size_t len = 1;
    char32_t c = decode_at(text, p, len);
    if (p + len != end || !is_unicode_space(c)) break;
    end = p;
  }
  return text.substr(start, end - start);
}

Json model_ref_to_json(const ModelRef& model) { return boundary::write(model); }

std::expected<std::string, std::string> serialize_workflow_body(const Workflow& w) {
  Json j = Json::object();
  j["id"] = w.id;
  j["kind"] = kind_to_json(w.kind);
  j["displayName"] = w.display_name;
  j["iconSystemName"] = w.icon_system_name;
  j["sourceLanguage"] = Json(domain::language_to_json(w.source_language));
  j["sttModel"] = model_ref_to_json(w.stt_model);
  if (w.tone_style_id) j["toneStyleId"] = *w.tone_style_id;
  if (w.tone_model) j["toneModel"] = model_ref_to_json(*w.tone_model);
  if (w.translate_model) j["translateModel"] = model_ref_to_json(*w.translate_model);
  if (w.translate_target_language) j["translateTargetLanguage"] = Json(domain::language_to_json(*w.translate_target_language));
  j["behaviorFlags"] = flags_to_json(w.behavior_flags);
  if (w.cached_prompt_version) j["cachedPromptVersion"] = *w.cached_prompt_version;
  if (w.added_from_catalog_at) j["addedFromCatalogAt"] = number_or_null(*w.added_from_catalog_at);
  try {
    return j.dump();
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<Workflow, std::string> deserialize_workflow_body(std::string_view body) {
  // Each member is read as soon as its value is complete, so a member given twice is read twice and the later
  // copy replaces the earlier one, whatever it holds inside; the first member that does not read ends the read.
  MemberReader<Workflow> reader(true);
  bool root_is_object = false;
  std::string key;
  std::optional<std::string> member_error;
  auto member = [&](const Json& value) {
    if (root_is_object && !member_error) member_error = reader.read(key, value);
  };
  Json::parser_callback_t on_event = [&](int depth, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    if (depth == 0 && event == E::object_start) root_is_object = true;
    if (depth != 1) return true;
    switch (event) {
      case E::key: key = parsed.get<std::string>(); break;
      case E::value:
      case E::object_end:
      case E::array_end: member(parsed); break;
      default: break;
    }
    return true;
  };
  Json value;
  std::optional<std::string> syntax_error;
  try {
    value = Json::parse(body.begin(), body.end(), on_event);
  } catch (const Json::exception& e) {
    syntax_error = e.what();
  }
  // A member that failed came before whatever stopped the parser.
  if (member_error) return std::unexpected(*member_error);
  if (syntax_error) return std::unexpected(*syntax_error);
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a Workflow object"));
  return reader.finish();
}

Json payload_to_json(const WorkflowPayload& p) { return boundary::write(p); }

std::expected<WorkflowPayload, std::string> payload_from_json(const Json& value) {
  return boundary::read<WorkflowPayload>(value);
}

WorkflowPayload workflow_to_payload(const Workflow& w) {
  std::optional<int32_t> version;
  if (w.cached_prompt_version) {
    version = static_cast<int32_t>(std::clamp<int64_t>(*w.cached_prompt_version, std::numeric_limits<int32_t>::min(),
                                                       std::numeric_limits<int32_t>::max()));
  }
  return WorkflowPayload{w.id, w.kind, w.display_name, w.icon_system_name, w.source_language, w.stt_model,
                         w.tone_style_id, w.tone_model, w.translate_model, w.translate_target_language,
                         w.behavior_flags, version, w.added_from_catalog_at};
}

Workflow payload_to_workflow(const WorkflowPayload& p) {
  std::optional<int64_t> version;
  if (p.cached_prompt_version) version = *p.cached_prompt_version;
  return Workflow{p.id, p.kind, p.display_name, p.icon_system_name, p.source_language, p.stt_model,
                  p.tone_style_id, p.tone_model, p.translate_model, p.translate_target_language,
                  p.behavior_flags, version, p.added_from_catalog_at};
}

std::string WorkflowValidationError::message() const {
  switch (kind) {
    case Kind::BlankName: return "workflow name cannot be empty";
    case Kind::ToneWithoutModel: return "tone role requires a prompt";
    case Kind::TranslateWithoutTarget: return "translate stage requires a target language";
    case Kind::MissingModelId:
      return "model id is required when an explicit provider is selected (role: " + role + ")";
  }
  return {};
}

std::expected<void, WorkflowValidationError> validate_workflow_models(const Workflow& w) {
  using K = WorkflowValidationError::Kind;
  if (trim_unicode_space(w.display_name).empty()) return std::unexpected(WorkflowValidationError{K::BlankName, {}});
  if (w.tone_style_id && *w.tone_style_id != "none" && !w.tone_model)
    return std::unexpected(WorkflowValidationError{K::ToneWithoutModel, {}});
  if (w.translate_model && !w.translate_target_language)
    return std::unexpected(WorkflowValidationError{K::TranslateWithoutTarget, {}});
  const std::pair<const ModelRef*, const char*> roles[] = {
      {&w.stt_model, "stt"},
      {w.tone_model ? &*w.tone_model : nullptr, "tone"},
      {w.translate_model ? &*w.translate_model : nullptr, "translate"},
  };
  for (auto [model, role] : roles) {
    if (model && model->explicit_model && trim_unicode_space(model->explicit_model->model_id).empty())
      return std::unexpected(WorkflowValidationError{K::MissingModelId, role});
  }
  return {};
}

}  // namespace nuvek::workflows
