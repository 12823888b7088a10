// The package front: one door to .nup packages and .nx archives, one Pack per
// path string, whole and ranged entry reads.
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "sdk/fs/fs_internal.h"

struct Pack {
    char* path;
    Nup* nup;
    NxPack* nx;
    Pack* next;
};

namespace {

PlatMutex g_reg;
Pack* g_packs;
constexpr uint64_t PIECE = 8u << 20;

int read_raw(PlatFile f, uint8_t* dst, uint64_t n, uint64_t off)
{
    while (n) {
        uint32_t k = (uint32_t)(n < PIECE ? n : PIECE);
        int64_t r = plat_file_pread(f, dst, k, off);
        if (r <= 0)
            return 0;
        dst += r, off += (uint64_t)r, n -= (uint64_t)r;
    }
    return 1;
}

} // namespace

int pack_is(const char* path) { return nup_is(path) || nx_is(path); }

Pack* pack_open(const char* path)
{
    if (!path)
        return nullptr;
    plat_mutex_lock(&g_reg);
    Pack* p = g_packs;
    while (p && strcmp(p->path, path) != 0)
        p = p->next;
    if (p) {
        plat_mutex_unlock(&g_reg);
        return p;
    }
    Nup* n = nup_is(path) ? nup_open(path) : nullptr;
    NxPack* x = !n && nx_is(path) ? nx_open(path) : nullptr;
    if (!n && !x) {
        rt_log("pack %s: neither a .nup nor a .nx package", path);
        plat_mutex_unlock(&g_reg);
        return nullptr;
    }
    p = (Pack*)calloc(1, sizeof(Pack));
    if (p && !(p->path = strdup(path))) {
        free(p);
        p = nullptr;
    }
    if (p) {
        p->nup = n;
        p->nx = x;
        p->next = g_packs;
        g_packs = p;
    }
    plat_mutex_unlock(&g_reg);
    return p;
}

const char* pack_format(const Pack* p) { return p->nup ? "nup" : "nx"; }

size_t pack_entries(const Pack* p, int part, const PackEntry** out)
{
    if (part < 0 || part > 1) {
        *out = nullptr;
        return 0;
    }
    if (p->nx)
        return nx_entries(p->nx, part, out);
    *out = p->nup->part[part].e;
    return p->nup->part[part].n;
}

PlatFile pack_file(const Pack* p) { return p->nup ? p->nup->f : nullptr; }

const char* pack_read_error(const Pack* p) { return p->nup ? nup_error() : "read error"; }

uint8_t* pack_read_whole(Pack* p, const PackEntry* e)
{
    if (e->kind == 1)
        return p->nup ? nup_read(p->nup, e) : nullptr;
    if ((e->kind == 0 && !p->nup) || (e->kind == 2 && !p->nx) || e->kind > 2)
        return nullptr;
    uint8_t* out = (uint8_t*)malloc(e->size ? e->size : 1);
    if (out && !(e->kind == 2 ? nx_read_at(p->nx, e, 0, out, e->size) : read_raw(p->nup->f, out, e->size, e->offset))) {
        free(out);
        return nullptr;
    }
    return out;
}

int pack_read_at(Pack* p, const PackEntry* e, uint64_t off, void* buf, uint64_t len)
{
    if (off > e->size || len > e->size - off)
        return 0;
    if (e->kind == 2)
        return p->nx ? nx_read_at(p->nx, e, off, buf, len) : 0;
    if (e->kind != 0 || !p->nup)
        return 0;
    return read_raw(p->nup->f, (uint8_t*)buf, len, e->offset + off);
}
