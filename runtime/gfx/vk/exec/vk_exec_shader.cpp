// Shader lookup for draws and dispatches.
// (Stand-in bodies until this file is written.)
#include <stdio.h>
#include <string.h>

#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

const GfxShader* shader_for(VkExec*, int, int* present) { *present = 0; return nullptr; }
int find_stage(const prog_t*, int, const void**, const uint8_t**, uint32_t*) { return 0; }
uint64_t vk_exec_ssbo_wbits(const GfxShader*, int) { return 0; }
