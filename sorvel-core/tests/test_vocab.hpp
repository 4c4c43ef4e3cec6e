#pragma once
// A small vocabulary for the merge and seam tables: case variants, punctuation, word starts and pieces.

#include "sorvel/vocab.hpp"

#include <string>
#include <string_view>

namespace sorvel::testvocab {

inline constexpr std::uint32_t Unk = 0;
inline constexpr std::uint32_t WordCap = 1;    // "▁Word"
inline constexpr std::uint32_t WordLow = 2;    // "▁word"
inline constexpr std::uint32_t WordUpper = 3;  // "▁WORD"
inline constexpr std::uint32_t Comma = 4;      // ","
inline constexpr std::uint32_t Stop = 5;       // "."
inline constexpr std::uint32_t Dash = 6;       // "▁-"
inline constexpr std::uint32_t Marker = 7;     // "▁" alone
inline constexpr std::uint32_t NoText = 8;     // absent entry
inline constexpr std::uint32_t Empty = 9;      // ""
/// Word starts "▁t{i}" for 100 <= i < 200, pieces "x{i}" for 200 <= i < 300.
inline constexpr std::uint32_t kWord = 100;
inline constexpr std::uint32_t kPiece = 200;

/// prefix followed by the number (built by appending: g++ 12 warns falsely on literal + string at -O3)
inline std::string numbered(std::string_view prefix, std::uint32_t i) {
  std::string s(prefix);
  s += std::to_string(i);
  return s;
}

inline const Vocabulary& vocab() {
  static const Vocabulary v = [] {
    std::vector<std::optional<std::string>> e(kVocabSize);
    e[Unk] = "<unk>";
    e[WordCap] = "\xE2\x96\x81Word";
    e[WordLow] = "\xE2\x96\x81word";
    e[WordUpper] = "\xE2\x96\x81WORD";
    e[Comma] = ",";
    e[Stop] = ".";
    e[Dash] = "\xE2\x96\x81-";
    e[Marker] = "\xE2\x96\x81";
    e[Empty] = "";
    for (std::uint32_t i = kWord; i < kWord + 100; ++i) {
      e[i] = numbered("\xE2\x96\x81t", i);
    }
    for (std::uint32_t i = kPiece; i < kPiece + 100; ++i) {
      e[i] = numbered("x", i);
    }
    return Vocabulary(std::move(e));
  }();
  return v;
}

/// The synthetic model's vocabulary: id 0 "<unk>", even ids "▁w{i}", odd ids "p{i}".
inline Vocabulary scripted_vocab() {
  std::vector<std::optional<std::string>> e(kVocabSize);
  for (std::uint32_t i = 0; i < kVocabSize; ++i) {
    e[i] = i == 0 ? std::string("<unk>") : numbered(i % 2 == 0 ? "\xE2\x96\x81w" : "p", i);
  }
  return Vocabulary(std::move(e));
}

}  // namespace sorvel::testvocab
