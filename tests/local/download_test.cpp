/*
 * Runs model downloads against a local HTTP server and checks what they leave on disk, which
 * requests they send and which progress events they report. The fixture puts files on the server,
 * describes them in a profile and runs the download into a temporary folder. A script can replace
 * the server's answers, and it stays in force until the next one is set. Requests and events pile
 * up within a test, so a test that counts those of a second run clears them first. The later tests
 * call the space check, the range parser and the progress reporting directly, with made-up inputs.
 */
#include "download_support.hpp"
#include "local/verify_internal.hpp"
#include "local/download_internal.hpp"
#include "log/log.hpp"
#include "model/graphs.hpp"

#include <gtest/gtest.h>
#include <sorvel/model.hpp>

#include <thread>

namespace nuvek::local {
namespace {

using testing::ModelServer;
using testing::ProgressLog;
using testing::ScriptedReply;
using testing::ServedRequest;

constexpr const char* kDownloadId = "small-profile";

// GoogleTest builds a new fixture for each test, so folder, server and event log start fresh and
// no test depends on another's order.
class Download : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  ModelServer server;
  ProgressLog progress;
  // Sits one level below the temporary folder, which leaves room for things outside the models
  // root, such as a symlink's target.
  fs::path root() const { return tmp.path() / "models"; }
  fs::path dir() const { return root() / kDownloadId; }

