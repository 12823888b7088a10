// Render-target checks: copies of pass targets and written storage images on
// checked frames, examined for NaN, infinite and constant texels by three
// worker threads once the GPU has finished with them.
//
// The copies are buffers of the frame dump's allocator, and the formats and
// texel decoding are the dump's; a frame is numbered as the dump numbers it
// (the frame being recorded: presents so far plus one).
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/diag/vk_diag_knobs.h"
#include "gfx/vk/diag/vk_dump_int.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"

namespace {

using Fmt = VkDumpFmt;
const Fmt* fmt_of(VkFormat f) { return vk_dump_fmt_of(f); }
int mode_of(const Fmt* f) { return vk_dump_mode_of(f); }
void decode(const Fmt* f, const uint8_t* p, float o[4]) { vk_dump_decode(f, p, o); }

// ---- state -----------------------------------------------------------------------------
struct Job {
    Job* next;
    VkBuffer buf;
    VmaAllocation alloc;
    void* map;
    uint64_t bytes;
    uint64_t frame;
    uint64_t prog;
    const Fmt* f;
    uint32_t w, h;
    // Room for seven characters and the terminator; the longest tag made here is "img31".
    char tag[8];
};

constexpr uint64_t INFLIGHT_MAX = 512ull << 20;
// NSEEN must stay a power of two, because seen_add() masks with NSEEN - 1, and SEEN_MAX must stay
// below it so that a probe meets an empty slot.
constexpr int NSEEN = 4096, SEEN_MAX = 2048, WORKERS = 3;

std::atomic<int> g_rtstats_on;
std::atomic<uint32_t> every{60};

// Guards the queue, pending, stopping, nworkers and the seen table; examine() also holds it while
// it logs.
PlatMutex q_lock;
PlatCond q_cv, idle_cv;
Job *q_head, *q_tail;
// Counts a copy from its recording until a worker has examined and freed it, so those still
// waiting for the GPU are included.
long pending;
int stopping;
PlatThread* workers[WORKERS];
int nworkers;

std::atomic<uint64_t> rs_inflight, made, skipped;
// Findings by rule: 0 NaN, 1 infinity, 2 constant. Repeats that are not logged count as well.
std::atomic<uint64_t> hits[3];

// Open-addressed table of report keys in which 0 marks an empty slot.
uint64_t seen[NSEEN];
int nseen;
int seen_full;

uint64_t frame_now(void) { return dump_now(); }

int frame_checked(void)
{
    // A period of 0 checks no frame and keeps the modulo from dividing by zero; with 60, frames
    // 60, 120 and 180 are checked.
    uint32_t n = every.load(std::memory_order_relaxed);
    return n && frame_now() % n == 0;
}

// 1 when the key was stored now (a new report), 0 when known or refused.
int seen_add(uint64_t key)
{
    uint32_t at = (uint32_t)(key & (NSEEN - 1));
    // Linear probing stops at the key or at an empty slot. At most 2048 of the 4096 slots are
    // filled, so the loop ends; a probe that starts at 4095 goes on at 0.
    while (seen[at]) {
        if (seen[at] == key)
            return 0;
        at = (at + 1) & (NSEEN - 1);
    }
    if (nseen >= SEEN_MAX) {
        if (!seen_full) {
            seen_full = 1;
            rt_log("rtstats: %d distinct reports, later ones are not logged", SEEN_MAX);
        }
        return 0;
    }
    seen[at] = key;
    nseen++;
    return 1;
}

// The frame number is left out of the key, so a finding that repeats on later frames with the same
// program, tag, format and size is logged once.
uint64_t report_key(int rule, VkFormat f, uint32_t w, uint32_t h, uint64_t prog, const char* tag)
{
    constexpr uint64_t P = 0x100000001b3ull;
    uint64_t k = ((uint64_t)rule ^ 0x14650fb0739d0383ull) * P;
    k = (k ^ (uint64_t)(uint32_t)f) * P;
    // The width takes the upper half, so 64x32 and 32x64 mix in different words.
    k = (k ^ ((uint64_t)w << 32 | h)) * P;
    k = (k ^ prog) * P;
    for (const char* c = tag; *c; c++)
        k = (k ^ (uint8_t)*c) * P;
    // 0 would read as an empty slot in seen, so it is replaced.
    return k ? k : 1;
}

// Whether any component of 16- or 32-bit float texels has an exponent of all
// ones (a NaN or an infinity): one read of the raw words, which the compiler
// vectorises, so that a clean copy costs about a memory pass.
int any_special(const Fmt* f, const uint8_t* px, uint64_t n)
{
    // Components rather than texels: 10x10 texels of four 16-bit floats are 100 * 8 / 2 = 400
    // words.
    const uint64_t words = n * f->bytes / (f->bits / 8);
    // Blocks of a fixed count: loops of a known trip count are vectorised at
    // the build's optimisation level.
    constexpr int B = 64;
    uint64_t i = 0;
    if (f->bits == 16) {
        const uint16_t* p = (const uint16_t*)(const void*)px;
        // The flags of a block are gathered without a branch and tested once per 64 words. Of 400
        // words, 384 go through here and the last 16 through the loop below.
        for (; i + B <= words; i += B) {
            unsigned a = 0;
            for (int k = 0; k < B; k++)
                a |= (p[i + k] & 0x7c00u) == 0x7c00u;
            if (a)
                return 1;
        }
        for (; i < words; i++)
            if ((p[i] & 0x7c00u) == 0x7c00u)
                return 1;
    } else {
        // Reached for 32-bit components; examine() calls this for 16 and 32 bits alone.
        const uint32_t* p = (const uint32_t*)(const void*)px;
        for (; i + B <= words; i += B) {
            unsigned a = 0;
            for (int k = 0; k < B; k++)
                a |= (p[i + k] & 0x7f800000u) == 0x7f800000u;
            if (a)
                return 1;
        }
        for (; i < words; i++)
            if ((p[i] & 0x7f800000u) == 0x7f800000u)
                return 1;
    }
    return 0;
}

// Needs w and h above 0 and rows packed without gaps. The texels are read without the lock, which
// is taken for the counters' reports at the end, so workers can examine different copies at once.
void examine(const Fmt* f, uint32_t w, uint32_t h, const uint8_t* px, uint64_t frame, uint64_t prog,
             const char* tag)
{
    uint64_t n = (uint64_t)w * h;
    size_t bpt = f->bytes;
    // Comparing the texels with themselves shifted by one tells whether each equals its successor,
    // hence whether all are the same. The test is on bytes, so 0.0 and -0.0 differ; a single texel
    // counts as equal.
    int all_equal = n < 2 || memcmp(px, px + bpt, (size_t)(n - 1) * bpt) == 0;
    float first[4];
    decode(f, px, first);

    uint64_t nan_n = 0, inf_n = 0;
    // Bounding box of the NaN texels. Rows are visited in rising order, so the first hit fixes ny0
    // and the latest one ny1, while x needs a minimum and a maximum.
    uint32_t nx0 = UINT32_MAX, nx1 = 0, ny0 = 0, ny1 = 0;
    // Plain float formats whose raw words hold no NaN or infinity need no decode.
    const int raw = f->kind == 4 && (f->bits == 16 || f->bits == 32) && f->bytes == f->nc * f->bits / 8;
    if ((mode_of(f) == 3 || f->kind == 12) && (!raw || any_special(f, px, n))) {
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                float v[4];
                decode(f, px + ((size_t)y * w + x) * bpt, v);
                int is_nan = 0, is_inf = 0;
                // A texel counts once per rule however many components are affected, and one that
                // holds both a NaN and an infinity counts under both.
                for (int c = 0; c < 4; c++) {
                    is_nan |= isnan(v[c]);
                    is_inf |= isinf(v[c]);
                }
                if (is_nan) {
                    if (!nan_n)
                        ny0 = y;
                    ny1 = y;
                    nx0 = x < nx0 ? x : nx0;
                    nx1 = x > nx1 ? x : nx1;
                    nan_n++;
                }
                inf_n += is_inf;
            }
    }

