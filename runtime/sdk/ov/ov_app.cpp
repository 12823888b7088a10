// The application environment as one local program that is always the
// foreground one: operation mode, focus and holds, notification messages, and
// the small start-up services (play reports, error dialogs, random bytes, NFC,
// add-on content, parental controls, diagnostics).
//
// The host window's focus becomes the game's focus state once the game has
// finished its start-up logo; a hold from the host keeps the game out of focus
// and, when it asks for it and the game's focus-handling mode allows it,
// freezes the game.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/hacks/hacks.h"
#include "core/kernel/kernel.h"
#include "core/memory/mem.h"
#include "sdk/ov/ov.h"

namespace {

// Keeps the focus state, the message queue and the operation mode that the game reads through
// nn::oe, and answers a group of small services with fixed results or log lines. Focus input
// arrives through oe_set_focus and oe_hold_focus, which update atomics and queue a focus message;
// the game then takes the message and reads focus_state. hold_apply alone decides whether the game
// is frozen, from the hold, the focus handling mode and the logo flag, so it is run after a change
// to one of them that can matter. The queue has its own lock, separate from hold_lock.
constexpr uint32_t kFocusStateChanged = 15;
constexpr uint32_t kNoFigureDevice = ov_result(115, 64);

// -1 until ov_handheld settles it, then 1 for handheld or 0 for docked for the rest of the run.
std::atomic<int> op_mode{-1};
// The host window's side: 1 in focus, 2 out of focus. It is recorded even while the logo or a hold
// keeps it from the game.
std::atomic<int> focus_window{1};
// What the game is told, with the same values 1 and 2. It stays 1 until the logo is done.
std::atomic<int> focus_state{1};
std::atomic<int> logo_done{0};
// 0 without a hold, 1 for a hold that only takes the focus away, 2 for one that also asks for
// suspension.
std::atomic<int> focus_hold{0};
// The last freeze request made by hold_apply, written only there and under hold_lock.
std::atomic<int> hold_suspended{0};
std::atomic<int> focus_mode{0};
std::atomic<int> assume_focus_cache{-1};
std::atomic<int64_t> reports{0};

// The notification queue: entry i at i & 31; tail - head unread entries.
PlatMutex lock;
PlatCond message_cv;
uint32_t messages[32];
// Both counters run freely and are masked only for indexing. The unsigned difference survives
// wrap-around: tail 2 and head 0xFFFFFFFE still give 4 unread entries.
uint32_t tail, head;

// Held across both the decision and freeze_set, so that two threads cannot issue their freeze and
// resume requests in the wrong order.
PlatMutex hold_lock;

// The counter at process start; turned into guest ticks when first needed,
// because the tick scale may not be set up yet while constructors run.
uint64_t start_counter;
__attribute__((constructor)) void started(void) { start_counter = plat_counter(); }

uint64_t start_ticks(void) { return rt_ticks_at(start_counter); }

int assume_focus(void)
{
    int v = assume_focus_cache.load();
    if (v < 0) {
        const char* s = cfg_get("QELT_ASSUME_FOCUS");
        // "1" gives 1, while "0", an empty value and text such as "yes" give 0, because strtol
        // finds no number in them.
        v = s && *s && strtol(s, nullptr, 10) != 0 ? 1 : 0;
        assume_focus_cache.store(v);
    }
    return v;
}

// x30 holds the return address. Stepping back one 4-byte instruction names the call itself, which
// matters when the call is the last instruction of its function.
const char* caller(Cpu* c, char* buf, size_t n) { return ldr_describe(c->x[30] - 4, buf, n); }

void push_message(uint32_t m)
{
    plat_mutex_lock(&lock);
    // With 32 unread entries the new message is dropped and the queued ones are kept. At tail 39
    // and head 8 there are 31, so the message still fits, in slot 39 & 31 = 7.
    if (tail - head <= 31) {
        messages[tail & 31] = m;
        tail++;
        plat_cond_broadcast(&message_cv);
    }
    plat_mutex_unlock(&lock);
}

void hold_apply(void)
{
    // hold_suspended has to be tested too: when a hold has just ended, focus_hold is already 0 but
    // the game still needs to be resumed.
    if (focus_hold.load() == 0 && hold_suspended.load() == 0)
        return;
    plat_mutex_lock(&hold_lock);
    // Evaluated under the lock from the current values. A hold of 2 in mode 0 after the logo gives
    // 1; if the game then switches to mode 1 this gives 0 and the game is resumed.
    int want = focus_hold.load() == 2 && focus_mode.load() != 1 && logo_done.load() == 1;
    if (want != hold_suspended.load()) {
        hold_suspended.store(want);
        rt_log("oe: the game is %s (a hold; focus handling mode %d)", want ? "suspended" : "resumed",
               focus_mode.load());
        freeze_set(want, 0);
    }
    plat_mutex_unlock(&hold_lock);
}

// ---- nn::oe ----------------------------------------------------------------------

void oe_initialize(Cpu*) { rt_log("oe: application environment: local Linux process"); }

// The sense is inverted: handheld is 1 in ov_handheld but 0 here, and docked is 1. The performance
// mode follows it, 0 for normal and 1 for boost.
void oe_get_operation_mode(Cpu* c) { c->x[0] = ov_handheld() ? 0 : 1; }
void oe_get_performance_mode(Cpu* c) { c->x[0] = ov_handheld() ? 0 : 1; }

void oe_set_cpu_boost_mode(Cpu* c)
{
    // The unsigned cast also catches negative values: -1 becomes 0xFFFFFFFF. Modes 0 to 2 are
    // accepted without further effect.
    if ((uint32_t)c->x[0] > 2)
        rt_fatal("nn::oe::SetCpuBoostMode: unknown mode %lld", (long long)(int32_t)c->x[0]);
}

void oe_set_focus_handling_mode(Cpu* c)
{
    uint32_t mode = (uint32_t)c->x[0];
    if (mode > 3)
        rt_fatal("nn::oe::SetFocusHandlingMode: unknown mode %lld", (long long)(int32_t)mode);
    // Stored before hold_apply, which reads it, so a mode change during a hold can freeze or
    // resume the game at once.
    focus_mode.store((int)mode);
    hold_apply();
    const RtConfig* cfg = rt_config();
    if (cfg && cfg->boot) {
        rt_boot_event("checkpoint", c, "SetFocusHandlingMode");
    } else {
        char who[256];
        rt_log("oe: focus handling mode %lld from %s", (long long)mode, caller(c, who, sizeof who));
    }
}

void oe_get_current_focus_state(Cpu* c) { c->x[0] = (uint64_t)focus_state.load(); }

// Shared by notification switches and other calls that need no answer; the registers are left as
// they are.
void oe_nothing(Cpu*) {}

// Sign-extended, so the value is -1 whether the game reads 32 or 64 bits.
void applet_get_previous_program_index(Cpu* c) { c->x[0] = (uint64_t)(int64_t)-1; }
void applet_get_aruid(Cpu* c) { c->x[0] = 1; }

void oe_get_program_total_active_time(Cpu* c) { c->x[0] = (rt_ticks() - start_ticks()) * 32; }

void oe_finish_startup_logo(Cpu*)
{
    rt_log("oe: the game finished its startup logo");
    // Must be set before the calls below, since both hold_apply and oe_set_focus do nothing for
    // the game until it is 1.
    logo_done.store(1);
    // A hold takes precedence over the window. With neither a hold nor a lost window focus no
    // message is sent, as the game's state is already 1.
    if (focus_hold.load()) {
        focus_state.store(2);
        push_message(kFocusStateChanged);
        hold_apply();
    } else if (focus_window.load() != 1) {
        oe_set_focus(0);
    }
}

void oe_pop_notification_message(Cpu* c)
{
    int away = kern_core_away();
    plat_mutex_lock(&lock);
    // A loop, because waits can end spuriously and the broadcast may wake several waiters for one
    // message.
    while (head == tail)
        plat_cond_wait(&message_cv, &lock);
    uint32_t m = messages[head & 31];
    head++;
    plat_mutex_unlock(&lock);
    kern_core_back(&away);
    c->x[0] = m;
}

void oe_try_pop_notification_message(Cpu* c)
{
    uint32_t m = 0;
    int got = oe_try_pop_message(&m);
    // The pointer in x0 must be used before the flag replaces it. With a null pointer a waiting
    // message is still taken off the queue.
    if (got && c->x[0])
        *(uint32_t*)(uintptr_t)c->x[0] = m;
    c->x[0] = (uint64_t)got;
}

void oe_get_display_version(Cpu* c)
{
    if (!c->x[0])
        return;
    char* out = (char*)(uintptr_t)c->x[0];
    // Clearing 16 bytes and copying at most 15 keeps the text terminated; a 20-character version
    // is cut to 15.
    memset(out, 0, 16);
    const char* v = rt_version()->display;
    if (v)
        strncpy(out, v, 15);
}

void oe_get_current_graphics_scale(Cpu* c) { c->x[0] = 10; }

// ---- nn::prepo, nn::nfp, nn::err, nn::crypto and start-up services -------------------

void prepo_save(Cpu* c)
{
    // fetch_add returns the old count, so n starts at 1 and the log line appears for reports 1,
    // 101, 201 and so on.
    int64_t n = reports.fetch_add(1) + 1;
    if (n % 100 == 1)
        rt_log("prepo: play report kept local (not sent), %lld so far", (long long)n);
    c->x[0] = 0;
}

void prepo_ok(Cpu* c) { c->x[0] = 0; }

void nfp_mount(Cpu* c) { c->x[0] = kNoFigureDevice; }

void log_error_result(uint32_t r, const char* who)
{
    // The low 9 bits plus 2000 form the first number and the next 13 bits the second: 0xF601
    // prints as 2001-0123.
    rt_log("err: game error dialog %04u-%04u (result %#x) from %s", (r & 0x1FF) + 2000, (r >> 9) & 0x1FFF, r, who);
}

void err_show_error_result(Cpu* c)
{
    char who[256];
    log_error_result((uint32_t)c->x[0], caller(c, who, sizeof who));
}

void err_show_error_variant(Cpu* c)
{
    char who[256];
    caller(c, who, sizeof who);
    const uint32_t* v = (const uint32_t*)(uintptr_t)c->x[0];
    // The first word selects the kind: 1 has a result in v[1], 2 has an error code in v[1] and
    // v[2]. A null pointer is treated as kind 0.
    uint32_t state = v ? v[0] : 0;
    if (state == 1)
        log_error_result(v[1], who);
    else if (state == 2)
        rt_log("err: game error dialog %04u-%04u (error code) from %s", v[1], v[2], who);
    else
        rt_log("err: game error dialog without an error (state %u) from %s", state, who);
}

void err_show_error_code(Cpu* c)
{
    // The code arrives as two 32-bit halves in one register, the first number in the low half:
    // 0x0000007B000007D1 prints as 2001-0123.
    rt_log("err: game error dialog %04u-%04u (error code)", (uint32_t)c->x[0], (uint32_t)(c->x[0] >> 32));
}

void crypto_random_bytes(Cpu* c)
{
    uint64_t a = c->x[0], n = c->x[1];
    // Tested before the address, so a null buffer with length 0 is accepted.
    if (n == 0)
        return;
    if (!a)
        rt_fatal("crypto: no %zu random bytes from the system", (size_t)n);
    mem_io_begin(a, n);
    int ok = plat_random((void*)(uintptr_t)a, (size_t)n);
    mem_io_end(a, n);
    // A failure stops the run, so the game does not carry on with a buffer that was not filled.
    // mem_io_end has already run by then in either case.
    if (!ok)
        rt_fatal("crypto: no %zu random bytes from the system", (size_t)n);
}

void diag_startup(Cpu*) { rt_log("diag: host diagnostics"); }
void aoc_initialize(Cpu*) { rt_log("aoc: no add-on content"); }
void err_initialize_context_writer(Cpu*) { rt_log("err: error contexts stay local"); }
void pctl_initialize(Cpu*) { rt_log("pctl: no parental controls"); }
void diag_initialize_abort_observer(Cpu*) { rt_log("diag: the host crash reporter observes aborts"); }

}  // namespace

