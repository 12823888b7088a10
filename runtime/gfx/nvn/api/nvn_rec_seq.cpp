// The big-submit repetition census (QELT_REC_CENSUS=seq): how much of each
// submission of 20000 ops or more repeats the three big ones before it, by
// exact and by patched op hashes (buffer addresses and texture handles left
// out), in order, anywhere, anchored on unique ops and by segments of 64
// draws. QELT_REC_DUMP writes every submission's ops to a file instead. Only
// the thread that prepares submissions (one at a time) touches this state.
#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/diag/diag.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/procs/nvn.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

// Takes in the op stream of one submission at a time and either dumps or compares it. nvn_rs_on
// settles the mode at its first call; nvn_rs_op then adds each op to dbuf as raw bytes or to cur
// as hashes, and nvn_rs_end closes the submission. Without a dump, one of at least BIG ops is
// compared with the three in hist, hist[0] being the latest, and then swapped in. compare adds to
// the s_ sums, which log_window prints and zeroes after WINDOW comparisons.
NVN_LINKED(nvn_rec_seq);

namespace {

// LOOK is how many ops in_order searches ahead; WINDOW counts compared submissions only.
constexpr uint32_t BIG = 20000, LOOK = 256, SEG_DRAWS = 64, WINDOW = 120;
constexpr uint64_t P = 0x100000001b3ull;

// Parallel arrays with one entry per op: exact hash in x, patched hash in s, op kind in k. Only
// the first n entries are live and the vectors' size is the capacity, so loops must run to n, and
// setting n to 0 empties a stream but keeps its memory.
struct Stream {
    std::vector<uint64_t> x, s;
    std::vector<uint32_t> k;
    uint32_t n = 0;
    void push(uint64_t xh, uint64_t sh, uint32_t op) {
        if (n == x.size()) {
            // 100000 ops end with 131072 entries. The three arrays grow together, so the size of x
            // speaks for s and k.
            size_t cap = x.empty() ? 65536 : x.size() * 2;
            try {
                x.resize(cap);
                s.resize(cap);
                k.resize(cap);
            } catch (...) {
                rt_fatal("nvn: out of memory (QELT_REC_CENSUS=seq)");
            }
        }
        x[n] = xh;
        s[n] = sh;
        k[n] = op;
        n++;
    }
};

int rs_state = -1;
Stream cur, hist[3];
// The slot generations read when the hist entry of the same index was taken in; they must be
// shifted together with hist.
uint32_t g_tex[3], g_smp[3];
DiagFile dump;
std::vector<uint8_t> dbuf;

// In s_eq and s_deq, 0 is exact against the latest stream, 1 exact against the best of three, 2
// and 3 the same patched. s_ordh and s_dordh go by hist index; the other pairs hold exact, then
// patched. The d arrays count draws.
uint64_t s_subs, s_ops, s_draws, s_eq[4], s_deq[4], s_diff_by[52], s_any[2], s_dany[2], s_ordh[3], s_dordh[3];
uint64_t s_seg[2], s_segclean[2], s_dclean[2], s_texmoved, s_texregs, s_smpmoved, r_same0, r_all0;

// The multiplication carries bits only upwards, so the shift brings the high ones back down. The
// result depends on the order of the values.
uint64_t chain(uint64_t h, uint64_t v) {
    h ^= v;
    h *= P;
    return h ^ (h >> 29);
}

// ---- the hashes -----------------------------------------------------------------------
uint64_t exact_hash(const op_hdr* h) {
    uint64_t v = 0x14650fb0739d0383ull ^ h->op;
    const uint64_t* w = (const uint64_t*)(h + 1);
    // A size of 24 gives two words. The size must be at least 8, or the unsigned subtraction
    // wraps.
    for (uint32_t i = 0; i < (h->size - 8) / 8; i++)
        v = chain(v, w[i]);
    return v;
}

// Other kinds and payloads that are too short fall back to the exact hash, so ops that match
// exactly also match patched.
uint64_t patched_hash(const op_hdr* h, uint64_t exact) {
    const uint8_t* pl = (const uint8_t*)(h + 1);
    uint32_t len = h->size - 8;
    uint64_t v = h->op ^ 7;
    switch (h->op) {
    case OP_BIND_VBUF: {
        if (len < 8)
            return exact;
        const p_bind_vbuf* p = (const p_bind_vbuf*)pl;
        v = chain(chain(v, (uint64_t)(uint32_t)p->first), (uint64_t)(uint32_t)p->n);
        uint32_t have = (len - 8) / sizeof(NVNbufferRange);
        // Always sixteen rounds, with 0 for a buffer beyond n or beyond the payload: n = 3 with
        // room for two hashes two sizes and fourteen zeros.
        for (int i = 0; i < 16; i++)
            v = chain(v, i < p->n && (uint32_t)i < have ? p->b[i].size : 0);
        return v;
    }
    case OP_BIND_UBO:
    case OP_BIND_SSBO: {
        if (len < sizeof(p_bind_buf))
            return exact;
        const p_bind_buf* p = (const p_bind_buf*)pl;
        return chain(chain(chain(v, (uint64_t)(uint32_t)p->stage), (uint64_t)(uint32_t)p->index), p->size);
    }
    case OP_BIND_TEX:
    case OP_BIND_SAMP:
    case OP_BIND_IMG: {
        if (len < sizeof(p_bind_handles))
            return exact;
        // The handles themselves stay out, so binding other textures to the same slots still
        // matches.
        const p_bind_handles* p = (const p_bind_handles*)pl;
        return chain(chain(chain(v, (uint64_t)(uint32_t)p->stage), (uint64_t)(uint32_t)p->first),
                     (uint64_t)(uint32_t)p->n);
    }
    case OP_DRAW_IDX: {
        if (len < sizeof(p_draw_idx))
            return exact;
        const p_draw_idx* p = (const p_draw_idx*)pl;
        // Only these six fields are hashed; a difference elsewhere in the payload shows in the
        // exact hash alone.
        const int32_t f[6] = {p->prim, p->itype, p->count, p->base_vertex, p->base_instance, p->instances};
        for (int32_t x : f)
            v = chain(v, (uint64_t)(uint32_t)x);
        return v;
    }
    default:
        return exact;
    }
}

// ---- the comparisons --------------------------------------------------------------------
bool is_draw(uint32_t op) {
    return nvn_op_draws(op) != 0;
}

// In-order matches of cur against h with the hashes of one kind.
void in_order(const Stream& h, bool patched, uint64_t* ops, uint64_t* draws, bool diff) {
    const std::vector<uint64_t>& a = patched ? cur.s : cur.x;
    const std::vector<uint64_t>& b = patched ? h.s : h.x;
    // The place in h just after the last match. For cur A B C and h A X B C the matches are at 0,
    // 2 and 3. An op that is not found leaves c alone, so a new op in cur does not lose the place.
    uint32_t c = 0;
    *ops = *draws = 0;
    for (uint32_t i = 0; i < cur.n; i++) {
        uint32_t end = std::min(h.n, c + LOOK);
        uint32_t j = c;
        while (j < end && b[j] != a[i])
            j++;
        if (j < end) {
            // The ops of h that were jumped over are gone for later matches, so the count can fall
            // short of the longest common order but not exceed it.
            c = j + 1;
            (*ops)++;
            *draws += is_draw(cur.k[i]);
        } else if (diff) {
            // nvn_rs_op drops ops below 4, so entry 0 collects just the kinds from 52 up.
            s_diff_by[cur.k[i] < 52 ? cur.k[i] : 0]++;
        }
    }
}

// An op of h may match several of cur, which makes this an upper bound for in_order: A A A against
// a single A gives 3 here and 1 there.
void anywhere(const Stream& h, bool patched, uint64_t* ops, uint64_t* draws) {
    std::vector<uint64_t> sorted((patched ? h.s : h.x).begin(), (patched ? h.s : h.x).begin() + h.n);
    std::sort(sorted.begin(), sorted.end());
    const std::vector<uint64_t>& a = patched ? cur.s : cur.x;
    *ops = *draws = 0;
    for (uint32_t i = 0; i < cur.n; i++)
        if (std::binary_search(sorted.begin(), sorted.end(), a[i])) {
            (*ops)++;
            *draws += is_draw(cur.k[i]);
        }
}

// Anchored order against h: marks (1 matched exactly, 2 patched only, 0 not).
void anchored(const Stream& h, std::vector<uint8_t>* mark, uint64_t* ops, uint64_t* draws) {
    struct HI {
        uint64_t hash;
        uint32_t i;
        bool operator<(const HI& o) const { return hash != o.hash ? hash < o.hash : i < o.i; }
    };
    std::vector<HI> a(cur.n), b(h.n);
    for (uint32_t i = 0; i < cur.n; i++)
        a[i] = {cur.x[i], i};
    for (uint32_t i = 0; i < h.n; i++)
        b[i] = {h.x[i], i};
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<std::pair<uint32_t, uint32_t>> pairs;  // (cur index, h index), by cur index below
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].hash < b[j].hash) {
            i++;
            continue;
        }
        if (b[j].hash < a[i].hash) {
            j++;
            continue;
        }
        size_t i2 = i, j2 = j;
        while (i2 < a.size() && a[i2].hash == a[i].hash)
            i2++;
        while (j2 < b.size() && b[j2].hash == b[j].hash)
            j2++;
        // Only a hash found once in each stream becomes an anchor candidate; a repeated op could
        // be paired with the wrong one of its equals.
        if (i2 - i == 1 && j2 - j == 1)
            pairs.push_back({a[i].i, b[j].i});
        i = i2;
        j = j2;
    }
    // Back in cur order, so the chain below only has to rise in the h index.
    std::sort(pairs.begin(), pairs.end());
    // Longest chain increasing in both: a longest increasing subsequence of the h indices.
    std::vector<uint32_t> tails, tail_at, prev(pairs.size(), UINT32_MAX);
    // tails[l] is the smallest h index ending a chain of l + 1 pairs, tail_at[l] the pair it
    // belongs to, and prev links each pair to the one before it. For h indices 5, 2, 3 the 2
    // replaces the 5 and the 3 extends it, leaving the chain 2, 3.
    for (uint32_t p = 0; p < pairs.size(); p++) {
        uint32_t v = pairs[p].second;
        size_t pos = std::lower_bound(tails.begin(), tails.end(), v) - tails.begin();
        if (pos == tails.size()) {
            tails.push_back(v);
            tail_at.push_back(p);
        } else {
            tails[pos] = v;
            tail_at[pos] = p;
        }
        prev[p] = pos ? tail_at[pos - 1] : UINT32_MAX;
    }
    std::vector<std::pair<uint32_t, uint32_t>> anchors;
    // The links run from the end of the longest chain to its start, hence the reversal afterwards.
    for (uint32_t p = tail_at.empty() ? UINT32_MAX : tail_at.back(); p != UINT32_MAX; p = prev[p])
        anchors.push_back(pairs[p]);
    std::reverse(anchors.begin(), anchors.end());
    mark->assign(cur.n, 0);
    *ops = *draws = 0;
    // Compares the ops between two anchors place by place, but only when both gaps are equally
    // long. Anchors (3, 5) and (7, 9) compare cur 4 to 6 with h 6 to 8; with (7, 10) instead, the
    // marks stay 0. Patched-only matches are marked but not counted in ops or draws.
    auto gap = [&](uint32_t c0, uint32_t c1, uint32_t h0, uint32_t h1) {
        if (c1 <= c0 || c1 - c0 != h1 - h0)
            return;
        for (uint32_t k = 0; k < c1 - c0; k++) {
            if (cur.x[c0 + k] == h.x[h0 + k]) {
                (*mark)[c0 + k] = 1;
                (*ops)++;
                *draws += is_draw(cur.k[c0 + k]);
            } else if (cur.s[c0 + k] == h.s[h0 + k]) {
                (*mark)[c0 + k] = 2;
            }
        }
    };
    uint32_t pc = 0, ph = 0;
    for (auto& an : anchors) {
        gap(pc, an.first, ph, an.second);
        (*mark)[an.first] = 1;
        (*ops)++;
        *draws += is_draw(cur.k[an.first]);
        pc = an.first + 1;
        ph = an.second + 1;
    }
    // The rest after the last anchor; without anchors it is both whole streams, compared only if
    // they have the same length.
    gap(pc, cur.n, ph, h.n);
}

