// The package front: one door to .nup packages and .nx archives, one Pack per
// path string, whole and ranged entry reads.
#include <stdlib.h>
#include <string.h>

#define ZSTD_STATIC_LINKING_ONLY   // ZSTD_getFrameHeader, ZSTD_decodingBufferSize_min
#include <zstd.h>

#include "core/base/host.h"
#include "sdk/fs/fs_internal.h"

// Gives .nup and .nx packages one interface, choosing the reader by whether nup or nx is set in
// the Pack. pack_open registers each Pack in g_packs, and nothing here takes one out again, so
// later calls with the same path string share it. Entry reads branch on the entry's kind: 0 is
// stored raw in a .nup, 1 is zstd-compressed in a .nup, and 2 lives in an .nx archive. Whole,
// ranged and piecewise reads all follow that split, and a kind that does not fit the package is
// refused.
struct Pack {
    char* path;
    Nup* nup;
    NxPack* nx;
    Pack* next;
};

namespace {

// Guards g_packs and is held during the whole opening, so two threads asking for one path cannot
// both open it.
PlatMutex g_reg;
Pack* g_packs;
// Kept per thread and not reset by a success, so it is only meaningful right after pack_open
// returned null.
thread_local const char* open_why;
constexpr uint64_t PIECE = 8u << 20;

// All or nothing: an error or an early end of file gives 0, while n = 0 succeeds without reading.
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
    // Paths are compared as text, so two spellings of one file give two Packs.
    while (p && strcmp(p->path, path) != 0)
        p = p->next;
    if (p) {
        plat_mutex_unlock(&g_reg);
        return p;
    }
    int kind = plat_fs_kind(path);
    int is_nup = nup_is(path), is_nx = !is_nup && nx_is(path);
    Nup* n = is_nup ? nup_open(path) : nullptr;
    NxPack* x = is_nx ? nx_open(path) : nullptr;
    if (!n && !x) {
        rt_log("pack %s: neither a .nup nor a .nx package", path);
        // Opened only to tell a readable file with the wrong first bytes from one that cannot be
        // opened; the other cases already have their reason.
        PlatFile f = kind == 0 && !is_nup && !is_nx ? plat_fs_open(path, 0, nullptr) : nullptr;
        open_why = kind < 0 ? "no such file"
                   : kind == 1 ? "a folder"
                   : kind == 2 ? "a symbolic link (name the file itself)"
                   : is_nup ? nup_open_error()
                   : is_nx ? nx_open_error()
                   : f ? "its first bytes are neither a .nup nor a .nx mark"
                       : "cannot be opened";
        plat_file_close(f);
        plat_mutex_unlock(&g_reg);
        return nullptr;
    }
    p = (Pack*)calloc(1, sizeof(Pack));
    if (p && !(p->path = strdup(path))) {
        free(p);
        p = nullptr;
    }
    if (!p)
        open_why = "out of memory";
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
    // Any other part number yields an empty list instead of indexing past the two parts.
    if (part < 0 || part > 1) {
        *out = nullptr;
        return 0;
    }
    if (p->nx)
        return nx_entries(p->nx, part, out);
    *out = p->nup->part[part].e;
    return p->nup->part[part].n;
}

// Null for an .nx package, so callers must be ready for that.
PlatFile pack_file(const Pack* p) { return p->nup ? p->nup->f : nullptr; }

const char* pack_read_error(const Pack* p) { return p->nup ? nup_error() : "read error"; }

// The caller frees the result with free. Null means failure only, which is why an empty entry
// still gets one byte.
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
    // off is compared first so that the subtraction cannot wrap: for size 10 and off 8, a len of 3
    // exceeds the 2 bytes left and is refused.
    if (off > e->size || len > e->size - off)
        return 0;
    if (e->kind == 2)
        return p->nx ? nx_read_at(p->nx, e, off, buf, len) : 0;
    // Compressed .nup entries have no ranged read; they go through pack_read_whole or
    // pack_read_pieces.
    if (e->kind != 0 || !p->nup)
        return 0;
    return read_raw(p->nup->f, (uint8_t*)buf, len, e->offset + off);
}

