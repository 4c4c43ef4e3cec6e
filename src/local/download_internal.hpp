// The model download's machinery, private to the area (and its tests): the busy flag, the download error, the
// resumable fetch and its checks, and the download task.
#pragma once

#include "local/local.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace nuvek::local {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// False at start; taken by compare-and-set, released by a plain store.
extern std::atomic<bool> MODEL_DOWNLOAD_BUSY;

// Removes the profile's folder with everything in it (a folder that is not there is success) at once, also while
// its encoder is being prepared: that preparation is retired and leaves nothing in the folder. Failures read
// "io: " and the system's text. Releases MODEL_DOWNLOAD_BUSY whatever the outcome.
std::expected<void, std::string> delete_profile_dir(const fs::path& root, const ProfileDescriptor& descriptor);

// ---------------------------------------------------------------------------------------------------------------
// Model download with resume

class ModelDownloadError {
 public:
  enum class Kind { Busy, Http, Io, Sha256Mismatch, InsufficientDisk };
  static ModelDownloadError busy() { return {Kind::Busy, {}, 0, 0}; }
  static ModelDownloadError http(std::string text) { return {Kind::Http, std::move(text), 0, 0}; }
  static ModelDownloadError io(std::string text) { return {Kind::Io, std::move(text), 0, 0}; }
  static ModelDownloadError sha256_mismatch(std::string file) { return {Kind::Sha256Mismatch, std::move(file), 0, 0}; }
  static ModelDownloadError insufficient_disk(uint64_t need, uint64_t available) {
    return {Kind::InsufficientDisk, {}, need, available};
  }
  Kind kind() const { return kind_; }
  // "model download busy", "http: …", "io: …", "sha256 mismatch for …", "not enough disk space: need 2.8 GB, 1.2 GB
  // available".
  std::string display() const;
  bool operator==(const ModelDownloadError&) const = default;

 private:
  ModelDownloadError(Kind kind, std::string text, uint64_t need, uint64_t available)
      : kind_(kind), text_(std::move(text)), need_(need), available_(available) {}
  Kind kind_;
  std::string text_;
  uint64_t need_;
  uint64_t available_;
};

// Takes the flag; nothing when a download or deletion holds it already.
std::optional<DownloadBusyToken> take_download_busy_token();

// The encoder prepared for this machine (sorvel::prepare_encoder) follows a verified download: the model is
// installed ("done") before it starts, and a load or a new download of the folder meanwhile waits for it to end,
// so that the load opens the prepared encoder and the download's cleaning does not race it. The preparation
// writes into a staging folder of its own in the models folder and moves its files into the model's folder only
// while the install it was announced for is still there: a deletion does not wait, it retires the announcement
// (waiters go on at once) and whatever the preparation made is thrown away. A ticket announces one preparation
// of a folder's install until its last copy goes, or until the install is retired.
EncoderPreparationTicket announce_encoder_preparation(const fs::path& profile_dir);
// Ends the announcement of the folder's install, if any: its preparation no longer moves anything in.
void retire_encoder_preparation(const fs::path& profile_dir);
// Removes the staging folders in the models folder `root` that no running preparation writes: a preparation cut
// by quit or a crash leaves one behind, twice the encoder's size. The number removed.
size_t remove_abandoned_staging(const fs::path& root);
// Removes the profile's staging folders: the abandoned ones and the one of a preparation still running whose
// install was retired, which then fails at its next write and ends. The deletion of the profile calls it once
// the install is retired.
void remove_profile_staging(const fs::path& root, std::string_view profile_id);
// Blocks while a preparation of the folder's current install is announced.
void wait_for_encoder_preparation(const fs::path& profile_dir);
// Callers blocked in wait_for_encoder_preparation on the folder now.
size_t encoder_preparation_waiters(const fs::path& profile_dir);
// What the preparation writes beside the profile's files: the optimised encoder with its weights as stored and
// again as laid out for the kernels, twice the encoder's two files (a benchmark encoder of 0.81 GB wrote 1.61 GB;
// the real profile's 2.48 GB make 4.95 GB). 0 without an encoder.
uint64_t encoder_preparation_bytes(const ProfileDescriptor& descriptor);

