// Lookups, path rules and the read path: RAW runs, zstd blocks, partial and
// atomic reads, verification failures, and the block cache.
#include <gtest/gtest.h>

#include <thread>

#include "nx_test_util.h"

namespace {

using nx::ErrorCode;
using nxw::Bytes;

// Builds an archive image from a model, serves it from memory and mounts it, keeping the model so
// tests can compare reads with the original bytes. Member order matters: built is initialised from
// the member model, and a is declared after src, so the archive is destroyed while the source it
// reads from still exists.
struct Mounted {
    nxw::Model model;
    nxw::Built built;
    std::unique_ptr<nxt::MemSource> src;
    nx::Archive a;
    // The checks here are EXPECT_ because gtest's ASSERT_ macros return from the enclosing
    // function and cannot be used in a constructor.
    Mounted(nxw::Model m, nx::OpenOptions o) : model(std::move(m)), built(nxw::build(model)) {
        src = std::make_unique<nxt::MemSource>(built.bytes);
        auto r = nx::Archive::open(*src, o);
        EXPECT_TRUE(r) << r.error.message;
        a = std::move(*r.value);
        nx::Status s = a.mount();
        EXPECT_TRUE(s) << s.error.message;
    }
    // Uses the archive's file ID as an index into the model's file list, so it relies on the built
    // image keeping the files in model order. The path must exist in snapshot 0. The bytes come
    // from the model, so damage done to src->bytes does not change them.
    const Bytes& data(const std::string& path) {
        uint32_t id = a.resolve_file(0, path).value->id.value;
        return model.manifest.files[id].data;
    }
};

TEST(NxLookup, PathRules) {
    Mounted m(nxw::game(), {});
    // In a row with a null message the code is ignored and the path must resolve to the 2-byte
    // small.txt. The other rows pin both the code and the exact message, which shows which check
    // fired: "romfs/dir/" names a real directory and fails on its trailing separator, while
    // "romfs/dir/small.txt/" fails earlier because a file is followed by a separator. The bytes ED
    // A0 80 would encode the surrogate U+D800, which UTF-8 forbids.
    struct P {
        const char* path;
        ErrorCode code;
        const char* message;  // null: resolves
    } paths[] = {
        {"romfs/dir/small.txt", ErrorCode::format, nullptr},
        {"/romfs/dir/small.txt", ErrorCode::invalid_argument, "path contains an empty or oversized component"},
        {"romfs//dir/small.txt", ErrorCode::invalid_argument, "path contains an empty or oversized component"},
        {"romfs/./dir/small.txt", ErrorCode::invalid_argument, "path contains an unsafe component"},
        {"romfs\\dir", ErrorCode::invalid_argument, "path contains an unsafe component"},
        {"romfs/dir/", ErrorCode::invalid_argument, "path has a trailing separator"},
        {"romfs/dir/small.txt/", ErrorCode::not_found, "path component is not a directory"},
        {"romfs/dir", ErrorCode::not_found, "path names a directory, not a file"},
        {"romfs/dir/small.txt/x", ErrorCode::not_found, "path component is not a directory"},
        {"romfs/di", ErrorCode::not_found, "file path was not found in selected snapshot"},
        {"", ErrorCode::invalid_argument, "path is empty or invalid UTF-8"},
        {"romfs/\xED\xA0\x80", ErrorCode::invalid_argument, "path is empty or invalid UTF-8"},
    };
    for (const P& p : paths) {
        SCOPED_TRACE(p.path);
        auto r = m.a.resolve_file(0, p.path);
        if (!p.message) {
            ASSERT_TRUE(r) << r.error.message;
            EXPECT_EQ(r.value->size, 2u);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error.code, p.code);
        EXPECT_EQ(r.error.message, p.message);
    }
    // A snapshot index out of range is reported as bounds, not as a missing path.
    EXPECT_EQ(m.a.resolve_file(1, "exefs/main").error.code, ErrorCode::bounds);

    // Components of 4096 bytes are looked up, 4097 refused.
    auto missing = m.a.resolve_file(0, std::string(4096, 'a'));
    // not_found shows that the name passed the length check and was really searched for.
    EXPECT_EQ(missing.error.code, ErrorCode::not_found);
    EXPECT_EQ(m.a.resolve_file(0, std::string(4097, 'a')).error.code, ErrorCode::invalid_argument);
}

TEST(NxLookup, LookupAndEnumerate) {
    nxw::Model model = nxw::game();
    model.manifest.put(0, "romfs/dirx", Bytes{1});  // a name that extends "dir"
    Mounted m(model, {});
    auto root = m.a.root_directory(0);
    ASSERT_TRUE(root);
    auto romfs = m.a.lookup(*root.value, "romfs");
    ASSERT_TRUE(romfs);
    EXPECT_EQ(romfs.value->type, nx::EntryType::directory);
    // An entry fills in only the handle that fits its type: a directory has no file ID and size 0,
    // and a file, below, has no_index in both parts of its directory handle.
    EXPECT_EQ(romfs.value->file.value, nx::Archive::no_index);
    EXPECT_EQ(romfs.value->size, 0u);
    auto file = m.a.lookup(romfs.value->directory, "data.bin");
    ASSERT_TRUE(file);
    EXPECT_EQ(file.value->type, nx::EntryType::file);
    EXPECT_EQ(file.value->directory.snapshot_index, nx::Archive::no_index);
    EXPECT_EQ(file.value->directory.directory_index, nx::Archive::no_index);
    EXPECT_EQ(file.value->size, 200000u);
    // "di" is a prefix of "dir" and "dirx", so a lookup that stopped comparing at the end of the
    // shorter name would wrongly find one of them.
    EXPECT_EQ(m.a.lookup(romfs.value->directory, "di").error.code, ErrorCode::not_found);
    EXPECT_EQ(m.a.lookup({0, 999}, "x").error.message, "directory handle is out of range");

    std::vector<std::string> names;
    EXPECT_TRUE(m.a.enumerate(romfs.value->directory, [&](const nx::DirectoryEntryView& v) { names.emplace_back(v.name); }));
    // Entries come out sorted by name, not in insertion order: "dirx" was added last, and "dir"
    // sorts before it as the shorter of two names with the same start.
    EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "data.bin", "dir", "dirx"}));

    // Views stay valid in the archive they were moved into.
    nx::Archive moved = std::move(m.a);
    EXPECT_EQ(std::string(file.value->name), "data.bin");
    EXPECT_TRUE(moved.mounted());
    // The move takes the source along, so the old object reports an error when mounted instead of
    // passing as an archive that is still mounted.
    EXPECT_EQ(m.a.mount().error.message, "archive has no source");
}

