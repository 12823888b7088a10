// Chunked replay against the serial replay on lavapipe, validation and
// synchronization validation on, over the scene of bench/chunk_scene.h: each
// setting of the chunked replay must leave the same guest bytes (both targets'
// pixels and the buffer clear) as the serial replay, byte for byte. The
// replay's own settings that are read once per process (pass barriers, the
// build skip and memo checks, the kept descriptor sets, bindless rows) each
// run in a child process of their own.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gfx/vk/exec/bench/chunk_scene.h"
#include "gfx/vk/exec/vk_exec_internal.h"

using namespace chunk_scene;
using par::par_state;

namespace {

// The scene ends with the process's tests, before main returns.
struct SceneEnd : testing::Environment {
    void TearDown() override { teardown(); }
};
const auto* g_scene_end = testing::AddGlobalTestEnvironment(new SceneEnd);

struct Setting {
    const char* name;
    int head, reverse, first, draws, cut, threads_a, pipe, sec;
};

TEST(ChunkDev, ChunkedReplayWritesWhatTheSerialReplayWrites)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
    ASSERT_TRUE(setup(1));
    build_stream(20000);
    // The first replay makes the shaders, the pipeline, the textures and the
    // targets; the settings are read by it.
    replay();
    ASSERT_GT(par_state.threads, 0);
    const int threads = par_state.threads;
    par_state.mode = 0;
    std::vector<uint8_t> serial = replay();
    uint64_t nz = 0;
    for (size_t i = 0; i < 0x10000 * 2; i++)
        nz += serial[i] != 0;
    ASSERT_GT(nz, (uint64_t)(W * H * 2)) << "the serial replay drew nothing";
    for (int i = 0; i < 4096; i += 4)
        ASSERT_EQ(serial[0x20000 + i + 3], 0x5a) << "the buffer clear reached guest memory";

    const Setting settings[] = {
        {"the defaults", 256, 0, 64, 384, 0, threads, 1, 0},
        {"no head", 0, 0, 64, 384, 0, threads, 1, 0},
        {"reverse order", 256, 1, 64, 384, 0, threads, 1, 0},
        {"small chunks", 0, 0, 2, 300, 0, threads, 1, 0},
        {"a cut after draw 777 only", 0, 0, 64, 384, 777, threads, 1, 0},
        {"no pipelining", 0, 0, 64, 384, 0, threads, 0, 0},
        {"no worker in this block", 256, 0, 64, 384, 0, 0, 1, 0},
        {"secondaries of 3 draws", 0, 0, 64, 384, 0, threads, 1, 3},
    };
    for (const Setting& s : settings) {
        par_state.mode = 1;
        par_state.head_draws = s.head;
        par_state.head_ab = 0;
        par_state.reverse = s.reverse;
        par_state.first_draws = s.first;
        par_state.chunk_draws = s.draws;
        par_state.cut = s.cut;
        par_state.threads_a = s.threads_a;
        par_state.pipe = s.pipe;
        vk_exec_sec_draws_set(s.sec);
        uint64_t par0 = par_state.n_par, chunks0 = par_state.n_chunks;
        std::vector<uint8_t> got = replay();
        EXPECT_EQ(par_state.n_par - par0, 1u) << s.name << ": replayed in chunks";
        EXPECT_GE(par_state.n_chunks - chunks0, 2u) << s.name;
        size_t diff = 0;
        while (diff < got.size() && got[diff] == serial[diff])
            diff++;
        EXPECT_EQ(diff, got.size()) << s.name << ": first differing guest byte at offset " << diff;
        if (s.sec) {
            testing::internal::CaptureStderr();
            vk_exec_sec_log();
            std::string line = testing::internal::GetCapturedStderr();
            unsigned long long passes = 0, secs = 0;
            const char* at = strstr(line.c_str(), "QELT_SEC_DRAWS: ");
            ASSERT_TRUE(at) << line;
            ASSERT_EQ(sscanf(at, "QELT_SEC_DRAWS: %llu passes in %llu secondaries", &passes, &secs), 2) << line;
            EXPECT_GT(passes, 0u) << s.name;
            // At most 3 draws each, the draw that began a pass counted.
            EXPECT_GT(secs, 20000u / 3) << s.name;
        }
        vk_exec_sec_draws_set(0);
    }
    par_state.reverse = 0;
    par_state.cut = 0;

