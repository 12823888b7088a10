// Frame dump: the decodable formats, the texel decoder, and image read-backs
// turned into PNGs and one statistics line each on the completion thread.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/diag/vk_dump_int.h"
#include "platform/platform.h"

namespace {

// Decodes texels of a fixed table of Vulkan formats and turns copies of images into PNG files and
// statistics lines. vk_dump_copy_region checks the limits, records a copy into a mapped host
// buffer and hands a Job to the fence's completion. Later job_done converts the texels, writes the
// pictures, appends a line to the open images file and frees the job. The byte counters and that
// file are shared through g_shared, and text files are built under a temporary name, then moved
// into place. Jobs must be gone before the allocator is destroyed, as dump_img_shutdown arranges.
#define F(v, n, b, c, bits, k) VkDumpFmt{(VkFormat)(v), n, b, c, bits, k, 0}
// Same row as F but with the last flag set, which makes vk_dump_decode swap the first and third
// channel.
#define FB(v, n, b, c, bits, k) VkDumpFmt{(VkFormat)(v), n, b, c, bits, k, 1}
// The columns are format number, name, bytes per texel, channels, bits and kind. Kinds 0 to 4 are
// plain channels (unsigned normalized, signed normalized, unsigned, signed, float), 5 to 9 are
// packed colors and 10 to 12 are depth. The sRGB rows have kind 0, so their values stay encoded.
// Combined depth-stencil rows count depth bytes alone, because the copy takes just the depth
// aspect.
constexpr VkDumpFmt fmts[] = {
    F(9, "r8", 1, 1, 8, 0), F(10, "r8sn", 1, 1, 8, 1), F(13, "r8ui", 1, 1, 8, 2), F(14, "r8i", 1, 1, 8, 3),
    F(15, "r8srgb", 1, 1, 8, 0),
    F(16, "rg8", 2, 2, 8, 0), F(17, "rg8sn", 2, 2, 8, 1), F(20, "rg8ui", 2, 2, 8, 2), F(21, "rg8i", 2, 2, 8, 3),
    F(37, "rgba8", 4, 4, 8, 0), F(38, "rgba8sn", 4, 4, 8, 1), F(41, "rgba8ui", 4, 4, 8, 2),
    F(42, "rgba8i", 4, 4, 8, 3), F(43, "rgba8srgb", 4, 4, 8, 0), FB(44, "bgra8", 4, 4, 8, 0),
    FB(50, "bgra8srgb", 4, 4, 8, 0),
    F(64, "rgb10a2", 4, 4, 10, 5), F(58, "bgr10a2", 4, 4, 10, 6), F(4, "r5g6b5", 2, 3, 5, 9),
    F(122, "r11g11b10f", 4, 3, 11, 7), F(123, "rgb9e5", 4, 3, 9, 8),
    F(70, "r16", 2, 1, 16, 0), F(71, "r16sn", 2, 1, 16, 1), F(74, "r16ui", 2, 1, 16, 2), F(75, "r16i", 2, 1, 16, 3),
    F(76, "r16f", 2, 1, 16, 4),
    F(77, "rg16", 4, 2, 16, 0), F(78, "rg16sn", 4, 2, 16, 1), F(81, "rg16ui", 4, 2, 16, 2),
    F(82, "rg16i", 4, 2, 16, 3), F(83, "rg16f", 4, 2, 16, 4),
    F(91, "rgba16", 8, 4, 16, 0), F(92, "rgba16sn", 8, 4, 16, 1), F(95, "rgba16ui", 8, 4, 16, 2),
    F(96, "rgba16i", 8, 4, 16, 3), F(97, "rgba16f", 8, 4, 16, 4),
    F(98, "r32ui", 4, 1, 32, 2), F(99, "r32i", 4, 1, 32, 3), F(100, "r32f", 4, 1, 32, 4),
    F(101, "rg32ui", 8, 2, 32, 2), F(102, "rg32i", 8, 2, 32, 3), F(103, "rg32f", 8, 2, 32, 4),
    F(107, "rgba32ui", 16, 4, 32, 2), F(108, "rgba32i", 16, 4, 32, 3), F(109, "rgba32f", 16, 4, 32, 4),
    F(124, "d16", 2, 1, 16, 10), F(128, "d16s8", 2, 1, 16, 10), F(125, "d24", 4, 1, 24, 11),
    F(129, "d24s8", 4, 1, 24, 11), F(126, "d32f", 4, 1, 32, 12), F(130, "d32fs8", 4, 1, 32, 12),
};
#undef F
#undef FB

// The numbers above are the Vulkan header's, row by row.
constexpr VkFormat fmt_numbers[] = {
    VK_FORMAT_R8_UNORM, VK_FORMAT_R8_SNORM, VK_FORMAT_R8_UINT, VK_FORMAT_R8_SINT, VK_FORMAT_R8_SRGB,
    VK_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8_SNORM, VK_FORMAT_R8G8_UINT, VK_FORMAT_R8G8_SINT,
    VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SNORM, VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_SINT,
    VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB,
    VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_FORMAT_A2R10G10B10_UNORM_PACK32, VK_FORMAT_R5G6B5_UNORM_PACK16,
    VK_FORMAT_B10G11R11_UFLOAT_PACK32, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32,
    VK_FORMAT_R16_UNORM, VK_FORMAT_R16_SNORM, VK_FORMAT_R16_UINT, VK_FORMAT_R16_SINT, VK_FORMAT_R16_SFLOAT,
    VK_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_SNORM, VK_FORMAT_R16G16_UINT, VK_FORMAT_R16G16_SINT,
    VK_FORMAT_R16G16_SFLOAT,
    VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SNORM, VK_FORMAT_R16G16B16A16_UINT,
    VK_FORMAT_R16G16B16A16_SINT, VK_FORMAT_R16G16B16A16_SFLOAT,
    VK_FORMAT_R32_UINT, VK_FORMAT_R32_SINT, VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_SINT,
    VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_SINT,
    VK_FORMAT_R32G32B32A32_SFLOAT,
    VK_FORMAT_D16_UNORM, VK_FORMAT_D16_UNORM_S8_UINT, VK_FORMAT_X8_D24_UNORM_PACK32, VK_FORMAT_D24_UNORM_S8_UINT,
    VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT_S8_UINT,
};
static_assert(sizeof fmts / sizeof fmts[0] == 51, "51 decodable formats");
static_assert(sizeof fmt_numbers / sizeof fmt_numbers[0] == 51, "one Vulkan name per row");
// Evaluated by the compiler in the assert below, so a wrong or misplaced number stops the build.
// Both arrays are indexed up to 51, which the two size asserts guarantee. A new row needs an entry
// in both arrays and new counts.
constexpr bool numbers_match()
{
    for (size_t i = 0; i < 51; i++)
        if (fmts[i].vk != fmt_numbers[i])
            return false;
    return true;
}
static_assert(numbers_match(), "the table's format numbers are the Vulkan header's");

// Widens a half float by its bits. Infinity and NaN keep their mantissa, and a normal number has
// its exponent moved by 127 - 15 = 112: 0x3c00 has exponent 15, which becomes 127, so the result
// is 1.0.
float half_to_float(uint16_t h)
{
    uint32_t s = (uint32_t)(h >> 15) << 31, e = (h >> 10) & 31, m = h & 0x3ff;
    uint32_t bits;
    if (e == 31)
        bits = s | 0x7f800000u | (m << 13);
    else if (e)
        bits = s | ((e + 112) << 23) | (m << 13);
    else if (m) {
        // A half subnormal is a normal number in 32 bits, so its exponent cannot simply be moved.
        // The scaling lets the float unit normalize it.
        float v = (float)m * (1.0f / 16777216.0f);   // m * 2^-24
        return s ? -v : v;
    } else
        bits = s;
    float v;
    memcpy(&v, &bits, 4);
    return v;
}

// An unsigned small float of 5 exponent bits and mbits mantissa bits.
float small_float(uint32_t v, int mbits)
{
    uint32_t e = (v >> mbits) & 31, m = v & ((1u << mbits) - 1);
    if (e == 31)
        return m ? NAN : INFINITY;
    // Exponent 0 has no implied leading one, so zero and the subnormals come out of the same
    // expression.
    if (!e)
        return ldexpf((float)m, -14 - mbits);
    return ldexpf(1.0f + (float)m / (float)(1u << mbits), (int)e - 15);
}

// ---- shared dump state ------------------------------------------------------------------
VkDumpShared g_shared;
// Held while dvma is created or destroyed. Jobs use dvma without it, since their buffers came from
// an allocator that already exists.
PlatMutex vma_lock;
VmaAllocator dvma;

// One image copy on its way to disk. vk_dump_copy_region allocates it, and job_free releases it,
// called from job_done or at shutdown.
struct Job {
    Job *prev, *next;   // the live list (live_lock)
    VkBuffer buf;
    VmaAllocation alloc;
    // Stays mapped for the life of the allocation, so it is never unmapped by hand.
    void* map;
    // Size of the copy, added to the in-flight counter at recording. job_free subtracts the same
    // number, so it must not change in between.
    uint64_t bytes;
    uint64_t est;
    // Points into the constant format table and is not owned.
    const VkDumpFmt* f;
    uint32_t w, h, d;
    // Name and directory are copies, because the job outlives the call that made it and the shared
    // directory may change before the picture is written.
    char name[160];
    char dir[401];
};
PlatMutex live_lock;
Job* live;

void live_add(Job* j)
{
    plat_mutex_lock(&live_lock);
    j->prev = nullptr;
    j->next = live;
    if (live)
        live->prev = j;
    live = j;
    plat_mutex_unlock(&live_lock);
}

// Unlinks the job, destroys its buffer and gives its bytes back to the in-flight counter. It is
// for jobs that were linked and counted. One that failed earlier is released with plain free, or
// the counter would drop below what was added.
void job_free(Job* j)
{
    plat_mutex_lock(&live_lock);
    if (j->prev)
        j->prev->next = j->next;
    else
        live = j->next;
    if (j->next)
        j->next->prev = j->prev;
    plat_mutex_unlock(&live_lock);
    if (j->buf)
        vmaDestroyBuffer(dvma, j->buf, j->alloc);
    g_shared.inflight.fetch_sub(j->bytes, std::memory_order_relaxed);
    free(j);
}

// lstat does not follow links, so a symbolic link at the path also counts as no regular file and
// is left alone. A path that does not exist goes straight to the writer.
void write_png(const char* path, const uint8_t* rgba, uint32_t w, uint32_t h)
{
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        rt_log("vk_dump: %s exists and is no regular file; left alone, no picture written", path);
        return;
    }
    rt_write_png(path, rgba, w, h);   // beside the path, renamed once complete
}

