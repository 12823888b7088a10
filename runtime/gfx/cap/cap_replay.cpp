// "--replay DIR": plays a capture file on the Vulkan back end without the game.
// Guest memory is restored at the addresses it had, so the recorded pointers
// hold; every record is checked against the file's own header and sizes
// before anything is written or called, and one that does not fit ends the
// replay naming the record.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <x86intrin.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/diag/diag.h"
#include "core/memory/mem.h"
#include "gfx/cap/cap.h"
#include "gfx/cap/cap_internal.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"

// The pass timing's totals at the end of a replay ([38]: absent until built).
// The draw cache's repeat probe (QELT_DRAW_CACHE_PROBE): logs and clears its
// counts, returns whether the probe is on (absent until the probe is built).
int vk_exec_draw_probe_log(void) __attribute__((weak));

namespace {

// All state of one replay lives in the single zero-initialised global R. The main loop fills in
// the current record's number, type and size, do_record and its helpers consume the payload
// through R.in, and bad() reads the same fields to name the record that failed.
struct Replay {
    CapIn* in;
    const char* dir;
    char out[1024];
    const char* tag;
    CapMeta meta;
    const GfxBackend* b;
    // The header is record 0. The main loop increments this before handling a record, so the first
    // record after the header is 1.
    uint64_t rec_no;  // index of the record being handled (from 0)
    uint32_t type;
    uint64_t size;
    // live pools
    uint64_t* pools;
    // The first npools entries of pools hold the guest addresses of pools initialised and not yet
    // finished. Their order carries no meaning, because removal moves the last entry into the gap.
    int npools, cap_pools;
    // pins by serial
    struct Pin {
        uint64_t serial;
        tex_t* t;
    }* pins;
    // pin_cap is zero or a power of two, since slots are found by masking with pin_cap - 1. pin_n
    // counts the occupied slots.
    uint64_t pin_cap, pin_n;
    // counters
    uint64_t submits, presents, frame, mem_bytes, unknown_pools;
    // Nanoseconds spent inside the back end's submit. The two _frame sums are cleared at each
    // present, the other two run to the end of the replay.
    uint64_t sub_wall, sub_cpu, sub_wall_frame, sub_cpu_frame;
    // t_state is the time from t_start to the first submit, which is what restoring the captured
    // state took.
    uint64_t t_start, t_state;
    // The clocks at the previous present with the draw trace on (0: none yet).
    uint64_t draw_tsc, draw_ns;
    // Indexed directly by record type. The main loop refuses types above 20 before it touches
    // these arrays, so a new record type needs both the size and that check raised.
    uint64_t rec_count[21], rec_ns[21];
    int sublist;
    const char* recs_dir;
    int wimg_logged;
    uint64_t wimg_other;
    // Scratch space shared by the calls of payload(). A pointer from payload() holds only until
    // the next call, which may free the buffer or overwrite it.
    uint8_t* buf;
    uint64_t buf_cap;
} R;

// Callers rely on this not returning: the code after a failed check uses the value as if it had
// passed.
[[noreturn]] void bad(const char* why)
{
    rt_fatal("cap: record %llu (%s, %llu bytes) %s", (unsigned long long)R.rec_no, cap_type_name(R.type),
             (unsigned long long)R.size, why);
}

// Compares with what is left of the current record, so a short record stops here and is never
// filled out with bytes of the next one.
void need(uint64_t n)
{
    if (n > cap_in_left(R.in))
        bad("is shorter than its contents");
}

// Copies the next sizeof(T) bytes of the record as they are, so T must be trivially copyable and
// laid out as it was when recorded. Each call moves the read position: in a declaration such as a
// = get(), n = get() the initialisers run left to right, and swapping them would swap the fields.
template <class T>
T get()
{
    T v;
    need(sizeof v);
    cap_in_read(R.in, &v, sizeof v);
    return v;
}

uint8_t* payload(uint64_t n)
{
    // The length is checked against the record before it reaches malloc, so a wild length in the
    // file cannot ask for a huge allocation. A length of 0 never allocates, so the result can be
    // null when nothing was loaded before.
    need(n);
    if (n > R.buf_cap) {
        // Freed and allocated anew instead of resized, because the old contents are not needed and
        // copying them would be wasted work.
        free(R.buf);
        R.buf = (uint8_t*)malloc(n);
        if (!R.buf)
            rt_fatal("cap: out of memory for a %llu-byte record", (unsigned long long)n);
        R.buf_cap = n;
    }
    cap_in_read(R.in, R.buf, n);
    return R.buf;
}

// 1 when [a, a + n) does not wrap and lies inside one guest region of this
// process (the capture's, after the layout check).
int in_guest(uint64_t a, uint64_t n)
{
    // Without this test a wrapping range could pass the end comparison below: 0xfffffffffffff000 +
    // 0x2000 gives 0x1000, which is less than any region's end.
    if (a + n < a)
        return 0;
    const RtGuestLayout* l = mem_layout();
    // The range must fit in one of these regions. One that starts in a region and ends in another
    // is refused even if the two touch.
    const RtRange rs[] = {l->aslr, l->stack, l->heap, l->alias};
    for (const RtRange& r : rs)
        if (r.size && a >= r.base && a + n <= r.base + r.size)
            return 1;
    return 0;
}

// True for addresses from 0x8000000000 up to, but not including, 0x9000000000. CAP_POOL_INIT
// neither range-checks nor commits pool memory that lies there.
int gpu_window(uint64_t a) { return (a >> 36) == 8; }

// The heap this process has set up: the memory layer counts guest memory as
// readable heap only below the heap size, so a range restored into the heap
// first grows it (in 2 MiB steps) to cover the range.
void cover_heap(uint64_t a, uint64_t n)
{
    const RtGuestLayout* l = mem_layout();
    // The largest heap size set so far by this function. It only grows, so records may restore
    // heap ranges in any order.
    static uint64_t size;
    if (a < l->heap.base || a + n > l->heap.base + l->heap.size)
        return;
    // Rounds the end of the range, counted from the heap base, up to 2 MiB. A range ending
    // 0x300001 bytes into the heap gives 0x300001 + 0x1fffff = 0x500000, masked to 0x400000.
    uint64_t want = (a + n - l->heap.base + (2ull << 20) - 1) & ~((2ull << 20) - 1);
    if (want <= size)
        return;
    if (mem_set_heap_size(want, nullptr) != 0)
        rt_fatal("cap: the heap cannot grow to %#llx bytes for record %llu", (unsigned long long)want,
                 (unsigned long long)R.rec_no);
    size = want;
}

// ---- pins -----------------------------------------------------------------------------

tex_t* pin(const tex_t* t)
{
    // The table is an open-addressed hash on the texture's serial, grown before it is more than
    // half full. That leaves an empty slot in every probe sequence, without which the search loops
    // below would not end. The first call sees 0 >= 0 and allocates 4096 slots; the next growth
    // comes at 2048 pins.
    if (R.pin_n * 2 >= R.pin_cap) {
        uint64_t cap = R.pin_cap ? R.pin_cap * 2 : 4096;
        Replay::Pin* p = (Replay::Pin*)calloc(cap, sizeof *p);
        if (!p)
            rt_fatal("cap: out of memory");
        for (uint64_t i = 0; i < R.pin_cap; i++)
            if (R.pins[i].t) {
                // A slot depends on the table's size through the mask, so each entry is placed
                // again. Only the pointers move: the texture copies stay where they are, and
                // addresses already handed out remain good.
                uint64_t k = (R.pins[i].serial * 0x9e3779b97f4a7c15ull) & (cap - 1);
                while (p[k].t)
                    k = (k + 1) & (cap - 1);
                p[k] = R.pins[i];
            }
        free(R.pins);
        R.pins = p;
        R.pin_cap = cap;
    }
    uint64_t k = (t->serial * 0x9e3779b97f4a7c15ull) & (R.pin_cap - 1);
    while (R.pins[k].t) {
        // A serial seen before gives back its first copy, and the new description is ignored. One
        // texture therefore keeps one host address across submits and presents.
        if (R.pins[k].serial == t->serial)
            return R.pins[k].t;
        k = (k + 1) & (R.pin_cap - 1);
    }
    // The caller's texture is a local read from the record, while op streams keep the pointer they
    // are given, so they get a heap copy. The table never frees one.
    tex_t* c = (tex_t*)malloc(sizeof *c);
    if (!c)
        rt_fatal("cap: out of memory");
    *c = *t;
    R.pins[k] = {t->serial, c};
    R.pin_n++;
    return c;
}

// ---- PNG of a present ----------------------------------------------------------------------

void save_png(const tex_t* t, const char* path)
{
    int f = t->d.format;
    int bgra = f == 0x9a || f == 0x9c, rgb10 = f == 0x3d;
    // Other formats are logged and skipped instead of ending the replay, as the image is only an
    // output and later records do not depend on it.
    if (f != 0x25 && f != 0x38 && !bgra && !rgb10) {
        rt_log("cap: present of NVN format %#x not saved (8-bit RGBA, BGRA and RGB10A2 only)", (unsigned)f);
        return;
    }
    // The present and the work before it must have completed on the GPU before its texels are read
    // back.
    R.b->finish();
    uint32_t w = t->d.width, h = t->d.height;
    uint64_t n = (uint64_t)w * h;
    // Asks for at least one byte, so that a null result means failure even for an image without
    // pixels.
    uint8_t* px = (uint8_t*)malloc(n != 0 ? 4 * n : 1);
    if (!px)
        rt_fatal("cap: out of memory for the image");
    NVNcopyRegion r{};
    r.width = (int32_t)w;
    r.height = (int32_t)h;
    r.depth = 1;
    R.b->read_texels(t, nullptr, &r, px, 4ull * w, 4 * n);
    for (uint64_t i = 0; i < n; i++) {
        uint8_t* p = px + 4 * i;
        // Each channel has ten bits, red lowest, and the shifts keep the upper eight of them: red
        // bits 2 to 9, green 12 to 19, blue 22 to 29. A red field of 512 becomes 512 >> 2 = 128.
        if (rgb10) {
            uint32_t v;
            memcpy(&v, p, 4);
            p[0] = (uint8_t)(v >> 2);
            p[1] = (uint8_t)(v >> 12);
            p[2] = (uint8_t)(v >> 22);
        } else if (bgra) {
            uint8_t c = p[0];
            p[0] = p[2];
            p[2] = c;
        }
        // Alpha is made opaque in every case, so whatever the frame left in that channel does not
        // make the PNG see-through.
        p[3] = 255;
    }
    rt_write_png(path, px, w, h);
    free(px);
}

// ---- records ------------------------------------------------------------------------

uint64_t fnv(const uint8_t* p, uint64_t n)
{
    // The 64-bit FNV-1a hash: exclusive or first, then multiply. It serves only to tell recordings
    // apart in the submit list.
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// The fixed part of an op's payload, as the recorder writes it (arrays that
// follow it not included); 0 for ops without one.
uint64_t op_payload_min(uint32_t op)
{
    switch (op) {
    case OP_JUMP:
    case OP_CALL: return sizeof(p_jump);
    case OP_SIGNAL_EVENT: return sizeof(p_signal_event);
    case OP_WAIT_EVENT: return sizeof(p_wait_event);
    case OP_REPORT_COUNTER: return sizeof(p_report_counter);
    case OP_RESET_COUNTER: return sizeof(p_reset_counter);
    case OP_COPY_B2B: return sizeof(p_copy_b2b);
    case OP_UPDATE_UB: return sizeof(p_update_ub);
    case OP_SET_RT: return sizeof(p_set_rt);
    case OP_CLEAR_COLOR: return sizeof(p_clear_color);
    case OP_CLEAR_DS: return sizeof(p_clear_ds);
    case OP_VIEWPORTS: return sizeof(p_viewports);
    case OP_SCISSOR: return sizeof(p_scissor);
    case OP_DEPTH_RANGE: return sizeof(p_depth_range);
    case OP_BIND_PROGRAM: return sizeof(p_bind_program);
    case OP_BIND_STATE: return sizeof(p_bind_state);
    case OP_BIND_VATTR: return sizeof(p_bind_vattr);
    case OP_BIND_VSTREAM: return sizeof(p_bind_vstream);
    case OP_BIND_VBUF: return sizeof(p_bind_vbuf);
    case OP_BIND_UBO:
    case OP_BIND_SSBO: return sizeof(p_bind_buf);
    case OP_BIND_TEX:
    case OP_BIND_SAMP:
    case OP_BIND_IMG: return sizeof(p_bind_handles);
    case OP_STENCIL: return sizeof(p_stencil);
    case OP_POLY_OFFSET: return sizeof(p_poly_offset);
    case OP_DRAW: return sizeof(p_draw);
    case OP_DRAW_IDX: return sizeof(p_draw_idx);
    case OP_DRAW_IDX_IND: return sizeof(p_draw_idx_ind);
    case OP_DRAW_MESH: return sizeof(p_draw_mesh);
    case OP_DISPATCH: return sizeof(p_dispatch);
    case OP_DISPATCH_IND: return sizeof(p_dispatch_ind);
    case OP_BARRIER: return sizeof(p_barrier);
    case OP_SET_TEX_POOL:
    case OP_SET_SAMP_POOL: return sizeof(p_set_pool);
    case OP_COPY_B2T:
    case OP_COPY_T2B: return sizeof(p_copy_b2t);
    case OP_COPY_STRIDE: return sizeof(p_copy_stride);
    case OP_COPY_T2T: return sizeof(p_copy_t2t);
    case OP_BLEND_COLOR: return sizeof(p_blend_color);
    case OP_CLEAR_TEX: return sizeof(p_clear_tex);
    case OP_CLEAR_BUF: return sizeof(p_clear_buf);
    case OP_DEPTH_CLAMP:
    case OP_RENDER_ENABLE:
    case OP_RASTER_DISCARD: return sizeof(p_flag);
    case OP_RENDER_COND: return sizeof(p_render_cond);
    case OP_PRIM_RESTART: return sizeof(p_prim_restart);
    case OP_ALPHA_REF: return sizeof(p_alpha_ref);
    case OP_QUEUE: return sizeof(p_queue);
    case OP_PUSH_CONST: return sizeof(p_push_const);
    // Ops without a case, BEGIN and END among them, need no more than their 8-byte header.
    default: return 0;
    }
}

// 1 when the op stream of n bytes walks from BEGIN to an END that ends it,
// -1 when it holds an op the recorder never makes as it stands: a jump or a
// call (their targets would be addresses from the file), an op the replay
// does not know, or one shorter than its fixed payload.
int walks_to_end(const uint8_t* p, uint64_t n)
{
    uint64_t at = 0;
    // Holds at least a whole header before each read, and keeps n - at below from wrapping.
    while (at + 8 <= n) {
        op_hdr h;
        memcpy(&h, p + at, sizeof h);
        // A size under 8 could stop the walk from advancing, and a size that is no multiple of 8
        // would misalign the ops after it.
        if (h.size < 8 || h.size % 8 || h.size > n - at)
            return 0;
        if (at == 0 && h.op != OP_BEGIN)
            return 0;
        if (h.op >= OP_COUNT || h.op == OP_JUMP || h.op == OP_CALL || h.size < 8 + op_payload_min(h.op))
            return -1;
        at += h.size;
        // END has to be the last op. An 8-byte BEGIN and an 8-byte END in 16 bytes give 1, while
        // the same two followed by 8 more bytes give 0.
        if (h.op == OP_END)
            return at == n;
    }
    // Reached when the bytes run out before an END, and also for an empty stream.
    return 0;
}

// Rebuilds each recording of the submit in host memory, checks its op stream, puts pointers to
// pinned textures into its texture fields and hands all recordings to the back end in one call. In
// the record, each recording is its two counts, the op bytes, the field offsets and then one
// texture per offset.
void do_submit(void)
{
    if (!R.submits) {
        // Here and not at the start: the back end is up by now, and a
        // process forked while it came up (a D-Bus launcher) left every page
        // written before write-protected, to fault again on its next write.
        if (!cap_warm_recorder())
            rt_log("cap: the recorder's ring could not be made resident ahead (%s): the first frames fault it in",
                   strerror(errno));
        R.t_state = plat_now_ns() - R.t_start;
    }
    int64_t n = get<int64_t>();
    // Every recording needs at least its two 8-byte counts, so n can be no more than a sixteenth
    // of what is left. This bounds the allocation below.
    if (n < 0 || (uint64_t)n > cap_in_left(R.in) / 16)
        bad("has a bad recording count");
    uint64_t* h = (uint64_t*)malloc(8 * ((size_t)n + 1));
    if (!h)
        rt_fatal("cap: out of memory");
    char line[2100];
    int len = 0;
    if (R.sublist)
        len = snprintf(line, sizeof line, "cap: submit %llu frame %llu: %lld recordings:",
                       (unsigned long long)R.submits, (unsigned long long)R.frame, (long long)n);
    for (int64_t i = 0; i < n; i++) {
        uint64_t bytes = get<uint64_t>(), nfix = get<uint64_t>();
        // Each texture field costs 132 bytes, its 4-byte offset together with the texture that
        // follows. Testing bytes first keeps the subtraction from wrapping, and dividing instead
        // of multiplying keeps a large nfix from overflowing.
        if (bytes > cap_in_left(R.in) || nfix > (cap_in_left(R.in) - bytes) / 132)
            bad("has a recording longer than the record");
        // The size is rounded up to a multiple of the alignment: 40 bytes become 48, and 48 stay
        // 48.
        uint8_t* ops = (uint8_t*)plat_aligned_alloc((bytes + 15) & ~15ull, 16);
        uint32_t* off = (uint32_t*)malloc(4 * (nfix + 1));
        if (!ops || !off)
            rt_fatal("cap: out of memory for a recording");
        cap_in_read(R.in, ops, bytes);
        cap_in_read(R.in, off, 4 * nfix);
        // Runs before any pointer is written into the stream, so a malformed recording ends the
        // replay without having been patched or submitted.
        int walk = walks_to_end(ops, bytes);
        if (walk < 0)
            bad("has a recording with an op the recorder does not make (a jump, a call, an unknown op or a short one)");
        if (!walk)
            bad("has a recording that does not walk from BEGIN to its END");
        // Each field must be 8-aligned and lie wholly inside the recording, because the loop below
        // writes eight bytes there. The cast makes the sum 64-bit, so an offset near 4 GiB cannot
        // wrap past the test.
        for (uint64_t k = 0; k < nfix; k++)
            if (off[k] % 8 || (uint64_t)off[k] + 8 > bytes)
                bad("has a texture field outside its recording");
        // The dump here and the hash below are taken before the pointers are patched in, so
        // neither depends on where this process happened to allocate its textures.
        if (R.recs_dir && bytes > 65536) {
            char p[1200];
            snprintf(p, sizeof p, "%s/rec-%llu-%lld.bin", R.recs_dir, (unsigned long long)R.submits, (long long)i);
            plat_file_write(p, ops, bytes);
        }
        // One entry takes at most 40 characters, so stopping at 2000 keeps the line within its
        // 2100 bytes. Recordings past that point are still replayed but are missing from the list.
        if (R.sublist && len < 2000)
            len += snprintf(line + len, sizeof line - (size_t)len, " %llu B %016llx", (unsigned long long)bytes,
                            (unsigned long long)fnv(ops, bytes));
        // The textures follow in the order of the offsets. Each recorded pointer is overwritten
        // with the address of the pinned copy, since the recorded one means nothing in this
        // process.
        for (uint64_t k = 0; k < nfix; k++) {
            tex_t t = get<tex_t>();
            tex_t* p = pin(&t);
            memcpy(ops + off[k], &p, 8);
        }
        free(off);
        h[i] = (uint64_t)(uintptr_t)ops;
    }
    if (R.sublist)
        rt_log("%s", line);
    // The clocks enclose the submit alone, so reading, checking and pinning do not count towards
    // the submit times.
    uint64_t w0 = plat_now_ns(), c0 = plat_self_cpu_ns();
    R.b->submit(h, (int)n);
    uint64_t dw = plat_now_ns() - w0, dc = plat_self_cpu_ns() - c0;
    R.sub_wall += dw, R.sub_cpu += dc, R.sub_wall_frame += dw, R.sub_cpu_frame += dc;
    R.submits++;
    free(h);
}

// The replay's statistics at a present, before it is forwarded: the frame's
// submit line (with the GPU's busy time under the perf trace), the texture
// timing, and under the perf and draw traces the lines the command replay
// keeps for a frame; then every statistic that logs per frame logs and clears.
void present_lines(uint64_t frame)
{
    char gpu[128] = "";
    const int perf = (rt_trace & RT_TRACE_PERF) != 0;
    if (perf && perf_gpu_stats) {
        // The GPU has to be idle here, or the busy time would lack the parts still running.
        R.b->finish();
        PerfGpu g{};
        perf_gpu_stats(&g);
        if (g.have_gpu)
            snprintf(gpu, sizeof gpu, ", GPU busy %.2f ms (%llu parts timed, %llu not)", g.gpu_ns / 1e6,
                     (unsigned long long)g.gpu_parts, (unsigned long long)g.gpu_missed);
    }
    rt_log("cap: frame %llu: submits %.1f ms (CPU %.1f ms)%s", (unsigned long long)frame, R.sub_wall_frame / 1e6,
           R.sub_cpu_frame / 1e6, gpu);
    // Cleared once they are logged, so that the next present reports only the submits made after
    // this one.
    R.sub_wall_frame = R.sub_cpu_frame = 0;
    vk_tex_timing_frame(frame);
    if (perf) {
        vram_log_now();
        uint64_t reads, skipped, ahead, by_layer;
        vk_exec_dc_stats(&reads, &skipped, &ahead, &by_layer);
        rt_log("cap: frame %llu: layered depth clears: %llu of every layer, %llu skipped, %llu layer by layer in a "
               "chunk",
               (unsigned long long)frame, (unsigned long long)ahead, (unsigned long long)skipped,
               (unsigned long long)by_layer);
    }
    if (rt_trace & RT_TRACE_DRAW) {
        // The time-stamp counter's rate from the span since the previous such
        // present: the draw timing counts ticks.
        uint64_t tsc = __rdtsc(), ns = plat_now_ns();
        // The first present with the draw trace on has no earlier clocks and only stores them.
        // Later ones divide the elapsed microseconds by the elapsed ticks: 16 ms over 48,000,000
        // ticks is 16000 / 48000000, about 0.00033 us per tick.
        if (R.draw_tsc && tsc > R.draw_tsc) {
            char text[901];
            double us_per_tick = (double)(ns - R.draw_ns) / 1e3 / (double)(tsc - R.draw_tsc);
            if (vk_exec_draw_timing(text, sizeof text, us_per_tick) > 0)
                rt_log("cap: frame %llu: prepare_draw per draw, us:%s", (unsigned long long)frame, text);
        }
        R.draw_tsc = tsc;
        R.draw_ns = ns;
    }
    vk_exec_op_timing_log();
    // Declared weak, so its address is null when no definition is linked in, and calling it
    // untested would crash.
    if (vk_exec_draw_probe_log)
        vk_exec_draw_probe_log();
    vk_exec_draw_cache_log();
    ru_log();
    rec_stats_log();
}

void do_present(void)
{
    CapPresent p = get<CapPresent>();
    tex_t t;
    memcpy(&t, p.t, sizeof t);
    // Numbered as in the capture: with a first frame of 100, the third present is frame 102, as
    // R.presents is still 2 here.
    uint64_t frame = R.meta.first_frame + R.presents;
    present_lines(frame);
    tex_t* pt = pin(&t);
    R.b->present(pt, p.has_crop ? p.crop : nullptr, 0);
    char path[1200];
    // The first present is always named warm, whatever the tag. With first frame 100 and tag
    // serial the files are warm-f100.png, then serial-f101.png.
    snprintf(path, sizeof path, "%s/%s-f%llu.png", R.out, R.presents ? R.tag : "warm", (unsigned long long)frame);
    save_png(pt, path);
    rt_log("cap: present %llu -> %s", (unsigned long long)R.presents, path);
    // Raised last, because the frame number, the file name and the log line above all use the
    // count before this present.
    R.presents++;
}

// Bytes of one layer of a decoded image's level (all slices for 3D), or 0 for
// a format the decoded images do not use.
uint64_t decoded_level_bytes(const tex_t* t, uint32_t format, uint32_t level)
{
    uint64_t w = t->d.width >> level, h = t->d.height >> level, d = t->d.target == 2 ? t->d.depth >> level : 1;
    // A side that shifts down to zero still has one texel, as in any mip chain. A 10x10 BC7 image
    // at level 1 is 5x5, which rounds up to 2x2 blocks of 16 bytes, 64 in all; BC1 would take 32
    // and RGBA8 100.
    w = w ? w : 1, h = h ? h : 1, d = d ? d : 1;
    switch (format) {
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SRGB: return 4 * w * h * d;
    case VK_FORMAT_BC1_RGBA_UNORM_BLOCK:
    case VK_FORMAT_BC1_RGBA_SRGB_BLOCK:
    case VK_FORMAT_BC1_RGB_UNORM_BLOCK:
    case VK_FORMAT_BC1_RGB_SRGB_BLOCK: return 8 * ((w + 3) / 4) * ((h + 3) / 4) * d;
    case VK_FORMAT_BC7_UNORM_BLOCK:
    case VK_FORMAT_BC7_SRGB_BLOCK: return 16 * ((w + 3) / 4) * ((h + 3) / 4) * d;
    default: return 0;
    }
}

// Applies one record. The main loop has set R.type and R.size, and each case reads its fields in
// the order they were written and checks them before acting on them. Records build on each other:
// memory must be restored before the pools and submits that refer to it.
void do_record(void)
{
    switch (R.type) {
    case CAP_MEM:
    case CAP_ZERO: {
        uint64_t a = get<uint64_t>(), n = get<uint64_t>();
        if (!in_guest(a, n))
            bad("names a range outside the guest regions");
        cover_heap(a, n);
        // A zero record carries only its address and length, so there are no bytes to compare or
        // read.
        if (R.type == CAP_ZERO) {
            cap_mem_zero(a, n);
            break;
        }
        if (n != cap_in_left(R.in))
            bad("holds another length than it names");
        // Straight into guest memory in pieces, after the pages are ready.
        mem_untrap(a, n);
        // The commit must come before the read, because the read writes straight to the guest
        // address, which is also the host address here.
        cap_mem_commit(a, n);
        cap_in_read(R.in, (void*)(uintptr_t)a, n);
        R.mem_bytes += n;
        break;
    }
    case CAP_POOL_INIT: {
        uint64_t a = get<uint64_t>();
        if (!in_guest(a, sizeof(pool_t)))
            bad("names a pool outside the guest regions");
        // The pool object is itself in guest memory, so its fields are what earlier memory records
        // restored, not part of this record.
        pool_t* p = (pool_t*)(uintptr_t)a;
        uint64_t mem = (uint64_t)(uintptr_t)p->mem;
        if (p->size && !gpu_window(mem)) {
            if (!in_guest(mem, p->size))
                bad("names a pool whose memory lies outside the guest regions");
            cover_heap(mem, p->size);
            cap_mem_commit(mem, p->size);
        }
        if (!R.b->pool_init(p))
            rt_fatal("cap: pool_init of %#llx refused", (unsigned long long)a);
        if (R.npools == R.cap_pools) {
            R.cap_pools = R.cap_pools ? 2 * R.cap_pools : 256;
            R.pools = (uint64_t*)realloc(R.pools, sizeof *R.pools * (size_t)R.cap_pools);
            if (!R.pools)
                rt_fatal("cap: out of memory");
        }
        R.pools[R.npools++] = a;
        break;
    }
    case CAP_POOL_FINI: {
        uint64_t a = get<uint64_t>();
        if (!in_guest(a, sizeof(pool_t)))
            bad("names a pool outside the guest regions");
        R.b->pool_fini((pool_t*)(uintptr_t)a);
        for (int i = 0; i < R.npools; i++)
            if (R.pools[i] == a) {
                // The last entry fills the gap. The list is only ever searched from start to end,
                // so the changed order does no harm.
                R.pools[i] = R.pools[--R.npools];
                break;
            }
        break;
    }
    case CAP_MAPV: {
        uint64_t v = get<uint64_t>();
        int64_t n = get<int64_t>();
        // The bound on n comes before the multiplication, so n * 40 cannot overflow, and it also
        // lets n be passed on as an int. Three requests must leave exactly 120 bytes.
        if (n < 0 || n > 0x7FFFFFFF || (uint64_t)n * 40 != cap_in_left(R.in))
            bad("holds another number of requests than it names");
        if (!in_guest(v, sizeof(pool_t)))
            bad("names a pool outside the guest regions");
        nvn_mapping_t* req = (nvn_mapping_t*)payload((uint64_t)n * 40);
        for (int64_t i = 0; i < n; i++) {
            uint64_t pp = (uint64_t)(uintptr_t)req[i].physical_pool;
            // A null pool is a valid request, one that unmaps its pages, and passes through
            // unchanged.
            if (!pp)
                continue;
            int live = 0;
            for (int k = 0; k < R.npools && !live; k++)
                live = R.pools[k] == pp;
            if (live)
                continue;
            // The post-increment makes only the first such request log its line, while all of them
            // are counted.
            if (!R.unknown_pools++)
                rt_log("cap: MapVirtual requests naming a pool the capture never made unmap their pages (first: %p; a "
                       "capture recorded before cap_record dropped them)",
                       req[i].physical_pool);
            // The pointer would otherwise reach the back end as a pool it never initialised, so
            // the request is turned into an unmap.
            req[i].physical_pool = nullptr;
        }
        if (!R.b->pool_map_virtual((pool_t*)(uintptr_t)v, (int)n, req))
            rt_fatal("cap: MapVirtual refused");
        break;
    }
    case CAP_TEXREG: {
        CapTexReg r = get<CapTexReg>();
        tex_t t;
        view_t v;
        memcpy(&t, r.t, sizeof t);
        memcpy(&v, r.v, sizeof v);
        R.b->texture_register(r.id, &t, r.has_view ? &v : nullptr);
        break;
    }
    case CAP_SAMPREG: {
        uint32_t id = get<uint32_t>();
        samp_par p = get<samp_par>();
        R.b->sampler_register((int)id, &p);
        break;
    }
    case CAP_TEXREL: {
        tex_t t = get<tex_t>();
        R.b->texture_release(&t);
        break;
    }
    case CAP_PROGREL: {
        uint64_t a = get<uint64_t>();
        R.b->program_release((const prog_t*)(uintptr_t)a);
        break;
    }
    case CAP_SUBMIT: do_submit(); break;
    case CAP_PRESENT: do_present(); break;
    case CAP_WTEX: {
        CapWtex w = get<CapWtex>();
        tex_t t;
        view_t v;
        NVNcopyRegion r;
        memcpy(&t, w.t, sizeof t);
        memcpy(&v, w.v, sizeof v);
        memcpy(&r, w.r, sizeof r);
        // The length must match both the record and the span worked out from the texture, view,
        // region and strides. The second test keeps write_texels from reading past the end of the
        // payload.
        if (w.bytes != cap_in_left(R.in) ||
            w.bytes != vk_texture_texel_span(&t, w.has_view ? &v : nullptr, &r, w.row, w.img))
            bad("holds another number of texel bytes than its region spans");
        uint8_t* src = payload(w.bytes);
        R.b->write_texels(&t, w.has_view ? &v : nullptr, &r, src, w.row, w.img);
        break;
    }
    case CAP_GWRITTEN: {
        uint64_t a = get<uint64_t>(), n = get<uint64_t>();
        if (!in_guest(a, n))
            bad("names a range outside the guest regions");
        R.b->guest_written(a, n);
        break;
    }
    case CAP_FINISH: R.b->finish(); break;
    case CAP_FRAME: R.frame = get<uint64_t>(); break;
    case CAP_GPUMEM: {
        uint64_t a = get<uint64_t>(), n = get<uint64_t>();
        if (n != cap_in_left(R.in))
            bad("holds another length than it names");
        uint8_t* p = payload(n);
        // A chunk with no matching pool is logged and left out, and the replay goes on.
        if (!vk_mem_phys_load(a, p, n))
            rt_log("cap: physical pool chunk %#llx+%#llx has no pool here", (unsigned long long)a,
                   (unsigned long long)n);
        break;
    }
    case CAP_SPARSE: {
        uint64_t k = get<uint64_t>(), d = get<uint64_t>();
        // Checked before the key is read, because it goes into a fixed 64-byte array.
        if (k > 64)
            rt_fatal("cap: sparse slot key of %llu bytes", (unsigned long long)k);
        if (k + d != cap_in_left(R.in))
            bad("holds another length than it names");
        uint8_t key[64];
        cap_in_read(R.in, key, k);
        uint8_t* p = payload(d);
        vk_sparse_load(key, (uint32_t)k, p, d);
        break;
    }
    case CAP_WIMG: {
        CapWimg w = get<CapWimg>();
        tex_t t;
        memcpy(&t, w.t, sizeof t);
        // A result of 0 marks a format that decoded images do not use, and it is refused below.
        // Otherwise the payload must be exactly one layer's size times the layer count: 64 bytes
        // and 4 layers make 256.
        uint64_t per = decoded_level_bytes(&t, w.format, w.level);
        if (w.bytes != cap_in_left(R.in) || !per || w.bytes != per * w.nlayers)
            bad("holds another number of bytes than its layers");
        uint8_t* p = payload(w.bytes);
        if (!vk_texture_decoded_copy(&t, (VkFormat)w.format, w.level, w.layer, w.nlayers, p, w.bytes, 1)) {
            if (!R.wimg_logged++)
                rt_log("cap: a decoded ASTC image of the capture (%ux%u, VkFormat %u) has another format or size here "
                       "(another QELT_ASTC_* setting or GPU): left as its storage decodes",
                       t.d.width, t.d.height, w.format);
            else
                R.wimg_other++;
        }
        break;
    }
    default: rt_fatal("cap: unknown record %u", R.type);
    }
}

}  // namespace

int cap_warm_recorder(void)
{
    // Whole kernel pages: the page the ring starts in may hold other data,
    // which populating leaves as it is.
    uintptr_t pg = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t a = (uintptr_t)rec_ring_word(0), e = a + REC_RING_WORDS * sizeof(uint64_t);
    // Rounds the start down and the end up to page boundaries, as madvise needs a page-aligned
    // start. With 4096-byte pages, 0x12345678 becomes 0x12345000, and an end of 0x12346001 becomes
    // 0x12347000.
    a &= ~(pg - 1);
    e = (e + pg - 1) & ~(pg - 1);
    // A kernel that does not know this advice makes the call fail with errno set. do_submit then
    // logs it and carries on, since the pages can still be faulted in as they are used.
    return madvise((void*)a, e - a, MADV_POPULATE_WRITE) == 0;
}

namespace {

void usage(void) { fprintf(stderr, "usage: Qelt --replay DIR [--out DIR] [--tag NAME]\n"); }

// Gives a variable a value only when the user has not set it, so the defaults below never override
// the command line's environment.
void default_env(const char* name, const char* value)
{
    if (!plat_env(name))
        plat_setenv(name, value);
}

}  // namespace

// Runs a whole replay: options and environment first, then the capture's header and the guest
// layout, then each record in file order, and last the totals. It returns only for bad usage or a
// capture that will not open; a finished replay leaves through plat_exit.
int cap_replay_main(int argc, char** argv)
{
    if (argc < 1 || !argv[0] || argv[0][0] == '-') {
        usage();
        return 2;
    }
    R.dir = argv[0];
    const char* out = nullptr;
    const char* tag = nullptr;
    // Options come as name and value pairs, so a name without a value is a usage error. If one is
    // given twice, the last value counts.
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc || (strcmp(argv[i], "--out") && strcmp(argv[i], "--tag"))) {
            usage();
            return 2;
        }
        (strcmp(argv[i], "--out") ? tag : out) = argv[i + 1];
    }
    R.t_start = plat_now_ns();
    vk_tex_prefetch_replay();
    const char* pw = plat_env("QELT_REPLAY_PREWARM");
    int prewarm = pw && strcmp(pw, "0") != 0;
    // These defaults are set before the pipeline setup below. Pipelines are built synchronously
    // unless a prewarm was asked for.
    default_env("QELT_REPLAY_ASYNC", "0");
    default_env("QELT_PIPE_SYNC", prewarm ? "0" : "1");
    default_env("QELT_REPLAY_PAR_WARM", "0");
    default_env("QELT_BACKGROUND_WINDOW", "hidden");
    vk_pipeline_async_enable();
    if (prewarm) {
        // Read again because default_env keeps a value the user had set. A user's 1 conflicts with
        // the prewarm, which is then skipped with a log line.
        const char* ps = plat_env("QELT_PIPE_SYNC");
        if (ps && !strcmp(ps, "0"))
            vk_pipeline_prewarm();
        else
            rt_log("cap: QELT_REPLAY_PREWARM needs QELT_PIPE_SYNC=0: no prewarm");
    }
    const char* par = plat_env("QELT_REPLAY_PAR");
    // Without --tag the name comes from QELT_REPLAY_PAR: unset or 0 gives serial, anything else
    // par.
    R.tag = tag ? tag : (!par || !strcmp(par, "0")) ? "serial" : "par";
    if (out)
        snprintf(R.out, sizeof R.out, "%s", out);
    else
        snprintf(R.out, sizeof R.out, "%s/out", R.dir);
    plat_file_mkdir_p(R.out);
    const char* sl = cfg_get("QELT_CAP_SUBLIST");
    R.sublist = sl && strtol(sl, nullptr, 0) != 0;
    // From the environment only, as the capture's own settings: a game
    // folder's settings file must not choose where files are written.
    const char* rd = plat_env("QELT_CAP_RECS");
    R.recs_dir = rd && rd[0] ? rd : nullptr;
    if (R.recs_dir)
        plat_file_mkdir_p(R.recs_dir);

    char path[1100];
    snprintf(path, sizeof path, "%s/capture.zst", R.dir);
    R.in = cap_in_open(path);
    if (!R.in) {
        fprintf(stderr, "replay: cannot open %s\n", path);
        return 1;
    }
    CapHdr h;
    // The header must be the first record. One longer than CapMeta is accepted, and only the known
    // part is read.
    if (!cap_in_next(R.in, &h) || h.type != CAP_META || h.size < sizeof(CapMeta))
        rt_fatal("cap: %s has no header", path);
    cap_in_read(R.in, &R.meta, sizeof R.meta);
    if (memcmp(R.meta.magic, "QELBCAP1", 8) || R.meta.version != 1)
        rt_fatal("cap: %s is not a version %u capture", path, 1u);
    const RtGuestLayout* l = mem_layout();
    // A re-run moves the heap and the alias block only: a stack at another
    // distance below the heap cannot be had that way.
    if (R.meta.heap_base - R.meta.stack_base != l->heap.base - l->stack.base)
        rt_fatal("cap: the capture's guest stack lies %#llx below its heap, here %#llx: no re-run can place it",
                 (unsigned long long)(R.meta.heap_base - R.meta.stack_base),
                 (unsigned long long)(l->heap.base - l->stack.base));
    // Recorded guest pointers are used as they are, so all three bases must be equal. The distance
    // check above has already made sure that moving the heap brings the stack to its right place.
    if (R.meta.heap_base != l->heap.base || R.meta.alias_base != l->alias.base ||
        R.meta.stack_base != l->stack.base) {
        rt_log("cap: guest layout differs from the capture's (heap %#llx here, %#llx there; alias %#llx/%#llx): "
               "starting over with the capture's bases",
               (unsigned long long)l->heap.base, (unsigned long long)R.meta.heap_base,
               (unsigned long long)l->alias.base, (unsigned long long)R.meta.alias_base);
        // A false return has to end the replay, because restoring records at the wrong bases would
        // write to addresses that mean something else here.
        if (!mem_relayout_reexec(R.meta.heap_base, R.meta.alias_base))
            rt_fatal("cap: guest layout differs from the capture's (heap %#llx here, %#llx there)",
                     (unsigned long long)l->heap.base, (unsigned long long)R.meta.heap_base);
    }
    nvn_depth_minus_w_set((int)R.meta.depth_minus_w);
    rt_log("cap: replay of %s: %llu frames from present %llu, tag %s", R.dir, (unsigned long long)R.meta.frames,
           (unsigned long long)R.meta.first_frame, R.tag);
    R.b = &gfx_vulkan_backend;

    uint64_t prev_t = plat_now_ns();
    uint32_t prev_type = 0;
    while (cap_in_next(R.in, &h)) {
        R.rec_no++;
        uint64_t now = plat_now_ns();
        // The time between two passes of the loop is charged to the record handled in the earlier
        // one, so it includes reading the header of the next. prev_type is 0 only before the first
        // record.
        if (prev_type)
            R.rec_ns[prev_type] += now - prev_t;
        prev_t = now;
        // Type 1 is the header, which may not appear again. The upper limit also keeps the index
        // into rec_count and rec_ns in range.
        if (h.type < 2 || h.type > 20)
            rt_fatal("cap: unknown record %u", h.type);
        R.type = h.type;
        R.size = h.size;
        R.rec_count[h.type]++;
        prev_type = h.type;
        do_record();
    }
    // The last record has no following pass to charge its time, so it is added here.
    if (prev_type)
        R.rec_ns[prev_type] += plat_now_ns() - prev_t;

    cap_in_close(R.in);
    // Waits for the GPU before the statistics and the validation error count are taken, so that
    // work still running is included in them.
    R.b->finish();
    vk_pt_flush(R.meta.first_frame + R.presents, R.presents);
    vk_mem_replay_log(R.presents);
    long errors = vk_validation_errors_total();
    vk_exec_par_log();
    if (prewarm)
        vk_pipeline_save();
    char times[480] = "";
    int tl = 0;
    for (uint32_t t = 1; t <= 20; t++) {
        double s = R.rec_ns[t] / 1e9;
        // Types that took less than a tenth of a second in total are left out, which also drops
        // those the capture does not contain.
        if (s < 0.1)
            continue;
        char one[80];
        int k = snprintf(one, sizeof one, " %s %.1f s (%llu)", cap_type_name(t), s, (unsigned long long)R.rec_count[t]);
        // Stops while the text and its terminator still fit in the 480 bytes. Types after that
        // point are not listed.
        if (tl + k >= 472)
            break;
        memcpy(times + tl, one, (size_t)k + 1);
        tl += k;
    }
    printf("replay: %s: time by record:%s\n", R.tag, times);
    vk_usnap_summary();
    vk_tex_dup_log();
    char locks[2048];
    if (plat_lock_report(0, locks, sizeof locks) > 0)
        printf("replay: %s: lock waits (QELT_LOCK_PROF):%s\n", R.tag, locks);
    printf("replay: %s: state %.1f s (%.0f MiB of memory), %llu submits replayed in %.1f ms, %llu presents, %ld "
           "validation errors, total %.1f s\n",
           R.tag, R.t_state / 1e9, R.mem_bytes / 1048576.0, (unsigned long long)R.submits, R.sub_wall / 1e6,
           (unsigned long long)R.presents, errors, (plat_now_ns() - R.t_start) / 1e9);
    // Flushed by hand so that the totals are out before plat_exit, whatever that does with
    // buffered output.
    fflush(stdout);
    // The exit status is 1 when the validation layers reported an error, so a script can detect it
    // without parsing the output.
    plat_exit(errors ? 1 : 0);
}
