// The scene of the chunked-replay tests and benchmark (lavapipe on the
// display of test.sh, validation on): a stream of small draws, each into a
// pixel of its own (a 1 x 1 viewport walking over two 64 x 64 targets, so
// that an order, a state or a draw lost anywhere shows in the pixels), with
// another uniform range and texture per draw, pass switches, queue switches
// and a buffer clear of guest memory in the middle; at the end both targets
// are copied into guest memory. One scene per process, on the test's thread.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/device/backend/vk_backend.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "platform/platform.h"
#include "quad_frag.h"
#include "quad_vert.h"

namespace chunk_scene {

constexpr uint64_t MiB = 1ull << 20;
inline const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

constexpr int TEXTURES = 16, RANGES = 1024, W = 64, H = 64;
constexpr uint32_t RANGE = 256;
constexpr int NVN_RGBA8 = 37, NVN_VTX_RG32F = 22, NVN_TRIANGLES = 4;
constexpr uint64_t VB_AT = 0, UBO_AT = 0x10000, TEX_AT = UBO_AT + RANGES * RANGE, RT_AT = TEX_AT + 0x100000,
                   OUT_AT = RT_AT + 0x100000, CLR_AT = OUT_AT + 0x10000 * 2;

inline const float kQuad[6][4] = {{-1, -1, 0, 0}, {1, -1, 1, 0}, {-1, 1, 0, 1},
                                  {-1, 1, 0, 1},  {1, -1, 1, 0}, {1, 1, 1, 1}};

// One program stage as the game hands it over: a control block and 64 bytes
// of code ended by a zero unit; its prepared module and reflection are
// written under the key the shader lookup computes. seed and code0 (the
// first code byte before seed) tell the stages of one scene and of two
// scenes apart.
struct Stage {
    uint8_t ctl[216] = {};
    alignas(256) uint8_t code[256] = {};
    void make(int nvn_stage, uint8_t seed, uint8_t code0)
    {
        const uint32_t magic = 0x98761234, size = 80;
        memcpy(ctl, &magic, 4);
        for (int i = 24; i < 48; i++)
            ctl[i] = (uint8_t)(seed + i);   // non-zero in programs compiled offline
        memcpy(ctl + 68, &size, 4);
        uint16_t st = (uint16_t)nvn_stage;
        memcpy(ctl + 86, &st, 2);
        for (int i = 0; i < 64; i++)
            code[i] = (uint8_t)(code0 + seed + i);   // no zero unit, no header word
    }
    std::string key_hex() const
    {
        uint8_t both[216 + 64];
        memcpy(both, ctl, 216);
        memcpy(both + 216, code, 64);
        uint8_t k[32];
        sha256(both, sizeof both, k);
        static const char d[] = "0123456789abcdef";
        std::string s;
        for (uint8_t b : k) {
            s += d[b >> 4];
            s += d[b & 15];
        }
        return s;
    }
};

// The reflection of the quad's two stages: the fragment stage reads uniform
// bank 3 at binding 1 and texture handle 8 at binding 2.
inline const char kVsRes[] = "{\n  \"stage\":\"vs\"\n}\n";
inline const char kFsRes[] = "{\n  \"stage\":\"ps\",\n  \"cbufs\":[{\"binding\":1, \"slot\":3, \"reads\":1}],\n"
                             "  \"textures\":[{\"binding\":2, \"type\":0, \"handle\":8}]\n}\n";

// The two-stage program of vs and fs, with a serial of its own.
inline void quad_program(prog_t& p, const Stage& vs, const Stage& fs)
{
    p.magic = 1;
    p.nstage = 2;
    p.sd[0] = {(uint64_t)(uintptr_t)vs.code, vs.ctl};
    p.sd[1] = {(uint64_t)(uintptr_t)fs.code, fs.ctl};
    p.serial = nvn_new_serial();
}

// An RGBA8 2D texture record at offset off of pool (first byte P).
inline tex_t pool_texture(pool_t* pool, uint64_t P, uint64_t off, uint32_t w, uint32_t h)
{
    tex_t t;
    memset(&t, 0, sizeof t);
    t.magic = 1;
    t.pool = pool;
    t.mem = (uint8_t*)(uintptr_t)(P + off);
    t.off = (int64_t)off;
    t.d.target = 1;
    t.d.format = NVN_RGBA8;
    t.d.width = w;
    t.d.height = h;
    t.d.depth = 1;
    t.d.levels = 1;
    nvn_tex_layout(&t.d, &t.L);
    return t;
}

// The quad's program and vertex input: two RG32F attributes of one 16-byte
// stream over the vertices at guest address vb.
inline void quad_inputs(VkOpStream& os, prog_t* prog, uint64_t vb_at)
{
    *os.put<p_bind_program>(OP_BIND_PROGRAM) = {prog, 0x3};
    auto* va = (p_bind_vattr*)os.put(OP_BIND_VATTR, nvn_op_size(sizeof(p_bind_vattr) + 2 * sizeof(va_st)));
    va->first = 0;
    va->n = 2;
    va->a[0] = NVN_VTX_RG32F;
    va->a[1] = NVN_VTX_RG32F | 8u << 8;
    auto* vs = (p_bind_vstream*)os.put(OP_BIND_VSTREAM, nvn_op_size(sizeof(p_bind_vstream) + sizeof(vs_st)));
    vs->first = 0;
    vs->n = 1;
    vs->s[0] = {16, 0};
    auto* vb = (p_bind_vbuf*)os.put(OP_BIND_VBUF, nvn_op_size(sizeof(p_bind_vbuf) + sizeof(NVNbufferRange)));
    vb->first = 0;
    vb->n = 1;
    vb->b[0] = {vb_at, sizeof kQuad};
}

// The replay benchmark's stream into ops: target rt (2x2), viewport and
// scissor, the quad, then draws draws each binding its uniform range and
// texture (cycling through RANGES and TEXTURES) before drawing the quad.
// Returns the stream's handle.
inline uint64_t draws_stream(std::vector<uint64_t>& ops, tex_t* rt, prog_t* prog, uint64_t P, int draws)
{
    ops.assign((size_t)draws * 16 + 4096, 0);
    VkOpStream os(ops.data(), ops.size() * 8);
    os.begin();
    auto* srt = os.put<p_set_rt>(OP_SET_RT);
    srt->n = 1;
    srt->color[0] = rt;
    auto* vp = (p_viewports*)os.put(OP_VIEWPORTS, nvn_op_size(sizeof(p_viewports) + 24));
    vp->first = 0;
    vp->n = 1;
    vp->v[0][2] = vp->v[0][3] = 2;
    vp->v[0][5] = 1;
    *os.put<p_scissor>(OP_SCISSOR) = {0, 0, 2, 2};
    quad_inputs(os, prog, P + VB_AT);
    for (int i = 0; i < draws; i++) {
        *os.put<p_bind_buf>(OP_BIND_UBO) = {1, 0, P + UBO_AT + (uint64_t)(i % RANGES) * RANGE, RANGE};
        auto* t = (p_bind_handles*)os.put(OP_BIND_TEX, nvn_op_size(sizeof(p_bind_handles) + 8));
        t->stage = 1;
        t->first = 0;
        t->n = 1;
        t->h[0] = (uint64_t)(1 + i % TEXTURES) | 1ull << 20;
        *os.put<p_draw>(OP_DRAW) = {NVN_TRIANGLES, 0, 6, 0, 1};
    }
    os.end();
    return os.handle();
}

// Guest memory with the one test module and a 64 MiB heap (first byte to
// *heap), the Vulkan back end, and a 16 MiB CPU-cached pool at heap + 1 MiB
// (to *P) holding the quad's vertices at VB_AT. who starts the message of a
// fatal error. Returns the back end.
inline GfxBackend* quad_pool(uint64_t* heap, uint64_t* P, pool_t* pool, const char* who)
{
    mem_test_modules(kMods, 1);
    mem_init();
    if (mem_set_heap_size(64 * MiB, heap) != 0)
        rt_fatal("%s: no guest heap", who);
    *P = *heap + MiB;
    rt_config()->gpu = "vulkan";
    gfx_backend_test_set(&gfx_vulkan_backend);
    GfxBackend* b = gfx_backend();
    pool->magic = 1;
    pool->flags = 0x4 | 0x20;
    pool->mem = (uint8_t*)(uintptr_t)*P;
    pool->size = 16 * MiB;
    if (!b->pool_init(pool))
        rt_fatal("%s: pool_init", who);
    memcpy((void*)(uintptr_t)(*P + VB_AT), kQuad, sizeof kQuad);
    b->guest_written(*P + VB_AT, sizeof kQuad);
    return b;
}

struct Scene {
    GfxBackend* b = nullptr;
    uint64_t heap = 0, P = 0;
    pool_t pool{};
    tex_t rt[2]{};
    tex_t tex[TEXTURES]{};
    Stage vs, fs;
    prog_t prog{};
    std::vector<uint64_t> ops;
    uint64_t handle = 0;
    std::string dir;
    long errors0 = 0;
};
inline Scene S;

inline tex_t texture(uint64_t off, uint32_t w, uint32_t h)
{
    return pool_texture(&S.pool, S.P, off, w, h);
}

// The replay waits for its pipeline instead of leaving draws out, so that
// every replay draws every draw.
inline VkPipeline wait_async(const VkPipeState* s, const VkPipeInfo** info, int* pending, uint32_t)
{
    return vk_pipeline_graphics_async(s, info, pending, 10000);
}
inline VkPipeline wait_async_low(const VkPipeState* s, const VkPipeInfo** info, int* pending)
{
    return vk_pipeline_graphics_async(s, info, pending, 10000);
}

inline void set_rt(VkOpStream& os, int which)
{
    auto* rt = os.put<p_set_rt>(OP_SET_RT);
    rt->n = 1;
    rt->color[0] = &S.rt[which];
}

inline void fixed_state(VkOpStream& os)
{
    *os.put<p_scissor>(OP_SCISSOR) = {0, 0, W, H};
    quad_inputs(os, &S.prog, S.P + VB_AT);
}

inline void copy_out(VkOpStream& os, int which)
{
    auto* c = os.put<p_copy_b2t>(OP_COPY_T2B);
    c->src = S.P + OUT_AT + (uint64_t)which * 0x10000;
    c->tex = &S.rt[which];
    c->r = {0, 0, 0, W, H, 1};
}

// The state of draw i: its pixel (of W x H, walking on past the last) of the
// target bound (target: 0 or 1) as the viewport, its tint and its texture.
inline void pixel_state(VkOpStream& os, int i, int target)
{
    int px = i % (W * H);
    auto* vp = (p_viewports*)os.put(OP_VIEWPORTS, nvn_op_size(sizeof(p_viewports) + 24));
    vp->first = 0;
    vp->n = 1;
    vp->v[0][0] = (float)(px % W);
    vp->v[0][1] = (float)(px / W);
    vp->v[0][2] = vp->v[0][3] = 1;
    vp->v[0][5] = 1;
    // Draw i's tint: its range, rotated by the pass so that a draw recorded
    // with another pass's state shows.
    int r = (i * 7 + target * 3) % RANGES;
    *os.put<p_bind_buf>(OP_BIND_UBO) = {1, 0, S.P + UBO_AT + (uint64_t)r * RANGE, RANGE};
    auto* t = (p_bind_handles*)os.put(OP_BIND_TEX, nvn_op_size(sizeof(p_bind_handles) + 8));
    t->stage = 1;
    t->first = 0;
    t->n = 1;
    t->h[0] = (uint64_t)(1 + (i / 3) % TEXTURES) | 1ull << 20;
}

// Draw i with pixel_state's state; base_instance goes to the draw as it is.
inline void pixel_draw(VkOpStream& os, int i, int target, int32_t base_instance)
{
    pixel_state(os, i, target);
    *os.put<p_draw>(OP_DRAW) = {NVN_TRIANGLES, 0, 6, base_instance, 1};
}

// The replay's own entry, timed: installed as vk_exec_record_seam, it calls
// vk_exec_record with itself taken out and leaves the call's time in
// record_ns. Replay thread.
inline uint64_t record_ns;
inline int timed_record(VkCommandBuffer cb, const uint64_t* h, int n, uint64_t fence)
{
    vk_exec_record_seam = nullptr;
    uint64_t t0 = plat_now_ns();
    int r = vk_exec_record(cb, h, n, fence);
    record_ns = plat_now_ns() - t0;
    vk_exec_record_seam = timed_record;
    return r;
}

// draws draws; a pass switch every 1500 draws, queue switches (queue 2 with a
// tint range of its own) around draws 5000 and 9000, a buffer clear of guest
// memory after draw 7000, both targets copied out at the end.
inline void build_stream(int draws)
{
    S.ops.assign((size_t)draws * 24 + 8192, 0);
    VkOpStream os(S.ops.data(), S.ops.size() * 8);
    os.begin();
    set_rt(os, 0);
    fixed_state(os);
    int target = 0;
    for (int i = 0; i < draws; i++) {
        if (i && i % 1500 == 0) {
            target ^= 1;
            set_rt(os, target);
        }
        if (i == 5000 || i == 9000)
            os.put<p_queue>(OP_QUEUE)->id = 0x100 + (i == 5000 ? 2 : 1);
        if (i == 5000)
            fixed_state(os); // queue 2 starts from the state kept; set it anyway
        if (i == 7000)
            *os.put<p_clear_buf>(OP_CLEAR_BUF) = {S.P + CLR_AT, 4096, 0x5a5a0000u + (uint32_t)i, 0};
        pixel_draw(os, i, target, 0);
    }
    copy_out(os, 0);
    copy_out(os, 1);
    os.end();
    S.handle = os.handle();
}

inline void write_file(const std::string& path, const void* data, size_t n)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(data, 1, n, f) != n)
        rt_fatal("chunk scene: cannot write %s", path.c_str());
    fclose(f);
}

