// The hardware video decoder (nn::codec VP9 decoder and decoder image pools,
// nn::syncpt sync-point events, nn::gs native syncs) served by libvpx: each
// decoder gets a host thread "vp9 decode", compressed input is queued and
// decoded pictures are kept as host NV12 buffers until the game reads them
// back into its own memory as NV12 or RGBA. Only VP9 is served.
//
// Events reach the game in two ways: on the calling guest thread through the
// game's own system-event functions (rt_call), and from the decoder threads
// through the kernel (kern_signal_system_event).
#include <stdlib.h>
#include <string.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <atomic>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/kernel/kernel.h"
#include "core/memory/mem.h"
#include "cpu/cpu.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "platform/platform.h"
#include "sdk/ov/ov.h"

namespace {

// Runs the game's VP9 decoding as a numbered stream of pictures. Submit copies a packet into the
// decoder's queue, the decoder thread turns it into host pictures numbered from 1, and Acquire
// hands out a slot tied to the next number, often before that picture exists. The sync handle,
// decoder id plus number, tells when it does; the property and read-back calls then find the
// picture through the slot, and Release frees it. One mutex, g_lock, guards the decoders, requests
// and spare events, and calls into the game's own functions are made with it released.
constexpr u32 kBusy = ov_result(111, 3603);   // 0x1C266F
constexpr u32 kMagic = 0x39504456;            // "VDP9"
constexpr u32 kPrefMagic = 0x46455250;        // "PREF"
constexpr int kSlots = 16;
constexpr u64 kEventSize = 256;
constexpr int kFreeEvents = 64;

// One decoded picture, owning its nv12 buffer. A picture made for a failed packet has size 0 x 0
// and a null buffer, so readers must go by w and h before touching nv12.
struct Frame {
    u64 ord;
    u16 w, h;
    s64 pts;
    u8 eos;
    u8* nv12;   // w x h luma, then ((w + 1) & ~1) x ((h + 1) / 2) interleaved U/V
};

// Owns its data buffer. An end-of-stream packet without input has size 0 but still a non-null data
// pointer, which is what gets it queued.
struct Packet {
    u8* data;
    u64 size;
    s64 pts;
    u8 eos;
};

// State of one decoder, reached from the game's object through its id and not by pointer. Fields
// that change after start-up are guarded by g_lock, except that the decoder thread uses vpx
// unlocked while busy is set.
struct Dec {
    u32 id;
    vpx_codec_ctx_t vpx;
    // Zero when reopening libvpx failed during a flush; packets with input are then dropped and
    // the context must not be destroyed again.
    int live;
    u64 ready_ev;
    // Counts of pictures produced and handed out. Either may be ahead, since the game can acquire
    // a picture before it is decoded.
    u64 decoded, acquired;
    // Picture number each slot was last given. It stays after release, so a read-back can still
    // find a picture that has been kept.
    u64 slot_ord[kSlots];
    // Game address of the image pool registered for each slot; 0 marks a slot that Acquire must
    // skip.
    u64 slot_pool[kSlots];
    u8 slot_out[kSlots];
    Frame* frames;
    int nframes, cframes;
    u64 next_slot;
    PlatThread* thread;
    // Shared by the decoder thread waiting for input and a flush waiting for the decode to end,
    // hence the broadcasts and the loops around each wait.
    PlatCond cv;
    Packet* queue;
    int nqueue, cqueue;
    // busy is set while a packet is off the queue but its pictures are not yet recorded, so
    // pending still counts it.
    int busy, stop;
    Dec* next;
};

// A game request to signal ev once decoder id has produced picture number value. Removing it from
// the list frees the record but not the event.
struct Wait {
    u32 id;
    u64 value;
    u64 ev;
    Wait* next;
};

struct Pref {
    u16 w, h;
    u32 format, mode, magic;
};
static_assert(sizeof(Pref) == 16);

enum { T_SUBMIT, T_FRAME, T_ACQUIRE, T_RELEASE, T_PROPS, T_READ, T_REQUEST, T_SIGNAL, T_BUSY, T_KINDS };
const char* const kTraceName[T_KINDS] = {"submit", "frame",   "acquire", "release", "props",
                                         "read",   "request", "signal",  "busy"};

PlatMutex g_lock;   // everything below
Dec* g_decs;
// Ids start at 1, which leaves 0 for a request that must match no decoder.
u32 g_next_id = 1;
Wait* g_waits;
u64 g_free_events[kFreeEvents];
int g_nfree_events;
u64 g_dec_ns, g_dec_n, g_dec_max;
int g_errors_logged;
u64 g_tcount[T_KINDS];

// Frame tick of the last wide picture read back, plus one, so that 0 can mean there has been none.
std::atomic<u64> g_movie_at{0};
std::atomic<int> g_native_logged{0};

// The game's own system-event functions.
u64 fn_signal, fn_clear, fn_trywait, fn_holder;

const char kVp9Fatal[] = "codec: H.264, AV1 or VP8 video decoder: only VP9 is served (runtime/sdk/ov/ov_codec)";

// ---- helpers ------------------------------------------------------------------------

void* xalloc(size_t n)
{
    // A request for 0 bytes still gives a non-null block; vp9_submit tests that pointer to decide
    // whether to queue an empty end-of-stream packet.
    void* p = malloc(n ? n : 1);
    if (!p)
        rt_fatal("codec: out of memory");
    return p;
}

// Makes room for one more element, going from 0 to first and then doubling: 8, 16, 32. The array
// may move, so pointers into it do not survive a call, and elements must be plain data that
// realloc can copy.
template <class T>
void grow(T** arr, int n, int* cap, int first)
{
    if (n < *cap)
        return;
    int c = *cap ? *cap * 2 : first;
    T* p = (T*)realloc(*arr, sizeof(T) * (size_t)c);
    if (!p)
        rt_fatal("codec: out of memory");
    *arr = p;
    *cap = c;
}

template <class T>
T get(u64 addr)
{
    T v;
    memcpy(&v, (const void*)(uintptr_t)addr, sizeof v);
    return v;
}

// Writes to game memory, skipping a null address so that optional outputs need no test at the
// call. The write is bracketed by mem_io_begin and mem_io_end, so callers do it with g_lock
// released.
template <class T>
void put(u64 addr, T v)
{
    if (!addr)
        return;
    mem_io_begin(addr, sizeof v);
    memcpy((void*)(uintptr_t)addr, &v, sizeof v);
    mem_io_end(addr, sizeof v);
}

// Arguments that do not fit in registers x0 to x7 lie on the guest stack in 8-byte words; i = 0 is
// the first of them.
u64 stack_word(const Cpu* c, int i) { return get<u64>(c->sp + 8 * (u64)i); }

// One more call of a kind; 1 when its line is logged (calls 1-6, then every 256th).
bool trace(int kind)
{
    // The counters are plain integers, so callers hold g_lock. tnum then gives the number of the
    // call just counted.
    u64 n = ++g_tcount[kind];
    return n <= 6 || n % 256 == 0;
}
int tnum(int kind) { return (int)g_tcount[kind]; }

void resolve_one(u64* fn, const char* name)
{
    if (*fn)
        return;
    u64 a = ldr_symbol(name);
    if (!a)
        rt_fatal("codec: SDK function %s not found", name);
    __atomic_store_n(fn, a, __ATOMIC_RELEASE);
}

// Runs before an event is taken, both for a new decoder and for a new sync-point event. The
// handlers that later call through these addresses need such an object first, so they find them
// filled in.
void resolve_sdk(void)
{
    resolve_one(&fn_signal, "_ZN2nn2os17SignalSystemEventEPNS0_15SystemEventTypeE");
    resolve_one(&fn_clear, "_ZN2nn2os16ClearSystemEventEPNS0_15SystemEventTypeE");
    resolve_one(&fn_trywait, "_ZN2nn2os18TryWaitSystemEventEPNS0_15SystemEventTypeE");
    resolve_one(&fn_holder, "_ZN2nn2os25InitializeMultiWaitHolderEPNS0_19MultiWaitHolderTypeEPNS0_15SystemEventTypeE");
}

// A system event block bound with automatic clearing (a reused block keeps its binding).
u64 event_take(Cpu* c)
{
    // The lock covers only the spare list. Allocation and binding come after it, when the block
    // already belongs to this caller alone.
    plat_mutex_lock(&g_lock);
    u64 ev = g_nfree_events ? g_free_events[--g_nfree_events] : 0;
    plat_mutex_unlock(&g_lock);
    if (!ev) {
        void* p = mem_kernel_alloc(kEventSize, 16);
        if (!p)
            rt_fatal("codec: out of memory");
        ev = (u64)(uintptr_t)p;
    }
    kern_bind_system_event(c, ev, 1);
    return ev;
}

// Caller holds g_lock; beyond the pool's size a block is abandoned.
void event_give_locked(u64 ev)
{
    if (g_nfree_events < kFreeEvents)
        g_free_events[g_nfree_events++] = ev;
}

Dec* find_id_locked(u32 id)
{
    for (Dec* d = g_decs; d; d = d->next)
        if (d->id == id)
            return d;
    return nullptr;
}

// The decoder of a Vp9DecoderType; caller holds g_lock. Unknown objects end the run.
Dec* dec_locked(u64 obj)
{
    Dec* d = nullptr;
    // The game's object holds a marker at byte 8 and the decoder id at byte 12. Finalize clears
    // both, so a later use of the object is refused here.
    if (obj && get<u32>(obj + 8) == kMagic)
        d = find_id_locked(get<u32>(obj + 12));
    if (!d) {
        // Unlocked before ending the run, so that whatever the shutdown does is not blocked by a
        // thread that holds the lock.
        plat_mutex_unlock(&g_lock);
        rt_fatal("codec: a Vp9DecoderType %p this runtime did not initialize", (void*)(uintptr_t)obj);
    }
    return d;
}

// Clamped because Acquire may run ahead: decoded 2 and acquired 3 give 0 and not a wrapped huge
// count.
u64 unconsumed(const Dec* d) { return d->decoded > d->acquired ? d->decoded - d->acquired : 0; }
// Load that limits submission: pictures not yet acquired, packets queued, and the one being
// decoded.
u64 pending(const Dec* d) { return unconsumed(d) + (u64)d->nqueue + (u64)d->busy; }

// Searches by number because removal reorders the array. Null means the picture is not decoded yet
// or was already freed; number 0 matches nothing.
Frame* frame_locked(Dec* d, u64 ord)
{
    for (int i = 0; i < d->nframes; i++)
        if (d->frames[i].ord == ord)
            return &d->frames[i];
    return nullptr;
}

// 1 when a slot that is out shows picture ord. Caller holds g_lock.
bool held_locked(const Dec* d, u64 ord)
{
    for (int s = 0; s < kSlots; s++)
        if (d->slot_out[s] && d->slot_ord[s] == ord)
            return true;
    return false;
}

// Chroma is rounded up to whole pairs and rows: 5 x 3 needs 15 bytes of luma and 6 x 2 of chroma,
// 27 in all.
u64 nv12_size(u16 w, u16 h) { return (u64)w * h + (u64)((w + 1) & ~1) * ((h + 1) / 2); }

// Step 12: the picture gets the next frame number. Caller holds g_lock.
void append_locked(Dec* d, const Frame& f)
{
    grow(&d->frames, d->nframes, &d->cframes, 8);
    Frame& n = d->frames[d->nframes++];
    n = f;
    // Raising decoded is what fulfils sync handles; waiting events are signalled later by
    // wake_pass_locked. The record takes over the buffer in f.
    n.ord = ++d->decoded;
    if (trace(T_FRAME))
        rt_log("codec: %s %d: decoder %u frame %llu %ux%u eos %d", kTraceName[T_FRAME], tnum(T_FRAME), d->id,
               (unsigned long long)n.ord, n.w, n.h, n.eos);
}

// Signals and removes every request whose decoder is gone or has decoded far enough.
void wake_pass_locked(void)
{
    // Walking by the address of the link lets an entry be removed without tracking its
    // predecessor; pp moves on only when the entry stays.
    Wait** pp = &g_waits;
    while (*pp) {
        Wait* w = *pp;
        Dec* d = find_id_locked(w->id);
        // A missing decoder counts as reached, so a request cannot outlive its decoder and leave
        // the game waiting.
        if (!d || d->decoded >= w->value) {
            if (trace(T_SIGNAL))
                rt_log("codec: %s %d: decoder %u frame %llu", kTraceName[T_SIGNAL], tnum(T_SIGNAL), w->id,
                       (unsigned long long)w->value);
            kern_signal_system_event(w->ev);
            *pp = w->next;
            free(w);
        } else {
            pp = &w->next;
        }
    }
}

// Removes the requests for one event without signalling it, so no later pass can signal an event
// being cancelled or destroyed.
void drop_waits_locked(u64 ev)
{
    Wait** pp = &g_waits;
    while (*pp) {
        Wait* w = *pp;
        if (w->ev == ev) {
            *pp = w->next;
            free(w);
        } else {
            pp = &w->next;
        }
    }
}

int vpx_open(vpx_codec_ctx_t* ctx)
{
    vpx_codec_dec_cfg_t cfg = {};
    cfg.threads = 4;
    if (vpx_codec_dec_init(ctx, vpx_codec_vp9_dx(), &cfg, 0) != VPX_CODEC_OK)
        return 0;
    // Row threading only affects speed, so the result is not checked: a refusal leaves a working
    // decoder.
    vpx_codec_control(ctx, VP9D_SET_ROW_MT, 1);
    return 1;
}

// ---- the decoder thread -------------------------------------------------------------

// One libvpx picture as a host NV12 buffer (8-bit or high bit depth, any chroma subsampling).
Frame to_nv12(const vpx_image_t* img, s64 pts)
{
    Frame f = {};
    f.w = (u16)img->d_w;
    f.h = (u16)img->d_h;
    f.pts = pts;
    // Chroma rows are rounded up to an even byte count, matching nv12_size and the read-back code.
    u64 w = f.w, h = f.h, ew = (w + 1) & ~1ull;
    f.nv12 = (u8*)xalloc(nv12_size(f.w, f.h));
    bool hi = img->fmt & VPX_IMG_FMT_HIGHBITDEPTH;
    // Samples deeper than 8 bits keep their top bits: 10-bit samples shift by 2, so 1023 becomes
    // 255.
    int shift = hi && img->bit_depth > 8 ? (int)img->bit_depth - 8 : 0;
    auto at = [&](int plane, u64 x, u64 y) -> u8 {
        // The stride is in bytes even for 16-bit samples, so the row is found first and only then
        // read as u16.
        const u8* row = img->planes[plane] + (u64)img->stride[plane] * y;
        return hi ? (u8)(((const u16*)row)[x] >> shift) : row[x];
    };
    for (u64 y = 0; y < h; y++) {
        u8* dst = f.nv12 + y * w;
        if (!hi) {
            memcpy(dst, img->planes[VPX_PLANE_Y] + (u64)img->stride[VPX_PLANE_Y] * y, w);
        } else {
            for (u64 x = 0; x < w; x++)
                dst[x] = at(VPX_PLANE_Y, x, y);
        }
    }
    u8* uv = f.nv12 + w * h;
    for (u64 y = 0; y < (h + 1) / 2; y++) {
        // Finds the source row for a half-height output. With 4:2:0 input, (2 * y) >> 1 is y; with
        // full-height chroma every second row is taken. Samples are picked, not averaged, and
        // columns work the same way.
        u64 sy = (2 * y) >> img->y_chroma_shift;
        for (u64 k = 0; k < ew / 2; k++) {
            u64 sx = (2 * k) >> img->x_chroma_shift;
            uv[y * ew + 2 * k] = at(VPX_PLANE_U, sx, sy);
            uv[y * ew + 2 * k + 1] = at(VPX_PLANE_V, sx, sy);
        }
    }
    return f;
}

void decode_packet(Dec* d, const Packet& p)
{
    // Decoding runs without g_lock, so the game can submit, acquire and read meanwhile. Only the
    // statistics and the finished pictures are recorded under the lock.
    if (p.size && d->live) {
        u64 t0 = plat_now_ns();
        vpx_codec_err_t err = vpx_codec_decode(&d->vpx, p.data, (unsigned)p.size, nullptr, 0);
        Frame pics[4];
        int n = 0;
        if (err == VPX_CODEC_OK) {
            vpx_codec_iter_t it = nullptr;
            const vpx_image_t* img;
            // libvpx owns the images and may reuse them at the next decode, so each is copied at
            // once. At most four are taken from one packet.
            while (n < 4 && (img = vpx_codec_get_frame(&d->vpx, &it)))
                pics[n++] = to_nv12(img, p.pts);
        } else {
            // The game acquires an output for every packet it submits: a packet
            // that fails still gets its picture, an empty one that reads back
            // black, so the pictures after it keep to their own sync handles.
            pics[n] = Frame{};
            pics[n++].pts = p.pts;
        }
        u64 dt = plat_now_ns() - t0;
        plat_mutex_lock(&g_lock);
        g_dec_ns += dt;
        g_dec_max = dt > g_dec_max ? dt : g_dec_max;
        // The average and the worst time cover 256 decode calls across the decoders together, then
        // start afresh.
        if (++g_dec_n == 256) {
            rt_log("codec: decode %.2f ms a frame, worst %.2f ms (256 frames)", g_dec_ns / 256.0 / 1e6,
                   g_dec_max / 1e6);
            g_dec_ns = g_dec_n = g_dec_max = 0;
        }
        if (err != VPX_CODEC_OK && g_errors_logged < 8) {
            g_errors_logged++;
            const char* detail = vpx_codec_error_detail(&d->vpx);
            rt_log("codec: VP9 decoder %u: %s (%s)", d->id, vpx_codec_error(&d->vpx), detail ? detail : "");
        }
        for (int i = 0; i < n; i++)
            append_locked(d, pics[i]);
        plat_mutex_unlock(&g_lock);
    }
    // The end of the stream is a picture of its own, following those from the same packet's data.
    // It repeats the last picture's contents, or is empty when there is none.
    if (p.eos) {
        plat_mutex_lock(&g_lock);
        const Frame* last = nullptr;
        // Release fills gaps with the last array entry, so the newest picture has to be found by
        // its number.
        for (int i = 0; i < d->nframes; i++)
            if (!last || d->frames[i].ord > last->ord)
                last = &d->frames[i];
        Frame f = {};
        f.pts = p.pts;
        f.eos = 1;
        if (last && last->nv12) {
            f.w = last->w;
            f.h = last->h;
            u64 n = nv12_size(f.w, f.h);
            // A copy, because each picture frees its own buffer on release. It is made before
            // append_locked, which may move the array that last points into.
            f.nv12 = (u8*)xalloc(n);
            memcpy(f.nv12, last->nv12, n);
        }
        append_locked(d, f);
        plat_mutex_unlock(&g_lock);
    }
}

// Takes packets in order, one at a time. It holds g_lock except while decoding and waiting, and
// leaves when stop is set; packets still queued then are freed by vp9_finalize.
void decoder_loop(void* arg)
{
    Dec* d = (Dec*)arg;
    plat_thread_background();
    plat_mutex_lock(&g_lock);
    for (;;) {
        while (!d->nqueue && !d->stop)
            plat_cond_wait(&d->cv, &g_lock);
        if (d->stop)
            break;
        Packet p = d->queue[0];
        memmove(d->queue, d->queue + 1, sizeof(Packet) * (size_t)(d->nqueue - 1));
        d->nqueue--;
        // Set before the lock is released, so a flush sees that libvpx is in use and waits.
        d->busy = 1;
        plat_mutex_unlock(&g_lock);
        decode_packet(d, p);
        free(p.data);
        plat_mutex_lock(&g_lock);
        d->busy = 0;
        // The same limit as pending(d) <= 2, since busy has just been cleared: there is room for
        // another packet.
        if (unconsumed(d) + (u64)d->nqueue <= 2)
            kern_signal_system_event(d->ready_ev);
        // Run after the pictures are appended, so events are signalled only for pictures that can
        // already be read.
        wake_pass_locked();
        plat_cond_broadcast(&d->cv);
    }
    plat_mutex_unlock(&g_lock);
}

// Frees the queued input but keeps the queue array for reuse; vp9_finalize frees the array itself.
void free_queue_locked(Dec* d)
{
    for (int i = 0; i < d->nqueue; i++)
        free(d->queue[i].data);
    d->nqueue = 0;
}

// ---- decoder life ---------------------------------------------------------------------

void vp9_init(Cpu* c, u64 obj, unsigned w, unsigned h)
{
    if (!obj)
        rt_fatal("codec: a Vp9DecoderType %p this runtime did not initialize", (void*)0);
    resolve_sdk();
    Dec* d = (Dec*)calloc(1, sizeof(Dec));
    if (!d)
        rt_fatal("codec: out of memory");
    if (!vpx_open(&d->vpx))
        rt_fatal("codec: libvpx VP9 decoder init failed");
    d->live = 1;
    plat_mutex_lock(&g_lock);
    d->id = g_next_id++;
    d->next = g_decs;
    g_decs = d;
    plat_mutex_unlock(&g_lock);
    d->ready_ev = event_take(c);
    // An empty decoder has room, so the ready event starts signalled; otherwise a game that waits
    // before its first submission would not get going.
    rt_call(c, fn_signal, 1, d->ready_ev);
    // The thread only reads the record under the lock, so it may start now.
    d->thread = plat_thread_new(decoder_loop, d, "vp9 decode");
    if (!d->thread)
        rt_fatal("codec: cannot start the decoder thread");
    // The object is stamped last, when the decoder is in the list and its thread is running, so a
    // valid marker stands for a complete decoder.
    put<u32>(obj + 8, kMagic);
    put<u32>(obj + 12, d->id);
    rt_log("codec: VP9 decoder %u (%ux%u) on the host", d->id, w, h);
}

// The three entry points differ only in where width and height arrive. Here a work buffer pointer
// and size precede them; that memory is not used.
void vp9_initialize_work(Cpu* c)
{
    vp9_init(c, c->x[0], (u16)c->x[4], (u16)c->x[5]);
    c->x[0] = 0;
}

void vp9_initialize_plain(Cpu* c)
{
    vp9_init(c, c->x[0], (u16)c->x[3], (u16)c->x[4]);
    c->x[0] = 0;
}

void vp9_initialize_remote(Cpu* c)
{
    vp9_init(c, c->x[0], (u16)c->x[2], (u16)c->x[3]);
    c->x[0] = 0;
}

void vp9_finalize(Cpu* c)
{
    u64 obj = c->x[0];
    plat_mutex_lock(&g_lock);
    Dec* d = dec_locked(obj);
    // Unlinked first, under the same lock that sets stop, so no new call can find the decoder
    // while it is being taken down.
    Dec** pp = &g_decs;
    while (*pp != d)
        pp = &(*pp)->next;
    *pp = d->next;
    d->stop = 1;
    plat_cond_broadcast(&d->cv);
    plat_mutex_unlock(&g_lock);

    // The join can last as long as one decode, so the guest core is given up around it. g_lock
    // must be free as well, since the thread needs it to finish.
    int away = kern_core_away();
    plat_thread_join(d->thread);
    kern_core_back(&away);

    // The thread has ended and the list no longer leads here, so the rest of the record can be
    // freed without the lock.
    free_queue_locked(d);
    free(d->queue);
    if (d->live)
        vpx_codec_destroy(&d->vpx);
    for (int i = 0; i < d->nframes; i++)
        free(d->frames[i].nv12);
    free(d->frames);
    // Cleared before the block goes back to the spare list, so its next owner does not start with
    // an old signal.
    rt_call(c, fn_clear, 1, d->ready_ev);
    plat_mutex_lock(&g_lock);
    event_give_locked(d->ready_ev);
    // Requests on the ended decoder are answered now rather than at some later pass.
    wake_pass_locked();
    plat_mutex_unlock(&g_lock);
    put<u32>(obj + 8, 0);
    put<u32>(obj + 12, 0);
    rt_log("codec: VP9 decoder %u finalized", d->id);
    free(d);
    c->x[0] = 0;
}

// Serves both Start and Stop. The thread runs from initialization to finalization, so only the
// object is checked.
void vp9_check(Cpu* c)
{
    plat_mutex_lock(&g_lock);
    dec_locked(c->x[0]);
    plat_mutex_unlock(&g_lock);
    c->x[0] = 0;
}

void vp9_flush(Cpu* c)
{
    plat_mutex_lock(&g_lock);
    Dec* d = dec_locked(c->x[0]);
    // Drops input not yet started. Pictures already decoded and both counters stay, so sync
    // handles given out for them remain valid.
    free_queue_locked(d);
    // The lock is let go while the core comes back, so another thread's
    // submission may have started a decode meanwhile: look again.
    while (d->busy) {
        int away = kern_core_away();
        while (d->busy)
            plat_cond_wait(&d->cv, &g_lock);
        plat_mutex_unlock(&g_lock);
        kern_core_back(&away);
        plat_mutex_lock(&g_lock);
        // Looked up again because the lock was released, and the decoder may have been finalized
        // in between.
        d = dec_locked(c->x[0]);
    }
    if (d->live)
        vpx_codec_destroy(&d->vpx);
    // A fresh context forgets the reference pictures, so decoding can resume at a new key frame.
    // live records whether the reopening worked.
    d->live = vpx_open(&d->vpx);
    plat_mutex_unlock(&g_lock);
    c->x[0] = 0;
}

void vp9_register_buffer(Cpu* c)
{
    u32 slot = (u32)c->x[1];
    plat_mutex_lock(&g_lock);
    Dec* d = dec_locked(c->x[0]);
    if (slot >= kSlots) {
        plat_mutex_unlock(&g_lock);
        rt_fatal("codec: decoder buffer slot %u", slot);
    }
    d->slot_pool[slot] = c->x[2];
    plat_mutex_unlock(&g_lock);
    c->x[0] = 0;
}

void vp9_ready_event_out(Cpu* c)
{
    plat_mutex_lock(&g_lock);
    u64 ev = dec_locked(c->x[1])->ready_ev;
    plat_mutex_unlock(&g_lock);
    put<u64>(c->x[0], ev);
    c->x[0] = 0;
}

void vp9_ready_event(Cpu* c)
{
    plat_mutex_lock(&g_lock);
    u64 ev = dec_locked(c->x[0])->ready_ev;
    plat_mutex_unlock(&g_lock);
    c->x[0] = ev;
}

// Clears the ready event of decoder id on the calling guest thread, outside the
// lock; a decoder thread that made room meanwhile has its signal restored.
void clear_ready(Cpu* c, u32 id, u64 ev)
{
    // Clearing can erase a signal that the decoder thread has just given. The check below looks
    // the decoder up by id, since it may be gone by now, and signals again if there is room.
    rt_call(c, fn_clear, 1, ev);
    plat_mutex_lock(&g_lock);
    Dec* d = find_id_locked(id);
    if (d && pending(d) <= 2)
        kern_signal_system_event(ev);
    plat_mutex_unlock(&g_lock);
}

// (consumed*, decoder, data, size, pts, end of stream)
void vp9_submit(Cpu* c)
{
    u64 out = c->x[0], data = c->x[2], size = c->x[3];
    s64 pts = (s64)c->x[4];
    u8 eos = c->x[5] & 1;
    Packet p = {nullptr, size, pts, eos};
    if (size || eos) {
        // Copied before taking the lock: the lock is never held across guest memory faults.
        p.data = (u8*)xalloc(size);
        if (size) {
            mem_io_read(data, size);
            memcpy(p.data, (const void*)(uintptr_t)data, size);
        }
    }
    plat_mutex_lock(&g_lock);
    Dec* d = dec_locked(c->x[1]);
    u32 id = d->id;
    u64 ev = d->ready_ev;
    if (trace(T_SUBMIT))
        rt_log("codec: %s %d: decoder %u %llu bytes pts %lld eos %d (decoded %llu, acquired %llu)",
               kTraceName[T_SUBMIT], tnum(T_SUBMIT), id, (unsigned long long)size, (long long)pts, eos,
               (unsigned long long)d->decoded, (unsigned long long)d->acquired);
    // At most three packets may be pending: one unread picture, one decode in progress and one
    // queued packet make the next submission busy. Nothing is kept, the consumed count is not
    // written, and the ready event is cleared so the game can wait for room.
    if (pending(d) >= 3) {
        if (trace(T_BUSY))
            rt_log("codec: %s %d: decoder %u", kTraceName[T_BUSY], tnum(T_BUSY), id);
        plat_mutex_unlock(&g_lock);
        free(p.data);
        clear_ready(c, id, ev);
        c->x[0] = kBusy;
        return;
    }
    bool full = false;
    if (p.data) {
        grow(&d->queue, d->nqueue, &d->cqueue, 8);
        // The queue now owns the buffer. The decoder thread frees it after decoding, or
        // free_queue_locked does if it is never started.
        d->queue[d->nqueue++] = p;
        plat_cond_broadcast(&d->cv);
        // This packet took the last place, so the ready event is cleared now and the game waits
        // before trying again.
        full = pending(d) > 2;
    }
    plat_mutex_unlock(&g_lock);
    if (full)
        clear_ready(c, id, ev);
    put<u64>(out, size);
    c->x[0] = 0;
}

// (slot*, sync handle*, decoder)
void vp9_acquire(Cpu* c)
{
    u64 slot_out = c->x[0], sync = c->x[1];
    plat_mutex_lock(&g_lock);
    Dec* d = dec_locked(c->x[2]);
    int slot = -1;
    // Searches round-robin from the slot after the last one given, so a slot just released is
    // reused as late as possible.
    for (int k = 0; k < kSlots; k++) {
        int s = (int)((d->next_slot + (u64)k) % kSlots);
        if (d->slot_pool[s] && !d->slot_out[s]) {
            slot = s;
            break;
        }
    }
    if (slot < 0) {
        u32 id = d->id;
        plat_mutex_unlock(&g_lock);
        rt_fatal("codec: VP9 decoder %u: Acquire with every registered slot out", id);
    }
    d->next_slot = (u64)slot + 1;
    d->slot_out[slot] = 1;
    // Reserves the next number whether or not it is decoded: with two pictures acquired this gives
    // 3, and the handle (id, 3) is reached once decoded is 3.
    u64 ord = ++d->acquired;
    d->slot_ord[slot] = ord;
    u32 id = d->id;
    if (trace(T_ACQUIRE))
        rt_log("codec: %s %d: decoder %u slot %d frame %llu (decoded %llu)", kTraceName[T_ACQUIRE], tnum(T_ACQUIRE),
               id, slot, (unsigned long long)ord, (unsigned long long)d->decoded);
    // Taking a picture can bring the load down from 3 to 2. The decision is made under the lock,
    // but the signal is a call into the game and waits until after it.
    bool room = pending(d) <= 2;
    u64 ev = d->ready_ev;
    plat_mutex_unlock(&g_lock);
    if (room)
        rt_call(c, fn_signal, 1, ev);
    put<u32>(slot_out, (u32)slot);
    put<u64>(sync, id);
    put<u64>(sync + 8, ord);
    c->x[0] = 0;
}

// (decoder, slot, sync handle by value)
void vp9_release(Cpu* c)
{
    u32 slot = (u32)c->x[1];
    plat_mutex_lock(&g_lock);
    Dec* d = dec_locked(c->x[0]);
    if (trace(T_RELEASE))
        rt_log("codec: %s %d: decoder %u slot %u", kTraceName[T_RELEASE], tnum(T_RELEASE), d->id, slot);
    // A slot that is out of range or not out is ignored. Clearing slot_out first matters, because
    // held_locked would otherwise protect the very picture being released.
    if (slot < kSlots && d->slot_out[slot]) {
        u64 upto = d->slot_ord[slot];
        d->slot_out[slot] = 0;
        // The newest picture is spared because the end of the stream copies it. With pictures 3 to
        // 6 decoded and 4 still out, releasing 5 frees 3 and 5 and keeps 4 and 6.
        for (int i = 0; i < d->nframes;) {
            Frame& f = d->frames[i];
            // A slot still out keeps its picture, whatever order the game releases in.
            if (f.ord <= upto && f.ord != d->decoded && !held_locked(d, f.ord)) {
                free(f.nv12);
                // The last entry fills the gap and i stays put, so the moved entry is examined
                // too.
                f = d->frames[--d->nframes];
            } else {
                i++;
            }
        }
    }
    plat_mutex_unlock(&g_lock);
    c->x[0] = 0;
}

void props(Cpu* c, u64 w0, u64 h0, u64 w1, u64 h1, u64 cs, u64 pts, u64 eos, u64 obj, u32 slot)
{
    plat_mutex_lock(&g_lock);
    Dec* d = dec_locked(obj);
    const Frame* f = slot < kSlots ? frame_locked(d, d->slot_ord[slot]) : nullptr;
    // A picture that is not there is reported as zeros: size 0 x 0, time 0 and no end of stream.
    Frame z = {};
    if (!f)
        f = &z;
    if (trace(T_PROPS))
        rt_log("codec: %s %d: decoder %u slot %u frame %llu: %s", kTraceName[T_PROPS], tnum(T_PROPS), d->id, slot,
               (unsigned long long)(slot < kSlots ? d->slot_ord[slot] : 0), f == &z ? "missing" : "decoded");
    // Copied while locked, because a release could free or move the record before the outputs are
    // written.
    Frame v = *f;
    plat_mutex_unlock(&g_lock);
    put<u16>(w0, v.w);
    put<u16>(h0, v.h);
    put<u16>(w1, v.w);
    put<u16>(h1, v.h);
    if (cs)
        put<u32>(cs, 0);
    put<s64>(pts, v.pts);
    put<u8>(eos, v.eos);
    c->x[0] = 0;
}

// This form has nine arguments, so the slot number is the first word on the stack. vp9_props has
// one fewer and finds it in x7.
void vp9_props_cs(Cpu* c)
{
    props(c, c->x[0], c->x[1], c->x[2], c->x[3], c->x[4], c->x[5], c->x[6], c->x[7], (u32)stack_word(c, 0));
}

void vp9_props(Cpu* c)
{
    props(c, c->x[0], c->x[1], c->x[2], c->x[3], 0, c->x[4], c->x[5], c->x[6], (u32)c->x[7]);
}

// ---- image pools and read-backs ---------------------------------------------------------

Pref pref_of(u64 addr, const char* fn)
{
    if (!addr)
        rt_fatal("nn::codec::%s: null decode image preference", fn);
    return get<Pref>(addr);
}

// Shared by three forms of the call. The tiling mode, where there is one, is a further argument
// that is not read.
void make_pref(Cpu* c)
{
    u64 out = c->x[8];
    if (!out)
        rt_fatal("nn::codec::MakeDecodeImagePreference: no result record (x8 is null)");
    Pref p = {(u16)c->x[0], (u16)c->x[1], (u32)c->x[2], (u32)c->x[3], kPrefMagic};
    put<Pref>(out, p);
}

void pool_buffer_size(Cpu* c)
{
    Pref p = pref_of(c->x[2], "CalculateDecoderImagePoolBuffer");
    u64 count = (u32)c->x[3] ? (u32)c->x[3] : 1;
    // Size of one NV12 image rounded up to 4096: 1280 x 720 needs 1382400 bytes and gives 1384448.
    // A count of 0 is treated as 1.
    u64 one = ((u64)p.w * p.h * 3 / 2 + 4095) & ~4095ull;
    put<u64>(c->x[0], one * count);
    put<u64>(c->x[1], 4096);
    c->x[0] = 0;
}

void pool_initialize(Cpu* c)
{
    u64 pool = c->x[0];
    if (!pool)
        rt_fatal("nn::codec::InitializeDecoderImagePool: null pool");
    Pref p = pref_of(c->x[3], "InitializeDecoderImagePool");
    // Fills the game's 32-byte record with the width at byte 0, the height at byte 2 and zeros
    // elsewhere. The memory handed in for images goes unused, as pictures stay in host buffers.
    u8 zero[32] = {};
    memcpy(zero, &p.w, 2);
    memcpy(zero + 2, &p.h, 2);
    mem_io_begin(pool, 32);
    memcpy((void*)(uintptr_t)pool, zero, 32);
    mem_io_end(pool, 32);
    rt_log("codec: image pool %p %ux%u format %u mode %u count %u", (void*)(uintptr_t)pool, p.w, p.h, p.format, p.mode,
           (u32)c->x[4]);
    c->x[0] = 0;
}

void pool_finalize(Cpu* c) { c->x[0] = 0; }

void pool_native_handle(Cpu* c)
{
    if (!g_native_logged.exchange(1))
        rt_log("codec: GetDecoderImagePoolNativeImageHandle (GPU mode of the movie player): handle 0");
    c->x[0] = 0;
}

// Answers one 4096-byte block whatever the picture size, since the decoder's working state is in
// host memory.
void vp9_work_buffer(Cpu* c)
{
    put<u64>(c->x[0], 4096);
    put<u64>(c->x[1], 4096);
    c->x[0] = 0;
}

void video_ok(Cpu* c) { c->x[0] = 0; }

// The picture shown by pool: its decoder and slot (first decoder, lowest slot).
// Caller holds g_lock; *what says which was found.
const Frame* pool_frame_locked(u64 pool, const char** what)
{
    for (Dec* d = g_decs; d; d = d->next)
        for (int s = 0; s < kSlots; s++)
            if (d->slot_pool[s] == pool) {
                // The returned picture may be used only while g_lock stays held, as a release can
                // free it. A slot that has not been acquired has number 0 and gives no frame.
                const Frame* f = frame_locked(d, d->slot_ord[s]);
                *what = f ? "frame" : "no frame";
                return f;
            }
    *what = "no decoder";
    return nullptr;
}

void note_movie(const Frame* f)
{
    // Only pictures at least 1280 wide count as a movie. Ticks are stored plus one, so a read at
    // tick 0 still differs from none.
    if (f && f->w >= 1280)
        g_movie_at.store(frame_step_ticks() + 1, std::memory_order_relaxed);
}

// 1 when row r of n bytes at pitch ends inside size bytes; game pitches near
// 2^64 must not wrap a row offset around to before or inside the destination.
bool row_fits(u64 r, u64 pitch, u64 n, u64 size)
{
    u64 end;
    return !__builtin_mul_overflow(r, pitch, &end) && !__builtin_add_overflow(end, n, &end) && end <= size;
}

void fill(u64 addr, u64 n, u8 v)
{
    if (n)
        memset((void*)(uintptr_t)addr, v, n);
}

// (pool, -, x, y, width, height, luma, luma pitch; stack: luma size, chroma, chroma pitch, chroma size)
void read_nv12(Cpu* c)
{
    u64 pool = c->x[0];
    u32 x = (u16)c->x[2], y = (u16)c->x[3], width = (u16)c->x[4], height = (u16)c->x[5];
    u64 luma = c->x[6], lpitch = c->x[7];
    u64 lsize = stack_word(c, 0), chroma = stack_word(c, 1), cpitch = stack_word(c, 2), csize = stack_word(c, 3);
    // A missing plane gets size 0, which makes the fill and every row copy below skip it.
    if (!luma)
        lsize = 0;
    if (!chroma)
        csize = 0;
    pool_t* gpu = nvn_pool_find(luma, lsize ? lsize : 1);
    // Opened before g_lock is taken, so a fault on the game's pages is not handled with the lock
    // held.
    mem_io_begin(luma, lsize);
    mem_io_begin(chroma, csize);
    plat_mutex_lock(&g_lock);
    const char* what;
    const Frame* f = pool_frame_locked(pool, &what);
    if (trace(T_READ))
        rt_log("codec: %s %d: pool %#llx %ux%u at %u,%u: %s; luma %p+%#llx pitch %llu chroma %p+%#llx pitch %llu "
               "(GPU pool %p)",
               kTraceName[T_READ], tnum(T_READ), (unsigned long long)pool, width, height, x, y, what,
               (void*)(uintptr_t)luma, (unsigned long long)lsize, (unsigned long long)lpitch, (void*)(uintptr_t)chroma,
               (unsigned long long)csize, (unsigned long long)cpitch, (void*)gpu);
    // Luma 16 and chroma 128 are black. They remain wherever the picture does not reach, and
    // everywhere when there is no picture.
    fill(luma, lsize, 16);
    fill(chroma, csize, 128);
    if (f) {
        note_movie(f);
        // Columns available to the right of x, limited to the width asked for; 0 when x lies past
        // the edge. An empty picture has height 0, so its null buffer is not read.
        u32 n = x < f->w ? f->w - x : 0;
        n = n < width ? n : width;
        for (u32 r = 0; y + r < f->h && r < height; r++) {
            if (!row_fits(r, lpitch, n, lsize))
                break;
            memcpy((void*)(uintptr_t)(luma + r * lpitch), f->nv12 + (u64)(y + r) * f->w + x, n);
        }
        u32 ew = (f->w + 1) & ~1u, ch = (f->h + 1) / 2;
        // The destination's U/V pairs start at the pair of the chroma sample
        // under column x (x rounded down to even), so U stays at the even
        // bytes when x is odd; they run to the end of the last pair, so that
        // an odd width keeps the V sample of its last column.
        u32 cx = x & ~1u;
        u32 cn = cx < ew ? ew - cx : 0;
        u32 want = (width + 1) & ~1u;
        cn = cn < want ? cn : want;
        const u8* uv = f->nv12 + (u64)f->w * f->h;
        for (u32 r = 0; y / 2 + r < ch && r < (height + 1) / 2; r++) {
            if (!row_fits(r, cpitch, cn, csize))
                break;
            memcpy((void*)(uintptr_t)(chroma + r * cpitch), uv + (u64)(y / 2 + r) * ew + cx, cn);
        }
    }
    plat_mutex_unlock(&g_lock);
    mem_io_end(chroma, csize);
    mem_io_end(luma, lsize);
    // Reported once the writes are complete and the lock is free, so that the graphics side can
    // notice the changed bytes.
    nvn_guest_written(luma, lsize);
    nvn_guest_written(chroma, csize);
    c->x[0] = 0;
}

// (pool, -, x, y, width, height, destination, pitch; stack: size)
void read_rgba(Cpu* c)
{
    u64 pool = c->x[0];
    u32 x = (u16)c->x[2], y = (u16)c->x[3], width = (u16)c->x[4], height = (u16)c->x[5];
    u64 dst = c->x[6], pitch = c->x[7], size = stack_word(c, 0);
    if (!dst)
        size = 0;
    mem_io_begin(dst, size);
    plat_mutex_lock(&g_lock);
    const char* what;
    const Frame* f = pool_frame_locked(pool, &what);
    if (trace(T_READ))
        rt_log("codec: %s %d: pool %#llx %ux%u at %u,%u: %s; rgba %p pitch %llu size %llu", kTraceName[T_READ],
               tnum(T_READ), (unsigned long long)pool, width, height, x, y, what, (void*)(uintptr_t)dst,
               (unsigned long long)pitch, (unsigned long long)size);
    // Zeroed first, so parts the picture does not cover read back as transparent black.
    fill(dst, size, 0);
    if (f) {
        note_movie(f);
        u64 n = x < f->w ? f->w - x : 0;
        n = n < width ? n : width;
        // A row never runs past its pitch, so a short pitch cannot write past the size.
        n = n < pitch / 4 ? n : pitch / 4;
        u32 ew = (f->w + 1) & ~1u;
        const u8* uv = f->nv12 + (u64)f->w * f->h;
        // Requires a full pitch for each row, including the last, so a final row cut short by size
        // is left blank. A pitch of 4096 and a size of 10000 allow two rows.
        for (u32 r = 0; y + r < f->h && r < height && row_fits(r + 1, pitch, 0, size); r++) {
            u32 row = y + r;
            ov_nv12_row_to_rgba(f->nv12 + (u64)row * f->w, uv + (u64)(row / 2) * ew, x, (unsigned)n,
                                (u8*)(uintptr_t)(dst + r * pitch));
        }
    }
    plat_mutex_unlock(&g_lock);
    mem_io_end(dst, size);
    nvn_guest_written(dst, size);
    c->x[0] = 0;
}

// ---- sync points -----------------------------------------------------------------------

// 1 when decoder id has decoded value pictures, or there is no such decoder.
u64 sync_reached(u64 handle, const char* fn)
{
    if (!handle)
        rt_fatal("%s: null sync handle", fn);
    u64 id = get<u64>(handle), value = get<u64>(handle + 8);
    plat_mutex_lock(&g_lock);
    // Ids wider than 32 bits belong to no decoder. Like the id of a finalized decoder they count
    // as reached, so the game does not wait for a picture that cannot come.
    Dec* d = id <= 0xFFFFFFFFu ? find_id_locked((u32)id) : nullptr;
    u64 r = !d || d->decoded >= value;
    plat_mutex_unlock(&g_lock);
    return r;
}

void gs_try_wait_native_sync(Cpu* c) { c->x[0] = sync_reached(c->x[0], "nn::gs::TryWaitNativeSync"); }
void syncpt_try_wait(Cpu* c) { c->x[0] = sync_reached(c->x[0], "nn::syncpt::sdk::TryWaitSyncPoint"); }

// The system event bound to a SyncPointEventType; none ends the run.
u64 sp_event(u64 obj, const char* fn)
{
    // The first 8 bytes of the game's object hold the address of its system event. Destroy sets
    // them to 0, so later use ends the run here.
    u64 ev = obj ? get<u64>(obj) : 0;
    if (!ev)
        rt_fatal("nn::syncpt::sdk::%s: a SyncPointEventType %p this runtime did not create", fn,
                 (void*)(uintptr_t)obj);
    return ev;
}

void syncpt_create(Cpu* c)
{
    u64 obj = c->x[0];
    if (!obj)
        rt_fatal("nn::syncpt::sdk::CreateSyncPointEvent: null event");
    resolve_sdk();
    u64 ev = event_take(c);
    put<u64>(obj, ev);
    c->x[0] = 0;
}

void syncpt_destroy(Cpu* c)
{
    u64 obj = c->x[0];
    u64 ev = sp_event(obj, "DestroySyncPointEvent");
    plat_mutex_lock(&g_lock);
    drop_waits_locked(ev);
    plat_mutex_unlock(&g_lock);
    // No request names the event any more, so nothing signals it after this.
    rt_call(c, fn_clear, 1, ev);
    plat_mutex_lock(&g_lock);
    event_give_locked(ev);
    plat_mutex_unlock(&g_lock);
    put<u64>(obj, 0);
    c->x[0] = obj;   // the row writes no answer
}

void syncpt_holder(Cpu* c)
{
    u64 holder = c->x[0];
    u64 ev = sp_event(c->x[1], "InitializeMultiWaitHolder");
    rt_call(c, fn_holder, 2, holder, ev);
    c->x[0] = 0;
}

void syncpt_try_wait_event(Cpu* c)
{
    u64 ev = sp_event(c->x[0], "TryWaitSyncPointEvent");
    // Only the low bit of the returned register is used as the yes or no answer. The event clears
    // automatically, so a successful try uses up the signal.
    c->x[0] = rt_call(c, fn_trywait, 1, ev) & 1;
}

void syncpt_cancel(Cpu* c)
{
    u64 ev = sp_event(c->x[0], "CancelSyncPointEvent");
    plat_mutex_lock(&g_lock);
    // Requests are dropped before the event is cleared; in the other order a decoder thread could
    // signal it again in between.
    drop_waits_locked(ev);
    plat_mutex_unlock(&g_lock);
    rt_call(c, fn_clear, 1, ev);
    c->x[0] = 0;
}

void syncpt_request(Cpu* c)
{
    u64 ev = sp_event(c->x[0], "RequestSyncPointEvent");
    u64 handle = c->x[1];
    if (!handle)
        rt_fatal("nn::syncpt::sdk::RequestSyncPointEvent: null sync point");
    u64 id = get<u64>(handle), value = get<u64>(handle + 8);
    Wait* w = (Wait*)xalloc(sizeof(Wait));
    // Cleared before the request exists, so no signal for it can be lost.
    rt_call(c, fn_clear, 1, ev);
    plat_mutex_lock(&g_lock);
    if (trace(T_REQUEST))
        rt_log("codec: %s %d: decoder %u frame %llu", kTraceName[T_REQUEST], tnum(T_REQUEST), (u32)id,
               (unsigned long long)value);
    // An id no decoder can have stays unmatched, so the pass signals it at once.
    *w = Wait{id <= 0xFFFFFFFFu ? (u32)id : 0, value, ev, g_waits};
    g_waits = w;
    // Run at once because the picture may already be decoded, in which case no later decode need
    // come along to signal it.
    wake_pass_locked();
    plat_mutex_unlock(&g_lock);
    c->x[0] = 0;
}

void other_codec(Cpu*) { rt_fatal("%s", kVp9Fatal); }

}  // namespace

