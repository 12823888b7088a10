// Translation of main's graphics code (standin_gfx_run, generated into
// gfx_data.S): after nnMain's first NVN call, the set-up a game makes (nv and
// nn::vi, the entry points by name, a heap, pools, textures, samplers,
// programs, a queue, a window of two textures, the controllers, the save and
// the sound) and the frame loop: a pad read, the sound's update, the frame, a
// save every 60 frames. Every call
// returns to its own label of the original's call list.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gfx_scene.h"
#include "lifted/lifted.h"

using namespace standin;
using namespace standin_layout;
using namespace standin_gfx;

namespace {

// The return label of call site n of the original.
template <int N>
constexpr u64 site() {
    static_assert(N < kCallSites, "more calls than the original's call list has labels");
    return main___gfx_calls + 4 * (N + 1);
}

template <class... A>
u64 gcall(Cpu* c, u64 fn, u64 ret, A... a) {
    const u64 v[] = {u64(a)..., 0};
    for (int i = 0; i < 8; i++) c->x[i] = i < int(sizeof...(a)) ? v[i] : 0;
    call(c, fn, ret);
    return c->x[0];
}

void fv(Cpu* c, int i, float f) {
    c->v[i] = 0;
    memcpy(&c->v[i], &f, 4);
}

// The heap as the code lays it out.
constexpr u64 kHeapSize = 0x1000000;
// The heavy scene's pool past the rest of the heap: its vertices and its
// command memory.
constexpr u64 kHeavyHeapSize = 0x1800000;
constexpr u64 kHeavyPool = 0x1000000, kHeavyPoolSize = 0x800000;
constexpr u64 kHeavyCommandSize = 0x200000;
constexpr u64 kObjects = 0x1000, kObjectsEnd = 0x100000;
constexpr u64 kControl = 0x100000, kControlSize = 0x10000;
constexpr u64 kPool = 0x200000, kPoolSize = 0x400000;
// The temporal scene's pool, with its larger targets: up to the sound's memory.
constexpr u64 kTemporalPoolSize = 0x600000;
constexpr u64 kCommandSize = 0x20000;
constexpr int kTexIdBase = 256, kTexDescriptors = 512, kSampIdBase = 256, kSampDescriptors = 512;
constexpr u64 kForever = ~0ull;

struct Heap {
    u64 base, next_obj, next_pool, pool_size;
    u64 obj(u64 size) {
        u64 p = base + next_obj;
        next_obj = (next_obj + size + 63) & ~63ull;
        if (next_obj > kObjectsEnd) abort();
        memset(reinterpret_cast<void*>(p), 0, size);
        return p;
    }
    // An offset into the pool.
    u64 pool(u64 size, u64 align) {
        next_pool = (next_pool + align - 1) & ~(align - 1);
        u64 off = next_pool;
        next_pool += size;
        if (next_pool > pool_size) abort();
        return off;
    }
    u64 pool_mem(u64 off) const { return base + kPool + off; }
};

const char* proc_name(int p) {
    return reinterpret_cast<const char*>(main_gfx_proc_names + mem<u32>(main_gfx_proc_name_offsets + 4 * p));
}

// Frames to draw: QELT_STANDIN_FRAMES (fixture-only; the runtime never reads
// it); unset or empty is endless (-1).
long frames_wanted() {
    const char* s = getenv("QELT_STANDIN_FRAMES");
    if (!s || !*s) return -1;
    char* end = nullptr;
    long n = strtol(s, &end, 10);
    if (*end || n < 0) {
        fprintf(stderr, "standin: QELT_STANDIN_FRAMES=\"%s\" is not a frame count\n", s);
        return -2;
    }
    return n;
}

// The scene: QELT_STANDIN_SCENE (fixture-only, as the frame count). 0 when
// unset or empty (the game's own frame), 1 for "heavy" (the frame with the
// many-draw passes of scene.json's "heavy" entry, a load for the replay's
// measurements), 2 for "temporal" (scene.json's "temporal" entry: a scene
// pass with the camera, anti-aliasing passes, an upscale dispatch and a
// HUD, as the temporal upscaler finds them), -1 for a value it does not know.
int scene_wanted() {
    const char* s = getenv("QELT_STANDIN_SCENE");
    if (!s || !*s) return 0;
    if (!strcmp(s, "heavy")) return 1;
    if (!strcmp(s, "temporal")) return 2;
    fprintf(stderr, "standin: QELT_STANDIN_SCENE=\"%s\" is not a scene (heavy, temporal)\n", s);
    return -1;
}

// The temporal scene's camera block, 2432 bytes as the game's: its
// view-projection C (floats 12..27, row by row) for a pan of (px, py) pixels
// over the ground plane, whose pixels map 1:1 onto the target (row 0 at the
// top, at depth 0.5), the previous frame's at floats 96..111, near and far
// at 56 and 57, and 1 at floats 28 and 33 (the projection's scale).
constexpr u64 kCameraBytes = 2432;
void camera_of(float* cam, int px, int py) {
    const float W = float(kTargetW), H = float(kTargetH);
    const float C[16] = {2.0f / W, 0, 0, -1.0f + 2.0f * float(px) / W,
                         0, -2.0f / H, 0, 1.0f - 2.0f * float(py) / H,
                         0, 0, 1, 0.5f,
                         0, 0, 0, 1};
    memcpy(cam + 12, C, sizeof C);
    cam[28] = cam[33] = 1.0f;
    cam[56] = kTmpNear;
    cam[57] = kTmpFar;
}

// An endless run (no QELT_STANDIN_FRAMES) is the demo a person watches: its
// pattern changes once a second of the guest counter (31.25 MHz) and only the
// compute pattern moves, scrolled left a column every 1/16 s. A counted run
// (every test's) draws pattern n mod 4 unshifted in frame n, as the reference
// frames do, and logs each frame.
constexpr u64 kTicksPerSecond = 31250000;
constexpr u64 kColumnsPerSecond = 16;

// The pad read each frame: player 1 (full-key) and the handheld controller.
// A button pressed since the last frame (the 16 buttons below the stick
// directions) moves the clear colour of the next frames to that of the next
// pattern.
constexpr u32 kNpadNo1 = 0, kNpadHandheld = 0x20;
constexpr u32 kStyleFullKey = 1, kStyleHandheld = 2;
constexpr u64 kNpadState = 40;
constexpr u64 kButtons = 0xFFFF;

// A save every kSaveEvery frames, as a game saves: the frame number written
// into the save file of the user's save, then the commit.
constexpr long kSaveEvery = 60;
constexpr char kSaveMount[] = "save";
constexpr char kSaveFile[] = "save:/standin.sav";
constexpr u64 kSaveSize = 16;

// The sound, through the SDK's audio renderer: a 500 Hz PCM16 tone at half
// scale (a looping buffer of 50 whole periods, sampled half a sample off its
// zero crossings) and a 0.25 s DSP-ADPCM clip (a triangle wave), two mono
// voices on both buffers of a submix, which the final mix sends to the
// device sink as it is. The renderer is updated once a frame; the clip is
// appended again every kClipEvery frames once it was given back.
constexpr u64 kAudioMem = 0x800000;   // the renderer's buffers and the samples, in the heap
constexpr int kToneHz = 500, kToneSamples = 4800;
constexpr double kToneAmplitude = 16384;
constexpr int kClipFrames = 858;      // ADPCM frames of 14 samples
constexpr int kClipScale = 6, kClipCode = 7;
constexpr long kClipEvery = 600;
constexpr u32 kFormatPcm16 = 2, kFormatAdpcm = 6;
constexpr u32 kPlayStarted = 0;

// The wave buffer record the SDK takes.
struct WaveBuffer {
    u64 address, size;
    int32_t start, end;
    u8 loop, end_of_stream, sent, pad;
    int32_t loop_count;
    u64 context_address, context_size;
    int32_t loop_start, loop_end;
};
static_assert(sizeof(WaveBuffer) == 56, "the SDK's wave buffer record");

}  // namespace

