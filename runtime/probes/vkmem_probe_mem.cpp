// "--probe-vkmem": the memory checks of the GPU part. The memory-priority
// setting; an imported CPU-visible pool with GPU copies into and out of guest
// memory, the write watch and page generations; file reads into watched
// pages; virtual pages over a physical pool; the byte merge of a shadowed
// pool and the submit captures; a frozen imported region that the GPU reads
// and writes while the CPU cannot. Runs on the mode's thread; GPU work goes
// through the upload batches.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/base/cfg.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "platform/platform.h"
#include "probes/vkmem_probe.h"

// Only prints: it adds the prefix and the newline, so callers pass neither, and it neither counts
// nor stops anything. The caller still has to clean up and return 1 itself.
void vkm_fail(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("probe-vkmem: FAIL ", stdout);
    vprintf(fmt, ap);
    fputc('\n', stdout);
    va_end(ap);
}

// Fills in a descriptor and nothing more; the pool becomes known to the GPU memory code through
// vk_pool_init. The addresses come as integers because the checks compute them, and host starts
// null.
pool_t vkm_pool(uint32_t flags, uint64_t mem, uint64_t size, uint64_t game_mem, uint64_t span)
{
    pool_t p{};
    p.magic = NVN_MAGIC_POOL;
    p.flags = flags;
    p.mem = (uint8_t*)(uintptr_t)mem;
    p.size = size;
    p.game_mem = (uint8_t*)(uintptr_t)game_mem;
    p.host = nullptr;
    p.span = span;
    return p;
}

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;

// One batch with one copy and a barrier to host reads, sent and waited for.
void copy_wait(VkBuffer src, uint64_t so, VkBuffer dst, uint64_t dof, uint64_t n)
{
    VkCommandBuffer cb = vk_upload_begin();
    VkBufferCopy r{so, dof, n};
    rc_vkCmdCopyBuffer(cb, src, dst, 1, &r);
    // Waiting for the batch does not by itself make the copied bytes visible to the CPU. This
    // barrier does, and the memcmp calls after a copy_wait depend on it.
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    vk_upload_end();
    // The argument 1 waits for the batch; copy_start passes 0 to send without waiting.
    vk_upload_flush(1);
}

// A staging buffer the check owns.
struct Staging {
    // There is no destructor, so a check that has made a buffer must call destroy on every way
    // out, failures included.
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation alloc = VK_NULL_HANDLE;
    uint8_t* map = nullptr;

    // Failure is not reported here; a check that wants to handle it uses try_make.
    void make(uint64_t n) { map = (uint8_t*)vk_staging(n, &buf, &alloc); }
    int try_make(uint64_t n)
    {
        map = (uint8_t*)vk_staging_try(n, &buf, &alloc);
        return map != nullptr;
    }
    // Needed after the CPU fills map and before the GPU reads the buffer, since the memory may not
    // be host-coherent. inval is the counterpart, called after the GPU has written and before the
    // CPU reads map.
    void flush() { vmaFlushAllocation(vk_ctx()->vma, alloc, 0, VK_WHOLE_SIZE); }
    void inval() { vmaInvalidateAllocation(vk_ctx()->vma, alloc, 0, VK_WHOLE_SIZE); }
    void destroy()
    {
        // With the handles cleared below, a second destroy, or one on a buffer that was never
        // made, does nothing. test_freeze_import relies on this when it fails before the buffer
        // exists.
        if (buf)
            vmaDestroyBuffer(vk_ctx()->vma, buf, alloc);
        buf = VK_NULL_HANDLE;
        alloc = VK_NULL_HANDLE;
        map = nullptr;
    }
};

uint64_t addr_of(const pool_t* p) { return (uint64_t)(uintptr_t)p->mem; }

// Rounds down to whole milliseconds, so 5999.9 ms counts as 5999.
uint64_t elapsed_ms(uint64_t t0) { return (plat_now_ns() - t0) / 1000000; }

}  // namespace

// ---- memory priority ------------------------------------------------------------------

