// The descriptor build skip: a graphics draw whose build inputs equal those of
// the last build on its thread records nothing.
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

int rs_mode(void) { return 0; }
int ubo_skip_on(void) { return 0; }
const RsList* rs_list(VkExec*, const VkPipeInfo*) { return nullptr; }
int rs_test(VkExec*, const VkPipeInfo*) { return 0; }
void rs_keep(VkExec*, const VkPipeInfo*, const VkDescSlot*, uint32_t) {}
