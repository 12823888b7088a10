// The texture store over a scratch folder, without a GPU: the names it
// accepts, whole loads of zstd files made with libzstd's own frame API, raw
// reads on the reader threads and their failures, the start pass and its
// cap, and recorded sources checked with the zstd command-line tool.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <zstd.h>

#include "core/base/cfg.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/tex/dev_fixture/tex_files.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "gfx/vk/tex/vk_tex_knobs.h"
#include "gfx/vk/tex/vk_texpre_int.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;

// The bytes depend only on the seed and the position, so a failing comparison repeats in the next
// run, and two patterns of one seed agree over their common length. In each 4096 bytes the first
// 2048 keep all eight bits and the rest keep the low two, so those hold values 0 to 3 and compress
// well.
std::vector<uint8_t> pattern(uint64_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (uint64_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        // Runs of equal bytes so that zstd has something to do.
        v[i] = (uint8_t)((x >> 24) & (i % 4096 < 2048 ? 0xff : 0x03));
    }
    return v;
}

// The ASSERT macros need a function returning void, and they leave this helper only: after a
// failed write the calling test is marked failed but still runs on.
void write_file(const std::string& path, const void* p, size_t n)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(p, 1, n, f), n);
    fclose(f);
}

using tex_files::read_file;

// Padded with zeros to 16 lower-case digits, the form the store's names have: 0xdeadbeef gives
// 00000000deadbeef.
std::string hex16(uint64_t h)
{
    char b[32];
    snprintf(b, sizeof b, "%016llx", (unsigned long long)h);
    return b;
}

std::string hex8(uint32_t e)
{
    char b[16];
    snprintf(b, sizeof b, "%08x", e);
    return b;
}

// One zstd frame of data, with or without its content size in the header.
std::vector<uint8_t> frame(const uint8_t* p, size_t n, int with_size = 1)
{
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
    // With 0 the header leaves the content size out even when the library knows the input's
    // length, so this flag is what makes the frames of unknown size.
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, with_size);
    std::vector<uint8_t> out(ZSTD_compressBound(n));
    size_t r;
    if (with_size) {
        r = ZSTD_compress2(c, out.data(), out.size(), p, n);
    } else {
        // A streamed frame never learns its size up front.
        ZSTD_outBuffer ob{out.data(), out.size(), 0};
        ZSTD_inBuffer ib{p, n, 0};
        // The output has room for the worst case, so one call with ZSTD_e_end finishes the frame.
        // It returns the bytes still to be flushed, not a length, which is why the frame's size is
        // taken from ob.pos.
        r = ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end);
        r = ZSTD_isError(r) ? r : ob.pos;
    }
    ZSTD_freeCCtx(c);
    EXPECT_FALSE(ZSTD_isError(r));
    // An error gives an empty vector after the non-fatal expectation above, so an error code is
    // never used as a length.
    out.resize(ZSTD_isError(r) ? 0 : r);
    return out;
}

void append(std::vector<uint8_t>* a, const std::vector<uint8_t>& b) { a->insert(a->end(), b.begin(), b.end()); }

// A scratch store folder; each test sets the store's settings and starts it
// afresh.
struct Store : ::testing::Test {
    std::string dir;

    // The environment outlives a test within the process, so each setting a test may have changed
    // is set or cleared here. The knobs are read before the reset, so that the store starts from
    // the new values.
    void SetUp() override
    {
        char t[] = "/tmp/texpre_test.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        setenv("QELT_TEXPRE", dir.c_str(), 1);
        setenv("QELT_TEXPRE_WRITEBACK", "0", 1);
        // Recording has to be switched off by name: with write-back at 0 and this variable unset,
        // recording is on, as the fifth row of the Settings test shows.
        setenv("QELT_TEXPRE_RECORD", "0", 1);
        unsetenv("QELT_TEXPRE_MAX_MIB");
        unsetenv("QELT_TEXPRE_ASYNC");
        vk_tex_knobs_read();
        texpre_test_reset();
    }
    void TearDown() override
    {
        vk_tex_knobs_read();
        texpre_test_reset();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        unsetenv("QELT_TEXPRE");
    }
    // Starts the store over what the folder holds now.
    uint32_t start()
    {
        // A setenv has no effect on the store until the knobs are read again and the store is
        // reset, so tests change variables first and call this after.
        vk_tex_knobs_read();
        texpre_test_reset();
        EXPECT_EQ(vk_texpre_on(), 1);
        // The encoder id is part of every raw file's name. Tests therefore start the store once to
        // learn it, write their raw files, and start again so that the files are listed.
        return texpre_store()->enc;
    }
    // Hash 0x5555 gives 0000000000005555, then the encoder in 8 hex digits, then bc7.raw or
    // bc1.raw. Passing another encoder makes a file that this run must not use.
    std::string raw_path(uint64_t h, uint32_t enc, const char* type = "bc7")
    {
        return dir + "/" + hex16(h) + "." + hex8(enc) + "." + type + ".raw";
    }
};

