// The --texpre command over store folders made here: recorded sources of
// hand-made ASTC blocks (void extents, one colour each, whose decode is
// known) become BC7 files in region order; damaged sources fail alone and
// stay; one-frame BC7 files over 4 MiB are split; progress and summary
// lines. Each run is a child process, as the command is (its settings are
// read once per process).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <xxhash.h>
#include <zstd.h>

#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/tex/bc7_tests/bc7_test_decoder.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_knobs.h"

namespace {

struct Rgba {
    uint8_t c[4];
};

// An LDR void-extent ASTC block: every texel is the colour (the 16-bit
// channels' high bytes), no extent given.
void void_extent(uint8_t* b, Rgba k)
{
    const uint8_t low[8] = {0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    memcpy(b, low, 8);
    for (int c = 0; c < 4; c++) {
        b[8 + c * 2] = k.c[c];
        b[9 + c * 2] = k.c[c];
    }
}

// A recorded source: description, regions, storage.
struct Source {
    nvn_texdesc d{};
    std::vector<VkTexpreRegion> rg;
    std::vector<uint8_t> storage;
    const char* magic = "QELWTXP1";
    int64_t size_delta = 0;   // added to the size field only

    std::vector<uint8_t> content() const
    {
        std::vector<uint8_t> v(64 + 20 * rg.size());
        memcpy(v.data(), magic, 8);
        uint64_t size = storage.size() + size_delta;
        memcpy(&v[8], &size, 8);
        memcpy(&v[16], &d, 40);
        uint32_t n = (uint32_t)rg.size();
        memcpy(&v[56], &n, 4);
        memcpy(&v[64], rg.data(), 20 * rg.size());
        v.insert(v.end(), storage.begin(), storage.end());
        return v;
    }
    // The name the store gives the source: XXH3-64 of the storage.
    uint64_t hash() const { return XXH3_64bits(storage.data(), storage.size()); }
};

// The colour of ASTC block (bx, by) of level l, layer a of a test texture.
Rgba colour_of(uint32_t l, uint32_t a, uint32_t bx, uint32_t by)
{
    return Rgba{{(uint8_t)(l * 90 + a * 40 + bx * 9), (uint8_t)(by * 37 + 5), (uint8_t)(250 - bx * 7 - a * 3),
                 (uint8_t)(255 - l * 20 - by)}};
}

// A texture of one colour per ASTC block, every level and layer a region,
// its storage in the block-linear layout of the description.
Source texture(int format, int target, uint32_t w, uint32_t h, uint32_t depth, uint32_t levels)
{
    Source s;
    s.d.target = target;
    s.d.format = format;
    s.d.samples = 0;
    s.d.width = w, s.d.height = h, s.d.depth = depth, s.d.levels = levels;
    s.d.swizzle_r = 2, s.d.swizzle_g = 3, s.d.swizzle_b = 4, s.d.swizzle_a = 5;
    nvn_texlayout lay;
    nvn_tex_layout(&s.d, &lay);
    s.storage.assign(lay.size, 0);
    int bw, bh;
    nvn_fmt_bpb(format, &bw, &bh);
    for (uint32_t l = 0; l < levels; l++)
        for (uint32_t a = 0; a < lay.layers; a++) {
            uint32_t lw = std::max(w >> l, 1u), lh = std::max(h >> l, 1u);
            uint32_t bx = (lw + bw - 1) / bw, by = (lh + bh - 1) / bh;
            std::vector<uint8_t> lin((size_t)bx * by * 16);
            for (uint32_t y = 0; y < by; y++)
                for (uint32_t x = 0; x < bx; x++)
                    void_extent(&lin[(y * bx + x) * 16], colour_of(l, a, x, y));
            EXPECT_EQ(nvn_swizzle(&s.d, l, a, lin.data(), bx * 16, s.storage.data()), 0);
            s.rg.push_back(VkTexpreRegion{lw, lh, 1, l, a});
        }
    return s;
}

struct Store : ::testing::Test {
    std::string dir;

    void SetUp() override
    {
        char t[] = "/tmp/qelt-texpre-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        ASSERT_EQ(system(("mkdir -p " + dir + "/src").c_str()), 0);
    }
    void TearDown() override { system(("rm -rf " + dir).c_str()); }

    std::string put_source(uint64_t h, const Source& s, size_t cut = 0)
    {
        auto c = s.content();
        std::vector<uint8_t> z(ZSTD_compressBound(c.size()));
        size_t zn = ZSTD_compress(z.data(), z.size(), c.data(), c.size(), 3);
        EXPECT_FALSE(ZSTD_isError(zn));
        char name[64];
        snprintf(name, sizeof name, "%016llx.astc.zst", (unsigned long long)h);
        write_file(dir + "/src/" + name, z.data(), cut ? zn - cut : zn);
        return name;
    }
    static void write_file(const std::string& p, const void* data, size_t n)
    {
        FILE* f = fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(data, 1, n, f), n);
        fclose(f);
    }
    static std::vector<uint8_t> read_file(const std::string& p)
    {
        std::vector<uint8_t> v;
        FILE* f = fopen(p.c_str(), "rb");
        if (!f)
            return v;
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            v.insert(v.end(), buf, buf + n);
        fclose(f);
        return v;
    }
    bool exists(const std::string& p) { return access((dir + "/" + p).c_str(), F_OK) == 0; }

    // Runs the command in a child with the store on (store 0: unset) and
    // returns its standard output; *rc its exit code.
    std::string run(int* rc, int jobs = 2, bool store = true)
    {
        int fd[2];
        EXPECT_EQ(pipe(fd), 0);
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fd[1], 1);
            close(fd[0]);
            if (store)
                setenv("QELT_TEXPRE", dir.c_str(), 1);
            else
                unsetenv("QELT_TEXPRE");
            setenv("QELT_TEXPRE_WRITEBACK", "0", 1);
            setenv("QELT_TEXPRE_JOBS", std::to_string(jobs).c_str(), 1);
            vk_tex_knobs_read();
            int r = vk_texpre_encode();
            fflush(stdout);
            _exit(r);
        }
        close(fd[1]);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd[0], buf, sizeof buf)) > 0)
            out.append(buf, (size_t)n);
        close(fd[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return out;
    }
};

