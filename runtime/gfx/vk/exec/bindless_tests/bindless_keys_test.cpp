// The key table of the bindless texture set without a device: lookups
// across collisions and deleted slots, the reuse of a deleted slot only once
// no lookup is under way, lookups racing one writer (also run under
// helgrind), and the fatal errors a bindless program's rows can meet before
// any device call. No ASan, so that helgrind can run the threads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"
#include "platform/platform.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define UNDER_VALGRIND() false
#endif

namespace {

bool under_valgrind() { return UNDER_VALGRIND(); }

struct KeysDeleter {
    void operator()(BlKeys* t) const { free(t); }
};
using Keys = std::unique_ptr<BlKeys, KeysDeleter>;

Keys fresh()
{
    BlKeys* t = (BlKeys*)malloc(sizeof(BlKeys));
    bl_keys_init(t);
    return Keys(t);
}

// n keys (views: even, above 2) whose probes all start at one home slot.
std::vector<uint64_t> colliding(uint32_t home, int n)
{
    std::vector<uint64_t> out;
    for (uint64_t k = 0x1000; (int)out.size() < n; k += 8)
        if (bl_home(k) == home)
            out.push_back(k);
    return out;
}

TEST(BindlessKeys, KeysSharingAHomeSlotAreFoundPastEachOtherAndPastDeletedSlots)
{
    Keys t = fresh();
    std::vector<uint64_t> k = colliding(0xfffe, 4);   // the probe wraps past the last slot
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(bl_put(t.get(), k[i], 100u + i), 1);
    EXPECT_EQ(t->key[0xfffe], k[0]);
    EXPECT_EQ(t->key[0xffff], k[1]);
    EXPECT_EQ(t->key[0], k[2]) << "the probe does not wrap";
    struct Case {
        const char* what;
        uint64_t key;
        int found;
        uint32_t val;
    } before[] = {
        {"first", k[0], 1, 100}, {"second", k[1], 1, 101}, {"wrapped", k[3], 1, 103},
        {"absent, same home", colliding(0xfffe, 5)[4], 0, 0}, {"absent", 0x77770, 0, 0},
    };
    for (const Case& c : before) {
        uint32_t v = 0;
        EXPECT_EQ(bl_find(t.get(), c.key, &v), c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(v, c.val) << c.what;
        }
    }
    uint32_t v = 0;
    ASSERT_EQ(bl_del(t.get(), k[1], &v), 1);
    EXPECT_EQ(v, 101u);
    EXPECT_EQ(bl_del(t.get(), k[1], &v), 0) << "deleted twice";
    EXPECT_EQ(bl_find(t.get(), k[1], &v), 0);
    ASSERT_EQ(bl_find(t.get(), k[2], &v), 1) << "a deleted slot ended the probe";
    EXPECT_EQ(v, 102u);
    EXPECT_EQ(t->readers[0] + t->readers[1], 0u) << "a lookup left its count behind";
}

// Handles come odd or even (the validation layer hands out small counters):
// a view and a sampler whose handles differ by one, or are equal, still get
// their own keys and indices, and no key is the empty or deleted mark.
TEST(BindlessKeys, ViewsAndSamplersNeverShareAKey)
{
    Keys t = fresh();
    const uint64_t handles[] = {1, 2, 3, 4, 5, 0x7f0000001001ull, 0x7f0000001000ull};
    std::vector<uint64_t> keys;
    uint32_t v = 0;
    for (uint64_t h : handles) {
        uint64_t kv = bl_view_key((VkImageView)h), ks = bl_sampler_key((VkSampler)h);
        for (uint64_t k : {kv, ks}) {
            EXPECT_NE(k, 0u);
            EXPECT_NE(k, 2u);
            for (uint64_t o : keys)
                EXPECT_NE(k, o) << "handle " << h;
            keys.push_back(k);
            ASSERT_EQ(bl_put(t.get(), k, v++), 1);
        }
    }
    v = 0;
    for (uint64_t k : keys) {
        uint32_t got = ~0u;
        ASSERT_EQ(bl_find(t.get(), k, &got), 1);
        EXPECT_EQ(got, v++);
    }
}

TEST(BindlessKeys, ADeletedSlotIsReusedOnlyAfterTheLookupsThatMaySeeItsOldKey)
{
    Keys t = fresh();
    std::vector<uint64_t> k = colliding(0x1234, 3);
    ASSERT_EQ(bl_put(t.get(), k[0], 1), 1);
    ASSERT_EQ(bl_put(t.get(), k[1], 2), 1);
    // A lookup under way since before the delete (counted under epoch 0) may
    // be about to read slot 0x1234's index.
    std::atomic_ref(t->readers[0]).store(1u, std::memory_order_seq_cst);
    uint32_t v;
    ASSERT_EQ(bl_del(t.get(), k[0], &v), 1);
    std::thread writer([&] { EXPECT_EQ(bl_put(t.get(), k[2], 3), 1); });
    // The writer has moved to epoch 1 and waits for that lookup: the slot
    // and its index are untouched.
    while (std::atomic_ref(t->epoch).load(std::memory_order_seq_cst) == 0)
        std::this_thread::yield();
    EXPECT_EQ(std::atomic_ref(t->key[0x1234]).load(std::memory_order_seq_cst), 2u);
    EXPECT_EQ(std::atomic_ref(t->val[0x1234]).load(std::memory_order_seq_cst), 1u)
        << "an index a lookup may read was overwritten";
    // Lookups that start now count under epoch 1 and do not hold it back.
    EXPECT_EQ(bl_find(t.get(), k[1], &v), 1);
    std::atomic_ref(t->readers[0]).store(0u, std::memory_order_seq_cst);
    writer.join();
    EXPECT_EQ(t->key[0x1234], k[2]) << "the deleted slot was not reused";
    ASSERT_EQ(bl_find(t.get(), k[2], &v), 1);
    EXPECT_EQ(v, 3u);
    // Nothing deleted since: the next key takes an empty slot without waiting.
    std::atomic_ref(t->readers[1]).store(1u, std::memory_order_seq_cst);
    ASSERT_EQ(bl_put(t.get(), colliding(0x1234, 4)[3], 4), 1);
    std::atomic_ref(t->readers[1]).store(0u, std::memory_order_seq_cst);
}

TEST(BindlessKeys, AFullTableRefusesAKey)
{
    Keys t = fresh();
    for (uint32_t s = 0; s < kBlSlots; s++)
        t->key[s] = 0x10000ull + 8 * s;   // every slot taken
    EXPECT_EQ(bl_put(t.get(), 0x8, 1), 0);
}

// One writer enters, deletes and enters again keys that share a few home
// slots, so that slots change hands all the time; readers look the keys up and
// must only ever see the index their key was entered with. A reader that reads
// an index while the writer gives its slot to another key (the writer
// publishing a key before its index, or reusing a slot a lookup is in) sees a
// wrong index here, and helgrind reports the index word.
//
// The race is made to happen, not left to the scheduler: the writer enters
// every key, then all four threads meet at a start barrier; the writer goes on
// for a fixed count of rounds and after that until every reader has made its
// share of lookups, and the readers look up until the writer stops. So each
// reader's lookups fall while the writer writes, however the threads are
// scheduled.
struct Race {
    BlKeys* t;
    std::vector<uint64_t> keys;
    int rounds = 0;           // the writer's rounds at the least
    long share = 0;           // lookups each reader makes while the writer writes
    std::mutex m;
    std::condition_variable cv;
    int at_start = 0;         // threads at the start barrier (m)
    std::atomic<int> readers_short{0};   // readers short of their share
    std::atomic<int> writing{1};
    std::atomic<long> wrong{0}, hits{0}, lookups{0}, puts{0}, rounds_done{0};

