// The local recogniser: the on-device model behind the recogniser interface, with loading and inference on the
// blocking pool and a watchdog for an inference that does not end.
#include "local/local.hpp"
#include "local/models_internal.hpp"
#include "runtime/runtime.hpp"
#include "strings/white_space.hpp"

#include <sorvel/language.hpp>

#include <fmt/format.h>

#include <exception>

namespace nuvek::local {

namespace {

std::string compact_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

class PreparedParakeet final : public stt::PreparedStt {
 public:
  PreparedParakeet(ProfileDescriptor descriptor, std::shared_ptr<SpeechModelManager> manager, EngineHandle engine,
                   uint8_t language, asio::any_io_executor blocking)
      : descriptor_(std::move(descriptor)),
        manager_(std::move(manager)),
        engine_(std::move(engine)),
        language_(language),
        blocking_(std::move(blocking)) {}

  asio::awaitable<stt::SttResult<stt::Transcript>> transcribe(stt::Samples samples) override {
    std::vector<float> floats(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) floats[i] = static_cast<float>(samples[i]) / 32768.0F;
    const std::string& id = descriptor_.id;
    manager_->touch_loaded_engine(id, engine_);
    auto job = [floats = std::move(floats), deadline = manager_->watchdog_deadline(), engine = engine_,
                manager = manager_, id, language = language_]() {
      return inference_watchdog(floats, deadline, engine, *manager, id, language);
    };
    auto inference = runtime::on_blocking(blocking_, runtime::catch_failure(std::move(job)));
    auto done = co_await std::move(inference);
    if (!done) co_return std::unexpected(stt::SttError::local_inference("join: " + done.error()));
    if (!*done) co_return std::unexpected(done->error());
    std::string text = std::move(**done);
    if (strings::is_blank(text)) co_return std::unexpected(stt::SttError::empty_transcript(id));
    manager_->touch_active_profile(id);
    co_return stt::Transcript{.text = std::move(text), .label = fmt::format("parakeet (local:{})", id), .raw_text = {}};
  }

 private:
  ProfileDescriptor descriptor_;
  std::shared_ptr<SpeechModelManager> manager_;
  EngineHandle engine_;
  uint8_t language_;
  asio::any_io_executor blocking_;
};

}  // namespace

std::expected<std::string, stt::SttError> inference_watchdog(std::span<const float> samples,
                                                             std::chrono::milliseconds deadline,
                                                             const EngineHandle& engine, SpeechModelManager& manager,
                                                             std::string_view profile_id, uint8_t language) {
  // The engine lock: one inference per engine, and a wait for it that has a bound. A dictation that starts while
  // the previous inference still runs waits at most the deadline; past it the engine is dropped, so that a hung
  // inference costs one dictation and the next one loads the model afresh. The session locks inside the engine
  // cannot stand in for it: each is held for one graph run only, so they neither show that a whole inference is
  // still running nor keep two inferences (each with its own window workers) from running side by side.
  std::unique_lock lock(engine->lock, std::try_to_lock);
  if (!lock.owns_lock() && !lock.try_lock_until(std::chrono::steady_clock::now() + deadline)) {
    manager.drop_engine_if_current(engine);
    return std::unexpected(stt::SttError::local_inference(
        fmt::format("previous {} inference is still running after {}; the session was dropped so the next "
                    "dictation reloads the model",
                    profile_id, compact_duration(deadline))));
  }
  return engine->engine->transcribe(samples, language);
}

ParakeetSttEngine::ParakeetSttEngine(std::shared_ptr<SpeechModelManager> manager, LanguageSource language_source,
                                     asio::any_io_executor blocking)
    : manager_(std::move(manager)), language_source_(std::move(language_source)), blocking_(std::move(blocking)) {}

stt::SttLabel ParakeetSttEngine::label() const {
  if (auto id = manager_->active_profile_id()) return stt::SttLabel{std::move(*id), stt::SttPrecision::Fp32};
  return stt::SttLabel{"parakeet:none", stt::SttPrecision::Unknown};
}

asio::awaitable<std::expected<stt::PreparedRecogniser, stt::PrepareError>> ParakeetSttEngine::prepare() {
  stt::SttLabel label = this->label();
  // The language source reads the active workflow from the database: it runs in the blocking job too, after the
  // engine is ready, never on the calling worker.
  struct Loaded {
    std::expected<SpeechModelManager::Prepared, stt::PrepareError> prepared;
    uint8_t language = kNoLanguage;
  };
  auto job = [manager = manager_, language_source = language_source_] {
    Loaded loaded{manager->prepare_active_engine()};
    if (loaded.prepared && language_source) {
      domain::LanguageHint hint = language_source();
      if (hint.languages.size() == 1) {
        if (auto lang = sorvel::parse_language_code(hint.languages.front()))
          loaded.language = static_cast<uint8_t>(*lang);
      }
    }
    return loaded;
  };
  auto loading = runtime::on_blocking(blocking_, runtime::catch_failure(std::move(job)));
  auto done = co_await std::move(loading);
  if (!done)
    co_return std::unexpected(stt::PrepareError{stt::SttError::local_inference("join: " + done.error()), label});
  if (!done->prepared) co_return std::unexpected(std::move(done->prepared.error()));
  const uint8_t language = done->language;
  SpeechModelManager::Prepared prepared = std::move(*done->prepared);
  stt::SttLabel prepared_label{prepared.descriptor.id, stt::SttPrecision::Fp32};
  auto stt = std::make_shared<PreparedParakeet>(std::move(prepared.descriptor), manager_, std::move(prepared.engine),
                                                language, blocking_);
  co_return stt::PreparedRecogniser{.label = std::move(prepared_label), .stt = std::move(stt)};
}

asio::awaitable<stt::SttResult<stt::Transcript>> ParakeetSttEngine::transcribe(stt::Samples samples) {
  auto preparing = prepare();
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(prepared.error().error);
  auto transcribing = stt::transcribe_prepared(*prepared, samples);
  auto result = co_await std::move(transcribing);
  co_return result;
}

}  // namespace nuvek::local
