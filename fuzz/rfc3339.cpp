// A session's expiry as the sign-in and the stored session carry it: any text parses or is refused, and a parsed
// time written in UTC reads back as the same instant. An offset or a leap second can carry a time past the four
// digits of a year (9999-12-31T23:59:60Z); the writer then gives the year a sign, a form for display only.
#include "fuzz_support.hpp"
#include "auth/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvek;
  auto t = auth::parse_rfc3339(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!t) return 0;
  auto text = auth::format_rfc3339_utc(*t);
  if (text.starts_with("+") || text.starts_with("-")) return 0;
  auto back = auth::parse_rfc3339(text);
  NUVEK_FUZZ_CHECK(back.has_value());
  NUVEK_FUZZ_CHECK(*back == *t);
  return 0;
}
