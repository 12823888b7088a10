// Draw segments (QELT_SEG).
//
// Segments: the chunk recorders record a run of 4 to 16 draws once into a
// secondary command buffer of its own and execute it again when the same run
// comes back, with only the draws' rows rewritten. A capture is kept only
// when every binding of each of its draws is a row, but for the support bank
// (binding 0 of every pipeline): while a capture runs, its bytes go into the
// process-wide support store instead of the command buffer's scratch, and a
// pushed descriptor naming the store's block is kept in the secondary itself
// (the key fixes the bytes: viewports, pass size, point size and alpha
// reference). A set that is not pushed (a fragment set of independent sets)
// is bound as a lasting set of the store naming the block, when the support
// bank is all it holds. Any other descriptor, or vertex data from the
// submission's snapshot, would not outlive the command buffer that bound it:
// such captures are recorded as usual and let go.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"
#include "gfx/vk/exec/vk_tmp.h"

#include <atomic>

// The targets fs samples in ex's pass (vk_exec_fbl.cpp; memoised in ex).
uint32_t feedback_scan(VkExec* ex, const GfxShader* fs);


namespace {

// ---- Segments -------------------------------------------------------------------------------
std::atomic<int> seg_mode_v{-1};

int read_seg_mode(void)
{
    const VkExecKnobs& k = vk_exec_knobs();
    int m = k.seg;
    if (!m)
        return 0;
    if (!vk_bindless_on()) {
        rt_log("vk: QELT_SEG needs QELT_BINDLESS=1: off");
        return 0;
    }
    if (k.gpu_crumbs_draw) {
        rt_log("vk: QELT_SEG is off with QELT_GPU_CRUMBS_DRAW (marks per draw)");
        return 0;
    }
    rt_log("vk: QELT_SEG: chunk draws in reusable segments of %d%s", 16, m == 2 ? ", each hit checked" : "");
    return m;
}

constexpr int SEG_MAX = 4096;
constexpr uint32_t SEG_ROWS = 1024;           // rows of 16 bytes per entry
constexpr int SEG_SPANS = 48;
enum { SE_FREE = 0, SE_CAP = 1, SE_LIVE = 2 };

struct SegEnt {
    uint64_t key;
    uint64_t fence;               // last submission that used or claimed it
    uint64_t used;                // last hit or publication
    uint64_t pgen;                // pool generation at the capture
    SegEnt* next;                 // in its bucket or the free list
    int state;
    int ndraws;
    int nspan;
    VkCommandPool pool;
    VkCommandBuffer cb;
    // The thread whose capture into cb was let go, cb going on as that
    // thread's pass secondary (binding sets of its own from the set store),
    // or null.
    const void* left_by;
    VkBuffer rbuf;
    VmaAllocation ralloc;
    uint8_t* rmap;
    VkDeviceAddress raddr;
    SegDraw d[16];
    SegSpan span[SEG_SPANS];
};

}   // namespace

// The capture in progress on this thread.
struct SegCap {
    SegEnt* e;
    int bad;
    int nd, ndraws;
    uint32_t rows;
    uint16_t pend_row[2];
    uint8_t pend_span[2];
};
constinit thread_local SegCap* seg_cap = nullptr;

