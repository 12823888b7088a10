// The pipelines' settings as their record reads them: the parsings that
// differ from one setting to the next (a number of any base where only 0 is
// off, whole decimal numbers with a cap or a range that fall back to the
// default, exact texts, "set and not starting with 0") and the knob mode.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include "gfx/vk/pipe/vk_pipe_knobs.h"

namespace {

struct Case {
    const char* name;
    const char* value;   // nullptr: unset
    int64_t (*field)(const VkPipeKnobs&);
    int64_t want;
};

int64_t sync_of(const VkPipeKnobs& k) { return k.pipe_sync; }
int64_t wait_draw(const VkPipeKnobs& k) { return k.pipe_wait_draw; }
int64_t draw_build(const VkPipeKnobs& k) { return k.gpl_draw_build; }
int64_t prebuild(const VkPipeKnobs& k) { return k.pipe_prebuild; }
int64_t threads(const VkPipeKnobs& k) { return k.pairs_threads; }
int64_t stall_ms(const VkPipeKnobs& k) { return (int64_t)k.pairs_stall_ms; }
int64_t draw_cache(const VkPipeKnobs& k) { return k.draw_cache; }
int64_t push_fs(const VkPipeKnobs& k) { return k.push_stage_fs; }
int64_t template_off(const VkPipeKnobs& k) { return k.desc_template_off; }
int64_t int_outputs(const VkPipeKnobs& k) { return k.int_outputs; }
int64_t trace(const VkPipeKnobs& k) { return k.pipe_trace; }
int64_t spec(const VkPipeKnobs& k) { return k.spec; }
int64_t spec_max(const VkPipeKnobs& k) { return k.spec_max; }

TEST(PipeKnobs, EachSettingKeepsItsDefaultAndParsing)
{
    const Case cases[] = {
        // Set and not "0"; an empty value is off.
        {"QELT_PIPE_SYNC", nullptr, sync_of, 0},
        {"QELT_PIPE_SYNC", "", sync_of, 0},
        {"QELT_PIPE_SYNC", "0", sync_of, 0},
        {"QELT_PIPE_SYNC", "no", sync_of, 1},
        // Exact texts.
        {"QELT_PIPE_WAIT", "draw", wait_draw, 1},
        {"QELT_PIPE_WAIT", "Draw", wait_draw, 0},
        {"QELT_PUSH_STAGE", "fs", push_fs, 1},
        {"QELT_PUSH_STAGE", "fs ", push_fs, 0},
        // On unless exactly "0".
        {"QELT_GPL_DRAW_BUILD", nullptr, draw_build, 1},
        {"QELT_GPL_DRAW_BUILD", "00", draw_build, 1},
        {"QELT_GPL_DRAW_BUILD", "0", draw_build, 0},
        {"QELT_PIPE_PREBUILD", "", prebuild, 1},
        {"QELT_PIPE_PREBUILD", "0", prebuild, 0},
        {"QELT_INT_OUTPUTS", "0", int_outputs, 0},
        {"QELT_INT_OUTPUTS", "off", int_outputs, 1},
        {"QELT_DESC_TEMPLATE", "0", template_off, 1},
        {"QELT_DESC_TEMPLATE", nullptr, template_off, 0},
        // Whole decimal numbers above 0; the threads capped at 64.
        {"QELT_PAIRS_THREADS", nullptr, threads, 0},
        {"QELT_PAIRS_THREADS", "3", threads, 3},
        {"QELT_PAIRS_THREADS", "500", threads, 64},
        {"QELT_PAIRS_THREADS", "-2", threads, 0},
        {"QELT_PAIRS_THREADS", "2x", threads, 0},
        {"QELT_PAIRS_STALL_MS", "250", stall_ms, 250},
        {"QELT_PAIRS_STALL_MS", "0", stall_ms, 0},
        // Any base; off only when it reads as 0.
        {"QELT_DRAW_CACHE", nullptr, draw_cache, 0},
        {"QELT_DRAW_CACHE", "0x0", draw_cache, 0},
        {"QELT_DRAW_CACHE", "010", draw_cache, 1},
        {"QELT_DRAW_CACHE", "yes", draw_cache, 0},
        // Set and not starting with '0'.
        {"QELT_PIPE_TRACE", "1", trace, 1},
        {"QELT_PIPE_TRACE", "0x1", trace, 0},
        // The knob mode and the variants' limit.
        {"QELT_SPEC", nullptr, spec, 0},
        {"QELT_SPEC", "ab", spec, 2},
        {"QELT_SPEC", "on", spec, 1},
        {"QELT_SPEC_MAX", nullptr, spec_max, 512},
        {"QELT_SPEC_MAX", "0", spec_max, 0},
        {"QELT_SPEC_MAX", "4294967295", spec_max, 4294967295},
        {"QELT_SPEC_MAX", "4294967296", spec_max, 512},
        {"QELT_SPEC_MAX", "7x", spec_max, 512},
    };
    for (const Case& c : cases) {
        if (c.value)
            setenv(c.name, c.value, 1);
        else
            unsetenv(c.name);
        vk_pipe_knobs_read();
        EXPECT_EQ(c.field(vk_pipe_knobs()), c.want) << c.name << "=" << (c.value ? c.value : "(unset)");
        unsetenv(c.name);
    }
    vk_pipe_knobs_read();
}

}  // namespace
