// Buffer and texture copies, texture and buffer clears on lavapipe over guest
// memory: what reaches the guest bytes after the fence, what a refusal leaves
// alone. Expected bytes are laid out by hand from the source pattern.
#include "xfer_fixture.h"

namespace {

using namespace xfer;

// ---- COPY_B2B ---------------------------------------------------------------------------

TEST_F(XferDev, BufferCopiesStopAtTheEdgeOfBackedMemoryAndRefuseOverlaps)
{
    // The copies read src in the first pool. end is the address where that pool stops and the next
    // one begins, so a range laid over it needs more than one piece.
    const uint64_t src = at(8 * MiB), end = at(16 * MiB);   // end: the first pool's end
    std::vector<uint8_t> pat = pattern(4096, 3);
    memcpy(host(src), pat.data(), pat.size());
    memset(host(end - 1024), 0xEE, 2048);   // the pool's last KiB and the next pool's first

    struct Row {
        const char* what;
        uint64_t dst, size;
        uint64_t copied;   // bytes that must arrive from src
    };
    // The second row starts 1000 bytes before the seam, so 1000 bytes land in the first pool and
    // the other 2000 at the start of the second. A copy that stopped at the seam would fail the
    // compare over all 3000.
    const Row rows[] = {
        {"plain", at(9 * MiB), 3000, 3000},
        // The range reaches across the end of the first pool into the second:
        // two pieces, all bytes copied.
        {"across two pools", end - 1000, 3000, 3000},
    };
    for (const Row& r : rows) {
        // Refilled for each row, so that bytes left by an earlier copy of the same pattern cannot
        // satisfy the compare.
        memset(host(r.dst), 0xEE, r.size);
        int n = run([&](VkOpStream& s) { *s.put<p_copy_b2b>(OP_COPY_B2B) = {src, r.dst, r.size}; });
        EXPECT_GT(n, 0) << r.what;
        EXPECT_EQ(memcmp(host(r.dst), pat.data(), r.copied), 0) << r.what;
    }

    // The destination leaves backed memory at the second pool's end: copied
    // up to there, the bytes behind it untouched.
    const uint64_t end2 = heap + 21 * MiB;
    // The marker covers 512 bytes on each side of the pool's end. The far half belongs to no pool,
    // but the host can still read it, which is how a write past the end would show.
    memset(host(end2 - 512), 0xEE, 1024);
    run([&](VkOpStream& s) { *s.put<p_copy_b2b>(OP_COPY_B2B) = {src, end2 - 512, 1024}; });
    EXPECT_EQ(memcmp(host(end2 - 512), pat.data(), 512), 0);
    for (int i = 0; i < 512; i++)
        ASSERT_EQ(host(end2)[i], 0xEE) << "byte " << i << " past the pool";

    // Overlapping ranges of one buffer: nothing is recorded or written.
    memset(host(src + 4096), 0xEE, 64);
    // The source is bytes 4064 to 4127 and the destination 4080 to 4143, so 48 bytes are shared.
    // The destination begins in the last 16 bytes of the pattern and goes on into the 0xEE marker;
    // the two checks below look at one part each.
    EXPECT_EQ(run([&](VkOpStream& s) { *s.put<p_copy_b2b>(OP_COPY_B2B) = {src + 4064, src + 4080, 64}; }), 0);
    EXPECT_EQ(host(src + 4096)[0], 0xEE);
    EXPECT_EQ(memcmp(host(src + 4080), pat.data() + 4080, 16), 0);
    // Unbacked source, size 0: nothing.
    EXPECT_EQ(run([&](VkOpStream& s) { *s.put<p_copy_b2b>(OP_COPY_B2B) = {heap + 40 * MiB, at(9 * MiB), 64}; }), 0);
    EXPECT_EQ(run([&](VkOpStream& s) { *s.put<p_copy_b2b>(OP_COPY_B2B) = {src, at(9 * MiB), 0}; }), 0);
}

// ---- COPY_B2T and COPY_T2B ----------------------------------------------------------------

TEST_F(XferDev, BufferToTextureAndBackIsExactWithPaddedAndPackedRows)
{
    tex_t t = texture(0, 37, 64, 32);   // RGBA8
    const uint64_t in = at(8 * MiB), out = at(9 * MiB), back = at(10 * MiB);
    // A 20 x 9 region at (4, 2) from rows of 96 bytes (80 used).
    std::vector<uint8_t> pat = pattern(96 * 9, 1);
    memcpy(host(in), pat.data(), pat.size());
    // The packed result takes 80 * 9 = 720 bytes; the 64 behind it are a guard, whose first byte
    // is checked after the copy.
    memset(host(out), 0xEE, 80 * 9 + 64);
    // The stride is state that holds for the copies after it in the stream. It has to go back to 0
    // before the read, or the rows would come out 96 bytes apart instead of the packed 20 * 4 =
    // 80.
    int n = run([&](VkOpStream& s) {
        copy_stride(s, 96);
        b2t(s, OP_COPY_B2T, in, &t, {4, 2, 0, 20, 9, 1});
        copy_stride(s, 0);
        b2t(s, OP_COPY_T2B, out, &t, {4, 2, 0, 20, 9, 1});
    });
    EXPECT_GT(n, 0);
    // Row y is found at 80 * y in the output but at 96 * y in the source, so the 16 padding bytes
    // of each source row must not appear.
    for (int y = 0; y < 9; y++)
        ASSERT_EQ(memcmp(host(out) + 80 * y, pat.data() + 96 * y, 80), 0) << "row " << y;
    EXPECT_EQ(host(out)[80 * 9], 0xEE) << "a packed read writes only its rows";

    // The whole level read back: the region where it was written, and the
    // texture's own zero storage around it.
    memset(host(back), 0xEE, 64 * 32 * 4);
    // A width and height of 0 stand for the whole level, here 64 x 32 texels, or 256 bytes a row.
    run([&](VkOpStream& s) { b2t(s, OP_COPY_T2B, back, &t, {0, 0, 0, 0, 0, 1}); });
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 64; x++) {
            const uint8_t* got = host(back) + (y * 64 + x) * 4;
            uint8_t want[4] = {0, 0, 0, 0};
            // The region spans x 4 to 23 and y 2 to 10. Texel (5, 3), for example, comes from
            // source byte 96 * 1 + 4 * 1 = 100.
            if (x >= 4 && x < 24 && y >= 2 && y < 11)
                memcpy(want, pat.data() + 96 * (y - 2) + 4 * (x - 4), 4);
            ASSERT_EQ(memcmp(got, want, 4), 0) << x << "," << y;
        }
}

