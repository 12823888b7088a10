// SPIR-V patches for pipeline state that Vulkan has no switch for: the alpha
// test, the -1..1 depth convention, dual-source blending, vertex outputs the
// fragment shader reads but nobody writes, and the fragment stage's descriptor
// set and binding numbers.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "gfx/vk/pipe/vk_pipe_internal.h"

namespace {

enum : uint32_t {
    OP_EXTENSION = 10,
    OP_ENTRY_POINT = 15,
    OP_CAPABILITY = 17,
    OP_TYPE_VOID = 19,
    OP_TYPE_BOOL = 20,
    OP_TYPE_INT = 21,
    OP_TYPE_FLOAT = 22,
    OP_TYPE_VECTOR = 23,
    OP_TYPE_ARRAY = 28,
    OP_TYPE_STRUCT = 30,
    OP_TYPE_POINTER = 32,
    OP_CONSTANT_FALSE = 42,
    OP_CONSTANT = 43,
    OP_CONSTANT_COMPOSITE = 44,
    OP_CONSTANT_NULL = 46,
    OP_SPEC_CONSTANT_OP = 52,
    OP_FUNCTION = 54,
    OP_FUNCTION_END = 56,
    OP_VARIABLE = 59,
    OP_LOAD = 61,
    OP_STORE = 62,
    OP_COPY_MEMORY = 63,
    OP_COPY_MEMORY_SIZED = 64,
    OP_ACCESS_CHAIN = 65,
    OP_IN_BOUNDS_ACCESS_CHAIN = 66,
    OP_DECORATE = 71,
    OP_MEMBER_DECORATE = 72,
    OP_DECORATION_GROUP = 73,
    OP_GROUP_DECORATE = 74,
    OP_GROUP_MEMBER_DECORATE = 75,
    OP_COMPOSITE_EXTRACT = 81,
    OP_COMPOSITE_INSERT = 82,
    OP_FADD = 129,
    OP_FMUL = 133,
    OP_FORD_EQUAL = 180,
    OP_FORD_NOT_EQUAL = 182,
    OP_FORD_LESS_THAN = 184,
    OP_FORD_GREATER_THAN = 186,
    OP_FORD_LESS_THAN_EQUAL = 188,
    OP_FORD_GREATER_THAN_EQUAL = 190,
    OP_SELECTION_MERGE = 247,
    OP_LABEL = 248,
    OP_BRANCH = 249,
    OP_BRANCH_CONDITIONAL = 250,
    OP_KILL = 252,
    OP_RETURN = 253,
    OP_DECORATE_ID = 332,
    OP_DEMOTE_TO_HELPER_INVOCATION = 5380,
    OP_DECORATE_STRING = 5632,
    OP_MEMBER_DECORATE_STRING = 5633,
};
constexpr uint32_t SPIRV_MAGIC = 0x07230203;
constexpr uint32_t SC_UNIFORM = 2, SC_OUTPUT = 3;
constexpr uint32_t DEC_BLOCK = 2, DEC_BUILTIN = 11, DEC_LOCATION = 30, DEC_INDEX = 32, DEC_BINDING = 33,
                   DEC_DESCRIPTOR_SET = 34, DEC_OFFSET = 35;
constexpr uint32_t BUILTIN_POSITION = 0;
constexpr uint32_t CAP_DEMOTE_TO_HELPER_INVOCATION = 5379;
constexpr uint32_t EXEC_VERTEX = 0, EXEC_MESH_EXT = 5365;

inline uint32_t op_of(uint32_t w0) { return w0 & 0xffff; }
inline uint32_t count_of(uint32_t w0) { return w0 >> 16; }
inline uint32_t ins(uint32_t words, uint32_t op) { return words << 16 | op; }

// A growing word array; an allocation failure is remembered and the result
// dropped.
struct Buf {
    // n words are in use out of cap allocated. Once bad is set, the other fields no longer
    // describe a complete module.
    uint32_t* p = nullptr;
    size_t n = 0, cap = 0;
    bool bad = false;
    explicit Buf(size_t want)
    {
        cap = want < 64 ? 64 : want;
        p = (uint32_t*)malloc(cap * 4);
        bad = !p;
    }
    ~Buf() { free(p); }
    bool room(size_t k)
    {
        if (bad)
            return false;
        if (n + k <= cap)
            return true;
        // Doubles, or grows to the exact need when that is more: with cap 64 and n 60, adding 100
        // words gives 160.
        size_t c = cap * 2 > n + k ? cap * 2 : n + k;
        uint32_t* q = (uint32_t*)realloc(p, c * 4);
        // A failed realloc leaves the old block valid; p still owns it and the destructor frees
        // it.
        if (!q) {
            bad = true;
            return false;
        }
        p = q;
        cap = c;
        return true;
    }
    // Does nothing after a failure, so callers can emit a whole module and test bad once at the
    // end. s must not point into this buffer, because room may move it.
    void add(const uint32_t* s, size_t k)
    {
        if (room(k)) {
            memcpy(p + n, s, k * 4);
            n += k;
        }
    }
    void put(std::initializer_list<uint32_t> words) { add(words.begin(), words.size()); }
    // The words, owned by the caller from now on, or NULL after a failure.
    uint32_t* take(size_t* out_n)
    {
        if (bad) {
            *out_n = 0;
            return nullptr;
        }
        // Clearing p keeps the destructor from freeing the words just handed over; the caller
        // releases them with free.
        uint32_t* r = p;
        p = nullptr;
        *out_n = n;
        return r;
    }
};

// Calls f (word index, opcode, word count) for each instruction from word 5
// until f answers false; false when an instruction has no words or runs past
// the end.
template <typename F>
bool walk(const uint32_t* w, size_t n, F&& f)
{
    for (size_t i = 5; i < n;) {
        uint32_t wc = count_of(w[i]);
        if (wc == 0 || i + wc > n)
            return false;
        // An early stop by f still counts as success, so callers that stop on purpose must report
        // their finding through captured variables.
        if (!f(i, op_of(w[i]), wc))
            return true;
        i += wc;
    }
    return true;
}

bool is_annotation(uint32_t op)
{
    return op == OP_DECORATE || op == OP_MEMBER_DECORATE || op == OP_DECORATION_GROUP || op == OP_GROUP_DECORATE ||
           op == OP_GROUP_MEMBER_DECORATE || op == OP_DECORATE_ID || op == OP_DECORATE_STRING ||
           op == OP_MEMBER_DECORATE_STRING;
}

// What a and b hold depends on the table, for example component type and count for vectors, or
// storage class and pointee for pointers.
struct IdPair {
    uint32_t id, a, b;
};

template <size_t N>
struct Table {
    IdPair e[N];
    int n = 0;
    void add(uint32_t id, uint32_t a, uint32_t b = 0)
    {
        // Entries beyond N are silently left out, so a later find can miss an id that does exist.
        // Code that relies on an added entry has to check for room first, as spirv_add_outputs
        // does.
        if (n < (int)N)
            e[n++] = IdPair{id, a, b};
    }
    const IdPair* find(uint32_t id) const
    {
        for (int i = 0; i < n; i++)
            if (e[i].id == id)
                return &e[i];
        return nullptr;
    }
};

// The functions of a walk: where the first one starts, where the entry
// point's function (entry_id) starts and ends, and how many OpReturn it has.
void see_function(uint32_t op, const uint32_t* a, uint32_t wc, size_t i, uint32_t entry_id, size_t* first_fn,
                  size_t* entry_fn, size_t* entry_end, int* returns)
{
    // Callers pass only OpFunction, OpFunctionEnd and OpReturn, so the last branch counts returns
    // without testing the opcode. A position of 0 means "not seen yet", which works because
    // instructions start at word 5.
    if (op == OP_FUNCTION) {
        if (wc >= 3) {
            if (!*first_fn)
                *first_fn = i;
            if (a[2] == entry_id && !*entry_fn)
                *entry_fn = i;
        }
    } else if (*entry_fn && !*entry_end) {
        if (op == OP_FUNCTION_END)
            *entry_end = i;
        else
            ++*returns;
    }
}

}  // namespace

