// The Vulkan image of a new texture record: its format among the row's
// choices, shape and level count (with the two top-level cuts), usage and
// creation flags checked against the device, and its memory: the NVN pool's
// own memory for textures of the GPU-only window, else an allocation of its
// own. Also the first layout change and clear of a new image.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <mutex>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"

namespace {

// Images lost in sparse creation or for want of memory; the second counts those among them that
// were attachments in the GPU-only window. Textures refused for their format are not counted.
std::atomic<uint64_t> n_failed{0}, n_failed_rt{0};
// One budget per kind of message for log_limited, so that a flood of one kind does not use up the
// others; lim_usage and lim_bind serve several related messages.
std::atomic<int> lim_fmt{0}, lim_feat{0}, lim_usage{0}, lim_bind{0}, lim_gfx9{0};

// ---- usage_ok's answers ----
struct Limit {
    // The first six fields are the key that usage_ok compares; those from ok on are the device's
    // answer for it.
    VkFormat format;
    VkImageType type;
    VkImageTiling tiling;
    VkImageUsageFlags usage;
    VkImageCreateFlags flags;
    // Whether a view format list was chained. The contents need no place in the key: create_tex
    // builds the list from the format and its twin, so the format already determines it. Another
    // kind of pNext chain would break this.
    int listed;
    int ok;
    VkExtent3D max_extent;
    uint32_t max_levels, max_layers;
    VkSampleCountFlags samples;
};
// Filled from the front and never evicted, under limits_mu. Once 64 answers are stored, a new
// combination is asked of the driver each time.
Limit limits[64];
int nlimits;
std::mutex limits_mu;

// Tells whether the device can make this exact image. The driver's answer per format, type,
// tiling, usage and flags is cached, while size, levels, layers and samples are compared afresh on
// each call. create_tex calls it on trial copies before it adopts a flag or usage.
int usage_ok(const VkImageCreateInfo* ci)
{
    VkCtx* c = vk_ctx();
    int listed = ci->pNext != nullptr;
    Limit l{};
    int found = 0;
    {
        // The lock is let go before the driver is asked. Two threads can then miss together and
        // store the same answer twice, which costs a slot and nothing else.
        std::lock_guard<std::mutex> g(limits_mu);
        for (int i = 0; i < nlimits; i++) {
            const Limit& x = limits[i];
            if (x.format == ci->format && x.type == ci->imageType && x.tiling == ci->tiling && x.usage == ci->usage &&
                x.flags == ci->flags && x.listed == listed) {
                l = x;
                found = 1;
                break;
            }
        }
    }
    if (!found) {
        VkPhysicalDeviceImageFormatInfo2 fi{};
        fi.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2;
        fi.pNext = ci->pNext;
        fi.format = ci->format;
        fi.type = ci->imageType;
        fi.tiling = ci->tiling;
        fi.usage = ci->usage;
        fi.flags = ci->flags;
        VkImageFormatProperties2 p{};
        p.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2;
        VkResult r = vkGetPhysicalDeviceImageFormatProperties2(c->phys, &fi, &p);
        l.format = ci->format;
        l.type = ci->imageType;
        l.tiling = ci->tiling;
        l.usage = ci->usage;
        l.flags = ci->flags;
        l.listed = listed;
        // Refusals are cached as well, so a rejected combination is not asked about again.
        l.ok = r == VK_SUCCESS;
        l.max_extent = p.imageFormatProperties.maxExtent;
        l.max_levels = p.imageFormatProperties.maxMipLevels;
        l.max_layers = p.imageFormatProperties.maxArrayLayers;
        l.samples = p.imageFormatProperties.sampleCounts;
        std::lock_guard<std::mutex> g(limits_mu);
        if (nlimits < 64)
            limits[nlimits++] = l;
    }
    // Size is compared here and not cached: a format may be accepted at 4096 texels and refused at
    // 32768 from the same entry.
    return l.ok && ci->extent.width <= l.max_extent.width && ci->extent.height <= l.max_extent.height &&
           ci->extent.depth <= l.max_extent.depth && ci->mipLevels <= l.max_levels &&
           ci->arrayLayers <= l.max_layers && (l.samples & ci->samples);
}

// Needs a live device, which create_tex has checked before it calls this.
VkFormatFeatureFlags optimal_features(VkFormat f)
{
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(vk_ctx()->phys, f, &p);
    return p.optimalTilingFeatures;
}

int format_list_on(void)
{
    // -1 means undecided. The first call fixes the answer for the run, so images made early and
    // late follow the same rule.
    static int on = -1;
    if (on < 0) {
        const char* s = vk_tex_knobs_format_list();
        VkCtx* c = vk_ctx();
        // A setting that is present wins over the device default; it is read with atoi, so 0 or a
        // word without leading digits turns the list off.
        if (s && *s)
            on = atoi(s) != 0;
        else
            on = c->props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU || c->props.vendorID == 0x1002;
        rt_log("vk: render targets list their view formats (DCC): %s", on ? "on" : "off");
    }
    return on;
}

// Relies on the Vulkan numbering: the BC, ETC2, EAC and ASTC LDR formats form one unbroken run,
// and the ASTC float formats a second one far from it. init_image asks because
// vkCmdClearColorImage does not accept compressed formats.
int is_block_compressed(VkFormat f)
{
    return (f >= VK_FORMAT_BC1_RGB_UNORM_BLOCK && f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK) ||
           (f >= VK_FORMAT_ASTC_4x4_SFLOAT_BLOCK && f <= VK_FORMAT_ASTC_12x12_SFLOAT_BLOCK);
}

int64_t tex_max_limit(void)
{
    // -2 means not decided yet. After that the value is a texel limit, and 0 or less means no cut,
    // as tex_drop_for tests it.
    static int64_t lim = -2;
    if (lim == -2) {
        const VkTexKnobs& k = vk_tex_knobs();
        if (k.tex_max_set)
            lim = k.tex_max;
        else
            lim = vk_ctx()->props.vendorID == 0x5143 ? 1024 : 0;
        if (lim > 0)
            rt_log("vk: textures of 8192 texels or more cut to %lld (QELT_TEX_MAX)", (long long)lim);
    }
    return lim;
}

// The automatic and the menu drop, decided once.
void quality_drops(int* autod, int* menud)
{
    static int a = -1, m = -1;
    if (a < 0) {
        VkCtx* c = vk_ctx();
        uint64_t vram = 0;
        // Takes the largest device-local heap in MiB, not the sum: heaps of 8192 and 256 MiB give
        // 8192, so a small extra heap does not shift the automatic choice.
        for (uint32_t i = 0; i < c->mem_props.memoryHeapCount; i++)
            if ((c->mem_props.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) &&
                c->mem_props.memoryHeaps[i].size >> 20 > vram)
                vram = c->mem_props.memoryHeaps[i].size >> 20;
        int discrete = c->props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
        const char* s = vk_tex_knobs().tex_drop;
        // Unset, empty and "auto" leave the choice to vk_default_tex_drop; other text goes through
        // atoi and is clamped to 0..2 on the next line.
        int v = (!s || !*s || !strcmp(s, "auto")) ? (int)vk_default_tex_drop(discrete, vram) : atoi(s);
        a = v < 0 ? 0 : v > 2 ? 2 : v;
        const char* q = vk_tex_knobs().tex_quality;
        m = tex_quality_menu(q);
        rt_log("vk: ASTC textures re-encoded: %d top level(s) dropped from 1024-4095 texels (QELT_TEX_DROP=%s, "
               "%llu MiB of VRAM, %s), %d from 256 up (QELT_TEX_QUALITY=%s)",
               a, s && *s ? s : "auto", (unsigned long long)vram, discrete ? "discrete" : "not discrete", m, q);
    }
    *autod = a;
    *menud = m;
}

// The image binds to the NVN pool's own memory at its storage address.
int bind_pool_memory(VkCtx* c, Tex* e, VkImage img)
{
    // Returns 1 once the image lives in the pool's allocation, 0 when it cannot. On 0 the image is
    // left unbound and still belongs to the caller, which destroys it and makes another with its
    // own memory.
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(c->device, img, &req);
    // A driver may need more bytes for a depth image than NVN reserved. Binding it would reach
    // past the texture's storage into what the pool holds next, so it is refused unless the
    // setting allows the spill.
    if ((e->f.depth || e->f.stencil) && req.size > e->t.L.size && !vk_tex_knobs().pool_spill) {
        log_limited(&lim_bind, "vk_tex: depth %#llx %ux%u fmt %#x takes %#llx bytes for NVN's %#llx: own memory "
                    "(QELT_POOL_SPILL)",
                    (unsigned long long)e->key.addr, e->t.d.width, e->t.d.height, (unsigned)e->t.d.format,
                    (unsigned long long)req.size, (unsigned long long)e->t.L.size);
        return 0;
    }
    VkMemSpan sp;
    // The driver's size is resolved, not NVN's, and the offset must suit its alignment: with an
    // alignment of 0x10000, an offset of 0x18000 leaves 0x8000 and is refused.
    if (!vk_mem_resolve(e->key.addr, req.size, &sp) || !sp.alloc || (req.alignment && sp.alloc_offset % req.alignment))
        return 0;
    VmaAllocationInfo ai;
    vmaGetAllocationInfo(c->vma, sp.alloc, &ai);
    // The allocation already exists with a fixed memory type, so the image has to accept that
    // type; bit n of the mask stands for type n.
    if (!(req.memoryTypeBits & (1u << ai.memoryType)))
        return 0;
    if (vmaBindImageMemory2(c->vma, sp.alloc, sp.alloc_offset, img, nullptr) != VK_SUCCESS)
        return 0;
    // Records the allocation the image shares. e->alloc stays empty, which separates a borrowed
    // allocation from one made for the image itself.
    e->bound_to = sp.alloc;
    return 1;
}

// The image being allocated on this thread is a render target of the
// GPU-only window: the reserve is tried first.
thread_local int tl_rt;

// Declared early because vma_image needs it; the definition follows in the second unnamed
// namespace.
uint64_t image_bytes(VkCtx* c, const VkImageCreateInfo* ci);

}  // namespace

