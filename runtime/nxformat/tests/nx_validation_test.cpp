// Every validation rule reports its exact code and message: one table of
// archive mutations, each applied to the model (before writing) or to the
// written bytes (then resealed), checked at open or at mount.
#include <gtest/gtest.h>

#include <functional>

#include "nx_test_util.h"

namespace {

using nx::ErrorCode;
using nxw::Bytes;
using nxw::Model;
using nxw::NI;

// Checks that the archive reader refuses malformed archives with a fixed error code and message,
// and that it accepts the borderline forms. cases() holds the mutations; the first test builds a
// fresh base archive for each row, applies the model change before serialising and the byte change
// after it, then expects the result at open or at mount. The remaining tests cover the choice
// between the two header slots, repeating a failed or cancelled mount on the same archive object,
// and the configured limits. cancel_after is state shared between the cancellation test and its
// hook.
enum Stage { at_open, at_mount, accepted };

// If a row sets both callbacks, the model change comes first, because bytes works on the output of
// the build. For accepted rows the code and message are not compared.
struct Case {
    const char* name;
    std::function<void(Model&)> model;  // may be null
    std::function<void(Bytes&, const nxw::Layout&)> bytes;  // may be null; resealed afterwards unless raw
    Stage stage;
    ErrorCode code;
    const char* message;
    bool raw = false;  // keep the bytes exactly as mutated (no reseal)
};

// Uncompressed blocks have equal stored and logical sizes, which the RAW block row depends on, and
// the media records give the media rows something to damage. The five files add up to 3000 + 100 +
// 200000 + 2 + 3145728 = 3348830 bytes.
Model base() { return nxw::game(false, true); }

// A chain of depth directories below the root, a file at the bottom.
void chain(Model& m, int depth) {
    // Replacing the Manifest drops the game files, so the application lets go of its media and
    // title as well; otherwise an unrelated rule could fire before the depth rule. A depth of 3
    // gives the path d/d/d/f.
    m.manifest = nxw::Manifest{};
    std::string path;
    for (int i = 0; i < depth; i++) path += (i ? "/d" : "d");
    m.manifest.put(0, path + "/f", Bytes{1});
    nxw::App& a = m.catalog.apps[0];
    a.title_offset = NI, a.title_length = 0, a.icon_index = NI, a.nacp_index = NI, a.metadata_snapshot = NI;
    m.media.clear();
    m.catalog.strings.clear();
}

// Minor version 3 with one source resource (kind, name of its only file).
void with_resource(Model& m, uint32_t kind, const std::string& name, int files = 1) {
    // The new directory is appended without linking it to a parent, so the resource record refers
    // to it but no snapshot tree reaches it. One row links it afterwards to provoke the child
    // directory error.
    uint32_t dir = (uint32_t)m.manifest.dirs.size();
    m.manifest.dirs.push_back({});
    for (int i = 0; i < files; i++) m.manifest.put(dir, i ? name + "2" : name, Bytes{7});
    Bytes p(16 + 8);
    memcpy(p.data(), "NXSR", 4);
    // The payload is a 16 byte header followed by one 8 byte record of kind and root directory;
    // offset 6 holds the header size and offset 8 the record count.
    nxw::put16(p, 4, 1), nxw::put16(p, 6, 16), nxw::put32(p, 8, 1), nxw::put32(p, 16, kind), nxw::put32(p, 20, dir);
    m.catalog.exts.push_back({0x10008, 1, 1, 0, 0, p});
    m.minor = 3;
}

// Encodes a 16 bit count, then each tag as a length byte and its characters: de becomes 1, 0, 2,
// 'd', 'e'. A count_delta of 1 makes the count promise 2 tags while one follows, which is how the
// truncated list is made.
Bytes lang_list(std::vector<std::string> tags, int count_delta = 0) {
    Bytes p(2);
    nxw::put16(p, 0, (uint16_t)(tags.size() + count_delta));
    for (auto& t : tags) {
        p.push_back((uint8_t)t.size());
        p.insert(p.end(), t.begin(), t.end());
    }
    return p;
}

// Each call appends one record and grows the range of application 0, so records land in call
// order. Calling with fr and then de therefore produces the unsorted table.
void localized(Model& m, const std::string& lang, bool with_title = true) {
    nxw::Loc l;
    m.catalog.str(lang, l.language_offset, l.language_length);
    if (with_title) m.catalog.str("T", l.title_offset, l.title_length);
    m.catalog.localized.push_back(l);
    m.catalog.apps[0].localized_count++;
}

std::vector<Case> cases() {
    const ErrorCode B = ErrorCode::bounds, F = ErrorCode::format, U = ErrorCode::unsupported,
                    I = ErrorCode::integrity, R = ErrorCode::resource_limit;
    return {
        // Header area and slots.
        {"short file", nullptr, [](Bytes& b, auto&) { b.resize(8191); }, at_open, B,
         "archive is shorter than its header area", true},
        {"no magic", nullptr, [](Bytes& b, auto&) { b[0] = b[4096] = 'X'; }, at_open, U,
         "unsupported NX identity or version", true},
        {"bad crc, other page zero", nullptr,
         [](Bytes& b, auto&) {
             b[20] ^= 1;
             memset(&b[4096], 0, 4096);
         },
         at_open, I, "no header page has a valid CRC-32C and padding", true},
        {"nonzero page padding", nullptr,
         [](Bytes& b, auto&) {
             // Offset 300 lies beyond the 256 byte header and outside the 252 bytes the CRC
             // covers, so the checksum still matches and the padding test has to catch this.
             b[300] = 1;
             b[4096 + 300] = 1;
         },
         at_open, I, "no header page has a valid CRC-32C and padding", true},
        {"same generation, slots differ", nullptr,
         [](Bytes& b, auto&) {
             b[4096 + 230] = 0;  // keep reserved zero: change the Manifest size field instead
             // Slot 1 gets a valid CRC again after the change, which makes both slots acceptable
             // on their own. With equal generations there is no newer one to prefer, so the
             // difference itself is the error.
             nxw::put64(b, 4096 + 80, nxw::get64(b, 80) + 16);
             nxw::reseal_slot(b, 1);
         },
         at_open, F, "both header slots are valid with the same generation but differ", true},
        {"newer minor version", nullptr,
         [](Bytes& b, auto&) {
             nxw::put16(b, 6, 4);
             nxw::put16(b, 4096 + 6, 4);
         },
         at_open, U, "unsupported NX identity or version"},
        {"header layout", nullptr, [](Bytes& b, auto&) { nxw::put16(b, 12, 2), nxw::put16(b, 4096 + 12, 2); },
         at_open, U, "unsupported NX header layout or feature bits"},
        {"reserved header byte", nullptr, [](Bytes& b, auto&) { b[240] = 1, b[4096 + 240] = 1; }, at_open, F,
         "invalid check size or nonzero reserved header bytes"},
        {"declared size too big", nullptr,
         [](Bytes& b, auto& L) { nxw::put64(b, 16, L.archive_size + 1), nxw::put64(b, 4096 + 16, L.archive_size + 1); },
         at_open, B, "declared archive size exceeds the physical file"},
        {"trailing bytes", [](Model& m) { m.catalog.trailing = {0}; }, nullptr, at_open, F,
         "Catalog has unaccounted trailing bytes"},
        {"physical bytes past declared size", [](Model& m) { m.extra_physical = 100; }, nullptr, accepted, F, ""},
        {"declared size short of the tail", nullptr,
         [](Bytes& b, auto& L) {
             // The extra physical byte keeps the file as long as the declared size, so the size
             // check passes and the byte that no region covers is what gets reported.
             b.push_back(0);
             nxw::put64(b, 16, L.archive_size + 1), nxw::put64(b, 4096 + 16, L.archive_size + 1);
         },
         at_open, B, "archive has trailing or unaccounted bytes"},
        {"manifest not packed", nullptr,
         [](Bytes& b, auto& L) {
             // Slides the Manifest and what follows it by 16 bytes. The archive size and the three
             // tail offsets move along in both slots, and block offsets need no change because the
             // data region lies earlier, so the gap before the Manifest is the sole defect.
             b.insert(b.begin() + L.manifest_offset, 16, 0);
             for (int s : {0, 4096}) {
                 nxw::put64(b, s + 16, L.archive_size + 16), nxw::put64(b, s + 72, L.manifest_offset + 16);
                 nxw::put64(b, s + 88, L.index_offset + 16), nxw::put64(b, s + 104, L.integrity_offset + 16);
             }
         },
         at_open, F, "Manifest is not at its packed tail offset"},
        {"nonzero tail padding", nullptr,
         [](Bytes& b, auto& L) { b[L.catalog_offset + L.catalog_size] = 1; }, at_open, F,
         "nonzero alignment padding"},
        {"media header", nullptr, [](Bytes& b, auto& L) { b[L.media_offset + 22] = 1; }, at_open, F,
         "invalid Media region header"},
        {"catalog digest", nullptr,
         [](Bytes& b, auto& L) {
             // Resealing just the slots refreshes the header CRC and leaves the stored SHA-256
             // stale. A full reseal would compute a new digest over the flipped byte and hide the
             // damage.
             b[L.catalog_offset + 100] ^= 1;
             nxw::reseal_slot(b, 0), nxw::reseal_slot(b, 1);
         },
         at_open, I, "Catalog SHA-256 mismatch", true},
        // Catalog tables and records.
        {"catalog reserved", nullptr, [](Bytes& b, auto& L) { b[L.catalog_offset + 16] = 1; }, at_open, F,
         "invalid NxCatalogHeader"},
        {"too many applications", nullptr, [](Bytes& b, auto& L) { nxw::put32(b, L.catalog_offset + 20, 4097); },
         at_open, R, "Catalog count outside version 0.2 limits"},
        {"empty table offset", nullptr, [](Bytes& b, auto& L) { nxw::put64(b, L.catalog_offset + 48 + 24, 8); },
         at_open, F, "empty Catalog table has nonzero offset"},
        {"app key order",
         [](Model& m) {
             // The copy keeps the key but starts its snapshot range at 1 and marks its program
             // range absent, so it does not also claim the programs and snapshots of the first
             // application.
             nxw::App a2 = m.catalog.apps[0];
             m.catalog.apps[0].id = a2.id;  // same key twice
             a2.first_program = NI, a2.program_count = 0, a2.first_snapshot = 1;
             m.catalog.apps.push_back(a2);
         },
         nullptr, at_open, F, "application keys are not sorted and unique"},
        {"empty program range sentinel",
         [](Model& m) {
             m.catalog.apps[0].program_count = 0;
             m.catalog.apps[0].first_program = 0;
         },
         nullptr, at_open, F, "empty program range must use absent sentinel"},
        {"localized range start", [](Model& m) { m.catalog.apps[0].first_localized = 1; }, nullptr, at_open, F,
         "application localized range is invalid"},
        {"title 4096 ok",
         [](Model& m) { m.catalog.str(std::string(4096, 'x'), m.catalog.apps[0].title_offset, m.catalog.apps[0].title_length); },
         nullptr, accepted, F, ""},
        {"title 4097",
         [](Model& m) { m.catalog.str(std::string(4097, 'x'), m.catalog.apps[0].title_offset, m.catalog.apps[0].title_length); },
         nullptr, at_open, F, "invalid application display string"},
        {"absent title with length", [](Model& m) { m.catalog.apps[0].publisher_length = 1; }, nullptr, at_open, F,
         "invalid application display string"},
        {"surrogate in title",
         [](Model& m) { m.catalog.str("a\xED\xA0\x80", m.catalog.apps[0].title_offset, m.catalog.apps[0].title_length); },
         nullptr, at_open, F, "invalid application display string"},
        {"overlong NUL in title",
         [](Model& m) { m.catalog.str("\xC0\x80", m.catalog.apps[0].title_offset, m.catalog.apps[0].title_length); },
         nullptr, at_open, F, "invalid application display string"},
        {"language tag ok", [](Model& m) { localized(m, "en-us"); }, nullptr, accepted, F, ""},
        {"language tag underscore", [](Model& m) { localized(m, "en_US"); }, nullptr, at_open, F,
         "language tag is not lowercase ASCII BCP 47"},
        {"language tag trailing hyphen", [](Model& m) { localized(m, "en-"); }, nullptr, at_open, F,
         "invalid language tag segment"},
        {"language tag leading hyphen", [](Model& m) { localized(m, "-en"); }, nullptr, at_open, F,
         "invalid language tag"},
        {"languages unsorted",
         [](Model& m) {
             localized(m, "fr");
             localized(m, "de");
         },
         nullptr, at_open, F, "localized languages are duplicate or unsorted"},
        {"icon shared by two applications",
         [](Model& m) {
             // Icon index 0 is kept from the copy, so media record 0 serves two applications,
             // which the reader permits. The other references move to the new program 1 and
             // snapshot 1, so each application has ranges of its own.
             nxw::App a2 = m.catalog.apps[0];
             a2.id++, a2.first_program = 1, a2.first_snapshot = 1;
             a2.nacp_index = NI, a2.metadata_snapshot = 1;
             m.catalog.apps.push_back(a2);
             nxw::Prog p;
             p.id = a2.id, p.application_index = 1, p.first_snapshot = 1;
             m.catalog.programs.push_back(p);
             nxw::Snap s;
             s.program_index = 1, s.root_directory = m.manifest.mkdir(0, "other");
             m.catalog.snapshots.push_back(s);
         },
         nullptr, accepted, F, ""},
        {"icon then NACP of one record",
         [](Model& m) { m.catalog.apps[0].nacp_index = 0; }, nullptr, at_open, B,
         "application media reference is out of range"},
        {"legacy NPDM needs one snapshot",
         [](Model& m) {
             // The base model has media records 0 and 1, so the new one gets index 2. The program
             // then owns two snapshots, and its single npdm_index cannot tell which of them the
             // record belongs to.
             m.media.push_back({3, Bytes{1, 2}});
             m.catalog.programs[0].npdm_index = 2;
             m.catalog.programs[0].snapshot_count = 2;
             nxw::Snap s;
             s.numeric_version = 1;
             m.catalog.snapshots.push_back(s);
             m.catalog.apps[0].snapshot_count = 2;
         },
         nullptr, at_open, F, "legacy Program NPDM needs exactly one snapshot"},
        {"duplicate identity",
         [](Model& m) {
             nxw::App a2 = m.catalog.apps[0];
             a2.id++, a2.first_program = NI, a2.program_count = 0, a2.first_snapshot = 1, a2.flags = 2;
             a2.icon_index = a2.nacp_index = a2.metadata_snapshot = NI, a2.title_offset = NI, a2.title_length = 0;
             m.catalog.apps.push_back(a2);
             nxw::Snap s;
             s.program_index = NI, s.type = 2, s.auto_identity = false;
             s.identity = nxw::identity_of(m, 0);
             m.catalog.snapshots.push_back(s);
             // Both snapshots carry a hand-set identity, because the automatic one hashes the
             // application id and snapshot type, which differ here. Opting out also stops build
             // from filling in logical_size, hence the sum, 3348830, written out below.
             m.catalog.snapshots[0].auto_identity = false;
             m.catalog.snapshots[0].identity = s.identity;
             m.catalog.snapshots[0].logical_size = 3000 + 100 + 200000 + 2 + (3 << 20);
         },
         nullptr, at_open, F, "duplicate snapshot identity"},
        {"zero identity",
         [](Model& m) { m.catalog.snapshots[0].auto_identity = false; }, nullptr, at_open, F, "zero snapshot identity"},
        {"base flag disagrees", [](Model& m) { m.catalog.apps[0].flags = 3; }, nullptr, at_open, F,
         "application base/DLC flags disagree with snapshots"},
        // Extensions.
        {"firmware of 5 bytes", [](Model& m) { m.catalog.exts.push_back({0x10001, 0, 1, 0, 0, Bytes(5)}); }, nullptr,
         at_open, F, "invalid firmware extension"},
        {"firmware without metadata source",
         [](Model& m) {
             // Four bytes passes the length rule that the row above breaks with five. The metadata
             // references are then dropped and the media list emptied, leaving the application
             // without a snapshot to name as the source.
             m.catalog.exts.push_back({0x10001, 0, 1, 0, 0, Bytes(4)});
             nxw::App& a = m.catalog.apps[0];
             a.metadata_snapshot = a.icon_index = a.nacp_index = a.title_offset = NI;
             a.title_length = 0;
             m.media.clear();
         },
         nullptr, at_open, F, "application discovery extension needs an exact metadata source"},
        {"unknown optional skipped", [](Model& m) { m.catalog.exts.push_back({0x10006, 0, 1, 0, 0, Bytes(3)}); },
         nullptr, accepted, F, ""},
        {"unknown required", [](Model& m) { m.catalog.exts.push_back({0x10006, 1, 1, 0, 0, Bytes(3)}); }, nullptr,
         at_open, U, "unknown required Catalog extension"},
        {"extension order",
         [](Model& m) {
             m.catalog.exts.push_back({0x10006, 0, 1, 0, 0, Bytes(3)});
             m.catalog.exts.push_back({0x10001, 0, 1, 0, 0, Bytes(4)});
         },
         nullptr, at_open, F, "extensions are duplicate or unsorted"},
        {"extension duplicate",
         [](Model& m) {
             m.catalog.exts.push_back({0x10001, 0, 1, 0, 0, Bytes(4)});
             m.catalog.exts.push_back({0x10001, 0, 1, 0, 0, Bytes(4)});
         },
         nullptr, at_open, F, "extensions are duplicate or unsorted"},
        {"regions unsorted", [](Model& m) { m.catalog.exts.push_back({0x10003, 0, 1, 0, 0, {2, 0, 'Z', 'Z', 'A', 'A'}}); },
         nullptr, at_open, F, "region codes are invalid or unsorted"},
        {"regions lower case", [](Model& m) { m.catalog.exts.push_back({0x10003, 0, 1, 0, 0, {1, 0, 'u', 's'}}); },
         nullptr, at_open, F, "region codes are invalid or unsorted"},
        {"languages ok", [](Model& m) { m.catalog.exts.push_back({0x10002, 0, 1, 0, 0, lang_list({"de", "en-gb"})}); },
         nullptr, accepted, F, ""},
        {"language list truncated",
         [](Model& m) { m.catalog.exts.push_back({0x10002, 0, 1, 0, 0, lang_list({"de"}, 1)}); }, nullptr, at_open, B,
         "truncated language extension"},
        {"language list trailing",
         [](Model& m) {
             Bytes p = lang_list({"de"});
             p.push_back(0);
             m.catalog.exts.push_back({0x10002, 0, 1, 0, 0, p});
         },
         nullptr, at_open, F, "language extension has trailing bytes"},
        {"source resource in minor 2",
         [](Model& m) {
             // with_resource raises the minor version to 3, so the reset has to come after it.
             with_resource(m, 0, "x.bin");
             m.minor = 2;
         },
         nullptr, at_open, F, "format version disagrees with source resources"},
        {"minor 3 without source resource", [](Model& m) { m.minor = 3; }, nullptr, at_open, F,
         "format version disagrees with source resources"},
        // Mount: index, Manifest, blocks, resources, media, trees.
        {"manifest digest (single slot)", nullptr,
         [](Bytes& b, auto& L) {
             // Flips a bit and refreshes the CRC alone. Both slots stay identical, so there is no
             // older slot to fall back to, and the stale digest is found at mount.
             b[L.manifest_offset + 200] ^= 1;
             nxw::reseal_slot(b, 0), nxw::reseal_slot(b, 1);
         },
         at_mount, I, "Manifest SHA-256 mismatch", true},
        {"index digest", nullptr,
         [](Bytes& b, auto& L) {
             // The flipped byte belongs to the first checksum, so this digest is shown to cover
             // the checksum table as well as the block records.
             b[L.integrity_offset] ^= 1;
             nxw::reseal_slot(b, 0), nxw::reseal_slot(b, 1);
         },
         at_mount, I, "index_sha256 mismatch", true},
        {"manifest zero directories", nullptr, [](Bytes& b, auto& L) { nxw::put32(b, L.manifest_offset + 16, 0); },
         at_mount, R, "Manifest count or path pool exceeds format limits"},
        {"unsorted entries",
         [](Model& m) { std::swap(m.manifest.dirs[0].entries[0], m.manifest.dirs[0].entries[1]); }, nullptr,
         at_mount, F, "directory entries are duplicate or unsorted"},
        {"dot component", [](Model& m) { m.manifest.dirs[0].entries.insert(m.manifest.dirs[0].entries.begin(), {"..", 1, 1}); },
         nullptr, at_mount, F, "dot path component is forbidden"},
        {"separator in name", [](Model& m) { m.manifest.put(0, "a\\b", Bytes{1}); }, nullptr, at_mount, F,
         "path component contains a separator"},
        {"name not utf-8", [](Model& m) { m.manifest.put(0, "\xFF", Bytes{1}); }, nullptr, at_mount, F,
         "path component is invalid UTF-8 or contains NUL"},
        {"block gap is accepted", [](Model& m) { m.block_gap = 3; }, nullptr, accepted, F, ""},
        {"raw block sizes differ", nullptr,
         [](Bytes& b, auto& L) { nxw::put32(b, L.index_offset + 8, nxw::get32(b, L.index_offset + 12) - 1); },
         at_mount, F, "RAW block sizes differ"},
        {"first_check", nullptr, [](Bytes& b, auto& L) { nxw::put32(b, L.index_offset + 24 + 20, 5); }, at_mount, F,
         "block first_check is not the running slice count"},
        {"system update resource ok", [](Model& m) { with_resource(m, 1, "partition.hfs0"); }, nullptr, accepted, F,
         ""},
        {"system update misnamed", [](Model& m) { with_resource(m, 1, "partition.bin"); }, nullptr, at_mount, F,
         "system update resource lacks partition.hfs0"},
        {"system update two files", [](Model& m) { with_resource(m, 1, "partition.hfs0", 2); }, nullptr, at_mount, F,
         "invalid source resource file set"},
        {"resource root in snapshot",
         [](Model& m) {
             with_resource(m, 0, "x.bin");
             m.manifest.link(0, "res", 1, (uint32_t)m.manifest.dirs.size() - 1);
         },
         nullptr, at_mount, F, "source resource root is a child directory"},
        {"media trailing gap", nullptr,
         [](Bytes& b, auto& L) {
             // Shrink the last payload by one byte: the region then ends with a gap.
             size_t rec = L.media_offset + 32 + 64;
             // Record 1 starts after the 32 byte header and one 64 byte record. Its two size
             // fields go from 300 to 299 together, so they still agree, and the unchanged region
             // length is now one byte too long.
             nxw::put64(b, rec + 4, 299), nxw::put64(b, rec + 12, 299);
         },
         at_mount, F, "Media region has trailing or missing bytes"},
        {"npdm referenced twice",
         [](Model& m) {
             // Media record 2 is claimed by the program's npdm_index and again by the 0x10005
             // extension, whose payload holds the 2 at offset 20. The two claims together make the
             // association ambiguous.
             m.media.push_back({3, Bytes{1, 2}});
             m.catalog.programs[0].npdm_index = 2;
             Bytes p(32);
             memcpy(p.data(), "NXNM", 4);
             nxw::put16(p, 4, 1), nxw::put16(p, 6, 16), nxw::put32(p, 8, 1);
             nxw::put32(p, 20, 2), nxw::put32(p, 28, 0);
             m.catalog.exts.push_back({0x10005, 1, 1, 0, 0, p});
         },
         nullptr, at_open, F, "ambiguous or unassociated snapshot NPDM"},
        {"unreferenced media", [](Model& m) { m.media.push_back({5, Bytes{1}}); }, nullptr, at_mount, F,
         "media record is unreferenced or has the wrong metadata type"},
        {"file repeated in snapshot", [](Model& m) { m.manifest.link(0, "again", 2, 0); }, nullptr, at_mount, F,
         "file record is repeated within a snapshot"},
        {"directory cycle",
         [](Model& m) {
             m.manifest.link(1, "loop", 1, 0);
             // The identity is set by hand so that build does not walk the cycle; byte 0 is
             // nonzero to get past the zero identity rule at open.
             m.catalog.snapshots[0].auto_identity = false;
             m.catalog.snapshots[0].identity[0] = 1;
         },
         nullptr, at_mount, F, "directory cycle or repeated directory in snapshot"},
        {"logical size", [](Model& m) {
             // The identity does not hash the logical size, so it stays right when the real
             // 3348830 is replaced by 1.
             m.catalog.snapshots[0].auto_identity = false;
             m.catalog.snapshots[0].identity = nxw::identity_of(m, 0);
             m.catalog.snapshots[0].logical_size = 1;
         },
         nullptr, at_mount, F, "snapshot logical size mismatch"},
        {"identity mismatch", nullptr,
         [](Bytes& b, auto& L) {
             // Flip one byte of a file digest in the Manifest.
             uint64_t files = nxw::get64(b, L.manifest_offset + 40);
             b[L.manifest_offset + files + 20] ^= 1;
         },
         at_mount, I, "snapshot identity mismatch"},
        {"depth 256 ok", [](Model& m) { chain(m, 256); }, nullptr, accepted, F, ""},
        {"depth 257 refused", [](Model& m) { chain(m, 257); }, nullptr, at_mount, R, "directory depth exceeds 256"},
    };
}

// Each row gets a new model, so mutations do not add up. A failing ASSERT leaves the whole test,
// so the rows after it are not run, while a failing EXPECT lets the loop go on.
TEST(NxValidation, EachRuleGivesItsCodeAndMessage) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Model m = base();
        if (c.model) c.model(m);
        nxw::Built b = nxw::build(m);
        if (c.bytes) {
            c.bytes(b.bytes, b.layout);
            // Refreshing the digests and CRCs lets the altered field reach the rule under test;
            // with stale ones, an integrity error could come first.
            if (!c.raw) nxw::reseal(b.bytes);
        }
        nxt::MemSource src(b.bytes);
        auto r = nx::Archive::open(src, nxt::zstd_options());
        if (c.stage == at_open) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error.code, c.code);
            EXPECT_EQ(r.error.message, c.message);
            continue;
        }
        ASSERT_TRUE(r) << r.error.message;
        nx::Status s = r.value->mount();
        if (c.stage == at_mount) {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error.code, c.code);
            EXPECT_EQ(s.error.message, c.message);
            EXPECT_FALSE(r.value->mounted());
        } else {
            EXPECT_TRUE(s) << s.error.message;
        }
    }
}

