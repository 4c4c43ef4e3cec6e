// The shell's updater plug-in as the core uses it: obtain an updater from the packaged settings, ask the feed
// whether a newer release is offered, download its package with progress (the signature is checked before the
// bytes are handed out), and install a downloaded package.
#pragma once

#include "platform/shell.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nuvek::platform {

// The updater's packaged settings. `endpoints` are feed addresses whose "{{current_version}}", "{{target}}" and
// "{{arch}}" placeholders are filled in when the feed is asked; `pubkey` verifies downloaded packages.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string windows_install_mode = "passive";
};

// A release the feed offers. The application reads the two versions; the rest belongs to the updater.
struct UpdateDescriptor {
  std::string current_version;
  std::string version;
  std::string download_url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  bool operator==(const UpdateDescriptor&) const = default;
};

// Called once per chunk of the package body as it arrives: the chunk's length and the announced total length
// (absent when the response carries no usable "Content-Length").
using DownloadProgress = std::function<void(size_t chunk_len, std::optional<uint64_t> total)>;

// Every operation blocks its thread; errors are display texts.
class Updater {
 public:
  virtual ~Updater() = default;
  // No update, or the release offered to the running version.
  virtual std::expected<std::optional<UpdateDescriptor>, std::string> check() = 0;
  // The whole package, only after its signature verified.
  virtual std::expected<std::vector<uint8_t>, std::string> download(const UpdateDescriptor& update,
                                                                    const DownloadProgress& progress) = 0;
  virtual std::expected<void, std::string> install(const UpdateDescriptor& update, std::vector<uint8_t> bytes) = 0;
};

// The plug-in, registered as shared state by the shell when it brings its own; obtains a configured updater.
class UpdaterPlugin {
 public:
  virtual ~UpdaterPlugin() = default;
  virtual std::expected<std::shared_ptr<Updater>, std::string> updater(const AppHandle& app) const = 0;
};

}  // namespace nuvek::platform
