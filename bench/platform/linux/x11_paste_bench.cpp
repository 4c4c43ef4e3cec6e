// The paste step through the X11 layers into a focused X client on a private Xvfb:
// - paste latency: from `paste_text` (clipboard way, its 30 ms settle pause included) until the client holds
//   the text; target at most 60 ms;
// - typing speed of the keystroke way over 1,000 characters; target at least 500 characters per second.
#include <benchmark/benchmark.h>

#include "paste/paste.hpp"
#include "platform/linux/x11/x11_desktop.hpp"
#include "runtime/runtime.hpp"
#include "support/x11_test_client.hpp"
#include "support/xvfb.hpp"

#include <chrono>
#include <cstdio>

namespace {

using namespace nuvek;
using namespace std::chrono_literals;

struct X11BenchDesktop {
  test::Xvfb xvfb;
  std::unique_ptr<test::X11TestClient> client;
  std::shared_ptr<platform::X11Clipboard> clipboard;
  std::shared_ptr<platform::XTestKeySynthFactory> keys;
  runtime::Runtime rt;

  X11BenchDesktop() {
    if (!xvfb.ok()) return;
    client = std::make_unique<test::X11TestClient>(xvfb.display());
    platform::X11Options options{.display = xvfb.display()};
    if (auto c = platform::X11Clipboard::open(options)) clipboard = *c;
    if (auto k = platform::XTestKeySynthFactory::open(options)) keys = *k;
  }
  bool ok() const { return client && client->ok() && clipboard && keys; }
  paste::PasteContext context() { return {clipboard, keys, nullptr, rt.executor(), nullptr}; }
};

X11BenchDesktop& x11_bench_desktop() {
  static X11BenchDesktop desktop;
  return desktop;
}

// One delivery, timed from the call until the client holds all of `text`; the seconds of all iterations.
double x11_bench_deliver(benchmark::State& state, const std::string& text, paste::PasteMethod method) {
  auto& d = x11_bench_desktop();
  double total = 0;
  if (!d.ok()) {
    state.SkipWithError("no Xvfb or X11 layers");
    return total;
  }
  for (auto _ : state) {
    d.client->clear();
    const auto t0 = std::chrono::steady_clock::now();
    auto done = paste::paste_text(d.context(), text, false, method, paste::AutoSubmitKey::None);
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      return total;
    }
    if (!d.client->wait_for_text(text, 60s) || d.client->text() != text) {
      state.SkipWithError("the client did not receive the text");
      return total;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  return total;
}

void BM_X11PasteLatency(benchmark::State& state) {
  x11_bench_deliver(state, "Hello from the paste benchmark, with a few words more.", paste::PasteMethod::Clipboard);
}
BENCHMARK(BM_X11PasteLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// Argument 0: ASCII prose (letters of both cases, digits, punctuation); 1: Ukrainian, whose letters the US
// layout lacks (typed through spare keys).
void BM_X11TypingSpeed(benchmark::State& state) {
  const std::string unit = state.range(0) == 0 ? "The quick brown fox, 42 jumps! " : "Швидкий лис стрибає, 42! ";
  std::string text;
  size_t chars = 0;
  while (chars < 1000) {
    for (size_t i = 0; i < unit.size() && chars < 1000;) {
      size_t len = (static_cast<unsigned char>(unit[i]) < 0x80) ? 1 : 2;
      text.append(unit, i, len);
      i += len;
      ++chars;
    }
  }
  const double seconds = x11_bench_deliver(state, text, paste::PasteMethod::Keystroke);
  if (seconds > 0)
    state.counters["chars_per_s"] = static_cast<double>(chars) * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_X11TypingSpeed)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
