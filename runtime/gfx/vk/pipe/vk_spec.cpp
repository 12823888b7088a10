// Specialisation by constant words: watch the words a shader's draws see, make
// a variant with the stable ones as constants, use it while they still hold;
// and the census of every shader's words for the offline preparation.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "platform/platform.h"

namespace {

// Must stay a power of two, because ent_of masks the hash with NCHAINS - 1 to choose a chain.
constexpr int NCHAINS = 4096;
// Bounds the per-thread read buffers in vk_spec_pick. A shader with more words is never
// specialised there, so nfixed cannot exceed this either.
constexpr int MAX_WORDS = 4096;
constexpr uint32_t SAMPLES = 32;
constexpr uint64_t PRESENTS = 120;

// The lock guards the chains, their entries and the counters. The path and mode are filled in
// under setup_lock instead.
struct Spec {
    char path[512];
    PlatMutex lock;
    SpecEnt* b[NCHAINS];
    uint32_t n;
    std::atomic<int> mode;   // knob + 1; 0 not yet read
    uint32_t max;
    uint32_t variants;
    uint32_t dropped;
    uint64_t hits, misses;
};
Spec g_spec = {{}, {}, {}, 0, {0}, 0, 0, 0, 0, 0};
// Serialises the first read of the settings with a reset. Where both locks are needed it is taken
// before g_spec.lock; the opposite order could deadlock.
PlatMutex setup_lock;
// Variants dropped or forgotten by a reset stay allocated: pipelines may hold
// them. The list itself is never destroyed (it outlives static destructors).
std::vector<const GfxShader*>& kept_variants = *new std::vector<const GfxShader*>;

void* must(void* p)
{
    if (!p)
        rt_fatal("vk_spec: out of memory");
    return p;
}

// Finds the shader's entry by address, or adds one in state 0 with no word seen. The caller holds
// g_spec.lock. The entry stays valid until vk_spec_reset frees it.
SpecEnt* ent_of(const GfxShader* s)
{
    uint64_t h = (uint64_t)(uintptr_t)s * 0x9e3779b97f4a7c15ull;
    int c = (int)((h >> 40) & (NCHAINS - 1));
    for (SpecEnt* e = g_spec.b[c]; e; e = e->next)
        if (e->s == s)
            return e;
    SpecEnt* e = (SpecEnt*)must(calloc(1, sizeof(SpecEnt)));
    e->s = s;
    e->n = gfx_shader_spec(s, &e->words);
    // At least one element, so that calloc(0) returning null is not taken by must for a lack of
    // memory.
    size_t m = e->n > 0 ? (size_t)e->n : 1;
    e->val = (uint32_t*)must(calloc(m, sizeof(uint32_t)));
    e->st = (uint8_t*)must(calloc(m, 1));
    e->next = g_spec.b[c];
    g_spec.b[c] = e;
    g_spec.n++;
    return e;
}

// Moves each word's status: 0 unseen, 1 one value so far, 2 varied, 3 unknown at some draw. Values
// 5, 5, 7, 5 end at 2, since neither 2 nor 3 goes back to 1. The first value stays in val.
void record(SpecEnt* e, const uint32_t* val, const uint8_t* known)
{
    for (int k = 0; k < e->n; k++) {
        if (!known[k])
            e->st[k] = 3;
        else if (e->st[k] == 0) {
            e->st[k] = 1;
            e->val[k] = val[k];
        } else if (e->st[k] == 1 && e->val[k] != val[k])
            e->st[k] = 2;
    }
}

// Ends the watching, under g_spec.lock. State 1 means a variant is in use; state 2 means the
// generic shader is kept.
void decide(SpecEnt* e)
{
    // Set first, so that each early return below, and a failed variant, settles the shader on the
    // generic code and it is not tried again before a reset.
    e->state = 2;
    if (g_spec.variants >= g_spec.max)
        return;
    int nf = 0;
    for (int k = 0; k < e->n; k++)
        nf += e->st[k] == 1;
    if (!nf)
        return;
    // The same choice in two forms: fixed lists the word indices for later reads, fix flags them
    // per word for gfx_shader_variant. With statuses 1, 2, 1, fixed is {0, 2} and fix is {1, 0,
    // 1}.
    free(e->fixed);
    e->fixed = (int*)must(malloc(sizeof(int) * (size_t)nf));
    std::vector<uint8_t> fix((size_t)e->n, 0);
    e->nfixed = 0;
    for (int k = 0; k < e->n; k++)
        if (e->st[k] == 1) {
            e->fixed[e->nfixed++] = k;
            fix[(size_t)k] = 1;
        }
    const GfxShader* v = gfx_shader_variant(e->s, e->val, fix.data());
    if (v) {
        e->variant = v;
        e->state = 1;
        g_spec.variants++;
    }
}

// Retires a variant whose constants stopped holding and gives its place under max back. Called
// with g_spec.lock held and the entry in state 1.
void drop(SpecEnt* e)
{
    g_spec.variants--;
    g_spec.dropped++;
    kept_variants.push_back(e->variant);
    // The first three drops start a new watch; the fourth leaves the entry in state 3, which
    // vk_spec_pick answers with the generic shader.
    if (e->rewatched < 3) {
        e->rewatched++;
        e->state = 0;
        e->draws = 0;
        e->watched = 0;
        e->hits = e->misses = 0;
        e->first_frame = 0;
        free(e->fixed);
        e->fixed = nullptr;
        e->nfixed = 0;
        e->variant = nullptr;
        // Without clearing the statuses, a word that varied in the old watch could never count as
        // stable in the new one.
        memset(e->st, 0, (size_t)(e->n > 0 ? e->n : 1));
        memset(e->val, 0, sizeof(uint32_t) * (size_t)(e->n > 0 ? e->n : 1));
    } else {
        e->state = 3;
    }
}

void write_census(void)
{
    std::string out = "key\tstage\tdraws\twords\tstable\tvaries\tunknown\tstable_words\n";
    char buf[256];
    // Held only while the text is built; the file is written after the unlock, so draws do not
    // wait for the disk.
    plat_mutex_lock(&g_spec.lock);
    for (SpecEnt* head : g_spec.b)
        for (SpecEnt* e = head; e; e = e->next) {
            const uint8_t* key = gfx_shader_key(e->s);
            for (int i = 0; i < 32; i++) {
                snprintf(buf, sizeof buf, "%02x", key[i]);
                out += buf;
            }
            uint32_t c[4] = {0, 0, 0, 0};
            for (int k = 0; k < e->n; k++)
                c[e->st[k] & 3]++;
            snprintf(buf, sizeof buf, "\t%d\t%llu\t%u\t%u\t%u\t%u\t", gfx_shader_stage(e->s),
                     (unsigned long long)e->draws, (unsigned)e->n, c[1], c[2], c[3]);
            out += buf;
            for (int k = 0; k < e->n; k++)
                if (e->st[k] == 1) {
                    // A word of 0x00020010 with the value 0x3f800000 is written as
                    // "2:0x10=0x3f800000".
                    snprintf(buf, sizeof buf, "%u:%#x=%#x ", e->words[k] >> 16, e->words[k] & 0xffff, e->val[k]);
                    out += buf;
                }
            out += "\n";
        }
    plat_mutex_unlock(&g_spec.lock);
    char tmp[600];
    // Written beside the target and then moved over it, so a failed write leaves the previous
    // census in place.
    snprintf(tmp, sizeof tmp, "%s.tmp", g_spec.path);
    if (!plat_file_write(tmp, out.data(), out.size()))
        rt_log("vk_spec: cannot write %s", tmp);
    else if (!plat_file_replace(tmp, g_spec.path))
        rt_log("vk_spec: cannot rename %s", tmp);
}

}  // namespace

