#pragma once
// Audio that carries a known token stream through the scripted model (tools/make_test_models.py, and the fake
// parts of fake_model.hpp that read frames the same way): frame t's decision is written into samples 1280 t
// (token + 1, 0 = blank), 1280 t + 1 (duration bin) and 1280 t + 2 (1 - probability).

#include "sorvel/config.hpp"
#include "sorvel/vocab.hpp"

#include <cstdint>
#include <vector>

namespace sorvel::scripted {

inline void put(std::vector<float>& audio, std::size_t frame, float token_plus_one, float bin, float one_minus_prob) {
  audio.at(frame * kFrameSamples) = token_plus_one;
  audio.at(frame * kFrameSamples + 1) = bin;
  audio.at(frame * kFrameSamples + 2) = one_minus_prob;
}

/// Token `token` at `frame` lasting `bin` frames (1..4); the frames it spans read as blanks that advance by one,
/// so a walk entering the word anywhere lands on the next token.
inline void put_token(std::vector<float>& audio, std::size_t frame, std::uint32_t token, std::uint32_t bin,
                      float one_minus_prob) {
  put(audio, frame, static_cast<float>(token + 1), static_cast<float>(bin), one_minus_prob);
  for (std::uint32_t k = 1; k < bin; ++k) {
    put(audio, frame + k, 0.0F, 1.0F, 0.0F);
  }
}

/// Quiet but voiced (RMS about 0.016) in samples no joint output reads: the decoder sees blanks.
inline void put_murmur(std::vector<float>& audio, std::size_t frame) {
  for (std::size_t i = 3; i < 128; ++i) {
    audio.at(frame * kFrameSamples + i) = (i % 2 == 0) ? 0.05F : -0.05F;
  }
}

struct Audio {
  std::vector<float> samples;
  std::vector<TokenRecord> tokens;  // what a correct decode gives back
};

/// `seconds` of "speech": segments of 2 to 6 s of words (a word-start token, even id, then 0 to 2 continuation
/// pieces, odd ids) separated by silent pauses of 0.4 to 1.2 s. With `murmur_every` > 0 every n-th pause is 2 s of
/// voiced murmur in which nothing is said.
inline Audio speech(double seconds, std::uint32_t seed, std::size_t murmur_every = 0) {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ seed;
  auto next = [&](std::uint32_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>((state >> 33) % n);
  };
  Audio a;
  const auto total = static_cast<std::size_t>(seconds * kSampleRate);
  a.samples.assign(total, 0.0F);
  const std::size_t frames = total / kFrameSamples;
  static constexpr float kOneMinusProb[] = {0.0F, 0.25F, 0.5F, 0.125F};
  std::size_t f = 12;
  std::size_t pauses = 0;
  while (true) {
    const std::size_t segment_end = f + 25 + next(51);
    while (f + 6 < segment_end && f + 6 + 25 < frames) {
      const std::uint32_t pieces = next(3);
      for (std::uint32_t p = 0; p <= pieces; ++p) {
        const std::uint32_t id = p == 0 ? 2 + 2 * next(4000) : 1 + 2 * next(4000);
        const std::uint32_t bin = 2 + next(3);
        const float q = kOneMinusProb[next(4)];
        put_token(a.samples, f, id, bin, q);
        a.tokens.push_back({id, static_cast<std::int32_t>(f), static_cast<std::int32_t>(bin), 1.0F - q});
        f += bin;
      }
    }
    ++pauses;
    if (murmur_every > 0 && pauses % murmur_every == 0) {
      for (std::size_t k = 0; k < 25 && f + k < frames; ++k) {
        put_murmur(a.samples, f + k);
      }
      f += 25;
    } else {
      f += 5 + next(11);
    }
    if (f + 6 + 25 + 25 >= frames) {
      break;
    }
  }
  return a;
}

}  // namespace sorvel::scripted
