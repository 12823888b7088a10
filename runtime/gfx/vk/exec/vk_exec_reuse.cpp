// Reuse of recorded draws (QELT_REUSE). A DRAW or DRAW_IDX whose state,
// inputs and resources equal those of a draw of one of the last ten
// submissions re-emits the recorder packets that draw produced and binds its
// descriptor sets again, instead of being prepared. Serial replay thread only
// (the mode is refused with chunked replay), so nothing here takes a lock but
// the texture lock around slot refreshes.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <x86intrin.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"

namespace {

// An entry lives in the arena of its generation and goes stale before that arena is emptied.
// Stored in generation 5, it can be hit up to generation 15, is stale in 16, and its memory is
// reused from 17 on. KEEP_GENS must stay below GENS, or a lookup could follow a table pointer into
// overwritten bytes.
constexpr int GENS = 12;                  // arenas, one per generation modulo 12
constexpr uint32_t KEEP_GENS = 10;        // entries are usable this many generations on
// Also the size limit of one entry: arena_alloc returns null for anything larger.
constexpr size_t BLOCK = 1u << 20;
// Tied to slot_of, which yields 15 bits; another table size needs another shift there.
constexpr uint32_t TAB = 32768;
// Insertion and lookup share this limit. An entry placed further than 64 slots from its home slot
// would never be found.
constexpr int PROBES = 64;
constexpr int MAX_MEM = 48, MAX_TEX = 64, MAX_SETS = 2, MAX_SET_SLOTS = 96, MAX_TD = 64, MAX_DESC = 1024;

// A guest range and the buffer and offset it resolved to at capture. The recorded packets name
// that buffer, so valid resolves the range again and drops the hit if either has changed.
struct RuMem {
    uint64_t addr, size, off;
    VkBuffer buf;
};
// A texture handle h with its slot token, image record and view hash. An equal token is the quick
// proof that nothing changed; the record and view hash decide when the token differs.
struct RuTex {
    uint64_t h, tok, vh;
    VkImage image;
    const VkTexImage* ti;
};
// Head of a stored set record; n descriptors and then three runs of n bytes follow it directly.
// The memo is the one part that changes after storing: ru_bind_set rewrites it when a hit binds
// the set.
struct RuSetHead {
    const VkPipeInfo* info;
    uint32_t s, n, i0, i1;
    RuSetMemo memo;
};

// Fixed head of a stored draw. The variable arrays follow in the same allocation, in the order
// ent_view walks, and the counts here are the only record of where each begins. It is copied as
// one block of size bytes, so it must hold no pointer into itself.
struct RuEnt {
    uint64_t key;
    uint64_t inputs;
    uint64_t dgen;
    const VkPipeInfo* pinfo;      // the graphics pipeline's table entry and
    VkPipeline pipe;              // the handle the window binds
    uint32_t gen;
    uint32_t size;
    // The fb_dirty bits the captured draw added, which a hit adds again. With 0b01 dirty before
    // the draw and 0b11 after it, this is 0b10.
    uint32_t fb_after;
    // The mask given to ru_note_fbl. While one of these bits is set in fb_dirty, the lookup passes
    // over the entry.
    uint32_t fbl_read;
    uint32_t sgen;
    // Value of the global c0_binst at capture; ru_bind_set puts it back for the moment it rebuilds
    // a kind 2 descriptor.
    uint32_t c0_binst;
    uint32_t set_bytes;
    uint32_t vmask;
    uint16_t nmem, ntex, ndep, nset, nwords, nreloc, npk, ntd, npair;
    // The slots the inputs hash covers, as pairs: kind in the high four bits and stage in the low
    // four, then the slot number. Their order matters, because the hash depends on it.
    uint8_t td[MAX_TD][2];
};

// A set as captured, with fixed-size arrays; store packs it down to its n descriptors. kind tells
// a replay how to refresh a descriptor, and 0 means it is bound exactly as captured.
struct RuSet {
    const VkPipeInfo* info;
    uint32_t s, n, i0, i1;
    VkDescSlot ds[MAX_SET_SLOTS];
    uint8_t kind[MAX_SET_SLOTS], kst[MAX_SET_SLOTS], kslot[MAX_SET_SLOTS];
};

}   // namespace

// What is gathered while one draw is prepared and recorded. cap_start resets it, the ru_note_
// functions fill it, and ru_draw_end turns it into an entry, compares it with one, or drops it. A
// nonzero bad holds the first reason the draw cannot be kept.
struct RuCap {
    VkExec* ex;
    uint64_t key;
    int bad;
    int nmem;
    RuMem mem[MAX_MEM];
    int ntex;
    RuTex tex[MAX_TEX];
    int nset;
    RuSet set[MAX_SETS];
    // Notes made by the binding code itself, indexed across the draw's descriptors rather than per
    // set. Where dkind is nonzero, ru_note_set lets them override what note_bindings worked out.
    uint8_t dkind[MAX_DESC], dst[MAX_DESC], dslot[MAX_DESC];
    int ntd;
    uint8_t td[MAX_TD][2];
    const VkPipeInfo* info;
    const VkPipeInfo* pinfo;      // the pipeline the window binds (ru_note_pipe)
    VkPipeline pipe;
    uint64_t dgen;
    uint32_t fb_before;
    uint32_t fbl_read;
    // The entry this capture is compared with in check mode. When it is set, the capture is not
    // stored.
    RuEnt* check;
    uint64_t t_armed;
    uint32_t op;                  // the draw's op and payload
    uint8_t payload[32];
    static_assert(sizeof(p_draw_idx) <= 32 && sizeof(p_draw) <= 32);
    RecWin win;
};

namespace {

// A bump allocator over fixed blocks. Blocks stay allocated when the arena is emptied, and growing
// moves only the pointer array, so entries keep their address.
struct Arena {
    uint8_t** blocks;
    int n, cap;
    int cur;
    size_t used;
};

// The generation is repeated here so that staleness can be judged without touching e, whose memory
// may already belong to another entry. Check gen before following e.
struct TabEnt {
    uint64_t key;
    RuEnt* e;
    uint32_t gen;
};

// The last fixed state and its hash. Consecutive draws often share this state, and comparing the
// bytes avoids hashing them again.
struct KeyMemo {
    int valid;
    p_set_rt rt;
    uint8_t fix[872];
    uint64_t h;
};

// The statistics of ru_log (cleared after each log).
struct RuStats {
    uint64_t hits, armed, stored;
    uint64_t m_nokey, m_inputs, m_destroyed, m_bound, m_memory, m_texture, m_samplers, m_ubo, m_noring;
    // Indexed by the RUB_ reason of a capture; 0 counts captures the recorder refused or that had
    // no pipeline noted.
    uint64_t bad[8];
    uint64_t looked;
    uint64_t t_key, t_valid, t_check_hit, t_emit, t_tex, t_copy, t_win, t_sets, t_draw, t_arm, t_end;
    uint64_t sets, sets_memo;
    // Why the recorder refused a window, by rec_cap_why code; codes outside the array are counted
    // in 127.
    uint64_t causes[128];
    uint64_t check_ok, check_bad, check_drift;
    int check_logged;
};

// Advanced by ru_submission. Ages are taken by unsigned subtraction, so wrapping around does no
// harm.
uint32_t cur_gen;
Arena arenas[GENS];
TabEnt* tab;
// For each of the 2^20 texture ids, the epoch in which a hit last refreshed it, so that a texture
// shared by many reused draws is looked up under the lock once per epoch.
uint32_t* tex_ep;
KeyMemo key_memo;
RuStats RS2;
// The single capture record. Its window also serves as scratch space for hit, which works because
// a hit arms no capture.
RuCap cap_rec;
}   // namespace

// Null except between a successful cap_start and ru_draw_end. The note functions test it, so they
// cost little and do nothing for draws that are not captured.
constinit thread_local RuCap* ru_cap = nullptr;

namespace {

[[noreturn]] void oom(void) { rt_fatal("vk_reuse: out of memory"); }

// Depends on order: mixing a then b differs from b then a. Zero mixed into zero stays zero, so
// hashes that must differ from "nothing" start from a nonzero seed.
inline uint64_t mix(uint64_t h, uint64_t v)
{
    h ^= v;
    return (h >> 31) ^ (h * 0xbf58476d1ce4e5b9ull);
}

uint64_t mix_bytes(uint64_t h, const void* p, size_t n)
{
    const uint8_t* b = (const uint8_t*)p;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, b + i, 8);
        h = mix(h, w);
    }
    // The tail is padded with zero bytes and the length is not mixed in, so hashes are comparable
    // only between inputs of equal length. A 20-byte payload takes two full words and one
    // half-filled one.
    if (i < n) {
        uint64_t w = 0;
        memcpy(&w, b + i, n - i);
        h = mix(h, w);
    }
    return h;
}

