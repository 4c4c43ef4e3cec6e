// Shapes next to the faulty ones that g++ 12 gets right and the check lets through: the value a co_await gives,
// assigned (`fields = co_await next()`); a class temporary that is no aggregate elsewhere in the full expression;
// an awaitable made from a temporary and run to its end within the same statement; arguments named first.
#include <cstdio>
#include <string>

#include "probe_task.hpp"

namespace {

struct Fields {
  std::string name;
};

class Label {
 public:
  explicit Label(const std::string& text) : text_(text + " and a tail that keeps the string on the heap") {}
  int width() const { return static_cast<int>(text_.size()); }

 private:
  std::string text_;
};

probe::task<Fields> next(const std::string& name) {
  co_await probe::later{};
  co_return Fields{name + " and a tail that keeps the string on the heap"};
}

probe::task<int> measure(const std::string& text) {
  co_await probe::later{};
  co_return static_cast<int>(text.size());
}

template <class T>
T run_now(probe::task<T> t) {
  t.drive();
  return t.result();
}

probe::task<int> caller(const std::string& name) {
  Fields fields;
  fields = co_await next(name);
  const std::string path = name + "/v1/config";
  auto measuring = measure(path);
  const int n = Label(name).width() + co_await std::move(measuring);
  co_return n + static_cast<int>(fields.name.size());
}

}  // namespace

int main() {
  const std::string name = "a name long enough that the string keeps it on the heap";
  const int direct = run_now(measure(name + "/v1/config"));
  std::printf("%d %d\n", run_now(caller(name)), direct);
}
