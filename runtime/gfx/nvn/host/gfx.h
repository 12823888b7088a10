// The graphics back-end table: everything the NVN layer needs from a GPU goes
// through one GfxBackend chosen once per run by gfx_backend. The null back end
// answers every operation on the CPU; the Vulkan back end and its capture
// wrapper live elsewhere. The graphics counters live beside the choice.
//
// This header is the one seam between the NVN front end and every back end.
// Each slot below states who calls it, what is held, whether it may block,
// how long its pointer arguments stay valid and what the back end promises.
//
// Terms used throughout:
// - A "guest thread" is a game thread inside an NVN entry point. Entry points
//   that may block give up the thread's virtual core first (kern_core_away), so
//   a slot marked "may block" may wait without stalling the guest scheduler.
// - The submit lock serialises the NVN layer's submission preparation and its
//   calls of submit, submit_held and held_fill (when made from a submission).
//   The queue-order lock is held around held_fill wherever it is called. No
//   other NVN lock is held across any slot: in particular the pool lock, the
//   recording-copy lock and the texture tables are never held across a call.
// - A slot calls back into the NVN layer only through nvn_submit_count, the
//   pool index (nvn_pool_find) and gfx_held_force, which forces held work out
//   under the queue-order lock: any slot but held_fill, and any thread of the
//   back end's own, may call it. No slot calls an NVN entry point.
// - Fences are 64-bit, start at 1 and rise with each submission the back end
//   hands out (submit, submit_held); a present may take one of its own, so
//   the fences of two submissions need not be consecutive.
// - Submit numbers are the NVN layer's own count of prepared submissions
//   (nvn_submit_count): a back end that records them reads that count when
//   the submission reaches it, under the submit lock.
#pragma once

#include <stdint.h>

#include <atomic>

struct pool_t;
struct tex_t;
struct view_t;
struct samp_par;
struct prog_t;
struct nvn_mapping_t;
struct NVNcopyRegion;

struct GfxBackend {
    // Back-end name for log lines ("null", "vulkan", "vulkan (captured)").
    // A static string, valid for the run.
    const char* name;

    // ---- memory pools (guest thread of the pool call; no NVN lock held; may block) --
    // Make the pool's bytes (mem, size and flags already set) usable by the GPU.
    // 0 refuses the pool, which then fails to initialise. p stays valid and
    // unchanged in place until pool_fini(p).
    int (*pool_init)(pool_t* p);
    // Forget the pool. Called after the pool left the pool index and before its
    // window range or own storage is freed; on return the back end holds no
    // reference to p or its bytes (it drains whatever still reads them).
    void (*pool_fini)(pool_t* p);
    // Apply n validated mapping requests to a virtual pool; 0 is fatal for the
    // caller. req is valid for the call only.
    int (*pool_map_virtual)(pool_t* p, int n, const nvn_mapping_t* req);

    // ---- object registrations (guest thread; no NVN lock held; may block) ------------
    // A texture (with an optional view) was written into texture-pool slot id.
    // t and v are valid for the call only: a back end that uses them later
    // copies them.
    void (*texture_register)(int id, const tex_t* t, const view_t* v);
    // A sampler was written into sampler-pool slot id; s is valid for the call only.
    void (*sampler_register)(int id, const samp_par* s);
    // The texture is finalised; t is valid for the call only (copy it to queue it).
    void (*texture_release)(const tex_t* t);
    // The program is finalised or gets new shaders. On return nothing the back
    // end runs later reads the old shaders of p.
    void (*program_release)(const prog_t* p);

