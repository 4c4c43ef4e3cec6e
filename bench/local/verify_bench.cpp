// Install verification: the common case (a current marker, metadata only) against a full hash pass.
#include "local/local.hpp"
#include "local/verify_internal.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using nuvek::local::ProfileDescriptor;

// 64 × 2^20 = 67,108,864 bytes, large enough for hashing to outweigh the other files of 4,096
// bytes each.
constexpr uint64_t kBigFile = 64ULL << 20;

// A throwaway install: it borrows file names and URLs from the first built-in profile, but fills
// the files with filler and records their real hashes and sizes, so verification can succeed
// without a model.
struct Profile {
  fs::path root;
  ProfileDescriptor descriptor;
  fs::path dir;

  Profile() {
    std::string tmpl = (fs::temp_directory_path() / "nuvek-local-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so the root can be taken from the
    // string only afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    descriptor.id = "bench-profile";
    dir = root / descriptor.id;
    fs::create_directories(dir);
    const auto table = nuvek::local::profile_descriptors();
    for (const auto& f : table.front().files) {
      uint64_t size = f.name == "encoder.onnx.data" ? kBigFile : 4096;
      std::ofstream out(dir / f.name, std::ios::binary);
      std::string chunk(1 << 20, 'x');
      // Writes at most 1 MiB at a time: 64 full chunks for the big file, one short write for a
      // small one.
      for (uint64_t left = size; left > 0;) {
        uint64_t n = std::min<uint64_t>(left, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
      // Closing flushes the stream; hashing earlier could miss bytes still in its buffer.
      out.close();
      auto digest = nuvek::local::sha256_file_hex(dir / f.name);
      descriptor.files.push_back({f.name, f.url, *digest, size});
      descriptor.total_bytes += size;
    }
  }
  ~Profile() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_VerifyWithCurrentMarker(benchmark::State& state) {
  Profile p;
  // This first call, outside the timing, bears the cost of the full hash pass, so the loop sees
  // only repeat calls.
  if (!nuvek::local::verify_profile_install(p.dir, p.descriptor).is_verified()) state.SkipWithError("not verified");
  for (auto _ : state) {
    auto r = nuvek::local::verify_profile_install(p.dir, p.descriptor);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_VerifyWithCurrentMarker)->Unit(benchmark::kMicrosecond);

void BM_VerifyFullHashPass(benchmark::State& state) {
  Profile p;
  for (auto _ : state) {
    state.PauseTiming();
    // Removed before each timed call, because a marker left by the previous one would spare it the
    // hashing.
    fs::remove(p.dir / nuvek::local::kVerifiedMarkerName);
    state.ResumeTiming();
    auto r = nuvek::local::verify_profile_install(p.dir, p.descriptor);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.descriptor.total_bytes));
}
BENCHMARK(BM_VerifyFullHashPass)->Unit(benchmark::kMillisecond);

}  // namespace
