// The fixed-recording census (QELT_REC_CENSUS=fixed): recordings the game
// keeps and calls again more than a second after their first use, and the
// state they set, sorted into sixteen traits. It only counts and logs.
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

// Separates calls of long-kept recordings from calls of new ones. At the first nvn_rf_call for a
// handle, make walks its ops once and the result stays in seen, counted in row 1 of the w_ arrays;
// calls more than a second later count in row 0. nvn_rf_submit logs and zeroes both rows after
// WINDOW submissions, while seen lives on. Stored traits are not read again, so nvn_rf_forget has
// to come before other ops take over the same address. fx_lock guards all state but rf_state.
NVN_LINKED(nvn_rec_fixed);

namespace {

constexpr uint64_t WINDOW = 1500;
constexpr uint32_t MAX_SEEN = 200000;
constexpr int MAX_LOGGED = 40;

// The index is the trait's bit number, so the order must match the shifts in op_traits.
const char* const f_name[16] = {"program",        "targets",         "viewport",    "fixed state",
                                "vertex input",   "uniform blocks",  "storage buffers", "textures",
                                "barrier",        "query",           "copy or update", "event",
                                "clear",          "targets after a draw", "push constants", "deferred binds"};

struct Fixed {
    uint64_t first_ns;  // 0 once logged
    uint64_t draws;
    uint32_t traits;
};

std::atomic<int> rf_state{-1};
PlatMutex fx_lock;  // all-zero: unlocked
nvn_hmap64 seen{nullptr, 0, 0, "fixed-recording census"};
uint64_t w_calls[2], w_draws[2], w_by[2][16], w_clean[2], w_subs;
int nlogged;

uint64_t now_ns() {
    return nvn_rc_clock ? nvn_rc_clock() : plat_now_ns();
}

bool on() {
    int s = rf_state.load(std::memory_order_relaxed);
    if (s >= 0)
        return s == 1;
    const char* v = cfg_get("QELT_REC_CENSUS");
    s = v && strcmp(v, "fixed") == 0;
    int was = -1;
    if (rf_state.compare_exchange_strong(was, s) && s)
        rt_log("nvn: fixed-recording census on (QELT_REC_CENSUS=fixed)");
    return rf_state.load() == 1;
}

// Bits 0 to 7 are state that counts only before the first draw, bits 8 to 15 what counts anywhere;
// make does the masking.
uint32_t op_traits(const op_hdr* h, bool after_draw) {
    switch (h->op) {
    case OP_SIGNAL_EVENT: case OP_WAIT_EVENT:
        return 1u << 11;
    case OP_REPORT_COUNTER: case OP_RESET_COUNTER: case OP_RENDER_ENABLE: case OP_RENDER_COND:
        return 1u << 9;
    case OP_COPY_B2B: case OP_UPDATE_UB: case OP_COPY_B2T: case OP_COPY_T2B: case OP_COPY_T2T: case OP_CLEAR_BUF:
        return 1u << 10;
    case OP_SET_RT:
        return after_draw ? 1u << 13 : 1u << 1;
    case OP_CLEAR_COLOR: case OP_CLEAR_DS: case OP_CLEAR_TEX:
        return 1u << 12;
    case OP_VIEWPORTS: case OP_SCISSOR: case OP_DEPTH_RANGE:
        return 1u << 2;
    case OP_BIND_PROGRAM:
        return 1u << 0;
    case OP_BIND_VATTR: case OP_BIND_VSTREAM: case OP_BIND_VBUF:
        return 1u << 4;
    case OP_BIND_UBO:
        return 1u << 5;
    case OP_BIND_SSBO:
        return 1u << 6;
    case OP_BIND_TEX: case OP_BIND_SAMP: case OP_BIND_IMG: {
        uint32_t t = 1u << 7;
        // src is read only when the payload is long enough to hold it. The bit joins bit 7, and
        // after a draw it is the one of the two that make keeps.
        if (h->size >= 8 + sizeof(p_bind_handles) && ((const p_bind_handles*)(h + 1))->src)
            t |= 1u << 15;
        return t;
    }
    case OP_BARRIER:
        return 1u << 8;
    case OP_SET_TEX_POOL: case OP_SET_SAMP_POOL:
        return 1u << 7;
    case OP_PUSH_CONST:
        return 1u << 14;
    case OP_COPY_STRIDE: case OP_QUEUE:
        return 0;
    default:
        // Ops 4 to 51 without a case of their own count as fixed state; the remaining numbers set
        // nothing.
        return h->op >= 4 && h->op <= 51 ? 1u << 3 : 0;
    }
}

Fixed* make(uint64_t handle, uint64_t now) {
    Fixed* f = (Fixed*)calloc(1, sizeof *f);
    if (!f)
        rt_fatal("nvn: out of memory (fixed-recording census)");
    f->first_ns = now;
    bool drawn = false;
    // The handle is the address of the recording's first op, so it must still be readable here.
    const uint8_t* begin = (const uint8_t*)(uintptr_t)handle;
    for (const uint8_t* p = begin;;) {
        const op_hdr* h = (const op_hdr*)p;
        if (h->size < 8 || (p != begin && h->op == OP_END))
            break;
        // Adds one for each draw op, whatever number nvn_op_draws gives; such an op sets no trait.
        if (nvn_op_draws(h->op)) {
            f->draws++;
            drawn = true;
        } else if (p != begin) {
            uint32_t t = op_traits(h, drawn);
            // After the first draw a uniform block bind (bit 5) is masked out, while a barrier
            // (bit 8) stays.
            f->traits |= drawn ? t & 0xff00u : t;
        }
        p += h->size;
    }
    return f;
}

void count(int row, const Fixed* f) {
    w_calls[row]++;
    w_draws[row] += f->draws;
    // Weighted by draws: a recording with 10 draws and three traits adds 10 to each of the three,
    // so the logged shares can add up to more than 100 %.
    for (int b = 0; b < 16; b++)
        if (f->traits & (1u << b))
            w_by[row][b] += f->draws;
    // The mask includes the program bit, so comparing with 1 asks for a program and none of the
    // others: 0x21 (program, uniform blocks) passes, 0x101 (program, barrier) does not.
    const uint32_t unsafe = (1u << 0) | (1u << 8) | (1u << 9) | (1u << 10) | (1u << 11) | (1u << 15);
    if ((f->traits & unsafe) == 1u)
        w_clean[row] += f->draws;
}

void names(uint32_t traits, char* out, size_t cap) {
    size_t n = 0;
    out[0] = 0;
    for (int b = 0; b < 16; b++)
        if (traits & (1u << b)) {
            int k = snprintf(out + n, cap - n, "%s%s", n ? ", " : "", f_name[b]);
            // snprintf returns the length it wanted, so this catches a cut-off name; the shortened
            // text stays in out, still terminated.
            if (k < 0 || (size_t)k >= cap - n)
                break;
            n += (size_t)k;
        }
}

}  // namespace

