// Choosing a file or a folder: the system's dialog through SDL, or the start
// screen's own browser (console-style desktops, on request, or when the system
// dialog cannot open). This file holds the choice and the own browser's state
// and moves; browse_draw.cpp draws it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <SDL3/SDL.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "platform/platform.h"
#include "ui/launcher/launcher_internal.h"

namespace {

// Carries a choice of file or folder from the request to the caller's callback. browse_dialog
// opens the own browser at once or hands a saved copy of the request to SDL. If SDL's dialog
// fails, relay raises a flag and the next browse_active, which has to be polled, opens the own
// browser from that copy. Moves change B.dir and list it again; picks and cancels end in finish. B
// is plain state without a lock, while the two atomics carry what relay reports, since SDL may
// call it on another thread.
constexpr int kEntries = 4096;

// mode 0 chooses a folder, 1 a file. ent is allocated by the first listing and reused by later
// ones; its first n entries are valid.
struct Own {
    int open, mode;
    char title[256], dir[1024], exts[64];
    BrowseCallback cb;
    void* ud;
    BrowseEntry* ent;
    int n, unreadable, truncated;
    char focus[256];
    int focus_pending;
};
Own B;

// Copies of the caller's strings: SDL reads the filter until its callback has run, and the
// fallback needs the whole request after browse_dialog has returned.
struct Req {
    int mode;
    char title[256], start[1024], exts[64], filter_name[128];
    BrowseCallback cb;
    void* ud;
};
Req g_req;
SDL_DialogFileFilter g_filter;
// g_waiting is set while SDL's dialog is out, g_fallback from its failure until browse_active
// takes the request over.
SDL_AtomicInt g_waiting, g_fallback;

bool is_root(const char* d) { return strcmp(d, "/") == 0; }

// The trailing separators go, as in "/home/u/" to "/home/u", but one character is kept so that "/"
// survives.
void home(char* out, size_t cap)
{
    const char* h = SDL_GetUserFolder(SDL_FOLDER_HOME);
    if (!h || !*h)
        h = plat_env("HOME");
    snprintf(out, cap, "%s", h && *h ? h : "/");
    size_t n = strlen(out);
    while (n > 1 && (out[n - 1] == '/' || out[n - 1] == '\\'))
        out[--n] = 0;
}

SDL_EnumerationResult list_one(void* ud, const char* dirname, const char* fname)
{
    (void)dirname;
    Own* b = (Own*)ud;
    if (fname[0] == '.')
        return SDL_ENUM_CONTINUE;
    // Reached when a further name arrives with the table full. SUCCESS ends the enumeration
    // without an error, so the folder counts as truncated, not unreadable.
    if (b->n >= kEntries) {
        b->truncated = 1;
        return SDL_ENUM_SUCCESS;
    }
    char path[1300];
    if (strlen(fname) >= sizeof b->ent[0].name || !launcher_join(path, sizeof path, b->dir, fname)) {
        // A name or path cut to its field would name another file.
        rt_log("launcher: browse: name too long, not listed: %.200s", fname);
        return SDL_ENUM_CONTINUE;
    }
    bool dir = plat_dir_exists(path);
    // Folders are listed in both modes, files in file mode and with a wanted extension.
    if (!dir && (b->mode != 1 || !browse_wanted(fname, b->exts)))
        return SDL_ENUM_CONTINUE;
    BrowseEntry& e = b->ent[b->n++];
    snprintf(e.name, sizeof e.name, "%s", fname);
    e.dir = dir;
    return SDL_ENUM_CONTINUE;
}

int by_kind_name(const void* a, const void* b)
{
    const BrowseEntry* x = (const BrowseEntry*)a;
    const BrowseEntry* y = (const BrowseEntry*)b;
    if (x->dir != y->dir)
        return x->dir ? -1 : 1;
    return strcasecmp(x->name, y->name);
}

// Fills the table from B.dir, folders first. focus names the entry to select; null leaves the row
// to the drawing code. A failed allocation shows as unreadable and is tried again by the next
// listing.
void list(const char* focus)
{
    rt_log("launcher: browse: in %s", B.dir);
    if (!B.ent)
        B.ent = (BrowseEntry*)calloc(kEntries, sizeof(BrowseEntry));
    B.n = 0;
    B.truncated = 0;
    B.unreadable = !B.ent || !SDL_EnumerateDirectory(B.dir, list_one, &B);
    if (B.unreadable)
        rt_log("launcher: browse: %s cannot be listed: %s", B.dir, B.ent ? SDL_GetError() : "out of memory");
    if (B.n > 1)
        qsort(B.ent, (size_t)B.n, sizeof(BrowseEntry), by_kind_name);
    snprintf(B.focus, sizeof B.focus, "%s", focus ? focus : "");
    B.focus_pending = 1;
}

void finish(const char* path)
{
    rt_log("launcher: browse: %s", path ? path : "cancelled");
    // Closed before the callback, so that the callback can ask for another dialog; browse_dialog
    // drops requests while B.open is set.
    B.open = 0;
    // A null path gives an empty list, which is how SDL reports a cancel too; -1 stands for no
    // filter.
    const char* files[2] = {path, nullptr};
    if (B.cb)
        B.cb(B.ud, files, -1);
}

void SDLCALL relay(void* ud, const char* const* files, int filter)
{
    (void)ud;
    SDL_SetAtomicInt(&g_waiting, 0);
    if (files) {
        if (g_req.cb)
            g_req.cb(g_req.ud, files, filter);
        return;
    }
    rt_log("launcher: the system's file dialog did not open (%s): the start screen's own browser instead",
           SDL_GetError());
    SDL_SetAtomicInt(&g_fallback, 1);
}

}  // namespace

