// Cache ids against FNV-1a computed here from its definition, and the file
// paths from the setting and the game folder.
#include <string>
#include <vector>

#include "cache_tests/cache_fixture.h"

namespace {

// FNV-1a 64 from the definition: xor the byte, then multiply by the prime.
uint64_t fnv(uint64_t h, const void* p, size_t n)
{
    // The running state h comes in and goes out, so calls can be chained: hashing two fields in
    // turn equals hashing their bytes joined.
    const uint8_t* b = (const uint8_t*)p;
    for (size_t i = 0; i < n; i++)
        h = (h ^ b[i]) * 0x100000001b3ull;
    return h;
}
constexpr uint64_t kBasis = 0xcbf29ce484222325ull;
// Ids keep the low three bits out of the hash: they are cleared and bit 2 is set, so a hash ending
// in 0x1F gives an id ending in 0x1C. Bit 0 stays free for the index, which sets it on entries of
// the new-pipelines file.
uint64_t held(uint64_t h) { return (h & ~7ull) | 4; }

// The fixture is needed for its setup, which puts fake_shader_hash in place, and its teardown,
// which puts the real hash back.
struct Ids : CacheFiles {};

TEST_F(Ids, GraphicsIdHashesTheKeyWithoutPointersThenTheShaderHashes)
{
    // fake_shader_hash works on the address alone, so made-up addresses serve as shaders.
    const GfxShader* vs = reinterpret_cast<const GfxShader*>(uintptr_t(0x1000));
    const GfxShader* fs = reinterpret_cast<const GfxShader*>(uintptr_t(0x2000));
    GKey k;
    // The key is hashed as raw bytes, padding included, so all of it must be set.
    memset(&k, 0, sizeof k);
    k.vs = vs;
    k.fs = fs;
    k.color[0] = 37;
    k.n_color = 1;
    k.samples = 1;
    uint8_t bytes[440];
    memcpy(bytes, &k, 440);
    memset(bytes + 0, 0, 16);     // vs, fs
    memset(bytes + 432, 0, 8);    // mesh
    uint64_t h = fnv(kBasis ^ 0x6B, bytes, 440);
    // The order is vs, fs, mesh; a missing shader still adds eight zero bytes.
    uint64_t sh[3] = {fake_shader_hash(vs), fake_shader_hash(fs), 0};
    for (uint64_t v : sh)
        h = fnv(h, &v, 8);
    EXPECT_EQ(cache_id_gkey(&k), held(h));

    // Other shader objects with the same SPIR-V give the same id; a mesh
    // shader or a changed field another.
    GKey same = k;
    // Only the address bits in 0xF000 count now, so 0x1008 and 0x1000 hash alike, as two objects
    // with equal code would.
    cache_shader_hash = [](const GfxShader* s) { return fake_shader_hash((const GfxShader*)((uintptr_t)s & 0xF000)); };
    same.vs = reinterpret_cast<const GfxShader*>(uintptr_t(0x1008));
    EXPECT_EQ(cache_id_gkey(&same), cache_id_gkey(&k));
    GKey m = k;
    m.mesh = fs;
    EXPECT_NE(cache_id_gkey(&m), cache_id_gkey(&k));
    GKey c = k;
    c.samples = 4;
    EXPECT_NE(cache_id_gkey(&c), cache_id_gkey(&k));
}

TEST_F(Ids, LibraryAndComputeIds)
{
    const GfxShader* s = reinterpret_cast<const GfxShader*>(uintptr_t(0x3000));
    struct Case {
        int kind;
        size_t size;
        bool shader;
    } cases[] = {{0, 316, false}, {1, 120, true}, {2, 16, true}, {3, 104, false}};
    // Kinds 1 and 2 carry a shader pointer at offset 8, which is zeroed before hashing and
    // replaced by the shader's hash after the key.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::vector<uint8_t> key(c.size);
        for (size_t i = 0; i < c.size; i++)
            key[i] = (uint8_t)(i * 7 + 1);
        memcpy(key.data(), &c.kind, 4);
        if (c.shader)
            memcpy(key.data() + 8, &s, 8);
        std::vector<uint8_t> z = key;
        if (c.shader)
            memset(z.data() + 8, 0, 8);
        // The kind also changes the start value: kind 0 starts from the basis xor 16, kind 3 from
        // the basis xor 19.
        uint64_t h = fnv(kBasis ^ (uint64_t)(c.kind + 16), z.data(), c.size);
        uint64_t v = c.shader ? fake_shader_hash(s) : 0;
        h = fnv(h, &v, 8);
        EXPECT_EQ(cache_id_lib(c.kind, key.data()), held(h));
        // Bytes past the key's size are not part of it.
        std::vector<uint8_t> longer = key;
        // 400 bytes exceed the largest key, 316, so each kind gets a tail that must not count.
        longer.resize(400, 0xEE);
        EXPECT_EQ(cache_id_lib(c.kind, longer.data()), held(h));
    }
    for (uint32_t first : {0u, 1u, 7u}) {
        // The 32-bit value is widened, as the id takes it in as eight bytes.
        uint64_t v = fake_shader_hash(s), f = first;
        uint64_t h = fnv(fnv(kBasis ^ 0x63, &v, 8), &f, 8);
        EXPECT_EQ(cache_id_cs(s, first), held(h));
    }
    uint64_t zero = 0;
    EXPECT_EQ(cache_id_cs(nullptr, 0), held(fnv(fnv(kBasis ^ 0x63, &zero, 8), &zero, 8)));
}