// "vk completion": the copy has landed.
void job_done(void* arg)
{
    Job* j = (Job*)arg;
    // On memory that is not host-coherent the CPU could still see old cache contents. This call
    // has to come before the first read of the mapping.
    vmaInvalidateAllocation(dvma, j->alloc, 0, VK_WHOLE_SIZE);
    const int two = vk_dump_mode_of(j->f) == 3;
    const size_t px = (size_t)j->w * j->h * j->d;
    // The slices of a 3D image lie side by side, so 64x32x4 gives a picture of 256x32. The extra
    // byte keeps the request above zero.
    uint8_t* rgba = (uint8_t*)malloc(px * 4 + 1);
    // Float formats get a second, tone-mapped picture, saved with the ending _tm. For the others
    // tm stays null.
    uint8_t* tm = two ? (uint8_t*)malloc(px * 4 + 1) : nullptr;
    if (!rgba || (two && !tm))
        rt_fatal("vk_dump: out of memory for %s", j->name);
    VkDumpImgStats st;
    vk_dump_img_convert(j->f, j->map, j->w, j->h, j->d, &st, rgba, tm);
    char path[640];
    snprintf(path, sizeof path, "%s/%s.png", j->dir, j->name);
    write_png(path, rgba, j->w * j->d, j->h);
    if (tm) {
        snprintf(path, sizeof path, "%s/%s_tm.png", j->dir, j->name);
        write_png(path, tm, j->w * j->d, j->h);
    }
    char line[512];
    vk_dump_img_line(line, sizeof line, j->name, j->w, j->h, j->d, st);
    // The lock keeps the file from being closed during the write. When the file is already closed
    // the line is dropped, though the pictures are written. The flush puts each line out at once,
    // so a later crash does not lose it.
    plat_mutex_lock(&g_shared.img_lock);
    if (g_shared.images_f) {
        fputs(line, g_shared.images_f);
        fflush(g_shared.images_f);
    }
    plat_mutex_unlock(&g_shared.img_lock);
    free(rgba);
    free(tm);
    // Last, since the name, the size and the mapped texels all belong to the job.
    job_free(j);
}


}  // namespace