int test_priority(void)
{
    VkCtx* c = vk_ctx();
    uint32_t count = 0;
    vkEnumerateDeviceExtensionProperties(c->phys, nullptr, &count, nullptr);
    // At least one element is requested, because calloc of zero elements may return null, which
    // would be taken for running out of memory.
    VkExtensionProperties* ext = (VkExtensionProperties*)calloc(count ? count : 1, sizeof(VkExtensionProperties));
    if (!ext) {
        vkm_fail("out of memory");
        return 1;
    }
    vkEnumerateDeviceExtensionProperties(c->phys, nullptr, &count, ext);
    int offered = 0;
    for (uint32_t i = 0; i < count; i++)
        offered |= strcmp(ext[i].extensionName, "VK_EXT_memory_priority") == 0;
    free(ext);
    const char* v = cfg_get("QELT_VK_MEM_PRIORITY");
    const char* shown = v ? v : "(unset)";
    // Only the exact text "0" switches the feature off; an unset variable or any other value
    // leaves it on.
    int off = v && strcmp(v, "0") == 0;
    // The device must have the extension on exactly when it is offered and not switched off.
    // Offered 1 with the setting "0" expects 0; offered 1 with the variable unset expects 1.
    if (c->has_memory_priority != (offered && !off)) {
        vkm_fail("VK_EXT_memory_priority offered %d, QELT_VK_MEM_PRIORITY %s, on %d", offered, shown,
             c->has_memory_priority);
        return 1;
    }
    int mode = vk_mem_prio_mode();
    // Switched off, the mode must be 0. Otherwise mode 0 is an error only if the extension is
    // offered; without the offer and without the setting, no mode is rejected.
    if (off ? mode != 0 : offered && mode == 0) {
        vkm_fail("mode %d with QELT_VK_MEM_PRIORITY %s", mode, shown);
        return 1;
    }
    // Counted before the early return below, so a device without memory priority still gets credit
    // for the two consistency checks.
    g_gpu_checks += 2;
    if (!c->has_memory_priority) {
        printf("probe-vkmem: memory priority off (%s)\n", offered ? "QELT_VK_MEM_PRIORITY=0" : "not offered");
        return 0;
    }
    VmaAllocationCreateInfo want{};
    want.requiredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    uint32_t type = 0;
    if (vmaFindMemoryTypeIndex(c->vma, UINT32_MAX, &want, &type) != VK_SUCCESS) {
        vkm_fail("no device-local memory type");
        return 1;
    }
    // With no minimum block count, the pool takes no memory until the first allocation. The 64 KiB
    // allocation below then creates its single 4 MiB block, and info.deviceMemory names that
    // block.
    VmaPoolCreateInfo pi{};
    pi.memoryTypeIndex = type;
    pi.flags = 0;
    pi.blockSize = 4 * MiB;
    pi.minBlockCount = 0;
    pi.maxBlockCount = 1;
    pi.priority = 0.9f;
    VmaPool pool = VK_NULL_HANDLE;
    if (vmaCreatePool(c->vma, &pi, &pool) != VK_SUCCESS) {
        vkm_fail("a pool at priority 0.9");
        return 1;
    }
    VkMemoryRequirements req{};
    req.size = 64 * KiB;
    req.alignment = 64 * KiB;
    // Allows only the memory type the pool was created with.
    req.memoryTypeBits = 1u << type;
    VmaAllocationCreateInfo ai{};
    ai.pool = pool;
    VmaAllocation a = VK_NULL_HANDLE;
    VmaAllocationInfo info{};
    VkResult res = vmaAllocateMemory(c->vma, &req, &ai, &a, &info);
    int moved = 0;
    // The function pointer is null when priorities cannot be changed after allocation; the check
    // then passes on the allocation alone. The calls return no result, so this part shows only
    // that they can be made on a live block.
    if (res == VK_SUCCESS && info.deviceMemory && c->set_memory_priority) {
        c->set_memory_priority(c->device, info.deviceMemory, 0.2f);
        c->set_memory_priority(c->device, info.deviceMemory, 0.9f);
        moved = 1;
    }
    // VMA requires a custom pool to be empty when it is destroyed, so the allocation goes first.
    // Both are released before res is examined, which keeps the failure path from leaking the
    // pool.
    if (res == VK_SUCCESS)
        vmaFreeMemory(c->vma, a);
    vmaDestroyPool(c->vma, pool);
    if (res != VK_SUCCESS) {
        vkm_fail("an allocation in the 0.9 pool (%d)", (int)res);
        return 1;
    }
    printf("probe-vkmem: memory priority on, pageable %s: a 0.9 pool's block%s\n",
           c->set_memory_priority ? "on" : "off", moved ? " set to 0.2 and back" : "");
    g_gpu_checks++;
    return 0;
}

// ---- import, write watch and generations ----------------------------------------------

