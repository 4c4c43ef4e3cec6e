#include "api/api.hpp"

#include "log/log.hpp"

namespace nuvek::api {
namespace {

constexpr std::string_view kQueueTarget = "nuvek_core::sync::stats";
constexpr std::string_view kLoopTarget = "nuvek_core";

template <class T>
void put_optional(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

}  // namespace

Json to_json(const SessionStat& s) {
  Json j = Json::object();
  j["client_id"] = s.client_id;
  j["word_count"] = s.word_count;
  j["duration_ms"] = s.duration_ms;
  j["recorded_at"] = s.recorded_at;
  put_optional(j, "speech_duration_ms", s.speech_duration_ms);
  put_optional(j, "provider", s.provider);
  put_optional(j, "speech_model", s.speech_model);
  put_optional(j, "cleanup_model", s.cleanup_model);
  put_optional(j, "transcription_ms", s.transcription_ms);
  put_optional(j, "cleanup_ms", s.cleanup_ms);
  put_optional(j, "detected_language", s.detected_language);
  put_optional(j, "tone", s.tone);
  return j;
}

Json session_stats_request(const std::vector<SessionStat>& stats) {
  Json sessions = Json::array();
  for (const auto& s : stats) sessions.push_back(to_json(s));
  Json j = Json::object();
  j["sessions"] = std::move(sessions);
  return j;
}

void StatsUploader::record(SessionStat stat) {
  if (stat.duration_ms < 1) {
    log::write(log::Level::Warn, kQueueTarget, "dropping session stat with non-positive duration",
               {log::kv("client_id", stat.client_id), log::kv("duration_ms", stat.duration_ms)});
    return;
  }
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(stat));
}

std::vector<SessionStat> StatsUploader::queued() const {
  std::lock_guard lock(mutex_);
  return queue_;
}

std::vector<SessionStat> StatsUploader::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(queue_, {});
}

asio::awaitable<std::expected<size_t, StatsUploadError>> StatsUploader::push_pending() {
  std::vector<SessionStat> batch = take_all();
  if (batch.empty()) co_return size_t{0};

  // Back in front of whatever the pipeline queued meanwhile, in the order they had.
  auto put_back = [this, &batch] {
    std::lock_guard lock(mutex_);
    queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  };
  std::expected<void, ApiError> sent = std::unexpected(ApiError::no_auth_session());
  if (client_) {
    const ApiClient api = *client_;
    try {
      auto posting = api.post_json_no_reply("/v1/stats/sessions", session_stats_request(batch));
      sent = co_await std::move(posting);
    } catch (...) {
      // The task was cancelled (or worse) with the request out: the records were not accepted.
      put_back();
      throw;
    }
  }
  if (!sent) {
    put_back();
    co_return std::unexpected(StatsUploadError{std::move(sent.error())});
  }
  co_return batch.size();
}

asio::awaitable<void> stats_sessions_push_loop(std::shared_ptr<const auth::TokenSource> tokens,
                                               std::shared_ptr<StatsUploader> uploader,
                                               std::shared_ptr<runtime::Clock> clock) {
  for (;;) {
    co_await clock->sleep_for(kStatsPushInterval);
    if (!tokens || !tokens->is_valid()) continue;
    auto pushed = co_await uploader->push_pending();
    if (!pushed) {
      log::warn(kLoopTarget, "stats push_pending failed: {}", pushed.error().display());
    } else if (*pushed > 0) {
      log::debug(kLoopTarget, "flushed {} session stats", *pushed);
    }
  }
}

}  // namespace nuvek::api
