// Process and system facts: locale tags, time bounds, running a second copy,
// standard error's file, numbers from sysfs-style files and the memory figures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "plat_test_util.h"

using plat_test::put;
using plat_test::TempDir;

namespace {

// The copy started by plat_run_self acts on QELT_PLAT_RUNSELF before the tests start.
__attribute__((constructor)) void run_self_mode() {
    const char* m = getenv("QELT_PLAT_RUNSELF");
    if (!m) return;
    if (!strcmp(m, "exit3")) {
        fputs("child says hello\n", stdout);
        fflush(stdout);
        _exit(3);
    }
    if (!strcmp(m, "hang")) {
        for (;;) pause();
    }
    _exit(100);
}

TEST(Locale, TagsComeFromTheFirstSetVariable) {
    struct Case {
        const char *lc_all, *lc_messages, *lang, *ui;
    } cases[] = {
        {nullptr, nullptr, "pt_BR.UTF-8", "pt-BR"},
        {"C", nullptr, "de_DE.UTF-8", ""},
        {"", "fr_CA@euro", "de_DE", "fr-CA"},
        {nullptr, nullptr, "POSIX", ""},
        {nullptr, nullptr, "C.UTF-8", ""},
        {nullptr, nullptr, nullptr, ""},
        {nullptr, nullptr, "abcdefghijklmnopqrstuvwxyz_0123456789", "abcdefghijklmnopqrstuvwxyz-0123"},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        plat_test::in_child([&] {
            auto set = [](const char* n, const char* v) { v ? setenv(n, v, 1) : unsetenv(n); };
            set("LC_ALL", c.lc_all);
            set("LC_MESSAGES", c.lc_messages);
            set("LANG", c.lang);
            const char* t = plat_ui_language();
            ssize_t w = write(fds[1], t, strlen(t));
            (void)w;
            return 0;
        });
        close(fds[1]);
        char buf[64] = {};
        ssize_t n = read(fds[0], buf, sizeof buf - 1);
        (void)n;
        close(fds[0]);
        EXPECT_STREQ(buf, c.ui) << (c.lang ? c.lang : "(no LANG)");
    }
}

// Several threads asking at once (the menu language is refilled by any
// thread that draws or formats a text), with no locale set: every answer is
// the same empty tag. (The answer used to be rewritten by every call while
// it was empty: under helgrind, a race of those writes with the readers.)
TEST(Locale, AskedFromManyThreadsAtOnce) {
    int rc = plat_test::in_child([] {
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        unsetenv("LC_TIME");
        unsetenv("LANG");
        std::atomic<int> bad{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < 4; i++)
            ts.emplace_back([&] {
                for (int k = 0; k < 200; k++)
                    if (plat_ui_language()[0] || plat_user_locale()[0]) bad++;
            });
        for (auto& t : ts) t.join();
        return bad.load();
    });
    EXPECT_EQ(rc, 0);
}

TEST(Time, BrokenDownTimesWithinTheYears1970To3000) {
    struct Case {
        int64_t s;
        int ok;
    } cases[] = {{-1, 0}, {0, 1}, {32535215999ll, 1}, {32535216000ll, 0}};
    for (const Case& c : cases) {
        struct tm tm;
        EXPECT_EQ(plat_gmtime(c.s, &tm), c.ok) << c.s;
        EXPECT_EQ(plat_localtime(c.s, &tm), c.ok) << c.s;
    }
    struct tm tm;
    ASSERT_EQ(plat_gmtime(32535215999ll, &tm), 1);
    EXPECT_EQ(tm.tm_year, 3000 - 1900);
    EXPECT_GT(plat_unix_time_ns(), 1600000000ull * 1000000000ull);
    EXPECT_GT(plat_process_uptime_ns(), 0u);
    EXPECT_GT(plat_process_cpu_ns(), 0u);
}

TEST(RunSelf, ExitCodeOutputAndTimeout) {
    char out[64];
    EXPECT_EQ(plat_run_self("QELT_PLAT_RUNSELF", "exit3", out, sizeof out, 0), 3);
    EXPECT_STREQ(out, "child says hello\n");
    char tiny[6];
    EXPECT_EQ(plat_run_self("QELT_PLAT_RUNSELF", "exit3", tiny, sizeof tiny, 5000), 3);
    EXPECT_STREQ(tiny, "child");
    uint64_t t0 = plat_now_ns();
    EXPECT_EQ(plat_run_self("QELT_PLAT_RUNSELF", "hang", out, sizeof out, 200), 128 + SIGKILL);
    EXPECT_LT(plat_now_ns() - t0, 5000000000ull);
    EXPECT_EQ(getenv("QELT_PLAT_RUNSELF"), nullptr) << "the variable is the child's only";
}

TEST(Identity, PathsBasesAndProcesses) {
    char exe[4096];
    ASSERT_EQ(plat_exe_path(exe, sizeof exe), 1);
    EXPECT_EQ(exe[0], '/');
    EXPECT_EQ(plat_exe_path(exe, 4), 0);
    EXPECT_NE(plat_exe_base(), 0u);
    char name[256];
    uintptr_t base = 0;
    ASSERT_EQ(plat_module_of((uintptr_t)&plat_exe_base, name, sizeof name, &base), 1);
    EXPECT_EQ(base, plat_exe_base());
    EXPECT_EQ(std::string(strrchr(exe, '/') + 1), name);
    EXPECT_EQ(plat_process_alive(plat_process_id()), 1);
    pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    EXPECT_EQ(plat_process_alive((uint32_t)p), 0);
    EXPECT_EQ(plat_setenv("QELT_PLAT_T", "v"), 1);
    char v[8];
    EXPECT_EQ(plat_getenv("QELT_PLAT_T", v, sizeof v), 1u);
    EXPECT_EQ(plat_getenv("QELT_PLAT_T", v, 1), 0u);
    EXPECT_EQ(plat_setenv("QELT_PLAT_T", ""), 1);
    EXPECT_EQ(getenv("QELT_PLAT_T"), nullptr);
    uint8_t r[64] = {};
    ASSERT_EQ(plat_random(r, sizeof r), 1);
    int nonzero = 0;
    for (uint8_t b : r) nonzero += b != 0;
    EXPECT_GT(nonzero, 0);
}

// A setting changed while another thread reads settings: a new variable may
// move the environment array (past 128 KiB the C library maps it, and moving
// it unmaps the old pages), which a reader walking it unlocked would read
// after it went. The readers and the writer exclude each other.
TEST(Environment, ReadsWhileAnotherThreadSetsNewVariables) {
    std::atomic<int> stop{0};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const char* v = plat_env("QELT_PLAT_ENV_READ");
            if (v && strcmp(v, "x") != 0) ADD_FAILURE() << v;
            if (plat_env("QELT_PLAT_ENV_NONE")) ADD_FAILURE();   // walks the whole array
            reads++;
        }
    });
    plat_setenv("QELT_PLAT_ENV_READ", "x");
    char name[64];
    for (int i = 0; i < 20000; i++) {
        snprintf(name, sizeof name, "QELT_PLAT_ENV_%d", i);
        plat_setenv(name, "1");
    }
    for (int i = 0; i < 20000; i++) {
        snprintf(name, sizeof name, "QELT_PLAT_ENV_%d", i);
        plat_setenv(name, nullptr);
    }
    stop = 1;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_STREQ(plat_env("QELT_PLAT_ENV_READ"), "x");
    plat_setenv("QELT_PLAT_ENV_READ", nullptr);
}

