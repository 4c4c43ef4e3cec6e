// A band-limited windowed-sinc resampler with fixed settings: 256 taps, 256 filter phases per input sample
// interval with linear interpolation between neighbouring phases, a squared Blackman-Harris window over the
// whole oversampled filter, and a cutoff at 0.95 of the lower rate's Nyquist frequency.
#include "audio/resample.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#if defined(__SSE2__) || defined(_M_X64)
#include <immintrin.h>
#define NUVEK_RESAMPLE_SSE 1
#endif

namespace nuvek::audio {

namespace {

constexpr int kTaps = 256;
constexpr int kPhases = 256;
constexpr uint32_t kOutputRate = 16000;
constexpr float kCutoff = 0.95f;

// Row f (0..kPhases) holds the filter for a fractional position of f / kPhases, its taps ordered to match the
// input samples idx - 127 ... idx + 128. Row kPhases is the next sample's phase 0, so that interpolating from
// the last phase needs no special case.
class FilterBank {
 public:
  explicit FilterBank(double cutoff) : rows_(static_cast<size_t>(kPhases + 1) * kTaps) {
    const int total = kTaps * kPhases;
    std::vector<double> y(static_cast<size_t>(total) + 1);
    const double pi = std::numbers::pi;
    for (int n = 0; n <= total; ++n) {
      double u = static_cast<double>(n - total / 2) / kPhases;  // in input samples
      double sinc = u == 0.0 ? cutoff : std::sin(pi * cutoff * u) / (pi * u);
      double t = static_cast<double>(n) / total;
      double bh =
          0.35875 - 0.48829 * std::cos(2 * pi * t) + 0.14128 * std::cos(4 * pi * t) - 0.01168 * std::cos(6 * pi * t);
      y[static_cast<size_t>(n)] = sinc * bh * bh;
    }
    // Unit gain at DC for every phase: each phase's taps then sum to about 1.
    double sum = 0.0;
    for (int n = 0; n < total; ++n) sum += y[static_cast<size_t>(n)];
    const double scale = kPhases / sum;
    for (int f = 0; f <= kPhases; ++f) {
      for (int k = 0; k < kTaps; ++k) {
        rows_[static_cast<size_t>(f) * kTaps + k] =
            static_cast<float>(y[static_cast<size_t>(f + kPhases * (kTaps - 1 - k))] * scale);
      }
    }
  }

  const float* row(int f) const { return rows_.data() + static_cast<size_t>(f) * kTaps; }

 private:
  std::vector<float> rows_;
};

float dot(const float* x, const float* h) {
#ifdef NUVEK_RESAMPLE_SSE
  __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps(), c = _mm_setzero_ps(), d = _mm_setzero_ps();
  for (int k = 0; k < kTaps; k += 16) {
    a = _mm_add_ps(a, _mm_mul_ps(_mm_loadu_ps(x + k), _mm_loadu_ps(h + k)));
    b = _mm_add_ps(b, _mm_mul_ps(_mm_loadu_ps(x + k + 4), _mm_loadu_ps(h + k + 4)));
    c = _mm_add_ps(c, _mm_mul_ps(_mm_loadu_ps(x + k + 8), _mm_loadu_ps(h + k + 8)));
    d = _mm_add_ps(d, _mm_mul_ps(_mm_loadu_ps(x + k + 12), _mm_loadu_ps(h + k + 12)));
  }
  __m128 s = _mm_add_ps(_mm_add_ps(a, b), _mm_add_ps(c, d));
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, s);
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
#else
  float acc[8] = {};
  for (int k = 0; k < kTaps; k += 8) {
    for (int j = 0; j < 8; ++j) acc[j] += x[k + j] * h[k + j];
  }
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
#endif
}

int16_t to_i16(float x) {
  if (!(x >= -1.0f)) x = x > 1.0f ? 1.0f : -1.0f;  // also maps NaN to -1, never to an undefined conversion
  if (x > 1.0f) x = 1.0f;
  return static_cast<int16_t>(x * 32767.0f);  // truncates toward zero
}

}  // namespace

struct StreamingResampler::Impl {
  Impl(uint32_t rate, uint16_t ch)
      : channels(ch),
        bank(static_cast<double>(kCutoff) * std::min(1.0, static_cast<double>(kOutputRate) / rate)),
        step(static_cast<double>(rate) / kOutputRate),
        ceil_step(static_cast<int64_t>((rate + kOutputRate - 1) / kOutputRate)),
        mono(kTaps, 0.0f) {}

