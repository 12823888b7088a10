// The runtime's own files: whole-file reads and writes, the atomic replace and
// its clean-up, append streams, open files, locks and listings.
#include "platform/platform.h"
#include "platform/plat_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// A handle is the descriptor plus one, stored in a pointer: descriptor 0 becomes 1, so a null
// handle can only mean failure. Nothing is allocated for it. file_of does the reverse and turns a
// negative descriptor into null, which lets an open() result be wrapped without a separate check.
inline int fd_of(const void* h) { return (int)((intptr_t)h - 1); }
inline PlatFile file_of(int fd) { return fd < 0 ? nullptr : (PlatFile)(intptr_t)(fd + 1); }

// Nanoseconds since the epoch in one integer: 2 s and 5 ns give 2000000005.
uint64_t ns_of(const struct timespec& ts) { return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec; }

// Writes everything; a write that moves no byte is a failure (it would loop forever).
bool write_all(int fd, const void* data, size_t n) {
    const uint8_t* p = (const uint8_t*)data;
    while (n > 0) {
        ssize_t r = write(fd, p, n);
        // An interrupted write moved nothing, so it is repeated with the same pointer and count.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

bool ends_with(const char* s, const char* suffix) {
    size_t a = strlen(s), b = strlen(suffix);
    // The length test comes first; without it s + a - b would point before the string when the
    // suffix is the longer one.
    return a >= b && memcmp(s + a - b, suffix, b) == 0;
}

// Reads a decimal number without sign or blanks; advances p.
bool parse_uint(const char*& p, unsigned long* v) {
    // At least one digit is required, so an empty field such as the one in "name..7.tmp" is
    // refused.
    if (*p < '0' || *p > '9') return false;
    unsigned long x = 0;
    while (*p >= '0' && *p <= '9') {
        x = x * 10 + (unsigned long)(*p - '0');
        // The check runs after each digit, so x is at most 4294967295 before the next
        // multiplication and cannot wrap in a 64-bit long. 4294967296 is refused.
        if (x > 0xFFFFFFFFul) return false;
        p++;
    }
    *v = x;
    return true;
}

// The target path split in two for the clean-up scan. base points into the caller's path rather
// than a copy, so that path must outlive the struct; n counts the files removed.
struct Stale {
    char dir[2048];
    const char* base;
    size_t base_len;
    int n;
};

// A temporary of path written by process pid: "<base>.<pid>.<tid>.tmp".
bool stale_tmp(const Stale& s, const char* name, unsigned long* pid) {
    // For base "save.dat" the name "save.dat.120.121.tmp" matches and yields pid 120.
    // "save.dat.bak.tmp" fails at the first number, and "save.dat.120.121.x.tmp" passes both
    // numbers but fails the final comparison. The strict form keeps unrelated files that merely
    // share the prefix from being deleted.
    if (name[0] == '.' || !ends_with(name, ".tmp")) return false;
    if (strncmp(name, s.base, s.base_len) != 0) return false;
    const char* p = name + s.base_len;
    unsigned long tid;
    if (*p++ != '.' || !parse_uint(p, pid) || *p++ != '.' || !parse_uint(p, &tid)) return false;
    return strcmp(p, ".tmp") == 0;
}

}  // namespace

// Makes a rename or a new name in the parent folder durable, since syncing a file does not sync
// the directory entry that leads to it. The parent of "a/b" is "a", of "/b" it is "/", and of "b"
// it is ".". Failures are not reported, so callers treat this as best effort.
void plat_sync_dir_of(const char* path) {
    size_t len = strlen(path);
    if (len >= 4096) return;
    char dir[4096];
    const char* slash = strrchr(path, '/');
    if (!slash) {
        strcpy(dir, ".");
    } else if (slash == path) {
        strcpy(dir, "/");
    } else {
        memcpy(dir, path, (size_t)(slash - path));
        dir[slash - path] = 0;
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

int plat_file_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

int plat_dir_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes a path absolute by joining it to the working directory as text. Nothing is resolved: "..",
// links and missing files stay as they are. The result is 0 when it does not fit with its
// terminator; cwd "/srv" and path "a" need cap to be at least 7.
int plat_full_path(const char* path, char* out, size_t cap) {
    if (!path || !out || cap == 0) return 0;
    size_t n = strlen(path);
    if (path[0] == '/') {
        if (n + 1 > cap) return 0;
        memcpy(out, path, n + 1);
        return 1;
    }
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return 0;
    size_t c = strlen(cwd);
    if (c + 1 + n + 1 > cap) return 0;
    memcpy(out, cwd, c);
    out[c] = '/';
    memcpy(out + c + 1, path, n + 1);
    return 1;
}

// Creates each prefix in turn by cutting the copy at a separator, calling mkdir and putting the
// separator back: "/a/b" makes "/a", then "/a/b". Results are ignored because existing folders
// fail with EEXIST, so a caller that needs the folder must check for it.
void plat_file_mkdir_p(const char* path) {
    size_t n = strlen(path);
    if (n == 0 || n >= 4096) return;
    char tmp[4096];
    memcpy(tmp, path, n + 1);
    // Starting at 1 keeps a leading slash from being cut into an empty path.
    for (size_t i = 1; i < n; i++) {
        if (tmp[i] != '/' && tmp[i] != '\\') continue;
        char c = tmp[i];
        tmp[i] = 0;
        mkdir(tmp, 0755);
        tmp[i] = c;
    }
    mkdir(tmp, 0755);
}

uint8_t* plat_file_read(const char* path, uint64_t* size) {
    // O_NONBLOCK: a FIFO at the path must be refused, not waited on for a writer.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    // Only regular files of 1 to 0x3FFFFFFF bytes are accepted, so an empty file gives null just
    // as a missing one does.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > 0x3FFFFFFF) {
        close(fd);
        return nullptr;
    }
    size_t n = (size_t)st.st_size;
    // The extra byte holds a zero after the data, so text can be used as a C string. It is not
    // counted in *size. The caller owns the buffer and releases it with free().
    uint8_t* buf = (uint8_t*)malloc(n + 1);
    if (!buf) {
        close(fd);
        return nullptr;
    }
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    close(fd);
    // The file shrank or a read failed after its size was taken; a partial buffer is never handed
    // out.
    if (got != n) {
        free(buf);
        return nullptr;
    }
    buf[n] = 0;
    if (size) *size = n;
    return buf;
}

// Truncates the target in place, so a failure midway leaves it empty or partly written.
// plat_file_write_atomic is the one that keeps the old content in that case.
int plat_file_write(const char* path, const void* data, size_t n) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    bool ok = write_all(fd, data, n);
    // Some file systems report a delayed write error only at close, so its result counts too.
    if (close(fd) != 0) ok = false;
    return ok ? 1 : 0;
}

// Writes a temporary beside the target, syncs it and renames it over the target, so a reader sees
// either the old content or the new, not a mixture. The name carries process and thread id, which
// keeps concurrent writers apart and lets plat_file_atomic_cleanup tell whose leftover it is.
int plat_file_write_atomic(const char* path, const void* data, size_t n) {
    char tmp[4144];
    int k = snprintf(tmp, sizeof tmp, "%s.%u.%u.tmp", path, plat_process_id(), plat_thread_id());
    if (k < 0 || (size_t)k >= sizeof tmp) return 0;
    // rename() needs write permission on the folder, not on the file, so it would replace a
    // read-only target. This check refuses that; a target that does not exist yet is fine.
    if (access(path, W_OK) != 0 && errno != ENOENT) return 0;
    // Exclusive and without following a link: a name planted beside the target
    // must not redirect the write. A leftover of this very thread is removed
    // (unlink takes the name, never what a link points to) and the create retried.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(tmp, flags, 0644);
    if (fd < 0 && errno == EEXIST) {
        unlink(tmp);
        fd = open(tmp, flags, 0644);
    }
    if (fd < 0) return 0;
    // The data must reach the disk before the rename. In the other order a power loss could leave
    // the target's name on a file whose content was never stored.
    if (!write_all(fd, data, n) || fsync(fd) != 0) {
        close(fd);
        unlink(tmp);
        return 0;
    }
    if (close(fd) != 0 || rename(tmp, path) != 0) {
        unlink(tmp);
        return 0;
    }
    plat_sync_dir_of(path);
    return 1;
}

int plat_file_replace(const char* from, const char* to) {
    if (rename(from, to) != 0) return 0;
    plat_sync_dir_of(to);
    return 1;
}

// fflush moves the stdio buffer into the kernel and fsync moves it on to the disk, so the order
// matters. The fsync runs even after a failed flush, to save what did get through.
int plat_file_sync(FILE* stream) {
    if (!stream) return 0;
    int ok = fflush(stream) == 0;
    if (fsync(fileno(stream)) != 0) ok = 0;
    return ok;
}

void plat_file_delete(const char* path) { unlink(path); }

int64_t plat_file_size(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    return (int64_t)st.st_size;
}

uint64_t plat_path_write_time(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    return ns_of(st.st_mtim);
}

// Turning it on clears all three write bits; turning it off gives back only the owner's. 0664
// becomes 0444 and then 0644, so group write does not return.
int plat_file_set_readonly(const char* path, int on) {
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    mode_t m = st.st_mode & 07777;
    m = on ? (m & ~(mode_t)0222) : (m | S_IWUSR);
    return chmod(path, m) == 0;
}

// Returns 1 when the lock was taken, 0 when another holder has it and -1 on any other error. It
// never waits. The descriptor is not given to the caller, so there is no call to release the lock;
// O_CLOEXEC lets it go when the process executes itself again.
int plat_file_lock(const char* path) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;  // the descriptor stays open: the lock lasts
    // close() may change errno, so it is saved first.
    int e = errno;
    close(fd);
    return e == EWOULDBLOCK ? 0 : -1;
}

