// The voice-activity session as the area and its own tests and benchmark see it: the ONNX Runtime session made
// over the model block, and the slot that keeps it (or why it could not be made) for the process.
#pragma once

#include "vad/vad.hpp"

#include "ort.hpp"

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace nuvek::vad {

// A session over `model` with graph optimisation level 3 (layout) and one intra-operator thread, CPU only.
// Errors are ONNX Runtime's own text.
std::expected<sorvel::ort::Session, std::string> build_vad_session(std::span<const std::byte> model);

// A session made once, or the text of why it could not be made; either stays for the slot's whole life.
// Inference is serialised by the slot's lock, held from the run until both outputs are read.
class VadSessionSlot {
 public:
  explicit VadSessionSlot(std::expected<sorvel::ort::Session, std::string> built);
  VadSessionSlot(const VadSessionSlot&) = delete;
  VadSessionSlot& operator=(const VadSessionSlot&) = delete;

  // Empty when the session is ready; the creation failure otherwise.
  std::optional<std::string> failure() const;

  // One inference step over up to 512 samples (the rest padded with zeros); updates `state` on success.
  std::expected<float, std::string> infer(VadState& state, std::span<const std::int16_t> samples);

 private:
  sorvel::ort::Session session_;
  std::string failure_;
  std::mutex lock_;
  bool poisoned_ = false;  // an exception left the lock while held; later runs refuse to use the session
};

}  // namespace nuvek::vad
