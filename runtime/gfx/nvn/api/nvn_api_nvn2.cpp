// What the NVN 2 revision added: the sparse tile layout, native images (images
// made outside NVN, such as decoded video frames or host-written plugin
// images, turned into textures), and the diagnostics of programs generated at
// run time: notes, a generation watch and a write watch over a guest range.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/kernel/kernel.h"
#include "core/memory/mem.h"
#include "cpu/cpu.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "platform/platform.h"

// Computes sparse tile sizes from a table of 64 KiB tiles, turns native image records into
// textures, and reports programs generated at run time and writes to watched memory. Textures are
// built by calling the NVN builder entry points on one shared builder under nimg_lock. A handle
// either packs a size or, with its top bit set, indexes a table of host-written images, whose
// entries are published by a ready flag. The watches make pages read-only and take the write
// faults through one hook, which logs the write and reopens the page; the write watch protects its
// pages again at each arming.
NVN_LINKED(nvn_api_nvn2);

namespace {

// Must stay a power of two, since addresses are cut to a page by masking with k_page - 1.
constexpr uint64_t k_page = 4096;

// ---- sparse tiles ------------------------------------------------------------------------
struct TileShape {
    // Extents times block size give the 64 KiB: the last row, for 16-byte blocks, has 64 x 64 x 16
    // = 65536 in 2D and 16 x 16 x 16 x 16 = 65536 in 3D.
    int w2, h2;      // 2D tile in blocks
    int w3, h3, d3;  // 3D tile in blocks
};
// By log2 of the bytes per block: every tile is 64 KiB.
constexpr TileShape k_tiles[5] = {
    {256, 256, 64, 32, 32}, {256, 128, 32, 32, 32}, {128, 128, 32, 32, 16},
    {128, 64, 32, 16, 16},  {64, 64, 16, 16, 16},
};

// ---- native images -----------------------------------------------------------------------
constexpr int k_plugin_max = 64;
constexpr uint32_t k_plugin_bit = 0x80000000u;

// One slot of the plugin table. The creator fills the size, stride and memory before it sets
// ready; the pool stays zero until the first texture is made from the image and is then set up
// under nimg_lock.
struct pimage_t {
    std::atomic<int> ready;
    int w, h;
    uint32_t stride;
    uint8_t* mem;
    uint64_t size;
    pool_t pool;
};
pimage_t pimg[k_plugin_max];
std::atomic<int32_t> npimg{0};
PlatMutex pimg_lock;
// The unused rest of the current memory block, guarded by pimg_lock. Both start at 0, so the first
// image finds no room and allocates a block.
uint64_t pimg_next, pimg_end;

// The one texture builder of native-image textures, and the order of their set-ups.
PlatMutex nimg_lock;
alignas(16) uint8_t nimg_builder[128];

uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Calls an NVN entry point as the game would, with x0..x2.
uint64_t nvn_call(GuestFn fn, uint64_t a0, uint64_t a1 = 0, uint64_t a2 = 0)
{
    // A zeroed register set of its own keeps the calling guest thread's registers intact; the
    // entry point's result comes back in x0.
    Cpu c{};
    c.x[0] = a0, c.x[1] = a1, c.x[2] = a2;
    fn(&c);
    return c.x[0];
}

// An ordinary handle carries the width in its high 16 bits and the height in its low 16:
// 0x050002d0 is 1280 x 720. A zero half counts as 1, so neither extent is ever 0.
uint32_t handle_w(uint32_t h) { return (h >> 16) ? (h >> 16) : 1; }
uint32_t handle_h(uint32_t h) { return (h & 0xffff) ? (h & 0xffff) : 1; }
// The index must be below the table size as well, so 0x80000003 gives 3 while 0x80000040 (64)
// gives -1.
int plugin_index(uint32_t h) { return (h & k_plugin_bit) && (h & ~k_plugin_bit) < (uint32_t)k_plugin_max ? (int)(h & ~k_plugin_bit) : -1; }

pimage_t* plugin_ready(uint32_t handle)
{
    int i = plugin_index(handle);
    // The acquire pairs with the release store in nvn2_native_image_create: a reader that sees
    // ready set also sees the slot's other fields and the cleared pixels.
    if (i < 0 || !pimg[i].ready.load(std::memory_order_acquire))
        return nullptr;
    return &pimg[i];
}

// ---- diagnostics ---------------------------------------------------------------------------
std::atomic<int> spirv_dump{-1};
std::atomic<int> gen_notes{0}, label_notes{0};
std::atomic<int> gw_started{0};
std::atomic<uint64_t> ww_logged{0}, gw_logged{0};
uint64_t ww_lo, ww_hi, gw_lo, gw_hi;
int ww_state = -1;  // -1 unread, 0 off, 1 on

int dump_on(void)
{
    // Threads that race here while the value is -1 may each read the setting and store their own
    // result; no other data hangs on the flag, so relaxed order is enough.
    int v = spirv_dump.load(std::memory_order_relaxed);
    if (v < 0) {
        const char* s = cfg_get("QELT_SPIRV_DUMP");
        v = s && *s;
        spirv_dump.store(v, std::memory_order_relaxed);
    }
    return v;
}

// The first stage whose control block marks a program generated at run time; -1 none.
int generated_stage(int n, const NVNshaderData* sd)
{
    for (int i = 0; i < n; i++) {
        const uint8_t* ctl = (const uint8_t*)sd[i].control;
        // The bytes from 24 to 47 of the control block are probed before the copy, as the pointer
        // comes from the game; a stage with a null or unreadable block is passed over.
        if (!ctl || !plat_mem_readable((uint64_t)(uintptr_t)ctl + 24, 24))
            continue;
        uint64_t w[3];
        memcpy(w, ctl + 24, sizeof w);
        if (!w[0] && !w[1] && !w[2])
            return i;
    }
    return -1;
}

void err_line(const char* buf, int n)
{
    if (n > 0 && write(2, buf, (size_t)n) < 0) {
    }
}

// Makes the page writable again so that the faulting write can go through when retried. Later
// writes to that page go unseen until it is protected again.
int thaw_page(uint64_t addr) { return plat_mem_protect(addr & ~(k_page - 1), k_page, 2); }

int gen_fault(uint64_t addr, uint64_t rip)
{
    if (!gw_started.load(std::memory_order_acquire) || addr < gw_lo || addr >= gw_hi)
        return 0;
    // The cap limits the log lines, not the handling: past it the page must still be reopened, or
    // the write could not complete.
    if (gw_logged.fetch_add(1, std::memory_order_relaxed) < 20000) {
        char buf[128];
        int n = snprintf(buf, sizeof buf, "[host] gen watch: write at %#llx from host rip %#llx\n",
                         (unsigned long long)addr, (unsigned long long)rip);
        // snprintf returns the length it wanted to write, so a cut line is clipped to the
        // characters that are really in the buffer.
        err_line(buf, n < (int)sizeof buf ? n : (int)sizeof buf - 1);
    }
    return thaw_page(addr);
}

int ww_fault(uint64_t addr, uint64_t rip)
{
    // The watch protects whole pages: a write past the range's end in its last
    // page faults as well and must be let through.
    if (addr >= (ww_lo & ~(k_page - 1)) && addr < round_up(ww_hi, k_page)) {
        if (ww_logged.fetch_add(1, std::memory_order_relaxed) < 4000) {
            char buf[160];
            int n = snprintf(buf, sizeof buf, "[host] write watch: frame %llu write at %#llx (+%#llx) from host rip %#llx\n",
                             (unsigned long long)gfx_counters.frames.load(std::memory_order_relaxed),
                             (unsigned long long)addr, (unsigned long long)(addr - ww_lo), (unsigned long long)rip);
            err_line(buf, n < (int)sizeof buf ? n : (int)sizeof buf - 1);
        }
        return thaw_page(addr);
    }
    // There is a single hook, so once this handler is installed it passes faults outside its own
    // pages on to the generation watch; 0 from there means that neither watch claims the address.
    return gen_fault(addr, rip);
}

// Makes the read-write page runs of [lo, hi) read-only; the pages changed.
// Reserved, untracked and other pages keep their state.
uint64_t protect_rw_runs(uint64_t lo, uint64_t hi)
{
    uint64_t pages = 0;
    for (uint64_t a = lo; a < hi;) {
        uint64_t end = hi;
        int st = plat_mem_state(a, hi, &end);
        // A run end that does not advance, or that passes hi, is replaced by one page, clipped to
        // hi, so the walk always moves forward and ends.
        if (end <= a || end > hi)
            end = a + k_page < hi ? a + k_page : hi;
        // Only runs in state 2 are changed, and a run counts only when the protection call
        // succeeds. The start should be page-aligned, as both callers make it.
        if (st == 2 && plat_mem_protect(a, end - a, 1))
            pages += (end - a) / k_page;
        a = end;
    }
    return pages;
}

void gen_watch_start(uint64_t code)
{
    const char* s = cfg_get("QELT_GEN_WATCH");
    // An unset value, 0 and text that does not begin with a number all leave the watch off.
    if (!s || strtoull(s, nullptr, 10) == 0)
        return;
    int expected = 0;
    // The exchange lets one caller through; the range therefore stays around the first generated
    // program noted, and later ones do not move it.
    if (!gw_started.compare_exchange_strong(expected, 1))
        return;
    // The code address is cut to 1 MiB and 16 MiB are taken on each side: code at 0x12345678 gives
    // 0x11300000-0x13300000. The low end stops at 0 instead of wrapping.
    uint64_t base = code & ~((1ull << 20) - 1);
    gw_lo = base > (16ull << 20) ? base - (16ull << 20) : 0;
    gw_hi = base + (16ull << 20);
    // The write-watch handler covers this range as well once it is installed.
    if (ww_state != 1)
        plat_mem_watch_hook(gen_fault);
    // Protection comes after the hook is in place, so that a write to a frozen page finds a
    // handler.
    uint64_t pages = protect_rw_runs(gw_lo, gw_hi);
    rt_log("nvn2: gen watch over %#llx-%#llx: %llu pages read-only", (unsigned long long)gw_lo,
           (unsigned long long)gw_hi, (unsigned long long)pages);
}

}  // namespace

