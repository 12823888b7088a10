// The replay's settings of splits, segments, chunks, bindings and draw
// preparation as its record reads them: the clamps of the split sizes, the
// chunk planner's lists ("ab:" heads, chunk orders, op-log ranges, thread
// counts), the named modes, and the in-pass split default that follows the
// back end's replay thread.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <utility>
#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_exec_knobs.h"

namespace {

// One row of the table: the variables to set, and how to turn the settings read from them into a
// number to compare. A row leaves everything it does not list unset, so its expected value also
// depends on the defaults.
struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;   // value nullptr: unset
    // Captureless lambdas convert to this pointer, so a row sees only the settings it is handed.
    // Some rows pack several fields into one number, so one comparison checks them together: 2 and
    // 4 threads give 2 * 100 + 4 = 204. The lower field has to stay below the multiplier, or two
    // different results could look the same.
    int64_t (*field)(const VkExecKnobs&);
    // 64 bits wide because the split times are compared in nanoseconds while their variables are
    // in microseconds: 50000 us is clamped to 20000 us, which is 20000000 here.
    int64_t want;
};

// The variables cleared between rows. A name used in a row of the table has to be listed here too,
// or its value would leak into the rows after it. QELT_SPLIT_IN_PASS is not among them; the test
// that sets it also unsets it.
const char* const kNames[] = {
    "QELT_SPLIT_DRAWS",       "QELT_SPLIT_DRAWS_FIRST",    "QELT_SPLIT_US",          "QELT_SPLIT_US_B",
    "QELT_SPLIT_US_FIRST",    "QELT_QORDER_LOG",           "QELT_REPLAY_PAR_DRAWS",  "QELT_REPLAY_PAR_HEAD",
    "QELT_REPLAY_PAR_THREADS", "QELT_REPLAY_PAR_THREADS_B", "QELT_REPLAY_PAR_ORDER", "QELT_REPLAY_PAR_OPLOG",
    "QELT_REPLAY_PAR_DEPTH",  "QELT_SEG",                  "QELT_BIND_XF",           "QELT_TEX_MEMO",
    "QELT_TRACE_BINDS",       "QELT_PIPE_MEMO",            "QELT_PIPE_SKIP",         "QELT_REPLAY_PAR_WSHARE",
};

void clear_all()
{
    for (const char* n : kNames)
        unsetenv(n);
}

