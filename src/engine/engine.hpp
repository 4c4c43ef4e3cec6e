// The dictation engine's public face: the actor with its handle and commands, and the dictation pipeline.
#pragma once

#include "engine/actor/actor.hpp"
#include "engine/pipeline/pipeline.hpp"
