// The temporal upscaler's own record and rules, shared by its files
// (vk_tmp_*.cpp) and their tests; the rest of the replay goes through vk_tmp.h.
#pragma once

#include <stdint.h>

#include <atomic>

#include <vulkan/vulkan.h>

#include "gfx/vk/exec/vk_tmp.h"
#include "platform/platform.h"

struct VkTexImage;

// The scene depth target captured with the camera.
struct VkTmpDepth {
    VkImage image;
    VkFormat format;
    uint32_t aspect, usage, w, h;
};

// The aliased scene picture the blend draw samples (with its texture record).
struct VkTmpPre {
    VkImage image;
    VkFormat format;
    uint32_t usage, w, h;
    const VkTexImage* tex;
};

// The process-wide temporal state. The settings (engine choice, kart, debug,
// jsign, sharp, cas, preset) are plain fields written on the "vk replay"
// thread between submissions and read by the recording threads after the
// hand-over of a submission. Everything a recording thread writes while
// another may record (chunked replay) is an atomic or lives under tlock: the
// camera and depth capture, pre and smaa_out.
struct VkTmpState {
    std::atomic<int> engine;
    int asked;
    int fsr4_failed;
    int kart, debug;
    float jsign[2];
    float sharp, cas;
    int preset;
    int retarget_off;   // QELT_TEMPORAL_RETARGET is exactly "0"
    // Written at a settings read (read_cfg, on the replay thread), read by
    // any recording thread.
    std::atomic<int> sizes;        // QELT_TEMPORAL_SIZES > 0: log the sizes seen
    std::atomic<int> fg_hudless;   // QELT_FG_HUDLESS as a measurement knob (rt_knob)
    std::atomic<int> trace;   // QELT_TEMPORAL_TRACE
    // QELT_DLSSG_EXP's bits and QELT_DLSSG_DISABLE_BUF set: read by DLSS frame
    // generation on the present thread.
    std::atomic<uint32_t> dlssg_exp;
    std::atomic<int> dlssg_disable_buf;
    std::atomic<int> hl_trace;   // QELT_HL_TRACE: -1 unset, 0 zero or a word, 1 a non-zero number
    uint32_t cfg_seen;
    int logged_engine;   // the engine line was logged for this choice

    // Camera and depth capture, the blend's input and target (tlock).
    PlatMutex tlock;
    int cam_ok;
    float cam[128];
    uint64_t cam_addr;
    VkTmpDepth depth;
    VkTmpPre pre;
    VkImage smaa_out;

    std::atomic<uint64_t> upscale_frame;
    std::atomic<uint32_t> up_w, up_h;   // the game's upscale output (0 none seen)
    std::atomic<int> done;
    std::atomic<uint32_t> split_views;   // split-screen views upscaled in this frame
    std::atomic<uint64_t> frame;

    // Jitter: learnt from the last upscale (recording thread), advanced at
    // each present ("vk replay" thread), read by every recording thread.
    uint32_t jidx;
    std::atomic<float> jx, jy;
    std::atomic<VkImage> jdepth;
    std::atomic<uint32_t> jw, jh;
    std::atomic<uint32_t> feature_ow;   // the current DLSS feature's output width (0 none)

    std::atomic<int> reset;
    std::atomic<uint64_t> use_fence;
    std::atomic<uint64_t> evals, cams_miss, prev_match, prev_differ, fails, plain, jit_draws;
    std::atomic<uint64_t> blends;   // anti-aliasing blend draws recognised
    uint64_t log_frame;

    // The published upscale (menu thread, lock-free).
    std::atomic<uint64_t> up_sizes;
    std::atomic<int32_t> up_engine;
    std::atomic<uint64_t> up_ns;

    // The presented size (screen retargeting): written by the present
    // handler, read by the recording threads.
    std::atomic<uint32_t> pres_w, pres_h, pres_tw, pres_th;
};

VkTmpState& vk_tmp_state(void);

