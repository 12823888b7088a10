// Integer variants: which variant of a shader the bound formats need, its
// derived key, the rewrite through the word rewrites, and the cache insert.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx_shader_internal.h"
#include "platform/platform.h"

namespace {

// Swaps a shader for a copy with integer images, vertex inputs or colour outputs when the caller's
// answers ask for them. gfx_shader_int_variant picks the case by stage and builds an unsigned and
// a signed mask for image_variant or int_io_variant. Both derive a key from the origin's key and
// the masks and look it up in the cache; only on a miss do they rewrite the words, build a record
// with make_variant and insert it. A failed rewrite gives back the origin shader. The atomic
// counters keep the variant and failure log lines to the first eight of a kind.
std::atomic<int> n_img_variants, n_img_failures, n_io_failures;
std::atomic<int> n_vs_variants, n_fs_variants;

void xor_le(uint8_t* at, uint64_t v, int bytes)
{
    // The lowest byte of v goes first, so v = 0x0102 over 2 bytes changes at[0] by 0x02 and at[1]
    // by 0x01 on any host.
    for (int i = 0; i < bytes; i++)
        at[i] ^= (uint8_t)(v >> (8 * i));
}

// A variant record: derived key, the origin's input id, its own words (kept
// for the run), a copy of the origin's reflection text reflected again.
GfxShader* make_variant(const GfxShader* s, const uint8_t* key, uint32_t* w, uint64_t n, bool with_table)
{
    GfxShader* v = gfx_shader_alloc();
    memcpy(v->key, key, 32);
    memcpy(v->iid, s->iid, 32);
    // The record takes over the malloc'd words here; the caller must not free them.
    v->spirv.store(w, std::memory_order_relaxed);
    v->words = n;
    v->spirv_state.store(0, std::memory_order_relaxed);
    v->reflection = (char*)malloc(s->reflection_size + 1);
    if (!v->reflection)
        rt_fatal("gfx_shader: out of memory");
    memcpy(v->reflection, s->reflection, s->reflection_size + 1);
    v->reflection_size = s->reflection_size;
    // Has to come before gfx_shader_reflect, which reads the table from the text only while
    // cs_known is 0 and needs it to place the resources.
    if (with_table) {
        memcpy(v->cs_table, s->cs_table, 7);
        v->cs_known = s->cs_known;
    }
    gfx_shader_reflect(v);
    return v;
}

void dump_words(const char* dir, const char* name, const uint32_t* w, uint64_t n)
{
    plat_file_mkdir_p(dir);
    char path[1200];
    snprintf(path, sizeof path, "%s/%s.spv", dir, name);
    if (!plat_file_write(path, w, (size_t)n * 4))
        rt_log("gfx_shader: cannot write %s", path);
}

const GfxShader* image_variant(const GfxShader* s, uint64_t um, uint64_t sm)
{
    uint8_t key[32];
    memcpy(key, s->key, 32);
    // The signed mask changes key bytes 6 to 13 and the unsigned one bytes 14 to 21, so swapped
    // masks give another key. The last two bytes are a tag that differs from the two tags of
    // int_io_variant.
    xor_le(key + 6, sm, 8);
    xor_le(key + 14, um, 8);
    key[30] ^= 0x3c;
    key[31] ^= 0xc3;
    if (const GfxShader* c = gfx_shader_find(key))
        return c;
    uint64_t n = 0, on = 0;
    const uint32_t* w = gfx_shader_spirv(s, &n);
    const char* why = nullptr;
    uint32_t* r = spirv_int_images(w, n, um, sm, &on, &why);
    const char* dir = cfg_get("QELT_SPIRV_INT_DUMP");
    bool dump = dir && *dir;
    char hex[65];
    // Nothing is inserted for a failed rewrite, so a later call with the same masks runs it again.
    if (!r) {
        gfx_shader_key_hex(s->key, hex);
        if (n_img_failures.fetch_add(1) < 8)
            rt_log("gfx_shader: integer images %#llx/%#llx not patched in program %s: %s; using original shader",
                   (unsigned long long)um, (unsigned long long)sm, hex, why ? why : "unknown reason");
        if (dump) {
            char name[128];
            snprintf(name, sizeof name, "%s-u%llx-s%llx.failed", hex, (unsigned long long)um, (unsigned long long)sm);
            dump_words(dir, name, w, n);
        }
        return s;
    }
    GfxShader* v = make_variant(s, key, r, on, true);
    // The dump must precede the insert: when the same key is already cached, the insert frees v
    // and the words r with it.
    if (dump) {
        gfx_shader_key_hex(key, hex);
        dump_words(dir, hex, r, on);
    }
    if (n_img_variants.fetch_add(1) < 8)
        rt_log("gfx_shader: compute shader variant with integer images uint %#llx sint %#llx", (unsigned long long)um,
               (unsigned long long)sm);
    return gfx_shader_insert(v);
}

}  // namespace

