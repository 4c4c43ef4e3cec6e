// The fixed device list that stands in for PortAudio's.
#include "platform/capture.hpp"
#include "platform/headless/listed_capture.hpp"

#include <gtest/gtest.h>

namespace nuvek::platform {
namespace {

TEST(ListedCapture, ListsTheDevicesInOrderWithTheOneDefault) {
  auto parsed = parse_listed_input_devices(R"([{"name":"A","is_default":false},{"name":"Б","is_default":true}])");
  ASSERT_TRUE(parsed) << parsed.error();
  // The first backend may be null; the listed one then answers alone.
  auto backend = combine_capture_backends(nullptr, make_listed_capture_backend(*parsed));
  auto devices = backend->input_devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ(backend->device_name((*devices)[0]).value(), "A");
  EXPECT_EQ(backend->device_name((*devices)[1]).value(), "Б");
  EXPECT_EQ(backend->default_input_device(), (*devices)[1]);
  // Listed devices have names but no sound, so opening a stream fails even for a device that
  // exists.
  EXPECT_FALSE(backend->build_input_stream((*devices)[0], {48000, 1, SampleFormat::F32}, {}, {}));
  // An index past the two devices, or a negative one, gives an error instead of a lookup.
  EXPECT_FALSE(backend->device_name(DeviceId{"r/7"}));
  EXPECT_FALSE(backend->device_name(DeviceId{"r/-1"}));

  // An empty list is valid, unlike an empty text, and has no default device.
  auto none = parse_listed_input_devices("[]");
  ASSERT_TRUE(none);
  auto empty = make_listed_capture_backend(*none);
  EXPECT_TRUE(empty->input_devices()->empty());
  EXPECT_FALSE(empty->default_input_device());
}

// A record needs a text name and a boolean is_default and may hold nothing else; two defaults in
// one list are refused too.
TEST(ListedCapture, RefusesWhatIsNotAListOfDeviceRecords) {
  for (const char* bad :
       {"", "{", "{}", "[1]", R"([{"name":"a"}])", R"([{"is_default":true}])", R"([{"name":2,"is_default":true}])",
        R"([{"name":"a","is_default":"yes"}])", R"([{"name":"a","is_default":true,"id":1}])",
        R"([{"name":"a","is_default":true},{"name":"b","is_default":true}])"})
    EXPECT_FALSE(parse_listed_input_devices(bad)) << bad;
}

}  // namespace
}  // namespace nuvek::platform
