// The nn::fs overrides over host folders: the mount table, the path rules, the
// file and folder handle tables, listings and every call's result codes.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "sdk/fs/fs_internal.h"

namespace {

// Answers the game's file calls with host files. A handler takes its arguments from the registers
// in c->x and puts its result in x[0]; game-data paths and handles go to the romfs functions,
// others through host_path_kind, which turns "name:/rest" into a host path. Open files, folders
// and cache lists live in fixed tables, and the game holds numbers that name a slot. g_lock guards
// the tables; file I/O runs outside it with the slot pinned, and closing waits for the pins.
// Changes on the save mount are bracketed so that a commit does not copy them half done.
struct Mount {
    int kind;
    char name[32];
    char root[1024];
};
// A slot is free when h is null and closing is 0. save is set only for a file opened for writing
// on the save mount.
struct File {
    PlatFile h;
    int mode;
    int save;
    uint32_t pins;     // reads and writes in flight
    int closing;
};
// name is a heap copy owned by the list. kind is 1 for a folder; size matters for files only.
struct Listed {
    char* name;
    int kind;
    uint64_t size;
};
// Grows while a folder is listed; the array then passes to a Dir, or to listing_free on failure.
struct Listing {
    Listed* e;
    size_t n, cap;
};
// The folder's entries as they were at opening; next is the reading position, and later changes on
// disk do not show.
struct Dir {
    Listed* e;
    size_t n, next;
    int mode, used;
};
// The cache indices found at opening, at most 64, with next as the reading position.
struct CacheList {
    int list[64];
    int count, next, used;
};

// Kind 0 marks a free slot, so lookups test kind before comparing names.
Mount mounts[16];
File files[1024];
Dir dirs[256];
CacheList cache_lists[16];
PlatMutex g_lock;
// The tag tells file handles from folder handles and the low bits hold the slot: 0x200000005 is
// file 5, 0x300000007 is folder 7.
constexpr uint64_t FILE_TAG = 0x200000000ull, DIR_TAG = 0x300000000ull;
// 1 GiB, which fits the 32-bit piece length. A transfer of 2.5 GiB runs as 1, 1 and 0.5.
constexpr uint64_t PIECE = 1ull << 30;

// Copies the name and appends the entry. Capacity goes 16, 32, 64 and so on; running out of memory
// is fatal, so callers have no error to check.
void listing_add(const char* name, int kind, uint64_t size, Listing* l)
{
    if (l->n == l->cap) {
        size_t cap = l->cap ? l->cap * 2 : 16;
        void* p = realloc(l->e, cap * sizeof(Listed));
        if (!p)
            rt_fatal("fs: %s", "directory listing");
        l->e = (Listed*)p;
        l->cap = cap;
    }
    char* s = strdup(name);
    if (!s)
        rt_fatal("fs: %s", "directory listing");
    l->e[l->n++] = Listed{s, kind, size};
}

// Also works for an empty listing, where e is null and n is 0.
void listing_free(Listed* e, size_t n)
{
    for (size_t i = 0; i < n; i++)
        free(e[i].name);
    free(e);
}

void romfs_listed(const char* name, int is_dir, uint64_t size, void* ctx)
{
    listing_add(name, is_dir ? 1 : 0, size, (Listing*)ctx);
}

// On an error the entries added so far stay in l, and the caller must free them.
int host_list(const char* dir, Listing* l)
{
    return plat_fs_list(dir, [](const char* n, int kind, uint64_t size, void* p) -> int {
        listing_add(n, kind, size, (Listing*)p);
        return 1;
    }, l);
}

// A change to the save working copy in progress: from begin until the end of
// the scope no commit starts copying the working copy.
struct SaveChange {
    int on = 0;
    // Call at most once per object: a second call would begin two changes while the destructor
    // ends one.
    void begin()
    {
        save_change_begin();
        on = 1;
    }
    ~SaveChange()
    {
        // A path on another mount, or a refused one, never began a change, so there is none to
        // end.
        if (on)
            save_change_end();
    }
};

// The mutating path check: the mapping, refused on a read-only mount, and a
// change begun on the save working copy before it is made.
uint32_t save_change_path(const char* path, char* out, size_t cap, SaveChange& change)
{
    int kind = 0;
    uint32_t r = host_path_kind(path, out, cap, &kind);
    if (r)
        return r;
    if (kind == MOUNT_SAVE_RO)
        return FS_READ_ONLY;
    // The change lasts as long as the caller's object, so the caller must do its file operation
    // before that goes out of scope.
    if (kind == MOUNT_SAVE)
        change.begin();
    return FS_OK;
}

// Returns the slot, 0 to 1023, or -1 for a handle without the file tag. It does not tell whether
// the slot is in use.
int file_slot(uint64_t h)
{
    return (h & ~0x3FFull) == FILE_TAG ? (int)(h & 0x3FF) : -1;
}

// Pins an open host file for I/O outside the lock.
File* file_pin(uint64_t h)
{
    int s = file_slot(h);
    if (s < 0)
        return nullptr;
    plat_mutex_lock_shared(&g_lock);
    File* f = files[s].h && !files[s].closing ? &files[s] : nullptr;
    // Taken under the shared lock while ov_close_file sets closing under the exclusive one. Either
    // the close sees this pin and waits, or the pin attempt sees closing and returns null.
    if (f)
        __atomic_add_fetch(&f->pins, 1, __ATOMIC_ACQ_REL);
    plat_mutex_unlock_shared(&g_lock);
    return f;
}
// After this a close may reset the slot, so f must not be used again.
void file_unpin(File* f) { __atomic_sub_fetch(&f->pins, 1, __ATOMIC_ACQ_REL); }

// Common to the three read calls. At the end of the file it succeeds with fewer bytes than asked
// and reports the number in *out.
uint32_t read_file(uint64_t* out, uint64_t handle, int64_t offset, void* buffer, uint64_t size)
{
    if (romfs_handle(handle)) {
        uint32_t r = romfs_read(out, handle, offset, buffer, size);
        if (r == 0)
            game_video_file(static_cast<const uint8_t*>(buffer), (uint64_t)offset, *out);
        return r;
    }
    if (offset < 0 || !out || (!buffer && size))
        return FS_BAD_ARG;
    File* f = file_pin(handle);
    if (!f)
        return FS_BAD_ARG;
    // Bit 0 of the open mode allows reading. The pin has to be dropped on this early return too,
    // or a close would wait for ever.
    if (!(f->mode & 1)) {
        file_unpin(f);
        return FS_BAD_MODE;
    }
    uint64_t done = 0;
    while (done < size) {
        uint32_t k = (uint32_t)std::min<uint64_t>(size - done, PIECE);
        uint8_t* dst = (uint8_t*)buffer + done;
        fs_io_begin(dst, k);
        int64_t got = plat_file_pread(f->h, dst, k, (uint64_t)offset + done);
        fs_io_end(dst, k);
        // -2 is below zero as well, so the reason is logged here and the next test stops the
        // program.
        if (got == -2)
            rt_log("fs: read of %u bytes into %p refused: the buffer is not writable", k, (void*)dst);
        if (got < 0)
            rt_fatal("fs: host save read failure");
        if (got == 0)
            break;
        done += (uint64_t)got;
    }
    file_unpin(f);
    *out = done;
    return FS_OK;
}

// ---- the overrides --------------------------------------------------------------------

#define A(i) (c->x[i])
// Writing A(0) replaces the first argument, since results share that register. Handlers therefore
// read what they need from it first.
#define P(i, T) ((T)(uintptr_t)c->x[i])

void ov_open_file(Cpu* c)
{
    uint64_t* out = P(0, uint64_t*);
    const char* path = P(1, const char*);
    int mode = (int)(uint32_t)A(2);
    if (path && romfs_owns(path)) {
        A(0) = romfs_open(out, path, mode);
        return;
    }
    fs_trace(mode & 2 ? "write" : "read", path);
    // Bit 0 reads, bit 1 writes, bit 2 allows appending. Mode 4 alone is refused because it
    // neither reads nor writes; 6 opens for writing with growth.
    if (mode > 7 || mode < 0 || !out || !(mode & 3)) {
        A(0) = FS_BAD_ARG;
        return;
    }
    char host[1100];
    int kind = 0;
    uint32_t r = host_path_kind(path, host, sizeof host, &kind);
    if (r) {
        A(0) = r;
        return;
    }
    // Opening does not create: the path must already be a file, and a folder counts as not found.
    if (plat_fs_kind(host) != 0) {
        A(0) = FS_NOT_FOUND;
        return;
    }
    if ((mode & 2) && kind == MOUNT_SAVE_RO) {
        A(0) = FS_READ_ONLY;
        return;
    }
    int save = (mode & 2) && kind == MOUNT_SAVE;
    if (save)
        save_mark_changed();
    int err = 0;
    PlatFile h = plat_fs_open(host, mode & 2 ? 1 : 0, &err);
    if (!h) {
        A(0) = fs_map_code(err);
        return;
    }
    plat_mutex_lock(&g_lock);
    int s = 0;
    // closing is tested as well as h, so a slot whose close is still running is not handed out.
    while (s < 1024 && (files[s].h || files[s].closing))
        s++;
    if (s == 1024)
        rt_fatal("fs: host file handle table full (%d)", 1024);
    files[s] = File{h, mode, save, 0, 0};
    // Held from open to close. ov_close_file lowers it again through the save flag stored in the
    // slot.
    if (save)
        __atomic_add_fetch(&g_sv.save_writers, 1, __ATOMIC_ACQ_REL);
    plat_mutex_unlock(&g_lock);
    *out = FILE_TAG | (uint64_t)s;
    A(0) = FS_OK;
}

void ov_file_size(Cpu* c)
{
    int64_t* out = P(0, int64_t*);
    uint64_t h = A(1);
    if (romfs_handle(h)) {
        A(0) = romfs_size((uint64_t*)out, h);
        return;
    }
    // With a null out no pin is taken, so the early return has nothing to release.
    File* f = out ? file_pin(h) : nullptr;
    if (!f) {
        A(0) = FS_BAD_ARG;
        return;
    }
    PlatFileId id;
    int ok = plat_file_id(f->h, &id);
    file_unpin(f);
    if (ok)
        *out = (int64_t)id.size;
    A(0) = ok ? FS_OK : FS_BAD_ARG;
}

void ov_close_file(Cpu* c)
{
    uint64_t h = A(0);
    if (romfs_handle(h)) {
        romfs_close(h);
        return;
    }
    int s = file_slot(h);
    plat_mutex_lock(&g_lock);
    // A foreign handle, a free slot and a second close all end the program. The lock is released
    // before the fatal call.
    if (s < 0 || !files[s].h || files[s].closing) {
        plat_mutex_unlock(&g_lock);
        rt_fatal("fs: close of invalid file handle %#llx", (unsigned long long)h);
    }
    // From here no new pin succeeds. The loop below waits for reads and writes already running,
    // and only then is the host file closed.
    files[s].closing = 1;
    plat_mutex_unlock(&g_lock);
    while (__atomic_load_n(&files[s].pins, __ATOMIC_ACQUIRE))
        plat_yield();
    int save = files[s].save;
    plat_file_close(files[s].h);
    plat_mutex_lock(&g_lock);
    // The slot becomes free only after the host file is closed; until then closing keeps others
    // off it.
    files[s] = File{};
    plat_mutex_unlock(&g_lock);
    if (save) {
        // Marked as changed before the writer count drops, so there is no gap in which the save
        // looks idle and unchanged.
        save_mark_changed();
        __atomic_sub_fetch(&g_sv.save_writers, 1, __ATOMIC_ACQ_REL);
    }
}

void ov_entry_type(Cpu* c)
{
    uint32_t* out = P(0, uint32_t*);
    const char* path = P(1, const char*);
    if (path && romfs_owns(path)) {
        A(0) = romfs_entry_type(out, path);
        return;
    }
    if (!out) {
        A(0) = FS_BAD_ARG;
        return;
    }
    char host[1100];
    uint32_t r = host_path_kind(path, host, sizeof host, nullptr);
    if (r) {
        A(0) = r;
        return;
    }
    // The host reports 1 for a folder and the game expects 0 for a folder and 1 for a file, hence
    // the swap below.
    int k = plat_fs_kind(host);
    if (k < 0) {
        A(0) = FS_NOT_FOUND;
        return;
    }
    *out = k == 1 ? 0 : 1;
    A(0) = FS_OK;
}

// The registers hold the count pointer, handle, offset, buffer and size in that order. The read
// options of the second form are ignored.
void read_common(Cpu* c)
{
    uint64_t* out = P(0, uint64_t*);
    void* buf = P(3, void*);
    uint64_t size = A(4);
    uint32_t r = read_file(out, A(1), (int64_t)A(2), buf, size);
    fs_mark(buf, size);
    A(0) = r;
}
void ov_read_file(Cpu* c) { read_common(c); }
void ov_read_options(Cpu* c) { read_common(c); }

// Without a count to return, the arguments sit one register lower and a short read is an error: 60
// bytes out of 100 asked give FS_BAD_ARG.
void ov_read_exact(Cpu* c)
{
    uint64_t got = 0;
    void* buf = P(2, void*);
    uint64_t size = A(3);
    uint32_t r = read_file(&got, A(0), (int64_t)A(1), buf, size);
    fs_mark(buf, size);
    A(0) = r ? r : got != size ? FS_BAD_ARG : FS_OK;
}

void ov_write_file(Cpu* c)
{
    uint64_t h = A(0);
    int64_t offset = (int64_t)A(1);
    const uint8_t* buf = P(2, const uint8_t*);
    uint64_t size = A(3);
    const int32_t* opt = P(4, const int32_t*);
    // An end past the largest file offset is no write (and offset + size
    // would wrap round the no-append check below).
    if (offset < 0 || (!buf && size) || size > (uint64_t)INT64_MAX - (uint64_t)offset) {
        A(0) = FS_BAD_ARG;
        return;
    }
    File* f = file_pin(h);
    if (!f) {
        A(0) = FS_BAD_ARG;
        return;
    }
    uint32_t r = FS_OK;
    PlatFileId id;
    // Declared outside the branches so that the change, once begun, lasts through the writes and
    // the sync to the end of the function.
    SaveChange change;
    if (!(f->mode & 2)) {
        r = FS_BAD_MODE;
    } else if (!plat_file_id(f->h, &id)) {
        rt_fatal("fs: host save size");
    } else if ((uint64_t)offset + size > id.size && !(f->mode & 4)) {
        // In a 100-byte file, 20 bytes at offset 90 would end at 110 and need mode bit 2; 10 bytes
        // would end at 100 and pass.
        r = FS_NO_APPEND;
    } else {
        // A commit waits for the whole write: it never copies half of it.
        if (f->save)
            change.begin();
        fs_io_read(buf, size);
        for (uint64_t done = 0; done < size;) {
            uint32_t k = (uint32_t)std::min<uint64_t>(size - done, PIECE);
            int64_t put = plat_file_pwrite(f->h, buf + done, k, (uint64_t)offset + done);
            if (put <= 0)
                rt_fatal("fs: host save write failure");
            done += (uint64_t)put;
        }
        // Bit 0 of the first option word asks for the data to be on disk before the call returns.
        if (opt && (opt[0] & 1))
            plat_file_fsync(f->h);
    }
    file_unpin(f);
    A(0) = r;
}

void ov_set_file_size(Cpu* c)
{
    int64_t size = (int64_t)A(1);
    // A negative size fails before a file is pinned.
    File* f = size >= 0 ? file_pin(A(0)) : nullptr;
    if (!f) {
        A(0) = FS_BAD_ARG;
        return;
    }
    // Stays the result when the handle was not opened for writing.
    uint32_t r = FS_BAD_MODE;
    SaveChange change;
    if (f->mode & 2) {
        if (f->save)
            change.begin();
        r = fs_map_code(plat_file_set_size(f->h, (uint64_t)size));
    }
    file_unpin(f);
    A(0) = r;
}

void ov_flush_file(Cpu* c)
{
    File* f = file_pin(A(0));
    if (!f) {
        A(0) = FS_BAD_ARG;
        return;
    }
    // A handle without write access has nothing to flush and still succeeds.
    if (f->mode & 2)
        plat_file_fsync(f->h);
    file_unpin(f);
    A(0) = FS_OK;
}

void ov_create_file(Cpu* c)
{
    char host[1100];
    int64_t size = (int64_t)A(1);
    SaveChange change;
    uint32_t r = save_change_path(P(0, const char*), host, sizeof host, change);
    // A path error takes precedence over a negative size.
    if (r || size < 0) {
        A(0) = r ? r : FS_BAD_ARG;
        return;
    }
    int err = 0;
    PlatFile f = plat_fs_create(host, &err);
    if (f && size > 0)
        err = plat_file_set_size(f, (uint64_t)size);
    // Closed before the clean-up below deletes the file by name.
    if (f)
        plat_file_close(f);
    // A create that failed leaves no file of the wrong size behind.
    if (f && err)
        plat_fs_unlink(host);
    A(0) = fs_map_code(err);
}

void ov_delete_file(Cpu* c)
{
    char host[1100];
    SaveChange change;
    uint32_t r = save_change_path(P(0, const char*), host, sizeof host, change);
    // A folder is refused here; folders go through ov_delete_recursive.
    if (!r && plat_fs_kind(host) == 1)
        r = FS_BAD_ARG;
    A(0) = r ? r : fs_map_code(plat_fs_unlink(host));
}

// Serves the rename calls for both files and folders.
void ov_rename_file(Cpu* c)
{
    const char* from = P(0, const char*);
    const char* to = P(1, const char*);
    char a[1100], b[1100];
    SaveChange change;
    // Only the source begins a change and is tested for a read-only mount. That covers the target
    // too, as both must name the same mount.
    uint32_t r = save_change_path(from, a, sizeof a, change);
    if (!r)
        r = host_path_kind(to, b, sizeof b, nullptr);
    if (!r) {
        // Both paths passed the mapping, so both contain a colon. "save:/a" and "save:/b" give
        // lengths of 4 and equal names; "save:/a" and "temp:/b" are refused.
        size_t na = strchr(from, ':') - from, nb = strchr(to, ':') - to;
        if (na != nb || memcmp(from, to, na) != 0)
            r = FS_BAD_PATH;
        else if (plat_fs_kind(b) >= 0)
            r = FS_EXISTS;
        else
            r = fs_map_code(plat_fs_rename(a, b, 0));
    }
    A(0) = r;
}

void ov_create_directory(Cpu* c)
{
    char host[1100];
    SaveChange change;
    uint32_t r = save_change_path(P(0, const char*), host, sizeof host, change);
    A(0) = r ? r : fs_map_code(plat_fs_mkdir(host));
}

void ov_delete_recursive(Cpu* c)
{
    char host[1100];
    const char* path = P(0, const char*);
    SaveChange change;
    uint32_t r = save_change_path(path, host, sizeof host, change);
    if (!r && plat_fs_kind(host) != 1)
        r = FS_NOT_FOUND;
    if (!r) {
        // The mount's own root stays: only what is inside it goes.
        const char* colon = strchr(path, ':');
        int root = 1;
        for (const char* s = colon + 1; *s; s++)
            if (*s != '/')
                root = 0;
        if ((root ? empty_tree(host) : remove_tree(host)) != 0)
            r = FS_BAD_ARG;
    }
    A(0) = r;
}

void ov_open_directory(Cpu* c)
{
    uint64_t* out = P(0, uint64_t*);
    const char* path = P(1, const char*);
    int mode = (int)(uint32_t)A(2);
    // Bit 0 asks for folders and bit 1 for files, so 3 asks for both. The filter is applied when
    // entries are read.
    if (mode < 1 || mode > 3 || !out) {
        A(0) = FS_BAD_ARG;
        return;
    }
    Listing l{};
    if (path && romfs_owns(path)) {
        uint32_t r = romfs_list(path, romfs_listed, &l);
        if (r) {
            // A listing that failed part way may already hold names.
            listing_free(l.e, l.n);
            A(0) = r;
            return;
        }
    } else {
        char host[1100];
        uint32_t r = host_path_kind(path, host, sizeof host, nullptr);
        if (r) {
            A(0) = r;
            return;
        }
        if (plat_fs_kind(host) != 1) {
            A(0) = FS_NOT_FOUND;
            return;
        }
        int e = host_list(host, &l);
        if (e) {
            listing_free(l.e, l.n);
            A(0) = fs_map_code(e);
            return;
        }
    }
    plat_mutex_lock(&g_lock);
    int s = 0;
    while (s < 256 && dirs[s].used)
        s++;
    if (s == 256)
        rt_fatal("fs: host directory handle table full (%d)", 256);
    // The entries now belong to the table and are freed by ov_close_directory.
    dirs[s] = Dir{l.e, l.n, 0, mode, 1};
    plat_mutex_unlock(&g_lock);
    *out = DIR_TAG | (uint64_t)s;
    A(0) = FS_OK;
}

// The caller must hold g_lock for as long as it uses the result, because a close clears the slot.
Dir* dir_of(uint64_t h)
{
    if ((h & ~0xFFull) != DIR_TAG || !dirs[h & 0xFF].used)
        return nullptr;
    return &dirs[h & 0xFF];
}

void ov_read_directory(Cpu* c)
{
    int64_t* count = P(0, int64_t*);
    uint8_t* ents = P(1, uint8_t*);
    int64_t max = (int64_t)A(3);
    plat_mutex_lock(&g_lock);
    Dir* d = dir_of(A(2));
    if (max < 0 || !count || !d || (!ents && max > 0)) {
        plat_mutex_unlock(&g_lock);
        A(0) = FS_BAD_ARG;
        return;
    }
    int64_t n = 0;
    while (n < max && d->next < d->n) {
        // The position moves on for skipped entries too, so they are not looked at again and do
        // not count towards max.
        const Listed& e = d->e[d->next++];
        size_t nl = strlen(e.name);
        if (nl > 768 || !(d->mode & (e.kind == 1 ? 1 : 2)))
            continue;
        // One record is 784 bytes: the name from 0, the type at 772 and an 8-byte size at 776.
        // Names over 768 bytes are passed over, and the zero fill ends the shorter ones.
        uint8_t* r = ents + 784 * n;
        memset(r, 0, 784);
        memcpy(r, e.name, nl);
        r[772] = e.kind == 1 ? 0 : 1;
        int64_t sz = e.kind == 1 ? 0 : (int64_t)e.size;
        memcpy(r + 776, &sz, 8);
        n++;
    }
    plat_mutex_unlock(&g_lock);
    *count = n;
    A(0) = FS_OK;
}

void ov_close_directory(Cpu* c)
{
    plat_mutex_lock(&g_lock);
    Dir* d = dir_of(A(0));
    if (!d) {
        plat_mutex_unlock(&g_lock);
        // The lock is released first, and an unknown handle ends the program, as in ov_close_file.
        rt_fatal("fs: close of invalid directory handle %#llx", (unsigned long long)A(0));
    }
    listing_free(d->e, d->n);
    *d = Dir{};
    plat_mutex_unlock(&g_lock);
}

void ov_entry_count(Cpu* c)
{
    int64_t* out = P(0, int64_t*);
    plat_mutex_lock_shared(&g_lock);
    Dir* d = dir_of(A(1));
    if (d && out)
        *out = (int64_t)d->n;
    plat_mutex_unlock_shared(&g_lock);
    A(0) = d && out ? FS_OK : FS_BAD_ARG;
}

void ov_mount_temp(Cpu* c)
{
    // Run first because the path below is built from g_sv.profile.
    storage_init();
    char root[1100];
    snprintf(root, sizeof root, "%s/temp", g_sv.profile);
    A(0) = mount_add(P(0, const char*), MOUNT_TEMP, root);
}

// Returns 1 when the path fits. Index 3 gives "cache/3" inside the profile; callers reject
// negative indices themselves.
int cache_dir(int index, char* out, size_t cap)
{
    return (size_t)snprintf(out, cap, "%s/cache/%d", g_sv.profile, index) < cap;
}

void ov_create_cache(Cpu* c)
{
    storage_init();
    int index = (int)(uint32_t)A(0);
    char dir[1100];
    // The two sizes are only checked for being negative; no space is reserved.
    if (index < 0 || (int64_t)A(1) < 0 || (int64_t)A(2) < 0 || !cache_dir(index, dir, sizeof dir)) {
        A(0) = FS_BAD_ARG;
        return;
    }
    A(0) = fs_map_code(plat_fs_mkdir(dir));
}

void ov_delete_cache(Cpu* c)
{
    storage_init();
    char dir[1100];
    int index = (int)(uint32_t)A(0);
    // A bad index, a path that does not fit and a failed removal all give the same result.
    A(0) = index >= 0 && cache_dir(index, dir, sizeof dir) && remove_tree(dir) == 0 ? FS_OK : FS_NO_STORAGE;
}

void ov_mount_cache(Cpu* c)
{
    storage_init();
    char dir[1100];
    int index = (int)(uint32_t)A(1);
    // Mounting does not create the storage; its folder must exist already.
    if (index < 0 || !cache_dir(index, dir, sizeof dir) || plat_fs_kind(dir) != 1) {
        A(0) = FS_NO_STORAGE;
        return;
    }
    A(0) = mount_add(P(0, const char*), MOUNT_CACHE, dir);
}

// Gives the number for a name made of digits only, else -1. Nine digits is the limit, since
// 999999999 still fits an int.
int decimal_name(const char* s)
{
    if (!*s || strlen(s) > 9)
        return -1;
    for (const char* p = s; *p; p++)
        if (*p < '0' || *p > '9')
            return -1;
    return atoi(s);
}

void ov_open_cache_list(Cpu* c)
{
    storage_init();
    uint64_t* out = P(0, uint64_t*);
    if (!out) {
        A(0) = FS_BAD_ARG;
        return;
    }
    CacheList l{};
    char dir[1100];
    snprintf(dir, sizeof dir, "%s/cache", g_sv.profile);
    plat_fs_list(dir, [](const char* n, int kind, uint64_t, void* p) -> int {
        CacheList* l = (CacheList*)p;
        int v = decimal_name(n);
        // Files, other names and anything past the 64th index are left out without an error.
        if (kind == 1 && v >= 0 && l->count < 64)
            l->list[l->count++] = v;
        return 1;
    }, &l);
    // The game holds an index into this table, never a host address.
    plat_mutex_lock(&g_lock);
    // The handle is the slot plus one, so 0 is never a valid list handle.
    int s = 0;
    while (s < 16 && cache_lists[s].used)
        s++;
    if (s == 16)
        rt_fatal("fs: %s", "cache list allocation");
    l.used = 1;
    cache_lists[s] = l;
    plat_mutex_unlock(&g_lock);
    *out = (uint64_t)s + 1;
    A(0) = FS_OK;
}

// Turns handles 1 to 16 back into slots 0 to 15. Like dir_of, it is to be called with g_lock held.
CacheList* cache_list_of(uint64_t h)
{
    return h >= 1 && h <= 16 && cache_lists[h - 1].used ? &cache_lists[h - 1] : nullptr;
}

void ov_read_cache_list(Cpu* c)
{
    int32_t* count = P(0, int32_t*);
    uint8_t* out = P(1, uint8_t*);
    int max = (int)(uint32_t)A(3);
    plat_mutex_lock(&g_lock);
    CacheList* l = cache_list_of(A(2));
    if (max < 0 || !count || !l || (!out && max > 0)) {
        plat_mutex_unlock(&g_lock);
        A(0) = FS_BAD_ARG;
        return;
    }
    int n = 0;
    while (n < max && l->next < l->count) {
        // A record is 32 bytes with the cache index in the first four and zeros in the rest.
        memset(out + 32 * n, 0, 32);
        memcpy(out + 32 * n, &l->list[l->next++], 4);
        n++;
    }
    plat_mutex_unlock(&g_lock);
    *count = n;
    A(0) = FS_OK;
}

void ov_close_cache_list(Cpu* c)
{
    plat_mutex_lock(&g_lock);
    // An unknown handle is ignored here, while closing an unknown file or folder handle is fatal.
    if (CacheList* l = cache_list_of(A(0)))
        *l = CacheList{};
    plat_mutex_unlock(&g_lock);
}

// Accepted without effect: thread priority for file access is not modelled.
void ov_set_priority(Cpu*) {}

void ov_save_data_size(Cpu* c)
{
    int64_t* size = P(0, int64_t*);
    int64_t* journal = P(1, int64_t*);
    // The answers are fixed, 256 MiB for the save and 16 MiB for its journal, whatever user is
    // asked about.
    if (!size || !journal) {
        A(0) = FS_BAD_ARG;
        return;
    }
    *size = 0x10000000;
    *journal = 0x1000000;
    A(0) = FS_OK;
}

void ov_free_space_size(Cpu* c)
{
    int64_t* out = P(0, int64_t*);
    // The path only has to be non-null; the reply is 256 MiB for any mount.
    if (!out || !P(1, const char*)) {
        A(0) = FS_BAD_ARG;
        return;
    }
    *out = 0x10000000;
    A(0) = FS_OK;
}

// The cache buffer the game passes is not used, which fits the size of 0 that ov_query_cache
// reports.
void ov_mount_rom(Cpu* c) { A(0) = romfs_mount(P(0, const char*)); }

void ov_query_cache(Cpu* c)
{
    uint64_t* out = P(0, uint64_t*);
    if (!out) {
        A(0) = FS_BAD_ROMFS;
        return;
    }
    *out = 0;
    A(0) = FS_OK;
}

void ov_initialize(Cpu*) { fs_init(); }

} // namespace