void segments(const std::vector<uint8_t>& mark) {
    uint32_t start = 0, d = 0;
    auto close = [&](uint32_t end) {
        if (end <= start)
            return;
        bool exact = true, data = true;
        uint64_t dr = 0;
        for (uint32_t i = start; i < end; i++) {
            exact &= mark[i] == 1;
            // An exact segment passes this test as well, so the second counters include the first.
            data &= mark[i] != 0;
            dr += is_draw(cur.k[i]);
        }
        for (int c = 0; c < 2; c++)
            s_seg[c]++;
        if (exact) {
            s_segclean[0]++;
            s_dclean[0] += dr;
        }
        if (data) {
            s_segclean[1]++;
            s_dclean[1] += dr;
        }
    };
    for (uint32_t i = 0; i < cur.n; i++) {
        if (is_draw(cur.k[i])) {
            // The cut falls on the 65th draw itself, so the state ops leading up to it still
            // belong to the segment before.
            if (d == SEG_DRAWS) {
                close(i);
                start = i;
                d = 0;
            }
            d++;
        }
    }
    // The last segment may hold fewer than SEG_DRAWS draws.
    close(cur.n);
}

double pct(uint64_t a, uint64_t all) {
    return all ? a * 100.0 / all : 0;
}

void log_window(void) {
    uint64_t ops = s_ops ? s_ops : 1, dr = s_draws ? s_draws : 1;
    uint64_t unmatched = 0;
    for (uint64_t v : s_diff_by)
        unmatched += v;
    char kinds[464] = "none";
    {
        int idx[52];
        for (int i = 0; i < 52; i++)
            idx[i] = i;
        std::stable_sort(idx, idx + 52, [](int a, int b) { return s_diff_by[a] > s_diff_by[b]; });
        size_t n = 0;
        // Lists at most the eight most frequent kinds and stops at the first without a count;
        // "none" stays when nothing was left unmatched.
        for (int t = 0; t < 8 && s_diff_by[idx[t]]; t++) {
            char one[64];
            int k = snprintf(one, sizeof one, "%s%s %.0f %%", n ? ", " : "", nvn_op_name((uint32_t)idx[t]),
                             pct(s_diff_by[idx[t]], unmatched));
            // An entry that does not fit is left out whole rather than cut.
            if (n + (size_t)k >= sizeof kinds - 1)
                break;
            memcpy(kinds + n, one, (size_t)k + 1);
            n += (size_t)k;
        }
    }
    // These are running totals, so the values from the last log line are subtracted, and the new
    // ones are stored at the end.
    uint64_t same = vk_tex_reg_same, all = vk_tex_reg_all;
    rt_log("nvn: big submits repeating earlier frames, over %llu (%.0f ops, %.0f draws each): exact, the frame before "
           "%.1f %% of ops (%.1f %% of draws), the best of the last %d %.1f %% (%.1f %%); with buffer addresses and "
           "texture handles patched, the frame before %.1f %% (%.1f %%), the best of the last %d %.1f %% (%.1f %%); "
           "what still differs from the frame before by kind: %s; anywhere in the frame before (order-free bound): "
           "exact %.1f %% (%.1f %% of draws), patched %.1f %% (%.1f %%); in the same order (anchored on unique ops, "
           "exact) as the frame before %.1f %% (%.1f %% of draws), two before %.1f %% (%.1f %%), three before %.1f "
           "%% (%.1f %%); texture slots registered since two frames before in %llu of them (%.1f a submit; of all "
           "registrations since the last line %.1f %% repeat what the slot held), samplers in %llu; against two "
           "frames before, segments of %d draws with nothing to record again: exact %.1f %% (%.1f %% of draws), "
           "with buffer addresses and texture handles as data %.1f %% (%.1f %%)",
           (unsigned long long)s_subs, (double)s_ops / s_subs, (double)s_draws / s_subs, pct(s_eq[0], ops),
           pct(s_deq[0], dr), 3, pct(s_eq[1], ops), pct(s_deq[1], dr), pct(s_eq[2], ops), pct(s_deq[2], dr), 3,
           pct(s_eq[3], ops), pct(s_deq[3], dr), kinds, pct(s_any[0], ops), pct(s_dany[0], dr), pct(s_any[1], ops),
           pct(s_dany[1], dr), pct(s_ordh[0], ops), pct(s_dordh[0], dr), pct(s_ordh[1], ops), pct(s_dordh[1], dr),
           pct(s_ordh[2], ops), pct(s_dordh[2], dr), (unsigned long long)s_texmoved, s_texregs / (double)WINDOW,
           pct(same - r_same0, all - r_all0), (unsigned long long)s_smpmoved, (int)SEG_DRAWS,
           pct(s_segclean[0], s_seg[0] ? s_seg[0] : 1), pct(s_dclean[0], dr),
           pct(s_segclean[1], s_seg[1] ? s_seg[1] : 1), pct(s_dclean[1], dr));
    s_subs = s_ops = s_draws = s_texmoved = s_texregs = s_smpmoved = 0;
    memset(s_eq, 0, sizeof s_eq);
    memset(s_deq, 0, sizeof s_deq);
    memset(s_diff_by, 0, sizeof s_diff_by);
    memset(s_any, 0, sizeof s_any);
    memset(s_dany, 0, sizeof s_dany);
    memset(s_ordh, 0, sizeof s_ordh);
    memset(s_dordh, 0, sizeof s_dordh);
    memset(s_seg, 0, sizeof s_seg);
    memset(s_segclean, 0, sizeof s_segclean);
    memset(s_dclean, 0, sizeof s_dclean);
    r_same0 = same;
    r_all0 = all;
}

