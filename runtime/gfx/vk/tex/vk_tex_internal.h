// Internal header of the texture folder. Other folders reach textures only
// through runtime/gfx/vk/device/vk.h.
#pragma once

#include <stdint.h>

#include <vector>

#include <vulkan/vulkan.h>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_knobs.h"

// ---- NVN format table (vk_tex_format.cpp) ------------------------------------------
// What the format table asks of a device: its optimal-tiling features of a
// format, whether it samples an ASTC format natively, whether decoded ASTC is
// re-encoded as BC7. A null answer function answers 0.
struct TexFormatDevice {
    VkFormatFeatureFlags (*optimal)(VkFormat f);
    int (*astc_native)(VkFormat astc_format);
    int (*astc_bc7)(void);
};
// tex_vk_format as it comes out on device d; d null: no Vulkan device.
// tex_vk_format is this with the running device (null before vk_init).
int tex_vk_format_on(int nvn_format, TexVkFormat* out, const TexFormatDevice* d);
// tex_vk_format_supported on device d (null: no device, 0).
int tex_vk_format_supported_on(const TexVkFormat* f, const TexFormatDevice* d);

// ---- GPU ASTC (vk_astc.cpp): the pure rules ----------------------------------------
// The mode QELT_ASTC value v asks for on a device with (1) or without (0)
// textureCompressionASTC_LDR, before the decoder is built; *note gets the
// line to log ("" for none), at most cap bytes.
int astc_mode_choice(const char* v, int astc_ldr, char* note, size_t cap);
// Name of a mode as logged ("cpu", "gpu", "native", "check").
const char* astc_mode_name(int mode);
// Regions whose decoded size exceeds 32 MiB become bands of one slice each
// (rows a multiple of the band step of bh); others are kept. out holds
// what came in when nothing is split.
void astc_split(const VkAstcRegion* rg, uint32_t n, int bw, int bh, std::vector<VkAstcRegion>* out);
// The band rows of a region w texels wide (0 when w x 4 exceeds 32 MiB,
// then the step itself).
uint32_t astc_band_rows(uint32_t w, int bh);
// The end of the chunk that starts at region i: regions are taken while
// their decoded bytes stay within limit, at least one.
uint32_t astc_chunk_end(const uint64_t* out_bytes, uint32_t n, uint32_t i, uint64_t limit);
// 1 when the BC blocks of level `level` of an image whose level 0 is w0 x
// h0 match those of a block view of that level (direct BC store possible).
int astc_store_level_ok(uint32_t w0, uint32_t h0, uint32_t level);
// The 1192-byte unquantisation-table buffer of the decoder.
void astc_fill_tables(uint8_t out[1192]);

// ---- Texture store (vk_texpre*.cpp) --------------------------------------------------
// The store's folder (QELT_TEXPRE), without a trailing slash; "" when the store
// is off. Valid for the run; any thread.
const char* vk_texpre_dir(void);

// ---- Texture records, images, slots and samplers ------------------------------------
#include <sched.h>

#include <atomic>

#include "gfx/nvn/api/nvn_hmap.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/tex/nvn_tex.h"

// A reader-writer spin lock for short sections taken often: a reader costs
// one atomic add and one subtract. A writer raises the top bit (readers
// arriving then step back, yielding) and waits for the readers inside to
// leave; writers wait for one another the same way. Not recursive; any
// thread. Meets SharedLockable, so std::shared_lock and std::unique_lock
// take it.
struct TexSpinLock {
    std::atomic<uint32_t> a{0};
    static constexpr uint32_t W = 0x80000000u;
    void lock_shared()
    {
        for (;;) {
            if (!(a.fetch_add(1, std::memory_order_acquire) & W))
                return;
            a.fetch_sub(1, std::memory_order_relaxed);
            while (a.load(std::memory_order_relaxed) & W)
                sched_yield();
        }
    }
    void unlock_shared() { a.fetch_sub(1, std::memory_order_release); }
    void lock()
    {
        while (a.fetch_or(W, std::memory_order_acquire) & W)
            sched_yield();
        while (a.load(std::memory_order_acquire) & ~W)
            sched_yield();
    }
    void unlock() { a.fetch_and(~W, std::memory_order_release); }
};