int test_import(pool_t* p1)
{
    uint64_t P = addr_of(p1);
    if (!vk_pool_init(p1)) {
        vkm_fail("vk_pool_init of a CPU-visible pool at %#llx", (unsigned long long)P);
        return 1;
    }
    VkMemSpan s{};
    int ok = vk_mem_resolve(P + 4 * KiB, 128 * KiB, &s);
    // avail runs to the end of the pool, not of the request: 256 KiB minus the 4 KiB start gives
    // 252 KiB, although only 128 KiB were asked for.
    if (!ok || !s.buffer || s.offset != 0x1000 || s.avail != 256 * KiB - 4 * KiB) {
        vkm_fail("resolve inside the imported pool (offset %#llx, avail %#llx)", (unsigned long long)s.offset,
             (unsigned long long)s.avail);
        return 1;
    }
    VkMemSpan past{};
    // Starts 16 bytes before the end and asks for 32, so half of it lies inside. A partly valid
    // range must be refused as a whole.
    if (vk_mem_resolve(P + 256 * KiB - 16, 32, &past)) {
        vkm_fail("a range past the pool end resolved");
        return 1;
    }
    g_gpu_checks += 2;

    // A GPU copy into guest memory, seen by the write watch or not.
    Staging st;
    st.make(128 * KiB);
    rnd_fill(st.map, 128 * KiB);
    st.flush();
    vk_mem_resolve(P + 4 * KiB, 128 * KiB, &s);
    uint64_t pages[64];
    // The result is dropped on purpose: the call clears earlier writes from the record, so that
    // the next query after the copy counts only what came with the copy.
    mem_written_pages(P, 256 * KiB, pages, 64);
    // A GPU write to guest memory is bracketed: announced here before the copy, completed by
    // vk_gpu_written once the batch has finished. The comparison must come after the second call,
    // because with shadow copies that is where the bytes are written back.
    vk_mem_gpu_pending(P + 4 * KiB, 128 * KiB);
    copy_wait(st.buf, 0, s.buffer, s.offset, 128 * KiB);
    vk_gpu_written(P + 4 * KiB, 128 * KiB);
    if (memcmp((const void*)(uintptr_t)(P + 4 * KiB), st.map, 128 * KiB) != 0) {
        vkm_fail("GPU copy into the imported heap range differs from the source");
        st.destroy();
        return 1;
    }
    // Recorded and printed, never failed on, since a GPU write may or may not show up in the
    // watch. The copy covers 128 KiB in 4 KiB pages, hence 32. The call also empties the record
    // before the CPU writes below.
    g_gpu_seen = mem_written_pages(P, 256 * KiB, pages, 64);
    printf("probe-vkmem: GPU copy of 128 KiB into the imported heap: equal; write watch reported %llu of 32 pages\n",
           (unsigned long long)g_gpu_seen);

    // CPU writes to four pages, reported page-exact.
    uint8_t* cpu = (uint8_t*)(uintptr_t)(P + 0x30000);
    rnd_fill(cpu, 16 * KiB);
    uint64_t n = mem_written_peek(P, 256 * KiB, pages, 64);
    // 16 KiB from offset 0x30000 are the pages 0x30000, 0x31000, 0x32000 and 0x33000. The list
    // must hold full addresses in rising order, so the first and last entries together with the
    // count pin down the set.
    if (n != 4 || pages[0] != P + 0x30000 || pages[3] != P + 0x33000) {
        vkm_fail("CPU writes to 4 pages: %llu reported", (unsigned long long)n);
        st.destroy();
        return 1;
    }
    vk_mem_resolve(P + 0x30000, 16 * KiB, &s);
    // Brings the CPU's writes into the buffer the GPU reads when the pool is shadowed; without it
    // the copy below could read old bytes.
    vk_mem_shadow_sync(0);
    copy_wait(s.buffer, s.offset, st.buf, 0, 16 * KiB);
    st.inval();
    // The outcome is kept so that the staging buffer can be released once, ahead of both the
    // failure and the success path.
    int same = memcmp(st.map, cpu, 16 * KiB) == 0;
    st.destroy();
    if (!same) {
        vkm_fail("GPU read of CPU-written heap differs");
        return 1;
    }

    // Page generations.
    uint64_t g0 = 0, g1 = 0, g2 = 0;
    // Takes g0 as the starting point. Each later query passes the generation of an earlier one and
    // gets 1 for written since then, 0 for not written, or -1 for a range that is not tracked.
    vk_mem_changed(P, 256 * KiB, 0, &g0);
    *(volatile uint8_t*)(uintptr_t)(P + 0x8000) = 1;
    if (vk_mem_changed(P + 0x8000, 4 * KiB, g0, &g1) != 1) {
        vkm_fail("a CPU write after a generation is not seen");
        return 1;
    }
    // Queries the whole pool, but against g1, which was taken after the write at 0x8000; that
    // write must not be reported a second time.
    if (vk_mem_changed(P, 256 * KiB, g1, &g2) != 0) {
        vkm_fail("no write since the last generation is reported as written");
        return 1;
    }
    // No byte is stored here. The 4-byte notice alone must make the query of the page report a
    // write.
    vk_guest_written(P + 0x9000, 4);
    if (vk_mem_changed(P + 0x9000, 4 * KiB, g2, nullptr) != 1) {
        vkm_fail("an explicit guest_written range is not seen");
        return 1;
    }
    // An untracked range must give -1 and not 0, or a caller would take it for memory known to be
    // unchanged.
    if (vk_mem_changed(0x7010000000ull, 4 * KiB, 0, nullptr) != -1) {
        vkm_fail("the kernel region is reported as tracked");
        return 1;
    }
    printf("probe-vkmem: write watch: CPU writes reported page-exact; generations see CPU and explicit writes\n");
    g_gpu_checks += 7;
    return 0;
}

