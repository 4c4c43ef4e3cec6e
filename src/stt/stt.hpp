// The speech-recognition area: the recogniser interface and the maker's cloud recogniser.
#pragma once

#include "stt/engine.hpp"
#include "stt/server.hpp"