    // ---- submission (guest thread in nvnQueueSubmitCommands, submit lock held) -------
    // Queue n command handles (n may be 0 and handles NULL) in order and return
    // their fence, a new one even for n = 0. The handles array is valid for the
    // call only; the ops the handles point to stay readable until the front
    // end's replayed count (below) reaches this submission's submit number.
    // May block on a full queue; must not call into the NVN layer other than
    // nvn_submit_count and the pool index.
    uint64_t (*submit)(const uint64_t* handles, int n);
    // NULL when the back end has no held submissions. Otherwise reserve a
    // submission whose content follows later through held_fill: store an
    // opaque slot in *slot (NULL allowed) and return the submission's fence at
    // once. The submission runs in its queue position once filled; nothing
    // queued after it runs before it. Until the slot is filled its fence (and
    // every later one) is not done, and its submit number (and every later
    // one) is not counted replayed.
    uint64_t (*submit_held)(void** slot);
    // Give a held slot its content: n is 0 or 1; the handle is a merged stream
    // of the queue order, readable until the replayed count reaches the submit
    // number current at the fill (at least the held submission's). handles is
    // valid for the call only. Called exactly once per slot returned by
    // submit_held, with the queue-order lock held, from a guest thread (a later
    // submission, a CPU event signal) or from whichever thread forced held work
    // out through gfx_held_force (a present, a drain, the back end's own
    // replay thread). It must not block on the replay, may take only short
    // locks of the back end's own (never held by the back end across a call of
    // gfx_held_force) and must not call into the NVN layer.
    void (*held_fill)(void* slot, const uint64_t* handles, int n);

    // ---- fences (any thread; no NVN lock held) ---------------------------------------
    // Besides the NVN entry points, the guest-memory layer's early-read watch
    // calls fence_done, fence_wait and fence_queued from a guest thread that
    // touched a watched page.
    // Wait until fence value is done: 1 if done, 0 on time-out; a value never
    // handed out gives 0 at once. May block up to timeout_ns (the caller has
    // given up its virtual core). A fence counts done only once its GPU
    // results are visible in guest memory.
    int (*fence_wait)(uint64_t value, uint64_t timeout_ns);
    // The highest fence known done: every fence up to it is done. Never blocks,
    // never falls.
    uint64_t (*fence_done)(void);
    // The highest fence whose work has been sent to the GPU (>= fence_done).
    // Never blocks, never falls.
    uint64_t (*fence_queued)(void);
    // NULL allowed. Wait until the submission of that fence has been recorded
    // (issued) by the back end, not until it is done: 1 if so, 0 on time-out.
    int (*fence_wait_issued)(uint64_t value, uint64_t timeout_ns);

    // ---- presentation (guest thread in nvnQueuePresentTexture; no NVN lock held) -----
    // Show a window texture, after every submission handed out before this
    // call. crop (x, y, width, height) or NULL is valid for the call only; t
    // stays valid until the game finalises the texture, whose texture_release
    // comes first. May block (pacing, at most a frame ahead).
    void (*present)(const tex_t* t, const int* crop, uint64_t present_ns);
    // Return when all submitted work is done (any thread; no NVN lock held; blocks).
    void (*finish)(void);

    // ---- CPU access (guest or host thread; no NVN lock held; may block) --------------
    // Copy texels of a region out to CPU memory. t, v, r and dst are valid
    // for the call only; the caller checked that dst holds the region at the
    // given strides. On return dst holds the texels of every submission handed
    // out before the call.
    void (*read_texels)(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint8_t* dst,
                        uint64_t row_stride, uint64_t image_stride);
    // Copy texels from CPU memory into a region; src is valid for the call only.
    void (*write_texels)(const tex_t* t, const view_t* v, const NVNcopyRegion* r, const uint8_t* src,
                         uint64_t row_stride, uint64_t image_stride);
    // The CPU (the game or the host) wrote guest memory [addr, addr+size) that
    // the GPU may read. Never blocks on the replay.
    void (*guest_written)(uint64_t addr, uint64_t size);
    // The CPU is about to read guest memory [addr, addr+size) that the GPU may
    // have written; return when GPU results are there (may block).
    void (*guest_read)(uint64_t addr, uint64_t size);
    // NULL allowed. The host replaced the contents of guest memory behind the
    // GPU's back (native images).
    void (*host_rewrote)(uint64_t addr, uint64_t size);
    // The CPU has seen this fence done (after a wait) and will read its results.
    void (*cpu_synced)(uint64_t fence);