// Makes the scene once (validate: the validation layers on); 0 without the
// display of test.sh.
inline int setup(int validate)
{
    if (!getenv("DISPLAY"))
        return 0;
    if (S.b)
        return 1;
    if (validate) {
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
    }
    setenv("QELT_VK_RT_RESERVE", "0", 1);
    setenv("QELT_GPL", "0", 0);   // pipeline libraries off unless the environment sets QELT_GPL
    setenv("QELT_REPLAY_PAR", "1", 1);
    setenv("QELT_REPLAY_PAR_WARM", "0", 1);
    vk_exec_knobs_read();
    char dir[] = "/tmp/qelt_chunk_dev_XXXXXX";
    if (!mkdtemp(dir))
        rt_fatal("chunk scene: mkdtemp");
    S.dir = dir;
    S.vs.make(0, 3, 0x61);
    S.fs.make(1, 4, 0x61);
    write_file(S.dir + "/" + S.vs.key_hex() + ".spv", quad_vert, sizeof quad_vert);
    write_file(S.dir + "/" + S.vs.key_hex() + ".res.json", kVsRes, strlen(kVsRes));
    write_file(S.dir + "/" + S.fs.key_hex() + ".spv", quad_frag, sizeof quad_frag);
    write_file(S.dir + "/" + S.fs.key_hex() + ".res.json", kFsRes, strlen(kFsRes));
    setenv("QELT_SPIRV", dir, 1);
    quad_program(S.prog, S.vs, S.fs);

    S.errors0 = vk_validation_errors_total();
    S.b = quad_pool(&S.heap, &S.P, &S.pool, "chunk scene");
    for (int i = 0; i < RANGES; i++) {
        float* c = (float*)(uintptr_t)(S.P + UBO_AT + (uint64_t)i * RANGE);
        c[0] = (float)(i & 7) / 7.0f, c[1] = (float)((i >> 3) & 7) / 7.0f, c[2] = (float)(i >> 6) / 15.0f;
        c[3] = 1.0f;
    }
    S.b->guest_written(S.P + UBO_AT, RANGES * RANGE);
    for (int i = 0; i < TEXTURES; i++) {
        S.tex[i] = texture(TEX_AT + (uint64_t)i * 0x10000, 2, 2);
        uint8_t texels[16];
        for (int j = 0; j < 16; j++)
            texels[j] = (uint8_t)(255 - i * 8 - j);
        NVNcopyRegion all{0, 0, 0, 2, 2, 1};
        S.b->write_texels(&S.tex[i], nullptr, &all, texels, 0, 0);
        S.b->texture_register(1 + i, &S.tex[i], nullptr);
    }
    samp_par sp;
    memset(&sp, 0, sizeof sp);
    sp.aniso = 1.0f;
    sp.lod_max = 1000.0f;
    S.b->sampler_register(1, &sp);
    S.rt[0] = texture(RT_AT, W, H);
    S.rt[1] = texture(RT_AT + 0x80000, W, H);
    draw_seams.graphics_async = wait_async;
    draw_seams.graphics_async_low = wait_async_low;
    return 1;
}

