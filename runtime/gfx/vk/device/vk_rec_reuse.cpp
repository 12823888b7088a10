// Recorder reuse windows. While tracking is on, every packet published into the
// recorder ring updates 128 state-slot hashes that describe what the owned
// command buffer holds once the consumer reaches the producer position. A
// capture copies the packets of one replayed draw into a RecWin (inner pointers
// made relative, with the slots each packet set); re-emission publishes them
// again, leaving out the packets whose slots already hold their values.
// Everything runs on the recorder's producer thread.
#include <string.h>

#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_rec_int.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/tex/vk_tex.h"

int rec_slots_on;

namespace {

constexpr int NSLOT = 128;
constexpr int MAX_PAIRS = 128;
constexpr uint32_t WIN_WORDS = 384;
constexpr uint32_t WIN_PACKETS = 48;
constexpr uint32_t WIN_RELOCS = 64;

// Slots of the slot map.
constexpr int S_GFX_PIPE = 0, S_COMPUTE_PIPE = 1, S_VB0 = 2, S_INDEX = 19, S_DYN0 = 50;
constexpr int S_VERTEX_INPUT = 72, S_POLYGON = 74, S_BOOL0 = 84;
constexpr int S_BLEND_EN0 = 86, S_BLEND_EQ0 = 94, S_WRITE_MASK0 = 102;
constexpr int S_RENDERING = 110, S_PUSH = 111;
constexpr uint32_t VB_SLOTS = 17, TARGET_SLOTS = 8;

// Reasons a capture cannot be used.
constexpr int WHY_RESET = 1, WHY_AROUND = 2, WHY_VB = 3, WHY_TARGETS = 4, WHY_PAIRS = 5;
constexpr int WHY_NO_DRAW = 62, WHY_TOO_BIG = 63, WHY_OP = 64;

uint64_t slot[NSLOT];
int emitting;
const void* bool_fn[2];

struct Capture {
    int on;
    int bad;
    int why;
    uint32_t pk;
    uint32_t np;
    uint16_t pord[MAX_PAIRS];
    uint8_t psl[MAX_PAIRS];
    uint64_t ph[MAX_PAIRS];
    uint64_t pos;
    RecWin* w;
} CAP;

inline uint64_t scramble(uint64_t x) { return (x >> 29) ^ (x * 0xbf58476d1ce4e5b9ull); }
inline uint64_t add(uint64_t h, uint64_t w) { return scramble(h ^ w); }

// A payload word that points into the payload itself, as its distance from the
// payload's start, so the packet hashes the same wherever it lies.
inline uint64_t rel(const uint64_t* p, uint32_t words, uint64_t w)
{
    const uint64_t lo = reinterpret_cast<uintptr_t>(p);
    return w >= lo && w < lo + uint64_t(words) * 8 ? w - lo : w;
}

uint64_t hash_words(uint64_t h, const uint64_t* p, uint32_t words)
{
    for (uint32_t i = 0; i < words; i++) h = add(h, rel(p, words, p[i]));
    return h | 1;
}

void set_slot(int s, uint64_t v)
{
    slot[s] = v;
    if (!CAP.on) return;
    CAP.w->written[s >> 6] |= 1ull << (s & 63);
    if (CAP.np == MAX_PAIRS) {
        CAP.bad = WHY_PAIRS;
        return;
    }
    CAP.pord[CAP.np] = static_cast<uint16_t>(CAP.pk);
    CAP.psl[CAP.np] = static_cast<uint8_t>(s);
    CAP.ph[CAP.np] = v;
    CAP.np++;
}

void capture_bad(int why)
{
    if (CAP.on) CAP.bad = why;
}

// BindVertexBuffers2 {first, n, b, o, sz, st}: one slot per binding below 17.
void note_vertex_buffers(const uint64_t* p)
{
    const auto* a = reinterpret_cast<const A_BindVertexBuffers2*>(p);
    const uint32_t first = a->first, n = a->n;
    const auto* b = reinterpret_cast<const uint64_t*>(a->b);
    const uint64_t *o = a->o, *sz = a->sz, *st = a->st;
    if (uint64_t(first) + n > VB_SLOTS) capture_bad(WHY_VB);
    if (first >= VB_SLOTS) return;
    for (uint32_t j = 0; j < n && first + j < VB_SLOTS; j++) {
        uint64_t h = REC_BIND_VERTEX_BUFFERS2;
        h = add(h, b ? b[j] : 0);
        h = add(h, o ? o[j] : 0);
        h = add(h, sz ? sz[j] : ~0ull);
        h = add(h, st ? st[j] : ~0ull);
        set_slot(S_VB0 + static_cast<int>(first + j), h | 1);
    }
}

// Targets {fn, first, n, v}: one slot per colour attachment below 8.
void note_targets(uint32_t op, const uint64_t* p, int base)
{
    const auto* a = reinterpret_cast<const A_Targets*>(p);
    const uint32_t first = a->first, n = a->n;
    const auto* v = static_cast<const uint8_t*>(a->v);
    const size_t size = op == REC_BLEND_EQUATION ? 24 : 4;
    if (uint64_t(first) + n > TARGET_SLOTS) capture_bad(WHY_TARGETS);
    if (first >= TARGET_SLOTS) return;
    for (uint32_t j = 0; j < n && first + j < TARGET_SLOTS; j++) {
        uint64_t h = op;
        for (size_t at = 0; at < size; at += 8) {
            uint64_t piece = 0;
            if (v) memcpy(&piece, v + j * size + at, size - at < 8 ? size - at : 8);
            h = add(h, piece);
        }
        set_slot(base + static_cast<int>(first + j), h | 1);
    }
}

int bool_slot(const void* fn)
{
    for (int i = 0; i < 2; i++) {
        if (bool_fn[i] == fn) return S_BOOL0 + i;
        if (!bool_fn[i]) {
            bool_fn[i] = fn;
            return S_BOOL0 + i;
        }
    }
    rt_fatal("vk_rec_reuse: a third command through rec_bool");
}

bool may_capture(uint32_t op) { return (rec_op_classes(op) & RC_CAPTURE) != 0; }

}  // namespace