    // With draw timing on, each worker adds its chunk's draws to the chunks'
    // shared sums at the chunk's end: every draw but the serial head's.
    {
        par_state.mode = 1;
        par_state.head_draws = 256;
        par_state.first_draws = 64;
        par_state.chunk_draws = 384;
        par_state.threads_a = threads;
        par_state.pipe = 1;
        char buf[2048];
        vk_exec_draw_timing_chunks(buf, sizeof buf, 1.0);
        const uint64_t head0 = par_state.head_ndraws, par0 = par_state.n_par;
        // The replay thread reads the trace bits: they change only while it
        // is idle (the finish waits for it to be; its next item comes after).
        S.b->finish();
        const uint32_t trace = rt_trace;
        rt_trace |= RT_TRACE_DRAW;
        std::vector<uint8_t> got = replay();
        S.b->finish();
        rt_trace = trace;
        ASSERT_EQ(par_state.n_par - par0, 1u) << "draw timing on: replayed in chunks";
        EXPECT_EQ(got, serial) << "draw timing on";
        const int head = (int)(par_state.head_ndraws - head0);
        ASSERT_GT(vk_exec_draw_timing_chunks(buf, sizeof buf, 1.0), 0) << "no chunk timed a draw";
        int timed = 0;
        ASSERT_EQ(sscanf(buf, " %d draws", &timed), 1) << buf;
        EXPECT_EQ(timed, 20000 - head) << buf;
    }
    EXPECT_EQ(vk_validation_errors_total(), S.errors0) << "validation errors";
}

// The child's marker file: set, the child case runs and writes "ok" there
// when it got to its end.
const char* child_out() { return getenv("QELT_CHUNK_TEST_OUT"); }

// The child: under the settings its parent gave it, a shorter stream (both
// queue switches and the buffer clear still in it), the textures' images
// made again before every submission; serially, then in chunks with and
// without the serial head.
TEST(ChunkDev, DISABLED_SettingChild)
{
    if (!child_out())
        GTEST_SKIP() << "run by ChunkDev/Settings";
    ASSERT_TRUE(setup(1));
    build_stream(10000);
    replay();
    ASSERT_GT(par_state.threads, 0);
    par_state.mode = 0;
    textures_again();
    std::vector<uint8_t> serial = replay();
    uint64_t nz = 0;
    for (size_t i = 0; i < 0x10000 * 2; i++)
        nz += serial[i] != 0;
    ASSERT_GT(nz, (uint64_t)(W * H * 2)) << "the serial replay drew nothing";
    for (int head : {256, 0}) {
        par_state.mode = 1;
        par_state.head_draws = head;
        textures_again();
        uint64_t par0 = par_state.n_par;
        std::vector<uint8_t> got = replay();
        EXPECT_EQ(par_state.n_par - par0, 1u) << "head " << head << ": replayed in chunks";
        size_t diff = 0;
        while (diff < got.size() && got[diff] == serial[diff])
            diff++;
        EXPECT_EQ(diff, got.size()) << "head " << head << ": first differing guest byte at offset " << diff;
    }
    EXPECT_EQ(vk_validation_errors_total(), S.errors0) << "validation errors";
    if (!HasFailure()) {
        FILE* f = fopen(child_out(), "w");
        ASSERT_NE(f, nullptr);
        fputs("ok", f);
        fclose(f);
    }
}

struct ChildSetting {
    const char* name;
    const char* env[2];
};

void PrintTo(const ChildSetting& c, std::ostream* os) { *os << c.name; }

class Settings : public testing::TestWithParam<ChildSetting> {};

TEST_P(Settings, ChunkedReplayWritesWhatTheSerialReplayWrites)
{
    if (child_out())
        GTEST_SKIP() << "a child runs its own case only";
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
    const ChildSetting& c = GetParam();
    char path[] = "/tmp/qelt_chunk_childXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::vector<std::string> env;
    auto ours = [&](const char* e) {
        for (const char* k : c.env)
            if (k && !strncmp(e, k, (size_t)(strchr(k, '=') - k + 1)))
                return true;
        return false;
    };
    for (char** e = environ; *e; e++)
        if (!ours(*e))
            env.push_back(*e);
    for (const char* k : c.env)
        if (k)
            env.push_back(k);
    env.push_back(std::string("QELT_CHUNK_TEST_OUT=") + path);
    std::string filter = "--gtest_filter=ChunkDev.DISABLED_SettingChild";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::vector<char*> envp, argv = {exe, filter.data(), disabled.data(), nullptr};
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    char got[8] = {};
    FILE* f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    size_t r = fread(got, 1, sizeof got - 1, f);
    fclose(f);
    unlink(path);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": the child failed (its output above)";
    EXPECT_EQ(std::string(got, r), "ok") << c.name << ": the child did not get to its end";
}

const ChildSetting kChildSettings[] = {
    {"NoPassHazards", {"QELT_PASS_HAZARDS=0", nullptr}},
    {"PassHazardsCounted", {"QELT_PASS_HAZARDS=census", nullptr}},
    {"BindSkipCheck", {"QELT_BIND_SKIP=check", nullptr}},
    {"ShaderMemoCheck", {"QELT_SHADER_MEMO=check", nullptr}},
    {"TexMemoCheck", {"QELT_TEX_MEMO=check", nullptr}},
    {"KeptDescriptorSets", {"QELT_DRAW_CACHE=1", "QELT_BINDLESS=0"}},
    {"BindlessRows", {"QELT_BINDLESS=1", "QELT_DRAW_CACHE=0"}},
};
INSTANTIATE_TEST_SUITE_P(ChunkDev, Settings, testing::ValuesIn(kChildSettings),
                         [](const testing::TestParamInfo<ChildSetting>& i) { return std::string(i.param.name); });

}  // namespace
