// The workflows: the stored recipes and the active one (with the start-up migrations of the built-ins), the
// session of one dictation that the resolver makes of the active workflow (tone rewrite and translation through
// a language model, the speech-to-text choice), the tone styles, the global translate settings, and the
// last-run receipt that tells the front-end how the latest dictation was served.
#pragma once

#include "workflows/keys.hpp"
#include "workflows/receipt.hpp"
#include "workflows/records.hpp"
#include "workflows/resolver.hpp"
#include "workflows/session.hpp"
#include "workflows/state.hpp"
#include "workflows/store.hpp"
#include "workflows/tone_styles.hpp"
#include "workflows/translate.hpp"