// open() alone gives an archive object on which directory and file calls fail, each with its own
// message. Index 0 is used throughout so that the missing mount, and not a bad index, is what gets
// reported.
TEST(NxLookup, BeforeMount) {
    nxw::Built b = nxw::build(nxw::game());
    nxt::MemSource src(b.bytes);
    auto r = nx::Archive::open(src, {});
    ASSERT_TRUE(r);
    nx::Archive& a = *r.value;
    uint8_t buf[4];
    EXPECT_EQ(a.root_directory(0).error.message, "mount() must succeed before directory access");
    EXPECT_EQ(a.lookup({0, 0}, "x").error.message, "mount() must succeed before directory lookup");
    EXPECT_EQ(a.enumerate({0, 0}, [](auto&) {}).error.message, "mount() must succeed before directory enumeration");
    EXPECT_EQ(a.resolve_file(0, "x").error.message, "mount() must succeed before path resolution");
    EXPECT_EQ(a.file_info({0}).error.message, "mount() must succeed before file access");
    EXPECT_EQ(a.read_file({0}, 0, 4, buf, 4).status.error.message, "mount() must succeed before file reads");
    ASSERT_TRUE(a.mount());
    EXPECT_TRUE(a.mount());  // again: nothing changes
}

// Every file read whole and in odd pieces equals its bytes, RAW and zstd, in
// both read modes.
TEST(NxRead, ContentsMatchAllModes) {
    for (bool zstd : {false, true}) {
        for (bool atomic : {false, true}) {
            SCOPED_TRACE(std::string(zstd ? "zstd" : "raw") + (atomic ? " atomic" : " partial"));
            // The decoder is supplied in the RAW passes too, so both storage kinds run with the
            // same options apart from atomic_reads.
            nx::OpenOptions o = nxt::zstd_options();
            o.atomic_reads = atomic;
            Mounted m(nxw::game(zstd), o);
            for (const char* path : {"exefs/main", "romfs/data.bin", "romfs/big.bin", "romfs/dir/small.txt"}) {
                const Bytes& want = m.data(path);
                auto info = m.a.resolve_file(0, path);
                ASSERT_TRUE(info);
                Bytes got(want.size());
                auto r = m.a.read_file(info.value->id, 0, got.size(), got.data(), got.size());
                ASSERT_TRUE(r.status) << r.status.error.message;
                EXPECT_EQ(r.bytes, want.size());
                EXPECT_EQ(got, want) << path;
                // The offsets sit at awkward places for 16384-byte slices and 65536-byte chunks:
                // just past the start, on the last byte of the first slice, on the last byte of
                // the first chunk, and inside the second chunk. Files too short for an offset skip
                // it.
                for (size_t off : {size_t(1), size_t(16383), size_t(65535), size_t(100000)}) {
                    if (off >= want.size()) continue;
                    // For data.bin at offset 65535 the piece ends before 135536, so it takes one
                    // byte of the first chunk, the whole second chunk and the start of the third.
                    size_t n = std::min<size_t>(want.size() - off, 70001);
                    Bytes part(n);
                    auto pr = m.a.read_file(info.value->id, off, n, part.data(), n);
                    ASSERT_TRUE(pr.status) << pr.status.error.message;
                    EXPECT_TRUE(std::equal(part.begin(), part.end(), want.begin() + off)) << path << " " << off;
                }
            }
        }
    }
}

