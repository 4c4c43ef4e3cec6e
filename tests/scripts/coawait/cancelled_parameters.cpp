// Coroutine parameters of class type that own memory, by value, when the coroutine is cancelled: ended by an
// exception from the awaited step, and destroyed while suspended. g++ 12 gets both right (AddressSanitizer and
// LeakSanitizer stay quiet), so taking such parameters by value needs no care; the check has no rule for it.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "probe_task.hpp"

namespace {

struct Job {
  std::string url;
  std::vector<std::string> headers;
  std::shared_ptr<int> config;
};

probe::task<int> wait(Job job, std::string name) {
  const std::string local = name + job.url;
  co_await probe::later{};
  co_return static_cast<int>(local.size() + job.headers.size()) + *job.config;
}

probe::task<int> loop(Job job) {
  int total = 0;
  while (true) {
    auto waiting = wait(job, "a name long enough that the string keeps it on the heap");
    total += co_await std::move(waiting);
  }
}

Job make_job() {
  return Job{"https://a.host.name.long.enough.for.the.heap.example",
             {"a header long enough that the string keeps it on the heap"},
             std::make_shared<int>(1)};
}

}  // namespace

int main() {
  // Destroyed while suspended, as a runtime that ends destroys its coroutines.
  {
    Job job = make_job();
    auto t = loop(std::move(job));
    t.drive(5);
    if (t.done()) return 1;
  }
  probe::ready.clear();  // the destroyed frames' resumptions
  // Ended by the awaited step's exception, as a cancelled operation ends.
  {
    Job job = make_job();
    auto t = loop(std::move(job));
    t.drive(5);
    probe::cancelled = true;
    t.drive();
    probe::cancelled = false;
    try {
      t.result();
      return 1;
    } catch (const std::runtime_error&) {}
  }
  std::printf("quiet\n");
}
