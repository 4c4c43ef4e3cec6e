// OpenAI chat completions, spoken to OpenAI itself and to user-added compatible endpoints.
#include "workflows/backends.hpp"
#include "replies/replies.hpp"
#include "strings/utf8.hpp"
#include "workflows/backends/provider_call_internal.hpp"

#include <nlohmann/json.hpp>

namespace nuvek::workflows {
namespace {

using Json = nlohmann::ordered_json;
using backends::send_provider_request;

constexpr std::string_view kChatCompletionsTarget = "nuvek_core::workflows::backends::openai";
// Joined to the base by plain concatenation. A base for OpenAI itself is used as it stands, so a
// slash at its end would give "//v1/chat/completions"; user-added addresses go through
// normalize_endpoint_url first.
constexpr std::string_view kChatPath = "/v1/chat/completions";

// Members in ascending byte order of their names; sampling parameters by model name. Only OpenAI itself is sent
// a reasoning effort: compatible servers may refuse a member they do not know.
std::string chat_body(std::string_view model, std::string_view instruction, std::string_view text, bool openai_itself) {
  // ordered_json writes members in the order they are assigned, so these statements fix the order
  // on the wire. A new member has to be assigned at its sorted place, not simply added at the end.
  Json system = Json::object();
  system["content"] = instruction;
  system["role"] = "system";
  Json user = Json::object();
  user["content"] = text;
  user["role"] = "user";
  Json body = Json::object();
  body["messages"] = Json::array({std::move(system), std::move(user)});
  body["model"] = model;
  if (openai_itself) {
    if (auto effort = reasoning_effort_for_model(model)) body["reasoning_effort"] = *effort;
  }
  // The prefix test applies to compatible endpoints too, unlike the effort above. "gpt-5-mini" and
  // "gpt-5.4-nano" go without a temperature; "default" or an empty model name gets 0.2.
  if (!model.starts_with("gpt-5")) body["temperature"] = 0.2;
  return backends::wire_text(body);
}

// The first choice's content (none when there are no choices). Every choice must have a message with a string
// content, the ones after the first too.
std::expected<std::optional<std::string>, std::string> first_content(const net::HttpResponse& response) {
  // A 2xx head can come with a body that failed to arrive, because send_provider_request asks to
  // keep the head. Testing this before parsing reports the transport's error instead of a syntax
  // error in a partial body.
  if (response.body_error) return std::unexpected("reading the body: " + *response.body_error);
  auto read = replies::read_json(response.body);
  if (!read) {
    if (read.error().kind == replies::ParseFault::Kind::RepeatedKey) return std::unexpected(read.error().message);
    // The JSON library's message quotes the token it stopped at, which may be most of the reply.
    return std::unexpected(strings::bound_peer_text(read.error().library_text));
  }
  const replies::Json& reply = *read;
  if (!reply.is_object()) return std::unexpected("invalid type: " + replies::type_name(reply) + ", expected an object");
  auto choices = reply.find("choices");
  if (choices == reply.end()) return std::unexpected(std::string("missing field `choices`"));
  if (!choices->is_array())
    return std::unexpected("invalid type: " + replies::type_name(*choices) + ", expected a sequence for `choices`");
  // Stays empty only when there are no choices, which is distinct from a first choice with empty
  // text. The callers below treat both the same.
  std::optional<std::string> first;
  for (const auto& choice : *choices) {
    if (!choice.is_object())
      return std::unexpected("invalid type: " + replies::type_name(choice) + ", expected a choice");
    auto message = choice.find("message");
    if (message == choice.end()) return std::unexpected(std::string("missing field `message`"));
    if (!message->is_object())
      return std::unexpected("invalid type: " + replies::type_name(*message) + ", expected a message");
    auto content = message->find("content");
    if (content == message->end()) return std::unexpected(std::string("missing field `content`"));
    // A null content is not a string either, so it fails the whole reply instead of counting as
    // empty.
    if (!content->is_string())
      return std::unexpected("invalid type: " + replies::type_name(*content) + ", expected a string for `content`");
    if (!first) first = content->get<std::string>();
  }
  return first;
}

// Sets only address and body. The caller adds the bearer token, and send_provider_request fills in
// method, content type and time limit.
net::HttpRequest chat_request(std::string url, std::string body) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

}  // namespace

// client_ keeps the result of creating the client, error included. A failure does not stop
// construction; it comes back from rewrite as a network error before anything is sent.
OpenAiTone::OpenAiTone(std::string model, std::string api_key, std::string base_url, asio::any_io_executor blocking)
    : model_(std::move(model)),
      api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      client_(backends::provider_client()),
      blocking_(std::move(blocking)) {}

// chat_body only views `text`, so the coroutine's own copy is intact after the wait and can serve
// as the fallback. send_provider_request holds client_ by reference, so this object must outlive
// the running call.
asio::awaitable<std::expected<std::string, std::string>> OpenAiTone::rewrite(std::string text, ToneRequest request) {
  auto http = chat_request(base_url_ + std::string(kChatPath),
                           chat_body(model_, default_tone_instruction(request), text, true));
  http.bearer_token = api_key_;
  auto sending = send_provider_request(client_, blocking_, std::move(http), kChatCompletionsTarget, "tone openai");
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(response.error().display());
  auto content = first_content(*response);
  // The reason found by first_content is passed on here; the custom endpoint and the translation
  // report only "malformed response".
  if (!content) co_return std::unexpected(BackendError::backend("decode: " + content.error()).display());
  // No choices or an empty content gives the text back unrewritten, so a blank reply does not
  // erase it. A content of spaces alone is not empty and is returned as it is.
  if (!*content || (*content)->empty()) co_return text;
  co_return std::move(**content);
}

CustomEndpointTone::CustomEndpointTone(std::string url, std::string model, std::optional<std::string> api_key,
                                       asio::any_io_executor blocking)
    : url_(std::move(url)),
      model_(std::move(model)),
      api_key_(std::move(api_key)),
      client_(backends::provider_client()),
      blocking_(std::move(blocking)) {}

asio::awaitable<std::expected<std::string, std::string>> CustomEndpointTone::rewrite(std::string text,
                                                                                     ToneRequest request) {
  auto http = chat_request(normalize_endpoint_url(url_) + std::string(kChatPath),
                           chat_body(model_, default_tone_instruction(request), text, false));
  // Without a key bearer_token stays unset. The request then carries no credential, and the rule
  // against sending one in clear does not stop it.
  if (api_key_) http.bearer_token = *api_key_;
  auto sending =
      send_provider_request(client_, blocking_, std::move(http), kChatCompletionsTarget, "tone custom endpoint");
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(response.error().display());
  auto content = first_content(*response);
  if (!content) co_return std::unexpected(BackendError::backend("malformed response").display());
  if (!*content || (*content)->empty()) co_return text;
  co_return std::move(**content);
}

OpenAiTranslate::OpenAiTranslate(std::string model, std::string api_key, std::optional<std::string> base_url,
                                 asio::any_io_executor blocking, std::string openai_base)
    : model_(std::move(model)),
      api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      openai_base_(std::move(openai_base)),
      client_(backends::provider_client()),
      blocking_(std::move(blocking)) {}

asio::awaitable<std::expected<std::string, std::string>> OpenAiTranslate::translate(std::string text,
                                                                                    domain::Language source,
                                                                                    domain::Language target) {
  // The presence of base_url_ alone decides this. The flag then picks the base, allows or
  // withholds the reasoning effort and selects the log label.
  const bool openai_itself = !base_url_.has_value();
  const std::string base = openai_itself ? openai_base_ : normalize_endpoint_url(*base_url_);
  auto http = chat_request(base + std::string(kChatPath),
                           chat_body(model_, translate_instruction(source, target), text, openai_itself));
  http.bearer_token = api_key_;  // even when empty: "Bearer " alone
  auto sending = send_provider_request(client_, blocking_, std::move(http), kChatCompletionsTarget,
                                       openai_itself ? "translate openai" : "translate custom endpoint");
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(response.error().display());
  auto content = first_content(*response);
  if (!content) co_return std::unexpected(BackendError::backend("malformed response").display());
  // An error, where the tone back-ends return their input: handing back the source text would pass
  // it off as a translation.
  if (!*content || (*content)->empty()) co_return std::unexpected(BackendError::backend("empty translation").display());
  co_return std::move(**content);
}

}  // namespace nuvek::workflows
