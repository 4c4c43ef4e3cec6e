// The start-up the command bridges share: nuvek-ipc (JSON lines on standard input) and the test host
// nuvek-devhost (HTTP on 127.0.0.1). Both take the same arguments (`--data-dir DIR`) and read the same knobs;
// beside the desktop program's own, the bridges read some that replace a trust anchor or an action on the
// machine, which the desktop program never reads:
//
//   NUVEK_UPDATE_FEED      the update feed's address (https, or plain http to this machine)
//   NUVEK_UPDATE_PUBKEY    the public key the run's update packages are verified with
//   NUVEK_MODEL_PROFILES   a JSON file of speech-model profiles used instead of the built-in table
//   NUVEK_RECORD_OPENER    a file to which every address handed to the browser is appended instead
//
// A bad value stops start-up with a message that names the variable.
#pragma once

#include "app/app.hpp"
#include "local/local.hpp"
#include "platform/url_opener.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nuvek::app {

struct BridgeKnobs {
  std::optional<std::string> update_feed;
  std::optional<std::string> update_pubkey;
  std::optional<local::ProfileTable> model_profiles;
  std::optional<std::filesystem::path> record_opener;
};

// Reads and checks the bridge-only variables; the error names the variable.
std::expected<BridgeKnobs, std::string> read_bridge_knobs();

// A profile table: a JSON list of {"id", "files": [{"name", "url", "sha256", "size"}], "total_bytes"} records;
// "total_bytes" may be left out (the files' sizes added up). Ids and file names become folder and file names
// under the models folder, so each must be one plain name.
std::expected<local::ProfileTable, std::string> parse_profile_table(std::string_view text);

// The feed address and the key go into the configuration's updater entry, over what the build put there.
void apply_bridge_config(const BridgeKnobs& knobs, platform::AppConfig& config);
// The profile table and the recording opener become the run's services.
void register_bridge_services(const BridgeKnobs& knobs, const platform::AppHandle& app);

// Appends each address it is handed to a file, one line each, instead of opening it.
class RecordingUrlOpener final : public platform::UrlOpener {
 public:
  explicit RecordingUrlOpener(std::filesystem::path file) : file_(std::move(file)) {}
  platform::ShellResult open_url(std::string_view url) override;

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
};

struct BridgeHooks {
  std::string_view program;  // the name in the usage line
  // Called once the application exists, and on the main thread when setup has finished (see RunOptions).
  std::function<void(const platform::AppHandle&)> on_built;
  std::function<void(const platform::AppHandle&)> on_ready;
};

// Parses the arguments, reads the knobs and runs the shared start-up on the data folder (a temporary one, removed
// at the end, when none is given). Returns the event loop's exit code; bad arguments end the process with 2.
int run_bridge(int argc, char** argv, BridgeHooks hooks);

}  // namespace nuvek::app
