// What the pipeline needs around it in the stop → paste benchmarks: in-memory stores, a signed-out session, the
// virtual desktop's clipboard and keys with no settle pause, and a workflow that skips the tone step, so that
// only the pipeline's own work and the given recogniser are timed.
#pragma once

#include "engine/engine.hpp"
#include "platform/headless/virtual_desktop.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace nuvek::bench {

class SkipToneResolver final : public workflows::WorkflowSessionResolver {
 public:
  explicit SkipToneResolver(std::optional<domain::Language> language) : language_(language) {}
  workflows::WorkflowSession resolve_workflow(std::string_view, bool) const override {
    workflows::WorkflowSession session{.skip_tone = true};
    if (language_) session.language = *language_;
    return session;
  }

 private:
  std::optional<domain::Language> language_;
};

// `settings_dir` holds the settings file the pipeline reads.
inline std::shared_ptr<engine::EngineDeps> pipeline_deps(runtime::Runtime& rt,
                                                         std::shared_ptr<platform::VirtualDesktop> desktop,
                                                         const std::filesystem::path& settings_dir,
                                                         std::shared_ptr<stt::SttEngine> stt,
                                                         std::optional<domain::Language> language = std::nullopt) {
  std::filesystem::create_directories(settings_dir);
  auto deps = std::make_shared<engine::EngineDeps>();
  deps->settings.emplace(settings_dir);
  deps->stt = std::move(stt);
  deps->db = std::make_shared<db::InMemoryDictationStore>();
  deps->session = auth::Session();
  deps->stats = std::make_shared<api::StatsUploader>();
  deps->receipts = std::make_shared<workflows::LastRunReceiptStore>();
  deps->resolver = std::make_shared<SkipToneResolver>(language);
  deps->read_active_workflow_id = [] { return std::optional<std::string>(); };
  deps->executor = rt.executor();
  deps->blocking = rt.blocking_executor();
  deps->paste =
      paste::PasteContext{desktop, desktop, nullptr, rt.executor(), [](runtime::Duration) {}, rt.blocking_executor()};
  return deps;
}

}  // namespace nuvek::bench
