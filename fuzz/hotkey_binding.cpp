// The stored hotkey binding as start-up reads it: any stored text gives a binding, which is checked like a new
// one and stored again as the same binding.
#include "fuzz_support.hpp"
#include "hotkey/hotkey.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvek;
  std::string_view stored(reinterpret_cast<const char*>(data), size);
  // The settings file is JSON: every text stored in it is well-formed UTF-8.
  if (!fuzz::well_formed_utf8(stored)) return 0;
  auto binding = hotkey::parse_hotkey_binding(stored);
  (void)hotkey::validate_hotkey_binding(binding);
  auto again = hotkey::parse_hotkey_binding(binding.to_store_text());
  NUVEK_FUZZ_CHECK(again == binding);
  (void)binding.to_json().dump();
  return 0;
}
