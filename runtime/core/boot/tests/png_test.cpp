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

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/boot/boot.h"

namespace {

u32 be32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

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

// A path that is no regular file is written in place: a picture for
// /dev/full fails as a full disk does (through a link, so that the writer
// could only replace the link, never the device), and one for a FIFO reaches
// its reader.
TEST(Png, DevicesAndFifosAreWrittenInPlace)
{
    std::string d = tmpdir();
    std::string full = d + "/full.png";
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    u8 px[4 * 4 * 4] = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(rt_write_png(full.c_str(), px, 4, 4), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("png: cannot write " + full), std::string::npos) << err;
    struct stat st;
    ASSERT_EQ(lstat(full.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";

    std::string fifo = d + "/fifo.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    EXPECT_EQ(rt_write_png(fifo.c_str(), px, 4, 4), 1);
    u8 head[8] = {};
    EXPECT_EQ(read(rd, head, 8), 8);
    EXPECT_EQ(memcmp(head, "\x89PNG\r\n\x1a\n", 8), 0);
    close(rd);
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    unlink(full.c_str());
    unlink(fifo.c_str());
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
