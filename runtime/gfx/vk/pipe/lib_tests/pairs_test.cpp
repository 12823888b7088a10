// The pairs prewarm without a device: the pairs file checks, the compute jobs
// a file yields (splits, heavy programs last, drops), the stuck list and the
// give-up when a build never comes back. Compute shaders are compiled from
// GLSL in the build; the compute warm-up is a recorder of our own that may
// hang on one program.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "gfx/vk/pipe/vk_pipe_knobs.h"
#include "platform/platform.h"
#include "run.h"

namespace {

const char* const GPU = "10de:2684:00112233445566778899aabbccddeeff";

std::string hex(const uint8_t* k)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; i++) {
        s += d[k[i] >> 4];
        s += d[k[i] & 15];
    }
    return s;
}

std::vector<uint8_t> slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The prepared-shader folder is read once per process: one for every test.
const std::string& spirv_dir()
{
    static TempDir t;
    static std::string d = [] {
        std::string p = t.path + "/spirv";
        mkdir(p.c_str(), 0755);
        setenv("QELT_SPIRV", p.c_str(), 1);
        return p;
    }();
    return d;
}

struct Id {
    uint8_t b[32];
};

// A prepared shader from a fixture (or none: only an id), under a key of its
// own.
Id make_shader(const char* fixture, const char* res)
{
    static int n = 0;
    Id id;
    for (int i = 0; i < 32; i++)
        id.b[i] = (uint8_t)(0x31 + i * 5 + n * 11);
    id.b[0] = (uint8_t)n++;
    id.b[1] = 0x77;
    if (!fixture)
        return id;
    const std::string& dir = spirv_dir();
    std::vector<uint8_t> spv = slurp(std::string(LIB_FIXTURES) + "/" + fixture + ".spv");
    EXPECT_FALSE(spv.empty()) << fixture;
    std::string h = hex(id.b);
    write_text(dir + "/" + h + ".spv", std::string(spv.begin(), spv.end()));
    write_text(dir + "/" + h + ".res.json", res);
    return id;
}

std::string pairs_bytes(const std::vector<PairRec>& recs, uint32_t version = 3, const char* magic = "QEL_PAIR")
{
    PairsHeader h;
    memcpy(h.magic, magic, 8);
    h.version = version;
    h.count = (uint32_t)recs.size();
    std::string s((const char*)&h, sizeof h);
    s.append((const char*)recs.data(), recs.size() * sizeof(PairRec));
    return s;
}

PairRec compute_rec(const Id& id)
{
    PairRec r{};
    memcpy(r.vs, id.b, 32);
    r.flags = 2;
    return r;
}

// The compute warm-up of the tests: records (key, split) in call order and
// hangs hang_ms in the driver (the lock released, as the real one does) on
// the program hang_key, split 0.
std::mutex calls_lock;
std::vector<std::pair<std::string, int>> calls;
std::string hang_key;
uint32_t hang_ms;

int fake_warm(const GfxShader* cs, int first)
{
    std::string k = hex(gfx_shader_key(cs));
    {
        std::lock_guard<std::mutex> g(calls_lock);
        calls.emplace_back(k, first);
    }
    if (k == hang_key && first == 0) {
        plat_mutex_unlock(&g_pipe.lock);
        plat_sleep_ms(hang_ms);
        plat_mutex_lock(&g_pipe.lock);
    }
    return 1;
}

struct Pairs : ::testing::Test {
    TempDir tmp;
    std::string path;
    PipeGlobals saved = g_pipe;
    int (*saved_warm)(const GfxShader*, int) = pairs_cs_warm;

    void SetUp() override
    {
        spirv_dir();
        path = tmp.file("pipeline-pairs.bin");
        memset(&g_pipe, 0, sizeof g_pipe);   // no libraries: compute records only
        pairs_cs_warm = fake_warm;
        calls.clear();
        hang_key.clear();
        setenv("QELT_PAIRS_THREADS", "1", 1);
        unsetenv("QELT_PAIRS_STALL_MS");
        vk_pipe_knobs_read();
    }
    void TearDown() override
    {
        // Detached workers of a give-up finish before the next test.
        for (int i = 0; i < 1000 && pairs_busy(); i++)
            plat_sleep_ms(10);
        EXPECT_EQ(pairs_busy(), 0u);
        pairs_cs_warm = saved_warm;
        g_pipe = saved;
        unsetenv("QELT_PAIRS_THREADS");
        unsetenv("QELT_PAIRS_STALL_MS");
        vk_pipe_knobs_read();
    }
    std::string run()
    {
        return capture_stderr([&] { pairs_prewarm_at(path.c_str(), GPU); });
    }
    std::vector<std::pair<std::string, int>> taken()
    {
        std::lock_guard<std::mutex> g(calls_lock);
        return calls;
    }
};

