// Render state objects (packed encodings written into the game's storage)
// and programs: shader stages, their code length and program key.
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "platform/platform.h"

// Packs render state into the game's own storage and tracks which shader stages a program holds.
// The NVN_PROC entries take their arguments from the registers in c, with the object in register
// 0, and answer through x[0] or through result pointers. Blend, color, polygon, depth-stencil and
// vertex attribute state are bit fields edited with set_bits and get_bits, so a setter and its
// getter must agree on position and width. A program carries a serial that is nonzero while it has
// stages set; replacing or finalizing it passes the old one to the back end's program_release
// first. The length and key functions read shader memory directly and share a cache guarded by
// plen_lock.
NVN_LINKED(nvn_api_state);

namespace {

// The mask is built in type W, so n must be smaller than the width of W, and lo + n must fit
// inside it.
template <class W>
W get_bits(W w, int lo, int n) { return (W)((w >> lo) & (((W)1 << n) - 1)); }
// Replaces n bits at lo and keeps the rest. Excess bits of v are dropped, so they cannot spill
// into the next field: with lo 3, n 7 and v 0x85, the mask is 0x3f8, the shifted value 0x428, and
// the field ends up as 5.
template <class W>
void set_bits(W* w, int lo, int n, uint64_t v)
{
    W m = (W)((((W)1 << n) - 1) << lo);
    *w = (W)((*w & ~m) | (((W)v << lo) & m));
}
template <class W>
W* st(const Cpu* c) { return nvn_ptr<W>(c, 0); }
// A null result pointer is skipped, so a caller of the getters can ask for just some of the
// values.
void out32(uint64_t p, uint32_t v)
{
    if (p)
        *(uint32_t*)(uintptr_t)p = v;
}
void outb(uint64_t p, uint8_t v)
{
    if (p)
        *(uint8_t*)(uintptr_t)p = v;
}

}  // namespace

// ---- blend ---------------------------------------------------------------------------
NVN_PROC(nvnBlendStateSetDefaults) { *st<blend_st>(c) = NVN_BLEND_DEFAULT; }
NVN_PROC(nvnBlendStateSetBlendTarget) { set_bits(st<blend_st>(c), 0, 3, c->x[1]); }
// Four 7-bit factors follow the 3-bit target, at bits 3, 10, 17 and 24, in argument order. The
// last one ends at bit 30, directly below the first equation field.
NVN_PROC(nvnBlendStateSetBlendFunc)
{
    blend_st* b = st<blend_st>(c);
    set_bits(b, 3, 7, c->x[1]), set_bits(b, 10, 7, c->x[2]), set_bits(b, 17, 7, c->x[3]), set_bits(b, 24, 7, c->x[4]);
}
// The two equations take bits 31 to 33 and 34 to 36, so blend_st has to be wider than 32 bits.
NVN_PROC(nvnBlendStateSetBlendEquation) { set_bits(st<blend_st>(c), 31, 3, c->x[1]), set_bits(st<blend_st>(c), 34, 3, c->x[2]); }
NVN_PROC(nvnBlendStateSetAdvancedMode)
{
    if (nvn_u32(c, 1) != 0)
        rt_fatal("nvn: advanced blend mode %u is not implemented", nvn_u32(c, 1));
}
NVN_PROC(nvnBlendStateSetAdvancedOverlap) {}
NVN_PROC(nvnBlendStateSetAdvancedPremultipliedSrc) {}
NVN_PROC(nvnBlendStateSetAdvancedNormalizedDst) {}
NVN_PROC(nvnBlendStateGetBlendTarget) { c->x[0] = get_bits(*st<blend_st>(c), 0, 3); }
NVN_PROC(nvnBlendStateGetBlendFunc)
{
    blend_st b = *st<blend_st>(c);
    out32(c->x[1], (uint32_t)get_bits(b, 3, 7)), out32(c->x[2], (uint32_t)get_bits(b, 10, 7));
    out32(c->x[3], (uint32_t)get_bits(b, 17, 7)), out32(c->x[4], (uint32_t)get_bits(b, 24, 7));
}
NVN_PROC(nvnBlendStateGetBlendEquation)
{
    blend_st b = *st<blend_st>(c);
    out32(c->x[1], (uint32_t)get_bits(b, 31, 3)), out32(c->x[2], (uint32_t)get_bits(b, 34, 3));
}

