// Diagnostics of the Vulkan back end that other folders call (gfx/vk/diag).
//
// Render-target checks (vk_rtstats.cpp): on one frame in N every render
// pass's single-sampled colour and depth targets and every storage image a
// compute dispatch writes are copied to host buffers right behind the work;
// three "rtstats" threads examine the copies once the GPU has finished and
// log each distinct finding once: NaN texels (rule 0), infinite texels
// (rule 1), a target of one constant colour (rule 2). Off unless QELT_RTSTATS
// is set or a caller turns it on with vk_rtstats_every.
//
// The copies come from the frame dump's allocator and are decoded by its
// format table (below).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <vulkan/vulkan.h>

struct VkPipeInfo;

// 1 while the checks run. Any thread, lock-free.
int vk_rtstats_on(void);
// Once, at the first replayed submission (replay thread): reads QELT_RTSTATS
// ("0", empty or unset: nothing; else one frame in its decimal value, 60
// when below 1) and turns the checks on.
void vk_rtstats_init(void);
// Sets the period to n frames (0 counts as 1); the first call that finds the
// checks off starts the three worker threads. Any thread.
void vk_rtstats_every(uint32_t n);
// What a recording thread hands the checks: the command buffer it records
// (the copies go behind the work already recorded into it), the fence of the
// submission that buffer belongs to and the serial of the bound program (0:
// none).
struct VkRtstatsAt {
    VkCommandBuffer cb;
    uint64_t fence;
    uint64_t prog;
};
// One image a pass rendered: level and base layer of a width x height
// single-sampled 2D target (image 0: nothing to copy). layout is the layout
// the replay keeps it in after the pass (general unless said), with all its
// aspects in layout_aspect; the copy moves it to general and back.
struct VkRtstatsTarget {
    VkImage image;
    VkFormat format;
    VkImageAspectFlags aspect;
    uint32_t level, layer, width, height;
    VkImageLayout layout;
    VkImageAspectFlags layout_aspect;
};
// After a render pass (its recording thread, at.cb still being recorded):
// copies its targets (0..7 colour, 8 depth) when the frame is checked. Returns
// the number of commands it recorded into at.cb; never waits.
int vk_rtstats_pass_end(const VkRtstatsAt& at, const VkRtstatsTarget (&targets)[9]);
// After a compute dispatch with the pipeline info (its recording thread):
// copies the storage images the dispatch writes when checked; images holds
// the 32 storage-image handles bound for compute. Returns the number of
// commands recorded into at.cb.
int vk_rtstats_dispatch(const VkRtstatsAt& at, const VkPipeInfo* info, const uint64_t (&images)[32]);
// Waits for the GPU (vk_sync_finish) and then until every copy made so far
// has been examined. Not on the completion thread nor an "rtstats" thread.
void vk_rtstats_flush(void);
// The findings of rule 0 (NaN), 1 (infinity) or 2 (constant colour) so far;
// 0 for another rule. Any thread.
uint64_t vk_rtstats_hits(int rule);
// At back-end shutdown (the thread that shuts down, after the last
// submission): the workers drain the queue and exit; the checks are off.
void vk_rtstats_shutdown(void);

// Tests: the workers' examination of one copy of w x h texels of format f
// (tightly packed), counted and reported as a worker does (takes the queue
// lock). 0 when the format is not one the checks decode.
int vk_rtstats_examine(VkFormat f, uint32_t w, uint32_t h, const void* texels, uint64_t frame, uint64_t prog,
                       const char* tag);

// ---- Frame dump: decodable formats and image read-back (vk_dump_img.cpp) ----------
//
// One table of the formats whose texels the dump and the render-target checks
// decode. Kinds: 0 unsigned normalised, 1 signed normalised, 2 unsigned
// integer, 3 signed integer, 4 floating point (16 or 32 bits), 5 10:10:10:2
// unsigned normalised, 6 the same with red and blue swapped, 7 packed 11:11:10
// unsigned float, 8 shared-exponent 9:9:9:5, 9 5:6:5 unsigned normalised, 10
// 16-bit depth, 11 24-bit depth, 12 32-bit float depth. bgr: red and blue
// swapped. Everything here is pure and any thread's unless said.
struct VkDumpFmt {
    VkFormat vk;
    const char* name;
    uint8_t bytes, nc, bits, kind, bgr;
};
// The row of f, or null when f is not decoded.
const VkDumpFmt* vk_dump_fmt_of(VkFormat f);
// The row's short name, or "vk<number>" written into tmp.
const char* vk_dump_fmt_name(VkFormat f, char (&tmp)[16]);
// 0 normalised colour, 1 signed normalised, 2 integer, 3 floating, 4 depth.
int vk_dump_mode_of(const VkDumpFmt* f);
// One texel's bytes into four values; missing components are 0, 0, 0, 1.
void vk_dump_decode(const VkDumpFmt* f, const void* texel, float o[4]);
// Distinct raw texel values in the first y1 rows of each of the d slices of
// w x h texels (tightly packed, slice after slice); 0 when the table cannot
// be allocated.
uint64_t vk_dump_distinct(const VkDumpFmt* f, const void* texels, uint32_t w, uint32_t h, uint32_t d, uint32_t y1);

