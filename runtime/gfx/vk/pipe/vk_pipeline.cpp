// Pipeline globals, graphics pipeline creation and the pipeline table: the
// device decisions taken once at the first request, the shader modules with
// their fix-ups, complete graphics and mesh pipelines made from a state, its
// key and a layout, the table of every pipeline of the run, the save at the
// end of a run and the shutdown.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/diag/diag.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"

namespace {

// The pipeline table: 4096 buckets by the low 12 bits of the key hash.
Pipe* g_pipes[4096];

// One flag for each kind of message, handed to first_time or fs_patch so that a repeated condition
// does not fill the log. A shutdown does not reset them.
std::atomic<int> g_once_smem{0}, g_once_outputs{0}, g_once_varying{0}, g_once_dual{0}, g_once_alpha{0},
    g_once_mesh{0};


// The dynamic-state list of mesh pipelines, made once per run.
VkDynamicState g_mesh_dyn[32];
// 0 means the list is not built yet. The count is stored with release after g_mesh_dyn is filled,
// so a thread that loads a nonzero count with acquire also sees the finished list.
std::atomic<uint32_t> g_mesh_n_dyn{0};

// QELT_PIPE_STALL, read once: -1 unread, 0 off, 1 on.
std::atomic<int> g_stall_state{-1};
// Room for the 64 hex digits of a 32-byte key and the terminator.
char g_stall_prefix[65];
uint32_t g_stall_ms;


// Writes the first bytes of the shader's key as lower-case hex, high half first, so out needs 2 *
// bytes + 1 characters: 17 for 8 bytes, 65 for 32. A null shader or a null key gives a string of
// '0' digits.
void key_hex(const GfxShader* s, char* out, int bytes)
{
    static const char d[] = "0123456789abcdef";
    const uint8_t* k = s ? gfx_shader_key(s) : nullptr;
    for (int i = 0; i < bytes; i++) {
        uint8_t b = k ? k[i] : 0;
        out[2 * i] = d[b >> 4];
        out[2 * i + 1] = d[b & 15];
    }
    out[2 * bytes] = 0;
}

// The built-in solid-colour fragment shader of QELT_FS_SOLID: entry point
// "main", origin upper left, the constant (1, 0, 1, 1) stored to the colour
// outputs at locations 0 and 1.
constexpr uint32_t k_solid_fs[] = {
    0x07230203, 0x00010000, 0, 13, 0,
    0x00020011, 1,                                   // OpCapability Shader
    0x0003000E, 0, 1,                                // OpMemoryModel Logical GLSL450
    0x0007000F, 4, 1, 0x6E69616D, 0, 2, 3,          // OpEntryPoint Fragment %1 "main" %2 %3
    0x00030010, 1, 7,                                // OpExecutionMode %1 OriginUpperLeft
    0x00040047, 2, 30, 0,                            // OpDecorate %2 Location 0
    0x00040047, 3, 30, 1,                            // OpDecorate %3 Location 1
    0x00020013, 4,                                   // %4 = OpTypeVoid
    0x00030021, 5, 4,                                // %5 = OpTypeFunction %4
    0x00030016, 6, 32,                               // %6 = OpTypeFloat 32
    0x00040017, 7, 6, 4,                             // %7 = OpTypeVector %6 4
    0x00040020, 8, 3, 7,                             // %8 = OpTypePointer Output %7
    0x0004003B, 8, 2, 3,                             // %2 = OpVariable %8 Output
    0x0004003B, 8, 3, 3,                             // %3 = OpVariable %8 Output
    0x0004002B, 6, 9, 0x3F800000,                    // %9 = OpConstant %6 1.0
    0x0004002B, 6, 10, 0,                            // %10 = OpConstant %6 0.0
    0x0007002C, 7, 11, 9, 10, 9, 9,                  // %11 = OpConstantComposite %7 1 0 1 1
    0x00050036, 4, 1, 0, 5,                          // %1 = OpFunction %4 None %5
    0x000200F8, 12,                                  // %12 = OpLabel
    0x0003003E, 2, 11,                               // OpStore %2 %11
    0x0003003E, 3, 11,                               // OpStore %3 %11
    0x000100FD,                                      // OpReturn
    0x00010038,                                      // OpFunctionEnd
};

// 1 when QELT_FS_SOLID replaces the fragment shader s: "all", or a value
// naming the FNV-1a 64 of its SPIR-V in 16 lower-case hex digits.
int solid_wanted(const GfxShader* s)
{
    const char* v = vk_pipe_knobs().fs_solid;
    if (!v || !*v)
        return 0;
    if (strcmp(v, "all") == 0)
        return 1;
    char h[17];
    snprintf(h, sizeof h, "%016llx", (unsigned long long)gfx_shader_spirv_fnv(s));
    // A search and not a comparison, so the value can list several hashes with any separator
    // between them.
    return strstr(v, h) != nullptr;
}


}  // namespace

// ---- Device decisions (pure) ----------------------------------------------------

int pipe_dyn_vi_rule(const char* setting, uint32_t vendor, uint32_t api, int has_ext, const char** why)
{
    *why = nullptr;
    // The order of the tests matters. "0" refuses on every device, while any other non-empty value
    // skips the driver test below but still needs has_ext, so a setting cannot turn on an
    // extension the device lacks. *why is set by the two refusals only and stays null when just
    // the extension is missing.
    if (setting && strcmp(setting, "0") == 0) {
        *why = "QELT_VK_DYN_VERTEX=0";
        return 0;
    }
    // Packed API versions compare as plain integers because major, minor and patch sit in
    // descending bits: patch 215 of 1.3 is refused, patch 216 passes.
    if ((!setting || !*setting) && vendor == 0x8086 && api < VK_MAKE_API_VERSION(0, 1, 3, 216)) {
        *why = "Intel's older Windows driver draws nothing with it";
        return 0;
    }
    return has_ext != 0;
}

// Writes the dynamic states of a vertex pipeline to out and returns their number: 18 fixed ones,
// one vertex input state and up to six optional ones. That makes 19 to 25, so out must have room
// for 25. The dyn_ flags of g must be final before the call.
uint32_t pipe_dyn_list(const PipeGlobals* g, VkDynamicState* out)
{
    static const VkDynamicState fixed[18] = {
        VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT,      VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT,
        VK_DYNAMIC_STATE_DEPTH_BIAS,               VK_DYNAMIC_STATE_BLEND_CONSTANTS,
        VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,     VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
        VK_DYNAMIC_STATE_STENCIL_REFERENCE,        VK_DYNAMIC_STATE_CULL_MODE,
        VK_DYNAMIC_STATE_FRONT_FACE,               VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY,
        VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,        VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,         VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,
        VK_DYNAMIC_STATE_STENCIL_OP,               VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE,
        VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE, VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE,
    };
    uint32_t n = 0;
    for (VkDynamicState d : fixed)
        out[n++] = d;
    // Exactly one of the two goes in. The full dynamic vertex input carries the strides itself;
    // without it only the strides are dynamic and the attribute formats stay fixed in the
    // pipeline.
    out[n++] = g->dyn_vi ? VK_DYNAMIC_STATE_VERTEX_INPUT_EXT : VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE;
    if (g->dyn_clamp)
        out[n++] = VK_DYNAMIC_STATE_DEPTH_CLAMP_ENABLE_EXT;
    if (g->dyn_poly)
        out[n++] = VK_DYNAMIC_STATE_POLYGON_MODE_EXT;
    if (g->dyn_blend_en)
        out[n++] = VK_DYNAMIC_STATE_COLOR_BLEND_ENABLE_EXT;
    if (g->dyn_blend_eq)
        out[n++] = VK_DYNAMIC_STATE_COLOR_BLEND_EQUATION_EXT;
    if (g->dyn_wmask)
        out[n++] = VK_DYNAMIC_STATE_COLOR_WRITE_MASK_EXT;
    if (g->dyn_a2c)
        out[n++] = VK_DYNAMIC_STATE_ALPHA_TO_COVERAGE_ENABLE_EXT;
    return n;
}