// ---- Pure rules ---------------------------------------------------------------
// The quality table: render size in thousandths of the output's lines.
int vk_tmp_quality_permille(const char* name);
// Jitter phases for render width r and output width o: ceil(8 (o/r)^2) within
// 8..64; ratio 1 when r or o is 0.
uint32_t vk_tmp_jitter_phases(uint32_t r, uint32_t o);
// The radical inverse of i in base b (the Halton sequence).
double vk_tmp_radical_inverse(uint32_t i, uint32_t b);
// The jitter of index idx (1-based): Halton (2, 3) minus 0.5, in pixels.
void vk_tmp_jitter_of(uint32_t idx, float* jx, float* jy);
// The split-screen test for scene per-mille p: whether in (iw x ih) is one
// view of a 2 x 2 split of out; when it holds the output becomes its quadrant.
int vk_tmp_split_target(int p, uint32_t iw, uint32_t ih, uint32_t* ow, uint32_t* oh);
// The published words of an upscale and their reading.
uint64_t vk_tmp_pack_sizes(uint32_t w, uint32_t h, uint32_t ow, uint32_t oh);
// The DLSS preset published for a feature's quality: the asked preset, else
// the default rule's (M for performance 0, L for ultra performance 3, K
// otherwise) plus 256.
int vk_tmp_published_preset(int preset, int quality);
// Publishes an upscale (recording thread): engine, sizes, preset word.
void vk_tmp_publish(int engine, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh, int preset_word);

// ---- Engines ------------------------------------------------------------------
// Whether the engine can run now, each logging once why it cannot. Called on
// the "vk replay" thread while reading the settings and by the menu thread.
int vk_tmp_dlss_available(void);
// The DLSS answer of vk_tmp_menu_state on an NVIDIA GPU (or before a device):
// sr 1 asks for Super Resolution, 0 for frame generation.
int vk_tmp_dlss_menu_state(int sr);
int vk_tmp_fsr3_usable(void);
// FSR 4: 1 when it can run, else 0 with the reason (static text) in why.
int vk_tmp_fsr4_usable(const char** why);
// The menu's value of key ("QELT_TEMPORAL" or "QELT_FG_ENGINE") into out;
// returns 1 for the upscaler's key, 2 for frame generation's, 0 for another.
int vk_tmp_menu_value(const char* key, char* out, size_t cap);

// ---- Engine libraries -----------------------------------------------------------
// QELT_FSR4_LIBRARY from the process environment (null when unset).
const char* vk_tmp_fsr4_library_env(void);
// Why the library file at path may not be loaded, or null when it may: it
// must be a readable regular file (not a symbolic link) owned by this user or
// root and writable by neither group nor others. why holds the text (n bytes).
const char* vk_tmp_lib_refusal(const char* path, char* why, size_t n);
// The file at path opened for loading (read-only, close-on-exec, no link
// followed) when the open file passes the rule above: its descriptor, else -1
// with the reason in why.
int vk_tmp_lib_open_checked(const char* path, char* why, size_t n);
// Loads the library at path through one checked descriptor: its SHA-256 (hex,
// into sha) and the loaded code come from the same file even when the path is
// replaced meanwhile. The handle, or null with the reason in why. Blocks on
// the file system; the caller serialises loads.
void* vk_tmp_lib_load(const char* path, char sha[65], char* why, size_t n);
// Called after the check and before the load (tests replace the file there;
// null in the product).
extern void (*vk_tmp_lib_load_seam)(const char* path);
// Forgets the library lookup's first-call log (tests).
void vk_tmp_ffx_test_reset(void);

// ---- Passes (vk_tmp_passes.cpp) ---------------------------------------------------
// The motion-vector pass's constants: R row-major (R[4 i + j] is row i,
// column j), the picture's size, the kart rule's k (0 off) and kz, and the
// colour (c) and depth (d) history switches with near and far.
struct VkTmpMvArgs {
    double R[16];
    uint32_t w, h;
    float k, kz, c, d, near_z, far_z;
};
// The shared layout, sampler and the motion-vector pipeline, made on the
// first call; 1 when ready. A failure is logged once and stays. Any recording
// thread (the first call takes a lock).
int vk_tmp_res_ready(void);
// Records the motion-vector pass into cb: depth and colour sampled, prev_colour
// and prev_depth the history (or the current ones again), mv_out (RG16 float)
// and z_out (R32 float) written, all views in GENERAL. Ends with a memory
// barrier of all commands. Needs vk_tmp_res_ready.
void vk_tmp_mv_record(VkCommandBuffer cb, VkImageView depth, VkImageView colour, VkImageView prev_colour,
                      VkImageView prev_depth, VkImageView mv_out, VkImageView z_out, const VkTmpMvArgs& a);
