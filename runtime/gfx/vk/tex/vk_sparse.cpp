// Sparse textures: which NVN textures become Vulkan sparse-residency images,
// how their 64 KiB tiles fall onto the image's sparse blocks, the private
// memory of the levels outside the tiles and of the mip tail, remembered
// failures, rebinding on remap and destruction. The tile slots and the binds
// themselves are in vk_sparse_slots.cpp.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_sparse_int.h"
#include "gfx/vk/tex/vk_tex_knobs.h"

namespace vksp {

// Guards the image list, the counts below and the failure table s_fails. It is not recursive, and
// tail_alloc takes it itself, so tail_alloc must run with it free.
std::mutex sp_lock;
// Head of a singly linked list through SparseImg::next. vk_sparse_create puts records at the front
// and vk_sparse_destroy unlinks them.
SparseImg* images;
int64_t n_images, ntail_pending, n_tail_writes, n_host_blocks, ndirty;
// Sum of va_size over the live sparse images, in bytes. Creation adds exactly what destruction
// subtracts, and the failure table compares against it.
uint64_t sparse_va;

}  // namespace vksp

using namespace vksp;

const char* const vk_sparse_va_hint =
    "vk: sparse: the GPU's address space is full; on an older AMD GPU the amdgpu kernel module sizes it from the "
    "RAM: `options amdgpu vm_size=1024` in /etc/modprobe.d/ (and a reboot) raises it";

// 1 when an NVN tile covers a whole number of Vulkan blocks in both directions, so that a tile can
// be bound without splitting a block: a 256x128 tile over 128x128 blocks is 2x1 and fits, a
// 192x128 tile does not.
int vk_sparse_tile_fits(uint32_t ntw, uint32_t nth, uint32_t gw, uint32_t gh, uint32_t levels, int vkfmt, char* msg,
                        size_t cap)
{
    // The zero tests come first because the remainders would otherwise divide by zero. The limit
    // of 16 levels also keeps the per-level loops of vk_sparse_create in range.
    if (gw && gh && ntw && nth && ntw % gw == 0 && nth % gh == 0 && levels <= 16)
        return 1;
    if (cap)
        snprintf(msg, cap, "vk: sparse: NVN tile %ux%u is not whole Vulkan blocks of %ux%u (VkFormat %d)", ntw, nth, gw,
                 gh, vkfmt);
    return 0;
}

// Only builds the text and the hint flag; the caller decides what is logged and how often. With
// cap 0 the hint is still set and msg is not touched.
void vk_sparse_fail_text(const VkSparseFailInfo* f, int radv, int single_made, int* hint, char* msg, size_t cap)
{
    *hint = radv ? 1 : 0;
    if (!cap)
        return;
    if (single_made)
        snprintf(msg, cap,
                 "vk: sparse: %ux%u layers %u: base level only, %llu MiB, after the full %u-level image did not fit "
                 "(%llu MiB in %lld sparse images live)",
                 f->w, f->h, f->layers, (unsigned long long)(f->single_bytes >> 20), f->levels,
                 (unsigned long long)(f->live_bytes >> 20), (long long)f->live_images);
    else
        snprintf(msg, cap,
                 "vk: sparse: vkCreateImage failed (%d; VkFormat %d %ux%u layers %u levels %u, NVN storage %llu MiB; "
                 "%llu MiB in %lld sparse images live, device sparse address space %llu MiB)",
                 f->result, f->vkfmt, f->w, f->h, f->layers, f->levels, (unsigned long long)(f->storage >> 20),
                 (unsigned long long)(f->live_bytes >> 20), (long long)f->live_images,
                 (unsigned long long)(f->device_space >> 20));
}

