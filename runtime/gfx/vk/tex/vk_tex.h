// Textures on the GPU (gfx/vk/tex): the NVN format table, texture records,
// images, slots and samplers, uploads, texel reads and writes, the GPU ASTC
// decoder, the texture store, sparse textures and the texture pool. The
// folder's one public header.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <vulkan/vulkan.h>

#include "gfx/vk/mem/vk_mem.h"
#include "vk_mem_alloc.h"

struct pool_t;
struct tex_t;
struct view_t;
struct samp_par;
struct NVNcopyRegion;
struct nvn_texdesc;
struct sparse_layout;

// ---- Calls up into the layers above -----------------------------------------------------
// Textures sit below the replay and the NVN front end and ask them a few
// things: the value being recorded into, the inline command buffer of the
// recording thread, a handle's end. Each of those layers fills its part of
// this record when the program starts (a constructor in its folder, before
// main), so the record is complete before any device exists and is only read
// afterwards; this library names none of their symbols. Each entry has the
// contract of the function or counter it points to, in that layer's header.
struct VkTexHooks {
    struct Exec {   // the replay (exec/vk_exec.h)
        void (*destroy_note)(uint64_t h);
        void (*frame_written)(const tex_t* t);
        void (*image_gone)(VkImage img);
        VkCommandBuffer (*inline_begin)(int* reopen);
        VkBuffer (*inline_buffer)(VkDeviceSize size);
        void (*inline_end)(int reopen);
        void (*recent_log)(void);
        uint64_t (*recording_fence)(void);
        std::atomic<uint64_t>* sd_fresh_ns;   // vk_exec_sd_fresh_ns
        std::atomic<int>* sd_on;              // vk_exec_sd_on
    } exec;
    struct Front {   // the NVN front end (gfx/nvn/api/nvn_obj.h)
        void (*sparse_tile_layout)(const nvn_texdesc* d, sparse_layout* out);
        uint64_t (*submit_count)(void);
    } front;
};
// The one record. Written only by the layers' start-up constructors; read
// from any thread after main began.
VkTexHooks& vk_tex_hooks(void);

// ---- Textures -------------------------------------------------------------------------
void vk_texture_register(int id, const tex_t* t, const view_t* v);
void vk_sampler_register(int id, const samp_par* s);
void vk_texture_release(const tex_t* t);
void vk_tex_reg_note(int id);
// A texture registered in a texture pool (the game's thread): queued for
// making ahead of its first use when QELT_TEX_PREFETCH is on. t is copied.
void vk_tex_prefetch_note(const tex_t* t);
// The run replays a capture: storage is checked as host memory.
void vk_tex_prefetch_replay(void);
uint32_t vk_texture_reg_serial(void);
extern uint32_t vk_tex_reg_limit;
void vk_texture_new_submit(void);
void vk_tex_timing_frame(uint64_t frame);
uint64_t vk_texture_last_write(const tex_t* t);
void vk_read_texels(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint8_t* dst, uint64_t row_stride,
                    uint64_t image_stride);
void vk_write_texels(const tex_t* t, const view_t* v, const NVNcopyRegion* r, const uint8_t* src,
                     uint64_t row_stride, uint64_t image_stride);
uint64_t vk_texture_texel_span(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint64_t row_stride,
                               uint64_t image_stride);