namespace {

constinit thread_local SegCap seg_cap_rec;
// This thread, for SegEnt::left_by (its address).
constinit thread_local char seg_thread = 0;

// The cache (under lock; counters are atomic adds).
struct SegCache {
    PlatMutex lock;
    SegEnt* tab[4096];
    SegEnt* free;
    SegEnt* ent;
    int nent;
    int hand;
} seg_cache;
SegCounts seg_counters;
std::atomic<uint64_t> seen[65536];

void count(uint64_t& c, uint64_t n = 1) { std::atomic_ref<uint64_t>(c).fetch_add(n, std::memory_order_relaxed); }

// The support store: constant blocks draws of a segment read by address.
// A set layout that is not pushed names a block through a lasting set of its
// own per block (from the store's pool, written once, freed with the store).
constexpr uint32_t SUP_BLOCK = 1536, SUP_N = 1024, SUP_SETS = 4096;
struct SupSet {
    VkDescriptorSetLayout sl;     // VK_NULL_HANDLE: empty slot
    VkDeviceSize off;
    VkDescriptorSet set;
};
struct SegSup {
    PlatMutex lock;
    VkBuffer buf;
    VmaAllocation alloc;
    uint8_t* map;
    std::atomic<uint64_t> hash[SUP_N];
    uint32_t len[SUP_N];
    uint32_t n;
    VkDescriptorPool pool;
    int pool_full;
    SupSet sets[SUP_SETS];        // open addressing by layout and offset
    uint32_t nsets;
} SUP;

uint32_t sup_set_home(VkDescriptorSetLayout sl, VkDeviceSize off)
{
    uint64_t k = ((uint64_t)(uintptr_t)sl ^ (off * 0x9e3779b97f4a7c15ull)) * 0xbf58476d1ce4e5b9ull;
    return (uint32_t)(k >> 40) & (SUP_SETS - 1);
}

// The lasting set of layout sl naming the block at off, or (make) the empty
// slot it goes into; NULL when neither. Under SUP.lock.
SupSet* sup_set_find_locked(VkDescriptorSetLayout sl, VkDeviceSize off, int make)
{
    uint32_t at = sup_set_home(sl, off);
    for (uint32_t n = 0; n < SUP_SETS; n++, at = (at + 1) & (SUP_SETS - 1)) {
        SupSet& e = SUP.sets[at];
        if (!e.sl)
            return make ? &e : nullptr;
        if (e.sl == sl && e.off == off)
            return &e;
    }
    return nullptr;
}

// The check mode's state reached by the hit path (this thread's).
constinit thread_local VkExec* chk_state = nullptr;
constinit thread_local int chk_kept = 0;
constinit thread_local VkExec* save_state = nullptr;
std::atomic<uint64_t> chk_logged;

VkExec* state_buf(VkExec** p)
{
    if (!*p) {
        *p = (VkExec*)malloc(sizeof(VkExec));
        if (!*p)
            rt_fatal("vk: out of memory (QELT_SEG)");
    }
    return *p;
}

void unlink_locked(SegEnt* e)
{
    SegEnt** pp = &seg_cache.tab[e->key & 0xfff];
    while (*pp && *pp != e)
        pp = &(*pp)->next;
    if (*pp)
        *pp = e->next;
    e->next = nullptr;
}

void free_locked(SegEnt* e)
{
    if (e->state == SE_LIVE)
        unlink_locked(e);
    e->state = SE_FREE;
    e->next = seg_cache.free;
    seg_cache.free = e;
}

void make_entry(SegEnt* e)
{
    VkCtx* c = vk_ctx();
    VkCommandPoolCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    ci.queueFamilyIndex = c->gfx_family;
    if (vkCreateCommandPool(c->device, &ci, vk_halloc_callbacks(), &e->pool) != VK_SUCCESS)
        rt_fatal("vk: QELT_SEG command pool");
    e->cb = vk_exec_cb_alloc(e->pool, VK_COMMAND_BUFFER_LEVEL_SECONDARY, "QELT_SEG");   // knob-check: text
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 16ull * SEG_ROWS;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo vi{};
    vi.usage = VMA_MEMORY_USAGE_AUTO;
    vi.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    vi.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    VmaAllocationInfo info{};
    if (vmaCreateBuffer(c->vma, &bi, &vi, &e->rbuf, &e->ralloc, &info) != VK_SUCCESS || !info.pMappedData)
        rt_fatal("vk: QELT_SEG rows");
    e->rmap = (uint8_t*)info.pMappedData;
    VkBufferDeviceAddressInfo di{};
    di.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
    di.buffer = e->rbuf;
    e->raddr = vkGetBufferDeviceAddress(c->device, &di);
    if (!e->raddr)
        rt_fatal("vk: QELT_SEG rows");
}

// An entry to capture into, or NULL (the cache is full of entries in use).
SegEnt* take_entry_locked(uint64_t done, uint64_t now)
{
    for (SegEnt** pp = &seg_cache.free; *pp; pp = &(*pp)->next)
        if ((*pp)->fence <= done) {
            SegEnt* e = *pp;
            *pp = e->next;
            e->next = nullptr;
            return e;
        }
    if (seg_cache.nent < SEG_MAX) {
        if (!seg_cache.ent) {
            seg_cache.ent = (SegEnt*)calloc(SEG_MAX, sizeof(SegEnt));
            if (!seg_cache.ent)
                rt_fatal("vk: out of memory (QELT_SEG)");
        }
        SegEnt* e = &seg_cache.ent[seg_cache.nent];
        make_entry(e);
        seg_cache.nent++;
        return e;
    }
    for (int i = 0; i < 64; i++) {
        SegEnt* e = &seg_cache.ent[seg_cache.hand];
        seg_cache.hand = (seg_cache.hand + 1) % SEG_MAX;
        if (e->state == SE_LIVE && e->fence <= done && e->used + 16 < now) {
            unlink_locked(e);
            return e;
        }
    }
    return nullptr;
}

uint32_t key_prefix(uint32_t op, uint32_t payload);

// ---- Censuses beside every lookup: why runs miss ------------------------------------------------
// The seven parts of a run's starting state, hashed: rt, pass, fixed, pipe,
// prog, vbuf, rest.
constexpr int KP = 7;
const char* const kPart[KP] = {"rt", "pass", "fixed", "pipe", "prog", "vbuf", "rest"};
struct KdEnt {
    uint64_t ops;
    uint64_t part[KP];
};
struct KdState {
    uint64_t ops;
    uint8_t pass[64];
    uint8_t fixed[512];
    VkPipeState pipe;
    NVNbufferRange vbuf[16];
};
struct Field {
    const char* name;
    size_t off, len;
};
#define SEG_FX(f) Field{#f, offsetof(VkExec, f) - offsetof(VkExec, vp), sizeof(((VkExec*)0)->f)}
const Field kFixed[] = {SEG_FX(vp),         SEG_FX(has_vp),       SEG_FX(scissor),     SEG_FX(has_scissor),
                        SEG_FX(depth_range), SEG_FX(st_vmask),    SEG_FX(st_wmask),    SEG_FX(st_ref),
                        SEG_FX(point_size), SEG_FX(poly_offset),  SEG_FX(prim_restart), SEG_FX(blend_color),
                        SEG_FX(alpha_ref),  SEG_FX(copy_stride),  SEG_FX(tex_pool),    SEG_FX(samp_pool)};
#undef SEG_FX
#define SEG_PX(f) Field{#f, offsetof(VkPipeState, f), sizeof(((VkPipeState*)0)->f)}
const Field kPipe[] = {SEG_PX(vs),         SEG_PX(fs),            SEG_PX(color_fmt),  SEG_PX(depth_fmt),
                       SEG_PX(samples),    SEG_PX(prim),          SEG_PX(depth_minus_w), SEG_PX(depth_clamp),
                       SEG_PX(raster_discard), SEG_PX(y_flip),    SEG_PX(prim_restart), SEG_PX(feedback),
                       SEG_PX(blend),      SEG_PX(color),         SEG_PX(chmask),     SEG_PX(ms),
                       SEG_PX(poly),       SEG_PX(ds),            SEG_PX(vattr),      SEG_PX(vstream),
                       SEG_PX(mesh)};
#undef SEG_PX
constexpr int NFIX = sizeof kFixed / sizeof kFixed[0], NPIPE = sizeof kPipe / sizeof kPipe[0];
static_assert(NFIX == 16 && NPIPE == 21);
const char* const kVariant[12] = {"as is",   "without vbuf", "without pass and fixed", "without pipe",
                                  "without prog", "ops only", "ops+pass", "ops+fixed",
                                  "ops+pipe", "ops+prog",     "ops+vbuf", "ops+rest"};
// The parts each variant mixes in (bit i: part i).
const uint8_t kVariantParts[12] = {0x7e, 0x5e, 0x78, 0x76, 0x6e, 0x00, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40};

// Under the cache lock.
struct SegCensus {
    KdEnt* kd;                    // 65536, by the ops hash's low 16 bits
    uint64_t* kv;                 // 12 x 65536 variant keys
    KdState* kdb;                 // 8192 rings of 4
    uint8_t* ring_at;             // 8192
    uint64_t kd_busy, kd_new, kd_same, kd_diff[KP];
    uint64_t kv_tries, kv_first[12];
    uint64_t fd_tries, fd_exact, fd_alike, fd_pass_n, fd_vbuf_n, fd_fixed_n[NFIX], fd_pipe_n[NPIPE];
} seg_census;

void census_alloc_locked(void)
{
    if (seg_census.kd)
        return;
    seg_census.kd = (KdEnt*)calloc(65536, sizeof *seg_census.kd);
    seg_census.kv = (uint64_t*)calloc(12 * 65536, sizeof *seg_census.kv);
    seg_census.kdb = (KdState*)calloc(8192 * 4, sizeof *seg_census.kdb);
    seg_census.ring_at = (uint8_t*)calloc(8192, 1);
    if (!seg_census.kd || !seg_census.kv || !seg_census.kdb || !seg_census.ring_at)
        rt_fatal("vk: out of memory (QELT_SEG)");
}

uint64_t ops_hash(const op_hdr* const* ops, int nops)
{
    XXH3_state_t st;
    XXH3_64bits_reset(&st);
    for (int i = 0; i < nops; i++) {
        const op_hdr* h = ops[i];
        uint32_t payload = h->size > sizeof(op_hdr) ? h->size - (uint32_t)sizeof(op_hdr) : 0;
        XXH3_64bits_update(&st, h, sizeof(op_hdr));
        XXH3_64bits_update(&st, h + 1, key_prefix(h->op, payload));
    }
    return XXH3_64bits_digest(&st);
}

void key_parts(const VkExec* ex, uint64_t part[KP])
{
    part[0] = XXH3_64bits(&ex->rt, sizeof ex->rt);
    part[1] = XXH3_64bits(&ex->pass_w, 64);
    part[2] = XXH3_64bits(ex->vp, 512);
    part[3] = XXH3_64bits(&ex->pipe, sizeof ex->pipe);
    struct {
        const prog_t* prog;
        int32_t stages;
    } pr{ex->prog, ex->prog_stages};
    part[4] = XXH3_64bits(&pr, sizeof pr.prog + sizeof pr.stages);
    part[5] = XXH3_64bits(ex->vbuf, sizeof ex->vbuf);
    struct {
        int render_disabled;
        uint32_t fbl_mask;
    } rest{ex->render_disabled, ex->fbl_mask};
    part[6] = XXH3_64bits(&rest, sizeof rest);
}

int field_diff(const uint8_t* a, const uint8_t* b, const Field* f, int n, uint64_t* counts)
{
    int d = 0;
    for (int i = 0; i < n; i++)
        if (memcmp(a + f[i].off, b + f[i].off, f[i].len) != 0) {
            d++;
            if (counts)
                counts[i]++;
        }
    return d;
}

int state_diff(const KdState& a, const KdState& b, int count)
{
    int d = field_diff(a.fixed, b.fixed, kFixed, NFIX, count ? seg_census.fd_fixed_n : nullptr);
    d += field_diff((const uint8_t*)&a.pipe, (const uint8_t*)&b.pipe, kPipe, NPIPE, count ? seg_census.fd_pipe_n : nullptr);
    if (memcmp(a.pass, b.pass, sizeof a.pass) != 0) {
        d++;
        if (count)
            seg_census.fd_pass_n++;
    }
    if (memcmp(a.vbuf, b.vbuf, sizeof a.vbuf) != 0) {
        d++;
        if (count)
            seg_census.fd_vbuf_n++;
    }
    return d;
}

// The variant and field censuses of a lookup, and (miss) the key-part
// census. Under the cache lock.
void census_locked(const VkExec* ex, const op_hdr* const* ops, int nops, int miss, int busy)
{
    census_alloc_locked();
    const uint64_t oh = ops_hash(ops, nops);
    uint64_t part[KP];
    key_parts(ex, part);
    // Variants.
    seg_census.kv_tries++;
    for (int v = 0; v < 12; v++) {
        uint64_t k = oh * 0x9e3779b97f4a7c15ull;
        for (int i = 0; i < KP; i++)
            if (kVariantParts[v] & (1u << i))
                k = (k ^ part[i]) * 0x100000001b3ull;
        uint64_t& slot = seg_census.kv[(size_t)v * 65536 + ((k >> 20) & 0xffff)];
        if (slot != k) {
            seg_census.kv_first[v]++;
            slot = k;
        }
    }
    // Fields against the most alike of the last starting states of these ops.
    KdState now;
    now.ops = oh;
    memcpy(now.pass, &ex->pass_w, 64);
    memcpy(now.fixed, ex->vp, 512);
    now.pipe = ex->pipe;
    memcpy(now.vbuf, ex->vbuf, sizeof now.vbuf);
    seg_census.fd_tries++;
    KdState* ring = &seg_census.kdb[((oh >> 16) & 0x1fff) * 4];
    int best = -1, best_d = 0;
    for (int i = 0; i < 4; i++) {
        if (ring[i].ops != oh)
            continue;
        int d = state_diff(now, ring[i], 0);
        if (best < 0 || d < best_d)
            best = i, best_d = d;
    }
    if (best >= 0) {
        if (best_d == 0) {
            seg_census.fd_exact++;
        } else {
            seg_census.fd_alike++;
            state_diff(now, ring[best], 1);
        }
    }
    uint8_t& at = seg_census.ring_at[(oh >> 16) & 0x1fff];
    ring[at] = now;
    at = (uint8_t)((at + 1) & 3);
    if (!miss)
        return;
    if (busy) {
        seg_census.kd_busy++;
        return;
    }
    KdEnt& e = seg_census.kd[oh & 0xffff];
    if (e.ops == oh) {
        int diff = 0;
        for (int i = 0; i < KP; i++)
            if (e.part[i] != part[i]) {
                seg_census.kd_diff[i]++;
                diff = 1;
            }
        if (!diff)
            seg_census.kd_same++;
    } else {
        seg_census.kd_new++;
    }
    e.ops = oh;
    memcpy(e.part, part, sizeof part);
}

void census_log(void)
{
    if (!seg_census.kd)
        return;
    char buf[1024];
    int n = 0;
    for (int i = 0; i < KP; i++)
        n += snprintf(buf + n, sizeof buf - (size_t)n, " %s %llu", kPart[i], (unsigned long long)seg_census.kd_diff[i]);
    rt_log("vk: QELT_SEG misses: %llu with their key in use by the GPU, %llu with ops never seen, %llu with every "
           "part equal (evicted); parts that changed against the last segment of the same ops:%s",
           (unsigned long long)seg_census.kd_busy, (unsigned long long)seg_census.kd_new, (unsigned long long)seg_census.kd_same, buf);
    n = 0;
    buf[0] = 0;
    for (int i = 0; i < NFIX; i++)
        if (seg_census.fd_fixed_n[i])
            n += snprintf(buf + n, sizeof buf - (size_t)n, " %s %llu", kFixed[i].name,
                          (unsigned long long)seg_census.fd_fixed_n[i]);
    n += snprintf(buf + n, sizeof buf - (size_t)n, ";");
    for (int i = 0; i < NPIPE; i++)
        if (seg_census.fd_pipe_n[i])
            n += snprintf(buf + n, sizeof buf - (size_t)n, " %s %llu", kPipe[i].name,
                          (unsigned long long)seg_census.fd_pipe_n[i]);
    rt_log("vk: QELT_SEG starting states, of %llu tries: %llu exact repeats of one of the last %d with the same ops, "
           "%llu alike; fields differing from the most alike (pass %llu, vbuf %llu; fixed; pipe):%s",
           (unsigned long long)seg_census.fd_tries, (unsigned long long)seg_census.fd_exact, 4, (unsigned long long)seg_census.fd_alike,
           (unsigned long long)seg_census.fd_pass_n, (unsigned long long)seg_census.fd_vbuf_n, buf);
    n = 0;
    buf[0] = 0;
    for (int v = 0; v < 12; v++)
        n += snprintf(buf + n, sizeof buf - (size_t)n, "%s %s %llu", v ? "," : "", kVariant[v],
                      (unsigned long long)seg_census.kv_first[v]);
    rt_log("vk: QELT_SEG keys first seen, of %llu tries:%s", (unsigned long long)seg_census.kv_tries, buf);
}

// The fields a check leaves out of the comparison: per command buffer, or
// the hit path does not keep them.
struct Skip {
    size_t off, len;
};
#define SEG_FIELD(f) Skip{offsetof(VkExec, f), sizeof(((VkExec*)0)->f)}
const Skip chk_skip[] = {
    SEG_FIELD(cb),         SEG_FIELD(recorded),      SEG_FIELD(pass_crumb),   SEG_FIELD(dirty),
    SEG_FIELD(views),      SEG_FIELD(nviews),        SEG_FIELD(cap_views),    SEG_FIELD(barrier_at),
    SEG_FIELD(last_dispatch), SEG_FIELD(clear_run_at), SEG_FIELD(fb_fs),      SEG_FIELD(fb_serial),
    SEG_FIELD(fb_pass),    SEG_FIELD(fb_sampled),    SEG_FIELD(state_serial),
};
#undef SEG_FIELD

int skipped(size_t at)
{
    for (const Skip& k : chk_skip)
        if (at >= k.off && at < k.off + k.len)
            return 1;
    return 0;
}

// Check mode: the state recorded against the one the hit path reached.
void check_states(const VkExec* hit, const VkExec* rec)
{
    const uint8_t* a = (const uint8_t*)hit;
    const uint8_t* b = (const uint8_t*)rec;
    int runs = 0, differs = 0;
    uint64_t n = 0;
    for (size_t i = 0; i < sizeof(VkExec); i++) {
        if (a[i] == b[i] || skipped(i))
            continue;
        if (!differs) {
            differs = 1;
            count(seg_counters.n_chk_bad);
            n = chk_logged.fetch_add(1, std::memory_order_relaxed) + 1;
        }
        if (n <= 20 && runs < 8)
            rt_log("vk: QELT_SEG check: the hit's state differs at byte %zu of VkExec (%02x, recorded %02x)", i, a[i],
                   b[i]);
        runs++;
        while (i + 1 < sizeof(VkExec) && a[i + 1] != b[i + 1] && !skipped(i + 1))
            i++;
    }
}

// The hit path over a claimed entry: the state ops applied, every draw's
// rows written. 1 when all of it could be served.
int replay_hit(VkExec* ex, SegEnt* e, const op_hdr* const* ops, int nops)
{
    if (vk_mem_pool_gen() != e->pgen)
        return 0;
    int j = 0;
    VkExecFrame* f = vk_exec_frame_cur;
    for (int i = 0; i < nops; i++) {
        const op_hdr* h = ops[i];
        x_pos++;
        if (h->op == OP_DRAW || h->op == OP_DRAW_IDX) {
            if (f)
                f->draws_seen++;
            if (j >= e->ndraws || !vk_exec_seg_fill(ex, &e->d[j], h, e->rmap))
                return 0;
            j++;
            continue;
        }
        if (!vk_exec_seg_bind(ex, h->op, h + 1) && !vk_exec_state_op(ex, h->op, h + 1))
            return 0;
    }
    if (j != e->ndraws)
        return 0;
    for (int i = 0; i < e->nspan; i++) {
        VkMemSpan sp;
        if (!vk_mem_resolve(e->span[i].addr, 1, &sp))
            return 0;
        if (sp.pool)
            vk_mem_use(&sp);
        if (sp.buffer != e->span[i].rec)
            return 0;
    }
    return 1;
}

// The payload prefix a binding op's key takes: its slots, not its addresses,
// handles or values.
uint32_t key_prefix(uint32_t op, uint32_t payload)
{
    switch (op) {
    case OP_BIND_UBO:
    case OP_BIND_SSBO: return payload < 8 ? payload : 8;
    case OP_BIND_TEX:
    case OP_BIND_SAMP:
    case OP_PUSH_CONST: return payload < 12 ? payload : 12;
    default: return payload;
    }
}

}   // namespace

