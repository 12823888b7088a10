// The cache files over runs with the made-up driver cache: whole mode, then
// incremental with the new-pipelines file and index appends; the skip checks;
// torn and foreign indexes; foreign cache headers; refused data; failed writes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "cache_tests/cache_fixture.h"

namespace {

bool has(const std::string& log, const std::string& what) { return log.find(what) != std::string::npos; }

TEST_F(CacheFiles, WholeRunThenIncrementalRunsPutNewPipelinesInTheSmallFile)
{
    // Run 1: no files.
    std::string log = start();
    EXPECT_TRUE(has(log, "cache 0 KB read in ")) << log;
    EXPECT_TRUE(has(log, "; no index of it for this driver: saved whole this run, with its index")) << log;
    EXPECT_EQ(info().incremental, 0);
    for (uint64_t n : {1, 2, 3})
        EXPECT_EQ(build(id(n)), info().cache);
    log = save();
    EXPECT_TRUE(has(log, "vk_pipeline: cache saved, 0 KB: copy ")) << log;
    EXPECT_EQ(fake::file_ids(base), (std::set<uint64_t>{id(1), id(2), id(3)}));
    IdxFile f = read_idx(idx);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.magic, "QEL_PIDX");
    EXPECT_EQ(f.version, 2u);
    EXPECT_EQ(f.vendor, fake::kVendor);
    EXPECT_EQ(f.device, fake::kDevice);
    EXPECT_EQ(f.uuid, std::vector<uint8_t>(fake::uuid(), fake::uuid() + 16));
    EXPECT_EQ(f.entries, (std::vector<uint64_t>{id(1), id(2), id(3)}));   // bit 2 set, bits 1 and 0 clear
    EXPECT_FALSE(exists(newf));
    end();

    // Run 2: incremental; the known pipelines hit in the base cache, a new one
    // goes to the new-pipelines cache, which alone is written.
    std::string base_before = read_text(base);
    ino_t base_ino = inode(base);
    log = start();
    EXPECT_TRUE(has(log, "vk_pipeline: cache 0 KB read in ")) << log;
    EXPECT_FALSE(has(log, "no index")) << log;
    EXPECT_TRUE(has(log, "vk_pipeline: new pipelines of earlier runs 0 KB read in ")) << log;
    EXPECT_TRUE(has(log, "; index of 3 pipelines and libraries")) << log;
    EXPECT_EQ(info().incremental, 1);
    EXPECT_EQ(build(id(1)), info().cache);
    EXPECT_EQ(build(id(4)), info().delta);
    EXPECT_EQ(cache_for(id(4)), info().delta);
    log = save();
    EXPECT_TRUE(has(log, "vk_pipeline: new pipelines saved, 0 KB")) << log;
    EXPECT_TRUE(has(log, "cache hits of this run's creations: 1 of 1 in the cache file's, 0 of 1 in the new "
                         "pipelines'"))
        << log;
    EXPECT_EQ(fake::file_ids(newf), (std::set<uint64_t>{id(4)}));
    EXPECT_EQ(read_text(base), base_before);
    EXPECT_EQ(inode(base), base_ino) << "the base file was rewritten";
    f = read_idx(idx);
    EXPECT_EQ(f.entries, (std::vector<uint64_t>{id(1), id(2), id(3), id(4) | 1}));
    end();

    // Run 3: the pipeline of run 2 is looked for in the new-pipelines cache
    // and found there; nothing changed, so nothing is written.
    ino_t new_ino = inode(newf), idx_ino = inode(idx);
    start();
    EXPECT_EQ(cache_tag(id(4)), 1);
    EXPECT_EQ(build(id(4)), info().delta);
    EXPECT_EQ(build(id(2)), info().cache);
    log = save();
    EXPECT_TRUE(has(log, "cache hits of this run's creations: 1 of 1 in the cache file's, 1 of 1 in the new "
                         "pipelines'"))
        << log;
    EXPECT_FALSE(has(log, "saved")) << log;
    EXPECT_EQ(inode(newf), new_ino);
    EXPECT_EQ(inode(idx), idx_ino);
    EXPECT_EQ(inode(base), base_ino);
}

