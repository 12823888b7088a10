// Shader lookups and the boot prewarm, side by side with their floors:
// - a cache hit of gfx_shader_get against rt_sha256 of the same control block
//   and code (the key alone), which the hit must stay within 1.2 times of;
// - the prewarm of a 2,000-entry pack on all threads against one thread's
//   positioned reads of the same blobs, which it must not be slower than.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/boot/boot.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx_shader_internal.h"
#include "platform/platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string g_dir;

std::string hex(const uint8_t* k)
{
    char b[65];
    gfx_shader_key_hex(k, b);
    return b;
}

void put(const std::string& path, const Bytes& b)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
}

// A module of `words` words shaped like a compiled one: the header, 64
// words of declarations, an OpFunction, then the body as 4-word instructions
// (OpLine, about the mean length of a compiled module's instructions) and
// single no-ops where the count does not divide.
Bytes module(size_t words, uint32_t seed)
{
    std::vector<uint32_t> w(words, 0x00010000u);
    for (size_t i = 5; i + 4 <= words; i += 4) {
        if (i == 69) {
            w[i] = (5u << 16) | 54;  // OpFunction: result type, id, control, type
            w[i + 1] = 1;
            w[i + 2] = 2;
            w[i + 3] = 0;
            w[i + 4] = 3;
            i += 1;
            continue;
        }
        w[i] = (4u << 16) | 8;
        w[i + 1] = 1;
        w[i + 2] = (uint32_t)i;
        w[i + 3] = 0;
    }
    w[0] = 0x07230203;
    w[1] = 0x00010300;
    w[2] = seed;
    w[3] = 1;
    w[4] = 0;
    Bytes b(words * 4);
    memcpy(b.data(), w.data(), b.size());
    return b;
}

const char* const kReflection = R"({"stage":"ps","cbufs":[{"binding":1,"slot":3,"reads":4}],"textures":[{"binding":2,"handle":8}]})";

void fresh_dir(void)
{
    char tmpl[] = "/tmp/qelt-shader-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    g_dir = tmpl;
    setenv("QELT_SPIRV", g_dir.c_str(), 1);
    gfx_shader_reset();
}

struct Program {
    uint8_t control[216] = {};
    Bytes code;
};

// One program of 2 KiB of code (a typical stage), its prepared files written.
Program& hit_program(void)
{
    static Program p;
    static bool made = false;
    if (!made) {
        made = true;
        fresh_dir();
        uint32_t size = 2048 + 16;
        memcpy(p.control + 68, &size, 4);
        uint16_t st = 1;
        memcpy(p.control + 86, &st, 2);
        p.code.assign(2048 + 16 + 256, 0);
        for (size_t i = 0; i < 2048; i++)
            p.code[i] = (uint8_t)(0xA5 ^ (i * 7));
        uint8_t key[32];
        nvn2_program_key(p.control, p.code.data(), key);
        put(g_dir + "/" + hex(key) + ".spv", module(2048, 1));
        put(g_dir + "/" + hex(key) + ".res.json", Bytes(kReflection, kReflection + strlen(kReflection)));
        if (!gfx_shader_get(p.control, p.code.data(), nullptr))
            abort();
    }
    return p;
}

void BM_ShaderGetHit(benchmark::State& st)
{
    Program& p = hit_program();
    for (auto _ : st)
        benchmark::DoNotOptimize(gfx_shader_get(p.control, p.code.data(), nullptr));
}
BENCHMARK(BM_ShaderGetHit);

