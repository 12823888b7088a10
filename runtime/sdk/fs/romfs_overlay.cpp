// RomFS overlays: files that replace or add game data, declared with their
// sizes and SHA-256 in manifest.tsv, checked once at start and re-identified at
// every open.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "sdk/fs/fs_internal.h"
#include "sdk/fs/romfs_internal.h"

namespace {

// While the manifest is read, rows stand in manifest order. overlay_load then sorts and thins
// them: replacements first by ascending row, then added files by name. As added files get indexes
// from the file count upwards, index rises over the whole table, which the binary search in
// overlay_for_row needs.
Overlay* overlays;
size_t noverlay, overlay_cap;
// Borrows the name pointers of the added rows at the table's tail, in the same order, so those
// rows must not be freed once it is filled.
const char** added;
size_t nadded;
// Stored as ord in each row of a load, so all rows of one manifest share a value and only their
// order in the file tells them apart.
uint32_t load_seq;

// Tests the path one component at a time: "a/bc" passes "a" with length 1, then "bc" with length
// 2, to nup_name_ok. A leading slash and backslashes are refused first, because the path is later
// joined to dir to form a host path.
int path_ok(const char* p)
{
    if (!*p || *p == '/' || strchr(p, '\\'))
        return 0;
    for (const char* c = p;;) {
        const char* e = strchr(c, '/');
        size_t n = e ? (size_t)(e - c) : strlen(c);
        if (!nup_name_ok(c, n))
            return 0;
        if (!e)
            return 1;
        c = e + 1;
    }
}

// A row enters the table only after its original (for a replacement) and its host file have both
// matched the manifest. Mismatches go to rt_fatal, which must not return: the code after each such
// call relies on the check having held.
void load_manifest(const char* dir)
{
    load_seq++;
    char mpath[2100];
    // snprintf returns the length it wanted to write, so a result of sizeof mpath or more means
    // the path was cut. The cast turns a negative error into a huge value, which the same test
    // catches.
    if ((size_t)snprintf(mpath, sizeof mpath, "%s/manifest.tsv", dir) >= sizeof mpath)
        rt_fatal("RomFS: %s", "overlay path");
    // Only a regular file is read: the open of a FIFO would wait for a writer.
    PlatFile regular = plat_fs_open(mpath, 0, nullptr);
    FILE* f = regular ? fopen(mpath, "r") : nullptr;
    plat_file_close(regular);
    if (!f) {
        rt_log("RomFS overlay: none (%s)", mpath);
        return;
    }
    static char line[8192], rel[4096];
    char sha[65], orig[65];
    size_t listed = 0;
    double hashed = 0;
    uint64_t t0 = plat_now_ns();
    while (fgets(line, sizeof line, f)) {
        if (line[0] == '\n' || line[0] == '\r' || line[0] == '#')
            continue;
        unsigned long long size;
        // Each width leaves room for the terminating null. The widths are only upper limits, so
        // the strlen tests demand the full 64 digits. Hex digits must be lowercase, and the last
        // set also takes "-", the mark of an added file.
        if (sscanf(line, "%4095[^\t]\t%llu\t%64[0-9a-f]\t%64[0-9a-f-]", rel, &size, sha, orig) != 4 ||
            strlen(sha) != 64 || (strlen(orig) != 64 && strcmp(orig, "-") != 0))
            rt_fatal("RomFS: %s", "overlay manifest line");
        if (!path_ok(rel))
            rt_fatal("RomFS: %s", "overlay path");
        int64_t r = romfs_row(rel);
        int adds = strcmp(orig, "-") == 0;
        if (r < 0 && !adds)
            rt_fatal("RomFS overlay: %s/manifest.tsv names %s, which the RomFS lacks; a new file has \"-\" as its "
                     "original's SHA-256", dir, rel);
        if (r >= 0 && adds)
            rt_fatal("RomFS overlay: %s/manifest.tsv adds %s, which the RomFS already has; give its original's "
                     "SHA-256", dir, rel);
        // Hashing the game's own row shows that the replacement was made for this game data;
        // another version of the original stops the run here.
        if (r >= 0) {
            char hex[65];
            sha_row((uint64_t)r, hex);
            uint64_t rs;
            romfs_entry((uint64_t)r, nullptr, &rs);
            hashed += (double)rs;
            if (strcmp(hex, orig) != 0)
                rt_fatal("RomFS overlay: the original of %s has SHA-256 %s, %s/manifest.tsv says %s", rel, hex, dir,
                         orig);
        }
        char host[8200];
        if ((size_t)snprintf(host, sizeof host, "%s/%s", dir, rel) >= sizeof host)
            rt_fatal("RomFS: %s", "overlay file path");
        PlatFile of = plat_fs_open(host, 0, nullptr);   // regular files only: a FIFO is not waited on
        if (!of)
            rt_fatal("RomFS overlay: %s missing", host);
        // Taken from the same open handle that is hashed below, so the stored identity belongs to
        // the checked file.
        Identity id;
        if (!identity_of(of, &id))
            rt_fatal("RomFS: %s", "file information");
        // Comparing sizes first avoids hashing a file that cannot match, and makes the hash of the
        // first size bytes cover the whole file.
        if (id.size != size)
            rt_fatal("RomFS overlay: %s has %llu bytes, its manifest says %llu", host, (unsigned long long)id.size,
                     size);
        char hex[65];
        sha_range(of, 0, size, hex);
        plat_file_close(of);
        hashed += (double)size;
        if (strcmp(hex, sha) != 0)
            rt_fatal("RomFS overlay: %s has SHA-256 %s, its manifest says %s", host, hex, sha);
        // Capacity goes 16, 32, 64 and so on. realloc may move the table, so no pointer into it
        // can be kept across a load.
        if (noverlay == overlay_cap) {
            size_t cap = overlay_cap ? overlay_cap * 2 : 16;
            void* p = realloc(overlays, cap * sizeof(Overlay));
            if (!p)
                rt_fatal("RomFS: %s", "overlay table");
            overlays = (Overlay*)p;
            overlay_cap = cap;
        }
        // An added file's index depends on its place after sorting, so ~0 marks it until
        // overlay_load numbers it. The table owns both copied strings; rel is overwritten by the
        // next line.
        Overlay o{r >= 0 ? (uint64_t)r : ~0ull, size, strdup(host), strdup(rel), id, load_seq};
        if (!o.path || !o.name)
            rt_fatal("RomFS: %s", "overlay path copy");
        overlays[noverlay++] = o;
        if (++listed <= 16)
            rt_log("RomFS overlay: %s (%llu bytes) %s", rel, size, adds ? "is added" : "replaces the original");
    }
    fclose(f);
    if (listed > 16)
        rt_log("RomFS overlay: %zu files from %s (%zu not listed)", listed, dir, listed - 16);
    if (listed)
        rt_log("RomFS overlay: %s checked, %zu files, %.1f MiB hashed in %.2f s", dir, listed, hashed / 1048576.0,
               (double)(plat_now_ns() - t0) / 1e9);
}

// Keeps the order of the remaining rows. The strings are freed first, because the move overwrites
// the only pointers to them.
void remove_at(size_t i)
{
    free(overlays[i].path);
    free(overlays[i].name);
    memmove(overlays + i, overlays + i + 1, (noverlay - i - 1) * sizeof(Overlay));
    noverlay--;
}

} // namespace

