// Image views of textures and targets, and the placeholder images, samplers and zero buffer.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/api/nvn_hmap.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "platform/platform.h"

// The upscaler may hand its own image and view for a sampled one.

namespace {

// ---- the view cache ----
struct ViewKey {
    // Every field that changes the resulting view belongs in this key. If two different views
    // shared a key, cached_view would hand the first one out for both.
    VkImage image;
    uint32_t format, type, aspect, level0, levels, layer0, layers, swz;
};
// One 8-byte handle plus eight 4-byte fields makes 40 with no padding, so no indeterminate bytes
// take part in the compare. A new field has to change this number and the 40 given to view_map
// together.
static_assert(sizeof(ViewKey) == 40, "ViewKey is compared as 40 bytes");

// One node serves both maps: view_map finds it by key, and views_by_image holds the head of a
// list, linked through next, of all cached views of one image. vk_exec_image_gone is what frees
// it.
struct ViewNode {
    ViewNode* next;
    ViewKey k;
    VkImageView view;
};

// Guards view_map, views_by_image and the nodes they share, so that the two maps change together.
PlatMutex view_lock;
nvn_hmap view_map{nullptr, nullptr, 40, 0, 0, "image view"};
nvn_hmap64 views_by_image{nullptr, 0, 0, "image views by image"};

// Target views put one of these in swz in place of four packed swizzle codes. This keeps them
// apart from sampled and storage views of the same image, whose codes take one byte each (identity
// packs to 0x05040302), and keeps block views apart from plain target views.
constexpr uint32_t SWZ_BLOCK = 254, SWZ_TARGET = 255;
constexpr uint32_t SWZ_IDENTITY = 0x05040302;

// The cached view of k, or a new one made from ci (VK_NULL_HANDLE when that fails).
VkImageView cached_view(const ViewKey& k, const VkImageViewCreateInfo& ci)
{
    // The lock stays held from the lookup through the insert, so two threads that miss on the same
    // key cannot both create a view and leave one outside the cache.
    plat_mutex_lock(&view_lock);
    ViewNode* hit = (ViewNode*)nvn_hm_get(&view_map, &k);
    if (hit) {
        VkImageView v = hit->view;
        plat_mutex_unlock(&view_lock);
        return v;
    }
    VkCtx* c = vk_ctx();
    VkImageView v = VK_NULL_HANDLE;
    // A failure leaves nothing in the cache, so a later call with the same key tries the creation
    // again.
    if (!c || vkCreateImageView(c->device, &ci, nullptr, &v) != VK_SUCCESS) {
        plat_mutex_unlock(&view_lock);
        return VK_NULL_HANDLE;
    }
    ViewNode* n = (ViewNode*)malloc(sizeof(ViewNode));
    if (!n)
        rt_fatal("vk: out of memory");
    n->k = k;
    n->view = v;
    // The new node is pushed in front: the image's former list head becomes its next, and the put
    // below makes the node the new head.
    n->next = (ViewNode*)nvn_hm64_get(&views_by_image, (uint64_t)(uintptr_t)k.image);
    nvn_hm64_put(&views_by_image, (uint64_t)(uintptr_t)k.image, n);
    nvn_hm_put(&view_map, &k, n);
    plat_mutex_unlock(&view_lock);
    return v;
}

// ---- placeholders ----
struct DInfo {
    // What it takes to build one placeholder kind: the image type and flags for creation, the view
    // type for sampling, and the layer and sample counts both must agree on.
    VkImageType itype;
    VkImageViewType vtype;
    uint32_t layers;
    VkSampleCountFlagBits samples;
    VkImageCreateFlags flags;
};
// The index is the kind returned by kind_of: 0 and 1 are 1D and its array, 2 and 3 are 2D, 4 is
// 3D, 5 and 6 are cube, 7 and 8 are multisampled 2D. Cube kinds need six layers and the
// cube-compatible flag before Vulkan accepts a cube view. Reordering rows breaks kind_of and
// depth_kind.
const DInfo dinfo[9] = {
    {VK_IMAGE_TYPE_1D, VK_IMAGE_VIEW_TYPE_1D, 1, VK_SAMPLE_COUNT_1_BIT, 0},
    {VK_IMAGE_TYPE_1D, VK_IMAGE_VIEW_TYPE_1D_ARRAY, 1, VK_SAMPLE_COUNT_1_BIT, 0},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, 1, VK_SAMPLE_COUNT_1_BIT, 0},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 1, VK_SAMPLE_COUNT_1_BIT, 0},
    {VK_IMAGE_TYPE_3D, VK_IMAGE_VIEW_TYPE_3D, 1, VK_SAMPLE_COUNT_1_BIT, 0},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_CUBE, 6, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, 6, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, 1, VK_SAMPLE_COUNT_4_BIT, 0},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 1, VK_SAMPLE_COUNT_4_BIT, 0},
};

struct DImg {
    VkImage image;
    VmaAllocation alloc;
    // sview is the view for storage bindings. It is the same handle as view except for colour
    // cubes, where it is a separate 2D array view, so destruction has to compare the two.
    VkImageView view, sview;
};

// Placeholders built once by dummies_init. Readers look at ready first; the other members are
// written under z_lock before ready becomes 1.
struct DrawZ {
    std::atomic<int> ready;
    VkBuffer zbuf;
    VmaAllocation zalloc;
    VkBufferView zview;
    VkSampler samp, samp_shadow;
    DImg img[9];
};
DrawZ draw_z;
PlatMutex z_lock;

