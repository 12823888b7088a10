// File-system operations with result codes (the game's save data and host file
// services), directory walks and the list of volumes.
#include "platform/platform.h"
#include "platform/plat_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

namespace {

// The errno behind the latest failure recorded on this thread, kept because the PLAT_FS_ codes
// merge many causes. Success does not clear it, so plat_fs_os_error() is meaningful only straight
// after a call that failed and records it.
thread_local int last_os_error;

inline PlatFile file_of(int fd) { return fd < 0 ? nullptr : (PlatFile)(intptr_t)(fd + 1); }

int fail(int e) {
    last_os_error = e;
    return plat_fs_err(e);
}

// unlink or rmdir; a refusal by a parent without the owner's write bit gets the
// bit added and one more try.
int remove_entry(const char* path, bool dir) {
    if ((dir ? rmdir(path) : unlink(path)) == 0) return PLAT_FS_OK;
    int e = errno;
    // Only a permission refusal is worth a second try, and only when the path names a parent whose
    // mode can be changed. Everything else is reported as it came.
    if ((e != EPERM && e != EACCES) || !strchr(path, '/')) return fail(e);
    const char* slash = strrchr(path, '/');
    size_t n = (size_t)(slash - path);
    // An entry directly under "/" has an empty parent part here; the root's mode is left untouched
    // and the first error stands.
    if (n == 0 || n > 4095) {
        last_os_error = e;
        return PLAT_FS_OTHER;
    }
    char parent[4096];
    memcpy(parent, path, n);
    parent[n] = 0;
    struct stat st;
    // If the owner's write bit is already set, the refusal has another cause and changing the mode
    // would not help.
    if (stat(parent, &st) != 0 || (st.st_mode & S_IWUSR)) {
        last_os_error = e;
        return PLAT_FS_OTHER;
    }
    if (chmod(parent, (st.st_mode & 07777) | S_IWUSR) != 0) {
        last_os_error = errno;
        return PLAT_FS_OTHER;
    }
    if ((dir ? rmdir(path) : unlink(path)) == 0) return PLAT_FS_OK;
    return fail(errno);
}

}  // namespace

// Also used by plat_file_set_size. ENOTDIR counts as not found because a path that runs through a
// plain file cannot exist.
int plat_fs_err(int e) {
    switch (e) {
    case 0: return PLAT_FS_OK;
    case ENOENT:
    case ENOTDIR: return PLAT_FS_NOT_FOUND;
    case EEXIST: return PLAT_FS_EXISTS;
    case ENOTEMPTY: return PLAT_FS_NOT_EMPTY;
    case EBUSY:
    case ETXTBSY: return PLAT_FS_BUSY;
    default: return PLAT_FS_OTHER;
    }
}

int plat_fs_os_error(void) { return last_os_error; }

// lstat looks at the entry itself, so a link is 2 even when it leads to a folder. -1 covers a
// missing entry and one that cannot be examined. plat_fs_list passes the same 0, 1 and 2 to its
// callback.
int plat_fs_kind(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) return 1;
    if (S_ISLNK(st.st_mode)) return 2;
    return 0;
}

// Resolves links and "..", so unlike plat_full_path it needs the path to exist. When the result
// does not fit, out is left unwritten and 0 is returned.
int plat_fs_real_path(const char* path, char* out, size_t cap) {
    char* r = realpath(path, nullptr);
    if (!r) return 0;
    size_t n = strlen(r);
    int ok = n + 1 <= cap;
    if (ok) memcpy(out, r, n + 1);
    free(r);
    return ok;
}

int plat_fs_mkdir(const char* path) { return mkdir(path, 0755) == 0 ? PLAT_FS_OK : fail(errno); }

// A link to a folder is removed with unlink, since rmdir refuses links with ENOTDIR. The folder it
// points to is not touched.
int plat_fs_rmdir(const char* path) {
    struct stat st;
    bool link = lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
    return remove_entry(path, !link);
}

int plat_fs_unlink(const char* path) { return remove_entry(path, false); }