// Creates a buffer for copies to land in, mapped for reading by the CPU. Returns 1 on success. On
// failure it returns 0 with buffer and allocation null and leaves *map unset.
int dump_host_buffer(uint64_t size, VkBuffer* buf, VmaAllocation* alloc, void** map)
{
    VmaAllocator va = dump_vma();
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    // Random access tells the allocator that the CPU will read, which favors cached memory. The
    // texels are read back one by one, so this matters for speed.
    ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    VmaAllocationInfo info{};
    *buf = VK_NULL_HANDLE;
    *alloc = nullptr;
    // A buffer that was created without a mapping is of no use here, so it is destroyed and
    // reported as a failure.
    if (vmaCreateBuffer(va, &bi, &ai, buf, alloc, &info) != VK_SUCCESS || !info.pMappedData) {
        if (*buf)
            vmaDestroyBuffer(va, *buf, *alloc);
        *buf = VK_NULL_HANDLE;
        *alloc = nullptr;
        return 0;
    }
    *map = info.pMappedData;
    return 1;
}

// Moves an image between layouts with a full barrier, which waits for all earlier commands and
// holds back all later ones. It needs no knowledge of how the image was last used.
void dump_layout_barrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags asp, VkImageLayout a, VkImageLayout b)
{
    VkImageMemoryBarrier2 ib{};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    ib.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    ib.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    ib.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    ib.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    ib.oldLayout = a;
    ib.newLayout = b;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = image;
    // Covers all mip levels and array layers, so the whole image must be in layout a, even when
    // one level is copied.
    ib.subresourceRange = {asp, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    VkDependencyInfo dep{};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &ib;
    rc_vkCmdPipelineBarrier2(cb, &dep);
}

// ---- formats and decoding ---------------------------------------------------------------
const VkDumpFmt* vk_dump_fmt_of(VkFormat f)
{
    // A linear search over 51 rows. A format outside the table gives null, and callers use that to
    // refuse the image.
    for (const VkDumpFmt& r : fmts)
        if (r.vk == f)
            return &r;
    return nullptr;
}

// Returns the table's name, or writes one such as "vk131" into tmp. In that case the pointer is
// good only as long as tmp is.
const char* vk_dump_fmt_name(VkFormat f, char (&tmp)[16])
{
    if (const VkDumpFmt* r = vk_dump_fmt_of(f))
        return r->name;
    snprintf(tmp, sizeof tmp, "vk%d", (int)f);
    return tmp;
}

// Picks how values become picture colors: 0 as they are, 1 signed values shifted to 0..1, 2
// integers divided by their largest, 3 floats with a second tone-mapped picture, 4 depth stretched
// over its range. A null format gives 0.
int vk_dump_mode_of(const VkDumpFmt* f)
{
    switch (f ? f->kind : 0) {
    case 1:
        return 1;
    case 2:
    case 3:
        return 2;
    case 4:
    case 7:
    case 8:
        return 3;
    case 10:
    case 11:
    case 12:
        return 4;
    default:
        return 0;
    }
}

// Writes one texel as four floats. The row must come from the table, and texel must have f->bytes
// readable bytes, at any alignment.
void vk_dump_decode(const VkDumpFmt* f, const void* texel, float o[4])
{
    const uint8_t* p = (const uint8_t*)texel;
    // Channels the format lacks read as 0 and alpha as 1.
    o[0] = o[1] = o[2] = 0.0f;
    o[3] = 1.0f;
    uint32_t w;
    switch (f->kind) {
    case 5:
    case 6:
        memcpy(&w, p, 4);
        for (int i = 0; i < 3; i++)
            o[i] = (float)((w >> (10 * i)) & 0x3ff) / 1023.0f;
        o[3] = (float)(w >> 30) / 3.0f;
        // Kind 6 keeps blue in the low ten bits, so the first and third value trade places.
        if (f->kind == 6) {
            float t = o[0];
            o[0] = o[2];
            o[2] = t;
        }
        break;
    case 7:
        memcpy(&w, p, 4);
        // Red and green have 11 bits with 6 of mantissa, blue has 10 bits with 5 of mantissa, and
        // none has a sign.
        o[0] = small_float(w & 0x7ff, 6);
        o[1] = small_float((w >> 11) & 0x7ff, 6);
        o[2] = small_float(w >> 22, 5);
        break;
    case 8: {
        memcpy(&w, p, 4);
        // The three mantissas share one exponent. Its bias of 15 and the 9 mantissa bits are taken
        // off together: exponent 16 with mantissa 256 gives 256 * 2^-8 = 1.0.
        int e = (int)(w >> 27) - 24;
        for (int i = 0; i < 3; i++)
            o[i] = ldexpf((float)((w >> (9 * i)) & 0x1ff), e);
        break;
    }
    case 9: {
        uint16_t v;
        memcpy(&v, p, 2);
        o[0] = (float)(v >> 11) / 31.0f;
        o[1] = (float)((v >> 5) & 63) / 63.0f;
        o[2] = (float)(v & 31) / 31.0f;
        break;
    }
    case 10: {
        uint16_t v;
        memcpy(&v, p, 2);
        o[0] = (float)v / 65535.0f;
        break;
    }
    case 11:
        memcpy(&w, p, 4);
        // Depth is in the low 24 bits, and the upper byte is masked off because it is not part of
        // the value.
        o[0] = (float)(w & 0xffffff) / 16777215.0f;
        break;
    case 12:
        memcpy(&o[0], p, 4);
        break;
    default: {
        const int cb = f->bits / 8;
        for (int i = 0; i < f->nc; i++) {
            uint32_t v = 0;
            // The channel's bytes go to the low end of v, which relies on a little-endian host.
            // The rest of v was zeroed before.
            memcpy(&v, p + (size_t)i * (size_t)cb, (size_t)cb);
            const int sh = 32 - f->bits;
            float x;
            switch (f->kind) {
            case 0:
                x = (float)((double)v / (double)((1ull << f->bits) - 1));
                break;
            case 1: {
                // Shifting up and back down spreads the sign bit: the byte 0xff becomes -1. With
                // 32 bits the shift is 0 and the value is taken as it stands.
                int32_t sv = sh ? (int32_t)(v << sh) >> sh : (int32_t)v;
                x = (float)((double)sv / (double)((1ull << (f->bits - 1)) - 1));
                // The lowest code lies just under -1: for 8 bits -128/127 is about -1.008, and
                // Vulkan defines it as -1.
                if (x < -1.0f)
                    x = -1.0f;
                break;
            }
            case 2:
                // A float holds whole numbers exactly up to 2^24, so larger integers are rounded
                // in the statistics and pictures.
                x = (float)v;
                break;
            case 3:
                x = (float)(sh ? (int32_t)(v << sh) >> sh : (int32_t)v);
                break;
            default:   // 4: floating
                if (f->bits == 16)
                    x = half_to_float((uint16_t)v);
                else
                    memcpy(&x, &v, 4);
                break;
            }
            o[i] = x;
        }
        if (f->bgr) {
            float t = o[0];
            o[0] = o[2];
            o[2] = t;
        }
        break;
    }
    }
}

// Counts different texels in the first y1 rows of each slice with an open-addressing hash set. It
// works on the raw bytes, so two encodings of the same value count as two. It returns 0 when the
// table cannot be allocated.
uint64_t vk_dump_distinct(const VkDumpFmt* f, const void* texels, uint32_t w, uint32_t h, uint32_t d, uint32_t y1)
{
    if (y1 > h)
        y1 = h;
    const uint64_t counted = (uint64_t)w * y1 * d;
    uint64_t size = 1024;
    // The size is a power of two so that a mask can replace the division, and at least twice the
    // texel count so that a probe finds a free slot. For 640x360 the count is 230400 and the table
    // gets 524288 slots.
    while (size < 2 * counted)
        size <<= 1;
    uint64_t* t = (uint64_t*)calloc(size, 8);
    if (!t)
        return 0;
    const uint64_t mask = size - 1;
    const size_t bpt = f->bytes;
    const size_t a_n = bpt < 8 ? bpt : 8;
    const uint8_t* p = (const uint8_t*)texels;
    uint64_t n = 0;
    for (uint32_t z = 0; z < d; z++)
        for (uint32_t y = 0; y < y1; y++)
            for (uint32_t x = 0; x < w; x++) {
                const uint8_t* q = p + (((size_t)z * h + y) * w + x) * bpt;
                uint64_t a = 0, b = 0;
                memcpy(&a, q, a_n);
                if (bpt > 8) {
                    memcpy(&b, q + 8, bpt - 8);
                    // The second half of a wide texel is multiplied before the xor. Without that,
                    // each texel with two equal halves would fold to 0.
                    b *= 0x9e3779b97f4a7c15ull;
                }
                uint64_t xv = a ^ b;
                // Zero marks a free slot, so keys are moved up by one. The all-ones value would
                // wrap to 0 and takes 1 instead.
                uint64_t key = xv == ~0ull ? 1 : xv + 1;
                // The shift takes bits from higher up in the product, where the multiplication has
                // mixed in more of the key.
                uint64_t at = ((key * 0xff51afd7ed558ccdull) >> 17) & mask;
                while (t[at] && t[at] != key)
                    at = (at + 1) & mask;
                if (!t[at]) {
                    t[at] = key;
                    n++;
                }
            }
    free(t);
    return n;
}

// Fills the statistics and the picture in two passes, since the scaling needs the range of the
// whole image first. rgba must hold w * d * h * 4 bytes, and so must rgba_tm, which may be null.
void vk_dump_img_convert(const VkDumpFmt* f, const void* texels, uint32_t w, uint32_t h, uint32_t d,
                         VkDumpImgStats* st, uint8_t* rgba, uint8_t* rgba_tm)
{
    const size_t W = (size_t)w * d;
    float* v = (float*)malloc(W * h * 16 + 16);
    if (!v)
        rt_fatal("vk_dump: out of memory");
    // Starting from the reversed infinities lets the first number replace both. A channel without
    // any number keeps minimum above maximum.
    for (int c = 0; c < 4; c++) {
        st->mn[c] = INFINITY;
        st->mx[c] = -INFINITY;
    }
    st->nan = 0;
    st->nx0 = UINT32_MAX;
    st->nx1 = st->ny0 = st->ny1 = 0;
    const uint8_t* p = (const uint8_t*)texels;
    for (uint32_t z = 0; z < d; z++)
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                // The source is packed slice after slice, while the output puts slices next to
                // each other. With w 4 and d 2, the texel x 1, y 2, z 1 goes to column 5 of row 2,
                // which is index 2 * 8 + 5 = 21.
                float* o = v + ((size_t)y * W + x + (size_t)w * z) * 4;
                vk_dump_decode(f, p + (((size_t)z * h + y) * w + x) * f->bytes, o);
                const uint32_t col = x + w * z;
                for (int c = 0; c < 4; c++) {
                    // NaN is counted per channel, so one texel can add up to four. It stays out of
                    // the range and becomes 0, so later arithmetic never meets it.
                    if (isnan(o[c])) {
                        // The top row has no sentinel as the left column does, so the first NaN
                        // sets it.
                        if (!st->nan)
                            st->ny0 = y;
                        st->nan++;
                        st->ny0 = y < st->ny0 ? y : st->ny0;
                        st->ny1 = y > st->ny1 ? y : st->ny1;
                        st->nx0 = col < st->nx0 ? col : st->nx0;
                        st->nx1 = col > st->nx1 ? col : st->nx1;
                        o[c] = 0.0f;
                        continue;
                    }
                    st->mn[c] = o[c] < st->mn[c] ? o[c] : st->mn[c];
                    st->mx[c] = o[c] > st->mx[c] ? o[c] : st->mx[c];
                }
            }
    if (!st->nan)
        st->nx0 = 0;

    const int mode = vk_dump_mode_of(f);
    float S = 1.0f;
    if (mode == 2 && f->nc) {
        // Alpha is left out of the scale because it is not in the picture.
        const int upto = f->nc == 1 ? 1 : f->nc == 2 ? 2 : 3;
        float m = 0.0f;
        for (int c = 0; c < upto; c++) {
            if (!(st->mn[c] <= st->mx[c]))
                continue;   // no texel
            m = fmaxf(m, fmaxf(fabsf(st->mn[c]), fabsf(st->mx[c])));
        }
        // The divisor is at least 1, so small integers are not blown up. A range of -20 to 50
        // gives 50, and negative values end up black.
        S = m < 1.0f ? 1.0f : m;
    }
    const float lo = st->mn[0], span = st->mx[0] - st->mn[0];
    auto to8 = [](float x) -> uint8_t {
        // Written as a negation so that NaN, which can come from dividing infinities, also gives 0
        // rather than an undefined conversion.
        if (!(x > 0.0f))
            return 0;
        if (x >= 1.0f)
            return 255;
        return (uint8_t)(x * 255.0f + 0.5f);
    };
    for (size_t i = 0; i < W * h; i++) {
        const float* o = v + i * 4;
        float c3[3];
        for (int c = 0; c < 3; c++)
            c3[c] = f->nc == 1 ? o[0] : o[c];
        float a[3], b[3];
        for (int c = 0; c < 3; c++) {
            float x = c3[c];
            switch (mode) {
            case 1:
                x = x / 2.0f + 0.5f;
                break;
            case 2:
                x = x / S;
                break;
            case 4:
                // Depth often fills a thin band, so it is stretched: with a range of 0.9 to 1.0, a
                // depth of 0.95 becomes mid-gray. A flat image has no span and comes out black
                // instead of dividing by zero.
                x = span > 0.0f ? (x - lo) / span : 0.0f;
                break;
            default:
                break;
            }
            a[c] = x;
            // v / (1 + v) for v > 0; infinity goes to its limit 1.
            b[c] = c3[c] > 0.0f ? (isinf(c3[c]) ? 1.0f : c3[c] / (1.0f + c3[c])) : 0.0f;
        }
        for (int c = 0; c < 3; c++)
            rgba[i * 4 + c] = to8(a[c]);
        // The picture is opaque, so a low alpha cannot hide its colors. The range of alpha is in
        // the statistics line.
        rgba[i * 4 + 3] = 255;
        if (mode == 3 && rgba_tm) {
            for (int c = 0; c < 3; c++)
                rgba_tm[i * 4 + c] = to8(b[c]);
            rgba_tm[i * 4 + 3] = 255;
        }
    }
    free(v);
    st->distinct = vk_dump_distinct(f, texels, w, h, d, h);
    // The top quarter is counted by itself, with at least one row: 720 rows give 180, and 3 rows
    // give 1.
    st->top = vk_dump_distinct(f, texels, w, h, d, h < 4 ? 1 : h / 4);
}