// The shared memory limit for compute shaders, which the setting can lower but not raise. With a
// device limit of 32768, "0x4000" gives 16384, while "65536", "0" and text that does not start
// with a number leave 32768. Without a context the starting value is 16384.
uint32_t vk_compute_shared_limit(void)
{
    VkCtx* c = vk_ctx();
    uint32_t lim = c ? c->props.limits.maxComputeSharedMemorySize : 16384;
    const char* v = vk_pipe_knobs().shared_limit;
    if (v && *v) {
        char* end = nullptr;
        // Base 0 accepts decimal, octal and hexadecimal; end equal to v means that no number was
        // read.
        unsigned long x = strtoul(v, &end, 0);
        if (end != v && x != 0 && x < lim)
            lim = (uint32_t)x;
    }
    return lim;
}

// ---- Initialisation ---------------------------------------------------------------

namespace {

// Runs under g_pipe.lock from ensure_init, before ready is set. Settings come first, then device
// properties, features and entry points, because a dyn_ flag is raised only when both its feature
// and its function are there. The dynamic-state list is made after all of these flags.
void init_locked(VkCtx* c)
{
    // The pipelines' start on this device: their settings are read for its run.
    vk_pipe_knobs_read();
    const VkPipeKnobs& k = vk_pipe_knobs();
    // A later initialisation (after a shutdown) decides afresh.
    g_pipe.dyn_vi = g_pipe.dyn_clamp = g_pipe.dyn_poly = g_pipe.dyn_blend_en = g_pipe.dyn_blend_eq = g_pipe.dyn_wmask = g_pipe.dyn_a2c = 0;
    // Several of these are assigned only in branches further down, so without the reset they could
    // keep an address that belongs to the device of an earlier initialisation.
    g_pipe.set_vi = nullptr;
    g_pipe.set_clamp = nullptr;
    g_pipe.set_poly = nullptr;
    g_pipe.set_blend_en = nullptr;
    g_pipe.set_blend_eq = nullptr;
    g_pipe.set_wmask = nullptr;
    g_pipe.set_a2c = nullptr;
    g_pipe.tpl = 0;
    g_pipe.tpl_create = nullptr;
    g_pipe.tpl_destroy = nullptr;
    g_pipe.tpl_update = nullptr;
    g_pipe.tpl_push = nullptr;
    g_pipe.sg32_stages = 0;
    g_pipe.device = c->device;
    VkPhysicalDevicePushDescriptorPropertiesKHR pushp{};
    pushp.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR;
    VkPhysicalDeviceVulkan13Properties p13{};
    p13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES;
    p13.pNext = &pushp;
    VkPhysicalDeviceProperties2 p2{};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p2.pNext = &p13;
    // One query fills the whole chain: p2 points to p13, which points to pushp. The subgroup sizes
    // in p13 are used again further down for the log.
    vkGetPhysicalDeviceProperties2(c->phys, &p2);
    g_pipe.max_push = pushp.maxPushDescriptors;
    g_pipe.max_dyn_ubo = c->props.limits.maxDescriptorSetUniformBuffersDynamic;
    uint32_t dev_smem = c->props.limits.maxComputeSharedMemorySize;

    g_pipe.draw_cache = k.draw_cache;
    // Has to follow vk_pipe_knobs_read, since the limit depends on a setting. make_module cuts the
    // shared memory of shaders to this value.
    g_pipe.smem_limit = vk_compute_shared_limit();
    if (g_pipe.smem_limit != dev_smem)
        rt_log("vk_pipeline: workgroup memory limited to %u bytes (QELT_VK_SHARED_LIMIT; the device has %u)",
               g_pipe.smem_limit, dev_smem);
    if (g_pipe.draw_cache)
        rt_log("vk_pipeline: draw cache on (QELT_DRAW_CACHE): sets kept across frames, up to %u dynamic uniform "
               "buffers a layout",
               g_pipe.max_dyn_ubo);

    // Both flags come from one capability, so after this start stage-independent layouts and
    // pipeline libraries are either both on or both off.
    g_pipe.indep = g_pipe.gpl = vk_caps.gpl != 0;
    rt_log(g_pipe.gpl ? "vk_pipeline: graphics pipeline library on: a draw whose pipeline is building gets a fast-linked "
                   "one, the optimised build replaces it when done"
                 : "vk_pipeline: graphics pipeline library off: draws wait for or skip pipelines that are building");
    // A stage number as gfx_shader_stage reports it: 4 for the fragment stage, 0 for the vertex
    // stage.
    g_pipe.push_stage = k.push_stage_fs ? 4 : 0;
    g_pipe.vs_outs_all = k.vs_outs_all;
    if (g_pipe.indep)
        rt_log("vk_pipeline: stage-independent layouts: vertex set 0, fragment set 1, %s set pushed; vertex outputs: "
               "%s",
               g_pipe.push_stage ? "fragment" : "vertex",
               g_pipe.vs_outs_all ? "all 32 locations" : "union of paired fragment inputs");

    VkPhysicalDeviceExtendedDynamicState3FeaturesEXT e3{};
    e3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT;
    VkPhysicalDeviceProvokingVertexFeaturesEXT pv{};
    pv.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT;
    VkPhysicalDeviceVulkan13Features f13{};
    f13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    VkPhysicalDeviceFeatures2 f2{};
    f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f2.pNext = &f13;
    // tail is the address of the last pNext, so optional structures are appended only when the
    // device has their extension. With both present the chain is f2, f13, pv, e3; with only the
    // second it is f2, f13, e3. A structure left out stays zeroed, and its features then read as
    // off.
    void** tail = &f13.pNext;
    if (c->has_provoking_vertex) {
        *tail = &pv;
        tail = &pv.pNext;
    }
    if (c->has_eds3)
        *tail = &e3;
    vkGetPhysicalDeviceFeatures2(c->phys, &f2);
    g_pipe.pv_last = c->has_provoking_vertex && pv.provokingVertexLast;
    if (!g_pipe.pv_last)
        rt_log("vk_pipeline: provokingVertexLast unavailable: flat outputs come from the first vertex (NVN: last)");
    // Without this feature sg32_stages keeps the 0 from the reset above, and pin_subgroup32 then
    // leaves every stage alone.
    if (f13.subgroupSizeControl) {
        g_pipe.sg32_stages = vk_caps.sg_pin_stages;
        rt_log("vk_pipeline: subgroup size %u-%u, requiredSubgroupSizeStages %#x, pinning %u on %#x",
               p13.minSubgroupSize, p13.maxSubgroupSize, (unsigned)p13.requiredSubgroupSizeStages, vk_caps.sg_size,
               (unsigned)g_pipe.sg32_stages);
    }
    g_pipe.f_logic_op = f2.features.logicOp;
    g_pipe.f_depth_clamp = f2.features.depthClamp;
    g_pipe.f_fill_non_solid = f2.features.fillModeNonSolid;
    g_pipe.f_dual_src = f2.features.dualSrcBlend;
    // Looks up functions for this one device; a function it does not offer comes back null, which
    // is why results are tested before a flag relies on them.
    auto fn = [&](const char* name) { return vkGetDeviceProcAddr(c->device, name); };
    g_pipe.push = (PFN_vkCmdPushDescriptorSetKHR)fn("vkCmdPushDescriptorSetKHR");

    if (k.desc_template_off) {
        rt_log("vk_pipeline: descriptor update templates off (QELT_DESC_TEMPLATE=0)");
    } else {
        g_pipe.tpl_create = (PFN_vkCreateDescriptorUpdateTemplate)fn("vkCreateDescriptorUpdateTemplate");
        g_pipe.tpl_destroy = (PFN_vkDestroyDescriptorUpdateTemplate)fn("vkDestroyDescriptorUpdateTemplate");
        g_pipe.tpl_update = (PFN_vkUpdateDescriptorSetWithTemplate)fn("vkUpdateDescriptorSetWithTemplate");
        // tpl needs the device version and all three functions, while the push variant is
        // optional, so tpl can be 1 with tpl_push null. When the test fails some pointers may
        // still be set, so tpl, not the pointers, tells whether templates are in use.
        if (c->props.apiVersion >= VK_API_VERSION_1_1 && g_pipe.tpl_create && g_pipe.tpl_destroy && g_pipe.tpl_update) {
            g_pipe.tpl = 1;
            g_pipe.tpl_push = (PFN_vkCmdPushDescriptorSetWithTemplateKHR)fn("vkCmdPushDescriptorSetWithTemplateKHR");
            if (!g_pipe.tpl_push)
                rt_log("vk_pipeline: vkCmdPushDescriptorSetWithTemplateKHR missing: push sets are written with "
                       "write structs");
        } else {
            rt_log("vk_pipeline: descriptor update templates unavailable: sets are written with write structs");
        }
    }

    const char* why = nullptr;
    int vi = pipe_dyn_vi_rule(k.dyn_vertex, c->props.vendorID, c->props.apiVersion,
                              c->has_vertex_input_dynamic_state, &why);
    // A refusal is logged only if the device has the extension; otherwise there was nothing to
    // turn off.
    if (!vi && why && c->has_vertex_input_dynamic_state)
        rt_log("vk_pipeline: dynamic vertex input off (%s)", why);
    if (vi) {
        g_pipe.set_vi = (PFN_vkCmdSetVertexInputEXT)fn("vkCmdSetVertexInputEXT");
        // If the function cannot be resolved the flag stays 0, and pipe_dyn_list falls back to
        // dynamic strides.
        g_pipe.dyn_vi = g_pipe.set_vi != nullptr;
    }
    if (c->has_eds3) {
        g_pipe.set_clamp = (PFN_vkCmdSetDepthClampEnableEXT)fn("vkCmdSetDepthClampEnableEXT");
        g_pipe.set_poly = (PFN_vkCmdSetPolygonModeEXT)fn("vkCmdSetPolygonModeEXT");
        g_pipe.set_blend_en = (PFN_vkCmdSetColorBlendEnableEXT)fn("vkCmdSetColorBlendEnableEXT");
        g_pipe.set_blend_eq = (PFN_vkCmdSetColorBlendEquationEXT)fn("vkCmdSetColorBlendEquationEXT");
        g_pipe.set_wmask = (PFN_vkCmdSetColorWriteMaskEXT)fn("vkCmdSetColorWriteMaskEXT");
        g_pipe.set_a2c = (PFN_vkCmdSetAlphaToCoverageEnableEXT)fn("vkCmdSetAlphaToCoverageEnableEXT");
        // Depth clamp also needs the core depthClamp feature. A flag that ends up 0 keeps its
        // state out of the dynamic list, and then the value fill_common takes from the key is the
        // one that counts.
        g_pipe.dyn_clamp = e3.extendedDynamicState3DepthClampEnable && g_pipe.f_depth_clamp && g_pipe.set_clamp;
        g_pipe.dyn_poly = e3.extendedDynamicState3PolygonMode && g_pipe.set_poly;
        g_pipe.dyn_blend_en = e3.extendedDynamicState3ColorBlendEnable && g_pipe.set_blend_en;
        g_pipe.dyn_blend_eq = e3.extendedDynamicState3ColorBlendEquation && g_pipe.set_blend_eq;
        g_pipe.dyn_wmask = e3.extendedDynamicState3ColorWriteMask && g_pipe.set_wmask;
        int a2c_off = k.dyn_a2c_off;
        g_pipe.dyn_a2c = e3.extendedDynamicState3AlphaToCoverageEnable && !a2c_off && g_pipe.set_a2c;
        if (e3.extendedDynamicState3AlphaToCoverageEnable && a2c_off)
            rt_log("vk_pipeline: alpha-to-coverage baked into pipelines (%s)", "QELT_VK_DYN_A2C=0");
    }
    // Must come after the last dyn_ assignment. create_graphics passes this array to its
    // pipelines, and mesh_dyn filters the same array for mesh pipelines.
    g_pipe.n_dyn = pipe_dyn_list(&g_pipe, g_pipe.dyn);

    cache_load(c);
    rt_log("vk_pipeline: max push descriptors %u; dynamic vertex input %d, depth clamp %d, polygon mode %d, blend "
           "enable %d, blend equation %d, write mask %d, alpha to coverage %d; cache %s",
           g_pipe.max_push, g_pipe.dyn_vi, g_pipe.dyn_clamp, g_pipe.dyn_poly, g_pipe.dyn_blend_en,
           g_pipe.dyn_blend_eq, g_pipe.dyn_wmask, g_pipe.dyn_a2c,
           cache_file_path()[0] ? cache_file_path() : "<memory only>");
    keys_open();
}

}  // namespace

