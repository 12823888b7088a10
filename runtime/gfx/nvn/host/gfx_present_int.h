// What the swapchain and present code (gfx_present.cpp) and the vsync and
// present-wait code (gfx_vsync.cpp) use of each other. Private to this folder.
#pragma once

#include <stdint.h>

#include "gfx/nvn/host/gfx.h"

// Starts the "vsync" thread unless it runs (under the start lock; a failed
// start is fatal). Any thread; does not block.
void vsync_start(void);
// A present id of swapchain sc flipped at flip_start (monotonic ns) for the
// present-wait thread; dropped while 64 are pending or the waits are held.
// Called by the flip path with the present lock held.
void pw_queue(uint64_t id, uint64_t flip_start, VkSwapchainKHR sc);
// Around the destruction of a swapchain a wait may use: pw_hold drops the
// pending ids and blocks until no wait runs; pw_unhold lets waits go on.
// Present lock held.
void pw_hold(void);
void pw_unhold(void);