// Depth placeholders, one slot per kind, are made on first use because only comparison textures
// need them.
struct DepthDummy {
    int made;
    DImg d;
};
// A storage placeholder cached by kind (di) and format. Entries with used == 0 are free.
struct StorageDummy {
    int used;
    int di;
    VkFormat fmt;
    DImg d;
};
DepthDummy depth_dummies[9];
StorageDummy storage_dummies[48];
// Guards depth_dummies and storage_dummies. storage_dummy runs dummies_init before taking it, so
// z_lock is not acquired while this one is held.
PlatMutex sd_lock;

// Indexed by the format code of a shader resource. Two codes are also tested as plain numbers
// elsewhere: 11 (R32_UINT) in seen_format and 25 (R8G8B8A8_UNORM) in storage_dummy, so the order
// must not shift.
const VkFormat tex_format[40] = {
    VK_FORMAT_UNDEFINED,
    VK_FORMAT_R8_UNORM,
    VK_FORMAT_R8_SNORM,
    VK_FORMAT_R8_UINT,
    VK_FORMAT_R8_SINT,
    VK_FORMAT_R16_SFLOAT,
    VK_FORMAT_R16_UNORM,
    VK_FORMAT_R16_SNORM,
    VK_FORMAT_R16_UINT,
    VK_FORMAT_R16_SINT,
    VK_FORMAT_R32_SFLOAT,
    VK_FORMAT_R32_UINT,
    VK_FORMAT_R32_SINT,
    VK_FORMAT_R8G8_UNORM,
    VK_FORMAT_R8G8_SNORM,
    VK_FORMAT_R8G8_UINT,
    VK_FORMAT_R8G8_SINT,
    VK_FORMAT_R16G16_SFLOAT,
    VK_FORMAT_R16G16_UNORM,
    VK_FORMAT_R16G16_SNORM,
    VK_FORMAT_R16G16_UINT,
    VK_FORMAT_R16G16_SINT,
    VK_FORMAT_R32G32_SFLOAT,
    VK_FORMAT_R32G32_UINT,
    VK_FORMAT_R32G32_SINT,
    VK_FORMAT_R8G8B8A8_UNORM,
    VK_FORMAT_R8G8B8A8_SNORM,
    VK_FORMAT_R8G8B8A8_UINT,
    VK_FORMAT_R8G8B8A8_SINT,
    VK_FORMAT_R16G16B16A16_SFLOAT,
    VK_FORMAT_R16G16B16A16_UNORM,
    VK_FORMAT_R16G16B16A16_SNORM,
    VK_FORMAT_R16G16B16A16_UINT,
    VK_FORMAT_R16G16B16A16_SINT,
    VK_FORMAT_R32G32B32A32_SFLOAT,
    VK_FORMAT_R32G32B32A32_UINT,
    VK_FORMAT_R32G32B32A32_SINT,
    VK_FORMAT_A2B10G10R10_UNORM_PACK32,
    VK_FORMAT_A2B10G10R10_UINT_PACK32,
    VK_FORMAT_B10G11R11_UFLOAT_PACK32,
};

int magenta_wanted(void) { return vk_exec_knobs().standin_magenta; }

// 1 when the device can make a 1x1 image of the kind in fmt with usage.
int dummy_supported(int kind, VkFormat fmt, VkImageUsageFlags usage)
{
    // The query covers type, tiling, usage and flags. Sample count and layer count come back as
    // limits and are checked separately below: a cube kind, for example, needs maxArrayLayers of
    // at least 6.
    const DInfo& k = dinfo[kind];
    VkImageFormatProperties p{};
    if (vkGetPhysicalDeviceImageFormatProperties(vk_ctx()->phys, fmt, k.itype, VK_IMAGE_TILING_OPTIMAL, usage, k.flags,
                                                 &p) != VK_SUCCESS)
        return 0;
    return (p.sampleCounts & k.samples) && p.maxArrayLayers >= k.layers;
}

// Transfer destination is needed by the clear in make_dummy. Storage usage is added only for
// single-sampled colour images. storage_dummy passes the same result to dummy_supported, so the
// support test and the creation ask for identical usage.
VkImageUsageFlags dummy_usage(int kind, VkFormat fmt)
{
    VkImageUsageFlags u = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (dinfo[kind].samples == VK_SAMPLE_COUNT_1_BIT && fmt != VK_FORMAT_D32_SFLOAT)
        u |= VK_IMAGE_USAGE_STORAGE_BIT;
    return u;
}