    // ---- replay mode and replayed count (any thread; see below for locks) ------------
    // NULL allowed (a synchronous back end). 1 when submissions are replayed
    // after submit returns (on a thread of the back end's own), 0 when submit
    // and held_fill have finished reading the ops when they return. The
    // answer is fixed by the first call and holds for the run. Never blocks.
    int (*replay_async)(void);
    // NULL allowed when replay_async is NULL or answers 0 (the front end then
    // counts a submission replayed when submit returns); required otherwise.
    // How many submissions, in submit numbers, the back end has finished
    // reading the ops of. The rule the front end frees recording copies by:
    // - the count is a submit number the back end was handed, never more than
    //   nvn_submit_count() at the time of the call;
    // - it only rises;
    // - it never reaches a held submission whose slot is not filled yet, nor
    //   passes one whose filled content is not read yet (nothing behind a held
    //   slot runs before it).
    // The front end enforces the third point on its side as well: the count it
    // uses is clamped below the first submission it has not handed over yet
    // (held and unfilled, or inside submit). Called by guest threads, with the
    // submit lock held (claims at submit) or no NVN lock (releases of command
    // memory); must not block beyond a short lock of the back end's own and
    // must not call into the NVN layer.
    uint64_t (*replayed_submits)(void);
};

// ---- The NVN layer's side ----------------------------------------------------------
// What a back end asks of the NVN layer outside the slots above: one table the
// NVN layer defines (gfx_nvn_frontend, gfx/nvn/api/nvn_frontend.cpp), reached
// through gfx_frontend. Every slot is set; none blocks beyond a short lock of
// the NVN layer's own, none takes the submit or the queue-order lock, so any
// back-end thread may call them with its own locks held.
struct NvnSubw;
// Where a submission-writes walker reports a guest range it writes (u as
// given to subw_new; other is 1 when the op reporting it is not a binding).
typedef void (*NvnSubwSink)(void* u, uint64_t addr, uint64_t size, uint32_t other);

struct GfxFrontend {
    // ---- program code (the replay's recording threads; pure but for a memo) --------
    // The stage (0 vertex .. 4 fragment, 5 compute, 6 task, 7 mesh) of one shader
    // of a program, from its control section.
    int (*program_stage)(const void* control, const void* code);
    // The length in bytes of the shader's code (memoised per code address).
    uint32_t (*program_length)(const void* control, const void* code);

    // ---- state the replay reads -----------------------------------------------------
    // Depth mode of the last nvnDeviceSetDepthMode: 1 while near is -w.
    int (*depth_minus_w)(void);
    // How counter reports are written: 0 by the GPU, 1 at submission, 2 at
    // submission at most every 250 µs (fixed by the first call).
    int (*report_at_submit)(void);
    // The submit number (nvn_submit_count) and the replayed count the NVN layer
    // frees recording copies by (nvn_replayed_submits: the back end's own
    // replayed_submits slot clamped below what it was not handed yet).
    uint64_t (*submit_count)(void);
    uint64_t (*replayed_submits)(void);

    // ---- facts the replay tells the NVN layer ----------------------------------------
    // The program of serial has shaders for the stages of the mask (bits 0..7),
    // and a stage of it writes the storage buffers of bits (bit 63 set: known);
    // both are release stores the submission's write walk pairs with.
    void (*progw_present)(uint64_t serial, uint32_t stages);
    void (*progw_stage)(uint64_t serial, int stage, uint64_t bits);
    // The replay draws views player views (split screen); returns the frame
    // from which the current count holds.
    uint64_t (*qorder_views)(int views);
    // The device's storage-buffer offset alignment (0: none), told once at
    // device creation (before the first submission); the write walk widens
    // the ranges it reports to it.
    void (*storage_align)(uint32_t align);

    // ---- submission-writes walker (one thread per walker) ----------------------------
    // A walker reporting to sink(u, ...); never freed. walk_begin starts a
    // submission, walk_op feeds it one op and its payload (valid for the call),
    // walk_unknown gives why the writes of the walk so far are not all known
    // (0: they are).
    NvnSubw* (*subw_new)(NvnSubwSink sink, void* u);
    void (*subw_walk_begin)(NvnSubw* w);
    void (*subw_walk_op)(NvnSubw* w, uint32_t op, const void* payload);
    int (*subw_walk_unknown)(const NvnSubw* w);

    // ---- diagnostics ----------------------------------------------------------------
    // Logs what the NVN layer knows of the recording copy holding addr (an op
    // stream the replay found corrupt), before the replay's fatal error.
    void (*copy_explain)(uint64_t addr);
};

// The NVN layer's table, for the run; any thread.
const GfxFrontend* gfx_frontend(void);
extern const GfxFrontend gfx_nvn_frontend;

