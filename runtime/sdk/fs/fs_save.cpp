// Save storage: the profile folder's layout, the one-time set-up, the save
// mounts over a private working copy, change marking, the folder-tree helpers
// the commit uses, and the one-time move of an older profile.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/host.h"
#include "sdk/fs/fs_internal.h"

// Mounting a save for writing gives the game work_root, a private copy of the newest committed
// save, so game writes do not land in the committed folder. Unmounting the last one discards that
// copy, unless a failed commit left changes in it; then the commit is tried once more and the copy
// kept if that fails too. tx_lock covers the mounts and the folders, pend_lock the commit flags
// and the count of changes in progress; where both are held, tx_lock is taken first. The paths in
// g_sv are filled by storage_init, which the mount calls run before using them.
SaveState g_sv;

namespace {

PlatOnce g_storage_once;

struct Node {
    std::string name;
    // 0 is a regular file, 1 a folder and 2 a link, the same values plat_fs_kind gives; a negative
    // kind there means nothing exists at the path.
    int kind;
    uint64_t size;
};

// Sorting by name lets same_tree compare two listings index by index. With a null err, a folder
// that cannot be listed looks like an empty or shorter one, so callers that must not miss entries
// pass err.
std::vector<Node> list_sorted(const char* dir, int* err)
{
    std::vector<Node> v;
    int e = plat_fs_list(dir, [](const char* n, int kind, uint64_t size, void* p) -> int {
        ((std::vector<Node>*)p)->push_back(Node{n, kind, size});
        return 1;
    }, &v);
    if (err)
        *err = e;
    std::sort(v.begin(), v.end(), [](const Node& a, const Node& b) { return a.name < b.name; });
    return v;
}

// Looks only at the first size bytes, so the caller checks beforehand that both files have that
// size. A file that cannot be opened or gives a short read counts as different, which makes
// copy_tree fall back to a real copy.
int same_bytes(const char* a, const char* b, uint64_t size)
{
    PlatFile fa = plat_file_open(a), fb = plat_file_open(b);
    int same = fa && fb;
    std::vector<uint8_t> x(same ? 1 << 20 : 0), y(x.size());
    for (uint64_t off = 0; same && off < size;) {
        // Compares at most 1 MiB at a time: a file of 2.5 MiB takes rounds of 1, 1 and 0.5 MiB.
        uint32_t k = (uint32_t)std::min<uint64_t>(size - off, 1 << 20);
        same = plat_file_pread(fa, x.data(), k, off) == k && plat_file_pread(fb, y.data(), k, off) == k &&
               memcmp(x.data(), y.data(), k) == 0;
        off += k;
    }
    if (fa)
        plat_file_close(fa);
    if (fb)
        plat_file_close(fb);
    return same;
}

// Adds to *bytes rather than setting it, so one counter can run over a whole tree. On failure a
// partly written dst stays where it is, and the caller has to deal with the tree it belongs to.
int copy_file(const char* src, const char* dst, int durable, uint64_t* bytes)
{
    PlatFile in = plat_file_open(src);
    int err = 0;
    PlatFile out = in ? plat_fs_create(dst, &err) : nullptr;
    int ok = in && out;
    std::vector<uint8_t> buf(ok ? 1 << 20 : 0);
    for (uint64_t off = 0; ok;) {
        int64_t n = plat_file_pread(in, buf.data(), 1 << 20, off);
        if (n == 0)
            break;
        ok = n > 0 && plat_file_pwrite(out, buf.data(), (uint32_t)n, off) == n;
        // A failed read gives a negative n; clamping it to 0 keeps the unsigned offset from
        // wrapping before the loop ends on ok.
        off += (uint64_t)std::max<int64_t>(n, 0);
        if (ok)
            *bytes += (uint64_t)n;
    }
    if (ok && durable)
        ok = plat_file_fsync(out);
    if (in)
        plat_file_close(in);
    if (out)
        plat_file_close(out);
    return ok;
}

// The order matters: the profile and account id come first because the paths are built from them,
// then links are resolved, then recovery runs on the final paths, and only then is storage
// declared ready.
void init_storage(void*)
{
    // A folder given earlier through fs_host_set_profile wins over the one in the configuration.
    if (!g_sv.profile[0]) {
        const char* p = rt_config() ? rt_config()->profile : nullptr;
        if (!p || strlen(p) >= sizeof g_sv.profile)
            rt_fatal("fs: %s", "profile path");
        snprintf(g_sv.profile, sizeof g_sv.profile, "%s", p);
    }
    make_dirs(g_sv.profile);
    uint64_t uid[2];
    account_uid(uid);
    // The second word goes first, so the 32 digits read as one number with its high half in front:
    // uid {2, 1} gives 0000000000000001 followed by 0000000000000002.
    snprintf(g_sv.uid_hex, sizeof g_sv.uid_hex, "%016llx%016llx", (unsigned long long)uid[1],
             (unsigned long long)uid[0]);
    char save[1100];
    if ((size_t)snprintf(save, sizeof save, "%s/save", g_sv.profile) >= sizeof save)
        rt_fatal("fs: %s", "save path");
    make_dirs(save);
    // snprintf returns the length the full text would have, so a result of 1100 or more means the
    // path was cut; the longest that fits is 1099 characters and the terminator.
    int n1 = snprintf(g_sv.save_root, 1100, "%s/%s", save, g_sv.uid_hex);
    int n2 = snprintf(g_sv.tx_root, 1100, "%s/save-tx", g_sv.profile);
    int n3 = snprintf(g_sv.work_root, 1100, "%s/save-tx/work", g_sv.profile);
    int n4 = snprintf(g_sv.backup_root, 1100, "%s/save-backup", g_sv.profile);
    if (n1 >= 1100 || n2 >= 1100 || n3 >= 1100 || n4 >= 1100)
        rt_fatal("fs: %s", "save path");
    make_dirs(g_sv.tx_root);
    // Built before tx_root can move below, so both marks stay in the profile beside work_root even
    // when commits are staged elsewhere.
    if ((size_t)snprintf(g_sv.failed_mark, 1100, "%s/commit-failed", g_sv.tx_root) >= 1100 ||
        (size_t)snprintf(g_sv.work_stamp, 1100, "%s/work-complete", g_sv.tx_root) >= 1100)
        rt_fatal("fs: %s", "save path");
    int user_link = plat_fs_kind(g_sv.save_root) == 2, save_link = plat_fs_kind(save) == 2;
    if (user_link || save_link) {
        char real[1100], given[1100];
        snprintf(given, sizeof given, "%s", g_sv.save_root);
        int ok;
        // A link at the account's own folder must lead to an existing folder. When only the parent
        // is a link, the account's folder may not exist yet, so the parent is resolved and the id
        // appended.
        if (user_link) {
            ok = plat_fs_real_path(g_sv.save_root, real, sizeof real) && plat_dir_exists(real);
        } else {
            char rs[1100];
            ok = plat_fs_real_path(save, rs, sizeof rs) && plat_dir_exists(rs);
            if (ok && (size_t)snprintf(real, sizeof real, "%s/%s", rs, g_sv.uid_hex) >= sizeof real)
                ok = 0;
        }
        if (!ok)
            rt_fatal("fs: the save folder %s is a link to a folder that cannot be reached", given);
        snprintf(g_sv.save_root, 1100, "%s", real);
        // save_root already has its copy of real, so real can be cut to its parent. The staging
        // folder then becomes a neighbour of the real save folder, where a rename normally stays
        // within one file system. A save folder directly under the root leaves an empty parent,
        // hence the "/" fallback.
        char* cut = strrchr(real, '/');
        *cut = 0;
        if ((size_t)snprintf(g_sv.tx_root, 1100, "%s/.qelt-save-tx-%s", real[0] ? real : "/", g_sv.uid_hex) >= 1100)
            rt_fatal("fs: %s", "save path");
        make_dirs(g_sv.tx_root);
        rt_log("fs: the save folder %s is a link to %s; commits are staged in %s", given, g_sv.save_root,
               g_sv.tx_root);
    }
    make_dirs(g_sv.backup_root);
    // Every staging name must fit, the longest being "ready-" and 10 digits.
    char longest[1100];
    if ((size_t)snprintf(g_sv.new_root, 1100, "%s/new", g_sv.tx_root) >= 1100 ||
        (size_t)snprintf(g_sv.old_root, 1100, "%s/old", g_sv.tx_root) >= 1100 ||
        (size_t)snprintf(longest, sizeof longest, "%s/ready-%010u", g_sv.tx_root, 0u) >= sizeof longest)
        rt_fatal("fs: %s", "save path");
    // Recovery needs the final roots and must see the save folder as the last run left it, even
    // missing, so it comes before the folder is created.
    save_recover();
    make_dirs(g_sv.save_root);
    char p[1100];
    snprintf(p, sizeof p, "%s/temp", g_sv.profile);
    // temp starts each run empty, while cache below keeps its contents.
    remove_tree(p);
    make_dirs(p);
    snprintf(p, sizeof p, "%s/cache", g_sv.profile);
    make_dirs(p);
    // Pairs with the acquire load in fs_host_set_profile: from here on the profile can no longer
    // be changed.
    __atomic_store_n(&g_sv.storage_ready, 1, __ATOMIC_RELEASE);
    // Every orderly end (a capture's, the control FIFO's "exit", a tool mode's)
    // waits for a commit under way, not only the ends that flush themselves.
    plat_exit_add(PLAT_EXIT_SAVES, fs_save_flush);
    rt_log("host save storage: %s", g_sv.save_root);
}

// A null pointer from the guest is answered with 0 rather than read.
int uid_is_local(const uint64_t* uid)
{
    uint64_t me[2];
    account_uid(me);
    return uid && uid[0] == me[0] && uid[1] == me[1];
}

} // namespace

