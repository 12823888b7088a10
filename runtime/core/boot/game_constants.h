// Values that only the real game can give, as named build-time constants.
// Every value here is a PLACEHOLDER: the stand-in game is built with these
// same values so that runtime and stand-in agree; a build for the real game
// replaces them with the game's own. Both the runtime and the stand-in may
// include this header; it depends on nothing.
#pragma once

#include <stdint.h>

// The first four bytes of the game's script-data file (the video options
// recognise the file by them). PLACEHOLDER.
#define QELT_GAME_SCRIPT_MAGIC "QSD0"

// The method-name text the video options expect at offset 243194 of the
// script-data file. PLACEHOLDER.
#define QELT_GAME_SCRIPT_METHOD "SetVideoMode"

// The game's program id, answered by GetInfo 18. PLACEHOLDER.
#define QELT_GAME_PROGRAM_ID UINT64_C(0x0100000000C0FFEE)

// The game's application id, compared by the save-data calls. PLACEHOLDER.
#define QELT_GAME_APPLICATION_ID UINT64_C(0x0100000000C0FFEE)

// The fixed 32-bit constant of the shared-font container header (word 0 XOR
// it gives a file's key). PLACEHOLDER.
#define QELT_GAME_FONT_XOR UINT32_C(0x5A3C96E1)

// The game's message folder: a top-level folder of its data with a
// four-letter name. PLACEHOLDER.
#define QELT_GAME_MESSAGE_FOLDER "Mesg"
