// Replay statistics: the frame counters and the frame log, the per-frame
// submission log and the textures the GPU wrote in the frame.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "platform/platform.h"

VkExecFrame vk_exec_frame_all;
constinit thread_local VkExecFrame* vk_exec_frame_cur = &vk_exec_frame_all;
uint64_t vk_exec_presented;

namespace {

// Written targets of the frame (trace class gfx).
struct FrameWritten {
    uint64_t addr;
    uint32_t w, h, format, count;
};
FrameWritten fw[64];
int nfw;

// The frame's submission log (trace class perf).
struct SubLog {
    float after_ms, rec_ms;
    uint32_t draws, tid;
};
SubLog sublog[48];
int nsublog;
int sublog_on;
uint64_t sublog_t0;

}  // namespace

void vk_exec_frame_add(const VkExecFrame* f)
{
    const uint64_t* a = (const uint64_t*)f;
    uint64_t* b = (uint64_t*)&vk_exec_frame_all;
    for (size_t i = 0; i < sizeof(VkExecFrame) / 8; i++)
        b[i] += a[i];
}

void vk_exec_frame_written(const tex_t* t)
{
    if (!t || !(rt_trace & RT_TRACE_GFX))
        return;
    uint64_t addr = (uint64_t)(uintptr_t)t->mem;
    for (int i = 0; i < nfw; i++)
        if (fw[i].addr == addr) {
            fw[i].count++;
            return;
        }
    if (nfw < 64)
        fw[nfw++] = FrameWritten{addr, (uint32_t)t->d.width, (uint32_t)t->d.height, (uint32_t)t->d.format, 1};
}

void vk_exec_frame_log(const tex_t* p, uint64_t frame)
{
    vk_exec_presented = frame;
    vk_mem_lost_log(frame);
    if (frame % 600 == 0) {
        ph_log();
        vk_texture_storage_census_log();
    }
    if (rt_trace & RT_TRACE_GFX) {
        const VkExecFrame& f = vk_exec_frame_all;
        uint64_t paddr = p ? (uint64_t)(uintptr_t)p->mem : 0;
        int written = 0;
        for (int i = 0; i < nfw; i++)
            written |= p && fw[i].addr == paddr;
        char targets[464];
        size_t at = 0;
        targets[0] = 0;
        for (int i = 0; i < nfw; i++) {
            char one[96];
            int k = snprintf(one, sizeof one, " %p:%ux%u/%#x*%u", (void*)(uintptr_t)fw[i].addr, fw[i].w, fw[i].h,
                             fw[i].format, fw[i].count);
            if (k < 0 || at + (size_t)k > 463)
                break;
            memcpy(targets + at, one, (size_t)k + 1);
            at += (size_t)k;
        }
        rt_log("frame %llu: submits %llu passes %llu draws %llu/%llu clears %llu copies %llu dispatches %llu; "
               "present %p %ux%u/%#x written %d; feedback draws %llu barriers %llu restarts %llu layouts %llu; "
               "depth optimal passes %llu restarts %llu (not: feedback %llu sampled %llu); skips off %llu scissor "
               "%llu program %llu no-vs %llu shader-missing %llu pipe-wait %llu pipe-failed %llu mesh %llu; "
               "CPU-built indices: byte %llu quads %llu line loops %llu, %llu bytes; block-linear texel boxes %llu "
               "bytes; targets%s",
               (unsigned long long)frame, (unsigned long long)f.submits, (unsigned long long)f.passes,
               (unsigned long long)f.draws, (unsigned long long)f.draws_seen, (unsigned long long)f.clears,
               (unsigned long long)f.copies, (unsigned long long)f.dispatches, (void*)(uintptr_t)paddr,
               p ? p->d.width : 0u, p ? p->d.height : 0u, p ? (unsigned)p->d.format : 0u, written,
               (unsigned long long)f.fb_draws, (unsigned long long)f.fb_barriers, (unsigned long long)f.fb_restarts,
               (unsigned long long)f.fb_layouts, (unsigned long long)f.dopt_passes,
               (unsigned long long)f.dopt_restarts, (unsigned long long)f.dopt_fbl,
               (unsigned long long)f.dopt_sampled, (unsigned long long)f.skip[0], (unsigned long long)f.skip[1],
               (unsigned long long)f.skip[2], (unsigned long long)f.skip[3], (unsigned long long)f.skip[4],
               (unsigned long long)f.skip[5], (unsigned long long)f.skip[6], (unsigned long long)f.skip[7],
               (unsigned long long)f.cpu_idx[0], (unsigned long long)f.cpu_idx[1], (unsigned long long)f.cpu_idx[2],
               (unsigned long long)f.cpu_idx_bytes,
               (unsigned long long)nvn_texels_box_bl.exchange(0, std::memory_order_relaxed), targets);
    }
    // The run's total of skipped draws, for the end-of-run line.
    uint64_t skipped = 0;
    for (uint64_t n : vk_exec_frame_all.skip)
        skipped += n;
    if (skipped)
        gfx_counters.draws_skipped.fetch_add(skipped, std::memory_order_relaxed);
    vk_exec_frame_all = VkExecFrame{};
    nfw = 0;
}

void vk_exec_sublog_add(uint64_t t0_ns, uint64_t t1_ns, uint32_t draws)
{
    if (!sublog_on || nsublog >= 48)
        return;
    SubLog& s = sublog[nsublog++];
    s.after_ms = (float)((double)(t0_ns - sublog_t0) / 1e6);
    s.rec_ms = (float)((double)(t1_ns - t0_ns) / 1e6);
    s.draws = draws;
    s.tid = plat_thread_id();
}

void vk_exec_present_note(uint64_t frame)
{
    if ((rt_trace & RT_TRACE_PERF) && sublog_on && nsublog > 0) {
        char text[1553];
        size_t at = 0;
        text[0] = 0;
        for (int i = 0; i < nsublog; i++) {
            char one[64];
            int k = snprintf(one, sizeof one, " %.1f+%.1f/%u%s", (double)sublog[i].after_ms,
                             (double)sublog[i].rec_ms, sublog[i].draws, sublog[i].tid != sublog[0].tid ? "*" : "");
            if (k < 0 || at + (size_t)k > 1552)
                break;
            memcpy(text + at, one, (size_t)k + 1);
            at += (size_t)k;
        }
        rt_log("perf: frame %llu submissions (ms after the previous present + ms recording / draws; * another "
               "thread):%s",
               (unsigned long long)frame, text);
    }
    nsublog = 0;
    sublog_on = (rt_trace & RT_TRACE_PERF) && frame % 120 == 0;
    sublog_t0 = plat_now_ns();
}
