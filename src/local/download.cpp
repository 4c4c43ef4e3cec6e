// The model download: every file of a profile fetched into its folder, resumed from a partial file that an
// earlier run left, checked for size and SHA-256 before it takes its final name, and the verified-install marker
// written at the end, with the encoder's preparation for this machine announced to follow. Progress goes out as
// "model-download-progress-event".
#include "local/local.hpp"
#include "local/verify_internal.hpp"
#include "local/download_internal.hpp"
#include "log/log.hpp"
#include "platform/file_meta.hpp"
#include "platform/typed_events.hpp"

#include "platform/durable_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <limits>

namespace nuvek::local {

namespace {

constexpr uint64_t kReportStep = 4'000'000;
constexpr std::string_view kPartSuffix = ".part";

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string gigabytes(uint64_t bytes) { return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9); }

// A decimal number that fits in 64 bits, with an optional leading "+".
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

bool visible_ascii(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u > 0x7E) return false;
  }
  return true;
}

std::string status_text(long status) {
  std::string_view reason;
  switch (status) {
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 204: reason = "No Content"; break;
    case 206: reason = "Partial Content"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 408: reason = "Request Timeout"; break;
    case 410: reason = "Gone"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: reason = "<unknown status code>"; break;
  }
  return fmt::format("{} {}", status, reason);
}

std::expected<void, std::string> ensure_plain_directory(const fs::path& path) {
  auto meta = platform::entry_meta(path);
  if (!meta) {
    if (meta.error() == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(meta.error().message());
  }
  if (meta->kind == platform::EntryKind::Directory) return {};
  return std::unexpected(path.string() + " is not a regular directory");
}

std::expected<void, std::error_code> remove_file_if_present(const fs::path& path) {
  std::error_code ec;
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
  return {};
}

// Moves `from` over `to`, replacing it; the data was synced before, the rename is synced through the folder.
std::expected<void, std::string> replace_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(ec.message());
  platform::sync_directory(to.parent_path());
  return {};
}

// Where one file's body goes while it streams, and what the reply's head decided.
struct Stream {
  const DownloadJob* job = nullptr;
  const ProfileFile* file = nullptr;
  fs::path part;
  uint64_t completed = 0;
  uint64_t offset = 0;
  uint64_t written = 0;
  uint64_t expected_end = 0;
  uint64_t last_reported = 0;
  bool decided = false;
  bool rejected_range = false;  // a 416 to a resumed request
  std::FILE* out = nullptr;
  std::optional<ModelDownloadError> error;

  ~Stream() {
    if (out) std::fclose(out);
  }

  // Acts on the status of the reply; false when the body must not be written.
  bool decide(const net::HttpResponse& head) {
    decided = true;
    const std::string& name = file->name;
    long status = head.status;
    bool append = false;
    if (offset > 0 && status == 206) {
      auto value = head.header("Content-Range");
      std::optional<ContentRange> range;
      if (value && visible_ascii(*value)) range = parse_content_range(*value);
      if (!range || range->start != offset || range->total != file->size) {
        error = ModelDownloadError::http(fmt::format("invalid Content-Range while resuming {} at byte {}", name, offset));
        return false;
      }
      expected_end = range->end;
      append = true;
    } else if (status == 200) {
      offset = 0;
      expected_end = file->size == 0 ? 0 : file->size - 1;
    } else if (offset > 0 && status == 416) {
      rejected_range = true;
      return false;
    } else {
      error = ModelDownloadError::http(fmt::format("unexpected HTTP status {} for {}", status_text(status), name));
      return false;
    }
    out = std::fopen(part.c_str(), append ? "ab" : "wb");
    if (!out) {
      error = ModelDownloadError::io(errno_text(errno));
      return false;
    }
    written = offset;
    return true;
  }

  bool chunk(std::string_view data) {
    if (written + data.size() > file->size) {
      std::fclose(out);
      out = nullptr;
      std::error_code ignored;
      fs::remove(part, ignored);
      error = ModelDownloadError::http(fmt::format("response for {} exceeds manifest size", file->name));
      return false;
    }
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), out) != data.size()) {
      error = ModelDownloadError::io(errno_text(errno ? errno : EIO));
      return false;
    }
    written += data.size();
    uint64_t downloaded = sat_add(completed, written);
    if (downloaded > last_reported && downloaded - last_reported >= kReportStep) {
      emit_download_progress(*job, downloaded, job->descriptor.total_bytes, "downloading", std::nullopt);
      last_reported = downloaded;
    }
    return true;
  }
};