// ---- sparse tile layout ---------------------------------------------------------------------
void nvn_sparse_tile_layout(const nvn_texdesc* d, sparse_layout* out)
{
    int bw = 1, bh = 1;
    int bpb = nvn_fmt_bpb(d->format, &bw, &bh);
    if (bpb == 0)
        rt_fatal("nvn2: sparse tile layout of unknown format %#x", (unsigned)d->format);
    if (d->samples > 1)
        rt_fatal("nvn2: sparse tile layout of a %d-sample texture", d->samples);
    if (bpb > 16)
        rt_fatal("nvn2: sparse tile layout of %d-byte blocks", bpb);
    // Finds the smallest power of two that holds a block: 8 bytes give k = 3. The check for more
    // than 16 bytes above keeps k at 4 or less, inside the table.
    int k = 0;
    while ((1 << k) < bpb)
        k++;
    const TileShape& s = k_tiles[k];
    bool three = d->target == 2;
    // The table counts blocks, the result texels: 4x4 blocks of 16 bytes give a 2D tile of 256 x
    // 256 texels.
    out->width = bw * (three ? s.w3 : s.w2);
    out->height = bh * (three ? s.h3 : s.h2);
    out->depth = three ? s.d3 : 1;
    int levels = 0;
    // Counts the leading levels that are at least one tile in each dimension. A 1024 x 1024
    // texture with 128 x 128 tiles has four, 1024 down to 128, if it has that many levels; the
    // first smaller one ends the count. The bound of 32 keeps the shifts defined.
    for (uint32_t l = 0; l < d->levels && l < 32; l++) {
        uint32_t w = d->width >> l, h = d->height >> l, z = three ? d->depth >> l : 1;
        w = w ? w : 1, h = h ? h : 1, z = z ? z : 1;
        if (w < (uint32_t)out->width || h < (uint32_t)out->height || (three && z < (uint32_t)out->depth))
            break;
        levels++;
    }
    out->levels = levels;
}

