// Colour and depth-stencil clears: attachment clears in a pass, image clears outside one, clear runs and the layered depth clear.
// (Stand-in bodies until this file is written.)
#include <stdio.h>
#include <string.h>

#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

thread_local ExecDC DC;
void clear_color(VkExec*, const p_clear_color*) {}
void clear_ds(VkExec*, const p_clear_ds*) {}
uint32_t clear_attachment(VkExec*, VkClearAttachment*) { return 0; }
void clear_barrier(VkExec*, VkImage, uint32_t, uint32_t, uint32_t, int) {}
uint32_t* dc_seq(VkImage) { return &DC.seq[0].mask; }
void dc_drop(const char*) {}
void dc_pass_layers(VkImage, uint32_t, uint32_t) {}
void vk_exec_dc_read(VkImage) {}
void vk_exec_dc_stats(uint64_t* a, uint64_t* b, uint64_t* c, uint64_t* d) { *a = *b = *c = *d = 0; }
