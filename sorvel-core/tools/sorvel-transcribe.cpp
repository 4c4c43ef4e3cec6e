// sorvel-transcribe MODEL_DIR FILE.wav [--language CODE] [--threads N] [--window-threads M] [--runs K]
//                   [--warm-up] [--warm-up-samples S] [--prepare] [--json]
// Prints the transcript of a 16 kHz mono WAV file. With --json it prints one object with the transcript and
// where the time went: the load (per graph, and which encoder file it opened), the first transcription, the
// median of K more, and ONNX Runtime's run time; and how often the first transcription ran each graph (its
// encoder windows, its decoder and joint steps) with a checksum of its tokens. --prepare writes the folder's prepared
// encoder before the load;
// --warm-up-samples sets the warm-up's window (implies --warm-up).

#include "sorvel/engine.hpp"
#include "sorvel/language.hpp"
#include "plan.hpp"

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int usage() {
  std::fputs(
      "usage: sorvel-transcribe MODEL_DIR FILE.wav [--language CODE] [--threads N] [--window-threads M] "
      "[--runs K] [--warm-up] [--warm-up-samples S] [--prepare] [--json]\n",
      stderr);
  return 2;
}

struct Options {
  // Both paths point into argv, which lives as long as the process, so no copy is needed.
  const char* model = nullptr;
  const char* wav = nullptr;
  std::optional<sorvel::EngineLanguage> language;
  // hardware_concurrency() may return 0 when the count is unknown, so its value passes through
  // default_intra_op_threads instead of being used directly.
  std::size_t threads = sorvel::default_intra_op_threads(std::thread::hardware_concurrency());
  std::size_t window_threads = 2;
  // Counts the transcriptions after the first one; 0 means the first is the only one.
  std::size_t runs = 0;
  bool warm_up = false;
  // Stays 0 for a plain --warm-up. The parser refuses an explicit 0, so 0 here means that no
  // window was given.
  std::size_t warm_up_samples = 0;
  bool prepare = false;
  bool json = false;
};

// Accepts decimal digits only, and the whole text must be used up: "12" gives 12, while "12x"
// stops before the x and is refused. Empty text, a sign, a leading space and a number too large
// for size_t are refused too.
std::optional<std::size_t> parse_count(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Exit status 2 and the message when the arguments are not usable.
std::optional<Options> parse_args(int argc, char** argv, int& status) {
  // Set before the first check so that each early return below carries it. It is still 2 on
  // success, so the caller may read it only when no options come back.
  status = 2;
  if (argc < 3) {
    usage();
    return std::nullopt;
  }
  Options o;
  o.model = argv[1];
  o.wav = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--json") {
      o.json = true;
      continue;
    }
    if (arg == "--warm-up") {
      o.warm_up = true;
      continue;
    }
    if (arg == "--prepare") {
      o.prepare = true;
      continue;
    }
    // The flags without a value were handled above, so what is left needs a following argument.
    if (i + 1 >= argc) {
      usage();
      return std::nullopt;
    }
    // Advancing i here consumes the value, so the loop does not read it again as an option.
    const char* value = argv[++i];
    if (arg == "--language") {
      o.language = sorvel::parse_language_code(value);
      if (!o.language) {
        std::fprintf(stderr, "sorvel-transcribe: unknown language code \"%s\"\n", value);
        return std::nullopt;
      }
      continue;
    }
    auto count = parse_count(value);
    // Zero is a valid count only for --runs; thread counts and the warm-up window must be at least
    // 1.
    if (!count || (arg != "--runs" && *count == 0)) {
      // A string_view carries its own length, so it is printed with an explicit precision, which
      // printf takes as an int.
      std::fprintf(stderr, "sorvel-transcribe: %.*s needs a whole number%s, got \"%s\"\n", static_cast<int>(arg.size()),
                   arg.data(), arg == "--runs" ? "" : " above 0", value);
      return std::nullopt;
    }
    if (arg == "--threads") {
      o.threads = *count;
    } else if (arg == "--window-threads") {
      o.window_threads = *count;
    } else if (arg == "--runs") {
      o.runs = *count;
    } else if (arg == "--warm-up-samples") {
      // Setting both fields makes the order of --warm-up and --warm-up-samples irrelevant.
      o.warm_up = true;
      o.warm_up_samples = *count;
    } else {
      usage();
      return std::nullopt;
    }
  }
  return o;
}

std::optional<std::vector<float>> read_wav(const char* path) {
  // libsndfile wants the format field zeroed before a file is opened for reading.
  SF_INFO info{};
  SNDFILE* file = sf_open(path, SFM_READ, &info);
  if (file == nullptr) {
    // There is no handle after a failed open, so the reason is asked for with a null one.
    std::fprintf(stderr, "sorvel-transcribe: %s: %s\n", path, sf_strerror(nullptr));
    return std::nullopt;
  }
  // Nothing is resampled or mixed down here; another rate or channel count ends the run.
  if (info.samplerate != 16000 || info.channels != 1) {
    std::fprintf(stderr, "sorvel-transcribe: %s: expected 16000 Hz mono, got %d Hz with %d channels\n", path,
                 info.samplerate, info.channels);
    sf_close(file);
    return std::nullopt;
  }
  // With one channel a frame is one sample, so the frame count is also the buffer size.
  std::vector<float> samples(static_cast<std::size_t>(info.frames));
  const sf_count_t got = sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  // The header's frame count can exceed what was read, so the buffer shrinks to the samples
  // received. Clamping at 0 keeps a negative count from becoming a huge size in the cast.
  samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)));
  return samples;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double ns_to_ms(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }

