// The pure rules of background building and the keys file: how many workers
// a machine gets, what a crash marker's text says, and the set of record
// hashes that keeps a state from being written twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <functional>
#include <string>

#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "run.h"

namespace {

TEST(WorkerCount, ProcessorsMemoryAndSetting)
{
    struct Case {
        uint32_t cpus;
        uint64_t mib;
        const char* setting;
        int workers;
    } cases[] = {
        {4, 16384, nullptr, 2},   // fewer than 8 processors
        {7, 16384, nullptr, 2},
        {8, 16384, nullptr, 2},   // a quarter of them from 8 on
        {12, 16384, nullptr, 3},
        {15, 32768, nullptr, 3},
        {32, 16384, nullptr, 4},  // at most 4
        {64, 65536, nullptr, 4},
        {32, 12000, nullptr, 1},  // below 14 GiB of memory
        {32, 14335, nullptr, 1},
        {32, 14336, nullptr, 4},
        {32, 0, nullptr, 4},      // memory unknown
        {32, 12000, "3", 3},      // the setting wins, capped at 4
        {4, 16384, "9", 4},
        {12, 16384, "1", 1},
        {12, 16384, "0", 3},      // not a positive integer: ignored
        {12, 16384, "-2", 3},
        {12, 16384, "2x", 3},
        {12, 16384, "", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cpus) + " cpus, " + std::to_string(c.mib) + " MiB, " +
                     (c.setting ? c.setting : "(unset)"));
        EXPECT_EQ(pipe_worker_count(c.cpus, c.mib, c.setting), c.workers);
    }
}

TEST(CrashMarker, IdentityLine)
{
    VkPhysicalDeviceProperties p{};
    p.vendorID = 0x10de;
    p.deviceID = 0x2484;
    p.driverVersion = 2222981376u;
    strcpy(p.deviceName, "NVIDIA GeForce RTX 3070");
    char line[400];
    marker_identity(&p, line, sizeof line);
    EXPECT_STREQ(line, "10de:2484 NVIDIA GeForce RTX 3070 driver 2222981376\n");
}