// Formats one line ending in a newline. A text that does not fit is cut off and stays without the
// newline.
void vk_dump_img_line(char* out, size_t cap, const char* name, uint32_t w, uint32_t h, uint32_t d,
                      const VkDumpImgStats& st)
{
    int n = snprintf(out, cap, "%s %ux%ux%u min %g %g %g %g max %g %g %g %g distinct %llu top-quarter %llu nan %llu",
                     name, w, h, d, (double)st.mn[0], (double)st.mn[1], (double)st.mn[2], (double)st.mn[3],
                     (double)st.mx[0], (double)st.mx[1], (double)st.mx[2], (double)st.mx[3],
                     (unsigned long long)st.distinct, (unsigned long long)st.top, (unsigned long long)st.nan);
    if (n < 0 || (size_t)n >= cap)
        return;
    // The box around the NaN values is in picture columns, so in a 3D image x includes the slice
    // offset.
    if (st.nan)
        n += snprintf(out + n, cap - (size_t)n, " in %u,%u-%u,%u", st.nx0, st.ny0, st.nx1, st.ny1);
    if (n >= 0 && (size_t)n + 1 < cap) {
        out[n] = '\n';
        out[n + 1] = 0;
    }
}

// ---- read-back ------------------------------------------------------------------------
const char* vk_dump_copy_region(const VkRtstatsAt& at, const VkDumpRead& r, int* recorded)
{
    // The function returns null once the copy is recorded, or else a fixed text with the reason.
    // The refusals come before anything is recorded or counted, so a refused image leaves no trace
    // in the command buffer or the counters.
    const VkDumpFmt* f = vk_dump_fmt_of(r.vf);
    if (!f)
        return "format not decoded";
    const uint64_t texels = (uint64_t)r.w * r.h * r.d;
    // Outside the frame being dumped, images of up to 65536 texels still pass, for example
    // 256x256.
    if (dump_now() != g_shared.dump_frame.load(std::memory_order_relaxed) && texels > 65536)
        return "logged frame, large image";
    VkImageAspectFlags asp;
    // Depth wins when an image has both depth and stencil, as a buffer copy may name just one of
    // them.
    if (r.aspect & VK_IMAGE_ASPECT_DEPTH_BIT)
        asp = VK_IMAGE_ASPECT_DEPTH_BIT;
    else if (r.aspect == VK_IMAGE_ASPECT_COLOR_BIT)
        asp = VK_IMAGE_ASPECT_COLOR_BIT;
    else
        return "stencil only";
    const int mode = vk_dump_mode_of(f);
    // An upper estimate for an uncompressed PNG: four bytes per pixel, one filter byte per row and
    // some room for headers. 64x64 gives 64 * 257 + 128 = 16576. It is doubled when there are two
    // pictures.
    uint64_t est = (uint64_t)r.h * ((uint64_t)r.w * r.d * 4 + 1) + 128;
    if (mode == 3)
        est *= 2;
    if (g_shared.png_bytes.load(std::memory_order_relaxed) + est > g_shared.png_cap)
        return "PNG cap reached";
    const uint64_t size = texels * f->bytes;
    if (g_shared.inflight.load(std::memory_order_relaxed) + size > g_shared.inflight_cap)
        return "too many copies in flight";
    if (!size || !at.cb)
        return "host buffer allocation failed";
    Job* j = (Job*)calloc(1, sizeof(Job));
    if (!j)
        rt_fatal("vk_dump: out of memory");
    // The job is not yet linked or counted here, so plain free is right and job_free would be
    // wrong.
    if (!dump_host_buffer(size, &j->buf, &j->alloc, &j->map)) {
        free(j);
        return "host buffer allocation failed";
    }
    j->bytes = size;
    j->est = est;
    j->f = f;
    j->w = r.w;
    j->h = r.h;
    j->d = r.d;
    snprintf(j->name, sizeof j->name, "%s", r.name ? r.name : "image");
    snprintf(j->dir, sizeof j->dir, "%s", g_shared.dir);

    // An image already in the general layout needs only a memory barrier so that earlier writes
    // are visible to the copy. Any other layout is changed here and put back after the copy, so
    // the commands that follow find the image as they expect it.
    const int moved = r.layout != VK_IMAGE_LAYOUT_GENERAL;
    if (moved)
        dump_layout_barrier(at.cb, r.image, r.layout_aspect ? r.layout_aspect : asp, r.layout, VK_IMAGE_LAYOUT_GENERAL);
    else
        vk_cmd_memory_barrier(at.cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    // Row length and image height stay 0, which means tightly packed, as the decoder assumes. The
    // buffer is sized from w, h and d, so the box of ew, eh and ed must fit in it.
    VkBufferImageCopy c{};
    c.imageSubresource = {asp, r.level, r.layer, 1};
    c.imageOffset = {r.x, r.y, r.z};
    c.imageExtent = {r.ew, r.eh, r.ed};
    rc_vkCmdCopyImageToBuffer(at.cb, r.image, VK_IMAGE_LAYOUT_GENERAL, j->buf, 1, &c);
    // Waiting on the fence alone does not make the copied bytes visible to the CPU. This barrier
    // does.
    vk_cmd_memory_barrier(at.cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    // Counts the commands recorded: the first barrier, the copy and the host barrier, plus one
    // when the layout is put back.
    int n = 3;
    if (moved) {
        dump_layout_barrier(at.cb, r.image, r.layout_aspect ? r.layout_aspect : asp, VK_IMAGE_LAYOUT_GENERAL, r.layout);
        n++;
    }
    if (recorded)
        *recorded += n;
    // Counters and list entry come before the completion is registered. job_done may run on its
    // thread at once, and it subtracts the bytes, unlinks the job and frees it, so j must not be
    // touched after that.
    g_shared.png_bytes.fetch_add(est, std::memory_order_relaxed);
    g_shared.inflight.fetch_add(size, std::memory_order_relaxed);
    live_add(j);
    vk_completion_add(at.fence, job_done, j);
    return nullptr;
}

uint64_t vk_dump_png_bytes(void) { return g_shared.png_bytes.load(std::memory_order_relaxed); }
uint64_t vk_dump_inflight(void) { return g_shared.inflight.load(std::memory_order_relaxed); }

// ---- shared state ---------------------------------------------------------------------
VkDumpShared& dump_shared(void) { return g_shared; }

// The counter holds finished frames, so one more is the number of the frame in progress.
uint64_t dump_now(void) { return gfx_counters.frames.load(std::memory_order_relaxed) + 1; }

// Creates the allocator on first use, under the lock so that two threads cannot both make one. A
// missing context or a failed creation is fatal, so callers need no null check.
VmaAllocator dump_vma(void)
{
    plat_mutex_lock(&vma_lock);
    if (!dvma) {
        VkCtx* c = vk_ctx();
        VmaVulkanFunctions fn{};
        // These two lookups are enough for the allocator to fetch the other Vulkan functions by
        // itself.
        fn.vkGetInstanceProcAddr = vkGetInstanceProcAddr;
        fn.vkGetDeviceProcAddr = vkGetDeviceProcAddr;
        VmaAllocatorCreateInfo ai{};
        ai.vulkanApiVersion = VK_API_VERSION_1_3;
        if (c) {
            ai.physicalDevice = c->phys;
            ai.device = c->device;
            ai.instance = c->instance;
        }
        ai.pVulkanFunctions = &fn;
        if (!c || vmaCreateAllocator(&ai, &dvma) != VK_SUCCESS)
            rt_fatal("vk_dump: vmaCreateAllocator failed");
    }
    VmaAllocator a = dvma;
    plat_mutex_unlock(&vma_lock);
    return a;
}

// Opens a temporary file beside the path and writes its name to tmp. Pass that name on to
// dump_commit, which moves the finished file over the path. Returns null when the path is
// something other than a regular file or the open fails.
FILE* dump_create(const char* path, char* tmp, size_t cap)
{
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        rt_log("vk_dump: %s exists and is no regular file; left alone", path);
        return nullptr;
    }
    snprintf(tmp, cap, "%s.%d.part", path, (int)plat_process_id());
    return fopen(tmp, "wb");
}

// Takes over f and closes it on success and failure alike. A file that could not be finished or
// moved is deleted, so whatever was at the path before remains.
int dump_commit(FILE* f, const char* tmp, const char* path)
{
    // A write that failed earlier (a full disk) leaves the error flag set;
    // fclose alone would see only the last flush.
    int ok = !ferror(f);
    // fclose stands first in the condition, so the file is closed even when an error was already
    // seen.
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        rt_log("vk_dump: cannot finish %s", path);
        plat_file_delete(tmp);
        return 0;
    }
    if (!plat_file_replace(tmp, path)) {
        rt_log("vk_dump: cannot put %s in place", path);
        plat_file_delete(tmp);
        return 0;
    }
    return 1;
}