// ---- names ----

TEST(TexpreNames, RawNamesMustReprintExactly)
{
    const uint32_t enc = 0x1a2b3c4d;
    struct Case {
        const char* name;
        // 1 is a raw file of this encoder, 0 a raw file of the store made by another encoder or by
        // none, and -1 a name that is not the store's. The start pass deletes files of the second
        // kind and has to leave the third alone, so the two must not be mixed up.
        int want;
        uint64_t h;
        // 1 stands for BC7 and 2 for BC1, as in the lookups that take a format.
        int bc;
    } cases[] = {
        {"00000000deadbeef.1a2b3c4d.bc7.raw", 1, 0xdeadbeef, 1},
        {"fedcba9876543210.1a2b3c4d.bc1.raw", 1, 0xfedcba9876543210ull, 2},
        {"00000000deadbeef.bc7.raw", 0, 0xdeadbeef, 1},          // the old form: no encoder
        {"00000000deadbeef.bc1.raw", 0, 0xdeadbeef, 2},
        {"00000000deadbeef.0a2b3c4d.bc7.raw", 0, 0xdeadbeef, 1}, // another encoder
        {"00000000deadbeef.11a2b3c4d.bc7.raw", 0, 0xdeadbeef, 1},// wider than 32 bits, still its reprint
        {"00000000DEADBEEF.1a2b3c4d.bc7.raw", -1, 0, 0},         // upper case hash
        {"00000000deadbeef.1A2B3C4D.bc7.raw", -1, 0, 0},         // upper case encoder
        {"0000000deadbeef.1a2b3c4d.bc7.raw", -1, 0, 0},          // 15 digits
        {"00000000deadbeef.a2b3c4d.bc7.raw", -1, 0, 0},          // 7-digit encoder
        {"00000000deadbeef.001a2b3c4d.bc7.raw", -1, 0, 0},       // padded past 8 digits
        {"00000000deadbeef.1a2b3c4d.bc5.raw", -1, 0, 0},
        {"00000000deadbeef.1a2b3c4d.bc7.raw.tmp", -1, 0, 0},
        {"00000000deadbeef.1a2b3c4d.bc7.raw.123.tmp", -1, 0, 0},
        {"00000000deadbeef.bc7.zst", -1, 0, 0},
        {"00000000deadbeef..bc7.raw", -1, 0, 0},
        {"00000000deadbeefx1a2b3c4d.bc7.raw", -1, 0, 0},
        {"00000000deadbeef.1a2b-c4d.bc7.raw", -1, 0, 0},
    };
    for (const Case& c : cases) {
        uint64_t h = 0;
        int bc = 0;
        EXPECT_EQ(texpre_raw_name(c.name, enc, &h, &bc), c.want) << c.name;
        // Hash and format are also checked for a result of 0, since such a name was still
        // understood. For -1 nothing is expected of them. The nine-digit encoder 11a2b3c4d belongs
        // to the 0 group: cut to 32 bits it would equal this run's 1a2b3c4d and pass for a current
        // file.
        if (c.want >= 0) {
            EXPECT_EQ(h, c.h) << c.name;
            EXPECT_EQ(bc, c.bc) << c.name;
        }
    }
}

TEST(TexpreNames, RegionBytesAndKeys)
{
    VkTexpreRegion r{13, 5, 3, 0, 0};   // 4 x 2 blocks, 3 slices
    EXPECT_EQ(vk_texpre_region_bytes(&r), 4u * 2 * 3 * 16);
    // In 32 bits 0xffffffff + 3 wraps to 2, which would give 0 blocks instead of 0x40000000. The
    // byte count is 2^34, so the product needs 64 bits too.
    VkTexpreRegion big{0xffffffffu, 1, 1, 0, 0};   // ceil without wrapping
    EXPECT_EQ(vk_texpre_region_bytes(&big), 0x40000000ull * 16);
    // A BC7 key is the hash itself and a BC1 key is the hash XORed with a constant, so both
    // formats of one texture can be in the store side by side.
    EXPECT_EQ(texpre_key(0x1234, 1), 0x1234u);
    EXPECT_EQ(texpre_key(0x1234, 2), 0x1234ull ^ 0x9E3779B97F4A7C15ull);
}

// ---- whole loads ----