// Tests the part after the last dot, so "a.tar.gz" is looked up as "gz". An empty list or one
// starting with '*' takes every name; otherwise a name without a dot is refused.
bool browse_wanted(const char* name, const char* exts)
{
    if (!exts || !exts[0] || exts[0] == '*')
        return true;
    const char* dot = strrchr(name, '.');
    if (!dot)
        return false;
    return launcher_list_has(exts, ';', dot + 1, true);
}

int browse_own_wanted(void)
{
    const char* v = cfg_get("QELT_LAUNCHER_BROWSER");
    // A setting that is present decides alone: "0" means the system's dialog, any other value the
    // own browser.
    if (v && *v)
        return strcmp(v, "0") != 0;
    return cfg_steam_console() || plat_env("QELT_LAUNCHER_BROWSE") != nullptr;
}

void browse_open_own(int mode, const char* title, const char* start, const char* exts, BrowseCallback cb, void* ud)
{
    B.mode = mode;
    B.cb = cb;
    B.ud = ud;
    snprintf(B.title, sizeof B.title, "%s", title ? title : "");
    snprintf(B.exts, sizeof B.exts, "%s", exts ? exts : "");
    if (start && *start && plat_dir_exists(start) && strlen(start) < sizeof B.dir)
        snprintf(B.dir, sizeof B.dir, "%s", start);
    else
        home(B.dir, sizeof B.dir);
    B.open = 1;
    rt_log("launcher: browse: the start screen's own %s browser", mode == 1 ? "file" : "folder");
    list(nullptr);
}

