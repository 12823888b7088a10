// FSR 4 and FSR 3.1 through AMD's FidelityFX upscaler library: opening the
// library once, picking its newest 4.x and 3.1 versions, deciding whether FSR 4
// can run on this device, the upscaling context caches (three for FSR 4, six
// keyed by split-screen view for FSR 3.1), the 1x1 exposure image and the
// upscale dispatch. Frame generation through FidelityFX is not available.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_sync.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_ffx.h"
#include "gfx/vk/exec/vk_tmp_ffx_api.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "platform/platform.h"
#include "vk_mem_alloc.h"

// Turns a request for one upscale into a command recorded through the FidelityFX library.
// vk_tmp_ffx_run calls the upscale of the engine it is given, which first asks for that engine's
// verdict; the first verdict taken with a device holds for the run. The upscale then finds or
// creates a context in its own cache and records the dispatch into the caller's command buffer.
// The two variables here are extra inputs, to be set before the call. Locks guard the library, the
// picks and the verdicts but not the caches, so upscales must come one at a time.
unsigned vk_tmp_ffx_view = 0;
float vk_tmp_mv_scale[2] = {1.0f, 1.0f};

namespace {

// The version chosen for an engine: [0] FSR 3.1, [1] FSR 4.
struct Pick {
    int asked;   // the library was asked (under pick_lock)
    // Stays 0 when the library lists nothing suitable; asked is set all the same, so that answer
    // is final too.
    int found;
    uint64_t id;
    char name[64];
};

// The library and its five entry points. Opened once per run, never closed
// (but by the tests' reset).
struct FfxApi {
    void* lib;
    PFN_ffxCreateContext create;
    PFN_ffxDestroyContext destroy;
    PFN_ffxConfigure configure;
    PFN_ffxQuery query;
    PFN_ffxDispatch dispatch;
    int tried, ok;
    int legacy;          // 0: the API of records, not the older SDK calls
    int both_backends;   // 1: both forms of the device context are chained
    uint32_t read_state, write_state;
    char path[1024];
    Pick pick[2];
};

struct Ctx {
    FfxContext ctx;
    uint32_t mw, mh, ow, oh;   // FSR 4: maximum render size; FSR 3.1: the render size
    unsigned view;
    int hdr;
    uint64_t version, used;
};

struct Cache {
    Ctx e[6];
    int n;        // slots in use by this engine's rule (3 or 6)
    int cur;      // -1 none
    // Counts failed creations and failed dispatches together: it limits the log and, for FSR 3.1,
    // stops new contexts after four.
    int failed;
    // Raised once per upscale before it is stored in a slot, so a live slot carries at least 1.
    uint64_t tick;
};

struct Exposure {
    VkImage img;
    VmaAllocation mem;
    int cleared;
};

PlatMutex g_lib_lock, g_pick_lock, g_fsr4_lock, g_fsr3_lock;
// The constructor runs during static initialisation, so code run from main on finds the four locks
// ready.
struct Locks {
    Locks()
    {
        plat_mutex_init(&g_lib_lock);
        plat_mutex_init(&g_pick_lock);
        plat_mutex_init(&g_fsr4_lock);
        plat_mutex_init(&g_fsr3_lock);
    }
} g_locks;

FfxApi g_api{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 1, FFX_STATE_COMPUTE_READ,
             FFX_STATE_UNORDERED_ACCESS, {0}, {}};

// What the device was made with (FSR 4 in mind).
struct Caps {
    int noted, descriptor_buffer, linear;
} g_caps;

// The FSR 4 and FSR 3.1 verdicts.
std::atomic<int> g_fsr4_known{0}, g_fsr4_ok{0};
const char* g_fsr4_no = nullptr;
std::atomic<int> g_fsr3_known{0}, g_fsr3_ok{0};
std::atomic<int> g_fg_asked{0};

Cache g_c4{{}, 3, -1, 0, 0};
Cache g_c3{{}, 6, -1, 0, 0};
Exposure g_exp{};
int g_hdr_said = 0;
// -1 means that the knob has not been read yet.
int g_view_flag = -1;
std::atomic<int> g_msgs4{0}, g_msgs3{0};

void message(const char* tag, std::atomic<int>& count, uint32_t type, const wchar_t* w)
{
    // fetch_add returns the old count, so the first 40 messages are written and the 41st is the
    // first one dropped. Each engine has its own counter.
    if (count.fetch_add(1, std::memory_order_relaxed) >= 40)
        return;
    char text[512];
    vk_tmp_ffx_ascii(w, text, sizeof text);
    rt_log("%s: %s %s", tag, type == FFX_MESSAGE_ERROR ? "error:" : "warning:", text);
}
// The callback carries only a type and a text, so each engine has a wrapper that supplies its tag
// and counter.
void message4(uint32_t type, const wchar_t* w)
{
    message("ffx", g_msgs4, type, w);
}
void message3(uint32_t type, const wchar_t* w)
{
    message("fsr3", g_msgs3, type, w);
}

// Finds, opens and resolves the library once; 1 when it is usable.
int lib_open(void)
{
    plat_mutex_lock(&g_lib_lock);
    if (!g_api.tried) {
        // Set before the search, so a missing or broken library is neither searched for nor logged
        // again; later calls just return the stored ok.
        g_api.tried = 1;
        char hex[65], why[512];
        if (vk_tmp_fsr4_library_path(g_api.path, sizeof g_api.path)) {
            g_api.lib = vk_tmp_lib_load(g_api.path, hex, why, sizeof why);
            if (!g_api.lib) {
                rt_log("ffx[fsr4]: %s could not be loaded (%s)", g_api.path, why);
            } else {
                g_api.create = (PFN_ffxCreateContext)dlsym(g_api.lib, "ffxCreateContext");
                g_api.destroy = (PFN_ffxDestroyContext)dlsym(g_api.lib, "ffxDestroyContext");
                g_api.configure = (PFN_ffxConfigure)dlsym(g_api.lib, "ffxConfigure");
                g_api.query = (PFN_ffxQuery)dlsym(g_api.lib, "ffxQuery");
                g_api.dispatch = (PFN_ffxDispatch)dlsym(g_api.lib, "ffxDispatch");
                // One missing symbol makes the whole library unusable, so code behind a successful
                // load may call the pointers without testing them.
                g_api.ok = g_api.create && g_api.destroy && g_api.configure && g_api.query && g_api.dispatch;
                if (g_api.ok) {
                    rt_log("ffx[fsr4]: %s loaded (SHA-256 %s)", g_api.path, hex);
                } else {
                    rt_log("ffx[fsr4]: %s lacks one or more of the five API entry points", g_api.path);
                }
            }
        }
    }
    int ok = g_api.ok;
    plat_mutex_unlock(&g_lib_lock);
    return ok;
}

// Asks the library once for its upscaler versions and picks the one for
// engine which (0: the highest 3.1.x, 1: the highest 4.x). Needs the device.
const Pick* pick(int which, const char* tag)
{
    // Must run after lib_open has returned 1, since g_api.query is called untested. The result
    // points into g_api and no longer changes once asked is set, so it can be read after the
    // unlock.
    plat_mutex_lock(&g_pick_lock);
    Pick& p = g_api.pick[which];
    if (!p.asked) {
        p.asked = 1;
        VkCtx* c = vk_ctx();
        uint64_t count = 0;
        FfxQueryVersions q{};
        q.h.type = FFX_T_QUERY_VERSIONS;
        q.create_type = FFX_T_CREATE_UPSCALE;
        q.device = c ? c->device : VK_NULL_HANDLE;
        q.count = &count;
        uint64_t ids[32] = {};
        const char* names[32] = {};
        // This call passes no arrays and only fetches the count; the second one fills ids and
        // names. The cap matches the arrays: of 40 versions at most 32 are asked for.
        uint32_t r = g_api.query(nullptr, &q.h);
        if (r == FFX_OK && count) {
            if (count > 32)
                count = 32;
            q.ids = ids;
            q.names = names;
            r = g_api.query(nullptr, &q.h);
        }
        if (r != FFX_OK || !count) {
            rt_log("%s: the library lists no upscaler version", tag);
        } else {
            char list[512];
            size_t at = 0;
            list[0] = 0;
            // snprintf returns the length it wanted, not the length it wrote: with at on 500 of
            // 512, a piece of 20 characters moves it to 520, which ends the loop with a list that
            // is cut but still terminated.
            for (uint64_t i = 0; i < count && at < sizeof list; i++) {
                int n = snprintf(list + at, sizeof list - at, "%s%s", i ? ", " : "", names[i] ? names[i] : "?");
                at = n < 0 ? sizeof list : at + (size_t)n;
            }
            unsigned major = which ? 4 : 3;
            int i = vk_tmp_ffx_choose(names, (int)count, major, which ? -1 : 1);
            const char* want = which ? "4.x" : "3.1.x";
            if (i < 0) {
                rt_log("%s: the library offers %s: no %s", tag, list, want);
            } else {
                p.found = 1;
                p.id = ids[i];
                snprintf(p.name, sizeof p.name, "%s", names[i]);
                rt_log("%s: the library offers %s: %s is %s (id %llu)", tag, list, want, p.name,
                       (unsigned long long)p.id);
            }
        }
    }
    plat_mutex_unlock(&g_pick_lock);
    return p.found ? &p : nullptr;
}

// ---- Contexts --------------------------------------------------------------------

void destroy_now(void* arg)
{
    // The handle itself travels as arg. The local copy gives the library an address to work on,
    // since the slot it came from may hold another context by now.
    FfxContext ctx = arg;
    if (ctx && g_api.destroy)
        g_api.destroy(&ctx, nullptr);
}

// Destroys ctx once the temporal fence completes (at once without one: the
// device is then waited for).
void destroy_later(FfxContext ctx)
{
    if (!ctx)
        return;
    uint64_t fence = vk_tmp_state().use_fence.load(std::memory_order_relaxed);
    // Commands recorded earlier may still use the context, so the slot can be refilled at once
    // while the old context lives on until the fence completes.
    if (fence) {
        vk_completion_add(fence, destroy_now, ctx);
        return;
    }
    // Waiting for the device needs every queue to itself.
    VkCtx* c = vk_ctx();
    vk_queue_lock();
    if (c && c->device)
        vkDeviceWaitIdle(c->device);
    vk_queue_unlock();
    destroy_now(ctx);
}

// Creates an upscaling context with the chain the library expects: upscale
// description, both device contexts, the version override. 0 on success.
uint32_t create_ctx(FfxContext* out, uint32_t flags, uint32_t mw, uint32_t mh, uint32_t ow, uint32_t oh,
                    FfxMessageFn msg, const Pick* version)
{
    VkCtx* c = vk_ctx();
    FfxCreateUpscale up{};
    FfxCreateBackendVk be{}, old{};
    FfxOverrideVersion ov{};
    up.h.type = FFX_T_CREATE_UPSCALE;
    up.flags = flags;
    up.max_render = {mw, mh};
    up.max_upscale = {ow, oh};
    up.message = msg;
    be.h.type = FFX_T_BACKEND_VK;
    be.device = c->device;
    be.phys = c->phys;
    be.proc = vkGetDeviceProcAddr;
    // Copied while be.h.next is still null. After the link below, the copy would point at itself
    // and the chain would have no end when no version follows.
    old = be;
    old.h.type = FFX_T_BACKEND_VK_OLD;
    up.h.next = &be.h;
    if (g_api.both_backends)
        be.h.next = &old.h;
    // The override goes behind the last device context in use: up, be, old, ov with both forms, or
    // up, be, ov with one.
    FfxHeader* last = g_api.both_backends ? &old.h : &be.h;
    if (version) {
        ov.h.type = FFX_T_OVERRIDE_VERSION;
        ov.id = version->id;
        last->next = &ov.h;
    }
    *out = nullptr;
    return g_api.create(out, &up.h, nullptr);
}

FfxResource resource(const VkTmpRes* r, uint32_t usage, uint32_t state)
{
    // A null r gives a zeroed resource without an image, which is how a missing depth or motion
    // picture is passed on. The state is only declared and no barrier is recorded, so the caller
    // must have the image ready for that use.
    FfxResource x{};
    if (!r)
        return x;
    x.resource = (void*)r->image;
    x.desc = {FFX_RESOURCE_TEXTURE2D, vk_tmp_ffx_surface(r->format), r->w, r->h, 1, 1, 0, usage};
    x.state = state;
    return x;
}

// The dispatch description both engines share.
FfxDispatchUpscale dispatch_desc(VkCommandBuffer cb, const VkTmpRes* color, const VkTmpRes* depth, const VkTmpRes* mv,
                                 const VkTmpRes* out, float jx, float jy, int reset, float frame_ms, float znear,
                                 float zfar, float fov_y, float sharpness)
{
    // color and out are read below without a test, so callers must have ruled out null for them.
    FfxDispatchUpscale d{};
    d.h.type = FFX_T_DISPATCH_UPSCALE;
    d.cmd = (void*)cb;
    d.color = resource(color, FFX_USAGE_READ_ONLY, g_api.read_state);
    d.depth = resource(depth, FFX_USAGE_READ_ONLY, g_api.read_state);
    d.mv = resource(mv, FFX_USAGE_READ_ONLY, g_api.read_state);
    d.output = resource(out, FFX_USAGE_UAV, g_api.write_state);
    d.jitter = {jx, jy};
    d.mv_scale = {vk_tmp_mv_scale[0], vk_tmp_mv_scale[1]};
    d.render = {color->w, color->h};
    d.upscale = {out->w, out->h};
    // Sharpening is off at 0 or below, and strengths above 1 are cut: 1.5 is sent as 1.0, while
    // 0.3 stays as it is.
    d.sharpen = sharpness > 0;
    d.sharpness = sharpness > 1 ? 1.0f : sharpness;
    d.frame_ms = frame_ms;
    d.pre_exposure = 1.0f;
    d.reset = reset != 0;
    d.znear = znear;
    d.zfar = zfar;
    d.fov_y = fov_y;
    d.metres_per_unit = 1.0f;
    return d;
}

void image_barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
                   VkAccessFlags dst, VkPipelineStageFlags ss, VkPipelineStageFlags ds)
{
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    // No queue family transfer is asked for. The range below covers one mip level and one layer,
    // which is all the exposure image has.
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, ss, ds, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// The 1x1 exposure image, made on first use and cleared to 1.0 once in cb.
int exposure(VkCommandBuffer cb)
{
    VkCtx* c = vk_ctx();
    if (!g_exp.img) {
        VkImageCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = VK_FORMAT_R32_SFLOAT;
        ii.extent = {1, 1, 1};
        ii.mipLevels = ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        if (vmaCreateImage(c->vma, &ii, &ai, &g_exp.img, &g_exp.mem, nullptr) != VK_SUCCESS) {
            // Back to the empty state, so the next upscale tries the allocation again.
            g_exp = Exposure{};
            rt_log("ffx[fsr4]: the 1x1 exposure image could not be allocated");
            return 0;
        }
        g_exp.cleared = 0;
    }
    if (!g_exp.cleared) {
        // UNDEFINED as the old layout discards what the new memory held, which is fine right
        // before a clear. The second barrier keeps GENERAL and makes the written 1.0 visible to
        // compute shader reads.
        image_barrier(cb, g_exp.img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, 0,
                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkClearColorValue one{};
        one.float32[0] = 1.0f;
        VkImageSubresourceRange r{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cb, g_exp.img, VK_IMAGE_LAYOUT_GENERAL, &one, 1, &r);
        image_barrier(cb, g_exp.img, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                      VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        // Says that the clear is recorded, not that it has run: cb has to be submitted ahead of
        // later command buffers that read the image.
        g_exp.cleared = 1;
    }
    return 1;
}

// Makes slot i current; resets the history when asked or when it was not.
int make_current(Cache& cc, int i, int reset)
{
    // The stamp marks the slot as just used for victim to compare. The returned value has to go
    // into the dispatch as its reset.
    cc.e[i].used = cc.tick;
    int r = reset || cc.cur != i;
    cc.cur = i;
    return r;
}

// Destroys at once rather than behind a fence, so the GPU must be done with the contexts. tick and
// failed are left to the caller.
void cache_empty(Cache& cc)
{
    for (int i = 0; i < cc.n; i++) {
        if (cc.e[i].ctx && g_api.destroy)
            g_api.destroy(&cc.e[i].ctx, nullptr);
        cc.e[i] = Ctx{};
    }
    cc.cur = -1;
}

int victim(const Cache& cc)
{
    // Sized for the larger cache. An empty slot reports 0, which is below the stamp of a live one.
    uint64_t used[6];
    for (int i = 0; i < cc.n; i++)
        used[i] = cc.e[i].ctx ? cc.e[i].used : 0;
    return vk_tmp_ffx_victim(used, cc.n);
}

}  // namespace

// ---- Device ---------------------------------------------------------------------------

int vk_tmp_fsr4_wants_device_exts(void)
{
    // Checks only the chosen engine and whether a library path is found. Nothing is loaded here,
    // so a 1 does not promise that FSR 4 will run.
    char path[1024];
    return vk_tmp_engine() == VK_TMP_FSR4 && vk_tmp_fsr4_library_path(path, sizeof path);
}

void vk_tmp_fsr4_device_caps(int descriptor_buffer, int linear_derivatives)
{
    // Tells a device made without a word about FSR 4 from one that merely lacks the features: with
    // noted at 0, vk_tmp_fsr4_load answers "next start". The call has to come before the first
    // verdict, which is not taken again.
    g_caps.noted = 1;
    g_caps.descriptor_buffer = descriptor_buffer;
    g_caps.linear = linear_derivatives;
}

// ---- Decisions ----------------------------------------------------------------------------

int vk_tmp_fsr4_load(const char** why)
{
    // Fast path without the lock. The acquire pairs with the release store below, so the verdict
    // and its reason are complete once this reads 1.
    if (g_fsr4_known.load(std::memory_order_acquire)) {
        if (why)
            *why = g_fsr4_no;
        return g_fsr4_ok.load(std::memory_order_relaxed);
    }
    VkCtx* c = vk_ctx();
    // No verdict is stored here, so a caller that asks too early gets 0 now and a real answer once
    // the device exists.
    if (!c || !c->device) {
        if (why)
            *why = "no device yet";
        return 0;
    }
    plat_mutex_lock(&g_fsr4_lock);
    // Tested again under the lock, as another thread may have settled the verdict while this one
    // waited.
    if (!g_fsr4_known.load(std::memory_order_relaxed)) {
        const char* no = nullptr;
        const Pick* p = nullptr;
        // The order matters: pick needs the entry points that lib_open resolves, and the
        // derivatives test needs the picked name. The first failing test gives the reason; no
        // reason means usable, so *why is null on success.
        if (!lib_open()) {
            no = "no library";
        } else if (!g_caps.noted) {
            no = "next start";
            rt_log("ffx[fsr4]: QELT_TEMPORAL was not fsr4 when the device was made: FSR 4 from the next start");
        } else if (!(p = pick(1, "ffx[fsr4]"))) {
            no = "no FSR 4 for this GPU";
            rt_log("ffx[fsr4]: %s offers no FSR 4 for this GPU", g_api.path);
        } else if (vk_tmp_ffx_needs_derivatives(p->name) && !g_caps.linear) {
            no = "no compute derivatives";
            rt_log("ffx[fsr4]: %s needs linear compute derivatives, which this device was made without", p->name);
        }
        g_fsr4_no = no;
        g_fsr4_ok.store(!no, std::memory_order_relaxed);
        g_fsr4_known.store(1, std::memory_order_release);
    }
    plat_mutex_unlock(&g_fsr4_lock);
    if (why)
        *why = g_fsr4_no;
    return g_fsr4_ok.load(std::memory_order_relaxed);
}

int vk_tmp_ffx_load(void)
{
    if (g_fsr3_known.load(std::memory_order_acquire))
        return g_fsr3_ok.load(std::memory_order_relaxed);
    // Nothing is decided before the device: a library missing then (a
    // menu asking before the game's folder holds one) may be there once the
    // device exists, and the verdict holds for the run.
    VkCtx* c = vk_ctx();
    if (!c || !c->device)
        return 0;
    plat_mutex_lock(&g_fsr3_lock);
    if (!g_fsr3_known.load(std::memory_order_relaxed)) {
        int ok = 0;
        char path[1024];
        // A missing library and one that fails to load end in the same message here; lib_open has
        // already logged why a load failed.
        if (!vk_tmp_fsr4_library_path(path, sizeof path) || !lib_open()) {
            rt_log("fsr3: FSR 3.1 is not in this build (no FidelityFX SDK) and no FidelityFX library was found: the "
                   "game's own upscaling");
        } else if (const Pick* p = pick(0, "ffx[fsr3]")) {
            rt_log("fsr3: FSR 3.1 upscaling through the FidelityFX library %s, version %s", g_api.path, p->name);
            ok = 1;
        } else {
            rt_log("fsr3: %s offers no FSR 3.1: the game's own upscaling", g_api.path);
        }
        g_fsr3_ok.store(ok, std::memory_order_relaxed);
        g_fsr3_known.store(1, std::memory_order_release);
    }
    plat_mutex_unlock(&g_fsr3_lock);
    return g_fsr3_ok.load(std::memory_order_relaxed);
}

int vk_tmp_fsr4_usable(const char** why)
{
    return vk_tmp_fsr4_load(why);
}

int vk_tmp_fsr3_usable(void)
{
    return vk_tmp_ffx_load();
}

// ---- Upscales -------------------------------------------------------------------------------

int vk_tmp_fsr4_upscale(VkCommandBuffer cb, const VkTmpRes* color, const VkTmpRes* depth, const VkTmpRes* mv,
                        const VkTmpRes* out, float jx, float jy, int reset, float frame_ms, float znear, float zfar,
                        float fov_y, int hdr, float sharpness)
{
    if (!vk_tmp_fsr4_load(nullptr) || !color || !out)
        return 0;
    // Done ahead of the dispatch so that the clear, when one is due, comes first in cb.
    if (!exposure(cb))
        return 0;
    Cache& cc = g_c4;
    cc.tick++;
    const Pick& p = g_api.pick[1];
    uint64_t version = p.found ? p.id : 0;
    int hit = -1;
    for (int i = 0; i < cc.n; i++) {
        const Ctx& e = cc.e[i];
        // The output size must match exactly, but the render size only has to fit. A context made
        // for 1600x900 to 3840x2160 also serves a 1280x720 input, while 1920x1080 to the same
        // output needs another one.
        if (e.ctx && e.ow == out->w && e.oh == out->h && e.mw >= color->w && e.mh >= color->h && e.hdr == !!hdr &&
            e.version == version) {
            hit = i;
            break;
        }
    }
    if (hit >= 0) {
        reset = make_current(cc, hit, reset);
    } else {
        int i = victim(cc);
        // The slot is emptied before the creation is tried, so a failure leaves it free instead of
        // holding a context that is already due for destruction.
        if (cc.e[i].ctx)
            destroy_later(cc.e[i].ctx);
        cc.e[i] = Ctx{};
        if (cc.cur == i)
            cc.cur = -1;
        // Dynamic resolution makes the render size given at creation an upper limit, which the >=
        // tests above rely on.
        uint32_t flags = FFX_UPSCALE_ENABLE_DYNAMIC_RESOLUTION | (hdr ? FFX_UPSCALE_ENABLE_HDR : 0);
        FfxContext ctx = nullptr;
        uint32_t r = create_ctx(&ctx, flags, color->w, color->h, out->w, out->h, message4, p.found ? &p : nullptr);
        if (r != FFX_OK || !ctx) {
            cc.cur = -1;
            if (cc.failed++ < 4) {
                rt_log("ffx: upscaling context %ux%u -> %ux%u could not be created (%u)", color->w, color->h, out->w,
                       out->h, r);
                // The missing extension is not part of the verdict; it is only offered as an
                // explanation once a creation has failed.
                if (!g_caps.descriptor_buffer)
                    rt_log("ffx[fsr4]: the context was refused: this GPU's driver lacks VK_EXT_descriptor_buffer");
            }
            return 0;
        }
        cc.e[i] = Ctx{ctx, color->w, color->h, out->w, out->h, 0, !!hdr, version, cc.tick};
        cc.cur = i;
        // A new context has no history to build on, whatever the caller passed.
        reset = 1;
        FfxMemUsage mem{};
        FfxQueryUpscaleMem qm{};
        qm.h.type = FFX_T_QUERY_UPSCALE_MEM;
        qm.usage = &mem;
        char vram[48] = "";
        // Adding 2^19 before the shift rounds to the nearest MiB: 1.5 MiB, or 1572864 bytes,
        // becomes 2097152 and prints as 2. A failed query or a total of 0 leaves the text empty.
        if (g_api.query(&ctx, &qm.h) == FFX_OK && mem.total_bytes)
            snprintf(vram, sizeof vram, ", %llu MiB of VRAM",
                     (unsigned long long)((mem.total_bytes + (1ull << 19)) >> 20));
        rt_log("ffx: FSR upscaling context %ux%u -> %ux%u%s%s", color->w, color->h, out->w, out->h,
               hdr ? ", HDR" : "", vram);
        FfxQueryProvider qp{};
        qp.h.type = FFX_T_QUERY_PROVIDER;
        if (g_api.query(&ctx, &qp.h) == FFX_OK)
            rt_log("ffx[sr]: selected provider %s (id %llu)", qp.name && *qp.name ? qp.name : "unnamed",
                   (unsigned long long)qp.id);
    }
    FfxDispatchUpscale d =
        dispatch_desc(cb, color, depth, mv, out, jx, jy, reset, frame_ms, znear, zfar, fov_y, sharpness);
    VkTmpRes ex{g_exp.img, VK_FORMAT_R32_SFLOAT, 1, 1};
    d.exposure = resource(&ex, FFX_USAGE_READ_ONLY, g_api.read_state);
    // SDR colours are handed over as encoded sRGB, and this flag tells the library so; HDR input
    // goes without it.
    d.flags = hdr ? 0 : FFX_UPSCALE_FLAG_NON_LINEAR_SRGB;
    // Both branches above leave cur on a live slot, so the index cannot be -1 here.
    uint32_t r = g_api.dispatch(&cc.e[cc.cur].ctx, &d.h);
    if (r == FFX_OK)
        return 1;
    if (cc.failed++ < 4)
        rt_log("ffx: upscale dispatch failed (%u)", r);
    return 0;
}

int vk_tmp_ffx_upscale(VkCommandBuffer cb, const VkTmpRes* color, const VkTmpRes* depth, const VkTmpRes* mv,
                       const VkTmpRes* out, float jx, float jy, int reset, float frame_ms, float znear, float zfar,
                       float fov_y, int hdr, float sharpness)
{
    if (!vk_tmp_ffx_load() || !color || !out)
        return 0;
    // Returns before the cache is touched, so HDR pictures do not use up the four failures that
    // end context creation.
    if (hdr) {
        if (!g_hdr_said) {
            g_hdr_said = 1;
            rt_log("fsr3: the game draws HDR and FSR 3.1 here takes SDR input only (QELT_HDR=off)");
        }
        return 0;
    }
    Cache& cc = g_c3;
    cc.tick++;
    unsigned view = vk_tmp_ffx_view;
    int hit = -1;
    for (int i = 0; i < cc.n; i++) {
        const Ctx& e = cc.e[i];
        // These contexts are created without dynamic resolution, so the render size must match
        // exactly: going from 1280x720 to 1152x648 takes another slot. The view is part of the
        // key, so two views of equal size do not share a context.
        if (e.ctx && e.mw == color->w && e.mh == color->h && e.ow == out->w && e.oh == out->h && e.view == view) {
            hit = i;
            break;
        }
    }
    if (hit >= 0) {
        reset = make_current(cc, hit, reset);
    } else {
        // Failed dispatches count as well. After four failures of either kind the contexts that
        // exist go on working, but no new one is made.
        if (cc.failed >= 4)
            return 0;
        int i = victim(cc);
        if (cc.e[i].ctx)
            destroy_later(cc.e[i].ctx);
        cc.e[i] = Ctx{};
        if (cc.cur == i)
            cc.cur = -1;
        const Pick& p = g_api.pick[0];
        VkTmpFfxKnobs k = vk_tmp_ffx_knobs();
        FfxContext ctx = nullptr;
        uint32_t r = create_ctx(&ctx, k.fsr3_debug ? FFX_UPSCALE_ENABLE_DEBUG_CHECKING : 0, color->w, color->h,
                                out->w, out->h, message3, p.found ? &p : nullptr);
        if (r != FFX_OK || !ctx) {
            // Every failure here can be logged, since the test above already stops at four.
            cc.failed++;
            rt_log("fsr3: upscaling context %ux%u -> %ux%u could not be created (%u)", color->w, color->h, out->w,
                   out->h, r);
            return 0;
        }
        cc.e[i] = Ctx{ctx, color->w, color->h, out->w, out->h, view, 0, p.id, cc.tick};
        cc.cur = i;
        reset = 1;
        rt_log("fsr3: FSR upscaling context %ux%u -> %ux%u (FidelityFX library, version %s)", color->w, color->h,
               out->w, out->h, p.name);
    }
    if (g_view_flag < 0)
        g_view_flag = vk_tmp_ffx_knobs().fsr3_view;   // read once
    FfxDispatchUpscale d =
        dispatch_desc(cb, color, depth, mv, out, jx, jy, reset, frame_ms, znear, zfar, fov_y, sharpness);
    d.flags = g_view_flag ? FFX_UPSCALE_FLAG_DRAW_DEBUG_VIEW : 0;
    uint32_t r = g_api.dispatch(&cc.e[cc.cur].ctx, &d.h);
    if (r == FFX_OK)
        return 1;
    if (cc.failed++ < 4)
        rt_log("fsr3: upscale dispatch failed (%u)", r);
    return 0;
}

int vk_tmp_ffx_run(VkCommandBuffer cb, int engine, const VkTmpRes* color, const VkTmpRes* depth, const VkTmpRes* mv,
                   const VkTmpRes* out, float jx, float jy, int reset, float frame_ms, float znear, float zfar,
                   float fov_y, int hdr, float sharpness)
{
    VkTmpState& s = vk_tmp_state();
    if (engine == VK_TMP_FSR4) {
        if (vk_tmp_fsr4_upscale(cb, color, depth, mv, out, jx, jy, reset, frame_ms, znear, zfar, fov_y, hdr,
                                sharpness))
            return 1;
        s.fsr4_failed = 1;
        // The picture at hand is not tried again with FSR 3.1: the caller gets 0 and has to scale
        // it another way. Only the stored engine changes, so the switch takes effect from the next
        // upscale that reads it.
        int next = vk_tmp_ffx_load() ? VK_TMP_FSR3 : VK_TMP_OFF;
        s.engine.store(next, std::memory_order_relaxed);
        rt_log("ffx[fsr4]: FSR 4 did not run: %s until QELT_TEMPORAL changes",
               next == VK_TMP_FSR3 ? "FSR 3.1 in its place" : "the game's own upscale");
        return 0;
    }
    if (vk_tmp_ffx_upscale(cb, color, depth, mv, out, jx, jy, reset, frame_ms, znear, zfar, fov_y, hdr, sharpness))
        return 1;
    // Unlike FSR 4 above, FSR 3.1 stays the chosen engine after a failure, so later pictures try
    // again; only the first four failures are logged.
    if (s.fails.fetch_add(1, std::memory_order_relaxed) < 4)
        rt_log("temporal: FSR 3.1 upscale failed");
    return 0;
}

int vk_tmp_ffx_fg(VkCommandBuffer, VkTmpFgInputs*, VkTmpPic*, VkTmpPic*, VkTmpPic*)
{
    (void)vk_tmp_ffx_knobs();
    // Notes the request and reports 0; neither the command buffer nor the pictures are touched.
    g_fg_asked.store(1, std::memory_order_relaxed);
    return 0;
}

void vk_tmp_ffx_shutdown(void)
{
    VkCtx* c = vk_ctx();
    vk_queue_lock();
    // The caches and the exposure image are destroyed below without a fence, so the GPU has to be
    // idle first.
    if (c && c->device)
        vkDeviceWaitIdle(c->device);
    vk_queue_unlock();
    cache_empty(g_c3);
    g_c3.tick = 0;
    // Without a library the FSR 4 verdict cannot be 1, so neither its contexts nor the exposure
    // image were ever made.
    if (!g_api.lib)
        return;
    cache_empty(g_c4);
    g_c4.tick = 0;
    if (g_exp.img && c && c->vma)
        vmaDestroyImage(c->vma, g_exp.img, g_exp.mem);
    // Zeroed so that a later upscale makes and clears a new image. The library, the picks and the
    // verdicts stay as they are.
    g_exp = Exposure{};
}

void vk_tmp_ffx_engines_test_reset(void)
{
    // Has to come before dlclose, because destroying the contexts calls into the library.
    vk_tmp_ffx_shutdown();
    g_c3.failed = g_c4.failed = 0;
    if (g_api.lib)
        dlclose(g_api.lib);
    g_api.lib = nullptr;
    g_api.create = nullptr;
    g_api.destroy = nullptr;
    g_api.configure = nullptr;
    g_api.query = nullptr;
    g_api.dispatch = nullptr;
    g_api.tried = g_api.ok = 0;
    g_api.path[0] = 0;
    g_api.pick[0] = Pick{};
    g_api.pick[1] = Pick{};
    g_caps = Caps{};
    // With the verdicts cleared, the next load searches and picks again; FSR 4 also needs
    // vk_tmp_fsr4_device_caps to be called anew, as g_caps was emptied.
    g_fsr4_known.store(0);
    g_fsr4_ok.store(0);
    g_fsr4_no = nullptr;
    g_fsr3_known.store(0);
    g_fsr3_ok.store(0);
    g_fg_asked.store(0);
    g_hdr_said = 0;
    g_view_flag = -1;
    g_msgs3.store(0);
    g_msgs4.store(0);
    vk_tmp_ffx_view = 0;
    vk_tmp_mv_scale[0] = vk_tmp_mv_scale[1] = 1.0f;
}
