// Integer vertex-input and colour-output variants: the located float 4-vector
// variables of integer locations become integer 4-vectors, and every load and
// store through them is bit-cast, so the shader's own arithmetic stays float.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx_shader_internal.h"

namespace {

// SPIR-V opcodes as they appear in the low 16 bits of an instruction's first word; the high 16
// bits hold its length in words.
enum : uint32_t {
    OP_TYPE_INT = 21,
    OP_TYPE_FLOAT = 22,
    OP_TYPE_VECTOR = 23,
    OP_TYPE_POINTER = 32,
    OP_FUNCTION = 54,
    OP_FUNCTION_CALL = 57,
    OP_VARIABLE = 59,
    OP_LOAD = 61,
    OP_STORE = 62,
    OP_COPY_MEMORY = 63,
    OP_COPY_MEMORY_SIZED = 64,
    OP_ACCESS_CHAIN = 65,
    OP_IN_BOUNDS_ACCESS_CHAIN = 66,
    OP_PTR_ACCESS_CHAIN = 67,
    OP_DECORATE = 71,
    OP_COPY_OBJECT = 83,
    OP_BITCAST = 124,
    OP_SELECT = 169,
    OP_PHI = 245,
};
constexpr uint32_t SPIRV_MAGIC = 0x07230203;
constexpr uint32_t DEC_LOCATION = 30;
constexpr uint32_t DEC_COMPONENT = 31;
// Ids at or above this are refused: the id tables are sized by the bound.
constexpr uint32_t MAX_BOUND = 4194304;

// What a tracked pointer points to.
constexpr uint8_t T_NONE = 0, T_VEC_U = 1, T_VEC_S = 2, T_ELEM_U = 3, T_ELEM_S = 4;

// Zero-filled memory is part of the contract: a fresh track table reads as T_NONE and a fresh
// pointee table as "no known pointer type". Asking for at least one byte keeps a null result
// meaning failure alone.
void* alloc_or_die(size_t bytes)
{
    void* p = calloc(1, bytes ? bytes : 1);
    if (!p)
        rt_fatal("gfx_shader: out of memory (int inputs)");
    return p;
}

}  // namespace