// Two valid slots: generation 7 describes a damaged Manifest, generation 5 a
// sound file; the archive opens from 5. A newer slot of unsupported version is
// not fallen back from.
TEST(NxValidation, NewerSlotFallsBackToOlderOnlyForDamage) {
    nxw::Model m = base();
    m.generation = 5;
    nxw::Built good = nxw::build(m);
    const nxw::Layout& L = good.layout;

    // Slot 1: generation 7, its Manifest copy appended after the old tail with a
    // wrong digest (so only the tail digests tell the two apart).
    Bytes b = good.bytes;
    // Both slots refer to the same Manifest bytes. Changing the expected digest in slot 1, not the
    // Manifest, makes the newer slot look damaged while slot 0 stays correct.
    nxw::put64(b, 4096 + 216, 7);
    nxw::reseal_slot(b, 1);
    b[4096 + 152] ^= 1;  // Manifest digest of slot 1
    // The CRC covers the digest field, so it is renewed last. Without that, slot 1 would be
    // dropped for its CRC and the digest comparison would go untested.
    nxw::reseal_slot(b, 1);
    {
        nxt::MemSource src(b);
        auto r = nx::Archive::open(src, nxt::zstd_options());
        ASSERT_TRUE(r) << r.error.message;
        EXPECT_EQ(r.value->generation(), 5u);
        EXPECT_TRUE(r.value->mount());
    }
    // The newer slot with minor version 4 is returned, not skipped.
    Bytes v = good.bytes;
    // The version sits in a slot whose CRC is valid, so it counts as a newer format and not as
    // damage, and generation 5 must not be opened in its place.
    nxw::put64(v, 4096 + 216, 7);
    nxw::put16(v, 4096 + 6, 4);
    nxw::reseal_slot(v, 1);
    {
        nxt::MemSource src(v);
        auto r = nx::Archive::open(src, nxt::zstd_options());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error.code, ErrorCode::unsupported);
        EXPECT_EQ(r.error.message, "unsupported NX identity or version");
    }
    // A newer slot is preferred when sound: generation 9 equal in content.
    Bytes n = good.bytes;
    // Here slot 0 is the newer one, 9 against 5, so the choice follows the generation and not the
    // slot's position.
    nxw::put64(n, 216, 9);
    nxw::reseal_slot(n, 0);
    {
        nxt::MemSource src(n);
        auto r = nx::Archive::open(src, nxt::zstd_options());
        ASSERT_TRUE(r);
        EXPECT_EQ(r.value->generation(), 9u);
    }
    (void)L;
}

