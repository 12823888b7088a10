// Command replay (gfx/vk/exec): the services of the replay that the
// self-tests and the folders outside the Vulkan back end use. The replay's
// entry point, vk_exec_record, and what the device, memory and texture code
// call are declared in gfx/vk/device/vk.h.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "gfx/nvn/api/nvn_api.h"
#include "gfx/vk/device/vk.h"

// ---- Resolved render targets ------------------------------------------------------
// One attachment of a pass as the replay resolved it from the SET_RT op.
// image 0: the slot is empty. The pointers are the pinned NVN record and its
// texture image; both stay valid while the targets stay bound.
struct VkExecTarget {
    const tex_t* tex;
    VkImage image;
    VkFormat format;             // of the attachment view
    VkImageViewType view_type;   // 2D, or 2D_ARRAY for more than one layer
    VkImageAspectFlags aspect;
    uint32_t level, base_layer, layers;
    uint8_t is3d;                // a 3D colour target, its slices used as layers
    uint8_t blocks;              // rendered through an uncompressed block view
    uint32_t width, height, samples;
    int32_t nvn_format;
    const VkTexImage* img;
};
static_assert(sizeof(VkExecTarget) == 72, "VkExecTarget is part of the replay context's layout");

// The render-target history: which targets passes wrote in recent frames.
// tfr_note (called at every pass end for every target with an image, stamp =
// frames presented + 1) and tfr_recent (1 when the target was rendered
// recently at stamp). Any thread (a shared lock for lookups).
void tfr_note(const VkExecTarget* t, uint64_t stamp);
int tfr_recent(const VkExecTarget* t, uint64_t stamp);

// ---- Driver constants ----------------------------------------------------------------
// Builds the 2048-byte driver-constant bank of NVN stage `stage` into bank:
// the storage-buffer table (ssbo: 16 bindings of the stage), for compute the
// dispatch size and either the packed layout of cs_table (7 bytes, or NULL)
// with ubo, tex and img, or the 16 uniform buffers; for graphics stages the
// point-size word and the base instance. Pure.
void vk_c0_fill(uint8_t* bank, int stage, const p_bind_buf* ssbo, const p_bind_buf* ubo, const uint32_t dim[3],
                uint32_t base_instance, const uint8_t* cs_table, const uint64_t* tex, const uint64_t* img);

// ---- Shutdown (self-tests and the end of a run) ---------------------------------------
// The replay's draw state: placeholders, zero buffer, binding and
// command-buffer state. No replay may be recording; after the device is idle.
void vk_exec_draw_shutdown(void);
// The occlusion query pool and all query state.
void vk_exec_xfer_shutdown(void);
// The aspect a view of img selects (STENCIL for a stencil-mode view of an
// image with stencil, else DEPTH, STENCIL or COLOR as the image has). Any thread.
VkImageAspectFlags vk_exec_view_aspect(const VkTexImage* img, const view_t* view, int has_view);

// ---- Op-stream builder (self-tests and unit tests) -------------------------------------
// Writes a recorded op stream into a caller's buffer: begin() writes BEGIN,
// put(op, size) writes an op header and returns its zeroed payload, end()
// writes END. handle() is the stream's command handle (the BEGIN record's
// address). The buffer must be 8-byte aligned; writing past its end aborts.
struct VkOpStream {
    uint8_t* base;
    size_t cap;
    size_t at;

    VkOpStream(void* buf, size_t bytes) : base((uint8_t*)buf), cap(bytes), at(0) {}
    void* put(uint32_t op, uint32_t size)
    {
        if (size < 8 || (size & 7) || at + size > cap)
            __builtin_trap();
        uint8_t* p = base + at;
        memset(p, 0, size);
        op_hdr h{op, size};
        memcpy(p, &h, sizeof h);
        at += size;
        return p + sizeof(op_hdr);
    }
    template <class P>
    P* put(uint32_t op) { return (P*)put(op, nvn_op_size(sizeof(P))); }
    void begin() { put(OP_BEGIN, 8); }
    void end() { put(OP_END, 8); }
    uint64_t handle() const { return (uint64_t)(uintptr_t)base; }
    uint8_t* here() const { return base + at; }
};
