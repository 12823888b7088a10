// "--probe-fsr-fg": frame generation through the FidelityFX entry of the
// temporal upscaler on the real device, without the game. Synthetic mode
// renders a small analytic scene (a textured road scrolling under a fixed box
// with a fixed shadow band) on the CPU and compares the generated in-between
// picture with the scene at the half-way time; raw mode feeds depth and
// motion captures from files and only times the calls. Exit 0 passed, 1
// failed. This program has no FidelityFX frame generation, so the run fails
// at that check by design (or earlier, at the library's load).
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/base/cfg.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_rec.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "platform/platform.h"
#include "probes/fsr_probe_knobs.h"
#include "probes/probe_check.h"
#include "probes/probes.h"

// Leaves the enclosing function with 1, so it fits only functions where 1 means failure, such as
// run_fsr_fg. The helpers here that return 1 for success can't use it. The condition's source text
// is printed as it stands, so renaming a helper used in a check changes the message.
#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            printf("probe-fsr-fg: FAILED line %d: %s\n", __LINE__, #cond);   \
            return 1;                                                        \
        }                                                                    \
    } while (0)

namespace {

int probe_width = 256, probe_height = 128;
// Pixels per frame, pointing from a road point's current place to its place one frame earlier. The
// defaults -4, 2 therefore make the road move 4 pixels right and 2 up each frame, since y grows
// downwards.
float motion_x = -4.0f, motion_y = 2.0f;
int opaque_shadow = 0, still_images = 0, constant_vector = 0;
float vector_x = 0, vector_y = 0;

// Half-open ranges: the box is 48 pixels wide and 50 high. It takes no time argument, so the box
// stays put in every frame.
int in_box(int x, int y)
{
    return x >= 104 && x < 152 && y >= 28 && y < 78;
}
// Rows 76 and 77 overlap the box, and the box wins there. That keeps box, band and road disjoint,
// so each pixel falls in exactly one error class later.
int in_band(int x, int y)
{
    return x >= 88 && x < 168 && y >= 76 && y < 98 && !in_box(x, y);
}

// The first query only fetches the family count and the second fills the array. A family with zero
// valid timestamp bits can't write timestamps, and the period check keeps the tick-to-time
// conversion meaningful.
int queue_timestamps(VkCtx* c)
{
    uint32_t n = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(c->phys, &n, nullptr);
    std::vector<VkQueueFamilyProperties> q(n);
    vkGetPhysicalDeviceQueueFamilyProperties(c->phys, &n, q.data());
    return c->gfx_family < n && q[c->gfx_family].timestampValidBits > 0 && c->props.limits.timestampPeriod > 0;
}

// Returns 1 only when recording ended cleanly, the submit was accepted and the fence signalled
// within 10 seconds; a timeout counts as failure. The fence must be unsignalled on entry. Only the
// submit is under the queue lock, so other users of the queue aren't held up during the wait.
int finish(VkCtx* c, VkCommandBuffer cb, VkFence fence)
{
    if (vkEndCommandBuffer(cb) != VK_SUCCESS)
        return 0;
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    vk_queue_lock();
    VkResult r = vkQueueSubmit(c->gfx_queue, 1, &si, fence);
    vk_queue_unlock();
    return r == VK_SUCCESS && vkWaitForFences(c->device, 1, &fence, VK_TRUE, 10000000000ull) == VK_SUCCESS;
}

double ms_since(uint64_t t0)
{
    return (double)(plat_now_ns() - t0) / 1e6;
}

struct Stat {
    // lo starts at infinity so that the first sample always replaces it. hi starts at 0, which
    // suits the nonnegative durations collected here and lets callers print it directly when there
    // are no samples; the smallest value must be read through min(), which turns the empty case
    // into 0.
    double sum = 0, lo = INFINITY, hi = 0;
    int n = 0;
    void add(double v)
    {
        sum += v;
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
        n++;
    }
    double mean() const { return n ? sum / n : 0; }
    double min() const { return n ? lo : 0; }
};

}  // namespace

