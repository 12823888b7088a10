// Pipeline state and keys: the initial NVN graphics state, the conversions of
// its values to Vulkan values, the vertex input built from it, the pipeline
// key that captures what is baked into a pipeline, and the two hashes of
// every pipeline table and cache.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "gfx/vk/tex/vk_tex.h"

// Turns a VkPipeState, started by vk_pipe_state_defaults and then edited, into the values Vulkan
// needs. NVN numbers go through small tables or offsets, and a number outside the known range
// falls back to a fixed value instead of failing. gkey_fill gathers the converted values into a
// GKey and leaves at zero what g_pipe marks as dynamic, so states that differ only there share a
// key. Questions about shaders go through pipe_shader_query and questions about formats through
// format_features, and both sources can be swapped. Keys depend on the g_pipe flags, so these have
// to be settled before the first key is built.
PipeGlobals g_pipe;
// Null unless set. When set, it answers for both the device and the cache in format_features, and
// lets vk_vertex_format check formats with no Vulkan context.
VkFormatFeatureFlags (*format_features_seam)(VkFormat f, int optimal);

namespace {

// The shader cache's accessors, with no shader reading or writing nothing.
uint32_t inputs_of(const GfxShader* s, GfxShaderIo* io)
{
    if (s)
        return gfx_shader_inputs(s, io);
    // io may be null when the caller wants just the mask, as in vk_pipeline_target_wmask;
    // otherwise it must have room for 32 entries, one per location.
    if (io)
        memset(io, 0, 32 * sizeof *io);
    return 0;
}
uint32_t outputs_of(const GfxShader* s, GfxShaderIo* io)
{
    if (s)
        return gfx_shader_outputs(s, io);
    if (io)
        memset(io, 0, 32 * sizeof *io);
    return 0;
}

// One-time log flags.
std::atomic<int> g_logged_factor{0}, g_logged_i2f{0}, g_logged_wide{0}, g_logged_unsupported{0},
    g_logged_divisor{0};


// Indexed by NVN primitive. Several primitives share a topology: 2 and 3 are both line strips, and
// 7 to 9 repeat the triangle list, strip and fan of 4 to 6.
constexpr VkPrimitiveTopology k_topology[15] = {
    VK_PRIMITIVE_TOPOLOGY_POINT_LIST,     VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
    VK_PRIMITIVE_TOPOLOGY_LINE_STRIP,     VK_PRIMITIVE_TOPOLOGY_LINE_STRIP,
    VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,  VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP,
    VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN,   VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
    VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN,
    VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY, VK_PRIMITIVE_TOPOLOGY_LINE_STRIP_WITH_ADJACENCY,
    VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP_WITH_ADJACENCY,
    VK_PRIMITIVE_TOPOLOGY_PATCH_LIST,
};
// Runs parallel to k_topology: 0 is points, 1 lines, 2 triangles, 3 patches. Adjacency forms
// belong to the class of their base shape, so 10 and 11 are lines, 12 and 13 triangles. A change
// to one table needs the same change in the other.
constexpr uint8_t k_class[15] = {0, 1, 1, 1, 2, 2, 2, 2, 2, 2, 1, 1, 2, 2, 3};
// One list topology to stand for each class of k_class.
constexpr VkPrimitiveTopology k_class_topology[4] = {
    VK_PRIMITIVE_TOPOLOGY_POINT_LIST, VK_PRIMITIVE_TOPOLOGY_LINE_LIST, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
    VK_PRIMITIVE_TOPOLOGY_PATCH_LIST};

// NVN blend factors 1-11, 16-19 and 97-100; 0xFF: unknown.
constexpr uint8_t k_factor_lo[12] = {
    0xFF,
    VK_BLEND_FACTOR_ZERO,
    VK_BLEND_FACTOR_ONE,
    VK_BLEND_FACTOR_SRC_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
    VK_BLEND_FACTOR_SRC_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
    VK_BLEND_FACTOR_DST_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
    VK_BLEND_FACTOR_DST_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
    VK_BLEND_FACTOR_SRC_ALPHA_SATURATE,
};
// Indexed by factor - 16; is_src1 tests the same range, so the two must stay in step.
constexpr uint8_t k_factor_src1[4] = {VK_BLEND_FACTOR_SRC1_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR,
                                      VK_BLEND_FACTOR_SRC1_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA};
// Indexed by factor - 97: 98 gives entry 1, one minus constant colour.
constexpr uint8_t k_factor_const[4] = {VK_BLEND_FACTOR_CONSTANT_COLOR, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR,
                                       VK_BLEND_FACTOR_CONSTANT_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA};

// The format-feature cache: per format below 256, buffer (0) and optimal (1).
std::atomic<uint32_t> g_feat[2][256];
// A separate flag is needed because a feature mask of 0 is a valid answer and can't double as "not
// asked yet".
std::atomic<uint8_t> g_feat_known[2][256];

VkFormatFeatureFlags device_features(VkFormat f, int optimal)
{
    VkCtx* c = vk_ctx();
    if (!c)
        return 0;
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(c->phys, f, &p);
    return optimal ? p.optimalTilingFeatures : p.bufferFeatures;
}

// The four-component form of a three-component 8- or 16-bit format, or 0.
VkFormat widened(VkFormat f)
{
    // Both families list their number types in the same order, so the distance from UNORM carries
    // over: R8G8B8_UINT is 27, and 27 - 23 + 37 = 41, which is R8G8B8A8_UINT. The sRGB form lies
    // past SINT and isn't widened.
    if (f >= VK_FORMAT_R8G8B8_UNORM && f <= VK_FORMAT_R8G8B8_SINT)
        return (VkFormat)(f - VK_FORMAT_R8G8B8_UNORM + VK_FORMAT_R8G8B8A8_UNORM);
    if (f >= VK_FORMAT_R16G16B16_UNORM && f <= VK_FORMAT_R16G16B16_SFLOAT)
        return (VkFormat)(f - VK_FORMAT_R16G16B16_UNORM + VK_FORMAT_R16G16B16A16_UNORM);
    return VK_FORMAT_UNDEFINED;
}
// The arithmetic in widened relies on both families spanning the same number of values.
static_assert(VK_FORMAT_R8G8B8_SINT - VK_FORMAT_R8G8B8_UNORM == VK_FORMAT_R8G8B8A8_SINT - VK_FORMAT_R8G8B8A8_UNORM);
static_assert(VK_FORMAT_R16G16B16_SFLOAT - VK_FORMAT_R16G16B16_UNORM ==
              VK_FORMAT_R16G16B16A16_SFLOAT - VK_FORMAT_R16G16B16A16_UNORM);

// The Vulkan form of an NVN colour format with the blend feature, else 0.
VkFormat blendable_format(int nvn_format)
{
    if (!nvn_format)
        return VK_FORMAT_UNDEFINED;
    TexVkFormat f;
    if (!tex_vk_format(nvn_format, &f) || f.vk == VK_FORMAT_UNDEFINED)
        return VK_FORMAT_UNDEFINED;
    return (format_features(f.vk, 1) & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT) ? f.vk : VK_FORMAT_UNDEFINED;
}

// Covers the four factors that read the fragment shader's second colour source.
int is_src1(unsigned f) { return f >= 16 && f <= 19; }

// The vertex input of s with its shader's input mask and descriptions.
void vertex_input_of(const VkPipeState* s, uint32_t in_mask, const GfxShaderIo* in, int mesh_cs, VtxInput* v)
{
    // Clears every description too, so pNext and any field not set below are zero.
    memset(v, 0, sizeof *v);
    if (mesh_cs) {
        // The mesh layout is fixed and ignores in_mask: 17 vec4 attributes, 16 bytes apart, all
        // from stream 0. An unset stride becomes their packed size, 17 * 16 = 272.
        uint32_t stride = s->vstream[0].stride ? s->vstream[0].stride : 272;
        for (uint32_t loc = 0; loc < 17; loc++) {
            VkVertexInputAttributeDescription2EXT& a = v->a[v->n_attr++];
            a.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT;
            a.location = loc;
            a.binding = 0;
            a.format = VK_FORMAT_R32G32B32A32_SFLOAT;
            // Attributes that would start beyond the stride read offset 0 instead. With a stride
            // of 64, locations 0 to 3 get offsets 0 to 48 and locations 4 to 16 all get 0.
            a.offset = 16 * loc < stride ? 16 * loc : 0;
        }
        VkVertexInputBindingDescription2EXT& b = v->b[v->n_bind++];
        b.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT;
        b.binding = 0;
        b.stride = stride;
        b.inputRate = VK_VERTEX_INPUT_RATE_VERTEX;
        b.divisor = 1;
        return;
    }
    // Bit i is set once an attribute reads stream i; the binding loop below describes just those
    // streams.
    uint32_t used = 0;
    int fallback = 0;
    for (uint32_t loc = 0; loc < 32; loc++) {
        if (!(in_mask >> loc & 1))
            continue;
        VkVertexInputAttributeDescription2EXT& a = v->a[v->n_attr++];
        a.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT;
        a.location = loc;
        VkFormat f = VK_FORMAT_UNDEFINED;
        // Locations 16 and up have no attribute word in the state. They take the fallback, as do
        // words with no format, with bit 31 set, or with a format the device can't fetch.
        uint32_t w = loc < 16 ? s->vattr[loc] : 0;
        if (loc < 16 && va_fmt(w) && !(w >> 31))
            f = vk_vertex_format((int)va_fmt(w), nullptr);
        if (f != VK_FORMAT_UNDEFINED) {
            a.format = f;
            a.binding = va_stream(w);
            a.offset = va_offset(w);
            used |= 1u << a.binding;
        } else {
            // Vulkan wants the attribute's number type to match the shader's input, so the
            // fallback format follows the declared type: 1 signed, 2 unsigned, anything else
            // float. A single component is enough, since Vulkan fills the missing ones with 0, 0
            // and 1.
            uint8_t t = in ? in[loc].type : 0;
            a.format = t == 2 ? VK_FORMAT_R32_UINT : t == 1 ? VK_FORMAT_R32_SINT : VK_FORMAT_R32_SFLOAT;
            a.binding = 16;
            a.offset = 0;
            fallback = 1;
        }
    }
    // Streams no attribute reads get no binding, so leftover strides and divisors in them don't
    // affect the result.
    for (uint32_t i = 0; i < 16; i++) {
        if (!(used >> i & 1))
            continue;
        VkVertexInputBindingDescription2EXT& b = v->b[v->n_bind++];
        b.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT;
        b.binding = i;
        b.stride = s->vstream[i].stride;
        // A divisor of 0 steps per vertex and any other value steps per instance. The description
        // always carries 1, so a divisor of 3 also advances on every instance.
        uint32_t div = s->vstream[i].divisor;
        b.inputRate = div ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX;
        b.divisor = 1;
        if (div > 1 && first_time(g_logged_divisor))
            rt_log("vk_pipeline: instance divisor %u treated as 1 (no VK_EXT_vertex_attribute_divisor)", div);
    }
    // Binding 16 sits just past the sixteen NVN streams. Its stride of 0 makes every vertex read
    // the same bytes.
    if (fallback) {
        VkVertexInputBindingDescription2EXT& b = v->b[v->n_bind++];
        b.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT;
        b.binding = 16;
        b.stride = 0;
        b.inputRate = VK_VERTEX_INPUT_RATE_VERTEX;
        b.divisor = 1;
    }
}

}  // namespace

