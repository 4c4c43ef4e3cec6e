// The session's messages and its error texts; no networking here.
#include "domain/provider.hpp"
#include "stt/api_config_internal.hpp"
#include "stt/ws.hpp"

#include "log/log.hpp"
#include "replies/replies.hpp"

#include <nlohmann/json.hpp>

namespace nuvek::stt {

namespace {

using ojson = nlohmann::ordered_json;

// Compact, single-line JSON: -1 turns off indentation and the false leaves non-ASCII characters as
// plain UTF-8. The strict handler makes the library throw on invalid UTF-8 instead of replacing
// bytes, and the catch turns that into an error naming only `what`. Since ojson keeps insertion
// order, fields go out in the order the callers assign them.
std::expected<std::string, std::string> dump(const ojson& value, std::string_view what) {
  try {
    return value.dump(-1, ' ', false, ojson::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    // The reader's own text would quote the offending byte, which may belong to the token.
    return std::unexpected(std::string("serialise ") + std::string(what) + ": a field is not valid UTF-8");
  }
}

std::string wrong_type(const replies::Json& value, std::string_view expected, std::string_view field) {
  return "invalid type: " + replies::type_name(value) + ", expected " + std::string(expected) + " at `" +
         std::string(field) + "`";
}

}  // namespace

// The detail stays empty because text() builds this kind's wording from the code and reason. Only
// kCloseUnauthorized marks the session as rejected; auth_rejected() does so for whatever text it
// is given.
WsError WsError::closed(uint16_t code, std::optional<std::string> reason) {
  WsError e(Kind::Closed, {});
  e.close_code_ = code;
  e.close_reason_ = std::move(reason);
  e.rejects_session_ = code == kCloseUnauthorized;
  return e;
}

WsError WsError::auth_rejected(std::string text) {
  WsError e(Kind::AuthFailed, std::move(text));
  e.rejects_session_ = true;
  return e;
}

std::string WsError::text() const {
  switch (kind_) {
    case Kind::Connect: return "ws connect: " + detail_;
    case Kind::Send: return "ws send: " + detail_;
    case Kind::Recv: return "ws recv: " + detail_;
    case Kind::Closed:
      // An absent reason and an empty one read differently: code 1000 without a reason gives
      // "code=1000 reason=None", while an empty string is still wrapped in Some(...).
      return "ws closed unexpectedly: code=" + std::to_string(close_code_) +
             " reason=" + (close_reason_ ? "Some(" + log::debug_quoted(*close_reason_) + ")" : std::string("None"));
    case Kind::InvalidJson: return "ws invalid JSON: " + detail_;
    case Kind::Server: return "server error: " + detail_;
    case Kind::AuthFailed: return "auth failed: " + detail_;
  }
  // Reached only if kind_ holds a value with no case above. With no default label, a compiler can
  // warn when a new kind lacks its text.
  return detail_;
}

std::string default_ws_endpoint() { return ws_endpoint_for(kApiBaseUrl); }
std::string_view desktop_platform() { return kDesktopPlatform; }
std::string_view client_app_version() { return kClientAppVersion; }

std::string ws_endpoint_for(std::string_view base_url) {
  std::string_view rest = base_url;
  std::string scheme = "wss://";
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
    scheme = "ws://";
  }
  // Only the host (and port) of the base address counts.
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  return scheme + std::string(rest) + "/v1/ws";
}

AuthMessage AuthMessage::for_token(std::string token) {
  return AuthMessage{std::move(token), std::string(kDesktopPlatform), std::string(kClientAppVersion)};
}

std::expected<std::string, std::string> AuthMessage::to_json() const {
  ojson j;
  j["type"] = "auth";
  j["token"] = token;
  j["platform"] = platform;
  j["app_version"] = app_version;
  return dump(j, "auth message");
}

std::expected<std::string, std::string> TranscribeMessage::to_json() const {
  ojson j;
  j["type"] = "transcribe";
  j["audio_format"] = "wav";
  j["main_language"] = main_language;
  j["languages"] = languages;
  j["tone"] = "none";
  j["target_language"] = "en";
  // Assigned explicitly so that it is sent as []; a default-constructed value would be sent as
  // null.
  j["dictionary"] = ojson::array();
  // An unset provider or model is left out entirely, not sent as null.
  if (provider) j["provider"] = *provider;
  if (model) j["model"] = *model;
  return dump(j, "transcribe message");
}

// Checks run from the outside in: valid JSON, an object, a string `type`, then the fields of that
// type. The first failure is returned, and fields not looked up here are ignored.
std::expected<ServerMessage, std::string> ServerMessage::parse(std::string_view text) {
  // Each message is read strictly like every reply of the service (a key named twice is refused), in the
  // recogniser's own words for a text that is not JSON.
  auto read = replies::read_json(text);
  if (!read) {
    const replies::ParseFault& fault = read.error();
    if (fault.kind == replies::ParseFault::Kind::RepeatedKey) return std::unexpected(fault.message);
    // Without a byte: well-formed text the reader still refuses, a number beyond every numeric type.
    if (!fault.byte) return std::unexpected(std::string("not valid JSON: number out of range"));
    return std::unexpected("not valid JSON at byte " + std::to_string(*fault.byte));
  }
  const replies::Json& j = *read;
  if (!j.is_object()) return std::unexpected("invalid type: " + replies::type_name(j) + ", expected an object");
  auto type = j.find("type");
  if (type == j.end()) return std::unexpected("missing field `type`");
  if (!type->is_string()) return std::unexpected(wrong_type(*type, "a string", "type"));
  // This refers into the parsed value held by `read`, so it is valid only while that lives. The
  // string check above must come first, as get_ref throws on another type.
  const auto& kind = type->get_ref<const std::string&>();

  ServerMessage m;
  if (kind == "auth_ok") {
    m.kind = Kind::AuthOk;
    // An absent flag keeps the default of ServerMessage, but a null one is refused as a wrong
    // type.
    if (auto f = j.find("streaming_upload_enabled"); f != j.end()) {
      if (!f->is_boolean()) return std::unexpected(wrong_type(*f, "a boolean", "streaming_upload_enabled"));
      m.streaming_upload_enabled = f->get<bool>();
    }
  } else if (kind == "result") {
    m.kind = Kind::Transcription;
    if (auto f = j.find("text"); f != j.end()) {
      if (!f->is_string()) return std::unexpected(wrong_type(*f, "a string", "text"));
      m.text = f->get<std::string>();
    }
    // Here null counts as absent, unlike `text` above, where null is an error.
    if (auto f = j.find("raw_text"); f != j.end() && !f->is_null()) {
      if (!f->is_string()) return std::unexpected(wrong_type(*f, "a string or null", "raw_text"));
      m.raw_text = f->get<std::string>();
    }
  } else if (kind == "error") {
    m.kind = Kind::Error;
    // The one field besides `type` that must be present: an error without its message is refused.
    auto f = j.find("message");
    if (f == j.end()) return std::unexpected("missing field `message`");
    if (!f->is_string()) return std::unexpected(wrong_type(*f, "a string", "message"));
    m.message = f->get<std::string>();
  } else {
    // An unfamiliar type is not a failure: the caller gets a message of kind Unknown, with its
    // other fields unchecked.
    m.kind = Kind::Unknown;
  }
  return m;
}

}  // namespace nuvek::stt
