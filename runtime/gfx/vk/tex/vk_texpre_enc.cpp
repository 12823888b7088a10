// The --texpre command: turns the ASTC sources that the texture store
// recorded during play into zstd-compressed BC7 files (CPU deswizzle, CPU
// ASTC decode, the CPU BC7 encoder), and re-splits BC7 files that hold one
// frame of more than 4 MiB into frames of at most 4 MiB. Runs in its own
// process and prints "texpre: " lines on standard output.
//
// A recorded source is checked before anything reads it: its storage must be
// exactly the size its description lays out and hash to the source's name,
// and every region must lie in its level, so that a damaged or foreign file
// fails alone and stays in src.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <zstd.h>

#include "core/base/cfg.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/nvn/tex/tex.h"
#include "gfx/vk/tex/bc7enc.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t FRAME = 4194304;   // content bytes of one BC7 frame at most
constexpr int LEVEL = 19;
constexpr uint64_t HEAD = 64;         // SrcHead
constexpr uint64_t REGION = 20;       // one VkTexpreRegion in a source
// The largest source content the command takes (whole sources are held in
// memory; the recorder never writes one this large).
constexpr uint64_t MAX_SOURCE = 1ull << 32;

bc7enc_compress_block_params g_params;

struct EncList {
    char (*names)[64];
    int n, cap;
    std::atomic<int> next;
    uint64_t in_bytes, out_bytes, texels;
    int failed;
    PlatMutex lock;     // guards the totals while the threads merge theirs
    const char* dir;
};

struct Totals {
    uint64_t in_bytes = 0, out_bytes = 0, texels = 0;
    int failed = 0;
};

int list_add(EncList* l, const char* name)
{
    if (strlen(name) > 63)
        return 1;
    if (l->n == l->cap) {
        int cap = l->cap ? l->cap * 2 : 256;
        void* p = realloc(l->names, (size_t)cap * 64);
        if (!p)
            return 0;
        l->names = (char (*)[64])p;
        l->cap = cap;
    }
    snprintf(l->names[l->n++], 64, "%s", name);
    return 1;
}

struct ListCtx {
    EncList* l;
    int src;
    int oom;
};

int list_cb(const char* name, void* ctx)
{
    ListCtx* c = (ListCtx*)ctx;
    bool take = c->src ? (strstr(name, ".astc.zst") || strstr(name, ".bc7.zst")) : true;
    if (take && !list_add(c->l, name)) {
        c->oom = 1;
        return 0;
    }
    return 1;
}

uint32_t rd32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

