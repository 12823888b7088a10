// Temporal upscaling inside the replay: the engine choice, the temporal
// settings, the jitter of the scene passes and the per-present bookkeeping.
//
// Terms. The recording thread is the thread that records a submission: the
// "vk replay" thread, or a "vk chunks" worker during chunked replay. The
// present hooks run on the "vk replay" thread from the back end's present
// handler, between submissions. The menu thread reads the published words
// (vk_tmp_upscale_sizes, vk_tmp_menu_state) without locks.
//
// The engines come from run-time libraries (NVIDIA NGX for DLSS, AMD's
// FidelityFX upscaler library for FSR 4 and FSR 3.1). Where none is found the
// engine stays off, one log line says why, and every hook leaves the game's
// own anti-aliasing and upscale as they are.
#pragma once

#include <atomic>

#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

struct VkExec;
struct GfxShader;

enum { VK_TMP_OFF = 0, VK_TMP_DLSS = 1, VK_TMP_FSR3 = 2, VK_TMP_FSR4 = 3 };

// ---- Any thread, no lock, never blocks ----------------------------------------
// The engine QELT_TEMPORAL names (VK_TMP_*), read afresh at each call.
int vk_tmp_engine(void);
// 0 when QELT_TEMPORAL names no engine, else the render size in thousandths of
// the output's lines for QELT_TEMPORAL_QUALITY (native 1000, quality 667,
// balanced 580, performance 500, ultra 333; any other name 667).
int vk_tmp_scene_permille(void);
// The last published upscale (menu thread): render w x h, output ow x oh,
// the DLSS preset letter ('\0' for none) and whether the preset was the
// default rule's. Returns the engine (1..3) when it was published within the
// last 500 ms, else 0. Any pointer may be null.
int vk_tmp_upscale_sizes(int* w, int* h, int* ow, int* oh, char* preset, int* dflt);
// Availability for the menu (key "QELT_TEMPORAL" or "QELT_FG_ENGINE"): 0
// usable, 1 usable after a restart, 2 not available. Before the Vulkan device
// exists FSR 3.1 and FSR 4 count as usable when their library is found (the
// first call may look at the file system for it).
int vk_tmp_menu_state(const char* key);
// The FidelityFX upscaler library's path in out (cap bytes) and 1, or "" and
// 0: QELT_FSR4_LIBRARY from the process environment when it names a loadable
// file by an absolute path, else amd_fidelityfx_upscaler_vk.so in the game
// folder, else beside the executable. A file is used only when it is a
// regular file of this user or root that neither group nor others may write.
// Logs what it rejects on the first call of the run. Any thread; may block
// on the file system.
int vk_tmp_fsr4_library_path(char* out, size_t cap);
// 1 when the chunked replay must record in stream order: while an engine is
// on (the recognition of the anti-aliasing passes, the camera and the game's
// upscale follows the stream's order, before and after an upscale was
// found). Read by the replay thread before a submission; lock-free.
int vk_tmp_in_order(void);

// ---- The recording thread, during a submission's replay ------------------------
// Per draw, before it is recorded (vs, fs: its vertex and fragment shaders,
// either may be null): captures the camera and the scene depth of the
// frame's largest scene pass and decides whether the draw is jittered
// (marking the viewport dirty when that changes). 1 = record the draw, 0 = it
// was replaced. Takes the camera lock for a capture; never blocks otherwise.
// Inline: a draw while no engine runs, the screen target is not in use and
// the thread's draws are not jittered is recorded as it is, without a call
// (reads of the engine word, relaxed, of vk_tmp_scr_on, acquire, and of the
// thread's vk_tmp_jit); vk_tmp_draw_hooked takes every other.
extern std::atomic<int>* const vk_tmp_engine_word;   // the engine now (VK_TMP_*)
extern constinit thread_local int vk_tmp_jit;         // this thread's draws are jittered
extern std::atomic<int> vk_tmp_scr_on;
int vk_tmp_draw_hooked(VkExec* ex, const GfxShader* vs, const GfxShader* fs);
inline int vk_tmp_draw(VkExec* ex, const GfxShader* vs, const GfxShader* fs)
{
    if (!vk_tmp_scr_on.load(std::memory_order_acquire) && !vk_tmp_jit &&
        !(vs && vk_tmp_engine_word->load(std::memory_order_relaxed)))
        return 1;
    return vk_tmp_draw_hooked(ex, vs, fs);
}
// Per viewport written: adds the jitter to x and y while the thread's current
// draws are jittered.
void vk_tmp_viewport(VkExec* ex, VkViewport* v);
// Whether this thread's current draws are jittered (tests).
int vk_tmp_draw_jittered(void);