// Write-back of GPU-written textures into their guest storage (the back end's
// guest-read and CPU-synced notices call these; any thread, without the
// texture lock held). cpu_stale: 1 when [addr, addr+size) holds texels a
// mirrored texture's image has and its storage lacks; dirty_fence: the
// newest fence that wrote them (0: none), to wait for before write_back,
// which copies them into the storage in the texture's layout and may block
// on the GPU; small_dirty / write_back_small: small and pitch textures, and
// released ones a new record replaced before their render was stored,
// written by submissions up to fence, written back after the CPU waited
// for it.
int vk_texture_cpu_stale(uint64_t addr, uint64_t size);
uint64_t vk_texture_dirty_fence(uint64_t addr, uint64_t size);
void vk_texture_write_back(uint64_t addr, uint64_t size);
void vk_texture_host_rewrote(uint64_t addr);
int vk_texture_small_dirty(void);
void vk_texture_write_back_small(uint64_t fence);
// The button sheet's refresh, at each present (any thread that presents).
// vk_glyphs_due: 1 at most once every 100 ms, when the upload hook recognised
// the sheet and glyphs_generation moved since it was drawn; takes input's
// snapshot lock, never the texture lock. vk_glyphs_redo: takes the texture
// lock and uploads every live, uploaded, mirrored, not GPU-owned record at the
// sheet's address again, which redraws it (may block on staging).
int vk_glyphs_due(void);
void vk_glyphs_redo(void);
// ---- GPU ASTC (gfx/vk/tex/vk_astc.cpp) ------------------------------------------------
// How ASTC textures are held on the device, and the compute decoder that
// turns ASTC blocks in a GPU buffer into RGBA8 texels of an image, optionally
// encoded again as BC7 or BC1 on the GPU. Every answer function is any
// thread; the first question on a device builds the pipelines (takes the
// state lock exclusive, blocks for the driver's compiles).
// One rectangle of ASTC data decoded into one image subresource range:
// blocks from byte src of the source buffer, row after row, slice after
// slice, 16 bytes each; w x h texels; slices = array layers when layers is 2
// or more, else depth slices; destination level, first layer and texel
// offset (offset.z the first depth slice); lw, lh the destination level's
// size for clipping BC copies (0: unknown); layers 0 or 1 for one layer or a
// 3D image.
struct VkAstcRegion {
    VkDeviceSize src;
    uint32_t w, h, slices;
    uint32_t level, layer;
    VkOffset3D offset;
    uint32_t lw, lh;
    uint32_t layers;
};
// The ASTC mode of the current device: 0 "cpu", 1 "gpu", 2 "native", 3
// "check" (as "gpu", and uploads compare with the CPU decoder); 0 without a
// device. Decided once per device from QELT_ASTC.
int vk_astc_mode(void);
// 1 when ASTC textures go through the compute decoder: "gpu", "check", or
// "native" with the decoder built.
int vk_astc_gpu(void);
// 1 when the mode is "native" and the device samples, copies from and into
// the given ASTC format with optimal tiling.
int vk_astc_native(VkFormat astc_format);
// 1 when decoded ASTC is re-encoded on the GPU (QELT_ASTC_BC7, BC7 support);
// decided once per device.
int vk_astc_bc7(void);
// Direct store into images (QELT_ASTC_STORE, block-texel views over layers),
// decided once per process; store_ok: and the direct-store check found
// RGBA8 images stored right; store_bc_ok: BC images of that shape.
int vk_astc_store_on(void);
int vk_astc_store_ok(void);
int vk_astc_store_bc_ok(uint32_t levels, uint32_t layers);
// The next vk_astc_record on the calling thread stores straight into its
// image, whose level 0 is w0 x h0 texels; only for images made for direct
// stores (VkTexImage.astc_store).
void vk_astc_store_next(uint32_t w0, uint32_t h0);
// The next vk_astc_record on the calling thread also copies its BC blocks
// into buf from offset 0 on; take (same thread, after the recording) returns
// the bytes copied and clears the request. buf must hold every BC byte of
// that recording and live until its command buffer has run.
void vk_astc_bc_readback(VkBuffer buf);
VkDeviceSize vk_astc_bc_readback_take(void);
// Identity of the GPU decoder and encoders (modules and tables), for stored
// BC results. Any thread, pure.
uint32_t vk_astc_encoder_id(void);
// Records into cb (in the recording state, not inside a render pass) the
// decode of the n regions rg of footprint bw x bh from src (src_size bytes)
// into img (layout GENERAL, aspect aspect) as RGBA8 (bc7 0), BC7 (1) or BC1
// (2); readback (or null) receives every region's decoded RGBA8 in order,
// packed rows. The caller orders earlier work on src and img before cb's
// commands and keeps src, img and readback alive until cb has run. Returns
// 1 when recorded (also for nothing to decode), 0 when the GPU path cannot
// take it (nothing recorded; decode otherwise). Any thread that owns cb;
// takes the state lock shared; may block on the driver.
int vk_astc_record(VkCommandBuffer cb, VkBuffer src, VkDeviceSize src_size, const VkAstcRegion* rg, uint32_t n,
                   int bw, int bh, int srgb, VkImage img, VkImageAspectFlags aspect, int bc7, VkBuffer readback);
// GPU timing of the decodes (QELT_ASTC_TIME; enable overrides it): the
// totals of footprint bw x bh (1, or 0 without a device or beyond 12), and
// the summary lines. Any thread.
void vk_astc_time_enable(int on);
int vk_astc_time_get(int bw, int bh, uint64_t* texels, uint64_t* calls, uint64_t* us);
void vk_astc_time_summary(void);
// Device teardown (device idle): destroys the pipelines, tables, scratch and
// private allocator; the next device builds again. Waits for a prewarm's
// build that is running.
void vk_astc_release(void);
// The decoder's and encoders' prewarm. vk_astc_prewarm_expect (any thread,
// before the device is made) announces that vk_astc_prewarm follows: from
// then on no upload builds the pipelines on its own thread, and ASTC uploads
// take the CPU path until they are built. vk_astc_prewarm (the prewarm thread,
// right after the device is made) decides the mode and builds the pipelines
// this device needs, all at once on threads of their own; blocks for the
// driver's compiles, takes the state lock only around them. Without a device
// it only ends the announcement (uploads then build on first use).
void vk_astc_prewarm_expect(void);
void vk_astc_prewarm(void);
// The transfer ops of the replay: decodes the w x h texels at (x, y) of
// level `level`, layers [layer, layer + layers) of the ASTC texture src's
// storage on the GPU into dst at (dx, dy) of level dlevel from layer dlayer
// (aspect aspect, layout GENERAL; bc7 as vk_astc_record's). 1 when recorded
// into the upload batch; 0 (nothing recorded) unless src decodes ASTC and
// has storage, x and y are multiples of the footprint and dx and dy of 4.
// Any thread outside the upload batch; may block on the batch's flush.
struct VkTexImage;
int vk_texture_astc_copy(const tex_t* src, uint32_t level, uint32_t layer, uint32_t layers, int32_t x, int32_t y,
                         uint32_t w, uint32_t h, const VkTexImage* dst, VkImageAspectFlags aspect, uint32_t dlevel,
                         uint32_t dlayer, int32_t dx, int32_t dy, int bc7);