// Builds a 1x1 image with its views and records its first clear into the upload batch. The work is
// only recorded here, not waited for, which is why vk_exec_draw_shutdown flushes that batch before
// destroying placeholders. Failures are fatal, so callers get a usable image.
DImg make_dummy(int kind, VkFormat fmt)
{
    VkCtx* c = vk_ctx();
    const DInfo& k = dinfo[kind];
    bool depth = fmt == VK_FORMAT_D32_SFLOAT;
    DImg d{};
    VkImageCreateInfo ic{};
    ic.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ic.flags = k.flags;
    ic.imageType = k.itype;
    ic.format = fmt;
    ic.extent = {1, 1, 1};
    ic.mipLevels = 1;
    ic.arrayLayers = k.layers;
    ic.samples = k.samples;
    ic.tiling = VK_IMAGE_TILING_OPTIMAL;
    ic.usage = dummy_usage(kind, fmt);
    ic.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ic.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VmaAllocationCreateInfo ac{};
    ac.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateImage(c->vma, &ic, &ac, &d.image, &d.alloc, nullptr) != VK_SUCCESS)
        rt_fatal("vk: stand-in image %d failed", kind);
    VkImageAspectFlags aspect = depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    VkImageViewCreateInfo vc{};
    vc.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vc.image = d.image;
    vc.viewType = k.vtype;
    vc.format = fmt;
    vc.subresourceRange = {aspect, 0, 1, 0, k.layers};
    if (vkCreateImageView(c->device, &vc, nullptr, &d.view) != VK_SUCCESS)
        rt_fatal("vk: stand-in view failed");
    // By default both views are one handle. Colour cubes get a second one below, covering the six
    // faces as layers of a 2D array, the shape get_view also gives storage bindings of cubes.
    d.sview = d.view;
    if (!depth && k.flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT) {
        vc.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        if (vkCreateImageView(c->device, &vc, nullptr, &d.sview) != VK_SUCCESS)
            rt_fatal("vk: stand-in view failed");
    }

    VkCommandBuffer cb = vk_upload_begin();
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    // A fresh image has no contents to keep, so the transition starts from UNDEFINED. It must come
    // before the clear, which names GENERAL as the current layout.
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = d.image;
    b.subresourceRange = vc.subresourceRange;
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &di);
    if (depth) {
        VkClearDepthStencilValue z{0.0f, 0};
        vkCmdClearDepthStencilImage(cb, d.image, VK_IMAGE_LAYOUT_GENERAL, &z, 1, &vc.subresourceRange);
    } else {
        // Zero-initialised, so the default placeholder reads as 0 in every channel, alpha
        // included. With the knob set, R8G8B8A8_UNORM ones become (1, 0, 1, 1) and stand out on
        // screen; other formats stay zero.
        VkClearColorValue col{};
        if (fmt == VK_FORMAT_R8G8B8A8_UNORM && magenta_wanted())
            col.float32[0] = col.float32[2] = col.float32[3] = 1.0f;
        vkCmdClearColorImage(cb, d.image, VK_IMAGE_LAYOUT_GENERAL, &col, 1, &vc.subresourceRange);
    }
    // The same barrier struct is reused, since di still points at b. This time there is no layout
    // change: it makes the clear's writes visible to later reads in any stage.
    b.srcStageMask = VK_PIPELINE_STAGE_2_CLEAR_BIT;
    b.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT;
    b.oldLayout = b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    vkCmdPipelineBarrier2(cb, &di);
    vk_upload_end();
    return d;
}

// A placeholder's view stands in for an unbound texture, so set 2 may hold it.
void destroy_dummy(DImg* d)
{
    VkCtx* c = vk_ctx();
    // sview may be the same handle as view. Without the second test the shared handle would be
    // destroyed twice.
    if (d->sview && d->sview != d->view) {
        vk_bl_view_gone(d->sview);
        vk_destroy_note((uint64_t)d->sview);
        vkDestroyImageView(c->device, d->sview, nullptr);
    }
    if (d->view) {
        vk_bl_view_gone(d->view);
        vk_destroy_note((uint64_t)d->view);
        vkDestroyImageView(c->device, d->view, nullptr);
    }
    if (d->image)
        vmaDestroyImage(c->vma, d->image, d->alloc);
    *d = DImg{};
}

// The placeholder kind of a shader resource type.
int kind_of(uint32_t type)
{
    // The low byte holds the dimension, 0x100 marks an array and 0x200 multisampling. For example
    // 0x105 gives dimension 5 with the array bit, so kind 6, a cube array. Dimensions other than
    // 1, 4 and 5 are taken as 2D, and only there does the multisample bit matter.
    uint32_t dim = type & 0xff;
    bool arr = type & 0x100, ms = type & 0x200;
    if (dim == 1)
        return arr ? 1 : 0;
    if (dim == 4)
        return 4;
    if (dim == 5)
        return arr ? 6 : 5;
    if (ms)
        return arr ? 8 : 7;
    return arr ? 3 : 2;
}

// Only single-sampled 2D and cube kinds, with their arrays, get a D32 placeholder. For other kinds
// placeholder falls back to the colour image even when the resource compares.
bool depth_kind(int kind) { return kind == 2 || kind == 3 || kind == 5 || kind == 6; }

VkImageView depth_dummy(int kind)
{
    // Creation happens under the lock, so concurrent first users of a kind share one image. A
    // slot, once made, is kept until shutdown.
    plat_mutex_lock(&sd_lock);
    if (!depth_dummies[kind].made) {
        depth_dummies[kind].d = make_dummy(kind, VK_FORMAT_D32_SFLOAT);
        depth_dummies[kind].made = 1;
    }
    VkImageView v = depth_dummies[kind].d.view;
    plat_mutex_unlock(&sd_lock);
    return v;
}

// VkFormats of 32 bits per texel that a storage view may reinterpret as R32_UINT.
bool colour32(VkFormat f)
{
    // By VkFormat number: 37 to 69 are the 8-bit four-channel and 2-10-10-10 formats, 77 to 83 the
    // R16G16 ones, 98 to 100 the R32 ones, 122 is B10G11R11 and 123 is E5B9G9R9. All are 32 bits
    // wide, so a texel can be viewed as one R32_UINT.
    return (f >= 37 && f <= 69) || (f >= 77 && f <= 83) || (f >= 98 && f <= 100) || f == 122 || f == 123;
}

