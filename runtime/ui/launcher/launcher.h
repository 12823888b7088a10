// The setup window and its services: the preparation run of the external
// preparation script, the search for the user's copies of the game, the file
// and folder chooser, and the downloads of the optional NVIDIA libraries.
//
// Threads: the setup window, the chooser and the run's start, poll and cancel
// are the main thread's. The run's reader ("setup"), the search's reader
// ("finddumps") and the download worker ("libs-fetch") are SDL threads of this
// folder; the records below are handed out as copies taken under their locks,
// so a caller never holds a pointer into state another thread writes.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct SDL_Window;

// ---- The setup window --------------------------------------------------------
// 1 when a folder "setup" lies beside the executable ("." when its path is
// unknown). Any thread; reads the file system only.
int setup_window_wanted(void);
// Runs the window on the calling (main) thread until it is closed. 0; 1 when
// QELT_SETUP_GO is set and the last run failed; 70 when no window opens.
int setup_window_run(void);

// ---- The preparation run -------------------------------------------------------
enum { SETUP_STEPS = 8 };
// The step names of the script's protocol, in display order.
extern const char* const kSteps[SETUP_STEPS];

struct SetupState {
    int running;             // 1 from setup_start until the child has ended
    int step;                // index into kSteps, -1 before the first "step"
    int done[SETUP_STEPS];   // 0 pending, 1 done, 2 skipped
    int64_t progress, total; // the current step's last "progress" pair
    int finished;            // 0 running or never run, 1 exit code 0, -1 failed
    char code[16];           // failure code, empty when none
    char error[512];         // failure message, empty when none
    uint32_t generation;     // runs started
};

// The interpreter and the script rel (relative to the tools folder) of the
// release layout (exe_dir/setup/...) or else the development layout
// (exe_dir/../.venv, exe_dir/../tools): 1 with both paths in py and script
// (cap bytes each), 0 when neither layout has both.
int setup_tool(const char* exe_dir, const char* rel, char* py, char* script, size_t cap);
// 1 when the preparation script and its interpreter are there.
int setup_available(const char* exe_dir);
// Starts the preparation script for the game folder and the copy; nothing
// while a run is active. Main thread; does not block on the child.
void setup_start(const char* exe_dir, const char* game, const char* source);
// A copy of the run state. Any thread.
SetupState setup_state(void);
// Kills the running child (the run then ends as "cancelled"). Any thread.
void setup_cancel(void);

// ---- The search for copies ----------------------------------------------------------
struct FoundDump {
    char kind[8];        // "nup", "nx", "folder" (as the script prints it)
    char version[16];    // "?" when the script cannot tell
    char path[1024];
};
// Starts the finder script once per process (later calls do nothing).
// Main thread.
void finddumps_start(const char* exe_dir, const char* game);
// Copies up to cap found copies in the order found; *running (optional) is 1
// while the script runs. The count copied. Any thread.
int finddumps_list(FoundDump* out, int cap, int* running);

// ---- Choosing a file or a folder ---------------------------------------------------
// SDL's dialog callback: (user data, NULL-terminated chosen paths, filter).
// A NULL list: the dialog failed; a first element NULL: cancelled.
typedef void (*BrowseCallback)(void* userdata, const char* const* files, int filter);
// Opens the system dialog or the start screen's own browser; mode 0 a folder,
// 1 a file with the ';'-separated extensions exts. Ignored while a chooser is
// open. Main thread; the callback may run on any thread.
void browse_dialog(SDL_Window* parent, int mode, const char* title, const char* start, const char* filter_name,
                   const char* exts, BrowseCallback cb, void* userdata);
// Opens the own browser when the system dialog failed; 1 while it is open.
// Main thread.
int browse_active(void);
// Draws the own browser over the whole window (an ImGui frame is open) and
// acts on the user's choice. Main thread.
void browse_draw(float width, float height, float scale);

// ---- Library downloads ----------------------------------------------------------------
struct LibsState {
    int running;         // 1 while the worker runs
    int64_t done;        // bytes received (installed libraries + current try)
    int64_t total;       // bytes this job has to fetch
    int fetched;         // libraries installed by this job
    int finished;        // 0 running or never run, 1 in place, -1 failed
    char features[64];   // the job's feature list as requested
    char error[256];     // the last job's failure, empty when none
};
// Fetches the libraries of the comma-separated features ("dlss", "dlssg")
// missing from the game folder; a request during a job waits for its end (a
// later one replaces it). Any thread; never blocks on the download.
void libs_fetch_start(const char* features);
// A copy of the download state. Any thread.
LibsState libs_state(void);
