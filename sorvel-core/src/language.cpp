/*
 * Maps languages to codes and scripts, and corrects single tokens that do not suit the requested
 * language. The correction looks at the joint's top candidates: a doubtful token in the wrong
 * script is replaced by the best candidate in the right one, and for French a fixed set of token
 * ids is then replaced as well. Both steps change the caller's token and probability in place and
 * leave them alone when no candidate fits.
 */
#include "sorvel/language.hpp"

#include "script_filter.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace sorvel {

namespace {

struct LanguageInfo {
  std::string_view code;
  Script script;
};

// Enum values index this table directly, so its order must be that of EngineLanguage.
constexpr std::array<LanguageInfo, kLanguageCount> kLanguages{{
    {"en", Script::Latin},
    {"uk", Script::Cyrillic},
    {"es", Script::Latin},
    {"fr", Script::Latin},
    {"de", Script::Latin},
    {"it", Script::Latin},
    {"pt", Script::Latin},
    {"pl", Script::Latin},
    {"ru", Script::Cyrillic},
    {"cs", Script::Latin},
    {"sk", Script::Latin},
    {"sl", Script::Latin},
    {"hr", Script::Latin},
    {"bg", Script::Cyrillic},
    {"ro", Script::Latin},
}};

constexpr std::array<std::uint32_t, 44> kSuppressedFrench{
    506,  547,  575,  750,  924,  1050, 1103, 1180, 1491, 1502, 1535, 1647, 1714, 1842, 1868,
    1960, 1974, 1976, 2336, 2530, 2681, 2783, 3109, 3247, 3285, 3357, 3470, 3592, 3629, 4020,
    4223, 4250, 4333, 4384, 4396, 4421, 4611, 4908, 4980, 5726, 5831, 6167, 6843, 7603,
};

/// A constant-time membership table over the vocabulary's ids.
constexpr auto kSuppressedTable = [] {
  std::array<bool, kVocabSize> table{};
  for (std::uint32_t id : kSuppressedFrench) {
    // The table is built at compile time, so an id at or beyond kVocabSize would stop the build.
    table[id] = true;
  }
  return table;
}();

// Digits, spaces and ASCII punctuation count as Latin too. Characters outside these ranges do not,
// such as the curly apostrophe U+2019.
bool latin_char(char32_t c) {
  return (c >= 0x20 && c <= 0x7F) || (c >= 0xA0 && c <= 0xFF) || (c >= 0x100 && c <= 0x24F) ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x1E00 && c <= 0x1EFF);
}

bool cyrillic_char(char32_t c) {
  if (c >= 0x400 && c <= 0x4FF) {
    return true;
  }
  // ASCII passes except for its letters, so "12," fits both scripts while "a" fits only Latin.
  const bool ascii_letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return c >= 0x20 && c <= 0x7F && !ascii_letter;
}

/// Largest logit among the candidates; the earlier position wins on equal logits, a NaN never wins.
template <class IsCandidate>
std::optional<std::size_t> best_candidate(std::span<const std::uint32_t> ids, std::span<const float> logits,
                                          IsCandidate is_candidate) {
  const std::size_t n = std::min(ids.size(), logits.size());
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_candidate(ids[i])) {
      continue;
    }
    // Comparisons with NaN are false, so without the last test a NaN in first place would block
    // later numbers. If all candidates are NaN, the first of them is still returned.
    if (!best || logits[i] > logits[*best] || (std::isnan(logits[*best]) && !std::isnan(logits[i]))) {
      best = i;
    }
  }
  return best;
}

// NaN values are passed over; an empty list, or one of NaNs only, gives minus infinity.
float max_of(std::span<const float> values) {
  float m = -std::numeric_limits<float>::infinity();
  for (float v : values) {
    if (v > m) {
      m = v;
    }
  }
  return m;
}

}  // namespace

// The match is exact and case-sensitive: "en" is found, "EN" and "en-US" are not.
std::optional<EngineLanguage> parse_language_code(std::string_view code) {
  for (std::size_t i = 0; i < kLanguages.size(); ++i) {
    if (kLanguages[i].code == code) {
      return static_cast<EngineLanguage>(i);
    }
  }
  return std::nullopt;
}

std::string_view language_code(EngineLanguage language) { return kLanguages[static_cast<std::size_t>(language)].code; }