// ---- GPU ASTC direct-store check (gfx/vk/tex/vk_astc_check.cpp) -----------------------
// Once per driver, on the "astc store check" thread, direct store is compared
// with the copy path for three shapes of image; each shape is stored directly
// only when its check passed. Verdicts never change once the check finished.
// They are kept under the GPU key in "astc-store-verdicts.txt" of the profile
// folder; a run whose file holds this driver's verdicts takes them and starts
// no thread. Until the verdicts are known every shape goes through copies.
// The result of one comparison.
struct VkAstcStoreResult {
    uint32_t subs;     // layer-and-level pairs compared
    uint32_t bad;      // pairs that differ
    uint32_t levels;   // levels of the test image
    char why[128];     // why the comparison could not be made
};
// Once per process (later calls do nothing): takes the verdicts from the
// profile folder's file when it holds this GPU key's, else starts the check
// thread; when the thread cannot start, the check is finished with every
// verdict unknown. Whoever tears the device down waits for the check first
// (vk_astc_store_check_wait, which vk_mem_shutdown and vk_shutdown call); a
// process that ends with the device up waits for the check in its exit work
// (at most 30 s); one still at its gate (below) runs then, unless the run
// never showed a frame. Any thread; reads one small file, never waits for the
// check.
void vk_astc_store_check_start(void);
// A process that presents calls defer before its device starts: the check
// (and the use of kept verdicts) then waits until the Vulkan back end has
// reported its first 120 frames on screen through presented (once a frame,
// from the present thread), so that nothing of the check (its uploads, the
// driver's compiles) comes before them. vk_astc_store_check_wait opens the
// gate too, and so does the exit work of a run that showed a frame. Any
// thread; neither blocks.
//
// Test seam: with QELT_ASTC_STORE_HOLD set (not 0) in the environment, the
// check's first comparison keeps the upload batch open until the gate opens,
// as a driver whose check takes long would: a run whose first present needed
// the check would never present.
void vk_astc_store_check_defer(void);
void vk_astc_store_check_presented(void);
// Opens the gate, then returns at once when the check never started, else once
// it has finished. Any thread that holds no upload, queue or GPU ASTC state
// lock (the check records through the upload batch).
void vk_astc_store_check_wait(void);
// 1 when the check found images of this shape stored as the copy: BC images
// (bc nonzero) of at least 2 layers and 2 levels, other BC images, or RGBA8
// images. Not yet checked reads as 0. Any thread; takes only the verdict lock.
int vk_astc_store_shape_ok(uint32_t levels, uint32_t layers, int bc);
// One comparison on the current device: a test image of bw x bw blocks, w0 x h0,
// layers and levels (0: the full chain), kind 0 RGBA8, 1 BC7, 2 BC1, decoded
// into one image through the copy path and into another by direct store, and
// compared per layer and level. 1 when compared (*r counts the pairs), 0 when
// it could not be made (r->why says why). say(ctx, line), when given, gets
// one line per differing pair during the call. Records through the upload
// batch and waits for the GPU: call it without the upload or queue lock.
int vk_astc_store_compare(uint32_t bw, uint32_t w0, uint32_t h0, uint32_t layers, uint32_t levels, int kind,
                          VkAstcStoreResult* r, void (*say)(void* ctx, const char* line), void* ctx);
