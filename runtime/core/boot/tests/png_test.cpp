// The PNG writer, checked by an independent decoder (zlib, and pngcheck when
// installed), and the shot series rules.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/boot/boot.h"

namespace {

u32 be32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

void write_file(const std::string& p, const std::string& bytes)
{
    FILE* f = fopen(p.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

std::string tmpdir()
{
    char t[] = "/tmp/qelt-png-XXXXXX";
    return mkdtemp(t) ? t : "/tmp";
}

// Reads the PNG, checks every chunk's CRC with zlib, inflates IDAT and
// returns the unfiltered RGBA pixels.
std::vector<u8> decode(const std::string& path, u32* w, u32* h)
{
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_TRUE(f);
    std::vector<u8> b;
    u8 buf[65536];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    if (f)
        fclose(f);
    static const u8 sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_EQ(0, memcmp(b.data(), sig, 8));
    std::vector<u8> idat;
    size_t at = 8;
    bool end = false;
    while (at + 12 <= b.size()) {
        u32 len = be32(&b[at]);
        std::string type((const char*)&b[at + 4], 4);
        uLong crc = crc32(0, &b[at + 4], len + 4);
        EXPECT_EQ(crc, be32(&b[at + 8 + len])) << type;
        if (type == "IHDR") {
            *w = be32(&b[at + 8]);
            *h = be32(&b[at + 12]);
            EXPECT_EQ(b[at + 16], 8);
            EXPECT_EQ(b[at + 17], 6);
        } else if (type == "IDAT") {
            idat.insert(idat.end(), &b[at + 8], &b[at + 8] + len);
        } else if (type == "IEND") {
            end = true;
        }
        at += 12 + len;
    }
    EXPECT_TRUE(end);
    std::vector<u8> raw((size_t)(*w * 4 + 1) * *h);
    uLongf rlen = raw.size();
    EXPECT_EQ(Z_OK, uncompress(raw.data(), &rlen, idat.data(), idat.size()));
    EXPECT_EQ(rlen, raw.size());
    std::vector<u8> px;
    for (u32 y = 0; y < *h; y++) {
        EXPECT_EQ(raw[y * (*w * 4 + 1)], 0);
        px.insert(px.end(), &raw[y * (*w * 4 + 1) + 1], &raw[y * (*w * 4 + 1) + 1] + *w * 4);
    }
    return px;
}

TEST(Png, DecodesToTheSamePixels)
{
    std::string d = tmpdir();
    struct Size {
        u32 w, h;
    } sizes[] = {{1, 1}, {3, 2}, {200, 100}, {129, 257}};  // the larger ones need several stored blocks
    for (const Size& s : sizes) {
        std::vector<u8> px(4ull * s.w * s.h);
        for (size_t i = 0; i < px.size(); i++)
            px[i] = (u8)(i * 31 + i / 7);
        std::string p = d + "/nested/deeper/shot.png";  // the folders do not exist yet
        EXPECT_EQ(rt_write_png(p.c_str(), px.data(), s.w, s.h), 1);
        u32 w = 0, h = 0;
        EXPECT_EQ(decode(p, &w, &h), px);
        EXPECT_EQ(w, s.w);
        EXPECT_EQ(h, s.h);
        if (access("/usr/bin/pngcheck", X_OK) == 0)
            EXPECT_EQ(0, system(("/usr/bin/pngcheck -q " + p).c_str()));
    }
}

TEST(Png, UnwritablePathIsLoggedNotFatal)
{
    u8 px[4] = {1, 2, 3, 4};
    testing::internal::CaptureStderr();
    EXPECT_EQ(rt_write_png("/proc/qelt-no/x.png", px, 1, 1), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("png: cannot write /proc/qelt-no/x.png"), std::string::npos);
}

std::vector<u8> file_bytes(const std::string& path)
{
    std::vector<u8> b;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return b;
    int c;
    while ((c = fgetc(f)) != EOF)
        b.push_back((u8)c);
    fclose(f);
    return b;
}

// A write that runs out of room part way (a file size limit stands in for a
// full disk) reports failure and leaves the picture already at the path
// whole, with nothing else left in the folder.
TEST(Png, FailedWriteKeepsTheOldFile)
{
    std::string d = tmpdir();
    std::string p = d + "/shot.png";
    std::vector<u8> small(4 * 4 * 4, 9);
    ASSERT_EQ(rt_write_png(p.c_str(), small.data(), 4, 4), 1);
    std::vector<u8> before = file_bytes(p);

    std::vector<u8> big(4ull * 128 * 128, 77);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit lim = old;
    lim.rlim_cur = 4096;
    void (*prev)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    testing::internal::CaptureStderr();
    int ok = rt_write_png(p.c_str(), big.data(), 128, 128);
    std::string err = testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, prev);

    EXPECT_EQ(ok, 0);
    EXPECT_NE(err.find("png: cannot write " + p), std::string::npos);
    EXPECT_TRUE(file_bytes(p) == before) << "the picture at the path was damaged";
    std::vector<std::string> names;
    if (DIR* dir = opendir(d.c_str())) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(dir);
    }
    EXPECT_EQ(names, std::vector<std::string>{"shot.png"});
    unlink(p.c_str());
    rmdir(d.c_str());
}

// What a path holds already is replaced only when it is a picture or empty:
// a FIFO (the control channel, whose reader would die unreported), a device
// reached through a link, a folder and a file of another kind stay as they
// were, with one line saying why; an old PNG and an empty file give way.
TEST(Png, OnlyAPictureOrAnEmptyFileIsReplaced)
{
    std::string d = tmpdir();
    u8 px[4 * 4 * 4] = {};
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        int written;
    } cases[] = {
        {"fifo.png", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, 0},
        {"full.png", [](const std::string& p) { ASSERT_EQ(symlink("/dev/full", p.c_str()), 0); }, 0},
        {"dir.png", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, 0},
        {"text.png", [](const std::string& p) { write_file(p, "x"); }, 0},
        {"short.png", [](const std::string& p) { write_file(p, "\x89PNG"); }, 0},
        {"old.png", [](const std::string& p) { write_file(p, std::string("\x89PNG\r\n\x1a\nold", 11)); }, 1},
        {"empty.png", [](const std::string& p) { write_file(p, ""); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = d + "/" + c.name;
        c.make(p);
        struct stat before;
        ASSERT_EQ(lstat(p.c_str(), &before), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(rt_write_png(p.c_str(), px, 4, 4), c.written);
        std::string err = testing::internal::GetCapturedStderr();
        struct stat after;
        ASSERT_EQ(lstat(p.c_str(), &after), 0);
        if (c.written) {
            u32 w = 0, h = 0;
            EXPECT_EQ(decode(p, &w, &h).size(), 64u);
            EXPECT_EQ(err.find("not replaced"), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find("png: " + p + " exists and is not a PNG: not replaced"), std::string::npos) << err;
            EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << "the path's kind changed";
            EXPECT_EQ(after.st_size, before.st_size) << "the path's content changed";
        }
        if (S_ISDIR(after.st_mode))
            rmdir(p.c_str());
        else
            unlink(p.c_str());
    }
    std::vector<std::string> left;
    if (DIR* dir = opendir(d.c_str())) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.')
                left.push_back(e->d_name);
        closedir(dir);
    }
    EXPECT_TRUE(left.empty()) << "a temporary was left: " << left[0];
    rmdir(d.c_str());
}

// A size whose raw image (4 x width + 1 bytes a row, times height) passes
// 2^64 must not wrap to a small buffer: 0xffff800c x 0x40001ffd wraps to
// 794,477 bytes.
TEST(PngDeathTest, SizeThatWrapsIsRefused)
{
    u8 px[4] = {1, 2, 3, 4};
    std::string d = tmpdir();
    std::string p = d + "/wrap.png";
    EXPECT_EXIT(rt_write_png(p.c_str(), px, 0xffff800cu, 0x40001ffdu), ::testing::ExitedWithCode(70),
                "boot: out of memory for the shot");
    rmdir(d.c_str());
}

TEST(Shots, SeriesRules)
{
    ShotSeries s;
    ASSERT_TRUE(shot_series_parse("100-200:50", &s));
    std::vector<u64> hit;
    for (u64 c = 1; c <= 300; c++)
        if (shot_series_due(&s, c, -1))
            hit.push_back(c);
    EXPECT_EQ(hit, (std::vector<u64>{100, 150, 200}));
    EXPECT_FALSE(shot_series_parse("100-200:0", &s));
    EXPECT_FALSE(shot_series_parse("garbage", &s));
    EXPECT_FALSE(shot_series_parse("w1-2:0", &s));
    ASSERT_TRUE(shot_series_parse("w1.5-3:0.5", &s));
    EXPECT_EQ(s.lo, 1500000u);
    std::vector<int64_t> times = {-1, 1000000, 1600000, 1700000, 2100000, 2950000, 3100000, 9000000};
    std::vector<int64_t> shots;
    for (int64_t t : times)
        if (shot_series_due(&s, 0, t))
            shots.push_back(t);
    // A present that jumps over several steps yields one shot.
    EXPECT_EQ(shots, (std::vector<int64_t>{1600000, 2100000, 2950000, 3100000}));
}

TEST(Shots, BoxFilter)
{
    // 1920 x 1080 to 480 x 270 averages 4 x 4 pixels.
    std::vector<u8> src(1920ull * 1080 * 4);
    for (u32 y = 0; y < 1080; y++)
        for (u32 x = 0; x < 1920; x++) {
            u8* p = &src[4 * (y * 1920ull + x)];
            p[0] = (u8)(x % 4 * 10);
            p[1] = (u8)(y % 4 * 20);
            p[2] = 200;
            p[3] = 7;
        }
    std::vector<u8> out(480 * 270 * 4);
    shot_shrink(src.data(), 1920, 1080, out.data(), 480, 270, 1);
    EXPECT_EQ(out[0], 200);  // red and blue swapped
    EXPECT_EQ(out[1], 30);
    EXPECT_EQ(out[2], 15);
    EXPECT_EQ(out[3], 255);
}

TEST(Shots, RequestIsTakenOnce)
{
    rt_shot_request("/tmp/a.png");
    rt_shot_request("/tmp/b.png");  // replaces the pending one
    char* p = rt_shot_take();
    ASSERT_TRUE(p);
    EXPECT_STREQ(p, "/tmp/b.png");
    free(p);
    EXPECT_EQ(rt_shot_take(), nullptr);
}

}  // namespace