TEST_F(Store, ZstFrameWalks)
{
    const uint64_t size = 2 * TEXPRE_CHUNK + 1000;   // three frames of at most 4 MiB
    std::vector<uint8_t> bc = pattern(size, 7);
    auto f0 = frame(bc.data(), TEXPRE_CHUNK);
    auto f1 = frame(bc.data() + TEXPRE_CHUNK, TEXPRE_CHUNK);
    auto f2 = frame(bc.data() + 2 * TEXPRE_CHUNK, 1000);
    auto f2short = frame(bc.data() + 2 * TEXPRE_CHUNK, 999);
    auto f2nosize = frame(bc.data() + 2 * TEXPRE_CHUNK, 1000, 0);
    ASSERT_EQ(ZSTD_getFrameContentSize(f2nosize.data(), f2nosize.size()), ZSTD_CONTENTSIZE_UNKNOWN);

    std::vector<uint8_t> good = f0, truncated, extra, nosize, short_sum;
    append(&good, f1);
    append(&good, f2);
    // Five bytes off the end damage only the last frame. The first two still decode, so the load
    // has to fail late, after part of the texture may have been written.
    truncated.assign(good.begin(), good.end() - 5);
    // The repeated last frame is valid in itself and brings the total to 1000 bytes more than the
    // texture. The load must notice that the file goes on after the buffer is full.
    extra = good;
    append(&extra, f2);
    nosize = f0;
    append(&nosize, f1);
    append(&nosize, f2nosize);
    short_sum = f0;
    append(&short_sum, f1);
    append(&short_sum, f2short);

    struct Case {
        const char* what;
        const std::vector<uint8_t>* file;
        int want;
    } cases[] = {
        {"three frames adding up to the size", &good, 1},
        {"the last frame cut short", &truncated, 0},
        {"one frame more than the size holds", &extra, 0},
        {"a frame that does not state its content size", &nosize, 0},
        {"frames adding up to one byte less", &short_sum, 0},
    };
    // File i gets hash 0x100 + i. The second loop counts from the same start in the same order, so
    // each case finds its own file.
    uint64_t h = 0x100;
    for (const Case& c : cases) {
        write_file(dir + "/" + hex16(h) + ".bc7.zst", c.file->data(), c.file->size());
        h++;
    }
    start();
    h = 0x100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The 4096 bytes after the texture are a guard: a decoder running past size, as the extra
        // frame would make it, changes the 0xA5 there. The guard is checked for the failing cases
        // as well.
        std::vector<uint8_t> dst(size + 4096, 0xA5);
        // The damaged files are found too, because listing does not check their frames. Only the
        // load shows whether the content is usable, so a caller needs to handle a 0 from it even
        // after this 1.
        EXPECT_EQ(vk_texpre_has(h), 1);
        EXPECT_EQ(vk_texpre_load(h, dst.data(), size), c.want);
        if (c.want) {
            EXPECT_EQ(memcmp(dst.data(), bc.data(), size), 0);
        }
        for (uint64_t i = size; i < dst.size(); i++)
            ASSERT_EQ(dst[i], 0xA5) << "written past the texture at " << i;
        h++;
    }
}

TEST_F(Store, ZstFileMadeByTheZstdToolLoads)
{
    // The command-line tool cuts its own frames; one frame stating its size.
    const uint64_t size = 300000;
    std::vector<uint8_t> bc = pattern(size, 3);
    const uint64_t h = 0xabc;
    std::string in = dir + "/in.bin", out = dir + "/" + hex16(h) + ".bc7.zst";
    write_file(in, bc.data(), bc.size());
    std::string cmd = "zstd -q -3 -f '" + in + "' -o '" + out + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    start();
    std::vector<uint8_t> dst(size);
    ASSERT_EQ(vk_texpre_load(h, dst.data(), size), 1);
    EXPECT_EQ(dst, bc);
    // The size asked for must be exactly what the file holds. dst has no room for the extra byte,
    // so the refusal must come without writing it.
    EXPECT_EQ(vk_texpre_load(h, dst.data(), size + 1), 0);
}

TEST_F(Store, RawOfTheWrongSizeFallsBackToTheZstFileAndBc1KeysApart)
{
    const uint64_t size = 65536;
    std::vector<uint8_t> bc = pattern(size, 11), bc1 = pattern(size / 2, 12);
    const uint64_t h = 0x5555;
    uint32_t enc = start();
    std::vector<uint8_t> z = frame(bc.data(), size);
    write_file(dir + "/" + hex16(h) + ".bc7.zst", z.data(), z.size());
    write_file(dir + "/" + hex16(h + 1) + ".bc7.zst", z.data(), z.size());
    // Two files now answer for hash h in BC7: a raw one 16 bytes short and a good compressed one.
    // Hash h + 1 has only the compressed one.
    write_file(raw_path(h, enc), bc.data(), size - 16);   // wrong size
    write_file(raw_path(h, enc, "bc1"), bc1.data(), bc1.size());
    start();
    // The raw file is refused by its size alone, and the load below then takes the compressed file
    // instead of failing.
    EXPECT_EQ(vk_texpre_raw(h, 1, size), 0);
    std::vector<uint8_t> dst(size);
    ASSERT_EQ(vk_texpre_load_bc(h, 1, dst.data(), size), 1);
    EXPECT_EQ(dst, bc);
    // The BC1 file is the BC1 entry, found by its own key, never the BC7 one.
    EXPECT_EQ(vk_texpre_raw(h, 2, bc1.size()), 1);
    std::vector<uint8_t> d1(bc1.size());
    ASSERT_EQ(vk_texpre_load_bc(h, 2, d1.data(), d1.size()), 1);
    EXPECT_EQ(d1, bc1);
    EXPECT_EQ(vk_texpre_has_bc(h + 1, 2), 0);
    EXPECT_EQ(vk_texpre_has_bc(h + 1, 1), 1) << "a BC7 file answers BC7 lookups only";
}

