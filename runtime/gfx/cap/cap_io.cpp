// The capture stream: records framed and pushed through a zstd compression
// stream into a file beside the capture's path, and read back one record at a
// time, buffered up to 64 MiB, streamed beyond.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <zstd.h>

#include "core/base/host.h"
#include "gfx/cap/cap.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t kBufferedMax = 0x4000000;  // 64 MiB

// Indexed by CapType, so the order must follow the enum. A new record type needs its name here and
// a higher bound in cap_type_name.
const char* const kNames[21] = {"?",        "meta",    "mem",     "zero",   "pool init", "pool fini", "mapv",
                                "texreg",   "sampreg", "texrel",  "progrel", "submit",   "present",   "wtex",
                                "gwritten", "finish",  "frame",   "end",    "gpumem",    "sparse",    "wimg"};

}  // namespace

const char* cap_type_name(uint32_t type) { return type <= 20 ? kNames[type] : kNames[0]; }

// ---- Writer -------------------------------------------------------------------------

struct CapOut {
    FILE* f;
    ZSTD_CCtx* z;
    uint8_t* buf;
    size_t cap;
    // Counts input, not file size: push adds n once zstd has taken the whole piece.
    uint64_t bytes;
    char* path;  // the capture's name
    char* tmp;   // the file written, renamed over path when complete
};

namespace {

// Ends the run on a failed write without leaving the partial capture (it may
// be gigabytes) beside its name.
[[noreturn]] void out_fail(CapOut* o, const char* what)
{
    // Closed before the delete, since some platforms refuse to delete an open file.
    if (o->f)
        fclose(o->f);
    o->f = nullptr;
    plat_file_delete(o->tmp);
    rt_fatal("%s", what);
}

// Feeds n bytes to zstd and writes whatever comes out, reusing buf for each round. A failure in
// zstd or in the write ends the run through out_fail, so callers have no result to check.
void push(CapOut* o, const void* p, size_t n, ZSTD_EndDirective mode)
{
    ZSTD_inBuffer in = {p, n, 0};
    for (;;) {
        ZSTD_outBuffer out = {o->buf, o->cap, 0};
        size_t r = ZSTD_compressStream2(o->z, &out, &in, mode);
        if (ZSTD_isError(r)) {
            char m[200];
            snprintf(m, sizeof m, "cap: zstd: %s", ZSTD_getErrorName(r));
            out_fail(o, m);
        }
        if (out.pos && fwrite(o->buf, 1, out.pos, o->f) != out.pos)
            out_fail(o, "cap: write failed (disk full?)");
        // While continuing, it is enough that zstd has taken all the input; output may stay inside
        // it until a later call. When ending, r is the amount still to be flushed, so the loop
        // runs until it is 0, or the stream would lack its tail.
        if (mode == ZSTD_e_continue ? in.pos == in.size : r == 0)
            break;
    }
    o->bytes += n;
}

}  // namespace

int cap_out_may_replace(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return 1;
    // Checked before fopen, because opening a FIFO for reading would block until a writer appears.
    if (!S_ISREG(st.st_mode))
        return 0;
    if (st.st_size == 0)
        return 1;
    FILE* f = fopen(path, "rb");
    if (!f)
        return 0;
    uint8_t src[4096];
    size_t n = fread(src, 1, sizeof src, f);
    fclose(f);
    // 24 bytes: the 16-byte frame and the 8-byte magic that opens CapMeta. Zeroed so that the
    // memcpy below reads defined bytes even when decompression yields fewer; the out.pos test then
    // rejects the file.
    uint8_t head[sizeof(CapHdr) + 8] = {};
    ZSTD_DCtx* z = ZSTD_createDCtx();
    if (!z)
        return 0;
    ZSTD_inBuffer in = {src, n, 0};
    ZSTD_outBuffer out = {head, sizeof head, 0};
    while (out.pos < out.size && in.pos < in.size) {
        size_t r = ZSTD_decompressStream(z, &out, &in);
        if (ZSTD_isError(r))
            break;
    }
    ZSTD_freeDCtx(z);
    CapHdr h;
    memcpy(&h, head, sizeof h);
    return out.pos == sizeof head && h.type == CAP_META && h.pad == 0 && h.size >= sizeof(CapMeta) &&
           memcmp(head + sizeof h, "QELBCAP1", 8) == 0;
}

