// An aggregate temporary outside the co_await operand but in the same full expression: g++ 12 destroys the
// fields twice (a double free under AddressSanitizer), wherever in the expression they stand.
#include <cstdio>
#include <string>

#include "probe_task.hpp"

namespace {

struct Fields {
  std::string name;
};

int width(const Fields& fields) { return static_cast<int>(fields.name.size()); }

probe::task<int> next() {
  co_await probe::later{};
  co_return 1;
}

probe::task<int> caller(const std::string& name) {
#ifndef REWRITE
  const int n = width(Fields{name}) + co_await next();  // flagged: aggregate type 'Fields' in the full expression
#else
  const int w = width(Fields{name});
  const int n = w + co_await next();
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