void storage_init(void) { plat_once(&g_storage_once, init_storage, nullptr); }

// The caller releases the result with free. The two extra bytes are the slash and the terminator:
// "a" and "b" need 1 + 1 + 2 = 4.
char* join(const char* dir, const char* name)
{
    size_t a = strlen(dir), b = strlen(name);
    char* s = (char*)malloc(a + b + 2);
    if (!s)
        rt_fatal("fs: %s", "path allocation");
    memcpy(s, dir, a);
    s[a] = '/';
    memcpy(s + a + 1, name, b + 1);
    return s;
}

// Success is judged by the folder being there afterwards, so one that already exists is fine.
// Failure goes to rt_fatal and not to the result, which is 0.
int make_dirs(const char* path)
{
    if (strlen(path) >= 1100)
        rt_fatal("fs: %s", "profile path");
    plat_file_mkdir_p(path);
    if (!plat_dir_exists(path))
        rt_fatal("fs: cannot create directory %s", path);
    return 0;
}

// Removes what is inside but keeps the folder itself. Results are gathered with |=, so one entry
// that will not go does not stop the others from being removed.
int empty_tree(const char* path)
{
    chmod(path, 0755);
    int rc = 0;
    for (const Node& n : list_sorted(path, nullptr)) {
        char* p = join(path, n.name.c_str());
        rc |= remove_tree(p);
        free(p);
    }
    return rc;
}

