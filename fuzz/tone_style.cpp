// The tone-style record of the save command, from the JSON the page sends.
#include "fuzz_support.hpp"
#include "workflows/workflows.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvek;
  auto value =
      nlohmann::ordered_json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (value.is_discarded()) return 0;
  auto dto = workflows::tone_style_dto_from_json(value);
  if (!dto) return 0;
  auto back = workflows::tone_style_dto_from_json(workflows::to_json(*dto));
  NUVEK_FUZZ_CHECK(back.has_value());
  return 0;
}
