// The setup window's decisions that need no window: whether it is wanted,
// which game folder a chosen path gives, which found copy is taken without
// asking, and how the built game is started.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <SDL3/SDL.h>

#include "core/base/host.h"
#include "platform/platform.h"
#include "ui/launcher/launcher_internal.h"

extern char** environ;

namespace {

// A path too long for the buffer counts as having no state file.
bool has_state(const char* dir)
{
    char p[1100];
    return launcher_join(p, sizeof p, dir, "setup-state.json") && plat_file_exists(p);
}

// SDL_ENUM_SUCCESS ends the listing early without an error, so one entry is enough, however large
// the folder is.
SDL_EnumerationResult first_entry(void* ud, const char*, const char*)
{
    *(bool*)ud = true;
    return SDL_ENUM_SUCCESS;
}

// Whether the folder has any entry; a folder that cannot be listed has none.
bool any_entry(const char* dir)
{
    bool any = false;
    if (!SDL_EnumerateDirectory(dir, first_entry, &any))
        return false;
    return any;
}

// The variables of the program's own bundle, which a started game must not inherit.
const char* const kDropped[] = {"LD_LIBRARY_PATH", "QELT_GAME_DIR", "APPDIR", "APPIMAGE", "ARGV0", "OWD"};

// The '=' must follow the name directly: "OWD=/tmp" is dropped, while "OWDX=1" stays.
bool dropped(const char* entry)
{
    for (const char* d : kDropped) {
        size_t n = strlen(d);
        if (strncmp(entry, d, n) == 0 && entry[n] == '=')
            return true;
    }
    return false;
}

}  // namespace

// Adds a slash only where dir does not end in one: "/games/" and "Qelt" give "/games/Qelt". False
// means the result was cut to fit cap and must not be used.
bool launcher_join(char* out, size_t cap, const char* dir, const char* name)
{
    size_t n = strlen(dir);
    bool sep = n > 0 && (dir[n - 1] == '/' || dir[n - 1] == '\\');
    int k = snprintf(out, cap, sep ? "%s%s" : "%s/%s", dir, name);
    return k >= 0 && (size_t)k < cap;
}

// Compares whole items, lengths first, so "dlss" is not found in "dlssg,other".
bool launcher_list_has(const char* list, char sep, const char* item, bool nocase)
{
    size_t n = strlen(item);
    for (const char* p = list; *p;) {
        const char* e = strchr(p, sep);
        size_t k = e ? (size_t)(e - p) : strlen(p);
        if (k == n && (nocase ? strncasecmp(p, item, n) : memcmp(p, item, n)) == 0)
            return true;
        if (!e)
            break;
        p = e + 1;
    }
    return false;
}

// Looks for a "setup" folder beside the program, or in the current folder when the program's path
// cannot be had.
int setup_window_wanted(void)
{
    char exe[2048], dir[2100];
    const char* cut = plat_exe_path(exe, sizeof exe) ? strrchr(exe, '/') : nullptr;
    if (cut)
        snprintf(dir, sizeof dir, "%.*s/setup", (int)(cut - exe), exe);
    else
        snprintf(dir, sizeof dir, "./setup");
    return plat_dir_exists(dir);
}

// A folder that holds a state file or is empty is taken as it is; otherwise its "Qelt" subfolder
// is used. So "/games" with other things in it gives "/games/Qelt", and built_before then tells
// whether that subfolder has a state file. On failure out is empty.
bool setup_folder_for(const char* p, char* out, size_t cap, bool* built_before)
{
    char f[1100];
    bool fits = has_state(p) || !any_entry(p) ? launcher_copy_path(f, sizeof f, p)
                                              : launcher_join(f, sizeof f, p, "Qelt");
    if (!fits || !launcher_copy_path(out, cap, f)) {
        rt_log("setup: the folder's path is too long, not taken: %.200s...", p);
        out[0] = 0;
        *built_before = false;
        return false;
    }
    *built_before = has_state(out);
    return true;
}

// Gives the index of the first copy whose version is not "?", or -1 when there is none, also for
// an empty list.
int setup_auto_source(const FoundDump* found, int n)
{
    for (int i = 0; i < n; i++)
        if (strcmp(found[i].version, "?") != 0)
            return i;
    return -1;
}

// Only the array is new; its strings still belong to environ. The caller frees the array alone,
// with SDL_free, and must use it before the environment changes.
char** setup_play_env(void)
{
    size_t n = 0;
    for (char** e = environ; e && *e; e++)
        n++;
    char** out = (char**)SDL_calloc(n + 1, sizeof(char*));
    if (!out)
        return nullptr;
    size_t k = 0;
    for (char** e = environ; e && *e; e++)
        if (!dropped(*e))
            out[k++] = *e;
    out[k] = nullptr;
    return out;
}

int setup_play(const char* exe, const char* folder, char* err, size_t cap)
{
    char** env = setup_play_env();
    if (!env) {
        snprintf(err, cap, "out of memory");
        return 0;
    }
    const char* argv[] = {exe, nullptr};
    int pid = plat_spawn_in(argv, (const char* const*)env, folder);
    // Saved at once, because SDL_free or the logging could change errno before the message is
    // built.
    int e = errno;
    SDL_free(env);
    if (pid < 0) {
        snprintf(err, cap, "%s: %s", exe, strerror(e));
        rt_log("setup: cannot start the game: %s", err);
        return 0;
    }
    rt_log("setup: started %s in %s (process %d)", exe, folder, pid);
    return 1;
}