int ov_movie_playing(void)
{
    u64 at = g_movie_at.load(std::memory_order_relaxed);
    // True from the tick of the last wide read-back through the 29 ticks after it; the added one
    // cancels the one stored by note_movie.
    return at && frame_step_ticks() + 1 - at < 30;
}

// ---- rows ------------------------------------------------------------------------------------

RT_OVERRIDE(ovr_video_init, "_ZN2nn5codec5video10InitializeEv", video_ok);
RT_OVERRIDE(ovr_video_fini, "_ZN2nn5codec5video8FinalizeEv", video_ok);
RT_OVERRIDE(ovr_pref, "_ZN2nn5codec25MakeDecodeImagePreferenceEttNS0_24VideoDecoderOutputFormatENS0_9CodecModeE",
            make_pref);
RT_OVERRIDE(ovr_pref_tiling,
            "_ZN2nn5codec25MakeDecodeImagePreferenceEttNS0_24VideoDecoderOutputFormatENS0_9CodecModeENS0_"
            "15ImageTilingModeE",
            make_pref);
RT_OVERRIDE(ovr_pref_compat,
            "_ZN2nn5codec3sdk34MakeDecodeImagePreferenceForCompatEttNS0_24VideoDecoderOutputFormatENS0_9CodecModeE",
            make_pref);