TEST_F(CacheFiles, UnchangedFilesAreNotWritten)
{
    start();
    build(id(1));
    save();
    ino_t ino = inode(base);
    // Nothing new: the size alone shows it.
    std::string log = save();
    EXPECT_TRUE(has(log, "vk_pipeline: cache unchanged, 0 KB: not written (size asked in ")) << log;
    EXPECT_EQ(inode(base), ino);
    // A miss of a pipeline the cache already held: same size, and the
    // content shows it unchanged.
    build(id(1), true);
    log = save();
    EXPECT_TRUE(has(log, "vk_pipeline: cache unchanged, 0 KB: not written (content checked in ")) << log;
    EXPECT_EQ(inode(base), ino);
    // A miss that changed the cache is written.
    build(id(2), true);
    log = save();
    EXPECT_TRUE(has(log, "vk_pipeline: cache saved")) << log;
    EXPECT_NE(inode(base), ino);
}

TEST_F(CacheFiles, CacheThatGrowsWhileSavedIsFetchedWhole)
{
    start();
    build(id(1));
    fake::grow_after_size() = {id(2), id(3)};   // built between the size and the fetch
    std::string log = save();
    EXPECT_TRUE(has(log, "vk_pipeline: cache saved")) << log;
    EXPECT_EQ(read_text(base).size(), 32u + 3 * 8);
    EXPECT_EQ(fake::file_ids(base), (std::set<uint64_t>{id(1), id(2), id(3)}));
}

TEST_F(CacheFiles, TornIndexIsUsedAndRewrittenWhole)
{
    start();
    build(id(1));
    build(id(2));
    save();
    end();
    {
        FILE* f = fopen(idx.c_str(), "ab");
        fwrite("\x07\x07\x07", 1, 3, f);
        fclose(f);
    }
    ASSERT_EQ(read_idx(idx).size, 36u + 16 + 3);
    start();
    EXPECT_EQ(info().incremental, 1);
    EXPECT_EQ(cache_tag(id(1)), 0);
    EXPECT_EQ(cache_tag(id(2)), 0);
    EXPECT_EQ(info().ids_saved, 0u);
    build(id(3));
    save();
    IdxFile f = read_idx(idx);
    EXPECT_EQ(f.size, 36u + 24);
    EXPECT_EQ(f.entries, (std::vector<uint64_t>{id(1), id(2), id(3) | 1}));
    end();
    // And the next run appends to the mended index again.
    start();
    build(id(5));
    save();
    EXPECT_EQ(read_idx(idx).entries, (std::vector<uint64_t>{id(1), id(2), id(3) | 1, id(5) | 1}));
}

TEST_F(CacheFiles, IndexGoneOrReplacedIsRewrittenNotAppendedTo)
{
    start();
    build(id(1));
    save();
    end();
    start();
    ASSERT_EQ(info().incremental, 1);
    unlink(idx.c_str());   // lost while the run goes on
    build(id(2));
    save();
    IdxFile f = read_idx(idx);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.magic, "QEL_PIDX");
    EXPECT_EQ(f.entries, (std::vector<uint64_t>{id(1), id(2) | 1}));
}

TEST_F(CacheFiles, IndexOfAnotherDeviceGivesWholeModeAndANewIndex)
{
    start();
    build(id(1));
    save();
    end();
    std::string d = read_text(idx);
    d[20] ^= 0x55;   // another pipeline-cache UUID
    ASSERT_TRUE(write_text(idx, d));
    std::string log = start();
    EXPECT_EQ(info().incremental, 0);
    std::string line = log.substr(log.find("vk_pipeline: cache "));
    line = line.substr(0, line.find('\n'));
    const std::string tail = "no index of it for this driver: saved whole this run, with its index";
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    EXPECT_EQ(build(id(1)), info().cache);
    save();
    IdxFile f = read_idx(idx);
    EXPECT_EQ(f.uuid, std::vector<uint8_t>(fake::uuid(), fake::uuid() + 16));
    EXPECT_EQ(f.entries, (std::vector<uint64_t>{id(1)}));
    end();
    start();
    EXPECT_EQ(info().incremental, 1);
}

TEST_F(CacheFiles, BaseFileHeaderChecks)
{
    struct Case {
        const char* what;
        size_t off;
        uint8_t flip;
        bool read;
    } cases[] = {
        {"header length (not compared)", 0, 0x40, true},
        {"header version", 4, 0x02, false},
        {"vendor id", 8, 0x01, false},
        {"device id", 12, 0x10, false},
        {"first UUID byte", 16, 0x80, false},
        {"last UUID byte", 31, 0x01, false},
    };
    start();
    build(id(1));
    save();
    end();
    std::string good = read_text(base);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string d = good;
        d[c.off] ^= c.flip;
        ASSERT_TRUE(write_text(base, d));
        std::string log = start();
        std::string msg = "vk_pipeline: " + base + " was written by another device or driver; starting empty";
        EXPECT_EQ(has(log, msg), !c.read) << log;
        EXPECT_EQ(info().incremental, c.read ? 1 : 0);
        EXPECT_EQ(fake::of(info().cache)->ids.count(id(1)), c.read ? 1u : 0u);
        end();
    }
    // A file no longer than the header holds nothing to read.
    ASSERT_TRUE(write_text(base, good.substr(0, 32)));
    std::string log = start();
    EXPECT_FALSE(has(log, "another device")) << log;
    EXPECT_EQ(info().incremental, 0);
}