// ---- Alpha test ----------------------------------------------------------------

uint32_t* spirv_alpha_test(const uint32_t* w, size_t n, int func, size_t* out_n)
{
    *out_n = 0;
    // Indexed by func. Entry 0 is a filler: for func 0 the condition is a constant false and no
    // comparison is emitted.
    static const uint32_t cmp_op[7] = {0,
                                       OP_FORD_LESS_THAN,
                                       OP_FORD_EQUAL,
                                       OP_FORD_LESS_THAN_EQUAL,
                                       OP_FORD_GREATER_THAN,
                                       OP_FORD_NOT_EQUAL,
                                       OP_FORD_GREATER_THAN_EQUAL};
    if (func < 0 || func > 6 || n < 5)
        return nullptr;
    size_t ep_at = 0, first_decl = 0, first_fn = 0, entry_fn = 0, entry_end = 0, last_cap_end = 0;
    uint32_t entry_id = 0, f32 = 0, int32 = 0, boolean = 0, ptr_uf = 0;
    bool demote_cap = false, caps_run = true;
    int returns = 0;
    // vecs holds component type and count, out_ptrs the pointee, and out_vars the pointer type of
    // each variable.
    Table<64> vecs, out_ptrs, out_vars;
    // Decorations come before the variables, so it is not yet known which of these ids are
    // outputs; inputs at Location 0 land here too and drop out in the lookup below.
    uint32_t loc0[16];
    int nloc0 = 0;
    bool ok = walk(w, n, [&](size_t i, uint32_t op, uint32_t wc) {
        const uint32_t* a = &w[i];
        // Only the unbroken run of capabilities at the start counts, so last_cap_end is a place
        // where another one may be inserted.
        if (op == OP_CAPABILITY && caps_run) {
            last_cap_end = i + wc;
            if (wc >= 2 && a[1] == CAP_DEMOTE_TO_HELPER_INVOCATION)
                demote_cap = true;
        } else
            caps_run = false;
        switch (op) {
        case OP_ENTRY_POINT:
            if (!ep_at && wc >= 3) {
                ep_at = i;
                entry_id = a[2];
            }
            break;
        case OP_TYPE_FLOAT:
            if (wc >= 3 && a[2] == 32 && !f32)
                f32 = a[1];
            break;
        case OP_TYPE_INT:
            // Existing int, bool and float types are reused, since SPIR-V forbids declaring the
            // same scalar type twice. Either signedness will do for an index constant.
            if (wc >= 4 && a[2] == 32 && !int32)
                int32 = a[1];
            break;
        case OP_TYPE_BOOL:
            if (wc >= 2 && !boolean)
                boolean = a[1];
            break;
        case OP_TYPE_VECTOR:
            if (wc >= 4)
                vecs.add(a[1], a[2], a[3]);
            break;
        case OP_TYPE_POINTER:
            if (wc >= 4) {
                if (a[2] == SC_OUTPUT)
                    out_ptrs.add(a[1], a[3]);
                else if (a[2] == SC_UNIFORM && f32 && a[3] == f32 && !ptr_uf)
                    ptr_uf = a[1];
            }
            break;
        case OP_VARIABLE:
            if (wc >= 4 && a[3] == SC_OUTPUT)
                out_vars.add(a[2], a[1]);
            break;
        case OP_DECORATE:
            if (wc == 4 && a[2] == DEC_LOCATION && a[3] == 0 && nloc0 < 16)
                loc0[nloc0++] = a[1];
            break;
        case OP_FUNCTION:
        case OP_FUNCTION_END:
        case OP_RETURN:
            see_function(op, a, wc, i, entry_id, &first_fn, &entry_fn, &entry_end, &returns);
            break;
        default:
            break;
        }
        // Marks where the type, constant and variable section begins; decorations must be inserted
        // ahead of it.
        if (!first_decl && ((op >= OP_TYPE_VOID && op <= OP_SPEC_CONSTANT_OP) || op == OP_VARIABLE))
            first_decl = i;
        return true;
    });
    // The decorations go before the first declaration and the entry point is
    // copied before them: a declaration ahead of the entry point has no place.
    if (!ok || !f32 || !ep_at || !first_fn || !entry_fn || !entry_end || !returns || !first_decl ||
        first_decl > first_fn || first_decl < ep_at)
        return nullptr;
    // Colour output 0: a float 4-vector Output variable at Location 0.
    uint32_t color = 0, vec4 = 0;
    // Follows each candidate from variable to pointer type to vector type. A missing link means an
    // input, another shape or a table that was full, and the next candidate is tried.
    for (int k = 0; k < nloc0 && !color; k++) {
        const IdPair* v = out_vars.find(loc0[k]);
        const IdPair* p = v ? out_ptrs.find(v->a) : nullptr;
        const IdPair* t = p ? vecs.find(p->a) : nullptr;
        if (t && t->a == f32 && t->b == 4) {
            color = v->id;
            vec4 = t->id;
        }
    }
    if (!color)
        return nullptr;

    const uint32_t version = w[1];
    // The version word holds the major and minor numbers in its middle bytes, so 0x10600 is SPIR-V
    // 1.6, where demotion is part of the core and needs no extension.
    const bool demote = version >= 0x10600;
    // An entry point at the largest word count has no room for the block.
    if (func && version >= 0x10400 && count_of(w[ep_at]) == 0xffff)
        return nullptr;
    // New ids are handed out from the old bound upwards, and the final value becomes the new
    // bound.
    uint32_t next = w[3];
    uint32_t t_int = 0, c_zero = 0, t_struct = 0, p_struct = 0, p_f = ptr_uf, var = 0, t_bool = boolean, c_false = 0;
    Buf decl(32);
    // The reference value is read from a uniform block with a single float at offset 0, in set 0
    // at binding 0. func 0 compares nothing and needs no block.
    if (func) {
        if (!int32) {
            t_int = int32 = next++;
            decl.put({ins(4, OP_TYPE_INT), t_int, 32, 0});
        }
        c_zero = next++;
        decl.put({ins(4, OP_CONSTANT), int32, c_zero, 0});
        t_struct = next++;
        decl.put({ins(3, OP_TYPE_STRUCT), t_struct, f32});
        p_struct = next++;
        decl.put({ins(4, OP_TYPE_POINTER), p_struct, SC_UNIFORM, t_struct});
        if (!p_f) {
            p_f = next++;
            decl.put({ins(4, OP_TYPE_POINTER), p_f, SC_UNIFORM, f32});
        }
        var = next++;
        decl.put({ins(4, OP_VARIABLE), p_struct, var, SC_UNIFORM});
    }
    // Needed for every func, either as the result type of the comparison or as the type of the
    // constant false.
    if (!t_bool) {
        t_bool = next++;
        decl.put({ins(2, OP_TYPE_BOOL), t_bool});
    }
    if (!func) {
        c_false = next++;
        decl.put({ins(3, OP_CONSTANT_FALSE), t_bool, c_false});
    }

    // Each return adds at most 37 words, so 48 per return keeps the buffer from having to grow.
    Buf out(n + decl.n + 64 + (size_t)returns * 48);
    out.add(w, 5);
    size_t i = 5;
    // i is the read position in w. The calls must name ascending positions, because end - i is
    // unsigned.
    auto copy_to = [&](size_t end) {
        out.add(&w[i], end - i);
        i = end;
    };
    // Demotion needs its capability declared; a module that never demoted
    // does not have it.
    if (demote && !demote_cap) {
        copy_to(last_cap_end ? last_cap_end : 5);
        out.put({ins(2, OP_CAPABILITY), CAP_DEMOTE_TO_HELPER_INVOCATION});
    }
    // From SPIR-V 1.4 on, an entry point lists every global variable it uses; before that only
    // inputs and outputs, so the uniform block stays out.
    const bool add_interface = func && version >= 0x10400;
    copy_to(ep_at);
    {
        // The interface ids are the last operands of OpEntryPoint, so the new one can simply be
        // appended once the word count is raised.
        uint32_t wc = count_of(w[ep_at]);
        out.put({ins(wc + (add_interface ? 1 : 0), OP_ENTRY_POINT)});
        out.add(&w[ep_at + 1], wc - 1);
        if (add_interface)
            out.put({var});
        i = ep_at + wc;
    }
    copy_to(first_decl);
    if (func) {
        out.put({ins(4, OP_DECORATE), var, DEC_DESCRIPTOR_SET, 0});
        out.put({ins(4, OP_DECORATE), var, DEC_BINDING, 0});
        out.put({ins(3, OP_DECORATE), t_struct, DEC_BLOCK});
        out.put({ins(5, OP_MEMBER_DECORATE), t_struct, 0, DEC_OFFSET, 0});
    }
    // The new declarations go at the end of the global section, where the types they refer to,
    // such as the float, are already defined.
    copy_to(first_fn);
    out.add(decl.p, decl.n);
    if (decl.bad)
        return nullptr;
    copy_to(entry_fn);
    // Only the entry function is patched, before each of its returns. The OpReturn itself is not
    // copied yet: it follows the merge label with the next copy and ends the new block. A
    // returning block has no successors, so no OpPhi needs adjusting.
    for (size_t k = entry_fn; k < entry_end; k += count_of(w[k])) {
        if (op_of(w[k]) != OP_RETURN)
            continue;
        copy_to(k);
        uint32_t cond;
        if (func) {
            uint32_t ptr = next++, ref = next++;
            out.put({ins(5, OP_ACCESS_CHAIN), p_f, ptr, var, c_zero});
            out.put({ins(4, OP_LOAD), f32, ref, ptr});
            uint32_t col = next++, alpha = next++;
            out.put({ins(4, OP_LOAD), vec4, col, color});
            out.put({ins(5, OP_COMPOSITE_EXTRACT), f32, alpha, col, 3});
            cond = next++;
            // All six comparisons are ordered and give false for a NaN alpha or reference,
            // not-equal included, so such a fragment is discarded.
            out.put({ins(5, cmp_op[func]), t_bool, cond, alpha, ref});
        } else {
            uint32_t col = next++, alpha = next++;
            out.put({ins(4, OP_LOAD), vec4, col, color});
            out.put({ins(5, OP_COMPOSITE_EXTRACT), f32, alpha, col, 3});
            cond = c_false;
        }
        uint32_t merge = next++, discard = next++;
        // The merge instruction has to stand directly before the conditional branch. A true
        // condition goes on to the merge block, a false one to the discard block.
        out.put({ins(3, OP_SELECTION_MERGE), merge, 0});
        out.put({ins(4, OP_BRANCH_CONDITIONAL), cond, merge, discard});
        out.put({ins(2, OP_LABEL), discard});
        // Demotion does not end a block, so a branch must follow it, while OpKill is itself the
        // terminator.
        if (demote) {
            out.put({ins(1, OP_DEMOTE_TO_HELPER_INVOCATION)});
            out.put({ins(2, OP_BRANCH), merge});
        } else
            out.put({ins(1, OP_KILL)});
        out.put({ins(2, OP_LABEL), merge});
    }
    copy_to(n);
    if (out.bad)
        return nullptr;
    out.p[3] = next;
    return out.take(out_n);
}

