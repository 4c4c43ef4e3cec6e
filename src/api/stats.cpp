#include "api/stats.hpp"

#include "log/log.hpp"

namespace nuvek::api {

void StatsUploader::record(SessionStat stat) {
  if (stat.duration_ms < 1) {
    log::warn("nuvek_core::api::stats", "dropping session stat with non-positive duration");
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

}  // namespace nuvek::api
