// Measurement knobs and the A/B block clock, driven through the world-time hook.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "core/base/cfg.h"

namespace {

// Checks how rt_knob turns a setting into a number from 0 to 3 and how rt_ab divides world time
// into A and B blocks. The tests move g_world_us by hand, and rt_ab sees it through fake_world in
// rt_world_us_hook. The block period and order are read once and then kept, so a test sets its
// variables before the first rt_ab call, and rt_ab_test_reset makes the next call read them again.
int64_t g_world_us = -1;

int64_t fake_world(void)
{
    return g_world_us;
}

class Knobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Values inherited from the shell would override the settings under test.
        for (const char* v : {"QELT_AB", "QELT_AB_INVERT", "QELT_PROBE", "QELT_DEVICE_PROFILE"})
            unsetenv(v);
        setenv("QELT_DEVICE_PROFILE", "desktop", 1);
        cfg_load(nullptr);
        rt_ab_test_reset();
        rt_world_us_hook = fake_world;
        g_world_us = -1;
    }
    void TearDown() override
    {
        rt_world_us_hook = nullptr;
        rt_ab_test_reset();
    }

    // The blocks of the world times 0, 1, ..., n-1 seconds (plus a fraction).
    static std::string blocks(int n, int64_t offset_us = 0)
    {
        std::string s;
        for (int i = 0; i < n; i++) {
            g_world_us = i * 1000000LL + offset_us;
            s += rt_ab() ? 'B' : 'A';
        }
        return s;
    }
};

TEST_F(Knobs, KnobValues)
{
    // Exactly "0" gives 0, "ab" 2, "ba" 3 and other text 1, with case mattering. An unset or empty
    // value falls back to def, and a null def then gives 0.
    struct Case {
        const char* value; // null: unset
        const char* def;
        int want;
    };
    const Case cases[] = {
        {"0", "1", 0},   {"ab", "0", 2},  {"ba", "0", 3},  {"1", "0", 1},      {"AB", "0", 1},
        {"0x", "0", 1},  {"00", "0", 1},  {"on", "0", 1},  {"", "ab", 2},      {"", "0", 0},
        {nullptr, "ba", 3}, {nullptr, "1", 1}, {nullptr, nullptr, 0}, {"ab", nullptr, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value ? c.value : "(unset)") + " def " + (c.def ? c.def : "(null)"));
        if (c.value)
            setenv("QELT_PROBE", c.value, 1);
        else
            unsetenv("QELT_PROBE");
        EXPECT_EQ(rt_knob("PROBE", c.def), c.want);
    }
}

TEST_F(Knobs, KnobsReadTheSettingsFileToo)
{
    cfg_set("QELT_PROBE", "ba");
    EXPECT_EQ(rt_knob("PROBE", "0"), 3);
    // The environment wins over the settings file: "0" beats the "ba" set above.
    setenv("QELT_PROBE", "0", 1);
    EXPECT_EQ(rt_knob("PROBE", "1"), 0);
}

TEST_F(Knobs, BlocksAlternateABBA)
{
    setenv("QELT_AB", "2", 1);
    // With a period of 2 s, blocks 0 and 3 of each four are A, 1 and 2 are B. Seconds 8 and 9
    // start the next four, hence the run of four A.
    EXPECT_EQ(blocks(10), "AABBBBAAAA");
    EXPECT_EQ(blocks(10, 999999), "AABBBBAAAA"); // 1.999 s is still A, 5.999 s still B
    g_world_us = 16 * 1000000LL + 2000000; // the order repeats every 8 s
    EXPECT_EQ(rt_ab(), 1);
    g_world_us = -1; // before the first present
    EXPECT_EQ(rt_ab(), 0);
}

TEST_F(Knobs, InvertedBlocks)
{
    setenv("QELT_AB", "2", 1);
    setenv("QELT_AB_INVERT", "1", 1);
    // Capturing starts before the first rt_ab call, which logs the order; the exact match shows
    // that the other seven calls add nothing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(blocks(8), "BBAAAABB");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[host] perf: A/B blocks in the order B A A B (QELT_AB_INVERT)\n");
    g_world_us = -5;
    EXPECT_EQ(rt_ab(), 0); // before the first present even when inverted
}

TEST_F(Knobs, PeriodAndOrderAreReadOnce)
{
    setenv("QELT_AB", "0.5", 1);
    setenv("QELT_AB_INVERT", "0", 1); // "0" is not inverted
    EXPECT_EQ(blocks(4, 0) /* 0, 1, 2, 3 s: blocks 0, 2, 4, 6 */, "ABAB");
    setenv("QELT_AB", "2", 1);
    setenv("QELT_AB_INVERT", "1", 1);
    // Had the new settings been read, this would be "BBAA".
    EXPECT_EQ(blocks(4, 0), "ABAB");
}

TEST_F(Knobs, WithoutBlocksABIsAlwaysA)
{
    struct Case {
        const char* ab;
        const char* hook; // "none" takes the hook away
    };
    // Without a positive period there are no blocks; the last case has a valid period but no
    // clock.
    const Case cases[] = {{nullptr, ""}, {"", ""}, {"0", ""}, {"-3", ""}, {"x", ""}, {"2", "none"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ab ? c.ab : "(unset)");
        rt_ab_test_reset();
        if (c.ab)
            setenv("QELT_AB", c.ab, 1);
        else
            unsetenv("QELT_AB");
        rt_world_us_hook = std::string(c.hook) == "none" ? nullptr : fake_world;
        EXPECT_EQ(blocks(8), "AAAAAAAA");
    }
}

} // namespace
