// The program's scheme: every request of a web view for "nuvek://localhost/…" is answered from the embedded
// table through the same resolver and policy builder as every other shell, so a page gets fresh nonces and its
// policy in the response header.
#include "platform/linux/gtk/desktop_shell_internal.hpp"

#include "log/log.hpp"

namespace nuvek::platform::desktop {
namespace {

struct SchemeState {
  const AssetTable* assets;
  const std::string* policy;
  AssetServer server;
};

void scheme_refuse(WebKitURISchemeRequest* request, const std::string& why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void scheme_serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* state = static_cast<const SchemeState*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_own_address(uri)) return scheme_refuse(request, "not an address of the program's origin");
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!state->server) return scheme_refuse(request, "this shell serves no files");
  auto served = state->server(*state->assets, *state->policy, path ? path : "/");
  if (!served) {
    log::warn(kDesktopTarget, "serving {} failed: {}", path ? path : "/", served.error());
    return scheme_refuse(request, served.error());
  }
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(served->media_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // A page's nonces are fresh on every load: nothing is served from a cache.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (served->content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_scheme(WebKitWebContext* context, const AppConfig& config, AssetServer server) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string scheme(kDesktopScheme);
  // Secure, so that the pages are a secure context; CORS-enabled, so that module scripts (crossorigin) load.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The configuration lives as long as the application, and the context no longer than that.
  auto* state = new SchemeState{&config.assets, &config.content_security_policy, std::move(server)};
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), scheme_serve, state,
                                         [](gpointer p) { delete static_cast<SchemeState*>(p); });
}

}  // namespace nuvek::platform::desktop
