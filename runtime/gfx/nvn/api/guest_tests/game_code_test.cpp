// The NVN paths that cross into the game's own code, against the stand-in
// game: a command buffer's memory callbacks (guest code raised through
// rt_call, which may call back into the NVN entry points), and the entry
// points that the game's sdk module implements itself. Each case runs in a
// fresh child process that loads the stand-in (guest memory, the loader and
// the kernel are process-wide) and does its work on the guest main thread.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/kernel/kernel.h"
#include "core/memory/mem.h"
#include "cpu/cpu.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/procs/nvn.h"
#include "qelt_test_paths.h"

namespace {

#define P(x) ((uint64_t)(uintptr_t)(x))

std::string g_faults;  // one line per failed check of the child

void fault(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fault(const char* fmt, ...)
{
    char b[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    g_faults += b;
    g_faults += "\n";
}

bool standin_built() { return access(QELT_BINARY_DIR "/game/qeltgame.so", R_OK) == 0; }

// Loads the stand-in as the runtime does and runs body on the guest main
// thread, in a child started afresh; the child's faults fail the case.
void in_standin(void (*body)(Cpu*))
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("QELT_GAME_DIR", QELT_BINARY_DIR "/game", 1);
            rt_config()->gpu = "null";
            mem_test_spill_dir("/tmp");
            mem_init();
            nvn_procs_register();
            ldr_load(QELT_BINARY_DIR "/game/exefs");
            hostfn_seal();
            kern_run_on_guest_main(body);
            fprintf(stderr, "%s", g_faults.empty() ? "all checks held\n" : g_faults.c_str());
            fflush(stderr);
            _exit(g_faults.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "all checks held");
}

// Calls an NVN entry point on the guest thread's own Cpu, as translated code does.
uint64_t nvn(Cpu* c, GuestFn fn, std::initializer_list<uint64_t> args)
{
    int i = 0;
    for (uint64_t a : args)
        c->x[i++] = a;
    for (; i < 8; i++)
        c->x[i] = 0;
    fn(c);
    return c->x[0];
}

// ---- memory callbacks --------------------------------------------------------------------

// The stand-in callback's data record (tools/standin/guest/main.S).
struct CbRecord {
    uint32_t calls, event;
    uint64_t cmd, min_size;
    uint64_t add_cmd, add_ctl;  // entry points the callback calls, or 0
    uint64_t pool, off, size;   // the command memory it adds
    uint64_t ctl, ctl_size;     // the control memory it adds
};
static_assert(sizeof(CbRecord) == 0x50);

constexpr uint64_t kCmdMem = 0x4000, kCtlMem = 0x1000;
alignas(4096) uint8_t g_ctl[kCtlMem];

struct CbCase {
    const char* what;
    bool callback;     // the buffer has the game's callback
    bool adds;         // the callback adds the memory it is asked for
    int cmd_enabled;   // SetCommandMemoryCallbackEnabled: -1 not called, else its argument
    int ctl_enabled;   // SetControlMemoryCallbackEnabled, the same
    bool memory_first; // both kinds of memory added before recording
    // Calls of the callback after BeginRecording, after EndRecording, and after
    // a second BeginRecording and EndRecording.
    uint32_t after_begin, after_end, after_second;
};

const CbCase kCbCases[] = {
    {"no memory: the callback adds it, once", true, true, -1, -1, false, 1, 2, 2},
    {"no memory: a callback that adds none is asked again", true, false, -1, -1, false, 1, 2, 4},
    {"command-memory callback disabled", true, false, 0, -1, false, 0, 1, 2},
    {"control-memory callback disabled", true, false, -1, 0, false, 1, 1, 2},
    {"both disabled", true, false, 0, 0, false, 0, 0, 0},
    {"disabled, then enabled again", true, false, 2, 2, false, 1, 2, 4},
    {"memory added before recording", true, false, -1, -1, true, 0, 0, 0},
    {"no callback", false, false, -1, -1, false, 0, 0, 0},
};

void memory_callbacks(Cpu* c)
{
    const uint64_t cb = ldr_symbol("standin_nvn_memory_callback");
    if (!cb) {
        fault("the stand-in has no standin_nvn_memory_callback");
        return;
    }
    const uint64_t add_cmd = nvn_proc_address("nvnCommandBufferAddCommandMemory");
    const uint64_t add_ctl = nvn_proc_address("nvnCommandBufferAddControlMemory");
    for (const CbCase& k : kCbCases) {
        alignas(16) static uint8_t cmd[256];
        memset(cmd, 0, sizeof cmd);
        CbRecord r{};
        r.event = 9;
        if (k.adds)
            r.add_cmd = add_cmd, r.add_ctl = add_ctl;
        r.pool = 0, r.off = 0x100, r.size = kCmdMem, r.ctl = P(g_ctl), r.ctl_size = kCtlMem;
        nvn(c, nvnp_nvnCommandBufferInitialize, {P(cmd), 0});
        if (k.callback) {
            nvn(c, nvnp_nvnCommandBufferSetMemoryCallback, {P(cmd), cb});
            nvn(c, nvnp_nvnCommandBufferSetMemoryCallbackData, {P(cmd), P(&r)});
        }
        // "Disabled, then enabled again" disables both kinds first.
        for (int kind = 0; kind < 2; kind++) {
            int e = kind ? k.ctl_enabled : k.cmd_enabled;
            GuestFn set = kind ? nvnp_nvnCommandBufferSetControlMemoryCallbackEnabled
                               : nvnp_nvnCommandBufferSetCommandMemoryCallbackEnabled;
            if (e == 2)
                nvn(c, set, {P(cmd), 0});
            if (e >= 0)
                nvn(c, set, {P(cmd), (uint64_t)(e != 0)});
        }
        if (k.memory_first) {
            nvn(c, nvnp_nvnCommandBufferAddCommandMemory, {P(cmd), 0, 0, kCmdMem});
            nvn(c, nvnp_nvnCommandBufferAddControlMemory, {P(cmd), P(g_ctl), kCtlMem});
        }
        const uint64_t sp = c->sp, lr = c->x[30];
        nvn(c, nvnp_nvnCommandBufferBeginRecording, {P(cmd)});
        if (r.calls != k.after_begin)
            fault("%s: %u callback calls after BeginRecording, want %u", k.what, r.calls, k.after_begin);
        if (k.after_begin && (r.event != 0 || r.min_size != 512 || r.cmd != P(cmd)))
            fault("%s: BeginRecording raised event %u for %llu bytes on %#llx, want command memory, 512 bytes, %p",
                  k.what, r.event, (unsigned long long)r.min_size, (unsigned long long)r.cmd, (void*)cmd);
        if (k.adds && nvn(c, nvnp_nvnCommandBufferGetCommandMemorySize, {P(cmd)}) != kCmdMem)
            fault("%s: the command memory the callback added is not the buffer's", k.what);
        uint32_t before_end = r.calls;
        nvn(c, nvnp_nvnCommandBufferEndRecording, {P(cmd)});
        if (r.calls != k.after_end)
            fault("%s: %u callback calls after EndRecording, want %u", k.what, r.calls, k.after_end);
        if (r.calls > before_end && (r.event != 1 || r.min_size != 256 || r.cmd != P(cmd)))
            fault("%s: EndRecording raised event %u for %llu bytes, want control memory, 256 bytes", k.what, r.event,
                  (unsigned long long)r.min_size);
        if (k.adds && nvn(c, nvnp_nvnCommandBufferGetControlMemorySize, {P(cmd)}) != kCtlMem)
            fault("%s: the control memory the callback added is not the buffer's", k.what);
        nvn(c, nvnp_nvnCommandBufferBeginRecording, {P(cmd)});
        nvn(c, nvnp_nvnCommandBufferEndRecording, {P(cmd)});
        if (r.calls != k.after_second)
            fault("%s: %u callback calls after a second recording, want %u", k.what, r.calls, k.after_second);
        if (c->sp != sp || c->x[30] != lr)
            fault("%s: the guest's sp or x30 changed across the callbacks", k.what);
        nvn(c, nvnp_nvnCommandBufferFinalize, {P(cmd)});
    }
}

TEST(NvnGameCode, MemoryCallbacksRunTheGamesCodeForMissingMemory)
{
    if (!standin_built())
        GTEST_SKIP() << "the stand-in game is not built";
    in_standin(memory_callbacks);
}

// ---- entry points of the game's sdk module -----------------------------------------------

// The sdk's NVN list as the stand-in builds it (tools/standin/data): the
// runtime's names and the program-builder family, sorted by the name after
// "nvn" in byte order. Each of the stand-in's procedures answers its 1-based
// place in that order.
std::vector<std::string> sdk_list(std::vector<std::string>* runtime_names)
{
    std::vector<std::string> all;
    for (const char* f : {"/tools/standin/data/nvn_names.txt", "/tools/standin/data/sdk_nvn_names.txt"}) {
        std::ifstream in(std::string(QELT_SOURCE_DIR) + f);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string name;
            if (!(words >> name) || name[0] == '#')
                continue;
            all.push_back(name);
            if (strstr(f, "/nvn_names.txt"))
                runtime_names->push_back(name);
        }
    }
    std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
        return strcmp(a.c_str() + 3, b.c_str() + 3) < 0;
    });
    return all;
}

