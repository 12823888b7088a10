// "--probe-vkmem": the decoder, sparse-granularity, format-census and
// memory-priority rule checks. Expected values are built here by hand: void
// extents whose colour is the high byte of each channel, error blocks in
// magenta, the single-thread decode as the worker-pool decode's reference.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/nvn/tex/tex.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "probes/vkmem_probe.h"

namespace {

// Checks whose answers need no drawing: block decoding, sparse tile sizes, the format table and
// the memory-priority rules. Each test feeds hand-built or generated input to the renderer's
// functions, compares the answer, prints its first failure and returns 1 at once, so later checks
// of that test do not run. The decoder test goes from known answers, which prove astc_decode_ldr,
// to random blocks, where that same function serves as the reference for the threaded one. Block
// and format totals go into the shared counters, and random bytes come from the shared generator,
// so adding or moving a draw changes the data of what runs after it.
constexpr int VK_MEM_PRIO_OFF = 0, VK_MEM_PRIO_ON = 1, VK_MEM_PRIO_AB = 2;
constexpr int TEX_PLACE_DEFAULT = 0, TEX_PLACE_POOL = 1, TEX_PLACE_RT = 2;

const int k_footprints[14][2] = {{4, 4}, {5, 4},  {5, 5},   {6, 5},   {6, 6},   {8, 5},   {8, 6},
                                 {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};

// Stores the low byte first on a host of either byte order, so a literal's lowest bits land in
// block byte 0, where the ASTC block mode sits.
void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

// Six LDR void extents in a 3 x 2 grid over an image one texel short of it on
// each axis: every texel is its block's colour, linear and sRGB.
int check_void_extents(int bw, int bh)
{
    uint8_t blocks[6][16], colour[6][4];
    for (int b = 0; b < 6; b++) {
        // The HDR form used below differs only in bit 9 (0xFFFC against 0xFDFC in the low 16
        // bits); here it is clear, which makes the colour four plain 16-bit channels.
        put64(blocks[b], 0xFFFFFFFFFFFFFDFCull);
        for (int c = 0; c < 4; c++)
            colour[b][c] = rnd8();
        for (int c = 0; c < 4; c++) {
            // The low byte is noise that the result must ignore. A channel of 0x12FF has to decode
            // to 0x12; rounding it to 8 bits would give 0x13.
            blocks[b][8 + 2 * c] = rnd8();
            blocks[b][9 + 2 * c] = colour[b][c];
        }
    }
    // With 4x4 blocks this is 11 x 7 texels, which still rounds up to 3 x 2 blocks, so the last
    // column and row of blocks must be clipped without writing past the image.
    uint32_t w = 3 * (uint32_t)bw - 1, h = 2 * (uint32_t)bh - 1;
    std::vector<uint8_t> out(w * h * 4);
    for (int srgb = 0; srgb < 2; srgb++) {
        // Refilled for each pass, so the sRGB pass cannot succeed on texels left over from the
        // linear one.
        memset(out.data(), 0x33, out.size());
        astc_decode_ldr(&blocks[0][0], w, h, bw, bh, srgb, out.data());
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                // With 4x4 blocks, texel (9,5) belongs to block (5/4)*3 + 9/4 = 5, the last of the
                // six.
                const uint8_t* want = colour[(y / (uint32_t)bh) * 3 + x / (uint32_t)bw];
                if (memcmp(&out[(y * w + x) * 4], want, 4) != 0) {
                    printf("probe-vkmem: FAIL astc %ux%u void extent at (%u,%u)\n", bw, bh, x, y);
                    return 1;
                }
            }
    }
    return 0;
}

// The LDR decoder must refuse an HDR void extent: it returns 0 and still writes magenta. Only the
// first texel is compared.
int check_hdr_void_extent(int bw, int bh)
{
    uint8_t block[16];
    put64(block, 0xFFFFFFFFFFFFFFFCull);
    // Read as an LDR colour these bytes would give 12 56 9A DE, so taking the block for an LDR one
    // cannot pass as magenta.
    put64(block + 8, 0xDEF09ABC56781234ull);
    std::vector<uint8_t> out((size_t)bw * bh * 4, 0);
    const uint8_t magenta[4] = {0xFF, 0x00, 0xFF, 0xFF};
    if (astc_decode_block(block, bw, bh, 0, out.data()) || memcmp(out.data(), magenta, 4) != 0) {
        printf("probe-vkmem: FAIL astc %ux%u HDR void extent is not an error block\n", bw, bh);
        return 1;
    }
    return 0;
}

// Random blocks have no known answer, so this proves only that both decoders agree, for valid and
// error blocks alike. It relies on check_void_extents having tested astc_decode_ldr first.
int check_worker_decode(int bw, int bh)
{
    // Neither size is a multiple of any footprint side, so each footprint has partial blocks at
    // the right and bottom edges. For 4x4 this makes 256 x 130 = 33280 blocks.
    const uint32_t w = 1021, h = 517;
    uint32_t nb = ((w + bw - 1) / bw) * ((h + bh - 1) / bh);
    std::vector<uint8_t> blocks((size_t)nb * 16), one((size_t)w * h * 4), many((size_t)w * h * 4);
    rnd_fill(blocks.data(), blocks.size());
    for (int srgb = 0; srgb < 2; srgb++) {
        // The two fills differ so that a texel neither decoder writes shows up as a mismatch
        // instead of comparing equal.
        memset(one.data(), 0x11, one.size());
        memset(many.data(), 0x22, many.size());
        astc_decode_ldr(blocks.data(), w, h, bw, bh, srgb, one.data());
        astc_decode_ldr_mt(blocks.data(), w, h, bw, bh, srgb, many.data());
        if (one != many) {
            printf("probe-vkmem: FAIL astc %ux%u: the worker-pool decode differs from astc_decode_ldr\n", bw, bh);
            return 1;
        }
    }
    // Counted once per block, although both colour modes and both decoders went over it.
    g_astc_blocks += nb;
    return 0;
}

} // namespace

