// How one dictation ended, as the front-end is told in "dictation-outcome-event".
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuvek::domain {

enum class DictationOutcomeKind : uint8_t { Delivered = 0, NoSpeech = 1, Error = 2 };

// "delivered", "no_speech", "error".
constexpr std::string_view to_wire(DictationOutcomeKind k) {
  switch (k) {
    case DictationOutcomeKind::Delivered: return "delivered";
    case DictationOutcomeKind::NoSpeech: return "no_speech";
    case DictationOutcomeKind::Error: return "error";
  }
  return "error";
}

struct DictationOutcomeEvent {
  static constexpr std::string_view kEventName = "dictation-outcome-event";
  static constexpr std::string_view kTypeIdentity = "nuvek_core::domain::dictation::DictationOutcomeEvent";

  DictationOutcomeKind kind = DictationOutcomeKind::Delivered;
  std::optional<std::string> stage;    // the stage label of a no-speech or failed dictation
  std::optional<std::string> message;  // the failure's display text, only for errors

  // {"kind": …, "stage": text or null, "message": text or null}, in that order.
  nlohmann::ordered_json to_json() const {
    auto opt = [](const std::optional<std::string>& v) {
      return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j;
    j["kind"] = std::string(to_wire(kind));
    j["stage"] = opt(stage);
    j["message"] = opt(message);
    return j;
  }
  bool operator==(const DictationOutcomeEvent&) const = default;
};

}  // namespace nuvek::domain