// A single slot with a damaged Manifest opens (digests are not checked then) and
// fails at mount; a failed mount may run again and fail the same way.
TEST(NxValidation, MountFailureReleasesStateAndRetries) {
    nxw::Built b = nxw::build(base());
    b.bytes[b.layout.manifest_offset + 120] ^= 1;
    nxw::reseal_slot(b.bytes, 0), nxw::reseal_slot(b.bytes, 1);
    nxt::MemSource src(b.bytes);
    auto r = nx::Archive::open(src, nxt::zstd_options());
    ASSERT_TRUE(r);
    // The second round has to give the same message, which shows that the first failure left
    // nothing behind that changes a later mount. After each failure the tree stays unavailable,
    // and root_directory answers with invalid_argument.
    for (int i = 0; i < 2; i++) {
        nx::Status s = r.value->mount();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error.message, "Manifest SHA-256 mismatch");
        EXPECT_EQ(r.value->root_directory(0).error.code, ErrorCode::invalid_argument);
    }
}

int cancel_after;
// Counts down one step per poll and cancels once the value drops below zero: starting from 2, the
// first two polls continue and the third cancels. Starting from 0, the very first poll cancels.
bool cancel_hook(void*) { return --cancel_after < 0; }

TEST(NxValidation, CancellationDuringMountAndRetry) {
    nxw::Built b = nxw::build(base());
    nxt::MemSource src(b.bytes);
    nx::OpenOptions o = nxt::zstd_options();
    o.is_cancelled = cancel_hook;
    cancel_after = 1000000;
    auto r = nx::Archive::open(src, o);
    ASSERT_TRUE(r);
    // Set after open has succeeded, so the cancellation hits mount at its first poll.
    cancel_after = 0;
    nx::Status s = r.value->mount();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error.code, ErrorCode::cancelled);
    EXPECT_EQ(s.error.message, "archive operation cancelled");
    // Refilling the counter lets the same archive object mount, so a cancelled attempt must not be
    // final.
    cancel_after = 1000000;
    EXPECT_TRUE(r.value->mount());
}

