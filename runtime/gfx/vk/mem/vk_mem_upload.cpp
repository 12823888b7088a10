// The upload batch every uploader shares (one primary command buffer with a
// fence on the graphics queue), staging buffers from a kept VMA pool, the
// relief routine for out-of-memory conditions, and deferred destruction of
// Vulkan objects once every batch, submission part and fence that could use
// them has completed.
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk_sync.h"
#include "vk_mem_internal.h"


namespace {

struct Staging {
    VkBuffer buf;
    VmaAllocation alloc;
};

struct Batch {
    VkCommandBuffer cb;
    VkFence fence;
    uint64_t seq;
    Staging* stg;
    int nstg, cap;
    VkDeviceSize stg_bytes;
    uint64_t texels;
    uint32_t calls;
    int ut;
    uint32_t crumb;
};

enum : int { DEAD_IMAGE = 1, DEAD_IMAGE_ALLOC = 2, DEAD_VIEW = 3, DEAD_BUFFER = 4, DEAD_CALL = 5 };

struct Dead {
    int kind;
    uint64_t handle;
    VmaAllocation alloc;
    uint64_t seq, tl, fence;
    VmaAllocator vma;
    uint64_t use;
};

constexpr VkDeviceSize STG_POOL_MAX = 32ull << 20;   // larger requests bypass the staging pool
constexpr VkDeviceSize STG_BLOCK = 64ull << 20;
constexpr int STG_BLOCKS_KEPT = 2;

PlatRMutex cmd_lock;
thread_local int t_held;    // this thread's nesting of cmd_lock
thread_local int t_depth;   // this thread's nesting of begin/end

VkCommandPool cmd_pool;
Batch open_b;
int open_active;
Batch* inflight;
int ninflight, cap_inflight;
Batch* spare;
int nspare, cap_spare;
uint64_t next_seq, done_seq;
int fence_waiters;
Dead* dead;
int ndead, cap_dead;
uint64_t tl_noted;
VmaPool stg_pool;
int stg_pool_tried;
std::atomic<int32_t> n_relief_lines;

thread_local uint64_t rec_fence;
thread_local int idle_defer;
thread_local uint64_t defer_fence;
thread_local uint64_t defer_use;
thread_local VmaAllocator defer_vma;

void lock(void)
{
    plat_rmutex_lock(&cmd_lock);
    t_held++;
}
void unlock(void)
{
    t_held--;
    plat_rmutex_unlock(&cmd_lock);
}

void batch_free_staging(VkCtx* c, Batch* b)
{
    for (int i = 0; i < b->nstg; i++)
        vmaDestroyBuffer(c->vma, b->stg[i].buf, b->stg[i].alloc);
    b->nstg = 0;
    b->stg_bytes = 0;
}

// Under cmd_lock. Retires the in-flight batches in order: all of them (waiting
// for each fence) with all, else up to the first fence not yet signalled.
void retire(VkCtx* c, int all)
{
    int n = 0;
    for (; n < ninflight; n++) {
        Batch* b = &inflight[n];
        if (all)
            vkWaitForFences(c->device, 1, &b->fence, VK_TRUE, UINT64_MAX);
        else if (vkGetFenceStatus(c->device, b->fence) != VK_SUCCESS)
            break;
        VkDeviceSize stg = b->stg_bytes;
        batch_free_staging(c, b);
        vk_uptime_done(b->ut, b->seq, stg, b->texels, b->calls);
        b->ut = -1;
        if (b->seq > done_seq)
            done_seq = b->seq;
        if (nspare == cap_spare)
            vk_mem_grow((void**)&spare, &cap_spare, sizeof *spare);
        spare[nspare++] = *b;
    }
    if (n) {
        memmove(inflight, inflight + n, (size_t)(ninflight - n) * sizeof *inflight);
        ninflight -= n;
    }
}

uint64_t timeline_value(VkCtx* c)
{
    uint64_t v = 0;
    if (c->timeline)
        vkGetSemaphoreCounterValue(c->device, c->timeline, &v);
    return v;
}

const char* dead_what(int kind)
{
    return kind == DEAD_VIEW ? "image view" : kind == DEAD_BUFFER ? "buffer" : "image";
}

void destroy_dead(VkCtx* c, const Dead& d)
{
    switch (d.kind) {
    case DEAD_IMAGE:
        vkDestroyImage(c->device, (VkImage)d.handle, nullptr);
        break;
    case DEAD_IMAGE_ALLOC:
        vmaDestroyImage(c->vma, (VkImage)d.handle, d.alloc);
        break;
    case DEAD_VIEW:
        vk_mem_hooks().exec.destroy_note(d.handle);
        vkDestroyImageView(c->device, (VkImageView)d.handle, nullptr);
        break;
    case DEAD_BUFFER:
        vmaDestroyBuffer(d.vma ? d.vma : c->vma, (VkBuffer)d.handle, d.alloc);
        break;
    case DEAD_CALL:
        ((void (*)(void*))d.handle)((void*)d.alloc);
        break;
    }
}

// Under cmd_lock: carries out every deferred destruction that is due, keeping
// the order of the rest. A deferred call may defer again (it appends).
void collect_locked(VkCtx* c)
{
    retire(c, 0);
    uint64_t part = vk_sync_part_done();
    uint64_t tl = timeline_value(c);
    int keep = 0;
    for (int i = 0; i < ndead; i++) {
        Dead d = dead[i];
        if (done_seq >= d.seq && part >= d.tl && tl >= d.fence) {
            // Calls are not checked: what they free is their own business.
            if (d.use && d.kind != DEAD_CALL && vk_guard_on())
                vk_guard_dead(dead_what(d.kind), d.handle, 0, d.use);
            destroy_dead(c, d);
        } else {
            dead[keep++] = d;
        }
    }
    // A deferred call that defers again appends past the walk's position; the
    // walk reads ndead afresh, so those entries are checked in this pass too.
    ndead = keep;
}

void defer(int kind, uint64_t handle, VmaAllocation alloc, VmaAllocator vma)
{
    lock();
    if (ndead == cap_dead)
        vk_mem_grow((void**)&dead, &cap_dead, sizeof *dead);
    Dead& d = dead[ndead++];
    d.kind = kind;
    d.handle = handle;
    d.alloc = alloc;
    d.seq = open_active ? open_b.seq : next_seq;
    d.tl = tl_noted;
    d.fence = defer_fence ? defer_fence : idle_defer > 0 ? 0 : rec_fence;
    d.vma = vma;
    d.use = defer_use;
    // Neither fence holds the object back: only the part noted last does.
    if (d.use && !d.fence && kind != DEAD_CALL && vk_guard_on())
        vk_guard_tie(dead_what(kind), handle, 0, d.use, d.tl);
    unlock();
}

void open_batch(VkCtx* c)
{
    if (!cmd_pool) {
        VkCommandPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pi.queueFamilyIndex = c->gfx_family;
        if (vkCreateCommandPool(c->device, &pi, nullptr, &cmd_pool) != VK_SUCCESS)
            rt_fatal("vk: upload command pool");
    }
    retire(c, 0);
    Batch b{};
    if (nspare && !fence_waiters) {
        b = spare[--nspare];
        vkResetCommandBuffer(b.cb, 0);
        vkResetFences(c->device, 1, &b.fence);
    } else {
        VkCommandBufferAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = cmd_pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        VkFenceCreateInfo fi{};
        fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        if (vkAllocateCommandBuffers(c->device, &ai, &b.cb) != VK_SUCCESS ||
            vkCreateFence(c->device, &fi, nullptr, &b.fence) != VK_SUCCESS)
            rt_fatal("vk: upload command buffer");
    }
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(b.cb, &bi) != VK_SUCCESS)
        rt_fatal("vk: upload command buffer");
    b.seq = std::atomic_ref(next_seq).fetch_add(1, std::memory_order_relaxed) + 1;   // upload_batches reads it unlocked
    b.nstg = 0;
    b.stg_bytes = 0;
    b.texels = 0;
    b.calls = 1;
    b.ut = vk_uptime_begin(b.cb);
    b.crumb = vk_hook(vk_mem_hooks().diag.crumb_begin, b.cb, 2, (uint32_t)(b.seq + 1), 0u, 0u, 0u,
                      (const VkFormat*)nullptr, VK_FORMAT_UNDEFINED);
    open_b = b;
    open_active = 1;
}

