// A stored workflow body as the store reads it back: an error or a workflow, and a workflow that was read is
// written and read again to the same workflow.
#include "fuzz_support.hpp"
#include "workflows/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvek;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto workflow = workflows::deserialize_workflow_body(body);
  if (!workflow) return 0;
  (void)workflows::validate_workflow_models(*workflow);
  auto written = workflows::serialize_workflow_body(*workflow);
  if (!written) return 0;  // text that is not UTF-8 is refused by the writer, not stored
  auto again = workflows::deserialize_workflow_body(*written);
  NUVEK_FUZZ_CHECK(again.has_value());
  NUVEK_FUZZ_CHECK(*again == *workflow);
  // The command form of the same workflow.
  auto payload = workflows::workflow_to_payload(*workflow);
  auto json = workflows::payload_to_json(payload);
  auto back = workflows::payload_from_json(json);
  NUVEK_FUZZ_CHECK(back.has_value());
  return 0;
}
