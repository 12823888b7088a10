// The textures' settings as their record reads them: the parsings that differ
// from one setting to the next (numbers of any base where only a zero turns
// a feature off, atoi where anything but a number is off, hexadecimal
// addresses, settings with a third state for unset or empty, ranges that fall
// back to the default) and the knob modes; and the prefetch setting, read
// live.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include "gfx/vk/tex/vk_tex_knobs.h"

namespace {

struct Case {
    const char* name;
    const char* value;   // nullptr: unset
    int64_t (*field)(const VkTexKnobs&);
    int64_t want;
};

int64_t bc7_off(const VkTexKnobs& k) { return k.astc_bc7_off; }
int64_t store_off(const VkTexKnobs& k) { return k.astc_store_off; }
int64_t astc_time(const VkTexKnobs& k) { return k.astc_time; }
int64_t store_hold(const VkTexKnobs& k) { return k.astc_store_hold; }
int64_t bc1(const VkTexKnobs& k) { return k.astc_bc1; }
int64_t probe_level(const VkTexKnobs& k) { return k.astc_probe_level; }
int64_t max_set(const VkTexKnobs& k) { return k.tex_max_set; }
int64_t max_of(const VkTexKnobs& k) { return k.tex_max; }
int64_t aniso_x4(const VkTexKnobs& k) { return (int64_t)(k.aniso * 4); }
int64_t reserve_set(const VkTexKnobs& k) { return k.rt_reserve_set; }
int64_t reserve_mib(const VkTexKnobs& k) { return (int64_t)k.rt_reserve_mib; }
int64_t overwritten(const VkTexKnobs& k) { return k.tex_overwritten; }
int64_t merge(const VkTexKnobs& k) { return k.sparse_merge; }
int64_t trace(const VkTexKnobs& k) { return (int64_t)k.trace_addr; }
int64_t up_log_at(const VkTexKnobs& k) { return k.tex_up_log_at; }
int64_t wb_bytes(const VkTexKnobs& k) { return k.tex_wb_bytes; }
int64_t hash_untracked(const VkTexKnobs& k) { return k.tex_hash_untracked; }
int64_t dup(const VkTexKnobs& k) { return k.tex_dup; }
int64_t images(const VkTexKnobs& k) { return k.sparse_images; }
int64_t free_on(const VkTexKnobs& k) { return k.sparse_free; }
int64_t sysmem(const VkTexKnobs& k) { return k.sparse_sysmem; }
int64_t writeback(const VkTexKnobs& k) { return k.texpre_writeback; }
int64_t record(const VkTexKnobs& k) { return k.texpre_record; }
int64_t jobs(const VkTexKnobs& k) { return k.texpre_jobs; }

TEST(TexKnobs, EachSettingKeepsItsDefaultAndParsing)
{
    const Case cases[] = {
        // Off only for a number of any base that reads as 0.
        {"QELT_ASTC_BC7", nullptr, bc7_off, 0},
        {"QELT_ASTC_BC7", "0", bc7_off, 1},
        {"QELT_ASTC_BC7", "0x0", bc7_off, 1},
        {"QELT_ASTC_BC7", "off", bc7_off, 0},
        {"QELT_ASTC_STORE", "", store_off, 0},
        {"QELT_ASTC_STORE", "00", store_off, 1},
        // Set and not starting with '0'.
        {"QELT_ASTC_TIME", "1", astc_time, 1},
        {"QELT_ASTC_TIME", "0x1", astc_time, 0},
        {"QELT_TEX_DUP", "yes", dup, 1},
        {"QELT_TEX_DUP", "", dup, 0},
        // Set and not exactly "0".
        {"QELT_ASTC_STORE_HOLD", "00", store_hold, 1},
        {"QELT_ASTC_STORE_HOLD", "0", store_hold, 0},
        // atoi with a default for unset or empty.
        {"QELT_ASTC_BC1", nullptr, bc1, 1},
        {"QELT_ASTC_BC1", "", bc1, 1},
        {"QELT_ASTC_BC1", "no", bc1, 0},
        {"QELT_ASTC_PROBE_LEVEL", nullptr, probe_level, -1},
        {"QELT_ASTC_PROBE_LEVEL", "3", probe_level, 3},
        {"QELT_TEX_UP_LOG_AT", nullptr, up_log_at, 2300},
        {"QELT_TEX_UP_LOG_AT", "10", up_log_at, 10},
        // Set or the device's default; a negative cut is kept as written.
        {"QELT_TEX_MAX", "", max_set, 0},
        {"QELT_TEX_MAX", "-1", max_set, 1},
        {"QELT_TEX_MAX", "-1", max_of, -1},
        {"QELT_TEX_MAX", "4096", max_of, 4096},
        {"QELT_VK_RT_RESERVE", nullptr, reserve_set, 0},
        {"QELT_VK_RT_RESERVE", "0", reserve_set, 1},
        {"QELT_VK_RT_RESERVE", "96", reserve_mib, 96},
        {"QELT_ANISO", nullptr, aniso_x4, 0},
        {"QELT_ANISO", "2.5", aniso_x4, 10},
        // Knob modes.
        {"QELT_TEX_OVERWRITTEN", nullptr, overwritten, 1},
        {"QELT_TEX_OVERWRITTEN", "0", overwritten, 0},
        {"QELT_TEX_OVERWRITTEN", "ba", overwritten, 3},
        {"QELT_SPARSE_MERGE", "ab", merge, 2},
        // "all", a hexadecimal address, or off.
        {"QELT_TRACE_ADDR", nullptr, trace, 0},
        {"QELT_TRACE_ADDR", "all", trace, -1},
        {"QELT_TRACE_ADDR", "7f00", trace, 0x7f00},
        // On unless it starts with '0'.
        {"QELT_TEX_WB_BYTES", nullptr, wb_bytes, 1},
        {"QELT_TEX_WB_BYTES", "", wb_bytes, 1},
        {"QELT_TEX_WB_BYTES", "01", wb_bytes, 0},
        // Unset: the write watch decides; empty is off.
        {"QELT_TEX_HASH_UNTRACKED", nullptr, hash_untracked, -1},
        {"QELT_TEX_HASH_UNTRACKED", "", hash_untracked, 0},
        {"QELT_TEX_HASH_UNTRACKED", "1", hash_untracked, 1},
        {"QELT_TEX_HASH_UNTRACKED", "0", hash_untracked, 0},
        // On unless a number atoi reads as 0: text is a 0 too.
        {"QELT_SPARSE_IMAGES", nullptr, images, 1},
        {"QELT_SPARSE_IMAGES", "", images, 1},
        {"QELT_SPARSE_IMAGES", "off", images, 0},
        {"QELT_SPARSE_IMAGES", "2", images, 1},
        {"QELT_SPARSE_FREE", nullptr, free_on, 1},
        {"QELT_SPARSE_FREE", "0", free_on, 0},
        // Only "1".
        {"QELT_SPARSE_SYSMEM", "1", sysmem, 1},
        {"QELT_SPARSE_SYSMEM", "2", sysmem, 0},
        // On unless exactly "0"; the record's third state for unset or empty.
        {"QELT_TEXPRE_WRITEBACK", "", writeback, 1},
        {"QELT_TEXPRE_WRITEBACK", "0", writeback, 0},
        {"QELT_TEXPRE_RECORD", nullptr, record, -1},
        {"QELT_TEXPRE_RECORD", "", record, -1},
        {"QELT_TEXPRE_RECORD", "0", record, 0},
        {"QELT_TEXPRE_RECORD", "no", record, 1},
        // A whole number from 1 to 4096, else one thread per CPU (0).
        {"QELT_TEXPRE_JOBS", "8", jobs, 8},
        {"QELT_TEXPRE_JOBS", "4096", jobs, 4096},
        {"QELT_TEXPRE_JOBS", "4097", jobs, 0},
        {"QELT_TEXPRE_JOBS", "8x", jobs, 0},
        {"QELT_TEXPRE_JOBS", "0", jobs, 0},
    };
    for (const Case& c : cases) {
        if (c.value)
            setenv(c.name, c.value, 1);
        else
            unsetenv(c.name);
        vk_tex_knobs_read();
        EXPECT_EQ(c.field(vk_tex_knobs()), c.want) << c.name << "=" << (c.value ? c.value : "(unset)");
        unsetenv(c.name);
    }
    vk_tex_knobs_read();
}

// Read at each call, with no record read in between.
TEST(TexKnobs, ThePrefetchSettingIsReadLive)
{
    const struct {
        const char* value;
        int want;
    } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"3", 1}, {"2", 2}, {"create", 2}, {"yes", 0}};
    for (const auto& c : cases) {
        if (c.value)
            setenv("QELT_TEX_PREFETCH", c.value, 1);
        else
            unsetenv("QELT_TEX_PREFETCH");
        EXPECT_EQ(vk_tex_knobs_prefetch(), c.want) << (c.value ? c.value : "(unset)");
    }
    unsetenv("QELT_TEX_PREFETCH");
}

}  // namespace
