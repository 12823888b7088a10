// The GPU ASTC decoder: how ASTC textures are held on a device (the mode),
// the compute pipelines that decode ASTC blocks into RGBA8 and encode the
// result again as BC7 or BC1, and the recording of a decode from a buffer of
// blocks into an image, through a scratch buffer and copies or stored
// straight into the image through uint views of its levels. Also the
// read-backs of decoded texels and BC blocks, the encoder identity and the
// GPU timing of the decodes.
//
// Locks: g_lock (reader-writer) guards the device state; readers record,
// creation and reset take it exclusive. t_lock guards the timing and is
// never taken while g_lock is held. The fixed scratch has its own mutex.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include <xxhash.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/tex/tex.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "platform/platform.h"

#include "astc_decode_img_spv.h"
#include "astc_decode_spv.h"
#include "bc1_encode_img_spv.h"
#include "bc1_encode_spv.h"
#include "bc7_encode_img_spv.h"
#include "bc7_encode_spv.h"

namespace {

// At 4 bytes a texel this is 8388608 texels, for example 4096x2048. astc_split cuts larger regions
// into bands and astc_chunk_end packs regions up to this sum.
constexpr uint64_t kChunkMax = 32ull << 20;     // decoded bytes of one chunk (and one region)
// Holds the input, decoded and BC areas together. A full chunk of whole 4x4 blocks needs 8 MiB of
// input, 32 MiB decoded and 8 MiB of BC7, 48 MiB in all.
constexpr uint64_t kFixedScratch = 64ull << 20;
constexpr uint32_t kPushBytes = 44;
// Size of the decoder's table buffer as astc_fill_tables lays it out; the length of that
// function's parameter must agree.
constexpr uint32_t kTabBytes = 1192;
constexpr uint32_t kDecodeGroupBlocks = 32;    // blocks a decoder work group takes along a row
constexpr VkFormatFeatureFlags kNativeNeed = 0xC001;   // sampled, transfer source and destination
constexpr VkFormatFeatureFlags kBc7Need = 0x8001;      // sampled, transfer destination

// Push constants shared by the decoder and the encoders: eleven 32-bit words without padding. The
// encoders reuse fields under other meanings: bw and bh carry the BC blocks per row and per slice,
// and for a direct store bx and bslice carry the block row and column to start at.
struct Push {
    uint32_t in_base, out_base, width, height, bw, bh, bx, bslice, srgb, oy, ox;
};
static_assert(sizeof(Push) == kPushBytes);

// ---- device state (g_lock) ----
struct State {
    // The device the handles below belong to. Callers compare it with the current context before
    // using any of them.
    VkDevice dev;
    // mode is -1 until decided, then 0 cpu, 1 gpu, 2 native or 3 check. built says that a build
    // was attempted, even one that failed, so it is not repeated.
    int mode, failed, built;
    // Three storage buffers: input, output and tables. The buffer encoders share this layout and
    // push just the first two.
    VkDescriptorSetLayout dsl;
    VkPipelineLayout layout;
    // The decoder into a buffer, then the BC7 and the BC1 encoder from buffer to buffer.
    VkPipeline pipe, enc, enc1;
    // Buffer in, storage image out: the layout of the encoders that store straight into the image.
    VkDescriptorSetLayout dsl_img;
    VkPipelineLayout layout_img;
    VkPipeline enc_img, enc1_img;
    VkDescriptorSetLayout dsl_dec_img;
    VkPipelineLayout layout_dec_img;
    VkPipeline dec_img;
    // Cached answer of vk_astc_bc7, -1 until it is first worked out.
    int bc7;
    PFN_vkCmdPushDescriptorSetKHR push;
    VkBuffer tab;
    VmaAllocation tab_alloc;
    VkBuffer tab_stage;            // host copy of the tables the upload reads
    VmaAllocation tab_stage_alloc;
    // Claimed by the first recording, which then also records the copy into tab; a recording that
    // gives up afterwards sets it back to 0.
    int tab_uploaded;
};
std::shared_mutex g_lock;
// mode and bc7 start at -1 because 0 is a real answer for both.
State g_astc = [] {
    State s{};
    s.mode = -1;
    s.bc7 = -1;
    return s;
}();

// Set from vk_astc_prewarm_expect until vk_astc_prewarm has built (or found
// nothing to build): meanwhile no other thread builds, and uploads take the
// CPU path. g_warm_mx is held over a prewarm's build and over the teardown.
std::atomic<int> g_warm{0};
std::mutex g_warm_mx;
std::atomic<int> g_check_owed{0};   // the prewarm built: the direct-store check is still to start

// Forgets the handles without destroying them, so teardown has to destroy them first. Needs g_lock
// held exclusive.
void forget_state(VkDevice dev)
{
    g_astc = State{};
    g_astc.dev = dev;
    g_astc.mode = -1;
    g_astc.bc7 = -1;
}

// ---- process-wide ----
std::mutex fx_lock;
VmaAllocator svma_;            // private allocator of the scratch buffers
// Creation is tried once until the next release; after a failure the context's own allocator
// serves instead.
int svma_tried;
VkBuffer fx_buf;
VmaAllocation fx_alloc;
int fx_tried;
std::atomic<uint64_t> n_regions{0}, n_texels{0}, n_calls{0};
std::atomic<int64_t> scratch_n{0}, scratch_ns{0}, scratch_fail{0};
std::atomic<int> lim_scratch{0};

// Per thread: the direct-store request and the BC read-back target. The
// read-back goes with the thread that asked for it, so recordings of other
// threads in between never write into it.
thread_local int store_next;
// Size of level 0 for the requested direct store, which astc_store_level_ok needs to judge each
// level.
thread_local uint32_t store_w0, store_h0;
thread_local VkBuffer bc_back;
// Bytes of BC blocks that the last recording copied to the read-back buffer.
thread_local VkDeviceSize bc_back_bytes;

// The answer is settled by the first call that finds a context and stays for the life of the
// process, since vk_astc_release does not reset it.
std::once_flag store_once;
int store_on_v;

// Rounds the quotient up: 13 texels in blocks of 4 make 4 blocks. b must not be 0.
uint64_t cdiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
// Works for alignments that are not powers of two as well, because it divides instead of masking.
uint64_t align_up(uint64_t v, uint64_t a) { return cdiv(v, a) * a; }

// ---- timing (t_lock) ----
struct TCall {
    // chunks counts the chunks that got a query pair and done those read back, so a call short of
    // slots can still finish.
    uint32_t id, w, h, regions, chunks, done;
    int complete;
    // us sums the dispatch times of the chunks; total is the time of the whole recording, copies
    // included.
    uint64_t texels;
    double us, total;
    int fp;
};
// One pair of timestamps: slot s owns queries 2s and 2s + 1. busy holds from the recording until
// the results are read, and whole tells a pair around the entire call from one around a chunk's
// dispatches.
struct TSlot {
    uint64_t texels;
    uint32_t id;
    int fp, busy, whole;
};
struct TFp {
    uint64_t texels, chunks;
    double us;
};
std::mutex t_lock;
int t_on = -1;                 // -1: QELT_ASTC_TIME decides
VkQueryPool t_pool;
VkDevice t_dev;
// Stays set until vk_astc_release, so a device without usable timestamps is asked and logged once.
int t_failed;
double t_period;
uint64_t t_mask;
TSlot t_slot[256];
uint32_t t_next;
// Indexed by id % 64. A later call may take over an entry while slots of the older one are
// pending, so readers compare the id first.
TCall t_calls[64];
uint32_t t_call_id;
// Indexed by fp_index; 12x12 gives the last index, 12 * 13 + 12 = 168.
TFp t_fp[169];
uint64_t t_largest;
double t_largest_us, t_largest_total;
int t_largest_fp;

// ---- building ----

VkDescriptorSetLayout make_dsl(VkDevice d, const VkDescriptorType* types, uint32_t n)
{
    // Room for three bindings, so n must not exceed 3.
    VkDescriptorSetLayoutBinding b[3]{};
    for (uint32_t i = 0; i < n; i++) {
        b[i].binding = i;
        b[i].descriptorType = types[i];
        b[i].descriptorCount = 1;
        b[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    // Descriptors of this layout are pushed into the command buffer, so no descriptor pool or set
    // has to be kept alive for them.
    ci.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    ci.bindingCount = n;
    ci.pBindings = b;
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    if (vkCreateDescriptorSetLayout(d, &ci, nullptr, &l) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return l;
}

VkPipelineLayout make_layout(VkDevice d, VkDescriptorSetLayout dsl)
{
    // Passes a missing set layout on as a missing pipeline layout, which in turn switches off the
    // pipelines that need it.
    if (!dsl)
        return VK_NULL_HANDLE;
    // The same range for all layouts, so one Push struct fits them all.
    VkPushConstantRange pr{VK_SHADER_STAGE_COMPUTE_BIT, 0, kPushBytes};
    VkPipelineLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    ci.setLayoutCount = 1;
    ci.pSetLayouts = &dsl;
    ci.pushConstantRangeCount = 1;
    ci.pPushConstantRanges = &pr;
    VkPipelineLayout l = VK_NULL_HANDLE;
    if (vkCreatePipelineLayout(d, &ci, nullptr, &l) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return l;
}

void destroy_objects(VkDevice d)
{
    // Destroys from the users down: pipelines, then their layouts, then the set layouts. The
    // handles in g_astc keep their old values, so forget_state has to follow.
    for (VkPipeline p : {g_astc.pipe, g_astc.enc, g_astc.enc1, g_astc.enc_img, g_astc.enc1_img, g_astc.dec_img})
        if (p)
            vkDestroyPipeline(d, p, nullptr);
    for (VkPipelineLayout l : {g_astc.layout, g_astc.layout_img, g_astc.layout_dec_img})
        if (l)
            vkDestroyPipelineLayout(d, l, nullptr);
    for (VkDescriptorSetLayout l : {g_astc.dsl, g_astc.dsl_img, g_astc.dsl_dec_img})
        if (l)
            vkDestroyDescriptorSetLayout(d, l, nullptr);
}

// A decoder pipeline whose work group is the device's subgroup size within
// 8..64 (specialisation constant 0): a CPU driver runs such a group as one
// batch of SIMD lanes, an invocation (a block at a time) a lane.
VkPipeline decoder_pipeline(VkCtx* c, VkPipelineLayout l, const uint32_t* code, size_t bytes)
{
    if (!l)
        return VK_NULL_HANDLE;
    VkPhysicalDeviceVulkan11Properties p11{};
    p11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES;
    VkPhysicalDeviceProperties2 p2{};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p2.pNext = &p11;
    vkGetPhysicalDeviceProperties2(c->phys, &p2);
    // A subgroup of 4 gives groups of 8, and one of 128 gives groups of 64.
    const uint32_t group = p11.subgroupSize < 8 ? 8 : p11.subgroupSize > 64 ? 64 : p11.subgroupSize;
    const VkSpecializationMapEntry me{0, 0, sizeof group};
    const VkSpecializationInfo si{1, &me, sizeof group, &group};
    return vk_compute_pipeline(c->device, l, code, bytes, &si);
}

// One pipeline of the build, made on a thread of its own.
struct PipeJob {
    VkCtx* c;
    VkPipelineLayout layout;
    const uint32_t* code;
    size_t bytes;
    int decoder;   // with the subgroup-sized work group
    // Each job points at a different field of State, so the threads write without a lock. The job
    // itself must outlive its thread.
    VkPipeline* out;
};

void pipe_job(void* arg)
{
    PipeJob* j = (PipeJob*)arg;
    // Without a layout *out is left as it was, which is null in a fresh State.
    if (j->layout)
        *j->out = j->decoder ? decoder_pipeline(j->c, j->layout, j->code, j->bytes)
                             : vk_compute_pipeline(j->c->device, j->layout, j->code, j->bytes);
}

// The device's table buffers of s (the decoder's), 1 when both were made.
int make_tables(VkCtx* c, State* s)
{
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = kTabBytes;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateBuffer(c->vma, &bi, &ai, &s->tab, &s->tab_alloc, nullptr) != VK_SUCCESS) {
        // Nulled so that teardown, which tests the handle, does not destroy a buffer that was not
        // made.
        s->tab = VK_NULL_HANDLE;
        return 0;
    }
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    ai = VmaAllocationCreateInfo{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    // Mapped for the CPU to write front to back; the filling below does not read from it.
    ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    VmaAllocationInfo info{};
    if (vmaCreateBuffer(c->vma, &bi, &ai, &s->tab_stage, &s->tab_stage_alloc, &info) != VK_SUCCESS) {
        s->tab_stage = VK_NULL_HANDLE;
        // The first buffer stays in s here, and teardown destroys it along with the rest of the
        // state.
        return 0;
    }
    astc_fill_tables((uint8_t*)info.pMappedData);
    // Makes the CPU's writes visible to the device when the memory is not host-coherent. The copy
    // into tab is recorded later, by vk_astc_record.
    vmaFlushAllocation(c->vma, s->tab_stage_alloc, 0, VK_WHOLE_SIZE);
    return 1;
}

// Builds the pipelines of device c into s, the BC encoders only when this
// device can take BC7 re-encoded textures: the layouts first, then every
// pipeline at once on threads of their own (the driver compiles them in
// parallel), this thread making the decoder and its tables. Takes no lock;
// logs as it goes. 0 when the decoder could not be made (s->failed).
int build_into(VkCtx* c, State* s)
{
    s->built = 1;
    VkDevice d = c->device;
    uint64_t t0 = plat_now_ns();
    const VkDescriptorType SB = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, SI = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    const VkDescriptorType bufs[3] = {SB, SB, SB};
    s->push = (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(d, "vkCmdPushDescriptorSetKHR");
    // Without the push function dsl stays null, then the layout, then the decoder pipeline, and
    // the build ends as failed.
    if (s->push)
        s->dsl = make_dsl(d, bufs, 3);
    s->layout = make_layout(d, s->dsl);
    VkFormatProperties fp{};
    vkGetPhysicalDeviceFormatProperties(c->phys, VK_FORMAT_BC7_SRGB_BLOCK, &fp);
    const int bc = !vk_tex_knobs().astc_bc7_off && (fp.optimalTilingFeatures & kBc7Need) == kBc7Need;
    // The image pipelines need views of block-compressed images over several layers. Without that
    // feature their layouts stay null and their jobs do nothing.
    if (s->layout && c->has_block_view_layers) {
        const VkDescriptorType enc_t[2] = {SB, SI}, dec_t[3] = {SB, SI, SB};
        if (bc) {
            s->dsl_img = make_dsl(d, enc_t, 2);
            s->layout_img = make_layout(d, s->dsl_img);
        }
        s->dsl_dec_img = make_dsl(d, dec_t, 3);
        s->layout_dec_img = make_layout(d, s->dsl_dec_img);
    }
    // A null layout turns a job off, which is how the BC encoders are left out when BC7 is not
    // wanted or not supported. Each thread gets a pointer into this array.
    PipeJob jobs[5] = {
        {c, bc ? s->layout : VK_NULL_HANDLE, bc7_encode_spv, sizeof bc7_encode_spv, 0, &s->enc},
        {c, bc ? s->layout : VK_NULL_HANDLE, bc1_encode_spv, sizeof bc1_encode_spv, 0, &s->enc1},
        {c, s->layout_img, bc7_encode_img_spv, sizeof bc7_encode_img_spv, 0, &s->enc_img},
        {c, s->layout_img, bc1_encode_img_spv, sizeof bc1_encode_img_spv, 0, &s->enc1_img},
        {c, s->layout_dec_img, astc_decode_img_spv, sizeof astc_decode_img_spv, 1, &s->dec_img},
    };
    PlatThread* t[5] = {};
    // When a thread cannot be started the job runs here instead, so the pipeline is still built,
    // just not in parallel.
    for (int i = 0; i < 5; i++)
        if (jobs[i].layout && !(t[i] = plat_thread_new(pipe_job, &jobs[i], "astc pipeline")))
            pipe_job(&jobs[i]);
    s->pipe = decoder_pipeline(c, s->layout, astc_decode_spv, sizeof astc_decode_spv);
    // The tables are made only once the decoder exists, as nothing else reads them.
    int ok = s->pipe != VK_NULL_HANDLE && make_tables(c, s);
    // Joined on failure too: the threads use jobs, which lives on this stack, and write into s.
    for (PlatThread* th : t)
        if (th)
            plat_thread_join(th);
    if (!ok) {
        s->failed = 1;
        rt_log("vk: ASTC compute decoder unavailable on %s: ASTC decodes on the CPU", c->props.deviceName);
        return 0;
    }
    rt_log("vk: ASTC compute decoder ready (pipeline built in %.1f ms)", (plat_now_ns() - t0) / 1e6);
    if (c->has_block_view_layers)
        rt_log("vk: ASTC direct store into BC images: %s, into RGBA8 images: %s", s->enc_img ? "ready" : "unavailable",
               s->dec_img ? "ready" : "unavailable");
    return 1;
}

// Builds the pipelines of device c (g_lock exclusive).
void build(VkCtx* c)
{
    // The check starts after a successful build with direct stores enabled. vk_astc_store_on does
    // not take g_lock itself, so it can be asked while the caller holds it.
    if (build_into(c, &g_astc) && vk_astc_store_on())
        vk_astc_store_check_start();
}

// The state of the current device, answering its mode (builds on first use,
// unless the prewarm thread is to build: then the mode QELT_ASTC asks for,
// not yet kept, and vk_astc_gpu answers 0 until the pipelines are there).
int mode_now(void)
{
    VkCtx* c = vk_ctx();
    if (!c)
        return 0;
    {
        std::shared_lock<std::shared_mutex> r(g_lock);
        if (g_astc.dev == c->device && g_astc.mode >= 0) {
            int m = g_astc.mode;
            r.unlock();
            // The load keeps the common path free of writes, and the exchange lets a single thread
            // start the check. The flag is spent even if direct stores turn out to be off.
            if (g_check_owed.load(std::memory_order_acquire) && g_check_owed.exchange(0) && vk_astc_store_on())
                vk_astc_store_check_start();
            return m;
        }
    }
    if (g_warm.load(std::memory_order_acquire))
        return astc_mode_choice(vk_tex_knobs().astc, c->has_astc_ldr, nullptr, 0);
    std::unique_lock<std::shared_mutex> w(g_lock);
    // Asked again under the lock, because a prewarm may have been announced while this thread
    // waited for it.
    if (g_warm.load(std::memory_order_acquire))
        return astc_mode_choice(vk_tex_knobs().astc, c->has_astc_ldr, nullptr, 0);
    if (g_astc.dev != c->device)
        forget_state(c->device);
    // Another thread may have decided between the release of the shared lock and this exclusive
    // one.
    if (g_astc.mode >= 0)
        return g_astc.mode;
    char note[160];
    int chosen = astc_mode_choice(vk_tex_knobs().astc, c->has_astc_ldr, note, sizeof note);
    if (note[0])
        rt_log("%s", note);
    if (chosen != 0 && !g_astc.built && !g_astc.failed)
        build(c);
    // A failed decoder turns gpu and check into cpu. Native stays, since there the device samples
    // ASTC itself.
    int mode = chosen != 2 && chosen != 0 && g_astc.failed ? 0 : chosen;
    rt_log("vk: ASTC textures: %s (textureCompressionASTC_LDR %d)", astc_mode_name(mode), c->has_astc_ldr);
    g_astc.mode = mode;
    return mode;
}

// ---- scratch ----

VmaAllocator scratch_vma(VkCtx* c)
{
    std::lock_guard<std::mutex> l(fx_lock);
    if (!svma_tried) {
        svma_tried = 1;
        VmaVulkanFunctions fn{};
        fn.vkGetInstanceProcAddr = vkGetInstanceProcAddr;
        fn.vkGetDeviceProcAddr = vkGetDeviceProcAddr;
        VmaAllocatorCreateInfo ai{};
        ai.vulkanApiVersion = VK_API_VERSION_1_3;
        ai.physicalDevice = c->phys;
        ai.device = c->device;
        ai.instance = c->instance;
        ai.pVulkanFunctions = &fn;
        if (vmaCreateAllocator(&ai, &svma_) != VK_SUCCESS)
            svma_ = VK_NULL_HANDLE;
    }
    // vk_astc_release picks the allocator by the same rule, so the fixed buffer goes back to the
    // one it came from.
    return svma_ ? svma_ : c->vma;
}

int scratch_make(VmaAllocator va, VkDeviceSize size, VkBuffer* b, VmaAllocation* a)
{
    uint64_t t0 = plat_now_ns();
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    // The one buffer receives the blocks by copy, is read and written by the shaders, and is the
    // source of the copies into the image.
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    int ok = vmaCreateBuffer(va, &bi, &ai, b, a, nullptr) == VK_SUCCESS;
    // Failed attempts are counted and timed too; both numbers show up in the log of
    // vk_astc_record.
    scratch_n.fetch_add(1, std::memory_order_relaxed);
    scratch_ns.fetch_add((int64_t)(plat_now_ns() - t0), std::memory_order_relaxed);
    if (!ok) {
        scratch_fail.fetch_add(1, std::memory_order_relaxed);
        *b = VK_NULL_HANDLE;
        *a = VK_NULL_HANDLE;
    }
    return ok;
}

// The fixed scratch, made on first need: null when it could not be made.
VkBuffer fixed_scratch(VkCtx* c)
{
    // Fetched before fx_lock is taken, because scratch_vma locks the same non-recursive mutex.
    VmaAllocator va = scratch_vma(c);
    std::lock_guard<std::mutex> l(fx_lock);
    // A failure is not retried until vk_astc_release; until then each recording makes a buffer of
    // its own.
    if (!fx_tried) {
        fx_tried = 1;
        int ok = scratch_make(va, kFixedScratch, &fx_buf, &fx_alloc);
        rt_log("vk: ASTC fixed scratch of %llu MiB: %s", (unsigned long long)(kFixedScratch >> 20),
               ok ? "made" : "failed, one buffer per call");
    }
    return fx_buf;
}

// ---- level views of direct stores ----
struct StoreViews {
    // Views made for one recording, one per image level, at most 16. They live on the heap because
    // the GPU uses them after the recording function has returned.
    VkDevice dev;
    VkImageView v[16];
    uint32_t level[16];
    uint32_t n;
};

void store_views_free(void* arg)
{
    StoreViews* s = (StoreViews*)arg;
    // Entries can be null, as store_view also remembers views that could not be made.
    for (uint32_t i = 0; i < s->n; i++)
        if (s->v[i]) {
            vk_tex_hooks().exec.destroy_note((uint64_t)s->v[i]);
            vkDestroyImageView(s->dev, s->v[i], nullptr);
        }
    free(s);
}

VkImageView store_view(StoreViews* s, VkImage img, uint32_t level, VkFormat f)
{
    // A remembered null is returned as well, so a failed level is not tried again for each of its
    // regions.
    for (uint32_t i = 0; i < s->n; i++)
        if (s->level[i] == level)
            return s->v[i];
    if (s->n == 16)
        return VK_NULL_HANDLE;
    // Limits the view to storage use. Otherwise it would inherit all usages of the image, and the
    // uint format of the view would have to support each of them.
    VkImageViewUsageCreateInfo u{};
    u.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO;
    u.usage = VK_IMAGE_USAGE_STORAGE_BIT;
    VkImageViewCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    ci.pNext = &u;
    ci.image = img;
    ci.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    ci.format = f;
    // One level with all of its layers, so a view serves regions on different layers; the layer
    // goes to the shader as a push constant.
    ci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, level, 1, 0, VK_REMAINING_ARRAY_LAYERS};
    VkImageView v = VK_NULL_HANDLE;
    if (vkCreateImageView(s->dev, &ci, nullptr, &v) != VK_SUCCESS)
        v = VK_NULL_HANDLE;
    s->level[s->n] = level;
    s->v[s->n++] = v;
    return v;
}

// ---- timing ----

int time_on_locked(void)
{
    // vk_astc_time_enable overrides the knob, but a failed setup wins over both.
    return (t_on < 0 ? vk_tex_knobs().astc_time : t_on) && !t_failed;
}

// Unique for sides of 0 to 12: 6x5 gives 83, and 83 / 13 and 83 % 13 give back 6 and 5.
int fp_index(int bw, int bh) { return bw * 13 + bh; }

// The pool of the current device, made on first use (t_lock held).
int time_pool_locked(VkCtx* c)
{
    if (t_pool && t_dev == c->device)
        return 1;
    if (t_failed)
        return 0;
    VkPhysicalDeviceVulkan12Features f12{};
    f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    VkPhysicalDeviceFeatures2 f2{};
    f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f2.pNext = &f12;
    vkGetPhysicalDeviceFeatures2(c->phys, &f2);
    uint32_t nq = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(c->phys, &nq, nullptr);
    std::vector<VkQueueFamilyProperties> qp(nq);
    vkGetPhysicalDeviceQueueFamilyProperties(c->phys, &nq, qp.data());
    // Zero valid bits mean that the queue family cannot write timestamps.
    uint32_t bits = c->gfx_family < nq ? qp[c->gfx_family].timestampValidBits : 0;
    VkQueryPoolCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    ci.queryType = VK_QUERY_TYPE_TIMESTAMP;
    ci.queryCount = 512;
    // Host query reset is required because poll_locked resets finished pairs from the CPU, outside
    // any command buffer.
    if (!f12.hostQueryReset || !bits || vkCreateQueryPool(c->device, &ci, nullptr, &t_pool) != VK_SUCCESS) {
        t_pool = VK_NULL_HANDLE;
        t_failed = 1;
        rt_log("vk: QELT_ASTC_TIME: no hostQueryReset or no timestamps on the queue; ASTC decodes not timed");
        return 0;
    }
    t_dev = c->device;
    // New queries must be reset before their first use.
    vkResetQueryPool(c->device, t_pool, 0, 512);
    t_period = c->props.limits.timestampPeriod;
    // 64 valid bits are handled apart, since shifting a 64-bit value by 64 is undefined. With 36
    // bits the mask is 2^36 - 1.
    t_mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
    memset(t_slot, 0, sizeof t_slot);
    memset(t_calls, 0, sizeof t_calls);
    t_next = 0;
    return 1;
}

int slot_take_locked(uint32_t id, int fp, uint64_t texels, int whole)
{
    // Searches round from the slot after the last one taken and returns -1 when all 256 are
    // pending, in which case that interval goes untimed.
    for (int k = 0; k < 256; k++) {
        uint32_t s = (t_next + (uint32_t)k) % 256;
        if (!t_slot[s].busy) {
            t_slot[s] = TSlot{texels, id, fp, 1, whole};
            t_next = (s + 1) % 256;
            return (int)s;
        }
    }
    return -1;
}

void poll_locked(void)
{
    if (!t_pool)
        return;
    for (int s = 0; s < 256; s++) {
        TSlot& ts = t_slot[s];
        if (!ts.busy)
            continue;
        uint64_t q[2];
        // Asks without waiting: a pair the GPU has not finished gives something other than success
        // and stays busy for a later poll.
        if (vkGetQueryPoolResults(t_dev, t_pool, (uint32_t)s * 2, 2, sizeof q, q, 8, VK_QUERY_RESULT_64_BIT) !=
            VK_SUCCESS)
            continue;
        // Masking the difference handles a counter that wrapped in between: with 8 bits, 250 to 4
        // gives 10 ticks. The period is in nanoseconds per tick, so dividing by 1000 gives
        // microseconds.
        double us = (double)(((q[1] & t_mask) - (q[0] & t_mask)) & t_mask) * t_period / 1000.0;
        TCall& c = t_calls[ts.id % 64];
        int mine = c.id == ts.id;
        if (ts.whole) {
            if (mine)
                c.total += us, c.complete = 1;
        } else {
            // The totals per block size are added even when the call's own entry has been taken
            // over by a newer call.
            TFp& f = t_fp[ts.fp];
            f.texels += ts.texels;
            f.chunks++;
            f.us += us;
            if (mine)
                c.us += us, c.done++;
        }
        ts.busy = 0;
        // Must come before the pair is handed out again. t_lock is held throughout, so no
        // recording can take the slot between these two lines.
        vkResetQueryPool(t_dev, t_pool, (uint32_t)s * 2, 2);
        // The pairs of a call may be read in any order, so this is tested after each one and holds
        // once the whole pair and all timed chunks are in.
        if (mine && c.complete && c.done == c.chunks && c.texels > t_largest) {
            t_largest = c.texels;
            t_largest_us = c.us;
            t_largest_total = c.total;
            t_largest_fp = c.fp;
            int bw = c.fp / 13, bh = c.fp % 13;
            rt_log("vk: ASTC time: largest decode so far %.2f M texels (%dx%d; %u regions, the first %ux%u; %u scratch "
                   "chunks): dispatches %.0f us of GPU time (%.0f us per M texel), %.0f us with the copies",
                   c.texels / 1e6, bw, bh, c.regions, c.w, c.h, c.chunks, c.us, c.us / (c.texels / 1e6), c.total);
        }
    }
}

void summary_locked(void)
{
    for (int i = 0; i < 169; i++) {
        const TFp& f = t_fp[i];
        if (!f.chunks)
            continue;
        rt_log("vk: ASTC time: %dx%d: %llu dispatch batches, %.2f M texels, %.0f us GPU (%.0f us per M texel)", i / 13,
               i % 13, (unsigned long long)f.chunks, f.texels / 1e6, f.us, f.us / (f.texels / 1e6));
    }
    if (t_largest)
        rt_log("vk: ASTC time: largest decode %.2f M texels (%dx%d): dispatches %.0f us GPU, %.0f us with the copies",
               t_largest / 1e6, t_largest_fp / 13, t_largest_fp % 13, t_largest_us, t_largest_total);
}

// What a timed recording needs: the pool and its query pairs (whole first).
struct Timed {
    // A null pool means that the recording is not timed, and stamp then does nothing.
    VkQueryPool pool = VK_NULL_HANDLE;
    int whole = -1;
    std::vector<int> chunk;
};

void timed_begin(VkCtx* c, Timed* t, const std::vector<VkAstcRegion>& rg, uint32_t chunks, int bw, int bh,
                 const std::vector<uint64_t>& texels_of_chunk)
{
    t->pool = VK_NULL_HANDLE;
    std::lock_guard<std::mutex> l(t_lock);
    if (!time_on_locked() || !time_pool_locked(c))
        return;
    // Frees finished slots first, so that this call finds more of them.
    poll_locked();
    uint32_t id = ++t_call_id;
    int fp = fp_index(bw, bh);
    uint64_t total = 0;
    for (uint64_t x : texels_of_chunk)
        total += x;
    t->whole = slot_take_locked(id, fp, total, 1);
    // Without a pair for the whole call nothing of it is timed; the pool stays null.
    if (t->whole < 0)
        return;
    t->chunk.assign(chunks, -1);
    uint32_t got = 0;
    // A chunk that gets no slot keeps -1 and is not counted in got, so the call can still be
    // reported as complete.
    for (uint32_t k = 0; k < chunks; k++)
        if ((t->chunk[k] = slot_take_locked(id, fp, texels_of_chunk[k], 0)) >= 0)
            got++;
    // rg must not be empty here; vk_astc_record returns earlier when there is nothing to decode.
    t_calls[id % 64] = TCall{id, rg[0].w, rg[0].h, (uint32_t)rg.size(), got, 0, 0, total, 0, 0, fp};
    t->pool = t_pool;
}

void stamp(VkCommandBuffer cb, const Timed& t, int slot, int second)
{
    // second is 0 for the start of an interval and 1 for its end. With the all-commands stage the
    // time is written once the commands before it have finished.
    if (t.pool && slot >= 0)
        rc_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, t.pool, (uint32_t)slot * 2 + (uint32_t)second);
}

// ---- recording helpers ----

constexpr VkAccessFlags2 MEM_RW = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
constexpr VkPipelineStageFlags2 ALL = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
constexpr VkPipelineStageFlags2 COPY = VK_PIPELINE_STAGE_2_COPY_BIT;
constexpr VkPipelineStageFlags2 CS = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
constexpr VkAccessFlags2 SH_R = VK_ACCESS_2_SHADER_STORAGE_READ_BIT, SH_W = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
constexpr VkAccessFlags2 TR_R = VK_ACCESS_2_TRANSFER_READ_BIT, TR_W = VK_ACCESS_2_TRANSFER_WRITE_BIT;

// Keeps the pointer, not a copy, so bi must live until the write has been pushed. The same goes
// for img_write.
VkWriteDescriptorSet buf_write(uint32_t binding, const VkDescriptorBufferInfo* bi)
{
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w.pBufferInfo = bi;
    return w;
}

VkWriteDescriptorSet img_write(uint32_t binding, const VkDescriptorImageInfo* ii)
{
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    w.pImageInfo = ii;
    return w;
}

}  // namespace

// ---- pure rules ----

const char* astc_mode_name(int mode)
{
    static const char* const names[4] = {"cpu", "gpu", "native", "check"};
    return mode >= 0 && mode < 4 ? names[mode] : "?";
}

int astc_mode_choice(const char* v, int astc_ldr, char* note, size_t cap)
{
    // A cap of 0 allows a null note, which callers use when they want no message.
    if (cap)
        note[0] = 0;
    const char* s = v ? v : "auto";
    if (!strcmp(s, "cpu"))
        return 0;
    if (!strcmp(s, "gpu"))
        return 1;
    if (!strcmp(s, "check"))
        return 3;
    if (!strcmp(s, "native")) {
        if (astc_ldr)
            return 2;
        if (cap)
            snprintf(note, cap, "vk: QELT_ASTC=native: the device lacks textureCompressionASTC_LDR; gpu");
        // Asking for native on a device without the feature falls back to the compute decoder, not
        // to the CPU.
        return 1;
    }
    // Reached by auto and by unknown words; the latter leave a note and are then treated as auto.
    if (strcmp(s, "auto") && cap)
        snprintf(note, cap, "vk: QELT_ASTC=%s is not cpu, gpu, native, check or auto: auto", s);
    return astc_ldr ? 2 : 1;
}

uint32_t astc_band_rows(uint32_t w, int bh)
{
    // Rows of RGBA8 that fit into one chunk. w must be at least 1.
    uint64_t N = (uint64_t)w * 4 > kChunkMax ? 0 : kChunkMax / ((uint64_t)w * 4);
    // The least common multiple of bh and 4 for sides of 4 to 12: 8 gives 8, 6 gives 12 and 5
    // gives 20. Bands cut at its multiples start on a row of ASTC blocks and of BC blocks alike.
    uint32_t S = bh % 4 == 0 ? (uint32_t)bh : bh % 2 ? 4u * (uint32_t)bh : 2u * (uint32_t)bh;
    // For w = 8192 and bh = 6, 1024 rows fit and 1020 are taken. If not even one step fits, S is
    // returned and the band exceeds the chunk limit.
    uint64_t rows = N - N % S;
    return rows ? (uint32_t)rows : S;
}

void astc_split(const VkAstcRegion* rg, uint32_t n, int bw, int bh, std::vector<VkAstcRegion>* out)
{
    try {
        out->clear();
        for (uint32_t i = 0; i < n; i++) {
            const VkAstcRegion& r = rg[i];
            // Widened before multiplying, so large regions do not wrap in 32 bits.
            uint64_t bytes = (uint64_t)r.w * r.h * r.slices * 4;
            if (bytes <= kChunkMax) {
                out->push_back(r);
                continue;
            }
            uint32_t rows = astc_band_rows(r.w, bh);
            uint64_t across = cdiv(r.w, (uint64_t)bw), down = cdiv(r.h, (uint64_t)bh);
            // A region over the limit is cut slice by slice, and each slice into bands of rows.
            for (uint32_t s = 0; s < r.slices; s++)
                for (uint32_t y = 0; y < r.h; y += rows) {
                    VkAstcRegion b = r;
                    // Source offset of the band's first block row, at 16 bytes a block. In the
                    // 8192-wide 6x6 case a row has 1366 blocks, so the band at y = 1020 starts 170
                    // * 16 * 1366 = 3715520 bytes in.
                    b.src = r.src + (s * down + y / (uint32_t)bh) * 16 * across;
                    b.h = r.h - y < rows ? r.h - y : rows;
                    b.offset.y = r.offset.y + (int32_t)y;
                    b.slices = 1;
                    // With two or more layers the slices are array layers; otherwise they are
                    // depth slices and move the z offset.
                    if (r.layers >= 2)
                        b.layer = r.layer + s;
                    else
                        b.offset.z = r.offset.z + (int32_t)s;
                    // A count of 0 stays 0 so that the band still says what its region said.
                    if (b.layers)
                        b.layers = 1;
                    out->push_back(b);
                }
        }
    } catch (const std::bad_alloc&) {
        rt_fatal("vk: out of memory (ASTC regions)");
    }
}

uint32_t astc_chunk_end(const uint64_t* out_bytes, uint32_t n, uint32_t i, uint64_t limit)
{
    // The first region is taken whatever its size, so the caller's loop always advances. With a
    // limit of 32 and sizes 20, 10 and 4 the chunk ends after the second. i must be less than n.
    uint64_t sum = out_bytes[i];
    uint32_t j = i + 1;
    while (j < n && sum + out_bytes[j] <= limit)
        sum += out_bytes[j++];
    return j;
}

int astc_store_level_ok(uint32_t w0, uint32_t h0, uint32_t level)
{
    // Shifting a 32-bit value by 32 or more is undefined.
    if (level >= 32)
        return 0;
    // A direct store writes through a view where one texel stands for one BC block, so the level's
    // block count must equal level 0's block count shifted down. At 64 wide, level 1 has 8 both
    // ways. At 20 wide, level 1 is 10 texels or 3 blocks, while 5 >> 1 is 2, and the level is
    // refused.
    auto same = [level](uint32_t s0) {
        uint32_t s = s0 >> level ? s0 >> level : 1;
        uint32_t a = (s + 3) / 4, b = ((s0 + 3) / 4) >> level;
        return a == (b ? b : 1);
    };
    return same(w0) && same(h0);
}

void astc_fill_tables(uint8_t out[1192])
{
    // Clears any gap that the tables below leave between them.
    memset(out, 0, kTabBytes);
    // The buffer opens with 28 words, 112 bytes, of offsets. They are rebased by 112 and 256,
    // where the two data tables start, so they count from the start of the buffer.
    uint32_t w[28];
    for (int i = 0; i < 12; i++)
        w[i] = 112u + wunq_off[i];
    for (int i = 0; i < 16; i++)
        w[12 + i] = 256u + cunq_off[i];
    memcpy(out, w, sizeof w);
    memcpy(out + 112, wunq_data, sizeof wunq_data);
    memcpy(out + 256, cunq_data, sizeof cunq_data);
}

// ---- answers ----

int vk_astc_mode(void) { return mode_now(); }

int vk_astc_gpu(void)
{
    if (!mode_now())
        return 0;
    // "gpu" and "check" are kept only with the decoder built; while the
    // prewarm builds it, the mode asked for comes without it.
    VkCtx* c = vk_ctx();
    // In native mode this answers 1 as well once the decoder is built, because a build also runs
    // for that mode.
    std::shared_lock<std::shared_mutex> r(g_lock);
    return c && g_astc.dev == c->device && g_astc.pipe != VK_NULL_HANDLE;
}

void vk_astc_prewarm_expect(void) { g_warm.store(1, std::memory_order_release); }

void vk_astc_prewarm(void)
{
    std::lock_guard<std::mutex> hold(g_warm_mx);
    VkCtx* c = vk_ctx();
    int chosen = 0;
    {
        std::unique_lock<std::shared_mutex> w(g_lock);
        // Nothing to build: the announcement is withdrawn so that mode_now answers from the state
        // again.
        if (!c || (g_astc.dev == c->device && g_astc.mode >= 0)) {
            g_warm.store(0, std::memory_order_release);
            return;
        }
        if (g_astc.dev != c->device)
            forget_state(c->device);
        char note[160];
        chosen = astc_mode_choice(vk_tex_knobs().astc, c->has_astc_ldr, note, sizeof note);
        if (note[0])
            rt_log("%s", note);
        g_warm.store(1, std::memory_order_release);   // called without the announcement too
    }
    // Built into a local state with g_lock free, so other threads are not held up while the driver
    // compiles.
    State b{};
    if (chosen != 0)
        build_into(c, &b);
    int mode = chosen != 2 && chosen != 0 && b.failed ? 0 : chosen;
    {
        std::unique_lock<std::shared_mutex> w(g_lock);
        b.dev = c->device;
        b.mode = mode;
        b.bc7 = -1;
        // Replaces the whole state at once. No other thread built into it meanwhile, because
        // g_warm made mode_now return early.
        g_astc = b;
        if (b.built && !b.failed)
            g_check_owed.store(1, std::memory_order_release);
        // Cleared after the state is in place and under the same lock, so a thread that sees 0
        // also finds the mode decided.
        g_warm.store(0, std::memory_order_release);
    }
    rt_log("vk: ASTC textures: %s (textureCompressionASTC_LDR %d)", astc_mode_name(mode), c->has_astc_ldr);
    // The direct-store check (owed above) starts where a build on first use
    // starts it: at the next question for the mode, once the process has
    // said whether its first frames come first.
}

int vk_astc_native(VkFormat astc_format)
{
    VkCtx* c = vk_ctx();
    if (!c || mode_now() != 2)
        return 0;
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(c->phys, astc_format, &p);
    // The device feature alone is not enough: this format must support all the needed uses.
    return (p.optimalTilingFeatures & kNativeNeed) == kNativeNeed;
}

int vk_astc_bc7(void)
{
    VkCtx* c = vk_ctx();
    if (!c)
        return 0;
    // Asked before the locks below, since vk_astc_gpu takes g_lock itself and the lock is not
    // recursive.
    int gpu = vk_astc_gpu();
    {
        std::shared_lock<std::shared_mutex> r(g_lock);
        if (g_astc.dev == c->device && g_astc.bc7 >= 0)
            return g_astc.bc7;
    }
    std::unique_lock<std::shared_mutex> w(g_lock);
    if (g_astc.dev != c->device || g_warm.load(std::memory_order_acquire))
        return 0;   // not this device's yet, or its encoders are still being built
    if (g_astc.bc7 >= 0)
        return g_astc.bc7;
    int off = vk_tex_knobs().astc_bc7_off;
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(c->phys, VK_FORMAT_BC7_SRGB_BLOCK, &p);
    // Looks at the BC7 encoder alone. A missing BC1 encoder shows up in vk_astc_record, which then
    // returns 0.
    g_astc.bc7 = gpu && g_astc.enc && !off && (p.optimalTilingFeatures & kBc7Need) == kBc7Need;
    rt_log("vk: ASTC textures re-encoded as BC7: %s", g_astc.bc7 ? "yes" : "no");
    return g_astc.bc7;
}

int vk_astc_store_on(void)
{
    VkCtx* c = vk_ctx();
    if (!c)
        return 0;
    std::call_once(store_once, [c] {
        int set_off = vk_tex_knobs().astc_store_off;
        store_on_v = c->has_block_view_layers && !set_off;
        rt_log("vk: ASTC direct store (QELT_ASTC_STORE): %s%s", store_on_v ? "on" : "off",
               store_on_v ? ", each shape once it is checked on this driver" : "");
    });
    return store_on_v;
}

int vk_astc_store_ok(void) { return vk_astc_store_on() && vk_astc_store_shape_ok(1, 1, 0); }

int vk_astc_store_bc_ok(uint32_t levels, uint32_t layers)
{
    return vk_astc_store_on() && vk_astc_store_shape_ok(levels, layers, 1);
}

void vk_astc_store_next(uint32_t w0, uint32_t h0)
{
    // A one-shot request: the next vk_astc_record on this thread uses it up, even if that call
    // returns early.
    store_next = 1;
    store_w0 = w0;
    store_h0 = h0;
}

void vk_astc_bc_readback(VkBuffer buf)
{
    // The next recording on this thread clears the target again. vk_astc_bc_readback_take then
    // tells how many bytes were copied, 0 if there were none.
    bc_back = buf;
    bc_back_bytes = 0;
}

VkDeviceSize vk_astc_bc_readback_take(void)
{
    VkDeviceSize n = bc_back_bytes;
    bc_back = VK_NULL_HANDLE;
    bc_back_bytes = 0;
    return n;
}

uint32_t vk_astc_encoder_id(void)
{
    // Hashes the buffer shaders and the decoder's tables, so a change to one of them changes the
    // id. The shaders that store into images do not enter it.
    uint64_t h[7] = {
        XXH3_64bits(astc_decode_spv, sizeof astc_decode_spv), XXH3_64bits(bc7_encode_spv, sizeof bc7_encode_spv),
        XXH3_64bits(bc1_encode_spv, sizeof bc1_encode_spv),   XXH3_64bits(wunq_data, sizeof wunq_data),
        XXH3_64bits(wunq_off, sizeof wunq_off),               XXH3_64bits(cunq_data, sizeof cunq_data),
        XXH3_64bits(cunq_off, sizeof cunq_off),
    };
    return (uint32_t)XXH3_64bits(h, sizeof h);
}

// ---- recording ----

int vk_astc_record(VkCommandBuffer cb, VkBuffer src, VkDeviceSize src_size, const VkAstcRegion* rg0, uint32_t n0,
                   int bw, int bh, int srgb, VkImage img, VkImageAspectFlags aspect, int bc7, VkBuffer readback)
{
    (void)src_size;
    // Returns 1 when the decode was recorded or there was nothing to decode, 0 when the caller has
    // to do without it. Works on the split regions from here on, so none but a minimum-height band
    // exceeds a chunk.
    std::vector<VkAstcRegion> rg;
    astc_split(rg0, n0, bw, bh, &rg);
    // The requests of this thread are taken before the first early return, so none of them leaks
    // into a later, unrelated recording.
    VkBuffer bc_out = bc_back;
    bc_back = VK_NULL_HANDLE;
    int store_cur = store_next;
    store_next = 0;
    uint32_t w0 = store_w0, h0 = store_h0;

    VkCtx* c = vk_ctx();
    if (!c || !vk_astc_gpu() || bw < 4 || bw > 12 || bh < 4 || bh > 12)
        return 0;
    // 0 keeps RGBA8, 1 encodes BC7 and 2 encodes BC1.
    int kind = vk_astc_bc7() ? bc7 : 0;
    if (kind < 0 || kind > 2)
        kind = 0;
    const uint32_t n = (uint32_t)rg.size();

    // Sizes and chunks.
    uint64_t al = c->props.limits.minStorageBufferOffsetAlignment;
    // The areas of the scratch are bound as storage buffers, so their offsets must meet the
    // device's alignment. At least 16 also keeps each area on a whole ASTC or BC7 block.
    if (al < 16)
        al = 16;
    std::vector<uint64_t> in_b(n), out_b(n), bc_b(n);
    uint64_t all_out = 0, all_texels = 0;
    for (uint32_t i = 0; i < n; i++) {
        const VkAstcRegion& r = rg[i];
        // For 61x47 texels of 6x6 blocks: 11 * 8 * 16 = 1408 bytes in, 61 * 47 * 4 = 11468
        // decoded, and 16 * 12 blocks of BC, which is 3072 bytes as BC7 or 1536 as BC1.
        in_b[i] = 16 * cdiv(r.w, bw) * cdiv(r.h, bh) * r.slices;
        out_b[i] = 4ull * r.w * r.h * r.slices;
        bc_b[i] = cdiv(r.w, 4) * cdiv(r.h, 4) * r.slices * (kind == 2 ? 8 : 16);
        all_out += out_b[i];
    }
    all_texels = all_out / 4;
    if (!all_out)
        return 1;
    // Exclusive end index of each chunk; a chunk starts where the one before it ended.
    std::vector<uint32_t> chunk_end;
    std::vector<uint64_t> chunk_texels;
    for (uint32_t i = 0; i < n;) {
        uint32_t j = astc_chunk_end(out_b.data(), n, i, kChunkMax);
        uint64_t t = 0;
        for (uint32_t k = i; k < j; k++)
            t += out_b[k] / 4;
        chunk_end.push_back(j);
        chunk_texels.push_back(t);
        i = j;
    }

    // The pipelines as they are now, and the table upload once per device.
    State st;
    int need_tab = 0;
    {
        std::unique_lock<std::shared_mutex> w(g_lock);
        // The device state may have been reset since vk_astc_gpu answered.
        if (g_astc.dev != c->device || !g_astc.pipe)
            return 0;
        // A copy of the handles, so the long recording below runs without the lock.
        st = g_astc;
        if (!g_astc.tab_uploaded) {
            g_astc.tab_uploaded = 1;
            need_tab = 1;
        }
    }
    VkPipeline enc = kind == 1 ? st.enc : kind == 2 ? st.enc1 : VK_NULL_HANDLE;
    VkPipeline enc_img = kind == 1 ? st.enc_img : kind == 2 ? st.enc1_img : VK_NULL_HANDLE;
    if (kind && !enc) {
        // Gives the claim back, as this call will not record the table upload after all.
        if (need_tab) {
            std::unique_lock<std::shared_mutex> w(g_lock);
            g_astc.tab_uploaded = 0;
        }
        return 0;
    }

    int direct = 0;
    // The read-backs copy from scratch areas that a direct store does not fill, so they force the
    // way through copies.
    if (!bc_out && !readback && aspect == VK_IMAGE_ASPECT_COLOR_BIT && store_cur) {
        direct = kind ? enc_img != VK_NULL_HANDLE : st.dec_img != VK_NULL_HANDLE;
        // One level whose block counts disagree sends the entire call through copies.
        for (uint32_t i = 0; direct && kind && i < n; i++)
            direct = astc_store_level_ok(w0, h0, rg[i].level);
    }

    // The scratch: input, decoded and (BC through copies) BC areas of the
    // largest chunk.
    uint64_t in_max = 0, out_max = 0, bc_max = 0;
    // Each area gets its own maximum over the chunks, so the areas stay at fixed offsets while the
    // chunks take turns in them.
    for (size_t k = 0, i = 0; k < chunk_end.size(); i = chunk_end[k++]) {
        uint64_t a = 0, b = 0, d = 0;
        for (uint32_t j = (uint32_t)i; j < chunk_end[k]; j++)
            a += in_b[j], b += out_b[j], d += bc_b[j];
        in_max = a > in_max ? a : in_max;
        out_max = b > out_max ? b : out_max;
        bc_max = d > bc_max ? d : bc_max;
    }
    const int bc_copies = kind && !direct;
    const uint64_t in_area = align_up(in_max, al), out_area = align_up(out_max, al);
    const uint64_t bc_area = bc_copies ? bc_max : 0;
    const uint64_t scratch = in_area + out_area + bc_area;
    VkBuffer sb = VK_NULL_HANDLE;
    VmaAllocation sa = VK_NULL_HANDLE;
    VmaAllocator va = scratch_vma(c);
    int fixed = 0;
    if (!readback && scratch <= kFixedScratch && (sb = fixed_scratch(c)))
        fixed = 1;
    // A buffer made here belongs to this recording, and sa is set. With the fixed scratch sa stays
    // null, which the end of the function tests.
    if (!sb && !scratch_make(va, scratch, &sb, &sa)) {
        log_limited(&lim_scratch, "ASTC scratch buffer of %llu bytes failed: texture left undecoded",
                    (unsigned long long)scratch);
        if (need_tab) {
            std::unique_lock<std::shared_mutex> w(g_lock);
            g_astc.tab_uploaded = 0;
        }
        return 0;
    }
    vk_upload_work(all_texels);
    Timed tm;
    timed_begin(c, &tm, rg, (uint32_t)chunk_end.size(), bw, bh, chunk_texels);

    StoreViews* views = nullptr;
    if (direct) {
        views = (StoreViews*)calloc(1, sizeof *views);
        if (!views)
            rt_fatal("vk: out of memory (ASTC store views)");
        views->dev = c->device;
    }
    // One view texel per output unit: 16 bytes for a BC7 block, 8 for a BC1 block, 4 for an RGBA8
    // texel.
    const VkFormat vfmt = kind == 1 ? VK_FORMAT_R32G32B32A32_UINT : kind == 2 ? VK_FORMAT_R32G32_UINT : VK_FORMAT_R32_UINT;

    stamp(cb, tm, tm.whole, 0);
    // The fixed scratch is shared between recordings, so this one waits for earlier work on it
    // before overwriting it.
    if (fixed)
        vk_cmd_memory_barrier(cb, ALL, MEM_RW, COPY | CS, TR_W | SH_W);
    if (need_tab) {
        VkBufferCopy bc{0, 0, kTabBytes};
        rc_vkCmdCopyBuffer(cb, st.tab_stage, st.tab, 1, &bc);
        // The decoder must not read the tables before the copy has landed.
        vk_cmd_memory_barrier(cb, COPY, TR_W, CS, SH_R);
    }
    if (direct)
        vk_cmd_memory_barrier(cb, ALL, MEM_RW, CS, SH_W | SH_R);

    // Blocks per decoder work group, side by side along a block row (BLOCKS in
    // astc_decode.glsl).
    const uint32_t gsz = kDecodeGroupBlocks;
    const VkDescriptorBufferInfo tab_info{st.tab, 0, kTabBytes};
    VkDeviceSize back_off = 0, bc_off = bc_back_bytes;
    std::vector<VkBufferCopy> cps;
    std::vector<VkBufferImageCopy> ics;
    for (size_t k = 0, i0 = 0; k < chunk_end.size(); i0 = chunk_end[k++]) {
        const uint32_t i1 = chunk_end[k];
        // Chunks reuse the same scratch, so the previous one must be fully read before its bytes
        // are overwritten.
        if (k)
            vk_cmd_memory_barrier(cb, COPY | CS, TR_R | SH_R | TR_W | SH_W, COPY | CS, TR_W | SH_W | TR_R | SH_R);
        // Blocks into the input area; offsets of each region in the areas.
        cps.clear();
        std::vector<uint64_t> in_at, out_at, bc_at;
        // The offsets start at 0 again for each chunk and are relative to the start of their area.
        uint64_t a = 0, b = 0, d = 0;
        for (uint32_t i = (uint32_t)i0; i < i1; i++) {
            cps.push_back(VkBufferCopy{rg[i].src, a, in_b[i]});
            in_at.push_back(a), out_at.push_back(b), bc_at.push_back(d);
            a += in_b[i], b += out_b[i], d += bc_b[i];
        }
        const uint64_t chunk_out = b, chunk_bc = d;
        rc_vkCmdCopyBuffer(cb, src, sb, (uint32_t)cps.size(), cps.data());
        vk_cmd_memory_barrier(cb, COPY, TR_W, CS, SH_R);

        // Taken after the input copy and closed before the copies into the image, so the interval
        // covers the dispatches and not the copies.
        stamp(cb, tm, tm.pool ? tm.chunk[k] : -1, 0);
        const VkDescriptorBufferInfo in_info{sb, 0, in_area};
        const VkDescriptorBufferInfo out_info{sb, in_area, out_area};
        if (direct && !kind) {
            rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, st.dec_img);
        } else {
            rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, st.pipe);
            // Pushed once for the chunk, since the regions differ in push constants alone.
            VkWriteDescriptorSet wr[3] = {buf_write(0, &in_info), buf_write(1, &out_info), buf_write(2, &tab_info)};
            rec_push(st.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, st.layout, 0, 3, wr);
        }
        for (uint32_t i = (uint32_t)i0; i < i1; i++) {
            const VkAstcRegion& r = rg[i];
            uint32_t bx = (uint32_t)cdiv(r.w, bw), by = (uint32_t)cdiv(r.h, bh);
            // in_base counts 16-byte blocks and out_base 4-byte texels, both from the start of the
            // bound area.
            Push p{(uint32_t)(in_at[i - i0] / 16), (uint32_t)(out_at[i - i0] / 4), r.w, r.h, (uint32_t)bw,
                   (uint32_t)bh, bx, bx * by, (uint32_t)(srgb != 0), 0, 0};
            // Here the descriptors are pushed per region, because the target view depends on the
            // level.
            if (direct && !kind) {
                VkImageView v = store_view(views, img, r.level, vfmt);
                if (!v)
                    continue;
                VkDescriptorImageInfo ii{VK_NULL_HANDLE, v, VK_IMAGE_LAYOUT_GENERAL};
                VkWriteDescriptorSet wr[3] = {buf_write(0, &in_info), img_write(1, &ii), buf_write(2, &tab_info)};
                rec_push(st.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, st.layout_dec_img, 0, 3, wr);
                // When storing into the image there is no output buffer, so out_base carries the
                // first layer or depth slice, and ox and oy the texel offset in the level.
                p.out_base = r.layer + (uint32_t)r.offset.z;
                p.oy = (uint32_t)r.offset.y;
                p.ox = (uint32_t)r.offset.x;
                rc_vkCmdPushConstants(cb, st.layout_dec_img, VK_SHADER_STAGE_COMPUTE_BIT, 0, kPushBytes, &p);
            } else {
                rc_vkCmdPushConstants(cb, st.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, kPushBytes, &p);
            }
            // One row of groups per block row. 1366 blocks across need 43 groups of 32.
            rc_vkCmdDispatch(cb, (bx + gsz - 1) / gsz, by, r.slices);
        }
        if (direct && !kind)
            vk_cmd_memory_barrier(cb, CS, SH_W, ALL, MEM_RW);

        if (kind) {
            // The encoder reads the texels the decoder has just written.
            vk_cmd_memory_barrier(cb, CS, SH_W, CS, SH_R);
            const VkDescriptorBufferInfo dec_info{sb, in_area, out_area};
            if (direct) {
                rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, enc_img);
            } else {
                const VkDescriptorBufferInfo bc_info{sb, in_area + out_area, bc_area};
                rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, enc);
                VkWriteDescriptorSet wr[2] = {buf_write(0, &dec_info), buf_write(1, &bc_info)};
                rec_push(st.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, st.layout, 0, 2, wr);
            }
            for (uint32_t i = (uint32_t)i0; i < i1; i++) {
                const VkAstcRegion& r = rg[i];
                uint32_t cx = (uint32_t)cdiv(r.w, 4), cy = (uint32_t)cdiv(r.h, 4);
                // Now the input base counts decoded texels and the output base BC blocks, 8 bytes
                // each for BC1 and 16 for BC7.
                Push p{(uint32_t)(out_at[i - i0] / 4), (uint32_t)(bc_at[i - i0] / (kind == 2 ? 8 : 16)), r.w, r.h, cx,
                       cx * cy, 0, 0, 0, 0, 0};
                if (direct) {
                    VkImageView v = store_view(views, img, r.level, vfmt);
                    if (!v)
                        continue;
                    VkDescriptorImageInfo ii{VK_NULL_HANDLE, v, VK_IMAGE_LAYOUT_GENERAL};
                    VkWriteDescriptorSet wr[2] = {buf_write(0, &dec_info), img_write(1, &ii)};
                    rec_push(st.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, st.layout_img, 0, 2, wr);
                    p.out_base = r.layer + (uint32_t)r.offset.z;
                    // Texel offsets become block offsets. Bands start at multiples of 4 rows from
                    // their region, so cutting a region loses nothing in this division.
                    p.bx = (uint32_t)r.offset.y / 4;
                    p.bslice = (uint32_t)r.offset.x / 4;
                    rc_vkCmdPushConstants(cb, st.layout_img, VK_SHADER_STAGE_COMPUTE_BIT, 0, kPushBytes, &p);
                } else {
                    rc_vkCmdPushConstants(cb, st.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, kPushBytes, &p);
                }
                // A group covers 8x8 BC blocks: the 16x12 blocks of a 61x47 region take 2x2
                // groups.
                rc_vkCmdDispatch(cb, (cx + 7) / 8, (cy + 7) / 8, r.slices);
            }
            if (direct)
                vk_cmd_memory_barrier(cb, CS, SH_W, ALL, MEM_RW);
        }
        stamp(cb, tm, tm.pool ? tm.chunk[k] : -1, 1);