// Converts by hand with round-to-nearest, ties to even, and keeps the sign of zero. For example
// -4.0f has exponent field 129 and mantissa 0, so ex is 17, h is 17 << 10 = 0x4400, and the result
// with the sign is 0xC400.
uint16_t probe_half(float f)
{
    uint32_t x;
    memcpy(&x, &f, 4);
    uint32_t sign = (x >> 16) & 0x8000u, e = (x >> 23) & 0xff, m = x & 0x7fffffu;
    // A NaN gets the 0x200 bit set, because its payload could shift down to zero and the result
    // would then read as infinity.
    if (e == 0xff)
        return (uint16_t)(sign | 0x7c00u | (m ? 0x200u | (m >> 13) : 0));
    int ex = (int)e - 127 + 15;
    if (ex >= 31)
        return (uint16_t)(sign | 0x7c00u);
    // Too small for a normal half, so the implicit leading one is made explicit and the mantissa
    // is shifted into subnormal position. Below 2^-25 everything rounds to signed zero. At ex =
    // -10 the shift is 24: exactly 2^-25 is a tie and goes to the even 0, while anything above it
    // becomes 1, the smallest subnormal.
    if (ex <= 0) {
        if (ex < -10)
            return (uint16_t)sign;
        m |= 0x800000u;
        int shift = 14 - ex;
        uint32_t half = m >> shift, rest = m & ((1u << shift) - 1), mid = 1u << (shift - 1);
        if (rest > mid || (rest == mid && (half & 1)))
            half++;
        // Rounding 0x3ff up gives 0x400, which is already the encoding of the smallest normal
        // half, so the carry needs no special case.
        return (uint16_t)(sign | half);
    }
    // The low 13 mantissa bits are lost, and 0x1000 is exactly half a step. 65520 shows the upper
    // edge: h is 0x7bff with rest 0x1000, a tie on an odd value, so it rounds up to 0x7c00,
    // infinity. 65504 has rest 0 and stays 0x7bff.
    uint32_t h = ((uint32_t)ex << 10) | (m >> 13), rest = m & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1)))
        h++;   // a carry into the exponent is right, up to infinity
    return (uint16_t)(sign | h);
}

// Exact in this direction, since every half value fits in a float. Normal exponents are rebased by
// 112, the difference between the biases 127 and 15.
float probe_float_of_half(uint16_t h)
{
    uint32_t sign = (uint32_t)(h & 0x8000u) << 16, e = (h >> 10) & 0x1f, m = h & 0x3ffu, x;
    if (e == 0x1f)
        x = sign | 0x7f800000u | (m << 13);
    else if (e)
        x = sign | ((e + 112) << 23) | (m << 13);
    else if (!m)
        x = sign;
    else {
        // A subnormal half is normal as a float, so the mantissa is shifted until its leading one
        // reaches bit 10 and the exponent drops by one per shift. For h = 1 that takes 10 shifts,
        // giving exponent field 103, which is 2^-24.
        int k = 0;
        while (!(m & 0x400u)) {
            m <<= 1;
            k++;
        }
        x = sign | ((uint32_t)(113 - k) << 23) | ((m & 0x3ffu) << 13);
    }
    float f;
    memcpy(&f, &x, 4);
    return f;
}

// Value of colour channel k at pixel (x, y) and time t in frames. It is evaluated directly, so a
// fractional t is as exact as a whole one; the upload loop and the midpoint comparison both rely
// on this one function. The box ignores t and ranges over 60..219: at (104, 28) with k = 0, 452 %
// 160 + 60 is 192.
int probe_fsr_fg_channel(int x, int y, int k, float t)
{
    if (in_box(x, y))
        return ((k + 3) * x + (k + 5) * y) % 160 + 60;
    int band = in_band(x, y);
    // An opaque band hides the road completely, so nothing inside it moves. Otherwise the band is
    // the road at a quarter of its brightness: its outline is fixed while the texture under it
    // scrolls.
    if (opaque_shadow && band)
        return 32;
    double p = x + t * motion_x, a = y + t * motion_y;
    // The amplitudes add up to 96 around 128, so the road stays within 32..224 and the darkened
    // band within 8..56; nothing wraps in the final conversion.
    double v = 128 + 35 * sin(0.13 * p + 0.031 * a + k) + 33 * cos(0.017 * p + 0.19 * a + 0.7 * k) +
               28 * sin(0.071 * p - 0.11 * a);
    if (band)
        v *= 0.25;
    return (int)v & 0xff;
}

// Sets the state that probe_fsr_fg_channel reads, so the scene can be evaluated without a device
// run. A later run_fsr_fg replaces both flags from the knobs but keeps this motion unless a shift
// is given.
void probe_fsr_fg_scene(int opaque, int still, float mx, float my)
{
    opaque_shadow = opaque;
    still_images = still;
    motion_x = mx;
    motion_y = my;
}