// Hashes which overrides a view has and then only the values of those overrides, so leftover
// values in unused fields make no difference. A view without overrides gives mix(0, 0) = 0, the
// same as no view.
uint64_t view_hash(const view_t* v, int has_view)
{
    if (!has_view || !v)
        return 0;
    uint64_t h = mix(0, (uint64_t)(v->set_levels | v->set_layers << 1 | v->set_format << 2 | v->set_target << 3 |
                                   v->set_swizzle << 4 | v->set_dsmode << 5));
    if (v->set_levels)
        h = mix(h, (uint64_t)v->base_level << 8 | v->nlevels);
    if (v->set_layers)
        h = mix(h, (uint64_t)v->min_layer << 16 | v->nlayers);
    if (v->set_format)
        h = mix(h, v->format);
    if (v->set_target)
        h = mix(h, v->target);
    if (v->set_swizzle)
        h = mix(h, (uint64_t)v->swz[0] | (uint64_t)v->swz[1] << 8 | (uint64_t)v->swz[2] << 16 |
                       (uint64_t)v->swz[3] << 24);
    if (v->set_dsmode)
        h = mix(h, v->dsmode);
    return h;
}

// The render targets as the key sees them: the whole SET_RT record (texture
// identities and views of every slot); stricter than the targets alone.
uint64_t rt_hash(const p_set_rt* rt) { return mix_bytes(0x52545f68617368ull, rt, sizeof *rt); }

// The texture image record and view hash of handle h (under the texture lock).
void tex_resolve(uint64_t h, const VkTexImage** ti, uint64_t* vh)
{
    // The view is copied into a local under the lock, so it can be hashed after the lock is
    // released. The low 20 bits of a handle are the texture id.
    view_t v{};
    int has_view = 0;
    vk_texture_lock();
    *ti = vk_texture_by_id_locked((int)(h & 0xfffff), &v, &has_view);
    vk_texture_unlock();
    *vh = view_hash(&v, has_view);
}

// The null handle gets the constant token 1, so an unbound texture always passes the quick
// comparison in valid.
uint64_t slot_token(uint64_t h) { return h ? vk_texture_slot_token((int)(h & 0xfffff)) : 1; }

// ---- Arenas ----------------------------------------------------------------------
void arena_empty(Arena* a)
{
    a->cur = 0;
    a->used = 0;
}

// Hands out 16-byte aligned memory from the current block, then from blocks kept from earlier use,
// then from a new one. An entry never spans blocks: with 1048000 bytes used, a request for 1000 is
// rounded to 1008, would end past 1048576, and starts the next block instead.
void* arena_alloc(Arena* a, size_t n)
{
    n = (n + 15) & ~(size_t)15;
    // The one case that returns null; callers then go without storing or copying. Failing host
    // memory ends the process instead.
    if (n > BLOCK)
        return nullptr;
    if (a->n && a->used + n <= BLOCK) {
        void* p = a->blocks[a->cur] + a->used;
        a->used += n;
        return p;
    }
    // After arena_empty, cur is back at 0, so blocks from an earlier round are filled again before
    // a new one is allocated.
    if (a->n && a->cur + 1 < a->n) {
        a->cur++;
    } else {
        if (a->n == a->cap) {
            int cap = a->cap ? 2 * a->cap : 8;
            uint8_t** nb = (uint8_t**)realloc(a->blocks, sizeof *nb * (size_t)cap);
            if (!nb)
                oom();
            a->blocks = nb;
            a->cap = cap;
        }
        uint8_t* b = (uint8_t*)aligned_alloc(16, BLOCK);
        if (!b)
            oom();
        a->blocks[a->n] = b;
        a->cur = a->n++;
    }
    a->used = n;
    return a->blocks[a->cur];
}

// ---- The parts of a stored block ---------------------------------------------------
struct EntView {
    RuMem* mem;
    RuTex* tex;
    uint8_t* dep_sl;
    uint64_t* dep_h;
    uint8_t* sets;
    uint64_t* words;
    uint64_t* ph;
    uint16_t* reloc;
    uint16_t* pk;
    uint8_t* psl;
};

inline size_t pad8(size_t n) { return (n + 7) & ~(size_t)7; }

// The literal 24 is the size of a VkDescSlot, as the copies in store and ru_bind_set also assume.
// Five descriptors take 120 bytes plus 15 for kind, stage and slot, padded so the next record is
// aligned to 8.
size_t set_rec_bytes(uint32_t n) { return pad8(sizeof(RuSetHead) + 24u * n + 3u * n); }

// Must add up the same parts, with the same padding, as ent_view steps over. A new array has to go
// into both, or later arrays overlap or run past the allocation.
size_t ent_bytes(const RuEnt* e)
{
    return sizeof(RuEnt) + sizeof(RuMem) * e->nmem + sizeof(RuTex) * e->ntex + pad8(e->ndep) + 8u * e->ndep +
           e->set_bytes + 8u * e->nwords + 8u * e->npair + pad8(2u * e->nreloc) + pad8(2u * (e->npk + 1u)) +
           pad8(e->npair);
}

// Rebuilds the pointers from the counts in the head, so the counts must be final before this is
// called. Byte and 16-bit arrays are padded to 8 so that the 64-bit arrays after them stay
// aligned.
EntView ent_view(RuEnt* e)
{
    EntView v;
    uint8_t* p = (uint8_t*)(e + 1);
    v.mem = (RuMem*)p;
    p += sizeof(RuMem) * e->nmem;
    v.tex = (RuTex*)p;
    p += sizeof(RuTex) * e->ntex;
    v.dep_sl = p;
    p += pad8(e->ndep);
    v.dep_h = (uint64_t*)p;
    p += 8u * e->ndep;
    v.sets = p;
    p += e->set_bytes;
    v.words = (uint64_t*)p;
    p += 8u * e->nwords;
    v.ph = (uint64_t*)p;
    p += 8u * e->npair;
    v.reloc = (uint16_t*)p;
    p += pad8(2u * e->nreloc);
    // One element more than there are packets, since the recorder's pk_pair array holds npk + 1
    // values.
    v.pk = (uint16_t*)p;
    p += pad8(2u * (e->npk + 1u));
    v.psl = p;
    return v;
}

// The set record at p: its head, descriptors and the kind, stage and slot bytes.
struct SetView {
    RuSetHead* head;
    VkDescSlot* ds;
    uint8_t *kind, *kst, *kslot;
};
// Reads n from the head to find the byte arrays, so the head has to be written before the rest of
// the record.
SetView set_view(uint8_t* p)
{
    SetView s;
    s.head = (RuSetHead*)p;
    s.ds = (VkDescSlot*)(p + sizeof(RuSetHead));
    s.kind = p + sizeof(RuSetHead) + 24u * s.head->n;
    s.kst = s.kind + s.head->n;
    s.kslot = s.kst + s.head->n;
    return s;
}

// The stored window as the recorder's RecWin (only the parts rec_win_emit reads).
void load_window(RuEnt* e, RecWin* w)
{
    EntView v = ent_view(e);
    w->nwords = e->nwords;
    w->nreloc = e->nreloc;
    w->npk = e->npk;
    w->npair = e->npair;
    memcpy(w->words, v.words, 8u * e->nwords);
    memcpy(w->reloc, v.reloc, 2u * e->nreloc);
    memcpy(w->ph, v.ph, 8u * e->npair);
    memcpy(w->psl, v.psl, e->npair);
    memcpy(w->pk_pair, v.pk, 2u * (e->npk + 1u));
}

// ---- Mode -------------------------------------------------------------------------
int read_mode(void)
{
    const VkExecKnobs& k = vk_exec_knobs();
    const int m = k.reuse;
    // Returning here leaves the tables unallocated; each entry point checks the mode before
    // touching them.
    if (!m)
        return 0;
    if (!vk_pipeline_draw_cache()) {
        rt_log("vk_reuse: QELT_REUSE needs QELT_DRAW_CACHE=1 (its sets outlive the submission): off");
        return 0;
    }
    if (vk_mirror_on || k.par_mode) {
        rt_log("vk_reuse: not with VRAM mirrors or QELT_REPLAY_PAR yet: off");
        return 0;
    }
    tab = (TabEnt*)calloc(TAB, sizeof *tab);
    tex_ep = (uint32_t*)calloc(1u << 20, sizeof *tex_ep);
    if (!tab || !tex_ep)
        oom();
    // Turned on only once the mode is certain. The captures need the recorder's slot tracking,
    // because store reads which slots a window found set.
    rec_slots_on = 1;
    rt_log("vk_reuse: draws equal to an earlier submission's reuse its packets%s",
           m == 2 ? " (check: replayed as well and compared)" : m == 3 ? " in the B blocks (QELT_AB)" : "");
    return m;
}

