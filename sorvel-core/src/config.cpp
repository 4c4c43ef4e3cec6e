#include "sorvel/config.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorvel {

EngineConfig EngineConfig::with_window_threads(std::size_t window_threads) {
    EngineConfig config;
    config.window_threads = std::max<std::size_t>(window_threads, 1);
    return config;
}

std::size_t default_intra_op_threads(std::size_t hardware_threads) {
    const std::size_t n = hardware_threads == 0 ? 1 : hardware_threads;
    return std::clamp<std::size_t>(n / 2, 1, 4);
}

std::size_t seconds_to_samples(double seconds) {
    const double samples = std::trunc(seconds * static_cast<double>(kSampleRate));
    if (!(samples > 0.0)) {
        return 0;  // negative, zero or NaN
    }
    if (samples >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(samples);
}

std::string TranscribeError::display() const {
    switch (kind_) {
        case Kind::ModelLoad:
            return "model load: " + text_;
        case Kind::AudioTooShort:
            return "audio too short: " + std::to_string(samples_) + " samples";
        case Kind::InvalidAudio:
            return "invalid audio: " + text_;
        case Kind::Inference:
            return "inference: " + text_;
        case Kind::Shape:
            return "shape: " + text_;
    }
    return text_;
}

std::string panic_message(const std::exception_ptr& payload) {
    if (!payload) {
        return "unknown panic";
    }
    try {
        std::rethrow_exception(payload);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s != nullptr ? std::string(s) : std::string("unknown panic");
    } catch (...) {
        return "unknown panic";
    }
}

}  // namespace sorvel
