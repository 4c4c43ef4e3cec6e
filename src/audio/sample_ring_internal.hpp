// A lock-free ring of floats for exactly one producer (the capture callback) and one consumer (the reader).
//
// Positions run from 0 to 2 × capacity - 1, so that a full ring (tail - head = capacity) and an empty one
// (head = tail) differ and every slot is usable. Each side keeps a private copy of the other side's position
// and refreshes it only when its copy says full (producer) or empty (consumer), which keeps the shared cache
// lines quiet. Positions are published with release and read with acquire: a slot is read only after it was
// written.
#pragma once

#include <cstdint>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace nuvek::audio::internal {

class SampleRing {
 public:
  class Producer;
  class Consumer;

  // Capture's ring: 30 s of 48 kHz stereo.
  static constexpr size_t kCaptureCapacity = 2'880'000;

  static std::pair<Producer, Consumer> create(size_t capacity);

  explicit SampleRing(size_t capacity) : capacity_(capacity), slots_(std::make_unique<float[]>(capacity)) {}
  size_t capacity() const { return capacity_; }

 private:
  size_t slot(size_t pos) const { return pos < capacity_ ? pos : pos - capacity_; }
  size_t advance(size_t pos) const { return pos + 1 == 2 * capacity_ ? 0 : pos + 1; }
  size_t distance(size_t tail, size_t head) const { return tail >= head ? tail - head : tail + 2 * capacity_ - head; }

  const size_t capacity_;
  std::unique_ptr<float[]> slots_;
  alignas(128) std::atomic<size_t> head_{0};  // next slot to read; written by the consumer only
  alignas(128) std::atomic<size_t> tail_{0};  // next slot to write; written by the producer only
  // Keeps whatever follows off the tail's cache line.
  char pad_[128 - sizeof(std::atomic<size_t>)]{};
};

class SampleRing::Producer {
 public:
  // False when the ring is full; the sample is then not stored.
  bool push(float value) {
    SampleRing& r = *ring_;
    if (r.distance(tail_, head_copy_) == r.capacity_) {
      head_copy_ = r.head_.load(std::memory_order_acquire);
      if (r.distance(tail_, head_copy_) == r.capacity_) return false;
    }
    r.slots_[r.slot(tail_)] = value;
    tail_ = r.advance(tail_);
    r.tail_.store(tail_, std::memory_order_release);
    return true;
  }

 private:
  friend class SampleRing;
  explicit Producer(std::shared_ptr<SampleRing> ring) : ring_(std::move(ring)) {}
  std::shared_ptr<SampleRing> ring_;
  size_t tail_ = 0;
  size_t head_copy_ = 0;
};

class SampleRing::Consumer {
 public:
  std::optional<float> pop() {
    SampleRing& r = *ring_;
    if (head_ == tail_copy_) {
      tail_copy_ = r.tail_.load(std::memory_order_acquire);
      if (head_ == tail_copy_) return std::nullopt;
    }
    float value = r.slots_[r.slot(head_)];
    head_ = r.advance(head_);
    r.head_.store(head_, std::memory_order_release);
    return value;
  }

  // Appends every sample available now; returns how many.
  size_t pop_into(std::vector<float>& out) { return pop_into(out, SIZE_MAX); }

  // Empties the ring but lets `out` grow to `max_size` samples at most; the rest is dropped.
  size_t pop_into(std::vector<float>& out, size_t max_size) {
    size_t n = 0;
    while (auto v = pop()) {
      if (out.size() < max_size) out.push_back(*v);
      ++n;
    }
    return n;
  }

 private:
  friend class SampleRing;
  explicit Consumer(std::shared_ptr<SampleRing> ring) : ring_(std::move(ring)) {}
  std::shared_ptr<SampleRing> ring_;
  size_t head_ = 0;
  size_t tail_copy_ = 0;
};

inline std::pair<SampleRing::Producer, SampleRing::Consumer> SampleRing::create(size_t capacity) {
  auto ring = std::make_shared<SampleRing>(capacity);
  return {Producer(ring), Consumer(ring)};
}

}  // namespace nuvek::audio::internal
