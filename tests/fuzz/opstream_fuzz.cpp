// A submission's transfer ops under libFuzzer: copies between buffers and
// textures, texture-to-texture copies, clears and the copy row stride, with
// every field from the fuzzer, through the replay's transfer handlers and the
// checks that guard their Vulkan calls (vk_exec_xfer.cpp), onto a recording
// table of the calls. The table knows every buffer and image the fake GPU
// memory and texture store hand out, and fails the input when a recorded
// call's regions do not lie inside their objects (what the driver would read
// or write out of bounds: the validation layer's "copy of 17 GB", a lavapipe
// SIGSEGV).
//
// No device: GPU memory is four made-up pools, each its own buffer; textures
// are six made-up images. The op walk itself (the dispatch table of
// vk_exec_ops.cpp and its state ops) needs the whole replay and a device;
// here the one state op the copies read, COPY_STRIDE, is applied as the
// replay's state handler does (the row stride of later copies).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz_guard.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/exec/vk_exec_internal.h"

namespace {

// ---- The objects ---------------------------------------------------------------------
struct Pool {
    uint64_t base, size;   // guest range, backed by one buffer of size bytes
};
// Pool 0 ends at 0x10100000, exactly where pool 1 begins, so an address one past the end of pool 0
// resolves to another buffer. A range that runs over that border must not be taken as one piece.
// The sizes run from 256 bytes to 64 MiB, so the same copy can fit one pool and overrun another.
const Pool kPools[4] = {{0x10000000, 1 << 20}, {0x10100000, 4096}, {0x20000000, 64 << 20}, {0x30000000, 256}};
// The handle is the pool's index plus 0xB000 and is never dereferenced; pool_of undoes the sum.
VkBuffer buffer_of(int i) { return (VkBuffer)(uintptr_t)(0xB000 + i); }
int pool_of(VkBuffer b)
{
    uintptr_t v = (uintptr_t)b;
    // Gives -1 for a null or foreign handle, which check_buffer_range must refuse before it
    // indexes kPools.
    return v >= 0xB000 && v < 0xB004 ? (int)(v - 0xB000) : -1;
}

struct Tex {
    int format;            // NVN format
    VkFormat vk;
    uint32_t w, h, d, levels, layers;
    VkImageType type;
    VkImageAspectFlags aspect;
};
// RGBA8 (37), RGBA16F (28 bytes... see nvn_fmt_bpb), BC1 (65), BC3 (67),
// R32F, and a 3D RGBA8; sizes odd and even.
const Tex kTex[6] = {
    {37, VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1, 7, 1, VK_IMAGE_TYPE_2D, VK_IMAGE_ASPECT_COLOR_BIT},
    {37, VK_FORMAT_R8G8B8A8_UNORM, 33, 17, 1, 3, 6, VK_IMAGE_TYPE_2D, VK_IMAGE_ASPECT_COLOR_BIT},
    {65, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 30, 18, 1, 5, 2, VK_IMAGE_TYPE_2D, VK_IMAGE_ASPECT_COLOR_BIT},
    {67, VK_FORMAT_BC3_UNORM_BLOCK, 128, 64, 1, 8, 1, VK_IMAGE_TYPE_2D, VK_IMAGE_ASPECT_COLOR_BIT},
    {37, VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 9, 5, 1, VK_IMAGE_TYPE_3D, VK_IMAGE_ASPECT_COLOR_BIT},
    {37, VK_FORMAT_R8G8B8A8_UNORM, 1, 1, 1, 1, 1, VK_IMAGE_TYPE_2D, VK_IMAGE_ASPECT_COLOR_BIT},
};
// g_tex and g_img run parallel to kTex: index k is the same texture in all three. The handlers get
// pointers into g_tex, and vk_texture_get finds the image by that address.
tex_t g_tex[6];
VkTexImage g_img[6];
int image_of(VkImage i)
{
    for (int k = 0; k < 6; k++)
        if (g_img[k].image == i)
            return k;
    return -1;
}

void objects_init()
{
    for (int k = 0; k < 6; k++) {
        g_tex[k] = tex_t{};
        g_tex[k].d.format = kTex[k].format;
        // The 3D test comes first; after it, more than one layer separates the array textures (1
        // and 2) from the plain 2D ones.
        g_tex[k].d.target = kTex[k].type == VK_IMAGE_TYPE_3D ? 2 : (kTex[k].layers > 1 ? 4 : 1);
        g_tex[k].d.width = kTex[k].w, g_tex[k].d.height = kTex[k].h, g_tex[k].d.depth = kTex[k].d;
        g_tex[k].d.levels = kTex[k].levels;
        VkTexImage& im = g_img[k];
        im = VkTexImage{};
        // Image handles start at 0x1000, apart from the buffers' 0xB000, so a handle of one kind
        // never matches the other.
        im.image = (VkImage)(uintptr_t)(0x1000 + k);
        im.format = kTex[k].vk;
        im.type = kTex[k].type;
        im.aspect = kTex[k].aspect;
        im.width = kTex[k].w, im.height = kTex[k].h, im.depth = kTex[k].d;
        im.levels = kTex[k].levels, im.layers = kTex[k].layers, im.samples = 1;
    }
}

// Size of a mip level, at least 1: a width of 33 gives 16 at level 1, and a height of 17 gives 1
// at level 5. The test for level < 32 comes first because shifting a 32-bit value by 32 or more is
// undefined.
uint32_t dim(uint32_t v, uint32_t level) { return level < 32 && (v >> level) ? v >> level : 1; }

// ---- The recording table's checks ---------------------------------------------------------
// Bytes a buffer-image copy touches in its buffer, by the Vulkan rules
// (row length and image height in texels, 0 = tightly packed).
uint64_t buffer_image_bytes(const VkBufferImageCopy& r, const VkTexImage& im, int* bad)
{
    // Blocks default to one texel of zero bytes; with a format that kTex does not hold, bpb stays
    // 0 and the function returns 0 below.
    int bw = 1, bh = 1;
    int bpb = 0;
    for (const Tex& t : kTex)
        if (t.vk == im.format)
            bpb = nvn_fmt_bpb(t.format, &bw, &bh);
    uint64_t rl = r.bufferRowLength ? r.bufferRowLength : r.imageExtent.width;
    uint64_t ih = r.bufferImageHeight ? r.bufferImageHeight : r.imageExtent.height;
    // The flag is only ever set here, so the caller must clear it first.
    if (rl < r.imageExtent.width || ih < r.imageExtent.height)
        *bad = 1;
    // Row lengths are rounded up to whole blocks, and rl is 64 bits wide so that a huge row length
    // times the block size does not wrap at 32 bits.
    uint64_t row = (rl + bw - 1) / bw * bpb;
    uint64_t rows = (ih + bh - 1) / bh;
    uint64_t slices = (uint64_t)r.imageExtent.depth * r.imageSubresource.layerCount;
    uint64_t last_rows = (r.imageExtent.height + bh - 1) / bh;
    uint64_t last_row = (uint64_t)(r.imageExtent.width + bw - 1) / bw * bpb;
    // An empty copy touches nothing; without this return, slices - 1 would wrap for zero slices.
    if (!slices || !last_rows || !last_row)
        return 0;
    // Full strides are counted up to the last row, which only needs the bytes it really copies.
    // For a 30x18 BC1 copy with 8-byte 4x4 blocks and a row length of 64, a row is 16 * 8 = 128
    // bytes, there are 5 block rows, and the last one takes 8 * 8 = 64, so the total is 128 * 4 +
    // 64 = 576 rather than 640.
    return row * (rows * (slices - 1) + last_rows - 1) + last_row;
}

void check_subresource(const char* call, int k, uint32_t level, uint32_t layer, uint32_t layers, VkOffset3D o,
                       VkExtent3D e)
{
    // Has to precede the g_img lookup, as image_of gives -1 for an unknown handle.
    FUZZ_CHECK(k >= 0, "%s: an image nobody made", call);
    const VkTexImage& im = g_img[k];
    FUZZ_CHECK(level < im.levels, "%s: level %u of %u", call, level, im.levels);
    // Summed in 64 bits: in 32 bits, layer 0xffffffff plus one layer would wrap to 0 and pass.
    FUZZ_CHECK(layers >= 1 && (uint64_t)layer + layers <= im.layers, "%s: layers %u+%u of %u", call, layer, layers,
               im.layers);
    uint32_t w = dim(im.width, level), h = dim(im.height, level), d = dim(im.depth, level);
    // Negative offsets must be refused before the sums below: an x of -1 cast to 64 bits plus a
    // width of 2 wraps to 1 and would look inside.
    FUZZ_CHECK(o.x >= 0 && o.y >= 0 && o.z >= 0 && e.width && e.height && e.depth, "%s: region %d,%d,%d %ux%ux%u",
               call, o.x, o.y, o.z, e.width, e.height, e.depth);
    // A 2D side of an image copy with a 3D one takes as many layers as the
    // copy's depth (the other image's slices); otherwise a 2D image has depth 1.
    const bool image_copy = !strncmp(call, "CopyImage", 9);
    // For example, a copy of four slices of image 4 into layers 0 to 3 of image 1 has depth 4 and
    // layerCount 4 on its 2D side.
    const bool depth_ok = im.type == VK_IMAGE_TYPE_3D
                              ? (uint64_t)o.z + e.depth <= d
                              : o.z == 0 && (e.depth == 1 || (image_copy && e.depth == layers));
    // The limits are the level's real texels, not whole blocks: on the 30x18 BC1 image a width
    // rounded up to 32 fails at level 0.
    FUZZ_CHECK((uint64_t)o.x + e.width <= w && (uint64_t)o.y + e.height <= h && depth_ok,
               "%s: region %d,%d,%d %ux%ux%u outside level %u (%ux%ux%u) of image %d", call, o.x, o.y, o.z,
               e.width, e.height, e.depth, level, w, h, d, k);
}

// QELT_FUZZ_TRACE=1: each recorded call on standard error (to read a finding).
int tracing()
{
    // Read once per process, and only the variable's presence counts, so even an empty value turns
    // the trace on.
    static int on = getenv("QELT_FUZZ_TRACE") != nullptr;
    return on;
}

void check_buffer_range(const char* call, VkBuffer b, uint64_t off, uint64_t n)
{
    // Printed ahead of the checks, so that the range that fails is in the trace too.
    if (tracing())
        fprintf(stderr, "%s: buffer %p, %llu bytes at %llu\n", call, (void*)b, (unsigned long long)n,
                (unsigned long long)off);
    int p = pool_of(b);
    FUZZ_CHECK(p >= 0, "%s: a buffer nobody made", call);
    // Compares n with what is left after off, since off + n could wrap for sizes near 2^64. An
    // empty range at the very end of the buffer passes.
    FUZZ_CHECK(off <= kPools[p].size && n <= kPools[p].size - off,
               "%s: %llu bytes at %llu of a %llu-byte buffer", call, (unsigned long long)n,
               (unsigned long long)off, (unsigned long long)kPools[p].size);
}

void check_buffer_image(const char* call, VkBuffer b, VkImage i, const VkBufferImageCopy& r)
{
    int k = image_of(i);
    // Must run before g_img[k] is read below, because it is what stops on an index of -1.
    check_subresource(call, k, r.imageSubresource.mipLevel, r.imageSubresource.baseArrayLayer,
                      r.imageSubresource.layerCount, r.imageOffset, r.imageExtent);
    int bad = 0;
    uint64_t n = buffer_image_bytes(r, g_img[k], &bad);
    FUZZ_CHECK(!bad, "%s: row length %u / image height %u below the extent %ux%u", call, r.bufferRowLength,
               r.bufferImageHeight, r.imageExtent.width, r.imageExtent.height);
    check_buffer_range(call, b, r.bufferOffset, n);
}

struct Completion {
    void (*fn)(void*);
    void* arg;
};
// Callbacks that the handlers register through vk_completion_add. They are held until the input's
// last op is done, then run and dropped.
std::vector<Completion> g_done;

}  // namespace