// Records CAS of src into dst (RGBA16 float storage), w x h, strength s;
// 0 when the CAS pipeline could not be made (nothing recorded).
int vk_tmp_cas_record(VkCommandBuffer cb, VkImageView src, VkImageView dst, uint32_t w, uint32_t h, float s);
// Records the alpha pass: the alpha of src (w x h) into dst (ow x oh, RGBA16
// float, read and written) at the jittered positions; 0 without a pipeline.
int vk_tmp_alpha_record(VkCommandBuffer cb, VkImageView src, VkImageView dst, uint32_t w, uint32_t h, uint32_t ow,
                        uint32_t oh, float jx, float jy);
// The depth value of a point 12 units ahead of a camera with near n and far f
// (0 unless f > n): the kart rule's depth limit.
float vk_tmp_kart_depth(float n, float f);
// Destroys the passes' objects (device shutdown, tests; the device is idle).
void vk_tmp_res_shutdown(void);

// ---- NGX (vk_tmp_ngx.cpp) -------------------------------------------------------
// The names the NGX core is opened by, in order (tests put a fake's path first).
extern const char* vk_tmp_ngx_names[2];
// Loads the NGX core once per run when DLSS is asked for at start; 1 when
// loaded. The thread that makes the device.
int vk_tmp_ngx_core_load(void);
// DLSS frame generation's matrices from a camera block and the reprojection
// R (row-major): view to clip T P, clip to previous clip T R T^-1 and their
// inverses (T maps clip depth from [-w, w] to [0, w]; raw: P and R as they
// are); ok 0 when either cannot be inverted. And the camera's frame from the view matrix.
void vk_tmp_dlssg_matrices(const float* cam, const double* R, double* v2c, double* c2v, double* c2p, double* p2c,
                           int* ok, int raw);
void vk_tmp_dlssg_camera(const float* view, float* pos, float* up, float* right, float* fwd);
// The generated frames NGX asked not to show so far (the present thread, tests).
uint64_t vk_tmp_dlssg_not_shown(void);
// Releases DLSS frame generation's feature and parameters (device idle).
void vk_tmp_dlssg_release(void);
// Forgets NGX's state and closes the library (tests; no device).
void vk_tmp_ngx_test_reset(void);
// The DLSS feature's maximum render size for render w x h, the game's output
// sw x sh, output ow x oh and scene per-mille p; and its quality value for
// the ratio of that width to the output's.
void vk_tmp_dlss_max_size(int p, uint32_t w, uint32_t h, uint32_t sw, uint32_t sh, uint32_t ow, uint32_t oh,
                          uint32_t* mw, uint32_t* mh);
int vk_tmp_dlss_quality(uint32_t mw, uint32_t ow);
// An image handed to DLSS: its view, image, format and size.
struct VkTmpDlssImage {
    VkImageView view;
    VkImage image;
    VkFormat format;
    uint32_t w, h;
};
// One evaluation's inputs: colour (w x h, the render subrect), the output
// (written), the scene depth and the motion vectors (pixels at render size),
// jitter, motion scale, reset and the frame time.
struct VkTmpDlssArgs {
    VkTmpDlssImage color, output, depth, motion;
    float jx, jy, mvx, mvy, frame_ms;
    int reset;
};
// Makes the DLSS feature for render w x h, the game's output sw x sh, the
// engine's output ow x oh, HDR and view current, creating it (recorded into
// cb) when no cached one matches; 1 when there is one. Sets the temporal
// reset for a new feature or one not evaluated in the last frame. The
// recording thread of the upscale.
int vk_tmp_dlss_feature(VkCommandBuffer cb, uint32_t w, uint32_t h, uint32_t sw, uint32_t sh, uint32_t ow,
                        uint32_t oh, int hdr, uint32_t view);