TEST(NxValidation, ConfiguredBudgets) {
    nxw::Built b = nxw::build(base());
    nxt::MemSource src(b.bytes);
    // The limits lie below what the base archive needs: it has 10 blocks, 5 files and an index of
    // 240 + 832 bytes. The tree has 9 nodes with its root, and the paths exefs and exefs/main
    // already take 15 bytes against a limit of 10.
    struct Budget {
        std::function<void(nx::OpenOptions&)> set;
        const char* message;
    } budgets[] = {
        {[](nx::OpenOptions& o) { o.max_blocks = 1; }, "block count exceeds configured mount budget"},
        {[](nx::OpenOptions& o) { o.max_manifest_bytes = 96; }, "Manifest exceeds configured memory budget"},
        {[](nx::OpenOptions& o) { o.max_index_bytes = 24; }, "authenticated index exceeds configured memory budget"},
        {[](nx::OpenOptions& o) { o.max_files = 1; }, "Manifest count exceeds configured mount budget"},
        {[](nx::OpenOptions& o) { o.max_snapshot_nodes = 3; }, "snapshot node count exceeds configured budget"},
        {[](nx::OpenOptions& o) { o.max_snapshot_path_bytes = 10; }, "snapshot identity path budget exceeded"},
        {[](nx::OpenOptions& o) { o.max_total_snapshot_nodes = 2; }, "cumulative snapshot traversal budget exceeded"},
    };
    for (const Budget& x : budgets) {
        SCOPED_TRACE(x.message);
        nx::OpenOptions o = nxt::zstd_options();
        x.set(o);
        // Open has to succeed under the small limit, since these budgets are enforced when
        // mounting.
        auto r = nx::Archive::open(src, o);
        ASSERT_TRUE(r);
        nx::Status s = r.value->mount();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error.code, ErrorCode::resource_limit);
        EXPECT_EQ(s.error.message, x.message);
    }
}

}  // namespace