// Hands over bare names, not paths, in directory order, leaving out names that begin with a dot. A
// callback result of 0 ends the walk early, and the return value is still 1; 0 means only that the
// folder could not be opened.
int plat_file_list(const char* dir, const char* ext, int (*cb)(const char*, void*), void* ctx) {
    DIR* d = opendir(dir);
    if (!d) return 0;
    struct dirent* de;
    while ((de = readdir(d)) != nullptr) {
        if (de->d_name[0] == '.') continue;
        if (ext && !ends_with(de->d_name, ext)) continue;
        if (!cb(de->d_name, ctx)) break;
    }
    closedir(d);
    return 1;
}

int plat_temp_dir(char* out, size_t cap) {
    const char* t = plat_env("TMPDIR");
    if (!t || !t[0]) t = "/tmp";
    size_t n = strlen(t);
    while (n > 1 && t[n - 1] == '/') n--;
    // Trailing slashes are gone by now, except that a lone "/" is kept: "/tmp//" becomes "/tmp".
    if (n + 1 > cap) return 0;
    memcpy(out, t, n);
    out[n] = 0;
    return 1;
}

// ---- Append streams ------------------------------------------------------------

PlatAppend plat_append_open(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    return fd < 0 ? nullptr : (PlatAppend)(intptr_t)(fd + 1);
}

