// The GPU memory's settings as its record reads them, where the parsing is
// more than "set and not 0": numbers through atoi, atoll, strtol or strtoll
// with their clamps and fallbacks, settings that depend on one another, and
// the texts kept for the device's own parsing.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "gfx/vk/mem/vk_mem_knobs.h"

namespace {

using Env = std::vector<std::pair<const char*, const char*>>;   // value nullptr: unset

// One row of the table: the environment to set up, the setting to look at and the value it must
// have. The field is a plain function pointer, so only lambdas without captures fit it.
struct Case {
    Env env;
    int64_t (*field)(const VkMemKnobs&);
    int64_t want;
};

// Builds the text shown when a row fails. An unset variable prints as (unset) and an empty one as
// nothing after the equals sign, so the two can be told apart; the null check also keeps a null
// pointer out of the string concatenation.
std::string describe(const Env& env)
{
    std::string s;
    for (auto& e : env)
        s += std::string(e.first) + "=" + (e.second ? e.second : "(unset)") + " ";
    return s;
}

// Runs the rows one after another through the process environment and the one shared record: apply
// a row's variables, read the record again, compare one field, clear the variables.
TEST(MemKnobs, EachSettingKeepsItsDefaultAndParsing)
{
    auto chunk = [](const VkMemKnobs& k) { return (int64_t)k.phys_chunk; };
    auto phys_lazy = [](const VkMemKnobs& k) { return (int64_t)k.phys_lazy; };
    auto span = [](const VkMemKnobs& k) { return (int64_t)k.cap_span_kib; };
    // Packs two fields into one number so that one row checks both: 4 threads with the A/B flag
    // set give 4 * 10 + 1 = 41, and 16 threads without it give 160.
    auto wb_par = [](const VkMemKnobs& k) { return (int64_t)(k.wb_par * 10 + k.wb_par_ab); };
    auto race = [](const VkMemKnobs& k) { return (int64_t)k.shadow_race; };
    auto lost = [](const VkMemKnobs& k) { return (int64_t)k.shadow_lost; };
    auto ssbo = [](const VkMemKnobs& k) { return (int64_t)k.usnap_ssbo_kib; };
    auto cmp_x = [](const VkMemKnobs& k) { return (int64_t)k.usnap_cmp_x; };
    // Widening to 64 bits keeps the upper clamp positive: the row with 99999999999 expects
    // 4294967295, not -1.
    auto sweep = [](const VkMemKnobs& k) { return (int64_t)k.spill_sweep_ms; };
    auto cached = [](const VkMemKnobs& k) { return (int64_t)k.shadow_cached; };
    auto cpu_wins = [](const VkMemKnobs& k) { return (int64_t)k.shadow_cpu_wins; };
    auto vram_log = [](const VkMemKnobs& k) { return (int64_t)k.vram_log; };
    auto import_fail = [](const VkMemKnobs& k) { return (int64_t)k.import_fail_every; };
    auto labels = [](const VkMemKnobs& k) { return (int64_t)k.pool_labels; };
    auto fix_zero = [](const VkMemKnobs& k) { return (int64_t)k.fix_zero; };
    auto headroom = [](const VkMemKnobs& k) { return (int64_t)k.headroom; };
    auto lazy_pools = [](const VkMemKnobs& k) { return (int64_t)k.lazy_pools; };
    auto base_check = [](const VkMemKnobs& k) { return (int64_t)k.lazy_base_check; };
    // The chunk is compared in bytes while its variable counts MiB, so "8" must come out as
    // 8388608.
    constexpr int64_t MiB = 1 << 20;
    // Text that is no clean number is not treated alike by all settings, so a row holds only for
    // its own variable. "64k" falls back to 16 and "2x" gives 0, yet "7x" gives 7; "yes" turns the
    // race mode on, while "on" leaves the cached setting at 0.
    const Case cases[] = {
        // The chunk follows QELT_PHYS_LAZY when unset; below 1 MiB one chunk.
        {{{"QELT_PHYS_LAZY", nullptr}, {"QELT_PHYS_CHUNK", nullptr}}, chunk, 4 * MiB},
        {{{"QELT_PHYS_LAZY", "0"}, {"QELT_PHYS_CHUNK", nullptr}}, chunk, -1},
        {{{"QELT_PHYS_LAZY", "0"}, {"QELT_PHYS_CHUNK", "8"}}, chunk, 8 * MiB},
        {{{"QELT_PHYS_CHUNK", "0"}}, chunk, -1},
        {{{"QELT_PHYS_CHUNK", "-3"}}, chunk, -1},
        {{{"QELT_PHYS_LAZY", ""}}, phys_lazy, 0},   // set: atoi of nothing
        {{{"QELT_PHYS_LAZY", "yes"}}, phys_lazy, 0},
        {{{"QELT_PHYS_LAZY", nullptr}}, phys_lazy, 1},
        // -1 to 1 Mi KiB, else 16.
        {{{"QELT_CAP_SPAN_KIB", nullptr}}, span, 16},
        {{{"QELT_CAP_SPAN_KIB", "-1"}}, span, -1},
        {{{"QELT_CAP_SPAN_KIB", "-2"}}, span, 16},
        {{{"QELT_CAP_SPAN_KIB", "64k"}}, span, 16},
        {{{"QELT_CAP_SPAN_KIB", "1048577"}}, span, 16},
        {{{"QELT_CAP_SPAN_KIB", "0"}}, span, 0},
        // Threads (times ten) plus the A/B flag; unset -1 (by the cores).
        {{{"QELT_WB_PAR", nullptr}}, wb_par, -10},
        {{{"QELT_WB_PAR", "ab"}}, wb_par, 41},
        {{{"QELT_WB_PAR", "20"}}, wb_par, 160},
        {{{"QELT_WB_PAR", "3"}}, wb_par, 30},
        {{{"QELT_WB_PAR", "0"}}, wb_par, 0},
        {{{"QELT_WB_PAR", "2x"}}, wb_par, 0},
        // The race mode: frame 3, on 1, early fences 2 unless their own guard.
        {{{"QELT_SHADOW_RACE", "frame"}, {"QELT_FENCE_EARLY", "1"}}, race, 3},
        {{{"QELT_SHADOW_RACE", "0"}, {"QELT_FENCE_EARLY", "1"}, {"QELT_FENCE_EARLY_GUARD", nullptr}}, race, 2},
        {{{"QELT_SHADOW_RACE", ""}, {"QELT_FENCE_EARLY", "1"}, {"QELT_FENCE_EARLY_GUARD", "1"}}, race, 0},
        {{{"QELT_SHADOW_RACE", "yes"}, {"QELT_FENCE_EARLY", nullptr}}, race, 1},
        {{{"QELT_SHADOW_LOST", "500"}}, lost, 100},
        {{{"QELT_SHADOW_LOST", "-3"}}, lost, 0},
        {{{"QELT_SHADOW_LOST", "7x"}}, lost, 7},
        {{{"QELT_USNAP_SSBO", "300"}}, ssbo, 256},
        {{{"QELT_USNAP_SSBO", "-1"}}, ssbo, 0},
        {{{"QELT_USNAP_SSBO", "12"}}, ssbo, 12},
        {{{"QELT_USNAP_CMP_X", "5"}}, cmp_x, 2},
        {{{"QELT_USNAP_CMP_X", "1"}}, cmp_x, 1},
        {{{"QELT_USNAP_CMP_X", "-1"}}, cmp_x, 0},
        {{{"QELT_MEM_SPILL_SWEEP_MS", nullptr}}, sweep, 5000},
        {{{"QELT_MEM_SPILL_SWEEP_MS", ""}}, sweep, 5000},
        {{{"QELT_MEM_SPILL_SWEEP_MS", "-5"}}, sweep, 0},
        {{{"QELT_MEM_SPILL_SWEEP_MS", "99999999999"}}, sweep, UINT32_MAX},
        {{{"QELT_SHADOW_CACHED", "auto"}}, cached, -1},
        {{{"QELT_SHADOW_CACHED", nullptr}}, cached, -1},
        {{{"QELT_SHADOW_CACHED", "0"}}, cached, 0},
        {{{"QELT_SHADOW_CACHED", "2"}}, cached, 1},
        {{{"QELT_SHADOW_CACHED", "on"}}, cached, 0},
        {{{"QELT_SHADOW_CPU_WINS", nullptr}}, cpu_wins, -1},
        {{{"QELT_SHADOW_CPU_WINS", ""}}, cpu_wins, -1},
        {{{"QELT_SHADOW_CPU_WINS", "ab"}}, cpu_wins, 2},
        {{{"QELT_SHADOW_CPU_WINS", "0"}}, cpu_wins, 0},
        {{{"QELT_VRAM_LOG", "-4"}}, vram_log, 0},
        {{{"QELT_VRAM_LOG", "60"}}, vram_log, 60},
        {{{"QELT_IMPORT_FAIL", "-1"}}, import_fail, 0},
        {{{"QELT_IMPORT_FAIL", "3"}}, import_fail, 3},
        {{{"QELT_MEM_POOL_LABELS", "01"}}, labels, 0},
        {{{"QELT_MEM_POOL_LABELS", "10"}}, labels, 1},
        {{{"QELT_FIX_ZERO", ""}}, fix_zero, 1},
        {{{"QELT_FIX_ZERO", "0"}}, fix_zero, 0},
        {{{"QELT_VRAM_HEADROOM", nullptr}}, headroom, 1},
        {{{"QELT_VRAM_HEADROOM", "off"}}, headroom, 0},
        {{{"QELT_LAZY_POOLS", ""}}, lazy_pools, 1},
        {{{"QELT_LAZY_POOLS", "0"}}, lazy_pools, 0},
        {{{"QELT_LAZY_BASE_CHECK", "ab"}}, base_check, 0},   // the mode must be exactly on
        {{{"QELT_LAZY_BASE_CHECK", "yes"}}, base_check, 1},
    };
    for (const Case& c : cases) {
        // A null value is actively unset, so a variable inherited from the shell that started the
        // test can't change a row that expects the default.
        for (auto& e : c.env)
            if (e.second)
                setenv(e.first, e.second, 1);
            else
                unsetenv(e.first);
        // Has to come after the environment is complete, since the check below looks at the record
        // and not at the variables.
        vk_mem_knobs_read();
        // EXPECT lets the loop go on after a mismatch, so the clearing below still runs and the
        // remaining rows are still checked.
        EXPECT_EQ(c.field(vk_mem_knobs()), c.want) << describe(c.env);
        // Clears the row's names instead of restoring earlier values. Later rows build on this:
        // the one that sets only QELT_PHYS_CHUNK finds QELT_PHYS_LAZY unset because the first rows
        // named it.
        for (auto& e : c.env)
            unsetenv(e.first);
    }
    // Without this read the record would keep the last row's value, a base check of 1, for
    // whatever test runs next in the process.
    vk_mem_knobs_read();
}

// The texts kept for the device's parsing: unset stays apart from empty.
TEST(MemKnobs, TextsKeepUnsetApartFromEmpty)
{
    // The three states under test: one variable unset, one set but empty, and two with text that
    // must arrive unparsed.
    unsetenv("QELT_MEMORY");
    setenv("QELT_SHADOW", "", 1);
    setenv("QELT_VK_MEM_PRIORITY", "ab", 1);
    setenv("QELT_UDMABUF", "10", 1);
    vk_mem_knobs_read();
    const VkMemKnobs& k = vk_mem_knobs();
    EXPECT_EQ(k.cls.memory.get(), nullptr);
    // Set but empty must give a pointer to a zero-length string; a null here would look the same
    // as the unset variable above.
    ASSERT_NE(k.cls.shadow.get(), nullptr);
    EXPECT_STREQ(k.cls.shadow.get(), "");
    ASSERT_NE(k.mem_priority.get(), nullptr);
    EXPECT_STREQ(k.mem_priority.get(), "ab");
    ASSERT_NE(k.udmabuf.get(), nullptr);
    EXPECT_STREQ(k.udmabuf.get(), "10");   // said so at the first pool, not here
    unsetenv("QELT_SHADOW");
    unsetenv("QELT_VK_MEM_PRIORITY");
    unsetenv("QELT_UDMABUF");
    // Drops the texts from the record once the variables are gone, so later tests don't see them.
    vk_mem_knobs_read();
}

}  // namespace