// The key of a texture record: 64 raw bytes, every byte not named zero.
struct TexKey {
    uint64_t addr;          // storage address
    nvn_texdesc d;          // canonical descriptor (make_key)
    uint8_t has_layout;
    uint8_t layout[8];
    uint8_t pad[7];
};
static_assert(sizeof(TexKey) == 64, "texture keys are hashed as 64 bytes");
static_assert(offsetof(TexKey, d) == 8 && offsetof(TexKey, has_layout) == 48, "key bytes 44..47 hold the swizzle");

// One texture record: its public image first, so the record is handed out as
// a const VkTexImage*. Guarded by the texture lock.
struct Tex {
    VkTexImage pub;
    TexKey key;
    tex_t t;                  // the newest copy of the game's record
    TexVkFormat f;            // the format row as chosen at creation
    VmaAllocation alloc;      // own memory; null when bound to pool memory
    uint8_t place;            // 2 render-target memory, 1 texture pool, 0 default
    VmaAllocation bound_to;   // the NVN pool's allocation the image aliases
    uint64_t wgen;
    uint64_t texpre_ticket;
    uint32_t checked, seen;   // submit epochs of the last slot check and use
    int uploaded, released;
    uint32_t n_up;
    int last_ch;
    Tex* next_at;             // next older record at the same address
    uint8_t gpu_dirty;
    uint64_t gpu_gen;
    uint8_t* gpu_base;
    uint64_t gpu_seq, gpu_fence;
    std::atomic<uint64_t> wr_fence;
    uint8_t listed;
    uint8_t retired;          // out of both indexes, kept until written back (tex_retire)
    uint32_t wb_visit;        // the write-back's stamp when it last took this record in
    uint32_t wt_n;
    Tex *rel_prev, *rel_next;
    uint64_t rel_bytes;
    uint64_t shash;
    uint32_t shash_epoch;
    uint8_t sparse, st_bound;
    VkSparseTail sparse_tail;     // private levels to zero at creation (sparse only)
    uint64_t use;
    uint8_t pf, pf_init;
    uint64_t serial;          // unique per record made in this run (never 0)
    VkTexImage dtwin;
    VmaAllocation dtwin_alloc;
};