// ---- color ---------------------------------------------------------------------------
NVN_PROC(nvnColorStateSetDefaults) { *st<color_st>(c) = NVN_COLOR_DEFAULT; }
// Bits 0 to 7 hold one enable per target. A larger index is ignored, because it would land in the
// logic op field that starts at bit 8.
NVN_PROC(nvnColorStateSetBlendEnable)
{
    uint32_t t = nvn_u32(c, 1);
    if (t <= 7)
        set_bits(st<color_st>(c), (int)t, 1, nvn_bool(c, 2));
}
// Bits 8 to 11 hold the op. The range check comes first because set_bits would quietly cut 16 down
// to 0.
NVN_PROC(nvnColorStateSetLogicOp)
{
    uint32_t op = nvn_u32(c, 1);
    if (op > 15)
        rt_fatal("nvn: logic op %u", op);
    set_bits(st<color_st>(c), 8, 4, op);
}
// The alpha function sits above the logic op in bits 12 to 15 and is range-checked for the same
// reason.
NVN_PROC(nvnColorStateSetAlphaTest)
{
    uint32_t f = nvn_u32(c, 1);
    if (f > 15)
        rt_fatal("nvn: alpha func %u", f);
    set_bits(st<color_st>(c), 12, 4, f);
}
NVN_PROC(nvnColorStateGetBlendEnable)
{
    uint32_t t = nvn_u32(c, 1);
    c->x[0] = t <= 7 ? get_bits(*st<color_st>(c), (int)t, 1) : 0;
}
NVN_PROC(nvnColorStateGetLogicOp) { c->x[0] = get_bits(*st<color_st>(c), 8, 4); }
NVN_PROC(nvnColorStateGetAlphaTest) { c->x[0] = get_bits(*st<color_st>(c), 12, 4); }

// ---- channel mask ------------------------------------------------------------------------
NVN_PROC(nvnChannelMaskStateSetDefaults) { st<chmask_st>(c)->mask = 0xffffffffu; }
// Targets own four consecutive bits, one per channel argument: for target 2 the fourth flag goes
// to bit 4 * 2 + 3 = 11. Targets above 7 have no bits in the 32-bit mask and leave it unchanged.
NVN_PROC(nvnChannelMaskStateSetChannelMask)
{
    uint32_t t = nvn_u32(c, 1);
    if (t > 7)
        return;
    uint32_t* m = &st<chmask_st>(c)->mask;
    for (int i = 0; i < 4; i++)
        set_bits(m, (int)(4 * t) + i, 1, nvn_bool(c, 2 + i));
}
// An index above 7 reports 0 for the four channels; testing it before get_bits also keeps the
// shift below 32.
NVN_PROC(nvnChannelMaskStateGetChannelMask)
{
    uint32_t t = nvn_u32(c, 1);
    uint32_t m = st<chmask_st>(c)->mask;
    for (int i = 0; i < 4; i++)
        outb(c->x[2 + i], t > 7 ? 0 : (uint8_t)get_bits(m, (int)(4 * t) + i, 1));
}

// ---- multisample -----------------------------------------------------------------------
NVN_PROC(nvnMultisampleStateSetDefaults)
{
    ms_st* m = st<ms_st>(c);
    memset(m, 0, sizeof *m);
    m->enable = 1;
}
NVN_PROC(nvnMultisampleStateSetMultisampleEnable) { st<ms_st>(c)->enable = nvn_bool(c, 1); }
NVN_PROC(nvnMultisampleStateSetSamples) { st<ms_st>(c)->samples = (uint8_t)c->x[1]; }
NVN_PROC(nvnMultisampleStateSetAlphaToCoverageEnable) { st<ms_st>(c)->a2c = nvn_bool(c, 1); }
NVN_PROC(nvnMultisampleStateSetAlphaToCoverageDither) { st<ms_st>(c)->a2c_dither = nvn_bool(c, 1); }
NVN_PROC(nvnMultisampleStateSetSampleLocationsEnable) { st<ms_st>(c)->sl_en = nvn_bool(c, 1); }
// Zero is accepted as well as counts up to 16. The check runs on the signed value, before the cast
// to 8 bits could turn a bad count into a plausible one.
NVN_PROC(nvnMultisampleStateSetRasterSamples)
{
    int n = nvn_i32(c, 1);
    if (n > 16 || n < 0)
        rt_fatal("nvn: raster samples %d", n);
    st<ms_st>(c)->raster_samples = (uint8_t)n;
}
NVN_PROC(nvnMultisampleStateSetSampleLocations) {}
NVN_PROC(nvnMultisampleStateGetMultisampleEnable) { c->x[0] = st<ms_st>(c)->enable; }
NVN_PROC(nvnMultisampleStateGetSamples) { c->x[0] = st<ms_st>(c)->samples; }
NVN_PROC(nvnMultisampleStateGetAlphaToCoverageEnable) { c->x[0] = st<ms_st>(c)->a2c; }
NVN_PROC(nvnMultisampleStateGetRasterSamples) { c->x[0] = st<ms_st>(c)->raster_samples; }
NVN_PROC(nvnMultisampleStateGetCoverageTruncationEnable) { c->x[0] = 0; }

