// The device-fault report: the last programs of each recording thread (and
// of the shared ring) as a device loss leaves them in the log, through the
// submission's seams over vkQueueSubmit2 and vkWaitSemaphores on lavapipe;
// the ring rules (repeats, 64 entries, 32 rings) without a device. Each case
// runs in a process of its own: the rings live for the process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/device/vk_sync_int.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "run.h"
#include "qelt_test_paths.h"

namespace {

TempDir* g_dir;

struct Env : ::testing::Environment {
    void SetUp() override
    {
        g_dir = new TempDir;
        setenv("QELT_SPIRV", g_dir->path.c_str(), 1);
    }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Env);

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

// Prepared shader number n (the stand-in's fragment SPIR-V under a key of its own).
const GfxShader* shader(int n)
{
    std::ifstream in(std::string(QELT_BINARY_DIR) + "/tools/standin/work/gfx/flat.frag.spv", std::ios::binary);
    std::vector<char> spv((std::istreambuf_iterator<char>(in)), {});
    if (spv.empty())
        return nullptr;
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = (uint8_t)(0x31 + 7 * i);
    key[0] = (uint8_t)n;
    key[1] = (uint8_t)(n >> 8);
    std::ofstream(g_dir->file(hex(key) + ".spv"), std::ios::binary).write(spv.data(), (std::streamsize)spv.size());
    write_text(g_dir->file(hex(key) + ".res.json"), "{\"stage\":\"ps\"}");
    return gfx_shader_load_input(key);
}

std::string key_of(const GfxShader* s) { return hex(gfx_shader_key(s)); }

// The report's lines between its header for a ring and the next header.
std::vector<std::string> ring_lines(const std::string& log, const std::string& header)
{
    std::vector<std::string> out;
    size_t at = log.find(header);
    if (at == std::string::npos)
        return out;
    at = log.find('\n', at);
    while (at != std::string::npos) {
        size_t end = log.find('\n', at + 1);
        std::string line = log.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        // A log line is "[host] " and the text; an entry's text is "  " and the keys.
        size_t k = line.find("[host]   ");
        if (k == std::string::npos || line.size() < k + 9 + 65)
            break;
        out.push_back(line.substr(k + 9));
        at = end;
    }
    return out;
}

// ---- The rings, without a device ----------------------------------------------------------
TEST(FaultReport, RingsOfThreadsAndTheSharedRing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::vector<const GfxShader*> s;
            for (int i = 0; i < 110; i++)
                s.push_back(shader(i + 1));
            for (const GfxShader* p : s)
                if (!p)
                    exit(3);
            // Thread 1: a repeat of the newest first key is one entry; 70
            // programs keep the last 64. Threads 2..32 one program each; the
            // 33rd thread finds no ring left and notes into the shared ring.
            std::thread([&] {
                recent_note(s[0], s[1]);
                recent_note(s[0], s[2]);
                for (int i = 3; i < 73; i++)
                    recent_note(s[i], nullptr);
            }).join();
            for (int t = 2; t <= 33; t++)
                std::thread([&, t] { recent_note(s[73 + t], t % 2 ? s[1] : nullptr); }).join();
            testing::internal::CaptureStderr();
            vk_exec_recent_log();
            std::string log = testing::internal::GetCapturedStderr();
            fputs(log.c_str(), stderr);
            std::vector<std::string> r1 =
                ring_lines(log, "vk_exec: the last 64 programs recording thread 1 of 32 drew or dispatched with");
            if (r1.size() != 64 || r1[0] != key_of(s[9]) + " " || r1[63] != key_of(s[72]) + " ")
                exit(4);
            for (int t = 2; t <= 32; t++) {
                std::vector<std::string> r = ring_lines(
                    log, "vk_exec: the last 1 programs recording thread " + std::to_string(t) + " of 32 drew");
                std::string want = key_of(s[73 + t]) + " " + (t % 2 ? key_of(s[1]) : "");
                if (r.size() != 1 || r[0] != want)
                    exit(5);
            }
            std::vector<std::string> shared =
                ring_lines(log, "vk_exec: the last 1 programs drawn or dispatched with (oldest first");
            if (shared.size() != 1 || shared[0] != key_of(s[106]) + " " + key_of(s[1]))
                exit(6);
            exit(0);
        },
        testing::ExitedWithCode(0), "recording thread 32 of 32");
}

