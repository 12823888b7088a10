// The last mount checks: the Media region's records against the Catalog's
// references, and each snapshot tree against its logical size and identity.
#include <algorithm>

#include "nxformat/nx_internal.h"

namespace nx {

using namespace detail;

namespace {
constexpr uint32_t NI = Archive::no_index;
}

// Reads the records from the source and compares them with the use counts and masks gathered from
// the Catalog, so it must run after the Catalog and its extensions have been parsed.
Status Archive::validate_media() const {
    if (media_size_ == 0) return ok();
    // This position and the record offsets count from the start of the Media region, so
    // media_offset_ is added wherever the archive itself is read.
    uint64_t cursor = media_payload_offset_;
    for (uint64_t i = 0; i < media_record_count_; i++) {
        uint8_t r[64];
        uint64_t at = media_offset_ + 32 + 64 * i;
        if (!fits(at, 64, archive_size_) || !source_->read_at(at, r, 64))
            return fail(ErrorCode::io, "failed to read media descriptor");
        uint64_t aligned;
        // Payloads are packed on 16-byte boundaries in record order. One of 10 bytes at 224 ends
        // at 234, so the next must be at 240 with six zero bytes before it.
        if (!round_up(cursor, 16, aligned) || aligned > media_size_)
            return fail(ErrorCode::bounds, "Media payload alignment exceeds region");
        if (cursor < aligned) NX_TRY(zero_range(media_offset_ + cursor, aligned - cursor));
        uint16_t type = le16(r);
        uint64_t stored = le64(r + 4), logical = le64(r + 12), offset = le64(r + 20);
        if (le16(r + 2) || le16(r + 60) || r[62] || r[63] || logical != stored || type < 1 || type > 5 ||
            offset != aligned || stored < 1 || stored > 67108864)
            return fail(ErrorCode::format, "invalid media descriptor");
        if (!fits(offset, stored, media_size_)) return fail(ErrorCode::bounds, "media payload range is invalid");
        // Type was limited to 1 through 5 above, so the shift is in range. With mask 0x06, type 2
        // passes and type 4 fails.
        if (media_use_count_[i] == 0 || !(media_expected_mask_[i] & (1u << type)))
            return fail(ErrorCode::format, "media record is unreferenced or has the wrong metadata type");
        // Types 1 and 2 may be shared by several references; the others belong to exactly one.
        if (type >= 3 && media_use_count_[i] != 1)
            return fail(ErrorCode::format, "non-icon media record must have exactly one owner");
        cursor = offset + stored;
    }
    if (cursor != media_size_) return fail(ErrorCode::format, "Media region has trailing or missing bytes");
    return ok();
}

// Makes two passes per snapshot: the first checks the tree's shape, budgets and logical size, the
// second hashes it. The totals continue from the caller's values and grow across snapshots. Entry
// ranges and targets are used as indexes without a check, so they must have been validated before.
Status Archive::validate_snapshot_identities(uint64_t total_nodes, uint64_t total_paths) const {
    // One open directory: the entries still to visit and the byte length of its path. Lengths are
    // enough here, so this pass builds no path strings.
    struct CheckFrame {
        uint32_t next, end;
        uint64_t prefix;
    };
    // A directory yields two items, one for the node itself and one for its contents, because
    // other names can sort between them.
    struct Item {
        std::string_view name;
        uint32_t entry;
        bool subtree;
    };
    // Here depth selects the list in levels, and mark is the path length to restore once the
    // directory is finished.
    struct HashFrame {
        uint32_t depth;
        size_t next;
        size_t mark;
    };
    const uint8_t* m = manifest_bytes_.data();
    std::vector<uint32_t> seen_dirs(directories_.size(), 0), seen_files(files_.size(), 0);
    std::vector<CheckFrame> checks;
    std::vector<std::vector<Item>> levels;
    std::vector<HashFrame> hashes;
    std::string path;

    for (size_t si = 0; si < snapshots_.size(); si++) {
        const Snapshot& snap = snapshots_[si];
        // Stamps start at 1 and differ per snapshot, so the seen tables need no clearing in
        // between. A directory or file may occur in several snapshots, but only once in each.
        const uint32_t g = (uint32_t)si + 1;
        if (snap.root_directory >= directories_.size())
            return fail(ErrorCode::bounds, "snapshot root directory is out of range");
        uint64_t node_count = 0, path_bytes = 0, logical = 0;
        checks.clear();

        auto charge = [&](uint64_t len) -> Status {
            // Comparing before subtracting keeps the remaining budget from wrapping when a limit
            // is already exceeded.
            if (options_.max_snapshot_path_bytes < path_bytes || options_.max_snapshot_path_bytes - path_bytes < len)
                return fail(ErrorCode::resource_limit, "snapshot identity path budget exceeded");
            if (total_nodes >= options_.max_total_snapshot_nodes || options_.max_total_snapshot_path_bytes < total_paths ||
                options_.max_total_snapshot_path_bytes - total_paths < len)
                return fail(ErrorCode::resource_limit, "cumulative snapshot traversal budget exceeded");
            total_nodes++;
            node_count++;
            total_paths += len;
            path_bytes += len;
            if (node_count > options_.max_snapshot_nodes || node_count > UINT32_MAX)
                return fail(ErrorCode::resource_limit, "snapshot node count exceeds configured budget");
            return ok();
        };
        auto enter = [&](uint32_t dir, uint64_t len) -> Status {
            NX_TRY(check_cancelled());
            if (checks.size() > max_directory_depth)
                return fail(ErrorCode::resource_limit, "directory depth exceeds 256");
            // One test catches both a cycle and a directory reached by two routes. It also ends
            // the walk, since no directory is entered twice for a snapshot.
            if (seen_dirs[dir] == g)
                return fail(ErrorCode::format, "directory cycle or repeated directory in snapshot");
            seen_dirs[dir] = g;
            NX_TRY(charge(len));
            const Directory& d = directories_[dir];
            checks.push_back({d.first, d.first + d.count, len});
            return ok();
        };

        NX_TRY(enter(snap.root_directory, 0));
        while (!checks.empty()) {
            CheckFrame& top = checks.back();
            if (top.next == top.end) {
                checks.pop_back();
                continue;
            }
            const Entry& e = entries_[top.next++];
            // The separator counts only below a named directory. File "a" in the root has length
            // 1, while "bc" inside directory "a" has 1 + 1 + 2 = 4.
            uint64_t len = top.prefix + (top.prefix ? 1 : 0) + e.name_length;
            if (e.kind == 1) {
                // Entering pushes onto checks and may move its storage, so top must not be used
                // after this call.
                NX_TRY(enter(e.target, len));
            } else {
                if (seen_files[e.target] == g)
                    return fail(ErrorCode::format, "file record is repeated within a snapshot");
                seen_files[e.target] = g;
                uint64_t size = files_[e.target].size;
                if (logical > UINT64_MAX - size) return fail(ErrorCode::bounds, "snapshot logical size overflows");
                logical += size;
                NX_TRY(charge(len));
            }
        }
        if (logical != snap.logical_size) return fail(ErrorCode::format, "snapshot logical size mismatch");

        // Identity: the snapshot's Catalog fields, then every node in full-path order.
        Sha256 sha;
        // Integers are hashed as they lie in memory, which is little-endian on the x86 processors
        // the checksum code targets.
        auto put_u8 = [&](uint8_t v) { sha.update(&v, 1); };
        auto put_u16 = [&](uint16_t v) { sha.update(&v, 2); };
        auto put_u32 = [&](uint32_t v) { sha.update(&v, 4); };
        auto put_u64 = [&](uint64_t v) { sha.update(&v, 8); };
        static const char tag[15] = "NX-SNAPSHOT-ID";  // 14 letters and the NUL
        sha.update(tag, sizeof tag);
        put_u16(3);
        const Application& app = applications_[snapshot_owner_[si]];
        put_u8(app.platform);
        put_u64(app.id);
        // A snapshot without a program contributes all ones in place of an id.
        put_u64(snap.program_index == NI ? UINT64_MAX : programs_[snap.program_index].id);
        put_u8(snap.type);
        put_u32(snap.numeric_version);
        sha.update(snap.content_id.data(), 16);
        // The count includes the root and precedes the nodes, which is why the first pass must
        // finish beforehand. The budget check caps it at UINT32_MAX, so the cast loses nothing.
        put_u32((uint32_t)node_count);

        // Sorts siblings so that the walk yields full-path byte order. For a directory "a"
        // containing "b" and a file "a.txt", the keys are "a", "a.txt" and "a/", because '.' is
        // below '/'. The nodes are then hashed as a, a.txt, a/b.
        auto before = [](const Item& a, const Item& b) {
            // Keys are the name, with "/" appended for a subtree item.
            size_t n = std::min(a.name.size(), b.name.size());
            int c = n ? memcmp(a.name.data(), b.name.data(), n) : 0;
            if (c) return c < 0;
            size_t la = a.name.size() + a.subtree, lb = b.name.size() + b.subtree;
            for (size_t i = n; i < la && i < lb; i++) {
                uint8_t ca = i < a.name.size() ? (uint8_t)a.name[i] : '/';
                uint8_t cb = i < b.name.size() ? (uint8_t)b.name[i] : '/';
                if (ca != cb) return ca < cb;
            }
            return la < lb;
        };
        // A list is refilled only after the previous subtree at that level is finished. The
        // reference is taken after the resize, which may move the lists.
        auto fill = [&](uint32_t dir, uint32_t level) {
            if (levels.size() <= level) levels.resize(level + 1);
            std::vector<Item>& items = levels[level];
            items.clear();
            const Directory& d = directories_[dir];
            for (uint32_t k = 0; k < d.count; k++) {
                const Entry& e = entries_[d.first + k];
                std::string_view name((const char*)m + e.name_offset, e.name_length);
                items.push_back({name, d.first + k, false});
                if (e.kind == 1) items.push_back({name, d.first + k, true});
            }
            std::sort(items.begin(), items.end(), before);
        };

        path.clear();
        // The root is hashed first, as a directory with an empty path, since it appears in no
        // list.
        put_u8(1);
        put_u32(0);
        fill(snap.root_directory, 0);
        hashes.clear();
        hashes.push_back({0, 0, 0});
        while (!hashes.empty()) {
            HashFrame& top = hashes.back();
            if (top.next == levels[top.depth].size()) {
                path.resize(top.mark);
                hashes.pop_back();
                continue;
            }
            // Copied rather than referenced, because fill may reallocate levels.
            const Item item = levels[top.depth][top.next++];
            size_t mark = path.size();
            if (!path.empty()) path.push_back('/');
            path.append(item.name);
            const Entry& e = entries_[item.entry];
            if (item.subtree) {
                // The path keeps the directory's name while its contents are hashed. The level is
                // read from top before the push, which may invalidate that reference.
                uint32_t depth = top.depth + 1;
                fill(e.target, depth);
                hashes.push_back({depth, 0, mark});
                continue;
            }
            put_u8(e.kind == 1 ? 1 : 2);
            // The length in front of the path marks where it ends, so neighbouring fields cannot
            // run together.
            put_u32((uint32_t)path.size());
            sha.update(path.data(), path.size());
            if (e.kind != 1) {
                const File& f = files_[e.target];
                put_u64(f.size);
                sha.update(f.digest.data(), 32);
            }
            path.resize(mark);
        }
        if (sha.finish() != snap.identity) return fail(ErrorCode::integrity, "snapshot identity mismatch");
    }
    return ok();
}

}  // namespace nx
