// Device-dependent fix-ups of every shader module just before it is made: an
// unused fragment-shader interlock and an unindexed cull-distance member the
// device's clip and cull budget cannot hold are dropped, compute shared memory
// is fitted into the device limit (with the placeholder of the largest shared
// array's length filled in), and shaders with subgroup operations ask for
// maximally reconverging execution.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"

namespace {

enum : uint32_t {
    OP_MEMBER_NAME = 6,
    OP_EXTENSION = 10,
    OP_ENTRY_POINT = 15,
    OP_EXECUTION_MODE = 16,
    OP_CAPABILITY = 17,
    OP_TYPE_BOOL = 20,
    OP_TYPE_INT = 21,
    OP_TYPE_FLOAT = 22,
    OP_TYPE_VECTOR = 23,
    OP_TYPE_ARRAY = 28,
    OP_TYPE_STRUCT = 30,
    OP_TYPE_POINTER = 32,
    OP_CONSTANT = 43,
    OP_FUNCTION = 54,
    OP_VARIABLE = 59,
    OP_ACCESS_CHAIN = 65,
    OP_IN_BOUNDS_ACCESS_CHAIN = 66,
    OP_MEMBER_DECORATE = 72,
    OP_BEGIN_INVOCATION_INTERLOCK = 5364,
    OP_END_INVOCATION_INTERLOCK = 5365,
};
constexpr uint32_t SC_WORKGROUP = 4;
constexpr uint32_t DEC_BUILTIN = 11;
constexpr uint32_t BUILTIN_CLIP_DISTANCE = 3, BUILTIN_CULL_DISTANCE = 4;
constexpr uint32_t MODE_INTERLOCK_FIRST = 5366, MODE_INTERLOCK_LAST = 5371;
constexpr uint32_t MODE_MAXIMALLY_RECONVERGES = 6023;
// Upper bound on the ids tracked in per-id tables. spirv_fixup clamps to it and ignores facts
// about larger ids, while spirv_clamp_shared refuses a module whose bound reaches it.
constexpr uint32_t MAX_IDS = 4194304;
constexpr uint32_t SHARED_PLACEHOLDER = 0x7ffe5a3b;
// Budget for clip plus cull distances assumed when vk_ctx() gives no context to ask.
constexpr uint32_t NO_DEVICE_CLIP_CULL = 8;

// The first word of an instruction holds the word count in its upper half and the opcode in its
// lower half: 0x0004002b is four words of opcode 43, an OpConstant.
inline uint32_t op_of(uint32_t w0) { return w0 & 0xffff; }
inline uint32_t count_of(uint32_t w0) { return w0 >> 16; }
inline uint32_t ins(uint32_t words, uint32_t op) { return words << 16 | op; }

bool is_interlock_cap(uint32_t c) { return c == 5363 || c == 5372 || c == 5378; }
bool is_subgroup_cap(uint32_t c) { return (c >= 61 && c <= 68) || c == 4423 || c == 4431; }

// The literal string of an instruction from word `at`, when it equals s.
bool string_is(const uint32_t* w, size_t at, size_t end, const char* s)
{
    size_t len = strlen(s);
    // The terminating zero has to fit as well, so neither memcmp nor p[len] reads past the
    // instruction. The 33 characters of kInterlockExt need 34 bytes, that is nine words.
    if ((end - at) * 4 < len + 1)
        return false;
    const char* p = (const char*)&w[at];
    return memcmp(p, s, len) == 0 && p[len] == 0;
}

const char kInterlockExt[] = "SPV_EXT_fragment_shader_interlock";
const char kReconvergeExt[] = "SPV_KHR_maximal_reconvergence";

// Products and sums stick at UINT64_MAX instead of wrapping, so an absurdly large declared array
// still compares as over the limit. Testing a first avoids a division by zero.
uint64_t mul_sat(uint64_t a, uint64_t b)
{
    if (a && b > UINT64_MAX / a)
        return UINT64_MAX;
    return a * b;
}
uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint32_t to_u32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v; }

}  // namespace