  // Every output sample whose position lies below the end limit that `frames` mono samples give. The limit
  // only grows as samples arrive, so the samples produced along the way are exactly the first ones of the
  // single pass over the whole recording, computed with the same arithmetic.
  void produce(std::vector<int16_t>& out) {
    const double limit = static_cast<double>(frames - (kTaps + 1 + ceil_step));
    while (pos < limit) {
      pos += step;
      const double center = pos + kTaps / 2;
      const double idx = std::floor(center);
      const double phase = (center - idx) * kPhases;
      int f = static_cast<int>(phase);
      if (f >= kPhases) f = kPhases - 1;
      const float alpha = static_cast<float>(phase - f);
      const float* x = mono.data() + (static_cast<int64_t>(idx) - (kTaps / 2 - 1) - origin);
      float value = dot(x, bank.row(f));
      if (alpha != 0.0f) value += alpha * (dot(x, bank.row(f + 1)) - value);
      out.push_back(to_i16(value));
    }
    // Samples before the next filter's first tap are never read again; drop them in large steps.
    const int64_t keep_from = static_cast<int64_t>(std::floor(pos + kTaps / 2)) - kTaps;
    if (keep_from - origin > kTrimBlock) {
      mono.erase(mono.begin(), mono.begin() + (keep_from - origin));
      origin = keep_from;
    }
  }

  void add_frame(float sum) {
    mono.push_back(sum / static_cast<float>(channels));
    ++frames;
  }

  static constexpr int64_t kTrimBlock = 1 << 16;

  uint16_t channels;
  FilterBank bank;
  double step;
  int64_t ceil_step;
  // The mono signal from global index `origin` on; it starts with kTaps zeros before the first sample, so that
  // the filter's run-in reads silence without bounds checks.
  std::vector<float> mono;
  int64_t origin = -kTaps;
  int64_t frames = 0;  // whole mono samples so far
  double pos = -kTaps / 2;
  // A frame whose channels have not all arrived yet.
  float partial_sum = 0.0f;
  uint16_t partial_count = 0;
  bool finished = false;
};

std::expected<StreamingResampler, std::string> StreamingResampler::create(uint32_t sample_rate, uint16_t channels) {
  if (sample_rate == 0) return std::unexpected(std::string("resampler: sample rate must be at least 1"));
  if (channels == 0) return std::unexpected(std::string("resampler: channel count must be at least 1"));
  return StreamingResampler(std::make_unique<Impl>(sample_rate, channels));
}

StreamingResampler::StreamingResampler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamingResampler::StreamingResampler(StreamingResampler&&) noexcept = default;
StreamingResampler& StreamingResampler::operator=(StreamingResampler&&) noexcept = default;
StreamingResampler::~StreamingResampler() = default;

void StreamingResampler::push(std::span<const float> samples, std::vector<int16_t>& out) {
  Impl& m = *impl_;
  if (m.finished) return;
  const uint16_t ch = m.channels;
  size_t i = 0;
  if (ch == 1) {
    m.mono.insert(m.mono.end(), samples.begin(), samples.end());
    m.frames += static_cast<int64_t>(samples.size());
    i = samples.size();
  }
  // The channels of a frame are summed in their order, whichever block each one arrived in.
  for (; i < samples.size(); ++i) {
    m.partial_sum += samples[i];
    if (++m.partial_count == ch) {
      m.add_frame(m.partial_sum);
      m.partial_sum = 0.0f;
      m.partial_count = 0;
    }
  }
  m.produce(out);
}

void StreamingResampler::finish(std::vector<int16_t>& out) {
  Impl& m = *impl_;
  if (m.finished) return;
  // A short last frame is still divided by the full channel count.
  if (m.partial_count > 0) m.add_frame(m.partial_sum);
  m.partial_count = 0;
  m.finished = true;
  m.mono.resize(m.mono.size() + kTaps, 0.0f);
  m.produce(out);
}

std::expected<std::vector<int16_t>, std::string> resample_to_16k_mono(std::span<const float> samples,
                                                                      uint32_t sample_rate, uint16_t channels) {
  auto resampler = StreamingResampler::create(sample_rate, channels);
  if (!resampler) return std::unexpected(resampler.error());
  std::vector<int16_t> out;
  // One fixed-length pass: the position starts half a filter before the first sample and stops this far
  // before the end; nothing is flushed afterwards.
  const size_t frames = (samples.size() + channels - 1) / channels;
  const auto ceil_step = static_cast<int64_t>((sample_rate + kOutputRate - 1) / kOutputRate);
  const double limit = static_cast<double>(static_cast<int64_t>(frames) - (kTaps + 1 + ceil_step));
  const double step = static_cast<double>(sample_rate) / kOutputRate;
  if (limit > -kTaps / 2) out.reserve(static_cast<size_t>((limit + kTaps / 2) / step) + 2);
  resampler->push(samples, out);
  resampler->finish(out);
  return out;
}

}  // namespace nuvek::audio
