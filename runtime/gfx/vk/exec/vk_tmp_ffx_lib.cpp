// Finding AMD's FidelityFX upscaler library: the path named in the process
// environment, else the file in the game folder, else beside the executable;
// and loading it so that the file checked is the file loaded.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_ffx.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "platform/platform.h"

namespace {

// File name looked for in both folders; a path named in the environment may end in any name.
constexpr const char* kLibName = "amd_fidelityfx_upscaler_vk.so";

// Set by the first library search, so later searches give the same answer without repeating the
// messages; vk_tmp_ffx_test_reset clears it.
std::atomic<int> g_logged{0};

// The folder of path (without the trailing '/') into out.
void folder_of(const char* path, char* out, size_t cap)
{
    // A path with no slash gives ".". A file directly under the root, such as "/qelt", gives an
    // empty folder, which still works because candidate puts its own slash before the name.
    snprintf(out, cap, "%s", path);
    char* slash = strrchr(out, '/');
    if (slash)
        *slash = 0;
    else
        snprintf(out, cap, ".");
}

// dir/kLibName into out when it fits and may be loaded.
int candidate(const char* dir, char* out, size_t cap, int log)
{
    char path[4096];
    int n = snprintf(path, sizeof path, "%s/%s", dir, kLibName);
    // Here n is the length that was needed, so a value at or above the size means the path was
    // cut, and a cut path could name another file.
    if (n < 0 || (size_t)n >= sizeof path)
        return 0;
    if ((size_t)n >= cap) {
        if (log)
            rt_log("ffx[fsr4]: %s is longer than the %zu bytes kept for it: not looked at", path, cap);
        return 0;
    }
    // A missing file is passed over silently, as the caller's last message covers both folders; a
    // file that exists but is refused gets its own line.
    if (access(path, F_OK) != 0)
        return 0;
    char why[160];
    if (vk_tmp_lib_refusal(path, why, sizeof why)) {
        if (log)
            rt_log("ffx[fsr4]: %s is %s: not used", path, why);
        return 0;
    }
    // The count includes the terminator; n < cap was checked above, so out is written only on
    // success.
    memcpy(out, path, (size_t)n + 1);
    return 1;
}

}  // namespace

// Called between the hash and the load when set, so that a test can change what the path names at
// that moment.
void (*vk_tmp_lib_load_seam)(const char* path) = nullptr;

// Returns an open descriptor that the caller must close, or -1 with the reason in why. The checks
// use fstat on that descriptor, so they describe the opened file whatever the path names later.
int vk_tmp_lib_open_checked(const char* path, char* why, size_t n)
{
    // No link is followed (what a link names may change after the check),
    // and a FIFO must not block the open.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        snprintf(why, n, "%s", e == ENOENT ? "not there" : e == ELOOP ? "a symbolic link" : e == EACCES ? "not readable"
                                                                                                        : strerror(e));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        snprintf(why, n, "not readable (%s)", strerror(errno));
    else if (!S_ISREG(st.st_mode))
        snprintf(why, n, "not a regular file");
    else if (st.st_uid != geteuid() && st.st_uid != 0)
        snprintf(why, n, "owned by uid %u, neither this user (uid %u) nor root", (unsigned)st.st_uid,
                 (unsigned)geteuid());
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        snprintf(why, n, "writable by group or others (mode %03o)", (unsigned)(st.st_mode & 0777));
    else
        return fd;
    close(fd);
    return -1;
}

// Null means the file passes; otherwise the result is why itself, so it lives only as long as the
// caller's buffer. The descriptor is closed again, and vk_tmp_lib_load repeats the checks on its
// own.
const char* vk_tmp_lib_refusal(const char* path, char* why, size_t n)
{
    int fd = vk_tmp_lib_open_checked(path, why, n);
    if (fd < 0)
        return why;
    close(fd);
    return nullptr;
}