int ov_handheld(void)
{
    int m = op_mode.load();
    if (m >= 0)
        return m;
    const char* v = cfg_value("QELT_OPERATION_MODE");
    if (strcmp(v, "docked") == 0)
        m = 0;
    else if (strcmp(v, "handheld") == 0)
        m = 1;
    else
        rt_fatal("QELT_OPERATION_MODE must be docked or handheld, not '%s'", v);
    int unset = -1;
    // Threads may get here together. Only the one that replaces -1 logs the mode, and the others
    // return the stored value.
    if (op_mode.compare_exchange_strong(unset, m))
        rt_log("oe: operation mode reported to the game: %s",
               m ? "handheld (performance normal)" : "docked (performance boost)");
    return op_mode.load();
}

void oe_set_focus(int in_focus)
{
    // The condition is (in_focus || assume_focus()), so with QELT_ASSUME_FOCUS set the window
    // counts as focused. The value is stored before the early return below, so that the end of the
    // logo or of a hold can pick it up.
    focus_window.store(in_focus || assume_focus() ? 1 : 2);
    if (!logo_done.load() || focus_hold.load())
        return;
    focus_state.store(focus_window.load());
    // Also when nothing changed: the game re-reads its state on every message.
    push_message(kFocusStateChanged);
}

int oe_hold_focus(int out, int suspend)
{
    int hold = !out ? 0 : suspend ? 2 : 1;
    int prev = focus_hold.exchange(hold);
    // Acts only when a hold begins or ends. Going from hold 1 to hold 2 leaves the focus state
    // alone and matters only to hold_apply.
    if ((out != 0) != (prev != 0) && logo_done.load() == 1) {
        // Ending a hold goes back to the window's own state, which may have changed meanwhile.
        int want = out ? 2 : focus_window.load();
        if (focus_state.exchange(want) != want)
            push_message(kFocusStateChanged);
    }
    // Runs after the message is queued, so a game frozen here already has the focus change
    // waiting.
    hold_apply();
    if (out && prev == 0 && !hold_suspended.load())
        rt_log("oe: the game runs on out of focus (a hold; focus handling mode %d%s)", focus_mode.load(),
               !suspend ? ", no suspension asked" : focus_mode.load() == 1 ? ": notified only" : "");
    return hold_suspended.load();
}