std::atomic<uint64_t> vk_tex_storage_rt_made{0};

// A render target in the reserve of its memory type, or in a dedicated
// allocation at the reserve's priority when it is larger than a reserve
// block (*place 2); else in the texture pool when the pool's memory type
// suits it (*place 1); else where the allocator puts it (*place 0).
VkResult vma_image(VkCtx* c, const VkImageCreateInfo* ci, const VmaAllocationCreateInfo* ai, VkImage* img,
                   VmaAllocation* alloc, uint8_t* place)
{
    // tl_rt is set by create_tex just before it calls, on the same thread, so the retries it makes
    // follow the same path.
    if (tl_rt) {
        uint32_t rt_type = 0;
        // The reserve is kept per memory type, so the type this image would get has to be known
        // before a pool can be asked for.
        if (vmaFindMemoryTypeIndexForImageInfo(c->vma, ci, ai, &rt_type) == VK_SUCCESS) {
            uint64_t block = 0;
            VmaPool rp = vk_tex_rt_pool(rt_type, &block);
            if (rp) {
                VmaAllocationCreateInfo p = *ai;
                p.pool = rp;
                if (vmaCreateImage(c->vma, ci, &p, img, alloc, nullptr) == VK_SUCCESS) {
                    *place = 2;
                    return VK_SUCCESS;
                }
                // An image larger than a block can never fit in the reserve, however empty that
                // is. A smaller one that failed found the reserve full, and goes on to the texture
                // pool.
                if (image_bytes(c, ci) > block) {
                    VmaAllocationCreateInfo d = *ai;
                    d.flags |= VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT;
                    // 0.5 is the priority Vulkan assumes when none is given, so with priorities
                    // turned off this allocation stands equal to the others.
                    d.priority = vk_mem_prio_mode() != 0 ? 0.9f : 0.5f;
                    if (vmaCreateImage(c->vma, ci, &d, img, alloc, nullptr) == VK_SUCCESS) {
                        *place = 2;
                        return VK_SUCCESS;
                    }
                }
            }
        }
    }
    uint32_t type = 0;
    VmaPool pool = vk_tex_pool_handle(&type);
    if (pool) {
        // Asks for the requirements from the create info alone, so no trial image has to be made
        // and destroyed.
        VkDeviceImageMemoryRequirements q{};
        q.sType = VK_STRUCTURE_TYPE_DEVICE_IMAGE_MEMORY_REQUIREMENTS;
        q.pCreateInfo = ci;
        VkMemoryRequirements2 m{};
        m.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
        vkGetDeviceImageMemoryRequirements(c->device, &q, &m);
        // The pool has one fixed memory type; an image that cannot live in it skips the pool.
        if (m.memoryRequirements.memoryTypeBits & (1u << type)) {
            VmaAllocationCreateInfo p = *ai;
            p.pool = pool;
            if (vmaCreateImage(c->vma, ci, &p, img, alloc, nullptr) == VK_SUCCESS) {
                *place = 1;
                return VK_SUCCESS;
            }
        }
    }
    *place = 0;
    // Failures in the pools above are dropped. The result the caller sees, and decides its memory
    // relief by, is that of this last attempt.
    return vmaCreateImage(c->vma, ci, ai, img, alloc, nullptr);
}

