// Which registered textures the prefetch thread takes: storage in a
// CPU-visible pool, 1 byte to 32 MiB, outside the GPU-only window, and none of
// buffer, sparse, pitch or multisample.
#include <gtest/gtest.h>
#include <string.h>

#include "gfx/vk/tex/vk_tex_internal.h"

namespace {

// Every row starts from the same accepted 64x64 texture and changes one property, so a failure
// names the rule that broke. The pool rule comes last and on its own: the edits are captureless
// lambdas, which cannot reach the local gpu_only.
TEST(PrefetchRules, OnlyPlainMirroredTexturesUpTo32MiBAreQueued)
{
    pool_t cached{}, gpu_only{};
    cached.flags = 0x4;    // CPU_CACHED: its textures mirror their storage
    gpu_only.flags = 0x1;  // CPU_NO_ACCESS
    struct Case {
        const char* what;
        void (*edit)(tex_t*);
        int want;
    } cases[] = {
        {"a 64x64 RGBA8 texture", [](tex_t*) {}, 1},
        {"a sparse texture", [](tex_t* t) { t->d.flags |= 0x20; }, 0},
        {"a pitch texture", [](tex_t* t) { t->d.flags |= 0x10; }, 0},
        {"a linear render target", [](tex_t* t) { t->d.flags |= 0x40; }, 0},
        {"a multisampled texture", [](tex_t* t) { t->d.samples = 4; }, 0},
        {"a buffer texture", [](tex_t* t) { t->d.target = 10; }, 0},
        {"storage in the GPU-only window", [](tex_t* t) { t->mem = (uint8_t*)(uintptr_t)(8ull << 36); }, 0},
        {"no storage", [](tex_t* t) { t->mem = nullptr; }, 0},
        {"storage of 32 MiB", [](tex_t* t) { t->L.size = 32ull << 20; }, 1},
        {"storage of 32 MiB and a byte", [](tex_t* t) { t->L.size = (32ull << 20) + 1; }, 0},
        {"a format without a block size", [](tex_t* t) { t->d.format = 0; }, 0},
    };
    for (const Case& c : cases) {
        tex_t t;
        memset(&t, 0, sizeof t);
        // A plain number rather than allocated memory. It is non-null and lies below the window
        // address 8 << 36 = 0x8000000000 that one of the rows moves to.
        t.mem = (uint8_t*)(uintptr_t)0x40000000;
        t.pool = &cached;
        t.d.target = 1;
        t.d.format = 37;
        t.d.width = t.d.height = 64;
        t.d.depth = 1;
        t.d.levels = 1;
        // The layout has to be filled before the edit. Computed afterwards it would overwrite the
        // 32 MiB sizes that two rows put in L.size.
        nvn_tex_layout(&t.d, &t.L);
        c.edit(&t);
        EXPECT_EQ(tex_pf_wanted(&t), c.want) << c.what;
    }
    tex_t t;
    memset(&t, 0, sizeof t);
    t.mem = (uint8_t*)(uintptr_t)0x40000000;
    t.pool = &gpu_only;
    t.d.target = 1;
    t.d.format = 37;
    // Even a 1x1 texture is refused here, so the size limit cannot be the cause.
    t.d.width = t.d.height = t.d.depth = t.d.levels = 1;
    nvn_tex_layout(&t.d, &t.L);
    EXPECT_EQ(tex_pf_wanted(&t), 0) << "a texture of a CPU_NO_ACCESS pool is not mirrored";
}

}  // namespace