// ---- Texture store (gfx/vk/tex/vk_texpre*.cpp) ------------------------------------
// BC7/BC1 results of ASTC textures on disk (QELT_TEXPRE), keyed by the hash
// of the ASTC storage; a BC1 entry's key is the hash XOR 0x9E3779B97F4A7C15.
// Every function may be called from any thread; none holds a lock of the
// caller's. The store's own lock is never held across a call out of it.
// One region of a texture as the store lays out BC data and recorded sources.
struct VkTexpreRegion {
    uint32_t w, h, slices, level, layer;
};
struct VkTexpreWb;
struct nvn_texdesc;
// 1 when the store is on (its settings read and folder listed at the first call).
int vk_texpre_on(void);
// XXH3-64 (seed 0) of the ASTC storage; the key of everything in the store. Pure.
uint64_t vk_texpre_hash(const void* p, uint64_t n);
// BC7 bytes of one region: ceil(w/4) x slices x ceil(h/4) x 16 (halve for BC1),
// UINT64_MAX when that does not fit in 64 bits. Pure.
uint64_t vk_texpre_region_bytes(const VkTexpreRegion* r);
// 1 when a usable file of hash h exists for bc (1 BC7, 2 BC1): a raw file of
// this encoder, else a .zst file; 0 once the key went bad in this run.
int vk_texpre_has_bc(uint64_t h, int bc);
int vk_texpre_has(uint64_t h);
// 1 when this encoder's raw file of h holds exactly size bytes (counted as a hit).
int vk_texpre_raw(uint64_t h, int bc, uint64_t size);
// A new ticket (from 1) naming one asynchronous read.
uint64_t vk_texpre_ticket(void);
// n bytes at off of h's raw file (which must hold fsize bytes) into dst. With
// a ticket and reader threads the read is queued and 1 returned at once: dst
// must stay valid until vk_texpre_reads_wait returned, and a failure (dst
// zeroed) is reported by vk_texpre_failed. Otherwise (no ticket, queue full)
// the read happens now and may block: 1 success, 0 failure (key marked bad).
int vk_texpre_read_at(uint64_t h, int bc, void* dst, uint64_t off, uint64_t n, uint64_t fsize, uint64_t ticket);
// 1 when the asynchronous read of ticket failed; the ticket is then forgotten.
int vk_texpre_failed(uint64_t ticket);
// Blocks until no asynchronous read is queued or running.
void vk_texpre_reads_wait(void);
// Fills dst with exactly size bytes of h's BC data (raw file, else .zst
// file); 1 on success. Blocks on the disk; dst holds garbage after a 0.
int vk_texpre_load_bc(uint64_t h, int bc, void* dst, uint64_t size);
int vk_texpre_load(uint64_t h, void* dst, uint64_t size);
// Records an ASTC source for the offline encoder (copies everything; written
// on a thread of its own).
void vk_texpre_record(uint64_t h, const nvn_texdesc* d, const VkTexpreRegion* regions, uint32_t n,
                      const void* storage, uint64_t size);
// Write-back of one GPU-encoded texture of size bytes: begin gives null when
// it is not to be stored; part gives a host-readable staging buffer of size
// bytes for the next piece of output (VK_NULL_HANDLE: none, the write-back
// is dropped); got reports the bytes the encoder copied into the last part
// (recorded 0: nothing was recorded); end hands it over (written once the GPU
// work completed, on a thread of its own) or drops it. All on the thread that
// records the upload; w is not to be used after end.
VkTexpreWb* vk_texpre_wb_begin(uint64_t h, int bc, uint64_t size);
VkBuffer vk_texpre_wb_part(VkTexpreWb* w, uint64_t size);
void vk_texpre_wb_got(VkTexpreWb* w, uint64_t bytes, int recorded);
void vk_texpre_wb_end(VkTexpreWb* w);
// At GPU memory shutdown: waits for reads, stops new write-backs, waits for
// running writers.
void vk_texpre_shutdown(void);
// ---- CPU BC7 encoder of the texture store (gfx/vk/tex/vk_texpre_enc.cpp) ---------
// Sets the encoder's fixed parameters (every mode, 64 partitions, equal
// weights, the deepest search, least squares). Call before the threads that
// encode; idempotent.
void bc7enc_c_init(void);
// One 4x4 block: 64 bytes of RGBA8 texels in (rows of four from the top), 16
// bytes of BC7 out. Any thread once bc7enc_c_init returned; pure.
void bc7enc_c_block(uint8_t* out, const uint8_t* in);
// The --texpre command: every recorded source of the store encoded into a BC7
// file, one-frame BC7 files over 4 MiB split into frames; progress on
// standard output. Exit code 0, or 1 when the store is off or a file failed.
int vk_texpre_encode(void);
// ---- Sparse textures (gfx/vk/tex/vk_sparse*.cpp) ----------------------------------
// NVN sparse textures (storage in the GPU-only window, flag 0x20) become
// Vulkan sparse-residency images whose tiled levels are bound, block by
// block, to tile slots shared by guest physical page; the levels outside the
// tiles and the mip tail get private memory. One lock (sp_lock) guards all
// of it; the texture lock and the queue lock come before it.
struct nvn_texdesc;
// What texture creation zero-fills in a sparse image's private levels:
// levels first.. of every layer, aspect, one staging buffer of zero_bytes.
// All zero when the image has no private memory.
struct VkSparseTail {
    uint32_t first;
    VkImageAspectFlags aspect;
    VkDeviceSize zero_bytes;
};
// VkSparseOrder (what a submission waits on and signals after sparse binds) is in vk.h (vk_hooks.h).
// Texture creation, texture lock held; may block on the queue lock. 1: a
// sparse image was made (*out, *tail, *levels, *layers); 0: not taken (an
// ordinary image follows); -1: refused (the texture fails).
int vk_sparse_create(const VkImageCreateInfo* ci0, const nvn_texdesc* d, uint64_t addr, uint64_t size,
                     VkImage* out, VkSparseTail* tail, uint32_t* levels, uint32_t* layers);