// ---- raw reads ----

TEST_F(Store, AsyncReadsFillTheirRangesAndWaitForThem)
{
    const uint64_t size = 9 * MiB + 12345;   // three helper threads per whole read
    std::vector<uint8_t> bc = pattern(size, 21);
    const uint64_t h = 0x77;
    uint32_t enc = start();
    write_file(raw_path(h, enc), bc.data(), size);
    start();
    ASSERT_EQ(vk_texpre_raw(h, 1, size), 1);
    std::vector<uint8_t> whole(size, 0), part(5 * MiB, 0), tail(100, 0);
    std::vector<uint64_t> tickets;
    // Each queued read gets a ticket of its own, by which its failure is asked for later. A ticket
    // is never 0, because 0 asks for a synchronous read.
    for (int i = 0; i < 3; i++)
        tickets.push_back(vk_texpre_ticket());
    EXPECT_NE(tickets[0], 0u);
    EXPECT_NE(tickets[0], tickets[1]);
    EXPECT_EQ(vk_texpre_read_at(h, 1, whole.data(), 0, size, size, tickets[0]), 1);
    // The arguments after the destination are offset, length, whole file size and ticket. This
    // range starts one byte past 3 MiB and ends one byte past 8 MiB, so neither end is aligned.
    // The next read ends exactly at the end of the file.
    EXPECT_EQ(vk_texpre_read_at(h, 1, part.data(), 3 * MiB + 1, part.size(), size, tickets[1]), 1);
    EXPECT_EQ(vk_texpre_read_at(h, 1, tail.data(), size - 100, 100, size, tickets[2]), 1);
    // Until this returns the reader threads may still be writing into the three buffers, so they
    // must stay alive and must not be compared earlier.
    vk_texpre_reads_wait();
    EXPECT_EQ(whole, bc);
    EXPECT_EQ(memcmp(part.data(), bc.data() + 3 * MiB + 1, part.size()), 0);
    EXPECT_EQ(memcmp(tail.data(), bc.data() + size - 100, 100), 0);
    for (uint64_t t : tickets)
        EXPECT_EQ(vk_texpre_failed(t), 0);
    // Synchronous, without a ticket: the same bytes, and a range past the end refused.
    std::vector<uint8_t> sync(4096, 0);
    EXPECT_EQ(vk_texpre_read_at(h, 1, sync.data(), 8 * MiB, 4096, size, 0), 1);
    EXPECT_EQ(memcmp(sync.data(), bc.data() + 8 * MiB, 4096), 0);
}

// A read can fail after its call has returned, so the failure has to show in three places: the
// destination is zeroed, the ticket reports it, and the key is no longer offered. Each change to a
// file comes after start(), so the store still believes what it listed.
TEST_F(Store, FailedReadsZeroTheirDestinationAndMarkTheTicket)
{
    const uint64_t size = 1 * MiB;
    std::vector<uint8_t> bc = pattern(size, 5);
    const uint64_t a = 0x1001, b = 0x1002, c = 0x1003;
    uint32_t enc = start();
    write_file(raw_path(a, enc), bc.data(), size);
    write_file(raw_path(b, enc), bc.data(), size);
    write_file(raw_path(c, enc), bc.data(), size);
    start();
    ASSERT_EQ(vk_texpre_has(a), 1);
    // The file shrank after the listing: the read must fail, not return a short texture.
    ASSERT_EQ(truncate(raw_path(a, enc).c_str(), size / 2), 0);
    uint64_t t = vk_texpre_ticket();
    std::vector<uint8_t> dst(size, 0xCC);
    EXPECT_EQ(vk_texpre_read_at(a, 1, dst.data(), 0, size, size, t), 1);   // queued
    vk_texpre_reads_wait();
    EXPECT_EQ(std::count(dst.begin(), dst.end(), 0), (long)size) << "a failed read leaves zeros";
    EXPECT_EQ(vk_texpre_failed(t), 1);
    EXPECT_EQ(vk_texpre_failed(t), 0) << "a ticket is reported once";
    EXPECT_EQ(vk_texpre_has(a), 0) << "the key stays bad for the run";
    // No compressed file exists for this hash, so with the raw key bad there is nothing to fall
    // back to.
    EXPECT_EQ(vk_texpre_load(a, dst.data(), size), 0);

    // A range past the file's end, queued and synchronous; a good read beside it.
    uint64_t t2 = vk_texpre_ticket(), t3 = vk_texpre_ticket();
    std::vector<uint8_t> d2(64, 0xCC), d3(size, 0);
    // The range begins 32 bytes before the end and asks for 64, so half of it exists. It still
    // counts as failed as a whole, and the good read queued beside it keeps its own result.
    EXPECT_EQ(vk_texpre_read_at(b, 1, d2.data(), size - 32, 64, size, t2), 1);
    EXPECT_EQ(vk_texpre_read_at(c, 1, d3.data(), 0, size, size, t3), 1);
    vk_texpre_reads_wait();
    EXPECT_EQ(vk_texpre_failed(t2), 1);
    EXPECT_EQ(vk_texpre_failed(t3), 0);
    EXPECT_EQ(d3, bc);

    setenv("QELT_TEXPRE_ASYNC", "0", 1);
    start();
    // The file goes away after the listing, so the store offers it until this read fails. With
    // async off the failure is the return value itself, even though a ticket is passed.
    ASSERT_EQ(unlink(raw_path(c, enc).c_str()), 0);
    std::vector<uint8_t> d4(size, 0xCC);
    EXPECT_EQ(vk_texpre_read_at(c, 1, d4.data(), 0, size, size, vk_texpre_ticket()), 0) << "synchronous: 0 at once";
    EXPECT_EQ(std::count(d4.begin(), d4.end(), 0), (long)size);
    EXPECT_EQ(vk_texpre_has(c), 0);
}

