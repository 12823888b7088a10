// Downloads of the NVIDIA feature libraries that DLSS and DLSS frame
// generation load from the game folder: fetched over https by curl (or wget)
// into a ".part" file, checked against the size and SHA-256 this build knows,
// and renamed into place. Nothing downloaded here is ever run or loaded here.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <SDL3/SDL.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "platform/platform.h"
#include "ui/launcher/launcher_internal.h"

namespace {

// The libraries' address, size and digest at the vendor's download location
// are not known to this build: a row without all three is refused, never
// fetched unchecked.
const LibSpec kLibs[] = {
    {"dlss", "libnvidia-ngx-dlss.so.310.9.16", 0, nullptr, nullptr},
    {"dlssg", "libnvidia-ngx-dlssg.so.310.9.16", 0, nullptr, nullptr},
};

// The table in use. The worker reads it without taking g_lock, so it must not be swapped while a
// job runs.
const LibSpec* g_rows = kLibs;
int g_nrows = 2;

// Guards g_state and g_pending, which the worker thread shares with the callers. The first
// libs_fetch_start creates it.
SDL_Mutex* g_lock;
LibsState g_state;
// The request that waits for the running job to end. A newer request overwrites it, and an empty
// string means none waits.
char g_pending[64];

// Holds copies of both strings, so the worker does not depend on the caller's buffers.
struct Job {
    char features[64];
    char dest[1024];
};

constexpr size_t kPiece = 64 * 1024;

// Used by both worker and libs_installed: a row that fails here is neither downloaded nor accepted
// as installed, even when its file is in the folder.
bool verified(const LibSpec& r)
{
    return r.size > 0 && r.sha256 && strlen(r.sha256) == 64 && r.url && strncmp(r.url, "https://", 8) == 0;
}

// Whether name is one whole item of the comma-separated list (exact).
bool has_feature(const char* list, const char* name) { return launcher_list_has(list, ',', name, false); }

// Each pass writes two digits and a terminator that the next pass overwrites; the last terminator
// lands in out[64]. The digits are lower case and get compared with strcmp, so a row's sha256 must
// be lower case too.
void hex_sha256(const uint8_t d[32], char out[65])
{
    for (int i = 0; i < 32; i++)
        snprintf(out + 2 * i, 3, "%02x", d[i]);
}

void update_done(int64_t v)
{
    SDL_LockMutex(g_lock);
    g_state.done = v;
    SDL_UnlockMutex(g_lock);
}

void start_locked(const char* features);

// The caller holds g_lock, as for start_locked. A waiting request in g_pending is left as it is.
void fail_locked(const char* features, const char* why)
{
    g_state.running = 0;
    g_state.finished = -1;
    snprintf(g_state.error, sizeof g_state.error, "%s", why);
    rt_log("libs: cannot download %s: %s", features, why);
}

SDL_Process* spawn_fetcher(const char* url)
{
    // https only, redirects included: a redirect to http is refused. wget's
    // --https-only binds recursive retrieval alone, so wget follows no redirect.
    const char* curl[] = {"curl", "-fsSL", "--proto", "=https", "--proto-redir", "=https", "--connect-timeout", "30",
                          "--max-time", "300", "--user-agent", "qelt-launcher", url, nullptr};
    const char* wget[] = {"wget", "-qO-", "--https-only", "--max-redirect=0", "-T", "30", "-U", "qelt-launcher", url,
                          nullptr};
    // wget is tried only when curl cannot be started, not when curl runs and fails. With -f an
    // HTTP error becomes a nonzero exit instead of an error page taken for the file.
    SDL_Process* p = proc_spawn(curl, true);
    if (!p)
        p = proc_spawn(wget, true);
    return p;
}

// One try: true when the tool delivered at most the row's size and exited 0;
// else the reason in why. *count: bytes received, their digest in sha.
bool download_once(const LibSpec& row, const char* part, int64_t base, int64_t* count, Sha256* sha, char* why,
                   size_t cap)
{
    *count = 0;
    SDL_Process* p = spawn_fetcher(row.url);
    if (!p) {
        snprintf(why, cap, "curl/wget unavailable: %s", SDL_GetError());
        return false;
    }
    FILE* f = fopen(part, "wb");
    if (!f) {
        proc_end(p);
        snprintf(why, cap, "cannot write %s", row.file);
        return false;
    }
    char* buf = (char*)malloc(kPiece);
    if (!buf) {
        fclose(f);
        proc_end(p);
        snprintf(why, cap, "out of memory");
        return false;
    }
    sha256_init(sha);
    SDL_IOStream* out = SDL_GetProcessOutput(p);
    bool ended = false, limit = false, write_failed = false;
    for (;;) {
        // A return of 0 means either that no output is ready yet or that the output is over. The
        // stream's status tells the two apart, and the short delay keeps the wait from spinning.
        size_t got = SDL_ReadIO(out, buf, kPiece);
        if (got == 0) {
            if (SDL_GetIOStatus(out) == SDL_IO_STATUS_NOT_READY) {
                SDL_Delay(10);
                continue;
            }
            ended = true;
            break;
        }
        // Tested before the write, so the part file cannot outgrow the row: with a size of 100 and
        // 90 bytes received, a piece of 20 stops the tool.
        if (*count + (int64_t)got > row.size) {
            limit = true;
            SDL_KillProcess(p, true);
            break;
        }
        if (fwrite(buf, 1, got, f) != got) {
            write_failed = true;
            SDL_KillProcess(p, true);
            break;
        }
        *count += (int64_t)got;
        sha256_update(sha, buf, got);
        update_done(base + *count);
    }
    free(buf);
    int code;
    proc_wait(p, true, &code);
    SDL_DestroyProcess(p);
    // The data is flushed to disk before fetch_one can rename the file into place. A failed sync
    // or close fails the try even if the tool exited with 0.
    if ((ended || limit) && plat_file_sync(f) == 0)
        write_failed = true;
    if (fclose(f) != 0)
        write_failed = true;
    if (write_failed) {
        snprintf(why, cap, "disk write error");
        return false;
    }
    if (code != 0) {
        snprintf(why, cap, "download failed (exit %d)", code);
        return false;
    }
    return true;
}

// Fetches, checks and installs one row; false with the reason in why.
bool fetch_one(const LibSpec& row, const char* dest, int64_t base, char* why, size_t cap)
{
    rt_log("libs: fetching %s (%lld bytes)", row.file, (long long)row.size);
    char target[1200], part[1210];
    if (snprintf(target, sizeof target, "%s/%s", dest, row.file) >= (int)sizeof target) {
        snprintf(why, cap, "cannot write %s", row.file);
        return false;
    }
    // The part file lies beside its target, so the rename stays within one folder. A target of at
    // most 1199 characters plus ".part" and the terminator needs 1205 bytes of the 1210.
    snprintf(part, sizeof part, "%s.part", target);
    plat_file_mkdir_p(dest);
    int64_t count = 0;
    Sha256 sha;
    // Up to three tries, a second apart, each with a truncated file and a fresh digest. Only a
    // failed transfer is retried; a finished one with the wrong contents fails below at once.
    for (int t = 1;; t++) {
        if (download_once(row, part, base, &count, &sha, why, cap))
            break;
        plat_file_delete(part);
        if (t == 3)
            return false;
        // Takes the failed try's bytes back out of the progress.
        update_done(base);
        SDL_Delay(1000);
    }
    uint8_t d[32];
    sha256_final(&sha, d);
    char hex[65];
    hex_sha256(d, hex);
    if (count != row.size || strcmp(hex, row.sha256) != 0) {
        plat_file_delete(part);
        snprintf(why, cap, "%s came damaged (%lld of %lld bytes or sha256 mismatch): try again", row.file,
                 (long long)count, (long long)row.size);
        return false;
    }
    if (!plat_file_replace(part, target)) {
        plat_file_delete(part);
        snprintf(why, cap, "cannot install %s", row.file);
        return false;
    }
    rt_log("libs: ready %s", row.file);
    SDL_LockMutex(g_lock);
    g_state.done = base + row.size;
    g_state.fetched++;
    SDL_UnlockMutex(g_lock);
    return true;
}

// Publishes the result, then starts the waiting request under the same lock, so no caller sees a
// gap between the two jobs. In that case start_locked clears the state, and the result just stored
// goes with it.
void end_job(const char* error)
{
    SDL_LockMutex(g_lock);
    g_state.running = 0;
    g_state.finished = error ? -1 : 1;
    if (error)
        snprintf(g_state.error, sizeof g_state.error, "%s", error[0] ? error : "download failed");
    if (g_pending[0]) {
        char next[64];
        snprintf(next, sizeof next, "%s", g_pending);
        g_pending[0] = 0;
        start_locked(next);
    }
    SDL_UnlockMutex(g_lock);
}

// Works in two passes: the first picks the rows to fetch and adds up their sizes, the second
// fetches them in table order and stops at the first failure.
int worker(void* arg)
{
    Job* job = (Job*)arg;
    const LibSpec* need[8];
    int n = 0;
    int64_t total = 0;
    char why[512] = "";
    const char* failed_file = nullptr;
    for (int i = 0; i < g_nrows && n < 8; i++) {
        const LibSpec& r = g_rows[i];
        if (!has_feature(job->features, r.feature))
            continue;
        char path[1200];
        snprintf(path, sizeof path, "%s/%s", job->dest, r.file);
        // Refused before any transfer begins, so one such row fails the whole job with nothing
        // fetched, even if the rows before it were fine.
        if (!verified(r)) {
            snprintf(why, sizeof why, "no verified download for %s in this build", r.file);
            failed_file = r.file;
            break;
        }
        // A file that already matches its digest is left out of both the list and the total.
        if (libs_installed(&r, path))
            continue;
        need[n++] = &r;
        total += r.size;
    }
    if (!failed_file) {
        SDL_LockMutex(g_lock);
        g_state.total = total;
        SDL_UnlockMutex(g_lock);
        // Bytes of the rows already finished. With sizes 100 and 50 the total is 150, and the
        // second file moves the progress from 100 to 150.
        int64_t base = 0;
        for (int i = 0; i < n; i++) {
            if (!fetch_one(*need[i], job->dest, base, why, sizeof why)) {
                failed_file = need[i]->file;
                break;
            }
            base += need[i]->size;
        }
    }
    if (failed_file)
        rt_log("libs: error fetching %s: %s", failed_file, why);
    free(job);
    end_job(failed_file ? why : nullptr);
    return 0;
}

// Needs g_lock held. The new thread may start at once, but it waits at its first use of the state
// until the caller unlocks.
void start_locked(const char* features)
{
    memset(&g_state, 0, sizeof g_state);
    snprintf(g_state.features, sizeof g_state.features, "%s", features);
    g_state.running = 1;
    Job* job = (Job*)calloc(1, sizeof(Job));
    if (!job) {
        fail_locked(features, "out of memory");
        return;
    }
    snprintf(job->features, sizeof job->features, "%s", features);
    if (!launcher_copy_path(job->dest, sizeof job->dest, cfg_game_dir())) {
        free(job);
        fail_locked(features, "the game folder's path is too long");
        return;
    }
    // Once the thread runs, the worker owns job and frees it; if it could not start, job is freed
    // here.
    if (!launcher_thread(worker, "libs-fetch", job)) {
        free(job);
        fail_locked(features, SDL_GetError());
    }
}

}  // namespace

