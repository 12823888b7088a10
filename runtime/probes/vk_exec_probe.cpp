// "--probe-vkexec": the Vulkan execution self-test. Works without the game,
// the loader or the NVN entry points: writes NVN host records (pools,
// textures) and op streams by hand into the guest heap, submits them through
// the Vulkan back-end table and compares what the replay, the GPU, the
// write-back and the completion thread leave behind (guest bytes, texels,
// presented pixels, counters) with exact values.
//
// The run is a fixed sequence of parts; a part runs only when every earlier
// one passed. Each part prints its one failure line ("probe-vkexec: FAILED:
// ...") and answers 1, or answers 0. The run ends with the back end shut
// down and a verdict that also counts the validation layer's errors.
//
// Runs on the thread that entered the mode; only the completion callbacks
// (note, write_word) run on the back end's completion thread, and the
// probe's thread reads what they wrote only after a fence wait or a finish
// that follows them.
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vulkan/vulkan.h>

#include "core/base/cfg.h"
#include "core/boot/modes.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/host/gfx_present.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/device/backend/vk_backend.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"

namespace {

// Unit of the guest heap's map. The parts carve fixed ranges out of one 32 MiB heap: present at 1,
// clear at 4, the transfer, pitch, zero and extension parts at 8, pitch page and the physical
// pools' storage at 10, mirror at 12, statistics at 14, pre-snap at 16, volatile at 20 up to 32.
// Parts that share a range rely on the one before having released its pool.
constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t kWait = 5000000000ull;  // every fence wait: 5 s, never retried

// ---- probe state -----------------------------------------------------------------------
uint32_t main_tid;
// Part 3 expects 110 entries, so there is room for a few surplus callbacks to be recorded before
// note stops storing.
uint64_t ran[118];  // fences of the note callbacks, in the order they ran
// Keeps counting past the end of ran, so a surplus shows up in the total even when its fence was
// not stored.
long nran;
// Callbacks that found themselves on the thread in main_tid; part 3 requires 0.
long on_main;

// Argument of write_word. The completion thread reads it after the submitting call has returned,
// so it has to stay alive until the fence completes.
struct WordWrite {
    volatile uint32_t* word;
    uint32_t value;
};

// Prints one formatted failure line and answers 1, so that a check can leave its part with "return
// fail(...)". The attribute makes the compiler match the arguments against the format string.
int fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int fail(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("probe-vkexec: FAILED: ", stdout);
    vprintf(fmt, ap);
    fputc('\n', stdout);
    va_end(ap);
    // Pushes the line out now; the shutdown calls that follow a failed part run with the reason
    // already printed.
    fflush(stdout);
    return 1;
}

// ---- fixtures --------------------------------------------------------------------------
void note(void* arg)
{
    // The fence value itself travels in the pointer argument. The bound keeps surplus callbacks
    // from writing past the array while nran still counts them.
    if (nran < 118)
        ran[nran] = (uint64_t)(uintptr_t)arg;
    nran += 1;
    if (plat_thread_id() == main_tid)
        on_main += 1;
}

// The guest-memory counterpart of note: it stores one word and touches none of the counters, so
// its fence leaves a gap in ran that part 3 allows for.
void write_word(void* arg)
{
    const WordWrite* w = (const WordWrite*)arg;
    *w->word = w->value;
}

// A plain read without a lock; the answer means something only after a fence wait or a finish,
// which is where part 3 calls it.
long ran_now(void) { return nran; }

// Builds the host record of a pool by hand. Addresses come as integers because mem may be a
// GPU-window or virtual address that no CPU pointer stands for; game_mem is then the guest storage
// behind it, or 0 when there is none. host and span start empty, and the caller still has to pass
// the record to pool_init.
pool_t make_pool(uint32_t flags, uint64_t mem, uint64_t size, uint64_t game_mem)
{
    pool_t p{};
    p.magic = NVN_MAGIC_POOL;
    p.flags = flags;
    p.mem = (uint8_t*)(uintptr_t)mem;
    p.size = size;
    p.game_mem = (uint8_t*)(uintptr_t)game_mem;
    p.host = nullptr;
    p.span = 0;
    return p;
}

// A CPU-visible pool over guest memory [a, a + size).
pool_t cpu_pool(uint8_t* a, uint64_t size)
{
    // Both addresses are the same here, so an op can name the guest pointer itself as its buffer
    // address.
    return make_pool(0x22, (uint64_t)(uintptr_t)a, size, (uint64_t)(uintptr_t)a);
}

// A physical pool at the start of the GPU-only window, its storage at game_mem.
pool_t phys_pool(uint8_t* game_mem)
{
    // Ops reach this pool through window addresses such as NVN_GPU_WINDOW_LO + 0x100, while the
    // bytes behind it live at game_mem. The CPU checks its contents by having the GPU copy them
    // out.
    return make_pool(0x189, NVN_GPU_WINDOW_LO, 1 * MiB, (uint64_t)(uintptr_t)game_mem);
}

// Fills a texture record as a single-level 256x144 image at off within the pool. The layout is
// computed from these defaults, so a caller that changes anything in t->d afterwards has to call
// relayout before it uses L. The record keeps a pointer to the pool, which therefore has to
// outlive the texture.
void init_tex(tex_t* t, pool_t* pool, int64_t off, int format)
{
    memset(t, 0, sizeof *t);
    t->magic = NVN_MAGIC_TEX;
    t->d.target = 1;
    t->d.format = format;
    t->d.width = 256;
    t->d.height = 144;
    t->d.depth = 1;
    t->d.levels = 1;
    nvn_tex_layout(&t->d, &t->L);
    t->pool = pool;
    t->off = off;
    t->mem = pool->mem + off;
    // Derives a serial from the offset: offset 0 gives 100 and offset 1 MiB gives 0x100064. Most
    // parts then set their own.
    t->serial = (uint64_t)off + 100;
}

// Recomputes L from d. Without it L.size would still describe the 256x144 default, and the slot
// checks would judge the wrong size.
void relayout(tex_t* t) { nvn_tex_layout(&t->d, &t->L); }

// A 64x64 RGBA8 texture; 1 when its storage fits a 128 KiB slot.
bool xf_tex(tex_t* t, pool_t* pool, int64_t off, uint64_t serial)
{
    // init_tex lays out the default size first; the smaller size takes effect with relayout. The
    // slots of part 6 lie 0x20000 apart, at 0x40000, 0x60000 and 0x80000, hence the limit in the
    // answer.
    init_tex(t, pool, off, 37);
    t->d.width = t->d.height = 64;
    relayout(t);
    t->serial = serial;
    return t->L.size <= 0x20000;
}

// Ends the stream, submits it as one handle and waits for its fence: the
// wait's answer, the fence in *fence when asked.
int xf_submit(GfxBackend* b, VkOpStream* s, uint64_t* fence = nullptr)
{
    // The stream has to be closed before its handle is taken. The handle refers to the caller's op
    // buffer, which is reused only after a wait like the one below.
    s->end();
    uint64_t h = s->handle();
    uint64_t f = b->submit(&h, 1);
    // Stored before the wait, so the caller has the fence value even when the wait times out and
    // the answer is 0.
    if (fence)
        *fence = f;
    return b->fence_wait(f, kWait);
}

// A region that starts at the origin; d counts slices or layers and is 1 unless given.
NVNcopyRegion region(int w, int h, int d = 1) { return NVNcopyRegion{0, 0, 0, w, h, d}; }

// memcpy reads the word at any alignment and without aliasing trouble. The expected constants are
// in little-endian order: the bytes 33 66 99 FF read as 0xFF996633.
uint32_t rd32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
uint64_t rd64(const uint8_t* p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
uint16_t rd16(const uint8_t* p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
float rdf(const uint8_t* p)
{
    float v;
    memcpy(&v, p, 4);
    return v;
}

// ---- part 1: the driver-constant bank ---------------------------------------------------
alignas(16) uint8_t c0_bank[2048];
// Binding tables indexed by slot. They start zeroed, so a slot the test does not fill counts as
// unbound.
p_bind_buf c0_ssbo[16], c0_ubo[16];
uint64_t c0_tex[128], c0_img[32];

// Checks vk_c0_fill on the CPU alone, in three calls into the same bank: stage 5 with the fixed
// layout, stage 5 with a packed layout, and stage 0 with the fixed layout. Reusing the bank
// matters, since a word the previous call left behind would show up in the checks for zero.
int test_c0(void)
{
    const uint32_t dim[3] = {3, 2, 1};
    uint8_t* k = c0_bank;
    // Entries are 16 bytes, address then size. Storage slot 0 sits at 0x310 for this stage, so
    // slot 1 is expected at 0x310 + 16 = 0x320.
    c0_ssbo[1] = p_bind_buf{5, 1, 0x12340000, 0x400};
    c0_ubo[4] = p_bind_buf{5, 4, 0x55660000, 0x100};
    vk_c0_fill(k, 5, c0_ssbo, c0_ubo, dim, 7, nullptr, nullptr, nullptr);
    if (rd32(k + 4) != 3 || rd32(k + 8) != 2 || rd32(k + 12) != 1)
        return fail("c0 dispatch size at 0x4 is %u %u %u", rd32(k + 4), rd32(k + 8), rd32(k + 12));
    if (rd64(k + 0x320) != 0x12340000 || rd32(k + 0x328) != 0x400)
        return fail("c0 0x320 (storage slot 1) is {%#llx, %#x}", (unsigned long long)rd64(k + 0x320),
                    rd32(k + 0x328));
    if (rd64(k + 0x250) != 0x55660000 || rd32(k + 0x258) != 0x100)
        return fail("c0 0x250 (uniform slot 4) is {%#llx, %#x}", (unsigned long long)rd64(k + 0x250),
                    rd32(k + 0x258));
    // Slot 0 was not bound, so its whole 16-byte entry has to be zero, next to the filled entry of
    // slot 1.
    for (int i = 0; i < 16; i++)
        if (k[0x310 + i])
            return fail("c0 0x310 (unbound storage slot 0) byte %d is %02x", i, k[0x310 + i]);
    // The same two words carry point size and base instance in the stage 0 call below. Here they
    // must stay zero although a base instance of 7 was passed in.
    if (rd32(k + 0x610) || rd32(k + 0x644))
        return fail("c0 of a compute stage has graphics words");

    // Switches the fill to the packed layout. The offsets checked below fit entries laid end to
    // end from 0x10: two uniform entries at 0x10 and 0x20, two storage entries at 0x30 and 0x40,
    // then an 8-byte texture handle at 0x50 and an 8-byte image handle at 0x58.
    static const uint8_t packed[7] = {2, 2, 1, 1, 0, 0, 0};
    c0_tex[0] = 0xAB00012;
    c0_img[0] = 0xCD00034;
    // The fixed layout was tested with uniform slot 4, which lies beyond the two packed uniform
    // entries, so slot 1 is bound for this call.
    c0_ubo[1] = p_bind_buf{5, 1, 0x77880000, 0x40};
    vk_c0_fill(k, 5, c0_ssbo, c0_ubo, dim, 7, packed, c0_tex, c0_img);
    if (rd64(k + 0x20) != 0x77880000)
        return fail("packed c0: uniform slot 1 at 0x20 is %#llx", (unsigned long long)rd64(k + 0x20));
    if (rd64(k + 0x40) != 0x12340000 || rd32(k + 0x48) != 0x400)
        return fail("packed c0: storage slot 1 at 0x40 is {%#llx, %#x}", (unsigned long long)rd64(k + 0x40),
                    rd32(k + 0x48));
    if (rd64(k + 0x50) != 0xAB00012)
        return fail("packed c0: texture slot 0 at 0x50 is %#llx", (unsigned long long)rd64(k + 0x50));
    if (rd64(k + 0x58) != 0xCD00034)
        return fail("packed c0: image slot 0 at 0x58 is %#llx", (unsigned long long)rd64(k + 0x58));
    // The whole entry, not its first byte alone: the address's low byte is 0.
    if (rd64(k + 0x320) || rd32(k + 0x328))
        return fail("packed c0 has NVN1's storage table");

    c0_ubo[1] = p_bind_buf{};
    // Passing null for the packed table and the handles selects the fixed layout again. For stage
    // 0 its storage table starts elsewhere: slot 1 is at 0x120 instead of 0x320. The entry still
    // carries 5 in its first field, so the check also shows that the fill goes by the table it is
    // handed and not by that field.
    vk_c0_fill(k, 0, c0_ssbo, c0_ubo, dim, 61, nullptr, nullptr, nullptr);
    if (rdf(k + 0x610) != 2047.0f || rd32(k + 0x644) != 61)
        return fail("vertex c0: point size %g at 0x610, base instance %u at 0x644", (double)rdf(k + 0x610),
                    rd32(k + 0x644));
    if (rd64(k + 0x120) != 0x12340000 || rd64(k + 0x200))
        return fail("vertex c0: storage slot 1 at 0x120 is %#llx", (unsigned long long)rd64(k + 0x120));
    return 0;
}

// ---- part 2: the render-target history ------------------------------------------------
VkExecTarget history_target(uint64_t image, uint32_t base_layer)
{
    // Builds a target whose image handle is an invented number. It serves as an identity for the
    // history functions and must not reach a Vulkan call.
    VkExecTarget t;
    memset(&t, 0, sizeof t);
    t.image = (VkImage)(uintptr_t)image;
    t.base_layer = base_layer;
    return t;
}

// Checks the history with invented frame numbers, without the GPU. When a target was already noted
// in the frame asked about, the frame before that note has to decide, so the history needs more
// than the newest frame. Distances of 1 and 12 frames have to count as recent, 60 and 100 not;
// where between 12 and 60 the limit lies is left open.
int test_recent(void)
{
    VkExecTarget a = history_target(0x1000, 0), bt = history_target(0x2000, 5), c = history_target(0x3000, 0),
                 d = history_target(0x4000, 0);
    // Noted in frames 99 and 100: asked in frame 100, the earlier use is 1 frame back.
    tfr_note(&a, 99);
    tfr_note(&a, 100);
    tfr_note(&bt, 88);
    tfr_note(&bt, 100);
    tfr_note(&c, 40);
    tfr_note(&c, 100);
    if (!tfr_recent(&a, 100))
        return fail("a target rendered in the previous frame is not recent");
    if (!tfr_recent(&bt, 100))
        return fail("a layer rendered 12 frames before (one layer of 12 a frame) is not recent");
    // Asked in frame 112 with the newest note in frame 100. This is the same distance of 12, but
    // with no note yet in the current frame.
    if (!tfr_recent(&bt, 112))
        return fail("a layer rendered 12 frames before, not yet in this frame, is not recent");
    // The note of frame 100 itself must not make it recent: the use before it was in frame 40, 60
    // frames back.
    if (tfr_recent(&c, 100))
        return fail("a target last rendered 60 frames before is recent");
    if (tfr_recent(&c, 200))
        return fail("a target last rendered 100 frames before is recent");
    if (tfr_recent(&d, 100))
        return fail("a target never rendered is recent");
    return 0;
}

// ---- part 3: fences, completion callbacks and finish -----------------------------------
alignas(8) uint8_t sync_empty[16];

// Drives 111 submissions and checks fence numbering, waits, callback order and finish. It counts
// on fences being consecutive, so the value of a submission is known before it is made. On success
// *first and *last receive the range of fences used.
int test_sync(GfxBackend* b, uint8_t* guest, uint64_t* first, uint64_t* last)
{
    VkOpStream e(sync_empty, sizeof sync_empty);
    e.begin();
    e.end();
    // The same empty stream twice, so that a submission can carry two handles.
    const uint64_t pair[2] = {e.handle(), e.handle()};

    // Baseline for every expected value in this part. It has to equal the newest fence handed out
    // so far, so no other submission may be in flight here or be made during the part.
    uint64_t fence0 = b->fence_done();
    for (int i = 0; i < 100; i++) {
        uint64_t want = fence0 + (uint64_t)i + 1;
        // Registered before the submission it belongs to, so the fence cannot complete before its
        // callback is known.
        vk_completion_add(want, note, (void*)(uintptr_t)want);
        // Cycles through 0, 1 and 2 handles. A submission without handles passes a null pointer
        // and still has to receive a fence of its own.
        int n = i % 3;
        uint64_t f = b->submit(n ? pair : nullptr, n);
        if (f != want)
            return fail("submission %d got fence %llu after %llu", i, (unsigned long long)f,
                        (unsigned long long)(fence0 + (uint64_t)i));
        // The GPU may have finished already or not, so the completed value can be anything up to f
        // but not beyond it.
        uint64_t done = b->fence_done();
        if (done > f)
            return fail("fence_done %llu ahead of the newest submission %llu", (unsigned long long)done,
                        (unsigned long long)f);
        // Equals f + 1, a value not handed out yet. With a timeout of 0 the wait has to answer 0
        // at once.
        if (b->fence_wait(fence0 + (uint64_t)i + 2, 0))
            return fail("fence_wait of a value never submitted returned 1");
        // Waits at every tenth submission only, so the ones between can pile up. At i = 9 exactly
        // 10 callbacks must have run, which also shows that a callback is finished by the time the
        // wait on its fence returns.
        if (i % 10 == 9) {
            if (!b->fence_wait(f, kWait))
                return fail("fence_wait(%llu) timed out", (unsigned long long)f);
            done = b->fence_done();
            if (done < f)
                return fail("fence_done %llu after fence_wait(%llu)", (unsigned long long)done,
                            (unsigned long long)f);
            if (ran_now() != i + 1)
                return fail("%ld callbacks ran after fence_wait of submission %d", ran_now(), i);
        }
    }

    // volatile, because the completion thread stores this word behind the compiler's back and the
    // check below has to load it again.
    volatile uint32_t* word = (volatile uint32_t*)(guest + 0x1000);
    *word = 0;
    // static, because the completion thread may still read it after a failed check has returned
    // from this function.
    static WordWrite ww;
    ww = WordWrite{word, 0x5EC0DE01};
    // The loop used fence0 + 1 to fence0 + 100, so this submission gets fence0 + 101.
    vk_completion_add(fence0 + 101, write_word, &ww);
    uint64_t f = b->submit(nullptr, 0);
    if (f != fence0 + 101)
        return fail("word submission got fence %llu", (unsigned long long)f);
    if (!b->fence_wait(f, kWait))
        return fail("fence_wait of the word submission timed out");
    if (*word != 0x5EC0DE01)
        return fail("guest word is %#x after fence_wait", *word);

    // Covers fences fence0 + 102 to fence0 + 111: the first is registered here, and each pass of
    // the loop registers the callback of the next submission. The last pass registers none, since
    // no submission follows it. That makes 100 + 10 = 110 note callbacks.
    vk_completion_add(fence0 + 102, note, (void*)(uintptr_t)(fence0 + 102));
    for (int i = 0; i < 10; i++) {
        f = b->submit(pair, 2);
        if (i < 9)
            vk_completion_add(f + 1, note, (void*)(uintptr_t)(f + 1));
    }
    // No fence wait comes before it: finish alone has to drain the ten submissions and their
    // callbacks.
    b->finish();
    uint64_t done = b->fence_done();
    if (done != f)
        return fail("fence_done %llu after finish, newest %llu", (unsigned long long)done, (unsigned long long)f);
    if (ran_now() != 110)
        return fail("%ld of %d callbacks ran after finish", ran_now(), 110);
    for (int k = 0; k < 110; k++) {
        // The word submission took fence0 + 101 without a note, so the list skips one value: entry
        // 99 is fence0 + 100, and entry 100 is fence0 + 102.
        uint64_t want = k < 100 ? fence0 + 1 + (uint64_t)k : fence0 + 2 + (uint64_t)k;
        if (ran[k] != want)
            return fail("callback %d ran for fence %llu, expected %llu", k, (unsigned long long)ran[k],
                        (unsigned long long)want);
    }
    if (on_main != 0)
        return fail("%ld callbacks ran on the submitting thread", on_main);
    *first = fence0 + 1;
    *last = fence0 + 111;
    return 0;
}

// ---- part 4: one present read back from the swapchain ----------------------------------
int test_present(GfxBackend* b, uint8_t* guest, int* pw, int* ph)
{
    // Part 4 clears a texture to one colour, presents it once and compares every captured window
    // pixel with that colour. On success it reports the captured size through pw and ph.
    pool_t pool = cpu_pool(guest + 1 * MiB, 1 * MiB);
    if (!b->pool_init(&pool))
        return fail("pool_init of a CPU-visible pool");
    static tex_t t;
    init_tex(&t, &pool, 0, 37);
    t.serial = 1;
    if (t.L.size > pool.size)
        return fail("texture storage %#llx exceeds the pool", (unsigned long long)t.L.size);
    const VkTexImage* img = vk_texture_get(&t);
    if (!img || img->format != VK_FORMAT_R8G8B8A8_UNORM)
        return fail("vk_texture_get of an RGBA8 texture");
    // The clear below is a raw Vulkan command and not an op, so the replay does not see this write
    // to the image; the part makes this call itself.
    vk_texture_gpu_written(&t);

    // The clear has to be recorded between vk_upload_begin and vk_upload_end. The components land
    // on exact 8-bit values: 0.2, 0.4 and 0.6 times 255 are 51, 102 and 153, or 0x33, 0x66 and
    // 0x99.
    VkCommandBuffer cb = vk_upload_begin();
    VkClearColorValue colour{};
    colour.float32[0] = 0.2f;
    colour.float32[1] = 0.4f;
    colour.float32[2] = 0.6f;
    colour.float32[3] = 1.0f;
    VkImageSubresourceRange range{};
    range.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    range.baseMipLevel = 0;
    range.levelCount = 1;
    range.baseArrayLayer = 0;
    range.layerCount = 1;
    // Vulkan requires the layout named here to be the one the image is in when the clear executes.
    rc_vkCmdClearColorImage(cb, img->image, VK_IMAGE_LAYOUT_GENERAL, &colour, 1, &range);
    vk_upload_end();

    uint64_t frames0 = gfx_stats().frames;
    // These settings, made before the present, leave the compare with one expected value. The
    // 256x144 source and the 1920x1080 window are both 16:9, so a kept aspect ratio leaves no
    // bars, and bilinear scaling of a single colour returns that colour.
    plat_setenv("QELT_UPSCALER", "bilinear");
    plat_setenv("QELT_FULLSCREEN", "0");
    plat_setenv("QELT_WINDOW_SIZE", "1920x1080");
    plat_setenv("QELT_PICTURE_FIT", "keep");
    plat_setenv("QELT_ASPECT", "16:9");
    // Has to be on before the present, or there is nothing to read back.
    vk_present_capture(1);
    const int crop[4] = {0, 0, 256, 144};
    b->present(&t, crop, 0);
    // Waits for the present and its read-back, so that the capture and the frame counter can be
    // read.
    b->finish();

    const uint8_t* px = nullptr;
    int w = 0, h = 0;
    VkFormat fmt = VK_FORMAT_UNDEFINED;
    if (!vk_present_captured(&px, &w, &h, &fmt))
        return fail("the present was not captured");
    uint64_t frames = gfx_stats().frames;
    if (frames != frames0 + 1)
        return fail("frame counter %llu after one present from %llu", (unsigned long long)frames,
                    (unsigned long long)frames0);
    // The same colour in the two byte orders. BGRA stores 99 66 33 FF, which reads as 0xFF336699;
    // RGBA stores 33 66 99 FF, which reads as 0xFF996633. Other formats are refused because the
    // expected value would not hold for them.
    uint32_t want;
    if (fmt == VK_FORMAT_B8G8R8A8_UNORM)
        want = 0xFF336699;
    else if (fmt == VK_FORMAT_R8G8B8A8_UNORM)
        want = 0xFF996633;
    else
        return fail("swapchain format %d is not UNORM RGBA/BGRA", (int)fmt);
    // The pixels are read as tightly packed rows of 4 bytes each. The cast makes the product a
    // long before the multiplication.
    for (long i = 0; i < (long)w * h; i++) {
        uint32_t v = rd32(px + 4 * i);
        if (v != want)
            return fail("presented pixel %ld is %08x, expected %08x", i, v, want);
    }
    // Switched off after the last use of px, which points at memory the capture handed out.
    vk_present_capture(0);
    b->texture_release(&t);
    b->pool_fini(&pool);
    *pw = w;
    *ph = h;
    return 0;
}

// ---- part 5: clears in and outside a pass, colour and depth -----------------------------
tex_t cl_colour, cl_depth;
// Storage for the op stream, which the stream object only borrows. The ops hold pointers to the
// textures above, so both have to stay in place until the fence wait.
alignas(8) uint8_t cl_ops[4096];
alignas(8) uint8_t cl_texels[256 * 144 * 4];
alignas(8) uint8_t cl_depths[256 * 144 * 4];

// Clears a colour and a depth target twice in one stream, first whole and then inside a scissor
// rectangle, and reads both back. A texel inside must show the second values and one outside the
// first. *inside_count receives the number of texels inside, 64 * 32 = 2048.
int test_clear(GfxBackend* b, uint8_t* guest, int* inside_count)
{
    pool_t pool = cpu_pool(guest + 4 * MiB, 2 * MiB);
    if (!b->pool_init(&pool))
        return fail("pool_init of a CPU-visible pool for the clear part");
    init_tex(&cl_colour, &pool, 0, 37);
    cl_colour.serial = 100;
    init_tex(&cl_depth, &pool, (int64_t)(1 * MiB), 52);
    cl_depth.serial = 0x100064;
    // The two textures share the 2 MiB pool, each in its own half; a larger layout would make them
    // overlap.
    if (cl_colour.L.size > 1 * MiB || cl_depth.L.size > 1 * MiB)
        return fail("clear-part textures exceed their pool halves");

    VkOpStream s(cl_ops, sizeof cl_ops);
    s.begin();
    // The order of the ops below is the test: the targets, a clear of each at full size, the
    // scissor, then a second clear of each. Moving the scissor up would leave the area outside the
    // rectangle uncleared.
    p_set_rt* rt = s.put<p_set_rt>(OP_SET_RT);
    rt->n = 1;
    rt->color[0] = &cl_colour;
    rt->depth = &cl_depth;
    *s.put<p_clear_color>(OP_CLEAR_COLOR) = p_clear_color{0, 0xF, {0.2f, 0.4f, 0.6f, 1.0f}};
    *s.put<p_clear_ds>(OP_CLEAR_DS) = p_clear_ds{0.5f, 1, 0, 0xFF};
    *s.put<p_scissor>(OP_SCISSOR) = p_scissor{40, 24, 64, 32};
    *s.put<p_clear_color>(OP_CLEAR_COLOR) = p_clear_color{0, 0xF, {1.0f, 0.0f, 0.0f, 1.0f}};
    *s.put<p_clear_ds>(OP_CLEAR_DS) = p_clear_ds{0.25f, 1, 0, 0xFF};
    *s.put<p_scissor>(OP_SCISSOR) = p_scissor{0, 0, 0x100000, 0x100000};
    // The stream ends with a scissor wider than the target, so the small rectangle is not the last
    // scissor state it sets.
    if (!xf_submit(b, &s))
        return fail("fence_wait of the clear submission timed out");

    NVNcopyRegion r = region(256, 144);
    // 1024 is the row pitch, 256 * 4 bytes, and 0x24000 the whole image, 1024 * 144. The depth
    // target has 4 bytes a texel too, so the same numbers serve it.
    b->read_texels(&cl_colour, nullptr, &r, cl_texels, 1024, 0x24000);
    b->read_texels(&cl_depth, nullptr, &r, cl_depths, 1024, 0x24000);
    int inside_n = 0;
    for (int y = 0; y < 144; y++)
        for (int x = 0; x < 256; x++) {
            // Half-open bounds: x runs from 40 to 103 and y from 24 to 55.
            bool inside = x >= 40 && x < 104 && y >= 24 && y < 56;
            inside_n += inside;
            size_t at = 4 * ((size_t)y * 256 + (size_t)x);
            // Red (1, 0, 0, 1) is stored as FF 00 00 FF and reads as 0xFF0000FF.
            uint32_t want = inside ? 0xFF0000FF : 0xFF996633;
            uint32_t got = rd32(cl_texels + at);
            if (got != want)
                return fail("colour texel (%d,%d) is %08x, expected %08x", x, y, got, want);
            // 0.25 and 0.5 are exact in binary floating point, so the comparison needs no
            // tolerance.
            float dwant = inside ? 0.25f : 0.5f;
            float dgot = rdf(cl_depths + at);
            if (!(dgot == dwant))
                return fail("depth texel (%d,%d) is %g, expected %g", x, y, (double)dgot, (double)dwant);
        }
    b->texture_release(&cl_colour);
    b->texture_release(&cl_depth);
    b->pool_fini(&pool);
    *inside_count = inside_n;
    return 0;
}

// ---- part 6: transfers, events and counter reports -------------------------------------
tex_t xf_a, xf_b, xf_c;
alignas(8) uint8_t xf_ops[4096];
alignas(8) uint8_t xf_back[16384];

// Runs buffer, texture, event and counter ops in a single stream with no wait between them, so
// each result also depends on the replay keeping the ops in order. The pool holds the byte pattern
// at 0, its copy at 0x1000, source texels at 0x2000, the two read-backs at 0x6000 and 0xA000, the
// event at 0xE000, the reports at 0xE100 and 0xE200, and the textures from 0x40000.
int test_xfer(GfxBackend* b, uint8_t* guest, int* bytes)
{
    uint8_t* P = guest + 8 * MiB;
    const uint64_t p = (uint64_t)(uintptr_t)P;
    pool_t pool = cpu_pool(P, 1 * MiB);
    if (!b->pool_init(&pool))
        return fail("pool_init of a CPU-visible pool for the xfer part");
    bool fit = xf_tex(&xf_a, &pool, 0x40000, 201);
    // The call stands before "&& fit", so the texture is set up even when an earlier one did not
    // fit.
    fit = xf_tex(&xf_b, &pool, 0x60000, 202) && fit;
    fit = xf_tex(&xf_c, &pool, 0x80000, 203) && fit;
    if (!fit)
        return fail("xfer textures exceed their pool slots");

    for (int i = 0; i < 0x1000; i++)
        P[i] = (uint8_t)((7 * i + 3) % 256);
    memset(P + 0x1000, 0, 0x1000);
    for (uint32_t i = 0; i < 4096; i++) {
        // Gives each of the 4096 texels its own value, so a misplaced texel is noticed. The low
        // byte is i % 256, and texels that share it differ in the top byte: i = 0 gives 0 and i =
        // 256 gives 0x01000000. The arithmetic is unsigned and may wrap.
        uint32_t v = (i % 256) * 0x01010101u + (i << 16);
        memcpy(P + 0x2000 + 4 * i, &v, 4);
    }
    // Clears both read-back areas, 0x6000 to 0xDFFF, so bytes from an earlier part cannot pass for
    // a copy.
    memset(P + 0x6000, 0, 0x8000);
    memset(P + 0xE000, 0, 4);
    // A marker a real report would replace: the checks below expect a written report to have
    // counter 0 and a timestamp other than 0, the reverse of this.
    const NVNcounterData before{99, 0};
    memcpy(P + 0xE100, &before, sizeof before);
    memcpy(P + 0xE200, &before, sizeof before);

    const NVNcopyRegion whole = region(64, 64);
    VkOpStream s(xf_ops, sizeof xf_ops);
    s.begin();
    *s.put<p_copy_b2b>(OP_COPY_B2B) = p_copy_b2b{p, p + 0x1000, 0x1000};
    p_copy_b2t* c = s.put<p_copy_b2t>(OP_COPY_B2T);
    c->src = p + 0x2000;
    c->tex = &xf_a;
    c->r = whole;
    // The same payload type serves both directions. For OP_COPY_T2B the field named src holds the
    // buffer address that is written.
    c = s.put<p_copy_b2t>(OP_COPY_T2B);
    c->src = p + 0x6000;
    c->tex = &xf_a;
    c->r = whole;
    // Reads xf_a, which the stream itself filled two ops earlier, and the next op reads xf_b in
    // turn. Each copy has to see the result of the one before.
    p_copy_t2t* tt = s.put<p_copy_t2t>(OP_COPY_T2T);
    tt->src = &xf_a;
    tt->dst = &xf_b;
    tt->sr = whole;
    tt->dr = whole;
    c = s.put<p_copy_b2t>(OP_COPY_T2B);
    c->src = p + 0xA000;
    c->tex = &xf_b;
    c->r = whole;
    p_clear_tex* ct = s.put<p_clear_tex>(OP_CLEAR_TEX);
    ct->tex = &xf_c;
    ct->r = whole;
    ct->mask = 0xF;
    ct->c.f[0] = 0.2f;
    ct->c.f[1] = 0.4f;
    ct->c.f[2] = 0.6f;
    ct->c.f[3] = 1.0f;
    // The first event op writes 7 and the second adds 5, giving 12; in the opposite order the word
    // would end as 7. Counter 1 is reset before it is reported, and counter 0 is reported without
    // a reset.
    volatile uint32_t* ev = (volatile uint32_t*)(P + 0xE000);
    *s.put<p_signal_event>(OP_SIGNAL_EVENT) = p_signal_event{ev, 0, 7};
    *s.put<p_signal_event>(OP_SIGNAL_EVENT) = p_signal_event{ev, 1, 5};
    *s.put<p_report_counter>(OP_REPORT_COUNTER) = p_report_counter{0, p + 0xE100};
    *s.put<p_reset_counter>(OP_RESET_COUNTER) = p_reset_counter{1};
    *s.put<p_report_counter>(OP_REPORT_COUNTER) = p_report_counter{1, p + 0xE200};
    if (!xf_submit(b, &s))
        return fail("fence_wait of the xfer submission timed out");

    for (int i = 0; i < 0x1000; i++)
        if (P[0x1000 + i] != P[i])
            return fail("B2B byte %d is %02x, expected %02x", i, P[0x1000 + i], P[i]);
    for (int i = 0; i < 4096; i++) {
        uint32_t src = rd32(P + 0x2000 + 4 * i);
        uint32_t v = rd32(P + 0x6000 + 4 * i);
        if (v != src)
            return fail("B2T then T2B texel %d is %08x, expected %08x", i, v, src);
        v = rd32(P + 0xA000 + 4 * i);
        if (v != src)
            return fail("T2T then T2B texel %d is %08x, expected %08x", i, v, src);
    }
    // A second way to the same texels: here the back end reads the texture on request, with a row
    // pitch of 64 * 4 = 256 bytes, instead of through an op in the stream.
    b->read_texels(&xf_a, nullptr, &whole, xf_back, 256, 16384);
    for (int i = 0; i < 4096; i++) {
        uint32_t v = rd32(xf_back + 4 * i);
        if (v != rd32(P + 0x2000 + 4 * i))
            return fail("read_texels of the copied texture, texel %d is %08x", i, v);
    }
    b->read_texels(&xf_c, nullptr, &whole, xf_back, 256, 16384);
    for (int i = 0; i < 4096; i++) {
        uint32_t v = rd32(xf_back + 4 * i);
        if (v != 0xFF996633)
            return fail("CLEAR_TEX texel %d is %08x, expected %08x", i, v, 0xFF996633u);
    }
    if (*ev != 12)
        return fail("event word is %u after WRITE 7 and ADD 5", *ev);
    NVNcounterData ts, sp;
    memcpy(&ts, P + 0xE100, sizeof ts);
    memcpy(&sp, P + 0xE200, sizeof sp);
    // In this mode the replay leaves timestamp reports alone, so the marker has to survive
    // untouched. The samples-passed report below is expected from the replay in both modes.
    if (nvn_report_at_submit()) {
        if (ts.counter != 99 || ts.timestamp != 0)
            return fail("a timestamp report the replay left alone is {%llu, %llu}", (unsigned long long)ts.counter,
                        (unsigned long long)ts.timestamp);
    } else if (ts.counter != 0 || ts.timestamp == 0) {
        return fail("counter report is {%llu, %llu}", (unsigned long long)ts.counter,
                    (unsigned long long)ts.timestamp);
    }
    // With no draw since the reset the count is 0, so the timestamp is what shows that the report
    // was written at all.
    if (sp.counter != 0 || sp.timestamp == 0)
        return fail("samples-passed report after a reset and no draw is {%llu, %llu}",
                    (unsigned long long)sp.counter, (unsigned long long)sp.timestamp);
    b->texture_release(&xf_a);
    b->texture_release(&xf_b);
    b->texture_release(&xf_c);
    b->pool_fini(&pool);
    *bytes = 4096 + 2 * 16384;
    return 0;
}

// ---- part 7: a pitch-linear render target holds copied texels in its guest bytes ---------
tex_t pt_tex;
alignas(8) uint8_t pt_ops[512];

// Copies tight 64-byte rows into a texture whose storage rows are 128 bytes apart, then reads that
// storage directly as guest bytes. The copy's result therefore has to reach the pool's memory, not
// just the image.
int test_pitch(GfxBackend* b, uint8_t* guest, int* bytes)
{
    uint8_t* m = guest + 8 * MiB;
    pool_t pool = cpu_pool(m, 1 * MiB);
    if (!b->pool_init(&pool))
        return fail("pool_init of a CPU-visible pool for the pitch part");
    init_tex(&pt_tex, &pool, 0x40000, 41);
    pt_tex.d.flags = 0x40;
    pt_tex.d.width = 8;
    pt_tex.d.height = 1218;
    relayout(&pt_tex);
    pt_tex.serial = 301;
    uint64_t stride = nvn_tex_linear_stride(&pt_tex.d);
    // The comparison below steps through the storage with a fixed 128, so the layout has to match
    // first: 1218 rows of 128 bytes are 155904 bytes, or 0x26100.
    if (stride != 128 || pt_tex.L.size != 0x26100)
        return fail("pitch texture layout: %#x bytes a row, %#llx bytes", (unsigned)stride,
                    (unsigned long long)pt_tex.L.size);

    // 8 texels of 8 bytes over 1218 rows make 77952 bytes, or 38976 words. 31 is odd, so no two of
    // these words are equal and a shifted or swapped row cannot match.
    for (uint32_t i = 0; i < 38976; i++) {
        uint16_t v = (uint16_t)((31 * i + 7) % 65536);
        memcpy(m + 2 * i, &v, 2);
    }
    // Clears the storage, so that matching bytes can only come from the copy.
    memset(pt_tex.mem, 0, pt_tex.L.size);
    VkOpStream s(pt_ops, sizeof pt_ops);
    s.begin();
    p_copy_b2t* c = s.put<p_copy_b2t>(OP_COPY_B2T);
    c->src = (uint64_t)(uintptr_t)m;
    c->tex = &pt_tex;
    c->r = region(8, 1218);
    uint64_t fence = 0;
    if (!xf_submit(b, &s, &fence))
        return fail("fence_wait of the pitch submission timed out");
    // Tells the back end that the CPU has caught up with this fence. Here and in part 8 it comes
    // before the texture's guest bytes are read.
    b->cpu_synced(fence);

    int bad = -1;
    // Compares the 64 texel bytes of each row and stops at the first mismatch; the other 64 bytes
    // of a storage row are padding and are not looked at.
    for (int r = 0; r < 1218 && bad < 0; r++)
        if (memcmp(pt_tex.mem + 128 * r, m + 64 * r, 64))
            bad = r;
    // The first word of each side is saved before the release, so the failure can be reported
    // after the texture and pool are gone.
    uint16_t got = bad >= 0 ? rd16(pt_tex.mem + 128 * bad) : 0;
    uint16_t want = bad >= 0 ? rd16(m + 64 * bad) : 0;
    b->texture_release(&pt_tex);
    b->pool_fini(&pool);
    if (bad >= 0)
        return fail("row %d of the pitch texture's storage does not hold what the GPU copied into it (first word "
                    "%#x, expected %#x)",
                    bad, got, want);
    *bytes = 77952;
    return 0;
}

// ---- part 8: a pitch texture at the end of a page beside a CPU write ----------------------
tex_t pp_tex;
alignas(8) uint8_t pp_ops[512];

// Puts a 32-byte texture and an unrelated CPU byte on one page and writes that byte after the GPU
// has finished but before cpu_synced. Both the GPU's texels and the CPU's byte have to survive.
int test_pitch_page(GfxBackend* b, uint8_t* guest, int* bytes)
{
    uint8_t* m = guest + 10 * MiB;
    pool_t pool = cpu_pool(m, 1 * MiB);
    if (!b->pool_init(&pool))
        return fail("pool_init of a CPU-visible pool for the pitch page part");
    // 0x40F80 + 128 = 0x41000, so the texture takes the last 128 bytes of the 4 KiB page at
    // 0x40000. A layout larger than 128 bytes would spill onto the next page, which the size check
    // rules out.
    init_tex(&pp_tex, &pool, 0x40F80, 5);
    pp_tex.d.width = 16;
    pp_tex.d.height = 1;
    pp_tex.d.flags = 0x40;
    relayout(&pp_tex);
    pp_tex.serial = 302;
    if (pp_tex.L.size > 128)
        return fail("pitch page texture layout: %#llx bytes", (unsigned long long)pp_tex.L.size);

    for (uint32_t i = 0; i < 16; i++) {
        // 0x3C00 is 1.0 as a half float; the 16 words run from there to 0x3CFF and are all
        // different.
        uint16_t v = (uint16_t)(0x3C00 + 0x11 * i);
        memcpy(m + 2 * i, &v, 2);
    }
    memset(pp_tex.mem, 0, pp_tex.L.size);
    // On the texture's page but well clear of its bytes. volatile keeps both stores, the 1 before
    // the submission and the 2 after it.
    volatile uint8_t* beside = m + 0x40010;
    *beside = 1;
    VkOpStream s(pp_ops, sizeof pp_ops);
    s.begin();
    p_copy_b2t* c = s.put<p_copy_b2t>(OP_COPY_B2T);
    c->src = (uint64_t)(uintptr_t)m;
    c->tex = &pp_tex;
    c->r = region(16, 1);
    uint64_t fence = 0;
    if (!xf_submit(b, &s, &fence))
        return fail("fence_wait of the pitch page submission timed out");
    *beside = 2;
    // The byte beside the texture became 2 just before this call, so the page has been written by
    // the CPU since the copy when the back end is told of the sync.
    b->cpu_synced(fence);

    bool ok = memcmp(pp_tex.mem, m, 32) == 0 && *beside == 2;
    uint16_t got = rd16(pp_tex.mem), want = rd16(m);
    b->texture_release(&pp_tex);
    b->pool_fini(&pool);
    if (!ok)
        return fail("the 16x1 pitch texture's storage does not hold what the GPU copied into it after a write "
                    "beside it on its page (first word %#x, expected %#x)",
                    got, want);
    *bytes = 32;
    return 0;
}

// ---- part 9: an unwritten texture of a physical pool reads zero --------------------------
tex_t zr_tex;
alignas(8) uint8_t zr_ops[512];

// Copies a texture that nothing has written into a buffer and expects zeros. Its storage begins at
// guest + 10 MiB, where part 8 put its source words, and this part does not clear it.
int test_zero(GfxBackend* b, uint8_t* guest, int* bytes)
{
    pool_t phys = phys_pool(guest + 10 * MiB);
    if (!b->pool_init(&phys))
        return fail("pool_init of a physical pool");
    uint8_t* m = guest + 8 * MiB;
    pool_t pool = cpu_pool(m, 1 * MiB);
    if (!b->pool_init(&pool))
        return fail("pool_init of a CPU-visible pool for the zero part");
    init_tex(&zr_tex, &phys, 0, 37);
    zr_tex.d.width = zr_tex.d.height = 64;
    relayout(&zr_tex);
    zr_tex.serial = 301;
    // Prefills the 64 * 64 * 4 = 0x4000 destination bytes, so a copy that did not happen cannot
    // look like zeros.
    memset(m, 0xAB, 0x4000);

    VkOpStream s(zr_ops, sizeof zr_ops);
    s.begin();
    p_copy_b2t* c = s.put<p_copy_b2t>(OP_COPY_T2B);
    c->src = (uint64_t)(uintptr_t)m;
    c->tex = &zr_tex;
    c->r = region(64, 64);
    if (!xf_submit(b, &s))
        return fail("fence_wait of the zero submission timed out");
    for (int i = 0; i < 16384; i++)
        if (m[i])
            return fail("unwritten texel byte %d of a physical-pool texture is %02x", i, m[i]);
    b->texture_release(&zr_tex);
    b->pool_fini(&pool);
    b->pool_fini(&phys);
    *bytes = 16384;
    return 0;
}

// ---- parts 10 and 11: sparse textures ----------------------------------------------------
alignas(8) uint8_t sp_texels[32768];

bool sparse_image(const VkTexImage* img) { return vk_sparse_is(img->image); }

// A 512x512 texture with two layers and a chosen number of levels at the start of the pool. The
// sparse parts pass a pool with no guest storage behind it. Each caller uses a fresh serial, so a
// new texture is not taken for an earlier one.
void sparse_tex(tex_t* t, pool_t* pool, uint32_t levels, uint64_t serial)
{
    init_tex(t, pool, 0, 37);
    t->d.target = 4;
    t->d.width = 512;
    t->d.height = 512;
    t->d.depth = 2;
    t->d.levels = levels;
    t->d.flags = 0x20;
    relayout(t);
    t->serial = serial;
}

// Three submissions without handles, then a finish.
void settle(GfxBackend* b)
{
    for (int i = 0; i < 3; i++)
        b->submit(nullptr, 0);
    b->finish();
}

// Each of 12 rounds creates a sparse texture, requires one small level to read zero, fills it with
// 0xA5, checks that the fill holds and releases everything. Memory dirtied in one round can come
// back in the next, which is why a single round would show little. Without sparse images the part
// prints that it is skipped and passes.
int test_sparse_tail_zero(GfxBackend* b)
{
    for (uint32_t r = 0; r < 12; r++) {
        // Each round gets its own 16 MiB of virtual addresses: round 0 starts at 0x8010000000 and
        // round 1 at 0x8011000000.
        pool_t pool = make_pool(0x221, (0x8010ull + r) << 24, 16 * MiB, 0);
        if (!b->pool_init(&pool))
            return fail("sparse tail virtual pool init");
        tex_t t;
        sparse_tex(&t, &pool, 10, 10000 + r);
        const VkTexImage* img = vk_texture_get(&t);
        if (!img)
            return fail("sparse tail probe did not create an image");
        if (!sparse_image(img)) {
            b->texture_release(&t);
            b->pool_fini(&pool);
            printf("probe-vkexec: sparse tail check skipped (sparse images unavailable)\n");
            fflush(stdout);
            return 0;
        }
        view_t v;
        memset(&v, 0, sizeof v);
        // Restricts the view to level 3, where 512 >> 3 = 64 matches the 64x64 region; its depth
        // of 2 covers both layers.
        v.set_levels = 1;
        v.base_level = 3;
        v.nlevels = 1;
        const NVNcopyRegion rg = region(64, 64, 2);
        // Nonzero filler, so a read that delivers nothing is not mistaken for zeros.
        memset(sp_texels, 0xCD, sizeof sp_texels);
        b->read_texels(&t, &v, &rg, sp_texels, 256, 16384);
        int unwritten = -1;
        for (int i = 0; i < (int)sizeof sp_texels && unwritten < 0; i++)
            if (sp_texels[i])
                unwritten = i;
        // Saved now because the buffer is about to be refilled with the write pattern.
        uint8_t unwritten_v = unwritten >= 0 ? sp_texels[unwritten] : 0;
        memset(sp_texels, 0xA5, sizeof sp_texels);
        b->write_texels(&t, &v, &rg, sp_texels, 256, 16384);
        // Completes the write before the read-back, so the check is on what the texture holds.
        b->finish();
        b->read_texels(&t, &v, &rg, sp_texels, 256, 16384);
        int lost = -1;
        for (int i = 0; i < (int)sizeof sp_texels && lost < 0; i++)
            if (sp_texels[i] != 0xA5)
                lost = i;
        b->texture_release(&t);
        b->pool_fini(&pool);
        // Runs after the release, so that the next round starts with the back end idle.
        settle(b);
        if (unwritten >= 0)
            return fail("unwritten sparse tail round %u byte %d is %#x, expected zero", r, unwritten, unwritten_v);
        if (lost >= 0)
            return fail("written sparse tail round %u byte %d was lost", r, lost);
    }
    printf("probe-vkexec: sparse tails start at zero across dirty memory reuse\n");
    fflush(stdout);
    return 0;
}

// Asks for one level on a size that could hold ten (512 down to 1) and requires the Vulkan image
// to have exactly one. As above, the part passes with a notice where sparse images are
// unavailable.
int test_sparse_base_level(GfxBackend* b)
{
    pool_t pool = make_pool(0x221, 0x8020000000ull, 16 * MiB, 0);
    if (!b->pool_init(&pool))
        return fail("sparse base level virtual pool init");
    tex_t t;
    sparse_tex(&t, &pool, 1, 20000);
    const VkTexImage* img = vk_texture_get(&t);
    if (!img)
        return fail("sparse base level probe did not create an image");
    if (!sparse_image(img)) {
        b->texture_release(&t);
        b->pool_fini(&pool);
        printf("probe-vkexec: sparse base level check skipped (sparse images unavailable)\n");
        fflush(stdout);
        return 0;
    }
    if (img->levels != 1)
        return fail("sparse base level image has %u levels, expected 1", img->levels);
    b->texture_release(&t);
    b->pool_fini(&pool);
    settle(b);
    printf("probe-vkexec: sparse base level image is one level\n");
    fflush(stdout);
    return 0;
}

// ---- part 12: NVN extension ops ------------------------------------------------------------
tex_t nx_src, nx_dst, nx_dsx;
alignas(8) uint8_t nx_ops[2048];

// Two checks in one part. First a stream of overlapping fills, a fill in the physical pool and a
// filtered 64x64 to 32x32 copy; then the choice of aspect for views of a depth-stencil texture,
// including the creation of a real stencil view.
int test_nvnx(GfxBackend* b, uint8_t* guest, int* bytes)
{
    uint8_t* m = guest + 8 * MiB;
    const uint64_t mu = (uint64_t)(uintptr_t)m;
    pool_t pool = cpu_pool(m, 1 * MiB);
    pool_t phys = phys_pool(guest + 10 * MiB);
    if (!b->pool_init(&pool) || !b->pool_init(&phys))
        return fail("pool_init of the nvnx pools");
    // A background for the fills: byte 64 must still be 0x11 afterwards, which shows that a
    // 64-byte fill stops where it should.
    memset(m, 0x11, 1024);
    init_tex(&nx_src, &pool, 0x40000, 37);
    nx_src.d.width = nx_src.d.height = 64;
    relayout(&nx_src);
    nx_src.serial = 401;
    init_tex(&nx_dst, &pool, 0x60000, 37);
    nx_dst.d.width = nx_dst.d.height = 32;
    relayout(&nx_dst);
    nx_dst.serial = 402;
    if (nx_src.L.size > 0x20000 || nx_dst.L.size > 0x20000)
        return fail("downsample textures exceed their pool slots");
    uint8_t* src = m + 0x1000;
    // i >> 8 is the row, since a row is 64 * 4 = 256 bytes, so the pattern changes from row to row
    // as well as along a row.
    for (int i = 0; i < 16384; i++)
        src[i] = (uint8_t)((11 * (i >> 8) + 37 * i) % 256);
    memset(m + 0x8000, 0, 0x1000);

    // An address in the GPU window. The CPU cannot check the fill there, so the stream copies the
    // 64 bytes to m + 0x200.
    const uint64_t gpu = NVN_GPU_WINDOW_LO + 0x100;
    VkOpStream s(nx_ops, sizeof nx_ops);
    // The 4-byte fill comes after the 64-byte fill and overlaps its first word. Word 0 therefore
    // ends as 0x1234, while the reverse order would leave 0xDEADBEEF.
    s.begin();
    *s.put<p_clear_buf>(OP_CLEAR_BUF) = p_clear_buf{mu, 64, 0xDEADBEEF, 0};
    *s.put<p_clear_buf>(OP_CLEAR_BUF) = p_clear_buf{mu, 4, 0x1234, 0};
    *s.put<p_clear_buf>(OP_CLEAR_BUF) = p_clear_buf{gpu, 64, 0xA5A5A5A5, 0};
    *s.put<p_copy_b2b>(OP_COPY_B2B) = p_copy_b2b{gpu, mu + 0x200, 64};
    p_copy_b2t* c = s.put<p_copy_b2t>(OP_COPY_B2T);
    c->src = mu + 0x1000;
    c->tex = &nx_src;
    c->r = region(64, 64);
    p_copy_t2t* tt = s.put<p_copy_t2t>(OP_COPY_T2T);
    tt->src = &nx_src;
    tt->dst = &nx_dst;
    tt->sr = region(64, 64);
    tt->dr = region(32, 32);
    // Set for this scaled copy, whose result is held to the 2x2 average below.
    tt->flags = 1;
    c = s.put<p_copy_b2t>(OP_COPY_T2B);
    c->src = mu + 0x8000;
    c->tex = &nx_dst;
    c->r = region(32, 32);
    if (!xf_submit(b, &s))
        return fail("fence_wait of the nvnx submission timed out");

    if (rd32(m) != 0x1234)
        return fail("ReportValue word after the fill is %#x", rd32(m));
    for (int i = 1; i < 16; i++)
        if (rd32(m + 4 * i) != 0xDEADBEEF)
            return fail("ClearBuffer word %d is %#x", i, rd32(m + 4 * i));
    if (m[64] != 0x11)
        return fail("ClearBuffer wrote past its 64 bytes (%02x)", m[64]);
    for (int i = 0; i < 64; i++)
        if (m[0x200 + i] != 0xA5)
            return fail("physical-pool fill byte %d is %02x", i, m[0x200 + i]);
    int worst = 0;
    const uint8_t* out = m + 0x8000;
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++)
            for (int ch = 0; ch < 4; ch++) {
                // Recomputes the average of each 2x2 block per channel, with + 2 to round to
                // nearest: 10, 11, 12 and 13 sum to 46, and (46 + 2) >> 2 = 12. Source rows are
                // 256 bytes and output rows 128.
                auto at = [&](int sx, int sy) { return (int)src[sy * 256 + sx * 4 + ch]; };
                int avg = (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) +
                           at(2 * x + 1, 2 * y + 1) + 2) >> 2;
                int d = out[y * 128 + x * 4 + ch] - avg;
                if (d < 0)
                    d = -d;
                if (d > worst)
                    worst = d;
            }
    // One step of difference is allowed, since the device may round its filter result the other
    // way.
    if (worst > 1)
        return fail("downsampled texel off the 2x2 average by %d", worst);

    init_tex(&nx_dsx, &pool, 0x80000, 53);
    nx_dsx.d.width = nx_dsx.d.height = 64;
    nx_dsx.serial = 403;
    relayout(&nx_dsx);
    const VkImageAspectFlags ds = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    const VkTexImage* img = vk_texture_get(&nx_dsx);
    if (!img || (img->aspect & ds) != ds)
        return fail("D24S8 image with both aspects");
    view_t va, vb;
    memset(&va, 0, sizeof va);
    memset(&vb, 0, sizeof vb);
    va.set_dsmode = 1;
    va.dsmode = 1;
    vb.set_dsmode = 1;
    vb.dsmode = 0;
    // A dsmode of 1 selects stencil and 0 selects depth. With the last argument 0 the answer is
    // depth even for the view that asks for stencil.
    if (vk_exec_view_aspect(img, &va, 1) != VK_IMAGE_ASPECT_STENCIL_BIT ||
        vk_exec_view_aspect(img, &vb, 1) != VK_IMAGE_ASPECT_DEPTH_BIT ||
        vk_exec_view_aspect(img, &va, 0) != VK_IMAGE_ASPECT_DEPTH_BIT)
        return fail("view aspects of a D24S8 texture");
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = img->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = img->format;
    vi.components = VkComponentMapping{VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                                       VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
    vi.subresourceRange = VkImageSubresourceRange{VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
    VkDevice dev = vk_ctx()->device;
    VkImageView view = VK_NULL_HANDLE;
    // Creating the view for real also puts it before the validation layer, whose errors count in
    // the final verdict.
    if (vkCreateImageView(dev, &vi, nullptr, &view) != VK_SUCCESS)
        return fail("stencil-aspect view of the D24S8 image");
    // Noted before the destroy, while the handle still belongs to this view.
    vk_destroy_note((uint64_t)(uintptr_t)view);
    vkDestroyImageView(dev, view, nullptr);

    b->texture_release(&nx_src);
    b->texture_release(&nx_dst);
    b->texture_release(&nx_dsx);
    b->pool_fini(&pool);
    b->pool_fini(&phys);
    *bytes = 64 + 64 + 4096;
    return 0;
}

// ---- parts 13 to 15: device-local mirrors of guest pools -------------------------------
alignas(8) uint8_t mi_ops[1024];
alignas(8) uint8_t ps_ops[256];
alignas(8) uint8_t vo_ops[256];

// Whole milliseconds since t0_ns, rounded down.
uint64_t ms_since(uint64_t t0_ns) { return (plat_now_ns() - t0_ns) / 1000000; }

// Checks a guest pool that has a VRAM mirror in three submissions: GPU writes must come back to
// guest memory even into a frozen region, a later CPU write must reach the mirror, and a
// write-back must not touch neighbouring CPU bytes. Without mirrors it passes with *bytes left at
// 0.
int test_mirror(GfxBackend* b, uint8_t* guest, int* bytes)
{
    *bytes = 0;
    if (!vk_mirror_on)
        return 0;
    uint8_t* A = guest + 12 * MiB;
    const uint64_t a = (uint64_t)(uintptr_t)A;
    pool_t pool = cpu_pool(A, 1 * MiB);
    if (!b->pool_init(&pool))
        return fail("pool_init of a CPU-visible pool for the mirror part");
    for (int i = 0; i < 0x1000; i++)
        A[i] = (uint8_t)(13 * i + 1);
    // Marks 0x1000 to 0x5FFF, so a byte that was not written back, or one written by mistake, can
    // be told from a result.
    memset(A + 0x1000, 0xEE, 0x5000);
    if (vk_mem_mirror_probe(a) != 1)
        return fail("the pool got no VRAM mirror");

    // The runtime core refuses a freeze within 5 s of its own thaw: retry.
    const uint64_t R = a & ~(2 * MiB - 1);
    const uint64_t t0 = plat_now_ns();
    while (!mem_freeze(R) && ms_since(t0) <= 5999)
        plat_sleep_ms(20);
    // Asks for the state itself, since the loop may also have ended because its time ran out.
    if (mem_frozen(R) != 1)
        return fail("the mirror pool's region at %#llx could not be frozen in %llu ms", (unsigned long long)R,
                    (unsigned long long)ms_since(t0));
    const uint64_t frozen_ms = ms_since(t0);

    VkOpStream s(mi_ops, sizeof mi_ops);
    s.begin();
    *s.put<p_copy_b2b>(OP_COPY_B2B) = p_copy_b2b{a, a + 0x1000, 0x1000};
    *s.put<p_clear_buf>(OP_CLEAR_BUF) = p_clear_buf{a + 0x2000, 0x800, 0x5A5A5A5A, 0};
    if (!xf_submit(b, &s))
        return fail("fence_wait of the first mirror submission timed out");
    // Only a device writing an imported pool from outside the CPU can store
    // into read-only pages. With shadow storage the fence's write-back is a
    // CPU merge, and a CPU device (lavapipe) writes the import with CPU
    // stores: both must lift the freeze, so it is reported, not held to.
    const char* cpu_store = __atomic_load_n(&shadow_live, __ATOMIC_ACQUIRE) ? "shadow storage"
                            : vk_ctx()->props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU ? "a CPU device"
                                                                                          : nullptr;
    if (mem_frozen(R) == 1)
        printf("probe-vkexec: the fence's write-back stored into a frozen imported region (frozen after %llu ms)\n",
               (unsigned long long)frozen_ms);
    else if (cpu_store)
        printf("probe-vkexec: the fence's write-back thawed the frozen region (%s writes it back with CPU stores; "
               "frozen after %llu ms)\n",
               cpu_store, (unsigned long long)frozen_ms);
    else
        return fail("the first submission's write-back thawed the frozen region");
    fflush(stdout);
    for (int i = 0; i < 0x1000; i++)
        if (A[0x1000 + i] != A[i])
            return fail("mirror B2B byte %d is %02x, expected %02x", i, A[0x1000 + i], A[i]);
    for (int i = 0; i < 0x800; i++)
        if (A[0x2000 + i] != 0x5A)
            return fail("mirror fill byte %d is %02x", i, A[0x2000 + i]);
    // The fill covers the first half of this page. The other half must still hold 0xEE after the
    // write-back.
    for (int i = 0x800; i < 0x1000; i++)
        if (A[0x2000 + i] != 0xEE)
            return fail("byte %#x past the mirror fill is %02x", i, A[0x2000 + i]);

    // A CPU write between submissions must reach the mirror.
    for (int i = 0; i < 0x1000; i++)
        A[i] = (uint8_t)(7 * i + 5);
    // The op buffer can be reused here because the previous submission's fence has been waited
    // for.
    s = VkOpStream(mi_ops, sizeof mi_ops);
    s.begin();
    *s.put<p_copy_b2b>(OP_COPY_B2B) = p_copy_b2b{a, a + 0x3000, 0x1000};
    if (!xf_submit(b, &s))
        return fail("fence_wait of the second mirror submission timed out");
    for (int i = 0; i < 0x1000; i++)
        if (A[0x3000 + i] != A[i])
            return fail("B2B byte %d after a CPU write is %02x, expected %02x (write not mirrored)", i,
                        A[0x3000 + i], A[i]);

    // A fill's write-back must not widen over the CPU bytes beside it.
    memset(A + 0x4000, 0x11, 0x800);
    s = VkOpStream(mi_ops, sizeof mi_ops);
    s.begin();
    *s.put<p_clear_buf>(OP_CLEAR_BUF) = p_clear_buf{a + 0x4800, 0x800, 0x77777777, 0};
    if (!xf_submit(b, &s))
        return fail("fence_wait of the third mirror submission timed out");
    // These CPU bytes and the filled ones share the 4 KiB page at 0x4000. They were written after
    // the second submission, so a write-back of the whole page could put older mirror contents
    // over them.
    for (int i = 0; i < 0x800; i++)
        if (A[0x4000 + i] != 0x11)
            return fail("CPU byte %#x beside a fill is %02x", i, A[0x4000 + i]);
    for (int i = 0; i < 0x800; i++)
        if (A[0x4800 + i] != 0x77)
            return fail("fill byte %#x is %02x", i, A[0x4800 + i]);
    // The count reported next is two copies of 4096 bytes plus two pages of fill and neighbour
    // checks, 4 * 4096 = 16384.
    b->pool_fini(&pool);
    *bytes = 16384;
    return 0;
}

// Makes 12 submissions of which every third uses the pool, and checks that each use copies exactly
// what the CPU last wrote. Once the rhythm has shown itself, the writes have to be found by a
// query made ahead, without a sync query. Success reports 4 uses; without mirrors the part passes
// with 0.
int test_presnap_period(GfxBackend* b, uint8_t* guest, int* uses)
{
    *uses = 0;
    if (!vk_mirror_on)
        return 0;
    uint8_t* A = guest + 16 * MiB;
    const uint64_t a = (uint64_t)(uintptr_t)A;
    pool_t pool = cpu_pool(A, 4 * MiB);
    if (!b->pool_init(&pool))
        return fail("pool_init of a CPU-visible pool for the pre-snap period part");
    if (a % (2 * MiB))
        return fail("the pre-snap period part's pool at %#llx is not 2 MiB aligned", (unsigned long long)a);
    memset(A, 0, 4 * MiB);
    if (!vk_mem_mirror_probe(a))
        return fail("the pre-snap period part's pool got no VRAM mirror");
    int n = 0;
    for (int k = 1; k <= 12; k++) {
        const bool use = k % 3 == 0;
        VkOpStream s(ps_ops, sizeof ps_ops);
        s.begin();
        if (use) {
            // Dirties single bytes in 74 pages, one in every seventh page of the source half.
            // Within its page the byte sits at 61 * k, so successive uses hit the same pages at
            // other places: 183 for k = 3 and 366 for k = 6. The highest offset stays below 2 MiB,
            // clear of the copy's destination.
            for (int j = 0; j < 37; j++) {
                A[0x3D + 61 * (k - 1) + 0xE000 * j] = (uint8_t)(14 * j + 13 * k);
                A[0x703D + 61 * (k - 1) + 0xE000 * j] = (uint8_t)(14 * j + 13 * k + 7);
            }
            *s.put<p_copy_b2b>(OP_COPY_B2B) = p_copy_b2b{a, a + 2 * MiB, 2 * MiB};
        }
        uint64_t pre0 = 0, sync0 = 0, pre1 = 0, sync1 = 0;
        // The counters are read on both sides of the submission, so the differences belong to this
        // one alone.
        vk_mem_mirror_queries(&pre0, &sync0);
        if (!xf_submit(b, &s))
            return fail("fence_wait of pre-snap period submission %d timed out", k);
        vk_mem_mirror_queries(&pre1, &sync1);
        if (!use)
            continue;
        n++;
        // Compares the whole 2 MiB and not just the touched bytes, so a page the mirror missed is
        // found wherever it lies.
        for (uint64_t i = 0; i < 2 * MiB; i++)
            if (A[2 * MiB + i] != A[i])
                return fail("pre-snap period submission %d: copied byte %#llx is %02x, the CPU wrote %02x (a write "
                            "the mirror missed)",
                            k, (unsigned long long)i, A[2 * MiB + i], A[i]);
        // The uses at 3 and 6 set the period; from the one at 9 on it is held to. The counts are
        // judged in mode 1 only, while the copy is checked in every mode.
        if (k >= 9 && presnap_period_mode == 1 && (sync1 != sync0 || pre1 <= pre0))
            return fail("pre-snap period: the use at submission %d made %llu sync and %llu pre-snap queries (its "
                        "pool, synced every third submission, should be pre-snapped at the start)",
                        k, (unsigned long long)(sync1 - sync0), (unsigned long long)(pre1 - pre0));
    }
    b->pool_fini(&pool);
    *uses = n;
    return 0;
}

// Writes and copies 6 MiB in 16 submissions, with a burst of dense writing in the middle, and
// requires exact copies throughout. It also requires the volatile handling to have been used,
// since exact copies alone would not show that. seen receives the promotions, the peeks and the
// peeks that went on, in that order.
int test_volatile(GfxBackend* b, uint8_t* guest, int* subs, uint64_t* seen)
{
    *subs = 0;
    if (!vk_mirror_on || ww_vol_mode != 1)
        return 0;
    uint64_t peeks0 = 0, cont0 = 0, promoted0 = 0, now0 = 0;
    // The statistics run over the whole process, so the part judges differences from these
    // starting values.
    vk_mem_ww_volatile_stats(&peeks0, &cont0, &promoted0, &now0);
    uint8_t* A = guest + 20 * MiB;
    const uint64_t a = (uint64_t)(uintptr_t)A;
    pool_t pool = cpu_pool(A, 12 * MiB);
    if (!b->pool_init(&pool))
        return fail("pool_init of a CPU-visible pool for the volatile part");
    if (a % (2 * MiB))
        return fail("the volatile part's pool at %#llx is not 2 MiB aligned", (unsigned long long)a);
    // The pool's lower 6 MiB is the source and the upper 6 MiB the destination.
    const uint64_t half = 6 * MiB;
    for (uint64_t i = 0; i < half; i++)
        A[i] = (uint8_t)(7 * i + (i >> 12));
    if (!vk_mem_mirror_probe(a))
        return fail("the volatile part's pool got no VRAM mirror");
    for (int k = 1; k <= 16; k++) {
        // Submissions 9 and 10 write to every page of the source; the others touch few.
        const bool dense = k == 9 || k == 10;
        // 768 chunks of 8 KiB cover the 6 MiB, and each chunk is two 4 KiB pages. In a sparse
        // submission every 32nd chunk has its first page written and the chunk 8 further on its
        // second, 48 of 1536 pages. A written page gets 8 bytes, 0x200 apart.
        for (int m = 0; m < 768; m++) {
            uint8_t* chunk = A + 0x2000 * (size_t)m;
            if (dense || m % 32 == 0)
                for (int j = 0; j < 8; j++)
                    chunk[0x200 * j] = (uint8_t)(31 * k + 6 * m + j);
            if (dense || m % 32 == 8)
                for (int j = 0; j < 8; j++)
                    chunk[0x1000 + 0x200 * j] = (uint8_t)(31 * k + 6 * m + 3 + j);
        }
        VkOpStream s(vo_ops, sizeof vo_ops);
        s.begin();
        *s.put<p_copy_b2b>(OP_COPY_B2B) = p_copy_b2b{a, a + half, half};
        if (!xf_submit(b, &s))
            return fail("fence_wait of volatile submission %d timed out", k);
        // Runs after every submission, so a missed write is caught in the submission that missed
        // it and not hidden by a later copy.
        for (uint64_t i = 0; i < half; i++)
            if (A[half + i] != A[i])
                return fail("volatile submission %d: copied byte %#llx is %02x, the CPU wrote %02x (a write the "
                            "mirror missed)",
                            k, (unsigned long long)i, A[half + i], A[i]);
    }
    uint64_t peeks1 = 0, cont1 = 0, promoted1 = 0, now1 = 0;
    vk_mem_ww_volatile_stats(&peeks1, &cont1, &promoted1, &now1);
    b->pool_fini(&pool);
    const uint64_t promoted = promoted1 - promoted0, peeks = peeks1 - peeks0, cont = cont1 - cont0;
    // Fails a run in which the data was right but no region was promoted or peeked at, because the
    // path under test would then not have run.
    if (!promoted || !peeks)
        return fail("no region turned volatile (%llu promoted, %llu peeks)", (unsigned long long)promoted,
                    (unsigned long long)peeks);
    if (!cont)
        return fail("no peek went on past a full answer (%llu peeks)", (unsigned long long)peeks);
    *subs = 16;
    seen[0] = promoted;
    seen[1] = peeks;
    seen[2] = cont;
    return 0;
}

// ---- part 16: render-target statistics --------------------------------------------------
tex_t rs_tex;
alignas(8) uint8_t rs_ops[1024];

// Clears a target twice and checks which statistics rule fires: first grey with a NaN rectangle,
// then grey all over. The target is a float format because an 8-bit UNORM one could not hold a
// NaN.
int test_rtstats(GfxBackend* b, uint8_t* guest)
{
    pool_t pool = cpu_pool(guest + 14 * MiB, 1 * MiB);
    if (!b->pool_init(&pool))
        return fail("pool_init of a CPU-visible pool for the rtstats part");
    init_tex(&rs_tex, &pool, 0, 41);
    rs_tex.serial = 501;
    if (rs_tex.L.size > 1 * MiB)
        return fail("rtstats texture exceeds its pool");
    vk_rtstats_every(1);
    // Index 0 is the NaN rule, 1 the infinity rule and 2 the constant rule. The starting values
    // are subtracted because earlier hits may already be counted.
    const uint64_t nan0 = vk_rtstats_hits(0), inf0 = vk_rtstats_hits(1), const0 = vk_rtstats_hits(2);
    // Built from its bits, a quiet NaN, so no arithmetic is needed to produce one.
    const uint32_t qnan = 0x7FC00000u;
    float nan;
    memcpy(&nan, &qnan, 4);
    for (int sub = 0; sub < 2; sub++) {
        VkOpStream s(rs_ops, sizeof rs_ops);
        s.begin();
        p_set_rt* rt = s.put<p_set_rt>(OP_SET_RT);
        rt->n = 1;
        rt->color[0] = &rs_tex;
        *s.put<p_clear_color>(OP_CLEAR_COLOR) = p_clear_color{0, 0xF, {0.5f, 0.5f, 0.5f, 1.0f}};
        *s.put<p_scissor>(OP_SCISSOR) = p_scissor{40, 24, 64, 32};
        if (sub == 0)
            *s.put<p_clear_color>(OP_CLEAR_COLOR) = p_clear_color{0, 0xF, {nan, nan, nan, nan}};
        else
            *s.put<p_clear_color>(OP_CLEAR_COLOR) = p_clear_color{0, 0xF, {0.5f, 0.5f, 0.5f, 1.0f}};
        *s.put<p_scissor>(OP_SCISSOR) = p_scissor{0, 0, 0x100000, 0x100000};
        if (!xf_submit(b, &s))
            return fail("fence_wait of rtstats submission %d timed out", sub);
        // Needed before the counters are read, so that the results of this submission are in them.
        vk_rtstats_flush();
        const uint64_t nan_n = vk_rtstats_hits(0) - nan0, const_n = vk_rtstats_hits(2) - const0;
        // The counts add up over both submissions. After the first the NaN rule stands at 1 and
        // the constant rule at 0; after the second the NaN rule is still 1 and the constant rule
        // has reached 1.
        if (nan_n != 1 || const_n != (uint64_t)sub)
            return fail("after submission %d: nan rule hit %llu times, constant %llu (expected 1, %d)", sub,
                        (unsigned long long)nan_n, (unsigned long long)const_n, sub);
    }
    if (vk_rtstats_hits(1) != inf0)
        return fail("inf rule hit on targets without an infinity");
    b->texture_release(&rs_tex);
    b->pool_fini(&pool);
    return 0;
}

} // namespace

// Entry of the mode: prepares settings and heap, runs the parts in order, shuts the back end down
// and prints the verdict. Answers 0 when every part passed and the validation layer reported
// nothing, otherwise 1.
int probe_vkexec(void)
{
    // Set before any callback is registered, since note compares against it.
    main_tid = plat_thread_id();
    // Both settings guard the exact pixel compare of part 4, which expects an 8-bit UNORM
    // swapchain and a picture with nothing drawn over it.
    plat_setenv("QELT_HDR", "off");
    plat_setenv("QELT_PERF_OVERLAY", "off");
    uint64_t heap = 0;
    // 32 MiB is just enough: the volatile part's pool starts at 20 MiB and is 12 MiB long. A new
    // part has to fit into this map or raise the size.
    if (mem_set_heap_size(32 * MiB, &heap) != 0 || !heap) {
        printf("probe-vkexec: FAILED: SetHeapSize 32 MiB\n");
        fflush(stdout);
        return 1;
    }
    uint8_t* guest = (uint8_t*)(uintptr_t)heap;
    GfxBackend* b = &gfx_vulkan_backend;

    uint64_t fence_first = 0, fence_last = 0;
    int pw = 0, ph = 0, clear_n = 0, xfer_n = 0, pitch_n = 0, page_n = 0, zero_n = 0, nvnx_n = 0;
    int mirror_n = 0, presnap_n = 0, vol_subs = 0;
    uint64_t vol_seen[3] = {0, 0, 0};
    // 1 when a part of the first group (1 to 4) failed, 2 when a later one did.
    int failed = 0;
    // Each part answers 1 on failure, so || stops at the first one that fails and the later parts
    // do not run.
    if (test_c0() || test_recent() || test_sync(b, guest, &fence_first, &fence_last) ||
        test_present(b, guest, &pw, &ph))
        failed = 1;
    else if (test_clear(b, guest, &clear_n) || test_xfer(b, guest, &xfer_n) || test_pitch(b, guest, &pitch_n) ||
             test_pitch_page(b, guest, &page_n) || test_zero(b, guest, &zero_n) || test_sparse_tail_zero(b) ||
             test_sparse_base_level(b) || test_nvnx(b, guest, &nvnx_n) || test_mirror(b, guest, &mirror_n) ||
             test_presnap_period(b, guest, &presnap_n) || test_volatile(b, guest, &vol_subs, vol_seen) ||
             test_rtstats(b, guest))
        failed = 2;

    // Runs after a failure too. The GPU work is drained first, then the pipelines, draw and
    // transfer objects go, and the back end they were made on goes last.
    b->finish();
    vk_pipeline_shutdown();
    vk_exec_draw_shutdown();
    vk_exec_xfer_shutdown();
    vk_backend_shutdown();
    // Read after the shutdown, so errors raised while objects are destroyed count as well.
    long errors = vk_validation_errors_total();

    // Validation errors alone fail the run; the reason then reads "checks passed".
    if (failed || errors) {
        const char* why =
            failed == 1 ? "a sync check failed" : failed == 2 ? "a clear or xfer check failed" : "checks passed";
        printf("probe-vkexec: FAILED (%s, %ld validation errors)\n", why, errors);
        fflush(stdout);
        return 1;
    }
    // 111 submissions are 100 in the loop, 1 for the guest word and 10 before the finish. The
    // word's callback is not a note, hence 110 callbacks.
    printf("probe-vkexec: sync part passed (%d submissions, fences %llu..%llu, %d completion callbacks in submit "
           "order on the completion thread, guest word visible after fence_wait, finish drained, present %dx%d "
           "exact, 0 validation errors)\n",
           111, (unsigned long long)fence_first, (unsigned long long)fence_last, 110, pw, ph);
    printf("probe-vkexec: clear part passed (RGBA8 + D32 %dx%d: image clears outside a pass, scissored attachment "
           "clears in a pass on %d texels, read back exact, 0 validation errors)\n",
           256, 144, clear_n);
    printf("probe-vkexec: xfer part passed (B2B between CPU-visible pools, B2T + T2B round trip and T2T of a %dx%d "
           "RGBA8 texture exact, CLEAR_TEX exact, event WRITE + ADD, timestamp and samples-passed reports in guest "
           "memory after fence_wait, %d bytes compared, 0 validation errors)\n",
           64, 64, xfer_n);
    printf("probe-vkexec: pitch part passed (a %dx%d RGBA16F LINEAR_RENDER_TARGET texture filled by a buffer copy "
           "holds the texels in its pool bytes after the fence wait, %d bytes compared)\n",
           8, 1218, pitch_n);
    printf("probe-vkexec: pitch page part passed (a 16x1 R16F pitch texture in the last 128 bytes of a page holds "
           "the GPU's texels after a CPU write beside it on that page, %d bytes compared)\n",
           page_n);
    printf("probe-vkexec: nvnx part passed (ClearBuffer then ReportValue in GPU order, a CPU-invisible pool fill "
           "copied out, Downsample 64x64 -> 32x32 within 1 of the 2x2 average, stencil view aspect of D24S8, %d "
           "bytes compared)\n",
           nvnx_n);
    printf("probe-vkexec: c0 and zero parts passed (c0 tables, dispatch size, point size and base instance at their "
           "offsets, unbound slots zero; %d bytes of an unwritten physical-pool texture read zero, "
           "QELT_FIX_ZERO=%s)\n",
           zero_n, cfg_value("QELT_FIX_ZERO"));
    printf("probe-vkexec: rtstats part passed (QELT_RTSTATS: a NaN rectangle in a %dx%d RGBA16F target hit the nan "
           "rule only, the same target all grey the constant rule only, no inf)\n",
           256, 144);
    printf("probe-vkexec: target history part passed (a target rendered the frame before and a layer rendered 12 "
           "frames before are recent; one last rendered 60 frames before and one never rendered are not)\n");
    // The parts printed above; the sparse parts print their own lines.
    int parts = 9, skipped = 0;
    if (vk_mirror_on) {
        // The mirror and the pre-snap period part each count as one.
        parts += 2;
        printf("probe-vkexec: mirror part passed (B2B and fill in a VRAM mirror written back by the fence, a CPU "
               "write between submissions mirrored, CPU bytes beside a fill kept, %d bytes compared)\n",
               mirror_n);
        printf("probe-vkexec: pre-snap period part passed (%d uses at every third submission copied exact; %s)\n",
               presnap_n,
               presnap_period_mode == 1 ? "from the third on pre-snapped at the submission's start, no sync query"
                                        : "QELT_PRESNAP_PERIOD not 1: the query counts not checked");
    } else {
        // Counted once for mirrors being off; the other parts that need them are not counted as
        // skipped. The line below then ends with 9 parts and 1 skipped.
        skipped++;
        printf("probe-vkexec: mirror part skipped (memory mode import)\n");
    }
    // vol_subs is 16 when the volatile part ran and 0 when it did not. With mirrors on that gives
    // 12 parts and 0 skipped, or 11 and 1.
    parts += vol_subs != 0;
    skipped += !vol_subs && vk_mirror_on;
    if (vol_subs)
        printf("probe-vkexec: volatile part passed (%d submissions copied exact; %llu regions promoted, %llu peeks, "
               "%llu went on past a full answer)\n",
               vol_subs, (unsigned long long)vol_seen[0], (unsigned long long)vol_seen[1],
               (unsigned long long)vol_seen[2]);
    else if (vk_mirror_on)
        printf("probe-vkexec: volatile part skipped (QELT_WW_VOLATILE not 1)\n");
    printf("probe-vkexec: passed (%d parts, %d skipped, %ld validation errors)\n", parts, skipped, errors);
    fflush(stdout);
    return 0;
}
