// "--unpack" and "--verify": the package tools of the command line.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zstd.h>
#include <zstd_errors.h>

#include "core/base/host.h"
#include "sdk/fs/fs_internal.h"

namespace {

const char* const kPart[2] = {"exefs", "romfs"};
// Entries are read and written in pieces of this size, whatever their size: the
// memory of either tool does not depend on what a package declares.
constexpr size_t kPiece = 2u << 20;
// Decoder memory (zstd windows) that all verify workers together may hold.
constexpr uint64_t kBudget = 192ull << 20;
constexpr size_t kWorkerStack = 2u << 20;
constexpr size_t kShown = 1024;
constexpr size_t kFrameHead = 18;   // the longest zstd frame header

int selected(const char* path, int nprefix, char** prefix)
{
    if (nprefix == 0)
        return 1;
    for (int i = 0; i < nprefix; i++) {
        size_t n = strlen(prefix[i]);
        if (strncmp(path, prefix[i], n) == 0 && (path[n] == 0 || path[n] == '/'))
            return 1;
    }
    return 0;
}

// A name every component of which is a plain name: nothing that climbs out.
int name_safe(const char* s)
{
    if (!*s || *s == '/')
        return 0;
    for (const char* c = s;;) {
        const char* e = strchr(c, '/');
        size_t n = e ? (size_t)(e - c) : strlen(c);
        if (!nup_name_ok(c, n))
            return 0;
        if (!e)
            return 1;
        c = e + 1;
    }
}

// 1 when no folder of path below DEST (its first dest_len bytes) is a link, so
// that the folders made for it and the file written stay inside DEST. A link in
// place of the file itself is replaced.
int no_link_below(char* path, size_t dest_len)
{
    for (char* c = path + dest_len + 1; *c; c++) {
        if (*c != '/')
            continue;
        *c = 0;
        int k = plat_fs_kind(path);
        *c = '/';
        if (k == 2)
            return 0;
        if (k < 0)
            return 1;   // the rest is made fresh
    }
    return 1;
}

void progress(uint64_t done, uint64_t total)
{
    printf("progress %lu %lu\n", (unsigned long)done, (unsigned long)total);
    fflush(stdout);
}


// The package named on the command line, or the "not readable" line with the reason.
Pack* open_package(const char* tool, const char* path)
{
    Pack* p = pack_open(path);
    if (!p) {
        char a[kShown];
        fprintf(stderr, "%s: %s is not a readable .nup or .nx package (%s)\n", tool, pack_shown(path, a, sizeof a),
                pack_open_error());
    }
    return p;
}

// Which generation of a .nx package is read when a newer one was refused; 0 when none was.
int refused_note(FILE* f, const char* tool, Pack* p)
{
    uint64_t read, refused;
    const char* why;
    if (!pack_refused_generation(p, &read, &refused, &why))
        return 0;
    fprintf(f, "%s: generation %llu read; the newer generation %llu was refused (%s)\n", tool,
            (unsigned long long)read, (unsigned long long)refused, why);
    fflush(f);
    return 1;
}

struct Writer {
    PlatFile f;
    uint64_t off;
    int failed;
};

int write_piece(void* ctx, const uint8_t* d, size_t n)
{
    Writer* w = (Writer*)ctx;
    while (n) {
        int64_t k = plat_file_pwrite(w->f, d, (uint32_t)n, w->off);
        if (k <= 0) {
            w->failed = 1;
            return 0;
        }
        d += k, n -= (size_t)k, w->off += (uint64_t)k;
    }
    return 1;
}

} // namespace

