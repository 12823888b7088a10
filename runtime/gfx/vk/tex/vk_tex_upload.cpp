// Bringing a mirrored texture's image up to date with its storage: when the
// storage changed (the write watch, or a hash where there is none), and the
// upload itself: every level and layer deswizzled into staging memory (on
// the texture workers for large batches), converted where the image format
// differs from the storage (three components expanded to four, ASTC decoded
// on the CPU) and copied into the image, in batches of at most 8 MiB; or,
// for ASTC decoded on the GPU, the deswizzled blocks handed to the GPU
// decoder (with a comparison against the CPU decoder in check mode). Also
// the GPU decode of a region of an ASTC texture into another image, and the
// button glyphs' hook: plain first levels pass through glyphs_apply, and the
// present's refresh uploads the recognised sheet again when its glyph
// generation moved.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include <xxhash.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/diag/diag.h"
#include "core/memory/mem.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/tex/tex.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "platform/platform.h"
#include "ui/glyphs/glyphs.h"

namespace {

// This is a soft limit: a batch holds at least one region, so a region larger than this still goes
// up alone in a larger span (see up_batch_end). store_upload also uses it to decide whether stored
// BC data needs a heap copy before it is split.
constexpr uint64_t kBatchMax = 8ull << 20;       // staging span of one batch
constexpr uint64_t kFlushBetween = 32ull << 20;  // open batch sent between batches
constexpr uint64_t kFlushBefore = 64ull << 20;   // and before a texture
constexpr uint64_t kBandBytes = 0x20000;         // output of one deswizzle job
// Compared with the deswizzled rows of a batch, not with its staging span; the two differ when a
// conversion follows.
constexpr uint64_t kCallerMax = 512ull << 10;    // smaller batches stay on the caller

// The ru_ counters cover uploads of a texture that was already uploaded. The ru_wt_ ones are the
// subset that had WriteTexels counted in wt_n since the last upload, so they are never added
// without the former.
std::atomic<uint64_t> ru_n, ru_bytes, ru_ns, ru_wt_n, ru_wt_bytes, ru_wt_ns, n_checks, n_refused, n_batches;
std::atomic<uint64_t> n_passes;
std::atomic<uint64_t> dz_ns[2], dz_bytes[2];   // deswizzle on the workers (0) and on the caller (1)
// One budget per message for log_limited, so a texture that is refused at every check does not use
// up the lines of another kind of message.
std::atomic<int> lim_bad{0}, lim_pool{0}, lim_aspect{0}, lim_size{0}, lim_wb{0}, lim_gpu{0}, lim_chk{0};
std::atomic<uint64_t> chk_textures{0}, chk_texels{0}, chk_differ{0};
std::atomic<int> astc_copies_logged{0}, astc_probes{0};
constexpr uint64_t kCheckMax = 16ull << 20;      // decoded bytes of a texture checked on the CPU

// The glyph hook: the sheet's storage address and the glyph generation it was
// drawn for, valid once known is 1. Atomic: the prefetch thread uploads
// without the texture lock, and the present polls without it.
std::atomic<int> g_glyph_known{0};
// Written before g_glyph_known is set with release order, so a thread that reads 1 there with
// acquire order also sees an address and a generation.
std::atomic<uint64_t> g_glyph_addr{0};
std::atomic<uint32_t> g_glyph_gen{0};
std::atomic<uint64_t> g_glyph_polled{0};   // plat_now_ns of the last generation poll
constexpr uint64_t kGlyphPoll = 100000000; // 100 ms

std::atomic<int> traced{0}, up_log_used{0};
// -1 until hash_untracked has decided; after that the value stays for the rest of the run.
std::atomic<int> hash_mode{-1};

// Divides instead of masking, so a may be any non-zero number, not just a power of two. up_regions
// depends on this: align_up(60, 48) is 96.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// The fourth component of the three-component NVN formats 25..36: its bytes
// and the value it is filled with (little-endian).
struct Fill {
    uint8_t comp;
    uint32_t value;
};
constexpr Fill k_fill[12] = {
    {1, 255}, {1, 127}, {1, 1}, {1, 1},                  // 25..28: 8-bit
    {2, 0x3C00}, {2, 65535}, {2, 32767}, {2, 1}, {2, 1}, // 29..33: 16-bit, half-float one first
    {4, 0x3F800000}, {4, 1}, {4, 1},                     // 34..36: 32-bit, float one first
};

// Gives the bytes per component and the fill value of the fourth one. Formats outside 25..36 get
// their block size divided by three and a fill of 0. A comp of 0 means the format does not split
// into three components, and expand_rgb and shrink_rgb then write nothing.
void fill_of(int f, uint32_t* comp, uint32_t* value)
{
    if (f >= 25 && f <= 36) {
        *comp = k_fill[f - 25].comp;
        *value = k_fill[f - 25].value;
        return;
    }
    int bpb = nvn_fmt_bpb(f, nullptr, nullptr);
    *comp = bpb % 3 ? 0 : (uint32_t)bpb / 3;
    *value = 0;
}

// Storage inside its pool and readable by the CPU now.
int storage_in_pool(const Tex* e)
{
    const pool_t* p = e->t.pool;
    uint64_t a = (uint64_t)(uintptr_t)e->t.mem, n = e->t.L.size;
    // The range test comes first, so readability is asked just for a range known to lie in the
    // pool. A missing pool or a size of 0 counts as not in the pool.
    return p && n && up_in_pool(a, n, (uint64_t)(uintptr_t)p->mem, p->size) && mem_guest_readable(a, n);
}

// The variant for the upload path: a refusal is counted and logged. fresh_after and fresh_first
// use storage_in_pool instead, because the upload they go on to call does the reporting.
int storage_checked(const Tex* e)
{
    if (storage_in_pool(e))
        return 1;
    n_refused.fetch_add(1, std::memory_order_relaxed);
    const pool_t* p = e->t.pool;
    log_limited(&lim_pool, "texture %#llx (%llu bytes, fmt %#x) is not inside its pool [%#llx, +%#llx) or not "
                "readable: not uploaded",
                (unsigned long long)e->key.addr, (unsigned long long)e->t.L.size, (unsigned)e->t.d.format,
                (unsigned long long)(p ? (uint64_t)(uintptr_t)p->mem : 0), (unsigned long long)(p ? p->size : 0));
    return 0;
}

// Reads the whole storage, so callers must have had a 1 from storage_in_pool first.
uint64_t storage_hash(const Tex* e) { return XXH3_64bits(e->t.mem, e->t.L.size); }

// One level and layer of a batch, and the jobs that deswizzle it.
struct UpPart {
    uint8_t* dst;              // staging at the region, or tmp
    uint8_t* tmp;              // heap rows when a conversion follows
    uint64_t pitch;
    uint32_t level, layer;
    // Set by upload_batch from the pitch, so that one job writes about kBandBytes. A value of 0
    // also tells up_deswizzle to use the call that takes no row range.
    uint64_t band;             // block rows per job; 0: the whole part in one job
    // Ascends over the parts of a batch, with at least one job for each part. The binary search in
    // up_deswizzle needs both.
    uint32_t first;            // index of the part's first job
    // Atomic because several jobs of one part can set it on different workers. upload_batch reads
    // it after all jobs have returned, so relaxed order is enough.
    std::atomic<int> bad;      // no CPU layout for this level and layer
};

struct UpJob {
    const nvn_texdesc* d;
    const uint8_t* mem;
    UpPart* pt;
    uint32_t n;
};

// Runs one job of a batch, on a texture worker or on the caller. The item number runs across all
// parts, so the part is the last one whose first is not above it. With firsts 0, 10 and 14, item
// 12 gives part 1 and its job 2; at a band of 32 rows that job covers rows 64 to 96.
void up_deswizzle(void* ctx, uint32_t item)
{
    const UpJob* j = (const UpJob*)ctx;
    uint32_t lo = 0, hi = j->n;
    // Keeps pt[lo].first <= item, with hi at the end or at a part that starts after item. It holds
    // at the start because part 0 has first 0.
    while (hi - lo > 1) {
        uint32_t mid = (lo + hi) / 2;
        if (j->pt[mid].first <= item)
            lo = mid;
        else
            hi = mid;
    }
    // Jobs share the part but write separate rows of dst, so they need no lock.
    UpPart* p = &j->pt[lo];
    if (p->band) {
        uint64_t k = item - p->first, r0 = p->band * k;
        // Row j of the part goes to dst + j * pitch.
        if (nvn_deswizzle_rows(j->d, p->level, p->layer, j->mem, p->dst, p->pitch, r0, r0 + p->band, nullptr) < 0)
            p->bad.store(1, std::memory_order_relaxed);
    } else if (nvn_deswizzle(j->d, p->level, p->layer, j->mem, p->dst, p->pitch) < 0) {
        p->bad.store(1, std::memory_order_relaxed);
    }
}

// Adds a batch's deswizzle time to its bucket (trace class perf).
void deswizzle_note(int caller, uint64_t ns, uint64_t bytes)
{
    if (!(rt_trace & RT_TRACE_PERF))
        return;
    dz_ns[caller].fetch_add(ns, std::memory_order_relaxed);
    dz_bytes[caller].fetch_add(bytes, std::memory_order_relaxed);
}

// Every 256th upload logs the buckets (trace class perf).
void deswizzle_log(uint64_t passes)
{
    if (!(rt_trace & RT_TRACE_PERF) || passes % 256)
        return;
    // The counters are read one by one while other threads may add to them, so bytes and time in a
    // line can be slightly apart.
    rt_log("perf: upload deswizzle: %d uploads; over the texture workers %.1f MiB in %.1f ms, on the caller (under "
           "%llu KiB) %.1f MiB in %.1f ms",
           (int)passes, dz_bytes[0].load() / 1048576.0, dz_ns[0].load() / 1e6, (unsigned long long)(kCallerMax >> 10),
           dz_bytes[1].load() / 1048576.0, dz_ns[1].load() / 1e6);
}

// GPU ASTC of one upload: the check mode's read-back of the decoded texels
// and its copy of the blocks, and whether every batch was recorded.
struct AstcUp {
    int check;
    VkBuffer back;
    VmaAllocation back_alloc;
    uint8_t* back_map;
    std::vector<uint8_t> blocks;
    int recorded;
    VkTexpreWb* wb;      // the texture store's write-back of the BC result, or null
};

// The GPU decoder's regions of a batch: one per level and layer, or, with
// merge, consecutive layers of one level whose blocks follow each other as
// one region of several layers.
std::vector<VkAstcRegion> astc_regions(const UpRegion* rg, uint32_t i, uint32_t j, uint64_t base, int merge)
{
    // Regions come level-major from up_regions, so the layers of one level are neighbours and a
    // look at the last output region is enough to merge. Three layers of 4096 bytes at offsets 0,
    // 4096 and 8192 become one region with layers 3 and slices 3.
    std::vector<VkAstcRegion> out;
    for (uint32_t k = i; k < j; k++) {
        const UpRegion& r = rg[k];
        if (merge && !out.empty() && r.d == 1) {
            VkAstcRegion& p = out.back();
            // A fresh region leaves layers at 0, which here counts as one layer.
            uint32_t n = p.layers ? p.layers : 1;
            const UpRegion& q = rg[k - 1];
            // All parts must hold: same level, no depth, the next layer in sequence, and no gap
            // between the blocks. Otherwise the merged region would read blocks from the wrong
            // place.
            if (q.ilevel == r.ilevel && q.d == 1 && p.level == r.ilevel && p.layer + n == r.layer &&
                q.off + q.bytes == r.off) {
                p.layers = n + 1;
                p.slices = n + 1;
                continue;
            }
        }
        VkAstcRegion a{};
        // Region offsets count from the start of the upload, while the staging buffer starts at
        // the batch's first region.
        a.src = r.off - base;
        a.w = r.w, a.h = r.h, a.slices = r.d;
        a.level = r.ilevel, a.layer = r.layer;
        out.push_back(a);
    }
    return out;
}

// ---- the texture store's part of an upload ----

// The store's view of an upload: the hash, BC mode and layout of the BC data
// (level-major like the regions).
struct StoreUp {
    int bc;                        // 1 BC7, 2 BC1
    uint64_t h, total;
    std::vector<VkTexpreRegion> tr;
    std::vector<UpRegion> br;      // off and bytes in BC data; the rest as the upload's region
};

// Tells whether the texture store may serve or receive this upload. The store's hash covers the
// storage bytes and not how many levels were dropped, so textures with dropped levels stay out.
// Check mode (3) stays out too, since it needs the GPU decoder to run.
int store_applies(const Tex* e, int way, int linear)
{
    return way == UP_GPU_ASTC && !linear && !e->pub.drop && e->f.astc_bc7 && vk_astc_mode() != 3 && vk_texpre_on();
}

// Lays out the BC data without gaps in the same region order as the upload. Only off and bytes of
// br are replaced; extents, level and layer stay those of the source region. This must run before
// store_upload, which takes its hash, sizes and offsets from here.
void store_layout(const Tex* e, const UpRegion* rg, uint32_t n, StoreUp* su)
{
    su->bc = e->f.astc_bc7;
    su->h = vk_texpre_hash(e->t.mem, e->t.L.size);
    su->tr.resize(n);
    su->br.assign(rg, rg + n);
    uint64_t off = 0;
    for (uint32_t k = 0; k < n; k++) {
        su->tr[k] = VkTexpreRegion{rg[k].w, rg[k].h, rg[k].d, rg[k].ilevel, rg[k].layer};
        // The region size is that of BC7, with 16 bytes for a 4x4 block; BC1 has 8, hence the
        // shift. An 8x8 region takes 64 bytes as BC7 and 32 as BC1.
        uint64_t b = vk_texpre_region_bytes(&su->tr[k]) >> (su->bc == 2 ? 1 : 0);
        su->br[k].off = off;
        su->br[k].bytes = b;
        off += b;
    }
    su->total = off;
}

// Fills the image from the store's BC data; 1 when every batch was filled
// (asynchronous reads report failures through e's ticket later).
int store_upload(Tex* e, StoreUp* su)
{
    if (!vk_texpre_has_bc(su->h, su->bc))
        return 0;
    const uint32_t n = (uint32_t)su->br.size();
    const UpRegion* br = su->br.data();
    int raw = vk_texpre_raw(su->h, su->bc, su->total);
    // A failed read is noticed through store_read_failed, which runs from the freshness checks.
    // Those skip textures that are not mirrored or are owned by the GPU, so such textures get no
    // ticket.
    uint64_t ticket = raw && e->pub.mirrored && !e->pub.gpu_owned ? vk_texpre_ticket() : 0;
    uint8_t* heap = nullptr;
    // Data that is not raw is loaded as a whole, never by range. If it spans several batches it
    // goes to the heap once and is copied out in pieces; if it fits one batch it is loaded
    // straight into staging further down.
    if (!raw && su->total > kBatchMax) {
        heap = (uint8_t*)malloc(su->total);
        if (!heap)
            rt_fatal("vk: out of memory for %llu bytes of stored BC texels", (unsigned long long)su->total);
        if (!vk_texpre_load_bc(su->h, su->bc, heap, su->total)) {
            free(heap);
            return 0;
        }
    }
    int ok = 1;
    std::vector<VkBufferImageCopy> cp;
    for (uint32_t i = 0; i < n && ok;) {
        uint32_t j = up_batch_end(br, n, i, kBatchMax);
        // Nothing of this upload is recorded before the first batch, and upload has already
        // flushed with its own limit.
        if (i)
            vk_upload_flush_over(kFlushBetween);
        // br has no gaps, so the span is exactly the BC bytes of the batch.
        const uint64_t base = br[i].off, span = br[j - 1].off + br[j - 1].bytes - base;
        VkBuffer buf = VK_NULL_HANDLE;
        void* map = nullptr;
        VkCommandBuffer cb = vk_upload_begin_staging(span, &buf, &map);
        if (raw)
            ok = vk_texpre_read_at(su->h, su->bc, map, base, span, su->total, ticket);
        else if (heap)
            memcpy(map, heap + base, span);
        else
            ok = vk_texpre_load_bc(su->h, su->bc, map, span);   // all of it: one batch
        if (ok) {
            cp.assign(j - i, VkBufferImageCopy{});
            for (uint32_t k = i; k < j; k++) {
                VkBufferImageCopy& c = cp[k - i];
                // Row length and image height stay 0, which in Vulkan means the data is tightly
                // packed, as store_layout made it.
                c.bufferOffset = br[k].off - base;
                c.imageSubresource.aspectMask = e->pub.aspect;
                c.imageSubresource.mipLevel = br[k].ilevel;
                c.imageSubresource.baseArrayLayer = br[k].layer;
                c.imageSubresource.layerCount = 1;
                c.imageExtent = {br[k].w, br[k].h, br[k].d};
            }
            const VkAccessFlags2 mem_rw = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
            vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, mem_rw, VK_PIPELINE_STAGE_2_COPY_BIT,
                                  VK_ACCESS_2_TRANSFER_WRITE_BIT);
            rc_vkCmdCopyBufferToImage(cb, buf, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, (uint32_t)cp.size(), cp.data());
            vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                  VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, mem_rw);
        }
        // Reached after a failed read as well, because the batch opened by vk_upload_begin_staging
        // has to be ended. No copy was recorded in that case.
        vk_upload_end();
        n_batches.fetch_add(1, std::memory_order_relaxed);
        i = j;
    }
    free(heap);
    // The ticket is kept only when all batches were filled. On failure upload goes on to the GPU
    // encoder, which writes all regions again, including those filled here.
    if (ok)
        e->texpre_ticket = ticket;
    return ok;
}