TEST(NxRead, ArgumentChecks) {
    nx::OpenOptions o;
    o.max_read_bytes = 100000;
    Mounted m(nxw::game(), o);
    auto info = *m.a.resolve_file(0, "romfs/data.bin").value;
    // Larger than the read limit on purpose, so that the 100001-byte request below fails on
    // max_read_bytes and not on buffer capacity.
    Bytes buf(200001);
    EXPECT_TRUE(m.a.read_file(info.id, 200000, 0, nullptr, 0).status);  // at the end, nothing
    // An offset beyond the end is refused even for zero bytes; only the end itself, 200000, is a
    // valid empty read.
    auto past = m.a.read_file(info.id, 200001, 0, nullptr, 0);
    EXPECT_EQ(past.status.error.code, ErrorCode::bounds);
    EXPECT_EQ(past.status.error.message, "requested file range is outside logical file");
    EXPECT_TRUE(m.a.read_file(info.id, 0, 100000, buf.data(), buf.size()).status);
    // Clearing the log here lets the check below show that an oversized request is refused before
    // the source is touched.
    m.src->clear_log();
    auto big = m.a.read_file(info.id, 0, 100001, buf.data(), buf.size());
    EXPECT_EQ(big.status.error.message, "read buffer or configured read limit is too small");
    EXPECT_EQ(m.src->reads.load(), 0u);
    // A capacity one byte short and a null buffer with a nonzero length both give the same code as
    // the configured limit.
    EXPECT_EQ(m.a.read_file(info.id, 0, 10, buf.data(), 9).status.error.code, ErrorCode::resource_limit);
    EXPECT_EQ(m.a.read_file(info.id, 0, 10, nullptr, 10).status.error.code, ErrorCode::resource_limit);
    EXPECT_EQ(m.a.read_file({999}, 0, 1, buf.data(), 1).status.error.message, "file ID is out of range");
}

