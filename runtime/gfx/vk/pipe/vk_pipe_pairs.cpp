// The pipeline pairs prewarm. Until it is built the shader libraries are
// made as the game draws, and nothing is held for it.
#include "gfx/vk/pipe/vk_pipe_internal.h"

void pairs_prewarm(void) {}
void pairs_release(void) {}
void pairs_build_returned(void) {}