inline int the_mode(void) { return ru_mode(); }

// ---- The key ------------------------------------------------------------------------
uint64_t pipe_hash(uint64_t h, const VkPipeState* p) { return mix_bytes(h, p, sizeof *p); }

// Hashes the state that must be equal for a draw to be a candidate. Buffer addresses and texture
// handles are left to the inputs hash, so draws differing only in those share a key and sit in the
// same probe run.
uint64_t draw_key(VkExec* ex, uint32_t op, const void* payload)
{
    const uint8_t* fix = (const uint8_t*)ex->vp;
    // The state is read as raw bytes starting at vp, so the field order of VkExec after vp decides
    // what is compared and hashed. Moving or inserting fields there changes the key.
    if (!key_memo.valid || memcmp(key_memo.fix, fix, sizeof key_memo.fix) || memcmp(&key_memo.rt, &ex->rt, sizeof key_memo.rt)) {
        uint64_t h = rt_hash(&ex->rt);
        h = mix_bytes(h, fix, 512);
        h = pipe_hash(h, &ex->pipe);
        memcpy(key_memo.fix, fix, sizeof key_memo.fix);
        key_memo.rt = ex->rt;
        key_memo.h = h;
        key_memo.valid = 1;
    }
    uint64_t h = key_memo.h;
    // The serial stands for the bound program; no program counts as 0.
    h = mix(h, (uint64_t)op ^ (ex->prog ? ex->prog->serial : 0));
    h = mix(h, (uint64_t)(uint32_t)ex->prog_stages);
    h = mix(h, (uint64_t)(uint32_t)ex->in_pass | (uint64_t)ex->fbl_mask << 8);
    h = mix(h, (uint64_t)ex->nfbl);
    for (int i = 0; i < ex->nfbl && i < 9; i++)
        h = mix(h, (uint64_t)ex->fbl_img[i]);
    h = mix(h, (uint64_t)ex->dopt_img);
    h = mix(h, (uint64_t)vk_exec_oq_state());
    h = mix_bytes(h, payload, op == OP_DRAW ? 20 : 32);
    // Keeps the key from being 0. slot_of does not use the low bit, so the spread over the table
    // is unaffected.
    return h | 1;
}

// Hashes the vertex buffers and slots that one particular draw reads. Each entry keeps its own
// vmask and slot list, so the lookup runs this per candidate against the current bindings, and
// store runs it the same way over the captured draw's.
uint64_t inputs_of(const VkExec* ex, uint32_t vmask, const uint8_t (*td)[2], int ntd)
{
    uint64_t h = 0x696e70757473ull;
    for (int i = 0; i < 16; i++)
        if (vmask >> i & 1)
            h = mix(mix(h, ex->vbuf[i].address), ex->vbuf[i].size);
    for (int i = 0; i < ntd; i++) {
        // The kind and stage share a byte: 0x15 is kind 1 (storage buffer) of stage 5. Kind 0 is a
        // texture, 3 a sampler and 2 a uniform buffer, counted from bank 3. Slots outside the
        // arrays hash as 0 instead of being read.
        int kind = td[i][0] >> 4, st = td[i][0] & 15, slot = td[i][1];
        if (st > 7)
            st = 7;
        switch (kind) {
        case 0: h = mix(h, slot < 160 ? ex->tex[st][slot] : 0); break;
        case 1: h = slot < 16 ? mix(mix(h, ex->ssbo[st][slot].addr), ex->ssbo[st][slot].size) : mix(h, 0); break;
        case 3: h = mix(h, slot < 128 ? ex->samp[st][slot] : 0); break;
        default: h = slot < 18 ? mix(mix(h, ex->ubo[st][slot].addr), ex->ubo[st][slot].size) : mix(h, 0); break;
        }
    }
    return h;
}

// Cuts the key to 32 bits first and then shifts, leaving bits 17 to 31, a number from 0 to 32767.
inline uint32_t slot_of(uint64_t key) { return (uint32_t)key >> 17; }

// In generation 15 an entry of generation 5 still passes (10), while one of generation 4 does not
// (11).
inline int gen_ok(uint32_t gen) { return cur_gen - gen <= KEEP_GENS; }

// Enters e in the table: over an entry with the same key and inputs, else the
// first stale entry before the first empty one, else that empty one; with 64
// probes and none of these, e is not entered.
void tab_enter(RuEnt* e)
{
    uint32_t at = slot_of(e->key);
    int stale = -1;
    for (int i = 0; i < PROBES; i++) {
        TabEnt& t = tab[(at + (uint32_t)i) % TAB];
        if (!t.e) {
            // Reusing the earlier stale slot keeps probe runs short. Slots are never emptied,
            // which is why both loops may stop at the first empty one.
            TabEnt& d = stale >= 0 ? tab[(uint32_t)stale] : t;
            d.key = e->key;
            d.e = e;
            d.gen = e->gen;
            return;
        }
        if (gen_ok(t.gen)) {
            // The generation was tested first, so following t.e is allowed here. Replacing in
            // place keeps a single live entry per key and inputs.
            if (t.key == e->key && t.e->inputs == e->inputs) {
                t.e = e;
                t.gen = e->gen;
                return;
            }
        } else if (stale < 0) {
            stale = (int)((at + (uint32_t)i) % TAB);
        }
    }
    // No empty slot within reach, but a stale one was passed on the way.
    if (stale >= 0) {
        tab[stale].key = e->key;
        tab[stale].e = e;
        tab[stale].gen = e->gen;
    }
}

// ---- Validity -----------------------------------------------------------------------
enum { V_OK, V_DESTROYED, V_BOUND, V_MEMORY, V_TEXTURE, V_SAMPLERS, V_UBO };

int valid(VkExec* ex, RuEnt* e)
{
    // The captured window and sets hold raw Vulkan handles. If something was destroyed since the
    // capture, one of them may be dead, so the whole entry is refused without finding out which.
    if (e->dgen != vk_destroy_gen.load(std::memory_order_acquire))
        return V_DESTROYED;
    // The window binds the pipeline its draw was given; once the table has
    // replaced it (a fast link by its optimised build) a draw prepared now
    // binds the new one, so the window no longer records what the draw
    // would. The replaced pipeline is retired as a destroyed handle is.
    VkPipeline& now = const_cast<VkPipeline&>(e->pinfo->pipeline);   // published by the pipeline build
    if (e->pipe != std::atomic_ref<VkPipeline>(now).load(std::memory_order_acquire))
        return V_DESTROYED;
    EntView v = ent_view(e);
    // The window left some state alone because it was already bound. That state must be bound
    // identically now, or the emitted draw would run with another draw's state.
    if (!rec_slots_match(v.dep_sl, v.dep_h, e->ndep))
        return V_BOUND;
    for (int i = 0; i < e->nmem; i++) {
        VkMemSpan sp;
        // An empty range is resolved as one byte, as cap_mem did when recording it.
        if (!vk_mem_resolve(v.mem[i].addr, v.mem[i].size ? v.mem[i].size : 1, &sp) || sp.buffer != v.mem[i].buf ||
            sp.offset != v.mem[i].off)
            return V_MEMORY;
    }
    for (int i = 0; i < e->ntex; i++) {
        const RuTex& t = v.tex[i];
        // Equal tokens settle it without the texture lock. Otherwise the slot was touched, and the
        // entry still holds if the handle leads to the same image record through an equal view.
        if (slot_token(t.h) == t.tok)
            continue;
        const VkTexImage* ti;
        uint64_t vh;
        tex_resolve(t.h, &ti, &vh);
        if (ti != t.ti || vh != t.vh)
            return V_TEXTURE;
    }
    if (e->ntex && vk_sampler_gen() != e->sgen)
        return V_SAMPLERS;
    if (the_mode() != 4) {
        uint8_t* p = v.sets;
        for (int s = 0; s < e->nset; s++) {
            SetView sv = set_view(p);
            // Tested before anything is emitted: once hit has started on the window, a uniform
            // buffer that cannot be bound is fatal.
            for (uint32_t j = 0; j < sv.head->n; j++)
                if (sv.kind[j] == 1 && !ru_ubo_ok(ex, sv.kst[j], sv.kslot[j]))
                    return V_UBO;
            p += set_rec_bytes(sv.head->n);
        }
    }
    return V_OK;
}