namespace {

// One image shape whose creation failed, with the live sparse address space at that moment. While
// at least that much is live, another try is taken to be pointless.
struct SparseFail {
    VkFormat fmt;
    uint32_t w, h, layers, levels;
    uint64_t size, live;
};
SparseFail s_fails[16];
int ns_fails;

// Log budgets: fetch_sub returns the value before the decrement, so the first 8 calls log and
// later ones stay silent.
std::atomic<int> warn_left{8};
std::atomic<int> single_left{8};
std::atomic<int> radv_logged{0};
std::atomic<int> host_logged{0};
std::atomic<int> images_off_logged{0};

void warn(const char* msg)
{
    if (warn_left.fetch_sub(1) > 0)
        rt_log("%s", msg);
}

// exchange returns the old value, so only the first caller to find the setting off logs it, even
// with several threads.
int sparse_images_on(void)
{
    int on = vk_tex_knobs().sparse_images;
    if (!on && !images_off_logged.exchange(1))
        rt_log("vk: sparse images off (QELT_SPARSE_IMAGES=0): sparse textures get all their memory");
    return on;
}

// sp_lock held.
int fail_known(const VkImageCreateInfo* ci, uint64_t size)
{
    // Every field must match, the NVN size included; a shape that differs in just its layers is
    // tried afresh.
    for (int i = 0; i < ns_fails; i++) {
        SparseFail& f = s_fails[i];
        if (f.fmt != ci->format || f.w != ci->extent.width || f.h != ci->extent.height || f.layers != ci->arrayLayers ||
            f.levels != ci->mipLevels || f.size != size)
            continue;
        // Example: a failure noted at 900 MiB live still counts at 900 or 1000 MiB. At 800 MiB the
        // entry is dropped and the image gets a new try.
        if (sparse_va >= f.live)
            return 1;
        // The last entry fills the hole, as the order of the table does not matter.
        s_fails[i] = s_fails[--ns_fails];
        return 0;
    }
    return 0;
}

// Needs sp_lock held, as it reads sparse_va and changes the table.
void fail_add(const VkImageCreateInfo* ci, uint64_t size)
{
    for (int i = 0; i < ns_fails; i++) {
        SparseFail& f = s_fails[i];
        if (f.fmt == ci->format && f.w == ci->extent.width && f.h == ci->extent.height &&
            f.layers == ci->arrayLayers && f.levels == ci->mipLevels && f.size == size) {
            // A repeated failure refreshes the mark instead of adding a second entry for the same
            // shape.
            f.live = sparse_va;
            return;
        }
    }
    // With 16 entries in use a new failure is not remembered; such an image just goes through
    // vkCreateImage again next time.
    if (ns_fails < 16)
        s_fails[ns_fails++] = {ci->format, ci->extent.width, ci->extent.height, ci->arrayLayers, ci->mipLevels, size,
                               sparse_va};
}

// Sparse blocks needed to cover a w x h level, rounded up in each direction and at least 1:
// 300x100 with 128x128 blocks gives 3 * 1 = 3.
uint32_t blocks_of(uint32_t w, uint32_t h, uint32_t gw, uint32_t gh)
{
    uint32_t bx = (w + gw - 1) / gw, by = (h + gh - 1) / gh;
    return (bx ? bx : 1) * (by ? by : 1);
}

// The private memory of levels nlev.. and the mip tail; 0 when there is none
// or none could be had (logged).
void tail_alloc(VkCtx* c, SparseImg* s)
{
    // Blocks of a single layer, over the levels that have Vulkan blocks but take no memory from
    // NVN tiles.
    s->tail_blocks = 0;
    for (uint32_t l = s->nlev; l < s->tail_end; l++)
        s->tail_blocks += blocks_of(lvl_w(s, l), lvl_h(s, l), s->gw, s->gh);
    uint32_t copies = 0;
    // The format either shares one mip tail among all layers or has one per layer. tail_bind_count
    // repeats this choice and the two must agree, or the binds run past the memory.
    if (s->has_req && s->tail_end < s->nmips && s->tail_req.imageMipTailSize)
        copies = (s->tail_req.formatProperties.flags & VK_SPARSE_IMAGE_FORMAT_SINGLE_MIPTAIL_BIT) ? 1 : s->layers;
    // Each mip tail copy is rounded up to whole slots: 100 KiB with 64 KiB slots takes 128 KiB.
    VkDeviceSize tail_round = (s->tail_req.imageMipTailSize + s->slot_size - 1) / s->slot_size * s->slot_size;
    // Example with 64 KiB slots, 2 layers, 3 blocks a layer and 2 tails of 128 KiB: 384 + 256 =
    // 640 KiB. The blocks come first and the tails after them, the order in which tail_binds hands
    // the memory out.
    VkDeviceSize bytes = (VkDeviceSize)s->layers * s->slot_size * s->tail_blocks + copies * tail_round;
    if (!bytes)
        return;
    VkMemoryRequirements mr{};
    mr.size = bytes;
    mr.alignment = s->slot_size;
    mr.memoryTypeBits = s->type_bits;
    VmaAllocation a = nullptr;
    // Starts as a failure, so that an image without usable memory types takes the same logged path
    // as a failed allocation.
    VkResult r = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    int host = 0;
    if (s->type_bits) {
        VmaAllocationCreateInfo ac{};
        ac.requiredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        r = vmaAllocateMemory(c->vma, &mr, &ac, &a, nullptr);
        // The second try only prefers device-local memory, so it may land elsewhere; slower memory
        // is accepted rather than none.
        if (r != VK_SUCCESS) {
            VmaAllocationCreateInfo ac2{};
            ac2.preferredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
            r = vmaAllocateMemory(c->vma, &mr, &ac2, &a, nullptr);
            host = r == VK_SUCCESS;
        }
    }
    if (r != VK_SUCCESS) {
        rt_log("vk: sparse: no memory for the %llu KiB of levels outside the tiles (%ux%u layers %u)",
               (unsigned long long)(bytes >> 10), s->w, s->h, s->layers);
        // tail_alloc stays null here, which makes tail_binds emit nothing and vk_sparse_create
        // report no private tail.
        return;
    }
    if (host) {
        std::lock_guard<std::mutex> g(sp_lock);
        n_host_blocks++;
        if (!host_logged.exchange(1))
            rt_log("vk: sparse: memory outside the GPU's own (device-local full or too small)");
    }
    VmaAllocationInfo ai;
    vmaGetAllocationInfo(c->vma, a, &ai);
    s->tail_alloc = a;
    // VMA may place the allocation inside a larger VkDeviceMemory, so every bind offset has to
    // start from tail_base and not from 0.
    s->tail_mem = ai.deviceMemory;
    s->tail_base = ai.offset;
    // The binds are still owed. tail_bind_now clears this in the ordered mode; otherwise
    // vk_sparse_create counts the image in ntail_pending.
    s->tail_pending = 1;
    rt_log("vk: sparse: %ux%u layers %u: levels %u-%u in blocks (%u a layer), mip tail from %u: offset %#llx size %#llx "
           "stride %#llx flags %#x",
           s->w, s->h, s->layers, s->nlev, s->tail_end ? s->tail_end - 1 : 0, s->tail_blocks, s->tail_end,
           (unsigned long long)s->tail_req.imageMipTailOffset, (unsigned long long)s->tail_req.imageMipTailSize,
           (unsigned long long)s->tail_req.imageMipTailStride, (unsigned)s->tail_req.formatProperties.flags);
}

// The ordered mode binds the private memory at creation.
void tail_bind_now(SparseImg* s)
{
    // Two passes: tail_bind_count gives the array sizes, then tail_binds fills the arrays using
    // the same variables as write positions, which is why they go back to 0 in between.
    uint32_t nib = 0, nob = 0;
    tail_bind_count(s, &nib, &nob);
    VkSparseImageMemoryBind* ib = (VkSparseImageMemoryBind*)calloc(nib ? nib : 1, sizeof *ib);
    VkSparseMemoryBind* ob = (VkSparseMemoryBind*)calloc(nob ? nob : 1, sizeof *ob);
    if (!ib || !ob)
        rt_fatal("vk: out of memory (sparse tail binds)");
    nib = nob = 0;
    tail_binds(s, ib, &nib, ob, &nob);
    VkSparseImageMemoryBindInfo ii{s->img, nib, ib};
    VkSparseImageOpaqueMemoryBindInfo oi{s->img, nob, ob};
    VkBindSparseInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BIND_SPARSE_INFO;
    // Each kind of bind is attached only when it has entries, since an image may have blocks but
    // no mip tail, or the reverse.
    if (nib) {
        bi.imageBindCount = 1;
        bi.pImageBinds = &ii;
    }
    if (nob) {
        bi.imageOpaqueBindCount = 1;
        bi.pImageOpaqueBinds = &oi;
    }
    // Kept in the record and returned by vk_sparse_destroy.
    s->bind_fence = bind_now_ordered(&bi);
    s->tail_pending = 0;
    free(ib);
    free(ob);
}

}  // namespace