// ---- Interlock and cull distances -------------------------------------------------

uint32_t* spirv_fixup(const uint32_t* w, size_t n, size_t* out_n)
{
    *out_n = 0;
    // Five words are the SPIR-V header; the first instruction starts at word 5, which is why the
    // walks begin there and why position 0 can mean "not found".
    if (n < 5)
        return nullptr;
    const uint32_t ids = w[3] < MAX_IDS ? w[3] : MAX_IDS;
    // Per id: constant value (+ known), array element and length, pointee.
    uint32_t* cval = (uint32_t*)calloc(ids ? ids : 1, 4);
    uint8_t* cknown = (uint8_t*)calloc(ids ? ids : 1, 1);
    uint32_t* arr_elem = (uint32_t*)calloc(ids ? ids : 1, 4);
    uint32_t* arr_len = (uint32_t*)calloc(ids ? ids : 1, 4);
    uint32_t* pointee = (uint32_t*)calloc(ids ? ids : 1, 4);
    // Also serves the partly failed allocation below, since free accepts null.
    auto release = [&] {
        free(cval);
        free(cknown);
        free(arr_elem);
        free(arr_len);
        free(pointee);
    };
    if (!cval || !cknown || !arr_elem || !arr_len || !pointee) {
        release();
        return nullptr;
    }
    auto in = [&](uint32_t id) { return id < ids; };

    bool declared = false, used = false, cull_used = false, have_cull = false;
    // More than one block can carry a ClipDistance member, so up to eight are kept and the one in
    // the cull-distance block is chosen after the walk.
    uint32_t clips[8][2];   // struct, member of each ClipDistance member
    int nclips = 0;
    uint32_t cull_struct = 0, cull_member = 0;
    uint32_t members[8];
    uint32_t nmembers = 0;
    bool have_struct = false;
    // A malformed instruction ends the scan without an error; the copy loop further down stops at
    // the same place and takes the rest over verbatim.
    for (size_t i = 5; i < n;) {
        uint32_t wc = count_of(w[i]), op = op_of(w[i]);
        if (wc == 0 || i + wc > n)
            break;
        const uint32_t* a = &w[i];
        if (op == OP_CAPABILITY && wc >= 2 && is_interlock_cap(a[1]))
            declared = true;
        else if (op == OP_BEGIN_INVOCATION_INTERLOCK || op == OP_END_INVOCATION_INTERLOCK)
            used = true;
        else if (op == OP_EXECUTION_MODE && wc >= 3 && a[2] >= MODE_INTERLOCK_FIRST && a[2] <= MODE_INTERLOCK_LAST)
            used = true;
        else if (op == OP_CONSTANT && wc == 4 && in(a[2])) {
            // Four words mean a value of at most 32 bits. A 64-bit constant has five words and
            // stays unknown here.
            cval[a[2]] = a[3];
            cknown[a[2]] = 1;
        } else if (op == OP_TYPE_ARRAY && wc >= 4 && in(a[1])) {
            arr_elem[a[1]] = a[2];
            // SPIR-V defines a constant before the array type that uses it, so one pass is enough.
            // A length that is not a plain known constant is recorded as 0.
            arr_len[a[1]] = in(a[3]) && cknown[a[3]] ? cval[a[3]] : 0;
        } else if (op == OP_TYPE_POINTER && wc >= 4 && in(a[1]))
            pointee[a[1]] = a[3];
        else if (op == OP_VARIABLE && wc >= 4 && in(a[2]) && in(a[1]))
            pointee[a[2]] = pointee[a[1]];
        else if (op == OP_MEMBER_DECORATE && wc >= 5 && a[3] == DEC_BUILTIN) {
            if (a[4] == BUILTIN_CLIP_DISTANCE && nclips < 8) {
                clips[nclips][0] = a[1];
                clips[nclips][1] = a[2];
                nclips++;
            } else if (a[4] == BUILTIN_CULL_DISTANCE && !have_cull) {
                have_cull = true;
                cull_struct = a[1];
                cull_member = a[2];
            }
        } else if (op == OP_TYPE_STRUCT && have_cull && a[1] == cull_struct && !have_struct) {
            // Decorations precede types in a module, so cull_struct is already known when its
            // declaration arrives. nmembers keeps the true count even above eight, and such a
            // struct is refused later.
            have_struct = true;
            nmembers = wc - 2;
            for (uint32_t k = 0; k < nmembers && k < 8; k++)
                members[k] = a[2 + k];
        } else if ((op == OP_ACCESS_CHAIN || op == OP_IN_BOUNDS_ACCESS_CHAIN) && wc >= 5 && have_cull &&
                   in(a[3])) {
            // A chain into the block (its member is the first index) or into
            // an array of blocks (the second index) that names the cull member.
            uint32_t p = pointee[a[3]];
            // 0 is never a valid SPIR-V id, so it stands for "no member index found".
            uint32_t idx = 0;
            if (p == cull_struct)
                idx = a[4];
            else if (in(p) && arr_elem[p] == cull_struct && wc >= 6)
                idx = a[5];
            if (idx && in(idx) && cknown[idx] && cval[idx] == cull_member)
                cull_used = true;
        }
        i += wc;
    }

    // An interlock execution mode counts as use just like the begin and end instructions, so when
    // this is true no mode is left that would need the dropped capability.
    const bool fix_interlock = declared && !used;
    bool fix_cull = false, have_clip = false;
    uint32_t clip_member = 0;
    for (int k = 0; k < nclips && !have_clip; k++)
        if (clips[k][0] == cull_struct) {
            have_clip = true;
            clip_member = clips[k][1];
        }
    // Only a last member may go: removing it leaves the indices of the others, and so the access
    // chains naming them, unchanged. The clip member has to be in the same struct, because its
    // length is needed for the budget.
    if (have_cull && have_struct && !cull_used && have_clip && nmembers >= 1 &&
        nmembers <= 8 && cull_member == nmembers - 1 && clip_member < nmembers) {
        uint32_t ct = members[clip_member], ut = members[cull_member];
        uint64_t clip = in(ct) ? arr_len[ct] : 0, cull = in(ut) ? arr_len[ut] : 0;
        VkCtx* c = vk_ctx();
        uint64_t limit = c ? c->props.limits.maxCombinedClipAndCullDistances : NO_DEVICE_CLIP_CULL;
        // Drop only when the clip distances fit alone but not together with the cull distances.
        // With limit 8, clip 8 and cull 1, 8 >= 8 and 8 < 9 hold, so the member goes; with clip 4
        // and cull 4 it stays. An unknown cull length counts as 0 and never triggers the drop.
        fix_cull = limit >= clip && limit < clip + cull;
    }
    release();
    // Null with *out_n at 0 tells the caller that there is no replacement module; the same answer
    // is given when an allocation fails.
    if (!fix_interlock && !fix_cull)
        return nullptr;

    // Both fixes only remove words, so the input size is enough.
    uint32_t* out = (uint32_t*)malloc(n * 4);
    if (!out)
        return nullptr;
    size_t o = 0;
    memcpy(out, w, 5 * 4);
    o = 5;
    for (size_t i = 5; i < n;) {
        uint32_t wc = count_of(w[i]), op = op_of(w[i]);
        if (wc == 0 || i + wc > n) {
            memcpy(&out[o], &w[i], (n - i) * 4);
            o += n - i;
            break;
        }
        const uint32_t* a = &w[i];
        bool drop = false;
        if (fix_interlock) {
            drop |= op == OP_CAPABILITY && wc >= 2 && is_interlock_cap(a[1]);
            drop |= op == OP_EXTENSION && string_is(w, i + 1, i + wc, kInterlockExt);
        }
        if (fix_cull) {
            // Names and decorations that refer to the removed member go with it, since its index
            // no longer exists in the struct.
            drop |= (op == OP_MEMBER_NAME || op == OP_MEMBER_DECORATE) && wc >= 3 && a[1] == cull_struct &&
                    a[2] == cull_member;
            if (op == OP_TYPE_STRUCT && a[1] == cull_struct) {
                // The copy leaves out the last operand. A struct of four members has six words;
                // the new header says five, followed by the result id and three member types.
                out[o++] = ins(wc - 1, OP_TYPE_STRUCT);
                memcpy(&out[o], &a[1], (wc - 2) * 4);
                o += wc - 2;
                i += wc;
                continue;
            }
        }
        if (!drop) {
            memcpy(&out[o], a, wc * 4);
            o += wc;
        }
        i += wc;
    }
    *out_n = o;
    return out;
}

