// Frame dump: snapshots of one guest GPU buffer range after every pass and
// dispatch of the dumped and logged frames, each change saved with a line
// naming the changed bytes and, optionally, a letter map of 32-bit values.
// Each snapshot's host buffer counts against the dump's cap on read-back
// bytes in flight, as the image read-backs do; one that would go over it is
// not taken, and the number not taken is logged when "bufs.txt" closes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/diag/vk_dump_int.h"
#include "gfx/vk/mem/vk_mem.h"
#include "platform/platform.h"

namespace {

VkDumpShared& sh = dump_shared();
// Set at start-up; bufs_f and prev under img_lock.
DumpBufCfg cfg;
FILE* bufs_f;
char bufs_path[620], bufs_tmp[640], bufs_dir[401];
uint8_t* prev;
// Snapshots not taken because the read-backs in flight were at the cap,
// since "bufs.txt" was opened.
std::atomic<uint64_t> over_cap;

struct BufJob {
    BufJob *prev, *next;   // the jobs whose completion has not run (img_lock)
    VkBuffer buf;
    VmaAllocation alloc;
    void* map;
    int pass;
};
BufJob* live;

void unlink_locked(BufJob* j)
{
    if (j->prev)
        j->prev->next = j->next;
    else
        live = j->next;
    if (j->next)
        j->next->prev = j->prev;
}

uint64_t num(const char*& p, int* ok)
{
    char* end;
    const uint64_t v = strtoull(p, &end, 0);
    *ok = end != p;
    p = end;
    return v;
}

void buf_done(void* arg)
{
    BufJob* j = (BufJob*)arg;
    plat_mutex_lock(&sh.img_lock);
    if (bufs_f) {
        vmaInvalidateAllocation(dump_vma(), j->alloc, 0, VK_WHOLE_SIZE);
        if (dump_buf_report(bufs_f, bufs_dir, j->pass, (const uint8_t*)j->map, prev, cfg)) {
            fflush(bufs_f);
            if (!prev)
                prev = (uint8_t*)malloc(cfg.size);
            if (prev)
                memcpy(prev, j->map, cfg.size);
        }
    }
    unlink_locked(j);
    plat_mutex_unlock(&sh.img_lock);
    vmaDestroyBuffer(dump_vma(), j->buf, j->alloc);
    sh.inflight.fetch_sub(cfg.size, std::memory_order_relaxed);
    free(j);
}

}  // namespace

DumpBufCfg dump_buf_parse(const char* spec)
{
    DumpBufCfg g{};
    uint64_t v[6] = {};
    const char* p = spec ? spec : "";
    int ok = 0;
    v[0] = num(p, &ok);
    if (!ok)
        return g;
    for (int i = 1; i < 6 && *p == ':'; i++) {
        p++;
        v[i] = num(p, &ok);
        if (!ok)
            break;
    }
    g.addr = v[0];
    g.size = v[1];
    g.off = v[2];
    g.stride = v[3] & ~3ull;
    g.w = (uint32_t)v[4];
    g.h = (uint32_t)v[5];
    if (!g.w || !g.h)
        g.stride = 0;
    return g;
}

int dump_buf_report(FILE* f, const char* dir, int n, const uint8_t* snap, const uint8_t* old, const DumpBufCfg& g)
{
    uint64_t lo = 0, hi = g.size;
    if (old) {
        lo = 0;
        while (lo < g.size && snap[lo] == old[lo])
            lo++;
        if (lo == g.size)
            return 0;
        hi = g.size;
        while (hi > lo && snap[hi - 1] == old[hi - 1])
            hi--;
    }
    char path[640];
    snprintf(path, sizeof path, "%s/buf_%04d.bin", dir, n);
    plat_file_write_atomic(path, snap, (size_t)g.size);
    fprintf(f, "after pass %04d: bytes %#llx..%#llx changed\n", n, (unsigned long long)lo, (unsigned long long)hi);
    if (g.stride < 4)
        return 1;
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const uint32_t cols = g.w < 256 ? g.w : 256;
    char* line = (char*)malloc(cols + 1);
    if (!line)
        rt_fatal("vk_dump: out of memory");
    // A dword past the buffer's end would print only blanks: the stride and
    // offset come from a setting and may be anything.
    for (uint64_t j = 0; j < g.stride / 4 && 4 * j < g.size; j++) {
        fprintf(f, "  dword %u:\n", (unsigned)j);
        uint32_t vals[52];
        int nv = 0, more = 0;
        for (uint32_t r = 0; r < g.h; r++) {
            for (uint32_t c = 0; c < cols; c++) {
                uint64_t at = 0, step = 0;
                const bool wraps = __builtin_mul_overflow(g.stride, (uint64_t)r * g.w + c, &step) ||
                                   __builtin_add_overflow(step, g.off, &at) ||
                                   __builtin_add_overflow(at, 4 * j, &at);
                if (wraps || g.size < 4 || at > g.size - 4) {
                    line[c] = ' ';
                    continue;
                }
                uint32_t v;
                memcpy(&v, snap + at, 4);
                int k = 0;
                while (k < nv && vals[k] != v)
                    k++;
                if (k == nv && nv < 52)
                    vals[nv++] = v;
                if (k < nv)
                    line[c] = letters[k];
                else {
                    line[c] = '?';
                    more = 1;
                }
            }
            line[cols] = 0;
            fprintf(f, "    %2u %s\n", r, line);
        }
        for (int k = 0; k < nv; k++)
            fprintf(f, "%s%c=%08x", k % 8 == 0 ? "    " : " ", letters[k], vals[k]);
        fprintf(f, "%s\n", more ? " (more: ?)" : "");
    }
    free(line);
    return 1;
}