// ---- file reads into watched pages ------------------------------------------------------

int test_readfile(pool_t* p1)
{
    char dir[1024];
    if (!plat_temp_dir(dir, sizeof dir)) {
        vkm_fail("temp directory");
        return 1;
    }
    char path[1100];
    // The process id keeps two runs at the same time from sharing a file.
    snprintf(path, sizeof path, "%s/tvk-%u.tmp", dir, plat_process_id());
    std::vector<uint8_t> data(8 * KiB);
    rnd_fill(data.data(), data.size());
    if (!plat_file_write(path, data.data(), data.size())) {
        vkm_fail("temp file write");
        return 1;
    }
    const char* labels[2] = {"buffered", "unbuffered"};
    // Two separate 8 KiB targets, ending at 0x3A000 and 0x3C000. They start above the pages
    // test_import writes and end where test_merge begins.
    const uint64_t at[2] = {0x38000, 0x3A000};
    for (int k = 0; k < 2; k++) {
        // Unbuffered reads usually demand an aligned address, length and offset; the page-aligned
        // target, the 8 KiB length and offset 0 meet that.
        PlatFile f = k ? plat_file_open_unbuffered(path) : plat_file_open(path);
        if (!f) {
            vkm_fail("temp file open");
            plat_file_delete(path);
            return 1;
        }
        uint64_t dst = addr_of(p1) + at[k], pages[8];
        // Empties the watch record for the two target pages, so the count after the read belongs
        // to the read.
        mem_written_pages(dst, 8 * KiB, pages, 8);
        uint64_t t0 = plat_now_ns();
        int64_t got = plat_file_pread(f, (void*)(uintptr_t)dst, 8192, 0);
        uint64_t us = (plat_now_ns() - t0) / 1000;
        plat_file_close(f);
        if (got != 8192 || memcmp((const void*)(uintptr_t)dst, data.data(), 8192) != 0) {
            vkm_fail("ReadFile (%s) result", labels[k]);
            plat_file_delete(path);
            return 1;
        }
        // Only the file's bytes can fail this check. Whether the watch notices pages filled by the
        // system is a finding, kept in g_rf_seen for each kind of read.
        g_rf_seen[k] = mem_written_pages(dst, 8 * KiB, pages, 8);
        printf("probe-vkmem: ReadFile %s of 8 KiB into a watched page: %llu us, write watch saw %llu of 2 pages\n",
               labels[k], (unsigned long long)us, (unsigned long long)g_rf_seen[k]);
    }
    plat_file_delete(path);
    g_gpu_checks += 2;
    return 0;
}

// ---- virtual pages over a physical pool -----------------------------------------------------

