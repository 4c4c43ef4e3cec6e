// The maker's formatting service as the tone and the translate back-end: POST "/v1/format" over the service client.
#include "workflows/backends.hpp"

#include "format/client.hpp"
#include "log/log.hpp"

namespace nuvek::workflows {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kServerTarget = "nuvek_core::workflows::backends::server";
constexpr std::string_view kFormatPath = "/v1/format";

// Reduces the service client's errors to the back-end ones. Status 429 loses its detail, while
// another status keeps it, as in "HTTP 500: " followed by the detail. The return after the switch
// catches a kind that has no case.
BackendError from_api(const api::ApiError& e) {
  switch (e.kind()) {
    case api::ApiError::Kind::Http: return BackendError::network(e.detail());
    case api::ApiError::Kind::NoAuthSession:
    case api::ApiError::Kind::Unauthorized: return BackendError::auth("unauthorized");
    case api::ApiError::Kind::Status:
      if (e.status_code() == 429) return BackendError::rate_limited();
      return BackendError::backend("HTTP " + std::to_string(e.status_code()) + ": " + e.detail());
    case api::ApiError::Kind::Decode: return BackendError::backend("decode: " + e.detail());
  }
  return BackendError::backend(e.display());
}

// Shared by both back-ends below. It holds `api` by reference across the wait, so the client must
// outlive the call; `what` only labels the log line.
asio::awaitable<std::expected<std::string, std::string>> format(const api::ApiClient& api, Json body,
                                                                std::string_view what) {
  auto posting = api.post_json(std::string(kFormatPath), std::move(body));
  auto reply = co_await std::move(posting);
  if (!reply) {
    // Logged before from_api, which drops part of the error, for instance the detail of a 429.
    log::debug(kServerTarget, "{}: {}", what, reply.error().display());
    co_return std::unexpected(from_api(reply.error()).display());
  }
  auto text = format::format_reply_text(*reply);
  if (!text) co_return std::unexpected(BackendError::backend("decode: " + text.error()).display());
  co_return std::move(*text);  // an empty text too: the service decided so
}

}  // namespace

// The fixed members are present in each request, with "none" for a missing style. Only
// promptOverride is optional: an absent or an empty prompt leaves it out.
Json server_tone_request(std::string_view text, const ToneRequest& request) {
  Json body = Json::object();
  body["text"] = text;
  body["translate"] = false;
  body["target_language"] = "en";
  body["tone"] = request.style_id.value_or("none");
  body["dictionary"] = request.dictionary;
  body["languages"] = Json::array();
  // A language without a code leaves the array empty, where the translate request sends "auto"
  // instead.
  if (auto code = domain::language_code(request.language)) body["languages"].push_back(*code);
  if (request.custom_prompt && !request.custom_prompt->empty()) body["promptOverride"] = *request.custom_prompt;
  return body;
}

Json server_translate_request(std::string_view text, domain::Language source, domain::Language target) {
  Json body = Json::object();
  body["text"] = text;
  body["translate"] = true;
  // A target without a code falls back to "en", so such a request asks for English and does not
  // fail.
  body["target_language"] = domain::language_code(target).value_or("en");
  body["tone"] = "none";
  body["dictionary"] = Json::array();
  body["languages"] = Json::array({domain::language_code(source).value_or("auto")});
  return body;
}

// The request is built before the first wait and copies the text into the JSON. Errors arrive
// already as display strings, so they pass through unchanged.
asio::awaitable<std::expected<std::string, std::string>> ServerTone::rewrite(std::string text, ToneRequest request) {
  auto formatting = format(api_, server_tone_request(text, request), "server tone");
  co_return co_await std::move(formatting);
}

asio::awaitable<std::expected<std::string, std::string>> ServerTranslate::translate(std::string text,
                                                                                    domain::Language source,
                                                                                    domain::Language target) {
  auto formatting = format(api_, server_translate_request(text, source, target), "server translate");
  co_return co_await std::move(formatting);
}

}  // namespace nuvek::workflows