void oe_push_message(uint32_t message) { push_message(message); }

// The non-blocking form of the pop: it returns 1 and fills out, which must not be null, or returns
// 0 and leaves out alone when the queue is empty.
int oe_try_pop_message(uint32_t* out)
{
    int got = 0;
    plat_mutex_lock(&lock);
    if (head != tail) {
        *out = messages[head & 31];
        head++;
        got = 1;
    }
    plat_mutex_unlock(&lock);
    return got;
}

int oe_suspended(void) { return hold_suspended.load(); }

RT_OVERRIDE(ov_oe_initialize, "_ZN2nn2oe10InitializeEv", oe_initialize);
RT_OVERRIDE(ov_oe_get_operation_mode, "_ZN2nn2oe16GetOperationModeEv", oe_get_operation_mode);
RT_OVERRIDE(ov_oe_get_performance_mode, "_ZN2nn2oe18GetPerformanceModeEv", oe_get_performance_mode);
RT_OVERRIDE(ov_oe_set_cpu_boost_mode, "_ZN2nn2oe15SetCpuBoostModeENS0_12CpuBoostModeE", oe_set_cpu_boost_mode);
RT_OVERRIDE(ov_oe_set_focus_handling_mode, "_ZN2nn2oe20SetFocusHandlingModeENS0_17FocusHandlingModeE",
            oe_set_focus_handling_mode);