void compare(void) {
    s_subs++;
    s_ops += cur.n;
    for (uint32_t i = 0; i < cur.n; i++)
        s_draws += is_draw(cur.k[i]);
    uint64_t best[2][2] = {};
    for (int h = 0; h < 3; h++)
        for (int p = 0; p < 2; p++) {
            uint64_t o, d;
            // Only one of the six passes gathers the unmatched kinds, so an op enters s_diff_by at
            // most once per submission.
            in_order(hist[h], p == 1, &o, &d, h == 0 && p == 1);
            if (h == 0) {
                s_eq[p ? 2 : 0] += o;
                s_deq[p ? 2 : 0] += d;
            }
            // On a tie the more recent stream stays. The draws are those of the stream with the
            // most matching ops, even if another matched more draws.
            if (o > best[p][0]) {
                best[p][0] = o;
                best[p][1] = d;
            }
        }
    s_eq[1] += best[0][0];
    s_deq[1] += best[0][1];
    s_eq[3] += best[1][0];
    s_deq[3] += best[1][1];
    for (int p = 0; p < 2; p++) {
        uint64_t o, d;
        anywhere(hist[0], p == 1, &o, &d);
        s_any[p] += o;
        s_dany[p] += d;
    }
    uint32_t tex = vk_texture_slots_gen(), smp = vk_sampler_gen();
    // compare runs before the shift in nvn_rs_end, so index 1 is still the submission two before,
    // the same one whose marks go to segments.
    if (tex != g_tex[1]) {
        s_texmoved++;
        s_texregs += tex - g_tex[1];
    }
    if (smp != g_smp[1])
        s_smpmoved++;
    std::vector<uint8_t> mark, mark1;
    for (int h = 0; h < 3; h++) {
        uint64_t o, d;
        anchored(hist[h], &mark, &o, &d);
        s_ordh[h] += o;
        s_dordh[h] += d;
        // Kept as a copy because the next round refills mark.
        if (h == 1)
            mark1 = mark;
    }
    segments(mark1);
    if (s_subs == WINDOW)
        log_window();
}