// Returns 1 once the pipeline globals can be used. The first test takes no lock: its acquire load
// pairs with the release store below, so a thread that reads 1 also sees what init_locked wrote. A
// 0 means there is no device; it is not recorded here, so the next call asks again.
int ensure_init(void)
{
    if (std::atomic_ref(g_pipe.ready).load(std::memory_order_acquire))
        return 1;
    if (!vk_init())
        return 0;
    VkCtx* c = vk_ctx();
    if (!c)
        return 0;
    plat_mutex_lock(&g_pipe.lock);
    // Another thread may have finished the initialisation while this one waited for the lock;
    // running it twice would reset globals that are already in use.
    if (g_pipe.ready) {
        plat_mutex_unlock(&g_pipe.lock);
        return 1;
    }
    init_locked(c);
    std::atomic_ref(g_pipe.ready).store(1, std::memory_order_release);
    plat_mutex_unlock(&g_pipe.lock);
    // Runs after the unlock and is reached only by the thread that ran init_locked, so it happens
    // once per initialisation.
    prebuild_start();
    return 1;
}

// ---- Modules and stages -------------------------------------------------------------

VkShaderModule make_module(const uint32_t* w, size_t n)
{
    VkCtx* c = vk_ctx();
    // n counts 32-bit words, and the SPIR-V header alone takes five, so anything shorter cannot be
    // a module.
    if (!c || !w || n < 5)
        return VK_NULL_HANDLE;
    const uint32_t* code = w;
    size_t words = n;
    // The passes below chain through code, words and owned: a pass works on what the one before it
    // left. Only owned is freed at the end, so w stays the caller's.
    uint32_t* owned = nullptr;
    size_t rn = 0;
    uint32_t* r = spirv_fixup(code, words, &rn);
    take(r, rn, &code, &words, &owned);
    // A limit of 0 means that none has been worked out, and the pass is skipped.
    if (g_pipe.smem_limit) {
        uint32_t from = 0, to = 0;
        r = spirv_clamp_shared(code, words, g_pipe.smem_limit, &rn, &from, &to);
        if (r && from != to && first_time(g_once_smem))
            rt_log("vk_pipeline: compute shaders declare up to %u bytes of shared memory, the limit is %u: cut to %u",
                   from, g_pipe.smem_limit, to);
        take(r, rn, &code, &words, &owned);
    }
    if (c->has_maximal_reconvergence) {
        r = spirv_reconverge(code, words, &rn);
        take(r, rn, &code, &words, &owned);
    }
    VkShaderModuleCreateInfo mi{};
    mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // codeSize is in bytes, while the sizes passed around here are in words.
    mi.codeSize = words * 4;
    mi.pCode = code;
    VkShaderModule m = VK_NULL_HANDLE;
    if (vkCreateShaderModule(c->device, &mi, nullptr, &m) != VK_SUCCESS)
        m = VK_NULL_HANDLE;
    // Vulkan does not keep pCode after the call, so the rewritten copy can go whether or not the
    // module was made.
    free(owned);
    return m;
}

// Chains a required subgroup size into st if its stage is one of sg32_stages and its code uses
// subgroup operations; otherwise st and rs stay untouched. st->stage must be set before the call.
// rs is linked by address, so it has to stay in place until the pipeline is created, and callers
// therefore keep an array of them beside their stages.
void pin_subgroup32(VkPipelineShaderStageCreateInfo* st, VkPipelineShaderStageRequiredSubgroupSizeCreateInfo* rs,
                    const uint32_t* w, size_t n)
{
    if (!(g_pipe.sg32_stages & st->stage) || !w || !uses_subgroup_ops(w, n))
        return;
    *rs = VkPipelineShaderStageRequiredSubgroupSizeCreateInfo{};
    rs->sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO;
    rs->requiredSubgroupSize = vk_caps.sg_size;
    // What was already chained to the stage is kept behind the new structure.
    rs->pNext = const_cast<void*>(st->pNext);
    st->pNext = rs;
}

