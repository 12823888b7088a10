// Compute-input hashing and the uniform watch on lavapipe over an imported
// guest pool: the submission's recording stands in for the replay around a
// dispatch. A fill recorded before the "pre" copy makes the GPU's bytes differ
// from guest memory, which the line must show; the hashes expected are worked
// out here by a 64-bit FNV-1a of our own, cut to its low half.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/exec/early_dev_tests/early_dev.h"
#include "run.h"

namespace {

using early_dev::EarlyDev;

uint32_t fnv64_low(const void* p, size_t n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++) {
        h ^= ((const uint8_t*)p)[i];
        h *= 0x100000001b3ull;
    }
    return (uint32_t)h;
}

std::string hex8(uint32_t v)
{
    char t[16];
    snprintf(t, sizeof t, "%08x", v);
    return t;
}

std::string hexa(uint64_t v)
{
    char t[32];
    snprintf(t, sizeof t, "%llx", (unsigned long long)v);
    return t;
}

struct CsHashDev : EarlyDev {
    TempDir dump;
    int host_wanted = 0;
    void SetUp() override
    {
        setenv("QELT_SHADOW", "0", 1);   // imported: the GPU reads and writes guest memory itself
        EarlyDev::SetUp();
        host_wanted = vk_usnap_host_wanted;
        vk_cs_hash_seam_reset();
    }
    void TearDown() override
    {
        vk_cs_hash_seam_reset();
        vk_usnap_host_wanted = host_wanted;
        EarlyDev::TearDown();
    }
};

