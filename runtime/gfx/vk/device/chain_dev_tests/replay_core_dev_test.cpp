// The replay core in a run of the Vulkan back end (lavapipe on the display of
// test.sh): with QELT_REPLAY_CORE=1 the first present the "vk replay" thread
// takes pins it to one processor and moves every other thread of the process
// off that processor's physical core, as /proc/self/task/<tid>/status shows.
#include <dirent.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/api/tests/nvn_call.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "platform/platform.h"
#include "run.h"

namespace {

struct Task {
    std::string tid, name;
    uint64_t allowed;   // Cpus_allowed_list as a mask of the first 64 processors
};

// The processors of a list such as "0-3,8,10-11".
uint64_t mask_of_list(const char* p)
{
    uint64_t m = 0;
    while (*p && *p != '\n') {
        char* e;
        long a = strtol(p, &e, 10), b = a;
        if (e == p)
            break;
        if (*e == '-')
            b = strtol(e + 1, &e, 10);
        for (long c = a; c <= b && c < 64; c++)
            m |= 1ull << c;
        p = *e == ',' ? e + 1 : e;
    }
    return m;
}

// Every thread of this process with its name and allowed processors, read
// from /proc/self/task/<tid>/status.
std::vector<Task> tasks(void)
{
    std::vector<Task> out;
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return out;
    while (dirent* de = readdir(d)) {
        if (de->d_name[0] == '.')
            continue;
        std::string path = std::string("/proc/self/task/") + de->d_name + "/status";
        FILE* f = fopen(path.c_str(), "r");
        if (!f)
            continue;   // ended meanwhile
        Task t{de->d_name, "", 0};
        char line[4096];
        while (fgets(line, sizeof line, f)) {
            if (!strncmp(line, "Name:", 5)) {
                const char* v = line + 5;
                while (*v == ' ' || *v == '\t')
                    v++;
                t.name.assign(v, strcspn(v, "\n"));
            } else if (!strncmp(line, "Cpus_allowed_list:", 18)) {
                const char* v = line + 18;
                while (*v == ' ' || *v == '\t')
                    v++;
                t.allowed = mask_of_list(v);
            }
        }
        fclose(f);
        out.push_back(t);
    }
    closedir(d);
    return out;
}

// The runtime's threads that mark themselves background for placement.
bool background(const std::string& name)
{
    static const char* const names[] = {"vk headroom", "vk mem prio", "pipe worker", "pipe lib",
                                        "pipe prewarm", "pairs prewarm", "pipe cache hash", "pipe autosave",
                                        "tex par", "shader preload", "shader prewarm", "spirv free",
                                        "prewarm", "vp9 decode"};
    for (const char* n : names)
        if (name == n)
            return true;
    return false;
}

// The thread that replays the submissions (not every thread that bears its
// name: a thread another library starts from it inherits the name).
std::atomic<uint32_t> g_replay_tid{0};
int note_replay_thread(VkCommandBuffer, const uint64_t* h, int n, uint64_t)
{
    g_replay_tid.store(plat_thread_id(), std::memory_order_relaxed);
    for (int i = 0; i < n; i++)
        gfx_null_replay(h[i]);
    return 0;
}

TEST(ReplayCore, ForcedOnTheReplayThreadRunsAloneOnItsProcessorsCore)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
    uint64_t all = 0, first = 0;
    if (plat_cpu_cores(&all, &first) < 2)
        GTEST_SKIP() << "one physical core";
    std::string err;
    int code = run_child(
        [] {
            setenv("QELT_REPLAY_CORE", "1", 1);
            setenv("QELT_REPLAY_ASYNC", "1", 1);
            setenv("QELT_VK_VALIDATION", "1", 1);
            vk_device_knobs_read();
            alignas(4096) static uint8_t mem[4096];
            alignas(16) static uint8_t pool[256], pb[64], cmd[160], queue[64], qb[64], texmem[256];
            cpu_set_t set;
            CPU_ZERO(&set);
            if (sched_getaffinity(0, sizeof set, &set) != 0)
                return 15;
            uint64_t start = 0;
            for (int i = 0; i < 64; i++)
                if (CPU_ISSET(i, &set))
                    start |= 1ull << i;
            Cpu c{};
            vk_exec_record_seam = note_replay_thread;
            rt_config()->gpu = "vulkan";
            gfx_backend_test_set(nullptr);
            if (nvn_test_pool(c, pool, pb, mem, sizeof mem) != 1)
                return 10;
            nvn_call(c, nvnp_nvnCommandBufferInitialize, cmd);
            nvn_call(c, nvnp_nvnQueueBuilderSetDefaults, qb);
            nvn_call(c, nvnp_nvnQueueInitialize, queue, qb);
            nvn_call(c, nvnp_nvnCommandBufferBeginRecording, cmd);
            uint64_t h = nvn_call(c, nvnp_nvnCommandBufferEndRecording, cmd);
            nvn_call(c, nvnp_nvnQueueSubmitCommands, queue, 1, &h);
            // Two presents of a texture without an image: each is replayed
            // (and placed) on "vk replay" before its value is signalled.
            tex_t t{};
            t.magic = NVN_MAGIC_TEX, t.mem = texmem, t.serial = 1;
            for (int i = 0; i < 2; i++)
                gfx_backend()->present(&t, nullptr, 0);
            gfx_backend()->finish();
            std::vector<Task> ts = tasks();
            const Task* rep = nullptr;
            for (const Task& k : ts)
                if (k.tid == std::to_string(g_replay_tid.load(std::memory_order_relaxed)))
                    rep = &k;
            if (!rep || rep->name != "vk replay")
                return 11;
            if (__builtin_popcountll(rep->allowed) != 1) {
                fprintf(stderr, "vk replay allowed on %#llx\n", (unsigned long long)rep->allowed);
                return 12;
            }
            int cpu = __builtin_ctzll(rep->allowed);
            uint64_t core = plat_cpu_core_of(cpu) | rep->allowed;
            int bad = 0;
            // The runtime's background threads keep the processors the
            // process started with; every other thread leaves the replay's core.
            for (const Task& k : ts)
                if (&k != rep && (k.allowed & core) && !(k.allowed == start && background(k.name))) {
                    fprintf(stderr, "thread %s \"%s\" allowed on %#llx, the replay's core is %#llx\n",
                            k.tid.c_str(), k.name.c_str(), (unsigned long long)k.allowed,
                            (unsigned long long)core);
                    bad++;
                }
            fprintf(stderr, "%zu threads checked\n", ts.size());
            if (bad)
                return 13;
            return vk_validation_errors_total() == 0 ? 0 : 14;
        },
        &err);
    EXPECT_EQ(code, 0) << err;
    EXPECT_NE(err.find("vk: the replay thread alone on processor"), std::string::npos) << err;
}

}  // namespace