// Under cmd_lock with a batch open: sends it to the graphics queue.
void send_open(VkCtx* c)
{
    vk_mem_hooks().tex.texpre_reads_wait();
    Batch& b = open_b;
    for (int i = 0; i < b.nstg; i++)
        vmaFlushAllocation(c->vma, b.stg[i].alloc, 0, VK_WHOLE_SIZE);
    vk_hook(vk_mem_hooks().diag.crumb_end, b.cb, 2, b.crumb);
    vk_uptime_end(b.cb, b.ut);
    if (vkEndCommandBuffer(b.cb) != VK_SUCCESS)
        rt_fatal("vk: upload command buffer");
    // The order values advance under the queue lock, in submission order.
    vk_queue_lock();
    VkSparseOrder so = vk_mem_hooks().tex.sparse_order(0, 0);
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &b.cb;
    VkTimelineSemaphoreSubmitInfo ti{};
    VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    if (so.ssem) {
        ti.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO;
        ti.signalSemaphoreValueCount = 1;
        ti.pSignalSemaphoreValues = &so.signal;
        si.signalSemaphoreCount = 1;
        si.pSignalSemaphores = &so.ssem;
        if (so.wait && so.wsem) {
            ti.waitSemaphoreValueCount = 1;
            ti.pWaitSemaphoreValues = &so.wait;
            si.waitSemaphoreCount = 1;
            si.pWaitSemaphores = &so.wsem;
            si.pWaitDstStageMask = &stage;
        }
        si.pNext = &ti;
    }
    VkResult r = vkQueueSubmit(c->gfx_queue, 1, &si, b.fence);
    vk_queue_unlock();
    if (r != VK_SUCCESS) {
        if (r == VK_ERROR_DEVICE_LOST)
            vk_mem_hooks().exec.recent_log();
        rt_fatal("vk: upload submit failed (%d)", (int)r);
    }
    if (ninflight == cap_inflight)
        vk_mem_grow((void**)&inflight, &cap_inflight, sizeof *inflight);
    inflight[ninflight++] = b;
    open_active = 0;
}