namespace {

// The memory size of an image made with ci; 0 when the device cannot say.
uint64_t image_bytes(VkCtx* c, const VkImageCreateInfo* ci)
{
    // Asks by create info, so it also works after a failed creation, when create_tex needs a size
    // to free memory for.
    VkDeviceImageMemoryRequirements q{};
    q.sType = VK_STRUCTURE_TYPE_DEVICE_IMAGE_MEMORY_REQUIREMENTS;
    q.pCreateInfo = ci;
    VkMemoryRequirements2 m{};
    m.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
    vkGetDeviceImageMemoryRequirements(c->device, &q, &m);
    return m.memoryRequirements.size;
}

// Once per NVN format and shape, for the first 64 shapes.
void fail_log(VkResult r, const TexKey* k, uint32_t w, uint32_t h, uint32_t d, uint32_t levels, uint32_t layers)
{
    static std::mutex mu;
    static uint32_t seen[64][4];
    static int n;
    std::lock_guard<std::mutex> g(mu);
    // Uses the size the guest asked for, before a top-level cut. Depth and level count are not
    // part of the key, so 3D textures that differ in depth alone share one message.
    uint32_t shape[4] = {(uint32_t)k->d.format, k->d.width, k->d.height, layers};
    for (int i = 0; i < n; i++)
        if (!memcmp(seen[i], shape, sizeof shape))
            return;
    if (n >= 64)
        return;
    memcpy(seen[n++], shape, sizeof shape);
    rt_log("vk: image creation failed (%d): nvn fmt %#x %ux%ux%u target %d levels %u layers %u", (int)r,
           (unsigned)k->d.format, w, h, d, k->d.target, levels, layers);
}

}  // namespace

// How many top levels to leave out so that the longest side s fits the limit. Applies to
// single-sampled 2D textures of 8192 texels or more, and gives 0 when the limit is off.
uint32_t tex_drop_for(int is_2d, uint32_t samples, uint32_t s, uint32_t levels, int64_t limit)
{
    if (!is_2d || samples >= 2 || s < 8192 || limit <= 0)
        return 0;
    uint32_t j = 0;
    // Finds the smallest halving count that fits: for s = 8192 and a limit of 1024 it passes 8192,
    // 4096 and 2048 and stops at j = 3.
    while (((uint64_t)s >> j) > (uint64_t)limit)
        j++;
    // At least one level must remain, because the cut starts the image at a smaller existing
    // level. With 3 levels the cap is 2, so 8192 goes down to 2048 even under a limit of 1024.
    uint32_t cap = levels ? levels - 1 : 0;
    if (j > cap)
        j = cap;
    return j > 15 ? 15 : j;
}

// The top levels to drop from an ASTC texture that is encoded again as BC7 or BC1. Other textures
// give 0, as do those above 4095 texels.
uint32_t tex_quality_drop(const TexVkFormat* f, uint32_t width, uint32_t height, uint32_t levels, int auto_drop,
                          int menu_drop)
{
    if (!f->astc_bc7)
        return 0;
    uint32_t s = width > height ? width : height, small = width < height ? width : height;
    if (s > 4095)
        return 0;
    // Below 1024 texels the menu setting alone counts; from 1024 on the larger of the two applies,
    // and they are not added.
    int d = s < 1024 ? menu_drop : (auto_drop > menu_drop ? auto_drop : menu_drop);
    // Tries the wanted drop first and then smaller ones. Level j must exist and its short side
    // must keep 32 texels: with a drop of 2, 1024x128 gives 128 >> 2 = 32 and passes, while
    // 1024x64 gives 16 and falls back to 1.
    for (int j = d; j >= 1; j--)
        if ((uint32_t)j + 1 <= levels && (small >> j) >= 32)
            return (uint32_t)j;
    return 0;
}

