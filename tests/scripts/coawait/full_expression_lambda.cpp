// A lambda that owns what it captured, outside the co_await operand but in the same full expression: g++ 12
// destroys the closure, and the string it holds, twice (a double free under AddressSanitizer).
#include <cstdio>
#include <string>

#include "probe_task.hpp"

namespace {

template <class F>
int call(F f) {
  return f();
}

probe::task<int> next() {
  co_await probe::later{};
  co_return 1;
}

probe::task<int> caller(const std::string& name) {
#ifndef REWRITE
  const int n = co_await next() + call([name] { return static_cast<int>(name.size()); });  // flagged: a lambda
#else
  const int first = co_await next();
  const int n = first + call([name] { return static_cast<int>(name.size()); });
#endif
  co_return n;
}

}  // namespace

int main() {
  const std::string name = "a name long enough that the string keeps it on the heap";
  auto t = caller(name);
  t.drive();
  std::printf("%d\n", t.result());
}