int test_virtual(pool_t* phys, pool_t* virt)
{
    // The physical pool is registered first, since the virtual pool's mappings will refer to it.
    if (!vk_pool_init(phys) || !vk_pool_init(virt)) {
        vkm_fail("vk_pool_init of physical / virtual pools");
        return 1;
    }
    // In 64 KiB pages, virtual pages 0 and 1 go to physical pages 2 and 3, and virtual page 5 goes
    // to physical page 0. No virtual page keeps its own number, so a lookup that skipped the
    // mapping would show up.
    nvn_mapping_t m[2]{};
    m[0].physical_pool = phys;
    m[0].physical_offset = 0x20000;
    m[0].virtual_offset = 0;
    m[0].size = 0x20000;
    m[1].physical_pool = phys;
    m[1].physical_offset = 0;
    m[1].virtual_offset = 0x50000;
    m[1].size = 0x10000;
    if (!vk_pool_map_virtual(virt, 2, m)) {
        vkm_fail("MapVirtual of 2 requests");
        return 1;
    }
    uint64_t P = addr_of(phys), V = addr_of(virt);
    VkMemSpan ps{}, s{};
    if (!vk_mem_resolve(P, 256 * KiB, &ps) || ps.offset != 0 || !ps.alloc) {
        vkm_fail("resolve of the physical pool");
        return 1;
    }
    // Virtual offset 8 in page 0 lands at 0x20000 + 8 = 0x20008 in the physical pool's own buffer.
    if (!vk_mem_resolve(V + 8, 4, &s) || s.buffer != ps.buffer || s.offset != 0x20008) {
        vkm_fail("virtual page 0 -> %#llx", (unsigned long long)s.offset);
        return 1;
    }
    if (!vk_mem_resolve(V + 0x10010, 16, &s) || s.buffer != ps.buffer || s.offset != 0x30010) {
        vkm_fail("virtual page 1 -> %#llx", (unsigned long long)s.offset);
        return 1;
    }
    // Crosses from page 0 into page 1, which are neighbours in physical memory too, so one span
    // can cover both. From 0x8000 to the hole at 0x20000 leaves exactly 0x18000 bytes.
    if (!vk_mem_resolve(V + 0x8000, 0x18000, &s) || s.avail != 0x18000) {
        vkm_fail("contiguous pages 0-1 (avail %#llx)", (unsigned long long)s.avail);
        return 1;
    }
    // The first 0x8000 bytes are mapped and the rest fall into page 2; the whole request must
    // fail, not come back shortened.
    if (vk_mem_resolve(V + 0x18000, 0x10000, &s)) {
        vkm_fail("a range into unmapped page 2 resolved");
        return 1;
    }
    if (vk_mem_resolve(V + 0x20000, 4, &s)) {
        vkm_fail("unmapped page 2 resolved");
        return 1;
    }
    VkMemSpan p5{};
    if (!vk_mem_resolve(V + 0x50000, 0x10000, &p5) || p5.offset != 0 || p5.alloc_offset != 0) {
        vkm_fail("virtual page 5 -> %#llx", (unsigned long long)p5.offset);
        return 1;
    }
    // A GPU fill through page 5, read back from physical page 0.
    Staging st;
    st.make(256);
    VkCommandBuffer cb = vk_upload_begin();
    rc_vkCmdFillBuffer(cb, p5.buffer, p5.offset + 256, 256, 0xA5C3A5C3u);
    // The fill and the copy that follows go into separate batches with no wait between them, so
    // this barrier is what makes the copy see the filled bytes.
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    vk_upload_end();
    // Reads through the physical pool's span at the same offset 256, so the pattern is found only
    // if both addresses reach the same memory.
    copy_wait(ps.buffer, 256, st.buf, 0, 256);
    st.inval();
    int filled = 1;
    for (int i = 0; i < 64; i++) {
        uint32_t w;
        memcpy(&w, st.map + 4 * i, 4);
        filled &= w == 0xA5C3A5C3u;
    }
    st.destroy();
    if (!filled) {
        vkm_fail("a GPU fill through virtual page 5 is not in physical page 0");
        return 1;
    }
    // A request without a physical pool removes the mapping of its virtual range.
    nvn_mapping_t un{};
    un.physical_pool = nullptr;
    un.virtual_offset = 0;
    un.size = 0x10000;
    if (!vk_pool_map_virtual(virt, 1, &un)) {
        vkm_fail("MapVirtual unmap");
        return 1;
    }
    if (vk_mem_resolve(V + 8, 4, &s)) {
        vkm_fail("unmapped page 0 still resolves");
        return 1;
    }
    // Pages 0 and 1 were mapped by one request; removing page 0 must split it and leave page 1 at
    // 0x30000.
    if (!vk_mem_resolve(V + 0x10000, 16, &s) || s.offset != 0x30000) {
        vkm_fail("page 1 lost by unmapping page 0");
        return 1;
    }
    printf("probe-vkmem: virtual pool: 3 pages mapped, 1 unmapped, resolution and a GPU write through the alias "
           "correct\n");
    g_gpu_checks += 12;
    return 0;
}

// ---- shadow merge and submit captures ----------------------------------------------------

// The game's submit n and the start of its replay. With submit captures on
// (QELT_SHADOW_SUBMIT) a pool the shadow sync has asked once gets the CPU's
// writes only from the captures at the game's submits, so the check submits
// as the game would; without captures the capture does nothing.
void submit_and_replay(uint64_t n)
{
    // The capture comes before the replay number moves on, so the bytes of submit n are already
    // held when a sync for replay n looks for them.
    vk_mem_shadow_capture(n);
    vk_replay_submit = n;
}

int test_merge(pool_t* p1)
{
    uint64_t A = addr_of(p1) + 0x3C000;
    uint8_t* g = (uint8_t*)(uintptr_t)A;
    Staging st;
    st.make(256);
    VkMemSpan s{};
    memset(g, 0x01, 256);
    submit_and_replay(1);
    vk_mem_resolve(A, 256, &s);
    vk_mem_shadow_sync(0);
    // From here the range counts as awaiting a GPU write. The CPU's store to byte 64 comes later,
    // and the next sync must still carry it to the GPU instead of skipping the pending range.
    vk_mem_gpu_pending(A, 256);
    g[64] = 7;   // after the GPU write was recorded
    submit_and_replay(2);
    vk_mem_resolve(A, 256, &s);
    vk_mem_shadow_sync(0);
    copy_wait(s.buffer, s.offset, st.buf, 0, 256);
    st.inval();
    if (st.map[64] != 7) {
        vkm_fail("the GPU read %u, not the CPU's 7 written after recording", st.map[64]);
        st.destroy();
        return 1;
    }
    memset(st.map, 0x09, 4);
    st.flush();
    // The GPU changes only bytes 16 to 19 of the 256 announced, so the write-back has to tell
    // changed bytes from untouched ones.
    copy_wait(st.buf, 0, s.buffer, s.offset + 16, 4);
    // Stored after the GPU's copy has finished but before the write-back, so the GPU's buffer
    // still holds the old 1 for this byte.
    g[128] = 5;
    // Must merge byte by byte: 9 at offsets 16 to 19 from the GPU, 7 at 64 and 5 at 128 from the
    // CPU. Copying the whole range back would turn g[128] into 1 again.
    vk_gpu_written(A, 256);
    st.destroy();
    if (g[16] != 9 || g[19] != 9) {
        vkm_fail("the GPU's bytes did not come back (%u)", g[16]);
        return 1;
    }
    if (g[64] != 7 || g[128] != 5) {
        vkm_fail("the write-back reverted the CPU's bytes (%u, %u)", g[64], g[128]);
        return 1;
    }
    printf("probe-vkmem: shadow merge: CPU bytes of a pending range reach the GPU and survive the write-back\n");
    g_gpu_checks += 3;
    return 0;
}