// A path that does not exist counts as removed. A link is unlinked itself and not followed, so the
// folder it points to keeps its contents.
int remove_tree(const char* path)
{
    int k = plat_fs_kind(path);
    if (k < 0)
        return 0;
    int rc = 0;
    if (k == 1) {
        // A read-only folder must not keep its contents from going.
        rc = empty_tree(path);
        int r = plat_fs_rmdir(path);
        if (r != PLAT_FS_OK && r != PLAT_FS_NOT_FOUND)
            rc = -1;
    } else {
        int r = plat_fs_unlink(path);
        if (r != PLAT_FS_OK && r != PLAT_FS_NOT_FOUND)
            rc = -1;
    }
    // Only the first failure is recorded, and children are handled before their folder: if a/b/c
    // cannot go, that path stays recorded although removing a/b then fails as well. Callers that
    // report it clear remove_failed first.
    if (rc && !g_sv.remove_failed[0]) {
        snprintf(g_sv.remove_failed, sizeof g_sv.remove_failed, "%s", path);
        g_sv.remove_error = plat_fs_os_error();
    }
    // The answer depends on whether the path is gone now, not on the errors met on the way.
    return plat_fs_kind(path) < 0 ? 0 : -1;
}

// Copies src into a new folder dst, leaving links out. With base, a file unchanged from base
// becomes a hard link to it instead of a copy; the two names then share their data, so neither
// tree may be edited in place. The counters are added to: 10 files of which 9 are linked add 10 to
// nfiles and 9 to nlinked, while bytes grows only by the copied one.
int copy_tree(const char* src, const char* dst, const char* base, int durable, int* nfiles, int* nlinked,
              uint64_t* bytes)
{
    if (plat_fs_mkdir(dst) != PLAT_FS_OK)
        return -1;
    int err = 0;
    std::vector<Node> v = list_sorted(src, &err);
    if (err)
        return -1;
    for (const Node& n : v) {
        if (n.kind == 2)
            continue;
        std::string s = std::string(src) + "/" + n.name, d = std::string(dst) + "/" + n.name;
        std::string b = base ? std::string(base) + "/" + n.name : std::string();
        if (n.kind == 1) {
            // A folder with no counterpart in base passes null down, so everything below it is
            // copied.
            int bk = base ? plat_fs_kind(b.c_str()) : -1;
            if (copy_tree(s.c_str(), d.c_str(), bk == 1 ? b.c_str() : nullptr, durable, nfiles, nlinked, bytes))
                return -1;
            continue;
        }
        // Once the simulated crash has happened, no further file may be written, just as after a
        // real one.
        if (g_sv.tx_dead)
            return -1;
        // The cheap tests of kind and size come before reading both files. If the link cannot be
        // made, for example on a file system without hard links, the file is copied instead.
        if (base && plat_fs_kind(b.c_str()) == 0 && plat_file_size(b.c_str()) == (int64_t)n.size &&
            same_bytes(s.c_str(), b.c_str(), n.size) && plat_fs_link(b.c_str(), d.c_str()) == PLAT_FS_OK) {
            (*nlinked)++;
        } else if (!copy_file(s.c_str(), d.c_str(), durable, bytes)) {
            return -1;
        }
        (*nfiles)++;
        // Each file of a durable copy is one step at which the simulated crash can strike; the
        // plain working copy has no such steps.
        if (durable && tx_crash_step())
            return -1;
    }
    // Syncing a file does not make its name in the folder durable, so the folder is synced after
    // its entries are in place.
    if (durable)
        plat_fs_sync_dir(dst);
    return 0;
}