RT_OVERRIDE(ov_oe_get_current_focus_state, "_ZN2nn2oe20GetCurrentFocusStateEv", oe_get_current_focus_state);
RT_OVERRIDE(ov_oe_set_resume_notification, "_ZN2nn2oe28SetResumeNotificationEnabledEb", oe_nothing);
RT_OVERRIDE(ov_oe_set_operation_mode_notification, "_ZN2nn2oe42SetOperationModeChangedNotificationEnabledEb",
            oe_nothing);
RT_OVERRIDE(ov_oe_set_performance_mode_notification, "_ZN2nn2oe44SetPerformanceModeChangedNotificationEnabledEb",
            oe_nothing);
RT_OVERRIDE(ov_applet_get_previous_program_index, "_ZN2nn6applet23GetPreviousProgramIndexEv",
            applet_get_previous_program_index);
RT_OVERRIDE(ov_applet_get_aruid, "_ZN2nn6applet23GetAppletResourceUserIdEv", applet_get_aruid);
RT_OVERRIDE(ov_am_get_aruid, "_ZN2nn2am23GetAppletResourceUserIdEv", applet_get_aruid);
RT_OVERRIDE(ov_oe_get_program_total_active_time, "_ZN2nn2oe25GetProgramTotalActiveTimeEv",
            oe_get_program_total_active_time);
