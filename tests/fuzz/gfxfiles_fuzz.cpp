// The readers of the graphics files a run finds on disk, under libFuzzer: the
// texture store (compressed .zst files of one or more frames, raw files, their
// names) and the pipeline cache files (the base and new files of the driver's
// cache, the index). The first byte picks the reader; the fuzzer's bytes
// become the files of a scratch folder, which the reader then loads as at a
// start. The driver's pipeline cache is a made-up one that copies the data it
// is given (so a length past the buffer is seen).
//
// Beyond the sanitizers' checks: a texture loaded from the store holds the
// bytes zstd decompresses the file to (or the raw file's bytes), and a load
// that fails leaves nothing a caller would upload.
#include <dirent.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <set>
#include <string>
#include <vector>

#include "fuzz_guard.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_texpre_int.h"

// ---- What the two readers reach outside their files --------------------------------
void rt_log(const char*, ...) {}
[[noreturn]] void rt_fatal(const char* fmt, ...)
{
    fprintf(stderr, "rt_fatal: %s\n", fmt);
    abort();
}
// The store's write-back (GPU side) is off in these runs.
void texpre_pass_start(void) {}
void texpre_pass_wait(void) {}
void vk_texpre_shutdown(void) {}
uint32_t vk_astc_encoder_id(void) { return 0x5eed0001u; }
// The pipeline cache's ids of shaders and keys; its saves at exit.
uint64_t pipe_fnv(uint64_t h, const void* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        h = (h ^ ((const uint8_t*)p)[i]) * 0x100000001B3ull;
    return h;
}
uint64_t gfx_shader_spirv_fnv(const GfxShader*) { return 1; }
void vk_pipeline_save(void) {}
void keys_flush(void) {}
// The loader's entry points are never reached: the made-up cache below
// replaces them.
extern "C" {
VKAPI_ATTR VkResult VKAPI_CALL vkCreatePipelineCache(VkDevice, const VkPipelineCacheCreateInfo*,
                                                     const VkAllocationCallbacks*, VkPipelineCache*)
{
    abort();
}
VKAPI_ATTR VkResult VKAPI_CALL vkGetPipelineCacheData(VkDevice, VkPipelineCache, size_t*, void*) { abort(); }
VKAPI_ATTR VkResult VKAPI_CALL vkMergePipelineCaches(VkDevice, VkPipelineCache, uint32_t, const VkPipelineCache*)
{
    abort();
}
VKAPI_ATTR void VKAPI_CALL vkDestroyPipelineCache(VkDevice, VkPipelineCache, const VkAllocationCallbacks*) { abort(); }
}

namespace {

std::string g_dir;

void clear_dir(const std::string& d)
{
    if (DIR* dp = opendir(d.c_str())) {
        while (dirent* e = readdir(dp))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                unlink((d + "/" + e->d_name).c_str());
        closedir(dp);
    }
}

void write_file(const std::string& path, const uint8_t* p, size_t n)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        abort();
    }
    if (n && fwrite(p, 1, n, f) != n)
        abort();
    fclose(f);
}

// ---- The texture store -------------------------------------------------------------
constexpr uint64_t kHash = 0x0123456789abcdefull;
constexpr uint64_t kMaxTexture = 8ull << 20;

