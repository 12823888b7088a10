// "--probe-astc": the GPU ASTC decoder against the CPU decoder, bit for bit,
// for every footprint, linear and sRGB, over generated blocks of every
// partition and plane kind, void extents and illegal blocks; the BC7 and BC1
// re-encoders within small channel errors (the device's own BC decode through
// a blit is the referee); direct store against the copy path; decode speeds.
// Runs on the thread that entered the mode; standard output, one line per
// event. The generated data depend on the order of the cases.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/boot/modes.h"
#include "gfx/nvn/tex/tex.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"
#include "probes/probe_check.h"
#include "probes/probes.h"

namespace astc_probe {

// Generates ASTC blocks, decodes them once on the CPU as the reference and once through
// vk_astc_record, and compares what staging buffers bring back. probe_astc brings the device up
// and hands it to cases, which runs the bit-exact decodes, then the BC re-encoders and the direct
// store where they are enabled, and finally the timings. A failed check ends the run there, except
// that the store rows are all tried first. The generator state and the g_ counters are shared by
// all cases: make_blocks and test_case add to the counters, cases checks the kinds covered, and
// probe_astc prints the totals.
uint64_t g_rng = 0x2545f4914f6cdd1dull;
uint64_t g_bucket[7], g_blocks, g_texels, g_void, g_err;
const char* const bucket_name[7] = {"1p", "2p", "3p", "4p", "dual 1p", "dual 2p", "dual 3p"};

// Xorshift generator with shifts 13, 7 and 17. A zero state would stay zero for good, so the seed
// must be non-zero; from there the state never reaches zero.
uint64_t rnd64(void)
{
    uint64_t x = g_rng;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    g_rng = x;
    return x;
}

// Writes the low byte first whatever the host's byte order, so that bit 0 of v is bit 0 of the
// ASTC block half; get64 is the inverse.
static void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static uint64_t get64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// Builds a void extent block by kind: 0 has ordered random extents, 1 has all coordinates at
// 0x1FFF (no extent given), 2 swaps s so that low is not below high, 3 sets the HDR bit 9, and 4
// clears bit 11, which a legal void extent must have set. The last eight bytes are the constant
// colour, four 16-bit channels.
void void_block(int kind, uint8_t out[16])
{
    // All five draws happen for every kind, so the generator moves on by the same amount whichever
    // block is built.
    uint64_t r1 = rnd64(), r2 = rnd64(), r3 = rnd64(), r4 = rnd64(), r5 = rnd64();
    uint64_t s0 = 0x1FFF, s1 = 0x1FFF, t0 = 0x1FFF, t1 = 0x1FFF;
    if (kind != 1) {
        s0 = r1 & 0xFFF;
        // The + 1 keeps the high end strictly above the low one. The largest sum, 0xFFF + 0xFFF +
        // 1 = 0x1FFF, still fits the 13-bit field, so it can't spill into the next coordinate.
        s1 = s0 + (r2 & 0xFFF) + 1;
        t0 = r3 & 0xFFF;
        t1 = t0 + (r4 & 0xFFF) + 1;
    }
    uint64_t lo = kind == 2 ? s1 : s0, hi = kind == 2 ? s0 : s1;
    uint64_t w = 0xDFCull | (kind == 3 ? 1ull << 9 : 0) | lo << 12 | hi << 25 | t0 << 38 | t1 << 51;
    if (kind == 4)
        w &= ~(1ull << 11);
    put64(out, w);
    put64(out + 8, r5);
}

// Gives the index into g_bucket and bucket_name: partitions less one, plus 4 for dual plane. Two
// partitions with two planes give 1 + 4 = 5, "dual 2p". Result 7, dual plane with four partitions,
// is not legal ASTC and has no bucket. Void extents have no such fields and must be sorted out
// before the call.
int block_kind(const uint8_t* block)
{
    uint64_t w = get64(block);
    int parts = (int)((w >> 11) & 3) + 1;
    // In the block modes where bits 0, 1 and 7 are clear and bit 8 is set, bit 10 is part of the
    // weight grid size and not the dual plane flag, so these count as single plane.
    int dual = (w >> 10 & 1) && (w & 0x183) != 0x100;
    return parts - 1 + 4 * dual;
}

// Fills n blocks in three passes: valid random blocks, at most 48 of each of the seven kinds (336
// in all), then up to 40 void extents, then raw random blocks without any filter. A small n can be
// used up by the first pass, leaving no room for the other two.
void make_blocks(uint8_t* blocks, uint32_t n, int bw, int bh)
{
    uint8_t texels[12 * 12 * 4];
    uint32_t have = 0, per_kind[8] = {};
    // Filled quotas do not end this loop. With n above 336 it runs through all 400000 attempts, so
    // the number of draws it takes is then fixed.
    for (uint32_t attempt = 0; attempt < 400000 && have < n; attempt++) {
        uint8_t b[16];
        put64(b, rnd64());
        put64(b + 8, rnd64());
        // Low nine bits of 0x1FC mark a void extent. Those come from the second pass, and
        // block_kind would misread their coordinate bits.
        if ((get64(b) & 0x1FF) == 0x1FC)
            continue;
        // The sRGB flag alternates with the attempt, so blocks are accepted through both paths of
        // the CPU decoder.
        if (!astc_decode_block(b, bw, bh, (int)(attempt & 1), texels))
            continue;
        int k = block_kind(b);
        if (k == 7 || per_kind[k] >= 48)
            continue;
        per_kind[k]++;
        g_bucket[k]++;
        memcpy(blocks + 16 * have++, b, 16);
    }
    uint32_t voids = 0;
    for (; voids < 40 && have < n; voids++)
        void_block((int)(voids % 5), blocks + 16 * have++);
    g_void += voids;
    for (; have < n; have++) {
        uint8_t* b = blocks + 16 * have;
        put64(b, rnd64());
        put64(b + 8, rnd64());
        // Only rejected blocks of this last pass are counted; the illegal void extents above are
        // in g_void instead.
        if (!astc_decode_block(b, bw, bh, 0, texels))
            g_err++;
    }
}

}  // namespace astc_probe