// Tests identity, not content: files match only when they are the same inode, so two separate
// files with equal bytes give 0. Links and folders that cannot be listed also give 0.
int same_tree(const char* a, const char* b)
{
    int ea = 0, eb = 0;
    std::vector<Node> x = list_sorted(a, &ea), y = list_sorted(b, &eb);
    if (ea || eb || x.size() != y.size())
        return 0;
    for (size_t i = 0; i < x.size(); i++) {
        if (x[i].name != y[i].name || x[i].kind != y[i].kind || x[i].kind == 2)
            return 0;
        std::string pa = std::string(a) + "/" + x[i].name, pb = std::string(b) + "/" + y[i].name;
        if (x[i].kind == 1) {
            if (!same_tree(pa.c_str(), pb.c_str()))
                return 0;
            continue;
        }
        struct stat sa, sb;
        if (lstat(pa.c_str(), &sa) || lstat(pb.c_str(), &sb) || sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino)
            return 0;
    }
    return 1;
}

// Must not be called with tx_lock held, since the pending commit needs that lock to finish.
// Another commit may start right after the return, so a caller that depends on there being none
// checks again under tx_lock, as ov_unmount does.
void save_wait_idle(void)
{
    plat_mutex_lock(&g_sv.pend_lock);
    while (g_sv.commit_pending)
        plat_cond_wait(&g_sv.pend_cv, &g_sv.pend_lock);
    plat_mutex_unlock(&g_sv.pend_lock);
}

// Needs one save_change_end for each call. A waiting commit holds back new changes too, so a
// stream of them cannot delay it forever; for the same reason a thread must not begin a second
// change inside its first, as each side could then wait for the other.
void save_change_begin(void)
{
    // The wait, the mark and the count of changes in progress are one step: no
    // commit can start between them, and none starts until the change ends.
    plat_mutex_lock(&g_sv.pend_lock);
    while (g_sv.commit_pending || g_sv.commit_waiting)
        plat_cond_wait(&g_sv.pend_cv, &g_sv.pend_lock);
    // The time is stored before the flag, so a reader that sees the flag set also sees a time at
    // least this recent.
    __atomic_store_n(&g_sv.save_changed_ns, (int64_t)plat_now_ns(), __ATOMIC_RELEASE);
    __atomic_store_n(&g_sv.save_dirty, 1, __ATOMIC_RELEASE);
    g_sv.changes_active++;
    plat_mutex_unlock(&g_sv.pend_lock);
}

