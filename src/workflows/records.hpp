// A workflow as the store keeps it (`Workflow`, a compact JSON body) and as the front-end exchanges it
// (`WorkflowPayload`), the tolerant reader of stored bodies, the conversions and the check before every save.
#pragma once

#include "boundary/declare.hpp"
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
  // The content of the `Shipped` variant on the wire.
  struct Shipped {
    std::string seed_id;
  };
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

// A workflow's fields, declared once for its two forms, which differ only in the width of the server's tone prompt
// version: the domain record (`Workflow`) keeps 64 bits, the command form (`WorkflowPayload`) 32, because the
// type-binding exporter refuses 64-bit integers.
template <class PromptVersion>
struct WorkflowRecord {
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
  std::optional<PromptVersion> cached_prompt_version;
  std::optional<double> added_from_catalog_at;
  bool operator==(const WorkflowRecord&) const = default;

  // The same workflow in the other form, with the prompt version given.
  template <class Other>
  WorkflowRecord<Other> with_prompt_version(std::optional<Other> version) const {
    return {id,
            kind,
            display_name,
            icon_system_name,
            source_language,
            stt_model,
            tone_style_id,
            tone_model,
            translate_model,
            translate_target_language,
            behavior_flags,
            version,
            added_from_catalog_at};
  }
};

using Workflow = WorkflowRecord<int64_t>;
using WorkflowPayload = WorkflowRecord<int32_t>;

// ---- The boundary's declarations: the command form's writer, reader and catalogue entries ----

inline auto declaration(boundary::Tag<WorkflowKind::Shipped>) {
  return boundary::variant_fields(boundary::fields(boundary::field(&WorkflowKind::Shipped::seed_id, "seed_id")));
}
inline auto declaration(boundary::Tag<WorkflowKind>) {
  using boundary::VariantCase;
  return boundary::enumeration<WorkflowKind>(
      "WorkflowKind", "nuvek_core::workflows::domain",
      {VariantCase<WorkflowKind>{"UserDefined"},
       boundary::struct_case<WorkflowKind, WorkflowKind::Shipped>(
           "Shipped", "", [](const WorkflowKind& k) { return WorkflowKind::Shipped{k.shipped_seed_id.value_or("")}; },
           [](WorkflowKind::Shipped s) { return WorkflowKind::shipped(std::move(s.seed_id)); })},
      {.documentation = " Wire form in commands and in the stored workflow body: an externally tagged enum.\n"
                        " `UserDefined` serializes as the bare string `\"UserDefined\"`; the `Shipped`\n"
                        " struct variant serializes as `{\"Shipped\": {\"seed_id\": \"<id>\"}}`.",
       .index_of = [](const WorkflowKind& k) -> size_t { return k.is_shipped() ? 1 : 0; },
       .unit_value = [](size_t) { return WorkflowKind::user_defined(); }});
}

inline auto declaration(boundary::Tag<ModelRef::Explicit>) {
  return boundary::variant_fields(boundary::fields(boundary::field(&ModelRef::Explicit::provider, "provider"),
                                                   boundary::field(&ModelRef::Explicit::model_id, "model_id")));
}
inline auto declaration(boundary::Tag<ModelRef>) {
  using boundary::VariantCase;
  return boundary::enumeration<ModelRef>(
      "ModelRef", "nuvek_core::workflows::domain",
      {VariantCase<ModelRef>{"UseDefault"},
       boundary::struct_case<ModelRef, ModelRef::Explicit>(
           "Explicit", "", [](const ModelRef& m) { return m.explicit_model.value_or(ModelRef::Explicit{}); },
           [](ModelRef::Explicit e) { return ModelRef{std::move(e)}; })},
      {.documentation = " Wire form in commands and in the stored workflow body: an externally tagged enum.\n"
                        " `UseDefault` serializes as the bare string `\"UseDefault\"`; the `Explicit`\n"
                        " struct variant serializes as\n"
                        " `{\"Explicit\": {\"provider\": <ProviderId>, \"model_id\": \"<id>\"}}`.",
       .index_of = [](const ModelRef& m) -> size_t { return m.is_default() ? 0 : 1; },
       .unit_value = [](size_t) { return ModelRef::use_default(); }});
}

inline auto declaration(boundary::Tag<BehaviorFlags>) {
  return boundary::record("BehaviorFlags", "nuvek_core::workflows::domain",
                          boundary::fields(boundary::field(&BehaviorFlags::use_dictionary, "use_dictionary"),
                                           boundary::field(&BehaviorFlags::realtime, "realtime")),
                          {.rule = boundary::RenameRule::CamelCase});
}

inline auto declaration(boundary::Tag<WorkflowPayload>) {
  using P = WorkflowPayload;
  using boundary::field;
  return boundary::record(
      "WorkflowPayload", "nuvek_core::ipc::workflows",
      boundary::fields(
          field(&P::id, "id"), field(&P::kind, "kind"), field(&P::display_name, "display_name"),
          field(&P::icon_system_name, "icon_system_name"), field(&P::source_language, "source_language"),
          field(&P::stt_model, "stt_model"), field(&P::tone_style_id, "tone_style_id"),
          field(&P::tone_model, "tone_model"), field(&P::translate_model, "translate_model"),
          field(&P::translate_target_language, "translate_target_language"),
          field(&P::behavior_flags, "behavior_flags"),
          field(&P::cached_prompt_version, "cached_prompt_version",
                " Server tone prompt version: signed 32-bit here for the frontend; the domain record keeps 64 bits."),
          field(&P::added_from_catalog_at, "added_from_catalog_at")),
      {.documentation = " Front-end-safe mirror of `Workflow`.\n"
                        "\n"
                        " Identical to `Workflow` except that `cached_prompt_version` is an `Option<i32>`\n"
                        " instead of an `Option<i64>`, because the type-binding exporter refuses 64-bit integers.\n"
                        " See module-level doc for rationale.",
       .rule = boundary::RenameRule::CamelCase});
}

// The command form's keys in field order ("id" … "addedFromCatalogAt" to 0..12); any other key gives 13, a member
// that is skipped.
inline size_t workflow_payload_field(std::string_view key) {
  return boundary::Codec<WorkflowPayload>::field_index(key);
}
// "UseDefault", "Explicit" to 0..1; "UserDefined", "Shipped" to 0..1; else the unknown-variant message.
inline std::expected<size_t, std::string> model_ref_variant(std::string_view name) {
  return boundary::Codec<ModelRef>::variant_index(name);
}
inline std::expected<size_t, std::string> workflow_kind_variant(std::string_view name) {
  return boundary::Codec<WorkflowKind>::variant_index(name);
}

// The stored body: compact, members in field order, absent optional members left out.
// Fails only on text that is not valid UTF-8 (the writer's message).
std::expected<std::string, std::string> serialize_workflow_body(const Workflow& workflow);
// Reads bodies of every earlier version; the error is the reader's message ("missing field `id`", …).
std::expected<Workflow, std::string> deserialize_workflow_body(std::string_view body);

// The command form, by the declaration: all thirteen members, absent ones as null.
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

}  // namespace nuvek::workflows