// The format the shader sees through a view of img (storage R32_UINT reads, sRGB twins of the view).
VkFormat seen_format(const VkTexImage* img, const view_t* v, int storage, uint32_t res_format, int warn)
{
    VkFormat f = img->format;
    if (storage) {
        // Resource format 11 is R32_UINT in tex_format. Only colour images whose texels are 32
        // bits wide qualify; a listed image keeps its own format, with a warning if the caller
        // asked for one.
        if (res_format == 11 && img->aspect == VK_IMAGE_ASPECT_COLOR_BIT && colour32(f) && f != VK_FORMAT_R32_UINT) {
            if (img->listed) {
                if (warn)
                    warn_once(11, "a storage view of a listed image (format %d) wants R32_UINT texels: its own format "
                                  "is used",
                              (int)f);
            } else {
                f = VK_FORMAT_R32_UINT;
            }
        }
    } else if (v && v->set_format) {
        // A view's own format is honoured only when it is the sRGB twin of the image's format.
        // With any other format the image's own stays in force.
        TexVkFormat tf;
        VkFormat twin = vk_srgb_twin(img->format);
        if (twin && tex_vk_format(v->format, &tf) && tf.vk == twin)
            f = twin;
    }
    return f;
}

int quality_skip(void) { return vk_exec_knobs().tex_quality; }

}  // namespace

// ---- the rules of a view ----
int vk_exec_view_levels(const VkTexImage* img, const view_t* view, int has_view, int storage, int quality,
                        uint32_t* first_out, uint32_t* count_out)
{
    // View levels are numbered from the guest texture's top, while the image starts drop levels
    // lower, so both base and count are shifted. With drop 2, a view of base 0 and 3 levels
    // becomes first 0, count 1; with drop 1, base 3 becomes first 2 and the count is unchanged.
    const view_t* v = has_view ? view : nullptr;
    uint32_t drop = img->drop, first = 0, count = 0;
    bool given = v && v->set_levels;
    if (given) {
        uint32_t base = v->base_level;
        count = v->nlevels;
        first = base > drop ? base - drop : 0;
        if (count) {
            uint32_t covered = drop > base ? drop - base : 0;
            // Levels of the view that lie above the image's first level are taken off the count.
            // If none would remain, one level is kept, so the view shows the largest level the
            // image has.
            count = covered >= count ? 1 : count - covered;
        }
    }
    // The view starts below the last level the image has. The outputs are left unwritten in this
    // case, so callers must test the result first.
    if (first >= img->levels)
        return 0;
    // Storage views address exactly one level. For the rest, a count of zero means all remaining
    // levels, and a range that runs past the end is cut to the last level.
    if (storage)
        count = 1;
    else if (!count || first + count > img->levels)
        count = img->levels - first;

    // Texture quality: sampled views of non-attachment images skip top levels
    // while at least one level and a smaller side of 32 texels remain.
    int q = quality - (int)drop;
    // Levels already dropped count towards the quality setting, hence the subtraction above. Views
    // that chose their own levels are left alone, and so are attachment images.
    if (!storage && !given && q > 0 &&
        !(img->usage & (VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT))) {
        uint32_t side = img->width < img->height ? img->width : img->height;
        uint32_t skip = 0;
        // The largest k that passes both tests wins. For a 256x128 image with a full chain and q =
        // 3, the smaller side goes 64, 32, 16, so skip ends at 2 and the view starts at the 64x32
        // level.
        for (uint32_t k = 1; k <= (uint32_t)q; k++)
            if (first + k < img->levels && (side >> k) >= 32)
                skip = k;
        first += skip;
        count = img->levels - first;
    }
    *first_out = first;
    *count_out = count;
    return 1;
}

// Codes are 0 for zero, 1 for one and 2 to 5 for R, G, B, A. Storage views always take the
// identity; others take the view's swizzle if it set one, else the image's. code feeds the cache
// key and comp the Vulkan view, so both come from the same final values.
void vk_exec_view_swizzle(const VkTexImage* img, const view_t* view, int has_view, int storage, uint8_t code[4],
                          VkComponentSwizzle comp[4])
{
    const view_t* v = has_view ? view : nullptr;
    static const uint8_t identity[4] = {2, 3, 4, 5};
    memcpy(code, storage ? identity : v && v->set_swizzle ? v->swz : img->swz, 4);
    // All four zero means the image has no channel remap. Otherwise chan[i] is the code to read
    // where the view asks for channel i.
    bool chan = img->chan[0] | img->chan[1] | img->chan[2] | img->chan[3];
    if (!storage)
        for (int i = 0; i < 4; i++) {
            // This has to come before the remap: alpha turns into the constant 1, which the remap
            // then leaves alone. The other way round, chan could have moved alpha to another
            // channel and the test for 5 would miss it.
            if (img->alpha_one && code[i] == 5)
                code[i] = 1;
            if (chan && code[i] >= 2 && code[i] <= 5)
                code[i] = img->chan[code[i] - 2];
        }
    // Vulkan numbers ZERO, ONE, R, G, B, A as 1 to 6, one above the codes here, so code 2 becomes
    // 3, which is R. Codes above 5 are clamped to A.
    for (int i = 0; i < 4; i++)
        comp[i] = code[i] >= 5 ? VK_COMPONENT_SWIZZLE_A : (VkComponentSwizzle)(code[i] + 1);
}

// ---- aspects ----
VkImageAspectFlags vk_exec_view_aspect(const VkTexImage* img, const view_t* view, int has_view)
{
    // A sampled view of a depth-stencil image may name only one aspect. Stencil is chosen when the
    // view asks for it and the image has it; otherwise depth comes before stencil, and colour is
    // what remains.
    if (has_view && view && view->set_dsmode && view->dsmode == 1 && (img->aspect & VK_IMAGE_ASPECT_STENCIL_BIT))
        return VK_IMAGE_ASPECT_STENCIL_BIT;
    if (img->aspect & VK_IMAGE_ASPECT_DEPTH_BIT)
        return VK_IMAGE_ASPECT_DEPTH_BIT;
    if (img->aspect & VK_IMAGE_ASPECT_STENCIL_BIT)
        return VK_IMAGE_ASPECT_STENCIL_BIT;
    return VK_IMAGE_ASPECT_COLOR_BIT;
}