uint64_t rd64(const uint8_t* p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// n bytes as consecutive zstd frames of at most 4 MiB of content each, at
// level 19; a new buffer (its length in *zn), or null. No bytes give one
// empty frame, so the file stays a zstd file.
uint8_t* encode_frames(const uint8_t* buf, size_t n, size_t* zn)
{
    size_t pieces = n ? (n + FRAME - 1) / FRAME : 1, bound = 0;
    for (size_t i = 0; i < pieces; i++)
        bound += ZSTD_compressBound(i + 1 < pieces ? FRAME : n - i * FRAME);
    uint8_t* out = (uint8_t*)malloc(bound);
    ZSTD_CCtx* cc = ZSTD_createCCtx();
    size_t at = 0;
    for (size_t i = 0; out && cc && i < pieces; i++) {
        size_t len = i + 1 < pieces ? FRAME : n - i * FRAME;
        size_t r = ZSTD_compressCCtx(cc, out + at, bound - at, buf + i * FRAME, len, LEVEL);
        if (ZSTD_isError(r)) {
            free(out);
            out = nullptr;
            break;
        }
        at += r;
    }
    ZSTD_freeCCtx(cc);
    if (!cc && out) {
        free(out);
        out = nullptr;
    }
    *zn = out ? at : 0;
    return out;
}

// Decodes and encodes one region into out (its BC7 bytes); 0 when the region
// does not lie in its level or the storage cannot be read as it says.
int encode_region(const nvn_texdesc* d, const TexVkFormat* f, const uint8_t* storage, const VkTexpreRegion* r,
                  uint8_t* out, uint64_t* texels)
{
    if (!r->w || !r->h || !r->slices)
        return 1;   // nothing to encode: no bytes
    uint64_t rb, base;
    uint32_t rows, slices, bpb;
    unsigned th, td;
    if (nvn_deswizzle_geom(d, r->level, r->layer, &rb, &rows, &slices, &base, &th, &td, &bpb) < 0 || bpb != 16)
        return 0;
    const int bw = f->astc_bw, bh = f->astc_bh;
    uint64_t bx = ceil_div(r->w, (uint64_t)bw), by = ceil_div(r->h, (uint64_t)bh);
    if (bx * 16 > rb || by > rows || r->slices > slices)
        return 0;
    // The whole level as the deswizzle lays it out, then the region's blocks
    // packed for the decoder.
    uint64_t level_bytes = rb * rows * slices;
    uint8_t* lin = (uint8_t*)malloc(level_bytes);
    uint8_t* packed = (uint8_t*)malloc(bx * by * 16);
    uint8_t* rgba = (uint8_t*)malloc((uint64_t)r->w * r->h * 4);
    int ok = lin && packed && rgba && nvn_deswizzle(d, r->level, r->layer, storage, lin, rb) == 0;
    uint8_t px[64];
    for (uint32_t s = 0; ok && s < r->slices; s++) {
        for (uint64_t y = 0; y < by; y++)
            memcpy(packed + y * bx * 16, lin + (s * rows + y) * rb, bx * 16);
        astc_decode_ldr(packed, r->w, r->h, bw, bh, f->astc_srgb, rgba);
        for (uint32_t y0 = 0; y0 < r->h; y0 += 4)
            for (uint32_t x0 = 0; x0 < r->w; x0 += 4) {
                for (int i = 0; i < 16; i++) {
                    uint32_t x = x0 + (uint32_t)(i & 3), y = y0 + (uint32_t)(i >> 2);
                    x = x < r->w ? x : r->w - 1;
                    y = y < r->h ? y : r->h - 1;
                    memcpy(px + i * 4, rgba + ((uint64_t)y * r->w + x) * 4, 4);
                }
                bc7enc_c_block(out, px);
                out += 16;
            }
        *texels += (uint64_t)r->w * r->h;
    }
    free(lin);
    free(packed);
    free(rgba);
    return ok;
}

// The description of a recorded source as far as the layout code can be
// trusted with it: sizes an NVN texture can have.
int sane_desc(const nvn_texdesc* d)
{
    return d->width >= 1 && d->width <= 65536 && d->height >= 1 && d->height <= 65536 && d->depth <= 65536 &&
           d->levels <= 17 && d->samples <= 1;
}

// One recorded source (src/<name>) into <dir>/<hash>.bc7.zst.
int encode_source(const char* dir, const char* name, Totals* t)
{
    char path[1200], outp[1200];
    snprintf(path, sizeof path, "%s/src/%s", dir, name);
    uint64_t fsize = 0;
    uint8_t* file = plat_file_read(path, &fsize);
    if (!file)
        return 0;
    unsigned long long cs = ZSTD_getFrameContentSize(file, fsize);
    uint8_t* src = nullptr;
    uint8_t* bc = nullptr;
    int ok = 0;
    do {
        if (cs == ZSTD_CONTENTSIZE_UNKNOWN || cs == ZSTD_CONTENTSIZE_ERROR || cs < HEAD || cs > MAX_SOURCE)
            break;
        src = (uint8_t*)malloc(cs);
        if (!src)
            break;
        size_t got = ZSTD_decompress(src, cs, file, fsize);
        if (ZSTD_isError(got) || got != cs)
            break;
        if (memcmp(src, "QELWTXP1", 8) != 0)
            break;
        uint64_t size = rd64(src + 8);
        nvn_texdesc d;
        memcpy(&d, src + 16, sizeof d);
        uint32_t n = rd32(src + 56);
        if (size > cs || HEAD + REGION * n != cs - size)
            break;
        TexVkFormat f;
        if (!tex_vk_format(d.format, &f) || !f.astc_bw || !sane_desc(&d))
            break;
        nvn_texlayout lay;
        nvn_tex_layout(&d, &lay);
        if (lay.size != size || lay.bpb != 16)
            break;
        const uint8_t* storage = src + HEAD + REGION * n;
        // The name is the hash of the storage: a frame damaged in a way that
        // still decompresses (it keeps no checksum) must not become the
        // texture of that hash.
        char want[17];
        snprintf(want, sizeof want, "%016llx", (unsigned long long)vk_texpre_hash(storage, size));
        if (strncmp(name, want, 16) != 0)
            break;
        // The regions' sizes come from the file: a sum that wraps would size
        // the output below what the regions write.
        uint64_t out_size = 0;
        int wraps = 0;
        for (uint32_t i = 0; i < n && !wraps; i++) {
            VkTexpreRegion r;
            memcpy(&r, src + HEAD + REGION * i, sizeof r);
            uint64_t b = vk_texpre_region_bytes(&r);
            wraps = b == UINT64_MAX || __builtin_add_overflow(out_size, b, &out_size);
        }
        if (wraps)
            break;
        bc = (uint8_t*)malloc(out_size ? out_size : 1);
        if (!bc)
            break;
        uint64_t off = 0, texels = 0;
        int regions_ok = 1;
        for (uint32_t i = 0; i < n && regions_ok; i++) {
            VkTexpreRegion r;
            memcpy(&r, src + HEAD + REGION * i, sizeof r);
            regions_ok = encode_region(&d, &f, storage, &r, bc + off, &texels);
            off += vk_texpre_region_bytes(&r);
        }
        if (!regions_ok)
            break;
        size_t zn = 0;
        uint8_t* z = encode_frames(bc, out_size, &zn);
        if (!z)
            break;
        snprintf(outp, sizeof outp, "%s/%.16s.bc7.zst", dir, name);
        ok = plat_file_write_atomic(outp, z, zn);
        free(z);
        if (ok) {
            plat_file_delete(path);
            t->in_bytes += fsize;
            t->out_bytes += zn;
            t->texels += texels;
        }
    } while (0);
    free(file);
    free(src);
    free(bc);
    return ok;
}

// A BC7 file of the store (<dir>/<name>) whose first frame holds more than
// 4 MiB: when it is that one frame alone, rewritten as frames of 4 MiB.
int split_bc7(const char* dir, const char* name)
{
    char path[1200];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    uint64_t fsize = 0;
    uint8_t* file = plat_file_read(path, &fsize);
    if (!file)
        return 0;
    unsigned long long cs = ZSTD_getFrameContentSize(file, fsize);
    // The first frame's header alone gives its content size; a frame cut
    // short is found only by walking it.
    size_t first = ZSTD_findFrameCompressedSize(file, fsize);
    int ok = 0;
    if (cs == ZSTD_CONTENTSIZE_UNKNOWN || cs == ZSTD_CONTENTSIZE_ERROR || ZSTD_isError(first)) {
        ok = 0;
    } else if (cs <= FRAME || first != fsize) {
        ok = 1;   // already in frames the loader splits, or more than one frame
    } else if (cs <= MAX_SOURCE) {
        uint8_t* raw = (uint8_t*)malloc(cs);
        size_t got = raw ? ZSTD_decompress(raw, cs, file, fsize) : 0;
        if (raw && !ZSTD_isError(got) && got == cs) {
            size_t zn = 0;
            uint8_t* z = encode_frames(raw, cs, &zn);
            ok = z && plat_file_write_atomic(path, z, zn);
            free(z);
        }
        free(raw);
    }
    free(file);
    return ok;
}

}  // namespace

