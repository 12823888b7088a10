// Start to the first present: the product on the stand-in game against a
// bare SDL3 and Vulkan program (qelt_bare_start) that opens a window of the
// same size and presents one cleared image. Each time is from just before the
// child process is spawned to the start of its first vkQueuePresentKHR (the
// product's "flip: start_ns" trace lines, QELT_TRACE=present; the bare
// program's own line), on the monotonic clock both share.
//   first:   the product's first present (the black frame before the game runs)
//   picture: the present of the game's first picture (the last flip before the
//            first "present: frame" line)
// Warm: the Mesa shader cache, the pipeline cache, the game folder and the
// profile of an earlier run; cold: all four new and empty (MESA_SHADER_CACHE_DIR
// and QELT_PIPELINE_CACHE in a fresh temporary folder). Each iteration runs
// the bare program and the product warm and cold, one after the other, so a
// busy machine moves them alike; the counters are means in ms and the ratios
// to the bare start of the same cache state. Needs the display of test.sh
// (Xvfb with lavapipe). The game folder is a folder of links to build/game,
// so what a run writes stays out of it.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

uint64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

struct Run {
    int code = -1;
    uint64_t spawned = 0;
    std::string out;
};

// Runs argv with the environment plus extra (NAME=value entries replace the
// inherited ones), its standard output and error captured; ends it after 120 s.
Run run(const std::vector<std::string>& argv, const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        const char* eq = strchr(*e, '=');
        bool replaced = false;
        for (const std::string& x : extra)
            if (eq && x.compare(0, (size_t)(eq - *e) + 1, *e, (size_t)(eq - *e) + 1) == 0)
                replaced = true;
        if (!replaced)
            env.push_back(*e);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> av, ev;
    for (const std::string& a : argv)
        av.push_back((char*)a.c_str());
    av.push_back(nullptr);
    for (const std::string& e : env)
        ev.push_back((char*)e.c_str());
    ev.push_back(nullptr);

    Run r;
    int fd[2];
    if (pipe2(fd, O_CLOEXEC) != 0)
        return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fd[1], 2);
    pid_t pid;
    r.spawned = now_ns();
    int err = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fd[1]);
    if (err != 0) {
        close(fd[0]);
        return r;
    }
    uint64_t end = r.spawned + 120000000000ull;
    char buf[65536];
    for (;;) {
        pollfd p{fd[0], POLLIN, 0};
        uint64_t t = now_ns();
        if (t >= end) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(&p, 1, (int)((end - t) / 1000000 + 1)) <= 0)
            continue;
        ssize_t n = read(fd[0], buf, sizeof buf);
        if (n <= 0)
            break;
        r.out.append(buf, (size_t)n);
    }
    close(fd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// The number after key on the first line at or after from that holds key; 0 if none.
uint64_t number_after(const std::string& s, const char* key, size_t from = 0, size_t* at = nullptr)
{
    size_t i = s.find(key, from);
    if (i == std::string::npos)
        return 0;
    if (at)
        *at = i;
    return strtoull(s.c_str() + i + strlen(key), nullptr, 10);
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
void remove_tree(const std::string& d) { nftw(d.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// A run's folders under root: the game (links to every entry of build/game),
// the profile, the Mesa shader cache and the pipeline cache.
struct Place {
    std::string root;
    std::vector<std::string> env() const
    {
        return {"QELT_GAME_DIR=" + root + "/game", "QELT_PROFILE_DIR=" + root + "/profile",
                "QELT_PIPELINE_CACHE=" + root + "/pipeline-cache.bin", "MESA_SHADER_CACHE_DIR=" + root + "/mesa",
                "XDG_CACHE_HOME=" + root + "/cache"};
    }
};

Place make_place(const char* tag)
{
    const char* tmp = getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/qelt-first-present-" + tag + "-XXXXXX";
    std::vector<char> b(t.begin(), t.end());
    b.push_back(0);
    if (!mkdtemp(b.data())) {
        fprintf(stderr, "first-present: no temporary folder\n");
        exit(1);
    }
    Place p{b.data()};
    for (const char* sub : {"/game", "/profile", "/mesa", "/cache"})
        mkdir((p.root + sub).c_str(), 0755);
    DIR* d = opendir(QELT_STANDIN_GAME);
    if (!d) {
        fprintf(stderr, "first-present: no game folder %s\n", QELT_STANDIN_GAME);
        exit(1);
    }
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string from = std::string(QELT_STANDIN_GAME) + "/" + e->d_name;
        if (symlink(from.c_str(), (p.root + "/game/" + e->d_name).c_str()) != 0) {
            fprintf(stderr, "first-present: cannot link %s\n", from.c_str());
            exit(1);
        }
    }
    closedir(d);
    return p;
}

struct Times {
    double first_ms = 0, picture_ms = 0;
};

Times product(const Place& p, benchmark::State& st, int* w = nullptr, int* h = nullptr)
{
    std::vector<std::string> env = p.env();
    env.push_back("QELT_TRACE=present");
    env.push_back("QELT_GPU=vulkan");
    Run r = run({QELT_EXE, "--seconds", "0.5"}, env);
    Times t;
    size_t frame_at = r.out.find("] present: frame ");
    uint64_t first = number_after(r.out, "flip: start_ns ");
    uint64_t picture = 0;
    for (size_t at = 0; frame_at != std::string::npos;) {
        size_t i = 0;
        uint64_t v = number_after(r.out, "flip: start_ns ", at, &i);
        if (!v || i > frame_at)
            break;
        picture = v;
        at = i + 1;
    }
    if (r.code != 0 || !first || !picture) {
        st.SkipWithError(("the product's run failed (exit " + std::to_string(r.code) + "): " +
                          r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0))
                             .c_str());
        return t;
    }
    if (w && h) {
        size_t i = r.out.find("gfx: window ");
        if (i == std::string::npos || sscanf(r.out.c_str() + i, "gfx: window %dx%d", w, h) != 2)
            *w = *h = 0;
    }
    t.first_ms = (first - r.spawned) / 1e6;
    t.picture_ms = (picture - r.spawned) / 1e6;
    return t;
}

double bare(const Place& p, int w, int h, benchmark::State& st)
{
    Run r = run({QELT_BARE_START, std::to_string(w), std::to_string(h)}, p.env());
    uint64_t at = number_after(r.out, "first present start_ns ");
    if (r.code != 0 || !at) {
        st.SkipWithError(("the bare start failed: " + r.out).c_str());
        return 0;
    }
    return (at - r.spawned) / 1e6;
}

void BM_FirstPresent(benchmark::State& st)
{
    Place warm = make_place("warm");
    int w = 0, h = 0;
    product(warm, st, &w, &h);  // fills the warm place's caches
    if (!w || !h) {
        st.SkipWithError("the product's run printed no window size");
        remove_tree(warm.root);
        return;
    }
    bare(warm, w, h, st);
    double bw = 0, bc = 0;
    Times pw, pc;
    for (auto _ : st) {
        Place cold = make_place("cold");
        bw += bare(warm, w, h, st);
        Times t = product(warm, st);
        pw.first_ms += t.first_ms, pw.picture_ms += t.picture_ms;
        bc += bare(cold, w, h, st);
        remove_tree(cold.root);
        cold = make_place("cold");
        t = product(cold, st);
        pc.first_ms += t.first_ms, pc.picture_ms += t.picture_ms;
        remove_tree(cold.root);
    }
    remove_tree(warm.root);
    double n = st.iterations() ? (double)st.iterations() : 1.0;
    bw /= n, bc /= n;
    pw.first_ms /= n, pw.picture_ms /= n, pc.first_ms /= n, pc.picture_ms /= n;
    st.counters["window_w"] = w;
    st.counters["window_h"] = h;
    st.counters["bare_warm_ms"] = bw;
    st.counters["bare_cold_ms"] = bc;
    st.counters["warm_first_ms"] = pw.first_ms;
    st.counters["warm_picture_ms"] = pw.picture_ms;
    st.counters["cold_first_ms"] = pc.first_ms;
    st.counters["cold_picture_ms"] = pc.picture_ms;
    st.counters["warm_first_ratio"] = bw > 0 ? pw.first_ms / bw : 0;
    st.counters["warm_picture_ratio"] = bw > 0 ? pw.picture_ms / bw : 0;
    st.counters["cold_first_ratio"] = bc > 0 ? pc.first_ms / bc : 0;
    st.counters["cold_picture_ratio"] = bc > 0 ? pc.picture_ms / bc : 0;
    st.counters["cold_minus_warm_picture_ms"] = pc.picture_ms - pw.picture_ms;
}
BENCHMARK(BM_FirstPresent)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
