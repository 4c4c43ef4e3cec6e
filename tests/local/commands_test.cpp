// The speech-model commands, the download command with its task, and the model catalogue, through the program's
// command dispatch against a headless application.
#include "db/db.hpp"
#include "settings/stored_form_internal.hpp"
#include "download_support.hpp"
#include "ipc/commands/commands.hpp"
#include "ipc/typed_events.hpp"
#include "platform/credentials.hpp"
#include "platform/headless/shell.hpp"
#include "platform/headless/memory_credentials.hpp"
#include "runtime/runtime.hpp"
#include "workflows/keys.hpp"
#include "local/download_internal.hpp"
#include "local/verify_internal.hpp"
#include "model/graphs.hpp"

#include <gtest/gtest.h>
#include <sorvel/model.hpp>
#include <sqlite3.h>

#include <condition_variable>
#include <future>

namespace nuvek::local {
namespace {

using platform::Json;
using testing::ModelServer;
using testing::ScriptedReply;
using testing::ServedRequest;

constexpr std::string_view kId = kCurrentProfileId;

class App {
 public:
  explicit App(std::vector<ProfileDescriptor> profiles, EncoderPreparer preparer = {}) {
    runtime_ = std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{2, 6});
    settings_ = std::make_shared<settings::Settings>(tmp_.path() / "config");
    manager_ = new_speech_model_manager(tmp_.path() / "models", factory_.factory());
    config_ = std::make_shared<LocalModelsConfig>();
    creds_ = std::make_shared<platform::MemoryCredentialStore>();
    auto keys = std::make_shared<workflows::KeychainStore>(creds_);
    byok_ = std::make_shared<workflows::ByokState>(keys, runtime_->blocking_executor());
    database_ = std::make_shared<db::Db>(db::open_database_file(tmp_.path() / "nuvek.db").value());
    auto table = std::make_shared<ProfileTable>(ProfileTable{std::move(profiles)});

    platform::HeadlessOptions o;
    o.paths = platform::AppPaths::under(tmp_.path());
    o.handle_signals = false;
    std::promise<platform::AppHandle> handle;
    thread_ = std::thread([&, o, table, preparer] {
      platform::ShellBuilder b(o);
      b.manage(runtime_).manage(settings_).manage(manager_).manage(config_).manage(byok_).manage(byok_->keys);
      b.manage(database_).manage(table);
      if (preparer) b.manage(std::make_shared<EncoderPreparation>(EncoderPreparation{preparer}));
      b.on_built([this](const platform::AppHandle& app) {
        app.add_event_sink([this](std::string_view name, const Json& payload) {
          std::lock_guard g(m_);
          events_.emplace_back(std::string(name), payload);
        });
      });
      b.setup([&](const platform::AppHandle& app) -> std::expected<void, std::string> {
        ipc::mount_typed_events(app, *ipc::TypedEvents::create(ipc::kTypedEvents));
        handle.set_value(app);
        return {};
      });
      (void)b.run(platform::AppConfig{});
    });
    app_.emplace(handle.get_future().get());
    auto commands = std::make_shared<ipc::CommandTable>();
    ipc::bind_speech_commands(*commands);
    ipc::bind_workflow_commands(*commands);  // the custom endpoints the catalogue lists
    dispatcher_ = std::make_shared<ipc::Dispatcher>(commands, runtime_);
  }
  ~App() {
    // A download task holds the application; it must have ended before the runtime goes.
    EXPECT_TRUE(testing::eventually([] { return running_download_tasks() == 0; }));
    app_->exit(0);
    thread_.join();
    runtime_->shutdown();
    release_model_download_busy();
  }

  ipc::CommandResult call(std::string name, Json args = Json::object()) {
    std::promise<ipc::CommandResult> reply;
    auto answer = reply.get_future();
    EXPECT_TRUE(dispatcher_->dispatch(ipc::CommandRequest{
        name, std::move(args), "main", *app_,
        ipc::CommandReply(name, [&reply](ipc::CommandResult r) { reply.set_value(std::move(r)); })}));
    return answer.get();
  }
  // The call made from a thread of its own (a synchronous command runs on the dispatching thread); its answer,
  // when it comes.
  std::future<ipc::CommandResult> send(std::string name, Json args = Json::object()) {
    return std::async(std::launch::async,
                      [this, name = std::move(name), args = std::move(args)] { return call(name, args); });
  }
  ipc::CommandResult call_id(std::string name, std::string_view id) {
    return call(std::move(name), Json{{"modelId", std::string(id)}});
  }

