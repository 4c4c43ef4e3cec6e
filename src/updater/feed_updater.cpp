/*
 * Fetches, verifies and stores update packages. obtain_updater prefers a registered plugin and
 * otherwise turns the configuration into settings, which make_feed_updater validates before it
 * creates a FeedUpdater. On that object check asks the endpoints for a newer release, download
 * takes the resulting descriptor and streams the package through Transfer into memory, and install
 * writes those bytes into the install folder. Both download and install verify the signature, so
 * neither relies on the other having run.
 */
#include "log/log.hpp"
#include "net/http.hpp"
#include "platform/paths.hpp"
#include "strings/ascii.hpp"
#include "strings/utf8.hpp"
#include "updater/feed.hpp"
#include "updater/progress_internal.hpp"
#include "updater/updater.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

namespace nuvek::updater {
namespace {

constexpr std::string_view kNoFeed = "updater: no update feed configured";

// The package body as it arrives. The head of the final reply decides, at the first chunk, whether this is a
// package at all and how long it says it is.
struct Transfer {
  // Has to be set before the first chunk, which dereferences it; the callback it points to may be
  // empty.
  const platform::DownloadProgress* progress = nullptr;
  std::vector<uint8_t> body;
  bool body_started = false;
  std::optional<uint64_t> total;
  // Zero means no status was refused; chunk stores the status of an error reply here for download
  // to report.
  long refused_status = 0;
  uint64_t max_bytes = kMaxUpdatePackageBytes;
  bool too_large = false;

  bool chunk(const net::HttpResponse& head, std::string_view data) {
    if (!body_started) {
      body_started = true;
      if (head.status < 200 || head.status > 299) {
        refused_status = head.status;
        return false;  // ends the transfer: an error page is not a package
      }
      // Without the header total stays empty, so only max_bytes bounds the body and the progress
      // callback gets no total.
      if (auto length = head.header("Content-Length")) total = parse_content_length(*length);
    }
    // The announced length (when there is one) and the maximum both bound what is kept: a peer that sends on
    // and on must not fill the memory before the signature check can refuse it.
    const uint64_t limit = total ? std::min(*total, max_bytes) : max_bytes;
    // Comparing with the room that is left avoids a sum that could overflow, and the inner min
    // keeps the subtraction from going below zero. With a limit of 100 and 90 bytes kept, a chunk
    // of 10 passes and one of 11 ends the transfer. An announced length above the maximum is
    // refused at the first chunk, before any byte is stored.
    if ((total && *total > max_bytes) || data.size() > limit - std::min<uint64_t>(limit, body.size())) {
      too_large = true;
      return false;  // ends the transfer
    }
    body.insert(body.end(), reinterpret_cast<const uint8_t*>(data.data()),
                reinterpret_cast<const uint8_t*>(data.data()) + data.size());
    if (*progress) (*progress)(data.size(), total);
    return true;
  }
};

// The file name of a stored package carries the version; only plain version characters may reach the path.
bool safe_file_part(std::string_view s) {
  // The slash and the backslash are outside the accepted set and ".." is refused, so the version
  // cannot lead out of the install folder; "1.2.3-rc.1+b7" passes.
  return !s.empty() && s.size() <= kMaxFeedVersionBytes && s.find("..") == std::string_view::npos &&
         std::all_of(s.begin(), s.end(),
                     [](char c) { return strings::is_ascii_alnum(c) || c == '.' || c == '-' || c == '+' || c == '_'; });
}

class FeedUpdater final : public platform::Updater {
 public:
  FeedUpdater(platform::UpdaterSettings settings, FeedUpdaterContext context, PublicKey key, net::HttpClient http)
      : settings_(std::move(settings)), context_(std::move(context)), key_(key), http_(std::move(http)) {}

  std::expected<std::optional<platform::UpdateDescriptor>, std::string> check() override {
    std::string last_error;
    // Endpoints are tried in order, and only a failed request or an error status moves on to the
    // next. A 204 or a success reply settles the check, even when its body turns out to be
    // invalid. If all endpoints fail, the caller sees the last failure only.
    for (const auto& endpoint : settings_.endpoints) {
      net::HttpRequest request;
      request.url = fill_feed_address(endpoint, context_.current_version, context_.target, context_.arch);
      request.headers = {{"Accept", "application/json"}};
      auto response = http_.perform(request);
      if (!response) {
        last_error = fmt::format("updater: feed request failed: {}", response.error());
        continue;
      }
      if (response->status == 204) return std::nullopt;
      if (response->status < 200 || response->status > 299) {
        last_error = fmt::format("updater: feed answered status {}", response->status);
        continue;
      }
      return parse_feed_answer(response->body, context_.current_version, context_.target, context_.arch);
    }
    return std::unexpected(last_error);
  }