RT_OVERRIDE(ovr_pool_size, "_ZN2nn5codec31CalculateDecoderImagePoolBufferEPmS1_RKNS0_27VideoDecoderImagePreferenceEj",
            pool_buffer_size);
RT_OVERRIDE(ovr_pool_init,
            "_ZN2nn5codec26InitializeDecoderImagePoolEPNS0_25VideoDecoderImagePoolTypeEPvmRKNS0_"
            "27VideoDecoderImagePreferenceEj",
            pool_initialize);
RT_OVERRIDE(ovr_pool_init_mode,
            "_ZN2nn5codec26InitializeDecoderImagePoolEPNS0_25VideoDecoderImagePoolTypeEPvmRKNS0_"
            "27VideoDecoderImagePreferenceEjNS0_9CodecModeE",
            pool_initialize);
RT_OVERRIDE(ovr_pool_fini, "_ZN2nn5codec24FinalizeDecoderImagePoolEPNS0_25VideoDecoderImagePoolTypeE", pool_finalize);
RT_OVERRIDE(ovr_pool_native, "_ZN2nn5codec36GetDecoderImagePoolNativeImageHandleEPKNS0_25VideoDecoderImagePoolTypeEj",
            pool_native_handle);
RT_OVERRIDE(ovr_read_nv12, "_ZN2nn5codec26ReadDecoderOutputImageNv12EPKNS0_25VideoDecoderImagePoolTypeEjttttPvmmS4_mm",
            read_nv12);