void texture_store(FuzzIn& in)
{
    uint8_t mode = in.u8();
    int bc = (mode & 1) ? 2 : 1;
    uint64_t size = in.u32() % kMaxTexture + 1;
    uint16_t name_n = in.u16() % 80;
    std::string name((const char*)in.rest(), name_n < in.left() ? name_n : in.left());
    in.at += name.size();
    // A name from the fuzzer: one the store takes for a raw file reprints as
    // itself.
    uint64_t h = 0;
    int b = 0;
    if (name.find('\0') == std::string::npos && texpre_raw_name(name.c_str(), 0x5eed0001u, &h, &b) >= 0)
        FUZZ_CHECK(b == 1 || b == 2, "raw name %s: kind %d", name.c_str(), b);

    const uint8_t* body = in.rest();
    size_t body_n = in.left();
    char fname[64];
    int raw = (mode >> 1) & 1;
    if (raw)
        snprintf(fname, sizeof fname, "%016llx.%08x.%s.raw", (unsigned long long)kHash, 0x5eed0001u,
                 bc == 2 ? "bc1" : "bc7");
    else
        snprintf(fname, sizeof fname, "%016llx.%s.zst", (unsigned long long)kHash, bc == 2 ? "bc1" : "bc7");
    clear_dir(g_dir);
    write_file(g_dir + "/" + fname, body, body_n);
    texpre_test_reset();
    setenv("QELT_TEXPRE", g_dir.c_str(), 1);
    setenv("QELT_TEXPRE_WRITEBACK", "0", 1);
    setenv("QELT_TEXPRE_RECORD", "0", 1);
    setenv("QELT_TEXPRE_ASYNC", (mode & 8) ? "1" : "0", 1);

    Guarded dst = guard_alloc(size);
    memset(dst.p, 0xAA, size);
    if (raw && (mode & 4)) {
        // A positioned read of part of a raw file, as uploads ask.
        uint64_t off = in.u32() % (size + 2), n = in.u32() % (size + 2);
        if (off <= size && n <= size - off) {
            uint64_t ticket = (mode & 8) ? vk_texpre_ticket() : 0;
            int ok = vk_texpre_read_at(kHash, bc, dst.p, off, n, size, ticket);
            vk_texpre_reads_wait();
            int failed = ticket ? vk_texpre_failed(ticket) : !ok;
            if (!failed && body_n == size && n)
                FUZZ_CHECK(memcmp(dst.p, body + off, n) == 0, "read of %llu at %llu differs",
                           (unsigned long long)n, (unsigned long long)off);
            if (failed && n)
                FUZZ_CHECK(dst.p[0] == 0 && dst.p[n - 1] == 0, "a failed read left bytes behind");
        }
    } else if (vk_texpre_load_bc(kHash, bc, dst.p, size)) {
        if (raw) {
            FUZZ_CHECK(body_n == size && memcmp(dst.p, body, size) == 0, "raw load of %llu bytes differs",
                       (unsigned long long)size);
        } else {
            // Every frame whole, their contents exactly size bytes.
            std::vector<uint8_t> want(size + 1);
            size_t r = ZSTD_decompress(want.data(), want.size(), body, body_n);
            FUZZ_CHECK(!ZSTD_isError(r) && r == size, "a file zstd decodes to %zu bytes loaded as %llu",
                       ZSTD_isError(r) ? (size_t)0 : r, (unsigned long long)size);
            FUZZ_CHECK(memcmp(dst.p, want.data(), size) == 0, "zst load differs from zstd's");
        }
    }
    guard_free(&dst);
    texpre_test_reset();
}

// ---- The pipeline cache files ------------------------------------------------------
constexpr uint32_t kVendor = 0x10de, kDevice = 0x2484;
const uint8_t kUuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A made-up driver cache: the bytes it was created from, kept whole.
struct FakeCache {
    std::vector<uint8_t> data;
};
int g_live;

VkResult fake_create(VkDevice, const VkPipelineCacheCreateInfo* ci, const VkAllocationCallbacks*, VkPipelineCache* out)
{
    auto* c = new FakeCache;
    const uint8_t* p = (const uint8_t*)ci->pInitialData;
    if (ci->initialDataSize)
        c->data.assign(p, p + ci->initialDataSize);   // every byte read: a short buffer is seen
    if (c->data.size() < 32) {
        c->data.assign(32, 0);
        uint32_t w[4] = {32, 1, kVendor, kDevice};
        memcpy(c->data.data(), w, 16);
        memcpy(c->data.data() + 16, kUuid, 16);
    }
    g_live++;
    *out = reinterpret_cast<VkPipelineCache>(c);
    return VK_SUCCESS;
}
VkResult fake_data(VkDevice, VkPipelineCache pc, size_t* size, void* out)
{
    auto* c = reinterpret_cast<FakeCache*>(pc);
    if (!out) {
        *size = c->data.size();
        return VK_SUCCESS;
    }
    size_t n = *size < c->data.size() ? *size : c->data.size();
    memcpy(out, c->data.data(), n);
    *size = n;
    return n < c->data.size() ? VK_INCOMPLETE : VK_SUCCESS;
}
VkResult fake_merge(VkDevice, VkPipelineCache dst, uint32_t n, const VkPipelineCache* src)
{
    auto* d = reinterpret_cast<FakeCache*>(dst);
    for (uint32_t i = 0; i < n; i++) {
        auto* s = reinterpret_cast<FakeCache*>(src[i]);
        if (s->data.size() > 32)
            d->data.insert(d->data.end(), s->data.begin() + 32, s->data.end());
    }
    return VK_SUCCESS;
}
void fake_destroy(VkDevice, VkPipelineCache c, const VkAllocationCallbacks*)
{
    g_live--;
    delete reinterpret_cast<FakeCache*>(c);
}
void fake_built(VkPipelineCache, uint64_t) {}

