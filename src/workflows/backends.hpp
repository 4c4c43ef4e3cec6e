// The language-model back-ends behind `ToneBackend` and `TranslateBackend`: OpenAI chat completions (also spoken to
// user-added OpenAI-compatible endpoints), Anthropic messages, the maker's formatting service, and the stubs for a
// provider that cannot serve a role. The factories pick one from a provider and a model id and the stored key.
//
// A provider key travels only in a header the HTTP layer treats as a credential, only over TLS (or in clear to this
// machine itself), and never appears in a log line or an error text.
#pragma once

#include "api/api.hpp"
#include "domain/language.hpp"
#include "domain/provider.hpp"
#include "net/http.hpp"
#include "workflows/keys.hpp"
#include "workflows/workflows.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nuvek::workflows {

// ---- Errors and prompts -----------------------------------------------------------------------------------------

class BackendError {
 public:
  enum class Kind : uint8_t { NotConfigured, Network, Auth, RateLimited, Backend, Truncated };

  static BackendError not_configured(std::string stable_key) { return {Kind::NotConfigured, std::move(stable_key)}; }
  static BackendError network(std::string text) { return {Kind::Network, std::move(text)}; }
  static BackendError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
  static BackendError rate_limited() { return {Kind::RateLimited, {}}; }
  static BackendError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
  static BackendError truncated() { return {Kind::Truncated, {}}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "backend not configured for provider …", "network error: …", "auth error: …", "rate limited",
  // "backend error: …", "response truncated (max tokens)".
  std::string display() const;
  bool operator==(const BackendError&) const = default;

 private:
  BackendError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

// The system instruction of a provider rewrite: the custom prompt when present and not empty, otherwise the
// instruction of the built-in style (exact match), otherwise the general one.
std::string default_tone_instruction(const ToneRequest& request);

// The translation instruction with the source code ("auto" for Auto) and the target code ("en" for Auto).
std::string translate_instruction(domain::Language source, domain::Language target);

// "minimal" for "gpt-5", "gpt-5-mini" and "gpt-5-nano", also with a "-YYYY-MM-DD" suffix; nothing otherwise.
std::optional<std::string_view> reasoning_effort_for_model(std::string_view model);

// A custom endpoint's address as requests use it: white space trimmed, trailing "/" removed, then one trailing
// "/v1" removed. "/v1/chat/completions" is appended to this.
std::string normalize_endpoint_url(std::string_view url);

// Every request to a provider with the user's own key ends within this, body included.
inline constexpr std::chrono::milliseconds kProviderRequestTimeout{15'000};

// ---- Provider back-ends -------------------------------------------------------------------------------------------
//
// Each holds its configuration and an HTTP client of its own (no user agent, no client-wide limits: each request
// sets `kProviderRequestTimeout`); requests run on `blocking`. Calls may overlap; nothing is kept between calls.

// Rewrites through OpenAI's chat completions at `base_url` + "/v1/chat/completions".
class OpenAiTone final : public ToneBackend {
 public:
  OpenAiTone(std::string model, std::string api_key, std::string base_url, asio::any_io_executor blocking);
  asio::awaitable<std::expected<std::string, std::string>> rewrite(std::string text, ToneRequest request) override;
  const std::string& model() const { return model_; }
  const std::string& base_url() const { return base_url_; }

 private:
  std::string model_;
  std::string api_key_;
  std::string base_url_;
  std::expected<net::HttpClient, std::string> client_;
  asio::any_io_executor blocking_;
};

// Rewrites through a user-added OpenAI-compatible endpoint; the key is sent only when one is stored.
class CustomEndpointTone final : public ToneBackend {
 public:
  CustomEndpointTone(std::string url, std::string model, std::optional<std::string> api_key,
                     asio::any_io_executor blocking);
  asio::awaitable<std::expected<std::string, std::string>> rewrite(std::string text, ToneRequest request) override;
  const std::string& url() const { return url_; }
  const std::string& model() const { return model_; }
  bool has_key() const { return api_key_.has_value(); }

 private:
  std::string url_;
  std::string model_;
  std::optional<std::string> api_key_;
  std::expected<net::HttpClient, std::string> client_;
  asio::any_io_executor blocking_;
};

// Translates through OpenAI (no `base_url`: `openai_base`, the public API) or a custom endpoint (`base_url`).
// The "Authorization" header is always sent, with an empty key when none is stored.
class OpenAiTranslate final : public TranslateBackend {
 public:
  OpenAiTranslate(std::string model, std::string api_key, std::optional<std::string> base_url,
                  asio::any_io_executor blocking, std::string openai_base = default_byok_provider_bases().openai);
  asio::awaitable<std::expected<std::string, std::string>> translate(std::string text, domain::Language source,
                                                                     domain::Language target) override;
  const std::string& model() const { return model_; }
  const std::optional<std::string>& base_url() const { return base_url_; }

 private:
  std::string model_;
  std::string api_key_;
  std::optional<std::string> base_url_;
  std::string openai_base_;
  std::expected<net::HttpClient, std::string> client_;
  asio::any_io_executor blocking_;
};

// Rewrites through Anthropic's messages API at `base_url` + "/v1/messages".
class AnthropicTone final : public ToneBackend {
 public:
  AnthropicTone(std::string model, std::string api_key, std::string base_url, asio::any_io_executor blocking);
  asio::awaitable<std::expected<std::string, std::string>> rewrite(std::string text, ToneRequest request) override;
  const std::string& model() const { return model_; }
  const std::string& base_url() const { return base_url_; }

 private:
  std::string model_;
  std::string api_key_;
  std::string base_url_;
  std::expected<net::HttpClient, std::string> client_;
  asio::any_io_executor blocking_;
};

// ---- Stubs --------------------------------------------------------------------------------------------------------

// A provider that cannot serve the role (or has no key): every call fails at once with NotConfigured.
class StubTone final : public ToneBackend {
 public:
  explicit StubTone(domain::ProviderId provider) : provider_(std::move(provider)) {}
  asio::awaitable<std::expected<std::string, std::string>> rewrite(std::string text, ToneRequest request) override;
  const domain::ProviderId& provider() const { return provider_; }

 private:
  domain::ProviderId provider_;
};

class StubTranslate final : public TranslateBackend {
 public:
  explicit StubTranslate(domain::ProviderId provider) : provider_(std::move(provider)) {}
  asio::awaitable<std::expected<std::string, std::string>> translate(std::string text, domain::Language source,
                                                                     domain::Language target) override;
  const domain::ProviderId& provider() const { return provider_; }

 private:
  domain::ProviderId provider_;
};

// ---- The maker's service: POST "/v1/format" with the session token -----------------------------------------------

// The JSON bodies (members in the service's order).
nlohmann::ordered_json server_tone_request(std::string_view text, const ToneRequest& request);
nlohmann::ordered_json server_translate_request(std::string_view text, domain::Language source,
                                                domain::Language target);

// Both are cheap handles on a copy of the service client (its HTTP client, limits and token source are shared).
class ServerTone final : public ToneBackend {
 public:
  explicit ServerTone(api::ApiClient api) : api_(std::move(api)) {}
  asio::awaitable<std::expected<std::string, std::string>> rewrite(std::string text, ToneRequest request) override;
  bool is_server() const override { return true; }

 private:
  api::ApiClient api_;
};

class ServerTranslate final : public TranslateBackend {
 public:
  explicit ServerTranslate(api::ApiClient api) : api_(std::move(api)) {}
  asio::awaitable<std::expected<std::string, std::string>> translate(std::string text, domain::Language source,
                                                                     domain::Language target) override;

 private:
  api::ApiClient api_;
};

// ---- Factories ----------------------------------------------------------------------------------------------------

// What the provider factories hold: the key store (read on every call; a failing store counts as no key), where
// requests run, and the providers' public API base addresses (settings of the build; tests point them elsewhere).
struct BackendFactoryDeps {
  std::shared_ptr<const KeychainStore> keys;
  asio::any_io_executor blocking;
  ByokProviderBases bases = default_byok_provider_bases();
};

// OpenAI with a key: OpenAiTone (model "gpt-5.4-nano" when empty); Anthropic with a key: AnthropicTone
// ("claude-haiku-5-5"); a custom endpoint: CustomEndpointTone (model as given, key when stored); else StubTone.
std::unique_ptr<ToneBackend> make_tone_backend(const BackendFactoryDeps& deps, const domain::ProviderId& provider,
                                               std::string_view model);
// OpenAI: OpenAiTranslate ("gpt-5-mini", public address); a custom endpoint: OpenAiTranslate ("default", the
// endpoint's address); the stored key or the empty text. Anything else: StubTranslate.
std::unique_ptr<TranslateBackend> make_translate_backend(const BackendFactoryDeps& deps,
                                                         const domain::ProviderId& provider, std::string_view model);
// A new ServerTone over a copy of the service client.
std::unique_ptr<ToneBackend> make_server_tone(const api::ApiClient& api);

// The same as shared callables (callable from any thread) of the router's factory types, for the workflow router
// and resolver.
ToneFactory tone_factory(BackendFactoryDeps deps);
TranslateFactory translate_factory(BackendFactoryDeps deps);
ServerToneFactory server_tone_factory(api::ApiClient api);

}  // namespace nuvek::workflows
