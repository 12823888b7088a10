// Recorder diff: how much of a submission's packet sequence repeats an earlier
// one. Each published packet is hashed twice (strict: every word; loose: the
// words that change every frame taken as zero), packets are grouped into
// segments that end at a draw or dispatch, and at the end of a submission the
// segments and packets are matched as multisets against the kept submission
// that shares the most segments. Only hashes and logs; all on the producer
// thread of the recorder, no locks.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "core/base/host.h"
#include "gfx/vk/device/vk.h"

int rec_diff_on = -1;

namespace {

constexpr uint64_t G = 0x9e3779b97f4a7c15ull;
constexpr uint64_t M = 0xff51afd7ed558ccdull;
constexpr int KEEP = 12;
// A submission with fewer packets is neither compared nor kept.
constexpr int MIN_PACKETS = 64;
// The list of unmatched commands grows while it is at most this long; its
// buffer leaves room for the longest entry beyond it.
constexpr size_t LIST_MAX = 1135;
constexpr size_t LIST_BUF = 1200;

struct Seq {
    uint64_t* pk;
    uint64_t* pk_loose;
    uint64_t* seg;
    uint64_t* seg_loose;
    uint16_t* op;
    int npk, nseg;
    int cpk, cseg;
};

Seq cur;
Seq keep[KEEP];
int nkeep;
int kept_at;
uint64_t seg_h, seg_hl;

[[noreturn]] void oom(void) { rt_fatal("vk_rec_diff: out of memory"); }

template <class T> void grow(T** a, int cap)
{
    T* n = static_cast<T*>(realloc(*a, sizeof(T) * static_cast<size_t>(cap)));
    if (!n) oom();
    *a = n;
}

inline uint64_t step(uint64_t h, uint64_t b) { return (h ^ (b + h * 64 + h / 4)) * M; }
inline uint64_t seg_step(uint64_t h, uint64_t v) { return (h ^ (h / 4 + h * 64 + v + G)) * M; }

// The size of the multiset intersection of a[0..n) and b[0..m); with mark,
// mark[i] is set for each matched entry a[i].
int match(const uint64_t* a, int n, const uint64_t* b, int m, uint8_t* mark)
{
    if (n <= 0 || m <= 0) return 0;
    auto* sa = static_cast<std::pair<uint64_t, int>*>(malloc(sizeof(std::pair<uint64_t, int>) * static_cast<size_t>(n)));
    auto* sb = static_cast<uint64_t*>(malloc(sizeof(uint64_t) * static_cast<size_t>(m)));
    if (!sa || !sb) oom();
    for (int i = 0; i < n; i++) sa[i] = {a[i], i};
    memcpy(sb, b, sizeof(uint64_t) * static_cast<size_t>(m));
    std::sort(sa, sa + n);
    std::sort(sb, sb + m);
    int i = 0, j = 0, eq = 0;
    while (i < n && j < m) {
        if (sa[i].first < sb[j]) {
            i++;
        } else if (sb[j] < sa[i].first) {
            j++;
        } else {
            if (mark) mark[sa[i].second] = 1;
            eq++;
            i++;
            j++;
        }
    }
    free(sa);
    free(sb);
    return eq;
}

double pct(int part, int whole) { return 100.0 * part / (whole > 0 ? whole : 1); }

}  // namespace

void rec_diff_begin(void)
{
    cur.npk = 0;
    cur.nseg = 0;
    seg_h = 0;
    seg_hl = 0;
}

