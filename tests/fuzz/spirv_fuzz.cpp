// The SPIR-V rewrites and the shader reflection under libFuzzer. An input is
// a rewrite's number and parameters, then a module's words (seeds: modules
// compiled by glslang) or, for the reflection, a reflection text and words.
// Beyond the sanitizers' checks: a rewrite of a module SPIRV-Tools finds
// valid must itself be valid (the driver takes it as it is), must keep its
// input unchanged, and a result says its length.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <spirv-tools/libspirv.hpp>
#include <string>
#include <vector>

#include "fuzz_guard.h"
#include "gfx/nvn/host/gfx_shader_internal.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"

// ---- What the rewrites reach outside their files --------------------------------------
// No device: the fix-ups take their limits' defaults.
VkCtx* vk_ctx(void) { return nullptr; }
[[noreturn]] void rt_fatal(const char* fmt, ...)
{
    fprintf(stderr, "rt_fatal: %s\n", fmt);
    abort();
}
void rt_log(const char*, ...) {}

namespace {

bool valid(const uint32_t* w, size_t n)
{
    static spvtools::SpirvTools* t = [] {
        auto* x = new spvtools::SpirvTools(SPV_ENV_VULKAN_1_3);
        x->SetMessageConsumer([](spv_message_level_t, const char*, const spv_position_t&, const char*) {});
        return x;
    }();
    return n >= 5 && t->Validate(w, n);
}

// A rewrite's result: its input unchanged, a length with every result, and
// valid output of valid input.
void check(const char* what, const std::vector<uint32_t>& in, const uint32_t* w, bool in_valid, const uint32_t* out,
           uint64_t out_n)
{
    FUZZ_CHECK(in.empty() || memcmp(in.data(), w, in.size() * 4) == 0, "%s changed its input", what);
    if (!out)
        return;
    FUZZ_CHECK(out_n > 0 || in.empty(), "%s: a result without words", what);
    if (in_valid && !valid(out, out_n)) {
        spvtools::SpirvTools t(SPV_ENV_VULKAN_1_3);
        std::string msg;
        t.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t&, const char* m) {
            msg += m;
            msg += "\n";
        });
        t.Validate(out, out_n);
        FUZZ_CHECK(false, "%s made a valid module invalid:\n%s", what, msg.c_str());
    }
}

// The execution model of the module's first entry point, -1 without one.
int exec_model(const uint32_t* w, size_t n)
{
    for (size_t i = 5; i < n;) {
        uint32_t len = w[i] >> 16, opc = w[i] & 0xffff;
        if (len == 0 || len > n - i)
            return -1;
        if (opc == 15 && len >= 2)
            return (int)w[i + 1];
        i += len;
    }
    return -1;
}