// Defined in fs_save.cpp and fs_commit.cpp.
void ov_mount_save(Cpu* c);
void ov_mount_save_ro(Cpu* c);
void ov_save_exists(Cpu* c);
void ov_unmount(Cpu* c);
void ov_commit(Cpu* c);

namespace {

// The rows of the SDK override table (section qelt_ovr), one array.
const RtHostEntry kOverrides[] RT_HOST_SECTION("qelt_ovr") = {
    {"_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci", ov_open_file},
    {"_ZN2nn2fs11GetFileSizeEPlNS0_10FileHandleE", ov_file_size},
    {"_ZN2nn2fs9CloseFileENS0_10FileHandleE", ov_close_file},
    {"_ZN2nn2fs12GetEntryTypeEPNS0_18DirectoryEntryTypeEPKc", ov_entry_type},
    {"_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvm", ov_read_file},
    {"_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvmRKNS0_10ReadOptionE", ov_read_options},
    {"_ZN2nn2fs8ReadFileENS0_10FileHandleElPvm", ov_read_exact},
    {"_ZN2nn2fs9WriteFileENS0_10FileHandleElPKvmRKNS0_11WriteOptionE", ov_write_file},
    {"_ZN2nn2fs11SetFileSizeENS0_10FileHandleEl", ov_set_file_size},
    {"_ZN2nn2fs9FlushFileENS0_10FileHandleE", ov_flush_file},
    {"_ZN2nn2fs10CreateFileEPKcl", ov_create_file},
    {"_ZN2nn2fs10DeleteFileEPKc", ov_delete_file},
    {"_ZN2nn2fs10RenameFileEPKcS2_", ov_rename_file},
    {"_ZN2nn2fs15CreateDirectoryEPKc", ov_create_directory},
    {"_ZN2nn2fs15RenameDirectoryEPKcS2_", ov_rename_file},
    {"_ZN2nn2fs22GetDirectoryEntryCountEPlNS0_15DirectoryHandleE", ov_entry_count},
    {"_ZN2nn2fs14CommitSaveDataEPKc", ov_commit},
    {"_ZN2nn2fs26DeleteDirectoryRecursivelyEPKc", ov_delete_recursive},
    {"_ZN2nn2fs13OpenDirectoryEPNS0_15DirectoryHandleEPKci", ov_open_directory},
    {"_ZN2nn2fs13ReadDirectoryEPlPNS0_14DirectoryEntryENS0_15DirectoryHandleEl", ov_read_directory},
    {"_ZN2nn2fs14CloseDirectoryENS0_15DirectoryHandleE", ov_close_directory},
    {"_ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE", ov_mount_save},
    {"_ZN2nn2fs21MountSaveDataReadOnlyEPKcNS_13ApplicationIdERKNS_7account3UidE", ov_mount_save_ro},
    {"_ZN2nn2fs18IsSaveDataExistingENS_13ApplicationIdERKNS_7account3UidE", ov_save_exists},
    {"_ZN2nn2fs21MountTemporaryStorageEPKc", ov_mount_temp},
    {"_ZN2nn2fs7UnmountEPKc", ov_unmount},
    {"_ZN2nn2fs6CommitEPKc", ov_commit},
    {"_ZN2nn2fs18CreateCacheStorageEill", ov_create_cache},
    {"_ZN2nn2fs18DeleteCacheStorageEi", ov_delete_cache},
    {"_ZN2nn2fs17MountCacheStorageEPKci", ov_mount_cache},
    {"_ZN2nn2fs20OpenCacheStorageListEPNS0_22CacheStorageListHandleE", ov_open_cache_list},
    {"_ZN2nn2fs20ReadCacheStorageListEPiPNS0_16CacheStorageInfoENS0_22CacheStorageListHandleEi", ov_read_cache_list},
    {"_ZN2nn2fs21CloseCacheStorageListENS0_22CacheStorageListHandleE", ov_close_cache_list},
    {"_ZN2nn2fs26SetPriorityOnCurrentThreadENS0_8PriorityE", ov_set_priority},
    {"_ZN2nn2fs15GetSaveDataSizeEPlS1_RKNS_7account3UidE", ov_save_data_size},
    {"_ZN2nn2fs16GetFreeSpaceSizeEPlPKc", ov_free_space_size},
    {"_ZN2nn2fs8MountRomEPKcPvm", ov_mount_rom},
    {"_ZN2nn2fs22QueryMountRomCacheSizeEPm", ov_query_cache},
    {"_ZN2nn2fs24InitializeForApplicationEv", ov_initialize},
};

} // namespace

