#include "stt/byok.hpp"
#include "strings/utf8.hpp"

#include "audio/wav.hpp"
#include "stt/api_config_internal.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <map>
#include <set>
#include <utility>

namespace nuvek::stt {

namespace {

using json = nlohmann::json;
using Provider = ByokSttEngine::Provider;

struct ProviderInfo {
  std::string_view name;  // in labels and error texts
  std::string_view default_model;
};

ProviderInfo info(Provider p) {
  switch (p) {
    case Provider::OpenAI: return {"openai", "gpt-transcribe"};
    case Provider::Deepgram: return {"deepgram", "nova-3"};
    case Provider::ElevenLabs: return {"elevenlabs", "scribe_v2"};
  }
  return {"openai", "gpt-transcribe"};
}

// ---- Reply decoding -------------------------------------------------------------------------------------------
//
// The replies are read as records: listed fields must have their type (null is not a string), a listed field may
// not appear twice in one record, and everything else is ignored.

struct RecordShape {
  std::string_view name;                 // "struct DgResults"
  std::vector<std::string_view> fields;  // the listed fields
};

// Records by their place in the document: "" is the root, "/results/channels/[]" every element of that array.
using RecordPlaces = std::map<std::string, RecordShape, std::less<>>;

const RecordPlaces& places_of(Provider p) {
  static const RecordPlaces openai{{"", {"struct OpenAiSttResponse", {"text"}}}};
  static const RecordPlaces elevenlabs{{"", {"struct ElevenLabsSttResponse", {"text"}}}};
  static const RecordPlaces deepgram{
      {"", {"struct DgResponse", {"results"}}},
      {"/results", {"struct DgResults", {"channels"}}},
      {"/results/channels/[]", {"struct DgChannel", {"alternatives"}}},
      {"/results/channels/[]/alternatives/[]", {"struct DgAlt", {"transcript"}}},
  };
  switch (p) {
    case Provider::OpenAI: return openai;
    case Provider::Deepgram: return deepgram;
    case Provider::ElevenLabs: return elevenlabs;
  }
  return openai;
}

std::string_view found(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    case json::value_t::binary: return "binary data";
    case json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

using Decoded = std::expected<json, std::string>;

// Parses the body, refusing any key that appears twice in one object; a field of one of the provider's records
// that does is named with its record.
Decoded parse_reply(Provider p, const std::string& body) {
  const RecordPlaces& places = places_of(p);
  struct Frame {
    bool object;
    std::string place;
    std::string last_key;
    std::set<std::string, std::less<>> keys;
  };
  std::vector<Frame> stack;
  std::optional<std::string> duplicate;

  auto open = [&](bool object) {
    std::string place;
    if (!stack.empty()) place = stack.back().place + "/" + (stack.back().object ? stack.back().last_key : "[]");
    stack.push_back(Frame{object, std::move(place), {}, {}});
  };
  json::parser_callback_t callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open(true); break;
      case json::parse_event_t::array_start: open(false); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::key: {
        Frame& frame = stack.back();
        frame.last_key = parsed.get<std::string>();
        if (frame.keys.insert(frame.last_key).second || duplicate) break;
        // Any key named twice refuses the reply, as every reply is read (replies::parse); a field of the
        // provider's record is named with its record.
        duplicate = fmt::format("duplicate field `{}`", strings::bound_peer_text(frame.last_key));
        if (auto shape = places.find(frame.place); shape != places.end()) {
          for (auto f : shape->second.fields)
            if (f == frame.last_key) *duplicate = fmt::format("duplicate field `{}` in {}", f, shape->second.name);
        }
        break;
      }
      case json::parse_event_t::value: break;
    }
    return true;
  };
  try {
    json value = json::parse(body, callback);
    if (duplicate) return std::unexpected(*duplicate);
    return value;
  } catch (const json::parse_error& e) {
    return std::unexpected(fmt::format("the reply is not JSON (syntax error at byte {})", e.byte));
  } catch (const json::exception&) {
    // Well-formed text the reader still refuses: a number beyond every numeric type.
    return std::unexpected(std::string("the reply is not JSON (number out of range)"));
  }
}

std::expected<void, std::string> expect_record(const json& v, std::string_view record) {
  if (v.is_object()) return {};
  return std::unexpected(fmt::format("invalid type: {}, expected {}", found(v), record));
}

// An optional text field: absent is the empty text.
std::expected<std::string, std::string> text_field(const json& record, std::string_view field,
                                                   std::string_view record_name) {
  auto it = record.find(field);
  if (it == record.end()) return std::string();
  if (!it->is_string())
    return std::unexpected(
        fmt::format("invalid type: {}, expected a string for field `{}` in {}", found(*it), field, record_name));
  return it->get<std::string>();
}

// A required array field of records.
std::expected<const json*, std::string> array_field(const json& record, std::string_view field,
                                                    std::string_view record_name, std::string_view element) {
  auto it = record.find(field);
  if (it == record.end()) return std::unexpected(fmt::format("missing field `{}` in {}", field, record_name));
  if (!it->is_array())
    return std::unexpected(
        fmt::format("invalid type: {}, expected a sequence for field `{}` in {}", found(*it), field, record_name));
  for (const auto& e : *it)
    if (auto r = expect_record(e, element); !r) return std::unexpected(r.error());
  return &*it;
}

std::expected<std::string, std::string> decode_text_reply(const json& v, std::string_view record) {
  if (auto r = expect_record(v, record); !r) return std::unexpected(r.error());
  return text_field(v, "text", record);
}

// The first alternative's transcript of the first channel; every channel and alternative must still decode.
std::expected<std::string, std::string> decode_deepgram(const json& v) {
  if (auto r = expect_record(v, "struct DgResponse"); !r) return std::unexpected(r.error());
  auto results = v.find("results");
  if (results == v.end()) return std::string();
  if (auto r = expect_record(*results, "struct DgResults"); !r) return std::unexpected(r.error());
  auto channels = array_field(*results, "channels", "struct DgResults", "struct DgChannel");
  if (!channels) return std::unexpected(channels.error());
  std::string text;
  bool first_channel = true;
  for (const auto& channel : **channels) {
    auto alts = array_field(channel, "alternatives", "struct DgChannel", "struct DgAlt");
    if (!alts) return std::unexpected(alts.error());
    bool first_alt = true;
    for (const auto& alt : **alts) {
      auto t = text_field(alt, "transcript", "struct DgAlt");
      if (!t) return std::unexpected(t.error());
      if (first_channel && first_alt) text = std::move(*t);
      first_alt = false;
    }
    first_channel = false;
  }
  return text;
}

std::expected<std::string, std::string> decode_reply(Provider p, const std::string& body) {
  auto value = parse_reply(p, body);
  if (!value) return std::unexpected(value.error());
  switch (p) {
    case Provider::OpenAI: return decode_text_reply(*value, "struct OpenAiSttResponse");
    case Provider::ElevenLabs: return decode_text_reply(*value, "struct ElevenLabsSttResponse");
    case Provider::Deepgram: return decode_deepgram(*value);
  }
  return std::unexpected(std::string("unknown provider"));
}

// ---- Requests -------------------------------------------------------------------------------------------------

net::FormPart wav_file_part(std::vector<uint8_t> wav) {
  return net::FormPart{"file", std::string(wav.begin(), wav.end()), "audio.wav", "audio/wav"};
}

net::HttpRequest build_request(Provider p, const ByokSttSettings& s, std::vector<uint8_t> wav) {
  net::HttpRequest r;
  r.method = "POST";
  r.timeout = s.client->request_timeout;
  r.keep_head_on_body_error = true;  // a body that cannot be read is told apart from a request that failed
  switch (p) {
    case Provider::OpenAI:
      r.url = s.base_url + "/v1/audio/transcriptions";
      r.bearer_token = s.api_key;
      r.form.push_back(net::FormPart{"model", s.model, std::nullopt, std::nullopt});
      r.form.push_back(wav_file_part(std::move(wav)));
      break;
    case Provider::Deepgram:
      r.url = s.base_url + "/v1/listen";
      r.query.emplace_back("model", s.model);
      r.secret_headers.emplace_back("authorization", "Token " + s.api_key);
      r.headers.emplace_back("Content-Type", "audio/wav");
      r.body.assign(wav.begin(), wav.end());
      break;
    case Provider::ElevenLabs:
      r.url = s.base_url + "/v1/speech-to-text";
      r.secret_headers.emplace_back("xi-api-key", s.api_key);
      r.form.push_back(net::FormPart{"model_id", s.model, std::nullopt, std::nullopt});
      r.form.push_back(wav_file_part(std::move(wav)));
      break;
  }
  return r;
}

SttResult<Transcript> interpret(Provider p, const std::string& model, const net::HttpResponse& response) {
  ProviderInfo pi = info(p);
  if (response.status >= 200 && response.status <= 299) {
    if (response.body_error) return std::unexpected(SttError::server("decode: " + *response.body_error));
    auto text = decode_reply(p, response.body);
    if (!text) return std::unexpected(SttError::server("decode: " + text.error()));
    return Transcript{std::move(*text), std::string(pi.name) + "/" + model, std::nullopt};
  }
  // A body that could not be read counts as empty.
  std::string_view body = response.body_error ? std::string_view() : std::string_view(response.body);
  return std::unexpected(stt_http_error(pi.name, static_cast<uint16_t>(response.status), body));
}

asio::awaitable<SttResult<Transcript>> run_transcription(Provider p, ByokSttSettings s, Samples samples) {
  auto wav = encode_wav_for_upload(samples);
  if (!wav) co_return std::unexpected(wav.error());
  net::HttpRequest request = build_request(p, s, std::move(*wav));
  std::shared_ptr<const ByokTransport> transport = s.client;
  auto sent = co_await transport->client.send(transport->blocking, std::move(request));
  if (!sent) co_return std::unexpected(SttError::server(sent.error()));
  co_return interpret(p, s.model, *sent);
}

class PreparedByokStt final : public PreparedStt {
 public:
  PreparedByokStt(Provider p, ByokSttSettings s) : provider_(p), settings_(std::move(s)) {}
  asio::awaitable<SttResult<Transcript>> transcribe(Samples samples) override {
    return run_transcription(provider_, settings_, samples);
  }

