// What the recogniser router needs of the local speech models: whether the local recogniser may serve a dictation,
// and the local recogniser itself. The speech-model area (src/local) provides the real ones; the stand-ins below
// serve a router given none (the router's own tests) and report that no local model is ready.
#pragma once

#include "stt/engine.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace nuvek::stt {

// The two facts the local-model check reports.
struct LocalModelReadiness {
  // The requested profile id is present, not empty, exactly the active profile's id and a known profile's id.
  bool requested_is_active = false;
  // That profile's directory passed the install verification (run only when the first fact and the flag hold).
  bool install_verified = false;
  bool operator==(const LocalModelReadiness&) const = default;
};

// The router's view of the local speech-model state. Each operation takes its lock only while it reads.
class LocalModelState {
 public:
  virtual ~LocalModelState() = default;
  // The service's local-models configuration flag, read under its read lock (true until the service says no).
  virtual bool parakeet_enabled() const = 0;
  // The active local profile's id, read under the model manager's lock.
  virtual std::optional<std::string> active_profile_id() const = 0;
  // Checks the requested profile against the active one and, when it matches and `parakeet_enabled` holds,
  // verifies its install in the models folder.
  virtual LocalModelReadiness local_model_ready(const std::optional<std::string>& requested,
                                                const std::optional<std::string>& active,
                                                bool parakeet_enabled) const = 0;
};

// True exactly for the ids of the local Parakeet profiles (exact, case-sensitive).
bool is_parakeet_model_id(std::string_view model_id);

// Stand-in state: the flag holds, no profile is active, nothing is ready.
class NoLocalModels final : public LocalModelState {
 public:
  bool parakeet_enabled() const override { return true; }
  std::optional<std::string> active_profile_id() const override { return std::nullopt; }
  LocalModelReadiness local_model_ready(const std::optional<std::string>&, const std::optional<std::string>&,
                                        bool) const override {
    return {};
  }
};

// Stand-in local recogniser: label "parakeet:none" (precision unknown); prepare and transcribe fail with
// SttError::LocalModelNotReady.
class UnavailableLocalStt final : public SttEngine {
 public:
  SttLabel label() const override;
  asio::awaitable<std::expected<PreparedRecogniser, PrepareError>> prepare() override;
  asio::awaitable<SttResult<Transcript>> transcribe(Samples samples) override;
};

}  // namespace nuvek::stt
