#include "seam.hpp"

#include "plan.hpp"
#include "unicode/chars.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>

namespace sorvel {

namespace {

constexpr double kMinVoicedSeconds = 0.5;
constexpr float kVoicedRms = 0.008F;
constexpr std::size_t kMaxAttempts = 32;
constexpr std::size_t kMaxPasses = 3;
constexpr std::int64_t kAnchorFrames = 6;
constexpr std::int64_t kHalfWindow = static_cast<std::int64_t>(kPlannedWindowSamples / 2);

bool punct_text(const TokenRecord& t, const Vocabulary& vocab) { return is_punct_or_symbol_token(t.token, vocab); }

/// The repair windows of one call, by their start S (on the hop grid, clamped into the recording): the rest of a
/// window follows from S, the sample count and the call's language, so an attempt whose S was decoded before
/// reads the same tokens again instead of running the encoder once more. Windows coincide at the ends of a
/// recording: every start in its last 29.92 s is clamped to the same last full window, a centred start in its
/// first 15 s to 0, and a recording shorter than a window has only the whole of it.
///
/// A window is walked only until the tokens the splice reads are final, and walked on when a later gap reads
/// further. Going on from where the walk stopped costs only the frames not walked yet; starting the walk over
/// would pay for the frames before again. The encoder frames an unfinished walk needs to go on are kept for the
/// most recently read windows only (the ones at the ends recur; a window elsewhere is its own gap's); a window
/// whose frames were let go is encoded again when a later gap reads past where it stopped.
class RepairWindows {
 public:
  RepairWindows(std::span<const float> samples, const WindowDecoder& decoder, std::optional<EngineLanguage> language)
      : samples_(samples), decoder_(decoder), language_(language) {}

  /// The window at `start`, its tokens final before global frame `read_end`.
  std::expected<const std::vector<TokenRecord>*, TranscribeError> walk(std::int64_t start, std::int64_t read_end) {
    Entry& entry = windows_[start];
    entry.last_read = ++reads_;
    if (!entry.walk || (entry.walk->settled_before() < read_end && !entry.walk->can_go_on())) {
      const auto count = static_cast<std::int64_t>(samples_.size());
      const auto window = static_cast<std::int64_t>(kPlannedWindowSamples);
      const std::int64_t end = std::min(count, start + window);
      const WindowInput input{samples_.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)),
                              0, static_cast<std::int32_t>(start / static_cast<std::int64_t>(kFrameSamples)),
                              start + window >= count, false};
      auto walk = decoder_.encode_window(input, language_);
      if (!walk) {
        return std::unexpected(walk.error());
      }
      entry.walk = std::move(*walk);
    }
    if (auto walked = entry.walk->walk_to(read_end); !walked) {
      return std::unexpected(walked.error());
    }
    keep_frames_of_recent_windows();
    return &entry.walk->tokens();
  }

 private:
  struct Entry {
    std::unique_ptr<WindowWalk> walk;
    std::uint64_t last_read = 0;
  };

  static constexpr std::size_t kKeptWalks = 2;

  void keep_frames_of_recent_windows() {
    while (true) {
      std::size_t held = 0;
      Entry* oldest = nullptr;
      for (auto& [start, entry] : windows_) {
        if (entry.walk && entry.walk->can_go_on()) {
          ++held;
          if (oldest == nullptr || entry.last_read < oldest->last_read) {
            oldest = &entry;
          }
        }
      }
      if (held <= kKeptWalks) {
        return;
      }
      oldest->walk->drop_frames();
    }
  }

  std::span<const float> samples_;
  const WindowDecoder& decoder_;
  std::optional<EngineLanguage> language_;
  std::map<std::int64_t, Entry> windows_;
  std::uint64_t reads_ = 0;
};

}  // namespace

std::int32_t seam_min_gap_frames(double seam_gap_s) {
  const double gap = std::isnan(seam_gap_s) ? 0.5 : std::max(seam_gap_s, 0.5);
  const double frames = std::trunc(gap / 0.08);
  std::int32_t n = 0;
  if (std::isnan(frames)) {
    n = 0;
  } else if (frames >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    n = std::numeric_limits<std::int32_t>::max();
  } else {
    n = static_cast<std::int32_t>(frames);
  }
  return std::max<std::int32_t>(2, n);
}

double voiced_seconds(std::span<const float> samples, std::size_t start, std::size_t end) {
  const std::size_t e = std::min(samples.size(), end);
  if (start >= e) {
    return 0.0;
  }
  const std::size_t frames = (e - start) / kFrameSamples;
  std::size_t voiced = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0F;
    const float* p = samples.data() + start + f * kFrameSamples;
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
      sum += p[i] * p[i];
    }
    if (std::sqrt(sum / static_cast<float>(kFrameSamples)) > kVoicedRms) {
      ++voiced;
    }
  }
  return static_cast<double>(voiced) * 0.08;
}

bool tokens_equivalent(std::uint32_t a, std::uint32_t b, const Vocabulary& vocab) {
  if (a == b) {
    return true;
  }
  const std::string* ta = vocab.text(a);
  const std::string* tb = vocab.text(b);
  if (ta == nullptr || tb == nullptr || ta->empty() || tb->empty()) {
    return false;
  }
  return unicode::to_lower(*ta) == unicode::to_lower(*tb);
}

