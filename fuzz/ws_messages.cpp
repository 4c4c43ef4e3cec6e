// A text message of the cloud recogniser's WebSocket, as the session reads it.
#include "fuzz_support.hpp"
#include "stt/ws.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)nuvek::stt::ServerMessage::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
