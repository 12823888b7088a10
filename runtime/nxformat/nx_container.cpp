// The outer shape of a .nx file: the two header pages and their slots, the
// packed tail of regions, the Media region header and the Catalog digest.
#include <new>

#include "nxformat/nx_internal.h"

namespace nx {

using namespace detail;

namespace {

// Two pages of 4096 bytes, each with a 256-byte slot at its start and zeros after it.
constexpr uint64_t header_area = 8192;
constexpr uint64_t page_size = 4096;
constexpr uint64_t slot_size = 256;

bool has_magic(const uint8_t* p) { return memcmp(p, "NXAR", 4) == 0; }

}  // namespace

Archive::Archive(Archive&& other) noexcept { *this = std::move(other); }

// Fields are carried over one by one, and the move constructor goes through here as well. A field
// added to the class has to be added to this list, or it silently keeps the target's old value
// after a move.
Archive& Archive::operator=(Archive&& other) noexcept {
    if (this == &other) return *this;
    // The old cache is destroyed while the source and tables of this archive are still in place.
    block_cache_.reset();
    source_ = other.source_;
    options_ = other.options_;
    mounted_ = other.mounted_;
    archive_size_ = other.archive_size_;
    catalog_offset_ = other.catalog_offset_;
    catalog_size_ = other.catalog_size_;
    media_offset_ = other.media_offset_;
    media_size_ = other.media_size_;
    data_offset_ = other.data_offset_;
    data_size_ = other.data_size_;
    manifest_offset_ = other.manifest_offset_;
    manifest_size_ = other.manifest_size_;
    index_offset_ = other.index_offset_;
    block_count_ = other.block_count_;
    integrity_offset_ = other.integrity_offset_;
    integrity_size_ = other.integrity_size_;
    generation_ = other.generation_;
    refused_newer_ = other.refused_newer_;
    format_minor_ = other.format_minor_;
    index_digest_ = other.index_digest_;
    manifest_digest_ = other.manifest_digest_;
    media_record_count_ = other.media_record_count_;
    media_payload_offset_ = other.media_payload_offset_;
    catalog_bytes_ = std::move(other.catalog_bytes_);
    string_offset_ = other.string_offset_;
    string_size_ = other.string_size_;
    applications_ = std::move(other.applications_);
    programs_ = std::move(other.programs_);
    snapshots_ = std::move(other.snapshots_);
    source_resources_ = std::move(other.source_resources_);
    localized_ = std::move(other.localized_);
    snapshot_owner_ = std::move(other.snapshot_owner_);
    media_expected_mask_ = std::move(other.media_expected_mask_);
    media_use_count_ = std::move(other.media_use_count_);
    manifest_bytes_ = std::move(other.manifest_bytes_);
    index_bytes_ = std::move(other.index_bytes_);
    directories_ = std::move(other.directories_);
    entries_ = std::move(other.entries_);
    files_ = std::move(other.files_);
    block_refs_ = std::move(other.block_refs_);
    block_logical_sizes_ = std::move(other.block_logical_sizes_);
    block_cache_ = std::move(other.block_cache_);
    // The moved-from archive keeps no tables, so it must not claim a source or a
    // mount: its operations then fail cleanly instead of reading empty tables.
    other.source_ = nullptr;
    other.mounted_ = false;
    return *this;
}

Archive::~Archive() = default;

// The archive keeps a pointer to source, so the source must outlive it and anything it is moved
// into. The two allocation exceptions become resource_limit results, because the tables are sized
// from values in the file; other exceptions pass through.
Result<Archive> Archive::open(RandomAccessSource& source, const OpenOptions& options) {
    try {
        Archive a;
        a.source_ = &source;
        a.options_ = options;
        a.format_minor_ = 2;
        Status s = a.open_impl();
        if (!s) return Result<Archive>::failure(s.error.code, std::move(s.error.message));
        return Result<Archive>::success(std::move(a));
    } catch (const std::bad_alloc&) {
        return Result<Archive>::failure(ErrorCode::resource_limit,
                                        "allocation failed within configured reader limits");
    } catch (const std::length_error&) {
        return Result<Archive>::failure(ErrorCode::resource_limit,
                                        "allocation failed within configured reader limits");
    }
}

// Chooses a header slot. One valid page is used directly, two pages with equal generations must be
// identical, and otherwise the higher generation is tried first with the lower one as fallback.
Status Archive::open_impl() {
    uint64_t physical = source_->size();
    if (physical < header_area) return fail(ErrorCode::bounds, "archive is shorter than its header area");
    // With sizes up to INT64_MAX, the sum of two in-range offsets cannot wrap a uint64_t.
    if (physical > (uint64_t)INT64_MAX) return fail(ErrorCode::resource_limit, "archive exceeds INT64_MAX");

    std::vector<uint8_t> head(header_area, 0);
    bool page_read[2] = {false, false};
    if (source_->read_at(0, head.data(), header_area)) {
        page_read[0] = page_read[1] = true;
    } else {
        // A failed joint read is retried page by page, so one unreadable page does not cost the
        // other. The failed page is zeroed because the read may have left partial data in it.
        for (int p = 0; p < 2; p++) {
            page_read[p] = source_->read_at(p * page_size, head.data() + p * page_size, page_size);
            if (!page_read[p]) memset(head.data() + p * page_size, 0, page_size);
        }
        if (!page_read[0] && !page_read[1]) return fail(ErrorCode::io, "failed to read either header page");
    }

    bool candidate[2] = {false, false};
    bool any_magic = false;
    for (int p = 0; p < 2; p++) {
        if (!page_read[p]) continue;
        const uint8_t* page = head.data() + p * page_size;
        if (!has_magic(page)) continue;
        any_magic = true;
        // The slot's last four bytes hold the CRC-32C of the 252 before them. The remaining 3840
        // bytes of the page are outside that checksum and must be zero instead.
        candidate[p] = crc32c(page, 252) == le32(page + 252) &&
                       all_zero(page + slot_size, page_size - slot_size);
    }
    const uint8_t* slot[2] = {head.data(), head.data() + page_size};
    if (!candidate[0] && !candidate[1]) {
        // The magic separates a damaged archive, reported as integrity, from a file of some other
        // kind, reported as unsupported.
        if (any_magic) return fail(ErrorCode::integrity, "no header page has a valid CRC-32C and padding");
        return fail(ErrorCode::unsupported, "unsupported NX identity or version");
    }
    // With a single candidate there is no choice to make, so open_slot alone decides and the tail
    // digests are not computed here.
    if (candidate[0] != candidate[1]) {
        int good = candidate[0] ? 0 : 1, bad = 1 - good;
        Status s = open_slot(slot[good], physical);
        // A page that carries the magic but fails its CRC-32C or padding and
        // claims a newer generation is a refused newer slot, said to the caller.
        if (s && page_read[bad] && has_magic(slot[bad]) && le64(slot[bad] + 216) > generation_)
            refused_newer_ = RefusedSlot{le64(slot[bad] + 216),
                                         Error{ErrorCode::integrity, "header page has no valid CRC-32C and padding"}};
        return s;
    }

    uint64_t g0 = le64(slot[0] + 216), g1 = le64(slot[1] + 216);
    if (g0 == g1) {
        // Equal generations give no order to prefer one slot by, so they are accepted only when
        // all 256 bytes agree.
        if (memcmp(slot[0], slot[1], slot_size) != 0)
            return fail(ErrorCode::format, "both header slots are valid with the same generation but differ");
        return open_slot(slot[0], physical);
    }
    const uint8_t* newer = g0 > g1 ? slot[0] : slot[1];
    const uint8_t* older = g0 > g1 ? slot[1] : slot[0];
    Status s = open_slot(newer, physical);
    // A slot may be intact while the Manifest or index it describes is not. Hashing the tail
    // before accepting the newer generation is what makes the fallback possible at this point.
    if (s) s = check_tail_digests();
    if (s) return s;
    // These four codes do not show that the newer generation is damaged, only that it could not be
    // read or handled now. Falling back on them would quietly present older content, so the error
    // goes to the caller.
    switch (s.error.code) {
    case ErrorCode::io:
    case ErrorCode::unsupported:
    case ErrorCode::resource_limit:
    case ErrorCode::cancelled:
        return s;
    default:
        break;
    }
    // The older slot is parsed into a fresh object, so no table or field half filled from the
    // newer slot can mix with it.
    Archive second;
    second.source_ = source_;
    second.options_ = options_;
    second.format_minor_ = 2;
    Status t = second.open_slot(older, physical);
    if (t) t = second.check_tail_digests();
    // When both generations fail, the caller gets the newer one's error.
    if (!t) return s;
    second.refused_newer_ = RefusedSlot{le64(newer + 216), s.error};
    *this = std::move(second);
    return ok();
}

// Loads one slot and checks it in dependency order: identity, field ranges, tail layout, Media
// header, Catalog digest, then Catalog contents. The offsets are used for reading only after their
// ranges have been checked.
Status Archive::open_slot(const uint8_t* slot, uint64_t physical_size) {
    if (le16(slot + 4) != 0 || (le16(slot + 6) != 2 && le16(slot + 6) != 3) || le32(slot + 8) != slot_size)
        return fail(ErrorCode::unsupported, "unsupported NX identity or version");
    if (le16(slot + 12) != 1 || le16(slot + 14) != 0)
        return fail(ErrorCode::unsupported, "unsupported NX header layout or feature bits");
    if (le32(slot + 224) != 16384 || !all_zero(slot + 228, 24))
        return fail(ErrorCode::format, "invalid check size or nonzero reserved header bytes");

    // Members are set before they are validated, so after a failure this object holds unchecked
    // values and must be discarded, as open and open_impl do.
    format_minor_ = le16(slot + 6);
    generation_ = le64(slot + 216);
    archive_size_ = le64(slot + 16);
    catalog_offset_ = le64(slot + 24);
    catalog_size_ = le64(slot + 32);
    media_offset_ = le64(slot + 40);
    media_size_ = le64(slot + 48);
    data_offset_ = le64(slot + 56);
    data_size_ = le64(slot + 64);
    manifest_offset_ = le64(slot + 72);
    manifest_size_ = le64(slot + 80);
    index_offset_ = le64(slot + 88);
    block_count_ = le64(slot + 96);
    integrity_offset_ = le64(slot + 104);
    integrity_size_ = le64(slot + 112);
    memcpy(manifest_digest_.data(), slot + 152, 32);
    memcpy(index_digest_.data(), slot + 184, 32);

    if (archive_size_ > physical_size)
        return fail(ErrorCode::bounds, "declared archive size exceeds the physical file");
    if (catalog_size_ < 128 || catalog_size_ > 16777216 || !fits(catalog_offset_, catalog_size_, archive_size_))
        return fail(ErrorCode::bounds, "Catalog range or size is invalid");
    if (manifest_size_ < 96 || manifest_size_ > 4294967296ull ||
        !fits(manifest_offset_, manifest_size_, archive_size_))
        return fail(ErrorCode::bounds, "Manifest range or size is invalid");
    // The cap of 2^32 blocks also keeps 24 * block_count_ below from overflowing 64 bits.
    if (block_count_ > 4294967296ull || integrity_size_ % 4 != 0)
        return fail(ErrorCode::format, "block count and integrity size disagree");
    if (block_count_) {
        // Data has to start right after the header area. archive_size_ is compared with
        // header_area before the subtraction, which would otherwise wrap.
        if (data_offset_ != header_area || index_offset_ == 0 || integrity_offset_ == 0 || data_size_ == 0 ||
            integrity_size_ == 0 || archive_size_ < header_area || data_size_ > archive_size_ - header_area)
            return fail(ErrorCode::format, "nonempty block table is missing a region");
    } else if (index_offset_ || integrity_offset_ || integrity_size_ || data_offset_ || data_size_) {
        // Without blocks, all five Data, index and integrity fields must be zero, leaving one way
        // to describe an archive with no data.
        return fail(ErrorCode::format, "empty block tables disagree with Data fields");
    }
    // A present region holds at least its 32-byte header; size zero means no region, and the
    // offset must then be zero too.
    if (media_size_ != 0 && (media_size_ < 32 || media_size_ > 4294967296ull))
        return fail(ErrorCode::format, "Media region offset or size is invalid");
    if (media_size_ == 0 && media_offset_ != 0)
        return fail(ErrorCode::format, "absent Media region has nonzero offset");

    struct TailEntry {
        uint64_t offset, size;
        const char* name;
    };
    // The order of the entries is the required order in the file. Media, the index and the
    // integrity table are left out when absent, so n runs from 2 to 5.
    TailEntry tail[5];
    int n = 0;
    if (media_size_) tail[n++] = {media_offset_, media_size_, "Media region"};
    tail[n++] = {catalog_offset_, catalog_size_, "Catalog"};
    tail[n++] = {manifest_offset_, manifest_size_, "Manifest"};
    if (block_count_) {
        tail[n++] = {index_offset_, 24 * block_count_, "hot block index"};
        tail[n++] = {integrity_offset_, integrity_size_, "integrity table"};
    }
    // The tail may begin no earlier than the end of Data rounded up to 16. With data_size_ 100,
    // Data ends at 8292 and the earliest tail offset is 8304. With no blocks it is 8192.
    uint64_t data_end = header_area;
    if (block_count_ && !round_up(data_offset_ + data_size_, 16, data_end))
        return fail(ErrorCode::format, "archive tail does not start after the Data region");
    if (tail[0].offset % 16 != 0 || tail[0].offset < data_end)
        return fail(ErrorCode::format, "archive tail does not start after the Data region");
    uint64_t cursor = tail[0].offset;
    // Each region must begin at the previous end rounded up to 16, with zeros between. A Catalog
    // at 8192 of 130 bytes ends at 8322, so the Manifest has to be at 8336 after 14 zero bytes.
    // For the first entry the gap is empty.
    for (int i = 0; i < n; i++) {
        uint64_t aligned;
        if (!round_up(cursor, 16, aligned) || tail[i].offset != aligned)
            return fail(ErrorCode::format, std::string(tail[i].name) + " is not at its packed tail offset");
        // This check has to come before the cursor update, whose sum could otherwise overflow.
        if (!fits(tail[i].offset, tail[i].size, archive_size_))
            return fail(ErrorCode::bounds, std::string(tail[i].name) + " range is invalid");
        NX_TRY(zero_range(cursor, tail[i].offset - cursor));
        cursor = tail[i].offset + tail[i].size;
    }
    // The last region must end exactly at the declared size, so bytes after it count as an error.
    if (cursor != archive_size_) return fail(ErrorCode::bounds, "archive has trailing or unaccounted bytes");

    if (media_size_) {
        uint8_t h[32];
        if (!source_->read_at(media_offset_, h, 32)) return fail(ErrorCode::io, "failed to read Media header");
        media_record_count_ = le32(h + 16);
        media_payload_offset_ = le32(h + 28);
        // Records of 64 bytes follow the 32-byte header directly, which fixes where payloads
        // begin: three records give 32 + 192 = 224. The count is limited to 65535 before it is
        // used in that product.
        if (memcmp(h, "NXMD", 4) != 0 || le16(h + 4) != 1 || le16(h + 6) != 32 || le64(h + 8) != media_size_ ||
            media_record_count_ < 1 || media_record_count_ > 65535 || le16(h + 20) != 64 || le16(h + 22) != 0 ||
            le32(h + 24) != 32 || media_payload_offset_ != 32 + 64 * media_record_count_ ||
            media_payload_offset_ > media_size_)
            return fail(ErrorCode::format, "invalid Media region header");
    }

    // The size was capped at 16 MiB above, which bounds this allocation.
    catalog_bytes_.resize(catalog_size_);
    if (!source_->read_at(catalog_offset_, catalog_bytes_.data(), catalog_size_))
        return fail(ErrorCode::io, "failed to read Catalog");
    // The digest is checked on the same in-memory bytes that parse_catalog then reads, so there is
    // no second read that could return something different.
    if (memcmp(Sha256::digest(catalog_bytes_.data(), catalog_size_).data(), slot + 120, 32) != 0)
        return fail(ErrorCode::integrity, "Catalog SHA-256 mismatch");
    return parse_catalog();
}

// Feeds a range of the file into sha without finishing it, so consecutive calls form one stream.
// The caller's buffer must hold at least 65536 bytes. Cancellation is checked before each piece,
// and a zero length adds nothing.
Status Archive::hash_region(Sha256& sha, uint64_t offset, uint64_t length, uint8_t* buffer) const {
    while (length) {
        NX_TRY(check_cancelled());
        size_t piece = length < 65536 ? (size_t)length : 65536;
        if (!fits(offset, piece, archive_size_) || !source_->read_at(offset, buffer, piece))
            return fail(ErrorCode::io, "failed to read generation metadata");
        sha.update(buffer, piece);
        offset += piece;
        length -= piece;
    }
    return ok();
}

Status Archive::check_tail_digests() const {
    // The configured limits are applied before the hashing, whose cost grows with sizes taken from
    // the header.
    NX_TRY(check_mount_limits());
    std::vector<uint8_t> buffer(65536);
    Sha256 m;
    NX_TRY(hash_region(m, manifest_offset_, manifest_size_, buffer.data()));
    if (m.finish() != manifest_digest_) return fail(ErrorCode::integrity, "Manifest SHA-256 mismatch");
    // One digest covers the hot index followed directly by the integrity table, so the order of
    // the two calls matters. With no blocks both lengths are zero and the expected value is the
    // SHA-256 of empty input.
    Sha256 x;
    NX_TRY(hash_region(x, index_offset_, 24 * block_count_, buffer.data()));
    NX_TRY(hash_region(x, integrity_offset_, integrity_size_, buffer.data()));
    if (x.finish() != index_digest_) return fail(ErrorCode::integrity, "index_sha256 mismatch");
    return ok();
}

// Reads the range in pieces of up to 4096 bytes and fails on the first nonzero one. An empty range
// succeeds without touching the source, which is the usual case when a region already ends on its
// alignment.
Status Archive::zero_range(uint64_t offset, uint64_t length) const {
    if (length == 0) return ok();
    uint8_t buffer[4096];
    while (length) {
        size_t piece = length < sizeof buffer ? (size_t)length : sizeof buffer;
        memset(buffer, 0, sizeof buffer);
        if (!fits(offset, piece, archive_size_) || !source_->read_at(offset, buffer, piece))
            return fail(ErrorCode::io, "source read failed while validating padding");
        if (!all_zero(buffer, piece)) return fail(ErrorCode::format, "nonzero alignment padding");
        offset += piece;
        length -= piece;
    }
    return ok();
}

}  // namespace nx
