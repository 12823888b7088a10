// Draw call stacks: on the control FIFO's "drawstacks N", the guest call stack
// of every draw of the next N frames with the depth target it renders to,
// counted per frame and logged once the range is over.
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "platform/platform.h"
#include "platform/platform_mem.h"

#include <string.h>

#include <atomic>

NVN_LINKED(nvn_dstk);

std::atomic<int> nvn_dstk_armed;

namespace {

constexpr int SLOTS = 4096, DEPTH = 6;
constexpr uint64_t FP_SPAN = 0x7FFFFF;

struct Slot {
    uint64_t key, depth;
    uint64_t lr[DEPTH];
    uint64_t n;
    uint32_t frame, nlr;
};

Slot slots[SLOTS];
// The frames asked for: written under the lock by the control thread; the
// draw's quick test reads first without it (hence atomic) and looks again
// under the lock.
std::atomic<uint64_t> first{0}, last{0};
PlatMutex lock;  // all-zero: unlocked
thread_local uint64_t cur_depth;

uint64_t frames_now() {
    return gfx_counters.frames.load(std::memory_order_relaxed);
}

// The caller of the draw, then up to five return addresses of the guest's
// frame-pointer chain; each record is read without trusting the guest.
uint32_t walk(const Cpu* c, uint64_t* lr) {
    uint32_t n = 0;
    lr[n++] = c->x[30];
    uint64_t fp = c->x[29], sp = c->sp;
    while (n < DEPTH && fp && !(fp & 7) && fp >= sp && fp - sp <= FP_SPAN) {
        uint64_t rec[2];
        if (!plat_mem_read(fp, rec, sizeof rec))
            break;
        lr[n++] = rec[1];
        if (rec[0] <= fp)
            break;
        fp = rec[0];
    }
    return n;
}

void report_locked(void) {
    int lines = 0;
    for (const Slot& s : slots) {
        if (!s.key)
            continue;
        char line[480], d[200];
        int k = snprintf(line, sizeof line, "dstk: f%u depth %#llx n%llu", s.frame, (unsigned long long)s.depth,
                         (unsigned long long)s.n);
        for (uint32_t i = 0; i < s.nlr && k > 0 && k < (int)sizeof line; i++) {
            ldr_describe(s.lr[i], d, sizeof d);
            int add = snprintf(line + k, sizeof line - k, "%s%s", i ? " <- " : " ", d);
            if (add < 0 || k + add >= (int)sizeof line) {
                line[k] = 0;
                break;
            }
            k += add;
        }
        rt_log("%s", line);
        lines++;
    }
    rt_log("dstk: %d stacks over frames %llu-%llu", lines, (unsigned long long)first.load(), (unsigned long long)(last.load() - 1));
}

}  // namespace

void nvn_dstk_request(int frames) {
    plat_mutex_lock(&lock);
    memset(slots, 0, sizeof slots);
    first.store(frames_now() + 1);
    last.store(first.load() + (uint64_t)(frames < 2 ? 1 : frames));
    nvn_dstk_armed.store(1);
    rt_log("ctl: drawstacks for frames %llu-%llu", (unsigned long long)first.load(), (unsigned long long)(last.load() - 1));
    plat_mutex_unlock(&lock);
}

void nvn_dstk_rt(uint64_t depth_mem) {
    cur_depth = depth_mem;
}

void nvn_dstk_draw_slow(const Cpu* c) {
    uint64_t fr = frames_now();
    if (fr < first.load(std::memory_order_relaxed))
        return;
    uint64_t lr[DEPTH];
    uint32_t nlr = walk(c, lr);
    plat_mutex_lock(&lock);
    if (nvn_dstk_armed.load() && fr >= first.load() && fr < last.load()) {
        uint32_t fi = (uint32_t)(fr - first.load());
        uint64_t h = (cur_depth * 0x9e3779b97f4a7c15ull) ^ fi;
        for (uint32_t i = 0; i < nlr; i++)
            h = (h ^ lr[i]) * 0x100000001b3ull;
        uint64_t key = h | 1;
        uint32_t at = (uint32_t)(h >> 52) & (SLOTS - 1);
        for (int probe = 0; probe < SLOTS; probe += 4) {
            bool done = false;
            for (int k = 0; k < 4 && !done; k++) {
                Slot& s = slots[(at + probe + k) & (SLOTS - 1)];
                if (s.key == key) {
                    s.n++;
                    done = true;
                } else if (!s.key) {
                    s.key = key;
                    s.depth = cur_depth;
                    memcpy(s.lr, lr, sizeof lr);
                    s.n = 1;
                    s.frame = fi;
                    s.nlr = nlr;
                    done = true;
                }
            }
            if (done)
                break;
        }
    } else if (nvn_dstk_armed.load() && fr >= last) {
        nvn_dstk_armed.store(0);
        report_locked();
    }
    plat_mutex_unlock(&lock);
}