// Returns the structure to chain, or null when the device lacks depth clip control. In that case
// depth_convert rewrites the shader instead, so a -1..1 depth range is handled in one of the two
// places and not in both.
VkPipelineViewportDepthClipControlCreateInfoEXT* depth_clip_next(VkPipelineViewportDepthClipControlCreateInfoEXT* dcc)
{
    VkCtx* c = vk_ctx();
    return c && c->has_depth_clip_control ? dcc : nullptr;
}

// Returns 0 when nothing has to change, 1 when the code was replaced and -1 when the conversion
// failed. Callers must build no pipeline on -1, as its depth range would be wrong.
int depth_convert(int minus_w, const GfxShader* s, const uint32_t** code, size_t* words, uint32_t** owned)
{
    VkCtx* c = vk_ctx();
    if (!minus_w || (c && c->has_depth_clip_control))
        return 0;
    size_t rn = 0;
    uint32_t* r = spirv_depth_minus_w(*code, *words, &rn);
    if (!r) {
        char k[17];
        key_hex(s, k, 8);
        rt_log("vk_pipeline: shader %s: its -1..1 depth cannot be converted (no VK_EXT_depth_clip_control): no "
               "pipeline",
               k);
        return -1;
    }
    take(r, rn, code, words, owned);
    return 1;
}

// Testing s->vs is enough, because it holds the first stage in both cases: the task shader when
// s->mesh is set, else the mesh shader.
int mesh_pipe(const VkPipeState* s) { return s->vs && pipe_shader_query.mesh_kind(s->vs) != 0; }

// Task, mesh and fragment bindings lie one after another in a single set, and these are the shifts
// of the last two. With a task span of 4 and a mesh span of 3 they are 3 and 5; without a task
// stage, 0 and 2. layout_of and create_mesh both ask here, because the layout and the rebound
// SPIR-V must agree.
void mesh_offsets(const VkPipeState* s, uint32_t* mesh_off, uint32_t* fs_off)
{
    const GfxShader* task = s->mesh ? s->vs : nullptr;
    const GfxShader* mesh = s->mesh ? s->mesh : s->vs;
    *mesh_off = task ? binding_span(task) - 1 : 0;
    *fs_off = *mesh_off + binding_span(mesh) - 1;
}

// ---- Test hook and statistics -------------------------------------------------------

void pipe_settings_reset(void)
{
    // Back to unread, so the next pipe_test_stall parses the setting again.
    g_stall_state.store(-1);
}

// Holds up the build of a chosen shader. The setting is a key prefix with an optional time:
// "3fa2:500" sleeps 500 ms for a key starting with 3fa2, and "3fa2" alone sleeps 60000 ms. An
// empty prefix, as in ":500", turns the hook off.
void pipe_test_stall(const GfxShader* vs, const GfxShader* fs)
{
    int st = g_stall_state.load(std::memory_order_acquire);
    if (st < 0) {
        const char* v = vk_pipe_knobs().pipe_stall;
        g_stall_prefix[0] = 0;
        g_stall_ms = 60000;
        if (v && *v) {
            const char* colon = strchr(v, ':');
            size_t len = colon ? (size_t)(colon - v) : strlen(v);
            if (len > 64)
                len = 64;
            memcpy(g_stall_prefix, v, len);
            g_stall_prefix[len] = 0;
            if (colon)
                g_stall_ms = (uint32_t)strtoul(colon + 1, nullptr, 10);
        }
        st = g_stall_prefix[0] ? 1 : 0;
        // Stored last and with release, so a thread that reads 0 or 1 with acquire also sees the
        // prefix and the time.
        g_stall_state.store(st, std::memory_order_release);
    }
    if (!st)
        return;
    size_t len = strlen(g_stall_prefix);
    for (const GfxShader* s : {vs, fs}) {
        if (!s)
            continue;
        char k[65];
        key_hex(s, k, 32);
        // The case of the digits does not matter. The first match returns, so a build sleeps once
        // even when both shaders match.
        if (strncasecmp(k, g_stall_prefix, len) == 0) {
            rt_log("vk_pipeline: QELT_PIPE_STALL: a build with shader %.16s sleeps %u ms", k, g_stall_ms);
            plat_sleep_ms(g_stall_ms);
            return;
        }
    }
}

void isa_path(const char* vs_hex, const char* fs_hex, const char* exe, char* out, size_t cap)
{
    // The executable's name comes from the driver: only these characters
    // reach the file name, so it cannot leave the folder or name another.
    char name[64];
    // Keeps at most 63 characters and drops the rest of the driver's text: "Fragment Shader (1)"
    // becomes "FragmentShader1".
    size_t j = 0;
    for (const char* q = exe; *q && j + 1 < sizeof name; q++)
        if ((*q >= 'A' && *q <= 'Z') || (*q >= 'a' && *q <= 'z') || (*q >= '0' && *q <= '9') || *q == '_' || *q == '-')
            name[j++] = *q;
    name[j] = 0;
    snprintf(out, cap, "build/isa/%s_%s_%s.txt", vs_hex, fs_hex, name);
}