TEST(FaultReport, SharedRingWhenCountingIsNotPerThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("QELT_COUNT_LOCAL", "0", 1);
            const GfxShader* a = shader(1);
            const GfxShader* b = shader(2);
            if (!a || !b)
                exit(3);
            std::thread([&] { recent_note(a, b); }).join();
            std::thread([&] { recent_note(b, nullptr); }).join();
            vk_exec_recent_log();
            exit(0);
        },
        testing::ExitedWithCode(0),
        "the last 2 programs drawn or dispatched with \\(oldest first; prepared SPIR-V keys\\):\n[^\n]*  [0-9a-f]{64} "
        "[0-9a-f]{64}\n[^\n]*  [0-9a-f]{64} \n");
}

// A thread's mark moves with the notes into the ring it notes into: its own
// once the first note made it, not the shared ring it read before.
TEST(FaultReport, TheMarkFollowsTheRingTheThreadNotesInto)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const GfxShader* a = shader(1);
            const GfxShader* b = shader(2);
            const GfxShader* c = shader(3);
            if (!a || !b || !c)
                exit(3);
            std::thread([&] {
                const uint32_t m0 = recent_mark();
                recent_note(a, b);   // the thread's own ring, made now
                const uint32_t m1 = recent_mark();
                if (m1 == m0)
                    exit(4);
                recent_note(a, c);   // the newest entry's vertex key again: not added
                if (recent_mark() != m1)
                    exit(5);
                recent_note(b, nullptr);
                if (recent_mark() == m1)
                    exit(6);
            }).join();
            exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// An empty report still says that nothing was drawn.
TEST(FaultReport, NothingDrawnYet)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            vk_exec_recent_log();
            exit(0);
        },
        testing::ExitedWithCode(0), "the last 0 programs drawn or dispatched with");
}

// ---- A device loss on lavapipe ------------------------------------------------------------
struct DeviceLoss : ::testing::Test {
    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

VkResult lost(VkResult) { return VK_ERROR_DEVICE_LOST; }

// In the child: one program drawn and one dispatched on the test's thread,
// then the submission with the given seam; the report comes before the
// line of the call that saw the loss, and without the driver's fault
// extension the report has no fault lines.
void lose_device(int at_wait)
{
    const GfxShader* vs = shader(1);
    const GfxShader* fs = shader(2);
    const GfxShader* cs = shader(3);
    if (!vs || !fs || !cs)
        exit(3);
    recent_note(vs, fs);
    recent_note(cs, nullptr);
    vk_sync_start();
    if (!vk_ctx()->has_device_fault)
        fprintf(stderr, "no fault extension\n");
    fprintf(stderr, "expect %s %s\nexpect %s \n", key_of(vs).c_str(), key_of(fs).c_str(), key_of(cs).c_str());
    if (at_wait) {
        vk_sync_wait_result_seam = lost;
        vk_sync_fence_wait(vk_sync_submit(nullptr, 0), UINT64_MAX);
    } else {
        vk_sync_submit_result_seam = lost;
        vk_sync_submit(nullptr, 0);
    }
    exit(0);
}

// The report as the child wrote it: its program lines must be the two the
// child noted, in order, before the fatal line.
void check_report(const std::string& log, const char* fatal)
{
    std::vector<std::string> want;
    for (size_t at = log.find("expect "); at != std::string::npos; at = log.find("expect ", at + 1))
        want.push_back(log.substr(at + 7, log.find('\n', at) - at - 7));
    ASSERT_EQ(want.size(), 2u) << log;
    std::vector<std::string> got =
        ring_lines(log, "vk_exec: the last 2 programs recording thread 1 of 1 drew or dispatched with");
    EXPECT_EQ(got, want) << log;
    size_t rep = log.find("recording thread 1 of 1"), end = log.find(fatal);
    ASSERT_NE(end, std::string::npos) << log;
    EXPECT_LT(rep, end) << log;
    if (log.find("no fault extension") != std::string::npos)
        EXPECT_EQ(log.find("vk: device fault"), std::string::npos) << log;
    else
        EXPECT_NE(log.find("vk: device fault"), std::string::npos) << log;
}

// The child's standard error (a death test's matcher sees it only as a whole).
std::string child_log(void (*body)(int), int arg)
{
    std::string path = g_dir->file("child.log");
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(path.c_str(), "w", stderr))
            _exit(9);
        body(arg);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 70) << "exit status " << st;
    return read_text(path);
}

TEST_F(DeviceLoss, AtSubmitLeavesTheReport)
{
    check_report(child_log(lose_device, 0), "vk: vkQueueSubmit2 of value 1 failed (-4)");
}

TEST_F(DeviceLoss, AtTheCompletionWaitLeavesTheReport)
{
    check_report(child_log(lose_device, 1), "vk: vkWaitSemaphores failed (-4; device lost?)");
}

}  // namespace
