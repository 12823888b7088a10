// The graphics back-end table: everything the NVN layer needs from a GPU goes
// through one GfxBackend chosen once per run by gfx_backend. The null back end
// answers every operation on the CPU; the Vulkan back end and its capture
// wrapper live elsewhere. The graphics counters live beside the choice.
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
    const char* name;
    int (*pool_init)(pool_t* p);
    void (*pool_fini)(pool_t* p);
    int (*pool_map_virtual)(pool_t* p, int n, const nvn_mapping_t* req);
    void (*texture_register)(int id, const tex_t* t, const view_t* v);
    void (*sampler_register)(int id, const samp_par* s);
    void (*texture_release)(const tex_t* t);
    void (*program_release)(const prog_t* p);
    uint64_t (*submit)(const uint64_t* handles, int n);
    uint64_t (*submit_held)(void** slot);
    void (*held_fill)(void* slot, const uint64_t* handles, int n);
    int (*fence_wait)(uint64_t value, uint64_t timeout_ns);
    uint64_t (*fence_done)(void);
    uint64_t (*fence_queued)(void);
    int (*fence_wait_issued)(uint64_t value, uint64_t timeout_ns);  // may be null
    void (*present)(const tex_t* t, const int* crop, uint64_t present_ns);
    void (*finish)(void);
    void (*read_texels)(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint8_t* dst,
                        uint64_t row_stride, uint64_t image_stride);
    void (*write_texels)(const tex_t* t, const view_t* v, const NVNcopyRegion* r, const uint8_t* src,
                         uint64_t row_stride, uint64_t image_stride);
    void (*guest_written)(uint64_t addr, uint64_t size);
    void (*guest_read)(uint64_t addr, uint64_t size);
    void (*host_rewrote)(uint64_t addr, uint64_t size);  // may be null
    void (*cpu_synced)(uint64_t fence);
};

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

// The back end of the run, chosen on the first call: the null one when the
// run's GPU is "null", else the Vulkan one (through the capture wrapper).
GfxBackend* gfx_backend(void);
// The counters' current values.
GfxStats gfx_stats(void);

extern GfxBackend gfx_null_backend;
// The Vulkan back end and the capture wrapper; absent until they are built.
extern GfxBackend gfx_vulkan_backend __attribute__((weak));
GfxBackend* cap_wrap(GfxBackend* b) __attribute__((weak));

// The null back end's CPU replay of one command handle (the ops that write
// guest memory); exposed for the self-tests.
void gfx_null_replay(uint64_t handle);

// ---- replay mode --------------------------------------------------------------------------
// 1 when the back end replays submissions on a thread of its own (queued mode);
// always 0 for the null back end and in the synchronous mode.
int gfx_replay_async(void);
// How many submissions (in NVN submit numbers, nvn_submit_count) the back end
// has finished replaying; recording copies used by later ones stay alive.
uint64_t gfx_replayed_submits(void);
// A back end that replays on its own thread installs its answers here (null
// functions restore the synchronous answers).
void gfx_replay_install(int (*async)(void), uint64_t (*replayed)(void));
// Tests only: makes b the run's back end (null: choose again on the next call).
void gfx_backend_test_set(GfxBackend* b);