        if (!direct) {
            vk_cmd_memory_barrier(cb, CS, SH_W, COPY, TR_R);
            ics.clear();
            for (uint32_t i = (uint32_t)i0; i < i1; i++) {
                const VkAstcRegion& r = rg[i];
                VkBufferImageCopy ic{};
                // A layer count of 0 is treated as 1, because a copy needs at least one layer.
                ic.imageSubresource = {aspect, r.level, r.layer, r.layers > 1 ? r.layers : 1};
                ic.imageOffset = r.offset;
                ic.imageExtent = {r.w, r.h, r.layers >= 2 ? 1 : r.slices};
                if (kind) {
                    // The buffer's row length and height must be whole BC blocks: 61x47 becomes
                    // 64x48.
                    uint32_t rw = (r.w + 3) & ~3u, rh = (r.h + 3) & ~3u;
                    ic.bufferOffset = in_area + out_area + bc_at[i - i0];
                    ic.bufferRowLength = rw;
                    ic.bufferImageHeight = rh;
                    if (r.lw && r.lh) {
                        // A BC copy must cover whole blocks or stop at the edge of the level. In a
                        // 13x13 level the rounded 16 is cut back to 13, while a region ending
                        // inside the level keeps the rounded size.
                        uint32_t mw = r.lw - (uint32_t)r.offset.x, mh = r.lh - (uint32_t)r.offset.y;
                        ic.imageExtent.width = rw < mw ? rw : mw;
                        ic.imageExtent.height = rh < mh ? rh : mh;
                    }
                } else {
                    ic.bufferOffset = in_area + out_at[i - i0];
                    ic.bufferRowLength = r.w;
                    ic.bufferImageHeight = r.h;
                }
                ics.push_back(ic);
            }
            rc_vkCmdCopyBufferToImage(cb, sb, img, VK_IMAGE_LAYOUT_GENERAL, (uint32_t)ics.size(), ics.data());
        }
        if (bc_out && kind && !direct) {
            // Chunks follow one another without gaps in the read-back buffer, although each reuses
            // the same scratch area.
            VkBufferCopy bc{in_area + out_area, bc_off, chunk_bc};
            rc_vkCmdCopyBuffer(cb, sb, bc_out, 1, &bc);
            bc_off += chunk_bc;
        }
        if (readback) {
            VkBufferCopy bc{in_area, back_off, chunk_out};
            rc_vkCmdCopyBuffer(cb, sb, readback, 1, &bc);
            back_off += chunk_out;
        }
    }
    // Makes the copies visible to CPU reads once the command buffer has finished.
    if ((bc_out && kind) || readback)
        vk_cmd_memory_barrier(cb, COPY, TR_W, VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    if (bc_out && kind)
        bc_back_bytes = bc_off;
    stamp(cb, tm, tm.whole, 1);

    uint64_t before = n_regions.fetch_add(n, std::memory_order_relaxed);
    uint64_t tex_total = n_texels.fetch_add(all_texels, std::memory_order_relaxed) + all_texels;
    // Logs on the first call and whenever the count passes a multiple of 1024: going from 1000 to
    // 1050 regions does, from 1050 to 1100 does not.
    if (n_calls.fetch_add(1, std::memory_order_relaxed) == 0 || (before + n) / 1024 != before / 1024) {
        rt_log("vk: ASTC: %llu regions, %.1f M texels decoded on the GPU so far; scratch allocations %lld, %.1f ms",
               (unsigned long long)(before + n), tex_total / 1e6, (long long)scratch_n.load(),
               scratch_ns.load() / 1e6);
        vk_astc_time_summary();
    }
    // The command buffer has only been recorded, so the views and the private scratch are handed
    // over for later destruction instead of being destroyed here.
    if (views)
        vk_defer_call(store_views_free, views);
    if (sa)
        vk_defer_buffer_in(va, sb, sa);
    return 1;
}