// ---- Hit ----------------------------------------------------------------------------
RuEnt* copy_to_current(RuEnt* e)
{
    // Moves an entry in use into the current arena, at most once per submission. Without the copy,
    // a draw repeated in every submission would still expire ten submissions after its capture.
    if (e->gen == cur_gen)
        return e;
    RuEnt* c = (RuEnt*)arena_alloc(&arenas[cur_gen % GENS], e->size);
    // With no room for a copy the old entry remains usable, as its arena is not emptied during
    // this submission.
    if (!c)
        return e;
    memcpy(c, e, e->size);
    c->gen = cur_gen;
    // Key and inputs are unchanged, so the table slot of the old entry is normally redirected to
    // the copy.
    tab_enter(c);
    return c;
}

// Emits a validated entry: refresh its textures, emit the packets before the last, bind the sets,
// then emit the last. It cannot back out after the first packet, so whatever may fail has to be
// checked in valid.
void hit(VkExec* ex, RuEnt* e)
{
    uint64_t t0 = __rdtsc();
    e = copy_to_current(e);
    uint64_t t1 = __rdtsc();
    EntView v = ent_view(e);
    uint32_t epoch = vk_texture_epoch();
    int locked = 0;
    for (int i = 0; i < e->ntex; i++) {
        int id = (int)(v.tex[i].h & 0xfffff);
        if (v.tex[i].h && tex_ep[id] != epoch) {
            // The lock is taken at the first texture that needs a refresh, so a draw whose
            // textures were all seen in this epoch does not lock.
            if (!locked) {
                vk_texture_lock();
                locked = 1;
            }
            vk_texture_by_id_locked(id, nullptr, nullptr);
            tex_ep[id] = epoch;
        }
    }
    if (locked)
        vk_texture_unlock();
    for (int i = 0; i < e->ntex; i++)
        vk_exec_dc_read(v.tex[i].image);
    uint64_t t2 = __rdtsc();
    RecWin* w = &cap_rec.win;
    load_window(e, w);
    // The last packet, the draw, is held back because the sets have to be bound before it. They
    // are not part of the window, since their buffers are refreshed on each hit.
    rec_win_emit(ex->cb, w, 0, (int)e->npk - 1);
    uint64_t t3 = __rdtsc();
    // The window changed the bindings behind the back of the normal draw path, so what that path
    // remembers is dropped before the sets are bound, and again after the draw.
    vk_exec_draw_forget();
    uint8_t* p = v.sets;
    for (int s = 0; s < e->nset; s++) {
        SetView sv = set_view(p);
        int r = ru_bind_set(ex, sv.head->info, sv.head->s, sv.ds, sv.head->n, sv.head->i0, sv.head->i1, sv.kind,
                            sv.kst, sv.kslot, e->c0_binst, &sv.head->memo);
        if (!r)
            rt_fatal("vk_reuse: a set of a reused draw could not be bound again after its window was emitted");
        RS2.sets++;
        if (r == 2)
            RS2.sets_memo++;
        p += set_rec_bytes(sv.head->n);
    }
    uint64_t t4 = __rdtsc();
    rec_win_emit(ex->cb, w, (int)e->npk - 1, (int)e->npk);
    ex->recorded += e->nset + e->npk;
    ex->fb_dirty |= e->fb_after;
    // Makes the next prepared draw emit its state in full, as the tracked state no longer
    // describes what is bound.
    ex->dirty |= VK_EXEC_DIRTY_ALL;
    vk_exec_draw_forget();
    if (vk_exec_frame_cur)
        vk_exec_frame_cur->draws++;
    uint64_t t5 = __rdtsc();
    RS2.hits++;
    RS2.t_copy += t1 - t0;
    RS2.t_tex += t2 - t1;
    RS2.t_win += t3 - t2;
    RS2.t_sets += t4 - t3;
    RS2.t_draw += t5 - t4;
    RS2.t_emit += t5 - t0;
}

// ---- Capture ------------------------------------------------------------------------
void cap_bad(int why)
{
    // The first reason wins, so each refused capture is counted under one cause.
    if (ru_cap && !ru_cap->bad)
        ru_cap->bad = why;
}

// Records a guest range for valid to check. It returns 0 for a null or unresolvable address, or
// when the range resolves to another buffer than the descriptor holds, meaning the draw read a
// copy and not guest memory in place. A null recorded skips that last comparison.
int cap_mem(RuCap* c, uint64_t addr, uint64_t size, VkBuffer recorded)
{
    for (int i = 0; i < c->nmem; i++)
        if (c->mem[i].addr == addr && c->mem[i].size == size)
            return 1;
    VkMemSpan sp;
    if (!addr || !vk_mem_resolve(addr, size ? size : 1, &sp) || (recorded && sp.buffer != recorded))
        return 0;
    if (c->nmem == MAX_MEM) {
        cap_bad(RUB_TOO_MANY);
        return 1;
    }
    c->mem[c->nmem++] = RuMem{addr, size, sp.offset, sp.buffer};
    return 1;
}

void slot_add(RuCap* c, int kind, int st, int slot)
{
    // Kind 2, stage 5, slot 4 becomes the pair 0x25, 4. Duplicates are dropped so that a slot read
    // by several bindings is hashed once.
    uint8_t a = (uint8_t)(kind << 4 | (st & 15)), b = (uint8_t)slot;
    for (int i = 0; i < c->ntd; i++)
        if (c->td[i][0] == a && c->td[i][1] == b)
            return;
    if (c->ntd == MAX_TD) {
        cap_bad(RUB_TOO_MANY);
        return;
    }
    c->td[c->ntd][0] = a;
    c->td[c->ntd][1] = b;
    c->ntd++;
}

int zero_buffer(VkBuffer b) { return b == vk_exec_zero_buffer(); }