TEST(StructureKnobs, EachSettingKeepsItsDefaultAndParsing)
{
    // Several rows sit beside a near miss that must parse differently: "0" against "00" for the
    // depth, "use" against "Use" for the kept descriptors. An empty value is a case of its own,
    // since the variable is then set but has no text. A packed -101 is what two fields of -1 give:
    // -1 * 100 - 1.
    const Case cases[] = {
        {"split draws: negative is off", {{"QELT_SPLIT_DRAWS", "-5"}}, [](const VkExecKnobs& k) -> int64_t { return k.split_draws; }, 0},
        {"first part: not below the others' count takes theirs",
         {{"QELT_SPLIT_DRAWS", "100"}, {"QELT_SPLIT_DRAWS_FIRST", "200"}},
         [](const VkExecKnobs& k) -> int64_t { return k.split_draws_first; }, 100},
        {"first part: a smaller count is its own",
         {{"QELT_SPLIT_DRAWS", "100"}, {"QELT_SPLIT_DRAWS_FIRST", "20"}},
         [](const VkExecKnobs& k) -> int64_t { return k.split_draws_first; }, 20},
        {"B blocks: clamped to 20000 us",
         {{"QELT_SPLIT_US", "100"}, {"QELT_SPLIT_US_B", "50000"}},
         [](const VkExecKnobs& k) -> int64_t { return (int64_t)k.split_ns_b; }, 20000000},
        {"B blocks: empty takes the A blocks' time",
         {{"QELT_SPLIT_US", "300"}, {"QELT_SPLIT_US_B", ""}},
         [](const VkExecKnobs& k) -> int64_t { return (int64_t)k.split_ns_b; }, 300000},
        {"part time: negative is none", {{"QELT_SPLIT_US", "-3"}},
         [](const VkExecKnobs& k) -> int64_t { return (int64_t)k.split_ns; }, 0},
        {"queue-order lines: negative is none", {{"QELT_QORDER_LOG", "-4"}},
         [](const VkExecKnobs& k) -> int64_t { return k.qorder_log; }, 0},
        {"chunk draws: 0 takes the default", {{"QELT_REPLAY_PAR_DRAWS", "0"}},
         [](const VkExecKnobs& k) -> int64_t { return k.par_chunk_draws; }, 384},
        {"head: ab: with a count", {{"QELT_REPLAY_PAR_HEAD", "ab:100"}},
         [](const VkExecKnobs& k) -> int64_t { return k.par_head_ab * 1000 + k.par_head_draws; }, 1100},
        {"head: ab alone keeps 256", {{"QELT_REPLAY_PAR_HEAD", "ab"}},
         [](const VkExecKnobs& k) -> int64_t { return k.par_head_ab * 1000 + k.par_head_draws; }, 1256},
        {"head: a plain count", {{"QELT_REPLAY_PAR_HEAD", "77"}},
         [](const VkExecKnobs& k) -> int64_t { return k.par_head_ab * 1000 + k.par_head_draws; }, 77},
        {"threads: B blocks above A", {{"QELT_REPLAY_PAR_THREADS", "2"}, {"QELT_REPLAY_PAR_THREADS_B", "4"}},
         [](const VkExecKnobs& k) -> int64_t { return k.par_threads_a * 100 + k.par_threads; }, 204},
        {"threads: negative is none", {{"QELT_REPLAY_PAR_THREADS", "-3"}},
         [](const VkExecKnobs& k) -> int64_t { return k.par_threads_a * 100 + k.par_threads; }, 0},
        {"threads: at most 16", {{"QELT_REPLAY_PAR_THREADS", "40"}, {"QELT_REPLAY_PAR_THREADS_B", "99"}},
         [](const VkExecKnobs& k) -> int64_t { return k.par_threads_a * 100 + k.par_threads; }, 1616},
        {"order: a list", {{"QELT_REPLAY_PAR_ORDER", "3,1,2"}},
         [](const VkExecKnobs& k) -> int64_t {
             // For "3,1,2" the count comes first and the entries follow in list order: 3 * 1000 +
             // 3 * 100 + 1 * 10 + 2 = 3312.
             return k.par_norder * 1000 + k.par_order[0] * 100 + k.par_order[1] * 10 + k.par_order[2];
         },
         3312},
        {"order: reverse", {{"QELT_REPLAY_PAR_ORDER", "reverse"}},
         [](const VkExecKnobs& k) -> int64_t { return k.par_reverse * 10 + k.par_norder; }, 10},
        {"op log: a range", {{"QELT_REPLAY_PAR_OPLOG", "5,9"}},
         [](const VkExecKnobs& k) -> int64_t { return k.par_oplog[0] * 100 + k.par_oplog[1]; }, 509},
        {"op log: one draw", {{"QELT_REPLAY_PAR_OPLOG", "7"}},
         [](const VkExecKnobs& k) -> int64_t { return k.par_oplog[0] * 100 + k.par_oplog[1]; }, 707},
        {"op log: unset is none", {},
         [](const VkExecKnobs& k) -> int64_t { return k.par_oplog[0] * 100 + k.par_oplog[1]; }, -101},
        {"depth: 0 alone is off", {{"QELT_REPLAY_PAR_DEPTH", "0"}},
         [](const VkExecKnobs& k) -> int64_t { return k.par_depth_off; }, 1},
        {"depth: 00 is not", {{"QELT_REPLAY_PAR_DEPTH", "00"}},
         [](const VkExecKnobs& k) -> int64_t { return k.par_depth_off; }, 0},
        {"segments: check", {{"QELT_SEG", "check"}}, [](const VkExecKnobs& k) -> int64_t { return k.seg; }, 2},
        {"segments: a number from 1", {{"QELT_SEG", "2"}}, [](const VkExecKnobs& k) -> int64_t { return k.seg; }, 1},
        {"segments: a word is off", {{"QELT_SEG", "on"}}, [](const VkExecKnobs& k) -> int64_t { return k.seg; }, 0},
        {"kept descriptors: use", {{"QELT_BIND_XF", "use"}}, [](const VkExecKnobs& k) -> int64_t { return k.bind_xf; }, 2},
        {"kept descriptors: case counts", {{"QELT_BIND_XF", "Use"}},
         [](const VkExecKnobs& k) -> int64_t { return k.bind_xf; }, 0},
        {"texture memo: on unless 0", {{"QELT_TEX_MEMO", ""}}, [](const VkExecKnobs& k) -> int64_t { return k.tex_memo; }, 1},
        {"texture memo: check", {{"QELT_TEX_MEMO", "check"}},
         [](const VkExecKnobs& k) -> int64_t { return k.tex_memo; }, 2},
        {"bindings trace: a number in any base", {{"QELT_TRACE_BINDS", "0x0"}},
         [](const VkExecKnobs& k) -> int64_t { return k.trace_binds; }, 0},
        {"pipeline memo: off", {{"QELT_PIPE_MEMO", "off"}}, [](const VkExecKnobs& k) -> int64_t { return k.pipe_memo; }, 0},
        {"pipeline memo: other words are on", {{"QELT_PIPE_MEMO", "no"}},
         [](const VkExecKnobs& k) -> int64_t { return k.pipe_memo; }, 1},
        {"pipeline skip: unset is fullscreen", {}, [](const VkExecKnobs& k) -> int64_t { return k.pipe_skip; }, 2},
        {"pipeline skip: strict", {{"QELT_PIPE_SKIP", "strict"}},
         [](const VkExecKnobs& k) -> int64_t { return k.pipe_skip; }, 0},
        {"written-range share: a knob mode", {{"QELT_REPLAY_PAR_WSHARE", "ab"}},
         [](const VkExecKnobs& k) -> int64_t { return k.par_wshare; }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Needed before the row's own values go in: "op log: unset is none" follows a row that set
        // "7" and would otherwise get 707 instead of -101.
        clear_all();
        for (const auto& [name, value] : c.env)
            setenv(name, value, 1);
        // The environment has to be complete by now: the fields compared below come from this
        // read.
        vk_exec_knobs_read();
        // A failed expectation does not end the test, so the remaining rows and the cleanup after
        // the loop still run.
        EXPECT_EQ(c.field(vk_exec_knobs()), c.want);
    }
    // The environment and the settings belong to the whole process, so later tests would inherit
    // the last row's values. Clearing is followed by another read, because the settings already
    // read would otherwise stay. Values the process was started with are not put back.
    clear_all();
    vk_exec_knobs_read();
}

// A back end that answers whether its replay runs on a thread of its own.
int async_yes(void) { return 1; }
int async_no(void) { return 0; }

TEST(StructureKnobs, SplitsInsidePassesFollowTheReplayThreadUnlessSet)
{
    // Both are locals handed out by pointer, so they must stay alive for as long as one of them is
    // installed.
    GfxBackend yes{}, no{};
    yes.name = no.name = "test";
    yes.replay_async = async_yes;
    no.replay_async = async_no;
    // The first two rows leave the variable unset and get the back end's answer. The other two set
    // it against that answer: "0" gives 0 although the replay is threaded, and "ab" gives 2
    // although it is not.
    struct {
        GfxBackend* backend;
        const char* value;
        int want;
    } const cases[] = {
        {&yes, nullptr, 1},
        {&no, nullptr, 0},
        {&yes, "0", 0},
        {&no, "ab", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        // Installed before the read, so that an unset variable can take its default from this back
        // end.
        gfx_backend_test_set(c.backend);
        if (c.value)
            setenv("QELT_SPLIT_IN_PASS", c.value, 1);
        else
            unsetenv("QELT_SPLIT_IN_PASS");
        vk_exec_knobs_read();
        EXPECT_EQ(vk_exec_knobs().split_in_pass_mode, c.want);
    }
    unsetenv("QELT_SPLIT_IN_PASS");
    // Drops the pointer to a local before the test returns. The read comes last, so the settings
    // left for later tests come from neither the test's back ends nor the last row's "ab".
    gfx_backend_test_set(nullptr);
    vk_exec_knobs_read();
}

}  // namespace
