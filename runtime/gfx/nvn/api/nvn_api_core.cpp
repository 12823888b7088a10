// The NVN device (limits, handles, window origin and depth mode) and the
// entry points that are accepted without a GPU effect.
#include <math.h>
#include <string.h>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"

// Answers device queries from a constant table and bit arithmetic, and keeps each device's flags,
// window origin, depth mode and debug callback in the record that nvnDeviceInitialize clears and
// marks. Entry points take their arguments from the guest registers in c and put a result in
// c->x[0]. The depth mode is also mirrored in a process-wide atomic, read through
// nvn_depth_minus_w. Calls that need no rendering work get a fixed answer or an empty body.
// Settings that are not honoured log through once flags, so a game that repeats them every frame
// does not flood the log.
NVN_LINKED(nvn_api_core);

namespace {

// Device limits by property number, for NVN 1.80 and later.
constexpr int k_devinfo_180[170] = {
    231, 39, 14, 65536, 256, 8, 32, 4, 16, 32,
    16, 4, 4, 4, 32, 32, 32, 256, 256, 4,
    8, 512, 256, 2, 256, 4096, 16384, 16, 1024, 1024,
    64, 1024, 2147483647, 65535, 65535, 8, 1048576, 4096, 16, 4096,
    1, 1, 1, 262144, 16, 2048, 201, 201, 20, 0,
    1, 8, 8, 4, 32, 128, 32, 128, 65536, 1,
    4, 16384, 134217728, 2048, 16384, 16384, 1, 1, 1, 1,
    5, 1, 1, 1, 1, 1, 1, 16, 2048, 32,
    4096, 65536, 65536, 256, 16384, 262144, 4096, 1, 4, 2,
    0, 4096, 16384, 4096, 128, 32, 65535, 1, 0, 256,
    16, 65535, 65535, 256, 1, 16, 16, 16, 1, 1,
    1, 256, 0, 16, 8, 16, 32, 31, 536870912, 16777216,
    16777216, 1073741824, 32, 1, 64, 0, 1, 2147483647, 32, 32,
    4194303, 512, 256, 32, 16383, 0, 8, 0, 0, 4,
    256, 16, 0, 1, 31, 0, 64, 1, 58368, 24576,
    0, 256, 262144, 0, 0, 0, 201, 14, 201, 20,
    163840, 8, 4, 256, 256, 4, 65536, 201, 5, 1,
};
// Where the older table differs.
struct DevDiff {
    int prop, value;
};
// Only the differing entries are kept here. Property 0x1, for example, reads 39 in the newer table
// and 16 in the older one.
constexpr DevDiff k_devinfo_100_diff[] = {{0x1, 16}, {0x30, 11}, {0x7f, 65535}, {0x82, 65535},
                                          {0x98, 131072}, {0x9d, 11}, {0x9f, 11}};

// Process-wide, not per device: the last depth mode set on whichever device wins. 1 means near is
// at -w.
std::atomic<int> g_depth_minus_w{0};
// The last serial handed out. 0 means none yet, so 0 can stand for "no serial".
std::atomic<uint64_t> g_serial{0};
std::atomic<uint64_t> g_debug_domain{0};
// Indexed directly by property number, so its size must match k_devinfo_180.
uint8_t g_prop_logged[170];

// The game's version number; without a loaded game the supported one.
int game_version_number(void)
{
    // 1000 is above 179, so with no game loaded nvn_device_info takes the newer table.
    return rt_game_if_loaded() ? rt_version()->number : 1000;
}

// Logs a line once per flag, whichever thread gets there first.
bool once(uint8_t* flag) { return __atomic_exchange_n(flag, 1, __ATOMIC_RELAXED) == 0; }

}  // namespace

// Looks the property up in the short difference list first for old versions, then falls back to
// the common table.
int nvn_device_info(int version, uint32_t prop)
{
    // 169 is the last index of the 170 entries. nvnDeviceGetInteger also relies on this check
    // before it indexes g_prop_logged. The type is unsigned, so a negative property from the game
    // is rejected too.
    if (prop > 169)
        rt_fatal("nvn: unsupported NVN device property %#x", prop);
    // Version 179 scans the seven differences and 180 skips them. A property that is not in the
    // list has the same value in both tables.
    if (version <= 179)
        for (const DevDiff& d : k_devinfo_100_diff)
            if ((uint32_t)d.prop == prop)
                return d.value;
    return k_devinfo_180[prop];
}