const char* pack_open_error(void) { return open_why ? open_why : "cannot open"; }

int pack_refused_generation(const Pack* p, uint64_t* read, uint64_t* refused, const char** why)
{
    return p->nx ? nx_refused_generation(p->nx, read, refused, why) : 0;
}

// ---- Reading entries in pieces ---------------------------------------------------

struct PackReader {
    size_t piece;
    uint8_t* in;    // stored bytes of a compressed entry, made on first use
    uint8_t* out;
    ZSTD_DCtx* dc;  // made on first use, window at most PACK_WINDOW_LOG
};

PackReader* pack_reader_new(size_t piece)
{
    // Zeroed memory leaves in and dc null, which marks them as not made yet and lets
    // pack_reader_free handle a reader at any stage.
    PackReader* r = (PackReader*)calloc(1, sizeof(PackReader));
    if (!r)
        return nullptr;
    r->piece = piece;
    if (!(r->out = (uint8_t*)malloc(piece))) {
        free(r);
        return nullptr;
    }
    return r;
}

void pack_reader_free(PackReader* r)
{
    if (!r)
        return;
    ZSTD_freeDCtx(r->dc);
    free(r->in);
    free(r->out);
    free(r);
}

// Hands the entry to sink in order; a sink returning 0 ends the read with PACK_READ_STOPPED. The
// bytes lie in the reader's own buffer and are overwritten by the next piece. An empty entry of
// kind 0 or 2 succeeds without calling sink.
int pack_read_pieces(Pack* p, const PackEntry* e, PackReader* r, int (*sink)(void*, const uint8_t*, size_t), void* ctx,
                     const char** why)
{
    *why = "read error";
    if (e->kind == 2) {
        if (!p->nx)
            return PACK_READ_DAMAGED;
        for (uint64_t off = 0; off < e->size;) {
            // The last piece is whatever remains: 5 MiB with a 2 MiB piece goes out as 2, 2 and 1.
            // A piece of 0 would not advance.
            uint64_t k = e->size - off < r->piece ? e->size - off : r->piece;
            int st = nx_read_status(p->nx, e, off, r->out, k, why);
            if (st != PACK_READ_OK)
                return st;
            if (!sink(ctx, r->out, (size_t)k)) {
                *why = "stopped";
                return PACK_READ_STOPPED;
            }
            off += k;
        }
        return PACK_READ_OK;
    }
    if (!p->nup || e->kind > 1)
        return PACK_READ_DAMAGED;
    if (e->kind == 0) {
        for (uint64_t off = 0; off < e->size;) {
            // The count is narrowed to 32 bits, so the reader's piece size has to fit in them.
            uint32_t k = (uint32_t)(e->size - off < r->piece ? e->size - off : r->piece);
            if (!read_raw(p->nup->f, r->out, k, e->offset + off))
                return PACK_READ_IO;
            if (!sink(ctx, r->out, k)) {
                *why = "stopped";
                return PACK_READ_STOPPED;
            }
            off += k;
        }
        return PACK_READ_OK;
    }
    *why = "out of memory";
    if (!r->in && !(r->in = (uint8_t*)malloc(r->piece)))
        return PACK_READ_NO_MEMORY;
    if (!r->dc) {
        r->dc = ZSTD_createDCtx();
        if (!r->dc || ZSTD_isError(ZSTD_DCtx_setParameter(r->dc, ZSTD_d_windowLogMax, PACK_WINDOW_LOG))) {
            ZSTD_freeDCtx(r->dc);
            // Reset to null so that the next call tries again and pack_reader_free does not free
            // it twice.
            r->dc = nullptr;
            return PACK_READ_NO_MEMORY;
        }
    }
    return nup_read_pieces(p->nup, e, r->dc, r->in, r->out, r->piece, sink, ctx, why);
}