// What one set of the captured draw reads, from its pipeline's bindings and
// the replay state: the slots the inputs hash covers, the guest ranges its
// buffer descriptors were resolved from, the textures, and for each bank
// descriptor the source a replay refreshes it from.
void note_bindings(RuCap* c, const VkPipeInfo* info, const VkDescSlot* ds, uint32_t i0, uint32_t i1, uint8_t* kind,
                   uint8_t* kst, uint8_t* kslot)
{
    VkExec* ex = c->ex;
    DrawB* b = dtl_b;
    // Counts descriptors in step with the bindings, array elements included, so kind[j] belongs to
    // ds[j]. ru_bind_set walks the set in the same order.
    uint32_t j = 0;
    for (uint32_t i = i0; i < i1; i++) {
        const VkPipeBinding& pb = info->bindings[i];
        uint32_t cnt = pb.count ? pb.count : 1;
        const GfxShaderRes* r = pb.res;
        int st = bind_nvn_stage(pb.stage);
        if (st < 0 || st > 7)
            st = 5;
        int k = bind_stage_class(st);
        if (pb.row) {
            // Bindless rows live in the command buffer's transient memory.
            cap_bad(RUB_VOLATILE);
            j += cnt;
            continue;
        }
        for (uint32_t e = 0; e < cnt; e++, j++) {
            if (j >= MAX_SET_SLOTS)
                return;
            const VkDescSlot& d = ds[j];
            kind[j] = 0;
            kst[j] = (uint8_t)st;
            kslot[j] = 0;
            if (pb.kind == 4) {
                kind[j] = 3;
                continue;
            }
            if (pb.kind == 0) {
                int slot = (r ? r->slot : 0) + (int)e;
                kslot[j] = (uint8_t)slot;
                if (zero_buffer(d.buffer.buffer))
                    continue;
                // The descriptor is matched against the buffers the current draw built for this
                // stage class. Such a buffer is made anew per draw, so a replay has to build it
                // again: kind 4 for slot 24, kind 2 for slot 0.
                if (b && slot == 24 && d.buffer.buffer == b->c24_buf[k] && d.buffer.offset == b->c24_off[k]) {
                    kind[j] = 4;
                } else if (b && slot == 0 && d.buffer.buffer == b->c0_buf[k] && d.buffer.offset == b->c0_off[k]) {
                    kind[j] = 2;
                } else if (slot >= 3 && slot <= 20) {
                    // Slots 3 to 20 are the guest's uniform buffers 0 to 17. Slot 7 is hashed as
                    // index 4, while kslot keeps 7, the number ubo_info and ru_ubo_ok take.
                    slot_add(c, 2, st, slot - 3);
                    const p_bind_buf& u = ex->ubo[st][slot - 3];
                    if (ru_ubo_ok(ex, st, slot)) {
                        kind[j] = 1;
                    } else if (cap_mem(c, u.addr, u.size, d.buffer.buffer)) {
                        // Bound in place: resolved again on a hit.
                        kind[j] = RU_BANK;
                    } else {
                        cap_bad(RUB_VOLATILE);
                    }
                } else if (slot == 1) {
                    // The program's constants, bound in place (the program
                    // serial is part of the key).
                    kind[j] = RU_BANK;
                } else {
                    // A bank the replay builds per command buffer.
                    cap_bad(RUB_VOLATILE);
                }
                continue;
            }
            if (pb.kind == 1) {
                if (!r)
                    continue;
                // The shader writes this buffer, so the draw is not kept.
                if (r->flags & 1) {
                    cap_bad(RUB_WRITTEN);
                    continue;
                }
                // The buffer address comes out of guest uniform data, which the inputs hash does
                // not cover: the address could change while the key and inputs stay equal.
                if (r->cbuf_slot >= 3 && r->cbuf_slot <= 20) {
                    cap_bad(RUB_UREAD);
                    continue;
                }
                if (zero_buffer(d.buffer.buffer))
                    continue;
                // Where each stage's storage buffer table begins in bank 0, and how many 16-byte
                // rows it has. A stage without a table gets zero rows and is refused below.
                uint32_t t0 = 0, tn = 16;
                switch (st) {
                case 0: t0 = 0x110; break;
                case 1: t0 = 0x510; break;
                case 5: t0 = 0x310; break;
                case 6: t0 = 0x670; break;
                case 7: t0 = 0x770; tn = 9; break;
                default: tn = 0; break;
                }
                // The handle counts 4-byte words. In stage 5 a handle of 204 is byte 0x330, which
                // is 0x20 past 0x310 and so row 2: ex->ssbo[5][2]. An offset outside the table or
                // within a row names no known buffer.
                uint32_t o = 4u * r->handle;
                if (r->cbuf_slot != 0 || !tn || o < t0 || o >= t0 + 16 * tn || (o - t0) % 16) {
                    cap_bad(RUB_UREAD);
                    continue;
                }
                uint32_t idx = (o - t0) / 16;
                slot_add(c, 1, st, (int)idx);
                if (!cap_mem(c, ex->ssbo[st][idx].addr, ex->ssbo[st][idx].size, d.buffer.buffer))
                    cap_bad(RUB_VOLATILE);
                continue;
            }
            if (pb.type == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER || pb.type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER)
                continue;
            if (pb.kind == 3) {
                cap_bad(RUB_STORAGE);
                continue;
            }
            int slot = (r ? r->slot : 0) + (int)e;
            uint64_t h = slot < 160 ? ex->tex[st][slot] : 0;
            slot_add(c, 0, st, slot);
            if (h && r && r->samp_slot >= 0) {
                // Texture and sampler come from separate slots and are joined into one handle.
                // Both slots enter the inputs hash, as a change of either makes another handle.
                h |= ex->samp[st][r->samp_slot & 0x7f];
                slot_add(c, 3, st, r->samp_slot & 0x7f);
            }
            ru_note_tex(h, VK_NULL_HANDLE, 0);
        }
    }
}

// Arms a capture of the draw about to be prepared. If the recorder cannot start one, ru_cap stays
// null and the draw is prepared without being kept.
void cap_start(VkExec* ex, uint32_t op, const void* payload, uint64_t key, RuEnt* check)
{
    RuCap* c = &cap_rec;
    c->ex = ex;
    c->op = op;
    memcpy(c->payload, payload, op == OP_DRAW ? sizeof(p_draw) : sizeof(p_draw_idx));
    c->key = key;
    c->bad = 0;
    c->nmem = c->ntex = c->nset = c->ntd = 0;
    // Only dkind needs clearing; dst and dslot are read just where dkind is nonzero.
    memset(c->dkind, 0, sizeof c->dkind);
    c->info = nullptr;
    c->pinfo = nullptr;
    c->pipe = VK_NULL_HANDLE;
    // Read before the draw is prepared, so that a handle destroyed meanwhile makes the new entry
    // invalid and not seemingly current.
    c->dgen = vk_destroy_gen.load(std::memory_order_acquire);
    c->fb_before = ex->fb_dirty;
    c->fbl_read = 0;
    c->check = check;
    vk_exec_draw_forget();
    // Forces the captured draw to set its state in full, which leaves the window less dependent on
    // what earlier draws had bound.
    ex->dirty |= VK_EXEC_DIRTY_ALL;
    if (!rec_cap_begin(ex->cb, &c->win)) {
        RS2.m_noring++;
        return;
    }
    ru_cap = c;
    RS2.armed++;
}

// Packs the capture into one arena block and enters it in the table. It runs right after the draw,
// while ex still holds the draw's bindings, because the inputs hash is taken from ex here.
RuEnt* store(VkExec* ex, RuCap* c)
{
    const RecWin* w = &c->win;
    // Dependencies: the slots the window found set and left alone (the
    // compute pipeline is no draw's business).
    uint8_t dsl[128];
    uint64_t dh[128];
    int ndep = 0;
    // Slot s is bit s % 64 of written[s / 64], so slot 70 is bit 6 of word 1. A slot the window
    // wrote itself needs no check later, and neither does one that was empty before.
    for (int s = 0; s < 128; s++)
        if (s != 1 && w->before[s] && !(w->written[s >> 6] >> (s & 63) & 1)) {
            dsl[ndep] = (uint8_t)s;
            dh[ndep++] = w->before[s];
        }
    uint32_t set_bytes = 0;
    for (int s = 0; s < c->nset; s++)
        set_bytes += (uint32_t)set_rec_bytes(c->set[s].n);
    RuEnt h{};
    h.key = c->key;
    h.vmask = vk_exec_streams(ex, c->info);
    h.ntd = (uint16_t)c->ntd;
    memcpy(h.td, c->td, sizeof h.td);
    h.inputs = inputs_of(ex, h.vmask, h.td, c->ntd);
    h.dgen = c->dgen;
    h.pinfo = c->pinfo;
    h.pipe = c->pipe;
    h.gen = cur_gen;
    h.fb_after = ex->fb_dirty & ~c->fb_before;
    h.fbl_read = c->fbl_read;
    h.sgen = vk_sampler_gen();
    h.c0_binst = c0_binst;
    h.set_bytes = set_bytes;
    h.nmem = (uint16_t)c->nmem;
    h.ntex = (uint16_t)c->ntex;
    h.ndep = (uint16_t)ndep;
    h.nset = (uint16_t)c->nset;
    h.nwords = (uint16_t)w->nwords;
    h.nreloc = (uint16_t)w->nreloc;
    h.npk = (uint16_t)w->npk;
    h.npair = (uint16_t)w->npair;
    // The counts above must be set by now; both the size and the layout of the block follow from
    // them.
    size_t size = ent_bytes(&h);
    h.size = (uint32_t)size;
    RuEnt* e = (RuEnt*)arena_alloc(&arenas[cur_gen % GENS], size);
    if (!e)
        return nullptr;
    memset(e, 0, size);
    *e = h;
    EntView v = ent_view(e);
    memcpy(v.mem, c->mem, sizeof(RuMem) * c->nmem);
    for (int i = 0; i < c->ntex; i++) {
        RuTex t = c->tex[i];
        // The capture noted just the handle and its token. The image record and view hash are
        // looked up here, once per texture.
        tex_resolve(t.h, &t.ti, &t.vh);
        t.image = t.ti ? t.ti->image : VK_NULL_HANDLE;
        v.tex[i] = t;
    }
    memcpy(v.dep_sl, dsl, (size_t)ndep);
    memcpy(v.dep_h, dh, 8u * (size_t)ndep);
    uint8_t* p = v.sets;
    for (int s = 0; s < c->nset; s++) {
        const RuSet& rs = c->set[s];
        // The head goes in first because set_view needs its n. The empty memo makes the first hit
        // go through dc_bind.
        RuSetHead* hd = (RuSetHead*)p;
        *hd = RuSetHead{rs.info, rs.s, rs.n, rs.i0, rs.i1, RuSetMemo{}};
        SetView sv = set_view(p);
        memcpy(sv.ds, rs.ds, 24u * rs.n);
        memcpy(sv.kind, rs.kind, rs.n);
        memcpy(sv.kst, rs.kst, rs.n);
        memcpy(sv.kslot, rs.kslot, rs.n);
        p += set_rec_bytes(rs.n);
    }
    memcpy(v.words, w->words, 8u * w->nwords);
    memcpy(v.ph, w->ph, 8u * w->npair);
    memcpy(v.reloc, w->reloc, 2u * w->nreloc);
    memcpy(v.pk, w->pk_pair, 2u * (w->npk + 1u));
    memcpy(v.psl, w->psl, w->npair);
    tab_enter(e);
    return e;
}

