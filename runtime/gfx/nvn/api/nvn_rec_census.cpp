// The recording census (QELT_REC_CENSUS): how long before each submission its
// recordings were finished, weighted by their draws, and how many deferred
// binds a submission resolves. It only counts and logs.
#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_hmap.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/procs/nvn.h"
#include "platform/platform.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

// Follows the draws of each recording from the end of recording to submission. Under rc_lock,
// nvn_rc_begin drops a command buffer's entry in by_cmd, nvn_rc_inline merges called recordings
// into it, and nvn_rc_end adds its own draws and moves the entry to by_handle. nvn_rc_submit looks
// its handles up there and adds their ages to w, which is logged and zeroed after WINDOW
// submissions. The pointer declared here replaces the platform clock when set.
uint64_t (*nvn_rc_clock)(void);

NVN_LINKED(nvn_rec_census);

namespace {

constexpr int ENTRIES = NVN_RC_ENTRIES;
constexpr uint32_t MAX_HANDLES = 200000;
constexpr uint64_t WINDOW = 1500;

std::atomic<int> rc_state{-1};  // -1 undecided, 0 off, 1 on
PlatMutex rc_lock;  // all-zero: unlocked
nvn_hmap64 by_cmd{nullptr, 0, 0, "recording census (command buffers)"};
nvn_hmap64 by_handle{nullptr, 0, 0, "recording census (recordings)"};

// Indexes into w, whose length must match their number; W_LEAD, W_EARLY and W_LATE are sums in
// nanoseconds.
enum { W_SUBMITS, W_RECS, W_DRAWS, W_LEAD, W_EARLY, W_LATE, W_DEF, W_DEF_NEW, W_AGE0, W_AGE1, W_AGE2, W_ENTRIES };
uint64_t w[12];

uint64_t now_ns() {
    return nvn_rc_clock ? nvn_rc_clock() : plat_now_ns();
}

bool on() {
    int s = rc_state.load(std::memory_order_relaxed);
    if (s >= 0)
        return s == 1;
    const char* v = cfg_get("QELT_REC_CENSUS");
    // A non-empty value other than "0" turns this census on, so "fixed" and "seq" do too.
    s = v && v[0] && strcmp(v, "0") != 0;
    int was = -1;
    // Threads may get here together: only the one that replaces -1 logs, and the load below gives
    // the others the value that won.
    if (rc_state.compare_exchange_strong(was, s) && s)
        rt_log("nvn: recording census on (QELT_REC_CENSUS): lead of each submit's draws over their recording's end");
    return rc_state.load() == 1;
}

void clear_all(nvn_hmap64* m) {
    for (uint32_t i = 0; i < m->cap; i++)
        if (m->slots[i].val) {
            free(m->slots[i].val);
            m->slots[i].val = nullptr;
        }
    m->n = 0;
}

// Joins the two entries whose end times are closest (the first such pair):
// the lower one keeps the later time and both counts; the last fills the gap.
void join_closest(RcInfo* a) {
    int bi = 0, bj = 1;
    uint64_t best = ~0ull;
    for (int i = 0; i < a->n; i++)
        for (int j = i + 1; j < a->n; j++) {
            uint64_t d = a->e[i].at > a->e[j].at ? a->e[i].at - a->e[j].at : a->e[j].at - a->e[i].at;
            if (d < best) {
                best = d;
                bi = i;
                bj = j;
            }
        }
    // Ends 10, 50 and 55 become 10 and 55. The sum in RcInfo is left alone, so the average lead
    // stays exact and only the age classes can shift.
    a->e[bi].at = a->e[bi].at > a->e[bj].at ? a->e[bi].at : a->e[bj].at;
    a->e[bi].draws += a->e[bj].draws;
    a->e[bj] = a->e[a->n - 1];
    a->n--;
}

}  // namespace

void nvn_rc_merge(RcInfo* a, const RcInfo* b) {
    if (!b->draws)
        return;
    // lo and hi mean nothing until there are draws; a minimum against a zeroed lo would stay 0.
    if (!a->draws) {
        a->lo = b->lo;
        a->hi = b->hi;
    } else {
        a->lo = b->lo < a->lo ? b->lo : a->lo;
        a->hi = b->hi > a->hi ? b->hi : a->hi;
    }
    a->draws += b->draws;
    a->sum += b->sum;
    for (int i = 0; i < b->n; i++) {
        if (a->n == ENTRIES)
            join_closest(a);
        a->e[a->n++] = b->e[i];
    }
}

int nvn_rc_on(void) {
    return on() ? 1 : 0;
}

uint64_t nvn_rec_draws(const uint8_t* begin) {
    uint64_t n = 0;
    const uint8_t* p = begin;
    for (;;) {
        const op_hdr* h = (const op_hdr*)p;
        // A size of 0 would keep the walk on the same op forever.
        if (h->size < 8)
            break;
        // Only a later OP_END stops the walk; the first op is stepped over whatever its kind.
        if (p != begin && h->op == OP_END)
            break;
        n += nvn_op_draws(h->op);
        p += h->size;
    }
    return n;
}

void nvn_rc_begin(const void* cmd) {
    if (!on())
        return;
    plat_mutex_lock(&rc_lock);
    free(nvn_hm64_del(&by_cmd, (uint64_t)(uintptr_t)cmd));
    plat_mutex_unlock(&rc_lock);
}

