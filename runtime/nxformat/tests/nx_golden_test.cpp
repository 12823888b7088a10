// Archives written byte by byte from the format's record tables, without the
// fixture writer, and read back through the public interface: the smallest
// archive with one RAW file, one with zstd blocks and a nested directory, the
// fallback from a damaged newer header slot, and snapshot identities computed
// by hand. Each field is commented with its offset inside its record.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "nx_golden.h"

namespace {

using nx::ErrorCode;
using nxg::Bytes;
using nxg::raw;
using nxg::u16;
using nxg::u32;
using nxg::u64;
using nxg::u8;

constexpr uint32_t kNone = 0xFFFFFFFFu;

// ---- Snapshot identity, by hand --------------------------------------------------

struct Node {
    uint8_t kind;  // 1 directory, 2 file
    std::string path;
    uint64_t size = 0;
    nx::Digest digest{};
};

struct IdentityFields {
    uint8_t platform;
    uint64_t application_id;
    uint64_t program_id;  // all ones without a program
    uint8_t type;
    uint32_t numeric_version;
    std::array<uint8_t, 16> content_id;
    std::vector<Node> nodes;  // root first, then by full path, as written by the caller
};

// The identity stream: magic with its NUL (15 bytes), u16 3, the owner's platform
// and id, the program id, type, numeric version, content id, node count, records.
nxg::Stream identity_stream(const IdentityFields& f, std::string_view magic = std::string_view("NX-SNAPSHOT-ID\0", 15)) {
    nxg::Stream s;
    s.bytes(magic).n16(3).n8(f.platform).n64(f.application_id).n64(f.program_id);
    s.n8(f.type).n32(f.numeric_version).bytes(f.content_id).n32(f.nodes.size());
    for (const Node& n : f.nodes) {
        s.n8(n.kind).n32(n.path.size()).bytes(n.path);
        if (n.kind == 2) s.n64(n.size).bytes(n.digest);
    }
    return s;
}

// ---- Archive 1: one RAW file in the root directory ---------------------------------
//
// Smallest layout: one application, no program, one add-on snapshot (the only
// type that may stand without a program), no Media region, no strings.
//   0     header page 0 (slot 0)          4096  header page 1
//   8192  Data: the file's 25 bytes        8224  Catalog (328)
//   8560  Manifest (217)                   8784  hot block index (24)
//   8816  integrity table (4)              8820  end
const std::string_view kContent = "golden archive: one file\n";
constexpr uint64_t kAppId = 0x0100AB0000010000ull;
constexpr uint32_t kVersion = 0x00010000;
const std::array<uint8_t, 16> kContentId = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                            0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
constexpr uint64_t kDataAt = 8192, kDataSize = 25;
constexpr uint64_t kCatalogAt = 8224, kCatalogSize = 328;
constexpr uint64_t kManifestAt = 8560, kManifestSize = 217;
constexpr uint64_t kIndexAt = 8784, kIndexSize = 24;
constexpr uint64_t kIntegrityAt = 8816, kIntegritySize = 4;
constexpr uint64_t kArchiveSize = 8820;
static_assert(kCatalogAt == ((kDataAt + kDataSize + 15) & ~15ull));
static_assert(kManifestAt == ((kCatalogAt + kCatalogSize + 15) & ~15ull));
static_assert(kIndexAt == ((kManifestAt + kManifestSize + 15) & ~15ull));
static_assert(kIntegrityAt == ((kIndexAt + kIndexSize + 15) & ~15ull));
static_assert(kArchiveSize == kIntegrityAt + kIntegritySize);

nx::Digest content_digest() { return nxg::sha256_of(kContent.data(), kContent.size()); }

IdentityFields one_file_identity(std::string_view name) {
    return {0, kAppId, ~0ull, 2, kVersion, kContentId,
            {{1, ""}, {2, std::string(name), kContent.size(), content_digest()}}};
}

struct Tail {
    Bytes catalog, manifest, index, integrity;
};

// name: the file's 9-byte name; identity: the snapshot identity to store.
Tail one_file_tail(std::string_view name, const nx::Digest& identity) {
    Tail t;
    t.catalog = {
        // NxCatalogHeader
        'N', 'X', 'C', 'T',    // 0 magic
        NXG_LE16(1),           // 4 version
        NXG_LE16(128),         // 6 header size
        NXG_LE64(kCatalogSize),  // 8 Catalog size
        NXG_Z4,                // 16 reserved
        NXG_LE32(1),           // 20 application count
        NXG_LE32(0),           // 24 program count
        NXG_LE32(1),           // 28 snapshot count
        NXG_LE32(0),           // 32 localized entry count
        NXG_LE32(0),           // 36 dependency count
        NXG_LE32(0),           // 40 extension count
        NXG_Z4,                // 44 reserved
        NXG_LE64(128),         // 48 table offsets: Applications
        NXG_LE64(0),           // 56   Programs (empty)
        NXG_LE64(208),         // 64   Snapshots (128 + 80)
        NXG_LE64(0),           // 72   LocalizedEntries (empty)
        NXG_LE64(0),           // 80   Dependencies (empty)
        NXG_LE64(0),           // 88   Extensions (empty)
        NXG_LE64(328),         // 96 string pool offset (208 + 120)
        NXG_LE64(0),           // 104 string pool size
        NXG_Z16,               // 112 reserved
        // NxApplication 0 (Catalog offset 128)
        NXG_LE64(kAppId),      // 0 id
        0,                     // 8 platform
        2,                     // 9 flags: has an add-on snapshot
        NXG_LE16(0),           // 10 reserved
        NXG_LE32(kNone),       // 12 first_program
        NXG_LE32(0),           // 16 program_count
        NXG_LE32(0),           // 20 first_snapshot
        NXG_LE32(1),           // 24 snapshot_count
        NXG_LE32(kNone),       // 28 title_offset
        NXG_LE32(0),           //    title_length
        NXG_LE32(kNone),       // 36 publisher_offset
        NXG_LE32(0),           //    publisher_length
        NXG_LE32(kNone),       // 44 icon_index
        NXG_LE32(0),           // 48 first_localized
        NXG_LE32(0),           // 52 localized_count
        NXG_LE32(kNone),       // 56 nacp_index
        NXG_LE32(kNone),       // 60 first_opaque
        NXG_LE32(0),           // 64 opaque_count
        NXG_LE32(kNone),       // 68 metadata_snapshot
        NXG_Z8,                // 72 reserved
        // NxSnapshot 0 (Catalog offset 208)
        NXG_LE32(kNone),       // 0 program_index
        2,                     // 4 type: add-on content
        0,                     // 5 flags
        NXG_LE16(0),           // 6 reserved
        NXG_LE32(kVersion),    // 8 numeric_version
        NXG_LE32(0),           // 12 root_directory
        NXG_LE64(kDataSize),   // 16 logical_size
        NXG_LE32(kNone),       // 24 display_version_offset
        NXG_LE32(0),           //    display_version_length
        0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,  // 32 content_id
        0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
        NXG_LE32(0),           // 48 first_dependency
        NXG_LE32(0),           // 52 dependency_count
        NXG_Z32,               // 56 identity (set below)
        NXG_Z32,               // 88 build_id
    };
    raw(t.catalog, 208 + 56, identity);

    t.manifest = {
        // NxManifestHeader
        'N', 'X', 'M', 'F',    // 0 magic
        NXG_LE16(1),           // 4 version
        NXG_LE16(96),          // 6 header size
        NXG_LE64(kManifestSize),  // 8 Manifest size
        NXG_LE32(1),           // 16 directory count
        NXG_LE32(1),           // 20 file count
        NXG_LE32(1),           // 24 entry count
        NXG_LE32(1),           // 28 block-reference count
        NXG_LE64(96),          // 32 directory table offset
        NXG_LE64(112),         // 40 file table offset
        NXG_LE64(176),         // 48 entry table offset
        NXG_LE64(200),         // 56 block-reference table offset
        NXG_LE64(208),         // 64 path pool offset (204 rounded up to 8)
        NXG_LE64(9),           // 72 path pool size
        NXG_Z16,               // 80 reserved
        // directory 0, the root (Manifest offset 96)
        NXG_LE32(0),           // 0 first
        NXG_LE32(1),           // 4 count
        NXG_Z8,                // 8 reserved
        // file 0 (Manifest offset 112)
        NXG_LE64(kDataSize),   // 0 size
        NXG_LE32(0),           // 8 first
        NXG_LE32(1),           // 12 count
        16,                    // 16 chunk_log2
        0,                     // 17 reserved
        NXG_LE16(0),           // 18 reserved
        NXG_Z32,               // 20 digest (set below)
        NXG_Z8, NXG_Z4,        // 52 reserved
        // entry 0 (Manifest offset 176)
        NXG_LE64(208),         // 0 name offset
        NXG_LE32(9),           // 8 name length
        NXG_LE32(0),           // 12 target: file 0
        2,                     // 16 kind: file
        0,                     // 17 reserved
        NXG_LE16(0),           // 18 reserved
        NXG_LE32(0),           // 20 reserved
        // block reference 0 (Manifest offset 200)
        NXG_LE32(0),
        NXG_Z4,                // padding to the path pool
        // path pool (Manifest offset 208)
        'h', 'e', 'l', 'l', 'o', '.', 't', 'x', 't',
    };
    EXPECT_EQ(name.size(), 9u);
    raw(t.manifest, 208, name);
    raw(t.manifest, 112 + 20, content_digest());

    t.index = {
        // hot block descriptor 0
        NXG_LE64(kDataAt),     // 0 offset
        NXG_LE32(kDataSize),   // 8 stored
        NXG_LE32(kDataSize),   // 12 logical
        0,                     // 16 codec: RAW
        0,                     // 17 reserved
        NXG_LE16(0),           // 18 reserved
        NXG_LE32(0),           // 20 first_check
    };
    t.integrity = {NXG_Z4};  // slice 0 of block 0
    u32(t.integrity, 0, nxg::crc32c(reinterpret_cast<const uint8_t*>(kContent.data()), kContent.size()));
    EXPECT_EQ(t.catalog.size(), kCatalogSize);
    EXPECT_EQ(t.manifest.size(), kManifestSize);
    EXPECT_EQ(t.index.size(), kIndexSize);
    return t;
}

// The header slot for a one-file tail placed `shift` bytes after its usual place.
Bytes one_file_slot(const Tail& t, uint64_t shift, uint64_t generation, uint64_t archive_size) {
    Bytes s = {
        'N', 'X', 'A', 'R',    // 0 magic
        NXG_LE16(0),           // 4 major version
        NXG_LE16(2),           // 6 minor version
        NXG_LE32(256),         // 8 slot size
        NXG_LE16(1),           // 12 header layout
        NXG_LE16(0),           // 14 feature bits
        NXG_LE64(archive_size),  // 16 declared archive size
        NXG_LE64(kCatalogAt + shift),  // 24 Catalog offset
        NXG_LE64(kCatalogSize),  // 32 Catalog size
        NXG_LE64(0),           // 40 Media region offset
        NXG_LE64(0),           // 48 Media region size
        NXG_LE64(kDataAt),     // 56 Data offset
        NXG_LE64(kDataSize),   // 64 Data size
        NXG_LE64(kManifestAt + shift),  // 72 Manifest offset
        NXG_LE64(kManifestSize),  // 80 Manifest size
        NXG_LE64(kIndexAt + shift),  // 88 hot block index offset
        NXG_LE64(1),           // 96 block count
        NXG_LE64(kIntegrityAt + shift),  // 104 integrity table offset
        NXG_LE64(kIntegritySize),  // 112 integrity table size
        NXG_Z32,               // 120 Catalog SHA-256 (set below)
        NXG_Z32,               // 152 Manifest SHA-256
        NXG_Z32,               // 184 index SHA-256
        NXG_LE64(generation),  // 216 generation
        NXG_LE32(16384),       // 224 check size
        NXG_Z16, NXG_Z8,       // 228 reserved
        NXG_Z4,                // 252 CRC-32C (set below)
    };
    EXPECT_EQ(s.size(), 256u);
    raw(s, 120, nxg::sha256_of(t.catalog));
    raw(s, 152, nxg::sha256_of(t.manifest));
    raw(s, 184, nxg::sha256_of({&t.index, &t.integrity}));
    u32(s, 252, nxg::crc32c(s, 0, 252));
    return s;
}

void place_tail(Bytes& file, const Tail& t, uint64_t shift) {
    raw(file, kCatalogAt + shift, t.catalog.data(), t.catalog.size());
    raw(file, kManifestAt + shift, t.manifest.data(), t.manifest.size());
    raw(file, kIndexAt + shift, t.index.data(), t.index.size());
    raw(file, kIntegrityAt + shift, t.integrity.data(), t.integrity.size());
}

enum class Page1 { zero, same_slot };

Bytes one_file_archive(Page1 page1 = Page1::zero, std::optional<nx::Digest> identity = std::nullopt) {
    const Tail t = one_file_tail("hello.txt", identity ? *identity : identity_stream(one_file_identity("hello.txt")).digest());
    const Bytes slot = one_file_slot(t, 0, 1, kArchiveSize);
    Bytes file(kArchiveSize, 0);
    raw(file, 0, slot.data(), slot.size());
    if (page1 == Page1::same_slot) raw(file, 4096, slot.data(), slot.size());
    raw(file, kDataAt, kContent);
    place_tail(file, t, 0);
    return file;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct Opened {
    std::unique_ptr<nxg::Source> src;
    nx::Result<nx::Archive> r;
};

Opened open_bytes(Bytes file, const nx::OpenOptions& o) {
    Opened op;
    op.src = std::make_unique<nxg::Source>(std::move(file));
    op.r = nx::Archive::open(*op.src, o);
    return op;
}

// Reads a whole file through read_file.
Bytes read_all(const nx::Archive& a, nx::FileId id, uint64_t size) {
    Bytes out(size);
    nx::PartialRead pr = a.read_file(id, 0, out.size(), out.data(), out.size());
    EXPECT_TRUE(pr.status) << pr.status.error.message;
    EXPECT_EQ(pr.bytes, size);
    return out;
}

nx::OpenOptions options_named(const std::string& which) {
    nx::OpenOptions o;
    o.zstd = nxg::zstd_decode;
    if (which == "atomic") o.atomic_reads = true;
    if (which == "unverified") o.verify_read_blocks = false;
    if (which == "cached") o.max_cached_block_bytes = 16u << 20;
    return o;
}

TEST(NxGolden, OneFileArchiveReadsBack) {
    for (Page1 page1 : {Page1::zero, Page1::same_slot}) {
        for (const char* which : {"default", "atomic", "unverified", "cached"}) {
            SCOPED_TRACE(std::string(page1 == Page1::zero ? "page 1 zero, " : "page 1 a copy, ") + which);
            Opened op = open_bytes(one_file_archive(page1), options_named(which));
            ASSERT_TRUE(op.r) << op.r.error.message;
            nx::Archive& a = *op.r.value;
            EXPECT_EQ(a.generation(), 1u);
            EXPECT_EQ(a.block_count(), 1u);
            ASSERT_EQ(a.applications().size(), 1u);
            EXPECT_EQ(a.applications()[0].id, kAppId);
            EXPECT_EQ(a.applications()[0].first_program, kNone);
            ASSERT_EQ(a.snapshots().size(), 1u);
            EXPECT_EQ(a.snapshots()[0].type, 2);
            EXPECT_EQ(a.snapshots()[0].numeric_version, kVersion);
            EXPECT_EQ(a.snapshots()[0].logical_size, kDataSize);
            EXPECT_EQ(a.snapshots()[0].content_id, kContentId);
            EXPECT_FALSE(a.snapshots()[0].addon_title_id.has_value());
            EXPECT_TRUE(a.programs().empty());

            nx::Status m = a.mount();
            ASSERT_TRUE(m) << m.error.message;
            auto root = a.root_directory(0);
            ASSERT_TRUE(root) << root.error.message;
            std::vector<std::string> names;
            ASSERT_TRUE(a.enumerate(*root.value, [&](const nx::DirectoryEntryView& e) { names.emplace_back(e.name); }));
            EXPECT_EQ(names, std::vector<std::string>{"hello.txt"});

            auto e = a.lookup(*root.value, "hello.txt");
            ASSERT_TRUE(e) << e.error.message;
            EXPECT_EQ(e.value->type, nx::EntryType::file);
            EXPECT_EQ(e.value->file.value, 0u);
            EXPECT_EQ(e.value->size, kDataSize);
            EXPECT_EQ(e.value->directory.directory_index, kNone);
            EXPECT_EQ(a.lookup(*root.value, "hello.tx").error.code, ErrorCode::not_found);

            auto info = a.resolve_file(0, "hello.txt");
            ASSERT_TRUE(info) << info.error.message;
            EXPECT_EQ(info.value->size, kDataSize);
            EXPECT_EQ(info.value->chunk_log2, 16);
            EXPECT_EQ(text(read_all(a, info.value->id, kDataSize)), kContent);

            // A range inside the file, and the empty read at its end.
            uint8_t part[7] = {};
            nx::PartialRead pr = a.read_file(info.value->id, 7, 7, part, sizeof part);
            ASSERT_TRUE(pr.status) << pr.status.error.message;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(part), 7), kContent.substr(7, 7));
            EXPECT_TRUE(a.read_file(info.value->id, kDataSize, 0, nullptr, 0).status);
            EXPECT_EQ(a.read_file(info.value->id, kDataSize + 1, 0, nullptr, 0).status.error.code, ErrorCode::bounds);
        }
    }
}