// Under cmd_lock: waits until batch seq completed (or nothing is in flight),
// releasing the lock during each fence wait unless the caller holds it from
// further out.
void wait_seq(VkCtx* c, uint64_t seq)
{
    while (ninflight && done_seq < seq) {
        if (t_held > 1) {
            retire(c, 1);
            break;
        }
        VkFence f = inflight[0].fence;
        fence_waiters++;
        unlock();
        vkWaitForFences(c->device, 1, &f, VK_TRUE, UINT64_MAX);
        lock();
        fence_waiters--;
        retire(c, 0);
    }
}

// Under cmd_lock: waits for every issued submission and the noted part. The
// completion thread takes cmd_lock to collect after each rise of its done
// value, so a wait for that value under the lock could wait for itself: the
// lock is released for the wait when this call holds it alone, and a caller
// holding it from further out (inside the batch) waits for the GPU's timeline
// instead, once the deferred parts are sent.
void wait_gpu_all(VkCtx* c)
{
    uint64_t want = vk_sync_issued(), part = tl_noted;
    if (t_held == 1) {
        unlock();
        vk_sync_fence_wait(want, UINT64_MAX);
        vk_sync_part_wait(part);
        lock();
        return;
    }
    vk_queue_lock();   // sends the deferred parts
    vk_queue_unlock();
    if (c->timeline && want) {
        VkSemaphoreWaitInfo wi{};
        wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
        wi.semaphoreCount = 1;
        wi.pSemaphores = &c->timeline;
        wi.pValues = &want;
        if (vkWaitSemaphores(c->device, &wi, UINT64_MAX) != VK_SUCCESS)
            rt_fatal("vk: wait for the device timeline at %llu failed", (unsigned long long)want);
    }
    vk_sync_part_wait(part);
}

