// Save commit and recovery: a complete, synced staging copy (unchanged files
// hard-linked) renamed to a numbered ready folder and swapped in by two renames;
// at start, recovery finishes or rolls back whatever a crash interrupted.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/host.h"
#include "sdk/fs/fs_internal.h"

// Makes the game's working copy the committed save through folder renames, so that an interruption
// leaves a complete save to return to. ov_commit waits in commit_begin and starts commit_run on a
// thread; that stages a copy, renames it to a numbered ready folder and calls swap_in, which moves
// the present save aside and the ready folder into its place. g_sv.ready_root names a finished
// commit not yet swapped in and is empty otherwise. A commit_begin that returned 1 must be
// followed by commit_run, whose end_commit lets waiting commits and changes go on. At start,
// save_recover rebuilds this state from the folder names on disk.
int mount_kind_of(const char* name);

namespace {

int g_nothing_logged;

// True once the simulated crash has struck. Code that tests it then skips its clean-up, so the
// folders stay as a real crash would leave them.
int dead(void) { return g_sv.tx_dead; }

// Renames with the busy retry: tries attempts times, 50 ms apart.
int rename_retry(const char* from, const char* to, int attempts)
{
    int r = PLAT_FS_OTHER;
    // Only a busy result is retried. Forty busy attempts take about 2 seconds, four about 200 ms;
    // attempts of 0 would return PLAT_FS_OTHER.
    for (int i = 0; i < attempts; i++) {
        r = plat_fs_rename(from, to, 1);
        if (r != PLAT_FS_BUSY)
            break;
        plat_sleep_ms(50);
    }
    return r;
}

// Syncs every file and folder of a tree to disk (best effort).
void sync_tree(const char* dir)
{
    std::vector<std::pair<std::string, int>> v;
    plat_fs_list(dir, [](const char* n, int kind, uint64_t, void* p) -> int {
        ((std::vector<std::pair<std::string, int>>*)p)->emplace_back(n, kind);
        return 1;
    }, &v);
    for (const auto& e : v) {
        std::string p = std::string(dir) + "/" + e.first;
        if (e.second == 1) {
            sync_tree(p.c_str());
        } else if (e.second == 0) {
            if (PlatFile f = plat_file_open(p.c_str())) {
                plat_file_fsync(f);
                plat_file_close(f);
            }
        }
    }
    // The folder itself is synced after its contents, so that the names in it reach the disk too.
    plat_fs_sync_dir(dir);
}

// The working copy now holds changes the game committed: it goes to disk
// before the mark that makes the next mount and start keep it.
void mark_failed(void)
{
    g_sv.commit_failed = 1;
    sync_tree(g_sv.work_root);
    // Without the mark (a full disk) only this run keeps the working copy.
    plat_file_write_atomic(g_sv.failed_mark, "1", 1);
}

void clear_failed(void)
{
    // The disk is checked besides the flag, so a mark left by an earlier run goes as well.
    if (g_sv.commit_failed || plat_fs_kind(g_sv.failed_mark) == 0)
        plat_fs_unlink(g_sv.failed_mark);
    g_sv.commit_failed = 0;
}

// The result is dropped here: on this thread a failed commit shows only in the log and through
// mark_failed.
void commit_main(void*) { commit_run(); }

// Undoes commit_begin and releases the tx_lock taken in commit_run. The broadcast wakes the next
// waiting commit and any change that was held off.
void end_commit(void)
{
    __atomic_sub_fetch(&g_sv.save_writers, 1, __ATOMIC_ACQ_REL);
    plat_mutex_unlock(&g_sv.tx_lock);
    plat_mutex_lock(&g_sv.pend_lock);
    g_sv.commit_pending = 0;
    plat_cond_broadcast(&g_sv.pend_cv);
    plat_mutex_unlock(&g_sv.pend_lock);
}

} // namespace

