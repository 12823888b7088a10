// "--probe-texpre": how close two BC7 encodings of real ASTC textures come to
// their ASTC decode: the GPU decoder's re-encoding (mode 6) and the CPU BC7
// encoder of the offline texture-store pass. Textures come from a list file
// (QELT_TEXPRE_PROBE_LIST) of "<romfs path>\t<index>" lines naming zstd
// files of texture containers; each texture's PSNR is printed, then the
// medians. Passes once one texture was measured, whatever the values.
//
// Every field read from a container is bounded: an offset or index that
// falls outside the decompressed data skips the entry.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <zstd.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/modes.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/nvn/tex/tex.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_rec.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"
#include "probes/probe_check.h"

namespace {

// Counts measured textures, not list lines; run_texpre stops reading the list here, which keeps
// g_n inside the arrays below.
constexpr int MAX_TEX = 256;

// One slot per measured texture, in list order until run_texpre sorts each array by itself; from
// then on equal indices no longer mean the same texture.
double g_gpu[MAX_TEX], g_cpu[MAX_TEX], g_gain[MAX_TEX];
int g_n, g_better;

// Compares instead of subtracting, as a difference of 0.3 dB would become 0 in the int that qsort
// takes.
int cmp(const void* a, const void* b)
{
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y ? 1 : 0;
}

// PSNR over all n bytes, alpha included; 65025 is 255 squared. Every byte off by one gives se = n
// and so 48.13 dB. Equal inputs would divide by zero, so they score a fixed 99.
double psnr(const uint8_t* a, const uint8_t* b, uint64_t n)
{
    double se = 0;
    for (uint64_t i = 0; i < n; i++) {
        double d = (double)a[i] - b[i];
        se += d * d;
    }
    return se == 0 || n == 0 ? 99.0 : 10.0 * log10(n * 65025.0 / se);
}

// The same measure with each side's colour scaled by its own alpha, so colour hidden by
// transparency costs nothing: 200 against 100 adds 10000 to se at alpha 255 and nothing at alpha
// 0. Alpha itself is compared unscaled, and n still counts four bytes per texel.
double psnr_pm(const uint8_t* a, const uint8_t* b, uint64_t n)
{
    double se = 0;
    for (uint64_t i = 0; i + 4 <= n; i += 4) {
        for (int c = 0; c < 3; c++) {
            double d = a[i + c] * (double)a[i + 3] / 255.0 - b[i + c] * (double)b[i + 3] / 255.0;
            se += d * d;
        }
        double d = (double)a[i + 3] - b[i + 3];
        se += d * d;
    }
    return se == 0 || n == 0 ? 99.0 : 10.0 * log10(n * 65025.0 / se);
}

// Level 0 of one texture of a container: footprint, size, sRGB, block
// height and its block-linear bytes, all inside the data.
struct Level0 {
    int bw, bh, srgb;
    uint32_t width, height, th;
    // Points into the decompressed container, so it is valid only until one() frees that buffer.
    const uint8_t* bl;
    uint64_t bl_size;
};

// Testing off first keeps n - off from wrapping; off + len could overflow with an offset taken
// from the file.
bool rd(const uint8_t* data, uint64_t n, uint64_t off, uint64_t len, void* out)
{
    if (off > n || len > n - off)
        return false;
    memcpy(out, data + off, len);
    return true;
}

// Follows the offset at 0x28 to the texture table, the table to the texture record, and the
// record's 0x70 to the level table, whose first entry is level 0. On false, *o may be partly
// filled and must not be used.
bool bntx_level0(const uint8_t* data, uint64_t n, uint32_t index, Level0* o)
{
    static const uint8_t dims[14][2] = {{4, 4}, {5, 4}, {5, 5}, {6, 5}, {6, 6}, {8, 5}, {8, 6},
                                        {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};
    uint64_t table = 0, t = 0, lvl_table = 0, lvl0 = 0;
    uint8_t kind = 0;
    uint32_t format = 0, one = 0, th = 0;
    // table and t are held to n before anything is added to them, so the sums here and below
    // cannot wrap.
    if (!rd(data, n, 0x28, 8, &table) || table > n || !rd(data, n, table + 8ull * index, 8, &t) || t > n)
        return false;
    if (!rd(data, n, t + 0x11, 1, &kind) || !rd(data, n, t + 0x1C, 4, &format) ||
        !rd(data, n, t + 0x24, 4, &o->width) || !rd(data, n, t + 0x28, 4, &o->height) ||
        !rd(data, n, t + 0x30, 4, &one) || !rd(data, n, t + 0x34, 4, &th) || !rd(data, n, t + 0x70, 8, &lvl_table) ||
        lvl_table > n || !rd(data, n, lvl_table, 8, &lvl0))
        return false;
    // The format range is what keeps the index into dims within 0..13, and the limit on th bounds
    // the shifts below.
    if (kind != 2 || one != 1 || format < 0x2D00 || format > 0x3AFF || th > 5)
        return false;
    // A zero size would make the w - 1 and h - 1 clamps in one() wrap.
    if (!o->width || !o->height || o->width > 16384 || o->height > 16384)
        return false;
    // The high byte picks the footprint and the low byte the colour space: 0x3106 gives entry 4,
    // 6x6, and sRGB.
    const uint8_t* fp = dims[(format >> 8) - 0x2D];
    o->bw = fp[0], o->bh = fp[1];
    o->srgb = (format & 0xFF) == 6;
    o->th = th;
    uint64_t row_bytes = (o->width + o->bw - 1) / o->bw * 16ull, rows = (o->height + o->bh - 1) / o->bh;
    uint64_t gobs_x = (row_bytes + 63) / 64, blocks_y = (rows + (8ull << th) - 1) / (8ull << th);
    // Whole GOBs across times whole blocks down: 256x256 in 8x8 blocks with th 2 has 512-byte rows
    // and 32 of them, so 8 GOBs, 1 block and 2048 bytes each, 16384 in all.
    o->bl_size = gobs_x * blocks_y * (512ull << th);
    if (lvl0 > n || o->bl_size > n - lvl0)
        return false;
    o->bl = data + lvl0;
    return true;
}

// The caller owns the image and its allocation; a null handle means there is nothing to release.
// Transfer use in both directions is needed because the images are filled by copies or blits and
// then read by them.
VkImage make(VkFormat f, uint32_t w, uint32_t h, VmaAllocation* a)
{
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = f;
    ci.extent = {w, h, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage img = VK_NULL_HANDLE;
    if (vmaCreateImage(vk_ctx()->vma, &ci, &ai, &img, a, nullptr) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return img;
}

// The texels the device decodes from A and B (BC7) through blits into C and
// D (RGBA8), read back; 0 when an image, the read-back buffer or the GPU
// decode could not be had.
int gpu_pass(const uint8_t* blocks, uint64_t astc_bytes, const uint8_t* bc, uint64_t bc_bytes, const Level0& L,
             uint8_t* out)
{
    const uint32_t w = L.width, h = L.height;
    const uint64_t texels = (uint64_t)w * h;
    VmaAllocator vma = vk_ctx()->vma;
    VmaAllocation ia[4]{};
    VkImage img[4]{};
    // UNORM even for an sRGB texture, so the blits convert no transfer function and the bytes read
    // back stay as encoded.
    const VkFormat fmts[4] = {VK_FORMAT_BC7_UNORM_BLOCK, VK_FORMAT_BC7_UNORM_BLOCK, VK_FORMAT_R8G8B8A8_UNORM,
                              VK_FORMAT_R8G8B8A8_UNORM};
    // The first failure stops the creation loop; the images not reached stay null from the
    // initialiser, which the clean-up at the end relies on.
    int ok = 1;
    for (int i = 0; ok && i < 4; i++)
        ok = (img[i] = make(fmts[i], w, h, &ia[i])) != VK_NULL_HANDLE;
    VkBuffer back = VK_NULL_HANDLE;
    VmaAllocation back_a = nullptr;
    uint8_t* back_map = nullptr;
    // Room for both decoded images, one after the other, at 4 bytes per texel each.
    if (ok)
        ok = (back_map = (uint8_t*)vk_staging_try(texels * 8, &back, &back_a)) != nullptr;
    if (ok) {
        VkBuffer sa, sb;
        VmaAllocation aa, ab;
        void* ma = vk_staging(astc_bytes, &sa, &aa);
        void* mb = vk_staging(bc_bytes, &sb, &ab);
        memcpy(ma, blocks, astc_bytes);
        memcpy(mb, bc, bc_bytes);
        // Makes the CPU's writes visible to the device where the memory is not host-coherent.
        vmaFlushAllocation(vma, aa, 0, VK_WHOLE_SIZE);
        vmaFlushAllocation(vma, ab, 0, VK_WHOLE_SIZE);
        VkCommandBuffer cb = vk_upload_begin();
        for (int i = 0; i < 4; i++)
            vk_cmd_image_to_general(cb, img[i], 1, 1);
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                              VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
        VkAstcRegion r{};
        r.w = w, r.h = h, r.slices = 1;
        r.lw = w, r.lh = h;
        // A failure here only clears ok: the rest is still recorded and the batch ended, and the
        // test after it keeps the texels from being copied out.
        ok = vk_astc_record(cb, sa, astc_bytes, &r, 1, L.bw, L.bh, L.srgb, img[0], VK_IMAGE_ASPECT_COLOR_BIT, 1,
                            VK_NULL_HANDLE);
        VkBufferImageCopy cp{};
        cp.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        cp.imageExtent = {w, h, 1};
        rc_vkCmdCopyBufferToImage(cb, sb, img[1], VK_IMAGE_LAYOUT_GENERAL, 1, &cp);
        // Both BC7 images must be completely written before the blits read them.
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                              VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT);
        // Blitting BC7 to RGBA8 makes the device itself decode the blocks. Source and destination
        // have the same size and the filter is nearest, so each texel lands on itself unfiltered.
        VkImageBlit bl{};
        bl.srcSubresource = bl.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bl.srcOffsets[1] = bl.dstOffsets[1] = {(int32_t)w, (int32_t)h, 1};
        rc_vkCmdBlitImage(cb, img[0], VK_IMAGE_LAYOUT_GENERAL, img[2], VK_IMAGE_LAYOUT_GENERAL, 1, &bl,
                          VK_FILTER_NEAREST);
        rc_vkCmdBlitImage(cb, img[1], VK_IMAGE_LAYOUT_GENERAL, img[3], VK_IMAGE_LAYOUT_GENERAL, 1, &bl,
                          VK_FILTER_NEAREST);
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        rc_vkCmdCopyImageToBuffer(cb, img[2], VK_IMAGE_LAYOUT_GENERAL, back, 1, &cp);
        // The second image follows the first; one() splits the buffer at the same offset.
        cp.bufferOffset = texels * 4;
        rc_vkCmdCopyImageToBuffer(cb, img[3], VK_IMAGE_LAYOUT_GENERAL, back, 1, &cp);
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
        vk_upload_end();
        // The staging buffers are destroyed and the read-back memory is read right after this, so
        // the code depends on the GPU having finished when the flush returns.
        vk_upload_flush(1);
        vmaDestroyBuffer(vma, sa, aa);
        vmaDestroyBuffer(vma, sb, ab);
    }
    if (ok) {
        vmaInvalidateAllocation(vma, back_a, 0, VK_WHOLE_SIZE);
        memcpy(out, back_map, texels * 8);
    }
    if (back)
        vmaDestroyBuffer(vma, back, back_a);
    // Reached on failure too, with whatever images were made.
    for (int i = 0; i < 4; i++)
        if (img[i])
            vk_defer_image(img[i], ia[i]);
    return ok;
}

// Measures one list entry; false skips it without a line.
bool one(const char* path, int index)
{
    char full[2100];
    snprintf(full, sizeof full, "%s/%s", rt_default_romfs, path);
    uint64_t fsize = 0;
    uint8_t* file = plat_file_read(full, &fsize);
    if (!file)
        return false;
    unsigned long long cs = ZSTD_getFrameContentSize(file, fsize);
    uint8_t* data = nullptr;
    // Zstd's two error values are tested before the size is used, and an empty content or one of 4
    // GiB and more is refused before the allocation.
    if (cs != ZSTD_CONTENTSIZE_UNKNOWN && cs != ZSTD_CONTENTSIZE_ERROR && cs > 0 && cs < (1ull << 32))
        data = (uint8_t*)malloc(cs);
    size_t got = data ? ZSTD_decompress(data, cs, file, fsize) : 0;
    free(file);
    Level0 L;
    // The index must be tested for a negative value before the cast turns it into a huge one. data
    // may be null here, which free accepts.
    if (!data || ZSTD_isError(got) || got != cs || index < 0 || !bntx_level0(data, cs, (uint32_t)index, &L)) {
        free(data);
        return false;
    }
    const uint32_t w = L.width, h = L.height;
    const uint64_t row_bytes = (w + L.bw - 1) / L.bw * 16ull, rows = (h + L.bh - 1) / L.bh;
    const uint64_t astc_bytes = row_bytes * rows, texels = (uint64_t)w * h;
    // BC7 blocks are 4x4 whatever the ASTC footprint: a width of 10 needs 3 of them.
    const uint32_t bx4 = (w + 3) / 4, by4 = (h + 3) / 4;
    const uint64_t bc_bytes = (uint64_t)bx4 * by4 * 16;
    uint8_t* blocks = (uint8_t*)malloc(astc_bytes);
    uint8_t* ref = (uint8_t*)malloc(texels * 4);
    uint8_t* bc = (uint8_t*)malloc(bc_bytes);
    uint8_t* back = (uint8_t*)malloc(texels * 8);
    bool ok = blocks && ref && bc && back;
    if (ok) {
        tex_bl_copy(const_cast<uint8_t*>(L.bl), blocks, row_bytes, row_bytes, (uint32_t)rows, 1, L.th, 0, 1);
        // The CPU decode is the reference that both encodings are measured against.
        astc_decode_ldr(blocks, w, h, L.bw, L.bh, L.srgb, ref);
        uint8_t px[64];
        for (uint32_t by = 0; by < by4; by++)
            for (uint32_t bx = 0; bx < bx4; bx++) {
                for (int i = 0; i < 16; i++) {
                    // Blocks that hang over the edge repeat the last column or row: at width 10,
                    // block 2 asks for x = 8..11 and gets 8, 9, 9, 9.
                    uint32_t x = std::min(bx * 4 + (i & 3), w - 1), y = std::min(by * 4 + (i >> 2), h - 1);
                    memcpy(px + i * 4, ref + ((uint64_t)y * w + x) * 4, 4);
                }
                bc7enc_c_block(bc + ((uint64_t)by * bx4 + bx) * 16, px);
            }
        ok = gpu_pass(blocks, astc_bytes, bc, bc_bytes, L, back);
    }
    if (ok) {
        const uint8_t* C = back;
        const uint8_t* D = back + texels * 4;
        double g = psnr(ref, C, texels * 4), c = psnr(ref, D, texels * 4);
        double gp = psnr_pm(ref, C, texels * 4), cp = psnr_pm(ref, D, texels * 4);
        printf("probe-texpre: %s %d %ux%u ASTC %ux%u%s: GPU mode 6 %.2f dB, bc7enc %.2f dB; premultiplied GPU %.2f "
               "dB, bc7enc %.2f dB\n",
               path, index, w, h, L.bw, L.bh, L.srgb ? " sRGB" : "", g, c, gp, cp);
        fflush(stdout);
        // g_n is below MAX_TEX here because the loop in run_texpre tests it before each call.
        g_gpu[g_n] = g;
        g_cpu[g_n] = c;
        g_gain[g_n] = c - g;
        // Adds 1 only for a strict gain; a tie does not count as better.
        g_better += c - g > 0;
        g_n++;
    }
    free(data);
    free(blocks);
    free(ref);
    free(bc);
    free(back);
    return ok;
}

// Returns the exit code: 0 once a texture was measured, 1 without a list, a device with the GPU
// decoder or a single usable entry.
int run_texpre(void)
{
    const char* list = cfg_get("QELT_TEXPRE_PROBE_LIST");
    FILE* f = list && *list ? fopen(list, "r") : nullptr;
    if (!f) {
        printf("probe-texpre: FAIL set QELT_TEXPRE_PROBE_LIST to a file of \"<romfs path>\\t<index>\" lines\n");
        return 1;
    }
    if (!vk_init() || !vk_astc_gpu()) {
        printf("probe-texpre: FAIL vk_init or no GPU ASTC encoder\n");
        fclose(f);
        return 1;
    }
    // Prepares the encoder before one() encodes its first block.
    bc7enc_c_init();
    char line[1024];
    while (g_n < MAX_TEX && fgets(line, sizeof line, f)) {
        char path[1024];
        int index;
        // The width leaves room for the terminator in path. A line without a tab and a number
        // after it is passed over.
        if (sscanf(line, "%1023[^\t]\t%d", path, &index) != 2)
            continue;
        // The result can be ignored: a skipped entry leaves g_n and the arrays as they were.
        one(path, index);
    }
    fclose(f);
    if (!g_n) {
        printf("probe-texpre: FAIL no texture\n");
        return 1;
    }
    qsort(g_gpu, (size_t)g_n, sizeof(double), cmp);
    qsort(g_cpu, (size_t)g_n, sizeof(double), cmp);
    qsort(g_gain, (size_t)g_n, sizeof(double), cmp);
    // The upper middle for an even count: of 4 values, index 2, the third smallest. Sorting also
    // puts the minimum at 0 and the maximum at g_n - 1.
    int m = g_n / 2;
    printf("probe-texpre: %d textures; median PSNR GPU mode 6 %.2f dB, bc7enc %.2f dB; bc7enc better in %d; gain "
           "median %.2f dB, min %.2f, max %.2f; worst texture GPU %.2f dB, bc7enc %.2f dB\n",
           g_n, g_gpu[m], g_cpu[m], g_better, g_gain[m], g_gain[0], g_gain[g_n - 1], g_gpu[0], g_cpu[0]);
    fflush(stdout);
    return 0;
}

}  // namespace

// The device is ended on each outcome, early failures included, and the exit code is kept across
// it.
int probe_texpre(void)
{
    int rc = run_texpre();
    probe_device_end();
    return rc;
}