int make_stg_pool(VkCtx* c)
{
    if (stg_pool_tried)
        return stg_pool != nullptr;
    stg_pool_tried = 1;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 65536;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    uint32_t type = 0;
    VkResult r = vmaFindMemoryTypeIndexForBufferInfo(c->vma, &bi, &ai, &type);
    if (r == VK_SUCCESS) {
        VmaPoolCreateInfo pi{};
        pi.memoryTypeIndex = type;
        pi.blockSize = STG_BLOCK;
        pi.minBlockCount = STG_BLOCKS_KEPT;
        r = vmaCreatePool(c->vma, &pi, &stg_pool);
        if (r != VK_SUCCESS)
            stg_pool = nullptr;
    }
    rt_log("vk: staging pool %s (%d blocks of %llu MiB kept)", stg_pool ? "created" : "unavailable: default pool",
           STG_BLOCKS_KEPT, (unsigned long long)(STG_BLOCK >> 20));
    return stg_pool != nullptr;
}

// One attempt in the staging pool (size up to 32 MiB, when it exists), one
// in the default place. Under cmd_lock.
void* staging_once(VkCtx* c, VkDeviceSize size, VkBuffer* buf, VmaAllocation* alloc, VkResult* res)
{
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size ? size : 16;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    VmaAllocationInfo info{};
    VkResult r = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    if (stg_pool && bi.size <= STG_POOL_MAX) {
        ai.pool = stg_pool;
        r = vmaCreateBuffer(c->vma, &bi, &ai, buf, alloc, &info);
        ai.pool = nullptr;
    }
    if (r != VK_SUCCESS)
        r = vmaCreateBuffer(c->vma, &bi, &ai, buf, alloc, &info);
    *res = r;
    if (r != VK_SUCCESS) {
        *buf = VK_NULL_HANDLE;
        *alloc = nullptr;
        return nullptr;
    }
    return info.pMappedData;
}

// Staging with the relief steps; fatal selects the end of the run over NULL.
void own_staging(VkBuffer buf, VmaAllocation a, VkDeviceSize size)
{
    if (!open_active || t_depth == 0)
        rt_fatal("vk: batch-owned staging outside vk_upload_begin/vk_upload_end");
    if (open_b.nstg == open_b.cap)
        vk_mem_grow((void**)&open_b.stg, &open_b.cap, sizeof *open_b.stg);
    open_b.stg[open_b.nstg].buf = buf;
    open_b.stg[open_b.nstg].alloc = a;
    open_b.nstg++;
    open_b.stg_bytes += size ? size : 16;
}

void* staging(VkDeviceSize size, VkBuffer* buf, VmaAllocation* alloc, int fatal)
{
    VkCtx* c = vk_ctx();
    if (!c)
        rt_fatal("vk: upload before vk_init");
    lock();
    make_stg_pool(c);
    VmaAllocation a = nullptr;
    VkResult r;
    void* map = staging_once(c, size, buf, &a, &r);
    uint64_t want = 2 * (uint64_t)size + (8ull << 20);
    for (int round = 0; !map && round < 4 && vk_mem_hooks().tex.trim && vk_mem_hooks().tex.trim(want); round++) {
        collect_locked(c);
        map = staging_once(c, size, buf, &a, &r);
    }
    if (!map && (ndead || ninflight)) {
        wait_gpu_all(c);
        retire(c, 1);
        collect_locked(c);
        map = staging_once(c, size, buf, &a, &r);
        rt_log("vk: staging of %llu bytes after waiting for the GPU and the upload batches: %s",
               (unsigned long long)size, map ? "made" : "still out of memory");
    }
    if (!map) {
        unlock();
        if (fatal)
            rt_fatal("vk: staging buffer of %llu bytes failed (%d)", (unsigned long long)size, (int)r);
        return nullptr;
    }
    if (alloc)
        *alloc = a;
    else
        own_staging(*buf, a, size);
    unlock();
    return map;
}

}   // namespace