void nvn_rc_inline(const void* cmd, uint64_t handle) {
    if (!on())
        return;
    plat_mutex_lock(&rc_lock);
    // An unknown handle adds nothing here, so nvn_rc_end then counts its draws as the caller's
    // own.
    if (RcInfo* h = (RcInfo*)nvn_hm64_get(&by_handle, handle)) {
        RcInfo* c = (RcInfo*)nvn_hm64_get(&by_cmd, (uint64_t)(uintptr_t)cmd);
        if (!c) {
            c = (RcInfo*)calloc(1, sizeof *c);
            if (!c)
                rt_fatal("nvn: out of memory (recording census)");
            nvn_hm64_put(&by_cmd, (uint64_t)(uintptr_t)cmd, c);
        }
        nvn_rc_merge(c, h);
    }
    plat_mutex_unlock(&rc_lock);
}

void nvn_rc_end(const void* cmd, uint64_t copy) {
    if (!on() || !copy)
        return;
    uint64_t count = nvn_rec_draws((const uint8_t*)(uintptr_t)copy);
    uint64_t now = now_ns();
    plat_mutex_lock(&rc_lock);
    RcInfo* info = (RcInfo*)nvn_hm64_del(&by_cmd, (uint64_t)(uintptr_t)cmd);
    if (!info && !(info = (RcInfo*)calloc(1, sizeof *info)))  // NOLINT
        rt_fatal("nvn: out of memory (recording census)");
    // The called recordings' ops are part of the copy: count them once.
    count = count > info->draws ? count - info->draws : 0;
    // With 10 draws in the copy and 4 of them from called recordings, own gets 6, all ending now.
    RcInfo own{};
    if (count) {
        own.draws = count;
        own.sum = now * count;
        own.lo = own.hi = now;
        own.n = 1;
        own.e[0] = {now, count};
    }
    nvn_rc_merge(info, &own);
    // Past the limit all finished recordings are dropped; nvn_rc_submit then skips their handles
    // until they are recorded again.
    if (by_handle.n > MAX_HANDLES)
        clear_all(&by_handle);
    // A handle in use again replaces its old entry, which the put hands back to be freed.
    free(nvn_hm64_put(&by_handle, copy, info));
    plat_mutex_unlock(&rc_lock);
}

void nvn_rc_def(uint64_t reads, uint64_t changed) {
    if (!on())
        return;
    plat_mutex_lock(&rc_lock);
    w[W_DEF] += reads;
    w[W_DEF_NEW] += changed;
    plat_mutex_unlock(&rc_lock);
}

void nvn_rc_submit(const uint64_t* handles, int n) {
    if (!on())
        return;
    plat_mutex_lock(&rc_lock);
    // Read under the lock, so after the times of all stored entries were taken: unless the clock
    // steps back, the unsigned ages below cannot wrap.
    uint64_t now = now_ns();
    for (int i = 0; i < n; i++) {
        const RcInfo* r = (const RcInfo*)nvn_hm64_get(&by_handle, handles[i]);
        if (!r || !r->draws)
            continue;
        w[W_RECS]++;
        w[W_DRAWS] += r->draws;
        // The sum of now minus end over the draws: 3 draws ended at 10 and submitted at 50 give
        // 150 - 30 = 120. The products may wrap in 64 bits; the difference is still right as long
        // as it fits itself.
        w[W_LEAD] += r->draws * now - r->sum;
        w[W_EARLY] += now - r->lo;
        w[W_LATE] += now - r->hi;
        w[W_ENTRIES] += (uint64_t)r->n;
        for (int k = 0; k < r->n; k++) {
            uint64_t age = now - r->e[k].at;
            // An age of 25 ms goes to W_AGE0, exactly 40 ms to W_AGE1 and exactly 1 s to W_AGE2.
            w[age < 40000000ull ? W_AGE0 : age < 1000000000ull ? W_AGE1 : W_AGE2] += r->e[k].draws;
        }
    }
    if (++w[W_SUBMITS] == WINDOW) {
        double c = w[W_RECS] ? (double)w[W_RECS] : 1, d = (double)w[W_DRAWS];
        double pct = d ? 100.0 / d : 0;
        rt_log("nvn: recording census over %llu submits (%llu with draws): %.0f draws a submit with draws, their "
               "recordings ended %.2f ms before the submit (draw-weighted), the earliest %.2f ms and the latest %.2f "
               "ms before (per submit with draws); by the age of their recording %.0f %% under 40 ms, %.0f %% 40 "
               "ms-1 s, %.0f %% over 1 s, from %.1f recordings a submit; deferred binds %.1f a submit, %.2f with "
               "new handles",
               (unsigned long long)WINDOW, (unsigned long long)w[W_RECS], d / c, d ? w[W_LEAD] / d / 1e6 : 0.0,
               w[W_EARLY] / c / 1e6, w[W_LATE] / c / 1e6, w[W_AGE0] * pct, w[W_AGE1] * pct, w[W_AGE2] * pct,
               w[W_ENTRIES] / c, w[W_DEF] / (double)WINDOW, w[W_DEF_NEW] / (double)WINDOW);
        memset(w, 0, sizeof w);
    }
    plat_mutex_unlock(&rc_lock);
}

// Hands out a copy because the entry may be freed as soon as the lock is released; after that r is
// only compared with null.
int nvn_rc_info(uint64_t handle, RcInfo* out) {
    plat_mutex_lock(&rc_lock);
    const RcInfo* r = (const RcInfo*)nvn_hm64_get(&by_handle, handle);
    if (r)
        *out = *r;
    plat_mutex_unlock(&rc_lock);
    return r ? 1 : 0;
}

void nvn_rc_test_reset(void) {
    plat_mutex_lock(&rc_lock);
    clear_all(&by_cmd);
    clear_all(&by_handle);
    memset(w, 0, sizeof w);
    rc_state = -1;
    plat_mutex_unlock(&rc_lock);
}
