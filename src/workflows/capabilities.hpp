// What each provider can do and how it is reached: a fixed table, rebuilt on every call.
#pragma once

#include "domain/provider.hpp"

#include <optional>
#include <set>
#include <string>

namespace nuvek::workflows {

enum class ProviderRole : uint8_t { Stt = 0, Tone = 1, Translate = 2, Realtime = 3 };
enum class ProviderHosting : uint8_t { OnDevice = 0, Service = 1, UserAccount = 2, CustomEndpoint = 3 };

struct ProviderCapabilities {
  std::optional<std::string> min_os_version;
  std::set<ProviderRole> roles;
  std::set<std::string> languages;  // two-letter codes; empty: the provider declares no list
  bool requires_key = false;        // called with the user's own key from the key store
  ProviderHosting hosting = ProviderHosting::Service;
};

// Total over every provider; a custom endpoint's address plays no part.
ProviderCapabilities provider_capabilities(const domain::ProviderId& provider);

}  // namespace nuvek::workflows
