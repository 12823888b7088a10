// Integer image variants: the texture and storage-image variables of integer
// bindings are given integer sampled types, and every texel that crosses one
// of them is bit-cast, so the shader's own arithmetic stays float.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx_shader_internal.h"

namespace {

enum : uint32_t {
    OP_TYPE_INT = 21,
    OP_TYPE_FLOAT = 22,
    OP_TYPE_VECTOR = 23,
    OP_TYPE_IMAGE = 25,
    OP_TYPE_SAMPLED_IMAGE = 27,
    OP_TYPE_POINTER = 32,
    OP_FUNCTION = 54,
    OP_FUNCTION_CALL = 57,
    OP_VARIABLE = 59,
    OP_IMAGE_TEXEL_POINTER = 60,
    OP_LOAD = 61,
    OP_DECORATE = 71,
    OP_COPY_OBJECT = 83,
    OP_SAMPLED_IMAGE = 86,
    OP_IMAGE_SAMPLE_IMPLICIT_LOD = 87,
    OP_IMAGE_SAMPLE_EXPLICIT_LOD = 88,
    OP_IMAGE_SAMPLE_DREF_IMPLICIT_LOD = 89,
    OP_IMAGE_SAMPLE_PROJ_DREF_EXPLICIT_LOD = 94,
    OP_IMAGE_FETCH = 95,
    OP_IMAGE_GATHER = 96,
    OP_IMAGE_DREF_GATHER = 97,
    OP_IMAGE_READ = 98,
    OP_IMAGE_WRITE = 99,
    OP_IMAGE = 100,
    OP_BITCAST = 124,
    OP_SELECT = 169,
    OP_PHI = 245,
    OP_IMAGE_SPARSE_SAMPLE_IMPLICIT_LOD = 305,
    OP_IMAGE_SPARSE_DREF_GATHER = 315,
    OP_IMAGE_SPARSE_READ = 320,
    OP_IMAGE_SAMPLE_FOOTPRINT_NV = 5283,
};
constexpr uint32_t SPIRV_MAGIC = 0x07230203;
constexpr uint32_t SC_UNIFORM_CONSTANT = 0;
constexpr uint32_t DEC_BINDING = 33;
// Ids at or above this are refused: the id tables are sized by the bound.
constexpr uint32_t MAX_BOUND = 4194304;
constexpr int MAX_ENTRIES = 64;

// One retyped image variable.
struct ImgEntry {
    uint32_t var;        // the variable's id (kept)
    uint32_t kind;       // 1 unsigned, 2 signed
    uint32_t src_img;    // its float image type
    uint32_t img;        // the integer image type
    uint32_t simg;       // the sampled image type over img, 0 when not needed
    uint32_t ptr;        // new pointer type (UniformConstant)
    uint32_t pointee;    // img or simg: what the variable holds
    int new_img, new_simg;
};

// An integer image type made earlier in this rewrite from a source image.
struct ImgMade {
    uint32_t src_at;     // word position of the source OpTypeImage
    uint32_t st;         // its new sampled type
    uint32_t id;
};

// The first instruction that reads a tracked image in a way the rewrite cannot
// retype: the image operations that return or take float texels other than the
// ones rewritten (depth compares, projective, sparse and footprint forms, texel
// pointers for atomics), and the instructions that would pass the retyped value
// on under its old type.
bool unsupported_use(const uint32_t* ins, uint32_t wc, uint32_t op, const uint32_t* track, uint32_t bound)
{
    auto tracked = [&](uint32_t id) { return id < bound && track[id] != 0; };
    if ((op >= OP_IMAGE_SAMPLE_DREF_IMPLICIT_LOD && op <= OP_IMAGE_SAMPLE_PROJ_DREF_EXPLICIT_LOD) ||
        op == OP_IMAGE_DREF_GATHER || op == OP_IMAGE_TEXEL_POINTER ||
        (op >= OP_IMAGE_SPARSE_SAMPLE_IMPLICIT_LOD && op <= OP_IMAGE_SPARSE_DREF_GATHER) ||
        op == OP_IMAGE_SPARSE_READ || op == OP_IMAGE_SAMPLE_FOOTPRINT_NV)
        return wc >= 4 && tracked(ins[3]);
    uint32_t first = 0;
    if (op == OP_COPY_OBJECT || op == OP_SELECT || op == OP_PHI)
        first = 3;
    else if (op == OP_FUNCTION_CALL)
        first = 4;
    for (uint32_t i = first ? first : wc; i < wc; i++)
        if (tracked(ins[i]))
            return true;
    return false;
}

void* alloc_or_die(size_t bytes)
{
    void* p = calloc(1, bytes ? bytes : 1);
    if (!p)
        rt_fatal("gfx_shader: out of memory (int images)");
    return p;
}

}  // namespace

