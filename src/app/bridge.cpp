#include "app/bridge.hpp"

#include "updater/updater.hpp"

#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace nuvek::app {
namespace {

const char* bridge_env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// One name of a folder or file: no separator, not "." or "..", no control character.
bool plain_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

bool lowercase_sha256(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::expected<local::ProfileFile, std::string> bridge_profile_file(const nlohmann::json& f, const std::string& at) {
  if (!f.is_object()) return std::unexpected(at + " is not an object");
  local::ProfileFile file;
  auto text = [&](const char* key, std::string& out) -> bool {
    auto it = f.find(key);
    if (it == f.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("name", file.name) || !plain_name(file.name))
    return std::unexpected(at + ": `name` must be a plain file name");
  if (!text("url", file.url) || file.url.empty()) return std::unexpected(at + ": `url` must be text");
  if (!text("sha256", file.sha256) || !lowercase_sha256(file.sha256))
    return std::unexpected(at + ": `sha256` must be 64 lowercase hexadecimal digits");
  auto size = f.find("size");
  if (size == f.end() || !size->is_number_unsigned()) return std::unexpected(at + ": `size` must be a whole number");
  file.size = size->get<uint64_t>();
  return file;
}

}  // namespace

std::expected<local::ProfileTable, std::string> parse_profile_table(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return std::unexpected(std::string("not JSON"));
  if (!json.is_array()) return std::unexpected(std::string("not a list of profiles"));
  local::ProfileTable table;
  for (size_t i = 0; i < json.size(); ++i) {
    const auto& p = json[i];
    const std::string at = "profile " + std::to_string(i);
    if (!p.is_object()) return std::unexpected(at + " is not an object");
    local::ProfileDescriptor d;
    auto id = p.find("id");
    if (id == p.end() || !id->is_string() || !plain_name(id->get<std::string>()))
      return std::unexpected(at + ": `id` must be a plain folder name");
    d.id = id->get<std::string>();
    for (const auto& other : table.profiles)
      if (other.id == d.id) return std::unexpected(at + ": id `" + d.id + "` listed twice");
    auto files = p.find("files");
    if (files == p.end() || !files->is_array() || files->empty())
      return std::unexpected(at + ": `files` must be a list of files");
    uint64_t sum = 0;
    for (size_t j = 0; j < files->size(); ++j) {
      auto file = bridge_profile_file((*files)[j], at + " file " + std::to_string(j));
      if (!file) return std::unexpected(file.error());
      for (const auto& other : d.files)
        if (other.name == file->name) return std::unexpected(at + ": file `" + file->name + "` listed twice");
      // The total must not wrap round to a small number of bytes.
      if (file->size > UINT64_MAX - sum) return std::unexpected(at + ": the files' sizes add up past 2^64 bytes");
      sum += file->size;
      d.files.push_back(std::move(*file));
    }
    d.total_bytes = sum;
    if (auto total = p.find("total_bytes"); total != p.end()) {
      if (!total->is_number_unsigned()) return std::unexpected(at + ": `total_bytes` must be a whole number");
      d.total_bytes = total->get<uint64_t>();
    }
    table.profiles.push_back(std::move(d));
  }
  return table;
}

std::expected<BridgeKnobs, std::string> read_bridge_knobs() {
  BridgeKnobs k;
  if (const char* v = bridge_env("NUVEK_UPDATE_FEED")) {
    if (!updater::feed_address_allowed(v))
      return std::unexpected(std::string("NUVEK_UPDATE_FEED: the feed must be https, or plain http to this machine: ") +
                             v);
    k.update_feed = v;
  }
  if (const char* v = bridge_env("NUVEK_UPDATE_PUBKEY")) {
    if (!updater::update_public_key_readable(v))
      return std::unexpected(std::string("NUVEK_UPDATE_PUBKEY: not an update public key"));
    k.update_pubkey = v;
  }
  if (const char* v = bridge_env("NUVEK_MODEL_PROFILES")) {
    std::ifstream in(v, std::ios::binary);
    if (!in) return std::unexpected(std::string("NUVEK_MODEL_PROFILES: cannot read ") + v);
    std::stringstream text;
    text << in.rdbuf();
    auto table = parse_profile_table(text.str());
    if (!table) return std::unexpected("NUVEK_MODEL_PROFILES: " + std::string(v) + ": " + table.error());
    k.model_profiles = std::move(*table);
  }
  if (const char* v = bridge_env("NUVEK_RECORD_OPENER")) {
    // Created (or kept) now, so that a folder that is not there stops the run at once.
    std::ofstream out(v, std::ios::app | std::ios::binary);
    if (!out) return std::unexpected(std::string("NUVEK_RECORD_OPENER: cannot write ") + v);
    k.record_opener = v;
  }
  return k;
}

void apply_bridge_config(const BridgeKnobs& knobs, platform::AppConfig& config) {
  if (!knobs.update_feed && !knobs.update_pubkey) return;
  if (!config.plugins.is_object()) config.plugins = platform::Json::object();
  auto& entry = config.plugins["updater"];
  if (!entry.is_object()) entry = platform::Json::object();
  if (knobs.update_feed) entry["endpoints"] = platform::Json::array({*knobs.update_feed});
  if (knobs.update_pubkey) entry["pubkey"] = *knobs.update_pubkey;
}

void register_bridge_services(const BridgeKnobs& knobs, const platform::AppHandle& app) {
  if (knobs.model_profiles) app.manage(std::make_shared<local::ProfileTable>(*knobs.model_profiles));
  if (knobs.record_opener)
    app.manage(
        std::static_pointer_cast<platform::UrlOpener>(std::make_shared<RecordingUrlOpener>(*knobs.record_opener)));
}

platform::ShellResult RecordingUrlOpener::open_url(std::string_view url) {
  // One address per line: an address with a line break (or any control character) is no address.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return std::unexpected(std::string("not an address"));
  std::lock_guard lock(mutex_);
  std::ofstream out(file_, std::ios::app | std::ios::binary);
  out << url << '\n';
  out.flush();
  if (!out) return std::unexpected("cannot record the address in " + file_.string());
  return {};
}

namespace {

[[noreturn]] void bridge_usage(std::string_view program, const std::string& message) {
  std::fprintf(stderr, "%.*s: %s\nusage: %.*s [--data-dir DIR]\n", static_cast<int>(program.size()), program.data(),
               message.c_str(), static_cast<int>(program.size()), program.data());
  std::exit(2);
}

}  // namespace

int run_bridge(int argc, char** argv, BridgeHooks hooks) {
  std::optional<std::filesystem::path> data_dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data-dir") {
      if (i + 1 >= argc) bridge_usage(hooks.program, "--data-dir needs a folder");
      data_dir = argv[++i];
    } else if (a.rfind("--data-dir=", 0) == 0) {
      data_dir = a.substr(11);
    } else {
      bridge_usage(hooks.program, "unknown argument " + a);
    }
  }
  auto knobs = read_bridge_knobs();
  if (!knobs) fatal(knobs.error());

  std::optional<std::filesystem::path> temporary;
  if (!data_dir) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(hooks.program) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) bridge_usage(hooks.program, "cannot create a temporary data folder");
    temporary = tmpl;
    data_dir = tmpl;
  }

  RunOptions options;
  options.single_instance = false;
  options.log_to_stderr = true;
  options.shell.paths = platform::AppPaths::under(*data_dir);
  options.adjust_config = [knobs = *knobs](platform::AppConfig& config) { apply_bridge_config(knobs, config); };
  options.on_built = [knobs = *knobs, on_built = std::move(hooks.on_built)](const platform::AppHandle& app) {
    register_bridge_services(knobs, app);
    if (on_built) on_built(app);
  };
  options.on_ready = std::move(hooks.on_ready);
  int code = run(std::move(options));
  std::fflush(nullptr);
  if (temporary) {
    std::error_code ec;
    std::filesystem::remove_all(*temporary, ec);
  }
  return code;
}

}  // namespace nuvek::app