    void start()
    {
        std::unique_lock<std::mutex> l(m);
        if (++at_start == 4)
            cv.notify_all();
        cv.wait(l, [this] { return at_start == 4; });
    }
};

uint32_t val_of(uint64_t k, int round) { return (uint32_t)(k >> 3) * 16 + (uint32_t)(round & 15); }

void race_writer(void* p)
{
    Race* r = (Race*)p;
    for (uint64_t k : r->keys)
        bl_put(r->t, k, val_of(k, 0));
    r->start();
    int round = 1;
    for (; round <= r->rounds || r->readers_short.load() > 0; round++)
        for (size_t i = 0; i < r->keys.size(); i++) {
            uint32_t v;
            bl_del(r->t, r->keys[i], &v);
            if ((round + (int)i) % 3 == 0)
                continue;
            if (!bl_put(r->t, r->keys[i], val_of(r->keys[i], round)))
                r->wrong.fetch_add(1000000);
            r->puts.fetch_add(1, std::memory_order_relaxed);
        }
    r->rounds_done.store(round - 1);
    r->writing.store(0);
}

void race_reader(void* p)
{
    Race* r = (Race*)p;
    r->start();
    uint32_t i = (uint32_t)r->lookups.load() % (uint32_t)r->keys.size();
    long n = 0;
    while (r->writing.load()) {
        i = (i + 5) % (uint32_t)r->keys.size();
        uint32_t v;
        if (++n == r->share)
            r->readers_short.fetch_sub(1);
        if (!bl_find(r->t, r->keys[i], &v))
            continue;
        r->hits.fetch_add(1, std::memory_order_relaxed);
        if ((v >> 4) != (uint32_t)(r->keys[i] >> 3))
            r->wrong.fetch_add(1, std::memory_order_relaxed);
    }
    r->lookups.fetch_add(n, std::memory_order_relaxed);
}

TEST(BindlessThreads, LookupsRacingOneWriterSeeOnlyTheirKeysIndex)
{
    Keys t = fresh();
    Race r;
    r.t = t.get();
    r.keys = colliding(0x4000, 6);
    for (uint64_t k : colliding(0x4001, 6))
        r.keys.push_back(k);
    r.rounds = under_valgrind() ? 50 : 2000;
    r.share = under_valgrind() ? 3000 : 100000;
    r.readers_short.store(3);
    PlatThread* w = plat_thread_new(race_writer, &r, "bl writer");
    PlatThread* rd[3];
    for (PlatThread*& x : rd)
        x = plat_thread_new(race_reader, &r, "bl reader");
    for (PlatThread* x : rd)
        plat_thread_join(x);
    plat_thread_join(w);
    EXPECT_EQ(r.wrong.load(), 0) << "lookups answered another key's index";
    EXPECT_GE(r.lookups.load(), 3 * r.share);
    EXPECT_GE(r.rounds_done.load(), r.rounds);
    EXPECT_GT(r.hits.load(), 0);
    EXPECT_GT(r.puts.load(), 0);
    EXPECT_EQ(t->readers[0] + t->readers[1], 0u);
}

// ---- Rows: what is fatal before any device call -----------------------------------------
struct RowPipe {
    GfxShaderRes res{};
    VkPipeBinding b{};
    VkPipeInfo info{};
    VkDescSlot d[2]{};