// Opens a new images file and finishes the one that was open before. If the new one cannot be
// created, 0 is returned and the old one stays in use.
int dump_images_open(const char* dir)
{
    char path[620], tmp[640];
    if (snprintf(path, sizeof path, "%s/images.txt", dir) >= (int)sizeof path)
        return 0;
    FILE* f = dump_create(path, tmp, sizeof tmp);
    if (!f)
        return 0;
    // File and names change together under the lock, so job_done sees either the old file or the
    // new one. The old names are saved first because they are needed to commit it, which happens
    // outside the lock to keep disk work from blocking the completion thread.
    plat_mutex_lock(&g_shared.img_lock);
    FILE* old = g_shared.images_f;
    g_shared.images_f = f;
    char old_tmp[640], old_path[620];
    memcpy(old_tmp, g_shared.images_tmp, sizeof old_tmp);
    memcpy(old_path, g_shared.images_path, sizeof old_path);
    memcpy(g_shared.images_path, path, sizeof path);
    memcpy(g_shared.images_tmp, tmp, sizeof tmp);
    plat_mutex_unlock(&g_shared.img_lock);
    if (old)
        dump_commit(old, old_tmp, old_path);
    return 1;
}

void dump_images_close(void)
{
    plat_mutex_lock(&g_shared.img_lock);
    FILE* f = g_shared.images_f;
    // Once this is null job_done skips its line, so the file can be closed after the lock is
    // released.
    g_shared.images_f = nullptr;
    char tmp[640], path[620];
    memcpy(tmp, g_shared.images_tmp, sizeof tmp);
    memcpy(path, g_shared.images_path, sizeof path);
    plat_mutex_unlock(&g_shared.img_lock);
    if (f)
        dump_commit(f, tmp, path);
}