int probe_fsr_fg_parse_pair(const char* s, float* x, float* y)
{
    // Catches trailing text: "1,2x" converts three items and is refused, while "1,2 " still gives
    // two because the format skips white space first. x and y may already be written when the
    // result is 0.
    char extra;
    return sscanf(s, "%f,%f %c", x, y, &extra) == 2;
}

// Accepts decimal numbers separated by commas, with blanks allowed around each, and keeps their
// order and duplicates: "3, 5,5" gives 3, 5, 5. *out and *count are written only on success, and
// the caller then releases the list with free.
int probe_fsr_fg_parse_frames(const char* s, unsigned** out, int* count)
{
    if (!s || !*s) {
        printf("probe-fsr-fg: raw mode needs QELT_FSR_PROBE_FRAMES (a suffix or comma-separated suffixes)\n");
        return 0;
    }
    std::vector<unsigned> v;
    for (const char* p = s;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        const char* start = p;
        while (*p && *p != ',' && *p != ' ' && *p != '\t')
            p++;
        const char* end = p;
        while (*p == ' ' || *p == '\t')
            p++;
        // An empty item covers ",", "1,,2" and a trailing comma, since the loop comes round again
        // after each comma. The second test refuses two numbers parted only by blanks, such as "1
        // 2".
        if (start == end || (*p && *p != ',')) {
            printf("probe-fsr-fg: malformed raw frame suffix list '%s' at '%s'\n", s, start == end ? start : p);
            return 0;
        }
        unsigned long long n = 0;
        const char* q = start;
        // Stopping as soon as n reaches 2^31 keeps the multiplication far from overflowing 64
        // bits, however many digits follow. 2147483647 is the largest suffix accepted.
        for (; q < end && *q >= '0' && *q <= '9' && n < (1ull << 31); q++)
            n = n * 10 + (unsigned)(*q - '0');
        if (q != end || n >= (1ull << 31)) {
            printf("probe-fsr-fg: raw frame suffix '%.*s' is not a nonnegative decimal integer\n",
                   (int)(end - start), start);
            return 0;
        }
        // Tested before the push, so a list of exactly 4096 entries still passes.
        if (v.size() >= 4096) {
            printf("probe-fsr-fg: raw frame suffix list exceeds %d entries\n", 4096);
            return 0;
        }
        v.push_back((unsigned)n);
        if (!*p)
            break;
        p++;
    }
    unsigned* list = static_cast<unsigned*>(malloc(v.size() * sizeof(unsigned)));
    if (!list) {
        printf("probe-fsr-fg: raw mode could not allocate its frame list\n");
        return 0;
    }
    memcpy(list, v.data(), v.size() * sizeof(unsigned));
    *out = list;
    *count = (int)v.size();
    return 1;
}

// Reads <prefix>/<kind><frame>.bin, for example cap/z12.bin. The file must hold two 32-bit words,
// width and height in the machine's byte order, and then exactly `bytes` bytes. Returns 1 only if
// all of that holds; on failure dst may be partly overwritten.
int probe_fsr_fg_read_raw(const char* prefix, char kind, unsigned frame, int W, int H, uint8_t* dst, size_t bytes)
{
    size_t n = strlen(prefix);
    const char* sep = n && (prefix[n - 1] == '/' || prefix[n - 1] == '\\') ? "" : "/";
    // The first snprintf call only measures, so the path has no fixed length limit. A negative
    // length leaves path null and takes the same exit as a failed allocation.
    int len = snprintf(nullptr, 0, "%s%s%c%u.bin", prefix, sep, kind, frame);
    char* path = len >= 0 ? static_cast<char*>(malloc((size_t)len + 1)) : nullptr;
    if (!path) {
        printf("probe-fsr-fg: raw input path for %c%u.bin is too long\n", kind, frame);
        return 0;
    }
    snprintf(path, (size_t)len + 1, "%s%s%c%u.bin", prefix, sep, kind, frame);
    int ok = 0;
    FILE* f = fopen(path, "rb");
    uint32_t hw[2];
    if (!f) {
        printf("probe-fsr-fg: raw input missing or unreadable: %s\n", path);
    } else if (fread(hw, 4, 2, f) != 2) {
        printf("probe-fsr-fg: raw input %s is short: missing u32 width,height header\n", path);
    } else if (hw[0] != (uint32_t)W || hw[1] != (uint32_t)H) {
        printf("probe-fsr-fg: raw input %s is malformed: header %ux%u, expected %ux%u\n", path, hw[0], hw[1],
               (unsigned)W, (unsigned)H);
    } else {
        size_t got = fread(dst, 1, bytes, f);
        if (got != bytes) {
            printf("probe-fsr-fg: raw input %s is short: %zu field bytes, expected %zu\n", path, got, bytes);
        } else {
            // One more read proves that the file ends here. fgetc returns EOF for a read error as
            // well, so ferror has to tell the two apart.
            int extra = fgetc(f);
            if (extra != EOF)
                printf("probe-fsr-fg: raw input %s is malformed: extra data after %zu field bytes\n", path, bytes);
            else if (ferror(f))
                printf("probe-fsr-fg: raw input %s failed while checking its length\n", path);
            else
                ok = 1;
        }
    }
    // A failed close is reported only when everything before it worked; otherwise a message has
    // already been printed.
    if (f && fclose(f) != 0 && ok) {
        printf("probe-fsr-fg: raw input %s could not be closed after reading\n", path);
        ok = 0;
    }
    free(path);
    return ok;
}