// An existing image type equal to the OpTypeImage at word `at` but with sampled
// type st, or one made earlier in this rewrite from the same source (*made_at
// its index in ts), or 0. imgs lists the module's nimg image type ids, img_at
// holds the word position of every OpTypeImage by id.
static uint32_t same_image(const uint32_t* w, const uint32_t* imgs, uint32_t nimg, const uint32_t* img_at,
                           uint32_t at, uint32_t st, const ImgMade* ts, int nt, int* made_at)
{
    *made_at = -1;
    uint32_t wc = w[at] >> 16;
    for (uint32_t k = 0; k < nimg; k++) {
        uint32_t p = img_at[imgs[k]];
        if ((w[p] >> 16) != wc || w[p + 2] != st)
            continue;
        if (memcmp(&w[p + 3], &w[at + 3], (wc - 3) * 4) == 0)
            return imgs[k];
    }
    for (int i = 0; i < nt; i++)
        if (ts[i].src_at == at && ts[i].st == st) {
            *made_at = i;
            return ts[i].id;
        }
    return 0;
}

uint32_t* spirv_int_images(const uint32_t* w, uint64_t n, uint64_t umask, uint64_t smask, uint64_t* out_n,
                           const char** why)
{
    *out_n = 0;
    *why = nullptr;
    if (n < 5 || w[0] != SPIRV_MAGIC || w[3] == 0 || w[3] > MAX_BOUND) {
        *why = "invalid SPIR-V header";
        return nullptr;
    }
    const uint32_t bound = w[3];
    int32_t* binding = (int32_t*)alloc_or_die(bound * sizeof(int32_t));
    uint32_t* pointee = (uint32_t*)alloc_or_die(bound * 4);
    uint32_t* simg_of = (uint32_t*)alloc_or_die(bound * 4);   // image type of a sampled image type
    uint32_t* img_at = (uint32_t*)alloc_or_die(bound * 4);
    uint32_t* track = (uint32_t*)alloc_or_die(bound * 4);      // entry index + 1 of a tracked id
    uint32_t* track_type = (uint32_t*)alloc_or_die(bound * 4); // its new type
    // The ids of the image and sampled image types (each at least 3 words).
    uint32_t* imgs = (uint32_t*)alloc_or_die((n / 3 + 1) * 4);
    uint32_t* simgs = (uint32_t*)alloc_or_die((n / 3 + 1) * 4);
    uint32_t nimg = 0, nsimg = 0;
    uint32_t* out = nullptr;
    memset(binding, 0xff, bound * sizeof(int32_t));
    auto release = [&] {
        free(binding);
        free(pointee);
        free(simg_of);
        free(img_at);
        free(track);
        free(track_type);
        free(imgs);
        free(simgs);
    };
    auto fail = [&](const char* reason) -> uint32_t* {
        release();
        free(out);
        *why = reason;
        return nullptr;
    };

    // First walk: bindings, pointers, image types, scalar and vector types, the
    // end of the declarations.
    uint32_t f32 = 0, u32 = 0, s32 = 0, fvec4 = 0, uvec4 = 0, ivec4 = 0;
    uint64_t decl_end = n;
    for (uint64_t i = 5; i < n;) {
        uint32_t wc = w[i] >> 16, op = w[i] & 0xffff;
        if (wc == 0 || i + wc > n)
            return fail("malformed SPIR-V instruction");
        const uint32_t* a = &w[i];
        switch (op) {
        case OP_DECORATE:
            if (wc >= 4 && a[2] == DEC_BINDING && a[1] < bound)
                binding[a[1]] = (int32_t)a[3];
            break;
        case OP_TYPE_POINTER:
            if (wc >= 4 && a[2] == SC_UNIFORM_CONSTANT && a[1] < bound)
                pointee[a[1]] = a[3];
            break;
        case OP_TYPE_SAMPLED_IMAGE:
            if (wc >= 3 && a[1] < bound) {
                simg_of[a[1]] = a[2];
                simgs[nsimg++] = a[1];
            }
            break;
        case OP_TYPE_IMAGE:
            if (wc >= 9 && a[1] < bound && !img_at[a[1]]) {
                img_at[a[1]] = (uint32_t)i;
                imgs[nimg++] = a[1];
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
        case OP_TYPE_VECTOR:
            if (wc >= 4 && a[3] == 4) {
                if (a[2] == f32 && f32 && !fvec4)
                    fvec4 = a[1];
                else if (a[2] == u32 && u32 && !uvec4)
                    uvec4 = a[1];
                else if (a[2] == s32 && s32 && !ivec4)
                    ivec4 = a[1];
            }
            break;
        case OP_FUNCTION:
            if (decl_end == n)
                decl_end = i;
            break;
        default:
            break;
        }
        i += wc;
    }

    // The image variables of the masked bindings: their image type, and
    // whether they hold a sampled image.
    auto image_of_var = [&](const uint32_t* a, uint32_t* img, bool* sampled) -> int64_t {
        if ((a[0] >> 16) != 4 || (a[0] & 0xffff) != OP_VARIABLE || a[3] != SC_UNIFORM_CONSTANT || a[1] >= bound ||
            a[2] >= bound)
            return -1;
        int32_t b = binding[a[2]];
        if (b < 0 || b > 63 || !(((umask | smask) >> b) & 1))
            return -1;
        uint32_t p = pointee[a[1]];
        if (!p || p >= bound)
            return -1;
        *sampled = simg_of[p] != 0;
        if (*sampled)
            p = simg_of[p];
        if (p >= bound || !img_at[p])
            return -1;
        *img = p;
        return b;
    };
    int matched = 0, ready = 0, nfloat = 0;
    uint64_t float_at[MAX_ENTRIES];   // the float image variables to retype
    for (uint64_t i = 5; i < decl_end; i += w[i] >> 16) {
        if ((w[i] & 0xffff) != OP_VARIABLE)
            continue;
        uint32_t img;
        bool sampled;
        int64_t b = image_of_var(&w[i], &img, &sampled);
        if (b < 0)
            continue;
        uint32_t want = ((umask >> b) & 1) ? u32 : s32;
        matched++;
        if (want && w[img_at[img] + 2] == want)
            ready++;
        if (f32 && w[img_at[img] + 2] == f32 && nfloat < MAX_ENTRIES)
            float_at[nfloat++] = i;
    }
    if (matched && ready == matched) {
        out = (uint32_t*)malloc(n * 4);
        if (!out)
            rt_fatal("gfx_shader: out of memory (int images)");
        memcpy(out, w, n * 4);
        release();
        *out_n = n;
        return out;
    }
    if (!fvec4)
        return fail("no float32 vec4 type");

    uint32_t next = bound;
    const int new_u32 = !u32, new_s32 = !s32, new_uvec4 = !uvec4, new_ivec4 = !ivec4;
    if (new_u32)
        u32 = next++;
    if (new_s32)
        s32 = next++;
    if (new_uvec4)
        uvec4 = next++;
    if (new_ivec4)
        ivec4 = next++;

    // Room: the declarations grow by at most 21 words per entry and 20 for the
    // integer types; each rewritten read or write adds one 4-word OpBitcast to
    // an instruction of at least 4 words.
    const uint64_t cap = 2 * n + 20 + 21 * MAX_ENTRIES;
    out = (uint32_t*)malloc(cap * 4);
    if (!out)
        rt_fatal("gfx_shader: out of memory (int images)");
    uint64_t o = 0;
    memcpy(out, w, 5 * 4);
    o = 5;

    ImgEntry ent[MAX_ENTRIES];
    ImgMade made[MAX_ENTRIES];
    int ne = 0, nm = 0;
    uint64_t run = 5;
    for (int f = 0; f < nfloat; f++) {
        uint64_t i = float_at[f];
        uint32_t wc = w[i] >> 16;
        uint32_t img = 0;
        bool sampled = false;
        int64_t b = image_of_var(&w[i], &img, &sampled);
        memcpy(&out[o], &w[run], (i - run) * 4);
        o += i - run;
        run = i + wc;
        {
            ImgEntry& e = ent[ne];
            memset(&e, 0, sizeof e);
            e.var = w[i + 2];
            e.kind = ((umask >> b) & 1) ? 1 : 2;
            e.src_img = img;
            uint32_t st = e.kind == 1 ? u32 : s32;
            int made_at;
            e.img = same_image(w, imgs, nimg, img_at, img_at[img], st, made, nm, &made_at);
            if (!e.img) {
                e.img = next++;
                e.new_img = 1;
                made[nm++] = ImgMade{img_at[img], st, e.img};
            }
            if (sampled || w[img_at[img] + 7] == 1) {
                if (e.img < bound)
                    for (uint32_t k = 0; k < nsimg && !e.simg; k++)
                        if (simg_of[simgs[k]] == e.img)
                            e.simg = simgs[k];
                for (int k = 0; k < ne && !e.simg; k++)
                    if (ent[k].img == e.img && ent[k].simg)
                        e.simg = ent[k].simg;
                if (!e.simg) {
                    e.simg = next++;
                    e.new_simg = 1;
                }
            }
            e.pointee = sampled ? e.simg : e.img;
            e.ptr = next++;
            track[e.var] = (uint32_t)ne + 1;
            track_type[e.var] = e.pointee;
            ne++;
        }
    }
    memcpy(&out[o], &w[run], (decl_end - run) * 4);
    o += decl_end - run;
    if (!ne)
        return fail("no matching float image binding");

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
    for (int k = 0; k < ne; k++) {
        const ImgEntry& e = ent[k];
        if (e.new_img) {
            uint32_t at = img_at[e.src_img], wc = w[at] >> 16;
            memcpy(&out[o], &w[at], wc * 4);
            out[o + 1] = e.img;
            out[o + 2] = e.kind == 1 ? u32 : s32;
            o += wc;
        }
        if (e.new_simg)
            put({3u << 16 | OP_TYPE_SAMPLED_IMAGE, e.simg, e.img});
        put({4u << 16 | OP_TYPE_POINTER, e.ptr, SC_UNIFORM_CONSTANT, e.pointee});
        put({4u << 16 | OP_VARIABLE, e.ptr, e.var, SC_UNIFORM_CONSTANT});
    }

    // Function bodies: unchanged instructions are copied in runs.
    run = decl_end;
    auto flush = [&](uint64_t to) {
        memcpy(&out[o], &w[run], (to - run) * 4);
        o += to - run;
    };
    auto tracked = [&](uint32_t id) { return id < bound && track[id] != 0; };
    for (uint64_t i = decl_end; i < n;) {
        uint32_t wc = w[i] >> 16, op = w[i] & 0xffff;
        const uint32_t* a = &w[i];
        if ((op == OP_LOAD || op == OP_IMAGE) && wc >= 4 && tracked(a[3]) && a[2] < bound) {
            const ImgEntry& e = ent[track[a[3]] - 1];
            uint32_t type = track_type[a[3]];
            if (op == OP_IMAGE) {
                int k = 0;
                while (k < ne && ent[k].simg != type)
                    k++;
                if (k == ne)
                    return fail("sampled image type not tracked");
                type = ent[k].img;
            }
            flush(i);
            memcpy(&out[o], a, wc * 4);
            out[o + 1] = type;
            o += wc;
            run = i + wc;
            track[a[2]] = (uint32_t)(&e - ent) + 1;
            track_type[a[2]] = type;
        } else if (op == OP_SAMPLED_IMAGE && wc == 5 && tracked(a[3]) && a[2] < bound) {
            uint32_t type = track_type[a[3]];
            int k = 0;
            while (k < ne && !(ent[k].img == type && ent[k].simg))
                k++;
            if (k == ne)
                return fail("separate sampled image type not tracked");
            flush(i);
            memcpy(&out[o], a, wc * 4);
            out[o + 1] = ent[k].simg;
            o += wc;
            run = i + wc;
            track[a[2]] = track[a[3]];
            track_type[a[2]] = ent[k].simg;
        } else if ((op == OP_IMAGE_SAMPLE_IMPLICIT_LOD || op == OP_IMAGE_SAMPLE_EXPLICIT_LOD || op == OP_IMAGE_FETCH ||
                    op == OP_IMAGE_GATHER || op == OP_IMAGE_READ) &&
                   wc >= 5 && tracked(a[3])) {
            if (a[1] != fvec4)
                return fail("image read is not float32 vec4");
            uint32_t itype = ent[track[a[3]] - 1].kind == 1 ? uvec4 : ivec4;
            uint32_t fresh = next++;
            flush(i);
            memcpy(&out[o], a, wc * 4);
            out[o + 1] = itype;
            out[o + 2] = fresh;
            o += wc;
            run = i + wc;
            put({4u << 16 | OP_BITCAST, fvec4, a[2], fresh});
        } else if (op == OP_IMAGE_WRITE && wc >= 4 && tracked(a[1])) {
            uint32_t itype = ent[track[a[1]] - 1].kind == 1 ? uvec4 : ivec4;
            uint32_t fresh = next++;
            flush(i);
            put({4u << 16 | OP_BITCAST, itype, fresh, a[3]});
            memcpy(&out[o], a, wc * 4);
            out[o + 3] = fresh;
            o += wc;
            run = i + wc;
        } else if (unsupported_use(a, wc, op, track, bound)) {
            return fail("image operation not supported on an integer image");
        }
        i += wc;
    }
    flush(n);

    out[3] = next;
    release();
    uint32_t* r = (uint32_t*)realloc(out, o * 4);
    *out_n = o;
    return r ? r : out;
}