    char desc[160];
    snprintf(desc, sizeof desc, "frame %llu prog %llu %s %s %ux%u", (unsigned long long)frame,
             (unsigned long long)prog, tag, f->name, w, h);
    // The constant rule needs at least 16x16 texels and no NaN. A target filled with infinity
    // fires rules 1 and 2 together.
    int fired[3] = {nan_n > 0, inf_n > 0, !nan_n && all_equal && w >= 16 && h >= 16};

    plat_mutex_lock(&q_lock);
    for (int rule = 0; rule < 3; rule++) {
        if (!fired[rule])
            continue;
        hits[rule].fetch_add(1, std::memory_order_relaxed);
        if (!seen_add(report_key(rule, f->vk, w, h, prog, tag)))
            continue;
        if (rule == 0)
            rt_log("rtstats: %s: nan in %llu of %llu texels, %u,%u-%u,%u", desc, (unsigned long long)nan_n,
                   (unsigned long long)n, nx0, ny0, nx1, ny1);
        else if (rule == 1)
            rt_log("rtstats: %s: inf in %llu of %llu texels", desc, (unsigned long long)inf_n,
                   (unsigned long long)n);
        else
            rt_log("rtstats: %s: constant %g %g %g %g", desc, (double)first[0], (double)first[1],
                   (double)first[2], (double)first[3]);
    }
    plat_mutex_unlock(&q_lock);
}