// ---- polygon -----------------------------------------------------------------------------
NVN_PROC(nvnPolygonStateSetDefaults) { *st<poly_st>(c) = NVN_POLY_DEFAULT; }
// Polygon state fills eight bits: cull face in 0 and 1, front face in 2, polygon mode in 3 and 4,
// and the three offset enables in 5 to 7.
NVN_PROC(nvnPolygonStateSetCullFace) { set_bits(st<poly_st>(c), 0, 2, c->x[1]); }
NVN_PROC(nvnPolygonStateSetFrontFace) { set_bits(st<poly_st>(c), 2, 1, c->x[1]); }
NVN_PROC(nvnPolygonStateSetPolygonMode) { set_bits(st<poly_st>(c), 3, 2, c->x[1]); }
NVN_PROC(nvnPolygonStateSetPolygonOffsetEnables) { set_bits(st<poly_st>(c), 5, 3, c->x[1]); }
NVN_PROC(nvnPolygonStateGetCullFace) { c->x[0] = get_bits(*st<poly_st>(c), 0, 2); }
NVN_PROC(nvnPolygonStateGetFrontFace) { c->x[0] = get_bits(*st<poly_st>(c), 2, 1); }
NVN_PROC(nvnPolygonStateGetPolygonMode) { c->x[0] = get_bits(*st<poly_st>(c), 3, 2); }
NVN_PROC(nvnPolygonStateGetPolygonOffsetEnables) { c->x[0] = get_bits(*st<poly_st>(c), 5, 3); }

// ---- depth-stencil ------------------------------------------------------------------------
NVN_PROC(nvnDepthStencilStateSetDefaults) { *st<ds_st>(c) = NVN_DS_DEFAULT; }
NVN_PROC(nvnDepthStencilStateSetDepthTestEnable) { set_bits(st<ds_st>(c), 0, 1, nvn_bool(c, 1)); }
NVN_PROC(nvnDepthStencilStateSetDepthWriteEnable) { set_bits(st<ds_st>(c), 1, 1, nvn_bool(c, 1)); }
NVN_PROC(nvnDepthStencilStateSetDepthFunc) { set_bits(st<ds_st>(c), 2, 4, c->x[1]); }
NVN_PROC(nvnDepthStencilStateSetStencilTestEnable) { set_bits(st<ds_st>(c), 6, 1, nvn_bool(c, 1)); }
// The face argument is a bit mask, so 3 writes the function for both faces. Bit 0 selects the
// field at 7, bit 1 the field at 11.
NVN_PROC(nvnDepthStencilStateSetStencilFunc)
{
    uint32_t face = nvn_u32(c, 1);
    if (face & 1)
        set_bits(st<ds_st>(c), 7, 4, c->x[2]);
    if (face & 2)
        set_bits(st<ds_st>(c), 11, 4, c->x[2]);
}
// Three 4-bit ops per face start at bit 15 for the first face and at bit 27 for the second. The
// second op of the second face, for example, goes to 15 + 12 + 4 = 31. The last op ends at bit 38,
// so ds_st needs more than 32 bits.
NVN_PROC(nvnDepthStencilStateSetStencilOp)
{
    uint32_t face = nvn_u32(c, 1);
    for (int f = 0; f < 2; f++)
        if (face & (1u << f))
            for (int i = 0; i < 3; i++)
                set_bits(st<ds_st>(c), 15 + 12 * f + 4 * i, 4, c->x[2 + i]);
}
NVN_PROC(nvnDepthStencilStateGetDepthTestEnable) { c->x[0] = get_bits(*st<ds_st>(c), 0, 1); }
NVN_PROC(nvnDepthStencilStateGetDepthWriteEnable) { c->x[0] = get_bits(*st<ds_st>(c), 1, 1); }
NVN_PROC(nvnDepthStencilStateGetDepthFunc) { c->x[0] = get_bits(*st<ds_st>(c), 2, 4); }
NVN_PROC(nvnDepthStencilStateGetStencilTestEnable) { c->x[0] = get_bits(*st<ds_st>(c), 6, 1); }
// Reading picks a single face: exactly 2 selects the second, and other values, including the mask
// 3, read the first.
NVN_PROC(nvnDepthStencilStateGetStencilFunc)
{
    c->x[0] = get_bits(*st<ds_st>(c), nvn_u32(c, 1) == 2 ? 11 : 7, 4);
}
NVN_PROC(nvnDepthStencilStateGetStencilOp)
{
    int base = nvn_u32(c, 1) == 2 ? 27 : 15;
    for (int i = 0; i < 3; i++)
        out32(c->x[2 + i], (uint32_t)get_bits(*st<ds_st>(c), base + 4 * i, 4));
}