// ---- start pass ----

void set_mtime(const std::string& path, time_t s)
{
    // utimensat takes the access time first and the modification time second. Both are set, with
    // no nanoseconds, so the age order is exactly the one the test gives.
    struct timespec ts[2] = {{s, 0}, {s, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

TEST_F(Store, StartPassDeletesOtherEncodersAndTheOldestOverTheCap)
{
    uint32_t enc = start();
    const uint64_t size = 400 * 1024;
    std::vector<uint8_t> bc = pattern(size, 1);
    // Four of this encoder's files, 1.6 MiB against a cap of 1 MiB: the two
    // oldest go, whatever order their names list in.
    const uint64_t h[4] = {0x40, 0x10, 0x30, 0x20};
    const time_t when[4] = {1000, 4000, 2000, 3000};
    for (int i = 0; i < 4; i++) {
        write_file(raw_path(h[i], enc), bc.data(), size);
        set_mtime(raw_path(h[i], enc), when[i]);
    }
    // One flipped bit is enough to make another encoder's file, and the second name has no encoder
    // at all. Both must go whatever the cap is.
    std::string other = raw_path(0x50, enc ^ 1), old = dir + "/" + hex16(0x60) + ".bc7.raw";
    std::string keep_zst = dir + "/" + hex16(0x70) + ".bc7.zst", stray = dir + "/notes.txt";
    for (const std::string& p : {other, old, keep_zst, stray})
        write_file(p, bc.data(), 100);

    struct Case {
        const char* cap;
        bool kept[4];
    } cases[] = {
        {"1", {false, true, false, true}},   // 1000 and 2000 go
        {"0", {true, true, true, true}},     // no cap: only other encoders' files
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cap);
        setenv("QELT_TEXPRE_WRITEBACK", "1", 1);
        setenv("QELT_TEXPRE_MAX_MIB", c.cap, 1);
        start();
        // The pass runs beside the test, so files and totals are settled only after this wait.
        texpre_pass_wait();
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(access(raw_path(h[i], enc).c_str(), F_OK) == 0, c.kept[i]) << hex16(h[i]);
            EXPECT_EQ(vk_texpre_has(h[i]), c.kept[i] ? 1 : 0) << "deleted files are not read in this run";
        }
        EXPECT_NE(access(other.c_str(), F_OK), 0);
        EXPECT_NE(access(old.c_str(), F_OK), 0);
        EXPECT_EQ(access(keep_zst.c_str(), F_OK), 0);
        EXPECT_EQ(access(stray.c_str(), F_OK), 0);
        uint64_t left = 0;
        for (int i = 0; i < 4; i++)
            left += c.kept[i] ? size : 0;
        EXPECT_EQ(texpre_store()->disk_known, 1);
        // In the first case this is 2 x 409600 + 100 = 819300 bytes. The 100 bytes of notes.txt
        // are not in the sum, as it is not a file of the store.
        EXPECT_EQ(texpre_store()->disk, left + 100) << "the .zst file counts too";
        // Put the deleted ones back for the next case.
        for (int i = 0; i < 4; i++)
            if (!c.kept[i]) {
                write_file(raw_path(h[i], enc), bc.data(), size);
                set_mtime(raw_path(h[i], enc), when[i]);
            }
        for (const std::string& p : {other, old})
            write_file(p, bc.data(), 100);
    }
}

// The id of a process that has ended (a child made and waited for).
uint32_t ended_pid()
{
    pid_t c = fork();
    // _exit skips the exit handlers and the stdio buffers copied by fork, so the child does not
    // print the test's pending output a second time.
    if (c == 0)
        _exit(0);
    int st = 0;
    // Without the wait the child would stay a zombie and its id would still exist. Only after it
    // is reaped can the id stand for a dead writer.
    waitpid(c, &st, 0);
    return (uint32_t)c;
}

TEST(TexpreTmp, ADeadWritersTemporaryIsOneThePlatformCleansUp)
{
    char t[] = "/tmp/texpre_tmp.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    std::string target = std::string(t) + "/0000000000000001.00000002.bc7.raw";
    // The child names its temporary as the write-back does and dies before the rename.
    pid_t c = fork();
    if (c == 0) {
        char tmp[TEXPRE_PATH + 32];
        // The child cannot report through gtest, so its exit code says what went wrong: 2 when no
        // temporary name could be made, 3 when writing failed. The parent goes on only after 0.
        if (!texpre_tmp_path(tmp, sizeof tmp, target.c_str()))
            _exit(2);
        FILE* f = fopen(tmp, "wb");
        _exit(f && fputs("part", f) >= 0 && fclose(f) == 0 ? 0 : 3);
    }
    int st = 0;
    ASSERT_EQ(waitpid(c, &st, 0), c);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(plat_file_atomic_cleanup(target.c_str()), 1);
    // rmdir works only on an empty folder, so its success shows that the temporary is really gone.
    // The target itself was never created.
    std::string cmd = std::string("rmdir '") + t + "'";
    EXPECT_EQ(system(cmd.c_str()), 0) << "nothing left beside the target";
}

TEST_F(Store, StartPassDeletesDeadWritersTemporariesAndCapsEveryKeptFile)
{
    uint32_t enc = start();
    ASSERT_EQ(mkdir((dir + "/src").c_str(), 0755), 0);
    const uint64_t k300 = 300 * 1024;
    std::vector<uint8_t> b = pattern(k300, 5);
    // The parent process is running while the test runs, so its id stands for a writer that is
    // still busy, in a process other than this one.
    const uint32_t dead = ended_pid(), live = (uint32_t)getppid();
    std::string raw = raw_path(0xa1, enc), zst = dir + "/" + hex16(0xa2) + ".bc7.zst";
    std::string src = dir + "/src/" + hex16(0xa3) + ".astc.zst";
    // A temporary is the final name followed by process id, thread id and .tmp. The process id is
    // what tells a leftover from a write still going on.
    auto tmp = [](const std::string& f, uint32_t pid, uint32_t tid) {
        return f + "." + std::to_string(pid) + "." + std::to_string(tid) + ".tmp";
    };
    // Interrupted writes, 4 x 300 KiB: each kind the store writes, and the
    // write-back's older name without a process id.
    const std::string gone[] = {tmp(raw_path(0xb1, enc), dead, 11), tmp(zst, dead, 12),
                                tmp(dir + "/src/" + hex16(0xb3) + ".astc.zst", dead, 13),
                                raw_path(0xb4, enc) + ".4242.tmp"};
    // A writer still running in another process, and names that are not the store's.
    const std::string stay[] = {tmp(raw_path(0xc1, enc), live, 21), dir + "/notes.txt.1.2.tmp",
                                dir + "/src/notes.1.2.tmp"};
    for (const std::string& p : gone)
        write_file(p, b.data(), k300);
    for (const std::string& p : stay)
        write_file(p, b.data(), k300);
    // Kept files, oldest first: raw, compressed, recorded source.
    const std::string kept[] = {raw, zst, src};
    for (int i = 0; i < 3; i++) {
        write_file(kept[i], b.data(), k300);
        set_mtime(kept[i], 1000 + 1000 * i);
    }
    setenv("QELT_TEXPRE_MAX_MIB", "1", 1);
    setenv("QELT_TEXPRE_RECORD", "1", 1);   // recording alone runs the pass too
    start();
    texpre_pass_wait();
    for (const std::string& p : gone)
        EXPECT_NE(access(p.c_str(), F_OK), 0) << p;
    for (const std::string& p : stay)
        EXPECT_EQ(access(p.c_str(), F_OK), 0) << p;
    // 3 x 300 KiB kept + 300 KiB of the live writer is over 1 MiB: the oldest
    // kept file goes, and its texture is not read in this run.
    EXPECT_NE(access(raw.c_str(), F_OK), 0);
    EXPECT_EQ(vk_texpre_has(0xa1), 0);
    EXPECT_EQ(access(zst.c_str(), F_OK), 0);
    EXPECT_EQ(access(src.c_str(), F_OK), 0);
    EXPECT_EQ(vk_texpre_has(0xa2), 1);
    EXPECT_EQ(texpre_store()->disk_known, 1);
    // These are the compressed file, the recorded source and the live writer's temporary. The two
    // notes temporaries are 300 KiB each and are not counted.
    EXPECT_EQ(texpre_store()->disk, 3 * k300) << "what a write-back's admission counts";
}

TEST_F(Store, WriteBackRefusedAtTheCapAndTwiceForOneKey)
{
    uint32_t enc = start();
    std::vector<uint8_t> bc = pattern(700 * 1024, 2);
    write_file(raw_path(0x99, enc), bc.data(), bc.size());
    setenv("QELT_TEXPRE_WRITEBACK", "1", 1);
    setenv("QELT_TEXPRE_MAX_MIB", "1", 1);
    start();
    texpre_pass_wait();
    ASSERT_EQ(texpre_store()->disk, bc.size());
    EXPECT_EQ(vk_texpre_wb_begin(0x1, 1, 400 * 1024), nullptr) << "700 KiB + 400 KiB is over 1 MiB";
    // A write-back of no bytes is refused as well.
    EXPECT_EQ(vk_texpre_wb_begin(0x1, 1, 0), nullptr);
    // 700 + 200 KiB fits under 1024. The refusals above did not use up the key: only an admitted
    // write-back does.
    VkTexpreWb* w = vk_texpre_wb_begin(0x1, 1, 200 * 1024);
    ASSERT_NE(w, nullptr);
    // 700 + 200 + 100 KiB would still fit under the cap, so it is the key that is refused here,
    // not the size.
    EXPECT_EQ(vk_texpre_wb_begin(0x1, 1, 100 * 1024), nullptr) << "one write-back per key and run";
    vk_texpre_wb_end(w);   // no parts: dropped, its bytes no longer in flight
    EXPECT_EQ(texpre_store()->wb_pending, 0u);
    // A cap of 0 means no cap, which leaves the 256 MiB limit on bytes in flight as the only
    // bound. 300 MiB fails alone, 200 passes, and 100 more for another key fails because 200 + 100
    // is over it.
    setenv("QELT_TEXPRE_MAX_MIB", "0", 1);
    start();
    texpre_pass_wait();
    EXPECT_EQ(vk_texpre_wb_begin(0x2, 1, 300ull * MiB), nullptr) << "more than 256 MiB in flight";
    w = vk_texpre_wb_begin(0x2, 1, 200ull * MiB);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(vk_texpre_wb_begin(0x3, 1, 100ull * MiB), nullptr);
    vk_texpre_wb_end(w);
}

// ---- settings ----

TEST_F(Store, Settings)
{
    struct Case {
        // A null pointer leaves the variable unset, which is not the same as an empty string, and
        // D is replaced by the scratch folder. A cap that is no plain number in range, such as
        // 12x, -1 or twenty nines, falls back to the default of 40960 MiB.
        const char *texpre, *wb, *rec, *mib;
        int on, writeback, record;
        uint64_t cap;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, 0, 1, 0, 40960 * MiB},
        {"0", nullptr, nullptr, nullptr, 0, 1, 0, 40960 * MiB},
        {"", nullptr, nullptr, nullptr, 0, 1, 0, 40960 * MiB},
        {"D", nullptr, nullptr, "12", 1, 1, 0, 12 * MiB},
        {"D", "0", nullptr, "0", 1, 0, 1, 0},
        {"D", "0", "0", "12x", 1, 0, 0, 40960 * MiB},
        {"D", "yes", "1", "-1", 1, 1, 1, 40960 * MiB},
        {"D", "", "", "99999999999999999999", 1, 1, 0, 40960 * MiB},
    };
    auto put = [](const char* k, const char* v) { v ? setenv(k, v, 1) : unsetenv(k); };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.texpre ? c.texpre : "(unset)") + " " + (c.wb ? c.wb : "-") + " " +
                     (c.rec ? c.rec : "-") + " " + (c.mib ? c.mib : "-"));
        put("QELT_TEXPRE", c.texpre && !strcmp(c.texpre, "D") ? dir.c_str() : c.texpre);
        put("QELT_TEXPRE_WRITEBACK", c.wb);
        put("QELT_TEXPRE_RECORD", c.rec);
        put("QELT_TEXPRE_MAX_MIB", c.mib);
        vk_tex_knobs_read();
        texpre_test_reset();
        EXPECT_EQ(vk_texpre_on(), c.on);
        const TexpreStore* s = texpre_store();
        EXPECT_EQ(s->writeback, c.writeback);
        EXPECT_EQ(s->record, c.record);
        EXPECT_EQ(s->cap, c.cap);
        if (c.on) {
            EXPECT_STREQ(vk_texpre_dir(), dir.c_str());
        }
        // With write-back or recording on, start runs a pass over the folder. It must end before
        // the next row changes the settings and resets the store.
        texpre_pass_wait();
    }
    setenv("QELT_TEXPRE", "1", 1);
    setenv("QELT_TEXPRE_WRITEBACK", "0", 1);   // nothing made in the game folder
    vk_tex_knobs_read();
    texpre_test_reset();
    EXPECT_EQ(std::string(vk_texpre_dir()), std::string(cfg_game_dir()) + "/texpre");
    // A folder name of 1100 characters is too long to be taken, and the store falls back to the
    // same folder as for the value 1.
    std::string longer(1100, 'x');
    setenv("QELT_TEXPRE", longer.c_str(), 1);
    vk_tex_knobs_read();
    texpre_test_reset();
    EXPECT_EQ(std::string(vk_texpre_dir()), std::string(cfg_game_dir()) + "/texpre");
    // TearDown reads the knobs once more, so the variable has to name the scratch folder again by
    // then.
    setenv("QELT_TEXPRE", dir.c_str(), 1);
}