// ---- The replay's neighbours: fakes -----------------------------------------------------
void rt_log(const char*, ...) {}
[[noreturn]] void rt_fatal(const char* fmt, ...)
{
    // Prints the format string without its arguments. The abort makes the fuzzer report the input
    // as a crash.
    fprintf(stderr, "rt_fatal: %s\n", fmt);
    abort();
}
// Settings come from environment variables of the same name, null when unset.
const char* cfg_get(const char* name) { return getenv(name); }
void mem_mark(uint64_t, uint64_t) {}
int vk_mem_resolve(uint64_t addr, uint64_t size, VkMemSpan* out)
{
    *out = VkMemSpan{};
    // Only the start address decides success; the size is ignored, and a range that runs past the
    // pool still resolves. The caller has to compare its size with avail. For example, 0x10100010
    // gives buffer 1 at offset 16 with 4080 bytes available.
    for (int i = 0; i < 4; i++)
        if (addr >= kPools[i].base && addr - kPools[i].base < kPools[i].size) {
            out->buffer = buffer_of(i);
            out->offset = addr - kPools[i].base;
            out->avail = kPools[i].size - out->offset;
            out->cls = 4;
            return 1;
        }
    (void)size;
    return 0;
}
// The replay's settings, none set: the transfer ops read only the sparse
// trace, off.
constinit thread_local const VkExecKnobs* vk_exec_knobs_seen = nullptr;
const VkExecKnobs& vk_exec_knobs_first(void)
{
    static const VkExecKnobs none{};
    return none;
}
// A refused op records nothing; the recording table is what is checked.
void vk_exec_refuse(int) {}
void vk_mem_pick(VkMemSpan*) {}
void vk_mem_count(int, int, uint64_t) {}
// Ranges reported as written by the GPU are held to the same bounds as the recorded calls, so a
// report that runs past its buffer fails the input too.
void vk_mem_gpu_wrote(const VkMemSpan* sp, uint64_t size) { check_buffer_range("gpu wrote", sp->buffer, sp->offset, size); }
void vk_mem_gpu_pending(uint64_t, uint64_t) {}
void vk_gpu_written(uint64_t, uint64_t) {}
void vk_usnap_drop(uint64_t, uint64_t) {}
// Stored instead of called at once, so a callback never runs in the middle of the op that
// registered it. The first argument is ignored.
void vk_completion_add(uint64_t, void (*fn)(void*), void* arg) { g_done.push_back({fn, arg}); }
void wpage_note(VkExec*, uint64_t, uint64_t, const char*) {}
void vk_exec_pass_end(VkExec* ex) { ex->in_pass = 0; }
uint32_t vk_crumb_op(VkCommandBuffer, const char*, uint32_t, uint32_t) { return 0; }
void vk_crumb_end(VkCommandBuffer, int, uint32_t) {}
// Does nothing, so the order and synchronisation of ops are not tested here.
void vk_exec_barrier(VkExec*) {}
void vk_exec_query_op(VkExec*, uint32_t, const void*) {}
const VkTexImage* vk_texture_get(const tex_t* t)
{
    // Matched by address, not by content: a copy of a tex_t is unknown, and so is the null that
    // texture() sometimes gives.
    for (int k = 0; k < 6; k++)
        if (t == &g_tex[k])
            return &g_img[k];
    return nullptr;
}
void vk_texture_gpu_written(const tex_t*) {}
int vk_texture_astc_copy(const tex_t*, uint32_t, uint32_t, uint32_t, int32_t, int32_t, uint32_t, uint32_t,
                         const VkTexImage*, VkImageAspectFlags, uint32_t, uint32_t, int32_t, int32_t, int)
{
    return 0;
}
// The temporal upscaler takes no copy here: every copy is checked as it is.
int vk_tmp_game_upscale(VkExec*, const VkTexImage*, uint32_t, uint32_t, const VkTexImage*, uint32_t, uint32_t,
                        const VkTexImage*, const VkTexImage*, const float*, const float*, int)
{
    return 0;
}
int vk_sparse_is(VkImage) { return 0; }
void vk_sparse_written(VkImage, uint32_t, uint32_t, uint32_t, int32_t, int32_t, uint32_t, uint32_t) {}
int vk_format_numeric(VkFormat) { return 0; }
int tex_vk_format(int nvn_format, TexVkFormat* out)
{
    *out = TexVkFormat{};
    // The four entries of format 37 share one VkFormat, so the first match serves for all of them.
    for (const Tex& t : kTex)
        if (t.format == nvn_format) {
            out->vk = out->ideal = t.vk;
            return 1;
        }
    out->reason = "not one of the fuzz target's formats";
    return 0;
}

