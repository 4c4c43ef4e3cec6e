// One model file fetched into its partial file: a plain request, or a range that resumes where an earlier run
// stopped, the reply's status and Content-Range checked before a byte is written, the body streamed to disk with
// progress; and the HEAD probe of the profile's total.
#include "local/local.hpp"
#include "local/download_internal.hpp"
#include "platform/durable_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <limits>

namespace nuvek::local {

namespace {

// Progress step in bytes: chunk lets an event out once the count has grown by at least this much
// since the last one, so small pieces of a body don't each raise an event.
constexpr uint64_t kReportStep = 4'000'000;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A decimal number that fits in 64 bits, with an optional leading "+".
std::optional<uint64_t> parse_u64(std::string_view s) {
  // One sign at most is dropped: "+5" gives 5, while "+" alone and "++5" give nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With n at
    // 1844674407370955161 a next digit of 5 still fits (the 64-bit maximum), a 6 is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Accepts tab and 0x20 to 0x7E, and also an empty string; header values are screened with it
// before they are parsed.
bool visible_ascii(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u > 0x7E) return false;
  }
  return true;
}

// Text for error messages: 416 gives "416 Range Not Satisfiable", and a code outside the table
// keeps its number before the placeholder.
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

// Where one file's body goes while it streams, and what the reply's head decided.
struct Stream {
  const DownloadJob* job = nullptr;
  const ProfileFile* file = nullptr;
  fs::path part;
  uint64_t completed = 0;
  // Bytes the partial file held when the request was built; decide sets it back to 0 when the
  // server sends the whole file instead.
  uint64_t offset = 0;
  // Position in the file, not bytes received in this run: it starts at offset.
  uint64_t written = 0;
  // Index of the last byte promised, inclusive, so the promised length is one more.
  uint64_t expected_end = 0;
  uint64_t last_reported = 0;
  bool decided = false;
  bool rejected_range = false;  // a 416 to a resumed request
  std::FILE* out = nullptr;
  // The sink can only answer true or false, so the reason for a stop is kept here for
  // fetch_profile_file to return.
  std::optional<ModelDownloadError> error;

  // Covers the early returns; whoever closes the file first must also null the pointer, or it
  // would be closed twice.
  ~Stream() {
    if (out) std::fclose(out);
  }

  // Acts on the status of the reply; false when the body must not be written.
  bool decide(const net::HttpResponse& head) {
    // Set before any check, so that a refused reply is not judged a second time after the
    // transfer.
    decided = true;
    const std::string& name = file->name;
    long status = head.status;
    bool append = false;
    // A 206 counts only as the answer to a range request; one that answers a plain request ends in
    // the unexpected-status error.
    if (offset > 0 && status == 206) {
      auto value = head.header("Content-Range");
      std::optional<ContentRange> range;
      if (value && visible_ascii(*value)) range = parse_content_range(*value);
      // Appending is right only if the range starts exactly where the partial file ends. With 400
      // of 1000 bytes held, "bytes 400-999/1000" passes; another start would leave a gap or repeat
      // bytes, and another total means a different file.
      if (!range || range->start != offset || range->total != file->size) {
        error =
            ModelDownloadError::http(fmt::format("invalid Content-Range while resuming {} at byte {}", name, offset));
        return false;
      }
      expected_end = range->end;
      append = true;
    } else if (status == 200) {
      // A 200 carries the file from its first byte even if a range was asked for, so the held
      // bytes are dropped and the "wb" below truncates them.
      offset = 0;
      expected_end = file->size == 0 ? 0 : file->size - 1;
    } else if (offset > 0 && status == 416) {
      rejected_range = true;
      return false;
    } else {
      error = ModelDownloadError::http(fmt::format("unexpected HTTP status {} for {}", status_text(status), name));
      return false;
    }
    // Opened only after the head is accepted, so a refused reply leaves the partial file as it was
    // for a later resume.
    out = std::fopen(part.c_str(), append ? "ab" : "wb");
    if (!out) {
      error = ModelDownloadError::io(errno_text(errno));
      return false;
    }
    written = offset;
    return true;
  }

  bool chunk(std::string_view data) {
    // Checked before writing, so the partial file never grows past the manifest size: at 900 of
    // 1000 bytes a piece of 150 is refused whole. The file is removed, and the next run starts
    // from zero.
    if (written + data.size() > file->size) {
      std::fclose(out);
      out = nullptr;
      std::error_code ignored;
      fs::remove(part, ignored);
      error = ModelDownloadError::http(fmt::format("response for {} exceeds manifest size", file->name));
      return false;
    }
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), out) != data.size()) {
      // A short write may leave errno at 0, which would read as success; EIO stands in for it.
      error = ModelDownloadError::io(errno_text(errno ? errno : EIO));
      return false;
    }
    written += data.size();
    uint64_t downloaded = saturating_add(completed, written);
    // The first test keeps the unsigned subtraction from wrapping. After a resume at 6,000,000
    // that the server answers with a 200, the count restarts below last_reported, and no event
    // goes out until it reaches 10,000,000.
    if (downloaded > last_reported && downloaded - last_reported >= kReportStep) {
      emit_download_progress(*job, downloaded, job->descriptor.total_bytes, "downloading", std::nullopt);
      last_reported = downloaded;
    }
    return true;
  }
};

}  // namespace

