// Shader lookup for draws and dispatches: where each stage lives in a program
// record (the stage memo), the prepared shader of (program, stage, answers)
// (the shader table), the vertex and fragment shaders of a repeated program
// and state (the shader memo), the buffer slots a stage writes, and the
// constant words that specialisation asks about. Every table is the recording
// thread's own (DrawTls); nothing here takes a lock.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

// Finds the shaders a draw or dispatch runs with and reads the constants that choose their
// specialised variants. draw_shaders answers a repeated program and state from the thread's last
// result; otherwise shader_for locates the stage with find_stage, gathers the answers and goes
// through cached_shader. spec_pick and spec_census start from a shader already found and read its
// words through spec_read. A program serial of 0 bypasses the stage memo and the shader table.
// vk_exec_draw_thread must have run before dtl is used, so the entry points test for it.
static_assert(sizeof(GfxShaderAnswers) == 40, "the answers are hashed and compared as five 64-bit words");

DrawSeams draw_seams;

// ---- Stage lookup ------------------------------------------------------------------------
int find_stage(const prog_t* p, int nvn_stage, const void** ctl, const uint8_t** code, uint32_t* len)
{
    if (!p)
        return 0;
    int n = p->nstage < 6 ? (int)p->nstage : 6;
    if (p->serial && nvn_stage >= 0 && nvn_stage < 8) {
        if (!dtl)
            vk_exec_draw_thread();
        StageM* m = &dtl->stagem[(p->serial * 0x9e3779b97f4a7c15ull) >> 55];
        if (m->serial != p->serial) {
            m->serial = p->serial;
            memset(m->idx, -1, sizeof m->idx);
            memset(m->len, 0, sizeof m->len);
            uint32_t mask = 0;
            for (int i = 0; i < n; i++) {
                const void* c = p->sd[i].control;
                const void* d = (const void*)(uintptr_t)p->sd[i].data;
                if (!c || !d)
                    continue;
                int st = gfx_frontend()->program_stage(c, d);
                // The first record of a stage wins: a later one finds idx already set and is
                // ignored, matching the loop without the memo, which returns at its first match.
                if (st < 0 || st > 7 || m->idx[st] >= 0)
                    continue;
                m->idx[st] = (int8_t)i;
                m->len[st] = gfx_frontend()->program_length(c, d);
                mask |= 1u << st;
            }
            gfx_frontend()->progw_present(p->serial, mask);
        }
        // Index and length come from the memo while the pointers are read again from the record,
        // so a program whose stages change needs a new serial to avoid a stale length.
        int i = m->idx[nvn_stage];
        if (i < 0)
            return 0;
        *ctl = p->sd[i].control;
        *code = (const uint8_t*)(uintptr_t)p->sd[i].data;
        *len = m->len[nvn_stage];
        return 1;
    }
    for (int i = 0; i < n; i++) {
        const void* c = p->sd[i].control;
        const void* d = (const void*)(uintptr_t)p->sd[i].data;
        if (!c || !d || gfx_frontend()->program_stage(c, d) != nvn_stage)
            continue;
        *ctl = c;
        *code = (const uint8_t*)d;
        *len = gfx_frontend()->program_length(c, d);
        return 1;
    }
    return 0;
}

// ---- Buffer slots a stage writes ---------------------------------------------------------
// The start of a stage's storage-buffer table in its driver-constant bank.
static int ssbo_table(int st)
{
    switch (st) {
    case 0: return 0x110;
    case 1: return 0x510;
    case 5: return 0x310;
    case 6: return 0x670;
    case 7: return 0x770;
    default: return -1;
    }
}

// Bits 0 to 15 are entries of the stage's own table, bits 16 to 31 entries of the second range
// that stage 5 has at 0x210, and bit 32 marks a write through a bank from 3 to 20, for which no
// slot is recorded.
uint64_t vk_exec_ssbo_wbits(const GfxShader* s, int st)
{
    if (!s)
        return 0;
    const GfxShaderRes* res = nullptr;
    int n = gfx_shader_resources(s, 1, &res);
    int table = ssbo_table(st);
    uint64_t bits = 0;
    for (int i = 0; i < n; i++) {
        const GfxShaderRes& r = res[i];
        if (!(r.flags & 1))
            continue;
        if (r.cbuf_slot >= 3 && r.cbuf_slot <= 20) {
            bits |= 1ull << 32;
            continue;
        }
        if (r.cbuf_slot != 0)
            continue;
        // The handle counts 4-byte words and table entries are 16 bytes apart. For stage 0, handle
        // 72 gives offset 0x120, and (0x120 - 0x110) / 16 sets bit 1. The stage 7 table starts at
        // 0x770, so the 2048-byte bound admits its first nine entries.
        int off = 4 * (int)r.handle;
        if (off & 15)
            continue;
        // The bank is 2048 bytes: a table entry beyond it is no address at all.
        if (table >= 0 && off >= table && off < table + 16 * 16 && off < 2048)
            bits |= 1ull << ((off - table) / 16);
        else if (st == 5 && off >= 0x210 && off <= 0x30f)
            bits |= 1ull << (16 + (off - 0x210) / 16);
    }
    return bits;
}