// The current feature's NGX quality value, -1 without one.
int vk_tmp_dlss_current_quality(void);
// Evaluates the current feature into cb; the NGX result (failed by ngx_failed
// rules: top 12 bits 0xBAD).
uint32_t vk_tmp_dlss_evaluate(VkCommandBuffer cb, const VkTmpDlssArgs& a);
// Empties the feature cache; the features are released once fence completes
// (at once for 0). Returns how many there were. The "vk replay" thread
// between submissions.
int vk_tmp_dlss_release_after(uint64_t fence);
// Releases every cached feature (the device is idle or the features unused).
void vk_tmp_dlss_release(void);
// Reads the temporal settings now (device start-up).
void vk_tmp_present_read_cfg(void);

// ---- The upscaler run's arithmetic (vk_tmp_run_math.cpp) ---------------------------
// What the captured camera block gives: the reprojection R = P x C^-1
// (row-major) of the previous view-projection P (floats 96..111) and the
// current C (floats 12..27), near (56), far (57), the vertical field of view
// (2 atan(1 / float 33), 1 radian when float 33 is not above 0), the aspect
// (|float 33 / float 28|, 1.777 when float 28 is 0) and whether the camera
// cut (row 3 of C and P differ by more than 50 in sum).
struct VkTmpCam {
    double C[16], P[16], R[16];
    float near_z, far_z, fov_y, aspect;
    int cut;
};
// 0 when C is not invertible (|det| below 1e-30).
int vk_tmp_camera_of(const float* cam, VkTmpCam* out);
// The 4 x 4 inverse by cofactors (row-major); 0 when |det| < 1e-30.
int vk_tmp_invert4(const double* m, double* out);
// The upscale's target size (W, H) for the game's output ow x oh: the
// presented crop cw x ch when it is at least the output in both directions
// and larger in one (and retargeting is not off), else the output. Returns 1
// when the target is the crop (the screen-size target).
int vk_tmp_retarget_size(uint32_t cw, uint32_t ch, uint32_t ow, uint32_t oh, int off, uint32_t* W, uint32_t* H);
// DLSS keeps the render picture's aspect within 3 %: the engine's output size
// (EW, EH) for the target W x H and render size w x h.
void vk_tmp_dlss_out_size(uint32_t W, uint32_t H, uint32_t w, uint32_t h, uint32_t* EW, uint32_t* EH);

