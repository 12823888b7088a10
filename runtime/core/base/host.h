// Shared runtime types and helpers that every subsystem uses: the run
// configuration, logging, the fatal exit and the trace classes.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// The run's paths and options, filled once by main() before any mode runs.
struct RtConfig {
    const char* exefs;        // folder of the game's program modules (NSO files, main.npdm)
    const char* romfs;        // folder of the game's data, or a .nup / .nx package
    const char* profile;      // the active player's profile folder
    int boot;                 // 1 in the boot-test runs (--boot, --seconds)
    double seconds;           // length of a timed run, 0 = until the game exits
    const char* shot;         // PNG written when a timed run ends, or null
    const char* gpu;          // value of QELT_GPU, or null
    const char* profile_base; // the profile folder before player selection
};

// The process's configuration. Valid once main() has filled it.
RtConfig* rt_config(void);

// Trace classes switched on by QELT_TRACE; written by main() before any thread starts.
enum : uint32_t {
    RT_TRACE_SVC = 0x1,
    RT_TRACE_HOST = 0x2,
    RT_TRACE_FS = 0x8,
    RT_TRACE_GFX = 0x10,
    RT_TRACE_PERF = 0x20,
    RT_TRACE_SCHED = 0x40,
    RT_TRACE_AUDIO = 0x80,
    RT_TRACE_PRESENT = 0x100,
    RT_TRACE_DRAW = 0x200,
    RT_TRACE_ALL = 0xFFFFFFFFu,
};
extern uint32_t rt_trace;

// ---- Game constants ------------------------------------------------------------
// Values that only the real game can give, as named build-time constants.
// Every value here is a PLACEHOLDER: the stand-in game is built with these same
// values so that runtime and stand-in agree; a build for the real game replaces
// them with the game's own.

// The first four bytes of the game's script-data file (the video options
// recognise the file by them). PLACEHOLDER.
#define QELT_GAME_SCRIPT_MAGIC "QSD0"
// The method-name text the video options expect at offset 243194 of the
// script-data file. PLACEHOLDER.
#define QELT_GAME_SCRIPT_METHOD "SetVideoMode"
// The game's program id, answered by GetInfo 18. PLACEHOLDER.
#define QELT_GAME_PROGRAM_ID UINT64_C(0x0100000000C0FFEE)
// The game's application id, compared by the save-data calls. PLACEHOLDER.
#define QELT_GAME_APPLICATION_ID UINT64_C(0x0100000000C0FFEE)
// The fixed 32-bit constant of the shared-font container header (word 0 XOR
// it gives a file's key). PLACEHOLDER.
#define QELT_GAME_FONT_XOR UINT32_C(0x5A3C96E1)
// The game's message folder: a top-level folder of its data with a four-letter
// name. PLACEHOLDER.
#define QELT_GAME_MESSAGE_FOLDER "Mesg"

// ---- Logging -------------------------------------------------------------
// One log line: "[host] " + text (cut at 2039 characters) + "\n", to standard
// error and, once open, the log file. Any thread, no lock.
void rt_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The formatted text unchanged (no prefix, no newline); nothing for an empty result.
void rt_logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void rt_vlogf(const char* fmt, va_list ap);
// The writer under the three above: standard error, then the file or the early buffer.
void rt_log_raw(const char* bytes, size_t n);
// The bytes to the open log file only (nothing without one), counted against its
// cap. Takes no lock and calls only write(2): safe inside a signal handler.
void rt_log_file_raw(const char* bytes, size_t n);
// Decides whether there is a log file and opens it. game: 1 for the game and the
// setup window, 0 for tool modes; name: a log name or null.
void log_open(int game, const char* name);
// Forces the open log file's data to disk; nothing without a file.
void rt_log_sync(void);
// Path of the open log file, or null.
const char* rt_log_path(void);

// ---- Fatal exit ------------------------------------------------------------
// Writes "FATAL: " + message to the log, a memory line, and ends the process with
// exit code 70 without running exit handlers. Any thread.
[[noreturn]] void rt_fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- Build defaults (generated at configure time) --------------------------
extern const char rt_default_exefs[];
extern const char rt_default_romfs[];
extern const char rt_default_profile[];
extern const char rt_port_version[];   // "1.0.3"
extern const char rt_build_id[];       // 16 lower-case hex digits

// ---- Start-up helpers --------------------------------------------------------
// Resolves one of the game's folders (exefs, romfs, profile) against the game
// folder: a non-empty setting wins; else game/sub when `must_exist` (a file in it,
// or "." for the folder itself, or null for "an existing folder") is there, else
// the fallback. out holds 2048 bytes.
const char* portable_path(const char* game, const char* key, const char* sub,
                          const char* must_exist, char* out, const char* fallback);
// Tells the user the game is missing (stderr and a message box when a display exists).
void no_game(void);
// Restarts the program with its original command line; never returns.
[[noreturn]] void rt_restart_game(void);

// ---- SHA-256 ---------------------------------------------------------------
// FIPS 180-4 SHA-256. The context is plain data owned by the caller.
struct Sha256 {
    uint32_t h[8];      // chaining state
    uint64_t bytes;     // bytes fed so far
    uint8_t buf[64];    // an incomplete block
    uint32_t used;      // bytes waiting in buf (0 to 63)
};
void sha256_init(Sha256* s);
void sha256_update(Sha256* s, const void* data, size_t n);
// Writes the 32-byte digest; the context is spent afterwards.
void sha256_final(Sha256* s, uint8_t out[32]);
void sha256(const void* data, size_t n, uint8_t out[32]);
// 1 when the SHA instructions are in use. force_portable 1 makes every later call
// take the portable path (tests and benchmarks compare the two).
int sha256_uses_ni(void);
void sha256_force_portable(int on);