// ---- Segments: interface ---------------------------------------------------------------------
int vk_exec_seg_mode(void)
{
    int m = seg_mode_v.load(std::memory_order_acquire);
    if (m < 0) {
        int v = read_seg_mode();
        int want = -1;
        if (seg_mode_v.compare_exchange_strong(want, v, std::memory_order_acq_rel, std::memory_order_acquire))
            m = v;
        else
            m = want;
    }
    return m;
}

int vk_exec_seg_op(uint32_t op)
{
    if (op >= 11 && op <= 26)
        return 1;
    switch (op) {
    case 29: case 30: case 32: case 33: case 39: case 41: case 43: case 48: case 51: return 1;
    default: return 0;
    }
}

int seg_anchor(const op_hdr* h)
{
    if (h->size <= sizeof(op_hdr))
        return 0;
    return (XXH3_64bits(h + 1, h->size - sizeof(op_hdr)) & 7) == 0;
}

uint64_t vk_exec_seg_key(const VkExec* ex, const op_hdr* const* ops, int nops)
{
    XXH3_state_t st;
    XXH3_64bits_reset(&st);
    XXH3_64bits_update(&st, &ex->pass_w, 64);
    XXH3_64bits_update(&st, ex->vp, 1144);
    XXH3_64bits_update(&st, &ex->render_disabled, sizeof ex->render_disabled);
    XXH3_64bits_update(&st, &ex->fbl_mask, sizeof ex->fbl_mask);
    for (int i = 0; i < nops; i++) {
        const op_hdr* h = ops[i];
        uint32_t payload = h->size > sizeof(op_hdr) ? h->size - (uint32_t)sizeof(op_hdr) : 0;
        XXH3_64bits_update(&st, h, sizeof(op_hdr));
        XXH3_64bits_update(&st, h + 1, key_prefix(h->op, payload));
    }
    return XXH3_64bits_digest(&st);
}

