// The flight recorder: ring size and dump delay, the four triggers and their
// limits, the dump's table and thumbnails, and the PNG encoder checked by zlib.
#include "core/base/host.h"
#include "core/diag/diag.h"
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "run.h"

namespace {

// Feeds the flight recorder made-up frames on a simulated clock and checks the dumps it writes to
// a temporary folder. Hooks replace the F8 key, the work counters and the thumbnail reader, so
// each test chooses what a frame contains. A test sets the environment, calls init, starts
// capturing stderr, sends frames one by one, and then uses wait_log to let the writing finish
// before it looks at the log and files. The PNG test needs none of this: it encodes pictures and
// decodes them again with zlib and its own filter code.
constexpr uint64_t MS = 1000000ull;

int f8;
// The thumbnail hook has a picture for just these frames and returns 0 for others, as for a frame
// without a thumbnail.
std::set<uint64_t> thumbs_held;
// Running totals, as the work hook reports them; the dump must show the difference between
// neighbouring frames.
uint64_t work_total[7];

// The stand-in thumbnail of a frame: a pattern any frame number changes.
void pattern(uint64_t frame, uint8_t* rgba) {
    for (int y = 0; y < 180; y++)
        for (int x = 0; x < 320; x++) {
            // Red and the dark squares of the blue checkerboard depend on the frame, so a picture
            // taken from the wrong frame is noticed. The alpha of 0x5a must not appear in the PNG.
            uint8_t* p = rgba + (y * 320 + x) * 4;
            p[0] = (uint8_t)(x + frame);
            p[1] = (uint8_t)(y * 3);
            p[2] = (uint8_t)((x / 16 + y / 16) % 2 ? 200 : frame * 7);
            p[3] = 0x5a;
        }
}

// Keeps empty pieces: "a\n" split at the newline gives "a" and "", so a file that ends in a
// newline yields one piece more than it has lines.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t a = 0;
    for (;;) {
        size_t b = s.find(sep, a);
        out.push_back(s.substr(a, b == std::string::npos ? std::string::npos : b - a));
        if (b == std::string::npos)
            return out;
        a = b + 1;
    }
}

// Decodes our PNG with zlib: checks the chunks' CRCs and gives the RGB pixels.
bool decode_png(const std::string& png, int* w, int* h, std::vector<uint8_t>* rgb) {
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (png.size() < 8 || memcmp(png.data(), sig, 8))
        return false;
    // PNG stores its numbers with the highest byte first.
    auto be = [&](size_t at) {
        const uint8_t* p = (const uint8_t*)png.data() + at;
        return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    };
    std::string idat;
    size_t at = 8;
    bool end = false;
    // A chunk has 12 bytes besides its data: length, type and CRC of four bytes each.
    while (at + 12 <= png.size()) {
        uint32_t len = be(at);
        std::string type = png.substr(at + 4, 4);
        if (at + 12 + len > png.size())
            return false;
        // The CRC covers the type and the data but not the length field, hence the start at at + 4
        // and the 4 extra bytes.
        uLong crc = crc32(0, (const Bytef*)png.data() + at + 4, len + 4);
        if (crc != be(at + 8 + len))
            return false;
        if (type == "IHDR") {
            *w = (int)be(at + 8);
            *h = (int)be(at + 12);
            // Requires 8 bits per channel and colour type 2, which is RGB without alpha.
            if (png[at + 16] != 8 || png[at + 17] != 2)
                return false;
        } else if (type == "IDAT") {
            // The compressed stream may be split over several IDAT chunks, so it is joined before
            // it is unpacked.
            idat += png.substr(at + 8, len);
        } else if (type == "IEND") {
            end = true;
        }
        at += 12 + len;
    }
    if (!end || idat.size() < 2 || (uint8_t)idat[0] != 0x78 || (uint8_t)idat[1] != 0x01)
        return false;
    // Each row is led by its filter byte: 320 pixels give 320 * 3 + 1 = 961 bytes.
    size_t row = (size_t)*w * 3 + 1;
    std::vector<uint8_t> raw(row * *h);
    // uncompress takes the buffer's size in n and returns the unpacked size there, which must
    // match the picture exactly.
    uLongf n = raw.size();
    if (uncompress(raw.data(), &n, (const Bytef*)idat.data(), idat.size()) != Z_OK || n != raw.size())
        return false;
    rgb->assign((size_t)*w * *h * 3, 0);
    for (int y = 0; y < *h; y++) {
        // Filter type 4 is Paeth; the encoder is expected to use it on each row, so another type
        // is an error here.
        if (raw[y * row] != 4)
            return false;
        for (int x = 0; x < *w * 3; x++) {
            // a is the same channel of the pixel to the left, b of the one above and c of the one
            // above left, each 0 outside the picture.
            int a = x >= 3 ? (*rgb)[(y * *w * 3) + x - 3] : 0;
            int b = y ? (*rgb)[((y - 1) * *w * 3) + x] : 0;
            int c = x >= 3 && y ? (*rgb)[((y - 1) * *w * 3) + x - 3] : 0;
            // Paeth picks the neighbour nearest to a + b - c, ties going to a, then b. With a =
            // 10, b = 20 and c = 15 the estimate is 15, so c is taken. The sum with the stored
            // byte wraps at 256.
            int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
            int pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            (*rgb)[y * *w * 3 + x] = (uint8_t)(raw[y * row + 1 + x] + pred);
        }
    }
    return true;
}

