// Physical chunks for graphics captures: the contents of physical pools live
// only in their chunk buffers, so a capture reads every backed chunk back to
// the host and its replay writes a saved chunk into the chunk at the same
// guest address. Both run on the capture writer's or the replay's thread; the
// pool index is read under pool_lock shared and let go before any GPU work
// (the dump holds each listed record across its copy); the copies go through
// the shared upload batch.
#include <stdlib.h>
#include <string.h>

#include "gfx/vk/device/vk_sync.h"
#include "vk_mem_internal.h"

namespace {

// One backed chunk as listed under the lock.
struct ChunkRef {
    uint64_t addr;   // guest address of its first byte
    uint64_t len;
    VkBuffer buf;
    PoolRec* rec;   // held until its chunk is copied
};


}  // namespace

void chunk_copy(VkBuffer buf, void* host, uint64_t n, int to_gpu)
{
    if (n == 0)
        return;
    VkCtx* c = vk_ctx();
    VkBuffer sb = VK_NULL_HANDLE;
    VmaAllocation sa = VK_NULL_HANDLE;
    void* map = vk_staging(n, &sb, &sa);
    if (to_gpu) {
        memcpy(map, host, n);
        vmaFlushAllocation(c->vma, sa, 0, VK_WHOLE_SIZE);
    }
    VkBufferCopy r{};
    r.size = n;
    VkCommandBuffer cb = vk_upload_begin();
    if (to_gpu) {
        // Earlier work may still read or write the chunk (the replay's draws,
        // a zero fill of a chunk just backed); later work reads these bytes.
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                              VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                              VK_ACCESS_2_TRANSFER_WRITE_BIT);
        vkCmdCopyBuffer(cb, sb, buf, 1, &r);
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                              VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    } else {
        // The chunk's bytes come from earlier submissions' shader and
        // transfer writes: they must be visible to the read-back copy.
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        vkCmdCopyBuffer(cb, buf, sb, 1, &r);
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    }
    vk_upload_end();
    vk_upload_flush(1);
    if (!to_gpu) {
        vmaInvalidateAllocation(c->vma, sa, 0, VK_WHOLE_SIZE);
        memcpy(host, map, n);
    }
    vmaDestroyBuffer(c->vma, sb, sa);
}

uint64_t vk_mem_phys_dump(void (*emit)(uint64_t addr, const void* data, uint64_t n, void* ctx), void* ctx)
{
    if (!vk_ctx())
        return 0;
    vk_sync_fence_wait(vk_sync_issued(), ~0ull);
    // The backed chunks as they are now. A chunk is never unbacked before its
    // pool goes, and each listed pool is held until its chunk is copied: one
    // finalized meanwhile is destroyed by the hold's end, not under the copy.
    ChunkRef* list = nullptr;
    int n = 0, cap = 0;
    plat_mutex_lock_shared(&pool_lock);
    for (int i = 0; i < nphys; i++) {
        PoolRec* r = phys_list[i];
        if (!r->chunks)
            continue;
        uint64_t ch = phys_chunk();
        for (uint32_t k = 0; k < r->nchunks; k++) {
            if (!r->chunks[k].alloc)
                continue;
            if (n == cap) {
                int nc = cap ? cap * 2 : 16;
                ChunkRef* l = (ChunkRef*)realloc(list, sizeof(ChunkRef) * (size_t)nc);
                if (!l)
                    rt_fatal("vk: out of memory");
                list = l;
                cap = nc;
            }
            list[n].addr = r->lo + (ch == ~0ull ? 0 : (uint64_t)k * ch);
            list[n].len = chunk_len(r, k);
            list[n].buf = r->chunks[k].buf;
            list[n].rec = (PoolRec*)r;
            rec_hold(list[n].rec);
            n++;
        }
    }
    plat_mutex_unlock_shared(&pool_lock);
    uint8_t* host = nullptr;
    uint64_t have = 0, total = 0;
    for (int i = 0; i < n; i++) {
        if (list[i].len > have) {
            uint8_t* h = (uint8_t*)realloc(host, list[i].len);
            if (!h)
                rt_fatal("vk: out of memory for a chunk");
            host = h;
            have = list[i].len;
        }
        chunk_copy(list[i].buf, host, list[i].len, 0);
        // Given back before the emit: the game may finalize the pool from
        // the emit's thread, and its chunk is read already.
        rec_unhold(list[i].rec);
        emit(list[i].addr, host, list[i].len, ctx);
        total += list[i].len;
    }
    free(host);
    free(list);
    return total;
}

int vk_mem_phys_load(uint64_t addr, const void* p, uint64_t n)
{
    if (addr + n < addr || !vk_ctx())
        return 0;
    PoolRec* r = nullptr;
    uint32_t ci = 0;
    plat_mutex_lock_shared(&pool_lock);
    const pidx_ent* e = pidx_find(&pool_index, (uintptr_t)addr, n);
    PoolRec* f = e ? (PoolRec*)e->buf : nullptr;
    if (f && f->kind == POOL_KIND_PHYSICAL && f->chunks) {
        uint64_t ch = phys_chunk(), off = addr - f->lo;
        uint64_t k = ch == ~0ull ? (off ? ~0ull : 0) : (off % ch ? ~0ull : off / ch);
        if (k < f->nchunks && n <= chunk_len(f, (uint32_t)k)) {
            r = f;
            ci = (uint32_t)k;
        }
    }
    plat_mutex_unlock_shared(&pool_lock);
    if (!r)
        return 0;
    // The record stays listed while the replay holds its pool.
    phys_back(r, ci, ci);
    plat_mutex_lock_shared(&pool_lock);
    VkBuffer buf = r->chunks[ci].alloc ? r->chunks[ci].buf : VK_NULL_HANDLE;
    plat_mutex_unlock_shared(&pool_lock);
    if (!buf)
        return 0;
    chunk_copy(buf, (void*)p, n, 1);
    return 1;
}