// What one read-back shows: per component minimum and maximum over the
// texels that are not NaN (infinities included; +inf and -inf with no texel),
// NaN components counted, and the box of columns and rows holding them
// (columns of the side-by-side picture); distinct values over all rows and
// over the top quarter.
struct VkDumpImgStats {
    float mn[4], mx[4];
    uint64_t nan, distinct, top;
    uint32_t nx0, ny0, nx1, ny1;
};
// Decodes w x h x d texels (the slices laid side by side: a picture of
// w * d x h) into st and 8-bit RGBA pixels: rgba always, rgba_tm the
// tone-mapped second picture of floating formats (mode 3; may be null for
// others). Both hold w * d * h * 4 bytes.
void vk_dump_img_convert(const VkDumpFmt* f, const void* texels, uint32_t w, uint32_t h, uint32_t d,
                         VkDumpImgStats* st, uint8_t* rgba, uint8_t* rgba_tm);
// The "images.txt" line of a read-back, with its line break, into out (cap bytes).
void vk_dump_img_line(char* out, size_t cap, const char* name, uint32_t w, uint32_t h, uint32_t d,
                      const VkDumpImgStats& st);

// One read-back: the region (x, y, z offset, ew x eh x ed extent) of level and
// layer of image, read as format vf into w x h x d texels named name (at most
// 159 bytes, the PNG file name without ".png"). layout is the layout the
// replay keeps the image in (all its aspects in layout_aspect): anything but
// the general layout is moved to it for the copy and back after it.
struct VkDumpRead {
    VkImage image;
    VkFormat vf;
    VkImageAspectFlags aspect;
    uint32_t level, layer;
    int32_t x, y, z;
    uint32_t ew, eh, ed;
    uint32_t w, h, d;
    const char* name;
    VkImageLayout layout;
    VkImageAspectFlags layout_aspect;
};
// On a recording thread, under the dump's record lock: records the copy into
// at.cb behind the work recorded so far and registers its examination for
// at.fence (on "vk completion": the PNG, "_tm" too for floating formats, and
// a line in "images.txt" while that is open). Returns null when recorded
// (*recorded += the commands recorded), else the reason it was not: "format
// not decoded", "logged frame, large image", "stencil only", "PNG cap
// reached", "too many copies in flight", "host buffer allocation failed".
// Never waits for the GPU.
const char* vk_dump_copy_region(const VkRtstatsAt& at, const VkDumpRead& r, int* recorded);
// The estimated PNG bytes of the dump so far, and the bytes of read-back
// buffers not yet examined. Any thread.
uint64_t vk_dump_png_bytes(void);
uint64_t vk_dump_inflight(void);
// Tests: opens folder dir (creating it) with its "images.txt" as the dump of
// the frame being recorded, with the given caps in bytes (0 keeps the
// default), the PNG estimate reset; 0 when the folder cannot be written.
int vk_dump_test_open(const char* dir, uint64_t inflight_cap, uint64_t png_cap);
// Tests: waits for the GPU and the completions (vk_sync_finish), then closes
// "images.txt". Not on the completion thread.
void vk_dump_test_close(void);
// At back-end shutdown, after the last submission and after the render-target
// checks' shutdown: frees what is left and destroys the dump's allocator, so
// a later device makes a new one.
void vk_dump_shutdown(void);