CapOut* cap_out_open(const char* path)
{
    CapOut* o = (CapOut*)calloc(1, sizeof *o);
    size_t plen = strlen(path);
    if (!o || !(o->path = strdup(path)) || !(o->tmp = (char*)malloc(plen + 32)))
        rt_fatal("cap: cannot write %s", path);
    // The suffix needs at most 17 bytes with its terminator (a dot, ten digits, ".part"), well
    // within the 32 reserved. The process id keeps two processes writing to the same path from
    // sharing a part file, and staying in the same folder lets the final step be a plain rename.
    snprintf(o->tmp, plen + 32, "%s.%u.part", path, plat_process_id());
    o->f = fopen(o->tmp, "wb");
    if (!o->f)
        rt_fatal("cap: cannot write %s", path);
    o->z = ZSTD_createCCtx();
    o->cap = ZSTD_CStreamOutSize();
    o->buf = (uint8_t*)malloc(o->cap);
    // From here on the part file exists, so failures go through out_fail, which deletes it, and
    // not straight to rt_fatal.
    if (!o->z || !o->buf)
        out_fail(o, "cap: out of memory for the zstd stream");
    size_t r = ZSTD_CCtx_setParameter(o->z, ZSTD_c_compressionLevel, 1);
    // A zstd library built without threads rejects a nonzero worker count, which ends the run
    // here.
    if (!ZSTD_isError(r))
        r = ZSTD_CCtx_setParameter(o->z, ZSTD_c_nbWorkers, 6);
    if (ZSTD_isError(r)) {
        char m[200];
        snprintf(m, sizeof m, "cap: zstd: %s", ZSTD_getErrorName(r));
        out_fail(o, m);
    }
    return o;
}

// For n = 2.5 GiB this pushes 1 GiB, 1 GiB and 0.5 GiB. With n = 0 nothing is pushed and p is not
// read, which lets cap_out take a null pointer for an empty part.
void cap_out_raw(CapOut* o, const void* p, uint64_t n)
{
    const uint8_t* b = (const uint8_t*)p;
    // Pieces of 1 GiB keep every length within size_t on any platform and
    // let the workers start on the first piece early.
    while (n) {
        size_t k = n > (1ull << 30) ? (size_t)(1ull << 30) : (size_t)n;
        push(o, b, k, ZSTD_e_continue);
        b += k;
        n -= k;
    }
}

// Nothing checks that size bytes really follow. With too few or too many, the reader would take
// payload for the next header, and every later record would be misread.
void cap_out_frame(CapOut* o, uint32_t type, uint64_t size)
{
    CapHdr h = {type, 0, size};
    push(o, &h, sizeof h, ZSTD_e_continue);
}

void cap_out(CapOut* o, uint32_t type, const void* a, uint64_t na, const void* b, uint64_t nb)
{
    cap_out_frame(o, type, na + nb);
    cap_out_raw(o, a, na);
    cap_out_raw(o, b, nb);
}

uint64_t cap_out_bytes(const CapOut* o) { return o->bytes; }

void cap_out_close(CapOut* o)
{
    CapHdr h = {CAP_END, 0, 0};
    // The "end" record goes in with ZSTD_e_end, which also finishes the zstd frame; nothing can be
    // pushed to o after it.
    push(o, &h, sizeof h, ZSTD_e_end);
    int ok = plat_file_sync(o->f);
    // Runs even after a failed sync, so the handle is released in either case, and the rename
    // happens only if both succeeded.
    if (fclose(o->f) != 0)
        ok = 0;
    if (!ok || !plat_file_replace(o->tmp, o->path)) {
        // Deletes directly instead of calling out_fail, which would close o->f a second time.
        plat_file_delete(o->tmp);
        rt_fatal("cap: closing the capture failed");
    }
    ZSTD_freeCCtx(o->z);
    free(o->buf);
    free(o->path);
    free(o->tmp);
    free(o);
}

// ---- Reader -------------------------------------------------------------------------

struct CapIn {
    FILE* f;
    ZSTD_DCtx* z;
    uint8_t* src;
    // src holds compressed bytes from the file, dst decompressed ones; in both, the part from pos
    // up to n is still unread.
    size_t src_cap, src_n, src_pos;
    uint8_t* dst;
    size_t dst_cap, dst_n, dst_pos;
    // Payload bytes of the current record that the caller has not taken yet, whether they sit in
    // rec or are still in the stream.
    uint64_t left;
    uint8_t* rec;
    // rec_n is nonzero only while the current record is held whole in rec; 0 means that its
    // payload, if it has one, comes straight from the stream. rec is reused between records and
    // only grows.
    uint64_t rec_cap, rec_pos, rec_n;
};

