// The last-run receipt: how the latest delivered dictation was served, for the front-end, and the one shared copy
// of it.
#pragma once

#include "boundary/declare.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>

namespace nuvek::workflows {

// How the latest delivered dictation was served. JSON fields in this order, camelCase.
struct LastRunReceipt {
  std::optional<std::string> workflow_id;
  std::string stt;
  std::optional<std::string> tone;
  std::optional<std::string> tone_style;
  std::optional<std::string> translate_target;
  std::optional<int32_t> stt_latency_ms;
  std::optional<int32_t> format_latency_ms;
  std::optional<int32_t> total_ms;
  std::string finished_at;  // RFC 3339
  uint32_t text_chars = 0;
  bool operator==(const LastRunReceipt&) const = default;
};

inline auto declaration(boundary::Tag<LastRunReceipt>) {
  using R = LastRunReceipt;
  using boundary::field;
  return boundary::record(
      "LastRunReceipt", "nuvek_core::workflows::receipt",
      boundary::fields(
          field(&R::workflow_id, "workflow_id", " Active workflow id at the time of dictation, if any."),
          field(&R::stt, "stt", " STT provider/model label, e.g. \"server-ws\" or \"parakeet\"."),
          field(&R::tone, "tone", " Tone provider label, e.g. \"server\" or \"openai\". None when tone was off."),
          field(&R::tone_style, "tone_style", " Tone style id used, e.g. \"professional\". None when tone was off."),
          field(&R::translate_target, "translate_target",
                " Translate target language ISO code, e.g. \"uk\". None when translate off."),
          field(&R::stt_latency_ms, "stt_latency_ms", " STT round-trip latency in milliseconds."),
          field(&R::format_latency_ms, "format_latency_ms", " Tone/format stage latency in milliseconds."),
          field(&R::total_ms, "total_ms",
                " Total pipeline wall-clock time in milliseconds (recording stop \u2192 paste)."),
          field(&R::finished_at, "finished_at", " RFC3339 timestamp when this receipt was recorded."),
          field(&R::text_chars, "text_chars", " Number of characters in the final pasted text.")),
      {.documentation = " A snapshot of the pipeline that actually ran after the last dictation.\n"
                        " All fields are optional to handle partial pipelines gracefully (e.g. tone\n"
                        " stage disabled, translate not configured).",
       .rule = boundary::RenameRule::CamelCase});
}

nlohmann::ordered_json to_json(const LastRunReceipt& receipt);

// The shared latest receipt behind a read-write lock; empty at start.
class LastRunReceiptStore {
 public:
  std::optional<LastRunReceipt> get() const;
  void replace(LastRunReceipt receipt);

 private:
  mutable std::shared_mutex mutex_;
  std::optional<LastRunReceipt> receipt_;
};

}  // namespace nuvek::workflows