NVN_PROC(nvnTextureGetSparseTileLayout)
{
    sparse_layout* out = nvn_ptr<sparse_layout>(c, 1);
    nvn_sparse_tile_layout(&nvn_ptr<const tex_t>(c, 0)->d, out);
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: TextureGetSparseTileLayout: %d levels, tile %dx%dx%d", out->levels, out->width, out->height,
               out->depth);
}

NVN_PROC(nvnTextureBuilderGetSparseTileLayout)
{
    nvn_sparse_tile_layout(&nvn_ptr<const tex_builder_t>(c, 0)->d, nvn_ptr<sparse_layout>(c, 1));
}

// ---- native images ----------------------------------------------------------------------------
static nimage_t* nimg_arg(const Cpu* c) { return nvn_ptr<nimage_t>(c, 0); }

static void nimg_builder_defaults(Cpu* c) { memset(nimg_arg(c), 0, sizeof(nimage_t)); }
static void nimg_builder_device(Cpu*) {}
static void nimg_builder_format(Cpu* c) { nimg_arg(c)->format = (uint32_t)c->x[1]; }
static void nimg_builder_perm(Cpu* c) { nimg_arg(c)->perm = (uint32_t)c->x[1]; }
static void nimg_builder_handle(Cpu* c) { nimg_arg(c)->handle = (uint32_t)c->x[1]; }

