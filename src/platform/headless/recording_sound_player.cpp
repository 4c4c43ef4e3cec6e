// The recording stand-in player.
#include "platform/headless/recording_sound_player.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace nuvek::platform {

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
