// Frame shots at the present: the QELT_SHOTS series (frames and game time,
// sizes and the box filter), requested shots, and the end of a timed run with
// its final shot. The presented textures come from a fake back end whose
// texel reads write a known pattern; every PNG is read back by a decoder of
// this file (zlib inflate, all five row filters) and compared with the pattern
// scaled by hand.
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/host/gfx.h"
#include "platform/platform.h"
#include "run.h"

namespace {

// ---- A PNG reader of its own ----------------------------------------------------------

struct Image {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> px;  // RGBA, rows packed
    const uint8_t* at(uint32_t x, uint32_t y) const { return &px[4 * ((size_t)y * w + x)]; }
};

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

int paeth(int a, int b, int c)
{
    int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Decodes an 8-bit RGBA PNG; false (with a reason) when the file is not one.
bool read_png(const std::string& path, Image* img, std::string* why)
{
    std::string b = read_text(path);
    static const char sig[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
    if (b.size() < 8 || memcmp(b.data(), sig, 8) != 0)
        return *why = "no PNG signature", false;
    const uint8_t* d = (const uint8_t*)b.data();
    std::string idat;
    bool ihdr = false, iend = false;
    for (size_t at = 8; at + 12 <= b.size() && !iend;) {
        uint32_t len = be32(d + at);
        if (at + 12 + (uint64_t)len > b.size())
            return *why = "chunk past the end", false;
        std::string type(b, at + 4, 4);
        if (crc32(0, d + at + 4, len + 4) != be32(d + at + 8 + len))
            return *why = "bad CRC of " + type, false;
        const uint8_t* c = d + at + 8;
        if (type == "IHDR") {
            img->w = be32(c);
            img->h = be32(c + 4);
            if (len != 13 || c[8] != 8 || c[9] != 6 || c[10] || c[11] || c[12])
                return *why = "not 8-bit RGBA without interlace", false;
            ihdr = true;
        } else if (type == "IDAT") {
            idat.append((const char*)c, len);
        } else if (type == "IEND") {
            iend = true;
        }
        at += 12 + len;
    }
    if (!ihdr || !iend)
        return *why = "IHDR or IEND missing", false;
    size_t row = 4 * (size_t)img->w;
    std::vector<uint8_t> raw((row + 1) * img->h);
    uLongf n = raw.size();
    if (uncompress(raw.data(), &n, (const Bytef*)idat.data(), idat.size()) != Z_OK || n != raw.size())
        return *why = "IDAT does not inflate to the image size", false;
    img->px.assign(row * img->h, 0);
    for (uint32_t y = 0; y < img->h; y++) {
        int f = raw[y * (row + 1)];
        const uint8_t* s = &raw[y * (row + 1) + 1];
        uint8_t* o = &img->px[y * row];
        const uint8_t* up = y ? o - row : nullptr;
        for (size_t i = 0; i < row; i++) {
            int a = i >= 4 ? o[i - 4] : 0, u = up ? up[i] : 0, c = i >= 4 && up ? up[i - 4] : 0;
            int p = f == 0 ? 0 : f == 1 ? a : f == 2 ? u : f == 3 ? (a + u) / 2 : f == 4 ? paeth(a, u, c) : -1;
            if (p < 0)
                return *why = "unknown row filter", false;
            o[i] = (uint8_t)(s[i] + p);
        }
    }
    return true;
}

// ---- The fake back end ----------------------------------------------------------------

// The known texels: a texel value for (x, y) of the texture.
using Pattern = std::function<uint32_t(uint32_t x, uint32_t y)>;

uint32_t rgba(int r, int g, int b, int a) { return (uint32_t)r | (uint32_t)g << 8 | (uint32_t)b << 16 | (uint32_t)a << 24; }

// A pattern with no symmetry: every channel differs from its neighbours.
uint32_t pat(uint32_t x, uint32_t y) { return rgba((x * 5 + y) & 255, (x + y * 3) & 255, (x ^ y) & 255, 17); }

struct Fake {
    Pattern pattern = pat;
    int finishes = 0, reads = 0, reads_unfinished = 0;
    NVNcopyRegion region{};
    view_t view{};
    uint64_t row_stride = 0, image_stride = 0;
} g_fake;

void fake_finish(void) { g_fake.finishes++; }
int fake_async(void) { return 1; }

void fake_read(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint8_t* dst, uint64_t row_stride,
               uint64_t image_stride)
{
    // Each read must come after a wait for the GPU since the read before.
    if (g_fake.finishes <= g_fake.reads)
        g_fake.reads_unfinished++;
    g_fake.reads = g_fake.finishes;
    g_fake.region = *r;
    g_fake.view = *v;
    g_fake.row_stride = row_stride;
    g_fake.image_stride = image_stride;
    for (int y = 0; y < r->height; y++)
        for (int x = 0; x < r->width; x++) {
            uint32_t v32 = g_fake.pattern((uint32_t)x, (uint32_t)y);
            memcpy(dst + y * row_stride + 4 * (uint64_t)x, &v32, 4);
        }
    (void)t;
}

GfxBackend make_fake()
{
    GfxBackend b{};
    b.name = "fake";
    b.finish = fake_finish;
    b.read_texels = fake_read;
    b.replay_async = fake_async;
    return b;
}
GfxBackend g_backend = make_fake();

tex_t texture(int format, uint32_t w, uint32_t h)
{
    tex_t t{};
    t.d.format = format;
    t.d.width = w;
    t.d.height = h;
    t.d.depth = 1;
    t.d.levels = 1;
    return t;
}

const uint64_t kClockBase = 1000000000ull;
uint64_t g_clock_ns;
uint64_t fake_clock(void) { return g_clock_ns; }

class FrameShots : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* v : {"QELT_SHOTS", "QELT_SHOTS_FULL", "QELT_SHOTS_DIR"})
            unsetenv(v);
        rt_shot_test_reset();
        frame_step_test_reset();
        g_clock_ns = kClockBase;
        frame_clock_hook = fake_clock;
        g_fake = Fake{};
        gfx_backend_test_set(&g_backend);
        saved_ = *rt_config();
        rt_config()->seconds = 0;
        rt_config()->shot = nullptr;
    }
    void TearDown() override
    {
        *rt_config() = saved_;
        gfx_backend_test_set(nullptr);
        frame_clock_hook = nullptr;
        frame_step_test_reset();
        rt_shot_test_reset();
        for (const char* v : {"QELT_SHOTS", "QELT_SHOTS_FULL", "QELT_SHOTS_DIR"})
            unsetenv(v);
    }
    // One present as the NVN layer makes it: the frame clock first, then the
    // hook; at_us is the wall time since the test's start.
    void present(const tex_t& t, uint64_t count, uint64_t at_us)
    {
        g_clock_ns = kClockBase + at_us * 1000;
        frame_step_present(g_clock_ns, 1);
        rt_frame_presented(&t, count);
    }
    std::vector<std::string> files(const std::string& dir)
    {
        std::vector<std::string> out;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    out.push_back(e->d_name);
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    TempDir tmp_;
    RtConfig saved_{};
};

// Compares an image with expected(x, y) at every pixel; stops at the first miss.
void expect_pixels(const Image& img, const std::function<uint32_t(uint32_t, uint32_t)>& expected)
{
    for (uint32_t y = 0; y < img.h; y++)
        for (uint32_t x = 0; x < img.w; x++) {
            uint32_t got;
            memcpy(&got, img.at(x, y), 4);
            if (got != expected(x, y)) {
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << std::hex << got << ", expected "
                              << expected(x, y);
                return;
            }
        }
}

bool is_dir(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- Series -------------------------------------------------------------------------

TEST_F(FrameShots, FrameSeriesWritesEveryStepInANewFolder)
{
    std::string dir = tmp_.file("new/deeper");
    setenv("QELT_SHOTS", "100-200:50", 1);
    setenv("QELT_SHOTS_DIR", dir.c_str(), 1);
    tex_t t = texture(37, 320, 180);
    present(t, 1, 0);
    EXPECT_TRUE(is_dir(dir)) << "the series folder is made at the first present";
    for (uint64_t c = 2; c <= 250; c++)
        present(t, c, c * 16667);
    ASSERT_EQ(files(dir), (std::vector<std::string>{"f00100.png", "f00150.png", "f00200.png"}));
    EXPECT_EQ(g_fake.reads_unfinished, 0) << "a texture read before the GPU finished";
    // The whole level 0, packed rows.
    EXPECT_EQ(g_fake.region.xoffset | g_fake.region.yoffset | g_fake.region.zoffset, 0);
    EXPECT_EQ(g_fake.region.width, 320);
    EXPECT_EQ(g_fake.region.height, 180);
    EXPECT_EQ(g_fake.region.depth, 1);
    EXPECT_EQ(g_fake.row_stride, 320u * 4);
    EXPECT_EQ(g_fake.image_stride, 320u * 180 * 4);
    view_t zero{};
    EXPECT_EQ(memcmp(&g_fake.view, &zero, sizeof zero), 0);
    for (const std::string& f : files(dir)) {
        Image img;
        std::string why;
        ASSERT_TRUE(read_png(dir + "/" + f, &img, &why)) << f << ": " << why;
        EXPECT_EQ(img.w, 480u);
        EXPECT_EQ(img.h, 270u);
        // 320 -> 480: every output pixel takes the one source pixel 2x/3.
        expect_pixels(img, [](uint32_t x, uint32_t y) { return pat(2 * x / 3, 2 * y / 3) | 0xFF000000u; });
    }
}

TEST_F(FrameShots, NoSeriesWithoutAValidSetting)
{
    struct Case {
        const char* value;
    } cases[] = {{"100-200:0"}, {"w1-2:0"}, {"garbage"}, {"1-2"}, {""}};
    tex_t t = texture(37, 64, 32);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        rt_shot_test_reset();
        frame_step_test_reset();
        std::string dir = tmp_.file(std::string("none") + std::to_string(&c - cases));
        setenv("QELT_SHOTS", c.value, 1);
        setenv("QELT_SHOTS_DIR", dir.c_str(), 1);
        for (uint64_t n = 1; n <= 300; n++)
            present(t, n, n * 10000);
        EXPECT_FALSE(is_dir(dir));
        EXPECT_EQ(g_fake.reads, 0);
    }
}

TEST_F(FrameShots, WorldSeriesFollowsGameTime)
{
    std::string dir = tmp_.file("world");
    setenv("QELT_SHOTS", "w1.5-3:0.5", 1);
    setenv("QELT_SHOTS_DIR", dir.c_str(), 1);
    tex_t t = texture(154, 32, 16);
    // Game time starts at the first present (count 1 at 0 s).
    struct P {
        uint64_t count, at_ms;
    } ps[] = {{1, 0}, {2, 1000}, {3, 1499}, {4, 1600}, {5, 1700}, {6, 2950}, {7, 3000}, {8, 3400}, {9, 9000}};
    for (const P& p : ps)
        present(t, p.count, p.at_ms * 1000);
    // 1.6 s is the first present at or after 1.5 s; 2.95 s jumps over 2.0 and
    // 2.5 s and yields one shot; 3.0 s is the last step; nothing after it.
    EXPECT_EQ(files(dir), (std::vector<std::string>{"f00004.png", "f00006.png", "f00007.png"}));
}

// One series shot of a texture: its size, format and the settings decide the
// picture, which is the pattern scaled by the box filter.
struct SizeCase {
    const char* name;
    int format;
    uint32_t w, h;
    bool full;
    Pattern pattern;
    uint32_t ow, oh;
    std::function<uint32_t(uint32_t, uint32_t)> expected;  // null: no file at all
};

// 4 x 4 blocks whose means are whole numbers: red 0,10,20,30 across a block
// plus the block column, green 0,20,40,60 down a block plus the block row.
uint32_t blocks(uint32_t x, uint32_t y) { return rgba(x % 4 * 10 + x / 4 % 16, y % 4 * 20 + y / 4 % 8, 200, 9); }

TEST_F(FrameShots, SeriesShotSizesAndFormats)
{
    auto linear = [](uint32_t x, uint32_t y) { return rgba(x & 255, y & 255, 7, 0); };
    std::vector<SizeCase> cases = {
        {"1920x1080 averages 4x4", 37, 1920, 1080, false, blocks, 480, 270,
         [](uint32_t x, uint32_t y) { return rgba(15 + x % 16, 30 + y % 8, 200, 255); }},
        {"BGRA swaps red and blue", 154, 1920, 1080, false, blocks, 480, 270,
         [](uint32_t x, uint32_t y) { return rgba(200, 30 + y % 8, 15 + x % 16, 255); }},
        {"sRGB BGRA too", 156, 1920, 1080, false, blocks, 480, 270,
         [](uint32_t x, uint32_t y) { return rgba(200, 30 + y % 8, 15 + x % 16, 255); }},
        // 1000 x 600: blocks of 2 or 3 columns and rows; the last ones take the
        // remainder (columns 997..999, rows 597..599).
        {"uneven blocks", 56, 1000, 600, false, linear, 480, 270,
         [](uint32_t x, uint32_t y) -> uint32_t {
             uint32_t x0 = 1000 * x / 480, x1 = std::max(1000 * (x + 1) / 480, x0 + 1);
             uint32_t y0 = 600 * y / 270, y1 = std::max(600 * (y + 1) / 270, y0 + 1);
             if (x == 0 && y == 0)
                 return rgba(0, 0, 7, 255);            // (0 + 1) / 2 both ways
             if (x == 479 && y == 269)
                 return rgba(230, 86, 7, 255);         // (229+230+231)/3, (85+86+87)/3
             uint32_t r = 0, g = 0;
             for (uint32_t i = x0; i < x1; i++)
                 r += i & 255;
             for (uint32_t i = y0; i < y1; i++)
                 g += i & 255;
             return rgba(r / (x1 - x0), g / (y1 - y0), 7, 255);
         }},
        {"QELT_SHOTS_FULL keeps the size", 154, 320, 180, true, pat, 320, 180,
         [](uint32_t x, uint32_t y) {
             uint32_t p = pat(x, y);
             return rgba((p >> 16) & 255, (p >> 8) & 255, p & 255, 255);
         }},
        {"RGB10A2 is skipped", 61, 320, 180, false, pat, 0, 0, nullptr},
        {"RGBA16F is skipped", 0x2b, 320, 180, false, pat, 0, 0, nullptr},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const SizeCase& c = cases[i];
        SCOPED_TRACE(c.name);
        rt_shot_test_reset();
        frame_step_test_reset();
        g_fake = Fake{};
        g_fake.pattern = c.pattern;
        std::string dir = tmp_.file("size" + std::to_string(i));
        setenv("QELT_SHOTS", "1-1:1", 1);
        setenv("QELT_SHOTS_DIR", dir.c_str(), 1);
        if (c.full)
            setenv("QELT_SHOTS_FULL", "", 1);  // set, whatever its value
        else
            unsetenv("QELT_SHOTS_FULL");
        tex_t t = texture(c.format, c.w, c.h);
        std::string log = capture_stderr([&] { present(t, 1, 0); });
        if (!c.expected) {
            EXPECT_TRUE(files(dir).empty());
            EXPECT_EQ(g_fake.reads, 0);
            EXPECT_EQ(log, "") << "a skipped format says nothing";
            continue;
        }
        Image img;
        std::string why;
        ASSERT_TRUE(read_png(dir + "/f00001.png", &img, &why)) << why;
        EXPECT_EQ(img.w, c.ow);
        EXPECT_EQ(img.h, c.oh);
        expect_pixels(img, c.expected);
    }
}

TEST_F(FrameShots, UnwritableSeriesShotIsSkippedAndTheRunGoesOn)
{
    setenv("QELT_SHOTS", "1-3:1", 1);
    setenv("QELT_SHOTS_DIR", "/proc/qelt-no", 1);
    tex_t t = texture(37, 8, 8);
    std::string req = tmp_.file("after.png");
    std::string log = capture_stderr([&] {
        present(t, 1, 0);
        present(t, 2, 16667);
        rt_shot_request(req.c_str());
        present(t, 3, 33333);
    });
    EXPECT_NE(log.find("png: cannot write /proc/qelt-no/f00001.png"), std::string::npos) << log;
    EXPECT_NE(log.find("png: cannot write /proc/qelt-no/f00003.png"), std::string::npos) << log;
    Image img;
    std::string why;
    EXPECT_TRUE(read_png(req, &img, &why)) << why;
}

// ---- Requested shots ------------------------------------------------------------------

TEST_F(FrameShots, RequestedShotIsFullSizeAndTakenOnce)
{
    std::string path = tmp_.file("req/shot.png");  // the folder does not exist yet
    tex_t t = texture(156, 320, 180);
    rt_shot_request(path.c_str());
    std::string log = capture_stderr([&] { present(t, 1, 0); });
    EXPECT_NE(log.find("boot: shot " + path + " (320x180)\n"), std::string::npos) << log;
    Image img;
    std::string why;
    ASSERT_TRUE(read_png(path, &img, &why)) << why;
    EXPECT_EQ(img.w, 320u);
    EXPECT_EQ(img.h, 180u);
    // Red and blue swapped back into RGBA order; alpha as the target holds it.
    expect_pixels(img, [](uint32_t x, uint32_t y) {
        uint32_t p = pat(x, y);
        return rgba((p >> 16) & 255, (p >> 8) & 255, p & 255, p >> 24);
    });
    EXPECT_EQ(g_fake.reads_unfinished, 0);
    ASSERT_EQ(unlink(path.c_str()), 0);
    present(t, 2, 16667);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the request was taken twice";
}

// 200 RGB10A2 texels whose brightest channels are 0, 5, ..., 995 in turn in
// red, green and blue: ranks 100 and 198 of the sorted codes are 500 and 990.
uint32_t hdr(uint32_t x, uint32_t y)
{
    uint32_t i = y * 20 + x, top = 5 * i, low = top / 2;
    uint32_t ch[3] = {low, low / 3, low};
    ch[i % 3] = top;
    return ch[0] | ch[1] << 10 | ch[2] << 20 | 3u << 30;
}

TEST_F(FrameShots, RequestedShotOfRgb10a2LogsItsLevels)
{
    g_fake.pattern = hdr;
    std::string path = tmp_.file("hdr.png");
    tex_t t = texture(61, 20, 10);
    std::string err;
    int code = run_child(
        [&] {
            rt_shot_request(path.c_str());
            present(t, 1, 0);
            return 0;
        },
        &err);
    EXPECT_NE(err.find("boot: shot of RGB10A2, brightest channel of each pixel in 10-bit codes: median 500, p99 "
                       "990, max 995"),
              std::string::npos)
        << err;
    EXPECT_EQ(code, 0) << err;
    Image img;
    std::string why;
    ASSERT_TRUE(read_png(path, &img, &why)) << why;
    EXPECT_EQ(img.w, 20u);
    EXPECT_EQ(img.h, 10u);
    EXPECT_EQ(img.at(0, 0)[3], 255);
}

// ---- Unsupported formats and the end of a timed run -----------------------------------------

TEST_F(FrameShots, RequestedOrFinalShotOfAnotherFormatEndsTheRun)
{
    struct Case {
        const char* name;
        bool timed;
        int format;
        const char* shown;
    } cases[] = {{"requested", false, 0x2b, "0x2b"}, {"final", true, 0x2b, "0x2b"}, {"final of format 0", true, 0, "0\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = tmp_.file(std::string(c.name) + ".png");
        tex_t t = texture(c.format, 16, 16);
        std::string err;
        int code = run_child(
            [&] {
                if (c.timed) {
                    rt_config()->seconds = 1;
                    rt_config()->shot = path.c_str();
                    present(t, 1, 0);
                    present(t, 2, 1000000);
                } else {
                    rt_shot_request(path.c_str());
                    present(t, 1, 0);
                }
                return 0;
            },
            &err);
        EXPECT_EQ(code, 70) << err;
        EXPECT_NE(err.find(std::string("FATAL: boot: --shot supports 8-bit RGBA and BGRA and the HDR RGB10A2 "
                                       "targets, the presented texture has NVN format ") +
                           c.shown),
                  std::string::npos)
            << err;
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
}

TEST_F(FrameShots, TimedRunEndsAfterItsGameTimeWithTheShot)
{
    std::string path = tmp_.file("out/final.png");  // the folder does not exist yet
    tex_t t = texture(37, 320, 180);
    std::string err;
    int code = run_child(
        [&] {
            rt_config()->seconds = 5;
            rt_config()->shot = path.c_str();
            present(t, 1, 0);
            present(t, 2, 1000000);
            present(t, 3, 4999999);
            fprintf(stderr, "still running\n");
            present(t, 4, 5000000);
            return 99;  // not reached: the run ends at 5 s
        },
        &err);
    EXPECT_EQ(code, 0) << err;
    size_t still = err.find("still running\n");
    size_t shot = err.find("boot: shot " + path + " (320x180)\n");
    size_t frames = err.find("boot: frames ");
    size_t passed = err.find("boot: passed (");
    ASSERT_NE(still, std::string::npos) << err;
    ASSERT_NE(shot, std::string::npos) << err;
    ASSERT_NE(frames, std::string::npos) << err;
    ASSERT_NE(passed, std::string::npos) << err;
    EXPECT_LT(still, shot);
    EXPECT_LT(shot, frames);
    EXPECT_LT(frames, passed);
    EXPECT_NE(err.find(" presented (nvn calls ", frames), std::string::npos) << err;
    EXPECT_NE(err.find(", draws skipped ", frames), std::string::npos) << err;
    Image img;
    std::string why;
    ASSERT_TRUE(read_png(path, &img, &why)) << why;
    EXPECT_EQ(img.w, 320u);
    EXPECT_EQ(img.h, 180u);
    expect_pixels(img, [](uint32_t x, uint32_t y) { return pat(x, y); });
}

TEST_F(FrameShots, TimedRunUsesTheWallClockWhileTheGameClockIsStopped)
{
    tex_t t = texture(37, 4, 4);
    std::string err;
    int code = run_child(
        [&] {
            rt_config()->seconds = 0.5;
            // No frame-clock present: the game time is unknown.
            rt_frame_presented(&t, 1);
            fprintf(stderr, "still running\n");
            usleep(600000);
            rt_frame_presented(&t, 2);
            return 99;
        },
        &err);
    EXPECT_EQ(code, 0) << err;
    size_t still = err.find("still running\n");
    ASSERT_NE(still, std::string::npos) << err;
    EXPECT_NE(err.find("boot: passed (", still), std::string::npos) << err;
}

TEST_F(FrameShots, TimedRunWhoseFinalShotCannotBeWrittenFails)
{
    tex_t t = texture(37, 16, 16);
    std::string err;
    int code = run_child(
        [&] {
            rt_config()->seconds = 1;
            rt_config()->shot = "/proc/qelt-no/final.png";
            present(t, 1, 0);
            present(t, 2, 1000000);
            return 99;
        },
        &err);
    EXPECT_EQ(code, 1) << err;
    EXPECT_NE(err.find("png: cannot write /proc/qelt-no/final.png"), std::string::npos) << err;
    EXPECT_NE(err.find("boot: frames "), std::string::npos) << err;
    EXPECT_EQ(err.find("boot: shot "), std::string::npos) << err;
    EXPECT_EQ(err.find("boot: passed ("), std::string::npos) << err;
}

// An end asked for inside a back end's present waits for that present's
// shot and leaves through the exit work: the picture is on disk and the save
// step ran before the process ended with the asked code.
TEST_F(FrameShots, EndRequestEndsAfterTheShotThroughTheExitWork)
{
    std::string path = tmp_.file("ref/last.png");
    std::string mark = tmp_.file("saves-ran");
    static std::string s_mark;
    s_mark = mark;
    tex_t t = texture(37, 32, 8);
    std::string err;
    int code = run_child(
        [&] {
            plat_exit_add(PLAT_EXIT_SAVES, [] { write_text(s_mark, "1"); });
            present(t, 1, 0);
            fprintf(stderr, "after the first present\n");
            rt_shot_request(path.c_str());
            rt_end_request(3);
            rt_end_request(5);  // the first request stands
            present(t, 2, 16667);
            return 99;  // not reached
        },
        &err);
    EXPECT_EQ(code, 3) << err;
    size_t after = err.find("after the first present\n"), shot = err.find("boot: shot " + path);
    ASSERT_NE(after, std::string::npos) << err;
    ASSERT_NE(shot, std::string::npos) << err;
    EXPECT_LT(after, shot);
    EXPECT_EQ(read_text(mark), "1") << "the exit work did not run";
    Image img;
    std::string why;
    ASSERT_TRUE(read_png(path, &img, &why)) << why;
    expect_pixels(img, [](uint32_t x, uint32_t y) { return pat(x, y); });
}

}  // namespace
