// Linked into every test binary of the GPU memory folder: each test gets back
// the environment it started with, so the settings one test sets (QELT_...,
// and the loader's and layer's VK_...) never reach the next test of the same
// process. The folder's settings record is read at each device creation; a
// test that changes a setting without making a device reads it again itself
// (never here: the spill sweep's thread outlives the tests and reads it). Each
// test still shuts down the device it made; a test that leaves one up fails
// here, before the next test creates its own over it.
#include <stdio.h>
#include <stdlib.h>

#include "test_env.h"

#include "gfx/vk/device/vk.h"

namespace {

[[maybe_unused]] const bool registered = test_env_restore_each({
    nullptr,
    nullptr,
    [](const ::testing::TestInfo& t) {
        if (vk_ctx()) {
            // The next test would build its device over this one's.
            fprintf(stderr, "%s.%s left the Vulkan device up\n", t.test_suite_name(), t.name());
            abort();
        }
    },
});

}  // namespace
