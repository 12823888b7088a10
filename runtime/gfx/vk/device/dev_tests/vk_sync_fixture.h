// The fixture of the submission tests: submission started on the device with
// the validation layer on at each test's start, every seam cleared and the
// device shut down at its end; a test fails when it leaves a validation error.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_sync_int.h"
#include "gfx/vk/mem/vk_mem.h"
#include "platform/platform.h"

struct VkSyncFixture : ::testing::Test {
    long errors0 = 0;
    uint64_t base = 0;   // the issued value at the start
    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        unsetenv("QELT_GPU_INDEX");
        errors0 = vk_validation_errors_total();
        vk_sync_start();
        base = vk_sync_issued();
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        vk_sync_reach_seam = nullptr;   // first: shutdown waits for the GPU
        vk_sync_wb_need_seam = nullptr;
        vk_sync_submit_result_seam = nullptr;
        vk_sync_submit2_seam = nullptr;
        vk_sync_wait_result_seam = nullptr;
        vk_exec_record_seam = nullptr;
        vk_sync_shutdown();
        vk_mem_shutdown();
        vk_shutdown();
        EXPECT_EQ(vk_validation_errors_total(), errors0);
    }
};

// The part semaphore's counter once it has reached want, or after 2 s. A
// batch signals the timeline and the part semaphore; the driver may show the
// second a moment after the first.
inline uint64_t part_done_once(uint64_t want)
{
    uint64_t until = plat_now_ns() + 2000000000ull;
    while (vk_sync_part_done() < want && plat_now_ns() < until)
        plat_sleep_ms(1);
    return vk_sync_part_done();
}