namespace vksp {

// Upper bounds for tail_binds, worked out from the geometry alone. They are not zero when the
// allocation failed, although tail_binds then writes nothing.
void tail_bind_count(const SparseImg* s, uint32_t* nib, uint32_t* nob)
{
    *nib = s->layers * s->tail_blocks;
    uint32_t copies = 0;
    if (s->has_req && s->tail_end < s->nmips && s->tail_req.imageMipTailSize)
        copies = (s->tail_req.formatProperties.flags & VK_SPARSE_IMAGE_FORMAT_SINGLE_MIPTAIL_BIT) ? 1 : s->layers;
    *nob = copies;
}

// Appends at *nib and *nob and advances both, so the caller sets their start and must leave room
// for the counts of tail_bind_count.
void tail_binds(const SparseImg* s, VkSparseImageMemoryBind* ib, uint32_t* nib, VkSparseMemoryBind* ob, uint32_t* nob)
{
    if (!s->tail_alloc)
        return;
    // Runs through the private memory in the order layer, level, row, column, then the mip tails.
    // The total must match the size computed in tail_alloc.
    VkDeviceSize off = s->tail_base;
    for (uint32_t L = 0; L < s->layers; L++)
        for (uint32_t l = s->nlev; l < s->tail_end; l++) {
            uint32_t w = lvl_w(s, l), h = lvl_h(s, l);
            for (uint32_t y = 0; y < h; y += s->gh)
                for (uint32_t x = 0; x < w; x += s->gw) {
                    VkSparseImageMemoryBind& b = ib[(*nib)++];
                    memset(&b, 0, sizeof b);
                    b.subresource.aspectMask = s->aspect;
                    b.subresource.mipLevel = l;
                    b.subresource.arrayLayer = L;
                    b.offset = {(int32_t)x, (int32_t)y, 0};
                    // Clipped at the level's edge, as Vulkan wants an extent that is a whole block
                    // or ends at the edge: with 128-wide blocks a 300-wide level gets 128, 128 and
                    // 44.
                    b.extent = {s->gw < w - x ? s->gw : w - x, s->gh < h - y ? s->gh : h - y, 1};
                    b.memory = s->tail_mem;
                    b.memoryOffset = off;
                    // A clipped block still uses a full slot of memory.
                    off += s->slot_size;
                }
        }
    uint32_t copies = 0, dummy = 0;
    tail_bind_count(s, &dummy, &copies);
    VkDeviceSize round = (s->tail_req.imageMipTailSize + s->slot_size - 1) / s->slot_size * s->slot_size;
    for (uint32_t i = 0; i < copies; i++) {
        VkSparseMemoryBind& b = ob[(*nob)++];
        memset(&b, 0, sizeof b);
        // With a tail per layer, layer i's tail lies i strides after the first in the image's
        // opaque address range. With a single shared tail only i = 0 occurs.
        b.resourceOffset = s->tail_req.imageMipTailOffset + i * s->tail_req.imageMipTailStride;
        b.size = s->tail_req.imageMipTailSize;
        b.memory = s->tail_mem;
        b.memoryOffset = off;
        off += round;
    }
}

}  // namespace vksp