TEST_F(CsHashDev, GuestAgainstGpuBytesAroundThreeDispatches)
{
    const uint64_t caller = 0x7100001234;
    setenv("QELT_CS_HASH", "7100001234", 1);
    setenv("QELT_CS_HASH_DUMP", dump.path.c_str(), 1);
    const uint64_t A = at(0x10000), U = at(0x20000);
    std::vector<uint8_t> guest(4096), gpu(4096);
    for (size_t i = 0; i < guest.size(); i++)
        guest[i] = (uint8_t)(i * 7 + 1);
    memcpy(host(A), guest.data(), guest.size());
    for (size_t i = 0; i < gpu.size(); i += 4)
        memcpy(&gpu[i], "\xef\xbe\xad\xde", 4);
    const uint8_t ubytes[64] = {1, 2, 3, 4, 5};
    memcpy(host(U), ubytes, sizeof ubytes);

    VkCsHashAt a{};
    a.frame = 1;
    a.ssbo[0] = {A, 4096};
    a.ssbo[3] = {A + 0x40000000, 64};          // not in a pool: left out
    a.ubo[0] = {U, 64};
    a.ubo[1] = {NVN_GPU_WINDOW_LO + 0x1000, 64};   // GPU-only window: no guest copy, hash 0
    ASSERT_TRUE(vk_cs_hash_wanted(caller));
    EXPECT_FALSE(vk_cs_hash_wanted(caller + 4));
    std::string log = capture_stderr([&] {
        run([&](VkCommandBuffer cb, uint64_t fence) {
            a.cb = cb;
            a.fence = fence;
            VkMemSpan s = span(A, 4096);
            rc_vkCmdFillBuffer(cb, s.buffer, s.offset, 4096, 0xdeadbeefu);
            int cmds = 1;
            for (int k = 0; k < 3; k++) {
                cmds += vk_cs_hash(a, caller, 0, 0);
                cmds += vk_cs_hash(a, caller, 0, 1);
            }
            return cmds;
        });
    });

    const std::string g = hex8(fnv64_low(gpu.data(), gpu.size()));
    const std::string s0 = " s0=" + hexa(A) + "+1000:" + g;
    const std::string pre1 = "csh: f1 caller 0x7100001234 n1 pre" + s0 + ":g" +
                             hex8(fnv64_low(guest.data(), guest.size()) | 1) + " u0=" + hexa(U) + "+40:" +
                             hex8(fnv64_low(ubytes, sizeof ubytes) ^ 1) + " u1=" + hexa(NVN_GPU_WINDOW_LO + 0x1000) +
                             "+40:00000000";
    EXPECT_NE(log.find(pre1 + "\n"), std::string::npos) << pre1 << "\n" << log;
    // After the dispatch: GPU side only, no guest hash and no uniforms.
    EXPECT_NE(log.find("csh: f1 caller 0x7100001234 n1 post" + s0 + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("csh: f1 caller 0x7100001234 n3 pre" + s0 + ":g"), std::string::npos) << log;
    EXPECT_NE(log.find("csh: f1 caller 0x7100001234 n3 post" + s0 + "\n"), std::string::npos) << log;
    EXPECT_EQ(count_in(log, "csh: "), 6) << log;
    EXPECT_EQ(log.find(" s3="), std::string::npos) << log;

    // The dump holds the GPU's bytes of the "pre" copies.
    std::string bin = read_text(dump.file("f1-7100001234-s0.bin"));
    ASSERT_EQ(bin.size(), gpu.size());
    size_t k = 0;
    while (k < gpu.size() && (uint8_t)bin[k] == gpu[k])
        k++;
    EXPECT_EQ(k, gpu.size()) << "first difference at byte " << k << ": " << (int)(uint8_t)bin[k];
    unsetenv("QELT_CS_HASH");
    unsetenv("QELT_CS_HASH_DUMP");
}

TEST_F(CsHashDev, AWatchedUniformBufferIsLoggedOnceAFrame)
{
    const uint64_t U = at(0x30000);
    char env[64];
    snprintf(env, sizeof env, "%llx,%llx", (unsigned long long)U, (unsigned long long)U + 0x100);
    setenv("QELT_UBO_WATCH", env, 1);
    uint32_t words[32];
    for (int i = 0; i < 32; i++)
        words[i] = 0x01010101u * (uint32_t)i;
    memcpy(host(U), words, sizeof words);
    memcpy(host(U + 0x100), words, sizeof words);
    VkCsHashAt a{};
    a.ubo[2] = {U, 256};
    a.ubo[5] = {U + 0x100, 0x50};   // smaller than 128 bytes: its 20 words
    std::string log = capture_stderr([&] {
        for (uint64_t f : {1, 1, 1, 2}) {
            a.frame = f;
            vk_ubo_watch_at(a);
        }
    });
    std::string want = " live";
    for (int i = 0; i < 32; i++)
        want += " " + hex8(words[i]);
    std::string small = " live";
    for (int i = 0; i < 20; i++)
        small += " " + hex8(words[i]);
    EXPECT_EQ(count_in(log, "uw: "), 4) << log;
    EXPECT_NE(log.find("uw: f1 0x" + hexa(U) + want + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("uw: f2 0x" + hexa(U) + want + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("uw: f1 0x" + hexa(U + 0x100) + small + "\n"), std::string::npos) << log;
    unsetenv("QELT_UBO_WATCH");
}

// What the replay's uniform snapshot holds, as the seam gives it: one range
// per watched buffer below (null: the snapshot does not hold it).
struct SnapRange {
    uint64_t addr;
    const uint8_t* bytes;
};
std::vector<SnapRange> snap_ranges;
const uint8_t* fake_peek(uint64_t addr, uint64_t n, uint64_t)
{
    for (const SnapRange& r : snap_ranges)
        if (r.addr == addr && r.bytes && n <= 128)
            return r.bytes;
    return nullptr;
}

// The words shown come from the snapshot when it holds the buffer, and the
// verdict says whether guest memory still holds the same; the input hash of
// a snapshot-held uniform buffer is the snapshot's, unmarked.
TEST_F(CsHashDev, TheWatchShowsTheSnapshotAndWhetherTheGuestAgrees)
{
    const uint64_t U = at(0x40000);
    uint32_t guest[32], other[32];
    for (int i = 0; i < 32; i++) {
        guest[i] = 0x10203040u + (uint32_t)i;
        other[i] = 0xa0000000u + (uint32_t)i;
    }
    struct Case {
        const char* what;
        uint64_t addr;
        const uint32_t* snap;   // null: not in the snapshot
        const char* verdict;
        const uint32_t* shown;
    } cases[] = {
        {"not held", U, nullptr, "live", guest},
        {"held, guest the same", U + 0x100, guest, "snap", guest},
        {"held, guest rewritten since", U + 0x200, other, "snap (guest differs)", other},
    };
    std::string env;
    snap_ranges.clear();
    for (const Case& c : cases) {
        memcpy(host(c.addr), guest, sizeof guest);
        snap_ranges.push_back({c.addr, (const uint8_t*)c.snap});
        env += (env.empty() ? "" : ",") + hexa(c.addr);
    }
    setenv("QELT_UBO_WATCH", env.c_str(), 1);
    setenv("QELT_CS_HASH", "7100005678", 1);
    vk_cs_hash_seam_peek(fake_peek);
    VkCsHashAt a{};
    a.frame = 4;
    for (int i = 0; i < 3; i++)
        a.ubo[i] = {cases[i].addr, 128};
    std::string log = capture_stderr([&] {
        vk_ubo_watch_at(a);
        run([&](VkCommandBuffer cb, uint64_t fence) {
            a.cb = cb;
            a.fence = fence;
            return vk_cs_hash(a, 0x7100005678, 0, 0);
        });
    });
    vk_cs_hash_seam_peek(nullptr);
    unsetenv("QELT_UBO_WATCH");
    unsetenv("QELT_CS_HASH");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string want = "uw: f4 0x" + hexa(c.addr) + " " + c.verdict;
        for (int i = 0; i < 32; i++)
            want += " " + hex8(c.shown[i]);
        EXPECT_NE(log.find(want + "\n"), std::string::npos) << want << "\n" << log;
    }
    EXPECT_EQ(count_in(log, "uw: "), 3) << log;
    const std::string u = " u0=" + hexa(U) + "+80:" + hex8(fnv64_low(guest, sizeof guest) ^ 1) + " u1=" +
                          hexa(U + 0x100) + "+80:" + hex8(fnv64_low(guest, sizeof guest)) + " u2=" + hexa(U + 0x200) +
                          "+80:" + hex8(fnv64_low(other, sizeof other));
    EXPECT_NE(log.find("csh: f4 caller 0x7100005678 n1 pre" + u + "\n"), std::string::npos) << u << "\n" << log;
}

}  // namespace
