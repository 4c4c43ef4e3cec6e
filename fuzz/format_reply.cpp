// The service's formatting answer, read as the formatting client reads a 2xx body.
#include "fuzz_support.hpp"
#include "format/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)nuvek::format::read_format_reply(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