// RAW reads on slice boundaries go straight into the caller's buffer, and
// chunks whose blocks lie back to back come in one source read.
TEST(NxRead, RawRunsAreBatched) {
    // The 196608 bytes read below are three whole chunks of 65536, so no slice is read only in
    // part.
    Mounted m(nxw::game(), {});
    auto info = *m.a.resolve_file(0, "romfs/data.bin").value;
    Bytes buf(196608);
    m.src->clear_log();
    ASSERT_TRUE(m.a.read_file(info.id, 0, buf.size(), buf.data(), buf.size()).status);
    ASSERT_EQ(m.src->log.size(), 1u);
    EXPECT_EQ(m.src->log[0].second, 196608u);

    // With gaps between blocks: one read per block.
    nxw::Model gap = nxw::game();
    gap.block_gap = 1;
    Mounted g(gap, {});
    g.src->clear_log();
    // The file ID found in m is reused in g, which works because the two models differ only in
    // block_gap and so number their files alike.
    ASSERT_TRUE(g.a.read_file(info.id, 0, buf.size(), buf.data(), buf.size()).status);
    EXPECT_EQ(g.src->log.size(), 3u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), g.data("romfs/data.bin").begin()));

    // A small unaligned read verifies the whole first slice.
    m.src->clear_log();
    ASSERT_TRUE(m.a.read_file(info.id, 100, 100, buf.data(), 100).status);
    ASSERT_EQ(m.src->log.size(), 1u);
    // The checksum covers a whole slice, so bytes 100 to 199 cannot be verified without fetching
    // all 16384 bytes around them.
    EXPECT_EQ(m.src->log[0].second, 16384u);

    // A failed batched read falls back to one read per block.
    m.src->fail_larger_than = 65536;
    m.src->clear_log();
    ASSERT_TRUE(m.a.read_file(info.id, 0, 196608, buf.data(), 196608).status);
    // One failed read of 196608 bytes, which the log records as well, plus three reads of 65536,
    // which are exactly at the limit and succeed.
    EXPECT_EQ(m.src->log.size(), 4u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), m.data("romfs/data.bin").begin()));
}

// A damaged second slice of a direct read: the first slice is delivered, the
// rest zeroed, integrity reported; atomic reads deliver nothing.
TEST(NxRead, CorruptSliceDeliversVerifiedPrefix) {
    // Each pass mounts a fresh archive, so the damage from one mode does not carry over to the
    // other.
    for (bool atomic : {false, true}) {
        nx::OpenOptions o;
        o.atomic_reads = atomic;
        Mounted m(nxw::game(), o);
        auto info = *m.a.resolve_file(0, "romfs/data.bin").value;
        uint64_t block = m.built.layout.block_offsets[2];  // block 2: first chunk of data.bin
        // Byte 5 of the second slice. The flip comes after mounting, so it is the read that must
        // detect it, and XOR with 0xFF is certain to change the byte.
        m.src->bytes[block + 16384 + 5] ^= 0xFF;
        // Room for exactly two slices. The 0xAA fill tells a buffer left untouched, as atomic
        // reads promise, from one that was zeroed, as partial reads do after the verified prefix.
        Bytes buf(32768, 0xAA);
        auto r = m.a.read_file(info.id, 0, buf.size(), buf.data(), buf.size());
        EXPECT_EQ(r.status.error.code, ErrorCode::integrity);
        EXPECT_EQ(r.status.error.message, "block slice CRC-32C mismatch");
        if (atomic) {
            EXPECT_EQ(r.bytes, 0u);
            EXPECT_EQ(buf, Bytes(32768, 0xAA));
        } else {
            EXPECT_EQ(r.bytes, 16384u);
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 16384, m.data("romfs/data.bin").begin()));
            EXPECT_EQ(Bytes(buf.begin() + 16384, buf.end()), Bytes(16384, 0));
        }
    }
    // Without verification the stored bytes are delivered.
    nx::OpenOptions o;
    o.verify_read_blocks = false;
    Mounted m(nxw::game(), o);
    auto info = *m.a.resolve_file(0, "romfs/data.bin").value;
    m.src->bytes[m.built.layout.block_offsets[2] + 7] ^= 0xFF;
    Bytes buf(100);
    auto r = m.a.read_file(info.id, 0, 100, buf.data(), 100);
    EXPECT_TRUE(r.status);
    // The flipped byte reaches the caller with a successful status, since nothing compares the
    // slice with its checksum in this mode.
    EXPECT_NE(buf[7], m.data("romfs/data.bin")[7]);
}

