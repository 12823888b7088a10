// Command-buffer recording: the cmd_t record inside the game's NVNcommandBuffer,
// its recording segment, the emulated command and control memory counters,
// the memory callbacks, EndRecording's recording copy, inlining of recordings
// and the texture pins that ops refer to.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_hmap.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/procs/nvn.h"
#include "platform/platform.h"

// Records NVN commands as ops in a growing host segment owned by each command buffer, while
// counters imitate the use of the memory the game supplied. BeginRecording rewinds the segment and
// writes BEGIN, cmd_rec appends ops, and EndRecording writes END and turns the segment into a
// separate recording whose address is the handle. CallCommands and CopyCommands paste the ops of
// such recordings into the buffer being recorded. Offsets of deferred ops are kept beside the ops
// and travel with them. Callback switches and texture pins live in process-wide maps, each behind
// its own lock.
NVN_LINKED(nvn_api_cmd);

namespace {

// cb_lock guards cb_off and pin_lock guards pins: lookups take them shared, changes exclusive.
PlatMutex cb_lock, pin_lock;
// Keyed by the address of the cmd_t. Bit 0 disables the command memory callback and bit 1 the
// control memory one; a missing entry means both are enabled.
nvn_hmap64 cb_off{nullptr, 0, 0, "command buffer callback bits"};
nvn_hmap64 pins{nullptr, 0, 0, "texture pins"};

uint32_t cb_disabled(const cmd_t* c)
{
    plat_mutex_lock_shared(&cb_lock);
    uint64_t v = (uint64_t)(uintptr_t)nvn_hm64_get(&cb_off, (uint64_t)(uintptr_t)c);
    plat_mutex_unlock_shared(&cb_lock);
    return (uint32_t)v & 3;
}

// Reads, changes and stores the bits under one exclusive lock, so that two threads switching
// different kinds cannot lose each other's change. The entry goes away once neither bit is set;
// 0x100 is masked off again on reading.
void cb_set_disabled(const cmd_t* c, uint32_t bits, bool disabled)
{
    uint64_t key = (uint64_t)(uintptr_t)c;
    plat_mutex_lock(&cb_lock);
    uint32_t cur = (uint32_t)(uint64_t)(uintptr_t)nvn_hm64_get(&cb_off, key) & 3;
    cur = disabled ? cur | bits : cur & ~bits;
    if (cur)
        nvn_hm64_put(&cb_off, key, (void*)(uintptr_t)(cur | 0x100));
    else
        nvn_hm64_del(&cb_off, key);
    plat_mutex_unlock(&cb_lock);
}

// Raises the game's memory callback; kind 0 command memory, 1 control memory.
void raise_callback(Cpu* cpu, cmd_t* c, int kind, uint64_t min_size)
{
    // The kind selects its disable bit: 0 tests bit value 1, 1 tests bit value 2. The callback is
    // game code and may add memory to this same command buffer, so callers must read its sizes and
    // bases again afterwards.
    if (!c->cb || (cb_disabled(c) & (1u << kind)))
        return;
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: command buffer %p: memory callback %p (%s memory, %llu bytes)", (void*)c, (void*)c->cb,
               kind ? "control" : "command", (unsigned long long)min_size);
    rt_call(cpu, c->cb, 4, (uint64_t)(uintptr_t)c, (uint64_t)kind, min_size, c->cb_data);
}

// Inlines the recordings of CallCommands and CopyCommands.
void inline_handles(cmd_t* c, int n, const uint64_t* handles, const char* what)
{
    if (n < 1)
        return;
    for (int i = 0; i < n; i++) {
        uint64_t h = handles[i];
        if (!h)
            rt_fatal("nvn: %s with a null handle", what);
        nvn_rc_inline(c, h);
        nvn_rf_call(h);
        uint64_t bytes = cmd_copy_touch(h, nvn_submit_count(), what);
        if (bytes <= 16)
            continue;
        // The 16 bytes left out are the source's BEGIN and END, 8 each: the destination has its
        // own, and an END in the middle would stop a reader early.
        uint64_t body = bytes - 16;
        if (!c->seg || c->cur + body + 24 > c->end)
            cmd_reserve_slow(c, body);
        uint8_t* at = c->cur;
        memcpy(at, (const uint8_t*)h + 8, body);
        uint32_t nd = 0;
        const uint32_t* dl = cmd_copy_def_list(h, &nd);
        if (dl) {
            // Source offsets count from the source's BEGIN, but the copy starts 8 bytes after it.
            // With the copy landing at offset 40, the shift is 32, and a deferred op at source
            // offset 8 is entered at 40.
            uint32_t shift = (uint32_t)(at - c->seg) - 8;
            for (uint32_t k = 0; k < nd; k++) {
                if (c->def_n == c->def_cap)
                    cmd_def_grow(c, c->def_n + 1);
                c->def_offs[c->def_n++] = dl[k] + shift;
            }
        } else {
            // Without a stored offset list the copied ops are walked to find the deferred ones. A
            // size below 8 ends the walk, since a zero size would never advance it, and the test
            // against 64 keeps the mask shift in range.
            for (uint64_t off = 0; off + 8 <= body;) {
                const op_hdr* oh = (const op_hdr*)(at + off);
                if (oh->size < 8)
                    break;
                if (oh->op < 64 && ((NVN_OP_DEFERRED >> oh->op) & 1))
                    cmd_def_add(c, oh);
                off += oh->size;
            }
        }
        c->cur += body;
        c->hw_used += body;
        // last_rec is the size of the single op cmd_rec wrote last; after a pasted block the tail
        // is no such op.
        c->last_rec = 0;
    }
}

