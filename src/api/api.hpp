// The authenticated client of the maker's service and what is built on it: the signed-in user's profile, the
// dictation statistics with their heat map, and the queue of finished dictations uploaded for those statistics.
//
// Every call reads the session through a `auth::TokenSource`, so a sign-in, a sign-out or a cleared session takes
// effect on the next call. An HTTP 401 reports the refusal to the token source, which signs the user out.
#pragma once

#include "auth/session.hpp"
#include "net/http.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::api {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// The product token and version every request of this client carries as its User-Agent.
inline constexpr std::string_view kUserAgent = "nuvek-desktop/3.0.0-dev.0";

// ---------------------------------------------------------------------------------------------------------------
// The client

class ApiError {
 public:
  enum class Kind : uint8_t { Http, NoAuthSession, Unauthorized, Status, Decode };

  static ApiError http(std::string text) { return ApiError(Kind::Http, 0, std::move(text)); }
  static ApiError no_auth_session() { return ApiError(Kind::NoAuthSession, 0, {}); }
  static ApiError unauthorized() { return ApiError(Kind::Unauthorized, 0, {}); }
  static ApiError status(uint16_t code, std::string body) { return ApiError(Kind::Status, code, std::move(body)); }
  static ApiError decode(std::string text) { return ApiError(Kind::Decode, 0, std::move(text)); }

  Kind kind() const { return kind_; }
  uint16_t status_code() const { return status_; }
  // The transport's text, the reply body (Status, bounded) or why the reply did not decode.
  const std::string& detail() const { return detail_; }
  // "http: …", "no auth session", "unauthorized (401)", "status 500: …", "decode: …"; what the commands return.
  std::string display() const;

  bool operator==(const ApiError&) const = default;

 private:
  ApiError(Kind k, uint16_t s, std::string d) : kind_(k), status_(s), detail_(std::move(d)) {}
  Kind kind_;
  uint16_t status_;
  std::string detail_;
};

struct ApiClientOptions {
  // The service's address: scheme and host, no path, no trailing slash. Request paths are appended as they are.
  std::string base_url;
  // Where the transfers run (the runtime's blocking pool); required.
  asio::any_io_executor blocking;
  // 10 s to connect, 60 s for the whole request; a CA file may be added for a private deployment or tests.
  net::HttpClientOptions http{.user_agent = std::string(kUserAgent)};
};

// Copies share the token source and the HTTP client (and so its connection pool), which is built once, on the
// first request; a failure to build it stops the process. No lock, no per-call state: calls may overlap freely.
//
// Every request: no token gives NoAuthSession and nothing is sent; the token goes as a bearer credential, and only
// over https (or plain http to this machine itself); a transport failure or time-out gives Http; 401 runs the
// token source's `on_unauthorized`, then Unauthorized; another status outside 2xx gives Status with the body
// (invalid UTF-8 shown as U+FFFD, a long body cut to `strings::kPeerTextLimit` bytes with a marker). Nothing is
// retried, cached or logged here.
class ApiClient {
 public:
  ApiClient(std::shared_ptr<const auth::TokenSource> tokens, ApiClientOptions options);

  // JSON GET: the 2xx reply parsed as JSON, no key given twice in one object; otherwise Decode.
  asio::awaitable<std::expected<Json, ApiError>> get_json(std::string path) const;
  // JSON POST: `body` sent as "application/json"; the 2xx reply as for `get_json`.
  asio::awaitable<std::expected<Json, ApiError>> post_json(std::string path, Json body) const;
  // JSON POST without reply: any 2xx succeeds, whatever its body.
  asio::awaitable<std::expected<void, ApiError>> post_json_no_reply(std::string path, Json body) const;

  const std::shared_ptr<const auth::TokenSource>& token_source() const { return tokens_; }
  // The same client (address, HTTP client, pool) reading the session through `tokens` instead: a caller that must
  // speak for one account throughout narrows what the requests carry.
  ApiClient with_token_source(std::shared_ptr<const auth::TokenSource> tokens) const;
  const std::string& base_url() const;
  // The blocking pool the transfers run on.
  const asio::any_io_executor& blocking() const;

 private:
  struct Shared;
  asio::awaitable<std::expected<net::HttpResponse, ApiError>> exchange(std::string method, std::string path,
                                                                       std::optional<std::string> body) const;
  std::shared_ptr<const auth::TokenSource> tokens_;
  std::shared_ptr<Shared> shared_;
};

