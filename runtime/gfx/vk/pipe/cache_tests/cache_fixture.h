// A made-up driver pipeline cache for the cache-file tests: a cache is a set of
// pipeline ids; its data is a real Vulkan cache header of the made-up device
// followed by one record per id (the id, then filler up to the record size);
// a creation reports a cache hit through its feedback when the cache holds
// the id, and the "created with this cache" note adds it. Runs are simulated
// by cache_load ... cache_destroy over files in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/pipe/vk_pipe_knobs.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "run.h"

namespace fake {

constexpr uint32_t kVendor = 0x10de, kDevice = 0x2484;
inline const uint8_t* uuid()
{
    static const uint8_t u[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    return u;
}

struct Cache {
    std::set<uint64_t> ids;
};
inline size_t& rec_bytes()
{
    static size_t n = 8;
    return n;
}
inline int& refuse_data()
{
    static int r = 0;
    return r;
}
// Ids a "concurrent creation" adds right after the next size query.
inline std::vector<uint64_t>& grow_after_size()
{
    static std::vector<uint64_t> v;
    return v;
}
inline int& live()
{
    static int n = 0;
    return n;
}
inline Cache* of(VkPipelineCache c) { return reinterpret_cast<Cache*>(c); }
// Creating threads and saves use the made-up caches at once, as a driver's
// are used: one lock makes them safe.
inline std::mutex& mu()
{
    static std::mutex m;
    return m;
}

inline std::vector<uint8_t> header()
{
    std::vector<uint8_t> h(32, 0);
    uint32_t w[4] = {32, 1, kVendor, kDevice};
    memcpy(h.data(), w, 16);
    memcpy(h.data() + 16, uuid(), 16);
    return h;
}

inline VkResult create(VkDevice, const VkPipelineCacheCreateInfo* ci, const VkAllocationCallbacks*, VkPipelineCache* out)
{
    if (ci->initialDataSize && refuse_data())
        return VK_ERROR_INITIALIZATION_FAILED;
    Cache* c = new Cache;
    const uint8_t* p = (const uint8_t*)ci->pInitialData;
    // Like a driver: data of another device is ignored, records are read.
    if (ci->initialDataSize >= 32 && !memcmp(p + 4, header().data() + 4, 28))
        for (size_t off = 32; off + rec_bytes() <= ci->initialDataSize; off += rec_bytes()) {
            uint64_t id;
            memcpy(&id, p + off, 8);
            c->ids.insert(id);
        }
    live()++;
    *out = reinterpret_cast<VkPipelineCache>(c);
    return VK_SUCCESS;
}
inline VkResult data(VkDevice, VkPipelineCache pc, size_t* size, void* out)
{
    std::lock_guard<std::mutex> g(mu());
    Cache* c = of(pc);
    size_t n = 32 + rec_bytes() * c->ids.size();
    if (!out) {
        *size = n;
        c->ids.insert(grow_after_size().begin(), grow_after_size().end());
        grow_after_size().clear();
        return VK_SUCCESS;
    }
    if (*size < n)
        return VK_INCOMPLETE;
    std::vector<uint8_t> h = header();
    memcpy(out, h.data(), 32);
    uint8_t* p = (uint8_t*)out + 32;
    for (uint64_t id : c->ids) {
        memset(p, (int)(id >> 8) & 0xFF, rec_bytes());
        memcpy(p, &id, 8);
        p += rec_bytes();
    }
    *size = n;
    return VK_SUCCESS;
}
inline VkResult merge(VkDevice, VkPipelineCache dst, uint32_t n, const VkPipelineCache* src)
{
    std::lock_guard<std::mutex> g(mu());
    for (uint32_t i = 0; i < n; i++)
        of(dst)->ids.insert(of(src[i])->ids.begin(), of(src[i])->ids.end());
    return VK_SUCCESS;
}
inline void destroy(VkDevice, VkPipelineCache c, const VkAllocationCallbacks*)
{
    live()--;
    delete of(c);
}
inline void built(VkPipelineCache c, uint64_t id)
{
    std::lock_guard<std::mutex> g(mu());
    of(c)->ids.insert(id);
}
inline bool holds(VkPipelineCache c, uint64_t id)
{
    std::lock_guard<std::mutex> g(mu());
    return of(c)->ids.count(id) != 0;
}

// The ids of a cache file as the made-up driver wrote it.
inline std::set<uint64_t> file_ids(const std::string& path)
{
    std::set<uint64_t> s;
    std::string d = read_text(path);
    for (size_t off = 32; off + rec_bytes() <= d.size(); off += rec_bytes()) {
        uint64_t id;
        memcpy(&id, d.data() + off, 8);
        s.insert(id);
    }
    return s;
}

}  // namespace fake

// One parsed index file: header fields at their offsets, then the entries.
struct IdxFile {
    bool ok = false;
    std::string magic;
    uint32_t version = 0, vendor = 0, device = 0;
    std::vector<uint8_t> uuid;
    std::vector<uint64_t> entries;
    size_t size = 0;
};
inline IdxFile read_idx(const std::string& path)
{
    IdxFile f;
    std::string d = read_text(path);
    f.size = d.size();
    if (d.size() < 36)
        return f;
    f.ok = true;
    f.magic = d.substr(0, 8);
    memcpy(&f.version, d.data() + 8, 4);
    memcpy(&f.vendor, d.data() + 12, 4);
    memcpy(&f.device, d.data() + 16, 4);
    f.uuid.assign(d.begin() + 20, d.begin() + 36);
    for (size_t off = 36; off + 8 <= d.size(); off += 8) {
        uint64_t e;
        memcpy(&e, d.data() + off, 8);
        f.entries.push_back(e);
    }
    return f;
}

inline uint64_t fake_shader_hash(const GfxShader* s) { return (uint64_t)(uintptr_t)s * 0x9E3779B97F4A7C15ull; }

struct CacheFiles : ::testing::Test {
    TempDir dir;
    VkCtx ctx{};
    PipeCacheOps saved_ops = pipe_cache_ops;
    uint64_t (*saved_hash)(const GfxShader*) = cache_shader_hash;
    std::string base, newf, idx;

