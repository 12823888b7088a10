// Frame generation's state, shared by its driver (vk_fg.cpp: set-up, slots,
// submission, timing, releases) and its recording (vk_fg_flow.cpp: the image
// set, the flow passes, the own engine). Private to the device folder. Every
// field is the present thread's; whether set-up was attempted is fg_tried,
// which vk_fg_retire reads on any thread under the retire list's lock (and
// vk_fg_release clears under it).
#pragma once

#include <stdint.h>

#include <atomic>

#include <vulkan/vulkan.h>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "vk_mem_alloc.h"

struct VkCtx;

struct FgImg {
    VkImage img;
    VmaAllocation alloc;
    VkImageView view;
};

struct FgState {
    int ok;                   // device objects ready
    PFN_vkCmdPushDescriptorSetKHR push;
    VkDescriptorSetLayout dsl;
    VkPipelineLayout layout;
    VkPipeline luma, coarse, fine, full, median, synth;
    VkSampler sampler;
    VkCommandPool pool;
    VkCommandBuffer cb[4];
    VkFence fence[4];
    VkCommandBuffer xcb[4];
    uint64_t xmark[4];        // xsem value the slot's last copy batch signals, 0 for none
    VkCommandBuffer rec_x;    // copy buffer of the generation being recorded, or null
    int reads_ring;           // the generation being recorded reads the upscaler's inputs of its game frame
    VkSemaphore xsem, fsem;
    uint64_t xval, fval, bypass_waited;
    int split;
    int luma_ok[2];
    unsigned n;               // slots waited for, in turn (slot = n mod 4)
    FgImg pic[2], lf[2], lq[2], le[2], fl[6], made[3];
    int w, h;                 // size of the image set
    int fresh;                // image set just made, layouts not yet set
    int cur;                  // picture slot that receives the next game picture
    int have_prev;            // the other slot holds the previous game picture
    int nomem_w, nomem_h;
    float lambda, bias;
    uint64_t last_at, interval, frames, made_total;
    int logged_mult, auto_m;
    // GPU time: a pair of timestamps a generation, in a ring of 64
    // pairs (generation number = slots waited for, less one), read in
    // batches once their generations are done; the picture count of each
    // pair not yet read (0: none to read).
    VkQueryPool qp;
    double ts_ns;
    int q_mult[64];
    double gpu_sum, gpu_max;
    unsigned gpu_n, gpu_over;
    int bench, ab, xwait, log_every, test_copy;
    int drains_logged;
    int fallback_logged;
    uint64_t hl_given, hl_missing;   // game frames with / without a picture without the HUD
    // The provider path's pictures without the HUD (current, previous;
    // R8G8B8A8, made on first need, in GENERAL once hl_made), whether the
    // previous generation copied one, whether this one did and the image
    // it went to (for the capture).
    FgImg hl, hlp;
    int hl_made, hl_failed, hl_okp, hl_last;
    VkImage hl_dump;
    // An HDR game picture's own-format set: current and previous picture
    // and HUD-less picture, three made pictures; its size and format (hw 0:
    // none), the size and format its creation last failed at, whether the
    // previous generation used it.
    FgImg hpic, hhl, hpicp, hhlp, hmade[3];
    int hw, hh, hfail_w, hfail_h, hp_okp;
    VkFormat hfmt, hfmt_failed;
    uint64_t hud_frames;             // generations the HUD pass ran in
    VkDescriptorSetLayout hdsl;      // the HUD pass, set up once
    VkPipelineLayout hlayout;
    VkPipeline hud;
    int hud_tried;
    int engine_logged;               // the provider named by the last "by" line
    int ui_paused, ui_logged;        // paused for a menu; pause lines written
    uint64_t ui_frames;              // game frames shown as they are for a menu
    int knobs_read;
    float occ_priority, occ_throttling;   // compute occupancy (vk_fg_knobs.h)
    int occ_ab, occ_looked;
    void (*occ_set)(VkCommandBuffer, const void*);
    uint64_t dump_at;          // capture settings (vk_fg_knobs.h)
    int64_t dump_after_us;
    char dump_dir[512];
    // Hardware optical flow for FSR 3.1's hand-over: the last result, the
    // game frame of the last prepared pair, whether this generation
    // prepared one (its submission follows the copies), whether it is off
    // until the release (a failed submission), its line written.
    VkOfResult of_result;
    uint64_t of_last_frame;
    int of_active, of_off, of_logged;
    // FSR 3.1's inputs: the motion-vector image (R16G16_SFLOAT, the inputs'
    // render size) and the hardware motion pass (own layout, made on first
    // use; tried once); the inputs of the last FSR 3.1 generation with the
    // motion prepared for them (the game's vectors, or fsr_mv), and the
    // game's own vectors of them;
    // whether this generation's motion pass reads the flow's vectors, and
    // the fsem value after which the last one that did is done.
    FgImg fsr_mv;
    int mv_w, mv_h;
    VkDescriptorSetLayout odsl;
    VkPipelineLayout olayout;
    VkPipeline of_mv;
    int of_mv_tried, of_mv_logged;
    VkTmpFgInputs sdk_inputs;
    VkImage sdk_game_mv;
    VkImageView sdk_game_mv_view;
    int of_mv_reads, of_wait_logged;
    uint64_t of_mv_done;
    int dump_inputs, nvof, nvof_jitter, nvof_refine, nvof_geometry, nvof_camera, display_mv;
    // The inputs of the last FSR 3.1 generation that had some (the previous
    // frame's depth when the replay no longer holds it); the motion pass's
    // last logged states: depth geometry (0 off, no previous depth looked
    // for: its knob off, camera agreement on or no depth; 1 active; 2 off,
    // none of the same size or a reset), camera agreement and refinement
    // (0/1).
    VkTmpFgInputs of_prev;
    int of_prev_ok;
    int geo_logged, camera_logged, refine_logged;
    // Depth geometry's previous depth: frame generation's own copy of the
    // last depth the motion pass was given (the upscaler reuses its depth
    // images every third frame, and writes them on another queue), in its
    // format and size, GENERAL once made; made again, after the device is
    // idle, when either changes. pd_ok: it holds game frame pd_frame's;
    // cleared by a failed submission (nothing was copied).
    FgImg pdepth;
    int pd_w, pd_h, pd_ok;
    VkFormat pd_fmt;
    uint64_t pd_frame;
    // This generation's vectors are at the picture's size.
    int mv_display;
    // FSR 3.1's motion from the own flow (vk_fg_knobs.h) and its pass
    // (layout of five sampled pictures and fsr_mv, 32 bytes of constants;
    // no pipeline: the game's vectors stay).
    int flow_mv, zero_mv, still_mv;
    VkDescriptorSetLayout fsr_dsl;
    VkPipelineLayout fsr_layout;
    VkPipeline fsr_mvp;
};