// The BC bytes the GPU encoder writes for regions [i, j) (bc 2: BC1).
uint64_t store_bc_bytes(const UpRegion* rg, uint32_t i, uint32_t j, int bc)
{
    uint64_t b = 0;
    for (uint32_t k = i; k < j; k++)
        b += (uint64_t)rg[k].d * ((rg[k].w + 3ull) / 4) * ((rg[k].h + 3ull) / 4) * (bc == 2 ? 8 : 16);
    return b;
}

// Records one batch of regions [i, j): deswizzle, convert, copy.
void upload_batch(Tex* e, const UpRegion* rg, uint32_t i, uint32_t j, int way, int timing, AstcUp* au)
{
    // Works on regions of one up_regions result in their order, so the last one ends the span. The
    // span counts bytes after conversion.
    const uint64_t base = rg[i].off, span = rg[j - 1].off + rg[j - 1].bytes - base;
    uint64_t ts = timing ? plat_now_ns() : 0;
    VkBuffer buf = VK_NULL_HANDLE;
    void* map = nullptr;
    VkCommandBuffer cb = vk_upload_begin_staging(span, &buf, &map);
    if (timing)
        tex_tt_add(4, (int64_t)(plat_now_ns() - ts));
    uint8_t* stg = (uint8_t*)map;
    const uint32_t n = j - i;

    std::vector<UpPart> pt(n);
    uint32_t jobs = 0;
    uint64_t bytes = 0;
    for (uint32_t k = 0; k < n; k++) {
        const UpRegion& r = rg[i + k];
        UpPart& p = pt[k];
        uint64_t out = r.off - base;
        // The gaps are cleared because the staging memory is not otherwise written there, and
        // check mode copies the whole span. ASTC blocks are 16 bytes, equal to the alignment, so
        // the GPU decoder's regions have gaps of length 0.
        if (k + 1 < n)   // the alignment gap after this region
            memset(stg + out + r.bytes, 0, rg[i + k + 1].off - r.off - r.bytes);
        p.pitch = r.pitch;
        p.level = r.level;
        p.layer = r.layer;
        p.tmp = nullptr;
        p.bad.store(0, std::memory_order_relaxed);
        // Bytes of deswizzled rows, before any conversion. For expanded or CPU-decoded textures
        // this is not r.bytes: a 64x64 RGB texture with 8-bit components has 12288 here and 16384
        // in staging.
        uint64_t in = r.rows * r.pitch * r.d;
        // Expansion and CPU decoding read rows of a different size than they write, so the rows go
        // to the heap first. The other two ways deswizzle straight into staging.
        if (way != UP_PLAIN && way != UP_GPU_ASTC) {
            p.tmp = (uint8_t*)malloc(in ? in : 1);
            if (!p.tmp)
                rt_fatal("vk: out of memory for %llu bytes of texture rows", (unsigned long long)in);
        }
        p.dst = p.tmp ? p.tmp : stg + out;
        p.first = jobs;
        uint64_t nrows = 0;
        // With a null destination and the row range 0 to 0 this call is used to learn the number
        // of block rows. If it fails or reports none, the part becomes a single job that goes
        // through nvn_deswizzle.
        if (nvn_deswizzle_rows(&e->t.d, p.level, p.layer, e->t.mem, nullptr, p.pitch, 0, 0, &nrows) == 0 && nrows) {
            // At a pitch of 4096 bytes a job gets 32 rows, so 1000 rows make 32 jobs, the last one
            // with fewer rows left. A row longer than kBandBytes is a job by itself, which also
            // keeps the band from becoming 0.
            p.band = p.pitch > kBandBytes ? 1 : kBandBytes / p.pitch;
            jobs += (uint32_t)((nrows + p.band - 1) / p.band);
        } else {
            p.band = 0;
            jobs++;
        }
        bytes += in;
    }

    UpJob job{&e->t.d, e->t.mem, pt.data(), n};
    uint64_t td = plat_now_ns();
    // Small batches run here, where handing jobs to the workers could cost more than the copying.
    // caller is also the index into dz_ns and dz_bytes.
    int caller = bytes < kCallerMax;
    if (caller) {
        for (uint32_t k = 0; k < jobs; k++)
            up_deswizzle(&job, k);
    } else {
        tex_par_for((int32_t)jobs, up_deswizzle, &job);
    }
    uint64_t dns = plat_now_ns() - td;
    if (timing)
        tex_tt_add(5, (int64_t)dns);
    deswizzle_note(caller, dns, bytes);

    // Conversion starts once all jobs are done: it reads the tmp rows that the jobs filled. The
    // copy regions built here are used for the plain and converted ways; the GPU decoder gets its
    // own list.
    std::vector<VkBufferImageCopy> cp(n);
    for (uint32_t k = 0; k < n; k++) {
        const UpRegion& r = rg[i + k];
        UpPart& p = pt[k];
        uint8_t* out = stg + (r.off - base);
        int bw = 1, bh = 1, bpb = nvn_fmt_bpb(e->t.d.format, &bw, &bh);
        VkBufferImageCopy& c = cp[k];
        c = VkBufferImageCopy{};
        // Must match the place the part was written to, which is also relative to the batch's
        // first region.
        c.bufferOffset = r.off - base;
        c.imageSubresource.aspectMask = e->pub.aspect;
        c.imageSubresource.mipLevel = r.ilevel;
        c.imageSubresource.baseArrayLayer = r.layer;
        c.imageSubresource.layerCount = 1;
        c.imageExtent = {r.w, r.h, r.d};
        if (p.bad.load(std::memory_order_relaxed)) {
            log_limited(&lim_bad, "texture %#llx fmt %#x target %d: level %u layer %u has no CPU layout; uploaded as "
                        "zeros",
                        (unsigned long long)e->key.addr, (unsigned)e->t.d.format, e->t.d.target, r.level, r.layer);
            // Clears the output after conversion size, so whatever a partly failed set of jobs
            // left in staging does not reach the image.
            memset(out, 0, r.bytes);
            int rows = way == UP_PLAIN || way == UP_GPU_ASTC;
            // Vulkan wants the row length in texels, while the pitch counts block bytes. A 10
            // texel wide image in 4x4 blocks of 16 bytes has a pitch of 48, so 48 / 16 * 4 gives
            // 12, a whole number of blocks.
            c.bufferRowLength = rows ? (uint32_t)(r.pitch / bpb) * bw : r.w;
            c.bufferImageHeight = rows ? (uint32_t)r.rows * bh : r.h;
        } else if (way == UP_CPU_ASTC) {
            uint64_t ta = perf_begin();
            // Slices are decoded one at a time, four bytes for each texel on the output side,
            // which is the size up_regions reserved for this way.
            uint64_t slice_in = r.rows * r.pitch, slice_out = (uint64_t)r.w * r.h * 4;
            for (uint32_t z = 0; z < r.d; z++)
                astc_decode_ldr_mt(p.tmp + z * slice_in, r.w, r.h, e->f.astc_bw, e->f.astc_bh, e->f.astc_srgb,
                                   out + z * slice_out);
            perf_end(PERF_ASTC, ta);
            c.bufferRowLength = r.w;
            c.bufferImageHeight = r.h;
        } else if (way == UP_EXPAND) {
            expand_rgb(e->t.d.format, p.tmp, out, (uint64_t)r.w * r.h * r.d);
            c.bufferRowLength = r.w;
            c.bufferImageHeight = r.h;
        } else {
            c.bufferRowLength = (uint32_t)(r.pitch / bpb) * bw;
            c.bufferImageHeight = (uint32_t)r.rows * bh;
            // The generation the sheet was drawn for: one read after the
            // redraw could already be a newer one, which the refresh would
            // then take as drawn.
            uint32_t drawn = 0;
            // The glyph sheet is changed in staging, after the deswizzle and before the copy, so
            // the game's storage keeps its own texels. Only the first level and layer without
            // depth is offered.
            if (r.ilevel == 0 && r.layer == 0 && r.d == 1 &&
                glyphs_apply(e->key.addr, e->t.d.format, r.w, r.h, out, r.pitch, &drawn)) {
                g_glyph_addr.store(e->key.addr, std::memory_order_relaxed);
                g_glyph_gen.store(drawn, std::memory_order_relaxed);
                // Stored last and with release order: vk_glyphs_due takes it as the sign that the
                // generation is there to read.
                g_glyph_known.store(1, std::memory_order_release);
            }
        }
        // Null for the two ways that write straight into staging, where free does nothing.
        free(p.tmp);
        p.tmp = nullptr;
    }

    const VkAccessFlags2 mem_rw = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    // The copy must wait for earlier work that may still read or write the image. The matching
    // barrier after it makes the new texels visible to later commands.
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, mem_rw, VK_PIPELINE_STAGE_2_COPY_BIT,
                          VK_ACCESS_2_TRANSFER_WRITE_BIT);
    if (way == UP_GPU_ASTC) {
        if (au->check)
            au->blocks.assign(stg, stg + span);
        // Merging is off in check mode.
        std::vector<VkAstcRegion> ar = astc_regions(rg, i, j, base, !au->check);

        // The store's write-back: this batch's BC blocks, copied out by the encoder.
        VkBuffer wbuf = au->wb ? vk_texpre_wb_part(au->wb, store_bc_bytes(rg, i, j, e->f.astc_bc7)) : VK_NULL_HANDLE;
        // Asks for the copy of the BC blocks before the record call that produces them; the result
        // is taken right after it. The three calls belong together in this order.
        if (wbuf)
            vk_astc_bc_readback(wbuf);
        // Also has to come before vk_astc_record, as it sets up the next recording. A 1D image
        // passes a height of 1, as up_regions does.
        if (e->pub.astc_store)
            vk_astc_store_next(e->pub.width, e->pub.type == VK_IMAGE_TYPE_1D ? 1 : e->pub.height);
        int ok = vk_astc_record(cb, buf, span, ar.data(), (uint32_t)ar.size(), e->f.astc_bw, e->f.astc_bh,
                                e->f.astc_srgb, e->pub.image, e->pub.aspect, e->f.astc_bc7, au->back);
        // Told about a failed recording too, through ok, so the write-back does not count on
        // blocks that were not produced.
        if (wbuf)
            vk_texpre_wb_got(au->wb, vk_astc_bc_readback_take(), ok);

        if (!ok) {
            au->recorded = 0;
            log_limited(&lim_gpu, "ASTC texture %#llx (fmt %#x %ux%u) not decoded on the GPU: left as it was",
                        (unsigned long long)e->key.addr, (unsigned)e->t.d.format, e->t.d.width, e->t.d.height);
        }
    } else {
        rc_vkCmdCopyBufferToImage(cb, buf, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, n, cp.data());
        // The twin image is given the same regions and also the staging bytes on the CPU side, so
        // this must come before vk_upload_end.
        if (e->dtwin.image)
            tex_twin_copy(e, cb, stg, span, cp.data(), n);
    }
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, mem_rw);
    vk_upload_end();
    n_batches.fetch_add(1, std::memory_order_relaxed);
}

