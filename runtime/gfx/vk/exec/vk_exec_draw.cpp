// Draw preparation: whether a draw is recorded at all, its shaders and
// pipeline (found, briefly waited for, or skipped while it builds), and
// everything the draw needs in the command buffer: the pipeline bind, the
// dynamic state that changed, the fixed state, the descriptors and the
// vertex buffers. Each recording thread has its own draw state (DrawTls).
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <x86intrin.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/diag/diag.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"
#include "gfx/vk/exec/vk_tmp.h"

// dtl owns this thread's block and the three pointers below lead into its parts, sparing hot paths
// the extra step. They stay null until vk_exec_draw_thread has run on the thread, so code that may
// come first must call it or test for null.
constinit thread_local DrawTls* dtl;
constinit thread_local DrawB* dtl_b;
constinit thread_local DrawSM* dtl_sm;
constinit thread_local DrawPM* dtl_pm;

constinit thread_local int pd_on;
constinit thread_local uint64_t pd_t, pd_n;
constinit thread_local uint64_t pd_tsc[7];
constinit thread_local uint64_t key_stat[2];

// The full-screen wait budget of this thread: 50 ms per frame.
static thread_local uint64_t wait_frame = ~0ull;
static thread_local uint64_t wait_left_ns;
// The pipeline memo's epoch: raised when the pipeline records go away; a
// thread that sees a new one forgets its memo before the next lookup.
static std::atomic<uint64_t> pm_epoch{1};
static thread_local uint64_t pm_epoch_seen;
// The last DrawKM id this thread gave out.
static constinit thread_local uint64_t km_ids;

// The last draw this thread prepared in full, with what its preparation was
// derived from. A draw whose inputs are all as they were (the same context,
// command buffer, program, state, vertex input and pass, no fixed state
// changed, the same frame, pipeline records and primitive) takes the shaders,
// scissor, key and pipeline from here; what binding ops or memory can change
// (hazards, feedback loops, resources, vertex buffers) is checked as always.
struct DrawV {
    int valid;
    const VkExec* ex;
    VkCommandBuffer cb;
    uint64_t fence;
    uint64_t state, vin, pm_epoch, presented, prog_serial, kid;
    uint32_t pass;
    const prog_t* prog;
    const VkExecFrame* frame;
    int prim, restart;
    uint32_t fbl, streams, fw_mask, recent;
    uint8_t dmw;
    const GfxShader *vs, *fs;
    const uint8_t *kvs, *kfs;     // their keys
    VkRect2D sc;
    const VkPipeInfo* info;       // its pipeline is read from the record at each draw
};
static constinit thread_local DrawV draw_v;

// ---- Thread state ------------------------------------------------------------------------
void vk_exec_draw_thread(void)
{
    // Makes repeated calls harmless, which lets the entry points below call this without knowing
    // whether the thread is set up.
    if (dtl)
        return;
    DrawTls* t = (DrawTls*)calloc(1, sizeof(DrawTls));
    if (!t)
        rt_fatal("vk: out of memory (replay thread state)");
    // -1 means the setting was not read yet. The zero that calloc leaves would read as switched
    // off.
    t->sm.on = -1;
    t->pm.on = -1;
    dtl_b = &t->b;
    dtl_sm = &t->sm;
    dtl_pm = &t->pm;
    dtl = t;
    vk_exec_bind_thread();
}

void vk_exec_draw_new_cb(void)
{
    vk_exec_draw_thread();
    ph_new_cb();
    draw_v.valid = 0;
    // Everything but the bank bytes, which their cleared flags make unread.
    memset(&dtl->b, 0, kDrawBClearBytes);
}

void vk_exec_draw_memo_drop(void)
{
    // Safe to raise from another thread, since it touches no thread's memo directly. The release
    // pairs with the acquire load in lookup_pipeline, where each thread clears its own.
    pm_epoch.fetch_add(1, std::memory_order_acq_rel);
}

void vk_exec_draw_forget(void)
{
    vk_exec_draw_thread();
    DrawB* b = dtl_b;
    b->pipe[0] = b->pipe[1] = VK_NULL_HANDLE;
    b->st_valid = 0;
    dtl->km.valid = 0;
    dtl->km.s_info = nullptr;
    b->dyn_valid = 0;
    b->vb_valid = 0;
    b->ds_layout = VK_NULL_HANDLE;
    b->ds_bound[0] = b->ds_bound[1] = VK_NULL_HANDLE;
    b->ds_pushed[0] = b->ds_pushed[1] = 0;
    b->res_valid = 0;
    b->fw_id = 0;
    draw_v.valid = 0;
}