// The hand-written integrity table is what stands between the stored bytes and
// the caller: a changed content byte fails the read unless verification is off.
TEST(NxGolden, OneFileArchiveChecksItsSlice) {
    for (const char* which : {"default", "atomic", "unverified"}) {
        SCOPED_TRACE(which);
        Bytes file = one_file_archive();
        file[kDataAt + 3] ^= 0x20;
        Opened op = open_bytes(std::move(file), options_named(which));
        ASSERT_TRUE(op.r) << op.r.error.message;
        ASSERT_TRUE(op.r.value->mount());
        Bytes out(kDataSize);
        nx::PartialRead pr = op.r.value->read_file(nx::FileId{0}, 0, out.size(), out.data(), out.size());
        if (std::string(which) == "unverified") {
            ASSERT_TRUE(pr.status) << pr.status.error.message;
            EXPECT_EQ(out[3], uint8_t(kContent[3] ^ 0x20));
            continue;
        }
        EXPECT_EQ(pr.status.error.code, ErrorCode::integrity);
        EXPECT_EQ(pr.status.error.message, "block slice CRC-32C mismatch");
        EXPECT_EQ(pr.bytes, 0u);
    }
}

// ---- Snapshot identity of archive 1 ---------------------------------------------------

TEST(NxGolden, OneFileSnapshotIdentityByHand) {
    // The whole stream, written out: it is short enough to read.
    nxg::Stream s;
    s.bytes("NX-SNAPSHOT-ID", 14).n8(0);                 // magic and its NUL: 15 bytes
    s.n16(3);                                             // identity version
    s.n8(0).n64(kAppId);                                  // owner's platform and id
    s.n64(0xFFFFFFFFFFFFFFFFull);                         // no program
    s.n8(2).n32(kVersion).bytes(kContentId);              // type, numeric_version, content_id
    s.n32(2);                                             // node count: root and one file
    s.n8(1).n32(0);                                       // the root
    s.n8(2).n32(9).bytes("hello.txt").n64(kDataSize).bytes(content_digest());
    ASSERT_EQ(s.b.size(), 15u + 2 + 1 + 8 + 8 + 1 + 4 + 16 + 4 + 5 + (1 + 4 + 9 + 8 + 32));
    const nx::Digest expected = s.digest();
    EXPECT_EQ(expected, identity_stream(one_file_identity("hello.txt")).digest());

    Opened op = open_bytes(one_file_archive(Page1::zero, expected), {});
    ASSERT_TRUE(op.r) << op.r.error.message;
    EXPECT_EQ(op.r.value->snapshots()[0].identity, expected);
    nx::Status m = op.r.value->mount();
    EXPECT_TRUE(m) << m.error.message;

    // Other readings of the rule give other digests, and mount refuses each.
    IdentityFields f = one_file_identity("hello.txt");
    IdentityFields program_zero = f;
    program_zero.program_id = 0;
    IdentityFields no_root = f;
    no_root.nodes.erase(no_root.nodes.begin());
    struct Variant {
        const char* what;
        nx::Digest digest;
    } variants[] = {
        {"magic with two zero bytes (16)", identity_stream(f, std::string_view("NX-SNAPSHOT-ID\0\0", 16)).digest()},
        {"magic without its NUL (14)", identity_stream(f, "NX-SNAPSHOT-ID").digest()},
        {"absent program as 0", identity_stream(program_zero).digest()},
        {"no root record", identity_stream(no_root).digest()},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.what);
        Opened bad = open_bytes(one_file_archive(Page1::zero, v.digest), {});
        ASSERT_TRUE(bad.r) << bad.r.error.message;
        nx::Status st = bad.r.value->mount();
        EXPECT_EQ(st.error.code, ErrorCode::integrity);
        EXPECT_EQ(st.error.message, "snapshot identity mismatch");
    }
}

