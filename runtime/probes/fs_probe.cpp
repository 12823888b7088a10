// "--probe-fs": the nn::fs overrides called by mangled name through the guest
// calling convention on a private Cpu, over the game's data, the profile move
// and save storage in a temporary profile with a crash at every commit step.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "core/base/host.h"
#include "core/memory/mem.h"
#include "cpu/cpu.h"
#include "probes/probe_check.h"
#include "probes/probes.h"
#include "sdk/fs/fs.h"

namespace {

// Indexed by the enum below, so both lists must keep the same order. The static_assert compares
// only their lengths; two swapped names would still build and call the wrong override.
const char* const probe_symbols[] = {
    "_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci",
    "_ZN2nn2fs11GetFileSizeEPlNS0_10FileHandleE",
    "_ZN2nn2fs9CloseFileENS0_10FileHandleE",
    "_ZN2nn2fs12GetEntryTypeEPNS0_18DirectoryEntryTypeEPKc",
    "_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvm",
    "_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvmRKNS0_10ReadOptionE",
    "_ZN2nn2fs8ReadFileENS0_10FileHandleElPvm",
    "_ZN2nn2fs9WriteFileENS0_10FileHandleElPKvmRKNS0_11WriteOptionE",
    "_ZN2nn2fs11SetFileSizeENS0_10FileHandleEl",
    "_ZN2nn2fs9FlushFileENS0_10FileHandleE",
    "_ZN2nn2fs10CreateFileEPKcl",
    "_ZN2nn2fs10DeleteFileEPKc",
    "_ZN2nn2fs10RenameFileEPKcS2_",
    "_ZN2nn2fs15CreateDirectoryEPKc",
    "_ZN2nn2fs26DeleteDirectoryRecursivelyEPKc",
    "_ZN2nn2fs13OpenDirectoryEPNS0_15DirectoryHandleEPKci",
    "_ZN2nn2fs13ReadDirectoryEPlPNS0_14DirectoryEntryENS0_15DirectoryHandleEl",
    "_ZN2nn2fs14CloseDirectoryENS0_15DirectoryHandleE",
    "_ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE",
    "_ZN2nn2fs21MountSaveDataReadOnlyEPKcNS_13ApplicationIdERKNS_7account3UidE",
    "_ZN2nn2fs18IsSaveDataExistingENS_13ApplicationIdERKNS_7account3UidE",
    "_ZN2nn2fs21MountTemporaryStorageEPKc",
    "_ZN2nn2fs7UnmountEPKc",
    "_ZN2nn2fs6CommitEPKc",
    "_ZN2nn2fs18CreateCacheStorageEill",
    "_ZN2nn2fs18DeleteCacheStorageEi",
    "_ZN2nn2fs17MountCacheStorageEPKci",
    "_ZN2nn2fs20OpenCacheStorageListEPNS0_22CacheStorageListHandleE",
    "_ZN2nn2fs20ReadCacheStorageListEPiPNS0_16CacheStorageInfoENS0_22CacheStorageListHandleEi",
    "_ZN2nn2fs21CloseCacheStorageListENS0_22CacheStorageListHandleE",
    "_ZN2nn2fs26SetPriorityOnCurrentThreadENS0_8PriorityE",
    "_ZN2nn2fs8MountRomEPKcPvm",
    "_ZN2nn2fs22QueryMountRomCacheSizeEPm",
    "_ZN2nn2fs24InitializeForApplicationEv",
};
enum { OPEN, SIZE, CLOSE, ETYPE, READ, READ_OPT, READ_X, WRITE, SETSIZE, FLUSH, CREATE, DELETE, RENAME, MKDIR,
       RMTREE, OPENDIR, READDIR, CLOSEDIR, MOUNT_SAVE_, MOUNT_RO, EXISTS, MOUNT_TMP, UNMOUNT, COMMIT, MK_CACHE,
       RM_CACHE, MOUNT_CACHE_, OPEN_CL, READ_CL, CLOSE_CL, PRIO, MOUNT_ROM, QUERY_ROM, INIT, NSYM };
static_assert(sizeof probe_symbols / sizeof probe_symbols[0] == NSYM);

uint64_t probe_addr[NSYM];
// The one Cpu that every call runs on. Its registers carry over from call to call, which lets
// probe_fs test at the very end that x19 to x29 and sp survived them all.
Cpu* pcpu;
void* pstack;
int checks, failures;

void check(bool ok, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// ok means passed, whatever the text says: some messages name the thing tested, others the fault
// that a FAIL would mean.
void check(bool ok, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    probe_check(&checks, &failures, ok, fmt, ap);
    va_end(ap);
}

// Runs override k with exactly six arguments and returns the low 32 bits of the result, the width
// of the result codes compared here.
template <class... T>
uint32_t call(int k, T... a)
{
    // x0 to x18 may be changed by any call under the ARM64 convention. Junk in them exposes an
    // override that reads a register it was not given, instead of letting it find a leftover from
    // the last call.
    for (int i = 0; i <= 18; i++)
        pcpu->x[i] = 0xDEAD0000u + (unsigned)i;
    const uint64_t v[6] = {(uint64_t)a...};
    return (uint32_t)rt_call(pcpu, probe_addr[k], 6, v[0], v[1], v[2], v[3], v[4], v[5]);
}
// Adds zeros until there are six arguments, then calls: fs_call(CLOSE, h) becomes h, 0, 0, 0, 0,
// 0.
template <class... T>
uint32_t fs_call(int k, T... a)
{
    if constexpr (sizeof...(T) < 6)
        return fs_call(k, a..., 0);
    else
        return call(k, a...);
}
// Guest code is handed host pointers unchanged, as plain 64-bit numbers.
#define U(p) ((uint64_t)(uintptr_t)(p))

// n bytes of f at off into buf with guarded reads; 1 when all arrived.
int host_read(PlatFile f, uint8_t* buf, uint64_t n, uint64_t off)
{
    for (uint64_t done = 0; done < n;) {
        // Cut to 32 bits, which is enough as the callers ask for 8 MiB at most.
        uint32_t k = (uint32_t)(n - done);
        // Every read into the buffer is bracketed by this pair with the same address and length,
        // also when it fails, so the end call must stay ahead of the returns below.
        mem_io_begin((uint64_t)(uintptr_t)(buf + done), k);
        int64_t r = plat_file_pread(f, buf + done, k, off + done);
        mem_io_end((uint64_t)(uintptr_t)(buf + done), k);
        if (r == -2)
            rt_log("fs: read of %u bytes into %p refused: the buffer is not writable", k, (void*)(buf + done));
        if (r <= 0)
            return 0;
        done += (uint64_t)r;
    }
    return 1;
}

// Reads n bytes at pos through the guest's handle and again from the host file, and compares them.
// The game file begins eoff bytes into its host file, so the host side reads at eoff + pos.
// variant picks one of the three ReadFile forms.
int compare_range(PlatFile f, uint64_t h, uint64_t eoff, uint64_t pos, uint64_t n, int variant, uint8_t* a, uint8_t* b)
{
    uint64_t got = 0, opt = 0;
    uint32_t r = variant == 0 ? fs_call(READ, U(&got), h, pos, U(a), n)
                 : variant == 1 ? fs_call(READ_OPT, U(&got), h, pos, U(a), n, U(&opt))
                                : fs_call(READ_X, h, pos, U(a), n);
    // This form has no count to hand back; success has to mean all n bytes, which the comparison
    // then proves.
    if (variant == 2 && r == 0)
        got = n;
    if (r || got != n)
        return 0;
    return host_read(f, b, n, eoff + pos) && memcmp(a, b, n) == 0;
}

// expect is the path below the mount, or null where the path must be refused. Repeated slashes
// collapse, while dot components, backslashes, an empty path and any mount name but exactly "rom"
// are refused. The summary in probe_fs prints 18 as a fixed number, so change it with the table.
const struct { const char* path; const char* expect; } probe_paths[] = {
    {"rom:/a/b.bin", "a/b.bin"}, {"rom://a/b.bin", "a/b.bin"}, {"rom:///a/b.bin", "a/b.bin"}, {"rom:/a", "a"},
    {"rom:/../main", nullptr}, {"rom://../a", nullptr}, {"rom:/a/../b", nullptr}, {"rom:/a/./b", nullptr},
    {"rom:/a//b", "a/b"}, {"rom:/a\\b", nullptr}, {"rom:/", nullptr}, {"rom://", nullptr}, {"rom:a", nullptr},
    {"ro:/a", nullptr}, {"romx:/a", nullptr}, {"rom:/.", nullptr}, {"rom:/..", nullptr}, {"ROM:/a", nullptr},
};

// Moves *row forward to the next file that lies loose on the host and opens that one. Callers must
// use the changed row afterwards. The search stops at the last row, and if that has no host file
// either the probe ends.
PlatFile source_open(uint64_t* row)
{
    char p[4200];
    uint64_t n = romfs_file_count();
    while (*row + 1 < n && !romfs_source_path(*row, p, sizeof p))
        (*row)++;
    PlatFile f = romfs_source_path(*row, p, sizeof p) ? plat_file_open(p) : nullptr;
    if (!f)
        rt_fatal("probe-fs: cannot open the host file of RomFS row %llu", (unsigned long long)*row);
    return f;
}

// The number of distinct game files compared byte for byte with their host
// files among the 64 samples: 0 when every file lies inside a .nx package.
int probe_romfs(void)
{
    uint64_t rows = romfs_file_count();
    char p[4200];
    int any = 0;
    uint64_t largest = 0, lsize = 0;
    // Finds the largest loose file, which is compared as an extra sample, and whether there is a
    // loose file at all.
    for (uint64_t i = 0; i < rows; i++) {
        uint64_t sz;
        if (romfs_source_path(i, p, sizeof p)) {
            romfs_entry(i, nullptr, &sz);
            if (!any || sz > lsize)
                largest = i, lsize = sz;
            any = 1;
        }
    }
    if (!any) {
        rt_log("probe-fs: %llu RomFS files, all inside a .nx package: reads not compared (Qelt --unpack checks them)",
               (unsigned long long)rows);
        return 0;
    }
    uint8_t* a = (uint8_t*)malloc(8u << 20);
    uint8_t* b = (uint8_t*)malloc(8u << 20);
    if (!a || !b)
        rt_fatal("fs: %s", "probe buffers");
    // Spreads the samples over the index: 6,400 rows give a stride of 100 and the rows 0, 100 and
    // so on up to 6,300. The test needs at least 64 rows; with fewer the stride is 0, nothing is
    // sampled and the folder test after the loop is fatal.
    uint64_t stride = rows / 64, passes = 0, far = 0, big = 0;
    uint64_t compared[64];
    int ncompared = 0;
    double mib = 0;
    int64_t folder = -1;
    if (stride) {
        // Rounds 0 to 63 are the spread samples, round 64 is the largest file.
        for (int k = 0; k < 65; k++) {
            uint64_t row = k < 64 ? (uint64_t)k * stride : largest;
            PlatFile f = source_open(&row);
            uint64_t eoff, size;
            const char* name = romfs_entry(row, &eoff, &size);
            snprintf(p, sizeof p, "rom:/%s", name);
            // Remembers the first sample that suits the prefix tests below: they compare 256 bytes
            // and cut the name at its last slash.
            if (folder < 0 && strchr(name, '/') && size >= 256)
                folder = (int64_t)row;
            // 9 and 7 are not answers that can pass, so a call that succeeds without writing its
            // output is caught: type must become 1 and got must become 0.
            uint32_t type = 9;
            uint64_t h = 0, fsz = 0, got = 7;
            bool ok = fs_call(ETYPE, U(&type), U(p)) == 0 && type == 1 && fs_call(OPEN, U(&h), U(p), 1) == 0 &&
                      romfs_handle(h) && fs_call(SIZE, U(&fsz), h) == 0 && fsz == size;
            // k % 3 rotates through the three ReadFile forms, so neighbouring samples use
            // different ones.
            if (ok && size <= (8u << 20)) {
                ok = compare_range(f, h, eoff, 0, size, k % 3, a, b);
                mib += (double)size / 1048576.0;
            } else if (ok) {
                // Too big for the buffers: the first 8 MiB and the last 64 KiB are compared, the
                // tail with the next form of ReadFile.
                ok = compare_range(f, h, eoff, 0, 8u << 20, k % 3, a, b) &&
                     compare_range(f, h, eoff, size - 65536, 65536, (k + 1) % 3, a, b);
                mib += 8 + 1.0 / 16;
            }
            // Reading exactly at the end succeeds with 0 bytes; one byte past it is an error.
            ok = ok && fs_call(READ, U(&got), h, size, U(a), 1) == 0 && got == 0 &&
                 fs_call(READ, U(&got), h, size + 1, U(a), 1) == FS_BAD_ROMFS;
            // h stays 0 when the open was never reached or gave no handle.
            if (h)
                fs_call(CLOSE, h);
            plat_file_close(f);
            check(ok, "sampled RomFS file %d (index row %llu)", k, (unsigned long long)row);
            // The largest file is left out of these totals, which are printed as so many of 64.
            if (k < 64) {
                // Rows inside a package move to the next loose file: count each file once.
                bool seen = false;
                for (int i = 0; i < ncompared && !seen; i++)
                    seen = compared[i] == row;
                if (!seen)
                    compared[ncompared++] = row;
                passes += ok;
                // Files at or past 4 GiB in their host file show that offsets are not cut to 32
                // bits.
                far += eoff >= (4ull << 30);
                big += size > (8u << 20);
            }
        }
        printf("romfs: %llu of %d sampled files equal their host file at the index offset (%llu at offsets past 4 "
               "GiB, %llu over 8 MiB compared by head and tail, %.1f MiB compared), EOF reads ok\n",
               (unsigned long long)passes, 64, (unsigned long long)far, (unsigned long long)big, mib);
        printf("romfs: largest file (%.1f MiB): head and tail equal its host file\n", (double)lsize / 1048576.0);
    }
    if (folder < 0)
        rt_fatal("fs: %s", "no sampled file in a folder");
    // This row was stored after source_open had moved it, so it is a loose file and stays where it
    // is here.
    uint64_t row = (uint64_t)folder, eoff, size;
    PlatFile f = source_open(&row);
    const char* name = romfs_entry(row, &eoff, &size);
    bool same = host_read(f, b, 256, eoff);
    // The precision takes s characters from the string of slashes, giving one, two and three of
    // them in turn.
    for (int s = 1; s <= 3; s++) {
        snprintf(p, sizeof p, "rom:%.*s%s", s, "///", name);
        uint32_t type = 9;
        uint64_t h = 0, got = 0;
        same = same && fs_call(ETYPE, U(&type), U(p)) == 0 && type == 1 && fs_call(OPEN, U(&h), U(p), 1) == 0 &&
               fs_call(READ, U(&got), h, 0, U(a), 256) == 0 && got == 256 && memcmp(a, b, 256) == 0;
        if (h)
            fs_call(CLOSE, h);
    }
    check(same, "rom:/, rom:// and rom:/// do not open the same file");
    uint32_t type = 9;
    // Cuts the name at its last slash: a/b.bin is asked for as rom:/a, which must be a directory
    // (type 0).
    snprintf(p, sizeof p, "rom:/%.*s", (int)(strrchr(name, '/') - name), name);
    check(fs_call(ETYPE, U(&type), U(p)) == 0 && type == 0, "a sampled file's folder");
    uint64_t h = 0;
    snprintf(p, sizeof p, "rom://../%s", name);
    check(fs_call(OPEN, U(&h), U(p), 1) == FS_NOT_FOUND, "rom://../<file> opens");
    snprintf(p, sizeof p, "rom:/%s.absent", name);
    check(fs_call(OPEN, U(&h), U(p), 1) == FS_NOT_FOUND, "an absent file opens");
    uint32_t up = fs_call(OPEN, U(&h), U("rom:/../main"), 1);
    // The file does not exist, yet the answer must be read-only and not "not found": the open mode
    // is judged before the name.
    uint32_t w1 = fs_call(OPEN, U(&h), U("rom:/absent"), 2);
    snprintf(p, sizeof p, "rom:/%s", name);
    uint32_t w2 = fs_call(OPEN, U(&h), U(p), 3);
    printf("romfs: rom:/, rom://, rom:/// same file: %s; rom:/../main -> %#x; write open -> %#x, %#x\n",
           same ? "yes" : "no", up, w1, w2);
    check(up == FS_NOT_FOUND, "rom:/../main -> %#x, expected 0x202", up);
    check(w1 == FS_READ_ONLY && w2 == FS_READ_ONLY, "write open -> %#x/%#x, expected 0x6402", w1, w2);
    plat_file_close(f);
    // Overlay files come from files of their own, so host reads start at offset 0 there. Each is
    // compared over its first 8 MiB at most.
    size_t no = romfs_overlay_count(), served = 0;
    for (size_t k = 0; k < no; k++) {
        const char* file;
        uint64_t osz;
        int added;
        const char* on = romfs_overlay(k, &file, &osz, &added);
        snprintf(p, sizeof p, "rom:/%s", on);
        uint64_t oh = 0, fsz = 0, got = 0, n = osz < (8u << 20) ? osz : (8u << 20);
        bool ok = fs_call(ETYPE, U(&type), U(p)) == 0 && type == 1;
        // An added file may sit in a folder that the index does not have, so its folder must show
        // up as a directory too. A name without a slash has no folder to ask for.
        if (ok && added && strchr(on, '/')) {
            char d[4200];
            snprintf(d, sizeof d, "rom:/%.*s", (int)(strrchr(on, '/') - on), on);
            ok = fs_call(ETYPE, U(&type), U(d)) == 0 && type == 0;
        }
        PlatFile of = plat_file_open(file);
        ok = ok && of && fs_call(OPEN, U(&oh), U(p), 1) == 0 && fs_call(SIZE, U(&fsz), oh) == 0 && fsz == osz &&
             fs_call(READ, U(&got), oh, 0, U(a), n) == 0 && got == n && host_read(of, b, n, 0) && !memcmp(a, b, n);
        if (oh)
            fs_call(CLOSE, oh);
        if (of)
            plat_file_close(of);
        check(ok, "overlay %zu (%s)", k, added ? "added" : "replacement");
        served += ok;
    }
    if (no)
        printf("romfs: %zu of %zu overlay files served from their overlay\n", served, no);
    free(a);
    free(b);
    return ncompared;
}

// Makes a folder of its own for the test: mkdtemp replaces the six X with a unique ending. Any
// failure ends the probe, since without it the tests would have no place to write.
void make_temp(char* out, size_t cap, const char* stem)
{
    char tmp[1024];
    if (!plat_temp_dir(tmp, sizeof tmp) || (size_t)snprintf(out, cap, "%s/%s-%u-XXXXXX", tmp, stem, plat_process_id()) >= cap ||
        !mkdtemp(out))
        rt_fatal("fs: %s", "temporary directory");
}

// Creates the parent folders first. The path must contain a slash, because strrchr finds the end
// of the folder part.
void write_file(const char* path, const void* d, size_t n, const char* what)
{
    plat_file_mkdir_p(std::string(path).substr(0, strrchr(path, '/') - path).c_str());
    if (!plat_file_write(path, d, n))
        rt_fatal("fs: %s", what);
}

// Migrates an old profile twice: first into a new one that has a save folder but no account, then
// again after the new one has received its account. The first run must copy, the second must
// change nothing.
void probe_migrate(void)
{
    static const uint8_t uid[16] = {1, 2, 3}, other[16] = {9};
    char base[1100], from[1100], to[1100], p[1200];
    make_temp(base, sizeof base, "qelt-probe-migrate");
    if ((size_t)snprintf(from, sizeof from, "%s/profile", base) >= sizeof from ||
        (size_t)snprintf(to, sizeof to, "%s/morvanedata/profile", base) >= sizeof to)
        rt_fatal("fs: %s", "temporary directory");
    const char* dirs[] = {"save/0000000000000000aaaaaaaaaaaaaaaa", "players/2", "temp"};
    for (const char* d : dirs) {
        snprintf(p, sizeof p, "%s/%s", from, d);
        plat_file_mkdir_p(p);
    }
    snprintf(p, sizeof p, "%s/account.uid", from);
    write_file(p, uid, 16, "probe account.uid");
    snprintf(p, sizeof p, "%s/save/0000000000000000aaaaaaaaaaaaaaaa/slot", from);
    write_file(p, "progress", 8, "probe save");
    // Puts a save folder into the new profile before the copy. It has no account.uid, so migration
    // still runs, but must leave this entry alone.
    snprintf(p, sizeof p, "%s/save/x", to);
    plat_file_mkdir_p(p);
    fs_host_migrate_profile(from, to);
    auto has_uid = [&](const uint8_t* want) {
        char q[1200];
        snprintf(q, sizeof q, "%s/account.uid", to);
        uint64_t n = 0;
        uint8_t* d = plat_file_read(q, &n);
        bool ok = d && n == 16 && memcmp(d, want, 16) == 0;
        free(d);
        return ok;
    };
    // As used below, 0 is a file, 1 a directory and a negative number means that nothing is there.
    auto kind = [&](const char* root, const char* rel) {
        char q[1200];
        snprintf(q, sizeof q, "%s/%s", root, rel);
        return plat_fs_kind(q);
    };
    check(has_uid(uid), "migrate: account.uid copied");
    // An entry that exists is kept whole and not merged: x stays, and the old profile's slot file
    // must not appear beside it.
    check(kind(to, "save/x") == 1 && kind(to, "save/0000000000000000aaaaaaaaaaaaaaaa/slot") < 0,
          "migrate: an entry already in the new profile kept as it was");
    check(kind(to, "players/2") == 1 && kind(to, "temp") < 0, "migrate: players copied, temp not");
    check(kind(to, "migrating") < 0 && kind(from, "save/0000000000000000aaaaaaaaaaaaaaaa/slot") == 0,
          "migrate: staging gone, the old profile intact");
    // The old profile now has another account. If the second run copied again, has_uid(uid) would
    // find 9 in place of 1, 2, 3.
    snprintf(p, sizeof p, "%s/account.uid", from);
    write_file(p, other, 16, "probe account.uid");
    fs_host_migrate_profile(from, to);
    check(has_uid(uid), "migrate: a profile with an account untouched");
    fs_remove_tree(base);
    printf("migrate: an old profile copied into a new one without an account, never over one\n");
}

// ---- storage ---------------------------------------------------------------------------

FsSaveFolders save_folders(void)
{
    FsSaveFolders f;
    fs_save_folders(&f);
    return f;
}

// Shared scratch buffer: tx_write fills it and both read helpers overwrite it, so it holds only
// the last transfer.
uint8_t tx_buf[4096];
uint64_t g_uid[2], g_other[2];

// Called after a Commit and before looking at the save on disk, so that the check does not race
// with work still in progress.
void wait_commit(void) { fs_save_flush(); }

// Writes one generation: 4096 bytes, each equal to g, so g must stay below 256. A file that exists
// is overwritten in place. It is created at full size because mode 2 may not make a file grow.
int tx_write(const char* path, int g)
{
    memset(tx_buf, g, sizeof tx_buf);
    uint32_t r = fs_call(CREATE, U(path), 4096);
    if (r && r != FS_EXISTS)
        return 0;
    uint64_t h = 0, opt = 0;
    if (fs_call(OPEN, U(&h), U(path), 2))
        return 0;
    r = fs_call(WRITE, h, 0, U(tx_buf), 4096, U(&opt));
    fs_call(CLOSE, h);
    return r == 0;
}

// The generation held in tx_buf, or -2 when its bytes differ, as they would after a write that was
// only half done.
int all_same(void)
{
    for (int i = 1; i < 4096; i++)
        if (tx_buf[i] != tx_buf[0])
            return -2;
    return tx_buf[0];
}

// What the game sees through its mount: the generation, -1 if the file cannot be opened, -2 if it
// is short or mixed.
int tx_read(const char* path)
{
    uint64_t h = 0, got = 0;
    if (fs_call(OPEN, U(&h), U(path), 1))
        return -1;
    uint32_t r = fs_call(READ, U(&got), h, 0, U(tx_buf), 4096);
    fs_call(CLOSE, h);
    return r || got != 4096 ? -2 : all_same();
}

// The same answer read straight from the committed folder, past the overrides, so uncommitted
// writes must not show up here.
int tx_read_committed(const char* name)
{
    char p[1200];
    snprintf(p, sizeof p, "%s/%s", save_folders().save, name);
    PlatFile f = plat_file_open(p);
    if (!f)
        return -1;
    int ok = host_read(f, tx_buf, 4096, 0);
    plat_file_close(f);
    return ok ? all_same() : -2;
}

bool idle(void) { return !fs_save_busy(); }

// Puts storage through a simulated restart and mounts the save again. Later reads see what a new
// start would find after its recovery.
void probe_restart(void)
{
    fs_save_restart();
    check(fs_call(MOUNT_SAVE_, U("save"), U(g_uid)) == 0, "MountSaveData after a restart");
}

// True while a staged copy, new or old, or a ready mark is still there. After recovery none of
// them may be left.
int staging_left(void)
{
    FsSaveFolders f;
    fs_save_folders(&f);
    return plat_fs_kind(f.staged_new) >= 0 || plat_fs_kind(f.staged_old) >= 0 || f.ready[0];
}

// Needs the save mounted and leaves it mounted, with both test files deleted again. Every write is
// a numbered generation, so one number tells which commit a file comes from.
void probe_save_tx(void)
{
    const char *A = "save:/tx_a.sav", *B = "save:/tx_b.sav", *C = "save:/tx_c.sav";
    bool w = tx_write(A, 1) && tx_write(B, 1);
    fs_call(COMMIT, U("save"));
    wait_commit();
    check(w && tx_read_committed("tx_a.sav") == 1, "Commit of generation 1");
    w = tx_write(A, 2) && tx_write(C, 2);
    check(w, "uncommitted writes");
    // The working copy is at generation 2 while the disk is still at 1, and tx_c has never been
    // committed, hence the -1.
    check(tx_read(A) == 2 && tx_read(C) == 2, "reads do not see the game's uncommitted writes");
    check(tx_read_committed("tx_a.sav") == 1 && tx_read_committed("tx_c.sav") == -1,
          "an uncommitted write reached the committed save");
    probe_restart();
    check(tx_read(A) == 1 && tx_read(C) == -1, "an uncommitted write survived a restart");
    w = tx_write(A, 3) && tx_write(B, 3);
    uint32_t r = fs_call(COMMIT, U("save"));
    wait_commit();
    check(w && r == 0, "Commit of generation 3");
    probe_restart();
    check(tx_read(A) == 3 && tx_read(B) == 3, "a commit lost in a restart");
    check(tx_write(A, 4), "write before Unmount");
    fs_call(UNMOUNT, U("save"));
    check(fs_call(MOUNT_SAVE_, U("save"), U(g_uid)) == 0 && tx_read(A) == 3, "Unmount without Commit kept the change");

    // X is the generation that must be found after recovery, s the commit step to crash at. Every
    // round writes a fresh generation g to both files, so old and new can be told apart.
    int X = 3, s = 1, points = 0, olds = 0, news = 0, mixed = 0, G = 3;
    for (int g = 5; g <= 67; g++) {
        G = g;
        w = tx_write(A, g) && tx_write(B, g);
        // Armed after the writes, so only the Commit is hit, and disarmed once it has ended.
        fs_save_crash_at(s);
        r = fs_call(COMMIT, U("save"));
        wait_commit();
        fs_save_crash_at(0);
        // No crash means that s is past the last step: if step 9 goes through, there are 8 crash
        // points. This is the way the loop normally ends.
        if (!fs_save_crashed()) {
            points = s - 1;
            check(w && r == 0 && tx_read_committed("tx_a.sav") == g && tx_read_committed("tx_b.sav") == g,
                  "Commit after the crash points");
            X = g;
            break;
        }
        probe_restart();
        int a = tx_read(A), b = tx_read(B);
        // Either both files are old or both are new; anything else is a torn save. After a new one
        // X moves to g, so the check below holds for both outcomes and the next round expects the
        // right value.
        if (a == X && b == X)
            olds++;
        else if (a == g && b == g)
            news++, X = g;
        else
            mixed++;
        check(w && a == X && b == X, "crash at commit step %d: tx_a %d, tx_b %d (old %d, new %d)", s, a, b, X, g);
        check(!staging_left(), "crash at commit step %d: staging left after recovery", s);
        s++;
    }
    // Both outcomes must occur: only old ones would mean that no crash came after the point of no
    // return, only new ones that none came before it.
    check(points >= 4 && olds >= 1 && news >= 1 && mixed == 0, "crash points: %d (%d old, %d new, %d mixed)", points,
          olds, news, mixed);
    static char before[64][48], after[64][48];
    int nb = fs_save_backups(before);
    int real = 0;
    // Counts the folders whose names do not start with a dot; after all these commits exactly
    // three backups must remain.
    plat_fs_list(save_folders().backup, [](const char* n, int kind, uint64_t, void* p) -> int {
        *(int*)p += kind == 1 && n[0] != '.';
        return 1;
    }, &real);
    check(real == 3, "save-backup holds %d saves", real);
    // Only tx_a changes here, while tx_b keeps its bytes.
    tx_write(A, G + 1);
    fs_call(COMMIT, U("save"));
    wait_commit();
    char pa[1200], pb[1200];
    snprintf(pa, sizeof pa, "%s/tx_a.sav", save_folders().save);
    snprintf(pb, sizeof pb, "%s/tx_b.sav", save_folders().save);
    // The unchanged file must be shared with a backup through a hard link, so it has two links or
    // more. The changed one must be a file of its own with a single link, or writing it would have
    // altered the backup too.
    int la = plat_fs_links(pa), lb = plat_fs_links(pb);
    check(tx_read_committed("tx_a.sav") == G + 1 && tx_read_committed("tx_b.sav") == X && lb >= 2 && la == 1,
          "Commit of one changed file: tx_a %d links, tx_b %d links", la, lb);
    // The same bytes are written and committed once more. The list of backups must keep its length
    // and its names, so no older backup is pushed out by a save that changed nothing.
    nb = fs_save_backups(before);
    tx_write(A, G + 1);
    r = fs_call(COMMIT, U("save"));
    wait_commit();
    int na = fs_save_backups(after);
    bool same = na == nb;
    for (int i = 0; same && i < na; i++)
        same = strcmp(before[i], after[i]) == 0;
    check(r == 0 && tx_read_committed("tx_a.sav") == G + 1 && same, "a Commit of unchanged bytes made a backup");
    // Writes again without waiting for the Commit. Generation G + 3 must be visible to the game
    // but must not slip into the save that was committed as G + 2.
    bool w1 = tx_write(A, G + 2);
    r = fs_call(COMMIT, U("save"));
    tx_write(A, G + 3);
    // What the next Commit has to leave on disk.
    int e = w1 && r == 0 ? G + 3 : G + 2;
    check(tx_read(A) == G + 3 && tx_read_committed("tx_a.sav") == G + 2, "a write right after Commit: committed tx_a %d, expected %d",
          tx_read_committed("tx_a.sav"), G + 2);
    r = fs_call(COMMIT, U("save"));
    check(r == 0, "Commit before Unmount");
    // No wait here on purpose: Unmount itself must not lose a Commit that has just been accepted.
    fs_call(UNMOUNT, U("save"));
    check(tx_read_committed("tx_a.sav") == e && fs_call(MOUNT_SAVE_, U("save"), U(g_uid)) == 0 && tx_read(A) == e,
          "an Unmount right after Commit lost it");
    // Keeps a file of the committed save open across two Commits and a restart. Commit has to
    // succeed all the same, and the game must get the new data back.
    PlatFile held = plat_file_open(pb);
    tx_write(A, e + 1);
    r = fs_call(COMMIT, U("save"));
    wait_commit();
    check(r == 0, "Commit with a committed file held open");
    probe_restart();
    int v = tx_read(A);
    check(v == e + 1, "a Commit made while a committed file was held open, after a restart: tx_a %d, expected %d", v, e + 1);
    e += 2;
    tx_write(A, e);
    r = fs_call(COMMIT, U("save"));
    wait_commit();
    check(r == 0 && tx_read(A) == e, "a second Commit while held open");
    // With the file released, the next start must bring the disk up to the latest generation too,
    // so this time the folder is read directly.
    if (held)
        plat_file_close(held);
    probe_restart();
    v = tx_read(A);
    int d = tx_read_committed("tx_a.sav");
    check(v == e && d == e && tx_read_committed("tx_b.sav") == X,
          "the held-open Commits after the file was closed and a restart: tx_a %d, on disk %d, expected %d", v, d, e);
    // 99 stays uncommitted: the read-only mount must show e, the committed value, and not the
    // working copy.
    tx_write(A, 99);
    uint64_t h = 0;
    bool ro = fs_call(MOUNT_RO, U("ro"), QELT_GAME_APPLICATION_ID, U(g_uid)) == 0 && tx_read("ro:/tx_a.sav") == e &&
              fs_call(OPEN, U(&h), U("ro:/tx_a.sav"), 2) == FS_READ_ONLY &&
              fs_call(CREATE, U("ro:/x"), 0) == FS_READ_ONLY &&
              fs_call(RENAME, U("save:/tx_a.sav"), U("ro:/y")) == FS_BAD_PATH;
    check(ro, "MountSaveDataReadOnly");
    fs_call(UNMOUNT, U("ro"));
    // The result codes are joined with OR, so a single failure leaves r other than 0. Deleting
    // tx_a also gets rid of the uncommitted 99.
    r = fs_call(DELETE, U(A)) | fs_call(DELETE, U(B));
    r |= fs_call(COMMIT, U("save"));
    wait_commit();
    check(r == 0 && tx_read_committed("tx_a.sav") == -1, "Commit of deletions");
    char rod[1200], rof[1300];
    // Leaves a read-only file in a read-only folder of the working copy. The folder is protected
    // last, since the file has to be created in it first.
    snprintf(rod, sizeof rod, "%s/ro_dir", save_folders().work);
    snprintf(rof, sizeof rof, "%s/ro.sav", rod);
    bool made = plat_fs_mkdir(rod) == 0 && plat_file_write(rof, "x", 1) && plat_file_set_readonly(rof, 1) &&
                plat_file_set_readonly(rod, 1);
    check(made, "read-only leftovers in the working copy");
    probe_restart();
    check(plat_fs_kind(rod) < 0, "the next start deleted a working copy with read-only folders");
    printf("save tx: uncommitted writes visible to the game and dropped by a restart and by Unmount, commits kept; a "
           "crash at each of %d commit steps recovers to the old save %d times, the new one %d times, mixed %d "
           "times; %d backups\n",
           points, olds, news, mixed, real);
}

void probe_storage(void)
{
    char prof[1100];
    make_temp(prof, sizeof prof, "qelt-probe-fs");
    // The profile can only be chosen before storage is first used. Going on after that could run
    // the tests on another profile than the temporary one, so this is fatal.
    if (fs_storage_started())
        rt_fatal("fs_host_set_profile after the first storage use");
    fs_host_set_profile(prof);
    fs_storage_start();
    account_uid(g_uid);
    // Another user, one bit away from the real one.
    g_other[0] = g_uid[0] ^ 1, g_other[1] = g_uid[1];
    static uint8_t data[65536], back[65536], ents[8 * 784];
    // 7 * i repeats every 256 bytes; adding i >> 8 shifts each block by one, so byte 0 is 0 and
    // byte 256 is 1. Data read from a wrong block offset therefore does not match.
    for (int i = 0; i < 65536; i++)
        data[i] = (uint8_t)((7 * i + (i >> 8)) % 256);
    const char* F = "save:/probe.sav";
    uint64_t zero = 0, one = 1, h = 0, h2 = 0, got = 0;
    int64_t sz = 0, cnt = 0;
    uint32_t type = 9;
    check(fs_call(MOUNT_SAVE_, U("save"), U(g_other)) == FS_NO_STORAGE, "MountSaveData for another user");
    check(fs_call(MOUNT_SAVE_, U("save"), U(g_uid)) == 0, "MountSaveData");
    check(fs_call(MOUNT_SAVE_, U("save"), U(g_uid)) == FS_EXISTS, "MountSaveData twice");
    check(fs_call(EXISTS, QELT_GAME_APPLICATION_ID, U(g_uid)) == 1 &&
          fs_call(EXISTS, QELT_GAME_APPLICATION_ID + 0x1000, U(g_uid)) == 0, "IsSaveDataExisting");
    check(fs_call(MOUNT_RO, U("other"), QELT_GAME_APPLICATION_ID + 0x1000, U(g_uid)) == FS_NO_STORAGE,
          "MountSaveDataReadOnly of another title");
    check(idle(), "idle at start");
    // From here to the Commit the save has uncommitted changes, so idle() must stay false even
    // with no file open.
    check(fs_call(CREATE, U(F), 0) == 0 && !idle(), "CreateFile");
    check(fs_call(CREATE, U(F), 0) == FS_EXISTS, "CreateFile twice");
    check(fs_call(OPEN, U(&h), U(F), 2) == 0, "OpenFile for writing");
    // The file is empty, so any write makes it grow; mode 2 alone refuses that, and mode 6 (write
    // 2 plus append 4) below allows it.
    check(fs_call(WRITE, h, 0, U(data), 16, U(&zero)) == FS_NO_APPEND, "a growing write without append");
    fs_call(CLOSE, h);
    check(fs_call(OPEN, U(&h), U(F), 6) == 0, "OpenFile for append");
    check(fs_call(WRITE, h, 0, U(data), 0x8000, U(&zero)) == 0 &&
          fs_call(WRITE, h, 0x8000, U(data + 0x8000), 0x8000, U(&one)) == 0, "WriteFile");
    check(fs_call(SIZE, U(&sz), h) == 0 && sz == 0x10000, "GetFileSize after writing");
    check(fs_call(READ, U(&got), h, 0, U(back), 16) == FS_BAD_MODE, "ReadFile on a write-only handle");
    check(fs_call(FLUSH, h) == 0, "FlushFile");
    check(!idle(), "a save file open for writing does not count as a save in progress");
    fs_call(CLOSE, h);
    check(!idle(), "closed but uncommitted save data does not count as a save in progress");
    uint32_t r = fs_call(COMMIT, U("save"));
    wait_commit();
    check(r == 0 && idle(), "Commit");
    check(fs_call(COMMIT, U("nomount")) == FS_NOT_FOUND, "Commit of an unknown mount");
    for (const char* bad : {"save:/../x", "save:/a\\b", "save:/a:b", "save:/a."})
        check(fs_call(CREATE, U(bad), 0) == FS_BAD_PATH, "%s", bad);
    check(fs_call(CREATE, U("nomount:/x"), 0) == FS_NOT_FOUND, "a path on no mount");
    check(fs_call(MKDIR, U("save:/dir")) == 0 && fs_call(CREATE, U("save:/dir/inner.bin"), 8) == 0, "CreateDirectory");
    check(fs_call(ETYPE, U(&type), U("save:/dir")) == 0 && type == 0, "GetEntryType (directory)");
    // Mode 3 lists directories and files, mode 2 further down files only. The expected 2 are dir
    // and probe.sav; inner.bin lies one level deeper.
    check(fs_call(OPENDIR, U(&h), U("save:/"), 3) == 0, "OpenDirectory");
    check(fs_call(READDIR, U(&cnt), U(ents), h, 8) == 0 && cnt == 2, "ReadDirectory count %lld", (long long)cnt);
    bool dir_ok = false, file_ok = false;
    // An entry takes 784 bytes: the name at 0, the type at 772 and the 64-bit size at 776.
    for (int i = 0; i < cnt && i < 8; i++) {
        uint8_t* e = ents + 784 * i;
        int64_t esz;
        memcpy(&esz, e + 776, 8);
        dir_ok |= !strcmp((char*)e, "dir") && e[772] == 0;
        file_ok |= !strcmp((char*)e, "probe.sav") && e[772] == 1 && esz == 0x10000;
    }
    check(dir_ok && file_ok, "ReadDirectory entries");
    // The handle keeps its position, so a second read finds nothing more and still succeeds.
    check(fs_call(READDIR, U(&cnt), U(ents), h, 8) == 0 && cnt == 0, "ReadDirectory at the end");
    fs_call(CLOSEDIR, h);
    fs_call(OPENDIR, U(&h), U("save:/"), 2);
    check(fs_call(READDIR, U(&cnt), U(ents), h, 8) == 0 && cnt == 1 && ents[772] == 1, "ReadDirectory, files only");
    fs_call(CLOSEDIR, h);
    r = fs_call(COMMIT, U("save"));
    wait_commit();
    check(r == 0, "Commit of the directories");
    fs_call(UNMOUNT, U("save"));
    check(fs_call(OPEN, U(&h), U(F), 1) == FS_NOT_FOUND, "open after Unmount");
    check(fs_call(MOUNT_SAVE_, U("save"), U(g_uid)) == 0, "MountSaveData again");
    check(fs_call(OPEN, U(&h), U(F), 1) == 0, "reopen");
    check(fs_call(SIZE, U(&sz), h) == 0 && sz == 0x10000 && fs_call(READ_X, h, 0, U(back), 0x10000) == 0 &&
          memcmp(back, data, 0x10000) == 0, "reopened bytes");
    // 0xFFF6 is 10 bytes before the end at 0x10000, so a request for 100 returns 10.
    check(fs_call(READ, U(&got), h, 0xFFF6, U(back), 100) == 0 && got == 10, "short read at the end");
    check(fs_call(WRITE, h, 0, U(data), 1, U(&zero)) == FS_BAD_MODE, "WriteFile on a read-only handle");
    fs_call(CLOSE, h);
    char p[1200];
    // The folder is named after the user id with its high word first, so g_uid[1] is printed
    // before g_uid[0].
    snprintf(p, sizeof p, "%s/save/%016llx%016llx/probe.sav", prof, (unsigned long long)g_uid[1],
             (unsigned long long)g_uid[0]);
    uint64_t n = 0;
    uint8_t* disk = plat_file_read(p, &n);
    check(disk && n == 65536 && memcmp(disk, data, n) == 0, "the save file on disk");
    free(disk);
    check(fs_call(OPEN, U(&h), U(F), 3) == 0 && fs_call(SETSIZE, h, 100) == 0 && fs_call(SIZE, U(&sz), h) == 0 &&
          sz == 100, "SetFileSize");
    // h is still open for reading and writing; a second, read-only handle must be granted beside
    // it.
    check(fs_call(OPEN, U(&h2), U(F), 1) == 0, "a second handle on one file");
    fs_call(CLOSE, h);
    fs_call(CLOSE, h2);
    check(fs_call(RENAME, U(F), U("save:/dir/inner.bin")) == FS_EXISTS, "RenameFile over an existing file");
    check(fs_call(RENAME, U(F), U("save:/renamed.sav")) == 0 && fs_call(ETYPE, U(&type), U("save:/renamed.sav")) == 0 &&
          type == 1 && fs_call(ETYPE, U(&type), U(F)) == FS_NOT_FOUND, "RenameFile");
    check(fs_call(DELETE, U("save:/renamed.sav")) == 0 && fs_call(DELETE, U("save:/renamed.sav")) == FS_NOT_FOUND,
          "DeleteFile");
    check(fs_call(RMTREE, U("save:/dir")) == 0 && fs_call(ETYPE, U(&type), U("save:/dir")) == FS_NOT_FOUND,
          "DeleteDirectoryRecursively");
    r = fs_call(COMMIT, U("save"));
    wait_commit();
    check(r == 0 && idle(), "Commit after the changes");

    // Relies on the save being mounted with nothing uncommitted, as the Commit above leaves it.
    probe_save_tx();

    // Temporary storage needs no Commit, so a new file there must not count as a save in progress.
    check(fs_call(MOUNT_TMP, U("temp")) == 0 && fs_call(CREATE, U("temp:/t.bin"), 4) == 0 && idle(), "temporary storage");
    check(fs_call(MK_CACHE, 3, 0x100000, 0x100000) == 0 && fs_call(MK_CACHE, 3, 0x100000, 0x100000) == FS_EXISTS,
          "CreateCacheStorage");
    check(fs_call(MOUNT_CACHE_, U("cache"), 3) == 0 && fs_call(MOUNT_CACHE_, U("cache9"), 9) == FS_NO_STORAGE,
          "MountCacheStorage");
    uint64_t cl = 0;
    int32_t ccount = 0;
    // Room for four entries of 32 bytes, each starting with its cache index; the only one expected
    // is index 3.
    uint8_t info[4 * 32];
    int32_t idx = -1;
    bool cok = fs_call(OPEN_CL, U(&cl)) == 0 && fs_call(READ_CL, U(&ccount), U(info), cl, 4) == 0 && ccount == 1;
    memcpy(&idx, info, 4);
    check(cok && idx == 3, "cache storage list");
    fs_call(CLOSE_CL, cl);
    fs_call(PRIO, 1);
    fs_call(UNMOUNT, U("cache"));
    fs_call(UNMOUNT, U("temp"));
    check(fs_call(RM_CACHE, 3) == 0, "DeleteCacheStorage");
    fs_call(UNMOUNT, U("save"));
    fs_remove_tree(prof);
    bool gone = plat_fs_kind(prof) < 0;
    // Counted as a check only when it fails, so a good run does not add to the number of checks.
    if (!gone)
        check(false, "the temporary profile was not deleted");
    printf("storage: save create/write/commit/reopen, directories, rename/delete, temporary and cache storage in a "
           "temporary profile: %s; profile deleted: %s\n",
           failures ? "see FAIL lines" : "ok", gone ? "yes" : "no");
}

} // namespace

// Looks up the overrides, sets up the Cpu, then runs the mount, path, RomFS, migration and storage
// tests in that order. The mount must come first because the RomFS test opens rom: paths, and the
// register test last because it covers every call before it.
int probe_fs(void)
{
    fs_init();
    for (int i = 0; i < NSYM; i++) {
        // A missing override is fatal rather than a failed check, as every later call goes through
        // this table.
        GuestFn fn = hostfn_override(probe_symbols[i]);
        if (!fn)
            rt_fatal("probe-fs: no HOST_OVERRIDE for %s", probe_symbols[i]);
        probe_addr[i] = hostfn_register(probe_symbols[i], fn);
    }
    printf("overrides: %d nn::fs overrides registered\n", NSYM);
    pcpu = (Cpu*)aligned_alloc(64, sizeof(Cpu));
    pstack = mem_kernel_alloc(0x10000, 16);
    if (!pcpu || !pstack)
        rt_fatal("fs: %s", "probe Cpu");
    memset(pcpu, 0, sizeof(Cpu));
    // The stack grows downwards, so sp starts at the end of the 64 KiB block.
    pcpu->sp = (uint64_t)(uintptr_t)pstack + 0x10000;
    pcpu->excl_addr = ~0ull;
    // Known values, 6419 to 6429, in the registers that a callee must preserve.
    for (int i = 19; i <= 29; i++)
        pcpu->x[i] = 6400 + (uint64_t)i;
    fs_call(INIT);
    uint64_t rows = romfs_file_count();
    // Starts with all bits set, so that the expected 0 must have been written by the call.
    uint64_t qs = ~0ull;
    check(fs_call(QUERY_ROM, U(&qs)) == 0 && qs == 0, "QueryMountRomCacheSize");
    check(fs_call(MOUNT_ROM, U("rom"), 0, 0) == 0, "MountRom(\"rom\")");
    // Mounting rom twice is allowed, unlike a save, where the second mount returns FS_EXISTS.
    check(fs_call(MOUNT_ROM, U("rom"), 0, 0) == 0, "MountRom(\"rom\") again");
    check(fs_call(MOUNT_ROM, U("../x"), 0, 0) == FS_BAD_ROMFS, "MountRom with a bad name");
    bool paths_ok = true;
    char buf[1024];
    for (const auto& c : probe_paths) {
        const char* got = romfs_path_relative("rom", c.path, buf);
        // First both must agree on whether the path is refused, and only then are the texts
        // compared.
        if ((got == nullptr) != (c.expect == nullptr) || (got && strcmp(got, c.expect) != 0)) {
            printf("  FAIL: romfs_path_relative(\"rom\", \"%s\") = %s%s%s\n", c.path, got ? "\"" : "",
                   got ? got : "NULL", got ? "\"" : "");
            paths_ok = false;
        }
    }
    // The whole table counts as one check, however many of its rows fail; each bad row has printed
    // its own line.
    checks++;
    failures += !paths_ok;
    // The table always uses the mount name "rom", so the empty name is tried here.
    check(!romfs_path_relative("", ":/a", buf), "romfs_path_relative accepts an empty mount or path");
    printf("paths: %u romfs_path normalisation cases: %s\n", 18u, paths_ok ? "ok" : "FAIL");
    int sampled = probe_romfs();
    probe_migrate();
    probe_storage();
    // sp must be back at the top of the stack and x19 to x29 unchanged after all the calls above.
    bool regs = pcpu->sp == (uint64_t)(uintptr_t)pstack + 0x10000;
    for (int i = 19; i <= 29; i++)
        regs = regs && pcpu->x[i] == 6400 + (uint64_t)i;
    check(regs, "an override lost a callee-saved register");
    mem_kernel_free(pstack, 0x10000);
    free(pcpu);
    if (failures) {
        printf("probe-fs: FAILED (%d of %d checks)\n", failures, checks);
        return 1;
    }
    printf("probe-fs: passed (%llu files, %d sampled)\n", (unsigned long long)rows, sampled);
    return 0;
}
