// The object a member coroutine is asked of is a reference of its frame, as a reference parameter is: a temporary
// object dies at the end of the statement that made the awaitable, before the await reads it (a read of dead
// memory under AddressSanitizer, with any compiler). The object is named first instead.
#include <cstdio>
#include <string>

#include "probe_task.hpp"

namespace {

class Gauge {
 public:
  explicit Gauge(const std::string& base) : path_(base + "/v1/config") {}
  probe::task<int> measure() const {
    co_await probe::later{};
    co_return static_cast<int>(path_.size());
  }

 private:
  std::string path_;
};

probe::task<int> caller(const std::string& base) {
#ifndef REWRITE
  auto measuring = Gauge(base).measure();  // flagged: a temporary object of member coroutine
#else
  const Gauge gauge(base);
  auto measuring = gauge.measure();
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