void* vk_tmp_lib_load(const char* path, char sha[65], char* why, size_t n)
{
    // Stays in place on each early return below, so sha is a terminated string even when no hash
    // was made.
    snprintf(sha, 65, "unreadable");
    int fd = vk_tmp_lib_open_checked(path, why, n);
    if (fd < 0)
        return nullptr;
    // The hash and the load both come from the descriptor checked above.
    Sha256 h;
    sha256_init(&h);
    constexpr size_t kChunk = 1 << 16;
    uint8_t* buf = static_cast<uint8_t*>(malloc(kChunk));
    if (!buf)
        rt_fatal("ffx: out of memory");
    off_t at = 0;
    for (;;) {
        // pread takes its own offset and leaves the descriptor's position at the start of the
        // file.
        ssize_t r = pread(fd, buf, kChunk, at);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            snprintf(why, n, "not readable (%s)", strerror(errno));
            free(buf);
            close(fd);
            return nullptr;
        }
        if (r == 0)
            break;
        sha256_update(&h, buf, (size_t)r);
        at += r;
    }
    free(buf);
    uint8_t d[32];
    sha256_final(&h, d);
    // Each byte becomes two hex digits at 2 * i, and each terminator is overwritten by the next
    // pair; the last lands at sha[64].
    for (int i = 0; i < 32; i++)
        snprintf(sha + 2 * i, 3, "%02x", d[i]);
    if (vk_tmp_lib_load_seam)
        vk_tmp_lib_load_seam(path);
    // This name leads to the open file itself, so replacing the file at path after the hash does
    // not change what is loaded.
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    // Clears any older error, so the text read after a failed dlopen belongs to this call.
    dlerror();
    // RTLD_NOW makes unresolved functions fail here rather than at a later call, and RTLD_LOCAL
    // keeps the library's symbols from resolving those of libraries loaded afterwards.
    void* lib = dlopen(self, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* e = dlerror();
        snprintf(why, n, "%s", e && *e ? e : "no reason given");
    }
    // The mapping keeps the file; the descriptor is not needed any more.
    close(fd);
    return lib;
}

int vk_tmp_fsr4_library_path(char* out, size_t cap)
{
    if (!out || !cap)
        return 0;
    out[0] = 0;
    // exchange returns the old value, so only one caller gets log = 1 even when two threads search
    // at once.
    int log = !g_logged.exchange(1, std::memory_order_acq_rel);
    const char* env = vk_tmp_fsr4_library_env();
    const char* set = vk_tmp_fsr4_library_setting();
    if ((!env || !*env) && set && *set && log)
        rt_log("ffx[fsr4]: QELT_FSR4_LIBRARY=%s from a settings file or the control FIFO: not used (only the "
               "process environment names a library to load)",
               set);
    // A refused environment path does not end the search: each failing branch falls through to the
    // two folders below.
    if (env && *env) {
        char why[160];
        size_t len = strlen(env);
        if (env[0] != '/') {
            if (log)
                rt_log("ffx[fsr4]: QELT_FSR4_LIBRARY=%s is not an absolute path: not used", env);
        } else if (access(env, F_OK) != 0) {
            if (log)
                rt_log("ffx[fsr4]: QELT_FSR4_LIBRARY=%s: no such file: not used", env);
        } else if (len >= cap) {
            if (log)
                rt_log("ffx[fsr4]: %s is longer than the %zu bytes kept for it: not looked at", env, cap);
        } else if (vk_tmp_lib_refusal(env, why, sizeof why)) {
            if (log)
                rt_log("ffx[fsr4]: QELT_FSR4_LIBRARY=%s is %s: not used", env, why);
        } else {
            memcpy(out, env, len + 1);
            return 1;
        }
    }
    const char* game = cfg_game_dir();
    char exe[4096], exe_dir[4096];
    if (plat_exe_path(exe, sizeof exe) > 0)
        folder_of(exe, exe_dir, sizeof exe_dir);
    else
        snprintf(exe_dir, sizeof exe_dir, ".");
    // The game folder wins when both hold the file, as the second call runs only when the first
    // returns 0.
    if (candidate(game, out, cap, log) || candidate(exe_dir, out, cap, log))
        return 1;
    if (log)
        rt_log("ffx[fsr4]: no %s in the game folder (%s) or Qelt's (%s)", kLibName, game, exe_dir);
    return 0;
}

void vk_tmp_ffx_test_reset(void)
{
    g_logged.store(0);
}
