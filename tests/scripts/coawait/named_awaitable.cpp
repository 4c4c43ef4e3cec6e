// Naming the awaitable is not enough when its coroutine takes a reference: the frame keeps the reference, and the
// temporary it names dies at the end of the statement that made the awaitable, before the await reads it (a read
// of dead memory under AddressSanitizer, with any compiler). The argument is named first instead.
#include <cstdio>
#include <string>

#include "probe_task.hpp"

namespace {

probe::task<int> measure(const std::string& text) {
  co_await probe::later{};
  co_return static_cast<int>(text.size());
}

probe::task<int> caller(const std::string& base) {
#ifndef REWRITE
  auto measuring = measure(base + "/v1/config");  // flagged: bound to reference parameter 'text'
#else
  const std::string path = base + "/v1/config";
  auto measuring = measure(path);
#endif
  const int n = co_await std::move(measuring);
  co_return n;
}

}  // namespace

int main() {
  const std::string base = "https://a.host.name.long.enough.for.the.heap.example";
  auto t = caller(base);
  t.drive();
  std::printf("%d\n", t.result());
}