TEST_F(XferDev, ABlockCompressedRegionEndingAtTheLevelEdgeKeepsItsSize)
{
    // A 6 x 6 BC1 texture: 2 x 2 blocks of 8 bytes; the copy extent stays
    // 6 x 6 (8 x 8 would leave the image: a validation error).
    tex_t t = texture(0, 65, 6, 6);
    const uint64_t in = at(8 * MiB), out = at(9 * MiB);
    std::vector<uint8_t> pat = pattern(32, 9);
    memcpy(host(in), pat.data(), 32);
    // 32 bytes for the four blocks and 8 as a guard, the size of one block more.
    memset(host(out), 0xEE, 40);
    run([&](VkOpStream& s) {
        b2t(s, OP_COPY_B2T, in, &t, {0, 0, 0, 6, 6, 1});
        b2t(s, OP_COPY_T2B, out, &t, {0, 0, 0, 6, 6, 1});
    });
    EXPECT_EQ(memcmp(host(out), pat.data(), 32), 0);
    EXPECT_EQ(host(out)[32], 0xEE);
}

TEST_F(XferDev, BufferTextureCopiesThatCannotBeRecordedAreSkipped)
{
    tex_t rgba = texture(0, 37, 16, 16);
    tex_t rgb = texture(MiB, 25, 16, 16);   // three components, held as four
    const uint64_t buf = at(8 * MiB);
    // Each row reads from the texture into the buffer, so a copy that got through would replace
    // the 0xEE marker at buf with texture bytes.
    struct Row {
        const char* what;
        const tex_t* t;
        NVNcopyRegion r;
        int64_t stride;
        uint64_t src;
        int counted;   // the REFUSE_ reason it is counted under, or -1
    };
    // Numbers behind the plain rows: 10 is no multiple of a 4-byte texel, 12 is one but is shorter
    // than the 4 * 4 = 16 bytes of a row, and 10 + 8 = 18 passes the width of 16. The row that
    // leaves the pool needs 16 * 16 * 4 = 1024 bytes where the pool has only 100 left.
    const Row rows[] = {
        {"stride 10 for 4-byte texels", &rgba, {0, 0, 0, 4, 4, 1}, 10, buf, -1},
        {"stride below the row", &rgba, {0, 0, 0, 4, 4, 1}, 12, buf, -1},
        {"region past the level", &rgba, {10, 0, 0, 8, 4, 1}, 0, buf, -1},
        {"negative offset", &rgba, {-1, 0, 0, 4, 4, 1}, 0, buf, -1},
        {"layer past the image", &rgba, {0, 0, 1, 4, 4, 1}, 0, buf, -1},
        {"expanded format", &rgb, {0, 0, 0, 4, 4, 1}, 0, buf, -1},
        {"no buffer", &rgba, {0, 0, 0, 4, 4, 1}, 0, 0, REFUSE_COPY_POOL},
        {"buffer leaves the pool", &rgba, {0, 0, 0, 16, 16, 1}, 0, at(16 * MiB) - 100 + 4 * MiB, REFUSE_COPY_POOL},
        // 3 rows of 0x5555555555555558 bytes wrap to 8, plus a 16-byte row:
        // 24 bytes that fit the pool, with rows 5.7 GB apart.
        {"stride wrapping the size", &rgba, {0, 0, 0, 4, 4, 1}, 0x5555555555555558ll, buf, REFUSE_COPY_WRAP},
        // One row fits the pool, but its length in texels (2^32) does not fit
        // the command's field.
        {"row length past 32 bits", &rgba, {0, 0, 0, 4, 1, 1}, 1ll << 34, buf, REFUSE_COPY_WRAP},
    };
    for (const Row& r : rows) {
        memset(host(buf), 0xEE, 256);
        uint64_t before[REFUSE_N], after[REFUSE_N];
        // The counts keep adding up over the run, so a row is judged by the difference between the
        // two readings and not by the totals.
        vk_exec_refused_run(before);
        int n = run([&](VkOpStream& s) {
            copy_stride(s, r.stride);
            b2t(s, OP_COPY_T2B, r.src, r.t, r.r);
        });
        vk_exec_refused_run(after);
        EXPECT_EQ(n, 0) << r.what;
        EXPECT_EQ(host(buf)[0], 0xEE) << r.what;
        // Walks the reasons from REFUSE_COPY_WRAP to REFUSE_COPY_POOL, which relies on their order
        // in the enum. Exactly the expected one may rise, by 1; for a row with -1 none of them
        // may.
        for (int k = REFUSE_COPY_WRAP; k <= REFUSE_COPY_POOL; k++)
            EXPECT_EQ(after[k] - before[k], k == r.counted ? 1u : 0u) << r.what << ", reason " << k;
    }
}

