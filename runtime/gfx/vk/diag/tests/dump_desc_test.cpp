// The frame dump's draw and binding texts, its settings parsers and the
// buffer snapshot's report, on records and bytes made by hand; every expected
// text is written out here.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/diag/vk_dump_int.h"

namespace {

// Hand-made records go into the dump's text builders, which append to a VkDumpStr, and the
// collected text is compared with strings spelled out in the test. A VkDumpStr starts zeroed,
// gathers one or more lines and is released with vk_dump_str_free. Table-driven tests cover the
// parsers, and a fixture with a temporary directory and stream covers the buffer report. The last
// tests drive the dump's process-wide state in a set order: arm it, advance the shared frame
// counter, record draws, close passes, shut down. That state and the environment outlive a test,
// so the tests that change them also undo it.
std::string text(const VkDumpStr& b) { return b.s ? std::string(b.s, b.n) : std::string(); }

TEST(DumpDesc, DrawHeadRasterAndVertexInputs)
{
    VkDumpDrawHead h{};
    h.vs = 0x1122334455667788ull;
    h.fs = 0xabcull;
    h.prog = 7;
    h.prim = 4;
    h.depth_test = 1;
    h.depth_write = 0;
    h.depth_func = 3;
    h.wmask0 = 0xf;
    h.wmask1 = 0;
    h.blend0 = 0x481040410ull;
    h.fs_outputs = 1;
    const float vp[6] = {0, 0, 320, 180, 0, 1};
    memcpy(h.vp, vp, sizeof vp);
    h.range[0] = 0;
    h.range[1] = 1;
    h.sc[2] = 320;
    h.sc[3] = 180;
    h.has_sc = 1;
    h.samples = 1;
    h.cull = 2;
    h.mode = 1;
    // The factor and units are printed although the offset enable stays 0, so the expected text
    // has "offset 0 (1.5 -2)".
    h.factor = 1.5f;
    h.units = -2;
    h.stencil = 1;
    h.sf_func = 7;
    h.sf_ops[0] = 1;
    h.sf_ops[1] = 2;
    h.sf_ops[2] = 3;
    h.sb_func = 5;
    // Attribute 0: format 0x25 at offset 12 of stream 2; attribute 3: stream
    // 16 or above (bit 31 set) shows no stream values; attribute 1 has no format.
    h.vattr[0] = 0x25 | 12u << 8 | 2u << 27;
    // An offset without a format in the low byte: the expected text goes from vattr 0 straight to
    // vattr 3.
    h.vattr[1] = 12u << 8;
    // The word packs the format in bits 0 to 7, the offset from bit 8 and the stream from bit 27.
    // 17 << 27 sets bits 27 and 31, so the stream still reads back as 17.
    h.vattr[3] = 0x11 | 17u << 27;
    h.stride[2] = 24;
    h.divisor[2] = 1;
    h.vb_addr[2] = 0x10000;
    h.vb_size[2] = 0x600;
    // Slot 1 is what stream 17 would give if it were masked to 4 bits. The 99 is a marker: the
    // expected "stride 0" for attribute 3 fails if that slot is ever used.
    h.stride[17 & 15] = 99;
    VkDumpStr b{};
    vk_dump_draw_head(&b, h);
    EXPECT_EQ(text(b),
              "vs 1122334455667788 fs 0000000000000abc prog 7 prim 4; depth test 1 write 0 func 3; wmask t0 0xf t1 0; "
              "blend0 481040410 fs outputs 0x1; discard 0 vp 0,0 320x180 z 0.00-1.00 range 0.00-1.00 scissor 0,0 "
              "320x180 (set 1) samples 1\n"
              "    raster: cull 2 front 0 mode 1 offset 0 (1.5 -2), clamp 0; stencil 1: front func 7 ops 1 2 3, back "
              "func 5 ops 0 0 0\n"
              "    vattr 0: fmt 0x25 offset 12 stream 2 stride 24 divisor 1 buffer 0x10000+0x600\n"
              "    vattr 3: fmt 0x11 offset 0 stream 17 stride 0 divisor 0 buffer 0+0\n");
    vk_dump_str_free(&b);
}

TEST(DumpDesc, BankNames)
{
    // Two numberings share the byte. Without bit 7, 0 is vs and 4 is fs, and the other values
    // tried here, 2 and 5, give cs. With bit 7 set the low bits count differently: 1 is fs, 5 is
    // cs, and 3 has no name and gives "?".
    const struct {
        uint8_t stage;
        const char* name;
    } cases[] = {{0, "vs"}, {4, "fs"}, {5, "cs"}, {2, "cs"}, {0x80, "vs"}, {0x81, "fs"},
                 {0x85, "cs"}, {0x86, "task"}, {0x87, "mesh"}, {0x83, "?"}};
    // The stage is cast to int for the failure message because a uint8_t would be streamed as a
    // character.
    for (const auto& c : cases)
        EXPECT_STREQ(vk_dump_bank_name(c.stage), c.name) << (int)c.stage;
}

TEST(DumpDesc, StorageBufferListsTheBoundSlots)
{
    // Slots left at zero must not appear in the list, so of the sixteen just 0 and 5 are expected.
    uint64_t a[16] = {}, s[16] = {};
    a[0] = 0x8000001000ull;
    s[0] = 0x100;
    a[5] = 0x20;
    s[5] = 0x40;
    VkDumpStr b{};
    vk_dump_ssbo_line(&b, "cs", 0, 0x110, 1, a, s);
    // Same slots, but with the written flag at 0 the word "written" drops out; the bank and offset
    // are printed as c3+0x8.
    vk_dump_ssbo_line(&b, "fs", 3, 8, 0, a, s);
    EXPECT_EQ(text(b), "    cs ssbo at c0+0x110 written, bound: 0=0x8000001000+0x100 5=0x20+0x40\n"
                       "    fs ssbo at c3+0x8, bound: 0=0x8000001000+0x100 5=0x20+0x40\n");
    vk_dump_str_free(&b);
}

// A buffer of n rows of four floats: row j holds j, j + 0.5, -j, 2 j.
std::vector<float> rows(int n)
{
    std::vector<float> v;
    for (int j = 0; j < n; j++) {
        v.push_back((float)j);
        v.push_back(j + 0.5f);
        // The int is negated before the conversion, so row 0 holds +0 and prints as "0". Negating
        // the float would give -0 and print "-0".
        v.push_back((float)-j);
        v.push_back(2.0f * j);
    }
    return v;
}

TEST(DumpDesc, UniformRows)
{
    std::vector<float> kib = rows(64);   // 1 KiB
    // The values are built as bit patterns and copied in with memcpy, which sets the exact bits
    // without aliasing a float as an integer.
    uint32_t inf = 0x7f800000u, nan = 0x7fc00001u;
    memcpy(&kib[4 * 40 + 1], &inf, 4);   // row 40: not finite
    memcpy(&kib[4 * 50 + 3], &nan, 4);   // row 50: not finite
    std::string first8 = "\n      [0] 0 0.5 0 0 [1] 1 1.5 -1 2 [2] 2 2.5 -2 4 [3] 3 3.5 -3 6"
                         "\n      [4] 4 4.5 -4 8 [5] 5 5.5 -5 10 [6] 6 6.5 -6 12 [7] 7 7.5 -7 14";
    // The plain listing stops after 32 rows, four to a line, even when the buffer has 64. Rows 40
    // and 50 therefore reach the output through the later parts alone.
    std::string all32;
    for (int j = 0; j < 32; j++) {
        char t[96];
        snprintf(t, sizeof t, "%s[%d] %d %g %d %d", j % 4 == 0 ? "\n      " : " ", j, j, j + 0.5, -j, 2 * j);
        all32 += t;
    }
    // a and b are the first and last row of an extra range; 1, 0 is an empty range and adds no
    // "rows:" part. The bytes shown are bounded by both size and avail: with size 0 and avail 8 *
    // 16 + 8 = 136 there are eight whole rows, and the trailing 8 bytes are not printed. In the
    // last case avail is far larger than the vector, so size 0x400 is what keeps the read within
    // its 64 rows.
    const struct {
        const char* what;
        uint64_t addr, size;
        int mapped;
        uint64_t avail;
        const void* bytes;
        uint32_t a, b;
        std::string want;
    } cases[] = {
        {"address 0", 0, 0x100, 1, 0, nullptr, 1, 0, "    fs ubo c3 addr 0 size 0x100 (not mapped)\n"},
        {"not resolved", 0x1000, 0x100, 0, 0, kib.data(), 1, 0, "    fs ubo c3 addr 0x1000 size 0x100 (not mapped)\n"},
        {"GPU-only memory", 0x8000000000ull, 0x100, 1, 0x100, nullptr, 1, 0,
         "    fs ubo c3 addr 0x8000000000 size 0x100 (not readable)\n"},
        {"size 0 reads to the span's end", 0x1000, 0, 1, 8 * 16 + 8, kib.data(), 1, 0,
         "    fs ubo c3 addr 0x1000 size 0" + first8 + "\n"},
        {"a size past the span reads to its end", 0x1000, 0x1000, 1, 8 * 16, kib.data(), 1, 0,
         "    fs ubo c3 addr 0x1000 size 0x1000" + first8 + "\n"},
        {"rows 40 to 43 of 1 KiB add one group, then the non-finite rows", 0x1000, 0x400, 1, 0x10000, kib.data(), 40,
         43,
         "    fs ubo c3 addr 0x1000 size 0x400" + all32 +
             "\n      rows: [40] 40 inf -40 80 [41] 41 41.5 -41 82 [42] 42 42.5 -42 84 [43] 43 43.5 -43 86"
             "\n      not finite: [40] 40 inf -40 80 [50] 50 50.5 -50 nan\n"},
    };
    for (const auto& c : cases) {
        VkDumpUboLine u{"fs", 3, c.addr, c.size, c.mapped, c.avail, c.bytes, c.a, c.b};
        VkDumpStr b{};
        vk_dump_ubo_line(&b, u);
        EXPECT_EQ(text(b), c.want) << c.what;
        vk_dump_str_free(&b);
    }
}

TEST(DumpDesc, UniformTraceBlockKeepsNineDigits)
{
    // 0.1f has no exact binary form. Nine significant digits, enough to recover a float exactly,
    // print it as 0.100000001, where %g would give 0.1.
    float v[8] = {0.1f, 1, 2, 3, 4, 5, 6, 7};
    VkDumpUboLine u{"fs", 4, 0x2000, 0x20, 1, 0x20, v, 1, 0};
    VkDumpStr b{};
    // The last argument caps the rows. 0x20 bytes hold two rows, so 32 prints both and the next
    // call, with 1, stops after the first.
    vk_dump_ubo_trace_block(&b, u, 32);
    vk_dump_ubo_trace_block(&b, u, 1);
    EXPECT_EQ(text(b), "    fs ubo c4 addr 0x2000 size 0x20\n      [0] 0.100000001 1 2 3 [1] 4 5 6 7\n"
                       "    fs ubo c4 addr 0x2000 size 0x20\n      [0] 0.100000001 1 2 3\n");
    vk_dump_str_free(&b);
}

TEST(DumpDesc, DeclaredTypes)
{
    // The low byte picks the base type and higher bits add suffixes: 0x100 Array, 0x200 MS, 0x400
    // Shadow. So 0x703 is 3 (2D) with all three, giving "2DArrayMSShadow".
    const struct {
        uint32_t t;
        const char* want;
    } cases[] = {{1, "1D"}, {2, "buffer"}, {3, "2D"}, {4, "3D"}, {5, "cube"}, {9, "?"},
                 {0x103, "2DArray"}, {0x203, "2DMS"}, {0x505, "cubeArrayShadow"}, {0x703, "2DArrayMSShadow"}};
    for (const auto& c : cases) {
        // No length is passed to the call, so the array has to hold the longest name; the longest
        // here is 15 characters plus the terminator.
        char out[25];
        vk_dump_decl_type(c.t, out);
        EXPECT_STREQ(out, c.want) << c.t;
    }
}

TEST(DumpDesc, TextureAndImageLines)
{
    // One record is filled in stages and printed after each, so every line inherits the fields set
    // before it. Moving an assignment across a print call changes the expected text of the lines
    // that follow.
    VkDumpTexLine t{};
    t.bank = "fs";
    t.slot = 2;
    t.decl_type = 3;
    VkDumpStr b{};
    vk_dump_tex_line(&b, t);   // no handle
    t.state = 1;
    t.id = 17;
    vk_dump_tex_line(&b, t);   // unresolved
    t.state = 2;
    t.format = VK_FORMAT_R8G8B8A8_UNORM;
    t.w = 64;
    t.h = 32;
    t.d = 1;
    t.levels = 7;
    t.layers = 1;
    t.view_type = VK_IMAGE_VIEW_TYPE_2D;
    t.slot_nvn_fmt = 0x25;
    t.has_view = 1;
    t.view_levels_set = 1;
    // Base level 1 and a count of 2 print as "view-levels 1+2": the second number is a count, not
    // the last level.
    t.view_base_level = 1;
    t.view_nlevels = 2;
    // With samp_known still 0, the id is reported as empty and the default sampler is named
    // instead.
    t.samp_id = 5;   // unregistered sampler
    t.addr = 0x40000;
    // A made-up value that is printed as a pointer; there is no object behind it.
    t.image_h = (const void*)0x1234;
    t.uploads = 3;
    t.last_check = -1;
    // The swizzle bytes are printed as plain digits, so this order shows as "2345".
    const uint8_t id[4] = {2, 3, 4, 5};
    memcpy(t.img_swz, id, 4);
    memcpy(t.slot_swz, id, 4);
    vk_dump_tex_line(&b, t);
    t.samp_known = 1;
    t.magf = 1;
    // Minification value 5 covers both the filter and the mip filter, hence "L_mipL" and the
    // Vulkan pair "min L mip L" in the text.
    t.minf = 5;
    t.ws = 1;
    t.wt = 7;
    // 9 is a wrap value without a name, so the third wrap mode must print "?" and leave the other
    // two intact.
    t.wr = 9;
    t.aniso = 16;
    t.lod_min = 0;
    t.lod_max = 13;
    t.lod_bias = -0.5f;
    t.compare = 1;
    vk_dump_tex_line(&b, t);
    // samp_known and the filter fields are still set here; the separate flag takes precedence and
    // replaces the whole sampler part.
    t.separate = 1;
    vk_dump_tex_line(&b, t);
    // An image binding with the store flag: no sampler part, the view's swizzle.
    t.image = 1;
    t.store = 1;
    t.bank = "cs";
    // The declared type changes to 3D while the image's view type stays 2D. Both are printed, so a
    // mismatch between shader and image can be seen in the dump.
    t.decl_type = 4;
    t.view_swz_set = 1;
    const uint8_t s2[4] = {5, 4, 3, 2};
    memcpy(t.view_swz, s2, 4);
    vk_dump_tex_line(&b, t);
    // The tail ends each resolved texture line. The image line adds its view swizzle after it.
    const std::string tail = " | addr 0x40000 image 0x1234 mirrored 0 gpu_owned 0 bound 0 uploads 3 last-check -1 "
                             "written-since 0 | swz image 2345 slot 2345";
    const std::string head = "    fs tex slot 2 decl 2D: tex 17 rgba8(37) 64x32x1 levels 7 layers 1 image 2D "
                             "slot-nvn-fmt 0x25 view-levels 1+2";
    EXPECT_EQ(text(b), "    fs tex slot 2 decl 2D: no handle (dummy)\n"
                       "    fs tex slot 2 decl 2D: tex 17 unresolved (dummy)\n" +
                           head + " | samp 5 empty (default sampler)" + tail + "\n" + head +
                           " | samp 5: mag L min L_mipL (vk min L mip L) wrap repeat/clamp_edge/? aniso 16 lod "
                           "0..13 bias -0.5 compare" +
                           tail + "\n" + head + " | separate sampler (not replayed: default sampler)" + tail + "\n" +
                           "    cs img slot 2 decl 3D store: tex 17 rgba8(37) 64x32x1 levels 7 layers 1 image 2D "
                           "slot-nvn-fmt 0x25 view-levels 1+2" +
                           tail + " view 5432\n");
    vk_dump_str_free(&b);
}

TEST(DumpDesc, TexelBufferLine)
{
    VkDumpStr b{};
    // The third argument chooses "img" over "tex" and the fourth is the slot, so 0, 4 gives "tex
    // slot 4" and 1, 0 gives "img slot 0".
    vk_dump_texel_line(&b, "vs", 0, 4);
    vk_dump_texel_line(&b, "cs", 1, 0);
    EXPECT_EQ(text(b), "    vs tex slot 4: buffer texture (zero view bound)\n"
                       "    cs img slot 0: buffer texture (zero view bound)\n");
    vk_dump_str_free(&b);
}

TEST(DumpDesc, GrowsPastItsCapacity)
{
    VkDumpStr b{};
    std::string want;
    // The numbers with their commas come to 20 + 270 + 3600 + 5000 = 8890 bytes, added a few at a
    // time, so the buffer has to grow while keeping what it holds.
    for (int i = 0; i < 2000; i++) {
        vk_dump_sp(&b, "%d,", i);
        want += std::to_string(i) + ",";
    }
    EXPECT_EQ(text(b), want);
    // n does not count the terminator, and text() copies by n, so the closing zero needs a check
    // of its own.
    EXPECT_EQ(b.s[b.n], 0);
    vk_dump_str_free(&b);
}

TEST(DumpSettings, TextureList)
{
    // An entry is a single number or WxH. The first number goes to f and the second to s, where 0
    // marks a single number: "64x32" gives f 64, s 32. The list of 18 must stop at 16, the size of
    // the arrays passed in.
    const struct {
        const char* v;
        int n;
        uint32_t f[3], s[3];
    } cases[] = {
        {"", 0, {}, {}},
        {"12", 1, {12}, {0}},
        {"12,64x32,7", 3, {12, 64, 7}, {0, 32, 0}},
        {"5,x", 1, {5}, {0}},   // parsing stops at a broken entry
        {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18", 16, {1, 2, 3}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        uint32_t f[16] = {}, s[16] = {};
        ASSERT_EQ(vk_dump_parse_tex(c.v, f, s), c.n) << c.v;
        // The table keeps just the first three expected entries; for the long list the remainder
        // is checked by count alone.
        for (int i = 0; i < c.n && i < 3; i++) {
            EXPECT_EQ(f[i], c.f[i]) << c.v << " " << i;
            EXPECT_EQ(s[i], c.s[i]) << c.v << " " << i;
        }
    }
}

TEST(DumpSettings, BufferRange)
{
    // The fields are address, size, offset, stride, columns and rows, separated by colons, and
    // those not reached stay 0. A leading 0 means octal, so 0400 is 4 * 64 = 256. The stride is
    // cut to a multiple of 4: 0x13 is 19 and becomes 16. With 0 columns the stride is cleared too,
    // though the row count is kept.
    const struct {
        const char* v;
        DumpBufCfg want;
    } cases[] = {
        {"0x1000", {0x1000, 0, 0, 0, 0, 0}},   // address only: off
        {"0x1000:256", {0x1000, 256, 0, 0, 0, 0}},
        {"0x1000:0400:8:0x13:4:2", {0x1000, 256, 8, 16, 4, 2}},   // octal size, stride rounded down
        {"4096:64:0:16:0:2", {4096, 64, 0, 0, 0, 2}},             // no columns: no grid
        {"4096:64 :0:16", {4096, 64, 0, 0, 0, 0}},                // stops at a field without ":"
        {"junk", {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        DumpBufCfg g = dump_buf_parse(c.v);
        EXPECT_EQ(g.addr, c.want.addr) << c.v;
        EXPECT_EQ(g.size, c.want.size) << c.v;
        EXPECT_EQ(g.off, c.want.off) << c.v;
        EXPECT_EQ(g.stride, c.want.stride) << c.v;
        EXPECT_EQ(g.w, c.want.w) << c.v;
        EXPECT_EQ(g.h, c.want.h) << c.v;
    }
}

// Gives each test its own directory for snapshot files and its own stream for the report text.
class DumpBufReport : public ::testing::Test {
  protected:
    void SetUp() override
    {
        snprintf(dir, sizeof dir, "/tmp/qelt_bufrep_%d_XXXXXX", (int)getpid());
        // mkdtemp replaces the X's in place, so dir holds the real path from here on.
        ASSERT_NE(mkdtemp(dir), nullptr);
        f = tmpfile();
        ASSERT_NE(f, nullptr);
    }
    void TearDown() override
    {
        fclose(f);
        std::string cmd = std::string("rm -rf ") + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string out()
    {
        // ftell gives the text's length because the reports leave the position at the end of the
        // stream. The rewind is then needed to read from byte 0.
        fflush(f);
        long n = ftell(f);
        std::string s((size_t)n, 0);
        rewind(f);
        EXPECT_EQ(fread(&s[0], 1, (size_t)n, f), (size_t)n);
        return s;
    }
    std::string file(int n)
    {
        char p[600];
        snprintf(p, sizeof p, "%s/buf_%04d.bin", dir, n);
        FILE* g = fopen(p, "rb");
        // A file that cannot be opened reads as an empty string, which is how a test checks that a
        // pass left no snapshot.
        if (!g)
            return "";
        std::string s;
        char c[256];
        size_t k;
        while ((k = fread(c, 1, sizeof c, g)) > 0)
            s.append(c, k);
        fclose(g);
        return s;
    }
    char dir[96];
    FILE* f = nullptr;
};

TEST_F(DumpBufReport, ChangedRangeAndUnchangedSnapshots)
{
    DumpBufCfg g{0x1000, 16, 0, 0, 0, 0};
    uint8_t a[16], b[16];
    for (int i = 0; i < 16; i++)
        a[i] = b[i] = (uint8_t)i;
    EXPECT_EQ(dump_buf_report(f, dir, 3, a, nullptr, g), 1);   // no previous: all changed
    EXPECT_EQ(dump_buf_report(f, dir, 4, b, a, g), 0);         // identical: no file, no line
    // Two separate bytes differ, but the report gives one range from the first change to just past
    // the last: 5 and 9 become 0x5..0xa, with the unchanged bytes 6 to 8 inside it.
    b[5] = 99;
    b[9] = 98;
    EXPECT_EQ(dump_buf_report(f, dir, 7, b, a, g), 1);
    EXPECT_EQ(out(), "after pass 0003: bytes 0..0x10 changed\n"
                     "after pass 0007: bytes 0x5..0xa changed\n");
    EXPECT_EQ(file(3), std::string((const char*)a, 16));
    EXPECT_EQ(file(4), "");
    // The file holds the full 16-byte snapshot, not just the changed range.
    EXPECT_EQ(file(7), std::string((const char*)b, 16));
}

TEST_F(DumpBufReport, LetterMap)
{
    // Records of 8 bytes: word 0 takes two values, word 1 counts up; 3 columns
    // x 2 rows from byte 4; the last record runs past the snapshot.
    uint32_t w[12] = {0, 7, 100, 7, 101, 9, 102, 7, 103, 9, 104, 7};
    // Record i starts at byte 4 + 8 i, and the stride of 8 gives two maps, one per dword. Word 0
    // reads 7 7 9 and 7 9 7; letters go out in order of first appearance, so the rows are "aab"
    // and "aba". Word 1 of the last record would start at 4 + 40 + 4 = 48, the snapshot's end, and
    // prints as a blank.
    DumpBufCfg g{0, 48, 4, 8, 3, 2};
    EXPECT_EQ(dump_buf_report(f, dir, 1, (const uint8_t*)w, nullptr, g), 1);
    EXPECT_EQ(out(), "after pass 0001: bytes 0..0x30 changed\n"
                     "  dword 0:\n"
                     "     0 aab\n"
                     "     1 aba\n"
                     "    a=00000007 b=00000009\n"
                     "  dword 1:\n"
                     "     0 abc\n"
                     "     1 de \n"
                     "    a=00000064 b=00000065 c=00000066 d=00000067 e=00000068\n");
}

// Offsets and strides from the setting that wrap 64 bits land past the
// snapshot: blanks, never a read outside it (the test runs under ASan).
TEST_F(DumpBufReport, OffsetsThatWrapPrintBlanks)
{
    uint32_t w[4] = {1, 2, 3, 4};
    // With offset 2^64 - 4 and stride 4, a plain sum for column 1 wraps to byte 0 and would show
    // w[0] where a blank is due. Offset 4 with stride 2^64 - 4 comes back to byte 0 in the same
    // way. The range check therefore has to catch the wrap itself, not just compare the final sum
    // with the size.
    const struct {
        uint64_t off, stride;
    } rows[] = {{~0ull - 3, 4}, {~0ull - 1, 8}, {0, 1ull << 62}, {4, ~0ull & ~3ull}};
    for (const auto& r : rows) {
        DumpBufCfg g{0, 16, r.off, r.stride, 2, 1};
        EXPECT_EQ(dump_buf_report(f, dir, 1, (const uint8_t*)w, nullptr, g), 1);
    }
    const std::string s = out();
    // The first and second rows fall outside for every column; the last two
    // keep column 0 inside (r = c = 0) and print at most four dwords.
    EXPECT_NE(s.find("  dword 0:\n     0   \n"), std::string::npos) << s;
    EXPECT_NE(s.find("     0 a \n    a=00000001"), std::string::npos) << s;
    // A stride of 2^62 would mean 2^60 dword maps; the 16-byte snapshot limits them to dwords 0 to
    // 3.
    EXPECT_EQ(s.find("  dword 4:"), std::string::npos) << s;
}

TEST_F(DumpBufReport, WideGridsAndTooManyValues)
{
    // One row of 300 columns of distinct words: 256 letters, the 53rd value on "?".
    std::vector<uint32_t> w(300);
    for (int i = 0; i < 300; i++)
        w[i] = 1000 + i;
    DumpBufCfg g{0, 1200, 0, 4, 300, 1};
    EXPECT_EQ(dump_buf_report(f, dir, 2, (const uint8_t*)w.data(), nullptr, g), 1);
    const std::string s = out();
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // The row ends after 256 characters, 52 letters and 204 question marks, so the last 44 columns
    // are not printed.
    const std::string row = "     0 " + letters + std::string(256 - 52, '?') + "\n";
    EXPECT_NE(s.find(row), std::string::npos) << s.substr(0, 400);
    // Z is the 52nd value, 1000 + 51 = 1051 = 0x41b. Later values share "?" and get no legend
    // entry of their own.
    EXPECT_NE(s.find("Z=0000041b (more: ?)\n"), std::string::npos);
    EXPECT_NE(s.find("h=000003ef    i=000003f0 j=000003f1"), std::string::npos);   // a group of eight, on one line
}

}  // namespace

namespace {

void build_desc(VkDumpStr* b, void* arg) { vk_dump_sp(b, "desc %d\n", *(int*)arg); }

std::string slurp(const std::string& p)
{
    FILE* f = fopen(p.c_str(), "rb");
    if (!f)
        return "";
    std::string s;
    char c[4096];
    size_t k;
    while ((k = fread(c, 1, sizeof c, f)) > 0)
        s.append(c, k);
    fclose(f);
    return s;
}

// A dump armed by the control command's path with the frame counter moved on
// so that the frame being recorded is the dump frame; no device is needed for
// lines without images. The shutdown drops the unfinished files, so the test
// reads "passes.txt" while it is still beside its name.
TEST(DumpPassEntries, FortyEightPipelinesThenAnOverflowLine)
{
    char dir[96];
    snprintf(dir, sizeof dir, "/tmp/qelt_dents_%d_XXXXXX", (int)getpid());
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(vk_dump_rearm(dir, 0, 0, 0), 1);
    gfx_counters.frames.fetch_add(1);
    ASSERT_EQ(vk_dump_frame_on(), 1);
    // An array rather than one variable, so each entry's callback argument keeps its own address
    // and value until the pass is written.
    int ids[60];
    for (int i = 0; i < 60; i++) {
        ids[i] = i;
        // Pipelines 0..59 with one resource set, the first drawn three times;
        // then the first with other resources, which finds the table full.
        const VkDumpDrawAt d{(VkPipeline)(uintptr_t)(0x100 + i), 7, 1, i < 54 ? 0xaaull : 0xbbull, 0};
        vk_dump_draw_entry(d, build_desc, &ids[i]);
        if (i == 0) {
            vk_dump_draw_entry(d, build_desc, &ids[i]);
            vk_dump_draw_entry(d, build_desc, &ids[i]);
        }
    }
    int other = 99;
    // The pipeline matches entry 0 but the second field is 8 instead of 7, so it must not be added
    // to that entry's count.
    vk_dump_draw_entry(VkDumpDrawAt{(VkPipeline)(uintptr_t)0x100, 8, 1, 0xcc, 0}, build_desc, &other);
    VkDumpPass p{};
    // The header prints the count given here; the draw calls above number 63 and are counted
    // separately, per entry.
    p.draws = 64;
    p.w = 32;
    p.h = 16;
    p.layers = 1;
    vk_dump_pass(p);
    // The frame being recorded is numbered one above the counter.
    std::string want = "pass 0000: render pass, draws 64, area 32x16 layers 1, fence 0, frame " +
                       std::to_string(gfx_counters.frames.load() + 1) + "\n  pipe 0 (draws 3): desc 0\n";
    for (int i = 1; i < 47; i++)
        want += "  pipe " + std::to_string(i) + " (draws 1): desc " + std::to_string(i) + "\n";
    want += "  pipe 47 (draws 1): desc 47\n";
    // Pipelines 48 to 59 and the extra draw make 13. Grouped by fs value, 48 to 53 carry aa, 54 to
    // 59 carry bb and the last one cc: 6 + 6 + 1.
    want += "  ... 13 more draws with other pipeline/texture sets; their fs: 00000000000000aa*6 "
            "00000000000000bb*6 00000000000000cc*1\n";
    // The unfinished file has a varying part in its name, so the shell's wildcard finds it. This
    // has to run before the shutdown, which removes it.
    std::string cmd = std::string("cat ") + dir + "/passes.txt.*.part > " + dir + "/got.txt";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(slurp(std::string(dir) + "/got.txt"), want);
    vk_dump_shutdown();
    cmd = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace

namespace {

// A dump armed (settings read again first) with the frame counter moved on to
// its frame, after n passes without targets.
void arm_after_passes(const char* dir, int n)
{
    // The environment is read here, so a test must call setenv before arming.
    vk_dump_init();
    ASSERT_EQ(vk_dump_rearm(dir, 0, 0, 0), 1);
    gfx_counters.frames.fetch_add(1);
    VkDumpPass p{};
    for (int i = 0; i < n; i++)
        vk_dump_pass(p);
}

int draw_once(uint32_t* index)
{
    uint64_t vs, fs;
    // The draw has to be entered before its snapshot can be claimed. When the entry call returns
    // 0, *index is left untouched.
    if (!vk_dump_draw_entry(VkDumpDrawAt{(VkPipeline)(uintptr_t)1, 1, 2, 3, 4}, nullptr, nullptr))
        return 0;
    return vk_dump_draw_snap_take(index, &vs, &fs);
}

// Which draws get snapshots: a pass range counts when hi - lo is at most 64;
// the first QELT_DUMP_DRAWS_SKIP draws of the run are left out and at most
// 256 snapshots are taken.
TEST(DumpDrawSnapshots, RangeSkipAndCap)
{
    char dir[96];
    snprintf(dir, sizeof dir, "/tmp/qelt_dsnap_%d_XXXXXX", (int)getpid());
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("QELT_DUMP_DRAWS_SKIP", "10", 1);
    setenv("QELT_DUMP_DRAWS", "5-70", 1);   // 65 passes wide: ignored
    // Five finished passes put the next draw in pass 5, the first one the setting names.
    arm_after_passes(dir, 5);
    uint32_t index = 0;
    EXPECT_EQ(draw_once(&index), 0);
    vk_dump_shutdown();

    setenv("QELT_DUMP_DRAWS", "5-69", 1);
    arm_after_passes(dir, 4);
    EXPECT_EQ(draw_once(&index), 0) << "pass 4 is before the range";
    VkDumpPass p{};
    // Closing pass 4 moves the following draws into pass 5, inside the range.
    vk_dump_pass(p);
    std::vector<uint32_t> taken;
    for (int i = 0; i < 300; i++)
        if (draw_once(&index))
            taken.push_back(index);
    ASSERT_EQ(taken.size(), 256u);
    // Indices count from 0, so skipping ten makes 10 the first one taken, and 256 snapshots end at
    // 10 + 255 = 265. The last 34 of the 300 draws get none.
    EXPECT_EQ(taken.front(), 10u);
    EXPECT_EQ(taken.back(), 265u);
    vk_dump_shutdown();
    // The variables belong to the process and would otherwise reach later tests that arm a dump.
    unsetenv("QELT_DUMP_DRAWS");
    unsetenv("QELT_DUMP_DRAWS_SKIP");
    std::string cmd = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(cmd.c_str()), 0);
}

// The 3D-image write trace reports an image once, and no image once 256 are listed.
TEST(DumpTrace3d, EachImageOnceAndAtMost256)
{
    EXPECT_EQ(vk_dump_trace3d_first((VkImage)(uintptr_t)0x1000), 1);
    EXPECT_EQ(vk_dump_trace3d_first((VkImage)(uintptr_t)0x1000), 0);
    // Starts at 1 for the image accepted above, so 255 of the 300 new handles fill the list. The
    // total holds only if the list, which lasts as long as the process, was empty when the test
    // began.
    int n = 1;
    for (uintptr_t h = 0x2000; h < 0x2000 + 300; h++)
        n += vk_dump_trace3d_first((VkImage)h);
    EXPECT_EQ(n, 256);
    EXPECT_EQ(vk_dump_trace3d_first((VkImage)(uintptr_t)0x2000), 0);
}

}  // namespace