// The file asks about shaders through this table, not the shader cache directly, so its entries
// can be replaced. inputs and outputs accept a null shader; the callers here check for null before
// using the other two.
PipeShaderQuery pipe_shader_query = {inputs_of, outputs_of, gfx_shader_mesh_kind, gfx_shader_is_mesh_cs_vs};

// The vertex-format table, indexed by NVN vertex format. Rows 85-104 that
// carry an integer class are the 32-bit formats NVN converts to float: they
// are fed as integers and their class tells the shader variants so.
const VtxFmt vtx_formats[155] = {
    {},
    // 1..12
    {VK_FORMAT_R8_UNORM, 0}, {VK_FORMAT_R8_SNORM, 0}, {VK_FORMAT_R8_UINT, 2}, {VK_FORMAT_R8_SINT, 1},
    {VK_FORMAT_R16_SFLOAT, 0}, {VK_FORMAT_R16_UNORM, 0}, {VK_FORMAT_R16_SNORM, 0}, {VK_FORMAT_R16_UINT, 2},
    {VK_FORMAT_R16_SINT, 1}, {VK_FORMAT_R32_SFLOAT, 0}, {VK_FORMAT_R32_UINT, 2}, {VK_FORMAT_R32_SINT, 1},
    // 13..24
    {VK_FORMAT_R8G8_UNORM, 0}, {VK_FORMAT_R8G8_SNORM, 0}, {VK_FORMAT_R8G8_UINT, 2}, {VK_FORMAT_R8G8_SINT, 1},
    {VK_FORMAT_R16G16_SFLOAT, 0}, {VK_FORMAT_R16G16_UNORM, 0}, {VK_FORMAT_R16G16_SNORM, 0},
    {VK_FORMAT_R16G16_UINT, 2}, {VK_FORMAT_R16G16_SINT, 1}, {VK_FORMAT_R32G32_SFLOAT, 0},
    {VK_FORMAT_R32G32_UINT, 2}, {VK_FORMAT_R32G32_SINT, 1},
    // 25..36
    {VK_FORMAT_R8G8B8_UNORM, 0}, {VK_FORMAT_R8G8B8_SNORM, 0}, {VK_FORMAT_R8G8B8_UINT, 2},
    {VK_FORMAT_R8G8B8_SINT, 1}, {VK_FORMAT_R16G16B16_SFLOAT, 0}, {VK_FORMAT_R16G16B16_UNORM, 0},
    {VK_FORMAT_R16G16B16_SNORM, 0}, {VK_FORMAT_R16G16B16_UINT, 2}, {VK_FORMAT_R16G16B16_SINT, 1},
    {VK_FORMAT_R32G32B32_SFLOAT, 0}, {VK_FORMAT_R32G32B32_UINT, 2}, {VK_FORMAT_R32G32B32_SINT, 1},
    // 37..48
    {VK_FORMAT_R8G8B8A8_UNORM, 0}, {VK_FORMAT_R8G8B8A8_SNORM, 0}, {VK_FORMAT_R8G8B8A8_UINT, 2},
    {VK_FORMAT_R8G8B8A8_SINT, 1}, {VK_FORMAT_R16G16B16A16_SFLOAT, 0}, {VK_FORMAT_R16G16B16A16_UNORM, 0},
    {VK_FORMAT_R16G16B16A16_SNORM, 0}, {VK_FORMAT_R16G16B16A16_UINT, 2}, {VK_FORMAT_R16G16B16A16_SINT, 1},
    {VK_FORMAT_R32G32B32A32_SFLOAT, 0}, {VK_FORMAT_R32G32B32A32_UINT, 2}, {VK_FORMAT_R32G32B32A32_SINT, 1},
    // 49..60
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
    // 61..63
    {VK_FORMAT_A2B10G10R10_UNORM_PACK32, 0}, {VK_FORMAT_A2B10G10R10_UINT_PACK32, 2},
    {VK_FORMAT_B10G11R11_UFLOAT_PACK32, 0},
    // 64..80
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
    // 81..104
    {VK_FORMAT_R8_USCALED, 0}, {VK_FORMAT_R8_SSCALED, 0}, {VK_FORMAT_R16_USCALED, 0}, {VK_FORMAT_R16_SSCALED, 0},
    {VK_FORMAT_R32_UINT, 2}, {VK_FORMAT_R32_SINT, 1}, {VK_FORMAT_R8G8_USCALED, 0}, {VK_FORMAT_R8G8_SSCALED, 0},
    {VK_FORMAT_R16G16_USCALED, 0}, {VK_FORMAT_R16G16_SSCALED, 0}, {VK_FORMAT_R32G32_UINT, 2},
    {VK_FORMAT_R32G32_SINT, 1}, {VK_FORMAT_R8G8B8_USCALED, 0}, {VK_FORMAT_R8G8B8_SSCALED, 0},
    {VK_FORMAT_R16G16B16_USCALED, 0}, {VK_FORMAT_R16G16B16_SSCALED, 0}, {VK_FORMAT_R32G32B32_UINT, 2},
    {VK_FORMAT_R32G32B32_SINT, 1}, {VK_FORMAT_R8G8B8A8_USCALED, 0}, {VK_FORMAT_R8G8B8A8_SSCALED, 0},
    {VK_FORMAT_R16G16B16A16_USCALED, 0}, {VK_FORMAT_R16G16B16A16_SSCALED, 0}, {VK_FORMAT_R32G32B32A32_UINT, 2},
    {VK_FORMAT_R32G32B32A32_SINT, 1},
    // 105..108
    {VK_FORMAT_A2B10G10R10_SNORM_PACK32, 0}, {VK_FORMAT_A2B10G10R10_SINT_PACK32, 1},
    {VK_FORMAT_A2B10G10R10_USCALED_PACK32, 0}, {VK_FORMAT_A2B10G10R10_SSCALED_PACK32, 0},
    // 109..153
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
    // 154
    {VK_FORMAT_B8G8R8A8_UNORM, 0},
};