// Logs the driver's statistics for the executables of p and, for shaders named in the spec_isa
// setting, writes their internal representations to files under build/isa. It only reports: a
// failed query shortens the output and has no effect on the pipeline.
void log_stats(VkPipeline p, const VkPipeState* s)
{
    VkCtx* c = vk_ctx();
    if (!c || !c->has_exec_stats)
        return;
    static auto props = (PFN_vkGetPipelineExecutablePropertiesKHR)vkGetDeviceProcAddr(
        c->device, "vkGetPipelineExecutablePropertiesKHR");
    static auto stats = (PFN_vkGetPipelineExecutableStatisticsKHR)vkGetDeviceProcAddr(
        c->device, "vkGetPipelineExecutableStatisticsKHR");
    static auto irs = (PFN_vkGetPipelineExecutableInternalRepresentationsKHR)vkGetDeviceProcAddr(
        c->device, "vkGetPipelineExecutableInternalRepresentationsKHR");
    if (!props || !stats)
        return;
    char label[160] = "";
    size_t at = 0;
    char vsk[17] = "", fsk[17] = "";
    // Builds a label such as " vs=<16 digits> fs=<16 digits>" and keeps both keys for the file
    // name. A shader that is a variant also shows the key of the shader it was made from.
    for (int i = 0; i < 2; i++) {
        const GfxShader* sh = i ? s->fs : s->vs;
        if (!sh)
            continue;
        char k[17];
        key_hex(sh, k, 8);
        memcpy(i ? fsk : vsk, k, 17);
        at += (size_t)snprintf(label + at, sizeof label - at, " %s=%s", i ? "fs" : "vs", k);
        const GfxShader* base = gfx_shader_variant_of(sh);
        if (base && base != sh) {
            key_hex(base, k, 8);
            at += (size_t)snprintf(label + at, sizeof label - at, "(of %s)", k);
        }
        // snprintf returns the length it wanted to write, so at could pass the end of a cut label;
        // pulling it back keeps sizeof label - at from wrapping around.
        if (at >= sizeof label)
            at = sizeof label - 1;
    }
    const char* isa = vk_pipe_knobs().spec_isa;
    int want_isa = 0;
    if (isa && *isa && irs) {
        // The setting is a comma-separated list of key prefixes; empty items and items over 16
        // characters are passed over. The added "=" ties the match to the start of a key: "3f" is
        // searched as "=3f", so a 3f further inside a key does not match.
        for (const char* q = isa; *q;) {
            size_t n = strcspn(q, ",");
            if (n >= 1 && n <= 16) {
                char pat[18] = "=";
                memcpy(pat + 1, q, n);
                pat[n + 1] = 0;
                if (strstr(label, pat))
                    want_isa = 1;
            }
            q += n;
            if (*q == ',')
                q++;
        }
    }
    VkPipelineInfoKHR pi{};
    pi.sType = VK_STRUCTURE_TYPE_PIPELINE_INFO_KHR;
    pi.pipeline = p;
    uint32_t ne = 8;
    VkPipelineExecutablePropertiesKHR ep[8];
    for (auto& e : ep) {
        e = VkPipelineExecutablePropertiesKHR{};
        e.sType = VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_PROPERTIES_KHR;
    }
    // Only negative results are errors. VK_INCOMPLETE is positive, so a pipeline with more than
    // eight executables still gets its first eight reported.
    if (props(c->device, &pi, &ne, ep) < 0)
        return;
    for (uint32_t e = 0; e < ne; e++) {
        VkPipelineExecutableInfoKHR ei{};
        ei.sType = VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR;
        ei.pipeline = p;
        ei.executableIndex = e;
        uint32_t ns = 32;
        VkPipelineExecutableStatisticKHR st[32];
        for (auto& x : st) {
            x = VkPipelineExecutableStatisticKHR{};
            x.sType = VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR;
        }
        // A failed query leaves no statistics, but the executable is still logged by name.
        if (stats(c->device, &ei, &ns, st) < 0)
            ns = 0;
        char line[1200];
        size_t l = 0;
        // Stops with 64 bytes or less left in the line.
        for (uint32_t i = 0; i < ns && l < 1136; i++) {
            unsigned long long v = 0;
            switch (st[i].format) {
            case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_BOOL32_KHR: v = st[i].value.b32; break;
            case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_INT64_KHR: v = (unsigned long long)st[i].value.i64; break;
            case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR: v = st[i].value.u64; break;
            // Floating-point statistics lose their fraction: 2.75 is logged as 2.
            default: v = (unsigned long long)st[i].value.f64; break;
            }
            int w = snprintf(line + l, sizeof line - l, " %s=%llu", st[i].name, v);
            // An entry that does not fit ends the line. l has not moved yet, so the terminator
            // written after the loop cuts off its partial text.
            if (w < 0 || (size_t)w >= sizeof line - l)
                break;
            l += (size_t)w;
        }
        line[l] = 0;
        rt_log("vk_pipeline: stats%s %s:%s", label, ep[e].name, line);
        if (!want_isa)
            continue;
        // The representations take three calls: one for their number, one with null pData for
        // their names and sizes, and one that copies the text into the buffers allocated in
        // between.
        uint32_t nr = 0;
        if (irs(c->device, &ei, &nr, nullptr) < 0 || nr == 0)
            continue;
        if (nr > 8)
            nr = 8;
        VkPipelineExecutableInternalRepresentationKHR r[8];
        for (auto& x : r) {
            x = VkPipelineExecutableInternalRepresentationKHR{};
            x.sType = VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INTERNAL_REPRESENTATION_KHR;
        }
        if (irs(c->device, &ei, &nr, r) < 0)
            continue;
        // Asks for at least one byte, because malloc(0) may return null, and a null pData would
        // make the next call report the size again instead of copying.
        for (uint32_t i = 0; i < nr; i++)
            r[i].pData = malloc(r[i].dataSize ? r[i].dataSize : 1);
        if (irs(c->device, &ei, &nr, r) >= 0) {
            // The results are not checked, as the folders may already exist; fopen shows whether
            // the path can be used. The parent has to be made first.
            mkdir("build", 0755);
            mkdir("build/isa", 0755);
            char path[320];
            isa_path(vsk, fsk, ep[e].name, path, sizeof path);
            if (FILE* f = fopen(path, "w")) {
                for (uint32_t i = 0; i < nr; i++)
                    fprintf(f, "==== %s\n%.*s\n", r[i].name, (int)r[i].dataSize, (const char*)r[i].pData);
                fclose(f);
                rt_log("vk_pipeline: isa%s %s -> %s", label, ep[e].name, path);
            }
        }
        // Reached whether or not the copy and the file worked, so the buffers are released in both
        // cases.
        for (uint32_t i = 0; i < nr; i++)
            free(r[i].pData);
    }
}

// ---- Graphics and mesh pipelines ----------------------------------------------------