// ---- The recording table ------------------------------------------------------------------
void rc_vkCmdCopyBuffer(VkCommandBuffer, VkBuffer s, VkBuffer d, uint32_t n, const VkBufferCopy* r)
{
    for (uint32_t i = 0; i < n; i++) {
        // Vulkan forbids a zero-sized region, and the range check alone would let it through.
        FUZZ_CHECK(r[i].size > 0, "CopyBuffer: an empty region");
        check_buffer_range("CopyBuffer src", s, r[i].srcOffset, r[i].size);
        check_buffer_range("CopyBuffer dst", d, r[i].dstOffset, r[i].size);
    }
}
void rc_vkCmdCopyBufferToImage(VkCommandBuffer, VkBuffer s, VkImage d, VkImageLayout, uint32_t n,
                               const VkBufferImageCopy* r)
{
    for (uint32_t i = 0; i < n; i++)
        check_buffer_image("CopyBufferToImage", s, d, r[i]);
}
void rc_vkCmdCopyImageToBuffer(VkCommandBuffer, VkImage s, VkImageLayout, VkBuffer d, uint32_t n,
                               const VkBufferImageCopy* r)
{
    // The buffer is the destination here, but the same bytes are touched in either direction, so
    // the check is shared with the upload.
    for (uint32_t i = 0; i < n; i++)
        check_buffer_image("CopyImageToBuffer", d, s, r[i]);
}
void rc_vkCmdCopyImage(VkCommandBuffer, VkImage s, VkImageLayout, VkImage d, VkImageLayout, uint32_t n,
                       const VkImageCopy* r)
{
    for (uint32_t i = 0; i < n; i++) {
        // A region has one extent for both images, and it must fit the chosen mip level on each
        // side.
        check_subresource("CopyImage src", image_of(s), r[i].srcSubresource.mipLevel,
                          r[i].srcSubresource.baseArrayLayer, r[i].srcSubresource.layerCount, r[i].srcOffset,
                          r[i].extent);
        check_subresource("CopyImage dst", image_of(d), r[i].dstSubresource.mipLevel,
                          r[i].dstSubresource.baseArrayLayer, r[i].dstSubresource.layerCount, r[i].dstOffset,
                          r[i].extent);
    }
}
void rc_vkCmdBlitImage(VkCommandBuffer, VkImage s, VkImageLayout, VkImage d, VkImageLayout, uint32_t n,
                       const VkImageBlit* r, VkFilter)
{
    for (uint32_t i = 0; i < n; i++)
        for (int side = 0; side < 2; side++) {
            const VkImageSubresourceLayers& sub = side ? r[i].dstSubresource : r[i].srcSubresource;
            const VkOffset3D* o = side ? r[i].dstOffsets : r[i].srcOffsets;
            // A blit may mirror an axis by giving its corners in reverse, so each axis is sorted
            // by itself: x from 16 to 4 becomes offset 4, width 12. Equal corners give an extent
            // of 0, which check_subresource refuses.
            VkOffset3D lo{o[0].x < o[1].x ? o[0].x : o[1].x, o[0].y < o[1].y ? o[0].y : o[1].y,
                          o[0].z < o[1].z ? o[0].z : o[1].z};
            VkExtent3D e{(uint32_t)abs(o[1].x - o[0].x), (uint32_t)abs(o[1].y - o[0].y),
                         (uint32_t)abs(o[1].z - o[0].z)};
            check_subresource(side ? "BlitImage dst" : "BlitImage src", image_of(side ? d : s), sub.mipLevel,
                              sub.baseArrayLayer, sub.layerCount, lo, e);
        }
}
void rc_vkCmdResolveImage(VkCommandBuffer, VkImage s, VkImageLayout, VkImage d, VkImageLayout, uint32_t n,
                          const VkImageResolve* r)
{
    for (uint32_t i = 0; i < n; i++) {
        check_subresource("ResolveImage src", image_of(s), r[i].srcSubresource.mipLevel,
                          r[i].srcSubresource.baseArrayLayer, r[i].srcSubresource.layerCount, r[i].srcOffset,
                          r[i].extent);
        check_subresource("ResolveImage dst", image_of(d), r[i].dstSubresource.mipLevel,
                          r[i].dstSubresource.baseArrayLayer, r[i].dstSubresource.layerCount, r[i].dstOffset,
                          r[i].extent);
    }
}
void rc_vkCmdFillBuffer(VkCommandBuffer, VkBuffer b, VkDeviceSize o, VkDeviceSize n, uint32_t)
{
    // VK_WHOLE_SIZE is all ones and no multiple of 4, so it needs its own case ahead of the size
    // rule.
    FUZZ_CHECK(o % 4 == 0 && (n == VK_WHOLE_SIZE || (n && n % 4 == 0)), "FillBuffer: %llu bytes at %llu",
               (unsigned long long)n, (unsigned long long)o);
    // A whole-size fill ends with the buffer by definition, so only its start is checked; the raw
    // constant would fail as a length.
    check_buffer_range("FillBuffer", b, o, n == VK_WHOLE_SIZE ? 0 : n);
}
static void check_range(const char* call, VkImage i, uint32_t n, const VkImageSubresourceRange* r)
{
    int k = image_of(i);
    FUZZ_CHECK(k >= 0, "%s: an image nobody made", call);
    for (uint32_t j = 0; j < n; j++) {
        // A base past the last level makes the subtraction wrap, and the check below still catches
        // it: base 9 of 7 levels gives 4294967294, and the 64-bit sum is far above 7. A base equal
        // to the level count gives 0, refused as empty. Layers work the same way.
        uint32_t lc = r[j].levelCount == VK_REMAINING_MIP_LEVELS ? g_img[k].levels - r[j].baseMipLevel : r[j].levelCount;
        uint32_t ac = r[j].layerCount == VK_REMAINING_ARRAY_LAYERS ? g_img[k].layers - r[j].baseArrayLayer
                                                                   : r[j].layerCount;
        FUZZ_CHECK(lc && (uint64_t)r[j].baseMipLevel + lc <= g_img[k].levels && ac &&
                       (uint64_t)r[j].baseArrayLayer + ac <= g_img[k].layers,
                   "%s: levels %u+%u layers %u+%u of %ux%u", call, r[j].baseMipLevel, lc, r[j].baseArrayLayer, ac,
                   g_img[k].levels, g_img[k].layers);
    }
}
void rc_vkCmdClearColorImage(VkCommandBuffer, VkImage i, VkImageLayout, const VkClearColorValue*, uint32_t n,
                             const VkImageSubresourceRange* r)
{
    check_range("ClearColorImage", i, n, r);
}
void rc_vkCmdClearDepthStencilImage(VkCommandBuffer, VkImage i, VkImageLayout, const VkClearDepthStencilValue*,
                                    uint32_t n, const VkImageSubresourceRange* r)
{
    check_range("ClearDepthStencilImage", i, n, r);
}

