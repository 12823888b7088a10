// What the replay measures per submission: the specialisation ceiling
// (submissions left unwalked), the averages of big submissions
// (QELT_SUBMIT_DATA) and the layered depth-clear line among the lines of every
// 240 submissions. Every test sets its own settings and reads the replay's
// settings record again before its first submission; the draw-skip
// measurement leaves every draw out, so draws are seen and counted without a
// device.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/base/host.h"
#include "gfx/vk/exec/spine_tests/spine_fixture.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"

namespace {

using DepthClearLine = spine::Test;
using SpecCeil = spine::Test;
using SpecCeilDeath = spine::Test;
using SubmitData = spine::Test;

// An op stream of `draws` draws and then a COPY_STRIDE of `mark`: the context's
// copy_stride tells whether it was walked.
struct Stream {
    std::vector<uint64_t> buf;
    uint64_t handle = 0;
    Stream(int draws, int64_t mark) : buf((size_t)draws * 4 + 16)
    {
        VkOpStream s(buf.data(), buf.size() * 8);
        s.begin();
        for (int i = 0; i < draws; i++)
            s.put<p_draw>(OP_DRAW)->count = 3;
        s.put<p_copy_stride>(OP_COPY_STRIDE)->stride = mark;
        s.end();
        handle = s.handle();
    }
};

// Also reads the replay's settings again, with whatever the test set before.
void skip_every_draw()
{
    setenv("QELT_DRAW_SKIP_CEIL", "1", 1);
    setenv("QELT_DRAW_SKIP_PCT", "100", 1);
    vk_exec_knobs_read();
}

// Replays the handles as one submission: whether it was walked (its last
// stream's mark reached the context) and the draws it added to the frame.
struct Replayed {
    bool walked;
    uint64_t draws;
};
Replayed replay(const std::vector<uint64_t>& h)
{
    exec_serial.copy_stride = -1;
    uint64_t seen0 = vk_exec_frame_all.draws_seen;
    vk_exec_record(VK_NULL_HANDLE, h.data(), (int)h.size(), 1);
    return {exec_serial.copy_stride != -1, vk_exec_frame_all.draws_seen - seen0};
}

std::vector<std::string> lines_with(const std::string& text, const char* what)
{
    std::vector<std::string> out;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        size_t b = text.rfind('\n', at), e = text.find('\n', at);
        out.push_back(text.substr(b == std::string::npos ? 0 : b + 1, e - (b == std::string::npos ? 0 : b + 1)));
    }
    return out;
}

struct TraceOn {
    uint32_t saved = rt_trace;
    explicit TraceOn(uint32_t bits) { rt_trace |= bits; }
    ~TraceOn() { rt_trace = saved; }
};

TEST_F(SpecCeil, FifteenOfSixteenSubmissionsAfterABigOneAreNotWalked)
{
    setenv("QELT_SPEC_CEIL", "1", 1);
    setenv("QELT_GPU_SIM", "1", 1);
    skip_every_draw();
    Stream big(1001, 1), edge(1000, 2), small(5, 3);
    std::vector<uint64_t> many(64, big.handle);
    struct Step {
        const char* name;
        std::vector<uint64_t> handles;
        int times;
        bool walked;
        uint64_t draws;   // per submission
    };
    const Step steps[] = {
        {"exactly 1000 draws are remembered", {edge.handle}, 1, true, 1000},
        {"and leave the next one walked", {big.handle}, 1, true, 1001},
        {"after more than 1000, the next 15 are left out with that count", {big.handle}, 15, false, 1001},
        {"the 16th is walked", {big.handle}, 1, true, 1001},
        {"a small one is left out too, counted as the big one", {small.handle}, 1, false, 1001},
        {"another number of handles has its own memory", {big.handle, small.handle}, 1, true, 1006},
        {"and is left out after it", {big.handle, small.handle}, 1, false, 1006},
        {"64 handles are always walked", many, 2, true, 64 * 1001},
        {"one handle goes on counting: 14 more left out", {big.handle}, 14, false, 1001},
        {"then the 16th is walked again", {small.handle}, 1, true, 5},
        {"after a walk of 5 draws nothing is left out", {big.handle}, 1, true, 1001},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        for (int i = 0; i < s.times; i++) {
            Replayed r = replay(s.handles);
            EXPECT_EQ(r.walked, s.walked) << "submission " << i;
            EXPECT_EQ(r.draws, s.draws) << "submission " << i;
        }
    }
    // A submission of no handles is neither walked nor counted as seen.
    EXPECT_EQ(replay({}).draws, 0u);
}

