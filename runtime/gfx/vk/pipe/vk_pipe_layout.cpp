// Pipeline layouts: the reflections of a pipeline's shaders turned into
// descriptor bindings, set layouts, a pipeline layout and update templates;
// identical layouts shared between pipelines; the vertex-output unions that
// let one vertex shader of stage-independent pipelines serve every fragment
// shader it meets.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "platform/platform.h"

namespace {

// Builds the Vulkan layouts that pipelines bind their resources through and shares equal ones.
// add_stage collects each shader's resources in a Bindings; layout_get (one set) or layout_pair (a
// vertex and a fragment set) sorts and hashes them, searches this table by the low 8 bits of the
// hash, and on a miss creates the set layouts, the pipeline layout and the update templates.
// Entries stay until layouts_destroy. Nothing here locks the table, so calls that touch it must
// not overlap. The vertex-output unions are separate state with their own mutex.
Layout* g_layouts[256];

// One flag per log message, handed to first_time at the place that logs it.
std::atomic<int> g_once_classic{0}, g_once_separate{0}, g_once_tpl{0}, g_once_full{0}, g_once_types{0};

// The vertex-output union table.
struct VsOutsCache {
    PlatMutex lock;
    // Open-addressed hash table keyed by the shader's address; a null entry ends a probe.
    const GfxShader* vs[8192];
    // Bit i is set once some fragment shader has read location i, and only then does io[slot][i]
    // hold a description.
    uint32_t mask[8192];
    GfxShaderIo io[8192][32];
    // Occupied slots. vs_outs stops adding at 6143 of 8192, so a probe always reaches an empty
    // slot and ends.
    uint32_t n;
    // Counts the calls turned away by a full table, so one shader can add to it many times.
    uint64_t full;
};
VsOutsCache g_vs_outs;

VkShaderStageFlagBits stage_bit(const GfxShader* s)
{
    // Tested before the mesh kind, so the compute form of a mesh shader gets the compute bit
    // whatever mesh_kind answers.
    if (gfx_shader_cs_of_mesh(s))
        return VK_SHADER_STAGE_COMPUTE_BIT;
    int mk = pipe_shader_query.mesh_kind(s);
    if (mk == 1)
        return VK_SHADER_STAGE_TASK_BIT_EXT;
    if (mk == 2)
        return VK_SHADER_STAGE_MESH_BIT_EXT;
    int st = gfx_shader_stage(s);
    return st == GFX_STAGE_FRAGMENT ? VK_SHADER_STAGE_FRAGMENT_BIT
           : st == GFX_STAGE_COMPUTE ? VK_SHADER_STAGE_COMPUTE_BIT
                                     : VK_SHADER_STAGE_VERTEX_BIT;
}

// Codes 134 and 135 stand for the two mesh kinds that stage_bit maps to task and mesh. Unlike
// stage_bit, this makes no exception for the compute form.
uint8_t stage_code(const GfxShader* s)
{
    int mk = pipe_shader_query.mesh_kind(s);
    if (mk == 1)
        return 134;
    if (mk == 2)
        return 135;
    return (uint8_t)gfx_shader_stage(s);
}

void put_u32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// Descriptors outside rows of ubo bindings; makes them dynamic when they fit.
void make_dynamic(Bindings* B, uint32_t from, uint32_t to)
{
    uint32_t t = 0;
    for (uint32_t i = from; i < to; i++)
        if (B->b[i].descriptorType == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER)
            t += B->b[i].descriptorCount;
    // All or nothing: with a limit of 8, bindings of 3 and 6 descriptors make 9, so both stay
    // plain uniform buffers and only the counter moves.
    if (t > g_pipe.max_dyn_ubo) {
        g_pipe.stats.dyn_over++;
        return;
    }
    for (uint32_t i = from; i < to; i++)
        if (B->b[i].descriptorType == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER) {
            // The type is held in both arrays and they must agree. Callers do this before
            // bindings_sort so that the hash covers the dynamic type.
            B->b[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
            B->pb[i].type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
        }
}

VkDescriptorSetLayout make_set(const VkDescriptorSetLayoutBinding* b, const uint8_t* rows, uint32_t n, int push)
{
    // 128 is enough because add_stage stops at 128 bindings and layout_pair refuses a larger sum.
    VkDescriptorSetLayoutBinding kept[128];
    uint32_t m = 0;
    // Row bindings are left out of the set layout. If every binding is a row, or n is 0, the
    // result is a valid layout without bindings.
    for (uint32_t i = 0; i < n; i++)
        if (!rows[i])
            kept[m++] = b[i];
    VkDescriptorSetLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    ci.flags = push ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR : 0;
    ci.bindingCount = m;
    ci.pBindings = kept;
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    if (vkCreateDescriptorSetLayout(g_pipe.device, &ci, nullptr, &l) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return l;
}

// Created on first need and shared by the layouts that must fill an unused set 1. layouts_destroy
// frees it; layout_free must not.
VkDescriptorSetLayout g_empty_set;

VkDescriptorSetLayout empty_set()
{
    if (!g_empty_set) {
        VkDescriptorSetLayoutCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        // A failure leaves the handle null, so the next call tries again.
        if (vkCreateDescriptorSetLayout(g_pipe.device, &ci, nullptr, &g_empty_set) != VK_SUCCESS)
            g_empty_set = VK_NULL_HANDLE;
    }
    return g_empty_set;
}

Layout* layout_alloc(const Bindings* B)
{
    // One block holds the Layout, its n Vulkan bindings and its n VkPipeBinding records, so a
    // single free releases them. The 8 spare bytes cover the rounding of the second array's
    // address.
    size_t sz = sizeof(Layout) + B->n * sizeof(VkDescriptorSetLayoutBinding) + B->n * sizeof(VkPipeBinding) + 8;
    Layout* l = (Layout*)calloc(1, sz);
    if (!l)
        return nullptr;
    l->n = B->n;
    memcpy(l->b, B->b, B->n * sizeof B->b[0]);
    uintptr_t at = (uintptr_t)(l->b + B->n);
    // Rounds up to a multiple of 8: an address ending in 0x1c becomes 0x20, and one ending in 0x20
    // stays.
    at = (at + 7) & ~(uintptr_t)7;
    l->pb = (VkPipeBinding*)at;
    memcpy(l->pb, B->pb, B->n * sizeof B->pb[0]);
    // Rows are repeated as a plain array so that make_set and make_tpl can be given a part of it,
    // such as the half that starts at n0.
    for (uint32_t i = 0; i < B->n; i++)
        l->row[i] = B->pb[i].row;
    l->pc_stages = B->pc_stages;
    l->bl = B->bl;
    return l;
}

// Also takes a half-built layout: the block was zeroed by calloc, so handles that were not created
// are null and skipped. The shared empty and global set layouts are not touched.
void layout_free(Layout* l)
{
    if (!l)
        return;
    for (int i = 0; i < 2; i++) {
        if (l->tpl[i] && g_pipe.tpl_destroy)
            g_pipe.tpl_destroy(g_pipe.device, l->tpl[i], nullptr);
        if (l->half[i])
            vkDestroyPipelineLayout(g_pipe.device, l->half[i], nullptr);
    }
    if (l->layout)
        vkDestroyPipelineLayout(g_pipe.device, l->layout, nullptr);
    if (l->set)
        vkDestroyDescriptorSetLayout(g_pipe.device, l->set, nullptr);
    if (l->set1)
        vkDestroyDescriptorSetLayout(g_pipe.device, l->set1, nullptr);
    free(l);
}

// Equal hashes alone do not prove equality, so the contents are compared too. A second set marks a
// pair, and pairs must also split at the same n0, or bindings would land in different sets.
int same_layout(const Layout* l, uint64_t h, const Bindings* B, int pair, uint32_t n0)
{
    return l->hash == h && (l->set1 != VK_NULL_HANDLE) == (pair != 0) && l->n == B->n && (!pair || l->n0 == n0) &&
           l->pc_stages == B->pc_stages && l->bl == B->bl && memcmp(l->b, B->b, B->n * sizeof B->b[0]) == 0 &&
           [&] {
               // Rows need their own comparison because the Vulkan bindings compared above do not
               // carry them.
               for (uint32_t i = 0; i < B->n; i++)
                   if (l->row[i] != B->pb[i].row)
                       return false;
               return true;
           }();
}

VkPipelineLayout make_pipeline_layout(const VkDescriptorSetLayout* sets, uint32_t n, VkShaderStageFlags pc,
                                      VkPipelineLayoutCreateFlags flags)
{
    VkPushConstantRange r{};
    r.stageFlags = pc;
    r.offset = 0;
    // The range has one fixed size, so layouts differ only in which stages see it; with no stages
    // there is no range.
    r.size = 48;
    VkPipelineLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    ci.flags = flags;
    ci.setLayoutCount = n;
    ci.pSetLayouts = sets;
    ci.pushConstantRangeCount = pc ? 1 : 0;
    ci.pPushConstantRanges = pc ? &r : nullptr;
    VkPipelineLayout l = VK_NULL_HANDLE;
    if (vkCreatePipelineLayout(g_pipe.device, &ci, nullptr, &l) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return l;
}

// The global texture set of bindless rows (set 2).
VkDescriptorSetLayout global_set() { return vk_pipe_hooks().bl_set_layout(); }

// Collects binding numbers straight from the SPIR-V words, for shaders whose binding mask is not
// available. Duplicates are kept, and numbers beyond cap are dropped.
uint32_t shader_bindings_walk(const GfxShader* s, uint32_t* out, uint32_t cap)
{
    uint64_t n = 0;
    const uint32_t* w = gfx_shader_spirv(s, &n);
    uint32_t k = 0;
    if (!w)
        return 0;
    uint32_t globals[16];
    int ng = gfx_spirv_global_ids(w, n, globals, 16);
    // Instructions start after the five-word module header.
    for (uint64_t i = 5; i < n;) {
        uint32_t len = w[i] >> 16, op = w[i] & 0xFFFF;
        // A zero length would loop for ever, and a length past the end would read outside the
        // module; either one ends the walk with what was found so far.
        if (len == 0 || i + len > n)
            break;
        // Opcode 71 is OpDecorate and decoration 33 is Binding: word 1 names the variable and word
        // 3 holds its number.
        if (op == 71 && len >= 4 && w[i + 2] == 33) {
            int global = 0;
            // Variables of the global set are passed over, since the bindings checked against this
            // list do not include that set.
            for (int g = 0; g < ng; g++)
                if (globals[g] == w[i + 1])
                    global = 1;
            if (!global && k < cap)
                out[k++] = w[i + 3];
        }
        i += len;
    }
    return k;
}

}  // namespace

// Gives the first number above every binding the shader uses, counting an array as that many
// numbers: binding 5 with count 4 gives 9. The result is at least 1, because binding 0 is always
// taken.
uint32_t binding_span(const GfxShader* s)
{
    uint32_t span = 1;
    for (int kind = 0; kind < 4; kind++) {
        const GfxShaderRes* r = nullptr;
        int n = gfx_shader_resources(s, kind, &r);
        for (int i = 0; i < n; i++) {
            uint32_t e = (uint32_t)r[i].binding + (r[i].count ? r[i].count : 1);
            if (e > span)
                span = e;
        }
    }
    return span;
}

// Appends one shader's resources to B, with off added to their numbers so that two stages can
// share a set. Returns 0 when B is full or a resource claims binding 0; B then keeps what was
// already added, so the caller must discard it.
int add_stage(Bindings* B, const GfxShader* s, uint32_t off)
{
    VkShaderStageFlagBits bit = stage_bit(s);
    int cs_form = gfx_shader_cs_of_mesh(s) != 0;
    int mk = pipe_shader_query.mesh_kind(s);
    int st = gfx_shader_stage(s);
    int bl = gfx_shader_bindless(s);
    if (cs_form)
        B->pc_stages |= VK_SHADER_STAGE_COMPUTE_BIT;
    if (vk_pipe_hooks().bindless_on() && !bl && !mk && !cs_form && first_time(g_once_classic))
        rt_log("vk_pipeline: QELT_BINDLESS with a classic %s program: QELT_SPIRV is not a SM86_BINDLESS pass",
               st == GFX_STAGE_FRAGMENT ? "fragment" : st == GFX_STAGE_COMPUTE ? "compute" : "vertex");
    if (bl >= 1) {
        // B keeps the highest bindless level of its stages, which later decides whether the layout
        // gets the global set.
        if (bl > B->bl)
            B->bl = bl;
        B->pc_stages |= st == 5 ? VK_SHADER_STAGE_COMPUTE_BIT : (VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT);
    }
    // Binding 0 is one uniform buffer common to all stages: the first stage creates it, and later
    // ones only add their stage bit below.
    if (B->n == 0) {
        B->b[0] = VkDescriptorSetLayoutBinding{};
        B->b[0].binding = 0;
        B->b[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        B->b[0].descriptorCount = 1;
        B->pb[0] = VkPipeBinding{};
        B->pb[0].binding = 0;
        B->pb[0].stage = stage_code(s);
        // Kinds 0 to 3 come from the reflection, so 4 sets this binding apart; its res stays null.
        B->pb[0].kind = 4;
        B->pb[0].type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        B->pb[0].count = 1;
        B->n = 1;
    }
    for (uint32_t i = 0; i < B->n; i++)
        if (B->b[i].binding == 0) {
            B->b[i].stageFlags |= bit;
            B->pb[i].stages |= bit;
        }
    for (int kind = 0; kind < 4; kind++) {
        const GfxShaderRes* r = nullptr;
        int n = gfx_shader_resources(s, kind, &r);
        for (int i = 0; i < n; i++) {
            if (B->n >= 128 || r[i].binding == 0)
                return 0;
            VkDescriptorType t;
            uint8_t row = 0;
            if (kind == 0) {
                t = (r[i].flags & 2) ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
                row = bl != 0;
            } else if (kind == 1) {
                t = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
                row = bl != 0;
            } else if (kind == 2) {
                if (r[i].type == 2)
                    t = VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
                else if (r[i].separate) {
                    t = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
                    if (first_time(g_once_separate))
                        rt_log("vk_pipeline: a separate texture handle: bound as SAMPLED_IMAGE");
                } else
                    t = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
                // For textures, bindless alone is not enough: the level must be 2 or more and the
                // resource must carry flag 0x80. Buffers of kinds 0 and 1 become rows at any
                // nonzero level.
                row = bl >= 2 && (r[i].flags & 0x80);
            } else {
                t = r[i].type == 2 ? VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
            }
            uint32_t count = r[i].count ? r[i].count : 1;
            VkDescriptorSetLayoutBinding& b = B->b[B->n];
            b = VkDescriptorSetLayoutBinding{};
            // With off 9, the shader's binding 3 becomes 12. Binding 0 never gets here, so it is
            // never shifted.
            b.binding = off + r[i].binding;
            b.descriptorType = t;
            b.descriptorCount = count;
            b.stageFlags = bit;
            VkPipeBinding& p = B->pb[B->n];
            p = VkPipeBinding{};
            p.binding = (uint16_t)b.binding;
            p.stage = stage_code(s);
            p.kind = (uint8_t)kind;
            p.type = t;
            p.count = (uint16_t)count;
            p.stages = bit;
            // Points into the reflection's own array without a copy, so it can be used only as
            // long as that array exists.
            p.res = &r[i];
            p.set = 0;
            p.row = row;
            B->n++;
        }
    }
    return 1;
}

// Sorts both arrays together by binding number, so the order in which stages were added does not
// matter, and folds each binding into *h. Returns the number of descriptors outside rows, which
// callers hold against the push limit, or -1 for a duplicate number.
int bindings_sort(Bindings* B, uint64_t* h)
{
    for (uint32_t i = 1; i < B->n; i++) {
        VkDescriptorSetLayoutBinding b = B->b[i];
        VkPipeBinding p = B->pb[i];
        uint32_t j = i;
        while (j > 0 && B->b[j - 1].binding > b.binding) {
            B->b[j] = B->b[j - 1];
            B->pb[j] = B->pb[j - 1];
            j--;
        }
        B->b[j] = b;
        B->pb[j] = p;
    }
    int total = 0;
    for (uint32_t i = 0; i < B->n; i++) {
        // After sorting, duplicates are neighbours, so one comparison finds them. *h may already
        // have changed by then.
        if (i && B->b[i].binding == B->b[i - 1].binding)
            return -1;
        // Five 4-byte fields fill the record exactly, so no padding reaches the hash.
        uint8_t rec[20];
        put_u32(rec, B->b[i].binding);
        put_u32(rec + 4, (uint32_t)B->b[i].descriptorType);
        put_u32(rec + 8, B->b[i].descriptorCount);
        put_u32(rec + 12, B->b[i].stageFlags);
        put_u32(rec + 16, B->pb[i].row);
        *h = pipe_fnv(*h, rec, sizeof rec);
        if (!B->pb[i].row)
            total += (int)B->b[i].descriptorCount;
    }
    return total;
}

// Builds a template that writes a whole set from an array of VkDescSlot. Null means there is no
// template, which callers accept: the layout is kept without one.
VkDescriptorUpdateTemplate make_tpl(const VkDescriptorSetLayoutBinding* b, const uint8_t* rows, uint32_t n,
                                    VkDescriptorSetLayout set, int push, VkPipelineLayout pl, uint32_t set_no)
{
    if (!g_pipe.tpl || !g_pipe.tpl_create || (push && !g_pipe.tpl_push) || n == 0)
        return VK_NULL_HANDLE;
    VkDescriptorUpdateTemplateEntry e[128];
    uint32_t m = 0, at = 0;
    VkShaderStageFlags stages = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (!rows[i]) {
            e[m] = VkDescriptorUpdateTemplateEntry{};
            e[m].dstBinding = b[i].binding;
            e[m].dstArrayElement = 0;
            e[m].descriptorCount = b[i].descriptorCount;
            e[m].descriptorType = b[i].descriptorType;
            e[m].offset = (size_t)at * sizeof(VkDescSlot);
            e[m].stride = sizeof(VkDescSlot);
            stages |= b[i].stageFlags;
            m++;
        }
        // Rows advance the position although they get no entry, so the slot array has room for
        // them as well: with counts 1, 4 (a row) and 2, the entries start at slots 0 and 5.
        at += b[i].descriptorCount;
    }
    // Everything was a row, and Vulkan does not allow a template without entries.
    if (m == 0)
        return VK_NULL_HANDLE;
    VkDescriptorUpdateTemplateCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO;
    ci.descriptorUpdateEntryCount = m;
    ci.pDescriptorUpdateEntries = e;
    ci.templateType = push ? VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_PUSH_DESCRIPTORS_KHR
                           : VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_DESCRIPTOR_SET;
    ci.descriptorSetLayout = set;
    ci.pipelineBindPoint = (stages & VK_SHADER_STAGE_COMPUTE_BIT) ? VK_PIPELINE_BIND_POINT_COMPUTE
                                                                  : VK_PIPELINE_BIND_POINT_GRAPHICS;
    ci.pipelineLayout = pl;
    ci.set = set_no;
    VkDescriptorUpdateTemplate t = VK_NULL_HANDLE;
    if (g_pipe.tpl_create(g_pipe.device, &ci, nullptr, &t) != VK_SUCCESS) {
        if (first_time(g_once_tpl))
            rt_log("vk_pipeline: descriptor update template creation failed: that set is written with write structs");
        return VK_NULL_HANDLE;
    }
    return t;
}

// Finds or builds the layout with all stages in set 0. B is changed on the way: sorted, and with
// its uniform buffers made dynamic when the draw cache is on. Returns null on a duplicate binding
// or a failed creation. The table owns the result.
Layout* layout_get(Bindings* B)
{
    if (g_pipe.draw_cache)
        make_dynamic(B, 0, B->n);
    // pc_stages and bl are not part of this hash; same_layout compares them, so such layouts share
    // a bucket but are not mixed up.
    uint64_t h = 0xCBF29CE484222325ull;
    int total = bindings_sort(B, &h);
    if (total < 0)
        return nullptr;
    for (Layout* l = g_layouts[h & 255]; l; l = l->next)
        if (same_layout(l, h, B, 0, 0))
            return l;
    Layout* l = layout_alloc(B);
    if (!l)
        return nullptr;
    l->hash = h;
    // The draw cache rules out push sets: it uses dynamic uniform buffers, which Vulkan forbids in
    // a push descriptor set.
    l->push = (uint32_t)total <= g_pipe.max_push && !g_pipe.draw_cache;
    l->set = make_set(l->b, l->row, l->n, l->push);
    VkDescriptorSetLayout sets[3] = {l->set, VK_NULL_HANDLE, VK_NULL_HANDLE};
    uint32_t ns = 1;
    // The global textures sit in set 2, so set 1 has to be filled with an empty layout to keep
    // that number.
    if (l->bl >= 2) {
        sets[1] = empty_set();
        sets[2] = global_set();
        ns = 3;
    }
    int ok = l->set && (ns == 1 || (sets[1] && sets[2]));
    if (ok)
        l->layout = make_pipeline_layout(sets, ns, l->pc_stages, 0);
    // Catches a failed set as well, since the layout then was never created and is still null.
    if (!l->layout) {
        layout_free(l);
        return nullptr;
    }
    l->tpl[0] = make_tpl(l->b, l->row, l->n, l->set, l->push, l->layout, 0);
    // Linked in only when complete, so a search never meets a half-built layout.
    l->next = g_layouts[h & 255];
    g_layouts[h & 255] = l;
    g_pipe.stats.layouts++;
    if (l->push)
        g_pipe.stats.push_layouts++;
    return l;
}

// Finds or builds a layout for stage-independent libraries, with B's bindings in set 0 and F's in
// set 1. F is appended to B, so B describes both on return. Null means a duplicate within one set,
// more than 128 bindings together, or a failed creation.
Layout* layout_pair(Bindings* B, Bindings* F)
{
    if (g_pipe.draw_cache) {
        make_dynamic(B, 0, B->n);
        make_dynamic(F, 0, F->n);
    }
    VkShaderStageFlags pc = B->pc_stages | F->pc_stages;
    int bl = B->bl > F->bl ? B->bl : F->bl;
    // The prefix keeps pairs and single-set layouts with the same bindings from hashing alike.
    uint64_t h = pipe_fnv(0xCBF29CE484222325ull, "indep", 5);
    uint8_t w[4];
    put_u32(w, pc);
    h = pipe_fnv(h, w, 4);
    put_u32(w, (uint32_t)bl);
    h = pipe_fnv(h, w, 4);
    int t0 = bindings_sort(B, &h);
    if (t0 < 0)
        return nullptr;
    // The separator makes the split count: moving the last binding of B to the front of F gives
    // another hash.
    h = pipe_fnv(h, "|", 1);
    // Each side is sorted by itself, before the merge, so both sets may use the same number, as
    // they do for binding 0.
    int t1 = bindings_sort(F, &h);
    if (t1 < 0 || B->n + F->n > 128)
        return nullptr;
    uint32_t n0 = B->n;
    for (uint32_t i = 0; i < F->n; i++) {
        B->b[n0 + i] = F->b[i];
        B->pb[n0 + i] = F->pb[i];
        B->pb[n0 + i].set = 1;
    }
    B->n = n0 + F->n;
    B->pc_stages = pc;
    B->bl = bl;
    for (Layout* l = g_layouts[h & 255]; l; l = l->next)
        if (same_layout(l, h, B, 1, n0))
            return l;
    Layout* l = layout_alloc(B);
    if (!l)
        return nullptr;
    l->hash = h;
    l->n0 = n0;
    // At most one set of a pipeline layout may be a push set, so push_stage picks the side: 0 for
    // set 0, 4 for set 1.
    l->push = (uint32_t)t0 <= g_pipe.max_push && !g_pipe.draw_cache && g_pipe.push_stage == 0;
    l->push1 = !g_pipe.draw_cache && g_pipe.push_stage == 4 && F->n > 0 && (uint32_t)t1 <= g_pipe.max_push;
    l->set = make_set(l->b, l->row, n0, l->push);
    // Made even when F has no bindings: same_layout recognises a pair by a set1 that is not null.
    l->set1 = make_set(l->b + n0, l->row + n0, l->n - n0, l->push1);
    VkDescriptorSetLayout sets[3] = {l->set, l->set1, VK_NULL_HANDLE};
    uint32_t ns = 2;
    if (bl >= 2) {
        sets[2] = global_set();
        ns = 3;
    }
    // sets[ns - 1] is set1 again when there are two sets and the global set when there are three,
    // so one test covers both cases.
    if (l->set && l->set1 && sets[ns - 1])
        l->layout = make_pipeline_layout(sets, ns, pc, VK_PIPELINE_LAYOUT_CREATE_INDEPENDENT_SETS_BIT_EXT);
    if (!l->layout) {
        layout_free(l);
        return nullptr;
    }
    l->tpl[0] = make_tpl(l->b, l->row, n0, l->set, l->push, l->layout, 0);
    l->tpl[1] = make_tpl(l->b + n0, l->row + n0, l->n - n0, l->set1, l->push1, l->layout, 1);
    l->next = g_layouts[h & 255];
    g_layouts[h & 255] = l;
    g_pipe.stats.layouts++;
    if (l->push || l->push1)
        g_pipe.stats.push_layouts++;
    return l;
}

// Returns the first binding the shader uses that b lacks, or -1 when all are there. The number is
// the shader's own, without off.
int module_binding_missing(const GfxShader* s, const VkDescriptorSetLayoutBinding* b, uint32_t n, uint32_t off)
{
    uint32_t used[128];
    uint32_t nu = 0;
    uint64_t mask = 0;
    // The mask can name bindings 0 to 63 only; when it is not available, the SPIR-V is walked
    // instead.
    if (gfx_shader_bindings(s, &mask)) {
        for (uint32_t i = 0; i < 64; i++)
            if (mask >> i & 1)
                used[nu++] = i;
    } else {
        nu = shader_bindings_walk(s, used, 128);
    }
    for (uint32_t u = 0; u < nu; u++) {
        // Mirrors add_stage: with off 9, binding 3 is sought as 12, but the common binding 0 stays
        // 0.
        uint32_t want = used[u] ? used[u] + off : 0;
        int found = 0;
        for (uint32_t i = 0; i < n && !found; i++)
            found = b[i].binding == want;
        if (!found)
            return (int)used[u];
    }
    return -1;
}

int layout_covers(const VkPipeState* s, const Layout* l, uint32_t fs_off, char* why, size_t cap)
{
    // In a pair each shader is checked against its own half, where numbers are not shifted; in a
    // single set the fragment shader's numbers start at fs_off.
    uint32_t nv = l->set1 ? l->n0 : l->n;
    int m = module_binding_missing(s->vs, l->b, nv, 0);
    if (m >= 0) {
        snprintf(why, cap, "the %s shader uses binding %d, which its reflection and layout lack", "vertex", m);
        return 0;
    }
    if (s->fs) {
        m = l->set1 ? module_binding_missing(s->fs, l->b + l->n0, l->n - l->n0, 0)
                    : module_binding_missing(s->fs, l->b, l->n, fs_off);
        if (m >= 0) {
            snprintf(why, cap, "the %s shader uses binding %d, which its reflection and layout lack", "fragment", m);
            return 0;
        }
    }
    return 1;
}

// Adds the fragment shader's inputs to the union kept for this vertex shader, then copies the
// union to io and returns its location mask. The union only grows until vs_outs_reset, so the
// answer depends on the fragment shaders met so far.
uint32_t vs_outs(const GfxShader* vs, const GfxShader* fs, GfxShaderIo* io)
{
    GfxShaderIo fin[32];
    uint32_t fm = fs ? pipe_shader_query.inputs(fs, fin) : 0;
    // Without a fragment shader nothing fills fin, yet the path for a full table copies it whole.
    if (!fs)
        memset(fin, 0, sizeof fin);
    for (int i = 0; i < 32; i++)
        if (fin[i].packed)
            fm &= ~(1u << i);
    plat_mutex_lock(&g_vs_outs.lock);
    uint32_t slot = (uint32_t)(((uintptr_t)vs >> 4) * 6577u) & 0xFFFF & 8191;
    while (g_vs_outs.vs[slot] && g_vs_outs.vs[slot] != vs)
        slot = (slot + 1) & 8191;
    if (!g_vs_outs.vs[slot]) {
        // Only a new vertex shader is turned away; those already in the table go on collecting.
        // The caller gets just this pair's inputs instead of a union.
        if (g_vs_outs.n >= 6143) {
            g_vs_outs.full++;
            plat_mutex_unlock(&g_vs_outs.lock);
            if (first_time(g_once_full))
                rt_log("vk_pipeline: vertex output union table full: outputs from the pair");
            memcpy(io, fin, sizeof fin);
            return fm;
        }
        g_vs_outs.vs[slot] = vs;
        g_vs_outs.n++;
    }
    for (int i = 0; i < 32; i++) {
        if (!(fm >> i & 1))
            continue;
        GfxShaderIo& u = g_vs_outs.io[slot][i];
        if (!(g_vs_outs.mask[slot] >> i & 1)) {
            u = fin[i];
            g_vs_outs.mask[slot] |= 1u << i;
        } else if (u.type == fin[i].type && fin[i].comps > u.comps) {
            // Same type, more components: a location read with 2 and later with 4 ends at 4. If
            // the types differ, the first one seen stays.
            u.comps = fin[i].comps;
        }
    }
    // Copied before the unlock, because another thread may be widening the same entry.
    memcpy(io, g_vs_outs.io[slot], sizeof g_vs_outs.io[slot]);
    uint32_t m = g_vs_outs.mask[slot];
    plat_mutex_unlock(&g_vs_outs.lock);
    return m;
}

// Returns the locations that must be written but that the vertex shader does not write, and
// describes the needed ones in fin. Needing 0, 1 and 3 while writing 0 and 1 gives only bit 3.
uint32_t vs_union_missing(const VkPipeState* s, GfxShaderIo* fin)
{
    uint32_t need = vs_outs(s->vs, s->fs, fin);
    uint32_t have = pipe_shader_query.outputs(s->vs, nullptr);
    if (s->fs) {
        GfxShaderIo in[32];
        uint32_t fm = pipe_shader_query.inputs(s->fs, in);
        for (int i = 0; i < 32; i++) {
            if (!(fm >> i & 1) || in[i].packed)
                continue;
            if (need >> i & 1) {
                // The union already satisfies this input. Otherwise the pair's own description
                // replaces it below, in fin only; the shared table is left as it is.
                if (fin[i].type == in[i].type && fin[i].comps >= in[i].comps)
                    continue;
                if (fin[i].type != in[i].type && first_time(g_once_types))
                    rt_log("vk_pipeline: varying %d read as type %d and %d by fragment shaders of one vertex shader", i,
                           fin[i].type, in[i].type);
            }
            fin[i] = in[i];
            need |= 1u << i;
        }
    }
    if (g_pipe.vs_outs_all)
        for (int i = 0; i < 32; i++)
            if (!(need >> i & 1)) {
                // Locations nobody asked for get one fixed description, so with this setting the
                // need always covers all 32.
                fin[i] = GfxShaderIo{0, 4, 0};
                need |= 1u << i;
            }
    return need & ~have;
}

// Frees every shared layout, so pointers returned by layout_get and layout_pair are dead
// afterwards. The device must still exist.
void layouts_destroy(void)
{
    for (Layout*& head : g_layouts) {
        for (Layout* l = head; l;) {
            // Read before layout_free releases the block that holds it.
            Layout* next = l->next;
            layout_free(l);
            l = next;
        }
        head = nullptr;
    }
    if (g_empty_set)
        vkDestroyDescriptorSetLayout(g_pipe.device, g_empty_set, nullptr);
    g_empty_set = VK_NULL_HANDLE;
}

void vs_outs_reset(void)
{
    plat_mutex_lock(&g_vs_outs.lock);
    // The whole table is cleared at once: emptying a single slot would cut the probe chains that
    // run through it.
    memset(g_vs_outs.vs, 0, sizeof g_vs_outs.vs);
    memset(g_vs_outs.mask, 0, sizeof g_vs_outs.mask);
    memset(g_vs_outs.io, 0, sizeof g_vs_outs.io);
    g_vs_outs.n = 0;
    g_vs_outs.full = 0;
    plat_mutex_unlock(&g_vs_outs.lock);
}