// ---- timing ----

void vk_astc_time_enable(int on)
{
    std::lock_guard<std::mutex> l(t_lock);
    t_on = on ? 1 : 0;
}

int vk_astc_time_get(int bw, int bh, uint64_t* texels, uint64_t* calls, uint64_t* us)
{
    // Keeps fp_index within the 169 entries.
    if (!vk_ctx() || bw < 0 || bh < 0 || bw > 12 || bh > 12)
        return 0;
    std::lock_guard<std::mutex> l(t_lock);
    // Picks up pairs that have finished since the last poll; those still pending are not in the
    // answer.
    poll_locked();
    const TFp& f = t_fp[fp_index(bw, bh)];
    if (texels)
        *texels = f.texels;
    // This counts dispatch batches, one per timed chunk, not calls of vk_astc_record.
    if (calls)
        *calls = f.chunks;
    if (us)
        *us = (uint64_t)f.us;
    return 1;
}

void vk_astc_time_summary(void)
{
    std::lock_guard<std::mutex> l(t_lock);
    poll_locked();
    summary_locked();
}

// ---- teardown ----

void vk_astc_release(void)
{
    std::lock_guard<std::mutex> warm(g_warm_mx);   // a prewarm's build ends first
    VkCtx* c = vk_ctx();
    // Logged before the totals are cleared below, and outside the t_lock scope because the summary
    // takes that lock itself.
    vk_astc_time_summary();
    {
        std::lock_guard<std::mutex> l(t_lock);
        if (t_pool && c && t_dev == c->device)
            vkDestroyQueryPool(t_dev, t_pool, nullptr);
        t_pool = VK_NULL_HANDLE;
        t_dev = VK_NULL_HANDLE;
        // Gives the next device a fresh try at timing.
        t_failed = 0;
        memset(t_fp, 0, sizeof t_fp);
        t_largest = 0;
    }
    if (!c)
        return;
    vk_mem_collect();
    std::unique_lock<std::shared_mutex> w(g_lock);
    // Destroys the objects only when they belong to the current device.
    if (g_astc.dev == c->device) {
        destroy_objects(c->device);
        if (g_astc.tab)
            vmaDestroyBuffer(c->vma, g_astc.tab, g_astc.tab_alloc);
        if (g_astc.tab_stage)
            vmaDestroyBuffer(c->vma, g_astc.tab_stage, g_astc.tab_stage_alloc);
    }
    // A null device matches no context, so the next question for the mode decides and builds
    // afresh.
    forget_state(VK_NULL_HANDLE);
    g_check_owed.store(0);
    // Taken while g_lock is held, so code holding fx_lock must not ask for g_lock; the scratch
    // functions do not.
    std::lock_guard<std::mutex> l(fx_lock);
    // The buffer goes before the allocator that made it.
    if (fx_buf)
        vmaDestroyBuffer(svma_ ? svma_ : c->vma, fx_buf, fx_alloc);
    fx_buf = VK_NULL_HANDLE;
    fx_alloc = VK_NULL_HANDLE;
    // Lets the next use try the scratch again, as svma_tried does for its allocator.
    fx_tried = 0;
    if (svma_)
        vmaDestroyAllocator(svma_);
    svma_ = VK_NULL_HANDLE;
    svma_tried = 0;
}