// Graphics counters; every field changes by atomic adds.
struct GfxStats {
    uint64_t frames;         // presents of the back end
    uint64_t nvn_calls;      // entry-point calls flushed from the threads
    uint64_t nvn_distinct;   // entry points called at least once
    uint64_t unimplemented;
    uint64_t validation_errors;
    uint64_t shader_failures;
    uint64_t draws_skipped;
};

struct GfxCounters {
    std::atomic<uint64_t> frames, nvn_calls, nvn_distinct, unimplemented, validation_errors,
        shader_failures, draws_skipped;
};
extern GfxCounters gfx_counters;

// The back end of the run, chosen on the first call (any thread): the null one
// when the run's GPU is "null", else the Vulkan one (through the capture
// wrapper). The table lives for the run.
GfxBackend* gfx_backend(void);
// The counters' current values.
GfxStats gfx_stats(void);

// 1 when the back end replays submissions on a thread of its own (its
// replay_async slot), 0 for a synchronous one.
inline int gfx_replay_async(const GfxBackend* b) { return b->replay_async && b->replay_async(); }
inline int gfx_replay_async(void) { return gfx_replay_async(gfx_backend()); }

// The null back end (the NVN layer defines it: it replays the op stream).
extern GfxBackend gfx_null_backend;
// The Vulkan back end (gfx/vk/device/vk_backend.cpp); the capture wrapper
// around it is cap_wrap (gfx/cap/cap.h).
extern GfxBackend gfx_vulkan_backend;

// The null back end's CPU replay of one command handle (the ops that write
// guest memory); exposed for the self-tests.
void gfx_null_replay(uint64_t handle);

// Tests only: makes b the run's back end (null: choose again on the next call).
void gfx_backend_test_set(GfxBackend* b);

// ---- Queue lock -------------------------------------------------------------------
// One recursive lock around every vkQueueSubmit, vkQueueSubmit2,
// vkQueueBindSparse, vkQueueWaitIdle, vkDeviceWaitIdle and vkQueuePresentKHR
// of the program. Any thread; the owner may take it again and releases it as
// often as it took it. Taking it first sends the deferred submission parts
// (unless this thread is already sending them), so that they reach the queue
// before anything the caller submits. Held only around the queue calls and
// short sequences that must not interleave with another queue use; never held
// while a completion callback starts. Taken after the present lock, the
// submission lock and the upload command lock. May block.
void vk_queue_lock(void);
void vk_queue_unlock(void);

// ---- Swapchain and present (gfx_present.cpp) ---------------------------------------
// The window's Vulkan surface, its swapchain and every present. All state is
// guarded by the present lock (recursive), taken before the queue lock. The
// presents themselves, captures and the swapchain seams take Vulkan types and
// are declared in gfx/nvn/host/gfx_present.h.
// Takes / releases the present lock (Reflex). Any thread; may block.
void gfx_swapchain_lock(void);
void gfx_swapchain_unlock(void);
// At boot unless QELT_GPU is "null": window, device, swapchain, one black
// frame. Boot thread; blocks.
void gfx_window_early(void);
// Makes the window's Vulkan objects unless they exist (fatal when it cannot).
// Any thread; blocks.
void gfx_window_start(void);
// Resizes the window's client area (window thread) and remakes the swapchain.
void gfx_window_resize(int cw, int ch);
// Destroys the window's Vulkan objects (the window stays) before the device
// goes; the next present makes them again. Any thread; waits for the device.
void gfx_window_release_vk(void);
// "mailbox", "fifo" or "immediate" of the current swapchain; "" before one.
const char* gfx_window_present_mode(void);
// The number the next presented frame will have.
uint64_t gfx_frame_next(void);
// The next present with an image is written as a PNG at path (at most 511
// characters; a later request before it replaces an earlier one). Any thread.
void vk_present_screen_shot(const char* path);
// Captures: while on every present copies its finished image; off forgets
// the last capture. Any thread; takes the present lock.
void vk_present_capture(int on);
// Thumbnails (320x180 RGBA) of the last n frames: the first call with n > 0
// turns them on; the present thread names each frame; vk_thumbs_read copies
// frame's thumbnail into rgba (230,400 bytes): 1 when it is there, 0 when
// not (off, not yet back from the GPU, or its entry reused). Any thread.
void vk_thumbs_enable(int n);
void vk_thumbs_frame(uint64_t frame);
int vk_thumbs_read(uint64_t frame, uint8_t* rgba);
// Where the game's picture lies in the window: {x, y, w, h} as fractions of
// the window; {0, 0, 1, 1} before the first picture. Any thread; lock-free.
void gfx_picture_rect(float out[4]);
// The fit rule: {x, y, w, h} of a cw x ch picture in a dw x dh target
// (QELT_PICTURE_FIT "stretch" or a size below 1: the whole target). Pure.
void gfx_fit_rect(int cw, int ch, int dw, int dh, int* out);
// The 16:9 part of the rectangle to = {x, y, w, h} holding a pw x ph picture
// (to itself when pw or ph is below 1). Pure.
void gfx_canvas_rect(int pw, int ph, const int* to, int* out);
// Display aspect of the game's picture (0: its own width). Any thread.
void gfx_aspect_set(float a);
// Pure rules of the present (tests): the fit with the stretch choice given;
// the packing of a canvas c in an X x Y image into the picture rectangle.
void gfx_fit_rule(int pw, int ph, int X, int Y, int stretch, int* out);
uint64_t gfx_pic_rect_pack(const int* c, int X, int Y);