 private:
  Provider provider_;
  ByokSttSettings settings_;
};

}  // namespace

ByokBaseUrls default_byok_base_urls() {
  return {std::string(kOpenAiBaseUrl), std::string(kDeepgramBaseUrl), std::string(kElevenLabsBaseUrl)};
}

std::expected<std::shared_ptr<const ByokTransport>, std::string> make_byok_transport(
    boost::asio::any_io_executor blocking, std::optional<std::string> ca_file) {
  net::HttpClientOptions options;
  // The client itself has no limits: each request carries the 60 s limit of the whole exchange.
  options.connect_timeout = std::chrono::milliseconds(0);
  options.request_timeout = std::chrono::milliseconds(0);
  options.ca_file = std::move(ca_file);
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return std::unexpected(client.error());
  return std::make_shared<const ByokTransport>(ByokTransport{std::move(*client), std::move(blocking)});
}

ByokSttEngine::ByokSttEngine(Provider provider, ByokSttSettings settings)
    : provider_(provider), settings_(std::move(settings)) {
  if (settings_.model.empty()) settings_.model = std::string(info(provider_).default_model);
}

SttLabel ByokSttEngine::label() const {
  return SttLabel{std::string(info(provider_).name) + ":" + settings_.model, SttPrecision::NotApplicable};
}