// ---- vertex attributes and streams ---------------------------------------------------------
NVN_PROC(nvnVertexAttribStateSetDefaults) { *st<va_st>(c) = 0; }
// Format takes bits 0 to 7 and the offset bits 8 to 26, with the stream index above them. 0x7ffff
// is the largest 19-bit offset; a larger one must stop here, since set_bits would truncate it and
// vertices would be fetched from the wrong place.
NVN_PROC(nvnVertexAttribStateSetFormat)
{
    int64_t off = (int64_t)c->x[2];
    if (off < 0 || off > 0x7ffff)
        rt_fatal("nvn: vertex attribute offset %lld outside the packed range", (long long)off);
    set_bits(st<va_st>(c), 0, 8, c->x[1]);
    set_bits(st<va_st>(c), 8, 19, (uint64_t)off);
}
NVN_PROC(nvnVertexAttribStateSetStreamIndex) { set_bits(st<va_st>(c), 27, 5, c->x[1]); }
// The offset goes out as a 64-bit integer while the format is 32 bits wide, so the offset cannot
// use out32.
NVN_PROC(nvnVertexAttribStateGetFormat)
{
    out32(c->x[1], get_bits(*st<va_st>(c), 0, 8));
    if (c->x[2])
        *(int64_t*)(uintptr_t)c->x[2] = get_bits(*st<va_st>(c), 8, 19);
}
NVN_PROC(nvnVertexAttribStateGetStreamIndex) { c->x[0] = get_bits(*st<va_st>(c), 27, 5); }
NVN_PROC(nvnVertexStreamStateSetDefaults) { *st<vs_st>(c) = {0, 0}; }
NVN_PROC(nvnVertexStreamStateSetStride) { st<vs_st>(c)->stride = nvn_u32(c, 1); }
NVN_PROC(nvnVertexStreamStateSetDivisor) { st<vs_st>(c)->divisor = nvn_u32(c, 1); }
NVN_PROC(nvnVertexStreamStateGetStride) { c->x[0] = st<vs_st>(c)->stride; }
NVN_PROC(nvnVertexStreamStateGetDivisor) { c->x[0] = st<vs_st>(c)->divisor; }

// ---- programs --------------------------------------------------------------------------------
namespace {

// One cached result of nvn2_program_length. The code pointer is just compared, never owned or
// followed, and size and fp must match too, because the game can load another program at the same
// address.
struct PlenEntry {
    const uint8_t* code;
    uint32_t size, len;
    uint64_t fp;
};
PlatMutex plen_lock;
// Direct-mapped: a program that hashes to an occupied slot overwrites it, which costs a new scan
// later but never a wrong match. Unused slots are zero, so their null code pointer matches no real
// program.
PlenEntry plen[4096];

// Copying through memcpy allows offsets that are not aligned for a 32-bit load.
uint32_t rd32(const void* p, size_t off)
{
    uint32_t v;
    memcpy(&v, (const uint8_t*)p + off, 4);
    return v;
}

// A 32-bit word that starts a 128-byte program header.
bool header_word(uint32_t w)
{
    uint32_t lo = w & 31, kind = (w >> 5) & 31, ver = (w >> 10) & 15;
    return kind == 4 && (lo == 1 || lo == 2) && ver >= 1 && ver <= 5;
}

bool zero16(const uint8_t* p)
{
    uint64_t a, b;
    memcpy(&a, p, 8), memcpy(&b, p + 8, 8);
    return (a | b) == 0;
}

}  // namespace