// Check mode: the GPU's texels of every region against the CPU decoder's
// (after the batch has run).
void astc_check(const Tex* e, const UpRegion* rg, uint32_t n, AstcUp* au)
{
    // Makes the GPU's writes visible to the CPU when the memory is not host coherent.
    vmaInvalidateAllocation(vk_ctx()->vma, au->back_alloc, 0, VK_WHOLE_SIZE);
    const int bw = e->f.astc_bw, bh = e->f.astc_bh;
    uint64_t texels = 0, differ = 0, first_t = 0, out = 0;
    int first_r = -1;
    uint32_t cpu_v = 0, gpu_v = 0;
    std::vector<uint8_t> cpu;
    for (uint32_t k = 0; k < n; k++) {
        const UpRegion& r = rg[k];
        // ASTC blocks are 16 bytes whatever their footprint. For 6x6 blocks a 100x50 slice has
        // 17x9 blocks, so 2448 bytes.
        uint64_t slice_in = (r.w + (uint64_t)bw - 1) / bw * 16 * ((r.h + (uint64_t)bh - 1) / bh);
        uint64_t slice_out = (uint64_t)r.w * r.h * 4;
        cpu.resize(slice_out);
        for (uint32_t z = 0; z < r.d; z++) {
            // The blocks were copied from staging starting at the first region, so the offset is
            // taken from rg[0]. The GPU's texels in back_map follow each other without gaps, which
            // is why out simply adds up the slice sizes.
            astc_decode_ldr(au->blocks.data() + (r.off - rg[0].off) + z * slice_in, r.w, r.h, bw, bh,
                            e->f.astc_srgb, cpu.data());
            const uint8_t* gpu = au->back_map + out;
            for (uint64_t t = 0; t < slice_out / 4; t++) {
                uint32_t a, b;
                memcpy(&a, cpu.data() + 4 * t, 4);
                memcpy(&b, gpu + 4 * t, 4);
                // The increment runs for each texel that differs, but the body is entered for the
                // first one alone, so the log names the first difference and the total.
                if (a != b && !differ++) {
                    first_r = (int)k;
                    first_t = (uint64_t)z * (slice_out / 4) + t;
                    cpu_v = a, gpu_v = b;
                }
            }
            texels += slice_out / 4;
            out += slice_out;
        }
    }
    uint64_t nt = chk_textures.fetch_add(1) + 1;
    chk_texels.fetch_add(texels);
    if (differ) {
        chk_differ.fetch_add(1);
        log_limited(&lim_chk, "ASTC check: texture %#llx fmt %#x %ux%u: %llu texels differ, first region %d texel %llu "
                    "cpu %08x gpu %08x",
                    (unsigned long long)e->key.addr, (unsigned)e->t.d.format, e->t.d.width, e->t.d.height,
                    (unsigned long long)differ, first_r, (unsigned long long)first_t, cpu_v, gpu_v);
    }
    if (nt == 1 || nt % 64 == 0 || differ)
        rt_log("vk: ASTC check: %llu textures, %llu texels compared, %llu textures differ",
               (unsigned long long)nt, (unsigned long long)chk_texels.load(), (unsigned long long)chk_differ.load());
}

