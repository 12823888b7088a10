// Start-up: decides what this process is (a package tool, the setup window, a
// replay, a self-test or tool mode, or the game), prepares the run and hands
// over to the chosen mode.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/boot/modes.h"
#include "core/diag/diag.h"
#include "core/hacks/hacks.h"
#include "core/kernel/kernel.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "input/input.h"
#include "platform/platform.h"
#include "probes/probes.h"

uint32_t rt_trace;

namespace {

RtConfig g_config;
char g_exefs[2048], g_romfs[2048], g_profile[2048], g_player[2048];

const char* kUsage =
    "usage: %s [--exefs DIR] [--romfs DIR|FILE.nup|FILE.nx] [--nup FILE] [--profile DIR] "
    "[--play | --selftest | --probe-loader | --probe-cfg | --probe-kernel | --probe-audio | "
    "--probe-services | --probe-fs | --probe-gfx-abi | --probe-nvn | --probe-nvn-tex | "
    "--probe-window | --probe-vkmem]\n";

int usage(const char* prog)
{
    fprintf(stderr, kUsage, prog ? prog : "qelt");
    return 2;
}

struct TraceItem {
    const char* word;
    uint32_t bits;
};
const TraceItem kTraceItems[] = {
    {"svc", RT_TRACE_SVC},         {"host", RT_TRACE_HOST},   {"fs", RT_TRACE_FS},
    {"gfx", RT_TRACE_GFX},         {"perf", RT_TRACE_PERF},   {"sched", RT_TRACE_SCHED},
    {"audio", RT_TRACE_AUDIO},     {"present", RT_TRACE_PRESENT}, {"draw", RT_TRACE_DRAW},
    {"all", RT_TRACE_ALL},
};

// A decimal number filling the whole text: an optional sign, digits with an
// optional fraction, an optional exponent. strtod alone would also take white
// space in front, hexadecimal, "inf" and "nan".
bool is_decimal(const char* s)
{
    const char* p = s;
    if (*p == '+' || *p == '-')
        p++;
    size_t digits = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        digits++;
    if (*p == '.')
        for (p++; *p >= '0' && *p <= '9'; p++)
            digits++;
    if (!digits)
        return false;
    if (*p == 'e' || *p == 'E') {
        p++;
        if (*p == '+' || *p == '-')
            p++;
        if (!(*p >= '0' && *p <= '9'))
            return false;
        while (*p >= '0' && *p <= '9')
            p++;
    }
    return *p == '\0';
}

// The --seconds value: a decimal number with 0 < S <= 1,000,000.
bool parse_seconds(const char* s, double* out)
{
    if (!s || !is_decimal(s))
        return false;
    char* end = nullptr;
    double v = strtod(s, &end);
    if (*end != '\0' || !(v > 0) || v > 1000000.0)
        return false;
    *out = v;
    return true;
}

// A log name is safe to use as a file name inside the logs folder.
bool valid_log_name(const char* s)
{
    if (!s || !*s || strlen(s) > 32 || strncasecmp(s, "qelt", 4) == 0)
        return false;
    for (const char* p = s; *p; p++) {
        char c = *p;
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                  c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// Moves the profile of an older launcher layout (beside the executable) into
// the profile folder when the launcher started us.
void migrate_launcher_profile(void)
{
    const char* data = plat_env("MORVANE_DATA");
    const char* dir = cfg_get("QELT_PROFILE_DIR");
    if (!data || !*data || (dir && *dir))
        return;
    char exe[2048];
    if (!plat_exe_path(exe, sizeof exe))
        return;
    char* cut = nullptr;
    for (char* p = exe; *p; p++)
        if (*p == '/' || *p == '\\')
            cut = p;
    if (!cut)
        return;
    *cut = '\0';
    char old[2048];
    if (snprintf(old, sizeof old, "%s/profile", exe) >= (int)sizeof old)
        return;
    if (strcmp(old, g_config.profile) != 0)
        fs_host_migrate_profile(old, g_config.profile);
}

struct Mode {
    const char* word;
    int (*run)(void);
};

// The tables load and fit this runtime; with an exefs folder in place, its
// files are the ones the tables were made from (a mismatch is fatal, 70).
int run_check_game(void)
{
    const RtGame* g = rt_game();
    const char* exefs = g_config.exefs;
    if (exefs && *exefs && plat_dir_exists(exefs)) {
        for (int i = 0; i < g->nexefs; i++) {
            if (!g->exefs_sha256[i].file)
                continue;
            uint64_t n = 0;
            free(ldr_read_verified(exefs, g->exefs_sha256[i].file, &n));
        }
    }
    return 0;
}

int run_boot_test(void)
{
    g_config.boot = 1;
    rt_boot();
}

// Every mode word, in the order they are compared.
const Mode kModes[] = {
    {"--selftest", rt_selftest_main},
    {"--probe-loader", probe_loader},
    {"--probe-cfg", probe_cfg},
    {"--probe-kernel", probe_kernel},
    {"--probe-audio", probe_audio},
    {"--probe-services", probe_services},
    {"--probe-fs", probe_fs},
    {"--probe-gfx-abi", probe_gfx_abi},
    {"--probe-nvn", probe_nvn},
    {"--probe-nvn-tex", probe_nvn_tex},
    {"--probe-window", probe_window},
    {"--probe-vkmem", probe_vkmem},
    {"--probe-vkexec", probe_vkexec},
    {"--probe-astc", probe_astc},
    {"--probe-framegen", probe_framegen},
    {"--probe-gpu-clocks", probe_gpu_clocks},
    {"--probe-oflow", probe_oflow},
    {"--probe-fsr-fg", probe_fsr_fg},
    {"--probe-fsr4", probe_fsr4},
    {"--probe-merge", probe_merge},
    {"--probe-spill", probe_spill},
    {"--probe-share", probe_share},
    {"--probe-dsu", probe_dsu},
    {"--probe-pads", probe_pads},
    {"--probe-vkdevice", probe_vkdevice},
    {"--probe-texpre", probe_texpre},
    {"--texpre", vk_texpre_encode},
    {"--prewarm", vk_pipeline_prewarm_main},
    {"--gpu-key", vk_gpu_key_main},
    {"--check-game", run_check_game},
    {"--boot", run_boot_test},
};

void choose_player(void)
{
    g_config.profile_base = g_config.profile;
    player_active_dir(g_config.profile_base, g_player, sizeof g_player);
    g_config.profile = g_player;
}

// The control FIFO's entries into the subsystems of this executable that
// start-up owns or that have no start of their own: the presented-frame count,
// the frame shot, the freeze, the guest-thread list (the kernel stores it
// again when it starts), and the window's restart request and focus change.
// Guest memory stores its own in mem_init. Runs before prof_start starts the
// FIFO's thread.
void ctl_wire(void)
{
    ctl_hooks.frames = [] { return gfx_counters.frames.load(std::memory_order_relaxed); };
    ctl_hooks.shot = rt_shot_request;
    ctl_hooks.screen = vk_present_screen_shot;
    ctl_hooks.freeze = [](int on, int frames) { freeze_set(on, frames); };
    ctl_hooks.threads = kern_dump_threads;
    ctl_hooks.restart = gfx_window_request_restart;
    ctl_hooks.focus = gfx_window_focus_changed;
    ctl_hooks.vram_full = vk_vram_full;
    ctl_hooks.vram_log = vram_log_now;
    ctl_hooks.relieve = vk_mem_relieve;
    ctl_hooks.tex = vk_texture_report;
    ctl_hooks.press = input_script_inject;
}

} // namespace

RtConfig* rt_config(void)
{
    return &g_config;
}

uint32_t rt_trace_parse(const char* list)
{
    uint32_t bits = 0;
    if (!list)
        return 0;
    const char* p = list;
    while (*p) {
        const char* e = strchr(p, ',');
        size_t n = e ? (size_t)(e - p) : strlen(p);
        if (n) {
            bool known = false;
            for (const TraceItem& it : kTraceItems) {
                if (strlen(it.word) == n && memcmp(it.word, p, n) == 0) {
                    bits |= it.bits;
                    known = true;
                    break;
                }
            }
            if (!known)
                rt_log("QELT_TRACE: unknown item '%.*s' (svc, host, fs, gfx, perf, sched, audio, present, draw, all)",
                       (int)n, p);
        }
        if (!e)
            break;
        p = e + 1;
    }
    return bits;
}

const char* portable_path(const char* game, const char* key, const char* sub,
                          const char* must_exist, char* out, const char* fallback)
{
    const char* v = cfg_get(key);
    if (v && *v) {
        if (v[0] == '/' || v[0] == '\\' || (v[0] && v[1] == ':'))
            snprintf(out, 2048, "%s", v);
        else
            snprintf(out, 2048, "%s/%s", game, v);
        return out;
    }
    snprintf(out, 2048, "%s/%s", game, sub);
    if (must_exist) {
        char f[4096];
        snprintf(f, sizeof f, "%s/%s", out, must_exist);
        // "." names the folder itself: it must be an existing folder.
        if (strcmp(must_exist, ".") == 0)
            return plat_dir_exists(out) ? out : fallback;
        return plat_file_exists(f) ? out : fallback;
    }
    return plat_dir_exists(out) ? out : fallback;
}

void no_game(void)
{
    static const char text[] =
        "The game is not in this folder. Start the Qelt setup and build it from your own copy of the game.";
    fprintf(stderr, "qelt: %s\n", text);
    rt_message_box(text);
}

void rt_restart_game(void)
{
    // An empty counter: the restarted process may search its memory layout anew.
    // Through plat_setenv: game threads may be reading settings right now.
    plat_setenv("QELT_REEXEC", "");
    plat_exec_fresh();
    if (plat_start_again() >= 0)
        plat_exit(0);
    static const char text[] =
        "Restart game: the game could not be started again. Start it again yourself; "
        "your progress up to the last save is kept.";
    rt_log("%s", text);
    rt_message_box(text);
    plat_exit_now(70);
}

int rt_main(int argc, char** argv)
{
    const char* prog = argc > 0 ? argv[0] : "qelt";

    // 1. The package tools run before anything else of start-up.
    if (argc > 1 && strcmp(argv[1], "--unpack") == 0)
        return pack_unpack_main(argc - 2, argv + 2);
    if (argc > 1 && strcmp(argv[1], "--verify") == 0)
        return pack_verify_main(argc - 2, argv + 2);

    // 2. No argument: the setup window, the no-game message, or the game.
    if (argc <= 1) {
        if (setup_window_wanted()) {
            cfg_init();
            log_open(1, "setup-window");
            plat_crash_hook(crash_handler);
            return setup_window_run();
        }
        if (!rt_game_builtin() && !rt_game_present()) {
            no_game();
            return 1;
        }
    }

    // 3. A restart waits for the process it replaces.
    const char* from = plat_env("QELT_RESTARTED_FROM");
    if (from && *from) {
        unsigned long pid = strtoul(from, nullptr, 10);
        plat_setenv("QELT_RESTARTED_FROM", "");
        if (pid)
            plat_wait_process((uint32_t)pid, 30000);
    }

    // 4. Debugger attach on request.
    const char* pt = plat_env("QELT_ALLOW_PTRACE");
    if (pt && strcmp(pt, "1") == 0) {
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        rt_log("host: QELT_ALLOW_PTRACE=1: any process may attach to this one as a debugger");
    }

    // 5.-7. Guest memory first, then unbuffered output and the crash report.
    mem_init();
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    plat_crash_hook(crash_handler);

    // 8.-10.
    rt_trace = rt_trace_parse(cfg_get("QELT_TRACE"));
    ctl_wire();
    prof_start();
    if (cfg_bool("QELT_TIMER_1MS"))
        plat_timer_1ms();

    // 11.-12. The configuration and the three folders.
    g_config = RtConfig{};
    g_config.exefs = rt_default_exefs;
    g_config.romfs = rt_default_romfs;
    g_config.profile = rt_default_profile;
    const char* gpu = cfg_get("QELT_GPU");
    g_config.gpu = gpu;
    const char* game = cfg_game_dir();
    g_config.exefs = portable_path(game, "QELT_EXEFS", "exefs", "main.npdm", g_exefs, g_config.exefs);
    g_config.romfs = portable_path(game, "QELT_ROMFS", "romfs", nullptr, g_romfs, g_config.romfs);
    g_config.profile = portable_path(game, "QELT_PROFILE_DIR", "profile", ".", g_profile, g_config.profile);
    if (!g_config.profile[0]) {
        snprintf(g_profile, sizeof g_profile, "%s/profile", game);
        plat_file_mkdir_p(g_profile);
        g_config.profile = g_profile;
    }

    // 13.
    migrate_launcher_profile();

    // 14.
    if (gpu && strcmp(gpu, "null") != 0 && strcmp(gpu, "vulkan") != 0) {
        rt_logf("QELT_GPU must be null or vulkan, not '%s'\n", gpu);
        return 2;
    }

    // 15.-17. The command line.
    const char* mode = nullptr;
    if (argc > 1) {
        if (strcmp(argv[1], "--replay") == 0) {
            log_open(0, nullptr);
            return cap_replay_main(argc - 2, argv + 2);
        }
        for (int i = 1; i < argc; i++) {
            const char* a = argv[i];
            bool takes = strcmp(a, "--exefs") == 0 || strcmp(a, "--romfs") == 0 ||
                         strcmp(a, "--nup") == 0 || strcmp(a, "--profile") == 0 ||
                         strcmp(a, "--seconds") == 0 || strcmp(a, "--shot") == 0;
            if (takes) {
                if (i + 1 >= argc)
                    return usage(prog);
                const char* v = argv[++i];
                if (strcmp(a, "--exefs") == 0)
                    g_config.exefs = v;
                else if (strcmp(a, "--romfs") == 0 || strcmp(a, "--nup") == 0)
                    g_config.romfs = v;
                else if (strcmp(a, "--profile") == 0)
                    g_config.profile = v;
                else if (strcmp(a, "--shot") == 0)
                    g_config.shot = v;
                else if (!parse_seconds(v, &g_config.seconds))
                    return usage(prog);
                continue;
            }
            if (strcmp(a, "--play") == 0)
                continue;
            if (strncmp(a, "--", 2) != 0 || mode)
                return usage(prog);
            mode = a;
        }
    }

    // 18.
    if ((g_config.shot && g_config.seconds == 0) || (g_config.seconds != 0 && mode))
        return usage(prog);

    // 19.
    const char* log_name = plat_env("QELT_LOG_NAME");
    if (!valid_log_name(log_name))
        log_name = nullptr;

    // 20. The game.
    if (!mode) {
        log_open(1, log_name);
        choose_player();
        g_config.boot = g_config.seconds > 0 ? 1 : 0;
        rt_boot();
    }

    // 21. A mode word.
    const Mode* m = nullptr;
    for (const Mode& it : kModes)
        if (strcmp(it.word, mode) == 0) {
            m = &it;
            break;
        }
    if (!m)
        return usage(prog);
    bool own_file = strcmp(mode, "--prewarm") == 0 && log_name;
    log_open(own_file ? 1 : 0, own_file ? log_name : nullptr);
    choose_player();
    return m->run();
}