#define NV(p, ...) gcall(c, P[P_##p], site<__COUNTER__>(), ##__VA_ARGS__)
#define CALL(fn, ...) gcall(c, fn, site<__COUNTER__>(), ##__VA_ARGS__)
// A call whose third argument is a float (in s0).
#define CALL_F(fn, a, b, f, d, e)      \
    do {                                \
        c->x[0] = u64(a);               \
        c->x[1] = u64(b);               \
        fv(c, 0, f);                    \
        c->x[2] = u64(d);               \
        c->x[3] = u64(e);               \
        call(c, fn, site<__COUNTER__>()); \
    } while (0)

// x0: nvnDeviceGetProcAddress from the bootstrap call.
void lifted_main_standin_gfx_run(Cpu* c) {
    enter(c, main_standin_gfx_run);
    frame_push(c, 16);
    const u64 getproc = c->x[0];
    const long frames = frames_wanted();
    if (frames == -2) rt_brk(c, 0x5c01, main_standin_gfx_run);
    const int scene = scene_wanted();
    if (scene < 0) rt_brk(c, 0x5c05, main_standin_gfx_run);
    const bool heavy = scene == 1, temporal = scene == 2;
    const u64 heap_size = heavy ? kHeavyHeapSize : kHeapSize;
    if (frames == 0 || getproc == 0) {
        frame_pop(c, 16);
        return;
    }

    // The heap.
    c->x[1] = heap_size;
    rt_svc(c, 0x1, main___gfx_svc_heap);
    if (c->x[0] != 0) {
        fprintf(stderr, "standin: SetHeapSize(%#llx) answered %#llx\n", (unsigned long long)heap_size,
                (unsigned long long)c->x[0]);
        rt_brk(c, 0x5c02, main___gfx_svc_heap);
    }
    Heap h{c->x[1], kObjects, 0, temporal ? kTemporalPoolSize : kPoolSize};
    u64* P = reinterpret_cast<u64*>(h.base);

    // nv and nn::vi: the graphics work memory, the display, its layer and window.
    const u64 nvmem = h.obj(0x10000);
    CALL(main_plt__ZN2nv20SetGraphicsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_, 0, 0, 0, 0);
    CALL(main_plt__ZN2nv18InitializeGraphicsEPvm, nvmem, 0x10000);
    CALL(main_plt__ZN2nn2vi10InitializeEv);
    const u64 vio = h.obj(32);  // display, layer, native window
    CALL(main_plt__ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE, vio);
    CALL(main_plt__ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE, vio + 8, mem<u64>(vio));
    CALL(main_plt__ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE, vio + 16, mem<u64>(vio + 8));

    // The entry points by name.
    for (int p = 0; p < P_COUNT; p++) {
        P[p] = CALL(getproc, 0, u64(reinterpret_cast<uintptr_t>(proc_name(p))));
        if (!P[p]) {
            fprintf(stderr, "standin: no NVN entry point %s\n", proc_name(p));
            rt_brk(c, 0x5c03, main___gfx_calls);
        }
    }

    // Device and the one CPU-visible pool (CPU cached, GPU cached).
    const u64 devb = h.obj(64), dev = h.obj(12288);
    NV(DeviceBuilderSetDefaults, devb);
    NV(DeviceBuilderSetFlags, devb, 0);
    NV(DeviceInitialize, dev, devb);
    const u64 poolb = h.obj(64), pool = h.obj(256);
    NV(MemoryPoolBuilderSetDefaults, poolb);
    NV(MemoryPoolBuilderSetDevice, poolb, dev);
    NV(MemoryPoolBuilderSetStorage, poolb, h.base + kPool, h.pool_size);
    NV(MemoryPoolBuilderSetFlags, poolb, 0x24);
    NV(MemoryPoolInitialize, pool, poolb);
    const u64 gpu = NV(MemoryPoolGetBufferAddress, pool);

    // Program code, copied into the pool as the game loads it.
    const u64 ctl = h.obj(kStageCount * 16);  // NVNshaderData of each stage
    u64 code_at[kStageCount];
    for (int s = 0; s < kStageCount; s++) {
        const Stage& st = kStages[s];
        if (st.code_at == 0) {
            u64 off = h.pool(st.blob_size, 256);
            memcpy(reinterpret_cast<void*>(h.pool_mem(off)), reinterpret_cast<const void*>(st.code_blob), st.blob_size);
            code_at[s] = off;
        } else {
            code_at[s] = code_at[s - 1] + st.code_at;  // inside the previous stage's blob
        }
        mem<u64>(ctl + 16 * s) = gpu + code_at[s];
        mem<u64>(ctl + 16 * s + 8) = st.control;
    }
    const u64 prog_tex = h.obj(192), prog_flat = h.obj(192), prog_cs = h.obj(192);
    NV(ProgramInitialize, prog_tex, dev);
    NV(ProgramSetShaders, prog_tex, 2, ctl);
    NV(ProgramInitialize, prog_flat, dev);
    NV(ProgramSetShaders, prog_flat, 2, ctl + 32);
    NV(ProgramInitialize, prog_cs, dev);
    NV(ProgramSetShaders, prog_cs, 1, ctl + 64);
    // The temporal scene's programs (stages in kStages' order: 5 the scene's
    // vertex stage, 6..8 the anti-aliasing passes, 9 the upscale).
    const u64 tctl = h.obj(5 * 32);
    const int tstages[5][2] = {{5, 1}, {0, 6}, {0, 7}, {0, 8}, {9, -1}};
    u64 tprog[5];
    for (int p = 0; p < 5; p++) {
        for (int j = 0; j < 2 && tstages[p][j] >= 0; j++) {
            mem<u64>(tctl + 32 * p + 16 * j) = mem<u64>(ctl + 16 * tstages[p][j]);
            mem<u64>(tctl + 32 * p + 16 * j + 8) = mem<u64>(ctl + 16 * tstages[p][j] + 8);
        }
        tprog[p] = h.obj(192);
        NV(ProgramInitialize, tprog[p], dev);
        NV(ProgramSetShaders, tprog[p], tstages[p][1] >= 0 ? 2 : 1, tctl + 32 * p);
    }
    const u64 prog_scene = tprog[0], prog_up = tprog[4];

    // Texture and sampler pools.
    const u64 tp = h.obj(32), sp = h.obj(32);
    NV(TexturePoolInitialize, tp, pool, h.pool(32 * kTexDescriptors, 32), kTexDescriptors);
    NV(SamplerPoolInitialize, sp, pool, h.pool(32 * kSampDescriptors, 32), kSampDescriptors);

    // Textures: the content (storage copied from main's data), the pattern, the
    // offscreen colour and depth targets and the window's two.
    const u64 texb = h.obj(128);
    auto texture = [&](int format, int w, int hgt, int flags, int stride, const void* data, u64 data_size) {
        const u64 t = h.obj(128);
        NV(TextureBuilderSetDevice, texb, dev);
        NV(TextureBuilderSetDefaults, texb);
        NV(TextureBuilderSetTarget, texb, 1);
        NV(TextureBuilderSetFormat, texb, format);
        NV(TextureBuilderSetSize2D, texb, w, hgt);
        NV(TextureBuilderSetFlags, texb, flags);
        if (stride) NV(TextureBuilderSetStride, texb, stride);
        const u64 size = NV(TextureBuilderGetStorageSize, texb);
        const u64 align = NV(TextureBuilderGetStorageAlignment, texb);
        const u64 off = h.pool(size, align ? align : 512);
        if (data) memcpy(reinterpret_cast<void*>(h.pool_mem(off)), data, data_size < size ? data_size : size);
        NV(TextureBuilderSetStorage, texb, pool, off);
        NV(TextureInitialize, t, texb);
        return t;
    };
    u64 tex[kTextures];
    for (int i = 0; i < kTextures; i++)
        tex[i] = texture(kTex[i].format, kTex[i].width, kTex[i].height, kTex[i].flags, kTex[i].stride,
                         kTex[i].data ? reinterpret_cast<const void*>(kTex[i].data) : nullptr, kTex[i].size);
    const u64 target = texture(kTargetFormat, kTargetW, kTargetH, 0x8, 0, nullptr, 0);
    const u64 depth = texture(kDepthFormat, kTargetW, kTargetH, 0x8, 0, nullptr, 0);
    const u64 wintex = h.obj(8 * kWindowTextures);
    const u32 win_w = temporal ? kTmpOutW : kTargetW, win_h = temporal ? kTmpOutH : kTargetH;
    for (int i = 0; i < kWindowTextures; i++)
        mem<u64>(wintex + 8 * i) = texture(kTargetFormat, win_w, win_h, 0x9, 0, nullptr, 0);
    // The temporal scene's targets: two anti-aliasing passes', the blend's,
    // and the upscale's output (written as an image).
    u64 ttex[4] = {};
    if (temporal) {
        for (int i = 0; i < 3; i++) ttex[i] = texture(kTargetFormat, kTargetW, kTargetH, 0x8, 0, nullptr, 0);
        ttex[3] = texture(kTargetFormat, kTmpOutW, kTmpOutH, 0xc, 0, nullptr, 0);
    }

    // One NEAREST sampler, clamped to the edge.
    const u64 sampb = h.obj(96), samp = h.obj(48);
    NV(SamplerBuilderSetDevice, sampb, dev);
    NV(SamplerBuilderSetDefaults, sampb);
    NV(SamplerBuilderSetMinMagFilter, sampb, 0, 0);
    NV(SamplerBuilderSetWrapMode, sampb, 7, 7, 7);
    NV(SamplerInitialize, samp, sampb);
    NV(SamplerPoolRegisterSampler, sp, kSampIdBase, samp);
    u64 handle[kTextures];
    for (int i = 0; i < kTextures; i++) {
        NV(TexturePoolRegisterTexture, tp, kTexIdBase + i, tex[i], 0);
        handle[i] = NV(DeviceGetTextureHandle, dev, kTexIdBase + i, kSampIdBase);
    }
    // The temporal scene's sampled targets (the scene's, the passes') and
    // the output as an image.
    u64 thandle[4] = {}, out_image = 0;
    if (temporal) {
        const u64 sampled[4] = {target, ttex[0], ttex[1], ttex[2]};
        for (int i = 0; i < 4; i++) {
            NV(TexturePoolRegisterTexture, tp, kTexIdBase + kTextures + i, sampled[i], 0);
            thandle[i] = NV(DeviceGetTextureHandle, dev, kTexIdBase + kTextures + i, kSampIdBase);
        }
        NV(TexturePoolRegisterImage, tp, kTexIdBase + kTextures + 4, ttex[3], 0);
        out_image = NV(DeviceGetImageHandle, dev, kTexIdBase + kTextures + 4);
    }

    // Buffers in the pool: vertices, the two uniform blocks, the pattern and
    // its copy, the reports.
    const u64 vt = h.pool(size_gfx_verts_textured, 256), vf = h.pool(size_gfx_verts_flat, 256);
    memcpy(reinterpret_cast<void*>(h.pool_mem(vt)), reinterpret_cast<const void*>(main_gfx_verts_textured),
           size_gfx_verts_textured);
    memcpy(reinterpret_cast<void*>(h.pool_mem(vf)), reinterpret_cast<const void*>(main_gfx_verts_flat),
           size_gfx_verts_flat);
    const u64 ub_flat = h.pool(256, 256), ub_pat = h.pool(256, 256), ub_hud = h.pool(256, 256);
    const u64 ub_cam = h.pool(kCameraBytes, 256);
    memcpy(reinterpret_cast<void*>(h.pool_mem(ub_hud)),
           reinterpret_cast<const void*>(main_gfx_flat_colors + 16 * (kPatterns + 1)), 16);
    memcpy(reinterpret_cast<void*>(h.pool_mem(ub_pat)), reinterpret_cast<const void*>(main_gfx_pattern_coef),
           size_gfx_pattern_coef);
    const u64 cs_bytes = 4 * kComputeSize * kComputeSize;
    const u64 cs_out = h.pool(cs_bytes, 256), cs_copy = h.pool(cs_bytes, 256), reports = h.pool(64, 32);
    const u64 cmd_off = h.pool(kCommandSize, 4096);

    // The heavy scene's pool: a 1-pixel textured quad of each draw, made
    // here, and the command memory of the frame's draws.
    constexpr int kHeavyPerPass = kHeavyDraws / kHeavyPasses;
    constexpr u64 kHeavyVertBytes = 64ull * kHeavyDraws, kHeavyCmdOff = (kHeavyVertBytes + 4095) & ~4095ull;
    static_assert(kHeavyCmdOff + kHeavyCommandSize <= kHeavyPoolSize, "the heavy pool holds its draws");
    u64 pool_heavy = 0, gpu_heavy = 0;
    if (heavy) {
        pool_heavy = h.obj(256);
        NV(MemoryPoolBuilderSetStorage, poolb, h.base + kHeavyPool, kHeavyPoolSize);
        NV(MemoryPoolInitialize, pool_heavy, poolb);
        gpu_heavy = NV(MemoryPoolGetBufferAddress, pool_heavy);
        float* v = reinterpret_cast<float*>(h.base + kHeavyPool);
        for (int i = 0; i < kHeavyDraws; i++) {
            const int x = i % kHeavyColumns, y = i / kHeavyColumns, p = i / kHeavyPerPass;
            const Tex& t = kTex[kHeavyTex[i % kHeavyTextures]];
            const int tu = (kHeavyTexel[0][0] * x + kHeavyTexel[0][1] * y + kHeavyTexel[0][2] * p) % t.width;
            const int tv = (kHeavyTexel[1][0] * x + kHeavyTexel[1][1] * y + kHeavyTexel[1][2] * p) % t.height;
            for (int corner = 0; corner < 4; corner++) {
                const int cx = corner & 1, cy = corner >> 1;
                *v++ = float(-1.0 + 2.0 * double(kHeavyX + x + cx) / double(kTargetW));
                *v++ = float(1.0 - 2.0 * double(kHeavyY + y + cy) / double(kTargetH));
                *v++ = float(double(tu + cx) / double(t.width));
                *v++ = float(double(tv + cy) / double(t.height));
            }
        }
    }

    // Queue, window, syncs.
    const u64 queueb = h.obj(64), queue = h.obj(8192);
    NV(QueueBuilderSetDevice, queueb, dev);
    NV(QueueBuilderSetDefaults, queueb);
    NV(QueueInitialize, queue, queueb);
    const u64 winb = h.obj(256), win = h.obj(384);
    NV(WindowBuilderSetDevice, winb, dev);
    NV(WindowBuilderSetDefaults, winb);
    NV(WindowBuilderSetNativeWindow, winb, mem<u64>(vio + 16));
    NV(WindowBuilderSetTextures, winb, kWindowTextures, wintex);
    NV(WindowInitialize, win, winb);
    const u64 sync = h.obj(64), acquired = h.obj(64);
    NV(SyncInitialize, sync, dev);
    NV(SyncInitialize, acquired, dev);

    // Render state: defaults, and a depth-stencil state that tests LESS.
    const u64 blend = h.obj(64), color = h.obj(64), chmask = h.obj(64), ms = h.obj(64), poly = h.obj(64);
    const u64 ds_off = h.obj(64), ds_less = h.obj(64);
    NV(BlendStateSetDefaults, blend);
    NV(ColorStateSetDefaults, color);
    NV(ChannelMaskStateSetDefaults, chmask);
    NV(MultisampleStateSetDefaults, ms);
    NV(PolygonStateSetDefaults, poly);
    NV(DepthStencilStateSetDefaults, ds_off);
    NV(DepthStencilStateSetDefaults, ds_less);
    NV(DepthStencilStateSetDepthTestEnable, ds_less, 1);
    NV(DepthStencilStateSetDepthWriteEnable, ds_less, 1);
    NV(DepthStencilStateSetDepthFunc, ds_less, 2);
    // Vertex formats: (x, y, u, v) of RG32F pairs, (x, y, z) of RGB32F.
    const u64 attr_tex = h.obj(8), attr_flat = h.obj(4), stream_tex = h.obj(8), stream_flat = h.obj(8);
    for (int a = 0; a < 2; a++) {
        NV(VertexAttribStateSetDefaults, attr_tex + 4 * a);
        NV(VertexAttribStateSetFormat, attr_tex + 4 * a, 22, 8 * a);
        NV(VertexAttribStateSetStreamIndex, attr_tex + 4 * a, 0);
    }
    NV(VertexAttribStateSetDefaults, attr_flat);
    NV(VertexAttribStateSetFormat, attr_flat, 34, 0);
    NV(VertexAttribStateSetStreamIndex, attr_flat, 0);
    NV(VertexStreamStateSetDefaults, stream_tex);
    NV(VertexStreamStateSetStride, stream_tex, 16);
    NV(VertexStreamStateSetDefaults, stream_flat);
    NV(VertexStreamStateSetStride, stream_flat, 12);

    // The command buffer, and the per-frame data the calls point at.
    // Two command buffers: the frame's draws, and the depth-tested quad with
    // its samples-passed counter and the copy into the window, submitted on
    // their own (a submission without a counter reset can be replayed in
    // chunks).
    const u64 cmd = h.obj(160), cmd_count = h.obj(160);
    NV(CommandBufferInitialize, cmd, dev);
    NV(CommandBufferInitialize, cmd_count, dev);
    const u64 cmd_count_off = h.pool(kCommandSize, 4096);
    const u64 fd = h.obj(256);  // frame data
    const u64 colors = fd, viewport = fd + 8, clear = fd + 24, sclear = fd + 40, region = fd + 56,
              frame_word = fd + 80, flat_rgba = fd + 96, depth_rgba = fd + 112, handles = fd + 128, index = fd + 136;
    mem<u64>(colors) = target;
    const float vp[4] = {0.0f, 0.0f, float(kTargetW), float(kTargetH)};
    memcpy(reinterpret_cast<void*>(viewport), vp, sizeof vp);
    memcpy(reinterpret_cast<void*>(depth_rgba), reinterpret_cast<const void*>(main_gfx_flat_colors + 16 * kPatterns),
           16);
    // The temporal scene's colour list, viewport and copy region of its output.
    const u64 tcolors = h.obj(8), tviewport = h.obj(16), tregion = h.obj(24);
    const float tvp[4] = {0.0f, 0.0f, float(kTmpOutW), float(kTmpOutH)};
    memcpy(reinterpret_cast<void*>(tviewport), tvp, sizeof tvp);
    const int32_t tr[6] = {0, 0, 0, int32_t(kTmpOutW), int32_t(kTmpOutH), 1};
    memcpy(reinterpret_cast<void*>(tregion), tr, sizeof tr);
    const u64 region_pat = h.obj(24);
    const int32_t rp[6] = {0, 0, 0, int32_t(kComputeSize), int32_t(kComputeSize), 1};
    const int32_t rt[6] = {0, 0, 0, int32_t(kTargetW), int32_t(kTargetH), 1};
    memcpy(reinterpret_cast<void*>(region_pat), rp, sizeof rp);
    memcpy(reinterpret_cast<void*>(region), rt, sizeof rt);

    // The controllers the game supports, and the user whose save it writes.
    const u64 hid = h.obj(128);  // the two ids, then a state of each style
    mem<u32>(hid) = kNpadNo1;
    mem<u32>(hid + 4) = kNpadHandheld;
    CALL(main_plt__ZN2nn3hid14InitializeNpadEv);
    CALL(main_plt__ZN2nn3hid24SetSupportedNpadStyleSetENS_4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE,
         kStyleFullKey | kStyleHandheld);
    CALL(main_plt__ZN2nn3hid22SetSupportedNpadIdTypeEPKjm, hid, 2);
    const u64 user = h.obj(64), uid = user + 32, save = h.obj(64);  // handle, Uid; file handle, data, option
    CALL(main_plt__ZN2nn7account10InitializeEv);
    bool saves = CALL(main_plt__ZN2nn7account22TryOpenPreselectedUserEPNS0_10UserHandleE, user) & 1;
    if (saves)
        saves = u32(CALL(main_plt__ZN2nn7account9GetUserIdEPNS0_3UidERKNS0_10UserHandleE, uid, user)) == 0;
    if (saves) {
        memcpy(reinterpret_cast<void*>(save + 32), kSaveMount, sizeof kSaveMount);
        const u32 r = u32(CALL(main_plt__ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE, save + 32, uid));
        if (r != 0) fprintf(stderr, "standin: MountSaveData answered %#x\n", r);
        saves = r == 0;
    }
    const u64 save_path = h.obj(32);
    memcpy(reinterpret_cast<void*>(save_path), kSaveFile, sizeof kSaveFile);
    u64 held = 0;
    int clear_index = 0;

    // The sound: the renderer, its config, a submix and two voices.
    u64 audio_next = h.base + kAudioMem;
    auto audio_mem = [&](u64 size) {
        const u64 p = audio_next;
        audio_next = (audio_next + size + 0xFFF) & ~0xFFFull;
        if (audio_next > h.base + kHeapSize) abort();  // below the heavy pool
        memset(reinterpret_cast<void*>(p), 0, size);
        return p;
    };
    const u64 aparam = h.obj(256), aevent = h.obj(64), ahandle = h.obj(16), aconfig = h.obj(512);
    const u64 fmix = h.obj(16), smix = h.obj(16), tone_voice = h.obj(72), clip_voice = h.obj(72);
    const u64 tone_wb = h.obj(sizeof(WaveBuffer)), clip_wb = h.obj(sizeof(WaveBuffer)), coef = h.obj(32);
    CALL(main_plt__ZN2nn5audio32InitializeAudioRendererParameterEPNS0_22AudioRendererParameterE, aparam);
    mem<u32>(aparam + 8) = 4;    // mix buffers: two of the final mix, two of the submix
    mem<u32>(aparam + 12) = 1;   // submixes
    mem<u32>(aparam + 16) = 2;   // voices
    const u64 awork_size = CALL(main_plt__ZN2nn5audio30GetAudioRendererWorkBufferSizeERKNS0_22AudioRendererParameterE,
                                aparam);
    const u64 awork = audio_mem(awork_size);
    bool sound = u32(CALL(main_plt__ZN2nn5audio17OpenAudioRendererEPNS0_19AudioRendererHandleEPNS_2os11SystemEventERKNS0_22AudioRendererParameterEPvm,
                          ahandle, aevent, aparam, awork, awork_size)) == 0;
    if (!sound) fprintf(stderr, "standin: OpenAudioRenderer failed\n");
    if (sound) {
        const u64 csize = CALL(main_plt__ZN2nn5audio36GetAudioRendererConfigWorkBufferSizeERKNS0_22AudioRendererParameterE,
                               aparam);
        const u64 cbuf = audio_mem(csize);
        CALL(main_plt__ZN2nn5audio29InitializeAudioRendererConfigEPNS0_19AudioRendererConfigERKNS0_22AudioRendererParameterEPvm,
             aconfig, aparam, cbuf, csize);
        CALL(main_plt__ZN2nn5audio15AcquireFinalMixEPNS0_19AudioRendererConfigEPNS0_12FinalMixTypeEi, aconfig, fmix, 2);
        CALL(main_plt__ZN2nn5audio13AcquireSubMixEPNS0_19AudioRendererConfigEPNS0_10SubMixTypeEii, aconfig, smix,
             48000, 2);
        CALL(main_plt__ZN2nn5audio20SetSubMixDestinationEPNS0_19AudioRendererConfigEPNS0_10SubMixTypeEPNS0_12FinalMixTypeE,
             aconfig, smix, fmix);
        for (int b = 0; b < 2; b++)
            CALL_F(main_plt__ZN2nn5audio18SetSubMixMixVolumeEPNS0_10SubMixTypeEPNS0_12FinalMixTypeEfii, smix, fmix,
                   1.0f, b, b);

        // The tone's samples and the clip's frames, made as the game starts.
        const u64 tone = audio_mem(2 * kToneSamples);
        for (int n = 0; n < kToneSamples; n++)
            mem<int16_t>(tone + 2 * u64(n)) =
                int16_t(lrint(kToneAmplitude * sin(2 * M_PI * kToneHz * (n + 0.5) / 48000.0)));
        const u64 clip = audio_mem(8 * kClipFrames);
        for (int f = 0; f < kClipFrames; f++) {
            mem<u8>(clip + 8 * u64(f)) = u8(kClipScale);   // coefficient pair 0: the last sample plus the step
            const u8 code = u8(f % 2 == 0 ? kClipCode : 16 - kClipCode);
            for (int b = 1; b < 8; b++) mem<u8>(clip + 8 * u64(f) + u64(b)) = u8(code << 4 | code);
        }
        mem<int16_t>(coef) = 2048;

        const struct {
            u64 voice, wb, data, data_size;
            u32 format;
            int32_t samples;
            bool loop;
            u64 extra, extra_size;
        } voices[2] = {{tone_voice, tone_wb, tone, 2 * kToneSamples, kFormatPcm16, kToneSamples, true, 0, 0},
                       {clip_voice, clip_wb, clip, 8 * kClipFrames, kFormatAdpcm, 14 * kClipFrames, false, coef, 32}};
        for (const auto& v : voices) {
            sound = sound &&
                    (CALL(main_plt__ZN2nn5audio16AcquireVoiceSlotEPNS0_19AudioRendererConfigEPNS0_9VoiceTypeEiiNS0_12SampleFormatEiPKvm,
                          aconfig, v.voice, 48000, 1, v.format, 0, v.extra, v.extra_size) &
                     1);
            if (!sound) break;
            CALL(main_plt__ZN2nn5audio19SetVoiceDestinationEPNS0_19AudioRendererConfigEPNS0_9VoiceTypeEPNS0_10SubMixTypeE,
                 aconfig, v.voice, smix);
            for (int b = 0; b < 2; b++)
                CALL_F(main_plt__ZN2nn5audio17SetVoiceMixVolumeEPNS0_9VoiceTypeEPNS0_10SubMixTypeEfii, v.voice, smix,
                       1.0f, 0, b);
            WaveBuffer w{};
            w.address = v.data;
            w.size = v.data_size;
            w.end = v.samples;
            w.loop = v.loop;
            w.loop_count = v.loop ? -1 : 0;
            memcpy(reinterpret_cast<void*>(v.wb), &w, sizeof w);
            CALL(main_plt__ZN2nn5audio16AppendWaveBufferEPNS0_9VoiceTypeEPKNS0_10WaveBufferE, v.voice, v.wb);
            CALL(main_plt__ZN2nn5audio17SetVoicePlayStateEPNS0_9VoiceTypeENS1_9PlayStateE, v.voice, kPlayStarted);
        }
        if (!sound) fprintf(stderr, "standin: no voice for the sound\n");
    }
    if (sound) CALL(main_plt__ZN2nn5audio18StartAudioRendererENS0_19AudioRendererHandleE, mem<u64>(ahandle),
                    mem<u64>(ahandle + 8));
    bool clip_back = false;   // the clip was given back and waits for its next start

    const u64 start = rt_ticks();
    for (long frame = 0; frames < 0 || frame < frames; frame++) {
        int k = int(frame % kPatterns);
        u32 shift = 0;
        if (frames < 0) {
            const u64 t = rt_ticks() - start;
            k = int(t / kTicksPerSecond % kPatterns);
            shift = u32(t * kColumnsPerSecond / kTicksPerSecond % kComputeSize);
        }
        // The pads, once a frame: a new press shows in this frame.
        CALL(main_plt__ZN2nn3hid13GetNpadStatesEPNS0_16NpadFullKeyStateEiRKj, hid + 8, 1, hid);
        CALL(main_plt__ZN2nn3hid13GetNpadStatesEPNS0_17NpadHandheldStateEiRKj, hid + 8 + kNpadState, 1, hid + 4);
        const u64 buttons = (mem<u64>(hid + 16) | mem<u64>(hid + 16 + kNpadState)) & kButtons;
        if (buttons & ~held) clear_index = (clear_index + 1) % kPatterns;
        held = buttons;

        // The sound's update, once a frame.
        if (sound) {
            if (CALL(main_plt__ZN2nn5audio21GetReleasedWaveBufferEPNS0_9VoiceTypeE, clip_voice) == clip_wb)
                clip_back = true;
            if (clip_back && frame % kClipEvery == 0)
                clip_back = !(CALL(main_plt__ZN2nn5audio16AppendWaveBufferEPNS0_9VoiceTypeEPKNS0_10WaveBufferE,
                                   clip_voice, clip_wb) &
                              1);
            const u32 r = u32(CALL(main_plt__ZN2nn5audio26RequestUpdateAudioRendererENS0_19AudioRendererHandleEPKNS0_19AudioRendererConfigE,
                                   mem<u64>(ahandle), mem<u64>(ahandle + 8), aconfig));
            if (r != 0) {
                fprintf(stderr, "standin: RequestUpdateAudioRenderer answered %#x\n", r);
                rt_brk(c, 0x5c04, main___gfx_calls);
            }
        }

        NV(WindowAcquireTexture, win, acquired, index);
        const u32 idx = mem<u32>(index);
        memcpy(reinterpret_cast<void*>(clear), kClear[(k + clear_index) % kPatterns], 16);
        memcpy(reinterpret_cast<void*>(sclear), kScissorClear[k], 16);
        memcpy(reinterpret_cast<void*>(flat_rgba), reinterpret_cast<const void*>(main_gfx_flat_colors + 16 * k), 16);
        const u32 fw[4] = {u32(k), shift, 0, 0};
        memcpy(reinterpret_cast<void*>(frame_word), fw, 16);
        memset(reinterpret_cast<void*>(h.pool_mem(cs_copy)), 0xa5, cs_bytes);
        memset(reinterpret_cast<void*>(h.pool_mem(reports)), 0, 64);

        if (temporal) {
            // The camera of this frame and the previous one's.
            float* cam = reinterpret_cast<float*>(h.pool_mem(ub_cam));
            const int step = int(frame % kTmpPeriod);
            camera_of(cam, kTmpPan[0] * step, kTmpPan[1] * step);
            memcpy(cam + 96, cam + 12, 16 * sizeof(float));
            if (frame > 0) {
                float prev[128];
                const int ps = int((frame - 1) % kTmpPeriod);
                camera_of(prev, kTmpPan[0] * ps, kTmpPan[1] * ps);
                memcpy(cam + 96, prev + 12, 16 * sizeof(float));
            }
            NV(CommandBufferAddCommandMemory, cmd, pool, cmd_off, kCommandSize);
            NV(CommandBufferAddControlMemory, cmd, h.base + kControl, kControlSize);
            NV(CommandBufferBeginRecording, cmd);
            NV(CommandBufferSetTexturePool, cmd, tp);
            NV(CommandBufferSetSamplerPool, cmd, sp);
            NV(CommandBufferBindBlendState, cmd, blend);
            NV(CommandBufferBindColorState, cmd, color);
            NV(CommandBufferBindChannelMaskState, cmd, chmask);
            NV(CommandBufferBindMultisampleState, cmd, ms);
            NV(CommandBufferBindPolygonState, cmd, poly);
            // The scene pass: the quad on the ground plane through the camera.
            mem<u64>(tcolors) = target;
            NV(CommandBufferSetRenderTargets, cmd, 1, tcolors, 0, depth, 0);
            NV(CommandBufferSetViewports, cmd, 0, 1, viewport);
            NV(CommandBufferSetScissor, cmd, 0, 0, kTargetW, kTargetH);
            memcpy(reinterpret_cast<void*>(clear), kTmpClear, 16);
            NV(CommandBufferClearColor, cmd, 0, clear, 15);
            fv(c, 0, 1.0f);
            NV(CommandBufferClearDepthStencil, cmd, 1, 0, 0);
            NV(CommandBufferBindDepthStencilState, cmd, ds_less);
            NV(CommandBufferBindProgram, cmd, prog_scene, 0x3);
            NV(CommandBufferBindVertexAttribState, cmd, 2, attr_tex);
            NV(CommandBufferBindVertexStreamState, cmd, 1, stream_tex);
            NV(CommandBufferBindVertexBuffer, cmd, 0, gpu + vt, size_gfx_verts_textured);
            NV(CommandBufferBindUniformBuffer, cmd, 0, 1, gpu + ub_cam, kCameraBytes);
            NV(CommandBufferBindTexture, cmd, 1, 0, handle[kTmpTex]);
            NV(CommandBufferDrawArrays, cmd, 5, kTmpSceneVertex, 4);
            // The anti-aliasing passes, full-screen: edges of the scene,
            // weights of the edges, the blend of the scene.
            NV(CommandBufferBindDepthStencilState, cmd, ds_off);
            const u64 aa_target[3] = {ttex[0], ttex[1], ttex[2]};
            const u64 aa_input[3] = {thandle[0], thandle[1], thandle[0]};
            for (int p = 0; p < 3; p++) {
                NV(CommandBufferBarrier, cmd, 0x12);
                mem<u64>(tcolors) = aa_target[p];
                NV(CommandBufferSetRenderTargets, cmd, 1, tcolors, 0, 0, 0);
                NV(CommandBufferBindProgram, cmd, tprog[1 + p], 0x3);
                NV(CommandBufferBindTexture, cmd, 1, 0, aa_input[p]);
                NV(CommandBufferDrawArrays, cmd, 5, kTmpFullVertex, 4);
            }
            // The upscale: the blended picture doubled into the output.
            NV(CommandBufferBarrier, cmd, 0x12);
            NV(CommandBufferBindProgram, cmd, prog_up, 0x20);
            NV(CommandBufferBindTexture, cmd, 5, 0, thandle[3]);
            NV(CommandBufferBindImage, cmd, 5, 1, out_image);
            NV(CommandBufferDispatchCompute, cmd, (kTmpOutW + 7) / 8, (kTmpOutH + 7) / 8, 1);
            NV(CommandBufferBarrier, cmd, 0x13);
            // The HUD over the output, upright.
            mem<u64>(tcolors) = ttex[3];
            NV(CommandBufferSetRenderTargets, cmd, 1, tcolors, 0, 0, 0);
            NV(CommandBufferSetViewports, cmd, 0, 1, tviewport);
            NV(CommandBufferSetScissor, cmd, 0, 0, kTmpOutW, kTmpOutH);
            NV(CommandBufferBindProgram, cmd, prog_flat, 0x3);
            NV(CommandBufferBindVertexAttribState, cmd, 1, attr_flat);
            NV(CommandBufferBindVertexStreamState, cmd, 1, stream_flat);
            NV(CommandBufferBindVertexBuffer, cmd, 0, gpu + vf, size_gfx_verts_flat);
            NV(CommandBufferBindUniformBuffer, cmd, 1, 0, gpu + ub_hud, 16);
            NV(CommandBufferDrawArrays, cmd, 5, kTmpHudVertex, 4);
            // Into the window's texture.
            NV(CommandBufferCopyTextureToTexture, cmd, ttex[3], 0, tregion, mem<u64>(wintex + 8 * idx), 0, tregion,
               0);
            mem<u64>(handles) = NV(CommandBufferEndRecording, cmd);
            NV(QueueSubmitCommands, queue, 1, handles);
            NV(QueuePresentTexture, queue, win, idx);
            NV(QueueFenceSync, queue, sync, 0, 0);
            NV(SyncWait, sync, kForever);
            if (frames >= 0) fprintf(stderr, "standin: frame %u temporal pan %d\n", unsigned(frame), step);
        } else {
            NV(CommandBufferAddCommandMemory, cmd, heavy ? pool_heavy : pool, heavy ? kHeavyCmdOff : cmd_off,
               heavy ? kHeavyCommandSize : kCommandSize);
            NV(CommandBufferAddControlMemory, cmd, h.base + kControl, kControlSize);
            NV(CommandBufferBeginRecording, cmd);
            NV(CommandBufferSetTexturePool, cmd, tp);
            NV(CommandBufferSetSamplerPool, cmd, sp);

            // The pattern of frame k, copied into its texture and into a buffer.
            NV(CommandBufferBindProgram, cmd, prog_cs, 0x20);
            NV(CommandBufferBindUniformBuffer, cmd, 5, 0, gpu + ub_pat, 80);
            NV(CommandBufferBindStorageBuffer, cmd, 5, 0, gpu + cs_out, cs_bytes);
            NV(CommandBufferUpdateUniformBuffer, cmd, gpu + ub_pat, 80, 64, 16, frame_word);
            NV(CommandBufferDispatchCompute, cmd, 1, 1, 1);
            NV(CommandBufferBarrier, cmd, 0x3);
            NV(CommandBufferCopyBufferToTexture, cmd, gpu + cs_out, tex[kPatternTex], 0, region_pat, 0);
            NV(CommandBufferCopyBufferToBuffer, cmd, gpu + cs_out, gpu + cs_copy, cs_bytes, 0);
            NV(CommandBufferBarrier, cmd, 0x3);

            // The offscreen target: an image clear, a scissored clear.
            NV(CommandBufferSetRenderTargets, cmd, 1, colors, 0, depth, 0);
            NV(CommandBufferSetViewports, cmd, 0, 1, viewport);
            NV(CommandBufferSetScissor, cmd, 0, 0, kTargetW, kTargetH);
            NV(CommandBufferClearColor, cmd, 0, clear, 15);
            fv(c, 0, 1.0f);
            NV(CommandBufferClearDepthStencil, cmd, 1, 0, 0);
            NV(CommandBufferSetScissor, cmd, kScissor[0], kScissor[1], kScissor[2], kScissor[3]);
            NV(CommandBufferClearColor, cmd, 0, sclear, 15);
            NV(CommandBufferSetScissor, cmd, 0, 0, kTargetW, kTargetH);
            NV(CommandBufferBindBlendState, cmd, blend);
            NV(CommandBufferBindColorState, cmd, color);
            NV(CommandBufferBindChannelMaskState, cmd, chmask);
            NV(CommandBufferBindMultisampleState, cmd, ms);
            NV(CommandBufferBindPolygonState, cmd, poly);
            NV(CommandBufferBindDepthStencilState, cmd, ds_off);

            // A NEAREST-sampled quad of each texture.
            NV(CommandBufferBindProgram, cmd, prog_tex, 0x3);
            NV(CommandBufferBindVertexAttribState, cmd, 2, attr_tex);
            NV(CommandBufferBindVertexStreamState, cmd, 1, stream_tex);
            NV(CommandBufferBindVertexBuffer, cmd, 0, gpu + vt, size_gfx_verts_textured);
            for (int q = 0; q < kQuads; q++) {
                NV(CommandBufferBindTexture, cmd, 1, 0, handle[kQuadTex[q]]);
                NV(CommandBufferDrawArrays, cmd, 5, 4 * q, 4);
            }

            // The heavy scene's passes, without the depth and with it by turns
            // (the last one with it, as the flat quad needs), a texture bound
            // for every draw.
            for (int p = 0; heavy && p < kHeavyPasses; p++) {
                NV(CommandBufferSetRenderTargets, cmd, 1, colors, 0, p % 2 ? depth : 0, 0);
                NV(CommandBufferBindVertexBuffer, cmd, 0, gpu_heavy + 64ull * kHeavyPerPass * p, 64ull * kHeavyPerPass);
                for (int j = 0; j < kHeavyPerPass; j++) {
                    NV(CommandBufferBindTexture, cmd, 1, 0, handle[kHeavyTex[(p * kHeavyPerPass + j) % kHeavyTextures]]);
                    NV(CommandBufferDrawArrays, cmd, 5, 4 * j, 4);
                }
            }
            static_assert(kHeavyPasses % 2 == 0, "the last heavy pass has the depth");

            // The flat quad in this frame's colour, then the depth-tested one
            // behind it, counted by the samples-passed counter.
            NV(CommandBufferBindProgram, cmd, prog_flat, 0x3);
            NV(CommandBufferBindVertexAttribState, cmd, 1, attr_flat);
            NV(CommandBufferBindVertexStreamState, cmd, 1, stream_flat);
            NV(CommandBufferBindVertexBuffer, cmd, 0, gpu + vf, size_gfx_verts_flat);
            NV(CommandBufferBindUniformBuffer, cmd, 1, 0, gpu + ub_flat, 16);
            NV(CommandBufferBindDepthStencilState, cmd, ds_less);
            NV(CommandBufferUpdateUniformBuffer, cmd, gpu + ub_flat, 16, 0, 16, flat_rgba);
            NV(CommandBufferDrawArrays, cmd, 5, 0, 4);
            mem<u64>(handles) = NV(CommandBufferEndRecording, cmd);
            NV(QueueSubmitCommands, queue, 1, handles);

            // The second submission binds what it draws with again: the target,
            // the flat program and the LESS test over the depth the flat quad left.
            NV(CommandBufferAddCommandMemory, cmd_count, pool, cmd_count_off, kCommandSize);
            NV(CommandBufferAddControlMemory, cmd_count, h.base + kControl + kControlSize, kControlSize);
            NV(CommandBufferBeginRecording, cmd_count);
            NV(CommandBufferSetRenderTargets, cmd_count, 1, colors, 0, depth, 0);
            NV(CommandBufferSetViewports, cmd_count, 0, 1, viewport);
            NV(CommandBufferSetScissor, cmd_count, 0, 0, kTargetW, kTargetH);
            NV(CommandBufferBindBlendState, cmd_count, blend);
            NV(CommandBufferBindColorState, cmd_count, color);
            NV(CommandBufferBindChannelMaskState, cmd_count, chmask);
            NV(CommandBufferBindMultisampleState, cmd_count, ms);
            NV(CommandBufferBindPolygonState, cmd_count, poly);
            NV(CommandBufferBindDepthStencilState, cmd_count, ds_less);
            NV(CommandBufferBindProgram, cmd_count, prog_flat, 0x3);
            NV(CommandBufferBindVertexAttribState, cmd_count, 1, attr_flat);
            NV(CommandBufferBindVertexStreamState, cmd_count, 1, stream_flat);
            NV(CommandBufferBindVertexBuffer, cmd_count, 0, gpu + vf, size_gfx_verts_flat);
            NV(CommandBufferBindUniformBuffer, cmd_count, 1, 0, gpu + ub_flat, 16);
            NV(CommandBufferResetCounter, cmd_count, 1);
            NV(CommandBufferUpdateUniformBuffer, cmd_count, gpu + ub_flat, 16, 0, 16, depth_rgba);
            NV(CommandBufferDrawArrays, cmd_count, 5, 4, 4);
            NV(CommandBufferReportCounter, cmd_count, 1, gpu + reports);
            NV(CommandBufferReportCounter, cmd_count, 0, gpu + reports + 16);

            // Into the window's texture.
            NV(CommandBufferCopyTextureToTexture, cmd_count, target, 0, region, mem<u64>(wintex + 8 * idx), 0, region,
               0);
            mem<u64>(handles) = NV(CommandBufferEndRecording, cmd_count);
            NV(QueueSubmitCommands, queue, 1, handles);
            NV(QueuePresentTexture, queue, win, idx);
            NV(QueueFenceSync, queue, sync, 0, 0);
            NV(SyncWait, sync, kForever);

            // What the CPU reads back, logged by a counted run.
            const u8* rep = reinterpret_cast<const u8*>(h.pool_mem(reports));
            u64 samples, stamp;
            memcpy(&samples, rep, 8);
            memcpy(&stamp, rep + 24, 8);
            const void* out = reinterpret_cast<const void*>(h.pool_mem(cs_out));
            const void* copy = reinterpret_cast<const void*>(h.pool_mem(cs_copy));
            u32 word;
            memcpy(&word, static_cast<const u8*>(copy) + 4 * (3 * kComputeSize + 5), 4);
            if (frames >= 0)
                fprintf(stderr, "standin: frame %u compute %08x samples %llu timestamp %s copy %s\n", unsigned(frame),
                        word, (unsigned long long)samples, stamp ? "nonzero" : "zero",
                        memcmp(out, copy, cs_bytes) ? "bad" : "ok");

        }

        // The save: the file (made by the first save), this frame's number in
        // it, the commit.
        if (saves && frame % kSaveEvery == kSaveEvery - 1) {
            CALL(main_plt__ZN2nn2fs10CreateFileEPKcl, save_path, kSaveSize);
            u32 r = u32(CALL(main_plt__ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci, save, save_path, 2));
            if (r == 0) {
                const u64 data[2] = {u64(frame), ~u64(frame)};
                memcpy(reinterpret_cast<void*>(save + 8), data, sizeof data);
                mem<u32>(save + 24) = 0;
                r = u32(CALL(main_plt__ZN2nn2fs9WriteFileENS0_10FileHandleElPKvmRKNS0_11WriteOptionE, mem<u64>(save),
                             0, save + 8, kSaveSize, save + 24));
                CALL(main_plt__ZN2nn2fs9CloseFileENS0_10FileHandleE, mem<u64>(save));
            }
            if (r == 0) r = u32(CALL(main_plt__ZN2nn2fs6CommitEPKc, save + 32));
            if (r != 0) fprintf(stderr, "standin: the save of frame %ld failed (%#x)\n", frame, r);
        }
    }
    if (sound) {
        CALL(main_plt__ZN2nn5audio17StopAudioRendererENS0_19AudioRendererHandleE, mem<u64>(ahandle),
             mem<u64>(ahandle + 8));
        CALL(main_plt__ZN2nn5audio18CloseAudioRendererENS0_19AudioRendererHandleE, mem<u64>(ahandle),
             mem<u64>(ahandle + 8));
    }
    frame_pop(c, 16);
}
