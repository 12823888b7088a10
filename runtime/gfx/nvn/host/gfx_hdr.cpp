// HDR output. Until it is built every swapchain is SDR and no figures are
// handed on.
#include "gfx/nvn/host/gfx.h"

int gfx_hdr_pick(const VkSurfaceFormatKHR*, uint32_t, VkSurfaceFormatKHR*) { return 0; }
int gfx_hdr_cfg_changed(void) { return 0; }
void gfx_hdr_metadata(VkSwapchainKHR) {}
int gfx_hdr_expected(void*) { return 0; }
