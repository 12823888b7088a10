// Catalog extensions (descriptor table and payloads after the string pool) and
// the Catalog's closing checks.
#include <tuple>
#include <utility>

#include "nxformat/nx_internal.h"

namespace nx {

using namespace detail;

namespace {
constexpr uint32_t NI = Archive::no_index;
}

// Walks the descriptors in table order, with cursor marking the end of the bytes accounted for so
// far. The application, program, snapshot and owner tables must be filled first, and the
// descriptor table must already be known to lie within the Catalog, as it is read here without a
// range check.
Status Archive::parse_extensions(uint64_t cursor) {
    const uint8_t* c = catalog_bytes_.data();
    const uint64_t size = catalog_bytes_.size();
    const uint32_t count = le32(c + 40);
    const uint64_t table = le64(c + 88);
    const uint32_t na = (uint32_t)applications_.size(), np = (uint32_t)programs_.size(),
                   ns = (uint32_t)snapshots_.size();
    // Gives a raw pointer into the string pool; call it only for offsets that string_ref has
    // accepted.
    auto str = [&](uint32_t off) { return c + string_offset_ + off; };

    uint32_t prev_type = 0, prev_scope = 0, prev_owner = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* d = c + table + 32ull * i;
        uint32_t type = le32(d), flags = le32(d + 4), owner = le32(d + 12);
        uint16_t scope = le16(d + 8);
        uint64_t poff = le64(d + 16), psize = le64(d + 24);
        // Scope decides what owner refers to: nothing for 0, where it must be NI, then an
        // application, a program or a snapshot index. A scope above 3 takes the snapshot branch
        // here and is refused just below.
        bool owner_ok = scope == 0 ? owner == NI : scope == 1 ? owner < na : scope == 2 ? owner < np : owner < ns;
        if (flags > 1 || scope > 3 || le16(d + 10) != 0 || !owner_ok)
            return fail(ErrorCode::format, "invalid extension descriptor");
        // The order by type, scope and owner is strict, so an equal key fails too. Each owner
        // therefore has at most one extension of a given type, and a later descriptor cannot
        // overwrite what an earlier one of the same type stored.
        if (i > 0 && std::make_tuple(type, (uint32_t)scope, owner) <= std::make_tuple(prev_type, prev_scope, prev_owner))
            return fail(ErrorCode::format, "extensions are duplicate or unsorted");
        prev_type = type, prev_scope = scope, prev_owner = owner;
        uint64_t aligned;
        // Payloads start on multiples of 8. If the last one ended at 1004, the next must be at
        // 1008 and the four bytes between must be zero.
        if (!round_up(cursor, 8, aligned) || aligned > size)
            return fail(ErrorCode::bounds, "Catalog extension alignment exceeds section");
        if (!all_zero(c + cursor, aligned - cursor)) return fail(ErrorCode::format, "nonzero extension padding");
        // The stored offset is redundant: it must equal the computed one, so payloads can neither
        // overlap nor leave gaps.
        if (poff != aligned || !fits(poff, psize, size))
            return fail(ErrorCode::bounds, "extension payload range is invalid");
        const uint8_t* p = c + poff;

        if (type == 0x10001 || type == 0x10002 || type == 0x10003) {
            // Scope is tested first because owner is an application index only when scope is 1.
            if (scope != 1 || applications_[owner].metadata_snapshot == NI)
                return fail(ErrorCode::format, "application discovery extension needs an exact metadata source");
            if (type == 0x10001) {
                // Only the length is checked; the value is not decoded here.
                if (psize != 4) return fail(ErrorCode::format, "invalid firmware extension");
            } else if (type == 0x10002) {
                // The smallest size that passes covers the two-byte count and one length byte, so
                // le16 stays within the payload.
                if (psize <= 2) return fail(ErrorCode::format, "invalid supported-language extension");
                uint16_t n = le16(p);
                if (n < 1 || n > 64) return fail(ErrorCode::format, "supported-language count is invalid");
                uint64_t at = 2;
                const uint8_t* prev = nullptr;
                size_t prev_len = 0;
                for (uint16_t k = 0; k < n; k++) {
                    // The position never exceeds psize, so the subtraction cannot wrap. Each tag
                    // takes a length byte plus its text: "de" and "fr" need 2 + 3 + 3 = 8 bytes in
                    // all.
                    if (psize - at < 1) return fail(ErrorCode::bounds, "truncated language extension");
                    uint8_t len = p[at++];
                    if (len < 1 || len > 63 || psize - at < len)
                        return fail(ErrorCode::bounds, "language extension tag length is invalid");
                    const uint8_t* tag = p + at;
                    TagFault f = language_tag_fault(tag, len);
                    if (f == TagFault::misplaced_hyphen || f == TagFault::bad_character)
                        return fail(ErrorCode::format, "language extension tag is invalid");
                    // A comparison result of zero also fails, so a repeated tag is refused along
                    // with a misplaced one.
                    if (f == TagFault::bad_last_segment || (prev && name_compare(prev, prev_len, tag, len) >= 0))
                        return fail(ErrorCode::format, "language extension tags are invalid or unsorted");
                    prev = tag, prev_len = len;
                    at += len;
                }
                if (at != psize) return fail(ErrorCode::format, "language extension has trailing bytes");
            } else {
                if (psize <= 3) return fail(ErrorCode::format, "invalid regions extension");
                uint16_t n = le16(p);
                if (n < 1 || n > 249 || psize != 2 + 2ull * n)
                    return fail(ErrorCode::format, "regions extension count or size is invalid");
                uint32_t prev = 0;
                for (uint16_t k = 0; k < n; k++) {
                    uint8_t a = p[2 + 2 * k], b = p[3 + 2 * k];
                    // Putting the first letter in the high byte makes numeric order the same as
                    // alphabetical order: "JP" is 0x4A50 and sorts before "US", 0x5553.
                    uint32_t code = (uint32_t)a << 8 | b;
                    if (a < 'A' || a > 'Z' || b < 'A' || b > 'Z' || (k > 0 && code <= prev))
                        return fail(ErrorCode::format, "region codes are invalid or unsorted");
                    prev = code;
                }
            }
        } else if (type == 0x10005) {
            if (scope != 1 || flags != 1 || psize < 16)
                return fail(ErrorCode::format, "invalid Snapshot Native Metadata descriptor");
            const Application& app = applications_[owner];
            uint32_t rows = le32(p + 8);
            // The 16ull factor keeps the size computation in 64 bits, so a large row count cannot
            // wrap round to a matching size.
            if (memcmp(p, "NXNM", 4) != 0 || le16(p + 4) != 1 || le16(p + 6) != 16 || rows < 1 ||
                rows > app.snapshot_count || le32(p + 12) != 0 || psize != 16 + 16ull * rows)
                return fail(ErrorCode::format, "invalid Snapshot Native Metadata header");
            uint32_t prev = 0;
            for (uint32_t k = 0; k < rows; k++) {
                const uint8_t* r = p + 16 + 16ull * k;
                uint32_t si = le32(r), npdm = le32(r + 4), fw = le32(r + 8), rf = le32(r + 12);
                // The bound on si must precede the snapshot_owner_ lookup. The value rf says
                // whether fw is present: with rf 0, fw must be 0, and a row without an NPDM must
                // have rf 1, so no row is empty.
                if (si >= ns || snapshot_owner_[si] != owner || (k > 0 && si <= prev) || rf > 1 ||
                    (rf == 0 && fw != 0) || (npdm == NI && rf != 1))
                    return fail(ErrorCode::format, "invalid Snapshot Native Metadata row");
                prev = si;
                Snapshot& s = snapshots_[si];
                if (npdm != NI) {
                    // A snapshot may bring its own NPDM only if its program exists and names none,
                    // which leaves a single source for it.
                    if (s.program_index == NI || programs_[s.program_index].npdm_index != NI)
                        return fail(ErrorCode::format, "ambiguous or unassociated snapshot NPDM");
                    // The mask has one bit per media type, the form validate_media tests with 1u
                    // << type; 0x08 is type 3.
                    if (!media_use(npdm, 0x08))
                        return fail(ErrorCode::bounds, "snapshot NPDM media index out of range");
                    s.npdm_index = npdm;
                }
                if (rf == 1) s.required_firmware = fw;
            }
        } else if (type == 0x10004) {
            if (scope != 1 || flags != 1 || psize < 24)
                return fail(ErrorCode::format, "invalid Snapshot Metadata History extension descriptor");
            if (memcmp(p, "NXSM", 4) != 0 || le16(p + 4) != 1 || le16(p + 6) != 24 || le32(p + 20) != 0)
                return fail(ErrorCode::format, "invalid Snapshot Metadata History header");
            const Application& app = applications_[owner];
            uint32_t R = le32(p + 8), L = le32(p + 12), O = le32(p + 16);
            // The metadata snapshot has no row here, hence the limit of snapshot_count - 1;
            // testing for fewer than 2 first keeps that from wrapping. Size example: R 2, L 3 and
            // O 1 need 24 + 96 + 72 + 4 = 196 bytes.
            if (R < 1 || app.metadata_snapshot == NI || app.snapshot_count < 2 || L > 16384 ||
                R > app.snapshot_count - 1 || psize != 24 + 48ull * R + 24ull * L + 4ull * O)
                return fail(ErrorCode::bounds, "Snapshot Metadata History counts or size are invalid");
            const uint8_t* rows = p + 24;
            const uint8_t* locs = rows + 48ull * R;
            const uint8_t* opaque = locs + 24ull * L;
            // Running positions in the localized and opaque arrays. Each row's slice must start
            // where the previous one ended, so with lcount 2 and then 1 the rows must state fl 0
            // and 2, and L must be 3.
            uint64_t lcur = 0, ocur = 0;
            uint32_t prev = 0;
            for (uint32_t k = 0; k < R; k++) {
                const uint8_t* r = rows + 48ull * k;
                uint32_t f[12];
                for (int j = 0; j < 12; j++) f[j] = le32(r + 4 * j);
                uint32_t si = f[0], icon = f[5], nacp = f[6], fl = f[7], lcount = f[8], fo = f[9], ocount = f[10];
                // A row that supplies no string, media reference, localized entry or opaque item
                // is refused as meaningless.
                bool carries = f[1] != NI || f[3] != NI || icon != NI || nacp != NI || lcount || ocount;
                // The end of the application's snapshot range is summed in 64 bits so that it
                // cannot wrap. Subtracting lcur and ocur from the totals is sound because neither
                // ever passes its total.
                if (f[11] != 0 || si < app.first_snapshot || si >= (uint64_t)app.first_snapshot + app.snapshot_count ||
                    si == app.metadata_snapshot || (k > 0 && si <= prev) ||
                    !string_ref(f[1], f[2], 4096, false) || !string_ref(f[3], f[4], 4096, false) ||
                    fl != lcur || lcount > L - lcur || fo != ocur || ocount > O - ocur || !carries)
                    return fail(ErrorCode::format, "invalid or misassociated snapshot metadata row");
                prev = si;
                snapshots_[si].nacp_index = nacp;
                // Mask 0x06 admits types 1 and 2, and 0x10 admits type 4. Either index may be NI,
                // since carries asks for only one of the fields.
                if (!media_use(icon, 0x06) || !media_use(nacp, 0x10))
                    return fail(ErrorCode::bounds, "snapshot metadata Media reference is out of range");
                for (uint32_t j = 0; j < lcount; j++) {
                    const uint8_t* e = locs + 24ull * (lcur + j);
                    uint32_t lo = le32(e), ll = le32(e + 4), to = le32(e + 8), tl = le32(e + 12), ic = le32(e + 16);
                    if (le32(e + 20) != 0 || !string_ref(lo, ll, 63, true) || !string_ref(to, tl, 4096, false) ||
                        (to == NI && ic == NI))
                        return fail(ErrorCode::format, "invalid historical localized metadata entry");
                    TagFault tf = language_tag_fault(str(lo), ll);
                    if (tf == TagFault::misplaced_hyphen || tf == TagFault::bad_character)
                        return fail(ErrorCode::format, "invalid historical language tag");
                    bool unsorted = false;
                    // Tags are ordered within one row only, so the comparison starts afresh with
                    // each snapshot.
                    if (j > 0) {
                        const uint8_t* q = locs + 24ull * (lcur + j - 1);
                        unsorted = name_compare(str(le32(q)), le32(q + 4), str(lo), ll) >= 0;
                    }
                    if (tf == TagFault::bad_last_segment || unsorted)
                        return fail(ErrorCode::format, "historical language tags are invalid or unsorted");
                    if (!media_use(ic, 0x06))
                        return fail(ErrorCode::bounds, "historical localized icon index is out of range");
                }
                for (uint32_t j = 0; j < ocount; j++)
                    if (!media_use(le32(opaque + 4ull * (ocur + j)), 0x20))
                        return fail(ErrorCode::bounds, "historical opaque media index is out of range");
                lcur += lcount;
                ocur += ocount;
            }
            // The slices were contiguous, so reaching both totals proves that every entry belongs
            // to exactly one row.
            if (lcur != L || ocur != O)
                return fail(ErrorCode::format, "snapshot metadata ranges do not cover payload arrays");
        } else if (type == 0x10008) {
            if (scope != 1 || flags != 1 || psize < 16)
                return fail(ErrorCode::format, "invalid source resource descriptor");
            uint32_t n = le32(p + 8);
            // The limit of 4096 applies to the sum over all applications as well as to each table.
            if (memcmp(p, "NXSR", 4) != 0 || le16(p + 4) != 1 || le16(p + 6) != 16 || n < 1 || n > 4096 ||
                le32(p + 12) != 0 || psize != 16 + 8ull * n || source_resources_.size() + n > 4096)
                return fail(ErrorCode::format, "invalid source resource table");
            for (uint32_t k = 0; k < n; k++) {
                uint32_t kind = le32(p + 16 + 8ull * k), root = le32(p + 20 + 8ull * k);
                // The offsets 8 and 12 reach back to the preceding row. For k 0 they would land in
                // the header, hence the guard.
                if (kind > 1 || (k > 0 && std::make_pair(kind, root) <=
                                              std::make_pair(le32(p + 8 + 8ull * k), le32(p + 12 + 8ull * k))))
                    return fail(ErrorCode::format, "invalid or unsorted source resource");
                source_resources_.push_back({owner, kind, root});
            }
        } else if (flags & 1) {
            // Bit 0 of flags marks an extension the reader must understand. An unknown type
            // without it is skipped, yet its payload still moves the cursor and has passed the
            // layout checks above.
            return fail(ErrorCode::unsupported, "unknown required Catalog extension");
        }
        cursor = poff + psize;
    }
    // This works in both directions: minor version 3 requires at least one source resource, and
    // minor version 2 allows none.
    if ((format_minor_ == 3) != !source_resources_.empty())
        return fail(ErrorCode::format, "format version disagrees with source resources");
    // With no extensions the cursor still has the value passed in, so the Catalog must end right
    // there.
    if (cursor != size) return fail(ErrorCode::format, "Catalog has unaccounted trailing bytes");
    return ok();
}

}  // namespace nx
