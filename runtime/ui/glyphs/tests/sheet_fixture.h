// Synthetic button sheets and the cells expected of them, for the sheet's
// tests here and on the device (dev_tests/). Header only.
#pragma once

#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "ui/glyphs/glyphs.h"

namespace glyph_fixture {

constexpr int kSide = 1024, kRow = 4096;
inline const GlyphLook kLook = {{245, 245, 245}, {120, 120, 120}, {0, 0, 0}, 0.3f, 4};

inline uint64_t fnv64(const std::vector<uint8_t>& v)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : v)
        h = (h ^ b) * 0x100000001b3ull;
    return h;
}

// Byte offset of pixel (x, y) of cell i (y from the picture's top).
inline size_t cell_px(int i, int x, int y)
{
    int c = i % 9, r = i / 9;
    return (size_t)(1023 - 105 * r - y) * kRow + (size_t)(105 * c + x) * 4;
}

// A sheet: in every cell an opaque box at cell x 8..95, y 10..93 (shifted by
// dx in cell 0), the rest translucent noise (alpha at most 200).
inline std::vector<uint8_t> sheet(uint32_t seed, int dx = 0)
{
    std::vector<uint8_t> v((size_t)kSide * kRow);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < v.size(); i += 4) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        v[i] = (uint8_t)x, v[i + 1] = (uint8_t)(x >> 8), v[i + 2] = (uint8_t)(x >> 16);
        v[i + 3] = (uint8_t)((x >> 24) % 201);
    }
    for (int i = 0; i < 40; i++)
        for (int y = 10; y <= 93; y++)
            for (int px = 8; px <= 95; px++) {
                size_t o = cell_px(i, px + (i == 0 ? dx : 0), y);
                v[o] = (uint8_t)(i * 6), v[o + 1] = (uint8_t)seed, v[o + 2] = 200, v[o + 3] = 255;
            }
    return v;
}

// The 104x104 RGBA of a cell.
inline std::vector<uint8_t> cell_of(const std::vector<uint8_t>& s, int i)
{
    std::vector<uint8_t> out(104 * 104 * 4);
    for (int y = 0; y < 104; y++)
        memcpy(&out[(size_t)y * 416], &s[cell_px(i, 0, y)], 416);
    return out;
}

template <class Draw>
std::vector<uint8_t> expected(Draw draw)
{
    auto c = std::make_unique<GlyphCanvas>();
    glyph_clear(c.get(), 104);
    draw(c.get());
    std::vector<uint8_t> out(104 * 104 * 4);
    glyph_compose(c.get(), out.data(), 416, &kLook);
    return out;
}

inline const GlyphBox kBox{52, 52, 84, 88};   // x 8..95, y 10..93

}  // namespace glyph_fixture
