// The GPU object guard's "free" hazard on the device (lavapipe on the display
// of test.sh), over a fake part counter: lookups that do not name the part
// being recorded are not counted; the 500th that does queues a real buffer for
// destruction with that part as its use, and the destruction queue's tie check
// must stop the run. Each run is a child of its own (it makes the device).
#include <gtest/gtest.h>
#include <stdlib.h>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"

namespace {

struct FakeParts {
    uint64_t next = 7, recording = 1;
} fp;

const VkGuardParts fake = {
    [] { return fp.next; }, [] { return (uint64_t)0; }, [] { return (uint64_t)0; }, [] { return (uint64_t)0; },
    [] { return fp.recording; },
};

// The lookups of a stream: first those the hazard must pass over (600 of
// each, more than it counts to), then n of the part being recorded (7).
int free_stream(int n)
{
    setenv("QELT_VK_VALIDATION", "1", 1);
    setenv("QELT_GPU_GUARD", "1", 1);
    setenv("QELT_GPU_GUARD_TEST", "free", 1);
    vk_device_knobs_read();
    if (vk_init() != 1)
        return 2;
    vk_guard_seam_parts(&fake);
    vk_guard_seam_reset();
    if (!vk_guard_on() || vk_guard_test() != 2)
        return 3;
    const struct {
        uint64_t use, recording;
    } passed_over[] = {
        {0, 1},   // nothing named it
        {7, 0},   // this thread records nothing
        {6, 1},   // an earlier part
        {8, 1},   // not the part being recorded either
    };
    for (const auto& c : passed_over) {
        fp.recording = c.recording;
        for (int i = 0; i < 600; i++)
            vk_guard_test_free(c.use);
    }
    fp.recording = 1;
    for (int i = 0; i < n; i++)
        vk_guard_test_free(7);
    return 0;
}

TEST(GuardFreeDev, OnlyLookupsOfThePartBeingRecordedCountAndThe500thStops)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(free_stream(499)), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(exit(free_stream(500)), ::testing::ExitedWithCode(70),
                "QELT_GPU_GUARD_TEST=free: buffer (0x[0-9a-f]+) queued for destruction with part 7 still recording"
                "(.|\n)*QELT_GPU_GUARD: stack of thread"
                "(.|\n)*FATAL: vk: QELT_GPU_GUARD: buffer 0x[0-9a-f]+ \\(guest 0\\) queued for destruction after part "
                "[0-6], but part 7 names it \\(6 parts submitted");
}

}  // namespace
