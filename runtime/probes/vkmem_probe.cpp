// "--probe-vkmem": the GPU memory and texture self-test. The CPU part checks
// the block-linear layout code against the probe's own model of the layout,
// then the ASTC decoder and the sparse granularity rule; with the Vulkan
// device it takes the format census and the memory-priority rules, then runs
// the GPU part (vkmem_probe_gpu.cpp). Runs on the thread that entered the
// mode; standard output, one line per event.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/nvn/tex/tex.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/mem/vk_mem.h"
#include "platform/platform.h"
#include "probes/probe_check.h"
#include "probes/vkmem_probe.h"

uint64_t vkm_rng = 0x9e3779b97f4a7c15ull;
// Totals for the report lines. In the code below only g_cases is raised, by the swizzle, level,
// box and row checks; the others are just printed.
uint32_t g_cases, g_astc_blocks;
uint32_t n_mapped, n_supported, n_unsupported, n_unmapped, n_fallback;
uint32_t g_gpu_checks;
uint64_t g_gpu_seen, g_rf_seen[2];

// Bytes that a block-linear image takes, with each dimension rounded up to whole blocks. A GOB is
// 64 bytes by 8 rows, 512 bytes; a block is one GOB wide, 2^th GOBs high and 2^td slices deep. For
// 92 bytes x 19 rows x 5 slices with th=1, td=1: 2 x 2 x 3 blocks of 2048 bytes, 24576 in all.
uint64_t bl_size(uint64_t row_bytes, uint32_t rows, uint32_t slices, unsigned th, unsigned td)
{
    uint64_t gx = (row_bytes + 63) / 64;
    uint64_t by = (rows + (8ull << th) - 1) / (8ull << th);
    uint64_t bz = (slices + (1ull << td) - 1) / (1ull << td);
    return gx * by * bz * (512ull << th << td);
}

// The reference model: it works out the target address of every 16-byte run from scratch. lin has
// tightly packed rows, and bl must hold bl_size() bytes. Only image bytes are written; padding in
// bl keeps its earlier contents, which the checks below depend on.
void ref_swizzle(const uint8_t* lin, uint8_t* bl, uint64_t row_bytes, uint32_t rows, uint32_t slices, unsigned th,
                 unsigned td)
{
    uint64_t gx = (row_bytes + 63) / 64;
    uint64_t by = (rows + (8ull << th) - 1) / (8ull << th);
    uint64_t block_bytes = 512ull << th << td;
    for (uint32_t z = 0; z < slices; z++)
        for (uint32_t y = 0; y < rows; y++) {
            const uint8_t* src = lin + ((uint64_t)z * rows + y) * row_bytes;
            // Index of the first block in this row of blocks; layers of blocks come first, then
            // rows of blocks. With 92x19x5, th=1, td=1, the row z=3, y=17 gives (1 * 2 + 1) * 2 =
            // 6.
            uint64_t brow = ((uint64_t)(z >> td) * by + (y >> (th + 3))) * gx;
            // GOB number inside the block: slices are the outer order, GOB rows the inner one. For
            // z=3, y=17, th=1, td=1 this is (1 << 1) + 0 = 2.
            uint64_t gob = ((uint64_t)(z & ((1u << td) - 1)) << th) + ((y >> 3) & ((1u << th) - 1));
            uint32_t gy = y & 7;
            // 16 bytes of a GOB row lie together: copy them as one run.
            for (uint64_t x = 0; x < row_bytes; x += 16) {
                uint64_t gxb = x & 63;
                // Offset of the run inside its GOB. In the same example x=80 gives gxb=16 and
                // gy=1, so in = 16 + 64 = 80 and at = 7 * 2048 + 2 * 512 + 80 = 15440.
                uint64_t in = 16 * (gy % 4) + 64 * ((gxb / 16) % 2) + 128 * (gy / 4) + 256 * (gxb / 32);
                uint64_t at = (brow + x / 64) * block_bytes + gob * 512 + in;
                // The last run of a row may be short: 92 bytes leave 12 at x=80. Copying 16 there
                // would read into the next source row.
                uint64_t n = row_bytes - x < 16 ? row_bytes - x : 16;
                memcpy(bl + at, src + x, n);
            }
        }
}

