// The replay's settings as its record reads them: the defaults and the odd
// parsings (atoi against strtol in any base, "set and not 0" against "set at
// all", words among numbers, the knob modes, the hex address, the values that
// pick between two settings).
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include "gfx/vk/exec/vk_exec_knobs.h"
#include "gfx/vk/exec/spine_tests/spine_fixture.h"

namespace {

using ReplayKnobs = spine::Test;

// One row of the table: a variable, the text it is given, and the number one field must then hold.
// The same variable may appear in several rows, because the loop sets or clears it afresh for each
// row.
struct Case {
    const char* name;
    // An empty string is a different case from nullptr: QELT_SPARSE_TRACE gives 0 when unset but 1
    // when set to "".
    const char* value;   // nullptr: unset
    // A plain function pointer rather than a pointer to member, so that a row can also reach into
    // a nested record such as ind.on.
    int64_t (*field)(const VkExecKnobs&);
    // Signed, because an unset QELT_MESH reads as -1, which is distinct from both 0 and 1.
    int64_t want;
};

// The argument is pasted after "k.", so a dotted path works as well as a single name. The lambda
// must stay free of captures, or it would not convert to the function pointer in Case. The cast
// lets fields of different types share one comparison.
#define FIELD(f) [](const VkExecKnobs& k) { return (int64_t)k.f; }

TEST_F(ReplayKnobs, EachSettingKeepsItsDefaultAndParsing)
{
    // Rows that look alike can expect different results, so take care when moving a setting to
    // another parser. "0x10" turns QELT_TRACE_SCRATCH on because the prefix is understood and 16
    // is not 0; atoi would stop at the x and give 0. "1f000" for QELT_TRACE_WPAGE is hex without a
    // prefix, 126976 in decimal. "off" gives 0 for QELT_BIND_SKIP but leaves QELT_FIX_C0 at 1, and
    // "ab" is 2 for QELT_PASS_HAZARDS but 3 for QELT_REUSE.
    const Case cases[] = {
        {"QELT_DRAW_SKIP_CEIL", nullptr, FIELD(draw_skip_ceil), 0},
        {"QELT_DRAW_SKIP_CEIL", "ab", FIELD(draw_skip_ceil), 2},
        {"QELT_DRAW_SKIP_PCT", nullptr, FIELD(draw_skip_pct), 72},
        {"QELT_DRAW_SKIP_PCT", "", FIELD(draw_skip_pct), 72},
        {"QELT_DRAW_SKIP_PCT", "40x", FIELD(draw_skip_pct), 40},
        {"QELT_DRAW_SKIP_PCT", "-5", FIELD(draw_skip_pct), -5},
        {"QELT_MESH", nullptr, FIELD(mesh), -1},
        {"QELT_MESH", "", FIELD(mesh), -1},
        {"QELT_MESH", "0", FIELD(mesh), 0},
        {"QELT_MESH", "3", FIELD(mesh), 1},
        {"QELT_FIX_C0", nullptr, FIELD(fix_c0), 1},
        {"QELT_FIX_C0", "", FIELD(fix_c0), 1},
        {"QELT_FIX_C0", "0", FIELD(fix_c0), 0},
        {"QELT_FIX_C0", "off", FIELD(fix_c0), 1},
        {"QELT_PUSH_CONST", nullptr, FIELD(push_const), 1},
        {"QELT_PUSH_CONST", "ba", FIELD(push_const), 3},
        {"QELT_TRACE_SCRATCH", "0x10", FIELD(trace_scratch), 1},
        {"QELT_TRACE_SCRATCH", "yes", FIELD(trace_scratch), 0},
        {"QELT_BIND_SKIP", nullptr, FIELD(bind_skip), 1},
        {"QELT_BIND_SKIP", "check", FIELD(bind_skip), 2},
        {"QELT_BIND_SKIP", "off", FIELD(bind_skip), 0},
        {"QELT_BIND_SKIP", "0", FIELD(bind_skip), 0},
        {"QELT_BIND_SKIP", "no", FIELD(bind_skip), 1},
        {"QELT_BIND_STATS", "", FIELD(bind_stats), 0},
        {"QELT_BIND_STATS", "on", FIELD(bind_stats), 1},
        {"QELT_TEX_MEMO", nullptr, FIELD(tex_memo), 1},
        {"QELT_TEX_MEMO", "check", FIELD(tex_memo), 2},
        {"QELT_TEX_MEMO", "0", FIELD(tex_memo), 0},
        {"QELT_SHADER_MEMO", "", FIELD(shader_memo), 1},
        {"QELT_SHADER_MEMO", "check", FIELD(shader_memo), 2},
        {"QELT_INT_IMAGES", "", FIELD(int_images), 1},
        {"QELT_INT_IMAGES", "0", FIELD(int_images), 0},
        {"QELT_BINDLESS", "2", FIELD(bindless), 1},
        {"QELT_BINDLESS", "-1", FIELD(bindless), 0},
        {"QELT_BINDLESS", "yes", FIELD(bindless), 0},
        {"QELT_DRAW_CACHE", "-1", FIELD(draw_cache), 1},
        {"QELT_DRAW_CACHE_PROBE", "0x0", FIELD(draw_cache_probe), 0},
        {"QELT_SCRATCH_MEM", nullptr, FIELD(scratch_mem), 0},
        {"QELT_SCRATCH_MEM", "wc", FIELD(scratch_mem), 1},
        {"QELT_SCRATCH_MEM", "dev", FIELD(scratch_mem), 2},
        {"QELT_SCRATCH_MEM", "host", FIELD(scratch_mem), 0},
        {"QELT_CLEAR_CENSUS", "2", FIELD(clear_census), 1},
        {"QELT_CLEAR_RUN", nullptr, FIELD(clear_run), 1},
        {"QELT_DEPTH_CLEAR_ALL", "0", FIELD(depth_clear_all), 0},
        {"QELT_DISPATCH_NOBARRIER", nullptr, FIELD(dispatch_nobarrier), 0},
        {"QELT_FIRST_STORE", nullptr, FIELD(first_store), 1},
        {"QELT_MESH_SKIP", "1", FIELD(mesh_skip), 1},
        {"QELT_MESH_COMPUTE", nullptr, FIELD(mesh_compute), -1},
        {"QELT_MESH_COMPUTE", "2", FIELD(mesh_compute), 1},
        {"QELT_TRACE_WPAGE", nullptr, FIELD(trace_wpage), 0},
        {"QELT_TRACE_WPAGE", "1f000", FIELD(trace_wpage), 0x1f000},
        {"QELT_PASS_HAZARDS", nullptr, FIELD(pass_hazards), 1},
        {"QELT_PASS_HAZARDS", "census", FIELD(pass_hazards), 3},
        {"QELT_PASS_HAZARDS", "ab", FIELD(pass_hazards), 2},
        {"QELT_PASS_NOBARRIER", "ab", FIELD(pass_nobarrier), 2},
        {"QELT_IND_BARRIER", nullptr, FIELD(ind_barrier), 0},
        {"QELT_IND_SNAP_COUNT", "1", FIELD(ind_snap_count), 1},
        {"QELT_IND_TRACE", "-4", FIELD(ind_trace), 0},
        {"QELT_IND_TRACE", "12", FIELD(ind_trace), 12},
        {"QELT_IND_READ", "ab12", FIELD(ind.on), 1},
        {"QELT_IND_READ", "0", FIELD(ind.on), 0},
        {"QELT_SHADOW_LOST", "0", FIELD(shadow_lost), 0},
        {"QELT_SHADOW_LOST", "2", FIELD(shadow_lost), 1},
        {"QELT_SHADOW_DRAWS", nullptr, FIELD(shadow_draws), 1},
        {"QELT_SHADOW_DRAWS", "auto", FIELD(shadow_draws), 3},
        {"QELT_SHADOW_DRAWS", "0", FIELD(shadow_draws), 0},
        {"QELT_SHADOW_DRAWS", "ab", FIELD(shadow_draws), 2},
        {"QELT_SHADOW_AUTO_RUNS", "5", FIELD(shadow_auto_runs), 5},
        {"QELT_REPORT_GPU_END", nullptr, FIELD(report_gpu_end), 1},
        {"QELT_COND_TRACE", "-2", FIELD(cond_trace), 0},
        {"QELT_COND_TRACE", "9", FIELD(cond_trace), 9},
        {"QELT_REUSE", nullptr, FIELD(reuse), 0},
        {"QELT_REUSE", "check", FIELD(reuse), 2},
        {"QELT_REUSE", "ab", FIELD(reuse), 3},
        {"QELT_REUSE", "store", FIELD(reuse), 4},
        {"QELT_REUSE", "7", FIELD(reuse), 1},
        {"QELT_REUSE", "yes", FIELD(reuse), 0},
        {"QELT_REPLAY_PAR", "0", FIELD(par_mode), 0},
        {"QELT_REPLAY_PAR", "ab", FIELD(par_mode), 2},
        {"QELT_REUSE_WHY", "1", FIELD(reuse_why), 1},
        {"QELT_SEC_DRAWS", nullptr, FIELD(sec_draws), 0},
        {"QELT_SEC_DRAWS", "-3", FIELD(sec_draws), 0},
        {"QELT_SEC_DRAWS", "24", FIELD(sec_draws), 24},
        {"QELT_SEC_AB", "0", FIELD(sec_ab), 0},
        {"QELT_SEC_AB", "1", FIELD(sec_ab), 1},
        {"QELT_SUBMIT_DATA", "0", FIELD(submit_data), 0},
        {"QELT_SUBMIT_DATA", "1", FIELD(submit_data), 1},
        {"QELT_STANDIN_MAGENTA", "0x1", FIELD(standin_magenta), 1},
        {"QELT_TEX_QUALITY", nullptr, FIELD(tex_quality), 0},
        {"QELT_TEX_QUALITY", "half", FIELD(tex_quality), 1},
        {"QELT_TEX_QUALITY", "quarter", FIELD(tex_quality), 2},
        {"QELT_TEX_QUALITY", "full", FIELD(tex_quality), 0},
        {"QELT_SPARSE_TRACE", nullptr, FIELD(sparse_trace), 0},
        {"QELT_SPARSE_TRACE", "", FIELD(sparse_trace), 1},
        {"QELT_REPLAY_PAR_DRAW_TIMES", "1", FIELD(par_draw_times), 1},
        {"QELT_SPEC_CEIL", nullptr, FIELD(spec_ceil), 0},
    };
    for (const Case& c : cases) {
        // Tests the pointer, not the text, so that "" still reaches setenv. The other branch
        // clears the variable explicitly, since the shell that started the test may have exported
        // it and the row would then not see the default.
        if (c.value)
            setenv(c.name, c.value, 1);
        else
            unsetenv(c.name);
        // Has to run after the environment is changed and before the check, or the field would
        // still reflect an earlier read.
        vk_exec_knobs_read();
        // Every row fails at this same source line, so the message carries the name and value that
        // tell them apart. EXPECT rather than ASSERT lets the cleanup below and the remaining rows
        // still run.
        EXPECT_EQ(c.field(vk_exec_knobs()), c.want) << c.name << "=" << (c.value ? c.value : "(unset)");
        // Keeps this row's value out of later rows that test other variables.
        unsetenv(c.name);
    }
    // Each read in the loop happens while its row's variable may still be set, so one more is
    // needed after the last unsetenv to leave the record free of the table's values, whichever row
    // comes last.
    vk_exec_knobs_read();
}

// The op dump's path comes from the process environment; the indirect
// read-back's five settings are parsed together.
TEST_F(ReplayKnobs, TextSettings)
{
    setenv("QELT_OP_DUMP", "/tmp/ops.txt", 1);
    setenv("QELT_IND_CHECK", "1f000", 1);
    setenv("QELT_IND_DUMP", "/tmp/ind", 1);
    // One read after all three variables are set, so the indirect settings are parsed in
    // combination.
    vk_exec_knobs_read();
    const VkExecKnobs& k = vk_exec_knobs();
    EXPECT_STREQ(k.op_dump, "/tmp/ops.txt");
    // The test does not set QELT_IND_READ, so the read-back is switched on here by the other
    // indirect settings.
    EXPECT_EQ(k.ind.on, 1);
    EXPECT_EQ(k.ind.check_addr, 0x1f000u);
    EXPECT_EQ(k.ind.hash_on, 1) << "a checked address hashes unless QELT_IND_HASH says otherwise";
    EXPECT_STREQ(k.ind.dump, "/tmp/ind");
    unsetenv("QELT_OP_DUMP");
    unsetenv("QELT_IND_CHECK");
    unsetenv("QELT_IND_DUMP");
    vk_exec_knobs_read();
    // EXPECT_STREQ tells a null pointer from "", so this also fixes that an unset path reads as an
    // empty string and not as null.
    EXPECT_STREQ(vk_exec_knobs().op_dump, "");
    // Shows that the switch is worked out again on each read and does not stay on from the one
    // before.
    EXPECT_EQ(vk_exec_knobs().ind.on, 0);
}

}  // namespace