TEST(StderrPath, OnlyARegularFileOfThisRun) {
    TempDir d;
    struct Case {
        std::string target;
        int want;
    } cases[] = {{d / "run.log", 1}, {d / ".xsession-errors", 0}, {d / ".wayland-errors.old", 0}, {"/dev/null", 0}};
    for (const Case& c : cases) {
        int r = plat_test::in_child([&] {
            int fd = open(c.target.c_str(), O_WRONLY | O_CREAT, 0644);
            dup2(fd, 2);
            char out[4096];
            int got = plat_stderr_path(out, sizeof out);
            if (got && c.target != out) return 9;
            return got;
        });
        EXPECT_EQ(r, c.want) << c.target;
    }
}

TEST(Numbers, DecimalFilesAndMemoryFigures) {
    TempDir d;
    struct Case {
        const char* text;
        int ok;
        uint64_t v;
    } cases[] = {{" 42\n", 1, 42}, {"3600000\n", 1, 3600000}, {"x", 0, 0}, {"", 0, 0}, {"12 34", 0, 0}, {"-1", 0, 0}};
    for (const Case& c : cases) {
        put(d / "n", c.text);
        uint64_t v = 0;
        EXPECT_EQ(read_u64_file((d / "n").c_str(), &v), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(v, c.v);
    }
    float used, total, proc;
    plat_mem_info(&used, &total, &proc);
    EXPECT_GT(total, 0);
    EXPECT_GT(used, 0);
    EXPECT_GT(proc, 0);
    uint64_t cu, cl, rss, priv, in_use, fr, mapped;
    plat_commit_info(&cu, &cl);
    EXPECT_GT(cl, 0u);
    plat_process_memory(&rss, &priv);
    EXPECT_GT(rss, priv);
    plat_heap_stats(&in_use, &fr, &mapped);
    EXPECT_GT(in_use, 0u);
    EXPECT_EQ(plat_threads_cpu_ns_named("no such thread"), -1);
    char os[256];
    ASSERT_EQ(plat_os_version(os, sizeof os), 1);
    EXPECT_NE(strstr(os, " (Linux "), nullptr);
    EXPECT_EQ(plat_font_path("en", os, sizeof os), 0);
}

// A named thread that burned a known amount of CPU (its own thread clock) is
// listed under its name with at least that much; the caller is listed too.
TEST(Numbers, ThreadListNamesEachThreadWithItsCpu) {
    struct Burn {
        std::atomic<uint32_t> tid{0};
        std::atomic<uint64_t> burned{0};
        std::atomic<int> done{0};
    } b;
    PlatThread* t = plat_thread_new(
        [](void* p) {
            Burn* b = (Burn*)p;
            uint64_t t0 = plat_self_cpu_ns();
            while (plat_self_cpu_ns() - t0 < 30000000) {
            }
            b->burned = plat_self_cpu_ns();
            b->tid = plat_thread_id();
            while (!b->done.load()) plat_sleep_ms(1);
        },
        &b, "cpu burner");
    ASSERT_NE(t, nullptr);
    while (!b.tid.load()) plat_sleep_ms(1);
    PlatThreadCpu list[256];
    int n = plat_threads_cpu(list, 256);
    b.done = 1;
    plat_thread_join(t);
    const PlatThreadCpu* burner = nullptr;
    const PlatThreadCpu* me = nullptr;
    for (int i = 0; i < n; i++) {
        if (list[i].tid == b.tid.load()) burner = &list[i];
        if (list[i].tid == plat_thread_id()) me = &list[i];
    }
    ASSERT_NE(burner, nullptr);
    EXPECT_STREQ(burner->name, "cpu burner");
    EXPECT_GE(burner->cpu_ns, b.burned.load());
    EXPECT_LT(burner->cpu_ns, b.burned.load() + 1000000000ull);
    ASSERT_NE(me, nullptr);
    EXPECT_GT(me->cpu_ns, 0u);
    EXPECT_EQ(plat_threads_cpu(list, 1), 1);
}

}  // namespace

