// GPU breadcrumbs: a mark per upload batch, render pass, dispatch, named
// operation (and optionally draw) in a host ring, with GPU-side writes at its
// start and finish (AMD buffer markers into a host-visible buffer, or NVIDIA
// checkpoints); after a hang or a device loss the log names the last marks
// the GPU started and finished.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/diag/vk_diag_knobs.h"
#include "gfx/vk/tex/vk_tex.h"

namespace {

// Gives each piece of GPU work an increasing id, describes it in a ring slot and records commands
// that make the GPU report the id when the work starts and finishes. vk_crumbs_init chooses
// between checkpoints and a marker buffer. Recording then calls vk_crumb_begin, may add keys or
// names to the slot, and passes the returned id to vk_crumb_end; id 0 means no mark was made. The
// reports read the ids back and turn them into text through vk_crumbs_describe. Recording and
// reports share the ring without a lock, so the slot's id tells whether its other fields can be
// believed.
constexpr uint32_t RING = 4096, BETWEEN_MAX = 200;

// The fields change meaning with kind: w, h and d are group counts for a dispatch and width,
// height and layers for a render pass. For an upload batch w is its number; for a draw w is the
// vertex count and h the largest indirect draw count. On a dispatch has_fs says that the compute
// key is known.
struct Mark {
    std::atomic<uint32_t> id;
    uint8_t kind, ncolor, has_fs;
    uint64_t frame;
    uint32_t w, h, d;
    VkFormat color[8], depth;
    // Only the pointer is kept, so the text must live as long as a report may read the slot; a
    // string literal does.
    const char* what;
    uint8_t key[2][32];
    uint64_t ind, ind_count;
};

// Set at device creation and release (no recording thread runs then).
int mode, active, checkpoints;
PFN_vkCmdSetCheckpointNV set_checkpoint;
PFN_vkCmdWriteBufferMarkerAMD write_marker;
VkBuffer buf;
VmaAllocation alloc;
// Four ids written by the GPU: upload batches started and finished, then all other work started
// and finished. Volatile makes each read go to memory.
volatile uint32_t* words;
int test_seam;   // tests: marks fill the ring only, nothing is recorded

std::atomic<uint32_t> seq{0};
// Slots are written by the thread owning the id, read by the reports without
// a lock: every field is a relaxed atomic access through std::atomic_ref.
Mark ring[RING];
std::atomic<int> loss_reported{0};
VkCheckpointDataNV (*test_checkpoints)(uint32_t i, uint32_t* n);

// The draw on this thread that still lacks its finish mark, and the command buffer it was recorded
// in; 0 when there is none.
thread_local uint32_t prev_draw;
thread_local VkCommandBuffer prev_cb;

template <class T>
void put(T& field, T v)
{
    std::atomic_ref<T>(field).store(v, std::memory_order_relaxed);
}
template <class T>
T get(T& field)
{
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

void put_key(uint8_t (&dst)[32], const uint8_t* src)
{
    for (int i = 0; i < 32; i++)
        put(dst[i], src ? src[i] : (uint8_t)0);
}

// Mode 2 marks only while rt_ab() is nonzero and mode 3 only while it is zero; other nonzero modes
// mark regardless of it.
int on_now(void)
{
    if (!active || !mode)
        return 0;
    if (mode == 3 && rt_ab())
        return 0;
    if (mode == 2 && !rt_ab())
        return 0;
    return 1;
}

// Upload batches (kind 2) use bytes 0 and 4 of the buffer, other kinds 8 and 12. The start is
// written at the top of the pipe, without waiting for earlier work, and the finish at the bottom,
// once earlier commands are done.
void gpu_start(VkCommandBuffer cb, int kind, uint32_t id)
{
    if (test_seam)
        return;
    // The checkpoint pointer is just a number, never dereferenced: mark 5 gives 10 at its start
    // and 11 at its end, so the low bit tells them apart and halving gives the id. The 64-bit
    // factor keeps large ids from overflowing.
    if (checkpoints)
        rec_checkpoint(set_checkpoint, cb, (const void*)(uintptr_t)(2ull * id));
    else
        rec_marker(write_marker, cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, buf, kind == 2 ? 0 : 8, id);
}

void gpu_end(VkCommandBuffer cb, int kind, uint32_t id)
{
    if (test_seam)
        return;
    if (checkpoints)
        rec_checkpoint(set_checkpoint, cb, (const void*)(uintptr_t)(2ull * id + 1));
    else
        rec_marker(write_marker, cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, buf, kind == 2 ? 4 : 12, id);
}

// out needs 2 * n + 1 bytes: each step writes two digits and a terminator that the next step
// overwrites.
void hex(const uint8_t* k, int n, char* out)
{
    for (int i = 0; i < n; i++)
        snprintf(out + 2 * i, 3, "%02x", k[i]);
}

// Appends to out (256 bytes) while it is shorter than 256.
struct Text {
    char* out;
    size_t len;
    template <class... A>
    void add(const char* fmt, A... a)
    {
        if (len >= 255)
            return;
        // snprintf returns the length it wanted, not what fitted. With len 250 and 20 characters
        // to add, five are written and len is held at 255, where later calls stop.
        int w = snprintf(out + len, 256 - len, fmt, a...);
        if (w > 0)
            len = len + (size_t)w > 255 ? 255 : len + (size_t)w;
    }
};

void report_markers(void)
{
    if (!words)
        return;
    // Copied once, so every line below speaks of the same four ids even if the GPU is still
    // writing.
    const uint32_t w[4] = {words[0], words[1], words[2], words[3]};
    rt_log("vk: GPU breadcrumbs (%u marks made): the hang lies after the last finished mark and up to the last started",
           seq.load(std::memory_order_relaxed));
    const char* group[2] = {"upload batches", "replay passes and dispatches"};
    char t[256];
    for (int g = 0; g < 2; g++) {
        const uint32_t started = w[2 * g], finished = w[2 * g + 1];
        vk_crumbs_describe(started, t);
        rt_log("vk:   %s: last started %s", group[g], t);
        vk_crumbs_describe(finished, t);
        rt_log("vk:   %s: last finished %s", group[g], t);
        // Finished 10 and started 13 list marks 11 and 12. Both groups draw ids from one counter,
        // so the list can include marks of the other group. A finished id of 0 is left out, as the
        // list would begin at the first mark ever made.
        if (finished && finished + 1 < started) {
            uint32_t lines = 0;
            for (uint32_t id = finished + 1; id < started && lines < BETWEEN_MAX; id++, lines++) {
                vk_crumbs_describe(id, t);
                rt_log("vk:     between: %s", t);
            }
        }
    }
    // Equal ids mean nothing is left open in a group; the last test withholds the claim when no
    // mark reached the GPU at all.
    if (w[0] == w[1] && w[2] == w[3] && (w[0] || w[2])) {
        rt_log("vk:   every marked upload batch, pass and dispatch had finished: the hang is in queue work without "
               "marks (sparse binds, prologues, presents)");
        vk_sparse_last_bind_log();
    }
}

}  // namespace

int vk_crumb_draws;

void vk_crumbs_describe(uint32_t id, char out[256])
{
    out[0] = 0;
    Text t{out, 0};
    if (!id) {
        t.add("nothing yet");
        return;
    }
    // The mask works because RING is a power of two: ids 1 and 4097 share slot 1, so the id must
    // be compared before the fields are used.
    Mark& m = ring[id & (RING - 1)];
    // The acquire pairs with the release store at the end of vk_crumb_begin: seeing the id means
    // seeing the fields written before it.
    if (m.id.load(std::memory_order_acquire) != id) {
        t.add("%u (no record: a later mark took its slot)", id);
        return;
    }
    const uint64_t frame = get(m.frame);
    const uint32_t w = get(m.w), h = get(m.h), d = get(m.d);
    uint8_t k0[32], k1[32];
    for (int i = 0; i < 32; i++) {
        k0[i] = get(m.key[0][i]);
        k1[i] = get(m.key[1][i]);
    }
    char hx0[65], hx1[65];
    hex(k0, 32, hx0);
    hex(k1, 32, hx1);
    switch (get(m.kind)) {
    case 1:
        t.add("%u, dispatch in frame %llu: %ux%ux%u groups%s, cs %s", id, (unsigned long long)frame, w, h, d,
              w == 0 ? " (indirect)" : "", get(m.has_fs) ? hx0 : "?");
        break;
    case 2: t.add("%u, upload batch %u in frame %llu", id, w, (unsigned long long)frame); break;
    case 3: {
        const char* what = get(m.what);
        t.add("%u, %s in frame %llu: %ux%u", id, what ? what : "?", (unsigned long long)frame, w, h);
        break;
    }
    case 4: {
        t.add("%u, draw in frame %llu: vs %.16s fs %.16s, ", id, (unsigned long long)frame, hx0,
              get(m.has_fs) ? hx1 : "none");
        const uint64_t ind = get(m.ind);
        if (ind)
            t.add("indirect, arguments at %#llx, count at %#llx, at most %u", (unsigned long long)ind,
                  (unsigned long long)get(m.ind_count), h);
        else
            t.add("%u vertices%s", w, w == 0x7fffffffu ? " (indirect, no note)" : "");
        break;
    }
    default: {
        t.add("%u, render pass in frame %llu: %ux%u, %u layers, colour formats", id, (unsigned long long)frame, w, h,
              d);
        const uint32_t nc = get(m.ncolor);
        if (!nc)
            t.add(" none");
        for (uint32_t i = 0; i < nc && i < 8; i++)
            t.add("%s%d", i ? "," : " ", (int)get(m.color[i]));
        t.add(", depth format %d", (int)get(m.depth));
        break;
    }
    }
    // A later mark that took the slot while it was read may have mixed its
    // fields into the text.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (m.id.load(std::memory_order_relaxed) != id) {
        // Starts over with a new Text of length 0, since t would append behind the mixed text.
        out[0] = 0;
        Text again{out, 0};
        again.add("%u (no record: a later mark took its slot)", id);
    }
}