  // One 200-byte file: the resume cases work on it.
  ProfileDescriptor one_file(const std::string& content = testing::pattern(200)) {
    return testing::served_profile(server, kDownloadId, {{"f.bin", content}});
  }
  // The sizes are 300, 5000 and 13 bytes, 5313 in total; the progress counts expected below are
  // sums of these.
  ProfileDescriptor three_files() {
    return testing::served_profile(server, kDownloadId,
                                   {{"a.onnx", testing::pattern(300, 'a')},
                                    {"b.onnx.data", testing::pattern(5000, 'b')},
                                    {"vocab.json", "{\"0\":\"<unk>\"}"}});
  }
  // Each call makes a new job, so a second run can learn about the first one only from what is on
  // disk. The events of both go to the same log.
  std::expected<void, ModelDownloadError> run(const ProfileDescriptor& d) {
    auto job = testing::job_for(root(), d, progress);
    return model_file_download(job);
  }
  // Answers every GET of the file with `reply` (HEAD stays plain).
  void answer_gets(std::function<std::optional<ScriptedReply>(const ServedRequest&)> f) {
    // The callback is copied into the script because the server calls it after this function has
    // returned. Locals that a test captures by reference must therefore live for as long as
    // requests can arrive. An empty reply lets the server answer from the files it holds.
    server.script([f](const ServedRequest& r) -> std::optional<ScriptedReply> {
      if (r.method != "GET") return std::nullopt;
      return f(r);
    });
  }
  // Gives a success a text too: a run that should have failed then shows up as a readable
  // mismatch, and error() is not called on a result that holds none.
  std::string error_of(const std::expected<void, ModelDownloadError>& r) {
    return r ? std::string("success") : r.error().display();
  }
};

TEST_F(Download, FreshDownloadInstallsEveryFileVerifiedAndReportsEachStep) {
  auto d = three_files();
  // The streamed message is evaluated only when the assertion fails. On success there is thus a
  // single run, and the exact event and request counts below rely on that.
  ASSERT_TRUE(run(d)) << error_of(run(d));

  EXPECT_EQ(verify_profile_install(dir(), d), InstallVerification::verified());
  EXPECT_EQ(testing::read_file(dir() / "b.onnx.data"), testing::pattern(5000, 'b'));
  EXPECT_TRUE(fs::exists(dir() / std::string(kVerifiedMarkerName)));
  EXPECT_FALSE(fs::exists(dir() / "b.onnx.data.part"));

  using P = std::pair<std::string, uint32_t>;
  // Counts are cumulative over the profile: 300, then 5300, then 5313. Each file gives three
  // events: "downloading" at the total reached so far, "downloading" with its own bytes added, and
  // "verifying" at that same count. One "done" closes the run, ten events in all.
  uint32_t a = 300, b = 5000, v = 13;
  EXPECT_EQ(progress.phases_and_counts(), (std::vector<P>{{"downloading", 0},
                                                          {"downloading", a},
                                                          {"verifying", a},
                                                          {"downloading", a},
                                                          {"downloading", a + b},
                                                          {"verifying", a + b},
                                                          {"downloading", a + b},
                                                          {"downloading", a + b + v},
                                                          {"verifying", a + b + v},
                                                          {"done", a + b + v}}));
  EXPECT_EQ(progress.events().back().percent, 100);
  EXPECT_EQ(progress.events().back().total_bytes, d.total_bytes);
  EXPECT_EQ(progress.events().back().model_id, kDownloadId);
  // One HEAD per file for the size probe, then one plain GET each.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6U);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(requests[i].method, "HEAD");
  // With no partial file on disk there is nothing to resume, so no request may carry a range.
  for (const auto& r : server.gets()) EXPECT_FALSE(r.range);
}

TEST_F(Download, AVerifiedDownloadIsDoneAndItsEncoderIsPreparedForThisMachineAfterwards) {
  // The generated model folder served as a profile. "done" comes once the files are verified, before anything
  // of the preparation is written, and announces the preparation; the preparation then leaves a current
  // prepared encoder, the folder still verifies, and the engine built from it opens the prepared encoder.
  auto d = testing::served_profile(server, kDownloadId,
                                   testing::generated_model_files(fs::path(SORVEL_TEST_MODELS) / "dynamic"));
  std::vector<std::string> stale_at_done;
  auto job = testing::job_for(root(), d, progress);
  // Wraps the recording callback to look at the folder at the very moment "done" is reported; a
  // look after the run would not show the order. The original callback is kept as a copy inside
  // the new one. The single entry expected below also shows that "done" comes once.
  job.emit = [&, sink = progress.sink()](const ModelDownloadProgressEvent& e) {
    if (e.phase == "done") stale_at_done.push_back(sorvel::prepared_encoder_stale(dir()));
    sink(e);
  };
  auto done = model_file_download(job);
  ASSERT_TRUE(done) << error_of(done);
  EXPECT_EQ(stale_at_done, std::vector<std::string>{"no prepared encoder"});
  EXPECT_EQ(progress.phases().back(), "done");
  EXPECT_EQ(progress.events().back().percent, 100);
  for (std::string_view name : sorvel::kPreparedEncoderFiles) EXPECT_FALSE(fs::exists(dir() / name)) << name;
  EXPECT_EQ(verify_profile_install(dir(), d), InstallVerification::verified());
  // The announcement is held by the job from the download until the preparation has ended. As long
  // as it is held, loads and new downloads of this folder wait.
  ASSERT_TRUE(job.preparation);

  prepare_downloaded_encoder(job);
  EXPECT_FALSE(job.preparation);
  EXPECT_EQ(sorvel::prepared_encoder_stale(dir()), "");
  EXPECT_EQ(verify_profile_install(dir(), d), InstallVerification::verified());
  auto graphs = sorvel::load_model(dir(), 1);
  ASSERT_TRUE(graphs) << graphs.error().display();
  // The report names the encoder file that was opened, which tells the prepared encoder from the
  // downloaded one; a successful load alone would not.
  EXPECT_EQ(graphs->report.encoder_file, sorvel::kPreparedEncoderFile);
  EXPECT_EQ(progress.phases().back(), "done");  // the preparation reports nothing
}

TEST_F(Download, AModelWhoseEncoderCannotBePreparedIsStillInstalled) {
  // Files that are no graphs: the preparation fails, which is only logged; nothing of it stays.
  auto d = testing::served_profile(server, kDownloadId,
                                   {{"encoder.onnx", testing::pattern(300, 'e')}, {"vocab.json", "{}"}});
  auto job = testing::job_for(root(), d, progress);
  // The download has to succeed before the preparation is tried: the digests match what the server
  // holds, and whether the bytes form a graph is not its concern.
  auto done = model_file_download(job);
  ASSERT_TRUE(done) << error_of(done);
  prepare_downloaded_encoder(job);
  EXPECT_EQ(verify_profile_install(dir(), d), InstallVerification::verified());
  for (std::string_view name : sorvel::kPreparedEncoderFiles) EXPECT_FALSE(fs::exists(dir() / name)) << name;
}

TEST_F(Download, LoadsAndNewDownloadsOfTheFolderWaitForItsEncoderPreparation) {
  // While a preparation is announced, a load would lay the weights out a second time beside it, and a new
  // download's cleaning would race the files it moves in: each waits until the preparation ends. The
  // announcement names the folder in another spelling than the callers do. (A deletion does not wait: the
  // speech-model commands' tests hold a preparation open across one.)
  auto files = testing::small_files();
  auto d = testing::served_profile(server, kDownloadId, files);
  testing::FakeFactory factory;
  auto manager = new_speech_model_manager(root(), factory.factory());
  // `start` runs on its own thread and blocks there; `happened` looks for a side effect that the
  // call can have only after the wait, a built engine or a first progress event.
  struct Case {
    const char* what;
    std::function<void()> start;
    std::function<bool()> happened;
  };
  const std::vector<Case> cases{
      {"a load", [&] { (void)manager->activate_profile(d); }, [&] { return factory.builds() == 1; }},
      {"a new download", [&] { (void)run(d); }, [&] { return !progress.events().empty(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both rounds start from a complete, valid folder, so the load has something to open and the
    // new download something to check.
    for (const auto& [name, content] : files) testing::write_file(dir() / name, content);
    progress.clear();
    // The extra "." makes this path differ as text from dir() while it names the same folder.
    // Matching on the raw text would let the callers straight through.
    auto ticket = announce_encoder_preparation(root() / "." / kDownloadId);
    std::thread caller(c.start);
    // Waiting for the caller to be counted is what gives the next check its meaning: without it,
    // "not happened" could just mean that the thread had not started. These are EXPECTs because an
    // early return would destroy a running thread and end the process.
    EXPECT_TRUE(testing::eventually([&] { return encoder_preparation_waiters(dir()) == 1; }));
    EXPECT_FALSE(c.happened());
    // Dropping the ticket ends the announcement and wakes the caller. The join comes before the
    // last checks so that the call has finished when its effect is read.
    ticket.reset();
    caller.join();
    EXPECT_TRUE(c.happened());
    EXPECT_EQ(encoder_preparation_waiters(dir()), 0U);
  }
}

TEST_F(Download, AnInstalledValidProfileIsOnlyCheckedAndItsMarkerRewritten) {
  auto d = three_files();
  ASSERT_TRUE(run(d));
  // Takes away the marker but leaves the files valid, so the second run has to check them by
  // content and write the marker anew.
  fs::remove(dir() / std::string(kVerifiedMarkerName));
  server.clear_requests();
  progress.clear();

  ASSERT_TRUE(run(d));
  EXPECT_TRUE(server.gets().empty());
  EXPECT_EQ(server.requests().size(), 3U);  // the HEAD probe still runs
  // A file already in place gives "verifying" and then "downloading" with its bytes counted, two
  // events for each of the three files, and "done" makes seven. "downloading" here does not mean a
  // transfer: no GET was sent.
  EXPECT_EQ(progress.phases(), (std::vector<std::string>{"verifying", "downloading", "verifying", "downloading",
                                                         "verifying", "downloading", "done"}));
  EXPECT_TRUE(fs::exists(dir() / std::string(kVerifiedMarkerName)));
}

TEST_F(Download, AnInterruptedTransferResumesWithARangeFromWhereItStopped) {
  const std::string content = testing::pattern(200);
  auto d = one_file(content);
  // The first answer is a plain 200 whose body stops after 150 bytes.
  answer_gets([&](const ServedRequest&) {
    // With the body's end marked by the closed connection, 150 bytes look complete as far as HTTP
    // goes. The size in the profile is what reveals that 50 are missing.
    return ScriptedReply{.status = 200,
                         .headers = {},
                         .body = content.substr(0, 150),
                         .close_delimited = true,
                         .stall_after = std::nullopt};
  });
  EXPECT_EQ(error_of(run(d)), "http: response for f.bin ended at 150 bytes; Content-Range promised 200");
  EXPECT_EQ(fs::file_size(dir() / "f.bin.part"), 150U);
  EXPECT_FALSE(fs::exists(dir() / "f.bin"));

  // An empty script brings back the server's own answers, so the second run gets a proper partial
  // response.
  server.script({});
  server.clear_requests();
  ASSERT_TRUE(run(d));
  ASSERT_EQ(server.gets().size(), 1U);
  // Offsets count from zero: the 150 bytes kept are 0 to 149, and the range starts at 150, the
  // first one missing.
  EXPECT_EQ(server.gets()[0].range, "bytes=150-");
  EXPECT_EQ(testing::read_file(dir() / "f.bin"), content);
  EXPECT_EQ(verify_profile_install(dir(), d), InstallVerification::verified());
}

TEST_F(Download, ARunCutOffByTheConnectionLeavesThePartialFileForTheNextAttempt) {
  const std::string content = testing::pattern(200);
  auto d = one_file(content);
  answer_gets([&](const ServedRequest&) {
    return ScriptedReply{.status = 200, .headers = {}, .body = content, .close_delimited = false, .stall_after = 120};
  });
  // run() blocks the test's thread while the server holds the answer back after 120 of 200 bytes,
  // so another thread must let it go. It does so even if the stall is not seen within the bound,
  // which keeps the test from hanging.
  std::thread release([&] {
    testing::eventually([&] { return server.stalled(); });
    server.release();
  });
  auto r = run(d);
  release.join();
  ASSERT_FALSE(r);
  // Only the prefix is compared; the rest of the text describes the broken connection and is not
  // pinned down here.
  EXPECT_TRUE(error_of(r).starts_with("http: ")) << error_of(r);
  EXPECT_EQ(fs::file_size(dir() / "f.bin.part"), 120U);
}

// Resuming at byte 100 of the 200-byte file, against each kind of answer.
struct ResumeCase {
  // Becomes part of the GoogleTest name, so it may hold only letters, digits and underscores, and
  // must be unique.
  std::string name;
  int status;
  // Empty means that the reply has no Content-Range header at all.
  std::optional<std::string> content_range;
  size_t body_from;     // the body is the file from here …
  size_t body_to;       // … to here
  std::string error;    // empty: success
  uint64_t part_after;  // the partial file's length after a failed run
};

class ResumeAt100 : public Download, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeAt100, AnswersAreCheckedBeforeTheyAreAppended) {
  const auto& c = GetParam();
  const std::string content = testing::pattern(200);
  auto d = one_file(content);
  // These are the file's true first 100 bytes, so a correctly joined file passes its digest check,
  // and a failure can be put down to the reply.
  testing::write_file(dir() / "f.bin.part", content.substr(0, 100));
  answer_gets([&](const ServedRequest&) {
    ScriptedReply reply{.status = c.status,
                        .headers = {},
                        .body = content.substr(c.body_from, c.body_to - c.body_from),
                        .close_delimited = false,
                        .stall_after = std::nullopt};
    if (c.content_range) reply.headers.emplace_back("Content-Range", *c.content_range);
    return reply;
  });
  auto r = run(d);
  ASSERT_EQ(server.gets().size(), 1U);
  EXPECT_EQ(server.gets()[0].range, "bytes=100-");
  if (c.error.empty()) {
    ASSERT_TRUE(r) << error_of(r);
    // Comparing the whole content catches a full body appended to the partial file: "RangeIgnored"
    // sends all 200 bytes, which after the 100 already there would make 300.
    EXPECT_EQ(testing::read_file(dir() / "f.bin"), content);
  } else {
    EXPECT_EQ(error_of(r), c.error);
    EXPECT_EQ(fs::file_size(dir() / "f.bin.part"), c.part_after);
  }
  // The reported count never goes down, also when the server restarts the file from byte 0.
  uint32_t highest = 0;
  for (const auto& e : progress.events()) {
    EXPECT_GE(e.downloaded_bytes, highest);
    highest = e.downloaded_bytes;
  }
}

// Replies refused on their status or header leave the partial file at 100 bytes. "WrongStart"
// shows why: appending from byte 50 would store bytes 50 to 99 twice. "ShortRange" is valid as far
// as it goes, so its 50 bytes are kept and the file grows to 150, though the run fails.
// "RangeIgnored" succeeds by starting the file over. The last argument turns each case's name into
// the test's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeAt100,
    ::testing::Values(ResumeCase{"RangeHonoured", 206, "bytes 100-199/200", 100, 200, "", 0},
                      ResumeCase{"RangeIgnored", 200, std::nullopt, 0, 200, "", 0},
                      ResumeCase{"WrongStart", 206, "bytes 50-199/200", 50, 200,
                                 "http: invalid Content-Range while resuming f.bin at byte 100", 100},
                      ResumeCase{"WrongTotal", 206, "bytes 100-199/300", 100, 200,
                                 "http: invalid Content-Range while resuming f.bin at byte 100", 100},
                      ResumeCase{"NoContentRange", 206, std::nullopt, 100, 200,
                                 "http: invalid Content-Range while resuming f.bin at byte 100", 100},
                      ResumeCase{"ShortRange", 206, "bytes 100-149/200", 100, 150,
                                 "http: response for f.bin supplied a valid but incomplete range ending at 149", 150},
                      ResumeCase{"RejectedWhileIncomplete", 416, "bytes */200", 0, 0,
                                 "http: server rejected incomplete range for f.bin at byte 100", 100},
                      ResumeCase{"NotFound", 404, std::nullopt, 0, 0,
                                 "http: unexpected HTTP status 404 Not Found for f.bin", 100},
                      ResumeCase{"UnknownStatus", 299, std::nullopt, 0, 0,
                                 "http: unexpected HTTP status 299 <unknown status code> for f.bin", 100}),
    [](const auto& info) { return info.param.name; });

TEST_F(Download, AHeadTotalThatDiffersFromTheTableIsOnlyLoggedAtDebugLevel) {
  auto d = one_file();
  server.script([](const ServedRequest& r) -> std::optional<ScriptedReply> {
    if (r.method != "HEAD") return std::nullopt;
    // The plus sign is deliberate input: the log line below shows it read as the number 250,
    // against the 200 bytes of the profile.
    return ScriptedReply{.status = 200,
                         .headers = {{"Content-Length", "+250"}},
                         .body = "",
                         .close_delimited = false,
                         .stall_after = std::nullopt};
  });
  std::string captured;
  log::install_for_test(log::Options{.colour = false, .filter = log::Filter::with_default(log::Level::Debug)},
                        &captured);
  auto r = run(d);
  // Puts the normal log back before any assertion can leave the test, since the test log writes
  // into `captured`, a local that is gone afterwards.
  log::install_for_test(log::Options{});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_NE(captured.find("DEBUG nuvek_core::local::model_manager: model download HEAD total differs from descriptor "
                          "model_id=small-profile observed_total=250 manifest_total=200"),
            std::string::npos)
      << captured;
  // The total shown to the user comes from the profile, not from the server's 250.
  for (const auto& e : progress.events()) EXPECT_EQ(e.total_bytes, 200U);
}

TEST_F(Download, AFreshRequestAcceptsOnlyAPlain200) {
  auto d = one_file();
  answer_gets([](const ServedRequest&) {
    // The range covers the whole file and is well formed, yet the status alone decides: no range
    // was asked for, so a partial answer does not fit the request.
    return ScriptedReply{.status = 206,
                         .headers = {{"Content-Range", "bytes 0-199/200"}},
                         .body = "",
                         .close_delimited = false,
                         .stall_after = std::nullopt};
  });
  EXPECT_EQ(error_of(run(d)), "http: unexpected HTTP status 206 Partial Content for f.bin");
}

TEST_F(Download, ABodyLongerThanTheFileDeletesThePartialFile) {
  auto d = one_file();
  answer_gets([](const ServedRequest&) {
    return ScriptedReply{.status = 200,
                         .headers = {},
                         .body = testing::pattern(260),
                         .close_delimited = false,
                         .stall_after = std::nullopt};
  });
  EXPECT_EQ(error_of(run(d)), "http: response for f.bin exceeds manifest size");
  // A short body is kept for resuming, but here the server sent 260 bytes for a file of 200, so
  // what arrived cannot be taken as the beginning of the right file.
  EXPECT_FALSE(fs::exists(dir() / "f.bin.part"));
}

TEST_F(Download, ADigestMismatchDeletesThePartialFileAndTheNextRunStartsAtByteZero) {
  auto d = one_file();
  // Changes the description and not the served bytes: size and transfer are right, and the digest
  // is the one thing that can fail.
  d.files[0].sha256 = testing::sha256_hex("something else");
  EXPECT_EQ(error_of(run(d)), "sha256 mismatch for f.bin");
  EXPECT_FALSE(fs::exists(dir() / "f.bin.part"));
  EXPECT_FALSE(fs::exists(dir() / "f.bin"));
  EXPECT_FALSE(fs::exists(dir() / std::string(kVerifiedMarkerName)));

  // The second run fails in the same way, so its result is ignored; what counts is its request.
  // Had the 200 bytes been kept as a partial file, it would not have asked for the file from byte
  // 0.
  server.clear_requests();
  (void)run(d);
  ASSERT_EQ(server.gets().size(), 1U);
  EXPECT_FALSE(server.gets()[0].range);
}

// A first download that fails before any byte of the model is kept leaves no profile folder behind: an empty one
// would read as an install that needs repair. A folder that was there before the run stays.
TEST_F(Download, AFailedFirstRunThatKeptNothingLeavesNoFolder) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not found",
       ScriptedReply{.status = 404, .headers = {}, .body = "", .close_delimited = false, .stall_after = std::nullopt},
       "http: unexpected HTTP status 404 Not Found for f.bin"},
      {"longer than the file",
       ScriptedReply{.status = 200,
                     .headers = {},
                     .body = testing::pattern(260),
                     .close_delimited = false,
                     .stall_after = std::nullopt},
       "http: response for f.bin exceeds manifest size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = one_file();
    answer_gets([&](const ServedRequest&) { return c.reply; });
    EXPECT_EQ(error_of(run(d)), c.error);
    EXPECT_FALSE(fs::exists(dir()));
    EXPECT_EQ(verify_profile_install(dir(), d), InstallVerification::not_downloaded());

    // Same failure with the folder made beforehand: now it must stay, because the run removes only
    // a folder that it created itself. It is deleted by hand afterwards so that the next case is
    // again a first download.
    fs::create_directories(dir());
    EXPECT_EQ(error_of(run(d)), c.error);
    EXPECT_TRUE(fs::is_directory(dir()));
    fs::remove_all(dir());
  }
  // The whole file arrives but is not the one described: its partial file goes, and with it the folder.
  answer_gets([](const ServedRequest&) { return std::optional<ScriptedReply>(); });
  auto d = one_file();
  d.files[0].sha256 = testing::sha256_hex("something else");
  EXPECT_EQ(error_of(run(d)), "sha256 mismatch for f.bin");
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(Download, PartialAndFinalFilesLeftByEarlierRuns) {
  const std::string content = testing::pattern(200);
  struct Case {
    std::string what;
    std::optional<std::string> part;
    std::optional<std::string> final_file;
    size_t gets;
    std::optional<std::string> range;
  };
  std::string damaged = content;
  // Flips one bit of byte 7, 'h' becoming 'i'. The length stays 200, so a check by size would
  // accept the file and only the digest gives it away.
  damaged[7] ^= 1;
  for (const Case& c : std::vector<Case>{
           {"a complete partial file is installed without a request", content, std::nullopt, 0, std::nullopt},
           {"a partial file longer than the file is started again", content + "tail", std::nullopt, 1, std::nullopt},
           {"a damaged installed file is fetched again", std::nullopt, damaged, 1, std::nullopt},
           {"a valid installed file removes a stale partial file", "stale", content, 0, std::nullopt},
       }) {
    SCOPED_TRACE(c.what);
    // Each case must see only the files it puts there itself, not the file installed by the case
    // before.
    fs::remove_all(root());
    auto d = one_file(content);
    if (c.part) testing::write_file(dir() / "f.bin.part", *c.part);
    if (c.final_file) testing::write_file(dir() / "f.bin", *c.final_file);
    server.clear_requests();
    auto r = run(d);
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(server.gets().size(), c.gets);
    // The index is valid only if a request was made, and two of the cases expect none. Where there
    // is one, the expected range is empty: the file is fetched from byte 0.
    if (c.gets > 0) {
      EXPECT_EQ(server.gets()[0].range, c.range);
    }
    EXPECT_EQ(testing::read_file(dir() / "f.bin"), content);
    EXPECT_FALSE(fs::exists(dir() / "f.bin.part"));
  }
}

TEST_F(Download, AnAddressThatIsNotHttpsIsRefusedUnlessItIsThisMachine) {
  auto d = one_file();
  // Swaps the address alone; size and digest still fit, so the refusal can come from nothing else.
  d.files[0].url = "http://models.example/small-profile/1/f.bin";
  EXPECT_EQ(error_of(run(d)), "http: refusing an address that is not HTTPS for f.bin");
  EXPECT_TRUE(server.gets().empty());
}

TEST_F(Download, AFileWhereTheProfileFolderBelongsFails) {
  auto d = one_file();
  testing::write_file(dir(), "not a folder");
  EXPECT_EQ(error_of(run(d)), "io: " + dir().string() + " is not a regular directory");
  fs::remove(dir());
  fs::create_directories(root());
  // The link leads to a real directory, so a check that follows links would accept it, and the
  // cleaning would then remove entries outside the models root.
  fs::create_directory_symlink(tmp.path(), dir());
  EXPECT_EQ(error_of(run(d)), "io: " + dir().string() + " is not a regular directory");
}

TEST_F(Download, StrayEntriesOfAnExistingFolderAreRemovedAndPartialFilesKept) {
  auto d = one_file();
  testing::write_file(dir() / "stray.txt", "x");
  testing::write_file(dir() / "sub" / "inner", "x");
  // The marker goes as well: it vouches for a finished check, and a folder about to be downloaded
  // into has to earn it again.
  testing::write_file(dir() / std::string(kVerifiedMarkerName), "{}");
  testing::write_file(dir() / "f.bin.part", "abc");
  testing::write_file(tmp.path() / "target", "kept");
  fs::create_symlink(tmp.path() / "target", dir() / "link");

  ASSERT_TRUE(clean_profile_dir(dir(), d));
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"f.bin.part"});
  // Removing the link must not touch what it points to.
  EXPECT_TRUE(fs::exists(tmp.path() / "target"));
}