// ---- Vsync ticks, vblank phase and present wait (gfx_vsync.cpp) -------------------
// The console's 60 Hz vsync clock, thread "vsync", started by the first
// window start or binding. Any thread unless said; none of these blocks.
typedef struct VkSwapchainKHR_T* VkSwapchainKHR;
// The display's refresh rate as the window thread reports it; the rate (0
// until reported).
void gfx_window_set_refresh(double hz);
double vk_present_refresh_hz(void);
// The emulated vsync period in ns.
uint64_t gfx_vsync_tick_ns(void);
// Guest system events (at most 16 distinct, else fatal) and host counters (at
// most 4) signalled every tick; both start the vsync thread.
void gfx_vsync_bind(uint64_t system_event);
void gfx_vsync_bind_counter(volatile int32_t* counter);
// Present ids go to the present-wait thread; the id of a game frame (0 when
// the phase lock is off); the time to flip for the vblank after t, 0 when no
// vblank clock is usable; the pacing nudge, taken once (atomic exchange).
int phase_lock_on(void);
uint64_t vk_present_game_id(uint64_t frame);
uint64_t vk_present_flip_time(uint64_t t);
int64_t gfx_pace_nudge_take(void);

// ---- HDR output (gfx_hdr.cpp) -----------------------------------------------------
// HDR10 or SDR at each swapchain creation, and the brightness figures.
// gfx_hdr_pick: 1 when it wrote an HDR10 format of fmts to out (swapchain
// creation, present lock held). gfx_hdr_cfg_changed: QELT_HDR changed since
// the last pick. gfx_hdr_metadata: the HDR metadata of a new swapchain.
// gfx_hdr_output: what the game and the HDR passes are told (1 with figures).
// gfx_hdr_headroom: peak / paper white, 0 without figures. gfx_hdr_to_srgb8:
// px packed 10:10:10:2 pixels to 8-bit sRGB RGBA (in and out may be one
// buffer). gfx_hdr_expected: HDR is asked for and the window may show it.
struct VkSurfaceFormatKHR;
int gfx_hdr_pick(const VkSurfaceFormatKHR* fmts, uint32_t n, VkSurfaceFormatKHR* out);
int gfx_hdr_cfg_changed(void);
void gfx_hdr_metadata(VkSwapchainKHR sc);
int gfx_hdr_output(uint16_t* peak, uint16_t* white);
float gfx_hdr_headroom(void);
void gfx_hdr_to_srgb8(const uint8_t* in, uint8_t* out, size_t px, int a2r);
int gfx_hdr_expected(void* sdl_window);