const RtHostEntry* fs_overrides(int* count)
{
    *count = (int)(sizeof kOverrides / sizeof kOverrides[0]);
    return kOverrides;
}

// ---- mounts and paths ------------------------------------------------------------------

uint32_t mount_add(const char* name, int kind, const char* root)
{
    // The name field holds 31 characters and the end mark. A ":" or "/" would make "name:/path"
    // impossible to split.
    if (!name || !*name || strlen(name) > 31 || strpbrk(name, ":/"))
        return FS_BAD_ARG;
    if (strlen(root) >= sizeof(Mount::root)) {
        // A cut root would be another folder.
        rt_log("fs mount %s: the folder %s is too long (%zu bytes, at most %zu)", name, root, strlen(root),
               sizeof(Mount::root) - 1);
        return FS_BAD_PATH;
    }
    plat_mutex_lock(&g_lock);
    int free_slot = -1;
    // The loop does not stop at the first free slot, because a later slot may hold the same name.
    for (int i = 0; i < 16; i++) {
        if (mounts[i].kind && strcmp(mounts[i].name, name) == 0) {
            plat_mutex_unlock(&g_lock);
            return FS_EXISTS;
        }
        if (!mounts[i].kind && free_slot < 0)
            free_slot = i;
    }
    char probe[40];
    // romfs_owns takes a path, so the bare name gets a colon to ask whether game data is mounted
    // under it.
    snprintf(probe, sizeof probe, "%s:", name);
    if (romfs_owns(probe)) {
        plat_mutex_unlock(&g_lock);
        return FS_EXISTS;
    }
    if (free_slot < 0)
        rt_fatal("fs mount table full");
    Mount& m = mounts[free_slot];
    m.kind = kind;
    snprintf(m.name, sizeof m.name, "%s", name);
    snprintf(m.root, sizeof m.root, "%s", root);
    plat_mutex_unlock(&g_lock);
    rt_log("fs mount %s: -> %s", name, root);
    return FS_OK;
}