void vk_exec_seg_collect(const op_hdr* const* ops, int n, int* nops, int* ndraws)
{
    int nd = 0, last = 0;
    if (n > 384)
        n = 384;
    for (int i = 0; i < n; i++) {
        const op_hdr* h = ops[i];
        if (!vk_exec_seg_op(h->op))
            break;
        if (h->op == OP_DRAW || h->op == OP_DRAW_IDX) {
            if (i > 0 && nd >= 2 && seg_anchor(h))
                break;
            nd++;
            last = i + 1;
            if (nd == 16)
                break;
        }
    }
    *nops = last;
    *ndraws = nd;
}

int vk_exec_seg_chunk_op(VkExec* ex, const op_hdr* h, par::Pos* p, uint64_t* left, const uint64_t* handles, int n,
                         SegFind* f)
{
    if (f->skip > 0) {
        f->skip--;
        return 0;
    }
    if ((h->op != OP_DRAW && h->op != OP_DRAW_IDX) || !ex->in_pass)
        return 0;
    if (h != f->retry && !seg_anchor(h))
        return 0;
    // The run: the candidate and the segment ops after it, in replay order.
    static thread_local const op_hdr* ops[384];
    const uint64_t lim = *left + 1 < 384 ? *left + 1 : 384;
    int k = 0;
    ops[k++] = h;
    par::Pos q = *p;
    while ((uint64_t)k < lim && par::settle(&q, handles, n) && vk_exec_seg_op(q.h->op)) {
        ops[k++] = q.h;
        q.h = par::op_next(q.h);
    }
    int nops = 0, ndraws = 0;
    vk_exec_seg_collect(ops, k, &nops, &ndraws);
    if (ndraws < 4)
        return 0;
    const int r = vk_exec_seg_begin(ex, ops, nops, ndraws);
    if (r == SEG_NO) {
        f->retry = nops < k ? ops[nops] : nullptr;
        f->skip = nops - 1;
        return 0;
    }
    // The run's ops after the candidate leave the walk here.
    for (int i = 0; i < nops; i++) {
        if (i > 0) {
            par::settle(p, handles, n);
            p->h = par::op_next(p->h);
            (*left)--;
        }
        if (r != SEG_CAP)
            continue;
        const op_hdr* o = ops[i];
        if (nvn_op_draw_or_dispatch(o->op)) {
            const int was = ex->in_pass;
            vk_exec_sec_draw(ex);
            vk_exec_op(ex, o);
            if (!was && ex->in_pass)
                vk_exec_sec_draw(ex);
        } else {
            vk_exec_op(ex, o);
        }
    }
    if (r == SEG_CAP)
        vk_exec_seg_end(ex);
    return 1;
}