int test_astc(void)
{
    for (const auto& f : k_footprints) {
        if (check_void_extents(f[0], f[1]) || check_hdr_void_extent(f[0], f[1]))
            return 1;
        // Six LDR blocks and one HDR block for each footprint.
        g_astc_blocks += 7;
    }
    uint8_t block[16], out[16 * 4];
    put64(block, 0xFFFFFFFFFFFFFDFCull);
    // In memory order the channels are FF00, 8000, 0100 and FFFF, so the high bytes are FF 80 01
    // FF. Rounding FF00 to 8 bits would give FE and fail.
    put64(block + 8, 0xFFFF01008000FF00ull);
    const uint8_t want[4] = {0xFF, 0x80, 0x01, 0xFF};
    memset(out, 0, sizeof out);
    astc_decode_block(block, 4, 4, 1, out);
    if (memcmp(out, want, 4) != 0) {
        printf("probe-vkmem: FAIL astc sRGB void extent\n");
        return 1;
    }
    g_astc_blocks++;
    for (const auto& f : k_footprints)
        if (check_worker_decode(f[0], f[1]))
            return 1;
    return 0;
}

int test_granularity(void)
{
    // Each row holds a VkFormat, the reported granularity and the expected one, which always
    // covers 64 KiB. Format 133 (BC1, 8 bytes per 4x4 block) needs 512 x 256, as 128 * 64 * 8 =
    // 65536. Reports that are too small must be raised, and those already right must stay
    // unchanged.
    static const struct {
        int format;
        uint32_t w, h, ww, wh;
    } cases[] = {
        {146, 256, 256, 256, 256}, {146, 64, 64, 256, 256},  {143, 64, 64, 256, 256}, {133, 512, 256, 512, 256},
        {133, 128, 64, 512, 256},  {37, 128, 128, 128, 128}, {172, 64, 64, 512, 512}, {171, 512, 512, 512, 512},
        {157, 64, 64, 256, 256},   {158, 256, 256, 256, 256},
    };
    for (const auto& c : cases) {
        // The function corrects its arguments in place, so it works on copies and the failure line
        // can still show the input.
        uint32_t w = c.w, h = c.h;
        vk_sparse_granularity_texels((VkFormat)c.format, &w, &h);
        if (w != c.ww || h != c.wh) {
            printf("probe-vkmem: FAIL sparse granularity %ux%u of VkFormat %d -> %ux%u, want %ux%u\n", c.w, c.h,
                   c.format, w, h, c.ww, c.wh);
            return 1;
        }
    }
    return 0;
}