// ---- Logged once -----------------------------------------------------------------------------
void warn_once(int key, const char* fmt, ...)
{
    static std::atomic<int> claimed[14];
    // The table is shared by all threads and the exchange lets exactly one of them log a key. A
    // key outside 0 to 13 is dropped silently, so a new warning needs a free key in range or a
    // larger table.
    if (key < 0 || key >= 14 || claimed[key].exchange(1))
        return;
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    // A longer message is cut to 255 characters.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    rt_log("vk: %s (logged once)", buf);
}

// ---- Settings ------------------------------------------------------------------------------------
int pipe_skip_parse(const char* v)
{
    // Unset or empty gives 2, the same as "fullscreen". Text that is not recognised, and also "1",
    // falls through to the middle policy 1.
    if (!v || !*v)
        return 2;
    if (strcmp(v, "strict") == 0 || strcmp(v, "0") == 0)
        return 0;
    if (strcmp(v, "fullscreen") == 0 || strcmp(v, "2") == 0)
        return 2;
    return 1;
}

int pipe_skip_policy(void)
{
    // A value set by a test wins and is returned before the log line, leaving that line for a real
    // run.
    if (draw_seams.pipe_skip_set)
        return draw_seams.pipe_skip;
    static std::atomic<int> logged;
    int p = vk_exec_knobs().pipe_skip;
    // The plain load keeps later calls to a read; the exchange settles which thread logs when
    // several arrive at once.
    if (!logged.load(std::memory_order_relaxed) && !logged.exchange(1, std::memory_order_relaxed)) {
        static const char* const what[3] = {
            "only draws into per-frame passes (QELT_PIPE_SKIP=strict)",
            "draws into passes with a target the previous frame rendered",
            "those and full-screen draws (QELT_PIPE_SKIP=fullscreen)",
        };
        // The policy indexes a table of three texts, so it must lie within 0 to 2, as
        // pipe_skip_parse guarantees for what it returns.
        rt_log("vk_exec: draws skipped while their pipeline builds: %s", what[p]);
    }
    return p;
}

static int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void skip_list_parse(const char* v, DrawSkipList* out)
{
    // The digits are merged in with OR below, so the keys have to start as zeros.
    memset(out, 0, sizeof *out);
    if (!v)
        return;
    int cur = -1;
    // Reads up to 16 hexadecimal prefixes separated by anything that is not a hex digit. "a1b,7"
    // gives a first key of bytes a1 b0 with length 3 and a second of byte 70 with length 1.
    for (const char* p = v; *p && out->n <= 16; p++) {
        int h = hexval(*p);
        if (h < 0) {
            cur = -1;
            continue;
        }
        // A key holds 64 digits, so the 65th in a row starts another entry. Text that would need a
        // 17th entry ends the parse, while the 16th can still grow.
        if (cur < 0 || out->len[cur] == 64) {
            if (out->n == 16)
                break;
            cur = out->n++;
        }
        int at = out->len[cur]++;
        // The first digit of a pair is the high half of its byte, matching the way keys are
        // printed.
        out->key[cur][at / 2] |= (uint8_t)(at & 1 ? h : h << 4);
    }
}

static int prefix_eq(const uint8_t* k, const uint8_t* want, int len)
{
    // Lengths count digits, not bytes. A length of 3 compares one whole byte and then only the
    // high half of the next.
    int whole = len / 2;
    if (memcmp(k, want, (size_t)whole) != 0)
        return 0;
    return !(len & 1) || (k[whole] >> 4) == (want[whole] >> 4);
}

int skip_list_match(const DrawSkipList* sp, const uint8_t* k, const uint8_t* k2, int* second)
{
    *second = 0;
    // Entries are tried in list order and each is held against the first key before the second, so
    // when both would match the same entry, *second stays 0.
    for (int i = 0; i < sp->n; i++) {
        if (k && prefix_eq(k, sp->key[i], sp->len[i]))
            return i;
        if (k2 && prefix_eq(k2, sp->key[i], sp->len[i])) {
            *second = 1;
            return i;
        }
    }
    return -1;
}

static DrawSkipList* skip_list(void)
{
    // Parsed once, by the first thread to get here, while others wait for the initialisation.
    // Later changes to the setting are not seen.
    static DrawSkipList* const sp = [] {
        static DrawSkipList l;
        const std::string& v = vk_exec_knobs().skip_programs;
        skip_list_parse(v.empty() ? nullptr : v.c_str(), &l);
        if (l.n)
            rt_log("vk_exec: draws with %d listed programs are skipped (QELT_SKIP_PROGRAMS, a diagnosis)", l.n);
        return &l;
    }();
    return sp;
}