void dump_buf_init(const char* spec, const char* dir)
{
    cfg = dump_buf_parse(spec);
    if (!cfg.size)
        return;
    snprintf(bufs_path, sizeof bufs_path, "%s/bufs.txt", dir);
    snprintf(bufs_dir, sizeof bufs_dir, "%s", dir);
    plat_mutex_lock(&sh.img_lock);
    bufs_f = dump_create(bufs_path, bufs_tmp, sizeof bufs_tmp);
    plat_mutex_unlock(&sh.img_lock);
    over_cap.store(0, std::memory_order_relaxed);
    if (!bufs_f)
        cfg.size = 0;
}

int dump_buf_snap(const VkRtstatsAt& at, int n)
{
    if (!cfg.size || !at.cb)
        return 0;
    // Once "bufs.txt" is closed a snapshot would be copied only to be dropped.
    plat_mutex_lock(&sh.img_lock);
    const int open = bufs_f != nullptr;
    plat_mutex_unlock(&sh.img_lock);
    if (!open)
        return 0;
    VkMemSpan sp{};
    if (!vk_mem_resolve(cfg.addr, cfg.size, &sp) || !sp.buffer || sp.avail < cfg.size)
        return 0;
    vk_mem_pick(&sp);
    // Under rec_lock, as every read-back that adds to inflight is recorded:
    // completions only lower it between the test and the add below.
    if (sh.inflight.load(std::memory_order_relaxed) + cfg.size > sh.inflight_cap) {
        over_cap.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    BufJob* j = (BufJob*)calloc(1, sizeof(BufJob));
    if (!j)
        rt_fatal("vk_dump: out of memory");
    if (!dump_host_buffer(cfg.size, &j->buf, &j->alloc, &j->map)) {
        free(j);
        return 0;
    }
    j->pass = n;
    sh.inflight.fetch_add(cfg.size, std::memory_order_relaxed);
    vk_cmd_memory_barrier(at.cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    VkBufferCopy c{sp.offset, 0, cfg.size};
    rc_vkCmdCopyBuffer(at.cb, sp.buffer, j->buf, 1, &c);
    vk_cmd_memory_barrier(at.cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_HOST_BIT | VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                          VK_ACCESS_2_HOST_READ_BIT);
    plat_mutex_lock(&sh.img_lock);
    j->next = live;
    if (live)
        live->prev = j;
    live = j;
    plat_mutex_unlock(&sh.img_lock);
    vk_completion_add(at.fence, buf_done, j);
    return 3;
}

void dump_buf_close(int commit)
{
    plat_mutex_lock(&sh.img_lock);
    // At shutdown: the snapshots whose completion never ran go with the allocator.
    while (!commit && live) {
        BufJob* j = live;
        unlink_locked(j);
        vmaDestroyBuffer(dump_vma(), j->buf, j->alloc);
        sh.inflight.fetch_sub(cfg.size, std::memory_order_relaxed);
        free(j);
    }
    if (bufs_f) {
        if (const uint64_t n = over_cap.exchange(0, std::memory_order_relaxed))
            rt_log("vk_dump: %llu buffer snapshots not taken: too many copies in flight (QELT_DUMP_INFLIGHT_MIB)",
                   (unsigned long long)n);
        if (commit)
            dump_commit(bufs_f, bufs_tmp, bufs_path);
        else {
            fclose(bufs_f);
            plat_file_delete(bufs_tmp);
        }
        bufs_f = nullptr;
    }
    plat_mutex_unlock(&sh.img_lock);
}