// Returns the knob's mode, read once. It may take setup_lock and then g_spec.lock, so it must not
// be called with either held.
int vk_spec_mode(void)
{
    int m = g_spec.mode.load(std::memory_order_acquire);
    if (m)
        return m - 1;
    plat_mutex_lock(&setup_lock);
    m = g_spec.mode.load(std::memory_order_relaxed);
    if (!m) {
        int k = vk_pipe_knobs().spec;
        uint32_t max = vk_pipe_knobs().spec_max;
        plat_mutex_lock(&g_spec.lock);
        // Stored before the mode is published, so a thread that sees the mode set also finds the
        // limit in place.
        g_spec.max = max;
        plat_mutex_unlock(&g_spec.lock);
        if (k)
            rt_log("vk_spec: QELT_SPEC=%s: up to %u specialized variants", k == 2 ? "ab" : "1", max);
        m = k + 1;
        g_spec.mode.store(m, std::memory_order_release);
    }
    plat_mutex_unlock(&setup_lock);
    return m - 1;
}

// -1 until read, then 0 or 1.
std::atomic<int> vk_spec_census_v{-1};

int vk_spec_census_read(void)
{
    int on = vk_spec_census_v.load(std::memory_order_acquire);
    if (on >= 0)
        return on;
    plat_mutex_lock(&setup_lock);
    if (vk_spec_census_v.load(std::memory_order_relaxed) < 0) {
        const char* v = vk_pipe_knobs().cb_census;
        int c = v && *v && strcmp(v, "0") != 0;
        if (c) {
            snprintf(g_spec.path, sizeof g_spec.path, "%s", v);
            rt_log("vk_spec: QELT_CB_CENSUS: constant words per shader to %s every 120 presents", g_spec.path);
        }
        // The release store comes after the path is filled in, so a thread that loads 1 with
        // acquire sees the whole path.
        vk_spec_census_v.store(c, std::memory_order_release);
    }
    on = vk_spec_census_v.load(std::memory_order_relaxed);
    plat_mutex_unlock(&setup_lock);
    return on;
}