// Like dump_images_close up to the unlock, but the temporary file is deleted, and a finished file
// at the path is left as it was.
void dump_images_discard(void)
{
    plat_mutex_lock(&g_shared.img_lock);
    FILE* f = g_shared.images_f;
    g_shared.images_f = nullptr;
    char tmp[640];
    memcpy(tmp, g_shared.images_tmp, sizeof tmp);
    plat_mutex_unlock(&g_shared.img_lock);
    if (f) {
        fclose(f);
        plat_file_delete(tmp);
    }
}

// Frees the jobs that are left, without writing them. Their completions must not run afterwards,
// since they hold pointers to the freed jobs, and the GPU must be done with the buffers.
void dump_img_shutdown(void)
{
    for (;;) {
        // Only the head is read under the lock, because job_free takes the same lock itself. Each
        // round removes that head, so the loop ends.
        plat_mutex_lock(&live_lock);
        Job* j = live;
        plat_mutex_unlock(&live_lock);
        if (!j)
            break;
        job_free(j);
    }
    // The allocator goes last, as the buffers above must be destroyed through it. A later dump_vma
    // call would create a new one.
    plat_mutex_lock(&vma_lock);
    if (dvma)
        vmaDestroyAllocator(dvma);
    dvma = VK_NULL_HANDLE;
    plat_mutex_unlock(&vma_lock);
}

// A cap of 0 picks the default, 1 GiB in flight and 2 GiB of PNG data. The in-flight count is not
// reset, because copies still running will subtract their bytes later.
int vk_dump_test_open(const char* dir, uint64_t inflight_cap, uint64_t png_cap)
{
    plat_file_mkdir_p(dir);
    snprintf(g_shared.dir, sizeof g_shared.dir, "%s", dir);
    g_shared.inflight_cap = inflight_cap ? inflight_cap : 1ull << 30;
    g_shared.png_cap = png_cap ? png_cap : 2ull << 30;
    g_shared.png_bytes.store(0);
    // Makes the current frame the dumped one, so large images are not refused in it.
    g_shared.dump_frame.store(dump_now());
    return dump_images_open(dir);
}

void vk_dump_test_close(void)
{
    // Comes before the close so that copies still outstanding can add their lines. After the close
    // job_done would find no file and drop them.
    vk_sync_finish();
    dump_images_close();
}

