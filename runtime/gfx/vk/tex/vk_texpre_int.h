// Private header of the texture store (vk_texpre.cpp, vk_texpre_wb.cpp) and
// its tests. Everyone else goes through the store's section of vk.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "gfx/nvn/api/nvn_hmap.h"
#include "platform/platform.h"

constexpr uint64_t TEXPRE_BC1_SALT = 0x9E3779B97F4A7C15ull;
constexpr uint64_t TEXPRE_CHUNK = 4ull << 20;   // raw read chunks, zstd frame contents
constexpr size_t TEXPRE_PATH = 1600;            // the folder (1023 at most) and a file name

// The store (one instance, g_tp). The settings, `enc` and the sets `have`
// and `raw` are written once at start and read without the lock after it;
// everything else is guarded by `lock`. nbad and nfailed mirror the sizes of
// bad and failed so that lookups skip the lock while nothing failed.
struct TexpreStore {
    char dir[1024];
    int on, record, writeback, async;
    nvn_hmap have, raw, seen, wb_seen, bad, failed;
    PlatMutex lock;
    uint64_t pending;
    uint64_t n_hit, n_rec, hit_bytes, n_refused;
    uint64_t wb_pending, n_wb, wb_bytes;
    int closing, wb_active;
    PlatCond wb_cv;
    std::atomic<uint32_t> nbad, nfailed;
    uint32_t enc;
    uint64_t cap;   // bytes, 0 = none
    uint64_t disk;
    int disk_known;
    int pass_running;   // the start pass has not finished (tests wait on wb_cv)
    int cap_said;
    uint64_t src_bytes;   // recorded sources written this run (compressed)
};
extern TexpreStore g_tp;

// The store, initialised at the first call.
TexpreStore* texpre_store(void);
// 1 once the store was initialised (by any call of it).
int texpre_started(void);
// The key of hash h for bc (1 BC7, 2 BC1).
uint64_t texpre_key(uint64_t h, int bc);
// "<dir>/<h>.<enc>.bc7.raw" (or .bc1.raw) of this encoder.
void texpre_raw_path(char* out, size_t cap, uint64_t h, int bc);
// A raw file's name: -1 not one of the store's raw names, 1 of encoder enc,
// 0 of another encoder or of the old form without one; *h and *bc (2 for
// bc1) set unless -1. The name must equal its own reprint.
int texpre_raw_name(const char* name, uint32_t enc, uint64_t* h, int* bc);
// A compressed file's name, "<16 hex digits>.bc7.zst" or ".bc1.zst" exactly:
// 1 with *h and *bc (2 for bc1) set, else 0.
int texpre_zst_name(const char* name, uint64_t* h, int* bc);
// The temporary a write of target goes through, named as the platform's
// atomic write names its own ("<target>.<pid>.<tid>.tmp"), so that the start
// pass and plat_file_atomic_cleanup know a dead writer's leftover. 0 when it
// does not fit in cap.
int texpre_tmp_path(char* out, size_t cap, const char* target);
// Reads [off, off + n) of h's raw file, which must hold exactly fsize bytes,
// into dst in 4 MiB chunks (three helper threads from 8 MiB on); 1 when
// every byte arrived. Any thread; blocks.
int texpre_read_file_at(const char* path, void* dst, uint64_t off, uint64_t n, uint64_t fsize);
int texpre_read_raw_at(uint64_t h, int bc, void* dst, uint64_t off, uint64_t n, uint64_t fsize);
// The key goes bad for the run; a non-zero ticket is kept as failed.
void texpre_read_failed(uint64_t key, uint64_t ticket);
int texpre_bad(uint64_t key);
// The start pass on its own thread (write-back or recording on): deletes
// other encoders' raw files and the temporaries of writers that ended, then
// the oldest of the files the store keeps (raw, compressed, recorded sources)
// until they fit under the cap. texpre_pass_wait blocks until it ended.
void texpre_pass_start(void);
void texpre_pass_wait(void);
// Tests: forgets the store (after shutting it down) so that the next call
// reads the settings and lists the folder again. No other thread may use it.
void texpre_test_reset(void);
