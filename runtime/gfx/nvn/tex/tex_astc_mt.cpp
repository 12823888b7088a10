// The row-parallel ASTC decode: bands of block rows on the texture worker
// pool, about four bands per thread, each written straight into the shared
// output (bands cover disjoint rows). Small images stay on the caller.
#include "gfx/nvn/tex/tex.h"
#include "gfx/nvn/tex/tex_internal.h"

namespace {

void decode_item(void* ctx, uint32_t item)
{
    const AstcJob* j = (const AstcJob*)ctx;
    uint32_t by0 = item * j->chunk;
    uint32_t by1 = by0 + j->chunk < j->by ? by0 + j->chunk : j->by;
    astc_decode_rows(j, by0, by1);
}

}  // namespace

uint32_t astc_mt_items(AstcJob* j, int t)
{
    if (j->by < 2 || (uint64_t)j->bx * j->by <= 1023)
        return 0;
    uint32_t per = 4 * (uint32_t)(t < 1 ? 1 : t);
    j->chunk = j->by < per ? 1 : j->by / per;
    return (j->by + j->chunk - 1) / j->chunk;
}

void astc_decode_ldr_mt(const uint8_t* blocks, uint32_t width, uint32_t height, int bw, int bh, int srgb,
                        uint8_t* rgba_out)
{
    AstcJob j;
    if (!astc_job_init(&j, blocks, width, height, bw, bh, srgb, rgba_out))
        return;
    if (j.by < 2 || (uint64_t)j.bx * j.by <= 1023) {
        astc_decode_rows(&j, 0, j.by);
        return;
    }
    uint32_t items = astc_mt_items(&j, tex_par_threads());
    tex_par_for((int32_t)items, decode_item, &j);
}