// Returns 1 with a sparse image in *out, 0 when the texture does not become one, and -1 when a big
// image could not be created now or is remembered as failing. On 1 *levels may be smaller than
// asked, down to 1.
int vk_sparse_create(const VkImageCreateInfo* ci0, const nvn_texdesc* d, uint64_t addr, uint64_t size, VkImage* out,
                     VkSparseTail* tail, uint32_t* levels, uint32_t* layers)
{
    *out = VK_NULL_HANDLE;
    memset(tail, 0, sizeof *tail);
    *levels = ci0->mipLevels;
    *layers = ci0->arrayLayers;
    if (!sparse_images_on())
        return 0;
    // Only addresses from 0x8000000000 to 0x8FFFFFFFFF pass the first test, the range whose bits
    // from 36 up equal 8.
    if ((addr >> 36) != 8 || !(d->flags & 0x20) || ci0->imageType != VK_IMAGE_TYPE_2D ||
        ci0->samples != VK_SAMPLE_COUNT_1_BIT || !(ci0->usage & VK_IMAGE_USAGE_SAMPLED_BIT))
        return 0;
    VkCtx* c = vk_ctx();
    if (!c)
        return 0;
    VkImageCreateInfo ci = *ci0;
    // Residency requires the binding flag and lets parts of the image stay unbound; aliasing
    // allows the same memory to be bound in more than one place.
    ci.flags |= VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT |
                VK_IMAGE_CREATE_SPARSE_ALIASED_BIT;
    if (d->target != 8 && d->target != 9)
        ci.flags &= ~VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    // Removed before the format query, so that the query and vkCreateImage see the same usage.
    ci.usage &= ~VK_IMAGE_USAGE_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT;

    VkSparseImageFormatProperties fp[4];
    uint32_t nfp = 4;
    vkGetPhysicalDeviceSparseImageFormatProperties(c->phys, ci.format, ci.imageType, ci.samples, ci.usage, ci.tiling,
                                                   &nfp, fp);
    char msg[512];
    // No entry means the format cannot be sparse with this usage. A nonstandard block size is
    // turned down as well.
    if (!nfp || (fp[0].flags & VK_SPARSE_IMAGE_FORMAT_NONSTANDARD_BLOCK_SIZE_BIT)) {
        snprintf(msg, sizeof msg, "vk: sparse: VkFormat %d usage %#x has no standard sparse blocks", (int)ci.format,
                 (unsigned)ci.usage);
        warn(msg);
        return 0;
    }
    uint32_t gw = fp[0].imageGranularity.width, gh = fp[0].imageGranularity.height;
    vk_sparse_granularity_texels(ci.format, &gw, &gh);
    // Only images of 64 MiB or more with at least 2 levels use the failure table; smaller ones are
    // tried each time and return 0 on failure.
    int big = size >= (64ull << 20) && ci.mipLevels >= 2;
    if (big) {
        std::lock_guard<std::mutex> g(sp_lock);
        if (fail_known(&ci, size))
            return -1;
    }
    sparse_layout tl;
    vk_tex_hooks().front.sparse_tile_layout(d, &tl);
    if (!vk_sparse_tile_fits((uint32_t)tl.width, (uint32_t)tl.height, gw, gh, (uint32_t)tl.levels, (int)ci.format, msg,
                             sizeof msg)) {
        warn(msg);
        return 0;
    }

    VkImage img = VK_NULL_HANDLE;
    VkResult r = vkCreateImage(c->device, &ci, nullptr, &img);
    int single = 0;
    if (r != VK_SUCCESS) {
        VkResult r1 = r;
        // The second try keeps only the base level, which needs less address space. An image that
        // already has one level has nothing left to drop.
        if (ci.mipLevels >= 2) {
            VkImageCreateInfo c1 = ci;
            c1.mipLevels = 1;
            if (vkCreateImage(c->device, &c1, nullptr, &img) == VK_SUCCESS)
                single = 1;
        }
        int hint = 0;
        VkSparseFailInfo fi{};
        fi.result = (int)r1;
        fi.vkfmt = (int)ci.format;
        fi.w = ci.extent.width, fi.h = ci.extent.height, fi.layers = ci.arrayLayers, fi.levels = ci.mipLevels;
        fi.storage = size;
        fi.device_space = c->props.limits.sparseAddressSpaceSize;
        {
            std::lock_guard<std::mutex> g(sp_lock);
            fi.live_bytes = sparse_va;
            fi.live_images = n_images;
        }
        if (single) {
            VkMemoryRequirements mr;
            vkGetImageMemoryRequirements(c->device, img, &mr);
            fi.single_bytes = mr.size;
        }
        // msg describes the first failure or the base-level image; which budget it is logged under
        // depends on single below.
        vk_sparse_fail_text(&fi, vk_caps.driver_id == VK_DRIVER_ID_MESA_RADV, single, &hint, msg, sizeof msg);
        if (hint && !radv_logged.exchange(1))
            rt_log("%s", vk_sparse_va_hint);
        if (!single) {
            warn(msg);
            if (!big)
                return 0;
            std::lock_guard<std::mutex> g(sp_lock);
            fail_add(&ci, size);
            return -1;
        }
        if (single_left.fetch_sub(1) > 0)
            rt_log("%s", msg);
        // From here on ci describes the image really made, so nmips and *levels become 1.
        ci.mipLevels = 1;
    }

    // Zeroed memory matters: tail_alloc, tail_pending, ndl and bind_fence count as unset until
    // something writes them.
    SparseImg* s = (SparseImg*)calloc(1, sizeof(SparseImg));
    if (!s)
        rt_fatal("vk: out of memory (sparse image)");
    s->img = img;
    s->addr = addr;
    s->size = size;
    s->aspect = fp[0].aspectMask;
    s->fmt = ci.format;
    s->w = ci.extent.width;
    s->h = ci.extent.height;
    s->layers = ci.arrayLayers;
    s->ntw = (uint32_t)tl.width;
    s->nth = (uint32_t)tl.height;
    s->gw = gw;
    s->gh = gh;
    s->nnvn = (uint32_t)tl.levels;
    VkMemoryRequirements mr;
    vkGetImageMemoryRequirements(c->device, img, &mr);
    s->va_size = mr.size;
    // For a sparse image the required alignment is the size of one sparse block in bytes, which
    // makes it the unit of all slot arithmetic.
    s->slot_size = mr.alignment;
    s->type_bits = mr.memoryTypeBits;
    uint32_t nreq = 1;
    s->has_req = 0;
    vkGetImageSparseMemoryRequirements(c->device, img, &nreq, &s->tail_req);
    s->has_req = nreq >= 1;
    s->nmips = ci.mipLevels;
    // nlev is the number of levels backed by NVN tiles: levels that both sides have and that lie
    // before Vulkan's mip tail. Levels nlev to tail_end - 1 get private blocks, the rest is the
    // mip tail. Example: 5 NVN levels, 9 image levels and a tail from level 7 give nlev 5, private
    // blocks for levels 5 and 6, and a tail of levels 7 and 8.
    s->nlev = s->nnvn < s->nmips ? s->nnvn : s->nmips;
    if (s->has_req && s->tail_req.imageMipTailFirstLod < s->nlev)
        s->nlev = s->tail_req.imageMipTailFirstLod;
    s->tail_end = s->has_req && s->tail_req.imageMipTailFirstLod < s->nmips ? s->tail_req.imageMipTailFirstLod
                                                                           : s->nmips;
    if (s->tail_end < s->nlev)
        s->tail_end = s->nlev;
    uint32_t pages = 0, blocks = 0;
    // Goes over all NVN levels, even those the image lacks, because their pages still take up room
    // in the guest's layout and the next layer starts after them. Blocks are counted only for the
    // levels bound from tiles.
    for (uint32_t l = 0; l < s->nnvn; l++) {
        uint32_t w = lvl_w(s, l), h = lvl_h(s, l);
        s->tiles_x[l] = (w + s->ntw - 1) / s->ntw;
        s->tiles_y[l] = (h + s->nth - 1) / s->nth;
        s->tile0[l] = pages;
        pages += s->tiles_x[l] * s->tiles_y[l];
        if (l < s->nlev) {
            s->bx[l] = (w + gw - 1) / gw;
            s->blk0[l] = blocks;
            blocks += blocks_of(w, h, gw, gh);
        }
    }
    // Pages from one layer to the next: levels of 4x4, 2x2 and 1x1 tiles give tile0 of 0, 16 and
    // 20 and a stride of 21.
    s->stride = pages;
    s->nblk = blocks;
    size_t n = (size_t)s->layers * s->nblk;
    // One entry per layer and tile-backed block. The size is at least 1, so a null result can only
    // mean that memory ran out.
    s->bound = (Slot**)calloc(n ? n : 1, sizeof(Slot*));
    s->dirty = (uint8_t*)calloc(n ? n : 1, 1);
    if (!s->bound || !s->dirty)
        rt_fatal("vk: out of memory (sparse table)");
    // Done before the record enters the list, while no other thread can find it, and before
    // sp_lock is taken below.
    tail_alloc(c, s);
    if (s->tail_alloc && order_mode())
        tail_bind_now(s);

    int64_t count;
    {
        // Linking and first binding share one hold of the lock, so a remap runs either before the
        // image is listed or after its first binds.
        std::lock_guard<std::mutex> g(sp_lock);
        s->next = images;
        images = s;
        if (s->tail_pending)
            ntail_pending++;
        sparse_va += s->va_size;
        count = ++n_images;
        // Counts down from nlev - 1 to 0, smallest level first; the test before the decrement
        // keeps the unsigned index from wrapping.
        for (uint32_t l = s->nlev; l-- > 0;)
            for (uint32_t L = 0; L < s->layers; L++) {
                // With the stride of 21 above, layer 2 at level 1 starts at page 2 * 21 + 16 = 58
                // of the texture.
                uint64_t lo = addr + ((uint64_t)L * s->stride + s->tile0[l]) * kPage;
                bind_range(s, lo, lo + (uint64_t)s->tiles_x[l] * s->tiles_y[l] * kPage);
            }
    }
    fills_drain();
    int64_t slots_live = 0, failed = 0, hb = 0;
    vk_sparse_counts(&slots_live, &failed, &hb);
    // Logs the first 16 images, then only counts that are powers of two: 32, 64, 128 and so on.
    if (count <= 16 || !(count & (count - 1)))
        rt_log("vk: sparse image %lld: %#llx %ux%u layers %u VkFormat %d, NVN tile %ux%u (%u levels, %u pages a layer), "
               "image %u levels, Vulkan block %ux%u of %llu bytes, mip tail from level %u, %llu MiB of address space; "
               "%lld slots live",
               (long long)count, (unsigned long long)addr, s->w, s->h, s->layers, (int)s->fmt, s->ntw, s->nth, s->nnvn,
               s->stride, s->nmips, gw, gh, (unsigned long long)s->slot_size, s->tail_end,
               (unsigned long long)(s->va_size >> 20), (long long)slots_live);
    *out = img;
    *levels = s->nmips;
    *layers = s->layers;
    // An allocation exists only if some level lies past the tiles, so level nlev is a real level
    // here. zero_bytes covers that level in one layer, rounded up to whole blocks.
    if (s->tail_alloc) {
        tail->first = s->nlev;
        tail->aspect = s->aspect;
        tail->zero_bytes = (VkDeviceSize)blocks_of(lvl_w(s, s->nlev), lvl_h(s, s->nlev), gw, gh) * s->slot_size;
    }
    return 1;
}