namespace {

// 1 when binding pb of info is the support bank of the draw just prepared,
// naming a block of the support store: pushed, or in the store's lasting set
// of its layout and block.
int support_kept(const VkPipeInfo* info, const VkPipeBinding* pb)
{
    const DrawB* b = dtl_b;
    if (pb->kind != 4 || !b)
        return 0;
    const int pushed = pb->set == 0 ? info->push : info->push1;
    plat_mutex_lock(&SUP.lock);
    int kept = b->sup_valid && SUP.buf && b->sup_buf == SUP.buf;
    if (kept && !pushed) {
        // Bound in a set: the store's lasting set of its layout and block.
        const SupSet* e = sup_set_find_locked(pb->set == 0 ? info->set_layout : info->set_layout1, b->sup_off, 0);
        kept = e && e->sl && b->ds_bound[pb->set & 1] == e->set;
    }
    plat_mutex_unlock(&SUP.lock);
    return kept;
}

}   // namespace

int vk_exec_seg_begin(VkExec* ex, const op_hdr** ops, int nops, int ndraws)
{
    if (!vk_exec_seg_mode())
        return SEG_NO;
    // The preconditions: a pass recording into secondaries (which the cache
    // can hand its own kept one between), no occlusion query counted or open,
    // no draw reuse, frame dump, pass timing, constant census or
    // specialisation, no pass hazards followed, no per-draw trace, no kept
    // descriptors, and attachments.
    if (!vk_exec_sec_active() || vk_exec_oq_state() != 0 || ru_mode() || vk_dump_armed.load(std::memory_order_relaxed) ||
        vk_pt_on() || vk_spec_census_on() || vk_spec_mode() || ph_following() ||
        (rt_trace & RT_TRACE_DRAW) || xb_mode() || ex->pass_noatt || seg_cap)
        return SEG_NO;
    count(seg_counters.n_try);
    const uint64_t key = vk_exec_seg_key(ex, ops, nops);
    const uint64_t done = vk_sync_fence_done();
    plat_mutex_lock(&seg_cache.lock);
    SegEnt* hit = nullptr;
    int busy = 0;
    for (SegEnt* e = seg_cache.tab[key & 0xfff]; e; e = e->next)
        if (e->key == key) {
            if (e->fence <= done && e->ndraws == ndraws) {
                hit = e;
                break;
            }
            busy = 1;
        }
    census_locked(ex, ops, nops, !hit, busy);
    if (hit) {
        const uint64_t old_fence = hit->fence;
        hit->fence = ex->fence;
        plat_mutex_unlock(&seg_cache.lock);
        VkExec* saved = state_buf(&save_state);
        memcpy(saved, ex, sizeof *ex);
        const uint64_t pos = x_pos;
        VkExecFrame frame{};
        if (vk_exec_frame_cur)
            frame = *vk_exec_frame_cur;
        if (replay_hit(ex, hit, ops, nops)) {
            if (vk_exec_seg_mode() == 2) {
                memcpy(state_buf(&chk_state), ex, sizeof *ex);
                chk_kept = 1;
                memcpy(ex, saved, sizeof *ex);
                x_pos = pos;
                if (vk_exec_frame_cur)
                    *vk_exec_frame_cur = frame;
                plat_mutex_lock(&seg_cache.lock);
                hit->fence = old_fence;
                plat_mutex_unlock(&seg_cache.lock);
                count(seg_counters.n_chk);
                return SEG_CAP;
            }
            vk_exec_sec_switch(ex, VK_NULL_HANDLE);
            vkCmdExecuteCommands(ex->cb, 1, &hit->cb);
            ex->recorded++;
            vk_exec_sec_resume(ex);
            hit->used = ex->fence;
            count(seg_counters.n_hit);
            count(seg_counters.draws_hit, (uint64_t)ndraws);
            return SEG_HIT;
        }
        memcpy(ex, saved, sizeof *ex);
        x_pos = pos;
        if (vk_exec_frame_cur)
            *vk_exec_frame_cur = frame;
        count(seg_counters.n_undo);
        int same = vk_mem_pool_gen() == hit->pgen;
        for (int j = 0; same && j < hit->ndraws; j++)
            same = hit->d[j].pipe == hit->d[j].info->pipeline;
        plat_mutex_lock(&seg_cache.lock);
        hit->fence = old_fence;
        if (same) {
            plat_mutex_unlock(&seg_cache.lock);
            return SEG_NO;
        }
        count(seg_counters.n_kill);
        free_locked(hit);
    }
    plat_mutex_unlock(&seg_cache.lock);

    // Captured on the second sighting only.
    if (seen[(key >> 7) & 0xffff].exchange(key, std::memory_order_relaxed) != key) {
        count(seg_counters.n_first);
        return SEG_NO;
    }
    plat_mutex_lock(&seg_cache.lock);
    SegEnt* e = take_entry_locked(done, ex->fence);
    if (!e) {
        plat_mutex_unlock(&seg_cache.lock);
        count(seg_counters.n_full);
        return SEG_NO;
    }
    e->state = SE_CAP;
    e->fence = ex->fence;
    e->key = key;
    plat_mutex_unlock(&seg_cache.lock);

    VkDevice dev = vk_ctx()->device;
    if (e->left_by && e->left_by != &seg_thread) {
        // Sets of another thread's store were bound in the command buffer:
        // that thread rewrites them in its own order, so this thread
        // captures into a command buffer of its own (see alloc_set_kept).
        vkFreeCommandBuffers(dev, e->pool, 1, &e->cb);
        e->cb = vk_exec_cb_alloc(e->pool, VK_COMMAND_BUFFER_LEVEL_SECONDARY, "QELT_SEG");   // knob-check: text
        count(seg_counters.n_renew);
    }
    e->left_by = nullptr;
    vkResetCommandPool(dev, e->pool, 0);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT;
    bi.pInheritanceInfo = vk_exec_sec_inherit();
    if (vkBeginCommandBuffer(e->cb, &bi) != VK_SUCCESS)
        rt_fatal("vk: QELT_SEG command buffer");
    vk_exec_sec_switch(ex, e->cb);
    vk_exec_support_forget();
    e->pgen = vk_mem_pool_gen();
    e->nspan = 0;
    seg_cap_rec = SegCap{e, 0, 0, ndraws, 0, {0, 0}, {0, 0}};
    seg_cap = &seg_cap_rec;
    count(seg_counters.n_cap);
    return SEG_CAP;
}