TEST_F(SpecCeil, TheShareLeftOutIsLoggedEvery2400Submissions)
{
    setenv("QELT_SPEC_CEIL", "1", 1);
    setenv("QELT_GPU_SIM", "1", 1);
    skip_every_draw();
    Stream big(1001, 1);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2399; i++)
        replay({big.handle});
    std::string before = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    replay({big.handle});
    std::string at = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(lines_with(before, "QELT_SPEC_CEIL:").empty()) << before;
    // The first is walked; of the 2399 after it every 16th is walked (149).
    std::vector<std::string> l = lines_with(at, "QELT_SPEC_CEIL:");
    ASSERT_EQ(l.size(), 1u) << at;
    EXPECT_NE(l[0].find("perf: QELT_SPEC_CEIL: 2250 of 2400 submissions not walked (only the submit's data work)"),
              std::string::npos)
        << l[0];
}

TEST_F(SpecCeilDeath, NeedsTheGpuSimulation)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("QELT_SPEC_CEIL", "1", 1);
            unsetenv("QELT_GPU_SIM");
            Stream small(1, 1);
            replay({small.handle});
            _exit(0);
        },
        testing::ExitedWithCode(70), "vk: QELT_SPEC_CEIL needs QELT_GPU_SIM \\(it would submit empty command buffers\\)");
}

// The averages of one line of QELT_SUBMIT_DATA.
struct SdLine {
    unsigned long long n = 0;
    double wall = -1, begin = -1, end = -1, sys = -1, rest = -99, checks = -1;
};
bool parse_sd(const std::string& l, SdLine* o)
{
    const char* p = strstr(l.c_str(), "perf: big submissions' replay");
    return p && sscanf(p,
                       "perf: big submissions' replay (QELT_SUBMIT_DATA) over %llu: %lf ms each on the replay "
                       "thread; of it at the data of the submit: start (mirror, uniform snapshot) %lf, end (mirror "
                       "back, snapshot end) %lf, kernel time %lf; the rest (walk, translation, plan, chunk waits) "
                       "%lf; texture checks on all threads %lf",
                       &o->n, &o->wall, &o->begin, &o->end, &o->sys, &o->rest, &o->checks) == 7;
}