bool libs_installed(const LibSpec* row, const char* path)
{
    // The cheap size test comes first, so a missing or cut file is turned down without being
    // hashed.
    if (!verified(*row) || plat_file_size(path) != row->size)
        return false;
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    Sha256 sha;
    sha256_init(&sha);
    char* buf = (char*)malloc(kPiece);
    size_t got;
    while (buf && (got = fread(buf, 1, kPiece, f)) > 0)
        sha256_update(&sha, buf, got);
    // Without a buffer the loop reads nothing, so that case counts as an error just like a failed
    // read.
    bool err = !buf || ferror(f);
    free(buf);
    fclose(f);
    uint8_t d[32];
    sha256_final(&sha, d);
    char hex[65];
    hex_sha256(d, hex);
    return !err && strcmp(hex, row->sha256) == 0;
}

void libs_fetch_start(const char* features)
{
    // Nothing guards the creation itself, so the first call must not overlap another one.
    if (!g_lock && !(g_lock = SDL_CreateMutex())) {
        rt_log("libs: cannot download %s: %s", features, SDL_GetError());
        return;
    }
    SDL_LockMutex(g_lock);
    if (g_state.running)
        snprintf(g_pending, sizeof g_pending, "%s", features ? features : "");
    else
        start_locked(features ? features : "");
    SDL_UnlockMutex(g_lock);
}

LibsState libs_state(void)
{
    // Before the first start there is no lock and no worker, and the state is still all zero.
    if (!g_lock)
        return g_state;
    SDL_LockMutex(g_lock);
    LibsState s = g_state;
    SDL_UnlockMutex(g_lock);
    return s;
}

// Keeps the caller's pointer rather than a copy, so rows must outlive their use. Null brings back
// the built-in table.
void libs_test_table(const LibSpec* rows, int n)
{
    g_rows = rows ? rows : kLibs;
    g_nrows = rows ? n : 2;
}