// Lets go of the textures' images and registers the records again, so that
// the next submission makes new images and views from guest memory: whatever
// still names an old view (a kept descriptor set) names a destroyed one.
inline void textures_again()
{
    for (int i = 0; i < TEXTURES; i++)
        S.b->texture_release(&S.tex[i]);
    for (int i = 0; i < TEXTURES; i++)
        S.b->texture_register(1 + i, &S.tex[i], nullptr);
}

// Replays the stream once (after clearing the guest outputs) and returns the
// guest bytes the replay wrote.
inline std::vector<uint8_t> replay()
{
    uint8_t* out = (uint8_t*)(uintptr_t)(S.P + OUT_AT);
    memset(out, 0, 0x10000 * 2 + 4096);
    S.b->guest_written(S.P + OUT_AT, 0x10000 * 2 + 4096);
    uint64_t f = S.b->submit(&S.handle, 1);
    // Lavapipe draws on the CPU: with validation, under the race checker and
    // beside other tests' work a replay of 20,000 draws has taken over a
    // minute; the wait ends in a report only when the GPU is stuck.
    if (S.b->fence_wait(f, 300000000000ull) != 1)
        rt_fatal("chunk scene: the replay's fence did not signal");
    vk_sync_finish();
    return std::vector<uint8_t>(out, out + 0x10000 * 2 + 4096);
}

// Ends the scene as the product ends its back end: every submission done,
// the replay's parts, submission (its completion thread joined), GPU memory
// and the device. A process that returns from main with the device alive
// leaves the completion thread calling into the driver while exit destroys
// the validation layer's and the driver's static objects under it.
inline void teardown()
{
    if (!S.b)
        return;
    vk_backend_shutdown();
    draw_seams.graphics_async = nullptr;
    draw_seams.graphics_async_low = nullptr;
    S.b = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(S.dir, ec);
    S.dir.clear();
}

} // namespace chunk_scene