// One choice at a time: a request made while another is open, waiting or about to fall back is
// dropped without a callback.
void browse_dialog(SDL_Window* parent, int mode, const char* title, const char* start, const char* filter_name,
                   const char* exts, BrowseCallback cb, void* ud)
{
    if (B.open || SDL_GetAtomicInt(&g_waiting) || SDL_GetAtomicInt(&g_fallback))
        return;
    if (browse_own_wanted()) {
        browse_open_own(mode, title, start, exts, cb, ud);
        return;
    }
    g_req.mode = mode;
    g_req.cb = cb;
    g_req.ud = ud;
    snprintf(g_req.title, sizeof g_req.title, "%s", title ? title : "");
    snprintf(g_req.start, sizeof g_req.start, "%s", start ? start : "");
    snprintf(g_req.exts, sizeof g_req.exts, "%s", exts ? exts : "");
    snprintf(g_req.filter_name, sizeof g_req.filter_name, "%s", filter_name ? filter_name : "");
    g_filter.name = g_req.filter_name;
    g_filter.pattern = g_req.exts;
    // Set before the dialog is shown, because relay clears it and may run before the call returns.
    SDL_SetAtomicInt(&g_waiting, 1);
    const char* loc = g_req.start[0] ? g_req.start : nullptr;
    if (mode == 0)
        SDL_ShowOpenFolderDialog(relay, nullptr, parent, loc, false);
    else
        SDL_ShowOpenFileDialog(relay, nullptr, parent, g_req.exts[0] ? &g_filter : nullptr,
                               g_req.exts[0] ? 1 : 0, loc, false);
}

int browse_active(void)
{
    int one = 1;
    // The swap takes the flag down as it reads it, so one failure opens the browser once.
    if (SDL_CompareAndSwapAtomicInt(&g_fallback, one, 0))
        browse_open_own(g_req.mode, g_req.title, g_req.start, g_req.exts, g_req.cb, g_req.ud);
    return B.open;
}

// The numbers are copies, but dir, ent and focus point into B and change with the next move.
BrowseView browse_view(void)
{
    return {B.open, B.mode, B.dir, B.ent, B.n, B.unreadable, B.truncated, B.focus, B.focus_pending};
}

void browse_focus_taken(void) { B.focus_pending = 0; }

void browse_go(const char* name)
{
    char path[1024];
    if (!launcher_join(path, sizeof path, B.dir, name)) {
        rt_log("launcher: browse: path too long: %.200s...", B.dir);
        return;
    }
    snprintf(B.dir, sizeof B.dir, "%s", path);
    list(nullptr);
}

// Cuts the last part off B.dir and lists the parent with the folder just left in focus: "/home/u"
// becomes "/home" with "u" selected.
void browse_up(void)
{
    if (is_root(B.dir))
        return;
    size_t n = strlen(B.dir);
    while (n > 1 && (B.dir[n - 1] == '/' || B.dir[n - 1] == '\\'))
        B.dir[--n] = 0;
    char* cut = nullptr;
    for (char* p = B.dir; *p; p++)
        if (*p == '/' || *p == '\\')
            cut = p;
    if (!cut)
        return;
    char left[256];
    // Copied first, since the cut below may overwrite its first character. For "/home" the cut is
    // the leading slash, which has to stay to leave "/".
    snprintf(left, sizeof left, "%s", cut + 1);
    if (cut == B.dir)
        cut[1] = 0;
    else
        *cut = 0;
    list(left);
}

void browse_back(void)
{
    if (is_root(B.dir))
        browse_cancel();
    else
        browse_up();
}

void browse_pick(const char* path)
{
    char p[1024];
    // A path that does not fit would be cut into another file's name.
    if (!launcher_copy_path(p, sizeof p, path)) {
        rt_log("launcher: browse: path too long, not taken: %.200s...", path);
        return;
    }
    finish(p);
}

void browse_pick_entry(int i)
{
    if (i < 0 || i >= B.n)
        return;
    if (B.ent[i].dir) {
        browse_go(B.ent[i].name);
        return;
    }
    char path[1300];
    // The limit of 1024 matches the buffer in browse_pick, so both ways of picking accept the same
    // lengths.
    if (!launcher_join(path, sizeof path, B.dir, B.ent[i].name) || strlen(path) >= 1024) {
        rt_log("launcher: browse: path too long, not taken: %.200s", B.ent[i].name);
        return;
    }
    finish(path);
}

void browse_cancel(void) { finish(nullptr); }

void browse_list_folder(const char* dir)
{
    snprintf(B.dir, sizeof B.dir, "%s", dir);
    list(nullptr);
}

const char* browse_title(void) { return B.title; }
