// A band-limited windowed-sinc resampler with fixed settings: 256 taps, 256 filter phases per input sample
// interval with linear interpolation between neighbouring phases, a squared Blackman-Harris window over the
// whole oversampled filter, and a cutoff at 0.95 of the lower rate's Nyquist frequency.
#include "audio/resample.hpp"

#include <algorithm>
#include <cmath>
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
      double bh = 0.35875 - 0.48829 * std::cos(2 * pi * t) + 0.14128 * std::cos(4 * pi * t) -
                  0.01168 * std::cos(6 * pi * t);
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

std::expected<std::vector<int16_t>, std::string> resample_to_16k_mono(std::span<const float> samples,
                                                                      uint32_t sample_rate, uint16_t channels) {
  if (sample_rate == 0) return std::unexpected(std::string("resampler: sample rate must be at least 1"));
  if (channels == 0) return std::unexpected(std::string("resampler: channel count must be at least 1"));

  // The mono signal sits after kTaps zeros, so that the filter's run-in reads silence without bounds checks.
  const size_t frames = (samples.size() + channels - 1) / channels;
  std::vector<float> padded(kTaps + frames + kTaps, 0.0f);
  float* mono = padded.data() + kTaps;
  if (channels == 1) {
    std::copy(samples.begin(), samples.end(), mono);
  } else {
    // A short last frame is still divided by the full channel count.
    for (size_t i = 0; i < frames; ++i) {
      float sum = 0.0f;
      size_t end = std::min(samples.size(), (i + 1) * channels);
      for (size_t j = i * channels; j < end; ++j) sum += samples[j];
      mono[i] = sum / static_cast<float>(channels);
    }
  }

  const double ratio = static_cast<double>(kOutputRate) / sample_rate;
  const FilterBank bank(static_cast<double>(kCutoff) * std::min(1.0, ratio));
  const double step = static_cast<double>(sample_rate) / kOutputRate;

  // One fixed-length pass: the position starts half a filter before the first sample and stops this far
  // before the end; nothing is flushed afterwards.
  const auto ceil_step = static_cast<int64_t>((sample_rate + kOutputRate - 1) / kOutputRate);
  const double limit = static_cast<double>(static_cast<int64_t>(frames) - (kTaps + 1 + ceil_step));
  std::vector<int16_t> out;
  if (limit > -kTaps / 2) out.reserve(static_cast<size_t>((limit + kTaps / 2) / step) + 2);
  double pos = -kTaps / 2;
  while (pos < limit) {
    pos += step;
    const double center = pos + kTaps / 2;
    const double idx = std::floor(center);
    const double phase = (center - idx) * kPhases;
    int f = static_cast<int>(phase);
    if (f >= kPhases) f = kPhases - 1;
    const float alpha = static_cast<float>(phase - f);
    const float* x = mono + static_cast<int64_t>(idx) - (kTaps / 2 - 1);
    float value = dot(x, bank.row(f));
    if (alpha != 0.0f) value += alpha * (dot(x, bank.row(f + 1)) - value);
    out.push_back(to_i16(value));
  }
  return out;
}

}  // namespace nuvek::audio
