// The speech-model profiles file of the command bridges (NUVEK_MODEL_PROFILES), read whole and checked as
// start-up reads it. Every id and file name of a table it accepts becomes a folder or file name under the models
// folder, so none may lead out of it; a total left out is the files' sizes added up.
#include "app/bridge.hpp"
#include "fuzz_support.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace {

// `name` joined to a folder names an entry directly inside that folder, on this system and on Windows.
bool stays_inside(const std::filesystem::path& folder, const std::string& name) {
  if (name.find('\\') != std::string::npos) return false;
  auto joined = (folder / name).lexically_normal();
  return joined.parent_path() == folder && joined.filename() == name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvek;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto table = app::parse_profile_table(text);
  if (!table) return 0;
  const std::filesystem::path models("/models");
  const auto json = nlohmann::json::parse(text, nullptr, false);
  NUVEK_FUZZ_CHECK(json.is_array() && json.size() == table->profiles.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const auto& profile = table->profiles[i];
    NUVEK_FUZZ_CHECK(stays_inside(models, profile.id));
    NUVEK_FUZZ_CHECK(!profile.files.empty());
    unsigned __int128 sum = 0;
    for (const auto& file : profile.files) {
      NUVEK_FUZZ_CHECK(stays_inside(models / profile.id, file.name));
      sum += file.size;
    }
    if (!json[i].contains("total_bytes")) NUVEK_FUZZ_CHECK(sum == profile.total_bytes);
  }
  return 0;
}