void vk_mem_grow(void** arr, int* cap, size_t elem)
{
    int n = *cap ? *cap * 2 : 16;
    void* p = realloc(*arr, (size_t)n * elem);
    if (!p)
        rt_fatal("vk: out of memory (upload bookkeeping)");
    *arr = p;
    *cap = n;
}

namespace {

// Opens or joins the batch for the code at at.
VkCommandBuffer begin_from(void* at)
{
    VkCtx* c = vk_ctx();
    if (!c)
        rt_fatal("vk: upload before vk_init");
    lock();
    t_depth++;
    if (!open_active)
        open_batch(c);
    else
        open_b.calls++;
    vk_uptime_call(open_b.ut, (uintptr_t)at);
    return open_b.cb;
}

}   // namespace

__attribute__((noinline)) VkCommandBuffer vk_upload_begin(void) { return begin_from(__builtin_return_address(0)); }

void vk_upload_end(void)
{
    t_depth--;
    unlock();
}

__attribute__((noinline)) VkCommandBuffer vk_upload_begin_staging(VkDeviceSize size, VkBuffer* buf, void** map)
{
    void* at = __builtin_return_address(0);
    VkCommandBuffer cb = begin_from(at);
    VkCtx* c = vk_ctx();
    if (t_depth == 1) {
        lock();
        make_stg_pool(c);
        VmaAllocation a = nullptr;
        VkResult r;
        void* p = staging_once(c, size, buf, &a, &r);
        if (p) {
            own_staging(*buf, a, size);
            unlock();
            *map = p;
            return cb;
        }
        unlock();
        vk_upload_end();
        vk_mem_relieve(2 * (uint64_t)size + (8ull << 20), "staging");
        cb = begin_from(at);
    }
    *map = staging(size, buf, nullptr, 1);
    return cb;
}

void* vk_staging(VkDeviceSize size, VkBuffer* buf, VmaAllocation* alloc) { return staging(size, buf, alloc, 1); }

void* vk_staging_try(VkDeviceSize size, VkBuffer* buf, VmaAllocation* alloc)
{
    VkCtx* c = vk_ctx();
    if (!c || !alloc)
        return nullptr;
    lock();
    VkResult r;
    void* p = staging_once(c, size, buf, alloc, &r);   // the pool only once it exists
    unlock();
    return p;
}

uint64_t vk_upload_flush(int wait)
{
    VkCtx* c = vk_ctx();
    if (!c)
        return 0;
    if (!t_held)
        vk_mem_hooks().tex.sparse_binds_now();
    lock();
    // A caller inside a begin/end pair is recording into the open batch: it
    // stays open, and only the batches already sent are waited for.
    if (open_active && t_depth == 0)
        send_open(c);
    uint64_t seq = next_seq;
    if (wait)
        wait_seq(c, open_active ? seq - 1 : seq);
    collect_locked(c);
    unlock();
    return seq;
}

int vk_upload_done(uint64_t seq)
{
    VkCtx* c = vk_ctx();
    if (!c)
        return 0;
    lock();
    retire(c, 0);
    int d = done_seq >= seq;
    unlock();
    return d;
}

void vk_upload_flush_over(VkDeviceSize limit)
{
    VkCtx* c = vk_ctx();
    if (!c)
        return;
    lock();
    if (open_active && t_depth == 0 &&
        (open_b.stg_bytes >= limit || open_b.texels > 67108863ull || open_b.calls > 127))
        send_open(c);
    unlock();
}

void vk_upload_work(uint64_t texels)
{
    lock();
    if (open_active)
        open_b.texels += texels;
    unlock();
}

uint64_t upload_batches(void) { return std::atomic_ref(next_seq).load(std::memory_order_relaxed); }