// Relaxed order is enough because the flag stands alone: no other data is published through it.
int nvn_depth_minus_w(void) { return g_depth_minus_w.load(std::memory_order_relaxed); }
// Any nonzero argument is stored as 1, so readers can compare or combine the value directly.
void nvn_depth_minus_w_set(int on) { g_depth_minus_w.store(on ? 1 : 0, std::memory_order_relaxed); }
// fetch_add returns the old count, so the first caller gets 1 and two threads cannot get the same
// number.
uint64_t nvn_new_serial(void) { return g_serial.fetch_add(1, std::memory_order_relaxed) + 1; }

// ---- device -------------------------------------------------------------------------
NVN_PROC(nvnDeviceBuilderSetDefaults) { nvn_ptr<dev_builder_t>(c, 0)->flags = 0; }
// Replaces the whole flag word. Bits from an earlier call are not merged in.
NVN_PROC(nvnDeviceBuilderSetFlags) { nvn_ptr<dev_builder_t>(c, 0)->flags = nvn_u32(c, 1); }
NVN_PROC(nvnDeviceBuilderGetFlags) { c->x[0] = nvn_ptr<dev_builder_t>(c, 0)->flags; }

NVN_PROC(nvnDeviceInitialize)
{
    dev_t_* d = nvn_ptr<dev_t_>(c, 0);
    const dev_builder_t* b = nvn_ptr<dev_builder_t>(c, 1);
    // Must come before the fields are set. It also drops any debug callback, origin and depth mode
    // left in the game's memory by an earlier device.
    memset(d, 0, sizeof *d);
    d->magic = NVN_MAGIC_DEV;
    d->flags = b->flags;
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: DeviceInitialize %p flags %#x, back end %s", (void*)d, d->flags, gfx_backend()->name);
    // There is no failure path; the game sees 1 for success.
    c->x[0] = 1;
}

// Only the mark goes. The other fields keep their values until the record is initialised again.
NVN_PROC(nvnDeviceFinalize) { nvn_ptr<dev_t_>(c, 0)->magic = 0; }
NVN_PROC(nvnDeviceGetFlags) { c->x[0] = nvn_ptr<dev_t_>(c, 0)->flags; }

NVN_PROC(nvnDeviceGetInteger)
{
    uint32_t prop = nvn_u32(c, 1);
    // The lookup has to run before the log line below, since it is what stops a property beyond
    // the end of g_prop_logged.
    int v = nvn_device_info(game_version_number(), prop);
    *nvn_ptr<int>(c, 2) = v;
    // The trace bit is tested first so that a query made while tracing is off does not use up the
    // property's one log line.
    if ((rt_trace & RT_TRACE_GFX) && once(&g_prop_logged[prop]))
        rt_log("nvn: DeviceGetInteger %#x -> %d", prop, v);
}

// Packs both ids into one handle: texture in bits 0 to 19, sampler from bit 20. Texture 5 with
// sampler 3 gives 0x300005.
NVN_PROC(nvnDeviceGetTextureHandle)
{
    uint32_t tex = nvn_u32(c, 1), samp = nvn_u32(c, 2);
    // The limits are the widths of the two fields, 20 and 12 bits, so the handle fits in 32 bits.
    // A larger texture id would spill into the sampler's bits.
    if (tex > 0xFFFFF || samp > 4095)
        rt_fatal("nvn: texture handle ids out of range %d/%d", (int)tex, (int)samp);
    c->x[0] = (uint64_t)samp << 20 | tex;
}

NVN_PROC(nvnDeviceGetTexelFetchHandle)
{
    uint32_t tex = nvn_u32(c, 1);
    if (tex > 0xFFFFF)
        rt_fatal("nvn: texel fetch id out of range %d", (int)tex);
    // No sampler takes part, so the bits from 20 upwards stay 0.
    c->x[0] = tex;
}

