// The update feed's answer, read against the running version (the input's first field) and this build's target.
#include "fuzz_support.hpp"
#include "updater/feed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvek;
  fuzz::Input in(data, size);
  auto current = in.field();
  if (current.empty()) current = "3.0.0-dev.6";
  auto body = in.rest();
  (void)updater::is_version(current);
  auto offer = updater::parse_feed_answer(body, current, updater::build_target(), updater::build_arch());
  if (offer && *offer) (void)updater::address_allowed((*offer)->download_url);
  return 0;
}
