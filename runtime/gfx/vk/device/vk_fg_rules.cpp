// Frame generation's timing rules: the picture multiplier for the settings
// and the display, the smoothed game-picture interval and the spacing of the
// pictures handed to the flip thread. Pure: the present side passes in what
// it knows.
#include <math.h>
#include <string.h>

#include "gfx/vk/device/vk_fg_int.h"

bool fg_fits(int k, int iv, double hz)
{
    if (hz <= 0)
        return true;
    double a = iv * hz / (k * 60.0);
    double r = floor(a + 0.5);
    return a >= 0.97 && fabs(a - r) < 0.03 * r;
}

int fg_uneven(const char* framegen, int vrr, int mult, int iv, double hz)
{
    const char* f = framegen ? framegen : "off";
    bool fixed = strcmp(f, "2") == 0 || strcmp(f, "3") == 0 || strcmp(f, "4") == 0 || strcmp(f, "120") == 0;
    if (!fixed || vrr || mult < 2 || hz <= 0)
        return 0;
    return fg_fits(mult, iv < 1 ? 1 : iv, hz) ? 0 : 1;
}

// The setting proposes m, which is then cut to k, the smaller of max and ahead_max held within
// 1..4. *auto_m is written for "auto" with VRR only and keeps the uncut value between calls.
int fg_choose_mult(const FgMultIn& in, int max, int* auto_m)
{
    int cap = max < in.ahead_max ? max : in.ahead_max;
    int k = cap < 1 ? 1 : cap > 4 ? 4 : cap;
    int iv = in.swap_interval < 1 ? 1 : in.swap_interval;
    int m = 1;
    const char* f = in.framegen ? in.framegen : "off";
    if (strcmp(f, "120") == 0) {
        // This yields 2 * iv, so a swap interval of 2 asks for 4. The 0.03 below lets 119.88 Hz
        // still count as two pictures.
        m = (120 * iv + 28) / 60;
        if (in.hz > 0) {
            int by_hz = (int)(in.hz * iv / 60.0 + 0.03);
            m = by_hz < m ? by_hz : m;
        }
    } else if (strcmp(f, "2") == 0 || strcmp(f, "3") == 0 || strcmp(f, "4") == 0) {
        m = f[0] - '0';
    } else if (strcmp(f, "auto") == 0 && in.vrr) {
        if (in.hz <= 0) {
            *auto_m = m = 2;
        } else {
            // c is the number of refreshes in one game picture. The uneven margins stop flicker
            // between multipliers: from 2, it drops when c falls below 1.95 and rises once c
            // reaches 3.1.
            double c = in.hz * (double)in.interval_ns / 1e9;
            if (*auto_m == 0 || c < *auto_m - 0.05)
                *auto_m = (int)c;
            else if (c >= *auto_m + 1.1)
                *auto_m = (int)(c - 0.1);
            m = *auto_m;
        }
    } else if (strcmp(f, "auto") == 0) {
        if (cap < 2)
            return 1;
        m = 1;
        for (int kk = k; kk >= 2; kk--)
            if (fg_fits(kk, iv, in.hz)) {
                m = kk;
                break;
            }
    } else {
        return 1;
    }
    int r = m < k ? m : k;
    return r < 2 ? 1 : r;
}

int fg_mult_choice(const FgMultIn& in, int* auto_m, int* fallback)
{
    *fallback = 1;
    if (!in.bench_on || in.turbo || in.movie || in.ab_a_block)
        return 1;
    const char* f = in.framegen ? in.framegen : "off";
    if (strcmp(f, "off") == 0)
        return 1;
    *fallback = fg_choose_mult(in, 4, auto_m);
    // The second choice may reuse auto_m, because repeating the same inputs leaves it unchanged.
    if (in.tmp_active && in.engine == 1 && in.ngx_fg_max >= 1)
        return in.ngx_fg_max >= 3 ? *fallback : fg_choose_mult(in, in.ngx_fg_max + 1, auto_m);
    if (in.tmp_active && in.engine == 2)
        return fg_choose_mult(in, 2, auto_m);
    return *fallback;
}

// Gaps over 100 ms are not averaged, but last_at still moves, so the next gap is measured afresh.
// A 24 ms gap turns an average of 16 ms into 17 ms.
bool fg_interval_note(uint64_t* last_at, uint64_t* interval, uint64_t at)
{
    bool kept = false;
    if (*last_at && at > *last_at && at - *last_at <= 100000000ull) {
        uint64_t t = at - *last_at;
        t = t < 4000000ull ? 4000000ull : t;
        *interval = *interval ? (t + 7 * *interval) / 8 : t;
        kept = true;
    }
    *last_at = at;
    return kept;
}

uint64_t fg_step_ns(uint64_t interval, int swap_interval, int n)
{
    uint64_t iv = swap_interval < 1 ? 1 : (uint64_t)swap_interval;
    uint64_t nominal = iv * 1000000000ull / 60;
    // The measured interval counts only when over 5% longer than nominal: for swap interval 1, 17
    // ms still uses 16.67 ms, while 20 ms with n = 2 gives steps of 10 ms.
    uint64_t period = interval > nominal + iv * 1000000000ull / 1200 ? interval : nominal;
    return n > 0 ? period / (uint64_t)n : period;
}

void fg_retire_push(FgRetired** head, FgRetired* e)
{
    e->next = *head;
    *head = e;
}

FgRetired* fg_retire_take(FgRetired** head, uint64_t game_frame, unsigned n, int idle, int force)
{
    FgRetired* out = nullptr;
    for (FgRetired** p = head; *p;) {
        FgRetired* e = *p;
        if (!e->marked && (force || game_frame >= e->frame)) {
            e->marked = 1;
            e->mark = n;
        }
        // An entry marked at n = 10 leaves at n = 14, or at once with idle or force; idle alone
        // does not release an unmarked one.
        if (e->marked && (idle || force || (uint64_t)n >= e->mark + 4)) {
            *p = e->next;
            // The list is newest first: prepending gives the oldest first.
            e->next = out;
            out = e;
            continue;
        }
        p = &e->next;
    }
    return out;
}
