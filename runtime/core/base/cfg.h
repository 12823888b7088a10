// The settings layer: the table of every QELT_<KEY> setting, the lookup
// (environment > qelt.ini overlay > device profile > table default), the typed
// getters, the settings file with its comment-keeping saver, the game folder,
// and the measurement knobs with their A/B block clock.
//
// Names are passed with the prefix ("QELT_FULLSCREEN") unless a function says
// otherwise. Texts returned by the layer stay valid for the rest of the run.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "platform/platform.h"

// One row of the settings table as the menu and the self-tests see it.
struct CfgMeta {
    const char* key;    // upper case, no prefix ("FULLSCREEN")
    const char* def;    // default text; null for bindings, players and knobs
    const char* values; // "a|b|c" or "lo..hi"; null for free text (not enforced)
    int live;           // 1: applies while running; 0: at the next start
};

// ---- Lookup ------------------------------------------------------------------
// The raw value: environment variable of exactly that name, then (for names that
// begin with "QELT_") the overlay entry of the key in any case, then the device
// profile's default; null when no source has it. Never the table default.
// No lock; any thread.
const char* cfg_get(const char* name);
// cfg_get when it is non-empty, else the row default; fatal without either.
const char* cfg_value(const char* name);
// Typed reads. A null or empty value takes the row default (fatal without a row);
// a malformed value falls back to the row default.
double cfg_double(const char* name);
int cfg_int(const char* name);
// As cfg_int but without checking what follows the number; a result outside
// lo..hi is logged and replaced by the row default.
int cfg_int_in(const char* name, int lo, int hi);
int cfg_bool(const char* name);
// The row of one of the 106 user settings (key with or without the prefix, any
// case), or null; bindings and knobs give null.
const CfgMeta* cfg_meta(const char* key);
// The i-th user setting in table order, or null outside 0..105.
const CfgMeta* cfg_meta_at(int i);
// Every overlay entry with a value (from_env 0), then every table key whose
// QELT_<KEY> variable is set (from_env 1). Keys are passed without the prefix.
typedef void (*CfgActiveFn)(const char* key, const char* value, int from_env, void* ctx);
void cfg_each_active(CfgActiveFn fn, void* ctx);
// 1 when an environment variable of exactly that name exists, even empty.
int cfg_from_env(const char* name);
// Change counter: readers re-read their settings when it moved.
uint32_t cfg_version(void);

// ---- Device profile and Steam facts ----------------------------------------------
enum { CFG_PROFILE_DESKTOP = 0, CFG_PROFILE_DECK = 1 };
// The device profile, decided at the first call and kept for the run.
int cfg_device_profile(void);
// 1 when started by Steam (SteamGameId or SteamAppId non-empty).
int cfg_steam_started(void);
// 1 in Steam's console mode (SteamGamepadUI=1, SteamTenfoot=1 or gamescope).
int cfg_steam_console(void);
// "x11" when Steam started the process on a desktop with both Wayland and X11,
// else null. The window thread asks SDL for that driver.
const char* cfg_steam_video_driver(void);
// The text shown when no window can open, cut to size bytes; returns out.
const char* cfg_video_failed(const char* err, char* out, int size);

// ---- Settings file and game folder ---------------------------------------------
// One-time start-up: reads qelt.ini beside the executable, applies the game-folder
// redirect. Runs before other threads; later calls return at once.
void cfg_init(void);
// Empties the overlay and reads the file at path; 1 when read. Self-test only:
// it frees texts, so no reader may run.
int cfg_load(const char* path);
// Sets a "QELT_" setting in the overlay and marks it for the next save; other
// names and a null value are ignored, and a value holding a CR or LF, or a key
// of anything but letters, digits and '_' or with a second QELT_, is refused
// with a log line (qelt.ini must read it back as the same key). Takes the
// settings lock.
void cfg_set(const char* name, const char* value);
// Returns the keys (with or without the prefix, any case) to their defaults and
// marks their lines for removal; keys pinned by the environment are skipped.
// Result: how many entries lost a value.
int cfg_reset(const char* const* keys, int n);
// Re-reads one key from the active settings file; 1 on success.
int cfg_reload_key(const char* name);
// Writes pending changes into the active settings file; 0 when none is known.
int cfg_save(void);
// Writes pending changes into the file at path, keeping every line the player
// wrote; 1 on success or with nothing pending.
int cfg_save_to(const char* path);
// The result of the last save (the menu warns when it is 0).
int cfg_last_save_ok(void);
// The game folder (the executable's folder unless redirected); never null.
const char* cfg_game_dir(void);
// 1 when the last game-folder request was rejected.
int cfg_game_dir_invalid(void);
// Records a new game folder in the qelt.ini beside the executable for the next
// start; 1 on success. The running process keeps its folder.
int cfg_select_game_dir(const char* path);

// ---- Measurement knobs ------------------------------------------------------------
// QELT_<name> (or def when unset or empty): "0" -> 0 off, "ab" -> 2 on in B
// blocks, "ba" -> 3 on in A blocks, anything else -> 1 on. Any thread.
int rt_knob(const char* name, const char* def);
// The same rule over a value already looked up (value null or empty: def).
int rt_knob_of(const char* value, const char* def);
// 1 while the world time lies in a B block of the A/B alternation, else 0
// (always 0 without QELT_AB or before the first present). Any thread.
int rt_ab(void);
// Whether a knob mode of rt_knob is on now: 1 always, 2 in B blocks, 3 in A
// blocks, anything else never. Any thread.
int rt_knob_now(int mode);
// The world time of frame stepping in microseconds, negative before the first
// present; null counts as "before the first present". Set by frame stepping.
extern int64_t (*rt_world_us_hook)(void);

// ---- Test hooks (tests only) -------------------------------------------------------
// Folder of the DMI files read by the device-profile detection.
extern const char* cfg_dmi_root;
// Replaces the executable's path for cfg_init when non-null.
extern const char* cfg_exe_path_override;
// Forgets everything cfg_init and the lookups decided: the overlay, the paths,
// the game folder, the cached device profile, the save status.
void cfg_test_reset(void);
// Forgets the A/B period and order read by rt_ab.
void rt_ab_test_reset(void);

// ---- Internals shared by the settings files (cfg*.cpp only) ---------------------
enum { CFG_ROWS = 333, CFG_USER_ROWS = 106, CFG_MAX_ENTRIES = 512, CFG_KEY_MAX = 63 };

struct CfgRow {
    CfgMeta m;
    const char* section; // lower-case qelt.ini section, or null
};
extern const CfgRow cfg_rows[CFG_ROWS];
// The row of a key (upper case, no prefix) among all 333 rows, or null.
const CfgRow* cfg_row(const char* key);

// One overlay entry. Readers scan without a lock, so texts are published through
// atomics and a replaced value is never freed while running.
struct CfgEntry {
    std::atomic<char*> key;   // upper case, no prefix
    std::atomic<char*> value; // null: removal marker left by a reset
    int dirty;                // changed since the last save
    int removed;              // the key's lines go at the next save
};

struct CfgOverlay {
    CfgEntry entries[CFG_MAX_ENTRIES];
    std::atomic<int> n_entries;
    PlatMutex set_lock; // serialises every writer
    std::atomic<uint32_t> version;
    std::atomic<int> save_ok{1};
};
CfgOverlay* cfg_overlay(void);
// Forgets the cached device profile (cfg_test_reset uses it).
void cfg_profile_forget(void);