// Returns 1 on success, or 0 with the program left as it was. The array is copied, but the control
// and code memory its entries point to is not. Zero stages are valid, even with a null array, and
// still get a new serial.
int nvn_prog_set_shaders(prog_t* p, int n, const NVNshaderData* sd)
{
    // Casting to unsigned makes a negative count huge, so one comparison rejects both ends of the
    // range.
    if ((uint32_t)n > 6 || (!sd && n != 0)) {
        rt_log("nvn: ProgramSetShaders with %d stages at %p", n, (const void*)sd);
        return 0;
    }
    // The back end must see the program with its old serial and stages, so release comes before
    // either is overwritten.
    if (p->serial)
        gfx_backend()->program_release(p);
    p->serial = 0;
    p->nstage = (uint32_t)n;
    if (n)
        memcpy(p->sd, sd, sizeof(NVNshaderData) * (size_t)n);
    p->serial = nvn_new_serial();
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: ProgramSetShaders %p n=%d data0=%#llx", (void*)p, n, (unsigned long long)(n ? sd[0].data : 0));
    return 1;
}

// Reads the 16-bit stage number at byte 86 of the control data. Values of 8 and above become stage
// 5; smaller ones pass through unchanged.
int nvn2_program_stage(const void* control, const void*)
{
    uint16_t s;
    memcpy(&s, (const uint8_t*)control + 86, 2);
    return s >= 8 ? 5 : s;
}

// Finds where the program really ends inside a buffer whose declared size, at byte 68 of the
// control data, may include padding or further programs. The result counts from the start of code,
// so it includes the 128-byte header if there is one, and it never exceeds size.
uint32_t nvn2_program_length(const void* control, const void* code_v)
{
    const uint8_t* code = (const uint8_t*)code_v;
    uint32_t size = rd32(control, 68);
    uint32_t skip = (size >= 4 && header_word(rd32(code, 0))) ? 128 : 0;
    // An FNV-1a style hash over 8-byte words, covering at most the 64 bytes after the header. It
    // lets the cache notice different code at a known address for no more than eight reads.
    uint64_t fp = 0xcbf29ce484222325ull;
    uint64_t fend = (uint64_t)skip + 64 < size ? skip + 64 : size;
    for (uint64_t o = skip; o + 8 <= fend; o += 8) {
        uint64_t w;
        memcpy(&w, code + o, 8);
        fp = (fp ^ w) * 0x100000001b3ull;
    }
    // The top 12 bits of the product give a slot from 0 to 4095, matching the table size.
    uint32_t slot = (uint32_t)((((uint64_t)(uintptr_t)code >> 4) * 0x9e3779b97f4a7c15ull) >> 52);
    // The entry is copied under the lock and compared afterwards, and the scan below runs
    // unlocked. Two threads may therefore scan the same program at once; they store equal results.
    plat_mutex_lock(&plen_lock);
    PlenEntry e = plen[slot];
    plat_mutex_unlock(&plen_lock);
    if (e.code == code && e.size == size && e.fp == fp)
        return e.len;
    uint32_t len;
    uint64_t pos = skip;
    // Without room for even one 16-byte block there is nothing to scan, and the declared size
    // stands.
    if ((uint64_t)skip + 16 > size) {
        len = size;
    } else {
        for (;;) {
            // A block of zeros ends the program. With a header, two instructions and then zeros,
            // pos reaches 128 + 32 = 160, and that is the length.
            if (zero16(code + pos)) {
                len = (uint32_t)pos;
                break;
            }
            uint16_t prev;
            // A header word inside the code counts as the next program only directly after a block
            // that begins with 0x7918; otherwise ordinary instruction bits could pass for a
            // header. The pos > skip test keeps the look back from landing before the first
            // instruction.
            if (pos > skip && (memcpy(&prev, code + pos - 16, 2), prev == 0x7918) && header_word(rd32(code, pos))) {
                len = (uint32_t)pos;
                break;
            }
            // pos is 64 bits wide, so pos + 16 cannot wrap for sizes near the 32-bit limit, and
            // the bound is checked before the next block is read.
            pos += 16;
            if (pos + 16 > size) {
                len = size;
                break;
            }
        }
    }
    plat_mutex_lock(&plen_lock);
    plen[slot] = {code, size, len, fp};
    plat_mutex_unlock(&plen_lock);
    return len;
}

