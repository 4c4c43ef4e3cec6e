// The providers' answers as the own-key recognisers and the language-model back-ends read them: the first byte
// picks the reader, the second the answer's status (a 200 most of the time), the rest is the body a loopback
// server answers with. The product makes its real request and reads the answer its own way.
#include "fuzz_support.hpp"
#include "reply_server.hpp"
#include "runtime/runtime.hpp"
#include "stt/byok.hpp"
#include "workflows/backends.hpp"

namespace {

struct ProviderHarness {
  nuvek::runtime::Runtime rt{nuvek::runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  nuvek::fuzz::ReplyServer server;
  std::shared_ptr<const nuvek::stt::ByokTransport> transport;
  std::vector<int16_t> samples = std::vector<int16_t>(1600, 100);

  ProviderHarness() {
    auto t = nuvek::stt::make_byok_transport(rt.blocking_executor());
    if (!t) nuvek::fuzz::fuzz_violation(t.error().c_str(), __FILE__, __LINE__);
    transport = *t;
  }
  ~ProviderHarness() { rt.shutdown(); }

  void transcribe(std::shared_ptr<nuvek::stt::SttEngine> engine) { (void)rt.block_on(engine->transcribe(samples)); }
  template <class Backend>
  void rewrite(Backend& backend) {
    (void)rt.block_on(backend.rewrite("hello there", nuvek::workflows::ToneRequest{}));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvek;
  static ProviderHarness h;
  fuzz::Input in(data, size);
  const uint8_t which = in.byte();
  static constexpr int kProviderStatuses[] = {200, 200, 200, 200, 200, 200, 400, 401, 404, 429, 500, 503};
  const int status = kProviderStatuses[in.byte() % std::size(kProviderStatuses)];
  h.server.answer(status, in.rest());
  const std::string base = h.server.base_url();
  const auto blocking = h.rt.blocking_executor();
  stt::ByokSttSettings s{"", "sk-fuzz", base, h.transport};
  switch (which % 7) {
    case 0: h.transcribe(std::make_shared<stt::OpenAiSttEngine>(s)); break;
    case 1: h.transcribe(std::make_shared<stt::DeepgramSttEngine>(s)); break;
    case 2: h.transcribe(std::make_shared<stt::ElevenLabsSttEngine>(s)); break;
    case 3: {
      workflows::OpenAiTone tone("gpt-5", "sk-fuzz", base, blocking);
      h.rewrite(tone);
      break;
    }
    case 4: {
      workflows::AnthropicTone tone("claude-haiku", "sk-fuzz", base, blocking);
      h.rewrite(tone);
      break;
    }
    case 5: {
      workflows::CustomEndpointTone tone(base + "/v1", "local-model", std::nullopt, blocking);
      h.rewrite(tone);
      break;
    }
    default: {
      workflows::OpenAiTranslate translate("gpt-5", "sk-fuzz", base, blocking);
      (void)h.rt.block_on(translate.translate("hello there", domain::Language::Auto, domain::Language::German));
      break;
    }
  }
  return 0;
}