TEST_F(Download, DiskSpaceMustCoverTheMissingBytesAndATenthMore) {
  auto d = testing::served_profile(server, kDownloadId, {{"f.bin", testing::pattern(1500)}});
  testing::write_file(dir() / "f.bin.part", testing::pattern(500));  // 1,000 bytes still missing
  // A made-up amount of free space keeps the test independent of the disk it runs on and lets it
  // hit the limit to the byte.
  auto free_bytes = [](uint64_t n) { return FreeSpaceProbe([n](const fs::path&) { return std::optional(n); }); };
  // Of 1500 bytes 500 are there, so 1000 are missing and a tenth adds 100. 1099 is one short;
  // exactly 1100 is enough.
  auto short_by_one = ensure_download_space(dir(), d, free_bytes(1099));
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error(), ModelDownloadError::insufficient_disk(1100, 1099));
  EXPECT_EQ(short_by_one.error().display(), "not enough disk space: need 0.0 GB, 0.0 GB available");
  EXPECT_TRUE(ensure_download_space(dir(), d, free_bytes(1100)));
  // If the free space cannot be found out, the download goes ahead instead of being blocked.
  EXPECT_TRUE(ensure_download_space(dir(), d, [](const fs::path&) { return std::optional<uint64_t>(); }));

  // A folder that does not exist yet is created only once the space is there.
  fs::path fresh = tmp.path() / "new" / "models" / kDownloadId;
  EXPECT_FALSE(ensure_download_space(fresh, d, free_bytes(10)));
  EXPECT_FALSE(fs::exists(fresh));
  // Nothing of the file is in this folder, so the need is 1500 + 150 = 1650.
  EXPECT_TRUE(ensure_download_space(fresh, d, free_bytes(1650)));
  EXPECT_TRUE(fs::is_directory(fresh));
}