// ---- Depth convention ----------------------------------------------------------

uint32_t* spirv_depth_minus_w(const uint32_t* w, size_t n, size_t* out_n)
{
    *out_n = 0;
    if (n < 5 || w[0] != SPIRV_MAGIC)
        return nullptr;
    // No execution model has this value, so a module without an entry point cannot pass for a
    // vertex shader.
    uint32_t model = UINT32_MAX, entry_id = 0, pos_id = 0, pos_struct = 0, pos_member = 0;
    uint32_t f32 = 0, int32 = 0, vec4 = 0;
    size_t first_fn = 0, entry_fn = 0, entry_end = 0;
    bool have_ep = false, have_member = false;
    int returns = 0;
    Table<32> arrays;
    Table<256> consts;
    Table<128> ptrs;      // id, storage class, pointee
    Table<128> vars;      // id, type, storage class
    bool ok = walk(w, n, [&](size_t i, uint32_t op, uint32_t wc) {
        const uint32_t* a = &w[i];
        switch (op) {
        case OP_ENTRY_POINT:
            if (!have_ep && wc >= 3) {
                have_ep = true;
                model = a[1];
                entry_id = a[2];
            }
            break;
        case OP_DECORATE:
            // The position can be a decorated variable of its own or, in the case below, a member
            // of a block. Both are recorded and the choice is made after the walk.
            if (wc == 4 && a[2] == DEC_BUILTIN && a[3] == BUILTIN_POSITION && !pos_id)
                pos_id = a[1];
            break;
        case OP_MEMBER_DECORATE:
            if (wc == 5 && a[3] == DEC_BUILTIN && a[4] == BUILTIN_POSITION && !have_member) {
                have_member = true;
                pos_struct = a[1];
                pos_member = a[2];
            }
            break;
        case OP_TYPE_FLOAT:
            if (wc >= 3 && a[2] == 32 && !f32)
                f32 = a[1];
            break;
        case OP_TYPE_INT:
            if (wc >= 4 && a[2] == 32 && !int32)
                int32 = a[1];
            break;
        case OP_TYPE_VECTOR:
            if (wc >= 4 && f32 && a[2] == f32 && a[3] == 4 && !vec4)
                vec4 = a[1];
            break;
        case OP_TYPE_ARRAY:
            if (wc >= 4)
                arrays.add(a[1], a[2]);
            break;
        case OP_CONSTANT:
            if (wc >= 4)
                consts.add(a[2], a[1], a[3]);
            break;
        case OP_TYPE_POINTER:
            if (wc >= 4)
                ptrs.add(a[1], a[2], a[3]);
            break;
        case OP_VARIABLE:
            // Variables after the first OpFunction are local to a function and cannot be the
            // position output.
            if (wc >= 4 && !first_fn)
                vars.add(a[2], a[1], a[3]);
            break;
        case OP_FUNCTION:
        case OP_FUNCTION_END:
        case OP_RETURN:
            see_function(op, a, wc, i, entry_id, &first_fn, &entry_fn, &entry_end, &returns);
            break;
        default:
            break;
        }
        return true;
    });
    if (!ok || !have_ep || (model != EXEC_VERTEX && model != EXEC_MESH_EXT) || !f32 || !vec4 || !entry_fn ||
        !entry_end || !returns)
        return nullptr;

    // The position variable.
    uint32_t var = 0;
    bool in_struct = false;
    // Gives 0, which is no valid id, when the pointer type is not in the table.
    auto pointee_of = [&](const IdPair& v) -> uint32_t {
        const IdPair* p = ptrs.find(v.a);
        return p ? p->b : 0;
    };
    for (int k = 0; k < vars.n && !var; k++) {
        const IdPair& v = vars.e[k];
        if (v.b != SC_OUTPUT)
            continue;
        uint32_t t = pointee_of(v);
        // A vertex shader is first searched for a plain vec4 variable. In a mesh shader the
        // outputs are per vertex, so the variable must be an array of the block that has the
        // position member.
        if (model == EXEC_VERTEX) {
            if (v.id == pos_id && pos_id && t == vec4)
                var = v.id;
        } else {
            const IdPair* arr = arrays.find(t);
            if (have_member && arr && arr->a == pos_struct) {
                var = v.id;
                in_struct = true;
            }
        }
    }
    // Fallback for vertex shaders whose position is a member of a single output block.
    if (!var && model == EXEC_VERTEX && have_member)
        for (int k = 0; k < vars.n && !var; k++)
            if (vars.e[k].b == SC_OUTPUT && pointee_of(vars.e[k]) == pos_struct) {
                var = vars.e[k].id;
                in_struct = true;
            }
    if (!var)
        return nullptr;

    // Mesh shaders write the position of each vertex through access chains:
    // each must name the member by a constant and stop at it, and one at least
    // must be stored through.
    uint32_t chains[64];
    int nchains = 0;
    if (model == EXEC_MESH_EXT) {
        bool bad = false, stored = false;
        walk(w, n, [&](size_t i, uint32_t op, uint32_t wc) {
            const uint32_t* a = &w[i];
            if ((op == OP_ACCESS_CHAIN || op == OP_IN_BOUNDS_ACCESS_CHAIN) && wc >= 4 && a[3] == var) {
                // The indices of the chain start at word 4: first the vertex, then the member at
                // word 5. A chain that stops before the member, or names it by an unknown
                // constant, could reach the position unnoticed, so the module is refused.
                const IdPair* c = wc >= 6 ? consts.find(a[5]) : nullptr;
                if (!c) {
                    bad = true;
                    return false;
                }
                if (c->b == pos_member) {
                    // A seventh word would select a single component of the position. The
                    // remapping needs z and w together, so only chains ending at the whole vector
                    // are accepted.
                    if (wc != 6 || nchains == 64) {
                        bad = true;
                        return false;
                    }
                    chains[nchains++] = a[2];
                }
            } else if (op == OP_STORE && wc >= 3) {
                // A store or copy to the whole array would write positions without going through a
                // chain, and the rewrite below would not catch it.
                if (a[1] == var) {
                    bad = true;
                    return false;
                }
                // Chain results are defined before they are stored through, so one pass in word
                // order sees the chain first.
                for (int k = 0; k < nchains; k++)
                    stored |= chains[k] == a[1];
            } else if ((op == OP_COPY_MEMORY || op == OP_COPY_MEMORY_SIZED) && wc >= 3 && a[1] == var) {
                bad = true;
                return false;
            }
            return true;
        });
        if (bad || !stored)
            return nullptr;
    }

    uint32_t next = w[3];
    const uint32_t half = next++;
    uint32_t member_c = 0, ptr_v4 = 0;
    Buf decl(24);
    // A position inside a vertex block has to be reached through an access chain, which needs the
    // member number as a constant and a pointer type to vec4. Mesh shaders already have their
    // chains, and a plain variable needs none.
    if (in_struct && model == EXEC_VERTEX) {
        if (!int32) {
            int32 = next++;
            decl.put({ins(4, OP_TYPE_INT), int32, 32, 1});
        }
        member_c = next++;
        decl.put({ins(4, OP_CONSTANT), int32, member_c, pos_member});
        for (int k = 0; k < ptrs.n && !ptr_v4; k++)
            if (ptrs.e[k].a == SC_OUTPUT && ptrs.e[k].b == vec4)
                ptr_v4 = ptrs.e[k].id;
        if (!ptr_v4) {
            ptr_v4 = next++;
            decl.put({ins(4, OP_TYPE_POINTER), ptr_v4, SC_OUTPUT, vec4});
        }
    }
    // 0x3f000000 is the bit pattern of 0.5f.
    decl.put({ins(4, OP_CONSTANT), f32, half, 0x3f000000});
    if (decl.bad)
        return nullptr;

    // z' = (z + w) / 2 of a position value v; the new vector's id.
    Buf out(n + decl.n + 64 + (size_t)(returns + nchains) * 40);
    // With w = 1, z = -1 becomes 0, z = 0 becomes 0.5 and z = 1 stays 1. The sum uses w itself
    // because the division by w happens only after the shader. Component 2 is replaced, the other
    // three pass through.
    auto remap = [&](uint32_t v) {
        uint32_t z = next++, ww = next++, s = next++, h = next++, r = next++;
        out.put({ins(5, OP_COMPOSITE_EXTRACT), f32, z, v, 2});
        out.put({ins(5, OP_COMPOSITE_EXTRACT), f32, ww, v, 3});
        out.put({ins(5, OP_FADD), f32, s, z, ww});
        out.put({ins(5, OP_FMUL), f32, h, s, half});
        out.put({ins(6, OP_COMPOSITE_INSERT), vec4, r, h, v, 2});
        return r;
    };
    out.add(w, first_fn);
    out.add(decl.p, decl.n);
    // Unchanged instructions are copied in runs.
    size_t run = first_fn;
    for (size_t i = first_fn; i < n;) {
        uint32_t wc = count_of(w[i]), op = op_of(w[i]);
        const uint32_t* a = &w[i];
        // Restricting this to the entry function matters: remapping at the return of a helper as
        // well would apply the conversion more than once.
        if (model == EXEC_VERTEX && op == OP_RETURN && i > entry_fn && i < entry_end) {
            out.add(&w[run], i - run);
            // The next run starts at the return itself, so it ends up behind the inserted code.
            run = i;
            uint32_t ptr = var;
            if (in_struct) {
                ptr = next++;
                out.put({ins(5, OP_ACCESS_CHAIN), ptr_v4, ptr, var, member_c});
            }
            uint32_t v = next++;
            out.put({ins(4, OP_LOAD), vec4, v, ptr});
            uint32_t r = remap(v);
            out.put({ins(3, OP_STORE), ptr, r});
        } else if (model == EXEC_MESH_EXT && op == OP_STORE && wc >= 3) {
            bool through = false;
            for (int k = 0; k < nchains && !through; k++)
                through = chains[k] == a[1];
            if (through) {
                out.add(&w[run], i - run);
                // The original store is skipped in the run and emitted again after the remapping,
                // with its value operand replaced.
                run = i + wc;
                uint32_t r = remap(a[2]);
                out.add(a, wc);
                // The store was just appended, so its word 2, the stored value, lies at out.n - wc
                // + 2. After a failed allocation that position would mean nothing.
                if (!out.bad)
                    out.p[out.n - wc + 2] = r;
            }
        }
        i += wc;
    }
    out.add(&w[run], n - run);
    if (out.bad)
        return nullptr;
    out.p[3] = next;
    return out.take(out_n);
}

