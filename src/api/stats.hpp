// Dictation sessions recorded for the user's statistics. Each delivered dictation hands one `SessionStat` to the
// uploader, which queues it; the upload loop (arriving with the service client) sends the queue every 30 s.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nuvek::api {

// Fields in this order, as the service takes them.
struct SessionStat {
  std::string client_id;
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

class StatsUploader {
 public:
  // Queues the record; one whose duration is below 1 ms is dropped with a warning.
  void record(SessionStat stat);
  std::vector<SessionStat> queued() const;
  // Empties the queue and hands back what it held (the upload loop).
  std::vector<SessionStat> take_all();

 private:
  mutable std::mutex mutex_;
  std::vector<SessionStat> queue_;
};

}  // namespace nuvek::api
