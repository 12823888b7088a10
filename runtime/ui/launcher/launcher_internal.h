// What the files of the launcher share, and the seams its tests use. Not for
// other folders.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <SDL3/SDL.h>

#include "ui/launcher/launcher.h"

// ---- Processes (thin wrappers of SDL's) -------------------------------------------
// argv NULL-terminated; pipe: standard input and output piped to us.
SDL_Process* proc_spawn(const char* const* argv, bool pipe);
// true when the process has ended (its code in *code, -1 when none).
bool proc_wait(SDL_Process* p, bool block, int* code);
// The whole standard output (SDL_free it) once the process ended.
void* proc_read(SDL_Process* p, size_t* size, int* code);
// Kills the process, waits for its end and destroys the handle.
void proc_end(SDL_Process* p);

// A detached SDL thread; false (SDL's error set) when it does not start.
bool launcher_thread(SDL_ThreadFunction fn, const char* name, void* arg);

// dir joined to name with one separator ('/' added unless dir ends in '/' or
// '\\'): false when the result does not fit cap bytes.
bool launcher_join(char* out, size_t cap, const char* dir, const char* name);

// Whether item is one whole entry of the sep-separated list (any case when
// nocase).
bool launcher_list_has(const char* list, char sep, const char* item, bool nocase);

// Copies src into a field of cap bytes: false (dst emptied) when it does not
// fit whole, so that a cut path never names another file.
bool launcher_copy_path(char* dst, size_t cap, const char* src);

// ---- The run's line handling (the reader applies it under the run lock) --------------
void setup_on_line(SetupState* st, const char* line);

// ---- The finder's line handling -------------------------------------------------------
// One line of the finder's output: 1 when it was a copy and was stored.
int finddumps_on_line(const char* line);
// Forgets the search (the next finddumps_start starts it again).
void finddumps_reset(void);

// ---- The own browser ------------------------------------------------------------------
struct BrowseEntry {
    char name[256];
    bool dir;
};
struct BrowseView {
    int open, mode;
    const char* dir;
    const BrowseEntry* ent;
    int n, unreadable, truncated;
    const char* focus;
    int focus_pending;
};
BrowseView browse_view(void);
// Whether a file of that name is offered for the ';'-separated extensions.
bool browse_wanted(const char* name, const char* exts);
// Opens the own browser at start (the home folder when it is no folder).
void browse_open_own(int mode, const char* title, const char* start, const char* exts, BrowseCallback cb,
                     void* ud);
// The user's moves: enter a listed folder, go up, go back (up, or cancel at
// "/"), pick a path, cancel.
void browse_go(const char* name);
void browse_up(void);
void browse_back(void);
void browse_pick(const char* path);
void browse_cancel(void);
// Chooses listed entry i: a folder is entered, a file picked.
void browse_pick_entry(int i);
// Lists dir (a place button).
void browse_list_folder(const char* dir);
// The focus asked for by the last listing was placed.
void browse_focus_taken(void);
const char* browse_title(void);
// 1 when the own browser is the chooser for QELT_LAUNCHER_BROWSER's value.
int browse_own_wanted(void);

// ---- The setup window's logic ---------------------------------------------------------
// The game folder for a chosen path: p itself when it holds "setup-state.json",
// is empty or cannot be listed; else p/Qelt. built_before: the result holds
// "setup-state.json". False (out emptied, logged) when the result does not fit.
bool setup_folder_for(const char* p, char* out, size_t cap, bool* built_before);
// The failure line's message for a code and the run's error.
void setup_failure_text(const char* code, const char* error, char* out, size_t cap);
// The first found copy that may be taken as the source without asking, or -1.
int setup_auto_source(const FoundDump* found, int n);
// The environment a started game gets: the program's own without the bundle's
// variables. NULL-terminated, SDL_free it.
char** setup_play_env(void);
// Starts exe in folder with setup_play_env; 1 when it started.
int setup_play(const char* exe, const char* folder, char* err, size_t cap);

// F11 pressed, not a repeat: fullscreen toggles.
bool setup_f11_toggles(const SDL_Event* e);
// The window's renderer: "vulkan" first unless SDL_RENDER_DRIVER names one.
SDL_Renderer* launcher_create_renderer(SDL_Window* w);

// ---- Library downloads -------------------------------------------------------------
struct LibSpec {
    const char* feature;
    const char* file;
    int64_t size;          // 0 when this build knows none
    const char* sha256;    // 64 lower-case hex digits, or NULL
    const char* url;       // https only, or NULL
};
// Swaps the download table (tests; NULL restores the built-in one). Call
// while no job runs.
void libs_test_table(const LibSpec* rows, int n);
// Whether the file is in place with the row's size and digest.
bool libs_installed(const LibSpec* row, const char* path);

// ---- Test seams ---------------------------------------------------------------------
// The next n starts of launcher_thread fail.
void launcher_test_fail_threads(int n);
