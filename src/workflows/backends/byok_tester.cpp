#include "workflows/backends/byok_tester.hpp"

#include "log/log.hpp"
#include "replies/replies.hpp"
#include "strings/ascii.hpp"
#include "strings/utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace nuvek::workflows::backends {
namespace {

using domain::ProviderKind;

constexpr std::string_view kByokTesterTarget = "nuvek_core::workflows::backends::byok_tester";

ProbeOutcome verdict(ProbeVerdict v) { return ProbeOutcome{v, 0, {}}; }
ProbeOutcome unexpected_status(long status) { return ProbeOutcome{ProbeVerdict::UnexpectedStatus, status, {}}; }

bool is_success(long status) { return status >= 200 && status <= 299; }

// A 400 from OpenAI that still says the key lacks access: the key itself is not usable for this.
constexpr std::array<std::string_view, 7> kNoAccessPhrases = {
    "insufficient_permissions",
    "insufficient permissions",
    "you don't have access",
    "does not have access",
    "not allowed",
    "this endpoint is not available",
    "no access",
};

constexpr std::string_view kDeepgramFallback =
    "Could not validate key \xE2\x80\x94 please check your Deepgram API key and try again";

std::string deepgram_message(std::string_view body) {
  // Read strictly like every reply: a body that names a key twice gets the fallback text, as one that is no JSON.
  auto read = replies::read_json(body);
  if (read && read->is_object()) {
    const replies::Json& parsed = *read;
    for (const char* member : {"reason", "err_msg", "message"}) {
      auto it = parsed.find(member);
      if (it == parsed.end()) continue;
      if (it->is_string()) return strings::bound_peer_text(it->get_ref<const std::string&>());
      break;  // the first member present decides
    }
  }
  return std::string(kDeepgramFallback);
}

// What a header may carry: no control characters but the tab (a line break would start another header).
bool is_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

// The body as the verdict reads it: a body that could not be read completely counts as empty.
std::string_view readable_body(const net::HttpResponse& r) {
  return r.body_error ? std::string_view() : std::string_view(r.body);
}

}  // namespace

ByokTestResult to_result(const ProbeOutcome& o) {
  switch (o.verdict) {
    case ProbeVerdict::Accepted: return {true, std::nullopt};
    case ProbeVerdict::InvalidKey: return {false, "Invalid API key"};
    case ProbeVerdict::UnexpectedStatus: return {false, "Server returned HTTP " + std::to_string(o.status)};
    case ProbeVerdict::NotSupported: return {false, "Connection test not supported for this provider"};
    case ProbeVerdict::TransportFailure:
    case ProbeVerdict::ProviderMessage: return {false, o.message};
  }
  return {false, "Connection test not supported for this provider"};
}

ProbeOutcome openai_verdict(long status, std::string_view body) {
  if (is_success(status)) return verdict(ProbeVerdict::Accepted);
  if (status == 401 || status == 403) return verdict(ProbeVerdict::InvalidKey);
  if (status == 400) {
    // The probe sends no audio, so a working key is answered 400 for the missing file.
    // The phrases are ASCII, so lowering ASCII letters is enough to match them whatever the body's case.
    const std::string lower = strings::ascii_lower(body);
    for (auto phrase : kNoAccessPhrases)
      if (lower.find(phrase) != std::string::npos) return verdict(ProbeVerdict::InvalidKey);
    return verdict(ProbeVerdict::Accepted);
  }
  return unexpected_status(status);
}

ProbeOutcome anthropic_verdict(long status) {
  if (is_success(status)) return verdict(ProbeVerdict::Accepted);
  if (status == 401) return verdict(ProbeVerdict::InvalidKey);
  return unexpected_status(status);
}

ProbeOutcome deepgram_verdict(long status, std::string_view body) {
  // A key without the right to list projects (403) still authenticates.
  if (status == 200 || status == 403) return verdict(ProbeVerdict::Accepted);
  if (status == 401) return verdict(ProbeVerdict::InvalidKey);
  if (status == 400) return ProbeOutcome{ProbeVerdict::ProviderMessage, 0, deepgram_message(body)};
  return unexpected_status(status);
}

ProbeOutcome elevenlabs_verdict(long status) {
  if (is_success(status)) return verdict(ProbeVerdict::Accepted);
  if (status == 401) return verdict(ProbeVerdict::InvalidKey);
  return unexpected_status(status);
}

asio::awaitable<ProbeOutcome> probe_key(const ByokTester& tester, const domain::ProviderId& provider, std::string key) {
  const ProviderKind kind = provider.kind();
  if (kind != ProviderKind::OpenAI && kind != ProviderKind::Anthropic && kind != ProviderKind::Deepgram &&
      kind != ProviderKind::ElevenLabs)
    co_return verdict(ProbeVerdict::NotSupported);
  if (!tester.client) co_return ProbeOutcome{ProbeVerdict::TransportFailure, 0, tester.client.error()};
  // Never hand a line break to the HTTP layer inside a header: it would be sent as a header of its own.
  if (!is_header_value(key))
    co_return ProbeOutcome{ProbeVerdict::TransportFailure, 0, "the key is not a valid HTTP header value"};

  net::HttpRequest request;
  request.timeout = tester.timeout;
  request.keep_head_on_body_error = true;
  switch (kind) {
    case ProviderKind::OpenAI:
      request.method = "POST";
      request.url = tester.openai_base + "/v1/audio/transcriptions";
      request.bearer_token = std::move(key);
      request.form.push_back(net::FormPart{"model", "gpt-transcribe", std::nullopt, std::nullopt});
      break;
    case ProviderKind::Anthropic:
      request.url = tester.anthropic_base + "/v1/models";
      request.secret_headers.emplace_back("x-api-key", std::move(key));
      request.headers.emplace_back("anthropic-version", "2023-06-01");
      break;
    case ProviderKind::Deepgram:
      request.url = tester.deepgram_base + "/v1/projects";
      request.secret_headers.emplace_back("authorization", "Token " + key);
      break;
    default:
      request.url = tester.elevenlabs_base + "/v1/user";
      request.secret_headers.emplace_back("xi-api-key", std::move(key));
      break;
  }

  auto response = co_await tester.client->send(tester.blocking, std::move(request));
  if (!response) {
    log::debug(kByokTesterTarget, "key test {}: {}", domain::log_name(provider), response.error());
    co_return ProbeOutcome{ProbeVerdict::TransportFailure, 0, std::move(response.error())};
  }
  const long status = response->status;
  log::debug(kByokTesterTarget, "key test {}: HTTP {}", domain::log_name(provider), status);
  switch (kind) {
    case ProviderKind::OpenAI: co_return openai_verdict(status, readable_body(*response));
    case ProviderKind::Anthropic: co_return anthropic_verdict(status);
    case ProviderKind::Deepgram: co_return deepgram_verdict(status, readable_body(*response));
    default: co_return elevenlabs_verdict(status);
  }
}

}  // namespace nuvek::workflows::backends
