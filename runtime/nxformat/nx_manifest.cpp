// Mounting: the authenticated block index, the Manifest with its four tables and
// path pool, block descriptors and source resources.
#include <algorithm>
#include <new>

#include "nxformat/nx_internal.h"

namespace nx {

using namespace detail;

namespace {
// Mounts an archive in memory: the block index is captured and hashed, then the Manifest is read,
// hashed and parsed into directories, entries, files and block references. mount() drives the
// steps and drops partly built tables when a step returns a failure or an allocation throws. The
// raw bytes stay loaded afterwards, because entries hold offsets into manifest_bytes_ and block
// records are decoded again from index_bytes_ on demand. The section offsets, sizes, counts and
// digests must be set before mount() runs, as the steps below take them as given.
constexpr uint32_t NI = Archive::no_index;
}

// Swapping with a temporary gives the memory back at once, where clear() would keep the capacity.
// mounted_ is left alone, so this belongs on paths where it is still false.
void Archive::release_mount_state() {
    std::vector<uint8_t>().swap(manifest_bytes_);
    std::vector<uint8_t>().swap(index_bytes_);
    std::vector<Directory>().swap(directories_);
    std::vector<Entry>().swap(entries_);
    std::vector<File>().swap(files_);
    std::vector<uint32_t>().swap(block_refs_);
    std::vector<uint32_t>().swap(block_logical_sizes_);
    block_cache_.reset();
}

// A second call after success returns at once and keeps the tables, so views into them stay valid.
// After a failure the call may be repeated from an empty state.
Status Archive::mount() {
    if (!source_) return fail(ErrorCode::invalid_argument, "archive has no source");
    if (mounted_) return ok();
    try {
        // The parser appends with push_back, so the vectors must be empty before it starts.
        release_mount_state();
        Status s = mount_impl();
        if (!s) {
            release_mount_state();
            return s;
        }
        // Set after the last check has passed; lookups and reads test this flag before they touch
        // the tables.
        mounted_ = true;
        return s;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Reached through the two empty handlers alone: bad_alloc from a failed allocation,
    // length_error from a container asked to exceed its maximum size.
    release_mount_state();
    return fail(ErrorCode::resource_limit, "mount allocation failed within configured reader limits");
}

// The callback is optional, and without one nothing is cancelled. Long loops call this between
// pieces, so the piece size sets how quickly a cancel is noticed.
Status Archive::check_cancelled() const {
    if (options_.is_cancelled && options_.is_cancelled(options_.cancellation_context))
        return fail(ErrorCode::cancelled, "archive operation cancelled");
    return ok();
}

// Runs before the first allocation, since the sizes tested here are the ones mount_impl() then
// passes to resize().
Status Archive::check_mount_limits() const {
    if (block_count_ > options_.max_blocks)
        return fail(ErrorCode::resource_limit, "block count exceeds configured mount budget");
    if (manifest_size_ > options_.max_manifest_bytes)
        return fail(ErrorCode::resource_limit, "Manifest exceeds configured memory budget");
    // A block record takes 24 bytes, so 1000 blocks need 24000 bytes plus the integrity table.
    if (24 * block_count_ + integrity_size_ > options_.max_index_bytes)
        return fail(ErrorCode::resource_limit, "authenticated index exceeds configured memory budget");
    return ok();
}

// Order matters: both digests are compared before the bytes they cover are parsed, and the later
// validators work on the tables parse_manifest() fills.
Status Archive::mount_impl() {
    NX_TRY(check_mount_limits());

    // Layout: block records first, then the slice CRC table from byte 24 * block_count_.
    // verify_slices() computes its table address from the same layout.
    index_bytes_.resize(24 * block_count_ + integrity_size_);
    Sha256 sha;
    // Copies a range in pieces of at most 64 KiB and hashes the copy in memory, so the digest
    // covers the very bytes used later. A range of 150000 bytes goes as 65536, 65536 and 18928.
    auto capture = [&](uint64_t offset, uint64_t size, uint64_t dest) -> Status {
        while (size) {
            NX_TRY(check_cancelled());
            size_t piece = size < 65536 ? (size_t)size : 65536;
            if (!fits(offset, piece, archive_size_) || !source_->read_at(offset, index_bytes_.data() + dest, piece))
                return fail(ErrorCode::io, "failed to capture authenticated index");
            sha.update(index_bytes_.data() + dest, piece);
            offset += piece;
            dest += piece;
            size -= piece;
        }
        return ok();
    };
    NX_TRY(capture(index_offset_, 24 * block_count_, 0));
    NX_TRY(capture(integrity_offset_, integrity_size_, 24 * block_count_));
    // One digest spans both ranges, records before CRC table; capturing them in the other order
    // would give a different hash.
    if (sha.finish() != index_digest_) return fail(ErrorCode::integrity, "index_sha256 mismatch");

    // The object also carries the read counters, so it is created for statistics even when caching
    // is off. Caching itself needs both limits to be nonzero.
    if (options_.collect_read_stats || options_.collect_read_timing ||
        (options_.max_cached_block_bytes && options_.max_cached_blocks)) {
        block_cache_ = std::make_shared<BlockCache>();
        block_cache_->entries.reserve(std::min<size_t>(options_.max_cached_blocks, 65536));
    }

    manifest_bytes_.resize(manifest_size_);
    if (!fits(manifest_offset_, manifest_size_, archive_size_) ||
        !source_->read_at(manifest_offset_, manifest_bytes_.data(), manifest_size_))
        return fail(ErrorCode::io, "failed to read Manifest");
    if (Sha256::digest(manifest_bytes_.data(), manifest_bytes_.size()) != manifest_digest_)
        return fail(ErrorCode::integrity, "Manifest SHA-256 mismatch");
    NX_TRY(parse_manifest());
    // Totals counted over the source resources, handed on to the snapshot validation.
    uint64_t nodes = 0, paths = 0;
    NX_TRY(check_source_resources(nodes, paths));
    NX_TRY(validate_media());
    return validate_snapshot_identities(nodes, paths);
}

// Checks the layout first, then fills the tables in dependency order: directories with entries,
// files, references, block sizes. The chunk-length check comes last because it needs all of the
// last three.
Status Archive::parse_manifest() {
    const uint8_t* m = manifest_bytes_.data();
    const uint64_t size = manifest_bytes_.size();
    // The size test must stay first: it keeps the fixed-offset header reads inside the buffer.
    if (size < 96 || le32(m) != 0x464D584Eu || le16(m + 4) != 1 || le16(m + 6) != 96 || le64(m + 8) != manifest_size_ ||
        !all_zero(m + 80, 16))
        return fail(ErrorCode::format, "invalid NxManifestHeader");
    const uint32_t nd = le32(m + 16), nf = le32(m + 20), ne = le32(m + 24), nr = le32(m + 28);
    const uint64_t pool_offset = le64(m + 64), pool_size = le64(m + 72);
    if (nd < 1 || nd > 16777216 || nf > 33554432 || ne > 50331648 || pool_size > 2147483648ull)
        return fail(ErrorCode::resource_limit, "Manifest count or path pool exceeds format limits");
    if (nd > options_.max_directories || nf > options_.max_files || ne > options_.max_entries ||
        nr > options_.max_block_references)
        return fail(ErrorCode::resource_limit, "Manifest count exceeds configured mount budget");

    // Tables in their order within the section, which is also how t[0] to t[3] are indexed below:
    // directories, files, entries, block references.
    struct T {
        uint64_t count, width, align, offset;
    } t[4] = {{nd, 16, 8, le64(m + 32)}, {nf, 64, 8, le64(m + 40)}, {ne, 24, 8, le64(m + 48)}, {nr, 4, 4, le64(m + 56)}};
    // The cursor is the end of what has been accounted for. Requiring each table to start at the
    // aligned cursor rules out gaps and overlaps. With 3 directories, 2 files, 5 entries and 3
    // references it moves 96, 144, 272, 392, 404, and the path pool then starts at 408 after four
    // zero bytes.
    uint64_t cursor = 96;
    for (T& x : t) {
        if (x.count == 0) {
            // An empty table has offset 0 and leaves the cursor where it was.
            if (x.offset != 0) return fail(ErrorCode::format, "empty Manifest table has nonzero offset");
            continue;
        }
        uint64_t aligned;
        if (!round_up(cursor, x.align, aligned) || aligned > size)
            return fail(ErrorCode::bounds, "Manifest table alignment exceeds section");
        if (!all_zero(m + cursor, aligned - cursor)) return fail(ErrorCode::format, "nonzero Manifest table padding");
        if (x.offset != aligned || !fits(aligned, x.count * x.width, size))
            return fail(ErrorCode::bounds, "Manifest table offset or range is invalid");
        cursor = aligned + x.count * x.width;
    }
    {
        uint64_t aligned;
        if (!round_up(cursor, 8, aligned) || aligned > size)
            return fail(ErrorCode::bounds, "Manifest path alignment exceeds section");
        if (!all_zero(m + cursor, aligned - cursor)) return fail(ErrorCode::format, "nonzero path-pool padding");
        // The pool has to end exactly at the section end. The sum cannot wrap, since aligned is at
        // most size and pool_size at most 2 GiB.
        if (pool_offset != aligned || aligned + pool_size != size)
            return fail(ErrorCode::bounds, "Manifest path pool range or trailing bytes are invalid");
    }

    // The counts have been matched against real table bytes by now, so these reservations are
    // bounded by the section size.
    directories_.reserve(nd);
    entries_.reserve(ne);
    files_.reserve(nf);
    block_refs_.reserve(nr);

    // Directories split the entry table into consecutive ranges: counts 2, 0, 3 need first values
    // 0, 2, 2 and end with running at 5. As running stays at or below ne, the subtraction cannot
    // wrap.
    uint64_t running = 0;
    for (uint32_t i = 0; i < nd; i++) {
        const uint8_t* d = m + t[0].offset + 16ull * i;
        uint32_t first = le32(d), count = le32(d + 4);
        if (first != running || count > ne - running || le64(d + 8) != 0)
            return fail(ErrorCode::format, "invalid directory record or entry range");
        directories_.push_back({first, count});
        for (uint32_t k = 0; k < count; k++) {
            const uint8_t* e = m + t[2].offset + 24ull * (first + k);
            uint64_t name_offset = le64(e);
            uint32_t name_length = le32(e + 8), target = le32(e + 12);
            uint8_t kind = e[16];
            // Kind 1 is a directory and kind 2 a file; the remaining bytes of the record must be
            // zero.
            if ((kind != 1 && kind != 2) || e[17] || le16(e + 18) || le32(e + 20) || name_length < 1 ||
                name_length > 4096)
                return fail(ErrorCode::format, "invalid directory entry descriptor");
            // Name offsets count from the start of the Manifest, not of the pool. The pool reaches
            // the section end, so testing against size also covers the pool's end.
            if (name_offset < pool_offset || !fits(name_offset, name_length, size))
                return fail(ErrorCode::bounds, "path component lies outside path pool");
            const uint8_t* name = m + name_offset;
            if (!utf8_valid(name, name_length))
                return fail(ErrorCode::format, "path component is invalid UTF-8 or contains NUL");
            if (memchr(name, '/', name_length) || memchr(name, '\\', name_length))
                return fail(ErrorCode::format, "path component contains a separator");
            if ((name_length == 1 && name[0] == '.') || (name_length == 2 && name[0] == '.' && name[1] == '.'))
                return fail(ErrorCode::format, "dot path component is forbidden");
            // Names must rise strictly within one directory, as find_entry() does a binary search;
            // equality is rejected as a duplicate. The k > 0 test keeps the comparison from
            // crossing into the previous directory.
            if (k > 0) {
                const Entry& p = entries_.back();
                if (name_compare(m + p.name_offset, p.name_length, name, name_length) >= 0)
                    return fail(ErrorCode::format, "directory entries are duplicate or unsorted");
            }
            // Later code indexes directories_ or files_ with target directly. A directory may
            // point to one further on in the table, hence the test against nd and not against the
            // records read so far.
            if ((kind == 1 && target >= nd) || (kind == 2 && target >= nf))
                return fail(ErrorCode::bounds, "directory entry target is out of range");
            entries_.push_back({name_offset, name_length, target, kind});
        }
        running += count;
    }
    if (running != ne) return fail(ErrorCode::format, "directory ranges do not cover entry table");

    running = 0;
    for (uint32_t i = 0; i < nf; i++) {
        const uint8_t* f = m + t[1].offset + 64ull * i;
        File file;
        file.size = le64(f);
        file.first = le32(f + 8);
        file.count = le32(f + 12);
        file.chunk_log2 = f[16];
        memcpy(file.digest.data(), f + 20, 32);
        // A clear top bit in size keeps the rounding below from overflowing. Chunks run from 64
        // KiB to 1 MiB.
        if ((file.size >> 63) || file.chunk_log2 < 16 || file.chunk_log2 > 20 || f[17] || le16(f + 18) ||
            !all_zero(f + 52, 12))
            return fail(ErrorCode::format, "invalid file record");
        // Rounded up: 200000 bytes in 64 KiB chunks give 4, and an empty file gives 0 and owns no
        // references.
        uint64_t chunks = (file.size + ((1ull << file.chunk_log2) - 1)) >> file.chunk_log2;
        if (file.count != chunks || file.first != running || file.count > nr - running)
            return fail(ErrorCode::format, "file block-reference range/count mismatch");
        files_.push_back(file);
        running += file.count;
    }
    if (running != nr) return fail(ErrorCode::format, "file records do not cover block-reference table");

    for (uint32_t i = 0; i < nr; i++) {
        uint32_t id = le32(m + t[3].offset + 4ull * i);
        if (id >= block_count_) return fail(ErrorCode::bounds, "block reference names a missing block");
        block_refs_.push_back(id);
    }

    block_logical_sizes_.reserve(block_count_);
    uint64_t prev_end = data_offset_, slices = 0;
    std::vector<uint8_t> batch(65536);
    for (uint64_t b = 0; b < block_count_;) {
        NX_TRY(check_cancelled());
        // 2730 records of 24 bytes are 65520 bytes, the most that fit the 64 KiB batch.
        uint64_t n = std::min<uint64_t>(block_count_ - b, 2730);
        memcpy(batch.data(), index_bytes_.data() + 24 * b, 24 * n);
        for (uint64_t k = 0; k < n; k++) {
            Block blk;
            NX_TRY(decode_block_record(batch.data() + 24 * k, blk));
            uint64_t aligned;
            // Blocks lie in ascending order: after one that ends at 1000, the next may start at
            // 1008 at the earliest.
            if (!round_up(prev_end, 16, aligned) || blk.offset < aligned)
                return fail(ErrorCode::format, "block data offsets overlap or are misaligned");
            // first_check is the number of 16 KiB slices in all earlier blocks. A block of 40000
            // logical bytes adds 3, the last slice being short.
            if (blk.first_check != slices)
                return fail(ErrorCode::format, "block first_check is not the running slice count");
            block_logical_sizes_.push_back(blk.logical);
            slices += (blk.logical + 16383) / 16384;
            prev_end = blk.offset + blk.stored;
        }
        b += n;
    }
    if (prev_end != data_offset_ + data_size_)
        return fail(ErrorCode::format, "Data section has trailing or missing bytes");
    // The integrity table holds one 4-byte CRC per slice, so this bounds the table addresses
    // verify_slices() computes.
    if (4 * slices != integrity_size_)
        return fail(ErrorCode::format, "integrity size disagrees with the block slices");

    // Each chunk maps to one block, full-sized except perhaps the last: 200000 bytes need blocks
    // of 65536, 65536, 65536 and 3392. read_range() counts on this when it turns an offset into a
    // block.
    for (const File& f : files_) {
        uint64_t chunk = 1ull << f.chunk_log2;
        for (uint32_t j = 0; j < f.count; j++) {
            uint64_t want = std::min<uint64_t>(f.size - j * chunk, chunk);
            if (block_logical_sizes_[block_refs_[f.first + j]] != want)
                return fail(ErrorCode::format, "referenced block has the wrong logical chunk length");
        }
    }
    return ok();
}

// Shared by mounting and by block_record(), so a record decoded for a read passes the same range
// checks again.
Status Archive::decode_block_record(const uint8_t* d, Block& block) const {
    block.offset = le64(d);
    block.stored = le32(d + 8);
    block.logical = le32(d + 12);
    block.codec = d[16];
    block.first_check = le32(d + 20);
    // The data_offset_ comparison must come before the subtraction, which would otherwise wrap.
    if (block.codec > 1 || d[17] || le16(d + 18) || block.logical < 1 || block.logical > 1048576 ||
        block.stored < 1 || block.stored > 1114112 || block.offset % 16 != 0 || block.offset < data_offset_ ||
        !fits(block.offset - data_offset_, block.stored, data_size_))
        return fail(ErrorCode::format, "invalid hot block descriptor");
    // Equal sizes let the read path use logical as the length of a RAW block in the source.
    if (block.codec == 0 && block.stored != block.logical) return fail(ErrorCode::format, "RAW block sizes differ");
    return ok();
}

Status Archive::block_record(uint32_t id, Block& block) const {
    if (id >= block_count_) return fail(ErrorCode::bounds, "block ID is out of range");
    return decode_block_record(index_bytes_.data() + 24ull * id, block);
}

// A source resource is a directory holding files alone, reachable neither as a snapshot root nor
// as a child directory. The totals run across all resources and stay 0 when there are none.
Status Archive::check_source_resources(uint64_t& total_nodes, uint64_t& total_paths) const {
    total_nodes = total_paths = 0;
    if (source_resources_.empty()) return ok();
    std::vector<uint32_t> roots;
    roots.reserve(source_resources_.size());
    std::vector<uint32_t> seen;
    for (const SourceResource& r : source_resources_) {
        if (r.root_directory >= directories_.size())
            return fail(ErrorCode::format, "source resource root out of range");
        roots.push_back(r.root_directory);
        const Directory& d = directories_[r.root_directory];
        // Kind 1 must hold exactly one file, whose name is compared below.
        if (d.count == 0 || (r.kind == 1 && d.count != 1))
            return fail(ErrorCode::format, "invalid source resource file set");
        seen.clear();
        for (uint32_t k = 0; k < d.count; k++) {
            const Entry& e = entries_[d.first + k];
            if (e.kind != 2) return fail(ErrorCode::format, "source resource is not a flat unique file set");
            // Collects file targets to catch one file listed under two names. The list is cleared
            // per resource, so two resources may share a file.
            seen.push_back(e.target);
            if (r.kind == 1 &&
                (e.name_length != 14 || memcmp(manifest_bytes_.data() + e.name_offset, "partition.hfs0", 14) != 0))
                return fail(ErrorCode::format, "system update resource lacks partition.hfs0");
            total_nodes += 1;
            total_paths += e.name_length;
            if (total_nodes > options_.max_total_snapshot_nodes || total_paths > options_.max_total_snapshot_path_bytes)
                return fail(ErrorCode::resource_limit, "source resource traversal budget exceeded");
        }
        std::sort(seen.begin(), seen.end());
        if (std::adjacent_find(seen.begin(), seen.end()) != seen.end())
            return fail(ErrorCode::format, "repeated source resource file");
    }
    // Sorting puts equal roots side by side for the duplicate test and is what the binary search
    // in is_root needs.
    std::vector<uint32_t> sorted = roots;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        return fail(ErrorCode::format, "shared source resource root");
    auto is_root = [&](uint32_t d) { return std::binary_search(sorted.begin(), sorted.end(), d); };
    for (const Snapshot& s : snapshots_)
        if (is_root(s.root_directory)) return fail(ErrorCode::format, "source resource root belongs to a snapshot");
    for (const Entry& e : entries_)
        if (e.kind == 1 && is_root(e.target)) return fail(ErrorCode::format, "source resource root is a child directory");
    return ok();
}

}  // namespace nx
