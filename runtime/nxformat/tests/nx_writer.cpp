// Fixture writer: serialises a Model with the .nx layout tables. It shares no
// code with the reader (its own CRC-32C; SHA-256 from the runtime).
#include "nx_writer.h"

#include <string.h>
#include <zstd.h>

#include <algorithm>
#include <functional>

#include "core/base/host.h"

namespace nxw {

// Turns an in-memory Model into the bytes of an archive that tests can then corrupt on purpose.
// build fills in snapshot sizes and identities, appends data blocks, media, Catalog, Manifest,
// block records and checksums in that order behind two reserved header pages, and writes the
// header once the offsets are known. Digests come next and each slot's CRC last, because the CRC
// covers the digests. reseal repeats that final step after a test has changed the bytes, while
// reseal_slot renews the CRC alone. The put helpers overwrite bytes that must already exist.
void put16(Bytes& b, size_t at, uint16_t v) { memcpy(&b[at], &v, 2); }
void put32(Bytes& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
void put64(Bytes& b, size_t at, uint64_t v) { memcpy(&b[at], &v, 8); }
uint32_t get32(const Bytes& b, size_t at) {
    uint32_t v;
    memcpy(&v, &b[at], 4);
    return v;
}
uint64_t get64(const Bytes& b, size_t at) {
    uint64_t v;
    memcpy(&v, &b[at], 8);
    return v;
}

// Bitwise CRC-32C with the reflected polynomial. Zero minus the low bit is either 0 or 32 one
// bits, which applies the polynomial without a branch. Empty input gives 0.
uint32_t crc32c_ref(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
    }
    return ~c;
}

// Repeatable filler: the same size and seed give the same bytes on each run. Bits 16 to 23 of the
// state are used because the lowest bits of such a generator repeat quickly.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345;
        b[i] = (uint8_t)(x >> 16);
    }
    return b;
}