// Fetches every file of the profile into models_root/id, resuming partial files, checking each file's size and
// SHA-256 before it takes its final name, writes the verified-install marker, announces the encoder's
// preparation and reports "done". Blocking; waits first for a preparation of the folder still running.
std::expected<void, ModelDownloadError> model_file_download(DownloadJob& job);
// The preparation a successful download announced: writes the prepared encoder in a staging folder and moves it
// into the model's folder while its install is current (a failure is only logged, the folder loads without it),
// removes the staging folder and ends the announcement. Blocking; nothing when none was announced.
void prepare_downloaded_encoder(DownloadJob& job);
// Raises the job's reported count to `downloaded` (never lowers it) and emits the event with that count.
void emit_download_progress(const DownloadJob& job, uint64_t downloaded, uint64_t total, std::string_view phase,
                            std::optional<std::string> error);

// The download's steps by subject: the run (download_run.cpp), one file's transfer (download.cpp) and the
// folder's housekeeping (download_folder.cpp).

// Where a file's body goes while it streams: its name with this suffix.
inline constexpr std::string_view kPartSuffix = ".part";

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The size probe: the sum of the files' Content-Length as their HEAD replies give it. Never fails.
uint64_t probe_download_total(const DownloadJob& job);
// Fetches one file into its partial file `part`, resuming from what it holds; the number of bytes it holds once
// the body is complete. `completed` is what the files before it counted, for the progress events.
std::expected<uint64_t, ModelDownloadError> fetch_profile_file(const DownloadJob& job, const ProfileFile& file,
                                                               const fs::path& part, uint64_t completed);

// Succeeds when nothing is at `path` or a plain folder is; fails on a link or a file.
std::expected<void, std::string> ensure_plain_directory(const fs::path& path);
std::expected<void, std::error_code> remove_file_if_present(const fs::path& path);
// Moves `from` over `to`, replacing it; the data was synced before, the rename is synced through the folder.
std::expected<void, std::string> replace_file(const fs::path& from, const fs::path& to);
// Removes a folder that holds nothing but empty files (a first run that failed before a byte arrived).
void remove_if_nothing_written(const fs::path& dir);

struct ContentRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t total = 0;
  bool operator==(const ContentRange&) const = default;
};
// "bytes start-end/total" with start <= end < total; anything else is nothing.
std::optional<ContentRange> parse_content_range(std::string_view value);
// Bytes free for this user on the volume holding `path`; nothing when unknown.
std::optional<uint64_t> free_disk_space(const fs::path& path);
uint64_t remaining_download_bytes(const fs::path& profile_dir, const ProfileDescriptor& descriptor);
// Removes everything from the profile folder but its files and their partial files (links go, their targets stay).
std::expected<void, std::error_code> clean_profile_dir(const fs::path& profile_dir,
                                                       const ProfileDescriptor& descriptor);
// Cleans an existing folder or creates a new one, once the volume has 10 % more room than the bytes still missing,
// and the room the encoder's preparation takes.
std::expected<void, ModelDownloadError> ensure_download_space(const fs::path& profile_dir,
                                                              const ProfileDescriptor& descriptor,
                                                              const FreeSpaceProbe& free_space = {});

// The download task: runs the download on the blocking pool, reports a failure as one "error" event, releases the
// busy flag, then prepares the encoder, prunes retired profiles and activates the downloaded profile when it is
// the stored choice.
// Dropping the task stops the transfer; the flag is released once the transfer has stopped.
asio::awaitable<void> post_download_activation(std::shared_ptr<DownloadJob> job,
                                               std::shared_ptr<DownloadFollowUp> follow);

// Download tasks not yet ended (tests wait for 0 before they tear the application down).
size_t running_download_tasks();

}  // namespace nuvek::local