static int skip_listed(const GfxShader* vs, const GfxShader* fs)
{
    DrawSkipList* sp = skip_list();
    // With an empty list, the usual case, no shader keys are fetched.
    if (!sp->n)
        return 0;
    int second;
    int i = skip_list_match(sp, gfx_shader_key(vs), fs ? gfx_shader_key(fs) : nullptr, &second);
    if (i < 0)
        return 0;
    // The list is shared by the recording threads and its logged flags are plain ints, hence the
    // atomic access that lets one thread report each entry.
    if (!std::atomic_ref<int>(sp->logged[i]).exchange(1, std::memory_order_relaxed))
        rt_log("vk_exec: frame %llu: first draw skipped by QELT_SKIP_PROGRAMS entry %d (%s program)",
               (unsigned long long)gfx_counters.frames.load(std::memory_order_relaxed) + 1, i + 1,
               second ? "fragment" : "vertex");
    return 1;
}

// ---- Pipeline bind ---------------------------------------------------------------------------------
[[gnu::always_inline]] static inline void bind_pipeline(VkExec* ex, VkPipeline p, const VkPipeInfo* info)
{
    DrawB* b = dtl_b;
    if (p != b->pipe[0]) {
        rc_vkCmdBindPipeline(ex->cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
        if (ru_capturing())
            ru_note_pipe(info, p);
        ex->recorded++;
        b->pipe[0] = p;
        b->st_valid = 0;
        return;
    }
    if (vk_guard_on()) {
        if (vk_guard_test() == 1)
            vk_guard_test_bind(ex->cb, 0);
        vk_guard_pipe_hit(ex->cb, 0, p);
    }
}

// ---- Neighbours (tests may stand in for them) -------------------------------------------------------
VkRect2D vk_exec_draw_scissor(const VkExec* ex)
{
    if (draw_seams.scissor)
        return draw_seams.scissor(ex);
    DrawB* b = dtl_b;
    // The upscaler's screen-size target scales rectangles by a state this
    // cache does not follow: derive afresh while it is in use.
    if (vk_tmp_scale_active()) {
        b->sc_valid = 0;
        return vk_exec_scissor(ex);
    }
    // The result depends on the pass size and on the rectangle if there is one. With no scissor
    // set the stored rectangle is not compared, since a leftover value there has no effect.
    if (b->sc_valid && b->sc_has == ex->has_scissor && b->sc_pass[0] == ex->pass_w && b->sc_pass[1] == ex->pass_h &&
        (!ex->has_scissor || !memcmp(&b->sc_from, &ex->scissor, sizeof ex->scissor)))
    {
        bind_stats.sc_kept++;
        return b->sc;
    }
    bind_stats.sc_derive++;
    b->sc = vk_exec_scissor(ex);
    // The inputs are stored beside the result so that the next draw can be checked against them; a
    // further input to vk_exec_scissor would have to be stored and compared here as well.
    b->sc_from = ex->scissor;
    b->sc_has = ex->has_scissor;
    b->sc_pass[0] = ex->pass_w;
    b->sc_pass[1] = ex->pass_h;
    b->sc_valid = 1;
    return b->sc;
}

static int targets_recent(VkExec* ex, int any)
{
    return draw_seams.targets_recent ? draw_seams.targets_recent(ex, any) : vk_exec_targets_recent(ex, any);
}

static VkPipeline pipe_async(const VkPipeState* s, const VkPipeInfo** info, int* pending, uint32_t wait_ms)
{
    if (draw_seams.graphics_async)
        return draw_seams.graphics_async(s, info, pending, wait_ms);
    return vk_pipeline_graphics_async(s, info, pending, wait_ms);
}

static VkPipeline pipe_async_low(const VkPipeState* s, const VkPipeInfo** info, int* pending)
{
    if (draw_seams.graphics_async_low)
        return draw_seams.graphics_async_low(s, info, pending);
    return vk_pipeline_graphics_async_low(s, info, pending);
}

static int pipe_memo_on(void)
{
    // Read once per thread and then kept, unlike the dyn_diff knob below, which is evaluated at
    // each use.
    if (dtl_pm->on < 0)
        dtl_pm->on = vk_exec_knobs().pipe_memo;
    return dtl_pm->on;
}

static int dyn_diff_on(void)
{
    return rt_knob_now(vk_exec_knobs().dyn_diff);
}

static inline void pd_phase(int i)
{
    if (!pd_on)
        return;
    // Charges the cycles since the previous stamp to phase i and restarts the clock. A draw that
    // returns early adds nothing to the phases after its exit.
    uint64_t t = __rdtsc();
    pd_tsc[i] += t - pd_t;
    pd_t = t;
}

static inline int skip(int why)
{
    // Returns 0, the answer for a draw that is not to be recorded, so that a caller can count the
    // reason and leave in one statement.
    vk_exec_frame_cur->skip[why]++;
    return 0;
}

// ---- The pipeline of a draw -------------------------------------------------------------------------
// Looks up (and, by the skip policy, waits for) the pipeline of key. vs0 and
// fs0 are the unspecialised shaders a specialised key falls back to; sc is
// the draw's scissor rectangle (the full-screen rule).
static VkPipeline lookup_pipeline(VkExec* ex, VkPipeState* key, uint64_t id, int specialised, const GfxShader* vs0,
                                  const GfxShader* fs0, uint32_t count, VkRect2D sc, int policy,
                                  const VkPipeInfo** info, int* pending)
{
    DrawPM* pm = dtl_pm;
    *info = nullptr;
    *pending = 0;
    uint64_t epoch = pm_epoch.load(std::memory_order_acquire);
    if (pm_epoch_seen != epoch) {
        pm->valid = 0;
        dtl->km.s_info = nullptr;   // records may come back at the same addresses
        pm_epoch_seen = epoch;
    }
    if (pipe_memo_on() && pm->valid && ((id && pm->id == id) || memcmp(key, &pm->s, sizeof *key) == 0)) {
        pm->id = id;
        *info = pm->info;
        return pm->info->pipeline;
    }
    // Full-screen draws may wait for the rest of the frame's budget.
    uint32_t wait_ms = 0;
    if (policy <= 1 && count <= 6 &&
        2ull * sc.extent.width * sc.extent.height >= (uint64_t)ex->pass_w * ex->pass_h) {
        uint64_t frame = gfx_counters.frames.load(std::memory_order_relaxed);
        if (frame != wait_frame) {
            wait_frame = frame;
            wait_left_ns = 50000000;
        }
        wait_ms = (uint32_t)(wait_left_ns / 1000000);
    }
    uint64_t t0 = plat_now_ns();
    VkPipeline p;
    if (specialised) {
        p = pipe_async_low(key, info, pending);
        if (*pending) {
            key->vs = vs0;
            key->fs = fs0;
            p = pipe_async(key, info, pending, wait_ms);
        }
    } else {
        p = pipe_async(key, info, pending, wait_ms);
    }
    const char* waited = wait_ms ? "full-screen" : nullptr;
    if (wait_ms) {
        uint64_t spent = plat_now_ns() - t0;
        wait_left_ns = spent < wait_left_ns ? wait_left_ns - spent : 0;
    }
    if (*pending && !targets_recent(ex, policy > 0)) {
        perf_count(5);
        waited = "one-shot";
        p = pipe_async(key, info, pending, 30000);
    }
    pm->valid = !*pending && p && *info;
    if (pm->valid) {
        pm->s = *key;
        pm->id = id;
        pm->info = *info;
    }
    if (waited) {
        double ms = (double)(plat_now_ns() - t0) / 1e6;
        static std::atomic<int> lines{0};
        if (ms >= 2.0 && lines.fetch_add(1, std::memory_order_relaxed) < 200) {
            char desc[512];
            vk_exec_targets_describe(ex, desc, sizeof desc);
            rt_log("vk_exec: frame %llu: a draw waited %.1f ms for its pipeline (%s%s): %u vertices, pass %ux%u, %s",
                   (unsigned long long)gfx_counters.frames.load(std::memory_order_relaxed) + 1, ms, waited,
                   *pending ? ", skipped after all" : "", count, ex->pass_w, ex->pass_h, desc);
        }
    }
    return p;
}

// ---- Draw preparation --------------------------------------------------------------------------------
// A draw left out by conditional rendering, in the condition trace.
static void cond_trace_skip(VkExec* ex)
{
    int present = 0;
    const GfxShader* vs = ex->prog ? shader_for(ex, NVN_STAGE_VERTEX, &present) : nullptr;
    const uint8_t* id = vs ? gfx_shader_input_id(vs) : nullptr;
    static const uint8_t zero[4] = {};
    if (!id)
        id = zero;
    rt_log("cond: f%llu skipped draw vs %02x%02x%02x%02x",
           (unsigned long long)gfx_counters.frames.load(std::memory_order_relaxed), id[0], id[1], id[2], id[3]);
    // Spends one line of the trace budget; the caller has checked that some is left.
    vk_cond_trace--;
}

// The pass: one without attachments must cover the viewport (or scissor).
static void pass_for_draw(VkExec* ex)
{
    if (ex->pass_noatt) {
        uint32_t w = 1, h = 1;
        vk_exec_noatt_dims(ex, &w, &h);
        // An open pass that is too small cannot grow and has to be ended: one of 512x512 is closed
        // for a draw needing 1024x512, while a draw needing less keeps it.
        if (ex->in_pass && (ex->pass_w < w || ex->pass_h < h))
            vk_exec_pass_end(ex);
        if (!ex->in_pass)
            ex->rt_resolved = 0;
    }
    if (!ex->in_pass) {
        // The new pass may differ in size from the last, so viewport and scissor are marked for
        // recording again.
        ex->dirty |= VK_EXEC_DIRTY_VP | VK_EXEC_DIRTY_SCISSOR;
        vk_exec_pass_begin(ex);
    }
}

// The shaders of a task/mesh program: *vs is the first stage (the task
// shader, or the mesh shader without one), *msh the mesh shader after a
// task shader.
static void mesh_shaders(VkExec* ex, const GfxShader** vs, const GfxShader** fs, const GfxShader** msh, int* has_vs,
                         int* has_fs)
{
    const void* ctl;
    const uint8_t* code;
    uint32_t len;
    const GfxShader *ts = nullptr, *ms = nullptr;
    int has_t = find_stage(ex->prog, NVN_STAGE_TASK, &ctl, &code, &len);
    if (has_t)
        ts = cached_shader(ex, NVN_STAGE_TASK, ctl, code, nullptr);
    int has_m = find_stage(ex->prog, NVN_STAGE_MESH, &ctl, &code, &len);
    if (has_m)
        ms = cached_shader(ex, NVN_STAGE_MESH, ctl, code, nullptr);
    *has_fs = find_stage(ex->prog, NVN_STAGE_FRAGMENT, &ctl, &code, &len);
    if (*has_fs) {
        GfxShaderAnswers a{};
        // The fragment shader is fetched for the answers the current pipeline state gives, so a
        // change in that state can select another shader.
        vk_pipeline_answers(&ex->pipe, GFX_STAGE_FRAGMENT, &a);
        *fs = cached_shader(ex, NVN_STAGE_FRAGMENT, ctl, code, &a);
    }
    // With a task shader, *vs is set only when both shaders are there; otherwise it stays null and
    // the draw counts as waiting for a shader. The presence flag follows the mesh stage, so a
    // program with a task stage alone is reported as having no vertex stage.
    if (!has_t) {
        *vs = ms;
    } else {
        *vs = (ts && ms) ? ts : nullptr;
        *msh = ms;
    }
    *has_vs = has_m;
}

// The pipeline key of the draw into *key; *specialised when a specialised
// shader stands in. 0 when a mesh draw run as compute has no fixed vertex
// shader.
static int draw_key(VkExec* ex, const GfxShader* vs, const GfxShader* fs, const GfxShader* msh, uint32_t fbl, int prim,
                    int restart, int mesh, VkPipeState* key, int* specialised)
{
    *key = ex->pipe;
    // Builds on a copy of the current state, so what is changed from here on belongs to this draw
    // and does not leak into ex->pipe.
    key->vs = vs;
    key->fs = fs;
    key->mesh = msh;
    if (mesh == 2) {
        // For a mesh draw run as compute, the mesh shader's output becomes vertex stream 0, read
        // by a fixed vertex shader. With 8 words per vertex the stride is 32 bytes. The mesh
        // shader is msh after a task shader and vs without one.
        GfxMeshOutput mo = gfx_shader_mesh_output(msh ? msh : vs);
        key->vstream[0].stride = 4 * mo.vertex_words;
        const GfxShader* fixed = gfx_shader_mesh_cs_vs();
        if (!fixed)
            return 0;
        key->vs = fixed;
        // From here the key describes an ordinary vertex pipeline, which also makes
        // prepare_draw_ex take its vertex streams from the pipeline info.
        key->mesh = nullptr;
    }
    *specialised = 0;
    if (mesh == 0 && vk_spec_mode()) {
        key->vs = spec_pick(ex, vs, 0);
        key->fs = spec_pick(ex, fs, 1);
        *specialised = key->vs != vs || key->fs != fs;
    }
    // Folds the loop mask into two bits: bit 0 for any of the eight colour targets, bit 1 for
    // depth. A mask of 0x104 gives 3.
    key->feedback = (uint8_t)(((fbl & 0xff) ? 1 : 0) + ((fbl & 0x100) ? 2 : 0));
    key->prim = (uint8_t)prim;
    key->depth_minus_w = (uint8_t)gfx_frontend()->depth_minus_w();
    key->y_flip = 1;
    key->prim_restart = restart != 0;
    return 1;
}

VkPipeState* vk_exec_draw_key(VkExec* ex, const GfxShader* vs, const GfxShader* fs, const GfxShader* msh,
                              uint32_t fbl, int prim, int restart, int mesh, VkPipeState* scratch,
                              int* specialised, uint64_t* id)
{
    DrawKM* km = &dtl->km;
    const uint8_t feedback = (uint8_t)(((fbl & 0xff) ? 1 : 0) + ((fbl & 0x100) ? 2 : 0));
    const uint8_t dmw = (uint8_t)gfx_frontend()->depth_minus_w();
    const int plain = mesh == 0 && ex->state_serial && !vk_spec_mode();
    *specialised = 0;
    if (plain && km->valid && km->state == ex->state_serial && km->vs == vs && km->fs == fs &&
        km->feedback == feedback && km->prim == (uint8_t)prim && km->restart == (restart != 0) && km->dmw == dmw) {
        key_stat[1]++;
        *id = km->id;
        return &km->key;
    }
    key_stat[0]++;
    *id = 0;
    if (!plain)
        return draw_key(ex, vs, fs, msh, fbl, prim, restart, mesh, scratch, specialised) ? scratch : nullptr;
    draw_key(ex, vs, fs, msh, fbl, prim, restart, 0, &km->key, specialised);
    km->valid = 1;
    km->state = ex->state_serial;
    km->vs = vs;
    km->fs = fs;
    km->feedback = feedback;
    km->prim = (uint8_t)prim;
    km->restart = restart != 0;
    km->dmw = dmw;
    km->id = ++km_ids;
    *id = km->id;
    return &km->key;
}

// The vertex streams the draw's pipeline reads (vk_exec_streams), kept for
// the same record and state serial.
static uint32_t draw_streams(VkExec* ex, const VkPipeInfo* info)
{
    DrawKM* km = &dtl->km;
    if (ex->state_serial && km->s_info == info && km->s_state == ex->state_serial)
        return km->streams;
    km->streams = vk_exec_streams(ex, info);
    km->s_info = info;
    km->s_state = ex->state_serial;
    return km->streams;
}

// The dynamic state of key, recorded unless it is what this thread's
// command buffer holds (the key of id, checked first, or equal bytes).
[[gnu::noinline]] static void dynamic_state_of(VkExec* ex, const VkPipeState& key, uint64_t id)
{
    DrawB* b = dtl_b;
    if (!b->st_valid || memcmp(&key, &b->st, sizeof key) != 0) {
        const VkPipeState* prev = (b->dyn_valid && dyn_diff_on()) ? &b->st : nullptr;
        vk_pipeline_set_dynamic(ex->cb, &key, prev);
        ex->recorded++;
        b->st = key;
        b->st_valid = 1;
        b->dyn_valid = 1;
    }
    b->st_id = id;
}

[[gnu::always_inline]] static inline void dynamic_state(VkExec* ex, const VkPipeState& key, uint64_t id)
{
    const DrawB* b = dtl_b;
    if (!b->st_valid || !id || b->st_id != id)
        dynamic_state_of(ex, key, id);
}

// What watches the prepared draw: frame dumps, occlusion queries, pass
// timing, the specialisation census and a segment capture.
[[gnu::always_inline]] static inline void draw_watchers(VkExec* ex, const VkPipeState& key, VkPipeline p, const VkPipeInfo* info,
                          const GfxShader* vs, const GfxShader* fs, uint32_t fbl)
{
    if (vk_dump_armed.load(std::memory_order_relaxed))
        vk_dump_draw(ex, &key, p, info);
    vk_exec_oq_draw(ex);
    if (vk_pt_on() && vk_pt_draw_mode())
        vk_pt_draw(ex->cb, key.vs, key.fs);
    if (vk_spec_census_on()) {
        spec_census(ex, vs, 0);
        spec_census(ex, fs, 1);
    }
    if (seg_capturing()) {
        uint32_t wmask = 0;
        memcpy(&wmask, &key.chmask, sizeof wmask < sizeof key.chmask ? sizeof wmask : sizeof key.chmask);
        seg_cap_draw(ex, info, p, vs, fs, fbl, wmask);
    }
}

// The inputs the verdict was made from, unchanged (fbl and the depth mode
// are compared once feedback_prepare ran).
static inline int verdict_holds(const VkExec* ex, int prim, int restart)
{
    const DrawV& v = draw_v;
    return v.valid && v.ex == ex && v.cb == ex->cb && v.fence == ex->fence && v.state == ex->state_serial &&
           v.vin == ex->vin_serial && v.pass == ex->pass_serial && ex->in_pass && !ex->pass_noatt && !ex->dirty &&
           v.prog == ex->prog && v.prog_serial == ex->prog->serial && v.prim == prim && v.restart == restart &&
           v.presented == vk_exec_presented && v.frame == vk_exec_frame_cur &&
           v.pm_epoch == pm_epoch.load(std::memory_order_acquire) && !vk_tmp_scale_active() && shadow_note_kept();
}

// The vertex buffers a verdict's draw bound, as they are: that draw bound
// the same streams of the same vertex inputs on this command buffer, so
// only a memory or snapshot generation (or a segment capture, which notes
// every draw's spans) can ask for them again.
static inline int vertex_buffers_held(const VkExec* ex)
{
    const DrawB* b = dtl_b;
    if (b->vb_valid && ex->vin_serial && b->vgen == vk_mem_gen() && b->vb_usgen == vk_usnap_gen() &&
        !seg_capturing()) {
        bind_stats.vb_kept++;
        return 1;
    }
    return 0;
}

// Records a prepared draw with pipeline p of record info and key (id kid):
// the pipeline, its state, resources and vertex buffers. kept: the verdict
// the draw matched, whose recent mark, shader keys, attachment write mask
// and streams it takes as they are; null for a draw derived in full.
// *fw_mask and *streams: what a verdict of this draw keeps. pd: pd_on (0 on
// the short way, which timed phases keep off).
[[gnu::always_inline]] static inline void record_draw(VkExec* ex, VkPipeline p, const VkPipeInfo* info,
                                                      const VkPipeState& key, uint64_t kid, const GfxShader* vs,
                                                      const GfxShader* fs, uint32_t count, uint32_t fbl,
                                                      const DrawV* kept, uint32_t* fw_mask, uint32_t* streams,
                                                      int pd)
{
    bind_pipeline(ex, p, info);
    if (!kept || kept->recent != recent_mark())
        recent_note(vs, fs);
    repeat_stats(ex, info);
    if (kept)
        vk_crumb_draw(ex->cb, kept->kvs, kept->kfs, count);
    else
        vk_crumb_draw(ex->cb, gfx_shader_key(vs), fs ? gfx_shader_key(fs) : nullptr, count);
    dynamic_state(ex, key, kid);
    if (ex->dirty)
        record_fixed(ex);
    if (pd)
        pd_phase(4);
    bind_resources(ex, info);
    if (pd)
        pd_phase(5);
    if (fbl & ex->fb_dirty)
        feedback_barrier(ex);
    if (kept) {
        *fw_mask = kept->fw_mask;
        *streams = kept->streams;
        ex->fb_dirty |= *fw_mask;
    } else {
        *fw_mask = feedback_written_mask(ex, &key, kid);
        *streams = key.mesh ? 0xffffu : draw_streams(ex, info);
    }
    if (!kept || !vertex_buffers_held(ex))
        bind_vertex_buffers(ex, *streams);
    draw_watchers(ex, key, p, info, vs, fs, fbl);
    if (pd)
        pd_phase(6);
}

int prepare_draw_ex(VkExec* ex, int prim, uint32_t count, int restart, int mesh)
{
    if (!dtl)
        vk_exec_draw_thread();
    pd_on = (rt_trace & RT_TRACE_DRAW) != 0;
    if (pd_on) {
        pd_t = __rdtsc();
        pd_n++;
    }

    if (ex->render_disabled) {
        if (vk_cond_trace > 0)
            cond_trace_skip(ex);
        return skip(SKIP_OFF);
    }
    DrawV& v = draw_v;
    const int same = mesh == 0 && !pd_on && verdict_holds(ex, prim, restart);
    v.valid = 0;
    const GfxShader *vs = nullptr, *fs = nullptr, *msh = nullptr;
    VkRect2D sc;
    int policy = -1;
    if (same) {
        vs = v.vs;
        fs = v.fs;
        sc = v.sc;
        if (!vk_tmp_draw(ex, vs, fs))
            return 0;
    } else {
        if (shadow_note(ex))
            return skip(SKIP_OFF);
        cb_res_get(ex);
        dummies_init();

        pass_for_draw(ex);
        sc = vk_exec_draw_scissor(ex);
        pd_phase(0);
        if (!sc.extent.width || !sc.extent.height)
            return skip(SKIP_SCISSOR);
        if (!ex->prog) {
            warn_once(0, "a draw without a bound program is skipped");
            return skip(SKIP_PROGRAM);
        }

        // Shaders.
        int has_vs = 0, has_fs = 0;
        if (mesh)
            mesh_shaders(ex, &vs, &fs, &msh, &has_vs, &has_fs);
        else
            draw_shaders(ex, &vs, &fs, &has_vs, &has_fs);
        if (!has_vs) {
            warn_once(3, "a draw with a program that has no vertex stage is skipped");
            return skip(SKIP_NOVS);
        }
        policy = pipe_skip_policy();
        if (!vs || (has_fs && !fs))
            return skip(SKIP_SHADER);
        if (!has_fs)
            fs = nullptr;
        if (!vk_tmp_draw(ex, vs, fs))
            return 0;
        if (skip_listed(vs, fs))
            return 0;
        pd_phase(1);
    }

    // Pass hazards and feedback loops.
    ph_draw_followed(ex, vs, fs, msh);
    uint32_t fbl = feedback_prepare(ex, fs);
    if (ru_capturing())
        ru_note_fbl(fbl);
    pd_phase(2);

    const uint8_t dmw = (uint8_t)gfx_frontend()->depth_minus_w();
    DrawKM* km = &dtl->km;
    DrawPM* pm = dtl_pm;
    if (same && fbl == v.fbl && dmw == v.dmw && km->valid && km->id == v.kid && pm->valid && pm->id == v.kid &&
        pm->info == v.info) {
        // Nothing the key or the pipeline is made from changed. The
        // pipeline is read from its record, as the memo's hit does: an
        // optimised build that lands after a fast link replaces it there.
        uint32_t fw_mask, streams;
        record_draw(ex, v.info->pipeline, v.info, km->key, v.kid, vs, fs, count, fbl, &v, &fw_mask, &streams, 0);
        v.valid = 1;
        v.recent = recent_mark();
        return 1;
    }
    if (policy < 0)
        policy = pipe_skip_policy();

    // The key.
    VkPipeState scratch;
    int specialised;
    uint64_t kid;
    VkPipeState* kp = vk_exec_draw_key(ex, vs, fs, msh, fbl, prim, restart, mesh, &scratch, &specialised, &kid);
    if (!kp)
        return 0;
    const VkPipeState& key = *kp;

    const VkPipeInfo* info = nullptr;
    int pending = 0;
    VkPipeline p = lookup_pipeline(ex, kp, kid, specialised, vs, fs, count, sc, policy, &info, &pending);
    pd_phase(3);
    if (pending)
        return skip(SKIP_PIPE_WAIT);
    if (!p || !info) {
        warn_once(2, "a graphics pipeline could not be created: draws with it are skipped");
        return skip(SKIP_PIPE_FAILED);
    }

    uint32_t fw_mask, streams;
    record_draw(ex, p, info, key, kid, vs, fs, count, fbl, nullptr, &fw_mask, &streams, pd_on);
    // A plain draw with its key and pipeline memoised, in a pass begun
    // before it (a pass without attachments may be cut for its viewport),
    // with the scissor derived the usual way, leaves its verdict.
    if (mesh == 0 && kid && !specialised && km->valid && km->id == kid && pm->valid && pm->id == kid &&
        pm->info == info && pipe_memo_on() && dtl->sm.on == 1 && !draw_seams.scissor && ex->in_pass &&
        !ex->pass_noatt && !ex->dirty && !vk_tmp_scale_active() && !pd_on && !shadow_target(ex)) {
        v = DrawV{1, ex, ex->cb, ex->fence, ex->state_serial, ex->vin_serial,
                  pm_epoch.load(std::memory_order_acquire), vk_exec_presented, ex->prog->serial, kid,
                  ex->pass_serial, ex->prog, vk_exec_frame_cur, prim, restart, fbl, streams, fw_mask,
                  recent_mark(), dmw, vs, fs, gfx_shader_key(vs), fs ? gfx_shader_key(fs) : nullptr, sc, info};
    }
    return 1;
}