namespace {

Digest sha(const void* p, size_t n) {
    Digest d;
    sha256(p, n, d.data());
    return d;
}

// Offsets and alignment are relative to the start of this buffer. Regions built in an Out of their
// own keep their alignment in the archive because build pads to 16 before appending them.
struct Out {
    Bytes b;
    void align(size_t a) {
        while (b.size() % a) b.push_back(0);
    }
    size_t at() const { return b.size(); }
    void u8(uint8_t v) { b.push_back(v); }
    void u16(uint16_t v) { raw(&v, 2); }
    void u32(uint32_t v) { raw(&v, 4); }
    void u64(uint64_t v) { raw(&v, 8); }
    void raw(const void* p, size_t n) { b.insert(b.end(), (const uint8_t*)p, (const uint8_t*)p + n); }
    void zeros(size_t n) { b.insert(b.end(), n, 0); }
};

bool name_less(const std::string& a, const std::string& b) { return a < b; }  // char_traits: unsigned bytes

Bytes catalog_bytes(const Catalog& c) {
    Out o;
    o.zeros(128);
    uint64_t offs[6] = {};
    auto table = [&](int t, size_t count, const std::function<void()>& write) {
        // An empty table keeps offset 0, as the reader demands.
        if (!count) return;
        o.align(8);
        offs[t] = o.at();
        write();
    };
    table(0, c.apps.size(), [&] {
        for (const App& a : c.apps) {
            // One application takes 8 + 4 + 15 * 4 + 8 = 80 bytes; the order of the writes is the
            // record layout.
            o.u64(a.id), o.u8(a.platform), o.u8(a.flags), o.u16(a.reserved);
            for (uint32_t v : {a.first_program, a.program_count, a.first_snapshot, a.snapshot_count, a.title_offset,
                               a.title_length, a.publisher_offset, a.publisher_length, a.icon_index, a.first_localized,
                               a.localized_count, a.nacp_index, a.first_opaque, a.opaque_count, a.metadata_snapshot})
                o.u32(v);
            o.u64(a.reserved2);
        }
    });
    table(1, c.programs.size(), [&] {
        for (const Prog& p : c.programs) {
            o.u64(p.id), o.u32(p.application_index), o.u8(p.kind), o.u8(p.flags), o.u16(p.reserved);
            o.raw(p.content_id.data(), 16);
            o.u32(p.first_snapshot), o.u32(p.snapshot_count), o.u32(p.npdm_index);
            o.raw(p.reserved2.data(), 20);
        }
    });
    table(2, c.snapshots.size(), [&] {
        for (const Snap& s : c.snapshots) {
            o.u32(s.program_index), o.u8(s.type), o.u8(s.flags), o.u16(s.reserved);
            o.u32(s.numeric_version), o.u32(s.root_directory), o.u64(s.logical_size);
            o.u32(s.display_version_offset), o.u32(s.display_version_length);
            o.raw(s.content_id.data(), 16);
            o.u32(s.first_dependency), o.u32(s.dependency_count);
            o.raw(s.identity.data(), 32), o.raw(s.build_id.data(), 32);
        }
    });
    table(3, c.localized.size(), [&] {
        for (const Loc& l : c.localized)
            for (uint32_t v : {l.language_offset, l.language_length, l.title_offset, l.title_length, l.icon_index,
                               l.reserved})
                o.u32(v);
    });
    table(4, c.deps.size(), [&] {
        for (const Dep& d : c.deps) {
            o.u8(d.kind), o.u8(d.flags), o.u16(d.reserved);
            o.raw(d.id.data(), 16), o.raw(d.target.data(), 32), o.u32(d.reserved2);
        }
    });
    size_t ext_table = 0;
    table(5, c.exts.size(), [&] {
        // Descriptors hold the offsets of payloads that follow the string pool, so their space is
        // reserved here and filled in the loop below.
        ext_table = o.at();
        o.zeros(32 * c.exts.size());
    });
    o.align(8);
    uint64_t pool = o.at();
    o.raw(c.strings.data(), c.strings.size());
    for (size_t i = 0; i < c.exts.size(); i++) {
        const Ext& e = c.exts[i];
        o.align(8);
        size_t d = ext_table + 32 * i;
        put32(o.b, d, e.type), put32(o.b, d + 4, e.flags), put16(o.b, d + 8, e.scope), put16(o.b, d + 10, e.reserved);
        put32(o.b, d + 12, e.owner), put64(o.b, d + 16, o.at()), put64(o.b, d + 24, e.payload.size());
        o.raw(e.payload.data(), e.payload.size());
    }
    // Added before the size is stored, so the header declares these bytes although no table
    // accounts for them.
    o.raw(c.trailing.data(), c.trailing.size());
    Bytes& b = o.b;
    memcpy(&b[0], "NXCT", 4);
    put16(b, 4, 1), put16(b, 6, 128), put64(b, 8, b.size());
    size_t counts[6] = {c.apps.size(), c.programs.size(), c.snapshots.size(), c.localized.size(), c.deps.size(),
                        c.exts.size()};
    for (int t = 0; t < 6; t++) put32(b, 20 + 4 * t, (uint32_t)counts[t]), put64(b, 48 + 8 * t, offs[t]);
    put64(b, 96, pool), put64(b, 104, c.strings.size());
    return b;
}

struct Node {
    std::string path;
    uint8_t kind;
    uint32_t target;
};

void collect(const Manifest& m, uint32_t dir, const std::string& prefix, std::vector<Node>& out, int depth) {
    // Ends the walk when a test links directories in a cycle. The limit lies above 257, the
    // deepest chain the validation cases build, so those trees are not cut short.
    if (depth > 300) return;
    for (const MEntry& e : m.dirs[dir].entries) {
        std::string p = prefix.empty() ? e.name : prefix + "/" + e.name;
        out.push_back({p, e.kind, e.target});
        if (e.kind == 1) collect(m, e.target, p, out, depth + 1);
    }
}

// An automatic digest covers data alone, without regard to repeat or blocks_of; where those change
// the content, a matching digest has to be set by hand.
Digest file_digest(const MFile& f) { return f.auto_digest ? sha(f.data.data(), f.data.size()) : f.digest; }

}  // namespace

void Catalog::str(const std::string& s, uint32_t& offset, uint32_t& length) {
    // Strings are appended without looking for an earlier copy. After a 7 byte string in an empty
    // pool, the next offset is 7.
    offset = (uint32_t)strings.size();
    length = (uint32_t)s.size();
    strings += s;
}

