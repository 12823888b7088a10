// Constant banks and guest ranges as buffer ranges: the game's uniform banks
// and storage ranges through GPU memory (or the submission's uniform
// snapshot), and the small banks built here (driver constants, push
// constants, the support buffer), copied into the command buffer's transient
// memory only when their bytes change. Recording thread only.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

// Answers which buffer range a shader's constant slot or a guest address range gets, as a
// VkDescriptorBufferInfo. ubo_info routes by slot: guest banks go to the uniform snapshot or to
// bind_range, which binds memory in place or copies it when misaligned. c0_info, support_info and
// slot 24 keep the bytes of their last upload in the thread's DrawB and call copy_to_scratch or
// the segment store only when these differ. A slot that cannot be served gets zero_range.
// vk_ubo_cover comes last and widens a descriptor too short for its shader. LIM must be loaded
// first, so the entry points that read it call limits_init.
DrawLim LIM;

namespace {

// The thread-locals of the other replay files, read and written only here.
DrawB* tls_b(void) { return dtl_b; }
// Null until vk_exec_bind_thread has run on this thread, so callers test it before use.
BindTls* tls_bind(void) { return btl; }
// Records where the last constant bank came from: 1 the uniform snapshot, 2 the driver constants,
// 4 the slot 24 copy. Other paths leave the old value in place.
void set_ubo_kind(int k) { ubo_kind = k; }
void c0_inputs(uint32_t* binst, uint32_t dim[3], const GfxShader** cs, uint64_t* gen)
{
    *binst = c0_binst;
    memcpy(dim, c0_dim, 3 * sizeof(uint32_t));
    *cs = c0_cs;
    *gen = bind_gen;
}

// With this off, slot 0 matches no case in ubo_info and gets the zero buffer.
int fix_c0_on(void) { return vk_exec_knobs().fix_c0; }

// The knob PUSH_CONST (default on), following the A/B switch.
int push_const_on(void) { return rt_knob_now(vk_exec_knobs().push_const); }

int trace_scratch_on(void) { return vk_exec_knobs().trace_scratch; }

// 64-bit FNV-1a, used here only to show the copied bytes in a trace line; no binding decision
// rests on it.
uint64_t fnv1a(const uint8_t* p, uint64_t n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// The range is the smaller of max and 64 KiB: a device limit of 16384 gives 16384, a limit of 1
// GiB gives 65536.
VkDescriptorBufferInfo zero_range(uint64_t max)
{
    VkDescriptorBufferInfo z{};
    z.buffer = vk_exec_zero_buffer();
    z.offset = 0;
    z.range = max < 65536 ? max : 65536;
    return z;
}

// One flag for all threads and all callers: the exchange lets a single message through, whichever
// kind of range comes first.
std::atomic<int> gpu_window_logged;
const uint8_t* guest_bytes(uint64_t addr, uint64_t n, const char* what)
{
    const uint8_t* p = bind_cpu_bytes(addr, n);
    if (!p && !gpu_window_logged.exchange(1, std::memory_order_relaxed))
        rt_log("vk: %s %#llx+%llu lies in the GPU-only window, which has no CPU bytes: a zero buffer is bound "
               "(logged once)",
               what, (unsigned long long)addr, (unsigned long long)n);
    return p;
}

// n bytes of transient memory holding src (zeros after srcn bytes): 1 and out.
int copy_to_scratch(VkExec* ex, const uint8_t* src, uint64_t srcn, uint64_t n, VkDescriptorBufferInfo* out)
{
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceSize off = 0;
    uint8_t* p = scratch(ex, n, &buf, &off);
    // On failure out is left untouched, so a caller can still fall back to another range.
    if (!p || !buf)
        return 0;
    if (srcn > n)
        srcn = n;
    // src may be null when srcn is 0, as vk_ubo_cover passes it; memcpy must not see a null
    // pointer even for no bytes.
    if (srcn)
        memcpy(p, src, srcn);
    // The tail is cleared so that the shader reads zeros there: 100 source bytes in a 256-byte
    // range leave 156 to clear.
    if (srcn < n)
        memset(p + srcn, 0, n - srcn);
    out->buffer = buf;
    out->offset = off;
    out->range = n;
    return 1;
}

// The program's constant section of NVN stage st: guest address and size.
int const_section(VkExec* ex, int st, uint64_t* addr, uint64_t* size)
{
    const void* ctl = nullptr;
    const uint8_t* code = nullptr;
    uint32_t len = 0;
    if (!ex->prog || !find_stage(ex->prog, st, &ctl, &code, &len) || !ctl)
        return 0;
    uint32_t sz, off, csize;
    memcpy(&sz, (const uint8_t*)ctl + 60, 4);
    memcpy(&off, (const uint8_t*)ctl + 64, 4);
    memcpy(&csize, (const uint8_t*)ctl + 68, 4);
    // Subtracting after the off test avoids a 32-bit wrap of off + sz. With csize 0x1000 and off
    // 0xf00, a size of 0x200 exceeds the 0x100 left and is refused.
    if (!sz || off >= csize || sz > csize - off)
        return 0;
    *addr = (uint64_t)(uintptr_t)code + off;
    *size = sz;
    return 1;
}

// bind_census_note's body: inlined into the uniform banks' lookup, which
// notes one entry a bank.
[[gnu::always_inline]] inline void census_note(int cls, int use, uint64_t bytes)
{
    BindTls* t = tls_bind();
    if (!t || !t->rs.rec)
        return;
    BindInc& inc = t->inc;
    if (inc.cur >= 0 && inc.cur < 128) {
        // The binding's own entries: a binding with more than two is
        // derived again at every build.
        uint8_t& n = inc.ncn[inc.cur];
        int k = 0;
        while (k < n && (inc.cn[inc.cur][k].cls != cls || inc.cn[inc.cur][k].use != use))
            k++;
        if (k < n)
            inc.cn[inc.cur][k].bytes += bytes;
        else if (n < 2)
            inc.cn[inc.cur][n++] = RsCount{cls, use, bytes};
        else
            inc.keep[inc.cur] = 0;
    }
    DrawRS& rs = t->rs;
    for (int i = 0; i < rs.ncnt; i++)
        if (rs.cnt[i].cls == cls && rs.cnt[i].use == use) {
            rs.cnt[i].bytes += bytes;
            return;
        }
    if (rs.ncnt == 12) {
        rs.cnt_over = 1;
        return;
    }
    rs.cnt[rs.ncnt++] = RsCount{cls, use, bytes};
}

}   // namespace

void bind_census_note(int cls, int use, uint64_t bytes)
{
    census_note(cls, use, bytes);
}

// Returns the guest address itself as a pointer, or null when the range wraps or touches the
// window [lo, hi). From 0x7ffffff000, 0x1000 bytes end exactly at lo and pass, while 0x2000 bytes
// reach into the window and give null. An empty range at lo overlaps nothing by that test, hence
// the separate check for n == 0.
const uint8_t* bind_cpu_bytes(uint64_t addr, uint64_t n)
{
    const uint64_t lo = 0x8000000000ull, hi = 0x9000000000ull;
    uint64_t end = addr + n;
    if (end < addr || (addr < hi && end > lo) || (n == 0 && nvn_in_gpu_window(addr)))
        return nullptr;
    return (const uint8_t*)(uintptr_t)addr;
}

void limits_init(void)
{
    // Pairs with the release store at the end: a thread that sees ready set also sees the four
    // limits. vk_exec_bind_shutdown clears ready, so the next device's limits are read afresh.
    if (std::atomic_ref<int>(LIM.ready).load(std::memory_order_acquire))
        return;
    VkCtx* c = vk_ctx();
    // ready stays 0 on this path, so a later call picks up the real limits once a device exists.
    if (!c) {
        // No device: the least the Vulkan specification guarantees.
        LIM.ubo_max = 16384;
        LIM.ubo_align = 256;
        LIM.sbo_max = 1u << 27;
        LIM.sbo_align = 256;
        return;
    }
    const VkPhysicalDeviceLimits& l = c->props.limits;
    LIM.ubo_max = l.maxUniformBufferRange;
    LIM.ubo_align = l.minUniformBufferOffsetAlignment ? l.minUniformBufferOffsetAlignment : 1;
    LIM.sbo_max = l.maxStorageBufferRange;
    LIM.sbo_align = l.minStorageBufferOffsetAlignment ? l.minStorageBufferOffsetAlignment : 1;
    std::atomic_ref<int>(LIM.ready).store(1, std::memory_order_release);
}

void vk_exec_ubo_limits(uint64_t* max, uint64_t* align)
{
    limits_init();
    *max = LIM.ubo_max;
    *align = LIM.ubo_align;
}

// Binds up to size bytes at addr; size 0 means all that the span has. The range is cut to the span
// and to max, not refused: size 0 with 1 MiB available and max 65536 binds 65536 bytes. Returns 0
// with out unchanged when the address is null or does not resolve, or when a misaligned range
// cannot be copied.
int bind_range(VkExec* ex, uint64_t addr, uint64_t size, uint64_t align, uint64_t max, int use, int written,
               VkDescriptorBufferInfo* out)
{
    VkMemSpan sp;
    if (!addr || !vk_mem_resolve(addr, 1, &sp))
        return 0;
    uint64_t n = sp.avail;
    if (size && size < n)
        n = size;
    if (n > max)
        n = max;
    if (!n)
        return 0;
    // The test is on the offset in the buffer, not on the guest address: offset 0x110 with an
    // alignment of 0x100 has to be copied.
    if (align > 1 && sp.offset % align) {
        // Not bindable in place: a copy of the guest bytes, unless the range
        // lies in device memory the CPU cannot read.
        if (sp.alloc)
            return 0;
        const uint8_t* src = guest_bytes(addr, n, "a misaligned range");
        if (!src || !copy_to_scratch(ex, src, n, n, out))
            return 0;
        // The copy holds the guest bytes as they are at this moment, so the draw's remembered
        // state is marked as depending on them.
        if (BindTls* t = tls_bind())
            t->rs.volatile_ = 1;
        ru_note_bad(1);
        if (trace_scratch_on())
            rt_log("vk: scratch copy %#llx+%llu use %d at op %llu: %016llx", (unsigned long long)addr,
                   (unsigned long long)n, use, (unsigned long long)vk_exec_op_pos(),
                   (unsigned long long)fnv1a(src, n));
        // Two notes for one copy: the source span under use 7, then the transient copy under class
        // 5 with the caller's use.
        bind_census_note(sp.cls, 7, n);
        bind_census_note(5, use, n);
        return 1;
    }
    vk_mem_use(&sp);
    out->buffer = sp.buffer;
    out->offset = sp.offset;
    out->range = n;
    // Once the GPU writes the range, a uniform snapshot of it taken earlier no longer matches, so
    // it is dropped along with noting the write.
    if (written) {
        vk_mem_gpu_wrote(&sp, n);
        vk_usnap_drop(addr, n);
    }
    bind_census_note(sp.cls, use, n);
    return 1;
}

namespace {

// A user bank (3 to 20) of NVN stage st (0 to 7): from the uniform
// snapshot when it covers the bound range, else through GPU memory.
VkDescriptorBufferInfo user_bank_info(VkExec* ex, int st, int slot)
{
    limits_init();
    VkDescriptorBufferInfo out{};
    const p_bind_buf& r = ex->ubo[st][slot - 3];
    if (r.size) {
        uint64_t n = r.size < LIM.ubo_max ? r.size : LIM.ubo_max;
        if (vk_usnap_find(r.addr, n, LIM.ubo_align, &out)) {
            set_ubo_kind(1);
            census_note(5, 2, out.range);
            return out;
        }
    }
    if (bind_range(ex, r.addr, r.size, LIM.ubo_align, LIM.ubo_max, 2, 0, &out))
        return out;
    return zero_range(LIM.ubo_max);
}

// Every other bank: the push-constant bank (24), the constant section (1),
// the driver-constant bank (0); the zero buffer for the rest.
[[gnu::noinline]] VkDescriptorBufferInfo other_bank_info(VkExec* ex, int st, int slot)
{
    limits_init();
    DrawB* b = tls_b();
    int k = bind_stage_class(st);
    VkDescriptorBufferInfo out{};
    if (slot == 24 && b && push_const_on()) {
        if (!b->c24_valid[k] || memcmp(b->c24[k], ex->c24[st], 256) != 0) {
            b->c24_valid[k] = 0;
            if (!copy_to_scratch(ex, ex->c24[st], 256, 256, &out))
                return zero_range(LIM.ubo_max);
            memcpy(b->c24[k], ex->c24[st], 256);
            b->c24_buf[k] = out.buffer;
            b->c24_off[k] = out.offset;
            b->c24_valid[k] = 1;
        }
        set_ubo_kind(4);
        out.buffer = b->c24_buf[k];
        out.offset = b->c24_off[k];
        out.range = 256;
        return out;
    }
    if (slot == 1) {
        uint64_t addr, size;
        if (const_section(ex, st, &addr, &size) &&
            bind_range(ex, addr, size, LIM.ubo_align, LIM.ubo_max, 2, 0, &out))
            return out;
        return zero_range(LIM.ubo_max);
    }
    if (slot == 0 && fix_c0_on())
        return c0_info(ex, st);
    return zero_range(LIM.ubo_max);
}

}   // namespace

VkDescriptorBufferInfo ubo_info(VkExec* ex, int st, int slot)
{
    if (slot >= 3 && slot <= 20 && st >= 0 && st < 8)
        return user_bank_info(ex, st, slot);
    return other_bank_info(ex, st, slot);
}

VkDescriptorBufferInfo c0_info(VkExec* ex, int st)
{
    limits_init();
    DrawB* b = tls_b();
    if (!b || st < 0 || st > 7)
        return zero_range(LIM.ubo_max);
    int k = bind_stage_class(st);
    // A graphics stage's bank depends on its storage records and the base
    // instance alone: when those equal the inputs of the bank its class holds,
    // that bank is the answer. (The binding generation is no such test: a
    // queue switch or a chunk changes the records without a binding op.)
    // Compute banks read much more and are built every time. Only changed
    // bytes are uploaded.
    uint32_t binst, dim[3];
    const GfxShader* cs;
    uint64_t gen;
    c0_inputs(&binst, dim, &cs, &gen);
    BindTls* t = tls_bind();
    C0Key key;
    if (st < 5 && t) {
        // The key is compared with memcmp, so its padding must be zero too, or equal inputs could
        // miss.
        memset(&key, 0, sizeof key);
        key.st = st;
        key.binst = binst;
        memcpy(key.ssbo, ex->ssbo[st], sizeof key.ssbo);
        if (b->c0_valid[k] && !memcmp(&t->c0k[k], &key, sizeof key)) {
            set_ubo_kind(2);
            VkDescriptorBufferInfo out{};
            out.buffer = b->c0_buf[k];
            out.offset = b->c0_off[k];
            out.range = 2048;
            return out;
        }
    }
    uint8_t bank[2048];
    // Only a compute stage (5) with a shader has a table; it selects the packed layout in
    // vk_c0_fill.
    const uint8_t* table = st == 5 && cs ? gfx_shader_cs_table(cs) : nullptr;
    vk_c0_fill(bank, st, ex->ssbo[st], ex->ubo[st], dim, binst, table, st == 5 ? ex->tex[5] : nullptr,
               st == 5 ? ex->img[5] : nullptr);
    if (table && push_const_on()) {
        // table[4] counts 4-byte words: 10 copies 40 bytes, while 70 would be 280 and is cut to
        // the 256 bytes that c24 holds.
        uint32_t n = 4u * table[4];
        if (n > 256)
            n = 256;
        memcpy(bank + 16, ex->c24[5], n);
    }
    VkDescriptorBufferInfo out{};
    if (!b->c0_valid[k] || memcmp(b->c0[k], bank, sizeof bank) != 0) {
        b->c0_valid[k] = 0;
        if (!copy_to_scratch(ex, bank, sizeof bank, sizeof bank, &out))
            return zero_range(LIM.ubo_max);
        memcpy(b->c0[k], bank, sizeof bank);
        b->c0_buf[k] = out.buffer;
        b->c0_off[k] = out.offset;
        b->c0_valid[k] = 1;
        C0In& in = b->c0_in[k];
        in.bind_gen = gen;
        in.binst = binst;
        memcpy(in.dim, dim, sizeof in.dim);
        in.cs = cs;
    }
    // Stored even when the bank's bytes came out equal, so that the next call with these inputs
    // returns early without building the bank.
    if (st < 5 && t)
        t->c0k[k] = key;
    set_ubo_kind(2);
    out.buffer = b->c0_buf[k];
    out.offset = b->c0_off[k];
    out.range = sizeof bank;
    return out;
}

VkDescriptorBufferInfo support_info(VkExec* ex)
{
    limits_init();
    DrawB* b = tls_b();
    if (!b)
        return zero_range(LIM.ubo_max);
    float in[4];
    // Inside a pass the first viewport's width and height are used, otherwise the size of the
    // pass.
    if (ex->in_pass && ex->has_vp) {
        in[0] = ex->vp[0][2];
        in[1] = ex->vp[0][3];
    } else {
        in[0] = (float)ex->pass_w;
        in[1] = (float)ex->pass_h;
    }
    in[2] = ex->point_size > 0.0f ? ex->point_size : 1.0f;
    // Bits 12 to 14 of the colour state decide whether the alpha reference counts; when they are 0
    // the shader gets 0.
    in[3] = ((ex->pipe.color >> 12) & 7) ? ex->alpha_ref : 0.0f;
    // Two compares: four floats first, which spares building the 1408-byte block on most repeats,
    // then the block itself.
    if (!b->sup_valid || memcmp(b->sup_in, in, sizeof in) != 0) {
        float rows[88][4];
        memset(rows, 0, sizeof rows);
        rows[0][0] = in[3];
        // Two over the size, for instance 2 / 1280 = 0.0015625; a size of zero or less gives 0
        // instead of a division by zero.
        rows[9][0] = in[0] > 0.0f ? 2.0f / in[0] : 0.0f;
        rows[9][1] = in[1] > 0.0f ? 2.0f / in[1] : 0.0f;
        rows[10][0] = in[0];
        rows[10][1] = in[1];
        for (int r = 12; r <= 84; r++)
            rows[r][0] = 1.0f;
        rows[87][0] = in[2];
        static_assert(sizeof rows == sizeof b->support, "the support buffer is 88 rows of 16 bytes");
        if (!b->sup_valid || memcmp(b->support, rows, sizeof rows) != 0) {
            // Cleared before b->support is overwritten: if the upload fails, the new bytes must
            // not pass for the contents of the old buffer.
            b->sup_valid = 0;
            memcpy(b->support, rows, sizeof rows);
            // A segment being captured keeps its draws past this command
            // buffer: their support block goes into the lasting store.
            VkBuffer sb = VK_NULL_HANDLE;
            VkDeviceSize so = 0;
            if (seg_capturing() && seg_support(b->support, sizeof rows, &sb, &so)) {
                b->sup_buf = sb;
                b->sup_off = so;
            } else {
                VkDescriptorBufferInfo out{};
                if (!copy_to_scratch(ex, b->support, sizeof rows, sizeof rows, &out))
                    return zero_range(LIM.ubo_max);
                b->sup_buf = out.buffer;
                b->sup_off = out.offset;
            }
        }
        memcpy(b->sup_in, in, sizeof in);
        b->sup_valid = 1;
    }
    VkDescriptorBufferInfo out{};
    out.buffer = b->sup_buf;
    out.offset = b->sup_off;
    out.range = sizeof b->support;
    return out;
}

// Makes the next support_info upload the block again even if its inputs are unchanged, instead of
// naming the old buffer.
void vk_exec_support_forget(void)
{
    if (DrawB* b = tls_b())
        b->sup_valid = 0;
}

// Tells whether ubo_info would serve this user bank from the uniform snapshot, without binding or
// counting anything. Its slot range, size test and clamp have to stay the same as there, or the
// answer would be about another lookup.
int ru_ubo_ok(VkExec* ex, int st, int slot)
{
    limits_init();
    if (st < 0 || st > 7 || slot < 3 || slot > 20)
        return 0;
    const p_bind_buf& r = ex->ubo[st][slot - 3];
    if (!r.size)
        return 0;
    VkDescriptorBufferInfo out{};
    uint64_t n = r.size < LIM.ubo_max ? r.size : LIM.ubo_max;
    return vk_usnap_find(r.addr, n, LIM.ubo_align, &out);
}

VkDescriptorBufferInfo vk_ubo_cover(VkExec* ex, int gfx_stage, int slot, uint32_t rows, VkDescriptorBufferInfo bi)
{
    uint64_t want = 16ull * rows;
    if (bi.range >= want)
        return bi;
    limits_init();
    int st = gfx_stage;
    int k = bind_stage_class(st);
    DrawB* b = tls_b();
    const uint8_t* src = nullptr;
    uint64_t n = 0;
    if (const uint8_t* m = vk_usnap_map(bi.buffer)) {
        src = m + bi.offset;
        n = bi.range;
    } else if (slot == 24 && b && push_const_on()) {
        // The bank this command buffer uploaded; none yet: zeros.
        if (b->c24_valid[k]) {
            src = b->c24[k];
            n = 256;
        }
    } else if (slot == 1) {
        uint64_t addr, size;
        if (const_section(ex, st, &addr, &size)) {
            src = guest_bytes(addr, size, "a constant section");
            n = src ? size : 0;
        }
    } else if (slot >= 3 && slot <= 20 && st >= 0 && st < 8 && bi.buffer != vk_exec_zero_buffer()) {
        const p_bind_buf& r = ex->ubo[st][slot - 3];
        VkMemSpan sp;
        if (r.addr && vk_mem_resolve(r.addr, 1, &sp)) {
            n = r.size && r.size < sp.avail ? r.size : sp.avail;
            if (n > want)
                n = want;
            src = guest_bytes(r.addr, n, "a uniform bank");
            if (!src)
                n = 0;
        }
    } else if (slot == 0 && b && fix_c0_on()) {
        if (b->c0_valid[k]) {
            src = b->c0[k];
            n = 2048;
        }
    }
    VkDescriptorBufferInfo out{};
    if (!copy_to_scratch(ex, src, src ? n : 0, want, &out))
        return bi;
    bind_census_note(5, 2, want);
    return out;
}
