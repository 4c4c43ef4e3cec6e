// The service's local-models switch, as the refresh loop reads it.
#include "fuzz_support.hpp"
#include "local/local.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)nuvek::local::parse_local_models_config(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
