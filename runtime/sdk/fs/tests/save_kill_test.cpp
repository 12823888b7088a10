// A real committing process killed with SIGKILL at random points: after the
// next start the committed save is the generation of the last Commit that had
// finished (its fs_save_flush returned) or of the one under way, complete.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "sdk/fs/fs_internal.h"

void ov_mount_save(Cpu* c);
void ov_commit(Cpu* c);

namespace {

GuestFn find(const char* name)
{
    int n = 0;
    const RtHostEntry* t = fs_overrides(&n);
    for (int i = 0; i < n; i++)
        if (strcmp(t[i].name, name) == 0)
            return t[i].fn;
    return nullptr;
}

uint64_t call(GuestFn fn, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0)
{
    Cpu cpu{};
    cpu.x[0] = a, cpu.x[1] = b, cpu.x[2] = c, cpu.x[3] = d, cpu.x[4] = e;
    fn(&cpu);
    return cpu.x[0];
}
#define U(p) ((uint64_t)(uintptr_t)(p))

// Generations of one round: gen0 .. gen0 + SPAN - 1, then the writer waits to be
// killed, so that the next round's numbers are never this round's. Generations
// stay below 200: the checker's exit codes from 200 up stand for the faults.
constexpr int SPAN = 23, ROUNDS = 8;
static_assert(10 + SPAN * ROUNDS < 200);

// What the writer has told the test, in memory shared across the fork: the
// generation whose Commit is under way, and the last one whose Commit finished.
struct Progress {
    int committing;
    int finished;
};

void writer(const std::string& prof, int gen0, Progress* prog)
{
    fs_host_set_profile(prof.c_str());
    storage_init();
    uint64_t uid[2];
    account_uid(uid);
    GuestFn open = find("_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci");
    GuestFn create = find("_ZN2nn2fs10CreateFileEPKcl");
    GuestFn write = find("_ZN2nn2fs9WriteFileENS0_10FileHandleElPKvmRKNS0_11WriteOptionE");
    GuestFn close = find("_ZN2nn2fs9CloseFileENS0_10FileHandleE");
    if (call(find("_ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE"), U("save"), U(uid)))
        _exit(3);
    static uint8_t buf[256 << 10];
    for (int g = gen0; g < gen0 + SPAN; g++) {
        memset(buf, g & 0xFF, sizeof buf);
        for (const char* p : {"save:/a.bin", "save:/b.bin", "save:/c.bin"}) {
            call(create, U(p), sizeof buf);
            uint64_t h = 0, opt = 0;
            if (call(open, U(&h), U(p), 2))
                _exit(4);
            call(write, h, 0, U(buf), sizeof buf, U(&opt));
            call(close, h);
        }
        __atomic_store_n(&prog->committing, g, __ATOMIC_SEQ_CST);
        if (call(find("_ZN2nn2fs6CommitEPKc"), U("save")))
            _exit(5);
        fs_save_flush();
        __atomic_store_n(&prog->finished, g, __ATOMIC_SEQ_CST);
    }
    for (;;)
        pause();
}

// The committed generation, -1 when no save, -2 for a mix.
int committed(const std::string& prof)
{
    pid_t p = fork();
    if (p == 0) {
        fs_host_set_profile(prof.c_str());
        storage_init();   // runs the start-up recovery
        int g = -1;
        for (const char* n : {"a.bin", "b.bin", "c.bin"}) {
            uint64_t sz = 0;
            uint8_t* d = plat_file_read((std::string(g_sv.save_root) + "/" + n).c_str(), &sz);
            int v = d && sz == (256 << 10) ? d[0] : -1;
            for (uint64_t i = 0; d && i < sz; i++)
                if (d[i] != d[0])
                    v = -2;
            free(d);
            if (g == -1 && n[0] == 'a')
                g = v;
            else if (v != g)
                g = -2;
        }
        if (plat_fs_kind(g_sv.new_root) >= 0 || plat_fs_kind(g_sv.old_root) >= 0 || g_sv.ready_root[0])
            _exit(250);
        _exit(g < 0 ? 200 - g : g);
    }
    int st = 0;
    waitpid(p, &st, 0);
    int v = WIFEXITED(st) ? WEXITSTATUS(st) : 255;
    return v >= 200 ? 200 - v : v;
}

TEST(SaveCrash, KillDuringCommits)
{
    char t[] = "/tmp/qelt-fs-kill-XXXXXX";
    std::string prof = mkdtemp(t);
    auto* prog = (Progress*)mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(prog, MAP_FAILED);
    int last = -1, cut = 0;   // the committed generation so far (-1: none yet); kills during a Commit
    srand(12345);
    for (int round = 0; round < ROUNDS; round++) {
        prog->committing = prog->finished = -1;
        pid_t p = fork();
        if (p == 0)
            writer(prof, 10 + SPAN * round, prog);
        usleep(20000 + rand() % 150000);
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
        int finished = prog->finished >= 0 ? prog->finished : last;
        int under_way = prog->committing > finished ? prog->committing : finished;
        cut += under_way != finished;
        int g = committed(prof);
        ASSERT_NE(g, -2) << "round " << round << ": a mixed save";
        ASSERT_NE(g, -50) << "round " << round << ": staging left after recovery";
        ASSERT_TRUE(g == finished || g == under_way)
            << "round " << round << ": generation " << g << ", the last finished Commit was " << finished
            << (under_way != finished ? " and " + std::to_string(under_way) + " was under way" : std::string());
        last = g;
    }
    EXPECT_GE(last, 10) << "no commit finished in any round";
    std::cout << cut << " of " << ROUNDS << " kills came while a Commit was under way\n";
    munmap(prog, sizeof(Progress));
    system(("rm -rf " + prof).c_str());
}

} // namespace