void gfx_shader_int_dump(const char* name, const uint32_t* w, uint64_t n)
{
    const char* dir = cfg_get("QELT_SPIRV_INT_DUMP");
    if (dir && *dir)
        dump_words(dir, name, w, n);
}

const GfxShader* int_io_variant(const GfxShader* s, uint32_t um, uint32_t sm, int out)
{
    if (!um && !sm)
        return s;
    uint8_t key[32];
    memcpy(key, s->key, 32);
    // The masks take bytes 22 to 25 and 26 to 29; the tag after them keeps an input variant and an
    // output variant with equal masks apart.
    xor_le(key + 22, um, 4);
    xor_le(key + 26, sm, 4);
    key[30] ^= out ? 0x69 : 0x5a;
    key[31] ^= out ? 0x96 : 0xa5;
    if (const GfxShader* c = gfx_shader_find(key))
        return c;
    uint64_t n = 0, on = 0;
    const uint32_t* w = gfx_shader_spirv(s, &n);
    uint32_t* r = spirv_int_io(w, n, um, sm, out ? 3 : 1, &on);
    if (!r) {
        if (n_io_failures.fetch_add(1) < 8)
            rt_log("gfx_shader: integer %s %#x/%#x not patched in", out ? "colour outputs" : "vertex inputs", um, sm);
        return s;
    }
    GfxShader* v = make_variant(s, key, r, on, false);
    // Uses the type codes of the reflection, 1 signed and 2 unsigned. Unsigned wins for a location
    // in both masks. This is done before the insert because a cached record may be in use by
    // others.
    GfxShaderIo* io = out ? v->out : v->in;
    for (int loc = 0; loc < 32; loc++)
        if ((um | sm) >> loc & 1)
            io[loc].type = (um >> loc & 1) ? 2 : 1;
    char hex[65];
    gfx_shader_key_hex(key, hex);
    gfx_shader_int_dump(hex, r, on);
    std::atomic<int>& count = out ? n_fs_variants : n_vs_variants;
    if (count.fetch_add(1) < 8)
        rt_log("gfx_shader: %s uint %#x sint %#x",
               out ? "fragment shader variant with integer outputs" : "vertex shader variant with integer inputs", um,
               sm);
    return gfx_shader_insert(v);
}

const GfxShader* gfx_shader_int_variant(const GfxShader* s, const GfxShaderAnswers* a)
{
    if (!s)
        return nullptr;
    if (!a)
        return s;
    if (s->stage == 5) {
        if (!a->img_uint && !a->img_sint)
            return s;
        return image_variant(s, a->img_uint, a->img_sint);
    }
    uint32_t um = 0, sm = 0;
    if (s->stage == 0 && s->mesh_kind == 0) {
        // Only locations the shader declares may enter the masks, since one masked location
        // without a variable fails the whole rewrite. With in_mask 5, attr_type[0] = 2 and
        // attr_type[2] = 1, um becomes 1 and sm becomes 4.
        for (int loc = 0; loc < 16; loc++)
            if (s->in_mask >> loc & 1) {
                if (a->attr_type[loc] == 2)
                    um |= 1u << loc;
                else if (a->attr_type[loc] == 1)
                    sm |= 1u << loc;
            }
        return int_io_variant(s, um, sm, 0);
    }
    if (s->stage == 4) {
        for (int loc = 0; loc < 8; loc++)
            if (s->out_mask >> loc & 1) {
                if (a->out_type[loc] == 2)
                    um |= 1u << loc;
                else if (a->out_type[loc] == 1)
                    sm |= 1u << loc;
            }
        return int_io_variant(s, um, sm, 1);
    }
    // Task and mesh shaders end up here and stay as they are.
    return s;
}
