// The fixed device list of NUVEK_CAPTURE_DEVICES, read as start-up reads it, then listed as the device commands
// list it: the devices in their order, each with its name, at most one of them the default.
#include "fuzz_support.hpp"
#include "platform/capture.hpp"
#include "platform/headless/listed_capture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvek;
  // An environment variable's value ends at its first NUL byte.
  fuzz::Input in(data, size);
  auto devices = platform::parse_listed_input_devices(in.field());
  if (!devices) return 0;
  size_t defaults = 0;
  for (const auto& d : *devices) defaults += d.is_default ? 1 : 0;
  NUVEK_FUZZ_CHECK(defaults <= 1);
  auto backend = platform::combine_capture_backends(nullptr, platform::make_listed_capture_backend(*devices));
  auto ids = backend->input_devices();
  NUVEK_FUZZ_CHECK(ids && ids->size() == devices->size());
  for (size_t i = 0; i < ids->size(); ++i) {
    auto name = backend->device_name((*ids)[i]);
    NUVEK_FUZZ_CHECK(name && *name == (*devices)[i].name);
    (void)backend->default_input_config((*ids)[i]);
  }
  auto chosen = backend->default_input_device();
  NUVEK_FUZZ_CHECK(chosen.has_value() == (defaults == 1));
  return 0;
}
