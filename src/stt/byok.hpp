// Recognisers paid with the user's own provider key: OpenAI's audio transcription, Deepgram's listen endpoint and
// ElevenLabs' speech-to-text. Each sends the whole recording as one WAV file in one HTTPS request.
//
// Keys are secrets: they travel only in their request header, which the HTTP client treats as a credential (no
// redirects, never shown), and they never appear in a log line or an error text.
#pragma once

#include "domain/provider.hpp"
#include "net/http.hpp"
#include "platform/credentials.hpp"
#include "stt/engine.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::stt {

// The credential-store service under which the provider keys are kept, one account per provider
// (the provider's stable key: "openai", "deepgram", "elevenlabs").
inline constexpr std::string_view kByokKeyService = "app.nuvek.byok";

// The limit of one request, from connecting until the reply's body has been read.
inline constexpr std::chrono::milliseconds kByokRequestTimeout{60'000};

// The providers' public API base addresses (scheme and host, no trailing slash); settings of the build.
struct ByokBaseUrls {
  std::string openai;
  std::string deepgram;
  std::string elevenlabs;
};
ByokBaseUrls default_byok_base_urls();

// The HTTP side that every own-key recogniser shares for the whole run.
struct ByokTransport {
  net::HttpClient client;                 // no time limit of its own: each request carries one
  boost::asio::any_io_executor blocking;  // where the requests run (the runtime's blocking pool)
  std::chrono::milliseconds request_timeout = kByokRequestTimeout;
};

// A transport over a new HTTP client. `ca_file` adds certificate authorities (tests); the system's roots otherwise.
std::expected<std::shared_ptr<const ByokTransport>, std::string> make_byok_transport(
    boost::asio::any_io_executor blocking, std::optional<std::string> ca_file = std::nullopt);

// What one own-key recogniser holds; its prepared form holds a copy.
struct ByokSttSettings {
  std::string model;  // empty: the provider's default model
  std::string api_key;
  std::string base_url;
  std::shared_ptr<const ByokTransport> client;
};

// The three recognisers share one implementation and differ in their provider.
class ByokSttEngine : public SttEngine {
 public:
  enum class Provider : uint8_t { OpenAI, Deepgram, ElevenLabs };

  // "openai:" / "deepgram:" / "elevenlabs:" + the model, precision n/a.
  SttLabel label() const override;
  // Copies the settings into a prepared recogniser; no input or output, never fails.
  asio::awaitable<std::expected<PreparedRecogniser, PrepareError>> prepare() override;
  asio::awaitable<SttResult<Transcript>> transcribe(Samples samples) override;

  Provider provider() const { return provider_; }
  const std::string& model() const { return settings_.model; }

 protected:
  ByokSttEngine(Provider provider, ByokSttSettings settings);

 private:
  Provider provider_;
  ByokSttSettings settings_;
};

// Default model "gpt-transcribe"; POST /v1/audio/transcriptions, multipart "model" then "file".
class OpenAiSttEngine final : public ByokSttEngine {
 public:
  explicit OpenAiSttEngine(ByokSttSettings settings) : ByokSttEngine(Provider::OpenAI, std::move(settings)) {}
};

// Default model "nova-3"; POST /v1/listen?model=…, the raw WAV as body.
class DeepgramSttEngine final : public ByokSttEngine {
 public:
  explicit DeepgramSttEngine(ByokSttSettings settings) : ByokSttEngine(Provider::Deepgram, std::move(settings)) {}
};

// Default model "scribe_v2"; POST /v1/speech-to-text, multipart "model_id" then "file".
class ElevenLabsSttEngine final : public ByokSttEngine {
 public:
  explicit ElevenLabsSttEngine(ByokSttSettings settings) : ByokSttEngine(Provider::ElevenLabs, std::move(settings)) {}
};

// The provider's key from the credential store: the key, nothing when none is stored, or the store's failure.
std::expected<std::optional<std::string>, std::string> read_byok_key(const platform::CredentialStore& store,
                                                                     const domain::ProviderId& provider);

// What the factory needs, fixed at start-up.
struct ByokBackendDeps {
  std::shared_ptr<const platform::CredentialStore> credentials;
  std::shared_ptr<const ByokTransport> transport;
  ByokBaseUrls base_urls = default_byok_base_urls();
};

// A recogniser for `provider` with the key stored for it, read afresh on every call (a key stored or deleted by
// the user counts from the next dictation). Nothing when no key is stored, the store fails, or the provider is
// not OpenAI, Deepgram or ElevenLabs. An empty model id picks the provider's default model.
std::shared_ptr<SttEngine> make_stt_byok_backend(const ByokBackendDeps& deps, const domain::ProviderId& provider,
                                                 std::string_view model_id);

// The samples as a WAV file, or SttError::Server "wav encode: " + the encoder's text.
SttResult<std::vector<uint8_t>> encode_wav_for_upload(Samples samples);

// SttError::Server "{name} stt HTTP {status}: {the first 200 characters of the body}". Characters are Unicode
// scalar values: the body is never cut inside one (bytes that are not UTF-8 read as U+FFFD).
SttError stt_http_error(std::string_view name, uint16_t status, std::string_view body);

}  // namespace nuvek::stt