class Flight : public testing::Test {
protected:
    // Sets the environment and clears the recorder's state; flight_init is left to the tests,
    // which may first change a setting. The global hooks and rt_trace are saved here and put back
    // in TearDown.
    void SetUp() override {
        char tmpl[] = "/tmp/qelt_flight_XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        plat_setenv("QELT_FLIGHT", "1");
        plat_setenv("QELT_FLIGHT_DIR", dir.c_str());
        plat_setenv("QELT_FLIGHT_FRAMES", "64");
        plat_setenv("QELT_FLIGHT_SPIKE_MS", "100");
        plat_setenv("QELT_FLIGHT_AT", "");
        plat_setenv("QELT_FLIGHT_THUMBS", "0");
        flight_test_reset();
        f8 = 0;
        thumbs_held.clear();
        memset(work_total, 0, sizeof work_total);
        saved_hooks = perf_hooks;
        perf_hooks = PerfHooks{};
        flight_hooks = FlightHooks{};
        // The hooks are lambdas without captures, so what they return has to live in variables of
        // the namespace.
        flight_hooks.f8_held = [] { return f8; };
        flight_hooks.work = [](uint64_t out[7]) { memcpy(out, work_total, sizeof work_total); };
        flight_hooks.thumbs_read = [](uint64_t frame, uint8_t* rgba) {
            if (!thumbs_held.count(frame))
                return 0;
            pattern(frame, rgba);
            return 1;
        };
        saved_trace = rt_trace;
        rt_trace = 0;
        now = 5000 * MS;
    }
    void TearDown() override {
        flight_test_reset();
        flight_hooks = FlightHooks{};
        perf_hooks = saved_hooks;
        rt_trace = saved_trace;
        for (const char* k : {"QELT_FLIGHT", "QELT_FLIGHT_DIR", "QELT_FLIGHT_FRAMES", "QELT_FLIGHT_SPIKE_MS",
                              "QELT_FLIGHT_AT", "QELT_FLIGHT_THUMBS"})
            plat_setenv(k, nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string init() {
        testing::internal::CaptureStderr();
        flight_init();
        return testing::internal::GetCapturedStderr();
    }
    // One frame after iv, with blocked times and counts that grow by one each frame.
    void frame(uint64_t n, uint64_t iv = 16 * MS) {
        now += iv;
        // Nanoseconds chosen to show the rounding: the first grows to n / 1000 ms, 2500000 prints
        // as 2.50 and 999999 as 1.00.
        uint64_t blocked[PERF_KINDS] = {1000 * n, 2500000, 0, 0, 0, 999999};
        // Count i rises by i and work total i by i + 1 per frame, so each column of the dump must
        // show its own constant and swapped columns are noticed.
        for (int i = 0; i < PERF_COUNTS; i++)
            counts[i] += i;
        for (int i = 0; i < 7; i++)
            work_total[i] += i + 1;
        flight_frame(n, now, iv, blocked, counts);
    }
    // Skips names that start with a dot, and sorts the rest because readdir gives no fixed order.
    std::vector<std::string> dumps() {
        std::vector<std::string> out;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    out.push_back(dir + "/" + e->d_name);
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Ends the stderr capture, so the caller must have begun one. It first waits for the recorder
    // to be idle, as the log lines and files are complete only then.
    std::string wait_log() {
        EXPECT_TRUE(flight_test_idle(20000 * MS));
        return testing::internal::GetCapturedStderr();
    }
    std::string dir;
    uint64_t now;
    int64_t counts[PERF_COUNTS] = {};
    PerfHooks saved_hooks;
    uint32_t saved_trace;
};

TEST_F(Flight, OffUnlessExactlyOne) {
    // "11" checks that the whole value is compared and not just its first character.
    for (const char* v : {"0", "yes", "11", ""}) {
        plat_setenv("QELT_FLIGHT", v);
        flight_test_reset();
        EXPECT_EQ(init(), "") << v;
        EXPECT_EQ(flight_on, 0) << v;
    }
}

TEST_F(Flight, RingSizeIsClampedAndSetsTheDumpDelay) {
    struct Case {
        const char* frames;
        int ring;
        // The dump comes a quarter of the ring after the request, at most 30 frames: 64 / 4 = 16
        // gives 116, while 600 / 4 = 150 is cut to 30 and gives 730. The first frame is dump_at -
        // ring + 1, so 116 - 64 + 1 = 53, but not below 1.
        uint64_t request_at, dump_at, first;
    } cases[] = {
        {"10", 64, 100, 116, 53},       // 64 frames: a quarter of the ring
        {"100000", 7200, 100, 130, 1},  // the ring never filled: only the recorded frames
        {"600", 600, 700, 730, 131},
    };
    for (const Case& c : cases) {
        plat_setenv("QELT_FLIGHT_FRAMES", c.frames);
        flight_test_reset();
        std::string log = init();
        char want[64];
        snprintf(want, sizeof want, "flight: on: last %d frames, no thumbnails;", c.ring);
        EXPECT_NE(log.find(want), std::string::npos) << log;
        testing::internal::CaptureStderr();
        // 40 frames after the request are enough for the longest delay of 30.
        for (uint64_t f = 1; f <= c.request_at + 40; f++) {
            // The request comes before the frame is recorded, so the dump names this frame as its
            // trigger.
            if (f == c.request_at)
                flight_request();
            frame(f);
            // One frame before the dump is due, the folder must still be empty.
            if (f == c.dump_at - 1)
                EXPECT_TRUE(dumps().empty()) << c.frames;
        }
        log = wait_log();
        char span[96];
        snprintf(span, sizeof span, ": QELT_CTL at frame %llu (16.0 ms), frames %llu-%llu, 0 thumbnails",
                 (unsigned long long)c.request_at, (unsigned long long)c.first, (unsigned long long)c.dump_at);
        EXPECT_NE(log.find(span), std::string::npos) << c.frames << "\n" << log;
        ASSERT_EQ(dumps().size(), 1u) << c.frames;
        std::string tsv = read_text(dumps()[0] + "/frames.tsv");
        // A row per frame plus the comment and header lines: 116 - 53 + 1 + 2 = 66 for the first
        // case.
        EXPECT_EQ(std::count(tsv.begin(), tsv.end(), '\n'), (long)(c.dump_at - c.first + 1 + 2)) << c.frames;
        // Empties the folder, so the next case finds just its own dump.
        std::string cmd = "rm -rf '" + dir + "'/*";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
}

TEST_F(Flight, TriggersAreTakenOnceAndNotWhilePending) {
    plat_setenv("QELT_FLIGHT_AT", "50,200,x,300");
    init();
    testing::internal::CaptureStderr();
    uint64_t f = 1;
    // A spike within the first 30 frames starts nothing.
    for (; f <= 30; f++)
        frame(f, f == 10 ? 500 * MS : 16 * MS);
    // F8 held for 10 frames: one dump at 40 (+16); the configured frame 50 and
    // a control request while it is pending are dropped, the request consumed.
    for (; f <= 60; f++) {
        // The key is down from frame 40 to 49, and the dump stays pending until 56, so the key,
        // the request at 45 and the configured frame 50 fall into one dump.
        f8 = f >= 40 && f < 50;
        if (f == 45)
            flight_request();
        frame(f);
    }
    // A spike at 100 dumps; another 5 s later does not; one 11 s after the first does.
    for (; f <= 400; f++) {
        uint64_t iv = 16 * MS;
        // At frame 120 the dump of this spike is finished, but just 19 * 16 + 5000 = 5304 ms have
        // passed since it. By frame 150 it is 11768 ms, and a spike is taken again.
        if (f == 100)
            iv = 150 * MS;
        if (f == 120)
            iv = 5000 * MS;
        if (f == 150)
            iv = 6000 * MS;
        if (f == 200)
            iv = 100 * MS;  // exactly the threshold: not a spike; also the configured frame
        frame(f, iv);
    }
    std::string log = wait_log();
    const char* want[] = {": F8 at frame 40 (16.0 ms), frames ", ": spike at frame 100 (150.0 ms)",
                          ": spike at frame 150 (6000.0 ms)", ": QELT_FLIGHT_AT at frame 200 (100.0 ms)"};
    for (const char* w : want)
        EXPECT_NE(log.find(w), std::string::npos) << w << "\n" << log;
    EXPECT_EQ(log.find("QELT_CTL"), std::string::npos) << log;
    EXPECT_EQ(log.find("at frame 50 "), std::string::npos) << log;
    EXPECT_EQ(log.find("at frame 120 "), std::string::npos) << log;
    // "x" ends the list: 300 is not a dump frame.
    EXPECT_EQ(log.find("at frame 300 "), std::string::npos) << log;
    // Frames 40, 100, 150 and 200 have one dump each.
    EXPECT_EQ(dumps().size(), 4u) << log;
}

TEST_F(Flight, DumpHoldsDifferencesAndThumbnails) {
    // An empty value leaves the thumbnails on, in contrast to the "0" from SetUp.
    plat_setenv("QELT_FLIGHT_THUMBS", "");
    int enabled = 0;
    // The hook is a lambda without captures and cannot reach the local variable; a static pointer
    // gives it the way there.
    static int* en = &enabled;
    flight_hooks.thumbs_enable = [](int n) { *en = n; };
    std::string log = init();
    EXPECT_EQ(enabled, 64);
    EXPECT_NE(log.find("thumbnails 320x180"), std::string::npos) << log;
    // 64 thumbnails of 320 * 180 * 4 bytes are 14745600 bytes, which is 14 MB when rounded down.
    EXPECT_NE(log.find("flight: memory: records 7 KB, thumbnail ring 14 MB (host-visible)"), std::string::npos) << log;
    uint64_t shaders = 0;
    static uint64_t* sh = &shaders;
    perf_hooks.shaders_loaded = [] { return *sh; };
    testing::internal::CaptureStderr();
    for (uint64_t f = 1; f <= 100; f++) {
        if (f % 10 == 0)
            thumbs_held.insert(f);
        // The hook reports a running total, so this single step must show as 5 in the row of frame
        // 70 and as 0 in the others.
        shaders += f == 70 ? 5 : 0;
        if (f == 60)
            flight_request();
        frame(f);
    }
    log = wait_log();
    // The request at 60 dumps at 60 + 16 = 76, and the ring reaches back to 76 - 64 + 1 = 13.
    // Frame 10 is already overwritten.
    EXPECT_NE(log.find("frames 13-76, 6 thumbnails"), std::string::npos) << log;  // 20..70 of the held ones
    ASSERT_EQ(dumps().size(), 1u);
    std::string d = dumps()[0];
    EXPECT_NE(d.find("-f60"), std::string::npos) << d;
    std::vector<std::string> lines = split(read_text(d + "/frames.tsv"), '\n');
    ASSERT_EQ(lines.size(), 2u + 64u + 1u);  // comment, header, rows, and the empty piece after the last newline
    EXPECT_EQ(lines[0], "# Qelt flight dump: QELT_CTL at frame 60, interval 16.0 ms");
    std::vector<std::string> head = split(lines[1], '\t');
    ASSERT_EQ(head.size(), 29u);
    EXPECT_EQ(head[3], "pace_ms");
    EXPECT_EQ(head[16], "shaders_loaded");
    EXPECT_EQ(head[28], "thumb");
    for (size_t i = 2; i < 66; i++) {
        // The columns are frame, time and interval, six blocked times from 3, seven work counts
        // from 9, shaders at 16, the counts from 17, and the thumbnail mark at 28.
        std::vector<std::string> c = split(lines[i], '\t');
        ASSERT_EQ(c.size(), 29u) << lines[i];
        uint64_t fr = strtoull(c[0].c_str(), nullptr, 10);
        EXPECT_EQ(fr, 13 + (i - 2));
        // Times since the first frame, blocked times in ms, counts per frame.
        char t[32];
        // Time runs from frame 1, the first one recorded, although the ring no longer holds it:
        // row 13 shows 12 * 16 = 192.0.
        snprintf(t, sizeof t, "%.1f", (fr - 1) * 16.0);
        EXPECT_EQ(c[1], t);
        EXPECT_EQ(c[2], "16.00");
        snprintf(t, sizeof t, "%.2f", fr / 1000.0);
        EXPECT_EQ(c[3], t);
        EXPECT_EQ(c[4], "2.50");
        EXPECT_EQ(c[8], "1.00");
        for (int k = 0; k < 7; k++)
            EXPECT_EQ(c[9 + k], std::to_string(k + 1)) << lines[i];
        EXPECT_EQ(c[16], fr == 70 ? "5" : "0");
        for (int k = 0; k < PERF_COUNTS; k++)
            EXPECT_EQ(c[17 + k], std::to_string(k)) << lines[i];
        EXPECT_EQ(c[28], fr == 70 || fr == 20 || fr == 30 || fr == 40 || fr == 50 || fr == 60 ? "1" : "0");
    }
    // The thumbnail decodes to the frame's picture without its alpha.
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(decode_png(read_text(d + "/f000070.png"), &w, &h, &rgb));
    ASSERT_EQ(w, 320);
    ASSERT_EQ(h, 180);
    std::vector<uint8_t> rgba(320 * 180 * 4);
    pattern(70, rgba.data());
    for (int i = 0; i < 320 * 180; i++)
        ASSERT_TRUE(!memcmp(&rgb[i * 3], &rgba[i * 4], 3)) << "pixel " << i;
}

TEST_F(Flight, AnUnusableFolderIsLogged) {
    std::string file = dir + "/plain";
    // A plain file where the folder should be makes creating a dump folder below it fail, for root
    // as well.
    ASSERT_TRUE(plat_file_write(file.c_str(), "x", 1));
    plat_setenv("QELT_FLIGHT_DIR", file.c_str());
    init();
    testing::internal::CaptureStderr();
    flight_request();
    // Requested before frame 1, the dump is due 16 frames later, so 20 frames reach it.
    for (uint64_t f = 1; f <= 20; f++)
        frame(f);
    std::string log = wait_log();
    EXPECT_NE(log.find("flight: cannot create " + file + "/"), std::string::npos) << log;
}

TEST(FlightPng, EncodesWhatZlibAndPngcheckRead) {
    struct Case {
        const char* what;
        int w, h;
        int kind;
    } cases[] = {
        {"thumbnail pattern", 320, 180, 0},
        {"flat (long matches)", 320, 180, 1},
        {"noise (literals)", 320, 180, 2},
        {"one pixel", 1, 1, 2},
        {"wide rows of noise", 12000, 3, 3},
    };
    // A fixed seed repeats the same noise in each run; it must not be 0, since the shifts and
    // exclusive ors below would then give zeros for ever.
    uint32_t seed = 12345;
    for (const Case& c : cases) {
        std::vector<uint8_t> rgba((size_t)c.w * c.h * 4);
        if (c.kind == 0)
            pattern(3, rgba.data());
        for (size_t i = 0; i < rgba.size(); i++) {
            if (c.kind == 1)
                rgba[i] = 77;
            // Kind 3 has noise in its first row of 4 * 12000 bytes, and the rows below copy it. A
            // raw row is then 36001 bytes, longer than deflate's window of 32768, while the copied
            // rows turn into zeros under the Paeth filter.
            if (c.kind == 2 || (c.kind == 3 && i < 4 * 12000)) {
                seed ^= seed << 13;
                seed ^= seed >> 17;
                seed ^= seed << 5;
                rgba[i] = (uint8_t)seed;
            }
            if (c.kind == 3 && i >= 4 * 12000)
                rgba[i] = rgba[i - 4 * 12000];
        }
        uint8_t* png = nullptr;
        // The encoder allocates the buffer and returns its length; the caller frees it.
        size_t n = flight_png(rgba.data(), c.w, c.h, &png);
        ASSERT_GT(n, 0u) << c.what;
        std::string s((const char*)png, n);
        free(png);
        int w = 0, h = 0;
        std::vector<uint8_t> rgb;
        ASSERT_TRUE(decode_png(s, &w, &h, &rgb)) << c.what;
        ASSERT_EQ(w, c.w);
        ASSERT_EQ(h, c.h);
        for (size_t i = 0; i < (size_t)c.w * c.h; i++)
            ASSERT_TRUE(!memcmp(&rgb[i * 3], &rgba[i * 4], 3)) << c.what << " pixel " << i;
        // The unpacked picture holds 172800 bytes of colour, so less than 2000 needs long matches.
        if (c.kind == 1)
            EXPECT_LT(n, 2000u) << "a flat picture is matched, not written as literals";
        // A second opinion from pngcheck, taken just where the tool is installed; the zlib check
        // above runs in either case.
        if (system("command -v pngcheck >/dev/null 2>&1") == 0) {
            char path[] = "/tmp/qelt_png_XXXXXX";
            int fd = mkstemp(path);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, s.data(), s.size()), (ssize_t)s.size());
            close(fd);
            std::string cmd = std::string("pngcheck -v ") + path + " >/dev/null 2>&1";
            EXPECT_EQ(system(cmd.c_str()), 0) << c.what;
            unlink(path);
        }
    }
}

}  // namespace