TEST(CrashMarker, TextTable)
{
    const std::string id = "1002:73bf AMD Radeon driver 42\n";
    const std::string long_ver(80, 'v');
    struct Case {
        const char* name;
        std::string text;
        bool missing;
        int count;            // -1: start afresh
        std::string version;
    } cases[] = {
        {"no marker", "", true, -1, ""},
        {"empty", "", false, -1, ""},
        {"shorter than the identity line", id.substr(0, 10), false, -1, ""},
        {"another GPU", "1002:73bf AMD Radeon driver 43\ndied 2\nbuild 1.0.3\n", false, -1, ""},
        {"one death", id + "died 1\nbuild 1.0.3\n", false, 1, "1.0.3"},
        {"two deaths", id + "died 2\nbuild 1.0.2\n", false, 2, "1.0.2"},
        {"many deaths", id + "died 17\nbuild x\n", false, 17, "x"},
        {"no count", id + "build 1.0.3\n", false, 1, ""},
        {"zero count", id + "died 0\nbuild 1.0.3\n", false, 1, "1.0.3"},
        {"negative count", id + "died -4\nbuild 1.0.3\n", false, 1, "1.0.3"},
        {"no version", id + "died 2\n", false, 2, ""},
        {"version without a newline", id + "died 2\nbuild 1.0.3", false, 2, "1.0.3"},
        {"long version", id + "died 2\nbuild " + long_ver + "\n", false, 2, long_ver.substr(0, 63)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char ver[64] = "junk";
        int n = marker_parse(c.missing ? nullptr : c.text.data(), c.text.size(), id.c_str(), ver, sizeof ver);
        EXPECT_EQ(n, c.count);
        if (n > 0)
            EXPECT_EQ(std::string(ver), c.version);
    }
}

struct SeenSet : ::testing::Test {
    void SetUp() override { keys_reset(); }
    void TearDown() override { keys_reset(); }
};

TEST_F(SeenSet, NewOnceThenKnownAcrossGrowth)
{
    // Hashes that share their low bits probe into one run of slots; 20000
    // of them make the set grow from 4096 slots three times.
    const uint32_t n = 20000;
    for (uint32_t i = 1; i <= n; i++)
        ASSERT_EQ(seen_add((uint64_t)i << 32 | 7), 1) << i;
    EXPECT_EQ(g_keys.seen_n, n);
    EXPECT_GE(g_keys.seen_cap, 2 * n + 2);
    EXPECT_EQ(g_keys.seen_cap & (g_keys.seen_cap - 1), 0u);
    for (uint32_t i = 1; i <= n; i++)
        ASSERT_EQ(seen_add((uint64_t)i << 32 | 7), 0) << i;
    EXPECT_EQ(seen_add(0xfeedull), 1);
    EXPECT_EQ(seen_add(0xfeedull), 0);
}

// A keys file that is rewritten (its last record torn) is replaced whole or
// not at all: a write that fails part-way (the file size limit of a child
// process stands in for a full disk or a crash) leaves the old file.
TEST(KeysFlush, AFailedRewriteLeavesTheOldFile)
{
    TempDir tmp;
    std::string path = tmp.file("pipeline-keys.bin");
    std::string old = "QEL_PKEY" + std::string("\x05\0\0\0\xb0\x01\0\0", 8) + std::string(2 * 432 + 100, 'x');
    ASSERT_TRUE(write_text(path, old));
    std::string err;
    int code = run_child(
        [&] {
            snprintf(g_keys.path, sizeof g_keys.path, "%s", path.c_str());
            g_keys.header_ok = 0;
            g_keys.pend = (KeyRec*)calloc(3, sizeof(KeyRec));
            g_keys.pend_n = g_keys.pend_cap = 3;
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {64, 64};
            setrlimit(RLIMIT_FSIZE, &rl);
            keys_flush();
            return g_keys.header_ok;
        },
        &err);
    EXPECT_EQ(code, 0);   // not taken as written
    EXPECT_EQ(read_text(path), old);
}

// An append that fails part-way is cut back to the records before it.
TEST(KeysFlush, AFailedAppendLeavesWholeRecords)
{
    TempDir tmp;
    std::string path = tmp.file("pipeline-keys.bin");
    std::string old = "QEL_PKEY" + std::string("\x05\0\0\0\xb0\x01\0\0", 8) + std::string(432, 'x');
    ASSERT_TRUE(write_text(path, old));
    std::string err;
    int code = run_child(
        [&] {
            snprintf(g_keys.path, sizeof g_keys.path, "%s", path.c_str());
            g_keys.header_ok = 1;
            g_keys.pend = (KeyRec*)calloc(2, sizeof(KeyRec));
            g_keys.pend_n = g_keys.pend_cap = 2;
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {600, 600};
            setrlimit(RLIMIT_FSIZE, &rl);
            keys_flush();
            return 0;
        },
        &err);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_text(path), old);
}

// Pending records in a buffer of their own, as the open and the noting
// leave them.
KeyRec* pending_of(const std::string& bytes)
{
    KeyRec* r = (KeyRec*)malloc(bytes.size());
    memcpy(r, bytes.data(), bytes.size());
    g_keys.pend = r;
    g_keys.pend_n = g_keys.pend_cap = (uint32_t)(bytes.size() / sizeof(KeyRec));
    return r;
}

const std::string kKeysHeader = "QEL_PKEY" + std::string("\x05\0\0\0\xb0\x01\0\0", 8);

// The whole records of a torn file are only on disk until a rewrite
// succeeds: a rewrite that fails (a full disk) must not let the next one
// replace the file without them.
TEST(KeysFlush, AFailedRewriteKeepsTheOldRecordsForTheNextOne)
{
    TempDir tmp;
    std::string path = tmp.file("pipeline-keys.bin");
    const std::string a(432, 'a'), b(432, 'b'), c(432, 'c');
    ASSERT_TRUE(write_text(path, kKeysHeader + a + b + std::string(100, 't')));
    std::string err;
    int code = run_child(
        [&] {
            snprintf(g_keys.path, sizeof g_keys.path, "%s", path.c_str());
            g_keys.header_ok = 0;
            pending_of(a + b);   // the torn file's whole records
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit was;
            getrlimit(RLIMIT_FSIZE, &was);
            struct rlimit rl = {64, was.rlim_max};
            setrlimit(RLIMIT_FSIZE, &rl);
            keys_flush();
            if (g_keys.header_ok)
                return 2;
            setrlimit(RLIMIT_FSIZE, &was);
            pending_of(c);        // a state noted after the failure
            keys_flush();
            return g_keys.header_ok ? 0 : 3;
        },
        &err);
    EXPECT_EQ(code, 0) << err;
    std::string now = read_text(path);
    EXPECT_EQ(now.size(), 16 + 3 * 432u);
    EXPECT_TRUE(now == kKeysHeader + a + b + c);
}