// Forgets a sparse image and drops its slots; its private allocation goes to
// *tail (free it with vk_sparse_tail_free, deferred); returns the fence after
// which its binds are done (0: unknown image). Texture lock held.
uint64_t vk_sparse_destroy(VkImage img, VmaAllocation* tail);
void vk_sparse_tail_free(void* arg);
// 1 when img is a sparse image. Any thread; takes sp_lock.
int vk_sparse_is(VkImage img);
// The guest remapped virtual pages [lo, lo+size): sparse images over them
// are rebound at the next flush. The thread applying MapVirtual; no lock of
// the texture, upload or queue code held.
void vk_sparse_remap(uint64_t lo, uint64_t size);
// Live tile slots, failed slot allocations, memory blocks outside
// device-local memory. Any thread.
void vk_sparse_counts(int64_t* slots, int64_t* failed, int64_t* host_blocks);
// Device teardown: frees every slot, block and semaphore.
void vk_sparse_shutdown(void);
// Submission: binds 2 flushes the pending binds (the caller holds the queue
// lock; fence: the submission's value, 0 for none), binds 1 flushes and
// returns the order the submission keeps (queue lock held, right before the
// submit), binds 0 only returns the order (the upload batch, queue lock held).
// QELT_SPARSE_ORDER=0: only binds 1 binds, and its submission waits on a
// binary semaphore.
VkSparseOrder vk_sparse_order(uint64_t fence, int binds);
// Makes pending binds now (takes the queue lock): no lock of the queue,
// upload batch or texture code held.
void vk_sparse_binds_now(void);
// A GPU write into a rectangle of a level of a sparse image (w 0: the whole
// level). The recording threads.
void vk_sparse_written(VkImage img, uint32_t level, uint32_t layer0, uint32_t layers, int32_t x, int32_t y, uint32_t w,
                       uint32_t h);
// The newest bind, for a device-fault report.
void vk_sparse_last_bind_log(void);
// Capture: waits for the GPU, then passes every written slot (its 16-byte
// key and content; the pointers live during the call) to emit; returns the
// bytes passed. No lock of the texture, upload or queue code held; blocks.
uint64_t vk_sparse_dump(void (*emit)(const void* key, uint32_t klen, const void* data, uint64_t n, void* ctx),
                        void* ctx);
// Capture replay: a slot's content, kept (copied) for when a slot with that
// key is made. A key of another length than 16 bytes ends the run.
void vk_sparse_load(const void* key, uint32_t klen, const void* p, uint64_t n);

// ---- NVN format table (gfx/vk/tex) -----------------------------------------------------
// How an NVN format number (1..156) becomes the Vulkan format of its image.
// Every function here is pure apart from the device's format answers (asked
// when a Vulkan context exists) and one-time log lines; any thread, no lock,
// never blocks beyond a driver query.
struct TexVkFormat {
    VkFormat vk;                  // the format the image is made in
    VkFormat ideal;               // the format matching the NVN storage exactly
    VkFormatFeatureFlags need;    // optimal-tiling features vk must offer
    uint8_t expand_rgb;           // three components, expanded to four on upload
    uint8_t alpha_one;            // alpha sampled as 1 through the view swizzle
    uint8_t chan[4];              // remap of swizzle codes 2..5; all 0: none
    uint8_t astc_bw, astc_bh;     // ASTC footprint of decoded texels; 0: none
    uint8_t astc_srgb;            // the ASTC format is the sRGB one
    uint8_t astc_bc7;             // 0 RGBA8, 1 BC7 on the GPU, 2 BC1 (image creation)
    uint8_t depth, stencil;       // the format has a depth / stencil aspect
    const char* note;             // why the mapping is what it is, or null
    const char* reason;           // why there is no mapping (only on failure)
};

// Fills *out for NVN format nvn_format: 1, or 0 with only reason set. The
// texts are static. ASTC goes native, decoded to RGBA8 or re-encoded to BC7 by
// the GPU decoder's answers; without that decoder, decoded to RGBA8.
int tex_vk_format(int nvn_format, TexVkFormat* out);
// 1 when a Vulkan device exists, f->vk is not 0 and the device's
// optimal-tiling features of f->vk include every bit of f->need.
int tex_vk_format_supported(const TexVkFormat* f);
// The sRGB twin of a format (both ways), 0 when it has none.
VkFormat vk_srgb_twin(VkFormat f);
// Integer class: 2 unsigned, 1 signed, 0 any other format.
int vk_format_numeric(VkFormat f);

