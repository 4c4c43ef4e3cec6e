// The prepared encoder: the encoder graph as ONNX Runtime optimised it, saved with the weights it laid out for
// its kernels, so that later loads map those instead of laying 2.5 GB out again (nearly all of a load's time:
// the layout fills freshly allocated memory weight by weight). What it was made by and from is in a stamp
// beside it; anything that differs now makes the load pass it over for encoder.onnx.

#include "model/onnx.hpp"

#include "ort.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace sorvel {

namespace {

namespace fs = std::filesystem;

constexpr int kStampFormat = 1;
constexpr std::uintmax_t kMaxStampBytes = 64 * 1024;
constexpr std::string_view kSourceFiles[] = {"encoder.onnx", "encoder.onnx.data"};

/// The processor as the runtime's kernels see it: vendor, family/model/stepping and the feature words the
/// kernel choice and the weight layout depend on. A folder copied to another machine gets a different one.
std::string cpu_signature() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::ostringstream out;
  out << std::hex;
  if (__get_cpuid(0, &a, &b, &c, &d) == 0) {
    return "x86";
  }
  const unsigned max_leaf = a;
  out << "x86:" << b << '.' << d << '.' << c;
  if (__get_cpuid(1, &a, &b, &c, &d) != 0) {
    out << ':' << a << '.' << c << '.' << d;
  }
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    out << ':' << b << '.' << c << '.' << d;
  }
  return out.str();
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "other";
#endif
}

/// Size and modification time of each file that exists, by name. A rewritten file changes at least one.
nlohmann::json fingerprints(const fs::path& folder, std::span<const std::string_view> names) {
  nlohmann::json out = nlohmann::json::object();
  for (std::string_view name : names) {
    const fs::path path = folder / name;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
      continue;
    }
    const auto size = fs::file_size(path, ec);
    if (ec) {
      continue;
    }
    const auto modified = fs::last_write_time(path, ec);
    if (ec) {
      continue;
    }
    out[std::string(name)] = {
        {"size", size},
        {"modified_ns", std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count()}};
  }
  return out;
}

/// The stamp of the encoder files in `source` and the prepared files in `prepared` (the same folder but while a
/// preparation writes elsewhere). A rename keeps a file's size and time, so the stamp still holds once the
/// prepared files have been moved beside their source.
nlohmann::json current_stamp(const fs::path& source, const fs::path& prepared) {
  const std::string_view prepared_files[] = {kPreparedEncoderFile, kPreparedEncoderDataFile};
  return {{"format", kStampFormat},
          {"onnxruntime", ort::runtime_version()},
          {"cpu", cpu_signature()},
          {"graph_optimization_level", static_cast<int>(kGraphOptimizationLevel)},
          {"source", fingerprints(source, kSourceFiles)},
          {"prepared", fingerprints(prepared, prepared_files)}};
}

void remove_prepared(const fs::path& folder) {
  for (std::string_view name : kPreparedEncoderFiles) {
    std::error_code ec;
    fs::remove(folder / name, ec);
  }
}

}  // namespace

std::string prepared_encoder_stale(const fs::path& folder) {
  const fs::path stamp_path = folder / kPreparedEncoderStampFile;
  std::error_code ec;
  if (!fs::is_regular_file(stamp_path, ec)) {
    return "no prepared encoder";
  }
  const auto size = fs::file_size(stamp_path, ec);
  if (ec || size > kMaxStampBytes) {
    return "unreadable stamp";
  }
  std::ifstream in(stamp_path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const nlohmann::json stamp = nlohmann::json::parse(text, nullptr, false);
  if (stamp.is_discarded() || !stamp.is_object()) {
    return "unreadable stamp";
  }
  const nlohmann::json now = current_stamp(folder, folder);
  for (const auto& [key, value] : now.items()) {
    if (!stamp.contains(key) || stamp[key] != value) {
      return "stale: " + key + " differs";
    }
  }
  // A stamp of files that were never all there (or have gone) counts for nothing.
  if (now["prepared"].size() != 2 || now["source"].empty()) {
    return "stale: files missing";
  }
  return {};
}

std::expected<void, TranscribeError> prepare_encoder(const fs::path& folder) { return prepare_encoder(folder, folder); }

std::expected<void, TranscribeError> prepare_encoder(const fs::path& folder, const fs::path& into) {
  remove_prepared(into);
  const fs::path source = folder / "encoder.onnx";
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) {
    return std::unexpected(TranscribeError::model_load("missing " + source.string()));
  }
  ort::SessionSettings settings;
  settings.intra_op_threads = 1;  // the layout is the same for any thread count; the session never runs
  settings.optimization = kGraphOptimizationLevel;
  settings.save_optimised_to = into / kPreparedEncoderFile;
  settings.saved_data_file = std::string(kPreparedEncoderDataFile);
  auto session = ort::create_session(source, settings);
  if (!session) {
    remove_prepared(into);
    return std::unexpected(TranscribeError::model_load(source.string() + ": " + session.error()));
  }
  session->reset();
  const nlohmann::json stamp = current_stamp(folder, into);
  if (stamp["prepared"].size() != 2 || stamp["source"].empty()) {
    remove_prepared(into);
    return std::unexpected(TranscribeError::model_load(into.string() + ": the prepared encoder was not written"));
  }
  // The stamp is written last and renamed into place: a prepared encoder cut off halfway has none.
  const fs::path tmp = into / kPreparedEncoderStampTempFile;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << stamp.dump(2) << '\n';
    out.close();
    if (!out) {
      remove_prepared(into);
      return std::unexpected(TranscribeError::model_load(tmp.string() + ": cannot be written"));
    }
  }
  fs::rename(tmp, into / kPreparedEncoderStampFile, ec);
  if (ec) {
    remove_prepared(into);
    return std::unexpected(TranscribeError::model_load(tmp.string() + ": " + ec.message()));
  }
  return {};
}

}  // namespace sorvel