namespace {

// The release store pairs with the acquire loads in completion_settle, which polls the flag from
// another thread.
void settled_cb(void* arg) { __atomic_store_n((int*)arg, 1, __ATOMIC_RELEASE); }

// Returns once the completion callbacks queued so far have run (pools that
// retire there are destroyed then; the completion thread's stop would drop
// them), or after 10 s.
void completion_settle(void)
{
    int ran = 0;
    vk_completion_add(vk_sync_issued(), settled_cb, &ran);
    for (int i = 0; i < 10000 && !__atomic_load_n(&ran, __ATOMIC_ACQUIRE); i++)
        plat_sleep_ms(1);
    // A timeout is only reported; it does not change the probe's result, and teardown goes on.
    if (!__atomic_load_n(&ran, __ATOMIC_ACQUIRE))
        printf("probe-vkmem: completion callbacks still queued after 10 s\n");
}

// Checks tex_bl_copy in both directions against ref_swizzle on random data. The block-linear
// buffer is the first argument either way; the last argument picks the direction, 0 to swizzle and
// 1 to deswizzle. bpb serves only the failure messages.
int check_swizzle(uint64_t row_bytes, uint32_t rows, uint32_t slices, unsigned th, unsigned td, unsigned bpb)
{
    g_cases++;
    uint64_t n = row_bytes * rows * slices, bs = bl_size(row_bytes, rows, slices, th, td);
    // ref and got start with the same 0xEE fill and are compared whole, so a stray write into the
    // padding fails the check as well.
    std::vector<uint8_t> lin(n), ref(bs, 0xEE), got(bs, 0xEE), back(n, 0);
    rnd_fill(lin.data(), n);
    ref_swizzle(lin.data(), ref.data(), row_bytes, rows, slices, th, td);
    tex_bl_copy(got.data(), lin.data(), row_bytes, row_bytes, rows, slices, th, td, 0);
    if (ref != got) {
        printf("probe-vkmem: FAIL swizzle bpb=%u th=%u td=%u %llux%ux%u differs from the reference\n", bpb, th, td,
               (unsigned long long)row_bytes, rows, slices);
        return 1;
    }
    tex_bl_copy(ref.data(), back.data(), row_bytes, row_bytes, rows, slices, th, td, 1);
    if (back != lin) {
        printf("probe-vkmem: FAIL deswizzle bpb=%u th=%u td=%u %llux%ux%u differs from the source\n", bpb, th, td,
               (unsigned long long)row_bytes, rows, slices);
        return 1;
    }
    return 0;
}

nvn_texdesc desc(int target, int format, uint32_t w, uint32_t h, uint32_t depth, uint32_t levels)
{
    nvn_texdesc d{};
    d.target = target;
    d.format = format;
    d.width = w;
    d.height = h;
    d.depth = depth;
    d.levels = levels;
    return d;
}

// Layout of one level and layer as nvn_deswizzle_geom reports it. base is the byte offset of that
// image in the texture's storage, and row_bytes / bpb is its width in format blocks.
struct Geom {
    uint64_t row_bytes = 0, base = 0;
    uint32_t rows = 0, slices = 0, bpb = 0;
    unsigned th = 0, td = 0;
};

int geom(const nvn_texdesc* d, uint32_t level, uint32_t layer, Geom* g)
{
    return nvn_deswizzle_geom(d, level, layer, &g->row_bytes, &g->rows, &g->slices, &g->base, &g->th, &g->td,
                              &g->bpb);
}

// Four levels of a 200 x 150 RGBA8 texture: deswizzled they match the model,
// swizzled back they leave the level's bytes as they were.
int check_levels(void)
{
    nvn_texdesc d = desc(1, 37, 200, 150, 1, 4);
    nvn_texlayout L;
    nvn_tex_layout(&d, &L);
    std::vector<uint8_t> st(L.size);
    rnd_fill(st.data(), st.size());
    for (uint32_t level = 0; level < 4; level++) {
        Geom g;
        if (geom(&d, level, 0, &g) < 0) {
            printf("probe-vkmem: FAIL geometry of level %u\n", level);
            return 1;
        }
        // The linear pitch is 16 bytes wider than a row, so a routine that mixes up pitch and row
        // size is caught. The rows are packed tight again below because ref_swizzle takes no
        // pitch.
        uint64_t pitch = g.row_bytes + 16, nrows = (uint64_t)g.rows * g.slices;
        std::vector<uint8_t> lin(pitch * nrows, 0);
        if (nvn_deswizzle(&d, level, 0, st.data(), lin.data(), pitch) != 0) {
            printf("probe-vkmem: FAIL nvn_deswizzle level %u\n", level);
            return 1;
        }
        std::vector<uint8_t> packed(g.row_bytes * nrows);
        for (uint64_t r = 0; r < nrows; r++)
            memcpy(&packed[r * g.row_bytes], &lin[r * pitch], g.row_bytes);
        uint64_t bs = bl_size(g.row_bytes, g.rows, g.slices, g.th, g.td);
        // Two fills tell image bytes from padding. An image byte such as 0x41 comes out as 0x41 in
        // both buffers, while padding stays 0 in one and 0xFF in the other. Only places where both
        // agree are compared, since the padding in st is random.
        std::vector<uint8_t> z(bs, 0), f(bs, 0xFF);
        ref_swizzle(packed.data(), z.data(), g.row_bytes, g.rows, g.slices, g.th, g.td);
        ref_swizzle(packed.data(), f.data(), g.row_bytes, g.rows, g.slices, g.th, g.td);
        for (uint64_t i = 0; i < bs; i++)
            if (z[i] == f[i] && (g.base + i >= st.size() || st[g.base + i] != z[i])) {
                printf("probe-vkmem: FAIL level %u differs from the reference at byte %zu\n", level, (size_t)i);
                return 1;
            }
        // The level's whole blocks may reach past the end of the storage, so the compared span is
        // cut to what st holds.
        uint64_t span = bs < st.size() - g.base ? bs : st.size() - g.base;
        std::vector<uint8_t> before(st.begin() + (long)g.base, st.begin() + (long)(g.base + span));
        if (nvn_swizzle(&d, level, 0, lin.data(), pitch, st.data()) != 0) {
            printf("probe-vkmem: FAIL nvn_swizzle level %u\n", level);
            return 1;
        }
        // The span includes padding, so nvn_swizzle must also leave the bytes between the image
        // rows untouched.
        if (memcmp(before.data(), st.data() + g.base, span) != 0) {
            printf("probe-vkmem: FAIL swizzle round trip level %u\n", level);
            return 1;
        }
        g_cases++;
    }
    return 0;
}

int test_deswizzle(void)
{
    const unsigned bpbs[5] = {1, 2, 4, 8, 16};
    // For every element size and block height: a width that ends inside a GOB, a single element,
    // and 9 rows, one more than a GOB holds.
    for (unsigned bpb : bpbs)
        for (unsigned th = 0; th <= 5; th++)
            if (check_swizzle(bpb * 37, 61, 1, th, 0, bpb) || check_swizzle(bpb, 1, 1, th, 0, bpb) ||
                check_swizzle(bpb * 70, 9, 1, th, 0, bpb))
                return 1;
    // Five slices fill no whole number of blocks at any of these depths: td=1, 2 and 3 need 3, 2
    // and 1 blocks.
    for (unsigned td = 1; td <= 3; td++)
        for (unsigned th = 0; th <= 2; th++)
            if (check_swizzle(92, 19, 5, th, td, 4))
                return 1;
    return check_levels();
}

// Tests nvn_texels_box on eight random boxes in one level and layer, with whole-level
// nvn_deswizzle and nvn_swizzle as the reference. Each box is read, then overwritten with random
// bytes; st keeps the result, so the next round starts from the changed texture.
int check_box(const nvn_texdesc* d, uint32_t level, uint32_t layer)
{
    Geom g;
    if (geom(d, level, layer, &g) < 0) {
        printf("probe-vkmem: FAIL box geometry\n");
        return 1;
    }
    nvn_texlayout L;
    nvn_tex_layout(d, &L);
    std::vector<uint8_t> st(L.size), copy(L.size), lin(g.row_bytes * g.rows * g.slices);
    rnd_fill(st.data(), st.size());
    uint32_t wb = (uint32_t)(g.row_bytes / g.bpb);
    for (int b = 0; b < 8; b++) {
        // x0 is below wb and w is between 1 and wb - x0, so a box is never empty and never leaves
        // the level. With wb=75 and x0=70, w is 1 to 5. Rows follow the same rule.
        uint32_t x0 = rnd8() % wb;
        uint32_t w = rnd8() % (wb - x0) + 1;
        uint32_t y0 = rnd8() % g.rows;
        uint32_t h = rnd8() % (g.rows - y0) + 1;
        uint32_t z = g.slices > 1 ? rnd8() % g.slices : 0;
        uint64_t x = (uint64_t)x0 * g.bpb, wbytes = (uint64_t)w * g.bpb, pitch = wbytes + 8;
        g_cases++;
        if (nvn_deswizzle(d, level, layer, st.data(), lin.data(), g.row_bytes) != 0) {
            printf("probe-vkmem: FAIL box deswizzle\n");
            return 1;
        }
        // Each box row is followed by 8 spare bytes holding 0xAB in both buffers, so a read that
        // runs past wbytes shows up in the comparison.
        std::vector<uint8_t> want(pitch * h, 0xAB), box(pitch * h, 0xAB);
        for (uint32_t r = 0; r < h; r++)
            memcpy(&want[r * pitch], &lin[((uint64_t)z * g.rows + y0 + r) * g.row_bytes + x], wbytes);
        int rc = nvn_texels_box(d, level, layer, x, y0, z, wbytes, h, st.data(), box.data(), pitch, 1);
        if (rc != 0 || box != want) {
            printf("probe-vkmem: FAIL box read format %#x level %u layer %u box %llu,%u,%u %llux%u\n", d->format,
                   level, layer, (unsigned long long)x, y0, z, (unsigned long long)wbytes, h);
            return 1;
        }
        rnd_fill(box.data(), box.size());
        // The expected result is built the long way: patch the box into the linear level, then
        // swizzle the whole level into a copy of the storage. The spare bytes in box are random
        // now and must not reach the texture.
        copy = st;
        for (uint32_t r = 0; r < h; r++)
            memcpy(&lin[((uint64_t)z * g.rows + y0 + r) * g.row_bytes + x], &box[r * pitch], wbytes);
        if (nvn_swizzle(d, level, layer, lin.data(), g.row_bytes, copy.data()) != 0) {
            printf("probe-vkmem: FAIL box swizzle\n");
            return 1;
        }
        rc = nvn_texels_box(d, level, layer, x, y0, z, wbytes, h, st.data(), box.data(), pitch, 0);
        // The whole storage is compared, so a write that strays into padding or into another level
        // or layer fails.
        if (rc != 0 || st != copy) {
            printf("probe-vkmem: FAIL box write format %#x level %u layer %u box %llu,%u,%u %llux%u\n", d->format,
                   level, layer, (unsigned long long)x, y0, z, (unsigned long long)wbytes, h);
            return 1;
        }
    }
    return 0;
}

// One job shared by all bands of a parallel run. It borrows its pointers, so the buffers must stay
// alive until tex_par_for is done; the bands write separate rows of out.
struct RowsJob {
    const nvn_texdesc* d;
    uint32_t level, layer;
    const uint8_t* st;
    uint8_t* out;
    uint64_t pitch, band;
};

void rows_item(void* ctx, uint32_t i)
{
    RowsJob* j = (RowsJob*)ctx;
    // The last band may end past the image: 170 rows in bands of 13 make 14 items, the last asking
    // for rows 169 to 182. nvn_deswizzle_rows has to cut that to the real row count.
    uint64_t r0 = (uint64_t)i * j->band;
    nvn_deswizzle_rows(j->d, j->level, j->layer, j->st, j->out, j->pitch, r0, r0 + j->band, nullptr);
}

// Checks that a level deswizzled in parallel bands equals one nvn_deswizzle call, whatever the
// band height. Rows are counted through all slices, so total is rows * slices.
int check_rows(const nvn_texdesc* d, uint32_t level, uint32_t layer)
{
    Geom g;
    if (geom(d, level, layer, &g) < 0) {
        printf("probe-vkmem: FAIL rows geometry\n");
        return 1;
    }
    uint64_t pitch = g.row_bytes + 24, total = (uint64_t)g.rows * g.slices;
    nvn_texlayout L;
    nvn_tex_layout(d, &L);
    std::vector<uint8_t> st(L.size), ref(total * pitch, 0x5A), out(total * pitch);
    rnd_fill(st.data(), st.size());
    if (nvn_deswizzle(d, level, layer, st.data(), ref.data(), pitch) != 0) {
        printf("probe-vkmem: FAIL rows reference\n");
        return 1;
    }
    // Band heights go 1, 4, 13, 40, 121 and so on, up to total + 1 at most, which covers single
    // rows, bands that straddle GOB rows and uneven last bands.
    for (uint64_t band = 1; band <= total + 1; band = 3 * band + 1) {
        // The same fill as ref, so the 24 spare bytes after each row take part in the comparison.
        memset(out.data(), 0x5A, out.size());
        uint64_t count = 0;
        // An empty row range with a count pointer asks just for the number of rows.
        int rc = nvn_deswizzle_rows(d, level, layer, st.data(), out.data(), pitch, 0, 0, &count);
        if (rc != 0 || count != total) {
            printf("probe-vkmem: FAIL rows count format %#x level %u: %llu, want %llu\n", d->format, level,
                   (unsigned long long)count, (unsigned long long)total);
            return 1;
        }
        RowsJob j{d, level, layer, st.data(), out.data(), pitch, band};
        tex_par_for((int32_t)((count + band - 1) / band), rows_item, &j);
        if (out != ref) {
            printf("probe-vkmem: FAIL rows format %#x target %d level %u layer %u in bands of %llu differ from "
                   "nvn_deswizzle\n",
                   d->format, d->target, level, layer, (unsigned long long)band);
            return 1;
        }
        g_cases++;
    }
    return 0;
}

int test_box(void)
{
    // The first format of each kind: bytes per block and block width.
    const struct {
        int bpb, bw;
    } kinds[5] = {{1, 1}, {8, 1}, {16, 1}, {8, 4}, {16, 4}};
    int found[5] = {0, 0, 0, 0, 0}, nfound = 0;
    for (int f = 1; f <= 511 && nfound < 5; f++) {
        int bw = 1, bh = 1, bpb = nvn_fmt_bpb(f, &bw, &bh);
        // Height is compared with bw too, so only square blocks match, 1x1 or 4x4. A kind that no
        // format matches is skipped below without failing.
        for (int k = 0; k < 5; k++)
            if (!found[k] && bpb == kinds[k].bpb && bw == kinds[k].bw && bh == kinds[k].bw) {
                found[k] = f;
                nfound++;
            }
    }
    for (int k = 0; k < 5; k++) {
        if (!found[k])
            continue;
        // Three shapes per format: a has a single slice and three levels, b is checked at layer 2,
        // the last of its depth of 3, and c has five slices within layer 0.
        nvn_texdesc a = desc(1, found[k], 300, 170, 1, 3), b = desc(4, found[k], 96, 80, 3, 2),
                    c = desc(2, found[k], 72, 40, 5, 2);
        for (uint32_t level = 0; level < 2; level++)
            if (check_box(&a, level, 0) || check_box(&b, level, 2) || check_box(&c, level, 0) ||
                check_rows(&a, level, 0) || check_rows(&b, level, 2) || check_rows(&c, level, 0))
                return 1;
    }
    return 0;
}

// Runs the CPU checks first, so a layout error is reported without starting Vulkan. Each stage
// returns 1 at its first failure; failures ahead of the GPU part skip the teardown below and leave
// the ending to probe_vkmem.
int run_vkmem(void)
{
    if (test_deswizzle() || test_box() || test_astc() || test_granularity()) {
        fflush(stdout);
        return 1;
    }
    vk_set_offscreen();   // memory, uploads and copies; nothing is presented
    if (!vk_init()) {
        printf("probe-vkmem: FAIL vk_init\n");
        fflush(stdout);
        return 1;
    }
    // Submission and its completion thread, as the back end has them: pool
    // records that the GPU may still read are destroyed by its callbacks.
    vk_sync_start();
    printf("probe-vkmem: GPU %s\n", vk_ctx()->props.deviceName);
    if (test_formats() || test_mem_prio_rules()) {
        fflush(stdout);
        return 1;
    }
    printf("probe-vkmem: cpu part passed (%u deswizzle cases, %u astc blocks, formats: %u mapped, %u supported by "
           "the GPU, %u unsupported by the GPU, %u unmapped, %u with a fallback)\n",
           g_cases, g_astc_blocks, n_mapped, n_supported, n_unsupported, n_unmapped, n_fallback);
    fflush(stdout);
    // The result is kept rather than returned at once, so the full teardown also runs after a
    // failed GPU check.
    int gpu = test_gpu();
    // The order matters: uploads are flushed, pending callbacks get to run, and only then does the
    // completion thread stop. Memory goes after that and the device last.
    vk_upload_flush(1);
    completion_settle();
    vk_sync_shutdown();
    vk_mem_shutdown();
    vk_shutdown();
    // Read after the shutdown, so errors raised by the teardown fail the probe as well.
    long errors = vk_validation_errors_total();
    if (gpu || errors) {
        printf("probe-vkmem: FAILED (%s, %ld validation errors)\n", gpu ? "a GPU check failed" : "GPU checks passed",
               errors);
        fflush(stdout);
        return 1;
    }
    // The write watch and ReadFile counts are only reported here; they do not affect the result.
    printf("probe-vkmem: passed (%u deswizzle cases, %u astc blocks, %u formats mapped, %u GPU checks, GPU writes seen "
           "by write watch %llu/32 pages, ReadFile seen %llu/2 buffered and %llu/2 unbuffered, 0 validation errors)\n",
           g_cases, g_astc_blocks, n_mapped, g_gpu_checks, (unsigned long long)g_gpu_seen,
           (unsigned long long)g_rf_seen[0], (unsigned long long)g_rf_seen[1]);
    fflush(stdout);
    return 0;
}

}  // namespace

// Calls probe_device_end on every path, including those where run_vkmem returned early, and passes
// on its result: 0 for a pass, 1 for a failure.
int probe_vkmem(void)
{
    int rc = run_vkmem();
    probe_device_end();
    return rc;
}
