// The autosave rounds (interval setting, when a save is due, the key flush,
// compaction of a large new-pipelines file) and the save of the exit work.
#include <unistd.h>

#include "cache_tests/cache_fixture.h"
#include "platform/platform.h"

namespace {

// One record waiting for the keys file: a flush writes every waiting record.
void pend_record(uint8_t tag)
{
    plat_mutex_lock(&g_pipe.lock);
    KeyRec* p = (KeyRec*)realloc(g_keys.pend, (g_keys.pend_n + 1) * sizeof(KeyRec));
    memset(&p[g_keys.pend_n], 0, sizeof(KeyRec));
    p[g_keys.pend_n].vs[0] = tag;
    g_keys.pend = p;
    g_keys.pend_cap = ++g_keys.pend_n;
    plat_mutex_unlock(&g_pipe.lock);
}

bool has(const std::string& log, const std::string& what) { return log.find(what) != std::string::npos; }
uint64_t now_ms() { return plat_now_ns() / 1000000; }

TEST(AutosaveInterval, SettingValues)
{
    struct Case {
        const char* value;
        uint64_t ms;
        const char* log;   // "" for no line
    } cases[] = {
        {nullptr, 20000, ""},
        {"", 20000, ""},
        {"20", 20000, ""},
        {"5", 5000, "vk_pipeline: autosave every 5 s (QELT_PIPE_AUTOSAVE_S)"},
        {"0", 0, "vk_pipeline: autosave off while running (QELT_PIPE_AUTOSAVE_S)"},
        {"10x", 20000, "vk_pipeline: QELT_PIPE_AUTOSAVE_S='10x' is not a number of seconds: default 20"},
        {"-3", 20000, "vk_pipeline: QELT_PIPE_AUTOSAVE_S='-3' is not a number of seconds: default 20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        uint64_t ms = 0;
        std::string log = capture_stderr([&] { ms = autosave_interval_ms(c.value); });
        EXPECT_EQ(ms, c.ms);
        if (*c.log)
            EXPECT_TRUE(has(log, c.log)) << log;
        else
            EXPECT_EQ(log.find("autosave"), std::string::npos) << log;
    }
}

struct Autosave : CacheFiles {};

TEST_F(Autosave, IntervalZeroSavesNothingButKeysAreFlushed)
{
    start();
    uint64_t t0 = now_ms();
    build(id(1));
    std::string keys = dir.file("pipeline-keys.bin");
    snprintf(g_keys.path, sizeof g_keys.path, "%s", keys.c_str());
    uint32_t left[3];
    capture_stderr([&] {
        pend_record(1);
        autosave_step(t0 + 2100, 0);
        left[0] = g_keys.pend_n;
        pend_record(2);
        autosave_step(t0 + 2600, 0);   // within 2 s of the last flush
        left[1] = g_keys.pend_n;
        pend_record(3);
        autosave_step(t0 + 4200, 0);
        left[2] = g_keys.pend_n;
    });
    EXPECT_EQ(left[0], 0u);
    EXPECT_EQ(left[1], 1u);
    EXPECT_EQ(left[2], 0u);
    EXPECT_EQ(plat_file_size(keys.c_str()), (int64_t)(sizeof(KeysHeader) + 3 * sizeof(KeyRec)));
    keys_reset();
    EXPECT_FALSE(exists(base));
    // The save at the end of the run still writes it.
    capture_stderr([] { cache_save(); });
    EXPECT_EQ(fake::file_ids(base), (std::set<uint64_t>{id(1)}));
}

TEST_F(Autosave, WholeModeSavesWhenDueStretchedBySize)
{
    fake::rec_bytes() = 4096;
    start();
    uint64_t t0 = now_ms();
    for (uint64_t n = 1; n <= 256; n++)   // 1 MiB of records: 2 s between saves
        build(id(n));
    capture_stderr([&] { autosave_step(t0 + 600, 1000); });
    EXPECT_FALSE(exists(base)) << "saved before the interval";
    capture_stderr([&] { autosave_step(t0 + 1100, 1000); });
    ASSERT_TRUE(exists(base));
    EXPECT_EQ(fake::file_ids(base).size(), 256u);
    EXPECT_EQ(read_idx(idx).entries.size(), 256u);
    ino_t ino = inode(base);
    build(id(300));
    capture_stderr([&] { autosave_step(t0 + 1100 + 1500, 1000); });
    EXPECT_EQ(inode(base), ino) << "a 1 MiB file saved again within 2 s";
    capture_stderr([&] { autosave_step(t0 + 1100 + 2100, 1000); });
    EXPECT_NE(inode(base), ino);
    EXPECT_EQ(fake::file_ids(base).size(), 257u);
    // Nothing changed since: no further write however long it waits.
    ino = inode(base);
    std::string log = capture_stderr([&] { autosave_step(t0 + 60000, 1000); });
    EXPECT_EQ(inode(base), ino);
    EXPECT_FALSE(has(log, "unchanged")) << "an unchanged cache was even asked for its size";
}

TEST_F(Autosave, IncrementalSavesTheNewFileByIntervalAndTheBaseAtItsFirstMiss)
{
    start();
    build(id(1));
    save();
    end();
    start();
    uint64_t t0 = now_ms();
    build(id(2));           // new: the new-pipelines file
    build(id(1), true);     // a miss in the base
    capture_stderr([&] { autosave_step(t0 + 500, 5000); });
    EXPECT_EQ(fake::file_ids(base), (std::set<uint64_t>{id(1)}));   // written at once after its miss
    PipeCacheInfo i = info();
    EXPECT_EQ(i.dirty_saved[0], i.dirty[0]);
    EXPECT_FALSE(exists(newf)) << "the new-pipelines file is saved by the interval";
    capture_stderr([&] { autosave_step(t0 + 5100, 5000); });
    EXPECT_EQ(fake::file_ids(newf), (std::set<uint64_t>{id(2)}));
    EXPECT_EQ(read_idx(idx).entries, (std::vector<uint64_t>{id(1), id(2) | 1}));
}

TEST_F(Autosave, LargeNewPipelinesFileIsCompactedIntoTheBaseOnce)
{
    fake::rec_bytes() = 4096;
    start();
    for (uint64_t n = 1; n <= 10; n++)
        build(id(n));
    save();
    end();
    start();
    for (uint64_t n = 100; n < 100 + 300; n++)   // 1.2 MiB, above a tenth of the base
        EXPECT_EQ(build(id(n)), info().delta);
    save();
    end();
    ASSERT_GT(read_text(newf).size(), 1048576u);

    std::string log = start();
    PipeCacheInfo before = info();
    ASSERT_EQ(before.incremental, 1);
    uint64_t t0 = now_ms();
    log = capture_stderr([&] { autosave_step(t0 + 500, 20000); });
    EXPECT_TRUE(has(log, "vk_pipeline: cache compacted (with the new pipelines) saved")) << log;
    EXPECT_TRUE(has(log, "vk_pipeline: cache and new pipelines merged in ")) << log;
    EXPECT_TRUE(has(log, " ms; the new pipelines start again")) << log;
    EXPECT_EQ(fake::file_ids(base).size(), 310u);
    EXPECT_FALSE(exists(newf));
    IdxFile f = read_idx(idx);
    ASSERT_EQ(f.entries.size(), 310u);
    for (uint64_t e : f.entries)
        EXPECT_EQ(e & 7, 4u) << "a merged pipeline is indexed as in the base file";
    PipeCacheInfo i = info();
    EXPECT_EQ(i.delta_old, before.delta);
    EXPECT_NE(i.delta, before.delta);
    EXPECT_EQ(cache_tag(id(150)), 2);
    EXPECT_EQ(build(id(150)), i.delta_old);   // still found where it is
    EXPECT_EQ(build(id(5)), i.cache);
    EXPECT_EQ(build(id(999)), i.delta);       // new pipelines start again
    // A miss in the merged cache is the base file's to save (merged with the
    // base cache, which gives the compacted file's content again).
    EXPECT_EQ(build(id(160), true), i.delta_old);
    log = save();
    EXPECT_TRUE(has(log, "vk_pipeline: cache (updated after misses) unchanged")) << log;
    EXPECT_EQ(fake::file_ids(base).size(), 310u);
    EXPECT_EQ(fake::file_ids(newf), (std::set<uint64_t>{id(999)}));
    EXPECT_EQ(read_idx(idx).entries.size(), 311u);
    EXPECT_EQ(read_idx(idx).entries.back(), id(999) | 1);
    // Once per run.
    log = capture_stderr([&] { autosave_step(t0 + 1000, 20000); });
    EXPECT_FALSE(has(log, "merged")) << log;
    end();
    // The next run finds the merged pipelines in the base file.
    start();
    EXPECT_EQ(cache_tag(id(150)), 0);
    EXPECT_EQ(cache_tag(id(999)), 1);
    EXPECT_EQ(build(id(150)), info().cache);
    EXPECT_EQ(info().fb_hit[0], 1u);
}

TEST_F(Autosave, TheExitWorkSavesTheCache)
{
    std::string err;
    int code = run_child(
        [&] {
            cache_load(&ctx);
            build(id(7));
            plat_exit(0);
            return 9;
        },
        &err);
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(fake::file_ids(base), (std::set<uint64_t>{id(7)}));
    EXPECT_EQ(read_idx(idx).entries, (std::vector<uint64_t>{id(7)}));
}

}  // namespace