// Returns 1 when the caller now owns the commit and must run it, 0 when need_dirty is set and
// nothing has changed.
int commit_begin(int need_dirty)
{
    // The wait and the start of the commit are one step under pend_lock; while
    // a commit waits, no new change begins, so a stream of writes cannot hold
    // it off for ever.
    plat_mutex_lock(&g_sv.pend_lock);
    g_sv.commit_waiting++;
    while (g_sv.commit_pending || g_sv.changes_active)
        plat_cond_wait(&g_sv.pend_cv, &g_sv.pend_lock);
    g_sv.commit_waiting--;
    // Read after the wait, so it reflects the commit before it. If two Commits arrive together and
    // the first succeeds with no later change, the second finds save_dirty at 0 and returns 0.
    int go = !need_dirty || __atomic_load_n(&g_sv.save_dirty, __ATOMIC_ACQUIRE);
    if (go) {
        // The same counter that save files open for writing raise; end_commit lowers it again.
        __atomic_add_fetch(&g_sv.save_writers, 1, __ATOMIC_ACQ_REL);
        g_sv.commit_pending = 1;
    } else {
        plat_cond_broadcast(&g_sv.pend_cv);   // changes held off by this wait go on
    }
    plat_mutex_unlock(&g_sv.pend_lock);
    return go;
}

// Called at each possible crash point. With tx_crash_at 2, the first call returns 0, the second
// sets tx_dead and returns 1, and later calls return 1 until commit_run clears the flag.
int tx_crash_step(void)
{
    if (g_sv.tx_dead)
        return 1;
    if (!g_sv.tx_crash_at)
        return 0;
    if (++g_sv.tx_step == g_sv.tx_crash_at)
        g_sv.tx_dead = 1;
    return g_sv.tx_dead;
}

uint32_t commit_run(void)
{
    plat_mutex_lock(&g_sv.tx_lock);
    uint64_t t0 = plat_now_ns();
    g_sv.tx_step = 0;
    g_sv.tx_dead = 0;
    // A ready folder still waiting is newer than save_root, so unchanged files are compared with
    // and linked to that one.
    const char* base = g_sv.ready_root[0] ? g_sv.ready_root : g_sv.save_root;
    int has_base = plat_fs_kind(base) == 1;
    uint32_t result = FS_OK;
    int nf = 0, nl = 0;
    uint64_t bytes = 0;
    // A staging folder left by an earlier attempt must not mix with this copy.
    remove_tree(g_sv.new_root);
    if (copy_tree(g_sv.work_root, g_sv.new_root, has_base ? base : nullptr, 1, &nf, &nl, &bytes) != 0) {
        if (!dead()) {
            rt_log("fs: save commit: copying the working copy failed; the newest save is unchanged");
            remove_tree(g_sv.new_root);
            mark_failed();
            rt_log("fs: save commit failed; the working copy is kept and the next Commit retries it");
        }
        result = FS_BAD_ARG;
    } else if (tx_crash_step()) {
        result = FS_BAD_ARG;
    } else if (has_base && nl == nf && same_tree(g_sv.new_root, base)) {
        // Every file was linked, but that alone would miss a deletion: with three files in the
        // base and two in the working copy, both linked, nl equals nf. Hence the comparison of the
        // trees in the condition.
        remove_tree(g_sv.new_root);
        __atomic_store_n(&g_sv.save_dirty, 0, __ATOMIC_RELEASE);
        clear_failed();
        // Still called with nothing new to commit, because an earlier commit may be waiting for
        // its swap.
        int waits = swap_in() != 0;
        if (!dead())
            rt_log("fs commit save: %d files, none changed, in %.0f ms%s", nf, (double)(plat_now_ns() - t0) / 1e6,
                   waits ? "; the newest save waits in save-tx" : "");
    } else {
        char ready[1100];
        int r = PLAT_FS_OTHER;
        // The set-up refuses a staging folder too long for this name.
        if ((size_t)snprintf(ready, sizeof ready, "%s/ready-%010u", g_sv.tx_root, g_sv.ready_seq + 1) >= sizeof ready)
            rt_fatal("fs: %s", "save path");
        for (int i = 0; i < 40; i++) {
            r = plat_fs_rename(g_sv.new_root, ready, 1);
            if (r != PLAT_FS_BUSY)
                break;
            plat_sleep_ms(50);
        }
        if (r != PLAT_FS_OK) {
            rt_log("fs: save commit: cannot finish the staging copy; the newest save is unchanged");
            remove_tree(g_sv.new_root);
            mark_failed();
            rt_log("fs: save commit failed; the working copy is kept and the next Commit retries it");
            result = FS_BAD_ARG;
        } else {
            // The number goes up only after the rename worked, so a failed attempt uses the same
            // one again. With ready_seq 7 the folder is ready-0000000008.
            g_sv.ready_seq++;
            // The older waiting commit is deleted only now, when the newer one is complete under
            // its ready name.
            if (g_sv.ready_root[0])
                remove_tree(g_sv.ready_root);
            snprintf(g_sv.ready_root, sizeof g_sv.ready_root, "%s", ready);
            // Cleared before the swap: the commit is already complete on disk, so a swap that has
            // to wait still counts as success.
            __atomic_store_n(&g_sv.save_dirty, 0, __ATOMIC_RELEASE);
            clear_failed();
            if (!tx_crash_step()) {
                int waits = swap_in() != 0;
                if (!dead())
                    rt_log("fs commit save: %d files, %d changed (%.1f MiB written), %d unchanged linked, in %.0f "
                           "ms%s",
                           nf, nf - nl, (double)bytes / 1048576.0, nl, (double)(plat_now_ns() - t0) / 1e6,
                           waits ? "; waits in save-tx" : "");
            }
        }
    }
    // Reached on every path, failures and simulated crashes included; without it later commits
    // would wait for ever.
    end_commit();
    return result;
}

