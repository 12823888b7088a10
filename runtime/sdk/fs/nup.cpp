// The .nup reader: opens a package once per path, reads and checks its table of
// contents (nup_toc.cpp) and decodes entries whole.
#include <stdlib.h>
#include <string.h>

#include <zstd.h>
#include <zstd_errors.h>

#include "core/base/host.h"
#include "sdk/fs/fs_internal.h"

namespace {

// nup_open checks a package's header and table of contents and puts it on a list that g_lock
// guards; packages stay there with their file open, so a returned pointer remains usable. Entries
// are then read either whole by nup_read or through the caller's buffers by nup_read_pieces. Both
// require a compressed entry to be exactly one zstd frame that yields exactly e->size bytes. The
// reason for a failed open or whole read is kept per thread, so it must be asked for on the thread
// that failed.
PlatMutex g_lock;
Nup* g_list;
// Meaningful only after nup_read has returned null: a successful read leaves a text here as well.
thread_local const char* read_why;
thread_local const char* open_why;
constexpr uint64_t PIECE = 8u << 20;

// All n bytes at off, in pieces; 0 on a failed or empty piece.
int read_full(PlatFile f, uint8_t* dst, uint64_t n, uint64_t off)
{
    while (n) {
        uint32_t k = (uint32_t)(n < PIECE ? n : PIECE);
        int64_t r = plat_file_pread(f, dst, k, off);
        // A short read is fine, as the loop goes on with the rest; 0 means the file ended before n
        // bytes were found.
        if (r <= 0)
            return 0;
        dst += r, off += (uint64_t)r, n -= (uint64_t)r;
    }
    return 1;
}

// Fills out, which must hold e->size bytes, and returns it, or null on failure. The buffer stays
// the caller's to free in both cases.
uint8_t* decode(Nup* n, const PackEntry* e, uint8_t* out)
{
    ZSTD_DCtx* dc = ZSTD_createDCtx();
    uint8_t* in = (uint8_t*)malloc(PIECE);
    uint8_t* result = nullptr;
    // Accepts frames with windows up to 2^31 bytes; zstd's default limit for streaming is 2^27,
    // and it refuses larger ones.
    if (!dc || !in || ZSTD_isError(ZSTD_DCtx_setParameter(dc, ZSTD_d_windowLogMax, 31)))
        goto done;
    // Until here the reason is still "out of memory" from nup_read, which suits a missing context
    // or buffer.
    read_why = "damaged data";
    {
        ZSTD_outBuffer ob{out, e->size, 0};
        uint64_t left = e->stored, off = e->offset;
        size_t last = 1;   // 0 once a frame has ended
        if (left == 0)
            goto done;
        while (left) {
            uint32_t k = (uint32_t)(left < PIECE ? left : PIECE);
            if (!read_full(n->f, in, k, off)) {
                read_why = "read error";
                goto done;
            }
            left -= k, off += k;
            ZSTD_inBuffer ib{in, k, 0};
            while (ib.pos < ib.size) {
                if (last == 0)
                    goto done;   // bytes after the end of the one frame
                if (ob.pos == ob.size) {
                    // Full: only a frame epilogue may remain, never more output.
                    uint8_t probe;
                    // zstd may still have to take in the end of the frame after the last output
                    // byte, so it gets one spare byte to write to. If that byte is used, the frame
                    // holds more than e->size. An entry of size 0 comes here from its first round.
                    ZSTD_outBuffer pb{&probe, 1, 0};
                    last = ZSTD_decompressStream(dc, &pb, &ib);
                    if (ZSTD_isError(last) || pb.pos) {
                        if (ZSTD_isError(last) && ZSTD_getErrorCode(last) == ZSTD_error_memory_allocation)
                            read_why = "out of memory";
                        goto done;
                    }
                    continue;
                }
                last = ZSTD_decompressStream(dc, &ob, &ib);
                if (ZSTD_isError(last)) {
                    if (ZSTD_getErrorCode(last) == ZSTD_error_memory_allocation)
                        read_why = "out of memory";
                    goto done;
                }
            }
        }
        // A nonzero last means the stored bytes ran out before the frame ended.
        if (last != 0 || ob.pos != e->size)
            goto done;
        result = out;
    }
done:
    ZSTD_freeDCtx(dc);
    free(in);
    return result;
}

} // namespace