// ---- Dual-source blending ------------------------------------------------------

uint32_t* spirv_dual_source(const uint32_t* w, size_t n, size_t* out_n)
{
    *out_n = 0;
    if (n <= 5)
        return nullptr;
    Table<64> outs;
    // Two walks are needed: decorations precede variables, so the outputs must be collected before
    // a Location can be matched to one.
    if (!walk(w, n, [&](size_t i, uint32_t op, uint32_t wc) {
            if (op == OP_VARIABLE && wc >= 4 && w[i + 3] == SC_OUTPUT)
                outs.add(w[i + 2], 0);
            return true;
        }))
        return nullptr;
    size_t at = 0;
    walk(w, n, [&](size_t i, uint32_t op, uint32_t wc) {
        // Stops at the first output at Location 1; an input with the same number is not in outs
        // and is passed over.
        if (op == OP_DECORATE && wc == 4 && w[i + 2] == DEC_LOCATION && w[i + 3] == 1 && outs.find(w[i + 1])) {
            at = i;
            return false;
        }
        return true;
    });
    if (!at)
        return nullptr;
    Buf out(n + 4);
    out.add(w, at + 4);
    if (out.bad)
        return nullptr;
    // Vulkan takes the second blend source from Location 0 with Index 1. The decoration's value is
    // changed in place from 1 to 0, and the Index decoration follows right behind it.
    out.p[at + 3] = 0;
    out.put({ins(4, OP_DECORATE), w[at + 1], DEC_INDEX, 1});
    out.add(&w[at + 4], n - at - 4);
    return out.take(out_n);
}