// Walks the path and creates the components that are missing, so romfs/data.bin and romfs/dir
// share one romfs. An empty path returns root. An existing component is followed without looking
// at its kind, so it has to be a directory.
uint32_t Manifest::mkdir(uint32_t root, const std::string& path) {
    uint32_t dir = root;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t slash = path.find('/', pos);
        std::string name = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        pos = slash == std::string::npos ? path.size() : slash + 1;
        auto& es = dirs[dir].entries;
        auto it = std::find_if(es.begin(), es.end(), [&](const MEntry& e) { return e.name == name; });
        if (it != es.end()) {
            dir = it->target;
            continue;
        }
        uint32_t nd = (uint32_t)dirs.size();
        // Growing dirs can move its elements, so es and it are not used past this point; link
        // finds the parent again by index.
        dirs.push_back({});
        link(dir, name, 1, nd);
        dir = nd;
    }
    return dir;
}

void Manifest::link(uint32_t dir, const std::string& name, uint8_t kind, uint32_t target) {
    // Inserting at the lower bound keeps entries in the byte order the reader requires. An equal
    // name is not rejected and lands in front of the existing one.
    auto& es = dirs[dir].entries;
    auto it = std::lower_bound(es.begin(), es.end(), name,
                               [](const MEntry& e, const std::string& n) { return name_less(e.name, n); });
    es.insert(it, MEntry{name, kind, target});
}

// Files are numbered in the order of the calls, and the returned id is that index. For
// romfs/dir/small.txt, the part before the last slash goes to mkdir and small.txt is linked there.
uint32_t Manifest::put(uint32_t root, const std::string& path, Bytes data, bool zstd, uint8_t chunk_log2) {
    size_t slash = path.rfind('/');
    uint32_t dir = slash == std::string::npos ? root : mkdir(root, path.substr(0, slash));
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    uint32_t id = (uint32_t)files.size();
    MFile f;
    f.data = std::move(data);
    f.zstd = zstd;
    f.chunk_log2 = chunk_log2;
    files.push_back(std::move(f));
    link(dir, name, 2, id);
    return id;
}

Digest identity_of(const Model& m, size_t si) {
    const Snap& s = m.catalog.snapshots[si];
    // Application 0 is used when no range contains the snapshot.
    uint32_t owner = 0;
    for (uint32_t a = 0; a < m.catalog.apps.size(); a++)
        if (si >= m.catalog.apps[a].first_snapshot && si < m.catalog.apps[a].first_snapshot + m.catalog.apps[a].snapshot_count)
            owner = a;
    std::vector<Node> nodes;
    if (s.root_directory < m.manifest.dirs.size()) collect(m.manifest, s.root_directory, "", nodes, 0);
    // Sorting full paths differs from walking the tree: with a directory a that holds b, next to
    // a.txt, the walk gives a, a/b, a.txt, but the dot sorts before the slash, so the hashed order
    // is a, a.txt, a/b.
    std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.path < b.path; });
    Out o;
    o.raw("NX-SNAPSHOT-ID", 15);  // with its NUL
    o.u16(3);
    o.u8(m.catalog.apps[owner].platform);
    o.u64(m.catalog.apps[owner].id);
    o.u64(s.program_index == NI ? UINT64_MAX : m.catalog.programs[s.program_index].id);
    o.u8(s.type), o.u32(s.numeric_version), o.raw(s.content_id.data(), 16);
    // The root is not among the nodes, so it is counted here and written next as a directory with
    // an empty path.
    o.u32((uint32_t)nodes.size() + 1);
    o.u8(1), o.u32(0);
    for (const Node& n : nodes) {
        o.u8(n.kind == 1 ? 1 : 2), o.u32((uint32_t)n.path.size()), o.raw(n.path.data(), n.path.size());
        if (n.kind != 1) {
            const MFile& f = m.manifest.files[n.target];
            o.u64(f.size());
            Digest d = file_digest(f);
            o.raw(d.data(), 32);
        }
    }
    return sha(o.b.data(), o.b.size());
}