int identity_of(PlatFile f, Identity* out)
{
    PlatFileId id;
    if (!plat_file_id(f, &id))
        return 0;
    *out = Identity{(uint32_t)id.volume, 0, id.file_id, id.size, id.write_time, id.create_time};
    return 1;
}

// An unset, empty or "0" setting leaves the tables empty, so lookups find nothing. The game's own
// rows must already be indexed, since the manifest is checked against them.
void overlay_load(void)
{
    const char* dir = cfg_get("QELT_ROMFS_MODS");
    if (!dir || !*dir || strcmp(dir, "0") == 0)
        return;
    load_manifest(dir);
    uint64_t fc = romfs_file_count();
    // Added files: of one name the last (by ord) wins.
    std::stable_sort(overlays, overlays + noverlay, [](const Overlay& a, const Overlay& b) {
        // Added names compare by strcmp, the same order overlay_added_lower searches in. Rows with
        // equal ord keep their manifest order through the stable sort.
        int an = a.index == ~0ull, bn = b.index == ~0ull;
        if (an != bn)
            return an < bn;
        if (an) {
            int c = strcmp(a.name, b.name);
            return c < 0 || (c == 0 && a.ord < b.ord);
        }
        return a.index < b.index || (a.index == b.index && a.ord < b.ord);
    });
    // Equal rows are now neighbours and the earlier one is dropped, so the last wins. i stays put
    // after a removal to compare the survivor with its new neighbour: x1 x2 x3 becomes x2 x3, then
    // x3.
    for (size_t i = 0; i + 1 < noverlay;) {
        Overlay &a = overlays[i], &b = overlays[i + 1];
        int same = a.index == ~0ull ? b.index == ~0ull && strcmp(a.name, b.name) == 0 : a.index == b.index;
        if (!same) {
            i++;
            continue;
        }
        if (a.index == ~0ull)
            rt_log("RomFS overlay: %s loses added %s to %s", a.path, a.name, b.path);
        else
            rt_log("RomFS overlay: %s loses %s to %s", a.path, b.name, b.path);
        remove_at(i);
    }
    size_t first_added = 0;
    while (first_added < noverlay && overlays[first_added].index != ~0ull)
        first_added++;
    nadded = noverlay - first_added;
    if (nadded) {
        added = (const char**)malloc(nadded * sizeof(char*));
        if (!added)
            rt_fatal("RomFS: %s", "added files");
        // With a file count of 5, two added files get rows 5 and 6, above the rows of the
        // replacements.
        for (size_t k = 0; k < nadded; k++) {
            overlays[first_added + k].index = fc + k;
            added[k] = overlays[first_added + k].name;
        }
        rt_log("RomFS overlay: %zu files added to the RomFS", nadded);
    }
}

