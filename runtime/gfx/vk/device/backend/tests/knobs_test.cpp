// The back end's settings as its record reads them: each name's default and
// parsing (the replay mode's boolean row, plain numbers that fall back to
// their default on anything but digits, "set and not 0", the knob modes).
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include "gfx/vk/device/backend/vk_backend_knobs.h"

namespace {

// One row of the table: the variable to set, the text it gets, and the number one field of the
// record must hold after a fresh read.
struct Case {
    const char* name;
    const char* value;   // nullptr: unset
    // Picks the field to check; a plain function pointer, so fields of different types fit one
    // table.
    uint64_t (*field)(const VkBackendKnobs&);
    uint64_t want;
};

// These readers widen their field to uint64_t so that one comparison serves every row; a negative
// field would turn into a huge number and fail its row.
uint64_t async_of(const VkBackendKnobs& k) { return (uint64_t)k.replay_async; }
uint64_t hold_of(const VkBackendKnobs& k) { return k.hold_ms; }
uint64_t reg_queued_of(const VkBackendKnobs& k) { return (uint64_t)k.reg_queued; }
uint64_t reg_late_of(const VkBackendKnobs& k) { return (uint64_t)k.reg_late; }
uint64_t check_of(const VkBackendKnobs& k) { return (uint64_t)k.replay_check; }
uint64_t delay_of(const VkBackendKnobs& k) { return k.replay_delay_us; }
uint64_t mapv_of(const VkBackendKnobs& k) { return (uint64_t)k.mapv_drain; }
uint64_t ready_of(const VkBackendKnobs& k) { return (uint64_t)k.present_ready; }
uint64_t flip_of(const VkBackendKnobs& k) { return (uint64_t)k.fg_flip_thread; }
uint64_t vblank_of(const VkBackendKnobs& k) { return (uint64_t)k.fg_vblank; }

TEST(BackendKnobs, EachSettingKeepsItsDefaultAndParsing)
{
    // Rows for one name show where its parsing turns: "7" gives 7, but "7ms" falls back whole to
    // 50 instead of stopping at the 7.
    const Case cases[] = {
        {"QELT_REPLAY_ASYNC", nullptr, async_of, 1},
        {"QELT_REPLAY_ASYNC", "0", async_of, 0},
        {"QELT_QUEUE_HOLD_MS", nullptr, hold_of, 50},
        {"QELT_QUEUE_HOLD_MS", "", hold_of, 50},
        {"QELT_QUEUE_HOLD_MS", "7", hold_of, 7},
        {"QELT_QUEUE_HOLD_MS", "7ms", hold_of, 50},
        {"QELT_REG_QUEUED", nullptr, reg_queued_of, 0},
        {"QELT_REG_QUEUED", "2", reg_queued_of, 1},
        {"QELT_REG_QUEUED", "on", reg_queued_of, 0},
        {"QELT_REG_LATE", "0", reg_late_of, 0},
        {"QELT_REG_LATE", "1", reg_late_of, 1},
        {"QELT_REPLAY_CHECK", nullptr, check_of, 0},
        {"QELT_REPLAY_CHECK", "0", check_of, 0},
        {"QELT_REPLAY_CHECK", "yes", check_of, 1},
        {"QELT_REPLAY_DELAY_US", nullptr, delay_of, 0},
        {"QELT_REPLAY_DELAY_US", "250", delay_of, 250},
        {"QELT_MAPV_DRAIN", nullptr, mapv_of, 0},
        {"QELT_MAPV_DRAIN", "ab", mapv_of, 2},
        {"QELT_PRESENT_READY", nullptr, ready_of, 1},
        {"QELT_PRESENT_READY", "0", ready_of, 0},
        {"QELT_FG_FLIP_THREAD", "ba", flip_of, 3},
        {"QELT_FG_VBLANK", nullptr, vblank_of, 1},
        {"QELT_FG_VBLANK", "0", vblank_of, 0},
        {"QELT_FG_VBLANK", "off", vblank_of, 1},
    };
    for (const Case& c : cases) {
        // A null value removes the variable, so one inherited from the caller's environment can't
        // hide the default.
        if (c.value)
            setenv(c.name, c.value, 1);
        else
            unsetenv(c.name);
        // The record has to be read again after each change, or the check would see the previous
        // row's settings.
        vk_backend_knobs_read();
        // EXPECT, not ASSERT: a failing row still reaches the unsetenv below, and the remaining
        // rows run.
        EXPECT_EQ(c.field(vk_backend_knobs()), c.want) << c.name << "=" << (c.value ? c.value : "(unset)");
        unsetenv(c.name);
    }
    // By now every name in the table is unset, so this read keeps the last row's value from
    // staying in the record for later tests in the process.
    vk_backend_knobs_read();
}

}  // namespace