int test_capture(pool_t* p1)
{
    uint64_t A = addr_of(p1) + 0x3E000;
    volatile uint8_t* g = (volatile uint8_t*)(uintptr_t)A;
    Staging st;
    st.make(16);
    VkMemSpan s{};
    // A first round under number 100, whose bytes are not looked at. It makes the shadow sync ask
    // for the pool once, after which the captures supply the CPU's writes.
    vk_mem_shadow_capture(100);
    vk_replay_submit = 100;
    vk_mem_resolve(A, 16, &s);
    vk_mem_shadow_sync(0);
    unsigned r[4] = {0, 0, 0, 0};
    for (unsigned n = 1; n <= 3; n++) {
        g[0] = (uint8_t)n;
        vk_mem_shadow_capture(100 + n);   // the game's submit n
        // Overwrites the byte between submit and replay. For n = 2 the capture holds 2 while
        // memory already holds 12, and replay 102 must read 2.
        g[0] = (uint8_t)(10 + n);
        vk_replay_submit = 100 + n;       // its replay begins
        vk_mem_resolve(A, 16, &s);
        vk_mem_shadow_sync(0);
        copy_wait(s.buffer, s.offset, st.buf, 0, 16);
        st.inval();
        r[n] = st.map[0];
    }
    st.destroy();
    // The first round is printed but not required. The check needs captures to be on: a GPU
    // reading the memory as it stands would get 12 and 13 here.
    if (r[2] != 2 || r[3] != 3) {
        vkm_fail("replays read %u %u %u, not the bytes of their submits (1 2 3)", r[1], r[2], r[3]);
        return 1;
    }
    printf("probe-vkmem: submit captures: each replay reads the CPU's bytes as at its submit (%u %u %u)\n", r[1], r[2],
           r[3]);
    g_gpu_checks++;
    return 0;
}

// ---- frozen imported memory ------------------------------------------------------------

namespace {

constexpr uint64_t G = 0x9e3779b97f4a7c15ull;
// Serves as both size and alignment of the tested range, because mem_freeze is given only an
// address.
constexpr uint64_t REGION = 2 * MiB;

// Writes REGION bytes as 64-bit words counting up from seed, so p must be 8-byte aligned and have
// that much room. Each phase uses other multiples of G as seeds, which lets a comparison catch
// data left from an earlier cycle.
void fill64(void* p, uint64_t seed)
{
    uint64_t* w = (uint64_t*)p;
    for (uint64_t i = 0; i < REGION / 8; i++)
        w[i] = seed + i;
}

// 32 copies of the range in one batch, each after the one before; sent
// without waiting. Returns the batch's number.
uint64_t copy_start(VkBuffer src, uint64_t so, VkBuffer dst, uint64_t dof)
{
    VkCommandBuffer cb = vk_upload_begin();
    VkBufferCopy r{so, dof, REGION};
    // 32 copies of 2 MiB move 64 MiB, which gives phase D time to freeze while the batch still
    // runs. The barriers force the copies into sequence; they all write the same destination.
    for (int i = 0; i < 32; i++) {
        if (i)
            vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                  VK_PIPELINE_STAGE_2_COPY_BIT,
                                  VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT);
        rc_vkCmdCopyBuffer(cb, src, dst, 1, &r);
    }
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    vk_upload_end();
    // The returned number is what vk_upload_done and wait_seq take. Until it is done, neither
    // buffer may be read back or destroyed.
    return vk_upload_flush(0);
}

int wait_seq(uint64_t seq, uint64_t limit_ms)
{
    uint64_t t0 = plat_now_ns();
    // Completion is tested before the time, so a batch that has already finished succeeds whatever
    // the limit.
    while (!vk_upload_done(seq)) {
        if (elapsed_ms(t0) > limit_ms)
            return 0;
        plat_sleep_ms(1);
    }
    return 1;
}