TEST_F(CacheFiles, DriverRefusingTheDataGivesEmptyCaches)
{
    start();
    build(id(1));
    save();
    end();
    fake::refuse_data() = 1;
    start();
    PipeCacheInfo i = info();
    ASSERT_NE(i.cache, VK_NULL_HANDLE);
    EXPECT_TRUE(fake::of(i.cache)->ids.empty());
    EXPECT_EQ(i.base_loaded, 32u);
    EXPECT_EQ(i.base_hash, 0u);   // the driver's size differs from the file's
    EXPECT_EQ(i.incremental, 1);
    // The pipeline the index places in the base misses there: the base is
    // saved again after the miss.
    EXPECT_EQ(build(id(1)), i.cache);
    std::string log = save();
    EXPECT_TRUE(has(log, "vk_pipeline: cache (updated after misses) saved")) << log;
    EXPECT_EQ(fake::file_ids(base), (std::set<uint64_t>{id(1)}));
}

TEST_F(CacheFiles, FailedWriteKeepsTheChangeForTheNextSave)
{
    start();
    build(id(1));
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);   // the rename cannot replace a folder
    std::string log = save();
    EXPECT_TRUE(has(log, "vk_pipeline: cannot write " + base)) << log;
    EXPECT_FALSE(exists(idx));
    PipeCacheInfo i = info();
    EXPECT_NE(i.dirty[0], i.dirty_saved[0]);
    ASSERT_EQ(rmdir(base.c_str()), 0);
    log = save();
    EXPECT_TRUE(has(log, "vk_pipeline: cache saved")) << log;
    EXPECT_EQ(fake::file_ids(base), (std::set<uint64_t>{id(1)}));
    EXPECT_EQ(read_idx(idx).entries, (std::vector<uint64_t>{id(1)}));
}

TEST_F(CacheFiles, UnfinishedWritesOfEndedRunsAreDeleted)
{
    // Temporaries of atomic writes ("<path>.<pid>.<tid>.tmp") by a process
    // that has ended, beside two of the three files.
    pid_t p = fork();
    if (!p)
        _exit(0);
    int st;
    waitpid(p, &st, 0);
    std::string dead = "." + std::to_string(p) + "." + std::to_string(p) + ".tmp";
    ASSERT_TRUE(write_text(base + dead, "partial"));
    ASSERT_TRUE(write_text(idx + dead, "partial"));
    std::string log = start();
    EXPECT_TRUE(has(log, "vk_pipeline: deleted 2 unfinished cache writes of ended runs")) << log;
    EXPECT_FALSE(exists(base + dead));
    EXPECT_FALSE(exists(idx + dead));
}

TEST_F(CacheFiles, CreatingThreadsAndSavesAtOnceLoseNoId)
{
    start();
    build(id(1));
    save();
    end();
    start();   // incremental: ids go to the new file and are appended
    constexpr int kThreads = 4, kEach = 2500;   // the id table grows past 4096 twice
    std::vector<std::thread> t;
    std::atomic<int> done{0};
    for (int i = 0; i < kThreads; i++)
        t.emplace_back([&, i] {
            for (int j = 0; j < kEach; j++)
                build(id(1000 + (uint64_t)i * kEach + j));
            done++;
        });
    std::string log = capture_stderr([&] {
        while (done.load() < kThreads)
            cache_save_ex(1, 0);
    });
    for (auto& th : t)
        th.join();
    capture_stderr([] { cache_save(); });
    IdxFile f = read_idx(idx);
    ASSERT_EQ(f.entries.size(), 1u + kThreads * kEach);
    std::set<uint64_t> seen(f.entries.begin(), f.entries.end());
    EXPECT_EQ(seen.size(), f.entries.size()) << "an id was indexed twice";
    for (int k = 0; k < kThreads * kEach; k++)
        ASSERT_TRUE(seen.count(id(1000 + (uint64_t)k) | 1)) << k;
    EXPECT_EQ(fake::file_ids(newf).size(), (size_t)kThreads * kEach);
    end();
    start();
    EXPECT_EQ(cache_tag(id(1000 + kThreads * kEach - 1)), 1);
    EXPECT_EQ(cache_tag(id(1)), 0);
}

}  // namespace