Script language_script(EngineLanguage language) { return kLanguages[static_cast<std::size_t>(language)].script; }

// Word markers are skipped, so an empty text or a lone marker matches either script. One foreign
// character is enough to fail.
bool token_matches_script(std::string_view text, Script script) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (text.substr(pos, kWordMarker.size()) == kWordMarker) {
      pos += kWordMarker.size();
      continue;
    }
    const auto d = utf8::decode(text, pos);
    if (!(script == Script::Latin ? latin_char(d.cp) : cyrillic_char(d.cp))) {
      return false;
    }
    pos += d.size;
  }
  return true;
}

bool is_suppressed_french_token(std::uint32_t id) { return id < kVocabSize && kSuppressedTable[id]; }

// Picks the candidate with the largest logit whose text fits the script, or nothing. Ids without a
// text are never picked.
std::optional<Repick> repick_by_script(std::span<const std::uint32_t> ids, std::span<const float> logits,
                                       const Vocabulary& vocab, Script script) {
  const auto best = best_candidate(ids, logits, [&](std::uint32_t id) {
    const std::string* text = vocab.text(id);
    return text != nullptr && token_matches_script(*text, script);
  });
  if (!best) {
    return std::nullopt;
  }
  const std::span<const float> head = logits.first(std::min(ids.size(), logits.size()));
  const float m = max_of(head);
  float prob = 0.0F;
  // Softmax over all the candidates, including those in the wrong script. Subtracting the maximum
  // keeps exp from overflowing. Logits 3, 2, 1 with the second one picked give 0.368 / 1.503,
  // about 0.24. A NaN among them makes s NaN, which leaves the probability at 0.
  if (std::isfinite(m)) {
    float s = 0.0F;
    for (float l : head) {
      s += std::exp(l - m);
    }
    if (s > 0.0F) {
      prob = std::min(1.0F, std::exp(logits[*best] - m) / s);
    }
  }
  return Repick{ids[*best], prob};
}

void fix_token(std::uint32_t& token, float& prob, std::span<const std::uint32_t> ids, std::span<const float> logits,
               std::optional<EngineLanguage> language, const Vocabulary& vocab, std::uint32_t blank_id,
               float threshold) {
  if (!language) {
    return;
  }
  // Only an uncertain token is questioned. At or above the threshold, a token in the wrong script
  // stays.
  if (!ids.empty() && prob < threshold && token != blank_id) {
    const std::string* text = vocab.text(token);
    const Script script = language_script(*language);
    if (text != nullptr && !token_matches_script(*text, script)) {
      if (auto repick = repick_by_script(ids, logits, vocab, script)) {
        token = repick->token;
        prob = std::isfinite(repick->prob) ? std::clamp(repick->prob, 0.0F, 1.0F) : 0.0F;
      }
    }
  }
  // This runs on the result of the step above and ignores the threshold, so a freshly picked token
  // can be replaced again.
  if (*language == EngineLanguage::Fr) {
    suppress_filtered_token(token, prob, ids, logits, vocab, blank_id);
  }
}

void suppress_filtered_token(std::uint32_t& token, float& prob, std::span<const std::uint32_t> ids,
                             std::span<const float> logits, const Vocabulary& vocab, std::uint32_t blank_id) {
  if (token == blank_id || !is_suppressed_french_token(token)) {
    return;
  }
  // The replacement must be neither blank nor in the set itself, or the filter could swap one
  // unwanted token for another.
  const auto best = best_candidate(ids, logits, [&](std::uint32_t id) {
    if (id == blank_id || is_suppressed_french_token(id)) {
      return false;
    }
    const std::string* text = vocab.text(id);
    return text != nullptr && token_matches_script(*text, Script::Latin);
  });
  if (!best) {
    return;
  }
  const float m = max_of(logits);
  float s = 0.0F;
  for (float l : logits) {
    s += std::exp(l - m);
  }
  float p = s > 0.0F ? std::exp(logits[*best] - m) / s : 0.0F;
  // Infinite logits make the ratio NaN; a token's probability must stay a number in [0, 1].
  if (!std::isfinite(p)) {
    p = 0.0F;
  }
  token = ids[*best];
  prob = p;
}

}  // namespace sorvel
