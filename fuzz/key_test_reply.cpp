// The key test's verdict on a provider's answer: the provider by the first byte, the status by the second (a
// 400, whose body is read, most of the time), the body after.
#include "fuzz_support.hpp"
#include "workflows/backends/byok_tester.hpp"

#include <iterator>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvek::workflows::backends;
  nuvek::fuzz::Input in(data, size);
  const uint8_t provider = in.byte();
  const uint8_t code = in.byte();
  static constexpr long kKeyTestStatuses[] = {400, 400, 400, 400, 200, 401, 403, 404, 429, 500, 0, 99, 600};
  const long status = kKeyTestStatuses[code % std::size(kKeyTestStatuses)];
  auto body = in.rest();
  ProbeOutcome outcome;
  switch (provider % 4) {
    case 0: outcome = openai_verdict(status, body); break;
    case 1: outcome = deepgram_verdict(status, body); break;
    case 2: outcome = anthropic_verdict(status); break;
    default: outcome = elevenlabs_verdict(status); break;
  }
  (void)to_result(outcome);
  return 0;
}