// ---- COPY_T2T -----------------------------------------------------------------------------

TEST_F(XferDev, TextureCopiesCopyEqualRegionsAndBlitOthersWithNearestTexels)
{
    // The textures lie 1 MiB apart in guest memory, so that their storage cannot overlap and a
    // wrong write into one cannot pass for a copy into another.
    tex_t a = texture(0, 37, 16, 16), b = texture(MiB, 37, 16, 16);
    tex_t small = texture(2 * MiB, 37, 2, 2), big = texture(3 * MiB, 37, 4, 4), lin = texture(4 * MiB, 37, 4, 4);
    const uint64_t in = at(8 * MiB), out = at(9 * MiB), out2 = at(10 * MiB), out3 = at(11 * MiB);
    std::vector<uint8_t> pat = pattern(16 * 16 * 4, 5);
    memcpy(host(in), pat.data(), pat.size());
    const uint32_t px[4] = {0x11223344, 0x55667788, 0x99aabbcc, 0xddeeff00};
    memcpy(host(in + 0x80000), px, 16);
    // The order matters: each upload comes before the copy that reads it, and each read-back after
    // the copy it checks. The two 2 x 2 to 4 x 4 copies differ only in the last argument, the
    // flags.
    run([&](VkOpStream& s) {
        b2t(s, OP_COPY_B2T, in, &a, {0, 0, 0, 16, 16, 1});
        t2t(s, &a, &b, {2, 3, 0, 5, 4, 1}, {7, 1, 0, 5, 4, 1});
        b2t(s, OP_COPY_T2B, out, &b, {0, 0, 0, 16, 16, 1});
        b2t(s, OP_COPY_B2T, in + 0x80000, &small, {0, 0, 0, 2, 2, 1});
        t2t(s, &small, &big, {0, 0, 0, 2, 2, 1}, {0, 0, 0, 4, 4, 1});
        b2t(s, OP_COPY_T2B, out2, &big, {0, 0, 0, 4, 4, 1});
        t2t(s, &small, &lin, {0, 0, 0, 2, 2, 1}, {0, 0, 0, 4, 4, 1}, 1);
        b2t(s, OP_COPY_T2B, out3, &lin, {0, 0, 0, 4, 4, 1});
    });
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            uint8_t want[4] = {0, 0, 0, 0};
            // Undoes the move from (2, 3) to (7, 1): texel (7, 1) of b must be texel (2, 3) of a,
            // at byte (3 * 16 + 2) * 4 = 200. Outside the 5 x 4 region b keeps its zeros.
            if (x >= 7 && x < 12 && y >= 1 && y < 5)
                memcpy(want, pat.data() + ((y - 1 + 3) * 16 + (x - 7 + 2)) * 4, 4);
            ASSERT_EQ(memcmp(host(out) + (y * 16 + x) * 4, want, 4), 0) << x << "," << y;
        }
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            uint32_t got;
            memcpy(&got, host(out2) + (y * 4 + x) * 4, 4);
            // Each source texel covers a 2 x 2 block: (3, 1) gives index 0 * 2 + 1 = 1, so
            // 0x55667788.
            EXPECT_EQ(got, px[(y / 2) * 2 + x / 2]) << "nearest texel at " << x << "," << y;
        }
    // Bit 0 of the flags filters linearly: the texel at (1, 1) mixes all four.
    uint8_t mixed[4];
    // The centre of texel (1, 1) maps to 1.5 / 2 = 0.75 in the source, between the texel centres
    // at 0.5 and 1.5 on both axes, so all four texels have a weight. The check only asks for a
    // value that is none of them, which does not depend on how the filter rounds.
    memcpy(mixed, host(out3) + (1 * 4 + 1) * 4, 4);
    for (uint32_t p : px)
        EXPECT_NE(memcmp(mixed, &p, 4), 0) << "a source texel itself at (1, 1)";
}