// The public view of one texture's Vulkan image: the first member of its
// texture record, so the record's pointer is handed out as this.
struct VkTexImage {
    VkImage image;
    VkFormat format;              // the image's format
    VkImageType type;
    VkImageViewType view_type;    // the default view type
    VkImageAspectFlags aspect;
    VkImageUsageFlags usage;
    uint32_t width, height, depth, levels, layers, samples;
    uint64_t addr;                // storage address
    uint8_t alpha_one;
    uint8_t chan[4];              // component remap in NVN swizzle codes; all 0: none
    uint8_t mirrored, gpu_owned;
    uint8_t bound;                // the image aliases the NVN pool's memory
    uint8_t block_views;          // block-texel-view compatible with colour attachments
    uint8_t astc_store;           // storage usage for the GPU ASTC decoder
    uint8_t block_ca_skipped;     // block-view attachment usage withheld
    uint8_t swz[4];               // descriptor swizzle; identity 2, 3, 4, 5
    uint8_t fb_usage;             // attachment-feedback-loop usage
    uint8_t listed;               // made with a list of view formats
    VkFormat twin;                // the sRGB twin listed beside format, 0 if none
    uint8_t drop;                 // top levels left out
    uint8_t fb_learned, depth_sampled;   // marks of the replay's draw preparation
};
// The format a render-target view of img may use: want, unless img lists its
// view formats and want is neither its format nor its twin; then the image's
// own format (the first such case of the run is logged).
VkFormat vk_texture_view_format(const VkTexImage* img, VkFormat want);

// ===========================================================================
// Texture records, images, slots and samplers (gfx/vk/tex)
// ===========================================================================
// Every NVN texture the replay uses has one record whose public part is a
// VkTexImage; the pointers handed out live until the record is destroyed
// (a new record at its address after its release, memory pressure, a pool
// finalised, vk_texture_shutdown), so callers use them under the texture
// lock or within the submission being recorded. A null answer means "no
// image": the caller binds a zero texture instead.

// The image of t, found or created and made fresh; null for a null record or
// storage address, or when no image can be made. Any thread; takes the
// texture lock (shared on a hit, else exclusive); may record into the upload
// batch.
const VkTexImage* vk_texture_get(const tex_t* t);
// The submission being recorded writes t on the GPU / the texture of slot id
// (0..0xFFFFF, others ignored) is written by a compute dispatch. Any recording
// thread; takes the texture lock.
void vk_texture_gpu_written(const tex_t* t);
// Repeated GPU-write notes of one submission, kept to be made once. With a
// list set on the calling thread (vk_texture_gpu_notes), a note of a mirrored
// record already noted as written by the list's submission (fence) takes the
// texture lock shared only and appends t to the list (once; with the list
// full the note is made as usual). The list's owner then gives each listed
// record to vk_texture_gpu_written, on one thread, after the last of the
// submission's writes is recorded and before its last part is queued: the
// record's stamps are then those of its last write, as without a list. The
// list lives until it is unset (NULL); the tex_t pointers must stay valid
// until they are handed on.
struct VkTexNotes {
    enum { CAP = 16 };
    uint64_t fence;
    const tex_t* t[CAP];
    int n;
};
void vk_texture_gpu_notes(VkTexNotes* l);
void vk_texture_compute_written(int id);
// Records over [lo, lo + size) or aliasing alloc (non-null) are destroyed: a
// pool is finalised. Any thread; takes the texture lock exclusively.
void vk_texture_range_gone(uint64_t lo, uint64_t size, VmaAllocation alloc);
// Ends the prefetch thread, then destroys every record and cached sampler
// (device teardown).
void vk_texture_shutdown(void);
// For the capture writer: 0 unknown, released or without image; else 1 when
// GPU-owned, + 4 sparse, + 2 checked within the last `recent` epochs.
int vk_texture_capture_state(const tex_t* t, uint32_t recent);
// For the binding dump: uploads so far, the last storage-change answer (1
// changed, 0 not, negative unknown), and for an uploaded mirrored texture
// the write watch's answer since its last upload (else 0). Takes the
// texture lock shared; img must be a live record's view.
void vk_texture_debug(const VkTexImage* img, uint32_t* uploads, int* last_ch, int* pages);
// Frees texture memory up to bytes (memory relief): released records first,
// oldest first (GPU-dirty mirrored ones, the only copy of their content,
// stay), then idle mirrored ones. 1 when anything was freed or released
// records were there (bytes not 0), else 0; 0 without a device or when the
// texture lock is busy (held by another thread, or shared by this one): it
// never blocks on that lock. Any thread.
uint64_t vk_texture_trim(uint64_t bytes);

// The texture lock: the records' lock (exclusive holds recursive per thread;
// a thread holding it shared must not ask for it exclusively: fatal) and then
// the slot tables' lock. Release in reverse order of taking.
void vk_texture_lock(void);
void vk_texture_unlock(void);
void vk_texture_lock_shared(void);
void vk_texture_unlock_shared(void);