// Estimates what streaming this frame will cost in decoder memory. 0 means no estimate: an
// incomplete or invalid header, a skippable frame, or a window above the limit. In that last case
// has_checksum is still filled in.
uint64_t pack_zstd_frame_memory(const uint8_t* head, size_t n, int* has_checksum)
{
    ZSTD_frameHeader h;
    *has_checksum = 0;
    // A positive result asks for more header bytes and an error is non-zero too, so only 0 means h
    // is complete.
    if (ZSTD_getFrameHeader(&h, head, n) != 0 || h.frameType != ZSTD_frame)
        return 0;
    *has_checksum = h.checksumFlag != 0;
    if (h.windowSize > (1ull << PACK_WINDOW_LOG))
        return 0;   // refused at once
    unsigned long long content = h.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ? ~0ull : h.frameContentSize;
    // A known content size smaller than the window lowers the buffer needed; an unknown one counts
    // as endless, so the window decides.
    size_t buffers = ZSTD_decodingBufferSize_min(h.windowSize, content);
    if (ZSTD_isError(buffers))
        return 0;
    return buffers + ZSTD_BLOCKSIZE_MAX + ZSTD_estimateDCtxSize();
}

void pack_entry_facts(Pack* p, const PackEntry* e, uint64_t* decoder_bytes, int* check)
{
    *decoder_bytes = 0;
    *check = e->kind == 2 ? PACK_CHECK_FULL : PACK_CHECK_NONE;
    if (e->kind != 1 || !p->nup)
        return;
    uint8_t head[ZSTD_FRAMEHEADERSIZE_MAX];
    // Limited by the stored size, since the header is read from the compressed bytes; a short
    // entry must not read into its neighbour.
    size_t n = e->stored < sizeof head ? (size_t)e->stored : sizeof head;
    int sum = 0;
    if (n && read_raw(p->nup->f, head, n, e->offset))
        *decoder_bytes = pack_zstd_frame_memory(head, n, &sum);
    *check = sum ? PACK_CHECK_FULL : PACK_CHECK_SHAPE;
}

// Writes s with control characters and backslashes escaped, so byte 0x1B becomes \x1b. cap must be
// at least 4, the room for "..." and the NUL.
const char* pack_shown(const char* s, char* out, size_t cap)
{
    static const char hex[] = "0123456789abcdef";
    size_t n = 0, safe = 0;
    for (const unsigned char* c = (const unsigned char*)s; *c; c++) {
        char e[4];
        size_t k = 0;
        int c1 = c[0] == 0xC2 && c[1] >= 0x80 && c[1] <= 0x9F;   // U+0080..U+009F
        if (*c == '\\') {
            e[k++] = '\\', e[k++] = '\\';
        } else if (*c == '\n' || *c == '\t' || *c == '\r') {
            e[k++] = '\\', e[k++] = *c == '\n' ? 'n' : *c == '\t' ? 't' : 'r';
        } else if (*c < 0x20 || *c == 0x7F || c1) {
            unsigned v = c1 ? c[1] : *c;
            e[k++] = '\\', e[k++] = 'x', e[k++] = hex[v >> 4], e[k++] = hex[v & 15];
            // Steps over the second byte of a two-byte control character, which the escape already
            // covers.
            c += c1;
        } else {
            e[k++] = (char)*c;
        }
        // With cap 8 and "abcdefghij", safe stops at 4; the eighth letter no longer fits, so the
        // result is "abcd..." plus the NUL. Escapes are kept or dropped whole.
        if (n + 4 <= cap)
            safe = n;   // room for "..." and the NUL after what is written so far
        if (n + k + 1 > cap) {
            memcpy(out + safe, "...", 3);
            n = safe + 3;
            break;
        }
        memcpy(out + n, e, k);
        n += k;
    }
    out[n] = 0;
    return out;
}