// ---- "vk replay" thread, from the back end's present handler -------------------
// Each present (frame = the present number), before the picture is handed on:
// reads the settings when they changed, advances the jitter, logs the
// counters and clears the frame's captures.
void vk_tmp_present(uint64_t frame);
// The presented crop (w x h; the whole texture without a crop) and the
// presented texture's size.
void vk_tmp_present_size(int w, int h, int tw, int th);

// ---- The thread that makes the device (vk_init, vk_shutdown) ---------------------
// Instance and device extensions NGX needs, appended to ext (n so far, at
// most max, no duplicates); the device's offered list is have.
void vk_tmp_instance_exts(const char** ext, uint32_t* n, uint32_t max);
void vk_tmp_device_exts(VkInstance inst, VkPhysicalDevice pd, const VkExtensionProperties* have, uint32_t nhave,
                        const char** ext, uint32_t* n, uint32_t max);
// After the device exists: starts NGX (when loaded) and reads the settings.
void vk_tmp_device_init(void);
// Before the device is destroyed: waits for it, releases the upscaler's
// objects and shuts NGX down.
void vk_tmp_shutdown(void);

// ---- The replay's hooks of the game's upscale and the screen target ----------------
// The recording thread (the "vk replay" thread or a "vk chunks" worker).
// Per compute dispatch, with its compute shader: 1 = the upscaler (or a plain
// scale) took the dispatch's place, do not record it; 0 = record it. May end
// the current pass; never waits for the GPU but to evict a DLSS feature.
int vk_tmp_dispatch(VkExec* ex, const GfxShader* cs);
// A pass target resolved (t in place): the game's output the upscaler moved
// to the screen-size target becomes that target. 1 when it was replaced.
struct VkExecTarget;
int vk_tmp_target(VkExecTarget* t);
// A viewport or scissor rectangle of a pass drawing into the screen-size
// target, scaled from the game's output size to the target's.
void vk_tmp_scale_rect(const VkExec* ex, float* x, float* y, float* w, float* h);
// 1 while the screen-size target is in use (until the next present): only
// then can vk_tmp_scale_rect change a rectangle. Any thread; lock-free.
// Inline: a read (acquire) of vk_tmp_scr_on (declared with vk_tmp_draw), set
// with release once the screen target's fields are stored, cleared when it
// goes.
inline int vk_tmp_scale_active(void) { return vk_tmp_scr_on.load(std::memory_order_acquire); }
// A sampled image bound (both in place): the game's output moved to the
// screen-size target is sampled from that target.
void vk_tmp_sampled(VkImage* image, VkImageView* view);
// 1 for the images whose descriptors must not be kept (the screen-size
// target and the output it stands in for).
// Inline: no image is while the screen target never ran (vk_tmp_scr_frames,
// its frames so far, relaxed); else vk_tmp_memo_skip_scr answers.
extern std::atomic<uint64_t> vk_tmp_scr_frames;
int vk_tmp_memo_skip_scr(VkImage image);
inline int vk_tmp_memo_skip(VkImage image)
{
    return image && vk_tmp_scr_frames.load(std::memory_order_relaxed) ? vk_tmp_memo_skip_scr(image) : 0;
}
// A texture copy the game records as an upscaler evaluation: colour w x h
// into out (ow x oh) with the game's depth and motion textures (w x h), its
// jitter and motion-vector scale (float[2] each) and reset. 1 = the upscaler
// wrote out; 0 = the transfer op scales plainly. Ends the current pass.
struct VkTexImage;
int vk_tmp_game_upscale(VkExec* ex, const VkTexImage* color, uint32_t w, uint32_t h, const VkTexImage* out,
                        uint32_t ow, uint32_t oh, const VkTexImage* depth, const VkTexImage* motion,
                        const float* jitter, const float* mscale, int reset);