  std::expected<std::vector<uint8_t>, std::string> download(const platform::UpdateDescriptor& update,
                                                            const platform::DownloadProgress& progress) override {
    // The descriptor came from the feed; check what is ours to check before any byte is fetched.
    auto signature = decode_signature(update.signature);
    if (!signature) return std::unexpected(std::string("updater: invalid package signature encoding"));
    if (!address_allowed(update.download_url))
      return std::unexpected(fmt::format("updater: package address must use https: {}",
                                         strings::bound_peer_text(log::debug_quoted(update.download_url))));

    Transfer t;
    t.progress = &progress;
    t.max_bytes = context_.max_package_bytes;
    net::HttpRequest request;
    request.url = update.download_url;
    // Redirects lead to https only (the client's rule); the package carries no credential, so they are followed.
    request.follow_redirects = true;
    // Asking for no compression keeps the received bytes the ones that were signed, and
    // Content-Length comparable with what chunk counts.
    request.headers = {{"Accept-Encoding", "identity"}};
    // A package takes as long as it takes; a stalled transfer ends instead of holding the run for ever.
    request.timeout = std::chrono::milliseconds(0);
    request.stall_timeout = std::chrono::seconds(120);
    request.connect_timeout = std::chrono::seconds(30);
    request.body_sink = [&t](const net::HttpResponse& head, std::string_view data) { return t.chunk(head, data); };
    auto response = http_.perform(request);

    // Transfer's own verdicts are read before response, because chunk ended those transfers itself
    // and knows the reason better than a general transfer error would tell it.
    if (t.too_large)
      return std::unexpected(fmt::format("updater: package larger than {} bytes",
                                         t.total ? std::min(*t.total, t.max_bytes) : t.max_bytes));
    if (t.refused_status != 0)
      return std::unexpected(fmt::format("updater: download answered status {}", t.refused_status));
    if (!response) return std::unexpected(fmt::format("updater: download failed: {}", response.error()));
    // chunk runs only when body data arrives, so an error status with an empty body is caught
    // here.
    if (response->status < 200 || response->status > 299)
      return std::unexpected(fmt::format("updater: download answered status {}", response->status));
    // No byte is returned before the whole body has passed; a body that was cut short fails here
    // as well.
    if (!signature_verifies(key_, *signature, t.body))
      return std::unexpected(std::string("updater: package signature verification failed"));
    return std::move(t.body);
  }