TEST_F(Pairs, FilesThatAreNotAListOfPairsBuildNothing)
{
    Id cs = make_shader("light.comp", R"({"stage":"cs","cs_table":"0,0,0,0,0,0,0"})");
    std::string one = pairs_bytes({compute_rec(cs)});
    const std::string none = "vk_pipeline: no " + path + ": shader libraries are built as the game draws";
    const std::string other =
        "vk_pipeline: " + path + " has another format or version; shader libraries are built as the game draws";
    struct Case {
        const char* what;
        std::string bytes;   // "-": no file
        std::string want;    // "": neither message
    } cases[] = {
        {"missing", "-", none},
        {"shorter than its header", one.substr(0, 15), none},
        {"another magic", pairs_bytes({compute_rec(cs)}, 3, "QEL_PAIX"), other},
        {"version 2", pairs_bytes({compute_rec(cs)}, 2), other},
        {"one byte more", one + "x", other},
        {"one byte less", one.substr(0, one.size() - 1), other},
        {"no records", pairs_bytes({}), ""},
    };
    for (const Case& c : cases) {
        remove(path.c_str());
        if (c.bytes != "-") {
            ASSERT_TRUE(write_text(path, c.bytes));
        }
        calls.clear();
        std::string err = run();
        if (!c.want.empty())
            EXPECT_NE(err.find(c.want), std::string::npos) << c.what << "\n" << err;
        else
            EXPECT_EQ(err.find("vk_pipeline: "), std::string::npos) << c.what << "\n" << err;
        EXPECT_EQ(err.find("records in"), std::string::npos) << c.what;
        EXPECT_TRUE(taken().empty()) << c.what;
    }
    // The same one record as a whole file is built.
    ASSERT_TRUE(write_text(path, one));
    run();
    EXPECT_EQ(taken().size(), 1u);
}

// A program with a first store is built for splits 0, 1 and 2, a heavy one
// (8 control barriers) after every other job; records whose shader is
// missing or no compute shader are dropped; graphics records wait for
// libraries, which are off here.
TEST_F(Pairs, ComputeRecordsYieldTheirSplitsWithHeavyProgramsLast)
{
    Id heavy = make_shader("heavy.comp", R"({"stage":"cs","cs_table":"0,0,0,0,0,0,0"})");
    Id light = make_shader("light.comp", R"({"stage":"cs","first_store":1,"cs_table":"0,0,0,0,0,0,0"})");
    Id absent = make_shader(nullptr, nullptr);
    Id vert = make_shader("tri.vert", R"({"stage":"vs"})");
    PairRec g{};
    memcpy(g.vs, vert.b, 32);
    ASSERT_TRUE(write_text(path, pairs_bytes({compute_rec(heavy), compute_rec(light), compute_rec(absent),
                                              compute_rec(vert), g})));
    std::string err = run();
    std::vector<std::pair<std::string, int>> want = {
        {hex(light.b), 0}, {hex(light.b), 1}, {hex(light.b), 2}, {hex(heavy.b), 0}};
    EXPECT_EQ(taken(), want);
    EXPECT_NE(err.find("vk_pipeline: pairs prewarm: 5 records in " + path + " (2 used, 2 dropped), 3 shaders and 0 "
                       "integer variants; 4 shader libraries and compute pipelines (4 compute, 1 of them heavy and "
                       "last, 0 failed) on 1 threads;"),
              std::string::npos)
        << err;
}