extern FgState fg_state;
extern std::atomic<int> fg_tried;

// Set-up on first use (vk_fg.cpp): true when frame generation can run.
bool fg_init(VkCtx* c);

// The optimal-tiling features need are all offered for f on this device.
// Any thread.
bool fg_format_has(VkCtx* c, VkFormat f, VkFormatFeatureFlags need);

// The own engine's recording (vk_fg_flow.cpp), on the present thread.
// Creates the pipelines, layouts and sampler of the flow passes; false when
// one fails (the caller logs).
bool fg_flow_init(VkCtx* c);
// Destroys what fg_flow_init made and the image set (the device idle).
void fg_flow_release(VkCtx* c);
// Records one generation (see vk_fg_record in vk.h); made and fallback_made
// as there, fallback used by the own engine when a provider makes none.
int fg_record(VkCommandBuffer cb, VkImage src, int sw, int sh, const int* crop, int made, int fallback_made,
              VkImage* out, int* ow, int* oh);

// The benchmark: records the synthesis of o made pictures (1..3) over the
// pair and flow of the last recording, as its generation did.
void fg_synth_record(VkCommandBuffer cb, int o);

// The HUD pass (vk_fg_flow.cpp): set up once (false when it cannot be), and
// recorded into cb over made (w x h, all five images in GENERAL): s, g the
// current picture with and without the HUD, sp, gp the previous pair (read
// only with prev_ok); mode 0 8-bit sRGB, 1 10-bit PQ, 2 linear half floats.
bool fg_hud_init(VkCtx* c);
void fg_hud_record(VkCommandBuffer cb, const FgImg& s, const FgImg& g, const FgImg& sp, const FgImg& gp,
                   const FgImg& made, int mode, int prev_ok, int w, int h);

// The capture of four generations (vk_fg_dump.cpp), on the present thread.
// Records the copies of this generation's pictures (out[0..n-1], w x h, in
// fmt, GENERAL) into cb when it is inside the capture window; 1 when it was
// the fourth, whose submission is to be followed by fg_dump_write with its
// fence (waited for up to 5 s; nothing is written after a time-out).
int fg_dump_record(VkCtx* c, VkCommandBuffer cb, const VkImage* out, int n, int w, int h, VkFormat fmt);
void fg_dump_write(VkCtx* c, VkFence fence);
// Destroys the read-back buffer and forgets the capture (the device idle).
void fg_dump_release(VkCtx* c);
