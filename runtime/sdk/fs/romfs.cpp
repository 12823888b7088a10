// The game-data index: one sorted block of every data file, built once from a
// folder or a package; the RomFS handle table; reads, sizes, entry types and
// listings; hashing for the overlays.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/base/host.h"
#include "sdk/fs/fs_internal.h"
#include "sdk/fs/romfs_internal.h"

// The trailing slash keeps prefix matches on whole folder names, so a sibling folder whose name
// merely begins the same way is not taken for this one.
#define QELT_MESSAGE_PREFIX QELT_GAME_MESSAGE_FOLDER "/"

namespace {

// One index row. The name field is a byte offset into the string pool, not a pointer, and len
// counts the terminating zero.
struct Entry {
    uint64_t offset, size;
    uint32_t name, len;
};
// The index arithmetic uses a literal 24 as the row stride, so a change in the size of Entry would
// misplace every row after the first.
static_assert(sizeof(Entry) == 24);

// One malloc block: a 24-byte header (8-byte tag, row count, pool offset), then 24 bytes per row,
// then the zero-terminated names. Null until build_index has run, which romfs_row uses as its "not
// ready" test.
uint8_t* index_bytes;
uint64_t strings_offset, file_count;
Pack* package;
// Parallel to the index: row i of the index and package_rows[i] describe the same file, because
// init_once copies them over in order. Set only when a package is the source.
const PackEntry* package_rows;
// The resolved folder for loose files, or the path of the package itself when one is open.
char loose_root[2048];
size_t loose_root_len;
PlatOnce g_once;

struct LooseFile {
    char* name;
    uint64_t size;
};
LooseFile* loose_files;
size_t loose_n, loose_cap;

constexpr int SLOTS = 65536;
// Zero marks a free slot; otherwise the value is the row number plus one, so that row 0 can be
// told from free. Rows from file_count upward stand for files that overlays add.
uint64_t handles[SLOTS];
uint32_t handle_ovl[SLOTS];
// Null when the slot is served from handle_mem or straight through the package reader. In a
// package, slots of kind 0 all share the package's own file, so close must not close that one.
PlatFile handle_file[SLOTS];
// Where the entry starts inside handle_file: nonzero only for files stored as they are within a
// package.
uint64_t handle_base[SLOTS];
// The whole decompressed file, owned by the slot and freed by romfs_close.
uint8_t* handle_mem[SLOTS];
// Reads in flight on a slot: a close waits for them before it frees anything.
uint32_t handle_pins[SLOTS];
// Set from the start of a close until its slot is wiped. It turns away new pins and keeps
// romfs_open from reusing the slot meanwhile.
uint8_t handle_closing[SLOTS];
PlatMutex g_hlock;
char mount_name[32];

const Entry* row(uint64_t i) { return (const Entry*)(index_bytes + 24 + 24 * i); }
const char* row_name(uint64_t i) { return (const char*)index_bytes + strings_offset + row(i)->name; }

// Finds the first row whose name is not less than key, or file_count when there is none, so
// callers must check the bound before using the row. With names a, c, e and key d: mid 1 (c) moves
// lo to 2, mid 2 (e) moves hi to 2, and the answer is 2. It holds only while rows are in strcmp
// order.
uint64_t lower_bound(const char* key)
{
    uint64_t lo = 0, hi = file_count;
    while (lo < hi) {
        uint64_t mid = (lo + hi) / 2;
        if (strcmp(row_name(mid), key) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// One index block: rows and names in the order given.
void build_index(uint64_t n, const char* const* names, const uint64_t* offs, const uint64_t* sizes, const char* what)
{
    // Sizes the name pool first so everything fits in one allocation. For names "a" and "bc" the
    // pool is 2 + 3 = 5 bytes, the pool offset is 24 + 48 = 72, and the block is 77 bytes.
    uint64_t pool = 0;
    for (uint64_t i = 0; i < n; i++)
        pool += strlen(names[i]) + 1;
    index_bytes = (uint8_t*)malloc(24 + 24 * n + pool);
    if (!index_bytes)
        rt_fatal("RomFS: %s", what);
    memcpy(index_bytes, "QELT_RFS", 8);
    strings_offset = 24 + 24 * n;
    memcpy(index_bytes + 8, &n, 8);
    memcpy(index_bytes + 16, &strings_offset, 8);
    uint64_t at = 0;
    for (uint64_t i = 0; i < n; i++) {
        uint32_t len = (uint32_t)strlen(names[i]) + 1;
        // Loose files come without offsets and get 0, since each starts at the beginning of its
        // own host file.
        Entry e{offs ? offs[i] : 0, sizes[i], (uint32_t)at, len};
        memcpy(index_bytes + 24 + 24 * i, &e, 24);
        memcpy(index_bytes + strings_offset + at, names[i], len);
        at += len;
    }
    file_count = n;
}

// Collects the files below path into loose_files, recursing through folders. The single path
// buffer is extended in place for each entry and cut back afterwards, so it must hold 4096 bytes.
// Returns 0 if any listing in the tree failed.
int walk(char* path, size_t root_len, int depth)
{
    // Folders nested this deep are skipped without counting as an error, which also bounds the
    // recursion.
    if (depth >= 64)
        return 1;
    struct Ctx { char* path; size_t root_len; int depth; int ok; };
    Ctx c{path, root_len, depth, 1};
    int r = plat_fs_list(path, [](const char* name, int kind, uint64_t size, void* p) -> int {
        Ctx* c = (Ctx*)p;
        size_t pl = strlen(c->path);
        // A path that would not fit the buffer with its terminator is left out, and the listing
        // goes on.
        if (pl + 1 + strlen(name) >= 4096)
            return 1;
        c->path[pl] = '/';
        strcpy(c->path + pl + 1, name);
        const char* rel = c->path + c->root_len;
        while (*rel == '/')
            rel++;
        // Skips names beginning with a dot at any level. Only the part below the root is tested,
        // so a root that itself lies under a dotted folder still works.
        int hidden = rel[0] == '.' || strstr(rel, "/.");
        if (!hidden && kind == 1)
            c->ok &= walk(c->path, c->root_len, c->depth + 1);
        else if (!hidden && kind == 0) {
            if (loose_n == loose_cap) {
                size_t cap = loose_cap ? loose_cap * 2 : 65536;
                void* q = realloc(loose_files, cap * sizeof(LooseFile));
                if (!q)
                    rt_fatal("RomFS: %s", "loose index memory");
                loose_files = (LooseFile*)q;
                loose_cap = cap;
            }
            // The name needs its own copy because the path buffer is rewritten for the next entry.
            char* copy = strdup(rel);
            if (!copy)
                rt_fatal("RomFS: %s", "loose index memory");
            loose_files[loose_n++] = LooseFile{copy, size};
        }
        // Cuts the path back to the folder, as the next callback takes its length to find where to
        // append.
        c->path[pl] = 0;
        return 1;
    }, &c);
    return r == 0 && c.ok;
}

// Runs once, through fs_init. The source is tried as a package first, then as a folder; anything
// else ends in a fatal error that tells a wrong kind of file from a missing path.
void init_once(void*)
{
    uint64_t t0 = plat_now_ns();
    const char* src = rt_config() ? rt_config()->romfs : nullptr;
    if (!src)
        src = "";
    if (strlen(src) >= 2048)
        rt_fatal("RomFS: %s", "RomFS path");
    if (pack_is(src)) {
        package = pack_open(src);
        if (!package)
            rt_fatal("RomFS package %s unreadable (see the log)", src);
        uint64_t n = pack_entries(package, 1, &package_rows);
        if (!n)
            rt_fatal("RomFS package %s has no RomFS files", src);
        const char** names = (const char**)malloc(n * sizeof(char*));
        uint64_t* offs = (uint64_t*)malloc(n * 8);
        uint64_t* sizes = (uint64_t*)malloc(n * 8);
        if (!names || !offs || !sizes)
            rt_fatal("RomFS: %s", "package index memory");
        // The package's order is kept and not sorted here, so lower_bound relies on pack_entries
        // giving names in strcmp order.
        for (uint64_t i = 0; i < n; i++)
            names[i] = package_rows[i].name, offs[i] = package_rows[i].offset, sizes[i] = package_rows[i].size;
        build_index(n, names, offs, sizes, "package index memory");
        free(names), free(offs), free(sizes);
        snprintf(loose_root, sizeof loose_root, "%s", src);
    } else if (plat_dir_exists(src)) {
        if (!plat_fs_real_path(src, loose_root, 2047))
            snprintf(loose_root, sizeof loose_root, "%s", src);
        loose_root_len = strlen(loose_root);
        char* path = (char*)malloc(4096);
        if (!path)
            rt_fatal("RomFS: %s", "loose index memory");
        strcpy(path, loose_root);
        if (!walk(path, loose_root_len, 0) || loose_n == 0)
            rt_fatal("RomFS directory %s missing or empty (set it with --romfs)", src);
        free(path);
        // Folder listings come in no promised order; sorting with the same strcmp that lower_bound
        // uses is what makes the search valid.
        std::sort(loose_files, loose_files + loose_n,
                  [](const LooseFile& a, const LooseFile& b) { return strcmp(a.name, b.name) < 0; });
        const char** names = (const char**)malloc(loose_n * sizeof(char*));
        uint64_t* sizes = (uint64_t*)malloc(loose_n * 8);
        if (!names || !sizes)
            rt_fatal("RomFS: %s", "loose index memory");
        for (size_t i = 0; i < loose_n; i++)
            names[i] = loose_files[i].name, sizes[i] = loose_files[i].size;
        build_index(loose_n, names, nullptr, sizes, "loose index memory");
        // build_index has copied the names into its pool, so the collected list can go.
        for (size_t i = 0; i < loose_n; i++)
            free(loose_files[i].name);
        free(loose_files), free(names), free(sizes);
        loose_files = nullptr;
        loose_n = loose_cap = 0;
    } else if (plat_file_exists(src)) {
        rt_fatal("RomFS %s is a file but not a .nup or .nx package this build can open", src);
    } else {
        rt_fatal("RomFS %s not found: moved, renamed, or on a card or drive not connected now (the start screen's "
                 "Game files page sets the game up again)", src);
    }
    loose_root_len = strlen(loose_root);
    // Must follow the index build: the row lookup and hashing functions below need the index,
    // loose_root and the package in place.
    overlay_load();
    rt_log("RomFS ready: %llu %s %s, %zu overlays, %zu added, %.2f s", (unsigned long long)file_count,
           !package ? "loose files under" : strcmp(pack_format(package), "nx") == 0 ? "files in the .nx package"
                                                                                       : "files in the .nup package",
           src, romfs_overlay_count(), overlay_added_count(), (double)(plat_now_ns() - t0) / 1e9);
}

// The part after the mount, or null (not a RomFS path).
const char* check_path(const char* path, char* buf)
{
    return mount_name[0] ? romfs_path_relative(mount_name, path, buf) : nullptr;
}

// Maps a path to one row number across both sets. Base files win; added files are numbered after
// them, so with 100 base files the added file 3 becomes row 103.
int64_t file_index(const char* rel)
{
    int64_t r = romfs_row(rel);
    if (r >= 0)
        return r;
    int64_t k = overlay_added_find(rel);
    return k >= 0 ? (int64_t)file_count + k : -1;
}

// Tells whether a folder exists, as the index stores only files. If any name starts with the
// prefix, the first name not less than the prefix does too, so one comparison per set is enough.
int has_prefix_child(const char* prefix)
{
    size_t n = strlen(prefix);
    uint64_t i = lower_bound(prefix);
    if (i < file_count && strncmp(row_name(i), prefix, n) == 0)
        return 1;
    int64_t k = overlay_added_lower(prefix);
    return k >= 0 && (size_t)k < overlay_added_count() && strncmp(overlay_added_name(k), prefix, n) == 0;
}

// The slot is the low 16 bits of the handle. Slot 0 is never given out, which frees 0 to mean "not
// a handle".
int slot_of(uint64_t h)
{
    return romfs_handle(h) ? (int)(h & 0xFFFF) : 0;
}

// Pins an open slot for a read; 0 when the handle is not open.
int pin(uint64_t h)
{
    int s = slot_of(h);
    if (!s)
        return 0;
    // The shared lock excludes close while it sets handle_closing: either the pin lands first and
    // close waits for it, or the flag is seen here and the pin is refused. Other readers may hold
    // the lock at the same time, hence the atomic count.
    plat_mutex_lock_shared(&g_hlock);
    int ok = handles[s] && !handle_closing[s];
    if (ok)
        __atomic_add_fetch(&handle_pins[s], 1, __ATOMIC_ACQ_REL);
    plat_mutex_unlock_shared(&g_hlock);
    return ok ? s : 0;
}
void unpin(int s) { __atomic_sub_fetch(&handle_pins[s], 1, __ATOMIC_ACQ_REL); }

// Call with the slot pinned, or a close could clear the row number meanwhile. A slot opened
// through an overlay takes the overlay's size, which may differ from the base row's.
uint64_t slot_size(int s)
{
    uint64_t r = handles[s] - 1;
    if (handle_ovl[s])
        return overlay_for_row(r)->size;
    return row(r)->size;
}

} // namespace

// Exact lookup among base files only; added files are not seen. It does not start initialisation,
// and answers -1 until the index exists.
int64_t romfs_row(const char* name)
{
    if (!index_bytes)
        return -1;
    uint64_t i = lower_bound(name);
    return i < file_count && strcmp(row_name(i), name) == 0 ? (int64_t)i : -1;
}

// Turns "mount:/path" into a clean relative path in buf, which must hold 1024 bytes. With mount
// "rom", "rom:/a//b" gives "a/b". Returns null for another mount, an overlong path, a backslash, a
// "." or ".." component, or the bare root "rom:/".
const char* romfs_path_relative(const char* mount, const char* path, char* buf)
{
    if (!mount || !path || !*mount)
        return nullptr;
    size_t m = strlen(mount);
    if (strncmp(path, mount, m) != 0 || path[m] != ':' || path[m + 1] != '/')
        return nullptr;
    const char* s = path + m + 2;
    size_t n = 0;
    // Starting as if a slash had just been read drops leading slashes by the same test that
    // collapses repeated ones.
    char prev = '/';
    for (; *s; s++) {
        if (*s == '/' && prev == '/')
            continue;
        if (n >= 1023)
            return nullptr;
        buf[n++] = prev = *s;
    }
    buf[n] = 0;
    if (n == 0 || buf[0] == '/' || strchr(buf, '\\'))
        return nullptr;
    for (const char* c = buf; *c;) {
        const char* e = strchr(c, '/');
        size_t l = e ? (size_t)(e - c) : strlen(c);
        if (l == 0 || (l == 1 && c[0] == '.') || (l == 2 && c[0] == '.' && c[1] == '.'))
            return nullptr;
        // A single trailing slash is accepted and stays in the result; the folder functions strip
        // it themselves.
        if (!e || !e[1])
            break;
        c = e + 1;
    }
    return buf;
}

void fs_init(void) { plat_once(&g_once, init_once, nullptr); }

uint32_t romfs_mount(const char* name)
{
    fs_init();
    // The limit of 31 leaves room for the terminator in mount_name. Separators and the colon are
    // refused because they would make "name:/path" ambiguous.
    if (!name || !*name || strlen(name) > 31 || strpbrk(name, "/:\\") || !strcmp(name, ".") || !strcmp(name, ".."))
        return FS_BAD_ROMFS;
    plat_mutex_lock(&g_hlock);
    // There is one mount name for the process. Mounting the same name again is harmless; a
    // different one is fatal.
    if (mount_name[0] && strcmp(mount_name, name) != 0)
        rt_fatal("second RomFS mount %s (%s is mounted)", name, mount_name);
    snprintf(mount_name, sizeof mount_name, "%s", name);
    plat_mutex_unlock(&g_hlock);
    rt_log("fs mount %s: -> RomFS", name);
    return FS_OK;
}

int romfs_owns(const char* path)
{
    size_t n = strlen(mount_name);
    return n && path && strncmp(path, mount_name, n) == 0 && path[n] == ':';
}

// Accepts 0x100000000 plus slot 1 to 65535. This checks the range only; whether the slot is open
// is for pin and romfs_close to find out.
int romfs_handle(uint64_t h) { return h >= 0x100000001ull && h <= 0x10000FFFFull; }

// Opens for reading only, as mode 1. The data source is settled first, without the table lock, and
// then published in a free slot. An overlay goes before the base file.
uint32_t romfs_open(uint64_t* out, const char* path, int mode)
{
    fs_init();
    fs_trace("rom", path);
    if (mode != 1 || !out)
        return FS_READ_ONLY;
    char buf[1024];
    const char* rel = check_path(path, buf);
    int64_t r = rel ? file_index(rel) : -1;
    if (r < 0)
        return FS_NOT_FOUND;
    // The package branch below indexes package_rows with r, which covers base files only, so a row
    // for an added file must yield an overlay here.
    const Overlay* o = overlay_for_row((uint64_t)r);
    PlatFile f = nullptr;
    uint64_t base = 0;
    uint8_t* mem = nullptr;
    if (o) {
        f = overlay_open_checked(o);
    } else if (!package) {
        char host[4096];
        if ((size_t)snprintf(host, sizeof host, "%s/%s", loose_root, rel) >= sizeof host)
            rt_fatal("RomFS: %s", "RomFS path");
        if (!(f = plat_fs_open(host, 0, nullptr)))   // a FIFO or folder in its place is missing
            return FS_NOT_FOUND;
    } else {
        const PackEntry* e = &package_rows[r];
        // Kind 0 is read in place from the package file at the entry's offset. Kind 1 is
        // decompressed whole now, so later reads are plain copies. Any other kind leaves both file
        // and memory null, and romfs_read then goes through pack_read_at.
        if (e->kind == 0) {
            f = pack_file(package);
            base = e->offset;
        } else if (e->kind == 1) {
            uint64_t t0 = plat_now_ns();
            mem = pack_read_whole(package, e);
            if (!mem) {
                const char* why = pack_read_error(package);
                if (strcmp(why, "out of memory") == 0)
                    rt_fatal("RomFS: %s in %s cannot be read: out of memory (close other programs, or see the log's "
                             "memory lines)", e->name, loose_root);
                rt_fatal("RomFS: %s in %s does not decompress (%s)", e->name, loose_root, why);
            }
            double ms = (double)(plat_now_ns() - t0) / 1e6;
            if (ms >= 20)
                rt_log("RomFS: %s (%.1f MB) decompressed in %.0f ms", e->name, (double)e->size / 1e6, ms);
        }
    }
    // Opening and decompressing are already done, so other threads wait only for the slot search.
    plat_mutex_lock(&g_hlock);
    int s = 1;
    // A closing slot is passed over even though its file is on the way out, since its fields are
    // still in use until the close finishes.
    while (s < SLOTS && (handles[s] || handle_closing[s]))
        s++;
    if (s == SLOTS)
        rt_fatal("RomFS file handle table full (%d)", SLOTS);
    handles[s] = (uint64_t)r + 1;
    handle_ovl[s] = o ? 1 : 0;
    handle_file[s] = f;
    handle_base[s] = base;
    handle_mem[s] = mem;
    plat_mutex_unlock(&g_hlock);
    *out = 0x100000000ull | (uint64_t)s;
    return FS_OK;
}

// Copies up to size bytes and stores the count in out. The pin holds the slot's file and memory in
// place for the whole read, so every return after it has to unpin.
uint32_t romfs_read(uint64_t* out, uint64_t h, int64_t offset, void* buffer, uint64_t size)
{
    if (!out || offset < 0 || (!buffer && size))
        return FS_BAD_ROMFS;
    int s = pin(h);
    if (!s)
        return FS_BAD_ROMFS;
    uint64_t fsize = slot_size(s), r = handles[s] - 1;
    // An offset exactly at the end is allowed and reads 0 bytes; only one beyond it is an error.
    if ((uint64_t)offset > fsize) {
        unpin(s);
        return FS_BAD_ROMFS;
    }
    // Clamps to what is left: for a 100-byte file, offset 90 and size 50 give 10. Subtracting from
    // the file size avoids the overflow that offset + size could have.
    uint64_t n = std::min(size, fsize - (uint64_t)offset);
    if (handle_mem[s]) {
        if (n) {   // a read of nothing may come without a buffer
            fs_thaw(buffer, n);
            memcpy(buffer, handle_mem[s] + offset, n);
        }
    } else if (handle_file[s]) {
        uint64_t done = 0;
        while (done < n) {
            // Works in pieces of at most 64 MiB, which also keeps the length within 32 bits. A
            // short read just moves done forward and the loop asks for the rest.
            uint32_t k = (uint32_t)std::min<uint64_t>(n - done, 64u << 20);
            uint8_t* dst = (uint8_t*)buffer + done;
            fs_io_begin(dst, k);
            // The position is passed with each call, so slots sharing the package file do not
            // disturb one another. An entry at base 4096 read from offset 100 starts at byte 4196.
            int64_t got = plat_file_pread(handle_file[s], dst, k, handle_base[s] + (uint64_t)offset + done);
            fs_io_end(dst, k);
            if (got == -2)
                rt_log("RomFS: read of %u bytes into %p refused: the buffer is not writable", k, (void*)dst);
            // Zero is a failure too: n was clamped to the indexed size, so an early end means the
            // file no longer matches the index.
            if (got <= 0)
                rt_fatal("RomFS read failure at %#llx", (unsigned long long)(handle_base[s] + offset + done));
            done += (uint64_t)got;
        }
    } else if (package && n) {
        fs_io_begin(buffer, n);
        int ok = pack_read_at(package, &package_rows[r], (uint64_t)offset, buffer, n);
        fs_io_end(buffer, n);
        if (!ok)
            rt_fatal("RomFS: read of %s at %#llx failed (see the log)", package_rows[r].name,
                     (unsigned long long)offset);
    }
    unpin(s);
    *out = n;
    return FS_OK;
}

uint32_t romfs_size(uint64_t* out, uint64_t h)
{
    if (!out)
        return FS_BAD_ROMFS;
    int s = pin(h);
    if (!s)
        return FS_BAD_ROMFS;
    *out = slot_size(s);
    unpin(s);
    return FS_OK;
}

// Closes in three steps: mark the slot under the lock, wait unlocked for its pins to drain, then
// free and clear it. Closing a handle that is not open, or is already being closed, is fatal.
void romfs_close(uint64_t h)
{
    int s = slot_of(h);
    plat_mutex_lock(&g_hlock);
    if (!s || !handles[s] || handle_closing[s]) {
        plat_mutex_unlock(&g_hlock);
        rt_fatal("RomFS: close of invalid file handle %#llx", (unsigned long long)h);
    }
    handle_closing[s] = 1;
    plat_mutex_unlock(&g_hlock);
    while (__atomic_load_n(&handle_pins[s], __ATOMIC_ACQUIRE))
        plat_yield();
    // Overlay and loose files were opened for this slot alone. A package's file is shared by other
    // slots and stays open.
    if (handle_file[s] && (handle_ovl[s] || !package))
        plat_file_close(handle_file[s]);
    free(handle_mem[s]);
    // The slot becomes free only here, with its fields cleared together under the lock, so
    // romfs_open cannot pick it up half wiped.
    plat_mutex_lock(&g_hlock);
    handles[s] = 0;
    handle_ovl[s] = 0;
    handle_file[s] = nullptr;
    handle_mem[s] = nullptr;
    handle_base[s] = 0;
    handle_closing[s] = 0;
    plat_mutex_unlock(&g_hlock);
}

// Stores 1 for a file and 0 for a folder. A folder is never in the index itself; it exists if some
// file name starts with its path and a slash.
uint32_t romfs_entry_type(uint32_t* out, const char* path)
{
    char buf[1024], pre[4097];
    const char* rel = check_path(path, buf);
    if (!out)
        return FS_BAD_ROMFS;
    if (!rel)
        return FS_NOT_FOUND;
    if (file_index(rel) >= 0) {
        *out = 1;
        return FS_OK;
    }
    size_t n = strlen(rel);
    if (n && rel[n - 1] == '/')
        n--;
    if (n + 2 > sizeof pre - 1)
        return FS_BAD_ROMFS;
    memcpy(pre, rel, n);
    strcpy(pre + n, "/");
    if (has_prefix_child(pre)) {
        *out = 0;
        return FS_OK;
    }
    return FS_NOT_FOUND;
}

// Calls add once per direct child, with kind 0 for files and 1 for folders. Pass 0 goes over the
// base index and pass 1 over the added files; each begins at the first name with the prefix and
// stops at the first without it.
uint32_t romfs_list(const char* path, void (*add)(const char*, int, uint64_t, void*), void* ctx)
{
    char buf[1024], pre[4097];
    const char* rel = check_path(path, buf);
    if (!rel)
        return FS_NOT_FOUND;
    size_t n = strlen(rel);
    if (n && rel[n - 1] == '/')
        n--;
    if (n + 2 > sizeof pre - 1)
        return FS_BAD_ROMFS;
    memcpy(pre, rel, n);
    strcpy(pre + n, "/");
    size_t pl = n + 1;
    int any = 0;
    for (int pass = 0; pass < 2; pass++) {
        char last[1024] = "";
        uint64_t i = pass == 0 ? lower_bound(pre) : (uint64_t)std::max<int64_t>(0, overlay_added_lower(pre));
        uint64_t end = pass == 0 ? file_count : overlay_added_count();
        for (; i < end; i++) {
            const char* name = pass == 0 ? row_name(i) : overlay_added_name(i);
            if (strncmp(name, pre, pl) != 0)
                break;
            const char* rest = name + pl;
            const char* sl = strchr(rest, '/');
            any = 1;
            if (!sl) {
                add(rest, 0, pass == 0 ? row(i)->size : 0, ctx);
                continue;
            }
            size_t dl = (size_t)(sl - rest);
            if (dl >= sizeof last)
                continue;
            // Files below one subfolder are neighbours in sorted order, so remembering the last
            // folder name is enough to report it once. For "x/a/1", "x/a/2" and "x/b" listed under
            // x, add gets folder a and then file b.
            if (strncmp(last, rest, dl) == 0 && last[dl] == 0)
                continue;
            memcpy(last, rest, dl);
            last[dl] = 0;
            add(last, 1, 0, ctx);
        }
    }
    return any ? FS_OK : FS_NOT_FOUND;
}

uint64_t romfs_file_count(void) { return file_count; }

// Offset and size may each be null. The returned name points into the index block, so the caller
// must not free it.
const char* romfs_entry(uint64_t i, uint64_t* offset, uint64_t* size)
{
    if (i >= file_count)
        return nullptr;
    if (offset)
        *offset = row(i)->offset;
    if (size)
        *size = row(i)->size;
    return row_name(i);
}

// Gives the host file that holds the row's bytes unchanged: the loose file, or the package itself
// for kind 0, where the offset from romfs_entry is needed as well. Returns null for other kinds, a
// bad row, or a buffer too small for the full path.
const char* romfs_source_path(uint64_t i, char* buf, size_t n)
{
    if (i >= file_count)
        return nullptr;
    int len;
    if (!package)
        len = snprintf(buf, n, "%s/%s", loose_root, row_name(i));
    else if (package_rows[i].kind == 0)
        len = snprintf(buf, n, "%s", loose_root);
    else
        return nullptr;
    return len >= 0 && (size_t)len < n ? buf : nullptr;
}

int romfs_has_language(const char* lang)
{
    if (!lang || strlen(lang) < 2)
        return 0;
    const char* pre = QELT_MESSAGE_PREFIX;
    size_t pl = strlen(pre);
    for (uint64_t i = lower_bound(pre); i < file_count && strncmp(row_name(i), pre, pl) == 0; i++) {
        const char* s = row_name(i);
        // Expects the two language letters at bytes 7 and 8 and a slash at 9, with at least one
        // character after it; these fixed positions suit a prefix of exactly seven characters.
        // Only the first two letters of lang count, so "en-US" matches an "en" folder.
        if (strlen(s) > 10 && s[9] == '/' && s[7] == lang[0] && s[8] == lang[1])
            return 1;
    }
    return 0;
}

// Reads a base file into a new buffer that the caller frees, bypassing overlays. Returns null if
// the file is missing or cannot be read in full, and then leaves size untouched.
uint8_t* romfs_read_whole(const char* rel, uint64_t* size)
{
    int64_t r = romfs_row(rel);
    if (r < 0)
        return nullptr;
    uint64_t n = row(r)->size;
    if (package) {
        uint8_t* d = pack_read_whole(package, &package_rows[r]);
        if (d && size)
            *size = n;
        return d;
    }
    char host[4096];
    snprintf(host, sizeof host, "%s/%s", loose_root, rel);
    PlatFile f = plat_fs_open(host, 0, nullptr);
    // An empty file still gets one byte, so that its result is not null and cannot be mistaken for
    // a failure.
    uint8_t* d = f ? (uint8_t*)malloc(n ? n : 1) : nullptr;
    uint64_t done = 0;
    while (d && done < n) {
        int64_t got = plat_file_pread(f, d + done, (uint32_t)std::min<uint64_t>(n - done, 8u << 20), done);
        if (got <= 0) {
            free(d);
            d = nullptr;
        } else {
            done += (uint64_t)got;
        }
    }
    if (f)
        plat_file_close(f);
    if (d && size)
        *size = n;
    return d;
}

// Hashes size bytes from offset in pieces of up to 8 MiB, so a large file never has to fit in
// memory. Running out of file before size bytes is fatal. hex receives 64 digits and a terminator.
void sha_range(PlatFile f, uint64_t offset, uint64_t size, char hex[65])
{
    uint8_t* buf = (uint8_t*)malloc(8u << 20);
    if (!buf)
        rt_fatal("RomFS: %s", "hash buffer");
    Sha256 s;
    sha256_init(&s);
    for (uint64_t done = 0; done < size;) {
        uint32_t k = (uint32_t)std::min<uint64_t>(size - done, 8u << 20);
        int64_t got = plat_file_pread(f, buf, k, offset + done);
        if (got == -2)
            rt_log("RomFS: read of %u bytes into %p refused: the buffer is not writable", k, (void*)buf);
        if (got <= 0)
            rt_fatal("RomFS: %s", "read of hash input");
        sha256_update(&s, buf, (size_t)got);
        done += (uint64_t)got;
    }
    free(buf);
    uint8_t d[32];
    sha256_final(&s, d);
    // Each call writes two digits and a zero; the next one overwrites that zero, and the last
    // leaves the string terminated at hex[64].
    for (int i = 0; i < 32; i++)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
}

// Hashes a base row's contents as a game would read them without overlays. Entries not stored
// plainly are unpacked in memory first; kind 0 and loose files are streamed through sha_range.
void sha_row(uint64_t i, char hex[65])
{
    if (package && package_rows[i].kind != 0) {
        uint8_t* d = pack_read_whole(package, &package_rows[i]);
        if (!d)
            rt_fatal("RomFS: %s unreadable", row_name(i));
        uint8_t dg[32];
        sha256(d, row(i)->size, dg);
        free(d);
        for (int k = 0; k < 32; k++)
            snprintf(hex + 2 * k, 3, "%02x", dg[k]);
        return;
    }
    if (package) {
        sha_range(pack_file(package), row(i)->offset, row(i)->size, hex);
        return;
    }
    char host[4096];
    snprintf(host, sizeof host, "%s/%s", loose_root, row_name(i));
    PlatFile f = plat_fs_open(host, 0, nullptr);
    if (!f)
        rt_fatal("RomFS: %s unreadable", row_name(i));
    sha_range(f, 0, row(i)->size, hex);
    plat_file_close(f);
}