// Sign-extended to 64 bits: an id of -1 fills the whole register with ones.
NVN_PROC(nvnDeviceGetImageHandle) { c->x[0] = (uint64_t)(int64_t)nvn_i32(c, 1); }
NVN_PROC(nvnDeviceGetSeparateTextureHandle) { c->x[0] = (uint64_t)(int64_t)nvn_i32(c, 1); }
// The cast binds before the shift, so the shift is done in 64 bits. Sampler 3 gives 0x300000,
// which ORed with a separate texture handle has the layout nvnDeviceGetTextureHandle builds.
NVN_PROC(nvnDeviceGetSeparateSamplerHandle) { c->x[0] = (uint64_t)(int64_t)nvn_i32(c, 1) << 20; }

NVN_PROC(nvnDeviceInstallDebugCallback)
{
    dev_t_* d = nvn_ptr<dev_t_>(c, 0);
    // Disabling is stored as a null callback, so code that calls it needs to test only the
    // pointer. The user data is stored in either case.
    d->dbg_cb = nvn_bool(c, 3) ? nvn_ptr<void>(c, 1) : nullptr;
    d->dbg_data = nvn_ptr<void>(c, 2);
}

NVN_PROC(nvnDeviceSetWindowOriginMode)
{
    uint32_t mode = nvn_u32(c, 1);
    // Kept in the device record only. Unlike the depth mode it has no process-wide copy.
    nvn_ptr<dev_t_>(c, 0)->origin = mode;
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: window origin %s", mode ? "upper left (as D3D and Vulkan)" : "lower left (GL)");
}

NVN_PROC(nvnDeviceSetDepthMode)
{
    uint32_t mode = nvn_u32(c, 1);
    nvn_ptr<dev_t_>(c, 0)->depth_mode = mode;
    // Mode 0 is the one with near at -w, hence the inverted test. With the mapping (z+w)/2, z = -w
    // becomes 0 and z = w stays w.
    nvn_depth_minus_w_set(mode == 0);
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: depth mode %s",
               mode ? "near is 0 (as D3D and Vulkan)" : "near is -w (GL): vertex shaders map z to (z+w)/2");
}

// The fast-clear registrations all answer 0 and remember nothing about the value passed.
NVN_PROC(nvnDeviceRegisterFastClearColor) { c->x[0] = 0; }
NVN_PROC(nvnDeviceRegisterFastClearColori) { c->x[0] = 0; }
NVN_PROC(nvnDeviceRegisterFastClearColorui) { c->x[0] = 0; }
NVN_PROC(nvnDeviceRegisterFastClearDepth) { c->x[0] = 0; }
NVN_PROC(nvnDeviceRegisterFastClearColorIndex) { c->x[0] = 0; }
NVN_PROC(nvnDeviceRegisterFastClearColoriIndex) { c->x[0] = 0; }
NVN_PROC(nvnDeviceRegisterFastClearColoruiIndex) { c->x[0] = 0; }
NVN_PROC(nvnDeviceRegisterFastClearStencil) { c->x[0] = 0; }
NVN_PROC(nvnDeviceFinalizeCommandHandle) {}
NVN_PROC(nvnDeviceIsExternalDebuggerAttached) { c->x[0] = 0; }
// The factor 32 turns ticks into nanoseconds and appears again in the next call. Change both
// together, or current time and counter timestamps can no longer be compared.
NVN_PROC(nvnDeviceGetCurrentTimestampInNanoseconds) { c->x[0] = rt_ticks() * 32; }
NVN_PROC(nvnDeviceGetTimestampInNanoseconds) { c->x[0] = nvn_ptr<NVNcounterData>(c, 1)->timestamp * 32; }
// Ids start at 1, as fetch_add returns the value before the addition.
NVN_PROC(nvnDeviceGenerateDebugDomainId) { c->x[0] = g_debug_domain.fetch_add(1) + 1; }

// ---- fixed answers ----------------------------------------------------------------------
NVN_PROC(nvnQueueBuilderGetRayTracingMemorySize)
{
    // The output pointer may be null; the size is then reported only through the return register,
    // which is 0 as well.
    if (uint32_t* out = nvn_ptr<uint32_t>(c, 1))
        *out = 0;
    c->x[0] = 0;
}
NVN_PROC(nvnQueueGetTotalRayTracingMemoryUsed) { c->x[0] = 0; }
// Answers 1 at once, without looking at the sync object or waiting.
NVN_PROC(nvnQueueWaitSync) { c->x[0] = 1; }
// A fixed 64 KiB, whatever the builder holds.
NVN_PROC(nvnDlssNetworkBuilderGetStorageSize) { c->x[0] = 0x10000; }
NVN_PROC(nvnDlssNetworkResize) { c->x[0] = 1; }
NVN_PROC(nvnWindowBuilderGetColorSpace) { c->x[0] = 0; }