TEST(NxRead, ZstdDecoderContract) {
    nxt::ZstdCounter counter;
    // The read must fail although only 10 bytes are wanted: a decoder result that is not one exact
    // frame rejects the whole block.
    counter.short_by = 1;
    Mounted m(nxw::game(true), nxt::zstd_options(&counter));
    auto info = *m.a.resolve_file(0, "exefs/main").value;
    Bytes buf(10);
    auto r = m.a.read_file(info.id, 0, 10, buf.data(), 10);
    EXPECT_EQ(r.status.error.code, ErrorCode::decompression);
    EXPECT_EQ(r.status.error.message, "Zstandard callback failed or did not consume one exact frame");

    // No decoder: zstd blocks fail, RAW blocks of the same archive read.
    nxw::Model mixed = nxw::game(false);
    mixed.manifest.put(0, "packed.bin", nxw::pattern(5000, 8), true);
    // Opening and mounting work without a decoder; it is missed only when a zstd block is actually
    // read.
    Mounted n(mixed, {});
    auto packed = *n.a.resolve_file(0, "packed.bin").value;
    auto f = n.a.read_file(packed.id, 0, 10, buf.data(), 10);
    EXPECT_EQ(f.status.error.message, "Zstandard block requires a caller decoder");
    auto raw = *n.a.resolve_file(0, "exefs/main").value;
    EXPECT_TRUE(n.a.read_file(raw.id, 0, 10, buf.data(), 10).status);
}

// Cache: off by default (every read decodes); A, B, A with one entry decodes
// three times and evicts twice; a hit block gets a second chance.
TEST(NxCache, EvictionAndSecondChance) {
    // Runs one access order against a newly built archive, so the statistics start from zero in
    // each scenario. At most 16 bytes are read per file, and small.txt gives only its 2. The
    // statistics are returned by value, as m is destroyed on return.
    auto reads = [](nx::OpenOptions o, std::vector<const char*> order, nxt::ZstdCounter& counter) {
        nxw::Model model = nxw::game(true);
        Mounted m(model, o);
        Bytes buf(16);
        for (const char* p : order) {
            auto info = *m.a.resolve_file(0, p).value;
            size_t n = std::min<size_t>(16, info.size);
            EXPECT_TRUE(m.a.read_file(info.id, 0, n, buf.data(), n).status);
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n, m.data(p).begin()));
        }
        return m.a.cache_stats();
    };
    {
        nxt::ZstdCounter c;
        reads(nxt::zstd_options(&c), {"exefs/main", "exefs/main"}, c);
        EXPECT_EQ(c.calls.load(), 2u);
    }
    {
        nxt::ZstdCounter c;
        nx::OpenOptions o = nxt::zstd_options(&c);
        // The byte limit of 1048576 is set high so that the entry count is what forces evictions
        // here.
        o.max_cached_block_bytes = 1 << 20;
        o.max_cached_blocks = 1;
        nx::CacheStats s = reads(o, {"exefs/main", "romfs/dir/small.txt", "exefs/main"}, c);
        EXPECT_EQ(c.calls.load(), 3u);
        EXPECT_EQ(s.evictions, 2u);
        EXPECT_EQ(s.misses, 3u);
    }
    {
        // Two entries: A, B, A (hit: referenced), C evicts B, not A; A hits.
        nxt::ZstdCounter c;
        nx::OpenOptions o = nxt::zstd_options(&c);
        o.max_cached_block_bytes = 1 << 20;
        o.max_cached_blocks = 2;
        nx::CacheStats s = reads(o, {"exefs/main", "romfs/dir/small.txt", "exefs/main", "exefs/main.npdm", "exefs/main"},
                                 c);
        // Only the first reads of the three files decode. If the oldest entry were evicted
        // regardless of use, A would go instead of B and the last read would need a fourth decode.
        EXPECT_EQ(c.calls.load(), 3u);
        EXPECT_EQ(s.hits, 2u);
        EXPECT_EQ(s.evictions, 1u);
    }
    {
        // Statistics only: the cache counts, nothing is cached.
        nxt::ZstdCounter c;
        nx::OpenOptions o = nxt::zstd_options(&c);
        o.collect_read_stats = true;
        nx::CacheStats s = reads(o, {"exefs/main", "exefs/main"}, c);
        EXPECT_EQ(c.calls.load(), 2u);
        EXPECT_EQ(s.misses, 2u);
        EXPECT_EQ(s.entries, 0u);
    }
    {
        // A block larger than the byte limit is served, never cached.
        nxt::ZstdCounter c;
        nx::OpenOptions o = nxt::zstd_options(&c);
        o.max_cached_block_bytes = 1000;
        nx::CacheStats s = reads(o, {"exefs/main", "exefs/main"}, c);
        // The second read decodes again because the block was not kept, and a block that never
        // enters the cache displaces nothing.
        EXPECT_EQ(c.calls.load(), 2u);
        EXPECT_EQ(s.evictions, 0u);
    }
}