TEST_F(XferDev, TextureCopiesBetweenDepthFormatsOrMissingTexturesAreSkipped)
{
    tex_t c = texture(0, 37, 8, 8), d = texture(MiB, 52, 8, 8), d16 = texture(2 * MiB, 50, 8, 8);
    struct Row {
        const char* what;
        const tex_t *src, *dst;
    };
    // The regions are equal and inside both textures in each row, so the formats or the null
    // source are the only grounds for a refusal.
    const Row rows[] = {
        {"colour into depth", &c, &d},
        {"depth formats differ", &d, &d16},
        {"no source", nullptr, &c},
    };
    for (const Row& r : rows) {
        int n = run([&](VkOpStream& s) {
            t2t(s, r.src, r.dst, {0, 0, 0, 8, 8, 1}, {0, 0, 0, 8, 8, 1});
        });
        EXPECT_EQ(n, 0) << r.what;
    }
}

TEST_F(XferDev, ThreeDimensionalSlicesCopyIntoArrayLayersAndBlitIntoLayerZero)
{
    tex_t vol = texture(0, 37, 4, 4, 1, 2, 4);           // 3D, 4 slices
    tex_t arr = texture(MiB, 37, 4, 4, 1, 4, 4);         // 2D array, 4 layers
    tex_t half = texture(2 * MiB, 37, 2, 2, 1, 4, 2);    // 2D array, 2 layers of 2 x 2
    tex_t flat = texture(3 * MiB, 37, 2, 2);             // 2D, 2 x 2
    const uint64_t in = at(8 * MiB), out = at(9 * MiB), out2 = at(10 * MiB);
    // Four slices of 4 * 4 * 4 = 64 bytes, packed one after the other: slice i starts at byte 64 *
    // i.
    std::vector<uint8_t> pat = pattern(4 * 4 * 4 * 4, 11);
    memcpy(host(in), pat.data(), pat.size());
    memset(host(out2), 0xEE, 2 * 2 * 4 + 4);
    run([&](VkOpStream& s) {
        b2t(s, OP_COPY_B2T, in, &vol, {0, 0, 0, 4, 4, 4});
        t2t(s, &vol, &arr, {0, 0, 0, 4, 4, 4}, {0, 0, 0, 4, 4, 4});
        b2t(s, OP_COPY_T2B, out, &arr, {0, 0, 0, 4, 4, 4});
        // Slice 2 scaled to 2 x 2.
        t2t(s, &vol, &flat, {0, 0, 2, 4, 4, 1}, {0, 0, 0, 2, 2, 1});
        b2t(s, OP_COPY_T2B, out2, &flat, {0, 0, 0, 2, 2, 1});
    });
    EXPECT_EQ(memcmp(host(out), pat.data(), pat.size()), 0) << "slice i is layer i";
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 2; x++) {
            // Nearest of a 2x reduction takes one texel of the 2 x 2 block
            // it covers, in slice 2.
            const uint8_t* got = host(out2) + (y * 2 + x) * 4;
            // Any of the four texels is accepted, because the centre of a reduced texel falls
            // exactly on the border between two source texels, where nearest may go either way.
            // For texel (1, 0) the candidates start at byte 2 * 64 + 2 * 4 = 136.
            int found = 0;
            for (int dy = 0; dy < 2; dy++)
                for (int dx = 0; dx < 2; dx++)
                    found |= !memcmp(got, pat.data() + 2 * 64 + ((2 * y + dy) * 4 + 2 * x + dx) * 4, 4);
            EXPECT_TRUE(found) << "texel " << x << "," << y;
        }
    EXPECT_EQ(host(out2)[16], 0xEE);

    struct Row {
        const char* what;
        const tex_t *src, *dst;
        NVNcopyRegion sr, dr;
    };
    // Both rows change the size from 4 x 4 to 2 x 2, so an unscaled copy like the one from vol to
    // arr above cannot serve them. The scaled copy that was accepted took one slice into a single
    // layer.
    const Row rows[] = {
        {"four source layers into two", &arr, &half, {0, 0, 0, 4, 4, 4}, {0, 0, 0, 2, 2, 1}},
        {"slices scaled into layers", &vol, &half, {0, 0, 1, 4, 4, 2}, {0, 0, 0, 2, 2, 2}},
    };
    for (const Row& r : rows) {
        int n = run([&](VkOpStream& s) {
            t2t(s, r.src, r.dst, r.sr, r.dr);
        });
        EXPECT_EQ(n, 0) << r.what;
    }
}

