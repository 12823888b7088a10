// The memory class and mode, the headroom rules and the memory-priority rules
// over made-up devices, settings and budgets.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/mem/vk_mem_knobs.h"
#include "platform/platform.h"
#include "run.h"

namespace {

// Being 64-bit keeps products such as 32 * GiB from wrapping, which a 32-bit constant would do
// from 4 GiB on.
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;

// ---- Made-up devices ----------------------------------------------------------

struct Dev {
    // Both structures start zeroed, so heap and type entries past the counts, and the properties
    // dev() leaves alone, read as 0.
    VkPhysicalDeviceProperties p{};
    VkPhysicalDeviceMemoryProperties m{};
};

// heaps: {size, flags}; types: {heap, flags}.
Dev dev(VkPhysicalDeviceType type, const char* name, std::vector<std::pair<uint64_t, uint32_t>> heaps,
        std::vector<std::pair<uint32_t, uint32_t>> types = {})
{
    // Builds a device from short lists. The lists go into Vulkan's fixed arrays without a bounds
    // check, so a caller must stay within 16 heaps and 32 types.
    Dev d;
    d.p.deviceType = type;
    // A name longer than the array is cut and still null-terminated, so it can be printed as a C
    // string.
    snprintf(d.p.deviceName, sizeof d.p.deviceName, "%s", name);
    d.m.memoryHeapCount = (uint32_t)heaps.size();
    for (size_t i = 0; i < heaps.size(); i++)
        d.m.memoryHeaps[i] = {heaps[i].first, heaps[i].second};
    d.m.memoryTypeCount = (uint32_t)types.size();
    // The pairs give {heap, flags}, but VkMemoryType holds the flags first and the heap index
    // second, hence the swap below. The heap pairs above already match VkMemoryHeap's order of
    // size, then flags.
    for (size_t i = 0; i < types.size(); i++)
        d.m.memoryTypes[i] = {types[i].second, types[i].first};
    return d;
}

// One letter pair per flag keeps the device tables readable. The values are single bits 1, 2, 4
// and 8, so DL | HV | HC | CA prints as 0xf and DL | HV | HC as 0x7.
constexpr uint32_t LOCAL = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
constexpr uint32_t DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                   HC = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, CA = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

// ---- Settings and lines --------------------------------------------------------

std::map<std::string, std::string> g_set;
// Stands in for an environment lookup: null means unset, while a name set to "" returns an empty
// string. The pointer leads into g_set, so it is good only until the next decide() replaces the
// map.
const char* get(const char* name)
{
    auto it = g_set.find(name);
    return it == g_set.end() ? nullptr : it->second.c_str();
}
// ctx must be a std::vector<std::string>, which is what decide() hands over. The text is copied
// into a string here, so the sender may reuse its buffer for the next line.
void collect(void* ctx, const char* line) { ((std::vector<std::string>*)ctx)->push_back(line); }

// The outcome of one decision together with the lines it reported, in the order they came. Tests
// that index lines depend on that order.
struct Decided {
    VkMemDecision d;
    std::vector<std::string> lines;
    bool has(const std::string& s) const
    {
        // Compares whole lines, so a changed word or an added suffix makes an expected line count
        // as absent.
        for (auto& l : lines)
            if (l == s)
                return true;
        return false;
    }
    bool has_prefix(const std::string& s) const
    {
        // compare() clamps the length to the line's own, so a line shorter than the prefix is
        // simply unequal and needs no length check.
        for (auto& l : lines)
            if (l.compare(0, s.size(), s) == 0)
                return true;
        return false;
    }
};

// Runs the whole path once: the settings are parsed through get(), then handed with the device to
// vk_mem_decide(), whose lines arrive through collect(). The default driver 0 is none of Vulkan's
// driver ids, which begin at 1, so a rule tied to a named driver does not match unless a test asks
// for it.
Decided decide(const Dev& dv, std::map<std::string, std::string> settings, uint32_t driver = 0, int perf = 0)
{
    // The map is replaced whole, not added to, so a setting from one case cannot leak into the
    // next. It has to be in place before the settings are parsed below.
    g_set = std::move(settings);
    Decided r;
    VkMemClassSettings set;
    vk_mem_class_settings_of(get, &set);
    VkMemInputs in{&dv.p, &dv.m, driver, perf, &set};
    vk_mem_decide(&in, &r.d, collect, &r.lines);
    return r;
}

// A software device: its one heap is device-local and its one type has all four property bits, so
// there is no separate host heap.
const Dev kLavapipeLike = dev(VK_PHYSICAL_DEVICE_TYPE_CPU, "llvmpipe", {{2 * GiB, LOCAL}}, {{0, DL | HV | HC | CA}});
// The usual split: 8 GiB local and 16 GiB of host memory. The third type is host-visible memory
// inside the local heap; it does not stop the device from counting as discrete, because heap 1 is
// still not local.
const Dev kDiscrete = dev(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "Big GPU", {{8 * GiB, LOCAL}, {16 * GiB, 0}},
                          {{0, DL}, {1, HV | HC}, {0, DL | HV | HC}});

// ---- Class -------------------------------------------------------------------------

TEST(MemClass, ClassByDeviceTypeAndHeaps)
{
    // The rows pin one reason each. The two size rows sit either side of the limit: 1023 MiB is
    // too small and 1024 MiB is enough. The 1 GiB row also lists its local heap second, so a rule
    // that looks at heap 0 alone would fail it.
    struct Case {
        const char* what;
        Dev d;
        int discrete;
        const char* reason;
    } cases[] = {
        {"integrated", dev(VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, "igpu", {{4 * GiB, LOCAL}, {8 * GiB, 0}}), 0,
         "integrated gpu"},
        {"cpu", kLavapipeLike, 0, "not a discrete gpu"},
        {"virtual", dev(VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, "v", {{4 * GiB, LOCAL}, {8 * GiB, 0}}), 0,
         "not a discrete gpu"},
        {"resizable BAR: only local heaps",
         dev(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "d", {{8 * GiB, LOCAL}, {256 * MiB, LOCAL}}), 0,
         "every heap is device-local"},
        {"1023 MiB local", dev(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "d", {{1023 * MiB, LOCAL}, {8 * GiB, 0}}), 0,
         "no device-local heap of 1 GiB or more"},
        {"exactly 1 GiB local", dev(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "d", {{8 * GiB, 0}, {1 * GiB, LOCAL}}), 1,
         "device-local heap separate from host memory"},
        {"discrete", kDiscrete, 1, "device-local heap separate from host memory"},
    };
    for (auto& c : cases) {
        // Starts null so that a class returned without a reason fails the string comparison
        // instead of passing on the text of the row before.
        const char* why = nullptr;
        EXPECT_EQ(vk_mem_class_of(&c.d.p, &c.d.m, &why), c.discrete) << c.what;
        EXPECT_STREQ(why, c.reason) << c.what;
    }
}

// Compares the first two lines in full, so wording, order and number format are all fixed here:
// the class and heaps come first, the memory types second. A field with no flags prints as a plain
// 0 with no names after it.
TEST(MemClass, ClassAndTypeLines)
{
    auto r = decide(kLavapipeLike, {});
    // An assertion that stops the test, because the indexing below would run past the end of a
    // shorter list.
    ASSERT_GE(r.lines.size(), 2u);
    // 2 GiB = 2048 MiB; heap flag 1; type flags 0xf.
    EXPECT_EQ(r.lines[0], "mem: class uma (not a discrete gpu; device type 4 cpu, llvmpipe); heap 0 2048 MiB flags 0x1 "
                          "DEVICE_LOCAL");
    EXPECT_EQ(r.lines[1], "mem: types; 0 heap 0 flags 0xf DEVICE_LOCAL HOST_VISIBLE HOST_COHERENT HOST_CACHED");
    auto d = decide(kDiscrete, {});
    EXPECT_EQ(d.lines[0], "mem: class discrete (device-local heap separate from host memory; device type 2 discrete, "
                          "Big GPU); heap 0 8192 MiB flags 0x1 DEVICE_LOCAL; heap 1 16384 MiB flags 0");
    EXPECT_EQ(d.lines[1], "mem: types; 0 heap 0 flags 0x1 DEVICE_LOCAL; 1 heap 1 flags 0x6 HOST_VISIBLE HOST_COHERENT; "
                          "2 heap 0 flags 0x7 DEVICE_LOCAL HOST_VISIBLE HOST_COHERENT");
    // Values off the common path: device type 7 is not one of Vulkan's and prints as unknown, heap
    // flags 3 are two bits and print two names, and type flag 0x10 is lazily allocated memory.
    auto odd = dev((VkPhysicalDeviceType)7, "odd", {{1 * GiB, 3}, {64 * MiB, 0}}, {{0, 0x10}});
    auto o = decide(odd, {});
    EXPECT_EQ(o.lines[0], "mem: class uma (not a discrete gpu; device type 7 unknown, odd); heap 0 1024 MiB flags 0x3 "
                          "DEVICE_LOCAL MULTI_INSTANCE; heap 1 64 MiB flags 0");
    EXPECT_EQ(o.lines[1], "mem: types; 0 heap 0 flags 0x10 LAZY");
}

// ---- Mode -----------------------------------------------------------------------

TEST(MemClass, Mode)
{
    // The last row shows that the words are case-sensitive: "Mirror" is refused with a warning and
    // the device's automatic mode applies, which is import here. A refused word therefore ends
    // with the same mode line as an unset one.
    struct Case {
        const Dev* d;
        const char* memory;   // null: unset
        int mode;
        const char* line;
        const char* warn;
    } cases[] = {
        {&kLavapipeLike, nullptr, VK_MEM_IMPORT,
         "mem: mode import (auto, uma): every CPU-visible pool is imported host memory", nullptr},
        {&kDiscrete, nullptr, VK_MEM_MIRROR,
         "mem: mode mirror (auto, discrete gpu): pools used as buffers get a device-local mirror", nullptr},
        {&kDiscrete, "auto", VK_MEM_MIRROR,
         "mem: mode mirror (auto, discrete gpu): pools used as buffers get a device-local mirror", nullptr},
        {&kDiscrete, "import", VK_MEM_IMPORT,
         "mem: mode import (QELT_MEMORY=import): every CPU-visible pool is imported host memory", nullptr},
        {&kLavapipeLike, "mirror", VK_MEM_MIRROR,
         "mem: mode mirror (QELT_MEMORY=mirror): pools used as buffers get a device-local mirror", nullptr},
        {&kLavapipeLike, "verify", VK_MEM_VERIFY,
         "mem: mode verify (QELT_MEMORY=verify): pools used as buffers get a device-local mirror", nullptr},
        {&kLavapipeLike, "Mirror", VK_MEM_IMPORT,
         "mem: mode import (auto, uma): every CPU-visible pool is imported host memory",
         "mem: QELT_MEMORY=Mirror is not import, mirror, verify or auto: auto"},
    };
    for (auto& c : cases) {
        std::map<std::string, std::string> s;
        if (c.memory)
            s["QELT_MEMORY"] = c.memory;
        auto r = decide(*c.d, s);
        EXPECT_EQ(r.d.mode, c.mode) << (c.memory ? c.memory : "unset");
        // The mode line has to be the last one reported, so a new line added after it in
        // vk_mem_decide() breaks this check.
        EXPECT_EQ(r.lines.back(), c.line);
        // A warning begins with the setting's name, whereas a forced mode line has it inside
        // brackets. That is why the prefix test can demand that no warning came even for rows that
        // set QELT_MEMORY.
        if (c.warn)
            EXPECT_TRUE(r.has(c.warn)) << c.warn;
        else
            EXPECT_FALSE(r.has_prefix("mem: QELT_MEMORY="));
    }
}

// ---- Shadow storage ---------------------------------------------------------------

TEST(MemClass, Shadow)
{
    const std::string on = "mem: shadow storage: CPU-visible pools are host-visible copies of guest memory, not imports";
    const std::string off = "mem: shadow storage off: NVIDIA's driver on a discrete GPU imports the CPU-visible pools "
                            "(QELT_SHADOW=1 turns it on)";
    // Three rules meet in the rows. Unset and "" both leave the choice to the device and driver;
    // exactly "0" turns shadows off without a line; other text such as "1" or "00" turns them on
    // and adds the setting's name to the line. The explicit "1" wins over the NVIDIA rule.
    struct Case {
        const Dev* d;
        uint32_t driver;
        const char* shadow;
        int want_on;
        std::string line;   // empty: no shadow line
    } cases[] = {
        {&kDiscrete, VK_DRIVER_ID_AMD_OPEN_SOURCE, nullptr, 1, on},
        {&kDiscrete, VK_DRIVER_ID_NVIDIA_PROPRIETARY, nullptr, 0, off},
        {&kDiscrete, VK_DRIVER_ID_NVIDIA_PROPRIETARY, "", 0, off},
        {&kLavapipeLike, VK_DRIVER_ID_NVIDIA_PROPRIETARY, nullptr, 1, on},   // uma: NVIDIA's rule does not apply
        {&kLavapipeLike, VK_DRIVER_ID_MESA_LLVMPIPE, "0", 0, ""},
        {&kDiscrete, VK_DRIVER_ID_NVIDIA_PROPRIETARY, "1", 1, on + " (QELT_SHADOW)"},
        {&kLavapipeLike, VK_DRIVER_ID_MESA_LLVMPIPE, "00", 1, on + " (QELT_SHADOW)"},
    };
    for (auto& c : cases) {
        std::map<std::string, std::string> s;
        if (c.shadow)
            s["QELT_SHADOW"] = c.shadow;
        auto r = decide(*c.d, s, c.driver);
        std::string what = std::string(c.shadow ? c.shadow : "unset") + " driver " + std::to_string(c.driver);
        EXPECT_EQ(r.d.shadow_on, c.want_on) << what;
        // Straight after the decision the live flag equals the wanted one; the two are separate
        // fields, so both are checked.
        EXPECT_EQ(r.d.shadow_live, c.want_on) << what;
        int shadow_lines = 0;
        // 19 is the length of "mem: shadow storage", the start shared by the on and off lines.
        // Counting the matches also catches a line reported twice, which has() would not.
        for (auto& l : r.lines)
            shadow_lines += l.compare(0, 19, "mem: shadow storage") == 0;
        if (c.line.empty())
            EXPECT_EQ(shadow_lines, 0) << what;
        else {
            EXPECT_EQ(shadow_lines, 1) << what;
            EXPECT_TRUE(r.has(c.line)) << what;
        }
        // The write-back line comes only with shadows wanted.
        EXPECT_EQ(r.has_prefix("mem: fence write-backs"), c.want_on == 1) << what;
    }
}

// ---- The other settings ----------------------------------------------------------------

TEST(MemClass, VolatileWriteWatchSettings)
{
    // A run outside 1-255, a reset below 1 or a number with trailing text keeps the default and
    // gives a warning naming it. The mode is 0 when off, 1 for on, 2 for "ab" and 3 for "ba". The
    // summary line needs an accepted setting: RUN=255 alone brings the "off" summary, a refused
    // RUN=256 brings none.
    struct Case {
        std::map<std::string, std::string> s;
        int mode, run, reset;
        std::vector<std::string> lines;   // expected among the lines
        bool summary;                     // a "volatile write-watch regions" line at all
    } cases[] = {
        {{}, 0, 4, 30, {}, false},
        {{{"QELT_WW_VOLATILE_RUN", "0"}}, 0, 4, 30, {"mem: QELT_WW_VOLATILE_RUN=0 is not 1-255: 4"}, false},
        {{{"QELT_WW_VOLATILE_RUN", "256"}}, 0, 4, 30, {"mem: QELT_WW_VOLATILE_RUN=256 is not 1-255: 4"}, false},
        {{{"QELT_WW_VOLATILE_RUN", "4x"}}, 0, 4, 30, {"mem: QELT_WW_VOLATILE_RUN=4x is not 1-255: 4"}, false},
        {{{"QELT_WW_VOLATILE_RESET", "0"}}, 0, 4, 30, {"mem: QELT_WW_VOLATILE_RESET=0 is not 1 or more: 30"}, false},
        {{{"QELT_WW_VOLATILE_RUN", "255"}}, 0, 255, 30, {"mem: volatile write-watch regions off (QELT_WW_VOLATILE)"},
         true},
        {{{"QELT_WW_VOLATILE", "1"}, {"QELT_WW_VOLATILE_RESET", "7"}},
         1,
         4,
         7,
         {"mem: volatile write-watch regions: peeked after 4 snapshots in a row that found pages, a reset every 7 "
          "submissions (QELT_WW_VOLATILE)"},
         true},
        {{{"QELT_WW_VOLATILE", "ab"}},
         2,
         4,
         30,
         {"mem: volatile write-watch regions in the B blocks: peeked after 4 snapshots in a row that found pages, a "
          "reset every 30 submissions (QELT_WW_VOLATILE)"},
         true},
        {{{"QELT_WW_VOLATILE", "ba"}, {"QELT_WW_VOLATILE_RUN", "1"}},
         3,
         1,
         30,
         {"mem: volatile write-watch regions in the A blocks: peeked after 1 snapshots in a row that found pages, a "
          "reset every 30 submissions (QELT_WW_VOLATILE)"},
         true},
    };
    for (auto& c : cases) {
        auto r = decide(kLavapipeLike, c.s);
        EXPECT_EQ(r.d.ww_vol_mode, c.mode);
        EXPECT_EQ(r.d.ww_vol_run, c.run);
        EXPECT_EQ(r.d.ww_vol_reset, c.reset);
        for (auto& l : c.lines)
            EXPECT_TRUE(r.has(l)) << l;
        // The warnings begin with "mem: QELT_WW_VOLATILE", so they do not match this prefix and
        // cannot be mistaken for a summary.
        EXPECT_EQ(r.has_prefix("mem: volatile write-watch regions"), c.summary);
    }
}

// Goes through the defaults first, then values that switch things off, then the A/B words and text
// that does not parse. The write-back line shows up with the defaults too, while the pre-snap line
// appears only when its setting departs from the default.
TEST(MemClass, MirrorSettingsAndKnobs)
{
    auto r = decide(kDiscrete, {});
    EXPECT_EQ(r.d.mirror_gap, 2);
    EXPECT_EQ(r.d.freeze_idle, 60);
    EXPECT_EQ(r.d.presnap_period_mode, 1);
    EXPECT_EQ(r.d.mirror_cpu_gen, 1);
    EXPECT_EQ(r.d.shadow_cpu_gen, 1);
    EXPECT_EQ(r.d.read_traps, 1);
    EXPECT_EQ(r.d.wb_defer, 1);
    EXPECT_FALSE(r.has_prefix("mem: mirror pre-snap"));
    EXPECT_TRUE(r.has("mem: fence write-backs queued while another thread holds shadow_lock (QELT_SHADOW_WB_DEFER)"));

    // A negative gap is clamped to 0 rather than refused, and 0 is a valid idle count. "ab" is
    // stored as 2 by the settings that take A/B blocks.
    r = decide(kDiscrete, {{"QELT_MIRROR_GAP", "-3"},
                           {"QELT_FREEZE_IDLE", "0"},
                           {"QELT_PRESNAP_PERIOD", "0"},
                           {"QELT_MIRROR_CPU_GEN", "0"},
                           {"QELT_SHADOW_CPU_GEN", "ab"},
                           {"QELT_READ_TRAPS", "0"},
                           {"QELT_SHADOW_WB_DEFER", "0"}});
    EXPECT_EQ(r.d.mirror_gap, 0);
    EXPECT_EQ(r.d.freeze_idle, 0);
    EXPECT_EQ(r.d.presnap_period_mode, 0);
    EXPECT_EQ(r.d.mirror_cpu_gen, 0);
    EXPECT_EQ(r.d.shadow_cpu_gen, 2);
    EXPECT_EQ(r.d.read_traps, 0);
    EXPECT_EQ(r.d.wb_defer, 0);
    EXPECT_TRUE(r.has("mem: mirror pre-snap: the pools synced in the submission before (QELT_PRESNAP_PERIOD)"));
    EXPECT_TRUE(r.has("mem: fence write-backs wait for shadow_lock (QELT_SHADOW_WB_DEFER)"));

    r = decide(kDiscrete, {{"QELT_PRESNAP_PERIOD", "ab"}, {"QELT_SHADOW_WB_DEFER", "ab"}, {"QELT_READ_TRAPS", "00"},
                           {"QELT_MIRROR_GAP", "x"}});
    // "x" is not a number, so the default gap of 2 stays. "00" leaves the read traps on, since it
    // is not exactly "0".
    EXPECT_EQ(r.d.mirror_gap, 2);
    EXPECT_EQ(r.d.read_traps, 1);
    EXPECT_TRUE(r.has("mem: mirror pre-snap: the pools synced in the submission before in the A blocks, each pool's "
                      "own sync period in the B blocks (QELT_PRESNAP_PERIOD)"));
    EXPECT_TRUE(r.has("mem: fence write-backs queued while another thread holds it in the B blocks; else wait for "
                      "shadow_lock (QELT_SHADOW_WB_DEFER)"));
    // Swapping the letters swaps the sides: with "ab" the A blocks use the submission before, with
    // "ba" the B blocks do.
    r = decide(kDiscrete, {{"QELT_PRESNAP_PERIOD", "ba"}});
    EXPECT_TRUE(r.has("mem: mirror pre-snap: the pools synced in the submission before in the B blocks, each pool's "
                      "own sync period in the A blocks (QELT_PRESNAP_PERIOD)"));

    // The dirty census needs the perf trace class too.
    EXPECT_EQ(decide(kDiscrete, {{"QELT_DIRTY_CENSUS", "1"}}, 0, 0).d.dirty_census, 0);
    // The driver argument stays 0 in all three calls; the last argument is the perf trace flag,
    // and the census is on only where both it and the setting are 1.
    EXPECT_EQ(decide(kDiscrete, {{"QELT_DIRTY_CENSUS", "1"}}, 0, 1).d.dirty_census, 1);
    EXPECT_EQ(decide(kDiscrete, {{"QELT_DIRTY_CENSUS", "0"}}, 0, 1).d.dirty_census, 0);
}

// ---- VRAM in use ----------------------------------------------------------------------

TEST(MemClass, VramSums)
{
    // The second argument is the answer used when the setting is null, and also for the unknown
    // word here. "driver" gives 0, "vma" gives 1 and "ab" gives 2, whatever that default is.
    EXPECT_EQ(vk_mem_vram_source_of(nullptr, 1), 1);
    EXPECT_EQ(vk_mem_vram_source_of(nullptr, 0), 0);
    EXPECT_EQ(vk_mem_vram_source_of("junk", 0), 0);
    EXPECT_EQ(vk_mem_vram_source_of("vma", 0), 1);
    EXPECT_EQ(vk_mem_vram_source_of("driver", 1), 0);
    EXPECT_EQ(vk_mem_vram_source_of("ab", 1), 2);

    // Two local heaps and a host heap between them.
    Dev d = dev(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "d", {{8 * GiB, LOCAL}, {16 * GiB, 0}, {256 * MiB, LOCAL}});
    // The figures are chosen so that each wrong sum shows. Driver usage and VMA block bytes differ
    // on both local heaps, and the host heap's 9 GiB and 5 GiB would stand out at once if it were
    // added in.
    VkPhysicalDeviceMemoryBudgetPropertiesEXT drv{};
    drv.heapBudget[0] = 7 * GiB;
    drv.heapBudget[1] = 15 * GiB;
    drv.heapBudget[2] = 200 * MiB;
    drv.heapUsage[0] = 3 * GiB;
    drv.heapUsage[1] = 9 * GiB;
    drv.heapUsage[2] = 10 * MiB;
    VmaBudget vma[3] = {};
    vma[0].statistics.blockBytes = 2 * GiB;
    vma[1].statistics.blockBytes = 5 * GiB;
    vma[2].statistics.blockBytes = 64 * MiB;
    uint64_t used, budget;
    EXPECT_EQ(vk_mem_vram_of(&d.m, &drv, vma, 0, &used, &budget), 1);
    EXPECT_EQ(used, 3 * GiB + 10 * MiB);
    EXPECT_EQ(budget, 7 * GiB + 200 * MiB);
    // Source 1 changes the usage alone: the used bytes now come from VMA's blocks, while the
    // budget is still the driver's 7 GiB + 200 MiB.
    EXPECT_EQ(vk_mem_vram_of(&d.m, &drv, vma, 1, &used, &budget), 1);
    EXPECT_EQ(used, 2 * GiB + 64 * MiB);
    EXPECT_EQ(budget, 7 * GiB + 200 * MiB);
    // Without the budget extension: VMA's blocks against the heap sizes, not exact.
    EXPECT_EQ(vk_mem_vram_of(&d.m, nullptr, vma, 0, &used, &budget), 0);
    // Source 0 asked for the driver's figure, but with no driver data the usage falls back to
    // VMA's block bytes. The return value 0 is what tells a caller that the pair is an estimate.
    EXPECT_EQ(used, 2 * GiB + 64 * MiB);
    EXPECT_EQ(budget, 8 * GiB + 256 * MiB);
}

// Without a device the queries must still return, with zeros, so callers need no check of their
// own before asking.
TEST(MemClass, NoDeviceAnswersZero)
{
    vk_mem_detach();
    // Set to 1 beforehand so that the zeros below prove the outputs were written and not merely
    // left alone.
    uint64_t used = 1, budget = 1;
    int exact = 1;
    EXPECT_EQ(vk_mem_vram(&used, &budget, &exact), 0);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(budget, 0u);
    EXPECT_EQ(exact, 0);
    EXPECT_EQ(vk_vram_full(), 0);
    EXPECT_EQ(vk_mem_prio_mode(), 0);
}

// ---- Headroom ---------------------------------------------------------------------------

TEST(Headroom, BlockRoomAndAnchor)
{
    // A heap larger than 1 GiB uses 256 MiB blocks, a smaller one an eighth of its size: 512 / 8 =
    // 64 MiB and 1024 / 8 = 128 MiB. One byte above 1 GiB the size jumps from 128 to 256 MiB.
    EXPECT_EQ(vk_headroom_block_of(16 * GiB), 256 * MiB);
    EXPECT_EQ(vk_headroom_block_of(512 * MiB), 64 * MiB);
    EXPECT_EQ(vk_headroom_block_of(1 * GiB), 128 * MiB);   // not larger than 1 GiB: an eighth
    EXPECT_EQ(vk_headroom_block_of(1 * GiB + 1), 256 * MiB);

    // 16 GiB budget: 85 % (integer division first) is 16 GiB / 100 * 85.
    uint64_t b = 16 * GiB, lim = b / 100 * 85, blk = 256 * MiB;
    // There is room while usage plus two blocks stays within the limit. With 256 MiB blocks, usage
    // may reach exactly the limit minus 512 MiB; one byte more and the answer is 0.
    EXPECT_EQ(vk_headroom_room_of(b, lim - 2 * blk, blk), 1);
    EXPECT_EQ(vk_headroom_room_of(b, lim - 2 * blk + 1, blk), 0);
    // A budget of 0 means no room, even with nothing in use.
    EXPECT_EQ(vk_headroom_room_of(0, 0, blk), 0);

    Dev d = dev(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "d", {{16 * GiB, LOCAL}, {32 * GiB, 0}, {16 * GiB, LOCAL}},
                {{0, DL}, {1, HV | HC}, {0, DL | HV | HC}});
    // Entries are indexed by heap, like the device's own list. Heap 2 is given 15 GiB of use,
    // beyond the 85 % line of about 13.6 GiB, so the small-anchor results below would change if it
    // were consulted instead of heap 0.
    VmaBudget vb[3] = {};
    vb[0].budget = 16 * GiB;
    vb[0].usage = 1 * GiB;
    vb[2].budget = 16 * GiB;
    vb[2].usage = 15 * GiB;   // the second heap of equal size is not the one looked at
    // Device-local type: half a block.
    EXPECT_EQ(vk_headroom_anchor_of(blk, 0, 1, 0, &d.m, vb), 128 * MiB);
    // Host-visible type on a discrete GPU with ample video memory: a sixteenth.
    EXPECT_EQ(vk_headroom_anchor_of(blk, 1, 1, 0, &d.m, vb), 16 * MiB);
    // Type 2 is device-local and host-visible at once; the host-visible rule decides, giving 256 /
    // 16 = 16 MiB and not the half block of type 0.
    EXPECT_EQ(vk_headroom_anchor_of(blk, 2, 1, 0, &d.m, vb), 16 * MiB);
    // ... but half a block while shadows are live, on uma, or with video memory short.
    EXPECT_EQ(vk_headroom_anchor_of(blk, 1, 1, 1, &d.m, vb), 128 * MiB);
    EXPECT_EQ(vk_headroom_anchor_of(blk, 1, 0, 0, &d.m, vb), 128 * MiB);
    // One byte past the last usage that leaves room for two 256 MiB blocks, so video memory counts
    // as short and the anchor grows to half a block. Taking that byte away below brings back the
    // sixteenth.
    vb[0].usage = (16 * GiB) / 100 * 85 - 512 * MiB + 1;
    EXPECT_EQ(vk_headroom_anchor_of(blk, 1, 1, 0, &d.m, vb), 128 * MiB);
    vb[0].usage = (16 * GiB) / 100 * 85 - 512 * MiB;
    EXPECT_EQ(vk_headroom_anchor_of(blk, 1, 1, 0, &d.m, vb), 16 * MiB);
    // No budget known for the big heap: the small anchor.
    vb[0].budget = 0;
    // The zero budget is handled apart from the room rule: vk_headroom_room_of() answers 0 for it,
    // which would otherwise select the half block.
    EXPECT_EQ(vk_headroom_anchor_of(blk, 1, 1, 0, &d.m, vb), 16 * MiB);
}

TEST(Headroom, VramFull)
{
    // The largest local heap is at index 2, behind a small local heap and a host heap, so the rule
    // has to search by size and flag rather than take the first entry.
    Dev d = dev(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "d", {{256 * MiB, LOCAL}, {32 * GiB, 0}, {8 * GiB, LOCAL}});
    VkPhysicalDeviceMemoryBudgetPropertiesEXT b{};
    b.heapBudget[2] = 7 * GiB;
    b.heapUsage[2] = 7 * GiB;
    b.heapBudget[0] = 256 * MiB;
    b.heapUsage[0] = 0;
    // Usage equal to the budget already counts as full; one byte less, checked further down, does
    // not.
    EXPECT_EQ(vk_vram_full_of(1, &d.m, &b), 1);
    EXPECT_EQ(vk_vram_full_of(0, &d.m, &b), 0);   // an integrated GPU never
    b.heapUsage[2] = 7 * GiB - 1;
    EXPECT_EQ(vk_vram_full_of(1, &d.m, &b), 0);
    b.heapUsage[0] = 256 * MiB;   // the small heap full does not count
    EXPECT_EQ(vk_vram_full_of(1, &d.m, &b), 0);
    // With a budget of 0 the usage of 1 is above it, yet the heap is not reported full, since
    // there is no budget to measure against.
    b.heapBudget[2] = 0;
    b.heapUsage[2] = 1;
    EXPECT_EQ(vk_vram_full_of(1, &d.m, &b), 0);
    // Heap 0's figures in b are still 256 MiB used of 256 MiB. The answer is 0 because this device
    // has no local heap to look at, not because there is space left.
    Dev host_only = dev(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "d", {{8 * GiB, 0}});
    EXPECT_EQ(vk_vram_full_of(1, &host_only.m, &b), 0);
}

TEST(Headroom, Setting)
{
    // Headroom is on unless the text says no. Here "00" means off, unlike in QELT_SHADOW, where it
    // turns shadows on, so the two parsers are not interchangeable.
    struct Case {
        const char* v;
        int on;
    } cases[] = {{nullptr, 1}, {"", 1}, {"0", 0}, {"off", 0}, {"No", 0}, {"false", 0},
                 {"1", 1},     {"on", 1}, {"2", 1}, {"00", 0}, {"yes", 1}};
    for (auto& c : cases)
        EXPECT_EQ(vk_headroom_parse(c.v), c.on) << (c.v ? c.v : "null");
    setenv("QELT_VRAM_HEADROOM", "0", 1);
    // A change in the environment takes effect only once the knobs are read again, so each setenv
    // or unsetenv is followed by this call. The second pair also puts the default back for the
    // tests that run later.
    vk_mem_knobs_read();
    EXPECT_EQ(vk_headroom_callbacks(), nullptr);
    unsetenv("QELT_VRAM_HEADROOM");
    vk_mem_knobs_read();
    // With headroom on, only the allocation hook is filled in. VMA accepts a null member here, so
    // no free hook and no user data are needed.
    const VmaDeviceMemoryCallbacks* cb = vk_headroom_callbacks();
    ASSERT_NE(cb, nullptr);
    EXPECT_NE(cb->pfnAllocate, nullptr);
    EXPECT_EQ(cb->pfnFree, nullptr);
    EXPECT_EQ(cb->pUserData, nullptr);
}

// ---- Priorities ------------------------------------------------------------------------

TEST(MemPrio, SettingRule)
{
    // The columns after the text are whether memory priority and pageable memory are supported.
    // Without the first the mode is 0 and nothing is printed, even for "ab". With the first but
    // not the second, "ab" falls back to 1 with a line saying why.
    struct Case {
        const char* v;
        int prio, pageable, mode;
        const char* line;
    } cases[] = {
        {nullptr, 1, 1, 1, nullptr},
        {"", 1, 1, 1, nullptr},
        {"0", 1, 1, 0, nullptr},
        {"1", 1, 1, 1, nullptr},
        {"ab", 1, 1, 2, nullptr},
        {"2", 1, 1, 1, "vk: QELT_VK_MEM_PRIORITY=2 is not 0, 1 or ab: default used"},
        {"ab", 1, 0, 1, "vk: QELT_VK_MEM_PRIORITY=ab needs VK_EXT_pageable_device_local_memory: on instead"},
        {"1", 0, 1, 0, nullptr},
        {"ab", 0, 1, 0, nullptr},
    };
    for (auto& c : cases) {
        // -1 is not a mode, so a parser that was never called cannot pass for one that answered 0.
        int got = -1;
        std::string err = capture_stderr([&] { got = vk_mem_prio_parse(c.v, c.prio, c.pageable); });
        EXPECT_EQ(got, c.mode) << (c.v ? c.v : "null");
        if (c.line)
            EXPECT_NE(err.find(c.line), std::string::npos) << err;
        else
            EXPECT_EQ(err.find("QELT_VK_MEM_PRIORITY"), std::string::npos) << err;
    }
}

TEST(MemPrio, BlockPriorityAndReserve)
{
    // The arguments are placement, in use, and on. Placement 2 gets 0.9 and an idle placement 1
    // gets 0.2; a block in use in placement 1, placement 3, and the off state get 0.5.
    EXPECT_FLOAT_EQ(vk_mem_prio_block(2, 0, 1), 0.9f);
    EXPECT_FLOAT_EQ(vk_mem_prio_block(2, 1, 0), 0.5f);
    EXPECT_FLOAT_EQ(vk_mem_prio_block(1, 0, 1), 0.2f);
    EXPECT_FLOAT_EQ(vk_mem_prio_block(1, 0, 0), 0.5f);
    EXPECT_FLOAT_EQ(vk_mem_prio_block(1, 1, 1), 0.5f);
    EXPECT_FLOAT_EQ(vk_mem_prio_block(3, 0, 1), 0.5f);

    // The minimum drops to 0 for the flag pair 1, 0 and for a negative count; otherwise the count
    // passes through. The maximum below is stricter: it needs both flags to be 1.
    EXPECT_EQ(vk_rt_reserve_min_blocks(1, 0, 3), 0u);
    EXPECT_EQ(vk_rt_reserve_min_blocks(0, 0, 3), 3u);
    EXPECT_EQ(vk_rt_reserve_min_blocks(1, 1, -2), 0u);
    EXPECT_EQ(vk_rt_reserve_min_blocks(1, 1, 4), 4u);
    EXPECT_EQ(vk_rt_reserve_min_blocks(0, 1, -1), 0u);
    EXPECT_EQ(vk_rt_reserve_max_blocks(1, 1, 3), 3u);
    EXPECT_EQ(vk_rt_reserve_max_blocks(0, 1, 3), 0u);
    EXPECT_EQ(vk_rt_reserve_max_blocks(1, 0, 3), 0u);
    EXPECT_EQ(vk_rt_reserve_max_blocks(1, 1, 0), 0u);
}

// A fake driver entry point: the calls a pass makes.
std::vector<std::pair<uint64_t, float>> g_calls;
// Declared with Vulkan's calling convention so that it fits the function pointer the device table
// expects. It records the handle and value in call order and touches nothing else.
VKAPI_ATTR void VKAPI_CALL fake_set_priority(VkDevice, VkDeviceMemory m, float p)
{
    g_calls.push_back({(uint64_t)(uintptr_t)m, p});
}

// Turns a plain number into a handle that serves purely as an identity. Going through uintptr_t
// lets the cast work whether the handle type is a pointer or a 64-bit integer.
VkDeviceMemory mem(uint64_t v) { return (VkDeviceMemory)(uintptr_t)v; }

// Attaches a device whose priority entry point is the recorder above, so a test can count the
// calls a pass makes. Detaching afterwards keeps that entry point from staying in use in later
// tests.
struct PrioFixture : ::testing::Test {
    void SetUp() override
    {
        VkMemDev d{};
        d.has_memory_priority = 1;
        d.has_pageable = 1;
        d.set_memory_priority = fake_set_priority;
        vk_mem_attach(&d);
        g_calls.clear();
    }
    void TearDown() override { vk_mem_detach(); }
    // One pass; returns the pass's counts.
    VkPrioRound pass(std::vector<VkMemBlock> b, int on = 1, int dry = 0)
    {
        // The round carries input and output: on and dry are set here before the pass, and the
        // zeroed counters come back filled.
        VkPrioRound r{};
        r.on = on;
        r.dry = dry;
        vk_mem_prio_apply(b.data(), (uint32_t)b.size(), &r);
        return r;
    }
    float last(uint64_t m)
    {
        // -1 lies outside the priority range of 0 to 1, so a block that got no call cannot match
        // an expected value. Later calls overwrite earlier ones, which leaves the newest.
        float p = -1;
        for (auto& c : g_calls)
            if (c.first == m)
                p = c.second;
        return p;
    }
};

TEST_F(PrioFixture, ChangesOnlyWhenTheClassChanges)
{
    // 0x11: render-target reserve, 0x12: pool block in use, 0x13: other placement, not hot.
    auto r = pass({{mem(0x11), 4 * MiB, 2, 0}, {mem(0x12), 8 * MiB, 1, 1}, {mem(0x13), 2 * MiB, 3, 0}});
    // All three are set on first sight, even the two whose value is 0.5, because no earlier value
    // is on record for them.
    EXPECT_EQ(r.calls, 3u);
    EXPECT_EQ(g_calls.size(), 3u);
    EXPECT_FLOAT_EQ(last(0x11), 0.9f);
    EXPECT_FLOAT_EQ(last(0x12), 0.5f);
    EXPECT_FLOAT_EQ(last(0x13), 0.5f);
    // The counters group by class and not by priority: reserve, in use, and neither. Block 0x13
    // lands in the third group although its priority is 0.5 and not 0.2.
    EXPECT_EQ(r.n[0], 1u);
    EXPECT_EQ(r.n[1], 1u);
    EXPECT_EQ(r.n[2], 1u);
    EXPECT_EQ(r.bytes[0], 4 * MiB);
    EXPECT_EQ(r.bytes[2], 2 * MiB);

    // Nothing changed: no driver calls.
    g_calls.clear();
    r = pass({{mem(0x11), 4 * MiB, 2, 0}, {mem(0x12), 8 * MiB, 1, 1}, {mem(0x13), 2 * MiB, 3, 0}});
    EXPECT_EQ(r.calls, 0u);
    EXPECT_TRUE(g_calls.empty());

    // The pool block goes cold: 0.2 at the next pass, once.
    r = pass({{mem(0x11), 4 * MiB, 2, 0}, {mem(0x12), 8 * MiB, 1, 0}, {mem(0x13), 2 * MiB, 3, 0}});
    EXPECT_EQ(r.calls, 1u);
    EXPECT_FLOAT_EQ(last(0x12), 0.2f);
    // Block 0x12 has joined 0x13 in the third group.
    EXPECT_EQ(r.n[2], 2u);

    // A/B side A: every block 0.5; only the two that differ change; back on restores them.
    g_calls.clear();
    r = pass({{mem(0x11), 4 * MiB, 2, 0}, {mem(0x12), 8 * MiB, 1, 0}, {mem(0x13), 2 * MiB, 3, 0}}, 0);
    // 0x11 goes from 0.9 to 0.5 and 0x12 from 0.2 to 0.5; 0x13 was at 0.5 already and gets no
    // call.
    EXPECT_EQ(r.calls, 2u);
    EXPECT_FLOAT_EQ(last(0x11), 0.5f);
    EXPECT_FLOAT_EQ(last(0x12), 0.5f);
    r = pass({{mem(0x11), 4 * MiB, 2, 0}, {mem(0x12), 8 * MiB, 1, 0}, {mem(0x13), 2 * MiB, 3, 0}}, 1);
    EXPECT_EQ(r.calls, 2u);
    EXPECT_FLOAT_EQ(last(0x11), 0.9f);
    EXPECT_FLOAT_EQ(last(0x12), 0.2f);

    // A block missing from one pass is forgotten and set again when it returns.
    g_calls.clear();
    r = pass({{mem(0x11), 4 * MiB, 2, 0}});
    EXPECT_EQ(r.calls, 0u);
    r = pass({{mem(0x11), 4 * MiB, 2, 0}, {mem(0x12), 8 * MiB, 1, 0}});
    // The value 0.2 is the same as before the gap, yet it is sent again. This matters because
    // Vulkan may give a freed handle's value to a new allocation, which would not have the old
    // priority.
    EXPECT_EQ(r.calls, 1u);
    EXPECT_FLOAT_EQ(last(0x12), 0.2f);
}

// Holds are counted per block, and a held block is treated as in use even when the list passed in
// says it is idle.
TEST_F(PrioFixture, HeldBlocksNeverGoCold)
{
    vk_mem_prio_hold(mem(0x21), 1);
    vk_mem_prio_hold(mem(0x21), 1);
    vk_mem_prio_hold(mem(0x22), 1);   // held but not listed: visited as a 0-byte block in use
    auto r = pass({{mem(0x21), 8 * MiB, 1, 0}});
    EXPECT_FLOAT_EQ(last(0x21), 0.5f);
    EXPECT_FLOAT_EQ(last(0x22), 0.5f);
    // Both held blocks are counted as in use, but the 8 MiB all come from 0x21, the one that was
    // listed.
    EXPECT_EQ(r.n[1], 2u);
    EXPECT_EQ(r.bytes[1], 8 * MiB);
    EXPECT_EQ(r.n[2], 0u);
    // One hold dropped: still held.
    vk_mem_prio_hold(mem(0x21), 0);
    g_calls.clear();
    r = pass({{mem(0x21), 8 * MiB, 1, 0}});
    EXPECT_EQ(r.calls, 0u);
    // The last hold dropped: cold at the next pass. Dropping an unknown block does nothing.
    vk_mem_prio_hold(mem(0x21), 0);
    vk_mem_prio_hold(mem(0x99), 0);
    r = pass({{mem(0x21), 8 * MiB, 1, 0}});
    EXPECT_FLOAT_EQ(last(0x21), 0.2f);
    // Drops the remaining hold so that this test leaves none behind.
    vk_mem_prio_hold(mem(0x22), 0);
}

TEST_F(PrioFixture, DryCountsButCallsNothing)
{
    std::vector<VkMemBlock> b;
    for (uint64_t i = 0; i < 600; i++)   // more than the first table holds
        b.push_back({mem(0x1000 + i), MiB, (uint8_t)(i % 2 ? 1 : 2), 0});
    auto r = pass(b, 1, 1);
    // In a dry round this counts the calls that would have been made. Even indices are placement 2
    // and odd ones an idle placement 1, which gives the 300 and 300 below.
    EXPECT_EQ(r.calls, 600u);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(r.n[0], 300u);
    EXPECT_EQ(r.n[2], 300u);
    // The dry pass recorded them: a second one counts nothing.
    r = pass(b, 1, 1);
    EXPECT_EQ(r.calls, 0u);
}

TEST_F(PrioFixture, ThreadStartsAndStops)
{
    uint64_t r0 = 0, c0 = 0, r1 = 0, r2 = 0, c = 0;
    // Baseline for the running totals, so the test asks for three more rounds and does not depend
    // on what earlier tests counted.
    vk_mem_prio_counts(&r0, &c0);
    unsetenv("QELT_VK_MEM_PRIORITY");
    unsetenv("QELT_VK_MEM_PRIORITY_DRY");
    vk_mem_knobs_read();
    std::string err = capture_stderr([&] {
        vk_mem_prio_start_ms(10);
        vk_mem_prio_start_ms(10);   // running already: nothing
        // Polls for at most 300 waits of 10 ms, about 3 seconds, and leaves as soon as three
        // rounds are seen, so a slow machine gets time without a fast one having to wait.
        for (int i = 0; i < 300; i++) {
            vk_mem_prio_counts(&r1, &c);
            if (r1 >= r0 + 3)
                break;
            plat_sleep_ms(10);
        }
        vk_mem_prio_stop();
        // Read again after the stop, since further rounds may have run between the last poll and
        // the join. The 50 ms wait that follows spans five periods, enough for a thread still
        // alive to show itself.
        vk_mem_prio_counts(&r1, &c);
        plat_sleep_ms(50);
        vk_mem_prio_counts(&r2, &c);
    });
    EXPECT_GE(r1, r0 + 3);
    EXPECT_EQ(r2, r1);   // joined: no pass after the stop
    const char* line = "vk: memory priorities: a thread every 10 ms sets them as textures are used";
    size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    // Searching on from just past the first match proves the line was printed once, so the second
    // start neither spawned nor announced another thread.
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;

    // No entry point for priorities: no thread.
    VkMemDev d{};
    // Priorities are reported as supported but the function pointer stays null, which on its own
    // must be enough to keep the thread from starting.
    d.has_memory_priority = 1;
    vk_mem_attach(&d);
    err = capture_stderr([] { vk_mem_prio_start(); });
    EXPECT_NE(err.find("vk: memory priorities: no thread, they stay as allocated"), std::string::npos) << err;
    // No thread is running at this point, so the stop must also work when there is nothing to
    // join.
    vk_mem_prio_stop();
}

} // namespace