// Writes *kind only on success, so the caller must not read it after FS_NOT_FOUND.
uint32_t mount_remove(const char* name, int* kind)
{
    plat_mutex_lock(&g_lock);
    for (int i = 0; i < 16; i++)
        if (mounts[i].kind && name && strcmp(mounts[i].name, name) == 0) {
            *kind = mounts[i].kind;
            mounts[i] = Mount{};
            plat_mutex_unlock(&g_lock);
            return FS_OK;
        }
    plat_mutex_unlock(&g_lock);
    return FS_NOT_FOUND;
}

int mount_count_kind(int kind)
{
    int n = 0;
    plat_mutex_lock_shared(&g_lock);
    for (int i = 0; i < 16; i++)
        n += mounts[i].kind == kind;
    plat_mutex_unlock_shared(&g_lock);
    return n;
}

void mount_drop_kind(int kind)
{
    plat_mutex_lock(&g_lock);
    for (int i = 0; i < 16; i++)
        if (mounts[i].kind == kind)
            mounts[i] = Mount{};
    plat_mutex_unlock(&g_lock);
}

// Whether a mount of that name has that kind (for Commit).
int mount_kind_of(const char* name)
{
    // Stays -1 when the name is null or not mounted, which ov_commit reports as not found.
    int k = -1;
    plat_mutex_lock_shared(&g_lock);
    for (int i = 0; i < 16; i++)
        if (mounts[i].kind && name && strcmp(mounts[i].name, name) == 0)
            k = mounts[i].kind;
    plat_mutex_unlock_shared(&g_lock);
    return k;
}

