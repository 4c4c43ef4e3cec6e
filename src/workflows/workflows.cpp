#include "workflows/workflows.hpp"

namespace nuvek::workflows {

nlohmann::ordered_json to_json(const LastRunReceipt& r) {
  auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json j;
  j["workflowId"] = opt(r.workflow_id);
  j["stt"] = r.stt;
  j["tone"] = opt(r.tone);
  j["toneStyle"] = opt(r.tone_style);
  j["translateTarget"] = opt(r.translate_target);
  j["sttLatencyMs"] = opt(r.stt_latency_ms);
  j["formatLatencyMs"] = opt(r.format_latency_ms);
  j["totalMs"] = opt(r.total_ms);
  j["finishedAt"] = r.finished_at;
  j["textChars"] = r.text_chars;
  return j;
}

std::optional<LastRunReceipt> LastRunReceiptStore::get() const {
  std::shared_lock lock(mutex_);
  return receipt_;
}

void LastRunReceiptStore::replace(LastRunReceipt receipt) {
  std::unique_lock lock(mutex_);
  receipt_ = std::move(receipt);
}

}  // namespace nuvek::workflows