namespace {

// The names the checks print.
int parse_raw_frames(const char* s, unsigned** out, int* count)
{
    return probe_fsr_fg_parse_frames(s, out, count);
}
int parse_pair(const char* s, float* x, float* y)
{
    return probe_fsr_fg_parse_pair(s, x, y);
}
int read_raw(const char* prefix, char kind, unsigned frame, int W, int H, uint8_t* dst, size_t bytes)
{
    return probe_fsr_fg_read_raw(prefix, kind, frame, W, H, dst, bytes);
}

int run_fsr_fg(void)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    fsr_probe_knobs_read();
    const FsrProbeKnobs& knobs = fsr_probe_knobs();
    const char* raw_prefix = knobs.input_prefix;
    // A nonempty input prefix alone selects raw mode.
    int raw = raw_prefix && *raw_prefix;
    const char* size = knobs.size;
    int& W = probe_width;
    int& H = probe_height;
    if (size && *size) {
        CHECK(sscanf(size,"%dx%d",&probe_width,&probe_height) == 2);
        // The lower bound keeps the box and the band, which end before x = 168 and y = 98, inside
        // the compared area, which reaches x = 240 and y = 112 at the smallest size.
        CHECK(W >= 256 && H >= 128 && W <= 4096 && H <= 2160);
    } else if (raw) {
        W = 2560, H = 1440;
    }
    unsigned* raw_frames = nullptr;
    int raw_count = 0, last_frame = 20;
    const char* frames = knobs.frames;
    if (raw) {
        // A size knob is still honoured in raw mode up to this point, so any other size fails here
        // instead of being ignored.
        CHECK(W == 2560 && H == 1440);
        CHECK(parse_raw_frames(frames, &raw_frames, &raw_count));
    } else {
        // last_frame is an index, so the default 20 runs 21 frames. Text that isn't a number
        // becomes 0 in atoi and fails the range check.
        if (frames && *frames)
            last_frame = atoi(frames);
        CHECK(last_frame >= 2 && last_frame <= 60);
    }
    vk_set_offscreen();   // draws and presents nothing
    CHECK(vk_init());
    VkCtx* c = vk_ctx();
    printf("probe-fsr-fg: Vulkan validation active %d\n", c->validation);
    // When validation was asked for but isn't active, the run fails, as a zero error count would
    // then prove nothing.
    if (cfg_bool("QELT_VK_VALIDATION"))
        CHECK(c->validation);
    CHECK(vk_tmp_ffx_load());
    int saved = rec_suspend();
    const char* mode = knobs.mv;
    if (!mode || !*mode)
        mode = "geometry";
    CHECK(!strcmp(mode, "geometry") || !strcmp(mode, "image") || !strcmp(mode, "zero"));
    opaque_shadow = knobs.opaque;
    still_images = knobs.still;
    const char* shift = knobs.shift;
    if (shift && *shift) {
        CHECK(sscanf(shift,"%f,%f",&motion_x,&motion_y) == 2);
        CHECK(isfinite(motion_x) && isfinite(motion_y) && fabsf(motion_x) <= 128 && fabsf(motion_y) <= 128 && motion_x == roundf(motion_x) && motion_y == roundf(motion_y));
    }
    const char* vector = knobs.vector;
    if (vector && *vector) {
        CHECK(parse_pair(vector, &vector_x, &vector_y));
        // 65504 is the largest finite half, so probe_half can't turn an accepted vector into
        // infinity.
        CHECK(isfinite(vector_x) && isfinite(vector_y) && fabsf(vector_x) <= 65504 && fabsf(vector_y) <= 65504);
        constant_vector = 1;
    }
    if (raw)
        printf("probe-fsr-fg: raw capture inputs from %s (%d frame%s)\n", raw_prefix, raw_count,
               raw_count == 1 ? "" : "s");