// Check mode: compares the packets a hit would have emitted with those the draw just recorded.
// Differences are counted, and the first 20 in the process are logged.
void check_compare(RuCap* c)
{
    RuEnt* e = c->check;
    EntView v = ent_view(e);
    const RecWin* w = &c->win;
    uint32_t n = w->nwords < e->nwords ? w->nwords : e->nwords;
    uint32_t at = 0;
    while (at < n && v.words[at] == w->words[at])
        at++;
    if (w->nwords == e->nwords && w->nreloc == e->nreloc && at == n) {
        RS2.check_ok++;
        return;
    }
    RS2.check_bad++;
    if (RS2.check_logged >= 20)
        return;
    RS2.check_logged++;
    // The packet holding word at, and the word within it.
    uint32_t pk = 0, op = 0, in = at;
    for (uint32_t k = 0; k < w->nwords;) {
        // The first word of a packet holds its length in words in the upper half and its op in the
        // low 16 bits. With packets of 3 and 5 words, a difference at word 7 is word 4 of the
        // second. A zero length ends the walk, which could not advance.
        uint32_t len = (uint32_t)(w->words[k] >> 32);
        if (!len)
            break;
        if (at < k + len) {
            op = (uint32_t)(w->words[k] & 0xffff);
            in = at - k;
            break;
        }
        k += len;
        pk++;
    }
    rt_log("vk_reuse check: a hit's packets differ from its replay: %u/%u words, first difference at word %u (%s "
           "word %u; cached %#llx, replayed %#llx)",
           e->nwords, w->nwords, at, rec_op_name(op), in, (unsigned long long)(at < e->nwords ? v.words[at] : 0),
           (unsigned long long)(at < w->nwords ? w->words[at] : 0));
}

// Codes from 64 up stand for a recorder op, so 66 names op 2. buf is used only for these; the
// other names are literals, so the result may or may not point into buf.
const char* cause_name(int c, char* buf, size_t cap)
{
    switch (c) {
    case 1: return "new-part";
    case 2: return "fallback";
    case 3:
    case 4: return "arrays";
    case 5: return "pairs";
    case 62: return "last";
    case 63: return "size";
    default:
        if (c >= 64) {
            snprintf(buf, cap, "%s", rec_op_name((uint32_t)(c - 64)));
            return buf;
        }
        return "?";
    }
}

// ---- Key census (QELT_REUSE_WHY) ---------------------------------------------------------
constexpr int NPART = 12;
const char* const part_name[NPART] = {"rt",          "viewports",  "scissor..blend", "copy stride",
                                      "pools",       "pipe formats", "pipe blend",   "pipe state",
                                      "pipe vertex", "pass",       "query",          "prog stages"};
struct WhyEnt {
    uint64_t ph;
    uint64_t part[NPART];
    p_set_rt rt;
};
int why_on = -1;
WhyEnt* WHY;
uint64_t why_seen, why_diff[NPART];
int why_logged;

// Hashes the key's ingredients separately, so a miss can be traced to the part that changed. The
// pipe slices are raw byte offsets into VkPipeState and the scissor slice ends at copy_stride, so
// both depend on the field order.
void why_parts(const VkExec* ex, uint64_t* part)
{
    const uint8_t* pipe = (const uint8_t*)&ex->pipe;
    part[0] = rt_hash(&ex->rt);
    part[1] = mix_bytes(mix_bytes(1, ex->vp, sizeof ex->vp), &ex->has_vp, sizeof ex->has_vp);
    part[2] = mix_bytes(2, &ex->scissor, offsetof(VkExec, copy_stride) - offsetof(VkExec, scissor));
    part[3] = mix(3, (uint64_t)ex->copy_stride);
    part[4] = mix(mix(4, (uint64_t)(uintptr_t)ex->tex_pool), (uint64_t)(uintptr_t)ex->samp_pool);
    part[5] = mix_bytes(5, pipe + 16, 37);
    part[6] = mix_bytes(6, pipe + 64, 72);
    part[7] = mix_bytes(mix_bytes(7, pipe + 53, 7), pipe + 136, 24);
    part[8] = mix_bytes(8, pipe + 160, 192);
    uint64_t h = mix(mix(9, (uint64_t)(uint32_t)ex->in_pass | (uint64_t)ex->fbl_mask << 8), (uint64_t)ex->nfbl);
    for (int i = 0; i < ex->nfbl && i < 9; i++)
        h = mix(h, (uint64_t)ex->fbl_img[i]);
    part[9] = mix(h, (uint64_t)ex->dopt_img);
    part[10] = mix(10, (uint64_t)vk_exec_oq_state());
    part[11] = mix(11, (uint64_t)(uint32_t)ex->prog_stages);
}

// A miss without any candidate: which parts of the key differ from the last
// miss of the same program and payload.
void why_note(const VkExec* ex, uint32_t op, const void* payload)
{
    // The setting is read at the first such miss, and the table is allocated only if it is on.
    if (why_on < 0) {
        why_on = vk_exec_knobs().reuse_why;
        if (why_on && !(WHY = (WhyEnt*)calloc(65536, sizeof *WHY)))
            oom();
    }
    if (!why_on)
        return;
    // Never 0, so the zeroed slots of a fresh table match nothing. Each slot remembers one draw;
    // another one falling on it replaces it without being compared.
    uint64_t ph = mix_bytes(mix(0x776879, ex->prog ? ex->prog->serial : 0), payload, op == OP_DRAW ? 20 : 32) | 1;
    WhyEnt& w = WHY[(ph >> 20) & 0xffff];
    uint64_t part[NPART];
    why_parts(ex, part);
    if (w.ph == ph) {
        why_seen++;
        for (int i = 0; i < NPART; i++)
            if (w.part[i] != part[i])
                why_diff[i]++;
        if (w.part[0] != part[0] && why_logged < 6) {
            why_logged++;
            rt_log("vk_reuse why: targets n %d/%d color0 %p/%p depth %p/%p cview0 %d/%d dview %d/%d", w.rt.n,
                   ex->rt.n, (const void*)w.rt.color[0], (const void*)ex->rt.color[0], (const void*)w.rt.depth,
                   (const void*)ex->rt.depth, w.rt.has_cview[0], ex->rt.has_cview[0], w.rt.has_dview,
                   ex->rt.has_dview);
            for (int i = 0; i < 8; i++)
                if (w.rt.color[i] != ex->rt.color[i])
                    rt_log("vk_reuse why:  color %d differs (%p/%p)", i, (const void*)w.rt.color[i],
                           (const void*)ex->rt.color[i]);
        }
    }
    w.ph = ph;
    memcpy(w.part, part, sizeof part);
    w.rt = ex->rt;
}

}   // namespace

// ---- Interface ------------------------------------------------------------------------

void ru_submission(VkExec* ex)
{
    (void)ex;
    if (the_mode() == 0)
        return;
    // Call once per submission, before its draws. The arena emptied here last served 12
    // generations ago, and its entries have been stale since the previous generation.
    cur_gen++;
    arena_empty(&arenas[cur_gen % GENS]);
}