// ===========================================================================
// The game window (gfx_window_sdl.cpp) and the window state of presentation
// (gfx_window_state.cpp)
// ===========================================================================
// SDL's video functions run on one thread, "window", started by the first
// caller that needs video; it owns the window and runs the SDL event loop for
// the whole run. Other threads reach it through run_on_window, which blocks
// until the window thread has run the function. Queries marked "any thread"
// use only what SDL allows from other threads (flags, sizes, properties,
// display modes, pushing events).
struct SDL_Window;
union SDL_Event;
typedef struct VkInstance_T* VkInstance;
typedef struct VkPhysicalDevice_T* VkPhysicalDevice;
typedef struct VkSurfaceKHR_T* VkSurfaceKHR;

// Runs fn(arg) on the window thread: directly when called there, else posted
// and waited for (blocks; the window thread never waits for another thread's
// request). Starts video first. Fatal when the request cannot be delivered.
void run_on_window(void (*fn)(void*), void* arg);
// Opens the window once (any thread; blocks while the window thread opens
// it). 1 when the window is open, 0 when video is unusable or it failed.
int wsys_open(void);
// A Vulkan surface of the window for inst (any thread; blocks), or null.
VkSurfaceKHR wsys_surface(VkInstance inst);
// The instance extensions SDL needs: at most max names (static strings of
// SDL, valid for the run) into out; the number copied, 0 without video.
// Any thread; starts video and may block until it is up.
int gfx_window_vk_extensions(const char** out, int max);
// 1 when family of pd can present to the window system (any thread; starts video).
int gfx_window_vk_presentable(VkInstance inst, VkPhysicalDevice pd, uint32_t family);
// Why no window can open (user-facing text, valid for the run), or null.
const char* gfx_window_failed(void);
// Ask the window thread to apply QELT_WINDOW_SIZE / QELT_FULLSCREEN, to close
// (the process ends), or to close and start the game again. Any thread; never
// block; nothing before the window exists.
void gfx_window_apply_settings(void);
void gfx_window_request_close(void);
void gfx_window_request_restart(void);

// Window facts (any thread, never block unless said).
void wsys_client_size(int* w, int* h);   // pixels; 0 x 0 without a window
int wsys_minimized(void);
void wsys_resize(int w, int h);          // blocks: runs on the window thread
// HDR state: 1 on (white level and headroom filled), 0 off, -1 cannot tell.
int wsys_hdr(float* sdr_white, float* headroom);
int wsys_hdr_of(SDL_Window* window, float* sdr_white, float* headroom);
SDL_Window* gfx_window_sdl(void);        // null before the window opens
double gfx_window_sdl_density(void);
int gfx_window_monitor_size(int* w, int* h);
// The window's height and width in pixels as the game should plan for; may
// start video (blocks until it is up) when configured fullscreen.
int gfx_window_shape(int* w, int* h);
int gfx_window_lines(void);              // the height of gfx_window_shape, or 0
int gfx_cfg_fullscreen(void);
void gfx_cfg_window_size(int* w, int* h);

// Focus, pause and the end of the run (any thread).
void gfx_window_focus_changed(int in);
int gfx_window_focused(void);
unsigned gfx_window_focus_messages(void);
// The user's pause: 1 when the game is really suspended. Serialised with the
// focus hold below by one lock; calls into the SDK's focus hold.
int gfx_window_pause(int on);
int gfx_window_focus_hold(int out, int suspend);
int gfx_window_paused(void);
int gfx_window_focus_held(void);
// End the process (code 0) after the save commits, pipeline caches, exit
// diagnostics and the log are written; the restart form starts the game
// again first. Never return.
[[noreturn]] void gfx_window_closed(void);
[[noreturn]] void gfx_window_closed_restart(void);
// The swapchain must be made again before the next present.
void gfx_window_mark_dirty(void);
// Takes (and clears) that mark; presentation reads it before each present.
int gfx_window_dirty_take(void);

// Self-test events, handled on the window thread as if SDL had sent them;
// each waits until handled. Nothing without a window.
void wsys_probe_focus(int in);
void wsys_probe_escape(void);
int wsys_probe_click(int where);