void bc7enc_c_init(void)
{
    bc7enc_compress_block_init();
    bc7enc_compress_block_params& p = g_params;
    memset(&p, 0, sizeof p);
    p.m_mode_mask = 0xFFFFFFFFu;
    p.m_max_partitions = 64;
    for (int c = 0; c < 4; c++)
        p.m_weights[c] = 1;
    p.m_uber_level = 4;
    p.m_perceptual = false;
    p.m_try_least_squares = true;
    p.m_mode17_partition_estimation_filterbank = true;
    p.m_force_alpha = false;
    p.m_force_selectors = false;
    p.m_quant_mode6_endpoints = false;
    p.m_bias_mode1_pbits = false;
    p.m_pbit1_weight = 1.0f;
    p.m_mode1_error_weight = p.m_mode5_error_weight = p.m_mode6_error_weight = p.m_mode7_error_weight = 1.0f;
    p.m_low_frequency_partition_weight = 1.0f;
}

void bc7enc_c_block(uint8_t* out, const uint8_t* in) { bc7enc_compress_block(out, in, &g_params); }

void enc_worker(void* arg)
{
    EncList* l = (EncList*)arg;
    plat_thread_background();
    Totals t;
    for (;;) {
        int i = l->next.fetch_add(1);
        if (i >= l->n)
            break;
        const char* name = l->names[i];
        if (strstr(name, ".bc7.zst")) {
            if (!split_bc7(l->dir, name)) {
                printf("texpre: %s could not be split into frames\n", name);
                t.failed++;
            }
        } else if (!encode_source(l->dir, name, &t)) {
            printf("texpre: %s could not be encoded\n", name);
            t.failed++;
        }
        if ((i + 1) % 100 == 0) {
            printf("texpre: %d of %d\n", i + 1, l->n);
            fflush(stdout);
        }
    }
    plat_mutex_lock(&l->lock);
    l->in_bytes += t.in_bytes;
    l->out_bytes += t.out_bytes;
    l->texels += t.texels;
    l->failed += t.failed;
    plat_mutex_unlock(&l->lock);
}