// ---- Base services: players, control FIFO, system info, power profiles --------

// Players. The first player's folder is the profile base itself (empty id);
// player n's is base/players/n. A valid id is 1 to 6 decimal digits, not 0.
struct Player {
    char id[12];   // empty for the first player
    char name[33]; // cleaned nickname
};
// The folder of player id (the base for a null or empty id); returns its length
// (as snprintf: a result >= cap means it was cut).
size_t player_dir(const char* base, const char* id, char* out, size_t cap);
// The nickname rules: UTF-8 only, no control characters, at most 10 characters
// and 32 bytes, outer spaces removed. out holds 33 bytes; null name gives "".
void player_name_clean(const char* name, char* out);
// The nickname in dir/nickname.txt, or "Player". out holds 33 bytes.
void player_name(const char* dir, char* out);
// The first player, then the numbered ones ascending; returns how many were filled.
int players_list(const char* base, Player* out, int cap);
// A new numbered player named name; its id goes to id_out. 1 on success.
int player_create(const char* base, const char* name, char* id_out, size_t cap);
// Names player id (creating its folder when missing). 1 on success, logs failures.
int player_rename(const char* base, const char* id, const char* name);
// Moves a numbered player's folder to base/players/deleted. 1 on success.
int player_remove(const char* base, const char* id);
// The folder of the player chosen by QELT_PLAYER, else the base. Called by main
// with a 2048-byte buffer.
void player_active_dir(const char* base, char* out, size_t cap);

// Control FIFO (QELT_CTL): one text command per line on the thread "ctl".
// Starts the channel when QELT_CTL names a path; called once by prof_start.
void ctl_init(void);
// The thread body; arg is the FIFO path (a string that outlives the thread).
void ctl_main(void* path);
// Parses and runs one command line (no line end needed); a line over 511 bytes
// or an argument over 399 is refused whole with a log line, never run cut.
void ctl_run(const char* line);

// What the commands reach in other subsystems. Each subsystem stores its entry
// when it starts; a command whose entry is null logs that it is not available in
// this build and does nothing else. Plain pointers: set them before ctl_init.
struct CtlHooks {
    uint64_t (*frames)(void);                 // presented frames (gfx_counters)
    void (*shot)(const char* path);           // rt_shot_request
    void (*screen)(const char* path);         // vk_present_screen_shot
    int (*dump)(const char* dir, int ubo, int luts, int log_n); // vk_dump_rearm: 1 queued, 0 pending, -1 unwritable
    void (*threads)(void);                    // kern_dump_threads
    const int* flight_on;                     // the flight recorder's switch
    void (*flight)(void);                     // flight_request
    int (*press)(const char* line);           // input_script_inject
    void (*tex)(uint64_t addr);               // vk_texture_report
    int (*capture)(const char* dir, int frames); // cap_request: 1 queued, 0 not wrapped, -1 one pending
    void (*drawstacks)(int frames);           // nvn_dstk_request
    void (*freeze)(int on, int frames);       // freeze_set (pause, resume, step)
    void (*vram_log)(void);                   // vram_log_now
    int (*vram_full)(void);                   // vk_vram_full
    void (*menu_test)(void);                  // menu_test_now
    void (*relieve)(uint64_t bytes, const char* what); // vk_mem_relieve
    void (*exit)(void);                       // run_end_ask
    void (*restart)(void);                    // gfx_window_request_restart
    void (*focus)(int in);                    // gfx_window_focus_changed
    // Guest memory for "mem": 1 when [addr, addr + size) lies inside one region
    // of the guest layout (mem_layout), then the range is made readable (mem_io_read).
    int (*mem_in_layout)(uint64_t addr, uint64_t size);
    void (*mem_io_read)(uint64_t addr, uint64_t size);
};
extern CtlHooks ctl_hooks;
// Largest range one "mem" command writes out.
constexpr uint64_t CTL_MEM_MAX = 256ull << 20;

// System info report.
// The processor's brand string (CPUID), trimmed, cut to n bytes; "" when absent.
void sysinfo_cpu_name(char* out, size_t n);
// The plain-text report for a problem report; returns its length (0 when n is 0).
size_t sysinfo_text(char* buf, size_t n);
// The folder of this run's log; 1 when one was written.
int sysinfo_log_folder(char* out, size_t n);
// Set by the Vulkan back end once its device exists: appends the "GPU:" and
// "Driver:" lines to out (n bytes) and returns their length.
extern size_t (*sysinfo_gpu_lines)(char* out, size_t n);

// Power profiles over D-Bus (the system bus, libdbus-1 loaded at run time).
// Holds profile; 1 when a hold exists afterwards ("%s, cookie %u" in why), else 0
// with the reason in why (n bytes). Never logs: the caller does.
int plat_power_hold(const char* profile, const char* reason, const char* app, char* why, size_t n);
// Releases a hold on the daemon that granted it; on failure it stays held.
void plat_power_release(void);