// The process's peak resident memory in MiB (the kernel's high-water mark), 0 when it cannot be read.
double peak_rss_mb() {
  // Where this file does not exist the stream fails to open, the loop never runs and the result is
  // 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      // Skips the six characters of "VmHWM:"; strtod then passes over the blanks and stops at the
      // unit. A line with 204800 gives 200.0.
      return std::strtod(line.c_str() + 6, nullptr) / 1024.0;  // the kernel writes kB
    }
  }
  return 0.0;
}

// FNV-1a (64 bits) over every token's id, frame, duration and probability bits, in order and little-endian: two
// builds decoded byte-identical token lists when their checksums agree.
std::string token_checksum(std::span<const sorvel::TokenRecord> tokens) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  auto add = [&](std::uint32_t value) {
    // Shifting out the low byte first fixes the byte order whatever the machine's own is. The
    // value 0x01020304 is hashed as 04, 03, 02, 01.
    for (int i = 0; i < 4; ++i) {
      hash ^= (value >> (8 * i)) & 0xFFU;
      hash *= 0x100000001b3ULL;
    }
  };
  for (const sorvel::TokenRecord& t : tokens) {
    add(t.token);
    add(static_cast<std::uint32_t>(t.frame));
    add(static_cast<std::uint32_t>(t.duration));
    // Hashing the bits rather than a rounded number makes even the smallest difference in a
    // probability change the checksum.
    add(std::bit_cast<std::uint32_t>(t.prob));
  }
  // Sixteen hex digits, padded with zeros, and the terminating null.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// How many windows the engine decodes the recording in (0 when it is too short to transcribe).