static void nimg_initialize(Cpu* c)
{
    nimage_t* img = nimg_arg(c);
    const nimage_t* b = nvn_ptr<const nimage_t>(c, 1);
    // Copied through a local, so the builder's words stay as they are and its unused first word
    // becomes the magic that tex_from_nimg checks.
    nimage_t v = *b;
    v.magic = NVN_MAGIC_NIMG;
    *img = v;
    c->x[0] = 1;
}

// Clearing the magic is enough to retire the image: making a texture from it is fatal afterwards.
static void nimg_finalize(Cpu* c) { nimg_arg(c)->magic = 0; }

static void tex_from_nimg(Cpu* c)
{
    uint64_t texture = c->x[0];
    const nimage_t* img = nvn_ptr<const nimage_t>(c, 1);
    if (!img || img->magic != NVN_MAGIC_NIMG)
        rt_fatal("nvn2: TextureInitializeFromNativeImage with an uninitialized native image");
    const uint32_t handle = img->handle;
    // Held until nvnTextureInitialize has returned, because all callers share nimg_builder and
    // because a plugin image's pool is created under it.
    plat_mutex_lock(&nimg_lock);
    tex_builder_t* b = (tex_builder_t*)nimg_builder;
    uint64_t ba = (uint64_t)(uintptr_t)b;
    // The shared builder still holds the previous texture's settings, so it is reset first.
    nvn_call(nvnp_nvnTextureBuilderSetDefaults, ba);
    nvn_call(nvnp_nvnTextureBuilderSetFormat, ba, img->format);
    nvn_call(nvnp_nvnTextureBuilderSetSize2D, ba, handle_w(handle), handle_h(handle));
    // For a plugin handle the packed size set above is meaningless (0x80000003 would read as 32768
    // x 3), so both branches below replace it with the slot's size.
    if (pimage_t* e = plugin_ready(handle)) {
        // The pool is built over the image's memory on first use and kept in the slot, so later
        // textures of the same image share it.
        if (e->pool.magic != NVN_MAGIC_POOL) {
            alignas(16) uint8_t pb[64] = {};
            pool_builder_t* p = (pool_builder_t*)pb;
            p->device = nullptr;
            p->storage = e->mem;
            p->size = e->size;
            p->flags = NVN_POOL_CPU_CACHED | 0x20;  // CPU_CACHED and GPU_CACHED
            nvn_call(nvnp_nvnMemoryPoolInitialize, (uint64_t)(uintptr_t)&e->pool, (uint64_t)(uintptr_t)p);
        }
        // Success is judged by the magic in the pool. If it is missing, the texture gets its size
        // but no storage from the pool.
        if (e->pool.magic == NVN_MAGIC_POOL) {
            nvn_call(nvnp_nvnTextureBuilderSetSize2D, ba, (uint64_t)e->w, (uint64_t)e->h);
            nvn_call(nvnp_nvnTextureBuilderSetFlags, ba, 0x10);
            nvn_call(nvnp_nvnTextureBuilderSetStride, ba, e->stride);
            nvn_call(nvnp_nvnTextureBuilderSetStorage, ba, (uint64_t)(uintptr_t)&e->pool, 0);
        } else {
            rt_log("nvn2: native image pool of %#llx bytes refused", (unsigned long long)e->size);
            nvn_call(nvnp_nvnTextureBuilderSetSize2D, ba, (uint64_t)e->w, (uint64_t)e->h);
        }
    }
    c->x[0] = nvn_call(nvnp_nvnTextureInitialize, texture, ba);
    plat_mutex_unlock(&nimg_lock);
}