void rec_diff_packet(uint32_t op, const uint64_t* p, uint32_t words, int is_draw, const uint64_t* lo,
                     const uint64_t* hi, const uint32_t* loose_zero, int nloose)
{
    const uintptr_t rlo = reinterpret_cast<uintptr_t>(lo), rhi = reinterpret_cast<uintptr_t>(hi);
    const uintptr_t base = reinterpret_cast<uintptr_t>(p);
    uint64_t h = op, hl = op;
    int z = 0;
    for (uint32_t i = 0; i < words; i++) {
        uint64_t w = p[i];
        // A pointer into the ring counts by its distance from the payload, so the
        // same packet hashes the same wherever it lies.
        if (w >= rlo && w < rhi) w -= base;
        const uint64_t b = w + G;
        h = step(h, b);
        while (z < nloose && loose_zero[z] < i) z++;
        hl = step(hl, z < nloose && loose_zero[z] == i ? G : b);
    }
    if (cur.npk == cur.cpk) {
        const int cap = cur.npk * 2 + 2;
        grow(&cur.pk, cap);
        grow(&cur.pk_loose, cap);
        grow(&cur.op, cap);
        cur.cpk = cap;
    }
    cur.pk[cur.npk] = h;
    cur.pk_loose[cur.npk] = hl;
    cur.op[cur.npk] = static_cast<uint16_t>(op);
    cur.npk++;
    seg_h = seg_step(seg_h, h);
    seg_hl = seg_step(seg_hl, hl);
    if (is_draw) {
        if (cur.nseg == cur.cseg) {
            const int cap = cur.nseg * 2 + 2;
            grow(&cur.seg, cap);
            grow(&cur.seg_loose, cap);
            cur.cseg = cap;
        }
        cur.seg[cur.nseg] = seg_h;
        cur.seg_loose[cur.nseg] = seg_hl;
        cur.nseg++;
        seg_h = 0;
        seg_hl = 0;
    }
}

void rec_diff_end(void)
{
    if (cur.npk < MIN_PACKETS) return;
    if (nkeep > 0) {
        int best = 0, best_eq = -1;
        for (int k = 0; k < nkeep; k++) {
            const int eq = match(cur.seg, cur.nseg, keep[k].seg, keep[k].nseg, nullptr);
            if (eq > best_eq) {
                best_eq = eq;
                best = k;
            }
        }
        const Seq& o = keep[best];
        const int seg_loose = match(cur.seg_loose, cur.nseg, o.seg_loose, o.nseg, nullptr);
        const int pk_loose = match(cur.pk_loose, cur.npk, o.pk_loose, o.npk, nullptr);
        auto* mark = static_cast<uint8_t*>(calloc(static_cast<size_t>(cur.npk), 1));
        if (!mark) oom();
        const int pk_eq = match(cur.pk, cur.npk, o.pk, o.npk, mark);
        int total[64] = {}, unmatched[64] = {};
        for (int i = 0; i < cur.npk; i++) {
            const int op = cur.op[i];
            if (op >= 64) continue;
            total[op]++;
            if (!mark[i]) unmatched[op]++;
        }
        free(mark);
        char list[LIST_BUF];
        size_t len = 0;
        list[0] = 0;
        for (int op = 0; op < 64 && len <= LIST_MAX; op++) {
            if (!unmatched[op]) continue;
            const int n = snprintf(list + len, sizeof list - len, " %s %d/%d", rec_op_name(static_cast<uint32_t>(op)),
                                   unmatched[op], total[op]);
            if (n < 0) break;
            len = std::min(len + static_cast<size_t>(n), sizeof list - 1);
        }
        rt_log("vk_rec_diff: submission of %d packets, %d segments vs one of %d/%d: segments equal %.1f%% "
               "(loose %.1f%%), packets %.1f%% (loose %.1f%%); unmatched by command:%s",
               cur.npk, cur.nseg, o.npk, o.nseg, pct(best_eq, cur.nseg), pct(seg_loose, cur.nseg),
               pct(pk_eq, cur.npk), pct(pk_loose, cur.npk), list);
    }
    // The replaced entry's arrays are reused for the next submission.
    std::swap(cur, keep[kept_at]);
    kept_at = (kept_at + 1) % KEEP;
    if (nkeep < KEEP) nkeep++;
    rec_diff_begin();
}