// Null and unknown words mean full quality, a drop of 0.
int tex_quality_menu(const char* s)
{
    if (s && !strcmp(s, "quarter"))
        return 2;
    if (s && !strcmp(s, "half"))
        return 1;
    return 0;
}

// Returns 1 when the block headers show that no block can carry alpha below 1. It reads headers
// and decodes no texels, so anything doubtful gives 0, and the texture then keeps an encoding with
// alpha. Bytes after the last whole 16-byte block are not looked at.
int astc_opaque(const uint8_t* p, uint64_t size)
{
    if (size < 16)
        return 0;
    int seen = 0;
    for (uint64_t o = 0; o + 16 <= size; o += 16) {
        uint64_t lo, hi;
        memcpy(&lo, p + o, 8);
        memcpy(&hi, p + o + 8, 8);
        // A void-extent block, one constant colour. Its alpha is the top 16 bits, and anything
        // short of 0xFFFF ends the search. Such blocks do not set seen, so an image made of
        // nothing else is not reported as opaque.
        if ((lo & 0x1FF) == 0x1FC) {
            if ((hi >> 48) < 0xFFFF)
                return 0;
            continue;
        }
        // Blocks of zero bytes are passed over without a verdict; storage that is entirely zero
        // therefore ends with seen at 0 and is not called opaque.
        if (!lo && !hi)
            continue;
        // A block mode of zero in the low 11 bits is reserved in ASTC, so the fields below could
        // not be trusted.
        if (!(lo & 0x7FF))
            return 0;
        // Holds the partition count less one. With one partition the endpoint mode is at bit 13;
        // with more, bits 23 and 24 say whether the partitions share a mode, and the shared mode
        // starts at bit 25. Mixed modes are not taken apart but count as not opaque.
        uint32_t parts = (uint32_t)(lo >> 11) & 3;
        uint32_t cem;
        if (parts) {
            if ((lo >> 23) & 3)
                return 0;
            cem = (uint32_t)(lo >> 25) & 0xF;
        } else {
            cem = (uint32_t)(lo >> 13) & 0xF;
        }
        // The set bits 4, 5, 10 and 12 to 15 are the ASTC endpoint modes that store alpha. Mode 8,
        // plain RGB, shifts to 0xF4 with a clear low bit and passes; mode 12 shifts to 0xF and
        // returns 0.
        if ((0xF430u >> cem) & 1)
            return 0;
        seen = 1;
    }
    return seen;
}

// 0 means the texture may become BC1; 1 to 5 name the first condition that failed. The scan of the
// storage comes last because it can visit every block, and null storage counts as not opaque.
int astc_bc1_class(uint32_t width, uint32_t height, uint64_t addr, int flags, const uint8_t* storage, uint64_t size)
{
    if (width > 4095 || height > 4095)
        return 1;
    if (!addr)
        return 2;
    // Matches addresses from 0x8000000000 up to 0x8FFFFFFFFF, the same test create_tex uses for
    // the GPU-only window.
    if ((addr >> 36) == 8)
        return 3;
    if (flags & 0x20)
        return 4;
    return storage && astc_opaque(storage, size) ? 0 : 5;
}

// Settles the encoding after tex_vk_format has picked BC7 (astc_bc7 == 1): back to RGBA8, on to
// BC1 (astc_bc7 == 2), or unchanged. vk and astc_bc7 must change together, since create_tex reads
// both.
void tex_astc_choice(TexVkFormat* f, uint32_t width, uint32_t height, int bc1_on, int cls)
{
    if (f->astc_bc7 != 1)
        return;
    // Small images are not worth re-encoding.
    if ((uint64_t)width * height < 65536) {
        // 256x256 is exactly 65536 and stays encoded; 256x255 is 65280 and becomes RGBA8. The ASTC
        // footprint stays set, so the image is still decoded.
        f->astc_bc7 = 0;
        f->vk = f->astc_srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
    } else if (bc1_on && cls == 0) {
        // The RGB form of BC1 has no alpha, which is why class 0 demands opaque blocks. The sRGB
        // choice is carried over.
        f->astc_bc7 = 2;
        f->vk = f->astc_srgb ? VK_FORMAT_BC1_RGB_SRGB_BLOCK : VK_FORMAT_BC1_RGB_UNORM_BLOCK;
    }
}

// Four device facts must hold together; create_tex passes the stored result on to
// vk_tex_gfx9_skip_block_ca.
int vk_tex_radv_gfx9(int radv, uint32_t vendor, uint32_t min_subgroup, int minmax_mapping)
{
    return radv && vendor == 0x1002 && min_subgroup == 64 && minmax_mapping;
}

// True for mipmapped 3D block textures at least as deep as they are wide and high in blocks, on
// the devices named by gfx9. 64x64x16 with 4x4 blocks gives (64 + 3) / 4 = 16, so depth 16 matches
// and depth 15 does not. The zero test guards the division.
int vk_tex_gfx9_skip_block_ca(int gfx9, int is_3d, uint32_t levels, uint32_t depth, uint32_t width, uint32_t height,
                              uint32_t bw, uint32_t bh)
{
    if (!bw || !bh || levels <= 1 || !is_3d || !gfx9)
        return 0;
    return depth >= (width + bw - 1) / bw && depth >= (height + bh - 1) / bh;
}