Built build(const Model& in) {
    Model m = in;
    for (size_t si = 0; si < m.catalog.snapshots.size(); si++) {
        Snap& s = m.catalog.snapshots[si];
        // A snapshot that opts out keeps both its identity and its logical size exactly as the
        // test set them.
        if (!s.auto_identity) continue;
        std::vector<Node> nodes;
        collect(m.manifest, s.root_directory, "", nodes, 0);
        s.logical_size = 0;
        for (const Node& n : nodes)
            if (n.kind != 1) s.logical_size += m.manifest.files[n.target].size();
        s.identity = identity_of(m, si);
    }
    Built out;
    Layout& L = out.layout;
    Out a;
    a.zeros(8192);

    // Data region: one block per chunk, in file order.
    struct Blk {
        uint64_t offset;
        uint32_t stored, logical, first_check;
        uint8_t codec;
    };
    std::vector<Blk> blocks;
    std::vector<uint32_t> refs, checks;
    std::vector<uint32_t> file_first;
    std::vector<std::vector<uint32_t>> file_refs;
    for (const MFile& f : m.manifest.files) {
        file_first.push_back((uint32_t)refs.size());
        size_t first_ref = refs.size();
        if (f.blocks_of != NI) {
            // The referenced file must come earlier in the list, since its block references are
            // looked up among those already recorded.
            const std::vector<uint32_t>& other = file_refs[f.blocks_of];
            refs.insert(refs.end(), other.begin(), other.end());
            file_refs.emplace_back(other);
            continue;
        }
        size_t chunk = (size_t)1 << f.chunk_log2;
        for (size_t at = 0; at < f.data.size(); at += chunk) {
            size_t n = std::min(chunk, f.data.size() - at);
            const uint8_t* p = f.data.data() + at;
            // The first block starts right at 8192; later ones are aligned to 16. 3000 bytes end
            // at 11192, so the next block starts at 11200, or 48 bytes later with a block_gap of
            // 3.
            if (!blocks.empty()) {
                a.align(16);
                a.zeros(16 * m.block_gap);
            }
            // first_check is the number of checksums so far: block 0 with 3000 bytes adds one, so
            // block 1 starts at 1.
            Blk b{a.at(), 0, (uint32_t)n, (uint32_t)checks.size(), (uint8_t)(f.zstd ? 1 : 0)};
            if (f.zstd) {
                Bytes z(ZSTD_compressBound(n));
                size_t zn = ZSTD_compress(z.data(), z.size(), p, n, 3);
                a.raw(z.data(), zn);
                b.stored = (uint32_t)zn;
            } else {
                a.raw(p, n);
                b.stored = (uint32_t)n;
            }
            // Checksums are taken over 16 KiB slices of the uncompressed data even when the block
            // is stored compressed; a 64 KiB block gives 4 of them.
            for (size_t s = 0; s < n; s += 16384) checks.push_back(crc32c_ref(p + s, std::min<size_t>(16384, n - s)));
            refs.push_back((uint32_t)blocks.size());
            blocks.push_back(b);
        }
        size_t once = refs.size() - first_ref;
        // Repeats add references, not blocks: two blocks with repeat 3 give six references.
        for (uint64_t r = 1; r < f.repeat; r++)
            for (size_t k = 0; k < once; k++) refs.push_back(refs[first_ref + k]);
        file_refs.emplace_back(refs.begin() + first_ref, refs.end());
    }
    // Measured before the padding below, so the region ends with the last block.
    uint64_t data_size = blocks.empty() ? 0 : a.at() - 8192;
    L.block_count = blocks.size();
    L.data_size = data_size;
    for (const Blk& b : blocks) L.block_offsets.push_back(b.offset);
    a.align(16);

    if (!m.media.empty()) {
        L.media_offset = a.at();
        Out md;
        md.zeros(32 + 64 * m.media.size());
        size_t cur = md.at();
        for (size_t i = 0; i < m.media.size(); i++) {
            // Two records put the first payload at 32 + 128 = 160. In the base game its 20 bytes
            // end at 180, the second payload starts at 192, and its 300 bytes end the region at
            // 492 with no padding counted.
            md.align(16);
            size_t off = md.at();
            md.raw(m.media[i].payload.data(), m.media[i].payload.size());
            size_t r = 32 + 64 * i;
            put16(md.b, r, m.media[i].type), put64(md.b, r + 4, m.media[i].payload.size());
            put64(md.b, r + 12, m.media[i].payload.size()), put64(md.b, r + 20, off);
            cur = md.at();
        }
        (void)cur;
        memcpy(&md.b[0], "NXMD", 4);
        put16(md.b, 4, 1), put16(md.b, 6, 32), put64(md.b, 8, md.b.size()), put32(md.b, 16, (uint32_t)m.media.size());
        put16(md.b, 20, 64), put32(md.b, 24, 32), put32(md.b, 28, (uint32_t)(32 + 64 * m.media.size()));
        L.media_size = md.b.size();
        a.raw(md.b.data(), md.b.size());
        a.align(16);
    }

    Bytes cat = catalog_bytes(m.catalog);
    L.catalog_offset = a.at();
    L.catalog_size = cat.size();
    a.raw(cat.data(), cat.size());
    a.align(16);

    // Manifest.
    {
        const Manifest& mf = m.manifest;
        size_t ne = 0;
        for (const MDir& d : mf.dirs) ne += d.entries.size();
        Out o;
        // The header and the fixed size tables are reserved first, because entry records hold
        // offsets into the name pool, which grows behind them.
        o.zeros(96);
        uint64_t offs[4] = {};
        if (!mf.dirs.empty()) {
            o.align(8);
            offs[0] = o.at();
            o.zeros(16 * mf.dirs.size());
        }
        if (!mf.files.empty()) {
            o.align(8);
            offs[1] = o.at();
            o.zeros(64 * mf.files.size());
        }
        if (ne) {
            o.align(8);
            offs[2] = o.at();
            o.zeros(24 * ne);
        }
        if (!refs.empty()) {
            o.align(4);
            offs[3] = o.at();
            for (uint32_t r : refs) o.u32(r);
        }
        o.align(8);
        uint64_t pool = o.at();
        uint32_t first = 0, ei = 0;
        for (size_t d = 0; d < mf.dirs.size(); d++) {
            put32(o.b, offs[0] + 16 * d, first), put32(o.b, offs[0] + 16 * d + 4, (uint32_t)mf.dirs[d].entries.size());
            for (const MEntry& e : mf.dirs[d].entries) {
                // ei runs on across directories, so the entries of one directory form a contiguous
                // range beginning at first. In the base game the root has entries 0 and 1, and
                // exefs has 2 and 3.
                size_t r = offs[2] + 24 * ei++;
                uint64_t name_at = o.at();
                o.raw(e.name.data(), e.name.size());
                put64(o.b, r, name_at), put32(o.b, r + 8, (uint32_t)e.name.size()), put32(o.b, r + 12, e.target);
                o.b[r + 16] = e.kind;
            }
            first += (uint32_t)mf.dirs[d].entries.size();
        }
        for (size_t f = 0; f < mf.files.size(); f++) {
            const MFile& file = mf.files[f];
            size_t r = offs[1] + 64 * f;
            size_t chunk = (size_t)1 << file.chunk_log2;
            put64(o.b, r, file.size()), put32(o.b, r + 8, file_first[f]);
            // Rounds up, so 200000 bytes in 64 KiB chunks need 4 references and an empty file
            // needs none.
            put32(o.b, r + 12, (uint32_t)((file.size() + chunk - 1) / chunk));
            o.b[r + 16] = file.chunk_log2;
            Digest d = file_digest(file);
            memcpy(&o.b[r + 20], d.data(), 32);
        }
        memcpy(&o.b[0], "NXMF", 4);
        put16(o.b, 4, 1), put16(o.b, 6, 96), put64(o.b, 8, o.b.size());
        put32(o.b, 16, (uint32_t)mf.dirs.size()), put32(o.b, 20, (uint32_t)mf.files.size());
        put32(o.b, 24, (uint32_t)ne), put32(o.b, 28, (uint32_t)refs.size());
        for (int t = 0; t < 4; t++) put64(o.b, 32 + 8 * t, offs[t]);
        put64(o.b, 64, pool), put64(o.b, 72, o.b.size() - pool);
        L.manifest_offset = a.at();
        L.manifest_size = o.b.size();
        a.raw(o.b.data(), o.b.size());
        a.align(16);
    }

    if (!blocks.empty()) {
        L.index_offset = a.at();
        for (const Blk& b : blocks) {
            a.u64(b.offset), a.u32(b.stored), a.u32(b.logical), a.u8(b.codec), a.zeros(3), a.u32(b.first_check);
        }
        a.align(16);
        L.integrity_offset = a.at();
        for (uint32_t c : checks) a.u32(c);
        L.integrity_size = 4 * checks.size();
    }
    L.archive_size = a.at();

    Bytes& b = a.b;
    memcpy(&b[0], "NXAR", 4);
    put16(b, 4, 0), put16(b, 6, m.minor), put32(b, 8, 256), put16(b, 12, 1), put16(b, 14, 0);
    put64(b, 16, L.archive_size), put64(b, 24, L.catalog_offset), put64(b, 32, L.catalog_size);
    put64(b, 40, L.media_offset), put64(b, 48, L.media_size);
    put64(b, 56, blocks.empty() ? 0 : 8192), put64(b, 64, data_size);
    put64(b, 72, L.manifest_offset), put64(b, 80, L.manifest_size), put64(b, 88, L.index_offset);
    put64(b, 96, blocks.size()), put64(b, 104, L.integrity_offset), put64(b, 112, L.integrity_size);
    put64(b, 216, m.generation), put32(b, 224, 16384);
    // Both slots start out identical, generation included; reseal adds the digests and CRCs to
    // each.
    memcpy(&b[4096], &b[0], 256);
    // These bytes lie behind archive_size, which was fixed earlier.
    b.insert(b.end(), m.extra_physical, 0xEE);
    reseal(b);
    out.bytes = std::move(b);
    return out;
}

