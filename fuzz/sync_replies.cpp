// The service's sync answers as the client reads them: the body parsed strictly, then read as a dictionary page,
// a snippet page or a push answer (chosen by the first byte).
#include "fuzz_support.hpp"
#include "api/api.hpp"
#include "replies/replies.hpp"
#include "sync/sync.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvek;
  fuzz::Input in(data, size);
  const uint8_t which = in.byte() % 3;
  auto json = replies::parse(in.rest());
  if (!json) return 0;
  switch (which) {
    case 0: (void)sync::read_dict_pull_response(*json); break;
    case 1: (void)sync::read_snippet_pull_response(*json); break;
    default: (void)sync::read_event_applied_response(*json); break;
  }
  return 0;
}