// ---- Shared memory --------------------------------------------------------------

uint32_t* spirv_clamp_shared(const uint32_t* w, size_t n, uint32_t limit, size_t* out_n, uint32_t* from,
                             uint32_t* to)
{
    *out_n = 0;
    *from = *to = 0;
    // The bound itself becomes the id of a new constant, so a bound too large for the tables is
    // refused here and not clamped. A limit of 0 also means no change.
    if (n < 5 || !limit || w[3] >= MAX_IDS)
        return nullptr;
    const uint32_t ids = w[3] ? w[3] : 1;
    uint64_t* size = (uint64_t*)calloc(ids, 8);
    uint32_t* cval = (uint32_t*)calloc(ids, 4);
    uint8_t* flags = (uint8_t*)calloc(ids, 1);   // 1 constant known, 2 int32 type, 4 outside shared
    uint32_t* arr_elem = (uint32_t*)calloc(ids, 4);
    uint32_t* arr_at = (uint32_t*)calloc(ids, 4);   // word index of an OpTypeArray
    uint32_t* pointee = (uint32_t*)calloc(ids, 4);
    auto release = [&] {
        free(size);
        free(cval);
        free(flags);
        free(arr_elem);
        free(arr_at);
        free(pointee);
    };
    if (!size || !cval || !flags || !arr_elem || !arr_at || !pointee) {
        release();
        return nullptr;
    }
    auto in = [&](uint32_t id) { return id < ids; };
    auto sz = [&](uint32_t id) { return in(id) ? size[id] : 0; };

    uint32_t shared[16];
    int nshared = 0;
    bool placeholder = false, bad = false;
    for (size_t i = 5; i < n;) {
        uint32_t wc = count_of(w[i]), op = op_of(w[i]);
        if (wc == 0 || i + wc > n) {
            bad = true;
            break;
        }
        // Shared variables and all the types and constants they need are declared ahead of the
        // first function, so the bodies need no scan.
        if (op == OP_FUNCTION)
            break;
        const uint32_t* a = &w[i];
        if ((op == OP_TYPE_INT || op == OP_TYPE_FLOAT) && wc >= 3 && in(a[1])) {
            size[a[1]] = a[2] / 8;
            if (op == OP_TYPE_INT && a[2] == 32)
                flags[a[1]] |= 2;
        } else if (op == OP_TYPE_BOOL && wc >= 2 && in(a[1]))
            size[a[1]] = 4;
        else if (op == OP_TYPE_VECTOR && wc >= 4 && in(a[1]))
            size[a[1]] = mul_sat(a[3], sz(a[2]));
        else if (op == OP_TYPE_ARRAY && wc >= 4 && in(a[1])) {
            uint64_t len = in(a[3]) && (flags[a[3]] & 1) ? cval[a[3]] : 0;
            size[a[1]] = mul_sat(len, sz(a[2]));
            arr_elem[a[1]] = a[2];
            arr_at[a[1]] = (uint32_t)i;
        } else if (op == OP_TYPE_STRUCT && wc >= 2 && in(a[1])) {
            // Member sizes are added without padding, so the size of a struct is a plain sum and
            // not its laid-out size.
            uint64_t s = 0;
            for (uint32_t k = 2; k < wc; k++)
                s = add_sat(s, sz(a[k]));
            size[a[1]] = s;
        } else if (op == OP_CONSTANT && wc == 4 && in(a[2])) {
            cval[a[2]] = a[3];
            flags[a[2]] |= 1;
            // The value counts only in a 32-bit integer constant; a float with the same bits is
            // left alone, here and in the copy loop.
            placeholder |= a[3] == SHARED_PLACEHOLDER && in(a[1]) && (flags[a[1]] & 2);
        } else if (op == OP_TYPE_POINTER && wc >= 4 && in(a[1])) {
            pointee[a[1]] = a[3];
            // A type also reached through a pointer of another storage class must keep its length,
            // because shortening it would change that other memory too.
            if (a[2] != SC_WORKGROUP && in(a[3]))
                flags[a[3]] |= 4;
        } else if (op == OP_VARIABLE && wc >= 4 && a[3] == SC_WORKGROUP && nshared < 16 && in(a[1]))
            shared[nshared++] = pointee[a[1]];
        i += wc;
    }
    if (bad) {
        release();
        return nullptr;
    }

    uint64_t total = 0, big = 0;
    uint32_t big_type = 0;
    for (int k = 0; k < nshared; k++) {
        uint32_t t = shared[k];
        total = add_sat(total, sz(t));
        // Candidates for the cut are arrays of 32-bit integers used by no other storage class. The
        // strict comparison keeps the first of several equally large ones, and arr_at is nonzero
        // only for array types, since instructions start at word 5.
        if (in(t) && arr_at[t] && in(arr_elem[t]) && (flags[arr_elem[t]] & 2) && !(flags[t] & 4) && sz(t) > big) {
            big = sz(t);
            big_type = t;
        }
    }
    const uint64_t big_len = big / 4;
    bool cut = false;
    uint32_t value = 0;
    if (total > limit && big_type) {
        // An array cut to no element at all cannot be declared either.
        if (total - big >= limit || (big + limit - total) / 4 == 0) {
            if (!placeholder) {
                release();
                return nullptr;
            }
        } else {
            cut = true;
            // The array gets what the other shared variables leave. With a limit of 32768, a total
            // of 40000 and an array of 36000 bytes, 28768 bytes remain, which is 7192 elements.
            value = (uint32_t)((big + limit - total) / 4);
        }
    }
    if (!cut) {
        if (!placeholder) {
            release();
            return nullptr;
        }
        // With no suitable array the placeholder becomes 2^31; otherwise it becomes the array
        // length rounded up to a power of two, so 1000 gives 1024 and 1024 stays. After a cut it
        // gets the exact new length instead.
        if (!big_type)
            value = 0x80000000u;
        else {
            uint64_t p = 1;
            while (p < big_len)
                p <<= 1;
            value = to_u32(p);
        }
    }

    const size_t cut_at = cut ? arr_at[big_type] : 0;
    const uint32_t elem = cut ? arr_elem[big_type] : 0;
    // The only growth is the one four-word constant that a cut inserts.
    uint32_t* out = (uint32_t*)malloc((n + 4) * 4);
    if (!out) {
        release();
        return nullptr;
    }
    size_t o = 0;
    const uint32_t new_id = w[3];
    for (size_t i = 0; i < n;) {
        if (i < 5) {
            out[o++] = w[i++];
            continue;
        }
        uint32_t wc = count_of(w[i]), op = op_of(w[i]);
        if (wc == 0 || i + wc > n) {
            memcpy(&out[o], &w[i], (n - i) * 4);
            o += n - i;
            break;
        }
        size_t start = o;
        // The new length is a constant of its own, because the old one may be used elsewhere. It
        // goes right before the array type: ids must be defined before use, and its integer type,
        // the element type, is already declared there.
        if (cut && i == cut_at) {
            out[o++] = ins(4, OP_CONSTANT);
            out[o++] = elem;
            out[o++] = new_id;
            out[o++] = value;
            start = o;
        }
        memcpy(&out[o], &w[i], wc * 4);
        o += wc;
        // start was moved past the inserted constant, so word 3 is the length operand of the
        // copied array type.
        if (cut && i == cut_at)
            out[start + 3] = new_id;
        if (op == OP_CONSTANT && wc == 4 && w[i + 3] == SHARED_PLACEHOLDER && in(w[i + 1]) && (flags[w[i + 1]] & 2))
            out[start + 3] = value;
        i += wc;
    }
    // The header's bound must exceed every id in use, and new_id is the old bound.
    if (cut)
        out[3] = new_id + 1;
    release();
    *from = to_u32(total);
    *to = cut ? to_u32(total - big + 4ull * value) : to_u32(total);
    *out_n = o;
    return out;
}