void save_change_end(void)
{
    plat_mutex_lock(&g_sv.pend_lock);
    // Only the end of the last change can let a commit go. The condition variable is shared with
    // threads waiting for other things, so all are woken and each tests its own condition.
    if (--g_sv.changes_active == 0 && g_sv.commit_waiting)
        plat_cond_broadcast(&g_sv.pend_cv);
    plat_mutex_unlock(&g_sv.pend_lock);
}

// Records a change that has no duration of its own; it can still block until a commit under way is
// over.
void save_mark_changed(void)
{
    save_change_begin();
    save_change_end();
}

void fs_save_flush(void) { save_wait_idle(); }

// Busy while a writer is counted or while the latest uncommitted change is under 3 seconds old:
// after a change at 10.0 s it gives 1 at 12.9 s and 0 at 13.0 s, even if nothing was committed.
int fs_save_busy(void)
{
    if (__atomic_load_n(&g_sv.save_writers, __ATOMIC_ACQUIRE) > 0)
        return 1;
    return __atomic_load_n(&g_sv.save_dirty, __ATOMIC_ACQUIRE) &&
           (int64_t)plat_now_ns() - __atomic_load_n(&g_sv.save_changed_ns, __ATOMIC_ACQUIRE) < 3000000000ll;
}

void fs_host_set_profile(const char* dir)
{
    if (__atomic_load_n(&g_sv.storage_ready, __ATOMIC_ACQUIRE))
        rt_fatal("fs_host_set_profile after the first storage use");
    if (!dir || strlen(dir) >= sizeof g_sv.profile)
        rt_fatal("fs: %s", "profile path");
    snprintf(g_sv.profile, sizeof g_sv.profile, "%s", dir);
}

int save_work_trusted(void)
{
    // The mark on disk, or this run's own failed commit whose mark could not
    // be written.
    return (plat_fs_kind(g_sv.failed_mark) == 0 || g_sv.commit_failed) && plat_fs_kind(g_sv.work_root) == 1 &&
           plat_fs_kind(g_sv.work_stamp) == 0;
}

// Both marks lie in the same folder, so one sync makes their removal durable. That has to happen
// before the working copy is touched, or a run cut short could leave half a copy that still looks
// whole.
void save_work_forget(void)
{
    int any = 0;
    for (const char* p : {g_sv.failed_mark, g_sv.work_stamp})
        if (plat_fs_kind(p) >= 0) {
            plat_fs_unlink(p);
            any = 1;
        }
    if (any) {
        std::string dir(g_sv.work_stamp, strrchr(g_sv.work_stamp, '/'));
        plat_fs_sync_dir(dir.c_str());
    }
    g_sv.commit_failed = 0;
}

void save_work_make(void)
{
    // A working copy whose last commit failed holds the game's committed-to-be
    // changes: it is the save the game must see, never rebuilt over. Only a
    // copy that was made whole counts: one cut short by the end of a run is
    // rebuilt, and the mark goes with it.
    if (save_work_trusted()) {
        // The mark may come from an earlier run, so both flags are set again here; ov_unmount
        // retries the commit only when it finds the two together.
        g_sv.commit_failed = 1;
        __atomic_store_n(&g_sv.save_dirty, 1, __ATOMIC_RELEASE);
        rt_log("host save working copy: kept from a failed commit; the next Commit retries it");
        return;
    }
    save_work_forget();
    swap_in();
    // A ready_root still set after swap_in names a finished commit that has not reached save_root,
    // so it is the newer source.
    const char* src = g_sv.ready_root[0] ? g_sv.ready_root : g_sv.save_root;
    g_sv.remove_failed[0] = 0;
    if (remove_tree(g_sv.work_root) != 0)
        rt_fatal("fs: cannot make the save working copy");
    int nf = 0, nl = 0;
    uint64_t bytes = 0;
    // With no saved folder yet, the game gets an empty one. The copy is not synced, because it can
    // be rebuilt from its source.
    if (plat_fs_kind(src) == 1) {
        if (copy_tree(src, g_sv.work_root, nullptr, 0, &nf, &nl, &bytes) != 0)
            rt_fatal("fs: cannot make the save working copy");
    } else if (plat_fs_mkdir(g_sv.work_root) != PLAT_FS_OK) {
        rt_fatal("fs: cannot make the save working copy");
    }
    // The stamp is written last: a run that ends during the copy leaves none, and
    // save_work_trusted then refuses the folder.
    if (!plat_file_write_atomic(g_sv.work_stamp, "1", 1))
        rt_fatal("fs: cannot make the save working copy");
    rt_log("host save working copy: %d files, %.1f MiB", nf, (double)bytes / 1048576.0);
}

