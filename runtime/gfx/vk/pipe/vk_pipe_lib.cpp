// Graphics pipeline libraries: one library per part of a graphics pipeline
// (vertex input, pre-rasterization shaders, fragment shader, fragment
// output), each keyed by only the state its part depends on, and the fast
// link of four of them that stands in for a pipeline still being optimised.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "platform/platform.h"

namespace {

// 1024 buckets by the low 10 bits of the key hash; new records at the head.
Lib* g_libs[1024];

// Log limiters. They are atomic because lib_create runs with g_pipe.lock released, so several
// threads can reach the same message at once.
std::atomic<int> g_fail_logged{0}, g_link_fail_logged{0}, g_slow_logged{0}, g_once_outputs{0}, g_once_dual{0};


// Writes two digits per byte, high nibble first, so 0xA3 becomes "a3". The 32 bytes fill 64
// characters plus the terminator, so out must hold at least 65.
void hex32(const uint8_t* k, char* out)
{
    static const char d[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        out[2 * i] = d[k[i] >> 4];
        out[2 * i + 1] = d[k[i] & 15];
    }
    out[64] = 0;
}


// Adds to plain counters, so the caller must hold g_pipe.lock. lib_build and lib_get call it right
// after they take the lock again, and a failed build is counted with its time too.
void count_build(int kind, double ms)
{
    g_pipe.g.lib_n[kind]++;
    g_pipe.g.lib_ms[kind] += ms;
    if (ms > g_pipe.g.lib_max[kind])
        g_pipe.g.lib_max[kind] = ms;
}

// Unlinks b from its bucket.
void unlink_lib(Lib* b)
{
    // p points at the link that leads to a record, not at the record itself, so removing the
    // bucket's head and removing a later entry are the same assignment.
    for (Lib** p = &g_libs[b->hash & 1023]; *p; p = &(*p)->next)
        if (*p == b) {
            *p = b->next;
            return;
        }
}

// The shader's input id as 64 hex digits, " (variant)" when its key differs.
void miss_id(const GfxShader* s, char* out, size_t cap)
{
    if (!s) {
        snprintf(out, cap, "none");
        return;
    }
    char h[65];
    hex32(gfx_shader_input_id(s), h);
    // The input id names the shader as it came in and the key names this exact version of it, so a
    // difference marks a variant. The longest text is 64 + 10 characters plus the terminator, 75
    // bytes, which fits the 80-byte buffers in gpl_link.
    int variant = memcmp(gfx_shader_key(s), gfx_shader_input_id(s), 32) != 0;
    snprintf(out, cap, "%s%s", h, variant ? " (variant)" : "");
}

}  // namespace

// Sets every limiter back to zero, so the messages that are logged once, 8 times or 16 times at
// most can appear again.
void libs_reset_logs(void)
{
    g_fail_logged.store(0);
    g_link_fail_logged.store(0);
    g_slow_logged.store(0);
    g_once_outputs.store(0);
    g_once_dual.store(0);
}

// ---- Keys and records -------------------------------------------------------------

void lib_keys(const VkPipeState* s, const GKey* k, ViKey* vi, PrKey* pr, FsKey* fs, FoKey* fo)
{
    // Keys are hashed and compared as raw bytes, so each one is cleared first; otherwise padding
    // or an unset field would make equal state look different. The kind number also keeps keys of
    // two different parts from comparing equal.
    memset(vi, 0, sizeof *vi);
    vi->kind = 0;
    vi->topo_class = k->topo_class;
    // With dynamic vertex input the attribute fields stay zero, so the vertex input library
    // depends on the topology class alone and one library serves every vertex layout of that
    // class.
    if (!g_pipe.dyn_vi) {
        memcpy(vi->attr_fmt, k->attr_fmt, sizeof vi->attr_fmt);
        memcpy(vi->attr_off, k->attr_off, sizeof vi->attr_off);
        memcpy(vi->attr_bind, k->attr_bind, sizeof vi->attr_bind);
        memcpy(vi->rate, k->rate, sizeof vi->rate);
    }

    memset(pr, 0, sizeof *pr);
    pr->kind = 1;
    GfxShaderIo fin[32];
    memset(fin, 0, sizeof fin);
    // A set bit i in missing stands for an output that has to be added to the vertex shader. Only
    // the fin entries of set bits enter the key: with missing 0x5, fin[0] and fin[2] are copied
    // and the rest stay zero, so they cannot split equal libraries.
    pr->missing = s->vs ? vs_union_missing(s, fin) : 0;
    for (int i = 0; i < 32; i++)
        if (pr->missing >> i & 1)
            pr->fin[i] = fin[i];
    pr->vs = k->vs;
    pr->clamp = k->clamp;
    pr->poly_mode = k->poly_mode;
    pr->minus_w = k->minus_w;

    // The sample count and alpha to coverage go into both the fragment shader key and the fragment
    // output key, because lib_create fills a multisample state for both of these kinds.
    memset(fs, 0, sizeof *fs);
    fs->kind = 2;
    fs->dsb = k->dsb;
    fs->samples = k->samples;
    fs->a2c = k->a2c;
    fs->alpha_func = k->alpha_func;
    fs->fs = k->fs;

    memset(fo, 0, sizeof *fo);
    fo->kind = 3;
    fo->n_color = k->n_color;
    fo->samples = k->samples;
    fo->a2c = k->a2c;
    fo->logic_op = k->logic_op;
    fo->blend_en = k->blend_en;
    memcpy(fo->color, k->color, sizeof fo->color);
    fo->depth = k->depth;
    fo->stencil = k->stencil;
    fo->wmask = k->wmask;
    memcpy(fo->blend, k->blend, sizeof fo->blend);
}

