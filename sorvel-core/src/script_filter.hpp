#pragma once
// The per-token script filter applied to joint predictions when a language is set.

#include "sorvel/language.hpp"
#include "sorvel/vocab.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace sorvel {

enum class Script { Latin, Cyrillic };

Script language_script(EngineLanguage language);

/// Word-start markers are ignored; an empty text matches.
bool token_matches_script(std::string_view text, Script script);

bool is_suppressed_french_token(std::uint32_t id);

struct Repick {
  std::uint32_t token;
  float prob;
};

/// The best top-k candidate written in the script, with its softmax probability over the first n logits.
std::optional<Repick> repick_by_script(std::span<const std::uint32_t> ids, std::span<const float> logits,
                                       const Vocabulary& vocab, Script script);

/// Replaces a low-confidence token written in the wrong script, and for French a suppressed token, by a top-k
/// candidate. `token` and `prob` are updated in place.
void fix_token(std::uint32_t& token, float& prob, std::span<const std::uint32_t> ids, std::span<const float> logits,
               std::optional<EngineLanguage> language, const Vocabulary& vocab, std::uint32_t blank_id,
               float threshold);

void suppress_filtered_token(std::uint32_t& token, float& prob, std::span<const std::uint32_t> ids,
                             std::span<const float> logits, const Vocabulary& vocab, std::uint32_t blank_id);

}  // namespace sorvel