void sdk_procs(Cpu* c)
{
    std::vector<std::string> runtime_names;
    std::vector<std::string> list = sdk_list(&runtime_names);
    if (list.size() != 726)
        fault("the stand-in's sdk list has %zu names, not 726", list.size());
    const RtLoaded* sdk = nullptr;
    for (int i = 0; i < ldr_count(); i++)
        if (ldr_module(i) && strcmp(ldr_module(i)->name, "sdk") == 0)
            sdk = ldr_module(i);
    if (!sdk) {
        fault("no sdk module loaded");
        return;
    }
    int to_sdk = 0;
    for (size_t i = 0; i < list.size(); i++) {
        const char* name = list[i].c_str();
        // The binary search finds every name, first and last included, and its
        // address runs the sdk's own procedure of that name.
        uint64_t a = nvn2_sdk_proc(name);
        if (a < sdk->base || a >= sdk->base + sdk->text_end) {
            fault("%s: the sdk lookup gives %#llx, outside the sdk's code", name, (unsigned long long)a);
            continue;
        }
        uint64_t answer = rt_call(c, a, 0);
        if (answer != i + 1)
            fault("%s: the sdk lookup's function answers %llu, the sdk's procedure of that name %zu", name,
                  (unsigned long long)answer, i + 1);
        // The entry-point lookup sends the sdk's families there, the rest to the table.
        uint64_t p = nvn_proc_address(name);
        if (nvn2_use_sdk_proc(name)) {
            to_sdk++;
            if (p != a)
                fault("%s: the entry-point lookup gives %#llx, not the sdk's %#llx", name, (unsigned long long)p,
                      (unsigned long long)a);
        } else if (std::find(runtime_names.begin(), runtime_names.end(), list[i]) != runtime_names.end()) {
            const char* reg = p ? hostfn_name(p) : nullptr;
            if (!reg || strncmp(reg, "nvn:", 4) != 0 || strcmp(reg + 4, name) != 0)
                fault("%s: the entry-point lookup gives %s, not the runtime's entry point", name,
                      reg ? reg : "nothing");
        }
    }
    // The nine program-builder names and the DLSS parameter and network-builder
    // names but GetOptimalSettings and GetStorageSize.
    if (to_sdk < 9 + 2)
        fault("only %d names go to the sdk", to_sdk);
    // Misses: names the sdk does not hold, before its first and after its last
    // name, and names without the "nvn" prefix.
    for (const char* name : {"nvnProgramBuilderNoSuchCall", "nvnAAAA", "nvnZZZZ", "nvn", "",
                             "glProgramBuilderSetDefaults", "nvnDlssParametersNoSuchCall"}) {
        if (uint64_t a = nvn2_sdk_proc(name))
            fault("\"%s\": the sdk lookup gives %#llx for a name the sdk does not hold", name, (unsigned long long)a);
    }
    if (nvn_proc_address("nvnProgramBuilderNoSuchCall") != 0)
        fault("a program-builder name neither the sdk nor the table holds resolves");
}

TEST(NvnGameCode, SdkFamiliesResolveToTheGamesOwnFunctions)
{
    if (!standin_built())
        GTEST_SKIP() << "the stand-in game is not built";
    in_standin(sdk_procs);
}

TEST(NvnGameCodeDeathTest, AnSdkLookupWithoutTheSdkModuleEndsTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh child: no module loaded
    EXPECT_EXIT(nvn_proc_address("nvnProgramBuilderSetDefaults"), ::testing::ExitedWithCode(70),
                "FATAL: nvn2: sdk module not loaded");
    // A name outside the sdk's families never asks for the module.
    nvn_procs_register();
    EXPECT_NE(nvn_proc_address("nvnDlssNetworkBuilderGetStorageSize"), 0u);
}

}  // namespace