// ---- The upscaler run (vk_tmp_run.cpp) ----------------------------------------------
// An image of the upscaler's own (with its memory and a 2D colour view).
struct VmaAllocation_T;
struct VkTmpOwn {
    VkImage img;
    VmaAllocation_T* mem;
    VkImageView view;
    uint32_t w, h;
    VkFormat fmt;
    VkImageUsageFlags usage;
    uint64_t bytes;   // 4 per pixel, for the release line
};
// o as a w x h image of fmt (reused when it is one already; a new one is
// moved to GENERAL in cb, the old one retired after fence); fg: frame
// generation may still read the old one. 1 when o is usable.
int vk_tmp_own_image(VkCommandBuffer cb, VkTmpOwn& o, uint32_t w, uint32_t h, VkFormat fmt, uint64_t fence, int fg);
// Hands o's objects to the completion of fence (at once without one; through
// frame generation's retire list when fg) and empties o.
void vk_tmp_own_retire(VkTmpOwn& o, uint64_t fence, int fg);
// One upscale of the whole picture: the scene colour (w x h) and its depth
// (same size), the destination (ow x oh), all in GENERAL, and the captured
// camera block (128 floats, copied by the caller).
struct VkTmpRunIn {
    VkImage color;
    VkFormat color_fmt;
    uint32_t w, h;
    VkImage depth;
    VkFormat depth_fmt;
    VkImage out;
    VkFormat out_fmt;
    uint32_t ow, oh;
    const float* cam;
    int via_draw;
    uint32_t view;   // 0 the whole picture, 1..4 a split-screen quadrant of ow x oh
};
// Records the upscale into cb outside a render pass: motion vectors, the
// engine's evaluation into the own output image, CAS, the linear blit into
// in.out. fence is cb's (0: none; own images replaced now are freed at once,
// else after it). 1 when the picture was written, 0 when nothing was (the
// caller records the game's own commands). The recording thread; takes the
// run's lock; never waits for the GPU (but for an evicted DLSS feature).
int vk_tmp_upscale_record(VkCommandBuffer cb, uint64_t fence, const VkTmpRunIn& in);
// The upscaler run within ex's submission (the blend-draw hook and the
// dispatch hook): checks that the captured scene depth has the colour's size,
// ends the pass, suspends the recorder when it owns ex->cb, records the
// upscale, resumes and marks the draw state dirty. 1 = the picture was
// written.
int vk_tmp_run_upscaler(VkExec* ex, const VkTmpRunIn& in);
// Raises the highest fence whose command buffer uses the upscaler's images.
void vk_tmp_use_fence(uint64_t fence);
// Switches the screen target off for the next frame and logs its use every
// 1800 frames (the per-present bookkeeping).
void vk_tmp_retarget_present(void);
// Whether the screen target stands in for the game's output now, and the
// output it stands in for (null when off).
inline int vk_tmp_retarget_on(void) { return vk_tmp_scr_on.load(std::memory_order_acquire); }
VkImage vk_tmp_retarget_src(void);
// Runs fn(arg) once fence completed (at once for 0) and no generated frame
// may still read what it frees (frame generation's retire list).
void vk_tmp_retire_fg(uint64_t fence, void (*fn)(void*), void* arg);

// ---- The picture without the HUD (vk_tmp_hl.cpp) -------------------------------------
// Frame generation is wanted and QELT_FG_HUDLESS is on now.
int vk_tmp_hl_wanted(void);
// Keeps the upscaled picture pic (pw x ph) as the snapshot of w x h in fmt and
// notes dst, the image the upscale wrote, for this frame. The recording
// thread of the upscale, outside a pass.
void vk_tmp_hl_snapshot(VkCommandBuffer cb, uint64_t fence, VkImage pic, uint32_t pw, uint32_t ph, VkImage dst,
                        uint32_t w, uint32_t h, VkFormat fmt);
// During a redo on this thread: a sampled dst becomes the snapshot.
void vk_tmp_hl_sampled(VkImage* image, VkImageView* view);
// Whether ex's pass is the composition a redo may record again: one colour
// target that is neither dst nor the output the screen target replaced
// (screen_src), no depth, exactly tw x th, one layer and sample, 2D, no
// block view, level 0, colour aspect.
int vk_tmp_hl_qualifies(const VkExec* ex, VkImage dst, VkImage screen_src, uint32_t tw, uint32_t th);
// Retires the snapshot and the HUD-less image after fence (through frame
// generation's retire list) and forgets the marks; the bytes they held.
uint64_t vk_tmp_hl_off(uint64_t fence);
// The clock of the frame time in nanoseconds (tests; null: plat_now_ns).
extern uint64_t (*vk_tmp_clock_seam)(void);
// With the engine off: retires the run's own images after fence (at once for
// 0) and forgets its history; the bytes they held (4 per pixel), 0 when there
// were none. The "vk replay" thread between submissions.
uint64_t vk_tmp_run_off(uint64_t fence);
// Frees the run's own images and history (device idle: shutdown, tests).
void vk_tmp_run_shutdown(void);

// ---- The game's upscale dispatch (vk_tmp_dispatch.cpp) ------------------------------
// What the hooks keep of a texture: its image, format, usage and size.
struct VkTmpTex {
    VkImage image;
    VkFormat format;
    uint32_t usage, w, h;
};
// The texture of a binding word (id = its low 20 bits) under the texture
// lock; 0 when none is registered.
int vk_tmp_tex_of(uint64_t handle, VkTmpTex* out);
// Textures by id for tests without a texture registry (null in the product).
extern const VkTexImage* (*vk_tmp_tex_seam)(int id);
// A plain scale of in into out within ex's submission: ends the pass, a full
// barrier, a linear blit of all of in into ow x oh (for view 1..4 the
// quadrant at (ow, 0), (0, oh), (ow, oh) for views 2, 3, 4), a full barrier.
void vk_tmp_plain_scale(VkExec* ex, const VkTmpTex& in, const VkTmpTex& out, uint32_t ow, uint32_t oh,
                        uint32_t view);

