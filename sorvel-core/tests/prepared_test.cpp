// The prepared encoder: written once into a model folder, opened by later loads instead of encoder.onnx with
// bit-identical results, and passed over for encoder.onnx whenever it is stale or broken.

#include "sorvel/engine.hpp"
#include "model/graphs.hpp"

#include "scripted_audio.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <unistd.h>

namespace sorvel {
namespace {

namespace fs = std::filesystem;

/// A private copy of a generated model folder, removed with the object: preparing writes into the folder.
struct FolderCopy {
  fs::path path;
  FolderCopy(const std::string& variant, const std::string& tag) {
    path = fs::temp_directory_path() / ("sorvel-prepared-" + tag + "-" + std::to_string(getpid()));
    fs::remove_all(path);
    fs::copy(fs::path(SORVEL_TEST_MODELS) / variant, path, fs::copy_options::recursive);
  }
  ~FolderCopy() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  FolderCopy(const FolderCopy&) = delete;
  FolderCopy& operator=(const FolderCopy&) = delete;
};

ModelGraphs load_ok(const fs::path& folder, std::size_t threads) {
  auto graphs = load_model(folder, threads);
  if (!graphs) {
    ADD_FAILURE() << folder << ": " << graphs.error().display();
    return {};
  }
  return std::move(*graphs);
}

/// Audio whose frames drive every lane of the MatMul layer: all samples vary, none is scripted.
std::vector<float> varied_audio(std::size_t samples) {
  std::vector<float> audio(samples);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    audio[i] = static_cast<float>((i * 2654435761U) % 2000U) / 1000.0F - 1.0F;
  }
  return audio;
}

std::vector<float> encode(const ModelGraphs& graphs, const std::vector<float>& audio) {
  auto out = graphs.encoder->run_preprocess_encode(audio, audio.size());
  if (!out) {
    ADD_FAILURE() << out.error().display();
    return {};
  }
  return std::move(out->frames);
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

bool any_prepared_file(const fs::path& folder) {
  for (std::string_view name : kPreparedEncoderFiles) {
    if (fs::exists(folder / name)) {
      return true;
    }
  }
  return false;
}

// The layer's output depends on every weight as the kernels read it: a prepared encoder whose laid-out weights
// differed from what the session lays out itself would show here, for one and for several intra-op threads.
TEST(PreparedEncoder, IsOpenedInsteadOfTheStoredGraphWithBitIdenticalOutput) {
  const FolderCopy model("stored_weights", "identical");
  const auto audio = varied_audio(48000);
  for (std::size_t threads : {1U, 4U}) {
    SCOPED_TRACE(threads);
    ASSERT_EQ(prepared_encoder_stale(model.path), "no prepared encoder");
    const ModelGraphs stored = load_ok(model.path, threads);
    EXPECT_EQ(stored.report.encoder_file, "encoder.onnx");
    EXPECT_EQ(stored.report.prepared_skipped, "");
    const auto expected = encode(stored, audio);
    ASSERT_EQ(expected.size(), 38U * kEncoderWidth);  // 3 s: 301 mel frames, 38 encoder frames

    ASSERT_TRUE(prepare_encoder(model.path).has_value());
    for (std::string_view name : {kPreparedEncoderFile, kPreparedEncoderDataFile, kPreparedEncoderStampFile}) {
      EXPECT_TRUE(fs::is_regular_file(model.path / name)) << name;
    }
    EXPECT_FALSE(fs::exists(model.path / kPreparedEncoderStampTempFile));
    EXPECT_EQ(prepared_encoder_stale(model.path), "");
    const ModelGraphs prepared = load_ok(model.path, threads);
    EXPECT_EQ(prepared.report.encoder_file, kPreparedEncoderFile);
    EXPECT_EQ(prepared.report.prepared_skipped, "");
    EXPECT_TRUE(same_bits(encode(prepared, audio), expected));
    EXPECT_TRUE(same_bits(encode(prepared, audio), expected)) << "a later run";

    // Preparing again replaces it; removing it leaves the stored graph as the only one.
    ASSERT_TRUE(prepare_encoder(model.path).has_value());
    EXPECT_EQ(prepared_encoder_stale(model.path), "");
    for (std::string_view name : kPreparedEncoderFiles) {
      fs::remove(model.path / name);
    }
    EXPECT_EQ(load_ok(model.path, threads).report.encoder_file, "encoder.onnx");
  }
}

// The engine's reference cases (the scripted speech of the end-to-end tests) decode to the same tokens through
// an engine whose encoder is the prepared one.
TEST(PreparedEncoder, TheEngineDecodesTheReferenceTokensThroughIt) {
  const FolderCopy model("dynamic", "engine");
  ASSERT_TRUE(prepare_encoder(model.path).has_value());
  auto engine = Engine::create(model.path, {.intra_op_threads = 1, .window_threads = 2});
  ASSERT_TRUE(engine.has_value()) << engine.error().display();
  EXPECT_EQ(engine->load_report().encoder_file, kPreparedEncoderFile);
  struct Case {
    double seconds;
    std::uint32_t seed;
    std::size_t murmur_every;
  };
  for (const Case& c : std::vector<Case>{{5, 3, 0}, {60, 1, 0}, {60, 2, 3}, {300, 7, 0}}) {
    const auto audio = scripted::speech(c.seconds, c.seed, c.murmur_every);
    auto tokens = engine->transcribe_tokens(audio.samples, std::nullopt);
    ASSERT_TRUE(tokens.has_value()) << tokens.error().display();
    EXPECT_EQ(*tokens, audio.tokens) << c.seconds << " s, seed " << c.seed;
  }
}

void rewrite_stamp(const fs::path& folder, const std::function<void(nlohmann::json&)>& change) {
  const fs::path path = folder / kPreparedEncoderStampFile;
  std::ifstream in(path);
  nlohmann::json stamp = nlohmann::json::parse(in);
  in.close();
  change(stamp);
  std::ofstream(path, std::ios::trunc) << stamp.dump();
}

/// Overwrites the start of a file with other bytes, keeping its size and modification time: a stamp that
/// checks only those still takes it for current, so only the session's own refusal stops it.
void garble_in_place(const fs::path& path) {
  const auto modified = fs::last_write_time(path);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(64, '\x7f');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  fs::last_write_time(path, modified);
}

// Whatever is wrong with the prepared encoder, the load opens encoder.onnx, says why it passed the prepared one
// over, and computes exactly what a folder without one computes.
TEST(PreparedEncoder, AStaleOrBrokenOneFallsBackToTheStoredGraph) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    const char* reason;  // part of the reason the load reports
  };
  const std::vector<Case> cases{
      {"another runtime", [](const fs::path& f) { rewrite_stamp(f, [](auto& s) { s["onnxruntime"] = "1.0.0"; }); },
       "stale: onnxruntime differs"},
      {"another processor", [](const fs::path& f) { rewrite_stamp(f, [](auto& s) { s["cpu"] = "elsewhere"; }); },
       "stale: cpu differs"},
      {"an older stamp format", [](const fs::path& f) { rewrite_stamp(f, [](auto& s) { s["format"] = 0; }); },
       "stale: format differs"},
      {"source data rewritten",
       [](const fs::path& f) {
         const fs::path data = f / "encoder.onnx.data";
         fs::last_write_time(data, fs::last_write_time(data) + std::chrono::seconds(5));
       },
       "stale: source differs"},
      {"prepared data cut short",
       [](const fs::path& f) {
         fs::resize_file(f / kPreparedEncoderDataFile, fs::file_size(f / kPreparedEncoderDataFile) / 2);
       },
       "stale: prepared differs"},
      {"prepared data gone", [](const fs::path& f) { fs::remove(f / kPreparedEncoderDataFile); },
       "stale: prepared differs"},
      {"stamp unreadable", [](const fs::path& f) { std::ofstream(f / kPreparedEncoderStampFile) << "{\"format\":"; },
       "unreadable stamp"},
      {"graph garbled under a current stamp", [](const fs::path& f) { garble_in_place(f / kPreparedEncoderFile); },
       kPreparedEncoderFile.data()},
  };
  const FolderCopy model("stored_weights", "fallback");
  const auto audio = varied_audio(32000);
  const auto expected = encode(load_ok(model.path, 1), audio);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(prepare_encoder(model.path).has_value());
    c.spoil(model.path);
    // Only a garbled file under a current stamp gets as far as a session, which refuses it.
    EXPECT_EQ(prepared_encoder_stale(model.path).empty(), c.reason == kPreparedEncoderFile.data());
    auto graphs = load_model(model.path, 1);
    ASSERT_TRUE(graphs.has_value()) << graphs.error().display();
    EXPECT_EQ(graphs->report.encoder_file, "encoder.onnx");
    EXPECT_NE(graphs->report.prepared_skipped.find(c.reason), std::string::npos) << graphs->report.prepared_skipped;
    EXPECT_TRUE(same_bits(encode(*graphs, audio), expected));
  }
}

