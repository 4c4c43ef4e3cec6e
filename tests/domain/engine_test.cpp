// The engine's states and the one rule of starting and stopping that the hotkey and the tray share.
#include "domain/dictation.hpp"
#include "domain/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

namespace nuvek::domain {
namespace {

constexpr std::array<EngineState, 4> kStates{EngineState::Idle, EngineState::Recording, EngineState::Processing,
                                             EngineState::Error};

// Every request in every state. A start while the last recording is still processed must do nothing (a second
// attempt would race the first one's paste), and an error never traps the user: a start begins anew.
TEST(RecordingStep, EveryRequestInEveryState) {
  using enum RecordingStep;
  struct Row {
    EngineState state;
    RecordingStep start, stop, toggle;
  };
  const Row rows[] = {
      {EngineState::Idle, Start, None, Start},
      {EngineState::Recording, None, Stop, Stop},
      {EngineState::Processing, None, None, None},
      {EngineState::Error, Start, None, Start},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(display_name(r.state));
    EXPECT_EQ(recording_step(RecordingRequest::Start, r.state), r.start);
    EXPECT_EQ(recording_step(RecordingRequest::Stop, r.state), r.stop);
    EXPECT_EQ(recording_step(RecordingRequest::Toggle, r.state), r.toggle);
  }
}

// The rule is constexpr so that it can be read as a table; it must stay one.
static_assert(recording_step(RecordingRequest::Toggle, EngineState::Idle) == RecordingStep::Start);
static_assert(recording_step(RecordingRequest::Toggle, EngineState::Processing) == RecordingStep::None);

// The state's wire name is written twice, by `to_wire` and by the boundary's declaration (which the events and the
// generated bindings use); the two must agree for every state, and the declaration must read its own form back.
TEST(EngineStateNames, WireNameAndDeclarationAgree) {
  struct Row {
    EngineState state;
    const char* wire;
    const char* display;
  };
  const Row rows[] = {
      {EngineState::Idle, "idle", "Idle"},
      {EngineState::Recording, "recording", "Recording"},
      {EngineState::Processing, "processing", "Processing"},
      {EngineState::Error, "error", "Error"},
  };
  ASSERT_EQ(std::size(rows), kStates.size());
  for (const Row& r : rows) {
    EXPECT_EQ(to_wire(r.state), r.wire);
    EXPECT_EQ(display_name(r.state), r.display);
    EXPECT_EQ(boundary::write(r.state), boundary::Json(r.wire));
    EXPECT_EQ(boundary::read<EngineState>(boundary::Json(r.wire)), r.state);
  }
  auto shown = boundary::read<EngineState>(boundary::Json("Idle"));
  ASSERT_FALSE(shown.has_value()) << "the display name is not a wire name";
  EXPECT_THAT(shown.error(), ::testing::StartsWith("unknown variant `Idle`, expected one of `idle`, `recording`"));
}

TEST(DictationOutcomeNames, WireNameAndDeclarationAgree) {
  for (auto [kind, wire] :
       {std::pair{DictationOutcomeKind::Delivered, "delivered"}, std::pair{DictationOutcomeKind::NoSpeech, "no_speech"},
        std::pair{DictationOutcomeKind::Error, "error"}}) {
    EXPECT_EQ(to_wire(kind), wire);
    EXPECT_EQ(boundary::write(kind), boundary::Json(wire));
    EXPECT_EQ(boundary::read<DictationOutcomeKind>(boundary::Json(wire)), kind);
  }
}

// Every member is written, an absent one as null, in the declared order the pages read.
TEST(DomainEvents, PayloadsWriteEveryMemberInOrder) {
  EXPECT_EQ(EngineStateEvent{}.to_json().dump(), R"({"state":"idle","message":null})");
  EXPECT_EQ((EngineStateEvent{EngineState::Processing, std::nullopt}).to_json().dump(),
            R"({"state":"processing","message":null})");
  EXPECT_EQ((DictationOutcomeEvent{DictationOutcomeKind::Error, "paste", "paste: no focus"}).to_json().dump(),
            R"({"kind":"error","stage":"paste","message":"paste: no focus"})");
  EXPECT_EQ(DictationOutcomeEvent{}.to_json().dump(), R"({"kind":"delivered","stage":null,"message":null})");
}

}  // namespace
}  // namespace nuvek::domain