// ---- records (vk_tex_record.cpp) ----
// The canonical key of t: sRGB 8-bit formats keyed as their linear twins, the
// descriptor flags 0x48c cleared.
void make_key(const tex_t* t, TexKey* k);
// 1 when a and b differ at most in the descriptor's four swizzle fields.
int same_but_swizzle(const TexKey* a, const TexKey* b);
// 1 for a texture whose image mirrors CPU-visible storage.
int tex_mirrored(const tex_t* t);
// The generation bucket of an address: the top 12 bits of addr * golden ratio.
uint32_t agen_idx(uint64_t addr);
// Bumps the address's generation and the slot generation.
void tex_gen_bump(uint64_t addr);
// Adds 1 to the slot generation (atomic).
void tex_slots_gen_bump(void);
uint32_t tex_agen(uint32_t idx);
// Texture lock held (exclusive for entry_of).
Tex* entries_at(uint64_t addr);
Tex* tex_by_key(const TexKey* k);
Tex* entry_of(const tex_t* t);
uint32_t img_block(const Tex* e, uint32_t* bw, uint32_t* bh);
void gpu_written_locked(Tex* e);
// Records indexed now (live and released); the texture lock held.
uint32_t tex_count(void);
// "vk: " + text while the counter is at most 16; later calls only count.
void log_limited(std::atomic<int>* n, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The submit epoch and the GPU object guard's state as the records see it.
uint32_t tex_submit_epoch(void);
// With the GPU object guard on: raises e's use to the part being recorded and,
// in its "free" test mode, hands the raised value to the hazard. The
// recording thread, after a lookup found e.
void tex_guard_note(Tex* e);
void tex_epoch_advance(void);
// Takes the record out of both indexes (texture lock exclusive).
void tex_unindex(Tex* e);
// Enters a new record into both indexes at the head of its address and bumps
// the address's generation (texture lock exclusive).
void tex_index(Tex* e);
// The released records in release order (the oldest first).
extern Tex *rel_head, *rel_tail;
extern uint64_t nreleased, rel_bytes_total;
void rel_append(Tex* e);
void rel_unlink(Tex* e);

// ---- the texture lock (vk_tex_slots.cpp) ----
// The exclusive hold is recursive per thread; taking it while holding it
// shared is fatal. Shared holds inside an exclusive one take nothing.
void tex_lock_excl(void);
void tex_unlock_excl(void);
// 1 with the exclusive hold taken (nested or free), 0 when this thread holds
// it shared or another thread holds it.
int tex_try_lock_excl(void);
void tex_lock_shared(void);
void tex_unlock_shared(void);
// Slot tables and the sampler cache emptied (shutdown), slots lock taken inside.
void tex_slots_shutdown(void);
// Tests: the registration serial continues after v.
void tex_reg_serial_set(uint32_t v);

// ---- samplers (vk_tex_slots.cpp) ----
// The device features that decide a sampler.
struct SamplerFeatures {
    int init, mirror_clamp_edge, minmax, border_no_format;
};
// Everything vkCreateSampler gets for one key, chained by sampler_info.
struct SamplerDesc {
    VkSamplerCreateInfo ci;
    VkSamplerCustomBorderColorCreateInfoEXT border;
    VkSamplerReductionModeCreateInfo reduction;
};
// Fills d for sampler key s (reduction bit 7: the rectangle form) on a device
// with features sf and limits lim, with the anisotropy floor of trilinear
// filtering (0: none). Pure.
void sampler_info(const samp_par* s, const SamplerFeatures* sf, const VkPhysicalDeviceLimits* lim, float aniso_floor,
                  SamplerDesc* d);
// The key of a slot's variant: 0 plain, 1 point, 2 rectangle, 3 rectangle point.
samp_par sampler_variant(const samp_par* p, int variant);

// ---- images (vk_tex_image.cpp) ----
// A new record with its image (not indexed), or null; defer_init leaves the
// image uninitialised.
Tex* create_tex(const tex_t* t, const TexKey* k, int defer_init);
// Records the first layout change and clear of e's image into cb.
void init_image(Tex* e, VkCommandBuffer cb);
// Top levels a 2D image of larger side s loses under the QELT_TEX_MAX limit
// (<= 0: none). Pure.
uint32_t tex_drop_for(int is_2d, uint32_t samples, uint32_t s, uint32_t levels, int64_t limit);
// Top levels a BC re-encoded ASTC image (astc_bc7 != 0) loses by the
// automatic and the menu drop. Pure.
uint32_t tex_quality_drop(const TexVkFormat* f, uint32_t width, uint32_t height, uint32_t levels, int auto_drop,
                          int menu_drop);
// The class of a BC7 candidate: 1 wider or taller than 4095, 2 no storage, 3
// GPU-only window, 4 sparse, 0 every block opaque, 5 needs the alpha scan.
int astc_bc1_class(uint32_t width, uint32_t height, uint64_t addr, int flags, const uint8_t* storage, uint64_t size);
// The image format of an ASTC row chosen for BC7 (astc_bc7 1): RGBA8 under
// 65536 texels, BC1 when bc1_on and the class (astc_bc1_class) is 0, else BC7
// stays. Pure.
void tex_astc_choice(TexVkFormat* f, uint32_t width, uint32_t height, int bc1_on, int cls);
// 1 when every block of the ASTC storage is an opaque normal block (void
// extents and alpha-carrying modes fail); 0 under 16 bytes. Pure.
int astc_opaque(const uint8_t* p, uint64_t size);
// The menu drop of QELT_TEX_QUALITY ("quarter" 2, "half" 1, else 0). Pure.
int tex_quality_menu(const char* s);
// The image in the texture pool when the pool's memory type suits it, else
// where the allocator puts it; *place 1 or 0. VMA's result.
VkResult vma_image(VkCtx* c, const VkImageCreateInfo* ci, const VmaAllocationCreateInfo* ai, VkImage* img,
                   VmaAllocation* alloc, uint8_t* place);
// Render targets made with storage usage (counted by create_tex).
extern std::atomic<uint64_t> vk_tex_storage_rt_made;

// ---- the texture pool (vk_tex_pool.cpp) ----
// Blocks of the pool to make: QELT_VK_TEX_POOL_MIN when set, else the
// default of a discrete GPU, else 0. Pure.
int tex_pool_blocks_wanted(int discrete, const char* setting, uint64_t vram_mib);
// The render-target reserve of memory type `type`, made on first need (null
// when there is none), and the reserve's block size. Any thread; takes the
// reserve's lock (after the texture lock, never before it).
VmaPool vk_tex_rt_pool(uint32_t type, uint64_t* block);

// ---- texture upload (vk_tex_upload.cpp) ----
// Everything here runs under the exclusive texture lock unless it says
// otherwise.
// Brings e's image up to date with its storage when e is mirrored and not
// GPU-owned and its storage changed or it was never uploaded: make_fresh asks
// the write watch, make_fresh_snap the per-submission snapshots (the slot
// path's check).
void make_fresh(Tex* e);
void make_fresh_snap(Tex* e);
// Uploads e's storage into its image (every level and layer). Nothing for an
// unknown format, no storage, or storage that is not inside its pool and
// readable (logged, limited). May block on staging memory and upload flushes.
void upload(Tex* e);
// upload as the first upload of a record (the prefetch thread's entry).
void upload_first(Tex* e);
// upload when e is mirrored and not GPU-owned (a twin just made, a failed
// store read).
void upload_again(Tex* e);
// vk_mem_changed over the whole host pages inside e's storage (the full
// range when it holds none): 1 changed, 0 not, negative unknown.
int storage_rewritten(const Tex* e, uint64_t since, uint64_t* now);
// 1 when the storage was rewritten since the GPU write was noted (gpu_gen).
int rewritten_since_gpu(Tex* e);
// The storage copy of a small page-sharing texture at its GPU write, and
// whether the storage still equals it (-1: no copy, or not such a texture).
void gpu_base_note(Tex* e);
int gpu_base_kept(const Tex* e);
// Whether storage without a write watch is hashed once per submission
// (QELT_TEX_HASH_UNTRACKED; by default when the watch is missing). Any thread.
int hash_untracked(void);
// 1 while addr is traced (QELT_TRACE_ADDR) and the line budget lasts; each
// 1 spends one line of it.
int tracing(uint64_t addr);
// Three components to four (the fourth set to the NVN format's fill value)
// and back, n texels. Pure; any thread.
void expand_rgb(int nvn_format, const uint8_t* src, uint8_t* dst, uint64_t n);
void shrink_rgb(int nvn_format, const uint8_t* src, uint8_t* dst, uint64_t n);

// The pure rules of an upload, for the upload and its tests.
// How the storage becomes the image's texels.
enum { UP_PLAIN = 0, UP_EXPAND = 1, UP_CPU_ASTC = 2, UP_GPU_ASTC = 3 };
// One level and layer: where its texels go in the staging of the whole
// texture and what the copy into the image gets.
struct UpRegion {
    uint64_t off, bytes;      // staging offset (aligned) and size
    uint64_t pitch;           // bytes per deswizzled block row
    uint64_t rows;            // deswizzled block rows per slice
    uint32_t w, h, d;         // the level's extent in texels
    uint32_t level, layer;    // NVN level and layer
    uint32_t ilevel;          // image level (level - drop)
};
// The regions of a texture with descriptor d, level-major: image levels
// [0, levels) from NVN level drop on, layers [0, layers); 1D images have
// height 1. Fills out (levels * layers entries) and the staging total. 0 on
// an unknown format or a size that does not fit 64 bits.
int up_regions(const nvn_texdesc* d, uint32_t levels, uint32_t layers, uint32_t drop, int way, int one_d,
               UpRegion* out, uint64_t* total);
// The end of the batch of regions that starts at region i: the most regions
// whose staging span is at most limit bytes, at least one. Pure.
uint32_t up_batch_end(const UpRegion* r, uint32_t n, uint32_t i, uint64_t limit);
// 1 when [mem, mem + size) lies inside [pool, pool + pool_size) (64-bit, a
// wrapping range is outside). Pure.
int up_in_pool(uint64_t mem, uint64_t size, uint64_t pool, uint64_t pool_size);
// The upload counters (atomic; any thread).
struct TexUploadCounters {
    uint64_t ru_n, ru_bytes, ru_ns;          // re-uploads
    uint64_t ru_wt_n, ru_wt_bytes, ru_wt_ns; // of them after WriteTexels
    uint64_t n_checks;                       // storage checks of the slot path
    uint64_t refused;                        // storage outside its pool or unreadable
    uint64_t batches;                        // staging batches recorded
};
void tex_upload_counters(TexUploadCounters* out);


// ---- statistics and diagnostics (vk_tex_stats.cpp) ----
// Once-initialisation of the texture state: reads the TEX_TIMING knob and
// sets tex_ready. The texture lock calls it once (std::call_once).
void tex_init(void);
extern int tex_ready;
// The TEX_TIMING knob's mode (rt_knob: 0 off, 1 on, 2/3 by A/B blocks).
extern int tex_tt_on;
// 1 when the timing table is being filled now (the knob's mode, A/B included).
int tex_timing_now(void);
// The per-frame timing table: 0 create, 1 alpha, 2 image, 3 upload, 4
// staging, 5 deswizzle, 6 astc, 7 flush, 8 cpu, 9 recording, 10 regions, 11
// calls, 12 in, 13 dec, 14 enc, 15 img, 16 slices, 17 texels; nanoseconds but
// 10, 11, 16 and 17 (counts). Atomic adds, any thread.
enum { TEX_TT_N = 18 };
void tex_tt_add(int entry, int64_t v);
// First uploads and re-uploads, counted by the upload (atomic adds).
extern std::atomic<uint64_t> tex_n_first_uploads, tex_n_reuploads;
// The lead bucket of a first upload lead ns after registration: < 5, 17, 50,
// 200, 1000 ms, else 5. Pure.
int tex_lead_bucket(uint64_t ns);
// On the slot path at the first use of never-uploaded record e of slot id:
// with the timing on, counts a mirrored, not GPU-owned record's lead since
// the slot's registration.
void tex_lead_note(int id, const Tex* e);
// Logs and clears the timing table of frame (the body of
// vk_tex_timing_frame with the knob's answer given).
void tex_timing_frame_on(uint64_t frame, int on);

// One record as the census sees it.
struct TexCensusItem {
    int released;
    uint64_t bytes;        // its own allocation's size, 0 without
    int host;              // the allocation's memory type lacks DEVICE_LOCAL
    int nvn_format;
    int bc_reencoded;      // ASTC re-encoded as BC (not decoded to RGBA8)
    int attachment;        // colour or depth-stencil attachment usage
    int gpu_window;        // storage in the GPU-only window
    VkFormat vk;
    uint32_t larger_side;  // of the NVN width and height
    uint32_t unseen;       // submit epochs since its last use
};
// Adds one record to the census c. Pure.
void tex_census_add(VkTexCensus* c, const TexCensusItem* it);

// The memory-block table: open addressing by device memory, linear probing,
// 256 entries first, doubled while capacity < 2 * used + 2.
struct TexBlockTab {
    VkMemBlock* tab;
    VkMemBlock* out;
    uint32_t n_tab, used;
};
// Empties the table (keeps its storage).
void tex_blocks_clear(TexBlockTab* t);
// Finds or inserts mem ({mem, bytes, place, hot 0}); hot marks it hot.
// Out of memory is fatal.
void tex_blocks_add(TexBlockTab* t, VkDeviceMemory mem, uint64_t bytes, uint8_t place, int hot);
// The used entries in table order, compacted into t->out; their count.
uint32_t tex_blocks_list(TexBlockTab* t);
void tex_blocks_free(TexBlockTab* t);

// Whether the report lists a record at rec_addr with storage bytes and
// memory requirement req (pool_bound: bound to pool memory); *oversized set.
// Pure.
int tex_report_match(uint64_t addr, uint64_t rec_addr, uint64_t storage, uint64_t req, int pool_bound,
                     int* oversized);

// The duplicate census: 2^18 slots of {key, n}.
enum { TEX_DUP_SLOTS = 1 << 18 };
struct DupSlot {
    uint64_t key;
    uint32_t n;
};
struct TexDupCensus {
    DupSlot* slots;   // TEX_DUP_SLOTS entries, or null (everything counts as full)
    uint64_t n_tex, all_bytes, n_unique, n_dup, dup_bytes, n_full;
};
// The census key of storage hashed to h with the record's shape mixed in;
// never 0. Pure.
uint64_t tex_dup_key(uint64_t h, uint32_t nvn_format, uint32_t width, uint32_t height, uint32_t depth,
                     uint64_t size, uint32_t levels);
// Counts one texture of size bytes under key. Pure apart from c.
void tex_dup_add(TexDupCensus* c, uint64_t key, uint64_t size);
// The largest count of one key.
uint32_t tex_dup_most(const TexDupCensus* c);
// Counts e's storage (at its first upload) when QELT_TEX_DUP is on.
void vk_tex_dup_note(const Tex* e);
// Tests: forget the census and whether QELT_TEX_DUP was read.
void tex_dup_test_reset(void);

// Calls fn for every record (live and released); the texture lock held.
// fn must not add or remove records.
void tex_for_each(void (*fn)(Tex* e, void* arg), void* arg);

// ---- depth twins of R32_SFLOAT textures (vk_tex_twin.cpp) ----
// 1 when the features of D32_SFLOAT hold sampling, sampling with a compare
// and copies into it. Pure.
int tex_twin_features_ok(VkFormatFeatureFlags2 f);
// 1 when the device can have twins (asked once; the first "no" is logged).
int twin_supported(void);
// Clamps n floats to [0, 1] in place (NaN to 0); the values that changed. Pure.
uint64_t tex_twin_clamp(float* v, uint64_t n);
// Records the clamped copy of an upload's staged texels (stg, total bytes,
// n regions rg) into e's twin; inside the upload's recording into cb.
void tex_twin_copy(Tex* e, VkCommandBuffer cb, const uint8_t* stg, VkDeviceSize total, const VkBufferImageCopy* rg,
                   uint32_t n);
// Drops e's twin (deferred destruction); nothing without one.
void tex_twin_destroy(Tex* e);
// ---- texel reads, writes and copies (vk_tex_texels.cpp) ------------------------------
// The byte geometry of one NVN copy region (region_of). All sizes in 64 bits.
struct Region {
    uint32_t level, layer0;   // NVN level and first layer, from the view
    int nz;                   // slices (3D) or layers to copy; depth 0 counts as 1
    int is3d;                 // z is a slice, else a layer
    int bw, bh, bpb;          // block extent in texels, bytes per block
    uint64_t wb, hb;          // bytes of one block row of the region, block rows
    uint64_t row, img;        // host pitches (0 given: tightly packed)
    uint64_t x0, y0;          // byte offset in a block row, first block row
};
// One recorded image-to-buffer copy waiting for its rows.
struct TexRead {
    VkBuffer sb;
    VmaAllocation sa;         // null once released
    uint8_t* stg;
    uint64_t slice;           // staging bytes per z
    uint64_t ib;              // image bytes per texel of an expanded format, else 0
    uint32_t w;               // texels per row copied
    int rgb;                  // three-component format held with four
    int fmt;                  // NVN format
};
// Fills *g; 0 for an invalid region (unknown format, empty or negative
// extent, negative or misaligned offset, host span that wraps 64 bits). Pure.
int region_of(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint64_t row, uint64_t img, Region* g);
// Bytes the host rows of g span: (nz - 1) * img + (hb - 1) * row + wb. Pure.
uint64_t region_span(const Region* g);
// 1 when t's storage [mem, mem + L.size) lies inside its pool (when it has
// one) and is readable guest memory; else 0, logged (limited).
int storage_in_pool(const tex_t* t, const char* what);
// Copies g between t's storage and host rows at mem, every z (write: towards
// the storage); 1, or 0 when the storage is refused or at the first box out
// of bounds (earlier boxes stay written). A write marks the storage host-
// written when any box was written. Texture lock held.
int storage_texels(const tex_t* t, const Region* g, const NVNcopyRegion* r, uint8_t* mem, int write);
// Records the copy of g from e's image into a new staging buffer (*rd) in
// the upload batch; 1, or 0 when refused (logged). Texture lock held.
int image_read_record(Tex* e, const Region* g, const NVNcopyRegion* r, TexRead* rd);
// Once the batch of the read completed: the staged rows into mem (nothing
// when null); the staging buffer is released either way.
void image_read_rows(const Region* g, TexRead* rd, uint8_t* mem);
// Reads g from e's image (recorded, flushed with a wait, rows copied) or
// writes it into the image (recorded in the upload batch, not waited for);
// 1, or 0 when refused. A write into a level the quality drop removed is
// accepted and changes nothing. Texture lock held.
int image_texels(Tex* e, const Region* g, const NVNcopyRegion* r, uint8_t* mem, int write);

// ---- eviction, released textures and memory pressure (vk_tex_evict.cpp) --------------
// destroy_tex takes a record out of every index and destroys its image and
// twin after the GPU is done with them, then frees it; destroy_idle does so
// with the deferral its last use needs. Texture lock exclusive.
void destroy_idle(Tex* e);
void destroy_tex(Tex* e);
// The released list's caps, after each release. Texture lock exclusive.
void sweep_released(void);
// The VRAM pressure pass, once per submission. Texture lock exclusive.
void tex_pressure(void);
// Evicts idle mirrored textures (up to 4 passes of 64) and retries the image
// allocation; VK_ERROR_OUT_OF_DEVICE_MEMORY at once when none is idle.
// Texture lock exclusive.
VkResult evict_idle(VkCtx* c, const VkImageCreateInfo* ci, const VmaAllocationCreateInfo* ai, VkImage* img,
                    VmaAllocation* alloc, uint8_t* place);
// The released list's byte cap (computed once per run).
uint64_t released_cap(void);
// The eviction criterion: an own allocation, mirrored, neither GPU-owned nor
// GPU-dirty, not released, unused for more than 64 submit epochs.
int tex_idle_mirrored(const Tex* e, uint32_t epoch);
// The byte cap from the setting's value (null or empty: unset) and the
// device-local budget (0: unknown). Pure.
uint64_t tex_released_cap_for(const char* setting, uint64_t budget);
// The pressure pass's default: on for a discrete GPU whose largest
// device-local heap is above 4 GiB and at most 8 GiB. Pure.
int tex_pressure_default(int discrete, uint64_t largest_heap);
// The idle threshold in submits from QELT_TEX_PRESSURE's value with the knob
// on: a number below 2 gives 1800, no number 1800. Pure.
uint32_t tex_pressure_threshold(const char* setting);
// The pressure pass over sums of the device-local heaps' budgets.
struct Heaps {
    uint64_t blocks, allocs, budget, usage;
};
// One candidate of the pass, longest idle first.
struct PressureItem {
    uint64_t bytes;
    int in_vram;   // its memory type is device-local (or unknown)
};
// Marks in out[i] which candidates to evict, in order; returns the number,
// *vram and *host the bytes freed in and outside VRAM, *next the submits to
// the next pass (64 or 600), *over whether the pass was over. Pure.
int tex_pressure_plan(const Heaps* h, const PressureItem* items, int n, uint8_t* out, uint64_t* vram,
                      uint64_t* host, uint32_t* next, int* over);
// The written-over search over GPU-written spans sorted by start: 1 when a
// span overlapping [lo, hi) starting at or after lo - 512 MiB has a fence
// above fence. Pure.
struct Span {
    uint64_t lo, hi, fence;
};
int tex_written_over(const Span* spans, int n, uint64_t lo, uint64_t hi, uint64_t fence);
// 1 when the spans with a fence above fence (starting as above) cover all of
// [lo, hi) between them; 0 for a partial cover or none. Pure.
int tex_written_over_whole(const Span* spans, int n, uint64_t lo, uint64_t hi, uint64_t fence);
// Counters of this part: idle evictions (textures, bytes), released textures
// dropped as written over (textures, bytes).
void tex_evict_counts(uint64_t* evicted, uint64_t* evicted_bytes, uint64_t* over_n, uint64_t* over_bytes);
// Tests: read the caps and settings again on next use, zero the counters.
void tex_evict_test_reset(void);


// ---- write-back of GPU-written textures (vk_tex_wb.cpp) ------------------------------
// The owned list: the GPU-written mirrored records sorted by storage
// address. own_add enters e (nothing when listed) and own_remove takes it
// out (nothing when not listed); both with the texture lock held
// exclusively, and they take owned_lock inside.
void own_add(Tex* e);
void own_remove(Tex* e);
// The index of the first listed record whose address is at least a (0 for
// an empty list); owned_lock or the texture lock held.
int owned_lower(uint64_t a);
// Reads the k records back from their images and stores them in their NVN
// layout; texture lock held exclusively (given up while the GPU copies, taken
// again before it returns), the write-back lock held.
void write_back_hits(Tex** hit, int k);
// Set when a small (at most 64 KiB) or pitch record became GPU-dirty, a
// record was retired, or one of them waits for a later fence; any thread
// reads it.
extern std::atomic<int> small_pending;
// Retired records: released GPU-dirty mirrored records that a new record at
// their address replaces (entry_of), or that a later image wrote over in part
// (the released list's byte cap, sweep_released). Their image holds texels the storage never got, so instead of being
// destroyed they leave both indexes and the released list but stay in the
// owned list: the next write-back over their range, or at the CPU's next
// fence wait (whatever their size), stores them, together with and before
// the later records sharing their storage, and then destroys them. A
// retired record whose mark is dropped (the CPU rewrote its storage) goes
// the same way. Nothing here takes the write-back lock or waits for the GPU,
// so entry_of may retire under any texture and slot locks. Texture lock
// exclusive for all three.
void tex_retire(Tex* e);
// Takes a record off the retired list (destroy_tex; nothing when not retired).
void tex_retired_forget(Tex* e);
// The retired records (tex_retired_n of them), in retirement order.
extern Tex** tex_retired_v;
extern int tex_retired_n;

// ---- texture prefetch (vk_tex_prefetch.cpp) ----
// 1 on the prefetch thread.
extern constinit thread_local int tex_pf_thread;
// 1 when a registered texture qualifies for prefetching: storage of 1 byte to
// 32 MiB outside the GPU-only window, not a buffer, sparse, pitch or
// multisampled texture, a format with a block size, mirrored. Pure.
int tex_pf_wanted(const tex_t* t);
// The first use of a prefetched record (pf set; texture lock exclusive): its
// left image initialisation is recorded, pf cleared, the use counted, and a
// use that uploaded it (n_up moved from uploads_before) counted as stale.
void tex_pf_first_use(Tex* e, uint32_t uploads_before);
// Records a create-only prefetched record's left image initialisation, if
// still pending (texture lock exclusive).
void tex_pf_init_first(Tex* e);
// Ends the prefetch thread (joins it after the texture it handles; queued
// ones are dropped) and forgets its queue, totals and setting: the next
// registration reads QELT_TEX_PREFETCH and starts a thread again. Device
// teardown (vk_texture_shutdown), texture lock not held; nothing when no
// thread runs.
void tex_pf_shutdown(void);
// The prefetch totals (tests).
struct TexPfCounts {
    uint64_t queued, dropped, made, raced, skipped, failed, used, stale;
    uint64_t lines;   // statistics lines logged so far
};
void tex_pf_counts(TexPfCounts* c);

// Tests: called by a write-back while it waits for its reads with the texture
// lock given up (records may be destroyed and made meanwhile).
extern void (*tex_wb_unlocked_seam)(void);

