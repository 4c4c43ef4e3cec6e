/*
 * Keeps an endpoint's database row and its key store entry in step, although no transaction spans
 * the two stores. The normalised address links them, and each command orders its writes so that a
 * failing key step leaves or restores the row. The change event goes out last, once both stores
 * are done. Discovery touches neither store: it checks the address, sends one request and reduces
 * any later failure to a single message.
 */
#include "workflows/custom_endpoints.hpp"

#include "log/log.hpp"
#include "net/http.hpp"
#include "replies/replies.hpp"
#include "strings/white_space.hpp"
#include "workflows/backends.hpp"

#include <algorithm>

namespace nuvek::workflows {
namespace {

constexpr std::string_view kLog = "nuvek_core::workflows::custom_endpoints";
using Json = nlohmann::ordered_json;

std::string custom_endpoints_keyring(const std::string& store_error) { return "keyring: " + store_error; }

domain::ProviderId endpoint_provider(std::string url) { return domain::ProviderId::custom(std::move(url)); }

std::unexpected<std::string> refused_url() { return std::unexpected(std::string(kEndpointUrlRefused)); }
std::unexpected<std::string> discovery_failed() { return std::unexpected(std::string(kDiscoveryFailed)); }

// The row this save would replace, so that a save whose key cannot be stored can be undone.
std::expected<std::optional<CustomEndpointRow>, db::DbError> find_row(const db::Db& db, const std::string& url) {
  auto rows = list_custom_endpoints(db);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The comparison is exact, so the caller must pass the normalised address, the form under which
  // rows are written.
  auto it = std::find_if(rows->begin(), rows->end(), [&](const CustomEndpointRow& r) { return r.url == url; });
  // A missing row is a success with an empty optional, which keeps it apart from a failed read.
  if (it == rows->end()) return std::optional<CustomEndpointRow>();
  return std::optional<CustomEndpointRow>(std::move(*it));
}

// With a previous row the old values are written back; without one the save had created the row,
// so it is deleted. A failure here is only logged, because the caller is already returning the key
// store's error.
void undo_row(const db::Db& db, const std::string& url, const std::optional<CustomEndpointRow>& previous) {
  auto undone = previous ? upsert_custom_endpoint(db, *previous) : delete_custom_endpoint(db, url);
  if (!undone) log::warn(kLog, "custom_endpoints_save: could not undo the row: {}", undone.error().display());
}

bool has_control_character(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Plain char may be signed: without the cast the UTF-8 byte 0xC3 would be -61 and count as a
    // control character.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

}  // namespace

Json to_json(const CustomEndpointDto& dto) { return boundary::write(dto); }

std::vector<std::pair<std::string, std::string>> custom_endpoints_for_catalog(
    const std::vector<CustomEndpointRow>& rows) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.emplace_back(r.url, r.model_id);
  return out;
}

std::optional<std::vector<std::string>> parse_discovered_models(std::string_view body) {
  auto read = replies::read_json(body);
  if (!read || !read->is_object()) return std::nullopt;
  const replies::Json& parsed = *read;
  auto data = parsed.find("data");
  if (data == parsed.end() || !data->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& element : *data) {
    // Unusable elements are skipped and do not fail the whole list:
    // {"data":[{"id":"a"},7,{"id":3}]} gives just "a".
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id != element.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  // A list without a usable id counts as a failure, so a successful discovery has at least one
  // model.
  if (ids.empty()) return std::nullopt;
  return ids;
}

std::vector<CustomEndpointDto> custom_endpoints_list(const db::Db& db) {
  auto rows = list_custom_endpoints(db);
  if (!rows) {
    log::warn(kLog, "custom_endpoints_list: database read failed: {}", rows.error().display());
    return {};
  }
  std::vector<CustomEndpointDto> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(CustomEndpointDto{std::move(r.url), std::move(r.model_id), std::move(r.label)});
  return out;
}

std::expected<std::string, std::string> custom_endpoints_save(const db::Db& db, const KeychainStore& keys,
                                                              const EventPort& events, const CustomEndpointSave& save) {
  if (!parse_endpoint_url(save.url)) return refused_url();
  const std::string url = normalize_endpoint_url(save.url);
  // The view points into save, which outlives its use here. A missing key and a blank one both end
  // up empty and skip the key steps below.
  const std::string_view key = save.api_key ? strings::trim_white_space(*save.api_key) : std::string_view();

  std::optional<CustomEndpointRow> previous;
  // The old row is needed only when a key follows, since storing the key is the one step that can
  // fail after the row has been written.
  if (!key.empty()) {
    auto found = find_row(db, url);
    if (!found) return std::unexpected(found.error().display());
    previous = std::move(*found);
  }
  // The row is written before the key because it can be put back from previous; the old key is
  // never read, so once overwritten it could not be restored.
  if (auto written = upsert_custom_endpoint(db, CustomEndpointRow{url, save.model_id, save.label, unix_seconds_now()});
      !written)
    return std::unexpected(written.error().display());
  if (!key.empty()) {
    if (auto stored = keys.set(endpoint_provider(url), key); !stored) {
      // An endpoint whose key was asked for but not kept would call the server without it: no half-saved endpoint.
      undo_row(db, url, previous);
      return std::unexpected(custom_endpoints_keyring(stored.error()));
    }
  }
  // The payload is null: a listener learns that something changed and has to read the list again.
  events.emit(kCustomEndpointsChangedEvent, Json(nullptr));
  return url;
}

std::expected<void, std::string> custom_endpoints_delete(const db::Db& db, const KeychainStore& keys,
                                                         const EventPort& events, std::string_view url) {
  // The address is not checked here, so text that parse_endpoint_url would refuse is still
  // normalised and looked up.
  const std::string normalized = normalize_endpoint_url(url);
  // The keys go first: a row removed while its key stayed would leave a secret nothing lists or removes. A key
  // stored by the key commands under the address exactly as typed belongs to the same endpoint; it goes before
  // the endpoint's own key, so that a failure on either leaves the endpoint as it was.
  if (url != normalized) {
    if (auto removed = keys.remove(endpoint_provider(std::string(url))); !removed)
      return std::unexpected(custom_endpoints_keyring(removed.error()));
  }
  if (auto removed = keys.remove(endpoint_provider(normalized)); !removed)
    return std::unexpected(custom_endpoints_keyring(removed.error()));
  // If this step fails the keys are already gone, but the row is still listed and the delete can
  // be run again.
  if (auto deleted = delete_custom_endpoint(db, normalized); !deleted)
    return std::unexpected(deleted.error().display());
  events.emit(kCustomEndpointsChangedEvent, Json(nullptr));
  return {};
}

asio::awaitable<std::expected<std::vector<std::string>, std::string>> custom_endpoints_discover(
    std::string url, std::optional<std::string> api_key, EndpointDiscovery how) {
  if (!parse_endpoint_url(url)) co_return refused_url();
  std::optional<std::string> key;
  if (api_key) {
    const std::string_view trimmed = strings::trim_white_space(*api_key);
    // A blank key stays nullopt instead of becoming an empty string, so the request is sent
    // without a token.
    if (!trimmed.empty()) key = std::string(trimmed);
  }
  // A line break in a key would end the header and start another one.
  if (key && has_control_character(*key)) co_return discovery_failed();

  net::HttpClientOptions options;
  options.ca_file = std::move(how.ca_file);
  auto client = net::HttpClient::create(std::move(options));
  if (!client) {
    log::warn(kLog, "custom_endpoints_discover: no HTTP client: {}", client.error());
    co_return discovery_failed();
  }
  net::HttpRequest request;
  request.method = "GET";
  // The path is joined as plain text, which relies on the normalised address not ending in a
  // slash.
  request.url = normalize_endpoint_url(url) + "/v1/models";
  request.bearer_token = std::move(key);
  // A redirect could carry the request and its token to a host the user did not name. A 3xx reply
  // therefore comes back as it is and fails the status check below.
  request.follow_redirects = false;
  request.timeout = how.timeout;
  auto response = co_await client->send(how.blocking, std::move(request));
  if (!response) {
    log::debug(kLog, "custom_endpoints_discover: request failed: {}", response.error());
    co_return discovery_failed();
  }
  if (response->status < 200 || response->status > 299) co_return discovery_failed();
  auto ids = parse_discovered_models(response->body);
  if (!ids) co_return discovery_failed();
  co_return std::move(*ids);
}

}  // namespace nuvek::workflows
