#include "platform/linux/secret_service_credentials.hpp"
#include "platform/headless/memory_credentials.hpp"
#include "strings/utf8.hpp"

#include "log/log.hpp"
#include "runtime/guard.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace nuvek::platform {
namespace {

// Matches on the two attributes only, not on the schema name, so that entries written by other tools
// (secret-tool, an earlier build) are found, replaced and removed too.
const SecretSchema kSchema = {"app.nuvek.Credential",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// The credential store's limits on the target system, kept here so both systems accept the same entries.
constexpr std::size_t kMaxAccountBytes = 513;
constexpr std::size_t kMaxTargetBytes = 32767;
constexpr std::size_t kMaxSecretUtf16Bytes = 2560;

std::string too_long(std::string_view attribute, std::size_t limit) {
  return fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit);
}

std::string invalid(std::string_view attribute, std::string_view why) {
  return fmt::format("Attribute {} is invalid: {}", attribute, why);
}

// The entry's names go to C APIs as NUL-terminated strings: an embedded NUL would silently name another entry.
std::expected<void, std::string> check_names(std::string_view service, std::string_view account) {
  if (account.size() > kMaxAccountBytes) return std::unexpected(too_long("user", kMaxAccountBytes));
  if (account.size() + 1 + service.size() > kMaxTargetBytes)
    return std::unexpected(too_long("target", kMaxTargetBytes));
  if (account.find('\0') != std::string_view::npos) return std::unexpected(invalid("user", "contains a NUL character"));
  if (service.find('\0') != std::string_view::npos)
    return std::unexpected(invalid("target", "contains a NUL character"));
  if (!strings::utf16_units(account)) return std::unexpected(invalid("user", "not UTF-8 text"));
  if (!strings::utf16_units(service)) return std::unexpected(invalid("target", "not UTF-8 text"));
  return {};
}

bool is_unreachable(const GError* error) {
  if (error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR) return true;
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT: return true;
    default: return false;
  }
}

// Takes ownership of the error.
std::string describe(GError* error) {
  std::string text =
      is_unreachable(error) ? "Couldn't access platform secure storage: " : "Platform secure storage failure: ";
  text += error->message ? error->message : "unknown error";
  g_error_free(error);
  return text;
}

// Deletes every item for (service, account) but the one at `keep` (an object path), through `proxy`.
std::expected<void, std::string> remove_all_but(SecretService* proxy, const std::string& service,
                                                const std::string& account, const std::string& keep) {
  GHashTable* attributes =
      secret_attributes_build(&kSchema, "service", service.c_str(), "account", account.c_str(), nullptr);
  GError* error = nullptr;
  GList* items = secret_service_search_sync(proxy, &kSchema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error) return std::unexpected(describe(error));
  std::expected<void, std::string> result;
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (keep == g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))) continue;
    if (!secret_item_delete_sync(item, nullptr, &error) && error) {
      if (result)
        result = std::unexpected(describe(error));
      else
        g_error_free(error);
      error = nullptr;
    }
  }
  g_list_free_full(items, g_object_unref);
  return result;
}

}  // namespace

SecretServiceCredentialStore::SecretServiceCredentialStore(std::string collection_alias)
    : collection_alias_(std::move(collection_alias)) {}

std::expected<std::optional<std::string>, std::string> SecretServiceCredentialStore::get(
    std::string_view service, std::string_view account) const {
  runtime::expect_blocking_allowed("SecretServiceCredentialStore::get");
  if (auto ok = check_names(service, account); !ok) return std::unexpected(ok.error());
  std::string svc(service), acc(account);
  GError* error = nullptr;
  // The binary form: the text form reads a secret that is not UTF-8 as no secret at all.
  SecretValue* secret = secret_password_lookup_binary_sync(&kSchema, nullptr, &error, "service", svc.c_str(), "account",
                                                           acc.c_str(), nullptr);
  if (error) return std::unexpected(describe(error));
  if (!secret) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(secret, &length);
  std::string value(bytes, length);
  secret_value_unref(secret);  // libsecret wipes its copy
  if (!strings::utf16_units(value)) {
    std::fill(value.begin(), value.end(), '\0');
    return std::unexpected(std::string("Data is not UTF-8 encoded"));
  }
  return std::optional<std::string>(std::move(value));
}