// The picture without the HUD (the replay's draw code, recording thread).
// Before each draw: vk_tmp_hl_seen(null) clears the thread's mark; for each
// sampled image bound: vk_tmp_hl_seen(image) marks a draw that samples the
// upscaled picture of this frame. vk_tmp_hl_pending: the current draw is
// marked (a draw segment must not take it). After a plain, indexed or
// indirect indexed draw: vk_tmp_hl_redo_begin(ex) 1 = record the same draw
// once more (into the picture without the HUD; it ended the pass and swapped
// the first colour target), then vk_tmp_hl_redo_end(ex) restores the target.
// vk_tmp_hl_redo: 1 while that second recording runs (descriptors are then
// not taken from the memo).
// vk_tmp_hl_seen and vk_tmp_hl_redo_begin are inline in their common case
// (an image that is not the marked one, a draw not marked): a read of
// vk_tmp_hl_dst (relaxed, as the marking thread's store) and of the thread's
// mark vk_tmp_hl_saw; the rest is vk_tmp_hl_seen_dst / vk_tmp_hl_redo_marked.
extern std::atomic<VkImage> vk_tmp_hl_dst;
extern constinit thread_local int vk_tmp_hl_saw;
void vk_tmp_hl_seen_dst(VkImage image);
int vk_tmp_hl_redo_marked(VkExec* ex);
inline void vk_tmp_hl_seen(VkImage image)
{
    if (!image)
        vk_tmp_hl_saw = 0;
    else if (image == vk_tmp_hl_dst.load(std::memory_order_relaxed))
        vk_tmp_hl_seen_dst(image);
}
int vk_tmp_hl_pending(void);
int vk_tmp_hl_redo(void);
inline int vk_tmp_hl_redo_begin(VkExec* ex) { return vk_tmp_hl_saw ? vk_tmp_hl_redo_marked(ex) : 0; }
void vk_tmp_hl_redo_end(VkExec* ex);

// ---- Frame generation's side (the present thread reads without locks) ---------
// The depth, motion vectors and camera of one upscaled game frame.
struct VkTmpFgInputs {
    VkImage depth, mv;
    VkImageView depth_view, mv_view;
    VkFormat depth_fmt;   // always VK_FORMAT_R32_SFLOAT
    uint32_t w, h;
    float jx, jy;
    int reset;
    float cam[128];
    double m[16];   // the reprojection to the previous frame, rows in order
    float near_, far_, fov_y, aspect, frame_ms;
    uint64_t frame;
};
// A picture passed between frame generation and the upscaler.
struct VkTmpPic {
    VkImage img;
    VkImageView view;
    VkFormat fmt;
    uint32_t w, h;
};
// The inputs published for game frame frame: 1 and *out, or 0 when its slot
// holds another frame, has no motion image, or was being written at four
// reads in a row. Any thread; never blocks. The images stay valid until frame
// generation's retire list releases them (vk_fg_retire).
int vk_tmp_fg_inputs(uint64_t frame, VkTmpFgInputs* out);
// The HUD-less picture of game frame frame (view null when none was
// supplied): 1 and *out, or 0 when there is none for that frame. Any thread.
int vk_tmp_fg_hudless(uint64_t frame, VkTmpPic* out);

