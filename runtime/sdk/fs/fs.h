// Game files: the game-data index ("RomFS") over a folder or a package, the
// package front (.nup, .nx), the nn::fs overrides over host folders, save
// storage with transactional commits, and the package tools.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cpu/cpu.h"
#include "platform/platform.h"

// ---- Package front -------------------------------------------------------------

// One file inside a package as every package user sees it.
struct PackEntry {
    char* name;        // path inside its part, "/" separated, no leading "/"
    uint64_t offset;   // .nup: offset of the stored bytes in the package file; 0 for .nx
    uint64_t size;     // bytes after decoding
    uint64_t stored;   // bytes stored in the package
    int kind;          // 0 raw, 1 zstd stream (.nup), 2 file of a .nx archive
    uint32_t id;       // .nx: the archive's file index
};
struct Pack;

// 1 when path is an existing file whose first four bytes are a package magic.
int pack_is(const char* path);
// The package for path (one per path string per process), or null (logged).
Pack* pack_open(const char* path);
const char* pack_format(const Pack* p);       // "nup" or "nx"
// part 0 exefs, 1 romfs; entries sorted by name; returns the count.
size_t pack_entries(const Pack* p, int part, const PackEntry** out);
PlatFile pack_file(const Pack* p);            // the .nup file (never closed), null for .nx
// Reason of the calling thread's last failed whole read.
const char* pack_read_error(const Pack* p);
// All bytes of e in a heap buffer of at least one byte (free it), or null.
uint8_t* pack_read_whole(Pack* p, const PackEntry* e);
// len bytes from off inside e; 1 on success. Compressed entries only read whole.
int pack_read_at(Pack* p, const PackEntry* e, uint64_t off, void* buf, uint64_t len);

// The calling thread's reason of its last failed pack_open ("no such file", the
// reader's own reason, ...); valid until the thread's next pack_open.
const char* pack_open_error(void);
// .nx: 1 when the newest header generation was refused and an older one read:
// the generation read, the one refused and why (text valid as long as p).
int pack_refused_generation(const Pack* p, uint64_t* read, uint64_t* refused, const char** why);

// ---- Reading entries in pieces (the tools) -----------------------------------

// Outcome of pack_read_pieces.
enum : int {
    PACK_READ_OK = 0,
    PACK_READ_DAMAGED = 1,     // the stored bytes fail the format's checks
    PACK_READ_NO_MEMORY = 2,   // a buffer or decoder could not be had
    PACK_READ_IO = 3,          // the package file could not be read
    PACK_READ_LIMIT = 4,       // a zstd stream needs a window above PACK_WINDOW_LOG
    PACK_READ_STOPPED = 5,     // the sink asked to stop
};
// The largest zstd window the tools decode: zstd's own default limit.
constexpr int PACK_WINDOW_LOG = 27;
// How much of an entry's bytes reading it checks.
enum : int {
    PACK_CHECK_NONE = 0,    // a raw .nup entry: the format keeps no checksum
    PACK_CHECK_SHAPE = 1,   // a zstd stream without a checksum: structure and size
    PACK_CHECK_FULL = 2,    // a zstd checksum or the .nx block checksums
};
// One thread's buffers and decoder, kept from entry to entry. Not shared.
struct PackReader;
// Pieces of at most piece bytes; null when memory runs out.
PackReader* pack_reader_new(size_t piece);
void pack_reader_free(PackReader* r);
// Reads all of e in order and hands each piece to sink (a 0 from sink stops the
// read: PACK_READ_STOPPED). Memory: the reader's buffers plus, for a compressed
// .nup entry, its zstd window (refused above PACK_WINDOW_LOG). why: a reason text
// for anything but PACK_READ_OK. May run on many threads, one reader each.
int pack_read_pieces(Pack* p, const PackEntry* e, PackReader* r, int (*sink)(void* ctx, const uint8_t* data, size_t n),
                     void* ctx, const char** why);
// What pack_read_pieces needs beyond the reader's buffers (bytes of decoder
// memory) and how much it checks (PACK_CHECK_*), from the entry's stored header.
void pack_entry_facts(Pack* p, const PackEntry* e, uint64_t* decoder_bytes, int* check);
// Decoder memory of a zstd frame from its first n bytes (up to 18): the window it
// keeps (at most its content) and the decoder; has_checksum from its header.
// 0 when the header cannot be read (the decoder then fails at once).
uint64_t pack_zstd_frame_memory(const uint8_t* head, size_t n, int* has_checksum);