void reseal_slot(Bytes& b, int slot) {
    size_t s = slot * 4096;
    // The CRC field occupies the last 4 of the 256 header bytes and is not part of its own input.
    put32(b, s + 252, crc32c_ref(&b[s], 252));
}

void reseal(Bytes& b) {
    for (int slot = 0; slot < 2; slot++) {
        size_t s = slot * 4096;
        if (memcmp(&b[s], "NXAR", 4) != 0) continue;
        uint64_t size = b.size();
        // Tests may have written offsets or sizes that point outside the file. Such a region keeps
        // its old digest, and comparing with size - off avoids overflow in the sum.
        auto in = [&](uint64_t off, uint64_t n) { return off <= size && n <= size - off; };
        uint64_t co = get64(b, s + 24), cs = get64(b, s + 32), mo = get64(b, s + 72), ms = get64(b, s + 80);
        uint64_t io = get64(b, s + 88), nb = get64(b, s + 96), go = get64(b, s + 104), gs = get64(b, s + 112);
        if (in(co, cs)) {
            Digest d = sha(&b[co], cs);
            memcpy(&b[s + 120], d.data(), 32);
        }
        if (in(mo, ms)) {
            Digest d = sha(&b[mo], ms);
            memcpy(&b[s + 152], d.data(), 32);
        }
        if (in(io, 24 * nb) && in(go, gs)) {
            // Block records and checksums are hashed as one run, leaving out the padding between
            // them.
            Bytes x(b.begin() + io, b.begin() + io + 24 * nb);
            x.insert(x.end(), b.begin() + go, b.begin() + go + gs);
            Digest d = sha(x.data(), x.size());
            memcpy(&b[s + 184], d.data(), 32);
        }
        reseal_slot(b, slot);
    }
}

Model game(bool zstd, bool with_media) {
    Model m;
    Manifest& mf = m.manifest;
    mf.put(0, "exefs/main", pattern(3000, 1), zstd);
    mf.put(0, "exefs/main.npdm", pattern(100, 2), zstd);
    mf.put(0, "romfs/data.bin", pattern(200000, 3), zstd);  // four 64 KiB chunks
    mf.put(0, "romfs/dir/small.txt", Bytes{'h', 'i'}, zstd);
    mf.put(0, "romfs/big.bin", pattern(3 << 20, 4), zstd, 20);  // 1 MiB chunks
    if (with_media) {
        App& a = m.catalog.apps[0];
        m.catalog.str("Brenvik", a.title_offset, a.title_length);
        // These indexes follow the order of the media list assigned below, so reordering that list
        // means changing them too.
        a.icon_index = 0;
        a.nacp_index = 1;
        a.metadata_snapshot = 0;
        m.media = {{1, pattern(20, 5)}, {4, pattern(300, 6)}};
    }
    return m;
}

}  // namespace nxw