void up_log(const Tex* e, int again)
{
    const VkTexKnobs& k = vk_tex_knobs();
    if (k.tex_up_log <= 0 || gfx_counters.frames.load(std::memory_order_relaxed) < (uint64_t)k.tex_up_log_at)
        return;
    // Uploads before the configured frame have already returned, so they do not use up the budget.
    if (up_log_used.fetch_add(1) >= k.tex_up_log)
        return;
    rt_log("vk: upload at frame %llu: %#llx %ux%ux%u fmt %#x levels %u, %.1f KiB%s, game %lld submits ahead",
           (unsigned long long)gfx_counters.frames.load(), (unsigned long long)e->key.addr, e->t.d.width,
           e->t.d.height, e->t.d.depth, (unsigned)e->t.d.format, e->t.d.levels, e->t.L.size / 1024.0,
           again ? " (again)" : "", (long long)(vk_tex_hooks().front.submit_count() - vk_replay_submit));
}

// What make_fresh and make_fresh_snap do once the change answer ch of an
// uploaded record is known.
void fresh_after(Tex* e, int ch)
{
    if (ch > 0) {
        upload(e);
        return;
    }
    if (ch == 0)
        return;
    if (!e->t.L.size || !hash_untracked()) {
        upload(e);
        return;
    }
    uint32_t ep = tex_submit_epoch();
    if (e->shash_epoch == ep)
        return;
    // Set before the hash, so further checks in the same epoch return at once. A write within the
    // epoch after this point is found in the next one.
    e->shash_epoch = ep;
    if (!storage_in_pool(e)) {
        upload(e);   // refused and logged there
        return;
    }
    uint64_t h = storage_hash(e);
    if (h == e->shash)
        return;
    e->shash = h;
    upload(e);
}