// sorvel-transcribe --prepare writes the folder's prepared encoder before its load, which then opens it and
// decodes what the stored graph decodes; --warm-up-samples runs the warm-up over that many samples.
TEST(PreparedEncoder, TheCommandLineToolPreparesTheFolderBeforeItsLoad) {
  const FolderCopy model("dynamic", "tool");
  const auto audio = scripted::speech(8, 11);
  const tool_run::TempWav wav(audio.samples, "prepared");
  const std::string base =
      std::string(SORVEL_TRANSCRIBE) + " " + model.path.string() + " " + wav.path.string() + " --json --threads 1";
  struct Case {
    const char* flags;
    bool prepares;
    const char* encoder_file;
  };
  for (const Case& c : std::vector<Case>{{"", false, "encoder.onnx"},
                                         {" --prepare --warm-up-samples 16000", true, kPreparedEncoderFile.data()},
                                         {" --warm-up", false, kPreparedEncoderFile.data()}}) {
    auto [status, output] = tool_run::run_command(base + c.flags);
    ASSERT_EQ(status, 0) << output;
    SCOPED_TRACE(output);
    const auto json = nlohmann::json::parse(output);
    EXPECT_EQ(json.contains("prepare_ms"), c.prepares);
    EXPECT_EQ(json.contains("warm_up_ms"), std::string_view(c.flags).find("warm-up") != std::string_view::npos);
    EXPECT_EQ(json.at("load").at("encoder_file"), c.encoder_file);
    EXPECT_EQ(json.at("tokens"), audio.tokens.size());
  }
  auto [status, output] = tool_run::run_command(base + " --warm-up-samples none 2>&1");
  EXPECT_NE(status, 0);
  EXPECT_NE(output.find("--warm-up-samples needs a whole number"), std::string::npos) << output;
}

// A preparation that cannot create the encoder's session fails with the load's error and leaves no prepared
// file behind, so the folder loads as it did.
TEST(PreparedEncoder, AFailedPreparationLeavesNothingBehind) {
  const FolderCopy model("missing_encoder_data", "failed");
  auto prepared = prepare_encoder(model.path);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().kind(), TranscribeError::Kind::ModelLoad);
  EXPECT_FALSE(any_prepared_file(model.path));
  EXPECT_EQ(prepared_encoder_stale(model.path), "no prepared encoder");
}

}  // namespace
}  // namespace sorvel