// ---- Frame-generation inputs (vk_tmp_fg.cpp) ----------------------------------------
// Publishes the inputs of one upscaled frame into slot in.frame mod 3 (the
// recording thread of the upscale).
void vk_tmp_fg_publish(const VkTmpFgInputs& in);
// Empties the three slots and withdraws the HUD-less picture (the upscaler
// switched off).
void vk_tmp_fg_empty(void);
// Publishes the HUD-less picture of frame (the recording thread of a redo).
void vk_tmp_fg_publish_hudless(const VkTmpPic& p, uint64_t frame);
// Called between the two halves of a publication (tests; null in the product).
extern void (*vk_tmp_fg_write_seam)(void);

// ---- Recognising the game's anti-aliasing passes (vk_tmp_hooks.cpp) ----------------
enum { VK_TMP_AA_NONE = 0, VK_TMP_AA_PASS = 1, VK_TMP_AA_BLEND = 2 };
// A row of the recognition table: by the first 8 bytes of the shader key
// (read big-endian) or by the SPIR-V FNV-1a hash.
struct VkTmpAaRow {
    int by_key;
    uint64_t value;
    int role;
};
// Rows tests add after the product's (their own shaders' hashes); empty in
// the product.
extern const VkTmpAaRow* vk_tmp_aa_seam;
extern int vk_tmp_aa_seam_n;
// The role of a fragment shader by its 32-byte key (null when it has none)
// and its SPIR-V hash: the key decides when it matches a row, else the hash.
int vk_tmp_aa_role(const uint8_t* key, uint64_t fnv);

// ---- Measurement traces (vk_tmp_trace.cpp) -------------------------------------------
// Each logs only while its knob asks and within its own limit for the run; any
// recording thread, no lock.
// QELT_TEMPORAL_TRACE = N: a scene draw (vertex shader vs_hash, jittered or
// not) of a pass of at least 320 x 180 with a D32 depth target, in frames N and
// N + 1, up to 300 lines.
void vk_tmp_trace_draw(const VkExec* ex, uint64_t vs_hash, int jit);
// QELT_TEMPORAL_TRACE = N: a recognised anti-aliasing draw from frame N on, by
// the first 8 bytes of its shader key (its SPIR-V hash when it has no key),
// up to 1500 lines.
void vk_tmp_trace_aa(const VkExec* ex, const uint8_t* key, uint64_t fnv);
// QELT_TEMPORAL_SIZES: each new pair of blend input w x h and target tw x th
// (cam: a camera was captured), and each new pair of the game's upscale input
// and output; up to 16 of each.
void vk_tmp_trace_blend(const VkExec* ex, uint32_t w, uint32_t h, uint32_t tw, uint32_t th, int cam);
void vk_tmp_trace_upscale(uint32_t w, uint32_t h, uint32_t ow, uint32_t oh);
// The HUD-less picture: the snapshot's line the first time, and with
// QELT_HL_TRACE set 10 more after frame 1900; the upscaled picture sampled in
// frame with the snapshot of snap_frame (10 lines when they are the same frame,
// 20 when not); with QELT_HL_TRACE a non-zero number, a draw considered for a
// redo (40 lines).
void vk_tmp_trace_hl_kept(uint32_t w, uint32_t h, uint64_t frame, VkImage dst);
void vk_tmp_trace_hl_seen(uint64_t frame, uint64_t snap_frame);
void vk_tmp_trace_hl_redo(const VkExec* ex, uint64_t frame, VkImage dst, VkImage src, uint32_t snap_w,
                          uint32_t snap_h);
// Restarts every limit (tests; vk_tmp_test_reset calls it).
void vk_tmp_trace_test_reset(void);
