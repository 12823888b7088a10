// The .nup table of contents: header checks, the title family, the directory
// walks and the layering of the romfs part. Pure computation over bytes in
// memory, so the fuzz target runs it without any file.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sdk/fs/fs_internal.h"

namespace {

// Turns a .nup table of contents held in memory into two lists sorted by name, one for exefs and
// one for romfs. nup_parse_image finds the table, nup_check_toc_header bounds its sections, and
// nup_parse_toc picks the title family and runs walk_dir from each chosen root before layer sorts
// and drops duplicates. One Walk is shared by all those walks, so its budgets add up over the
// package. The header check has to come first, because walk_dir relies on the section offsets
// lying inside the table. Errors are string literals; the first one ends the walks and both lists
// are freed.
uint32_t rd32(const uint8_t* p) { uint32_t v; memcpy(&v, p, 4); return v; }
uint64_t rd64(const uint8_t* p) { uint64_t v; memcpy(&v, p, 8); return v; }

struct Walk {
    const uint8_t* toc;
    uint64_t toc_size, nd, nf;
    uint64_t dirs, files, children, pool, pool_size;
    uint64_t file_size;
    NupList* out;
    // Budgets over every walk of the package (see NUP_MAX_NODES).
    uint64_t nodes, path_bytes, files_kept, file_path_bytes;
    std::string path;   // the current directory's path, grown and cut back
    const char* err;
};

// On success the list owns e.name; on failure it is unchanged and the caller still owns the name.
int push(NupList* l, const PackEntry& e)
{
    if (l->n == l->cap) {
        size_t cap = l->cap ? l->cap * 2 : 4096;
        void* p = realloc(l->e, cap * sizeof(PackEntry));
        if (!p)
            return 0;
        l->e = (PackEntry*)p;
        l->cap = cap;
    }
    l->e[l->n++] = e;
    return 1;
}

// Counts one node of path length len before it is built; 0 (err set) past a budget.
int charge(Walk* w, uint64_t len, int is_file)
{
    if (w->nodes >= NUP_MAX_NODES) {
        w->err = "directory tree too large (more than 16000000 entries reached)";
        return 0;
    }
    // path_bytes only grows after this check has passed, so it stays at or below the limit and the
    // subtraction cannot wrap.
    if (NUP_MAX_PATH_BYTES - w->path_bytes < len) {
        w->err = "directory tree too large (more than 512 MiB of paths)";
        return 0;
    }
    if (is_file && (w->files_kept >= NUP_MAX_FILES || NUP_MAX_FILE_PATH_BYTES - w->file_path_bytes < len)) {
        w->err = "too many files (more than 1000000 or 64 MiB of names)";
        return 0;
    }
    w->nodes++;
    w->path_bytes += len;
    if (is_file) {
        w->files_kept++;
        w->file_path_bytes += len;
    }
    return 1;
}

void walk_dir(Walk* w, uint64_t dir, int depth)
{
    if (w->err)
        return;
    // The depth bound also ends a directory that lists itself or a parent; the root is depth 0 and
    // 63 is the deepest level accepted.
    if (dir >= w->nd || depth >= 64) {
        w->err = "bad directory";
        return;
    }
    const uint8_t* d = w->toc + w->dirs + 24 * dir;
    uint64_t first = rd32(d + 8), count = rd32(d + 12);
    // first and count were 32-bit values widened to 64, so their sum cannot wrap. Slots are 4
    // bytes each.
    if (first + count > (w->toc_size - w->children) / 4) {
        w->err = "child list out of range";
        return;
    }
    size_t mark = w->path.size();
    for (uint64_t i = 0; i < count && !w->err; i++) {
        // One number space covers both kinds: with nd = 3, value 2 is directory 2 and value 5 is
        // file 2.
        uint64_t v = rd32(w->toc + w->children + 4 * (first + i));
        int is_dir = v < w->nd;
        if (!is_dir && v - w->nd >= w->nf) {
            w->err = "file index out of range";
            return;
        }
        const uint8_t* r = is_dir ? w->toc + w->dirs + 24 * v : w->toc + w->files + 80 * (v - w->nd);
        uint64_t no = rd32(r), nl = rd32(r + 4);
        if (nl == 0 || no + nl > w->pool_size || !nup_name_ok((const char*)w->toc + w->pool + no, nl)) {
            w->err = "bad name";
            return;
        }
        // The length is that of the joined path: "a/b" (mark 3) plus name "cd" gives 3 + 1 + 2 =
        // 6. Charging comes before the append so that a refused node costs no memory.
        if (!charge(w, mark + (mark ? 1 : 0) + nl, !is_dir))
            return;
        try {
            if (mark)
                w->path += '/';
            w->path.append((const char*)w->toc + w->pool + no, nl);
        } catch (...) {
            w->err = "memory";
            return;
        }
        if (is_dir) {
            walk_dir(w, v, depth + 1);
            // Cuts the shared path back to this directory, or the next sibling would be appended
            // to the child's path.
            w->path.resize(mark);
            continue;
        }
        uint64_t size = rd64(r + 8), off = rd64(r + 16), stored = rd64(r + 24);
        uint8_t codec = r[64];
        char* path = nullptr;
        // Offsets count from the start of the package file. off is tested before the subtraction
        // so that it cannot wrap: with a file of 100 bytes and off 90, a stored size of 20 exceeds
        // the 10 left and is refused. The codec is kept as the entry's kind.
        if (codec > 1)
            w->err = "unknown codec";
        else if (codec == 0 && stored != size)
            w->err = "raw file with a stored size unlike its size";
        else if (off > w->file_size || stored > w->file_size - off)
            w->err = "file past the end";
        else if (!(path = strdup(w->path.c_str())) || !push(w->out, PackEntry{path, off, size, stored, codec, 0})) {
            free(path);
            w->err = "memory";
        }
        w->path.resize(mark);
    }
}

struct Title {
    const uint8_t* rec;
    uint32_t version, index;
};

// Sorted by name, the last walked first; then the first of each name is kept.
int layer(NupList* l)
{
    std::vector<size_t> ord(l->n);
    for (size_t i = 0; i < l->n; i++)
        ord[i] = i;
    // std::sort is not stable, so the index breaks ties: a name at positions 2 and 7 sorts as 7,
    // 2, and 7 is kept.
    std::sort(ord.begin(), ord.end(), [&](size_t a, size_t b) {
        int c = strcmp(l->e[a].name, l->e[b].name);
        return c < 0 || (c == 0 && a > b);
    });
    // At least one element is asked for, since malloc(0) may return null and an empty list would
    // look like a lack of memory.
    PackEntry* e = (PackEntry*)malloc((l->n ? l->n : 1) * sizeof(PackEntry));
    if (!e)
        return 0;
    size_t n = 0;
    for (size_t k = 0; k < ord.size(); k++) {
        PackEntry& x = l->e[ord[k]];
        if (n && strcmp(e[n - 1].name, x.name) == 0) {
            // The old array is freed without its names, which move to the new one, so a dropped
            // duplicate must release its name here.
            free(x.name);
            continue;
        }
        e[n++] = x;
    }
    free(l->e);
    l->e = e;
    l->n = l->cap = n;
    return 1;
}

} // namespace