// Two threads missing one block: one decode, one load wait, one coalesced hit.
struct SlowDecoder {
    // Raised on entry, before waiting, so the test can tell that a decode is in progress. Both
    // fields are atomic because the reading threads and the test thread share them.
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
};
// Holds the decode open until the test sets release, then passes the work on to the normal decoder
// with a null context, since ctx here is a SlowDecoder.
bool slow_decode(void* ctx, const uint8_t* f, size_t fs, uint8_t* out, size_t cap, size_t* w, size_t* c) {
    SlowDecoder* d = static_cast<SlowDecoder*>(ctx);
    d->calls++;
    while (!d->release.load()) std::this_thread::yield();
    return nxt::zstd_decode(nullptr, f, fs, out, cap, w, c);
}

TEST(NxCache, ConcurrentMissesCoalesce) {
    SlowDecoder dec;
    nx::OpenOptions o;
    o.zstd = slow_decode;
    o.zstd_context = &dec;
    // The cache is off by default and must be enabled for the second reader to share the first
    // one's result.
    o.max_cached_block_bytes = 1 << 22;
    Mounted m(nxw::game(true), o);
    auto info = *m.a.resolve_file(0, "romfs/data.bin").value;
    Bytes b1(1000), b2(1000);
    std::thread t1([&] { EXPECT_TRUE(m.a.read_file(info.id, 0, 1000, b1.data(), 1000).status); });
    while (dec.calls.load() == 0) std::this_thread::yield();
    // Started only once the first thread is inside the decoder, so this read finds the block still
    // loading and not already cached.
    std::thread t2([&] { EXPECT_TRUE(m.a.read_file(info.id, 0, 1000, b2.data(), 1000).status); });
    while (m.a.cache_stats().load_waits == 0) std::this_thread::yield();
    // Set only after a load wait has been counted, so the overlap does not depend on thread
    // timing. Setting it earlier could let the first load finish before the second thread arrives,
    // which would then be a plain hit.
    dec.release = true;
    t1.join();
    t2.join();
    nx::CacheStats s = m.a.cache_stats();
    EXPECT_EQ(dec.calls.load(), 1);
    // Both threads count a miss, because neither found a finished block, yet only one of them
    // decodes.
    EXPECT_EQ(s.misses, 2u);
    EXPECT_EQ(s.load_waits, 1u);
    EXPECT_EQ(s.coalesced, 1u);
    EXPECT_EQ(b1, b2);
    EXPECT_TRUE(std::equal(b1.begin(), b1.end(), m.data("romfs/data.bin").begin()));
}

// Many threads reading through a small cache keep getting the right bytes.
TEST(NxCache, ParallelReadsUnderEviction) {
    nx::OpenOptions o = nxt::zstd_options();
    // Three full chunks of 65536 take 196608 bytes and fit this limit. data.bin has a fourth chunk
    // of 3392 bytes, so with three entries allowed the threads keep pushing each other's blocks
    // out.
    o.max_cached_block_bytes = 200000;
    o.max_cached_blocks = 3;
    Mounted m(nxw::game(true), o);
    auto info = *m.a.resolve_file(0, "romfs/data.bin").value;
    const Bytes& want = m.data("romfs/data.bin");
    std::vector<std::thread> ts;
    // Workers only add to this counter, and it is checked once after the joins. The lambda
    // captures t by value because the loop changes it while threads are starting.
    std::atomic<int> bad{0};
    for (int t = 0; t < 6; t++)
        ts.emplace_back([&, t] {
            Bytes buf(5000);
            for (int i = 0; i < 60; i++) {
                // The modulus 195000 keeps offset plus 5000 inside the file. For i = 1 and t = 2
                // the product is 9 * 33331 = 299979, giving offset 104979 in the second chunk. No
                // two reads share the same multiplier, as t stays below 7.
                size_t off = ((size_t)(i * 7 + t) * 33331) % (want.size() - buf.size());
                auto r = m.a.read_file(info.id, off, buf.size(), buf.data(), buf.size());
                if (!r.status || !std::equal(buf.begin(), buf.end(), want.begin() + off)) bad++;
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad.load(), 0);
    // Confirms that the reads really ran under eviction; without it the test could pass with every
    // block staying cached.
    EXPECT_GT(m.a.cache_stats().evictions, 0u);
}

}  // namespace