// A staging folder that a preparation cut by quit or a crash left beside the profile's holds room the download
// needs: it goes before the space is measured, so the check does not count it as taken.
TEST_F(Download, TheSpaceCheckDoesNotCountAStagingFolderThatNoPreparationWrites) {
  auto d = testing::served_profile(server, kDownloadId, {{"f.bin", testing::pattern(1000)}});
  const fs::path abandoned = root() / (std::string(".preparing-") + kDownloadId + "-4");
  // The volume as the probe sees it: exactly the room the download needs (its 1,000 bytes and a tenth more)
  // once the staging folder's bytes are free again.
  auto free_bytes = FreeSpaceProbe([&](const fs::path&) -> std::optional<uint64_t> {
    // The error code stands for "already deleted": a missing file then counts as 0 bytes instead
    // of throwing. With the 600 bytes there the probe answers 500, without them 1100, so the check
    // passes only if it deletes first and measures afterwards.
    std::error_code ec;
    uint64_t held = fs::file_size(abandoned / "encoder.prepared.onnx.data", ec);
    return 1100 - (ec ? 0 : held);
  });
  // Both states are tried because cleaning tied to an existing profile folder would miss the
  // leftovers of a first download.
  for (bool folder_there : {false, true}) {
    SCOPED_TRACE(folder_there ? "the profile folder exists" : "a first download");
    fs::remove_all(dir());
    if (folder_there) fs::create_directories(dir());
    testing::write_file(abandoned / "encoder.prepared.onnx.data", testing::pattern(600));
    EXPECT_TRUE(ensure_download_space(dir(), d, free_bytes));
    EXPECT_FALSE(fs::exists(abandoned));
  }
}

