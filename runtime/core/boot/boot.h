// The runtime core's boot folder: the game-code library, the NSO loader and
// linker, the crash report and guest traps, PNG shots, the core self-tests,
// and (at the end) start-up.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "cpu/cpu.h"

struct PlatCrash;
struct tex_t;

// ---- game-code library ---------------------------------------------------------
// Build default (start-up's generated defaults): tables built into the
// executable instead of the library; none normally.
const RtGame* rt_game_builtin(void);
// The checked tables of the game-code library, loaded on the first call; never
// null (a failure ends the run with "game code: %s").
const RtGame* rt_game(void);
// The tables when rt_game has loaded them, else null; loads nothing (the crash
// report must not load a library inside the fault handler).
const RtGame* rt_game_if_loaded(void);
// 1 when the tables are loaded or built in, or qeltgame.so is in the game folder
// and qeltgame.id begins with the runtime's build identity. Loads nothing.
int rt_game_present(void);
// Copies up to max modules of rt_game() into out; returns how many.
int rt_linked_modules(RtModule* out, int max);
void rt_fnprof_set(int on);
int rt_game_version(void);
// The row of the tables' version; the run ends for a version without a row.
const RtVersion* rt_version(void);
// Base of the loaded module main plus off; 0 for 0.
u64 rt_main_addr(u64 off);
// The guest counter without the turbo clock.
u64 rt_ticks_real(void);
// Guest ticks (31.25 MHz) for a host counter value.
u64 rt_ticks_at(u64 counter);

// 64.64 fixed-point factor from the host counter to guest ticks.
struct PlatScale {
    u64 q, f;
};
PlatScale rt_tick_scale(u64 hz);

// SHA-256 of the bytes.
void rt_sha256(const void* data, size_t n, uint8_t out[32]);

// ---- NSO loader --------------------------------------------------------------
struct RtLoaded {
    const char* name;
    u64 base;
    u64 size;
    u64 text_end;
    u64 data_off;
    u64 init;
    u64 init_array;
    u64 init_array_size;
    u64 ctor_flag;
};

// Loads and links every module of the game-code library from exefs. Once.
void ldr_load(const char* exefs);
// Reads "%s/%s" whole and checks it against the library's SHA-256; free() it.
uint8_t* ldr_read_verified(const char* dir, const char* file, uint64_t* len);
int ldr_count(void);
const RtLoaded* ldr_module(int i);
u64 ldr_symbol(const char* name);
char* ldr_describe(u64 addr, char* buf, size_t size);
u64 ldr_plt_stub(const char* module, const char* symbol);
// The module's constructor flag word after DT_INIT; ends the run when the flag
// was not found (the boot would otherwise read address 0).
u32 ldr_ctor_state(const RtLoaded* m);

// LZ4 block decoding into exactly cap bytes at most; the bytes written, or -1
// for malformed input (a length past the input or output, a zero offset or
// one before the start, a sequence cut short).
int64_t ldr_lz4_decode(const uint8_t* src, size_t n, uint8_t* dst, size_t cap);

// ---- crash report and guest traps ----------------------------------------------
// The crash hook: writes the report and ends the process with 71.
void crash_handler(const PlatCrash* c);
// Logs the guest call chain of c (24 frames at most).
void guest_frames(Cpu* c);

// ---- PNG shots ------------------------------------------------------------------
// Writes an 8-bit RGBA PNG (w x h texels of 4 bytes, rows packed), creating
// the path's folders when the file cannot be opened; 1 when written, else 0
// after logging "png: cannot write %s". The picture is written beside the path
// and renamed over it once complete. A path that already holds something else
// (a file that is not a PNG, a FIFO, a device, a folder) is never replaced:
// 0 after logging "png: %s exists and is not a PNG: not replaced". Memory
// exhaustion is fatal. Any thread.
int rt_write_png(const char* path, const uint8_t* rgba, uint32_t w, uint32_t h);
// 1 when rt_write_png may write path: nothing there, or an empty regular
// file, or a PNG. Never fails; any thread.
int rt_png_may_replace(const char* path);
// Writes one PNG chunk (length, type, data, CRC); 1 when written.
int png_chunk(FILE* f, const char* type, const uint8_t* data, uint32_t len);
// Asks for a PNG of the next presented frame at path.
void rt_shot_request(const char* path);
// The pending request (a malloc'ed path) or null; whoever takes it owns it.
char* rt_shot_take(void);
// The per-present hook of the NVN present, called on the presenting guest
// thread with no NVN lock held, right after the back end took texture t;
// presents counts from 1. Takes the QELT_SHOTS series shot and the pending
// requested shot (both wait for the GPU and read the texture back), and ends
// the process once a timed run ("--seconds") is over (exit 0, or 1 when its
// final "--shot" cannot be written). t is read during the call only.
void rt_frame_presented(const tex_t* t, uint64_t presents);
// Asks the next rt_frame_presented to end the process with code once its shots
// are taken, through plat_exit (the exit work runs). For ends decided inside
// a back end's present, where ending at once would lose the shot of that
// present and skip the exit work of the thread that waits for it. Any
// thread, never blocks; the first request stands.
void rt_end_request(int code);
// Writes texture t (NVN format 37, 56, 61, 154 or 156; any other ends the run)
// at full size to path; 1 when written, 0 when the file could not be written.
// Same thread rules as rt_frame_presented.
int save_shot(const tex_t* t, const char* path);
// Tests: forgets the series settings, the first present, the pending request
// and an end request.
void rt_shot_test_reset(void);