// Whatever isn't set below stays zero: no shaders, no colour or depth formats, no vertex
// attributes.
void vk_pipe_state_defaults(VkPipeState* s)
{
    memset(s, 0, sizeof *s);
    s->samples = 1;
    s->prim = NVN_PRIM_TRIANGLES;
    // The index is added to the default word, so the eight words differ: target 3 starts as
    // NVN_BLEND_DEFAULT + 3.
    for (int i = 0; i < 8; i++)
        s->blend[i] = NVN_BLEND_DEFAULT + (blend_st)i;
    s->color = NVN_COLOR_DEFAULT;
    // Four write bits for each of eight targets, all on.
    s->chmask.mask = 0xFFFFFFFFu;
    s->ms.enable = 1;
    s->poly = NVN_POLY_DEFAULT;
    s->ds = NVN_DS_DEFAULT;
}

VkPrimitiveTopology vk_pipeline_topology(int prim)
{
    return prim >= 0 && prim < NVN_PRIM_COUNT ? k_topology[prim] : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
}

// An unknown primitive counts as triangles, which agrees with the triangle list that
// vk_pipeline_topology returns for it.
int topo_class(int prim) { return prim >= 0 && prim < NVN_PRIM_COUNT ? k_class[prim] : 2; }

VkPrimitiveTopology class_topology(int cls)
{
    return cls >= 0 && cls < 4 ? k_class_topology[cls] : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
}