// ---- Archive 3: a newer generation appended, then damaged -------------------------------
//
// Generation `old` describes bytes 0..8820 (archive 1). The newer generation keeps
// the Data region and appends its own tail at 8832 (608 bytes later), where the
// file is named world.txt; its slot is in page 1 (or page 0 when swapped).
constexpr uint64_t kShift = 608;
constexpr uint64_t kNewSize = kArchiveSize + kShift;
static_assert(kCatalogAt + kShift == ((kArchiveSize + 15) & ~15ull));

struct Generations {
    Bytes file;
    size_t newer_slot, older_slot;  // page offsets
};

Generations two_generations(uint64_t older, uint64_t newer, bool newer_in_page0, const nx::Digest* newer_identity = nullptr) {
    const Tail t_old = one_file_tail("hello.txt", identity_stream(one_file_identity("hello.txt")).digest());
    const Tail t_new = one_file_tail("world.txt", newer_identity ? *newer_identity : identity_stream(one_file_identity("world.txt")).digest());
    Generations g;
    g.newer_slot = newer_in_page0 ? 0 : 4096;
    g.older_slot = newer_in_page0 ? 4096 : 0;
    g.file.assign(kNewSize, 0);
    Bytes so = one_file_slot(t_old, 0, older, kArchiveSize), sn = one_file_slot(t_new, kShift, newer, kNewSize);
    raw(g.file, g.older_slot, so.data(), so.size());
    raw(g.file, g.newer_slot, sn.data(), sn.size());
    raw(g.file, kDataAt, kContent);
    place_tail(g.file, t_old, 0);
    place_tail(g.file, t_new, kShift);
    return g;
}

