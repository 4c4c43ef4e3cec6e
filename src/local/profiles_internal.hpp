// The profile table's pieces that only the area itself and its tests use: retired profiles and the file checks.
#pragma once

#include "local/local.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nuvek::local {

namespace fs = std::filesystem;

// Ids of earlier profiles, still found as a saved choice and as folders of older installs.
inline constexpr std::array<std::string_view, 4> RETIRED_PROFILE_IDS = {
    "parakeet-tdt-0.6b-v3-quality", "parakeet-tdt-0.6b-v3-fast", "parakeet-tdt-0.6b-v3",
    "parakeet-tdt-0.6b-v3-onnx30s"};

using stt::is_parakeet_model_id;
// Retired ids become the current one; everything else (absent, empty, unknown) is returned unchanged.
std::optional<std::string> migrate_speech_model_id(const std::optional<std::string>& id);
// True when any entry (folder, file or link) named after a retired id lies directly in `root`.
bool retired_install_present(const fs::path& root);
// Every descriptor file is there as a regular file (links and folders do not count). Sizes are not checked.
bool profile_files_present(const fs::path& profile_dir, const ProfileDescriptor& descriptor);

}  // namespace nuvek::local