// Returns 0 when the swap was made or nothing was waiting, -1 when the commit still waits or the
// simulated crash struck. Both commit_run and save_recover use it, so it works from the folders
// alone.
int swap_in(void)
{
    if (!g_sv.ready_root[0] || dead())
        return dead() ? -1 : 0;
    // Clears the old_root name for the rename that follows.
    if (plat_fs_kind(g_sv.old_root) >= 0)
        rotate_backup();
    if (plat_fs_kind(g_sv.save_root) >= 0) {
        // A failure here has changed nothing, so a short retry is enough. Once it succeeds there
        // is no save_root until the second rename, which gets 40 attempts.
        int r = rename_retry(g_sv.save_root, g_sv.old_root, 4);
        if (r != PLAT_FS_OK) {
            char why[256];
            plat_fs_busy_reason(g_sv.save_root, why, sizeof why);
            rt_log("fs: save commit: the committed save cannot be replaced (%s); the commit waits in %s and the next "
                   "Commit or start retries",
                   why[0] ? why : "a file in it is in use", g_sv.ready_root);
            return -1;
        }
    }
    if (tx_crash_step())
        return -1;
    if (rename_retry(g_sv.ready_root, g_sv.save_root, 40) != PLAT_FS_OK) {
        rt_log("fs: save commit: cannot move the finished commit to the committed save; it waits in %s",
               g_sv.ready_root);
        // Puts the previous save back in place. ready_root stays set, so the next commit or start
        // tries the swap again.
        rename_retry(g_sv.old_root, g_sv.save_root, 40);
        return -1;
    }
    // Forgotten only after the rename, since a set ready_root means the folder still exists under
    // that name.
    g_sv.ready_root[0] = 0;
    if (tx_crash_step())
        return -1;
    rotate_backup();
    return 0;
}

int backup_names(char (*names)[48])
{
    std::vector<std::string> v;
    plat_fs_list(g_sv.backup_root, [](const char* n, int kind, uint64_t, void* p) -> int {
        if (kind == 1 && n[0] >= '0' && n[0] <= '9' && strlen(n) < 48)
            ((std::vector<std::string>*)p)->push_back(n);
        return 1;
    }, &v);
    // The names are fixed-width UTC times, so text order is also age order, oldest first.
    std::sort(v.begin(), v.end());
    int n = (int)std::min<size_t>(v.size(), 64);
    for (int i = 0; i < n; i++)
        snprintf(names[i], 48, "%s", v[i].c_str());
    return n;
}

