// Internal header of the texture folder. Other folders reach textures only
// through runtime/gfx/vk/device/vk.h.
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

#include "gfx/vk/device/vk.h"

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

// The GPU ASTC decoder's answers, until it is built: absent means the CPU
// decoder (never native, never re-encoded).
int vk_astc_native(VkFormat astc_format) __attribute__((weak));
int vk_astc_bc7(void) __attribute__((weak));

// ---- Texture records, images, slots and samplers ------------------------------------
#include <atomic>

#include "gfx/nvn/api/nvn_hmap.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/tex/nvn_tex.h"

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
    uint32_t wgen;
    uint64_t texpre_ticket;
    uint32_t checked, seen;   // submit epochs of the last slot check and use
    int uploaded, released;
    uint32_t n_up;
    int last_ch;
    Tex* next_at;             // next older record at the same address
    uint8_t gpu_dirty;
    uint32_t gpu_gen;
    uint8_t* gpu_base;
    uint64_t gpu_seq, gpu_fence;
    std::atomic<uint64_t> wr_fence;
    uint8_t listed;
    uint32_t wt_n;
    Tex *rel_prev, *rel_next;
    uint64_t rel_bytes;
    uint64_t shash;
    uint32_t shash_epoch;
    uint8_t sparse, st_bound;
    uint64_t use;
    uint8_t pf, pf_init;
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
void tex_epoch_advance(void);
// Takes the record out of both indexes (texture lock exclusive).
void tex_unindex(Tex* e);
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
// Images that could not be made, and of them render targets of the GPU window.
void vk_tex_failed_counts(uint64_t* all, uint64_t* rt);

// ---- the texture pool (vk_tex_pool.cpp) ----
// Blocks of the pool to make: QELT_VK_TEX_POOL_MIN when set, else the
// default of a discrete GPU, else 0. Pure.
int tex_pool_blocks_wanted(int discrete, const char* setting, uint64_t vram_mib);
// The pool once made (null before, or without room) and its memory type.
// Any thread; the pool is published complete.
VmaPool vk_tex_pool_handle(uint32_t* type);
// The render-target reserve of memory type `type`, made on first need (null
// when there is none), and the reserve's block size. Any thread; takes the
// reserve's lock (after the texture lock, never before it).
VmaPool vk_tex_rt_pool(uint32_t type, uint64_t* block);

// ---- what the other texture parts do, in their least form until they land ----
// vk_tex_upload.cpp: brings e's image up to date with its storage.
void make_fresh(Tex* e);
void make_fresh_snap(Tex* e);
// vk_tex_evict.cpp: destroys a record now (texture lock exclusive); the
// record is out of the indexes after destroy_idle, destroy_tex frees only.
void destroy_idle(Tex* e);
void destroy_tex(Tex* e);
void sweep_released(void);
void tex_pressure(void);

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
// The upload's full re-upload of e (absent until uploads land).
void upload_again(Tex* e) __attribute__((weak));