void vk_exec_seg_end(VkExec* ex)
{
    if (chk_kept) {
        chk_kept = 0;
        check_states(chk_state, ex);
        return;
    }
    SegCap* c = seg_cap;
    if (!c)
        return;
    seg_cap = nullptr;
    vk_exec_support_forget();
    SegEnt* e = c->e;
    if (!c->bad) {
        if (c->nd != c->ndraws || vk_mem_pool_gen() != e->pgen)
            c->bad = SEGB_SKIP;
        else if (!vk_exec_sec_in(e->cb))
            c->bad = SEGB_PASS;
    }
    if (c->bad) {
        count(seg_counters.bad[c->bad]);
        plat_mutex_lock(&seg_cache.lock);
        e->fence = ex->fence;
        e->left_by = &seg_thread;
        free_locked(e);
        plat_mutex_unlock(&seg_cache.lock);
        return;
    }
    // Ends the entry's secondary (executing it here) and goes on in a fresh one.
    vk_exec_sec_resume(ex);
    e->ndraws = c->nd;
    e->used = ex->fence;
    plat_mutex_lock(&seg_cache.lock);
    e->state = SE_LIVE;
    e->next = seg_cache.tab[e->key & 0xfff];
    seg_cache.tab[e->key & 0xfff] = e;
    plat_mutex_unlock(&seg_cache.lock);
    count(seg_counters.n_pub);
}