cmd_t* cb(const Cpu* c) { return nvn_ptr<cmd_t>(c, 0); }

}  // namespace

// ---- the writer -----------------------------------------------------------------------
void cmd_reserve_slow(cmd_t* c, uint64_t need)
{
    // Doubles the capacity, from 64 KiB for a new segment, until the used bytes, the request and
    // 24 spare bytes fit: 65500 used plus 32 needed makes 65556, so 65536 becomes 131072. The
    // segment may move, so payload pointers obtained earlier must not be used after this; deferred
    // ops survive because they are kept as offsets.
    uint64_t used = c->seg ? (uint64_t)(c->cur - c->seg) : 0;
    uint64_t cap = c->seg ? (uint64_t)(c->end - c->seg) : 0;
    if (!cap)
        cap = 64 << 10;
    while (cap < used + need + 24)
        cap *= 2;
    uint64_t got = 0;
    uint8_t* ns = cmd_seg_resize(c->seg, used, cap, &got);
    if (!ns)
        rt_fatal("nvn: command recording buffer of %zu bytes: the system is out of memory (add swap space or close "
                 "other programs)",
                 (size_t)cap);
    c->seg = ns;
    c->cur = ns + used;
    c->end = ns + got;
}

// Appends one op and returns its zeroed payload for the caller to fill before recording anything
// else, as the next reservation may move the segment. A 20-byte payload gives a 32-byte op: 8 of
// header and 24 of payload with padding.
void* cmd_rec(cmd_t* c, uint32_t op, uint64_t payload)
{
    uint32_t size = nvn_op_size(payload);
    if (!c->seg || c->cur + size + 24 > c->end)
        cmd_reserve_slow(c, size);
    uint8_t* p = c->cur;
    const op_hdr h{op, size};
    memcpy(p, &h, 8);
    memset(p + 8, 0, size - 8);
    c->cur += size;
    c->hw_used += size;
    c->last_rec = size;
    return p + 8;
}

void cmd_def_grow(cmd_t* c, uint32_t need)
{
    uint32_t cap = c->def_cap ? c->def_cap : 64;
    while (cap < need)
        cap *= 2;
    uint32_t* p = (uint32_t*)realloc(c->def_offs, (size_t)cap * sizeof *p);
    if (!p)
        rt_fatal("nvn: out of memory (deferred op offsets, %u entries)", cap);
    c->def_offs = p;
    c->def_cap = cap;
}

// Ops point at a private copy of the texture, keyed by its serial, so the game can reuse or
// overwrite its own object without changing what was recorded. The same serial yields the same
// copy.
const tex_t* cmd_tex_pin(const void* texture)
{
    if (!texture)
        return nullptr;
    const tex_t* t = (const tex_t*)texture;
    uint64_t serial = t->serial;
    if (!serial)
        rt_fatal("nvn: a recording references the uninitialized texture object %p", texture);
    plat_mutex_lock_shared(&pin_lock);
    const tex_t* p = (const tex_t*)nvn_hm64_get(&pins, serial);
    plat_mutex_unlock_shared(&pin_lock);
    if (p)
        return p;
    plat_mutex_lock(&pin_lock);
    // Looked up again because another thread may have added the pin between the two locks; a
    // second copy would break the one pointer per serial.
    p = (const tex_t*)nvn_hm64_get(&pins, serial);
    if (!p) {
        tex_t* cp = (tex_t*)malloc(sizeof(tex_t));
        if (!cp)
            rt_fatal("nvn: texture pin copy");
        memcpy(cp, texture, sizeof(tex_t));
        nvn_hm64_put(&pins, serial, cp);
        p = cp;
    }
    plat_mutex_unlock(&pin_lock);
    return p;
}