void vk_crumbs_init(void)
{
    mode = vk_diag_gpu_crumbs();
    vk_crumb_draws = vk_diag_gpu_crumbs_draw();
    active = checkpoints = test_seam = 0;
    test_checkpoints = nullptr;
    set_checkpoint = nullptr;
    write_marker = nullptr;
    VkCtx* c = vk_ctx();
    if (!c || !mode)
        return;
    const char* ab = mode == 2 ? " in the B blocks (QELT_AB)" : "";
    if (c->has_checkpoints) {
        set_checkpoint = (PFN_vkCmdSetCheckpointNV)vkGetDeviceProcAddr(c->device, "vkCmdSetCheckpointNV");
        active = checkpoints = set_checkpoint != nullptr;
        rt_log("vk: GPU breadcrumbs %s%s: upload batches, render passes and dispatches as NVIDIA checkpoints "
               "(QELT_GPU_CRUMBS=0 turns them off)",
               active ? "on" : "unavailable", active ? ab : "");
        return;
    }
    if (!c->has_buffer_marker) {
        rt_log("vk: GPU breadcrumbs unavailable (no VK_AMD_buffer_marker or VK_NV_device_diagnostic_checkpoints)");
        return;
    }
    write_marker = (PFN_vkCmdWriteBufferMarkerAMD)vkGetDeviceProcAddr(c->device, "vkCmdWriteBufferMarkerAMD");
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 16;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    ai.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    VmaAllocationInfo info{};
    buf = VK_NULL_HANDLE;
    alloc = nullptr;
    if (!write_marker || vmaCreateBuffer(c->vma, &bi, &ai, &buf, &alloc, &info) != VK_SUCCESS || !info.pMappedData) {
        if (buf)
            vmaDestroyBuffer(c->vma, buf, alloc);
        buf = VK_NULL_HANDLE;
        alloc = nullptr;
        write_marker = nullptr;
        rt_log("vk: GPU breadcrumbs unavailable (no marker buffer)");
        return;
    }
    words = (volatile uint32_t*)info.pMappedData;
    for (int i = 0; i < 4; i++)
        words[i] = 0;
    active = 1;
    rt_log("vk: GPU breadcrumbs on%s: upload batches, render passes, dispatches%s (QELT_GPU_CRUMBS=0 turns them off)",
           ab, vk_crumb_draws ? " and draws (QELT_GPU_CRUMBS_DRAW)" : "");
}