  std::vector<Json> events(std::string_view name) const {
    std::lock_guard g(m_);
    std::vector<Json> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : events("model-download-progress-event")) out.push_back(e["phase"].get<std::string>());
    return out;
  }
  bool download_ended() const {
    auto p = phases();
    return !p.empty() && (p.back() == "done" || p.back() == "error") && !MODEL_DOWNLOAD_BUSY.load();
  }

  fs::path root() const { return tmp_.path() / "models"; }
  settings::Settings& settings() { return *settings_; }
  SpeechModelManager& manager() { return *manager_; }
  LocalModelsConfig& config() { return *config_; }
  workflows::KeychainStore& keys() { return *byok_->keys; }
  db::Db& database() { return *database_; }
  const fs::path& dir() const { return tmp_.path(); }

 private:
  testing::TempDir tmp_;
  testing::FakeFactory factory_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<settings::Settings> settings_;
  std::shared_ptr<SpeechModelManager> manager_;
  std::shared_ptr<LocalModelsConfig> config_;
  std::shared_ptr<platform::MemoryCredentialStore> creds_;
  std::shared_ptr<workflows::ByokState> byok_;
  std::shared_ptr<db::Db> database_;
  std::thread thread_;
  std::optional<platform::AppHandle> app_;
  std::shared_ptr<ipc::Dispatcher> dispatcher_;
  mutable std::mutex m_;
  std::vector<std::pair<std::string, Json>> events_;
};

ipc::CommandResult ok(Json j = Json(nullptr)) { return ipc::CommandResult(std::move(j)); }
ipc::CommandResult err(std::string text) { return ipc::CommandResult(std::unexpected(Json(std::move(text)))); }

class Commands : public ::testing::Test {
 protected:
  ModelServer server;
  ProfileDescriptor profile = testing::served_profile(
      server, std::string(kId), {{"encoder.onnx", testing::pattern(400)}, {"vocab.json", "{\"0\":\"<unk>\"}"}});
  App app{{profile}};

  void install() {
    for (const auto& f : profile.files) {
      testing::write_file(app.root() / profile.id / f.name,
                          f.name == "vocab.json" ? std::string("{\"0\":\"<unk>\"}") : testing::pattern(400));
    }
  }
};

TEST_F(Commands, EveryIdTakingCommandRefusesAnIdThatIsNotInTheTable) {
  for (const char* name :
       {"speech_model_status", "speech_set_active", "speech_deactivate", "speech_delete", "speech_download"}) {
    EXPECT_EQ(app.call_id(name, "PARAKEET-TDT-0.6B-V3-ONNX-DYN"),
              err("unknown speech model ID: PARAKEET-TDT-0.6B-V3-ONNX-DYN"))
        << name;
  }
  EXPECT_FALSE(MODEL_DOWNLOAD_BUSY.load());
}

TEST_F(Commands, StatusFollowsTheDiskAndTheManager) {
  EXPECT_EQ(app.call("speech_local_stt_available"), ok(Json(true)));
  EXPECT_EQ(app.call_id("speech_model_status", kId), ok(Json("not_downloaded")));
  // The result is text: no active model is the empty text.
  EXPECT_EQ(app.call("speech_get_active"), ok(Json("")));

  fs::create_directories(app.root() / kId);
  EXPECT_EQ(app.call_id("speech_model_status", kId), ok(Json("needs_repair")));
  auto missing = app.call_id("speech_set_active", kId);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().get<std::string>().ends_with(" is missing. Delete the profile and download it again."));

  install();
  EXPECT_EQ(app.call_id("speech_model_status", kId), ok(Json("downloaded")));
  EXPECT_EQ(app.call_id("speech_set_active", kId), ok());
  EXPECT_EQ(app.call_id("speech_model_status", kId), ok(Json("active")));
  EXPECT_EQ(app.call("speech_get_active"), ok(Json(std::string(kId))));
  EXPECT_EQ(::nuvek::settings::detail::stored(app.settings()).get_string(kActiveSpeechModelKey), std::string(kId));
  EXPECT_EQ(app.events("speech_models_changed").size(), 1U);

  auto list = app.call("speech_models");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1U);
  EXPECT_EQ((*list)[0]["id"], std::string(kId));
  EXPECT_EQ((*list)[0]["sizeBytes"], profile.total_bytes);
  EXPECT_EQ((*list)[0]["status"], "active");
  EXPECT_EQ((*list)[0]["upgradeRequired"], false);
  std::vector<std::string> keys;
  for (auto& [k, v] : list->at(0).items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sizeBytes", "status", "upgradeRequired", "lowMemory"}));

  EXPECT_EQ(app.call_id("speech_deactivate", kId), ok());
  EXPECT_EQ(app.call("speech_get_active"), ok(Json("")));
  EXPECT_EQ(::nuvek::settings::detail::stored(app.settings()).get_string(kActiveSpeechModelKey), "");
  // Deactivating what is not the stored choice changes nothing and still announces.
  EXPECT_EQ(app.call_id("speech_deactivate", kId), ok());
  EXPECT_EQ(app.events("speech_models_changed").size(), 3U);
}