    // All four pictures use 4 bytes per pixel, so one size serves as the stride between sections
    // of the staging buffer: section 0 is copied to the colour image, 1 to depth, 2 to vectors,
    // and 3 receives the output. At 256x128 each section is 131072 bytes.
    const size_t BYTES = (size_t)W * H * 4;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = BYTES * 4;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo host{};
    host.usage = VMA_MEMORY_USAGE_AUTO;
    // The CPU both writes inputs and reads the result through this mapping, hence random access
    // instead of write-only.
    host.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    VkBuffer staging = VK_NULL_HANDLE;
    VmaAllocation memory = nullptr;
    VmaAllocationInfo map{};
    CHECK(vmaCreateBuffer(c->vma, &bi, &host, &staging, &memory, &map) == VK_SUCCESS);
    uint8_t* bytes = static_cast<uint8_t*>(map.pMappedData);
    // The index here is also the index into images, views and the staging sections; reordering one
    // means reordering all.
    const VkFormat fmts[4] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R32_SFLOAT, VK_FORMAT_R16G16_SFLOAT,
                              VK_FORMAT_R8G8B8A8_UNORM};
    VkImage images[4] = {};
    VmaAllocation allocations[4] = {};
    VkImageView views[4] = {};
    VmaAllocationCreateInfo device{};
    device.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    for (int i = 0; i < 4; i++) {
        VkImageCreateInfo im{};
        im.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        im.imageType = VK_IMAGE_TYPE_2D;
        im.format = fmts[i];
        im.extent = {(uint32_t)W, (uint32_t)H, 1};
        im.mipLevels = im.arrayLayers = 1;
        im.samples = VK_SAMPLE_COUNT_1_BIT;
        im.tiling = VK_IMAGE_TILING_OPTIMAL;
        im.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                   VK_IMAGE_USAGE_STORAGE_BIT;
        CHECK(vmaCreateImage(c->vma, &im, &device, &images[i], &allocations[i], NULL) == VK_SUCCESS);
        VkImageViewCreateInfo v{};
        v.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        v.image = images[i];
        v.viewType = VK_IMAGE_VIEW_TYPE_2D;
        v.format = fmts[i];
        v.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        CHECK(vkCreateImageView(c->device, &v, NULL, &views[i]) == VK_SUCCESS);
    }
    VkCommandPool pool;
    VkCommandBuffer cb;
    VkFence fence;
    CHECK(probe_cmd_make(c->device, c->gfx_family, &pool, &cb, &fence));
    VkQueryPool timing_pool = VK_NULL_HANDLE;
    // Only the raw path reports GPU times, and a queue without timestamps simply leaves that
    // statistic empty.
    int timed = raw && queue_timestamps(c);
    if (timed) {
        VkQueryPoolCreateInfo qi{};
        qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qi.queryCount = 2;
        CHECK(vkCreateQueryPool(c->device, &qi, NULL, &timing_pool) == VK_SUCCESS);
    }

    const char* out_path = knobs.out;
    int want_out = out_path && *out_path;
    int count = raw ? raw_count : last_frame + 1;
    Stat prep, rec, sub, gpu;
    // A constant vector replaces only what is handed to the frame generation; the synthetic scene
    // goes on moving by motion_x and motion_y.
    uint16_t vx = probe_half(constant_vector ? vector_x : motion_x);
    uint16_t vy = probe_half(constant_vector ? vector_y : motion_y);
    for (int i = 0; i < count; i++) {
        uint64_t t0 = plat_now_ns();
        float* depth = reinterpret_cast<float*>(bytes + BYTES);
        uint16_t* mv = reinterpret_cast<uint16_t*>(bytes + BYTES * 2);
        if (!raw) {
            // With still images every frame shows time 0 while the vectors keep their nonzero
            // values.
            float t = still_images ? 0.0f : (float)i;
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    size_t p = (size_t)y * W + x;
                    for (int k = 0; k < 3; k++)
                        bytes[p * 4 + k] = (uint8_t)probe_fsr_fg_channel(x, y, k, t);
                    bytes[p * 4 + 3] = 255;
                    int box = in_box(x, y);
                    // These match a 0-to-1 perspective depth with the near 1 and far 100 passed
                    // below: distance 2 gives 100 * 1 / (2 * 99) = 0.50505 for the box, and
                    // distance 4 gives 0.75758 for the road and the band. Changing near_ or far_
                    // means recomputing both.
                    depth[p] = box ? 0.5050505f : 0.7575757f;
                    // The modes differ in the band: "geometry" gives it the road's vectors,
                    // "image" treats it as still like its outline, and "zero" clears the vectors
                    // everywhere. The box has zero vectors in all three.
                    int still = box || !strcmp(mode, "zero") || (!strcmp(mode, "image") && in_band(x, y));
                    mv[p * 2] = still ? 0 : vx;
                    mv[p * 2 + 1] = still ? 0 : vy;
                }
        } else {
            unsigned frame = raw_frames[i];
            CHECK(read_raw(raw_prefix, 'z', (unsigned)frame, W, H, bytes, BYTES));
            CHECK(read_raw(raw_prefix, 'v', (unsigned)frame, W, H, bytes + BYTES, BYTES));
            if (constant_vector)
                for (size_t p = 0; p < (size_t)W * H; p++) {
                    mv[p * 2] = vx;
                    mv[p * 2 + 1] = vy;
                }
            if (i == 0)
                for (int y = 0; y < H; y++)
                    for (int x = 0; x < W; x++) {
                        size_t p = (size_t)y * W + x;
                        float d = depth[p];
                        d = d < 0 ? 0 : d > 1 ? 1 : d;
                        bytes[p * 4] = (uint8_t)(x * 255 / (W - 1));
                        bytes[p * 4 + 1] = (uint8_t)(y * 255 / (H - 1));
                        bytes[p * 4 + 2] = (uint8_t)lrintf(d * 255.0f);
                        bytes[p * 4 + 3] = 255;
                    }
        }
        // Makes the CPU's writes visible to the device when the memory isn't coherent. The fourth
        // section is left out because only the device writes it.
        CHECK(vmaFlushAllocation(c->vma, memory, 0, BYTES * 3) == VK_SUCCESS);
        // Each finish leaves the fence signalled, and a signalled fence can't be submitted again.
        if (i)
            CHECK(vkResetFences(c->device, 1, &fence) == VK_SUCCESS);
        // finish waited for the previous frame, so neither the command buffer nor the staging
        // memory is still in use by the device when it is reused.
        CHECK(vkResetCommandBuffer(cb, 0) == VK_SUCCESS);
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        CHECK(vkBeginCommandBuffer(cb, &begin) == VK_SUCCESS);
        if (i == 0)
            probe_images_to_general(cb, images, 4);
        probe_global_barrier(cb);
        // Raw frames after the first skip the colour upload, so the colour image keeps the first
        // frame's picture.
        for (int j = raw && i ? 1 : 0; j < 3; j++) {
            VkBufferImageCopy r{};
            r.bufferOffset = BYTES * (size_t)j;
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            r.imageExtent = {(uint32_t)W, (uint32_t)H, 1};
            rc_vkCmdCopyBufferToImage(cb, staging, images[j], VK_IMAGE_LAYOUT_GENERAL, 1, &r);
        }
        probe_global_barrier(cb);
        if (timed) {
            // The same two queries serve every frame, and a query must be reset before it is
            // written again.
            rc_vkCmdResetQueryPool(cb, timing_pool, 0, 2);
            rc_vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, timing_pool, 0);
        }
        VkTmpFgInputs in{};
        in.depth = images[1], in.mv = images[2];
        in.depth_view = views[1], in.mv_view = views[2];
        in.depth_fmt = VK_FORMAT_R32_SFLOAT;
        in.w = (uint32_t)W, in.h = (uint32_t)H;
        // The first frame has no predecessor, so history is declared invalid there and nowhere
        // else.
        in.reset = i == 0;
        in.cam[0] = in.cam[5] = in.cam[10] = 1.0f;
        in.near_ = 1.0f, in.far_ = 100.0f, in.fov_y = 1.0471976f;
        in.aspect = raw ? (float)W / (float)H : 2.0f;
        in.frame_ms = 16.666666f;
        in.frame = (uint64_t)i + 1;
        VkTmpPic color{images[0], views[0], VK_FORMAT_R8G8B8A8_UNORM, (uint32_t)W, (uint32_t)H};
        VkTmpPic out{images[3], views[3], VK_FORMAT_R8G8B8A8_UNORM, (uint32_t)W, (uint32_t)H};
        double t_prep = ms_since(t0);
        uint64_t t1 = plat_now_ns();
        CHECK(vk_tmp_ffx_fg(cb, &in, &color, NULL, &out));
        // This is CPU time for recording only; nothing has been submitted yet.
        double t_rec = ms_since(t1);
        if (timed)
            rc_vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, timing_pool, 1);
        CHECK(!vk_validation_errors_total());
        probe_global_barrier(cb);
        // Synthetic frames are all copied back, each over the one before, so the last remains for
        // the comparison. In raw mode the copy happens only on the last frame, and only if a
        // picture was requested.
        if (!raw || (want_out && i == count - 1)) {
            VkBufferImageCopy r{};
            r.bufferOffset = BYTES * 3;
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            r.imageExtent = {(uint32_t)W, (uint32_t)H, 1};
            rc_vkCmdCopyImageToBuffer(cb, images[3], VK_IMAGE_LAYOUT_GENERAL, staging, 1, &r);
            probe_copy_to_host(cb, staging, BYTES * 3, BYTES);
        }
        uint64_t t2 = plat_now_ns();
        CHECK(finish(c, cb, fence));
        if (raw) {
            prep.add(t_prep);
            rec.add(t_rec);
            sub.add(ms_since(t2));
            if (timed) {
                uint64_t ts[2] = {};
                VkResult result = vkGetQueryPoolResults(c->device, timing_pool, 0, 2, sizeof ts, ts, 8,
                                                        VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
                CHECK(result == VK_SUCCESS);
                // A pair that runs backwards, as after a counter wrap, is dropped. The period is
                // in nanoseconds per tick, so at a period of 1 a difference of 2000000 ticks is 2
                // ms.
                if (ts[1] >= ts[0])
                    gpu.add((double)(ts[1] - ts[0]) * c->props.limits.timestampPeriod / 1000000.0);
            }
        }
    }
    // Needed before the CPU reads the output, as the mapped memory may not be coherent.
    CHECK(vmaInvalidateAllocation(c->vma, memory, 0, VK_WHOLE_SIZE) == VK_SUCCESS);
    const uint8_t* got = bytes + BYTES * 3;
    long errors = vk_validation_errors_total();
    int ok = errors == 0;
    if (!raw) {
        double sum[3] = {}, n[3] = {};
        int over[3] = {};
        // The generated picture lies between the last two frames: with last_frame 20 it is
        // compared with the scene at 19.5, where the default motion has shifted the road by 78
        // pixels across.
        float t = still_images ? 0.0f : (float)last_frame - 0.5f;
        if (W > 32 && H > 32)
            for (int y = 16; y < H - 16; y++)
                for (int x = 16; x < W - 16; x++) {
                    int cls = in_box(x, y) ? 0 : in_band(x, y) ? 1 : 2;
                    int worst = 0;
                    for (int k = 0; k < 3; k++) {
                        int d = abs((int)got[((size_t)y * W + x) * 4 + k] - probe_fsr_fg_channel(x, y, k, t));
                        sum[cls] += d;
                        worst = d > worst ? d : worst;
                    }
                    n[cls]++;
                    // Counts a pixel once if its worst channel is off by more than 24, however
                    // many channels exceed it.
                    over[cls] += worst > 24;
                }
        printf("probe-fsr-fg: %s vectors (%.3f,%.3f), %s shadow, %dx%d analytical midpoint after %d frames; "
               "validation errors %ld\n",
               mode, (double)motion_x, (double)motion_y, opaque_shadow ? "opaque" : "textured", W, H, last_frame,
               errors);
        if (still_images)
            printf("probe-fsr-fg: identical endpoint images; injected nonzero world vectors intentionally "
                   "inconsistent\n");
        const char* names[3] = {"body", "shadow", "road"};
        double mean[3];
        for (int k = 0; k < 3; k++) {
            // n counts pixels while sum holds three channel errors for each, hence the factor 3.
            mean[k] = n[k] ? sum[k] / (3 * n[k]) : 0;
            printf("probe-fsr-fg: %s mean RGB error %.3f /255, >24 max-RGB %d/%d\n", names[k], mean[k], over[k],
                   (int)n[k]);
        }
        if (ok)
            ok = mean[2] < 8;
        const char* limit = knobs.shadow_limit;
        if (limit && *limit) {
            // Text without a number becomes 0 and is refused by the next check. The gate also
            // demands a mean error of at most 2 on the box, so a better shadow can't be bought by
            // smearing the body.
            float maximum = strtof(limit, nullptr);
            CHECK(isfinite(maximum) && maximum > 0);
            int gate = mean[1] <= maximum && mean[0] <= 2;
            printf("probe-fsr-fg: analytical shadow quality gate <= %.3f /255, body <=2: %s\n", (double)maximum,
                   gate ? "passed" : "FAILED");
            ok = ok && gate;
        }
    } else {
        const char* limit = knobs.shadow_limit;
        if (limit && *limit)
            printf("probe-fsr-fg: raw mode ignores QELT_FSR_PROBE_SHADOW_LIMIT; no analytical image-quality "
                   "comparison\n");
        printf("probe-fsr-fg: raw timing mean/min/max: prepare %.3f/%.3f/%.3f ms, SDK record %.3f/%.3f/%.3f ms, "
               "submit+fence %.3f/%.3f/%.3f ms\n",
               prep.mean(), prep.min(), prep.hi, rec.mean(), rec.min(), rec.hi, sub.mean(), sub.min(), sub.hi);
        if (gpu.n)
            printf("probe-fsr-fg: raw provider GPU mean/min/max %.3f/%.3f/%.3f ms; %dx%d, %d capture%s, constant "
                   "vector %s\n",
                   gpu.mean(), gpu.min(), gpu.hi, W, H, raw_count, raw_count == 1 ? "" : "s",
                   constant_vector ? "enabled" : "disabled");
        else
            printf("probe-fsr-fg: raw provider GPU timing unavailable on this queue; %dx%d, %d capture%s, constant "
                   "vector %s\n",
                   W, H, raw_count, raw_count == 1 ? "" : "s", constant_vector ? "enabled" : "disabled");
        if (constant_vector)
            printf("probe-fsr-fg: raw constant vector values (%.6g,%.6g)\n", (double)vector_x, (double)vector_y);
        printf("probe-fsr-fg: raw integration validation errors %ld; raw captures are timing/integration inputs "
               "only\n",
               errors);
    }
    if (want_out) {
        char head[40];
        int hn = snprintf(head, sizeof head, "P6\n%d %d\n255\n", W, H);
        // A binary PPM has three bytes per pixel and no alpha, so the text header is followed by
        // the first three of every four output bytes.
        std::vector<uint8_t> ppm((size_t)hn + (size_t)W * H * 3);
        memcpy(ppm.data(), head, (size_t)hn);
        for (size_t p = 0; p < (size_t)W * H; p++)
            memcpy(&ppm[(size_t)hn + p * 3], got + p * 4, 3);
        int f = plat_file_write_atomic(out_path, ppm.data(), ppm.size());
        CHECK(f);
    }
    if (timing_pool)
        vkDestroyQueryPool(c->device, timing_pool, NULL);
    // Every submit has been waited for, so nothing is in flight. The upscaler is shut down before
    // the images and views it was given are destroyed.
    vk_tmp_ffx_shutdown();
    vkDestroyFence(c->device, fence, NULL);
    vkDestroyCommandPool(c->device, pool, NULL);
    for (int i = 0; i < 4; i++) {
        vk_destroy_note((uint64_t)views[i]);
        vkDestroyImageView(c->device, views[i], NULL);
        vmaDestroyImage(c->vma, images[i], allocations[i]);
    }
    vmaDestroyBuffer(c->vma, staging, memory);
    free(raw_frames);
    rec_resume(saved);
    if (knobs.shutdown) {
        vk_shutdown();
        // ok was settled before the teardown, so the count is read again to include errors raised
        // by the cleanup and the shutdown.
        ok = ok && vk_validation_errors_total() == 0;
    }
    if (raw)
        printf("probe-fsr-fg: raw integration %s (no analytical image-quality claim)\n", ok ? "passed" : "FAILED");
    else
        printf("probe-fsr-fg: %s (quality metrics above remain separate from this integration check)\n",
               ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}

}  // namespace

int probe_fsr_fg(void)
{
    // CHECK returns from run_fsr_fg only, which is why the body is a separate function:
    // probe_device_end runs here whether the run passed or stopped at a check.
    int rc = run_fsr_fg();
    probe_device_end();
    return rc;
}
