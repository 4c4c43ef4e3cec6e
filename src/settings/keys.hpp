// Every user preference the app keeps in the settings store, each defined once: its key, the JSON type it is
// stored as and the value a reader takes when the key is absent, holds another JSON type or the file cannot be
// read. Every reader and writer names the preference through these definitions and `Settings::get` / `set`, so a
// default changed here is changed for the engine, the commands and the tray alike. The store never writes a
// default: an absent key stays absent in the file until something stores it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nuvek::settings {

// A preference stored as a JSON boolean.
struct FlagKey {
  std::string_view key;
  bool fallback;
};

// A preference stored as a JSON number; any number reads, as a 64-bit float.
struct NumberKey {
  std::string_view key;
  double fallback;
};

// A preference stored as a JSON string, with a default. When `empty_reads_default`, a stored empty text reads as
// the default as well.
struct TextKey {
  std::string_view key;
  std::string_view fallback;
  bool empty_reads_default = false;
};

// A preference stored as a JSON string with no default: absent reads as nothing. When `empty_reads_absent`, a
// stored empty text reads as nothing as well (the empty text is how "no choice" is stored).
struct OptionalTextKey {
  std::string_view key;
  bool empty_reads_absent = false;
};

// A one-time step of an area (a migration, a first seeding), done once the text "true" is stored under its key;
// anything else stored there, or nothing, reads as not done.
struct MarkerKey {
  std::string_view key;
};

// What each kind of preference reads as without a store.
inline bool default_value(const FlagKey& k) { return k.fallback; }
inline double default_value(const NumberKey& k) { return k.fallback; }
inline std::string default_value(const TextKey& k) { return std::string(k.fallback); }
inline std::optional<std::string> default_value(const OptionalTextKey&) { return std::nullopt; }
inline bool default_value(const MarkerKey&) { return false; }

namespace keys {

// The global hotkey: a binding as JSON text or a bare trigger name; absent, the hotkey's own default binding.
inline constexpr OptionalTextKey kHotkey{"settings.hotkey"};

// The dictation pipeline.
inline constexpr FlagKey kVadEnabled{"settings.vadEnabled", true};
inline constexpr FlagKey kTranslateEnabled{"settings.translateEnabled", false};
// A Language wire name, stored as sent; the readers map an unknown one to English.
inline constexpr TextKey kTranslateTargetLanguage{
    .key = "settings.translateTargetLanguage", .fallback = "english", .empty_reads_default = true};
inline constexpr FlagKey kFillerCleanupEnabled{"settings.fillerCleanupEnabled", true};
inline constexpr FlagKey kFuzzyDictionaryEnabled{"settings.fuzzyDictionaryEnabled", true};
// Stored as given; the pipeline clamps it to [0, 1] when it reads it.
inline constexpr NumberKey kFuzzyDictionaryThreshold{"settings.fuzzyDictionaryThreshold", 0.35};
// Stored texts pass unchanged; the pipeline parses them.
inline constexpr TextKey kAutoSubmitKey{"settings.autoSubmitKey", "none"};
inline constexpr TextKey kPasteMethod{"settings.pasteMethod", "auto"};
inline constexpr FlagKey kAppendTrailingSpaceEnabled{"settings.appendTrailingSpaceEnabled", true};
inline constexpr FlagKey kCreatorMode{"settings.creatorMode", false};
// Absent or blank, the built-in signature.
inline constexpr OptionalTextKey kCreatorSignature{"settings.creatorSignature"};
inline constexpr FlagKey kRestorePreviousClipboardEnabled{"settings.restorePreviousClipboardEnabled", true};

// The recording. No device name means the system's default input device.
inline constexpr OptionalTextKey kAudioDeviceName{.key = "settings.audioDeviceName", .empty_reads_absent = true};
inline constexpr FlagKey kDuckAudioEnabled{"settings.duckAudioEnabled", false};
inline constexpr FlagKey kSoundFeedbackEnabled{"settings.soundFeedbackEnabled", false};
inline constexpr TextKey kSoundTheme{"settings.soundTheme", "subtle"};
// Stored and returned as given; clamped only when a sound is played.
inline constexpr NumberKey kSoundVolume{"settings.soundVolume", 0.5};

// The windows. The readers take "top" and "off" as stored and any other position as "bottom", and any theme but
// "system", "light" or "dark" as "system".
inline constexpr TextKey kOverlayPosition{"settings.overlayPosition", "bottom"};
inline constexpr TextKey kTheme{"settings.theme", "system"};
inline constexpr OptionalTextKey kLanguage{.key = "settings.language", .empty_reads_absent = true};

// The chosen on-device model's profile id. The readers count the empty text as none themselves: a reader that
// migrates or clears the choice must see what is stored.
inline constexpr OptionalTextKey kActiveSpeechModelId{"settings.activeSpeechModelId"};
// The active workflow's id; the empty text is how "none" is stored.
inline constexpr OptionalTextKey kActiveWorkflowId{.key = "workflows.active_id", .empty_reads_absent = true};

// What the workflow store keeps besides the workflows: the built-in workflows the user deleted (a JSON array of
// ids; a comma-separated list in earlier versions), and the start-up migrations that have run.
inline constexpr OptionalTextKey kDeletedShippedWorkflows{.key = "workflows.deleted_shipped.v1",
                                                          .empty_reads_absent = true};
inline constexpr MarkerKey kWorkflowsSeedDone{"workflows.seed_done.v1"};
inline constexpr MarkerKey kWorkflowsSlimSeed{"workflows.slim_seed.v2"};
inline constexpr MarkerKey kWorkflowsModelRefresh{"workflows.modelRefresh.v1"};

}  // namespace keys
}  // namespace nuvek::settings
