// The reference decoder of the ASTC tests: libastcenc, decoding to 32-bit
// floats. For weighted blocks each value is a 16-bit result / 65536 exactly
// (0xFFFF as 1.0), so the expected byte is that result's upper byte. Void-extent blocks come
// back through half floats (0xFFFF as 1.0, 0xF8F8 as 0xF900), so for them
// the expected bytes are the stored components' upper bytes, read from the
// block here, and the reference is only held to half-float rounding of them.
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

extern "C" {
#include <astcenc.h>
}

namespace astc_test {

struct Ref {
    astcenc_context* ctx = nullptr;
    int bw, bh, srgb;
    Ref(int w, int h, int s) : bw(w), bh(h), srgb(s)
    {
        astcenc_config cfg;
        if (astcenc_config_init(s ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR, (unsigned)w, (unsigned)h, 1,
                                ASTCENC_PRE_FASTEST, ASTCENC_FLG_DECOMPRESS_ONLY, &cfg) == ASTCENC_SUCCESS)
            astcenc_context_alloc(&cfg, 1, &ctx);
    }
    ~Ref()
    {
        if (ctx)
            astcenc_context_free(ctx);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    astcenc_block_info info(const uint8_t* block) const
    {
        astcenc_block_info bi;
        memset(&bi, 0, sizeof bi);
        astcenc_get_block_info(ctx, block, &bi);
        return bi;
    }

    // The reference image as floats, 4 per texel.
    std::vector<float> decode(const uint8_t* blocks, size_t nblocks, uint32_t w, uint32_t h) const
    {
        std::vector<float> f((size_t)w * h * 4, -1.0f);
        void* slice[1] = {f.data()};
        astcenc_image img{w, h, 1, ASTCENC_TYPE_F32, slice};
        astcenc_swizzle sw{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
        astcenc_decompress_reset(ctx);
        if (astcenc_decompress_image(ctx, blocks, nblocks * 16, &img, &sw, 0) != ASTCENC_SUCCESS)
            f.clear();
        return f;
    }
};

// Counts of what a comparison saw, by the reference's own reading of blocks.
struct Seen {
    uint64_t blocks = 0, texels = 0, errors = 0, constant = 0, hdr = 0;
    uint64_t kind[8] = {};   // partitions - 1 + 4 x dual plane, weighted LDR blocks
    uint32_t cems = 0;       // bit per LDR endpoint mode seen
    void add(const Seen& o)
    {
        blocks += o.blocks, texels += o.texels, errors += o.errors, constant += o.constant, hdr += o.hdr;
        for (int i = 0; i < 8; i++)
            kind[i] += o.kind[i];
        cems |= o.cems;
    }
};

// Compares an image decoded by the decoder under test (`got`, RGBA8 rows of w
// texels) with the reference, block by block. Returns "" or the first
// difference. HDR blocks are skipped (their handling is tested apart).
inline std::string compare(const Ref& ref, const uint8_t* blocks, uint32_t w, uint32_t h, const uint8_t* got,
                           Seen* seen)
{
    uint32_t bx = (w + ref.bw - 1) / ref.bw, by = (h + ref.bh - 1) / ref.bh;
    std::vector<float> f = ref.decode(blocks, (size_t)bx * by, w, h);
    if (f.empty())
        return "the reference decode failed";
    char msg[256];
    for (uint32_t j = 0; j < by; j++)
        for (uint32_t i = 0; i < bx; i++) {
            const uint8_t* blk = blocks + ((size_t)j * bx + i) * 16;
            astcenc_block_info bi = ref.info(blk);
            seen->blocks++;
            bool constant = bi.is_constant_block && !bi.is_error_block;
            uint16_t stored[4] = {};
            if (constant) {
                memcpy(stored, blk + 8, 8);
                if (blk[1] & 2) {  // HDR void extent: an error block to us
                    bi.is_error_block = true;
                    constant = false;
                }
            }
            if (bi.is_error_block)
                seen->errors++;
            else if (constant)
                seen->constant++;
            else if (bi.is_hdr_block) {
                seen->hdr++;
                continue;
            } else {
                seen->kind[bi.partition_count - 1 + 4 * (bi.is_dual_plane_block ? 1 : 0)]++;
                for (unsigned p = 0; p < bi.partition_count; p++)
                    seen->cems |= 1u << bi.color_endpoint_modes[p];
            }
            for (uint32_t y = j * ref.bh; y < h && y < (j + 1) * (uint32_t)ref.bh; y++)
                for (uint32_t x = i * ref.bw; x < w && x < (i + 1) * (uint32_t)ref.bw; x++) {
                    seen->texels++;
                    for (int c = 0; c < 4; c++) {
                        size_t k = ((size_t)y * w + x) * 4 + c;
                        float v = f[k];
                        int want;
                        if (bi.is_error_block) {
                            want = c == 1 ? 0 : 255;
                        } else if (constant) {
                            want = stored[c] >> 8;
                            float expect = ref.srgb ? (float)want * 257.0f : (float)stored[c];
                            if (!(fabsf(v * 65536.0f - expect) <= 64.0f)) {
                                snprintf(msg, sizeof msg, "block (%u,%u): the reference's void extent %g is not %04x",
                                         i, j, v, stored[c]);
                                return msg;
                            }
                        } else {
                            // A result of 0xFFFF comes back as 1.0.
                            float u = v == 1.0f ? 65535.0f : v * 65536.0f;
                            if (!(u >= 0.0f && u <= 65535.0f) || u != floorf(u)) {
                                snprintf(msg, sizeof msg, "texel (%u,%u): the reference value %.9g is not n / 65536",
                                         x, y, v);
                                return msg;
                            }
                            want = (int)u >> 8;
                        }
                        if (got[k] != want) {
                            snprintf(msg, sizeof msg,
                                     "%dx%d %s texel (%u,%u) component %d of block (%u,%u): got %d, reference %d"
                                     " (partitions %u, dual %d, modes %u %u %u %u, error %d, constant %d)",
                                     ref.bw, ref.bh, ref.srgb ? "sRGB" : "linear", x, y, c, i, j, got[k], want,
                                     bi.partition_count, bi.is_dual_plane_block, bi.color_endpoint_modes[0],
                                     bi.color_endpoint_modes[1], bi.color_endpoint_modes[2],
                                     bi.color_endpoint_modes[3], bi.is_error_block, constant);
                            return msg;
                        }
                    }
                }
        }
    return "";
}

}  // namespace astc_test
