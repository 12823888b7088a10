// Read-back of indirect draw arguments (a diagnosis, off unless QELT_IND_READ
// or QELT_IND_CHECK asks for it): the indirect draws of a pass are noted, and
// at the pass end their argument records, draw counts and optionally the
// buffers they read are copied into a host buffer; once the submission has
// completed, the completion thread logs what the GPU drew. Also the
// measurement knob IND_BARRIER (barriers after passes with indirect draws).
//
// Threads: notes and pass ends come from the recording thread of the pass
// ("vk replay" or a chunk worker). Each recording thread keeps the draws and
// buffers of its own open pass, so that several threads record passes at
// once without sharing a list and each pass end copies only its own draws;
// the settings come from the replay's record, logged at the first look under
// a lock. pass_done runs on "vk completion"
// and owns what it is handed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_rec.h"
#include "gfx/vk/device/vk_sync.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/mem/vk_mem.h"
#include "platform/platform.h"

#if defined(QELT_RACE_ANNOTATIONS) && __has_include(<valgrind/helgrind.h>)
#include <valgrind/helgrind.h>
// The settings are published by an atomic flag a race checker cannot see.
#define I_HG_ATOMIC(p, n) ANNOTATE_BENIGN_RACE_SIZED(p, n, "atomic")
#define I_HG_PUBLISH(p) ANNOTATE_HAPPENS_BEFORE(p)
#define I_HG_SEEN(p) ANNOTATE_HAPPENS_AFTER(p)
#else
// Without the annotations the macros still name their argument but do nothing.
#define I_HG_ATOMIC(p, n) ((void)(p))
#define I_HG_PUBLISH(p) ((void)(p))
#define I_HG_SEEN(p) ((void)(p))
#endif

