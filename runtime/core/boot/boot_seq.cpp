// The boot sequence: from a prepared process to the game's nn::init::Start
// on the guest main thread, with the loader callbacks that run the module
// constructors and the boot test's checks of the game's first calls.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/boot/modes.h"
#include "core/kernel/kernel.h"
#include "core/diag/diag.h"
#include "cpu/cpu.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "input/input.h"
#include "platform/platform.h"

// Services of subsystems built later: absent until they land.

namespace {

// Takes the process from the profile lock to running guest code, in an order that rt_boot fixes.
// Host functions are registered before the table is sealed, and the guest main thread starts last.
// guest_main passes three callback addresses to the game's start function, which uses them to have
// the module constructors run. g_inits_done records that they finished, and the boot test's events
// are refused before that. A failed check ends the run through rt_fatal, so the code after it
// relies on the condition.
constexpr const char* kStartSym = "_ZN2nn4init5StartEmmPFvvES2_S2_";
constexpr const char* kHeldText = "Qelt is already running from this folder. Close it before starting it again.";

// Filled by rt_boot before the guest starts, in the order nn::init::Start receives them: loader
// ready, constructors, finalizers.
u64 g_cb_addr[3];
std::atomic<int> g_inits_done;

// Runs beside the module load. rt_boot joins it before the guest starts, or makes the same prewarm
// call itself when the thread could not be made.
void prewarm_main(void*)
{
    plat_thread_background();
    vk_pipeline_prewarm();
}

void cb_loader_ready(Cpu*) { rt_log("boot: rtld callback: modules linked"); }

const RtLoaded* loaded(const char* name)
{
    for (int i = 0; i < ldr_count(); i++)
        if (strcmp(ldr_module(i)->name, name) == 0)
            return ldr_module(i);
    return nullptr;
}

void cb_module_inits(Cpu* c)
{
    // A second pass would run every constructor again over live objects.
    if (g_inits_done.load())
        rt_fatal("boot: module constructors requested twice");
    const RtVersion* v = rt_version();
    int rows = 0;
    // The version's table sets the order of the constructors, not the load order. It ends at the
    // first row without a name, or after 8 rows.
    for (; rows < 8 && v->inits[rows].name; rows++) {
        const RtInitCount& row = v->inits[rows];
        const RtLoaded* m = loaded(row.name);
        if (!m)
            rt_fatal("boot: module %s is not loaded", row.name);
        if (!m->init)
            rt_fatal("boot: %s has no DT_INIT", m->name);
        // The array holds 8-byte pointers, so a size of 24 means 3 entries.
        unsigned long long entries = m->init_array_size / 8;
        rt_log("boot: ENTER %s DT_INIT (%llu init_array entries)", m->name, entries);
        rt_call(c, m->init, 0);
        u32 state = ldr_ctor_state(m);
        rt_logf("boot: DT_INIT %s state=%u (%llu)\n", m->name, state, entries);
        if (state != 2)
            rt_fatal("boot: %s DT_INIT left its constructor flag at %u, not 2", m->name, state);
        if (entries != (unsigned long long)row.entries)
            rt_fatal("boot: %s has %llu init_array entries, this game version has %llu", m->name, entries,
                     (unsigned long long)row.entries);
    }
    // A loaded module without a row would have been skipped above and its constructors never run,
    // so the counts must agree.
    if (ldr_count() != rows)
        rt_fatal("boot: %d modules loaded, game version %s has %d", ldr_count(), v->display, rows);
    // Set only after every row has passed, so no event can be accepted halfway through the
    // constructors.
    g_inits_done.store(1);
}

void cb_module_finis(Cpu* c)
{
    char d[256];
    // x30 holds the return address; 4 less is the call instruction itself, as AArch64 instructions
    // are 4 bytes long.
    rt_fatal("boot: the game asked for module finalizers (from %s): the guest exited",
             ldr_describe(c->x[30] - 4, d, sizeof d));
}

void guest_main(Cpu*)
{
    Cpu* c = nullptr;
    u32 h = kern_main_thread(&c);
    u64 start = ldr_symbol(kStartSym);
    if (!start)
        rt_fatal("boot: %s is not exported", kStartSym);
    char d[256];
    rt_log("boot: ENTER nn::init::Start at %s, main thread %#x", ldr_describe(start, d, sizeof d), h);
    rt_call(c, start, 5, (u64)h, (u64)0, g_cb_addr[0], g_cb_addr[1], g_cb_addr[2]);
    rt_fatal("boot: nn::init::Start returned");
}

// The settings name of a patch set's key, with the prefix.
const char* patch_key(const char* env, char* buf, size_t n)
{
    // A key that already has the prefix is returned as it is and buf stays unwritten. The result
    // may point into either argument, so both must outlive it.
    if (strncmp(env, "QELT_", 5) == 0)
        return env;
    snprintf(buf, n, "QELT_%s", env);
    return buf;
}

} // namespace