// The three ranges leave gaps, such as 0 and 12 to 15, which end in the logged fallback. Factor 0
// never reaches the table, so its 0xFF filler isn't returned.
VkBlendFactor blend_factor(unsigned f)
{
    if (f >= 1 && f <= 11)
        return (VkBlendFactor)k_factor_lo[f];
    if (f >= 16 && f <= 19)
        return (VkBlendFactor)k_factor_src1[f - 16];
    if (f >= 97 && f <= 100)
        return (VkBlendFactor)k_factor_const[f - 97];
    if (first_time(g_logged_factor))
        rt_log("vk_pipeline: unknown NVN blend factor %#x, using ONE", f);
    return VK_BLEND_FACTOR_ONE;
}

// NVN counts from 1 and Vulkan from 0 in the same order, so 5 becomes 4, MAX. The next two
// functions shift in the same way.
VkBlendOp blend_op(unsigned eq) { return eq >= 1 && eq <= 5 ? (VkBlendOp)(eq - 1) : VK_BLEND_OP_ADD; }

// A value outside 1 to 8 becomes ALWAYS, which lets the test pass.
VkCompareOp compare_op(unsigned f) { return f >= 1 && f <= 8 ? (VkCompareOp)(f - 1) : VK_COMPARE_OP_ALWAYS; }

