// Compute-input hashing and the uniform watch (vk_diag.h): guest-side hashes
// taken while the dispatch is recorded, GPU-side ones from copies the GPU makes
// right before (and after) it, compared on the completion thread.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/diag/vk_diag_knobs.h"
#include "gfx/vk/mem/vk_mem.h"
#include "platform/platform.h"

// Turns a dispatch's buffers into log lines that show whether the CPU and the GPU saw the same
// bytes. vk_cs_hash_pick settles the settings on first use and tests the call site; vk_cs_hash
// then fills one CsCopy, records the buffer copies and queues the record on the submission's
// fence, where done hashes the copies, logs them and frees the record. vk_ubo_watch_at stands
// apart: it records no commands and logs at once. Both counts start at -1 and are published with a
// release store after their address lists are filled, so a reader that sees a count may read its
// list without the lock.
int vk_cs_hash_n = -1;
int vk_ubo_watch_n = -1;

namespace {

constexpr int CS_RANGES = 17;   // storage buffers 0-15, then the indirect arguments
constexpr int CS_UBOS = 18;
constexpr int UW_MAX_LINES = 20000;

// One dispatch and side, from its recording to its completion.
struct CsCopy {
    uint64_t frame, caller;
    uint64_t addr[CS_RANGES];
    uint64_t seq;
    uint64_t sz[CS_RANGES];   // 0: not copied
    uint64_t at[CS_RANGES];   // offset in the host copy
    // Hash of the snapshot's bytes, or of guest memory with the lowest bit flipped when there is
    // no snapshot; 0 when neither could be read.
    uint32_t uh[CS_UBOS];
    uint32_t gh[CS_RANGES];   // 0: none
    uint64_t ua[CS_UBOS];
    uint64_t us[CS_UBOS];
    int post;
    VkBuffer host;
    VmaAllocation alloc;
    uint8_t* map;
};

PlatMutex lock;   // the decisions, the numbering, the watch's marks
uint64_t callers[4];
uint64_t max_bytes = 8ull << 20;
uint64_t seq_frame, seq;

const uint8_t* (*peek_seam)(uint64_t addr, uint64_t n, uint64_t align);
const uint8_t* usnap_peek(uint64_t addr, uint64_t n, uint64_t align)
{
    return peek_seam ? peek_seam(addr, n, align) : vk_usnap_peek(addr, n, align);
}

uint64_t watch[4];
// The + 1 keeps 0 free for "not logged yet", so frame 0 can be logged too.
uint64_t watch_last[4];   // frame last logged + 1
int watch_lines;

// Guest bytes the CPU can read: outside the GPU-only window, which has no
// pages behind it.
int cpu_bytes(uint64_t addr, uint64_t n)
{
    // An addr + n that wraps past 2^64 gives an end below addr and is refused.
    uint64_t end = addr + n;
    return addr && end >= addr && (end <= NVN_GPU_WINDOW_LO || addr >= NVN_GPU_WINDOW_HI);
}

// Up to 4 hexadecimal addresses, "," between; stops at an empty entry or one
// that is exactly "0".
int parse_list(const char* v, uint64_t (&out)[4])
{
    int n = 0;
    while (v && n < 4) {
        const char* e = strchr(v, ',');
        size_t len = e ? (size_t)(e - v) : strlen(v);
        if (!len || (len == 1 && v[0] == '0'))
            break;
        char tmp[32];
        snprintf(tmp, sizeof tmp, "%.*s", (int)(len < sizeof tmp ? len : sizeof tmp - 1), v);
        out[n++] = strtoull(tmp, nullptr, 16);
        v = e ? e + 1 : nullptr;
    }
    return n;
}

// Call with the lock held. The repeated check lets a thread that waited for the lock leave the
// first thread's decision alone.
void decide_locked(void)
{
    if (vk_cs_hash_n >= 0)
        return;
    int n = parse_list(vk_diag_cs_hash(), callers);
    const char* mx = vk_diag_cs_hash_max();
    // The setting counts KiB: "64" allows ranges up to 65536 bytes; unset or empty means 8 MiB.
    max_bytes = mx && *mx ? strtoull(mx, nullptr, 10) * 1024 : 8ull << 20;
    if (n) {
        vk_usnap_host_wanted = 1;
        rt_log("vk: inputs of %d dispatch call sites hashed (QELT_CS_HASH)", n);
    }
    __atomic_store_n(&vk_cs_hash_n, n, __ATOMIC_RELEASE);
}

// A guest copy's hash; 0 when the bytes cannot be read or copied.
uint32_t guest_h32(uint64_t addr, uint64_t n, int* ok)
{
    *ok = 0;
    if (!cpu_bytes(addr, n))
        return 0;
    uint8_t* tmp = (uint8_t*)malloc(n ? n : 1);
    if (!tmp)
        return 0;
    mem_copy_out(tmp, addr, n);
    uint32_t h = vk_cs_h32(tmp, n);
    free(tmp);
    *ok = 1;
    return h;
}

// Runs once the fence is reached and owns the record: it destroys the host buffer, if one was
// made, and frees the record at the end.
void done(void* arg)
{
    CsCopy* r = (CsCopy*)arg;
    VkCtx* c = vk_ctx();
    // Host memory that is not coherent must be invalidated before the CPU reads what the GPU
    // wrote.
    if (r->host && c)
        vmaInvalidateAllocation(c->vma, r->alloc, 0, VK_WHOLE_SIZE);
    const char* dir = r->post ? nullptr : vk_diag_cs_hash_dump();
    char text[1604];
    size_t len = 0;
    auto add = [&](const char* fmt, auto... a) {
        if (len < sizeof text) {
            int k = snprintf(text + len, sizeof text - len, fmt, a...);
            // snprintf returns the length it wanted, not what it wrote, so len is clamped to the
            // terminator's place: at 1590, a 30-character piece gives 1603, not 1620. Later pieces
            // then have room for the terminator alone.
            if (k > 0)
                len = len + (size_t)k < sizeof text ? len + (size_t)k : sizeof text - 1;
        }
    };
    text[0] = 0;
    for (int i = 0; i < CS_RANGES; i++) {
        if (!r->sz[i])
            continue;
        const uint8_t* bytes = r->map + r->at[i];
        uint32_t h = vk_cs_h32(bytes, r->sz[i]);
        add(" %s%d=%llx+%x:%08x", i < 16 ? "s" : "args", i < 16 ? i : 0, (unsigned long long)r->addr[i],
            (unsigned)r->sz[i], h);
        // gh was stored with its lowest bit set, so the GPU's hash gets the same bit before
        // comparing. The guest hash is printed just when the two differ.
        if (r->gh[i] && r->gh[i] != (h | 1))
            add(":g%08x", r->gh[i]);
        if (dir) {
            char path[512];
            snprintf(path, sizeof path, "%s/f%llu-%llx-s%d.bin", dir, (unsigned long long)r->frame,
                     (unsigned long long)r->caller, i);
            if (FILE* f = fopen(path, "wb")) {
                fwrite(bytes, 1, r->sz[i], f);
                fclose(f);
            }
        }
    }
    if (!r->post)
        for (int i = 0; i < CS_UBOS; i++)
            if (r->us[i])
                add(" u%d=%llx+%x:%08x", i, (unsigned long long)r->ua[i], (unsigned)r->us[i], r->uh[i]);
    rt_log("csh: f%llu caller %#llx n%llu %s%s", (unsigned long long)r->frame, (unsigned long long)r->caller,
           (unsigned long long)r->seq, r->post ? "post" : "pre", text);
    if (r->host && c)
        vmaDestroyBuffer(c->vma, r->host, r->alloc);
    free(r);
}

}  // namespace