TEST_F(Commands, SpeechSetActiveRefusesAProfileThatIsNotThere) {
  EXPECT_EQ(app.call_id("speech_set_active", kId), err("speech model is not downloaded: " + std::string(kId)));
  EXPECT_TRUE(app.events("speech_models_changed").empty());
}

TEST_F(Commands, UpgradeRequiredOnlyWhileTheCurrentProfileIsMissing) {
  fs::create_directories(app.root() / "parakeet-tdt-0.6b-v3-fast");
  EXPECT_EQ(app.call("speech_models").value()[0]["upgradeRequired"], true);
  install();
  EXPECT_EQ(app.call("speech_models").value()[0]["upgradeRequired"], false);
}

TEST(SpeechModels, LowMemoryIsBelowSevenWholeGibibytes) {
  EXPECT_FALSE(is_low_memory(8'589'934'592ULL));
  EXPECT_FALSE(is_low_memory(7'516'192'768ULL));
  EXPECT_TRUE(is_low_memory(7'516'192'767ULL));
  EXPECT_FALSE(is_low_memory(std::unexpected(std::string("no answer"))));
}

TEST(SpeechModels, ASizeBeyond32BitsIsSaturated) {
  testing::TempDir t;
  ProfileDescriptor big{.id = "big", .files = {}, .total_bytes = 5'000'000'000ULL};
  auto dtos = speech_model_dtos(t.path(), {big}, std::nullopt, false);
  ASSERT_EQ(dtos.size(), 1U);
  EXPECT_EQ(dtos[0].size_bytes, 4'294'967'295U);
  EXPECT_EQ(dtos[0].status, SpeechModelStatus::NotDownloaded);
}

TEST_F(Commands, DownloadRepliesAtOnceAndReportsThroughEvents) {
  EXPECT_EQ(app.call_id("speech_download", kId), ok());
  ASSERT_TRUE(testing::eventually([&] { return app.download_ended(); }));
  EXPECT_EQ(app.phases().back(), "done");
  EXPECT_EQ(app.events("model-download-progress-event").back()["percent"], 100);
  EXPECT_EQ(app.call_id("speech_model_status", kId), ok(Json("downloaded")));
  // Not the stored choice: nothing is activated or announced, and no model is active (the empty text).
  EXPECT_TRUE(app.events("speech_models_changed").empty());
  EXPECT_EQ(app.call("speech_get_active"), ok(Json("")));
}

TEST_F(Commands, DownloadOfTheStoredChoiceActivatesItAndAnnouncesOnce) {
  ASSERT_TRUE(::nuvek::settings::detail::stored(app.settings()).set_string(kActiveSpeechModelKey, kId));
  fs::create_directories(app.root() / "parakeet-tdt-0.6b-v3");  // a retired install, pruned afterwards
  EXPECT_EQ(app.call_id("speech_download", kId), ok());
  ASSERT_TRUE(testing::eventually([&] { return app.events("speech_models_changed").size() == 1; }));
  EXPECT_EQ(app.call("speech_get_active"), ok(Json(std::string(kId))));
  EXPECT_FALSE(fs::exists(app.root() / "parakeet-tdt-0.6b-v3"));
}

TEST_F(Commands, AFailedDownloadReportsOneErrorWithTheHighestCountAndFreesTheFlag) {
  server.script([](const ServedRequest& r) -> std::optional<ScriptedReply> {
    if (r.method == "GET" && r.path.ends_with("vocab.json"))
      return ScriptedReply{
          .status = 500, .headers = {}, .body = "", .close_delimited = false, .stall_after = std::nullopt};
    return std::nullopt;
  });
  EXPECT_EQ(app.call_id("speech_download", kId), ok());
  ASSERT_TRUE(testing::eventually([&] { return app.download_ended(); }));
  auto events = app.events("model-download-progress-event");
  auto phases = app.phases();
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "error"), 1);
  EXPECT_EQ(events.back()["error"], "http: unexpected HTTP status 500 Internal Server Error for vocab.json");
  EXPECT_EQ(events.back()["downloaded_bytes"], 400);
  // The flag was released: the next attempt is accepted and resumes where the first stopped.
  server.script({});
  EXPECT_EQ(app.call_id("speech_download", kId), ok());
  ASSERT_TRUE(testing::eventually([&] { return app.phases().back() == "done" && !MODEL_DOWNLOAD_BUSY.load(); }));
}

TEST_F(Commands, WhileADownloadRunsAnotherDownloadAndADeletionAreRefused) {
  const std::string big = testing::pattern(400);
  server.script([&](const ServedRequest& r) -> std::optional<ScriptedReply> {
    if (r.method == "GET" && r.path.ends_with("encoder.onnx"))
      return ScriptedReply{.status = 200, .headers = {}, .body = big, .close_delimited = false, .stall_after = 100};
    return std::nullopt;
  });
  EXPECT_EQ(app.call_id("speech_download", kId), ok());
  ASSERT_TRUE(testing::eventually([&] { return server.stalled(); }));
  EXPECT_EQ(app.call_id("speech_download", kId), err("model download busy"));
  EXPECT_EQ(app.call_id("speech_delete", kId), err("model download busy"));
  server.release();
  ASSERT_TRUE(testing::eventually([&] { return app.download_ended(); }));
  EXPECT_EQ(app.call_id("speech_delete", kId), ok());
  EXPECT_FALSE(fs::exists(app.root() / kId));
  EXPECT_FALSE(MODEL_DOWNLOAD_BUSY.load());
}

TEST_F(Commands, DeleteRemovesTheActiveProfileAndTheStoredChoice) {
  install();
  ASSERT_EQ(app.call_id("speech_set_active", kId), ok());
  EXPECT_EQ(app.call_id("speech_delete", kId), ok());
  EXPECT_FALSE(fs::exists(app.root() / kId));
  EXPECT_EQ(app.call("speech_get_active"), ok(Json("")));
  EXPECT_EQ(::nuvek::settings::detail::stored(app.settings()).get_string(kActiveSpeechModelKey), "");
  EXPECT_EQ(app.call_id("speech_delete", kId), ok());  // nothing left to delete is no failure
  EXPECT_FALSE(MODEL_DOWNLOAD_BUSY.load());
}

// Whether the answer comes within a generous bound: long enough for a loaded machine, far shorter than the
// preparation or verification that the test holds open for as long as it likes.
bool answers(std::future<ipc::CommandResult>& answer) {
  return testing::eventually([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                             std::chrono::seconds(20));
}

// The list and the status answer while a verification of the profile on the pool holds the profile's lock (a
// hash pass of the real model takes many seconds): they read the folder as it stands and neither wait nor hash.
// When only that verification can tell (no marker vouches for the files), the files count as downloaded, and once
// it has ended "speech_models_changed" follows when that was not so.
TEST_F(Commands, TheListAndTheStatusAnswerWhileAVerificationOfTheProfileIsHeld) {
  struct Case {
    const char* what;
    bool marker;        // a verification before the hold wrote the marker
    bool damaged;       // one file's content changed, its size kept
    const char* after;  // the status once the held verification has ended, announced when it differs
  };
  for (const Case& c : {Case{"a current marker vouches for the files", true, false, "downloaded"},
                        Case{"intact files without a marker", false, false, "downloaded"},
                        Case{"a damaged file without a marker", false, true, "needs_repair"}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(app.root() / kId);
    install();
    if (c.marker) {
      ASSERT_EQ(app.call_id("speech_model_status", kId), ok(Json("downloaded")));
    }
    if (c.damaged) testing::write_file(app.root() / kId / "encoder.onnx", std::string(400, 'x'));
    const size_t announced_before = app.events("speech_models_changed").size();
    auto lock = profile_lock(app.root() / kId, kId);
    std::unique_lock held(*lock);

    auto listed = app.send("speech_models");
    auto status = app.send("speech_model_status", Json{{"modelId", std::string(kId)}});
    ASSERT_TRUE(answers(listed)) << "speech_models waited for the verification";
    ASSERT_TRUE(answers(status)) << "speech_model_status waited for the verification";
    auto list = listed.get();
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0]["status"], "downloaded");
    EXPECT_EQ(status.get(), ok(Json("downloaded")));
    EXPECT_TRUE(held.owns_lock());

    held.unlock();
    if (std::string_view(c.after) != "downloaded") {
      EXPECT_TRUE(testing::eventually([&] { return app.events("speech_models_changed").size() > announced_before; }));
    }
    // Once no verification holds the lock any more, the status is the verified one.
    EXPECT_TRUE(testing::eventually([&] { return app.call_id("speech_model_status", kId) == ok(Json(c.after)); }));
  }
}

// A preparation cut by quit or a crash leaves its staging folder in the models folder, twice the encoder's size:
// the deletion of its model removes it with the model, and leaves another model's alone.
TEST_F(Commands, DeleteRemovesTheStagingFoldersTheModelsPreparationsLeft) {
  install();
  const fs::path own = app.root() / (".preparing-" + std::string(kId) + "-7");
  const fs::path other = app.root() / ".preparing-other-model-3";
  testing::write_file(own / sorvel::kPreparedEncoderDataFile, testing::pattern(4000));
  testing::write_file(other / sorvel::kPreparedEncoderDataFile, testing::pattern(10));
  EXPECT_EQ(app.call_id("speech_delete", kId), ok());
  EXPECT_FALSE(fs::exists(app.root() / kId));
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(MODEL_DOWNLOAD_BUSY.load());
}

// The encoder's preparation as the tests hold it: the first one writes stand-in prepared files into its
// staging folder, tells the test it runs and waits until the test lets it end; the later ones are the runtime's
// own. A stand-in moved into a model's folder would make its prepared encoder unusable.
class HeldPreparation {
 public:
  EncoderPreparer preparer() {
    return [this](const fs::path& folder, const fs::path& into) -> std::expected<void, std::string> {
      std::unique_lock lock(m_);
      if (calls_++ > 0) {
        lock.unlock();
        auto prepared = sorvel::prepare_encoder(folder, into);
        if (!prepared) return std::unexpected(prepared.error().display());
        lock.lock();
        ++ended_;
        return {};
      }
      for (std::string_view name : sorvel::kPreparedEncoderFiles) testing::write_file(into / name, "stand-in");
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      held_ = false;
      ++ended_;
      return {};
    };
  }
  bool held() {
    std::lock_guard lock(m_);
    return held_;
  }
  size_t ended() {
    std::lock_guard lock(m_);
    return ended_;
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  size_t calls_ = 0;
  size_t ended_ = 0;
  bool held_ = false;
  bool released_ = false;
};

// Lets a held preparation end before the application that runs it is torn down, whatever the test did.
struct ReleaseOnExit {
  std::shared_ptr<HeldPreparation> hold;
  ~ReleaseOnExit() { hold->release(); }
};

std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A deletion right after a download, while the encoder is still being prepared (half a minute with the real
// model), answers without waiting for the preparation, and the preparation moves nothing into the folder: not
// into the deleted one, and not into the next install's.
class DeleteDuringPreparation : public ::testing::Test {
 protected:
  ModelServer server;
  std::shared_ptr<HeldPreparation> hold = std::make_shared<HeldPreparation>();
  ProfileDescriptor profile = testing::served_profile(
      server, std::string(kId), testing::generated_model_files(fs::path(SORVEL_TEST_MODELS) / "dynamic"));
  App app{{profile}, hold->preparer()};
  ReleaseOnExit release{hold};

  // Downloads the model; its preparation is held once the download is done, and the download's flag, released
  // beside the preparation's start, lets a deletion in.
  void download_and_hold() {
    ASSERT_EQ(app.call_id("speech_download", kId), ok());
    ASSERT_TRUE(testing::eventually([&] { return hold->held() && !MODEL_DOWNLOAD_BUSY.load(); }));
    ASSERT_EQ(app.phases().back(), "done");
  }
  // Deletes the model while the preparation is held: the answer comes before the preparation is let go.
  void delete_while_held() {
    auto answer = app.send("speech_delete", Json{{"modelId", std::string(kId)}});
    bool answered =
        testing::eventually([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_TRUE(answered) << "speech_delete waited for the preparation";
    EXPECT_TRUE(hold->held());
    hold->release();
    ASSERT_EQ(answer.get(), ok());
  }
};

TEST_F(DeleteDuringPreparation, TheDeletionAnswersAtOnceAndNothingOfThePreparationStays) {
  download_and_hold();
  delete_while_held();
  EXPECT_FALSE(fs::exists(app.root() / kId));
  ASSERT_TRUE(testing::eventually([] { return running_download_tasks() == 0; }));
  EXPECT_EQ(hold->ended(), 1U);
  EXPECT_EQ(entries_of(app.root()), std::vector<std::string>{});
  EXPECT_EQ(app.call_id("speech_model_status", kId), ok(Json("not_downloaded")));
}

// The model picked right after its download: the activation waits for the encoder's preparation, holding the
// manager's operation lock (half a minute and a load with the real model). The list and a deletion answer while
// the preparation is still held and do not wait for it: the deletion cancels the activation, removes the model,
// and nothing of the preparation appears in the models folder.
TEST_F(DeleteDuringPreparation, TheListAndADeletionAnswerWhileAnActivationWaitsForThePreparation) {
  download_and_hold();
  const fs::path dir = app.root() / kId;
  auto activation = app.send("speech_set_active", Json{{"modelId", std::string(kId)}});
  ASSERT_TRUE(testing::eventually([&] { return encoder_preparation_waiters(dir) == 1; }));

  auto listed = app.send("speech_models");
  EXPECT_TRUE(answers(listed)) << "speech_models waited for the activation";
  auto deleted = app.send("speech_delete", Json{{"modelId", std::string(kId)}});
  EXPECT_TRUE(answers(deleted)) << "speech_delete waited for the activation";
  EXPECT_TRUE(answers(activation)) << "the cancelled activation kept the operation lock";
  EXPECT_TRUE(hold->held());
  // The preparation's staging folder went with the model, while the preparation still runs.
  EXPECT_EQ(entries_of(app.root()), std::vector<std::string>{});
  hold->release();

  auto list = listed.get();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0]["status"], "downloaded");
  EXPECT_EQ(deleted.get(), ok());
  EXPECT_EQ(activation.get(),
            err("local model not ready: Parakeet activation for " + std::string(kId) + " was canceled"));
  ASSERT_TRUE(testing::eventually([] { return running_download_tasks() == 0; }));
  EXPECT_EQ(hold->ended(), 1U);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(entries_of(app.root()), std::vector<std::string>{});
  EXPECT_EQ(app.call("speech_get_active"), ok(Json("")));
  EXPECT_EQ(app.call_id("speech_model_status", kId), ok(Json("not_downloaded")));
  EXPECT_EQ(app.events("speech_models_changed").size(), 1U);  // the deletion's
  EXPECT_FALSE(MODEL_DOWNLOAD_BUSY.load());
}

TEST_F(DeleteDuringPreparation, TheNextDownloadIsPreparedAndOpensItsPreparedEncoder) {
  download_and_hold();
  // The deletion answers while the first preparation is held; the hold ends only after the second install has
  // been prepared, so that a first preparation that moved its files in would overwrite the second's.
  auto answer = app.send("speech_delete", Json{{"modelId", std::string(kId)}});
  bool answered =
      testing::eventually([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  if (!answered) hold->release();
  ASSERT_TRUE(answered) << "speech_delete waited for the preparation";
  ASSERT_EQ(answer.get(), ok());
  EXPECT_FALSE(fs::exists(app.root() / kId));
  ASSERT_EQ(app.call_id("speech_download", kId), ok());
  ASSERT_TRUE(testing::eventually([&] { return hold->ended() == 1 && running_download_tasks() == 1; }));
  EXPECT_TRUE(hold->held());
  hold->release();
  ASSERT_TRUE(testing::eventually([] { return running_download_tasks() == 0; }));
  EXPECT_EQ(hold->ended(), 2U);

  const fs::path dir = app.root() / kId;
  EXPECT_EQ(app.call_id("speech_model_status", kId), ok(Json("downloaded")));
  EXPECT_EQ(sorvel::prepared_encoder_stale(dir), "");
  auto graphs = sorvel::load_model(dir, 1);
  ASSERT_TRUE(graphs) << graphs.error().display();
  EXPECT_EQ(graphs->report.encoder_file, sorvel::kPreparedEncoderFile);
  EXPECT_EQ(entries_of(app.root()), std::vector<std::string>{std::string(kId)});
  auto phases = app.phases();
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "done"), 2);
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "error"), 0);
}

// The download task dropped mid-transfer stops the transfer, frees the flag once it has stopped, and leaves the
// partial file for the next attempt to resume.
TEST(DownloadTask, CancellationStopsTheTransferAndTheNextRunResumes) {
  testing::TempDir tmp;
  ModelServer server;
  testing::ProgressLog progress;
  const std::string content = testing::pattern(1000);
  auto d = testing::served_profile(server, "p", {{"f.bin", content}});
  server.script([&](const ServedRequest& r) -> std::optional<ScriptedReply> {
    if (r.method == "GET" && !r.range)
      return ScriptedReply{.status = 200, .headers = {}, .body = content, .close_delimited = false, .stall_after = 300};
    return std::nullopt;
  });
  runtime::Runtime rt(runtime::RuntimeOptions{2, 4});
  auto job = std::make_shared<DownloadJob>(testing::job_for(tmp.path(), d, progress));
  job->busy = take_download_busy_token().value();
  auto follow = std::make_shared<DownloadFollowUp>(
      DownloadFollowUp{settings::Settings(tmp.path() / "config"), rt.blocking_executor(), {}});
  auto task =
      runtime::spawn(rt.executor(), "download", [job, follow] { return post_download_activation(job, follow); });
  job.reset();
  ASSERT_TRUE(testing::eventually([&] { return server.stalled(); }));
  task.abort();
  task.blocking_join();
  // The transfer notices the cancellation on its own, without the server letting go.
  ASSERT_TRUE(testing::eventually([] { return !MODEL_DOWNLOAD_BUSY.load(); }));
  EXPECT_EQ(fs::file_size(tmp.path() / "p" / "f.bin.part"), 300U);
  for (const auto& e : progress.events()) EXPECT_NE(e.phase, "error");
  server.release();

  auto again = testing::job_for(tmp.path(), d, progress);
  ASSERT_TRUE(model_file_download(again));
  EXPECT_EQ(server.gets().back().range, "bytes=300-");
  EXPECT_EQ(testing::read_file(tmp.path() / "p" / "f.bin"), content);
  rt.shutdown();
}

// The model is reported installed once it is verified; the encoder's preparation follows "done" with nothing
// in between, and the activation of the stored choice after the download loads the folder once the prepared
// encoder is there.
TEST(DownloadTask, DoneComesOnceVerifiedAndTheActivationAfterwardsLoadsThePreparedEncoder) {
  testing::TempDir tmp;
  ModelServer server;
  testing::ProgressLog progress;
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* name : {"preprocessor.onnx", "encoder.onnx", "encoder.onnx.data", "decoder.onnx",
                           "joint_decision.onnx", "vocab.json"}) {
    files.emplace_back(name, testing::read_file(fs::path(SORVEL_TEST_MODELS) / "dynamic" / name));
  }
  auto d = testing::served_profile(server, "p", files);
  const fs::path dir = tmp.path() / "p";
  std::mutex m;
  std::vector<std::string> stale_at_done;
  std::vector<std::string> stale_at_load;
  auto manager = new_speech_model_manager(
      tmp.path(),
      [&](const fs::path& folder,
          const ProfileDescriptor&) -> std::expected<std::unique_ptr<LocalEngine>, std::string> {
        std::lock_guard g(m);
        stale_at_load.push_back(sorvel::prepared_encoder_stale(folder));
        return std::make_unique<testing::FakeEngine>("hello", nullptr);
      });
  settings::Settings settings(tmp.path() / "config");
  ASSERT_TRUE(::nuvek::settings::detail::stored(settings).set_string(kActiveSpeechModelKey, "p"));
  runtime::Runtime rt(runtime::RuntimeOptions{2, 4});
  auto job = std::make_shared<DownloadJob>(testing::job_for(tmp.path(), d, progress));
  job->manager = manager;
  job->emit = [&, sink = progress.sink()](const ModelDownloadProgressEvent& e) {
    if (e.phase == "done") {
      std::lock_guard g(m);
      stale_at_done.push_back(sorvel::prepared_encoder_stale(dir));
    }
    sink(e);
  };
  job->busy = take_download_busy_token().value();
  std::atomic<int> announced{0};
  auto follow =
      std::make_shared<DownloadFollowUp>(DownloadFollowUp{settings, rt.blocking_executor(), [&] { ++announced; }});
  auto task =
      runtime::spawn(rt.executor(), "download", [job, follow] { return post_download_activation(job, follow); });
  job.reset();
  ASSERT_TRUE(testing::eventually([&] { return announced.load() == 1; }));
  task.blocking_join();
  {
    std::lock_guard g(m);
    EXPECT_EQ(stale_at_done, std::vector<std::string>{"no prepared encoder"});
    EXPECT_EQ(stale_at_load, std::vector<std::string>{""});
  }
  auto phases = progress.phases();
  EXPECT_EQ(phases.back(), "done");
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "done"), 1);
  EXPECT_EQ(manager->active_profile_id(), "p");
  EXPECT_FALSE(MODEL_DOWNLOAD_BUSY.load());
  rt.shutdown();
}

// ---- the catalogue

std::vector<std::string> column(const Json& entries, const char* key) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e[key].is_string() ? e[key].get<std::string>() : e[key].dump());
  return out;
}

TEST_F(Commands, CatalogueWithNothingConfigured) {
  auto catalog = app.call("models_catalog");
  ASSERT_TRUE(catalog) << catalog.error().dump();
  const Json& stt = (*catalog)["stt"];
  EXPECT_EQ(column(stt, "display_name"),
            (std::vector<std::string>{"Parakeet Multilanguage", "Nuvek Cloud: GPT Transcribe", "Nuvek Cloud: Parakeet",
                                      "Nuvek Cloud: Nova-3 (General)", "Nuvek Cloud: Nova-3 Multilingual",
                                      "Nuvek Cloud: Scribe v2", "GPT Transcribe", "Nova-3 (General)",
                                      "Nova-3 Multilingual", "Scribe v2"}));
  EXPECT_EQ(column(stt, "has_key"), (std::vector<std::string>{"true", "true", "true", "true", "true", "true", "false",
                                                              "false", "false", "false"}));
  EXPECT_EQ(column(stt, "source"), (std::vector<std::string>{"local", "server", "server", "server", "server", "server",
                                                             "byok", "byok", "byok", "byok"}));
  EXPECT_EQ(column(stt, "is_available")[0], "false");
  EXPECT_EQ(
      stt[0].dump(),
      R"({"provider":"LocalParakeet","display_name":"Parakeet Multilanguage","model_id":"parakeet-tdt-0.6b-v3","meta_key":"localProfile","pills":["Local"],"source":"local","has_key":true,"is_available":false})");
  EXPECT_EQ(stt[2]["pills"], Json::parse(R"(["NEW"])"));
  EXPECT_EQ(stt[1]["pills"], Json::array());
  EXPECT_EQ(column((*catalog)["tone"], "model_id"),
            (std::vector<std::string>{"gpt-4o-mini", "gpt-5.4-nano", "claude-haiku-5-5"}));
  EXPECT_EQ(column((*catalog)["translate"], "model_id"),
            (std::vector<std::string>{"gpt-4o-mini-translate", "gpt-5-mini"}));
  std::vector<std::string> members;
  for (auto& [k, v] : catalog->items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"stt", "tone", "translate"}));
}

