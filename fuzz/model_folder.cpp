// A downloaded model folder as the engine opens it: one of its four graphs (chosen by the first byte) is the
// input, the others and the vocabulary come from a synthetic folder of the model's exact interface. A graph ONNX
// Runtime refuses, or one whose inputs and time axes are not the model's, is an error value.
#include "fuzz_support.hpp"
#include "sorvel/engine.hpp"

#include <array>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::array<const char*, 4> kModelGraphs = {"preprocessor.onnx", "encoder.onnx", "decoder.onnx",
                                                              "joint_decision.onnx"};
  static const std::filesystem::path folder = [] {
    auto dir = nuvek::fuzz::scratch_dir() / "model";
    std::filesystem::create_directories(dir);
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(SORVEL_TEST_MODELS) / "dynamic"))
      std::filesystem::copy_file(entry.path(), dir / entry.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing);
    return dir;
  }();
  nuvek::fuzz::Input in(data, size);
  const char* replaced = kModelGraphs[in.byte() % kModelGraphs.size()];
  for (const char* graph : kModelGraphs)
    std::filesystem::copy_file(std::filesystem::path(SORVEL_TEST_MODELS) / "dynamic" / graph, folder / graph,
                               std::filesystem::copy_options::overwrite_existing);
  nuvek::fuzz::write_file(folder / replaced, in.rest());
  (void)sorvel::Engine::create(folder, {.intra_op_threads = 1, .window_threads = 1});
  return 0;
}