RT_OVERRIDE(ovr_read_rgba, "_ZN2nn5codec26ReadDecoderOutputImageRgbaEPKNS0_25VideoDecoderImagePoolTypeEjttttPvmm",
            read_rgba);
RT_OVERRIDE(ovr_vp9_work, "_ZN2nn5codec29CalculateVp9DecoderWorkBufferEPmS1_NS0_9CodecModeEtt", vp9_work_buffer);
RT_OVERRIDE(ovr_vp9_init, "_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeENS0_9CodecModeEittj",
            vp9_initialize_plain);
RT_OVERRIDE(ovr_vp9_init_work, "_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeEPvmNS0_9CodecModeEttjjj",
            vp9_initialize_work);
// Width and height are in the same registers as in the work buffer form, so the two share a
// handler.
RT_OVERRIDE(ovr_vp9_init_tmem,
            "_ZN2nn5codec36InitializeVp9DecoderByTransferMemoryEPNS0_14Vp9DecoderTypeEPvmNS0_9CodecModeEttj",
            vp9_initialize_work);
RT_OVERRIDE(ovr_vp9_init_remote,
            "_ZN2nn5codec34InitializeVp9DecoderByRemoteMemoryEPNS0_14Vp9DecoderTypeENS0_9CodecModeEttj",
            vp9_initialize_remote);
