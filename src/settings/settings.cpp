#include "settings/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "platform/durable_file.hpp"
#include "platform/random.hpp"
#include "runtime/guard.hpp"
#include "settings/save_stages.hpp"

namespace nuvek::settings {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "nuvek_core::settings";

std::string errno_text(int err) { return std::strerror(err); }

void reached(detail::SaveStage stage) {
  if (detail::save_stage_hook) detail::save_stage_hook(stage);
}

// A mutex that hands itself over in the order the lockers arrived, so writes land in arrival order.
class FifoMutex {
 public:
  void lock() {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
  }
  void unlock() {
    std::lock_guard lock(mutex_);
    ++serving_;
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

enum class ReadOutcome { Missing, Loaded, Corrupt, NotAFile };

}  // namespace

class Store {
 public:
  explicit Store(fs::path folder) : folder_(std::move(folder)), file_(folder_ / std::string(kStoreFileName)) {}

  const fs::path& file() const { return file_; }

  // A copy of the value under `key`, or nothing.
  std::optional<Json> get(std::string_view key) {
    ensure_loaded();
    std::shared_lock lock(map_mutex_);
    auto it = doc_.find(key);
    if (it == doc_.end()) return std::nullopt;
    return *it;
  }

  std::vector<std::string> keys_with_prefix(std::string_view prefix) {
    ensure_loaded();
    std::shared_lock lock(map_mutex_);
    std::vector<std::string> out;
    for (auto it = doc_.begin(); it != doc_.end(); ++it)
      if (it.key().starts_with(prefix)) out.push_back(it.key());
    return out;
  }

  std::optional<std::string> read_error() {
    ensure_loaded();
    std::shared_lock lock(map_mutex_);
    return read_error_;
  }

  std::expected<void, std::string> remove(std::string_view key) {
    std::lock_guard turn(write_turn_);
    ensure_loaded();
    if (doc_.find(key) == doc_.end()) return {};
    Json next = doc_;
    next.erase(std::string(key));
    if (auto saved = save(next); !saved) return saved;
    std::unique_lock lock(map_mutex_);
    doc_.erase(std::string(key));
    read_error_.reset();
    return {};
  }

  std::expected<void, std::string> set(std::string_view key, Json value) {
    std::lock_guard turn(write_turn_);
    ensure_loaded();
    return set_in_turn(key, std::move(value));
  }

  std::expected<std::string, std::string> device_id() {
    std::lock_guard turn(write_turn_);
    ensure_loaded();
    {
      // Only writers change the map and this one holds the turn, so reading without the map lock is safe here.
      auto it = doc_.find(kDeviceIdKey);
      if (it != doc_.end() && it->is_string()) return it->get<std::string>();
    }
    auto id = platform::random_uuid_v4();
    if (!id) return std::unexpected("device id: " + id.error());
    if (auto saved = set_in_turn(kDeviceIdKey, *id); !saved) return std::unexpected(saved.error());
    return *id;
  }

 private:
  // Saves the map with `key` replaced, then applies the change in memory. The caller holds the write turn.
  std::expected<void, std::string> set_in_turn(std::string_view key, Json value) {
    Json next = doc_;
    next[std::string(key)] = value;
    if (auto saved = save(next); !saved) return saved;
    std::unique_lock lock(map_mutex_);
    doc_[std::string(key)] = std::move(value);
    read_error_.reset();  // the file now holds this map
    return {};
  }

  void ensure_loaded() {
    if (loaded_.load(std::memory_order_acquire)) return;
    std::unique_lock lock(map_mutex_);
    if (loaded_.load(std::memory_order_relaxed)) return;
    load();
    loaded_.store(true, std::memory_order_release);
  }

  // A missing file is a fresh store. A file that cannot be read or parsed is moved aside first, so the user's
  // settings survive the next save; the store then starts empty.
  void load() {
    remove_stale_temporaries();
    std::string text;
    switch (read_file(text)) {
      case ReadOutcome::Missing: return;
      case ReadOutcome::NotAFile:
        read_error_ = "cannot read settings file " + file_.string() + ": " + read_failure_;
        return;
      case ReadOutcome::Loaded: {
        Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!parsed.is_discarded() && parsed.is_object()) {
          doc_ = std::move(parsed);
          return;
        }
        log::warn(kLogTarget, "settings file {} is not a JSON object", file_.string());
        read_failure_ = "not a JSON object";
        break;
      }
      case ReadOutcome::Corrupt: break;
    }
    read_error_ = "cannot read settings file " + file_.string() + ": " + read_failure_;
    aside_pending_ = true;
    if (auto moved = move_aside(); !moved)
      log::warn(kLogTarget, "{}; the file is kept and saves fail until it can be moved", moved.error());
  }

