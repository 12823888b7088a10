// The temporal upscaler's own record and rules, shared by its files
// (vk_tmp_*.cpp) and their tests; the rest of the replay goes through vk_tmp.h.
#pragma once

#include <stdint.h>

#include <atomic>

#include <vulkan/vulkan.h>

#include "gfx/vk/exec/vk_tmp.h"
#include "platform/platform.h"

// The scene depth target captured with the camera.
struct VkTmpDepth {
    VkImage image;
    VkFormat format;
    uint32_t aspect, usage, w, h;
};

// The process-wide temporal state. Fields without an atomic are written on
// the "vk replay" thread between submissions (the settings, the jitter, the
// frame) and read by the recording threads; the camera and depth capture are
// written by the recording threads under tlock.
struct VkTmpState {
    std::atomic<int> engine;
    int asked;
    int fsr4_failed;
    int kart, debug;
    float jsign[2];
    float sharp, cas;
    int preset;
    uint32_t cfg_seen;
    int logged_engine;   // the engine line was logged for this choice

    // Camera and depth capture (tlock).
    PlatMutex tlock;
    int cam_ok;
    float cam[128];
    uint64_t cam_addr;
    VkTmpDepth depth;

    std::atomic<uint64_t> upscale_frame;
    std::atomic<int> done;
    std::atomic<int> found;   // an upscale was recognised: record in order
    uint64_t frame;

    // Jitter: learnt from the last upscale, advanced at each present.
    uint32_t jidx;
    float jx, jy;
    VkImage jdepth;
    uint32_t jw, jh;
    uint32_t feature_ow;   // the current DLSS feature's output width (0 none)

    int reset;
    std::atomic<uint64_t> use_fence;
    std::atomic<uint64_t> evals, cams_miss, prev_match, prev_differ, fails, plain, jit_draws;
    std::atomic<uint64_t> blends;   // anti-aliasing blend draws recognised
    uint64_t log_frame;

    // The published upscale (menu thread, lock-free).
    std::atomic<uint64_t> up_sizes;
    std::atomic<int32_t> up_engine;
    std::atomic<uint64_t> up_ns;

    // The presented size (screen retargeting).
    uint32_t pres_w, pres_h, pres_tw, pres_th;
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
// must be a readable regular file owned by this user or root and writable by
// neither group nor others. why holds the text (n bytes).
const char* vk_tmp_lib_refusal(const char* path, char* why, size_t n);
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
// Frames DLSS frame generation may make per game frame (0 none).
int vk_tmp_ngx_fg_max(void);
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
};
// Records the upscale into cb outside a render pass: motion vectors, the
// engine's evaluation into the own output image, CAS, the linear blit into
// in.out. fence is cb's (0: none; own images replaced now are freed at once,
// else after it). 1 when the picture was written, 0 when nothing was (the
// caller records the game's own commands). The recording thread; takes the
// run's lock; never waits for the GPU (but for an evicted DLSS feature).
int vk_tmp_upscale_record(VkCommandBuffer cb, uint64_t fence, const VkTmpRunIn& in);
// The blend-draw hook's run within ex's submission: checks the scene depth,
// ends the pass, suspends the recorder when it owns ex->cb, records the
// upscale, resumes and marks the draw state dirty. 1 = the blend draw is
// replaced.
int vk_tmp_run_blend(VkExec* ex, const VkTmpRunIn& in);
// The clock of the frame time in nanoseconds (tests; null: plat_now_ns).
extern uint64_t (*vk_tmp_clock_seam)(void);
// With the engine off: retires the run's own images after fence (at once for
// 0) and forgets its history; the bytes they held (4 per pixel), 0 when there
// were none. The "vk replay" thread between submissions.
uint64_t vk_tmp_run_off(uint64_t fence);
// Frees the run's own images and history (device idle: shutdown, tests).
void vk_tmp_run_shutdown(void);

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