RT_OVERRIDE(ovr_vp9_fini, "_ZN2nn5codec18FinalizeVp9DecoderEPNS0_14Vp9DecoderTypeE", vp9_finalize);
RT_OVERRIDE(ovr_vp9_register, "_ZN2nn5codec24RegisterVp9DecoderBufferEPNS0_14Vp9DecoderTypeEjPNS0_25VideoDecoderImagePoolTypeEj",
            vp9_register_buffer);
RT_OVERRIDE(ovr_vp9_start, "_ZN2nn5codec15StartVp9DecoderEPNS0_14Vp9DecoderTypeE", vp9_check);
RT_OVERRIDE(ovr_vp9_stop, "_ZN2nn5codec14StopVp9DecoderEPNS0_14Vp9DecoderTypeE", vp9_check);
RT_OVERRIDE(ovr_vp9_flush, "_ZN2nn5codec15FlushVp9DecoderEPNS0_14Vp9DecoderTypeE", vp9_flush);
RT_OVERRIDE(ovr_vp9_ready_out,
            "_ZN2nn5codec33GetVp9DecoderSubmissionReadyEventEPPNS_2os15SystemEventTypeEPNS0_14Vp9DecoderTypeE",
            vp9_ready_event_out);
RT_OVERRIDE(ovr_vp9_ready, "_ZN2nn5codec33GetVp9DecoderSubmissionReadyEventEPNS0_14Vp9DecoderTypeE", vp9_ready_event);
RT_OVERRIDE(ovr_vp9_submit, "_ZN2nn5codec27SubmitVp9DecoderInputBufferEPmPNS0_14Vp9DecoderTypeEPKvmNS_8TimeSpanEb",
            vp9_submit);