// Walks the format numbers 0 to 156. An unmapped or unsupported format is only counted and
// printed; the test fails on an unmapped one without a reason, on a wrong ASTC block size, or when
// one of the two formats checked at the end is unusable.
int test_formats(void)
{
    for (int f = 0; f <= 156; f++) {
        TexVkFormat t{};
        if (!tex_vk_format(f, &t)) {
            n_unmapped++;
            printf("probe-vkmem: unmapped %#x: %s\n", f, t.reason ? t.reason : "(no reason)");
            if (!t.reason)
                return 1;
            continue;
        }
        n_mapped++;
        if (t.vk != t.ideal)
            n_fallback++;
        if (t.astc_bw) {
            // Two tables describe the same block, the layout side and the Vulkan side. They must
            // agree, and the size must be 16 bytes, which holds for every ASTC footprint.
            int bw = 0, bh = 0, bytes = nvn_fmt_bpb(f, &bw, &bh);
            if (bytes != 16 || bw != t.astc_bw || bh != t.astc_bh) {
                printf("probe-vkmem: FAIL ASTC format %#x: block %dx%d/%d bytes, table says %ux%u\n", f, bw, bh,
                       bytes, t.astc_bw, t.astc_bh);
                return 1;
            }
        }
        if (tex_vk_format_supported(&t)) {
            n_supported++;
        } else {
            n_unsupported++;
            printf("probe-vkmem: unsupported %#x: VkFormat %d lacks features %#x on this GPU\n", f, (int)t.vk,
                   (unsigned)t.need);
        }
    }
    TexVkFormat astc{}, d32s8{};
    // Lack of support is tolerated in the loop above but not for these two formats. The second
    // must also map to exactly the named VkFormat.
    int ok_astc = tex_vk_format(121, &astc) && tex_vk_format_supported(&astc);
    int ok_d32s8 = tex_vk_format(53, &d32s8) && d32s8.vk == VK_FORMAT_D32_SFLOAT_S8_UINT &&
                   tex_vk_format_supported(&d32s8);
    if (!ok_astc || !ok_d32s8) {
        printf("probe-vkmem: FAIL fallback formats (RGBA8 %d, D32S8 %d)\n", ok_astc, ok_d32s8);
        return 1;
    }
    return 0;
}

// Each condition is printed as written when it fails, with its line.
#define PRIO_RULE(cond)                                                      \
    do {                                                                     \
        if (!(cond)) {                                                       \
            printf("probe-vkmem: FAIL %s (line %d)\n", #cond, __LINE__);     \
            return 1;                                                        \
        }                                                                    \
    } while (0)

// Pins the rules as input and output pairs, with no GPU work. Exact float comparison is sound here
// because the expected values are the same short constants, not computed sums.
int test_mem_prio_rules(void)
{
    PRIO_RULE(vk_mem_prio_parse("0", 1, 1) == VK_MEM_PRIO_OFF && vk_mem_prio_parse("1", 1, 1) == VK_MEM_PRIO_ON);
    PRIO_RULE(vk_mem_prio_parse("ab", 1, 1) == VK_MEM_PRIO_AB && vk_mem_prio_parse("ab", 1, 0) == VK_MEM_PRIO_ON);
    // An unknown word must act like an unset value, whatever that default is, so the default can
    // change without touching this rule.
    PRIO_RULE(vk_mem_prio_parse("1", 0, 0) == VK_MEM_PRIO_OFF && vk_mem_prio_parse("x", 1, 1) == vk_mem_prio_parse(NULL, 1, 1));
    PRIO_RULE(vk_mem_prio_block(TEX_PLACE_RT, 1, 1) == 0.9f && vk_mem_prio_block(TEX_PLACE_RT, 1, 0) == 0.5f);
    PRIO_RULE(vk_mem_prio_block(TEX_PLACE_POOL, 0, 1) == 0.2f && vk_mem_prio_block(TEX_PLACE_POOL, 1, 1) == 0.5f);
    // With the last argument 0, each place tested gets the neutral 0.5; with it 1, the default
    // place keeps 0.5 too.
    PRIO_RULE(vk_mem_prio_block(TEX_PLACE_POOL, 0, 0) == 0.5f && vk_mem_prio_block(TEX_PLACE_DEFAULT, 0, 1) == 0.5f);
    PRIO_RULE(vk_rt_reserve_max_blocks(1, 0, 5) == 0 && vk_rt_reserve_max_blocks(1, 1, 5) == 5 && vk_rt_reserve_max_blocks(0, 0, 5) == 0);
    // The two limits part only when the first two arguments are 0: the maximum answers 0 while the
    // minimum passes the 5 through.
    PRIO_RULE(vk_rt_reserve_min_blocks(1, 0, 5) == 0 && vk_rt_reserve_min_blocks(1, 1, 5) == 5 && vk_rt_reserve_min_blocks(0, 0, 5) == 5 && vk_rt_reserve_min_blocks(0, 0, 0) == 0);
    return 0;
}