TEST_F(SubmitData, AveragesOverEach240SubmissionsOfMoreThan1000Draws)
{
    setenv("QELT_SUBMIT_DATA", "1", 1);
    skip_every_draw();
    Stream big(1001, 1), edge(1000, 2);
    EXPECT_EQ(vk_exec_sd_on.load(), -1) << "read at the first submission";
    testing::internal::CaptureStderr();
    for (int i = 0; i < 239; i++) {
        replay({big.handle});
        replay({edge.handle});   // not big: never counted
    }
    std::string before = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vk_exec_sd_on.load(), 1);
    EXPECT_TRUE(lines_with(before, "QELT_SUBMIT_DATA").empty()) << before;

    // Texture checks of other threads: 3 ms per big submission of the window.
    vk_exec_sd_fresh_ns.fetch_add(240ull * 3000000ull);
    testing::internal::CaptureStderr();
    replay({big.handle});
    for (int i = 0; i < 240; i++)
        replay({big.handle});
    std::string at = testing::internal::GetCapturedStderr();
    std::vector<std::string> l = lines_with(at, "QELT_SUBMIT_DATA");
    ASSERT_EQ(l.size(), 2u) << at;
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(l[(size_t)k]);
        SdLine s;
        ASSERT_TRUE(parse_sd(l[(size_t)k], &s));
        EXPECT_EQ(s.n, 240u);
        EXPECT_GT(s.wall, 0.0);
        EXPECT_GE(s.begin, 0.0);
        EXPECT_GE(s.end, 0.0);
        EXPECT_LE(s.begin + s.end, s.wall + 0.01) << "the data steps are part of the replay";
        // Each figure is rounded to 0.01: the rest agrees within five roundings.
        // The kernel time counts only below the wall time, compared before
        // rounding: where the two print within a rounding of each other
        // (kernel ticks on a loaded machine), either sense may have held.
        const double kept = s.wall - s.begin - s.end;
        if (s.sys < s.wall - 0.01)
            EXPECT_NEAR(s.rest, kept - s.sys, 0.026);
        else if (s.sys > s.wall + 0.01)
            EXPECT_NEAR(s.rest, kept, 0.026);
        else
            EXPECT_TRUE(fabs(s.rest - (kept - s.sys)) <= 0.026 || fabs(s.rest - kept) <= 0.026)
                << "kept " << kept << ", kernel " << s.sys;
        // The growth of the texture-check time within each window only.
        EXPECT_NEAR(s.checks, k == 0 ? 3.0 : 0.0, 0.005);
    }
}

TEST_F(SubmitData, OffUnlessAboveZero)
{
    setenv("QELT_SUBMIT_DATA", "0", 1);
    skip_every_draw();
    Stream big(1001, 1);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 240; i++)
        replay({big.handle});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vk_exec_sd_on.load(), 0) << "texture checks add no time";
    EXPECT_TRUE(lines_with(err, "QELT_SUBMIT_DATA").empty()) << err;
}

// The perf lines of 240 submissions (every other one without handles, which
// does not count) after the layered depth-clear knob was set to `knob`
// (null: unset) and, when `read`, read; in a child process. 0 when the
// depth-clear line is there exactly when `line` says, before the parts line,
// with the samplings counted.
int dc_line_case(const char* knob, bool read, bool line)
{
    if (knob)
        setenv("QELT_DEPTH_CLEAR_ALL", knob, 1);
    else
        unsetenv("QELT_DEPTH_CLEAR_ALL");
    TraceOn on(RT_TRACE_PERF);
    if (read)
        vk_exec_dc_mode();
    const VkImage img = (VkImage)(uintptr_t)0x5000;
    ExecDC* dc = vk_exec_dc();
    dc->img = img;
    dc->pending = 1;
    vk_exec_dc_read(img);
    vk_exec_dc_read(img);
    Stream s(0, 1);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 239; i++) {
        replay({s.handle});
        replay({});
    }
    std::string before = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    replay({s.handle});
    std::string at = testing::internal::GetCapturedStderr();
    if (!lines_with(before, "perf: layered depth clears").empty() || !lines_with(before, "parts per").empty())
        return 1;
    size_t parts = at.find("perf: replay command buffer parts per submission");
    if (parts == std::string::npos)
        return 2;
    size_t dcl = at.find("perf: layered depth clears (QELT_DEPTH_CLEAR_ALL): 0 clears of every layer, 0 skipped, 2 "
                         "samplings of a layer cleared ahead, 0 layer by layer in a chunk\n");
    if (line != (dcl != std::string::npos) || (line && dcl > parts))
        return 3;
    return 0;
}

TEST_F(DepthClearLine, OnlyOnceTheKnobIsReadAndOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        const char* knob;
        bool read, line;
    };
    const Case cases[] = {
        {"on by default, read", nullptr, true, true},
        {"on in the B blocks only, read", "ab", true, true},
        {"on, never read by a clear", "1", false, false},
        {"off, read", "0", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(_exit(dc_line_case(c.knob, c.read, c.line)), testing::ExitedWithCode(0), "");
    }
}

}  // namespace