void reseal(Bytes& file, size_t slot) {
    u32(file, slot + 252, nxg::crc32c(file, slot, 252));
}

TEST(NxGolden, DamagedNewerSlotFallsBackToOlderGeneration) {
    constexpr uint64_t kHigh = 0x8000000000000000ull, kLow = 0x7FFFFFFFFFFFFFFFull;
    struct Case {
        const char* what;
        uint64_t older, newer;
        bool newer_in_page0;
        std::function<void(Generations&)> damage;
        bool opens_older;  // else the newer opens (or nothing opens: code below)
        std::optional<ErrorCode> open_fails;
        const char* open_message;
    } cases[] = {
        {"intact", 1, 2, false, [](Generations&) {}, false, {}, nullptr},
        {"intact, generations compared unsigned", kLow, kHigh, false, [](Generations&) {}, false, {}, nullptr},
        {"intact, newer in page 0", 1, 2, true, [](Generations&) {}, false, {}, nullptr},
        {"newer slot CRC", 1, 2, false, [](Generations& g) { g.file[g.newer_slot + 100] ^= 1; }, true, {}, nullptr},
        {"newer page padding", 1, 2, false, [](Generations& g) { g.file[g.newer_slot + 300] = 1; }, true, {}, nullptr},
        {"newer Catalog bytes", 1, 2, false, [](Generations& g) { g.file[kCatalogAt + kShift + 208 + 56] ^= 1; }, true, {}, nullptr},
        {"newer Manifest bytes", 1, 2, false, [](Generations& g) { g.file[kManifestAt + kShift + 208] = 'W'; }, true, {}, nullptr},
        {"newer Manifest bytes, newer in page 0", 1, 2, true, [](Generations& g) { g.file[kManifestAt + kShift + 208] = 'W'; }, true, {}, nullptr},
        {"newer Manifest bytes, generations compared unsigned", kLow, kHigh, false,
         [](Generations& g) { g.file[kManifestAt + kShift + 208] = 'W'; }, true, {}, nullptr},
        {"newer integrity table", 1, 2, false, [](Generations& g) { g.file[kIntegrityAt + kShift] ^= 1; }, true, {}, nullptr},
        {"newer declared size beyond the file", 1, 2, false,
         [](Generations& g) {
             u64(g.file, g.newer_slot + 16, kNewSize + 16);  // 16 declared archive size
             reseal(g.file, g.newer_slot);
         },
         true, {}, nullptr},
        {"newer Manifest offset off its packed place", 1, 2, false,
         [](Generations& g) {
             u64(g.file, g.newer_slot + 72, kManifestAt + kShift + 16);  // 72 Manifest offset
             reseal(g.file, g.newer_slot);
         },
         true, {}, nullptr},
        // Identity and version failures are not damage the older slot may cover.
        {"newer minor version 4", 1, 2, false,
         [](Generations& g) {
             u16(g.file, g.newer_slot + 6, 4);  // 6 minor version
             reseal(g.file, g.newer_slot);
         },
         false, ErrorCode::unsupported, "unsupported NX identity or version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Generations g = two_generations(c.older, c.newer, c.newer_in_page0);
        c.damage(g);
        Opened op = open_bytes(std::move(g.file), {});
        if (c.open_fails) {
            ASSERT_FALSE(op.r);
            EXPECT_EQ(op.r.error.code, *c.open_fails);
            EXPECT_EQ(op.r.error.message, c.open_message);
            continue;
        }
        ASSERT_TRUE(op.r) << op.r.error.message;
        nx::Archive& a = *op.r.value;
        EXPECT_EQ(a.generation(), c.opens_older ? c.older : c.newer);
        // The refused newer slot is kept for the caller to report.
        ASSERT_EQ(a.refused_newer().has_value(), c.opens_older);
        if (c.opens_older) {
            EXPECT_EQ(a.refused_newer()->generation, c.newer);
            EXPECT_NE(a.refused_newer()->error.code, ErrorCode::io);
            EXPECT_FALSE(a.refused_newer()->error.message.empty());
        }
        nx::Archive moved = std::move(a);
        EXPECT_EQ(moved.refused_newer().has_value(), c.opens_older);
        a = std::move(moved);
        nx::Status m = a.mount();
        ASSERT_TRUE(m) << m.error.message;
        const char* name = c.opens_older ? "hello.txt" : "world.txt";
        const char* other = c.opens_older ? "world.txt" : "hello.txt";
        auto info = a.resolve_file(0, name);
        ASSERT_TRUE(info) << info.error.message;
        EXPECT_EQ(text(read_all(a, info.value->id, kDataSize)), kContent);
        EXPECT_EQ(a.resolve_file(0, other).error.code, ErrorCode::not_found);
    }
}

// The fallback belongs to open: a newer generation whose header regions hold but
// whose snapshot identity does not is chosen, and its mount fails.
TEST(NxGolden, NewerGenerationWithWrongIdentityIsNotCoveredByTheOlder) {
    const nx::Digest wrong = identity_stream(one_file_identity("hello.txt")).digest();
    Generations g = two_generations(1, 2, false, &wrong);
    Opened op = open_bytes(std::move(g.file), {});
    ASSERT_TRUE(op.r) << op.r.error.message;
    EXPECT_EQ(op.r.value->generation(), 2u);
    nx::Status m = op.r.value->mount();
    EXPECT_EQ(m.error.code, ErrorCode::integrity);
    EXPECT_EQ(m.error.message, "snapshot identity mismatch");
}

// ---- Archive 2: zstd blocks, a nested directory, a program ------------------------------
//
// root: a/ (directory), a-b (5-byte RAW file), a0 (empty file); a/x: 70000 bytes in
// two 64 KiB chunks, both stored as zstd frames. The path pool "a-ba0x" is shared
// by overlapping names. The zstd frames are made at run time, so the tail's
// offsets follow from their sizes.
constexpr uint64_t kApp2 = 0x0100CC0000020000ull, kProgram2 = 0x0100CC0000020800ull;
constexpr uint32_t kVersion2 = 0x00020003;
const std::array<uint8_t, 16> kContentId2 = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                             0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

struct Nested {
    Bytes x, ab, empty;
    Bytes file;
    uint64_t catalog_at = 0, manifest_at = 0, catalog_size = 0;
};

Bytes x_content() {
    Bytes x;
    for (int i = 0; x.size() < 70000; i++) {
        std::string line = "line " + std::to_string(i) + " of a/x, " + std::string(size_t(i % 23), '#') + "\n";
        x.insert(x.end(), line.begin(), line.end());
    }
    x.resize(70000);
    return x;
}

IdentityFields nested_identity(const Nested& n) {
    return {1, kApp2, kProgram2, 0, kVersion2, kContentId2,
            {
                {1, ""},
                {1, "a"},
                {2, "a-b", n.ab.size(), nxg::sha256_of(n.ab)},
                {2, "a/x", n.x.size(), nxg::sha256_of(n.x)},
                {2, "a0", 0, nxg::sha256_of(n.empty)},
            }};
}

struct NestedOptions {
    std::optional<nx::Digest> identity;
    std::optional<uint32_t> title_offset;  // a title "Golden Nest" in the string pool
};

Nested nested_archive(const NestedOptions& o = {}) {
    Nested n;
    n.x = x_content();
    n.ab = {'d', 'a', 's', 'h', '\n'};
    const Bytes chunk0(n.x.begin(), n.x.begin() + 65536), chunk1(n.x.begin() + 65536, n.x.end());
    const Bytes z0 = nxg::zstd_compress(chunk0), z1 = nxg::zstd_compress(chunk1);

    // Data region: blocks 0, 1, 2 at 8192 and each next multiple of 16.
    const uint64_t b0 = 8192, b1 = nxg::round16(b0 + z0.size()), b2 = nxg::round16(b1 + z1.size());
    const uint64_t data_size = b2 + n.ab.size() - 8192;

    // Catalog: header 128, application 80 at 128, program 64 at 208, snapshot 120
    // at 272, string pool at 392.
    const std::string_view title = "Golden Nest";
    const uint64_t pool_size = o.title_offset ? title.size() : 0;
    n.catalog_size = 392 + pool_size;
    Bytes c(n.catalog_size, 0);
    raw(c, 0, "NXCT");            // 0 magic
    u16(c, 4, 1);                 // 4 version
    u16(c, 6, 128);               // 6 header size
    u64(c, 8, n.catalog_size);    // 8 Catalog size
    u32(c, 20, 1);                // 20 application count
    u32(c, 24, 1);                // 24 program count
    u32(c, 28, 1);                // 28 snapshot count
    u64(c, 48, 128);              // 48 Applications offset
    u64(c, 56, 208);              // 56 Programs offset
    u64(c, 64, 272);              // 64 Snapshots offset
    u64(c, 96, 392);              // 96 string pool offset
    u64(c, 104, pool_size);       // 104 string pool size
    const size_t A = 128;         // NxApplication 0
    u64(c, A + 0, kApp2);         // 0 id
    u8(c, A + 8, 1);              // 8 platform
    u8(c, A + 9, 1);              // 9 flags: has a base snapshot
    u32(c, A + 12, 0);            // 12 first_program
    u32(c, A + 16, 1);            // 16 program_count
    u32(c, A + 20, 0);            // 20 first_snapshot
    u32(c, A + 24, 1);            // 24 snapshot_count
    u32(c, A + 28, o.title_offset ? *o.title_offset : kNone);  // 28 title_offset
    u32(c, A + 32, o.title_offset ? title.size() : 0);         //    title_length
    u32(c, A + 36, kNone);        // 36 publisher_offset
    u32(c, A + 40, 0);            //    publisher_length
    u32(c, A + 44, kNone);        // 44 icon_index
    u32(c, A + 48, 0);            // 48 first_localized
    u32(c, A + 52, 0);            // 52 localized_count
    u32(c, A + 56, kNone);        // 56 nacp_index
    u32(c, A + 60, kNone);        // 60 first_opaque
    u32(c, A + 64, 0);            // 64 opaque_count
    u32(c, A + 68, o.title_offset ? 0 : kNone);  // 68 metadata_snapshot: the title's source
    const size_t P = 208;         // NxProgram 0
    u64(c, P + 0, kProgram2);     // 0 id
    u32(c, P + 8, 0);             // 8 application_index
    u8(c, P + 12, 0);             // 12 kind
    u8(c, P + 13, 0);             // 13 flags: no content_id
    u32(c, P + 32, 0);            // 32 first_snapshot
    u32(c, P + 36, 1);            // 36 snapshot_count
    u32(c, P + 40, kNone);        // 40 npdm_index
    const size_t S = 272;         // NxSnapshot 0
    u32(c, S + 0, 0);             // 0 program_index
    u8(c, S + 4, 0);              // 4 type: base
    u8(c, S + 5, 0);              // 5 flags
    u32(c, S + 8, kVersion2);     // 8 numeric_version
    u32(c, S + 12, 0);            // 12 root_directory
    u64(c, S + 16, n.x.size() + n.ab.size());  // 16 logical_size
    u32(c, S + 24, kNone);        // 24 display_version_offset
    u32(c, S + 28, 0);            //    display_version_length
    raw(c, S + 32, kContentId2);  // 32 content_id
    u32(c, S + 48, 0);            // 48 first_dependency
    u32(c, S + 52, 0);            // 52 dependency_count
    raw(c, S + 56, o.identity ? *o.identity : identity_stream(nested_identity(n)).digest());  // 56 identity
    if (o.title_offset) raw(c, 392, title);  // the string pool

    // Manifest: directories at 96 (2 x 16), files at 128 (3 x 64), entries at
    // 320 (4 x 24), block references at 416 (3 x 4), path pool at 432 (6).
    Bytes m(438, 0);
    raw(m, 0, "NXMF");            // 0 magic
    u16(m, 4, 1);                 // 4 version
    u16(m, 6, 96);                // 6 header size
    u64(m, 8, m.size());          // 8 Manifest size
    u32(m, 16, 2);                // 16 directory count
    u32(m, 20, 3);                // 20 file count
    u32(m, 24, 4);                // 24 entry count
    u32(m, 28, 3);                // 28 block-reference count
    u64(m, 32, 96);               // 32 directory table offset
    u64(m, 40, 128);              // 40 file table offset
    u64(m, 48, 320);              // 48 entry table offset
    u64(m, 56, 416);              // 56 block-reference table offset
    u64(m, 64, 432);              // 64 path pool offset
    u64(m, 72, 6);                // 72 path pool size
    auto dir = [&](size_t i, uint32_t first, uint32_t count) {
        u32(m, 96 + 16 * i + 0, first);  // 0 first
        u32(m, 96 + 16 * i + 4, count);  // 4 count
    };
    dir(0, 0, 3);  // root: a, a-b, a0
    dir(1, 3, 1);  // a: x
    auto file = [&](size_t i, uint64_t size, uint32_t first, uint32_t count, const Bytes& data) {
        const size_t F = 128 + 64 * i;
        u64(m, F + 0, size);      // 0 size
        u32(m, F + 8, first);     // 8 first
        u32(m, F + 12, count);    // 12 count
        u8(m, F + 16, 16);        // 16 chunk_log2
        raw(m, F + 20, nxg::sha256_of(data));  // 20 digest
    };
    file(0, n.x.size(), 0, 2, n.x);    // a/x
    file(1, n.ab.size(), 2, 1, n.ab);  // a-b
    file(2, 0, 3, 0, n.empty);         // a0
    auto entry = [&](size_t i, uint64_t name_offset, uint32_t name_length, uint32_t target, uint8_t kind) {
        const size_t E = 320 + 24 * i;
        u64(m, E + 0, name_offset);   // 0 name offset
        u32(m, E + 8, name_length);   // 8 name length
        u32(m, E + 12, target);       // 12 target
        u8(m, E + 16, kind);          // 16 kind
    };
    entry(0, 432, 1, 1, 1);  // "a" -> directory 1
    entry(1, 432, 3, 1, 2);  // "a-b" -> file 1
    entry(2, 435, 2, 2, 2);  // "a0" -> file 2
    entry(3, 437, 1, 0, 2);  // "x" -> file 0
    u32(m, 416, 0);          // a/x chunk 0 -> block 0
    u32(m, 420, 1);          // a/x chunk 1 -> block 1
    u32(m, 424, 2);          // a-b chunk 0 -> block 2
    raw(m, 432, "a-ba0x");

    // Hot block index and integrity table: block 0 has 4 slices, 1 and 2 one each.
    Bytes index(72, 0), integrity(24, 0);
    auto block = [&](size_t id, uint64_t offset, uint64_t stored, uint64_t logical, uint8_t codec, uint32_t first_check) {
        const size_t B = 24 * id;
        u64(index, B + 0, offset);        // 0 offset
        u32(index, B + 8, stored);        // 8 stored
        u32(index, B + 12, logical);      // 12 logical
        u8(index, B + 16, codec);         // 16 codec
        u32(index, B + 20, first_check);  // 20 first_check
    };
    block(0, b0, z0.size(), 65536, 1, 0);
    block(1, b1, z1.size(), chunk1.size(), 1, 4);
    block(2, b2, n.ab.size(), n.ab.size(), 0, 5);
    for (size_t s = 0; s < 4; s++) u32(integrity, 4 * s, nxg::crc32c(chunk0, 16384 * s, 16384));
    u32(integrity, 16, nxg::crc32c(chunk1, 0, chunk1.size()));
    u32(integrity, 20, nxg::crc32c(n.ab, 0, n.ab.size()));

    n.catalog_at = nxg::round16(8192 + data_size);
    n.manifest_at = nxg::round16(n.catalog_at + c.size());
    const uint64_t index_at = nxg::round16(n.manifest_at + m.size());
    const uint64_t integrity_at = nxg::round16(index_at + index.size());
    const uint64_t size = integrity_at + integrity.size();

    Bytes slot(256, 0);
    raw(slot, 0, "NXAR");           // 0 magic
    u16(slot, 4, 0);                // 4 major version
    u16(slot, 6, 2);                // 6 minor version
    u32(slot, 8, 256);              // 8 slot size
    u16(slot, 12, 1);               // 12 header layout
    u16(slot, 14, 0);               // 14 feature bits
    u64(slot, 16, size);            // 16 declared archive size
    u64(slot, 24, n.catalog_at);    // 24 Catalog offset
    u64(slot, 32, c.size());        // 32 Catalog size
    u64(slot, 56, 8192);            // 56 Data offset
    u64(slot, 64, data_size);       // 64 Data size
    u64(slot, 72, n.manifest_at);   // 72 Manifest offset
    u64(slot, 80, m.size());        // 80 Manifest size
    u64(slot, 88, index_at);        // 88 hot block index offset
    u64(slot, 96, 3);               // 96 block count
    u64(slot, 104, integrity_at);   // 104 integrity table offset
    u64(slot, 112, integrity.size());  // 112 integrity table size
    raw(slot, 120, nxg::sha256_of(c));                     // 120 Catalog SHA-256
    raw(slot, 152, nxg::sha256_of(m));                     // 152 Manifest SHA-256
    raw(slot, 184, nxg::sha256_of({&index, &integrity}));  // 184 index SHA-256
    u64(slot, 216, 1);              // 216 generation
    u32(slot, 224, 16384);          // 224 check size
    u32(slot, 252, nxg::crc32c(slot, 0, 252));  // 252 CRC-32C

    n.file.assign(size, 0);
    raw(n.file, 0, slot.data(), slot.size());
    raw(n.file, b0, z0.data(), z0.size());
    raw(n.file, b1, z1.data(), z1.size());
    raw(n.file, b2, n.ab.data(), n.ab.size());
    raw(n.file, n.catalog_at, c.data(), c.size());
    raw(n.file, n.manifest_at, m.data(), m.size());
    raw(n.file, index_at, index.data(), index.size());
    raw(n.file, integrity_at, integrity.data(), integrity.size());
    return n;
}

TEST(NxGolden, NestedZstdArchiveReadsBack) {
    for (const char* which : {"default", "atomic", "unverified", "cached"}) {
        SCOPED_TRACE(which);
        Nested n = nested_archive();
        Opened op = open_bytes(n.file, options_named(which));
        ASSERT_TRUE(op.r) << op.r.error.message;
        nx::Archive& a = *op.r.value;
        ASSERT_EQ(a.programs().size(), 1u);
        EXPECT_EQ(a.programs()[0].id, kProgram2);
        EXPECT_EQ(a.snapshots()[0].npdm_index, kNone);
        EXPECT_EQ(a.block_count(), 3u);
        nx::Status m = a.mount();
        ASSERT_TRUE(m) << m.error.message;

        auto root = a.root_directory(0);
        ASSERT_TRUE(root);
        struct Seen {
            std::string name;
            nx::EntryType type;
            uint64_t size;
        };
        std::vector<Seen> seen;
        ASSERT_TRUE(a.enumerate(*root.value, [&](const nx::DirectoryEntryView& e) {
            seen.push_back({std::string(e.name), e.type, e.size});
        }));
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].name, "a");
        EXPECT_EQ(seen[0].type, nx::EntryType::directory);
        EXPECT_EQ(seen[1].name, "a-b");
        EXPECT_EQ(seen[1].size, 5u);
        EXPECT_EQ(seen[2].name, "a0");
        EXPECT_EQ(seen[2].size, 0u);

        auto dir_a = a.lookup(*root.value, "a");
        ASSERT_TRUE(dir_a) << dir_a.error.message;
        EXPECT_EQ(dir_a.value->file.value, kNone);
        EXPECT_EQ(dir_a.value->directory.directory_index, 1u);
        auto x = a.lookup(dir_a.value->directory, "x");
        ASSERT_TRUE(x) << x.error.message;
        EXPECT_EQ(x.value->size, 70000u);

        auto info = a.resolve_file(0, "a/x");
        ASSERT_TRUE(info) << info.error.message;
        EXPECT_EQ(info.value->id.value, x.value->file.value);
        EXPECT_EQ(read_all(a, info.value->id, 70000), n.x);
        // A range across the chunk boundary, then within the second chunk.
        for (auto [off, len] : {std::pair<uint64_t, size_t>{65000, 1000}, {65536 + 4000, 464}, {16383, 2}}) {
            Bytes part(len);
            nx::PartialRead pr = a.read_file(info.value->id, off, len, part.data(), len);
            ASSERT_TRUE(pr.status) << pr.status.error.message;
            EXPECT_EQ(part, Bytes(n.x.begin() + off, n.x.begin() + off + len)) << off;
        }
        auto ab = a.resolve_file(0, "a-b");
        ASSERT_TRUE(ab) << ab.error.message;
        EXPECT_EQ(read_all(a, ab.value->id, 5), n.ab);
        auto a0 = a.resolve_file(0, "a0");
        ASSERT_TRUE(a0) << a0.error.message;
        EXPECT_EQ(a0.value->size, 0u);
        EXPECT_TRUE(a.read_file(a0.value->id, 0, 0, nullptr, 0).status);
        EXPECT_EQ(a.resolve_file(0, "a").error.message, "path names a directory, not a file");
    }
}

