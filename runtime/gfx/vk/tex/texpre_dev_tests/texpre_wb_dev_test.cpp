// The texture store's write-back on lavapipe: the GPU copies "encoder
// output" into the staging parts the store handed out, and the raw file
// written once the work completed holds exactly those bytes, under the name
// of the storage's hash as xxhsum -H3 computes it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dev_fixture/tex_dev_fixture.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/dev_fixture/tex_files.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_texpre_int.h"
#include "gfx/vk/tex/vk_tex_knobs.h"

namespace {

using tex_dev::full_barrier;

// The bytes come from a linear congruential generator started from the seed, so the same n and
// seed give the same bytes in each run. Parts filled from different seeds let a swapped or
// misplaced part show up in the final comparison.
std::vector<uint8_t> pattern(uint64_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 7;
    for (uint64_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte, because the low bits of such a generator repeat after short periods.
        v[i] = (uint8_t)(x >> 24);
    }
    return v;
}

using tex_files::read_file;

// The hash the xxhsum tool gives a file: "XXH3 (path) = <16 hex digits>".
uint64_t xxhsum_h3(const std::string& path)
{
    std::string cmd = "xxhsum -H3 '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char line[2048] = {};
    // A tool that cannot be started or prints nothing yields 0, which then fails the caller's
    // comparison with the store's hash.
    if (!p || !fgets(line, sizeof line, p))
        return 0;
    pclose(p);
    // Searches from the right, since the path printed before the hash may itself contain '='.
    const char* eq = strrchr(line, '=');
    return eq ? strtoull(eq + 1, nullptr, 16) : 0;
}

// The GPU copies bytes into one part of the write-back, as the encoder's read-back would.
void gpu_fill(VkBuffer part, const uint8_t* bytes, uint64_t n)
{
    VkBuffer src;
    void* map = nullptr;
    VkCommandBuffer cb = vk_upload_begin_staging(n, &src, &map);
    memcpy(map, bytes, n);
    full_barrier(cb);
    VkBufferCopy c{0, 0, n};
    vkCmdCopyBuffer(cb, src, part, 1, &c);
    full_barrier(cb);
    vk_upload_end();
}

struct TexpreWb : tex_dev::HeapAndPool {
    std::string dir;
    void SetUp() override
    {
        tex_dev::HeapAndPool::SetUp();
        // A skip or fatal failure in the base leaves dir empty, which is how TearDown knows there
        // is no folder to remove.
        if (IsSkipped() || HasFatalFailure())
            return;
        char t[] = "/tmp/texpre_wb.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        setenv("QELT_TEXPRE", dir.c_str(), 1);
        setenv("QELT_TEXPRE_WRITEBACK", "1", 1);
        setenv("QELT_TEXPRE_MAX_MIB", "0", 1);
        // The variables have to be set before the knobs are read, and the store is reset and
        // switched on only after that.
        vk_tex_knobs_read();
        texpre_test_reset();
        ASSERT_EQ(vk_texpre_on(), 1);
        texpre_pass_wait();
    }
    void TearDown() override
    {
        texpre_test_reset();
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            EXPECT_EQ(system(cmd.c_str()), 0);
        }
        unsetenv("QELT_TEXPRE");
        // Reads the knobs again after the unset, so this test's folder does not carry over into
        // later tests.
        vk_tex_knobs_read();
        tex_dev::HeapAndPool::TearDown();
    }
};

TEST_F(TexpreWb, GpuOutputLandsInTheRawFileOfTheStorageHash)
{
    std::vector<uint8_t> storage = pattern(3000, 1);
    std::string sp = dir + "/storage.bin";
    FILE* f = fopen(sp.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(storage.data(), 1, storage.size(), f);
    fclose(f);
    const uint64_t h = vk_texpre_hash(storage.data(), storage.size());
    ASSERT_EQ(h, xxhsum_h3(sp));

    // Parts in BC-data order: the file is their concatenation.
    std::vector<uint8_t> p0 = pattern(4096, 2), p1 = pattern(1024, 3), p2 = pattern(16, 4);
    // short_got and recorded apply to the last part only. Each case has its own hash and so its
    // own file name, which lets all three share one flush and be checked separately afterwards.
    struct Case {
        const char* what;
        uint64_t h;
        int short_got, recorded;
        bool written;
    } cases[] = {
        {"three parts reported whole", h, 0, 1, true},
        {"the encoder reported fewer bytes for the last part", h + 1, 1, 1, false},
        {"the encoder did not record", h + 2, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Announces the total up front: 4096 + 1024 + 16 = 5136 bytes.
        VkTexpreWb* w = vk_texpre_wb_begin(c.h, 1, p0.size() + p1.size() + p2.size());
        ASSERT_NE(w, nullptr);
        for (const std::vector<uint8_t>* p : {&p0, &p1, &p2}) {
            VkBuffer b = vk_texpre_wb_part(w, p->size());
            ASSERT_NE(b, VK_NULL_HANDLE);
            gpu_fill(b, p->data(), p->size());
            int last = p == &p2;
            // The last part is 16 bytes, so the short case reports 16 - 16 = 0 of them.
            vk_texpre_wb_got(w, p->size() - (last && c.short_got ? 16 : 0), last ? c.recorded : 1);
        }
        vk_texpre_wb_end(w);
    }
    // The GPU work has to complete before the collect, and the writers have to finish before the
    // files are read.
    vk_upload_flush(1);
    vk_mem_collect();
    vk_texpre_shutdown();   // waits for the writers

    char e[16];
    snprintf(e, sizeof e, "%08x", texpre_store()->enc);
    for (const Case& c : cases) {
        char name[64];
        snprintf(name, sizeof name, "%016llx.%s.bc7.raw", (unsigned long long)c.h, e);
        std::vector<uint8_t> got = read_file(dir + "/" + name);
        if (!c.written) {
            EXPECT_TRUE(got.empty()) << c.what;
            continue;
        }
        std::vector<uint8_t> want = p0;
        want.insert(want.end(), p1.begin(), p1.end());
        want.insert(want.end(), p2.begin(), p2.end());
        EXPECT_EQ(got, want) << c.what;
    }
    // Dropped write-backs must leave the pending count too, while n_wb counts just the one that
    // was written.
    EXPECT_EQ(texpre_store()->wb_pending, 0u);
    EXPECT_EQ(texpre_store()->n_wb, 1u);
}

TEST_F(TexpreWb, MoreThan64PartsDropTheWriteBack)
{
    // Announces 65 * 16 = 1040 bytes, so the 65th part is refused for the number of parts, not for
    // exceeding the announced size.
    VkTexpreWb* w = vk_texpre_wb_begin(0x42, 2, 65 * 16);
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < 64; i++)
        ASSERT_NE(vk_texpre_wb_part(w, 16), VK_NULL_HANDLE);
    EXPECT_EQ(vk_texpre_wb_part(w, 16), VK_NULL_HANDLE);
    // The write-back is still reported and ended after the refusal; it must then finish with no
    // file counted and nothing pending.
    vk_texpre_wb_got(w, 16, 1);
    vk_texpre_wb_end(w);
    vk_upload_flush(1);
    vk_mem_collect();
    vk_texpre_shutdown();
    EXPECT_EQ(texpre_store()->n_wb, 0u);
    EXPECT_EQ(texpre_store()->wb_pending, 0u);
}

} // namespace