// Texture slots (ids 0..0xFFFFF; registering another id is fatal). The view
// outputs: with view and has_view both given, the effective view (the
// registered one with the swizzle and sRGB fixes); with only view, the
// registered view; with only has_view, whether one was registered.
// With vk_texture_lock held: the slot's image made fresh, or null.
const VkTexImage* vk_texture_by_id_locked(int id, view_t* view, int* has_view);
// With vk_texture_lock_shared held: 1 and *out when the slot's cache is valid
// and was checked in this submission, else 0 (take the exclusive lock and ask
// vk_texture_by_id_locked). Writes nothing but the record's last use.
int vk_texture_by_id_shared(int id, view_t* view, int* has_view, const VkTexImage** out);
// Takes the locks itself, the quick path first.
const VkTexImage* vk_texture_by_id(int id, view_t* view, int* has_view);
// (serial << 32) | the storage's address generation; 0 unregistered. Changes
// when the slot is registered again or a record at an address of the same
// generation bucket changes. Lock-free.
uint64_t vk_texture_slot_token(int id);
// 1 when the slot was checked by vk_texture_by_id_locked in epoch and its
// address generation is unchanged since. Lock-free.
int vk_texture_checked(int id, uint32_t epoch);
// Plain reads, lock-free: slot generation (changed registrations and address
// generation bumps), sampler generation, submit epoch. The two generations
// are inline relaxed reads of their counters (raised by their owners'
// atomic increments), asked at every draw.
extern std::atomic<uint32_t> vk_tex_slots_gen_v;
extern std::atomic<uint32_t> vk_tex_samp_gen_v;
inline uint32_t vk_texture_slots_gen(void) { return vk_tex_slots_gen_v.load(std::memory_order_relaxed); }
inline uint32_t vk_sampler_gen(void) { return vk_tex_samp_gen_v.load(std::memory_order_relaxed); }
uint32_t vk_texture_epoch(void);
// The registered NVN format and storage address (0, 0 unregistered); the four
// 3-bit swizzle fields (1, or 0 unregistered); 1 when the slot's target
// (the view's when set) is 7, rectangle. Take the slots lock shared.
uint32_t vk_texture_slot_format(int id, uint64_t* addr);
int vk_texture_slot_swz(int id, uint8_t swz[4]);
int vk_texture_slot_rect(int id);
// Registrations in all, and those that changed nothing.
extern uint64_t vk_tex_reg_all, vk_tex_reg_same;   // atomic adds

// Sampler slots (ids 0..4095; others fatal at registration). The sampler
// handles live until vk_texture_shutdown.
// With vk_texture_lock held: the variant's sampler, made and cached on first
// use; null without a device or for an id out of range or unregistered.
VkSampler vk_sampler_by_id_locked(int id);
VkSampler vk_sampler_point_by_id_locked(int id);
VkSampler vk_sampler_rect_by_id_locked(int id, int point);
// With vk_texture_lock_shared held: 1 and the cached sampler (null out of
// range or unregistered), 0 when that variant is not made yet.
int vk_sampler_by_id_shared(int id, VkSampler* out);
int vk_sampler_point_by_id_shared(int id, VkSampler* out);
int vk_sampler_rect_by_id_shared(int id, int point, VkSampler* out);
// Takes the slots lock itself (shared first, exclusive to create).
VkSampler vk_sampler_by_id(int id);
// The cached sampler of those parameters (null without a device or s).
VkSampler vk_sampler_for(const samp_par* s);
// 1 and the registered parameters, 0 unregistered.
int vk_sampler_params(int id, samp_par* out);

// The texture pool: made by a background thread started at device creation
// (discrete GPUs, or QELT_VK_TEX_POOL_MIN), joined and destroyed at device
// teardown; its block and allocated bytes (0 and 0 without a pool).
void vk_tex_pool_start(void);
void vk_tex_pool_stop(void);
void vk_tex_pool_stats(uint64_t* block_bytes, uint64_t* alloc_bytes);
// The pool once made (null before, or without room) and its memory type; the
// mirrors of GPU memory allocate from it. Any thread; the pool is published
// complete.
VmaPool vk_tex_pool_handle(uint32_t* type);

// Statistics and diagnostics of the texture records (vk_tex_stats.cpp).
// A census of every record (the VRAM report).
struct VkTexCensus {
    uint64_t live, released;              // records
    uint64_t own_live, own_released;      // of them with their own allocation
    uint64_t bytes_live, bytes_released;  // bytes of own allocations
    uint64_t astc_bytes;                  // live ASTC textures (NVN formats 121..148)
    uint64_t target_bytes;                // live render targets (attachment usage, not ASTC)
    uint64_t big_bytes;                   // live allocations larger than 64 MiB
    uint64_t astc_n, target_n;            // counts of the two with bytes
    uint64_t astc_rgba_bytes;             // ASTC decoded to RGBA8
    uint64_t cls_bytes[4], cls_n[4];      // non-targets by format: BC1, BC7, BC2..BC6H, other
    uint64_t idle_bytes[3], idle_n[3];    // non-targets unseen for > 64, 512, 4096 epochs
    uint64_t size_bytes[3], size_n[3];    // non-targets by larger side: < 512, < 1024, larger
    uint64_t host_n, host_bytes;          // allocations outside DEVICE_LOCAL memory
    uint64_t gpu_target_bytes, gpu_target_n;   // render targets in the GPU-only window
    uint32_t epoch;                       // the submit epoch
};
// Records (live and released), first uploads and re-uploads so far. Any
// thread; takes the texture lock exclusively.
void vk_texture_stats(uint64_t* images, uint64_t* uploads, uint64_t* reuploads);
// Fills *out. Any thread; takes the texture lock exclusively.
void vk_texture_census(VkTexCensus* out);
// Calls fn once with the device-memory blocks holding pool-placed textures; a
// block is hot when a live record in it was used within cold_submits submit
// epochs. Any thread; fn runs with the texture lock held exclusively and must
// not take it shared. Out of memory for the table is fatal.
void vk_texture_mem_blocks(VkMemBlockFn fn, void* arg, uint32_t cold_submits);
// The control command "tex": logs the records whose storage (or Vulkan size,
// for pool-bound images larger than their storage) covers addr; addr 0 lists
// those oversized images. The "ctl" thread; takes the texture lock exclusively.
void vk_texture_report(uint64_t addr);
// Logs the duplicate census of texture storage when QELT_TEX_DUP is on. Any
// thread; takes the census lock.
void vk_tex_dup_log(void);
// Images that could not be made, and of them render targets of the GPU
// window. Any thread.
void vk_tex_failed_counts(uint64_t* all, uint64_t* rt);