// ---- views of sampled and storage images ----
VkImageView get_view(const VkTexImage* img, const view_t* view, int has_view, uint32_t res_type, int storage,
                     uint32_t res_format)
{
    // Returns VK_NULL_HANDLE whenever the image cannot be seen the way the shader's resource type
    // demands; info_finish then binds a placeholder of that type. The binding thus keeps a view
    // dimension the shader accepts. The callers shown here hold the texture lock, exclusive or
    // shared, around this call.
    const view_t* v = has_view ? view : nullptr;
    uint32_t dim = res_type & 0xff;
    bool arr = res_type & 0x100, ms = res_type & 0x200;
    VkImageViewType type = dim == 5   ? (arr ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY : VK_IMAGE_VIEW_TYPE_CUBE)
                           : dim == 4 ? VK_IMAGE_VIEW_TYPE_3D
                           : dim == 1 ? (arr ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D)
                                      : (arr ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D);
    bool cube = dim == 5;

    // What the image can offer.
    if (ms != (img->samples > 1))
        return VK_NULL_HANDLE;
    if (storage && (ms || !(img->usage & VK_IMAGE_USAGE_STORAGE_BIT)))
        return VK_NULL_HANDLE;
    VkImageType want = dim == 1 ? VK_IMAGE_TYPE_1D : dim == 4 ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    if (img->type != want)
        return VK_NULL_HANDLE;
    // Cube views are made only of images recorded as cube or cube array; a plain 2D array with six
    // layers is refused.
    if (cube && img->view_type != VK_IMAGE_VIEW_TYPE_CUBE && img->view_type != VK_IMAGE_VIEW_TYPE_CUBE_ARRAY)
        return VK_NULL_HANDLE;

    uint32_t first, count;
    if (!vk_exec_view_levels(img, view, has_view, storage, quality_skip(), &first, &count))
        return VK_NULL_HANDLE;

    // Layers.
    uint32_t layer0 = 0, layers = 1;
    // 3D images keep the defaults of layer 0 and one layer, since their depth slices are not array
    // layers.
    if (type != VK_IMAGE_VIEW_TYPE_3D) {
        layers = img->layers;
        if (v && v->set_layers) {
            layer0 = v->min_layer;
            if (layer0 >= img->layers)
                return VK_NULL_HANDLE;
            // A layer count of zero means all layers from min_layer on, and a larger count is cut
            // to what the image has.
            layers = v->nlayers ? v->nlayers : img->layers - layer0;
            if (layers > img->layers - layer0)
                layers = img->layers - layer0;
        } else {
            layers = img->layers;
        }
        // The view type now fixes the count: one for non-arrays, six for a cube, and a multiple of
        // six for cube arrays, so 14 layers become 12 and fewer than 6 become 0.
        if (type == VK_IMAGE_VIEW_TYPE_1D || type == VK_IMAGE_VIEW_TYPE_2D)
            layers = 1;
        else if (type == VK_IMAGE_VIEW_TYPE_CUBE)
            layers = 6;
        else if (type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY)
            layers -= layers % 6;
        // Catches counts forced above: a cube starting at layer 2 of a six-layer image would need
        // layers 2 to 7 and is refused, as is a cube array with no whole cube left.
        if (!layers || layer0 + layers > img->layers)
            return VK_NULL_HANDLE;
    }
    // Done after the layer rules, so the 2D array still covers whole cubes: each face is one
    // layer.
    if (storage && cube)
        type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;

    VkImageAspectFlags aspect = vk_exec_view_aspect(img, view, has_view);

    uint8_t code[4];
    VkComponentSwizzle comp[4];
    vk_exec_view_swizzle(img, view, has_view, storage, code, comp);

    VkFormat format = seen_format(img, v, storage, res_format, 1);

    ViewKey k{};
    k.image = img->image;
    k.format = (uint32_t)format;
    k.type = (uint32_t)type;
    k.aspect = aspect;
    k.level0 = first;
    k.levels = count;
    k.layer0 = layer0;
    k.layers = layers;
    // One byte per channel with red's code lowest. The final codes are packed, so views that
    // differ only in how they reached the same swizzle share an entry.
    k.swz = (uint32_t)code[0] | (uint32_t)code[1] << 8 | (uint32_t)code[2] << 16 | (uint32_t)code[3] << 24;

    VkImageViewUsageCreateInfo usage{};
    usage.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO;
    usage.usage = storage ? VK_IMAGE_USAGE_STORAGE_BIT : VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImageViewCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    // An image made for the ASTC decoder's stores has storage usage its own
    // format may lack (BC7, with EXTENDED_USAGE): its views take only theirs.
    ci.pNext = img->block_views || img->astc_store || format != img->format ? &usage : nullptr;
    ci.image = img->image;
    ci.viewType = type;
    ci.format = format;
    ci.components = {comp[0], comp[1], comp[2], comp[3]};
    ci.subresourceRange = {aspect, first, count, layer0, layers};
    return cached_view(k, ci);
}