// Rewrites a copy of the module w of n words; w itself is only read. Variables of storage class sc
// whose location is set in umask or smask become unsigned or signed 4-vectors. The first walk
// collects types and decorations, the second rebuilds the declarations, the third retypes the
// function bodies. On success the caller owns the returned buffer and *out_n is its length in
// words; when the module cannot be converted the result is null and *out_n stays 0.
uint32_t* spirv_int_io(const uint32_t* w, uint64_t n, uint32_t umask, uint32_t smask, uint32_t sc, uint64_t* out_n)
{
    *out_n = 0;
    if (n < 5 || w[0] != SPIRV_MAGIC || w[3] == 0 || w[3] > MAX_BOUND)
        return nullptr;
    const uint32_t bound = w[3];
    int32_t* location = (int32_t*)alloc_or_die(bound * sizeof(int32_t));
    uint8_t* component = (uint8_t*)alloc_or_die(bound);
    uint32_t* pointee = (uint32_t*)alloc_or_die(bound * 4);
    uint8_t* track = (uint8_t*)alloc_or_die(bound);
    uint32_t* out = nullptr;
    // All bits set reads back as -1, meaning no location, since 0 is a valid one.
    memset(location, 0xff, bound * sizeof(int32_t));
    auto release = [&] {
        free(location);
        free(component);
        free(pointee);
        free(track);
    };
    // Usable at any point after the tables exist: out is still null before its allocation, and
    // free accepts that.
    auto fail = [&]() -> uint32_t* {
        release();
        free(out);
        return nullptr;
    };

    uint32_t f32 = 0, u32 = 0, s32 = 0, fvec4 = 0, uvec4 = 0, ivec4 = 0;
    uint64_t decl_end = 0;
    for (uint64_t i = 5; i < n;) {
        uint32_t wc = w[i] >> 16, op = w[i] & 0xffff;
        // The later walks step by the same word counts without checking them again, so a zero
        // length or an instruction running past the end has to be refused here.
        if (wc == 0 || i + wc > n)
            return fail();
        const uint32_t* a = &w[i];
        switch (op) {
        case OP_DECORATE:
            if (wc >= 4 && a[1] < bound) {
                if (a[2] == DEC_LOCATION)
                    location[a[1]] = (int32_t)a[3];
                else if (a[2] == DEC_COMPONENT)
                    component[a[1]] = 1;
            }
            break;
        case OP_TYPE_FLOAT:
            if (wc >= 3 && a[2] == 32 && !f32)
                f32 = a[1];
            break;
        case OP_TYPE_INT:
            if (wc >= 4 && a[2] == 32) {
                if (a[3] == 0 && !u32)
                    u32 = a[1];
                else if (a[3] == 1 && !s32)
                    s32 = a[1];
            }
            break;
        // Pointer types of other storage classes stay 0 in pointee, so they cannot match fvec4
        // later.
        case OP_TYPE_POINTER:
            if (wc >= 4 && a[2] == sc && a[1] < bound)
                pointee[a[1]] = a[3];
            break;
        case OP_FUNCTION:
            if (!decl_end)
                decl_end = i;
            break;
        default:
            break;
        }
        i += wc;
    }
    // Position 0 lies in the header, so it can stand for "no function found".
    if (!decl_end)
        return fail();
    for (uint64_t i = 5; i < decl_end; i += w[i] >> 16) {
        const uint32_t* a = &w[i];
        if ((a[0] & 0xffff) != OP_TYPE_VECTOR || (a[0] >> 16) < 4 || a[3] != 4)
            continue;
        if (a[2] == f32 && f32 && !fvec4)
            fvec4 = a[1];
        else if (a[2] == u32 && u32 && !uvec4)
            uvec4 = a[1];
        else if (a[2] == s32 && s32 && !ivec4)
            ivec4 = a[1];
    }
    if (!fvec4)
        return fail();

    uint32_t next = bound;
    // SPIR-V forbids declaring the same integer or vector type twice, so existing ones are reused
    // and only absent ones get a new id.
    const int new_u32 = !u32, new_s32 = !s32, new_uvec4 = !uvec4, new_ivec4 = !ivec4;
    if (new_u32)
        u32 = next++;
    if (new_s32)
        s32 = next++;
    if (new_uvec4)
        uvec4 = next++;
    if (new_ivec4)
        ivec4 = next++;
    // These four are made unconditionally, because SPIR-V does allow duplicate pointer types.
    const uint32_t p_uvec4 = next++, p_u32 = next++, p_ivec4 = next++, p_s32 = next++;

    // Room: 32 new declarations of 4 words, 16 words of integer types and 16 of
    // pointer types; each rewritten load (4 words or more) or store (3 or more)
    // gains one 4-word OpBitcast.
    const uint64_t cap = n + n * 4 / 3 + 32 * 4 + 32 + 16;
    out = (uint32_t*)malloc(cap * 4);
    if (!out)
        rt_fatal("gfx_shader: out of memory (int inputs)");
    memcpy(out, w, 5 * 4);
    uint64_t o = 5;

    uint32_t vars[32];
    uint8_t kinds[32];
    int nv = 0;
    const uint32_t mask = umask | smask;
    uint64_t run = 5;
    // Copies the untouched words from run up to a position. It does not move run, so a caller that
    // replaces an instruction must set run past it, or the old form would be copied too.
    auto flush = [&](uint64_t to) {
        memcpy(&out[o], &w[run], (to - run) * 4);
        o += to - run;
    };
    for (uint64_t i = 5; i < decl_end;) {
        const uint32_t* a = &w[i];
        uint32_t wc = a[0] >> 16;
        if ((a[0] & 0xffff) == OP_VARIABLE && wc >= 4 && a[3] == sc && a[2] < bound) {
            int32_t loc = location[a[2]];
            if (loc >= 0 && loc < 32 && ((mask >> loc) & 1)) {
                // Only a whole float 4-vector can take the integer 4-vector
                // type; arrays, narrower vectors, packed components and
                // initialised variables would come out invalid.
                if (wc != 4 || a[1] >= bound || pointee[a[1]] != fvec4 || component[a[2]] || nv == 32)
                    return fail();
                vars[nv] = a[2];
                // A location set in both masks counts as unsigned.
                kinds[nv] = ((umask >> loc) & 1) ? T_VEC_U : T_VEC_S;
                track[a[2]] = kinds[nv];
                nv++;
                // The old declaration is left out here and written again after the new types, as a
                // variable must follow the type it names.
                flush(i);
                run = i + wc;
            }
        }
        i += wc;
    }
    flush(decl_end);
    if (!nv)
        return fail();

    auto put = [&](std::initializer_list<uint32_t> words) {
        for (uint32_t v : words)
            out[o++] = v;
    };
    if (new_u32)
        put({4u << 16 | OP_TYPE_INT, u32, 32, 0});
    if (new_s32)
        put({4u << 16 | OP_TYPE_INT, s32, 32, 1});
    if (new_uvec4)
        put({4u << 16 | OP_TYPE_VECTOR, uvec4, u32, 4});
    if (new_ivec4)
        put({4u << 16 | OP_TYPE_VECTOR, ivec4, s32, 4});
    put({4u << 16 | OP_TYPE_POINTER, p_uvec4, sc, uvec4});
    put({4u << 16 | OP_TYPE_POINTER, p_u32, sc, u32});
    put({4u << 16 | OP_TYPE_POINTER, p_ivec4, sc, ivec4});
    put({4u << 16 | OP_TYPE_POINTER, p_s32, sc, s32});
    // The variables keep their ids, so their decorations and the entry point's interface list
    // still hold.
    for (int k = 0; k < nv; k++)
        put({4u << 16 | OP_VARIABLE, kinds[k] == T_VEC_U ? p_uvec4 : p_ivec4, vars[k], sc});

    auto int_type = [&](uint8_t t) {
        return t == T_VEC_U ? uvec4 : t == T_VEC_S ? ivec4 : t == T_ELEM_U ? u32 : s32;
    };
    auto tracked = [&](uint32_t id) { return id < bound && track[id] != T_NONE; };
    run = decl_end;
    // One forward pass is enough for chains: each result enters track before the later
    // instructions that use it are reached.
    for (uint64_t i = decl_end; i < n;) {
        const uint32_t* a = &w[i];
        uint32_t wc = a[0] >> 16, op = a[0] & 0xffff;
        if ((op == OP_ACCESS_CHAIN || op == OP_IN_BOUNDS_ACCESS_CHAIN) && wc >= 4 && tracked(a[3]) &&
            a[2] < bound) {
            // One index selects a component; none is the whole vector again.
            bool unsigned_ = track[a[3]] == T_VEC_U || track[a[3]] == T_ELEM_U;
            // For example, a 5-word chain on a T_VEC_U pointer gives T_ELEM_U and the type p_u32,
            // while a 4-word chain keeps T_VEC_U and p_uvec4.
            uint8_t t = wc == 4 ? track[a[3]] : unsigned_ ? T_ELEM_U : T_ELEM_S;
            // The comparison relies on both element kinds being numbered above the vector kinds; a
            // component cannot be indexed further.
            if (wc > 5 || (wc == 5 && track[a[3]] >= T_ELEM_U))
                return fail();
            flush(i);
            run = i + wc;
            memcpy(&out[o], a, wc * 4);
            out[o + 1] = t == T_VEC_U ? p_uvec4 : t == T_VEC_S ? p_ivec4 : t == T_ELEM_U ? p_u32 : p_s32;
            o += wc;
            track[a[2]] = t;
        } else if (op == OP_LOAD && wc >= 4 && tracked(a[3])) {
            // The load now yields the fresh id, and the bitcast gives the original id its original
            // float type, so later uses need no change. With a bound of 50 and all integer types
            // present, the pointer types take 50 to 53 and the first load gets 54.
            uint32_t fresh = next++;
            flush(i);
            run = i + wc;
            memcpy(&out[o], a, wc * 4);
            out[o + 1] = int_type(track[a[3]]);
            out[o + 2] = fresh;
            o += wc;
            put({4u << 16 | OP_BITCAST, a[1], a[2], fresh});
        } else if (op == OP_STORE && wc >= 3 && tracked(a[1])) {
            // Here the bitcast must come before the store, which then takes the fresh integer
            // value in place of the float one.
            uint32_t fresh = next++;
            flush(i);
            run = i + wc;
            put({4u << 16 | OP_BITCAST, int_type(track[a[1]]), fresh, a[2]});
            memcpy(&out[o], a, wc * 4);
            out[o + 2] = fresh;
            o += wc;
        } else {
            // Anything else that takes a retyped pointer would see its old
            // type: copies of memory, pointer copies and calls.
            uint32_t first = 0, last = 0;
            if (op == OP_COPY_MEMORY || op == OP_COPY_MEMORY_SIZED)
                first = 1, last = 3;
            else if (op == OP_COPY_OBJECT || op == OP_SELECT || op == OP_PHI || op == OP_PTR_ACCESS_CHAIN)
                first = 3, last = op == OP_PTR_ACCESS_CHAIN ? 4u : wc;
            else if (op == OP_FUNCTION_CALL)
                first = 4, last = wc;
            // For other opcodes first and last are both 0, so nothing is checked and the
            // instruction stays in the pending run.
            for (uint32_t k = first; k < last && k < wc; k++)
                if (tracked(a[k]))
                    return fail();
        }
        i += wc;
    }
    flush(n);

    // The header's bound must exceed every id in use, and next is one past the last id handed out.
    out[3] = next;
    release();
    uint32_t* r = (uint32_t*)realloc(out, o * 4);
    *out_n = o;
    // If shrinking fails, the larger block is still valid and is returned instead.
    return r ? r : out;
}
