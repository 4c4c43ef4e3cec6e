#pragma once
// The sentence-piece vocabulary (vocab.json) and the conversions of a finished token list to text and words.

#include "sorvel/config.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

/// U+2581, the word-start marker of token texts, as UTF-8.
inline constexpr std::string_view kWordMarker = "\xE2\x96\x81";
inline constexpr std::string_view kUnknownToken = "<unk>";

/// One decoded token.
struct TokenRecord {
  std::uint32_t token = 0;
  std::int32_t frame = 0;     // global 80 ms frame index, may be negative in the first window's lead-in
  std::int32_t duration = 0;  // frames
  float prob = 0.0F;          // [0, 1]

  friend bool operator==(const TokenRecord&, const TokenRecord&) = default;
};

/// One timed piece: one per token, not one per spoken word.
struct Word {
  std::string text;  // U+2581 replaced by a space, not trimmed
  double start = 0.0;
  double end = 0.0;
  std::uint32_t token = 0;
  float confidence = 0.0F;
};

/// 8192 entries indexed by token id; an entry may be absent. Read-only once built.
class Vocabulary {
 public:
  /// `entries` must hold exactly 8192 values (anything else is padded or cut to 8192).
  explicit Vocabulary(std::vector<std::optional<std::string>> entries);

  /// The text of an id, or nullptr for an id of 8192 or more and for an absent entry.
  const std::string* text(std::uint32_t id) const;

 private:
  std::vector<std::optional<std::string>> entries_;
};

std::expected<Vocabulary, TranscribeError> parse_vocab(std::string_view json);
/// Reads "vocab.json" in the model folder.
std::expected<Vocabulary, TranscribeError> load_vocab(const std::filesystem::path& folder);

/// Removes tab, space, U+00A0, U+1680, U+2000..U+200B, U+202F, U+205F and U+3000 from both ends (not line breaks).
std::string_view trim_spaces(std::string_view text);
/// Removes every Unicode White_Space character and U+200B from both ends.
std::string_view trim_text(std::string_view text);

std::string tokens_to_text(std::span<const TokenRecord> tokens, const Vocabulary& vocab);
std::string strip_unk_markers(std::string_view text);
std::vector<Word> tokens_to_words(std::span<const TokenRecord> tokens, const Vocabulary& vocab);
std::vector<Word> drop_bracketed_words(std::vector<Word> words);

}  // namespace sorvel