// A leftover is only logged, because without its stamp it is not reused and the next
// save_work_make removes it first.
void save_work_drop(void)
{
    save_work_forget();
    if (remove_tree(g_sv.work_root) != 0)
        rt_log("fs: save working copy not fully deleted (a file still open?)");
}

// Takes the mount name in x0 and the account id pointer in x1, and returns the result in x0. Later
// mounts share the working copy the first one made.
void ov_mount_save(Cpu* c)
{
    storage_init();
    const char* name = (const char*)(uintptr_t)c->x[0];
    if (!uid_is_local((const uint64_t*)(uintptr_t)c->x[1])) {
        c->x[0] = FS_NO_STORAGE;
        return;
    }
    plat_mutex_lock(&g_sv.tx_lock);
    int first = g_sv.save_mounts == 0;
    if (first)
        save_work_make();
    // If the first mount is refused, the copy made for it is dropped again, unless it holds the
    // changes of a failed commit.
    uint32_t r = mount_add(name, MOUNT_SAVE, g_sv.work_root);
    if (r == FS_OK)
        g_sv.save_mounts++;
    else if (first && !g_sv.commit_failed)
        save_work_drop();
    plat_mutex_unlock(&g_sv.tx_lock);
    c->x[0] = r;
}

// Shows the committed save, not the working copy, and does not count in save_mounts. The path is
// copied under tx_lock because a later commit may change ready_root.
void ov_mount_save_ro(Cpu* c)
{
    storage_init();
    if (c->x[1] != QELT_GAME_APPLICATION_ID || !uid_is_local((const uint64_t*)(uintptr_t)c->x[2])) {
        c->x[0] = FS_NO_STORAGE;
        return;
    }
    // A finished commit still waiting is the newest save: finish it first, or
    // show it from where it waits.
    save_wait_idle();
    plat_mutex_lock(&g_sv.tx_lock);
    swap_in();
    char root[1100];
    snprintf(root, sizeof root, "%s", g_sv.ready_root[0] ? g_sv.ready_root : g_sv.save_root);
    plat_mutex_unlock(&g_sv.tx_lock);
    c->x[0] = mount_add((const char*)(uintptr_t)c->x[0], MOUNT_SAVE_RO, root);
}

// Answers from the application id and the account alone, so it gives 1 for the local account even
// when nothing has been saved yet.
void ov_save_exists(Cpu* c)
{
    storage_init();
    c->x[0] = c->x[0] == QELT_GAME_APPLICATION_ID && uid_is_local((const uint64_t*)(uintptr_t)c->x[1]);
}

