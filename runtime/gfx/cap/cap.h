// Graphics capture: one file, capture.zst, that holds a short stretch of the
// game's rendering (guest memory, the back end's live state, every back-end
// call of the captured presents), written by the recording wrapper around the
// Vulkan back end and played back by the "--replay" tool mode.
//
// The file is one zstd stream whose content is a sequence of records with no
// gap between them: a 16-byte CapHdr {type, 0, size} and size payload bytes.
// All integers are little-endian; pointers are 64-bit guest addresses (guest
// memory lies at the same addresses on the host, in the capture and the
// replay alike).
//
// Threads: a CapOut or CapIn is used by one thread at a time (the wrapper
// writes only under its capture lock). Every failure of the stream is fatal
// (rt_fatal) unless a function says otherwise.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct GfxBackend;

// ---- Records ------------------------------------------------------------------------
enum CapType : uint32_t {
    CAP_META = 1,       // CapMeta
    CAP_MEM = 2,        // u64 address, u64 length, length bytes
    CAP_ZERO = 3,       // u64 address, u64 length: only zero bytes there
    CAP_POOL_INIT = 4,  // u64 address of the pool_t
    CAP_POOL_FINI = 5,  // u64 address of the pool_t
    CAP_MAPV = 6,       // u64 virtual pool, i64 n, n x 40-byte nvn_mapping_t
    CAP_TEXREG = 7,     // CapTexReg
    CAP_SAMPREG = 8,    // u32 id, 44-byte samp_par
    CAP_TEXREL = 9,     // 128-byte tex_t
    CAP_PROGREL = 10,   // u64 address of the prog_t
    CAP_SUBMIT = 11,    // u64 n, then n recordings (cap_submit_size)
    CAP_PRESENT = 12,   // CapPresent
    CAP_WTEX = 13,      // CapWtex, then its bytes
    CAP_GWRITTEN = 14,  // u64 address, u64 length
    CAP_FINISH = 15,    // empty
    CAP_FRAME = 16,     // u64 presents so far (from 1)
    CAP_END = 17,       // empty: the last record of a complete capture
    CAP_GPUMEM = 18,    // u64 chunk address, u64 length, length bytes
    CAP_SPARSE = 19,    // u64 key length (<= 64), u64 data length, key, data
    CAP_WIMG = 20,      // CapWimg, then its bytes
};
// The record's name as log lines print it ("meta", "mem", ... "wimg"); "?"
// outside 1..20.
const char* cap_type_name(uint32_t type);

struct CapHdr {
    uint32_t type;
    uint32_t pad;
    uint64_t size;  // payload bytes after the frame
};
static_assert(sizeof(CapHdr) == 16);

struct CapMeta {
    char magic[8];  // "QELBCAP1"
    uint32_t version;  // 1
    uint32_t depth_minus_w;
    uint64_t first_frame;
    uint64_t frames;
    uint64_t heap_base;
    uint64_t unused;
    uint64_t alias_base;
    uint64_t stack_base;
};
static_assert(sizeof(CapMeta) == 64);

// The NVN objects are stored whole, as bytes of their own layout.
struct CapTexReg {
    int32_t id;
    int32_t has_view;
    uint8_t t[128];  // tex_t
    uint8_t v[16];   // view_t, zero without a view
};
static_assert(sizeof(CapTexReg) == 152 && offsetof(CapTexReg, v) == 136);

struct CapPresent {
    uint8_t t[128];  // tex_t
    int32_t has_crop;
    int32_t crop[4];
    uint32_t pad;
};
static_assert(sizeof(CapPresent) == 152 && offsetof(CapPresent, crop) == 132);

struct CapWtex {
    uint8_t t[128];  // tex_t
    int32_t has_view;
    int32_t pad;
    uint8_t v[16];  // view_t
    int32_t r[6];   // NVNcopyRegion: x, y, z offsets, width, height, depth
    uint64_t row;
    uint64_t img;
    uint64_t bytes;  // (depth-1) x img + (rows-1) x row + one row
};
static_assert(sizeof(CapWtex) == 200 && offsetof(CapWtex, r) == 152 && offsetof(CapWtex, bytes) == 192);