// ---- Maximal reconvergence ------------------------------------------------------

int uses_subgroup_ops(const uint32_t* w, size_t words)
{
    // Capabilities come first in a module, so the first other instruction ends the search.
    for (size_t i = 5; i < words;) {
        uint32_t wc = count_of(w[i]);
        if (wc < 2 || i + wc > words || op_of(w[i]) != OP_CAPABILITY)
            return 0;
        if (is_subgroup_cap(w[i + 1]))
            return 1;
        i += wc;
    }
    return 0;
}

// Returns a new malloc'ed module, or null when the shader has no subgroup capability, already
// names the extension, has several entry points, or memory runs out.
uint32_t* spirv_reconverge(const uint32_t* w, size_t n, size_t* out_n)
{
    *out_n = 0;
    if (!uses_subgroup_ops(w, n))
        return nullptr;
    size_t cap_end = 0, ep_end = 0;
    uint32_t fn = 0;
    for (size_t i = 5; i < n;) {
        uint32_t wc = count_of(w[i]), op = op_of(w[i]);
        if (wc == 0 || i + wc > n || op == OP_FUNCTION)
            break;
        if (op == OP_EXTENSION && string_is(w, i + 1, i + wc, kReconvergeExt))
            return nullptr;
        if (op == OP_CAPABILITY)
            cap_end = i + wc;
        else if (op == OP_ENTRY_POINT && wc >= 3) {
            // With a second entry point the module is left alone: only one function id is
            // remembered for the execution mode.
            if (ep_end)
                return nullptr;
            ep_end = i + wc;
            fn = w[i + 2];
        }
        i += wc;
    }
    if (!cap_end || !ep_end || ep_end <= cap_end)
        return nullptr;
    // Twelve extra words: nine for the extension and three for the execution mode.
    uint32_t* out = (uint32_t*)malloc((n + 12) * 4);
    if (!out)
        return nullptr;
    // The 29 characters and the terminator take 30 bytes of the eight string words; the
    // initializer has already zeroed the two bytes of padding.
    uint32_t ext[9] = {ins(9, OP_EXTENSION)};
    memcpy(&ext[1], kReconvergeExt, sizeof kReconvergeExt);
    const uint32_t mode[3] = {ins(3, OP_EXECUTION_MODE), fn, MODE_MAXIMALLY_RECONVERGES};
    size_t o = 0;
    // SPIR-V fixes the section order, so the extension goes right behind the last capability and
    // the mode right behind the entry point, ahead of any modes already there.
    memcpy(out, w, cap_end * 4);
    o = cap_end;
    memcpy(&out[o], ext, sizeof ext);
    o += 9;
    memcpy(&out[o], &w[cap_end], (ep_end - cap_end) * 4);
    o += ep_end - cap_end;
    memcpy(&out[o], mode, sizeof mode);
    o += 3;
    memcpy(&out[o], &w[ep_end], (n - ep_end) * 4);
    o += n - ep_end;
    *out_n = o;
    return out;
}
