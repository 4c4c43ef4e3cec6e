// A timed run of the whole download task on a model folder served from 127.0.0.1: how long the user waits from
// the progress reaching 100 % to "done", and from "done" to the end of the task (the encoder prepared and the
// model, the stored choice, activated with the real engine).
//
// Usage: bench_download_done MODEL_DIR   (a folder with the six model files, e.g. the benchmark model of
//        sorvel-core/tools/make_test_models.py --realistic-layers N --stored-weights)
#include "download_support.hpp"
#include "local/local.hpp"
#include "local/download_internal.hpp"
#include "runtime/runtime.hpp"

#include <cstdio>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace nuvek;
using Clock = std::chrono::steady_clock;

double ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

// Exits with 2 on wrong usage, 1 when the model choice can't be stored or the download fails, and
// 0 once the timings are printed.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MODEL_DIR\n", argv[0]);
    return 2;
  }
  const fs::path model = argv[1];
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* name : {"preprocessor.onnx", "encoder.onnx", "encoder.onnx.data", "decoder.onnx",
                           "joint_decision.onnx", "vocab.json"}) {
    files.emplace_back(name, local::testing::read_file(model / name));
  }
  local::testing::TempDir tmp;
  local::testing::ModelServer server;
  const std::string id = "bench-profile";
  auto descriptor = local::testing::served_profile(server, id, files);
  // The model files were read whole into memory, so this list's copy is released before the timed
  // part begins.
  files.clear();

  settings::Settings settings(tmp.path() / "config");
  if (!settings.set(settings::keys::kActiveSpeechModelId, id)) return 1;
  auto manager = local::new_speech_model_manager(tmp.path(), &local::build_engine);
  runtime::Runtime rt(runtime::RuntimeOptions{2, 4});

  // Guards the four results below. The callbacks capture them by reference and run on behalf of
  // the spawned task, so they must outlive it, and main reads them only after the task has ended.
  std::mutex m;
  std::optional<Clock::time_point> at_100;
  std::optional<Clock::time_point> at_done;
  std::optional<Clock::time_point> at_activated;
  std::string failure;
  auto job = std::make_shared<local::DownloadJob>();
  job->models_root = tmp.path();
  job->descriptor = descriptor;
  job->model_id = id;
  job->manager = manager;
  job->busy = local::take_download_busy_token().value();
  job->emit = [&](const local::ModelDownloadProgressEvent& e) {
    std::lock_guard g(m);
    // Only the first event at 100 % counts; a later one with the same percentage would otherwise
    // move the start of the wait for "done" and make it look shorter.
    if (e.percent == 100 && !at_100) at_100 = Clock::now();
    if (e.phase == "done") at_done = Clock::now();
    if (e.phase == "error") failure = e.error.value_or("error");
  };
  auto follow =
      std::make_shared<local::DownloadFollowUp>(local::DownloadFollowUp{settings, rt.blocking_executor(), [&] {
                                                                          std::lock_guard g(m);
                                                                          at_activated = Clock::now();
                                                                        }});
  const auto started = Clock::now();
  runtime::spawn(rt.executor(), "download", [job, follow] { return local::post_download_activation(job, follow); });
  // Drops main's reference, so the job and the busy token it holds can go away with the task
  // rather than at the end of main.
  job.reset();
  // The counter may still be zero just after the spawn, so the first 100 ms are waited out
  // whatever it says; without that the loop could stop before the task is counted. A task that
  // takes 30 ms is therefore reported as ending at about 100 ms, and a longer one up to about one
  // 5 ms sleep late.
  while (local::running_download_tasks() > 0 || Clock::now() - started < std::chrono::milliseconds(100)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Taken before the shutdown so that stopping the runtime isn't counted as part of the task.
  const auto ended = Clock::now();
  rt.shutdown();

  std::lock_guard g(m);
  // A missing activation time is no failure here: its line is just left out of the report.
  if (!failure.empty() || !at_100 || !at_done) {
    std::fprintf(stderr, "download failed: %s\n", failure.c_str());
    return 1;
  }
  std::printf("model: %s (%.2f GB)\n", model.c_str(), static_cast<double>(descriptor.total_bytes) / 1e9);
  std::printf("start -> 100 %%:                 %9.0f ms\n", ms(started, *at_100));
  std::printf("100 %% -> \"done\":                %9.0f ms\n", ms(*at_100, *at_done));
  std::printf("\"done\" -> task ended:           %9.0f ms\n", ms(*at_done, ended));
  if (at_activated) std::printf("\"done\" -> activated:            %9.0f ms\n", ms(*at_done, *at_activated));
  std::printf("prepared encoder after the task: %s\n",
              fs::exists(tmp.path() / id / "encoder.prepared.json") ? "yes" : "no");
  return 0;
}