void vk_exec_seg_log(void)
{
    if (!vk_exec_seg_mode())
        return;
    rt_log("vk: QELT_SEG: %llu tries, %llu hits (%llu draws), %llu undone (%llu entries dead), %llu captures (%llu "
           "kept; bad: skip %llu pass %llu feedback %llu index %llu desc %llu classic %llu rows %llu temporal %llu), "
           "%llu without an entry, %d entries; check %llu, %llu differing; %llu first sightings recorded as usual",
           (unsigned long long)seg_counters.n_try, (unsigned long long)seg_counters.n_hit, (unsigned long long)seg_counters.draws_hit,
           (unsigned long long)seg_counters.n_undo, (unsigned long long)seg_counters.n_kill, (unsigned long long)seg_counters.n_cap,
           (unsigned long long)seg_counters.n_pub, (unsigned long long)seg_counters.bad[1], (unsigned long long)seg_counters.bad[2],
           (unsigned long long)seg_counters.bad[3], (unsigned long long)seg_counters.bad[4], (unsigned long long)seg_counters.bad[5],
           (unsigned long long)seg_counters.bad[6], (unsigned long long)seg_counters.bad[7], (unsigned long long)seg_counters.bad[8],
           (unsigned long long)seg_counters.n_full, seg_cache.nent, (unsigned long long)seg_counters.n_chk, (unsigned long long)seg_counters.n_chk_bad,
           (unsigned long long)seg_counters.n_first);
    plat_mutex_lock(&seg_cache.lock);
    census_log();
    plat_mutex_unlock(&seg_cache.lock);
}

void seg_bad(int why)
{
    if (seg_cap && !seg_cap->bad)
        seg_cap->bad = why;
}

void seg_cap_draw(VkExec* ex, const VkPipeInfo* info, VkPipeline pipeline, const GfxShader* vs, const GfxShader* fs,
                  uint32_t fbl, uint32_t wmask)
{
    (void)ex;
    SegCap* c = seg_cap;
    if (!c)
        return;
    if (c->nd == 16) {
        seg_bad(SEGB_SKIP);
        return;
    }
    // Only rows are rewritten on a hit: every binding must be one, but for
    // the support bank taken from the store (a pushed descriptor is kept in
    // the secondary itself, a lasting set outlives it; the block holds bytes
    // the key fixes).
    if (!info->bl)
        seg_bad(SEGB_CLASSIC);
    for (uint32_t i = 0; i < info->n_bindings; i++)
        if (!info->bindings[i].row && !support_kept(info, &info->bindings[i]))
            seg_bad(SEGB_DESC);
    c->e->d[c->nd] = SegDraw{info, pipeline, vs, fs, fbl, wmask, {c->pend_row[0], c->pend_row[1]},
                             {c->pend_span[0], c->pend_span[1]}};
    c->nd++;
    c->pend_row[0] = c->pend_row[1] = 0;
    c->pend_span[0] = c->pend_span[1] = 0;
}

void seg_cap_span(uint64_t addr, const VkMemSpan* sp, VkBuffer recorded)
{
    SegCap* c = seg_cap;
    if (!c)
        return;
    SegEnt* e = c->e;
    for (int i = 0; i < e->nspan; i++)
        if (e->span[i].sp.pool == sp->pool && e->span[i].rec == recorded)
            return;
    if (e->nspan == SEG_SPANS) {
        seg_bad(SEGB_DESC);
        return;
    }
    e->span[e->nspan++] = SegSpan{addr, *sp, recorded};
}

uint8_t* seg_cap_rows(int stage, uint32_t bytes, VkDeviceAddress* addr)
{
    SegCap* c = seg_cap;
    if (!c)
        return nullptr;
    uint32_t n = bytes / 16;
    if (stage < 0 || stage > 1 || bytes > 4095 || c->rows + n > SEG_ROWS) {
        seg_bad(SEGB_ROWS);
        return nullptr;
    }
    c->pend_row[stage] = (uint16_t)c->rows;
    c->pend_span[stage] = (uint8_t)n;
    *addr = c->e->raddr + 16ull * c->rows;
    uint8_t* p = c->e->rmap + 16ull * c->rows;
    c->rows += n;
    return p;
}

int seg_support(const uint8_t* b, uint32_t n, VkBuffer* buf, VkDeviceSize* off)
{
    if (n > SUP_BLOCK) {
        seg_bad(SEGB_DESC);
        return 0;
    }
    const uint64_t h = XXH3_64bits(b, n) | 1;
    plat_mutex_lock(&SUP.lock);
    if (!SUP.buf) {
        VkCtx* c = vk_ctx();
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = (VkDeviceSize)SUP_BLOCK * SUP_N;
        bi.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | vk_bda_usage();
        bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        VmaAllocationCreateInfo vi{};
        vi.usage = VMA_MEMORY_USAGE_AUTO;
        vi.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        vi.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        VmaAllocationInfo info{};
        if (!c || vmaCreateBuffer(c->vma, &bi, &vi, &SUP.buf, &SUP.alloc, &info) != VK_SUCCESS ||
            !info.pMappedData)
            rt_fatal("vk: QELT_SEG support buffers");
        SUP.map = (uint8_t*)info.pMappedData;
    }
    uint32_t i = 0;
    for (; i < SUP.n; i++)
        if (SUP.hash[i].load(std::memory_order_relaxed) == h && SUP.len[i] == n && !memcmp(SUP.map + (size_t)SUP_BLOCK * i, b, n))
            break;
    if (i == SUP.n) {
        if (SUP.n == SUP_N) {
            plat_mutex_unlock(&SUP.lock);
            seg_bad(SEGB_DESC);
            return 0;
        }
        memcpy(SUP.map + (size_t)SUP_BLOCK * i, b, n);
        SUP.len[i] = n;
        SUP.hash[i].store(h, std::memory_order_release);
        SUP.n++;
    }
    *buf = SUP.buf;
    *off = (VkDeviceSize)SUP_BLOCK * i;
    plat_mutex_unlock(&SUP.lock);
    return 1;
}

