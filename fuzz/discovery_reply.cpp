// A custom endpoint's model list, as model discovery reads it.
#include "fuzz_support.hpp"
#include "workflows/custom_endpoints.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)nuvek::workflows::parse_discovered_models(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