// A keys file deleted while the game runs: the next flush writes a file that
// the next start can read, header first.
TEST(KeysFlush, AFileGoneSinceTheOpenIsWrittenWithItsHeader)
{
    TempDir tmp;
    std::string path = tmp.file("pipeline-keys.bin");
    const std::string a(432, 'a');
    std::string err;
    int code = run_child(
        [&] {
            snprintf(g_keys.path, sizeof g_keys.path, "%s", path.c_str());
            g_keys.header_ok = 1;   // the file was whole when it was opened
            pending_of(a);
            keys_flush();
            return g_keys.header_ok ? 0 : 2;
        },
        &err);
    EXPECT_EQ(code, 0) << err;
    std::string now = read_text(path);
    EXPECT_EQ(now.size(), 16 + 432u);
    EXPECT_TRUE(now == kKeysHeader + a);
}

TEST(KeyRecord, OnlyWhatTheDeviceTakesReachesTheDriver)
{
    VkPhysicalDeviceLimits lim{};
    lim.framebufferColorSampleCounts = VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
    lim.framebufferDepthSampleCounts = VK_SAMPLE_COUNT_1_BIT;
    lim.maxVertexInputAttributeOffset = 2047;
    lim.maxVertexInputBindingStride = 2048;
    auto attr = [](uint32_t fmt, uint32_t off, uint32_t stream) { return fmt | off << 8 | stream << 27; };
    struct Case {
        const char* name;
        std::function<void(KeyRec&)> change;
        int ok;
    } cases[] = {
        {"as recorded", [](KeyRec&) {}, 1},
        {"no colour target", [](KeyRec& r) { r.s.color_fmt[0] = 0; }, 1},
        {"colour format that does not map", [](KeyRec& r) { r.s.color_fmt[3] = 100000; }, 0},
        {"negative colour format", [](KeyRec& r) { r.s.color_fmt[0] = -5; }, 0},
        {"depth target", [](KeyRec& r) { r.s.depth_fmt = 51; }, 1},
        {"depth format that does not map", [](KeyRec& r) { r.s.depth_fmt = 100000; }, 0},
        {"samples 0 taken as 1", [](KeyRec& r) { r.s.samples = 0; }, 1},
        {"4 samples", [](KeyRec& r) { r.s.samples = 4; }, 1},
        {"4 samples with depth the device renders with 1 only", [](KeyRec& r) { r.s.samples = 4; r.s.depth_fmt = 51; },
         0},
        {"8 samples", [](KeyRec& r) { r.s.samples = 8; }, 0},
        {"3 samples", [](KeyRec& r) { r.s.samples = 3; }, 0},
        {"offset at the limit", [&](KeyRec& r) { r.s.vattr[2] = attr(1, 2047, 1); }, 1},
        {"offset past the limit", [&](KeyRec& r) { r.s.vattr[2] = attr(1, 2048, 1); }, 0},
        {"stride at the limit", [&](KeyRec& r) { r.s.vattr[0] = attr(1, 0, 2); r.s.vstream[2].stride = 2048; }, 1},
        {"stride past the limit", [&](KeyRec& r) { r.s.vattr[0] = attr(1, 0, 2); r.s.vstream[2].stride = 2049; }, 0},
        {"stride of a stream no attribute reads", [](KeyRec& r) { r.s.vstream[9].stride = 1u << 30; }, 1},
        // Bit 31 (streams 16-31) marks a word read as having no format: its
        // location is fed from the fallback binding, whatever its fields say.
        {"bit 31 set", [&](KeyRec& r) { r.s.vattr[0] = attr(1, 0, 16); }, 1},
        {"bit 31 set with an offset and stream past the limits",
         [&](KeyRec& r) { r.s.vattr[3] = attr(1, 4000, 31); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyRec r;
        memset(&r, 0, sizeof r);
        vk_pipe_state_defaults(&r.s);
        r.s.vs = r.s.fs = nullptr;
        r.s.color_fmt[0] = 37;
        r.s.vattr[0] = attr(1, 16, 0);
        r.s.vstream[0].stride = 32;
        c.change(r);
        EXPECT_EQ(key_rec_ok(&r, &lim), c.ok);
    }
}

}  // namespace