int plat_fs_rename(const char* from, const char* to, int durable) {
    // Plain rename() would silently replace an existing target; with this flag the kernel checks
    // and renames in one step and answers EEXIST.
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) {
        int e = errno;
        switch (e) {
        case ENOENT:
        case ENOTDIR: return fail(e);
        case EBUSY:
        case ETXTBSY: return fail(e);
        case EEXIST: return fail(e);
        case ENOTEMPTY: return fail(e);
        case EINVAL:
        case ENOSYS: {
            // The file system lacks the exclusive flag: look before renaming.
            struct stat st;
            // lstat rather than stat, so a dangling link at the target also counts as existing. On
            // this path the look and the rename are two steps, so the exclusive guarantee of the
            // flag does not apply.
            if (lstat(to, &st) == 0) {
                last_os_error = EEXIST;
                return PLAT_FS_EXISTS;
            }
            if (rename(from, to) != 0) return fail(errno);
            break;
        }
        default: last_os_error = e; return PLAT_FS_OTHER;
        }
    }
    // A move changes two directories, the one losing the name and the one gaining it, and each
    // needs its own sync.
    if (durable) {
        plat_sync_dir_of(from);
        plat_sync_dir_of(to);
    }
    return PLAT_FS_OK;
}

int plat_fs_link(const char* existing, const char* path) {
    return link(existing, path) == 0 ? PLAT_FS_OK : fail(errno);
}

// Follows links and gives the target's count of hard links; 0 stands for a failed stat, as an
// existing path normally has at least 1.
int plat_fs_links(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    return (int)st.st_nlink;
}

void plat_fs_sync_dir(const char* path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

void plat_fs_busy_reason(const char* dir, char* out, size_t cap) {
    if (out && cap) out[0] = 0;
}

int plat_fs_list(const char* dir, int (*cb)(const char*, int, uint64_t, void*), void* ctx) {
    DIR* d = opendir(dir);
    if (!d) return fail(errno);
    // An entry that cannot be examined is skipped, but the listing is then not
    // whole: the first such error (or a failed read of the folder) is the
    // result, so that a caller copying or comparing trees does not take a part
    // for the whole. An entry that vanished since it was read is just gone.
    int err = 0;
    struct dirent* de;
    for (;;) {
        // readdir returns null both at the end and on error, and errno alone tells them apart. It
        // must be cleared on every round because fstatat or the callback may have set it.
        errno = 0;
        if (!(de = readdir(d))) {
            if (errno && !err) err = errno;
            break;
        }
        const char* n = de->d_name;
        if (!strcmp(n, ".") || !strcmp(n, "..")) continue;
        struct stat st;
        if (fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT && !err) err = errno;
            continue;
        }
        int kind = S_ISDIR(st.st_mode) ? 1 : S_ISLNK(st.st_mode) ? 2 : 0;
        uint64_t size = kind == 0 ? (uint64_t)st.st_size : 0;
        // n points into the directory stream's buffer, so a callback that keeps the name must copy
        // it. Stopping early is not an error in itself.
        if (!cb(n, kind, size, ctx)) break;
    }
    closedir(d);
    return err ? fail(err) : PLAT_FS_OK;
}

