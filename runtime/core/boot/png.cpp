// The PNG writer: 8-bit RGBA, unfiltered rows in stored (uncompressed)
// deflate blocks. Shots are diagnostics; size does not matter, speed and
// having no dependency do.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "platform/platform.h"

namespace {

u32 crc_table[256];
int crc_ready;

void crc_init()
{
    for (u32 n = 0; n < 256; n++) {
        u32 c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[n] = c;
    }
    __atomic_store_n(&crc_ready, 1, __ATOMIC_RELEASE);
}

u32 crc_update(u32 c, const u8* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        c = crc_table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c;
}

void be32(u8* p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

// 1 when nothing is at path, or a regular file (links followed) that is empty
// or begins with the PNG signature.
bool png_replaceable(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return true;
    if (!S_ISREG(st.st_mode))
        return false;
    if (st.st_size == 0)
        return true;
    static const u8 sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    u8 head[8];
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    bool png = fread(head, 1, 8, f) == 8 && memcmp(head, sig, 8) == 0;
    fclose(f);
    return png;
}

}  // namespace

int rt_png_may_replace(const char* path) { return png_replaceable(path) ? 1 : 0; }

// One chunk: length, type, data, CRC-32 of type and data. 1 when written.
int png_chunk(FILE* f, const char* type, const u8* data, u32 len)
{
    if (!__atomic_load_n(&crc_ready, __ATOMIC_ACQUIRE))
        crc_init();
    u8 hdr[8];
    be32(hdr, len);
    memcpy(hdr + 4, type, 4);
    u32 c = crc_update(0xFFFFFFFFu, hdr + 4, 4);
    c = crc_update(c, data, len) ^ 0xFFFFFFFFu;
    u8 tail[4];
    be32(tail, c);
    return fwrite(hdr, 1, 8, f) == 8 && (len == 0 || fwrite(data, 1, len, f) == len) && fwrite(tail, 1, 4, f) == 4;
}

int rt_write_png(const char* path, const uint8_t* rgba, uint32_t w, uint32_t h)
{
    u64 row = 4ull * w + 1;
    u64 raw;
    // A chunk length is 31 bits; a raw size past 64 bits must not wrap.
    if (__builtin_mul_overflow(row, (u64)h, &raw) || raw > 0x7FFFFFFFull)
        rt_fatal("boot: out of memory for the shot");
    u64 blocks = raw ? (raw + 65534) / 65535 : 1;
    u64 zlen = 2 + blocks * 5 + raw + 4;
    if (zlen > 0x7FFFFFFFull)
        rt_fatal("boot: out of memory for the shot");
    u8* img = (u8*)malloc(raw ? raw : 1);
    u8* z = (u8*)malloc(zlen);
    if (!img || !z)
        rt_fatal("boot: out of memory for the shot");
    for (u32 y = 0; y < h; y++) {
        img[y * row] = 0;
        memcpy(img + y * row + 1, rgba + 4ull * w * y, 4ull * w);
    }
    u64 o = 0;
    z[o++] = 0x78;
    z[o++] = 0x01;
    u64 at = 0;
    do {
        u32 n = (u32)(raw - at < 65535 ? raw - at : 65535);
        z[o++] = at + n >= raw ? 1 : 0;
        z[o++] = (u8)n;
        z[o++] = (u8)(n >> 8);
        z[o++] = (u8)~n;
        z[o++] = (u8)(~n >> 8);
        memcpy(z + o, img + at, n);
        o += n;
        at += n;
    } while (at < raw);
    u32 a = 1, b = 0;
    for (u64 i = 0; i < raw; i++) {
        a = (a + img[i]) % 65521;
        b = (b + a) % 65521;
    }
    be32(z + o, (b << 16) | a);
    o += 4;

    // Written beside the path and renamed over it once complete, so that a
    // crash or a full disk never leaves a damaged picture under its name. What
    // the path holds already must be a picture (or empty): a rename over the
    // control FIFO, a device or someone's file would destroy it unreported.
    if (!png_replaceable(path)) {
        rt_log("png: %s exists and is not a PNG: not replaced", path);
        free(img);
        free(z);
        return 0;
    }
    size_t plen = strlen(path);
    char* tmp = (char*)malloc(plen + 32);
    if (!tmp)
        rt_fatal("boot: out of memory for the shot");
    snprintf(tmp, plen + 32, "%s.%d.part", path, (int)plat_process_id());
    FILE* f = fopen(tmp, "wb");
    if (!f) {
        const char* s1 = strrchr(path, '/');
        const char* s2 = strrchr(path, '\\');
        const char* s = s1 > s2 ? s1 : s2;
        if (s && s != path) {
            char dir[2048];
            size_t n = (size_t)(s - path);
            if (n < sizeof dir) {
                memcpy(dir, path, n);
                dir[n] = 0;
                plat_file_mkdir_p(dir);
                f = fopen(tmp, "wb");
            }
        }
    }
    if (!f) {
        rt_log("png: cannot write %s", path);
        free(tmp);
        free(img);
        free(z);
        return 0;
    }
    static const u8 sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    u8 ihdr[13];
    be32(ihdr, w);
    be32(ihdr + 4, h);
    ihdr[8] = 8;
    ihdr[9] = 6;
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    int ok = fwrite(sig, 1, 8, f) == 8 && png_chunk(f, "IHDR", ihdr, 13) && png_chunk(f, "IDAT", z, (u32)o) &&
             png_chunk(f, "IEND", nullptr, 0);
    if (fflush(f) != 0)
        ok = 0;
    if (fclose(f) != 0)
        ok = 0;
    // A plain rename: series shots and frame dumps write many pictures, and
    // a folder sync for each would cost more than a lost picture at power loss.
    if (ok && rename(tmp, path) != 0)
        ok = 0;
    if (!ok) {
        plat_file_delete(tmp);
        rt_log("png: cannot write %s", path);
    }
    free(tmp);
    free(img);
    free(z);
    return ok;
}