asio::awaitable<std::expected<PreparedRecogniser, PrepareError>> ByokSttEngine::prepare() {
  co_return PreparedRecogniser{label(), std::make_shared<PreparedByokStt>(provider_, settings_)};
}

asio::awaitable<SttResult<Transcript>> ByokSttEngine::transcribe(Samples samples) {
  return run_transcription(provider_, settings_, samples);
}

std::expected<std::optional<std::string>, std::string> read_byok_key(const platform::CredentialStore& store,
                                                                     const domain::ProviderId& provider) {
  return store.get(kByokKeyService, domain::stable_key(provider));
}

std::shared_ptr<SttEngine> make_stt_byok_backend(const ByokBackendDeps& deps, const domain::ProviderId& provider,
                                                 std::string_view model_id) {
  using domain::ProviderKind;
  const ProviderKind kind = provider.kind();
  if (kind != ProviderKind::OpenAI && kind != ProviderKind::Deepgram && kind != ProviderKind::ElevenLabs)
    return nullptr;
  if (!deps.credentials || !deps.transport) return nullptr;
  auto key = read_byok_key(*deps.credentials, provider);
  // A failing store is treated as no key: the dictation then goes to the cloud with the router's warning.
  if (!key || !*key) return nullptr;
  ByokSttSettings s{std::string(model_id), std::move(**key), {}, deps.transport};
  switch (kind) {
    case ProviderKind::OpenAI:
      s.base_url = deps.base_urls.openai;
      return std::make_shared<OpenAiSttEngine>(std::move(s));
    case ProviderKind::Deepgram:
      s.base_url = deps.base_urls.deepgram;
      return std::make_shared<DeepgramSttEngine>(std::move(s));
    default: s.base_url = deps.base_urls.elevenlabs; return std::make_shared<ElevenLabsSttEngine>(std::move(s));
  }
}

SttResult<std::vector<uint8_t>> encode_wav_for_upload(Samples samples) {
  auto wav = audio::encode_wav(samples);
  if (!wav) return std::unexpected(SttError::server("wav encode: " + wav.error()));
  return std::move(*wav);
}

SttError stt_http_error(std::string_view name, uint16_t status, std::string_view body) {
  // A provider's reply is quoted by its first 200 characters: at four bytes at most each, within the bound of a
  // peer's text.
  constexpr size_t kKeptChars = 200;
  static_assert(kKeptChars * 4 <= strings::kPeerTextLimit);
  return SttError::server(fmt::format("{} stt HTTP {}: {}", name, status, strings::utf8_head(body, kKeptChars)));
}

}  // namespace nuvek::stt
