// How one dictation ended, as the front-end is told in "dictation-outcome-event".
#pragma once

#include "boundary/declare.hpp"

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
  boundary::Json to_json() const;
  bool operator==(const DictationOutcomeEvent&) const = default;
};

inline auto declaration(boundary::Tag<DictationOutcomeKind>) {
  return boundary::enumeration<DictationOutcomeKind>("DictationOutcomeKind", "nuvek_core::domain::dictation",
                                                     {{"Delivered"}, {"NoSpeech"}, {"Error"}},
                                                     {.rule = boundary::RenameRule::SnakeCase});
}
inline auto declaration(boundary::Tag<DictationOutcomeEvent>) {
  return boundary::record("DictationOutcomeEvent", "nuvek_core::domain::dictation",
                          boundary::fields(boundary::field(&DictationOutcomeEvent::kind, "kind"),
                                           boundary::field(&DictationOutcomeEvent::stage, "stage"),
                                           boundary::field(&DictationOutcomeEvent::message, "message")));
}
inline boundary::Json DictationOutcomeEvent::to_json() const { return boundary::write(*this); }

}  // namespace nuvek::domain