VkStencilOp stencil_op(unsigned op) { return op >= 1 && op <= 8 ? (VkStencilOp)(op - 1) : VK_STENCIL_OP_KEEP; }

VkPolygonMode polygon_mode(unsigned mode)
{
    // Vulkan allows only FILL when the fillModeNonSolid feature is off.
    if (!g_pipe.f_fill_non_solid)
        return VK_POLYGON_MODE_FILL;
    return mode == 0 ? VK_POLYGON_MODE_POINT : mode == 1 ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
}

// Counts up to the highest target with a format, holes included: formats on targets 0 and 3 give
// 4. Loops over the result must therefore cope with empty targets.
int n_color_of(const VkPipeState* s)
{
    for (int i = 7; i >= 0; i--)
        if (s->color_fmt[i])
            return i + 1;
    return 0;
}

VkFormatFeatureFlags format_features(VkFormat f, int optimal)
{
    optimal = optimal ? 1 : 0;
    if (format_features_seam)
        return format_features_seam(f, optimal);
    // Returns before the cache is touched, so a question asked before the device exists can't
    // leave a wrong 0 behind.
    if (!vk_ctx())
        return 0;
    // Formats added by extensions have large numbers that don't fit the cache, so each call asks
    // the device.
    if ((uint32_t)f >= 256)
        return device_features(f, optimal);
    // Acquire pairs with the release store below: a thread that sees the flag also sees the mask.
    // Two threads that miss together both ask and store the same answer.
    if (g_feat_known[optimal][f].load(std::memory_order_acquire))
        return g_feat[optimal][f].load(std::memory_order_relaxed);
    VkFormatFeatureFlags v = device_features(f, optimal);
    g_feat[optimal][f].store(v, std::memory_order_relaxed);
    g_feat_known[optimal][f].store(1, std::memory_order_release);
    return v;
}