// ---------------------------------------------------------------------------------------------------------------
// Profile: GET "/v1/me"

// The service's answer: four strings, each empty when the key is absent; null or another type is refused.
struct RawMe {
  std::string email;
  std::string provider;
  std::string first_name;
  std::string last_name;
  bool operator==(const RawMe&) const = default;
};
std::expected<RawMe, std::string> read_raw_me(const Json& json);

// What the front-end gets: empty texts become absent (null), everything else passes unchanged.
struct Me {
  std::optional<std::string> email;
  std::optional<std::string> provider;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  bool operator==(const Me&) const = default;
};
inline auto declaration(boundary::Tag<Me>) {
  return boundary::record(
      "Me", "nuvek_core::api::me", auth::profile_fields<Me>(),
      {.documentation = " Profile shape returned by /v1/me. All fields optional because the server\n"
                        " emits empty strings for unset names; we map \"\" \u2192 None at the boundary so\n"
                        " the UI does not have to handle two empty representations."});
}
Me me_from_raw(RawMe raw);
Json to_json(const Me& me);

struct MeApi {
  ApiClient client;
  // Asks the service every time; nothing is cached.
  asio::awaitable<std::expected<Me, ApiError>> fetch() const;
};

// ---------------------------------------------------------------------------------------------------------------
// Statistics: GET "/v1/stats?period=…" and "/v1/stats/heatmap?months=…"
//
// Reading the service's replies: objects with keys in any order, unknown keys ignored, no key twice, every field
// present (only a chart point's `date` and `hour` may be absent, and read as empty), texts as strings (null is
// refused), numbers as integers within 32 bits.

struct ChartPoint {
  std::string date;
  std::string hour;
  int32_t words = 0;
  int32_t avg_wpm = 0;
  int32_t sessions = 0;
  bool operator==(const ChartPoint&) const = default;
};

struct StatsAggregate {
  std::string period;
  int32_t total_words = 0;
  int32_t avg_wpm = 0;
  int32_t best_wpm = 0;
  int32_t sessions = 0;
  int32_t streak = 0;
  std::vector<ChartPoint> chart;
  bool operator==(const StatsAggregate&) const = default;
};

struct HeatmapDay {
  std::string date;  // a UTC day, "2026-12-16"
  int32_t words = 0;
  int32_t sessions = 0;
  bool operator==(const HeatmapDay&) const = default;
};

struct HeatmapResponse {
  std::vector<HeatmapDay> days;
  bool operator==(const HeatmapResponse&) const = default;
};

inline auto declaration(boundary::Tag<ChartPoint>) {
  return boundary::record(
      "ChartPoint", "nuvek_core::api::stats",
      boundary::fields(boundary::field_or_default(&ChartPoint::date, "date"),
                       boundary::field_or_default(&ChartPoint::hour, "hour"),
                       boundary::field(&ChartPoint::words, "words"), boundary::field(&ChartPoint::avg_wpm, "avg_wpm"),
                       boundary::field(&ChartPoint::sessions, "sessions")),
      {.documentation = " One slot in the Dashboard line chart. `date` is set for daily aggregates\n"
                        " (week / month period), `hour` for hourly aggregates (day period); the\n"
                        " server tags whichever is appropriate with the other as empty."});
}
inline auto declaration(boundary::Tag<StatsAggregate>) {
  return boundary::record(
      "StatsAggregate", "nuvek_core::api::stats",
      boundary::fields(
          boundary::field(&StatsAggregate::period, "period"),
          boundary::field(&StatsAggregate::total_words, "total_words"),
          boundary::field(&StatsAggregate::avg_wpm, "avg_wpm"), boundary::field(&StatsAggregate::best_wpm, "best_wpm"),
          boundary::field(&StatsAggregate::sessions, "sessions"), boundary::field(&StatsAggregate::streak, "streak"),
          boundary::field(&StatsAggregate::chart, "chart")),
      {.documentation = " `/v1/stats` aggregate response.\n"
                        "\n"
                        " Gamification is intentionally NOT modeled here \u2014 the field stays on the\n"
                        " server until the dashboard's gamification interface exists, and the JSON\n"
                        " reader drops it quietly as a field it does not know, so the frontend never\n"
                        " notices it."});
}
inline auto declaration(boundary::Tag<HeatmapDay>) {
  return boundary::record(
      "HeatmapDay", "nuvek_core::api::stats",
      boundary::fields(boundary::field(&HeatmapDay::date, "date"), boundary::field(&HeatmapDay::words, "words"),
                       boundary::field(&HeatmapDay::sessions, "sessions")),
      {.documentation = " One day in the heatmap grid."});
}
inline auto declaration(boundary::Tag<HeatmapResponse>) {
  return boundary::record("HeatmapResponse", "nuvek_core::api::stats",
                          boundary::fields(boundary::field(&HeatmapResponse::days, "days")));
}