TEST_F(Download, DiskSpaceAlsoCoversWhatTheEncoderPreparationWrites) {
  // The preparation writes the encoder's graph and weights twice more (as stored and as laid out), after the
  // download; without room for it the volume would fill up once the model was reported installed.
  auto d = testing::served_profile(server, kDownloadId,
                                   {{"encoder.onnx", testing::pattern(300)},
                                    {"encoder.onnx.data", testing::pattern(5000)},
                                    {"vocab.json", "{\"0\":\"<unk>\"}"}});
  // Twice the graph and weights: 2 * (300 + 5000) = 10,600. The vocabulary does not count.
  EXPECT_EQ(encoder_preparation_bytes(d), 10'600U);
  auto free_bytes = [](uint64_t n) { return FreeSpaceProbe([n](const fs::path&) { return std::optional(n); }); };
  struct Case {
    const char* what;
    bool files_there;
    uint64_t need;
  };
  // The tenth is rounded down, 5313 / 10 = 531, and applies to the bytes still to fetch, not to
  // the preparation: 5313 + 531 + 10,600 = 16,444. With every file there nothing is left to fetch
  // and 10,600 remain.
  for (const Case& c :
       {Case{"nothing downloaded yet", false, 5313 + 531 + 10'600}, Case{"every file there", true, 10'600}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir());
    if (c.files_there) {
      // Right size, wrong content: the space check goes by file sizes and does not compute
      // digests, which are left to the download itself.
      for (const ProfileFile& f : d.files) testing::write_file(dir() / f.name, std::string(f.size, 'x'));
    }
    auto short_by_one = ensure_download_space(dir(), d, free_bytes(c.need - 1));
    ASSERT_FALSE(short_by_one);
    EXPECT_EQ(short_by_one.error(), ModelDownloadError::insufficient_disk(c.need, c.need - 1));
    EXPECT_TRUE(ensure_download_space(dir(), d, free_bytes(c.need)));
  }

  // The real profile: 2.55 GB to fetch, a tenth more, and about 4.95 GB of prepared encoder.
  auto real = find_profile_descriptor(kCurrentProfileId).value();
  EXPECT_EQ(encoder_preparation_bytes(real), 2 * (41'874'639ULL + 2'435'420'160ULL));
  auto fresh = ensure_download_space(tmp.path() / "fresh" / real.id, real, free_bytes(3'000'000'000));
  ASSERT_FALSE(fresh);
  // About 2.81 GB with the tenth and 4.95 GB for the preparation make 7.76, shown as 7.8.
  EXPECT_EQ(fresh.error().display(), "not enough disk space: need 7.8 GB, 3.0 GB available");
  // A profile without an encoder has nothing prepared.
  EXPECT_EQ(encoder_preparation_bytes(testing::served_profile(server, "other", {{"f.bin", "x"}})), 0U);
}

TEST(DownloadErrors, DisplayTexts) {
  struct Case {
    ModelDownloadError error;
    std::string text;
  };
  // A GB here is 1,000,000,000 bytes with one decimal: 2,806,271,373 gives 2.8, where units of
  // 2^30 would give 2.6.
  for (const auto& c : std::vector<Case>{
           {ModelDownloadError::busy(), "model download busy"},
           {ModelDownloadError::http("boom"), "http: boom"},
           {ModelDownloadError::io("disk"), "io: disk"},
           {ModelDownloadError::sha256_mismatch("vocab.json"), "sha256 mismatch for vocab.json"},
           {ModelDownloadError::insufficient_disk(2'806'271'373, 1'234'567'890),
            "not enough disk space: need 2.8 GB, 1.2 GB available"},
       }) {
    EXPECT_EQ(c.error.display(), c.text);
  }
}

TEST(ContentRange, Forms) {
  struct Case {
    std::string value;
    std::optional<ContentRange> range;
  };
  // An accepted value has start <= end < total, so 100-199/200 fits and 100-200/200 does not.
  // Numbers may carry a plus sign and go up to 2^64 - 1; one more is refused and does not wrap to
  // 0. The unit is matched in lower case with exactly one space, and an unknown total ("*") is
  // refused because it cannot be compared with the file's size.
  for (const auto& c : std::vector<Case>{
           {"bytes 100-199/200", ContentRange{100, 199, 200}},
           {"bytes +0-+0/+1", ContentRange{0, 0, 1}},
           {"bytes 0-18446744073709551614/18446744073709551615", ContentRange{0, 18446744073709551614ULL, UINT64_MAX}},
           {"bytes 0-0/18446744073709551616", std::nullopt},
           {"bytes 100-199/*", std::nullopt},
           {"bytes 100-200/200", std::nullopt},
           {"bytes 150-100/200", std::nullopt},
           {"bytes  100-199/200", std::nullopt},
           {"Bytes 100-199/200", std::nullopt},
           {"bytes -199/200", std::nullopt},
           {"bytes 100-199", std::nullopt},
           {"bytes 1 0-199/200", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(parse_content_range(c.value), c.range) << c.value;
  }
}

TEST(DownloadProgress, PercentClampingAndTheMonotonicCount) {
  ProgressLog log;
  // One job serves all five calls, because the highest count reported so far has to carry over
  // from one to the next.
  DownloadJob job;
  job.emit = log.sink();
  job.descriptor.id = "p";
  emit_download_progress(job, 5, 0, "downloading", std::nullopt);      // no total: 0 %
  emit_download_progress(job, 50, 200, "downloading", std::nullopt);   // 25 %
  emit_download_progress(job, 10, 200, "verifying", std::nullopt);     // never lower than before
  emit_download_progress(job, 300, 200, "downloading", std::nullopt);  // above the total: 100 %
  // Both numbers exceed 32 bits and are reported as 4,294,967,295. The percentage is worked out
  // before that cut: 5 of 6 billion is 83, whereas the two clamped values would give 100.
  emit_download_progress(job, 5'000'000'000ULL, 6'000'000'000ULL, "error", std::string("http: x"));
  auto e = log.events();
  ASSERT_EQ(e.size(), 5U);
  EXPECT_EQ(e[0].percent, 0);
  EXPECT_EQ(e[1].percent, 25);
  // The call passed 10, but 50 had already been reported, so 50 is repeated.
  EXPECT_EQ(e[2].downloaded_bytes, 50U);
  EXPECT_EQ(e[2].phase, "verifying");
  EXPECT_EQ(e[3].percent, 100);
  EXPECT_EQ(e[4].downloaded_bytes, 4'294'967'295U);
  EXPECT_EQ(e[4].total_bytes, 4'294'967'295U);
  EXPECT_EQ(e[4].percent, 83);
  // Compares the exact text, so field names, their order and the number format are all fixed for
  // whoever reads the events.
  EXPECT_EQ(
      e[4].to_json().dump(),
      R"({"model_id":"p","downloaded_bytes":4294967295,"total_bytes":4294967295,"percent":83,"phase":"error","error":"http: x"})");
  // Without an error the field is still there and holds null, so readers can rely on the same set
  // of fields.
  EXPECT_EQ(e[0].to_json()["error"], platform::Json(nullptr));
}

}  // namespace
}  // namespace nuvek::local
