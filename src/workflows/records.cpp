#include "workflows/records.hpp"

#include "strings/white_space.hpp"

#include <algorithm>
#include <limits>

namespace nuvek::workflows {

using Json = nlohmann::ordered_json;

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
  return w.with_prompt_version(version);
}

Workflow payload_to_workflow(const WorkflowPayload& p) {
  std::optional<int64_t> version;
  if (p.cached_prompt_version) version = *p.cached_prompt_version;
  return p.with_prompt_version(version);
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
  if (strings::is_blank(w.display_name)) return std::unexpected(WorkflowValidationError{K::BlankName, {}});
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
    if (model && model->explicit_model && strings::is_blank(model->explicit_model->model_id))
      return std::unexpected(WorkflowValidationError{K::MissingModelId, role});
  }
  return {};
}

}  // namespace nuvek::workflows