// These entry points are C++ functions, so they are named by mangled symbols, which also spell out
// the parameter types and must match to the character.
RT_OVERRIDE(ov_nimg_defaults, "_Z32nvnNativeImageBuilderSetDefaultsP21NVNnativeImageBuilder", nimg_builder_defaults);
RT_OVERRIDE(ov_nimg_device, "_Z30nvnNativeImageBuilderSetDeviceP21NVNnativeImageBuilderP9NVNdevice",
            nimg_builder_device);
RT_OVERRIDE(ov_nimg_format, "_Z30nvnNativeImageBuilderSetFormatP21NVNnativeImageBuilder9NVNformat",
            nimg_builder_format);
RT_OVERRIDE(ov_nimg_perm,
            "_Z40nvnNativeImageBuilderSetMemoryPermissionP21NVNnativeImageBuilder30NVNnativeImageMemoryPermission",
            nimg_builder_perm);
RT_OVERRIDE(ov_nimg_handle,
            "_Z41nvnNativeImageBuilderSetNativeImageHandleP21NVNnativeImageBuilderN2nn2gs17NativeImageHandleE",
            nimg_builder_handle);
RT_OVERRIDE(ov_nimg_init, "_Z24nvnNativeImageInitializeP14NVNnativeImagePK21NVNnativeImageBuilder", nimg_initialize);
RT_OVERRIDE(ov_nimg_fini, "_Z22nvnNativeImageFinalizeP14NVNnativeImage", nimg_finalize);
RT_OVERRIDE(ov_tex_from_nimg, "_Z35nvnTextureInitializeFromNativeImageP10NVNtextureP14NVNnativeImage", tex_from_nimg);

uint32_t nvn2_native_image_create(int w, int h, uint8_t** pixels, uint32_t* row_bytes)
{
    if (w < 1 || w > 4096 || h < 1 || h > 4096)
        return 0;
    // An early way out before any memory is taken; the fetch_add below decides who gets a slot
    // when several threads create images at once.
    if (npimg.load(std::memory_order_relaxed) >= k_plugin_max) {
        rt_log("nvn2: native_image_create: more than %d images", k_plugin_max);
        return 0;
    }
    // A width of 100 is 400 bytes, padded to a stride of 512; 100 such rows are 51200 bytes, which
    // take 65536 of the block.
    const uint32_t stride = (uint32_t)round_up(4ull * (uint64_t)w, 256);
    const uint64_t rows = (uint64_t)h * stride;
    const uint64_t bytes = round_up(rows, 0x10000);
    plat_mutex_lock(&pimg_lock);
    if (pimg_end - pimg_next < bytes) {
        // 2 MiB is a multiple of 64 KiB, so a new block always has room for the padded image. If
        // the allocation fails, the old bounds stay and the test below reports the shortage.
        uint64_t block = round_up(rows, 2ull << 20);
        uint64_t at = mem_runtime_alloc(block, "plugin native images");
        if (at) {
            pimg_next = at;
            pimg_end = at + block;
        }
    }
    if (pimg_end - pimg_next < bytes) {
        plat_mutex_unlock(&pimg_lock);
        rt_log("nvn2: native_image_create: no memory for %dx%d", w, h);
        return 0;
    }
    uint8_t* mem = (uint8_t*)(uintptr_t)pimg_next;
    pimg_next += bytes;
    plat_mutex_unlock(&pimg_lock);
    int32_t i = npimg.fetch_add(1);
    if (i >= k_plugin_max) {
        rt_log("nvn2: native_image_create: more than %d images", k_plugin_max);
        return 0;
    }
    pimage_t& e = pimg[i];
    e.w = w, e.h = h, e.stride = stride, e.size = bytes, e.mem = mem;
    memset(mem, 0, bytes);
    // Must come last: from here on other threads may use the slot.
    e.ready.store(1, std::memory_order_release);
    if (pixels)
        *pixels = mem;
    if (row_bytes)
        *row_bytes = stride;
    rt_log("nvn2: native image %d: %dx%d, %u bytes a row (plugin)", i, w, h, stride);
    // The top bit keeps the handle of slot 0 different from 0, the failure value.
    return (uint32_t)i | k_plugin_bit;
}