void vk_crumbs_release(void)
{
    VkCtx* c = vk_ctx();
    if (buf && c)
        vmaDestroyBuffer(c->vma, buf, alloc);
    buf = VK_NULL_HANDLE;
    alloc = nullptr;
    words = nullptr;
    set_checkpoint = nullptr;
    write_marker = nullptr;
    active = checkpoints = 0;
}

int vk_crumbs_active(void) { return active; }

uint32_t vk_crumb_begin(VkCommandBuffer cb, int kind, uint32_t w, uint32_t h, uint32_t d, uint32_t ncolor,
                        const VkFormat* formats, VkFormat depth)
{
    if (!cb || !on_now())
        return 0;
    uint32_t id = seq.fetch_add(1, std::memory_order_relaxed) + 1;
    // After 0xFFFFFFFF the counter wraps to 0, which means no mark, so another id is drawn and
    // numbering goes on at 1.
    if (!id)
        id = seq.fetch_add(1, std::memory_order_relaxed) + 1;
    Mark& m = ring[id & (RING - 1)];
    if (ncolor > 8)
        ncolor = 8;
    // The slot names no mark while its fields change: a report reading it
    // meanwhile sees the id change and says the slot was taken.
    m.id.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    put(m.kind, (uint8_t)kind);
    put(m.ncolor, (uint8_t)ncolor);
    put(m.frame, gfx_counters.frames.load(std::memory_order_relaxed));
    put(m.w, w);
    put(m.h, h);
    put(m.d, d);
    for (uint32_t i = 0; i < 8; i++)
        put(m.color[i], i < ncolor && formats ? formats[i] : VK_FORMAT_UNDEFINED);
    put(m.depth, depth);
    // The slot still holds an older mark's details. They are cleared here because the callers fill
    // in only those their kind needs, after this function returns.
    put(m.what, (const char*)nullptr);
    put_key(m.key[0], nullptr);
    put_key(m.key[1], nullptr);
    put(m.has_fs, (uint8_t)0);
    put(m.ind, (uint64_t)0);
    put(m.ind_count, (uint64_t)0);
    m.id.store(id, std::memory_order_release);
    gpu_start(cb, kind, id);
    return id;
}