TEST(CachePaths, CompanionsAndFallbacks)
{
    std::string long_name(2048, 'a');
    // With its ending NUL this just fills a 2048-byte buffer. Its index name is as long, but
    // "-new.bin" in place of ".bin" makes 2051 characters.
    std::string max_name = "/" + std::string(2042, 'b') + ".bin";   // 2047 characters
    struct Case {
        const char* what;
        const char* setting;
        const char* game;
        const char* base;
        const char* newp;
        const char* idx;
    } cases[] = {
        {"unset", nullptr, "/g", "/g/pipeline-cache.bin", "/g/pipeline-cache-new.bin", "/g/pipeline-cache.idx"},
        {"empty", "", "/g", "/g/pipeline-cache.bin", "/g/pipeline-cache-new.bin", "/g/pipeline-cache.idx"},
        {"a file", "/t/p.bin", "/g", "/t/p.bin", "/t/p-new.bin", "/t/p.idx"},
        {"not .bin", "/t/a.cache", "/g", "/t/a.cache", "/t/a.cache-new.bin", "/t/a.cache.idx"},
        {"only .bin", ".bin", "/g", ".bin", ".bin-new.bin", ".bin.idx"},
        {"x.bin", "x.bin", "/g", "x.bin", "x-new.bin", "x.idx"},
        {"too long", long_name.c_str(), "/g", "/g/pipeline-cache.bin", "/g/pipeline-cache-new.bin",
         "/g/pipeline-cache.idx"},
    };
    char b[2048], n[2048], i[2048];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cache_paths(c.setting, c.game, b, n, i), 1);
        EXPECT_STREQ(b, c.base);
        EXPECT_STREQ(n, c.newp);
        EXPECT_STREQ(i, c.idx);
    }
    // 2047 characters are taken; companions that would not fit leave the
    // cache memory only rather than cut a name.
    EXPECT_EQ(cache_paths(max_name.c_str(), "/g", b, n, i), 0);
    EXPECT_STREQ(b, "");
    // 2035 characters, so the longest companion has 2039 and fits.
    std::string fits = "/" + std::string(2030, 'c') + ".bin";
    EXPECT_EQ(cache_paths(fits.c_str(), "/g", b, n, i), 1);
    EXPECT_EQ(std::string(b), fits);
}

}  // namespace