// ---- Seams and pure rules of the window (tests) -------------------------------
// The HDR rule of wsys_hdr_of over plain facts: has_prop = the window's
// properties hold the HDR flag, enabled = its value, driver = SDL's video
// driver, gamescope = GAMESCOPE_WAYLAND_DISPLAY, hdr_force = QELT_HDR_FORCE.
int wsys_hdr_rule(int has_prop, int enabled, const char* driver, const char* gamescope, const char* hdr_force);
// The video driver to ask SDL for under Steam: steam_driver from
// cfg_steam_video_driver (null: not started so, nothing to do), hdr = the
// QELT_HDR setting, hdr_display = the Wayland probe found a display in HDR
// (1), found none (0) or could not start (-1). Writes the log line (empty
// when none) into line and returns the driver to force, or null.
const char* gfx_steam_video_plan(const char* steam_driver, const char* hdr, int hdr_display, char* line, size_t n);
// Replace SDL's current video driver name and the window's property lookup
// (null restores SDL's own).
extern const char* (*gfx_video_driver_seam)(void);
extern uint32_t (*gfx_window_props_seam)(SDL_Window* w);

// ---- Shaders: prepared SPIR-V, reflection and variants --------------------------
// One input or output location of a shader stage.
struct GfxShaderIo {
    uint8_t type;    // 0 float, 1 signed integer, 2 unsigned integer
    uint8_t comps;   // component count (4 when the type gives none)
    uint8_t packed;  // 1 when the variable carries a Component decoration
};

// The ids of a SPIR-V module (w, n words) that carry DescriptorSet 2, in order
// of appearance, at most cap of them written to ids; returns how many were
// found (never more than cap). Pure; any thread.
int gfx_spirv_global_ids(const uint32_t* w, uint64_t n, uint32_t* ids, int cap);

// One resource of a prepared shader, as its reflection names it.
struct GfxShaderRes {
    uint16_t set;        // always 0 from the reflection (the pipeline layout picks sets)
    uint16_t binding;    // the descriptor binding the SPIR-V uses
    int16_t slot;        // the NVN slot the resource is bound from; -1 when none
    uint16_t type;       // the reflection's type code (2: texel buffer)
    uint8_t format;      // image format code 1..39, 0 when none or unrecognised
    uint8_t flags;       // bit 1: constant buffer bound as storage; bit 7: bindless texture
    int8_t cbuf_slot;    // constant buffer holding the handle or address; -1 when none
    uint16_t handle;     // cbufs: 16-byte rows read; sbufs: word offset of the address; textures/images: word offset of the handle
    uint16_t count;      // array size (1 when not an array)
    uint8_t separate;    // 1 for a texture sampled with a separate sampler
    int16_t samp_slot;   // sampler slot of a separate sampler, else -1
};

// Mesh output limits of a mesh shader.
struct GfxMeshOutput {
    uint32_t vertices, primitives, vertex_words, version;
};

// A translated shader's stage: the vertex side (vertex, tessellation, geometry,
// task and mesh) is one, numbered as the shader's own header numbers them.
enum GfxStage : int {
    GFX_STAGE_VERTEX = 0,
    GFX_STAGE_FRAGMENT = 4,
    GFX_STAGE_COMPUTE = 5,
};

// What the pipeline code knows of the formats bound to a shader, for the
// integer variants: numeric class per vertex attribute and colour target (0
// float, 1 signed integer, 2 unsigned integer) and, per descriptor binding
// 0..63, whether a texture or image is bound with an unsigned / signed format.
struct GfxShaderAnswers {
    uint8_t attr_type[16];
    uint8_t out_type[8];
    uint64_t img_uint, img_sint;
};

// A prepared shader (or a variant of one). Records live until the process
// ends; every pointer handed out below stays valid for the run, except the
// SPIR-V words (see gfx_shader_spirv).
struct GfxShader;

// ---- Loading and lookup (any thread; may block on file reads) ----
// The shader of one NVN program stage (control = its 216-byte control block,
// code = its code), through gfx_shader_int_variant(s, a) (a may be NULL: the
// prepared shader itself). NULL when no prepared files exist.
const GfxShader* gfx_shader_get(const void* control, const void* code, const GfxShaderAnswers* a);
// The prepared shader whose key is iid (cache, else the files, with no control
// block); NULL when missing.
const GfxShader* gfx_shader_load_input(const uint8_t iid[32]);
// The cached shader of this key or NULL.
const GfxShader* gfx_shader_find(const uint8_t key[32]);
// Number of shaders ever inserted into the cache.
uint64_t gfx_shader_count(void);