// The module's reflection (its input and output masks), as the shader cache
// makes it.
GfxShader* reflected(const uint32_t* w, size_t n, const char* stage);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzIn in(data, size);
    uint8_t op = in.u8() % 14;
    uint32_t a = in.u32(), b = in.u32();
    if (op == 13) {
        // Reflection: a text of a bytes (NUL-terminated), then the words.
        size_t tl = a % (in.left() + 1);
        std::string text((const char*)in.rest(), tl);
        in.at += tl;
        size_t n = in.left() / 4;
        GfxShader* s = gfx_shader_alloc();
        uint32_t* w = n ? (uint32_t*)malloc(n * 4) : nullptr;
        if (w)
            memcpy(w, in.rest(), n * 4);
        s->spirv.store(w);
        s->words = n;
        s->reflection = strdup(text.c_str());
        s->reflection_size = strlen(s->reflection) + 1;
        gfx_shader_reflect(s);
        for (int k = 0; k < 4; k++)
            FUZZ_CHECK(s->nres[k] >= 0, "kind %d: %d resources", k, s->nres[k]);
        gfx_shader_free(s);
        return 0;
    }
    size_t n = in.left() / 4;
    // The words in a buffer of their own size, so that a read past the last
    // one is seen.
    uint32_t* w = (uint32_t*)malloc(n ? n * 4 : 1);
    memcpy(w, in.rest(), n * 4);
    std::vector<uint32_t> copy(w, w + n);
    bool ok = valid(w, n);
    size_t on = 0;
    uint64_t on64 = 0;
    uint32_t* r = nullptr;
    const char* what = "";
    // The patches of fragment state are asked of fragment shaders only.
    if ((op == 0 || op == 2 || op == 3) && exec_model(w, n) != 4)
        op = 9;
    switch (op) {
    case 0: what = "alpha test", r = spirv_alpha_test(w, n, (int)(a % 8), &on); break;
    case 1: what = "depth -w", r = spirv_depth_minus_w(w, n, &on); break;
    case 2: what = "dual source", r = spirv_dual_source(w, n, &on); break;
    case 3: {
        // Missing locations are those the module does not write, as the
        // pipeline code asks (its reflection's output mask).
        GfxShader* s = reflected(w, n, "ps");
        uint32_t missing = a & ~s->out_mask;
        gfx_shader_free(s);
        GfxShaderIo io[32];
        for (int i = 0; i < 32; i++)
            io[i] = GfxShaderIo{(uint8_t)((b >> i) & 1 ? 1 + (i & 1) : 0), (uint8_t)(1 + (i % 4)), 0};
        what = "added outputs", r = spirv_add_outputs(w, n, missing, io, &on);
        break;
    }
    case 4: what = "rebind", r = spirv_rebind(w, n, a % 64), on = r ? n : 0; break;
    case 5: what = "set", r = spirv_set(w, n, a % 8), on = r ? n : 0; break;
    case 6: what = "fix-up", r = spirv_fixup(w, n, &on); break;
    case 7: {
        uint32_t from = 0, to = 0;
        what = "shared clamp", r = spirv_clamp_shared(w, n, a % 65536, &on, &from, &to);
        break;
    }
    case 8:
        // Debian 12's validator does not know the reconvergence execution
        // mode (it calls every module asking for it invalid): no validity
        // check of this result.
        what = "reconverge", r = spirv_reconverge(w, n, &on), ok = false;
        break;
    case 9: uses_subgroup_ops(w, n); break;
    case 10: {
        // Compute shaders only, as the shader cache asks.
        if (exec_model(w, n) != 5)
            break;
        const char* why = nullptr;
        what = "integer images", r = spirv_int_images(w, n, a, b, &on64, &why);
        on = (size_t)on64;
        break;
    }
    case 11: {
        // Vertex inputs of a vertex shader, colour outputs of a fragment
        // shader, the locations its reflection names, as the cache asks.
        int model = exec_model(w, n);
        if (model != 0 && model != 4)
            break;
        GfxShader* s = reflected(w, n, model == 4 ? "ps" : "vs");
        uint32_t mask = model == 4 ? s->out_mask & 0xff : s->in_mask & 0xffff;
        gfx_shader_free(s);
        uint32_t um = a & mask, sm = b & mask & ~um;
        if (!um && !sm)
            break;
        what = "integer io", r = spirv_int_io(w, n, um, sm, model == 4 ? 3 : 1, &on64), on = (size_t)on64;
        break;
    }
    case 12: {
        uint32_t ids[16];
        int k = gfx_spirv_global_ids(w, n, ids, (int)(a % 17));
        FUZZ_CHECK(k >= 0 && k <= (int)(a % 17), "%d ids for a cap of %u", k, a % 17);
        break;
    }
    }
    check(what, copy, w, ok, r, on);
    free(r);
    free(w);
    return 0;
}

// The shader records of the reflection (the cache's own allocator is not
// linked: it brings the shader files with it).
GfxShader* gfx_shader_alloc(void) { return new GfxShader{}; }
void gfx_shader_free(GfxShader* s)
{
    if (!s)
        return;
    free(s->spirv.load());
    free(s->reflection);
    for (auto* r : s->res)
        free(r);
    free(s->spec);
    delete s;
}

namespace {
GfxShader* reflected(const uint32_t* w, size_t n, const char* stage)
{
    GfxShader* s = gfx_shader_alloc();
    uint32_t* sw = (uint32_t*)malloc(n ? n * 4 : 1);
    memcpy(sw, w, n * 4);
    s->spirv.store(sw);
    s->words = n;
    char text[32];
    snprintf(text, sizeof text, "{\"stage\":\"%s\"}", stage);
    s->reflection = strdup(text);
    gfx_shader_reflect(s);
    return s;
}
}  // namespace