TEST(NxGolden, NestedZstdArchiveWithoutDecoder) {
    Nested n = nested_archive();
    Opened op = open_bytes(n.file, {});
    ASSERT_TRUE(op.r) << op.r.error.message;
    ASSERT_TRUE(op.r.value->mount());
    nx::Archive& a = *op.r.value;
    Bytes out(100);
    nx::PartialRead pr = a.read_file(a.resolve_file(0, "a/x").value->id, 0, out.size(), out.data(), out.size());
    EXPECT_EQ(pr.status.error.code, ErrorCode::decompression);
    EXPECT_EQ(pr.status.error.message, "Zstandard block requires a caller decoder");
    EXPECT_EQ(read_all(a, a.resolve_file(0, "a-b").value->id, 5), n.ab);
}

// Identity records follow the full path (a, a-b, a/x, a0), not the stored
// depth-first order (a, a/x, a-b, a0); the owner and the program both enter it.
TEST(NxGolden, NestedSnapshotIdentityFollowsFullPathOrder) {
    const Nested shape = nested_archive();
    {
        Opened op = open_bytes(shape.file, options_named("default"));
        ASSERT_TRUE(op.r) << op.r.error.message;
        EXPECT_EQ(op.r.value->snapshots()[0].identity, identity_stream(nested_identity(shape)).digest());
        nx::Status m = op.r.value->mount();
        ASSERT_TRUE(m) << m.error.message;
    }
    IdentityFields stored_order = nested_identity(shape);
    std::swap(stored_order.nodes[2], stored_order.nodes[3]);  // a, a/x, a-b, a0
    IdentityFields ids_swapped = nested_identity(shape);
    std::swap(ids_swapped.application_id, ids_swapped.program_id);
    IdentityFields platform0 = nested_identity(shape);
    platform0.platform = 0;
    struct Variant {
        const char* what;
        IdentityFields f;
    } variants[] = {
        {"records in stored order", stored_order},
        {"application and program ids swapped", ids_swapped},
        {"platform left out of the value", platform0},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.what);
        NestedOptions o;
        o.identity = identity_stream(v.f).digest();
        Opened op = open_bytes(nested_archive(o).file, options_named("default"));
        ASSERT_TRUE(op.r) << op.r.error.message;
        nx::Status m = op.r.value->mount();
        EXPECT_EQ(m.error.code, ErrorCode::integrity);
        EXPECT_EQ(m.error.message, "snapshot identity mismatch");
    }
}