// The keys of the statistics reply in field order ("period" … "chart" to 0..6); any other key gives 7, a member
// that is skipped.
inline size_t stats_aggregate_field(std::string_view key) { return boundary::Codec<StatsAggregate>::field_index(key); }

std::expected<StatsAggregate, std::string> read_stats_aggregate(const Json& json);
std::expected<HeatmapResponse, std::string> read_heatmap(const Json& json);
// Fields in declaration order; a chart point always carries both `date` and `hour`.
Json to_json(const StatsAggregate& stats);
Json to_json(const HeatmapResponse& heatmap);

struct StatsApi {
  ApiClient client;
  // The period goes into the query as it is: not checked against the known ones, not escaped.
  asio::awaitable<std::expected<StatsAggregate, ApiError>> fetch(std::string period) const;
  // Any number, zero and negative ones included, is sent in decimal.
  asio::awaitable<std::expected<HeatmapResponse, ApiError>> fetch_heatmap(int32_t months) const;
};

// ---------------------------------------------------------------------------------------------------------------
// Dictation-session upload: POST "/v1/stats/sessions"

// One finished dictation, fields in the order the service takes them. Absent optional fields are left out of the
// JSON entirely.
struct SessionStat {
  std::string client_id;  // a random UUID, the same every time the record is sent
  uint64_t word_count = 0;
  uint64_t duration_ms = 0;
  std::string recorded_at;  // RFC 3339
  std::optional<uint64_t> speech_duration_ms;
  std::optional<std::string> provider;
  std::optional<std::string> speech_model;
  std::optional<std::string> cleanup_model;
  std::optional<uint64_t> transcription_ms;
  std::optional<uint64_t> cleanup_ms;
  std::optional<std::string> detected_language;
  std::optional<std::string> tone;
  bool operator==(const SessionStat&) const = default;
};
Json to_json(const SessionStat& stat);
// {"sessions": [...]}, oldest first.
Json session_stats_request(const std::vector<SessionStat>& stats);

struct StatsUploadError {
  ApiError api;
  std::string display() const { return "api: " + api.display(); }  // only ever logged
};

// The in-memory queue of finished dictations. The pipeline records; the upload loop pushes. The lock is held only
// to append, take or put back, never across a request; a failed batch goes back in front, so records keep their
// order across any number of failed cycles. Nothing is saved when the application exits.
class StatsUploader {
 public:
  explicit StatsUploader(ApiClient client) : client_(std::move(client)) {}
  // Without a client the queue only fills: every push fails with "no auth session" and keeps the records.
  StatsUploader() = default;

  // Queues the record; one whose duration is below 1 ms is dropped with a warning. Never waits for the network.
  void record(SessionStat stat);
  std::vector<SessionStat> queued() const;
  // Empties the queue and hands back what it held.
  std::vector<SessionStat> take_all();

  // Sends everything queued in one request. 0 without a request when the queue is empty; the number sent on a
  // 2xx; on any error the records are back at the front of the queue.
  asio::awaitable<std::expected<size_t, StatsUploadError>> push_pending();

 private:
  std::optional<ApiClient> client_;
  mutable std::mutex mutex_;
  std::vector<SessionStat> queue_;
};

inline constexpr std::chrono::seconds kStatsPushInterval{30};

// For the whole run: a fresh 30 s sleep, then, only while `tokens` says the session is valid, one `push_pending`
// whose outcome is logged. Never returns; aborting its task ends it.
asio::awaitable<void> stats_sessions_push_loop(std::shared_ptr<const auth::TokenSource> tokens,
                                               std::shared_ptr<StatsUploader> uploader,
                                               std::shared_ptr<runtime::Clock> clock = runtime::Clock::system());

}  // namespace nuvek::api