int pack_unpack_main(int argc, char** argv)
{
    // An empty DEST names no folder; joined with "/" it would be the root.
    if (argc < 2 || !argv[1][0]) {
        fprintf(stderr, "usage: Qelt --unpack PACKAGE DEST [PREFIX...]\n");
        return 2;
    }
    const char* dest = argv[1];
    Pack* p = open_package("unpack", argv[0]);
    if (!p)
        return 1;
    refused_note(stderr, "unpack", p);
    char path[4200], shown[kShown];
    uint64_t files = 0, total = 0;
    for (int part = 0; part < 2; part++) {
        const PackEntry* e;
        size_t n = pack_entries(p, part, &e);
        for (size_t i = 0; i < n; i++) {
            snprintf(path, sizeof path, "%s/%s", kPart[part], e[i].name);
            if (!selected(path, argc - 2, argv + 2))
                continue;
            // The readers refuse such names; checked again before anything is written.
            if (!name_safe(e[i].name)) {
                fprintf(stderr, "unpack: %s: damaged (the name leaves DEST)\n", pack_shown(e[i].name, shown, sizeof shown));
                return 1;
            }
            files++, total += e[i].size;
        }
    }
    printf("unpack: %lu files, %lu bytes\n", (unsigned long)files, (unsigned long)total);
    fflush(stdout);
    if (strcmp(dest, "-") == 0)
        return 0;
    PackReader* r = pack_reader_new(kPiece);
    if (!r) {
        fprintf(stderr, "unpack: out of memory\n");
        return 1;
    }
    size_t dest_len = strlen(dest);
    while (dest_len > 1 && dest[dest_len - 1] == '/')
        dest_len--;
    uint64_t done = 0, mark = 0;
    int code = 0;
    for (int part = 0; part < 2 && !code; part++) {
        const PackEntry* e;
        size_t n = pack_entries(p, part, &e);
        for (size_t i = 0; i < n && !code; i++) {
            snprintf(path, sizeof path, "%s/%s", kPart[part], e[i].name);
            if (!selected(path, argc - 2, argv + 2))
                continue;
            pack_shown(e[i].name, shown, sizeof shown);
            int len = snprintf(path, sizeof path, "%.*s/%s/%s", (int)dest_len, dest, kPart[part], e[i].name);
            if (len < 0 || (size_t)len >= sizeof path) {
                fprintf(stderr, "unpack: path too long: %s\n", shown);
                code = 1;
                break;
            }
            // A link already in DEST must not carry the file elsewhere.
            if (!no_link_below(path, dest_len)) {
                fprintf(stderr, "unpack: %s: damaged (the target lies outside DEST)\n", shown);
                code = 1;
                break;
            }
            char* cut = strrchr(path, '/');
            *cut = 0;
            plat_file_mkdir_p(path);
            *cut = '/';
            // A file or link of that name is replaced, never written through: a
            // fresh file (made exclusively) cannot be a link or another file's name.
            if (plat_fs_kind(path) == 0 || plat_fs_kind(path) == 2)
                plat_fs_unlink(path);
            Writer w{plat_fs_create(path, nullptr), 0, 0};
            if (!w.f) {
                fprintf(stderr, "unpack: %s: %s\n", shown, "cannot write");
                code = 1;
                break;
            }
            const char* why = nullptr;
            int st = pack_read_pieces(p, &e[i], r, write_piece, &w, &why);
            plat_file_close(w.f);
            if (st != PACK_READ_OK) {
                plat_fs_unlink(path);   // nothing half written stays
                if (w.failed)
                    fprintf(stderr, "unpack: %s: %s\n", shown, "cannot write");
                else
                    fprintf(stderr, "unpack: %s: %s (%s)\n", shown, "cannot read", why);
                code = 1;
                break;
            }
            done += e[i].size;
            if (done >= mark || done == total) {
                progress(done, total);
                mark = done + total / 100;
            }
        }
    }
    pack_reader_free(r);
    return code;
}