// The hash and size are compared first to skip most of a bucket cheaply; the memcmp decides, so
// two keys with the same hash still get separate records. The caller must hold g_pipe.lock, as the
// chains have no lock of their own.
Lib* lib_find(uint64_t h, const void* key, uint32_t size)
{
    for (Lib* b = g_libs[h & 1023]; b; b = b->next)
        if (b->hash == h && b->size == size && memcmp(b->key, key, size) == 0)
            return b;
    return nullptr;
}

// Puts a record in the table before its pipeline exists. The building flag makes lib_get wait for
// it or report a miss instead of starting a second build. There is no check for duplicates here,
// so look the key up first under the same hold of the lock. The key bytes are stored behind the
// struct in one allocation.
Lib* lib_new(uint64_t h, const void* key, uint32_t size)
{
    Lib* b = (Lib*)calloc(1, sizeof(Lib) + size);
    if (!b)
        return nullptr;
    b->hash = h;
    b->size = size;
    b->building = 1;
    memcpy(b->key, key, size);
    Lib** head = &g_libs[h & 1023];
    b->next = *head;
    *head = b;
    return b;
}

// Returns the pipeline layout for one shader half of l: 0 for pre-rasterization, 1 for the
// fragment shader. It is created on first use and kept in l->half, so later calls are cheap. A
// null result means the half cannot be built, and callers must not go on to build a shader
// library.
VkPipelineLayout half_layout(Layout* l, int h)
{
    if (!l || h < 0 || h > 1 || !l->set1)
        return VK_NULL_HANDLE;
    if (l->half[h])
        return l->half[h];
    // Each half names only its own descriptor set and leaves the other slot null, which Vulkan
    // permits only with the independent sets flag given below. The set keeps its index: half 0 is
    // {set, null} and half 1 is {null, set1}.
    VkDescriptorSetLayout sets[3] = {h == 0 ? l->set : VK_NULL_HANDLE, h == 1 ? l->set1 : VK_NULL_HANDLE,
                                     VK_NULL_HANDLE};
    uint32_t ns = 2;
    // The third set goes into both halves alike, so the two still agree when they are linked under
    // one full layout.
    if (l->bl >= 2) {
        sets[2] = vk_pipe_hooks().bl_set_layout();
        if (!sets[2])
            return VK_NULL_HANDLE;
        ns = 3;
    }
    // The push constant range comes from the whole layout's stages, not from those of this half,
    // since Vulkan wants linked libraries to declare matching ranges.
    VkPushConstantRange r{};
    r.stageFlags = l->pc_stages;
    r.offset = 0;
    r.size = 48;
    VkPipelineLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    ci.flags = VK_PIPELINE_LAYOUT_CREATE_INDEPENDENT_SETS_BIT_EXT;
    ci.setLayoutCount = ns;
    ci.pSetLayouts = sets;
    ci.pushConstantRangeCount = l->pc_stages ? 1 : 0;
    ci.pPushConstantRanges = l->pc_stages ? &r : nullptr;
    VkPipelineLayout pl = VK_NULL_HANDLE;
    if (vkCreatePipelineLayout(g_pipe.device, &ci, nullptr, &pl) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    l->half[h] = pl;
    return pl;
}

// ---- Building one library -----------------------------------------------------------

VkPipeline lib_create(int kind, const VkPipeState* s, const GKey* k, VkPipelineLayout layout, const void* key)
{
    // Creates one library without touching the table, so it can run with g_pipe.lock released.
    // Kinds 0 to 3 are vertex input, pre-rasterization, fragment shader and fragment output. A
    // null result stands for every failure, and the temporary shader module and patched code are
    // released on every path.
    VkCtx* c = vk_ctx();
    if (!c || kind < 0 || kind > 3)
        return VK_NULL_HANDLE;
    static const VkGraphicsPipelineLibraryFlagsEXT flags[4] = {
        VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT,
        VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT,
        VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT,
        VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_OUTPUT_INTERFACE_BIT_EXT};

    VkFormat color[8] = {};
    VkPipelineRenderingCreateInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    VkGraphicsPipelineLibraryCreateInfoEXT li{};
    li.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT;
    li.pNext = &ri;
    li.flags = flags[kind];
    VkPipelineDynamicStateCreateInfo dy{};
    dy.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    // All four kinds get the same dynamic state list, so the parts cannot disagree about what is
    // dynamic when they are linked.
    dy.dynamicStateCount = g_pipe.n_dyn;
    dy.pDynamicStates = g_pipe.dyn;
    VkGraphicsPipelineCreateInfo gp{};
    gp.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    gp.pNext = &li;
    gp.flags = VK_PIPELINE_CREATE_LIBRARY_BIT_KHR;
    gp.pDynamicState = &dy;

    // Every state record of the four kinds; each kind points at its own.
    VtxState vtx;
    VkPipelineInputAssemblyStateCreateInfo ia{};
    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    VkPipelineViewportDepthClipControlCreateInfoEXT dcc{};
    dcc.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_DEPTH_CLIP_CONTROL_CREATE_INFO_EXT;
    VkPipelineViewportStateCreateInfo vp{};
    vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    VkPipelineRasterizationProvokingVertexStateCreateInfoEXT pv{};
    pv.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_PROVOKING_VERTEX_STATE_CREATE_INFO_EXT;
    VkPipelineRasterizationStateCreateInfo rs{};
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    VkPipelineMultisampleStateCreateInfo ms{};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    VkPipelineDepthStencilStateCreateInfo ds{};
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    VkPipelineColorBlendAttachmentState att[8] = {};
    VkPipelineColorBlendStateCreateInfo cb{};
    cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    VkPipelineShaderStageCreateInfo st{};
    st.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    st.pName = "main";
    VkPipelineShaderStageRequiredSubgroupSizeCreateInfo rsz{};

    VkShaderModule mod = VK_NULL_HANDLE;
    uint32_t* owned = nullptr;
    int ok = 1;

    if (kind == 0) {
        // The vertex layout is read from the draw state while the topology comes from the key. Any
        // further state used here must also be in ViKey, or two draws that need different
        // libraries would share one.
        vertex_state(s, &vtx);
        ia.topology = class_topology(((const ViKey*)key)->topo_class);
        ia.primitiveRestartEnable = VK_FALSE;
        gp.pVertexInputState = &vtx.vi;
        gp.pInputAssemblyState = &ia;
    } else if (kind == 1) {
        const PrKey* pk = (const PrKey*)key;
        pipe_test_stall(s->vs, nullptr);
        uint64_t wn = 0;
        const uint32_t* code = gfx_shader_spirv(s->vs, &wn);
        size_t words = (size_t)wn;
        ok = code != nullptr;
        // Failing to add outputs is only logged, and ok stays set, while a failed depth conversion
        // right after it fails the whole library. The order matters as well: the conversion works
        // on the code that already has the added outputs.
        if (ok && pk->missing) {
            size_t rn = 0;
            uint32_t* r = spirv_add_outputs(code, words, pk->missing, pk->fin, &rn);
            if (!r && first_time(g_once_outputs))
                rt_log("vk_pipeline: cannot add missing vertex outputs (mask %#x)", pk->missing);
            take(r, rn, &code, &words, &owned);
        }
        if (ok && depth_convert(pk->minus_w, s->vs, &code, &words, &owned) < 0)
            ok = 0;
        if (ok) {
            mod = make_module(code, words);
            ok = mod != VK_NULL_HANDLE;
        }
        if (ok) {
            st.stage = VK_SHADER_STAGE_VERTEX_BIT;
            st.module = mod;
            pin_subgroup32(&st, &rsz, code, words);
            gp.stageCount = 1;
            gp.pStages = &st;
        }
        dcc.negativeOneToOne = pk->minus_w ? VK_TRUE : VK_FALSE;
        vp.pNext = depth_clip_next(&dcc);
        rs.depthClampEnable = pk->clamp ? VK_TRUE : VK_FALSE;
        rs.polygonMode = (VkPolygonMode)pk->poly_mode;
        rs.lineWidth = 1.0f;
        // The provoking vertex struct is chained only when pv_last is set; without it Vulkan's
        // default, the first vertex, applies.
        if (g_pipe.pv_last) {
            pv.provokingVertexMode = VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT;
            rs.pNext = &pv;
        }
        gp.pViewportState = &vp;
        gp.pRasterizationState = &rs;
        gp.layout = layout;
    } else if (kind == 2) {
        const FsKey* fk = (const FsKey*)key;
        pipe_test_stall(s->fs, nullptr);
        // A pipeline without a fragment shader still needs this part for linking, so a null fs
        // leaves ok set and creates the library with no stage.
        if (s->fs) {
            uint64_t wn = 0;
            const uint32_t* code = gfx_shader_spirv(s->fs, &wn);
            size_t words = (size_t)wn;
            ok = code != nullptr;
            // A shader the alpha test cannot be put into is built without it.
            if (ok)
                fs_patch(fk->dsb, fk->alpha_func, &code, &words, &owned, g_once_dual, nullptr);
            if (ok) {
                // The fragment half layout holds its descriptors at set index 1, so the code goes
                // through spirv_set with 1. The result has the same word count, and without it the
                // library fails, as the shader would not match its layout.
                uint32_t* r = spirv_set(code, words, 1);
                ok = r != nullptr;
                take(r, words, &code, &words, &owned);
            }
            if (ok) {
                mod = make_module(code, words);
                ok = mod != VK_NULL_HANDLE;
            }
            if (ok) {
                st.stage = VK_SHADER_STAGE_FRAGMENT_BIT;
                st.module = mod;
                pin_subgroup32(&st, &rsz, code, words);
                gp.stageCount = 1;
                gp.pStages = &st;
            }
        }
        ms.rasterizationSamples = (VkSampleCountFlagBits)(fk->samples ? fk->samples : 1);
        ms.alphaToCoverageEnable = fk->a2c ? VK_TRUE : VK_FALSE;
        ds.minDepthBounds = 0.0f;
        ds.maxDepthBounds = 1.0f;
        gp.pMultisampleState = &ms;
        gp.pDepthStencilState = &ds;
        gp.layout = layout;
    } else {
        const FoKey* ok3 = (const FoKey*)key;
        // att and color hold eight entries, so a larger count is cut to 8 before it is used as an
        // index.
        uint32_t n = ok3->n_color > 8 ? 8 : ok3->n_color;
        for (uint32_t i = 0; i < n; i++) {
            VkPipelineColorBlendAttachmentState& a = att[i];
            a.blendEnable = (ok3->blend_en >> i & 1) ? VK_TRUE : VK_FALSE;
            a.srcColorBlendFactor = (VkBlendFactor)ok3->blend[i][0];
            a.dstColorBlendFactor = (VkBlendFactor)ok3->blend[i][1];
            a.colorBlendOp = (VkBlendOp)ok3->blend[i][2];
            a.srcAlphaBlendFactor = (VkBlendFactor)ok3->blend[i][3];
            a.dstAlphaBlendFactor = (VkBlendFactor)ok3->blend[i][4];
            a.alphaBlendOp = (VkBlendOp)ok3->blend[i][5];
            // The write mask packs four bits per target, the lowest target in the lowest bits.
            // With wmask 0xF3A, target 0 gets 0xA, target 1 gets 0x3 and target 2 gets 0xF.
            a.colorWriteMask = (ok3->wmask >> (4 * i)) & 15;
            color[i] = (VkFormat)ok3->color[i];
        }
        cb.logicOpEnable = ok3->logic_op ? VK_TRUE : VK_FALSE;
        // The key stores the logic operation plus one so that zero can mean off: a stored 4
        // becomes VkLogicOp 3, which is copy.
        cb.logicOp = ok3->logic_op ? (VkLogicOp)(ok3->logic_op - 1) : VK_LOGIC_OP_COPY;
        cb.attachmentCount = n;
        cb.pAttachments = att;
        ms.rasterizationSamples = (VkSampleCountFlagBits)(ok3->samples ? ok3->samples : 1);
        ms.alphaToCoverageEnable = ok3->a2c ? VK_TRUE : VK_FALSE;
        // Only the fragment output library names attachment formats. The other kinds leave this
        // struct zero, which is why their keys hold no formats and they can be shared between
        // render targets.
        ri.colorAttachmentCount = n;
        ri.pColorAttachmentFormats = color;
        ri.depthAttachmentFormat = (VkFormat)ok3->depth;
        ri.stencilAttachmentFormat = (VkFormat)ok3->stencil;
        gp.pColorBlendState = &cb;
        gp.pMultisampleState = &ms;
    }
    (void)k;

    if (ok && (kind == 1 || kind == 2) && vk_pipe_knobs().pipe_trace) {
        const GfxShader* sh = kind == 1 ? s->vs : s->fs;
        char h[65] = "(none)";
        if (sh)
            hex32(gfx_shader_key(sh), h);
        // Logged and flushed before the driver is entered, so that if the call never returns the
        // last line still names the shader and thread.
        rt_log("vk_pipeline: compiling %s %s thread %u", kind == 1 ? "vs" : "fs", h, plat_thread_id());
        fflush(stderr);
    }

    VkPipeline p = VK_NULL_HANDLE;
    if (ok) {
        uint64_t id = cache_id_lib(kind, key);
        VkPipelineCache cache = cache_for(id);
        VkPipelineCreationFeedback fb{};
        VkPipelineCreationFeedbackCreateInfo fci{};
        // The feedback struct is hooked in behind the rendering info, making the chain gp, li, ri,
        // feedback. cache_built is told of the result only when creation succeeded.
        ri.pNext = cache_feedback(&fci, &fb, ri.pNext);
        if (vkCreateGraphicsPipelines(c->device, cache, 1, &gp, nullptr, &p) != VK_SUCCESS)
            p = VK_NULL_HANDLE;
        else
            cache_built(id, cache, &fb);
    }
    // Vulkan lets a shader module go once pipeline creation has returned, so it is destroyed after
    // success and failure alike.
    if (mod)
        vkDestroyShaderModule(c->device, mod, nullptr);
    free(owned);
    return p;
}

// ---- Publishing and getting ---------------------------------------------------------

VkPipeline lib_build(Lib* b, int kind, const VkPipeState* s, const GKey* k, const Layout* l)
{
    // Enter with g_pipe.lock held and b in the building state with no queued job; the lock is held
    // again on return. In between it is released, so table contents seen before the call may have
    // changed.
    VkPipeline p = VK_NULL_HANDLE;
    VkPipelineLayout pl = VK_NULL_HANDLE;
    int can = 1;
    if (kind == 1 || kind == 2) {
        pl = half_layout(const_cast<Layout*>(l), kind - 1);
        can = pl != VK_NULL_HANDLE;
    }
    if (can) {
        // The driver call can take long, so it runs unlocked and other threads can draw or build
        // meanwhile. b->key stays readable because the record remains in the table as building.
        plat_mutex_unlock(&g_pipe.lock);
        uint64_t t0 = pipe_qpc();
        p = lib_create(kind, s, k, pl, b->key);
        double ms = ms_since(t0);
        pairs_build_returned();
        plat_mutex_lock(&g_pipe.lock);
        count_build(kind, ms);
    }
    if (!p) {
        g_pipe.g.lib_fail++;
        if (g_fail_logged.fetch_add(1, std::memory_order_relaxed) < 8)
            rt_log("vk_pipeline: gpl: stage library %d not built", kind);
    }
    // A failed build is published too, with a null pipe. lib_get then returns null at once for
    // that key instead of trying the same build on every draw. The broadcast wakes threads waiting
    // in lib_get.
    b->pipe = p;
    b->building = 0;
    plat_cond_broadcast(&done_cv);
    return p;
}

// Takes b's waiting job out of g_libq and hands it to the caller, who must free it; null when
// there is none. The list is singly linked, so it is walked from the head to find the predecessor,
// and the tail is moved back when the last job leaves.
LibJob* lib_take(Lib* b)
{
    LibJob* j = b->job;
    if (!j)
        return nullptr;
    LibJob* prev = nullptr;
    for (LibJob* q = g_libq.head; q; prev = q, q = q->next) {
        if (q != j)
            continue;
        if (prev)
            prev->next = q->next;
        else
            g_libq.head = q->next;
        if (g_libq.tail == q)
            g_libq.tail = prev;
        break;
    }
    j->next = nullptr;
    b->job = nullptr;
    return j;
}

void lib_steal(Lib* b)
{
    LibJob* j = lib_take(b);
    if (!j)
        return;
    // Builds from the copies of the state stored in the job, not from the thief's own draw state;
    // both lead to the same key.
    lib_build(b, j->kind, &j->s, &j->k, j->l);
    free(j);
}

void lib_drop(Lib* b)
{
    unlink_lib(b);
    LibJob* j = lib_take(b);
    free(j);
    if (b->pipe && g_pipe.device)
        vkDestroyPipeline(g_pipe.device, b->pipe, nullptr);
    free(b);
    // The waiters must be woken even though nothing was built: lib_get then finds the key gone and
    // can build it itself instead of sleeping on.
    plat_cond_broadcast(&done_cv);
}

VkPipeline lib_get(int kind, const VkPipeState* s, const GKey* k, const Layout* l, const void* key, uint32_t size,
                   int build, int* miss)
{
    // Call with g_pipe.lock held. A null result with *miss left alone means the build failed for
    // good, while *miss set to 1 means the library is not available now. With build 0 the call
    // neither waits nor builds.
    uint64_t h = key_hash(key, size);
    Lib* b = lib_find(h, key, size);
    while (b) {
        if (!b->building)
            return b->pipe;
        if (!build) {
            *miss = 1;
            return VK_NULL_HANDLE;
        }
        // A job that no worker has begun is built here at once, as waiting for its turn behind the
        // rest of the queue would take longer.
        if (b->job) {
            g_libq.stolen++;
            lib_steal(b);
            continue;
        }
        // A worker has it. The record may be dropped while this thread
        // sleeps (the pairs prewarm after a stall): look it up again.
        plat_cond_wait(&done_cv, &g_pipe.lock);
        b = lib_find(h, key, size);
    }
    Layout* lay = const_cast<Layout*>(l);
    if (!build || ((kind == 1 || kind == 2) && !half_layout(lay, kind - 1))) {
        *miss = 1;
        return VK_NULL_HANDLE;
    }
    b = lib_new(h, key, size);
    if (b)
        return lib_build(b, kind, s, k, l);

    // No record: build without one, then record it if memory allows.
    VkPipelineLayout pl = kind == 1 || kind == 2 ? half_layout(lay, kind - 1) : VK_NULL_HANDLE;
    plat_mutex_unlock(&g_pipe.lock);
    uint64_t t0 = pipe_qpc();
    VkPipeline p = lib_create(kind, s, k, pl, key);
    double ms = ms_since(t0);
    pairs_build_returned();
    plat_mutex_lock(&g_pipe.lock);
    count_build(kind, ms);
    if (!p) {
        g_pipe.g.lib_fail++;
        if (g_fail_logged.fetch_add(1, std::memory_order_relaxed) < 8)
            rt_log("vk_pipeline: gpl: stage library %d not built", kind);
        return VK_NULL_HANDLE;
    }
    Lib* other = lib_find(h, key, size);
    // The lock was free during the build, so another thread may have added the same key. Its
    // record stays and this pipeline is destroyed, which leaves one owner per key.
    if (other) {
        vkDestroyPipeline(g_pipe.device, p, nullptr);
        return other->building ? VK_NULL_HANDLE : other->pipe;
    }
    b = lib_new(h, key, size);
    if (b) {
        b->pipe = p;
        b->building = 0;
        plat_cond_broadcast(&done_cv);
    }
    return p;
}

// ---- Fast link ----------------------------------------------------------------------

VkPipeline gpl_link(const VkPipeState* s, const GKey* k, const Layout* l, int build, int* final)
{
    *final = 1;
    // Fast linking needs the two separate shader halves, so a layout without set1, or state with
    // fbl set, is turned down. *final stays 1 here: asking again would not help.
    if (!l || !l->set1 || k->fbl)
        return VK_NULL_HANDLE;
    uint64_t t_call = pipe_qpc();
    ViKey vk;
    PrKey pk;
    FsKey fk;
    FoKey ok;
    lib_keys(s, k, &vk, &pk, &fk, &ok);
    int miss_pr = 0, miss_fs = 0, m = 0;
    VkPipeline libs[4] = {};
    // The fragment library is looked up only once the pre-rasterization one was not missed, so a
    // miss reports the first gap found and not necessarily both.
    libs[1] = lib_get(1, s, k, l, &pk, sizeof pk, build, &miss_pr);
    if (!miss_pr)
        libs[2] = lib_get(2, s, k, l, &fk, sizeof fk, build, &miss_fs);
    if (!miss_pr && !miss_fs) {
        // These two parts contain no shader code, so build is passed as 1 even on the drawing
        // thread. They also need no half layout, so m is never set.
        libs[0] = lib_get(0, s, k, l, &vk, sizeof vk, 1, &m);
        libs[3] = lib_get(3, s, k, l, &ok, sizeof ok, 1, &m);
    }
    VkPipeline p = VK_NULL_HANDLE;
    if (!miss_pr && !miss_fs) {
        int all = libs[0] && libs[1] && libs[2] && libs[3];
        if (all) {
            // The link names no stages or state of its own: everything comes from the four
            // libraries plus the full layout. No link-time optimisation flag is given, which is
            // what keeps the call short.
            VkPipelineLibraryCreateInfoKHR li{};
            li.sType = VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR;
            li.libraryCount = 4;
            li.pLibraries = libs;
            VkGraphicsPipelineCreateInfo gp{};
            gp.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
            gp.pNext = &li;
            gp.layout = l->layout;
            // Only a building caller gives up the lock for the link; the drawing thread keeps it
            // throughout.
            if (build)
                plat_mutex_unlock(&g_pipe.lock);
            uint64_t t0 = pipe_qpc();
            if (vkCreateGraphicsPipelines(g_pipe.device, VK_NULL_HANDLE, 1, &gp, nullptr, &p) != VK_SUCCESS)
                p = VK_NULL_HANDLE;
            double ms = ms_since(t0);
            if (build)
                plat_mutex_lock(&g_pipe.lock);
            g_pipe.g.link_ms += ms;
            if (ms > g_pipe.g.link_max)
                g_pipe.g.link_max = ms;
            if (p)
                g_pipe.g.links++;
        }
        if (!p) {
            g_pipe.g.link_fail++;
            if (first_time(g_link_fail_logged))
                rt_log("vk_pipeline: gpl: fast link failed; such draws wait or skip as without GPL");
        }
    }
    // The time runs from entry, so it includes building or waiting for the vertex input and output
    // libraries, not just the link itself.
    if (!build) {
        double ms = ms_since(t_call);
        if (ms > 5.0) {
            g_pipe.g.slow++;
            if (g_slow_logged.fetch_add(1, std::memory_order_relaxed) < 16)
                rt_log("vk_pipeline: gpl: fast link on the drawing thread took %.1f ms", ms);
        }
    }
    // *final 0 tells the caller that this null is temporary: once the missing library has been
    // built, the same request can succeed.
    if (miss_pr || miss_fs) {
        *final = 0;
        g_pipe.g.defer++;
        if (vk_pipe_knobs().pipe_miss) {
            char v[80], f[80];
            miss_id(s->vs, v, sizeof v);
            miss_id(s->fs, f, sizeof f);
            rt_log("vk_pipeline: miss %s%s vs %s fs %s missing %#x clamp %u poly %u minus_w %u dsb %u a2c %u alpha %u",
                   miss_pr ? "pr" : "", miss_fs ? "fs" : "", v, f, pk.missing, pk.clamp, pk.poly_mode, pk.minus_w,
                   fk.dsb, fk.a2c, fk.alpha_func);
        }
        return VK_NULL_HANDLE;
    }
    return p;
}

void libs_destroy(void)
{
    for (Lib*& head : g_libs) {
        for (Lib* b = head; b;) {
            Lib* next = b->next;
            // The job must leave g_libq before its record is freed, or the queue would keep a
            // pointer to freed memory. The next pointer was saved above for the same reason.
            free(lib_take(b));
            if (b->pipe && g_pipe.device)
                vkDestroyPipeline(g_pipe.device, b->pipe, nullptr);
            free(b);
            b = next;
        }
        head = nullptr;
    }
}