// Xor and multiplication carry nothing downwards, so the low 32 bits never depend on the high
// ones, and 435 (0x1b3) is the low word of the 64-bit prime. Empty input returns the start value.
uint32_t vk_cs_h32(const void* p, size_t n)
{
    const uint8_t* b = (const uint8_t*)p;
    uint32_t h = 0x84222325u;
    for (size_t i = 0; i < n; i++) {
        h ^= b[i];
        h *= 435u;
    }
    return h;
}

int vk_cs_hash_pick(uint64_t caller)
{
    int n = __atomic_load_n(&vk_cs_hash_n, __ATOMIC_ACQUIRE);
    if (n < 0) {
        plat_mutex_lock(&lock);
        decide_locked();
        plat_mutex_unlock(&lock);
        n = vk_cs_hash_n;
    }
    for (int i = 0; i < n; i++)
        if (callers[i] == caller)
            return 1;
    return 0;
}

int vk_cs_hash(const VkCsHashAt& at, uint64_t caller, uint64_t ind, int post)
{
    CsCopy* r = (CsCopy*)calloc(1, sizeof *r);
    if (!r)
        rt_fatal("vk: out of memory (QELT_CS_HASH)");
    r->frame = at.frame;
    r->caller = caller;
    r->post = post;
    plat_mutex_lock(&lock);
    // The pre side takes a new number, restarting at 1 in a new frame. The post side reuses the
    // current one, so a pair shares its number when no other pre call comes between.
    if (!post) {
        if (seq_frame != at.frame) {
            seq_frame = at.frame;
            seq = 0;
        }
        seq++;
    }
    r->seq = seq;
    plat_mutex_unlock(&lock);

    VkMemSpan span[CS_RANGES];
    uint64_t total = 0;
    for (int i = 0; i < CS_RANGES; i++) {
        // Indirect dispatch arguments are three 32-bit group counts, hence 12 bytes.
        uint64_t a = i < 16 ? at.ssbo[i].addr : ind, n = i < 16 ? at.ssbo[i].size : ind ? 12 : 0;
        // A skipped range keeps sz 0, which leaves it out of the copy loop and of done.
        if (!a || !n || n > max_bytes || !vk_mem_resolve(a, n, &span[i]) || span[i].avail < n)
            continue;
        r->addr[i] = a;
        r->sz[i] = n;
        r->at[i] = total;
        // Rounds up to a multiple of 4 so that the next range starts aligned: sizes 10 and 12 land
        // at offsets 0 and 12, for a total of 24.
        total += (n + 3) & ~3ull;
        int ok;
        uint32_t g = post ? 0 : guest_h32(a, n, &ok);
        // Setting the lowest bit keeps a real hash from being 0, which means none.
        if (!post && ok)
            r->gh[i] = g | 1;
    }
    if (!post) {
        for (int i = 0; i < CS_UBOS; i++) {
            uint64_t a = at.ubo[i].addr, n = at.ubo[i].size;
            if (!a || n < 1 || n > 65536)
                continue;
            r->ua[i] = a;
            r->us[i] = n;
            if (const uint8_t* snap = usnap_peek(a, n, 1)) {
                r->uh[i] = vk_cs_h32(snap, n);
            } else {
                int ok;
                uint32_t g = guest_h32(a, n, &ok);
                r->uh[i] = ok ? g ^ 1 : 0;
            }
        }
    }

    int cmds = 0;
    // With nothing to copy, host stays null and done skips the buffer work, but the line is still
    // logged.
    if (total) {
        r->map = (uint8_t*)vk_staging(total, &r->host, &r->alloc);
        // Makes earlier GPU writes, on the post side the dispatch's own, visible to the copies.
        vk_cmd_memory_barrier(at.cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        cmds++;
        for (int i = 0; i < CS_RANGES; i++) {
            if (!r->sz[i])
                continue;
            VkBufferCopy c{};
            c.srcOffset = span[i].offset;
            c.dstOffset = r->at[i];
            c.size = r->sz[i];
            rc_vkCmdCopyBuffer(at.cb, span[i].buffer, r->host, 1, &c);
            cmds++;
        }
        // Besides making the copies readable by the host, this holds later commands back until the
        // copies finish; otherwise the dispatch could overwrite a buffer while it is being copied.
        vk_cmd_memory_barrier(at.cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_HOST_BIT | VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                              VK_ACCESS_2_HOST_READ_BIT | VK_ACCESS_2_MEMORY_READ_BIT);
        cmds++;
    }
    // The record belongs to done from here on and must not be touched again.
    vk_completion_add(at.fence, done, r);
    return cmds;
}

void vk_ubo_watch_at(const VkCsHashAt& at)
{
    int n = __atomic_load_n(&vk_ubo_watch_n, __ATOMIC_ACQUIRE);
    if (n < 0) {
        plat_mutex_lock(&lock);
        if (vk_ubo_watch_n < 0) {
            int k = parse_list(vk_diag_ubo_watch(), watch);
            if (k)
                vk_usnap_host_wanted = 1;
            __atomic_store_n(&vk_ubo_watch_n, k, __ATOMIC_RELEASE);
        }
        plat_mutex_unlock(&lock);
        n = vk_ubo_watch_n;
    }
    for (int b = 0; b < CS_UBOS; b++) {
        uint64_t a = at.ubo[b].addr;
        for (int j = 0; a && j < n; j++) {
            if (watch[j] != a)
                continue;
            plat_mutex_lock(&lock);
            // Test and mark happen under one lock, so two threads binding the same buffer in a
            // frame log it once.
            int take = watch_lines < UW_MAX_LINES && watch_last[j] != at.frame + 1;
            if (take) {
                watch_last[j] = at.frame + 1;
                watch_lines++;
            }
            plat_mutex_unlock(&lock);
            if (!take)
                continue;
            // The first 128 bytes, or the whole buffer when it is smaller (a
            // snapshot holds no more than the bound range).
            uint64_t len = at.ubo[b].size && at.ubo[b].size < 128 ? at.ubo[b].size : 128;
            uint8_t guest[128] = {}, shown[128] = {};
            int have_guest = cpu_bytes(a, len);
            if (have_guest)
                mem_copy_out(guest, a, len);
            const uint8_t* snap = usnap_peek(a, len, 1);
            memcpy(shown, snap ? snap : guest, len);
            char words[32 * 9 + 1] = "";
            // A 50-byte buffer prints 13 words, the last one padded by the zeros shown was
            // initialised with.
            for (uint64_t w = 0; w < (len + 3) / 4; w++) {
                uint32_t v;
                memcpy(&v, shown + 4 * w, 4);
                snprintf(words + 9 * w, 10, " %08x", v);
            }
            // "live" means no snapshot was found, so the words come from guest memory, or are
            // zeros if the CPU cannot read it.
            const char* what = !snap                                          ? "live"
                               : have_guest && !memcmp(snap, guest, len) ? "snap"
                                                                           : "snap (guest differs)";
            rt_log("uw: f%llu %#llx %s%s", (unsigned long long)at.frame, (unsigned long long)a, what, words);
        }
    }
}

void vk_cs_hash_seam_reset(void)
{
    plat_mutex_lock(&lock);
    vk_cs_hash_n = -1;
    vk_ubo_watch_n = -1;
    seq_frame = seq = 0;
    memset(watch_last, 0, sizeof watch_last);
    watch_lines = 0;
    plat_mutex_unlock(&lock);
}

void vk_cs_hash_seam_peek(const uint8_t* (*peek)(uint64_t addr, uint64_t n, uint64_t align)) { peek_seam = peek; }