bool is_punct_or_symbol_token(std::uint32_t id, const Vocabulary& vocab) {
  const std::string* t = vocab.text(id);
  return t != nullptr && unicode::all_punct_or_symbol(*t);
}

std::vector<TokenRecord> tokens_in_gap(std::span<const TokenRecord> tokens, std::int32_t k, std::int32_t j) {
  std::vector<TokenRecord> out;
  const std::int64_t upper = static_cast<std::int64_t>(j) - 1;
  for (const TokenRecord& t : tokens) {
    if (t.frame > k && t.frame < upper) {
      out.push_back(t);
    }
  }
  return out;
}

std::vector<TokenRecord> splice_seam_tokens(std::span<const TokenRecord> decoded, std::int32_t k, std::int32_t j,
                                            const TokenRecord& left_anchor, const TokenRecord& right_anchor,
                                            const std::optional<WordStartSet>& set, const Vocabulary& vocab) {
  const std::vector<TokenRecord> f = tokens_in_gap(decoded, k, j);
  std::size_t i = 0;
  if (set) {
    while (i < f.size() && !set->contains(f[i].token)) {
      ++i;
    }
  }
  auto distance = [](std::int32_t x, std::int32_t y) {
    return std::abs(static_cast<std::int64_t>(x) - static_cast<std::int64_t>(y));
  };
  while (i < f.size() && tokens_equivalent(f[i].token, left_anchor.token, vocab) &&
         distance(f[i].frame, left_anchor.frame) <= kAnchorFrames) {
    ++i;
  }
  std::size_t m = f.size();
  while (m > i && tokens_equivalent(f[m - 1].token, right_anchor.token, vocab) &&
         distance(right_anchor.frame, f[m - 1].frame) <= kAnchorFrames) {
    --m;
  }
  if (set) {
    while (i < m && (!set->contains(f[i].token) || is_punct_or_symbol_token(f[i].token, vocab))) {
      ++i;
    }
  }
  return std::vector<TokenRecord>(f.begin() + static_cast<std::ptrdiff_t>(i),
                                  f.begin() + static_cast<std::ptrdiff_t>(m));
}

std::expected<std::vector<TokenRecord>, TranscribeError> repair_seams(
    std::vector<TokenRecord> tokens, std::span<const float> samples, const WindowDecoder& decoder,
    const Vocabulary& vocab, const EngineConfig& config, std::optional<EngineLanguage> language) {
  if (!config.seam_repair || tokens.size() < 2) {
    return tokens;
  }
  const std::int64_t min_gap = seam_min_gap_frames(config.seam_gap_s);
  const std::optional<WordStartSet> set = build_word_start_set(vocab);
  const auto count = static_cast<std::int64_t>(samples.size());
  const auto window = static_cast<std::int64_t>(kPlannedWindowSamples);
  const auto hop = static_cast<std::int64_t>(kFrameSamples);
  std::set<std::int32_t> tried;
  std::size_t attempts = 0;
  RepairWindows windows(samples, decoder, language);

  for (std::size_t pass = 0; pass < kMaxPasses; ++pass) {
    std::vector<TokenRecord> found;
    const std::size_t n = tokens.size();
    for (std::size_t j = 0; j + 1 < n && attempts < kMaxAttempts; ++j) {
      const std::int64_t k = static_cast<std::int64_t>(tokens[j].frame) + std::max(tokens[j].duration, 1);
      const std::int64_t next = tokens[j + 1].frame;
      if (next - k < min_gap) {
        continue;
      }
      // A gap that would start before the recording has no samples of its own to measure.
      if (k < 0 || k > std::numeric_limits<std::int32_t>::max()) {
        continue;
      }
      const auto k32 = static_cast<std::int32_t>(k);
      if (tried.contains(k32)) {
        continue;
      }
      const std::int64_t lo = k * hop;
      const std::int64_t hi = std::min(count, next * hop);
      if (lo >= hi) {
        continue;
      }
      if (voiced_seconds(samples, static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)) < kMinVoicedSeconds) {
        continue;
      }
      tried.insert(k32);
      ++attempts;

      std::size_t left = j;
      while (left > 0 && punct_text(tokens[left], vocab)) {
        --left;
      }
      std::size_t right = j + 1;
      while (right + 1 < n && punct_text(tokens[right], vocab)) {
        ++right;
      }
      // The splice reads the decoded tokens only before frame J - 1.
      const std::int64_t read_end = static_cast<std::int64_t>(tokens[j + 1].frame) - 1;
      for (const std::int64_t c : {lo, (lo + hi) / 2 - kHalfWindow}) {
        std::int64_t s = std::max<std::int64_t>(std::min(count - window, c), 0);
        s = s / hop * hop;
        if (s >= count) {
          continue;
        }
        auto decoded = windows.walk(s, read_end);
        if (!decoded) {
          return std::unexpected(decoded.error());
        }
        auto insert = splice_seam_tokens(**decoded, k32, tokens[j + 1].frame, tokens[left], tokens[right], set, vocab);
        if (!insert.empty()) {
          found.insert(found.end(), insert.begin(), insert.end());
          break;
        }
      }
    }
    if (found.empty()) {
      break;
    }
    tokens.insert(tokens.end(), found.begin(), found.end());
    std::ranges::stable_sort(tokens, {}, &TokenRecord::frame);
  }
  return tokens;
}

}  // namespace sorvel