// ---- Frame dump: control, pass log, statistics (vk_dump.cpp) ----------------------
//
// One frame written pass by pass into a folder: "passes.txt" (a line per
// render pass, dispatch, copy and clear, a line per target), a PNG per target
// after every pass (the read-backs above), "stats.txt" (pipeline statistics
// per pass) and "sh_<hash>.spv" per shader seen. The frames before it may be
// logged too (lines, small images, no statistics). Armed at start by QELT_DUMP
// or later by vk_dump_rearm (the control FIFO's "dump").
//
// vk_dump_armed is 1 from an arming until that dump is finished (for the
// run while the uniform-buffer trace is on); the replay calls its hooks only
// then, and its parallel, segment and reuse paths stand aside. vk_dump_frame_on tells lock-free whether the
// frame being recorded is logged or dumped; the hooks below take the dump's
// record lock only then. Every text file is written beside its path and
// renamed once complete.
extern std::atomic<int> vk_dump_armed;
// Once, at the first replayed submission (replay thread), before any hook:
// reads the settings and arms the start-up dump (fatal "vk_dump: cannot write
// to <folder>" when its folder cannot be written).
void vk_dump_init(void);
// Arms a dump of frame presents + max(log_n, 0) + 2 into folder d, logging
// from presents + 2 when log_n > 0. 1 when armed, 0 while a dump is pending,
// -1 when the folder's files cannot be created (nothing changes then). Any
// thread but the completion thread.
int vk_dump_rearm(const char* d, int ubo, int luts, int log_n);
// 1 when the frame being recorded is a logged frame or the dump frame of a
// dump not yet finished. Any thread, lock-free.
int vk_dump_frame_on(void);
// At every present while armed (the presenting thread; blocks at the dump
// frame's present until the GPU finished and the read-backs landed).
void vk_dump_present(uint64_t frame);

// One attachment of a pass. bound: a target is set in this slot (image 0
// then: it cannot be rendered). layout/layout_aspect as in VkDumpRead.
struct VkDumpTarget {
    int bound;
    VkImage image;
    VkFormat format;
    VkImageAspectFlags aspect;
    uint32_t level, base_layer, layers, width, height, samples;
    int32_t nvn_format, nvn_target;
    uint8_t is3d, blocks;
    uint32_t tex_w, tex_h;   // the texture's own level-0 extent
    uint64_t addr;           // its guest address
    VkImageLayout layout;
    VkImageAspectFlags layout_aspect;
};
struct VkDumpPass {
    VkRtstatsAt at;
    int draws;
    uint32_t w, h, layers;
    VkDumpTarget t[9];   // colour 0..7, depth 8
};
// After a render pass ended (its recording thread, at.cb still recording):
// its line, its target lines and their read-backs. Returns the commands
// recorded into at.cb.
int vk_dump_pass(const VkDumpPass& p);
// At render-pass begin and just before its end (recording thread, inside the
// pass): the pipeline-statistics query of the pass in the dump frame.
void vk_dump_stats_begin(VkCommandBuffer cb);
void vk_dump_stats_end(VkCommandBuffer cb);
// One storage image a dispatch writes.
struct VkDumpWrite {
    int slot;
    VkImage image;
    VkFormat format;
    VkImageAspectFlags aspect;
    uint32_t level, layer, width, height, depth, samples;
    VkImageLayout layout;
};
// After a dispatch (recording thread): its line, its binding lines from
// build(b, arg) (called under the dump's record lock, as for
// vk_dump_draw_entry; null: none), the read-backs of the storage images it
// writes, the volumes collected and the buffer snapshot. Returns the commands
// recorded.
struct VkDumpStr;
int vk_dump_dispatch_log(const VkRtstatsAt& at, int x, int y, int z, uint64_t cs_hash, uint64_t prog,
                         uint64_t caller, const VkDumpWrite* writes, int nwrites,
                         void (*build)(VkDumpStr* b, void* arg), void* arg);
// A copy or clear line, "after pass <n>: " followed by text (recording thread).
void vk_dump_op_line(const char* what, const char* text);
// The shader's SPIR-V hash (0 for none), its file written once while a dump
// is pending. Any recording thread.
struct GfxShader;
uint64_t vk_dump_shader(const GfxShader* s);

