// The settings file ("nuvek.store.json") as a new handle reads it: whatever the file holds, every getter yields a
// value of its type or nothing, and an unreadable file is reported, not fatal.
#include "fuzz_support.hpp"
#include "settings/settings.hpp"
#include "settings/stored_form_internal.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace {

constexpr std::array<std::string_view, 8> kSettingsStoreKeys = {"app.deviceID",
                                                                "settings.hotkey",
                                                                "settings.translateEnabled",
                                                                "settings.translateTargetLanguage",
                                                                "settings.activeSpeechModelId",
                                                                "nuvek.sync.dictLastEventID",
                                                                "workflows.active_id",
                                                                "settings.vadEnabled"};

void read_every_form(const nuvek::settings::Settings& s, std::string_view key) {
  const auto stored = nuvek::settings::detail::stored(s);
  (void)stored.get_string(key);
  (void)stored.get_bool(key);
  (void)stored.get_f64(key);
  (void)s.get_i64(key);
  auto i = s.read_i64(key);
  // A readable file never reports a read failure, and an unreadable one never yields a value.
  NUVEK_FUZZ_CHECK(i.has_value() == !s.read_error().has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvek;
  const auto& folder = fuzz::scratch_dir();
  fuzz::write_file(folder / settings::kStoreFileName, std::string_view(reinterpret_cast<const char*>(data), size));
  // A handle of its own per input: the shared map goes with the last handle, and the next one reads the file.
  settings::Settings store(folder);
  for (auto key : kSettingsStoreKeys) read_every_form(store, key);
  // The keys the file names, whatever they are.
  auto doc = nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (doc.is_object()) {
    size_t n = 0;
    for (const auto& [key, value] : doc.items()) {
      if (++n > 64) break;
      read_every_form(store, key);
    }
  }
  return 0;
}