// The hash is taken before the upload reads the storage. A write that lands in between makes the
// next hash differ and causes another upload; hashing afterwards would take the new bytes as
// already uploaded.
void fresh_first(Tex* e)
{
    if (e->t.L.size && hash_untracked() && storage_in_pool(e)) {
        e->shash_epoch = tex_submit_epoch();
        e->shash = storage_hash(e);
    }
    upload(e);
}

// A texture-store read of an earlier upload failed (its image holds zeros):
// the texture goes up again, now through the GPU encoder. 1 when it did.
int store_read_failed(Tex* e)
{
    // A ticket of 0 means no store read is outstanding. When this returns 1 the caller skips
    // fresh_after, since the upload has just read the current storage.
    if (!e->texpre_ticket || !vk_texpre_failed(e->texpre_ticket))
        return 0;
    e->texpre_ticket = 0;
    upload(e);
    return 1;
}

// Small storage sharing its pages: at most 32768 bytes over at most two pages,
// no whole page of its own.
int small_shared(const Tex* e)
{
    uint64_t a = e->key.addr, n = e->t.L.size, ps = plat_page_size();
    if (!n || n > 32768 || a + n < a)
        return 0;
    uint64_t first = a / ps, last = (a + n - 1) / ps;
    if (last - first > 1)
        return 0;
    // The first page boundary at or after the start, plus one page, lies beyond the end: no whole
    // page fits.
    return align_up(a, ps) + ps > a + n;
}

}  // namespace

// ---- pure rules ----

int up_in_pool(uint64_t mem, uint64_t size, uint64_t pool, uint64_t pool_size)
{
    // Compares by subtraction, so mem + size is never formed and cannot wrap. For a pool of 0x1000
    // bytes and storage 0x800 into it, a size of 0x800 fits and 0x801 does not. A pool whose own
    // end wraps is refused.
    if (mem < pool || pool + pool_size < pool)
        return 0;
    uint64_t off = mem - pool;
    return off <= pool_size && size <= pool_size - off;
}

// Lays out the staging of an upload: levels outside, layers inside, so the region of level il and
// layer a is out[il * layers + a], and out must hold levels * layers entries. Returns 0 for an
// unknown format, a size that overflows, or expansion of a block size not divisible by three;
// total is then not set.
int up_regions(const nvn_texdesc* d, uint32_t levels, uint32_t layers, uint32_t drop, int way, int one_d,
               UpRegion* out, uint64_t* total)
{
    int bw = 1, bh = 1;
    uint64_t bpb = (uint64_t)nvn_fmt_bpb(d->format, &bw, &bh);
    if (!bpb || (way == UP_EXPAND && bpb % 3))
        return 0;
    // Copies start at multiples of 16 bytes and of the texel block.
    uint64_t al = 16;
    // Ends at the least common multiple of 16 and the block size. For 12-byte texels 16 and 32
    // fail and 48 is taken; for 1, 2, 4, 8 or 16 bytes it stays at 16.
    while (way == UP_PLAIN && al % bpb)
        al += 16;
    uint64_t t = 0;
    uint32_t n = 0;
    for (uint32_t il = 0; il < levels; il++) {
        // il is the level in the image and l the one in the storage. With drop 1, image level 0 of
        // a 256 wide texture is storage level 1, 128 wide.
        uint32_t l = il + drop;
        uint32_t w = l < 32 ? d->width >> l : 0, h = l < 32 ? d->height >> l : 0;
        uint32_t dep = d->depth ? d->depth : 1, z = l < 32 ? dep >> l : 0;
        w = w ? w : 1;
        h = one_d ? 1 : (h ? h : 1);
        // Depth shrinks with the level for target 2 only; for the others a region has one slice.
        z = d->target == 2 ? (z ? z : 1) : 1;
        uint64_t bx = (w + (uint64_t)bw - 1) / bw, by = (h + (uint64_t)bh - 1) / bh;
        // pitch and rows describe the deswizzled block rows, whatever the way. bytes is what the
        // region takes in staging after conversion: a 5x3 level of 4-byte texels has a pitch of 20
        // and 60 bytes, so the next region starts at 64.
        uint64_t pitch = bx * bpb, bytes = 0, texels = 0, rows = 0;
        if (__builtin_mul_overflow((uint64_t)w * h, (uint64_t)z, &texels) ||
            __builtin_mul_overflow(by, (uint64_t)z, &rows))
            return 0;
        int wraps;
        if (way == UP_PLAIN || way == UP_GPU_ASTC)
            wraps = __builtin_mul_overflow(pitch, rows, &bytes);
        else if (way == UP_EXPAND)
            wraps = __builtin_mul_overflow(texels, bpb / 3 * 4, &bytes);
        else
            wraps = __builtin_mul_overflow(texels, (uint64_t)4, &bytes);
        if (wraps || (uint64_t)layers * levels > UINT32_MAX)
            return 0;
        for (uint32_t a = 0; a < layers; a++, n++) {
            uint64_t off = align_up(t, al);
            if (off < t || off + bytes < off)
                return 0;
            out[n] = UpRegion{off, bytes, pitch, by, w, h, z, l, a, il};
            t = off + bytes;
        }
    }
    *total = t;
    return 1;
}