// R and r are the same address as a number and as a pointer, and s is the GPU's view of it. For an
// imported region that view is the very same memory, so the CPU's compare through r sees what the
// GPU wrote there.
struct Frozen {
    uint64_t R;
    uint8_t* r;
    VkMemSpan s;
    Staging st;

    void gpu_read()
    {
        copy_wait(s.buffer, s.offset, st.buf, 0, REGION);
        st.inval();
    }
    void gpu_write()
    {
        // The order matters: flush the source, announce the write, copy and wait, then report it
        // as done. None of these steps stores to the region through r, so a frozen region can stay
        // frozen.
        st.flush();
        vk_mem_gpu_pending(R, REGION);
        copy_wait(st.buf, 0, s.buffer, s.offset, REGION);
        vk_gpu_written(R, REGION);
    }
    // Only reads the region, which a freeze permits, so comparing does not thaw it. After a GPU
    // read, st must have been invalidated first.
    int equal() const { return memcmp(r, st.map, REGION) == 0; }
};

// The phases after the set-up; the caller cleans up. *hold = the first
// freeze's wait, *busy = freezes that landed during GPU work, *b_thawed = 1
// when the GPU's write in phase B thawed the region (reported on a CPU
// device, where the "GPU" writes with the CPU).
int fi_run(Frozen& f, uint64_t* hold, uint32_t* busy, int* b_thawed)
{
    const int cpu_device = vk_ctx()->props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    // A: the GPU reads a frozen region.
    fill64(f.r, G * 1);
    uint64_t t0 = plat_now_ns();
    // A freeze can be refused for a while after the pool is created, so it is retried every 20 ms
    // for just under 6 seconds. The later phases allow no retry.
    while (!mem_freeze(f.R) && elapsed_ms(t0) <= 5999)
        plat_sleep_ms(20);
    *hold = elapsed_ms(t0);
    if (!mem_frozen(f.R)) {
        vkm_fail("frozen import A: mem_freeze of the imported region at %#llx refused for %llu ms",
             (unsigned long long)f.R, (unsigned long long)*hold);
        return 1;
    }
    f.gpu_read();
    if (!f.equal()) {
        vkm_fail("frozen import A: the GPU's read of a frozen imported region differs");
        return 1;
    }

    // B: the GPU writes it; a CPU write thaws it through a fault.
    fill64(f.st.map, G * 2);
    f.gpu_write();
    if (!f.equal()) {
        vkm_fail("frozen import B: the GPU's write into a frozen imported region differs");
        return 1;
    }
    *b_thawed = !mem_frozen(f.R);
    if (*b_thawed) {
        if (!cpu_device) {
            vkm_fail("frozen import B: the GPU's write thawed the region");
            return 1;
        }
        // Frozen again, so that the CPU's write below has a block to thaw.
        if (!mem_freeze(f.R)) {
            vkm_fail("frozen import B: mem_freeze after the GPU's write refused");
            return 1;
        }
    }
    // Called for its side effect of starting the counters afresh, so that the number read after
    // the store below belongs to that store.
    mem_freeze_stats(nullptr, nullptr, nullptr, nullptr);
    // One byte is enough to thaw the whole region. The store faults on the read-only page, the
    // region is thawed, and the store then completes.
    f.r[0x1234] ^= 1;
    uint64_t fault_thaws = 0;
    mem_freeze_stats(nullptr, nullptr, &fault_thaws, nullptr);
    if (!fault_thaws || mem_frozen(f.R)) {
        vkm_fail("frozen import B: a CPU write did not thaw the region by a fault (%llu fault thaws)",
             (unsigned long long)fault_thaws);
        return 1;
    }

    // C: 1000 freeze cycles.
    for (uint32_t j = 0; j < 1000; j++) {
        // After the first cycle the region is normally still frozen here, so the fill also runs
        // through the thaw by fault before the next freeze.
        fill64(f.r, G * (100 + j));
        if (!mem_freeze(f.R)) {
            vkm_fail("frozen import C: mem_freeze refused at cycle %u", j);
            return 1;
        }
        f.gpu_read();
        if (!f.equal()) {
            vkm_fail("frozen import C: the GPU's read differs at cycle %u", j);
            return 1;
        }
        fill64(f.st.map, G * (5000 + j));
        f.gpu_write();
        if (!f.equal()) {
            vkm_fail("frozen import C: the GPU's write differs at cycle %u", j);
            return 1;
        }
    }

    // D: freezes while the GPU's copies run.
    *busy = 0;
    // Odd cycles have the GPU read the region, even ones have it write, starting with a write at k
    // = 0.
    for (uint32_t k = 0; k < 200; k++) {
        uint64_t seq;
        if (k & 1) {
            fill64(f.r, G * (9000 + k));
            seq = copy_start(f.s.buffer, f.s.offset, f.st.buf, 0);
        } else {
            // The previous cycle left the region frozen, and nothing else on the CPU side of an
            // even cycle writes to it. This store thaws it so that the freeze below has work to
            // do; the GPU's copy then replaces the byte.
            f.r[0] ^= 1;
            fill64(f.st.map, G * (9000 + k));
            f.st.flush();
            vk_mem_gpu_pending(f.R, REGION);
            seq = copy_start(f.st.buf, 0, f.s.buffer, f.s.offset);
        }
        // Sampled right before the freeze, as the nearest sign that the freeze comes while the
        // copies are running.
        if (!vk_upload_done(seq))
            (*busy)++;
        if (!mem_freeze(f.R)) {
            vkm_fail("frozen import D: mem_freeze refused at cycle %u", k);
            return 1;
        }
        // Nothing may be compared before the copies end, and vk_gpu_written may report the write
        // only after that.
        if (!wait_seq(seq, 5000)) {
            vkm_fail("frozen import D: the GPU's copies of cycle %u did not finish in 5 s", k);
            return 1;
        }
        if (k & 1) {
            f.st.inval();
            if (!f.equal()) {
                vkm_fail("frozen import D: the GPU's read under a freeze differs at cycle %u", k);
                return 1;
            }
        } else {
            vk_gpu_written(f.R, REGION);
            if (!f.equal()) {
                vkm_fail("frozen import D: the GPU's write under a freeze differs at cycle %u", k);
                return 1;
            }
        }
    }
    // At least 90 percent of the freezes must have met running copies; with fewer, equal data
    // would say little about freezing under GPU work.
    if (*busy < 180) {
        vkm_fail("frozen import D: the freeze landed during GPU work in %u of 200 cycles", *busy);
        return 1;
    }
    return 0;
}

}  // namespace

