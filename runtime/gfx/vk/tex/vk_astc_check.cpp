// The ASTC direct-store check: once per driver, on its own thread ("astc
// store check"), the GPU decoder stores a small test image straight into
// images of three shapes and through the copy path, and direct store is
// allowed only for the shapes whose bytes came out the same. Drivers differ in
// how they honour uint views of single levels of block-compressed arrays.
// The verdicts are kept in the profile folder under the GPU key, and a later
// run on the same driver takes them from there without checking.
//
// A process that presents defers the comparisons until it has shown its first
// kGatePresents frames: on a driver that compiles on its one queue (lavapipe)
// the check's first dispatches compile for seconds and nothing else runs
// meanwhile, so a check started with the device held the first frame back by
// seconds, and one started at the first frame froze the first seconds on
// screen. A run that ends before that runs the check in its exit work. Until
// the gate opens every texture goes through copies, verdicts kept or not.
//
// Locking: vlock guards the verdicts, vfinished and the start gate (vdefer,
// vgo, voff); vstarted and vpresents are atomic. A comparison records inside the
// shared upload batch and so waits for the game's uploads like any other
// upload. The verdict lock is a leaf: nothing is taken while it is held.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_astc_check_int.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "platform/platform.h"

namespace vkac {

int store_slot(uint32_t levels, uint32_t layers, int bc)
{
    if (!bc)
        return kSlotRgba8;
    return (layers < 2 || levels < 2) ? kSlotBcOther : kSlotBcArrayMips;
}

int store_shape_passed(const int verdict[kSlots], uint32_t levels, uint32_t layers, int bc)
{
    return verdict[store_slot(levels, layers, bc)] == 1;
}

uint32_t store_full_chain(uint32_t w0, uint32_t h0)
{
    uint32_t m = w0 > h0 ? w0 : h0;
    uint32_t n = 0;
    while (m) {
        n++;
        m >>= 1;
    }
    return n;
}

static void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

void store_void_block(uint32_t level, uint32_t layer, uint8_t out[16])
{
    uint64_t r = (0x0808u + 0x1010u * layer) & 0xFFFFu;
    uint64_t g = (0x0808u + 0x1010u * level) & 0xFFFFu;
    put64(out, 0xFFFFFFFFFFFFFDFCull);
    put64(out + 8, r | g << 16 | 0x4040ull << 32 | 0xFFFFull << 48);
}

int store_layout(uint32_t kind, uint32_t w0, uint32_t h0, uint32_t levels, uint32_t layers, StoreLayout* L)
{
    static const uint32_t unit[3] = {4, 16, 8};
    memset(L, 0, sizeof *L);
    if (kind > 2 || levels == 0 || levels > 16 || layers == 0)
        return 0;
    L->kind = kind;
    L->unit = unit[kind];
    L->levels = levels;
    L->layers = layers;
    uint64_t at = 0;
    for (uint32_t l = 0; l < levels; l++) {
        uint32_t w = w0 >> l ? w0 >> l : 1, h = h0 >> l ? h0 >> l : 1;
        L->w[l] = w;
        L->h[l] = h;
        L->ux[l] = kind ? (w + 3) / 4 : w;
        L->uy[l] = kind ? (h + 3) / 4 : h;
        L->off[l] = at;
        L->layer_bytes[l] = (uint64_t)L->ux[l] * L->uy[l] * L->unit;
        at += L->layer_bytes[l] * layers;
    }
    L->total = at;
    return 1;
}

void store_unit_holds(const uint8_t* unit, const uint8_t* copy, const StoreLayout* L, char* buf, size_t n)
{
    for (uint32_t l = 0; l < L->levels; l++)
        for (uint32_t z = 0; z < L->layers; z++) {
            const uint8_t* p = copy + L->off[l] + L->layer_bytes[l] * z;
            uint64_t units = (uint64_t)L->ux[l] * L->uy[l];
            for (uint64_t u = 0; u < units; u++)
                if (memcmp(p + u * L->unit, unit, L->unit) == 0) {
                    snprintf(buf, n, "the copy's level %u layer %u", l, z);
                    return;
                }
        }
    uint32_t i = 0;
    while (i < L->unit && unit[i] == 0xEE)
        i++;
    snprintf(buf, n, "%s", i == L->unit ? "the 0xEE fill: not written" : "no block of the copy's");
}

const char kVerdictFile[] = "astc-store-verdicts.txt";

size_t store_verdict_text(const char* key, const int v[kSlots], char* out, size_t cap)
{
    if (!key || !*key || cap == 0)
        return 0;
    int n = snprintf(out, cap, "%s\n%d %d %d\n", key, v[0] == 1, v[1] == 1, v[2] == 1);
    if (n < 0 || (size_t)n >= cap) {
        out[0] = 0;
        return 0;
    }
    return (size_t)n;
}

int store_verdict_parse(const char* text, size_t n, const char* key, int v[kSlots])
{
    size_t kl = key ? strlen(key) : 0;
    // The key line, then "d d d\n": six bytes.
    if (!text || kl == 0 || n != kl + 1 + 6 || memcmp(text, key, kl) != 0 || text[kl] != '\n')
        return 0;
    const char* p = text + kl + 1;
    int got[kSlots];
    for (int s = 0; s < kSlots; s++) {
        if (p[2 * s] != '0' && p[2 * s] != '1')
            return 0;
        if (p[2 * s + 1] != (s + 1 < kSlots ? ' ' : '\n'))
            return 0;
        got[s] = p[2 * s] - '0';
    }
    memcpy(v, got, sizeof got);
    return 1;
}

int store_verdict_load(const char* path, const char* key, int v[kSlots])
{
    uint64_t n = 0;
    uint8_t* t = plat_file_read(path, &n);
    if (!t)
        return 0;
    int ok = store_verdict_parse((const char*)t, (size_t)n, key, v);
    free(t);
    return ok;
}

int store_verdict_save(const char* path, const char* key, const int v[kSlots])
{
    char text[160];
    size_t n = store_verdict_text(key, v, text, sizeof text);
    return n && plat_file_write_atomic(path, text, n);
}

}  // namespace vkac

