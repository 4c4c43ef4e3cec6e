// The service's formatting answer, read as the formatting client reads a 2xx body.
#include "fuzz_support.hpp"
#include "format/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed =
      nlohmann::ordered_json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (parsed.is_discarded()) return 0;
  (void)nuvek::format::format_reply_text(parsed);
  return 0;
}