TEST_F(Pairs, ProgramsStuckBeforeOnThisGpuAreLeftToTheirDispatch)
{
    Id light = make_shader("light.comp", R"({"stage":"cs","first_store":1,"cs_table":"0,0,0,0,0,0,0"})");
    ASSERT_TRUE(write_text(path, pairs_bytes({compute_rec(light)})));
    std::string stuck = tmp.file("pipeline-pairs.stuck");
    ASSERT_TRUE(write_text(stuck, std::string(GPU) + "\n" + hex(light.b) + " 1\n"));
    std::string err = run();
    std::vector<std::pair<std::string, int>> want = {{hex(light.b), 0}, {hex(light.b), 2}};
    EXPECT_EQ(taken(), want);
    EXPECT_NE(err.find("vk_pipeline: pairs prewarm: 1 compute programs stuck in this driver before are not queued (" +
                       stuck + ")"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("vk_pipeline: pairs prewarm: 1 compute pipelines left to their dispatch (stuck before)"),
              std::string::npos)
        << err;
    // A list that belonged to another GPU is tried in full.
    ASSERT_TRUE(write_text(stuck, "1002:73bf:ffeeddccbbaa99887766554433221100\n" + hex(light.b) + " 1\n"));
    calls.clear();
    err = run();
    EXPECT_EQ(taken().size(), 3u);
    EXPECT_NE(err.find("vk_pipeline: pairs prewarm: " + stuck +
                       " is for another GPU or driver; trying its programs again"),
              std::string::npos)
        << err;
}

// The one program that went into the driver and never came back is stuck;
// the jobs behind it never started and are tried again at the next start.
TEST_F(Pairs, AGiveUpKeepsOnlyTheProgramStillInTheDriver)
{
    Id slow = make_shader("light.comp", R"({"stage":"cs","first_store":1,"cs_table":"0,0,0,0,0,0,0"})");
    Id other = make_shader("light.comp", R"({"stage":"cs","cs_table":"0,0,0,0,0,0,0"})");
    ASSERT_TRUE(write_text(path, pairs_bytes({compute_rec(slow), compute_rec(other)})));
    hang_key = hex(slow.b);
    hang_ms = 3500;
    setenv("QELT_PAIRS_STALL_MS", "1", 1);
    vk_pipe_knobs_read();
    std::string err = run();
    EXPECT_NE(err.find("vk_pipeline: pairs prewarm: no library finished in 1 ms; the game starts, 4 of 4 left to "
                       "the game's draws"),
              std::string::npos)
        << err;
    std::string stuck = tmp.file("pipeline-pairs.stuck");
    EXPECT_EQ(read_text(stuck), std::string(GPU) + "\n" + hex(slow.b) + " 0\n");
    EXPECT_NE(err.find("vk_pipeline: pairs prewarm: 1 compute programs stuck in this driver, kept in " + stuck),
              std::string::npos)
        << err;
    // The list was written in place of the file, nothing left beside it.
    std::set<std::string> names;
    if (DIR* d = opendir(tmp.path.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.insert(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(names, (std::set<std::string>{"pipeline-pairs.bin", "pipeline-pairs.stuck"}));
    // The detached worker returns from the driver and drains the rest
    // without building it.
    for (int i = 0; i < 1000 && pairs_busy(); i++)
        plat_sleep_ms(10);
    std::vector<std::pair<std::string, int>> want = {{hex(slow.b), 0}};
    EXPECT_EQ(taken(), want);
}

TEST(StuckList, ReadsOnlyWellFormedLinesOfItsGpuAndWritesThemBack)
{
    TempDir tmp;
    std::string pairs = tmp.file("pipeline-pairs.bin"), stuck = tmp.file("pipeline-pairs.stuck");
    uint8_t a[32], b[32], c[32];
    for (int i = 0; i < 32; i++) {
        a[i] = (uint8_t)(0xA0 + i);
        b[i] = (uint8_t)(0x0B * i);
        c[i] = (uint8_t)(0xC3 ^ i);
    }
    std::string upper = hex(c);
    for (char& ch : upper)
        ch = (char)toupper(ch);
    ASSERT_TRUE(write_text(stuck, std::string(GPU) + "\r\n" + hex(a) + " 0\r\n" + upper + " 0\n" + hex(b) +
                                      "\n" + hex(b).substr(0, 63) + "  2\n" + hex(b) + " 2\n\n"));
    std::string err = capture_stderr([&] { stuck_load_key(pairs.c_str(), GPU); });
    EXPECT_EQ(stuck_count(), 2);
    EXPECT_TRUE(stuck_has(a, 0));
    EXPECT_TRUE(stuck_has(b, 2));
    EXPECT_FALSE(stuck_has(b, 0));
    EXPECT_FALSE(stuck_has(c, 0)) << "uppercase digits are not a key";
    EXPECT_NE(err.find("2 compute programs stuck in this driver before are not queued"), std::string::npos) << err;
    stuck_add(c, 1);
    stuck_add(a, 0);   // already there
    capture_stderr([] { stuck_write(); });
    std::string want = std::string(GPU) + "\n" + hex(a) + " 0\n" + hex(b) + " 2\n" + hex(c) + " 1\n";
    EXPECT_EQ(read_text(stuck), want);
    stuck_load_key(pairs.c_str(), GPU);
    EXPECT_EQ(stuck_count(), 3);
    EXPECT_TRUE(stuck_has(c, 1));

    // Another GPU key: nothing kept; the next write holds this key alone.
    const char* other = "8086:56a0:0123456789abcdef0123456789abcdef";
    err = capture_stderr([&] { stuck_load_key(pairs.c_str(), other); });
    EXPECT_EQ(stuck_count(), 0);
    EXPECT_NE(err.find(stuck + " is for another GPU or driver; trying its programs again"), std::string::npos);
    stuck_add(b, 1);
    capture_stderr([] { stuck_write(); });
    EXPECT_EQ(read_text(stuck), std::string(other) + "\n" + hex(b) + " 1\n");

    // Without a GPU key nothing is written.
    stuck_load_key(pairs.c_str(), "");
    stuck_add(a, 2);
    stuck_write();
    EXPECT_EQ(read_text(stuck), std::string(other) + "\n" + hex(b) + " 1\n");
}

TEST(PairsPath, BesideTheKeysFileElseInTheGameFolder)
{
    char out[256];
    pairs_path_of("/games/x/cache/pipeline-cache.bin", "/games/x", out, sizeof out);
    EXPECT_STREQ(out, "/games/x/cache/pipeline-pairs.bin");
    pairs_path_of("", "/games/x", out, sizeof out);
    EXPECT_STREQ(out, "/games/x/pipeline-pairs.bin");
    pairs_path_of(nullptr, nullptr, out, sizeof out);
    EXPECT_STREQ(out, "./pipeline-pairs.bin");
}

}  // namespace