namespace {

// Buffers hashed per draw at most; add_res drops those beyond it.
constexpr uint32_t kRecCap = 24;

// One noted indirect draw: where its arguments lie, where their copy goes in the host buffer, and
// what the CPU saw when it was noted.
struct IndDraw {
    VkBuffer buf, cbuf;
    VkDeviceSize off, coff;
    // at is the byte offset of the draw's records in the pass's host buffer.
    uint32_t vs, stride, max, at;
    // fi_at is the byte offset of firstInstance in a record: 12 for a plain draw, 16 for an
    // indexed one. instanceCount is at 4 in both.
    uint8_t has_count, fi_at;
    uint32_t cpu_ic, cpu_fi;
    // How many submits had been made but not yet replayed when the draw was noted.
    uint64_t ahead;
    uint64_t ssbo;
    // -1 while no storage buffer was looked up.
    int ssbo_state;
    uint8_t cpu_ok;
    uint64_t ga;
    // Hashes of the uniform buffers, first index 0 for stage 0 and 1 for stage 4. The value 0
    // stands for unbound and 1 for bytes that could not be read.
    uint32_t uh[2][18];
    uint8_t nres;
    // Indices into the pass's HRes list, not offsets; rtag at the same position tells how the draw
    // had that buffer bound.
    uint16_t res[kRecCap];
    uint8_t rtag[kRecCap];
};

// One buffer range to copy. Draws of a pass that bind the same range share the entry, so it is
// copied once.
struct HRes {
    VkBuffer b;
    VkDeviceSize off;
    uint64_t addr;
    uint32_t sz, at;
};

// Everything the report needs about one pass. vk_ind_read_pass_end fills it and gives it away;
// vk_ind_pass_done frees it with its arrays and its host buffer.
struct IndPass {
    IndDraw* d;
    int n;
    HRes* res;
    int nres;
    uint64_t frame, fence;
    VkBuffer host;
    VmaAllocation alloc;
    const uint8_t* map;
};

// The open pass of one recording thread.
struct IndLists {
    IndDraw* cur;
    int ncur, ccur;
    HRes* hres;
    int nhres, chres;
    // Bytes of the host buffer handed out so far, which is also the offset of the next piece.
    uint32_t bytes;
    int pass_ind;
};
thread_local IndLists ind_lists;

std::atomic<int> c_state{0};      // 1 once the settings were first looked at (logged)
PlatMutex c_lock;

// The check counters (the completion thread only).
uint64_t c_frame = ~0ull, c_draws, c_mixed, c_lines;

// IND_BARRIER: its mode logged once, and the block seen at the last pass end.
std::atomic<int> b_said{0};
// -1 matches no block seen yet, so the first pass end in a block mode logs its state.
std::atomic<int> b_block{-1};

// Passing an earlier result as h continues that hash over another piece; the report joins a draw's
// records and its count word this way.
uint64_t fnv64(const uint8_t* p, size_t n, uint64_t h = 0xcbf29ce484222325ull)
{
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

uint32_t rd32(const uint8_t* p)
{
    // Copying instead of casting keeps the read valid at unaligned addresses.
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

uint64_t frames_now(void) { return gfx_counters.frames.load(std::memory_order_relaxed); }

struct HgInit {
    // Runs during static initialisation, so the flags are announced to the race checker before
    // threads use them.
    HgInit()
    {
        I_HG_ATOMIC(&c_state, sizeof c_state);
        I_HG_ATOMIC(&b_said, sizeof b_said);
        I_HG_ATOMIC(&b_block, sizeof b_block);
    }
} hg_init;

// The settings come ready in the knobs. The flag guards what is done once: the log line and the
// request for host snapshots.
const IndCfg& cfg(void)
{
    const VkExecKnobs& k = vk_exec_knobs();
    // Acquire pairs with the release store below, so a thread that sees 1 also sees
    // vk_usnap_host_wanted set.
    if (c_state.load(std::memory_order_acquire)) {
        I_HG_SEEN(&c_state);
        return k.ind;
    }
    plat_mutex_lock(&c_lock);
    // Checked again under the lock, because another thread may have finished while this one
    // waited.
    if (!c_state.load(std::memory_order_relaxed)) {
        if (k.ind.on) {
            const char* r = k.ind_read;
            rt_log("vk: indirect arguments read back at each pass end (QELT_IND_READ=%s)%s", r && *r ? r : "0",
                   k.ind.hash_on ? ", hashed with the VS's and FS's buffers (QELT_IND_HASH)" : "");
        }
        if (k.ind.check_sets)
            vk_usnap_host_wanted = 1;
        I_HG_PUBLISH(&c_state);
        c_state.store(1, std::memory_order_release);
    }
    I_HG_SEEN(&c_state);
    plat_mutex_unlock(&c_lock);
    return k.ind;
}

template <class E>
E* grow(E* p, int* cap, int need, const char* what)
{
    // Capacity starts at 64 and doubles: a need of 65 gives 128. Entries move by realloc, so E has
    // to be plain data, and new entries are not cleared.
    if (need <= *cap)
        return p;
    int c = *cap ? *cap : 64;
    while (c < need)
        c *= 2;
    E* q = (E*)realloc(p, (size_t)c * sizeof(E));
    if (!q)
        rt_fatal("vk: out of memory (%s)", what);
    *cap = c;
    return q;
}

// Rounds up to a multiple of 4: 45 becomes 48 and 44 stays.
uint32_t place4(uint64_t n) { return (uint32_t)((n + 3) & ~3ull); }

// Adds buffer (stage, index, uniform) of ex to draw d for hashing.
void add_res(IndDraw* d, const VkExec* ex, int st, int idx, int ubo)
{
    const p_bind_buf& b = ubo ? ex->ubo[st][idx] : ex->ssbo[st][idx];
    // Skips unbound and empty buffers and those above 8 MiB, and stops adding once the draw's list
    // is full.
    if (!b.addr || !b.size || b.size > 8ull * 1024 * 1024 || d->nres >= kRecCap)
        return;
    // With an address to check, just the buffer bound at exactly that address is kept.
    if (const uint64_t a = cfg().check_addr; a && b.addr != a)
        return;
    VkMemSpan sp;
    // The whole range has to lie in the resolved span, since the copy at the pass end reads b.size
    // bytes from one VkBuffer.
    if (!vk_mem_resolve(b.addr, b.size, &sp) || sp.avail < b.size)
        return;
    int k = 0;
    for (; k < ind_lists.nhres; k++)
        if (ind_lists.hres[k].b == sp.buffer && ind_lists.hres[k].off == sp.offset && ind_lists.hres[k].sz == b.size)
            break;
    // No earlier draw of this pass noted the range, so it gets its own place in the host buffer.
    // Rounding the total keeps the next piece 4-byte aligned.
    if (k == ind_lists.nhres) {
        ind_lists.hres = grow(ind_lists.hres, &ind_lists.chres, ind_lists.nhres + 1, "QELT_IND_HASH");   // knob-check: text
        ind_lists.hres[ind_lists.nhres++] = HRes{sp.buffer, sp.offset, b.addr, (uint32_t)b.size, ind_lists.bytes};
        ind_lists.bytes = place4((uint64_t)ind_lists.bytes + b.size);
    }
    d->res[d->nres] = (uint16_t)k;
    // Bit 7 marks stage 4, bit 6 a uniform buffer, and the low six bits hold the index: uniform
    // buffer 3 of stage 4 is 0xC3.
    d->rtag[d->nres] = (uint8_t)((st == 4 ? 0x80 : 0) | (ubo ? 0x40 : 0) | (idx & 63));
    d->nres++;
}

// The bytes of a draw's records in the host buffer (the count word follows).
uint32_t rec_region(const IndDraw& d) { return d.has_count ? (d.max - 1) * d.stride + 20 : 20; }
// The bytes of its records in the argument buffer.
uint32_t rec_bytes(const IndDraw& d)
{
    // The last record is copied up to the end of firstInstance, so a plain draw does not read past
    // its 16 bytes. With max 3 and stride 20 that is 56 bytes, in a region of 60.
    uint32_t r = d.fi_at + 4u;
    return d.has_count ? (d.max - 1) * d.stride + r : r;
}

void barriers_before(VkCommandBuffer cb)
{
    // Waits for all earlier writes, because the arguments and buffers may have been written by any
    // stage.
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
}
void barriers_after(VkCommandBuffer cb)
{
    // Makes the copies visible to the host, which reads them on the completion thread.
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
}

void dump_res(const char* dir, uint64_t frame, const HRes& r, const uint8_t* bytes)
{
    char path[1100];
    snprintf(path, sizeof path, "%s/f%llu-%llx.bin", dir, (unsigned long long)frame, (unsigned long long)r.addr);
    struct stat st;
    // The first dump of an address in a frame stays; later passes of that frame do not overwrite
    // it. Failures are silent, as this is a diagnosis.
    if (stat(path, &st) == 0)
        return;
    FILE* f = fopen(path, "wb");
    if (!f)
        return;
    fwrite(bytes, 1, r.sz, f);
    fclose(f);
}

// Totals of one vertex shader over a pass; drew counts the draws with at least one instance.
struct VsSum {
    uint32_t vs, draws, drew;
    uint64_t inst, first;
};

}  // namespace

// ---- Settings (pure) -----------------------------------------------------------------------

void vk_ind_cfg_parse(const char* read, const char* check, const char* check_sets, const char* hash,
                      const char* dump, IndCfg* out)
{
    // Takes the texts as arguments and writes nothing but out, so the result depends on the input
    // alone. Null and empty texts leave their setting off.
    memset(out, 0, sizeof *out);
    if (read && *read && strcmp(read, "0") != 0) {
        out->on = 1;
        // "1" reads back the draws of all shaders; other text is a comma-separated list of up to
        // 16 hexadecimal prefixes.
        if (strcmp(read, "1") != 0) {
            const char* p = read;
            while (*p && out->nwant < 16) {
                const char* e = strchr(p, ',');
                size_t k = e ? (size_t)(e - p) : strlen(p);
                uint32_t v = 0;
                size_t i = 0;
                for (; i < k; i++) {
                    char c = p[i];
                    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                           : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
                    if (d < 0)
                        break;
                    v = v << 4 | (uint32_t)d;
                }
                // An entry counts if it has one to eight digits and all of them parsed; others are
                // skipped without ending the list.
                if (k >= 1 && k <= 8 && i == k) {
                    // A prefix is compared with the top digits of the shader's number: "a1f" has k
                    // 3 and a shift of 20, giving want a1f00000 and mask fff00000.
                    uint32_t sh = (uint32_t)(32 - 4 * k);
                    out->want[out->nwant] = sh == 32 ? 0 : v << sh;
                    out->wmask[out->nwant] = sh == 32 ? 0 : ~0u << sh;
                    out->nwant++;
                }
                if (!e)
                    break;
                p = e + 1;
            }
        }
    }
    if (check && *check) {
        uint64_t a = strtoull(check, nullptr, 16);
        // Text that is no hexadecimal number parses as 0 and leaves the check off.
        if (a) {
            out->on = 1;
            out->check_addr = a;
            out->check_sets = check_sets && *check_sets ? atoi(check_sets) : 0;
        }
    }
    // An address to check turns hashing on by itself, as the check reads the buffers that were
    // collected for hashing. An explicit "0" still turns it off, and the check then finds nothing
    // to read.
    const char* h = hash && *hash ? hash : out->check_addr ? "1" : nullptr;
    if (h && strcmp(h, "0") != 0) {
        out->hash_on = 1;
        unsigned long long a, b;
        char tail;
        if (strcmp(h, "cap") == 0) {
            // The extra %c rejects trailing text: "10-20" gives 2 conversions and "10-20x" gives
            // 3. Both ends of the range are included.
            out->hash_cap = 1;
        } else if (sscanf(h, "%llu-%llu%c", &a, &b, &tail) == 2) {
            out->hash_from = a;
            out->hash_to = b;
            out->hash_range = 1;
        }
    }
    if (dump && *dump)
        snprintf(out->dump, sizeof out->dump, "%s", dump);
}

int vk_ind_cfg_wants(const IndCfg* c, uint32_t vs, uint64_t frame, int capturing)
{
    if (!c->on)
        return 0;
    // The frame range and the capture condition belong to hashing, but outside them the draw is
    // not read back at all.
    if (c->hash_on) {
        if (c->hash_range && (frame < c->hash_from || frame > c->hash_to))
            return 0;
        if (c->hash_cap && !capturing)
            return 0;
    }
    // No prefixes means all shaders.
    if (!c->nwant)
        return 1;
    for (int i = 0; i < c->nwant; i++)
        if ((vs & c->wmask[i]) == c->want[i])
            return 1;
    return 0;
}

uint32_t vk_ind_place_bytes(int has_count, uint32_t max, uint32_t stride)
{
    // With a count, the records and a 4-byte count word, rounded up: max 3 and stride 20 give 40 +
    // 24 = 64. max has to be at least 1, or the unsigned max - 1 wraps.
    return has_count ? place4((uint64_t)(max - 1) * stride + 20 + 4) : 20;
}

// ---- Notes ----------------------------------------------------------------------------------

void vk_ind_note_pass(void) { ind_lists.pass_ind = 1; }

// Notes one indirect draw of the open pass on the recording thread. It reserves the draw's place
// in the host buffer and takes the CPU's view now; the copies wait for the pass end.
void vk_ind_read_note(VkBuffer buf, VkDeviceSize off, uint32_t stride, uint32_t max, VkBuffer cbuf,
                      VkDeviceSize coff, uint32_t vs, int has_count, int indexed, uint64_t ga, const VkExec* ex)
{
    const IndCfg& c = cfg();
    if (!c.on || !vk_ind_cfg_wants(&c, vs, frames_now(), cap_busy()))
        return;
    ind_lists.cur = grow(ind_lists.cur, &ind_lists.ccur, ind_lists.ncur + 1, "QELT_IND_READ");   // knob-check: text
    IndDraw* d = &ind_lists.cur[ind_lists.ncur++];
    memset(d, 0, sizeof *d);
    d->buf = buf, d->off = off, d->cbuf = cbuf, d->coff = coff;
    d->vs = vs;
    d->stride = stride;
    // A max of 0 is raised to 1, so that the max - 1 in the size sums cannot wrap.
    d->max = has_count ? (max ? max : 1) : 1;
    d->has_count = has_count ? 1 : 0;
    d->fi_at = indexed ? 16 : 12;
    d->at = ind_lists.bytes;
    d->ga = ga;
    d->ssbo_state = -1;
    // The CPU's copy is looked at when particular shaders were asked for and its 20 bytes can be
    // read. The report prints it beside what the GPU read, which shows arguments that changed in
    // between.
    if (c.nwant && ga && bind_cpu_bytes(ga, 20)) {
        const uint8_t* g = (const uint8_t*)(uintptr_t)ga;
        d->cpu_ic = rd32(g + 4);
        d->cpu_fi = rd32(g + d->fi_at);
        d->cpu_ok = 1;
        uint64_t made = gfx_frontend()->submit_count(), done = gfx_frontend()->replayed_submits();
        // The two counts are read one after the other, so the difference is held at 0 instead of
        // wrapping.
        d->ahead = made > done ? made - done : 0;
        if (ex && ex->ssbo[0][0].addr) {
            d->ssbo = ex->ssbo[0][0].addr;
            d->ssbo_state = vk_mem_shadow_state(d->ssbo);
        }
    }
    // Has to come before add_res, which places buffers at the same running offset; otherwise they
    // would overlap the records.
    ind_lists.bytes += vk_ind_place_bytes(has_count, d->max, stride);
    if (c.check_sets && ex) {
        for (int s = 0; s < 2; s++)
            for (int i = 0; i < 18; i++) {
                const p_bind_buf& b = ex->ubo[s ? 4 : 0][i];
                if (!b.addr) {
                    d->uh[s][i] = 0;
                    continue;
                }
                // At most the first 1024 bytes are hashed, to keep the cost at each draw small.
                uint64_t n = b.size < 1024 ? b.size : 1024;
                const uint8_t* p = n ? vk_usnap_peek(b.addr, n, 1) : nullptr;
                d->uh[s][i] = p ? (uint32_t)fnv64(p, n) : 1;
            }
    }
    if (c.hash_on && ex)
        for (int s = 0; s < 2; s++) {
            int st = s ? 4 : 0;
            for (int i = 0; i < 16; i++)
                add_res(d, ex, st, i, 0);
            for (int i = 0; i < 18; i++)
                add_res(d, ex, st, i, 1);
        }
}

int vk_ind_pending(void) { return ind_lists.ncur; }
uint32_t vk_ind_pending_bytes(void) { return ind_lists.bytes; }

// ---- The report on the completion thread --------------------------------------------------

void vk_ind_pass_done(void* arg)
{
    // Takes over ps and frees it at the end. It reads the mapped copies, so it must not run before
    // the submission has completed.
    IndPass* ps = (IndPass*)arg;
    const IndCfg& c = cfg();
    // On memory that is not host-coherent, the CPU could otherwise read stale bytes.
    if (ps->alloc)
        vmaInvalidateAllocation(vk_ctx()->vma, ps->alloc, 0, VK_WHOLE_SIZE);
    VsSum sums[32];
    int nsums = 0;
    for (int di = 0; di < ps->n; di++) {
        const IndDraw& d = ps->d[di];
        const uint8_t* rec = ps->map + d.at;
        // A draw without a count has one record, so the stride it was noted with does not matter.
        const uint32_t stride = d.has_count ? d.stride : 20;
        uint32_t count = 1;
        if (d.has_count) {
            uint32_t g = rd32(rec + rec_region(d));
            // The GPU draws no more than max records, and no more than that were copied.
            count = g < d.max ? g : d.max;
        }
        const uint32_t ic0 = rd32(rec + 4), fi0 = rd32(rec + d.fi_at);

        if (c.check_addr) {
            // The totals of a frame are logged when a pass of another frame arrives; ~0 means no
            // frame was seen yet.
            if (ps->frame != c_frame) {
                if (c_frame != ~0ull)
                    rt_log("indc: f%llu %llu draws checked, %llu mixed", (unsigned long long)c_frame,
                           (unsigned long long)c_draws, (unsigned long long)c_mixed);
                c_frame = ps->frame;
                c_draws = c_mixed = 0;
            }
            if (d.nres && ic0 > 0) {
                // The draw reads 80-byte records fi0 to fi0 + ic0 - 1. With ic0 10 and fi0 5 the
                // buffer needs 1200 bytes and reading starts at byte 400.
                uint64_t need = ((uint64_t)ic0 + fi0) * 80;
                for (int k = 0; k < d.nres; k++) {
                    const HRes& r = ps->res[d.res[k]];
                    if (r.sz < need)
                        continue;
                    const uint8_t* base = ps->map + r.at + (uint64_t)fi0 * 80;
                    uint64_t sum = 0;
                    // The last word of a record is its kind; other counts the records that differ
                    // from the first one.
                    uint32_t kind0 = rd32(base + 76), other = 0;
                    for (uint32_t i = 0; i < ic0; i++) {
                        // Adding the hashes makes the sum independent of order: the same records
                        // in another order give the same set value.
                        sum += fnv64(base + (uint64_t)i * 80, 80);
                        other += rd32(base + (uint64_t)i * 80 + 76) != kind0;
                    }
                    c_draws++;
                    if (other)
                        c_mixed++;
                    if (c.check_sets) {
                        char tail[18 * 2 * 16 + 1];
                        int at = 0;
                        tail[0] = 0;
                        for (int s = 0; s < 2; s++)
                            for (int i = 0; i < 18; i++)
                                if (d.uh[s][i] && at < (int)sizeof tail - 16)
                                    at += snprintf(tail + at, sizeof tail - (size_t)at, " %c%d=%08x", s ? 'f' : 'v',
                                                   i, d.uh[s][i]);
                        rt_log("indk: f%llu vs %08x d%d ic %u set %016llx%s", (unsigned long long)ps->frame, d.vs,
                               di, ic0, (unsigned long long)sum, tail);
                        char words[20 * 9 + 1];
                        int wa = 0;
                        for (int i = 0; i < 20; i++)
                            wa += snprintf(words + wa, sizeof words - (size_t)wa, " %08x", rd32(base + 4 * i));
                        rt_log("indw: f%llu vs %08x d%d%s", (unsigned long long)ps->frame, d.vs, di, words);
                    }
                    // Limits these lines to 200 over the whole run, while the counters go on.
                    if (other && c_lines < 200) {
                        c_lines++;
                        rt_log("indc: f%llu vs %08x d%d ic %u fi %u: %u of the records not of kind %u",
                               (unsigned long long)ps->frame, d.vs, di, ic0, fi0, other, kind0);
                    }
                    // The first buffer that is large enough is the one checked.
                    break;
                }
            }
        }

        if (c.hash_on) {
            char list[kRecCap * 48 + 1];
            int at = 0;
            list[0] = 0;
            for (int k = 0; k < d.nres; k++) {
                const HRes& r = ps->res[d.res[k]];
                uint8_t t = d.rtag[k];
                // Tag 0xC3 prints as "fu3"; after it come the address, the size and the low 32
                // bits of the content's hash.
                at += snprintf(list + at, sizeof list - (size_t)at, " %c%c%d=%llx+%x:%08llx", t & 0x80 ? 'f' : 'v',
                               t & 0x40 ? 'u' : 's', t & 63, (unsigned long long)r.addr, r.sz,
                               (unsigned long long)(uint32_t)fnv64(ps->map + r.at, r.sz));
                if (at >= (int)sizeof list)
                    break;
            }
            // The bytes copied: the records, then the count.
            uint64_t ah = fnv64(rec, rec_bytes(d));
            if (d.has_count)
                ah = fnv64(rec + rec_region(d), 4, ah);
            rt_log("indh: f%llu vs %08x d%d count %u ic0 %u fi0 %u args %016llx at %#llx fence %llu%s",
                   (unsigned long long)ps->frame, d.vs, di, count, ic0, fi0, (unsigned long long)ah,
                   (unsigned long long)d.ga, (unsigned long long)ps->fence, list);
            if (c.dump[0])
                for (int k = 0; k < d.nres; k++) {
                    const HRes& r = ps->res[d.res[k]];
                    dump_res(c.dump, ps->frame, r, ps->map + r.at);
                }
        }

        uint64_t inst = 0, first = 0;
        for (uint32_t i = 0; i < count; i++) {
            const uint8_t* r = rec + (uint64_t)i * stride;
            uint32_t n = rd32(r + 4);
            inst += n;
            // firstInstance is summed over the records that draw something; in the others it has
            // no effect.
            if (n)
                first += rd32(r + d.fi_at);
        }
        if (d.cpu_ok && !d.has_count)
            rt_log("indd: f%llu vs %08x cpu ic %u fi %u gpu ic %u fi %u ahead %llu ssbo %#llx state %d",
                   (unsigned long long)ps->frame, d.vs, d.cpu_ic, d.cpu_fi, ic0, fi0, (unsigned long long)d.ahead,
                   (unsigned long long)d.ssbo, d.ssbo_state);
        int k = 0;
        while (k < nsums && sums[k].vs != d.vs)
            k++;
        // After 32 shaders, the draws of further ones are missing from the summary lines but keep
        // their own lines above.
        if (k == nsums && nsums < 32)
            sums[nsums++] = VsSum{d.vs, 0, 0, 0, 0};
        if (k < nsums) {
            sums[k].draws++;
            sums[k].drew += inst != 0;
            sums[k].inst += inst;
            sums[k].first += first;
        }
    }
    for (int k = 0; k < nsums; k++)
        rt_log("indr: f%llu vs %08x draws %u drew %u inst %llu first %llu", (unsigned long long)ps->frame,
               sums[k].vs, sums[k].draws, sums[k].drew, (unsigned long long)sums[k].inst,
               (unsigned long long)sums[k].first);
    // The copy is complete by now, so the GPU no longer uses the buffer.
    if (ps->host)
        vmaDestroyBuffer(vk_ctx()->vma, ps->host, ps->alloc);
    free(ps->d);
    free(ps->res);
    free(ps);
}

// ---- The pass end ----------------------------------------------------------------------------

void vk_ind_read_pass_end(VkExec* ex)
{
    // Has to be called after the render pass has ended, because Vulkan allows no buffer copies
    // inside one.
    const int bm = vk_exec_knobs().ind_barrier;
    if (bm && !b_said.load(std::memory_order_relaxed) && !b_said.exchange(1, std::memory_order_relaxed))
        rt_log("vk: barriers after passes with indirect draws%s (QELT_IND_BARRIER, a measurement)",
               bm == 2 ? " in the B blocks" : "");
    int barrier_now = rt_knob_now(bm);
    if (bm >= 2) {
        // b_block is the log's own: a race between two recorders only
        // repeats a line.
        int blk = rt_ab();
        if (b_block.exchange(blk, std::memory_order_relaxed) != blk)
            rt_log("indb: f%llu barriers %s", (unsigned long long)frames_now(), barrier_now ? "on" : "off");
    }
    int had_ind = ind_lists.pass_ind;
    // Cleared whichever branch follows, so the mark does not carry over to the next pass.
    ind_lists.pass_ind = 0;

    if (ind_lists.ncur > 0) {
        IndPass* ps = (IndPass*)calloc(1, sizeof(IndPass));
        if (!ps)
            rt_fatal("vk: out of memory (QELT_IND_READ)");
        ps->map = (const uint8_t*)vk_staging(ind_lists.bytes, &ps->host, &ps->alloc);
        // The arrays change owner here. The thread's lists are emptied below, so its next pass
        // allocates new ones while the completion thread still reads these.
        ps->d = ind_lists.cur, ps->n = ind_lists.ncur;
        ps->res = ind_lists.hres, ps->nres = ind_lists.nhres;
        ps->frame = frames_now();
        ps->fence = ex->fence;
        ind_lists.cur = nullptr, ind_lists.ncur = ind_lists.ccur = 0;
        ind_lists.hres = nullptr, ind_lists.nhres = ind_lists.chres = 0;
        ind_lists.bytes = 0;
        VkCommandBuffer cb = ex->cb;
        barriers_before(cb);
        for (int i = 0; i < ps->n; i++) {
            const IndDraw& d = ps->d[i];
            // Source and destination offsets differ: off lies in the argument buffer, at in the
            // host buffer.
            VkBufferCopy r{d.off, d.at, rec_bytes(d)};
            rc_vkCmdCopyBuffer(cb, d.buf, ps->host, 1, &r);
            if (d.has_count) {
                // The count word lands right behind the region of the records, where the report
                // looks for it.
                VkBufferCopy cr{d.coff, d.at + rec_region(d), 4};
                rc_vkCmdCopyBuffer(cb, d.cbuf, ps->host, 1, &cr);
            }
        }
        for (int i = 0; i < ps->nres; i++) {
            const HRes& h = ps->res[i];
            VkBufferCopy r{h.off, h.at, h.sz};
            rc_vkCmdCopyBuffer(cb, h.b, ps->host, 1, &r);
        }
        barriers_after(cb);
        // The hazard check compares this count with its own to notice commands it did not follow,
        // so the copies have to be counted.
        ex->recorded++;
        // From here on ps belongs to the completion thread and must not be touched.
        vk_completion_add(ex->fence, vk_ind_pass_done, ps);
    } else if (had_ind && barrier_now) {
        // The measurement records the same two barriers without copies. A pass whose draws were
        // noted does not come here, as its copies brought them already.
        barriers_before(ex->cb);
        barriers_after(ex->cb);
        ex->recorded++;
    }
}