void vk_mem_relieve(uint64_t bytes, const char* what)
{
    VkCtx* c = vk_ctx();
    if (!c)
        return;
    uint64_t t0 = plat_now_ns();
    if (vk_mem_hooks().tex.trim)
        vk_mem_hooks().tex.trim(bytes);
    if (!t_held)
        vk_mem_hooks().tex.sparse_binds_now();
    lock();
    int inside = t_depth > 0;
    if (open_active && !inside)
        send_open(c);
    wait_gpu_all(c);
    retire(c, 1);
    collect_locked(c);
    unlock();
    if (n_relief_lines.fetch_add(1, std::memory_order_relaxed) < 32)
        rt_log("vk: out of memory for %s of %llu bytes: textures trimmed, %s, GPU waited for (%.1f ms)", what,
               (unsigned long long)bytes, inside ? "inside an upload batch" : "open upload batch sent",
               (plat_now_ns() - t0) / 1e6);
}

void vk_defer_image(VkImage img, VmaAllocation alloc)
{
    if (img)
        defer(alloc ? DEAD_IMAGE_ALLOC : DEAD_IMAGE, (uint64_t)img, alloc, nullptr);
}
void vk_defer_view(VkImageView view)
{
    if (view)
        defer(DEAD_VIEW, (uint64_t)view, nullptr, nullptr);
}
void vk_defer_buffer(VkBuffer buf, VmaAllocation alloc)
{
    if (buf)
        defer(DEAD_BUFFER, (uint64_t)buf, alloc, defer_vma);
}
void vk_defer_buffer_in(VmaAllocator vma, VkBuffer buf, VmaAllocation alloc)
{
    if (buf)
        defer(DEAD_BUFFER, (uint64_t)buf, alloc, vma);
}
void vk_defer_call(void (*fn)(void*), void* arg)
{
    if (fn)
        defer(DEAD_CALL, (uint64_t)(uintptr_t)fn, (VmaAllocation)arg, nullptr);
}

void vk_mem_collect(void)
{
    VkCtx* c = vk_ctx();
    if (!c)
        return;
    lock();
    collect_locked(c);
    unlock();
}

void vk_mem_note_submit(uint64_t part_value)
{
    lock();
    if (part_value > tl_noted)
        tl_noted = part_value;
    unlock();
}

void vk_mem_parts_done(void)
{
    lock();
    tl_noted = 0;
    for (int i = 0; i < ndead; i++)
        dead[i].tl = 0;
    unlock();
}

void vk_mem_recording(uint64_t fence) { rec_fence = fence; }

void vk_mem_defer_idle(int on) { idle_defer += on ? 1 : -1; }

uint64_t vk_mem_defer_fence(uint64_t fence)
{
    uint64_t old = defer_fence;
    defer_fence = fence;
    return old;
}

void vk_mem_defer_use(uint64_t use) { defer_use = use; }

int dead_pending(void)
{
    lock();
    int n = ndead;
    unlock();
    return n;
}

void upload_shutdown(VkCtx* c)
{
    vk_mem_hooks().tex.texpre_shutdown();
    lock();
    if (open_active)
        send_open(c);
    retire(c, 1);
    // Deferred calls may defer again: run until the list stays empty.
    while (ndead) {
        int n = ndead;
        Dead* list = (Dead*)malloc((size_t)n * sizeof *list);
        if (!list)
            rt_fatal("vk: out of memory (upload bookkeeping)");
        memcpy(list, dead, (size_t)n * sizeof *list);
        ndead = 0;
        for (int i = 0; i < n; i++)
            destroy_dead(c, list[i]);
        free(list);
    }
    for (int i = 0; i < nspare; i++) {
        vkDestroyFence(c->device, spare[i].fence, nullptr);
        free(spare[i].stg);
    }
    nspare = 0;
    if (cmd_pool)
        vkDestroyCommandPool(c->device, cmd_pool, nullptr);
    cmd_pool = VK_NULL_HANDLE;
    if (stg_pool)
        vmaDestroyPool(c->vma, stg_pool);
    stg_pool = nullptr;
    stg_pool_tried = 0;
    vk_uptime_shutdown(c);
    unlock();
}

VmaPool vk_mem_staging_pool(void) { return stg_pool; }
