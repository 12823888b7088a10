// What glyphs answer until they land.
#include <string.h>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"

uint32_t vk_tex_reg_limit;

int vk_glyphs_due(void) { return 0; }
void vk_glyphs_redo(void) {}
