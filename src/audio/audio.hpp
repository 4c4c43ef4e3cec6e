// The audio area's public face: capture, resampling, the WAV encoder, the device list and the debug log, the
// feedback sounds with their settings, and the ducking of other applications' audio.
#pragma once

#include "audio/debug_log.hpp"
#include "audio/devices.hpp"
#include "audio/duck.hpp"
#include "audio/feedback.hpp"
#include "audio/recorder.hpp"
#include "audio/resample.hpp"
#include "audio/sound_settings.hpp"
#include "audio/wav.hpp"