  // Temporary files of saves that a crash interrupted; the store file itself is whole either way.
  void remove_stale_temporaries() {
    std::error_code ec;
    const std::string prefix = std::string(kStoreFileName) + ".tmp-";
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(prefix)) fs::remove(it->path(), ec);
  }

  ReadOutcome read_file(std::string& out) {
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) return ReadOutcome::Missing;
      log::warn(kLogTarget, "cannot look at settings file {}: {}", file_.string(), errno_text(err));
      read_failure_ = errno_text(err);
      return ReadOutcome::NotAFile;
    }
    if (!S_ISREG(st.st_mode)) {
      log::warn(kLogTarget, "settings file {} is not a regular file; it is left alone", file_.string());
      read_failure_ = "not a regular file";
      return ReadOutcome::NotAFile;
    }
    Fd fd{::open(file_.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) {
      read_failure_ = errno_text(errno);
      log::warn(kLogTarget, "cannot open settings file {}: {}", file_.string(), read_failure_);
      return ReadOutcome::Corrupt;
    }
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        read_failure_ = errno_text(errno);
        log::warn(kLogTarget, "cannot read settings file {}: {}", file_.string(), read_failure_);
        return ReadOutcome::Corrupt;
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return ReadOutcome::Loaded;
  }

  // Renames the unreadable file to "nuvek.store.json.corrupt-<UTC time>", never over an earlier one.
  std::expected<void, std::string> move_aside() {
    const std::string base = file_.string() + ".corrupt-" + utc_stamp();
    std::string target = base;
    std::error_code ec;
    for (int n = 2; fs::exists(target, ec) || ec; ++n) {
      if (ec) return std::unexpected("cannot move settings file " + file_.string() + " aside: " + ec.message());
      target = base + "-" + std::to_string(n);
    }
    if (::rename(file_.c_str(), target.c_str()) != 0) {
      const int err = errno;
      if (err == ENOENT) {  // gone meanwhile: nothing left to keep
        aside_pending_ = false;
        return {};
      }
      return std::unexpected("cannot move settings file " + file_.string() + " aside: " + errno_text(err));
    }
    aside_pending_ = false;
    log::warn(kLogTarget, "settings file {} is unreadable; kept as {}, starting with empty settings", file_.string(),
              target);
    return {};
  }

  // Writes `doc` to a temporary file in the same folder, flushes it to disk and renames it over the store, so a
  // crash at any point leaves either the old or the new file whole.
  std::expected<void, std::string> save(const Json& doc) {
    // A save waits on the disk twice (the file's and the folder's flush): never on a runtime worker.
    runtime::expect_blocking_allowed("settings save");
    std::string text;
    try {
      text = doc.dump(2);
    } catch (const nlohmann::json::exception&) {
      return std::unexpected(std::string("settings text is not valid UTF-8"));
    }
    text.push_back('\n');

    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) return std::unexpected("cannot create folder " + folder_.string() + ": " + ec.message());
    if (aside_pending_) {
      if (auto moved = move_aside(); !moved) return moved;
    }

    // A name of its own for each save, so that a temporary file a crash left never stops the next one.
    auto suffix = platform::random_uuid_v4();
    if (!suffix) return std::unexpected("cannot create a file in " + folder_.string() + ": " + suffix.error());
    const fs::path tmp = file_.string() + ".tmp-" + *suffix;
    const platform::ReplaceWatch watch{
        .step = reached,
        .folder_not_flushed =
            [this](const std::string& why) {
              log::warn(kLogTarget, "cannot flush folder {}: {}", folder_.string(), why);
            },
    };
    // Only the user may read the store: it is the user's own.
    return platform::write_file_and_replace(tmp, file_, text, fs::perms::owner_read | fs::perms::owner_write, watch);
  }

  const fs::path folder_;
  const fs::path file_;
  FifoMutex write_turn_;         // one writer at a time, in arrival order
  std::shared_mutex map_mutex_;  // guards doc_ against readers; held only for in-memory work
  std::atomic<bool> loaded_{false};
  Json doc_ = Json::object();
  bool aside_pending_ = false;             // an unreadable file still waits to be moved aside (write turn or load)
  std::string read_failure_;               // why the last load could not read the file (load only)
  std::optional<std::string> read_error_;  // set by a load that found an unreadable file, until a save
};

