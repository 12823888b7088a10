// The Vulkan back end: the GfxBackend table "vulkan" (declared in
// gfx/nvn/host/gfx.h) with its replay queue and the "vk replay" thread
// (vk_backend.cpp), and the present hand-over with the "vk present" and
// "vk flip" threads (vk_present.cpp). The top of the Vulkan libraries: it
// calls the device, memory, texture, pipeline, diagnostics and replay folders
// and the NVN front end, and none of them calls it.
#pragma once

#include <stdint.h>

struct tex_t;
struct PlatThread;

// Drains the ring (waits until every queued item was replayed), writes the
// run-total replay line in the queued mode, drains the present hand-over,
// shuts the pipelines down (their workers finish the builds they run), waits
// for every issued submission, shuts the replay down (vk_exec_draw_shutdown,
// vk_exec_xfer_shutdown), stops submission, GPU memory and the device. The replay thread stays idle.
// Any thread but "vk replay"; blocks.
void vk_backend_shutdown(void);
// The number the next present will get: the game's frames + 1 in the queued
// mode, else the presents counted so far + 1. Any thread; never blocks.
uint64_t vk_be_next_frame_id(void);
// The run-total replay line, once per run, only when the replay thread ran in
// the queued mode, then the replay's chunk line (vk_exec_par_exit_log: once,
// only with chunked replay on). The exit summary calls it (perf_hooks.exit_log).
void gfx_exit_log(void);

// ---- Present hand-over ("vk present" and "vk flip")
// Returns when no present job is pending and none is being worked on, so the
// present's empty submission has taken its timeline value. Any thread but
// "vk present"; may block.
void vk_present_drain(void);
// The present hand-over of one game frame: texture t (its record as the game
// holds it), crop (x, y, width, height) or NULL, the target time and the time
// the present was queued (ns), the frame number and the present's reserved
// timeline value (0: none). Runs on "vk replay" for a present item, or on the
// presenting thread in the synchronous mode. Hands a job to "vk present"
// (started on first use), which blits, signals the reserved value with an
// empty submission (fatal when it differs) and flips, itself or through
// "vk flip". A texture without a colour image is skipped: its value is
// signalled here. t and crop are read during the call only; the image must
// live until vk_present_drain returns (texture release drains first).
// Blocks while an earlier job is still untaken.
void vk_present_hand_over(const tex_t* t, const int* crop, uint64_t at, uint64_t queued, uint64_t frame, uint64_t value);
// The "vk present" thread (for CPU placement), NULL before the first present.
PlatThread* vk_present_thread(void);
