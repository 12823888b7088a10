// The shader pack: every prepared file of the folder in one file with a
// sorted index, kept open for the run and read with positioned reads so that
// prewarm threads read in parallel.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx_shader_internal.h"
#include "platform/platform.h"

namespace {

// Serves shader files out of one pack file instead of the loose ones. gfx_shader_pack_open checks
// the header, loads the whole index into memory and fills the shared PK; gfx_shader_pack_read then
// finds a key by binary search and reads its blob at its own offset. A non-null PK.index is the
// sign that a pack is in use. PK has no lock, so opening and closing must not overlap with reads.
// Failures to open or read return 0, which sends the caller to the loose files.
constexpr uint32_t MAX_ENTRIES = 16777215;
constexpr uint64_t ENTRY_BYTES = 72;
constexpr uint64_t HEADER_BYTES = 16;
const uint8_t MAGIC[8] = {'Q', 'E', 'L', 'S', 'P', 'K', '1', 0};

struct Pack {
    PlatFile f;
    uint32_t n;
    uint64_t file_size;
    uint8_t* index;   // n entries of 72 bytes as read
};
Pack PK;

uint32_t rd32(const uint8_t* p)
{
    // Copied with memcpy because index fields need not be aligned: the offset of kind 1 starts at
    // byte 44 of its entry.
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

// Whole read at off; 1 when all n bytes came.
int pread_all(PlatFile f, uint8_t* buf, uint64_t n, uint64_t off)
{
    while (n) {
        // One read asks for at most 1 GiB. The largest index, 16777215 * 72 = 1207959480 bytes,
        // therefore takes at least two rounds; short reads just continue where they stopped.
        uint32_t part = n > (1u << 30) ? (1u << 30) : (uint32_t)n;
        int64_t got = plat_file_pread(f, buf, part, off);
        if (got <= 0)
            return 0;
        buf += got;
        off += (uint64_t)got;
        n -= (uint64_t)got;
    }
    return 1;
}

}  // namespace

int gfx_shader_pack_open(const char* dir)
{
    char path[1100];
    snprintf(path, sizeof path, "%s/shaders.pack", dir);
    uint64_t t_pack = plat_path_write_time(path);
    if (t_pack == 0)
        return 0;
    // Equal times still accept the pack; only a strictly older one is refused.
    if (t_pack < plat_path_write_time(dir)) {
        rt_log("gfx_shader: %s is older than its folder: the loose files are read", path);
        return 0;
    }
    uint32_t version = 0;
    PlatFile f = plat_file_open(path);
    int64_t size = plat_file_size(path);
    uint8_t h[HEADER_BYTES];
    // The size is compared as a signed number, so a negative one fails too. The header is the 8
    // magic bytes, the version at byte 8 and the entry count at byte 12.
    if (f && size >= (int64_t)HEADER_BYTES && pread_all(f, h, HEADER_BYTES, 0)) {
        version = rd32(h + 8);
        uint32_t n = rd32(h + 12);
        // The count is trusted only as far as the file holds its index.
        if (memcmp(h, MAGIC, 8) == 0 && version == 1 && n >= 1 && n <= MAX_ENTRIES &&
            HEADER_BYTES + ENTRY_BYTES * n <= (uint64_t)size) {
            uint8_t* index = (uint8_t*)malloc(ENTRY_BYTES * n);
            if (index && pread_all(f, index, ENTRY_BYTES * n, HEADER_BYTES)) {
                PK.f = f;
                PK.n = n;
                PK.file_size = (uint64_t)size;
                PK.index = index;
                rt_log("gfx_shader: %u programs in %s", n, path);
                return 1;
            }
            free(index);
        }
    }
    rt_log("gfx_shader: %s unreadable or of another format (version %u): the loose files are read", path, version);
    plat_file_close(f);
    return 0;
}

int gfx_shader_pack_read(const uint8_t key[32], int kind, uint8_t** out, uint64_t* size)
{
    *out = nullptr;
    *size = 0;
    if (!PK.index || kind < 0 || kind > 2)
        return 0;
    // Searches the half-open range [lo, hi) and relies on entries sorted by memcmp order of their
    // keys, which the open does not check.
    uint64_t lo = 0, hi = PK.n;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        const uint8_t* e = PK.index + mid * ENTRY_BYTES;
        int c = memcmp(e, key, 32);
        if (c < 0) {
            lo = mid + 1;
        } else if (c > 0) {
            hi = mid;
        } else {
            // After the 32 key bytes come three records of 12 bytes, an 8-byte offset and a 4-byte
            // size. Kind 2 has its offset at byte 56 and its size at byte 64.
            uint64_t off = rd64(e + 32 + 12 * kind);
            uint32_t n = rd32(e + 40 + 12 * kind);
            if (n == 0)
                return 1;
            // A blob must lie inside the file: never an allocation the file cannot fill.
            if (off <= PK.file_size && n <= PK.file_size - off) {
                // The test above compares off first so that the subtraction cannot wrap: in a file
                // of 1000 bytes, 20 bytes at 990 are refused because only 10 remain.
                uint8_t* buf = (uint8_t*)malloc((size_t)n + 1);
                if (buf && pread_all(PK.f, buf, n, off)) {
                    buf[n] = 0;
                    *out = buf;
                    *size = n;
                    return 1;
                }
                free(buf);
            }
            rt_log("gfx_shader: shaders.pack: read of %u bytes at %llu failed; the loose file is read", n,
                   (unsigned long long)off);
            return 0;
        }
    }
    return 0;
}

uint64_t gfx_shader_pack_keys(uint8_t (**keys)[32])
{
    *keys = nullptr;
    if (!PK.index)
        return 0;
    // The caller frees the array. PK.n is at least 1 here, as the open refuses an empty pack.
    uint8_t(*k)[32] = (uint8_t(*)[32])malloc((size_t)PK.n * 32);
    if (!k)
        rt_fatal("gfx_shader: out of memory");
    for (uint32_t i = 0; i < PK.n; i++)
        memcpy(k[i], PK.index + (uint64_t)i * ENTRY_BYTES, 32);
    *keys = k;
    return PK.n;
}

void gfx_shader_pack_close(void)
{
    plat_file_close(PK.f);
    free(PK.index);
    // Clearing PK makes later lookups answer 0 instead of reading the freed index.
    PK = Pack{};
}
