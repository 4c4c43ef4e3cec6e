// The speech-recognition area: the recogniser interface, the maker's cloud recogniser, the recognisers paid with
// the user's own key, and the router that picks among them and the local recogniser for every dictation.
#pragma once

#include "stt/byok.hpp"
#include "stt/engine.hpp"
#include "stt/local.hpp"
#include "stt/router.hpp"
#include "stt/server.hpp"