void ov_unmount(Cpu* c)
{
    const char* name = (const char*)(uintptr_t)c->x[0];
    // A Commit that another thread started before this took tx_lock goes
    // first: its commit is waiting for the lock, and the working copy it
    // commits must still be there.
    for (;;) {
        save_wait_idle();
        plat_mutex_lock(&g_sv.tx_lock);
        plat_mutex_lock(&g_sv.pend_lock);
        // A commit can be claimed between the wait and taking tx_lock, so the flag is read again
        // with the lock held; if it is set, tx_lock is given back to let that commit through.
        int busy = g_sv.commit_pending;
        plat_mutex_unlock(&g_sv.pend_lock);
        if (!busy)
            break;
        plat_mutex_unlock(&g_sv.tx_lock);
    }
    int kind = 0;
    uint32_t r = mount_remove(name, &kind);
    if (r != FS_OK) {
        plat_mutex_unlock(&g_sv.tx_lock);
        // A name missing from the mount table is accepted quietly if romfs owns it: "data" is
        // looked up as "data:". Names are limited to 31 characters, which with the colon and
        // terminator fit the 40 bytes.
        char probe[40];
        size_t n = name ? strlen(name) : 0;
        snprintf(probe, sizeof probe, "%s:", name ? name : "");
        if (n >= 1 && n <= 31 && romfs_owns(probe))
            return;
        rt_fatal("fs: unmount of unknown mount %s", name ? name : "(null)");
    }
    rt_log("fs unmount %s", name);
    if (kind == MOUNT_SAVE && --g_sv.save_mounts == 0) {
        if (g_sv.commit_failed && __atomic_load_n(&g_sv.save_dirty, __ATOMIC_ACQUIRE)) {
            // The game committed these changes: one more try, and never a discard.
            // The commit runs under tx_lock, so this lets it go and claims the
            // commit as Commit does (a commit another thread started finishes
            // first, and one that saved the changes leaves nothing to retry).
            plat_mutex_unlock(&g_sv.tx_lock);
            if (commit_begin(1))
                commit_run();
            plat_mutex_lock(&g_sv.tx_lock);
            if (g_sv.save_mounts) {
                // Mounted again meanwhile: the working copy is in use.
                plat_mutex_unlock(&g_sv.tx_lock);
                return;
            }
            // Returning here keeps the working copy and skips the discard below; save_work_trusted
            // picks it up at the next mount.
            if (g_sv.commit_failed) {
                if (plat_fs_kind(g_sv.failed_mark) == 0)
                    rt_log("fs: the save's last Commit failed again; its working copy stays in %s for the next "
                           "mount and start",
                           g_sv.work_root);
                else
                    rt_log("fs: the save's last Commit failed again; its working copy stays in %s for the next "
                           "mount of this run, not the next start (its mark could not be written)",
                           g_sv.work_root);
                plat_mutex_unlock(&g_sv.tx_lock);
                return;
            }
        }
        if (__atomic_exchange_n(&g_sv.save_dirty, 0, __ATOMIC_ACQ_REL))
            rt_log("fs: save unmounted without Commit; changes discarded");
        save_work_drop();
    }
    plat_mutex_unlock(&g_sv.tx_lock);
}

// An account.uid in the new folder is the sign that the move is done, so it is moved last.
// Everything is first copied into "migrating", and a run that stops before the end tries again at
// the next start.
void fs_host_migrate_profile(const char* from, const char* to)
{
    char a[1100], b[1100], mig[1100];
    if (!from || !to || (size_t)snprintf(a, sizeof a, "%s/account.uid", from) >= sizeof a ||
        (size_t)snprintf(b, sizeof b, "%s/account.uid", to) >= sizeof b ||
        (size_t)snprintf(mig, sizeof mig, "%s/migrating", to) >= sizeof mig)
        return;
    if (plat_fs_kind(a) != 0 || plat_fs_kind(b) >= 0)
        return;
    make_dirs(to);
    g_sv.remove_failed[0] = 0;
    int nf = 0, nl = 0;
    uint64_t bytes = 0;
    // Leftovers of an earlier try must go first, since copy_tree creates its target folder itself.
    if (remove_tree(mig) != 0 || copy_tree(from, mig, nullptr, 1, &nf, &nl, &bytes) != 0) {
        rt_log("fs: cannot copy the profile %s to %s (%s); the game starts with a new account", from, to,
               g_sv.remove_failed[0] ? g_sv.remove_failed : "copy failed");
        remove_tree(mig);
        return;
    }
    int kept = 0;
    for (const Node& n : list_sorted(mig, nullptr)) {
        const char* s = n.name.c_str();
        // These are not carried over and vanish with the "migrating" folder, except account.uid,
        // which has its own move after the loop.
        if (!strcmp(s, "temp") || !strcmp(s, "cache") || !strcmp(s, "save-tx") || !strcmp(s, "migrating") ||
            !strcmp(s, "account.uid"))
            continue;
        char* src = join(mig, s);
        char* dst = join(to, s);
        // An entry already in the new folder wins over the copied one, including one moved there
        // by an earlier, unfinished try.
        if (plat_fs_kind(dst) >= 0)
            kept++;
        else if (plat_fs_rename(src, dst, 1) != PLAT_FS_OK)
            rt_log("fs: profile copy: cannot move %s into %s", src, to);
        free(src);
        free(dst);
    }
    char* src = join(mig, "account.uid");
    int moved = plat_fs_rename(src, b, 1) == PLAT_FS_OK;
    free(src);
    remove_tree(mig);
    rt_log("fs: profile %s copied to %s, the game folder Morvane uses since 0.1.19: %d files, %.1f MiB, %d entries "
           "already there kept%s",
           from, to, nf, (double)bytes / 1048576.0, kept, moved ? "" : "; account.uid not moved, the next start tries again");
}