// The two counters are loaded one after the other, so while textures are being made the pair may
// come from slightly different moments.
void vk_tex_failed_counts(uint64_t* all, uint64_t* rt)
{
    *all = n_failed.load();
    *rt = n_failed_rt.load();
}

// Makes the record and its Vulkan image, or returns null with nothing left to free. The steps
// depend on each other: the format decides the cut, the final size decides which flags the device
// accepts, and the settled create info goes to memory. With defer_init set, the caller must record
// init_image before the image is used.
Tex* create_tex(const tex_t* t, const TexKey* k, int defer_init)
{
    VkCtx* c = vk_ctx();
    if (!c || k->d.target == 10)
        return nullptr;
    TexVkFormat f;
    if (!tex_vk_format(k->d.format, &f)) {
        log_limited(&lim_fmt, "texture format %#x has no Vulkan format: %s", (unsigned)k->d.format, f.reason);
        return nullptr;
    }
    int gpu_window = (k->addr >> 36) == 8;
    // Classifying may read the whole storage, so it runs only when BC1 is enabled and the texture
    // is large enough to stay encoded. Class 5, the default, keeps BC7, and unreadable guest
    // memory is passed as null and ends in class 5 at best.
    if (f.astc_bc7 == 1) {
        int bc1 = vk_tex_knobs().astc_bc1;
        int cls = 5;
        if (bc1 && (uint64_t)k->d.width * k->d.height >= 65536)
            cls = astc_bc1_class(k->d.width, k->d.height, k->addr, k->d.flags,
                                 mem_guest_readable(k->addr, t->L.size) ? t->mem : nullptr, t->L.size);
        tex_astc_choice(&f, k->d.width, k->d.height, bc1, cls);
    }
    // Comes after the ASTC choice, which may have changed f.vk; the support test has to see the
    // final format.
    if (!tex_vk_format_supported(&f)) {
        log_limited(&lim_feat, "texture format %#x: VkFormat %d lacks features %#x", (unsigned)k->d.format, (int)f.vk,
                    (unsigned)f.need);
        return nullptr;
    }

    // Shape.
    nvn_texlayout L;
    nvn_tex_layout(&k->d, &L);
    int target = k->d.target;
    VkImageType type = VK_IMAGE_TYPE_2D;
    uint32_t w = k->d.width ? k->d.width : 1, h = k->d.height ? k->d.height : 1, d = 1, layers = 1;
    // Settles type, depth and layers from the NVN target. 1D targets force the height to 1, and a
    // target not named here becomes a 2D image with one layer.
    switch (target) {
    case 0: type = VK_IMAGE_TYPE_1D, h = 1; break;
    case 2: type = VK_IMAGE_TYPE_3D, d = k->d.depth ? k->d.depth : 1; break;
    case 3: type = VK_IMAGE_TYPE_1D, h = 1, layers = L.layers ? L.layers : 1; break;
    case 4:
    case 6:
    case 8:
    case 9: layers = L.layers ? L.layers : 1; break;
    default: break;
    }
    uint32_t big = w > h ? w : h;
    if (d > big)
        big = d;
    // Counts the levels of a full chain from the largest side: 1024 gives 11, 1024 down to 1.
    // Vulkan refuses more, so the guest's count is cut to it.
    uint32_t full = 1;
    while ((big >> full) > 0)
        full++;
    uint32_t levels = k->d.levels ? k->d.levels : 1;
    if (levels > full)
        levels = full;
    uint32_t samples = k->d.samples > 1 ? (uint32_t)k->d.samples : 1;
    // Vulkan allows a multisampled image a single level.
    if (samples >= 2)
        levels = 1;
    int is2d = type == VK_IMAGE_TYPE_2D;
    uint32_t drop = tex_drop_for(is2d, samples, w > h ? w : h, levels, tex_max_limit());
    // The quality drop is considered only when the size limit cut nothing, so the two never add
    // up. It is kept to re-encoded textures with a guest address outside the GPU-only window.
    if (!drop && is2d && samples < 2 && k->addr && !gpu_window && !(k->d.flags & 0x20) && f.astc_bc7) {
        int a, m;
        quality_drops(&a, &m);
        drop = tex_quality_drop(&f, w, h, levels, a, m);
    }
    // Both drop functions stay below the level count, so at least one level is left. 8192x4096
    // with 14 levels and a drop of 3 becomes 1024x512 with 11. p.drop later records the shift
    // between guest and image levels.
    if (drop) {
        w = w >> drop ? w >> drop : 1;
        h = h >> drop ? h >> drop : 1;
        levels -= drop;
    }

    // Usage and flags.
    int colour = !f.depth && !f.stencil;
    VkFormatFeatureFlags feat = optimal_features(f.vk);
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = type;
    ci.format = f.vk;
    ci.extent = {w, h, d};
    ci.mipLevels = levels;
    ci.arrayLayers = layers;
    ci.samples = (VkSampleCountFlagBits)samples;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // These three usages match the colour features that the support test has just confirmed; the
    // others are added as the device's features allow.
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (feat & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT)
        ci.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (!colour && (feat & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT))
        ci.usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    if (colour) {
        // Mutable, so that views may use another compatible format than the image's. The format
        // list further down may narrow or remove this again.
        ci.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
        if (samples < 2 && (feat & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT))
            ci.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    }
    // Vulkan demands square 2D images with six layers or more and one sample for cube views. A
    // cube target that falls short is still made, and gets an array view type below if it has
    // several layers.
    int cube = (target == 8 || target == 9) && is2d && layers >= 6 && w == h && samples < 2;
    if (cube)
        ci.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    // Rendering into one slice of a 3D image goes through a 2D view, which needs this flag at
    // creation.
    if (type == VK_IMAGE_TYPE_3D && (ci.usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT))
        ci.flags |= VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT;

    uint8_t block_views = 0, block_ca_skipped = 0, fb_usage = 0, listed = 0;
    int bw = 1, bh = 1;
    nvn_fmt_bpb(k->d.format, &bw, &bh);
    // Looks for 4x4 block formats held exactly as the guest has them, so that a block can be
    // written as one texel of an uncompressed view. Textures that are decoded or encoded again
    // have vk != ideal and are left out.
    if (colour && samples < 2 && f.vk == f.ideal && !(gpu_window && (k->d.flags & 0x20)) && bw == 4 && bh == 4) {
        if (vk_tex_gfx9_skip_block_ca(vk_radv_gfx9, type == VK_IMAGE_TYPE_3D, levels, d, w, h, 4, 4)) {
            block_ca_skipped = 1;
            log_limited(&lim_gfx9, "texture %#x: 3D %ux%ux%u levels %u made without block-view COLOR_ATTACHMENT "
                        "(RADV GFX9 addrlib); a draw into it is left out and logged (vk_exec_rt)",
                        (unsigned)k->d.format, w, h, d, levels);
        } else {
            // Works on a copy: when the device refuses, ci is still the plain image.
            // EXTENDED_USAGE allows attachment usage that the block format itself lacks but a view
            // format has.
            VkImageCreateInfo b = ci;
            b.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
            b.flags |= VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
            if (type == VK_IMAGE_TYPE_3D)
                b.flags |= VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT;
            if (usage_ok(&b)) {
                ci = b;
                block_views = 1;
            }
        }
    }
    uint8_t astc_store = 0;
    // Lets the ASTC decoder write straight into the image as storage. The width compared is the
    // one after a cut, and a native ASTC image has astc_bw at 0 and never gets here.
    if (!block_views && colour && type == VK_IMAGE_TYPE_2D && samples < 2 && f.astc_bw && !(k->d.flags & 0x20) &&
        w <= (uint32_t)vk_tex_knobs().astc_store_maxw) {
        VkImageCreateInfo b = ci;
        int cand = 0;
        // A BC image is written through views that see a block as one texel, hence the block-view
        // flag; the RGBA8 case below needs no such view. If neither case applies, cand stays 0 and
        // b is thrown away.
        if (f.astc_bc7 && vk_astc_store_bc_ok(levels, layers)) {
            b.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT |
                       VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
            cand = 1;
        } else if (!f.astc_bc7 && vk_astc_gpu() &&
                   (f.vk == VK_FORMAT_R8G8B8A8_UNORM || f.vk == VK_FORMAT_R8G8B8A8_SRGB) && vk_astc_store_ok()) {
            b.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
            cand = 1;
        }
        b.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
        if (cand && usage_ok(&b)) {
            ci = b;
            astc_store = 1;
        }
    }
    const VkImageUsageFlags att = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    if (!block_views && c->feedback == 2 && (ci.usage & att)) {
        ci.usage |= VK_IMAGE_USAGE_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT;
        fb_usage = 1;
    }
    VkFormat twin = vk_srgb_twin(f.vk);
    // ci.pNext will point at fl, and fl at this array, so both must live until the last creation
    // attempt in this function.
    VkFormat list[2] = {f.vk, twin};
    VkImageFormatListCreateInfo fl{};
    fl.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO;
    fl.viewFormatCount = twin ? 2 : 1;
    fl.pViewFormats = list;
    // Listing the view formats lets the driver keep colour compression (DCC) on a render target
    // that would lose it if any view format were possible. Block-view images are left out, since
    // their views use formats outside the list.
    if ((ci.usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) && !block_views && format_list_on() &&
        (ci.flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT)) {
        int storage_ok = !(ci.usage & VK_IMAGE_USAGE_STORAGE_BIT) || vk_tex_knobs().format_list_storage;
        if (storage_ok) {
            // With no twin there is one view format, so the mutable flag goes instead of a list
            // being added. Either way listed is set, and vk_texture_view_format then holds views
            // to these formats.
            if (twin)
                ci.pNext = &fl;
            else
                ci.flags &= ~VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
            listed = 1;
        }
    }
    // From here the create info is relaxed in steps until the device takes it: first extended
    // usage to save storage, then storage is given up, then the feedback loop usage. Sampling,
    // copies and attachments are never given up.
    if ((ci.usage & VK_IMAGE_USAGE_STORAGE_BIT) && (ci.flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT) && !usage_ok(&ci)) {
        VkImageCreateInfo x = ci;
        x.flags |= VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
        if (usage_ok(&x)) {
            ci = x;
            log_limited(&lim_usage, "texture format %#x (VkFormat %d): storage kept with EXTENDED_USAGE",
                        (unsigned)k->d.format, (int)f.vk);
        }
    }
    if (!usage_ok(&ci) && (ci.usage & VK_IMAGE_USAGE_STORAGE_BIT)) {
        log_limited(&lim_usage, "texture format %#x (VkFormat %d): usage %#x refused with usage %#x; left out",
                    (unsigned)k->d.format, (int)f.vk, 8u, (unsigned)ci.usage);
        ci.usage &= ~VK_IMAGE_USAGE_STORAGE_BIT;
    }
    // fb_usage is cleared together with the bit, so the public record does not promise a usage the
    // image lacks.
    if (!usage_ok(&ci) && (ci.usage & VK_IMAGE_USAGE_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT)) {
        log_limited(&lim_usage, "texture format %#x (VkFormat %d): usage %#x refused with usage %#x; left out",
                    (unsigned)k->d.format, (int)f.vk, 0x80000u, (unsigned)ci.usage);
        ci.usage &= ~VK_IMAGE_USAGE_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT;
        fb_usage = 0;
    }
    if ((ci.usage & VK_IMAGE_USAGE_STORAGE_BIT) && (ci.usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT))
        vk_tex_storage_rt_made++;

    Tex* e = new (std::nothrow) Tex{};
    if (!e)
        rt_fatal("vk: out of memory for a texture");
    static std::atomic<uint64_t> serials{0};
    // Serials start at 1, so 0 is never a real one. Relaxed order is enough, as the number only
    // has to be unique.
    e->serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
    e->key = *k;
    e->last_ch = -1;
    e->seen = e->checked = tex_submit_epoch();
    e->t = *t;
    e->f = f;
    VkTexImage& p = e->pub;
    p.format = f.vk;
    p.type = type;
    // Taken after the fallbacks above, so it shows what the image really has and not what was
    // first wanted.
    p.usage = ci.usage;
    p.width = w, p.height = h, p.depth = d, p.levels = levels, p.layers = layers, p.samples = samples;
    p.addr = k->addr;
    p.alpha_one = f.alpha_one;
    memcpy(p.chan, f.chan, 4);
    p.mirrored = (uint8_t)tex_mirrored(t);
    p.block_views = block_views;
    p.astc_store = astc_store;
    p.block_ca_skipped = block_ca_skipped;
    p.fb_usage = fb_usage;
    p.listed = listed;
    // Left undefined for an unlisted image, where vk_texture_view_format does not consult it.
    p.twin = listed ? twin : VK_FORMAT_UNDEFINED;
    p.drop = (uint8_t)drop;
    uint8_t sw[4] = {(uint8_t)k->d.swizzle_r, (uint8_t)k->d.swizzle_g, (uint8_t)k->d.swizzle_b,
                     (uint8_t)k->d.swizzle_a};
    // Four zero selectors mean that none was given; they become the identity 2, 3, 4, 5, which is
    // R, G, B, A.
    if (!sw[0] && !sw[1] && !sw[2] && !sw[3])
        sw[0] = 2, sw[1] = 3, sw[2] = 4, sw[3] = 5;
    memcpy(p.swz, sw, 4);
    p.aspect = f.depth && f.stencil ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT
               : f.depth           ? VK_IMAGE_ASPECT_DEPTH_BIT
               : f.stencil         ? VK_IMAGE_ASPECT_STENCIL_BIT
                                   : VK_IMAGE_ASPECT_COLOR_BIT;
    // The order matters: a cube is tested before the array case, because its six layers would
    // match layers >= 2. Targets 4 and 6 get an array view even with one layer.
    if (type == VK_IMAGE_TYPE_1D)
        p.view_type = target == 3 ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D;
    else if (type == VK_IMAGE_TYPE_3D)
        p.view_type = VK_IMAGE_VIEW_TYPE_3D;
    else if (cube)
        p.view_type = target == 9 ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY : VK_IMAGE_VIEW_TYPE_CUBE;
    else if (target == 4 || target == 6 || layers >= 2)
        p.view_type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    else
        p.view_type = VK_IMAGE_VIEW_TYPE_2D;

    // Sparse textures of the GPU-only window: a sparse-residency image.
    uint32_t sp_levels = levels, sp_layers = layers;
    // Negative is a failure, 1 means a sparse image was made. In the second case p.image is
    // expected to be set, which skips both memory paths below, and the level and layer counts are
    // taken back from the call.
    int sp = vk_sparse_create(&ci, &k->d, k->addr, L.size, &p.image, &e->sparse_tail, &sp_levels, &sp_layers);
    if (sp < 0) {
        n_failed++;
        delete e;
        return nullptr;
    }
    if (sp == 1) {
        e->sparse = 1;
        p.levels = sp_levels;
        p.layers = sp_layers;
    }

    // Memory: the pool's own in the GPU-only window, else our own.
    if (gpu_window && !p.image) {
        VkImage img = VK_NULL_HANDLE;
        if (vkCreateImage(c->device, &ci, nullptr, &img) == VK_SUCCESS) {
            // Sharing the pool's memory avoids a second copy of the texture. bound also keeps
            // init_image from clearing a colour image over the pool's bytes.
            if (bind_pool_memory(c, e, img)) {
                p.image = img;
                p.bound = 1;
            } else {
                // An image that failed to bind is not reused: it is destroyed, and the path below
                // creates a new one with an allocation of its own.
                vkDestroyImage(c->device, img, nullptr);
                log_limited(&lim_bind, "texture %#llx (%ux%u fmt %#x, %u levels, %u layers) cannot alias its pool "
                            "memory; own memory instead",
                            (unsigned long long)k->addr, w, h, (unsigned)k->d.format, levels, layers);
            }
        }
    }
    if (!p.image) {
        VmaAllocationCreateInfo ac{};
        ac.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        // Set on each pass, to 0 as well as 1, so a value from the thread's last texture does not
        // leak into this one.
        tl_rt = gpu_window && (ci.usage & att);
        VkResult r = vma_image(c, &ci, &ac, &p.image, &e->alloc, &e->place);
        if (r == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
            // Released images go first, oldest first, twice the image's
            // size at a time; then idle mirrored ones, which their storage
            // rebuilds; then the memory relief of the whole run.
            uint64_t need = 2 * image_bytes(c, &ci) + (16ull << 20);
            // For a 64 MiB image need is 2 * 64 + 16 = 144 MiB. The loop ends after eight rounds,
            // on success, on another error, or when the released list is empty. vk_mem_collect
            // runs between trimming and the retry.
            for (int round = 0; round < 8 && r == VK_ERROR_OUT_OF_DEVICE_MEMORY && rel_head; round++) {
                vk_texture_trim(need);
                vk_mem_collect();
                r = vma_image(c, &ci, &ac, &p.image, &e->alloc, &e->place);
            }
            // evict_idle gets the same arguments and its result replaces r, so no separate retry
            // follows it.
            if (r == VK_ERROR_OUT_OF_DEVICE_MEMORY)
                r = evict_idle(c, &ci, &ac, &p.image, &e->alloc, &e->place);
            if (r == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
                vk_mem_relieve(need, "an image");
                r = vma_image(c, &ci, &ac, &p.image, &e->alloc, &e->place);
            }
        }
        // Reached for any error, not just lack of memory. The record was never handed out, so
        // deleting it here is enough.
        if (r != VK_SUCCESS) {
            n_failed++;
            if (gpu_window && (ci.usage & att))
                n_failed_rt++;
            fail_log(r, k, w, h, d, levels, layers);
            delete e;
            return nullptr;
        }
        VmaAllocationInfo ai;
        vmaGetAllocationInfo(c->vma, e->alloc, &ai);
        // The size the allocator really gave. Sparse and pool-bound images never reach this line
        // and keep 0.
        e->rel_bytes = ai.size;
    }
    if (!defer_init) {
        VkCommandBuffer cb = vk_upload_begin();
        init_image(e, cb);
        vk_upload_end();
    }
    return e;
}