// 1 when this game frame has no picture without the HUD although one is
// made (a temporal engine is asked for, frame generation and the HUD-less
// picture are wanted, and the last one published belongs to another frame:
// a menu screen, say). Any thread; never blocks.
int vk_tmp_fg_ui_frame(uint64_t frame);
// DLSS frame generation (the present thread): records into cb up to count
// pictures generated between the previous game picture and bb (the back
// buffer of game frame frame; hl its picture without the HUD or null) into
// out[0..count-1], from the inputs published for that frame. Returns how many
// were made; 0 = none (no NGX frame generation, no inputs for the frame, or a
// failure: the caller uses its own generation). Releasing a feature of
// another size waits for the device under the queue lock.
int vk_tmp_dlssg(VkCommandBuffer cb, uint64_t frame, const VkTmpPic* bb, const VkTmpPic* hl, VkTmpPic* out,
                 int count);
// The largest count DLSS frame generation takes (0: not available). Any thread.
int vk_tmp_ngx_fg_max(void);

// ---- FidelityFX engines (FSR 4 and FSR 3.1 from AMD's upscaler library) ------
// An image handed to the FidelityFX upscalers (in GENERAL).
struct VkTmpRes {
    VkImage image;
    VkFormat format;
    uint32_t w, h;
};
// The thread that makes the device: 1 when QELT_TEMPORAL is "fsr4" and the
// library is found (the device is then made with VK_EXT_descriptor_buffer and
// linear compute derivatives where offered); then, once the device exists,
// what it was made with.
int vk_tmp_fsr4_wants_device_exts(void);
void vk_tmp_fsr4_device_caps(int descriptor_buffer, int linear_derivatives);
// Any thread once a device exists (the decision takes its own lock, may load
// the library and query it). FSR 3.1: 1 when the library offers a 3.1
// version; FSR 4: 1 when it offers a 4.x version this device can run, else 0
// with a short reason in *why (static text; why may be null): "no device
// yet" (asked again later), "next start", "no library", "no FSR 4 for this
// GPU", "no compute derivatives". Both answers hold for the rest of the run
// once made; before the device both are 0 and nothing is remembered.
int vk_tmp_ffx_load(void);
int vk_tmp_fsr4_load(const char** why);
// The recording thread of an upscale (or a self-test's only thread): records
// one FSR 3.1 / FSR 4 upscale of color (w x h) with depth and motion vectors
// (pixels) into out into cb, making or reusing an upscaling context for the
// sizes. 1 when recorded, 0 on failure (logged). The pointers are read during
// the call only.
int vk_tmp_ffx_upscale(VkCommandBuffer cb, const VkTmpRes* color, const VkTmpRes* depth, const VkTmpRes* mv,
                       const VkTmpRes* out, float jx, float jy, int reset, float frame_ms, float znear, float zfar,
                       float fov_y, int hdr, float sharpness);
int vk_tmp_fsr4_upscale(VkCommandBuffer cb, const VkTmpRes* color, const VkTmpRes* depth, const VkTmpRes* mv,
                        const VkTmpRes* out, float jx, float jy, int reset, float frame_ms, float znear, float zfar,
                        float fov_y, int hdr, float sharpness);
// Frame generation through FidelityFX: not available in this program; reads
// its settings and answers 0 (no picture made).
int vk_tmp_ffx_fg(VkCommandBuffer cb, VkTmpFgInputs* in, VkTmpPic* color, VkTmpPic* hudless, VkTmpPic* out);
// Waits for the device and destroys every cached upscaling context and the
// exposure image; the library stays loaded. The thread that owns the device.
void vk_tmp_ffx_shutdown(void);

// ---- Tests ---------------------------------------------------------------------
// Forgets the temporal state (engine, jitter, counters, published words) as at
// start. No device thread may run.
void vk_tmp_test_reset(void);