int vk_texpre_encode(void)
{
    if (!vk_texpre_on()) {
        printf("texpre: off (set QELT_TEXPRE=1 or QELT_TEXPRE=<dir>)\n");
        return 1;
    }
    uint64_t t0 = plat_now_ns();
    bc7enc_c_init();
    const char* dir = vk_texpre_dir();
    char src[1100];
    snprintf(src, sizeof src, "%s/src", dir);
    EncList* l = new EncList();
    l->dir = dir;
    plat_mutex_init(&l->lock);
    ListCtx c{l, 1, 0};
    plat_file_list(src, ".zst", list_cb, &c);
    c.src = 0;
    if (!c.oom)
        plat_file_list(dir, ".bc7.zst", list_cb, &c);
    if (c.oom) {
        printf("texpre: out of memory\n");
        fflush(stdout);
        exit(1);
    }
    int threads = vk_tex_knobs().texpre_jobs;
    if (threads < 1)
        threads = (int)plat_cpu_count();
    if (threads < 1)
        threads = 1;
    printf("texpre: %d files in %s (to encode) and %s (to check for frames) with %d threads\n", l->n, src, dir,
           threads);
    fflush(stdout);
    PlatThread** th = (PlatThread**)calloc((size_t)threads, sizeof *th);
    int started = 0;
    for (int i = 0; th && i < threads; i++) {
        th[i] = plat_thread_new(enc_worker, l, "texpre");
        started += th[i] != nullptr;
    }
    if (!started)
        enc_worker(l);   // no thread could start: the work runs here
    for (int i = 0; th && i < threads; i++)
        if (th[i])
            plat_thread_join(th[i]);
    free(th);
    int done = l->n;
    printf("texpre: %d encoded, %d failed, %.1f M texels in %.1f s; %.1f MiB of ASTC (zstd) -> %.1f MiB of BC7 "
           "(zstd)\n",
           done - l->failed, l->failed, l->texels / 1e6, (plat_now_ns() - t0) / 1e9, l->in_bytes / 1048576.0,
           l->out_bytes / 1048576.0);
    fflush(stdout);
    int rc = l->failed ? 1 : 0;
    free(l->names);
    delete l;
    return rc;
}