// Looks at the first four bytes only; a 1 does not mean that nup_open will accept the package.
int nup_is(const char* path)
{
    if (!path || plat_fs_kind(path) != 0)
        return 0;
    PlatFile f = plat_fs_open(path, 0, nullptr);   // regular files only: a FIFO is not waited on
    if (!f)
        return 0;
    uint32_t m = 0;
    int ok = plat_file_pread(f, &m, 4, 0) == 4 && m == NUP_MAGIC;
    plat_file_close(f);
    return ok;
}

// The lock is held for the whole load, so two threads asking for one path do not both read it.
// Packages are matched by path text, so another spelling of the path opens a second one. Failures
// are not remembered, and the next call tries again.
Nup* nup_open(const char* path)
{
    plat_mutex_lock(&g_lock);
    Nup* n = g_list;
    while (n && strcmp(n->path, path) != 0)
        n = n->next;
    if (n) {
        plat_mutex_unlock(&g_lock);
        return n;
    }
    const char* why = nullptr;
    uint8_t hdr[48], *toc = nullptr;
    uint64_t toc_off = 0, toc_size = 0;
    NupList parts[2]{};
    NupSummary sum{};
    PlatFileId id{};
    PlatFile f = plat_file_open(path);
    if (!f || !plat_file_id(f, &id)) {
        rt_log("NUP %s: cannot open", path);
        open_why = "cannot open";
        if (f)
            plat_file_close(f);
        plat_mutex_unlock(&g_lock);
        return nullptr;
    }
    uint32_t magic;
    if (plat_file_pread(f, hdr, 12, 0) != 12 || (memcpy(&magic, hdr, 4), magic != NUP_MAGIC)) {
        why = "no NUP magic";
        goto fail;
    }
    {
        uint32_t o;
        memcpy(&o, hdr + 8, 4);
        toc_off = o;
    }
    if (plat_file_pread(f, hdr, 48, toc_off) != 48 || (memcpy(&magic, hdr, 4), magic != NUP_TOC_MAGIC)) {
        why = "no TOC";
        goto fail;
    }
    // The check returns null when satisfied and otherwise the reason. It also sets toc_size, which
    // decides the allocation below, so it has to come first.
    if ((why = nup_check_toc_header(hdr, toc_off, id.size, &toc_size)))
        goto fail;
    toc = (uint8_t*)malloc(toc_size);
    if (!toc || !read_full(f, toc, toc_size, toc_off)) {
        why = "table of contents unreadable";
        goto fail;
    }
    if ((why = nup_parse_toc(toc, toc_size, id.size, parts, &sum)))
        goto fail;
    free(toc);
    // The fail path frees toc, so the pointer is cleared to keep it from being freed twice.
    toc = nullptr;
    n = (Nup*)calloc(1, sizeof(Nup));
    if (!n || !(n->path = strdup(path))) {
        // The fail path knows nothing of n or the parsed lists, so they are released here before
        // the jump.
        free(n);
        nup_list_free(&parts[0]);
        nup_list_free(&parts[1]);
        why = "memory";
        goto fail;
    }
    n->f = f;
    n->file_size = id.size;
    n->part[0] = parts[0];
    n->part[1] = parts[1];
    rt_log("NUP %s: title %016llx v%u (%u of %u titles layered), %zu exefs and %zu romfs files", path,
           (unsigned long long)sum.title_id, sum.version, sum.family, sum.titles, parts[0].n, parts[1].n);
    n->next = g_list;
    g_list = n;
    plat_mutex_unlock(&g_lock);
    return n;
fail:
    rt_log("NUP %s: %s", path, why);
    open_why = why;
    free(toc);
    plat_file_close(f);
    plat_mutex_unlock(&g_lock);
    return nullptr;
}

