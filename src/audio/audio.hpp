// The audio area's public face: capture, resampling, the WAV encoder, the device list and the debug log.
#pragma once

#include "audio/debug_log.hpp"
#include "audio/devices.hpp"
#include "audio/recorder.hpp"
#include "audio/resample.hpp"
#include "audio/wav.hpp"