void BM_Sha256OfControlAndCode(benchmark::State& st)
{
    Program& p = hit_program();
    uint32_t len = nvn2_program_length(p.control, p.code.data());
    Bytes whole(p.control, p.control + 216);
    whole.insert(whole.end(), p.code.begin(), p.code.begin() + len);
    uint8_t key[32];
    for (auto _ : st) {
        rt_sha256(whole.data(), whole.size(), key);
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_Sha256OfControlAndCode);

constexpr int kPackEntries = 2000;

struct Pack {
    std::vector<std::array<uint8_t, 32>> keys;
    std::vector<std::pair<uint64_t, uint32_t>> blobs;  // offset, size of every blob
    std::string path;
};

// A pack of 2,000 programs of 8 KiB of SPIR-V each, with their reflections.
Pack& pack(void)
{
    static Pack pk;
    if (!pk.keys.empty())
        return pk;
    fresh_dir();
    for (int i = 0; i < kPackEntries; i++) {
        std::array<uint8_t, 32> k{};
        for (int j = 0; j < 32; j++)
            k[(size_t)j] = (uint8_t)(i * 131 + j * 17 + (i >> 8));
        k[0] = (uint8_t)(i >> 3);
        k[1] = (uint8_t)i;
        pk.keys.push_back(k);
    }
    std::sort(pk.keys.begin(), pk.keys.end());
    Bytes head = {'Q', 'E', 'L', 'S', 'P', 'K', '1', 0};
    auto le = [](Bytes& b, uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            b.push_back((uint8_t)(v >> (8 * i)));
    };
    le(head, 1, 4);
    le(head, kPackEntries, 4);
    uint64_t at = 16 + 72ull * kPackEntries;
    Bytes index, blobs;
    size_t rlen = strlen(kReflection);
    for (int i = 0; i < kPackEntries; i++) {
        Bytes spv = module(2048, (uint32_t)i);
        index.insert(index.end(), pk.keys[(size_t)i].begin(), pk.keys[(size_t)i].end());
        le(index, at + blobs.size(), 8);
        le(index, spv.size(), 4);
        pk.blobs.push_back({at + blobs.size(), (uint32_t)spv.size()});
        blobs.insert(blobs.end(), spv.begin(), spv.end());
        le(index, at + blobs.size(), 8);
        le(index, rlen, 4);
        pk.blobs.push_back({at + blobs.size(), (uint32_t)rlen});
        blobs.insert(blobs.end(), kReflection, kReflection + rlen);
        le(index, 0, 8);
        le(index, 0, 4);
        le(index, 0, 4);
    }
    head.insert(head.end(), index.begin(), index.end());
    head.insert(head.end(), blobs.begin(), blobs.end());
    pk.path = g_dir + "/shaders.pack";
    put(pk.path, head);
    return pk;
}

void BM_PrewarmPackAllThreads(benchmark::State& st)
{
    Pack& pk = pack();
    std::vector<const GfxShader*> out(pk.keys.size());
    for (auto _ : st) {
        st.PauseTiming();
        gfx_shader_reset();
        uint8_t none[32] = {};
        gfx_shader_load_input(none);  // opens the folder and the pack
        st.ResumeTiming();
        gfx_shader_prewarm((const uint8_t(*)[32])pk.keys.data(), pk.keys.size(), out.data());
        if (!out.back())
            st.SkipWithError("prewarm missed a shader");
    }
    st.SetItemsProcessed((int64_t)st.iterations() * kPackEntries);
}
BENCHMARK(BM_PrewarmPackAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every blob read into a buffer of its own, kept to the end of the pass as
// the prewarm keeps what it read.
void BM_PreadPackBlobsOneThread(benchmark::State& st)
{
    Pack& pk = pack();
    PlatFile f = plat_file_open(pk.path.c_str());
    std::vector<uint8_t*> kept(pk.blobs.size());
    for (auto _ : st) {
        for (size_t i = 0; i < pk.blobs.size(); i++) {
            auto& b = pk.blobs[i];
            kept[i] = (uint8_t*)malloc(b.second + 1);
            if (plat_file_pread(f, kept[i], b.second, b.first) != (int64_t)b.second)
                st.SkipWithError("short read");
        }
        benchmark::DoNotOptimize(kept.data());
        st.PauseTiming();
        for (uint8_t* p : kept)
            free(p);
        st.ResumeTiming();
    }
    plat_file_close(f);
    st.SetItemsProcessed((int64_t)st.iterations() * kPackEntries);
}
BENCHMARK(BM_PreadPackBlobsOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadPackOneThread(benchmark::State& st)
{
    Pack& pk = pack();
    for (auto _ : st) {
        st.PauseTiming();
        gfx_shader_reset();
        uint8_t none[32] = {};
        gfx_shader_load_input(none);
        st.ResumeTiming();
        for (auto& k : pk.keys)
            benchmark::DoNotOptimize(gfx_shader_load_input(k.data()));
    }
}
BENCHMARK(BM_LoadPackOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
