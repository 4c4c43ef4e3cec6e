// The download command's task: the download on the blocking pool, its failure as one "error" progress event, then
// the preparation of the encoder, the pruning of retired profiles and the activation of the downloaded model when
// it is the stored choice.
#include "local/local.hpp"
#include "local/download_internal.hpp"
#include "local/models_internal.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

namespace nuvek::local {

namespace {

constexpr std::string_view kDownloadTaskTarget = "nuvek_core::ipc::speech";

// Stops the transfer when the task ends, however it ends (it has ended already when the task completes normally).
struct CancelOnExit {
  net::CancelFlag flag;
  ~CancelOnExit() { flag->store(true); }
};

using DownloadResult = std::expected<void, ModelDownloadError>;

std::atomic<size_t> g_running_tasks{0};

struct RunningTask {
  RunningTask() { ++g_running_tasks; }
  ~RunningTask() { --g_running_tasks; }
};

}  // namespace

size_t running_download_tasks() { return g_running_tasks.load(); }

asio::awaitable<void> post_download_activation(std::shared_ptr<DownloadJob> job,
                                               std::shared_ptr<DownloadFollowUp> follow) {
  RunningTask running;
  CancelOnExit cancel_on_exit{job->cancel};
  job->reported_bytes->store(0);

  // The transfer holds its own copy of the busy token: a task dropped mid-transfer releases the flag only once
  // the transfer thread has stopped writing the partial file.
  // The encoder's preparation follows a successful download on the same thread: loads and new downloads that
  // wait for it may hold every other thread of the pool.
  auto [tx, rx] = runtime::oneshot<DownloadResult>();
  auto [prepared_tx, prepared_rx] = runtime::oneshot<bool>();
  asio::post(follow->blocking, [job, tx = std::move(tx), prepared_tx = std::move(prepared_tx)]() mutable {
    DownloadResult result;
    try {
      result = model_file_download(*job);
    } catch (...) {
      result = std::unexpected(ModelDownloadError::io("join: " + runtime::failure_text(std::current_exception())));
    }
    const bool installed = result.has_value();
    tx.send(std::move(result));
    if (!installed) return;
    try {
      prepare_downloaded_encoder(*job);
    } catch (...) {
      job->preparation.reset();
      log::warn(kDownloadTaskTarget, "preparing the encoder of {} failed: {}", job->model_id,
                runtime::failure_text(std::current_exception()));
    }
    prepared_tx.send(true);
  });
  std::optional<DownloadResult> outcome = co_await rx.wait();
  if (!outcome) outcome = std::unexpected(ModelDownloadError::io("join: the download job was dropped"));

  if (!*outcome) {
    std::string text = outcome->error().display();
    emit_download_progress(*job, 0, job->descriptor.total_bytes, "error", text);
    job->busy.reset();
    log::write(log::Level::Error, kDownloadTaskTarget, fmt::format("parakeet download failed: {}", text),
               {log::kv("model_id", job->model_id)});
    co_return;
  }
  job->busy.reset();

  // The model was reported installed and the flag is free again; the activation below loads the prepared
  // encoder, so it comes once the preparation has ended.
  (void)co_await prepared_rx.wait();

  fs::path root = job->models_root;
  ProfileDescriptor descriptor = job->descriptor;
  auto prune = [root, descriptor] { return prune_retired_profiles(root, descriptor); };
  auto pruning = runtime::on_blocking(follow->blocking, runtime::catch_failure(std::move(prune)));
  auto pruned = co_await std::move(pruning);
  if (!pruned) {
    log::warn(kDownloadTaskTarget, "pruning retired Parakeet profiles task failed: {}", pruned.error());
  } else if (!*pruned) {
    log::warn(kDownloadTaskTarget, "pruning retired Parakeet profiles failed: {}", pruned->error());
  } else if (**pruned > 0) {
    log::write(log::Level::Info, kDownloadTaskTarget, "pruned retired Parakeet profiles",
               {log::kv("removed", **pruned)});
  }

  if (!job->manager) co_return;
  auto activate = [follow, manager = job->manager, descriptor] {
    return read_active_speech_model(follow->settings, *manager, descriptor);
  };
  auto activating = runtime::on_blocking(follow->blocking, runtime::catch_failure(std::move(activate)));
  auto activated = co_await std::move(activating);
  if (!activated) {
    log::write(log::Level::Warn, kDownloadTaskTarget,
               fmt::format("parakeet activation task failed: {}", activated.error()),
               {log::kv("model_id", job->model_id)});
  } else if (!*activated) {
    log::write(log::Level::Warn, kDownloadTaskTarget,
               fmt::format("parakeet activation after download failed: {}", activated->error()),
               {log::kv("model_id", job->model_id)});
  } else if (**activated && follow->announce) {
    follow->announce();
  }
}

std::expected<void, std::string> start_speech_download(std::string_view model_id, const ProfileLookup& find,
                                                       DownloadJob job, DownloadFollowUp follow,
                                                       asio::any_io_executor workers) {
  auto descriptor = find ? find(model_id) : find_profile_descriptor(model_id);
  if (!descriptor) return std::unexpected(std::string(kUnknownSpeechModelText) + std::string(model_id));
  auto token = take_download_busy_token();
  if (!token) return std::unexpected(std::string(kModelDownloadBusyText));
  job.busy = std::move(*token);
  job.descriptor = std::move(*descriptor);
  job.model_id = std::string(model_id);
  if (job.models_root.empty() && job.manager) job.models_root = job.manager->root();
  auto shared_job = std::make_shared<DownloadJob>(std::move(job));
  auto shared_follow = std::make_shared<DownloadFollowUp>(std::move(follow));
  runtime::spawn(
      std::move(workers), "parakeet-download",
      [shared_job, shared_follow]() { return post_download_activation(shared_job, shared_follow); },
      kDownloadTaskTarget);
  return {};
}

}  // namespace nuvek::local