// Moves the replaced save into the backup folder under the current UTC time and keeps the three
// newest backups. Does nothing when old_root is absent.
void rotate_backup(void)
{
    if (plat_fs_kind(g_sv.old_root) < 0 || dead())
        return;
    static char names[64][48];
    int n = backup_names(names);
    uint64_t ns = plat_unix_time_ns();
    struct tm t{};
    plat_gmtime((int64_t)(ns / 1000000000ull), &t);
    char name[64];
    snprintf(name, sizeof name, "%04d%02d%02d-%02d%02d%02d-%03u", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, (unsigned)(ns / 1000000ull % 1000));
    // A clock set back, or two backups in one millisecond, would break the order by name. The new
    // name then extends the newest one: after T comes T-001, after T-001 comes T-002.
    if (n && strcmp(name, names[n - 1]) <= 0 && strlen(names[n - 1]) >= strlen(name)) {
        size_t l = strlen(name);
        char stem[48];
        memcpy(stem, names[n - 1], l);
        stem[l] = 0;
        unsigned k = names[n - 1][l] == '-' ? (unsigned)strtoul(names[n - 1] + l + 1, nullptr, 10) : 0;
        for (k++; k <= 100000; k++) {
            snprintf(name, sizeof name, "%s-%03u", stem, k);
            if (strcmp(name, names[n - 1]) > 0)
                break;
        }
    }
    char* dst = join(g_sv.backup_root, name);
    if (rename_retry(g_sv.old_root, dst, 40) != PLAT_FS_OK) {
        int nf = 0, nl = 0;
        uint64_t b = 0;
        // When the folder cannot be moved it is copied instead. old_root is removed whether or not
        // the copy worked, so that it does not block the next swap.
        if (copy_tree(g_sv.old_root, dst, nullptr, 1, &nf, &nl, &b) != 0) {
            rt_log("fs: cannot move the replaced save to save-backup; deleted");
            remove_tree(dst);
        }
        remove_tree(g_sv.old_root);
    }
    free(dst);
    n = backup_names(names);
    // With five backups, i takes 0 and 1, and the two oldest go.
    for (int i = 0; i + 3 < n; i++) {
        char* p = join(g_sv.backup_root, names[i]);
        remove_tree(p);
        free(p);
    }
}

