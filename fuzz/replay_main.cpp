// The corpus replay of the fuzz targets without libFuzzer: `nuvek_fuzz_replay TARGET PATH...` hands every file
// of the folders (or the files) named, in name order, once to that target. A crash, a sanitizer report or a
// failed check ends the run with an error, so a fixed input that breaks again fails the test that replays it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace {

struct ReplayEntry {
  const char* name;
  int (*run)(const uint8_t* data, size_t size);
};

}  // namespace

#include "replay_entries.inc"

namespace {

std::vector<std::filesystem::path> replay_inputs(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("-")) continue;  // libFuzzer's flags mean nothing here
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> found;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg, ec))
        if (entry.is_regular_file()) found.push_back(entry.path());
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else {
      files.emplace_back(arg);
    }
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  const ReplayEntry* entry = nullptr;
  for (const auto& e : kReplayEntries)
    if (argc > 1 && std::strcmp(e.name, argv[1]) == 0) entry = &e;
  if (entry == nullptr) {
    std::fprintf(stderr, "usage: nuvek_fuzz_replay TARGET PATH...\ntargets:");
    for (const auto& e : kReplayEntries) std::fprintf(stderr, " %s", e.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  auto files = replay_inputs(argc, argv);
  if (files.empty()) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 2;
  }
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
      return 2;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
    // libFuzzer never passes null, not even for an empty input.
    static const uint8_t kEmpty = 0;
    entry->run(bytes.empty() ? &kEmpty : bytes.data(), bytes.size());
  }
  std::fprintf(stderr, "replay: %s: %zu inputs, no fault\n", entry->name, files.size());
  return 0;
}
