// Anthropic's messages API for the tone role.
#include "workflows/backends.hpp"
#include "replies/replies.hpp"
#include "strings/utf8.hpp"
#include "workflows/backends/provider_call_internal.hpp"

#include <nlohmann/json.hpp>

namespace nuvek::workflows {
namespace {

using Json = nlohmann::ordered_json;

// Turns a text and a tone request into one messages call and reads the rewrite back out of the
// reply. The instruction and the text go into a JSON body, the request runs on the blocking
// executor, and the reply is decoded into its text blocks and stop reason before anything is
// returned. A failed send, an undecodable reply and a cut-off answer are checked in that order,
// and each ends the call with an error text. Nothing is stored in the object between calls.
constexpr std::string_view kTarget = "nuvek_core::workflows::backends::anthropic";

// The instruction travels in "system", apart from the text, which is the only user message.
// Members go out in the order they are set here, because the ordered JSON type keeps insertion
// order.
std::string messages_body(std::string_view model, std::string_view instruction, std::string_view text) {
  Json message = Json::object();
  message["content"] = text;
  message["role"] = "user";
  Json body = Json::object();
  // An answer that reaches this limit stops with "max_tokens", which the caller turns into the
  // truncated error.
  body["max_tokens"] = 8192;
  body["messages"] = Json::array({std::move(message)});
  body["model"] = model;
  body["system"] = instruction;
  return backends::wire_text(body);
}

// One entry per content block, in reply order; a block without text keeps an empty entry.
struct MessagesReply {
  std::vector<std::optional<std::string>> texts;
  std::optional<std::string> stop_reason;
};

std::expected<MessagesReply, std::string> decode(const net::HttpResponse& response) {
  // Checked before parsing, so that a body that broke off is reported as a read failure and not as
  // bad JSON.
  if (response.body_error) return std::unexpected("reading the body: " + *response.body_error);
  auto read = replies::read_json(response.body);
  if (!read) {
    if (read.error().kind == replies::ParseFault::Kind::RepeatedKey) return std::unexpected(read.error().message);
    // The JSON library's message quotes the token it stopped at, which may be most of the reply.
    return std::unexpected(strings::bound_peer_text(read.error().library_text));
  }
  const replies::Json& reply = *read;
  if (!reply.is_object()) return std::unexpected("invalid type: " + replies::type_name(reply) + ", expected an object");
  MessagesReply out;
  auto content = reply.find("content");
  if (content == reply.end()) return std::unexpected(std::string("missing field `content`"));
  if (!content->is_array())
    return std::unexpected("invalid type: " + replies::type_name(*content) + ", expected a sequence for `content`");
  for (const auto& block : *content) {
    if (!block.is_object()) return std::unexpected("invalid type: " + replies::type_name(block) + ", expected a block");
    auto text = block.find("text");
    // A block with no text, or a null one, is accepted; only a "text" of another type fails the
    // whole reply.
    if (text == block.end() || text->is_null()) {
      out.texts.emplace_back();
    } else if (text->is_string()) {
      out.texts.emplace_back(text->get<std::string>());
    } else {
      return std::unexpected("invalid type: " + replies::type_name(*text) + ", expected a string for `text`");
    }
  }
  auto stop = reply.find("stop_reason");
  if (stop != reply.end() && !stop->is_null()) {
    if (!stop->is_string())
      return std::unexpected("invalid type: " + replies::type_name(*stop) + ", expected a string for `stop_reason`");
    out.stop_reason = stop->get<std::string>();
  }
  return out;
}

}  // namespace

AnthropicTone::AnthropicTone(std::string model, std::string api_key, std::string base_url,
                             asio::any_io_executor blocking)
    : model_(std::move(model)),
      api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      client_(backends::provider_client()),
      blocking_(std::move(blocking)) {}

// The coroutine reads the members once it is awaited, so this object must outlive the call.
asio::awaitable<std::expected<std::string, std::string>> AnthropicTone::rewrite(std::string text, ToneRequest request) {
  net::HttpRequest http;
  http.url = base_url_ + "/v1/messages";
  // The body takes a copy of the text, which leaves the original for the fallback at the end.
  http.body = messages_body(model_, default_tone_instruction(request), text);
  http.secret_headers.emplace_back("x-api-key", api_key_);
  http.headers.emplace_back("anthropic-version", "2023-06-01");
  auto sending = backends::send_provider_request(client_, blocking_, std::move(http), kTarget, "tone anthropic");
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(response.error().display());
  auto reply = decode(*response);
  if (!reply) co_return std::unexpected(BackendError::backend("decode: " + reply.error()).display());
  // A cut-off answer is never passed on as if it were the rewrite.
  if (reply->stop_reason == "max_tokens") co_return std::unexpected(BackendError::truncated().display());
  std::string joined;
  // Blocks are joined by one space and empty ones add none: "Hello", "", "world" gives "Hello
  // world".
  for (const auto& t : reply->texts) {
    if (!t || t->empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += *t;
  }
  // A reply with no text at all counts as success and gives the input back unchanged.
  if (joined.empty()) co_return text;
  co_return joined;
}

}  // namespace nuvek::workflows