int nvn2_native_image_touch(uint32_t handle)
{
    pimage_t* e = plugin_ready(handle);
    if (!e)
        return 0;
    // Covers the rows only, without the padding to 64 KiB.
    uint64_t at = (uint64_t)(uintptr_t)e->mem, n = (uint64_t)e->stride * (uint64_t)e->h;
    GfxBackend* be = gfx_backend();
    if (be->host_rewrote)
        be->host_rewrote(at, n);
    else
        nvn_guest_written(at, n);
    return 1;
}

// ---- diagnostics ---------------------------------------------------------------------------------
void nvn2_note_generated(Cpu* c, int n, const NVNshaderData* sd)
{
    if (!dump_on() || n < 1 || n > 6 || !sd)
        return;
    int i = generated_stage(n, sd);
    // The counter moves only when a generated stage was found, so ordinary programs do not use up
    // the 16 notes.
    if (i < 0 || gen_notes.fetch_add(1, std::memory_order_relaxed) >= 16)
        return;
    rt_log("nvn2: generated program, stage %d of %d, code %#llx control %p", i, n, (unsigned long long)sd[i].data,
           sd[i].control);
    if (c)
        kern_backtrace(c);
    gen_watch_start(sd[i].data);
}

void nvn2_note_label(const prog_t* p, const char* label)
{
    if (!dump_on() || !p || p->nstage < 1 || p->nstage > 6 || !label)
        return;
    int i = generated_stage((int)p->nstage, p->sd);
    if (i < 0 || label_notes.fetch_add(1, std::memory_order_relaxed) >= 64)
        return;
    rt_log("nvn2: generated program \"%.120s\", stage %d of %u, code %#llx", label, i, p->nstage,
           (unsigned long long)p->sd[i].data);
}

int nvn2_write_watch_parse(const char* s, uint64_t* lo, uint64_t* hi)
{
    // Both numbers are hexadecimal, the second a length: "1000:20" gives 0x1000-0x1020. A range
    // that wraps is refused, and the outputs are written only on success.
    unsigned long long a = 0, n = 0;
    if (!s || sscanf(s, "%llx:%llx", &a, &n) != 2 || n == 0 || a + n < a)
        return 0;
    *lo = a, *hi = a + n;
    return 1;
}

void nvn2_write_watch_arm(void)
{
    if (ww_state < 0) {
        uint64_t lo = 0, hi = 0;
        ww_state = nvn2_write_watch_parse(cfg_get("QELT_WRITE_WATCH"), &lo, &hi);
        if (ww_state) {
            // The bounds are set before the hook goes in, since the handler reads them. It also
            // takes over from gen_fault if that was installed earlier.
            ww_lo = lo, ww_hi = hi;
            plat_mem_watch_hook(ww_fault);
            rt_log("nvn2: write watch over %#llx-%#llx", (unsigned long long)lo, (unsigned long long)hi);
        }
    }
    // Freezes again the pages that faults have reopened since the last call, so each page can
    // report a write once between two armings.
    if (ww_state == 1)
        protect_rw_runs(ww_lo & ~(k_page - 1), round_up(ww_hi, k_page));
}