uint64_t plat_now_ms(void) { return plat_now_ns() / 1000000; }

void boot_lock_profile(const char* base)
{
    char path[2304];
    snprintf(path, sizeof path, "%s/instance.lock", base);
    // A profile folder named by the setting or the option may not be made yet.
    if (!plat_dir_exists(base))
        plat_file_mkdir_p(base);
    int r = plat_file_lock(path);
    if (r == 1)
        return;
    if (r == 0)
        rt_fatal_box(kHeldText, "boot: %s (%s is held)", kHeldText, path);
    // Without the lock a second instance could share the profile and its saves.
    rt_fatal("boot: cannot open %s: the profile folder %s cannot be locked against a second instance", path, base);
}

void boot_check_npdm(const uint8_t* npdm, uint64_t len)
{
    // The length is tested first, which keeps the reads up to byte 31 below inside the data.
    if (!npdm || len < 128 || memcmp(npdm, "META", 4) != 0)
        rt_fatal("boot: main.npdm has no META header");
    int prio = npdm[14], core = npdm[15];
    // The stack size is stored low byte first: bytes 0, 0, 16, 0 give 16 << 16 = 0x100000, the one
    // accepted value.
    u32 stack = (u32)npdm[28] | (u32)npdm[29] << 8 | (u32)npdm[30] << 16 | (u32)npdm[31] << 24;
    if (prio != 44 || core != 0 || stack != 0x100000)
        rt_fatal("boot: main.npdm asks for priority %d, core %d, stack %#x; kernel builds 44, 0, 0x100000", prio, core,
                 stack);
}

void rt_patches_init(void)
{
    const RtGame* g = rt_game();
    if (g->npatch_sets <= 0)
        return;
    // rt_boot gets here before hostfn_seal, so the page is committed by the time rt_patch_hosts
    // hands it to game_video_hosts.
    if (!plat_mem_commit(g->patch_page, 4096))
        rt_fatal("patches: cannot commit the patch page at %#llx", (unsigned long long)g->patch_page);
    char list[512];
    size_t at = 0;
    list[0] = 0;
    for (int i = 0; i < g->npatch_sets; i++) {
        const RtPatchSet& s = g->patch_sets[i];
        char kb[160];
        const char* key = patch_key(s.env ? s.env : "", kb, sizeof kb);
        int on;
        if (cfg_meta(key)) {
            on = cfg_bool(key);
        } else {
            // For a key without a settings description, unset or empty text keeps the set's own
            // default, "0" turns it off and other text turns it on.
            const char* v = cfg_get(key);
            on = v && *v ? strcmp(v, "0") != 0 : s.on;
        }
        g->patch_on[i] = on ? 1 : 0;
        if (at < sizeof list - 1) {
            int n = snprintf(list + at, sizeof list - at, "%s%s %s", i ? ", " : "", s.name, on ? "on" : "off");
            // snprintf returns the length it wanted, which may exceed the room left. With at = 500
            // and a 30-character entry the sum 530 is held to 511, and later sets are left out of
            // the log line only; their switches are still stored.
            at = n < 0 ? at : std::min(sizeof list - 1, at + (size_t)n);
        }
    }
    rt_log("patches: %s (page %#llx)", list, (unsigned long long)g->patch_page);
}

void rt_patch_hosts(void)
{
    // Sealing also happens over tables made without a game (the runtime's own
    // tests): no game, no patch sets.
    const RtGame* g = rt_game_if_loaded();
    if (g && g->npatch_sets > 0)
        game_video_hosts(g->patch_page);
}