// The size probe: the sum of the files' Content-Length as their HEAD replies give it. Never fails.
uint64_t probe_download_total(const DownloadJob& job) {
  uint64_t sum = 0;
  for (const ProfileFile& file : job.descriptor.files) {
    auto client = net::HttpClient::create(job.http);
    // A file whose client, request or length fails adds nothing, so the sum may be partial; the
    // download only logs a difference from the descriptor.
    if (!client) continue;
    net::HttpRequest request;
    request.method = "HEAD";
    request.url = file.url;
    auto response = client->perform(request, job.cancel);
    if (!response) continue;
    auto length = response->header("Content-Length");
    if (!length || !visible_ascii(*length)) continue;
    if (auto n = parse_u64(*length)) sum = saturating_add(sum, *n);
  }
  return sum;
}

// Fetches one file into its partial file; the number of bytes it holds once the body is complete.
std::expected<uint64_t, ModelDownloadError> fetch_profile_file(const DownloadJob& job, const ProfileFile& file,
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
  // On an error file_size returns the largest value, not 0, so a missing file has to be mapped to
  // a fresh start here.
  s.offset = ec ? 0 : length;
  if (s.offset > file.size) {
    // Longer than the file can be: its content cannot be trusted for a resume.
    fs::resize_file(part, 0, ec);
    if (ec) return std::unexpected(ModelDownloadError::io(ec.message()));
    s.offset = 0;
  }
  s.last_reported = saturating_add(completed, s.offset);
  emit_download_progress(job, s.last_reported, total, "downloading", std::nullopt);
  // A partial file already at full length needs no request; the caller's SHA-256 check decides
  // whether its content is right.
  if (s.offset == file.size) return s.offset;

  // Plain HTTP only to this machine (a local model server); the digest check below holds either way.
  if (!net::bearer_token_may_travel(file.url)) {
    return std::unexpected(
        ModelDownloadError::http(fmt::format("refusing an address that is not HTTPS for {}", file.name)));
  }
  auto client = net::HttpClient::create(job.http);
  if (!client) return std::unexpected(ModelDownloadError::http(client.error()));
  net::HttpRequest request;
  request.url = file.url;
  request.timeout = std::chrono::milliseconds(0);  // a model file takes as long as it takes
  if (s.offset > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", s.offset));
  // The head is judged once, on the first piece. The lambda refers to s, which therefore has to
  // outlive perform.
  request.body_sink = [&s](const net::HttpResponse& head, std::string_view data) {
    if (!s.decided && !s.decide(head)) return false;
    return s.chunk(data);
  };
  auto response = client->perform(request, job.cancel);
  // Looked at before the client's own result, so the caller gets the specific cause rather than a
  // generic aborted transfer.
  if (s.error) return std::unexpected(*s.error);
  if (!response && !s.rejected_range) return std::unexpected(ModelDownloadError::http(response.error()));
  // A reply without a body never reaches the sink, so its status is judged here; an accepted one
  // also opens the file that is flushed below.
  if (response && !s.decided && !s.decide(*response) && s.error) return std::unexpected(*s.error);
  if (s.rejected_range) {
    // The offset was below file.size when the request was built, so a full length now means the
    // file grew meanwhile, and it is accepted as complete.
    uint64_t now = fs::file_size(part, ec);
    if (ec) now = 0;
    if (now == file.size) {
      emit_download_progress(job, saturating_add(completed, now), total, "downloading", std::nullopt);
      return now;
    }
    return std::unexpected(ModelDownloadError::http(
        fmt::format("server rejected incomplete range for {} at byte {}", file.name, s.offset)));
  }
  // The data must be on disk before the caller renames the file into place, because replace_file
  // syncs only the folder.
  if (auto flushed = platform::flush_to_disk(s.out); !flushed)
    return std::unexpected(ModelDownloadError::io(flushed.error()));
  std::FILE* out = s.out;
  // Cleared before fclose, which gives up the handle even when it fails; the destructor must not
  // close it again.
  s.out = nullptr;
  if (std::fclose(out) != 0) return std::unexpected(ModelDownloadError::io(errno_text(errno)));

  uint64_t promised = saturating_add(s.expected_end, 1);
  if (s.written != promised) {
    return std::unexpected(ModelDownloadError::http(
        fmt::format("response for {} ended at {} bytes; Content-Range promised {}", file.name, s.written, promised)));
  }
  // A range can keep its promise and still stop short: "bytes 400-699/1000" leaves 700 bytes. That
  // is an error for this run, but the bytes stay and the next run resumes at 700.
  if (s.written != file.size) {
    emit_download_progress(job, saturating_add(completed, s.written), total, "downloading", std::nullopt);
    return std::unexpected(ModelDownloadError::http(
        fmt::format("response for {} supplied a valid but incomplete range ending at {}", file.name, s.expected_end)));
  }
  // Skips a duplicate event when the last piece was itself reported.
  if (saturating_add(completed, s.written) != s.last_reported) {
    emit_download_progress(job, saturating_add(completed, s.written), total, "downloading", std::nullopt);
  }
  return s.written;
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

}  // namespace nuvek::local