namespace {

// The state every graphics and mesh pipeline shares: viewport, rasterization,
// multisample, depth-stencil, blend and rendering.
struct Common {
    VkPipelineViewportDepthClipControlCreateInfoEXT dcc;
    VkPipelineViewportStateCreateInfo vp;
    VkPipelineRasterizationProvokingVertexStateCreateInfoEXT pv;
    VkPipelineRasterizationStateCreateInfo rs;
    VkPipelineMultisampleStateCreateInfo ms;
    VkPipelineDepthStencilStateCreateInfo ds;
    // att and color use the same index and are passed with the same count, which dynamic rendering
    // requires of the blend state and the attachment formats.
    VkPipelineColorBlendAttachmentState att[8];
    VkPipelineColorBlendStateCreateInfo cb;
    VkFormat color[8];
    VkPipelineRenderingCreateInfo ri;
};

// Fills c from the key. Several members point at others in the same struct: vp at dcc, rs at pv,
// cb at att and ri at color. A filled Common must therefore not be copied or moved, and it must
// outlive the create call.
void fill_common(const GKey* k, Common* c)
{
    *c = Common{};
    c->dcc.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_DEPTH_CLIP_CONTROL_CREATE_INFO_EXT;
    c->dcc.negativeOneToOne = k->minus_w ? VK_TRUE : VK_FALSE;
    // The viewport and scissor counts stay 0, as Vulkan requires when both are dynamic with their
    // count.
    c->vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    c->vp.pNext = depth_clip_next(&c->dcc);
    c->rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    c->rs.depthClampEnable = k->clamp ? VK_TRUE : VK_FALSE;
    c->rs.polygonMode = (VkPolygonMode)k->poly_mode;
    c->rs.lineWidth = 1.0f;
    // Without provokingVertexLast the structure stays out of the chain, and Vulkan's default, the
    // first vertex, applies.
    if (g_pipe.pv_last) {
        c->pv.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_PROVOKING_VERTEX_STATE_CREATE_INFO_EXT;
        c->pv.provokingVertexMode = VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT;
        c->rs.pNext = &c->pv;
    }
    c->ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    // A key with 0 samples is treated as single-sampled.
    c->ms.rasterizationSamples = (VkSampleCountFlagBits)(k->samples ? k->samples : 1);
    c->ms.alphaToCoverageEnable = k->a2c ? VK_TRUE : VK_FALSE;
    // The depth and stencil tests, operations and masks are left at zero because the fixed part of
    // pipe_dyn_list makes them dynamic, so they are set while recording.
    c->ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    c->ds.minDepthBounds = 0.0f;
    c->ds.maxDepthBounds = 1.0f;
    // Keeps the loop inside the eight slots of att and color, whatever the key says.
    uint32_t n = k->n_color > 8 ? 8 : k->n_color;
    for (uint32_t i = 0; i < n; i++) {
        VkPipelineColorBlendAttachmentState& a = c->att[i];
        a.blendEnable = (k->blend_en >> i & 1) ? VK_TRUE : VK_FALSE;
        a.srcColorBlendFactor = (VkBlendFactor)k->blend[i][0];
        a.dstColorBlendFactor = (VkBlendFactor)k->blend[i][1];
        a.colorBlendOp = (VkBlendOp)k->blend[i][2];
        a.srcAlphaBlendFactor = (VkBlendFactor)k->blend[i][3];
        a.dstAlphaBlendFactor = (VkBlendFactor)k->blend[i][4];
        a.alphaBlendOp = (VkBlendOp)k->blend[i][5];
        // Four mask bits per attachment: attachment 2 reads bits 8 to 11, so a wmask of 0x0F00
        // gives it 15 and attachments 0 and 1 get 0.
        a.colorWriteMask = (k->wmask >> (4 * i)) & 15;
        c->color[i] = (VkFormat)k->color[i];
    }
    c->cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    c->cb.logicOpEnable = k->logic_op ? VK_TRUE : VK_FALSE;
    // The key stores the operation plus one, so that 0 can mean off: 1 stands for
    // VK_LOGIC_OP_CLEAR, which is 0, and 4 for VK_LOGIC_OP_COPY, which is 3.
    c->cb.logicOp = k->logic_op ? (VkLogicOp)(k->logic_op - 1) : VK_LOGIC_OP_COPY;
    c->cb.attachmentCount = n;
    c->cb.pAttachments = c->att;
    c->ri.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    c->ri.colorAttachmentCount = n;
    c->ri.pColorAttachmentFormats = c->color;
    c->ri.depthAttachmentFormat = (VkFormat)k->depth;
    c->ri.stencilAttachmentFormat = (VkFormat)k->stencil;
}

// Creates the pipeline of gp with the cache the key's identity chooses and
// the creation feedback chained; NULL on failure (logged with what).
VkPipeline create_with_cache(VkGraphicsPipelineCreateInfo* gp, uint64_t id, const char* what, const VkPipeState* s)
{
    VkCtx* c = vk_ctx();
    VkPipelineCache cache = cache_for(id);
    VkPipelineCreationFeedback fb{};
    VkPipelineCreationFeedbackCreateInfo fci{};
    // gp->pNext already holds the rendering info, so it is handed over to stay in the chain behind
    // the feedback. fci and fb live on this stack frame, which is enough because the driver uses
    // them only during the create call.
    gp->pNext = cache_feedback(&fci, &fb, gp->pNext);
    VkPipeline p = VK_NULL_HANDLE;
    uint64_t t0 = perf_begin();
    VkResult r = vkCreateGraphicsPipelines(c->device, cache, 1, gp, nullptr, &p);
    // Failed builds are timed as well, but only successful ones are counted below.
    perf_end(PERF_PIPELINE, t0);
    if (r != VK_SUCCESS) {
        // what is used as the format string, so callers must pass a text with exactly one %d for
        // the result code.
        rt_log(what, (int)r);
        return VK_NULL_HANDLE;
    }
    // The driver fills fb during creation, so it can be passed on only after a successful call.
    cache_built(id, cache, &fb);
    perf_count(PERF_PIPE_BUILT);
    if (c->has_exec_stats)
        log_stats(p, s);
    return p;
}

// The states of g_pipe.dyn without those of vertex input and input assembly, two stages a mesh
// pipeline does not have. From the shortest list of 19, three are dropped (topology, primitive
// restart and the one vertex input state) and 16 remain. g_pipe.dyn must be filled before the
// first call.
const VkDynamicState* mesh_dyn(uint32_t* n)
{
    uint32_t m = g_mesh_n_dyn.load(std::memory_order_acquire);
    if (!m) {
        VkDynamicState tmp[32];
        for (uint32_t i = 0; i < g_pipe.n_dyn; i++) {
            VkDynamicState d = g_pipe.dyn[i];
            if (d == VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY || d == VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE ||
                d == VK_DYNAMIC_STATE_VERTEX_INPUT_EXT || d == VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE)
                continue;
            tmp[m++] = d;
        }
        // Every thread that gets here builds the same list.
        memcpy(g_mesh_dyn, tmp, m * sizeof tmp[0]);
        g_mesh_n_dyn.store(m, std::memory_order_release);
    }
    *n = m;
    return g_mesh_dyn;
}

// Builds a pipeline from up to three stages: task, mesh and fragment. sh, off, bits and mods are
// indexed by stage, while st and rs are packed by n, so an absent stage leaves no gap in what
// Vulkan gets. The first failure clears ok, which ends the loop and skips the creation, but the
// modules made so far are still destroyed.
VkPipeline create_mesh(const VkPipeState* s, const GKey* k, const Layout* l)
{
    VkCtx* c = vk_ctx();
    const GfxShader* sh[3] = {s->mesh ? s->vs : nullptr, s->mesh ? s->mesh : s->vs, s->fs};
    static const VkShaderStageFlagBits bits[3] = {VK_SHADER_STAGE_TASK_BIT_EXT, VK_SHADER_STAGE_MESH_BIT_EXT,
                                                  VK_SHADER_STAGE_FRAGMENT_BIT};
    uint32_t mesh_off, fs_off;
    mesh_offsets(s, &mesh_off, &fs_off);
    uint32_t off[3] = {0, mesh_off, fs_off};
    VkPipelineShaderStageCreateInfo st[3];
    VkPipelineShaderStageRequiredSubgroupSizeCreateInfo rs[3];
    VkShaderModule mods[3] = {};
    uint32_t n = 0;
    int ok = 1;
    for (int i = 0; i < 3 && ok; i++) {
        if (!sh[i])
            continue;
        uint64_t wn = 0;
        const uint32_t* code = gfx_shader_spirv(sh[i], &wn);
        size_t words = (size_t)wn;
        uint32_t* owned = nullptr;
        if (!code) {
            ok = 0;
            break;
        }
        // Only the mesh stage is converted, because it is the one that writes the positions.
        if (i == 1 && depth_convert(k->minus_w, sh[i], &code, &words, &owned) < 0)
            ok = 0;
        // An offset of 0 would change no binding, so the pass is skipped. Rebinding changes
        // numbers in place and not the length, which is why words is passed on as it was.
        if (ok && off[i]) {
            uint32_t* r = spirv_rebind(code, words, off[i]);
            if (!r)
                ok = 0;
            take(r, words, &code, &words, &owned);
        }
        if (ok) {
            mods[i] = make_module(code, words);
            ok = mods[i] != VK_NULL_HANDLE;
        }
        if (ok) {
            st[n] = VkPipelineShaderStageCreateInfo{};
            st[n].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            st[n].stage = bits[i];
            st[n].module = mods[i];
            st[n].pName = "main";
            // The stage and its size structure share the index n; rs[n] must not be reused, since
            // st[n] may now point to it.
            pin_subgroup32(&st[n], &rs[n], code, words);
            n++;
        }
        // The module no longer needs the rewritten code, and owned starts again as null for the
        // next stage.
        free(owned);
    }
    VkPipeline p = VK_NULL_HANDLE;
    if (ok) {
        Common cm;
        fill_common(k, &cm);
        uint32_t nd = 0;
        const VkDynamicState* d = mesh_dyn(&nd);
        VkPipelineDynamicStateCreateInfo dy{};
        dy.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
        dy.dynamicStateCount = nd;
        dy.pDynamicStates = d;
        VkGraphicsPipelineCreateInfo gp{};
        gp.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        gp.pNext = &cm.ri;
        gp.stageCount = n;
        gp.pStages = st;
        gp.pViewportState = &cm.vp;
        gp.pRasterizationState = &cm.rs;
        gp.pMultisampleState = &cm.ms;
        gp.pDepthStencilState = &cm.ds;
        gp.pColorBlendState = &cm.cb;
        gp.pDynamicState = &dy;
        gp.layout = l ? l->layout : VK_NULL_HANDLE;
        p = create_with_cache(&gp, cache_id_gkey(k), "vk_pipeline: mesh pipeline creation failed (%d)",
                              s);
        if (p && first_time(g_once_mesh))
            rt_log("vk_pipeline: first task/mesh pipeline built (%s)", s->mesh ? "task + mesh" : "mesh");
    }
    // Modules are needed only while the pipeline is being created, so they go on success and on
    // failure alike; slots of absent stages are still null.
    for (VkShaderModule m : mods)
        if (m)
            vkDestroyShaderModule(c->device, m, nullptr);
    return p;
}

}  // namespace