int nvn_rf_on(void) {
    return on() ? 1 : 0;
}

void nvn_rf_call(uint64_t handle) {
    if (!on() || !handle)
        return;
    uint64_t now = now_ns();
    plat_mutex_lock(&fx_lock);
    if (Fixed* f = (Fixed*)nvn_hm64_get(&seen, handle)) {
        // A repeat within the first second counts in neither row. Once first_ns is 0 the
        // difference is the clock itself, so a logged recording goes on being counted.
        if (now - f->first_ns > 1000000000ull && f->draws) {
            count(0, f);
            // Each entry is logged at most once, and MAX_LOGGED ends the lines but not the
            // counting.
            if (f->first_ns && nlogged < MAX_LOGGED) {
                char what[481];
                names(f->traits, what, sizeof what);
                rt_log("nvn: fixed recording %#llx: %llu draws and dispatches; %s", (unsigned long long)handle,
                       (unsigned long long)f->draws,
                       f->traits ? what : "sets nothing before its first draw and holds nothing else");
                f->first_ns = 0;
                nlogged++;
            }
        }
    } else {
        // The table is emptied as a whole: known recordings then count as new once more and have
        // to pass their second again.
        if (seen.n >= MAX_SEEN) {
            for (uint32_t i = 0; i < seen.cap; i++)
                if (seen.slots[i].val) {
                    free(seen.slots[i].val);
                    seen.slots[i].val = nullptr;
                }
            seen.n = 0;
        }
        f = make(handle, now);
        nvn_hm64_put(&seen, handle, f);
        if (f->draws)
            count(1, f);
    }
    plat_mutex_unlock(&fx_lock);
}

void nvn_rf_forget(uint64_t handle) {
    if (!on())
        return;
    plat_mutex_lock(&fx_lock);
    free(nvn_hm64_del(&seen, handle));
    plat_mutex_unlock(&fx_lock);
}

void nvn_rf_submit(void) {
    if (!on())
        return;
    plat_mutex_lock(&fx_lock);
    if (++w_subs == WINDOW) {
        for (int r = 0; r < 2; r++) {
            char by[721];
            size_t n = 0;
            by[0] = 0;
            double pct = w_draws[r] ? 100.0 / w_draws[r] : 0;
            for (int b = 0; b < 16; b++) {
                int k = snprintf(by + n, sizeof by - n, "; %s %.0f %%", f_name[b], w_by[r][b] * pct);
                if (k < 0 || (size_t)k >= sizeof by - n)
                    break;
                n += (size_t)k;
            }
            // The text spells out 1500, so it has to change together with WINDOW.
            rt_log("nvn: %s-recording census over 1500 submits: %llu calls, %llu draws; with a program and none of "
                   "barrier, query, copy, event, deferred binds %.0f %% of the draws; by trait (set before the first "
                   "draw for the first eight)%s",
                   r ? "new" : "fixed", (unsigned long long)w_calls[r], (unsigned long long)w_draws[r],
                   w_clean[r] * pct, by);
        }
        // Only the sums start over; nlogged is kept, so the limit on logged recordings spans all
        // windows.
        memset(w_calls, 0, sizeof w_calls);
        memset(w_draws, 0, sizeof w_draws);
        memset(w_by, 0, sizeof w_by);
        memset(w_clean, 0, sizeof w_clean);
        w_subs = 0;
    }
    plat_mutex_unlock(&fx_lock);
}

void nvn_rf_test_reset(void) {
    plat_mutex_lock(&fx_lock);
    for (uint32_t i = 0; i < seen.cap; i++)
        if (seen.slots[i].val) {
            free(seen.slots[i].val);
            seen.slots[i].val = nullptr;
        }
    seen.n = 0;
    memset(w_calls, 0, sizeof w_calls);
    memset(w_draws, 0, sizeof w_draws);
    memset(w_by, 0, sizeof w_by);
    memset(w_clean, 0, sizeof w_clean);
    w_subs = 0;
    nlogged = 0;
    rf_state = -1;
    plat_mutex_unlock(&fx_lock);
}