TEST_F(XferDev, AMultisampledSourceResolvesIntoASingleSampledTextureOfItsSize)
{
    tex_t ms = texture(0, 37, 8, 8, 1, 5);   // 2D multisample
    // The layout in ms.L has to be computed again after the sample count changes, and before the
    // texture is first used, so that both describe the same image.
    ms.d.samples = 4;
    nvn_tex_layout(&ms.d, &ms.L);
    tex_t one = texture(MiB, 37, 8, 8), other = texture(2 * MiB, 37, 4, 4);
    const uint64_t out = at(8 * MiB);
    // A clear gives all samples of a texel the same value, so the resolve yields exactly that
    // value however it averages. Only red and blue are set here; the expected zeros in green and
    // alpha need put to hand out zeroed parameters.
    run([&](VkOpStream& s) {
        p_clear_tex* c = s.put<p_clear_tex>(OP_CLEAR_TEX);
        c->tex = &ms, c->r = {0, 0, 0, 0, 0, 1}, c->mask = 0xF;
        c->c.f[0] = 1.0f, c->c.f[2] = 1.0f;
        t2t(s, &ms, &one, {0, 0, 0, 8, 8, 1}, {0, 0, 0, 8, 8, 1});
        b2t(s, OP_COPY_T2B, out, &one, {0, 0, 0, 8, 8, 1});
    });
    // Makes sure the host image really is multisampled; with one sample the copy above would pass
    // without any resolve.
    ASSERT_EQ(vk_texture_get(&ms)->samples, 4u);
    const uint8_t want[4] = {255, 0, 255, 0};
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(memcmp(host(out) + 4 * i, want, 4), 0) << i;
    // Into another size: a sample mismatch, refused.
    int n = run([&](VkOpStream& s) {
        // A Vulkan resolve cannot scale, and a blit does not take a multisampled source, so no
        // single command could do this copy.
        t2t(s, &ms, &other, {0, 0, 0, 8, 8, 1}, {0, 0, 0, 4, 4, 1});
    });
    EXPECT_EQ(n, 0);
}