// One record is one write() call; with O_APPEND each lands at the current end of the file. A short
// write is reported as failure rather than continued, and the part already written stays in the
// file.
int plat_append_write(PlatAppend f, const void* data, size_t n) {
    if (!f) return 0;
    if (n == 0) return 1;
    ssize_t r;
    do r = write(fd_of(f), data, n);
    while (r < 0 && errno == EINTR);
    return r == (ssize_t)n;
}

int plat_append_sync(PlatAppend f) { return f && fdatasync(fd_of(f)) == 0; }

void plat_append_close(PlatAppend f) {
    if (f) close(fd_of(f));
}

// ---- Open files ------------------------------------------------------------------

PlatFile plat_file_open(const char* path) { return file_of(open(path, O_RDONLY | O_CLOEXEC)); }

// O_DIRECT bypasses the page cache, and the file system may then demand aligned buffers, lengths
// and offsets in plat_file_pread. Some file systems refuse the flag, in which case the handle is
// null.
PlatFile plat_file_open_unbuffered(const char* path) {
    return file_of(open(path, O_RDONLY | O_DIRECT | O_CLOEXEC));
}

void plat_file_close(PlatFile f) {
    if (f) close(fd_of(f));
}

// Returns the bytes read, which may be fewer than n and is 0 at the end of the file. -2 singles
// out a destination that the kernel could not write to (EFAULT), so a caller can tell a bad buffer
// from a bad file.
int64_t plat_file_pread(PlatFile f, void* buf, uint32_t n, uint64_t off) {
    if (!f) return -1;
    for (;;) {
        ssize_t r = pread(fd_of(f), buf, n, (off_t)off);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        return errno == EFAULT ? -2 : -1;
    }
}