RT_OVERRIDE(ov_oe_set_user_inactivity, "_ZN2nn2oe38SetUserInactivityDetectionTimeExtendedEb", oe_nothing);
RT_OVERRIDE(ov_oe_finish_startup_logo, "_ZN2nn2oe17FinishStartupLogoEv", oe_finish_startup_logo);
RT_OVERRIDE(ov_oe_pop_notification_message, "_ZN2nn2oe22PopNotificationMessageEv", oe_pop_notification_message);
RT_OVERRIDE(ov_oe_try_pop_notification_message, "_ZN2nn2oe25TryPopNotificationMessageEPj",
            oe_try_pop_notification_message);
RT_OVERRIDE(ov_oe_get_display_version, "_ZN2nn2oe17GetDisplayVersionEPNS0_14DisplayVersionE",
            oe_get_display_version);
RT_OVERRIDE(ov_oe_get_current_graphics_scale, "_ZN2nn2oe23GetCurrentGraphicsScaleEv",
            oe_get_current_graphics_scale);
RT_OVERRIDE(ov_oe_enter_exit_request, "_ZN2nn2oe31EnterExitRequestHandlingSectionEv", oe_nothing);
RT_OVERRIDE(ov_oe_leave_exit_request, "_ZN2nn2oe31LeaveExitRequestHandlingSectionEv", oe_nothing);
RT_OVERRIDE(ov_oe_server_maintenance,
            "_ZN2nn2oe40SendServerMaintenanceOverlayNotificationENS_4time9PosixTimeES2_", oe_nothing);
RT_OVERRIDE(ov_oe_graphics_scale_notification, "_ZN2nn2oe42SetGraphicsScaleChangedNotificationEnabledEb",
            oe_nothing);

// Both Save overloads use one handler and therefore one report counter.
RT_OVERRIDE(ov_prepo_save, "_ZN2nn5prepo10PlayReport4SaveEv", prepo_save);
RT_OVERRIDE(ov_prepo_save_uid, "_ZN2nn5prepo10PlayReport4SaveERKNS_7account3UidE", prepo_save);
RT_OVERRIDE(ov_prepo_request_transmission, "_ZN2nn5prepo28RequestImmediateTransmissionEv", prepo_ok);
RT_OVERRIDE(ov_prepo_add_connection_status,
            "_ZN2nn5prepo27AddInternetConnectionStatusEPNS0_10PlayReportEPKcS4_S4_", prepo_ok);
RT_OVERRIDE(ov_nfp_mount, "_ZN2nn3nfp5MountERKNS0_12DeviceHandleENS0_9ModelTypeENS0_11MountTargetE", nfp_mount);
RT_OVERRIDE(ov_err_show_error_result, "_ZN2nn3err9ShowErrorENS_6ResultE", err_show_error_result);
RT_OVERRIDE(ov_err_show_error_variant, "_ZN2nn3err9ShowErrorERKNS0_18ErrorResultVariantE", err_show_error_variant);
RT_OVERRIDE(ov_err_show_error_code, "_ZN2nn3err9ShowErrorENS0_9ErrorCodeE", err_show_error_code);
RT_OVERRIDE(ov_crypto_random_bytes, "_ZN2nn6crypto36GenerateCryptographicallyRandomBytesEPvm", crypto_random_bytes);
RT_OVERRIDE(ov_diag_startup, "nndiagStartup", diag_startup);
RT_OVERRIDE(ov_aoc_initialize, "_ZN2nn3aoc10InitializeEv", aoc_initialize);
RT_OVERRIDE(ov_err_initialize_context_writer, "_ZN2nn3err26InitializeContextWriterApiEv",
            err_initialize_context_writer);
RT_OVERRIDE(ov_pctl_initialize, "_ZN2nn4pctl10InitializeEv", pctl_initialize);
RT_OVERRIDE(ov_diag_initialize_abort_observer, "_ZN2nn4diag34InitializeApplicationAbortObserverEv",
            diag_initialize_abort_observer);
