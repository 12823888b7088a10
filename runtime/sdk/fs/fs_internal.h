// Private to runtime/sdk/fs (and its self-test): the .nup reader, the index's
// handle pins, the host tables and the save state shared by the fs sources.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"
#include "sdk/fs/fs.h"

// ---- .nup table of contents (no I/O: shared with the fuzz target) -------------------

constexpr uint32_t NUP_MAGIC = 0x0150554E;
constexpr uint32_t NUP_TOC_MAGIC = 0x01434F54;
constexpr uint64_t NUP_TOC_LIMIT = 0x10000000;
// Directory records may be shared, so a small table can describe an enormous
// tree. The walks of a package are budgeted like the .nx reader's snapshot
// traversal: every directory and file reached counts one node and the bytes of
// its full path; past either total the package is damaged. The files kept for
// the two parts (before layering) are budgeted like one .nx snapshot, which
// bounds the memory of the lists whatever the table says.
constexpr uint64_t NUP_MAX_NODES = 16000000;
constexpr uint64_t NUP_MAX_PATH_BYTES = 512ull << 20;
constexpr uint64_t NUP_MAX_FILES = 1000000;
constexpr uint64_t NUP_MAX_FILE_PATH_BYTES = 64ull << 20;

struct NupList {
    PackEntry* e;
    size_t n, cap;
};
struct NupSummary {
    uint64_t title_id;
    uint32_t version;
    uint32_t family, titles;
};
// Checks the 48-byte TOC header at toc_off of a file of file_size bytes; the TOC's
// size goes to toc_size. Null when good, else the reason.
const char* nup_check_toc_header(const uint8_t* h, uint64_t toc_off, uint64_t file_size, uint64_t* toc_size);
// Walks a whole TOC into the two sorted, de-duplicated parts. Null when good
// (out owns the names), else the reason (out is empty).
const char* nup_parse_toc(const uint8_t* toc, uint64_t toc_size, uint64_t file_size, NupList out[2], NupSummary* sum);
// A whole package image in memory (header, TOC): the fuzz target's entry.
const char* nup_parse_image(const uint8_t* data, uint64_t size, NupList out[2], NupSummary* sum);
void nup_list_free(NupList* l);
// 1 when name is one safe path component: not empty, not "." or "..", no "/" or NUL.
int nup_name_ok(const char* s, size_t n);

// ---- .nup reader ---------------------------------------------------------------------

struct Nup {
    char* path;
    PlatFile f;
    uint64_t file_size;
    NupList part[2];
    Nup* next;
};
int nup_is(const char* path);
Nup* nup_open(const char* path);
uint8_t* nup_read(Nup* n, const PackEntry* e);
const char* nup_error(void);
// A compressed entry streamed in pieces through dc (window at most
// PACK_WINDOW_LOG) with the caller's buffers; a PACK_READ_* result.
int nup_read_pieces(Nup* n, const PackEntry* e, void* dc, uint8_t* in, uint8_t* out, size_t piece,
                    int (*sink)(void*, const uint8_t*, size_t), void* ctx, const char** why);
// The reason of the calling thread's last failed nup_open.
const char* nup_open_error(void);

// ---- .nx adapter (sdk/fs/nx) ------------------------------------------------------------

struct NxPack;
int nx_is(const char* path);
// The archive's game snapshot as two sorted parts, or null (logged).
NxPack* nx_open(const char* path);
size_t nx_entries(const NxPack* p, int part, const PackEntry** out);
// 1 when all len bytes of e from off arrived in buf (the range is the caller's check).
int nx_read_at(NxPack* p, const PackEntry* e, uint64_t off, void* buf, uint64_t len);
// The same with a PACK_READ_* result and its reason.
int nx_read_status(NxPack* p, const PackEntry* e, uint64_t off, void* buf, uint64_t len, const char** why);
// The reason of the calling thread's last failed nx_open.
const char* nx_open_error(void);
// 1 when the newest generation was refused (see pack_refused_generation).
int nx_refused_generation(const NxPack* p, uint64_t* read, uint64_t* refused, const char** why);
// The archive's block decoder: exactly one zstd frame of frame_size bytes that
// declares its content size, at most capacity, and decodes to exactly that.
bool nx_zstd_block(void* context, const uint8_t* frame, size_t frame_size, uint8_t* out, size_t capacity,
                   size_t* written, size_t* consumed);

