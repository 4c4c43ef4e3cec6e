#include "workflows/records.hpp"

#include <algorithm>
#include <limits>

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
  return WorkflowPayload{w.id,
                         w.kind,
                         w.display_name,
                         w.icon_system_name,
                         w.source_language,
                         w.stt_model,
                         w.tone_style_id,
                         w.tone_model,
                         w.translate_model,
                         w.translate_target_language,
                         w.behavior_flags,
                         version,
                         w.added_from_catalog_at};
}

Workflow payload_to_workflow(const WorkflowPayload& p) {
  std::optional<int64_t> version;
  if (p.cached_prompt_version) version = *p.cached_prompt_version;
  return Workflow{p.id,
                  p.kind,
                  p.display_name,
                  p.icon_system_name,
                  p.source_language,
                  p.stt_model,
                  p.tone_style_id,
                  p.tone_model,
                  p.translate_model,
                  p.translate_target_language,
                  p.behavior_flags,
                  version,
                  p.added_from_catalog_at};
}

std::string WorkflowValidationError::message() const {
  switch (kind) {
    case Kind::BlankName: return "workflow name cannot be empty";
    case Kind::ToneWithoutModel: return "tone role requires a prompt";
    case Kind::TranslateWithoutTarget: return "translate stage requires a target language";
    case Kind::MissingModelId: return "model id is required when an explicit provider is selected (role: " + role + ")";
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