// Every frame of a zstd file: its content size, walking the frames with
// the library's own frame functions.
std::vector<unsigned long long> frame_sizes(const std::vector<uint8_t>& f)
{
    std::vector<unsigned long long> v;
    size_t at = 0;
    while (at < f.size()) {
        size_t n = ZSTD_findFrameCompressedSize(f.data() + at, f.size() - at);
        if (ZSTD_isError(n))
            return {};
        v.push_back(ZSTD_getFrameContentSize(f.data() + at, n));
        at += n;
    }
    return v;
}

std::vector<uint8_t> unzstd(const std::vector<uint8_t>& f)
{
    unsigned long long n = 0;
    for (unsigned long long k : frame_sizes(f))
        n += k;
    std::vector<uint8_t> out(n);
    size_t got = ZSTD_decompress(out.data(), out.size(), f.data(), f.size());
    EXPECT_FALSE(ZSTD_isError(got));
    out.resize(ZSTD_isError(got) ? 0 : got);
    return out;
}

TEST_F(Store, SourcesBecomeBc7FilesInRegionOrder)
{
    // An ASTC 4x4 array of two layers and two levels with odd sizes, and an
    // sRGB 8x8 texture whose BC7 blocks are quarters of ASTC blocks.
    struct Tex {
        uint64_t h;
        Source s;
    } texs[] = {{0, texture(121, 4, 10, 6, 2, 2)}, {0, texture(128 + 14, 1, 20, 12, 1, 1)}};
    for (auto& t : texs)
        put_source(t.h = t.s.hash(), t.s);
    int rc = -1;
    std::string out = run(&rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("texpre: 2 files in " + dir + "/src (to encode) and " + dir +
                       " (to check for frames) with 2 threads\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("texpre: 2 encoded, 0 failed, 0.0 M texels in "), std::string::npos) << out;
    for (auto& t : texs) {
        char name[64];
        snprintf(name, sizeof name, "%016llx", (unsigned long long)t.h);
        EXPECT_FALSE(exists(std::string("src/") + name + ".astc.zst")) << "the source is deleted";
        auto file = read_file(dir + "/" + name + ".bc7.zst");
        ASSERT_FALSE(file.empty()) << name;
        auto fs = frame_sizes(file);
        ASSERT_EQ(fs.size(), 1u);
        auto bc = unzstd(file);
        uint64_t want = 0;
        for (auto& r : t.s.rg)
            want += vk_texpre_region_bytes(&r);
        ASSERT_EQ(bc.size(), want);
        EXPECT_EQ(fs[0], want);
        int bw, bh;
        nvn_fmt_bpb(t.s.d.format, &bw, &bh);
        size_t at = 0;
        for (auto& r : t.s.rg)
            for (uint32_t y = 0; y < (r.h + 3) / 4; y++)
                for (uint32_t x = 0; x < (r.w + 3) / 4; x++, at += 16) {
                    uint8_t px[64];
                    ASSERT_TRUE(bc7_test::decode_single(&bc[at], px)) << "a solid block is one subset";
                    Rgba k = colour_of(r.level, r.layer, x * 4 / bw, y * 4 / bh);
                    for (int i = 0; i < 16; i++)
                        ASSERT_EQ(memcmp(px + i * 4, k.c, 4), 0)
                            << name << " level " << r.level << " layer " << r.layer << " block " << x << "," << y;
                }
    }
}

TEST_F(Store, DamagedSourcesFailAloneAndStay)
{
    struct Case {
        const char* what;
        void (*spoil)(Source&);
        size_t cut;   // bytes cut off the compressed file
        bool named_before = false;   // named by the storage as it was before the spoiling
    } cases[] = {
        {"storage shorter than its layout, size field matching",
         [](Source& s) {
             s.storage.resize(s.storage.size() - 16);
         },
         0},
        {"region wider than its level", [](Source& s) { s.rg[1].w += 8; }, 0},
        {"region taller than its level", [](Source& s) { s.rg[0].h += 4; }, 0},
        {"region of a level the texture lacks", [](Source& s) { s.rg[1].level = 6; }, 0},
        {"region of a layer the texture lacks", [](Source& s) { s.rg[1].layer = 3; }, 0},
        {"region of more slices than its level", [](Source& s) { s.rg[0].slices = 2; }, 0},
        {"size field longer than the storage", [](Source& s) { s.size_delta = 16; }, 0},
        {"bad magic", [](Source& s) { s.magic = "QELWTXP2"; }, 0},
        {"not an ASTC format", [](Source& s) { s.d.format = 37; }, 0},
        {"truncated frame", [](Source&) {}, 20},
        // 179513 x 190529 x 101126273 blocks of 16 bytes is 2^64 - 112 bytes
        // modulo 2^64: with the 128 bytes of the texture's own regions the
        // output would total 16 bytes, less than its first region.
        {"region whose byte count wraps the output size",
         [](Source& s) {
             s.rg.push_back(VkTexpreRegion{4 * 179513, 4 * 190529, 101126273, 0, 0});
         },
         0},
        // What a bit flip in the stored frame leaves when the frame still
        // decompresses (zstd at level 3 keeps no checksum): storage that is
        // not what the name's hash was taken of.
        {"storage other than its hash names",
         [](Source& s) {
             s.storage[9] ^= 0x40;
         },
         0, true},
    };
    std::vector<std::string> bad;
    uint8_t tint = 0;
    for (const Case& c : cases) {
        // Each source's own storage (the low byte of block 0's red), so that
        // each has its own name.
        Source s = texture(121, 1, 12, 8, 1, 2);
        s.storage[8] = ++tint;
        uint64_t h = s.hash();
        c.spoil(s);
        bad.push_back(put_source(c.named_before ? h : s.hash(), s, c.cut));
    }
    Source ok = texture(121, 1, 12, 8, 1, 2);
    std::string good = put_source(ok.hash(), ok);
    int rc = -1;
    std::string out = run(&rc, 3);
    EXPECT_EQ(rc, 1) << out;
    char line[200];
    snprintf(line, sizeof line, "texpre: 1 encoded, %d failed, ", (int)bad.size());
    EXPECT_NE(out.find(line), std::string::npos) << out;
    for (size_t i = 0; i < bad.size(); i++) {
        EXPECT_NE(out.find("texpre: " + bad[i] + " could not be encoded\n"), std::string::npos) << cases[i].what;
        EXPECT_TRUE(exists("src/" + bad[i])) << cases[i].what << ": the source stays";
        EXPECT_FALSE(exists(bad[i].substr(0, 16) + ".bc7.zst")) << cases[i].what;
    }
    EXPECT_FALSE(exists("src/" + good));
    EXPECT_TRUE(exists(good.substr(0, 16) + ".bc7.zst"));
}

TEST_F(Store, OneFrameBc7FilesOver4MiBAreSplit)
{
    // 10 MiB of BC7-like blocks in one frame; 1 MiB in one frame; 5 MiB in
    // two frames whose first holds more than 4 MiB; bytes that are no zstd;
    // the 10 MiB frame cut short (as a crash or a full disk leaves it).
    std::vector<uint8_t> data(10u << 20);
    uint32_t x = 1;
    for (size_t i = 0; i < data.size(); i += 16) {
        x = x * 1103515245u + 12345u;
        for (int k = 0; k < 16; k++)
            data[i + k] = (uint8_t)((x >> (k % 4 * 8)) ^ (i >> 12));
    }
    auto one_frame = [](const uint8_t* p, size_t n) {
        std::vector<uint8_t> z(ZSTD_compressBound(n));
        z.resize(ZSTD_compress(z.data(), z.size(), p, n, 1));
        return z;
    };
    auto big = one_frame(data.data(), data.size());
    auto small = one_frame(data.data(), 1u << 20);
    auto two = one_frame(data.data(), (9u << 19));
    auto tail = one_frame(data.data(), 1u << 19);
    two.insert(two.end(), tail.begin(), tail.end());
    write_file(dir + "/aaaaaaaaaaaaaaaa.bc7.zst", big.data(), big.size());
    write_file(dir + "/bbbbbbbbbbbbbbbb.bc7.zst", small.data(), small.size());
    write_file(dir + "/cccccccccccccccc.bc7.zst", two.data(), two.size());
    write_file(dir + "/dddddddddddddddd.bc7.zst", "not zstd at all", 15);
    write_file(dir + "/eeeeeeeeeeeeeeee.bc7.zst", big.data(), big.size() / 2);
    int rc = -1;
    std::string out = run(&rc);
    EXPECT_EQ(rc, 1) << out;
    for (const char* name : {"dddddddddddddddd", "eeeeeeeeeeeeeeee"})
        EXPECT_NE(out.find(std::string("texpre: ") + name + ".bc7.zst could not be split into frames\n"),
                  std::string::npos)
            << out;
    EXPECT_NE(out.find("texpre: 3 encoded, 2 failed, "), std::string::npos) << out;

    auto got = read_file(dir + "/aaaaaaaaaaaaaaaa.bc7.zst");
    EXPECT_EQ(frame_sizes(got), (std::vector<unsigned long long>{4u << 20, 4u << 20, 2u << 20}));
    EXPECT_TRUE(unzstd(got) == data) << "the content is unchanged";
    // The zstd tool reads the file as three frames too.
    std::string cmd = "zstd -lv " + dir + "/aaaaaaaaaaaaaaaa.bc7.zst 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string lv;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        lv += buf;
    pclose(p);
    EXPECT_NE(lv.find("# Zstandard Frames: 3"), std::string::npos) << lv;
    EXPECT_TRUE(read_file(dir + "/bbbbbbbbbbbbbbbb.bc7.zst") == small) << "a small frame is left alone";
    EXPECT_TRUE(read_file(dir + "/cccccccccccccccc.bc7.zst") == two) << "a file of several frames is left alone";
}

TEST_F(Store, ProgressAfterEveryHundredthFile)
{
    for (uint64_t i = 0; i < 250; i++) {
        Source s = texture(121, 1, 4, 4, 1, 1);
        s.storage[8] = (uint8_t)i;
        put_source(s.hash(), s);
    }
    int rc = -1;
    std::string out = run(&rc, 3);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("texpre: 250 files in " + dir + "/src (to encode) and " + dir +
                       " (to check for frames) with 3 threads\n"),
              std::string::npos);
    size_t lines = 0, at = 0;
    while ((at = out.find(" of 250\n", at)) != std::string::npos)
        lines++, at++;
    EXPECT_EQ(lines, 2u) << out;
    EXPECT_NE(out.find("texpre: 100 of 250\n"), std::string::npos) << out;
    EXPECT_NE(out.find("texpre: 200 of 250\n"), std::string::npos) << out;
    EXPECT_NE(out.find("texpre: 250 encoded, 0 failed, "), std::string::npos) << out;
}

TEST_F(Store, OffWithoutTheStoreSetting)
{
    put_source(1, texture(121, 1, 4, 4, 1, 1));
    int rc = -1;
    std::string out = run(&rc, 1, false);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "texpre: off (set QELT_TEXPRE=1 or QELT_TEXPRE=<dir>)\n");
    EXPECT_TRUE(exists("src/0000000000000001.astc.zst"));
}

}  // namespace
