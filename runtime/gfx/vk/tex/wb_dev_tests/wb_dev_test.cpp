// Write-back of GPU-written textures on lavapipe (validation on) over a
// guest heap: the test fills a mirrored texture's image with its own copy
// (standing in for the GPU's render), marks it GPU-written and asks for the
// write-back; the storage must then hold those texels in the texture's NVN
// layout, worked out here by hand (pitch rows of the stride; block-linear
// GOBs of 64 bytes x 8 rows).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/dev_fixture/tex_dev_fixture.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "gfx/vk/tex/vk_tex_knobs.h"
#include "run.h"

namespace {

using tex_dev::kMods;
using tex_dev::MiB;

struct WriteBack : tex_dev::HeapAndPool {
    // An RGBA8 2D texture of one level at byte off of the pool.
    tex_t texture(uint64_t off, uint32_t w, uint32_t h, int flags = 0)
    {
        tex_t t;
        memset(&t, 0, sizeof t);
        t.pool = &pool;
        t.mem = pool.mem + off;
        t.d.target = 1;
        t.d.format = 37;
        t.d.flags = flags;
        t.d.width = w;
        t.d.height = h;
        t.d.depth = 1;
        t.d.levels = 1;
        nvn_tex_layout(&t.d, &t.L);
        return t;
    }
    // Marks t GPU-written and puts px (w x h RGBA8 texels, rows packed) into
    // level 0 of its image with the test's own buffer-to-image copy.
    const VkTexImage* rendered(const tex_t& t, const std::vector<uint8_t>& px)
    {
        const VkTexImage* img = vk_texture_get(&t);
        EXPECT_NE(img, nullptr);
        if (!img)
            return nullptr;
        EXPECT_TRUE(img->mirrored);
        vk_texture_gpu_written(&t);
        VkBuffer buf;
        VmaAllocation alloc;
        uint8_t* map = (uint8_t*)vk_staging(px.size(), &buf, &alloc);
        memcpy(map, px.data(), px.size());
        vmaFlushAllocation(vk_ctx()->vma, alloc, 0, VK_WHOLE_SIZE);
        VkCommandBuffer cb = vk_upload_begin();
        barrier(cb);
        VkBufferImageCopy r{};
        r.imageSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        r.imageSubresource.layerCount = 1;
        r.imageExtent = {t.d.width, t.d.height, 1};
        vkCmdCopyBufferToImage(cb, buf, img->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
        barrier(cb);
        vk_upload_end();
        vk_upload_flush(1);
        vmaDestroyBuffer(vk_ctx()->vma, buf, alloc);
        return img;
    }
    static void barrier(VkCommandBuffer cb) { tex_dev::full_barrier(cb); }
    static uint64_t addr(const tex_t& t) { return (uint64_t)(uintptr_t)t.mem; }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(seed + i * 7 + (i >> 8));
    return v;
}

// Where byte x of row y of a block-linear surface one GOB (64 bytes) wide
// lands: GOBs of 512 bytes stacked by rows of 8, whatever the block height;
// inside a GOB, x bits 0-3 in bits 0-3, y bits 0-1 in bits 4-5, x bit 4 in
// bit 6, y bit 2 in bit 7, x bit 5 in bit 8.
uint64_t gob_offset(uint64_t x, uint64_t y)
{
    return (y / 8) * 512 + ((x & 15) | (y & 3) << 4 | (x & 16) << 2 | (y & 4) << 5 | (x & 32) << 3);
}

// Outside a submission's recording a GPU write carries fence 0; this stands
// for one recorded in the submission of fence f.
void written_at(const VkTexImage* img, uint64_t f)
{
    vk_texture_lock();
    Tex* e = (Tex*)img;
    e->gpu_fence = f;
    e->wr_fence.store(f);
    vk_texture_unlock();
}

TEST_F(WriteBack, AGpuWrittenTextureIsStoredInItsNvnLayoutBeforeTheCpuReadsIt)
{
    // A block-linear 16x16 RGBA8 texture (64-byte rows: one GOB wide) and a
    // pitch 40x10 one (stride 160).
    tex_t bl = texture(0, 16, 16);
    tex_t lin = texture(64 * 1024, 40, 10, 0x10);
    ASSERT_EQ(nvn_tex_linear_stride(&lin.d), 160u);
    ASSERT_GE(bl.L.size, 1024u);
    std::vector<uint8_t> pb = pattern(16 * 16 * 4, 3), pl = pattern(40 * 10 * 4, 11);
    const VkTexImage* ib = rendered(bl, pb);
    const VkTexImage* il = rendered(lin, pl);
    ASSERT_TRUE(ib && il);
    written_at(ib, 7);
    written_at(il, 9);
    EXPECT_EQ(vk_texture_dirty_fence(addr(bl), bl.L.size), 7u);
    EXPECT_EQ(vk_texture_dirty_fence(addr(bl), addr(lin) + 1 - addr(bl)), 9u) << "the later of both";

    struct {
        const tex_t* t;
        const char* what;
    } cases[] = {{&bl, "block-linear"}, {&lin, "pitch"}};
    for (auto& c : cases) {
        EXPECT_EQ(vk_texture_cpu_stale(addr(*c.t), 1), 1) << c.what;
        EXPECT_EQ(vk_texture_cpu_stale(addr(*c.t) + c.t->L.size - 1, 16), 1) << c.what << ": the last byte";
        EXPECT_EQ(vk_texture_cpu_stale(addr(*c.t), 0), 0) << c.what << ": an empty range";
    }
    EXPECT_EQ(vk_texture_cpu_stale(addr(bl) + bl.L.size, 64), 0) << "just past the block-linear storage";

    // One read over both writes both back.
    vk_texture_write_back(addr(bl), addr(lin) + lin.L.size - addr(bl));
    for (uint64_t y = 0; y < 16; y++)
        for (uint64_t x = 0; x < 64; x++)
            ASSERT_EQ(bl.mem[gob_offset(x, y)], pb[y * 64 + x]) << "block-linear byte " << x << " of row " << y;
    for (uint64_t y = 0; y < 10; y++)
        EXPECT_EQ(memcmp(lin.mem + y * 160, &pl[y * 160], 160), 0) << "pitch row " << y;
    for (auto& c : cases)
        EXPECT_EQ(vk_texture_cpu_stale(addr(*c.t), c.t->L.size), 0) << c.what << " is clean once stored";
}

TEST_F(WriteBack, ARangeNotWrittenByTheGpuIsNotStaleAndLeavesOthersDirty)
{
    tex_t a = texture(0, 16, 16), b = texture(256 * 1024, 16, 16);
    memset(a.mem, 0x5a, a.L.size);
    memset(b.mem, 0x5a, b.L.size);
    mem_mark(addr(a), a.L.size);
    mem_mark(addr(b), b.L.size);
    std::vector<uint8_t> px = pattern(16 * 16 * 4, 1);
    ASSERT_NE(rendered(a, px), nullptr);
    ASSERT_NE(vk_texture_get(&b), nullptr);   // b is only sampled

    // Ranges between and beyond: nothing stale, nothing to wait for.
    uint64_t gap = addr(a) + a.L.size;
    EXPECT_EQ(vk_texture_cpu_stale(gap, addr(b) - gap), 0);
    EXPECT_EQ(vk_texture_dirty_fence(gap, addr(b) - gap), 0u);
    EXPECT_EQ(vk_texture_cpu_stale(addr(b), b.L.size), 0) << "a texture only sampled is not stale";

    // A read of b's range writes nothing back: a stays dirty, its storage as
    // the CPU left it.
    vk_texture_write_back(addr(b), b.L.size);
    EXPECT_EQ(vk_texture_cpu_stale(addr(a), a.L.size), 1);
    std::vector<uint8_t> old(a.L.size, 0x5a), bs(b.L.size, 0x5a);
    EXPECT_EQ(memcmp(a.mem, old.data(), old.size()), 0);
    EXPECT_EQ(memcmp(b.mem, bs.data(), bs.size()), 0);
}

TEST_F(WriteBack, TwoTexturesSharingStorageStoreTheNewerGpuWriteLast)
{
    // 16x16 first, then 16x8 over its first eight rows.
    tex_t big = texture(0, 16, 16), small = texture(0, 16, 8);
    std::vector<uint8_t> pbig = pattern(16 * 16 * 4, 21), psmall = pattern(16 * 8 * 4, 99);
    ASSERT_NE(rendered(big, pbig), nullptr);
    ASSERT_NE(rendered(small, psmall), nullptr);
    vk_texture_write_back(addr(big), big.L.size);
    for (uint64_t y = 0; y < 16; y++)
        for (uint64_t x = 0; x < 64; x++) {
            uint8_t want = y < 8 ? psmall[y * 64 + x] : pbig[y * 64 + x];
            ASSERT_EQ(big.mem[gob_offset(x, y)], want) << "byte " << x << " of row " << y;
        }
}

// An older and a newer render sharing storage, both over 64 KiB: 16 x 4096
// and 16 x 2048 texels at one address, one GOB wide, so the newer one's
// storage is the first half of the older one's. The storage must end with
// the newer rows over the older ones, whichever write-back comes first.
struct Shared : WriteBack {
    tex_t older{}, newer{};
    std::vector<uint8_t> po = pattern(16 * 4096 * 4, 21), pn = pattern(16 * 2048 * 4, 99);
    void render_both()
    {
        older = texture(0, 16, 4096);   // the pool exists once SetUp ran
        newer = texture(0, 16, 2048);
        ASSERT_EQ(newer.L.size * 2, older.L.size);
        memset(older.mem, 0x5a, older.L.size);
        mem_mark(addr(older), older.L.size);
        const VkTexImage* a = rendered(older, po);
        ASSERT_NE(a, nullptr);
        written_at(a, 5);
        const VkTexImage* b = rendered(newer, pn);
        ASSERT_NE(b, nullptr);
        written_at(b, 9);
        ASSERT_NE(a, b);
    }
    void expect_newer_over_older(const char* what)
    {
        for (uint64_t y = 0; y < 4096; y++)
            for (uint64_t x = 0; x < 64; x++) {
                uint8_t want = y < 2048 ? pn[y * 64 + x] : po[y * 64 + x];
                ASSERT_EQ(older.mem[gob_offset(x, y)], want) << what << ": byte " << x << " of row " << y;
            }
        EXPECT_EQ(vk_texture_cpu_stale(addr(older), older.L.size), 0) << what;
    }
};

// A read of the older record's own half: storing it alone would make the
// newer record's pages look rewritten by the CPU, and its render would be
// dropped at the next read.
TEST_F(Shared, AReadOfOneRecordStoresTheRecordsSharingItsStorageInOrder)
{
    render_both();
    uint64_t tail = addr(older) + newer.L.size;
    EXPECT_EQ(vk_texture_dirty_fence(tail, 4096), 9u) << "the newer render is stored too, so it is waited for";
    vk_texture_write_back(tail, 4096);
    vk_texture_write_back(addr(older), older.L.size);   // the whole storage read
    expect_newer_over_older("a read of the older one's half");
}

// The released older record goes over the byte cap of released textures,
// and the newer one wrote over only half of its storage: the other half is
// the older render, still owed to the storage.
TEST_F(Shared, AReleasedRenderWrittenOverInPartIsStoredBeforeTheLaterOne)
{
    setenv("QELT_TEX_RELEASED_MIB", "1", 1);
    vk_tex_knobs_read();
    tex_evict_test_reset();
    render_both();
    vk_texture_release(&older);
    // GPU-only textures of 4 MiB, far from the pool, take the released
    // bytes past the 64 MiB after which the written-over search runs.
    std::vector<tex_t> fill(17);
    for (int i = 0; i < 17; i++) {
        tex_t& t = fill[i];
        memset(&t, 0, sizeof t);
        t.mem = (uint8_t*)(uintptr_t)(0x7000000000ull + (uint64_t)i * (8 << 20));
        t.d.target = 1;
        t.d.format = 37;
        t.d.width = t.d.height = 1024;
        t.d.depth = 1;
        t.d.levels = 1;
        nvn_tex_layout(&t.d, &t.L);
        ASSERT_NE(vk_texture_get(&t), nullptr) << i;
    }
    for (tex_t& t : fill)
        vk_texture_release(&t);
    uint64_t ev, evb, on, ob;
    tex_evict_counts(&ev, &evb, &on, &ob);
    EXPECT_EQ(on, 1u) << "the older record leaves the released list";
    vk_texture_lock();
    EXPECT_EQ(entries_at(addr(older))->next_at, nullptr) << "only the newer record is left at the address";
    vk_texture_unlock();
    EXPECT_EQ(vk_texture_cpu_stale(addr(older) + newer.L.size, 4096), 1) << "its half is still owed";

    gfx_vulkan_backend.cpu_synced(9);
    expect_newer_over_older("at the fence wait");
    EXPECT_EQ(tex_retired_n, 0) << "stored, it goes";
    unsetenv("QELT_TEX_RELEASED_MIB");
    vk_tex_knobs_read();
    tex_evict_test_reset();
}

TEST_F(WriteBack, SmallTexturesAreStoredOnceTheCpuWaitedForTheirFence)
{
    tex_t t = texture(0, 16, 16);
    std::vector<uint8_t> px = pattern(16 * 16 * 4, 7);
    const VkTexImage* img = rendered(t, px);
    ASSERT_NE(img, nullptr);
    uint64_t f = 5;
    written_at(img, f);
    EXPECT_EQ(vk_texture_small_dirty(), 1);

    // A wait for an earlier fence leaves it for later.
    vk_texture_write_back_small(f - 1);
    EXPECT_EQ(vk_texture_small_dirty(), 1);
    EXPECT_EQ(vk_texture_cpu_stale(addr(t), t.L.size), 1);
    EXPECT_NE(t.mem[gob_offset(5, 3)], px[3 * 64 + 5]);

    vk_texture_write_back_small(f);
    EXPECT_EQ(vk_texture_small_dirty(), 0);
    EXPECT_EQ(vk_texture_cpu_stale(addr(t), t.L.size), 0);
    for (uint64_t y = 0; y < 16; y++)
        for (uint64_t x = 0; x < 64; x++)
            ASSERT_EQ(t.mem[gob_offset(x, y)], px[y * 64 + x]) << "byte " << x << " of row " << y;
}

TEST_F(WriteBack, StorageTheCpuRewroteAfterTheGpuWriteKeepsTheCpuBytes)
{
    // 64 KiB: whole pages of its own, so the page rule decides alone.
    tex_t t = texture(512 * 1024, 128, 128);
    ASSERT_EQ(t.L.size % 4096, 0u);
    std::vector<uint8_t> px = pattern(128 * 128 * 4, 5);
    ASSERT_NE(rendered(t, px), nullptr);
    memset(t.mem, 0x3c, t.L.size);
    mem_mark(addr(t), t.L.size);
    vk_texture_write_back(addr(t), t.L.size);
    std::vector<uint8_t> cpu(t.L.size, 0x3c);
    EXPECT_EQ(memcmp(t.mem, cpu.data(), cpu.size()), 0) << "the CPU's bytes stay";
    EXPECT_EQ(vk_texture_cpu_stale(addr(t), t.L.size), 0) << "and the texture is no longer dirty";
}

// The replay's submission data (QELT_SUBMIT_DATA) counts the time of a
// mirrored texture's once-per-submission check, the upload it makes
// included, only while it is on.
TEST_F(WriteBack, SubmissionDataCountsTheTextureChecksOnlyWhileItIsOn)
{
    tex_t t = texture(256 * 1024, 64, 64);
    vk_texture_register(5, &t, nullptr);
    int on0 = vk_exec_sd_on.load();
    struct Row {
        int on;
        uint8_t fill;
    } rows[] = {{0, 0x21}, {1, 0x42}, {0, 0x63}, {1, 0x84}};
    for (const Row& r : rows) {
        vk_exec_sd_on.store(r.on);
        memset(t.mem, r.fill, t.L.size);   // changed storage: the check uploads it
        mem_mark(addr(t), t.L.size);
        vk_texture_new_submit();
        uint64_t ns0 = vk_exec_sd_fresh_ns.load();
        const VkTexImage* img = vk_texture_by_id(5, nullptr, nullptr);
        ASSERT_NE(img, nullptr);
        ASSERT_TRUE(img->mirrored);
        uint64_t grew = vk_exec_sd_fresh_ns.load() - ns0;
        if (r.on)
            EXPECT_GT(grew, 0u) << "fill " << (int)r.fill;
        else
            EXPECT_EQ(grew, 0u) << "fill " << (int)r.fill;
        EXPECT_EQ(tex_dev::raw_level(img, 0, 0, 64, 64, 4)[0], r.fill) << "the check uploaded the new bytes";
    }
    vk_exec_sd_on.store(on0);
}

// A recorder that lists its repeated notes (vk_texture_gpu_notes) leaves the
// stamps of the submission's last write to the list's owner: a CPU write
// between the first and a listed later GPU write of one submission is older
// than the GPU's render once the list is handed on, as it is without a list,
// and stays the newer one while the list is held back.
TEST_F(WriteBack, ARepeatedNoteListedForItsSubmissionStampsTheWriteOnceHandedOn)
{
    struct {
        int hand_on;
        uint8_t seed;
        const char* what;
    } cases[] = {{1, 5, "handed on: the GPU's render is stored"}, {0, 9, "held back: the CPU's bytes stay"}};
    uint64_t off = 512 * 1024;
    for (auto& c : cases) {
        // Pitch 128 x 128 RGBA8: 512-byte rows, 64 KiB of whole pages.
        tex_t t = texture(off, 128, 128, 0x10);
        off += t.L.size;
        const uint64_t stride = nvn_tex_linear_stride(&t.d);
        ASSERT_EQ(stride, 512u);
        ASSERT_EQ(t.L.size, 64u * 1024);
        std::vector<uint8_t> px = pattern(128 * 128 * 4, c.seed);
        const VkTexImage* img = rendered(t, px);
        ASSERT_NE(img, nullptr);
        written_at(img, 7);   // the first write of submission 7
        memset(t.mem, 0x3c, t.L.size);
        mem_mark(addr(t), t.L.size);

        VkTexNotes l{};
        l.fence = 7;
        vk_texture_gpu_notes(&l);
        vk_texture_gpu_written(&t);
        vk_texture_gpu_written(&t);
        vk_texture_gpu_notes(nullptr);
        ASSERT_EQ(l.n, 1) << c.what << ": listed once";
        EXPECT_EQ(l.t[0], &t);
        if (c.hand_on)
            vk_texture_gpu_written(l.t[0]);

        vk_texture_write_back(addr(t), t.L.size);
        for (uint64_t y = 0; y < 128; y++)
            for (uint64_t x = 0; x < 512; x++)
                ASSERT_EQ(t.mem[y * stride + x], c.hand_on ? px[y * 512 + x] : 0x3c)
                    << c.what << ": byte " << x << " of row " << y;
    }
}

TEST_F(WriteBack, ANoteOfAnotherSubmissionOrPastAFullListIsMadeAtOnce)
{
    tex_t t[VkTexNotes::CAP + 1];
    for (int i = 0; i <= VkTexNotes::CAP; i++) {
        t[i] = texture((uint64_t)i * 4096, 16, 16);
        const VkTexImage* img = rendered(t[i], pattern(16 * 16 * 4, (uint8_t)i));
        ASSERT_NE(img, nullptr);
        written_at(img, 7);
    }
    VkTexNotes l{};
    l.fence = 8;
    vk_texture_gpu_notes(&l);
    vk_texture_gpu_written(&t[0]);
    EXPECT_EQ(l.n, 0) << "first noted by submission 7, not by the list's 8";
    l.fence = 7;
    for (auto& x : t)
        vk_texture_gpu_written(&x);
    vk_texture_gpu_notes(nullptr);
    EXPECT_EQ(l.n, VkTexNotes::CAP) << "the last one past the full list is noted at once";
}

TEST_F(WriteBack, ADestroyedTextureLeavesTheOwnedList)
{
    tex_t a = texture(0, 16, 16), b = texture(4096, 16, 16);
    ASSERT_NE(rendered(a, pattern(16 * 16 * 4, 1)), nullptr);
    ASSERT_NE(rendered(b, pattern(16 * 16 * 4, 2)), nullptr);
    ASSERT_EQ(vk_texture_cpu_stale(addr(a), 8192), 1);
    vk_upload_flush(1);
    vk_texture_shutdown();   // destroys every record
    EXPECT_EQ(vk_texture_cpu_stale(addr(a), 8192), 0);
    EXPECT_EQ(vk_texture_dirty_fence(addr(a), 8192), 0u);
    // A new GPU write at the same storage is listed afresh.
    ASSERT_NE(rendered(a, pattern(16 * 16 * 4, 3)), nullptr);
    EXPECT_EQ(vk_texture_cpu_stale(addr(a), a.L.size), 1);
    EXPECT_EQ(vk_texture_cpu_stale(addr(b), b.L.size), 0);
}

} // namespace

namespace {

// The record whose rows a write-back is reading is destroyed while the
// texture lock is given up, and a new GPU-written record of the same texture
// is made (most likely at the freed record's heap address): the old rows must
// not land in the storage; the new record keeps its own write-back.
struct Replaced : WriteBack {
    static Replaced* self;
    tex_t t{};
    std::vector<uint8_t> newer;
    const Tex* old_rec = nullptr;
    const Tex* new_rec = nullptr;
    static void swap_records(void)
    {
        tex_wb_unlocked_seam = nullptr;
        Replaced* r = self;
        vk_texture_lock();
        Tex* e = entries_at(addr(r->t));
        r->old_rec = e;
        destroy_tex(e);
        vk_texture_unlock();
        r->new_rec = (const Tex*)r->rendered(r->t, r->newer);
    }
};
Replaced* Replaced::self;

TEST_F(Replaced, ARecordMadeAgainWhileAWriteBackWaitsDoesNotTakeTheOldRows)
{
    t = texture(0, 16, 16);
    std::vector<uint8_t> older = pattern(16 * 16 * 4, 21);
    newer = pattern(16 * 16 * 4, 99);
    ASSERT_NE(rendered(t, older), nullptr);
    std::vector<uint8_t> before(t.mem, t.mem + t.L.size);
    self = this;
    tex_wb_unlocked_seam = swap_records;
    vk_texture_write_back(addr(t), t.L.size);
    ASSERT_NE(new_rec, nullptr);
    if (new_rec != old_rec)
        printf("note: the new record did not take the old one's address; the check below still holds\n");
    EXPECT_EQ(memcmp(t.mem, before.data(), before.size()), 0) << "the destroyed record's rows were stored";
    EXPECT_EQ(vk_texture_cpu_stale(addr(t), t.L.size), 1) << "the new record still owes its write-back";
    vk_texture_write_back(addr(t), t.L.size);
    for (uint64_t y = 0; y < 16; y++)
        for (uint64_t x = 0; x < 64; x++)
            ASSERT_EQ(t.mem[gob_offset(x, y)], newer[y * 64 + x]) << "byte " << x << " of row " << y;
}

}  // namespace

namespace {

// GPU clears of mirrored textures, stored through the back end's notices.
// The expected storage is the texture layer's own swizzle of a linear image
// of the clear colour, over the bytes the storage held before.
struct Cleared : WriteBack {
    static constexpr uint8_t kOld = 0x11;
    // The colour as UNORM bytes, and as the floats that clear to exactly them.
    static constexpr uint8_t kColour[4] = {51, 102, 204, 255};

