// Custom endpoints: OpenAI-compatible servers the user adds by their base address, each with the model to ask
// for, an optional label and an optional key. The address rules, the front-end's record, the bodies of the list,
// save and delete commands, the discovery of the models an endpoint offers, and the pairs the model catalogue
// lists. An endpoint's key is the key store's entry for CustomOpenAICompat with the normalised address.
#pragma once

#include "db/db.hpp"
#include "workflows/keys.hpp"
#include "workflows/repos.hpp"
#include "workflows/store.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvek::workflows {

namespace asio = boost::asio;

inline constexpr std::string_view kCustomEndpointsChangedEvent = "custom_endpoints_changed";
inline constexpr std::string_view kEndpointUrlRefused = "URL must be https:// with a non-empty host";
inline constexpr std::string_view kDiscoveryFailed = "Could not list models from endpoint";
// The whole discovery request, from connecting until the body has been read.
inline constexpr std::chrono::milliseconds kDiscoveryTimeout{5000};

// The text with Unicode white space trimmed from both ends, when it parses as an absolute URL (WHATWG rules)
// whose scheme is https and whose host is not empty; none otherwise. Refused as well: a user name or password
// ("https://u:p@h" would send the key to a host other than the one it seems to name) and any control character
// (the text is used as typed: as a request address and as the key store's account).
std::optional<std::string> parse_endpoint_url(std::string_view text);

// An endpoint as the front-end sees it: {"url", "model_id", "label"} in this order, label null when none.
struct CustomEndpointDto {
  std::string url;
  std::string model_id;
  std::optional<std::string> label;
  bool operator==(const CustomEndpointDto&) const = default;
};
inline auto declaration(boundary::Tag<CustomEndpointDto>) {
  return boundary::record("CustomEndpointDto", "nuvek_core::ipc::custom_endpoints",
                          boundary::fields(boundary::field(&CustomEndpointDto::url, "url"),
                                           boundary::field(&CustomEndpointDto::model_id, "model_id"),
                                           boundary::field(&CustomEndpointDto::label, "label")));
}
nlohmann::ordered_json to_json(const CustomEndpointDto& dto);

// (url, model_id) of every row, in the rows' order.
std::vector<std::pair<std::string, std::string>> custom_endpoints_for_catalog(
    const std::vector<CustomEndpointRow>& rows);

// The text "id" of every element of the reply's "data" array, in order, duplicates kept; none when the body is
// not JSON, names a key twice, has no "data" array, or yields no id.
std::optional<std::vector<std::string>> parse_discovered_models(std::string_view body);

// ---- The commands' bodies ------------------------------------------------------------------------------------

// Every endpoint, oldest first. A database failure gives the empty list and the warning
// "custom_endpoints_list: database read failed: {}".
std::vector<CustomEndpointDto> custom_endpoints_list(const db::Db& db);

struct CustomEndpointSave {
  std::string url;
  std::string model_id;                // stored as received
  std::optional<std::string> label;    // stored as received
  std::optional<std::string> api_key;  // trimmed; null or blank leaves a stored key alone
};

// Checks the address, writes the row under the normalised address (created_at of a first save only), stores the
// key when one is given and emits "custom_endpoints_changed". Replies the normalised address. When the key cannot
// be stored the row is put back as it was before this save and "keyring: {}" is replied, with no event.
std::expected<std::string, std::string> custom_endpoints_save(const db::Db& db, const KeychainStore& keys,
                                                              const EventPort& events, const CustomEndpointSave& save);

// Removes the endpoint's key (under the normalised address, and under the address as typed when that differs),
// then its row, and emits "custom_endpoints_changed". A key that cannot be removed replies "keyring: {}" and
// leaves the row in place, so that the endpoint and its secret never part. An unknown address succeeds.
std::expected<void, std::string> custom_endpoints_delete(const db::Db& db, const KeychainStore& keys,
                                                         const EventPort& events, std::string_view url);

// How a discovery reaches the endpoint: a client of its own, built for the call.
struct EndpointDiscovery {
  asio::any_io_executor blocking;      // where the request runs
  std::optional<std::string> ca_file;  // the run's extra certificate authority (PEM file)
  std::chrono::milliseconds timeout = kDiscoveryTimeout;
};

// One GET of {normalised}/v1/models, with "authorization: Bearer {key}" only when a key is given and not blank
// (trimmed; a key holding a control character is never sent). Redirects are not followed. Fails with the address
// error, or with "Could not list models from endpoint" for everything after the address check.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> custom_endpoints_discover(
    std::string url, std::optional<std::string> api_key, EndpointDiscovery how);

}  // namespace nuvek::workflows