// Makes a complete pipeline from a state, its key and a layout, or hands over to create_mesh. The
// SPIR-V is adjusted to fit: missing vertex outputs are added, then the fragment shader is patched
// and moved to its bindings, and the vertex depth is converted last. l and fs_off must come from
// the same layout_of call. The caller owns the result, which is null on failure.
VkPipeline create_graphics(const VkPipeState* s, const GKey* k, const Layout* l, uint32_t fs_off)
{
    VkCtx* c = vk_ctx();
    if (!c || !s->vs)
        return VK_NULL_HANDLE;
    if (k->meshp)
        return create_mesh(s, k, l);
    pipe_test_stall(s->vs, s->fs);
    uint64_t wn = 0;
    const uint32_t* vcode = gfx_shader_spirv(s->vs, &wn);
    if (!vcode)
        return VK_NULL_HANDLE;
    size_t vwords = (size_t)wn;
    uint32_t* vown = nullptr;
    size_t rn = 0;
    // A second set in the layout means the stages are independent. The fragment code then moves to
    // set 1 with its binding numbers unchanged; otherwise it stays in the same set and is shifted
    // by fs_off.
    int indep = l && l->set1;
    if (indep) {
        GfxShaderIo fin[32];
        // With independent stages the missing outputs come from vs_union_missing and not from the
        // fragment shader at hand, so the comparison further down adds nothing in this case.
        uint32_t miss = vs_union_missing(s, fin);
        if (miss) {
            uint32_t* r = spirv_add_outputs(vcode, vwords, miss, fin, &rn);
            if (!r && first_time(g_once_outputs))
                rt_log("vk_pipeline: cannot add missing vertex outputs (mask %#x)", miss);
            take(r, rn, &vcode, &vwords, &vown);
        }
    }
    const uint32_t* fcode = nullptr;
    size_t fwords = 0;
    uint32_t* fown = nullptr;
    int fs_ok = 1;
    if (s->fs) {
        GfxShaderIo vout[32], fin[32];
        uint32_t vmask = pipe_shader_query.outputs(s->vs, vout);
        uint32_t fmask = pipe_shader_query.inputs(s->fs, fin);
        uint32_t missing = 0;
        // Collects the locations the fragment shader reads and the vertex shader does not write,
        // leaving out packed inputs. With fmask 0b1011 and vmask 0b0011, location 3 is missing and
        // the mask becomes 0b1000.
        for (int i = 0; i < 32; i++) {
            if (!(fmask >> i & 1) || fin[i].packed)
                continue;
            if (vmask >> i & 1) {
                // A type mismatch is only logged; the build goes on with both shaders as they are.
                if (vout[i].type != fin[i].type && first_time(g_once_varying))
                    rt_log("vk_pipeline: varying %d is type %d in the vertex stage, %d in the fragment stage", i,
                           vout[i].type, fin[i].type);
            } else {
                missing |= 1u << i;
            }
        }
        if (!indep && missing) {
            uint32_t* r = spirv_add_outputs(vcode, vwords, missing, fin, &rn);
            // A failure here is logged and does not stop the build.
            if (!r && first_time(g_once_outputs))
                rt_log("vk_pipeline: cannot add missing vertex outputs (mask %#x)", missing);
            take(r, rn, &vcode, &vwords, &vown);
        }
        fcode = gfx_shader_spirv(s->fs, &wn);
        fwords = (size_t)wn;
        fs_ok = fcode != nullptr;
        // These patches run on the fragment code before its set or bindings are changed.
        if (fs_ok)
            fs_patch(k->dsb, k->alpha_func, &fcode, &fwords, &fown, g_once_dual, &g_once_alpha);
        if (fs_ok && (indep || fs_off)) {
            uint32_t* r = indep ? spirv_set(fcode, fwords, 1) : spirv_rebind(fcode, fwords, fs_off);
            // Here a failure does count: bindings that do not match the layout would make the
            // pipeline unusable, so no fragment module is made and the build ends without a
            // pipeline.
            fs_ok = r != nullptr;
            take(r, fwords, &fcode, &fwords, &fown);
        }
    }
    // Replaces the finished fragment code. The solid shader uses no descriptors, so it needs
    // neither a set nor an offset. fown must become null because it is freed again at the end,
    // while fcode now points to static data.
    if (s->fs && fs_ok && solid_wanted(s->fs)) {
        free(fown);
        fown = nullptr;
        fcode = k_solid_fs;
        fwords = sizeof k_solid_fs / 4;
    }
    VkShaderModule fm = VK_NULL_HANDLE, vm = VK_NULL_HANDLE;
    if (s->fs && fs_ok)
        fm = make_module(fcode, fwords);
    // Comes after the added outputs, so it works on the final vertex code. If the conversion fails
    // vm stays null, and no pipeline is created.
    if (depth_convert(k->minus_w, s->vs, &vcode, &vwords, &vown) >= 0)
        vm = make_module(vcode, vwords);
    VkPipeline p = VK_NULL_HANDLE;
    // A state without a fragment shader builds from the vertex stage alone, but one whose fragment
    // module could not be made does not build at all.
    if (vm && (!s->fs || fm)) {
        VkPipelineShaderStageCreateInfo st[2];
        VkPipelineShaderStageRequiredSubgroupSizeCreateInfo rs[2];
        uint32_t n = 0;
        for (int i = 0; i < 2; i++) {
            if (i == 1 && !s->fs)
                break;
            st[n] = VkPipelineShaderStageCreateInfo{};
            st[n].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            st[n].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
            st[n].module = i ? fm : vm;
            st[n].pName = "main";
            pin_subgroup32(&st[n], &rs[n], i ? fcode : vcode, i ? fwords : vwords);
            n++;
        }
        // gp below only points to vtx, ia, cm, dy, st and rs, so all of them must stay in scope
        // until create_with_cache returns.
        VtxState vtx;
        vertex_state(s, &vtx);
        VkPipelineInputAssemblyStateCreateInfo ia{};
        ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
        ia.topology = class_topology(k->topo_class);
        Common cm;
        fill_common(k, &cm);
        VkPipelineDynamicStateCreateInfo dy{};
        dy.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
        dy.dynamicStateCount = g_pipe.n_dyn;
        dy.pDynamicStates = g_pipe.dyn;
        VkGraphicsPipelineCreateInfo gp{};
        gp.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        gp.pNext = &cm.ri;
        // Bit 0 of fbl marks a feedback loop on the colour attachments and bit 1 one on
        // depth-stencil; a value of 3 sets both flags.
        if (k->fbl & 1)
            gp.flags |= VK_PIPELINE_CREATE_COLOR_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT;
        if (k->fbl & 2)
            gp.flags |= VK_PIPELINE_CREATE_DEPTH_STENCIL_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT;
        // The driver keeps statistics and internal representations only if asked at creation;
        // log_stats reads them after the build. The representations are requested only when the
        // spec_isa setting names something.
        if (c->has_exec_stats) {
            gp.flags |= VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR;
            const char* isa = vk_pipe_knobs().spec_isa;
            if (isa && *isa)
                gp.flags |= VK_PIPELINE_CREATE_CAPTURE_INTERNAL_REPRESENTATIONS_BIT_KHR;
        }
        gp.stageCount = n;
        gp.pStages = st;
        gp.pVertexInputState = &vtx.vi;
        gp.pInputAssemblyState = &ia;
        gp.pViewportState = &cm.vp;
        gp.pRasterizationState = &cm.rs;
        gp.pMultisampleState = &cm.ms;
        gp.pDepthStencilState = &cm.ds;
        gp.pColorBlendState = &cm.cb;
        gp.pDynamicState = &dy;
        gp.layout = l ? l->layout : VK_NULL_HANDLE;
        p = create_with_cache(&gp, cache_id_gkey(k),
                              "vk_pipeline: vkCreateGraphicsPipelines failed (%d)", s);
    }
    // The paths since the vertex code was fetched all meet here. Handles are tested because either
    // module may be missing, and free accepts null for code that was never rewritten.
    if (vm)
        vkDestroyShaderModule(c->device, vm, nullptr);
    if (fm)
        vkDestroyShaderModule(c->device, fm, nullptr);
    free(vown);
    free(fown);
    return p;
}

// ---- The pipeline table -------------------------------------------------------------

Pipe* pipe_find(const void* key, size_t size, uint64_t h)
{
    // Walks one bucket: a hash of 0x12345 goes to bucket 0x345. The full hash and the size are
    // compared first, so memcmp never reads past a shorter key. The walk takes no lock, so the
    // caller must hold the pipeline lock.
    for (Pipe* e = g_pipes[h & 4095]; e; e = e->next)
        if (e->hash == h && e->key_size == size && memcmp(e->key, key, size) == 0)
            return e;
    return nullptr;
}

