// The service's /v1/me answer: parsed strictly, then read as the profile.
#include "fuzz_support.hpp"
#include "api/api.hpp"
#include "replies/replies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvek;
  auto json = replies::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) return 0;
  auto raw = api::read_raw_me(*json);
  if (!raw) return 0;
  // What the page gets: it must always serialise.
  (void)api::to_json(api::me_from_raw(std::move(*raw))).dump();
  return 0;
}
