// After mount: directory lookups, path resolution and the block read path
// (RAW runs straight from the source, zstd blocks through the caller's decoder).
#include <algorithm>
#include <chrono>
#include <new>

#include "nxformat/nx_internal.h"

namespace nx {

using namespace detail;

namespace {
// Answers name lookups and file reads on a mounted archive. Paths are resolved component by
// component through sorted directory entries to a file index; a read then maps each chunk of the
// file to its block and copies out the wanted part. read_file() picks between all-or-nothing and
// partial delivery, and read_range() does the work for both, with the Sink value telling it where
// unverified bytes may land. These methods are const and rely on the checks made while mounting,
// which is why they index the tables directly.
constexpr uint32_t NI = Archive::no_index;
// The span covered by one CRC, equal to the 16384 used when mounting counts slices. It must be a
// power of two, as the read path rounds with masks.
constexpr size_t slice = 16384;
// A steady clock, so a difference of two values cannot turn negative when the system time is
// changed.
uint64_t now_ns() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// Grows but does not preserve contents: the old block is freed before the new one is allocated,
// which keeps peak memory down. Capacity is zeroed first so that a throwing new leaves a
// consistent empty buffer.
void Archive::ReadBuffer::reserve(size_t n) {
    if (capacity >= n) return;
    bytes.reset();
    capacity = 0;
    bytes.reset(new uint8_t[n]);
    capacity = n;
}

PartialRead Archive::failed_read(ErrorCode code, std::string message) {
    PartialRead r;
    r.status = Status::failure(code, std::move(message));
    r.bytes = 0;
    return r;
}

Result<DirectoryHandle> Archive::root_directory(uint32_t snapshot_index) const {
    if (!mounted_)
        return Result<DirectoryHandle>::failure(ErrorCode::invalid_argument,
                                                "mount() must succeed before directory access");
    if (snapshot_index >= snapshots_.size())
        return Result<DirectoryHandle>::failure(ErrorCode::bounds, "snapshot index is out of range");
    return Result<DirectoryHandle>::success({snapshot_index, snapshots_[snapshot_index].root_directory});
}

// Binary search over the half-open range lo..hi, valid because mounting enforced strict name order
// with the same name_compare(). An empty directory starts with lo == hi and yields nullptr. The
// result points into entries_.
const Archive::Entry* Archive::find_entry(const Directory& dir, std::string_view name) const {
    const uint8_t* m = manifest_bytes_.data();
    const uint8_t* key = (const uint8_t*)name.data();
    uint32_t lo = dir.first, hi = dir.first + dir.count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        const Entry& e = entries_[mid];
        int c = name_compare(m + e.name_offset, e.name_length, key, name.size());
        if (c == 0) return &e;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// The name is a view into manifest_bytes_, without a terminating NUL, and lives as long as the
// mounted state. The handle that does not apply is filled with NI, so a directory has no usable
// file ID and a file no usable directory handle.
DirectoryEntryView Archive::entry_view(uint32_t snapshot_index, const Entry& e) const {
    DirectoryEntryView v;
    v.name = std::string_view((const char*)manifest_bytes_.data() + e.name_offset, e.name_length);
    if (e.kind == 1) {
        v.type = EntryType::directory;
        v.file = FileId{NI};
        v.directory = {snapshot_index, e.target};
        v.size = 0;
    } else {
        v.type = EntryType::file;
        v.file = FileId{e.target};
        v.directory = {NI, NI};
        v.size = files_[e.target].size;
    }
    return v;
}

// Looks up a single component, not a path: stored names contain no separators, so a name with a
// slash ends as not_found.
Result<DirectoryEntryView> Archive::lookup(DirectoryHandle directory, std::string_view name) const {
    using R = Result<DirectoryEntryView>;
    if (!mounted_) return R::failure(ErrorCode::invalid_argument, "mount() must succeed before directory lookup");
    if (directory.snapshot_index >= snapshots_.size() || directory.directory_index >= directories_.size())
        return R::failure(ErrorCode::bounds, "directory handle is out of range");
    const Entry* e = find_entry(directories_[directory.directory_index], name);
    if (!e) return R::failure(ErrorCode::not_found, "directory entry was not found");
    return R::success(entry_view(directory.snapshot_index, *e));
}

// Calls the visitor synchronously in byte order of the names, and it has no way to stop early.
// Name views passed to it follow the lifetime rule of entry_view().
Status Archive::enumerate(DirectoryHandle directory,
                          const std::function<void(const DirectoryEntryView&)>& visitor) const {
    if (!mounted_) return fail(ErrorCode::invalid_argument, "mount() must succeed before directory enumeration");
    if (directory.snapshot_index >= snapshots_.size() || directory.directory_index >= directories_.size())
        return fail(ErrorCode::bounds, "directory handle is out of range");
    const Directory& d = directories_[directory.directory_index];
    for (uint32_t k = 0; k < d.count; k++) visitor(entry_view(directory.snapshot_index, entries_[d.first + k]));
    return ok();
}

Result<FileInfo> Archive::resolve_file(uint32_t snapshot_index, std::string_view path) const {
    if (!mounted_)
        return Result<FileInfo>::failure(ErrorCode::invalid_argument, "mount() must succeed before path resolution");
    uint32_t id = 0;
    Status s = find_file(snapshot_index, path, id);
    if (!s) return Result<FileInfo>::failure(s.error.code, std::move(s.error.message));
    return file_info(FileId{id});
}

Result<FileInfo> Archive::file_info(FileId id) const {
    if (!mounted_) return Result<FileInfo>::failure(ErrorCode::invalid_argument, "mount() must succeed before file access");
    if (id.value >= files_.size()) return Result<FileInfo>::failure(ErrorCode::bounds, "file ID is out of range");
    const File& f = files_[id.value];
    FileInfo info;
    info.id = id;
    info.type = EntryType::file;
    info.size = f.size;
    info.chunk_log2 = f.chunk_log2;
    return Result<FileInfo>::success(info);
}

// Walks from the snapshot's root, one component per turn. For "a/b.txt" the first turn looks up
// "a" and moves pos to 2, the second finds no further slash and takes "b.txt" as the file. file_id
// is written on success alone.
Status Archive::find_file(uint32_t snapshot_index, std::string_view path, uint32_t& file_id) const {
    if (snapshot_index >= snapshots_.size()) return fail(ErrorCode::bounds, "snapshot index is out of range");
    if (path.empty() || !utf8_valid((const uint8_t*)path.data(), path.size()))
        return fail(ErrorCode::invalid_argument, "path is empty or invalid UTF-8");
    uint32_t dir = snapshots_[snapshot_index].root_directory;
    size_t pos = 0;
    for (;;) {
        size_t slash = path.find('/', pos);
        bool last = slash == std::string_view::npos;
        std::string_view comp = path.substr(pos, last ? std::string_view::npos : slash - pos);
        // A leading or doubled slash shows up here as an empty component. 4096 is also the longest
        // name mounting accepts.
        if (comp.empty() || comp.size() > 4096)
            return fail(ErrorCode::invalid_argument, "path contains an empty or oversized component");
        if (comp == "." || comp == ".." || comp.find('\\') != std::string_view::npos)
            return fail(ErrorCode::invalid_argument, "path contains an unsafe component");
        const Entry* e = find_entry(directories_[dir], comp);
        if (!e) return fail(ErrorCode::not_found, "file path was not found in selected snapshot");
        if (last) {
            if (e->kind == 1) return fail(ErrorCode::not_found, "path names a directory, not a file");
            file_id = e->target;
            return ok();
        }
        // Tested before the trailing separator, so "x/" gives not_found when x is a file and
        // invalid_argument when it is a directory.
        if (e->kind != 1) return fail(ErrorCode::not_found, "path component is not a directory");
        if (slash + 1 == path.size()) return fail(ErrorCode::invalid_argument, "path has a trailing separator");
        dir = e->target;
        pos = slash + 1;
    }
}

// With atomic_reads the result reports either the full length or 0 bytes. Otherwise bytes may be
// short of length on failure, and it counts the leading bytes of output that were delivered.
PartialRead Archive::read_file(FileId file_id, uint64_t offset, size_t length, uint8_t* output,
                               size_t output_capacity) const {
    if (!mounted_) return failed_read(ErrorCode::invalid_argument, "mount() must succeed before file reads");
    if (output_capacity < length || (length > 0 && !output) || length > options_.max_read_bytes)
        return failed_read(ErrorCode::resource_limit, "read buffer or configured read limit is too small");
    // Declared outside the try block so that a partial read can still report its progress after an
    // allocation throws.
    size_t done = 0;
    try {
        PartialRead r;
        if (options_.atomic_reads) {
            r.status = read_file_impl(file_id.value, offset, length, output);
            r.bytes = r.status ? length : 0;
        } else {
            r.status = read_range(file_id.value, offset, length, output, Sink::partial, done);
            r.bytes = done;
        }
        return r;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    PartialRead r = failed_read(ErrorCode::resource_limit, "read allocation failed");
    r.bytes = options_.atomic_reads ? 0 : done;
    return r;
}

// All-or-nothing read: on failure across several chunks the output is left untouched, because data
// is gathered in a staging buffer first.
Status Archive::read_file_impl(uint32_t file, uint64_t offset, size_t length, uint8_t* output) const {
    if (file >= files_.size()) return fail(ErrorCode::bounds, "file ID is out of range");
    const File& f = files_[file];
    if (offset > f.size || length > f.size - offset)
        return fail(ErrorCode::bounds, "requested file range is outside logical file");
    if (length == 0) return ok();
    size_t done = 0;
    // A range inside one chunk touches one block, so Sink::caller suffices and the staging
    // allocation is saved. With 64 KiB chunks, offset 65000 and length 536 stay in chunk 0, while
    // length 1000 reaches chunk 1 and is staged. The zero-length return above keeps the - 1 from
    // wrapping.
    if (offset >> f.chunk_log2 == (offset + length - 1) >> f.chunk_log2)
        return read_range(file, offset, length, output, Sink::caller, done);
    std::unique_ptr<uint8_t[]> staging(new uint8_t[length]);
    NX_TRY(read_range(file, offset, length, staging.get(), Sink::staging, done));
    memcpy(output, staging.get(), length);
    return ok();
}

// Checks bytes that start at a slice boundary of the block and end at a slice boundary or the
// block's end. On a mismatch, verified receives the length of the good prefix, which partial reads
// use to decide how much to deliver.
Status Archive::verify_slices(const Block& block, const uint8_t* bytes, size_t first_slice, size_t size,
                              size_t* verified) const {
    // The CRC table follows the block records. With first_check 10 and first_slice 2, the first
    // expected value sits 48 bytes into it.
    const uint8_t* table = index_bytes_.data() + 24 * block_count_ + 4ull * (block.first_check + first_slice);
    size_t at = 0, k = 0;
    auto mismatch = [&](size_t where) {
        if (verified) *verified = where;
        return fail(ErrorCode::integrity, "block slice CRC-32C mismatch");
    };
    if (cpu_has_sse42()) {
        // Eight slices, 128 KiB, are hashed per round; 300000 bytes take two rounds and leave
        // 37856 bytes to the loop below. Results are compared in slice order, so the reported
        // position is the first bad slice.
        while (size - at >= 8 * slice) {
            uint32_t crc[8];
            crc32c_hardware_x8(bytes + at, slice, crc);
            for (int j = 0; j < 8; j++)
                if (crc[j] != le32(table + 4 * (k + j))) return mismatch(at + j * slice);
            at += 8 * slice;
            k += 8;
        }
    }
    while (at < size) {
        // The last slice of a block may be short, and its CRC covers just the bytes present.
        size_t n = std::min(slice, size - at);
        if (crc32c(bytes + at, n) != le32(table + 4 * k)) return mismatch(at);
        at += n;
        k++;
    }
    if (verified) *verified = size;
    return ok();
}

// Produces one whole block in logical, decompressed if need be. A caller that has already decoded
// the record passes it in known_record, and stored_scratch lets a loop reuse one buffer for the
// compressed bytes.
Status Archive::load_block(uint32_t id, bool verify, LogicalBytes& logical, const Block* known_record,
                           ReadBuffer* stored_scratch) const {
    NX_TRY(check_cancelled());
    Block b;
    if (known_record)
        b = *known_record;
    else
        NX_TRY(block_record(id, b));
    logical.resize(b.logical);
    BlockCache* cache = block_cache_.get();
    if (b.codec == 1) {
        ReadBuffer temp;
        ReadBuffer& buf = stored_scratch ? *stored_scratch : temp;
        buf.reserve(b.stored);
        if (!fits(b.offset, b.stored, archive_size_) || !source_->read_at(b.offset, buf.bytes.get(), b.stored))
            return fail(ErrorCode::io, "failed to read compressed block payload");
        if (!options_.zstd) return fail(ErrorCode::decompression, "Zstandard block requires a caller decoder");
        size_t written = 0, consumed = 0;
        // The clock is read only when there are counters to receive the result.
        uint64_t t0 = cache ? now_ns() : 0;
        bool good = options_.zstd(options_.zstd_context, buf.bytes.get(), b.stored, logical.data(), b.logical,
                                  &written, &consumed);
        // Counted before the outcome is tested, so failed decodes appear in the statistics too.
        if (cache) {
            CounterSlot& c = cache->counter();
            BlockCache::add(c.decompressions, 1);
            BlockCache::add(c.decompression_ns, now_ns() - t0);
        }
        // Both counts must match exactly: a short output would leave part of logical unfilled, and
        // leftover input means stored held more than the decoder used.
        if (!good || written != b.logical || consumed != b.stored)
            return fail(ErrorCode::decompression, "Zstandard callback failed or did not consume one exact frame");
    } else {
        if (!fits(b.offset, b.logical, archive_size_) || !source_->read_at(b.offset, logical.data(), b.logical))
            return fail(ErrorCode::io, "failed to read RAW block payload");
        if (cache) BlockCache::add(cache->counter().raw_reads, 1);
    }
    if (cache) BlockCache::add(cache->counter().stored_bytes_read, b.stored);
    NX_TRY(check_cancelled());
    if (verify) return verify_slices(b, logical.data(), 0, b.logical, nullptr);
    return ok();
}

// Each turn handles the chunk at offset + done by one of four routes: RAW with verification, RAW
// without, compressed through the cache, or compressed without it. done counts delivered bytes and
// is also the write position, so it must advance only past finished data. Sink::staging and
// Sink::partial permit reading straight into destination; Sink::caller makes RAW data pass through
// a buffer first.
Status Archive::read_range(uint32_t file_id, uint64_t offset, size_t length, uint8_t* destination, Sink sink,
                           size_t& done) const {
    done = 0;
    if (file_id >= files_.size()) return fail(ErrorCode::bounds, "file ID is out of range");
    const File& f = files_[file_id];
    if (offset > f.size || length > f.size - offset)
        return fail(ErrorCode::bounds, "requested file range is outside logical file");
    if (length == 0) return ok();

    ReadBuffer buffer;
    LogicalBytes logical;
    RawPiece pieces[max_raw_run];
    // Set after a failed RAW read and kept for the rest of the call. It turns off merging, so the
    // blocks are tried one by one and those before the failing one can still be delivered.
    bool raw_single = false;
    const bool verify = options_.verify_read_blocks;
    const uint64_t chunk_mask = (1ull << f.chunk_log2) - 1;
    BlockCache* cache = block_cache_.get();

    // The first turn skips the cancellation check; later turns make it before starting another
    // chunk.
    for (bool first = true; done < length; first = false) {
        if (!first) NX_TRY(check_cancelled());
        const uint64_t p = offset + done;
        const uint64_t chunk = p >> f.chunk_log2;
        const uint32_t id = block_refs_[f.first + chunk];
        Block b;
        NX_TRY(block_record(id, b));
        const size_t in_chunk = (size_t)(p & chunk_mask);
        uint8_t* target = destination + done;

        if (b.codec == 0 && verify) {
            RawPiece& first_piece = pieces[0];
            first_piece.block = b;
            first_piece.in_chunk = in_chunk;
            first_piece.amount = std::min<size_t>(length - done, b.logical - in_chunk);
            // CRCs cover whole slices, so the range is widened to slice borders, or to the block's
            // end if that comes first. For in_chunk 20000 and amount 10000 this reads
            // 16384..32768: begin 16384, span 16384.
            first_piece.begin = in_chunk & ~(slice - 1);
            first_piece.span =
                std::min<size_t>((in_chunk + first_piece.amount + slice - 1) & ~(slice - 1), b.logical) -
                first_piece.begin;
            // True when widening added nothing, so the data can be read and checked in place.
            // Sink::caller is excluded, since a CRC mismatch would leave unverified bytes in the
            // caller's output.
            const bool direct = first_piece.span == first_piece.amount && first_piece.begin == in_chunk &&
                                sink != Sink::caller;
            size_t n = 1, total = first_piece.span, wanted = first_piece.amount;
            // Extends the read over following RAW blocks that lie back to back in the source,
            // giving one source call for several blocks. Each block is still verified on its own
            // further down.
            if (direct && !raw_single) {
                while (n < max_raw_run && done + wanted < length) {
                    const RawPiece& last = pieces[n - 1];
                    // The next block can follow only if the current piece reaches the end of its
                    // own block.
                    if (last.in_chunk + last.amount != last.block.logical) break;
                    Block next;
                    if (!block_record(block_refs_[f.first + chunk + n], next)) break;
                    // Padding between two blocks ends the run, as the single read would put those
                    // bytes into the output.
                    if (next.codec != 0 || next.offset != last.block.offset + last.block.logical) break;
                    size_t still = length - done - wanted;
                    // A tail ending inside a slice cannot be verified in place. With 20000 bytes
                    // left of a 65536-byte block the run stops, and the next turn reads that tail
                    // through the buffer.
                    if (still < next.logical && still % slice != 0) break;
                    size_t amount = std::min<size_t>(still, next.logical);
                    if (total + amount > raw_run_bytes) break;
                    pieces[n++] = {next, 0, amount, 0, amount};
                    total += amount;
                    wanted += amount;
                }
            }
            if (!direct) buffer.reserve(first_piece.span);
            uint8_t* into = direct ? target : buffer.bytes.get();
            const uint64_t at = first_piece.block.offset + first_piece.begin;
            // total covers the whole run; for a piece read through the buffer it equals that
            // piece's span.
            if (!fits(at, total, archive_size_) || !source_->read_at(at, into, total)) {
                // A failed read may have written some bytes already, so a partial read clears the
                // area.
                if (direct && sink == Sink::partial) memset(target, 0, total);
                raw_single = true;
                // A single block has nothing left to split, so the error is final. For a longer
                // run, done is unchanged and the next turn retries from the same position.
                if (n == 1) return fail(ErrorCode::io, "failed to read RAW block slice");
                continue;
            }
            if (cache) {
                CounterSlot& c = cache->counter();
                BlockCache::add(c.raw_reads, 1);
                BlockCache::add(c.raw_bytes, total);
            }
            // Position of the current piece within the bytes just read; it moves by span, while
            // done moves by amount.
            size_t run_at = 0;
            for (size_t i = 0; i < n; i++) {
                const RawPiece& piece = pieces[i];
                uint8_t* piece_target = destination + done;
                if (i > 0) {
                    Status s = check_cancelled();
                    if (!s) {
                        // The rest of the run is already in the output but unverified, so it is
                        // zeroed. Pieces counted in done stay.
                        if (direct && sink == Sink::partial) memset(piece_target, 0, total - run_at);
                        return s;
                    }
                }
                const uint8_t* bytes = into + run_at;
                size_t verified = 0;
                Status s = verify_slices(piece.block, bytes, piece.begin / slice, piece.span,
                                         sink == Sink::partial ? &verified : nullptr);
                if (!s) {
                    if (sink == Sink::partial) {
                        // Turns the verified prefix into delivered bytes. With begin 16384,
                        // in_chunk 20000 and a mismatch in the second slice, verified is 16384,
                        // good_end 32768 and delivered 12768. If the first slice is bad, good_end
                        // does not pass in_chunk and nothing is delivered.
                        size_t good_end = piece.begin + verified;
                        size_t delivered = good_end > piece.in_chunk
                                               ? std::min(good_end - piece.in_chunk, piece.amount)
                                               : 0;
                        if (!direct) memcpy(piece_target, bytes + (piece.in_chunk - piece.begin), delivered);
                        done += delivered;
                        // Clears everything from the first bad slice to the end of the run,
                        // including later blocks that were not checked yet.
                        if (direct) memset(piece_target + delivered, 0, total - run_at - delivered);
                    }
                    return s;
                }
                if (!direct) memcpy(piece_target, bytes + (piece.in_chunk - piece.begin), piece.amount);
                done += piece.amount;
                run_at += piece.span;
            }
        } else if (b.codec == 0) {
            size_t amount = std::min<size_t>(length - done, b.logical - in_chunk);
            uint8_t* into = target;
            // Outside staging the bytes go through a buffer, so a failed source read leaves the
            // destination as it was.
            if (sink != Sink::staging) {
                buffer.reserve(amount);
                into = buffer.bytes.get();
            }
            if (!fits(b.offset + in_chunk, amount, archive_size_) || !source_->read_at(b.offset + in_chunk, into, amount))
                return fail(ErrorCode::io, "failed to read RAW block slice");
            if (cache) {
                CounterSlot& c = cache->counter();
                BlockCache::add(c.raw_reads, 1);
                BlockCache::add(c.raw_bytes, amount);
            }
            if (into != target) memcpy(target, into, amount);
            done += amount;
        } else if (verify && cache) {
            // May deliver less than the rest of the request; the loop goes on from whatever copied
            // reports.
            size_t copied = 0;
            NX_TRY(read_cached_slice(id, in_chunk, length - done, target, copied, buffer));
            done += copied;
        } else {
            // The whole block is read and decoded even for a few bytes. logical and buffer live
            // outside the loop, so later chunks reuse their memory.
            NX_TRY(load_block(id, verify, logical, &b, &buffer));
            // load_block() makes its last check before the CRC pass, so this one catches a cancel
            // that arrived during verification, before anything is copied out.
            NX_TRY(check_cancelled());
            size_t amount = std::min<size_t>(b.logical - in_chunk, length - done);
            memcpy(target, logical.data() + in_chunk, amount);
            done += amount;
        }
    }
    return ok();
}

}  // namespace nx