const Overlay* overlay_for_row(uint64_t row)
{
    size_t lo = 0, hi = noverlay;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (overlays[mid].index < row)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < noverlay && overlays[lo].index == row ? &overlays[lo] : nullptr;
}

size_t overlay_added_count(void) { return nadded; }
const char* overlay_added_name(size_t k) { return k < nadded ? added[k] : nullptr; }

// Returns nadded when all names sort below prefix, so the result must be checked before use. With
// "a/x" and "b/y" added, "b/" gives 1 and "c" gives 2.
int64_t overlay_added_lower(const char* prefix)
{
    size_t lo = 0, hi = nadded;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (strcmp(added[mid], prefix) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return (int64_t)lo;
}

int64_t overlay_added_find(const char* name)
{
    int64_t k = overlay_added_lower(name);
    return (size_t)k < nadded && strcmp(added[k], name) == 0 ? k : -1;
}

PlatFile overlay_open_checked(const Overlay* o)
{
    PlatFile f = plat_fs_open(o->path, 0, nullptr);
    Identity id{};
    if (f && !identity_of(f, &id))
        rt_fatal("RomFS: %s", "file information");
    // Compares identity instead of hashing the content again, which keeps each open cheap. The
    // caller gets the open handle and has to close it.
    if (!f || id.volume != o->id.volume || id.file_id != o->id.file_id || id.size != o->id.size ||
        id.write_time != o->id.write_time || id.create_time != o->id.create_time)
        rt_fatal("RomFS overlay %s is missing or changed since the start check (restart the game)", o->path);
    return f;
}

size_t romfs_overlay_count(void) { return noverlay; }

// A null return marks the end, so k can be counted up until it appears. Each output pointer may be
// null.
const char* romfs_overlay(size_t k, const char** file, uint64_t* size, int* is_added)
{
    if (k >= noverlay)
        return nullptr;
    if (file)
        *file = overlays[k].path;
    if (size)
        *size = overlays[k].size;
    if (is_added)
        *is_added = overlays[k].index >= romfs_file_count();
    return overlays[k].name;
}

uint8_t* romfs_read_top(const char* rel, uint64_t* size)
{
    // Scans the whole table because replacements are sorted by row, not by name. A match takes
    // precedence over the game's own data.
    const Overlay* best = nullptr;
    for (size_t k = 0; k < noverlay; k++)
        if (strcmp(overlays[k].name, rel) == 0 && (!best || overlays[k].ord >= best->ord))
            best = &overlays[k];
    if (best)
        return plat_file_read(best->path, size);
    return romfs_read_whole(rel, size);
}

// Returns 0 and leaves hex untouched when romfs_row finds no such name.
int romfs_original_sha(const char* rel, char hex[65])
{
    int64_t r = romfs_row(rel);
    if (r < 0)
        return 0;
    sha_row((uint64_t)r, hex);
    return 1;
}