// A failed write is logged and the dump goes on.
void write_all(FILE* f, const void* p, size_t n) {
    if (fwrite(p, 1, n, f) != n)
        rt_log("nvn: QELT_REC_DUMP: a write failed");
}

}  // namespace

int nvn_rs_on(void) {
    if (rs_state >= 0)
        return rs_state;
    rs_state = 0;
    const char* path = cfg_get("QELT_REC_DUMP");
    if (path && path[0]) {
        char why[256];
        if (diag_file_open(&dump, path, 1 << 20, why, sizeof why)) {
            // The dump starts with this mark, the number of ops in four bytes, and for each op a
            // length byte and its name without terminator; the submissions follow. Numbers are in
            // the host's byte order.
            write_all(dump.f, "QELSEQ1\n", 8);
            uint32_t n = OP_COUNT;
            write_all(dump.f, &n, 4);
            for (uint32_t op = 0; op < OP_COUNT; op++) {
                const char* name = nvn_op_name(op);
                uint8_t len = (uint8_t)strlen(name);
                write_all(dump.f, &len, 1);
                write_all(dump.f, name, len);
            }
            fflush(dump.f);
            plat_exit_add(PLAT_EXIT_DIAG, nvn_rs_close);
            rs_state = 1;
        } else {
            rt_log("nvn: QELT_REC_DUMP: cannot write %s (%s)", path, why);
        }
    }
    const char* v = cfg_get("QELT_REC_CENSUS");
    // Asked only when no dump was opened, since a dump has already switched the state to 1.
    if (!rs_state && v && !strcmp(v, "seq"))
        rs_state = 1;
    if (rs_state)
        rt_log("nvn: big-submit repetition census on (QELT_REC_CENSUS=seq)%s",
               dump.f ? ", raw ops to QELT_REC_DUMP" : "");
    return rs_state;
}