void job_free(Job* j)
{
    if (j->buf)
        vmaDestroyBuffer(dump_vma(), j->buf, j->alloc);
    // Returns the bytes that copy() charged to the budget; it has to read them before the job is
    // freed.
    rs_inflight.fetch_sub(j->bytes, std::memory_order_relaxed);
    free(j);
}

// Completion thread: the copy is in the buffer; hand it to a worker.
void job_ready(void* arg)
{
    Job* j = (Job*)arg;
    j->next = nullptr;
    plat_mutex_lock(&q_lock);
    if (q_tail)
        q_tail->next = j;
    else
        q_head = j;
    q_tail = j;
    plat_cond_signal(&q_cv);
    plat_mutex_unlock(&q_lock);
}

void worker(void*)
{
    for (;;) {
        plat_mutex_lock(&q_lock);
        // Stopping alone does not end a worker: it goes on taking jobs until the queue is empty,
        // so copies already queued are still examined.
        while (!q_head && !stopping)
            plat_cond_wait(&q_cv, &q_lock);
        Job* j = q_head;
        if (!j) {
            plat_mutex_unlock(&q_lock);
            return;
        }
        q_head = j->next;
        // With the tail left in place, the next job_ready() would link its job behind one that has
        // been freed and the head would stay null.
        if (!q_head)
            q_tail = nullptr;
        plat_mutex_unlock(&q_lock);

        // The memory may not be host-coherent, so the CPU's view is refreshed before the mapping
        // is read.
        vmaInvalidateAllocation(dump_vma(), j->alloc, 0, VK_WHOLE_SIZE);
        examine(j->f, j->w, j->h, (const uint8_t*)j->map, j->frame, j->prog, j->tag);
        job_free(j);

        plat_mutex_lock(&q_lock);
        // Counted down after the report and the release, so when vk_rtstats_flush() sees 0 the
        // results are logged and the buffers gone.
        if (--pending == 0)
            plat_cond_broadcast(&idle_cv);
        plat_mutex_unlock(&q_lock);
    }
}