RT_OVERRIDE(ovr_vp9_acquire,
            "_ZN2nn5codec29AcquireVp9DecoderOutputBufferEPjPNS_2gs16NativeSyncHandleEPNS0_14Vp9DecoderTypeE",
            vp9_acquire);
RT_OVERRIDE(ovr_vp9_release,
            "_ZN2nn5codec29ReleaseVp9DecoderOutputBufferEPNS0_14Vp9DecoderTypeEjNS_2gs16NativeSyncHandleE",
            vp9_release);
RT_OVERRIDE(ovr_vp9_props_cs,
            "_ZN2nn5codec35GetVp9DecoderOutputBufferPropertiesEPtS1_S1_S1_PNS0_10ColorSpaceEPNS_8TimeSpanEPbPNS0_"
            "14Vp9DecoderTypeEj",
            vp9_props_cs);
RT_OVERRIDE(ovr_vp9_props,
            "_ZN2nn5codec35GetVp9DecoderOutputBufferPropertiesEPtS1_S1_S1_PNS_8TimeSpanEPbPNS0_14Vp9DecoderTypeEj",
            vp9_props);

// The other codecs are stopped at initialization, so a game that needs one ends with a clear
// message before it submits any input.
RT_OVERRIDE(ovr_h264_init, "_ZN2nn5codec21InitializeH264DecoderEPNS0_15H264DecoderTypeENS0_9CodecModeEittj",
            other_codec);