// ---- CLEAR_TEX ------------------------------------------------------------------------------

TEST_F(XferDev, WholeLevelClearsWriteTheValueOfTheFormatsKind)
{
    tex_t unorm = texture(0, 37, 16, 8), uint = texture(MiB, 39, 16, 8), depth = texture(2 * MiB, 52, 8, 8);
    const uint64_t o1 = at(8 * MiB), o2 = at(9 * MiB), o3 = at(10 * MiB);
    // The first clear names the whole level with a size of 0, the other two with the full size;
    // both forms must be accepted. is_uint makes the second clear take its value from c.u instead
    // of c.f.
    run([&](VkOpStream& s) {
        p_clear_tex* a = s.put<p_clear_tex>(OP_CLEAR_TEX);
        a->tex = &unorm, a->r = {0, 0, 0, 0, 0, 1}, a->mask = 0xF;
        a->c.f[0] = 1.0f, a->c.f[1] = 0.0f, a->c.f[2] = 1.0f, a->c.f[3] = 0.0f;
        p_clear_tex* b = s.put<p_clear_tex>(OP_CLEAR_TEX);
        b->tex = &uint, b->is_uint = 1, b->r = {0, 0, 0, 16, 8, 1}, b->mask = 0xF;
        b->c.u[0] = 1, b->c.u[1] = 2, b->c.u[2] = 3, b->c.u[3] = 250;
        p_clear_tex* z = s.put<p_clear_tex>(OP_CLEAR_TEX);
        z->tex = &depth, z->r = {0, 0, 0, 8, 8, 1}, z->mask = 0xF;
        z->c.f[0] = 0.25f;
        b2t(s, OP_COPY_T2B, o1, &unorm, {0, 0, 0, 16, 8, 1});
        b2t(s, OP_COPY_T2B, o2, &uint, {0, 0, 0, 16, 8, 1});
        b2t(s, OP_COPY_T2B, o3, &depth, {0, 0, 0, 8, 8, 1});
    });
    for (int i = 0; i < 16 * 8; i++) {
        const uint8_t w1[4] = {255, 0, 255, 0}, w2[4] = {1, 2, 3, 250};
        ASSERT_EQ(memcmp(host(o1) + 4 * i, w1, 4), 0) << i;
        ASSERT_EQ(memcmp(host(o2) + 4 * i, w2, 4), 0) << i;
    }
    for (int i = 0; i < 64; i++) {
        float f;
        memcpy(&f, host(o3) + 4 * i, 4);
        // 0.25 has an exact binary form, so the value must come back equal, without a tolerance.
        ASSERT_EQ(f, 0.25f) << i;
    }
}

