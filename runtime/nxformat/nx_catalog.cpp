// The Catalog: header, the six tables, the string pool and every rule between
// them. Extensions and the closing checks are in nx_extensions.cpp.
#include <algorithm>
#include <tuple>

#include "nxformat/nx_internal.h"

namespace nx {

using namespace detail;

namespace {

// Marks an absent index or string offset in the records below.
constexpr uint32_t NI = Archive::no_index;

// Gives the largest row count accepted for a table, inclusive, and the size of one row in bytes.
struct TableSpec {
    uint32_t count_limit;
    uint32_t width;
};
// Applications, Programs, Snapshots, LocalizedEntries, Dependencies, Extensions.
constexpr uint32_t count_min[6] = {1, 0, 1, 0, 0, 0};
// The position in this array is the table number used for count and off in parse_catalog. Each
// width must equal the row stride written out in that table's parsing loop, such as 80ull for
// applications.
constexpr TableSpec tables[6] = {{4096, 80}, {16384, 64}, {65536, 120}, {16384, 24}, {32768, 56}, {4096, 32}};

}  // namespace

// Decodes each sequence and checks the resulting code point, so overlong forms, surrogates and
// values above 0x10FFFF fail, as does a zero byte. C3 A9 gives 3 << 6 | 0x29 = 0xE9 and passes; E0
// 80 80 gives 0, below the least value 0x800, and fails. An empty range is valid here; string_ref
// rejects empty strings itself.
bool Archive::utf8_valid(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        uint8_t c = p[i];
        if (c == 0) return false;
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t extra;
        uint32_t v, least;
        // C0 and C1 could only start overlong forms, and F5 upwards would exceed 0x10FFFF, so they
        // fall through to the rejection.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, v = c & 0x1F, least = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, v = c & 0x0F, least = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, v = c & 0x07, least = 0x10000;
        } else {
            return false;
        }
        // i is below n here, so the subtraction can't wrap, and the check keeps the loop below
        // from reading past the end.
        if (n - i - 1 < extra) return false;
        for (size_t k = 1; k <= extra; k++) {
            uint8_t d = p[i + k];
            if (d < 0x80 || d > 0xBF) return false;
            v = v << 6 | (d & 0x3F);
        }
        if (v < least || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Checks a reference into the string pool, with maximum counted in bytes. An absent string needs
// the NI offset together with length 0 and is refused when required; a present one must have at
// least one byte. string_offset_ and string_size_ must be set before the first call.
bool Archive::string_ref(uint32_t offset, uint32_t length, uint32_t maximum, bool required) const {
    if (offset == NI) return !required && length == 0;
    if (length < 1 || length > maximum) return false;
    if (!fits(offset, length, string_size_)) return false;
    return utf8_valid(catalog_bytes_.data() + string_offset_ + offset, length);
}

// Records one reference to a media record and narrows the set of kinds that record may have. The
// first use stores its mask and later uses intersect with it: two uses with 0x06 keep 0x06, while
// 0x06 followed by 0x10 leaves 0 and fails. An absent index succeeds without being counted.
bool Archive::media_use(uint32_t index, uint8_t mask) {
    if (index == NI) return true;
    if (index >= media_record_count_) return false;
    if (media_use_count_[index]) mask &= media_expected_mask_[index];
    media_expected_mask_[index] = mask;
    if (!mask) return false;
    media_use_count_[index]++;
    return true;
}

// Works through the tables in an order where later steps rely on earlier ones: the layout first,
// then applications, which assign owners to snapshots and localized rows, then programs, snapshots
// and the links between them. Rows are appended as they pass, so a failure leaves the members
// partly filled.
Status Archive::parse_catalog() {
    const uint8_t* c = catalog_bytes_.data();
    const uint64_t size = catalog_bytes_.size();
    if (size < 128 || memcmp(c, "NXCT", 4) != 0 || le16(c + 4) != 1 || le16(c + 6) != 128 ||
        le64(c + 8) != catalog_size_ || le32(c + 16) != 0 || le32(c + 44) != 0 || !all_zero(c + 112, 16))
        return fail(ErrorCode::format, "invalid NxCatalogHeader");

    uint32_t count[6];
    // The counts are bounded before they size anything, so the reservations below stay limited
    // whatever the header says.
    for (int t = 0; t < 6; t++) {
        count[t] = le32(c + 20 + 4 * t);
        if (count[t] < count_min[t] || count[t] > tables[t].count_limit)
            return fail(ErrorCode::resource_limit, "Catalog count outside version 0.2 limits");
    }
    uint64_t off[6];
    uint64_t cursor = 128;
    // Each stored offset must equal the position computed from the tables before it, which rules
    // out gaps and overlaps. With one application, no programs and one snapshot, the tables start
    // at 128, 0 and 208, and the cursor ends at 328.
    for (int t = 0; t < 6; t++) {
        off[t] = le64(c + 48 + 8 * t);
        // An empty table takes no space: its offset must be 0 and the cursor stays where it is.
        if (count[t] == 0) {
            if (off[t] != 0) return fail(ErrorCode::format, "empty Catalog table has nonzero offset");
            continue;
        }
        uint64_t aligned;
        if (!round_up(cursor, 8, aligned) || aligned > size)
            return fail(ErrorCode::bounds, "Catalog table alignment exceeds section");
        if (!all_zero(c + cursor, aligned - cursor)) return fail(ErrorCode::format, "nonzero Catalog table padding");
        uint64_t bytes = (uint64_t)count[t] * tables[t].width;
        if (off[t] != aligned || !fits(aligned, bytes, size))
            return fail(ErrorCode::bounds, "Catalog table offset or size is invalid");
        cursor = aligned + bytes;
    }
    {
        uint64_t aligned;
        if (!round_up(cursor, 8, aligned) || aligned > size)
            return fail(ErrorCode::bounds, "Catalog string alignment exceeds section");
        if (!all_zero(c + cursor, aligned - cursor)) return fail(ErrorCode::format, "nonzero string-pool padding");
        uint64_t so = le64(c + 96), ss = le64(c + 104);
        if (so != aligned || !fits(so, ss, size)) return fail(ErrorCode::bounds, "Catalog string pool range is invalid");
        // The string_ref calls below resolve against this range, so it is set before any row is
        // read.
        string_offset_ = so;
        string_size_ = ss;
        cursor = so + ss;
    }

    const uint32_t na = count[0], np = count[1], ns = count[2], nl = count[3], nd = count[4];
    applications_.reserve(na);
    programs_.reserve(np);
    snapshots_.reserve(ns);
    localized_.reserve(nl);
    // Owners start as NI and are filled in from the application ranges. The media masks and use
    // counts also restart here, before the first media_use call.
    snapshot_owner_.assign(ns, NI);
    media_expected_mask_.assign(media_record_count_, 0);
    media_use_count_.assign(media_record_count_, 0);
    std::vector<uint32_t> localized_owner(nl, NI);

    // Applications.
    uint64_t pc = 0, sc = 0, lc = 0;
    // pc, sc and lc hold the next program, snapshot and localized row not yet claimed, and each
    // application's ranges must start exactly there. Two applications with 2 and 1 programs
    // therefore start at 0 and 2 and leave pc at 3.
    for (uint32_t i = 0; i < na; i++) {
        const uint8_t* r = c + off[0] + 80ull * i;
        Application a;
        a.id = le64(r);
        a.platform = r[8];
        a.flags = r[9];
        a.first_program = le32(r + 12);
        a.program_count = le32(r + 16);
        a.first_snapshot = le32(r + 20);
        a.snapshot_count = le32(r + 24);
        a.title_offset = le32(r + 28);
        a.title_length = le32(r + 32);
        a.publisher_offset = le32(r + 36);
        a.publisher_length = le32(r + 40);
        a.icon_index = le32(r + 44);
        a.first_localized = le32(r + 48);
        a.localized_count = le32(r + 52);
        a.nacp_index = le32(r + 56);
        a.first_opaque = le32(r + 60);
        a.opaque_count = le32(r + 64);
        a.metadata_snapshot = le32(r + 68);
        if (le16(r + 10) != 0 || !all_zero(r + 72, 8) || a.id == 0 || a.platform > 2 || a.flags > 3)
            return fail(ErrorCode::format, "invalid NxApplication fields");
        // Rows must rise strictly by platform and then ID, so a repeated pair fails as well.
        if (i > 0) {
            const Application& p = applications_.back();
            if (a.platform < p.platform || (a.platform == p.platform && a.id <= p.id))
                return fail(ErrorCode::format, "application keys are not sorted and unique");
        }
        // An empty program range is stored as NI, unlike an empty localized range, which must
        // still name the running position. The sum is taken in 64 bits so that a large start can't
        // wrap past the check.
        if (a.program_count > 0) {
            if (a.first_program != pc || (uint64_t)a.first_program + a.program_count > np)
                return fail(ErrorCode::format, "application program range is invalid");
            pc += a.program_count;
        } else if (a.first_program != NI) {
            return fail(ErrorCode::format, "empty program range must use absent sentinel");
        }
        // Every application needs at least one snapshot. The range is checked before the loop
        // below writes to snapshot_owner_ through it.
        if (a.first_snapshot != sc || a.snapshot_count < 1 || (uint64_t)a.first_snapshot + a.snapshot_count > ns)
            return fail(ErrorCode::format, "application snapshot range is invalid");
        for (uint32_t s = 0; s < a.snapshot_count; s++) snapshot_owner_[a.first_snapshot + s] = i;
        sc += a.snapshot_count;
        if (a.first_localized != lc || (uint64_t)a.first_localized + a.localized_count > nl)
            return fail(ErrorCode::format, "application localized range is invalid");
        for (uint32_t l = 0; l < a.localized_count; l++) localized_owner[a.first_localized + l] = i;
        lc += a.localized_count;
        if (!string_ref(a.title_offset, a.title_length, 4096, false) ||
            !string_ref(a.publisher_offset, a.publisher_length, 4096, false))
            return fail(ErrorCode::format, "invalid application display string");
        // The icon and the NACP have masks with no bit in common, so one media record can't serve
        // as both.
        if (!media_use(a.icon_index, 0x06) || !media_use(a.nacp_index, 0x10))
            return fail(ErrorCode::bounds, "application media reference is out of range");
        if (a.opaque_count > 0) {
            // NI has to be refused here because media_use would accept it as an absent reference.
            if (a.first_opaque == NI || (uint64_t)a.first_opaque + a.opaque_count > media_record_count_)
                return fail(ErrorCode::bounds, "opaque metadata range is invalid");
            for (uint32_t k = 0; k < a.opaque_count; k++)
                if (!media_use(a.first_opaque + k, 0x20))
                    return fail(ErrorCode::bounds, "opaque media reference is invalid");
        } else if (a.first_opaque != 0 && a.first_opaque != NI) {
            return fail(ErrorCode::format, "empty opaque range has invalid start");
        }
        applications_.push_back(a);
    }
    // As the ranges follow one another from 0, matching totals prove that each row in the three
    // tables belongs to exactly one application.
    if (pc != np || sc != ns || lc != nl)
        return fail(ErrorCode::format, "Catalog application ranges do not cover their tables");

    // Programs.
    for (uint32_t i = 0; i < np; i++) {
        const uint8_t* r = c + off[1] + 64ull * i;
        Program p;
        p.id = le64(r);
        p.application_index = le32(r + 8);
        p.kind = r[12];
        p.flags = r[13];
        memcpy(p.content_id.data(), r + 16, 16);
        p.first_snapshot = le32(r + 32);
        p.snapshot_count = le32(r + 36);
        p.npdm_index = le32(r + 40);
        if (le16(r + 14) != 0 || p.id == 0 || p.application_index >= na || p.kind > 2 || p.flags > 1)
            return fail(ErrorCode::format, "invalid NxProgram fields");
        // Flag bit 0 must be set exactly when the content ID is nonzero. Both mismatches make the
        // two sides equal: a zero ID with the bit set, or a nonzero ID with the bit clear.
        if (all_zero(r + 16, 16) == ((p.flags & 1) != 0))
            return fail(ErrorCode::format, "program content ID flag/value mismatch");
        if (!all_zero(r + 44, 20)) return fail(ErrorCode::format, "nonzero NxProgram reserved field");
        // Rows rise by application and then strictly by ID, so an application can't list the same
        // program ID twice.
        if (i > 0) {
            const Program& q = programs_.back();
            if (p.application_index < q.application_index ||
                (p.application_index == q.application_index && p.id <= q.id))
                return fail(ErrorCode::format, "program rows are not sorted");
        }
        if (!media_use(p.npdm_index, 0x08)) return fail(ErrorCode::bounds, "NPDM media reference is out of range");
        // The snapshot loop copies this index from a program to its snapshots, so it is accepted
        // only when there is a single snapshot to receive it.
        if (p.npdm_index != NI && p.snapshot_count != 1)
            return fail(ErrorCode::format, "legacy Program NPDM needs exactly one snapshot");
        programs_.push_back(p);
    }

    // Snapshots.
    uint64_t dc = 0;
    for (uint32_t i = 0; i < ns; i++) {
        const uint8_t* r = c + off[2] + 120ull * i;
        Snapshot s;
        s.program_index = le32(r);
        s.type = r[4];
        s.flags = r[5];
        s.numeric_version = le32(r + 8);
        s.root_directory = le32(r + 12);
        s.logical_size = le64(r + 16);
        s.display_version_offset = le32(r + 24);
        s.display_version_length = le32(r + 28);
        memcpy(s.content_id.data(), r + 32, 16);
        s.first_dependency = le32(r + 48);
        s.dependency_count = le32(r + 52);
        memcpy(s.identity.data(), r + 56, 32);
        memcpy(s.build_id.data(), r + 88, 32);
        if (le16(r + 6) != 0 || s.type > 4 || s.flags > 3)
            return fail(ErrorCode::format, "invalid NxSnapshot fields");
        // Only type 2 may go without a program. A present index is bounded here, before it is used
        // to read programs_ below.
        bool program_ok = s.program_index == NI ? s.type == 2 : s.program_index < np;
        if (!program_ok || all_zero(r + 88, 32) == ((s.flags & 1) != 0))
            return fail(ErrorCode::format, "snapshot program or Build ID association is invalid");
        // With flag bit 1 set, the first 8 bytes of the content ID hold the add-on title ID, which
        // must be nonzero, and the other 8 must be zero.
        if (s.flags & 2) {
            if (s.type != 2 || s.program_index != NI || !all_zero(r + 40, 8) || all_zero(r + 32, 8))
                return fail(ErrorCode::format, "add-on title ID needs an unassociated DLC");
            s.addon_title_id = le64(r + 32);
        }
        if (snapshot_owner_[i] == NI ||
            !string_ref(s.display_version_offset, s.display_version_length, 256, false))
            return fail(ErrorCode::format, "snapshot owner or display version is invalid");
        // Dependencies are claimed in snapshot order without gaps, and a snapshot with none must
        // still name the running position.
        if (s.first_dependency != dc || (uint64_t)s.first_dependency + s.dependency_count > nd)
            return fail(ErrorCode::format, "snapshot dependency range is invalid");
        if (i > 0) {
            const Snapshot& q = snapshots_.back();
            // A snapshot without a program sorts as program np, after all real indexes: with np =
            // 3, programs 0 and 2 come before an absent one, which counts as 3. The comparison is
            // strict, so two rows with equal keys fail.
            auto key = [&](const Snapshot& x, uint32_t owner) {
                return std::make_tuple(owner, x.program_index == NI ? np : x.program_index, x.type,
                                       x.numeric_version, x.content_id, x.build_id);
            };
            if (!(key(q, snapshot_owner_[i - 1]) < key(s, snapshot_owner_[i])))
                return fail(ErrorCode::format, "snapshot rows are not sorted");
        }
        if (all_zero(r + 56, 32)) return fail(ErrorCode::format, "zero snapshot identity");
        s.npdm_index = s.program_index == NI ? NI : programs_[s.program_index].npdm_index;
        // Stays absent unless the association pass below finds that this snapshot is the
        // application's metadata source.
        s.nacp_index = NI;
        snapshots_.push_back(s);
        dc += s.dependency_count;
    }
    // Together with the contiguous starts this leaves no dependency row without a snapshot.
    if (dc != nd) return fail(ErrorCode::format, "snapshot ranges do not cover dependencies");
    if (ns >= 2) {
        // Sorting a copy brings equal identities together and leaves snapshots_ in the order that
        // the row indexes refer to.
        std::vector<Digest> ids;
        ids.reserve(ns);
        for (const Snapshot& s : snapshots_) ids.push_back(s.identity);
        std::sort(ids.begin(), ids.end());
        for (size_t i = 1; i < ids.size(); i++)
            if (ids[i] == ids[i - 1]) return fail(ErrorCode::format, "duplicate snapshot identity");
    }

    // Associations per application.
    for (uint32_t ai = 0; ai < na; ai++) {
        Application& a = applications_[ai];
        // Without programs p_end is 0 and the loop doesn't run, which keeps the NI in
        // first_program from being used as an index.
        uint64_t p_end = a.program_count ? (uint64_t)a.first_program + a.program_count : 0;
        for (uint64_t p = a.program_count ? a.first_program : 0; p < p_end; p++)
            if (programs_[p].application_index != ai)
                return fail(ErrorCode::format, "program is outside its application range");
        bool seen_without = false, has_base = false, has_addon = false;
        uint32_t prev_program = NI;
        for (uint32_t k = 0; k < a.snapshot_count; k++) {
            const Snapshot& s = snapshots_[a.first_snapshot + k];
            if (s.type == 0) has_base = true;
            if (s.type == 2) has_addon = true;
            if (s.program_index == NI) {
                if (s.type != 2) return fail(ErrorCode::format, "only DLC may omit Program ID");
                seen_without = true;
                continue;
            }
            // Once a snapshot without a program has been seen, no snapshot with one may follow in
            // the same application. The program must also lie in this application's own range.
            if (seen_without || a.program_count == 0 || s.program_index < a.first_program ||
                s.program_index >= p_end || programs_[s.program_index].application_index != ai)
                return fail(ErrorCode::format, "snapshot/program/application association is invalid");
            if (prev_program != NI && s.program_index < prev_program)
                return fail(ErrorCode::format, "snapshot program groups are not ordered");
            prev_program = s.program_index;
        }
        // The flags must match what the snapshots show in both directions: bit 0 for a type 0
        // snapshot, bit 1 for a type 2 one.
        if (((a.flags & 1) != 0) != has_base || ((a.flags & 2) != 0) != has_addon)
            return fail(ErrorCode::format, "application base/DLC flags disagree with snapshots");
        // Native metadata and a source snapshot must appear together: either one without the other
        // is refused.
        bool native = a.title_offset != NI || a.publisher_offset != NI || a.icon_index != NI ||
                      a.nacp_index != NI || a.localized_count != 0 || a.opaque_count != 0;
        if (a.metadata_snapshot == NI) {
            if (native) return fail(ErrorCode::format, "native metadata exists without a source snapshot");
        } else {
            // The source must be one of this application's own snapshots and not of type 2. The
            // range check comes first, so the index is valid when snapshots_ is read.
            if (a.metadata_snapshot < a.first_snapshot ||
                a.metadata_snapshot >= (uint64_t)a.first_snapshot + a.snapshot_count ||
                snapshots_[a.metadata_snapshot].type == 2)
                return fail(ErrorCode::format,
                            "metadata source snapshot is not an eligible snapshot of this application");
            if (!native) return fail(ErrorCode::format, "metadata source snapshot has no native metadata");
            // Only the source snapshot receives the application's NACP index, which may itself be
            // absent when the native metadata is of another sort.
            snapshots_[a.metadata_snapshot].nacp_index = a.nacp_index;
        }
    }

    // Programs own exact snapshot ranges.
    std::vector<uint8_t> held(ns, 0);
    // Checks the link from the program side: each snapshot in a program's range must name that
    // program back, and held catches a snapshot claimed twice.
    for (uint32_t pi = 0; pi < np; pi++) {
        const Program& p = programs_[pi];
        // The start is checked first, so ns - p.first_snapshot can't wrap. With ns = 5 and a start
        // of 3, up to 2 snapshots are accepted.
        if (p.first_snapshot >= ns || p.snapshot_count < 1 || p.snapshot_count > ns - p.first_snapshot)
            return fail(ErrorCode::format, "program snapshot range is invalid");
        for (uint32_t k = 0; k < p.snapshot_count; k++) {
            uint32_t s = p.first_snapshot + k;
            if (snapshots_[s].program_index != pi || held[s])
                return fail(ErrorCode::format, "program snapshot range is not an exact association");
            held[s] = 1;
        }
    }
    // Covers the other direction: a snapshot that names a program must have been claimed by one of
    // the ranges above.
    for (uint32_t s = 0; s < ns; s++)
        if ((snapshots_[s].program_index != NI) != (held[s] != 0))
            return fail(ErrorCode::format, "program snapshot table has an unassociated row");

    // Localized entries.
    for (uint32_t i = 0; i < nl; i++) {
        const uint8_t* r = c + off[3] + 24ull * i;
        LocalizedEntry e;
        e.language_offset = le32(r);
        e.language_length = le32(r + 4);
        e.title_offset = le32(r + 8);
        e.title_length = le32(r + 12);
        e.icon_index = le32(r + 16);
        // The language is required and takes 1 to 63 bytes, while the title may be absent only if
        // there is an icon.
        if (le32(r + 20) != 0 || !string_ref(e.language_offset, e.language_length, 63, true) ||
            !string_ref(e.title_offset, e.title_length, 4096, false) ||
            (e.title_offset == NI && e.icon_index == NI))
            return fail(ErrorCode::format, "invalid localized entry");
        // The string_ref check above has already proved that this range lies inside the pool.
        const uint8_t* lang = c + string_offset_ + e.language_offset;
        switch (language_tag_fault(lang, e.language_length)) {
        case TagFault::misplaced_hyphen:
            return fail(ErrorCode::format, "invalid language tag");
        case TagFault::bad_character:
            return fail(ErrorCode::format, "language tag is not lowercase ASCII BCP 47");
        case TagFault::bad_last_segment:
            return fail(ErrorCode::format, "invalid language tag segment");
        case TagFault::none:
            break;
        }
        if (localized_owner[i] == NI) return fail(ErrorCode::format, "localized languages are duplicate or unsorted");
        // The order is checked only between rows of the same application, so the next one may
        // start again with any language. Equal tags fail too, which leaves one entry per language.
        if (i > 0 && localized_owner[i - 1] == localized_owner[i]) {
            const LocalizedEntry& q = localized_.back();
            if (name_compare(c + string_offset_ + q.language_offset, q.language_length, lang, e.language_length) >= 0)
                return fail(ErrorCode::format, "localized languages are duplicate or unsorted");
        }
        if (!media_use(e.icon_index, 0x06)) return fail(ErrorCode::bounds, "localized icon index is out of range");
        localized_.push_back(e);
    }

    // Dependencies: checked, not kept.
    for (uint32_t i = 0; i < nd; i++) {
        const uint8_t* r = c + off[4] + 56ull * i;
        uint8_t kind = r[0], flags = r[1];
        if (kind < 1 || kind > 3 || flags > 1 || le16(r + 2) != 0 || !all_zero(r + 52, 4))
            return fail(ErrorCode::format, "invalid dependency record");
        // Flag bit 0 must agree with a nonzero ID, as for programs, and the 32-byte target
        // identity must not be zero.
        if (all_zero(r + 4, 16) == ((flags & 1) != 0) || all_zero(r + 20, 32))
            return fail(ErrorCode::format, "dependency ID or target identity is invalid");
    }

    (void)off[5];
    // The cursor now stands at the end of the string pool, where the checks of the remaining bytes
    // take over.
    return parse_extensions(cursor);
}

}  // namespace nx