// Does not look at rs_state, so it belongs after an nvn_rs_on that returned 1: nvn_rs_end empties
// the buffers only in that state.
void nvn_rs_op(const void* op) {
    const op_hdr* h = (const op_hdr*)op;
    // These ops are missing from the dump and the hashes alike, and do not count towards BIG.
    if (h->op < 4)
        return;
    if (dump.f) {
        try {
            dbuf.insert(dbuf.end(), (const uint8_t*)op, (const uint8_t*)op + h->size);
        } catch (...) {
            rt_fatal("nvn: out of memory (QELT_REC_DUMP)");
        }
        return;
    }
    uint64_t x = exact_hash(h);
    cur.push(x, patched_hash(h, x), h->op);
}

void nvn_rs_end(void) {
    if (rs_state != 1)
        return;
    if (dump.f) {
        // Each submission: its byte count, then its ops.
        uint64_t n = dbuf.size();
        write_all(dump.f, &n, 8);
        write_all(dump.f, dbuf.data(), dbuf.size());
        dbuf.clear();
        return;
    }
    if (cur.n >= BIG) {
        // Only big submissions enter hist, so a filled hist[2] means that all three are there.
        if (hist[2].n >= BIG)
            compare();
        g_tex[2] = g_tex[1];
        g_tex[1] = g_tex[0];
        g_tex[0] = vk_texture_slots_gen();
        g_smp[2] = g_smp[1];
        g_smp[1] = g_smp[0];
        g_smp[0] = vk_sampler_gen();
        // After the three swaps hist[0] is the submission just ended and the others have moved
        // back by one, without copying an entry.
        std::swap(hist[2], hist[1]);
        std::swap(hist[1], hist[0]);
        std::swap(hist[0], cur);  // the oldest arrays become the next cur
    }
    // This also drops a submission below BIG, which leaves hist as it was.
    cur.n = 0;
}

void nvn_rs_close(void) {
    if (dump.f && !diag_file_close(&dump))
        rt_log("nvn: QELT_REC_DUMP: cannot finish %s", dump.path);
}

void nvn_rs_test_reset(void) {
    if (dump.f) {
        // Closes and deletes the unfinished file instead of completing it through diag_file_close.
        fclose(dump.f);
        unlink(dump.tmp);
    }
    dump = DiagFile{};
    dbuf.clear();
    cur.n = 0;
    // The arrays stay allocated, but three big submissions must pass again before compare runs.
    for (Stream& h : hist)
        h.n = 0;
    memset(g_tex, 0, sizeof g_tex);
    memset(g_smp, 0, sizeof g_smp);
    s_subs = 0;
    rs_state = -1;
}
