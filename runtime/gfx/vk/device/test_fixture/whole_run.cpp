// Linked into the device folder's test binaries: each test gets back the
// environment it started with (QELT_... and the loader's and layer's VK_...)
// and the trace classes, the device's settings record is read again from it
// (the GPU guard deciding afresh),
// and the recorder thread a test started ends with the test (rec_shutdown),
// so that the next test's first rec_begin reads its own settings, as the
// first of a process does.
#include "test_env.h"

#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"

namespace {

uint32_t g_trace;

[[maybe_unused]] const bool registered = test_env_restore_each({
    [] { g_trace = rt_trace; },
    [](const ::testing::TestInfo&) { rec_shutdown(); },
    [](const ::testing::TestInfo&) {
        rt_trace = g_trace;
        vk_device_knobs_read();
        vk_guard_seam_reset();
    },
});

}  // namespace