struct CapWimg {
    uint8_t t[128];  // tex_t
    uint32_t format;  // VkFormat of the decoded image
    uint32_t level;
    uint32_t layer;
    uint32_t nlayers;
    uint64_t bytes;  // nlayers x the level's per-layer size
};
static_assert(sizeof(CapWimg) == 152 && offsetof(CapWimg, bytes) == 144);

// ---- Stream (cap_io.cpp) -----------------------------------------------------------------
struct CapOut;
struct CapIn;

// 1 when a capture may be written to path: nothing is there, or an empty
// regular file, or a regular file that holds a capture (a zstd stream whose
// first record is a "meta" with the capture's magic). Anything else (another
// file, a FIFO, a device, a folder) must not be replaced. Never fatal.
int cap_out_may_replace(const char* path);
// Opens a capture for writing: the records go into a file beside path, which
// cap_out_close renames over path once complete (a capture cut short never
// sits under the name). zstd level 1 with 6 worker threads. Fatal "cap: cannot
// write %s" when the file cannot be made.
CapOut* cap_out_open(const char* path);
// One record: the frame {type, 0, na + nb}, then na bytes at a, nb at b.
void cap_out(CapOut* o, uint32_t type, const void* a, uint64_t na, const void* b, uint64_t nb);
// n raw bytes (after a frame written with cap_out (o, type, 0, 0, ...) of the
// right size: use cap_out_frame).
void cap_out_raw(CapOut* o, const void* p, uint64_t n);
// A frame alone whose size bytes follow through cap_out_raw.
void cap_out_frame(CapOut* o, uint32_t type, uint64_t size);
// Uncompressed bytes pushed so far (frames and payloads).
uint64_t cap_out_bytes(const CapOut* o);
// Writes "end", ends the zstd stream, closes and renames the file over its
// path, frees o. Fatal "cap: closing the capture failed" when the close or
// the rename fails.
void cap_out_close(CapOut* o);

// Opens a capture for reading; null when the file cannot be opened.
CapIn* cap_in_open(const char* path);
// Moves to the next record (skipping what is left of the current one): 1 with
// hdr filled, 0 at the end (an "end" record, the end of the file at a record
// boundary, or a file cut inside a record of up to 64 MiB, which logs "cap:
// the capture ends inside its last record (type %u): the replay stops there").
int cap_in_next(CapIn* in, CapHdr* hdr);
// Copies the next n payload bytes of the current record; fatal "cap: short
// record (%zu bytes wanted)" when fewer are left or the file ends inside them.
void cap_in_read(CapIn* in, void* p, uint64_t n);
// Payload bytes of the current record not read yet.
uint64_t cap_in_left(const CapIn* in);
void cap_in_close(CapIn* in);

// ---- Recording (cap_record.cpp) -----------------------------------------------------------
// The back-end choice (gfx_backend, once): b itself unless QELT_CAPTURE (from
// the environment only, never a game folder's settings) is set and not "0"
// and b is the Vulkan table; then the capture table "vulkan (captured)",
// which forwards every call to b. QELT_CAPTURE_AT and QELT_CAPTURE_DIR come
// from the environment too, QELT_CAPTURE_FRAMES and QELT_CAPTURE_EXIT from the
// settings. Logs "cap: back end wrapped for a capture (QELT_CAPTURE); ...".
GfxBackend* cap_wrap(GfxBackend* b);
// The same table around any b, without the QELT_CAPTURE check (the wrapper's
// tests drive it over a fake table). Once per process.
GfxBackend* cap_wrap_table(GfxBackend* b);
// The control FIFO's "capture DIR N": a capture of n presents (below 1: 2)
// into dir from the next present on. 1 queued; 0 refused because the back end
// is not wrapped; -1 refused because a request is pending already. Any thread;
// takes the capture lock.
int cap_request(const char* dir, int n);
// 1 while the back end is wrapped and a capture runs, a request is pending or
// a start is planned. Any thread, lock-free (asked inside the forwarded
// present).
int cap_busy(void);

// ---- Replay (cap_replay.cpp) ------------------------------------------------------------
// "--replay DIR [--out DIR] [--tag NAME]": plays DIR/capture.zst on the Vulkan
// back end. 2 on bad usage, 1 when the capture cannot be opened; otherwise it
// ends the process itself (1 when the validation layer reported errors, else
// 0). The main thread, after the log is open.
int cap_replay_main(int argc, char** argv);