// Attachment views go through the same cache but cover one level and use no swizzle. Unlike
// get_view, a failure here is fatal, as there is no placeholder for a render target. img may be
// null, and then the given format is used unchanged.
VkImageView vk_exec_target_view_img(const VkTexImage* img, VkImage image, VkFormat format, VkImageViewType type,
                                    VkImageAspectFlags aspect, uint32_t level, uint32_t layer0, uint32_t layers,
                                    int blocks)
{
    VkFormat f = blocks || !img ? format : vk_texture_view_format(img, format);
    ViewKey k{};
    k.image = image;
    k.format = (uint32_t)f;
    k.type = (uint32_t)type;
    k.aspect = aspect;
    k.level0 = level;
    k.levels = 1;
    k.layer0 = layer0;
    k.layers = layers;
    k.swz = blocks ? SWZ_BLOCK : SWZ_TARGET;
    VkImageViewUsageCreateInfo usage{};
    usage.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO;
    VkImageViewCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    if (blocks) {
        usage.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        ci.pNext = &usage;
    } else if (img && f != img->format) {
        // Without this the view would inherit the image's full usage, storage included, which the
        // substituted format may not support.
        usage.usage = img->usage & ~(VkImageUsageFlags)VK_IMAGE_USAGE_STORAGE_BIT;
        ci.pNext = &usage;
    }
    ci.image = image;
    ci.viewType = type;
    ci.format = f;
    ci.subresourceRange = {aspect, level, 1, layer0, layers};
    VkImageView v = cached_view(k, ci);
    if (!v)
        rt_fatal("vk: render target view (format %d) could not be created", (int)f);
    return v;
}

VkImageView vk_exec_target_view(VkImage image, VkFormat format, VkImageViewType type, VkImageAspectFlags aspect,
                                uint32_t level, uint32_t layer0, uint32_t layers, int blocks)
{
    return vk_exec_target_view_img(nullptr, image, format, type, aspect, level, layer0, layers, blocks);
}

// Has to run when an image goes away: Vulkan may give a later image the same handle value, and the
// cache would then return a view of the old one. The whole list is detached from views_by_image
// first, then each node leaves view_map while its key is still readable, and its view goes to
// vk_defer_view instead of being destroyed here.
void vk_exec_image_gone(VkImage img)
{
    if (!img)
        return;
    plat_mutex_lock(&view_lock);
    ViewNode* n = (ViewNode*)nvn_hm64_del(&views_by_image, (uint64_t)(uintptr_t)img);
    while (n) {
        ViewNode* next = n->next;
        nvn_hm_del(&view_map, &n->k);
        vk_bl_view_gone(n->view);
        vk_defer_view(n->view);
        free(n);
        n = next;
    }
    plat_mutex_unlock(&view_lock);
}

// ---- placeholders ----
void dummies_init(void)
{
    // Fast path for every call after the first. The acquire load pairs with the release store at
    // the end, so a thread that sees 1 also sees all the members of draw_z.
    if (draw_z.ready.load(std::memory_order_acquire))
        return;
    plat_mutex_lock(&z_lock);
    // Another thread may have finished the work while this one waited for the lock. Relaxed is
    // enough, as the mutex already orders the two.
    if (draw_z.ready.load(std::memory_order_relaxed)) {
        plat_mutex_unlock(&z_lock);
        return;
    }
    VkCtx* c = vk_ctx();
    VkBufferCreateInfo bc{};
    bc.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bc.size = 65536;
    bc.usage = VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT |
               VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
               VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    bc.usage |= vk_bda_usage();
    bc.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo ac{};
    ac.usage = VMA_MEMORY_USAGE_AUTO;
    ac.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    VmaAllocationInfo ai{};
    if (!c || vmaCreateBuffer(c->vma, &bc, &ac, &draw_z.zbuf, &draw_z.zalloc, &ai) != VK_SUCCESS || !ai.pMappedData)
        rt_fatal("vk: zero buffer failed");
    memset(ai.pMappedData, 0, 65536);
    // The mapped memory may be non-coherent, in which case the zeros need a flush before the
    // device is sure to see them.
    vmaFlushAllocation(c->vma, draw_z.zalloc, 0, VK_WHOLE_SIZE);
    VkBufferViewCreateInfo vc{};
    vc.sType = VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO;
    vc.buffer = draw_z.zbuf;
    vc.format = VK_FORMAT_R32G32B32A32_SFLOAT;
    // Covers the whole buffer: 65536 bytes at 16 per texel is 4096 texels.
    vc.range = 65536;
    if (vkCreateBufferView(c->device, &vc, nullptr, &draw_z.zview) != VK_SUCCESS)
        rt_fatal("vk: zero buffer view failed");
    samp_par sp{};
    sp.minf = 4, sp.magf = 1, sp.ws = sp.wt = sp.wr = 1, sp.cmp_func = 2;
    sp.lod_min = -1000.0f, sp.lod_max = 1000.0f, sp.aniso = 1.0f;
    draw_z.samp = vk_sampler_for(&sp);
    // The second sampler repeats the first with only the compare mode changed, so info_finish can
    // pick by whether the resource compares.
    sp.cmp_mode = 1;
    draw_z.samp_shadow = vk_sampler_for(&sp);
    for (int i = 0; i < 9; i++)
        draw_z.img[i] = make_dummy(i, VK_FORMAT_R8G8B8A8_UNORM);
    // Must stay the last store: anything written after it could be missed by a thread on the fast
    // path.
    draw_z.ready.store(1, std::memory_order_release);
    plat_mutex_unlock(&z_lock);
}