// ---- The stream ---------------------------------------------------------------------------
namespace {

uint64_t addr_of(FuzzIn& in)
{
    // Mostly inside or at the edges of a pool, sometimes anywhere.
    uint8_t sel = in.u8();
    // The top bit asks for a raw 64-bit address, which may lie in no pool at all.
    if (sel & 0x80)
        return in.u64();
    const Pool& p = kPools[sel & 3];
    uint64_t off = in.u32();
    // Bit 0x40 aims at the last 63 bytes or the exact end: in pool 1 an off of 5 gives 0x10100FFB.
    // Otherwise the address falls anywhere from the base to 63 bytes past the end, so starts just
    // outside are tried too.
    return p.base + (sel & 0x40 ? p.size - (off % 64) : off % (p.size + 64));
}

int32_t coord(FuzzIn& in)
{
    uint8_t sel = in.u8();
    // Small values run from -4 to 123, near the textures' own sizes and slightly negative; the top
    // bit gives a full 32-bit value to provoke overflow in the handlers' sums.
    return sel & 0x80 ? (int32_t)in.u32() : (int32_t)(sel & 0x7f) - 4;
}

NVNcopyRegion region(FuzzIn& in)
{
    NVNcopyRegion r;
    // The comma operator fixes the order of the reads, so the same bytes always give the same
    // region.
    r.xoffset = coord(in), r.yoffset = coord(in), r.zoffset = coord(in);
    r.width = coord(in), r.height = coord(in), r.depth = coord(in);
    return r;
}

const tex_t* texture(FuzzIn& in)
{
    uint8_t k = in.u8();
    // Two of the eight remainders give null, so the handlers also meet ops without a texture.
    return k % 8 < 6 ? &g_tex[k % 8] : nullptr;
}

void view(FuzzIn& in, view_t* v, uint8_t* has)
{
    *v = view_t{};
    // The level and layer are read even when the view is marked absent, so the flags do not shift
    // the meaning of the bytes that follow.
    uint8_t f = in.u8();
    *has = f & 1;
    v->set_levels = (f >> 1) & 1;
    v->set_layers = (f >> 2) & 1;
    // Up to 11, while no texture has more than 8 levels; min_layer likewise reaches 9 against at
    // most 6 layers. Views beyond their texture are therefore common.
    v->base_level = in.u8() % 12;
    v->min_layer = in.u8() % 10;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Builds the textures on the first input only. They are shared by all later inputs, so nothing
    // may depend on changing them.
    static int once = (objects_init(), 1);
    (void)once;
    FuzzIn in(data, size);
    // A new state per input keeps a stride or pass flag from leaking into the next one, which
    // would make findings impossible to replay alone.
    VkExec* ex = new VkExec();
    ex->cb = (VkCommandBuffer)(uintptr_t)0xC0;
    ex->fence = 1;
    // At most 64 ops, fewer when the bytes run out, which bounds the time of one input.
    for (int i = 0; i < 64 && in.left(); i++) {
        uint8_t kind = in.u8() % 7;
        switch (kind) {
        case 0: {   // COPY_STRIDE: the state op, as the replay applies it
            p_copy_stride p{(int64_t)(in.u8() & 1 ? in.u64() : in.u16())};
            // Stays in force for every later copy of this input until another stride op replaces
            // it. It can be zero, negative or huge.
            ex->copy_stride = p.stride;
            break;
        }
        case 1:
        case 2: {
            p_copy_b2t p{};
            // Both directions share this struct: for OP_COPY_T2B the field src holds the buffer
            // address on the other side of the copy.
            p.src = addr_of(in);
            p.tex = texture(in);
            view(in, &p.view, &p.has_view);
            p.r = region(in);
            p.flags = (int32_t)in.u8();
            vk_exec_op_xfer(ex, kind == 1 ? OP_COPY_B2T : OP_COPY_T2B, &p);
            break;
        }
        case 3: {
            // Braces evaluate their items left to right, so the bytes are read in a fixed order.
            // Even the short sizes reach almost 2 MiB, more than pools 0, 1 and 3 hold.
            p_copy_b2b p{addr_of(in), addr_of(in), in.u8() & 1 ? in.u64() : in.u32() % (2u << 20)};
            vk_exec_op_xfer(ex, OP_COPY_B2B, &p);
            break;
        }
        case 4: {
            p_copy_t2t p{};
            p.src = texture(in);
            p.dst = texture(in);
            view(in, &p.sv, &p.has_sv);
            view(in, &p.dv, &p.has_dv);
            // The two regions are read separately, so their sizes usually differ and either may be
            // negative.
            p.sr = region(in);
            p.dr = region(in);
            p.flags = (int32_t)in.u8();
            vk_exec_op_xfer(ex, OP_COPY_T2T, &p);
            break;
        }
        case 5: {
            p_clear_tex p{};
            p.tex = texture(in);
            view(in, &p.view, &p.has_view);
            p.r = region(in);
            p.mask = (int32_t)in.u8();
            vk_exec_op_xfer(ex, OP_CLEAR_TEX, &p);
            break;
        }
        case 6: {
            // The size need not be a multiple of 4, though rc_vkCmdFillBuffer insists on one, so
            // the handler has to deal with odd sizes itself.
            p_clear_buf p{addr_of(in), in.u8() & 1 ? in.u64() : in.u32() % (2u << 20), in.u32(), 0};
            vk_exec_op_xfer(ex, OP_CLEAR_BUF, &p);
            break;
        }
        }
    }
    // Runs while ex is still alive, in the order of registration. A callback must not register
    // another: growing g_done would invalidate this loop's iterators.
    for (const Completion& c : g_done)
        c.fn(c.arg);
    // Without this the next input would call the same callbacks again with arguments already used.
    g_done.clear();
    delete ex;
    return 0;
}