// The QELT_SHOTS series: frames lo..hi every step, or game time ("w" prefix,
// seconds, stored in microseconds).
struct ShotSeries {
    int world;
    uint64_t lo, hi, step, next;
};
// Parses a QELT_SHOTS value; 0 (and hi = 0) when it is no series.
int shot_series_parse(const char* v, ShotSeries* s);
// Whether this present is a series shot (frame count, or game time in µs, -1 unknown).
int shot_series_due(ShotSeries* s, uint64_t count, int64_t world_us);
// Box filter from a W x H RGBA image to ow x oh, alpha 255; swap_rb for BGRA.
void shot_shrink(const uint8_t* src, uint32_t W, uint32_t H, uint8_t* dst, uint32_t ow, uint32_t oh, int swap_rb);

// ---- self-tests ----------------------------------------------------------------
// "--selftest" and "--probe-loader": exit codes (0 passed, 1 failed).
int rt_selftest_main(void);
int probe_loader(void);
void host_probe(Cpu* c);
void probe_override(Cpu* c);

// ---- start-up ----

// ---- boot sequence -------------------------------------------------------------
// Locks the profile, checks main.npdm, loads and links the game, seals the host
// functions and runs nn::init::Start on the guest main thread; never returns.
[[noreturn]] void rt_boot(void);
// A boot-test event (only when RtConfig.boot is set): "nvn" with the procedure
// name of the game's first nvnBootstrapLoader call, "checkpoint" with
// "SetFocusHandlingMode". A check that fails ends the run; "--boot" ends with
// code 0 at the first NVN call.
void rt_boot_event(const char* what, Cpu* c, const char* detail);
// Logs "boot: passed (%llu SVCs, %llu threads, %llu host calls)".
void stats_line(void);
// The monotonic clock in milliseconds.
uint64_t plat_now_ms(void);
// The patch sets of the translated code: switched from the settings before
// the guest starts; rt_patch_switch flips one set at any time (bad indexes are
// ignored); rt_patch_hosts enters the patch page's host functions (hostfn_seal).
void rt_patches_init(void);
void rt_patch_hosts(void);
void rt_patch_switch(int set, int on);
// Starts the "power" thread that holds the performance power profile while the
// game runs (QELT_POWER_PROFILE).
void power_hold_start(void);
// Takes the profile's instance.lock for the life of the process, making the
// profile folder first when it is missing; a lock held by another process
// (after the message box) or one that cannot be opened ends the run.
void boot_lock_profile(const char* base);
// main.npdm against what the kernel builds; a mismatch ends the run.
void boot_check_npdm(const uint8_t* npdm, uint64_t len);

// ---- frame stepping ------------------------------------------------------------
// The step pacer asked at every logic step: flags with bit 1 (2) set when a
// picture is to be drawn after this step; unchanged when it does not apply
// (a mode other than 0 and 4, or turbo).
uint32_t frame_step_draw(uint32_t mode, uint32_t flags);
// At every present: the first sets the world clock's start; adds the steps
// answered since the last present to the step counter, or the interval.
void frame_step_present(uint64_t display_ns, int interval);
uint64_t frame_step_ticks(void);
// Microseconds since the first present, -1 before it.
int64_t frame_step_world_us(void);
int frame_present_interval(void);
// Low latency: a present's slot and acquire time (0 acquired is ignored), the
// presentation side's slack of a slot, and the time until which the next
// acquire waits (0 = no wait).
void frame_jit_present(uint64_t slot, uint64_t acquired);
void frame_jit_slack(uint64_t slot, int64_t slack);
uint64_t frame_jit_start(uint64_t next_slot);
// Tests: replaces the monotonic clock when non-null; forgets all state.
extern uint64_t (*frame_clock_hook)(void);
void frame_step_test_reset(void);

// ---- the game's video options -------------------------------------------------------
struct GameVideo {
    int out_w, out_h;       // output size
    int render_w, render_h; // 3D render size
    int mode;               // quality level: 2 low, 3 medium, 4 high, 5 ultra
    int fps;                // 60 or 30
};
// Sees every read of the game's data; recognises and patches the one known
// script-data file (2,812,656 bytes, read whole from offset 0) once.
void game_video_file(const uint8_t* data, uint64_t offset, uint64_t size);
// The filter of the game's present-interval call: the interval to use, 0 =
// ignore the call. Markers 76-79 act only once the script file was patched.
uint32_t game_video_interval(Cpu* c, uint32_t interval);
// At every present: rewrites the live script image when the settings or the
// window height changed.
void game_video_present(void);
// Registers the patch page's host functions (list clean-ups, frame skip).
void game_video_hosts(uint64_t page);
// The render size of a temporal-quality name; 1 when the output height is known.
int game_video_render_size(const char* quality, int* w, int* h);
void game_video_now(GameVideo* out);
// Tests: the wanted values for a window of `lines` lines, the scale factor
// search, and a reset of all state (the window height source when non-null).
void game_video_wanted(int lines, GameVideo* out, float* sx, float* sy);
float game_video_divisor(int full, int want);
extern int (*game_video_lines_hook)(void);
void game_video_test_reset(void);
