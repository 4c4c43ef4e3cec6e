// A session's expiry as the sign-in and the stored session carry it: any text parses or is refused, and a parsed
// time written in UTC reads back as the same instant.
#include "fuzz_support.hpp"
#include "auth/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvek;
  auto t = auth::parse_rfc3339(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!t) return 0;
  auto text = auth::format_rfc3339_utc(*t);
  auto back = auth::parse_rfc3339(text);
  NUVEK_FUZZ_CHECK(back.has_value());
  NUVEK_FUZZ_CHECK(*back == *t);
  return 0;
}