VkFormat vk_vertex_format(int n, int* type)
{
    if (type)
        *type = 0;
    if (n < 1 || n > 154 || vtx_formats[n].vk == VK_FORMAT_UNDEFINED)
        return VK_FORMAT_UNDEFINED;
    const VtxFmt& r = vtx_formats[n];
    // The class is reported even if the device turns out not to support the format and the
    // function returns UNDEFINED.
    if (type)
        *type = r.type;
    if (n >= 85 && n <= 104 && r.type && first_time(g_logged_i2f))
        rt_log("vk_pipeline: 32-bit *_UI2F/*_I2F vertex formats are read as integers (first: %#x)", (unsigned)n);
    // With nothing to ask, the table's format is returned unchecked.
    if (!format_features_seam && !vk_ctx())
        return r.vk;
    if (format_features(r.vk, 0) & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT)
        return r.vk;
    // Widening helps only three-component 8- and 16-bit formats; for others w is UNDEFINED and the
    // format is reported as unsupported.
    VkFormat w = widened(r.vk);
    if (w != VK_FORMAT_UNDEFINED && (format_features(w, 0) & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT)) {
        if (first_time(g_logged_wide))
            rt_log("vk_pipeline: vertex format %d unsupported, read as 4 components (first: NVN %#x)", (int)r.vk,
                   (unsigned)n);
        return w;
    }
    if (first_time(g_logged_unsupported))
        rt_log("vk_pipeline: vertex format %d (NVN %#x) unsupported", (int)r.vk, (unsigned)n);
    return VK_FORMAT_UNDEFINED;
}

void vertex_input(const VkPipeState* s, VtxInput* v)
{
    GfxShaderIo in[32];
    // Type 0 means float to vertex_input_of, so cleared entries are a valid default.
    memset(in, 0, sizeof in);
    int mesh_cs = s->vs && pipe_shader_query.is_mesh_cs_vs(s->vs);
    // The mesh case has a fixed layout, so its inputs aren't queried. With no vertex shader the
    // mask is 0 and the result has no attributes or bindings.
    uint32_t mask = s->vs && !mesh_cs ? pipe_shader_query.inputs(s->vs, in) : 0;
    vertex_input_of(s, mask, in, mesh_cs, v);
}

// A target counts only if blending is enabled, one of its four factors reads the second source,
// and its format can blend. Whether the device supports dual-source blending is left to the
// callers, which test f_dual_src.
int uses_src1(const VkPipeState* s)
{
    int n = n_color_of(s);
    unsigned en = cs_blend_en(s->color);
    for (int i = 0; i < n; i++) {
        if (!(en >> i & 1))
            continue;
        blend_st w = s->blend[i];
        if (!is_src1(bs_src_rgb(w)) && !is_src1(bs_dst_rgb(w)) && !is_src1(bs_src_a(w)) && !is_src1(bs_dst_a(w)))
            continue;
        if (blendable_format(s->color_fmt[i]) != VK_FORMAT_UNDEFINED)
            return 1;
    }
    return 0;
}

uint32_t vk_pipeline_target_wmask(const VkPipeState* s, int i)
{
    if (i < 0 || i > 7)
        return 0;
    // Each target owns four bits: with a mask of 0xF0, target 1 gets 0xF and target 0 gets 0.
    uint32_t m = (s->chmask.mask >> (4 * i)) & 0xF;
    if (!s->fs || !m)
        return m;
    // Vulkan leaves the written value undefined when the shader has no output for an attachment,
    // so such a target is masked off.
    if (!(pipe_shader_query.outputs(s->fs, nullptr) >> i & 1))
        return 0;
    // With dual-source blending, output 1 is the second blend source and not a colour for target
    // 1, so nothing may be written there.
    if (i == 1 && g_pipe.f_dual_src && uses_src1(s))
        return 0;
    return m;
}