// ---- Shader table --------------------------------------------------------------------------
static const GfxShader* shader_get(const void* ctl, const uint8_t* code, const GfxShaderAnswers* a)
{
    if (draw_seams.shader_get)
        return draw_seams.shader_get(ctl, code, a);
    return gfx_shader_get(ctl, code, a);
}

// Keeps 11 bits, a set index from 0 to 2047. It mixes raw bytes, as the memcmp in cached_shader
// compares them, so equal answers must match in every byte.
uint32_t shader_tab_set(uint64_t serial, int stage, const GfxShaderAnswers* a)
{
    uint64_t w[5];
    memcpy(w, a, sizeof w);
    uint64_t h = (0x9e3779b97f4a7c3dull ^ w[0]) * 0xff51afd7ed558ccdull;
    for (int i = 1; i < 5; i++)
        h = (h ^ (h >> 32) ^ w[i]) * 0xff51afd7ed558ccdull;
    h = h ^ (h >> 32) ^ (h >> 33);
    h = h * 0xc4ceb9fe1a85ec53ull;
    h = h ^ (h >> 33) ^ (uint64_t)(int64_t)stage ^ (serial * 0x9e3779b97f4a7c15ull);
    return (uint32_t)((h ^ (h >> 29)) & 2047);
}

// Searches a four-way set kept in order of last use. A null result is stored like any other, so a
// failed shader is not asked for again until its entry is pushed out. A null a0 means all-zero
// answers.
const GfxShader* cached_shader(VkExec* ex, int st, const void* ctl, const uint8_t* code, const GfxShaderAnswers* a0)
{
    GfxShaderAnswers a{};
    if (a0)
        a = *a0;
    uint64_t serial = ex->prog ? ex->prog->serial : 0;
    if (!serial)
        return shader_get(ctl, code, &a);
    if (!dtl)
        vk_exec_draw_thread();
    ShaderEnt* set = dtl->shader_tab[shader_tab_set(serial, st, &a)];
    for (int i = 0; i < 4; i++) {
        ShaderEnt* e = &set[i];
        if (!e->used)
            break;   // ways fill from the front
        if (e->serial != serial || e->stage != st || memcmp(&e->a, &a, sizeof a) != 0)
            continue;
        // The hit is copied out first because the move overwrites its way: for way 2, ways 0 and 1
        // shift to 1 and 2.
        if (i) {
            ShaderEnt hit = *e;
            memmove(&set[1], &set[0], (size_t)i * sizeof *set);
            set[0] = hit;
        }
        return set[0].s;
    }
    const GfxShader* s = shader_get(ctl, code, &a);
    gfx_frontend()->progw_stage(serial, st, s ? vk_exec_ssbo_wbits(s, st) : 0);
    if (!s) {
        // Counted once per key of this thread's table, as the miss is kept.
        gfx_counters.shader_failures.fetch_add(1, std::memory_order_relaxed);
        warn_once(1, "a stage %d shader of program %llu has no prepared SPIR-V: draws with it are skipped", st,
                  (unsigned long long)serial);
    }
    // Way 3, the least recently used, drops out. Inserting at way 0 keeps the used ways
    // contiguous, which the early break in the search relies on.
    memmove(&set[1], &set[0], 3 * sizeof *set);
    set[0].serial = serial;
    set[0].stage = st;
    set[0].used = 1;
    set[0].a = a;
    set[0].s = s;
    return s;
}

// ---- The shader of a stage with the current state's answers ----------------------------------
static int int_images_on(void) { return vk_exec_knobs().int_images; }

