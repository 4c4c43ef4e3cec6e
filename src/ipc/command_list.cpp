/*
 * Holds a fixed table that describes the application's commands as data: name, sync or async kind,
 * parameters, result and, for some, documentation text. Nothing here runs a command. The
 * documentation constants are defined first and named in the last column of the table's rows, and
 * command_list() hands the whole table out as a read-only view. Parameters and results are written
 * in a small text notation rather than as C++ types, so the compiler does not check them against
 * the commands; a change to a command's signature has to be carried over by hand.
 */
#include "ipc/command_list.hpp"

#include <array>

namespace nuvek::ipc {
namespace {

// One-letter names keep the table's second column narrow; they are visible in this file only,
// thanks to the unnamed namespace.
constexpr CommandKind S = CommandKind::Sync;
constexpr CommandKind A = CommandKind::Async;

// The documentation declared on a command: lines joined by a line feed, each non-empty one beginning with a
// blank, an empty line between paragraphs.
constexpr std::string_view kTranscriptionsDeleteOlderThanDaysDoc =
    " Returns the number of rows actually deleted, so the UI can surface\n"
    " \"12 transcriptions removed\" feedback.";
// The typed rejection named here is also spelled out in the hotkey_set row, whose result ends in
// "with error ForbiddenReason". The other rows name no error type, so this text and that row
// should change together.
constexpr std::string_view kHotkeySetDoc =
    " Validate + persist + apply. Returns the optional non-blocking warning on\n"
    " success; the typed `ForbiddenReason` on rejection.";
// A one-line text still begins with the blank and carries no line feed at its end. The backticks
// are part of the text.
constexpr std::string_view kWorkflowsListDoc = " Return all non-deleted workflows ordered by `updated_at DESC`.";
// The bare "\n" between the paragraphs is the empty line and has no leading blank. Adjacent
// literals are joined without a separator, so a forgotten "\n" would silently run two lines
// together.
constexpr std::string_view kWorkflowsSaveDoc =
    " Upsert a workflow (create or update). Returns the saved workflow.\n"
    "\n"
    " Validates the payload at the IPC boundary before handing it to the store.\n"
    " The store ALSO validates (final, authoritative check); the IPC-layer call\n"
    " is belt-and-braces — if a future refactor removes the store-level check\n"
    " malformed payloads are still rejected here, at the command layer.";
constexpr std::string_view kWorkflowsDeleteDoc =
    " Soft-delete a workflow by id.\n"
    "\n"
    " Shipped (built-in) workflows are routed through `mark_shipped_deleted`\n"
    " so a tombstone entry is recorded in Settings. Without the tombstone,\n"
    " `seed_essentials_if_fresh` on the next launch would resurrect the\n"
    " workflow as a zombie. User-defined workflows take the plain `delete`\n"
    " path because they were never on the seed list.";
// The failure named here is why the row says "result of unit": success carries no value, but the
// caller still has to learn that the id was not usable.
constexpr std::string_view kWorkflowsSetActiveDoc =
    " Set the active workflow by id. Fails if the id does not exist or is deleted.";
// `None` matches "result of optional text" in the row: having no active workflow is a success that
// holds nothing, distinct from an error.
constexpr std::string_view kWorkflowsGetActiveDoc = " Return the active workflow id, or `None` if none is set.";
// This text argues for the command being async, and its row carries A accordingly. Changing the
// kind in the row would make the text untrue, so treat the two as one edit.
constexpr std::string_view kModelsCatalogDoc =
    " Async so that the whole body can be handed to the blocking pool: everything\n"
    " it does blocks (five Credential Manager reads, a SQLite query, a store read\n"
    " and, at worst, a SHA-256 pass over 2.4 GB). As a sync command it would run\n"
    " on the main thread; run inline in an async command it would hold a worker\n"
    " of the async runtime. So the work moves to the blocking pool, and the async\n"
    " body only awaits it.";
// The answer is described as a property of the build, which fits the plain "boolean" in the row:
// there is no failure to report.
constexpr std::string_view kSpeechLocalSttAvailableDoc =
    " Whether this build was compiled with the `local-stt` feature (on-device\n"
    " Parakeet). `false` in the AVX2-less stub build, where the UI hides local STT.";
// The row is S although a download takes long, because the call is described as only starting it.
// Its "result of unit" therefore cannot tell how the download ended; that is left to the progress
// event.
constexpr std::string_view kSpeechDownloadDoc =
    " Fire-and-forget download (progress via `ModelDownloadProgressEvent`).";
// The order is the point of this text: unload first, then delete, because Windows generally
// refuses to remove a file that a process still holds open.
constexpr std::string_view kSpeechDeleteDoc =
    " Unload a profile before deleting it so Windows releases ONNX file handles.";
// Falling back to defaults is why the row returns "TranslateSettings" directly, without "result
// of": a failed read is not visible to the caller.
constexpr std::string_view kTranslateSettingsGetDoc =
    " Read translate settings from the store. Falls back to defaults when keys\n"
    " are absent or the read fails — never blocks dictation.";
// Unlike the matching read, this command does report failure, hence "result of unit". An error
// here does not mean that the change event was withheld.
constexpr std::string_view kTranslateSettingsSetDoc =
    " Persist translate settings and emit `translate_settings_changed` so the\n"
    " tray and UI hook stay in sync. Any individual store failure is returned\n"
    " as Err but does NOT suppress the event — the in-memory read is sufficient\n"
    " for the current session even if the disk write failed.";
// Absent or unreadable means `false` here, the opposite of the VAD read below, which falls back to
// `true`. Keep that difference in mind when copying one text for the other.
constexpr std::string_view kDuckAudioGetDoc =
    " Read the duck-audio setting. Returns `false` when the key is absent or\n"
    " the read fails — never blocks anything.";
constexpr std::string_view kDuckAudioSetDoc =
    " Persist the duck-audio setting. Errors are logged but not fatal — the\n"
    " in-memory setting still takes effect for the current session.";
constexpr std::string_view kVadGetDoc =
    " Read the VAD-enabled setting. Returns `true` (default-on) when the key is\n"
    " absent or the read fails — fail-open means VAD stays active.";
constexpr std::string_view kVadSetDoc =
    " Persist the VAD-enabled setting. Errors are logged; the setting still\n"
    " takes effect in the current session via the in-memory settings handle.";
// The escaped quotes reach the reader as ordinary ones: `installMode: "passive"`.
constexpr std::string_view kUpdaterInstallDoc =
    " Install the previously downloaded update. On Windows the installer\n"
    " (msiexec / NSIS, `installMode: \"passive\"`) takes over and the app exits;\n"
    " there is nothing to do afterwards.";

// An empty third column means no parameters; otherwise they are "name:type" pairs separated by a
// comma and a blank. Type words nest from left to right: "result of list of text" may fail, and on
// success holds a list of texts. A row without documentation leaves out the fifth value. The size
// is written by hand and must follow the rows: one row too many does not compile, but one too few
// can compile and leave a blank entry at the end of what command_list() returns.
constexpr std::array<CommandListEntry, 92> kCommands = {{
    {"greet", S, "name:text", "GreetResponse"},
    {"audio_list_devices", S, "", "result of list of InputDeviceInfo"},
    {"engine_state", S, "", "EngineState"},
    {"engine_start", A, "", "result of unit"},
    {"engine_stop", A, "", "result of unit"},
    {"auth_current", S, "", "AuthSnapshot"},
    {"auth_sign_in_google", A, "", "result of AuthSnapshot"},
    {"auth_sign_in_apple", A, "", "result of AuthSnapshot"},
    {"auth_sign_out", A, "", "result of unit"},
    {"auth_sign_in_email", A, "email:text, password:text", "result of AuthSnapshot"},
    {"auth_resend_verification", A, "email:text", "result of unit"},
    {"auto_submit_get", S, "", "text"},
    {"auto_submit_set", S, "value:text", "result of unit"},
    {"autostart_get", S, "", "result of boolean"},
    {"autostart_set", S, "enabled:boolean", "result of unit"},
    {"clipboard_restore_get", S, "", "boolean"},
    {"clipboard_restore_set", S, "value:boolean", "result of unit"},
    {"paste_method_get", S, "", "text"},
    {"paste_method_set", S, "value:text", "result of unit"},
    {"filler_cleanup_get", S, "", "boolean"},
    {"filler_cleanup_set", S, "value:boolean", "result of unit"},
    {"fuzzy_dictionary_get", S, "", "boolean"},
    {"fuzzy_dictionary_set", S, "value:boolean", "result of unit"},
    {"fuzzy_threshold_get", S, "", "f64"},
    {"fuzzy_threshold_set", S, "value:f64", "result of unit"},
    {"trailing_space_get", S, "", "boolean"},
    {"trailing_space_set", S, "value:boolean", "result of unit"},
    {"creator_mode_get", S, "", "boolean"},
    {"creator_mode_set", S, "value:boolean", "result of unit"},
    {"creator_signature_get", S, "", "text"},
    {"creator_signature_set", S, "value:text", "result of unit"},
    {"dictionary_list", S, "", "result of list of DictionaryEntryDto"},
    {"dictionary_add", A, "text:text, replacement:optional text", "result of DictionaryEntryDto"},
    {"dictionary_edit", A, "id:text, text:text, replacement:optional text", "result of unit"},
    {"dictionary_delete", A, "id:text", "result of unit"},
    {"snippets_list", S, "", "result of list of SnippetDto"},
    {"snippets_add", A, "name:text, content:text, local_only:boolean", "result of SnippetDto"},
    {"snippets_edit", A, "id:text, name:text, content:text, local_only:boolean", "result of unit"},
    {"snippets_delete", A, "id:text, local_only:boolean", "result of unit"},
    {"transcriptions_list", S, "limit:i32", "result of list of TranscriptionDto"},
    {"transcriptions_delete_by_id", S, "id:text", "result of unit"},
    {"transcriptions_delete_older_than_days", S, "days:i32", "result of u32", kTranscriptionsDeleteOlderThanDaysDoc},
    {"stats_fetch", A, "period:text", "result of StatsAggregate"},
    {"stats_fetch_heatmap", A, "months:i32", "result of HeatmapResponse"},
    {"audio_device_get_selected", S, "", "optional text"},
    {"audio_device_set_selected", S, "name:optional text", "result of unit"},
    {"hotkey_get_current", S, "", "HotkeyBinding"},
    {"hotkey_set", S, "binding:HotkeyBinding", "result of optional Warning, with error ForbiddenReason", kHotkeySetDoc},
    {"hotkey_presets", S, "", "list of Preset"},
    {"theme_get", S, "", "text"},
    {"theme_set", S, "value:text", "result of unit"},
    {"language_get", S, "", "optional text"},
    {"language_set", S, "value:text", "result of unit"},
    {"me_fetch", A, "", "result of Me"},
    {"workflows_list", S, "", "result of list of WorkflowPayload", kWorkflowsListDoc},
    {"workflows_save", S, "workflow:WorkflowPayload", "result of WorkflowPayload", kWorkflowsSaveDoc},
    {"workflows_delete", S, "id:text", "result of unit", kWorkflowsDeleteDoc},
    {"workflows_set_active", S, "id:text", "result of unit", kWorkflowsSetActiveDoc},
    {"workflows_get_active", S, "", "result of optional text", kWorkflowsGetActiveDoc},
    {"byok_get_status", S, "provider:ProviderId", "result of BYOKStatus"},
    {"byok_set", S, "provider:ProviderId, key:text", "result of unit"},
    {"byok_delete", S, "provider:ProviderId", "result of unit"},
    {"byok_test", A, "provider:ProviderId, candidate:optional text", "result of BYOKTestResult"},
    {"models_catalog", A, "", "result of ModelCatalog", kModelsCatalogDoc},
    {"custom_endpoints_list", S, "", "list of CustomEndpointDto"},
    {"custom_endpoints_save", S, "url:text, model_id:text, label:optional text, api_key:optional text",
     "result of text"},
    {"custom_endpoints_delete", S, "url:text", "result of unit"},
    {"custom_endpoints_discover", A, "url:text, api_key:optional text", "result of list of text"},
    {"tone_styles_list", S, "", "list of ToneStyleDto"},
    {"tone_styles_save", S, "dto:ToneStyleDto", "result of text"},
    {"tone_styles_delete", S, "id:text", "result of unit"},
    {"speech_local_stt_available", S, "", "boolean", kSpeechLocalSttAvailableDoc},
    {"speech_get_active", S, "", "text"},
    {"speech_models", A, "", "list of SpeechModelDto"},
    {"speech_set_active", A, "model_id:text", "result of unit"},
    {"speech_model_status", A, "model_id:text", "result of SpeechModelStatus"},
    {"speech_download", S, "model_id:text", "result of unit", kSpeechDownloadDoc},
    {"speech_deactivate", A, "model_id:text", "result of unit"},
    {"speech_delete", A, "model_id:text", "result of unit", kSpeechDeleteDoc},
    {"translate_settings_get", S, "", "TranslateSettings", kTranslateSettingsGetDoc},
    {"translate_settings_set", S, "value:TranslateSettings", "result of unit", kTranslateSettingsSetDoc},
    {"duck_audio_get", S, "", "boolean", kDuckAudioGetDoc},
    {"duck_audio_set", S, "enabled:boolean", "result of unit", kDuckAudioSetDoc},
    {"vad_get", S, "", "boolean", kVadGetDoc},
    {"vad_set", S, "enabled:boolean", "result of unit", kVadSetDoc},
    {"last_run_receipt_get", S, "", "optional LastRunReceipt"},
    {"sound_settings_get", S, "", "SoundSettings"},
    {"sound_settings_set", S, "value:SoundSettings", "result of unit"},
    {"overlay_position_get", S, "", "text"},
    {"overlay_position_set", S, "position:text", "result of unit"},
    {"updater_check", A, "", "absent"},
    {"updater_install", A, "", "result of unit", kUpdaterInstallDoc},
}};

}  // namespace

// The span owns nothing. It points at the constexpr table, which has static storage, so callers
// may keep it for the whole run and read it from several threads without locking. The order seen
// is the order of the rows above.
std::span<const CommandListEntry> command_list() { return kCommands; }

}  // namespace nuvek::ipc