// ---- no effect, no answer --------------------------------------------------------------
#define NVN_IGNORED(name) NVN_PROC(name) {}
// An empty body leaves c->x[0] as the caller set it, so this macro suits only calls whose result
// nobody reads. A call that needs an answer belongs in the section above.
NVN_IGNORED(nvnDeviceSetDebugLabel)
NVN_IGNORED(nvnQueueSetDebugLabel)
NVN_IGNORED(nvnWindowSetDebugLabel)
NVN_IGNORED(nvnMemoryPoolSetDebugLabel)
NVN_IGNORED(nvnTexturePoolSetDebugLabel)
NVN_IGNORED(nvnSamplerPoolSetDebugLabel)
NVN_IGNORED(nvnBufferSetDebugLabel)
NVN_IGNORED(nvnTextureSetDebugLabel)
NVN_IGNORED(nvnSamplerSetDebugLabel)
NVN_IGNORED(nvnCommandBufferSetDebugLabel)
NVN_IGNORED(nvnSyncSetDebugLabel)
NVN_IGNORED(nvnCommandBufferPushDebugGroupStatic)
NVN_IGNORED(nvnCommandBufferPushDebugGroupDynamic)
NVN_IGNORED(nvnCommandBufferPushDebugGroup)
NVN_IGNORED(nvnCommandBufferPopDebugGroup)
NVN_IGNORED(nvnCommandBufferPopDebugGroupId)
NVN_IGNORED(nvnCommandBufferInsertDebugMarkerStatic)
NVN_IGNORED(nvnCommandBufferInsertDebugMarkerDynamic)
NVN_IGNORED(nvnCommandBufferInsertDebugMarker)
NVN_IGNORED(nvnCommandBufferInsertCheckpointStatic)
NVN_IGNORED(nvnCommandBufferInsertCheckpointDynamic)
NVN_IGNORED(nvnDeviceSetAutomaticCheckpointsMask)
NVN_IGNORED(nvnCommandBufferSetTiledCacheAction)
NVN_IGNORED(nvnCommandBufferSetTiledCacheTileSize)
NVN_IGNORED(nvnCommandBufferSetSubpixelPrecisionBias)
NVN_IGNORED(nvnCommandBufferDiscardColor)
NVN_IGNORED(nvnCommandBufferDiscardDepthStencil)
NVN_IGNORED(nvnCommandBufferSaveZCullData)
NVN_IGNORED(nvnCommandBufferRestoreZCullData)
NVN_IGNORED(nvnCommandBufferOverrideSubtileSize)
NVN_IGNORED(nvnCommandBufferSetZCullZF32CompressionEnable)
NVN_IGNORED(nvnCommandBufferSetConservativeRasterDilate)
NVN_IGNORED(nvnQueueBuilderSetPrimaryQueue)
NVN_IGNORED(nvnQueueBuilderSetRayTracingMemorySize)
// Accepted by the table with no effect of their own.
NVN_IGNORED(nvnBufferInvalidateMappedRange)
NVN_IGNORED(nvnTextureFlushTexels)
NVN_IGNORED(nvnTextureInvalidateTexels)
NVN_IGNORED(nvnCommandBufferSetColorReductionEnable)
NVN_IGNORED(nvnCommandBufferSetColorReductionThresholds)
NVN_IGNORED(nvnCommandBufferSetPatchSize)
NVN_IGNORED(nvnCommandBufferSetShaderScratchMemory)
NVN_IGNORED(nvnCommandBufferWaitSync)
NVN_IGNORED(nvnQueueFlush)
NVN_IGNORED(nvnWindowFinalize)
NVN_IGNORED(nvnWindowSetHdrContentMetadata)
NVN_IGNORED(nvnWindowSetHdrDisplayMetadata)
NVN_IGNORED(nvnWindowBuilderSetColorSpace)
NVN_IGNORED(nvnWindowBuilderSetHdrContentMetadata)
NVN_IGNORED(nvnWindowBuilderSetHdrDisplayMetadata)
NVN_IGNORED(nvnDlssNetworkFinalize)
NVN_IGNORED(nvnDlssNetworkBuilderGetOptimalSettings)

