// A temporary that a default argument makes inside a co_await operand: `co_await measure(1)` with
// `const Options& options = {}` builds the options at the call. g++ 12 destroys that aggregate twice (a double
// free under AddressSanitizer). Clang gives the default argument's expression no place in the calling code, so
// the check reports it at the call.
#include <cstdio>
#include <string>

#include "probe_task.hpp"

namespace {

struct Options {
  std::string label = "a label long enough that the string keeps it on the heap";
};

probe::task<int> measure(int n, const Options& options = {}) {
  co_await probe::later{};
  co_return n + static_cast<int>(options.label.size());
}

probe::task<int> caller() {
#ifndef REWRITE
  const int n = co_await measure(1);  // flagged: made by a default argument inside the co_await expression
#else
  const Options options;
  auto measuring = measure(1, options);
  const int n = co_await std::move(measuring);
#endif
  co_return n;
}

}  // namespace

int main() {
  auto t = caller();
  t.drive();
  std::printf("%d\n", t.result());
}