// The size probe: the sum of the files' Content-Length as their HEAD replies give it. Never fails.
uint64_t probe_total(const DownloadJob& job) {
  uint64_t sum = 0;
  for (const ProfileFile& file : job.descriptor.files) {
    auto client = net::HttpClient::create(job.http);
    if (!client) continue;
    net::HttpRequest request;
    request.method = "HEAD";
    request.url = file.url;
    auto response = client->perform(request, job.cancel);
    if (!response) continue;
    auto length = response->header("Content-Length");
    if (!length || !visible_ascii(*length)) continue;
    if (auto n = parse_u64(*length)) sum = sat_add(sum, *n);
  }
  return sum;
}

// Fetches one file into its partial file; the number of bytes it holds once the body is complete.
std::expected<uint64_t, ModelDownloadError> fetch_file(const DownloadJob& job, const ProfileFile& file,
                                                       const fs::path& part, uint64_t completed) {
  const uint64_t total = job.descriptor.total_bytes;
  Stream s;
  s.job = &job;
  s.file = &file;
  s.part = part;
  s.completed = completed;

  std::error_code ec;
  uint64_t length = fs::file_size(part, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ModelDownloadError::io(ec.message()));
  s.offset = ec ? 0 : length;
  if (s.offset > file.size) {
    // Longer than the file can be: its content cannot be trusted for a resume.
    fs::resize_file(part, 0, ec);
    if (ec) return std::unexpected(ModelDownloadError::io(ec.message()));
    s.offset = 0;
  }
  s.last_reported = sat_add(completed, s.offset);
  emit_download_progress(job, s.last_reported, total, "downloading", std::nullopt);
  if (s.offset == file.size) return s.offset;

  // Plain HTTP only to this machine (a local model server); the digest check below holds either way.
  if (!net::bearer_token_may_travel(file.url)) {
    return std::unexpected(ModelDownloadError::http(fmt::format("refusing an address that is not HTTPS for {}", file.name)));
  }
  auto client = net::HttpClient::create(job.http);
  if (!client) return std::unexpected(ModelDownloadError::http(client.error()));
  net::HttpRequest request;
  request.url = file.url;
  request.timeout = std::chrono::milliseconds(0);  // a model file takes as long as it takes
  if (s.offset > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", s.offset));
  request.body_sink = [&s](const net::HttpResponse& head, std::string_view data) {
    if (!s.decided && !s.decide(head)) return false;
    return s.chunk(data);
  };
  auto response = client->perform(request, job.cancel);
  if (s.error) return std::unexpected(*s.error);
  if (!response && !s.rejected_range) return std::unexpected(ModelDownloadError::http(response.error()));
  if (response && !s.decided && !s.decide(*response) && s.error) return std::unexpected(*s.error);
  if (s.rejected_range) {
    uint64_t now = fs::file_size(part, ec);
    if (ec) now = 0;
    if (now == file.size) {
      emit_download_progress(job, sat_add(completed, now), total, "downloading", std::nullopt);
      return now;
    }
    return std::unexpected(ModelDownloadError::http(
        fmt::format("server rejected incomplete range for {} at byte {}", file.name, s.offset)));
  }
  if (auto flushed = platform::flush_to_disk(s.out); !flushed) return std::unexpected(ModelDownloadError::io(flushed.error()));
  std::FILE* out = s.out;
  s.out = nullptr;
  if (std::fclose(out) != 0) return std::unexpected(ModelDownloadError::io(errno_text(errno)));

  uint64_t promised = sat_add(s.expected_end, 1);
  if (s.written != promised) {
    return std::unexpected(ModelDownloadError::http(
        fmt::format("response for {} ended at {} bytes; Content-Range promised {}", file.name, s.written, promised)));
  }
  if (s.written != file.size) {
    emit_download_progress(job, sat_add(completed, s.written), total, "downloading", std::nullopt);
    return std::unexpected(ModelDownloadError::http(fmt::format(
        "response for {} supplied a valid but incomplete range ending at {}", file.name, s.expected_end)));
  }
  if (sat_add(completed, s.written) != s.last_reported) {
    emit_download_progress(job, sat_add(completed, s.written), total, "downloading", std::nullopt);
  }
  return s.written;
}

}  // namespace

std::string ModelDownloadError::display() const {
  switch (kind_) {
    case Kind::Busy: return std::string(kModelDownloadBusyText);
    case Kind::Http: return "http: " + text_;
    case Kind::Io: return "io: " + text_;
    case Kind::Sha256Mismatch: return "sha256 mismatch for " + text_;
    case Kind::InsufficientDisk:
      return fmt::format("not enough disk space: need {}, {} available", gigabytes(need_), gigabytes(available_));
  }
  return text_;
}

