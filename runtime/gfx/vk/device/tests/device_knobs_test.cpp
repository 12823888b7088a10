// The device's settings as its record reads them: each name's default and
// parsing (atoi, hex, decimal or 0x numbers that fall back to their default,
// clamps, knob modes that leave the default to the topology, "set" against
// "empty", exact words) and the live GPU choice.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "gfx/vk/device/vk_device_knobs.h"

namespace {

// One row sets one variable, reads the whole record again and compares one field. Several rows may
// use the same variable, either for other values or to look at another field filled from it.
struct Case {
    const char* name;
    const char* value;   // nullptr: unset
    // Every accessor returns a double, so that flags, counts, fractions and an address-sized
    // number fit one column and one comparison.
    double (*field)(const VkDeviceKnobs&);
    double want;
};

double guard_of(const VkDeviceKnobs& k) { return k.fence_early_guard; }
double sg_of(const VkDeviceKnobs& k) { return k.subgroup; }
double cs_set_of(const VkDeviceKnobs& k) { return k.cs_subgroup_set; }
// Gives -1 while the setting is not in force, so that an explicit 0, which has a meaning of its
// own, is not confused with an unset variable.
double cs_of(const VkDeviceKnobs& k) { return k.cs_subgroup_set ? k.cs_subgroup : -1; }
double prio_of(const VkDeviceKnobs& k) { return k.fg_queue_prio; }
double feedback_of(const VkDeviceKnobs& k) { return k.feedback; }
double core_of(const VkDeviceKnobs& k) { return k.replay_core; }
double apart_of(const VkDeviceKnobs& k) { return k.submit_apart; }
// The cast is exact for values up to 2^53, far above the 255 that the table expects from "ff".
double wpage_of(const VkDeviceKnobs& k) { return (double)k.trace_wpage; }
double placed_of(const VkDeviceKnobs& k) { return k.placed; }
double reflex_of(const VkDeviceKnobs& k) { return k.reflex; }
double sim_of(const VkDeviceKnobs& k) { return k.gpu_sim_ms; }
double submit_of(const VkDeviceKnobs& k) { return k.submit_thread; }
double recorder_of(const VkDeviceKnobs& k) { return k.recorder; }
// Forced and on are separate answers from one variable: "1" forces, while "yes" turns the feature
// on without forcing it.
double nvon_forced_of(const VkDeviceKnobs& k) { return k.fg_nvof_forced; }
double nvof_of(const VkDeviceKnobs& k) { return k.fg_nvof; }
double mp_set_of(const VkDeviceKnobs& k) { return k.mem_priority.set; }
// An empty value counts as set but not as given, so the two accessors differ for "" and the table
// checks both.
double mp_given_of(const VkDeviceKnobs& k) { return k.mem_priority.given(); }
double antilag_of(const VkDeviceKnobs& k) { return k.antilag; }

TEST(DeviceKnobs, EachSettingKeepsItsDefaultAndParsing)
{
    // The rows pin down how odd input falls. "16w" is not a whole number and gives the default 32,
    // whereas "x" for the guard goes through atoi and gives 0. The priority is clamped to 0
    // through 1, so "2" becomes 1 and "-1" becomes 0. Words must match exactly: "Restart" is not
    // "restart" and keeps the default 2. For the A/B modes "ab" gives 2 and "ba" gives 3.
    const Case cases[] = {
        {"QELT_FENCE_EARLY_GUARD", nullptr, guard_of, 2},
        {"QELT_FENCE_EARLY_GUARD", "", guard_of, 2},
        {"QELT_FENCE_EARLY_GUARD", "1", guard_of, 1},
        {"QELT_FENCE_EARLY_GUARD", "x", guard_of, 0},   // atoi
        {"QELT_VK_SUBGROUP", nullptr, sg_of, 32},
        {"QELT_VK_SUBGROUP", "0x40", sg_of, 64},
        {"QELT_VK_SUBGROUP", "16w", sg_of, 32},
        {"QELT_VK_CS_SUBGROUP", nullptr, cs_set_of, 0},
        {"QELT_VK_CS_SUBGROUP", "abc", cs_set_of, 0},
        {"QELT_VK_CS_SUBGROUP", "0", cs_of, 0},          // set: 0 turns the wide compute size off
        {"QELT_VK_CS_SUBGROUP", "64", cs_of, 64},
        {"QELT_FG_QUEUE_PRIO", nullptr, prio_of, 0},
        {"QELT_FG_QUEUE_PRIO", "2", prio_of, 1},
        {"QELT_FG_QUEUE_PRIO", "-1", prio_of, 0},
        {"QELT_FG_QUEUE_PRIO", "0.25", prio_of, 0.25},
        {"QELT_FEEDBACK", nullptr, feedback_of, 2},
        {"QELT_FEEDBACK", "0", feedback_of, 0},
        {"QELT_FEEDBACK", "restart", feedback_of, 1},
        {"QELT_FEEDBACK", "Restart", feedback_of, 2},
        {"QELT_REPLAY_CORE", nullptr, core_of, -1},
        {"QELT_REPLAY_CORE", "", core_of, -1},
        {"QELT_REPLAY_CORE", "0", core_of, 0},
        {"QELT_REPLAY_CORE", "ab", core_of, 2},
        {"QELT_REPLAY_CORE", "yes", core_of, 1},
        {"QELT_SUBMIT_APART", nullptr, apart_of, 1},
        {"QELT_SUBMIT_APART", "ba", apart_of, 3},
        {"QELT_TRACE_WPAGE", nullptr, wpage_of, 0},
        {"QELT_TRACE_WPAGE", "ff", wpage_of, 255},
        {"QELT_VK_PLACED", "2", placed_of, 1},
        {"QELT_VK_PLACED", "0", placed_of, 0},
        {"QELT_VK_PLACED", "1x", placed_of, 0},
        {"QELT_REFLEX", "", reflex_of, 0},
        {"QELT_REFLEX", "off", reflex_of, 0},
        {"QELT_REFLEX", "boost", reflex_of, 1},
        {"QELT_GPU_SIM", nullptr, sim_of, 0},
        {"QELT_GPU_SIM", "0.5", sim_of, 0.5},
        {"QELT_SUBMIT_THREAD", nullptr, submit_of, 1},
        {"QELT_SUBMIT_THREAD", "0", submit_of, 0},
        {"QELT_VK_RECORDER", nullptr, recorder_of, 1},
        {"QELT_VK_RECORDER", "ab", recorder_of, 2},
        {"QELT_FG_NVOF", "1", nvon_forced_of, 1},
        {"QELT_FG_NVOF", "yes", nvon_forced_of, 0},
        {"QELT_FG_NVOF", "yes", nvof_of, 1},
        {"QELT_FG_NVOF", "0", nvof_of, 0},
        {"QELT_VK_MEM_PRIORITY", nullptr, mp_set_of, 0},
        {"QELT_VK_MEM_PRIORITY", "", mp_set_of, 1},
        {"QELT_VK_MEM_PRIORITY", "", mp_given_of, 0},
        {"QELT_ANTILAG", "on", antilag_of, 1},
        {"QELT_ANTILAG", "1", antilag_of, 0},
    };
    // A null value removes the variable instead of skipping the step, so a value inherited from
    // the caller's environment cannot pass for the default.
    for (const Case& c : cases) {
        if (c.value)
            setenv(c.name, c.value, 1);
        else
            unsetenv(c.name);
        // The record is a snapshot, so setenv alone changes nothing that the accessors see until
        // this call.
        vk_device_knobs_read();
        EXPECT_DOUBLE_EQ(c.field(vk_device_knobs()), c.want) << c.name << "=" << (c.value ? c.value : "(unset)");
        unsetenv(c.name);
    }
    // Leaves the record as read without any of the table's variables, because the last row's value
    // would otherwise still stand in it after its unsetenv.
    vk_device_knobs_read();
}

// The digit at the end of the variable's name selects the array entry. The text is kept unparsed,
// and entry 2 staying null shows that the value does not spill into its neighbour.
TEST(DeviceKnobs, AHeapLimitIsKeptByItsIndexWithItsName)
{
    setenv("QELT_GPU_MEM_LIMIT_HEAP3", "700", 1);
    vk_device_knobs_read();
    const VkDeviceKnobs& k = vk_device_knobs();
    EXPECT_STREQ(k.mem_limit_heap[3].get(), "700");
    EXPECT_EQ(k.mem_limit_heap[3].name, "QELT_GPU_MEM_LIMIT_HEAP3");
    EXPECT_EQ(k.mem_limit_heap[2].get(), nullptr);
    unsetenv("QELT_GPU_MEM_LIMIT_HEAP3");
    vk_device_knobs_read();
}

// Unlike the tests above, this one never calls vk_device_knobs_read. The expected values can only
// come from the environment at the moment of each call, which lets the choice change while the
// process runs.
TEST(DeviceKnobs, TheGpuChoiceIsReadAtEachCall)
{
    const struct {
        const char* value;
        // Unset and empty both give -1, meaning no choice. Text that is not a number gives 0,
        // which is a valid index and not the same as no choice.
        int want;
    } cases[] = {{nullptr, -1}, {"", -1}, {"3", 3}, {"x", 0}};
    for (auto& c : cases) {
        if (c.value)
            setenv("QELT_GPU_INDEX", c.value, 1);
        else
            unsetenv("QELT_GPU_INDEX");
        EXPECT_EQ(vk_device_gpu_index_live(), c.want) << (c.value ? c.value : "(unset)");
    }
    unsetenv("QELT_GPU_INDEX");
    // An empty name is treated as no name and gives null, so a caller needs only the null check.
    setenv("QELT_GPU_NAME", "", 1);
    EXPECT_EQ(vk_device_gpu_name_live(), nullptr);
    setenv("QELT_GPU_NAME", "llvm", 1);
    EXPECT_STREQ(vk_device_gpu_name_live(), "llvm");
    unsetenv("QELT_GPU_NAME");
}

}  // namespace