using namespace astc_probe;

namespace {

struct Ctx {
    VkCtx* c;
};

const uint32_t dims[14][2] = {{4, 4}, {5, 4},  {5, 5},  {6, 5},  {6, 6},   {8, 5},   {8, 6},
                              {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};

// One direct store case. bw is both sides of the footprint and kind indexes kind_label. A levels
// value of 0 is handed on to vk_astc_store_compare as it is, and the count printed afterwards is
// the one in its result.
struct StoreRow {
    uint32_t bw, w, h, layers, levels, kind;
};
const StoreRow sc[11] = {
    {8, 64, 64, 1, 0, 1},    {8, 64, 64, 3, 0, 1},    {8, 256, 128, 6, 0, 1}, {8, 1024, 1024, 4, 0, 1},
    {4, 256, 256, 4, 1, 1},  {4, 256, 256, 4, 4, 1},  {8, 256, 256, 4, 0, 2}, {8, 512, 512, 2, 0, 1},
    {8, 64, 64, 3, 0, 0},    {8, 128, 64, 5, 0, 0},   {4, 32, 32, 16, 0, 0},
};

// Void extent colours as 16-bit R, G, B, A: white and black at both ends of alpha. Transparent
// white is the telling one, since its colour must survive next to an alpha of exactly 0.
const uint16_t extremes[4][4] = {
    {0xFFFF, 0xFFFF, 0xFFFF, 0}, {0, 0, 0, 0xFFFF}, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, {0, 0, 0, 0}};

const char* const kind_label[4] = {"RGBA8", "BC7", "BC1", "BC7 alpha 0"};

uint32_t div_up(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// Full barrier between recorded steps: whatever was written before it can be read or overwritten
// by any later command. Without it the copies and blits could read images still being written.
void after_writes(VkCommandBuffer cb)
{
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

// Makes copied bytes visible to host reads. Its source side covers transfer writes only; both
// callers have run after_writes earlier in the same command buffer.
void to_host(VkCommandBuffer cb)
{
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
}

// Returns VK_NULL_HANDLE on failure, in which case *a must not be used; otherwise the caller owns
// image and allocation. No storage usage is requested, so a shader can't write the image directly
// and its texels have to arrive by transfer.
VkImage make_image(VkCtx* c, VkFormat f, uint32_t w, uint32_t h, uint32_t levels, VmaAllocation* a)
{
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = f;
    ci.extent = {w, h, 1};
    ci.mipLevels = levels;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VmaAllocationCreateInfo ac{};
    ac.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage img = VK_NULL_HANDLE;
    if (vmaCreateImage(c->vma, &ci, &ac, &img, a, nullptr) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return img;
}

// Row length and image height stay 0, which in Vulkan means tightly packed rows. That is the
// layout the comparisons index into.
VkBufferImageCopy level_copy(uint32_t level, VkDeviceSize at, uint32_t w, uint32_t h)
{
    VkBufferImageCopy r{};
    r.bufferOffset = at;
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
    r.imageExtent = {w, h, 1};
    return r;
}

// Decodes B0 + B1 blocks into levels 0 (w0 x h0) and 1 (w1 x h1) of an RGBA8
// image; dec gets the decoder's own output, img the image's levels read
// back (each (w0 x h0 + w1 x h1) x 4 bytes), ms the flush's wall time.
int gpu_decode(Ctx* x, const uint8_t* blocks, uint32_t B0, uint32_t B1, uint32_t w0, uint32_t h0, uint32_t w1,
               uint32_t h1, uint32_t bw, uint32_t bh, int srgb, uint8_t* dec, uint8_t* img_out, double* ms)
{
    VkCtx* c = x->c;
    VmaAllocation ia;
    VkImage img = make_image(c, srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM, w0, h0, 2, &ia);
    if (!img)
        return 0;
    VkDeviceSize out_bytes = ((VkDeviceSize)w0 * h0 + (VkDeviceSize)w1 * h1) * 4;
    VkBuffer ob[2] = {};
    VmaAllocation oa[2] = {};
    void* om[2] = {};
    uint8_t* want[2] = {dec, img_out};
    // A read-back buffer exists only for an output the caller asked for. The timing runs pass null
    // for both and so leave out the copy to the host.
    for (int i = 0; i < 2; i++)
        if (want[i])
            om[i] = vk_staging(out_bytes, &ob[i], &oa[i]);
    VkCommandBuffer cb = vk_upload_begin();
    VkBuffer src;
    VkDeviceSize src_bytes = (VkDeviceSize)(B0 + B1) * 16;
    // No allocation handle is taken for the source buffer, so nothing here destroys it, unlike the
    // two read-back buffers.
    memcpy(vk_staging(src_bytes, &src, nullptr), blocks, src_bytes);
    vk_cmd_image_to_general(cb, img, 2, 1);
    VkAstcRegion rg[2];
    memset(rg, 0, sizeof rg);
    rg[0].src = 0;
    rg[0].w = w0;
    rg[0].h = h0;
    rg[0].slices = 1;
    // Level 1's blocks follow directly after level 0's B0 blocks of 16 bytes each.
    rg[1].src = (VkDeviceSize)B0 * 16;
    rg[1].w = w1;
    rg[1].h = h1;
    rg[1].slices = 1;
    rg[1].level = 1;
    int ok = vk_astc_record(cb, src, src_bytes, rg, 2, (int)bw, (int)bh, srgb, img, VK_IMAGE_ASPECT_COLOR_BIT,
                            0, dec ? ob[0] : VK_NULL_HANDLE);
    after_writes(cb);
    if (img_out) {
        VkBufferImageCopy cp[2] = {level_copy(0, 0, w0, h0), level_copy(1, (VkDeviceSize)w0 * h0 * 4, w1, h1)};
        rc_vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_GENERAL, ob[1], 2, cp);
    }
    to_host(cb);
    vk_upload_end();
    // The clock starts after recording has ended, so ms covers submission and GPU work but not the
    // building of the command buffer.
    uint64_t t0 = plat_now_ns();
    vk_upload_flush(1);
    if (ms)
        *ms = (double)(plat_now_ns() - t0) / 1e6;
    for (int i = 0; i < 2; i++)
        if (want[i]) {
            // The mapped memory may not be host coherent, so it is invalidated before the copy.
            // Reading here also relies on the flush above having waited for the GPU.
            vmaInvalidateAllocation(c->vma, oa[i], 0, VK_WHOLE_SIZE);
            memcpy(want[i], om[i], out_bytes);
            vmaDestroyBuffer(c->vma, ob[i], oa[i]);
        }
    vk_defer_image(img, ia);
    // The cleanup runs whether or not the decode was recorded. With 0 returned, the output buffers
    // hold nothing worth comparing.
    return ok;
}

// Takes a little off a grid of nx x ny blocks so that the last column and row are only partly
// inside the image. For 4x4 and 37 x 23 blocks that is 147 x 90 texels, and div_up(147, 4) and
// div_up(90, 4) still give 37 and 23.
void level_sizes(uint32_t bw, uint32_t bh, uint32_t nx, uint32_t ny, uint32_t* w0, uint32_t* h0)
{
    *w0 = nx * bw - (bw <= 5 ? 1 : 2);
    *h0 = ny * bh - 2;
}

// Decodes the same blocks on both sides as a two-level image and compares whole texels, printing
// only the first mismatch. Returns 1 on failure.
int test_case(Ctx* x, uint32_t bw, uint32_t bh, int srgb, uint32_t nx, uint32_t ny)
{
    const char* sn = srgb ? "sRGB" : "linear";
    uint32_t w0, h0;
    level_sizes(bw, bh, nx, ny, &w0, &h0);
    // Halves rounding down, as mip sizes do, but never below 1: 147 x 90 becomes 73 x 45.
    uint32_t w1 = (w0 > 2 ? w0 : 2) / 2, h1 = (h0 > 2 ? h0 : 2) / 2;
    uint32_t B0 = div_up(w0, bw) * div_up(h0, bh), B1 = div_up(w1, bw) * div_up(h1, bh);
    std::vector<uint8_t> blocks((size_t)(B0 + B1) * 16);
    // Each level gets a call of its own, so the quota of 48 per kind starts afresh for level 1.
    make_blocks(blocks.data(), B0, (int)bw, (int)bh);
    make_blocks(blocks.data() + (size_t)B0 * 16, B1, (int)bw, (int)bh);
    size_t t0 = (size_t)w0 * h0, t1 = (size_t)w1 * h1;
    std::vector<uint8_t> ref((t0 + t1) * 4), dec((t0 + t1) * 4, 0x5A), img((t0 + t1) * 4, 0xA5);
    astc_decode_ldr(blocks.data(), w0, h0, (int)bw, (int)bh, srgb, ref.data());
    astc_decode_ldr(blocks.data() + (size_t)B0 * 16, w1, h1, (int)bw, (int)bh, srgb, ref.data() + t0 * 4);
    int ok = gpu_decode(x, blocks.data(), B0, B1, w0, h0, w1, h1, bw, bh, srgb, dec.data(), img.data(), nullptr);
    g_blocks += B0 + B1;
    g_texels += t0 + t1;
    if (!ok) {
        printf("probe-astc: FAIL %ux%u %s: the GPU decode was not recorded\n", bw, bh, sn);
        return 1;
    }
    // The decoder's own buffer and the image read back are checked separately, which tells a wrong
    // decode from a wrong copy into the image. All three arrays hold level 1 straight after level
    // 0's t0 texels.
    for (int level = 0; level < 2; level++)
        for (int which = 0; which < 2; which++) {
            size_t base = level ? t0 : 0, n = level ? t1 : t0, w = level ? w1 : w0;
            const uint8_t* got = (which ? img.data() : dec.data()) + base * 4;
            const uint8_t* want = ref.data() + base * 4;
            for (size_t i = 0; i < n; i++)
                if (memcmp(got + i * 4, want + i * 4, 4) != 0) {
                    const uint8_t *r = want + i * 4, *g = got + i * 4;
                    printf("probe-astc: FAIL %ux%u %s level %d (%s): texel (%zu,%zu) cpu %02x%02x%02x%02x gpu "
                           "%02x%02x%02x%02x\n",
                           bw, bh, sn, level, which ? "image" : "decoder output", i % w, i / w, r[0], r[1], r[2],
                           r[3], g[0], g[1], g[2], g[3]);
                    return 1;
                }
        }
    return 0;
}

// Re-encodes constant-colour blocks to BC7, or BC1 for kind 2, has the device decode them by
// blitting to RGBA8, and checks the largest channel error. The footprints used have sides that are
// multiples of 4, so each 4x4 BC block lies inside one ASTC block and has a single colour to
// encode.
int bc7_case(Ctx* x, uint32_t bw, uint32_t bh, uint32_t nx, uint32_t ny, int kind)
{
    VkCtx* c = x->c;
    const char* label = kind_label[kind];
    uint32_t w0, h0;
    level_sizes(bw, bh, nx, ny, &w0, &h0);
    uint32_t w1 = w0 / 2, h1 = h0 / 2;
    uint32_t B0 = div_up(w0, bw) * div_up(h0, bh), B1 = div_up(w1, bw) * div_up(h1, bh);
    std::vector<uint8_t> blocks((size_t)(B0 + B1) * 16);
    for (uint32_t i = 0; i < B0 + B1; i++) {
        // Four discarded draws and one for the colour make five per block, the same as void_block
        // takes. For kind 3 the drawn colour is replaced only afterwards, so the sequence is the
        // same for every kind.
        for (int d = 0; d < 4; d++)
            rnd64();
        uint64_t colour = rnd64();
        if (kind == 3) {
            const uint16_t* e = extremes[i % 4];
            colour = (uint64_t)e[0] | (uint64_t)e[1] << 16 | (uint64_t)e[2] << 32 | (uint64_t)e[3] << 48;
        }
        // A legal LDR void extent: all coordinates are ones, and bit 9, the HDR flag, is clear.
        put64(&blocks[(size_t)i * 16], 0xFFFFFFFFFFFFFDFCull);
        put64(&blocks[(size_t)i * 16 + 8], colour);
    }
    size_t t0 = (size_t)w0 * h0, t1 = (size_t)w1 * h1;
    std::vector<uint8_t> ref((t0 + t1) * 4), got((t0 + t1) * 4);
    astc_decode_ldr(blocks.data(), w0, h0, (int)bw, (int)bh, 0, ref.data());
    astc_decode_ldr(blocks.data() + (size_t)B0 * 16, w1, h1, (int)bw, (int)bh, 0, ref.data() + t0 * 4);

    VmaAllocation aa, ba;
    VkImage a = make_image(c, kind == 2 ? VK_FORMAT_BC1_RGB_UNORM_BLOCK : VK_FORMAT_BC7_UNORM_BLOCK, w0, h0, 2, &aa);
    VkImage b = make_image(c, VK_FORMAT_R8G8B8A8_UNORM, w0, h0, 2, &ba);
    // Nothing has been recorded with these images yet, so they can be destroyed at once. After the
    // submission below they go through vk_defer_image instead.
    if (!a || !b) {
        printf("probe-astc: FAIL %s %ux%u: images\n", label, bw, bh);
        if (a)
            vmaDestroyImage(c->vma, a, aa);
        if (b)
            vmaDestroyImage(c->vma, b, ba);
        return 1;
    }
    VkBuffer hb;
    VmaAllocation ha;
    void* hm = vk_staging((t0 + t1) * 4, &hb, &ha);
    VkCommandBuffer cb = vk_upload_begin();
    VkBuffer src;
    VkDeviceSize src_bytes = (VkDeviceSize)(B0 + B1) * 16;
    memcpy(vk_staging(src_bytes, &src, nullptr), blocks.data(), src_bytes);
    vk_cmd_image_to_general(cb, a, 2, 1);
    vk_cmd_image_to_general(cb, b, 2, 1);
    VkAstcRegion rg[2];
    memset(rg, 0, sizeof rg);
    rg[0].w = w0;
    rg[0].h = h0;
    rg[0].slices = 1;
    rg[1].src = (VkDeviceSize)B0 * 16;
    rg[1].w = w1;
    rg[1].h = h1;
    rg[1].slices = 1;
    rg[1].level = 1;
    int ok = vk_astc_record(cb, src, src_bytes, rg, 2, (int)bw, (int)bh, 0, a, VK_IMAGE_ASPECT_COLOR_BIT,
                            kind == 2 ? 2 : 1, VK_NULL_HANDLE);
    after_writes(cb);
    // Source and destination have the same size and the filter is nearest, so the blit changes
    // only the format and each texel maps to itself.
    for (uint32_t l = 0; l < 2; l++) {
        int32_t lw = (int32_t)(l ? w1 : w0), lh = (int32_t)(l ? h1 : h0);
        VkImageBlit bl{};
        bl.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l, 0, 1};
        bl.srcOffsets[1] = {lw, lh, 1};
        bl.dstSubresource = bl.srcSubresource;
        bl.dstOffsets[1] = bl.srcOffsets[1];
        rc_vkCmdBlitImage(cb, a, VK_IMAGE_LAYOUT_GENERAL, b, VK_IMAGE_LAYOUT_GENERAL, 1, &bl, VK_FILTER_NEAREST);
    }
    after_writes(cb);
    VkBufferImageCopy cp[2] = {level_copy(0, 0, w0, h0), level_copy(1, t0 * 4, w1, h1)};
    rc_vkCmdCopyImageToBuffer(cb, b, VK_IMAGE_LAYOUT_GENERAL, hb, 2, cp);
    to_host(cb);
    vk_upload_end();
    vk_upload_flush(1);
    vmaInvalidateAllocation(c->vma, ha, 0, VK_WHOLE_SIZE);
    memcpy(got.data(), hm, got.size());
    vmaDestroyBuffer(c->vma, hb, ha);
    vk_defer_image(a, aa);
    vk_defer_image(b, ba);
    if (!ok) {
        printf("probe-astc: FAIL %s %ux%u: not recorded\n", label, bw, bh);
        return 1;
    }
    int worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < (t0 + t1) * 4; i++) {
        // The BC1 RGB format stores no alpha, so there is nothing to hold against the reference.
        if (kind == 2 && i % 4 == 3)
            continue;
        int e = abs((int)got[i] - (int)ref[i]);
        // A fully transparent texel must stay exactly 0. An alpha of 1 would pass the limit of 2
        // below, so any non-zero value is raised to 255.
        if (kind == 3 && i % 4 == 3 && ref[i] == 0 && got[i] != 0)
            e = 255;
        if (e > worst) {
            worst = e;
            at = i / 4;
        }
    }
    // BC1 endpoints have only 5 or 6 bits per channel. Neighbouring 5-bit values lie about 8 apart
    // on the 0 to 255 scale, so rounding alone can cost 4.
    int limit = kind == 2 ? 5 : 2;
    if (worst > limit) {
        size_t level = at >= t0, base = level ? t0 : 0, w = level ? w1 : w0;
        const uint8_t *r = &ref[at * 4], *g = &got[at * 4];
        printf("probe-astc: FAIL %s %ux%u level %zu texel (%zu,%zu): want %02x%02x%02x%02x got %02x%02x%02x%02x "
               "(error %d)\n",
               label, bw, bh, level, (at - base) % w, (at - base) / w, r[0], r[1], r[2], r[3], g[0], g[1], g[2],
               g[3], worst);
        return 1;
    }
    printf("probe-astc: %s %ux%u %ux%u: largest channel error %d\n", label, bw, bh, w0, h0, worst);
    return 0;
}

// Prints the first twelve lines of a comparison and only counts the rest; the counter belongs to
// one store_case call.
void say_line(void* counter, const char* line)
{
    int* n = (int*)counter;
    if ((*n)++ < 12)
        printf("probe-astc: %s\n", line);
}

// Compares the direct store with the copy even where the driver's check has turned the store down.
// Differences fail the probe only if the store is in use; otherwise they are just reported and the
// result is 0.
int store_case(const StoreRow& s)
{
    // The answers asked for below come from the check made at start, so it has to be finished
    // first.
    vk_astc_store_check_wait();
    const char* label = kind_label[s.kind];
    int yes = s.kind == 0 ? vk_astc_store_ok() : vk_astc_store_bc_ok(s.levels ? s.levels : 2, s.layers);
    VkAstcStoreResult r;
    int lines = 0;
    if (!vk_astc_store_compare(s.bw, s.w, s.h, s.layers, s.levels, (int)s.kind, &r, yes ? say_line : nullptr,
                               &lines)) {
        printf("probe-astc: FAIL store %s: %s\n", label, r.why);
        return 1;
    }
    if (yes) {
        if (r.bad) {
            printf("probe-astc: FAIL store %s %ux%ux%u, %u levels, %ux%u footprint: %u of %u layers and levels "
                   "differ from the copy\n",
                   label, s.w, s.h, s.layers, r.levels, s.bw, s.bw, r.bad, r.subs);
            return 1;
        }
        printf("probe-astc: store %s %ux%ux%u, %u levels: %u layers and levels as the copy's\n", label, s.w, s.h,
               s.layers, r.levels, r.subs);
        return 0;
    }
    printf("probe-astc: store %s %ux%ux%u, %u levels: kept as a copy on this driver (its check at start); stored "
           "into anyway, %u of %u layers and levels differ from the copy%s\n",
           label, s.w, s.h, s.layers, r.levels, r.bad, r.subs,
           r.bad ? "" : " (none: this driver may take the store again)");
    return 0;
}

// Measures a 2048 x 2048 decode on both sides; it compares nothing and can't fail the probe.
void timing(Ctx* x, uint32_t bw, uint32_t bh)
{
    uint32_t n = div_up(2048, bw) * div_up(2048, bh);
    std::vector<uint8_t> pool(4096 * 16), texels(12 * 12 * 4);
    // The slot is overwritten until it holds a valid block that is not a void extent, and have
    // moves on only then. Constant-colour and illegal blocks would not be typical decoding work.
    for (uint32_t have = 0; have < 4096;) {
        uint8_t* b = &pool[(size_t)have * 16];
        put64(b, rnd64());
        put64(b + 8, rnd64());
        if ((get64(b) & 0x1FF) == 0x1FC || !astc_decode_block(b, (int)bw, (int)bh, 0, texels.data()))
            continue;
        have++;
    }
    // One block more than level 0 needs, because gpu_decode also wants a level 1; here that is a
    // single texel from one block.
    std::vector<uint8_t> blocks((size_t)(n + 1) * 16);
    for (uint32_t i = 0; i <= n; i++)
        memcpy(&blocks[(size_t)i * 16], &pool[(size_t)(i % 4096) * 16], 16);
    std::vector<uint8_t> out((size_t)2048 * 2048 * 4);
    uint64_t t0 = plat_now_ns();
    astc_decode_ldr_mt(blocks.data(), 2048, 2048, (int)bw, (int)bh, 0, out.data());
    double cpu_ms = (double)(plat_now_ns() - t0) / 1e6;

    vk_astc_time_enable(1);
    uint64_t tx0 = 0, n0 = 0, tx1 = 0, n1 = 0, us0 = 0, us1 = 0;
    double ms = 0;
    vk_astc_time_get((int)bw, (int)bh, &tx0, &n0, &us0);
    // This first decode is left out of the wall time, and ms then keeps only the last of the three
    // that follow. The counters were read before it, so all four can enter the GPU figure.
    gpu_decode(x, blocks.data(), n, 1, 2048, 2048, 1, 1, bw, bh, 0, nullptr, nullptr, nullptr);
    for (int i = 0; i < 3; i++)
        gpu_decode(x, blocks.data(), n, 1, 2048, 2048, 1, 1, bw, bh, 0, nullptr, nullptr, &ms);
    vk_astc_time_get((int)bw, (int)bh, &tx1, &n1, &us1);
    vk_astc_time_enable(0);
    double mtex = (double)(tx1 - tx0) / 1e6;
    // Microseconds per million texels; stays 0 when the timer gathered nothing. Four decodes would
    // come to about 16.78 M texels.
    double per = mtex > 0 ? (double)(us1 - us0) / mtex : 0;
    printf("probe-astc: 2048x2048 %ux%u: CPU (worker pool) %.1f ms; GPU dispatches %.0f us per M texel (%llu decodes "
           "timed, %.2f M texels), batch wall %.1f ms\n",
           bw, bh, cpu_ms, per, (unsigned long long)(n1 - n0), mtex, ms);
}

// Steps 3 to 7: 1 at the first failure.
int cases(Ctx* x)
{
    for (const auto& d : dims)
        for (int srgb = 0; srgb < 2; srgb++)
            if (test_case(x, d[0], d[1], srgb, 37, 23))
                return 1;
    // Two large images on top of the small grids: 560 blocks of 6 less 2 give 3358 texels a side,
    // 340 blocks of 10 less 2 give 3398.
    if (test_case(x, 6, 6, 0, 560, 560) || test_case(x, 10, 10, 1, 340, 340))
        return 1;
    int bc7 = vk_astc_bc7();
    if (bc7) {
        static const struct {
            uint32_t bw, bh, nx, ny;
            int kind;
        } rc[7] = {{4, 4, 37, 23, 1},    {8, 8, 37, 23, 1}, {12, 12, 37, 23, 1}, {8, 8, 600, 300, 1},
                   {8, 8, 37, 23, 2},    {8, 8, 600, 300, 2}, {8, 8, 37, 23, 3}};
        for (const auto& r : rc)
            if (bc7_case(x, r.bw, r.bh, r.nx, r.ny, r.kind))
                return 1;
    } else {
        printf("probe-astc: BC7 re-encoding off (QELT_ASTC_BC7=1 tests it)\n");
    }
    int store = vk_astc_store_on();
    if (bc7 && store) {
        int failed = 0;
        // Every row runs even after a failure, so one run shows which kinds and sizes differ.
        for (const auto& s : sc)
            failed |= store_case(s);
        if (failed)
            return 1;
    } else {
        printf("probe-astc: direct store not tested (BC7 re-encoding %d, QELT_ASTC_STORE or maintenance6's "
               "block-texel views over layers %d)\n",
               bc7, store);
    }
    // Guards the coverage itself: a generator that never produced some kind would let the
    // comparisons pass without testing it. The buckets add up over all footprints, so a kind may
    // be missing from a single one.
    for (int k = 0; k < 7; k++)
        if (!g_bucket[k]) {
            printf("probe-astc: FAIL no valid %s block was generated\n", bucket_name[k]);
            return 1;
        }
    static const uint32_t td[4] = {4, 6, 8, 12};
    for (uint32_t f : td)
        timing(x, f, f);
    return 0;
}

}  // namespace

int probe_astc(void)
{
    vk_set_offscreen();   // decodes and compares, draws nothing
    if (!vk_init()) {
        printf("probe-astc: FAIL vk_init\n");
        fflush(stdout);
        return 1;
    }
    Ctx x{vk_ctx()};
    printf("probe-astc: GPU %s, textureCompressionASTC_LDR %d, mode %d\n", x.c->props.deviceName, x.c->has_astc_ldr,
           vk_astc_mode());
    fflush(stdout);
    int failed = 0;
    if (!vk_astc_gpu()) {
        printf("probe-astc: FAIL the compute decoder is not available (QELT_ASTC=cpu or pipeline creation failed)\n");
        failed = 1;
    } else {
        failed = cases(&x);
    }
    probe_device_end();
    // Read after the device has been ended, so errors reported up to then count. A single one
    // fails the probe even when every comparison passed.
    long errors = vk_validation_errors_total();
    if (failed || errors) {
        printf("probe-astc: FAILED (%s, %ld validation errors)\n", failed ? "a check failed" : "checks passed",
               errors);
        fflush(stdout);
        return 1;
    }
    printf("probe-astc: passed (14 footprints x linear/sRGB, %llu blocks, %llu texels bit-exact with astc_decode_ldr; "
           "valid blocks by kind: 1p %llu, 2p %llu, 3p %llu, 4p %llu, dual 1p %llu, dual 2p %llu, dual 3p %llu; "
           "%llu void extents, %llu random error blocks; 0 validation errors)\n",
           (unsigned long long)g_blocks, (unsigned long long)g_texels, (unsigned long long)g_bucket[0],
           (unsigned long long)g_bucket[1], (unsigned long long)g_bucket[2], (unsigned long long)g_bucket[3],
           (unsigned long long)g_bucket[4], (unsigned long long)g_bucket[5], (unsigned long long)g_bucket[6],
           (unsigned long long)g_void, (unsigned long long)g_err);
    fflush(stdout);
    return 0;
}