VkImageView storage_dummy(int kind, uint32_t code)
{
    dummies_init();
    if (kind < 0 || kind > 8)
        kind = 2;
    // Code 25 is R8G8B8A8_UNORM, the format the common placeholders already have, so no extra
    // image is made. Codes outside the table and multisampled kinds also get the common one.
    if (code < 1 || code > 39 || code == 25 || dinfo[kind].samples != VK_SAMPLE_COUNT_1_BIT)
        return draw_z.img[kind].sview;
    VkFormat fmt = tex_format[code];
    plat_mutex_lock(&sd_lock);
    for (StorageDummy& e : storage_dummies)
        if (e.used && e.di == kind && e.fmt == fmt) {
            VkImageView v = e.d.sview;
            plat_mutex_unlock(&sd_lock);
            return v;
        }
    // Stays the answer when all 48 slots are taken or the device lacks the format. An unsupported
    // format uses up no slot, so the question is asked again on the next call.
    VkImageView v = draw_z.img[kind].sview;
    for (StorageDummy& e : storage_dummies)
        if (!e.used) {
            // A format the device cannot store to keeps the colour placeholder.
            if (dummy_supported(kind, fmt, dummy_usage(kind, fmt))) {
                e.d = make_dummy(kind, fmt);
                e.di = kind;
                e.fmt = fmt;
                e.used = 1;
                v = e.d.sview;
            }
            break;
        }
    plat_mutex_unlock(&sd_lock);
    return v;
}

// These three return null handles until dummies_init has run, and again after
// vk_exec_draw_shutdown.
VkBuffer vk_exec_zero_buffer(void) { return draw_z.zbuf; }
VkBufferView vk_exec_zero_view(void) { return draw_z.zview; }
VkSampler vk_exec_dummy_sampler(int compare) { return compare ? draw_z.samp_shadow : draw_z.samp; }

// ---- descriptors of textures ----
namespace {

// The placeholder of resource r (storage: a storage placeholder of its format).
VkImageView placeholder(const GfxShaderRes* r, int storage)
{
    dummies_init();
    int kind = kind_of(r->type);
    if (storage)
        return storage_dummy(kind, r->format);
    // Bit 0x400 marks a comparing resource, which needs a view with a depth format where a
    // placeholder of that kind exists.
    if ((r->type & 0x400) && depth_kind(kind))
        return depth_dummy(kind);
    return draw_z.img[kind].view;
}

// An image that is also an attachment in the current feedback loop must be described in the
// feedback-loop layout; the rest are sampled in GENERAL. Without an ex no loop is considered.
VkImageLayout sampled_layout(const VkExec* ex, VkImage image)
{
    if (ex)
        for (int i = 0; i < ex->nfbl && i < 9; i++)
            if (ex->fbl_img[i] == image)
                return VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT;
    return VK_IMAGE_LAYOUT_GENERAL;
}

bool reads_stencil(const view_t* v, int has_view) { return has_view && v->set_dsmode && v->dsmode == 1; }

}  // namespace

// The descriptor of a texture binding once the record was looked up: the
// placeholder without a view, the default sampler without one.
static void info_finish(const GfxShaderRes* r, int storage, int separate, bool cmp, VkImageView view,
                        VkSampler samp, VkImageLayout layout, VkDescriptorImageInfo* out)
{
    if (!view) {
        view = placeholder(r, storage);
        layout = VK_IMAGE_LAYOUT_GENERAL;
    }
    // Only combined bindings carry a sampler here. Storage images have none, and separate ones
    // leave the field null.
    if (!storage && !separate && !samp) {
        dummies_init();
        samp = cmp ? draw_z.samp_shadow : draw_z.samp;
    }
    out->sampler = samp;
    out->imageView = view;
    out->imageLayout = layout;
}

void tex_info_full(VkExec* ex, const GfxShaderRes* r, uint64_t handle, int storage, int separate,
                   VkDescriptorImageInfo* out, VkImage* image)
{
    *out = VkDescriptorImageInfo{};
    *image = VK_NULL_HANDLE;
    bool cmp = r->type & 0x400;
    VkImageView view = VK_NULL_HANDLE;
    VkSampler samp = VK_NULL_HANDLE;
    VkImageLayout layout = VK_IMAGE_LAYOUT_GENERAL;
    if (handle) {
        // The low 20 bits select the texture and the next 12 the sampler: handle 0x00300005 means
        // texture 5 with sampler 3.
        int tid = (int)(handle & 0xFFFFF), sid = (int)((handle >> 20) & 0xFFF);
        view_t vw{};
        int hv = 0;
        vk_texture_lock();
        const VkTexImage* img = vk_texture_by_id_locked(tid, &vw, &hv);
        // A comparing resource needs a depth aspect, so a colour image is swapped for its depth
        // twin if it has one. Without a twin the colour image stays.
        if (img && !storage && cmp && !(img->aspect & VK_IMAGE_ASPECT_DEPTH_BIT))
            if (const VkTexImage* twin = vk_texture_depth_twin_locked(img))
                img = twin;
        if (img) {
            view = get_view(img, &vw, hv, r->type, storage, r->format);
            if (view) {
                VkImage im = img->image;
                if (storage) {
                    vk_texture_storage_bound_locked(img);
                } else {
                    // May replace both image and view, so the layout is worked out afterwards from
                    // im, and *image reports the one really bound.
                    vk_tmp_sampled(&im, &view);
                    layout = sampled_layout(ex, im);
                }
                *image = im;
            }
        }
        // Looked up even when no image or view was found, so a placeholder view still pairs with
        // the sampler the handle names.
        if (!storage && !separate) {
            bool rect = vk_texture_slot_rect(tid);
            bool depth_img = img && (img->aspect & VK_IMAGE_ASPECT_DEPTH_BIT);
            // A depth image read without comparison or stencil takes the other branch, which
            // fetches the point variant of the sampler instead of the regular one.
            if (!depth_img || cmp || reads_stencil(&vw, hv))
                samp = rect ? vk_sampler_rect_by_id_locked(sid, 0) : vk_sampler_by_id_locked(sid);
            else
                samp = rect ? vk_sampler_rect_by_id_locked(sid, 1) : vk_sampler_point_by_id_locked(sid);
        }
        vk_texture_unlock();
    }
    // Runs after the unlock, because it may build placeholders, which takes other locks and
    // records uploads.
    info_finish(r, storage, separate, cmp, view, samp, layout, out);
}