namespace {

// One store per file for as long as any handle on it lives, so every handle sees the same map.
std::shared_ptr<Store> store_for(const fs::path& folder) {
  static std::mutex mutex;
  static std::map<fs::path, std::weak_ptr<Store>> stores;
  std::error_code ec;
  fs::path key = fs::absolute(folder, ec);
  if (ec) key = folder;
  key = key.lexically_normal();
  if (key.has_parent_path() && !key.has_filename()) key = key.parent_path();  // "a/b/" is "a/b"
  std::lock_guard lock(mutex);
  for (auto it = stores.begin(); it != stores.end();) it = it->second.expired() ? stores.erase(it) : std::next(it);
  if (auto live = stores[key].lock()) return live;
  auto store = std::make_shared<Store>(key);
  stores[key] = store;
  return store;
}

}  // namespace

Settings::Settings(const fs::path& folder) : store_(store_for(folder)) {}

Settings Settings::open(const platform::AppPaths& paths) { return Settings(paths.config_dir); }

const fs::path& Settings::file() const { return store_->file(); }

std::optional<std::string> Settings::get_string(std::string_view key) const {
  auto v = store_->get(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> Settings::get_bool(std::string_view key) const {
  auto v = store_->get(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<double> Settings::get_f64(std::string_view key) const {
  auto v = store_->get(key);
  if (!v) return std::nullopt;
  switch (v->type()) {
    case Json::value_t::number_unsigned: return static_cast<double>(v->get<uint64_t>());
    case Json::value_t::number_integer: return static_cast<double>(v->get<int64_t>());
    case Json::value_t::number_float: return v->get<double>();
    default: return std::nullopt;
  }
}

std::optional<int64_t> Settings::get_i64(std::string_view key) const {
  auto v = store_->get(key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

std::expected<std::optional<int64_t>, std::string> Settings::read_i64(std::string_view key) const {
  if (auto failed = store_->read_error()) return std::unexpected(std::move(*failed));
  return get_i64(key);
}

std::optional<std::string> Settings::read_error() const { return store_->read_error(); }

std::expected<void, std::string> Settings::remove(std::string_view key) const { return store_->remove(key); }

std::vector<std::string> Settings::keys_with_prefix(std::string_view prefix) const {
  return store_->keys_with_prefix(prefix);
}

std::expected<void, std::string> Settings::set_string(std::string_view key, std::string_view value) const {
  return store_->set(key, Json(std::string(value)));
}

std::expected<void, std::string> Settings::set_bool(std::string_view key, bool value) const {
  return store_->set(key, Json(value));
}

std::expected<void, std::string> Settings::set_f64(std::string_view key, double value) const {
  return store_->set(key, std::isfinite(value) ? Json(value) : Json(nullptr));
}

std::expected<void, std::string> Settings::set_i64(std::string_view key, int64_t value) const {
  return store_->set(key, Json(value));
}

std::expected<std::string, std::string> Settings::device_id() const { return store_->device_id(); }

bool Settings::get(const FlagKey& key) const { return get_bool(key.key).value_or(key.fallback); }

double Settings::get(const NumberKey& key) const { return get_f64(key.key).value_or(key.fallback); }

std::string Settings::get(const TextKey& key) const {
  auto stored = get_string(key.key);
  if (!stored || (key.empty_reads_default && stored->empty())) return std::string(key.fallback);
  return std::move(*stored);
}

std::optional<std::string> Settings::get(const OptionalTextKey& key) const {
  auto stored = get_string(key.key);
  if (stored && key.empty_reads_absent && stored->empty()) return std::nullopt;
  return stored;
}

bool Settings::get(const MarkerKey& key) const { return get_string(key.key) == std::optional<std::string>("true"); }

std::expected<void, std::string> Settings::set(const FlagKey& key, bool value) const {
  return set_bool(key.key, value);
}

std::expected<void, std::string> Settings::set(const NumberKey& key, double value) const {
  return set_f64(key.key, value);
}

std::expected<void, std::string> Settings::set(const TextKey& key, std::string_view value) const {
  return set_string(key.key, value);
}

std::expected<void, std::string> Settings::set(const OptionalTextKey& key, std::string_view value) const {
  return set_string(key.key, value);
}

std::expected<void, std::string> Settings::set(const MarkerKey& key) const { return set_string(key.key, "true"); }

}  // namespace nuvek::settings
