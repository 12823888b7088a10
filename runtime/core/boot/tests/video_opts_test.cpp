// The game's video options on a synthetic script file of the known size,
// built with the known bytes and the placeholder magic and method name.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/boot/boot.h"
#include "core/base/host.h"
#include "video_script.h"

namespace {

// Drives the video options through a file read, marker intervals and a present, then compares
// script bytes, returned values and log text. The fixture clears the settings and resets the
// process-wide state around each test, as the file check runs once per reset. read() hands over a
// script image and catches the log; MarkerCall builds the registers and memory that
// game_video_interval follows. The numeric offsets match the tables in video_opts.cpp, so the two
// must change together.
constexpr size_t kSize = kVideoScriptSize;

uint32_t get32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
float getf(const uint8_t* p)
{
    float v;
    memcpy(&v, p, 4);
    return v;
}

std::vector<uint8_t> known_file() { return video_script_file(); }

struct Video : ::testing::Test {
    static int lines;
    static int fake_lines() { return lines; }
    void SetUp() override
    {
        for (const char* k :
             {"QELT_QUALITY", "QELT_FPS", "QELT_RESOLUTION", "QELT_TEMPORAL_QUALITY", "QELT_TEMPORAL", "QELT_FSR4_LIBRARY"})
            unsetenv(k);
        // Without the reset an earlier test's file check would still count as done, and read()
        // would return with nothing patched.
        game_video_test_reset();
        lines = 0;
        game_video_lines_hook = fake_lines;
    }
    void TearDown() override
    {
        game_video_lines_hook = nullptr;
        game_video_test_reset();
    }
    // The patch is written into f itself, so a caller compares f afterwards; the returned text is
    // what the call logged.
    std::string read(std::vector<uint8_t>& f, uint64_t off, uint64_t size)
    {
        testing::internal::CaptureStderr();
        game_video_file(f.data(), off, size);
        return testing::internal::GetCapturedStderr();
    }
};
int Video::lines;

TEST_F(Video, WantedValues)
{
    // 1080 with balanced: 1920 / 1.7 = 1129.4 and 1080 / 1.7 = 635.3, rounded to 1129 x 635. With
    // auto, a window of 800 lines takes the next height up, 1080, and 0 lines gives 2160.
    struct Row {
        const char* res;
        const char* tq;
        int lines;
        int out_w, out_h, render_w, render_h;
    } rows[] = {
        {"auto", "native", 800, 1920, 1080, 1920, 1080},
        {"auto", "native", 1441, 3840, 2160, 3840, 2160},
        {"auto", "native", 0, 3840, 2160, 3840, 2160},
        {"auto", "native", 1200, 2560, 1440, 2560, 1440},
        {"auto", "native", 720, 1280, 720, 1280, 720},
        {"900", "native", 2000, 1600, 900, 1600, 900},
        {"1080", "balanced", 0, 1920, 1080, 1129, 635},
        {"1080", "quality", 0, 1920, 1080, 1280, 720},
        {"1080", "performance", 0, 1920, 1080, 960, 540},
    };
    for (const Row& r : rows) {
        setenv("QELT_RESOLUTION", r.res, 1);
        setenv("QELT_TEMPORAL_QUALITY", r.tq, 1);
        GameVideo g;
        float sx, sy;
        game_video_wanted(r.lines, &g, &sx, &sy);
        EXPECT_EQ(g.out_w, r.out_w) << r.res << " " << r.lines;
        EXPECT_EQ(g.out_h, r.out_h) << r.res << " " << r.lines;
        EXPECT_EQ(g.render_w, r.render_w) << r.tq;
        EXPECT_EQ(g.render_h, r.render_h) << r.tq;
        if (strcmp(r.tq, "quality") == 0) {
            EXPECT_EQ(sx, 1.5f);
            EXPECT_EQ(sy, 1.5f);
        }
    }
    // A picture larger than the output is not scaled: want above full gives 1.0.
    EXPECT_EQ(game_video_divisor(100, 200), 1.0f);
}

TEST_F(Video, OnlyAWholeReadOfTheKnownSizeIsLookedAt)
{
    std::vector<uint8_t> f = known_file(), copy = f;
    EXPECT_EQ(read(f, 4096, kSize), "");
    EXPECT_EQ(read(f, 0, kSize - 1), "");
    std::vector<uint8_t> other = f;
    other[0] ^= 1;  // another magic
    EXPECT_EQ(read(other, 0, kSize), "");
    EXPECT_EQ(f, copy);
    // The rejected reads above must not use up the one-time check, or this whole read would be
    // ignored.
    std::string log = read(f, 0, kSize);
    EXPECT_NE(log.find("video: the game's Graphics option is the PC settings"), std::string::npos) << log;
    // A second read is not patched again.
    std::vector<uint8_t> again = known_file();
    EXPECT_EQ(read(again, 0, kSize), "");
    EXPECT_EQ(again, known_file());
}

TEST_F(Video, AnUnknownScriptIsLeftAsItIs)
{
    // One place from each kind of check: an operand in the fixed bytes, the opcode of a size
    // constant, the method name, and a single fixed byte. One flipped bit in one of them must stop
    // the whole patch.
    for (size_t at : {857437ul, 856530ul, 243194ul, 166963ul}) {
        game_video_test_reset();
        std::vector<uint8_t> f = known_file();
        f[at] ^= 0x40;
        std::vector<uint8_t> copy = f;
        std::string log = read(f, 0, kSize);
        EXPECT_NE(log.find("video: the game's scripts are not the known ones: its own Graphics option stays"),
                  std::string::npos)
            << at;
        EXPECT_EQ(f, copy) << at;
    }
}

TEST_F(Video, ThePatchUsesThePcSettings)
{
    setenv("QELT_RESOLUTION", "1080", 1);
    setenv("QELT_TEMPORAL_QUALITY", "quality", 1);
    setenv("QELT_FPS", "30", 1);
    std::vector<uint8_t> f = known_file();
    read(f, 0, kSize);
    // An operand starts 3 bytes after its instruction. The last two offsets here are the second
    // width of a mode, which also takes the output width, not the 1280 of the picture.
    for (uint32_t w_at : {856530u, 856605u, 856664u, 856839u, 857056u, 856544u, 856853u})
        EXPECT_EQ(get32(&f[w_at + 3]), 1920u) << w_at;
    for (uint32_t h_at : {856537u, 856612u, 856671u, 856846u, 857063u})
        EXPECT_EQ(get32(&f[h_at + 3]), 1080u) << h_at;
    // 1920 / 1.5 = 1280 and 1080 / 1.5 = 720, so both axes take the same divisor.
    for (uint32_t s_at : {856504u, 856511u, 856883u, 857037u})
        EXPECT_EQ(getf(&f[s_at + 3]), 1.5f) << s_at;
    EXPECT_EQ(get32(&f[856041]), 1u);
    EXPECT_EQ(get32(&f[857092]), 1u);
    EXPECT_EQ(get32(&f[857437]), 78u);
    EXPECT_EQ(get32(&f[857385]), 79u);
    // The name fills its 16 bytes exactly, up to offset 269368 where the text begins.
    EXPECT_EQ(memcmp(&f[269352], "pc settings\0\0\0\0\0", 16), 0);
    std::string row = (const char*)&f[269368];
    EXPECT_EQ(row, "\xe2\x80\xa2 Output 1920 x 1080\n\xe2\x80\xa2 Render 1280 x 720\n\xe2\x80\xa2 Upscaler: "
                   "Off\n\xe2\x80\xa2 Quality: Ultra\n\xe2\x80\xa2 30 fps\n\n<q0.75>Press A to change</q>")
        << "no FidelityFX library here: FSR 3.1 does not run";
    GameVideo now;
    game_video_now(&now);
    EXPECT_EQ(now.render_w, 1280);
    EXPECT_EQ(now.fps, 30);
}

// The row names an upscaler only when it can run: FSR 3.1 and FSR 4 when
// their library is found (a file the library lookup accepts stands in for
// it: no device is made here), DLSS never without NGX.
TEST_F(Video, TheRowNamesAnUpscalerOnlyWhenItsLibraryIsFound)
{
    char lib[] = "/tmp/qelt-video-lib-XXXXXX";
    int fd = mkstemp(lib);
    ASSERT_GE(fd, 0);
    close(fd);
    chmod(lib, 0644);
    const struct {
        const char* temporal;
        bool library;
        const char* shown;
    } cases[] = {
        {"fsr3", false, "Off"}, {"fsr3", true, "AMD FSR 3.1"}, {"fsr4", false, "Off"},
        {"fsr4", true, "AMD FSR 4"}, {"dlss", true, "Off"}, {"off", true, "Off"},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh check, since the row is written while the file is patched.
        game_video_test_reset();
        setenv("QELT_TEMPORAL", c.temporal, 1);
        if (c.library)
            setenv("QELT_FSR4_LIBRARY", lib, 1);
        else
            unsetenv("QELT_FSR4_LIBRARY");
        std::vector<uint8_t> f = known_file();
        read(f, 0, kSize);
        std::string row = (const char*)&f[269368];
        EXPECT_NE(row.find(std::string("Upscaler: ") + c.shown + "\n"), std::string::npos)
            << c.temporal << (c.library ? " with" : " without") << " a library: " << row;
    }
    unsetenv("QELT_FSR4_LIBRARY");
    unlink(lib);
}

// The guest state of a present-interval call made by the patched script.
struct MarkerCall {
    // The 0xee fill makes the word cleared by a marker visible: it turns from 0xeeeeeeee to 0.
    std::vector<uint8_t> window = std::vector<uint8_t>(32768, 0xee);
    uint64_t frame[2] = {0, 0};
    uint8_t obj[64] = {};
    uint64_t obj_ptr = 0, slot = 0, list = 0, top = 7;
    int32_t at = 7;
    Cpu c{};
    MarkerCall(uint8_t* image, uint64_t ip_off)
    {
        frame[0] = (uint64_t)(uintptr_t)image + ip_off;
        // The addresses point into this object, so a MarkerCall must stay where it was built and
        // not be copied.
        obj_ptr = (uint64_t)(uintptr_t)obj;
        slot = (uint64_t)(uintptr_t)&obj_ptr;
        list = (uint64_t)(uintptr_t)&slot + 164;  // (top - at) * 4 - 164 lands on slot
        c.x[0] = (uint64_t)(uintptr_t)window.data() + 30000;
        c.x[29] = (uint64_t)(uintptr_t)&frame[1];
        c.x[23] = (uint64_t)(uintptr_t)&at;
        c.x[24] = (uint64_t)(uintptr_t)&list;
        c.x[25] = (uint64_t)(uintptr_t)&top;
    }
    uint32_t window_word() const { return get32(&window[30000 - 25960]); }
};

TEST_F(Video, MarkersActOnlyAfterThePatch)
{
    std::vector<uint8_t> f = known_file();
    MarkerCall m(f.data(), 857444);
    for (uint32_t iv : {76u, 77u, 78u, 79u})
        EXPECT_EQ(game_video_interval(&m.c, iv), iv);
    EXPECT_EQ(m.window_word(), 0xeeeeeeeeu);
    game_video_present();
    EXPECT_EQ(memcmp(&f[855969], "\x07\x00\x00\x59\x08", 5), 0);
}

TEST_F(Video, MarkersFindTheScriptAndThePresentReRunsTheSetUp)
{
    setenv("QELT_QUALITY", "high", 1);
    std::vector<uint8_t> f = known_file();
    read(f, 0, kSize);
    // An ordinary interval returns before the registers are touched, so a null Cpu is fine here.
    EXPECT_EQ(game_video_interval(nullptr, 2), 2u);
    MarkerCall m(f.data(), 857444);
    EXPECT_EQ(game_video_interval(&m.c, 78), 1u);
    EXPECT_EQ(m.window_word(), 0u);
    // The first marker already fixed the image address, so this second one leaves it and the saved
    // slot as they are, and m.obj is still the object written below.
    MarkerCall m79(f.data(), 857392);
    EXPECT_EQ(game_video_interval(&m79.c, 79), 2u);
    testing::internal::CaptureStderr();
    // The first present after a marker applies the settings even though none changed since the
    // read.
    game_video_present();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("video: output 3840x2160, 3D picture 3840x2160, quality high, 60 fps"), std::string::npos)
        << log;
    EXPECT_EQ(memcmp(&f[855969], "\x07\x00\x00\x05\x00", 5), 0);
    EXPECT_EQ(get32(&m.obj[16]), 4u);
    // The script ran its set-up (a marker came): the instruction goes back.
    EXPECT_EQ(game_video_interval(&m.c, 78), 1u);
    // Settings are unchanged, so this present does nothing but put the instruction back.
    game_video_present();
    EXPECT_EQ(memcmp(&f[855969], "\x07\x00\x00\x59\x08", 5), 0);
}

}  // namespace