// The same steps as tex_info_full under the shared lock. Whatever cannot be settled that way
// clears ok, and the function returns 0 with both outputs reset; 1 means the descriptor is
// complete. A null handle succeeds with a placeholder. Changes to the binding rules have to be
// made in both functions.
int tex_info_full_shared(VkExec* ex, const GfxShaderRes* r, uint64_t handle, int storage, int separate,
                         VkDescriptorImageInfo* out, VkImage* image)
{
    *out = VkDescriptorImageInfo{};
    *image = VK_NULL_HANDLE;
    bool cmp = r->type & 0x400;
    VkImageView view = VK_NULL_HANDLE;
    VkSampler samp = VK_NULL_HANDLE;
    VkImageLayout layout = VK_IMAGE_LAYOUT_GENERAL;
    if (handle) {
        int tid = (int)(handle & 0xFFFFF), sid = (int)((handle >> 20) & 0xFFF);
        view_t vw{};
        int hv = 0;
        const VkTexImage* img = nullptr;
        int ok = 1;
        vk_texture_lock_shared();
        if (!vk_texture_by_id_shared(tid, &vw, &hv, &img))
            ok = 0;
        else if (img && !storage && cmp && !(img->aspect & VK_IMAGE_ASPECT_DEPTH_BIT))
            ok = 0;
        if (ok && img) {
            view = get_view(img, &vw, hv, r->type, storage, r->format);
            if (view) {
                VkImage im = img->image;
                if (storage) {
                    if (!vk_texture_storage_bound_shared(img))
                        ok = 0;
                } else {
                    vk_tmp_sampled(&im, &view);
                    layout = sampled_layout(ex, im);
                }
                *image = im;
            }
        }
        if (ok && !storage && !separate) {
            bool rect = vk_texture_slot_rect(tid);
            bool depth_img = img && (img->aspect & VK_IMAGE_ASPECT_DEPTH_BIT);
            int got;
            if (!depth_img || cmp || reads_stencil(&vw, hv))
                got = rect ? vk_sampler_rect_by_id_shared(sid, 0, &samp) : vk_sampler_by_id_shared(sid, &samp);
            else
                got = rect ? vk_sampler_rect_by_id_shared(sid, 1, &samp) : vk_sampler_point_by_id_shared(sid, &samp);
            if (!got)
                ok = 0;
        }
        vk_texture_unlock_shared();
        // *image may already have been set when a later step failed, so both outputs are cleared
        // again before reporting failure.
        if (!ok) {
            *out = VkDescriptorImageInfo{};
            *image = VK_NULL_HANDLE;
            return 0;
        }
    }
    info_finish(r, storage, separate, cmp, view, samp, layout, out);
    return 1;
}

int vk_exec_res_numeric(uint64_t handle, const GfxShaderRes* r, int storage)
{
    if (!handle)
        return 0;
    view_t vw{};
    int hv = 0;
    const VkTexImage* img = vk_texture_by_id((int)(handle & 0xFFFFF), &vw, &hv);
    if (!img)
        return 0;
    // Asks about the format the view would have, not the image's own: a 32-bit colour image bound
    // as R32_UINT storage counts as R32_UINT. Warnings are off, since get_view reports the same
    // case.
    return vk_format_numeric(seen_format(img, hv ? &vw : nullptr, storage, r->format, 0));
}

void vk_exec_draw_shutdown(void)
{
    VkCtx* c = vk_ctx();
    if (!c || !c->device)
        return;
    // The placeholders' clears may still wait in the open upload batch.
    vk_upload_flush(1);
    // The lazily made placeholders go first, under their own lock. Resetting each entry frees its
    // slot, so a later request builds a new image.
    plat_mutex_lock(&sd_lock);
    for (StorageDummy& e : storage_dummies)
        if (e.used)
            destroy_dummy(&e.d), e = StorageDummy{};
    for (DepthDummy& e : depth_dummies)
        if (e.made)
            destroy_dummy(&e.d), e = DepthDummy{};
    plat_mutex_unlock(&sd_lock);
    vk_mesh_cs_shutdown();
    vk_exec_bind_shutdown();
    vk_exec_cb_shutdown();
    vk_exec_par_shutdown();
    vk_usnap_shutdown();
    plat_mutex_lock(&z_lock);
    // If dummies_init never ran there is nothing to release. Clearing the handles and ready at the
    // end lets a later dummies_init build everything anew.
    if (draw_z.ready.load(std::memory_order_relaxed)) {
        for (DImg& d : draw_z.img)
            destroy_dummy(&d);
        if (draw_z.zview) {
            vk_destroy_note((uint64_t)draw_z.zview);
            vkDestroyBufferView(c->device, draw_z.zview, nullptr);
        }
        if (draw_z.zbuf) {
            vk_destroy_note((uint64_t)draw_z.zbuf);
            vmaDestroyBuffer(c->vma, draw_z.zbuf, draw_z.zalloc);
        }
        draw_z.zbuf = VK_NULL_HANDLE;
        draw_z.zalloc = nullptr;
        draw_z.zview = VK_NULL_HANDLE;
        // The samplers came from vk_sampler_for, so only the handles are dropped here and nothing
        // is destroyed.
        draw_z.samp = draw_z.samp_shadow = VK_NULL_HANDLE;
        draw_z.ready.store(0, std::memory_order_release);
    }
    plat_mutex_unlock(&z_lock);
}