// The D32_SFLOAT twin of an R32_SFLOAT 2D single-sample texture sampled with
// a depth compare (made and filled on first request; clamped to [0, 1]), or
// null when it cannot have one (another format, written by the GPU, no
// device support): the caller binds the colour texture then. The texture
// lock held by the caller; the twin lives as long as the texture's record.
const VkTexImage* vk_texture_depth_twin_locked(const VkTexImage* img);

// GFX9 rules (pure): the driver is RADV on a GFX9 GPU; a 3D image whose
// depth reaches its width and height in blocks is made without block-view
// colour-attachment usage there.
int vk_tex_radv_gfx9(int radv, uint32_t vendor, uint32_t min_subgroup, int minmax_mapping);
int vk_tex_gfx9_skip_block_ca(int gfx9, int is_3d, uint32_t levels, uint32_t depth, uint32_t width, uint32_t height,
                              uint32_t bw, uint32_t bh);

// ===========================================================================
// Texel reads, writes and copies (gfx/vk/tex/vk_tex_texels.cpp)
// ===========================================================================
// vk_read_texels and vk_write_texels (declared with the textures above) serve
// NVN's ReadTexels and WriteTexels: a mirrored texture the GPU does not own
// is read and written in its storage (a write reaches the image at its next
// use), any other in its Vulkan image. Storage is touched only when it lies
// inside the texture's pool and in readable guest memory; otherwise reads
// answer zeros and writes are refused (logged). An invalid region leaves the
// read buffer untouched. Any thread; they take the texture lock exclusively;
// reads of images wait for the upload batch, writes are only recorded into
// it. The caller of a read has waited for vk_texture_last_write; the caller
// of a write has drained the replay.

// Reads the region from the texture's image (made fresh first) whatever its
// state: 1, or 0 after zero-filling dst. Self-tests.
int vk_texture_read_image(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint8_t* dst, uint64_t row_stride,
                          uint64_t image_stride);
// What the capture learns of a decoded ASTC texture's image.
struct VkTexDecoded {
    VkFormat format;     // RGBA8, BC1 or BC7 (UNORM or SRGB)
    uint32_t levels;     // at most 16
    uint32_t layers;     // 1 for 3D textures
    uint64_t bytes[16];  // one layer of each level (all slices for 3D); 0 past levels
};
// 1 and *out for a live ASTC texture whose image holds RGBA8, BC1 or BC7
// blocks, else 0 (no record is made). Takes the texture lock.
int vk_texture_decoded(const tex_t* t, VkTexDecoded* out);
// One level of nlayers layers of a decoded ASTC image into buf (write 0) or
// from buf into the image (write 1: the record is made when missing, and a
// mirrored texture then keeps the loaded content over its storage). bytes
// must be nlayers times the level's bytes and format the image's; 1 or 0.
// Takes the texture lock; a read waits for the upload batch.
int vk_texture_decoded_copy(const tex_t* t, VkFormat format, uint32_t level, uint32_t layer, uint32_t nlayers,
                            uint8_t* buf, uint64_t bytes, int write);
// The storage-image census. With the texture lock held: notes img as bound as
// a storage image and raises its last write to the calling replay thread's
// recording fence. The quick variant (lock held shared) does the raise for an
// image already noted and returns 1, else 0 (take the lock, call the first).
void vk_texture_storage_bound_locked(const VkTexImage* img);
int vk_texture_storage_bound_shared(const VkTexImage* img);
// Logs the census when anything was counted.
void vk_texture_storage_census_log(void);


// Pure but for one log line per run: a sparse block extent gw x gh that a
// driver gave for a BC or ASTC format f in compressed blocks (64 KiB as
// blocks, not as texels) becomes texels; other extents and formats stay.
void vk_sparse_granularity_texels(VkFormat f, uint32_t* gw, uint32_t* gh);
