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
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "input/input.h"
#include "platform/platform.h"
#include "probes/probes.h"
#include "ui/menu/menu.h"

uint32_t rt_trace;

namespace {

RtConfig g_config;
char g_exefs[2048], g_romfs[2048], g_profile[2048], g_player[2048];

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

// What a mode needs before it runs: guest memory (laid out from the game's
// modules, so the game folder must hold the game), and a display (a window,
// or a Vulkan device made with the window system). A first-argument tool gets
// the arguments after its word and runs before anything else of start-up.
enum : unsigned {
    kNeedsGame = 1,
    kNeedsDisplay = 2,
    kFirstOnly = 4,
};

struct Mode {
    const char* word;
    const char* args;  // its arguments in the usage text
    int (*run)(void);
    int (*tool)(int argc, char** argv);
    unsigned needs;
    const char* help;
};

// Every mode word, in the order they are compared: the parser and the usage
// text both read this table.
const Mode kModes[] = {
    {"--unpack", " PACKAGE DEST [PREFIX...]", nullptr, pack_unpack_main, kFirstOnly,
     "first argument only: unpack a .nup or .nx package into DEST"},
    {"--verify", " PACKAGE", nullptr, pack_verify_main, kFirstOnly, "first argument only: check a .nup or .nx package"},
    {"--replay", " DIR [--out DIR] [--tag NAME]", nullptr, cap_replay_main, kFirstOnly | kNeedsGame,
     "first argument only: replay a graphics capture"},
    {"--boot", "", run_boot_test, nullptr, kNeedsGame | kNeedsDisplay,
     "the boot test: ends with 0 at the game's first NVN call"},
    {"--check-game", "", run_check_game, nullptr, kNeedsGame, "load and check the game-code library (0 when usable)"},
    {"--selftest", "", rt_selftest_main, nullptr, kNeedsGame, "the runtime core's self-test"},
    {"--probe-loader", "", probe_loader, nullptr, kNeedsGame, "the loader self-test"},
    {"--probe-cfg", "", probe_cfg, nullptr, 0, "the settings self-test"},
    {"--probe-kernel", "", probe_kernel, nullptr, kNeedsGame, "the kernel self-test"},
    {"--probe-audio", "", probe_audio, nullptr, kNeedsGame, "the audio self-test"},
    {"--probe-services", "", probe_services, nullptr, kNeedsGame | kNeedsDisplay, "the SDK services self-test"},
    {"--probe-fs", "", probe_fs, nullptr, kNeedsGame, "the file-system self-test"},
    {"--probe-gfx-abi", "", probe_gfx_abi, nullptr, kNeedsGame, "the graphics ABI self-test"},
    {"--probe-nvn", "", probe_nvn, nullptr, kNeedsGame, "the NVN layer self-test"},
    {"--probe-nvn-tex", "", probe_nvn_tex, nullptr, kNeedsGame, "the NVN texture self-test"},
    {"--probe-window", "", probe_window, nullptr, kNeedsGame | kNeedsDisplay, "the window and present self-test"},
    {"--probe-vkmem", "", probe_vkmem, nullptr, kNeedsGame, "the GPU memory and texture self-test"},
    {"--probe-vkexec", "", probe_vkexec, nullptr, kNeedsGame | kNeedsDisplay, "the Vulkan execution self-test"},
    {"--probe-astc", "", probe_astc, nullptr, kNeedsGame, "the GPU ASTC decoder and re-encoder self-test"},
    {"--probe-framegen", "", probe_framegen, nullptr, kNeedsGame, "the frame-generation self-test"},
    {"--probe-gpu-clocks", "", probe_gpu_clocks, nullptr, kNeedsGame, "the AMD GPU clock self-test"},
    {"--probe-oflow", "", probe_oflow, nullptr, kNeedsGame, "the optical-flow self-test"},
    {"--probe-fsr-fg", "", probe_fsr_fg, nullptr, kNeedsGame, "the FSR frame-generation self-test"},
    {"--probe-fsr4", "", probe_fsr4, nullptr, kNeedsGame, "the FSR 4 self-test"},
    {"--probe-merge", "", probe_merge, nullptr, kNeedsGame, "the GPU write-back merge self-test"},
    {"--probe-spill", "", probe_spill, nullptr, kNeedsGame, "the memory spill self-test"},
    {"--probe-share", "", probe_share, nullptr, kNeedsGame, "the shared-memory self-test, on /dev/udmabuf"},
    {"--probe-dsu", "", probe_dsu, nullptr, 0, "the DSU motion client self-test"},
    {"--probe-pads", "", probe_pads, nullptr, 0, "the controller self-test on virtual gamepads"},
    {"--probe-vkdevice", "", probe_vkdevice, nullptr, 0, "the Vulkan device self-test"},
    {"--probe-texpre", "", probe_texpre, nullptr, kNeedsGame,
     "the texture-store encoders' PSNR over QELT_TEXPRE_PROBE_LIST"},
    {"--texpre", "", vk_texpre_encode, nullptr, 0, "encode the recorded ASTC sources into the texture store"},
    {"--prewarm", "", vk_pipeline_prewarm_main, nullptr, 0,
     "build the pipelines of pipeline-pairs.bin and save the pipeline caches"},
    {"--gpu-key", "", vk_gpu_key_main, nullptr, 0, "print the key of the GPU the runtime would use"},
};

constexpr const char* kNoDisplayText = "no display: DISPLAY and WAYLAND_DISPLAY are unset";

// The options before or after the mode word.
enum OptId { kOptExefs, kOptRomfs, kOptNup, kOptProfile, kOptSeconds, kOptShot, kOptPlay, kOptHelp, kOptVersion };
struct Option {
    const char* word;
    const char* value;  // the value it takes, or null
    OptId id;
    const char* help;
};
const Option kOptions[] = {
    {"--exefs", "DIR", kOptExefs, "the game's program modules (NSO files and main.npdm)"},
    {"--romfs", "DIR|FILE.nup|FILE.nx", kOptRomfs, "the game's data: a folder or a package"},
    {"--nup", "FILE", kOptNup, "the same as --romfs FILE"},
    {"--profile", "DIR", kOptProfile, "the profile folder (saves, players)"},
    {"--play", nullptr, kOptPlay, "run the game (the default without a mode)"},
    {"--seconds", "S", kOptSeconds, "run the game for at most S seconds (0 < S <= 1000000), no mode"},
    {"--shot", "PATH", kOptShot, "with --seconds: write the last frame as a PNG to PATH"},
    {"--help", nullptr, kOptHelp, "print this text and exit"},
    {"-h", nullptr, kOptHelp, "the same as --help"},
    {"--version", nullptr, kOptVersion, "print the version and the runtime's build identity and exit"},
};

void print_usage(FILE* f, const char* prog)
{
    fprintf(f, "usage: %s [OPTION...] [MODE]\n", prog ? prog : "qelt");
    fprintf(f, "Runs the game of the game folder (QELT_GAME_DIR, else the executable's folder), or one mode.\n\n");
    fprintf(f, "Options:\n");
    char head[64];
    for (const Option& o : kOptions) {
        snprintf(head, sizeof head, "%s%s%s", o.word, o.value ? " " : "", o.value ? o.value : "");
        fprintf(f, "  %-37s %s\n", head, o.help);
    }
    fprintf(f, "\nModes (at most one):\n");
    for (const Mode& m : kModes) {
        snprintf(head, sizeof head, "%s%s", m.word, m.args);
        unsigned needs = m.needs & (kNeedsGame | kNeedsDisplay);
        fprintf(f, "  %-37s %s%s\n", head, m.help,
                needs == (kNeedsGame | kNeedsDisplay) ? " (needs the game and a display)"
                : needs == kNeedsGame                 ? " (needs the game)"
                : needs == kNeedsDisplay              ? " (needs a display)"
                                                      : "");
    }
    fprintf(f, "\nSettings: QELT_<KEY> in the environment, or KEY in qelt.ini; README.md lists them (Settings).\n");
}

int usage(const char* prog)
{
    print_usage(stderr, prog);
    return 2;
}

const Mode* find_mode(const char* word)
{
    for (const Mode& m : kModes)
        if (strcmp(m.word, word) == 0)
            return &m;
    return nullptr;
}

const Option* find_option(const char* word)
{
    for (const Option& o : kOptions)
        if (strcmp(o.word, word) == 0)
            return &o;
    return nullptr;
}

// The command line as given, before anything of the run is prepared.
struct CmdLine {
    const Mode* mode;
    const char* exefs;
    const char* romfs;
    const char* profile;
    const char* shot;
    double seconds;
    int help, version;
};

// Reads the command line left to right; false for a usage error. A
// first-argument tool takes the rest as its own; --help and --version end the
// reading.
bool parse_command_line(int argc, char** argv, CmdLine* cl)
{
    *cl = CmdLine{};
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (const Option* o = find_option(a)) {
            const char* v = nullptr;
            if (o->value) {
                if (i + 1 >= argc)
                    return false;
                v = argv[++i];
            }
            switch (o->id) {
            case kOptExefs: cl->exefs = v; break;
            case kOptRomfs:
            case kOptNup: cl->romfs = v; break;
            case kOptProfile: cl->profile = v; break;
            case kOptShot: cl->shot = v; break;
            case kOptSeconds:
                if (!parse_seconds(v, &cl->seconds))
                    return false;
                break;
            case kOptPlay: break;
            case kOptHelp: cl->help = 1; return true;
            case kOptVersion: cl->version = 1; return true;
            }
            continue;
        }
        const Mode* m = find_mode(a);
        if (!m || cl->mode || ((m->needs & kFirstOnly) && i != 1))
            return false;
        cl->mode = m;
        if (m->needs & kFirstOnly)
            return true;
    }
    return !((cl->shot && cl->seconds == 0) || (cl->seconds != 0 && cl->mode));
}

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
    ctl_hooks.menu_test = menu_test_now;
    ctl_hooks.focus = gfx_window_focus_changed;
    ctl_hooks.vram_full = vk_vram_full;
    ctl_hooks.vram_log = vram_log_now;
    ctl_hooks.relieve = vk_mem_relieve;
    ctl_hooks.tex = vk_texture_report;
    ctl_hooks.press = input_script_inject;
    ctl_hooks.capture = cap_request;
    ctl_hooks.dump = vk_dump_rearm;
    perf_hooks.shaders_loaded = gfx_shader_count;
    perf_hooks.flight_init = flight_init;
    perf_hooks.flight_on = &flight_on;
    perf_hooks.flight_frame = flight_frame;
    perf_hooks.frames_row = frames_row;
    perf_hooks.frames_flush = frames_flush;
    perf_hooks.impcensus_write = impcensus_write;
    perf_hooks.fncensus_write = fncensus_write;
    census_frames = &gfx_counters.frames;
    perf_hooks.run_end_present = run_end_present;
    ctl_hooks.exit = run_end_ask;
    ctl_hooks.drawstacks = nvn_dstk_request;
    perf_hooks.trace_row = simtrace_present;
    perf_hooks.trace_flush = simtrace_flush;
    perf_hooks.perfmon_frame = perfmon_frame;
    ctl_hooks.flight_on = &flight_on;
    ctl_hooks.flight = flight_request;
    flight_hooks.thumbs_enable = vk_thumbs_enable;
    flight_hooks.thumbs_read = vk_thumbs_read;
    flight_hooks.f8_held = input_flight_key;
    flight_hooks.work = vk_exec_work_counts;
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
    char text[3072];
    if (!rt_game_missing(text, sizeof text))
        return;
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

    // 1. The command line first: a usage error, --help and --version need
    // neither the game nor a display.
    CmdLine cl;
    if (!parse_command_line(argc, argv, &cl))
        return usage(prog);
    if (cl.help) {
        print_usage(stdout, prog);
        return 0;
    }
    if (cl.version) {
        printf("Qelt %s (runtime build %s)\n", rt_port_version, rt_build_id);
        return 0;
    }
    const Mode* m = cl.mode;
    unsigned needs = m ? m->needs : kNeedsGame | kNeedsDisplay;

    // The package tools run before anything else of start-up.
    if (m && m->tool && !(needs & kNeedsGame))
        return m->tool(argc - 2, argv + 2);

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
    if (needs & kNeedsGame)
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

    // 15.-18. The options replace the resolved folders as they stand.
    if (cl.exefs)
        g_config.exefs = cl.exefs;
    if (cl.romfs)
        g_config.romfs = cl.romfs;
    if (cl.profile)
        g_config.profile = cl.profile;
    g_config.shot = cl.shot;
    g_config.seconds = cl.seconds;

    // The game (and the boot test) on the null back end draws nothing and
    // opens no window. Checked once the log is open, so the log has it too.
    bool drawless = (!m || m->run == run_boot_test) && gpu && strcmp(gpu, "null") == 0;
    bool no_display = (needs & kNeedsDisplay) && !drawless && !rt_have_display();

    if (m && m->tool) {
        log_open(0, nullptr);
        return m->tool(argc - 2, argv + 2);
    }

    // 19.
    const char* log_name = plat_env("QELT_LOG_NAME");
    if (!valid_log_name(log_name))
        log_name = nullptr;

    // 20. The game.
    if (!m) {
        log_open(1, log_name);
        if (no_display)
            rt_fatal("%s", kNoDisplayText);
        choose_player();
        g_config.boot = g_config.seconds > 0 ? 1 : 0;
        rt_boot();
    }

    // 21. A mode word.
    bool own_file = m->run == vk_pipeline_prewarm_main && log_name;
    log_open(own_file ? 1 : 0, own_file ? log_name : nullptr);
    if (no_display)
        rt_fatal("%s", kNoDisplayText);
    choose_player();
    return m->run();
}