// Copies a group of fields only when its set flag is on. What the game left in unset fields stays
// out of the stream, where those bytes are zero instead.
void cmd_copy_view(view_t* dst, uint8_t* has, const void* game_view)
{
    memset(dst, 0, sizeof *dst);
    *has = game_view != nullptr;
    if (!game_view)
        return;
    const view_t* v = (const view_t*)game_view;
    dst->set_levels = v->set_levels;
    dst->set_layers = v->set_layers;
    dst->set_format = v->set_format;
    dst->set_target = v->set_target;
    dst->set_swizzle = v->set_swizzle;
    dst->set_dsmode = v->set_dsmode;
    if (v->set_levels)
        dst->base_level = v->base_level, dst->nlevels = v->nlevels;
    if (v->set_layers)
        dst->min_layer = v->min_layer, dst->nlayers = v->nlayers;
    if (v->set_format)
        dst->format = v->format;
    if (v->set_target)
        dst->target = v->target;
    if (v->set_swizzle)
        memcpy(dst->swz, v->swz, 4);
    if (v->set_dsmode)
        dst->dsmode = v->dsmode;
}

uint64_t cmd_pin_count(void)
{
    plat_mutex_lock_shared(&pin_lock);
    uint64_t n = pins.n;
    plat_mutex_unlock_shared(&pin_lock);
    return n;
}

// ---- entry points ---------------------------------------------------------------------
NVN_PROC(nvnCommandBufferInitialize)
{
    cmd_t* b = cb(c);
    memset(b, 0, sizeof *b);
    b->magic = NVN_MAGIC_CMDB;
    b->dev = nvn_ptr<void>(c, 1);
    b->inline_cur = ~0ull;
    b->inline_end = 0;
    // The switches are stored by address, so ones left by an earlier command buffer at this
    // address must be cleared.
    cb_set_disabled(b, 3, false);
    c->x[0] = 1;
}

NVN_PROC(nvnCommandBufferFinalize)
{
    cmd_t* b = cb(c);
    cmd_seg_free(b->seg);
    free(b->def_offs);
    b->seg = b->cur = b->end = nullptr;
    b->def_offs = nullptr;
    b->def_n = b->def_cap = 0;
    b->magic = 0;
    cb_set_disabled(b, 3, false);
}

NVN_PROC(nvnCommandBufferSetMemoryCallback) { cb(c)->cb = c->x[1]; }
NVN_PROC(nvnCommandBufferSetMemoryCallbackData) { cb(c)->cb_data = c->x[1]; }
NVN_PROC(nvnCommandBufferGetMemoryCallback) { c->x[0] = cb(c)->cb; }
NVN_PROC(nvnCommandBufferGetMemoryCallbackData) { c->x[0] = cb(c)->cb_data; }
NVN_PROC(nvnCommandBufferSetCommandMemoryCallbackEnabled) { cb_set_disabled(cb(c), 1, !nvn_bool(c, 1)); }
NVN_PROC(nvnCommandBufferSetControlMemoryCallbackEnabled) { cb_set_disabled(cb(c), 2, !nvn_bool(c, 1)); }

NVN_PROC(nvnCommandBufferAddCommandMemory)
{
    cmd_t* b = cb(c);
    const pool_t* p = nvn_ptr<pool_t>(c, 1);
    int64_t off = (int64_t)c->x[2];
    uint64_t size = c->x[3];
    // Only CPU-visible storage of a live pool gives a host address to index by.
    b->cmd_base = p && p->magic == NVN_MAGIC_POOL && p->mem && !nvn_in_gpu_window((uint64_t)p->mem)
                      ? (uint64_t)(p->mem + off)
                      : 0;
    b->game_size = size;
    b->hw_used = 0;
    // EndRecording registers recordings under addresses in this memory; handing the range over
    // again releases those registered there before.
    if (b->cmd_base)
        cmd_copies_release(1, b->cmd_base, b->cmd_base + size);
}

NVN_PROC(nvnCommandBufferAddControlMemory)
{
    cmd_t* b = cb(c);
    uint64_t mem = c->x[1], size = c->x[2];
    cmd_copies_release(0, mem, mem + size);
    b->ctl = mem;
    b->ctl_size = size;
    b->ctl_used = 0;
}