void rec_slots_reset(void)
{
    memset(slot, 0, sizeof slot);
    capture_bad(WHY_RESET);
}

void rec_slot_note(uint32_t op, const uint64_t* p, uint32_t words)
{
    // Skipped packets are not counted, as the capture's walk passes them over.
    if (op == REC_PAD) return;
    // An emitted packet sets its window's slots itself, but it is in the ring
    // and keeps a capture's packet count in step with the ring.
    if (emitting) {
        if (CAP.on) CAP.pk++;
        return;
    }
    switch (op) {
    case REC_BIND_PIPELINE:
        set_slot(reinterpret_cast<const A_BindPipeline*>(p)->bp == VK_PIPELINE_BIND_POINT_COMPUTE ? S_COMPUTE_PIPE
                                                                                           : S_GFX_PIPE,
                 hash_words(op + 1, p, words));
        break;
    case REC_BIND_VERTEX_BUFFERS2: note_vertex_buffers(p); break;
    case REC_BIND_INDEX_BUFFER: set_slot(S_INDEX, hash_words(op + 1, p, words)); break;
    case REC_BEGIN_RENDERING: set_slot(S_RENDERING, hash_words(op + 1, p, words)); break;
    case REC_END_RENDERING: set_slot(S_RENDERING, 0); break;
    case REC_PUSH_CONSTANTS: set_slot(S_PUSH, hash_words(op + 1, p, words)); break;
    case REC_VERTEX_INPUT: set_slot(S_VERTEX_INPUT, hash_words(op + 1, p, words)); break;
    case REC_POLYGON_MODE: set_slot(S_POLYGON, hash_words(op + 1, p, words)); break;
    case REC_BOOL:
        set_slot(bool_slot(reinterpret_cast<const void*>(reinterpret_cast<const A_Bool*>(p)->fn)),
                 hash_words(op + 1, p, words));
        break;
    case REC_BLEND_ENABLE: note_targets(op, p, S_BLEND_EN0); break;
    case REC_BLEND_EQUATION: note_targets(op, p, S_BLEND_EQ0); break;
    case REC_WRITE_MASK: note_targets(op, p, S_WRITE_MASK0); break;
    default:
        if (rec_op_classes(op) & RC_DYNAMIC)
            set_slot(S_DYN0 + static_cast<int>(op - REC_SET_BLEND_CONSTANTS), hash_words(op + 1, p, words));
        break;
    }
    if (CAP.on) CAP.pk++;
}

int rec_owned(VkCommandBuffer cb)
{
    return rec_live.load(std::memory_order_relaxed) && cb == rec_cb.load(std::memory_order_relaxed);
}

int rec_cap_begin(VkCommandBuffer cb, RecWin* w)
{
    if (!rec_owned(cb)) return 0;
    CAP.on = 1;
    CAP.bad = 0;
    CAP.pos = rec_put_pos();
    CAP.w = w;
    CAP.pk = 0;
    CAP.np = 0;
    memcpy(w->before, slot, sizeof slot);
    w->written[0] = w->written[1] = 0;
    w->nwords = w->nreloc = w->npk = w->npair = 0;
    return 1;
}