// Maps "save:/a/b" with root R to "R/a/b" and returns the mount's kind if kind is not null. It
// does not look at the disk, so callers check for existence themselves.
uint32_t host_path_kind(const char* path, char* out, size_t cap, int* kind)
{
    const char* colon = path ? strchr(path, ':') : nullptr;
    // A null path, a path without a colon and one such as "save:a" are all refused.
    if (!colon || colon[1] != '/')
        return FS_BAD_PATH;
    size_t nl = (size_t)(colon - path);
    char root[1024];
    int k = 0;
    plat_mutex_lock_shared(&g_lock);
    // Lengths are compared before the bytes, so "sav" does not match a mount named "save".
    for (int i = 0; i < 16; i++)
        if (mounts[i].kind && strlen(mounts[i].name) == nl && memcmp(mounts[i].name, path, nl) == 0) {
            k = mounts[i].kind;
            // Copied while locked, because an unmount may clear the slot as soon as the lock is
            // released.
            memcpy(root, mounts[i].root, sizeof root);
        }
    plat_mutex_unlock_shared(&g_lock);
    if (!k)
        return FS_NOT_FOUND;
    if (kind)
        *kind = k;
    for (const char* s = colon + 1; *s;) {
        while (*s == '/')
            s++;
        const char* e = s;
        while (*e && *e != '/')
            e++;
        size_t n = (size_t)(e - s);
        if (n) {
            if ((n == 1 && s[0] == '.') || (n == 2 && s[0] == '.' && s[1] == '.') || s[n - 1] == ' ' ||
                s[n - 1] == '.')
                return FS_BAD_PATH;
            for (const char* p = s; p < e; p++)
                if ((unsigned char)*p < 0x20 || strchr("\\:*?\"<>|", *p))
                    return FS_BAD_PATH;
        }
        s = e;
    }
    size_t rl = strlen(root);
    int len = snprintf(out, cap, "%s%s", root, colon + 1);
    // A path that does not fit is refused, for a cut one would name another file.
    if (len < 0 || (size_t)len >= cap || (size_t)len >= 1100)
        return FS_BAD_PATH;
    // Trailing slashes go, but never part of the root: "save:/" becomes the root itself.
    while ((size_t)len > rl && out[len - 1] == '/')
        out[--len] = 0;
    return FS_OK;
}

void fs_sync_written(void)
{
    plat_mutex_lock_shared(&g_lock);
    // Covers files open for writing on every mount, not just the one Commit named.
    for (int i = 0; i < 1024; i++)
        if (files[i].h && (files[i].mode & 2))
            plat_file_fsync(files[i].h);
    plat_mutex_unlock_shared(&g_lock);
}