// Brings the save folders to a settled state before any mount. The order matters: the newest ready
// folder is chosen first, because whether old_root is rolled back or sent to the backups depends
// on it. Later steps overwrite outcome, so the log shows the last one that reported.
void save_recover(void)
{
    std::string outcome;
    auto said = [&](const char* s) { outcome = s; };
    struct Scan { uint32_t best; std::vector<std::string> all; };
    Scan sc{0, {}};
    plat_fs_list(g_sv.tx_root, [](const char* n, int kind, uint64_t, void* p) -> int {
        Scan* sc = (Scan*)p;
        // The digit test keeps out the signs and spaces strtoull would accept; the test after the
        // parse refuses trailing text and numbers of 32 bits or more.
        if (kind != 1 || strncmp(n, "ready-", 6) != 0 || n[6] < '0' || n[6] > '9')
            return 1;
        char* end;
        unsigned long long v = strtoull(n + 6, &end, 10);
        if (*end || v >= (1ull << 32))
            return 1;
        sc->all.push_back(n);
        sc->best = std::max(sc->best, (uint32_t)v);
        return 1;
    }, &sc);
    // New commits count on from the highest number found, so their folders sort as newest.
    g_sv.ready_seq = sc.best;
    g_sv.ready_root[0] = 0;
    for (const std::string& n : sc.all) {
        uint32_t v = (uint32_t)strtoull(n.c_str() + 6, nullptr, 10);
        char* p = join(g_sv.tx_root, n.c_str());
        // The highest number wins and lower ones are deleted as superseded. Number 0 is neither
        // chosen nor removed.
        if (v == sc.best && v != 0)
            snprintf(g_sv.ready_root, sizeof g_sv.ready_root, "%s", p);
        else if (v != 0)
            remove_tree(p);
        free(p);
    }
    int save_missing = plat_fs_kind(g_sv.save_root) < 0;
    // Only a ready folder is ever complete; a leftover "new" may be cut anywhere.
    if (plat_fs_kind(g_sv.new_root) >= 0) {
        if (remove_tree(g_sv.new_root) != 0)
            rt_fatal("fs: cannot delete an unfinished save commit");
        said("rolled back an unfinished commit");
    }
    // The crash fell between the two renames and no ready folder is there to finish with, so the
    // moved-aside save goes back.
    if (save_missing && !g_sv.ready_root[0] && plat_fs_kind(g_sv.old_root) >= 0) {
        if (rename_retry(g_sv.old_root, g_sv.save_root, 40) != PLAT_FS_OK)
            rt_fatal("fs: cannot roll back an interrupted save commit");
        said("rolled back an interrupted commit");
    }
    // Either save_root exists or a ready folder is about to take its place, so old_root is no
    // longer needed as the save.
    if (plat_fs_kind(g_sv.old_root) >= 0) {
        said("moved the save an interrupted commit replaced to save-backup");
        rotate_backup();
    }
    if (g_sv.ready_root[0])
        said(swap_in() == 0 ? "completed a finished commit"
                            : "a finished commit still waits in save-tx; the game loads it from there");
    if (save_work_trusted()) {
        said("kept the working copy of a Commit that failed; the next mount shows it and the next Commit retries it");
    } else {
        // A mark without a complete working copy means nothing: the copy was
        // cut short (the run ended while a mount made it) or is gone.
        int marked = plat_fs_kind(g_sv.failed_mark) >= 0;
        save_work_forget();
        if (plat_fs_kind(g_sv.work_root) >= 0) {
            int ok = 0;
            // Up to 41 attempts, about 2 seconds, for files another program holds open for a
            // moment.
            for (int i = 0; i < 41 && !ok; i++) {
                g_sv.remove_failed[0] = 0;
                ok = remove_tree(g_sv.work_root) == 0;
                if (!ok)
                    plat_sleep_ms(50);
            }
            if (!ok)
                rt_fatal("fs: cannot delete the old save working copy: %s (OS error %d)", g_sv.remove_failed,
                         g_sv.remove_error);
            // A message from an earlier step is kept in preference to this one.
            if (outcome.empty())
                said(marked ? "deleted an incomplete working copy and the mark of a failed Commit (the copy was cut "
                              "short)"
                            : "deleted the last run's working copy (changes after its last Commit)");
        } else if (marked && outcome.empty()) {
            said("removed the mark of a failed Commit whose working copy is gone");
        }
    }
    rt_log("host save recovery: %s", outcome.empty() ? "nothing to recover" : outcome.c_str());
}

// The mount name arrives in x[0], and the result goes back in the same register.
void ov_commit(Cpu* c)
{
    const char* name = (const char*)(uintptr_t)c->x[0];
    int kind = mount_kind_of(name);
    if (kind < 0) {
        c->x[0] = FS_NOT_FOUND;
        return;
    }
    if (kind != MOUNT_SAVE) {
        // Other mounts have no staging: a commit there only syncs files open for writing.
        fs_sync_written();
        c->x[0] = FS_OK;
        return;
    }
    if (!commit_begin(1)) {
        if (!__atomic_exchange_n(&g_nothing_logged, 1, __ATOMIC_RELAXED))
            rt_log("fs commit save: nothing changed (logged once)");
        c->x[0] = FS_OK;
        return;
    }
    // FS_OK is returned while the copy is still running, so the game does not learn of a later
    // failure from this call.
    if (plat_thread_spawn(commit_main, nullptr, "save commit", 0)) {
        c->x[0] = FS_OK;
        return;
    }
    rt_log("fs: cannot start the save commit thread; committing on the game thread");
    // commit_begin has already marked a commit as pending, so it has to be run here to release
    // those waiting on it.
    c->x[0] = commit_run();
}
