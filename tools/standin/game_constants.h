// The game's constants are the runtime's: runtime/core/boot/game_constants.h.
// This name stays for the includes that still use it.
#pragma once

#include "../../runtime/core/boot/game_constants.h"