// Drops the record and its slot references, not the VkImage itself. Returns the image's
// bind_fence, or 0 for an image that is not in the list, in which case *tail is not written.
uint64_t vk_sparse_destroy(VkImage img, VmaAllocation* tail)
{
    SparseImg* s = nullptr;
    {
        std::lock_guard<std::mutex> g(sp_lock);
        // Walks the links rather than the records, so removing the head needs no special case.
        for (SparseImg** pp = &images; *pp; pp = &(*pp)->next)
            if ((*pp)->img == img) {
                s = *pp;
                *pp = s->next;
                break;
            }
        if (!s)
            return 0;
        size_t n = (size_t)s->layers * s->nblk;
        for (size_t i = 0; i < n; i++)
            if (s->bound[i])
                slot_unref(s->bound[i]);
        // Takes back this image's share of the global counts, which must happen before the lock is
        // released.
        if (s->ndl)
            ndirty--;
        if (s->tail_pending)
            ntail_pending--;
        sparse_va -= s->va_size;
        n_images--;
    }
    // Ownership of the private memory passes to the caller, to be freed with vk_sparse_tail_free.
    // Without a place to put it the memory would leak, hence the fatal error.
    if (s->tail_alloc) {
        if (!tail)
            rt_fatal("vk: sparse image with a private mip tail and no owner for it (vk_sparse_destroy)");
        *tail = s->tail_alloc;
    } else if (tail) {
        *tail = nullptr;
    }
    uint64_t f = s->bind_fence;
    free(s->bound);
    free(s->dirty);
    free(s->dl);
    free(s);
    return f;
}