PlatFile plat_fs_open(const char* path, int write, int* err) {
    // O_NONBLOCK keeps a FIFO at the path from blocking the open; it is dropped
    // again for the regular file that the caller gets.
    int fd = open(path, (write ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    int code = PLAT_FS_OK;
    if (fd < 0) {
        // Opening a folder for writing fails with EISDIR, while opening it for reading succeeds
        // and is refused below. Both are reported as not found, so the answer does not depend on
        // the mode.
        code = errno == EISDIR ? PLAT_FS_NOT_FOUND : fail(errno);
        last_os_error = errno;
    } else {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            fd = -1;
            code = PLAT_FS_NOT_FOUND;
            last_os_error = ENOENT;
        } else {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
    }
    if (err) *err = code;
    return file_of(fd);
}

// O_EXCL makes this fail with PLAT_FS_EXISTS rather than open or truncate something already there,
// a link included. The handle is write-only.
PlatFile plat_fs_create(const char* path, int* err) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    int code = fd < 0 ? fail(errno) : PLAT_FS_OK;
    if (err) *err = code;
    return file_of(fd);
}

// ---- Directory walk ----------------------------------------------------------------

int plat_dir_list(const char* dir, int (*cb)(const PlatDirEntry*, void*), void* ctx) {
    DIR* d = opendir(dir);
    if (!d) {
        int e = errno;
        if (e == ENOENT || e == ENOTDIR) return 1;
        if (e == EPERM || e == EACCES) return 2;
        return 3;
    }
    struct dirent* de;
    while ((de = readdir(d)) != nullptr) {
        const char* n = de->d_name;
        if (!strcmp(n, ".") || !strcmp(n, "..")) continue;
        struct stat st;
        if (fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        PlatDirEntry e{};
        e.name = n;
        e.link = S_ISLNK(st.st_mode);
        if (e.link) {
            struct stat target;
            // Type, size and time then describe what the link leads to, while e.link still marks
            // it. A dangling link keeps its own data and so appears as neither folder nor sized
            // file.
            if (fstatat(dirfd(d), n, &target, 0) == 0) st = target;
        }
        e.dir = S_ISDIR(st.st_mode);
        e.hidden = n[0] == '.';
        e.size = S_ISREG(st.st_mode) ? (uint64_t)st.st_size : 0;
        e.mtime = (int64_t)st.st_mtim.tv_sec;
        if (!cb(&e, ctx)) break;
    }
    closedir(d);
    return 0;
}

// ---- Volumes ------------------------------------------------------------------------

namespace {

// The caller's array with its capacity and fill count; entries below n are complete and have
// distinct roots.
struct VolList {
    PlatVolume* out;
    int cap;
    int n;
};

// Ignores a root that is already listed, is not a folder or finds the array full. The first entry
// for a root therefore decides its label and kind.
void vol_add(VolList& v, const char* root, const char* label, int kind) {
    if (v.n >= v.cap) return;
    for (int i = 0; i < v.n; i++)
        if (!strcmp(v.out[i].root, root)) return;
    if (!plat_dir_exists(root)) return;
    PlatVolume& o = v.out[v.n];
    memset(&o, 0, sizeof o);
    snprintf(o.root, sizeof o.root, "%s", root);
    snprintf(o.label, sizeof o.label, "%s", label);
    o.kind = kind;
    struct statvfs sv;
    // -1 marks an unknown amount, which keeps it distinct from a full volume with 0 bytes free.
    o.free_bytes = statvfs(root, &sv) == 0 ? (int64_t)((uint64_t)sv.f_bavail * sv.f_frsize) : -1;
    v.n++;
}

// Adds the folders below a mount folder in name order. With users set, an entry that is the
// current user or has a folder under /home is taken as a per-user level: for user "player",
// "/run/media/player" is not listed but searched for volumes. The nested call passes false, so the
// descent stops after one level.
void vol_scan(VolList& v, const char* folder, int kind, bool users) {
    DIR* d = opendir(folder);
    if (!d) return;
    static constexpr int MAXN = 64;
    char names[MAXN][256];
    int n = 0;
    struct dirent* de;
    // The count is tested before readdir, so at most 64 names are stored. The limit applies before
    // sorting: in a larger folder, directory order decides which names are seen.
    while (n < MAXN && (de = readdir(d)) != nullptr) {
        if (de->d_name[0] == '.') continue;
        snprintf(names[n++], 256, "%s", de->d_name);
    }
    closedir(d);
    int idx[MAXN];
    for (int i = 0; i < n; i++) idx[i] = i;
    // Sorting indices avoids moving the 256-byte names about.
    std::sort(idx, idx + n, [&](int a, int b) { return strcmp(names[a], names[b]) < 0; });
    const char* user = plat_env("USER");
    for (int k = 0; k < n; k++) {
        const char* name = names[idx[k]];
        char path[1024];
        snprintf(path, sizeof path, "%s/%s", folder, name);
        if (users) {
            char home[512];
            snprintf(home, sizeof home, "/home/%s", name);
            if ((user && !strcmp(user, name)) || plat_dir_exists(home)) {
                vol_scan(v, path, kind, false);
                continue;
            }
        }
        vol_add(v, path, name, kind);
    }
}

}  // namespace

// Order is priority: when cap is reached, later sources are dropped, and "/" comes last. The
// return value is the number of entries filled in.
int plat_volumes(PlatVolume* out, int cap) {
    VolList v{out, cap, 0};
    if (!out || cap <= 0) return 0;
    vol_scan(v, "/run/media", 1, true);
    vol_scan(v, "/media", 1, true);
    vol_scan(v, "/mnt", 3, false);
    vol_add(v, "/", "", 4);
    return v.n;
}
