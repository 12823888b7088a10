// "--unpack" and "--verify": the package tools of the command line.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zstd.h>

#include "core/base/host.h"
#include "sdk/fs/fs_internal.h"

namespace {

const char* const kPart[2] = {"exefs", "romfs"};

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

} // namespace

int pack_unpack_main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: Qelt --unpack PACKAGE DEST [PREFIX...]\n");
        return 2;
    }
    const char* dest = argv[1];
    // Entries are read whole one after another: keep a freed buffer in the heap
    // for the next entry instead of mapping (and faulting in) fresh pages each time.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    Pack* p = pack_open(argv[0]);
    if (!p) {
        fprintf(stderr, "unpack: %s is not a readable .nup or .nx package (see the log)\n", argv[0]);
        return 1;
    }
    char path[4200];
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
                fprintf(stderr, "unpack: %s: damaged (the name leaves DEST)\n", e[i].name);
                return 1;
            }
            files++, total += e[i].size;
        }
    }
    printf("unpack: %lu files, %lu bytes\n", (unsigned long)files, (unsigned long)total);
    fflush(stdout);
    if (strcmp(dest, "-") == 0)
        return 0;
    size_t dest_len = strlen(dest);
    while (dest_len > 1 && dest[dest_len - 1] == '/')
        dest_len--;
    uint64_t done = 0, mark = 0;
    for (int part = 0; part < 2; part++) {
        const PackEntry* e;
        size_t n = pack_entries(p, part, &e);
        for (size_t i = 0; i < n; i++) {
            snprintf(path, sizeof path, "%s/%s", kPart[part], e[i].name);
            if (!selected(path, argc - 2, argv + 2))
                continue;
            int len = snprintf(path, sizeof path, "%.*s/%s/%s", (int)dest_len, dest, kPart[part], e[i].name);
            if (len < 0 || (size_t)len >= sizeof path) {
                fprintf(stderr, "unpack: path too long: %s\n", e[i].name);
                return 1;
            }
            // A link already in DEST must not carry the file elsewhere.
            if (!no_link_below(path, dest_len)) {
                fprintf(stderr, "unpack: %s: damaged (the target lies outside DEST)\n", e[i].name);
                return 1;
            }
            char* cut = strrchr(path, '/');
            *cut = 0;
            plat_file_mkdir_p(path);
            *cut = '/';
            if (plat_fs_kind(path) == 2)
                plat_fs_unlink(path);
            uint8_t* data = pack_read_whole(p, &e[i]);
            if (!data) {
                fprintf(stderr, "unpack: %s: %s\n", e[i].name, "cannot read");
                return 1;
            }
            int ok = plat_file_write(path, data, e[i].size);
            free(data);
            if (!ok) {
                fprintf(stderr, "unpack: %s: %s\n", e[i].name, "cannot write");
                return 1;
            }
            done += e[i].size;
            if (done >= mark || done == total) {
                progress(done, total);
                mark = done + total / 100;
            }
        }
    }
    return 0;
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
    uint64_t printed;   // bytes done of the last progress line
    PlatMutex out;
};

const char* zs_check(const uint8_t* data, uint64_t size, uint8_t* scratch)
{
    ZSTD_DCtx* dc = ZSTD_createDCtx();
    if (!dc)
        return "cannot check the inner stream: out of memory";
    ZSTD_DCtx_setParameter(dc, ZSTD_d_windowLogMax, 31);
    ZSTD_inBuffer ib{data, size, 0};
    uint64_t produced = 0;
    size_t r = 1;
    const char* why = nullptr;
    while (r != 0) {
        ZSTD_outBuffer ob{scratch, 128 << 10, 0};
        r = ZSTD_decompressStream(dc, &ob, &ib);
        if (ZSTD_isError(r)) {
            why = ZSTD_getErrorName(r);
            break;
        }
        produced += ob.pos;
        if (r != 0 && ib.pos == ib.size && ob.pos < ob.size) {
            why = "cut short";
            break;
        }
    }
    if (!why) {
        unsigned long long cs = ZSTD_getFrameContentSize(data, size);
        if (cs != ZSTD_CONTENTSIZE_UNKNOWN && cs != ZSTD_CONTENTSIZE_ERROR && cs != produced)
            why = "wrong size";
    }
    ZSTD_freeDCtx(dc);
    return why;
}

void verify_worker(void* arg)
{
    Job* j = (Job*)arg;
    uint8_t* scratch = (uint8_t*)malloc(128 << 10);
    for (;;) {
        uint64_t k = __atomic_fetch_add(&j->next, 1, __ATOMIC_RELAXED);
        int part = k < j->n[0] ? 0 : 1;
        if (part == 1 && (k -= j->n[0]) >= j->n[1])
            break;
        const PackEntry* e = &j->e[part][k];
        const char* why = nullptr;
        uint8_t* data = pack_read_whole(j->p, e);
        size_t nl = strlen(e->name);
        if (!data)
            why = "does not read back";
        else if (nl >= 4 && strcmp(e->name + nl - 3, ".zs") == 0)
            why = scratch ? zs_check(data, e->size, scratch) : "cannot check the inner stream: out of memory";
        free(data);
        if (why) {
            __atomic_fetch_add(&j->damaged, 1, __ATOMIC_RELAXED);
            plat_mutex_lock(&j->out);
            if (j->shown++ < 50)
                printf("damaged: %s/%s (%s)\n", kPart[part], e->name, why);
            plat_mutex_unlock(&j->out);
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
    free(scratch);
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
    j.p = pack_open(argv[0]);
    if (!j.p) {
        fprintf(stderr, "verify: %s is not a readable .nup or .nx package (see the log)\n", argv[0]);
        return 1;
    }
    for (int part = 0; part < 2; part++) {
        j.n[part] = pack_entries(j.p, part, &j.e[part]);
        for (size_t i = 0; i < j.n[part]; i++)
            j.total += j.e[part][i].size;
    }
    uint32_t nw = plat_cpu_count();
    nw = nw < 1 ? 1 : nw > 16 ? 16 : nw;
    PlatThread* t[16];
    int missing = 0;
    for (uint32_t i = 0; i < nw; i++)
        if (!(t[i] = plat_thread_new(verify_worker, &j, "verify")))
            missing = 1;
    for (uint32_t i = 0; i < nw; i++)
        if (t[i])
            plat_thread_join(t[i]);
    if (missing)
        verify_worker(&j);
    printf("verify: %zu files, %lu bytes, %ld damaged in %.1f s\n", j.n[0] + j.n[1], (unsigned long)j.total,
           (long)j.damaged, (double)((plat_now_ns() - t0) / 1000000) / 1000.0);
    fflush(stdout);
    return j.damaged ? 1 : 0;
}