// Accepts exactly one path component. A NUL is refused because names become C strings later and
// would be cut short there.
int nup_name_ok(const char* s, size_t n)
{
    if (n == 0 || (n == 1 && s[0] == '.') || (n == 2 && s[0] == '.' && s[1] == '.'))
        return 0;
    return !memchr(s, '/', n) && !memchr(s, 0, n);
}

void nup_list_free(NupList* l)
{
    for (size_t i = 0; i < l->n; i++)
        free(l->e[i].name);
    free(l->e);
    *l = NupList{};
}

const char* nup_check_toc_header(const uint8_t* h, uint64_t toc_off, uint64_t file_size, uint64_t* toc_size)
{
    if (rd32(h) != NUP_TOC_MAGIC)
        return "no TOC";
    uint64_t titles = rd32(h + 4), nd = rd64(h + 8), nf = rd64(h + 16);
    uint64_t po = rd64(h + 24), ps = rd64(h + 32);
    const char* bad = "table of contents out of range";
    // Each field is bounded alone first, since a huge 64-bit value could wrap the sums and
    // products below.
    if (nd > NUP_TOC_LIMIT || nf > NUP_TOC_LIMIT || po > NUP_TOC_LIMIT || ps > NUP_TOC_LIMIT)
        return bad;
    if (po + ps > NUP_TOC_LIMIT || titles < 1 || titles > 4096)
        return bad;
    // The fixed-size records must end before the name pool begins: 1 title, 2 directories and 3
    // files need 48 + 64 + 48 + 240 = 400 bytes, so po must be at least 400.
    if (48 + 64 * titles + 24 * nd + 80 * nf > po)
        return bad;
    if (toc_off > file_size || po + ps > file_size - toc_off)
        return bad;
    *toc_size = po + ps;
    return nullptr;
}