// ---- Frame dump: draw and binding descriptions (vk_dump_desc.cpp) -----------------
//
// The texts the dump writes about draws and bindings, built from plain
// records the replay fills (diag sits below the replay). All pure and any
// thread's unless said; memory exhaustion is fatal ("vk_dump: out of
// memory").
//
// A growing text; zero-initialised is empty. vk_dump_str_free frees it.
struct VkDumpStr {
    char* s;
    size_t n, cap;
};
void vk_dump_sp(VkDumpStr* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vk_dump_str_free(VkDumpStr* b);
// The bank name of a pipeline binding's stage: 0 "vs", 4 "fs", with bit 7
// set the bank in its low 3 bits (0 "vs", 1 "fs", 5 "cs", 6 "task", 7
// "mesh", others "?"), any other value "cs".
const char* vk_dump_bank_name(uint8_t stage);
// The bank index (0..7) of the same stage value.
int vk_dump_bank_of(uint8_t stage);
// What a draw's first lines tell: shaders, pipeline state, fixed state and
// the vertex inputs (vattr words as in the pipeline state: format bits 0-7,
// offset 8-26, stream 27-31; stride, divisor and buffer per stream).
struct VkDumpDrawHead {
    uint64_t vs, fs, prog;
    int prim, depth_test, depth_write, depth_func;
    uint32_t wmask0, wmask1;
    uint64_t blend0;
    uint32_t fs_outputs;
    int discard;
    float vp[6], range[2];
    int sc[4], has_sc;
    uint32_t samples;
    uint32_t cull, front, mode, offset;
    float factor, units;
    int clamp, stencil;
    uint32_t sf_func, sf_ops[3], sb_func, sb_ops[3];
    uint32_t vattr[16], stride[16], divisor[16];
    uint64_t vb_addr[16], vb_size[16];
};
void vk_dump_draw_head(VkDumpStr* b, const VkDumpDrawHead& h);
// A storage-buffer binding: where the shader reads its address (constant
// buffer cbuf_slot, byte offset off), written or not, and the 16 slots of
// the bank (addresses and sizes; slots with address 0 are left out).
void vk_dump_ssbo_line(VkDumpStr* b, const char* bank, int cbuf_slot, uint32_t off, int written,
                       const uint64_t (&addr)[16], const uint64_t (&size)[16]);
// A uniform buffer (NVN slot 3..20) as bound: mapped 0 when the address is 0
// or does not resolve to GPU memory; avail the resolved span's bytes from
// the address; bytes the buffer's bytes as guest memory holds them, null
// when they cannot be read from the CPU (the GPU-only window). rows_a..rows_b
// the extra rows asked for (rows_b below rows_a: none). The rows fit within
// the bound size, or within avail when the size is 0 or larger.
struct VkDumpUboLine {
    const char* bank;
    int slot;
    uint64_t addr, size;
    int mapped;
    uint64_t avail;
    const void* bytes;
    uint32_t rows_a, rows_b;
};
// The bytes of a uniform buffer the rows may read.
uint64_t vk_dump_ubo_limit(uint64_t size, uint64_t avail);
void vk_dump_ubo_line(VkDumpStr* b, const VkDumpUboLine& u);
// The uniform-buffer trace's block of one buffer ("    fs ubo c<slot> ...",
// rows rows of four floats, "%.9g"), with its line break.
void vk_dump_ubo_trace_block(VkDumpStr* b, const VkDumpUboLine& u, uint32_t rows);
// A texel-buffer binding (zero view bound).
void vk_dump_texel_line(VkDumpStr* b, const char* bank, int image, int slot);
// One texture or image element as the replay resolved it. state: 0 no handle,
// 1 no texture for the slot id, 2 resolved (the rest filled).
struct VkDumpTexLine {
    const char* bank;
    int image;           // 1: an image binding ("img"), 0: a texture ("tex")
    int slot;
    uint32_t decl_type;  // the resource type word (base in bits 0-7, Array 8, MS 9, Shadow 10)
    int store;           // an image binding with the store flag
    int state;
    uint32_t id;         // texture slot id
    VkFormat format;
    uint32_t w, h, d, levels, layers;
    VkImageViewType view_type;
    uint32_t slot_nvn_fmt;
    int has_view, view_fmt_set, view_levels_set, view_layers_set, view_swz_set;
    uint32_t view_fmt, view_base_level, view_nlevels, view_min_layer, view_nlayers;
    uint8_t view_swz[4];
    int separate;        // textures: sampled with a separate sampler
    int samp_id, samp_known;
    uint32_t magf, minf, ws, wt, wr, compare;
    float aniso, lod_min, lod_max, lod_bias;
    uint64_t addr;
    const void* image_h;
    int mirrored, gpu_owned, bound;
    uint32_t uploads;
    int last_check, written_since;
    uint8_t img_swz[4], slot_swz[4];
};
void vk_dump_tex_line(VkDumpStr* b, const VkDumpTexLine& t);
// The declared type text of a resource type word ("2DArrayShadow" ...).
void vk_dump_decl_type(uint32_t type, char (&out)[25]);

// The dump's work for one draw of a logged or dumped frame (recording
// thread, after its resources are bound). p and th (the FNV-1a hash of its
// bound resources) pick the pass's entry; a new one gets its description
// from build(b, arg), called under the dump's record lock (build may call
// vk_dump_lut_offer and nothing else of the dump). vs and fs are the shader
// hashes, sig the target signature (vk_dump_targets_sig). Returns 1 when the
// draw wants a snapshot after it (vk_dump_draw_snap).
struct VkDumpDrawAt {
    VkPipeline p;
    uint64_t th, vs, fs, sig;
};
int vk_dump_draw_entry(const VkDumpDrawAt& d, void (*build)(VkDumpStr* b, void* arg), void* arg);
// The signature of a pass's targets: images, levels and base layers of the
// 8 colour targets and then the depth target.
uint64_t vk_dump_targets_sig(const VkImage (&img)[9], const uint32_t (&level)[9], const uint32_t (&layer)[9]);
// A volume or texture a binding samples or stores (inside build, under the
// record lock): collected for the pass by the volume rules.
struct VkDumpLut {
    VkImage image;
    VkFormat format;
    uint32_t w, h, d, id, samples;
    int is3d, storage;
};
void vk_dump_lut_offer(const VkDumpLut& l);
// Draw snapshots (QELT_DUMP_DRAWS): after a draw whose vk_dump_draw_entry
// answered 1 (same thread): 1 with the snapshot's index and the draw's
// shader hashes when a snapshot is to be taken (at most 256 a dump, the
// first QELT_DUMP_DRAWS_SKIP left out); the mark is cleared in any case.
int vk_dump_draw_snap_take(uint32_t* index, uint64_t* vs, uint64_t* fs);
// Then, with the pass interrupted for inline commands (at.cb outside any
// pass): reads back colour target 0 (the QELT_DUMP_DRAWS_RECT region clipped
// to it, else all of it; nothing for a target without image, multisampled or
// a 3D slice) and writes its "draw snapshot" line. Returns the commands
// recorded.
int vk_dump_draw_snap(const VkRtstatsAt& at, uint32_t index, uint64_t vs, uint64_t fs, const VkDumpTarget& t);

// QELT_DUMP_TEX parsed: up to 16 entries "id" or "WxH" split by ","; returns
// the entries kept into first/second (second 0: an id).
int vk_dump_parse_tex(const char* v, uint32_t (&first)[16], uint32_t (&second)[16]);

// 1 when the pending dump wants uniform-buffer rows in its binding lines
// (QELT_DUMP_UBO or the control command's "ubo"). Inside build only.
int vk_dump_ubo_rows_wanted(void);
// Uniform-buffer trace: 1 and the traced fragment shader's hash while it is
// on (QELT_TRACE_UBO; its file, QELT_TRACE_UBO_OUT, is written beside its
// name and put in place by the exit work or vk_dump_shutdown). Any thread,
// lock-free.
int vk_dump_ubo_trace_on(uint64_t* fs);
// One traced draw (recording thread): its line and the blocks of the n
// uniform buffers given (bound, non-zero and resolved), into the trace file.
void vk_dump_ubo_trace_draw(uint64_t fence, const VkDumpUboLine* u, int n);

// The 3D-image write trace (QELT_TRACE_3D, decided at the first call): 1
// while on. Any recording thread.
int vk_dump_trace3d_on(void);
// 1 the first time image is seen (it is then listed; 256 at most, a full
// list answers 0). Any thread; the list is read and written with relaxed
// atomics (a race may report an image twice).
int vk_dump_trace3d_first(VkImage image);

// ---- Driver memory report (vk_memreport.cpp) --------------------------------------
// While the device create information is built (the thread making the
// device): nothing unless QELT_MEM_REPORT is 1; when the driver offers
// VK_EXT_device_memory_report (offered), appends its name to ext (n names,
// room for one more), and returns the callback create record with the
// feature record behind it; *tail is set to the feature record's pNext, where
// the caller links the features chain. Null when off. The records live for
// the process; the sums start again at 0.
void* vk_memreport_setup(int offered, const char** ext, uint32_t* n, void*** tail);
// 1 while the report counts. Any thread.
int vk_memreport_on(void);
// One event of the driver (any thread; the callback calls this; tests too).
void vk_memreport_event(const VkDeviceMemoryReportCallbackDataEXT* d);
// Appends the report to the memory log: a line per heap with 1 MiB or more
// live, its largest object types first. Nothing when off. Any thread.
void vk_memreport_log(void);

// ---- Compute-input hashing and uniform watch (vk_cs_hash.cpp) ---------------------
// Two probes for wrong compute results, keyed by guest addresses. Hashing
// (QELT_CS_HASH: up to 4 hexadecimal guest call sites, "," between): the
// storage buffers, indirect arguments and uniform buffers a dispatch from a
// chosen call site reads are hashed as guest memory holds them and as the GPU
// sees them (copied on the GPU right before the dispatch), and the storage
// buffers again right after it: one "csh:" line per dispatch and side, once
// the GPU has finished (completion thread). Uniform watch (QELT_UBO_WATCH: up
// to 4 hexadecimal uniform-buffer addresses): once a frame, when a dispatch
// binds one, its first 128 bytes as the replay's snapshot holds them and as
// guest memory holds them now ("uw:" lines, at most 20000). Both decide once
// at their first call and then ask the uniform snapshot for host copies.
//
// What the replay hands the probes about one dispatch (its recording thread).
struct VkCsRange {
    uint64_t addr, size;
};
struct VkCsHashAt {
    VkCommandBuffer cb;   // being recorded; the copies go in front of or behind the dispatch
    uint64_t fence;       // the submission cb belongs to
    uint64_t frame;       // presented frames so far
    VkCsRange ssbo[16];   // storage buffers of the compute bank
    VkCsRange ubo[18];    // uniform buffers of the compute bank
};
// -1 undecided, else the number of call sites chosen (0: off for the run).
extern int vk_cs_hash_n;
// Decides on the first call (logged), then answers whether caller is chosen.
// Any recording thread; after the decision a plain load when off.
int vk_cs_hash_pick(uint64_t caller);
inline int vk_cs_hash_wanted(uint64_t caller)
{
    return __atomic_load_n(&vk_cs_hash_n, __ATOMIC_RELAXED) == 0 ? 0 : vk_cs_hash_pick(caller);
}
// For a chosen caller, right before (post 0) and right after (post 1) its
// dispatch; ind: the guest GPU address of indirect arguments before an
// indirect dispatch, else 0. Records the copies into at.cb and answers the
// number of commands recorded. The recording thread; never waits for the GPU.
int vk_cs_hash(const VkCsHashAt& at, uint64_t caller, uint64_t ind, int post);
// -1 undecided, else the number of watched addresses (0: off for the run).
extern int vk_ubo_watch_n;
// Before each compute dispatch with its uniform bindings. Decides on the first
// call. The recording thread; reads guest memory and the snapshot only.
void vk_ubo_watch_at(const VkCsHashAt& at);
inline int vk_ubo_watch_on(void) { return __atomic_load_n(&vk_ubo_watch_n, __ATOMIC_RELAXED) != 0; }
// FNV-1a in 32-bit arithmetic (start 0x84222325, prime 435): the low 32 bits
// of FNV-1a 64. Pure.
uint32_t vk_cs_h32(const void* p, size_t n);
// Tests: both probes undecided again, the numbering and marks cleared.
void vk_cs_hash_seam_reset(void);
// Tests: stands in for the uniform snapshot's lookup in both probes (null:
// vk_usnap_peek). Set while no dispatch is recorded.
void vk_cs_hash_seam_peek(const uint8_t* (*peek)(uint64_t addr, uint64_t n, uint64_t align));
// ---- Pass timing (vk_passtime.cpp) ------------------------------------------------
//
// GPU timestamps at the start and end of every replayed submission, around
// render passes, dispatches, ops outside passes and depth clears; each mark's
// key names what the interval up to the next mark belongs to. Once the
// submission's fence is reached its timestamps are read on the completion
// thread (never waiting) and summed per key; every 600 presents the sums are
// logged as GPU milliseconds per frame, and by program pair in per-draw mode.
// Off unless QELT_PASS_TIMING is set ("draw": program pairs too, with host
// query reset). At most 65536 marks are unread at once; further marks are
// skipped and their count logged.
//
// Keys: 0 outside anything marked; (width << 16) | height a render pass;
// 0x20000000 | width << 14 | height (14 bits each, the target's own size:
// sixteenths would log 320x180 as 320x176) a depth clear outside a pass
// (plus 0x10000000 when it covers the whole target); 0x40000000 | op an op outside
// a pass; 0x80000000 | program serial a compute dispatch.
//
// Decides once, at the first call with a device (any thread; the replay at
// every submission, the presenting thread at every present): 1 on, else 0.
// An inline read of the decision (vk_pt_state: -1 undecided, 0 off, 1 on,
// written under the module's lock, read lock-free with acquire); the first
// calls go through vk_pt_decide, which takes the lock.
extern std::atomic<int> vk_pt_state;
int vk_pt_decide(void);
inline int vk_pt_on(void)
{
    const int s = vk_pt_state.load(std::memory_order_acquire);
    return s >= 0 ? s : vk_pt_decide();
}
// 1 when on, 0 before the decision too. Any thread, lock-free.
int vk_pt_enabled(void);
// 1 when per-draw pair timing is on.
int vk_pt_draw_mode(void);
// Recording threads (the replay and its chunk workers), while cb is being
// recorded within a submission: the next timestamp with key; in per-draw
// mode the next one charged to the program pair (a, b) (b null for a
// dispatch; nothing when the 8192 pair slots hold other pairs). Both record
// through the recorder's wrappers and never wait.
void vk_pt_mark(VkCommandBuffer cb, uint32_t key);
void vk_pt_draw(VkCommandBuffer cb, const GfxShader* a, const GfxShader* b);
// The replay thread: the submission's first and last timestamps (key 0); the
// end registers the read of the submission's marks for fence.
void vk_pt_submit_begin(VkCommandBuffer cb);
void vk_pt_submit_end(VkCommandBuffer cb, uint64_t fence);
// At every present (presenting thread): logs on multiples of 600 frames,
// over the frames since the last log (600 for the first).
void vk_pt_frame(uint64_t frame);
// Logs the sums now over frames frames (nothing when 0 or off); the capture
// replay at its end, after the GPU finished.
void vk_pt_flush(uint64_t frame, uint64_t frames);
// At back-end shutdown (after the last submission finished): destroys the
// pool; a later device decides again.
void vk_pt_shutdown(void);
// Tests: decide as if the device had no host query reset (before vk_pt_on).
void vk_pt_test_no_host_reset(int on);
// Tests: at most n marks unread at once instead of 65536 (0: 65536).
void vk_pt_test_unread_cap(uint32_t n);
// Tests without a device: on with no pool, per-draw mode as given, ns per
// tick; the sums and pair slots empty. vk_pt_mark and vk_pt_draw must not be
// called then (vk_pt_shutdown ends it).
void vk_pt_test_on(int draw_mode, double ns_per_tick);
// Tests: the completion thread's walk over n slots from first with these
// keys, pair indices (null: none), values and availability.
void vk_pt_test_read(uint32_t first, uint32_t n, const uint32_t* keys, const uint32_t* pairs, const uint64_t* vals,
                     const uint8_t* avail);
// Tests: the pair's slot + 1, or 0 when every slot holds another pair.
uint32_t vk_pt_test_pair(const GfxShader* a, const GfxShader* b);

// ---- GPU breadcrumbs (vk_crumbs.cpp) ----------------------------------------------
//
// A mark per upload batch (kind 2), render pass (0), dispatch (1), named
// operation (3) and, with QELT_GPU_CRUMBS_DRAW, draw (4): a record in a ring
// of 4096 and two GPU writes recorded into the command buffer, at its start
// and its finish (VK_AMD_buffer_marker into a host-visible buffer of four
// words: upload batches started, finished, other marks started, finished; or
// VK_NV_device_diagnostic_checkpoints with 2 x id and 2 x id + 1). On unless
// QELT_GPU_CRUMBS is "0" ("ab"/"ba": only in the B/A blocks of QELT_AB).
// Ids are never 0; a hook that made no mark answers 0. The ring's slots are
// written by the thread owning the id and read by the reports without a lock.
//
// At device creation, after the device and its allocator exist (the thread
// making the device), and at its teardown after the device went idle.
void vk_crumbs_init(void);
void vk_crumbs_release(void);
// 1 while marks are made on this device. Any thread.
int vk_crumbs_active(void);
// Recording threads, while cb is being recorded: starts a mark (formats:
// ncolor colour formats, at most 8 kept) and answers its id, 0 when none was
// made; finishes mark id of kind (nothing for 0). Never block.
uint32_t vk_crumb_begin(VkCommandBuffer cb, int kind, uint32_t w, uint32_t h, uint32_t d, uint32_t ncolor,
                        const VkFormat* formats, VkFormat depth);
void vk_crumb_end(VkCommandBuffer cb, int kind, uint32_t id);
// A kind-3 mark named what (a text that lives for the process).
uint32_t vk_crumb_op(VkCommandBuffer cb, const char* what, uint32_t w, uint32_t h);
// The compute shader's 32-byte key of dispatch mark id (nothing for 0 or null).
void vk_crumb_cs(uint32_t id, const uint8_t* key);
// With draw marks on: finishes the thread's open draw mark when it was
// recorded into cb and starts one for this draw (32-byte keys, fs may be null).
// vk_crumb_draws: draw marks on (set by vk_crumbs_init before any replay,
// and by the tests' mode seam); read inline, so that a draw without marks
// makes no call.
extern int vk_crumb_draws;
void vk_crumb_draw_mark(VkCommandBuffer cb, const uint8_t* vs, const uint8_t* fs, uint32_t count);
inline void vk_crumb_draw(VkCommandBuffer cb, const uint8_t* vs, const uint8_t* fs, uint32_t count)
{
    if (vk_crumb_draws)
        vk_crumb_draw_mark(cb, vs, fs, count);
}
// The indirect arguments of the thread's open draw mark.
void vk_crumb_draw_ind(uint64_t ind, uint64_t count, int32_t max);
// After a device loss (once per process) and at each GPU hang the completion
// thread sees: the last marks started and finished, in the log.
void vk_crumbs_report(void);
void vk_crumbs_report_hang(void);
// Mark id in words, into out (under 256 bytes). Any thread.
void vk_crumbs_describe(uint32_t id, char out[256]);
// Tests: marks fill the ring only (nothing recorded; any non-null command
// buffer), in knob mode m with draw marks d, as checkpoints when cp; fab
// (may be null) answers the checkpoint read-back entry i and the total in *n.
void vk_crumbs_test_mode(int m, int d, int cp, VkCheckpointDataNV (*fab)(uint32_t i, uint32_t* n));
// Tests: the four marker words as the GPU left them; the next id minus one.
void vk_crumbs_test_words(uint32_t up_started, uint32_t up_finished, uint32_t started, uint32_t finished);
void vk_crumbs_test_seq(uint32_t v);

// ---- Timeline trace (vk_timeline.cpp) ---------------------------------------------
//
// Every submission (by its timeline value f) followed through the frame
// chain and averaged per frame: queued, replayed (and its CPU time), last
// vkQueueSubmit, run on the GPU (calibrated timestamps of its parts),
// reached and released by the completion thread, waited for; logged every
// QELT_TRACE_TL frames (a value of 1: 600) as ms after the frame's first
// submit, the A and B blocks of QELT_AB apart. Off unless QELT_TRACE_TL is
// set to a number whose low 32 bits are not 0. Every hook returns at once
// when off or for f 0, takes the trace's lock and never waits otherwise; any
// thread.
int vk_tl_on(void);
// The game queues submission f (the replay queue).
void vk_tl_sub(uint64_t f);
// The replay thread starts (end 0) or ends (end 1) replaying f.
void vk_tl_replay(uint64_t f, int end);
// Each vkQueueSubmit of f.
void vk_tl_queue_submit(uint64_t f);
// The completion thread saw the GPU reach (done 0) or released (done 1) the
// values from + 1 .. to.
void vk_tl_reached(uint64_t from, uint64_t to, int done);
// One part of f ran on the GPU from tick s to tick e.
void vk_tl_gpu(uint64_t f, uint64_t s, uint64_t e);
// A host wait for f from t0 to t1 (plat_now_ns).
void vk_tl_wait(uint64_t f, uint64_t t0, uint64_t t1);
// The replay thread's time by activity: 0 idle, 1 submits, 2 presents, 3
// releases, 4 registrations.
void vk_tl_replay_time(int kind, uint64_t ns);
// Present f of frame (the replay thread): calibration, accounting, the log.
void vk_tl_present(uint64_t f, uint64_t frame);
// Tests: undecided again, everything cleared; the hooks' clock and A/B block
// (null: plat_now_ns and rt_ab); no calibration is read while clock is set.
void vk_tl_test_reset(int64_t (*clock)(void), int (*ab)(void));
// Tests: the GPU tick period (ns) and the host time of tick 0.
void vk_tl_test_calibration(double period, int64_t off);