void vk_crumb_end(VkCommandBuffer cb, int kind, uint32_t id)
{
    // Tests active rather than on_now(), so work begun in a marked A/B block still gets its finish
    // mark if the block changes before it ends.
    if (!id || !cb || !active)
        return;
    gpu_end(cb, kind, id);
}

uint32_t vk_crumb_op(VkCommandBuffer cb, const char* what, uint32_t w, uint32_t h)
{
    uint32_t id = vk_crumb_begin(cb, 3, w, h, 0, 0, nullptr, VK_FORMAT_UNDEFINED);
    // The slot is already published here, so a report that comes in between prints "?" for the
    // name.
    if (id)
        put(ring[id & (RING - 1)].what, what);
    return id;
}

void vk_crumb_cs(uint32_t id, const uint8_t* key)
{
    if (!id || !key)
        return;
    Mark& m = ring[id & (RING - 1)];
    put_key(m.key[0], key);
    put(m.has_fs, (uint8_t)1);
}

void vk_crumb_draw_mark(VkCommandBuffer cb, const uint8_t* vs, const uint8_t* fs, uint32_t count)
{
    if (!vk_crumb_draws)
        return;
    if (prev_draw && prev_cb == cb && cb && active)
        gpu_end(cb, 4, prev_draw);
    uint32_t id = vk_crumb_begin(cb, 4, 0, 0, 0, 0, nullptr, VK_FORMAT_UNDEFINED);
    if (id) {
        Mark& m = ring[id & (RING - 1)];
        put_key(m.key[0], vs);
        put(m.has_fs, (uint8_t)(fs != nullptr));
        if (fs)
            put_key(m.key[1], fs);
        put(m.w, count);
    }
    prev_draw = id;
    prev_cb = cb;
}