using namespace vkac;

namespace {

const char* const kSlotName[kSlots] = {"BC arrays with mipmaps", "other BC images", "RGBA8 images"};
const char* const kKindName[3] = {"RGBA8", "BC7", "BC1"};

PlatMutex vlock;
PlatCond vdone;
int verdict[kSlots] = {-1, -1, -1};
int vfinished;
std::atomic<int> vstarted{0};
// The start gate: with vdefer the comparisons wait for vgo (kGatePresents
// frames shown, someone waiting for the verdicts, or the exit work).
constexpr uint32_t kGatePresents = 120;
PlatCond vgo_cv;
int vdefer, vgo, voff;   // voff: the run ended before its first frame
std::atomic<uint32_t> vpresents{0};
// Verdicts read from the file, published when the gate opens: the first
// frame's textures go through copies whether the verdicts are known or not.
int vkept[kSlots], vkept_on;
// The GPU key and verdict file of this process's check, set before its thread.
char vkey[64];
char vdir[3072], vpath[3072];
// The test seam QELT_ASTC_STORE_HOLD: the check thread's first comparison
// keeps the upload batch open until the gate opens.
thread_local int t_hold;

struct CheckRow {
    uint32_t bw, w, h, layers, levels, kind, slot;
};
const CheckRow checks[5] = {
    {8, 64, 64, 3, 0, 1, kSlotBcArrayMips}, {8, 64, 64, 3, 0, 2, kSlotBcArrayMips},
    {8, 64, 64, 1, 0, 1, kSlotBcOther},     {8, 64, 64, 3, 1, 1, kSlotBcOther},
    {8, 64, 64, 3, 0, 0, kSlotRgba8},
};

void full_barrier(VkCommandBuffer cb)
{
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                          VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

// One copy per level between an image and a buffer laid out as L.
void level_copies(const StoreLayout* L, VkBufferImageCopy* out)
{
    for (uint32_t l = 0; l < L->levels; l++) {
        VkBufferImageCopy& c = out[l];
        memset(&c, 0, sizeof c);
        c.bufferOffset = L->off[l];
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l, 0, L->layers};
        c.imageExtent = {L->w[l], L->h[l], 1};
    }
}

void why(VkAstcStoreResult* r, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void why(VkAstcStoreResult* r, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(r->why, sizeof r->why, fmt, ap);
    va_end(ap);
}

// The verdicts of the three slots in order, joined by "; ": the slot's name
// and "as the copy: stored", or its reason, or "differ from the copy: copied".
void summary(const int v[kSlots], const char (*reason)[160], char* line, size_t cap)
{
    size_t at = 0;
    line[0] = 0;
    for (int s = 0; s < kSlots; s++) {
        const char* what = v[s]                   ? "as the copy: stored"
                           : reason && reason[s][0] ? reason[s]
                                                    : "differ from the copy: copied";
        at += (size_t)snprintf(line + at, cap - at, "%s%s %s", s ? "; " : "", kSlotName[s], what);
        if (at >= cap)
            at = cap - 1;
    }
}

void publish_locked(const int v[kSlots])
{
    for (int s = 0; s < kSlots; s++)
        verdict[s] = v[s];
    vfinished = 1;
    plat_cond_broadcast(&vdone);
}

void publish(const int v[kSlots])
{
    plat_mutex_lock(&vlock);
    publish_locked(v);
    plat_mutex_unlock(&vlock);
}

void gate_open_locked(void)
{
    if (vgo)
        return;
    vgo = 1;
    plat_cond_broadcast(&vgo_cv);
    if (vkept_on)
        publish_locked(vkept);
}

void gate_open(void)
{
    plat_mutex_lock(&vlock);
    gate_open_locked();
    plat_mutex_unlock(&vlock);
}

void gate_wait(void)
{
    plat_mutex_lock(&vlock);
    while (!vgo)
        plat_cond_wait(&vgo_cv, &vlock);
    plat_mutex_unlock(&vlock);
}

void check_thread(void*)
{
    plat_mutex_lock(&vlock);
    int defer = vdefer;
    plat_mutex_unlock(&vlock);
    if (defer)
        gate_wait();
    plat_mutex_lock(&vlock);
    int off = voff;
    plat_mutex_unlock(&vlock);
    if (off) {
        const int unknown[kSlots] = {-1, -1, -1};
        publish(unknown);
        return;
    }
    t_hold = vk_tex_knobs().astc_store_hold;
    uint64_t t0 = plat_now_ns();
    int v[kSlots] = {1, 1, 1};
    uint32_t subs[kSlots] = {0, 0, 0}, bad[kSlots] = {0, 0, 0};
    char reason[kSlots][160] = {};
    int bc = vk_astc_bc7() ? 1 : 0;
    for (const CheckRow& c : checks) {
        if (!v[c.slot])
            continue;
        if (c.kind && !bc) {
            v[c.slot] = 0;
            snprintf(reason[c.slot], sizeof reason[c.slot], "no BC re-encoding");
            continue;
        }
        VkAstcStoreResult r;
        if (!vk_astc_store_compare(c.bw, c.w, c.h, c.layers, c.levels, (int)c.kind, &r, nullptr, nullptr)) {
            v[c.slot] = 0;
            snprintf(reason[c.slot], sizeof reason[c.slot], "not checked: %s", r.why);
            continue;
        }
        subs[c.slot] += r.subs;
        bad[c.slot] += r.bad;
        if (r.bad)
            v[c.slot] = 0;
    }
    char line[640];
    summary(v, reason, line, sizeof line);
    rt_log("vk: ASTC direct store checked on this driver in %.1f ms: %s", (double)(plat_now_ns() - t0) / 1e6,
           line);
    for (int s = 0; s < kSlots; s++)
        if (!v[s] && bad[s])
            rt_log("vk: ASTC direct store: %s, %u of %u layers and levels differ from the copy", kSlotName[s],
                   bad[s], subs[s]);
    // Only what the comparisons found is the driver's: a slot decided by a
    // setting (no BC re-encoding) or by a comparison that could not be made
    // leaves the file alone, and the next run checks again. Kept before the
    // verdicts are published: the exit work ends the process once they are.
    int all_compared = vpath[0] && vkey[0];
    for (int s = 0; s < kSlots; s++)
        all_compared = all_compared && !reason[s][0];
    if (all_compared) {
        plat_file_mkdir_p(vdir);
        if (store_verdict_save(vpath, vkey, v))
            rt_log("vk: ASTC direct store: the verdicts of this driver kept in %s", vpath);
        else
            rt_log("vk: ASTC direct store: cannot write %s", vpath);
    }
    publish(v);
}

// Exit work: the check ends before the process does (bounded, should the GPU
// hang), so that its verdicts are logged and kept: one still at the gate runs
// now, unless the run never showed a frame (it failed early; nothing is kept).
void check_exit(void)
{
    uint64_t end = plat_now_ns() + 30000000000ull;
    plat_mutex_lock(&vlock);
    if (!vgo && vdefer && vpresents.load() == 0)
        voff = 1;
    gate_open_locked();
    for (uint64_t now; !vfinished && (now = plat_now_ns()) < end;)
        plat_cond_wait_ns(&vdone, &vlock, end - now);
    plat_mutex_unlock(&vlock);
}

// The verdict file of this run: in the profile folder (the one before player
// selection), or none without one.
void verdict_path(void)
{
    const RtConfig* cfg = rt_config();
    const char* dir = cfg ? (cfg->profile_base && *cfg->profile_base ? cfg->profile_base : cfg->profile) : nullptr;
    vdir[0] = vpath[0] = 0;
    if (!dir || !*dir || (size_t)snprintf(vpath, sizeof vpath, "%s/%s", dir, kVerdictFile) >= sizeof vpath) {
        vpath[0] = 0;
        return;
    }
    snprintf(vdir, sizeof vdir, "%s", dir);
}

}  // namespace

void vk_astc_store_check_start(void)
{
    if (vstarted.exchange(1))
        return;
    VkCtx* c = vk_ctx();
    if (c)
        vk_gpu_key_of(&c->props, vkey, sizeof vkey);
    verdict_path();
    int kept[kSlots];
    if (vkey[0] && vpath[0]) {
        if (store_verdict_load(vpath, vkey, kept)) {
            char line[640];
            summary(kept, nullptr, line, sizeof line);
            rt_log("vk: ASTC direct store: verdicts of this driver from %s, not checked again: %s", vpath, line);
            plat_mutex_lock(&vlock);
            if (vdefer && !vgo) {
                memcpy(vkept, kept, sizeof vkept);
                vkept_on = 1;
            } else {
                publish_locked(kept);
            }
            plat_mutex_unlock(&vlock);
            return;
        }
        if (plat_file_exists(vpath))
            rt_log("vk: ASTC direct store: %s is of another GPU or driver, or damaged: checked again", vpath);
    }
    PlatThread* t = plat_thread_new(check_thread, nullptr, "astc store check");
    if (t) {
        plat_thread_detach(t);
        plat_exit_add(PLAT_EXIT_PIPELINES, check_exit);
        return;
    }
    rt_log("vk: ASTC direct store: the check could not start: copied");
    plat_mutex_lock(&vlock);
    vfinished = 1;
    plat_cond_broadcast(&vdone);
    plat_mutex_unlock(&vlock);
}

void vk_astc_store_check_defer(void)
{
    plat_mutex_lock(&vlock);
    vdefer = 1;
    plat_mutex_unlock(&vlock);
}

void vk_astc_store_check_presented(void)
{
    if (vpresents.load(std::memory_order_relaxed) >= kGatePresents)
        return;
    if (vpresents.fetch_add(1, std::memory_order_relaxed) + 1 == kGatePresents)
        gate_open();
}

void vk_astc_store_check_wait(void)
{
    if (!vstarted.load())
        return;
    gate_open();
    plat_mutex_lock(&vlock);
    while (!vfinished)
        plat_cond_wait(&vdone, &vlock);
    plat_mutex_unlock(&vlock);
}

int vk_astc_store_shape_ok(uint32_t levels, uint32_t layers, int bc)
{
    plat_mutex_lock(&vlock);
    int ok = store_shape_passed(verdict, levels, layers, bc);
    plat_mutex_unlock(&vlock);
    return ok;
}

int vk_astc_store_compare(uint32_t bw, uint32_t w0, uint32_t h0, uint32_t layers, uint32_t levels, int kind,
                          VkAstcStoreResult* r, void (*say)(void* ctx, const char* line), void* ctx)
{
    memset(r, 0, sizeof *r);
    if (kind < 0 || kind > 2) {
        why(r, "unknown kind %d", kind);
        return 0;
    }
    const char* kn = kKindName[kind];
    uint32_t full = store_full_chain(w0, h0);
    if (levels == 0)
        levels = full;
    VkCtx* c = vk_ctx();
    // A chain longer than the image's own is refused here: the image could
    // not be made with it.
    if (levels > 16 || layers > 16 || levels > full || layers == 0 || !c) {
        why(r, "too many levels or layers");
        return 0;
    }
    r->levels = levels;
    StoreLayout L;
    store_layout((uint32_t)kind, w0, h0, levels, layers, &L);

    // ASTC blocks level after level, layer after layer; one region a level.
    VkAstcRegion rg[16];
    uint64_t blocks = 0;
    for (uint32_t l = 0; l < levels; l++) {
        VkAstcRegion& g = rg[l];
        memset(&g, 0, sizeof g);
        g.src = blocks * 16;
        g.w = L.w[l];
        g.h = L.h[l];
        g.slices = layers;
        g.level = l;
        g.layers = layers;
        blocks += (uint64_t)((L.w[l] + bw - 1) / bw) * ((L.h[l] + bw - 1) / bw) * layers;
    }
    uint8_t* astc = (uint8_t*)malloc(blocks * 16);
    uint8_t* got[2] = {nullptr, nullptr};
    if (!astc) {
        why(r, "no memory");
        return 0;
    }
    uint64_t at = 0;
    for (uint32_t l = 0; l < levels; l++) {
        uint64_t per = (uint64_t)((L.w[l] + bw - 1) / bw) * ((L.h[l] + bw - 1) / bw);
        for (uint32_t z = 0; z < layers; z++)
            for (uint64_t i = 0; i < per; i++, at++)
                store_void_block(l, z, astc + at * 16);
    }

    static const VkFormat fmt[3] = {VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_BC7_SRGB_BLOCK, VK_FORMAT_BC1_RGB_UNORM_BLOCK};
    VkImage img[2] = {};
    VmaAllocation ia[2] = {};
    for (int i = 0; i < 2; i++) {
        VkImageCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ci.imageType = VK_IMAGE_TYPE_2D;
        ci.format = fmt[kind];
        ci.extent = {w0, h0, 1};
        ci.mipLevels = levels;
        ci.arrayLayers = layers;
        ci.samples = VK_SAMPLE_COUNT_1_BIT;
        ci.tiling = VK_IMAGE_TILING_OPTIMAL;
        ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        if (i) {
            ci.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
            ci.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
            if (kind)
                ci.flags |= VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT;
        }
        ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        VmaAllocationCreateInfo ac{};
        ac.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        if (vmaCreateImage(c->vma, &ci, &ac, &img[i], &ia[i], nullptr) != VK_SUCCESS) {
            img[i] = VK_NULL_HANDLE;
            why(r, "%s %ux%ux%u: image %d not made", kn, w0, h0, layers, i);
            break;
        }
    }
    if (!img[0] || !img[1]) {
        for (int i = 0; i < 2; i++)
            if (img[i])
                vmaDestroyImage(c->vma, img[i], ia[i]);
        free(astc);
        return 0;
    }

    VkBuffer back[2];
    VmaAllocation back_a[2];
    void* back_map[2];
    for (int i = 0; i < 2; i++)
        back_map[i] = vk_staging(L.total, &back[i], &back_a[i]);

    VkBufferImageCopy cp[16];
    level_copies(&L, cp);
    VkCommandBuffer cb = vk_upload_begin();
    if (t_hold) {
        t_hold = 0;
        gate_wait();
    }
    VkBuffer src, fill;
    void* src_map = vk_staging(blocks * 16, &src, nullptr);
    memcpy(src_map, astc, blocks * 16);
    void* fill_map = vk_staging(L.total, &fill, nullptr);
    memset(fill_map, 0xEE, L.total);
    for (int i = 0; i < 2; i++) {
        vk_cmd_image_to_general(cb, img[i], levels, layers);
        rc_vkCmdCopyBufferToImage(cb, fill, img[i], VK_IMAGE_LAYOUT_GENERAL, levels, cp);
    }
    full_barrier(cb);
    int srgb = kind != 2;
    int ok[2];
    ok[0] = vk_astc_record(cb, src, blocks * 16, rg, levels, (int)bw, (int)bw, srgb, img[0],
                           VK_IMAGE_ASPECT_COLOR_BIT, kind, VK_NULL_HANDLE);
    if (!ok[0])
        why(r, "%s %ux%ux%u: not recorded (%d)", kn, w0, h0, layers, 0);
    full_barrier(cb);
    vk_astc_store_next(w0, h0);
    ok[1] = vk_astc_record(cb, src, blocks * 16, rg, levels, (int)bw, (int)bw, srgb, img[1],
                           VK_IMAGE_ASPECT_COLOR_BIT, kind, VK_NULL_HANDLE);
    if (!ok[1] && ok[0])
        why(r, "%s %ux%ux%u: not recorded (%d)", kn, w0, h0, layers, 1);
    full_barrier(cb);
    for (int i = 0; i < 2; i++)
        rc_vkCmdCopyImageToBuffer(cb, img[i], VK_IMAGE_LAYOUT_GENERAL, back[i], levels, cp);
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    // Deferred inside the batch, the images die with it: the flush below
    // collects them.
    for (int i = 0; i < 2; i++)
        vk_defer_image(img[i], ia[i]);
    vk_upload_end();
    vk_upload_flush(1);
    free(astc);

    int compared = ok[0] && ok[1];
    if (compared) {
        for (int i = 0; i < 2; i++) {
            vmaInvalidateAllocation(c->vma, back_a[i], 0, VK_WHOLE_SIZE);
            got[i] = (uint8_t*)back_map[i];
        }
        const char* unit_word = kind ? "blocks" : "texels";
        for (uint32_t l = 0; l < levels; l++)
            for (uint32_t z = 0; z < layers; z++) {
                const uint8_t* a = got[0] + L.off[l] + L.layer_bytes[l] * z;
                const uint8_t* b = got[1] + L.off[l] + L.layer_bytes[l] * z;
                uint64_t units = (uint64_t)L.ux[l] * L.uy[l], differ = 0, first = 0;
                for (uint64_t u = 0; u < units; u++)
                    if (memcmp(a + u * L.unit, b + u * L.unit, L.unit) != 0 && !differ++)
                        first = u;
                r->subs++;
                if (!differ)
                    continue;
                r->bad++;
                if (say) {
                    char holds[64], line[320];
                    store_unit_holds(b + first * L.unit, got[0], &L, holds, sizeof holds);
                    snprintf(line, sizeof line,
                             "store %s %ux%ux%u level %u (%ux%u) layer %u: %u of %u %s differ, the first (%u,%u) "
                             "holds %s",
                             kn, w0, h0, layers, l, L.w[l], L.h[l], z, (unsigned)differ, (unsigned)units, unit_word,
                             (unsigned)(first % L.ux[l]), (unsigned)(first / L.ux[l]), holds);
                    say(ctx, line);
                }
            }
    }
    for (int i = 0; i < 2; i++)
        vmaDestroyBuffer(c->vma, back[i], back_a[i]);
    vk_mem_collect();
    return compared;
}
