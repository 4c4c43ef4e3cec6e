// The translate-settings record of the set command, from the JSON the page sends.
#include "fuzz_support.hpp"
#include "workflows/workflows.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvek;
  auto value =
      nlohmann::ordered_json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (value.is_discarded()) return 0;
  auto settings = workflows::translate_settings_from_json(value);
  if (!settings) return 0;
  auto back = workflows::translate_settings_from_json(workflows::to_json(*settings));
  NUVEK_FUZZ_CHECK(back.has_value() && *back == *settings);
  return 0;
}