// ---- fixed-function settings that are not applied, logged once -------------------------
namespace {
// One byte for each setting, set by once() and not cleared again, so each message appears at most
// once per process.
uint8_t g_log_line_width, g_log_conservative, g_log_sample_mask, g_log_depth_bounds, g_log_provoking;
}

NVN_PROC(nvnCommandBufferSetLineWidth)
{
    // Float arguments are numbered apart from integer ones: the command buffer is integer argument
    // 0 and the width is float argument 0.
    float w = nvn_f32(c, 0);
    // Written as a negated equality so that a NaN width is logged too. once() comes last, so the
    // ordinary width of 1 does not spend the flag.
    if (!(w == 1.0f) && once(&g_log_line_width))
        rt_log("nvn: SetLineWidth %g: lines are drawn 1 pixel wide", (double)w);
}

NVN_PROC(nvnCommandBufferSetConservativeRasterEnable)
{
    // Turning the feature off matches what is drawn anyway, so only a request to enable it is
    // reported.
    if (nvn_bool(c, 1) && once(&g_log_conservative))
        rt_log("nvn: conservative rasterisation requested: drawn normally");
}

NVN_PROC(nvnCommandBufferSetSampleMask)
{
    uint32_t mask = nvn_u32(c, 1);
    // Only the low 16 bits count. 0xffff masks nothing out and passes silently, while 0xfffe is
    // reported.
    if ((mask & 0xffff) != 0xffff && once(&g_log_sample_mask))
        rt_log("nvn: SetSampleMask %#x: fixed-function sample mask not applied", mask);
}

NVN_PROC(nvnCommandBufferSetDepthBounds)
{
    float lo = nvn_f32(c, 0), hi = nvn_f32(c, 1);
    // Reported only if the test is enabled and the range would reject something within 0 to 1: [0,
    // 1] is silent, [0.25, 1] is logged.
    if (nvn_bool(c, 1) && (lo > 0.0f || hi < 1.0f) && once(&g_log_depth_bounds))
        rt_log("nvn: SetDepthBounds [%g, %g]: depth-bounds test not applied (fragments outside the range are kept)",
               (double)lo, (double)hi);
}

NVN_PROC(nvnCommandBufferSetProvokingVertexMode)
{
    int mode = nvn_i32(c, 1);
    // Mode 0 needs no conversion and stays silent.
    if (mode != 0 && once(&g_log_provoking))
        rt_log("nvn: SetProvokingVertexMode %d: provoking-vertex conversion not implemented", mode);
}

// ---- NVN 2 calls ignored with one line each ---------------------------------------------
namespace {
uint8_t g_log_recording_mode;
}

NVN_PROC(nvnCommandBufferSetRecordingMode)
{
    // The flag covers the call, not the mode, so only the mode of the first call shows up in the
    // log.
    if (once(&g_log_recording_mode))
        rt_log("nvn2: CommandBufferSetRecordingMode %d (ignored)", nvn_i32(c, 1));
}