// ---- Missing vertex outputs ----------------------------------------------------

uint32_t* spirv_add_outputs(const uint32_t* w, size_t n, uint32_t missing, const GfxShaderIo* io, size_t* out_n)
{
    *out_n = 0;
    if (n < 5 || !missing || !io)
        return nullptr;
    size_t ep_at = 0, annot_end = 0, first_fn = 0;
    uint32_t scalar[3] = {0, 0, 0};   // float, signed, unsigned 32-bit
    Table<64> vecs;                   // id, component type, count
    Table<64> ptrs;                   // Output pointers: id, pointee
    bool ok = walk(w, n, [&](size_t i, uint32_t op, uint32_t wc) {
        const uint32_t* a = &w[i];
        // Stopping here still makes walk answer true, and first_fn is the place where the new
        // declarations go.
        if (op == OP_FUNCTION) {
            first_fn = i;
            return false;
        }
        if (op == OP_ENTRY_POINT && !ep_at)
            ep_at = i;
        else if (is_annotation(op))
            annot_end = i + wc;
        else if (op == OP_TYPE_FLOAT && wc >= 3 && a[2] == 32 && !scalar[0])
            scalar[0] = a[1];
        else if (op == OP_TYPE_INT && wc >= 4 && a[2] == 32 && a[3] <= 1 && !scalar[a[3] ? 1 : 2])
            scalar[a[3] ? 1 : 2] = a[1];
        else if (op == OP_TYPE_VECTOR && wc >= 4)
            vecs.add(a[1], a[2], a[3]);
        else if (op == OP_TYPE_POINTER && wc >= 4 && a[2] == SC_OUTPUT)
            ptrs.add(a[1], a[3]);
        return true;
    });
    // The copying below slices the module at these three places, so they must come in this order.
    // A module without any annotation is refused too.
    if (!ok || !ep_at || !annot_end || !first_fn || annot_end <= ep_at || annot_end > first_fn)
        return nullptr;

    uint32_t next = w[3];
    Buf decl(64), decos(64);
    uint32_t vars[32];
    int nv = 0;
    uint32_t zero[3] = {0, 0, 0}, one[3] = {0, 0, 0};
    Table<64> composites;   // vector type -> (0, 0, 0, one)
    Table<64> nulls;        // type -> OpConstantNull
    for (uint32_t loc = 0; loc < 32; loc++) {
        if (!((missing >> loc) & 1))
            continue;
        const GfxShaderIo& d = io[loc];
        // Selects the entry of scalar: type 1 is signed, type 2 unsigned, and any other value is
        // treated as float.
        int cls = d.type == 1 ? 1 : d.type == 2 ? 2 : 0;
        // A component count of 0 is taken as 4.
        uint32_t comps = d.comps ? d.comps : 4;
        if (comps > 4)
            return nullptr;
        // A reference, so a scalar type declared for one location is remembered and used again for
        // the following ones.
        uint32_t& st = scalar[cls];
        if (!st) {
            st = next++;
            if (cls == 0)
                decl.put({ins(3, OP_TYPE_FLOAT), st, 32});
            else
                decl.put({ins(4, OP_TYPE_INT), st, 32, cls == 1 ? 1u : 0u});
        }
        uint32_t type = st;
        if (comps > 1) {
            // An existing vector type has to be reused, because SPIR-V does not allow two
            // identical vector declarations.
            type = 0;
            for (int k = 0; k < vecs.n && !type; k++)
                if (vecs.e[k].a == st && vecs.e[k].b == comps)
                    type = vecs.e[k].id;
            if (!type) {
                // A full table would drop the new entry, and the next location could then declare
                // the same type again.
                if (vecs.n == 64)
                    return nullptr;
                type = next++;
                vecs.add(type, st, comps);
                decl.put({ins(4, OP_TYPE_VECTOR), type, st, comps});
            }
        }
        uint32_t ptr = 0;
        for (int k = 0; k < ptrs.n && !ptr; k++)
            if (ptrs.e[k].a == type)
                ptr = ptrs.e[k].id;
        if (!ptr) {
            if (ptrs.n == 64)
                return nullptr;
            ptr = next++;
            ptrs.add(ptr, type);
            decl.put({ins(4, OP_TYPE_POINTER), ptr, SC_OUTPUT, type});
        }
        uint32_t init;
        // Four components get a composite initializer, which for floats is (0, 0, 0, 1); one to
        // three components start from a null constant, all zeros. Both kinds are shared between
        // locations of the same type.
        if (comps == 4) {
            if (!zero[cls]) {
                zero[cls] = next++;
                one[cls] = next++;
                decl.put({ins(4, OP_CONSTANT), st, zero[cls], 0});
                decl.put({ins(4, OP_CONSTANT), st, one[cls], 0x3f800000});
            }
            const IdPair* c = composites.find(type);
            if (c)
                init = c->a;
            else {
                init = next++;
                composites.add(type, init);
                decl.put({ins(7, OP_CONSTANT_COMPOSITE), type, init, zero[cls], zero[cls], zero[cls], one[cls]});
            }
        } else {
            const IdPair* c = nulls.find(type);
            if (c)
                init = c->a;
            else {
                init = next++;
                nulls.add(type, init);
                decl.put({ins(3, OP_CONSTANT_NULL), type, init});
            }
        }
        uint32_t var = next++;
        // The fifth word is the initializer. It is what gives the output its value, since no
        // instruction in the shader ever stores to the new variable.
        decl.put({ins(5, OP_VARIABLE), ptr, var, SC_OUTPUT, init});
        decos.put({ins(4, OP_DECORATE), var, DEC_LOCATION, loc});
        vars[nv++] = var;
    }
    // The word count has only 16 bits, so an entry point that would outgrow them is refused.
    uint32_t ep_wc = count_of(w[ep_at]);
    if (decl.bad || decos.bad || ep_wc + nv > 0xffff)
        return nullptr;

    // Room for the new declarations, decorations and interface ids, so the buffer should not need
    // to grow while the pieces are joined.
    Buf out(n + decl.n + decos.n + nv + 8);
    out.add(w, ep_at);
    // Output variables belong in the entry point's interface in every SPIR-V version, so the new
    // ids are appended without looking at the version.
    out.put({ins(ep_wc + nv, OP_ENTRY_POINT)});
    out.add(&w[ep_at + 1], ep_wc - 1);
    out.add(vars, nv);
    out.add(&w[ep_at + ep_wc], annot_end - ep_at - ep_wc);
    out.add(decos.p, decos.n);
    out.add(&w[annot_end], first_fn - annot_end);
    out.add(decl.p, decl.n);
    out.add(&w[first_fn], n - first_fn);
    if (out.bad)
        return nullptr;
    // Written last, after all new ids have been handed out.
    out.p[3] = next;
    return out.take(out_n);
}