void vk_crumb_draw_ind(uint64_t ind, uint64_t count, int32_t max)
{
    if (!vk_crumb_draws || !prev_draw)
        return;
    Mark& m = ring[prev_draw & (RING - 1)];
    if (m.id.load(std::memory_order_acquire) != prev_draw)
        return;
    put(m.ind, ind);
    put(m.ind_count, count);
    put(m.h, (uint32_t)max);
}

void vk_crumbs_report(void)
{
    // The exchange lets only the first caller report a device loss; later calls return.
    if (!active || loss_reported.exchange(1))
        return;
    if (!checkpoints) {
        report_markers();
        return;
    }
    VkCheckpointDataNV data[32];
    uint32_t n = 0, count = 0;
    if (test_checkpoints) {
        // The test's fabricated read-back.
        for (uint32_t i = 0; i < 32; i++) {
            VkCheckpointDataNV e = test_checkpoints(i, &count);
            if (i >= count)
                break;
            data[n++] = e;
        }
    } else {
        VkCtx* c = vk_ctx();
        PFN_vkGetQueueCheckpointDataNV get_data =
            c ? (PFN_vkGetQueueCheckpointDataNV)vkGetDeviceProcAddr(c->device, "vkGetQueueCheckpointDataNV")
              : nullptr;
        if (!get_data)
            return;
        // The first call asks only for the number of entries. count keeps that total for the log
        // line, while at most 32 are fetched and listed.
        get_data(c->gfx_queue, &count, nullptr);
        n = count > 32 ? 32 : count;
        for (uint32_t i = 0; i < n; i++)
            data[i] = VkCheckpointDataNV{VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV, nullptr, (VkPipelineStageFlagBits)0, nullptr};
        get_data(c->gfx_queue, &n, data);
    }
    rt_log("vk: GPU breadcrumbs (%u marks made, NVIDIA checkpoints): %u stages reported",
           seq.load(std::memory_order_relaxed), count);
    char t[256];
    for (uint32_t i = 0; i < n; i++) {
        const uint64_t v = (uint64_t)(uintptr_t)data[i].pCheckpointMarker;
        vk_crumbs_describe((uint32_t)(v / 2), t);
        rt_log("vk:   stage %#x last ran the %s of mark %s", (unsigned)data[i].stage, (v & 1) ? "end" : "start", t);
    }
}

void vk_crumbs_report_hang(void)
{
    if (!active)
        return;
    if (checkpoints) {
        rt_log("vk: GPU breadcrumbs are NVIDIA checkpoints here: readable only after a device loss");
        return;
    }
    report_markers();
}

// ---- Test seams --------------------------------------------------------------------
void vk_crumbs_test_words(uint32_t up_started, uint32_t up_finished, uint32_t started, uint32_t finished)
{
    static uint32_t fake[4];
    // Without a marker buffer the words live in a static array, so report_markers finds something
    // to read.
    if (!words || !buf)
        words = fake;
    words[0] = up_started;
    words[1] = up_finished;
    words[2] = started;
    words[3] = finished;
}

void vk_crumbs_test_mode(int m, int d, int cp, VkCheckpointDataNV (*fab)(uint32_t i, uint32_t* n))
{
    mode = m;
    vk_crumb_draws = d;
    active = m != 0;
    checkpoints = cp;
    test_seam = 1;
    test_checkpoints = fab;
    set_checkpoint = nullptr;
    write_marker = nullptr;
    prev_draw = 0;
    prev_cb = VK_NULL_HANDLE;
    loss_reported.store(0);
}

// The next mark gets v + 1, so 0xFFFFFFFF tests the wrap, where 0 is skipped and the id is 1.
void vk_crumbs_test_seq(uint32_t v) { seq.store(v, std::memory_order_relaxed); }