platform::Json ModelDownloadProgressEvent::to_json() const { return boundary::write(*this); }

DownloadProgressSink app_progress_sink(const platform::AppHandle& app) {
  return [app](const ModelDownloadProgressEvent& event) { (void)platform::emit_typed_event(app, event); };
}

std::optional<DownloadBusyToken> take_download_busy_token() {
  if (!try_take_model_download_busy()) return std::nullopt;
  return DownloadBusyToken(static_cast<void*>(nullptr), [](void*) { release_model_download_busy(); });
}

void emit_download_progress(const DownloadJob& job, uint64_t downloaded, uint64_t total, std::string_view phase,
                            std::optional<std::string> error) {
  uint64_t d = job.reported_bytes->load();
  while (d < downloaded && !job.reported_bytes->compare_exchange_weak(d, downloaded)) {
  }
  d = std::max(d, downloaded);
  uint64_t percent = total == 0 ? 0 : static_cast<uint64_t>(static_cast<unsigned __int128>(std::min(d, total)) * 100 / total);
  constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
  ModelDownloadProgressEvent event{
      .model_id = job.descriptor.id,
      .downloaded_bytes = static_cast<uint32_t>(std::min(d, kMax32)),
      .total_bytes = static_cast<uint32_t>(std::min(total, kMax32)),
      .percent = static_cast<uint8_t>(percent),
      .phase = std::string(phase),
      .error = std::move(error),
  };
  if (job.emit) job.emit(event);
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = value.substr(0, slash);
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = parse_u64(range.substr(0, dash));
  auto end = parse_u64(range.substr(dash + 1));
  auto total = parse_u64(value.substr(slash + 1));
  if (!start || !end || !total || *start > *end || *end >= *total) return std::nullopt;
  return ContentRange{*start, *end, *total};
}