// Returns 1 when the draw was emitted from an entry and needs nothing more. On 0 the caller
// prepares it as usual and then calls ru_draw_end, as a capture may be armed.
int ru_draw(VkExec* ex, uint32_t op, const void* payload)
{
    int m = the_mode();
    if (!m || (m == 3 && !rt_ab()))
        return 0;
    if (op != OP_DRAW && op != OP_DRAW_IDX)
        return 0;
    if (!ex->in_pass || ex->render_disabled || !rec_owned(ex->cb))
        return 0;
    if (vk_dump_armed.load(std::memory_order_relaxed))
        return 0;
    if (vk_spec_mode() || vk_spec_census_on())
        return 0;
    if (vk_pt_on() && vk_pt_draw_mode())
        return 0;
    uint64_t t0 = __rdtsc();
    uint64_t key = draw_key(ex, op, payload);
    RS2.looked++;
    RuEnt* found = nullptr;
    int other = 0;
    uint32_t at = slot_of(key);
    for (int i = 0; i < PROBES; i++) {
        TabEnt& t = tab[(at + (uint32_t)i) % TAB];
        if (!t.e)
            break;
        // The generation test has to come before any use of t.e, since a stale pointer may lead
        // into reused memory.
        if (t.key != key || !gen_ok(t.gen))
            continue;
        // The captured draw read attachments that have been written since, so its packets do not
        // fit the present state. Another entry with this key may, so the search goes on.
        if (ex->fb_dirty & t.e->fbl_read) {
            other = 1;
            continue;
        }
        if (inputs_of(ex, t.e->vmask, t.e->td, t.e->ntd) != t.e->inputs) {
            other = 1;
            continue;
        }
        found = t.e;
        break;
    }
    uint64_t t1 = __rdtsc();
    RS2.t_key += t1 - t0;
    RuEnt* check = nullptr;
    if (found) {
        // An entry that fails here is not removed. The draw is captured afresh, and storing it
        // replaces the entry with the same key and inputs.
        int why = valid(ex, found);
        RS2.t_valid += __rdtsc() - t1;
        switch (why) {
        case V_DESTROYED: RS2.m_destroyed++; break;
        case V_BOUND: RS2.m_bound++; break;
        case V_MEMORY: RS2.m_memory++; break;
        case V_TEXTURE: RS2.m_texture++; break;
        case V_SAMPLERS: RS2.m_samplers++; break;
        case V_UBO: RS2.m_ubo++; break;
        default:
            // Modes 1 and 3 replay the entry. Mode 2 lets the draw be prepared and keeps the entry
            // for comparison; in any other mode the draw is just captured again.
            if (m == 1 || m == 3) {
                RS2.t_check_hit += __rdtsc() - t0;
                hit(ex, found);
                return 1;
            }
            if (m == 2)
                check = found;
            break;
        }
    } else if (other) {
        RS2.m_inputs++;
    } else {
        RS2.m_nokey++;
        why_note(ex, op, payload);
    }
    uint64_t t2 = __rdtsc();
    cap_start(ex, op, payload, key, check);
    cap_rec.t_armed = __rdtsc();
    RS2.t_arm += cap_rec.t_armed - t2;
    return 0;
}

// Ends the capture armed by ru_draw, if there is one. The outcome is a comparison in check mode, a
// stored entry, or a count of why the draw was not kept.
void ru_draw_end(VkExec* ex)
{
    RuCap* c = ru_cap;
    if (!c)
        return;
    uint64_t t0 = __rdtsc();
    ru_cap = nullptr;
    int usable = rec_cap_end();
    if (c->check) {
        if (usable)
            check_compare(c);
        RS2.t_end += __rdtsc() - t0;
        return;
    }
    if (usable && !c->bad) {
        // Vertex and index buffers are part of the window: their guest
        // ranges must resolve to the same buffers when it is emitted again.
        if (!c->info || !c->pipe) {
            RS2.bad[0]++;
            RS2.causes[0]++;
            RS2.t_end += __rdtsc() - t0;
            return;
        }
        uint32_t vmask = vk_exec_streams(ex, c->info);
        for (int i = 0; i < 16 && !c->bad; i++)
            if (vmask >> i & 1 && ex->vbuf[i].address && !cap_mem(c, ex->vbuf[i].address, ex->vbuf[i].size, 0))
                c->bad = RUB_VOLATILE;
        if (!c->bad && c->op == OP_DRAW_IDX) {
            p_draw_idx d;
            memcpy(&d, c->payload, sizeof d);
            // 300 indices of itype 1 take 600 bytes. With itype 0 no index range is recorded.
            uint64_t isz = d.itype == 0 ? 1 : d.itype == 1 ? 2 : 4;
            if (d.itype > 0 && !cap_mem(c, d.ibuf, (uint64_t)d.count * isz, 0))
                c->bad = RUB_VOLATILE;
        }
        if (c->bad) {
            RS2.bad[c->bad]++;
        } else if (store(ex, c)) {
            RS2.stored++;
        }
    } else if (c->bad) {
        RS2.bad[c->bad]++;
    } else {
        RS2.bad[0]++;
        int why = rec_cap_why();
        RS2.causes[why >= 0 && why < 128 ? why : 127]++;
    }
    RS2.t_end += __rdtsc() - t0;
}

void ru_note_bad(int why) { cap_bad(why); }

void ru_note_tex(uint64_t h, VkImage image, int storage)
{
    RuCap* c = ru_cap;
    if (!c)
        return;
    // Reuse of a draw with a storage image is ruled out whatever the handle.
    if (storage) {
        cap_bad(RUB_STORAGE);
        return;
    }
    for (int i = 0; i < c->ntex; i++)
        if (c->tex[i].h == h)
            return;
    if (c->ntex == MAX_TEX) {
        cap_bad(RUB_TOO_MANY);
        return;
    }
    // The view hash and record stay empty until store. The token is taken now, at the time the
    // draw reads the texture.
    c->tex[c->ntex++] = RuTex{h, slot_token(h), 0, image, nullptr};
}

void ru_note_fbl(uint32_t mask)
{
    if (ru_cap)
        ru_cap->fbl_read = mask;
}

void ru_note_pipe(const VkPipeInfo* info, VkPipeline p)
{
    if (ru_cap) {
        ru_cap->pinfo = info;
        ru_cap->pipe = p;
    }
}

// Notes one descriptor set as the draw binds it. The capture is refused if the layout has no
// template for the set, or if it has more sets or descriptors than the fixed arrays hold.
void ru_note_set(const VkPipeInfo* info, uint32_t s, const VkDescSlot* ds, uint32_t n, uint32_t at, uint32_t i0,
                 uint32_t i1)
{
    RuCap* c = ru_cap;
    if (!c)
        return;
    if (s > 1 || !info->tpl[s]) {
        cap_bad(RUB_NO_TEMPLATE);
        return;
    }
    if (c->nset == MAX_SETS || n > MAX_SET_SLOTS) {
        cap_bad(RUB_TOO_MANY);
        return;
    }
    // Only a graphics pipeline counts as the draw's own; without one, ru_draw_end does not store
    // the capture.
    if (info->bind_point == VK_PIPELINE_BIND_POINT_GRAPHICS)
        c->info = info;
    RuSet& r = c->set[c->nset++];
    r.info = info;
    r.s = s;
    r.n = n;
    r.i0 = i0;
    r.i1 = i1;
    memcpy(r.ds, ds, 24u * n);
    note_bindings(c, info, ds, i0, i1, r.kind, r.kst, r.kslot);
    // Notes the binding code made itself take precedence.
    for (uint32_t j = 0; j < n && at + j < MAX_DESC; j++)
        if (c->dkind[at + j]) {
            r.kind[j] = c->dkind[at + j];
            r.kst[j] = c->dst[at + j];
            r.kslot[j] = c->dslot[at + j];
        }
}

