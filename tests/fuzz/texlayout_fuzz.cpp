// Texture layouts and the block-linear moves under libFuzzer: a texture
// description, a level, a layer and a box from the fuzzer; the layout's size
// gives the storage, which ends against a guard page, as does every linear
// buffer of rows. Whatever the description, a move the layout code accepts
// must stay inside the storage and the rows it was given; one it refuses
// writes nothing.
#include <stddef.h>
#include <stdint.h>

#include "fuzz_guard.h"
#include "gfx/nvn/tex/nvn_tex.h"

// The layout switch's setting, read through the runtime's settings.
const char* cfg_get(const char* name) { return getenv(name); }

namespace {

constexpr uint64_t kMaxBytes = 16ull << 20;   // storage or rows, per input

// NVN targets: 0 1D, 1 2D, 2 3D, 3 1D array, 4 2D array, 5/6 multisample,
// 7 rectangle, 8 cube, 9 cube array, 10 buffer.
nvn_texdesc desc_of(FuzzIn& in)
{
    nvn_texdesc d{};
    d.target = in.u8() % 12;
    d.format = in.u8();
    uint16_t fl = in.u16();
    d.flags = fl & 0x270;   // sparse, pitch, minimal layout
    d.samples = in.u8() % 9;
    // Sizes: mostly small, sometimes up to 16 bits, rarely the whole word.
    uint8_t sel = in.u8();
    auto dim = [&](int k) -> uint32_t {
        uint32_t v = in.u32();
        switch ((sel >> (2 * k)) & 3) {
        case 0: return v & 0x3f;
        case 1: return v & 0x3ff;
        case 2: return v & 0xffff;
        default: return v;
        }
    };
    d.width = dim(0);
    d.height = dim(1);
    d.depth = dim(2);
    d.levels = in.u8() % 20;
    d.stride = in.u32() & ((sel & 0x80) ? 0xffffffffu : 0xffffu);
    uint32_t packed = in.u32();
    d.pkg_block_h = packed & 0xff;
    d.swizzle_r = 2, d.swizzle_g = 3, d.swizzle_b = 4, d.swizzle_a = 5;
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzIn in(data, size);
    nvn_texdesc d = desc_of(in);
    nvn_tex_minimal_layout_reset(in.u8() & 1);
    nvn_texlayout L;
    nvn_tex_layout(&d, &L);
    if (L.size == UINT64_MAX || L.size == 0 || L.size > kMaxBytes)
        return 0;
    FUZZ_CHECK(L.layers >= 1, "layers %u", L.layers);
    Guarded st = guard_alloc(L.size);
    // The storage's bytes matter to no check: one value from the fuzzer.
    memset(st.p, (int)(in.u32() & 0xff), L.size);

    uint32_t levels = d.levels ? d.levels : 1;
    for (uint32_t level = 0; level < levels + 1; level++) {
        uint64_t off = nvn_tex_level_offset(&d, level);
        if (level < levels)
            FUZZ_CHECK(off <= L.layer_size, "level %u at %llu of a %llu-byte layer", level,
                       (unsigned long long)off, (unsigned long long)L.layer_size);
        for (uint32_t layer = 0; layer < L.layers + 1 && layer < 4; layer++) {
            uint64_t rb, base;
            uint32_t rows, slices, bpb;
            unsigned th, td;
            if (nvn_tex_is_linear(&d)) {
                // Pitch-linear: rows a stride apart, into rows as far apart
                // in a buffer of the storage's size; then a box.
                uint64_t stride = nvn_tex_linear_stride(&d);
                Guarded lin = guard_alloc(L.size);
                if (stride <= kMaxBytes && nvn_deswizzle(&d, level, layer, st.p, lin.p, stride) == 0)
                    nvn_swizzle(&d, level, layer, lin.p, stride, st.p);
                uint64_t x = in.u32() & 0xffff, wb = in.u16() % 4096 + 1;
                uint32_t y = in.u16(), h = in.u8() + 1u;
                if (wb * h <= kMaxBytes) {
                    Guarded box = guard_alloc(wb * h);
                    nvn_texels_box(&d, level, layer, x, y, 0, wb, h, st.p, box.p, wb, in.u8() & 1);
                    guard_free(&box);
                }
                guard_free(&lin);
                continue;
            }
            if (nvn_deswizzle_geom(&d, level, layer, &rb, &rows, &slices, &base, &th, &td, &bpb) < 0) {
                // A refused level or layer moves nothing, into any buffer.
                uint8_t one[16];
                FUZZ_CHECK(nvn_deswizzle(&d, level, layer, st.p, one, 0) < 0,
                           "level %u layer %u: refused geometry, accepted move", level, layer);
                continue;
            }
            uint64_t pad = in.u8() & 0x3f;
            uint64_t pitch = rb + pad;
            uint64_t nrows = (uint64_t)rows * slices;
            if (rb > kMaxBytes || nrows > kMaxBytes || pitch * (nrows - 1) + rb > kMaxBytes)
                continue;
            uint64_t lin_n = pitch * (nrows - 1) + rb;
            Guarded lin = guard_alloc(lin_n);
            // Storage to rows and back.
            if (nvn_deswizzle(&d, level, layer, st.p, lin.p, pitch) == 0)
                nvn_swizzle(&d, level, layer, lin.p, pitch, st.p);
            // A band of rows.
            uint64_t r0 = in.u32() % (nrows + 2), r1 = r0 + in.u16();
            uint64_t total = 0;
            if (nvn_deswizzle_rows(&d, level, layer, st.p, lin.p, pitch, r0, r1, &total) == 0)
                FUZZ_CHECK(total == nrows, "rows %llu against %llu", (unsigned long long)total,
                           (unsigned long long)nrows);
            guard_free(&lin);
            // A box anywhere, its size from the fuzzer, read into rows of its own.
            uint64_t x = in.u8() & 1 ? in.u64() : in.u32() % (rb + 32);
            uint32_t y = in.u32() % (rows + 4), z = in.u16() % (slices + 2);
            uint64_t wb = in.u8() & 1 ? in.u64() : in.u16() % (rb + 32);
            uint32_t h = in.u16() % (rows + 4);
            if (wb && h && wb <= kMaxBytes && (uint64_t)h * wb <= kMaxBytes) {
                Guarded box = guard_alloc(wb * h);
                nvn_texels_box(&d, level, layer, x, y, z, wb, h, st.p, box.p, wb, in.u8() & 1);
                guard_free(&box);
            }
        }
    }
    guard_free(&st);
    return 0;
}