void pipeline_cache(FuzzIn& in)
{
    pipe_cache_ops = PipeCacheOps{fake_create, fake_data, fake_merge, fake_destroy, fake_built};
    // Three files: base, new and index, each of a length from the fuzzer,
    // with a true header of this device when the flag bit asks.
    uint8_t flags = in.u8();
    clear_dir(g_dir);
    const char* names[3] = {"/pc.bin", "/pc-new.bin", "/pc.idx"};
    for (int i = 0; i < 3; i++) {
        std::vector<uint8_t> f;
        if (flags >> i & 1) {
            if (i < 2) {
                f.assign(32, 0);
                uint32_t w[4] = {32, 1, kVendor, kDevice};
                memcpy(f.data(), w, 16);
                memcpy(f.data() + 16, kUuid, 16);
            } else {
                IdxHeader h{};
                memcpy(h.magic, "QEL_PIDX", 8);
                h.version = 2, h.vendor = kVendor, h.device = kDevice;
                memcpy(h.uuid, kUuid, 16);
                f.assign((const uint8_t*)&h, (const uint8_t*)&h + sizeof h);
            }
        }
        size_t n = in.u16();
        if (n > in.left())
            n = in.left();
        f.insert(f.end(), in.rest(), in.rest() + n);
        in.at += n;
        if (!(flags >> (i + 3) & 1))
            write_file(g_dir + names[i], f.data(), f.size());
    }
    setenv("QELT_PIPELINE_CACHE", (g_dir + "/pc.bin").c_str(), 1);
    static VkCtx ctx;
    ctx.device = reinterpret_cast<VkDevice>(uintptr_t{0x1000});
    ctx.props.vendorID = kVendor;
    ctx.props.deviceID = kDevice;
    memcpy(ctx.props.pipelineCacheUUID, kUuid, 16);
    cache_load(&ctx);
    // Pipelines looked up and built, some of the index's ids among them;
    // then saves (the index rewritten or appended) and the end of the run.
    for (int i = 0; i < 8 && in.left(); i++) {
        uint64_t id = in.u64();
        VkPipelineCache c = cache_for(id);
        VkPipelineCreationFeedback fb{};
        fb.flags = VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT |
                   ((id & 1) ? VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT : 0);
        if (c)
            cache_built(id, c, &fb);
    }
    if (flags & 0x40)
        cache_save_ex(1, flags >> 7);
    cache_destroy();
    FUZZ_CHECK(g_live == 0, "%d driver caches left after the end of the run", g_live);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char tmpl[] = "/tmp/qelt-gfxfiles-fuzz.XXXXXX";
    const char* base = getenv("QELT_FUZZ_SCRATCH");
    std::string t = base && *base ? std::string(base) + "/scratch.XXXXXX" : tmpl;
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) {
        perror("mkdtemp");
        abort();
    }
    g_dir = buf.data();
    atexit([] {
        clear_dir(g_dir);
        rmdir(g_dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzIn in(data, size);
    if (in.u8() & 1)
        pipeline_cache(in);
    else
        texture_store(in);
    return 0;
}