RT_OVERRIDE(ovr_h264_init_work, "_ZN2nn5codec21InitializeH264DecoderEPNS0_15H264DecoderTypeEPvmNS0_9CodecModeEttjjj",
            other_codec);
RT_OVERRIDE(ovr_h264_init_tmem,
            "_ZN2nn5codec37InitializeH264DecoderByTransferMemoryEPNS0_15H264DecoderTypeEPvmNS0_9CodecModeEttj",
            other_codec);
RT_OVERRIDE(ovr_h264_init_remote,
            "_ZN2nn5codec35InitializeH264DecoderByRemoteMemoryEPNS0_15H264DecoderTypeENS0_9CodecModeEttj", other_codec);
RT_OVERRIDE(ovr_av1_init, "_ZN2nn5codec20InitializeAv1DecoderEPNS0_14Av1DecoderTypeENS0_9CodecModeEittj", other_codec);
RT_OVERRIDE(ovr_av1_init_work, "_ZN2nn5codec20InitializeAv1DecoderEPNS0_14Av1DecoderTypeEPvmNS0_9CodecModeEttjjj",
            other_codec);
RT_OVERRIDE(ovr_av1_init_tmem,
            "_ZN2nn5codec36InitializeAv1DecoderByTransferMemoryEPNS0_14Av1DecoderTypeEPvmNS0_9CodecModeEttj",
            other_codec);
