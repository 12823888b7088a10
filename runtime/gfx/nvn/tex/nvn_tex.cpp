// NVN format blocks, the storage layout of a texture, its mip offsets and
// the tile shape of each level.
#include "gfx/nvn/tex/nvn_tex.h"

#include <string.h>

#include "core/base/cfg.h"
#include "gfx/nvn/tex/tex_internal.h"

namespace {

// Bytes per block of the 1 x 1 formats: the first row holding a format wins.
struct BpbRange {
    // Both ends are inclusive.
    int lo, hi, bytes;
};
// Formats 65-80 and 121-148 have no row because nvn_fmt_bpb works those out itself; any other
// format missing here gets 0 bytes, which callers take as unknown.
constexpr BpbRange k_ranges[] = {
    {1, 4, 1},      {5, 9, 2},      {10, 12, 4},    {13, 16, 2},    {17, 21, 4},    {22, 24, 8},
    {25, 28, 3},    {29, 33, 6},    {34, 36, 12},   {37, 40, 4},    {41, 45, 8},    {46, 48, 16},
    {49, 49, 1},    {50, 50, 2},    {51, 53, 4},    {54, 54, 8},    {55, 56, 4},    {57, 60, 2},
    {61, 64, 4},    {81, 82, 1},    {83, 84, 2},    {85, 86, 4},    {87, 88, 2},    {89, 90, 4},
    {91, 92, 8},    {93, 94, 3},    {95, 96, 6},    {97, 98, 12},   {99, 100, 4},   {101, 102, 8},
    {103, 104, 16}, {105, 108, 4},  {109, 112, 4},  {113, 117, 8},  {118, 120, 16}, {149, 152, 2},
    {153, 156, 4},
};
static_assert(sizeof(k_ranges) / sizeof(k_ranges[0]) == 37);

// ASTC footprints, width x height, for formats 121-134 and again 135-148.
constexpr uint8_t k_astc[14][2] = {{4, 4}, {5, 4},  {5, 5},  {6, 5},   {6, 6},   {8, 5},   {8, 6},
                                   {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};

// -1 means the setting has not been read yet. Relaxed order is enough because the int publishes no
// other data.
std::atomic<int> g_minimal{-1};

int minimal_layout_on()
{
    int v = g_minimal.load(std::memory_order_relaxed);
    if (v < 0) {
        const char* s = cfg_get("QELT_MINIMAL_LAYOUT");
        v = (s && strcmp(s, "0") == 0) ? 0 : 1;
        g_minimal.store(v, std::memory_order_relaxed);
    }
    return v;
}

// a + b - 1 must not wrap, so a caller whose a may be saturated has to test it first, as
// layer_size_for does.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Shifting a 64-bit value by 64 or more is undefined in C++, so such levels give 0, which the
// callers raise to 1.
uint64_t shr(uint64_t v, uint32_t i) { return i >= 64 ? 0 : v >> i; }

// Sizes saturate at UINT64_MAX: a description whose storage does not fit 64
// bits must never come out small, or a storage check would accept it.
uint64_t mul_sat(uint64_t a, uint64_t b)
{
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t add_sat(uint64_t a, uint64_t b)
{
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Size of level i of one layer for a level-0 tile shape.
uint64_t level_size(const TexGeo& g, uint32_t i, unsigned tileH, unsigned tileD)
{
    // For RGBA8 100 x 37 with tileH 2, level 0 has 400-byte rows: 7 GOBs across, 5 down, so 2
    // blocks of 4 GOBs down, and 7 * 2 * 2048 = 28672 bytes. Level 1 is 50 x 18: 4 GOBs across,
    // one block down, 8192 bytes.
    uint64_t W = (uint64_t)g.d->width * g.sx, H = g.hused * g.sy;
    uint64_t w = shr(W, i), h = shr(H, i);
    // Texels are shifted first and rounded up to format blocks afterwards; halving a block count
    // instead could give a different size.
    uint64_t rb = ceil_div(w ? w : 1, g.bw) * g.bpb;
    uint64_t hb = g.dims >= 2 ? ceil_div(h ? h : 1, g.bh) : 1;
    uint64_t z = shr(g.z, i);
    uint64_t dz = g.dims == 3 ? (z ? z : 1) : 1;
    unsigned th = tex_shrink(tileH, 8, hb), td = tex_shrink(tileD, 1, dz);
    uint64_t gx = ceil_div(rb, 64), gy = ceil_div(hb, 8);
    return mul_sat(mul_sat(mul_sat(gx, ceil_div(gy, 1ull << th)), ceil_div(dz, 1ull << td)), 512ull << (th + td));
}

// Offset of level L: the sum of the levels before it. Beyond 64 levels every
// level is one block, so a huge level count costs no more than 64 steps.
uint64_t level_offset(const TexGeo& g, uint32_t L, unsigned tileH, unsigned tileD)
{
    uint64_t sum = 0;
    uint32_t n = L < 64 ? L : 64;
    for (uint32_t i = 0; i < n; i++)
        sum = add_sat(sum, level_size(g, i, tileH, tileD));
    if (L > 64)
        sum = add_sat(sum, mul_sat(L - 64, level_size(g, 64, tileH, tileD)));
    return sum;
}

uint64_t layer_size_for(const TexGeo& g, unsigned tileH, unsigned tileD)
{
    uint32_t levels = g.d->levels ? g.d->levels : 1;
    uint64_t s = level_offset(g, levels, tileH, tileD);
    if (g.layered) {
        // Layers are padded to a whole level-0 block. An RGBA8 64 x 64 array with 3 levels and
        // tileH 3 sums to 16384 + 4096 + 1024 = 21504 bytes, which becomes 24576 with a unit of
        // 4096.
        unsigned th0 = tex_shrink(tileH, 8, ceil_div(g.hused, g.bh));
        unsigned td0 = tex_shrink(tileD, 1, g.z);
        uint64_t unit = 512ull << (th0 + td0);
        // The test comes before the rounding because ceil_div would wrap on a saturated sum and
        // yield a tiny layer.
        s = s > UINT64_MAX - (unit - 1) ? UINT64_MAX : ceil_div(s, unit) * unit;
    }
    return s;
}

// Log2 rounded down and capped at 4, so 13 gives 3.
unsigned gob_shift(uint64_t g)
{
    return g >= 16 ? 4 : g >= 8 ? 3 : g >= 4 ? 2 : g >= 2 ? 1 : 0;
}

}  // namespace

// Halves the block while the half-size one still covers n. With t 4, unit 8 and n 18, it passes 64
// and 32 rows but stops at 16, returning 2. It never raises t.
unsigned tex_shrink(unsigned t, uint64_t unit, uint64_t n)
{
    while (t > 0 && n <= (unit << (t - 1)))
        t--;
    return t;
}

int nvn_fmt_bpb(int f, int* bw, int* bh)
{
    int w = 1, h = 1, b = 0;
    if (f >= 121 && f <= 148) {
        // Both runs of 14 share the footprints: format 137 gives index 2, a 5 x 5 block.
        const uint8_t* fp = k_astc[(f - 121) % 14];
        w = fp[0], h = fp[1], b = 16;
    } else if (f >= 65 && f <= 80) {
        w = h = 4;
        b = (f == 65 || f == 66 || f == 69 || f == 70 || f == 73 || f == 74) ? 8 : 16;
    } else {
        for (const BpbRange& r : k_ranges)
            if (f >= r.lo && f <= r.hi) {
                b = r.bytes;
                break;
            }
    }
    if (bw)
        *bw = w;
    if (bh)
        *bh = h;
    return b;
}

TexGeo tex_geo(const nvn_texdesc* d)
{
    TexGeo g{};
    g.d = d;
    int bw, bh;
    g.bpb = (uint32_t)nvn_fmt_bpb(d->format, &bw, &bh);
    g.bw = (uint32_t)bw, g.bh = (uint32_t)bh;
    uint32_t depth = d->depth ? d->depth : 1;
    // Targets without a case below keep these values: one two-dimensional layer.
    g.dims = 2, g.layered = 0, g.hused = d->height, g.z = 1;
    switch (d->target) {
    case 0: g.dims = 1, g.hused = 1; break;
    case 2: g.dims = 3, g.z = depth; break;
    // This target carries its layer count in height, so the used height becomes 1.
    case 3: g.dims = 1, g.layered = 1, g.hused = 1, g.z = d->height ? d->height : 1; break;
    case 4: case 6: case 9: g.layered = 1, g.z = depth; break;
    case 8: g.layered = 1, g.z = 6; break;
    default: break;
    }
    // Samples enlarge the surface in texels: 100 x 50 with 8 samples is laid out as 400 x 100.
    g.sx = g.sy = 1;
    if (d->samples == 2)
        g.sx = 2;
    else if (d->samples == 4)
        g.sx = g.sy = 2;
    else if (d->samples == 8)
        g.sx = 4, g.sy = 2;
    return g;
}

uint64_t nvn_tex_linear_stride(const nvn_texdesc* d)
{
    // An explicit stride is returned as given, without rounding.
    if (d->stride)
        return d->stride;
    int bw;
    uint64_t bpb = (uint64_t)nvn_fmt_bpb(d->format, &bw, nullptr);
    uint64_t a = (d->flags & 0x40) ? 128 : 32;
    uint64_t row = ceil_div(d->width, (uint64_t)bw) * bpb;
    return ceil_div(row, a) * a;
}

void nvn_tex_layout(const nvn_texdesc* d, nvn_texlayout* o)
{
    // The early returns below rely on this clearing, which leaves tileH and tileD at 0.
    memset(o, 0, sizeof *o);
    TexGeo g = tex_geo(d);
    o->bpb = g.bpb;
    o->layers = g.layered ? g.z : 1;
    if (!g.bpb) {
        o->align = 512;
        return;
    }
    if (d->target == 10) {
        o->size = o->layer_size = (uint64_t)d->width * g.bpb;
        o->align = g.bpb == 12 ? 4 : g.bpb;
        return;
    }
    if (nvn_tex_is_linear(d)) {
        o->align = (d->flags & 0x40) ? 128 : 32;
        o->size = o->layer_size = mul_sat(nvn_tex_linear_stride(d), g.hused);
        return;
    }
    unsigned tileH = 0, tileD = 0;
    unsigned p = d->pkg_block_h;
    if (p) {
        // p is the packaged byte plus 1, so 0x24 stands for 0x23: height shift 3 from the low four
        // bits and, for 3D only, depth shift 2 from the high ones.
        tileH = g.dims >= 2 ? ((p - 1) & 15) : 0;
        tileD = g.dims == 3 ? (((p - 1) >> 4) & 15) : 0;
    } else if (g.dims == 3) {
        tileD = gob_shift(g.z + g.z / 2);
    } else if (g.dims == 2) {
        uint64_t n = ceil_div((uint64_t)d->height * g.sy, g.bh);
        // The block is picked from one and a half times the row count: 37 rows give 55 and so 4
        // GOBs, 90 rows give 135 and so 16.
        uint64_t gg = n + n / 2;
        tileH = gg >= 128 ? 4 : gg >= 64 ? 3 : gg >= 32 ? 2 : gg >= 16 ? 1 : 0;
    }
    uint64_t ls = layer_size_for(g, tileH, tileD);
    if ((d->flags & 0x200) && !p && minimal_layout_on()) {
        uint64_t flat = layer_size_for(g, 0, 0);
        // The block shape is dropped only if that changes the size. RGBA8 64 x 64 takes 16384
        // bytes either way and keeps tileH 3, while 100 x 37 goes from 28672 to 17920 and gets
        // one-GOB blocks.
        if (flat != ls)
            tileH = tileD = 0;
        ls = flat;
    }
    o->tileH = tileH, o->tileD = tileD;
    o->layer_size = ls;
    o->size = mul_sat(ls, o->layers);
    o->align = 512;
}

uint64_t nvn_tex_level_offset(const nvn_texdesc* d, uint32_t level)
{
    nvn_texlayout L;
    nvn_tex_layout(d, &L);
    if (!L.bpb || d->target == 10 || nvn_tex_is_linear(d) || level == 0)
        return 0;
    // The shape must come from nvn_tex_layout, since a packaged shape or the minimal layout
    // changes every offset.
    return level_offset(tex_geo(d), level, L.tileH, L.tileD);
}

void nvn_tex_level_tiles(const nvn_texdesc* d, uint32_t level, unsigned* tileH, unsigned* tileD)
{
    nvn_texlayout L;
    nvn_tex_layout(d, &L);
    unsigned th = 0, td = 0;
    if (L.bpb && d->target != 10 && !nvn_tex_is_linear(d)) {
        TexGeo g = tex_geo(d);
        // These steps must stay equal to those in level_size, or a level's block shape would no
        // longer match the offsets computed from its size.
        uint64_t h = shr(g.hused * g.sy, level), z = shr(g.z, level);
        uint64_t hb = g.dims >= 2 ? ceil_div(h ? h : 1, g.bh) : 1;
        uint64_t dz = g.dims == 3 ? (z ? z : 1) : 1;
        th = tex_shrink(L.tileH, 8, hb);
        td = tex_shrink(L.tileD, 1, dz);
    }
    if (tileH)
        *tileH = th;
    if (tileD)
        *tileD = td;
}

// Any negative value counts as unread; 0 forces the switch off and a positive value forces it on.
void nvn_tex_minimal_layout_reset(int value) { g_minimal.store(value, std::memory_order_relaxed); }