    // t with storage kOld, used, marked GPU-written and cleared on the GPU.
    const VkTexImage* cleared(const tex_t& t)
    {
        memset(t.mem, kOld, t.L.size);
        mem_mark(addr(t), t.L.size);
        const VkTexImage* img = vk_texture_get(&t);
        EXPECT_NE(img, nullptr);
        if (!img)
            return nullptr;
        EXPECT_TRUE(img->mirrored);
        vk_texture_gpu_written(&t);
        VkClearColorValue c{};
        for (int i = 0; i < 4; i++)
            c.float32[i] = kColour[i] / 255.0f;
        VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkCommandBuffer cb = vk_upload_begin();
        barrier(cb);
        vkCmdClearColorImage(cb, img->image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &range);
        barrier(cb);
        vk_upload_end();
        vk_upload_flush(1);
        return img;
    }
    // What the storage of t must hold once the clear is stored.
    static std::vector<uint8_t> expected(const tex_t& t)
    {
        uint64_t pitch = (uint64_t)t.d.width * 4;
        std::vector<uint8_t> lin(pitch * t.d.height), out(t.L.size, kOld);
        for (size_t i = 0; i < lin.size(); i++)
            lin[i] = kColour[i % 4];
        EXPECT_EQ(nvn_swizzle(&t.d, 0, 0, lin.data(), pitch, out.data()), 0);
        return out;
    }
    // Releases t and makes a record of another shape at its storage, which
    // replaces the released one; t's storage must still be stale.
    void replace(const tex_t& t)
    {
        vk_texture_release(&t);
        tex_t u = texture(addr(t) - (uint64_t)(uintptr_t)pool.mem, t.d.width / 2, t.d.height / 2);
        const VkTexImage* n = vk_texture_get(&u);
        ASSERT_NE(n, nullptr);
        vk_texture_lock();
        EXPECT_EQ((const VkTexImage*)entries_at(addr(t)), n);
        EXPECT_EQ(entries_at(addr(t))->next_at, nullptr) << "the released record left the address";
        vk_texture_unlock();
        EXPECT_EQ(vk_texture_cpu_stale(addr(t), t.L.size), 1) << "its render is still owed to the storage";
    }
};

TEST_F(Cleared, AClearReachesTheStorageInItsNvnLayoutAlsoWhenANewRecordReplacedTheReleasedOne)
{
    struct {
        const char* what;
        uint32_t side;   // RGBA8: 64 is 16 KiB (small), 256 is 256 KiB
        bool replaced;
        bool at_fence;   // stored at the CPU's fence wait, else at the guest read
    } cases[] = {
        {"live, at the guest read", 64, false, false},
        {"replaced, at the guest read", 64, true, false},
        {"replaced, large, at the fence wait", 256, true, true},
    };
    uint64_t off = 0;
    for (auto& c : cases) {
        tex_t t = texture(off, c.side, c.side);
        off += (t.L.size + 0xffff) & ~0xffffull;
        ASSERT_NE(cleared(t), nullptr) << c.what;
        if (c.replaced)
            replace(t);
        if (c.at_fence) {
            ASSERT_EQ(vk_texture_small_dirty(), 1) << c.what;
            gfx_vulkan_backend.cpu_synced(0);
        } else {
            gfx_vulkan_backend.guest_read(addr(t), t.L.size);
        }
        std::vector<uint8_t> want = expected(t);
        EXPECT_EQ(memcmp(t.mem, want.data(), want.size()), 0) << c.what;
        EXPECT_EQ(vk_texture_cpu_stale(addr(t), t.L.size), 0) << c.what;
        EXPECT_EQ(tex_retired_n, 0) << c.what << ": stored, the replaced record goes";
    }
}

TEST_F(Cleared, AReplacedRecordTheCpuRewroteOrWhosePoolWentAwayStoresNothing)
{
    // 64 KiB: pages of its own, so the page rule alone sees the CPU's write.
    tex_t t = texture(0, 128, 128);
    ASSERT_NE(cleared(t), nullptr);
    replace(t);
    memset(t.mem, 0x3c, t.L.size);
    mem_mark(addr(t), t.L.size);
    gfx_vulkan_backend.cpu_synced(0);
    std::vector<uint8_t> cpu(t.L.size, 0x3c);
    EXPECT_EQ(memcmp(t.mem, cpu.data(), cpu.size()), 0) << "the CPU's bytes stay";
    EXPECT_EQ(tex_retired_n, 0) << "its mark dropped, the replaced record goes";

    tex_t g = texture(1 * MiB, 128, 128);
    ASSERT_NE(cleared(g), nullptr);
    replace(g);
    vk_texture_range_gone(addr(g), g.L.size, nullptr);
    EXPECT_EQ(tex_retired_n, 0);
    EXPECT_EQ(vk_texture_cpu_stale(addr(g), g.L.size), 0) << "nothing is owed to storage that is gone";
    gfx_vulkan_backend.cpu_synced(0);
    std::vector<uint8_t> old(g.L.size, kOld);
    EXPECT_EQ(memcmp(g.mem, old.data(), old.size()), 0);
}

using ClearedDeathTest = Cleared;

// A write-back waits for its reads with the texture lock given up and the
// write-back lock held; meanwhile another thread replaces the released record
// being read. The replacement must not wait for the write-back lock (the
// write-back waits for it here: a deadlock), and the record's rows, read
// before it was replaced, are stored.
TEST_F(ClearedDeathTest, AReplacementDuringAWriteBackNeitherWaitsForItNorLosesTheRows)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static Cleared* self;
    static tex_t t;
    self = this;
    EXPECT_EXIT(
        {
            std::thread watchdog([] {
                sleep(10);
                _exit(3);
            });
            watchdog.detach();
            t = texture(0, 64, 64);
            if (!cleared(t))
                _exit(4);
            tex_wb_unlocked_seam = [] {
                tex_wb_unlocked_seam = nullptr;
                std::thread other([] {
                    vk_texture_release(&t);
                    tex_t u = self->texture(0, 32, 32);
                    vk_texture_get(&u);
                });
                other.join();
            };
            vk_texture_write_back(addr(t), t.L.size);
            if (tex_retired_n != 0)
                _exit(5);
            std::vector<uint8_t> want = expected(t);
            _exit(memcmp(t.mem, want.data(), want.size()) ? 6 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// The stale and fence queries over bare records (no image, no device) that
// overlap, nest and share addresses, against a plain overlap test of every
// record, before and after records leave the list.
TEST(OwnedList, StaleAndFenceQueriesMatchEveryRecordsOverlapAsRecordsComeAndGo)
{
    struct R {
        uint64_t lo, size;
        int dirty;
    } rs[] = {
        {0x10000, 0x100000, 1},   // spans all of the next four
        {0x20000, 0x1000, 0},
        {0x30000, 0x1000, 1},
        {0x30000, 0x4000, 0},     // same start as the one before
        {0x40000, 0x800, 1},
        {0x200000, 0x1000, 0},    // clean and long, over a dirty one
        {0x200000, 0x40000, 0},
        {0x220000, 0x1000, 1},
        {0x400000, 0x10, 1},
    };
    // Entered from the last: each one goes in ahead of those listed.
    std::vector<Tex*> recs;
    tex_lock_excl();
    uint64_t f = 1;
    for (const R& r : std::vector<R>(std::rbegin(rs), std::rend(rs))) {
        Tex* e = new Tex{};
        e->key.addr = e->pub.addr = r.lo;
        e->pub.mirrored = 1;
        e->t.L.size = r.size;
        e->gpu_dirty = (uint8_t)r.dirty;
        e->gpu_fence = f++;
        own_add(e);
        recs.push_back(e);
    }
    tex_unlock_excl();
    auto check = [&](const char* when) {
        for (uint64_t a = 0x8000; a < 0x480000; a += 0x800)
            for (uint64_t n : {1ull, 0x800ull, 0x30000ull}) {
                int want = 0;
                uint64_t want_f = 0;
                for (Tex* e : recs)
                    if (e->listed && e->gpu_dirty && e->key.addr < a + n && a < e->key.addr + e->t.L.size) {
                        want = 1;
                        want_f = std::max(want_f, e->gpu_fence);
                    }
                ASSERT_EQ(vk_texture_cpu_stale(a, n), want) << when << ": " << std::hex << a << "+" << n;
                ASSERT_EQ(vk_texture_dirty_fence(a, n), want_f) << when << ": " << std::hex << a << "+" << n;
            }
    };
    check("all listed");
    tex_lock_excl();
    own_remove(recs[8]);   // the long one first: what it covered must still be found
    own_remove(recs[2]);
    tex_unlock_excl();
    check("two removed");
    tex_lock_excl();
    for (Tex* e : recs) {
        own_remove(e);
        delete e;
    }
    tex_unlock_excl();
    EXPECT_EQ(vk_texture_cpu_stale(0, UINT64_MAX), 0);
}

}  // namespace
