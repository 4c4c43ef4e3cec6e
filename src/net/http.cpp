#include "net/http.hpp"

#include "net/url.hpp"
#include "runtime/guard.hpp"
#include "runtime/runtime.hpp"
#include "strings/ascii.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

namespace nuvek::net {
namespace {

std::once_flag g_init_once;
CURLcode g_init_result = CURLE_OK;

// The body collected in memory, up to kMaxReplyBodyBytes.
struct BodyWriter {
  std::string* body;
  bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* w = static_cast<BodyWriter*>(user);
  size_t len = size * count;
  if (len > kMaxReplyBodyBytes - w->body->size()) {
    w->too_large = true;
    return 0;  // ends the transfer
  }
  w->body->append(data, len);
  return len;
}

// The body of a streamed request, handed over as it arrives.
struct SinkWriter {
  const std::function<bool(const HttpResponse&, std::string_view)>* sink;
  HttpResponse* response;
  CURL* handle;
  bool stopped = false;
};

size_t write_to_sink(char* data, size_t size, size_t count, void* user) {
  auto* w = static_cast<SinkWriter*>(user);
  size_t len = size * count;
  curl_easy_getinfo(w->handle, CURLINFO_RESPONSE_CODE, &w->response->status);
  if (!(*w->sink)(*w->response, std::string_view(data, len))) {
    w->stopped = true;
    return 0;  // ends the transfer
  }
  return len;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* flag = static_cast<std::atomic<bool>*>(user);
  return flag && flag->load() ? 1 : 0;
}

bool is_authorization(const std::string& name) { return strings::ascii_iequals(name, "authorization"); }

// The reply's head as it arrives. A new status line (an interim 1xx reply) starts the head again.
struct HeadReader {
  std::vector<std::pair<std::string, std::string>>* headers;
  bool complete = false;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t read_header(char* data, size_t size, size_t count, void* user) {
  auto* head = static_cast<HeadReader*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    head->headers->clear();
    head->complete = false;
  } else if (trim(line).empty()) {
    head->complete = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    head->headers->emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

std::string escape(CURL* h, const std::string& text) {
  char* e = curl_easy_escape(h, text.data(), static_cast<int>(text.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// Idle handles kept per client: about as many as requests run at once on the blocking pool. A handle beyond
// that is closed when its request ends.
constexpr size_t kIdleHandles = 4;

}  // namespace

// Handles between requests, with the connections they keep open. A handle is reset (every option and pointer of
// its last request forgotten) before it is kept; what a reset keeps is what is worth keeping: live connections,
// the TLS session and name caches.
struct HttpClient::Pool {
  std::mutex mutex;
  std::vector<CURL*> idle;

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* h) {
    curl_easy_reset(h);
    {
      std::lock_guard lock(mutex);
      if (idle.size() < kIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

namespace {

// One request's handle, taken from the pool and given back when the request is over.
struct Easy {
  explicit Easy(HttpClient::Pool& p) : pool(p), h(p.take()) {}
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy() {
    if (h) pool.give_back(h);
    curl_mime_free(mime);
    curl_slist_free_all(headers);
  }
  HttpClient::Pool& pool;
  CURL* h;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (strings::ascii_iequals(n, name)) return v;
  return std::nullopt;
}

std::expected<HttpClient, std::string> HttpClient::create(HttpClientOptions options) {
  std::call_once(g_init_once, [] { g_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_init_result != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(g_init_result)));
  return HttpClient(std::make_shared<const HttpClientOptions>(std::move(options)), std::make_shared<Pool>());
}

std::expected<HttpResponse, std::string> HttpClient::perform(const HttpRequest& request,
                                                             const CancelFlag& cancel) const {
  // The whole exchange waits on the network: never on a runtime worker (`send` runs it on the blocking pool).
  runtime::expect_blocking_allowed("HttpClient::perform");
  Easy easy(*pool_);
  if (!easy.h) return std::unexpected(std::string("could not create a transfer"));
  CURL* h = easy.h;
  const auto& o = *options_;
  HttpResponse response;
  char error[CURL_ERROR_SIZE] = {0};

  bool carries_credential = request.bearer_token.has_value() || !request.secret_headers.empty();
  for (const auto& [name, value] : request.headers) {
    if (is_authorization(name)) carries_credential = true;
    easy.headers = curl_slist_append(easy.headers, (name + ": " + value).c_str());
  }
  for (const auto& [name, value] : request.secret_headers)
    easy.headers = curl_slist_append(easy.headers, (name + ": " + value).c_str());
  if (request.bearer_token)
    easy.headers = curl_slist_append(easy.headers, ("Authorization: Bearer " + *request.bearer_token).c_str());
  // No "Expect: 100-continue" round trip for small bodies.
  easy.headers = curl_slist_append(easy.headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  std::string url = request.url;
  for (const auto& [name, value] : request.query) {
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += escape(h, name) + "=" + escape(h, value);
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, (request.follow_redirects && !carries_credential) ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (o.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.value_or(o.connect_timeout).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.value_or(o.request_timeout).count()));
  if (request.stall_timeout) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout->count()));
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (!o.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  SinkWriter sink_writer{&request.body_sink, &response, h};
  BodyWriter body_writer{&response.body};
  if (request.body_sink) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_to_sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink_writer);
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body_writer);
  }
  HeadReader head{&response.headers};
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &read_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, cancel.get());
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!request.form.empty()) {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    easy.mime = curl_mime_init(h);
    if (!easy.mime) return std::unexpected(std::string("could not create a multipart body"));
    for (const auto& part : request.form) {
      curl_mimepart* p = curl_mime_addpart(easy.mime);
      if (!p || curl_mime_name(p, part.name.c_str()) != CURLE_OK ||
          curl_mime_data(p, part.data.data(), part.data.size()) != CURLE_OK ||
          (part.filename && curl_mime_filename(p, part.filename->c_str()) != CURLE_OK) ||
          (part.content_type && curl_mime_type(p, part.content_type->c_str()) != CURLE_OK))
        return std::unexpected(std::string("could not build the multipart body"));
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, easy.mime);
  } else {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK && cancel && cancel->load()) return std::unexpected(std::string("cancelled"));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (sink_writer.stopped) return std::unexpected(std::string(kBodySinkStopped));
  if (body_writer.too_large) return std::unexpected(std::string(kReplyBodyTooLarge));
  if (rc != CURLE_OK) {
    std::string text = error[0] ? error : curl_easy_strerror(rc);
    if (request.keep_head_on_body_error && head.complete && response.status != 0) {
      response.body_error = std::move(text);
      return response;
    }
    return std::unexpected(std::move(text));
  }
  return response;
}

asio::awaitable<std::expected<HttpResponse, std::string>> HttpClient::send(asio::any_io_executor blocking,
                                                                           HttpRequest request) const {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto transfer = [client = *this, request = std::move(request), cancel] { return client.perform(request, cancel); };
  auto sending = runtime::on_blocking(std::move(blocking), cancel, std::move(transfer));
  co_return co_await std::move(sending);
}

bool bearer_token_may_travel(std::string_view url) { return https_or_loopback_http(url); }

struct LazyHttpClient::State {
  HttpClientOptions options;
  std::string what;
  std::once_flag once;
  std::optional<HttpClient> client;
};

LazyHttpClient::LazyHttpClient(HttpClientOptions options, std::string what) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->what = std::move(what);
}

const HttpClient& LazyHttpClient::get() const {
  std::call_once(state_->once, [st = state_.get()] {
    auto built = HttpClient::create(st->options);
    if (!built) {
      std::fprintf(stderr, "fatal: build %s http client: %s\n", st->what.c_str(), built.error().c_str());
      std::abort();
    }
    st->client.emplace(std::move(*built));
  });
  return *state_->client;
}

const HttpClientOptions& LazyHttpClient::options() const { return state_->options; }

}  // namespace nuvek::net