// Returns the end of the batch that starts at i. It is at least i + 1, so the loops over batches
// always move on. With regions of 3 MiB and a limit of 8 MiB a batch takes two, as the third would
// bring it to 9 MiB.
uint32_t up_batch_end(const UpRegion* r, uint32_t n, uint32_t i, uint64_t limit)
{
    uint32_t j = i + 1;
    while (j < n && r[j].off + r[j].bytes - r[i].off <= limit)
        j++;
    return j;
}

// Widens n texels from 3 * cb to 4 * cb bytes, so dst needs a third more room than src and the two
// must not overlap. For format 29 a texel of 6 bytes is copied and followed by the bytes 00 3C,
// giving 8.
void expand_rgb(int nvn_format, const uint8_t* src, uint8_t* dst, uint64_t n)
{
    uint32_t cb, v;
    fill_of(nvn_format, &cb, &v);
    if (!cb)
        return;
    uint8_t fill[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    for (uint64_t i = 0; i < n; i++) {
        memcpy(dst + i * 4 * cb, src + i * 3 * cb, 3 * cb);
        memcpy(dst + i * 4 * cb + 3 * cb, fill, cb);
    }
}

// The reverse of expand_rgb: keeps the first three components and drops the fourth, whatever it
// holds.
void shrink_rgb(int nvn_format, const uint8_t* src, uint8_t* dst, uint64_t n)
{
    uint32_t cb, v;
    fill_of(nvn_format, &cb, &v);
    if (!cb)
        return;
    for (uint64_t i = 0; i < n; i++)
        memcpy(dst + i * 3 * cb, src + i * 4 * cb, 3 * cb);
}

void tex_upload_counters(TexUploadCounters* o)
{
    o->ru_n = ru_n.load();
    o->ru_bytes = ru_bytes.load();
    o->ru_ns = ru_ns.load();
    o->ru_wt_n = ru_wt_n.load();
    o->ru_wt_bytes = ru_wt_bytes.load();
    o->ru_wt_ns = ru_wt_ns.load();
    o->n_checks = n_checks.load();
    o->refused = n_refused.load();
    o->batches = n_batches.load();
}

// ---- settings and change detection ----

int tracing(uint64_t addr)
{
    uint64_t trace_addr = vk_tex_knobs().trace_addr;   // 0 off, all ones every texture, else one address
    if (!trace_addr)
        return 0;
    if (trace_addr != ~0ull && trace_addr != addr)
        return 0;
    // The budget is one count for all traced addresses and does not start again.
    return traced.fetch_add(1, std::memory_order_relaxed) < (trace_addr == ~0ull ? 20000 : 64);
}

// Decides once, on the first call, whether storage without a write watch is hashed. A probe of the
// first 4096 bytes of the guest heap tells whether there is a watch; no heap counts as none. A
// setting of 0 or more wins over the probe.
int hash_untracked(void)
{
    int m = hash_mode.load(std::memory_order_acquire);
    if (m >= 0)
        return m;
    const RtGuestLayout* g = mem_layout();
    uint64_t page = 0;
    uint64_t r = g && g->heap.size ? plat_mem_written(g->heap.base, 4096, &page, 1, 0) : ~0ull;
    int no_watch = r == ~0ull;
    int set = vk_tex_knobs().tex_hash_untracked;
    int on = set >= 0 ? set : no_watch;
    int expect = -1;
    // Several threads can get here together. One exchange succeeds and that thread alone logs; the
    // others drop their result and return the stored one.
    if (hash_mode.compare_exchange_strong(expect, on) && no_watch)
        rt_log("vk: no write watch (on Linux, userfaultfd refused: in a container, allow it in its seccomp profile): "
               "texture storage %s, much slower than with it (QELT_TEX_HASH_UNTRACKED)",
               on ? "is hashed once per submission instead" : "is uploaded again at every check");
    return hash_mode.load();
}

int storage_rewritten(const Tex* e, uint64_t since, uint64_t* now)
{
    uint64_t a = e->key.addr, n = e->t.L.size, ps = plat_page_size();
    // Rounds inwards to whole pages, because the pages at the ends may be shared with other
    // storage. With 4096-byte pages, 0x3000 bytes at 0x1800 are judged by 0x2000 to 0x4000.
    // Storage without a whole page of its own is judged by its full range.
    uint64_t lo = align_up(a, ps), hi = (a + n) / ps * ps;
    if (hi > lo)
        return vk_mem_changed(lo, hi - lo, since, now);
    return vk_mem_changed(a, n, since, now);
}

// Keeps a copy of small shared storage for gpu_base_kept to compare with later. Other storage gets
// no copy.
void gpu_base_note(Tex* e)
{
    if (!small_shared(e) || !storage_in_pool(e))
        return;
    if (!e->gpu_base) {
        uint64_t ps = plat_page_size();
        // Enough for what small_shared lets through: at most 32768 bytes, and with no whole page
        // inside always less than two pages. The buffer can therefore be used again if the size of
        // the entry's storage changes within those limits.
        e->gpu_base = (uint8_t*)malloc(ps < 16384 ? 2 * ps : 32768);
        if (!e->gpu_base)
            rt_fatal("vk: out of memory for a texture's storage copy");
    }
    mem_copy_out(e->gpu_base, e->key.addr, e->t.L.size);
}

// 1 when the bytes still equal the copy, 0 when they differ, and -1 when there is nothing to
// compare, so callers must test for 1 and not for non-zero.
int gpu_base_kept(const Tex* e)
{
    if (!e->gpu_base || !small_shared(e) || !storage_in_pool(e))
        return -1;
    return memcmp(e->gpu_base, e->t.mem, e->t.L.size) == 0;
}

int rewritten_since_gpu(Tex* e)
{
    uint64_t now = 0;
    // Only a definite answer of changed counts. Without a write watch this reports 0 and the GPU's
    // content stays in force.
    if (storage_rewritten(e, e->gpu_gen, &now) != 1)
        return 0;
    if (vk_tex_knobs().tex_wb_bytes && gpu_base_kept(e) == 1) {
        log_limited(&lim_wb, "texture %#llx %ux%u format %#x (%llu bytes, its page shared): a neighbour was written, "
                    "its own bytes were not, so the GPU render goes back (QELT_TEX_WB_BYTES)",
                    (unsigned long long)e->key.addr, e->t.d.width, e->t.d.height, (unsigned)e->t.d.format,
                    (unsigned long long)e->t.L.size);
        return 0;
    }
    return 1;
}

// ---- upload ----

void upload(Tex* e)
{
    uint64_t t0 = plat_now_ns(), p0 = perf_begin();
    int timing = tex_timing_now();
    // Any ticket belongs to an earlier fill, which this upload replaces; store_upload sets a new
    // one if it reads asynchronously.
    e->texpre_ticket = 0;
    if (tracing(e->key.addr)) {
        rt_log("vk: trace %#llx: upload %u of entry %p (%ux%u target %d), submit epoch %u",
               (unsigned long long)e->key.addr, e->n_up + 1, (void*)e, e->t.d.width, e->t.d.height, e->t.d.target,
               tex_submit_epoch());
    }
    // The returns from here on leave uploaded as it is. A texture that was never uploaded is
    // therefore tried again as a first upload at the next check.
    if (!nvn_fmt_bpb(e->t.d.format, nullptr, nullptr) || !e->t.mem || !e->t.L.size || !e->pub.image)
        return;
    if (!storage_checked(e))
        return;
    if ((e->pub.aspect & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) ==
        (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) {
        log_limited(&lim_aspect, "texture %#llx fmt %#x: depth and stencil in one storage are not uploaded",
                    (unsigned long long)e->key.addr, (unsigned)e->t.d.format);
        return;
    }
    if (e->pub.samples > 1) {
        log_limited(&lim_aspect, "texture %#llx fmt %#x: a multisampled image is not uploaded",
                    (unsigned long long)e->key.addr, (unsigned)e->t.d.format);
        return;
    }
    if (!e->uploaded && !e->pub.gpu_owned)
        vk_tex_dup_note(e);

    int linear = nvn_tex_is_linear(&e->t.d);
    // Linear storage has a single level and layer to upload, whatever the image was created with.
    uint32_t levels = linear ? 1 : e->pub.levels, layers = linear ? 1 : e->pub.layers;
    int way = e->f.astc_bw ? (vk_astc_gpu() ? UP_GPU_ASTC : UP_CPU_ASTC) : e->f.expand_rgb ? UP_EXPAND : UP_PLAIN;
    AstcUp au{};
    au.recorded = 1;
    // The limit is measured on the first level over all layers: 2048x2048 with one layer is
    // exactly 16 MiB and is still checked.
    au.check = way == UP_GPU_ASTC && vk_astc_mode() == 3 &&
               (uint64_t)e->pub.width * e->pub.height * e->pub.layers * 4 <= kCheckMax;
    std::vector<UpRegion> rg((size_t)levels * layers);
    uint64_t total = 0;
    if (rg.empty() || !up_regions(&e->t.d, levels, layers, e->pub.drop, way, e->pub.type == VK_IMAGE_TYPE_1D,
                                  rg.data(), &total)) {
        log_limited(&lim_size, "texture %#llx fmt %#x %ux%ux%u: its staging size does not fit: not uploaded",
                    (unsigned long long)e->key.addr, (unsigned)e->t.d.format, e->t.d.width, e->t.d.height,
                    e->t.d.depth);
        return;
    }
    const uint32_t n = (uint32_t)rg.size();

    uint64_t tf = timing ? plat_now_ns() : 0;
    vk_upload_flush_over(kFlushBefore);
    // The texture store first: a stored BC result goes into the image as it
    // is; otherwise the GPU encode below records the source and is written back.
    StoreUp su{};
    int stored = 0;
    if (store_applies(e, way, linear)) {
        store_layout(e, rg.data(), n, &su);
        stored = store_upload(e, &su);
        if (!stored) {
            // Done for BC7 alone, before the regions are deswizzled, while the write-back below is
            // opened for both BC modes.
            if (su.bc == 1)
                vk_texpre_record(su.h, &e->t.d, su.tr.data(), n, e->t.mem, e->t.L.size);
            au.wb = vk_texpre_wb_begin(su.h, su.bc, su.total);
        }
    }
    if (au.check) {
        uint64_t texels = 0;
        for (uint32_t k = 0; k < n; k++)
            texels += (uint64_t)rg[k].w * rg[k].h * rg[k].d;
        au.back_map = (uint8_t*)vk_staging(texels * 4, &au.back, &au.back_alloc);
    }
    for (uint32_t i = 0; i < n && !stored;) {
        // Check mode needs one batch for everything: upload_batch replaces the copied blocks each
        // time and hands over the read-back buffer without an offset, so a second batch would
        // overwrite the first.
        uint32_t j = au.check ? n : up_batch_end(rg.data(), n, i, kBatchMax);
        if (i) {
            if (timing)
                tf = plat_now_ns();
            vk_upload_flush_over(kFlushBetween);
        }
        if (timing)
            tex_tt_add(7, (int64_t)(plat_now_ns() - tf));
        upload_batch(e, rg.data(), i, j, way, timing, &au);
        i = j;
    }
    vk_texpre_wb_end(au.wb);

    if (au.check) {
        if (au.recorded) {
            // Submits and waits, since the comparison reads what the GPU wrote.
            vk_upload_flush(1);
            astc_check(e, rg.data(), n, &au);
        }
        // Not freed at once: when recording failed nothing has waited for the batch, and the GPU
        // may still have work that names the buffer.
        vk_defer_buffer(au.back, au.back_alloc);
    }

    uint64_t ns = plat_now_ns() - t0, size = e->t.L.size;
    if (e->uploaded) {
        tex_n_reuploads.fetch_add(1, std::memory_order_relaxed);
        perf_count(PERF_TEX_REUPLOAD);
        ru_n.fetch_add(1, std::memory_order_relaxed);
        ru_bytes.fetch_add(size, std::memory_order_relaxed);
        ru_ns.fetch_add(ns, std::memory_order_relaxed);
        if (e->wt_n) {
            ru_wt_n.fetch_add(1, std::memory_order_relaxed);
            ru_wt_bytes.fetch_add(size, std::memory_order_relaxed);
            ru_wt_ns.fetch_add(ns, std::memory_order_relaxed);
            if (rt_trace & RT_TRACE_PERF)
                rt_log("perf: frame %llu: re-upload after %u WriteTexels: texture %#llx fmt %#x %ux%u, %.1f KiB, "
                       "%.3f ms",
                       (unsigned long long)gfx_counters.frames.load(), e->wt_n, (unsigned long long)e->key.addr,
                       (unsigned)e->t.d.format, e->t.d.width, e->t.d.height, size / 1024.0, ns / 1e6);
        }
    } else {
        tex_n_first_uploads.fetch_add(1, std::memory_order_relaxed);
        perf_count(PERF_TEX_UPLOAD);
    }
    // Must come before uploaded is set, as the old value tells a first upload from a repeat.
    up_log(e, e->uploaded);
    e->wt_n = 0;
    e->uploaded = 1;
    e->n_up++;
    deswizzle_log(n_passes.fetch_add(1, std::memory_order_relaxed) + 1);
    perf_end(PERF_TEXTURE, p0);
    if (timing)
        tex_tt_add(3, (int64_t)ns);
}

void upload_first(Tex* e) { upload(e); }

void upload_again(Tex* e)
{
    if (e->pub.mirrored && !e->pub.gpu_owned)
        upload(e);
}

// Brings a mirrored texture up to date with its storage before use. Textures owned by the GPU are
// left alone, as an upload would overwrite what was rendered.
void make_fresh(Tex* e)
{
    if (!e->pub.mirrored || e->pub.gpu_owned)
        return;
    uint64_t now = 0;
    if (!e->uploaded) {
        tex_pf_init_first(e);
        // The generation is taken before the storage is read. A write during the upload then
        // counts as newer than wgen and is found by the next check.
        vk_mem_changed(e->key.addr, e->t.L.size, 0, &now);
        e->wgen = now;
        fresh_first(e);
        return;
    }
    int ch = vk_mem_changed(e->key.addr, e->t.L.size, e->wgen, &now);
    // Stored even when nothing changed, so the next question covers just the time since this one.
    e->wgen = now;
    e->last_ch = ch;
    if (store_read_failed(e))
        return;
    fresh_after(e, ch);
}

namespace {

// The same steps as make_fresh, with the write watch asked through a snapshot for the current
// submission epoch. For a first upload the question is asked from generation 0 and only the new
// generation is used.
void fresh_snap(Tex* e)
{
    uint64_t now = 0;
    int ch = vk_mem_changed_snap(e->key.addr, e->t.L.size, e->uploaded ? e->wgen : 0, tex_submit_epoch(), &now);
    e->wgen = now;
    if (!e->uploaded) {
        tex_pf_init_first(e);
        fresh_first(e);
        return;
    }
    e->last_ch = ch;
    if (store_read_failed(e))
        return;
    fresh_after(e, ch);
}

}  // namespace

void make_fresh_snap(Tex* e)
{
    if (!e->pub.mirrored || e->pub.gpu_owned)
        return;
    n_checks.fetch_add(1, std::memory_order_relaxed);
    // The replay's submission data counts the time of these checks, uploads
    // included, on every thread.
    if (vk_tex_hooks().exec.sd_on->load(std::memory_order_relaxed) < 1) {
        fresh_snap(e);
        return;
    }
    uint64_t t0 = plat_now_ns();
    fresh_snap(e);
    vk_tex_hooks().exec.sd_fresh_ns->fetch_add(plat_now_ns() - t0, std::memory_order_relaxed);
}

// ---- the button sheet's refresh ----

int vk_glyphs_due(void)
{
    if (!g_glyph_known.load(std::memory_order_acquire))
        return 0;
    uint64_t now = plat_now_ns(), last = g_glyph_polled.load(std::memory_order_relaxed);
    // The exchange lets one thread through per interval; a thread that loses it returns 0 and
    // leaves the poll to the winner.
    if (now - last < kGlyphPoll || !g_glyph_polled.compare_exchange_strong(last, now))
        return 0;
    return glyphs_generation() != g_glyph_gen.load(std::memory_order_relaxed);
}

// Uploads the entries at the sheet's address again, under the exclusive texture lock because it
// walks the list of entries.
void vk_glyphs_redo(void)
{
    tex_lock_excl();
    // Stored before the uploads, so vk_glyphs_due turns quiet even if no entry is left to upload.
    // An upload that redraws the sheet then stores the generation it really drew, and if that is
    // already out of date the next poll asks again.
    g_glyph_gen.store(glyphs_generation(), std::memory_order_relaxed);
    for (Tex* e = entries_at(g_glyph_addr.load(std::memory_order_relaxed)); e; e = e->next_at)
        if (e->uploaded && !e->released && e->pub.mirrored && !e->pub.gpu_owned)
            upload(e);
    tex_unlock_excl();
}

// ---- ASTC region copies ----

int vk_texture_astc_copy(const tex_t* src, uint32_t level, uint32_t layer, uint32_t layers, int32_t x, int32_t y,
                         uint32_t w, uint32_t h, const VkTexImage* dst, VkImageAspectFlags aspect, uint32_t dlevel,
                         uint32_t dlayer, int32_t dx, int32_t dy, int bc7)
{
    TexVkFormat f;
    if (!src || !dst || !tex_vk_format(src->d.format, &f) || !f.astc_bw || !src->mem || !src->L.size)
        return 0;
    const int bw = f.astc_bw, bh = f.astc_bh;
    // The source must start on an ASTC block and the target on a 4x4 block, since whole blocks are
    // handed over. For 6x6 blocks x may be 0, 6 or 12, and dx 0, 4 or 8. Width and height need not
    // be multiples; they are rounded up to blocks below.
    if (x < 0 || y < 0 || x % bw || y % bh || dx < 0 || dy < 0 || dx % 4 || dy % 4 || !w || !h || !layers)
        return 0;
    const uint64_t across = (w + (uint64_t)bw - 1) / bw, down = (h + (uint64_t)bh - 1) / bh;
    const uint64_t slice = across * down * 16;
    std::vector<VkAstcRegion> rg;
    try {
        // The count comes from the caller, so a list that cannot be allocated is answered with 0
        // instead of an exception leaving the function.
        rg.resize(layers);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    uint32_t lw = dst->width >> dlevel ? dst->width >> dlevel : 1;
    uint32_t lh = dst->height >> dlevel ? dst->height >> dlevel : 1;
    vk_upload_flush_over(kFlushBefore);
    VkBuffer buf = VK_NULL_HANDLE;
    void* map = nullptr;
    VkCommandBuffer cb = vk_upload_begin_staging(slice * layers, &buf, &map);
    uint8_t* stg = (uint8_t*)map;
    int ok = 1;
    for (uint32_t i = 0; i < layers && ok; i++) {
        // Copies one layer's blocks out of the storage. Horizontal offsets are in bytes and
        // vertical ones in block rows: at x 12 and y 6 with 6x6 blocks it starts 32 bytes into row
        // 1.
        ok = nvn_texels_box(&src->d, level, layer + i, (uint64_t)(x / bw) * 16, (uint32_t)(y / bh), 0, across * 16,
                            (uint32_t)down, src->mem, stg + i * slice, across * 16, 1) >= 0;
        VkAstcRegion& r = rg[i];
        r = VkAstcRegion{};
        r.src = i * slice;
        r.w = w, r.h = h, r.slices = 1;
        r.level = dlevel, r.layer = dlayer + i;
        r.offset = {dx, dy, 0};
        // The size of the whole target level, at least 1 each way, since the region may cover just
        // a part of it.
        r.lw = lw, r.lh = lh;
    }
    int probe_level = vk_tex_knobs().astc_probe_level;
    VkBuffer pb = VK_NULL_HANDLE;
    VmaAllocation pa = VK_NULL_HANDLE;
    uint8_t* pmap = nullptr;
    // The count comes last, so a copy that does not qualify does not use up one of the seven
    // probes.
    int probe = ok && (uint64_t)w * h <= 64 && layers == 1 && (int)dlevel == probe_level &&
                astc_probes.fetch_add(1) < 7;
    if (probe)
        pmap = (uint8_t*)vk_staging((uint64_t)w * h * 4, &pb, &pa);
    if (ok) {
        const VkAccessFlags2 mem_rw = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, mem_rw, VK_PIPELINE_STAGE_2_COPY_BIT,
                              VK_ACCESS_2_TRANSFER_WRITE_BIT);
        ok = vk_astc_record(cb, buf, slice * layers, rg.data(), layers, bw, bh, f.astc_srgb, dst->image, aspect, bc7,
                            pb);
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, mem_rw);
    }
    char hex[33] = "";
    // Reads the first block while the batch is still open and its staging memory belongs to it.
    for (int i = 0; probe && i < 16 && (uint64_t)i < slice; i++)
        snprintf(hex + 2 * i, 3, "%02x", stg[i]);
    // Ends the batch even when a layer could not be read; nothing was recorded then and the image
    // keeps its content.
    vk_upload_end();
    if (probe) {
        // The probe waits for the GPU, because the mean is taken from the texels it wrote.
        // Ordinary copies do not wait.
        vk_upload_flush(1);
        vmaInvalidateAllocation(vk_ctx()->vma, pa, 0, VK_WHOLE_SIZE);
        uint64_t sum[4] = {0, 0, 0, 0};
        for (uint64_t t = 0; t < (uint64_t)w * h; t++)
            for (int c = 0; c < 4; c++)
                sum[c] += pmap[4 * t + c];
        uint64_t nt = (uint64_t)w * h;
        rt_log("vk: ASTC probe: level %u -> %u layer %u %ux%u: block %s, mean RGBA %u %u %u %u", level, dlevel, dlayer,
               w, h, hex, (unsigned)(sum[0] / nt), (unsigned)(sum[1] / nt), (unsigned)(sum[2] / nt),
               (unsigned)(sum[3] / nt));
        vk_defer_buffer(pb, pa);
    }
    if (astc_copies_logged.fetch_add(1) < 8)
        rt_log("vk: ASTC %ux%u (fmt %#x) level %u layer %u x%u -> BC7 level %u layer %u at %d,%d: %s", w, h,
               (unsigned)src->d.format, level, layer, layers, dlevel, dlayer, dx, dy, ok ? "decoded" : "failed");
    return ok;
}