// A string reference is an (offset, length) pair into the string pool: its
// offset counts from the pool's first byte (here the pool starts at 392 of the
// Catalog), unlike the table and pool offsets of the header, which count from
// the Catalog's first byte. The string must lie inside the pool.
TEST(NxGolden, CatalogStringOffsetsCountFromThePoolStart) {
    struct Case {
        uint32_t title_offset;
        bool opens;
    } cases[] = {{0, true}, {392, false}, {1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title_offset);
        NestedOptions o;
        o.title_offset = c.title_offset;
        Opened op = open_bytes(nested_archive(o).file, options_named("default"));
        if (!c.opens) {
            ASSERT_FALSE(op.r);
            EXPECT_EQ(op.r.error.code, ErrorCode::format);
            EXPECT_EQ(op.r.error.message, "invalid application display string");
            continue;
        }
        ASSERT_TRUE(op.r) << op.r.error.message;
        EXPECT_EQ(op.r.value->applications()[0].title_offset, 0u);
        EXPECT_EQ(op.r.value->applications()[0].title_length, 11u);
        EXPECT_EQ(op.r.value->applications()[0].metadata_snapshot, 0u);
        nx::Status m = op.r.value->mount();
        EXPECT_TRUE(m) << m.error.message;
    }
}

}  // namespace