int test_freeze_import(uint64_t heap)
{
    // The check needs the GPU on the region's own pages: with shadow copies
    // the pool has none over them.
    if (vk_mem_shadow_on()) {
        printf("probe-vkmem: frozen import region: skipped (pools get shadow copies here, not imports; "
               "QELT_SHADOW=0 imports them)\n");
        return 0;
    }
    Frozen f{};
    // Rounds up to the next 2 MiB boundary. With heap = 0x10001000, adding 48 MiB gives
    // 0x13001000, which becomes 0x13200000. Rounding adds less than 2 MiB, so the region ends
    // within the first 52 MiB of the heap.
    f.R = (heap + 48 * MiB + REGION - 1) & ~(REGION - 1);
    f.r = (uint8_t*)(uintptr_t)f.R;
    if (f.R + REGION > heap + 64 * MiB) {
        vkm_fail("frozen import: no 2 MiB region left in the 64 MiB heap (%#llx)", (unsigned long long)f.R);
        return 1;
    }
    memset(f.r, 0, REGION);
    // A local descriptor, so it must be handed to vk_pool_fini before this function returns.
    pool_t pool = vkm_pool(0x24, f.R, REGION, f.R, 0);
    if (!vk_pool_init(&pool)) {
        vkm_fail("frozen import: vk_pool_init of the region at %#llx", (unsigned long long)f.R);
        return 1;
    }
    // rc starts as failure, so each branch below only reports its reason and all of them share one
    // clean-up; only fi_run can set it to 0.
    int rc = 1, state = 0;
    uint64_t hold = 0;
    uint32_t busy = 0;
    int b_thawed = 0;
    if (!vk_mem_resolve(f.R, REGION, &f.s) || !f.s.buffer || f.s.avail < REGION) {
        vkm_fail("frozen import: resolve of the region");
    } else if ((state = vk_mem_shadow_state(f.R)) != 1) {
        vkm_fail("frozen import: the region is not imported (backing %d): the GPU would not touch its pages", state);
    } else if (!f.st.try_make(REGION)) {
        vkm_fail("frozen import: staging buffer");
    } else {
        rc = fi_run(f, &hold, &busy, &b_thawed);
    }
    // A failure in phase D can leave copies running. They have to finish before the staging buffer
    // and the pool they use are destroyed.
    vk_upload_flush(1);
    f.st.destroy();
    vk_pool_fini(&pool);
    if (rc)
        return 1;
    if (b_thawed)
        printf("probe-vkmem: frozen import B: the GPU's write thawed the region by a fault: a CPU device, whose "
               "\"GPU\" writes the pages with the CPU (reported, not required)\n");
    g_gpu_checks += 8;
    printf("probe-vkmem: frozen import region: GPU read and write while read-only equal, 1000 freeze cycles equal, %u "
           "of 200 freezes during GPU work, all equal (the new pool's thaw hold lasted %llu ms)\n",
           busy, (unsigned long long)hold);
    return 0;
}
