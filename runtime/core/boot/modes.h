// Start-up's view of the run modes and of the entry points it calls in other
// subsystems.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The whole start-up of the executable (main() calls only this).
int rt_main(int argc, char** argv);
// QELT_TRACE's items as bits; unknown items are logged and skipped.
uint32_t rt_trace_parse(const char* list);

// Guest memory reservation (runs for every mode but the package tools).
void mem_init(void);
// Moves the profile of an older layout into the profile folder.
void fs_host_migrate_profile(const char* from, const char* to);

// The setup window.
int setup_window_wanted(void);
int setup_window_run(void);

// Package tools (first argument only).
int pack_unpack_main(int argc, char** argv);
int pack_verify_main(int argc, char** argv);
// Replay of a graphics capture (first argument only).
int cap_replay_main(int argc, char** argv);

// Self-test and tool modes: each returns the process exit code.
int probe_audio(void);
int probe_services(void);
int probe_gfx_abi(void);
int probe_window(void);
int probe_vkmem(void);
int probe_vkexec(void);
int probe_astc(void);
int probe_framegen(void);
int probe_gpu_clocks(void);
int probe_oflow(void);
int probe_fsr_fg(void);
int probe_fsr4(void);
int probe_merge(void);
int probe_dsu(void);
int probe_pads(void);
int probe_texpre(void);
int vk_texpre_encode(void);
int vk_pipeline_prewarm_main(void);
int vk_gpu_key_main(void);

// Null when the game folder holds a usable game (rt_game_present), else the
// sentence that tells the user why not (what it lacks of qeltgame.so,
// qeltgame.id and exefs, or game code built for another runtime), in out.
const char* rt_game_missing(char* out, size_t n);
// 1 when DISPLAY or WAYLAND_DISPLAY names a display.
int rt_have_display(void);
// An SDL error box titled "Qelt" when a display exists; nothing otherwise.
// Blocks until the user closes it, in a timed run (--seconds) at most that
// long. Any thread.
extern "C" void rt_message_box(const char* text);
// rt_fatal for a cause the user can act on: the "FATAL: " line (with the
// numbers) first, then the box with `plain` (words for the user), then the
// memory state and exit code 70. Any thread; never returns.
[[noreturn]] void rt_fatal_box(const char* plain, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef QELT_HAVE_SDL3
struct SDL_Window;
// Gives an SDL window the program's icon.
void app_icon_set(SDL_Window* w);
#endif