namespace {

struct Job {
    Pack* p;
    const PackEntry* e[2];
    size_t n[2];
    uint64_t next;
    uint64_t done;
    int64_t damaged;
    uint64_t total;
    int shown;
    int shown_unchecked;
    uint64_t printed;   // bytes done of the last progress line
    PlatMutex out;
    // Entries whose bytes could not be checked, by cause (atomic).
    uint64_t raw, shape_only, no_memory, over_limit;
    // Decoder memory held by the workers (under budget_lock).
    uint64_t budget_used;
    PlatMutex budget_lock;
    PlatCond budget_cv;
};

uint64_t budget_take(Job* j, uint64_t want)
{
    want = want < kBudget ? want : kBudget;   // one entry alone may always run
    plat_mutex_lock(&j->budget_lock);
    while (j->budget_used + want > kBudget)
        plat_cond_wait(&j->budget_cv, &j->budget_lock);
    j->budget_used += want;
    plat_mutex_unlock(&j->budget_lock);
    return want;
}

void budget_give(Job* j, uint64_t n)
{
    plat_mutex_lock(&j->budget_lock);
    j->budget_used -= n;
    plat_cond_broadcast(&j->budget_cv);
    plat_mutex_unlock(&j->budget_lock);
}

// The inner check of a ".zs" entry: its bytes must begin with one whole zstd
// frame (anything after it is not examined), fed piece by piece as they are read.
struct Zs {
    ZSTD_DCtx* dc;
    uint8_t* scratch;
    uint8_t head[kFrameHead];
    size_t head_n;
    uint64_t produced;
    int done;
    const char* why;
    int no_memory;
    int over_limit;   // the frame's window is above PACK_WINDOW_LOG: not damage
};
constexpr size_t kScratch = 128u << 10;
const char* const kOverLimit = "its zstd window is above the 128 MiB the tools decode";

void zs_error(Zs* z, size_t r)
{
    z->why = ZSTD_getErrorName(r);
    z->no_memory = ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation;
    z->over_limit = ZSTD_getErrorCode(r) == ZSTD_error_frameParameter_windowTooLarge;
}

int zs_piece(void* ctx, const uint8_t* d, size_t n)
{
    Zs* z = (Zs*)ctx;
    if (z->done || z->why)
        return 1;   // the rest is still read: the entry's own checks come first
    if (z->head_n < sizeof z->head) {
        size_t k = sizeof z->head - z->head_n < n ? sizeof z->head - z->head_n : n;
        memcpy(z->head + z->head_n, d, k);
        z->head_n += k;
    }
    ZSTD_inBuffer ib{d, n, 0};
    for (;;) {
        ZSTD_outBuffer ob{z->scratch, kScratch, 0};
        size_t r = ZSTD_decompressStream(z->dc, &ob, &ib);
        if (ZSTD_isError(r)) {
            zs_error(z, r);
            return 1;
        }
        z->produced += ob.pos;
        if (r == 0) {
            z->done = 1;
            return 1;
        }
        if (ib.pos == ib.size && ob.pos < ob.size)
            return 1;
    }
}

// After the last piece: a frame still open is cut short; a known content size must match.
void zs_finish(Zs* z)
{
    ZSTD_inBuffer ib{nullptr, 0, 0};
    while (!z->done && !z->why) {
        ZSTD_outBuffer ob{z->scratch, kScratch, 0};
        size_t r = ZSTD_decompressStream(z->dc, &ob, &ib);
        if (ZSTD_isError(r)) {
            zs_error(z, r);
            return;
        }
        z->produced += ob.pos;
        if (r == 0)
            z->done = 1;
        else if (ob.pos < ob.size)
            z->why = "cut short";
    }
    if (z->why)
        return;
    unsigned long long cs = ZSTD_getFrameContentSize(z->head, z->head_n);
    if (cs != ZSTD_CONTENTSIZE_UNKNOWN && cs != ZSTD_CONTENTSIZE_ERROR && cs != z->produced)
        z->why = "wrong size";
}

int discard_piece(void*, const uint8_t*, size_t) { return 1; }

int is_zs(const char* name)
{
    size_t nl = strlen(name);
    return nl >= 4 && strcmp(name + nl - 3, ".zs") == 0;
}

// Decoder memory the inner check of e needs, from the first bytes of its stream.
uint64_t zs_memory(Pack* p, const PackEntry* e)
{
    uint8_t head[kFrameHead];
    size_t n = e->size < sizeof head ? (size_t)e->size : sizeof head;
    if (e->kind == 1)   // only decoded in order: assume the largest window allowed
        return (1ull << PACK_WINDOW_LOG) + (1u << 20);
    int sum;
    return n && pack_read_at(p, e, 0, head, n) ? pack_zstd_frame_memory(head, n, &sum) : 0;
}

void report(Job* j, int part, const PackEntry* e, const char* what, const char* why, int* shown)
{
    char name[kShown];
    plat_mutex_lock(&j->out);
    if ((*shown)++ < 50)
        printf("%s: %s/%s (%s)\n", what, kPart[part], pack_shown(e->name, name, sizeof name), why);
    plat_mutex_unlock(&j->out);
}

void verify_worker(void* arg)
{
    Job* j = (Job*)arg;
    PackReader* r = pack_reader_new(kPiece);
    Zs z{};
    z.scratch = (uint8_t*)malloc(kScratch);
    if (!r || !z.scratch) {
        // Without its buffers a worker takes no entry: the others check them
        // (the ones nobody could take are counted at the end).
        free(z.scratch);
        pack_reader_free(r);
        return;
    }
    for (;;) {
        uint64_t k = __atomic_fetch_add(&j->next, 1, __ATOMIC_RELAXED);
        int part = k < j->n[0] ? 0 : 1;
        if (part == 1 && (k -= j->n[0]) >= j->n[1])
            break;
        const PackEntry* e = &j->e[part][k];
        const char* damage = nullptr;    // reason of damage
        const char* unchecked = nullptr; // reason the entry could not be checked
        int zs = is_zs(e->name);
        if (zs && !z.dc) {
            z.dc = ZSTD_createDCtx();
            if (z.dc && ZSTD_isError(ZSTD_DCtx_setParameter(z.dc, ZSTD_d_windowLogMax, PACK_WINDOW_LOG))) {
                ZSTD_freeDCtx(z.dc);
                z.dc = nullptr;
            }
        }
        if (zs && !z.dc) {
            unchecked = "out of memory";
            __atomic_fetch_add(&j->no_memory, 1, __ATOMIC_RELAXED);
        } else {
            uint64_t need;
            int check;
            pack_entry_facts(j->p, e, &need, &check);
            if (zs)
                need += zs_memory(j->p, e);
            uint64_t held = budget_take(j, need);
            if (zs) {
                ZSTD_DCtx_reset(z.dc, ZSTD_reset_session_only);
                z.head_n = 0, z.produced = 0, z.done = 0, z.why = nullptr, z.no_memory = 0, z.over_limit = 0;
            }
            const char* why = nullptr;
            int st = pack_read_pieces(j->p, e, r, zs ? zs_piece : discard_piece, &z, &why);
            if (st == PACK_READ_OK && zs)
                zs_finish(&z);
            budget_give(j, held);
            if (st == PACK_READ_DAMAGED || st == PACK_READ_IO || st == PACK_READ_STOPPED)
                damage = "does not read back";
            else if (st == PACK_READ_NO_MEMORY)
                unchecked = "out of memory";
            else if (st == PACK_READ_LIMIT)
                unchecked = kOverLimit;
            else if (zs && z.why && z.no_memory)
                unchecked = "out of memory";
            else if (zs && z.why && z.over_limit)
                unchecked = kOverLimit;
            else if (zs && z.why)
                damage = z.why;
            else if (check == PACK_CHECK_NONE)
                __atomic_fetch_add(&j->raw, 1, __ATOMIC_RELAXED);
            else if (check == PACK_CHECK_SHAPE)
                __atomic_fetch_add(&j->shape_only, 1, __ATOMIC_RELAXED);
            if (unchecked == kOverLimit)
                __atomic_fetch_add(&j->over_limit, 1, __ATOMIC_RELAXED);
            else if (unchecked)
                __atomic_fetch_add(&j->no_memory, 1, __ATOMIC_RELAXED);
        }
        if (damage) {
            __atomic_fetch_add(&j->damaged, 1, __ATOMIC_RELAXED);
            report(j, part, e, "damaged", damage, &j->shown);
        } else if (unchecked) {
            report(j, part, e, "not checked", unchecked, &j->shown_unchecked);
        }
        uint64_t step = j->total / 100 + 1;
        uint64_t after = __atomic_add_fetch(&j->done, e->size, __ATOMIC_RELAXED);
        if ((after - e->size) / step != after / step) {
            // Workers reach the lock in any order: a line never goes back.
            plat_mutex_lock(&j->out);
            if (after > j->printed) {
                j->printed = after;
                progress(after, j->total);
            }
            plat_mutex_unlock(&j->out);
        }
    }
    ZSTD_freeDCtx(z.dc);
    free(z.scratch);
    pack_reader_free(r);
}

} // namespace