// Token pasting gives each entry point a flag of its own, so one noisy call does not hide the
// others. The value logged is x[1], the first integer argument after the object.
#define NVN2_IGNORED(name)                                                                       \
    static uint8_t nvn2_logged_##name;                                                           \
    NVN_PROC(name)                                                                               \
    {                                                                                            \
        if (once(&nvn2_logged_##name))                                                           \
            rt_log("nvn2: " #name " (%#llx) ignored", (unsigned long long)c->x[1]);              \
    }
// Each use defines a static flag and a procedure, so a name may stand in just one of the lists in
// this file.
NVN2_IGNORED(nvnCommandBufferSetComputeOverlapMode)
NVN2_IGNORED(nvnCommandBufferSetComputeEnable)
NVN2_IGNORED(nvnCommandBufferSetComputeEnableConditional)
NVN2_IGNORED(nvnCommandBufferSetCopyEnable)
NVN2_IGNORED(nvnCommandBufferSetCopyEnableConditional)
NVN2_IGNORED(nvnCommandBufferSetConservativeRasterMode)
NVN2_IGNORED(nvnCommandBufferSetGeometryProcessingMode)
NVN2_IGNORED(nvnCommandBufferSetRepresentativeFragmentTest)
NVN2_IGNORED(nvnCommandBufferSetExclusiveScissor)
NVN2_IGNORED(nvnCommandBufferSetExclusiveScissors)
NVN2_IGNORED(nvnCommandBufferEnableExclusiveScissor)
NVN2_IGNORED(nvnCommandBufferPushDebugGroupGraphics)
NVN2_IGNORED(nvnCommandBufferPushDebugGroupCompute)
NVN2_IGNORED(nvnCommandBufferPopDebugGroupGraphics)
NVN2_IGNORED(nvnCommandBufferPopDebugGroupCompute)
NVN2_IGNORED(nvnCommandBufferInsertDebugMarkerGraphics)
NVN2_IGNORED(nvnCommandBufferInsertDebugMarkerCompute)
NVN2_IGNORED(nvnCommandBufferSetGraphicsWorkloadPriority)
NVN2_IGNORED(nvnCommandBufferSetComputeWorkloadPriority)
NVN2_IGNORED(nvnCommandBufferSetResourceOccupancy)
NVN2_IGNORED(nvnMultisampleStateSetCoverageTruncationEnable)
NVN2_IGNORED(nvnCommandBufferBindShadingRateImage)
NVN2_IGNORED(nvnCommandBufferSetShadingRatePaletteMode)
NVN2_IGNORED(nvnCommandBufferShadingRateImagePalette)
NVN2_IGNORED(nvnCommandBufferBeginTransformFeedback)
NVN2_IGNORED(nvnCommandBufferSetStencilCullCriteria)
NVN2_IGNORED(nvnCommandBufferSetViewportSwizzles)
NVN2_IGNORED(nvnCommandBufferSetInnerTessellationLevels)
NVN2_IGNORED(nvnTextureBuilderSetGLTextureName)
NVN2_IGNORED(nvnDeviceMessageBufferSetDefaults)
NVN2_IGNORED(nvnProgramSetSampleShading)
NVN2_IGNORED(nvnCommandBufferBindAccelerationStructure)
NVN2_IGNORED(nvnCommandBufferBindAccelerationStructures)
NVN2_IGNORED(nvnCommandBufferBindAccelerationStructuresDeferred)
NVN2_IGNORED(nvnCommandBufferBuildAccelerationStructures)
NVN2_IGNORED(nvnCommandBufferCompactAccelerationStructure)
NVN2_IGNORED(nvnCommandBufferCopyAccelerationStructure)
NVN2_IGNORED(nvnCommandBufferRelocateAccelerationStructure)
NVN2_IGNORED(nvnCommandBufferDispatchRays)
NVN2_IGNORED(nvnCommandBufferDispatchRaysIndirect)

// ---- mesh-task draws: recorded as nothing ---------------------------------------------
namespace {
// One count for all the skipped mesh draws together, not one for each entry point.
std::atomic<int> g_mesh_skipped{0};
void mesh_skipped(const char* what)
{
    // fetch_add returns the count before this call, so calls 0 to 7 log: eight lines in total,
    // even with several threads.
    if (g_mesh_skipped.fetch_add(1, std::memory_order_relaxed) < 8)
        rt_log("nvn2: %s skipped (mesh shaders not supported yet)", what);
}
}  // namespace

// The argument is both the end of the entry point's name and the text that is logged. The draw
// adds nothing to the command buffer, so the replay does not see it.
#define NVN_MESH_SKIPPED(what) NVN_PROC(nvnCommandBuffer##what) { mesh_skipped(#what); }
NVN_MESH_SKIPPED(DrawMeshTasks3D)
NVN_MESH_SKIPPED(DrawMeshTasksIndirect)
NVN_MESH_SKIPPED(DrawMeshTasks3DIndirect)
NVN_MESH_SKIPPED(MultiDrawMeshTasksIndirect)
NVN_MESH_SKIPPED(MultiDrawMeshTasks3DIndirect)
NVN_MESH_SKIPPED(MultiDrawMeshTasksIndirectCount)
NVN_MESH_SKIPPED(MultiDrawMeshTasks3DIndirectCount)