uint8_t* nup_read(Nup* n, const PackEntry* e)
{
    read_why = "out of memory";
    // An empty entry still gets one byte, so null means failure and nothing else. The caller frees
    // the result.
    uint8_t* out = (uint8_t*)malloc(e->size ? e->size : 1);
    if (!out)
        return nullptr;
    if (e->kind == 0) {
        if (!read_full(n->f, out, e->size, e->offset)) {
            read_why = "read error";
            free(out);
            return nullptr;
        }
        return out;
    }
    if (!decode(n, e, out)) {
        char shown[1024];
        rt_log("NUP %s: cannot decompress %s (%s)", n->path, pack_shown(e->name, shown, sizeof shown), read_why);
        free(out);
        return nullptr;
    }
    return out;
}

const char* nup_error(void) { return read_why ? read_why : "damaged data"; }

const char* nup_open_error(void) { return open_why ? open_why : "cannot open"; }

// Both in and out must hold piece bytes. The sink receives data before the entry is known to be
// whole, so its output counts only if the result is PACK_READ_OK.
int nup_read_pieces(Nup* n, const PackEntry* e, void* dcp, uint8_t* in, uint8_t* out, size_t piece,
                    int (*sink)(void*, const uint8_t*, size_t), void* ctx, const char** why)
{
    ZSTD_DCtx* dc = (ZSTD_DCtx*)dcp;
    *why = "damaged data";
    // Drops what an earlier entry left in the context but keeps its parameters, so the caller's
    // window limit still applies.
    ZSTD_DCtx_reset(dc, ZSTD_reset_session_only);
    uint64_t left = e->stored, off = e->offset, produced = 0;
    size_t last = 1;   // 0 once the frame has ended
    if (left == 0)
        return PACK_READ_DAMAGED;
    while (left) {
        uint32_t k = (uint32_t)(left < piece ? left : piece);
        if (!read_full(n->f, in, k, off)) {
            *why = "read error";
            return PACK_READ_IO;
        }
        left -= k, off += k;
        ZSTD_inBuffer ib{in, k, 0};
        for (;;) {
            if (last == 0)
                return PACK_READ_DAMAGED;   // bytes after the end of the one frame
            ZSTD_outBuffer ob{out, piece, 0};
            last = ZSTD_decompressStream(dc, &ob, &ib);
            if (ZSTD_isError(last)) {
                ZSTD_ErrorCode c = ZSTD_getErrorCode(last);
                if (c == ZSTD_error_memory_allocation) {
                    *why = "out of memory";
                    return PACK_READ_NO_MEMORY;
                }
                if (c == ZSTD_error_frameParameter_windowTooLarge) {
                    *why = ZSTD_getErrorName(last);
                    return PACK_READ_LIMIT;
                }
                return PACK_READ_DAMAGED;
            }
            if (ob.pos) {
                // Tested before the sink is called, so it does not receive more than e->size
                // bytes. Comparing with the remainder avoids a sum that could overflow.
                if (ob.pos > e->size - produced)
                    return PACK_READ_DAMAGED;   // more than the entry's size
                produced += ob.pos;
                if (!sink(ctx, out, ob.pos)) {
                    *why = "stopped";
                    return PACK_READ_STOPPED;
                }
            }
            if (last == 0) {
                if (ib.pos < ib.size || left)
                    return PACK_READ_DAMAGED;
                break;
            }
            // A full output buffer can mean the decoder holds more, so the loop runs again even
            // with no input left; only unused output space shows that the next piece is needed.
            if (ib.pos == ib.size && ob.pos < ob.size)
                break;   // all of this piece taken, nothing held back
        }
    }
    if (last != 0 || produced != e->size)
        return PACK_READ_DAMAGED;
    return PACK_READ_OK;
}