RT_OVERRIDE(ovr_av1_init_remote,
            "_ZN2nn5codec34InitializeAv1DecoderByRemoteMemoryEPNS0_14Av1DecoderTypeENS0_9CodecModeEttj", other_codec);
RT_OVERRIDE(ovr_vp8_init, "_ZN2nn5codec20InitializeVp8DecoderEPNS0_14Vp8DecoderTypeENS0_9CodecModeEittj", other_codec);
RT_OVERRIDE(ovr_vp8_init_work, "_ZN2nn5codec20InitializeVp8DecoderEPNS0_14Vp8DecoderTypeEPvmNS0_9CodecModeEttjjj",
            other_codec);
RT_OVERRIDE(ovr_vp8_init_tmem,
            "_ZN2nn5codec36InitializeVp8DecoderByTransferMemoryEPNS0_14Vp8DecoderTypeEPvmNS0_9CodecModeEttj",
            other_codec);
RT_OVERRIDE(ovr_vp8_init_remote,
            "_ZN2nn5codec34InitializeVp8DecoderByRemoteMemoryEPNS0_14Vp8DecoderTypeENS0_9CodecModeEttj", other_codec);

// Both try-wait calls receive the same handle layout, id then picture number, and differ only in
// the name used in the error message.
RT_OVERRIDE(ovr_gs_try_wait, "_ZN2nn2gs17TryWaitNativeSyncERKNS0_16NativeSyncHandleE", gs_try_wait_native_sync);
RT_OVERRIDE(ovr_sp_try_wait, "_ZN2nn6syncpt3sdk16TryWaitSyncPointERKNS0_15SyncPointHandleE", syncpt_try_wait);
RT_OVERRIDE(ovr_sp_create, "_ZN2nn6syncpt3sdk20CreateSyncPointEventEPNS0_18SyncPointEventTypeE", syncpt_create);
RT_OVERRIDE(ovr_sp_destroy, "_ZN2nn6syncpt3sdk21DestroySyncPointEventEPNS0_18SyncPointEventTypeE", syncpt_destroy);
RT_OVERRIDE(ovr_sp_holder,
            "_ZN2nn6syncpt3sdk25InitializeMultiWaitHolderEPNS_2os19MultiWaitHolderTypeEPNS0_18SyncPointEventTypeE",
            syncpt_holder);
RT_OVERRIDE(ovr_sp_try_wait_event, "_ZN2nn6syncpt3sdk21TryWaitSyncPointEventEPKNS0_18SyncPointEventTypeE",
            syncpt_try_wait_event);
RT_OVERRIDE(ovr_sp_cancel, "_ZN2nn6syncpt3sdk20CancelSyncPointEventEPNS0_18SyncPointEventTypeE", syncpt_cancel);
RT_OVERRIDE(ovr_sp_request,
            "_ZN2nn6syncpt3sdk21RequestSyncPointEventEPNS0_18SyncPointEventTypeERKNS0_15SyncPointHandleE",
            syncpt_request);