VkDescriptorSet seg_support_set(const VkPipeInfo* info, uint32_t s, const VkDescSlot* data)
{
    if (!seg_cap)
        return VK_NULL_HANDLE;
    VkDescriptorSetLayout sl = s == 0 ? info->set_layout : info->set_layout1;
    if (!sl)
        return VK_NULL_HANDLE;
    // The set's descriptors (rows take none): support banks only, all in one
    // block of the store.
    VkWriteDescriptorSet w[8];
    uint32_t nw = 0, nd = 0;
    VkDeviceSize off = 0;
    plat_mutex_lock(&SUP.lock);
    VkBuffer store = SUP.buf;
    for (uint32_t i = 0; i < info->n_bindings; i++) {
        const VkPipeBinding& pb = info->bindings[i];
        const uint32_t cnt = pb.count ? pb.count : 1;
        if (pb.set != s)
            continue;
        if (pb.row) {
            nd += cnt;
            continue;
        }
        const VkDescriptorBufferInfo& bi = data[nd].buffer;
        if (pb.kind != 4 || cnt != 1 || pb.type != VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER || !store ||
            bi.buffer != store || (nw && bi.offset != off) || nw == 8) {
            plat_mutex_unlock(&SUP.lock);
            return VK_NULL_HANDLE;
        }
        off = bi.offset;
        w[nw] = VkWriteDescriptorSet{};
        w[nw].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[nw].dstBinding = pb.binding;
        w[nw].descriptorCount = 1;
        w[nw].descriptorType = pb.type;
        w[nw].pBufferInfo = &bi;
        nw++;
        nd += cnt;
    }
    if (!nw) {
        plat_mutex_unlock(&SUP.lock);
        return VK_NULL_HANDLE;
    }
    SupSet* e = sup_set_find_locked(sl, off, 1);
    if (e && !e->sl && !SUP.pool_full && SUP.nsets < SUP_SETS / 2) {
        VkDevice dev = vk_ctx()->device;
        if (!SUP.pool) {
            VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 8 * (SUP_SETS / 2)};
            VkDescriptorPoolCreateInfo pi{};
            pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
            pi.maxSets = SUP_SETS / 2;
            pi.poolSizeCount = 1;
            pi.pPoolSizes = &ps;
            if (vkCreateDescriptorPool(dev, &pi, nullptr, &SUP.pool) != VK_SUCCESS)
                rt_fatal("vk: QELT_SEG support buffers");
        }
        VkDescriptorSetAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = SUP.pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &sl;
        VkDescriptorSet set = VK_NULL_HANDLE;
        if (vkAllocateDescriptorSets(dev, &ai, &set) == VK_SUCCESS) {
            for (uint32_t i = 0; i < nw; i++)
                w[i].dstSet = set;
            vkUpdateDescriptorSets(dev, nw, w, 0, nullptr);
            *e = SupSet{sl, off, set};
            SUP.nsets++;
        } else {
            SUP.pool_full = 1;
        }
    }
    VkDescriptorSet set = e && e->sl ? e->set : VK_NULL_HANDLE;
    plat_mutex_unlock(&SUP.lock);
    return set;
}

void seg_counts(SegCounts* out)
{
    static_assert(sizeof(SegCounts) % 8 == 0);
    uint64_t* a = (uint64_t*)&seg_counters;
    uint64_t* o = (uint64_t*)out;
    for (size_t i = 0; i < sizeof(SegCounts) / 8; i++)
        o[i] = std::atomic_ref<uint64_t>(a[i]).load(std::memory_order_relaxed);
}

// ---- Segment hits: the rows of one draw -------------------------------------------------------
int vk_exec_seg_fill(VkExec* ex, const SegDraw* d, const op_hdr* h, uint8_t* rows)
{
    (void)h;
    const VkPipeInfo* info = d->info;
    if (!info->bl || info->pipeline != d->pipe)
        return 0;
    if (!vk_tmp_draw(ex, d->vs, d->fs))
        return 0;
    // The draw's feedback loops as the capture met them: a sampled target
    // that needs a barrier or a restart now is recorded as usual.
    VkCtx* c = vk_ctx();
    uint32_t fbl = 0;
    if (c && c->feedback && d->fs && ex->in_pass) {
        uint32_t m = feedback_scan(ex, d->fs);
        if ((m & ex->fb_dirty) || ((m & 0x100u) && ex->dopt_img && ex->dopt_img == ex->depth.image))
            return 0;
        fbl = c->feedback == 1 ? 0 : m & ex->fbl_mask;
    }
    if (fbl != d->fbl)
        return 0;
    vk_tmp_hl_seen(VK_NULL_HANDLE);
    vk_exec_bind_thread();
    static thread_local VkDescSlot slot[1024];
    static thread_local VkBufferView bv[1024];
    uint32_t nd = 0;
    for (uint32_t i = 0; i < info->n_bindings; i++) {
        const VkPipeBinding* pb = &info->bindings[i];
        uint32_t cnt = pb->count ? pb->count : 1;
        if (nd + cnt > 1024)
            return 0;
        if (pb->row) {
            fill_binding(ex, pb, &slot[nd], nd, 0, nullptr, nullptr, 0, &bv[nd]);
        } else if (pb->kind == 4) {
            // The support bank the capture took from the store (pushed, or
            // in a lasting set): the key fixes the bytes it holds, so
            // nothing is rewritten.
            memset(&slot[nd], 0, sizeof(VkDescSlot) * cnt);
        } else {
            return 0;
        }
        nd += cnt;
    }
    // A draw that samples the picture kept before the HUD is recorded again
    // without it: never from a segment.
    if (vk_tmp_hl_pending())
        return 0;
    return vk_exec_seg_rows(ex, info, slot, d, rows);
}

void vk_exec_seg_shutdown(void)
{
    VkCtx* c = vk_ctx();
    plat_mutex_lock(&seg_cache.lock);
    for (int i = 0; i < seg_cache.nent; i++) {
        SegEnt* e = &seg_cache.ent[i];
        if (c && c->device) {
            vkDestroyCommandPool(c->device, e->pool, vk_halloc_callbacks());
            vmaDestroyBuffer(c->vma, e->rbuf, e->ralloc);
        }
    }
    free(seg_cache.ent);
    seg_cache.ent = nullptr;
    seg_cache.nent = seg_cache.hand = 0;
    seg_cache.free = nullptr;
    memset(seg_cache.tab, 0, sizeof seg_cache.tab);
    plat_mutex_unlock(&seg_cache.lock);
    plat_mutex_lock(&SUP.lock);
    if (SUP.pool && c && c->device)
        vkDestroyDescriptorPool(c->device, SUP.pool, nullptr);
    SUP.pool = VK_NULL_HANDLE;
    SUP.pool_full = 0;
    memset(SUP.sets, 0, sizeof SUP.sets);
    SUP.nsets = 0;
    if (SUP.buf && c && c->device)
        vmaDestroyBuffer(c->vma, SUP.buf, SUP.alloc);
    SUP.buf = VK_NULL_HANDLE;
    SUP.alloc = nullptr;
    SUP.map = nullptr;
    SUP.n = 0;
    plat_mutex_unlock(&SUP.lock);
}
