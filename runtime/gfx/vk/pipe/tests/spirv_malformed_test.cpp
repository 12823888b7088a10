// Every patch and fix-up on cut and corrupted modules (under AddressSanitizer):
// whatever the words say, nothing is read or written outside the input and the
// result, and a result's length is what it holds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>

#include "alpha_16.h"
#include "clip8_cull1.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "interlock.h"
#include "pos_mesh.h"
#include "shared_placeholder.h"
#include "spv_tools.h"
#include "subgroup.h"

namespace {

// Each result is copied into a vector of its own length, so a length longer
// than the array is an out-of-bounds read.
void run_all(const Spv& m)
{
    const uint32_t* w = m.data();
    size_t n = m.size();
    auto take = [](uint32_t* r, size_t len) {
        if (r)
            Spv copy(r, r + len);
        free(r);
    };
    GfxShaderIo io[32] = {};
    io[3] = GfxShaderIo{2, 2, 0};
    for (int func = 0; func <= 6; func++) {
        size_t len = 0;
        uint32_t* r = spirv_alpha_test(w, n, func, &len);
        take(r, len);
    }
    size_t len = 0;
    uint32_t* r = spirv_depth_minus_w(w, n, &len);
    take(r, len);
    r = spirv_dual_source(w, n, &len);
    take(r, len);
    r = spirv_add_outputs(w, n, 0x9, io, &len);
    take(r, len);
    take(spirv_rebind(w, n, 3), n);
    take(spirv_set(w, n, 1), n);
    r = spirv_fixup(w, n, &len);
    take(r, len);
    uint32_t from, to;
    for (uint32_t limit : {16384u, 2000u, 100u}) {
        r = spirv_clamp_shared(w, n, limit, &len, &from, &to);
        take(r, len);
    }
    r = spirv_reconverge(w, n, &len);
    take(r, len);
    (void)uses_subgroup_ops(w, n);
}

TEST(MalformedModules, CutAndCorruptedModulesStayInBounds)
{
    // A module whose cull member is to be dropped, ending in a one-word
    // OpTypeStruct whose next word names the block again.
    for (size_t id_at = 0; id_at < 2; id_at++) {
        Spv m = SPV(clip8_cull1);
        uint32_t block = 0;
        for (size_t i = 5; i < m.size(); i += m[i] >> 16)
            if ((m[i] & 0xffff) == 72 && m[i + 3] == 11 && m[i + 4] == 4)
                block = m[i + 1];
        ASSERT_NE(block, 0u);
        m.push_back(1u << 16 | 30);
        if (id_at)
            m.push_back(block);
        run_all(Spv(m));   // a copy of the exact size
    }

    const Spv fixtures[] = {SPV(alpha_16), SPV(clip8_cull1), SPV(interlock), SPV(pos_mesh), SPV(shared_placeholder),
                            SPV(subgroup)};
    std::mt19937 rng(20261219);
    for (const Spv& f : fixtures) {
        // Every length, cut through instructions too.
        for (size_t k = 0; k <= f.size(); k++)
            run_all(Spv(f.begin(), f.begin() + k));
        // Single words replaced: by a word count that runs far or stops at
        // one, by an id at or past the bound, by anything.
        for (int t = 0; t < 400; t++) {
            Spv m = f;
            size_t at = 5 + rng() % (m.size() - 5);
            switch (t % 4) {
            case 0: m[at] = (rng() % 40) << 16 | (m[at] & 0xffff); break;
            case 1: m[at] = 1u << 16 | (m[at] & 0xffff); break;
            case 2: m[at] = m[3] + rng() % 4; break;
            default: m[at] = rng(); break;
            }
            if (t % 50 == 0)
                m[3] = rng() % 2 ? 0 : 5 + rng() % 100;
            run_all(m);
        }
    }
}

// Whole instructions moved out of their place (a type ahead of the entry
// point, a decoration among the functions, an entry point after them): the
// positions a rewrite finds may come in any order.
TEST(MalformedModules, InstructionsOutOfOrderStayInBounds)
{
    const Spv fixtures[] = {SPV(alpha_16), SPV(clip8_cull1), SPV(interlock), SPV(pos_mesh), SPV(shared_placeholder),
                            SPV(subgroup)};
    std::mt19937 rng(20261220);
    for (const Spv& f : fixtures) {
        std::vector<size_t> at;
        for (size_t i = 5; i < f.size(); i += f[i] >> 16)
            at.push_back(i);
        at.push_back(f.size());
        for (int t = 0; t < 300; t++) {
            size_t k = rng() % (at.size() - 1), to = rng() % at.size();
            Spv one(f.begin() + at[k], f.begin() + at[k + 1]);
            Spv m(f.begin(), f.begin() + at[k]);
            m.insert(m.end(), f.begin() + at[k + 1], f.end());
            size_t pos = at[to] <= at[k] ? at[to] : at[to] - one.size();
            m.insert(m.begin() + pos, one.begin(), one.end());
            run_all(m);
        }
    }
}

}  // namespace