// file_size is the whole package, against which entry data is checked, while toc_size covers the
// table alone. On success the caller owns both lists.
const char* nup_parse_toc(const uint8_t* toc, uint64_t toc_size, uint64_t file_size, NupList out[2], NupSummary* sum)
{
    out[0] = out[1] = NupList{};
    if (toc_size < 48)
        return "no TOC";
    uint64_t ts;
    if (const char* why = nup_check_toc_header(toc, 0, toc_size, &ts))
        return why;
    uint32_t nt = rd32(toc + 4);
    Walk w{};
    w.toc = toc;
    w.toc_size = toc_size;
    w.nd = rd64(toc + 8);
    w.nf = rd64(toc + 16);
    w.dirs = 48 + 64ull * nt;
    w.files = w.dirs + 24 * w.nd;
    w.children = w.files + 80 * w.nf;
    w.pool = rd64(toc + 24);
    w.pool_size = rd64(toc + 32);
    w.file_size = file_size;

    std::vector<Title> fam;
    uint64_t base = ~0ull;
    // The family is the titles that share the lowest id once its low 12 bits are cleared: of
    // 0x5000, 0x5800 and 0x6000 the first two are kept.
    for (uint32_t i = 0; i < nt; i++)
        base = std::min<uint64_t>(base, rd64(toc + 48 + 64ull * i) & ~0xFFFull);
    for (uint32_t i = 0; i < nt; i++) {
        const uint8_t* r = toc + 48 + 64ull * i;
        if ((rd64(r) & ~0xFFFull) == base)
            fam.push_back(Title{r, rd32(r + 20), i});
    }
    std::stable_sort(fam.begin(), fam.end(), [](const Title& a, const Title& b) {
        return a.version < b.version || (a.version == b.version && a.index < b.index);
    });
    // exefs: the newest title that has program files supplies all of them.
    w.out = &out[0];
    for (size_t k = fam.size(); k-- > 0 && !w.err;) {
        uint64_t root = rd32(fam[k].rec + 12);
        if (root < w.nd)
            walk_dir(&w, root, 0);
        if (out[0].n)
            break;
    }
    // romfs: every title layered from the oldest to the newest.
    w.out = &out[1];
    // Later titles are appended after earlier ones, which is what lets layer keep the newest copy
    // of a name.
    for (size_t k = 0; k < fam.size() && !w.err; k++) {
        uint64_t root = rd32(fam[k].rec + 16);
        if (root < w.nd)
            walk_dir(&w, root, 0);
    }
    if (w.err) {
        nup_list_free(&out[0]);
        nup_list_free(&out[1]);
        return w.err;
    }
    if (!layer(&out[0]) || !layer(&out[1])) {
        nup_list_free(&out[0]);
        nup_list_free(&out[1]);
        return "memory";
    }
    if (sum) {
        // The header check demands at least one title, and the one with the lowest id is in the
        // family, so back() exists.
        sum->title_id = rd64(fam.back().rec);
        sum->version = fam.back().version;
        sum->family = (uint32_t)fam.size();
        sum->titles = nt;
    }
    return nullptr;
}

const char* nup_parse_image(const uint8_t* data, uint64_t size, NupList out[2], NupSummary* sum)
{
    out[0] = out[1] = NupList{};
    if (size < 12 || rd32(data) != NUP_MAGIC)
        return "no NUP magic";
    uint64_t off = rd32(data + 8), ts;
    if (off > size || size - off < 48)
        return "no TOC";
    if (const char* why = nup_check_toc_header(data + off, off, size, &ts))
        return why;
    return nup_parse_toc(data + off, ts, size, out, sum);
}
