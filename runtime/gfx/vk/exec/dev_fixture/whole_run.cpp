// Linked into the replay's device test binaries: each test gets back the
// environment it started with (QELT_... and the loader's and layer's VK_...)
// and the trace classes, and the replay's settings record is read again from
// it, so that the settings one test sets never reach the next test of the
// same process. What a test's device, replay thread and pools leave is the
// test's own teardown's.
#include "test_env.h"

#include "core/base/host.h"
#include "gfx/vk/exec/vk_exec_knobs.h"

namespace {

uint32_t g_trace;

[[maybe_unused]] const bool registered = test_env_restore_each({
    [] { g_trace = rt_trace; },
    nullptr,
    [](const ::testing::TestInfo&) {
        rt_trace = g_trace;
        vk_exec_knobs_read();
    },
});

}  // namespace
