// The probes of the key test: one cheap authenticated request per provider, turned into a verdict (private to
// src/workflows).
#pragma once

#include "workflows/keys.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace nuvek::workflows::backends {

enum class ProbeVerdict { Accepted, InvalidKey, UnexpectedStatus, NotSupported, TransportFailure, ProviderMessage };

struct ProbeOutcome {
  ProbeVerdict verdict = ProbeVerdict::NotSupported;
  long status = 0;      // UnexpectedStatus
  std::string message;  // TransportFailure (the client's text), ProviderMessage
};

ByokTestResult to_result(const ProbeOutcome& outcome);

// The verdicts from a status and the body (read only for a 400 from OpenAI and Deepgram).
ProbeOutcome openai_verdict(long status, std::string_view body);
ProbeOutcome anthropic_verdict(long status);
ProbeOutcome deepgram_verdict(long status, std::string_view body);
ProbeOutcome elevenlabs_verdict(long status);

// One probe of `key` against the provider; NotSupported, without a request, for providers without a probe.
asio::awaitable<ProbeOutcome> probe_key(const ByokTester& tester, const domain::ProviderId& provider, std::string key);

}  // namespace nuvek::workflows::backends
