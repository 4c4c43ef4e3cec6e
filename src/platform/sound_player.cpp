// WAV decoding from memory (libsndfile over a memory reader) and the recording stand-in player.
#include "platform/sound_player.hpp"

#include <sndfile.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

namespace nuvek::platform {

namespace {

struct MemoryReader {
  std::span<const uint8_t> bytes;
  sf_count_t at = 0;
};

sf_count_t mem_length(void* user) { return static_cast<sf_count_t>(static_cast<MemoryReader*>(user)->bytes.size()); }

sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
  auto* r = static_cast<MemoryReader*>(user);
  const auto size = static_cast<sf_count_t>(r->bytes.size());
  sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? r->at : size;
  r->at = std::clamp<sf_count_t>(base + offset, 0, size);
  return r->at;
}

sf_count_t mem_read(void* out, sf_count_t count, void* user) {
  auto* r = static_cast<MemoryReader*>(user);
  const auto size = static_cast<sf_count_t>(r->bytes.size());
  const sf_count_t n = std::clamp<sf_count_t>(count, 0, size - r->at);
  if (n > 0) std::memcpy(out, r->bytes.data() + r->at, static_cast<size_t>(n));
  r->at += n;
  return n;
}

sf_count_t mem_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t mem_tell(void* user) { return static_cast<MemoryReader*>(user)->at; }

}  // namespace

std::expected<DecodedSound, std::string> decode_wav(std::span<const uint8_t> bytes) {
  MemoryReader reader{bytes};
  SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
  SF_INFO info{};
  SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &reader);
  if (file == nullptr) return std::unexpected(std::string(sf_strerror(nullptr)));
  if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV) {
    sf_close(file);
    return std::unexpected(std::string("not a WAV file"));
  }
  if (info.channels < 1 || info.channels > 32 || info.samplerate < 1 || info.frames < 0) {
    sf_close(file);
    return std::unexpected(std::string("unusable WAV format"));
  }
  DecodedSound sound;
  sound.sample_rate = static_cast<uint32_t>(info.samplerate);
  sound.channels = static_cast<uint16_t>(info.channels);
  sound.samples.resize(static_cast<size_t>(info.frames) * sound.channels);
  const sf_count_t got = sf_readf_float(file, sound.samples.data(), info.frames);
  sound.samples.resize(static_cast<size_t>(std::max<sf_count_t>(got, 0)) * sound.channels);
  sf_close(file);
  return sound;
}

struct RecordingPlayerState {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> open_error;
  std::optional<std::string> sink_error;
  std::vector<RecordedPlay> plays;
  size_t open_attempts = 0;
  bool held = false;

  void update(size_t play, const std::function<void(RecordedPlay&)>& change) {
    {
      std::lock_guard lock(mutex);
      change(plays[play]);
    }
    changed.notify_all();
  }
};

namespace {

class RecordingSink final : public SoundSink {
 public:
  RecordingSink(std::shared_ptr<RecordingPlayerState> s, size_t play) : state_(std::move(s)), play_(play) {}
  ~RecordingSink() override = default;

  void set_volume(float factor) override {
    state_->update(play_, [&](RecordedPlay& p) { p.volume = factor; });
  }
  void append(DecodedSound sound) override {
    state_->update(play_, [&](RecordedPlay& p) { p.sounds.push_back(std::move(sound)); });
  }
  void wait_until_played() override {
    state_->update(play_, [](RecordedPlay& p) { p.waited = true; });
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->held; });
  }

 private:
  std::shared_ptr<RecordingPlayerState> state_;
  size_t play_;
};

class RecordingOutput final : public SoundOutput {
 public:
  RecordingOutput(std::shared_ptr<RecordingPlayerState> s, size_t play) : state_(std::move(s)), play_(play) {}
  ~RecordingOutput() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->plays[play_].released = true;
    }
    state_->changed.notify_all();
  }

  std::expected<std::unique_ptr<SoundSink>, std::string> create_sink() override {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->sink_error) return std::unexpected(*state_->sink_error);
    }
    return std::make_unique<RecordingSink>(state_, play_);
  }

 private:
  std::shared_ptr<RecordingPlayerState> state_;
  size_t play_;
};

}  // namespace

RecordingSoundPlayer::RecordingSoundPlayer() : state_(std::make_shared<RecordingPlayerState>()) {}
RecordingSoundPlayer::~RecordingSoundPlayer() = default;

std::expected<std::unique_ptr<SoundOutput>, std::string> RecordingSoundPlayer::open_default_output() {
  size_t play = 0;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->open_attempts;
    if (state_->open_error) return std::unexpected(*state_->open_error);
    play = state_->plays.size();
    state_->plays.emplace_back();
  }
  state_->changed.notify_all();
  return std::make_unique<RecordingOutput>(state_, play);
}

void RecordingSoundPlayer::fail_open(std::optional<std::string> error) {
  std::lock_guard lock(state_->mutex);
  state_->open_error = std::move(error);
}

void RecordingSoundPlayer::fail_sink(std::optional<std::string> error) {
  std::lock_guard lock(state_->mutex);
  state_->sink_error = std::move(error);
}

void RecordingSoundPlayer::hold(bool held) {
  {
    std::lock_guard lock(state_->mutex);
    state_->held = held;
  }
  state_->changed.notify_all();
}

bool RecordingSoundPlayer::wait_until(const std::function<bool(const std::vector<RecordedPlay>&)>& done,
                                      std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return done(state_->plays); });
}

bool RecordingSoundPlayer::wait_for_released(size_t count, std::chrono::milliseconds limit) {
  return wait_until(
      [count](const std::vector<RecordedPlay>& plays) {
        return std::count_if(plays.begin(), plays.end(), [](const RecordedPlay& p) { return p.released; }) >=
               static_cast<std::ptrdiff_t>(count);
      },
      limit);
}

std::vector<RecordedPlay> RecordingSoundPlayer::plays() const {
  std::lock_guard lock(state_->mutex);
  return state_->plays;
}

size_t RecordingSoundPlayer::open_attempts() const {
  std::lock_guard lock(state_->mutex);
  return state_->open_attempts;
}

}  // namespace nuvek::platform