void gkey_fill(const VkPipeState* s, GKey* k)
{
    // Clears padding as well, so equal states give equal bytes when the key is hashed or compared
    // as raw memory. It also makes zero the common value for anything dynamic or not in use.
    memset(k, 0, sizeof *k);
    k->vs = s->vs;
    k->fs = s->fs;
    k->indep = (uint8_t)(g_pipe.indep != 0);
    if (s->vs && pipe_shader_query.mesh_kind(s->vs)) {
        // A mesh pipeline keeps its mesh settings in the key, has indep turned off, and below gets
        // a fixed triangle class and no vertex input.
        k->meshp = 1;
        k->mesh = s->mesh;
        k->indep = 0;
    }
    int n = n_color_of(s);
    k->n_color = (uint8_t)n;
    // Holes and formats without a Vulkan form keep 0, and the blend loop below skips them for
    // blending.
    for (int i = 0; i < n; i++) {
        TexVkFormat f;
        if (s->color_fmt[i] && tex_vk_format(s->color_fmt[i], &f))
            k->color[i] = (uint32_t)f.vk;
    }
    if (s->depth_fmt) {
        TexVkFormat f;
        if (tex_vk_format(s->depth_fmt, &f)) {
            // A combined format fills both fields with the same value; a depth-only one leaves
            // stencil at 0.
            if (f.depth)
                k->depth = (uint32_t)f.vk;
            if (f.stencil)
                k->stencil = (uint32_t)f.vk;
        }
    }
    k->samples = s->samples ? s->samples : 1;
    // Only the class is kept, so a triangle list and a triangle strip share a key.
    k->topo_class = (uint8_t)(k->meshp ? 2 : topo_class(s->prim));
    k->minus_w = s->depth_minus_w != 0;
    // These settings matter only to a fragment shader; without one they stay 0 and don't split
    // keys.
    if (s->fs) {
        k->dsb = (uint8_t)(g_pipe.f_dual_src && uses_src1(s));
        k->fbl = s->feedback;
        // The low three bits are zero for 0 and for 8, which compare_op maps to ALWAYS. Neither
        // needs a test in the shader, so both leave 0 in the key.
        unsigned af = cs_alpha_func(s->color);
        if (af & 7)
            k->alpha_func = (uint8_t)af;
    }
    if (!g_pipe.dyn_clamp)
        k->clamp = (uint8_t)(s->depth_clamp && g_pipe.f_depth_clamp);
    // 0 is also Vulkan's FILL, so a dynamic mode and plain filling look alike here.
    if (!g_pipe.dyn_poly)
        k->poly_mode = (uint8_t)(g_pipe.f_fill_non_solid ? polygon_mode(ps_mode(s->poly)) : 0);
    if (!g_pipe.dyn_a2c)
        k->a2c = s->ms.a2c != 0;
    // Stored plus one so that 0 can mean no logic op, since op 0 is itself valid. Op 3 is a plain
    // copy, the same as having none.
    unsigned lop = cs_logic_op(s->color);
    if (g_pipe.f_logic_op && lop != 3)
        k->logic_op = (uint8_t)(lop + 1);
    unsigned en = cs_blend_en(s->color);
    for (int i = 0; i < n; i++) {
        // Vulkan forbids blending on a format without the blend feature, so an enable bit on such
        // a target is dropped from the key.
        int blendable = (en >> i & 1) && k->color[i] &&
                        (format_features((VkFormat)k->color[i], 1) & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT);
        if (!g_pipe.dyn_blend_en && blendable)
            k->blend_en |= (uint8_t)(1u << i);
        if (!g_pipe.dyn_wmask)
            k->wmask |= vk_pipeline_target_wmask(s, i) << (4 * i);
        // Equations of targets that don't blend stay zero, so a leftover equation doesn't create
        // another pipeline.
        if (!g_pipe.dyn_blend_eq && blendable) {
            blend_st w = s->blend[i];
            // The six bytes follow the order of VkPipelineColorBlendAttachmentState: colour
            // source, destination and op, then the same for alpha.
            k->blend[i][0] = (uint8_t)blend_factor(bs_src_rgb(w));
            k->blend[i][1] = (uint8_t)blend_factor(bs_dst_rgb(w));
            k->blend[i][2] = (uint8_t)blend_op(bs_eq_rgb(w));
            k->blend[i][3] = (uint8_t)blend_factor(bs_src_a(w));
            k->blend[i][4] = (uint8_t)blend_factor(bs_dst_a(w));
            k->blend[i][5] = (uint8_t)blend_op(bs_eq_a(w));
        }
    }
    if (!g_pipe.dyn_vi && !k->meshp) {
        VtxInput v;
        vertex_input(s, &v);
        // Indexed by shader location, not by position in the list, so each attribute has a fixed
        // place in the key.
        for (uint32_t i = 0; i < v.n_attr; i++) {
            uint32_t loc = v.a[i].location;
            k->attr_fmt[loc] = (uint32_t)v.a[i].format;
            k->attr_off[loc] = v.a[i].offset;
            k->attr_bind[loc] = (uint8_t)v.a[i].binding;
        }
        // 0 means the binding isn't used, 1 per vertex, 2 per instance. Index 16 is the fallback
        // binding.
        for (uint32_t i = 0; i < v.n_bind; i++)
            k->rate[v.b[i].binding] = v.b[i].inputRate == VK_VERTEX_INPUT_RATE_INSTANCE ? 2 : 1;
    }
}