TEST_F(XferDev, PartialOrMismatchedTextureClearsAreSkipped)
{
    tex_t unorm = texture(0, 37, 16, 8), uint = texture(MiB, 39, 16, 8);
    struct Row {
        const char* what;
        const tex_t* t;
        int is_uint, mask;
        NVNcopyRegion r;
        int view_format;   // 0: no view
    };
    // Each row departs in one point from a clear that would be recorded, so a failure names the
    // rule that was lost. The offset row keeps the size at 0, which alone would mean the whole
    // level.
    const Row rows[] = {
        {"a sub-rectangle", &unorm, 0, 0xF, {0, 0, 0, 8, 8, 1}, 0},
        {"an offset", &unorm, 0, 0xF, {1, 0, 0, 0, 0, 1}, 0},
        {"three channels", &unorm, 0, 0x7, {0, 0, 0, 0, 0, 1}, 0},
        {"integer value, float format", &unorm, 1, 0xF, {0, 0, 0, 0, 0, 1}, 0},
        {"float value, integer format", &uint, 0, 0xF, {0, 0, 0, 0, 0, 1}, 0},
        {"a view of another format", &unorm, 0, 0xF, {0, 0, 0, 0, 0, 1}, 38},
        {"no texture", nullptr, 0, 0xF, {0, 0, 0, 0, 0, 1}, 0},
    };
    for (const Row& r : rows) {
        int n = run([&](VkOpStream& s) {
            p_clear_tex* c = s.put<p_clear_tex>(OP_CLEAR_TEX);
            c->tex = r.t, c->is_uint = (uint8_t)r.is_uint, c->mask = r.mask, c->r = r.r;
            if (r.view_format) {
                c->has_view = 1;
                c->view.set_format = 1;
                c->view.format = (uint16_t)r.view_format;
            }
            c->c.u[0] = 7;
        });
        EXPECT_EQ(n, 0) << r.what;
    }
}

// ---- CLEAR_BUF ------------------------------------------------------------------------------

TEST_F(XferDev, BufferFillsNeedFourByteAlignmentAndStopAtBackedMemory)
{
    const uint64_t a = at(8 * MiB), end2 = heap + 21 * MiB;
    struct Row {
        const char* what;
        uint64_t addr, size;
        uint64_t filled;   // bytes from addr that must hold the value
    };
    // The refused rows expect 0 filled bytes. The two rows at a pool's end start 64 bytes before
    // it: the first goes on for 64 bytes in the next pool, the second has nothing behind it and
    // stops after 64.
    const Row rows[] = {
        {"aligned", a, 256, 256},
        {"6 bytes", a + 1024, 6, 0},
        {"misaligned address", a + 2050, 8, 0},
        {"across two pools", at(16 * MiB) - 64, 128, 128},
        {"past the last pool", end2 - 64, 128, 64},
    };
    for (const Row& r : rows) {
        // Marks 16 bytes more on either side of the range, so that the bytes just before and just
        // after the fill can be checked.
        memset(host(r.addr) - 16, 0xEE, r.size + 32);
        run([&](VkOpStream& s) { *s.put<p_clear_buf>(OP_CLEAR_BUF) = {r.addr, r.size, 0x01020304, 0}; });
        for (uint64_t i = 0; i < r.filled; i += 4) {
            uint32_t v;
            memcpy(&v, host(r.addr + i), 4);
            ASSERT_EQ(v, 0x01020304u) << r.what << " at " << i;
        }
        // Where filled is 0 the loop above does nothing, and this looks at the first byte of the
        // range itself: the refused fill must have left it alone.
        EXPECT_EQ(host(r.addr)[r.filled], 0xEE) << r.what << ": a byte after the fill";
        EXPECT_EQ(host(r.addr)[-1], 0xEE) << r.what;
    }
}

}  // namespace