// ---- shared helpers --------------------------------------------------------------------

// s as printed by the tools and their log lines: control characters, DEL, the C1
// controls and "\\" escaped (\n, \t, \r, \\, \xNN), so that a name cannot print
// lines of its own; cut with "..." to fit cap bytes (cap >= 8). Returns out.
const char* pack_shown(const char* s, char* out, size_t cap);

// The guest-memory and page-mark services, null until guest memory is built.
void fs_io_begin(void* p, uint64_t n);
void fs_io_end(void* p, uint64_t n);
void fs_io_read(const void* p, uint64_t n);
void fs_thaw(void* p, uint64_t n);
void fs_mark(const void* p, uint64_t n);
void fs_trace(const char* what, const char* path);
uint32_t fs_map_code(int plat);

// ---- save storage and commit -----------------------------------------------------------

struct SaveState {
    char profile[1024];
    char save_root[1100], tx_root[1100], work_root[1100], backup_root[1100];
    char new_root[1100], old_root[1100], ready_root[1100];
    char failed_mark[1100];    // present while the last commit of the working copy failed
    char work_stamp[1100];     // present (synced) once the working copy was copied whole
    char uid_hex[33];
    uint32_t ready_seq;
    int storage_ready;
    int save_mounts;
    int save_dirty;            // atomic
    int64_t save_changed_ns;   // atomic
    int save_writers;          // atomic
    int commit_pending;        // under pend_lock
    int changes_active;        // under pend_lock: save changes being made (marked, not yet done)
    int commit_waiting;        // under pend_lock: commits waiting for those changes to end
    int commit_failed;         // the last commit of this working copy failed
    // Lock order: pend_lock may be taken while tx_lock is held, never the
    // reverse; nothing waits on pend_cv while holding tx_lock.
    PlatMutex pend_lock;
    PlatCond pend_cv;
    PlatMutex tx_lock;
    char remove_failed[1100];
    int remove_error;
    // The simulated crash of the self-test and its tests.
    int tx_crash_at, tx_step, tx_dead;
};
extern SaveState g_sv;

void storage_init(void);
int make_dirs(const char* path);
int remove_tree(const char* path);
int empty_tree(const char* path);
int copy_tree(const char* src, const char* dst, const char* base, int durable, int* nfiles, int* nlinked, uint64_t* bytes);
int same_tree(const char* a, const char* b);
char* join(const char* dir, const char* name);
// Waits for no pending or waiting commit and marks the save changed, atomically.
void save_mark_changed(void);
// The same, for a change that is then made outside every lock: until the
// matching save_change_end no commit starts copying the working copy. Any
// thread; never nested; the change itself must not wait for a commit.
void save_change_begin(void);
void save_change_end(void);
// Waits for no pending commit and no change in progress, then (when need_dirty
// is 0 or the save has uncommitted changes) marks a commit pending and raises
// save_writers in the same step under pend_lock: 1, and commit_run must follow;
// else 0. Call without tx_lock (the running commit needs it).
int commit_begin(int need_dirty);
void save_wait_idle(void);
int tx_crash_step(void);   // 1 when the simulated crash has happened (stop now)

uint32_t commit_run(void);
int swap_in(void);
void rotate_backup(void);
int backup_names(char (*names)[48]);
void save_recover(void);
// Builds the working copy at the first save mount (tx_lock held).
void save_work_make(void);
void save_work_drop(void);
// 1 when the working copy is the save to keep: a failed commit marked it, and
// its completeness stamp shows it was copied whole.
int save_work_trusted(void);
// Removes the failed-commit mark and the completeness stamp (synced), before
// the working copy is rebuilt or deleted.
void save_work_forget(void);

// Mount table (fs_host.cpp).
enum { MOUNT_FREE = 0, MOUNT_SAVE = 1, MOUNT_TEMP = 2, MOUNT_CACHE = 3, MOUNT_SAVE_RO = 4 };
uint32_t mount_add(const char* name, int kind, const char* root);
uint32_t mount_remove(const char* name, int* kind);
int mount_count_kind(int kind);
void mount_drop_kind(int kind);
uint32_t host_path_kind(const char* path, char* out, size_t cap, int* kind);
void fs_sync_written(void);

// Accounts.
constexpr uint64_t FS_GAME_APP_ID = 0x0100000000C0FFEEull;
