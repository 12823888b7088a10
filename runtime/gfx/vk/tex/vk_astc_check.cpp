// The direct-store check of the GPU ASTC decoder: whether storing decoded
// and re-encoded ASTC straight into images gives the bytes of the copy path
// on this driver. Until the check is built no shape has passed, so every
// texture goes through the copies.
#include "gfx/vk/device/vk.h"

void vk_astc_store_check_start(void) {}

int vk_astc_store_shape_ok(uint32_t, uint32_t, int) { return 0; }
