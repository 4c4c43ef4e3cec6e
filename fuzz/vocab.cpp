// A downloaded model's "vocab.json", read as the engine reads it, then used to spell a token list.
#include "fuzz_support.hpp"
#include "sorvel/vocab.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto vocab = sorvel::parse_vocab(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!vocab) return 0;
  std::vector<sorvel::TokenRecord> tokens;
  for (uint32_t id : {0u, 1u, 2u, 3u, 100u, 1024u, 8191u, 8192u, 8193u, 0xFFFFFFFFu})
    tokens.push_back(sorvel::TokenRecord{id, static_cast<int32_t>(tokens.size()), 1, 0.5F});
  (void)sorvel::tokens_to_text(tokens, *vocab);
  (void)sorvel::drop_bracketed_words(sorvel::tokens_to_words(tokens, *vocab));
  return 0;
}