// Takes a new image from UNDEFINED to GENERAL and zeroes it where nothing else will supply its
// contents. It must be recorded ahead of any other use of the image in cb's order.
void init_image(Tex* e, VkCommandBuffer cb)
{
    VkImageSubresourceRange range{};
    range.aspectMask = e->pub.aspect;
    range.levelCount = VK_REMAINING_MIP_LEVELS;
    range.layerCount = VK_REMAINING_ARRAY_LAYERS;
    VkImageMemoryBarrier2 ib{};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    // The source stage and access stay zero, as a new image has no earlier work to wait for; the
    // wide destination makes whatever comes next wait for the layout change.
    ib.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    ib.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = e->pub.image;
    ib.subresourceRange = range;
    VkDependencyInfo dep{};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &ib;
    rc_vkCmdPipelineBarrier2(cb, &dep);

    int cleared = 0;
    if (e->sparse) {
        // Only the private levels have memory of their own to zero.
        const VkSparseTail& st = e->sparse_tail;
        if (st.zero_bytes && st.first < e->pub.levels) {
            VkBuffer zb;
            void* map = vk_staging(st.zero_bytes, &zb, nullptr);
            memset(map, 0, st.zero_bytes);
            // One region per level and layer: 3 private levels of 6 layers make 18.
            uint32_t n = (e->pub.levels - st.first) * e->pub.layers;
            VkBufferImageCopy* r = (VkBufferImageCopy*)calloc(n, sizeof *r);
            if (!r)
                rt_fatal("vk: out of memory for sparse tail initialization");
            uint32_t k = 0;
            for (uint32_t l = st.first; l < e->pub.levels; l++)
                for (uint32_t L = 0; L < e->pub.layers; L++) {
                    // calloc left bufferOffset at 0, so the regions all read the same zero bytes;
                    // zero_bytes therefore has to cover the largest single region and not their
                    // sum.
                    VkBufferImageCopy& c = r[k++];
                    c.imageSubresource.aspectMask = st.aspect;
                    c.imageSubresource.mipLevel = l;
                    c.imageSubresource.baseArrayLayer = L;
                    c.imageSubresource.layerCount = 1;
                    // A shift can reach 0 on the short side, and Vulkan needs at least 1: width 4
                    // at level 3 becomes 1.
                    c.imageExtent = {e->pub.width >> l ? e->pub.width >> l : 1,
                                     e->pub.height >> l ? e->pub.height >> l : 1, 1};
                }
            rc_vkCmdCopyBufferToImage(cb, zb, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, n, r);
            free(r);
            // Makes the zeros visible to later work. This path has its own barrier for the copy
            // stage, so cleared stays 0 and the clear barrier at the end is skipped.
            vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                  VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                  VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
        }
    } else if (e->f.depth || e->f.stencil) {
        VkClearDepthStencilValue z{};
        rc_vkCmdClearDepthStencilImage(cb, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, &z, 1, &range);
        cleared = 1;
    } else {
        // Colour is cleared only on request, and not where contents come from elsewhere: a bound
        // image shows the pool's bytes, a mirrored one is filled from its guest storage.
        // Compressed formats cannot be cleared this way.
        if (vk_tex_knobs().fix_zero && !e->pub.bound && !e->pub.mirrored && !is_block_compressed(e->pub.format)) {
            VkClearColorValue z{};
            rc_vkCmdClearColorImage(cb, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, &z, 1, &range);
            cleared = 1;
        }
    }
    // Without this barrier a later draw or upload could overlap the clear and be overwritten by
    // its zeros.
    if (cleared) {
        VkMemoryBarrier2 mb{};
        mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
        mb.srcStageMask = VK_PIPELINE_STAGE_2_CLEAR_BIT;
        mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        VkDependencyInfo d2{};
        d2.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        d2.memoryBarrierCount = 1;
        d2.pMemoryBarriers = &mb;
        rc_vkCmdPipelineBarrier2(cb, &d2);
    }
}