int rec_cap_end(void)
{
    if (!CAP.on) return 0;
    CAP.on = 0;
    CAP.why = CAP.bad;
    if (CAP.bad) return 0;
    const uint64_t end = rec_put_pos();
    if (end == CAP.pos) {
        CAP.why = WHY_NO_DRAW;
        return 0;
    }
    // Words beyond one ring length back have been written over.
    if (end - CAP.pos > REC_RING_WORDS) {
        CAP.why = WHY_TOO_BIG;
        return 0;
    }
    RecWin* w = CAP.w;
    uint32_t j = 0, q = 0, last = 0;
    for (uint64_t at = CAP.pos; at < end;) {
        const uint64_t hdr = *rec_ring_word(at);
        const uint32_t op = static_cast<uint32_t>(hdr & 0xffff);
        const uint32_t len = static_cast<uint32_t>(hdr >> 32);
        if (len == 0) {
            CAP.why = WHY_TOO_BIG;
            return 0;
        }
        if (op == REC_PAD) {
            at += len;
            continue;
        }
        if (!may_capture(op)) {
            CAP.why = WHY_OP + static_cast<int>(op);
            return 0;
        }
        const uint32_t q0 = q;
        while (q < CAP.np && CAP.pord[q] == j) q++;
        last = op;
        j++;
        if (op == REC_BIND_DESCRIPTOR_SETS) {
            // The replay binds the draw's sets itself.
            at += len;
            continue;
        }
        w->pk_pair[w->npk] = static_cast<uint16_t>(w->npair);
        for (uint32_t i = q0; i < q; i++) {
            w->psl[w->npair] = CAP.psl[i];
            w->ph[w->npair] = CAP.ph[i];
            w->npair++;
        }
        if (w->nwords + len > WIN_WORDS || w->npk == WIN_PACKETS) {
            CAP.why = WHY_TOO_BIG;
            return 0;
        }
        const uint64_t* pl = rec_ring_word(at + 1);
        w->words[w->nwords++] = hdr;
        for (uint32_t i = 0; i + 1 < len; i++) {
            const uint64_t v = pl[i], r = rel(pl, len - 1, v);
            if (r != v) {
                if (w->nreloc == WIN_RELOCS) {
                    CAP.why = WHY_TOO_BIG;
                    return 0;
                }
                w->reloc[w->nreloc++] = static_cast<uint16_t>(w->nwords);
            }
            w->words[w->nwords++] = r;
        }
        w->npk++;
        at += len;
    }
    if (last != REC_DRAW && last != REC_DRAW_INDEXED) {
        CAP.why = WHY_NO_DRAW;
        return 0;
    }
    w->pk_pair[w->npk] = static_cast<uint16_t>(w->npair);
    CAP.why = 0;
    return 1;
}

int rec_cap_why(void) { return CAP.why; }

void rec_cap_note_fallback(void) { capture_bad(WHY_AROUND); }

int rec_slots_match(const uint8_t* sl, const uint64_t* h, int n)
{
    // The slots describe the command buffer the recorder owns; with none owned
    // they are left from an earlier part and a window could not go out anyway.
    if (!rec_live.load(std::memory_order_relaxed)) return 0;
    for (int i = 0; i < n; i++)
        if (sl[i] >= NSLOT || slot[sl[i]] != h[i]) return 0;
    return 1;
}

void rec_win_emit(VkCommandBuffer cb, const RecWin* w, int from, int to)
{
    // Packets for another command buffer would be replayed into the owned one.
    if (!rec_owned(cb)) rt_fatal("vk_rec_reuse: a window emitted for a command buffer the recorder does not own");
    uint32_t at = 0, rc = 0;
    const int npk = static_cast<int>(w->npk);
    if (to > npk) to = npk;
    for (int k = 0; k < to; k++) {
        const uint64_t hdr = w->words[at];
        const uint32_t op = static_cast<uint32_t>(hdr & 0xffff);
        const uint32_t len = static_cast<uint32_t>(hdr >> 32);
        const uint32_t next = at + len;
        const uint32_t a = w->pk_pair[k], b = w->pk_pair[k + 1];
        bool skip = k < from;
        if (!skip && b > a) {
            skip = true;
            for (uint32_t i = a; i < b && skip; i++) skip = slot[w->psl[i]] == w->ph[i];
        }
        if (skip) {
            while (rc < w->nreloc && w->reloc[rc] < next) rc++;
            at = next;
            continue;
        }
        auto* pl = static_cast<uint64_t*>(rec_put(op, size_t(len - 1) * 8));
        memcpy(pl, &w->words[at + 1], size_t(len - 1) * 8);
        for (; rc < w->nreloc && w->reloc[rc] < next; rc++) pl[w->reloc[rc] - at - 1] += reinterpret_cast<uintptr_t>(pl);
        if (op == REC_BIND_PIPELINE && rec_guard_on()) {
            const auto* a = reinterpret_cast<const A_BindPipeline*>(pl);
            vk_guard_bound_pipe(cb, static_cast<uint32_t>(a->bp), a->p);
        }
        emitting = 1;
        rec_pub();
        emitting = 0;
        for (uint32_t i = a; i < b; i++) slot[w->psl[i]] = w->ph[i];
        at = next;
    }
}