TEST_F(Commands, CatalogueKeysEndpointsAndTheLocalEntry) {
  ASSERT_TRUE(app.keys().set(domain::ProviderKind::Deepgram, "dg-key"));
  app.database().with_conn([](sqlite3* c) {
    sqlite3_exec(c,
                 "INSERT INTO custom_endpoints (url, model_id, label, created_at) VALUES "
                 "('https://b.example/v1', 'model-b', NULL, 20), ('https://a.example/v1', 'model-a', 'A', 10)",
                 nullptr, nullptr, nullptr);
  });
  auto catalog = app.call("models_catalog").value();
  EXPECT_EQ(column(catalog["stt"], "has_key"), (std::vector<std::string>{"true", "true", "true", "true", "true", "true",
                                                                         "false", "true", "true", "false"}));
  for (const char* role : {"tone", "translate"}) {
    const Json& entries = catalog[role];
    ASSERT_GE(entries.size(), 2U);
    EXPECT_EQ(
        entries[entries.size() - 2].dump(),
        R"({"provider":{"CustomOpenAICompat":"https://a.example/v1"},"display_name":"model-a","model_id":"model-a","meta_key":"custom","pills":["BYOK"],"source":"custom","has_key":true,"is_available":true})");
    EXPECT_EQ(entries.back()["model_id"], "model-b");
  }
  EXPECT_EQ(catalog["stt"].size(), 10U);

  // The stored choice, active and verified, with local models offered: the local entry can run.
  install();
  ASSERT_EQ(app.call_id("speech_set_active", kId), ok());
  EXPECT_EQ(app.call("models_catalog").value()["stt"][0]["is_available"], true);
  app.config().set_parakeet_enabled(false);
  EXPECT_EQ(app.call("models_catalog").value()["stt"][0]["is_available"], false);
  app.config().set_parakeet_enabled(true);
  // A stored choice that is not the manager's active profile leaves it unavailable.
  ASSERT_TRUE(::nuvek::settings::detail::stored(app.settings())
                  .set_string(kActiveSpeechModelKey, "parakeet-tdt-0.6b-v3-other"));
  EXPECT_EQ(app.call("models_catalog").value()["stt"][0]["is_available"], false);
}

TEST_F(Commands, CatalogueListsSavedEndpointsOldestFirst) {
  auto save = [&](std::string url, std::string model) {
    return app.call("custom_endpoints_save",
                    Json{{"url", url}, {"modelId", model}, {"label", "L"}, {"apiKey", nullptr}});
  };
  ASSERT_EQ(save("https://b.example/v1/", "model-b"), ok("https://b.example"));
  ASSERT_EQ(save("https://a.example", "model-a"), ok("https://a.example"));
  auto catalog = app.call("models_catalog").value();
  for (const char* role : {"tone", "translate"}) {
    SCOPED_TRACE(role);
    const Json& entries = catalog[role];
    ASSERT_GE(entries.size(), 2U);
    EXPECT_EQ(entries[entries.size() - 2]["provider"].dump(), R"({"CustomOpenAICompat":"https://b.example"})");
    EXPECT_EQ(entries[entries.size() - 2]["model_id"], "model-b");
    EXPECT_EQ(entries.back()["provider"].dump(), R"({"CustomOpenAICompat":"https://a.example"})");
    EXPECT_EQ(entries.back()["model_id"], "model-a");
  }
}

TEST_F(Commands, CatalogueFailsWithTheDatabaseErrorWhenTheEndpointsCannotBeRead) {
  app.database().with_conn(
      [](sqlite3* c) { sqlite3_exec(c, "DROP TABLE custom_endpoints", nullptr, nullptr, nullptr); });
  EXPECT_EQ(app.call("models_catalog"), err("sqlite: no such table: custom_endpoints"));
}

}  // namespace
}  // namespace nuvek::local