std::expected<void, std::string> SecretServiceCredentialStore::set(std::string_view service, std::string_view account,
                                                                   std::string_view secret) {
  runtime::expect_blocking_allowed("SecretServiceCredentialStore::set");
  if (auto ok = check_names(service, account); !ok) return std::unexpected(ok.error());
  auto units = strings::utf16_units(secret);
  if (!units) return std::unexpected(invalid("password", "not UTF-8 text"));
  if (*units * 2 > kMaxSecretUtf16Bytes)
    return std::unexpected(too_long("password encoded as UTF-16", kMaxSecretUtf16Bytes));
  if (secret.find('\0') != std::string_view::npos)
    return std::unexpected(invalid("password", "contains a NUL character"));
  std::string svc(service), acc(account);
  std::string label = acc + "." + svc;
  GError* error = nullptr;
  SecretService* service_proxy = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (error) return std::unexpected(describe(error));
  SecretCollection* collection = secret_collection_for_alias_sync(service_proxy, collection_alias_.c_str(),
                                                                  SECRET_COLLECTION_NONE, nullptr, &error);
  if (error) {
    g_object_unref(service_proxy);
    return std::unexpected(describe(error));
  }
  if (!collection) {
    g_object_unref(service_proxy);
    return std::unexpected(
        fmt::format("Platform secure storage failure: no collection is named '{}'", collection_alias_));
  }
  GHashTable* attributes = secret_attributes_build(&kSchema, "service", svc.c_str(), "account", acc.c_str(), nullptr);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  // The new value is written first: when the write fails, whatever was stored stays.
  SecretItem* item = secret_item_create_sync(collection, &kSchema, attributes, label.c_str(), value,
                                             SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
  secret_value_unref(value);  // libsecret wipes its copy
  g_hash_table_unref(attributes);
  g_object_unref(collection);
  if (error || !item) {
    if (item) g_object_unref(item);
    g_object_unref(service_proxy);
    if (!error) return std::unexpected(std::string("Platform secure storage failure: the item was not created"));
    return std::unexpected(describe(error));
  }
  // The service replaces an item only when every attribute matches, the schema name included. An entry left by
  // another tool would survive beside ours and could be the one read back, so every other match goes now.
  std::string ours = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
  g_object_unref(item);
  auto removed = remove_all_but(service_proxy, svc, acc, ours);
  g_object_unref(service_proxy);
  return removed;
}

std::expected<void, std::string> SecretServiceCredentialStore::remove(std::string_view service,
                                                                      std::string_view account) {
  runtime::expect_blocking_allowed("SecretServiceCredentialStore::remove");
  if (auto ok = check_names(service, account); !ok) return std::unexpected(ok.error());
  std::string svc(service), acc(account);
  GError* error = nullptr;
  // False without an error means nothing matched, which is success here.
  secret_password_clear_sync(&kSchema, nullptr, &error, "service", svc.c_str(), "account", acc.c_str(), nullptr);
  if (error) return std::unexpected(describe(error));
  return {};
}

std::expected<void, std::string> SecretServiceCredentialStore::probe() {
  runtime::expect_blocking_allowed("SecretServiceCredentialStore::probe");
  GError* error = nullptr;
  gchar* found =
      secret_password_lookup_sync(&kSchema, nullptr, &error, "service", "app.nuvek.probe", "account", "probe", nullptr);
  if (found) secret_password_free(found);
  if (error) return std::unexpected(describe(error));
  return {};
}

std::shared_ptr<CredentialStore> make_system_credential_store() {
  if (auto ok = SecretServiceCredentialStore::probe(); !ok) {
    log::warn("nuvek_core::platform::credentials",
              "credential store unavailable, secrets are kept for this run only: {}", ok.error());
    return std::make_shared<MemoryCredentialStore>();
  }
  return std::make_shared<SecretServiceCredentialStore>();
}

}  // namespace nuvek::platform