void rt_patch_switch(int set, int on)
{
    const RtGame* g = rt_game();
    if (set < 0 || set >= g->npatch_sets)
        return;
    // The store is atomic because the guest may be running while a set is flipped. Relaxed order
    // is enough, since the byte announces no other data.
    __atomic_store_n(&g->patch_on[set], (u8)(on ? 1 : 0), __ATOMIC_RELAXED);
}

void stats_line(void)
{
    RtStats s = rt_stats();
    rt_logf("boot: passed (%llu SVCs, %llu threads, %llu host calls)\n", (unsigned long long)s.svcs,
            (unsigned long long)s.threads, (unsigned long long)s.host_calls);
}

void rt_boot_event(const char* what, Cpu* c, const char* detail)
{
    const RtLoaded* main = loaded("main");
    if (!main)
        rt_fatal("boot: module %s is not loaded", "main");
    char caller[256];
    ldr_describe(c->x[30] - 4, caller, sizeof caller);
    if (!detail)
        detail = "";
    if (strcmp(what, "checkpoint") == 0) {
        if (!g_inits_done.load())
            rt_fatal("boot: checkpoint %s before DT_INIT", detail);
        rt_logf("boot: checkpoint %s from %s\n", detail, caller);
        return;
    }
    if (strcmp(what, "nvn") == 0) {
        u64 nvn_ret = rt_version()->nvn_ret;
        // The return address must be exactly the one known for this version: with main at
        // 0x8000000 and nvn_ret 0x1234, only 0x8001234 passes.
        if (c->x[30] != main->base + nvn_ret)
            rt_fatal("boot: first NVN call %s(\"%s\") from %s, expected main+%#llx", "nvnBootstrapLoader", detail,
                     caller, (unsigned long long)nvn_ret);
        if (!g_inits_done.load())
            rt_fatal("boot: first NVN call before DT_INIT");
        rt_logf("boot: first NVN call nvnBootstrapLoader(\"%s\") from main+%#llx\n", detail,
                (unsigned long long)(c->x[30] - main->base));
        // Without a time limit the boot test ends here with code 0. With one, the run goes on and
        // the present hook ends it.
        if (rt_config()->seconds == 0) {
            if (rt_trace & RT_TRACE_HOST)
                hostfn_report();
            stats_line();
            rec_flush_all();
            fflush(stdout);
            fflush(stderr);
            rt_log_sync();
            plat_exit(0);
        }
        return;
    }
    rt_fatal("boot: unknown boot event %s (%s) from %s", what, detail, caller);
}

void rt_boot(void)
{
    RtConfig* cfg = rt_config();
    // Set before any guest code runs; the hook answers -1 until the first present.
    rt_world_us_hook = frame_step_world_us;

    // 1.-2.
    boot_lock_profile(cfg->profile_base ? cfg->profile_base : cfg->profile);
    uint64_t len = 0;
    uint8_t* npdm = ldr_read_verified(cfg->exefs, "main.npdm", &len);
    boot_check_npdm(npdm, len);
    free(npdm);

    // 3.-5.
    power_hold_start();
    if (!cfg->shot)
        vk_pipeline_async_enable();
    // Started before the modules are loaded so that the two overlap; only what remains is waited
    // for below.
    PlatThread* prewarm = plat_thread_new(prewarm_main, nullptr, "prewarm");

    // 6.-10.
    ldr_load(cfg->exefs);
    rt_patches_init();
    impcensus_init();
    fncensus_init();
    // These must come before hostfn_seal, and after that g_cb_addr is only read.
    g_cb_addr[0] = hostfn_register("<rtld loader_ready>", cb_loader_ready);
    g_cb_addr[1] = hostfn_register("<rtld module_inits>", cb_module_inits);
    g_cb_addr[2] = hostfn_register("<rtld module_finis>", cb_module_finis);
    hostfn_seal();

    // 11.
    uint64_t t0 = plat_now_ns();
    if (prewarm)
        plat_thread_join(prewarm);
    else
        vk_pipeline_prewarm();
    uint64_t waited = (plat_now_ns() - t0) / 1000000;
    rt_log("boot: guest starts %llu ms after process start (%llu ms of it waiting for the prewarm)",
           (unsigned long long)(plat_process_uptime_ns() / 1000000), (unsigned long long)waited);

    // 12.-14.
    vk_pipeline_autosave();
    gfx_window_early();
    kern_run_on_guest_main(guest_main);
    rt_fatal("boot: the guest main thread ended");
}