// A null result with present at 1 means the stage exists but its shader could not be prepared.
// With integer images on, compute may take two lookups, since the first shader's resource list is
// needed to work out the answers for the second.
const GfxShader* shader_for(VkExec* ex, int st, int* present)
{
    *present = 0;
    const void* ctl;
    const uint8_t* code;
    uint32_t len;
    if (!ex->prog || !find_stage(ex->prog, st, &ctl, &code, &len))
        return nullptr;
    *present = 1;
    GfxShaderAnswers a{};
    if (st == NVN_STAGE_VERTEX)
        vk_pipeline_answers(&ex->pipe, GFX_STAGE_VERTEX, &a);
    else if (st == NVN_STAGE_FRAGMENT)
        vk_pipeline_answers(&ex->pipe, GFX_STAGE_FRAGMENT, &a);
    const GfxShader* s = cached_shader(ex, st, ctl, code, &a);
    if (st != NVN_STAGE_COMPUTE || !s || !int_images_on())
        return s;
    GfxShaderAnswers ia{};
    for (int kind = 2; kind <= 3; kind++) {
        const GfxShaderRes* res = nullptr;
        int n = gfx_shader_resources(s, kind, &res);
        for (int i = 0; i < n; i++) {
            const GfxShaderRes& r = res[i];
            if (r.count >= 2 || r.binding > 63 || r.slot < 0 || r.type == 2)
                continue;
            uint64_t handle;
            if (kind == 2 && r.slot <= 159)
                handle = ex->tex[5][r.slot];
            else if (kind == 3 && r.slot <= 31)
                handle = ex->img[5][r.slot];
            else
                continue;
            int num = draw_seams.res_numeric ? draw_seams.res_numeric(handle, &r, kind == 3)
                                             : vk_exec_res_numeric(handle, &r, kind == 3);
            // Binding 5 with a result of 2 sets img_uint to 0x20; bindings above 63 were skipped
            // because they have no bit here.
            if (num == 1)
                ia.img_sint |= 1ull << r.binding;
            else if (num == 2)
                ia.img_uint |= 1ull << r.binding;
        }
    }
    if (!ia.img_sint && !ia.img_uint)
        return s;
    return cached_shader(ex, st, ctl, code, &ia);
}

// ---- Shader memo -------------------------------------------------------------------------------
int shader_memo_parse(const char* v)
{
    if (!v || !*v)
        return 1;
    if (strcmp(v, "check") == 0)
        return 2;
    if (strcmp(v, "0") == 0)
        return 0;
    return 1;
}

int shader_memo_on(void)
{
    if (!dtl)
        vk_exec_draw_thread();
    // A negative value means not read yet. The knob is read once per thread, so a later change
    // does not reach a thread that already has its mode.
    if (dtl->sm.on < 0)
        dtl->sm.on = vk_exec_knobs().shader_memo;
    return dtl->sm.on;
}

namespace {
// Whether the memo key is the bound program, its serial and the whole
// pipeline state of ex.
[[gnu::always_inline]] inline int memo_same(const VkExec* ex, const MemoKey* key)
{
    // A matching non-zero state serial saves comparing the whole pipeline state. When the serials
    // differ the bytes decide, so a state set back to the same values still hits.
    return ex->prog && key->prog == ex->prog && key->serial == ex->prog->serial &&
           ((ex->state_serial && key->state == ex->state_serial) ||
            memcmp(&key->pipe, &ex->pipe, sizeof key->pipe) == 0);
}
}   // namespace

void draw_shaders(VkExec* ex, const GfxShader** vs, const GfxShader** fs, int* has_vs, int* has_fs)
{
    // The memo's mode once read, without a call.
    int on = dtl && dtl->sm.on >= 0 ? dtl->sm.on : shader_memo_on();
    DrawSM* sm = dtl_sm;
    if (on && sm->valid && memo_same(ex, &sm->k)) {
        sm->k.state = ex->state_serial;   // the same bytes under this serial
        *vs = sm->vs;
        *fs = sm->fs;
        *has_vs = 1;
        *has_fs = sm->has_fs;
        if (on != 2)
            return;
        // Check mode repeats the lookup and stops on a difference. pv needs no test: a missing
        // vertex stage gives null, which can't equal the stored non-null shader.
        int pv, pf;
        const GfxShader* v = shader_for(ex, NVN_STAGE_VERTEX, &pv);
        const GfxShader* f = shader_for(ex, NVN_STAGE_FRAGMENT, &pf);
        if (v != sm->vs || f != sm->fs || pf != sm->has_fs)
            rt_fatal("vk_exec: shader memo of program %llu differs from the lookup",
                     (unsigned long long)ex->prog->serial);
        return;
    }
    // Cleared first, so a lookup that is not stored leaves the memo empty.
    sm->valid = 0;
    *vs = shader_for(ex, NVN_STAGE_VERTEX, has_vs);
    *fs = shader_for(ex, NVN_STAGE_FRAGMENT, has_fs);
    // An entry has a vertex shader and, where the program has a fragment stage, that shader too.
    // The hit path relies on this when it sets has_vs to 1.
    if (on && *vs && (!*has_fs || *fs)) {
        sm->k.prog = ex->prog;
        sm->k.serial = ex->prog ? ex->prog->serial : 0;
        sm->k.state = ex->state_serial;
        sm->k.pipe = ex->pipe;
        sm->vs = *vs;
        sm->fs = *fs;
        sm->has_fs = *has_fs;
        sm->valid = 1;
    }
}