// Binds a stored set with its buffers refreshed. Returns 0 if a uniform buffer cannot be had or
// dc_bind fails, 1 if bound through dc_bind, and 2 if the set remembered in the memo was bound
// again.
int ru_bind_set(VkExec* ex, const VkPipeInfo* info, uint32_t s, const VkDescSlot* ds, uint32_t n, uint32_t i0,
                uint32_t i1, const uint8_t* kind, const uint8_t* kst, const uint8_t* kslot, uint32_t c0_binst_,
                RuSetMemo* rs)
{
    VkDescSlot d[MAX_SET_SLOTS];
    if (n > MAX_SET_SLOTS)
        return 0;
    // Works on a copy, so the descriptors in the entry stay as captured.
    memcpy(d, ds, 24u * n);
    for (uint32_t j = 0; j < n; j++) {
        switch (kind[j]) {
        case 1:
            if (!ru_ubo_ok(ex, kst[j], kslot[j]))
                return 0;
            d[j].buffer = ubo_info(ex, kst[j], kslot[j]);
            break;
        case 2: {
            // c0_info reads the global, so the captured value stands in during the call and the
            // current draw's is put back.
            uint32_t saved = c0_binst;
            c0_binst = c0_binst_;
            d[j].buffer = c0_info(ex, kst[j]);
            c0_binst = saved;
            break;
        }
        case 3: d[j].buffer = support_info(ex); break;
        case 4: d[j].buffer = ubo_info(ex, kst[j], 24); break;
        case RU_BANK: d[j].buffer = ubo_info(ex, kst[j], kslot[j]); break;
        default: break;
        }
    }
    // The signature: the layout and every refreshed or dynamic buffer. The
    // dynamic offsets go in binding order, as the draw cache gives them.
    struct Dyn {
        uint32_t binding, elem, off;
    } dy[MAX_SET_SLOTS];
    uint32_t dyn[MAX_SET_SLOTS];
    uint32_t ndyn = 0;
    int wide = 0;
    uint64_t sig = mix(0x7275736967ull, (uint64_t)info->layout);
    uint32_t j = 0;
    for (uint32_t i = i0; i < i1 && j < n; i++) {
        const VkPipeBinding& pb = info->bindings[i];
        uint32_t cnt = pb.count ? pb.count : 1;
        int dynamic = pb.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC && !pb.row;
        for (uint32_t e = 0; e < cnt && j < n; e++, j++) {
            // A descriptor that is neither refreshed nor dynamic is the same on every hit of this
            // entry, so it need not enter the signature.
            if (!kind[j] && !dynamic)
                continue;
            const VkDescriptorBufferInfo& b = d[j].buffer;
            sig = mix(mix(mix(sig, (uint64_t)b.buffer), b.offset), b.range);
            if (dynamic) {
                // Vulkan takes dynamic offsets as 32-bit values. A larger one cannot be passed
                // that way, so such a set goes through dc_bind and leaves no memo.
                if (b.offset > 0xffffffffull)
                    wide = 1;
                dy[ndyn++] = Dyn{pb.binding, e, (uint32_t)b.offset};
            }
        }
    }
    // Vulkan expects the offsets ordered by binding number and then by array element. Binding 4
    // with offset 256 followed by binding 2 with offset 0 must be passed as 0, 256.
    for (uint32_t a = 1; a < ndyn; a++)
        for (uint32_t c = a; c > 0 && (dy[c - 1].binding > dy[c].binding ||
                                       (dy[c - 1].binding == dy[c].binding && dy[c - 1].elem > dy[c].elem));
             c--) {
            Dyn t = dy[c];
            dy[c] = dy[c - 1];
            dy[c - 1] = t;
        }
    for (uint32_t a = 0; a < ndyn; a++)
        dyn[a] = dy[a].off;
    if (wide) {
        *rs = RuSetMemo{};
        return dc_bind(ex, info, s, d, n, nullptr, i0, i1) ? 1 : 0;
    }
    uint64_t epoch = vk_dcache_epoch();
    // An equal signature means the refreshed buffers are those of the last bind, and an equal
    // epoch that the descriptor cache has not moved on since, so the set can be bound without a
    // lookup.
    if (rs->set && rs->sig == sig && rs->epoch == epoch) {
        rc_vkCmdBindDescriptorSets(ex->cb, VK_PIPELINE_BIND_POINT_GRAPHICS, info->layout, s, 1, &rs->set, ndyn,
                                   ndyn ? dyn : nullptr);
        DrawB* b = dtl_b;
        if (b) {
            // This bind went around dc_bind, so the record of what is bound at s is cleared;
            // otherwise a later draw could skip a bind it needs.
            b->ds_bound[s] = VK_NULL_HANDLE;
            b->ds_pushed[s] = 0;
        }
        if (btl)
            btl->rs.cmds++;
        return 2;
    }
    VkDescriptorSet set = dc_bind(ex, info, s, d, n, nullptr, i0, i1);
    if (!set)
        return 0;
    *rs = RuSetMemo{set, sig, epoch};
    return 1;
}

void ru_log(void)
{
    // Reads the stored mode and not ru_mode(), so that logging does not itself trigger the first
    // read and its allocations. -1 means not read yet.
    const int mode = ru_mode_v.load(std::memory_order_relaxed);
    if (mode <= 0 || !RS2.looked)
        return;
    uint64_t draws = RS2.hits + RS2.armed;
    rt_log("perf: reuse: %llu draws, %.1f %% from the cache, %llu stored; misses: no key %llu, other inputs %llu, "
           "destroyed %llu, bound state %llu, memory %llu, texture %llu, samplers %llu, uniform copy %llu, no ring "
           "%llu; not cached: window %llu, scratch copy %llu, written %llu, uniform-read address %llu, storage image "
           "%llu, scratch index %llu, no template %llu, too many %llu%s",
           (unsigned long long)draws, draws ? 100.0 * (double)RS2.hits / (double)draws : 0.0,
           (unsigned long long)RS2.stored, (unsigned long long)RS2.m_nokey, (unsigned long long)RS2.m_inputs,
           (unsigned long long)RS2.m_destroyed, (unsigned long long)RS2.m_bound, (unsigned long long)RS2.m_memory,
           (unsigned long long)RS2.m_texture, (unsigned long long)RS2.m_samplers, (unsigned long long)RS2.m_ubo,
           (unsigned long long)RS2.m_noring, (unsigned long long)RS2.bad[0], (unsigned long long)RS2.bad[1],
           (unsigned long long)RS2.bad[2], (unsigned long long)RS2.bad[3], (unsigned long long)RS2.bad[4],
           (unsigned long long)RS2.bad[5], (unsigned long long)RS2.bad[6], (unsigned long long)RS2.bad[7], "");
    double looked = (double)RS2.looked;
    if (RS2.hits) {
        double h = (double)RS2.hits;
        rt_log("perf: reuse: per hit %.0f ticks to check, %.0f to emit and bind (per draw looked up %.0f)",
               (double)RS2.t_check_hit / h, (double)RS2.t_emit / h, (double)(RS2.t_key + RS2.t_valid) / looked);
        rt_log("perf: reuse: per hit, ticks: textures %.0f, copy %.0f, window %.0f, sets %.0f (%.1f %% of them bound "
               "again as the last hit bound them), draw %.0f",
               (double)RS2.t_tex / h, (double)RS2.t_copy / h, (double)RS2.t_win / h, (double)RS2.t_sets / h,
               RS2.sets ? 100.0 * (double)RS2.sets_memo / (double)RS2.sets : 0.0, (double)RS2.t_draw / h);
    }
    double armed = RS2.armed ? (double)RS2.armed : 1.0;
    rt_log("perf: reuse: per draw looked up, ticks: key and lookup %.0f, validity %.0f; per capture: lookup to armed "
           "%.0f, end and store %.0f",
           (double)RS2.t_key / looked, (double)RS2.t_valid / looked, (double)RS2.t_arm / armed,
           (double)RS2.t_end / armed);
    char causes[512];
    size_t at = 0;
    causes[0] = 0;
    // Starts at 1, so windows counted under cause 0 show only in the "window" total above.
    // Stopping at 470 leaves room for another name.
    for (int c = 1; c < 128 && at < 470; c++)
        if (RS2.causes[c]) {
            char nb[32];
            int w = snprintf(causes + at, sizeof causes - at, " %s %llu", cause_name(c, nb, sizeof nb),
                             (unsigned long long)RS2.causes[c]);
            // snprintf returns the length it wanted, not what it wrote, so a cut-off text is
            // clamped to the last byte of the buffer.
            if (w > 0)
                at += (size_t)w < sizeof causes - at ? (size_t)w : sizeof causes - at - 1;
        }
    rt_log("perf: reuse: windows not kept by cause:%s", causes);
    if (why_seen) {
        char parts[512];
        size_t n = 0;
        parts[0] = 0;
        for (int i = 0; i < NPART; i++) {
            int w = snprintf(parts + n, sizeof parts - n, " %s %llu", part_name[i], (unsigned long long)why_diff[i]);
            if (w > 0 && (size_t)w < sizeof parts - n)
                n += (size_t)w;
        }
        rt_log("perf: reuse: of %llu new keys with a known program and payload, parts that differ:%s",
               (unsigned long long)why_seen, parts);
        why_seen = 0;
        memset(why_diff, 0, sizeof why_diff);
    }
    if (mode == 2)
        rt_log("perf: reuse check: %llu hits replayed equal, %llu differ, %llu hash drifts",
               (unsigned long long)RS2.check_ok, (unsigned long long)RS2.check_bad,
               (unsigned long long)RS2.check_drift);
    // Kept across the reset so that the limit of 20 logged differences holds for the whole process
    // and not per log.
    int logged = RS2.check_logged;
    memset(&RS2, 0, sizeof RS2);
    RS2.check_logged = logged;
}

std::atomic<int> ru_mode_v{-1};

int ru_mode_read(void)
{
    // Read once in the process, whichever thread asks first (the read
    // allocates the tables).
    static const int m = read_mode();
    // Released after read_mode has allocated the tables, so a thread that acquires the mode from
    // here also sees them.
    ru_mode_v.store(m, std::memory_order_release);
    return m;
}
