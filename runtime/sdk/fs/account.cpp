// The local account: one 128-bit user id per profile folder, kept in
// account.uid and reused on every run so the saves named by it stay the user's.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "sdk/fs/fs_internal.h"

namespace {

// Supplies the local user id to callers, choosing it once per process and then answering from
// memory. account_uid holds the lock while load_uid fills local_lo and local_hi, and copies them
// out before unlocking. load_uid tries three sources in order: the 16-byte file, the most recently
// written save folder with an id for a name, and random bytes. An id from the second or third
// source is written to the file before it is used. A pair of zeros means "not loaded yet", so zero
// is refused as an id everywhere.
PlatMutex account_lock;
uint64_t local_lo, local_hi;

// Takes exactly 32 lowercase hex digits, the first 16 for hi and the last 16 for lo. Fifteen zeros
// and "1" followed by fifteen zeros and "a" give hi 1 and lo 10. Capitals, other lengths and the
// all-zero name return 0.
int hex_id(const char* s, uint64_t* hi, uint64_t* lo)
{
    if (strlen(s) != 32)
        return 0;
    for (int i = 0; i < 32; i++)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f')))
            return 0;
    char h[17], l[17];
    memcpy(h, s, 16), h[16] = 0;
    memcpy(l, s + 16, 16), l[16] = 0;
    *hi = strtoull(h, nullptr, 16);
    *lo = strtoull(l, nullptr, 16);
    return *hi || *lo;
}

void load_uid(void)
{
    if (local_lo || local_hi)
        return;
    const char* prof = g_sv.profile[0] ? g_sv.profile : rt_config() ? rt_config()->profile : nullptr;
    if (!prof || !*prof)
        rt_fatal("account: cannot create %s", "(none)");
    plat_file_mkdir_p(prof);
    if (!plat_dir_exists(prof))
        rt_fatal("account: cannot create %s", prof);
    char path[1100], save[1100];
    if ((size_t)snprintf(path, sizeof path, "%s/account.uid", prof) >= sizeof path)
        rt_fatal("account: path too long");
    // An absent or empty file goes on to the search below. A file with content but the wrong
    // length, or all zeros, stops the program instead of being replaced.
    if (plat_file_size(path) > 0) {
        uint64_t n = 0;
        uint8_t* d = plat_file_read(path, &n);
        uint64_t v[2] = {0, 0};
        if (d && n == 16)
            memcpy(v, d, 16);
        free(d);
        if (!v[0] && !v[1])
            rt_fatal("account: %s is not a local account identity (16 bytes)", path);
        local_lo = v[0], local_hi = v[1];
        return;
    }
    snprintf(save, sizeof save, "%s/save", prof);
    struct Best { const char* dir; uint64_t lo, hi; int64_t mtime; int found; };
    Best b{save, 0, 0, 0, 0};
    // Only a whole listing shows that there is no save: a folder that cannot be
    // read to its end may hold the user's saves, which a new id would orphan.
    int listed = plat_fs_list(save, [](const char* name, int kind, uint64_t, void* p) -> int {
        Best* b = (Best*)p;
        uint64_t hi, lo;
        if (kind != 1 || !hex_id(name, &hi, &lo))
            return 1;
        char dir[1200];
        snprintf(dir, sizeof dir, "%s/%s", b->dir, name);
        uint64_t ns = plat_path_write_time(dir);
        int64_t mtime = (int64_t)(ns / 1000000000u);
        // Times are compared in whole seconds, so of two folders written in the same second the
        // first one listed stays. A write time of 0 disqualifies a folder.
        if (ns && (!b->found || mtime > b->mtime))
            *b = Best{b->dir, lo, hi, mtime, 1};
        return 1;
    }, &b);
    if (listed != PLAT_FS_OK && listed != PLAT_FS_NOT_FOUND)
        rt_fatal("account: cannot list %s", save);
    if (b.found) {
        local_lo = b.lo, local_hi = b.hi;
    } else {
        // Draws again if both halves come out zero, since that pair would read as unset.
        while (!local_lo && !local_hi) {
            uint64_t v[2];
            if (!plat_random(v, sizeof v))
                rt_fatal("account: random uid");
            local_lo = v[0], local_hi = v[1];
        }
    }
    // The low half comes first, the same order the read above expects; folder names put the high
    // half first.
    uint64_t v[2] = {local_lo, local_hi};
    if (!plat_file_write_atomic(path, v, 16))
        rt_fatal("account: persist the local account identity");
    if (b.found)
        rt_log("account: no account.uid; the account of the newest save in %s/%016llx%016llx kept in %s", save,
               (unsigned long long)local_hi, (unsigned long long)local_lo, path);
    else
        rt_log("account: new local account in %s", prof);
}

} // namespace

void account_uid(uint64_t* out)
{
    plat_mutex_lock(&account_lock);
    load_uid();
    out[0] = local_lo;
    out[1] = local_hi;
    plat_mutex_unlock(&account_lock);
}