// Records the copy of one level and layer of image into a new host buffer
// behind the work already recorded into at.cb; returns the commands recorded.
// An image the replay keeps in another layout than the general one (layout,
// with all its aspects in layout_asp) goes to the general layout for the copy
// and back after it.
int copy(const VkRtstatsAt& at, VkImage image, VkFormat vf, VkImageAspectFlags aspect, uint32_t level, uint32_t layer,
         uint32_t w, uint32_t h, const char* tag, VkImageLayout layout = VK_IMAGE_LAYOUT_GENERAL,
         VkImageAspectFlags layout_asp = 0)
{
    const Fmt* f = fmt_of(vf);
    if (!f || !w || !h || !at.cb)
        return 0;
    VkImageAspectFlags asp;
    // Depth wins when the image has stencil too, since a buffer copy takes one aspect per region;
    // stencil alone is refused.
    if (aspect & VK_IMAGE_ASPECT_DEPTH_BIT)
        asp = VK_IMAGE_ASPECT_DEPTH_BIT;
    else if (aspect == VK_IMAGE_ASPECT_COLOR_BIT)
        asp = VK_IMAGE_ASPECT_COLOR_BIT;
    else
        return 0;
    uint64_t size = (uint64_t)w * h * f->bytes;
    // A copy over the budget is dropped rather than waited for. The size is charged further down,
    // once the buffer exists, so a failed allocation costs no budget.
    if (rs_inflight.load(std::memory_order_relaxed) + size > INFLIGHT_MAX) {
        uint64_t s = skipped.fetch_add(1, std::memory_order_relaxed) + 1;
        if (s == 1 || s % 1000 == 0)
            rt_log("rtstats: %lld of %lld copies skipped so far: over %llu MB in flight", (long long)s,
                   (long long)(s + made.load(std::memory_order_relaxed)), 512ull);
        return 0;
    }
    Job* j = (Job*)calloc(1, sizeof(Job));
    if (!j)
        rt_fatal("rtstats: out of memory");
    if (!dump_host_buffer(size, &j->buf, &j->alloc, &j->map)) {
        free(j);
        return 0;
    }
    j->bytes = size;
    j->frame = frame_now();
    j->prog = at.prog;
    j->f = f;
    j->w = w;
    j->h = h;
    snprintf(j->tag, sizeof j->tag, "%s", tag);

    const int moved = layout != VK_IMAGE_LAYOUT_GENERAL;
    // Both branches order the copy behind the work recorded before it; an image already in the
    // general layout needs just the memory barrier.
    if (moved)
        dump_layout_barrier(at.cb, image, layout_asp, layout, VK_IMAGE_LAYOUT_GENERAL);
    else
        vk_cmd_memory_barrier(at.cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    // Row length and image height stay 0, which Vulkan takes as tightly packed, the layout that
    // size and examine() assume.
    VkBufferImageCopy r{};
    r.imageSubresource = {asp, level, layer, 1};
    r.imageExtent = {w, h, 1};
    rc_vkCmdCopyImageToBuffer(at.cb, image, VK_IMAGE_LAYOUT_GENERAL, j->buf, 1, &r);
    // Makes the copied bytes available to host reads; waiting for the fence value does not do this
    // by itself.
    vk_cmd_memory_barrier(at.cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    // Barrier, copy and host barrier; the way back to the old layout makes it 4.
    int recorded = 3;
    if (moved) {
        dump_layout_barrier(at.cb, image, layout_asp, VK_IMAGE_LAYOUT_GENERAL, layout);
        recorded++;
    }

    // All counters go up before the job is handed over. Otherwise a worker could finish it first
    // and take pending and rs_inflight below zero.
    rs_inflight.fetch_add(size, std::memory_order_relaxed);
    made.fetch_add(1, std::memory_order_relaxed);
    plat_mutex_lock(&q_lock);
    pending++;
    plat_mutex_unlock(&q_lock);
    // From here the job belongs to the completion thread and then to a worker, so it must not be
    // touched again.
    vk_completion_add(at.fence, job_ready, j);
    return recorded;
}

}  // namespace

int vk_rtstats_on(void) { return g_rtstats_on.load(std::memory_order_relaxed); }

void vk_rtstats_init(void)
{
    vk_diag_knobs_read();
    vk_diag_knobs_log();
    uint32_t n = vk_diag_knobs().rtstats_every;
    if (!n)
        return;
    vk_rtstats_every(n);
    if (vk_rtstats_on())
        rt_log("rtstats: targets checked one frame in %u (nan, inf, constant)", every.load());
}

void vk_rtstats_every(uint32_t n)
{
    // 0 is stored as 1, which checks every frame. While the checks are on, a call changes just the
    // period.
    every.store(n ? n : 1, std::memory_order_relaxed);
    if (g_rtstats_on.load())
        return;
    plat_mutex_lock(&q_lock);
    // Threads left from an earlier call are kept. Fewer than three will do, as each serves the
    // same queue.
    if (!nworkers)
        for (int i = 0; i < WORKERS; i++)
            if (PlatThread* t = plat_thread_new(worker, nullptr, "rtstats"))
                workers[nworkers++] = t;
    int started = nworkers > 0;
    plat_mutex_unlock(&q_lock);
    if (!started) {
        rt_log("rtstats: cannot start its threads, off");
        return;
    }
    // Set after the threads exist, so that no copy is recorded with nobody to examine it.
    g_rtstats_on.store(1);
}

int vk_rtstats_pass_end(const VkRtstatsAt& at, const VkRtstatsTarget (&targets)[9])
{
    if (!vk_rtstats_on() || !frame_checked())
        return 0;
    int recorded = 0;
    // Entries 0 to 7 get the tags t0 to t7 and entry 8 gets td; entries without an image are
    // passed over.
    for (int i = 0; i < 9; i++) {
        const VkRtstatsTarget& t = targets[i];
        if (!t.image)
            continue;
        char tag[8];
        if (i < 8)
            snprintf(tag, sizeof tag, "t%d", i & 7);
        else
            snprintf(tag, sizeof tag, "td");
        recorded += copy(at, t.image, t.format, t.aspect, t.level, t.layer, t.width, t.height, tag, t.layout,
                         t.layout_aspect);
    }
    return recorded;
}

int vk_rtstats_dispatch(const VkRtstatsAt& at, const VkPipeInfo* info, const uint64_t (&images)[32])
{
    if (!info || !vk_rtstats_on() || !frame_checked())
        return 0;
    int recorded = 0;
    for (uint32_t i = 0; i < info->n_bindings; i++) {
        const VkPipeBinding& b = info->bindings[i];
        // The slot indexes images, which has 32 entries, so bindings outside 0 to 31 are passed
        // over.
        if (b.kind != 3 || b.type != VK_DESCRIPTOR_TYPE_STORAGE_IMAGE || !b.res || !(b.res->flags & 4) ||
            b.res->slot < 0 || b.res->slot >= 32)
            continue;
        uint64_t h = images[b.res->slot];
        if (!h)
            continue;
        view_t view{};
        int has_view = 0;
        // The low 20 bits of the handle are the texture id.
        const VkTexImage* ti = vk_texture_by_id((int)(h & 0xfffff), &view, &has_view);
        // Vulkan does not allow a multisampled image as the source of a copy to a buffer.
        if (!ti || ti->samples >= 2 || ti->type == VK_IMAGE_TYPE_3D)
            continue;
        // One level and one layer are examined: the view's first ones where it sets them, else 0.
        uint32_t level = has_view && view.set_levels ? view.base_level : 0;
        uint32_t layer = has_view && view.set_layers ? view.min_layer : 0;
        if (level >= ti->levels || layer >= ti->layers)
            continue;
        // Halving can reach 0: a 16x4 image at level 3 gives 2x0, which is passed on as 2x1.
        uint32_t w = ti->width >> level, hh = ti->height >> level;
        char tag[8];
        snprintf(tag, sizeof tag, "img%d", b.res->slot & 31);
        recorded += copy(at, ti->image, ti->format, ti->aspect, level, layer, w ? w : 1, hh ? hh : 1, tag);
    }
    return recorded;
}

void vk_rtstats_flush(void)
{
    // Comes before the wait because pending also covers copies whose completion has not been
    // delivered yet.
    vk_sync_finish();
    plat_mutex_lock(&q_lock);
    while (pending > 0)
        plat_cond_wait(&idle_cv, &q_lock);
    plat_mutex_unlock(&q_lock);
}

uint64_t vk_rtstats_hits(int rule)
{
    return rule >= 0 && rule < 3 ? hits[rule].load(std::memory_order_relaxed) : 0;
}

void vk_rtstats_shutdown(void)
{
    plat_mutex_lock(&q_lock);
    int n = nworkers;
    stopping = 1;
    plat_cond_broadcast(&q_cv);
    plat_mutex_unlock(&q_lock);
    // Joined without the lock, because the workers need it to drain the queue and leave.
    for (int i = 0; i < n; i++)
        plat_thread_join(workers[i]);
    plat_mutex_lock(&q_lock);
    // Lets a later vk_rtstats_every() start new threads.
    nworkers = 0;
    stopping = 0;
    plat_mutex_unlock(&q_lock);
    g_rtstats_on.store(0);
}

// Runs the same rules on the caller's thread, with no queue or GPU copy; results go to the log and
// to vk_rtstats_hits(). Returns 0 for a format without a decoder entry or an empty size.
int vk_rtstats_examine(VkFormat f, uint32_t w, uint32_t h, const void* texels, uint64_t frame, uint64_t prog,
                       const char* tag)
{
    const Fmt* r = fmt_of(f);
    if (!r || !w || !h)
        return 0;
    examine(r, w, h, (const uint8_t*)texels, frame, prog, tag);
    return 1;
}