// SHA-256 over the 216 control bytes followed by the trimmed code. Addresses stay out of the hash
// and the code stops at its real end, so the same program gets the same key wherever it is loaded
// and whatever follows it.
void nvn2_program_key(const void* control, const void* code, uint8_t key[32])
{
    uint32_t len = nvn2_program_length(control, code);
    uint8_t* buf = (uint8_t*)malloc((size_t)len + 216);
    if (!buf)
        rt_fatal("nvn2: program key buffer");
    memcpy(buf, control, 216);
    memcpy(buf + 216, code, len);
    rt_sha256(buf, (size_t)len + 216, key);
    free(buf);
}

// Zeroing leaves serial at 0, which tells the first nvn_prog_set_shaders that there is nothing to
// release.
NVN_PROC(nvnProgramInitialize)
{
    prog_t* p = nvn_ptr<prog_t>(c, 0);
    memset(p, 0, sizeof *p);
    p->magic = NVN_MAGIC_PROG;
    c->x[0] = 1;
}

// Clearing serial after the release makes a second finalize skip the back end.
NVN_PROC(nvnProgramFinalize)
{
    prog_t* p = nvn_ptr<prog_t>(c, 0);
    if (p->serial)
        gfx_backend()->program_release(p);
    p->serial = 0;
    p->magic = 0;
}

NVN_PROC(nvnProgramSetShaders)
{
    NvnCoreAway away;
    nvn2_note_generated(c, nvn_i32(c, 1), nvn_ptr<const NVNshaderData>(c, 2));
    c->x[0] = (uint64_t)nvn_prog_set_shaders(nvn_ptr<prog_t>(c, 0), nvn_i32(c, 1), nvn_ptr<const NVNshaderData>(c, 2));
}

NVN_PROC(nvnProgramSetShadersExt)
{
    NvnCoreAway away;
    prog_t* p = nvn_ptr<prog_t>(c, 0);
    int n = nvn_i32(c, 1);
    const shader_data_ext* e = nvn_ptr<const shader_data_ext>(c, 2);
    // This repeats the check of nvn_prog_set_shaders because the loop below fills a six-entry
    // array on the stack before that function runs.
    if ((uint32_t)n > 6 || (!e && n != 0)) {
        rt_log("nvn: ProgramSetShadersExt with %d stages at %p", n, (const void*)e);
        c->x[0] = 0;
        return;
    }
    NVNshaderData sd[6];
    for (int i = 0; i < n; i++) {
        // The plain stage record has no place for this field, so a nonzero value stops here rather
        // than being lost in the conversion.
        if (e[i].reserved)
            rt_fatal("nvn: ProgramSetShadersExt: unknown non-zero field %#llx in stage %d",
                     (unsigned long long)e[i].reserved, i);
        sd[i] = {e[i].data, e[i].control};
    }
    nvn2_note_generated(c, n, sd);
    nvn_prog_set_shaders(p, n, sd);
    c->x[0] = 1;
}

// Takes the stage count from byte 40 of the builder and the stage array pointer from byte 48, then
// sets the program up as nvnProgramInitialize and nvnProgramSetShaders would.
NVN_PROC(nvnProgramInitializeFromBuilder)
{
    NvnCoreAway away;
    prog_t* p = nvn_ptr<prog_t>(c, 0);
    const uint8_t* b = nvn_ptr<const uint8_t>(c, 1);
    int32_t n;
    const NVNshaderData* sd;
    memcpy(&n, b + 40, 4);
    memcpy(&sd, b + 48, 8);
    memset(p, 0, sizeof *p);
    p->magic = NVN_MAGIC_PROG;
    // Checking the first control word of the stages catches a wrong array before its pointers are
    // used. The loop stops at six; a larger count is then refused by nvn_prog_set_shaders, which
    // returns 0.
    if (sd && n > 0)
        for (int i = 0; i < n && i < 6; i++)
            if (!sd[i].control || rd32(sd[i].control, 0) != 0x98761234u)
                rt_fatal("nvn2: ProgramInitializeFromBuilder stage %d of %d: control %p without the NVN magic", i, n,
                         sd[i].control);
    nvn2_note_generated(c, n, sd);
    c->x[0] = (uint64_t)nvn_prog_set_shaders(p, n, sd);
}

NVN_PROC(nvnProgramSetDebugLabel) { nvn2_note_label(nvn_ptr<prog_t>(c, 0), nvn_ptr<const char>(c, 1)); }
NVN_PROC(nvnProgramGetSubtileSize) { rt_fatal("nvn: nvnProgramGetSubtileSize: signature not identified"); }