  // This machine runs no installer: the package is verified again and stored, never executed.
  std::expected<void, std::string> install(const platform::UpdateDescriptor& update,
                                           std::vector<uint8_t> bytes) override {
    // The bytes and the descriptor arrive as separate arguments, so this check is what ties them
    // together before anything is written.
    auto signature = decode_signature(update.signature);
    if (!signature || !signature_verifies(key_, *signature, bytes))
      return std::unexpected(std::string("updater: package signature verification failed"));
    if (!safe_file_part(update.version))
      return std::unexpected(fmt::format("updater: unusable version for a file name: {}",
                                         strings::bound_peer_text(log::debug_quoted(update.version))));
    if (auto made = platform::ensure_private_dir(context_.install_dir); !made)
      return std::unexpected(fmt::format("updater: install folder: {}", made.error()));
    auto final_path = context_.install_dir / fmt::format("nuvek-update-{}.bin", update.version);
    // The package is written under a temporary name and then renamed within the same folder, so a
    // half-written file does not appear under the final name. A part file left by an earlier
    // attempt is overwritten, because the stream opens with trunc.
    auto part_path = context_.install_dir / fmt::format(".nuvek-update-{}.part", update.version);
    {
      std::ofstream out(part_path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      out.close();
      // close flushes what is still buffered, so testing the stream after it also catches a write
      // that fails late, such as on a full disk.
      if (!out) {
        std::error_code ignored;
        std::filesystem::remove(part_path, ignored);
        return std::unexpected(fmt::format("updater: install failed: cannot write {}", part_path.string()));
      }
    }
    std::error_code ec;
    std::filesystem::rename(part_path, final_path, ec);
    if (ec) {
      std::filesystem::remove(part_path, ec);
      return std::unexpected(fmt::format("updater: install failed: cannot write {}", final_path.string()));
    }
    log::info(kLogTarget, "update {} stored at {} ({} bytes); installers are not run on this machine", update.version,
              final_path.string(), bytes.size());
    return {};
  }

 private:
  platform::UpdaterSettings settings_;
  FeedUpdaterContext context_;
  PublicKey key_;
  net::HttpClient http_;
};

}  // namespace

std::expected<platform::UpdaterSettings, std::string> updater_settings_from_config(const Json& plugins) {
  if (!plugins.is_object()) return std::unexpected(std::string(kNoFeed));
  auto entry = plugins.find("updater");
  if (entry == plugins.end() || !entry->is_object()) return std::unexpected(std::string(kNoFeed));
  platform::UpdaterSettings s;
  // Entries that are empty or not strings are skipped; if none remains, the result is the same as
  // without a feed.
  if (auto endpoints = entry->find("endpoints"); endpoints != entry->end() && endpoints->is_array())
    for (const auto& e : *endpoints)
      if (e.is_string() && !e.get<std::string>().empty()) s.endpoints.push_back(e.get<std::string>());
  if (s.endpoints.empty()) return std::unexpected(std::string(kNoFeed));
  // A missing key is not an error here; pubkey stays empty and make_feed_updater refuses it.
  if (auto key = entry->find("pubkey"); key != entry->end() && key->is_string()) s.pubkey = key->get<std::string>();
  if (auto win = entry->find("windows"); win != entry->end() && win->is_object())
    if (auto mode = win->find("installMode"); mode != win->end() && mode->is_string())
      s.windows_install_mode = mode->get<std::string>();
  return s;
}

bool feed_address_allowed(std::string_view url) { return address_allowed(url); }
bool update_public_key_readable(std::string_view text) { return decode_public_key(text).has_value(); }

std::expected<std::shared_ptr<platform::Updater>, std::string> make_feed_updater(platform::UpdaterSettings settings,
                                                                                 FeedUpdaterContext context) {
  if (settings.endpoints.empty()) return std::unexpected(std::string(kNoFeed));
  // One address that is not allowed refuses the whole configuration, even when the others would
  // do.
  for (const auto& e : settings.endpoints)
    if (!address_allowed(e))
      return std::unexpected(fmt::format("updater: feed address must use https: {}", log::debug_quoted(e)));
  if (settings.pubkey.empty()) return std::unexpected(std::string("updater: no update public key configured"));
  auto key = decode_public_key(settings.pubkey);
  if (!key) return std::unexpected(std::string("updater: invalid update public key"));
  // Tested at creation because check compares each offer with this version; an unreadable one
  // would make every such comparison fail.
  if (!is_version(context.current_version))
    return std::unexpected(
        fmt::format("updater: invalid running version {}", log::debug_quoted(context.current_version)));
  // An empty target or arch means this build's own; values set by the caller are kept.
  if (context.target.empty()) context.target = std::string(build_target());
  if (context.arch.empty()) context.arch = std::string(build_arch());
  net::HttpClientOptions options;
  options.user_agent = fmt::format("nuvek-updater/{}", context.current_version);
  auto http = net::HttpClient::create(std::move(options));
  if (!http) return std::unexpected(fmt::format("updater: {}", http.error()));
  return std::make_shared<FeedUpdater>(std::move(settings), std::move(context), *key, std::move(*http));
}

std::expected<std::shared_ptr<platform::Updater>, std::string> obtain_updater(const platform::AppHandle& app) {
  // A registered plugin decides alone: its result is returned, error included, without a look at
  // the configured feed.
  if (auto plugin = app.try_state<platform::UpdaterPlugin>()) return plugin->updater(app);
  auto settings = updater_settings_from_config(app.config().plugins);
  if (!settings) return std::unexpected(settings.error());
  FeedUpdaterContext context;
  context.current_version = app.config().package.version;
  context.install_dir = app.paths().runtime_dir / "updates";
  return make_feed_updater(std::move(*settings), std::move(context));
}

}  // namespace nuvek::updater