    void SetUp() override
    {
        base = dir.file("pipeline-cache.bin");
        newf = dir.file("pipeline-cache-new.bin");
        idx = dir.file("pipeline-cache.idx");
        setenv("QELT_PIPELINE_CACHE", base.c_str(), 1);
        vk_pipe_knobs_read();   // each case its own cache folder
        pipe_cache_ops = {fake::create, fake::data, fake::merge, fake::destroy, fake::built};
        cache_shader_hash = fake_shader_hash;
        fake::rec_bytes() = 8;
        fake::refuse_data() = 0;
        fake::grow_after_size().clear();
        ctx.props.vendorID = fake::kVendor;
        ctx.props.deviceID = fake::kDevice;
        memcpy(ctx.props.pipelineCacheUUID, fake::uuid(), 16);
    }
    void TearDown() override
    {
        cache_destroy();
        EXPECT_EQ(fake::live(), 0) << "a cache was not destroyed";
        pipe_cache_ops = saved_ops;
        cache_shader_hash = saved_hash;
        unsetenv("QELT_PIPELINE_CACHE");
        vk_pipe_knobs_read();
    }
    // A run starts: the log of the load.
    std::string start()
    {
        return capture_stderr([&] { cache_load(&ctx); });
    }
    void end() { cache_destroy(); }
    std::string save()
    {
        return capture_stderr([] { cache_save(); });
    }
    // One creation of pipeline id: the cache it was given.
    VkPipelineCache build(uint64_t id, bool force_miss = false)
    {
        VkPipelineCache c = cache_for(id);
        EXPECT_NE(c, VK_NULL_HANDLE);
        VkPipelineCreationFeedbackCreateInfo ci;
        VkPipelineCreationFeedback fb;
        EXPECT_EQ(cache_feedback(&ci, &fb, nullptr), &ci);
        fb.flags = VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT;
        if (!force_miss && fake::holds(c, id))
            fb.flags |= VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT;
        cache_built(id, c, &fb);
        return c;
    }
    PipeCacheInfo info()
    {
        PipeCacheInfo i;
        cache_info(&i);
        return i;
    }
    static uint64_t id(uint64_t n) { return (n * 0x100000001B3ull << 3) | 4; }
    static ino_t inode(const std::string& p)
    {
        struct stat st;
        return stat(p.c_str(), &st) ? 0 : st.st_ino;
    }
    static bool exists(const std::string& p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }
};
