// The workflow editor's model catalogue, built from its parts (private to the area and its tests).
#pragma once

#include "local/local.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvek::local {

namespace fs = std::filesystem;

enum class CatalogRole { Stt, Tone, Translate };

struct CatalogContext {
  // Among OpenAI, Anthropic, Google, Deepgram and ElevenLabs, those with a stored key.
  std::vector<domain::ProviderId> keyed_providers;
  // (endpoint address, model id), oldest endpoint first.
  std::vector<std::pair<std::string, std::string>> custom_endpoints;
  bool local_ready = false;
};

// The built-in rows of the role, then (tone and translate only) one entry per custom endpoint.
std::vector<ModelCatalogEntry> default_model_catalog(CatalogRole role, const CatalogContext& context);
// "local", "server" (routed through the service), or "byok".
std::string_view catalog_source(const domain::ProviderId& provider);

}  // namespace nuvek::local
