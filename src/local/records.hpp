// The local speech models' records that cross the command boundary, each declared once next to its owner: the
// download progress event, the models' list and the workflow editor's model catalogue.
#pragma once

#include "boundary/declare.hpp"
#include "domain/provider.hpp"
#include "platform/shell.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::local {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------------------------
// The download progress event

// The payload of "model-download-progress-event". Counts are clamped to 32 bits for the front-end.
struct ModelDownloadProgressEvent {
  static constexpr std::string_view kEventName = "model-download-progress-event";
  static constexpr std::string_view kTypeIdentity = "nuvek_core::domain::model_download::ModelDownloadProgressEvent";

  std::string model_id;
  uint32_t downloaded_bytes = 0;
  uint32_t total_bytes = 0;
  uint8_t percent = 0;  // 0..=100
  std::string phase;    // "downloading" | "verifying" | "done" | "error"
  std::optional<std::string> error;

  platform::Json to_json() const;
  bool operator==(const ModelDownloadProgressEvent&) const = default;
};

inline auto declaration(boundary::Tag<ModelDownloadProgressEvent>) {
  using E = ModelDownloadProgressEvent;
  using boundary::field;
  return boundary::record(
      "ModelDownloadProgressEvent", "nuvek_core::domain::model_download",
      boundary::fields(field(&E::model_id, "model_id"), field(&E::downloaded_bytes, "downloaded_bytes"),
                       field(&E::total_bytes, "total_bytes"), field(&E::percent, "percent", " 0..=100"),
                       field(&E::phase, "phase", " \"downloading\" | \"verifying\" | \"done\" | \"error\""),
                       field(&E::error, "error")));
}

// ---------------------------------------------------------------------------------------------------------------
// What the speech-model commands report

enum class SpeechModelStatus { NotDownloaded, NeedsRepair, Downloaded, Active };
struct SpeechModelDto {
  std::string id;
  uint32_t size_bytes = 0;  // saturated at 4294967295
  SpeechModelStatus status = SpeechModelStatus::NotDownloaded;
  bool upgrade_required = false;
  bool low_memory = false;
  // {"id", "sizeBytes", "status", "upgradeRequired", "lowMemory"} in this order.
  platform::Json to_json() const;
  bool operator==(const SpeechModelDto&) const = default;
};

inline auto declaration(boundary::Tag<SpeechModelStatus>) {
  return boundary::enumeration<SpeechModelStatus>("SpeechModelStatus", "nuvek_core::ipc::speech",
                                                  {{"NotDownloaded"}, {"NeedsRepair"}, {"Downloaded"}, {"Active"}},
                                                  {.rule = boundary::RenameRule::SnakeCase});
}
inline auto declaration(boundary::Tag<SpeechModelDto>) {
  using D = SpeechModelDto;
  using boundary::field;
  return boundary::record(
      "SpeechModelDto", "nuvek_core::ipc::speech",
      boundary::fields(
          field(&D::id, "id"),
          field(&D::size_bytes, "size_bytes",
                " Catalogue sizes stay below 4 GiB; an unsigned 32-bit size keeps the value a plain\n"
                " number in the generated bindings, as the type-binding exporter refuses 64-bit fields."),
          field(&D::status, "status"),
          field(&D::upgrade_required, "upgrade_required",
                " A retired install is on disk and this profile is not usable yet."),
          field(&D::low_memory, "low_memory", " Total physical memory is below the low-memory warning threshold.")),
      {.rule = boundary::RenameRule::CamelCase});
}

// ---------------------------------------------------------------------------------------------------------------
// The model catalogue of the workflow editor

struct ModelCatalogEntry {
  domain::ProviderId provider = domain::ProviderKind::NuvekCloud;  // wire form: assignable into a workflow's model
  std::string display_name;
  std::string model_id;
  std::string meta_key;            // the front-end resolves it as workflows.editor.sttMeta.<key>
  std::vector<std::string> pills;  // "BYOK", "Local", "NEW"
  std::string source;              // "local", "server", "byok" or "custom"
  bool has_key = false;            // needs no key, or one is stored
  bool is_available = false;       // can run right now
  platform::Json to_json() const;
  bool operator==(const ModelCatalogEntry&) const = default;
};

struct ModelCatalog {
  std::vector<ModelCatalogEntry> stt;
  std::vector<ModelCatalogEntry> tone;
  std::vector<ModelCatalogEntry> translate;
  platform::Json to_json() const;
};

inline auto declaration(boundary::Tag<ModelCatalogEntry>) {
  using E = ModelCatalogEntry;
  using boundary::field;
  return boundary::record(
      "ModelCatalogEntry", "nuvek_core::ipc::models",
      boundary::fields(
          field(&E::provider, "provider",
                " Wire-shaped provider \u2014 assignable straight into a workflow `ModelRef`.\n"
                " (The stable_key spelling stays internal: it is a keychain/telemetry key,\n"
                " not something the picker should translate back into an enum.)"),
          field(&E::display_name, "display_name"), field(&E::model_id, "model_id"),
          field(&E::meta_key, "meta_key",
                " i18n key suffix for the one-line qualifier, resolved by the frontend as\n"
                " `workflows.editor.sttMeta.<key>`."),
          field(&E::pills, "pills", " Pill labels that may show, such as \"BYOK\", \"Local\" and \"NEW\"."),
          field(&E::source, "source"),
          field(&E::has_key, "has_key",
                " The provider's key requirement is satisfied: it either needs no key\n"
                " (every Nuvek-routed entry) or the user has one stored. It is NOT \"the\n"
                " user owns a key for this provider\"."),
          field(&E::is_available, "is_available",
                " False when the entry cannot actually run right now \u2014 today only the\n"
                " on-device Parakeet entry, when any of the router's gates is off (no\n"
                " matching active profile, the server kill-switch is on,\n"
                " or an unhealthy profile install).")));
}
inline auto declaration(boundary::Tag<ModelCatalog>) {
  return boundary::record(
      "ModelCatalog", "nuvek_core::ipc::models",
      boundary::fields(boundary::field(&ModelCatalog::stt, "stt"), boundary::field(&ModelCatalog::tone, "tone"),
                       boundary::field(&ModelCatalog::translate, "translate")));
}

}  // namespace nuvek::local
