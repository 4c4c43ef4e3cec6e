// A workflow as the store keeps it (`Workflow`, a compact JSON body) and as the front-end exchanges it
// (`WorkflowPayload`), the tolerant reader of stored bodies, the conversions and the check before every save.
#pragma once

#include "domain/language.hpp"
#include "domain/provider.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nuvek::workflows {

// Made (or duplicated) by the user, or seeded from a built-in.
struct WorkflowKind {
  std::optional<std::string> shipped_seed_id;  // none: user-defined

  static WorkflowKind user_defined() { return {}; }
  static WorkflowKind shipped(std::string seed_id) { return {std::move(seed_id)}; }
  bool is_shipped() const { return shipped_seed_id.has_value(); }
  bool operator==(const WorkflowKind&) const = default;
};

// A model choice for one role: the application's default route, or a provider with a model id.
struct ModelRef {
  struct Explicit {
    domain::ProviderId provider;
    std::string model_id;
    bool operator==(const Explicit&) const = default;
  };
  std::optional<Explicit> explicit_model;  // none: use the default

  static ModelRef use_default() { return {}; }
  static ModelRef of(domain::ProviderId provider, std::string model_id) {
    return {Explicit{std::move(provider), std::move(model_id)}};
  }
  bool is_default() const { return !explicit_model.has_value(); }
  bool operator==(const ModelRef&) const = default;
};

struct BehaviorFlags {
  bool use_dictionary = true;
  bool realtime = false;
  bool operator==(const BehaviorFlags&) const = default;
};

// The domain record; `cached_prompt_version` is 64 bits here.
struct Workflow {
  std::string id;
  WorkflowKind kind;
  std::string display_name;
  std::string icon_system_name;
  domain::Language source_language = domain::Language::Auto;
  ModelRef stt_model;
  std::optional<std::string> tone_style_id;
  std::optional<ModelRef> tone_model;
  std::optional<ModelRef> translate_model;
  std::optional<domain::Language> translate_target_language;
  BehaviorFlags behavior_flags;
  std::optional<int64_t> cached_prompt_version;
  std::optional<double> added_from_catalog_at;
  bool operator==(const Workflow&) const = default;
};

// The command form; the same fields, the prompt version narrowed to 32 bits.
struct WorkflowPayload {
  std::string id;
  WorkflowKind kind;
  std::string display_name;
  std::string icon_system_name;
  domain::Language source_language = domain::Language::Auto;
  ModelRef stt_model;
  std::optional<std::string> tone_style_id;
  std::optional<ModelRef> tone_model;
  std::optional<ModelRef> translate_model;
  std::optional<domain::Language> translate_target_language;
  BehaviorFlags behavior_flags;
  std::optional<int32_t> cached_prompt_version;
  std::optional<double> added_from_catalog_at;
  bool operator==(const WorkflowPayload&) const = default;
};

// The stored body: compact, members in field order, absent optional members left out.
// Fails only on text that is not valid UTF-8 (the writer's message).
std::expected<std::string, std::string> serialize_workflow_body(const Workflow& workflow);
// Reads bodies of every earlier version; the error is the reader's message ("missing field `id`", …).
std::expected<Workflow, std::string> deserialize_workflow_body(std::string_view body);

// The command form: all thirteen members, absent ones as null.
nlohmann::ordered_json payload_to_json(const WorkflowPayload& payload);
std::expected<WorkflowPayload, std::string> payload_from_json(const nlohmann::ordered_json& value);

// The JSON forms of the two variants (shared by the body and the command form).
nlohmann::ordered_json model_ref_to_json(const ModelRef& model);

WorkflowPayload workflow_to_payload(const Workflow& workflow);
Workflow payload_to_workflow(const WorkflowPayload& payload);

struct WorkflowValidationError {
  enum class Kind { BlankName, ToneWithoutModel, TranslateWithoutTarget, MissingModelId };
  Kind kind = Kind::BlankName;
  std::string role;  // MissingModelId: "stt", "tone" or "translate"
  std::string message() const;
  bool operator==(const WorkflowValidationError&) const = default;
};

std::expected<void, WorkflowValidationError> validate_workflow_models(const Workflow& workflow);

// Unicode white space trimmed from both ends (for checks only; stored texts keep their blanks).
std::string_view trim_unicode_space(std::string_view text);

}  // namespace nuvek::workflows