// "--unpack PACKAGE DEST [PREFIX...]" and "--verify PACKAGE": argv holds the
// words after the option. Return the exit code (0 ok, 1 failed, 2 usage).
int pack_unpack_main(int argc, char** argv);
int pack_verify_main(int argc, char** argv);

// ---- Game-data index -------------------------------------------------------------

// Builds the index once from rt_config()->romfs (fatal on a bad source).
void fs_init(void);
uint32_t romfs_mount(const char* name);
int romfs_owns(const char* path);
uint32_t romfs_open(uint64_t* out, const char* path, int mode);
uint32_t romfs_read(uint64_t* out, uint64_t h, int64_t offset, void* buffer, uint64_t size);
uint32_t romfs_size(uint64_t* out, uint64_t h);
void romfs_close(uint64_t h);
uint32_t romfs_entry_type(uint32_t* out, const char* path);
uint32_t romfs_list(const char* path, void (*add)(const char* name, int is_dir, uint64_t size, void* ctx), void* ctx);
int romfs_handle(uint64_t h);
uint64_t romfs_file_count(void);
const char* romfs_entry(uint64_t i, uint64_t* offset, uint64_t* size);
const char* romfs_source_path(uint64_t i, char* buf, size_t n);
int romfs_has_language(const char* lang);
uint8_t* romfs_read_whole(const char* rel, uint64_t* size);
// The normaliser of game-data paths: the part after "<mount>:/" or null.
const char* romfs_path_relative(const char* mount, const char* path, char* buf /*1024*/);
// Overlays (QELT_ROMFS_MODS).
size_t romfs_overlay_count(void);
const char* romfs_overlay(size_t k, const char** file, uint64_t* size, int* is_added);
uint8_t* romfs_read_top(const char* rel, uint64_t* size);
int romfs_original_sha(const char* rel, char hex[65]);

// ---- Host file-system services and saves -------------------------------------------

// nn::Result codes of the fs services (module 2).
enum : uint32_t {
    FS_OK = 0,
    FS_NOT_FOUND = 0x202,
    FS_EXISTS = 0x402,
    FS_NOT_EMPTY = 0x1002,
    FS_READ_ONLY = 0x6402,
    FS_BAD_ROMFS = 0xE402,
    FS_NO_STORAGE = 0x7D402,
    FS_BAD_ARG = 0x2EE202,
    FS_BAD_PATH = 0x2EE602,
    FS_NO_APPEND = 0x2F5E02,
    FS_BAD_MODE = 0x307402,
};


// The nn::fs overrides by mangled name: their rows of the SDK override table.
const RtHostEntry* fs_overrides(int* count);
// Waits until no save commit is pending (exit and restart paths).
void fs_save_flush(void);
// 1 while a save file is open for writing, a commit runs, or changes are < 3 s old.
int fs_save_busy(void);
void fs_host_set_profile(const char* dir);
// One-time move of a profile from an older location (start-up).
void fs_host_migrate_profile(const char* from, const char* to);

// ---- For the save self-test (--probe-fs) -------------------------------------------
// On the initial thread while no game thread uses the file system.

// The folders of save storage; the strings live as long as the process.
struct FsSaveFolders {
    const char* save;        // the committed save of the active user
    const char* work;        // the working copy the game writes into
    const char* backup;      // the kept earlier saves
    const char* staged_new;  // a commit's staging folders, absent between commits
    const char* staged_old;
    const char* ready;       // the ready marker of a commit in flight, "" when none
};
// Starts save storage in the folder fs_host_set_profile named (once).
void fs_storage_start(void);
int fs_storage_started(void);
void fs_save_folders(FsSaveFolders* out);
// The simulated crash: the next commits stop at their step `step` (from 1) as
// if the process ended there; 0 switches it off. 1 once a commit stopped so.
void fs_save_crash_at(int step);
int fs_save_crashed(void);
// Save storage as a restarted process finds it: the save mounts dropped, the
// simulated crash and the unsaved state forgotten, the start-up recovery run.
void fs_save_restart(void);
// The names of the kept backups, ascending (at most 64); returns how many.
int fs_save_backups(char (*names)[48]);
// Removes a folder and everything in it; 0 on success.
int fs_remove_tree(const char* path);

// ---- Accounts ---------------------------------------------------------------------

// The local account's id: out[0] = lo, out[1] = hi.
void account_uid(uint64_t* out);