// arg is the allocation handed out by vk_sparse_destroy. Does nothing for null or once the Vulkan
// context is gone.
void vk_sparse_tail_free(void* arg)
{
    VkCtx* c = vk_ctx();
    if (c && arg)
        vmaFreeMemory(c->vma, (VmaAllocation)arg);
}

int vk_sparse_is(VkImage img)
{
    if (!img)
        return 0;
    std::lock_guard<std::mutex> g(sp_lock);
    for (SparseImg* s = images; s; s = s->next)
        if (s->img == img)
            return 1;
    return 0;
}

// Rebinds every sparse image whose guest range meets [lo, lo + size). Ranges that only touch do
// not count: an image ending at lo is skipped. The range goes to bind_range unclipped.
void vk_sparse_remap(uint64_t lo, uint64_t size)
{
    {
        std::lock_guard<std::mutex> g(sp_lock);
        for (SparseImg* s = images; s; s = s->next)
            if (s->addr < lo + size && lo < s->addr + s->size)
                bind_range(s, lo, lo + size);
    }
    fills_drain();
}

void vk_sparse_shutdown(void)
{
    if (!vk_ctx())
        return;
    // Held to the end, so the slots and the records pointing at them are cleared as one step.
    std::lock_guard<std::mutex> g(sp_lock);
    slots_shutdown_locked();
    // Records the texture code still holds keep their geometry; their slots
    // are gone.
    for (SparseImg* s = images; s; s = s->next) {
        size_t n = (size_t)s->layers * s->nblk;
        // vk_sparse_destroy may still be called for these records; null entries keep it from
        // releasing slots that no longer exist.
        memset(s->bound, 0, n * sizeof(Slot*));
        memset(s->dirty, 0, n ? n : 1);
        // Cleared together with the global ndirty and ntail_pending below, so that a later
        // vk_sparse_destroy does not take those counts below zero.
        s->ndl = 0;
        s->tail_pending = 0;
    }
    // The records' own counts stay while records are left.
    if (!images)
        n_images = 0, sparse_va = 0;
    ntail_pending = n_tail_writes = n_host_blocks = ndirty = 0;
    // Remembered failures are dropped, so every shape gets a new try afterwards.
    ns_fails = 0;
}
