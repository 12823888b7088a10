// AMD GPU clocks on a fabricated sysfs tree and device folder, with a fake
// libdrm_amdgpu built by the tests (and Debian's real one for a node that does
// not open): the mode from the setting and the GPU, the level set on the
// context, every reason for leaving the clocks to amdgpu, the power caps, the
// A/B level and the adaptive rule under a virtual clock.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/base/cfg.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "gfx/vk/device/vk_pstate_int.h"
#include "run.h"

namespace {

// One GPU's sysfs and device folder.
struct FakeGpu {
    // The temporary directory holds both trees, and as the first member it is built before and
    // destroyed after the path strings that point into it.
    TempDir tmp;
    std::string drm, dev, hwmon;
    // The default uevent and level describe a GPU whose clocks may be held: amdgpu as the driver,
    // slot 0000:03:00.0 and the level "auto". A test that wants a refusal changes one of these, or
    // removes a file once the object is built.
    FakeGpu(const std::string& level = "auto", const std::string& uevent =
                                                    "DRIVER=amdgpu\nPCI_CLASS=30000\nPCI_ID=1002:73BF\n"
                                                    "PCI_SUBSYS_ID=1002:0E3A\nPCI_SLOT_NAME=0000:03:00.0\n")
    {
        drm = tmp.file("drm");
        dev = tmp.file("dri");
        std::string d = drm + "/renderD128/device";
        hwmon = d + "/hwmon/hwmon4";
        // Parents stand before their children in this list because mkdir makes one level at a
        // time, and its result is not checked.
        for (std::string p : {drm, drm + "/card0", drm + "/renderD128", d, d + "/hwmon", hwmon, dev})
            mkdir(p.c_str(), 0755);
        // A card entry of another vendor comes first and is not a render node.
        mkdir((drm + "/card0/device").c_str(), 0755);
        // This entry carries the same PCI_ID as the render node's default uevent but has no driver
        // or slot line, so the ID alone does not tell the two apart.
        write_text(drm + "/card0/device/uevent", "PCI_ID=1002:73BF\n");
        write_text(d + "/uevent", uevent);
        // The newline imitates sysfs, where a value ends with one. The expected log text "(manual:
        // LACT" shows that the reader has to drop it before comparing or printing the level.
        write_text(d + "/power_dpm_force_performance_level", level + "\n");
        write_text(dev + "/renderD128", "");
        // The roots are process-wide pointers, so they get copies of their own instead of pointing
        // into this object's strings. The copies are not freed: each FakeGpu in these tests is
        // built inside a run_child body and ends with it.
        vk_pstate_drm_root = strdup(drm.c_str());
        vk_pstate_dev_root = strdup(dev.c_str());
    }
};

const char* fake_lib(bool with_pstate = true)
{
    return with_pstate ? QELT_FAKE_AMDGPU : QELT_FAKE_AMDGPU_OLD;
}

// Reads an int variable exported by the fake library, which is how a test sees what the code under
// test asked of it. The result -100 means that the library is not loaded or has no such symbol, so
// a test can tell "never loaded" from a recorded value.
int fake_int(const char* name)
{
    // RTLD_NOLOAD returns a handle only if the library is already in the process. Without it this
    // look would load the library itself, and the tests that expect it never to be loaded could
    // not tell.
    void* h = dlopen(fake_lib(), RTLD_NOW | RTLD_NOLOAD);
    int* v = h ? (int*)dlsym(h, name) : nullptr;
    return v ? *v : -100;
}

// The defaults agree with FakeGpu's default uevent in vendor, device and slot, so gpu() finds the
// render node unless a test passes another slot. The slot is cut to the size of its field.
PstateGpu gpu(uint32_t vendor = 0x1002, int discrete = 1, const char* name = "AMD Radeon RX 6800 XT (RADV NAVI21)",
              const char* pci = "0000:03:00.0")
{
    PstateGpu g{};
    g.vendor = vendor;
    g.device = 0x73BF;
    g.discrete = discrete;
    g.name = name;
    snprintf(g.pci, sizeof g.pci, "%s", pci);
    return g;
}

// Each row runs in a child of its own, since the environment, the sysfs roots, the library path
// and the loaded library all belong to the process and would leak into the next row. The child's
// exit code names the failed check: 1 for a wrong level, 2 for a wrongly opened node.
TEST(GpuClocks, TheLevelHeldFollowsTheSettingAndTheKindOfGpu)
{
    struct Case {
        const char* what;
        const char* setting;   // QELT_GPU_CLOCKS, null unset
        int discrete;
        const char* name;
        // In these rows 4 goes with the peak and 1 with the standard level.
        int level;             // what the fake library was told, -1 nothing
        // Searched as a piece of the log, so a row may give only the start of its line.
        const char* line;
    } cases[] = {
        {"discrete by default", nullptr, 1, "AMD Radeon RX 6800 XT", 4,
         "vk: GPU clocks held at the peak stable pstate (QELT_GPU_CLOCKS: amdgpu left a GPU this frame chain keeps "
         "half busy at its lowest clock)"},
        {"standard on a discrete GPU", "standard", 1, "AMD Radeon RX 6800 XT", 1,
         "vk: GPU clocks held at the standard stable pstate (QELT_GPU_CLOCKS"},
        {"the Steam Deck", "auto", 0, "AMD Custom GPU 0405 (RADV VANGOGH)", 1,
         "vk: GPU clocks held at the standard stable pstate"},
        {"another integrated GPU", nullptr, 0, "AMD Radeon 780M (RADV GFX1103_R1)", -1,
         "vk: GPU clocks chosen by amdgpu (QELT_GPU_CLOCKS=auto: off on an integrated GPU, whose CPU loses power to "
         "it)"},
        {"peak forced on it", "1", 0, "AMD Radeon 780M", 4, "vk: GPU clocks held at the peak stable pstate"},
        {"an unknown value", "fast", 1, "AMD Radeon RX 6800 XT", -1, "vk: GPU clocks chosen by amdgpu (QELT_GPU_CLOCKS=fast)"},
        {"A/B: nothing in the first block", "ab", 1, "AMD Radeon RX 6800 XT", -1,
         "vk: GPU clocks held at the peak stable pstate in the B blocks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        int code = run_child(
            [&c] {
                FakeGpu fg;
                vk_pstate_lib = fake_lib();
                if (c.setting)
                    setenv("QELT_GPU_CLOCKS", c.setting, 1);
                PstateGpu g = gpu(0x1002, c.discrete, c.name);
                // The order matters: the environment is set first, then the settings record is
                // read from it, and only then does the init choose a mode from that record.
                vk_device_knobs_read();
                vk_pstate_init_gpu(&g);
                int level = fake_int("fake_amdgpu_level");
                // Both outcomes count as "nothing set": an integrated GPU may leave the library
                // unloaded, while the A/B row may load it and set no level in its first block.
                // Folding -100 into -1 lets one expected value cover them.
                if ((level == -100 ? -1 : level) != c.level)   // -100: the library was not even loaded
                    return 1;
                // Checked only where a level is held, since otherwise there need not be an open
                // node. The node must be open for reading and writing, and close-on-exec so that a
                // program started later does not inherit it.
                if (c.level >= 0 && (fake_int("fake_amdgpu_fd_flags") != O_RDWR || fake_int("fake_amdgpu_fd_cloexec") != 1))
                    return 2;
                return 0;
            },
            &err);
        EXPECT_EQ(code, 0) << err;
        EXPECT_EQ(count_in(err, c.line), 1) << err;
    }
}

// Each row spoils one condition of an otherwise working setup, so the logged reason can be traced
// to it. The child returns 1 if a context is still held after the refusal, which would mean that
// it was not given back.
TEST(GpuClocks, EveryReasonToLeaveTheClocksToAmdgpuIsLoggedOnce)
{
    struct Case {
        const char* what;
        const char* level;     // power_dpm_force_performance_level
        // The "refused otherwise" row leaves this empty and still expects the refusal of pstate 4.
        // The render node is therefore found even when Vulkan tells no slot, while a slot that
        // differs, as 0000:0b:00.0 does, rules it out.
        const char* pci;       // the GPU's slot as Vulkan tells it
        const char* lib;       // null: the fake one
        // Handed to the fake library through FAKE_AMDGPU_REFUSE as the error it answers with. On
        // Linux -16 is -EBUSY, which gets its own wording in the log, and -22 is -EINVAL, which is
        // logged as the bare number.
        const char* refuse;
        bool no_node_file;
        const char* line;
    } cases[] = {
        {"a level set by hand", "manual", "0000:03:00.0", nullptr, nullptr, false,
         "vk: GPU clocks left at the level set on this PC (manual: LACT, CoreCtrl, SteamOS or by hand), not held"},
        {"another slot", "auto", "0000:0b:00.0", nullptr, nullptr, false,
         "vk: GPU clocks: no render node for this GPU; amdgpu chooses them"},
        {"no library", "auto", "0000:03:00.0", "/nonexistent/libdrm_amdgpu.so.1", nullptr, false,
         "vk: GPU clocks: no amdgpu context of our own (no libdrm_amdgpu.so.1); amdgpu chooses them"},
        {"an old library", "auto", "0000:03:00.0", QELT_FAKE_AMDGPU_OLD, nullptr, false,
         "vk: GPU clocks: no amdgpu context of our own (libdrm_amdgpu without stable pstates (before 2.4.110)); "
         "amdgpu chooses them"},
        {"another process holds a level", "auto", "0000:03:00.0", nullptr, "-16", false,
         "vk: GPU clocks: the stable pstate 4 was refused (-16: another process holds one); amdgpu chooses them"},
        {"refused otherwise", "auto", "", nullptr, "-22", false,
         "vk: GPU clocks: the stable pstate 4 was refused (-22); amdgpu chooses them"},
        {"the node does not open", "auto", "0000:03:00.0", nullptr, nullptr, true,
         "vk: GPU clocks: no amdgpu context of our own (the render node did not open); amdgpu chooses them"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        int code = run_child(
            [&c] {
                FakeGpu fg(c.level);
                // Only the device file goes; the sysfs entry stays. The lookup by slot still
                // succeeds and the failure comes at the open, which has a different line from "no
                // render node for this GPU".
                if (c.no_node_file)
                    unlink((fg.dev + "/renderD128").c_str());
                vk_pstate_lib = c.lib ? c.lib : fake_lib();
                if (c.refuse)
                    setenv("FAKE_AMDGPU_REFUSE", c.refuse, 1);
                PstateGpu g = gpu(0x1002, 1, "AMD Radeon RX 6800 XT", c.pci);
                vk_device_knobs_read();
                vk_pstate_init_gpu(&g);
                return vk_pstate_has_context() ? 1 : 0;
            },
            &err);
        EXPECT_EQ(code, 0) << err;
        EXPECT_EQ(count_in(err, c.line), 1) << err;
        // The first count finds the right reason, and this one shows that no second clock line,
        // such as a "held at" line, was logged beside it.
        EXPECT_EQ(count_in(err, "vk: GPU clocks"), 1) << err;
    }
}

TEST(GpuClocks, DebiansLibdrmAmdgpuMeetsANodeThatDoesNotOpen)
{
    void* real = dlopen("libdrm_amdgpu.so.1", RTLD_NOW);
    // A library without this symbol would be turned down for its age before the node is opened,
    // giving another log line, so the test is skipped there instead of failing.
    if (!real || !dlsym(real, "amdgpu_cs_ctx_stable_pstate"))
        GTEST_SKIP() << "no libdrm_amdgpu.so.1 with stable pstates installed";
    std::string err;
    int code = run_child(
        [] {
            FakeGpu fg;
            unlink((fg.dev + "/renderD128").c_str());
            vk_pstate_lib = "libdrm_amdgpu.so.1";
            PstateGpu g = gpu();
            vk_device_knobs_read();
            vk_pstate_init_gpu(&g);
            return vk_pstate_has_context() ? 1 : 0;
        },
        &err);
    EXPECT_EQ(code, 0) << err;
    EXPECT_NE(err.find("vk: GPU clocks: no amdgpu context of our own (the render node did not open)"),
              std::string::npos)
        << err;
}

TEST(GpuClocks, NothingHappensOnAGpuThatIsNotAmd)
{
    std::string err;
    int code = run_child(
        [] {
            FakeGpu fg;
            vk_pstate_lib = fake_lib();
            PstateGpu g = gpu(0x10DE);
            vk_device_knobs_read();
            vk_pstate_init_gpu(&g);
            // Long enough to reach the periodic look at the power caps, which the caps test below
            // sees on frame 600, so the frame path is covered as well as the init.
            for (int i = 0; i < 600; i++)
                vk_pstate_frame();
            return fake_int("fake_amdgpu_sets") == -100 ? 0 : 1;   // the library was never loaded
        },
        &err);
    EXPECT_EQ(code, 0) << err;
    // This shorter prefix covers both the clock lines and the power cap lines.
    EXPECT_EQ(err.find("vk: GPU"), std::string::npos) << err;
}

// The files hold microwatts: 200000000 is printed as 200.0 W and 30500000 as 30.5 W. The second
// cap has no default file, so it is shown without one and takes no part in the "below the default"
// remark.
TEST(GpuClocks, PowerCapsAreLoggedAtStartAndWhenTheyChange)
{
    std::string err;
    int code = run_child(
        [] {
            FakeGpu fg;
            write_text(fg.hwmon + "/power1_cap", "200000000\n");
            write_text(fg.hwmon + "/power1_cap_default", "250000000\n");
            write_text(fg.hwmon + "/power2_cap", "30500000\n");
            vk_pstate_lib = fake_lib();
            setenv("QELT_GPU_CLOCKS", "auto", 1);
            PstateGpu g = gpu();
            vk_device_knobs_read();
            vk_pstate_init_gpu(&g);
            for (int i = 0; i < 300; i++)   // unchanged: no second line
                vk_pstate_frame();
            // The change is written after frame 300, the loop below ends at frame 599, and the
            // single frame after the mark is the 600th. A look that came earlier would put the new
            // line before the mark.
            write_text(fg.hwmon + "/power1_cap", "250000000\n");
            for (int i = 0; i < 299; i++)
                vk_pstate_frame();
            fprintf(stderr, "-- 599 frames\n");
            vk_pstate_frame();
            return 0;
        },
        &err);
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(count_in(err,
                       "vk: GPU power caps: power1 200.0 W (default 250.0 W), power2 30.5 W: below the default, the "
                       "GPU and the CPU run slower (a TDP limit such as Steam's)\n"),
              1)
        << err;
    size_t mark = err.find("-- 599 frames");
    ASSERT_NE(mark, std::string::npos) << err;
    // A cap equal to its default ends the line without the remark about running slower. Searching
    // from the mark, together with the total of two below, pins the second line to the last frame.
    EXPECT_NE(err.find("vk: GPU power caps: power1 250.0 W (default 250.0 W), power2 30.5 W\n", mark), std::string::npos)
        << err;
    EXPECT_EQ(count_in(err, "vk: GPU power caps"), 2) << err;
}

// World time of the A/B clock: 1 s blocks A B B A, so 1.5 s lies in a B block.
int64_t g_world_us;
// Installed as rt_world_us_hook, so the test moves from block to block by assigning g_world_us
// instead of waiting.
int64_t world_us() { return g_world_us; }

TEST(GpuClocks, AbHoldsThePeakInTheBBlocksOnly)
{
    std::string err;
    int code = run_child(
        [] {
            FakeGpu fg;
            vk_pstate_lib = fake_lib();
            setenv("QELT_GPU_CLOCKS", "ab", 1);
            setenv("QELT_AB", "1", 1);
            rt_world_us_hook = world_us;
            PstateGpu g = gpu();
            // The time is set before the init, so that the init and the first frame both fall in
            // the first A block and must make no call to the library.
            g_world_us = 500000;
            vk_device_knobs_read();
            vk_pstate_init_gpu(&g);
            vk_pstate_frame();
            if (fake_int("fake_amdgpu_sets") != 0)
                return 1;
            g_world_us = 1500000;
            vk_pstate_frame();
            // A second frame in the same B block must not set the level again; the count of sets
            // stays at 1.
            vk_pstate_frame();
            if (fake_int("fake_amdgpu_level") != 4 || fake_int("fake_amdgpu_sets") != 1)
                return 2;
            // 3.5 s lies in the fourth block, an A block again. Leaving B sets level 0 explicitly,
            // which makes the second set.
            g_world_us = 3500000;
            vk_pstate_frame();
            return fake_int("fake_amdgpu_level") == 0 && fake_int("fake_amdgpu_sets") == 2 ? 0 : 3;
        },
        &err);
    EXPECT_EQ(code, 0) << err;
}

// ---- The adaptive choice ----------------------------------------------------------------

constexpr uint64_t S = 1000000000ull, TICK = S / 2;

TEST(GpuClocksAdaptive, TwoWindowsOfLongWaitsSwitchToThePeakForThirtySeconds)
{
    PstateAdapt a;
    pstate_adapt_start(&a, 0);
    uint64_t t = 0;
    // The sample at the change itself is ignored (before half a second).
    EXPECT_EQ(pstate_adapt_sample(&a, t, 1.0), 0);
    std::string log = capture_stderr([&] {
        // Four samples half a second apart fill one window of 2 s. Each share of 0.2 counts as
        // 0.15, so the mean is 0.15, above the 10% limit, and the window gives a strike but no
        // change of level yet.
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(pstate_adapt_sample(&a, t += TICK, 0.2), 0) << "first window";
        EXPECT_EQ(a.strikes, 1) << "a mean of 0.15 (each share capped)";
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(pstate_adapt_sample(&a, t += TICK, 0.2), 0);
        // This is the eighth sample, at 4 s, and it closes the second window. A return of 0 means
        // no change, while 4 or 1 is the level to switch to.
        EXPECT_EQ(pstate_adapt_sample(&a, t += TICK, 0.2), 4) << "second strike";
    });
    EXPECT_EQ(a.hold, 30 * S);
    EXPECT_NE(log.find("vk: GPU clocks: adaptive: peak (the render thread waited for the GPU 15.0% of the last "
                       "look; held 30 s before the standard is tried again)"),
              std::string::npos)
        << log;
    // The peak began at 4 s, so the loop samples up to 33.5 s and must see no change, even with no
    // waits at all. The next sample falls at 34 s, exactly 30 s after the switch, and brings the
    // standard level back.
    uint64_t peak_at = t;
    while (t + TICK < peak_at + 30 * S)
        ASSERT_EQ(pstate_adapt_sample(&a, t += TICK, 0.0), 0);
    log = capture_stderr([&] { EXPECT_EQ(pstate_adapt_sample(&a, t += TICK, 0.0), 1); });
    EXPECT_NE(log.find("vk: GPU clocks: adaptive: standard (tried after 30 s at the peak)"), std::string::npos) << log;
}

TEST(GpuClocksAdaptive, AWindowAtOrBelowTenPercentClearsTheStrike)
{
    PstateAdapt a;
    pstate_adapt_start(&a, 0);
    uint64_t t = 0;
    // Three windows with means 0.15, 0.1 and 0.15. The middle one is not above the limit and
    // resets the strikes to 0, so the third counts as a first strike; without the reset it would
    // return 4.
    double shares[] = {0.2, 0.2, 0.2, 0.2, 0.1, 0.1, 0.1, 0.1, 0.2, 0.2, 0.2, 0.2};
    for (double s : shares)
        EXPECT_EQ(pstate_adapt_sample(&a, t += TICK, s), 0);
    EXPECT_EQ(a.strikes, 1);
}

TEST(GpuClocksAdaptive, AQuickReturnToThePeakDoublesTheHoldUpTo240Seconds)
{
    PstateAdapt a;
    pstate_adapt_start(&a, 0);
    uint64_t t = 0;
    std::string log = capture_stderr([&] {
        // In each round the standard level lasts only the 4 s that two strikes take, which is
        // under 6 s, so the next hold doubles: 30, 60, 120, 240. The fifth round shows that it
        // stops at 240.
        uint64_t want[] = {30 * S, 60 * S, 120 * S, 240 * S, 240 * S};
        for (uint64_t w : want) {
            // Eight samples of long waits right after the standard level came back.
            int got = 0;
            for (int i = 0; i < 8; i++)
                got = pstate_adapt_sample(&a, t += TICK, 0.5);
            ASSERT_EQ(got, 4);
            EXPECT_EQ(a.hold, w);
            // The hold passes at the peak.
            while (pstate_adapt_sample(&a, t += TICK, 0.5) != 1) {
            }
        }
    });
    // A standard level that lasted 6 s or more starts again from 30 s.
    for (int i = 0; i < 16; i++)
        pstate_adapt_sample(&a, t += TICK, 0.0);
    // The 16 quiet samples above last 8 s and these eight add 4 s, so the standard level held for
    // 12 s before the peak returned, and the hold falls from 240 s back to 30 s.
    int got = 0;
    for (int i = 0; i < 8; i++)
        got = pstate_adapt_sample(&a, t += TICK, 0.5);
    EXPECT_EQ(got, 4);
    EXPECT_EQ(a.hold, 30 * S);
}

}  // namespace