int pack_verify_main(int argc, char** argv)
{
    if (argc < 1) {
        fprintf(stderr, "usage: Qelt --verify PACKAGE\n");
        return 2;
    }
    uint64_t t0 = plat_now_ns();
    Job j{};
    j.p = open_package("verify", argv[0]);
    if (!j.p)
        return 1;
    for (int part = 0; part < 2; part++) {
        j.n[part] = pack_entries(j.p, part, &j.e[part]);
        for (size_t i = 0; i < j.n[part]; i++)
            j.total += j.e[part][i].size;
    }
    uint32_t nw = plat_cpu_count();
    nw = nw < 1 ? 1 : nw > 16 ? 16 : nw;
    // The workers allocate a few large buffers, rarely: one shared malloc arena
    // besides the main one, instead of one per thread that each reserve 64 MiB of
    // address space (which a limit on it would count).
    mallopt(M_ARENA_MAX, 2);
    PlatThread* t[16];
    int missing = 0;
    for (uint32_t i = 0; i < nw; i++)
        if (!(t[i] = plat_thread_new_ex(verify_worker, &j, "verify", kWorkerStack)))
            missing = 1;
    for (uint32_t i = 0; i < nw; i++)
        if (t[i])
            plat_thread_join(t[i]);
    if (missing)
        verify_worker(&j);
    // Entries no worker could take (none had memory for its buffers).
    for (uint64_t k = j.next < j.n[0] + j.n[1] ? j.next : j.n[0] + j.n[1]; k < j.n[0] + j.n[1]; k++) {
        int part = k < j.n[0] ? 0 : 1;
        j.no_memory++;
        report(&j, part, &j.e[part][part ? k - j.n[0] : k], "not checked", "out of memory", &j.shown_unchecked);
    }
    // "0 damaged" must never read as "all checked": what could not be is said.
    if (j.raw)
        printf("verify: %lu files not checked: stored raw, and a .nup package keeps no checksum for them\n",
               (unsigned long)j.raw);
    if (j.shape_only)
        printf("verify: %lu files checked in structure and size only: zstd streams without a checksum\n",
               (unsigned long)j.shape_only);
    if (j.no_memory)
        printf("verify: %lu files not checked: out of memory\n", (unsigned long)j.no_memory);
    if (j.over_limit)
        printf("verify: %lu files not checked: their zstd window is above the 128 MiB the tools decode\n",
               (unsigned long)j.over_limit);
    int refused = refused_note(stdout, "verify", j.p);
    printf("verify: %zu files, %lu bytes, %ld damaged in %.1f s\n", j.n[0] + j.n[1], (unsigned long)j.total,
           (long)j.damaged, (double)((plat_now_ns() - t0) / 1000000) / 1000.0);
    fflush(stdout);
    return j.damaged || j.no_memory || j.over_limit || refused ? 1 : 0;
}
