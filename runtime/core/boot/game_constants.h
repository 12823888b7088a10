// Facts of the one known version of the game that the self-tests rely on.
// PLACEHOLDER values: the stand-in game is built to match them.
#pragma once

#include <stdint.h>

// The offset, in the SDK module, of the audio library's static constructor:
// one entry of that module's init_array. PLACEHOLDER.
#define QELT_GAME_SDK_AUDIO_CTOR UINT64_C(0x1F7F00)
