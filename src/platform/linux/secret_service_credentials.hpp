// The credential store of a Linux desktop: the Secret Service (gnome-keyring, KWallet) over D-Bus, through
// libsecret. One item per (service, account) in the default collection, with the attributes "service" and
// "account", so other tools see the entries: `secret-tool lookup service <service> account <account>`.
#pragma once

#include "platform/credentials.hpp"

#include <memory>
#include <string>

namespace nuvek::platform {

// Each call blocks its thread for one round trip to the Secret Service. Safe to use from several threads.
// Values are held to the same limits as on Windows (account 513 bytes, secret 1280 UTF-16 code units), so an
// entry that can be stored here can be stored there too. Error texts never carry the secret.
class SecretServiceCredentialStore final : public CredentialStore {
 public:
  // New entries go to the collection with this alias ("default": the user's login keyring).
  explicit SecretServiceCredentialStore(std::string collection_alias = "default");

  std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                             std::string_view account) const override;
  std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                       std::string_view secret) override;
  std::expected<void, std::string> remove(std::string_view service, std::string_view account) override;

  // Asks the Secret Service once whether it answers; the error text when it does not.
  static std::expected<void, std::string> probe();

 private:
  std::string collection_alias_;
};

// The Secret Service store when one answers; otherwise a memory store, with one warning, so that the user can
// still sign in for this run.
std::shared_ptr<CredentialStore> make_system_credential_store();

}  // namespace nuvek::platform