    RowPipe(int kind, int binding, uint32_t type, uint16_t count = 1)
    {
        res.binding = (uint16_t)binding;
        res.type = (uint16_t)type;
        res.flags = kind == 2 ? 0x80 : 0;
        res.slot = 0;
        res.cbuf_slot = -1;
        res.samp_slot = -1;
        b.binding = 1;
        b.stage = 5;
        b.kind = (uint8_t)kind;
        b.type = kind == 2 ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        b.count = count;
        b.res = &res;
        b.row = 1;
        info.bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
        info.n_bindings = 1;
        info.bindings = &b;
        info.bl = 2;
    }
};

TEST(BindlessRowsDeath, RowsFailWithTheirMessages)
{
    struct Case {
        const char* what;
        int kind, binding;
        uint32_t type;
        uint16_t count;
        int sampler;
        const char* message;
    } cases[] = {
        {"a bank at entry 64", 0, 64, 0, 1, 0, "vk: QELT_BINDLESS: binding 64 past the row"},
        {"a texture at entry 64", 2, 64, 3, 1, 1, "vk: QELT_BINDLESS: binding 64 past the row"},
        {"a 1D texture", 2, 3, 1, 1, 1, "vk: QELT_BINDLESS: texture type 0x1 has no array"},
        {"a texel buffer", 2, 3, 2, 1, 1, "vk: QELT_BINDLESS: texture type 0x2 has no array"},
        {"a multisample 2D texture", 2, 3, 0x203, 1, 1, "vk: QELT_BINDLESS: texture type 0x203 has no array"},
        {"a texture without its sampler", 2, 3, 3, 1, 0, "vk: QELT_BINDLESS: a texture without a sampler \\(separate\\)"},
    };
    for (const Case& c : cases) {
        RowPipe p(c.kind, c.binding, c.type, c.count);
        if (c.sampler)
            p.d[0].image.sampler = p.d[1].image.sampler = (VkSampler)(uintptr_t)0x5000;
        BlEntry e[2][kBlRowEntries];
        uint32_t span[2];
        EXPECT_DEATH(vk_exec_bl_entries(&p.info, p.d, e, span), c.message) << c.what;
    }
}

TEST(BindlessRowsDeath, ABindlessProgramWithoutTheSettingIsFatal)
{
    unsetenv("QELT_BINDLESS");
    vk_exec_knobs_read();
    RowPipe p(0, 1, 0);
    EXPECT_DEATH(
        {
            VkExec* ex = (VkExec*)calloc(1, sizeof(VkExec));
            vk_exec_bl_rows(ex, &p.info, p.d);
        },
        "vk: a bindless program \\(SM86_BINDLESS\\) without QELT_BINDLESS=1");
}

TEST(BindlessRowsDeath, BindlessRowsAndTheDrawCacheDoNotCombine)
{
    EXPECT_DEATH(
        {
            setenv("QELT_BINDLESS", "1", 1);
            setenv("QELT_DRAW_CACHE", "1", 1);
            vk_exec_knobs_read();
            vk_bindless_on();
        },
        "vk: QELT_BINDLESS and QELT_DRAW_CACHE do not combine");
}

TEST(BindlessSettings, OnlyAnIntegerAboveZeroTurnsItOn)
{
    // Each value in a child of its own, which reads the settings again.
    struct Case {
        const char* value;
        int on;
    } cases[] = {{"1", 1}, {"2", 1}, {"0", 0}, {"-1", 0}, {"", 0}, {"yes", 0}};
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                setenv("QELT_BINDLESS", c.value, 1);
                unsetenv("QELT_DRAW_CACHE");
                vk_exec_knobs_read();
                int on = vk_bindless_on();
                VkBufferUsageFlags u = vk_bda_usage();
                VkMemoryAllocateFlagsInfo f{};
                int x = 7;
                const void* chain = vk_bda_chain(&x, &f);
                int ok = on == c.on && u == (c.on ? (VkBufferUsageFlags)VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT : 0u) &&
                         (c.on ? chain == &f && f.pNext == &x && f.flags == VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT &&
                                     f.sType == VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO
                               : chain == &x);
                exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << "QELT_BINDLESS=\"" << c.value << "\"";
    }
}

}  // namespace
