// "--probe-nvn-tex": the NVN texture layout arithmetic against fixed values.
#include <stdio.h>

#include "gfx/nvn/tex/nvn_tex.h"
#include "probes/probes.h"

namespace {

// One texture and the layout it must have: h is compared with the computed tileH, size with the
// total byte count of all levels.
struct LayoutCase {
    unsigned format, width, height, levels, h;
    unsigned long long size;
};

// Heights sit on both sides of each step in h. For format 37 the steps fall at 11, 22, 43 and 86
// rows. Format 72 stores 4x4 blocks, so its steps come at four times those heights: 44, 88, 172
// and 344. The loop in probe_nvn_tex() repeats the count of 40, so both must change together.
constexpr LayoutCase layout_cases[40] = {
    {37, 40, 1, 6, 0, 0x1200},    {37, 40, 8, 6, 0, 0x1200},    {37, 40, 9, 6, 0, 0x1800},
    {37, 40, 10, 6, 0, 0x1800},   {37, 40, 11, 6, 1, 0x1800},   {37, 40, 16, 6, 1, 0x1800},
    {37, 40, 17, 6, 1, 0x2400},   {37, 40, 21, 6, 1, 0x2800},   {37, 40, 22, 6, 2, 0x2800},
    {37, 40, 32, 6, 2, 0x2800},   {37, 40, 33, 6, 2, 0x4000},   {37, 40, 40, 6, 2, 0x4a00},
    {37, 40, 42, 6, 2, 0x4a00},   {37, 40, 43, 6, 3, 0x4a00},   {37, 40, 64, 7, 3, 0x4c00},
    {37, 40, 65, 7, 3, 0x7c00},   {37, 40, 85, 7, 3, 0x9200},   {37, 40, 86, 7, 4, 0x9200},
    {37, 40, 128, 8, 4, 0x9400},  {37, 40, 129, 8, 4, 0xf400},  {72, 160, 4, 8, 0, 0x3000},
    {72, 160, 32, 8, 0, 0x3000},  {72, 160, 36, 8, 0, 0x4400},  {72, 160, 40, 8, 0, 0x4400},
    {72, 160, 44, 8, 1, 0x4400},  {72, 160, 64, 8, 1, 0x4400},  {72, 160, 68, 8, 1, 0x7600},
    {72, 160, 84, 8, 1, 0x7600},  {72, 160, 88, 8, 2, 0x7600},  {72, 160, 128, 8, 2, 0x7600},
    {72, 160, 132, 8, 2, 0xe000}, {72, 160, 160, 8, 2, 0xe000}, {72, 160, 168, 8, 2, 0xe000},
    {72, 160, 172, 8, 3, 0xe000}, {72, 160, 256, 9, 3, 0xe200}, {72, 160, 260, 9, 3, 0x1b600},
    {72, 160, 340, 9, 3, 0x1ba00}, {72, 160, 344, 9, 4, 0x1ba00}, {72, 160, 512, 10, 4, 0x1bc00},
    {72, 160, 516, 10, 4, 0x36400},
};

// Offsets for the 40x128 texture with 8 levels. Level 0 has 160 bytes per row, padded to 192,
// times 128 rows = 0x6000, where level 1 starts. The ninth entry is the end of the last level and
// equals the 0x9400 size in layout_cases.
constexpr unsigned long long k_mip_offsets[9] = {0, 0x6000, 0x8000, 0x8800, 0x8c00, 0x8e00, 0x9000, 0x9200, 0x9400};

// Zeroes the whole descriptor first, so fields not named here, such as pkg_block_h, start at 0.
nvn_texdesc desc(unsigned format, unsigned w, unsigned h, unsigned levels, int flags = 0)
{
    nvn_texdesc d{};
    d.target = 1, d.format = (int)format, d.flags = flags, d.samples = 1;
    d.width = w, d.height = h, d.depth = 1, d.levels = levels;
    return d;
}

// Returns 1 so that a caller can report and leave in one statement. Values print in decimal:
// 0x1200 appears as 4608.
int fail(const char* what, unsigned k, unsigned format, unsigned w, unsigned h, unsigned long long got,
         unsigned long long want)
{
    printf("probe-nvn-tex: FAIL %s case %u format=%#x %ux%u: got %llu expected %llu\n", what, k, format, w, h, got,
           want);
    return 1;
}

}  // namespace

int probe_nvn_tex(void)
{
    unsigned cases = 0;
    for (unsigned k = 0; k < 40; k++) {
        const LayoutCase& r = layout_cases[k];
        nvn_texdesc d = desc(r.format, r.width, r.height, r.levels);
        nvn_texlayout L;
        nvn_tex_layout(&d, &L);
        if (L.tileH != r.h)
            return fail("block height", k, r.format, r.width, r.height, L.tileH, r.h);
        if (L.size != r.size)
            return fail("size", k, r.format, r.width, r.height, L.size, r.size);
        if (L.align != 512)
            return fail("alignment", k, r.format, r.width, r.height, L.align, 512);
        // Block height, size and alignment count as one case each, so the table adds 120 and a
        // full pass prints 133.
        cases += 3;
    }
    nvn_texdesc bc3 = desc(72, 160, 160, 8);
    unsigned th, td;
    nvn_tex_level_tiles(&bc3, 0, &th, &td);
    // 160 rows are 40 rows of 4x4 blocks, which lies between the steps at 22 and 43, hence 2.
    if (th != 2 || td != 0)
        return fail("160x160 BC3 base mip block height", 0, 0x48, 160, 160, th, 2);
    cases++;
    // A nonzero value overrides the choice made from the height; 4 must give 3, one less than the
    // field.
    bc3.pkg_block_h = 4;
    nvn_tex_level_tiles(&bc3, 0, &th, &td);
    if (th != 3)
        return fail("explicit packaged H3 over automatic H2", 0, 0x48, 160, 160, th, 3);
    cases++;
    nvn_texdesc rgba = desc(37, 40, 128, 8);
    for (unsigned lv = 0; lv < 9; lv++, cases++) {
        unsigned long long off = nvn_tex_level_offset(&rgba, lv);
        if (off != k_mip_offsets[lv])
            return fail("mip offset", lv, 0x25, 40, 128, off, k_mip_offsets[lv]);
    }
    nvn_texlayout L;
    nvn_texdesc rt = desc(37, 40, 4, 1, 0x40);
    nvn_tex_layout(&rt, &L);
    // Rows of 40 * 4 = 160 bytes are padded to 256 here, and 256 * 4 rows = 0x400.
    if (L.size != 0x400 || L.align != 0x80)
        return fail("linear render target", 0, 0x25, 40, 4, L.size, 0x400);
    cases++;
    nvn_texdesc lin = desc(37, 40, 4, 1, 0x10);
    nvn_tex_layout(&lin, &L);
    // Without the render target flag the 160-byte row needs no padding to meet the 0x20 alignment:
    // 160 * 4 rows = 0x280.
    if (L.size != 0x280 || L.align != 0x20)
        return fail("linear", 0, 0x25, 40, 4, L.size, 0x280);
    cases++;
    printf("probe-nvn-tex: passed (%u cases)\n", cases);
    return 0;
}