std::size_t window_count(const sorvel::Engine& engine, std::span<const float> samples) {
  // 4800 samples are 0.3 s at 16 kHz.
  if (samples.size() < 4800) {
    return 0;
  }
  if (samples.size() <= engine.single_window_limit()) {
    return 1;
  }
  // A longer recording is planned again here from its samples and the engine's configuration, so
  // the count is calculated and not observed during a transcription.
  const auto geometry = sorvel::PlanGeometry::from(engine.config());
  const auto cuts = sorvel::plan_cuts(samples, engine.config());
  return sorvel::build_windows(samples.size(), cuts, geometry.window, geometry.step, geometry.left).size();
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  auto options = parse_args(argc, argv, status);
  if (!options) {
    return status;
  }
  // Reading the recording first lets an unusable file end the run before any model work starts.
  auto samples = read_wav(options->wav);
  if (!samples) {
    return 1;
  }
  std::optional<double> prepare_ms;
  if (options->prepare) {
    // Preparation has its own timer, which stops before the load's timer starts, so load_ms does
    // not include it.
    const auto start = Clock::now();
    if (auto prepared = sorvel::prepare_encoder(options->model); !prepared) {
      std::fprintf(stderr, "sorvel-transcribe: prepare: %s\n", prepared.error().display().c_str());
      return 1;
    }
    prepare_ms = ms_since(start);
  }
  const auto load_start = Clock::now();
  auto engine = sorvel::Engine::create(
      options->model, {.intra_op_threads = options->threads, .window_threads = options->window_threads});
  const double load_ms = ms_since(load_start);
  if (!engine) {
    std::fprintf(stderr, "sorvel-transcribe: %s\n", engine.error().display().c_str());
    return 1;
  }
  std::optional<double> warm_up_ms;
  if (options->warm_up) {
    const auto start = Clock::now();
    if (auto warm = engine->warm_up(options->warm_up_samples); !warm) {
      std::fprintf(stderr, "sorvel-transcribe: warm-up: %s\n", warm.error().display().c_str());
      return 1;
    }
    warm_up_ms = ms_since(start);
  }

  // The first and the later transcriptions share this lambda, so they are timed alike. The time is
  // stored even when the transcription fails; the callers check the result afterwards.
  auto transcribe = [&](double& ms) {
    const auto start = Clock::now();
    auto out = engine->transcribe_tokens(*samples, options->language);
    ms = ms_since(start);
    return out;
  };
  double first_ms = 0.0;
  // The totals keep counting across calls, so one transcription is measured as the difference of
  // two snapshots. Taking this one after the warm-up keeps the warm-up's graph runs out of the
  // figures.
  const sorvel::GraphRunTotals before_first = sorvel::graph_run_totals();
  auto tokens = transcribe(first_ms);
  const sorvel::GraphRunTotals after_first = sorvel::graph_run_totals();
  if (!tokens) {
    std::fprintf(stderr, "sorvel-transcribe: %s\n", tokens.error().display().c_str());
    return 1;
  }
  sorvel::GraphRunTotals graph_start = before_first;
  // With later runs, the run-time figures start after the first transcription and leave it out;
  // without them they cover the first one alone.
  if (options->runs > 0) {
    graph_start = sorvel::graph_run_totals();
  }
  std::vector<double> run_ms;
  for (std::size_t i = 0; i < options->runs; ++i) {
    double ms = 0.0;
    auto again = transcribe(ms);
    if (!again) {
      // The first transcription counts as run 1, so index 0 of this loop is run 2.
      std::fprintf(stderr, "sorvel-transcribe: run %zu: %s\n", i + 2, again.error().display().c_str());
      return 1;
    }
    // Each repeat must give the same tokens as the first; otherwise the program stops with status
    // 1 and prints no timings.
    if (*again != *tokens) {
      std::fprintf(stderr, "sorvel-transcribe: run %zu decoded other tokens than the first\n", i + 2);
      return 1;
    }
    run_ms.push_back(ms);
  }
  const sorvel::GraphRunTotals graph_end = sorvel::graph_run_totals();

  // Only the printed text loses the markers; the token count and checksum below use the unchanged
  // list.
  const std::string text = sorvel::strip_unk_markers(sorvel::tokens_to_text(*tokens, engine->vocabulary()));
  if (!options->json) {
    std::printf("%s\n", text.c_str());
    return 0;
  }

  double median = first_ms;
  if (!run_ms.empty()) {
    std::ranges::sort(run_ms);
    const std::size_t mid = run_ms.size() / 2;
    // An odd count takes the middle value, an even one the mean of the middle two: for 10, 12, 14
    // and 20 ms, mid is 2 and the median is (12 + 14) / 2 = 13 ms.
    median = run_ms.size() % 2 == 1 ? run_ms[mid] : (run_ms[mid - 1] + run_ms[mid]) / 2.0;
  }
  // ONNX Runtime's run time per transcription: over the K later runs, or the first one alone when K is 0.
  const double divisor = static_cast<double>(std::max<std::size_t>(options->runs, 1));
  // The difference is taken in whole nanoseconds before it is converted: 600,000,000 ns over 3
  // runs gives 200 ms per run.
  auto per_run = [&](std::uint64_t end, std::uint64_t start) { return ns_to_ms(end - start) / divisor; };
  nlohmann::ordered_json graphs;
  graphs["preprocessor"] = per_run(graph_end.preprocessor_ns, graph_start.preprocessor_ns);
  graphs["encoder"] = per_run(graph_end.encoder_ns, graph_start.encoder_ns);
  graphs["decoder"] = per_run(graph_end.decoder_ns, graph_start.decoder_ns);
  graphs["joint"] = per_run(graph_end.joint_ns, graph_start.joint_ns);
  graphs["total"] = per_run(graph_end.total_ns(), graph_start.total_ns());

  nlohmann::ordered_json out;
  out["text"] = text;
  // Written only when --prepare was given, so a missing key means the step did not run, not that
  // it took no time.
  if (prepare_ms) {
    out["prepare_ms"] = *prepare_ms;
  }
  out["load_ms"] = load_ms;
  const sorvel::LoadReport& report = engine->load_report();
  nlohmann::ordered_json load;
  load["encoder_file"] = report.encoder_file;
  if (!report.prepared_skipped.empty()) {
    load["prepared_skipped"] = report.prepared_skipped;
  }
  load["preprocessor_ms"] = report.preprocessor_ms;
  load["encoder_ms"] = report.encoder_ms;
  load["decoder_ms"] = report.decoder_ms;
  load["joint_ms"] = report.joint_ms;
  out["load"] = load;
  if (warm_up_ms) {
    out["warm_up_ms"] = *warm_up_ms;
  }
  out["first_ms"] = first_ms;
  out["transcribe_ms"] = median;
  out["runs"] = options->runs;
  out["run_ms"] = graphs;
  out["windows"] = window_count(*engine, *samples);
  nlohmann::ordered_json graph_runs;
  // These counts cover the first transcription only, while "run_ms" above covers the later ones
  // when there are any.
  graph_runs["preprocessor"] = after_first.preprocessor_runs - before_first.preprocessor_runs;
  graph_runs["encoder"] = after_first.encoder_runs - before_first.encoder_runs;
  graph_runs["decoder"] = after_first.decoder_runs - before_first.decoder_runs;
  graph_runs["joint"] = after_first.joint_runs - before_first.joint_runs;
  out["graph_runs"] = graph_runs;
  out["tokens"] = tokens->size();
  out["token_checksum"] = token_checksum(*tokens);
  out["threads"] = options->threads;
  out["window_threads"] = options->window_threads;
  out["peak_rss_mb"] = peak_rss_mb();
  // Indent -1 keeps the object on one line. The replace handler turns invalid UTF-8 in the text
  // into U+FFFD, where the default handler would throw.
  std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}