int64_t plat_file_pwrite(PlatFile f, const void* buf, uint32_t n, uint64_t off) {
    if (!f) return -1;
    for (;;) {
        ssize_t r = pwrite(fd_of(f), buf, n, (off_t)off);
        if (r >= 0) return r;
        if (errno != EINTR) return -1;
    }
}

// A nameless read-write file that disappears once its last descriptor is closed, even if the
// process crashes. Where O_TMPFILE is not supported, a named file is created exclusively and
// unlinked at once, which gives the same lifetime.
PlatFile plat_file_scratch(const char* dir) {
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return file_of(fd);
    char name[4200];
    int k = snprintf(name, sizeof name, "%s/.qelt-scratch-%d", dir, (int)getpid());
    if (k < 0 || (size_t)k >= sizeof name) return nullptr;
    fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    unlink(name);
    return file_of(fd);
}

int64_t plat_file_fs_free(PlatFile f) {
    struct statvfs sv;
    if (!f || fstatvfs(fd_of(f), &sv) != 0) return -1;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000.
    return (int64_t)((uint64_t)sv.f_bavail * (uint64_t)sv.f_frsize);
}

// Device and inode together identify the file, so two paths to one file compare equal. create_time
// carries st_ctim, the time of the last inode change, which a chmod or a new link also moves.
int plat_file_id(PlatFile f, PlatFileId* out) {
    struct stat st;
    if (!f || !out || fstat(fd_of(f), &st) != 0) return 0;
    out->volume = (uint64_t)st.st_dev;
    out->file_id = (uint64_t)st.st_ino;
    out->size = (uint64_t)st.st_size;
    out->write_time = ns_of(st.st_mtim);
    out->create_time = ns_of(st.st_ctim);
    return 1;
}

// The mapping stays valid after the handle is closed. An empty file gives null because mmap
// refuses length 0. The size is not returned, and the file must not shrink while mapped: touching
// a page past the new end raises SIGBUS.
const void* plat_file_map(PlatFile f) {
    struct stat st;
    if (!f || fstat(fd_of(f), &st) != 0 || st.st_size <= 0) return nullptr;
    void* p = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd_of(f), 0);
    return p == MAP_FAILED ? nullptr : p;
}

int plat_file_set_size(PlatFile f, uint64_t size) {
    if (!f) return PLAT_FS_OTHER;
    int r;
    do r = ftruncate(fd_of(f), (off_t)size);
    while (r != 0 && errno == EINTR);
    return r == 0 ? PLAT_FS_OK : plat_fs_err(errno);
}

int plat_file_fsync(PlatFile f) { return f && fsync(fd_of(f)) == 0; }

// ---- Clean-up of atomic-write temporaries ---------------------------------------

int plat_file_atomic_cleanup(const char* path) {
    Stale s;
    const char* cut = nullptr;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') cut = p;
    if (cut) {
        size_t dn = (size_t)(cut - path);
        // For "/save" the cut is at position 0, so one character is kept and the folder becomes
        // "/" rather than an empty string.
        if (dn == 0) dn = 1;  // a file in "/"
        if (dn >= sizeof s.dir) return 0;
        memcpy(s.dir, path, dn);
        s.dir[dn] = 0;
        s.base = cut + 1;
    } else {
        strcpy(s.dir, ".");
        s.base = path;
    }
    s.base_len = strlen(s.base);
    s.n = 0;
    if (s.base_len == 0) return 0;
    DIR* d = opendir(s.dir);
    if (!d) return 0;
    uint32_t me = plat_process_id();
    struct dirent* de;
    while ((de = readdir(d)) != nullptr) {
        unsigned long pid;
        if (!stale_tmp(s, de->d_name, &pid)) continue;
        // Files of this process are left alone because another thread may be writing one right
        // now; those of other living processes are kept for the same reason.
        if (pid == me || plat_process_alive((uint32_t)pid)) continue;
        if (unlinkat(dirfd(d), de->d_name, 0) == 0) s.n++;
    }
    closedir(d);
    return s.n;
}

int plat_last_crash_record(const char* exe_name, int max_age_hours, char* out, size_t cap) {
    if (out && cap) out[0] = 0;
    return 0;
}