std::optional<uint64_t> free_disk_space(const fs::path& path) {
  std::error_code ec;
  fs::space_info info = fs::space(path, ec);
  if (ec || info.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  return static_cast<uint64_t>(info.available);
}

uint64_t remaining_download_bytes(const fs::path& profile_dir, const ProfileDescriptor& descriptor) {
  uint64_t sum = 0;
  for (const ProfileFile& file : descriptor.files) {
    std::error_code ec;
    uint64_t final_len = fs::file_size(profile_dir / file.name, ec);
    if (!ec && final_len == file.size) continue;
    uint64_t part_len = fs::file_size(profile_dir / (file.name + std::string(kPartSuffix)), ec);
    sum = sat_add(sum, ec ? file.size : file.size - std::min(file.size, part_len));
  }
  return sum;
}

std::expected<void, std::error_code> clean_profile_dir(const fs::path& profile_dir, const ProfileDescriptor& descriptor) {
  auto kept = [&](const std::string& name) {
    for (const ProfileFile& file : descriptor.files) {
      if (name == file.name || name == file.name + std::string(kPartSuffix)) return true;
    }
    return false;
  };
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(profile_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return std::unexpected(ec);
  for (const fs::path& path : entries) {
    auto meta = platform::entry_meta(path);
    if (!meta) return std::unexpected(meta.error());
    if (meta->kind == platform::EntryKind::Symlink) {
      fs::remove(path, ec);  // the link itself, never its target
    } else if (meta->kind == platform::EntryKind::Directory) {
      fs::remove_all(path, ec);
    } else if (!kept(path.filename().string())) {
      fs::remove(path, ec);
    }
    if (ec) return std::unexpected(ec);
  }
  return {};
}

std::expected<void, ModelDownloadError> ensure_download_space(const fs::path& profile_dir,
                                                              const ProfileDescriptor& descriptor,
                                                              const FreeSpaceProbe& free_space) {
  auto probe = free_space ? free_space : FreeSpaceProbe(&free_disk_space);
  // The preparation after the download writes its files beside the model's; a volume without room for them
  // would fill up after the model was reported installed.
  auto needed = [&] {
    uint64_t remaining = remaining_download_bytes(profile_dir, descriptor);
    return sat_add(sat_add(remaining, remaining / 10), encoder_preparation_bytes(descriptor));
  };
  if (platform::entry_meta(profile_dir)) {
    if (auto cleaned = clean_profile_dir(profile_dir, descriptor); !cleaned) {
      return std::unexpected(ModelDownloadError::io(cleaned.error().message()));
    }
    uint64_t need = needed();
    auto available = probe(profile_dir);
    if (available && *available < need) return std::unexpected(ModelDownloadError::insufficient_disk(need, *available));
    return {};
  }
  fs::path existing = profile_dir;
  bool found = false;
  for (fs::path p = profile_dir.parent_path(); !p.empty(); p = p.parent_path()) {
    if (platform::entry_meta(p)) {
      existing = p;
      found = true;
      break;
    }
    if (p == p.parent_path()) break;
  }
  uint64_t need = needed();
  auto available = probe(found ? existing : profile_dir);
  if (available && *available < need) return std::unexpected(ModelDownloadError::insufficient_disk(need, *available));
  std::error_code ec;
  fs::create_directories(profile_dir, ec);
  if (ec) return std::unexpected(ModelDownloadError::io(ec.message()));
  return {};
}

namespace {

// A folder this run made and left without a byte of the model in it is removed again: an empty (or all-empty)
// profile folder reads as a broken install, and the user would be told to repair a model never had.
void remove_if_nothing_written(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> empty_files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto meta = platform::entry_meta(it->path());
    if (!meta || meta->kind != platform::EntryKind::File || meta->size != 0) return;
    empty_files.push_back(it->path());
  }
  if (ec) return;
  for (const auto& f : empty_files)
    if (!fs::remove(f, ec) && ec) return;
  fs::remove(dir, ec);
}

std::expected<void, ModelDownloadError> download_profile_files(DownloadJob& job);

}  // namespace

std::expected<void, ModelDownloadError> model_file_download(DownloadJob& job) {
  const fs::path dir = job.models_root / job.descriptor.id;
  // The cleaning below would remove what a preparation of the last download is still writing.
  wait_for_encoder_preparation(dir);
  const bool had_folder = platform::entry_meta(dir).has_value();
  auto done = download_profile_files(job);
  if (!done && !had_folder) remove_if_nothing_written(dir);
  return done;
}

namespace {

std::expected<void, ModelDownloadError> download_profile_files(DownloadJob& job) {
  const ProfileDescriptor& d = job.descriptor;
  const fs::path dir = job.models_root / d.id;
  const uint64_t total = d.total_bytes;
  if (auto plain = ensure_plain_directory(dir); !plain) return std::unexpected(ModelDownloadError::io(plain.error()));
  if (auto space = ensure_download_space(dir, d, job.free_space); !space) return std::unexpected(space.error());

  uint64_t observed = probe_total(job);
  if (observed != 0 && observed != total) {
    log::write(log::Level::Debug, "nuvek_core::local::model_manager", "model download HEAD total differs from descriptor",
               {log::kv("model_id", d.id), log::kv("observed_total", observed), log::kv("manifest_total", total)});
  }

  uint64_t completed = 0;
  for (const ProfileFile& file : d.files) {
    if (job.cancel->load()) return std::unexpected(ModelDownloadError::http("cancelled"));
    const fs::path final_path = dir / file.name;
    const fs::path part = dir / (file.name + std::string(kPartSuffix));
    if (platform::entry_meta(final_path)) {
      emit_download_progress(job, completed, total, "verifying", std::nullopt);
      auto matches = hash_file_sha256(final_path, file.size, file.sha256);
      if (!matches) return std::unexpected(ModelDownloadError::io(matches.error().message()));
      if (*matches) {
        if (auto removed = remove_file_if_present(part); !removed) {
          return std::unexpected(ModelDownloadError::io(removed.error().message()));
        }
        completed = sat_add(completed, file.size);
        emit_download_progress(job, completed, total, "downloading", std::nullopt);
        continue;
      }
    }
    auto written = fetch_file(job, file, part, completed);
    if (!written) return std::unexpected(written.error());
    completed = sat_add(completed, *written);
    emit_download_progress(job, completed, total, "verifying", std::nullopt);
    auto matches = hash_file_sha256(part, file.size, file.sha256);
    if (!matches) return std::unexpected(ModelDownloadError::io(matches.error().message()));
    if (!*matches) return std::unexpected(ModelDownloadError::sha256_mismatch(file.name));
    if (auto moved = replace_file(part, final_path); !moved) return std::unexpected(ModelDownloadError::io(moved.error()));
  }
  if (auto recorded = record_verified_install(dir, d); !recorded) {
    return std::unexpected(ModelDownloadError::io(recorded.error()));
  }
  // The model is installed once it is verified. The encoder's preparation (prepare_downloaded_encoder) takes
  // as long as a load and follows "done"; announced before it, so that no load of the folder starts without
  // waiting for the prepared encoder.
  job.preparation = announce_encoder_preparation(dir);
  emit_download_progress(job, total, total, "done", std::nullopt);
  return {};
}

}  // namespace

}  // namespace nuvek::local