NVN_PROC(nvnCommandBufferGetCommandMemorySize) { c->x[0] = cb(c)->game_size; }
NVN_PROC(nvnCommandBufferGetCommandMemoryUsed)
{
    const cmd_t* b = cb(c);
    // The ops live in the host segment, so the count can pass what the game supplied. With 4096
    // supplied and 5000 counted, Used reports 4096 and Free reports 0.
    c->x[0] = b->hw_used < b->game_size ? b->hw_used : b->game_size;
}
NVN_PROC(nvnCommandBufferGetCommandMemoryFree)
{
    const cmd_t* b = cb(c);
    c->x[0] = b->hw_used > b->game_size ? 0 : b->game_size - b->hw_used;
}
NVN_PROC(nvnCommandBufferGetControlMemorySize) { c->x[0] = cb(c)->ctl_size; }
NVN_PROC(nvnCommandBufferGetControlMemoryUsed)
{
    const cmd_t* b = cb(c);
    c->x[0] = b->ctl_used < b->ctl_size ? b->ctl_used : b->ctl_size;
}
NVN_PROC(nvnCommandBufferGetControlMemoryFree)
{
    const cmd_t* b = cb(c);
    c->x[0] = b->ctl_used > b->ctl_size ? 0 : b->ctl_size - b->ctl_used;
}

NVN_PROC(nvnCommandBufferBeginRecording)
{
    cmd_t* b = cb(c);
    if (b->recording)
        rt_log("nvn: BeginRecording on command buffer %p while it records", (void*)b);
    b->recording = 1;
    b->cur = b->seg;
    b->def_n = 0;
    cmd_rec(b, OP_BEGIN, 0);
    // BEGIN is not charged to the game's memory: the 8 bytes cmd_rec counted are taken back, as
    // they are for END.
    b->hw_used -= 8;
    b->last_rec = 0;
    b->hw_start = b->hw_used;
    if (b->game_size == 0)
        raise_callback(c, b, 0, 512);
    nvn_rc_begin(b);
}

NVN_PROC(nvnCommandBufferEndRecording)
{
    cmd_t* b = cb(c);
    if (!b->recording || !b->seg)
        rt_fatal("nvn: EndRecording on command buffer %p, which does not record", (void*)b);
    // Comes before the recording is registered, so that control memory added by the callback
    // already serves for this one.
    if (b->ctl_size == 0)
        raise_callback(c, b, 1, 256);
    cmd_rec(b, OP_END, 0);
    b->hw_used -= 8;
    b->last_rec = 0;
    b->recording = 0;
    uint64_t n = (uint64_t)(b->cur - b->seg);
    uint64_t h = 0;
    // For sizes cmd_copy_takes accepts, the segment itself becomes the recording, and the buffer
    // goes on with a fresh one a sixteenth larger than this recording. The replacement is
    // allocated first: if that fails, the old segment is still in place and the flattening below
    // is used.
    if (cmd_copy_takes(n)) {
        uint64_t want = n + n / 16, got = 0;
        uint8_t* fresh = cmd_seg_resize(nullptr, 0, want, &got);
        if (fresh) {
            h = cmd_copy_take(b->seg, n);
            b->seg = b->cur = fresh;
            b->end = fresh + got;
        }
    }
    if (!h)
        h = cmd_copy_flatten(b->seg, n);
    cmd_copy_set_def_offs(h, b->def_offs, b->def_n);
    // Registers the recording under one byte of game memory, control memory by preference, so that
    // adding that memory again finds it. With control memory at 0x1000 and 64 bytes used, the key
    // is 0x1040; once the counter reaches the size, the base address is used. Without either
    // memory the range is empty.
    if (b->ctl_size) {
        uint64_t at = b->ctl + (b->ctl_used < b->ctl_size ? b->ctl_used : 0);
        cmd_copy_add(0, at, at + 1, h);
    } else if (b->cmd_base) {
        uint64_t at = b->cmd_base + (b->hw_start < b->game_size ? b->hw_start : 0);
        cmd_copy_add(1, at, at + 1, h);
    } else {
        cmd_copy_add(0, 0, 0, h);
    }
    b->ctl_used += 64;
    nvn_rf_forget(h);  // a copy remade at a freed address is a new recording
    nvn_rc_end(b, h);
    c->x[0] = h;
}

NVN_PROC(nvnCommandBufferIsRecording) { c->x[0] = cb(c)->recording ? 1 : 0; }

// Calling and copying do the same: the ops are pasted while recording, with no CALL op written.
NVN_PROC(nvnCommandBufferCallCommands)
{
    inline_handles(cb(c), nvn_i32(c, 1), nvn_ptr<const uint64_t>(c, 2), "CallCommands");
}
NVN_PROC(nvnCommandBufferCopyCommands)
{
    inline_handles(cb(c), nvn_i32(c, 1), nvn_ptr<const uint64_t>(c, 2), "CopyCommands");
}