namespace {

// Up to n decompressed bytes into p (p null: dropped); fewer only at the end
// of the file.
uint64_t pull(CapIn* in, void* p, uint64_t n)
{
    uint8_t* to = (uint8_t*)p;
    uint64_t got = 0;
    while (got < n) {
        if (in->dst_pos == in->dst_n) {
            in->dst_pos = in->dst_n = 0;
            // zstd can consume input without producing output yet, so this repeats until some
            // bytes appear or the file ends.
            while (in->dst_n == 0) {
                if (in->src_pos == in->src_n) {
                    in->src_n = fread(in->src, 1, in->src_cap, in->f);
                    in->src_pos = 0;
                    if (in->src_n == 0)
                        return got;
                }
                ZSTD_inBuffer ib = {in->src, in->src_n, in->src_pos};
                ZSTD_outBuffer ob = {in->dst, in->dst_cap, 0};
                size_t r = ZSTD_decompressStream(in->z, &ob, &ib);
                // Damaged data ends the run, whereas a file that merely stops gives a short count,
                // which each caller judges for itself.
                if (ZSTD_isError(r))
                    rt_fatal("cap: zstd: %s", ZSTD_getErrorName(r));
                in->src_pos = ib.pos;
                in->dst_n = ob.pos;
            }
        }
        // Takes what dst has, up to what is still wanted: for n = 100 with 30 bytes left in dst,
        // 30 are copied, dst is refilled, and the other 70 follow.
        uint64_t k = in->dst_n - in->dst_pos;
        if (k > n - got)
            k = n - got;
        if (to)
            memcpy(to + got, in->dst + in->dst_pos, k);
        in->dst_pos += k;
        got += k;
    }
    return got;
}

}  // namespace

CapIn* cap_in_open(const char* path)
{
    FILE* f = fopen(path, "rb");
    if (!f)
        return nullptr;
    CapIn* in = (CapIn*)calloc(1, sizeof *in);
    if (!in)
        rt_fatal("cap: out of memory");
    in->f = f;
    in->z = ZSTD_createDCtx();
    in->src_cap = ZSTD_DStreamInSize();
    in->dst_cap = 8 * ZSTD_DStreamOutSize();
    in->src = (uint8_t*)malloc(in->src_cap);
    in->dst = (uint8_t*)malloc(in->dst_cap);
    if (!in->z || !in->src || !in->dst)
        rt_fatal("cap: out of memory for the zstd stream");
    return in;
}

int cap_in_next(CapIn* in, CapHdr* hdr)
{
    // A buffered record has already been pulled from the stream in full, so dropping its rest only
    // means clearing left. A streamed one must be decompressed to its end to reach the next
    // header.
    if (in->rec_n) {
        in->left = 0;
    } else {
        while (in->left) {
            uint64_t k = in->left < 4096 ? in->left : 4096;
            if (pull(in, nullptr, k) != k)
                rt_fatal("cap: capture ends inside a record");
            in->left -= k;
        }
    }
    in->rec_n = in->rec_pos = 0;
    CapHdr h;
    // Fewer than 16 bytes left also counts as the end. hdr is untouched in this case.
    if (pull(in, &h, sizeof h) != sizeof h || h.type == CAP_END)
        return 0;
    *hdr = h;
    in->left = h.size;
    // Exactly 64 MiB is still buffered; one byte more is streamed. Buffering shows before the
    // caller acts on a record whether it is complete. An empty record needs neither path.
    if (h.size >= 1 && h.size <= kBufferedMax) {
        if (in->rec_cap < h.size) {
            // Freed and allocated anew rather than resized, since the old record's bytes are no
            // longer needed.
            free(in->rec);
            in->rec = (uint8_t*)malloc(h.size);
            if (!in->rec)
                rt_fatal("cap: out of memory (record of %llu bytes)", (unsigned long long)h.size);
            in->rec_cap = h.size;
        }
        if (pull(in, in->rec, h.size) != h.size) {
            rt_log("cap: the capture ends inside its last record (type %u): the replay stops there", h.type);
            in->left = 0;
            return 0;
        }
        in->rec_n = h.size;
    }
    return 1;
}

void cap_in_read(CapIn* in, void* p, uint64_t n)
{
    if (n == 0)
        return;
    // Checked before any byte moves. For a buffered record rec_pos + left equals rec_n, so this
    // test also keeps the memcpy inside rec.
    if (n > in->left)
        rt_fatal("cap: short record (%zu bytes wanted)", (size_t)n);
    if (in->rec_n) {
        memcpy(p, in->rec + in->rec_pos, n);
        in->rec_pos += n;
    } else if (pull(in, p, n) != n) {
        rt_fatal("cap: short record (%zu bytes wanted)", (size_t)n);
    }
    in->left -= n;
}

uint64_t cap_in_left(const CapIn* in) { return in->left; }

void cap_in_close(CapIn* in)
{
    if (!in)
        return;
    fclose(in->f);
    ZSTD_freeDCtx(in->z);
    free(in->src);
    free(in->dst);
    free(in->rec);
    free(in);
}
