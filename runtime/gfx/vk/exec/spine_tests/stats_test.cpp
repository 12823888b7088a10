// The frame log and the submission log of a present, read back from the log.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <regex>
#include <string>

#include "core/base/host.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/exec/spine_tests/spine_fixture.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "platform/platform.h"

namespace {

using FrameLog = spine::Test;
using SubmissionLog = spine::Test;

// The member saved takes rt_trace before the constructor's body adds the bits, so the destructor
// puts back the whole old word. Bits that were already set stay set meanwhile.
struct TraceOn {
    uint32_t saved = rt_trace;
    explicit TraceOn(uint32_t bits) { rt_trace |= bits; }
    ~TraceOn() { rt_trace = saved; }
};

// Makes a texture whose mem is a bare number with no memory behind it. The frame log can tell
// textures apart by it and print it, but nothing may read through it.
tex_t tex_at(uintptr_t mem, int w, int h, int fmt)
{
    tex_t t;
    memset(&t, 0, sizeof t);
    t.mem = (uint8_t*)mem;
    t.d.width = w;
    t.d.height = h;
    t.d.format = fmt;
    return t;
}

TEST_F(FrameLog, CountersAndWrittenTargets)
{
    TraceOn on(RT_TRACE_GFX);
    // The counters belong to the process, so they start from zero here. Otherwise the exact
    // numbers expected below would depend on what ran before.
    vk_exec_frame_all = VkExecFrame{};
    vk_exec_frame_all.submits = 3;
    vk_exec_frame_all.passes = 4;
    vk_exec_frame_all.draws = 5;
    vk_exec_frame_all.draws_seen = 6;
    vk_exec_frame_all.skip[SKIP_MESH] = 9;
    tex_t a = tex_at(0x10000, 64, 32, 0x25), b = tex_at(0x20000, 8, 8, 0x3a);
    // a is written twice and b once, so the target list shows *2 and *1, in the order of the first
    // writes.
    vk_exec_frame_written(&a);
    vk_exec_frame_written(&b);
    vk_exec_frame_written(&a);
    nvn_texels_box_bl.store(4096);
    testing::internal::CaptureStderr();
    // Nothing happens between the two calls. Whatever frame 8 shows is what logging frame 7 left
    // behind.
    vk_exec_frame_log(&b, 7);
    vk_exec_frame_log(&b, 8);
    std::string err = testing::internal::GetCapturedStderr();

    size_t l1 = err.find("frame 7: "), l2 = err.find("frame 8: ");
    ASSERT_NE(l1, std::string::npos);
    ASSERT_NE(l2, std::string::npos);
    // Each line is cut out at its newline, so a match in f7 can't come from frame 8's text.
    std::string f7 = err.substr(l1, err.find('\n', l1) - l1), f8 = err.substr(l2, err.find('\n', l2) - l2);
    EXPECT_NE(f7.find("submits 3 passes 4 draws 5/6 "), std::string::npos) << f7;
    EXPECT_NE(f7.find("present 0x20000 8x8/0x3a written 1;"), std::string::npos) << f7;
    EXPECT_NE(f7.find("pipe-failed 0 mesh 9;"), std::string::npos) << f7;
    EXPECT_NE(f7.find("block-linear texel boxes 4096 bytes;"), std::string::npos) << f7;
    EXPECT_NE(f8.find("block-linear texel boxes 0 bytes;"), std::string::npos) << f8;
    EXPECT_NE(f7.find("targets 0x10000:64x32/0x25*2 0x20000:8x8/0x3a*1"), std::string::npos) << f7;
    // The next frame starts from zero, with no targets.
    EXPECT_NE(f8.find("submits 0 passes 0 draws 0/0 "), std::string::npos) << f8;
    EXPECT_NE(f8.find("written 0;"), std::string::npos) << f8;
    EXPECT_EQ(f8.substr(f8.size() - 9), "; targets") << f8;
}

TEST_F(FrameLog, WrittenListStopsAt64)
{
    TraceOn on(RT_TRACE_GFX);
    // This call presents no texture. It is made only for its side effect.
    vk_exec_frame_log(nullptr, 1);   // empties the list
    // The addresses lie 0x1000 apart, so all 65 are different textures. The last, i = 64, is at
    // 0x140000.
    for (int i = 0; i < 65; i++) {
        tex_t t = tex_at(0x100000 + (uintptr_t)i * 0x1000, 1, 1, 1);
        vk_exec_frame_written(&t);
    }
    // The 65th distinct texture has no entry: presenting it shows "written 0".
    tex_t last = tex_at(0x100000 + 64 * 0x1000, 1, 1, 1), first = tex_at(0x100000, 1, 1, 1);
    testing::internal::CaptureStderr();
    vk_exec_frame_log(&last, 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("written 0;"), std::string::npos) << err;
    // The log call above emptied the list again. Exactly 64 textures now fit, and the first has
    // its entry with a count of 1.
    for (int i = 0; i < 64; i++) {
        tex_t t = tex_at(0x100000 + (uintptr_t)i * 0x1000, 1, 1, 1);
        vk_exec_frame_written(&t);
    }
    testing::internal::CaptureStderr();
    vk_exec_frame_log(&first, 3);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("written 1;"), std::string::npos) << err;
    // The list text stops before 463 characters.
    size_t t0 = err.find("; targets");
    ASSERT_NE(t0, std::string::npos);
    size_t t1 = err.find('\n', t0);
    // The 9 skips "; targets". One entry such as 0x100000:1x1/0x1*1 takes 18 characters and a
    // space, so 64 of them would need about 1216 and the list has to be cut.
    EXPECT_LE(t1 - (t0 + 9), 463u);
}

TEST_F(SubmissionLog, EveryHundredTwentiethFrame)
{
    TraceOn on(RT_TRACE_PERF);
    vk_exec_present_note(120);
    // Taken after present 120 was noted, so no start lies before the previous present. The pattern
    // below allows no minus sign.
    uint64_t now = plat_now_ns();
    vk_exec_sublog_add(now, now + 1500000, 5);
    // Lasts 310000 ns, which prints as 0.3 ms with 0 draws. The one before lasts 1500000 ns and
    // prints as 1.5 with 5.
    vk_exec_sublog_add(now + 2000000, now + 2310000, 0);
    testing::internal::CaptureStderr();
    vk_exec_present_note(121);
    vk_exec_sublog_add(now, now + 1000000, 3);   // frame 121 is not logged
    vk_exec_present_note(122);
    std::string err = testing::internal::GetCapturedStderr();
    std::smatch m;
    // The starts depend on real time, so any number with one decimal passes. The recording times
    // and draw counts are exact.
    std::regex line("perf: frame 121 submissions \\(ms after the previous present \\+ ms recording / draws; \\* "
                    "another thread\\): [0-9]+\\.[0-9]\\+1\\.5/5 [0-9]+\\.[0-9]\\+0\\.3/0\n");
    EXPECT_TRUE(std::regex_search(err, m, line)) << err;
    EXPECT_EQ(err.find("perf: frame 122"), std::string::npos) << err;
}

}  // namespace