// ---- Constant words for specialisation ------------------------------------------------------------

void spec_read(void* ctx_v, const int* idx, int n, uint32_t* val, uint8_t* known)
{
    // A null idx takes the shader's words in order. A word that can't be read stays 0 with known
    // 0. Each bank is resolved at its first use and held in the local arrays, so further words of
    // that bank cost no new lookup.
    const SpecCtx* ctx = (const SpecCtx*)ctx_v;
    const uint32_t* words = nullptr;
    int nw = gfx_shader_spec(ctx->s, &words);
    // Per bank 1..20: 0 unresolved, 1 resolved (ptr, len), -1 unavailable.
    int state[21] = {};
    const uint8_t* ptr[21] = {};
    uint64_t blen[21] = {};
    for (int j = 0; j < n; j++) {
        known[j] = 0;
        val[j] = 0;
        int wi = idx ? idx[j] : j;
        if (!words || wi < 0 || wi >= nw)
            continue;
        // The upper half is the bank and the lower half a byte offset: 0x00030010 is offset 16 of
        // bank 3, which is ubo[st][0].
        uint32_t bank = words[wi] >> 16, off = words[wi] & 0xffff;
        if (bank == 0 || bank == 2 || bank >= 21)
            continue;
        if (state[bank] == 0) {
            // Marked unavailable first and changed on success, so a bank that can't be resolved is
            // not tried again in this call.
            state[bank] = -1;
            if (bank == 1) {
                const void* ctl;
                const uint8_t* code;
                uint32_t len;
                if (find_stage(ctx->ex->prog, ctx->st, &ctl, &code, &len)) {
                    uint32_t size, at, csize;
                    memcpy(&size, (const uint8_t*)ctl + 60, 4);
                    memcpy(&at, (const uint8_t*)ctl + 64, 4);
                    memcpy(&csize, (const uint8_t*)ctl + 68, 4);
                    // Bank 1 lies inside the stage's code. Testing at < csize first keeps csize -
                    // at from wrapping, so size is held to what remains after at.
                    if (size && at < csize && size <= csize - at) {
                        state[bank] = 1;
                        ptr[bank] = code + at;
                        blen[bank] = size;
                    }
                }
            } else if (ctx->st >= 0 && ctx->st < 8) {
                // A bank is read as far as its binding reaches: the shader
                // sees no more than the device's uniform range.
                uint64_t max, align;
                vk_exec_ubo_limits(&max, &align);
                const p_bind_buf& b = ctx->ex->ubo[ctx->st][bank - 3];
                uint64_t sz = b.size < max ? b.size : max;
                const uint8_t* p = nullptr;
                if (b.addr && sz)
                    p = draw_seams.usnap_peek ? draw_seams.usnap_peek(b.addr, sz, align)
                                              : vk_usnap_peek(b.addr, sz, align);
                if (p) {
                    state[bank] = 1;
                    ptr[bank] = p;
                    blen[bank] = sz;
                }
            }
        }
        // The whole word must fit: in a 64-byte bank offset 60 is read, while offset 62 would end
        // at 66 and stays unknown.
        if (state[bank] != 1 || (uint64_t)off + 4 > blen[bank])
            continue;
        memcpy(&val[j], ptr[bank] + off, 4);
        known[j] = 1;
    }
}

const GfxShader* spec_pick(VkExec* ex, const GfxShader* s, int st)
{
    if (!s || gfx_shader_mesh_kind(s) != 0)
        return s;
    SpecCtx ctx{ex, s, st};
    return vk_spec_pick(s, gfx_counters.frames.load(std::memory_order_relaxed), spec_read, &ctx);
}

void spec_census(VkExec* ex, const GfxShader* s, int st)
{
    if (!s || gfx_shader_mesh_kind(s) != 0)
        return;
    const uint32_t* words = nullptr;
    int n = gfx_shader_spec(s, &words);
    // The buffers hold 4096 words, so a longer list is left out entirely rather than cut short.
    if (n <= 0 || n > 4096)
        return;
    // The census copies what it keeps; these are the thread's own.
    static thread_local uint32_t val[4096];
    static thread_local uint8_t known[4096];
    SpecCtx ctx{ex, s, st};
    spec_read(&ctx, nullptr, n, val, known);
    vk_spec_observe(s, val, known);
}
