// The runtime core's boot folder: the game-code library, the NSO loader and
// linker, the crash report and guest traps, PNG shots, the core self-tests,
// and (at the end) start-up.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "cpu/cpu.h"

struct PlatCrash;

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
// Writes an 8-bit RGBA PNG; logs "png: cannot write %s" on failure.
void rt_write_png(const char* path, const uint8_t* rgba, uint32_t w, uint32_t h);
// Writes one PNG chunk (length, type, data, CRC); 1 when written.
int png_chunk(FILE* f, const char* type, const uint8_t* data, uint32_t len);
// Asks for a PNG of the next presented frame at path.
void rt_shot_request(const char* path);
// The pending request (a malloc'ed path) or null; whoever takes it owns it.
char* rt_shot_take(void);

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