// Mixes eight bytes at a time, then the rest: 20 bytes make two full words and a tail of four.
// Words are read in host byte order, so the result depends on it.
uint64_t key_hash(const void* k, size_t n)
{
    uint32_t len = (uint32_t)n;
    const uint8_t* p = (const uint8_t*)k;
    // The length goes into the seed because the tail is padded with zeros; without it, inputs that
    // differ only in trailing zero bytes could collide.
    uint64_t h = 0x9E3779B97F4A7C15ull ^ len;
    const uint64_t m = 0xFF51AFD7ED558CCDull;
    uint32_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        // memcpy lets k have any alignment.
        memcpy(&w, p + i, 8);
        h ^= w;
        h *= m;
        h ^= h >> 32;
    }
    if (i < len) {
        uint64_t t = 0;
        memcpy(&t, p + i, len - i);
        h ^= t;
        h *= m;
    }
    // Spreads the high bits down, so a table that indexes by the low bits still sees the whole
    // key.
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

// The 64-bit FNV-1a step with the running value passed in. Feeding A and then B gives the same
// hash as feeding both at once, and an empty range returns h unchanged.
uint64_t pipe_fnv(uint64_t h, const void* p, size_t n)
{
    const uint8_t* b = (const uint8_t*)p;
    for (size_t i = 0; i < n; i++) {
        h ^= b[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

// vi ends up pointing at arrays inside o, so o must stay in place until the pipeline has been
// created, and a copy of it would still point at the original.
void vertex_state(const VkPipeState* s, VtxState* o)
{
    o->vi = VkPipelineVertexInputStateCreateInfo{};
    o->vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    // With dynamic vertex input only the empty create info is valid; the arrays in o aren't
    // filled.
    if (g_pipe.dyn_vi)
        return;
    vertex_input(s, &o->v);
    // Rewrites the extension's descriptions as the core structs, which have no divisor field.
    for (uint32_t i = 0; i < o->v.n_attr; i++)
        o->va[i] = {o->v.a[i].location, o->v.a[i].binding, o->v.a[i].format, o->v.a[i].offset};
    for (uint32_t i = 0; i < o->v.n_bind; i++)
        o->vb[i] = {o->v.b[i].binding, o->v.b[i].stride, o->v.b[i].inputRate};
    o->vi.vertexAttributeDescriptionCount = o->v.n_attr;
    o->vi.pVertexAttributeDescriptions = o->va;
    o->vi.vertexBindingDescriptionCount = o->v.n_bind;
    o->vi.pVertexBindingDescriptions = o->vb;
}

// The exchange returns the old value, so exactly one caller gets 1 even when threads race. Relaxed
// order is enough because the flag guards no other data.
int first_time(std::atomic<int>& flag) { return !flag.exchange(1, std::memory_order_relaxed); }

// Makes r the current code and frees the buffer it replaces. r must come from malloc, and *owned
// must be null or a buffer no one else holds. A null r means the patch failed, and the current
// code stays as it was.
void take(uint32_t* r, size_t rn, const uint32_t** code, size_t* words, uint32_t** owned)
{
    if (!r)
        return;
    free(*owned);
    *owned = r;
    *code = r;
    *words = rn;
}

// Each patch reads the current *code, so the alpha test is applied on top of the dual-source
// result. The caller's first code is never freed, only buffers recorded in *owned, and the last of
// these is left for the caller to free.
void fs_patch(int dsb, int alpha_func, const uint32_t** code, size_t* words, uint32_t** owned,
              std::atomic<int>& once_dual, std::atomic<int>* once_alpha)
{
    size_t rn = 0;
    if (dsb) {
        uint32_t* r = spirv_dual_source(*code, *words, &rn);
        if (!r && first_time(once_dual))
            rt_log("vk_pipeline: SRC1 blend factors but the fragment shader writes no colour output 1");
        take(r, rn, code, words, owned);
    }
    if (alpha_func) {
        // alpha_func is 1 to 8 with 0 for none, and the patch takes it counted from 0: 5 is passed
        // as 4. The input may be the buffer in *owned, so take can free it only after this call
        // returns.
        uint32_t* r = spirv_alpha_test(*code, *words, alpha_func - 1, &rn);
        // once_alpha may be null, in which case a failed alpha patch isn't logged.
        if (!r && once_alpha && first_time(*once_alpha))
            rt_log("vk_pipeline: alpha test on a fragment shader without a float vec4 colour output 0");
        take(r, rn, code, words, owned);
    }
}