// ---- recorded sources ----

std::vector<uint8_t> zstd_tool_decompress(const std::string& path)
{
    std::vector<uint8_t> v;
    std::string cmd = "zstd -dc '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return v;
    uint8_t b[65536];
    size_t r;
    while ((r = fread(b, 1, sizeof b, p)) > 0)
        v.insert(v.end(), b, b + r);
    // The tool exits with 0 only if it could decode the whole file, so a cut or damaged file fails
    // here even if some bytes came out.
    EXPECT_EQ(pclose(p), 0);
    return v;
}

// Low byte first, written out by hand so that the expected file does not rest on the layout of the
// structs being tested: 5000 gives 88 13 00 00.
void put32(std::vector<uint8_t>* v, uint32_t x)
{
    for (int i = 0; i < 4; i++)
        v->push_back((uint8_t)(x >> (8 * i)));
}

TEST_F(Store, RecordWritesTheSourceLayout)
{
    setenv("QELT_TEXPRE_RECORD", "1", 1);
    start();
    nvn_texdesc d;
    // The description goes into the file as raw bytes, so any bit not set below must be a known
    // zero for the comparison to hold.
    memset(&d, 0, sizeof d);
    d.target = 1;
    d.format = 121;
    d.flags = 0x200;
    d.samples = 0;
    d.width = 20;
    d.height = 12;
    d.depth = 1;
    d.levels = 2;
    d.stride = 0;
    d.pkg_block_h = 0xfe;
    d.swizzle_r = 1;
    d.swizzle_g = 2;
    d.swizzle_b = 3;
    d.swizzle_a = 4;
    VkTexpreRegion rg[2] = {{20, 12, 1, 0, 0}, {10, 6, 1, 1, 0}};
    std::vector<uint8_t> storage = pattern(5000, 9);
    const uint64_t h = vk_texpre_hash(storage.data(), storage.size());
    vk_texpre_record(h, &d, rg, 2, storage.data(), storage.size());
    vk_texpre_record(h, &d, rg, 2, storage.data(), storage.size());   // the same hash again: ignored
    EXPECT_EQ(texpre_store()->n_rec, 1u);

    // The writer runs on a thread of its own: wait for the file (never longer than 10 s).
    std::string path = dir + "/src/" + hex16(h) + ".astc.zst";
    // The test reads the file as soon as its name exists, so it relies on the writer giving the
    // final name only to a complete file.
    for (int i = 0; i < 1000 && access(path.c_str(), F_OK) != 0; i++)
        usleep(10000);
    ASSERT_EQ(access(path.c_str(), F_OK), 0);

    // The expected content is a 64-byte header (8 of magic, 8 of storage size, 40 of description,
    // 4 of region count, 4 of zero), then two regions of 20 bytes, then the 5000 bytes of storage:
    // 5104 in all.
    std::vector<uint8_t> want;
    for (char ch : std::string("QELWTXP1"))
        want.push_back((uint8_t)ch);
    // The storage size is a 64-bit field, written here as its low word and then its high word.
    put32(&want, 5000);
    put32(&want, 0);
    for (uint32_t x : {1u, 121u, 0x200u, 0u, 20u, 12u, 1u, 2u, 0u})
        put32(&want, x);
    // The last word of the description is packed: the block height in the low 8 bits, then four
    // swizzles of 3 bits each at bits 8, 11, 14 and 17. Here that makes 0x8D1FE.
    put32(&want, 0xfeu | 1u << 8 | 2u << 11 | 3u << 14 | 4u << 17);
    put32(&want, 2);
    put32(&want, 0);
    for (uint32_t x : {20u, 12u, 1u, 0u, 0u, 10u, 6u, 1u, 1u, 0u})
        put32(&want, x);
    want.insert(want.end(), storage.begin(), storage.end());
    EXPECT_EQ(zstd_tool_decompress(path), want);
    std::vector<uint8_t> z = read_file(path);
    // The frame must state its content size, 5104 here, so a reader can size its buffer before
    // decompressing.
    EXPECT_EQ(ZSTD_getFrameContentSize(z.data(), z.size()), want.size());
    EXPECT_EQ(ZSTD_findFrameCompressedSize(z.data(), z.size()), z.size()) << "one frame";
}

} // namespace