// ---- Descriptor set and binding numbers ----------------------------------------

uint32_t* spirv_rebind(const uint32_t* w, size_t n, uint32_t off)
{
    // At most sixteen ids are taken from gfx_spirv_global_ids; the bindings of these variables are
    // left as they are.
    uint32_t keep[16];
    int nkeep = gfx_spirv_global_ids(w, n, keep, 16);
    // A size of at least one word keeps an empty module from giving a null that would look like a
    // failed allocation.
    uint32_t* r = (uint32_t*)malloc((n ? n : 1) * 4);
    if (!r)
        return nullptr;
    if (n)
        memcpy(r, w, n * 4);
    walk(w, n, [&](size_t i, uint32_t op, uint32_t wc) {
        // Binding 0 keeps its number, as do the ids in keep; the others move up by off, so with
        // off 16 binding 3 becomes 19. Only operand values change, so the copy has the same length
        // and needs no new ids.
        if (op == OP_DECORATE && wc >= 4 && w[i + 2] == DEC_BINDING && w[i + 3] != 0) {
            bool global = false;
            for (int k = 0; k < nkeep; k++)
                global |= keep[k] == w[i + 1];
            if (!global)
                r[i + 3] = w[i + 3] + off;
        }
        return true;
    });
    return r;
}

// Returns a copy, owned by the caller, in which each descriptor set decoration gets the number
// set, except those that already say 2. As in spirv_rebind, a malformed instruction ends the walk
// and what follows stays as copied.
uint32_t* spirv_set(const uint32_t* w, size_t n, uint32_t set)
{
    uint32_t* r = (uint32_t*)malloc((n ? n : 1) * 4);
    if (!r)
        return nullptr;
    if (n)
        memcpy(r, w, n * 4);
    walk(w, n, [&](size_t i, uint32_t op, uint32_t wc) {
        if (op == OP_DECORATE && wc >= 4 && w[i + 2] == DEC_DESCRIPTOR_SET && w[i + 3] != 2)
            r[i + 3] = set;
        return true;
    });
    return r;
}