// ---- Boot and prewarm (boot prewarm and pairs prewarm threads) ----
// Starts the "shader preload" thread over every key of the shader pack and
// turns on hashing at load; NULL when there are no keys or no thread.
struct PlatThread* gfx_shader_preload_start(void);
// Joins the preload thread (NULL is ignored); the shaders stay cached.
void gfx_shader_preload_join(struct PlatThread* t);
// Loads the n shaders named by input ids (iids: n × 32 bytes) into the cache,
// out[i] = the shader or NULL, on up to 64 background threads. One prewarm
// runs at a time; blocks until done.
void gfx_shader_prewarm(const uint8_t (*iids)[32], size_t n, const GfxShader** out);
// Marks the calling thread as a prewarm thread: its SPIR-V reads leave
// shaders releasable.
void gfx_shader_spirv_quiet(int on);
// Marks one shader's SPIR-V as needed after the prewarm.
void gfx_shader_spirv_keep(const GfxShader* s);
// Frees (on the "spirv free" thread) the SPIR-V that only the prewarm read;
// returns the bytes released. Later reads bring single modules back.
uint64_t gfx_shader_spirv_release(void);
// Waits for the background free of the last release, if one was started.
void gfx_shader_spirv_release_wait(void);

// ---- SPIR-V (any thread) ----
// The words (count in *words when not NULL), read back from the files first
// when they were released; the run ends (exit 70) when the file changed since.
// The words stay valid for the run once returned.
const uint32_t* gfx_shader_spirv(const GfxShader* s, uint64_t* words);
// FNV-1a 64 of the SPIR-V bytes, computed once.
uint64_t gfx_shader_spirv_fnv(const GfxShader* s);
// binding_known; *mask = the descriptor bindings 0..63 declared outside set 2.
int gfx_shader_bindings(const GfxShader* s, uint64_t* mask);

// ---- Task and mesh shaders run as compute ----
// The fixed vertex shader of that path (key "qel-mesh-cs-vs-1" twice), NULL
// when missing; loaded once.
const GfxShader* gfx_shader_mesh_cs_vs(void);
int gfx_shader_is_mesh_cs_vs(const GfxShader* s);
// The compute form of a task or mesh shader (made on first request), else NULL.
const GfxShader* gfx_shader_cs_variant(const GfxShader* s);

// ---- Variants ----
// The variant of s for the bound formats a, or s when none is needed or none
// can be made; NULL for NULL. Any thread; may write a dump file.
const GfxShader* gfx_shader_int_variant(const GfxShader* s, const GfxShaderAnswers* a);
// The specialised variant of s whose constant words marked in fix (one byte per
// word of s's spec list) are fixed to val; NULL when no constant could be set.
// Not cached: the caller keeps it. Any thread.
const GfxShader* gfx_shader_variant(const GfxShader* s, const uint32_t* val, const uint8_t* fix);

// ---- Accessors (pure reads; NULL-safe where stated) ----
const uint8_t* gfx_shader_key(const GfxShader* s);
const uint8_t* gfx_shader_input_id(const GfxShader* s);
int gfx_shader_stage(const GfxShader* s);           // a GfxStage
int gfx_shader_mesh_kind(const GfxShader* s);       // 0 none, 1 task, 2 mesh; 0 for NULL
GfxMeshOutput gfx_shader_mesh_output(const GfxShader* s);  // {32, 64, 68, 0} when none
int gfx_shader_cs_of_mesh(const GfxShader* s);      // 0 for NULL
int gfx_shader_bindless(const GfxShader* s);        // 0 for NULL
const uint8_t* gfx_shader_cs_table(const GfxShader* s);  // 7 bytes, NULL when unknown
int gfx_shader_first_store(const GfxShader* s, int indirect);
uint32_t gfx_shader_int_inputs(const GfxShader* s);
uint32_t gfx_shader_raw_outputs(const GfxShader* s);
const GfxShader* gfx_shader_variant_of(const GfxShader* s);
int gfx_shader_spec(const GfxShader* s, const uint32_t** words);
int gfx_shader_resources(const GfxShader* s, int kind, const GfxShaderRes** res);
uint32_t gfx_shader_inputs(const GfxShader* s, GfxShaderIo* io);   // io: 32 entries or NULL
uint32_t gfx_shader_outputs(const GfxShader* s, GfxShaderIo* io);

#include "gfx/cap/cap.h"