// Adds an entry without looking for a duplicate, so callers must have searched under the same hold
// of the lock. Key and bindings are copied, while l is kept as a pointer and must outlive the
// entry. The table takes over the pipeline, which may be null to record a failed build. A null
// result means that no entry was made and the pipeline is still the caller's.
Pipe* pipe_add(const void* key, size_t size, uint64_t h, VkPipeline pipeline, const Layout* l,
               const VkPipeBinding* bindings, VkPipelineBindPoint bind_point, uint32_t vs_inputs)
{
    // Entry and key share one block, with the key bytes at the end. calloc leaves the members not
    // set below at zero, among them fast, which the shutdown tests.
    Pipe* e = (Pipe*)calloc(1, sizeof(Pipe) + size);
    if (!e)
        return nullptr;
    e->hash = h;
    e->key_size = size;
    memcpy(e->key, key, size);
    if (l && bindings && l->n) {
        e->bindings = (VkPipeBinding*)malloc(l->n * sizeof(VkPipeBinding));
        if (e->bindings)
            memcpy(e->bindings, bindings, l->n * sizeof(VkPipeBinding));
    }
    VkPipeInfo& i = e->info;
    i.pipeline = pipeline;
    i.bind_point = bind_point;
    i.vs_inputs = vs_inputs;
    i.n_sets = 1;
    if (l) {
        i.layout = l->layout;
        i.set_layout = l->set;
        i.push = l->push;
        // If the copy of the bindings could not be allocated the count is 0 as well, so a reader
        // does not walk a null array.
        i.n_bindings = e->bindings ? l->n : 0;
        i.bindings = e->bindings;
        i.set_layout1 = l->set1;
        i.push1 = l->push1;
        // A second set exists only in layouts with set1; without a layout the count stays 1.
        i.n_sets = l->set1 ? 2 : 1;
        i.tpl[0] = l->tpl[0];
        i.tpl[1] = l->tpl[1];
        i.pc_stages = l->pc_stages;
        i.bl = l->bl;
    }
    e->lay = l;
    Pipe** b = &g_pipes[h & 4095];
    // The new entry becomes the head of its bucket, so it is found first.
    e->next = *b;
    *b = e;
    return e;
}

// ---- Variant answers and getters ----------------------------------------------------

void vk_pipeline_answers(const VkPipeState* s, int stage, GfxShaderAnswers* a)
{
    int on = vk_pipe_knobs().int_outputs;
    // Stages other than fragment get the types of their 16 vertex attributes, whatever int_outputs
    // says.
    if (stage != GFX_STAGE_FRAGMENT) {
        for (int i = 0; i < 16; i++) {
            // Only the low 8 bits name the format. When they are 0 there is nothing to look up and
            // the type is 0.
            unsigned f = s->vattr[i] & 0xFF;
            int type = 0;
            if (f)
                vk_vertex_format((int)f, &type);
            a->attr_type[i] = (uint8_t)(f ? type : 0);
        }
        return;
    }
    // Returns without writing out_type, and the loop below also skips targets that are unset or
    // have no Vulkan format. The caller must have filled in defaults beforehand.
    if (!on)
        return;
    for (int i = 0; i < 8; i++) {
        TexVkFormat f;
        if (s->color_fmt[i] && tex_vk_format(s->color_fmt[i], &f) && f.vk != VK_FORMAT_UNDEFINED)
            a->out_type[i] = (uint8_t)vk_format_numeric(f.vk);
    }
}

// Like the getters below, this starts the pipelines if needed, so 0 or null can also mean that
// there is no device.
int vk_pipeline_vertex_input_dynamic(void) { return ensure_init() && g_pipe.dyn_vi; }
PFN_vkCmdPushDescriptorSetKHR vk_pipeline_push_fn(void) { return ensure_init() ? g_pipe.push : nullptr; }
PFN_vkCmdPushDescriptorSetWithTemplateKHR vk_pipeline_push_tpl_fn(void)
{
    // Can be null while vk_pipeline_update_tpl_fn is not, because the push function is optional;
    // push sets then have to be written with write structs.
    return ensure_init() && g_pipe.tpl ? g_pipe.tpl_push : nullptr;
}
PFN_vkUpdateDescriptorSetWithTemplate vk_pipeline_update_tpl_fn(void)
{
    return ensure_init() && g_pipe.tpl ? g_pipe.tpl_update : nullptr;
}
int vk_pipeline_draw_cache(void) { return ensure_init() && g_pipe.draw_cache; }

void vk_pipeline_stats(VkPipeStats* out)
{
    // The shared lock keeps out threads that hold the lock exclusively to count, as pipe_graphics
    // does, so the copy is taken from one moment.
    plat_mutex_lock_shared(&g_pipe.lock);
    *out = g_pipe.stats;
    plat_mutex_unlock_shared(&g_pipe.lock);
}

// ---- Save and shutdown ----------------------------------------------------------------

void vk_pipeline_save(void)
{
    // Keys and link statistics exist only after an initialisation, whereas cache_save below is
    // called in either case.
    if (std::atomic_ref(g_pipe.ready).load(std::memory_order_acquire)) {
        keys_flush();
        if (g_pipe.gpl) {
            const PipeLinkStats& g = g_pipe.g;
            // The averages are guarded against a count of 0, which prints 0.00.
            rt_log("vk_pipeline: gpl: %llu fast links (%llu by workers; avg %.2f ms, max %.2f ms, %llu failed), %llu "
                   "draws lookups found shader libraries missing (left to a worker), %llu optimised pipelines "
                   "swapped in (%llu queued low after their fast link), %llu drawing-thread links over 5 ms; %llu "
                   "waiting draws built their libraries (avg %.2f ms, max %.2f ms)",
                   (unsigned long long)g.links, (unsigned long long)g.wlinks, g.links ? g.link_ms / (double)g.links : 0.0,
                   g.link_max, (unsigned long long)g.link_fail, (unsigned long long)g.defer,
                   (unsigned long long)g.swaps, (unsigned long long)g.requeued, (unsigned long long)g.slow,
                   (unsigned long long)g.dlinks, g.dlinks ? g.dlink_ms / (double)g.dlinks : 0.0, g.dlink_max);
            static const char* const kinds[4] = {"vertex input", "pre-rasterization", "fragment shader",
                                                 "fragment output"};
            for (int i = 0; i < 4; i++)
                rt_log("vk_pipeline: gpl: %s libraries %llu (avg %.2f ms, max %.2f ms)", kinds[i],
                       (unsigned long long)g.lib_n[i], g.lib_n[i] ? g.lib_ms[i] / (double)g.lib_n[i] : 0.0,
                       g.lib_max[i]);
        }
    }
    cache_save();
}

// Ends the pipelines' run on the device: workers first, then the save while the data is still
// there, then the wait for the device, and last the destruction under the lock. A second call
// returns at the ready test, and a later ensure_init can start everything again.
void vk_pipeline_shutdown(void)
{
    gfx_shader_spirv_release_wait();
    if (!std::atomic_ref(g_pipe.ready).load(std::memory_order_acquire))
        return;
    workers_drain();
    vk_pipeline_save();
    VkCtx* c = vk_ctx();
    // Waiting for the idle device is a queue operation: it takes the queue
    // lock, and never under the pipeline lock, which submitting threads may
    // be waiting for while they hold the queue lock.
    if (c) {
        vk_queue_lock();
        vkDeviceWaitIdle(c->device);
        vk_queue_unlock();
    }
    plat_mutex_lock(&g_pipe.lock);
    for (Pipe*& head : g_pipes) {
        for (Pipe* e = head; e;) {
            Pipe* next = e->next;
            // Without a context the Vulkan handles cannot be destroyed, but the memory of the
            // entries is still freed.
            if (c) {
                if (e->info.pipeline)
                    vkDestroyPipeline(c->device, e->info.pipeline, nullptr);
                // fast can be the same handle as info.pipeline, and that one must not be destroyed
                // twice.
                if (e->fast && e->fast != e->info.pipeline)
                    vkDestroyPipeline(c->device, e->fast, nullptr);
            }
            free(e->bindings);
            free(e);
            e = next;
        }
        // Leaves the bucket empty, so a later start does not find freed entries.
        head = nullptr;
    }
    // Libraries and layouts go after the table, because its entries still point to their layouts.
    libs_destroy();
    layouts_destroy();
    cache_destroy();
    g_pipe.stats = VkPipeStats{};
    // The next device may offer other dynamic states, so mesh_dyn has to build its list again.
    g_mesh_n_dyn.store(0);
    // Cleared last and still under the lock, so a thread waiting in ensure_init sees either the
    // old state before the teardown or a finished one to initialise from.
    std::atomic_ref(g_pipe.ready).store(0, std::memory_order_release);
    plat_mutex_unlock(&g_pipe.lock);
}