// Returns the variant when its fixed words hold at this draw, otherwise s itself. A null s comes
// back as null. The read callback runs under g_spec.lock, so it must not call back into functions
// here that take it.
const GfxShader* vk_spec_pick(const GfxShader* s, uint64_t frame, VkSpecRead read, void* ctx)
{
    if (!s)
        return s;
    // Asked before g_spec.lock is taken, because the first call takes that lock itself.
    int mode = vk_spec_mode();
    const GfxShader* r = s;
    plat_mutex_lock(&g_spec.lock);
    SpecEnt* e = ent_of(s);
    // The words read at a draw: per thread, off the recording threads' stacks.
    static thread_local uint32_t vals[MAX_WORDS];
    static thread_local uint8_t known[MAX_WORDS];
    if (e->state == 1 && rt_knob_now(mode)) {
        read(ctx, e->fixed, e->nfixed, vals, known);
        bool same = true;
        // The read fills vals in the order of fixed, so slot j is compared with word fixed[j]. An
        // unknown word counts as a mismatch.
        for (int j = 0; j < e->nfixed && same; j++)
            same = known[j] && vals[j] == e->val[e->fixed[j]];
        if (same) {
            e->hits++;
            g_spec.hits++;
            r = e->variant;
        } else {
            e->misses++;
            g_spec.misses++;
            uint32_t seen = e->hits + e->misses;
            // Drops above one miss in four, once 256 draws were compared: at 256, 64 misses keep
            // the variant and 65 drop it. This draw already uses the generic shader.
            if (seen >= 256 && (uint64_t)e->misses * 4 > seen)
                drop(e);
        }
    } else if (e->state == 0) {
        if (e->n > MAX_WORDS) {
            e->state = 2;
        } else {
            // Samples one counted draw in four to keep the cost of watching low.
            if (e->draws % 4 == 0) {
                if (e->watched == 0)
                    e->first_frame = frame;
                read(ctx, nullptr, e->n, vals, known);
                record(e, vals, known);
                e->watched++;
            }
            e->draws++;
            // Both limits must hold. If only this function counts draws, the 32nd sample falls on
            // the 125th draw; with a first sample at frame 1000, nothing is decided before frame
            // 1120.
            if (e->watched >= SAMPLES && frame - e->first_frame >= PRESENTS)
                decide(e);
        }
    }
    plat_mutex_unlock(&g_spec.lock);
    return r;
}

// Records words the caller has already read; val and known must cover all the shader's words. It
// shares statuses and draw counts with vk_spec_pick but never decides. A variant in use is
// unaffected, as its compared values are not overwritten.
void vk_spec_observe(const GfxShader* s, const uint32_t* val, const uint8_t* known)
{
    if (!s)
        return;
    plat_mutex_lock(&g_spec.lock);
    SpecEnt* e = ent_of(s);
    record(e, val, known);
    e->draws++;
    plat_mutex_unlock(&g_spec.lock);
}

void vk_spec_frame(uint64_t frame)
{
    // Zero is a multiple of both intervals below and would report before anything was drawn.
    if (frame == 0)
        return;
    if (frame % 120 == 0 && vk_spec_census_on())
        write_census();
    if (frame % 600 == 0 && vk_spec_mode() != 0) {
        plat_mutex_lock(&g_spec.lock);
        rt_log("vk_spec: frame %llu: %u variants of %u shaders seen, %u dropped; last 600 presents %llu draws on a "
               "variant, %llu on the generic shader after a mismatch",
               (unsigned long long)frame, g_spec.variants, g_spec.n, g_spec.dropped, (unsigned long long)g_spec.hits,
               (unsigned long long)g_spec.misses);
        // Cleared so that the next line covers its own interval; the per-entry counts that decide
        // a drop are separate.
        g_spec.hits = g_spec.misses = 0;
        plat_mutex_unlock(&g_spec.lock);
    }
}

// Forgets the shaders and settings, so the next calls take them from vk_pipe_knobs again. A
// changed environment shows only if vk_pipe_knobs_read ran too. Entries are freed, their variants
// are not.
void vk_spec_reset(void)
{
    plat_mutex_lock(&setup_lock);
    plat_mutex_lock(&g_spec.lock);
    for (SpecEnt*& head : g_spec.b)
        while (head) {
            SpecEnt* e = head;
            head = e->next;
            if (e->variant)
                kept_variants.push_back(e->variant);
            free(e->val);
            free(e->st);
            free(e->fixed);
            free(e);
        }
    g_spec.n = 0;
    vk_spec_census_v.store(-1);
    g_spec.path[0] = 0;
    g_spec.mode.store(0);
    g_spec.max = 0;
    g_spec.variants = g_spec.dropped = 0;
    g_spec.hits = g_spec.misses = 0;
    plat_mutex_unlock(&g_spec.lock);
    plat_mutex_unlock(&setup_lock);
}
